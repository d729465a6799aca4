#include "gamehost/adapter/validation_primitives.h"

#include <re2/re2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include "base/encoding/utf8.h"
#include "base/time/format.h"
#include "base/unicode/unicode.h"
#include "gamehost/adapter/compatibility.h"

namespace qb::gamehost::adapter {

namespace {

// In the order of Pattern; RE2's FullMatch supplies the anchors.
constexpr std::array<const char*, 12> kPatterns = {
    "[a-z0-9][a-z0-9._-]{0,63}",
    "[a-f0-9]{64}",
    "[0-9a-f]{8}-[0-9a-f]{4}-[1-8][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}",
    "[A-Za-z0-9_-]{86}",
    "[A-Za-z_][A-Za-z0-9_]{0,127}",
    "[a-z0-9][a-z0-9._-]{0,127}",
    "[A-Za-z0-9][A-Za-z0-9._:+-]{0,255}",
    "[A-Za-z_][A-Za-z0-9_-]{0,127}",
    "[A-Za-z_][A-Za-z0-9_.-]{0,255}",
    "[A-Za-z_][A-Za-z0-9_.-]{0,248}\\[[0-9]{1,3}\\]",
    "[A-Za-z0-9_/][A-Za-z0-9_./-]{0,127}",
    "[a-z]{2,3}(?:-[A-Z][a-z]{3})?(?:-[A-Z]{2}|-[0-9]{3})?",
};

// Compiled by the first manifest check, not while the process starts: the
// bounded repetitions make large programs, and compiling all twelve was a
// quarter of the service's start-up instructions. Every pattern's accepting
// case is in the tests, so a broken pattern still shows before it ships.
const std::array<std::unique_ptr<re2::RE2>, kPatterns.size()>& compiled() {
  static const auto patterns = [] {
    std::array<std::unique_ptr<re2::RE2>, kPatterns.size()> out;
    for (std::size_t i = 0; i < kPatterns.size(); ++i) out[i] = std::make_unique<re2::RE2>(kPatterns[i]);
    return out;
  }();
  return patterns;
}

bool isControl(char32_t r) { return encoding::IsC0Control(r) || encoding::IsDEL(r) || encoding::IsC1Control(r); }

bool isBidiControl(char32_t r) { return (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069); }

bool asciiLowerEquals(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Per code point, the simple lower-case mapping; invalid bytes stay as they
// are so that two texts compare byte for byte there.
std::string lowerText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    encoding::DecodedRune d = encoding::DecodeRune(text);
    if (d.rune == encoding::kReplacementChar && d.size == 1) {
      out += text[0];
    } else {
      encoding::AppendUTF8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.rune))));
    }
    text.remove_prefix(d.size);
  }
  return out;
}

// Decodes text rune by rune and stops at the first refused one; false for
// invalid UTF-8.
template <class Refused>
bool everyRune(std::string_view text, Refused refused) {
  while (!text.empty()) {
    encoding::DecodedRune d = encoding::DecodeRune(text);
    if (d.rune == encoding::kReplacementChar && d.size == 1) return false;
    if (refused(d.rune)) return false;
    text.remove_prefix(d.size);
  }
  return true;
}

}  // namespace

bool matches(Pattern pattern, std::string_view text) {
  return re2::RE2::FullMatch(text, *compiled()[static_cast<std::size_t>(pattern)]);
}

bool validUTCTimestamp(std::string_view text) {
  if (text.empty() || text.back() != 'Z') return false;
  return ParseRFC3339(text).has_value();
}

bool timestampAfter(std::string_view left, std::string_view right) {
  Result<Time> l = ParseRFC3339(left);
  Result<Time> r = ParseRFC3339(right);
  if (!l || !r) return true;
  return *l > *r;
}

bool versionRangeValid(std::string_view minimum, std::string_view maximumExclusive) {
  auto lo = parseVersion(minimum);
  auto hi = parseVersion(maximumExclusive);
  return lo && hi && *lo < *hi;
}

bool looksLikeURL(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view scheme = text.substr(0, colon);
  for (std::string_view known : {"http", "https", "ftp", "file", "data", "ws", "wss"}) {
    if (asciiLowerEquals(scheme, known)) return true;
  }
  return false;
}

bool safeOfficialSourceID(std::string_view text) {
  if (!matches(Pattern::officialSourceIdentifierPattern, text)) return false;
  // The grammar is ASCII, so ASCII lower-casing is the whole of it.
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view word : {"community", "fallback", "mirror", "wine"}) {
    if (lower.find(word) != std::string::npos) return false;
  }
  return true;
}

bool relativePathsOverlap(std::string_view a, std::string_view b) {
  std::string x = lowerText(a), y = lowerText(b);
  if (x == y) return true;
  auto inside = [](const std::string& inner, const std::string& outer) {
    return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/';
  };
  return inside(x, y) || inside(y, x);
}

bool safeLocalizedText(std::string_view text) {
  // An all-ASCII text is valid UTF-8 and already in NFC: only its bytes
  // need looking at (two passes that each run word by word beat one that
  // runs byte by byte).
  if (encoding::ASCIIPrefix(text) == text.size()) {
    return std::none_of(text.begin(), text.end(), [](char c) { return c < 0x20 || c == 0x7F || c == '<' || c == '>'; });
  }
  bool clean = everyRune(text, [](char32_t r) { return r == '<' || r == '>' || isControl(r) || isBidiControl(r); });
  if (!clean) return false;
  Result<bool> nfc = unicode::IsNFC(text);
  return nfc && *nfc;
}

bool safeRelativePath(std::string_view path) {
  if (path.empty() || path.size() > 512 || path[0] == '/') return false;
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find('/', start);
    std::string_view segment = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    for (char c : segment) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                c == '-';
      if (!ok) return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool safeArgvFragment(std::string_view text) {
  if (text.size() > 256) return false;
  return everyRune(text, isControl);
}

}  // namespace qb::gamehost::adapter
