/*
 * Decodes, validates, counts, writes and scans UTF-8 text. DecodeRune is the core: the other
 * readers step through a text by the size it returns, which is at least 1 for non-empty input, so
 * their loops always advance. ASCIIPrefix lets validation and counting pass over plain runs
 * quickly. An invalid byte shows as size 1 with a lead byte of 0x80 or more; the rune alone cannot
 * tell, since U+FFFD is also a legal code point.
 */
#include "base/encoding/utf8.h"

#include <cstring>

namespace qb::encoding {

std::size_t ASCIIPrefix(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    // memcpy allows a read at any alignment, and the mask tests the top bit of all eight bytes, so
    // byte order does not matter. A word with a non-ASCII byte is left to the byte loop, which
    // finds the exact position.
    std::memcpy(&word, s.data() + i, 8);
    if (word & 0x8080808080808080ull) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kReplacementChar, 0};
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  // Lead bytes C0, C1 and F5..FF never start a valid sequence; the second
  // byte's range rules out overlongs (E0, F0), surrogates (ED) and values
  // above U+10FFFF (F4).
  std::size_t need;
  // These bounds hold for the second byte only. E0 9F BF, for instance, would give U+07FF, which
  // fits in two bytes, so E0 raises lo to A0.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t r;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 2;
    r = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 3;
    r = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 4;
    r = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return {kReplacementChar, 1};
  }
  // Must come before the reads of b(1) and beyond, which do no bounds check.
  if (s.size() < need) return {kReplacementChar, 1};
  if (b(1) < lo || b(1) > hi) return {kReplacementChar, 1};
  // Each continuation byte adds six bits: C3 A9 gives 3 << 6 | 0x29 = 0xE9.
  r = r << 6 | (b(1) & 0x3F);
  for (std::size_t i = 2; i < need; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return {kReplacementChar, 1};
    r = r << 6 | (b(i) & 0x3F);
  }
  return {r, need};
}

bool ValidUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i += ASCIIPrefix(s.substr(i));
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    // A genuine U+FFFD is three bytes; size 1 means an invalid byte.
    if (d.size == 1) return false;
    i += d.size;
  }
  return true;
}

std::size_t CountCodePoints(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (std::size_t ascii = ASCIIPrefix(s.substr(i))) {
      n += ascii;
      i += ascii;
      continue;
    }
    i += DecodeRune(s.substr(i)).size;
    ++n;
  }
  return n;
}

Result<std::u32string> DecodeUTF8(std::string_view s) {
  std::u32string out;
  // A code point takes at least one byte, so the byte count is enough room.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s.substr(i));
    if (d.size == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      return Fail(Errorf("%w at byte offset %d", ErrInvalidUTF8, i));
    }
    out.push_back(d.rune);
    i += d.size;
  }
  return out;
}

void AppendUTF8(std::string& out, char32_t r) {
  // Done before the length is chosen, so a replaced value takes the three-byte branch and comes
  // out as EF BF BD.
  if ((r >= 0xD800 && r <= 0xDFFF) || r > kMaxCodePoint) r = kReplacementChar;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | r >> 6));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | r >> 12));
    out.push_back(static_cast<char>(0x80 | (r >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | r >> 18));
    out.push_back(static_cast<char>(0x80 | (r >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string EncodeUTF8(std::u32string_view runes) {
  std::string out;
  out.reserve(runes.size());
  for (char32_t r : runes) AppendUTF8(out, r);
  return out;
}

std::optional<std::size_t> FindControl(std::string_view s, unsigned classes) {
  for (std::size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s.substr(i));
    bool invalid = d.size == 1 && static_cast<unsigned char>(s[i]) >= 0x80;
    if (!invalid && InControlClasses(d.rune, classes)) return i;
    i += d.size;
  }
  return std::nullopt;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    DecodedRune first = DecodeRune(s);
    if (!IsSpace(first.rune)) break;
    s.remove_prefix(first.size);
  }
  while (!s.empty()) {
    // The last code point starts at the last byte that is not a
    // continuation byte.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // In "x \x85" the walk back passes 0x85 and lands on the space at 1. That is white space of
    // size 1, but 1 + 1 is not 3, so the stray byte and the space before it both stay.
    DecodedRune last = DecodeRune(s.substr(start));
    // An invalid tail decodes as U+FFFD of one byte: not white space.
    if (!IsSpace(last.rune) || start + last.size != s.size()) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

}  // namespace qb::encoding
