/*
 * Writes bytes as lower-case hex digits and reads such text back. The two public decoders share
 * one loop and differ only in a flag that admits A to F. IsLowerHex applies the same length and
 * digit tests without building bytes, so it accepts the same texts as HexDecodeLower; a change to
 * one must be made to both.
 */
#include "base/encoding/hex.h"

namespace qb::encoding {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Gives 0 to 15, or -1 for a character that is not an allowed digit: 'b' is 98 - 97 + 10 = 11.
int digitValue(char c, bool allow_upper) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (allow_upper && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<Bytes> decode(std::string_view text, bool allow_upper) {
  if (text.size() % 2 != 0) return Fail(Errorf("%w: odd length %d", ErrInvalidHex, text.size()));
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = digitValue(text[i], allow_upper);
    int lo = digitValue(text[i + 1], allow_upper);
    if (hi < 0 || lo < 0) {
      // If both digits of a pair are bad, the first is reported.
      std::size_t at = hi < 0 ? i : i + 1;
      return Fail(Errorf("%w: byte 0x%s at offset %d", ErrInvalidHex,
                         HexEncode(text.substr(at, 1)), at));
    }
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace

std::string HexEncode(ByteView data) {
  std::string out(data.size() * 2, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view text) { return decode(text, true); }

Result<Bytes> HexDecodeLower(std::string_view text) { return decode(text, false); }

bool IsLowerHex(std::string_view text) {
  if (text.size() % 2 != 0) return false;
  for (char c : text) {
    if (digitValue(c, false) < 0) return false;
  }
  return true;
}

}  // namespace qb::encoding
