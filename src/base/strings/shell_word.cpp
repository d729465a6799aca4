/*
 * Renders names for shell commands and for reading, with one control-character test behind both
 * forms. Both command overloads share one template that walks pattern and names in step. A refusal
 * travels up as an empty optional, which the message function turns into its note.
 */
#include "base/strings/shell_word.h"

namespace qb::strings {

namespace {

// Takes unsigned char because plain char may be signed: a UTF-8 byte such as 0xc3 would then be
// negative and pass as below 0x20.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

std::optional<std::string> ShellWord(std::string_view name) {
  std::string word;
  word.reserve(name.size() + 2);
  word += '\'';
  for (char c : name) {
    if (isControl(static_cast<unsigned char>(c))) return std::nullopt;
    if (c == '\'') {
      word += "'\\''";
    } else {
      word += c;
    }
  }
  word += '\'';
  return word;
}

std::string EscapedName(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    // Doubled so that a name spelling out \x0a reads differently from one holding a line feed.
    if (c == '\\') {
      out += "\\\\";
    } else if (isControl(u)) {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

template <typename Names>
std::optional<std::string> fill(std::string_view pattern, const Names& names) {
  std::string command;
  auto name = names.begin();
  for (std::size_t at = 0;;) {
    const std::size_t hole = pattern.find("{}", at);
    // After a trailing hole, at equals the pattern's size, where substr still yields an empty
    // view.
    command.append(pattern.substr(at, hole == std::string_view::npos ? std::string_view::npos : hole - at));
    if (hole == std::string_view::npos) break;
    if (name == names.end()) return std::nullopt;  // a pattern with more holes than names prints nothing
    std::optional<std::string> word = ShellWord(*name++);
    if (!word) return std::nullopt;
    command += *word;
    // The search resumes in the pattern, not in command, so a "{}" inside a name is never filled.
    at = hole + 2;
  }
  if (name != names.end()) return std::nullopt;
  return command;
}

}  // namespace

std::optional<std::string> ShellCommand(std::string_view pattern, std::initializer_list<std::string_view> names) {
  return fill(pattern, names);
}

std::optional<std::string> ShellCommand(std::string_view pattern, const std::vector<std::string>& names) {
  return fill(pattern, names);
}

std::string CommandInMessage(const std::optional<std::string>& command) {
  if (command) return "(" + *command + ")";
  return "(no command is given: a name in it holds a control character, shown escaped here, which a terminal or a "
         "paste would change)";
}

}  // namespace qb::strings
