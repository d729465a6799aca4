// The one URL an endpoint policy allows: a wss origin on a public host name
// or address with a clean absolute path.
#include <algorithm>
#include <charconv>

#include "base/netip/netip.h"
#include "gamehost/nodestate/publicendpoint/publicendpoint.h"
#include "gamehost/nodestate/trust/errors.h"
#include "gamehost/nodestate/trust/trust_internal.h"
#include "gamehost/nodestate/trust/verifier.h"

namespace qb::gamehost::trust {

namespace {

constexpr std::string_view kScheme = "wss://";

Error invalid(std::string_view reason, std::string_view text) { return Errorf("%w: %s %q", ErrInvalid, reason, text); }

bool hasURLSpecial(std::string_view s) { return s.find_first_of("%\\?#") != std::string_view::npos; }

bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool validDNSName(std::string_view host) {
  if (host.size() > 253 || host.find('.') == std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= host.size()) {
    std::size_t end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    std::string_view label = host.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), [](char c) { return isLower(c) || isDigit(c) || c == '-'; })) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

bool publicIPv6(const netip::Addr& addr) {
  static const netip::Prefix uniqueLocal = *netip::ParsePrefix("fc00::/7");
  return addr.IsGlobalUnicast() && !addr.IsLoopback() && !uniqueLocal.Contains(addr) && !addr.IsLinkLocalUnicast();
}

Error checkHost(std::string_view host, bool bracketed) {
  if (host.empty()) return invalid("endpoint origin has no host", host);
  if (std::any_of(host.begin(), host.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return invalid("endpoint host is not lower case", host);
  }
  if (host.back() == '.') return invalid("endpoint host ends in a dot", host);
  if (host == "localhost" || host.ends_with(".localhost")) return invalid("endpoint host is local", host);
  Result<netip::Addr> addr = netip::ParseAddr(host);
  if (bracketed && (!addr || !addr->Is6())) return invalid("endpoint host in brackets is not an IPv6 address", host);
  if (addr) {
    if (addr->Is4() || addr->Is4In6()) {
      if (!publicendpoint::IsPublicIPv4(addr->Unmap())) return invalid("endpoint address is not public", host);
    } else if (!publicIPv6(*addr)) {
      return invalid("endpoint address is not public", host);
    }
    return {};
  }
  if (!validDNSName(host)) return invalid("endpoint host is not a DNS name", host);
  return {};
}

Error checkPort(std::string_view port) {
  if (port.empty()) return invalid("endpoint port is empty", port);
  if (port.size() > 5 || port[0] == '0' || !std::all_of(port.begin(), port.end(), isDigit)) {
    return invalid("endpoint port is not a decimal port", port);
  }
  int n = 0;
  std::from_chars(port.data(), port.data() + port.size(), n);
  if (n < 1 || n > 65535) return invalid("endpoint port is out of range", port);
  if (n == 443) return invalid("endpoint port is the default port", port);
  return {};
}

Error checkPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return invalid("endpoint path is not absolute", path);
  if (hasURLSpecial(path)) return invalid("endpoint path holds a reserved character", path);
  if (!std::all_of(path.begin(), path.end(), [](char c) { return c >= '!' && c <= '~'; })) {
    return invalid("endpoint path holds a character that is not printable ASCII", path);
  }
  if (path == "/") return {};
  // Cleaned form: every segment after the leading slash is a real name.
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return invalid("endpoint path is not clean", path);
    start = end + 1;
  }
  return {};
}

// What a URL's text form escapes in a path: everything but letters, digits,
// "-_.~" and "$&+,/:;=@".
std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : path) {
    bool raw = isLower(c) || (c >= 'A' && c <= 'Z') || isDigit(c) ||
               std::string_view("-_.~$&+,/:;=@").find(c) != std::string_view::npos;
    if (raw) {
      out += c;
    } else {
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

}  // namespace

Result<std::string> endpointURL(const EndpointPolicy& policy) {
  std::string_view origin = policy.Origin;
  if (hasURLSpecial(origin)) return Fail(invalid("endpoint origin holds a reserved character", origin));
  if (!origin.starts_with(kScheme)) return Fail(invalid("endpoint origin is not a wss origin", origin));
  std::string_view authority = origin.substr(kScheme.size());
  if (authority.find('/') != std::string_view::npos) return Fail(invalid("endpoint origin has a path", origin));
  if (authority.find('@') != std::string_view::npos) {
    return Fail(invalid("endpoint origin has user information", origin));
  }
  std::string_view host = authority;
  std::string_view port;
  bool has_port = false;
  bool bracketed = !authority.empty() && authority[0] == '[';
  if (bracketed) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail(invalid("endpoint origin has an unclosed address", origin));
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Fail(invalid("endpoint origin has text after its address", origin));
      has_port = true;
      port = after.substr(1);
    }
  } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    has_port = true;
    port = authority.substr(colon + 1);
  }
  QB_CHECK(checkHost(host, bracketed));
  if (has_port) QB_CHECK(checkPort(port));
  QB_CHECK(checkPath(policy.Path));
  return std::string(kScheme) + std::string(authority) + escapePath(policy.Path);
}

Error ValidateEndpoint(std::string_view endpoint, const EndpointPolicy& policy) {
  std::string allowed = QB_TRY(endpointURL(policy));
  if (endpoint != allowed) return Errorf("%w: endpoint %q is not %q", ErrUntrusted, endpoint, allowed);
  return {};
}

}  // namespace qb::gamehost::trust
