// Helpers shared by the reader, the writer and the typed binding; not for
// use outside base/json.
#pragma once

#include <string>
#include <string_view>

namespace qb::json::detail {

// A byte as Go's scanner names it in a syntax error: 'x', '\n', '\x01'.
std::string QuoteChar(unsigned char c);

// A text double-quoted for an error message, in the manner of Go's %q.
std::string GoQuote(std::string_view s);

}  // namespace qb::json::detail
