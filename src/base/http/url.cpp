#include "base/http/url.h"

#include <string>

#include "base/encoding/ascii.h"
#include "base/http/curl_library.h"
#include "base/http/http.h"

namespace qb::http {
namespace {

// The flags of every reading: a scheme libcurl does not speak still reads
// (the rules refuse it by name, the transfer by its protocol list).
constexpr unsigned int kReadFlags = CURLU_NON_SUPPORT_SCHEME;

// The URL itself stays out of the message: a signed one carries its
// signature.
Error unreadable(std::string_view why) { return Errorf("%w: URL %s", ErrInvalidRequest, std::string(why)); }

// One part of what u holds; none when it has no such part.
bool part(CURLU* u, CURLUPart which, std::string& out, unsigned int flags = 0) {
  char* text = nullptr;
  const bool got = Curl().url_get(u, which, &text, flags) == CURLUE_OK && text != nullptr;
  if (got) out = text;
  Curl().free(text);
  return got;
}

// Whether raw begins with libcurl's writing of the scheme and authority it
// read (the scheme's case aside), followed by the end, "/", "?" or "#".
bool writtenAsRead(CURLU* u, std::string_view raw) {
  std::string written;
  if (!part(u, CURLUPART_URL, written)) return false;
  const std::size_t sep = written.find("://");
  if (sep == std::string::npos) return false;
  // libcurl escapes what it writes of the authority: its end is the first
  // of these.
  std::size_t end = written.find_first_of("/?#", sep + 3);
  if (end == std::string::npos) end = written.size();
  if (raw.size() < end || !encoding::EqualFoldASCII(raw.substr(0, sep), std::string_view(written).substr(0, sep)) ||
      raw.substr(sep, end - sep) != std::string_view(written).substr(sep, end - sep)) {
    return false;
  }
  return raw.size() == end || raw[end] == '/' || raw[end] == '?' || raw[end] == '#';
}

}  // namespace

Result<URLHandle> ReadURLHandle(std::string_view raw) {
  QB_TRY(LoadCurl());
  URLHandle u(Curl().url());
  if (!u) return Fail(unreadable("cannot be read"));
  const std::string text(raw);
  if (text.find('\0') != std::string::npos ||
      Curl().url_set(u.get(), CURLUPART_URL, text.c_str(), kReadFlags) != CURLUE_OK) {
    return Fail(unreadable("does not parse"));
  }
  if (!writtenAsRead(u.get(), raw)) return Fail(unreadable("is not written as it reads"));
  return u;
}

Result<URLParts> ReadURL(std::string_view raw) {
  const URLHandle u = QB_TRY(ReadURLHandle(raw));
  URLParts p;
  part(u.get(), CURLUPART_SCHEME, p.scheme);
  p.scheme = encoding::ToLowerASCII(p.scheme);
  part(u.get(), CURLUPART_HOST, p.host);
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') p.host = p.host.substr(1, p.host.size() - 2);
  part(u.get(), CURLUPART_ZONEID, p.zone);
  part(u.get(), CURLUPART_PORT, p.port);
  part(u.get(), CURLUPART_PATH, p.path);
  std::string ignored;
  p.has_user = part(u.get(), CURLUPART_USER, ignored) || part(u.get(), CURLUPART_PASSWORD, ignored);
  return p;
}

std::string ResolveURL(std::string_view base, std::string_view ref) {
  auto u = ReadURLHandle(base);
  if (!u) return "";
  const std::string text(ref);
  std::string out;
  if (text.find('\0') != std::string::npos ||
      Curl().url_set(u->get(), CURLUPART_URL, text.c_str(), kReadFlags) != CURLUE_OK ||
      !part(u->get(), CURLUPART_URL, out)) {
    return "";
  }
  return out;
}

}  // namespace qb::http
