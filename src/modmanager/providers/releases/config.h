// The mod runtime mapping configuration: the one local document
// ("runtime.json" in the mod manager's private state directory) that fixes
// for a game host its trust scope and host trust snapshot, the mod sources
// it may install from with their reviewed release packages or pinned
// Workshop mappings, the game runtime layouts, and the reviewed Workshop
// tools, native package contents and Workshop rulesets.
//
//   auto [config, sources] = QB_TRY(DecodeMappingConfig(bytes));
//   trust = QB_TRY(signing::OpenHostTrust(config.Trust.text, config.Scope, floors));
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/json/bind.h"
#include "base/time/time.h"
#include "modmanager/domain/package.h"
#include "modmanager/domain/values.h"
#include "modmanager/hostaccess/dynamic_grant.h"
#include "modmanager/integration/integration.h"
#include "modmanager/ports/values.h"
#include "modmanager/providers/steam/pin.h"

namespace qb::modmanager::releases {

// A GitHub release asset a version comes from.
struct GitHubAsset {
  std::string Repository;
  std::string ReleaseID;
  std::string AssetID;
  std::string Name;
  friend bool operator==(const GitHubAsset&, const GitHubAsset&) = default;
};
QB_JSON_FIELDS(GitHubAsset, field("Repository", &GitHubAsset::Repository),
               field("ReleaseID", &GitHubAsset::ReleaseID), field("AssetID", &GitHubAsset::AssetID),
               field("Name", &GitHubAsset::Name));

// The descriptor document of a version published over HTTPS.
struct HTTPSDescriptor {
  std::string URL;
  domain::Digest SHA256;  // of the descriptor document's bytes
  friend bool operator==(const HTTPSDescriptor&, const HTTPSDescriptor&) = default;
};
QB_JSON_FIELDS(HTTPSDescriptor, field("URL", &HTTPSDescriptor::URL), field("SHA256", &HTTPSDescriptor::SHA256));

// One reviewed release of a package.
struct Version {
  std::optional<domain::RelativePath> ArchiveStripPrefix;
  std::string ID;
  std::string ArtifactID;
  std::string DisplayVersion;
  std::string Channel;
  Time PublishedAt{};
  std::int64_t Size = 0;
  domain::Digest SHA256;
  std::string License;
  std::string LicenseEvidence;
  std::string DownloadURL;
  std::optional<GitHubAsset> GitHub;
  std::optional<HTTPSDescriptor> HTTPS;
  friend bool operator==(const Version&, const Version&) = default;
};
QB_JSON_FIELDS(Version, field("ArchiveStripPrefix", &Version::ArchiveStripPrefix, omitempty),
               field("ID", &Version::ID), field("ArtifactID", &Version::ArtifactID),
               field("DisplayVersion", &Version::DisplayVersion), field("Channel", &Version::Channel),
               field("PublishedAt", &Version::PublishedAt), field("Size", &Version::Size),
               field("SHA256", &Version::SHA256), field("License", &Version::License),
               field("LicenseEvidence", &Version::LicenseEvidence), field("DownloadURL", &Version::DownloadURL),
               field("GitHub", &Version::GitHub), field("HTTPS", &Version::HTTPS));

// A releasable package and its reviewed versions.
struct Package {
  domain::PackageIdentity Identity;
  std::string Name;
  std::string Author;
  std::string Summary;
  std::vector<Version> Versions;
  friend bool operator==(const Package&, const Package&) = default;
};
QB_JSON_FIELDS(Package, field("Identity", &Package::Identity), field("Name", &Package::Name),
               field("Author", &Package::Author), field("Summary", &Package::Summary),
               field("Versions", &Package::Versions));

// One mod source: release packages in an archive form, or a pinned
// Workshop mapping.
struct SourceMapping {
  domain::ID ID;
  domain::Decimal Revision;
  std::string Format;  // "ZIP" or "TAR_GZ"; empty for Workshop sources
  std::vector<Package> Packages;
  std::optional<providers::steam::PinnedMapping> Workshop;

  // The package identities of the source, in order.
  std::vector<domain::PackageIdentity> Identities() const;
  friend bool operator==(const SourceMapping&, const SourceMapping&) = default;
};
QB_JSON_FIELDS(SourceMapping, field("id", &SourceMapping::ID), field("revision", &SourceMapping::Revision),
               field("format", &SourceMapping::Format), field("packages", &SourceMapping::Packages),
               field("workshop", &SourceMapping::Workshop, omitempty));

struct RuntimeField {
  ports::ManagedPath Target;
  std::string Ref;
  friend bool operator==(const RuntimeField&, const RuntimeField&) = default;
};
QB_JSON_FIELDS(RuntimeField, field("target", &RuntimeField::Target), field("field_ref", &RuntimeField::Ref));

// What the mod manager knows of one game runtime build.
struct RuntimeLayout {
  std::string GameID;
  std::string RuntimeVariant;
  std::string OS;
  std::string Arch;
  std::string BuildIdentity;
  std::string Engine;      // empty or "MONO"
  std::string Entrypoint;  // a relative path; required with "MONO"
  std::vector<ports::ManagedPath> Protected;
  std::vector<RuntimeField> ModFields;

  // ErrInvalidValue at the first broken rule.
  Error validate() const;
  friend bool operator==(const RuntimeLayout&, const RuntimeLayout&) = default;
};
QB_JSON_FIELDS(RuntimeLayout, field("game_id", &RuntimeLayout::GameID),
               field("runtime_variant", &RuntimeLayout::RuntimeVariant), field("os", &RuntimeLayout::OS),
               field("arch", &RuntimeLayout::Arch), field("build_identity", &RuntimeLayout::BuildIdentity),
               field("engine", &RuntimeLayout::Engine, omitempty),
               field("entrypoint", &RuntimeLayout::Entrypoint, omitempty),
               field("protected_paths", &RuntimeLayout::Protected), field("mod_fields", &RuntimeLayout::ModFields));

struct MappingConfig {
  int Version = 0;
  std::string Scope;
  json::RawJSON Trust;  // the host trust snapshot, not examined here
  std::vector<SourceMapping> Sources;
  bool RecoveryEvidence = false;
  std::vector<RuntimeLayout> RuntimeLayouts;
  std::map<std::string, std::string> WorkshopTools;  // ID → Digest
  std::uint64_t WorkshopWorkspaceBytes = 0;
  std::string WorkshopWorkspace;
  std::map<std::string, hostaccess::PackageContent> NativeContents;  // Digest → content
  std::map<std::string, json::RawJSON> WorkshopRulesets;              // Digest → ruleset document
};
QB_JSON_FIELDS(MappingConfig, field("schema_version", &MappingConfig::Version),
               field("scope", &MappingConfig::Scope), field("trust", &MappingConfig::Trust),
               field("sources", &MappingConfig::Sources),
               field("recovery_evidence", &MappingConfig::RecoveryEvidence, omitempty),
               field("runtime_layouts", &MappingConfig::RuntimeLayouts, omitempty),
               field("workshop_tools", &MappingConfig::WorkshopTools, omitempty),
               field("workshop_workspace_bytes", &MappingConfig::WorkshopWorkspaceBytes, omitempty),
               field("workshop_workspace", &MappingConfig::WorkshopWorkspace, omitempty),
               field("native_contents", &MappingConfig::NativeContents, omitempty),
               field("workshop_rulesets", &MappingConfig::WorkshopRulesets, omitempty));

struct referenceOrder {
  bool operator()(const integration::Reference& a, const integration::Reference& b) const {
    if (a.ID.String() != b.ID.String()) return a.ID.String() < b.ID.String();
    return a.Revision.String() < b.Revision.String();
  }
};
// The sources by their identifier and revision.
using SourceTable = std::map<integration::Reference, SourceMapping, referenceOrder>;

// The document read strictly (unknown keys refused, keys matched exactly
// or else ignoring case, a repeated key's later value used) and held to
// every rule of the format; each Workshop ruleset replaced by its compact
// sorted form. Any breach is ErrInvalidValue and nothing is returned.
Result<std::pair<MappingConfig, SourceTable>> DecodeMappingConfig(std::string_view document);

}  // namespace qb::modmanager::releases
