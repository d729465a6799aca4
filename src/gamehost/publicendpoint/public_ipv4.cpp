/*
 * Parses dotted IPv4 text strictly and decides whether an address is public by looking it up in a
 * table of excluded networks. The text form of IsPublicIPv4 parses first and passes the four bytes
 * to the other, so both apply the same table.
 */
#include "gamehost/publicendpoint/public_ipv4.h"

namespace qb::gamehost::publicendpoint {

namespace {

// network must have its bits below the prefix length set to zero, or the masked comparison can
// never match. bits must be 1 to 32, as 0 would shift a 32-bit value by 32, which is undefined.
struct prefix {
  std::uint32_t network;
  int bits;
};

constexpr std::uint32_t v4(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// Also covers what is not global unicast: 0.0.0.0 (in 0/8), loopback,
// link-local, multicast and the limited broadcast address (in 240/4).
constexpr prefix forbiddenIPv4Prefixes[] = {
    {v4(0, 0, 0, 0), 8},       {v4(10, 0, 0, 0), 8},      {v4(100, 64, 0, 0), 10},  {v4(127, 0, 0, 0), 8},
    {v4(169, 254, 0, 0), 16},  {v4(172, 16, 0, 0), 12},   {v4(192, 0, 0, 0), 24},   {v4(192, 0, 2, 0), 24},
    {v4(192, 31, 196, 0), 24}, {v4(192, 52, 193, 0), 24}, {v4(192, 88, 99, 0), 24}, {v4(192, 168, 0, 0), 16},
    {v4(192, 175, 48, 0), 24}, {v4(198, 18, 0, 0), 15},   {v4(198, 51, 100, 0), 24}, {v4(203, 0, 113, 0), 24},
    {v4(224, 0, 0, 0), 4},     {v4(240, 0, 0, 0), 4},
};

}  // namespace

std::optional<std::array<std::uint8_t, 4>> ParseIPv4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  for (int i = 0; i < 4; ++i) {
    std::size_t len = 0;
    while (len < s.size() && s[len] >= '0' && s[len] <= '9') ++len;
    // A lone "0" is accepted but "01" is not, since some parsers read a leading zero as octal. At
    // most three digits also keeps value below 1000.
    if (len == 0 || len > 3 || (len > 1 && s[0] == '0')) return std::nullopt;
    unsigned value = 0;
    for (std::size_t j = 0; j < len; ++j) value = value * 10 + static_cast<unsigned>(s[j] - '0');
    if (value > 255) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(value);
    s.remove_prefix(len);
    if (i < 3) {
      if (s.empty() || s[0] != '.') return std::nullopt;
      s.remove_prefix(1);
    }
  }
  // Text left after the fourth number, such as a port or a fifth part, is refused.
  if (!s.empty()) return std::nullopt;
  return out;
}

bool IsPublicIPv4(const std::array<std::uint8_t, 4>& address) {
  const std::uint32_t value = v4(address[0], address[1], address[2], address[3]);
  for (const prefix& p : forbiddenIPv4Prefixes) {
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - p.bits);
    if ((value & mask) == p.network) return false;
  }
  return true;
}

bool IsPublicIPv4(std::string_view address) {
  auto parsed = ParseIPv4(address);
  // False also covers text that is not an IPv4 address.
  return parsed && IsPublicIPv4(*parsed);
}

}  // namespace qb::gamehost::publicendpoint
