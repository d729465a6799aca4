// The download URL allowlist of a signed source policy, which judges every
// URL the downloader fetches and every redirect's Location a mirror sends.
// The input's lines are the prefixes, the last line the URL. Whatever the
// bytes: a URL allowed is https with a host and no user information; it
// matches one of the prefixes by host (without case), port (443 when none is
// written) and path at a "/" boundary; an accepted prefix allows itself;
// more prefixes allow no less; a query or a fragment added to a URL
// without either changes nothing; and libcurl itself, handed the URL's text
// as a transfer's, connects to the host and port of the prefix that allowed
// it and sends a path under the prefix's (the list's reading and libcurl's
// never differ for a URL it allows).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding/ascii.h"
#include "base/http/curl_library.h"
#include "gamehost/deploy/download/allowlist.h"
#include "gamehost/deploy/download/errors.h"
#include "support/fuzz_fault.h"

namespace {

using namespace qb;
using namespace qb::gamehost::download;

[[noreturn]] void fault(const char* what) { test::FuzzFault(what); }

std::string comparable(std::string path) { return path.empty() || path.front() != '/' ? "/" + path : path; }

// Whether the URL's parts fall under the prefix's, as the list's rule reads.
bool under(const URLParts& url, const URLParts& prefix) {
  if (!encoding::EqualFoldASCII(url.host, prefix.host) || NormalizedPort(url) != NormalizedPort(prefix)) return false;
  const std::string path = comparable(url.path), base = comparable(prefix.path);
  if (path == base) return true;
  if (!path.starts_with(base)) return false;
  return base.back() == '/' || path[base.size()] == '/';
}

// libcurl's own reading of text as a transfer's URL (the flags its
// CURLOPT_URL reads with): the host, the port (the scheme's when none is
// written) and the path it dials and sends; none when it does not read.
std::optional<URLParts> libcurlReading(const std::string& text) {
  auto curl = http::LoadCurl();
  if (!curl) fault("libcurl is not there");
  CURLU* u = (*curl)->url();
  char* host = nullptr;
  char* port = nullptr;
  char* path = nullptr;
  std::optional<URLParts> out;
  if (text.find('\0') == std::string::npos &&
      (*curl)->url_set(u, CURLUPART_URL, text.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      (*curl)->url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      (*curl)->url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK &&
      (*curl)->url_get(u, CURLUPART_PATH, &path, 0) == CURLUE_OK) {
    out = URLParts{.host = host, .port = port, .path = path};
  }
  (*curl)->free(host);
  (*curl)->free(port);
  (*curl)->free(path);
  (*curl)->url_cleanup(u);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  for (std::string_view rest = in;;) {
    const std::size_t eol = rest.find('\n');
    lines.emplace_back(rest.substr(0, eol));
    if (eol == std::string_view::npos) break;
    rest = rest.substr(eol + 1);
  }
  if (lines.size() > 9) return 0;
  const std::string url = lines.back();
  lines.pop_back();

  // Each prefix on its own: a list of it alone, or its refusal.
  std::vector<std::string> accepted;
  bool some = false;
  for (const std::string& prefix : lines) {
    auto alone = HTTPAllowlist::New({prefix});
    if (!alone) continue;
    accepted.push_back(prefix);
    if (!alone->Allows(prefix)) fault("an accepted prefix does not allow itself");
    auto p = ParseURL(prefix);
    if (!p || p->scheme != "https" || p->host.empty() || p->has_user) fault("a prefix accepted that is not plain https");
    if (alone->Allows(url)) {
      some = true;
      auto u = ParseURL(url);
      if (!u || u->scheme != "https" || u->host.empty() || u->has_user) fault("a URL allowed that is not plain https");
      if (!under(*u, *p)) fault("a URL allowed outside its prefix's host, port or path");
      const auto dialled = libcurlReading(url);
      const auto base = libcurlReading(prefix);
      if (!dialled || !base || !under(*dialled, *base)) {
        fault("a URL allowed that libcurl dials outside its prefix's origin or path");
      }
    }
  }
  auto list = HTTPAllowlist::New(lines);
  if (list.has_value() != (accepted.size() == lines.size())) fault("a list judged unlike its prefixes");
  if (!list) list = HTTPAllowlist::New(accepted);
  if (!list) fault("a list of accepted prefixes refused");
  const bool allowed = list->Allows(url);
  if (allowed != some) fault("a list allows other than the union of its prefixes");
  if (url.find_first_of("?#") == std::string::npos && url.find_first_of(std::string_view("\r\n\0 ", 4)) == std::string::npos &&
      ParseURL(url)) {
    for (const char* extra : {"?sig=1", "#frag"}) {
      if (list->Allows(url + extra) != allowed) fault("a query or a fragment changed the verdict");
    }
  }
  if (auto u = ParseURL(url)) (void)OriginKey(*u);
  return 0;
}
