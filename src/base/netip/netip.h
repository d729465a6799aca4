// IP addresses as values: parsing (strict dotted-decimal IPv4 and IPv6
// text), the IPv4-mapped IPv6 form, the address classes, prefix
// containment and address-and-port pairs.
//
//   auto addr = QB_TRY(netip::ParseAddr("8.8.8.8"));
//   static const auto cgnat = *netip::ParsePrefix("100.64.0.0/10");
//   if (addr.Is4() && !cgnat.Contains(addr) && addr.IsGlobalUnicast()) ...
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace qb::netip {

inline const Error ErrInvalidAddress = Error::New("invalid IP address");
inline const Error ErrInvalidPrefix = Error::New("invalid IP prefix");
inline const Error ErrInvalidAddrPort = Error::New("invalid IP address and port");

// An IPv4 or IPv6 address, or the zero value (no address).
class Addr {
 public:
  Addr() = default;
  static Addr From4(std::array<std::uint8_t, 4> octets);
  static Addr From16(std::array<std::uint8_t, 16> bytes);

  bool IsValid() const { return family_ != 0; }
  bool Is4() const { return family_ == 4; }
  bool Is6() const { return family_ == 6; }
  // An IPv6 address of ::ffff:0:0/96.
  bool Is4In6() const;
  // The IPv4 address an IPv4-mapped address carries; others unchanged.
  Addr Unmap() const;

  // The four octets (an IPv4 address) or the sixteen bytes (IPv6 form; an
  // IPv4 address as its mapped form).
  std::array<std::uint8_t, 4> As4() const;
  std::array<std::uint8_t, 16> As16() const { return bytes_; }

  bool IsUnspecified() const;
  bool IsLoopback() const;
  bool IsMulticast() const;
  bool IsLinkLocalUnicast() const;
  // Not unspecified, loopback, link-local, multicast, nor the IPv4 limited
  // broadcast address.
  bool IsGlobalUnicast() const;

  // Dotted decimal for IPv4, RFC 5952 text for IPv6, "invalid IP" for none.
  std::string String() const;

  friend bool operator==(const Addr&, const Addr&) = default;

 private:
  int family_ = 0;
  // IPv6 form; an IPv4 address keeps its octets in the last four bytes.
  std::array<std::uint8_t, 16> bytes_{};
};

// Dotted-decimal IPv4 (four decimal octets, no leading zeros) or IPv6 text
// without a zone; anything else is ErrInvalidAddress.
Result<Addr> ParseAddr(std::string_view text);

class Prefix {
 public:
  Prefix() = default;
  Prefix(Addr addr, int bits) : addr_(addr), bits_(bits) {}
  Addr addr() const { return addr_; }
  int bits() const { return bits_; }
  // True for an address of the prefix's own family within its bits; an
  // IPv4-mapped address is not within an IPv4 prefix.
  bool Contains(Addr addr) const;

 private:
  Addr addr_;
  int bits_ = -1;
};

// "address/bits"; the bits at most 32 for IPv4, 128 for IPv6.
Result<Prefix> ParsePrefix(std::string_view text);

// An IP address and a port, such as a transport endpoint.
class AddrPort {
 public:
  AddrPort() = default;
  AddrPort(Addr addr, std::uint16_t port) : addr_(addr), port_(port) {}
  Addr addr() const { return addr_; }
  std::uint16_t port() const { return port_; }
  bool IsValid() const { return addr_.IsValid(); }

  // "1.2.3.4:80" or "[2001:db8::1]:80"; "invalid AddrPort" for no address.
  std::string String() const;

  friend bool operator==(const AddrPort&, const AddrPort&) = default;

 private:
  Addr addr_;
  std::uint16_t port_ = 0;
};

// "ipv4:port" or "[ipv6]:port" with a decimal port of 0 to 65535 (leading
// zeros allowed); an IPv4 address in brackets, an IPv6 address without
// them, white space or a missing part is ErrInvalidAddrPort.
Result<AddrPort> ParseAddrPort(std::string_view text);

}  // namespace qb::netip
