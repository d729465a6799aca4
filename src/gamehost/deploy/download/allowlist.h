// The https URL prefixes a signed source policy allows downloads from. Every
// URL the downloader fetches, every request hop and every redirect target
// must match one of them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace qb::gamehost::download {

class HTTPAllowlist {
 public:
  // The empty allowlist allows nothing.
  HTTPAllowlist() = default;

  // Every prefix must be an https URL with a host and without user
  // information; the first that is not fails with dialer::ErrHTTPNotAllowed naming
  // it. The prefixes are kept exactly as written, in order.
  static Result<HTTPAllowlist> New(std::vector<std::string> prefixes);

  // True when the URL is acceptable and matches a prefix by host (ignoring
  // case), normalised port and escaped path, a path prefix ending at a "/"
  // boundary. Query strings and fragments play no part.
  bool Allows(std::string_view raw_url) const;

  const std::vector<std::string>& prefixes() const { return prefixes_; }

 private:
  std::vector<std::string> prefixes_;
};

}  // namespace qb::gamehost::download
