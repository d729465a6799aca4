// What the service needs of Unicode beyond UTF-8 itself: Normalization Form C,
// the letter, digit and mark classes, and simple (one-to-one) case folding.
// Texts are UTF-8; invalid UTF-8 is refused with an error matching
// ErrInvalidUTF8, never repaired silently. ICU does the work behind this
// header, so callers do not see its headers.
#pragma once

#include <string>
#include <string_view>

#include "base/encoding/utf8.h"
#include "base/error/error.h"

namespace qb::unicode {

using encoding::ErrInvalidUTF8;

// Whether the text is already in Normalization Form C.
Result<bool> IsNFC(std::string_view text);
// The text in Normalization Form C.
Result<std::string> NFC(std::string_view text);

// General category L (Lu, Ll, Lt, Lm, Lo).
bool IsLetter(char32_t c);
// General category Nd: decimal digits of every script, not other numerals.
bool IsDigit(char32_t c);
// General categories Mn and Mc: the combining marks that follow a base letter.
bool IsMark(char32_t c);

// Printable: general categories L, M, N, P and S, and the ASCII space
// (U+0020); other spaces, controls and unassigned code points are not.
bool IsPrint(char32_t c);

// The text in double quotes with every character that is not printable
// escaped, as Go's %q writes it: \" and \\ for a quote and a backslash;
// \a \b \f \n \r \t \v; \xHH for another character below U+0020, for
// U+007F and for every byte that is not part of valid UTF-8; \uHHHH or
// \UHHHHHHHH for any other character that is not printable (lower-case
// hexadecimal). Stable: texts quoted so are hashed into stored digests.
std::string Quote(std::string_view text);

// Simple case folding with the default (non-Turkic) mappings of
// CaseFolding.txt: one code point to one code point, so 'ß' stays 'ß' and
// U+0130 (İ) has no folding. Values that are not code points come back as
// they are.
char32_t SimpleFold(char32_t c);
Result<std::string> SimpleFold(std::string_view text);

// Every code point by its simple (one-to-one) lower-case mapping, as a
// case-insensitive comparison of paths needs it; an invalid byte becomes
// U+FFFD.
std::string ToLower(std::string_view text);

// The key under which texts compare case-insensitively, as the names of a
// case-insensitive volume do: the text in Normalization Form C, then every
// code point replaced by the smallest member of its simple case-folding
// orbit (so 'a' becomes 'A', U+017F 'ſ' becomes 'S', 'µ', 'μ' and 'Μ' all
// become 'µ', 'ß' stays and never equals "SS"). Full and Turkic foldings
// never apply. Invalid UTF-8 becomes U+FFFD. Keys are for comparing inside
// one process, never for storing: the Unicode data may change between
// versions.
std::string FoldKey(std::string_view text);

}  // namespace qb::unicode
