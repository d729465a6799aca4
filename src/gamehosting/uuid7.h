// The game hosting check of version-7 UUID text: the identifiers of transfer
// endpoint signing requests and of the managed layout are lower-case,
// hyphenated version-7 UUIDs of the RFC 4122 variant.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace qb::gamehosting {

struct DecodedUUIDv7 {
  bool ok = false;
  // The 16 bytes decoded so far; meaningful only when ok.
  std::array<std::uint8_t, 16> bytes{};
};

// Yes only for 36 lower-case characters with hyphens at 8, 13, 18 and 23,
// hexadecimal elsewhere, version 7 and the RFC 4122 variant.
DecodedUUIDv7 decodeUUIDv7(std::string_view text);

}  // namespace qb::gamehosting
