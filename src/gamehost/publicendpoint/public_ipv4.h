// Whether an IPv4 address is one the internet can reach: the test every
// component applies where the system requires a public address (port check
// sources, observed endpoints, signed STUN servers).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qb::gamehost::publicendpoint {

// Four decimal octets in canonical form: no leading zeros, no IPv6 forms
// (an IPv4-mapped IPv6 text is not an IPv4 address here).
std::optional<std::array<std::uint8_t, 4>> ParseIPv4(std::string_view text);

// True only for a global unicast IPv4 address outside every reserved prefix
// (private, shared, loopback, link-local, documentation, benchmarking,
// protocol assignments, multicast, future use and broadcast).
bool IsPublicIPv4(const std::array<std::uint8_t, 4>& address);
// The same for address text; text that is not canonical IPv4 is never public.
bool IsPublicIPv4(std::string_view address);

}  // namespace qb::gamehost::publicendpoint
