#include "gamehosting/uuid7.h"

namespace qb::gamehosting {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is refused with everything else
}

}  // namespace

DecodedUUIDv7 decodeUUIDv7(std::string_view text) {
  DecodedUUIDv7 out;
  if (text.size() != 36) return out;
  if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return out;
  std::size_t n = 0;
  int high = -1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    int v = hexValue(text[i]);
    if (v < 0) return out;
    if (high < 0) {
      high = v;
    } else {
      out.bytes[n++] = static_cast<std::uint8_t>(high << 4 | v);
      high = -1;
    }
  }
  out.ok = (out.bytes[6] >> 4) == 7 && (out.bytes[8] & 0xc0) == 0x80;
  return out;
}

}  // namespace qb::gamehosting
