// Mod artifacts the control server grants outside a signed release: a
// pinned version of a package at a URL on its own download mirror, with the
// artifact's size and SHA-256 and, for native packages, the file list and
// output profile. Such a grant is trusted only as far as these checks
// reach, so they run on every grant a lookup returns, again on the whole
// authority with the configured mirror hosts, and once more right before
// the download.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "modmanager/domain/values.h"
#include "modmanager/nativeformat/nativeformat.h"

namespace qb::modmanager::hostaccess {

inline constexpr std::uint64_t kMaxDynamicArtifactBytes = 1024ull * 1024 * 1024;

// One source file of a native package.
using NativeSourceFile = nativeformat::SourceFile;

// The file list of a native (Palworld) package, as the native formats
// write it: Info travels as standard base64.
struct PackageContent {
  json::Bytes Info;
  std::vector<NativeSourceFile> Files;

  friend bool operator==(const PackageContent&, const PackageContent&) = default;
};
QB_JSON_FIELDS(PackageContent, field("info", &PackageContent::Info), field("files", &PackageContent::Files));

struct DynamicArtifactGrant {
  domain::ID PackageRef;
  domain::ID SourceID;
  std::string VersionID;
  std::string CDNURL;
  std::string CDNHost;
  std::uint64_t SizeBytes = 0;
  domain::Digest SHA256;
  std::string ArchiveFormat;  // "ZIP" or "TAR_GZ"
  std::optional<domain::RelativePath> ArchiveStripPrefix;
  std::optional<PackageContent> NativeContent;
  json::RawJSON OutputProfile;  // a JSON object, with NativeContent only

  // ErrInvalidValue for any rule broken. expected_scope is the authority's
  // scope ("TEST" or "PRODUCTION"; empty accepts both download areas); an
  // empty allowed_hosts skips the mirror host allow-list.
  Error Validate(std::string_view expected_scope, const std::vector<std::string>& allowed_hosts) const;

  friend bool operator==(const DynamicArtifactGrant&, const DynamicArtifactGrant&) = default;
};
QB_JSON_FIELDS(DynamicArtifactGrant, field("package_ref", &DynamicArtifactGrant::PackageRef),
               field("source_id", &DynamicArtifactGrant::SourceID),
               field("version_id", &DynamicArtifactGrant::VersionID),
               field("cdn_url", &DynamicArtifactGrant::CDNURL), field("cdn_host", &DynamicArtifactGrant::CDNHost),
               field("size_bytes", &DynamicArtifactGrant::SizeBytes), field("sha256", &DynamicArtifactGrant::SHA256),
               field("archive_format", &DynamicArtifactGrant::ArchiveFormat),
               field("archive_strip_prefix", &DynamicArtifactGrant::ArchiveStripPrefix, omitempty),
               field("native_content", &DynamicArtifactGrant::NativeContent, omitempty),
               field("output_profile", &DynamicArtifactGrant::OutputProfile, omitempty));

// 1 to 512 bytes of UTF-8, not "latest", no white space at either end and
// no control character below U+0020 or U+007F.
bool validDynamicVersionID(std::string_view text);

// An https URL on host without port, user, query or fragment, whose plain
// path lies below the download area of expected_scope.
Error validateDynamicCDNEndpoint(std::string_view url, std::string_view host, std::string_view expected_scope,
                                 const std::vector<std::string>& allowed_hosts);

}  // namespace qb::modmanager::hostaccess
