// The configuration document renderers: the render entries of one render
// action turned into the bytes of a game's configuration file, in one of
// seven formats ("INI", "XML", "JSON", "KEY_VALUE", "LINE_LIST",
// "UE_INI_STRUCT_V1", "JAVA_PROPERTIES_V1"). Pure: nothing is read or
// written, and the new document replaces the old file whole. Every error
// wraps ErrConfigRenderFailed; on an error no partial document is returned.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error/error.h"
#include "gamehost/adapter/render_action.h"

namespace qb::gamehost {

// The four canonical scalars.
using Scalar = std::variant<bool, std::int64_t, double, std::string>;

struct renderEntry {
  std::string key;      // destination key, or the advanced value's name
  std::string section;  // destination section; empty when not given and for advanced entries
  std::string kind;     // value encoding ("STRING", "ENUM" ...), or BOOLEAN/INTEGER/DECIMAL/STRING for advanced
  Scalar value;
  bool repeated = false;
};

// Plain text: true/false, decimal integers, the shortest float digits in the
// %g layout (plain for exponents -4 to 5: 100000, 2.5, 0.0001; else 1e+06,
// 1.5e-300), text unchanged.
std::string formatScalar(const Scalar& value);

// A struct property: True/False, decimal integers, floats with six fixed
// decimals, text quoted (backslashes doubled, quotes escaped) unless the kind
// is "ENUM".
std::string formatUEStructScalar(std::string_view kind, const Scalar& value);

// The Java properties escape of a text: \t \n \f \r, a backslash before
// ! # : = and \, a space escaped when it is the first byte or all spaces are
// escaped, printable ASCII as itself, everything else as \uXXXX (UTF-16).
std::string escapeJavaPropertiesText(std::string_view text, bool escape_all_spaces);

// Appends XML character data: " & ' < > as &#34; &amp; &#39; &lt; &gt;, each
// invalid UTF-8 byte as U+FFFD. A code point XML 1.0 does not allow (the C0
// controls other than tab, line feed and carriage return; U+FFFE, U+FFFF)
// is refused, since no reader would accept the file.
Error writeXMLText(std::string& buffer, std::string_view text);

// The document for the profile's renderer, from the mapped and the advanced
// entries, each list sorted by key.
Result<std::string> renderDocument(const std::vector<renderEntry>& mapped, const std::vector<renderEntry>& advanced,
                                   const adapter::ConfigRenderProfile& profile);

}  // namespace qb::gamehost
