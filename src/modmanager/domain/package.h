// What names a mod package and what an instance holds of it: the source
// triple that identifies a package (never its name), the pinned version
// installed for it, one package's committed row of an instance's mod set, and
// the one managed mod directory that a package's install paths lie in.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "modmanager/domain/values.h"

namespace qb::modmanager::domain {

struct PackageIdentity {
  ID PackageRef;  // server-registered, source-qualified; not compared
  ID SourceID;
  std::string EcosystemID;  // validKey
  std::string PackageID;    // validText, kept verbatim
  std::optional<std::string> RuntimeIdentity;

  Error Validate() const;
  // The same package: both valid and the same source, ecosystem and upstream
  // key, byte for byte. An invalid identity is never the same as anything.
  bool SamePackage(const PackageIdentity& other) const;

  friend bool operator==(const PackageIdentity&, const PackageIdentity&) = default;
};
QB_JSON_FIELDS(PackageIdentity, field("package_ref", &PackageIdentity::PackageRef),
               field("source_id", &PackageIdentity::SourceID), field("ecosystem_id", &PackageIdentity::EcosystemID),
               field("package_id", &PackageIdentity::PackageID),
               field("runtime_identity", &PackageIdentity::RuntimeIdentity));

struct InstalledVersion {
  std::string VersionID;  // validText, never the moving alias "latest"
  Digest ContentSHA256;   // of the fetched bytes, not a publisher's certification

  Error Validate() const;
  friend bool operator==(const InstalledVersion&, const InstalledVersion&) = default;
};
QB_JSON_FIELDS(InstalledVersion, field("version_id", &InstalledVersion::VersionID),
               field("content_sha256", &InstalledVersion::ContentSHA256));

struct ConsistencyValues {
  static constexpr std::array<std::string_view, 3> kValues = {"CONSISTENT", "RECOVERY_REQUIRED", "UNKNOWN"};
};
using Consistency = TextEnum<ConsistencyValues>;

struct LoadStateValues {
  static constexpr std::array<std::string_view, 4> kValues = {"NOT_CHECKED", "LOADED", "FAILED", "UNKNOWN"};
};
// Evidence that the game loaded the package; a successful install is not.
using LoadState = TextEnum<LoadStateValues>;

struct CommittedPackage {
  PackageIdentity Identity;
  std::optional<domain::InstalledVersion> InstalledVersion;
  bool Enabled = false;
  Decimal Generation;
  domain::Consistency Consistency;
  domain::LoadState LoadState;

  Error Validate() const;
  friend bool operator==(const CommittedPackage&, const CommittedPackage&) = default;
};
QB_JSON_FIELDS(CommittedPackage, field("identity", &CommittedPackage::Identity),
               field("installed_version", &CommittedPackage::InstalledVersion),
               field("enabled", &CommittedPackage::Enabled), field("generation", &CommittedPackage::Generation),
               field("consistency", &CommittedPackage::Consistency),
               field("load_state", &CommittedPackage::LoadState));

// The slot directory (a named directory below one of the managed mod
// prefixes, or a Workshop item directory) that holds path, or nothing.
std::optional<RelativePath> managedModSlotDirectory(const RelativePath& path);

// The one slot directory that holds every install path (compared by the
// folding rule of managed paths, unicode::FoldKey), spelled as the first
// path has it; nothing for an
// empty list, an invalid path, a path outside the slots, or paths in
// different slots.
std::optional<RelativePath> DeriveManagedModDirectory(const std::vector<RelativePath>& paths);

}  // namespace qb::modmanager::domain
