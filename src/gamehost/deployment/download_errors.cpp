/*
 * Builds the typed errors of HTTP downloads and derives an origin key from a URL. The key and the
 * port lookup share one small splitter, which leaves ok false when it cannot find a scheme and
 * authority.
 */
#include "gamehost/deployment/download_errors.h"

#include <algorithm>
#include <cctype>

namespace qb::gamehost::deployment {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: tolower is undefined for negative values other than EOF.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

struct urlParts {
  std::string scheme, host, port;
  bool ok = false;
};

// The scheme and authority of an absolute URL; user information is dropped.
urlParts splitURL(std::string_view url) {
  urlParts out;
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return out;
  out.scheme = lower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // Colons inside an IPv6 literal are not port separators, so the port is sought only after the
  // closing bracket.
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return out;
    out.host = lower(rest.substr(1, close - 1));
    rest = rest.substr(close + 1);
    if (!rest.empty() && rest.front() == ':') out.port = std::string(rest.substr(1));
  } else {
    const auto colon = rest.rfind(':');
    out.host = lower(rest.substr(0, colon));
    if (colon != std::string_view::npos) out.port = std::string(rest.substr(colon + 1));
  }
  out.ok = true;
  return out;
}

}  // namespace

Error newHTTPArtifactRetry(Error cause, Duration delay, bool rate_limited) {
  // Copied out before cause is moved, since the order in which call arguments are evaluated is not
  // fixed.
  std::string text = cause.Message();
  return Error::Typed(std::move(text), httpArtifactRetry{delay, rate_limited}, std::move(cause));
}

Error newHTTPEndpointError(httpNetworkDiagnosis diagnosis) {
  return Error::Typed(ErrHTTPUnreachable.Message(), httpEndpointError{std::move(diagnosis)}, ErrHTTPUnreachable);
}

std::string normalizedPort(std::string_view url) {
  urlParts p = splitURL(url);
  if (!p.port.empty()) return p.port;
  return p.scheme == "https" ? "443" : "";
}

std::string httpOriginKey(std::string_view url) {
  urlParts p = splitURL(url);
  if (!p.ok) return "";
  return p.scheme + "://" + p.host + ":" + normalizedPort(url);
}

}  // namespace qb::gamehost::deployment
