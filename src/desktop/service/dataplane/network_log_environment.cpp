/*
 * Takes the host out of two URLs and answers with one of two fixed words, depending on whether the
 * hosts are equal. Both texts go through the same parser, which gives a lower-cased host or
 * nothing, and a text that gives nothing leads to "testing" on either side.
 */
#include "desktop/service/dataplane/network_log_environment.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace qb::desktop::service {
namespace {

// The host of an absolute URL, lower-cased, without user information and
// port; none when the text is no URL with a host.
std::optional<std::string> hostOf(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
  for (char c : url.substr(0, scheme)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  std::string_view authority = url.substr(scheme + 3);
  // Without a slash, question mark or hash find_first_of gives npos, and substr then keeps the
  // whole rest.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // Colons inside the brackets belong to the address, so this form is cut at the bracket; the
    // brackets stay part of the host.
    host = host.substr(0, close + 1);
  } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon + 1);
    // An empty port passes, since all_of is true for an empty range.
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    host = host.substr(0, colon);
  }
  if (host.empty()) return std::nullopt;
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower;
}

}  // namespace

std::string NetworkLogEnvironment(std::string_view origin, std::string_view productionOrigin) {
  const auto host = hostOf(origin);
  const auto production = hostOf(productionOrigin);
  return host && production && *host == *production ? "production" : "testing";
}

}  // namespace qb::desktop::service
