/*
 * Builds, checks and intersects the records of optional mod features for a control session.
 * ControlFeatures makes the local record from advertised tokens; Negotiate parses the peer's
 * tokens into a second record and keeps what both hold and the minor admits. The require functions
 * test a record together with the minor, and Tokens turns one back into strings. All of these but
 * ControlFeatures run Validate before relying on a record. An Error tests true when it is set, so
 * a true Validate() means refusal.
 */
#include "modmanager/wire/features.h"

#include <algorithm>

#include "base/strings/strings.h"
#include "modmanager/wire/internal.h"

namespace qb::modmanager::modwire {

const std::vector<std::string>& KnownFamilies() {
  static const std::vector<std::string> names = {"DIRECTORY_PACKAGE_V1", "STRUCTURED_ACTIVATION_V1",
                                                 "RUNTIME_CONTENT_V1", "LOADER_PLUGIN_V1", "NATIVE_SYNC_V1"};
  return names;
}

const std::vector<std::string>& KnownDrivers() {
  static const std::vector<std::string> names = {"STRUCTURED_FILE_V1", "DOORSTOP_MONO_V1", "STEAM_WORKSHOP_V1",
                                                 "PALWORLD_WORKSHOP_V1", "INI_REPEAT_V1"};
  return names;
}

// Order is free and an empty list passes. The size test refuses an overlong list before the
// quadratic scan. The find searches only the entries before the current one and returns the
// current position when none is equal: for {A, B, A} the third step finds index 0, so the list is
// refused.
bool validSet(const std::vector<std::string>& list, const std::vector<std::string>& names) {
  if (list.size() > names.size()) return false;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (!strings::Contains(names, *it) || std::find(list.begin(), it, *it) != it) return false;
  }
  return true;
}

Error Features::Validate() const {
  if (!validSet(Families, KnownFamilies()) || !validSet(Drivers, KnownDrivers())) return CapabilityUnavailable;
  // NativeFirstInstall and WorkshopDiagnostics are left out here because the checks below tie them
  // to flags in this list, so they cannot pass without Management either.
  if (!Management && (!Families.empty() || !Drivers.empty() || NativeApplication || DirectoryExactFiles ||
                      WorkshopAcquisition || WorkshopCheckProgress || DynamicCOSMirror || WorkshopMutableData)) {
    return CapabilityUnavailable;
  }
  if (NativeFirstInstall && !(NativeApplication && DirectoryExactFiles)) return CapabilityUnavailable;
  if ((WorkshopCheckProgress || WorkshopDiagnostics) && !WorkshopAcquisition) return CapabilityUnavailable;
  if (WorkshopMutableData && !(NativeApplication && WorkshopAcquisition)) return CapabilityUnavailable;
  return {};
}

Error requireFeatures(std::uint32_t minor, const std::vector<std::string>& families,
                      const std::vector<std::string>& drivers, const Features& features) {
  // A default record passes Validate, so Management needs its own test.
  if (minor < 32 || features.Validate() || !features.Management) return CapabilityUnavailable;
  // Validate has limited features.Families to known names, so an unknown requested name fails here
  // too. Empty request lists pass.
  for (const std::string& f : families) {
    if (!strings::Contains(features.Families, f)) return CapabilityUnavailable;
  }
  for (const std::string& d : drivers) {
    if (!strings::Contains(features.Drivers, d)) return CapabilityUnavailable;
  }
  return {};
}

Error RequireAcquisition(std::uint32_t minor, const Features& features) {
  if (minor < 33 || features.Validate() || !features.Management || !features.WorkshopAcquisition) {
    return CapabilityUnavailable;
  }
  return {};
}

Error RequireDynamicCOSMirror(std::uint32_t minor, const Features& features) {
  if (minor < 35 || features.Validate() || !features.Management || !features.DynamicCOSMirror) {
    return CapabilityUnavailable;
  }
  return {};
}

// ---- negotiation of one control session

namespace {

// Counts every token sent, including those Negotiate skips, which also bounds its pairwise
// duplicate search.
constexpr std::size_t kMaxPeerTokens = 256;

// The nine flag tokens, each with its member.
struct FlagToken {
  std::string_view Token;
  bool Features::* Flag;
};
// Tokens emits the flags in this order, which differs from the member order in Features; moving a
// row changes its output.
constexpr FlagToken kFlagTokens[] = {
    {"MOD_MANAGEMENT_V1", &Features::Management},
    {"MOD_WORKSHOP_ACQUISITION_V1", &Features::WorkshopAcquisition},
    {"MOD_WORKSHOP_DOWNLOAD_DIAGNOSTICS_V1", &Features::WorkshopDiagnostics},
    {"MOD_WORKSHOP_CHECK_PROGRESS_V1", &Features::WorkshopCheckProgress},
    {"MOD_NATIVE_APPLICATION_V1", &Features::NativeApplication},
    {"MOD_DIRECTORY_EXACT_FILES_V1", &Features::DirectoryExactFiles},
    {"MOD_NATIVE_FIRST_INSTALL_V1", &Features::NativeFirstInstall},
    {"MOD_DYNAMIC_COS_MIRROR_V1", &Features::DynamicCOSMirror},
    {"MOD_WORKSHOP_MUTABLE_DATA_V1", &Features::WorkshopMutableData},
};
constexpr std::string_view kFamilyPrefix = "MOD_FAMILY_";
constexpr std::string_view kDriverPrefix = "MOD_DRIVER_";


bool contains(const std::vector<std::string>& list, std::string_view token) {
  return std::find(list.begin(), list.end(), token) != list.end();
}

// The names of local the peer offers too, in local's order.
std::vector<std::string> common(const std::vector<std::string>& local, const std::vector<std::string>& peer) {
  std::vector<std::string> out;
  for (const auto& name : local) {
    if (std::find(peer.begin(), peer.end(), name) != peer.end()) out.push_back(name);
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> Tokens(const Features& features) {
  if (features.Validate()) return Fail(CapabilityUnavailable);
  std::vector<std::string> out;
  for (const FlagToken& flag : kFlagTokens) {
    if (features.*(flag.Flag)) out.emplace_back(flag.Token);
  }
  for (const std::string& family : features.Families) out.push_back(std::string(kFamilyPrefix) + family);
  for (const std::string& driver : features.Drivers) out.push_back(std::string(kDriverPrefix) + driver);
  return out;
}

Features ControlFeatures(const std::vector<std::string>& advertised) {
  Features f;
  f.Management = true;
  f.NativeApplication = true;
  f.DirectoryExactFiles = true;
  f.NativeFirstInstall = true;
  f.Families = KnownFamilies();
  f.Drivers = KnownDrivers();
  // These five are copied without checking what they depend on: check progress advertised without
  // acquisition gives a record that Negotiate and Tokens refuse.
  f.WorkshopAcquisition = contains(advertised, "MOD_WORKSHOP_ACQUISITION_V1");
  f.WorkshopCheckProgress = contains(advertised, "MOD_WORKSHOP_CHECK_PROGRESS_V1");
  f.WorkshopDiagnostics = contains(advertised, "MOD_WORKSHOP_DOWNLOAD_DIAGNOSTICS_V1");
  f.DynamicCOSMirror = contains(advertised, "MOD_DYNAMIC_COS_MIRROR_V1");
  f.WorkshopMutableData = contains(advertised, "MOD_WORKSHOP_MUTABLE_DATA_V1");
  return f;
}

Result<Features> Negotiate(std::uint32_t minor, const std::vector<std::string>& peer, const Features& l) {
  if (minor < 32 || l.Validate() || !l.Management || peer.size() > kMaxPeerTokens) {
    return Fail(CapabilityUnavailable);
  }
  Features p;
  std::vector<std::string_view> seen;
  for (const std::string& token : peer) {
    const FlagToken* flag = nullptr;
    for (const FlagToken& candidate : kFlagTokens) {
      if (candidate.Token == token) flag = &candidate;
    }
    // Both prefixes have 11 characters, so a bare prefix still counts as a family or driver token;
    // its empty name then fails p.Validate().
    const bool family = token.size() > 10 && token.starts_with(kFamilyPrefix);
    const bool driver = token.size() > 10 && token.starts_with(kDriverPrefix);
    // Skipped before the duplicate check, so an unknown token may repeat while a repeated known
    // one ends the negotiation.
    if (flag == nullptr && !family && !driver) continue;
    if (std::find(seen.begin(), seen.end(), token) != seen.end()) return Fail(CapabilityUnavailable);
    seen.push_back(token);
    if (flag != nullptr) {
      p.*(flag->Flag) = true;
    } else if (family) {
      p.Families.push_back(token.substr(kFamilyPrefix.size()));
    } else {
      p.Drivers.push_back(token.substr(kDriverPrefix.size()));
    }
  }
  // Checks the peer's own record before the minor or the local side removes anything, so an
  // inconsistent offer is refused even where the feature would have been dropped.
  if (p.Validate() || !p.Management) return Fail(CapabilityUnavailable);

  Features r;
  r.Management = true;
  // Must be set before the dependents below, which read it from r. At minor 32, with both sides
  // offering acquisition and diagnostics, acquisition becomes false and has to take diagnostics
  // with it, or r would fail Validate.
  r.WorkshopAcquisition = minor >= 33 && l.WorkshopAcquisition && p.WorkshopAcquisition;
  r.WorkshopCheckProgress =
      minor >= 34 && r.WorkshopAcquisition && l.WorkshopCheckProgress && p.WorkshopCheckProgress;
  r.WorkshopDiagnostics = r.WorkshopAcquisition && l.WorkshopDiagnostics && p.WorkshopDiagnostics;
  r.NativeApplication = l.NativeApplication && p.NativeApplication;
  r.DirectoryExactFiles = l.DirectoryExactFiles && p.DirectoryExactFiles;
  // Needs no look at r: both inputs are valid, so a side that sets this also sets native
  // application and exact files, and no minor removes those.
  r.NativeFirstInstall = l.NativeFirstInstall && p.NativeFirstInstall;
  r.DynamicCOSMirror = minor >= 35 && l.DynamicCOSMirror && p.DynamicCOSMirror;
  r.WorkshopMutableData =
      r.NativeApplication && r.WorkshopAcquisition && l.WorkshopMutableData && p.WorkshopMutableData;
  r.Families = common(l.Families, p.Families);
  r.Drivers = common(l.Drivers, p.Drivers);
  return r;
}

}  // namespace qb::modmanager::modwire
