// What the renderers of the activation family share: the prepared field,
// byte spans and edits, the splice that applies them, and the renderers and
// encoders of each format.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "modmanager/domain/errors.h"
#include "modmanager/executor/families/activation/activation.h"

namespace qb::modmanager::executor::families::activation {

inline Error invalidInput() { return domain::CodeInvalidInput.AsError(); }
inline Error fileConflict() { return domain::CodeFileConflict.AsError(); }

// Value types of the material's fields.
inline constexpr std::string_view kString = "STRING";
inline constexpr std::string_view kBoolean = "BOOLEAN";
inline constexpr std::string_view kStringList = "STRING_LIST";
inline constexpr std::string_view kManagedDirectory = "MANAGED_DIRECTORY";
inline constexpr std::string_view kFixedString = "FIXED_STRING";

// One declared field of the material.
struct field {
  std::string Ref;
  std::string Type;
  std::optional<std::string> FixedValue;
  std::optional<ports::ManagedPath> ManagedDirectory;
};

// One field ready to render: its bytes in the target format's syntax.
struct replacement {
  std::string ref;
  std::string kind;
  std::string encoded;
};

struct span {
  std::size_t start = 0;
  std::size_t end = 0;  // exclusive
};

// Replaces span by content; an insertion when start equals end.
struct edit {
  span at;
  std::string content;
};

// The input with every edit spliced in, in one buffer of the final size;
// MOD_FILE_CONFLICT for overlapping or out-of-range edits or an output
// longer than limit.
Result<std::string> applyEdits(std::string_view input, std::vector<edit> edits, std::int64_t limit);
domain::Digest digest(std::string_view bytes);

// A normalised value: a list keeps its first-seen distinct items.
Result<Value> normalizeValue(std::string_view kind, const Value& value, std::int64_t remaining);
// The compact JSON of a normalised value (also the base of INI values).
std::string encodeJSONValue(const Value& value);
void appendJSONString(std::string& out, std::string_view text);

// INI.
struct iniLine {
  span value;
  span whole;
  std::size_t comment = 0;
  bool hasComment = false;
};
struct iniSection {
  std::size_t end = 0;
  std::map<std::string, span> keys;
  std::map<std::string, std::vector<iniLine>> lines;
  std::string additions;
  bool created = false;  // made while rendering, not found in the file
};
struct iniScan {
  std::map<std::string, iniSection> sections;
  std::string newline;
};
// Section name (lower-cased), its record, the line without its break, the
// offset of its first byte and of the next line's first byte.
using iniLineFunc =
    std::function<Error(const std::string& section, iniSection& record, std::string_view line, std::size_t start,
                        std::size_t next)>;
Result<iniScan> parseINIWith(std::string_view input, const iniLineFunc& onKey);
inline Result<iniScan> parseINI(std::string_view input) { return parseINIWith(input, nullptr); }
Error readINIKey(std::map<std::string, span>& keys, std::string_view line, std::size_t start);
bool validININame(std::string_view name);
struct iniRef {
  std::string section;
  std::string key;
  bool valid = false;
};
iniRef splitINIRef(std::string_view ref);
std::string iniEscape(std::string_view encoded);
std::string asciiLower(std::string_view s);
// Space and tab: the only blanks of an INI line.
inline bool blank(char c) { return c == ' ' || c == '\t'; }
std::string_view trimBlanks(std::string_view s);
Result<std::string> renderINI(std::string_view input, const std::vector<replacement>& fields, std::int64_t limit);

// Repeated INI lists.
Result<std::vector<replacement>> prepareRepeatedFields(const Context& ctx, const std::vector<field>& fields,
                                                       const Request& request, std::string* workshopDirectory);
Result<std::string> renderRepeatedINI(std::string_view input, const std::vector<replacement>& fields,
                                      std::int64_t limit, const std::optional<std::vector<std::string>>& managed);

// JSON.
Result<std::string> renderJSON(std::string_view input, const std::vector<replacement>& fields, std::int64_t limit);

// XML.
bool validXMLRef(std::string_view ref);
Result<std::string> encodeXMLValue(const Value& value);
Result<std::string> renderXML(std::string_view input, const std::vector<replacement>& fields, std::int64_t limit);

// Lua table literals.
std::string encodeLuaValue(const Value& value);
Result<std::string> renderLua(std::string_view input, const std::vector<replacement>& fields, std::int64_t limit);

}  // namespace qb::modmanager::executor::families::activation
