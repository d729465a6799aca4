#include "gamehost/platform/terminal_text.h"

#include <charconv>

#include "gamehost/console/line_writer.h"

namespace qb::gamehost::platform {
namespace {

constexpr char kEsc = 0x1B;
constexpr char kBel = 0x07;
constexpr std::size_t kMaxParameters = 32;
constexpr int kMaxCount = 32767;

}  // namespace

void terminalTextReader::leaveRow(std::string& out) {
  if (textOnRow_) out.push_back(console::SoftLineBoundary);
  textOnRow_ = false;
}

bool terminalTextReader::moveRow(char final_byte) {
  std::string_view first = std::string_view(parameters_).substr(0, parameters_.find(';'));
  int value = 0;
  if (!first.empty()) {
    std::string_view digits = first;
    if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
    if (digits.empty()) return false;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
    }
    long long v = 0;
    for (char c : digits) {
      v = v * 10 + (c - '0');
      if (v > kMaxCount) v = kMaxCount + 1LL;
    }
    if (first.front() == '-') v = -v;
    value = static_cast<int>(v > kMaxCount ? kMaxCount : v);
  }
  const int count = value < 1 ? 1 : value;
  const int before = row_;
  switch (final_byte) {
    case 'A':
    case 'F':
      row_ = row_ - count < 0 ? 0 : row_ - count;
      break;
    case 'B':
    case 'E':
      row_ += count;
      break;
    case 'H':
    case 'f':
    case 'd':
      row_ = value < 2 ? 0 : value - 1;
      break;
    case 'S':
    case 'T':
      return textOnRow_;  // a scroll always leaves the row
    default:
      return false;
  }
  return textOnRow_ && row_ != before;
}

std::string terminalTextReader::Filter(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (char c : input) {
    switch (state_) {
      case state::Text:
        if (c == kEsc) {
          state_ = state::Escape;
        } else {
          out.push_back(c);
          if (c == '\n') {
            ++row_;
            textOnRow_ = false;
          } else if (c != '\r') {
            textOnRow_ = true;
          }
        }
        break;
      case state::Escape:
        if (c == '(' || c == ')' || c == '*' || c == '+') {
          state_ = state::Designate;
        } else if (c == '[') {
          parameters_.clear();
          state_ = state::Control;
        } else if (c == 'P' || c == ']' || c == '^' || c == '_') {
          state_ = state::String;
        } else {
          state_ = state::Text;
          if (cursorLines_ && (c == 'D' || c == 'E')) {
            leaveRow(out);
            ++row_;
          }
        }
        break;
      case state::Designate:
        state_ = state::Text;
        break;
      case state::Control:
        if (c >= 0x40 && c <= 0x7E) {
          state_ = state::Text;
          if (cursorLines_ && moveRow(c)) leaveRow(out);
        } else if (parameters_.size() < kMaxParameters) {
          parameters_.push_back(c);
        }
        break;
      case state::String:
        if (c == kBel) {
          state_ = state::Text;
        } else if (c == kEsc) {
          state_ = state::StringEscape;
        }
        break;
      case state::StringEscape:
        if (c == '\\') {
          state_ = state::Text;
        } else if (c != kEsc) {
          state_ = state::String;
        }
        break;
    }
  }
  return out;
}

}  // namespace qb::gamehost::platform
