// Names as an operator pastes them: a message that tells root what to run
// holds the names of files another account may have chosen, so each name
// goes into the command as one inert word, or the message offers no command.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::strings {

// The name as one word of a POSIX shell command line: the whole name in
// single quotes, each single quote in it written as '\'' (end the quotes, an
// escaped quote, quote again). Inside single quotes no shell expands
// anything, so `$(…)`, a backquote, `~`, blanks and globs stay bytes of the
// name. Nothing when the name holds a control character (a line feed, a tab,
// an escape, DEL): a terminal or a paste changes such a name before the
// shell reads it, so the caller prints the name escaped (EscapedName) and
// no command for it.
std::optional<std::string> ShellWord(std::string_view name);

// The name on one line of a message, for reading: each control character
// (below 0x20, and 0x7f) as \xHH and a backslash as \\, every other byte as
// it is.
std::string EscapedName(std::string_view name);

// A command for root to paste: pattern with each "{}" in turn the ShellWord
// of the next name (so the pattern puts "--" before names a program could
// take for options). Nothing when a name holds a control character: the
// message then names it escaped and offers no command.
//
//   ShellCommand("rm -r -- {}", {path})  // "rm -r -- '/var/lib/x'\''y'"
std::optional<std::string> ShellCommand(std::string_view pattern, std::initializer_list<std::string_view> names);
std::optional<std::string> ShellCommand(std::string_view pattern, const std::vector<std::string>& names);

// The command as a message gives it, in parentheses, or in its place the
// note that no command is given for a name holding a control character.
std::string CommandInMessage(const std::optional<std::string>& command);

}  // namespace qb::strings
