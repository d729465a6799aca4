/*
 * Turns a control endpoint into its https origin, or into nothing when any part departs from the
 * one accepted form. Characters are checked over the whole text first, then scheme, path and
 * authority are cut off from left to right, and the authority is copied unchanged into the result.
 */
#include "gamehost/nodestate/trust/control_endpoint.h"

#include <algorithm>

namespace qb::gamehost::trust {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::optional<std::string> ControlEndpointOrigin(std::string_view endpoint) {
  // Refusing these anywhere means no URL reader can find a different host,
  // path, query or fragment in the text than the one checked here.
  if (endpoint.find_first_of("\\?#") != std::string_view::npos) return std::nullopt;
  for (char c : endpoint) {
    // The cast keeps bytes from 0x80 up from comparing as negative where char is signed.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  constexpr std::string_view scheme = "wss://";
  if (endpoint.size() < scheme.size() ||
      !std::equal(scheme.begin(), scheme.end(), endpoint.begin(), [](char s, char e) { return s == lower(e); })) {
    return std::nullopt;
  }
  const std::string_view rest = endpoint.substr(scheme.size());
  const std::size_t slash = rest.find('/');
  // The first slash ends the authority, and all that follows must equal the path, so a trailing
  // slash fails.
  if (slash == std::string_view::npos || rest.substr(slash) != kControlConnectPath) return std::nullopt;
  const std::string_view authority = rest.substr(0, slash);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  std::string_view port;
  // Brackets come first because an IPv6 host has colons of its own: "[::1]:8443" gives host "::1"
  // and port ":8443". The port keeps its colon, so "[::1]x" fails below.
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  if (host.empty()) return std::nullopt;
  if (!port.empty() && (port.front() != ':' || !std::all_of(port.begin() + 1, port.end(), isDigit))) {
    return std::nullopt;
  }
  return "https://" + std::string(authority);
}

}  // namespace qb::gamehost::trust
