/*
 * Builds the errors that tell a user why a settings file was refused and where. SettingsKeyRefused
 * ties a complaint to a key path; SettingsFileRefusal later recovers that key, or a byte offset,
 * from its cause with As. When only a key is known, the text is parsed again and searched for the
 * member, whose offset then becomes a line and column. The file-level errors also join
 * ErrSettingsFileRefused with the cause, so callers can match either.
 */
#include "base/json/settings_file.h"

#include "base/json/reader.h"
#include "base/json/value.h"

namespace qb::json {
namespace {

// Zero would not do as the mark for "unknown", being the offset of a fault at the first byte.
constexpr std::size_t kNoOffset = static_cast<std::size_t>(-1);

// The value at key path (steps split at '.'; a list is looked through, its
// first element holding the rest of the path taken), or the first member
// anywhere named by the path's last step when the path does not lead from
// the top (an unknown key names only itself).
const Value* findAt(const Value& v, std::string_view path) {
  // Tested before the list case, so a path that ends at a list yields the list and not its first
  // element.
  if (path.empty()) return &v;
  if (v.is_array()) {
    for (const Value& e : v.array()) {
      if (const Value* found = findAt(e, path)) return found;
    }
    return nullptr;
  }
  if (!v.is_object()) return nullptr;
  const std::size_t dot = path.find('.');
  const std::string_view step = path.substr(0, dot);
  // "a.b.c" gives the step "a" and the rest "b.c"; a last step leaves an empty rest, which ends
  // the descent in the next call.
  const std::string_view rest = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  for (const Member& m : v.object()) {
    if (m.key != step) continue;
    // A key may be repeated here, so a member that does not hold the rest of the path does not end
    // the search.
    if (const Value* found = findAt(m.value, rest)) return found;
  }
  return nullptr;
}

// Searches depth first in document order, testing a member's own key before looking inside its
// value.
const Value* findAnywhere(const Value& v, std::string_view key) {
  if (v.is_array()) {
    for (const Value& e : v.array()) {
      if (const Value* found = findAnywhere(e, key)) return found;
    }
  } else if (v.is_object()) {
    for (const Member& m : v.object()) {
      if (m.key == key) return &m.value;
      if (const Value* found = findAnywhere(m.value, key)) return found;
    }
  }
  return nullptr;
}

struct keyRefused {
  std::string key;
};

}  // namespace

Error SettingsKeyRefused(std::string key, std::string_view why, Error cause) {
  // The text must be made before the return, which moves both key and cause away.
  std::string text = key + " " + std::string(why);
  if (cause) text += ": " + cause.Message();
  return Error::Typed(std::move(text), keyRefused{std::move(key)}, std::move(cause));
}

Error SettingsFileRefusal(std::string_view file, std::string_view text, const Error& cause) {
  std::size_t offset = kNoOffset;
  std::string key;
  if (const ReadError* read = As<ReadError>(cause)) {
    offset = read->offset;
  } else if (const DecodeFault* fault = As<DecodeFault>(cause)) {
    key = fault->key;
    offset = fault->offset;
  } else if (const keyRefused* refused = As<keyRefused>(cause)) {
    key = refused->key;
  }
  if (offset == kNoOffset && !key.empty()) {
    ReadOptions lenient;
    lenient.allow_duplicate_keys = true;
    // If the text cannot be read even so, the offset stays unknown and the message names the key
    // alone.
    if (Result<Value> doc = Parse(text, lenient)) {
      const Value* at = findAt(*doc, key);
      if (at == nullptr) {
        const std::size_t dot = key.rfind('.');
        at = findAnywhere(*doc, dot == std::string::npos ? key : key.substr(dot + 1));
      }
      // The pointer leads into doc, which ends with this block, so only the number is kept.
      if (at != nullptr) offset = at->source_begin();
    }
  }
  std::string where;
  if (!key.empty()) where = "key " + key;
  // An offset equal to the size is valid: it marks an unexpected end of input.
  if (offset != kNoOffset && offset <= text.size()) {
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < offset; ++i) {
      if (text[i] == '\n') {
        ++line;
        column = 1;
      } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
        ++column;  // a column is a character, not a byte of one
      }
    }
    if (!where.empty()) where += ", ";
    where += "line " + std::to_string(line) + " column " + std::to_string(column);
  }
  // Stays true for a text of no bytes, so an empty file and one of only white space get the same
  // wording.
  bool blank = true;
  for (char c : text) blank = blank && (c == ' ' || c == '\t' || c == '\n' || c == '\r');
  const std::string what = blank ? "the file is empty" : cause.Message();
  std::string message = "settings file " + std::string(file) + ": " + what;
  if (!where.empty()) message += " (" + where + ")";
  if (text.starts_with("\xEF\xBB\xBF")) {
    message += ": the file starts with a UTF-8 byte order mark, which JSON does not allow; save it as UTF-8 without one";
  }
  // The cause's text is in the message once; it stays matchable beneath.
  return Error::Typed(std::move(message), keyRefused{key}, Join(ErrSettingsFileRefused, cause));
}

Error SettingsFileUnusable(std::string_view file, const Error& cause, std::string_view remedy) {
  std::string message = "settings file " + std::string(file) + ": " + cause.Message() + ": " + std::string(remedy);
  // The payload's key is empty, since the complaint is about the file and not a member.
  return Error::Typed(std::move(message), keyRefused{}, Join(ErrSettingsFileRefused, cause));
}

}  // namespace qb::json
