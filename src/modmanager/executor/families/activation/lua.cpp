// The Lua literal renderer. It reads only a data-only subset of Lua: one
// returned table of string-keyed entries whose values are booleans, strings
// or nested tables of values, with line comments between entries. Anything
// else (numbers, identifiers, calls, long brackets) is refused, so no code in
// the file is ever reinterpreted or rewritten.
#include <set>

#include "modmanager/executor/families/activation/internal.h"

namespace qb::modmanager::executor::families::activation {
namespace {

// Writes the inside of a double-quoted literal, without the quotes, so renderLua can also use it
// for keys. Control bytes become exactly three decimal digits: a line feed followed by the digit 1
// gives \0101, where a shorter \101 would read back as the letter e. Bytes from 128 up are copied
// as they are.
void appendLuaContent(std::string& out, std::string_view text) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 32 || c == 127) {
      out.push_back('\\');
      out.push_back(static_cast<char>('0' + c / 100));
      out.push_back(static_cast<char>('0' + (c / 10) % 10));
      out.push_back(static_cast<char>('0' + c % 10));
    } else if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else {
      out.push_back(ch);
    }
  }
}

void appendLuaString(std::string& out, std::string_view text) {
  out.push_back('"');
  appendLuaContent(out, text);
  out.push_back('"');
}

// A cursor over the file. Methods that return false may leave it in the middle of a construct, so
// the parse has to be abandoned at the first failure.
struct luaParser {
  std::string_view input;
  std::size_t at = 0;
  // Offset of the returned table's closing brace, set by document; renderLua inserts missing
  // entries there.
  std::size_t closeAt = 0;

  bool blank(char c) const { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  void space() {
    while (at < input.size() && blank(input[at])) ++at;
  }
  // A plain prefix test that moves the cursor only on a match. It doesn't check for a word end:
  // truex passes as true here and is refused by the caller, which then expects a comma or brace.
  bool take(std::string_view token) {
    if (!input.substr(at).starts_with(token)) return false;
    at += token.size();
    return true;
  }
  bool peek(char c) const { return at < input.size() && input[at] == c; }

  bool trivia() {
    for (;;) {
      space();
      if (!take("--")) return true;
      // A long comment or long bracket could hide anything.
      if (peek('[')) return false;
      while (at < input.size() && input[at] != '\r' && input[at] != '\n') ++at;
    }
  }

  // Expects the cursor just after the backslash and appends the one byte the escape stands for, so
  // \065 appends A.
  bool escape(std::string& out) {
    if (at >= input.size()) return false;
    char c = input[at];
    switch (c) {
      case '"': case '\'': case '\\': out.push_back(c); ++at; return true;
      case 'a': out.push_back('\a'); ++at; return true;
      case 'b': out.push_back('\b'); ++at; return true;
      case 'f': out.push_back('\f'); ++at; return true;
      case 'n': out.push_back('\n'); ++at; return true;
      case 'r': out.push_back('\r'); ++at; return true;
      case 't': out.push_back('\t'); ++at; return true;
      case 'v': out.push_back('\v'); ++at; return true;
      default: break;
    }
    if (at + 3 > input.size()) return false;
    int value = 0;
    for (int i = 0; i < 3; ++i) {
      char d = input[at + i];
      if (d < '0' || d > '9') return false;
      value = value * 10 + (d - '0');
    }
    // Exactly three digits: Lua would read a fourth digit as part of a
    // shorter escape, and fewer digits are read differently by versions.
    if (value > 255) return false;
    at += 3;
    out.push_back(static_cast<char>(value));
    return true;
  }

  bool quoted(std::string& out) {
    if (!peek('"') && !peek('\'')) return false;
    char quote = input[at++];
    while (at < input.size()) {
      auto c = static_cast<unsigned char>(input[at]);
      if (c == static_cast<unsigned char>(quote)) {
        ++at;
        return true;
      }
      // Raw control bytes, tabs and line breaks included, are refused inside a string; they have
      // to be written as escapes.
      if (c < 32 || c == 127) return false;
      if (c == '\\') {
        ++at;
        if (!escape(out)) return false;
        continue;
      }
      out.push_back(static_cast<char>(c));
      ++at;
    }
    return false;
  }

  // The returned table is level one, hence document's call with 1. At the depth limit an opening
  // brace is no longer taken, so the call falls through to quoted and fails. Nested tables use
  // space, not trivia, so a comment inside one is refused; a trailing comma is accepted.
  bool value(std::size_t depth) {
    if (take("true") || take("false")) return true;
    if (depth < maxActivationDepth && take("{")) {
      space();
      if (!peek('}')) {
        for (;;) {
          if (!value(depth + 1)) return false;
          space();
          if (peek('}')) break;
          if (!take(",")) return false;
          space();
          if (peek('}')) break;
        }
      }
      return take("}");
    }
    std::string ignored;
    return quoted(ignored);
  }

  bool document(std::map<std::string, span>& entries, bool& trailingComma) {
    if (!trivia() || !take("return") || !trivia() || !take("{") || !trivia()) return false;
    trailingComma = false;
    while (!peek('}')) {
      if (!take("[")) return false;
      space();
      std::string key;
      if (!quoted(key)) return false;
      space();
      if (!take("]")) return false;
      space();
      if (!take("=")) return false;
      space();
      std::size_t start = at;
      if (!value(1)) return false;
      // Keys are compared after decoding, so "\065" and 'A' count as the same key and the file is
      // refused. The span ends before any trivia, which keeps a comment behind the value out of
      // the replaced bytes.
      if (!entries.emplace(key, span{start, at}).second) return false;
      if (!trivia()) return false;
      if (take(",")) {
        trailingComma = true;
        if (!trivia()) return false;
        continue;
      }
      trailingComma = false;
      break;
    }
    // Trivia has been skipped by now, so text inserted here can't land inside a line comment that
    // follows the last entry.
    closeAt = at;
    if (!take("}") || !trivia()) return false;
    return at == input.size();
  }
};

}  // namespace

// Writes no blanks, since renderLua compares this text byte for byte with what the file holds.
std::string encodeLuaValue(const Value& value) {
  if (const bool* b = std::get_if<bool>(&value)) return *b ? "true" : "false";
  std::string out;
  if (const auto* s = std::get_if<std::string>(&value)) {
    appendLuaString(out, *s);
    return out;
  }
  out.push_back('{');
  bool first = true;
  for (const std::string& item : std::get<std::vector<std::string>>(value)) {
    if (!first) out.push_back(',');
    first = false;
    appendLuaString(out, item);
  }
  out.push_back('}');
  return out;
}

Result<std::string> renderLua(std::string_view input, const std::vector<replacement>& fields, std::int64_t limit) {
  luaParser parser{input};
  std::map<std::string, span> entries;
  bool trailingComma = false;
  if (!parser.document(entries, trailingComma)) return Fail(fileConflict());
  std::vector<edit> edits;
  std::string additions;
  for (const replacement& r : fields) {
    auto found = entries.find(r.ref);
    if (found != entries.end()) {
      span s = found->second;
      // The comparison is textual: 'x' in the file is rewritten as "x" although both mean the same
      // string.
      if (input.substr(s.start, s.end - s.start) != r.encoded) edits.push_back(edit{s, r.encoded});
      continue;
    }
    // A separator is needed once, when the last existing entry has no comma of its own. Adding b
    // to {["a"]=true} inserts ,["b"]=true, before the brace; each added entry brings its own
    // trailing comma.
    if (additions.empty() && !entries.empty() && !trailingComma) additions.push_back(',');
    additions += "[\"";
    appendLuaContent(additions, r.ref);
    additions += "\"]=";
    additions += r.encoded;
    additions.push_back(',');
  }
  if (!additions.empty()) edits.push_back(edit{span{parser.closeAt, parser.closeAt}, std::move(additions)});
  return applyEdits(input, std::move(edits), limit);
}

}  // namespace qb::modmanager::executor::families::activation
