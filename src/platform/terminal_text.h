// Removes terminal control sequences from a byte stream that a program wrote
// to a terminal (a pseudo-terminal's output), keeping the plain text in
// order. With cursor lines on, a cursor movement that leaves a row holding
// text becomes a record separator (0x1E), so that a program redrawing its
// line in place still yields one line per row it left.
#pragma once

#include <string>
#include <string_view>

namespace qb::platform {

inline constexpr char kTerminalRowBoundary = '\x1e';

class TerminalTextFilter {
 public:
  explicit TerminalTextFilter(bool cursor_lines = false) : cursorLines_(cursor_lines) {}

  // Appends the text of chunk to out; sequences split across chunks are
  // carried over.
  void Feed(std::string_view chunk, std::string& out);

 private:
  enum class State { Text, Escape, Designate, Control, String, StringEscape };
  void moveRow(char final_byte, std::string& out);
  void leaveRow(std::string& out);

  bool cursorLines_;
  State state_ = State::Text;
  std::string parameters_;
  long row_ = 0;
  bool textOnRow_ = false;
};

}  // namespace qb::platform
