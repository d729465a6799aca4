// URLs as the HTTP client reads them: libcurl's own URL parser, the one
// reading behind both a rule that judges where a request may go and the
// transfer that goes there. The client hands libcurl the handle this reading
// made, so no other parser ever reads the text for the dial.
//
//   auto url = QB_TRY(http::ReadURL("https://cdn.example.com:8443/dl/a.zip"));
//   // url.host "cdn.example.com", url.port "8443", url.path "/dl/a.zip"
#pragma once

#include <string>
#include <string_view>

#include "base/error/error.h"

namespace qb::http {

// What libcurl read of a URL, and so where the client connects.
struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // as written, without IPv6 brackets or zone
  std::string zone;    // an IPv6 literal's zone ("eth0"); "" when none
  std::string port;    // the explicit port; "" when none
  std::string path;    // escaped, dot segments removed: what is sent
  bool has_user = false;  // a user name or password before the host
};

// libcurl's reading of raw, when raw is written as libcurl writes back what
// it read: its scheme (in any case), "://", the authority exactly as libcurl
// writes it, then the end, "/", "?" or "#". So no spelling passes for
// another origin: one slash after the scheme (libcurl still takes a host
// from it, where a reader looking for "://" finds a later one), a port with
// a leading zero or an empty one, an escaped character or an unescaped zone
// in the host, a numeric host in a form other than dotted decimal are all
// refused. ErrInvalidRequest for those and for text that does not parse.
Result<URLParts> ReadURL(std::string_view raw);

// ref (a redirect's Location) read against base, both as ReadURL reads, in
// libcurl's writing of the result; "" when either does not read.
std::string ResolveURL(std::string_view base, std::string_view ref);

}  // namespace qb::http
