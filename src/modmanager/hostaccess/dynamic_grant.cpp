#include "modmanager/hostaccess/dynamic_grant.h"

#include <algorithm>

#include "base/encoding/ascii.h"
#include "base/encoding/utf8.h"

namespace qb::modmanager::hostaccess {

namespace {

using domain::ErrInvalidValue;

constexpr std::size_t kMaxURLBytes = 1024;
constexpr std::string_view kTestArea = "/downloads/mods/testing/";
constexpr std::string_view kProductionArea = "/downloads/mods/production/";
constexpr std::string_view kModsArea = "/downloads/mods/";

bool alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A path byte that an URL's escaped path form writes as it is: anything
// else (space, quotes, non-ASCII, ...) would appear percent-encoded, so the
// escaped form would differ from the path.
bool plainPathByte(char c) {
  return alnum(c) || std::string_view("-_.~!$&'()*+,;=:@[]/").find(c) != std::string_view::npos;
}

// The parts of an absolute URL this check looks at. Only the forms it
// accepts need to be told apart; everything else is refused.
struct urlParts {
  std::string scheme;
  std::string host;  // the authority, which must be a bare host name here
  std::string path;  // as written; accepted only when it needs no escaping
};

Result<urlParts> parseURL(std::string_view url) {
  for (char c : url) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return Fail(ErrInvalidValue);
  }
  // A query (even an empty "?") and a fragment (even an empty "#") are
  // never part of a mirror URL.
  if (url.find_first_of("?#") != std::string_view::npos) return Fail(ErrInvalidValue);
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return Fail(ErrInvalidValue);
  urlParts out;
  out.scheme = encoding::ToLowerASCII(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  // Without "//" the URL is opaque.
  if (!rest.starts_with("//")) return Fail(ErrInvalidValue);
  rest.remove_prefix(2);
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  out.host = std::string(authority);
  out.path = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));
  return out;
}

}  // namespace

bool validDynamicVersionID(std::string_view text) {
  if (text.empty() || text.size() > 512 || text == "latest" || !encoding::ValidUTF8(text)) return false;
  if (encoding::TrimSpace(text) != text) return false;
  for (char c : text) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return false;
  }
  return true;
}

Error validateDynamicCDNEndpoint(std::string_view url, std::string_view host, std::string_view expected_scope,
                                 const std::vector<std::string>& allowed_hosts) {
  if (url.empty() || url.size() > kMaxURLBytes || host.empty() || encoding::TrimSpace(host) != host ||
      host.find_first_of(":/\\?#") != std::string_view::npos) {
    return ErrInvalidValue;
  }
  urlParts u = QB_TRY(parseURL(url));
  if (u.scheme != "https") return ErrInvalidValue;
  // User information, a port (443 included), a bracketed address, a
  // trailing colon or an escaped host: the host field must be exactly the
  // host name.
  if (u.host.empty() || u.host.find_first_of("@:[]%") != std::string::npos) return ErrInvalidValue;
  if (!encoding::EqualFoldASCII(u.host, host)) return ErrInvalidValue;
  if (!allowed_hosts.empty()) {
    const bool allowed = std::any_of(allowed_hosts.begin(), allowed_hosts.end(), [&](const std::string& entry) {
      return encoding::EqualFoldASCII(encoding::TrimSpace(entry), host);
    });
    if (!allowed) return ErrInvalidValue;
  }
  if (u.path.find('%') != std::string::npos || u.path.find("//") != std::string::npos ||
      u.path.find('\\') != std::string::npos) {
    return ErrInvalidValue;
  }
  if (!std::all_of(u.path.begin(), u.path.end(), plainPathByte)) return ErrInvalidValue;
  std::string_view prefix;
  if (expected_scope == "TEST") {
    prefix = kTestArea;
  } else if (expected_scope == "PRODUCTION") {
    prefix = kProductionArea;
  } else if (expected_scope.empty()) {
    if (!u.path.starts_with(kTestArea) && !u.path.starts_with(kProductionArea)) return ErrInvalidValue;
    prefix = kModsArea;
  } else {
    return ErrInvalidValue;
  }
  if (!u.path.starts_with(prefix) || u.path.size() <= prefix.size()) return ErrInvalidValue;
  std::string_view segments = std::string_view(u.path).substr(1);
  while (true) {
    const std::size_t next = segments.find('/');
    std::string_view segment = segments.substr(0, next);
    if (segment.empty() || segment == "." || segment == "..") return ErrInvalidValue;
    if (next == std::string_view::npos) break;
    segments.remove_prefix(next + 1);
  }
  return {};
}

Error DynamicArtifactGrant::Validate(std::string_view expected_scope,
                                     const std::vector<std::string>& allowed_hosts) const {
  if (PackageRef.Validate() || SourceID.Validate() || !validDynamicVersionID(VersionID)) return ErrInvalidValue;
  if (SizeBytes < 1 || SizeBytes > kMaxDynamicArtifactBytes || SHA256.Validate()) return ErrInvalidValue;
  if (ArchiveFormat != "ZIP" && ArchiveFormat != "TAR_GZ") return ErrInvalidValue;
  if (ArchiveStripPrefix && ArchiveStripPrefix->Validate()) return ErrInvalidValue;
  QB_CHECK(validateDynamicCDNEndpoint(CDNURL, CDNHost, expected_scope, allowed_hosts));
  const std::string_view profile = encoding::TrimSpace(OutputProfile.text);
  const bool has_profile = !profile.empty() && profile != "null";
  if (has_profile != NativeContent.has_value()) return ErrInvalidValue;
  if (!NativeContent) return {};
  if (NativeContent->Info.size() < 2 || NativeContent->Files.empty()) return ErrInvalidValue;
  for (const NativeSourceFile& f : NativeContent->Files) {
    if (f.Path.Validate() || f.SHA256.Validate()) return ErrInvalidValue;
  }
  Result<json::Value> decoded = json::Parse(profile);
  if (!decoded || !decoded->is_object()) return ErrInvalidValue;
  return {};
}

}  // namespace qb::modmanager::hostaccess
