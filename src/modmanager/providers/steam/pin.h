// Reviewed Workshop snapshots: a pin fixes one state of a Workshop item
// (its content manifest, content handle, update time, size and digest) that
// may be installed, and a pinned mapping lists, per package of a Workshop
// source, the pins that were reviewed. A Workshop source is never browsed
// freely: nothing outside its mapping is installable.
//
//   PinnedMapping m = ...;  // member "workshop" of a source in runtime.json
//   QB_CHECK(m.Validate(sourceID));
//   std::int64_t size = QB_TRY(m.FixedSize(identity, versionID, digest));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/bind.h"
#include "modmanager/domain/package.h"
#include "modmanager/domain/values.h"

namespace qb::modmanager::providers::steam {

struct Pin {
  std::string ConsumerAppID;
  std::string PublishedFileID;
  std::string ManifestID;
  std::string HContentFile;
  // RFC 3339 as written: the UTC and whole-second rules read the text.
  std::string UpdatedAt;
  std::int64_t Size = 0;
  domain::Digest SHA256;

  // "steam:<consumer app>:<item>:<manifest>", the package version's name.
  std::string VersionID() const;
  // The Unix seconds of UpdatedAt when it is a UTC time in whole seconds,
  // at least one second after the epoch and before the year 10000.
  Result<std::int64_t> UpdatedSeconds() const;

  friend bool operator==(const Pin&, const Pin&) = default;
};
QB_JSON_FIELDS(Pin, field("consumer_app_id", &Pin::ConsumerAppID), field("published_file_id", &Pin::PublishedFileID),
               field("manifest_id", &Pin::ManifestID), field("hcontent_file", &Pin::HContentFile),
               field("updated_at", &Pin::UpdatedAt), field("size_bytes", &Pin::Size), field("sha256", &Pin::SHA256));

struct PinnedPackage {
  domain::PackageIdentity Identity;
  std::vector<Pin> Pins;

  friend bool operator==(const PinnedPackage&, const PinnedPackage&) = default;
};
QB_JSON_FIELDS(PinnedPackage, field("identity", &PinnedPackage::Identity), field("pins", &PinnedPackage::Pins));

struct PinnedMapping {
  std::string ConsumerAppID;
  std::string CreatorAppID;
  std::string ServerAppID;
  std::vector<PinnedPackage> Packages;

  // ErrInvalidValue at the first broken rule: app identifiers, 1 to 64
  // packages of the given source with unique references and unique items
  // per ecosystem, 1 to 32 pins each with unique manifests and unique
  // (update second, content handle) pairs.
  Error Validate(const domain::ID& source) const;
  // The size of the pin with this version identifier and digest of the
  // package; MOD_PLAN_STALE when the mapping holds no such pin.
  Result<std::int64_t> FixedSize(const domain::PackageIdentity& identity, std::string_view version,
                                 const domain::Digest& digest) const;

  friend bool operator==(const PinnedMapping&, const PinnedMapping&) = default;
};
QB_JSON_FIELDS(PinnedMapping, field("consumer_app_id", &PinnedMapping::ConsumerAppID),
               field("creator_app_id", &PinnedMapping::CreatorAppID),
               field("server_app_id", &PinnedMapping::ServerAppID), field("packages", &PinnedMapping::Packages));

}  // namespace qb::modmanager::providers::steam
