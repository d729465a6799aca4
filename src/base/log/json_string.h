// The JSON string encoder of the log records, kept apart so it can give way
// to the shared JSON writer once that exists.
#pragma once

#include <string>
#include <string_view>

namespace qb::log {

// Appends s as a quoted JSON string the way Go's slog JSON handler writes
// one: '"' and '\\' escaped, \n \r \t by name, other C0 controls as \u00XX,
// U+2028 and U+2029 as \u2028 and \u2029, each byte of invalid UTF-8 as
// \ufffd. '<', '>' and '&' stay as they are (slog does not apply the HTML
// escaping of encoding/json's Marshal); escape_html turns it on.
void appendJSONString(std::string& out, std::string_view s, bool escape_html = false);

}  // namespace qb::log
