/*
 * Splits a text into INI value records and refuses it whole if one record could break out of its
 * value. ParseINIValues bounds the text, cuts it at line feeds and passes each piece to
 * validateINIValue, which also works alone. That check is a single pass over code points, tracking
 * quotes, parentheses and one level of square brackets.
 */
#include "gamehost/adapter/ini_values.h"

#include "base/encoding/utf8.h"

namespace qb::gamehost::adapter {

namespace {

constexpr std::size_t kMaxINIValueBytes = 16384;
constexpr std::size_t kMaxINIValueRecords = 512;
constexpr int kMaxINIValueDepth = 16;

// Unicode white space (Go's unicode.IsSpace).
bool isSpace(char32_t r) {
  switch (r) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

Result<std::vector<std::string>> ParseINIValues(std::string_view text) {
  if (text.empty()) return std::vector<std::string>{};
  // The limit counts bytes, not characters, and is tested first so that oversized text is not
  // scanned.
  if (text.size() > kMaxINIValueBytes || !encoding::ValidUTF8(text) || text.find('\r') != std::string_view::npos) {
    return Fail(Error::New("INI value records exceed the size limit or contain carriage returns"));
  }
  std::vector<std::string> records;
  for (std::size_t i = 0;;) {
    std::size_t j = text.find('\n', i);
    records.emplace_back(text.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    // After a final line feed, i equals the text's size; substr then gives an empty record, which
    // the check below refuses.
    i = j + 1;
  }
  if (records.size() > kMaxINIValueRecords) return Fail(Error::New("INI value records exceed 512 entries"));
  for (const std::string& r : records) QB_CHECK(validateINIValue(r));
  return records;
}

Error validateINIValue(std::string_view record) {
  auto runes = encoding::DecodeUTF8(record);
  if (!runes || runes->empty() || isSpace(runes->front()) || isSpace(runes->back())) {
    return Error::New("INI value record is empty or has surrounding whitespace");
  }
  bool quoted = false;
  bool escaped = false;
  int depth = 0;
  int brackets = 0;
  for (char32_t r : *runes) {
    // Runs before the quote handling, so quoting does not admit a tab or line feed.
    if (r <= 0xFF && encoding::IsControl(r)) return Error::New("INI value record contains control characters");
    if (quoted) {
      // An escaped character is skipped unread, so \" does not close the quote.
      if (escaped) {
        escaped = false;
      } else if (r == U'\\') {
        escaped = true;
      } else if (r == U'"') {
        quoted = false;
      }
      continue;
    }
    switch (r) {
      case U'"':
        quoted = true;
        break;
      case U'#':
      case U';':
        return Error::New("INI value record cannot introduce a comment");
      case U'(':
        // The 16th open parenthesis passes and the 17th fails.
        if (++depth > kMaxINIValueDepth) return Error::New("INI value record nesting exceeds 16 levels");
        break;
      case U')':
        // A parenthesis may not close over an open bracket, so "(a[0)]" fails though its counts
        // match.
        if (--depth < 0 || brackets > 0) return Error::New("INI value record delimiters are unbalanced");
        break;
      case U'=':
        if (depth == 0) return Error::New("INI value record cannot introduce an assignment");
        break;
      case U'[':
        // An index is allowed only inside parentheses and cannot nest: "(Items[0]=1)" passes,
        // "[0]" and "(a[b[c]])" do not.
        if (depth == 0 || brackets > 0) return Error::New("INI value record cannot introduce a section");
        ++brackets;
        break;
      case U']':
        if (brackets == 0) return Error::New("INI value record index is unbalanced");
        --brackets;
        break;
      default:
        break;
    }
  }
  if (quoted || escaped || depth != 0 || brackets != 0) {
    return Error::New("INI value record delimiters are incomplete");
  }
  return {};
}

}  // namespace qb::gamehost::adapter
