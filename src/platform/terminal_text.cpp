/*
 * Runs each byte through a state machine that copies text to out and swallows escape sequences.
 * State, collected parameters and row tracking persist between Feed calls, so one filter must
 * serve one stream, in order. With cursor lines on, a finished control sequence goes to moveRow,
 * which updates the row and has leaveRow emit the boundary.
 */
#include "platform/terminal_text.h"

#include <charconv>

namespace qb::platform {

void TerminalTextFilter::leaveRow(std::string& out) {
  if (textOnRow_) out.push_back(kTerminalRowBoundary);
  textOnRow_ = false;
}

void TerminalTextFilter::moveRow(char final_byte, std::string& out) {
  std::string_view first = std::string_view(parameters_).substr(0, parameters_.find(';'));
  long v = 0;
  if (!first.empty()) {
    std::string_view digits = first;
    if (digits.front() == '+') digits.remove_prefix(1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // A count such as "?5", or one too large for long, returns before row_ changes or a boundary
    // is written.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return;
  }
  if (v > 32767) v = 32767;
  long n = v < 1 ? 1 : v;
  long before = row_;
  switch (final_byte) {
    case 'A':
    case 'F': row_ = row_ - n < 0 ? 0 : row_ - n; break;
    case 'B':
    case 'E': row_ += n; break;
    case 'H':
    case 'f':
    // Rows count from 0 here but from 1 in the sequence: "5;1" gives v = 5 and row_ = 4.
    case 'd': row_ = v < 2 ? 0 : v - 1; break;
    case 'S':
    // Scrolling leaves row_ as it was, so the comparison below would miss it.
    case 'T': leaveRow(out); return;
    default: return;
  }
  if (row_ != before) leaveRow(out);
}

void TerminalTextFilter::Feed(std::string_view chunk, std::string& out) {
  for (char c : chunk) {
    switch (state_) {
      case State::Text:
        if (c == '\x1b') {
          state_ = State::Escape;
          break;
        }
        out.push_back(c);
        if (c == '\n') {
          ++row_;
          // The newline already separates the rows, so a later move adds no boundary.
          textOnRow_ = false;
        } else if (c != '\r') {
          textOnRow_ = true;
        }
        break;
      case State::Escape:
        if (c == '(' || c == ')' || c == '*' || c == '+') {
          state_ = State::Designate;
        } else if (c == '[') {
          state_ = State::Control;
          parameters_.clear();
        } else if (c == 'P' || c == ']' || c == '^' || c == '_') {
          state_ = State::String;
        } else {
          state_ = State::Text;
          if (cursorLines_ && (c == 'D' || c == 'E')) {
            leaveRow(out);
            ++row_;
          }
        }
        break;
      case State::Designate: state_ = State::Text; break;
      case State::Control:
        if (c >= 0x40 && c <= 0x7e) {
          state_ = State::Text;
          if (cursorLines_) moveRow(c, out);
        } else if (parameters_.size() < 32) {
          parameters_.push_back(c);
        }
        break;
      case State::String:
        if (c == '\x07') {
          state_ = State::Text;
        } else if (c == '\x1b') {
          state_ = State::StringEscape;
        }
        break;
      case State::StringEscape:
        if (c == '\\') {
          state_ = State::Text;
        } else if (c != '\x1b') {
          state_ = State::String;
        }
        break;
    }
  }
}

}  // namespace qb::platform
