/*
 * Translates between mod feature records and the capability tokens peers exchange, and works out
 * which features one connection may use. One table ties each flag token to its member, so writing
 * tokens and reading a peer's list can't drift apart. Negotiation rebuilds the peer's record from
 * its tokens, validates it, and intersects it with the local record under the limits of the
 * protocol minor.
 */
#include "gamehost/control/mod_wire.h"
#include "gamehost/control/mod_tokens.h"

#include "base/strings/strings.h"
#include "gamehost/control/wire_fields.h"

#include <algorithm>
#include <string_view>

namespace qb::gamehost::modwire {

namespace {

// Bounds the work per peer list, since each recognized token is searched for among those already
// seen.
constexpr std::size_t kMaxPeerTokens = 256;

// The nine flag tokens, each with its member.
struct FlagToken {
  std::string_view Token;
  // A pointer to member lets the same row read a flag in Tokens and set it in Negotiate.
  bool Features::* Flag;
};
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


// Keeps the local order, whatever order the peer used. No common name gives an empty list, not an
// error.
std::vector<std::string> common(const std::vector<std::string>& local, const std::vector<std::string>& peer) {
  std::vector<std::string> out;
  for (const auto& name : local) {
    if (strings::Contains(peer, name)) out.push_back(name);
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> Tokens(const Features& features) {
  // Validate returns an error that tests true when the record is invalid, so this branch is the
  // failure.
  if (features.Validate()) return Fail(CapabilityUnavailable);
  std::vector<std::string> out;
  for (const FlagToken& flag : kFlagTokens) {
    if (features.*(flag.Flag)) out.emplace_back(flag.Token);
  }
  for (const std::string& family : features.Families) out.push_back(std::string(kFamilyPrefix) + family);
  for (const std::string& driver : features.Drivers) out.push_back(std::string(kDriverPrefix) + driver);
  return out;
}

// Management, native application, exact files, first install and the known families and drivers
// are set regardless of the input; the other five flags follow the advertised tokens.
Features ControlFeatures(const std::vector<std::string>& advertised) {
  Features f;
  f.Management = true;
  f.NativeApplication = true;
  f.DirectoryExactFiles = true;
  f.NativeFirstInstall = true;
  f.Families = KnownFamilies();
  f.Drivers = KnownDrivers();
  f.WorkshopAcquisition = strings::Contains(advertised, "MOD_WORKSHOP_ACQUISITION_V1");
  f.WorkshopCheckProgress = strings::Contains(advertised, "MOD_WORKSHOP_CHECK_PROGRESS_V1");
  f.WorkshopDiagnostics = strings::Contains(advertised, "MOD_WORKSHOP_DOWNLOAD_DIAGNOSTICS_V1");
  f.DynamicCOSMirror = strings::Contains(advertised, "MOD_DYNAMIC_COS_MIRROR_V1");
  f.WorkshopMutableData = strings::Contains(advertised, "MOD_WORKSHOP_MUTABLE_DATA_V1");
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
    const bool family = token.size() > 10 && token.starts_with(kFamilyPrefix);
    const bool driver = token.size() > 10 && token.starts_with(kDriverPrefix);
    // Unknown tokens are skipped before the duplicate test, so a peer may send newer ones, even
    // repeated. A recognized token sent twice fails the whole negotiation.
    if (flag == nullptr && !family && !driver) continue;
    if (std::find(seen.begin(), seen.end(), token) != seen.end()) return Fail(CapabilityUnavailable);
    seen.push_back(token);
    if (flag != nullptr) {
      p.*(flag->Flag) = true;
    } else if (family) {
      // Only the part after the prefix is kept: "MOD_FAMILY_abc" gives "abc".
      p.Families.push_back(token.substr(kFamilyPrefix.size()));
    } else {
      p.Drivers.push_back(token.substr(kDriverPrefix.size()));
    }
  }
  // The peer's record is validated once complete, because the tokens may come in any order.
  if (p.Validate() || !p.Management) return Fail(CapabilityUnavailable);

  Features r;
  r.Management = true;
  // Acquisition is settled first because check progress, diagnostics and mutable data build on the
  // result. If both sides set every flag, minor 33 gives acquisition and diagnostics, 34 adds
  // check progress, and 35 the dynamic mirror.
  r.WorkshopAcquisition = minor >= 33 && l.WorkshopAcquisition && p.WorkshopAcquisition;
  r.WorkshopCheckProgress =
      minor >= 34 && r.WorkshopAcquisition && l.WorkshopCheckProgress && p.WorkshopCheckProgress;
  r.WorkshopDiagnostics = r.WorkshopAcquisition && l.WorkshopDiagnostics && p.WorkshopDiagnostics;
  r.NativeApplication = l.NativeApplication && p.NativeApplication;
  r.DirectoryExactFiles = l.DirectoryExactFiles && p.DirectoryExactFiles;
  r.NativeFirstInstall = l.NativeFirstInstall && p.NativeFirstInstall;
  r.DynamicCOSMirror = minor >= 35 && l.DynamicCOSMirror && p.DynamicCOSMirror;
  r.WorkshopMutableData =
      r.NativeApplication && r.WorkshopAcquisition && l.WorkshopMutableData && p.WorkshopMutableData;
  r.Families = common(l.Families, p.Families);
  r.Drivers = common(l.Drivers, p.Drivers);
  return r;
}

}  // namespace qb::gamehost::modwire
