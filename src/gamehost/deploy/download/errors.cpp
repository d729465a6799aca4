/*
 * Wraps failures as retryable ones and turns URLs into origin keys. Parsing comes first: a URL the
 * client refuses becomes ErrHTTPNotAllowed, while other read errors pass through unchanged.
 */
#include "gamehost/deploy/download/errors.h"

#include "base/dialer/errors.h"
#include "base/encoding/ascii.h"
#include "base/http/http.h"

namespace qb::gamehost::download {

Error Retry(const Error& cause, Duration delay, bool rate_limited) {
  return Error::Typed(cause.Message(), HTTPArtifactRetry{delay, rate_limited}, cause);
}

const HTTPArtifactRetry* AsRetry(const Error& err) { return As<HTTPArtifactRetry>(err); }

Result<URLParts> ParseURL(std::string_view raw) {
  auto read = http::ReadURL(raw);
  // libcurl missing is no verdict on the URL.
  if (!read && !Is(read.error(), http::ErrInvalidRequest)) return Fail(read.error());
  if (!read) return Fail(Errorf("%w: unparsable url", dialer::ErrHTTPNotAllowed));
  return std::move(*read);
}

std::string NormalizedPort(const URLParts& url) {
  if (!url.port.empty()) return url.port;
  if (url.scheme == "https") return "443";
  return "";
}

std::string OriginKey(const URLParts& url) {
  return url.scheme + "://" + encoding::ToLowerASCII(url.host) + ":" + NormalizedPort(url);
}

std::string OriginKeyOf(std::string_view raw) {
  auto parts = ParseURL(raw);
  if (!parts) return "";
  return OriginKey(*parts);
}

}  // namespace qb::gamehost::download
