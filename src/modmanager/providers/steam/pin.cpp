// Pins and pinned Workshop mappings.
#include "modmanager/providers/steam/pin.h"

#include <set>
#include <utility>

#include "base/time/format.h"
#include "modmanager/domain/errors.h"

namespace qb::modmanager::steam {

bool positive(std::string_view text, int bits) {
  if (text.empty() || text.size() > 20 || text.front() == '0') return false;
  unsigned __int128 value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  const unsigned __int128 limit = (static_cast<unsigned __int128>(1) << bits) - 1;
  return value != 0 && value <= limit;
}

std::string Pin::VersionID() const { return "steam:" + ConsumerAppID + ":" + PublishedFileID + ":" + ManifestID; }

Result<std::int64_t> Pin::UpdatedSeconds() const {
  // UTC only, whole seconds: "YYYY-MM-DDTHH:MM:SSZ" exactly.
  if (UpdatedAt.size() != 20 || (UpdatedAt.back() != 'Z' && UpdatedAt.back() != 'z')) {
    return Fail(domain::ErrInvalidValue);
  }
  Result<Time> t = ParseRFC3339(UpdatedAt);
  if (!t) return Fail(domain::ErrInvalidValue);
  const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
  // 9999-12-31T23:59:59Z is the last second below the year 10000.
  if (seconds < 1 || seconds > 253402300799) return Fail(domain::ErrInvalidValue);
  return seconds;
}

Error PinnedMapping::Validate(const domain::ID& source) const {
  const Error invalid = domain::ErrInvalidValue;
  if (!positive(ConsumerAppID, 32) || !positive(CreatorAppID, 32) || !positive(ServerAppID, 32)) return invalid;
  if (Packages.empty() || Packages.size() > 64) return invalid;
  std::set<std::string> refs;
  std::set<std::pair<std::string, std::string>> items;
  for (const PinnedPackage& p : Packages) {
    const domain::PackageIdentity& id = p.Identity;
    if (id.Validate() || id.SourceID != source || !positive(id.PackageID, 64)) return invalid;
    if (!refs.insert(id.PackageRef.String()).second) return invalid;
    if (!items.emplace(id.EcosystemID, id.PackageID).second) return invalid;
    if (p.Pins.empty() || p.Pins.size() > 32) return invalid;
    std::set<std::string> manifests;
    std::set<std::pair<std::int64_t, std::string>> handles;
    for (const Pin& pin : p.Pins) {
      if (pin.ConsumerAppID != ConsumerAppID || pin.PublishedFileID != id.PackageID) return invalid;
      if (!positive(pin.ManifestID, 64) || !positive(pin.HContentFile, 64) || pin.Size < 1) return invalid;
      Result<std::int64_t> seconds = pin.UpdatedSeconds();
      if (!seconds || pin.SHA256.Validate()) return invalid;
      if (!manifests.insert(pin.ManifestID).second) return invalid;
      if (!handles.emplace(*seconds, pin.HContentFile).second) return invalid;
    }
  }
  return {};
}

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

}  // namespace qb::modmanager::steam
