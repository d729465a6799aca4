/*
 * Cuts the text front to back in one pass, handing out views into the caller's buffer, so nothing
 * is copied.
 */
#include "base/log/lines.h"

namespace qb::log {

void ForEachLine(std::string_view text, const std::function<bool(std::string_view line, LineEnd end)>& fn) {
  // The explicit length keeps the NUL in the set.
  constexpr std::string_view lineEnds("\n\0", 2);
  while (!text.empty()) {
    if (text.front() == '\0') {
      const std::size_t run = text.find_first_not_of('\0');
      text.remove_prefix(run == std::string_view::npos ? text.size() : run);
      continue;
    }
    const std::size_t end = text.find_first_of(lineEnds);
    if (end == std::string_view::npos) {
      (void)fn(text, LineEnd::None);
      return;
    }
    const bool newline = text[end] == '\n';
    if (!fn(text.substr(0, end), newline ? LineEnd::Newline : LineEnd::NulRun)) return;
    // A NUL stays in front for the next turn to skip with its run.
    text.remove_prefix(newline ? end + 1 : end);
  }
}

}  // namespace qb::log
