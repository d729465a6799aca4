// The lines of a file of log records as a reader takes them. A power cut can
// leave runs of NUL bytes in such a file where its data never reached the
// disk (a later run then wrote on after them): a run is no record's text. It
// is skipped, and it ends the line it cut into, so the record after it is
// read as the record it is.
//
//   log::ForEachLine(text, [&](std::string_view line, log::LineEnd end) {
//     if (end != log::LineEnd::Newline) return true;  // torn: skip it
//     ...;
//     return true;  // false stops
//   });
#pragma once

#include <functional>
#include <string_view>

namespace qb::log {

// How a line ended.
enum class LineEnd {
  Newline,  // at a newline, which the line leaves out
  NulRun,   // cut by a run of NUL bytes
  None,     // at the end of the text, without a newline
};

// Calls fn with each non-empty line cut by a NUL run and every other line
// (empty ones included) in order, until fn returns false.
void ForEachLine(std::string_view text, const std::function<bool(std::string_view line, LineEnd end)>& fn);

}  // namespace qb::log
