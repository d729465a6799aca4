// UTF-8 under Go's rules (no surrogates, no overlong forms, nothing above
// U+10FFFF), and the classes of code points that the service refuses in
// names, labels and messages: the C0 controls, DEL, the C1 controls and the
// bidirectional formatting controls that can make a text display reordered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace qb::encoding {

// Every failure of DecodeUTF8 wraps this sentinel; the text names the offset.
inline const Error ErrInvalidUTF8 = Error::New("invalid UTF-8");

inline constexpr char32_t kReplacementChar = U'\uFFFD';
inline constexpr char32_t kMaxCodePoint = 0x10FFFF;

// One decoded code point and the bytes it took. As Go's utf8.DecodeRune: an
// invalid or truncated sequence yields {U+FFFD, 1}; the empty input {U+FFFD, 0}.
struct DecodedRune {
  char32_t rune;
  std::size_t size;
};
DecodedRune DecodeRune(std::string_view s);

// True when s is entirely valid UTF-8.
bool ValidUTF8(std::string_view s);

// The length of the run of ASCII bytes (below 0x80) that s starts with,
// looked at eight bytes at a time: the scanners skip such runs whole.
std::size_t ASCIIPrefix(std::string_view s);

// The number of code points, counting each byte of an invalid sequence as
// one (each would decode to U+FFFD), as Go's utf8.RuneCountInString.
std::size_t CountCodePoints(std::string_view s);

// The code points of a valid UTF-8 text; refuses invalid input.
Result<std::u32string> DecodeUTF8(std::string_view s);

// Appends the UTF-8 form of r; a surrogate or a value above U+10FFFF is
// written as U+FFFD, as Go's encoder does.
void AppendUTF8(std::string& out, char32_t r);
std::string EncodeUTF8(std::u32string_view runes);

// Control classes.
constexpr bool IsC0Control(char32_t r) { return r <= 0x1F; }
constexpr bool IsDEL(char32_t r) { return r == 0x7F; }
constexpr bool IsC1Control(char32_t r) { return r >= 0x80 && r <= 0x9F; }
// C0, DEL or C1: exactly Unicode's general category Cc.
constexpr bool IsControl(char32_t r) { return IsC0Control(r) || IsDEL(r) || IsC1Control(r); }
// U+202A..U+202E (embeddings and overrides) and U+2066..U+2069 (isolates).
constexpr bool IsBidiControl(char32_t r) {
  return (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

// A set of the classes above, for the scanners.
enum ControlClass : unsigned {
  kC0 = 1u << 0,
  kDEL = 1u << 1,
  kC1 = 1u << 2,
  kBidi = 1u << 3,
  kAllControls = kC0 | kDEL | kC1,         // Cc
  kControlsAndBidi = kAllControls | kBidi,
};

constexpr bool InControlClasses(char32_t r, unsigned classes) {
  return ((classes & kC0) && IsC0Control(r)) || ((classes & kDEL) && IsDEL(r)) ||
         ((classes & kC1) && IsC1Control(r)) || ((classes & kBidi) && IsBidiControl(r));
}

// The byte offset of the first code point of s in one of the classes, or
// nullopt. Bytes of invalid sequences belong to no class (a lone 0x85 is not
// C1; only the encoded U+0085 is): validate first where invalid input matters.
std::optional<std::size_t> FindControl(std::string_view s, unsigned classes);
inline bool ContainsControl(std::string_view s, unsigned classes) {
  return FindControl(s, classes).has_value();
}

// Unicode's White_Space property, as Go's unicode.IsSpace has it.
constexpr bool IsSpace(char32_t r) {
  return (r >= 0x09 && r <= 0x0D) || r == 0x20 || r == 0x85 || r == 0xA0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
         r == 0x3000;
}

// s without its leading and trailing white space (IsSpace), as Go's
// strings.TrimSpace: bytes of invalid sequences are not white space and stay.
std::string_view TrimSpace(std::string_view s);

}  // namespace qb::encoding
