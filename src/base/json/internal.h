// Helpers shared by the reader, the writer and the typed binding; not for
// use outside base/json.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qb::json::detail {

// A byte as Go's scanner names it in a syntax error: 'x', '\n', '\x01'.
std::string QuoteChar(unsigned char c);

// A text double-quoted for an error message, in the manner of Go's %q:
// QuoteText with a byte that is not valid UTF-8 escaped.
std::string GoQuote(std::string_view s);

// The length of the run of bytes s starts with that a JSON string carries
// as they are: ASCII other than the controls, '"' and '\\' (and '<', '>',
// '&' when html is set). Looked at eight bytes at a time, since most text
// is such a run.
std::size_t PlainStringRun(std::string_view s, bool html);

}  // namespace qb::json::detail
