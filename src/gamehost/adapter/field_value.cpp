/*
 * Turns one JSON value into the typed ConfigValue its field calls for, or an error for the first
 * rule it breaks. normalizeFieldValue branches on the field's ValueKind, tests the JSON type, then
 * hands text to checkStringConstraint and numbers read by numericValue to checkNumberConstraint.
 * Encoding and length are settled before a string's format is tried. Calls share only the two
 * constant compiled patterns.
 */
#include "gamehost/adapter/field_value.h"

#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding/utf8.h"
#include "base/unicode/unicode.h"

namespace qb::gamehost::adapter {

namespace {

const re2::RE2& asciiToken() {
  static const re2::RE2 pattern("[A-Za-z0-9][A-Za-z0-9._:+-]*");
  return pattern;
}

const re2::RE2& fileNameToken() {
  // The optional group lets one character stand alone and keeps a dot from ending a longer name:
  // "a" and "a.b" match, "name." does not.
  static const re2::RE2 pattern("[A-Za-z0-9](?:[A-Za-z0-9._+-]*[A-Za-z0-9_+-])?");
  return pattern;
}

// Names Windows keeps for devices, whatever follows the first dot.
bool reservedStem(std::string_view name) {
  // Without a dot, find gives npos and the whole name is the stem. "NUL.tar.gz" gives "NUL", and
  // upper-casing makes "con.txt" match as well, since Windows ignores case here.
  std::string stem(name.substr(0, name.find('.')));
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  // The size test spares longer names: "Lpt1" is reserved, "com10" is not.
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' && stem[3] <= '9';
}

Error checkDecimalIDsCSV(std::string_view text) {
  std::vector<std::string_view> entries;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    entries.push_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
    // The 101st entry already proves the list too long, so a huge text is not split to its end.
    if (entries.size() > 100) break;
  }
  if (entries.size() > 100) return Error::New("decimal ID list exceeds 100 entries");
  std::set<std::string_view> seen;
  for (std::string_view e : entries) {
    // An empty text or a stray comma yields an empty entry, which is refused before e[0] is read.
    if (e.empty() || e.size() > 20 || e[0] < '1' || e[0] > '9') {
      return Error::New("decimal ID must be positive and have no leading zeros");
    }
    for (char c : e.substr(1)) {
      if (c < '0' || c > '9') return Error::New("decimal ID contains a non-digit character");
    }
    // Digit strings of equal length sort as their numbers do, so comparing text avoids an
    // overflowing conversion. Shorter ones always fit.
    if (e.size() == 20 && e > std::string_view("18446744073709551615")) {
      return Error::New("decimal ID exceeds the uint64 range");
    }
    // With leading zeros refused, each number has one spelling, so equal text is the same as equal
    // value.
    if (!seen.insert(e).second) return Error::New("decimal ID list contains a duplicate");
  }
  return {};
}

Error checkStringConstraint(const std::string& text, const std::optional<StringConstraints>& constraints) {
  Result<bool> nfc = unicode::IsNFC(text);
  // A field without constraints is refused here too, which lets the lines below dereference them.
  if (!constraints || !nfc || !*nfc) return Error::New("value must be valid NFC UTF-8");
  auto length = static_cast<std::int64_t>(encoding::CountCodePoints(text));
  if (length < constraints->MinLength || length > constraints->MaxLength) {
    return Error::New("value length is outside the allowed range");
  }
  // A format matching none of these branches, such as "PLAIN", gets only the NFC and length
  // checks.
  if (constraints->Format == "ASCII_TOKEN" && !re2::RE2::FullMatch(text, asciiToken())) {
    return Error::New("value does not match the ASCII token grammar");
  }
  if (constraints->Format == "FILE_NAME_TOKEN" && (!re2::RE2::FullMatch(text, fileNameToken()) || reservedStem(text))) {
    return Error::New("value is not a portable file name token");
  }
  if (constraints->Format == "DECIMAL_IDS_CSV") return checkDecimalIDsCSV(text);
  return {};
}

Error checkNumberConstraint(double value, const std::optional<NumberConstraints>& constraints) {
  if (!constraints || value < constraints->Minimum || value > constraints->Maximum) {
    return Error::New("value is outside the allowed range");
  }
  // Steps count from Minimum, not zero: with minimum 0.5 and step 0.25, 1.75 is 5 steps and
  // passes, 1.8 is 5.2 and fails. The tolerance grows with the count to absorb rounding in the
  // division.
  double steps = (value - constraints->Minimum) / constraints->Step;
  double nearest = std::round(steps);
  double tolerance = 1e-9 * std::max(1.0, std::fabs(steps));
  // Written as a negated <= so that a NaN, as a zero step produces, is refused.
  if (!(std::fabs(steps - nearest) <= tolerance)) return Error::New("value does not satisfy the configured step");
  return {};
}

}  // namespace

std::optional<double> numericValue(const json::Value& value) {
  if (!value.is_number()) return std::nullopt;
  const std::string& text = value.number_text();
  char* end = nullptr;
  // strtod leaves errno alone on success, so an old ERANGE would otherwise reject a good number.
  errno = 0;
  double d = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || errno == ERANGE) return std::nullopt;
  return d;
}

Result<ConfigValue> normalizeFieldValue(const json::Value& value, const Field& field) {
  if (value.is_null()) return Fail(Error::New("null is not a scalar value"));
  const std::string& kind = field.ValueKind;
  if (kind == "ENUM") {
    if (!value.is_string()) return Fail(Error::New("enum value must be a string"));
    for (const EnumOption& o : field.EnumOptions) {
      if (o.Value == value.string_value()) return ConfigValue(value.string_value());
    }
    return Fail(Error::New("enum value is not declared"));
  }
  if (kind == "STRING") {
    if (!value.is_string()) return Fail(Error::New("value must be a string"));
    QB_CHECK(checkStringConstraint(value.string_value(), field.StringConstraints));
    return ConfigValue(value.string_value());
  }
  if (kind == "BOOLEAN") {
    if (!value.is_bool()) return Fail(Error::New("value must be boolean"));
    return ConfigValue(value.bool_value());
  }
  if (kind == "DECIMAL") {
    std::optional<double> d = numericValue(value);
    if (!d || !std::isfinite(*d)) return Fail(Error::New("value must be a finite number"));
    QB_CHECK(checkNumberConstraint(*d, field.NumberConstraints));
    return ConfigValue(*d);
  }
  if (kind == "INTEGER") {
    std::optional<double> d = numericValue(value);
    // The bound must hold before the cast to int64 below. 2^53 is refused, as 2^53 + 1 would round
    // to the same double.
    if (!d || !std::isfinite(*d) || *d != std::trunc(*d) || std::fabs(*d) > static_cast<double>(maximumSafeInteger)) {
      return Fail(Error::New("value must be a JavaScript-safe integer"));
    }
    QB_CHECK(checkNumberConstraint(*d, field.NumberConstraints));
    return ConfigValue(static_cast<std::int64_t>(*d));
  }
  return Fail(Error::New("field value kind is unknown"));
}

}  // namespace qb::gamehost::adapter
