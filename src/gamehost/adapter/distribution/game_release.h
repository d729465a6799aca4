// Game releases: the signed catalog object that pins one installable version
// of a game for one platform of one source: the upstream build (a Steam
// application build with its depot manifests, or an official HTTP version
// with its artifact digests), exactly what the provider fetches, the runtime
// packages it needs, its disk budget, and the compatibility profile and
// licence revision it is published under.
//
//   auto release = QB_TRY(distribution::VerifyGameRelease(wire, &keyring, clock.Now()));
//   if (auto http = release.Record.ProviderPayload.HTTP()) ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/sha256.h"
#include "base/error/error.h"
#include "base/json/bind.h"
#include "base/time/time.h"
#include "gamehost/adapter/distribution/signed_object.h"

namespace qb::gamehost::distribution {

struct SteamDepotReference {
  std::string DepotID;     // 32-bit decimal
  std::string ManifestID;  // 64-bit decimal
  friend bool operator==(const SteamDepotReference&, const SteamDepotReference&) = default;
};
QB_JSON_FIELDS(SteamDepotReference, field("depot_id", &SteamDepotReference::DepotID),
               field("manifest_id", &SteamDepotReference::ManifestID));

struct SteamAppBuildIdentity {
  std::string IdentityType, AppID, Branch, TargetOS, BuildID;
  std::vector<SteamDepotReference> Depots;
};

struct HTTPVersionIdentity {
  std::string IdentityType, VersionMetadataSHA256, VersionID;
  std::vector<std::string> ArtifactDigests;
};

// One record for both channels; identity_type chooses the rules. An absent
// list (nullopt) differs from an empty one.
struct UpstreamIdentity {
  std::string IdentityType;  // "STEAM_APP_BUILD" or "HTTP_VERSION"
  std::string AppID;
  std::string Branch;
  std::string TargetOS;
  std::string BuildID;
  std::optional<std::vector<SteamDepotReference>> Depots;
  std::string VersionMetadataSHA256;
  std::string VersionID;
  std::optional<std::vector<std::string>> ArtifactDigests;

  Error validate() const;
  std::optional<SteamAppBuildIdentity> Steam() const;
  std::optional<HTTPVersionIdentity> HTTP() const;
  // SHA-256 of the canonical JSON of all nine members (absent lists as
  // null), whatever the channel.
  Result<crypto::Sha256Digest> IdentityHash() const;
};
QB_JSON_FIELDS(UpstreamIdentity, field("identity_type", &UpstreamIdentity::IdentityType),
               field("app_id", &UpstreamIdentity::AppID), field("branch", &UpstreamIdentity::Branch),
               field("target_os", &UpstreamIdentity::TargetOS), field("build_id", &UpstreamIdentity::BuildID),
               field("depots", &UpstreamIdentity::Depots),
               field("version_metadata_sha256", &UpstreamIdentity::VersionMetadataSHA256),
               field("version_id", &UpstreamIdentity::VersionID),
               field("artifact_digests", &UpstreamIdentity::ArtifactDigests));

struct UpstreamDigest {
  std::string Algorithm;  // "SHA-1" or "SHA-256"
  std::string Value;      // lower-case hexadecimal of the algorithm's length
};
QB_JSON_FIELDS(UpstreamDigest, field("algorithm", &UpstreamDigest::Algorithm), field("value", &UpstreamDigest::Value));

struct HTTPArtifact {
  std::string ArtifactID;
  std::string URL;
  std::string Filename;
  std::string Format;  // "FILE", "ZIP" or "TAR_GZ"
  std::int64_t SizeBytes = 0;
  std::string SHA256;
  std::optional<distribution::UpstreamDigest> UpstreamDigest;
  std::string MetadataSHA256;
  std::string InstallTarget;
  std::string ArchiveSubdirectory;  // ZIP only
  std::vector<std::string> ExecutablePaths;
};
QB_JSON_FIELDS(HTTPArtifact, field("artifact_id", &HTTPArtifact::ArtifactID), field("url", &HTTPArtifact::URL),
               field("filename", &HTTPArtifact::Filename), field("format", &HTTPArtifact::Format),
               field("size_bytes", &HTTPArtifact::SizeBytes), field("sha256", &HTTPArtifact::SHA256),
               field("upstream_digest", &HTTPArtifact::UpstreamDigest, omitempty),
               field("metadata_sha256", &HTTPArtifact::MetadataSHA256),
               field("install_target", &HTTPArtifact::InstallTarget),
               field("archive_subdirectory", &HTTPArtifact::ArchiveSubdirectory, omitempty),
               field("executable_paths", &HTTPArtifact::ExecutablePaths, omitempty));

struct SteamProviderPayload {
  std::string PayloadType, AppID, Branch, BuildID;
  std::vector<SteamDepotReference> DepotManifests;
  std::string AppInfoSHA256;
};

struct HTTPProviderPayload {
  std::string PayloadType;
  std::vector<HTTPArtifact> Artifacts;
};

struct ProviderPayload {
  std::string PayloadType;  // "STEAM_APP_INFO" or "OFFICIAL_HTTP_ARTIFACTS"
  std::string AppID;
  std::string Branch;
  std::string BuildID;
  std::optional<std::vector<SteamDepotReference>> DepotManifests;
  std::string AppInfoSHA256;
  std::optional<std::vector<HTTPArtifact>> Artifacts;

  Error validate() const;
  std::optional<SteamProviderPayload> Steam() const;
  std::optional<HTTPProviderPayload> HTTP() const;
};
QB_JSON_FIELDS(ProviderPayload, field("payload_type", &ProviderPayload::PayloadType),
               field("app_id", &ProviderPayload::AppID), field("branch", &ProviderPayload::Branch),
               field("build_id", &ProviderPayload::BuildID),
               field("depot_manifests", &ProviderPayload::DepotManifests),
               field("app_info_sha256", &ProviderPayload::AppInfoSHA256),
               field("artifacts", &ProviderPayload::Artifacts));

struct RuntimePackageReference {
  std::string PackageID;
  std::string Version;
  std::int64_t SizeBytes = 0;
  std::int64_t ExpandedSizeBytes = 0;
};
QB_JSON_FIELDS(RuntimePackageReference, field("package_id", &RuntimePackageReference::PackageID),
               field("version", &RuntimePackageReference::Version),
               field("size_bytes", &RuntimePackageReference::SizeBytes),
               field("expanded_size_bytes", &RuntimePackageReference::ExpandedSizeBytes, omitempty));

struct SizeBudget {
  std::optional<std::int64_t> DownloadBytes;
  std::int64_t InstalledBytes = 0;
  std::int64_t RuntimeCopyBytes = 0;
  std::int64_t TemporaryPeakBytes = 0;
  std::int64_t ProtectedDataReserveBytes = 0;

  Error validate() const;
};
QB_JSON_FIELDS(SizeBudget, field("download_bytes", &SizeBudget::DownloadBytes),
               field("installed_bytes", &SizeBudget::InstalledBytes),
               field("runtime_copy_bytes", &SizeBudget::RuntimeCopyBytes),
               field("temporary_peak_bytes", &SizeBudget::TemporaryPeakBytes),
               field("protected_data_reserve_bytes", &SizeBudget::ProtectedDataReserveBytes));

struct GameReleaseV1 {
  std::string ReleaseID;  // lower-case UUIDv7
  std::string GameID;
  std::string SourceID;
  std::int64_t SourceRevision = 0;
  std::string PlatformID;
  std::string UpstreamVersion;
  distribution::UpstreamIdentity UpstreamIdentity;
  std::int64_t ReleaseSequence = 0;
  std::string UpstreamPublishedAt;
  std::string ObservedAt;  // the signing time
  distribution::ProviderPayload ProviderPayload;
  std::vector<RuntimePackageReference> RuntimePackages;
  distribution::SizeBudget SizeBudget;
  std::string CompatibilityProfileID;
  std::string LicenseRevision;
  std::string SigningKeyID;
  std::string Signature;

  // Every rule, first failure first (each wraps ErrInvalid).
  Error validate() const;
  Error validateIdentityPayloadAgreement() const;
};
QB_JSON_FIELDS(GameReleaseV1, field("release_id", &GameReleaseV1::ReleaseID), field("game_id", &GameReleaseV1::GameID),
               field("source_id", &GameReleaseV1::SourceID), field("source_revision", &GameReleaseV1::SourceRevision),
               field("platform_id", &GameReleaseV1::PlatformID),
               field("upstream_version", &GameReleaseV1::UpstreamVersion),
               field("upstream_identity", &GameReleaseV1::UpstreamIdentity),
               field("release_sequence", &GameReleaseV1::ReleaseSequence),
               field("upstream_published_at", &GameReleaseV1::UpstreamPublishedAt),
               field("observed_at", &GameReleaseV1::ObservedAt),
               field("provider_payload", &GameReleaseV1::ProviderPayload),
               field("runtime_packages", &GameReleaseV1::RuntimePackages),
               field("size_budget", &GameReleaseV1::SizeBudget),
               field("compatibility_profile_id", &GameReleaseV1::CompatibilityProfileID),
               field("license_revision", &GameReleaseV1::LicenseRevision),
               field("signing_key_id", &GameReleaseV1::SigningKeyID), field("signature", &GameReleaseV1::Signature));

// Depot lists: 1 to 64 valid entries, depot ids strictly ascending by bytes.
Error validateSteamDepotList(const std::optional<std::vector<SteamDepotReference>>& depots);

// Closed decoding (262,144 bytes), validation, then the signed object.
Result<SignedRecord<GameReleaseV1>> DecodeGameRelease(std::string_view wire);
// DecodeGameRelease, then the signature with observed_at as the signing time.
Result<SignedRecord<GameReleaseV1>> VerifyGameRelease(std::string_view wire, const Keyring* keyring, Time now);

}  // namespace qb::gamehost::distribution
