/*
 * Judges names by fixed rules: two ASCII forms checked byte by byte, and config field names
 * checked by decoded code point. The first form also backs an error-returning check that tells the
 * caller which name was refused.
 */
#include "gamehost/command/identifiers.h"

#include "base/encoding/utf8.h"
#include "base/unicode/unicode.h"
#include "gamehost/command/errors.h"

namespace qb::gamehost {
namespace {

bool asciiAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

bool StableIdentifier(std::string_view value) {
  // The empty test comes first so that value[0] is readable. The first character must be a letter
  // or digit: "a:b" passes, ":ab" doesn't.
  if (value.empty() || value.size() > 128 || !asciiAlnum(value[0])) return false;
  for (char c : value.substr(1)) {
    if (!asciiAlnum(c) && c != '.' && c != '_' && c != ':' && c != '-') return false;
  }
  return true;
}

bool StableKey(std::string_view value) {
  if (value.empty() || value.size() > 64 || value[0] < 'A' || value[0] > 'Z') return false;
  for (char c : value.substr(1)) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

Error validateIdentifier(std::string_view name, std::string_view value) {
  if (StableIdentifier(value)) return {};
  return Errorf("%w: %s is not a stable opaque identifier", ErrInvalidCommand, name);
}

bool validConfigField(std::string_view value) {
  if (value.empty()) return false;
  // Decoding comes before the length test because 128 counts code points, not bytes: 128 two-byte
  // letters (256 bytes) still pass.
  Result<std::u32string> runes = encoding::DecodeUTF8(value);
  if (!runes || runes->empty() || runes->size() > 128) return false;
  // Letters, digits and the three punctuation marks are never white space,
  // so the class test also rules out white space at either end.
  for (char32_t r : *runes) {
    if (r == U'-' || r == U'.' || r == U'_') continue;
    if (!unicode::IsLetter(r) && !unicode::IsDigit(r)) return false;
  }
  return true;
}

}  // namespace qb::gamehost
