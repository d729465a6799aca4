// Signed catalog objects about the tools the game host downloads and runs:
// a tool package (one SteamCMD or Temurin Java runtime archive for one
// platform, with its URL, size, digest, archive format and entry point) and
// a SteamCMD bootstrap binding (for one deployment operation, the tool
// package the source policy names and the one selected for this
// operation's SteamCMD bootstrap). Also the SteamCMD archive's file name
// and its URL on the product's download mirror.
//
//   auto pkg = QB_TRY(distribution::VerifyToolPackage(wire, &keyring, clock.Now()));
//   std::string url = QB_TRY(distribution::SteamBootstrapMirrorURL(mirror_base, pkg.Record));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/json/bind.h"
#include "base/time/time.h"
#include "gamehost/adapter/distribution/signed_object.h"
#include "gamehost/nodestate/hostplatform/platform_info.h"

namespace qb::gamehost::distribution {

// The platform of the SteamCMD package the desktop application runs for a
// Workshop download with the user's own login, as the desktop names it: the
// desktop application is a Windows program wherever the service runs.
inline constexpr std::string_view kDesktopWorkshopToolPlatform = hostplatform::kPlatformWindowsAMD64;

struct ToolPackageV1 {
  std::string PackageID;  // content address: 64 lower-case hexadecimal digits
  std::string Tool;       // "STEAMCMD" or "TEMURIN_JDK"
  std::string PlatformID;
  std::string Version;  // display version, 1 to 64 characters
  std::optional<std::int64_t> JavaMajor;  // Temurin JDK only
  std::string URL;
  std::string ArchiveFormat;  // "ZIP" or "TAR_GZ"
  std::int64_t SizeBytes = 0;
  std::int64_t ExpandedSizeBytes = 0;  // Temurin JDK only
  std::string SHA256;
  std::string Entrypoint;              // executable inside the unpacked archive
  std::string NativeSelfUpdatePolicy;  // "FORBIDDEN" or "AUTHORIZED"
  std::string SigningKeyID;
  std::string Signature;

  // The package's own rules, first failure first (each wraps ErrInvalid).
  Error validate() const;
};
QB_JSON_FIELDS(ToolPackageV1, field("package_id", &ToolPackageV1::PackageID), field("tool", &ToolPackageV1::Tool),
               field("platform_id", &ToolPackageV1::PlatformID), field("version", &ToolPackageV1::Version),
               field("java_major", &ToolPackageV1::JavaMajor, omitempty), field("url", &ToolPackageV1::URL),
               field("archive_format", &ToolPackageV1::ArchiveFormat),
               field("size_bytes", &ToolPackageV1::SizeBytes),
               field("expanded_size_bytes", &ToolPackageV1::ExpandedSizeBytes, omitempty),
               field("sha256", &ToolPackageV1::SHA256), field("entrypoint", &ToolPackageV1::Entrypoint),
               field("native_self_update_policy", &ToolPackageV1::NativeSelfUpdatePolicy),
               field("signing_key_id", &ToolPackageV1::SigningKeyID),
               field("signature", &ToolPackageV1::Signature));

struct SteamBootstrapBindingV1 {
  std::int64_t SchemaVersion = 0;  // 1
  std::string BindingID;           // canonical lower-case UUIDv7 texts
  std::string OperationID;
  std::string InstanceID;
  std::string HostID;
  std::string GameReleaseID;
  std::string SourceID;
  std::int64_t SourceRevision = 0;
  std::string PlatformID;  // hostplatform::kPlatformWindowsAMD64 or kPlatformUbuntuAMD64
  std::string OriginalPackageID;
  std::string SelectedPackageID;
  std::string BootstrapProfileID;  // "VALVE_STEAMCMD_BOOTSTRAP_V1"
  std::int64_t HeadRevision = 0;   // the member must be present, even as 0
  std::string SelectedAt;
  std::string SigningKeyID;
  std::string Signature;
};
QB_JSON_FIELDS(SteamBootstrapBindingV1, field("schema_version", &SteamBootstrapBindingV1::SchemaVersion),
               field("binding_id", &SteamBootstrapBindingV1::BindingID),
               field("operation_id", &SteamBootstrapBindingV1::OperationID),
               field("instance_id", &SteamBootstrapBindingV1::InstanceID),
               field("host_id", &SteamBootstrapBindingV1::HostID),
               field("game_release_id", &SteamBootstrapBindingV1::GameReleaseID),
               field("source_id", &SteamBootstrapBindingV1::SourceID),
               field("source_revision", &SteamBootstrapBindingV1::SourceRevision),
               field("platform_id", &SteamBootstrapBindingV1::PlatformID),
               field("original_package_id", &SteamBootstrapBindingV1::OriginalPackageID),
               field("selected_package_id", &SteamBootstrapBindingV1::SelectedPackageID),
               field("bootstrap_profile_id", &SteamBootstrapBindingV1::BootstrapProfileID),
               field("head_revision", &SteamBootstrapBindingV1::HeadRevision),
               field("selected_at", &SteamBootstrapBindingV1::SelectedAt),
               field("signing_key_id", &SteamBootstrapBindingV1::SigningKeyID),
               field("signature", &SteamBootstrapBindingV1::Signature));

// Closed decoding (65,536 bytes), validation, then the signed object.
Result<SignedRecord<ToolPackageV1>> DecodeToolPackage(std::string_view wire);
// DecodeToolPackage, then the signature; a tool package has no signing time.
Result<SignedRecord<ToolPackageV1>> VerifyToolPackage(std::string_view wire, const Keyring* keyring, Time now);

// Every failure is ErrInvalid itself, with no detail.
Result<SignedRecord<SteamBootstrapBindingV1>> DecodeSteamBootstrapBinding(std::string_view wire);
// DecodeSteamBootstrapBinding, then the signature with selected_at as the
// signing time.
Result<SignedRecord<SteamBootstrapBindingV1>> VerifySteamBootstrapBinding(std::string_view wire,
                                                                          const Keyring* keyring, Time now);

// The archive name of a SteamCMD package that may update itself and whose
// content address is its digest: "steamcmd.zip" (windows-amd64, ZIP,
// steamcmd.exe) or "steamcmd_linux.tar.gz" (ubuntu-amd64, TAR_GZ,
// steamcmd.sh). Anything else is ErrInvalid.
Result<std::string> SteamBootstrapFilename(const ToolPackageV1& package);

// The package's archive on the download mirror: base (an https URL whose
// path ends in /downloads/tools/steamcmd/production or .../testing), then
// /<platform_id>/<sha256>/<file name>. ErrInvalid for a base or package
// that does not fit.
Result<std::string> SteamBootstrapMirrorURL(std::string_view base, const ToolPackageV1& package);

}  // namespace qb::gamehost::distribution
