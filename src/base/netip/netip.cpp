#include "base/netip/netip.h"

#include <arpa/inet.h>

#include <charconv>

namespace qb::netip {

namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool parse4(std::string_view s, std::array<std::uint8_t, 4>& out) {
  for (int i = 0; i < 4; ++i) {
    std::size_t len = 0;
    while (len < s.size() && s[len] >= '0' && s[len] <= '9') ++len;
    if (len == 0 || len > 3 || (len > 1 && s[0] == '0')) return false;
    unsigned value = 0;
    for (std::size_t j = 0; j < len; ++j) value = value * 10 + static_cast<unsigned>(s[j] - '0');
    if (value > 255) return false;
    out[i] = static_cast<std::uint8_t>(value);
    s.remove_prefix(len);
    if (i < 3) {
      if (s.empty() || s[0] != '.') return false;
      s.remove_prefix(1);
    }
  }
  return s.empty();
}

}  // namespace

Addr Addr::From4(std::array<std::uint8_t, 4> octets) {
  Addr a;
  a.family_ = 4;
  std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), a.bytes_.begin());
  std::copy(octets.begin(), octets.end(), a.bytes_.begin() + 12);
  return a;
}

Addr Addr::From16(std::array<std::uint8_t, 16> bytes) {
  Addr a;
  a.family_ = 6;
  a.bytes_ = bytes;
  return a;
}

bool Addr::Is4In6() const {
  return Is6() && std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes_.begin());
}

Addr Addr::Unmap() const { return Is4In6() ? From4(As4()) : *this; }

std::array<std::uint8_t, 4> Addr::As4() const { return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]}; }

bool Addr::IsUnspecified() const {
  if (!IsValid()) return false;
  if (Is4()) return As4() == std::array<std::uint8_t, 4>{};
  return bytes_ == std::array<std::uint8_t, 16>{};
}

bool Addr::IsLoopback() const {
  if (Is4() || Is4In6()) return As4()[0] == 127;
  if (!Is6()) return false;
  std::array<std::uint8_t, 16> one{};
  one[15] = 1;
  return bytes_ == one;
}

bool Addr::IsMulticast() const {
  if (Is4() || Is4In6()) return (As4()[0] & 0xf0) == 224;
  return Is6() && bytes_[0] == 0xff;
}

bool Addr::IsLinkLocalUnicast() const {
  if (Is4() || Is4In6()) return As4()[0] == 169 && As4()[1] == 254;
  return Is6() && bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
}

bool Addr::IsGlobalUnicast() const {
  if (!IsValid()) return false;
  const Addr a = Unmap();
  if (a.Is4() && a.As4() == std::array<std::uint8_t, 4>{255, 255, 255, 255}) return false;
  return !a.IsUnspecified() && !a.IsLoopback() && !a.IsMulticast() && !a.IsLinkLocalUnicast();
}

std::string Addr::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (Is4()) {
    const auto o = As4();
    return std::to_string(o[0]) + "." + std::to_string(o[1]) + "." + std::to_string(o[2]) + "." +
           std::to_string(o[3]);
  }
  if (Is6() && inet_ntop(AF_INET6, bytes_.data(), buf, sizeof buf) != nullptr) return buf;
  return "invalid IP";
}

Result<Addr> ParseAddr(std::string_view text) {
  std::array<std::uint8_t, 4> octets{};
  if (parse4(text, octets)) return Addr::From4(octets);
  if (text.find(':') == std::string_view::npos || text.size() >= INET6_ADDRSTRLEN) return Fail(ErrInvalidAddress);
  const std::string owned(text);
  std::array<std::uint8_t, 16> bytes{};
  if (inet_pton(AF_INET6, owned.c_str(), bytes.data()) != 1) return Fail(ErrInvalidAddress);
  return Addr::From16(bytes);
}

bool Prefix::Contains(Addr addr) const {
  if (!addr_.IsValid() || addr.Is4() != addr_.Is4() || addr.Is6() != addr_.Is6()) return false;
  const auto a = addr.As16();
  const auto p = addr_.As16();
  int bits = bits_ + (addr_.Is4() ? 96 : 0);
  for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
    const std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (p[i] & mask)) return false;
  }
  return true;
}

Result<Prefix> ParsePrefix(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return Fail(ErrInvalidPrefix);
  auto addr = ParseAddr(text.substr(0, slash));
  if (!addr) return Fail(ErrInvalidPrefix);
  const std::string_view digits = text.substr(slash + 1);
  int bits = -1;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
  if (ec != std::errc{} || end != digits.data() + digits.size() || digits.empty() ||
      (digits.size() > 1 && digits[0] == '0') || bits < 0 || bits > (addr->Is4() ? 32 : 128)) {
    return Fail(ErrInvalidPrefix);
  }
  return Prefix(*addr, bits);
}

std::string AddrPort::String() const {
  if (addr_.Is4()) return addr_.String() + ":" + std::to_string(port_);
  if (addr_.Is6()) return "[" + addr_.String() + "]:" + std::to_string(port_);
  return "invalid AddrPort";
}

Result<AddrPort> ParseAddrPort(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return Fail(ErrInvalidAddrPort);
  std::string_view host = text.substr(0, colon);
  const std::string_view digits = text.substr(colon + 1);
  if (host.empty() || digits.empty()) return Fail(ErrInvalidAddrPort);
  const bool bracketed = host.front() == '[';
  if (bracketed) {
    if (host.size() < 2 || host.back() != ']') return Fail(ErrInvalidAddrPort);
    host = host.substr(1, host.size() - 2);
  }
  auto addr = ParseAddr(host);
  if (!addr || addr->Is6() != bracketed) return Fail(ErrInvalidAddrPort);
  unsigned port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Fail(ErrInvalidAddrPort);
    port = port * 10 + static_cast<unsigned>(c - '0');
    if (port > 65535) return Fail(ErrInvalidAddrPort);
  }
  return AddrPort(*addr, static_cast<std::uint16_t>(port));
}

}  // namespace qb::netip
