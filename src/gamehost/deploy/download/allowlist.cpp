#include "gamehost/deploy/download/allowlist.h"

#include "base/dialer/errors.h"
#include "base/encoding/ascii.h"
#include "gamehost/deploy/download/errors.h"

namespace qb::gamehost::download {
namespace {

// https, a host, no user information, no zone (which names a link of this
// host, never a download's origin).
std::optional<URLParts> acceptable(std::string_view raw) {
  auto parts = ParseURL(raw);
  if (!parts || parts->scheme != "https" || parts->host.empty() || parts->has_user || !parts->zone.empty()) {
    return std::nullopt;
  }
  return *parts;
}

std::string comparablePath(std::string path) {
  if (path.empty()) return "/";
  if (path.front() != '/') path.insert(path.begin(), '/');
  return path;
}

}  // namespace

Result<HTTPAllowlist> HTTPAllowlist::New(std::vector<std::string> prefixes) {
  for (const auto& prefix : prefixes) {
    if (!acceptable(prefix)) return Fail(Errorf("%w: %s", dialer::ErrHTTPNotAllowed, prefix));
  }
  HTTPAllowlist list;
  list.prefixes_ = std::move(prefixes);
  return list;
}

bool HTTPAllowlist::Allows(std::string_view raw_url) const {
  auto url = acceptable(raw_url);
  if (!url) return false;
  const std::string url_port = NormalizedPort(*url);
  const std::string url_path = comparablePath(url->path);
  for (const auto& raw_prefix : prefixes_) {
    auto prefix = ParseURL(raw_prefix);
    if (!prefix) continue;
    if (!encoding::EqualFoldASCII(prefix->host, url->host)) continue;
    if (NormalizedPort(*prefix) != url_port) continue;
    const std::string prefix_path = comparablePath(prefix->path);
    if (url_path == prefix_path) return true;
    if (url_path.starts_with(prefix_path) &&
        (prefix_path.back() == '/' || url_path[prefix_path.size()] == '/')) {
      return true;
    }
  }
  return false;
}

}  // namespace qb::gamehost::download
