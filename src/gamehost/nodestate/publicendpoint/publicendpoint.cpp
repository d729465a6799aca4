#include "gamehost/nodestate/publicendpoint/publicendpoint.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>
#include <tuple>

#include "base/wire/wire.h"

namespace qb::gamehost::publicendpoint {

namespace {

constexpr std::string_view kForbiddenIPv4Prefixes[] = {
    "0.0.0.0/8",       "10.0.0.0/8",      "100.64.0.0/10",   "127.0.0.0/8",     "169.254.0.0/16",
    "172.16.0.0/12",   "192.0.0.0/24",    "192.0.2.0/24",    "192.31.196.0/24", "192.52.193.0/24",
    "192.88.99.0/24",  "192.168.0.0/16",  "192.175.48.0/24", "198.18.0.0/15",   "198.51.100.0/24",
    "203.0.113.0/24",  "224.0.0.0/4",     "240.0.0.0/4",
};

// Parsed once; a table that does not parse is a build fault, so the process
// stops rather than judge addresses against a partial list.
const std::vector<netip::Prefix>& forbiddenIPv4Prefixes() {
  static const std::vector<netip::Prefix> prefixes = [] {
    std::vector<netip::Prefix> out;
    for (std::string_view text : kForbiddenIPv4Prefixes) {
      auto prefix = netip::ParsePrefix(text);
      if (!prefix) std::abort();
      out.push_back(*prefix);
    }
    return out;
  }();
  return prefixes;
}

void putUint(encoding::Bytes& out, std::uint64_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void putLengthPrefixed(encoding::Bytes& out, encoding::ByteView value) {
  putUint(out, value.size(), 4);
  out.insert(out.end(), value.begin(), value.end());
}

void putLengthPrefixed(encoding::Bytes& out, std::string_view value) {
  putLengthPrefixed(out, encoding::AsBytes(value));
}

}  // namespace

bool IsPublicIPv4(const netip::Addr& addr) {
  if (!addr.Is4() || !addr.IsGlobalUnicast()) return false;
  const auto& prefixes = forbiddenIPv4Prefixes();
  return std::none_of(prefixes.begin(), prefixes.end(), [&](const netip::Prefix& p) { return p.Contains(addr); });
}

Result<encoding::Bytes> Canonical(const Observation& o) {
  if (o.InstanceID.size() != 36 || o.EndpointRevision <= 0 || !o.IPv4.Is4() || o.Ports.empty() ||
      o.Ports.size() > 64 || o.ObserverID.empty() || o.ObserverID.size() > 64 || o.Nonce.size() < 16 ||
      o.Nonce.size() > 64 || o.ObservedAt == Time{}) {
    return Fail(ErrInvalidObservation);
  }
  std::vector<Port> ports = o.Ports;
  std::sort(ports.begin(), ports.end(), [](const Port& a, const Port& b) {
    return std::tie(a.PurposeKey, a.Protocol, a.Port) < std::tie(b.PurposeKey, b.Protocol, b.Port);
  });
  encoding::Bytes out;
  putLengthPrefixed(out, canonicalSchema);
  putLengthPrefixed(out, o.InstanceID);
  putUint(out, static_cast<std::uint64_t>(o.EndpointRevision), 8);
  const auto octets = o.IPv4.As4();
  out.insert(out.end(), octets.begin(), octets.end());
  putUint(out, ports.size(), 2);
  for (const Port& p : ports) {
    if (p.PurposeKey.empty() || p.PurposeKey.size() > 128 || p.Port == 0 ||
        (p.Protocol != "TCP" && p.Protocol != "UDP")) {
      return Fail(ErrInvalidPort);
    }
    putLengthPrefixed(out, p.PurposeKey);
    putLengthPrefixed(out, p.Protocol);
    putUint(out, p.Port, 2);
  }
  putLengthPrefixed(out, o.ObserverID);
  putLengthPrefixed(out, encoding::ByteView(o.Nonce));
  putUint(out, static_cast<std::uint64_t>(UnixMilli(o.ObservedAt)), 8);
  return out;
}

Result<encoding::Bytes> Marshal(const Observation& o) {
  QB_CHECK(Canonical(o));
  if (o.HostSignature.size() != 64) return Fail(ErrSignatureMissing);
  encoding::Bytes out;
  wire::AppendStringField(out, 1, o.InstanceID);
  wire::AppendVarintField(out, 2, static_cast<std::uint64_t>(o.EndpointRevision));
  wire::AppendStringField(out, 3, o.IPv4.String());
  for (const Port& p : o.Ports) {
    if (p.ListenPort == 0) return Fail(ErrListenLeaseMissing);
    encoding::Bytes message;
    wire::AppendStringField(message, 1, p.PurposeKey);
    wire::AppendStringField(message, 2, p.Protocol);
    wire::AppendVarintField(message, 3, p.ListenPort);
    wire::AppendVarintField(message, 4, p.Port);
    wire::AppendBytesField(out, 4, encoding::ByteView(message));
  }
  wire::AppendVarintField(out, 5, static_cast<std::uint64_t>(UnixMilli(o.ObservedAt)));
  wire::AppendStringField(out, 6, o.ObserverID);
  wire::AppendBytesField(out, 7, encoding::ByteView(o.Nonce));
  wire::AppendBytesField(out, 8, encoding::ByteView(o.HostSignature));
  return out;
}

}  // namespace qb::gamehost::publicendpoint
