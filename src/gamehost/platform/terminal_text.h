// The text of a terminal stream: what a game run under the console helper
// prints through its pseudo-terminal, with the terminal's control sequences
// taken out before the console capture cuts it into lines. Cursor moves to
// another row become the console line writer's soft row boundary (0x1E), so
// a screen redrawn in place still reads as separate lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qb::gamehost::platform {

// Stateful across calls: a sequence split between two reads is still
// recognised. Not thread-safe; one per stream.
class terminalTextReader {
 public:
  explicit terminalTextReader(bool cursor_lines) : cursorLines_(cursor_lines) {}

  // The bytes of input that are text, in order, with row boundaries.
  std::string Filter(std::string_view input);

 private:
  enum class state { Text, Escape, Designate, Control, String, StringEscape };
  // Whether the control sequence with this final byte left the row.
  bool moveRow(char final_byte);
  void leaveRow(std::string& out);

  state state_ = state::Text;
  const bool cursorLines_;
  std::string parameters_;
  int row_ = 0;
  bool textOnRow_ = false;
};

}  // namespace qb::gamehost::platform
