/*
 * Accepts or refuses names by scanning characters, without a regular expression engine and without
 * keeping state. The managed path check stacks three tests, from the stable identifier to the
 * narrower folder pattern to the device names, and the first failure decides the message.
 * Configuration fields go another way, through UTF-8 decoding, because their letters may lie
 * outside ASCII.
 */
#include "gamehost/nodestate/command/identifiers.h"

#include <cctype>
#include <string>

#include "base/encoding/utf8.h"
#include "base/unicode/unicode.h"
#include "gamehost/nodestate/command/errors.h"

namespace qb::gamehost {
namespace {

bool asciiAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// isalnum needs the cast, since a negative char is undefined for it. Its answer can follow the C
// locale, but validateManagedPathIdentifier has let nothing but ASCII through before this runs.
bool portableSegmentChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
}

bool portablePattern(std::string_view v) {
  // ^[A-Za-z0-9][A-Za-z0-9_-]*(?:\.[A-Za-z0-9_-]+)*$
  if (v.empty() || std::isalnum(static_cast<unsigned char>(v[0])) == 0) return false;
  // True right after a dot: "a..b" fails at the second dot, "a." at the final return.
  bool segment_empty = false;
  for (char c : v.substr(1)) {
    if (c == '.') {
      if (segment_empty) return false;
      segment_empty = true;
    } else if (portableSegmentChar(c)) {
      segment_empty = false;
    } else {
      return false;
    }
  }
  return !segment_empty;
}

bool reservedDeviceName(std::string_view v) {
  // Without a dot, find gives npos and substr keeps the whole name. "nul.txt" yields "NUL" and is
  // refused.
  std::string head(v.substr(0, v.find('.')));
  for (char& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (head == "CON" || head == "PRN" || head == "AUX" || head == "NUL") return true;
  // The length test keeps "COM10" an ordinary name, and the digit range does the same for "COM0".
  return head.size() == 4 && (head.starts_with("COM") || head.starts_with("LPT")) && head[3] >= '1' &&
         head[3] <= '9';
}

}  // namespace

bool StableIdentifier(std::string_view value) {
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

// The first test alone would let "a:b" and "a." through; the pattern refuses both.
Error validateManagedPathIdentifier(std::string_view name, std::string_view value) {
  QB_CHECK(validateIdentifier(name, value));
  if (!portablePattern(value)) {
    return Errorf("%w: %s is not a portable managed path identifier", ErrInvalidCommand, name);
  }
  if (reservedDeviceName(value)) return Errorf("%w: %s is reserved by a supported platform", ErrInvalidCommand, name);
  return {};
}

bool validConfigField(std::string_view value) {
  if (value.empty()) return false;
  Result<std::u32string> runes = encoding::DecodeUTF8(value);
  // The limit counts code points, so 128 two-byte letters pass with 256 bytes.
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
