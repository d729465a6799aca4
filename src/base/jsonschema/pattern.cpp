// JSON Schema patterns are ECMA-262 regular expressions; RE2 runs them. The
// two agree on most syntax, and where they differ in what a pattern means
// the ECMA-262 meaning is written out in RE2 terms here: \s and \S take
// ECMA-262's white space and line terminators (RE2's \s is ASCII only),
// \cX is the control character X mod 32, \p{...} takes the long general
// category names, and "." matches no line terminator (RE2's stops at "\n"
// only). \d and \w are ASCII in both.
#include <map>

#include "base/jsonschema/internal.h"

namespace qb::jsonschema::detail {

namespace {

// ECMA-262 WhiteSpace and LineTerminator, as the body of an RE2 class.
constexpr std::string_view kSpace =
    "\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}"
    "\\x{205F}\\x{3000}\\x{FEFF}";

const std::map<std::string, std::string, std::less<>>& categoryNames() {
  static const std::map<std::string, std::string, std::less<>> kNames = {
      {"Letter", "L"},           {"Uppercase_Letter", "Lu"},    {"Lowercase_Letter", "Ll"},
      {"Titlecase_Letter", "Lt"}, {"Modifier_Letter", "Lm"},    {"Other_Letter", "Lo"},
      {"Mark", "M"},             {"Combining_Mark", "M"},       {"Nonspacing_Mark", "Mn"},
      {"Spacing_Mark", "Mc"},    {"Enclosing_Mark", "Me"},      {"Number", "N"},
      {"Decimal_Number", "Nd"},  {"digit", "Nd"},               {"Letter_Number", "Nl"},
      {"Other_Number", "No"},    {"Punctuation", "P"},          {"punct", "P"},
      {"Connector_Punctuation", "Pc"}, {"Dash_Punctuation", "Pd"}, {"Open_Punctuation", "Ps"},
      {"Close_Punctuation", "Pe"}, {"Initial_Punctuation", "Pi"}, {"Final_Punctuation", "Pf"},
      {"Other_Punctuation", "Po"}, {"Symbol", "S"},             {"Math_Symbol", "Sm"},
      {"Currency_Symbol", "Sc"}, {"Modifier_Symbol", "Sk"},     {"Other_Symbol", "So"},
      {"Separator", "Z"},        {"Space_Separator", "Zs"},     {"Line_Separator", "Zl"},
      {"Paragraph_Separator", "Zp"}, {"Other", "C"},            {"Control", "Cc"},
      {"cntrl", "Cc"},           {"Format", "Cf"},              {"Private_Use", "Co"},
      {"Surrogate", "Cs"},
  };
  return kNames;
}

}  // namespace

std::optional<std::string> ECMAToRE2(std::string_view p) {
  std::string out;
  bool in_class = false;
  for (size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      const char e = p[++i];
      if (e == 's') {
        out += in_class ? std::string(kSpace) : "[" + std::string(kSpace) + "]";
      } else if (e == 'S') {
        if (in_class) return std::nullopt;  // a negated set inside a class has no RE2 form
        out += "[^" + std::string(kSpace) + "]";
      } else if (e == 'c' && i + 1 < p.size() &&
                 ((p[i + 1] >= 'a' && p[i + 1] <= 'z') || (p[i + 1] >= 'A' && p[i + 1] <= 'Z'))) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\x{%02X}", p[++i] % 32);
        out += buf;
      } else if ((e == 'p' || e == 'P') && i + 1 < p.size() && p[i + 1] == '{') {
        const size_t close = p.find('}', i + 2);
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view name = p.substr(i + 2, close - i - 2);
        for (std::string_view prefix : {"General_Category=", "gc="}) {
          if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
        }
        for (std::string_view prefix : {"Script=", "sc=", "Script_Extensions=", "scx="}) {
          if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
        }
        const auto& names = categoryNames();
        const auto it = names.find(name);
        out += '\\';
        out += e;
        out += '{';
        out += it != names.end() ? it->second : std::string(name);
        out += '}';
        i = close;
      } else {
        out += '\\';
        out += e;
      }
      continue;
    }
    if (c == '[' && !in_class) {
      in_class = true;
      out += c;
      if (i + 1 < p.size() && p[i + 1] == '^') out += p[++i];
      // A "]" first in the class is a member in RE2, but ends an empty
      // class in ECMA-262, which RE2 cannot express.
      if (i + 1 < p.size() && p[i + 1] == ']') return std::nullopt;
      continue;
    }
    if (c == ']' && in_class) in_class = false;
    if (c == '.' && !in_class) {
      out += "[^\\n\\r\\x{2028}\\x{2029}]";  // ECMA-262's dot stops at every line terminator
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace qb::jsonschema::detail
