/*
 * Checks the text fields of signed distribution objects: named patterns, base64, UTC times, https
 * URLs, relative paths, bounded decimals and version ranges. Matches is the base of the decimal,
 * time and version checks, which add what a pattern cannot express, such as overflow or order. The
 * URL and path checks walk the text by hand and share split, and pathCleanASCII serves as the URL
 * check's test of normal form. The only shared state is a table of compiled patterns, built on
 * first use and constant afterwards.
 */
#include "gamehost/adapter/distribution/validators.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "base/uuid/uuid.h"
#include "base/encoding/base64.h"
#include "base/encoding/utf8.h"
#include "base/time/format.h"
#include "gamehost/adapter/distribution/errors.h"

namespace qb::gamehost::distribution {

namespace {

// Both limits count bytes, not characters.
constexpr std::size_t kMaxCertificateURL = 2048;
constexpr std::size_t kMaxRelativePath = 512;

// Matches uses the Pattern value as an index into this table, so the rows must stay in the order
// of the enum. The patterns carry no anchors because FullMatch already demands the whole text.
constexpr std::array<const char*, 12> kPatterns = {
    "[A-Za-z_][A-Za-z0-9_-]{0,127}",
    "[A-Za-z0-9._-]{1,128}",
    "[A-Za-z0-9][A-Za-z0-9._:-]{0,127}",
    "[A-Za-z0-9][A-Za-z0-9._-]{0,63}",
    "[a-z0-9][a-z0-9._-]{0,63}",
    "[a-f0-9]{64}",
    "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z",
    "[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}",
    "(0|[1-9][0-9]{0,9})",
    "(0|[1-9][0-9]{0,19})",
    "[0-9]+(\\.[0-9]+){0,3}",
    "[A-Za-z0-9][A-Za-z0-9._-]{0,254}",
};

// A function-local static is initialised once even when several threads arrive together. The
// pointers are there because an RE2 object can be neither copied nor moved.
const std::vector<std::unique_ptr<re2::RE2>>& compiled() {
  static const std::vector<std::unique_ptr<re2::RE2>> patterns = [] {
    std::vector<std::unique_ptr<re2::RE2>> out;
    for (const char* p : kPatterns) out.push_back(std::make_unique<re2::RE2>(p));
    return out;
  }();
  return patterns;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A URL path with its percent escapes decoded; nothing for a broken escape.
std::optional<std::string> unescapePath(std::string_view path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out.push_back(path[i]);
      continue;
    }
    // Both digits must exist: in "/%4" the escape starts at index 1, and 1 + 2 reaches the size of
    // 3, so it is refused.
    if (i + 2 >= path.size()) return std::nullopt;
    const int hi = hexValue(path[i + 1]);
    const int lo = hexValue(path[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For %41 this is 4 * 16 + 1 = 65, the letter A.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// The pattern settles the form (digits only, no leading zero) and from_chars the range. 4294967296
// has ten digits and matches the uint32 pattern, but overflows and is refused; 4294967295 passes.
template <class U>
bool decimalAtMost(std::string_view text, Pattern pattern) {
  if (!Matches(pattern, text)) return false;
  U value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// Text without a leading number counts as 0, and a number too large for int64 as the largest
// int64, so an overlong component sorts high instead of failing.
std::int64_t component(std::string_view text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::int64_t>::max();
  if (ec != std::errc()) return 0;
  return v;
}

// The parts are views into text, which must outlive them. Empty parts are kept: "/a" gives "" and
// "a", and an empty text gives one empty part. safeRelativePath relies on this to notice doubled
// and trailing slashes.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(sep, start);
    out.push_back(text.substr(start, at == std::string_view::npos ? text.npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

}  // namespace

bool Matches(Pattern pattern, std::string_view text) {
  // UUIDs are answered by the uuid library and do not reach the pattern table.
  if (pattern == Pattern::UUIDv7) return uuid::ValidCanonicalV7(text);
  return re2::RE2::FullMatch(text, *compiled()[static_cast<std::size_t>(pattern)]);
}

// A negative size accepts any length; otherwise the decoded byte count must be exact.
Result<encoding::Bytes> decodeBase64(std::string_view text, std::ptrdiff_t size) {
  Result<encoding::Bytes> bytes = encoding::StdEncoding.Decode(text);
  if (!bytes || (size >= 0 && bytes->size() != static_cast<std::size_t>(size))) return Fail(ErrInvalid);
  return bytes;
}

Result<Time> parseUTCSecond(std::string_view text) {
  // RFC 3339 also allows fractions and offsets, so the pattern narrows the form before parsing.
  // Year 0000 fits the pattern and is refused separately.
  if (!Matches(Pattern::UTCSecond, text) || text.substr(0, 4) == "0000") return Fail(ErrInvalid);
  Result<Time> t = ParseRFC3339(text);
  if (!t) return Fail(ErrInvalid);
  return t;
}

bool validHTTPSCertificateURL(std::string_view text) {
  if (text.empty() || text.size() > kMaxCertificateURL) return false;
  for (char c : text) {
    // A URL parser refuses control characters; space, tab and backslash are
    // refused here on purpose.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ' || c == '\\') return false;
  }
  constexpr std::string_view scheme = "https://";
  if (text.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    const char c = text[i];
    // The scheme may be in either case, whereas the host below must be lower-case.
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != scheme[i]) return false;
  }
  const std::string_view rest = text.substr(scheme.size());
  if (rest.find_first_of("?#") != std::string_view::npos) return false;  // no query, no fragment
  const std::size_t slash = rest.find('/');
  const std::string_view host = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // Refuses user information and percent escapes in the host.
  if (host.empty() || host.find_first_of("@%") != std::string_view::npos) return false;
  for (char c : host) {
    if (c >= 'A' && c <= 'Z') return false;
  }
  // The port, if any, is digits (an IPv6 literal keeps its colons inside brackets).
  const std::size_t bracket = host.rfind(']');
  // A bracket may only open the host and must be closed.
  if (host.find('[') != std::string_view::npos && (host.front() != '[' || bracket == std::string_view::npos)) {
    return false;
  }
  const std::size_t colon = host.rfind(':');
  // In "[::1]:443" the last colon (5) follows the bracket (4), so a port is read. In "[::1]" the
  // last colon (2) lies inside, and the bracket must then end the host.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    if (colon == 0) return false;
    for (char c : host.substr(colon + 1)) {
      if (!isDigit(c)) return false;
    }
  } else if (host.front() == '[' && bracket != host.size() - 1) {
    return false;
  }
  std::optional<std::string> decoded = unescapePath(path);
  if (!decoded) return false;
  for (char c : *decoded) {
    // Runs on the decoded path, so %20 is refused like a plain space. Bytes above 127 fail whether
    // char is signed (negative) or unsigned (over 126).
    if (c < 33 || c > 126) return false;
  }
  if (decoded->empty()) return true;
  // Refuses two dots anywhere, even within a name or written as %2e%2e. The comparison refuses
  // doubled slashes, "." segments and a trailing slash: "/a/" cleans to "/a". A lone "/" passes.
  return decoded->find("..") == std::string::npos && pathCleanASCII(*decoded) == *decoded;
}

// Drops empty and "." segments, so "/a//./b/" becomes "/a/b". It does not resolve "..", which
// callers must refuse themselves.
std::string pathCleanASCII(std::string_view text) {
  std::string out;
  for (std::string_view segment : split(text, '/')) {
    if (segment.empty() || segment == ".") continue;
    if (!out.empty()) out.push_back('/');
    out.append(segment);
  }
  // Splitting turned the leading slash into an empty segment, which the loop skipped.
  if (!text.empty() && text.front() == '/') out.insert(out.begin(), '/');
  return out;
}

// "bin/java" passes; "bin/" and "bin//java" fail on an empty segment. Backslash and colon are
// outside the allowed characters, which rules out Windows drive paths.
bool safeRelativePath(std::string_view path) {
  if (path.empty() || path.size() > kMaxRelativePath || path.front() == '/') return false;
  for (std::string_view segment : split(path, '/')) {
    if (segment.empty() || segment == "." || segment == "..") return false;
    for (char c : segment) {
      if (!isAlnum(c) && c != '.' && c != '_' && c != '+' && c != '-') return false;
    }
  }
  return true;
}

bool validUint32Decimal(std::string_view text) { return decimalAtMost<std::uint32_t>(text, Pattern::Uint32Decimal); }

bool validUint64Decimal(std::string_view text) { return decimalAtMost<std::uint64_t>(text, Pattern::Uint64Decimal); }

// Compares numbers, not text, so 1.10 is above 1.9. The shorter version is filled up with zeros,
// which makes 1.2 equal to 1.2.0.
int compareVersionComponents(std::string_view left, std::string_view right) {
  const std::vector<std::string_view> a = split(left, '.');
  const std::vector<std::string_view> b = split(right, '.');
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::int64_t x = i < a.size() ? component(a[i]) : 0;
    const std::int64_t y = i < b.size() ? component(b[i]) : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// The patterns come first, so that only digits and dots are compared. The minimum must be strictly
// lower: 1.2 to 1.2.0 is an empty range and refused.
bool validVersionRange(std::string_view minimum, std::string_view exclusiveMaximum) {
  return Matches(Pattern::VersionComponent, minimum) && Matches(Pattern::VersionComponent, exclusiveMaximum) &&
         compareVersionComponents(minimum, exclusiveMaximum) == -1;
}

std::size_t codePoints(std::string_view text) { return encoding::CountCodePoints(text); }

}  // namespace qb::gamehost::distribution
