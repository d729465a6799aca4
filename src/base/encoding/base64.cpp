/*
 * Converts bytes to Base64 text and back in four combinations of alphabet and padding. Encode
 * packs three bytes into 24 bits and writes them as four characters; Decode goes the other way
 * through a bit accumulator, looking characters up in tables built at compile time from the same
 * alphabets. Decode settles length and padding before its loop, so an '=' that still reaches the
 * loop is refused like other characters outside the alphabet.
 */
#include "base/encoding/base64.h"

#include <array>

namespace qb::encoding {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Bytes outside the alphabet keep -1, so Decode needs only a sign test to spot them. The index
// goes through unsigned char because a plain char may be negative.
constexpr std::array<std::int8_t, 256> reverse(const char* alphabet) {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr auto kStdReverse = reverse(kStd);
constexpr auto kURLReverse = reverse(kURL);

Error corrupt(std::size_t offset) {
  return Errorf("%w at input byte %d", ErrInvalidBase64, offset);
}

}  // namespace

std::size_t Base64::EncodedLen(std::size_t n) const {
  if (padded_) return (n + 2) / 3 * 4;
  // The last 0, 1 or 2 bytes take 0, 2 or 3 characters: n = 5 gives 4 + (16 + 5) / 6 = 7.
  return n / 3 * 4 + (n % 3 * 8 + 5) / 6;
}

std::size_t Base64::DecodedLen(std::size_t n) const {
  if (padded_) return n / 4 * 3;
  return n * 6 / 8;
}

std::string Base64::Encode(ByteView data) const {
  const char* alphabet = url_ ? kURL : kStd;
  std::string out;
  out.reserve(EncodedLen(data.size()));
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = std::uint32_t{data[i]} << 16 | std::uint32_t{data[i + 1]} << 8 | data[i + 2];
    out.push_back(alphabet[v >> 18 & 0x3f]);
    out.push_back(alphabet[v >> 12 & 0x3f]);
    out.push_back(alphabet[v >> 6 & 0x3f]);
    out.push_back(alphabet[v & 0x3f]);
  }
  std::size_t rest = data.size() - i;
  if (rest == 0) return out;
  // One leftover byte fills two characters, two fill three. The unused low bits of the last
  // character stay zero, which Decode insists on.
  std::uint32_t v = std::uint32_t{data[i]} << 16;
  if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
  out.push_back(alphabet[v >> 18 & 0x3f]);
  out.push_back(alphabet[v >> 12 & 0x3f]);
  if (rest == 2) out.push_back(alphabet[v >> 6 & 0x3f]);
  if (padded_) out.append(rest == 2 ? 1 : 2, '=');
  return out;
}

Result<Bytes> Base64::Decode(std::string_view text) const {
  const auto& table = url_ ? kURLReverse : kStdReverse;

  // Split off the final, possibly partial, quantum and check its shape.
  std::size_t data_len = text.size();
  if (padded_) {
    if (text.size() % 4 != 0) {
      // Go reports the first byte of the incomplete quantum.
      return Fail(corrupt(text.size() / 4 * 4));
    }
    // At most two '=' come off; a third stays in the data and fails the table lookup.
    if (data_len > 0 && text[data_len - 1] == '=') --data_len;
    if (data_len > 0 && text[data_len - 1] == '=') --data_len;
    // One or two '=' may close only a quantum of three or two characters.
    if (data_len % 4 == 1) return Fail(corrupt(data_len));
  } else if (text.size() % 4 == 1) {
    // A lone last character carries 6 bits, too few for a byte.
    return Fail(corrupt(text.size() - 1));
  }

  Bytes out;
  out.reserve(data_len * 6 / 8);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    std::int8_t v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return Fail(corrupt(i));
    // Between rounds acc holds only the bits not yet written, at most six, so it cannot overflow.
    // "Zg" is 25 then 32: 25 << 6 | 32 = 1632, 1632 >> 4 = 102 ('f'), and the four bits left are
    // 0; "Zh" would leave 1.
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Strict: the bits left over from the last character must be zero, or two
  // texts would decode to the same bytes.
  if (acc != 0) return Fail(corrupt(data_len - 1));
  return out;
}

}  // namespace qb::encoding
