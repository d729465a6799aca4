// Source policies: the signed catalog object that says where the server
// files of one game source come from and under which rules they may be
// installed: the provider (SteamCMD or the game maker's official HTTP
// downloads) with its configuration, how versions are discovered, the
// platforms, the dependencies a deployment must satisfy, the limits every
// release must meet and the licences a user accepts. Official HTTP sources
// may describe their downloads by file name (a filename catalog), either at
// the maker's own location or at a managed mirror on the product's download
// mirror, whose root must be exactly one game and environment.
//
//   auto policy = QB_TRY(distribution::VerifySourcePolicy(wire, &keyring, clock.Now()));
//   if (auto steam = policy.Record.ProviderConfig.Steam()) ...
//
// Everything here is a pure function of its arguments.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error/error.h"
#include "base/json/bind.h"
#include "base/time/time.h"
#include "gamehost/adapter/distribution/production_mirror_host.h"
#include "gamehost/adapter/distribution/signed_object.h"

namespace qb::gamehost::distribution {

// One pinned archive of an official filename catalog.
struct FilenameCatalogArtifactMirror {
  std::string PlatformID;
  std::string Filename;
  std::string URL;
  std::string SHA256;
  std::int64_t SizeBytes = 0;
};
QB_JSON_FIELDS(FilenameCatalogArtifactMirror, field("platform_id", &FilenameCatalogArtifactMirror::PlatformID),
               field("filename", &FilenameCatalogArtifactMirror::Filename),
               field("url", &FilenameCatalogArtifactMirror::URL),
               field("sha256", &FilenameCatalogArtifactMirror::SHA256),
               field("size_bytes", &FilenameCatalogArtifactMirror::SizeBytes));

struct FilenameCatalogConfig {
  std::string GameID;
  std::int64_t CatalogIndex = 0;
  std::string FilenamePrefix;
  std::string VersionEncoding;  // "COMPACT_FOUR_PART_V1"
  std::string DownloadBaseURL;
  std::map<std::string, std::string> PlatformSubdirectories;
  std::map<std::string, std::vector<std::string>> PlatformExecutables;
  // Absent (nullopt) differs from an empty list: a managed mirror has none.
  std::optional<std::vector<FilenameCatalogArtifactMirror>> ArtifactMirrors;
  std::string MirrorBaseURL;  // the managed mirror root, else empty

  // The catalog's rules against the policy's platforms (each wraps ErrInvalid).
  Error validate(const std::vector<std::string>& platformIDs) const;
};
QB_JSON_FIELDS(FilenameCatalogConfig, field("game_id", &FilenameCatalogConfig::GameID),
               field("catalog_index", &FilenameCatalogConfig::CatalogIndex),
               field("filename_prefix", &FilenameCatalogConfig::FilenamePrefix),
               field("version_encoding", &FilenameCatalogConfig::VersionEncoding),
               field("download_base_url", &FilenameCatalogConfig::DownloadBaseURL),
               field("platform_subdirectories", &FilenameCatalogConfig::PlatformSubdirectories),
               field("platform_executables", &FilenameCatalogConfig::PlatformExecutables),
               field("artifact_mirrors", &FilenameCatalogConfig::ArtifactMirrors, omitempty),
               field("mirror_base_url", &FilenameCatalogConfig::MirrorBaseURL, omitempty));

struct SteamcmdProviderConfig {
  std::string AppID, GameID, Branch, LoginMode, TargetOS, ToolPackageID;
  std::vector<std::string> AllowedDepots;
};

struct OfficialHTTPProviderConfig {
  std::string CatalogURL;
  std::vector<std::string> MetadataSourceAllowlist;
  std::vector<std::string> ArtifactSourceAllowlist;
  std::string StableReleaseType;
  std::optional<FilenameCatalogConfig> FilenameCatalog;
};

// One record for both providers; its own provider field chooses the rules.
// Absent lists (nullopt) differ from empty ones.
struct ProviderConfig {
  std::string Provider;  // "STEAMCMD" or "OFFICIAL_HTTP"
  std::string AppID;
  std::string GameID;
  std::string Branch;
  std::string LoginMode;
  std::string TargetOS;
  std::string ToolPackageID;
  std::optional<std::vector<std::string>> AllowedDepots;
  std::string CatalogURL;
  std::optional<std::vector<std::string>> MetadataSourceAllowlist;
  std::optional<std::vector<std::string>> ArtifactSourceAllowlist;
  std::string StableReleaseType;
  std::optional<FilenameCatalogConfig> FilenameCatalog;

  Error validate(const std::vector<std::string>& platformIDs) const;
  // The SteamCMD fields when this configuration is a SteamCMD one.
  std::optional<SteamcmdProviderConfig> Steam() const;
  // The official HTTP fields when this configuration is an official HTTP one.
  std::optional<OfficialHTTPProviderConfig> HTTP() const;
};
QB_JSON_FIELDS(ProviderConfig, field("provider", &ProviderConfig::Provider), field("app_id", &ProviderConfig::AppID),
               field("game_id", &ProviderConfig::GameID, omitempty), field("branch", &ProviderConfig::Branch),
               field("login_mode", &ProviderConfig::LoginMode), field("target_os", &ProviderConfig::TargetOS),
               field("tool_package_id", &ProviderConfig::ToolPackageID),
               field("allowed_depots", &ProviderConfig::AllowedDepots),
               field("catalog_url", &ProviderConfig::CatalogURL),
               field("metadata_source_allowlist", &ProviderConfig::MetadataSourceAllowlist),
               field("artifact_source_allowlist", &ProviderConfig::ArtifactSourceAllowlist),
               field("stable_release_type", &ProviderConfig::StableReleaseType),
               field("filename_catalog", &ProviderConfig::FilenameCatalog, omitempty));

struct VersionRange {
  std::string Minimum;
  std::string MaximumExclusive;
};
QB_JSON_FIELDS(VersionRange, field("minimum", &VersionRange::Minimum),
               field("maximum_exclusive", &VersionRange::MaximumExclusive));

struct DependencyDeclaration {
  std::string DependencyID;
  std::string Kind;      // "SYSTEM", "MANAGED_TOOL" or "MANAGED_RUNTIME"
  std::string ToolID;    // managed kinds
  std::string Detector;  // "SYSTEM": "WINDOWS_VC_RUNTIME" or "LINUX_OS_RELEASE"
  std::optional<VersionRange> AllowedVersionRange;  // managed kinds
  std::string OfficialHelpURL;                      // "SYSTEM"
  std::vector<std::string> Platforms;

  Error validate() const;
};
QB_JSON_FIELDS(DependencyDeclaration, field("dependency_id", &DependencyDeclaration::DependencyID),
               field("kind", &DependencyDeclaration::Kind), field("tool_id", &DependencyDeclaration::ToolID),
               field("detector", &DependencyDeclaration::Detector),
               field("allowed_version_range", &DependencyDeclaration::AllowedVersionRange),
               field("official_help_url", &DependencyDeclaration::OfficialHelpURL),
               field("platforms", &DependencyDeclaration::Platforms));

struct CompatibilityPolicy {
  std::string ProfileID;
  std::vector<std::string> SupportedPlatformIDs;
  std::string ReleaseKind;  // "STABLE"
  std::vector<std::int64_t> AllowedJavaMajors;
  std::optional<std::vector<std::string>> RequiredArtifactIDs;  // must be present, may be empty
  std::vector<std::string> RequiredEntrypoints;
  std::optional<std::int64_t> MaxDownloadBytes;
  std::int64_t MaxExpandedBytes = 0;
  std::int64_t MaxFileCount = 0;

  Error validate() const;
};
QB_JSON_FIELDS(CompatibilityPolicy, field("profile_id", &CompatibilityPolicy::ProfileID),
               field("supported_platform_ids", &CompatibilityPolicy::SupportedPlatformIDs),
               field("release_kind", &CompatibilityPolicy::ReleaseKind),
               field("allowed_java_majors", &CompatibilityPolicy::AllowedJavaMajors),
               field("required_artifact_ids", &CompatibilityPolicy::RequiredArtifactIDs),
               field("required_entrypoints", &CompatibilityPolicy::RequiredEntrypoints),
               field("max_download_bytes", &CompatibilityPolicy::MaxDownloadBytes),
               field("max_expanded_bytes", &CompatibilityPolicy::MaxExpandedBytes),
               field("max_file_count", &CompatibilityPolicy::MaxFileCount));

struct LicenseDocument {
  std::string LicenseID;
  std::string Revision;  // SHA-256 of the licence text's revision
  std::string Title;
  std::string OfficialURL;
  bool RequiresAcceptance = false;
};
QB_JSON_FIELDS(LicenseDocument, field("license_id", &LicenseDocument::LicenseID),
               field("revision", &LicenseDocument::Revision), field("title", &LicenseDocument::Title),
               field("official_url", &LicenseDocument::OfficialURL),
               field("requires_acceptance", &LicenseDocument::RequiresAcceptance));

struct SourcePolicyV2 {
  std::int64_t SchemaVersion = 0;  // 2
  std::string SourceID;
  std::int64_t Revision = 0;
  std::string Provider;
  std::string DiscoveryProfile;
  std::vector<std::string> PlatformIDs;
  distribution::ProviderConfig ProviderConfig;
  std::vector<DependencyDeclaration> DependencyPolicy;
  distribution::CompatibilityPolicy CompatibilityPolicy;
  std::vector<LicenseDocument> LicenseDocuments;
  std::string IssuedAt;  // the signing time
  std::string SigningKeyID;
  std::string Signature;

  // Every rule, first failure first (each wraps ErrInvalid).
  Error validate() const;
  // An official HTTP source served from a managed mirror.
  bool IsManagedMirror() const;
  // The mirror root's game and environment, and the root itself.
  Result<std::tuple<std::string, std::string, std::string>> ManagedMirrorIdentity() const;
  Error validateManagedCatalog() const;
};
QB_JSON_FIELDS(SourcePolicyV2, field("schema_version", &SourcePolicyV2::SchemaVersion),
               field("source_id", &SourcePolicyV2::SourceID), field("revision", &SourcePolicyV2::Revision),
               field("provider", &SourcePolicyV2::Provider),
               field("discovery_profile", &SourcePolicyV2::DiscoveryProfile),
               field("platform_ids", &SourcePolicyV2::PlatformIDs),
               field("provider_config", &SourcePolicyV2::ProviderConfig),
               field("dependency_policy", &SourcePolicyV2::DependencyPolicy),
               field("compatibility_policy", &SourcePolicyV2::CompatibilityPolicy),
               field("license_documents", &SourcePolicyV2::LicenseDocuments),
               field("issued_at", &SourcePolicyV2::IssuedAt),
               field("signing_key_id", &SourcePolicyV2::SigningKeyID),
               field("signature", &SourcePolicyV2::Signature));

// A managed mirror root's (game identity, environment): an https address
// whose path is exactly /downloads/games/<game>/<production|testing>.
Result<std::pair<std::string, std::string>> ManagedMirrorScope(std::string_view address);

// Closed decoding (65,536 bytes), validation, then the signed object.
Result<SignedRecord<SourcePolicyV2>> DecodeSourcePolicy(std::string_view wire);
// DecodeSourcePolicy, then the signature with issued_at as the signing time.
Result<SignedRecord<SourcePolicyV2>> VerifySourcePolicy(std::string_view wire, const Keyring* keyring, Time now);

}  // namespace qb::gamehost::distribution
