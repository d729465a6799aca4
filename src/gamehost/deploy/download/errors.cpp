#include "gamehost/deploy/download/errors.h"

#include <memory>

#include "base/dialer/errors.h"
#include "base/encoding/ascii.h"
#include "base/http/curl_library.h"

namespace qb::gamehost::download {

Error Retry(const Error& cause, Duration delay, bool rate_limited) {
  return Error::Typed(cause.Message(), HTTPArtifactRetry{delay, rate_limited}, cause);
}

const HTTPArtifactRetry* AsRetry(const Error& err) { return As<HTTPArtifactRetry>(err); }

namespace {

struct URLFree {
  void operator()(CURLU* u) const { http::Curl().url_cleanup(u); }
};

std::string part(const http::CurlLibrary& curl, CURLU* u, CURLUPart which) {
  char* out = nullptr;
  std::string text;
  if (curl.url_get(u, which, &out, 0) == CURLUE_OK && out != nullptr) text = out;
  curl.free(out);
  return text;
}

}  // namespace

Result<URLParts> ParseURL(std::string_view raw) {
  const http::CurlLibrary& curl = *QB_TRY(http::LoadCurl());
  std::unique_ptr<CURLU, URLFree> u(curl.url());
  std::string text(raw);
  if (!u || text.find('\0') != std::string::npos ||
      curl.url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return Fail(Errorf("%w: unparsable url", dialer::ErrHTTPNotAllowed));
  }
  // The authority as written: libcurl reads "https:///x" as host "x" and
  // normalises "0443" to "443", where the rules want the written form.
  const size_t sep = text.find("://");
  if (sep == std::string::npos) return Fail(Errorf("%w: unparsable url", dialer::ErrHTTPNotAllowed));
  std::string authority = text.substr(sep + 3, text.find_first_of("/?#", sep + 3) - (sep + 3));
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return Fail(Errorf("%w: url without host", dialer::ErrHTTPNotAllowed));
  std::string written_port;
  if (auto close = authority.rfind(']'); authority.front() == '[') {
    if (close != std::string::npos && close + 1 < authority.size() && authority[close + 1] == ':') {
      written_port = authority.substr(close + 2);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string::npos) {
    written_port = authority.substr(colon + 1);
  }
  URLParts p;
  p.scheme = encoding::ToLowerASCII(part(curl, u.get(), CURLUPART_SCHEME));
  p.host = part(curl, u.get(), CURLUPART_HOST);
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') p.host = p.host.substr(1, p.host.size() - 2);
  p.port = part(curl, u.get(), CURLUPART_PORT);
  if (!p.port.empty() && !written_port.empty()) p.port = written_port;
  p.path = part(curl, u.get(), CURLUPART_PATH);
  char* user = nullptr;
  if (curl.url_get(u.get(), CURLUPART_USER, &user, 0) == CURLUE_OK) p.has_user = true;
  curl.free(user);
  char* password = nullptr;
  if (curl.url_get(u.get(), CURLUPART_PASSWORD, &password, 0) == CURLUE_OK) p.has_user = true;
  curl.free(password);
  return p;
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
