// Pins and pinned Workshop mappings.
#include "modmanager/providers/steam/pin.h"

#include <set>
#include <utility>

#include "base/time/format.h"
#include "modmanager/domain/errors.h"
#include "modmanager/wire/binding.h"

namespace qb::modmanager::providers::steam {

// Leaves out content handle, time and size, so it identifies a pin only while manifests are unique
// within a package, which PinnedMapping::Validate enforces.
std::string Pin::VersionID() const { return "steam:" + ConsumerAppID + ":" + PublishedFileID + ":" + ManifestID; }

Result<std::int64_t> Pin::UpdatedSeconds() const {
  // UTC only, whole seconds: "YYYY-MM-DDTHH:MM:SSZ" exactly.
  if (UpdatedAt.size() != 20 || (UpdatedAt.back() != 'Z' && UpdatedAt.back() != 'z')) {
    // The length of 20 already excludes fractional seconds and numeric offsets such as +00:00; a
    // lowercase z passes.
    return Fail(domain::ErrInvalidValue);
  }
  Result<Time> t = ParseRFC3339(UpdatedAt);
  if (!t) return Fail(domain::ErrInvalidValue);
  const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
  // 9999-12-31T23:59:59Z is the last second below the year 10000.
  if (seconds < 1 || seconds > 253402300799) return Fail(domain::ErrInvalidValue);
  return seconds;
}

// Stops at the first broken rule and returns the same error for each of them. The limits are 1 to
// 64 packages and 1 to 32 pins per package.
Error PinnedMapping::Validate(const domain::ID& source) const {
  const Error invalid = domain::ErrInvalidValue;
  if (!domain::ValidSteamAppID(ConsumerAppID) || !domain::ValidSteamAppID(CreatorAppID) ||
      !domain::ValidSteamAppID(ServerAppID)) {
    return invalid;
  }
  if (Packages.empty() || Packages.size() > 64) return invalid;
  // These two sets span the whole mapping; the two inside the loop start empty for each package,
  // so different packages may share a manifest.
  std::set<std::string> refs;
  std::set<std::pair<std::string, std::string>> items;
  for (const PinnedPackage& p : Packages) {
    const domain::PackageIdentity& id = p.Identity;
    if (id.Validate() || id.SourceID != source || !modwire::ValidSteamID(id.PackageID)) return invalid;
    if (!refs.insert(id.PackageRef.String()).second) return invalid;
    if (!items.emplace(id.EcosystemID, id.PackageID).second) return invalid;
    if (p.Pins.empty() || p.Pins.size() > 32) return invalid;
    std::set<std::string> manifests;
    std::set<std::pair<std::int64_t, std::string>> handles;
    for (const Pin& pin : p.Pins) {
      if (pin.ConsumerAppID != ConsumerAppID || pin.PublishedFileID != id.PackageID) return invalid;
      if (!modwire::ValidSteamID(pin.ManifestID) || !modwire::ValidSteamID(pin.HContentFile) || pin.Size < 1) {
        return invalid;
      }
      Result<std::int64_t> seconds = pin.UpdatedSeconds();
      if (!seconds || pin.SHA256.Validate()) return invalid;
      if (!manifests.insert(pin.ManifestID).second) return invalid;
      // Keyed by parsed seconds and not by text, so timestamps that differ only in Z or z count as
      // the same moment.
      if (!handles.emplace(*seconds, pin.HContentFile).second) return invalid;
    }
  }
  return {};
}

// Package reference, package, version and digest must all match one pin. Anything else, such as a
// known version with another digest, is a stale plan.
Result<std::int64_t> PinnedMapping::FixedSize(const domain::PackageIdentity& identity, std::string_view version,
                                              const domain::Digest& digest) const {
  for (const PinnedPackage& p : Packages) {
    if (p.Identity.PackageRef != identity.PackageRef || !p.Identity.SamePackage(identity)) continue;
    for (const Pin& pin : p.Pins) {
      if (pin.VersionID() == version && pin.SHA256 == digest) return pin.Size;
    }
  }
  return Fail(domain::CodePlanStale.AsError());
}

}  // namespace qb::modmanager::providers::steam
