// The Palworld mod settings file: the section [PalModSettings] lists each
// enabled mod on a line of its own under the repeated key ActiveModList. The
// renderer rewrites only the mod manager's own lines of that section (mods a
// user enabled by hand stay), and two checks keep the game pointed at the
// managed Workshop directory.
#include <set>

#include "base/encoding/utf8.h"
#include "modmanager/executor/families/activation/internal.h"
#include "modmanager/executor/families/material.h"
#include "modmanager/managedpaths/paths.h"

namespace qb::modmanager::executor::families::activation {
namespace {

// Lower case, because it is compared with section names that the parser hands over folded:
// [PalModSettings] and [palmodsettings] both match.
constexpr std::string_view kSection = "palmodsettings";

}  // namespace

// Accepts text that can stand after "=" and be read back as the same single value. Blanks inside
// are fine ("Better Chat 2"); empty text, blanks at either end and invalid UTF-8 are refused.
bool validRepeatText(std::string_view text) {
  if (text.empty() || !encoding::ValidUTF8(text) || encoding::TrimSpace(text) != text) return false;
  auto runes = encoding::DecodeUTF8(text);
  if (!runes) return false;
  for (char32_t r : *runes) {
    // Besides quotes and INI syntax this refuses control characters, line feed among them. That
    // lets prepareRepeatedFields join list items with line feeds and renderRepeatedINI split them
    // again without loss.
    if (r == '"' || r == '\'' || r == ';' || r == '#' || r == '[' || r == ']' || r == '=' || r == 0xFEFF ||
        r <= 0x1F || (r >= 0x7F && r <= 0x9F) || r == 0x2028 || r == 0x2029) {
      return false;
    }
  }
  return true;
}

// Turns the plan's fields and the request's values into replacements, in field order, before the
// settings file is looked at. A list becomes one text with a line feed between items; the resolved
// directory also goes out through workshopDirectory, which must not be null.
Result<std::vector<replacement>> prepareRepeatedFields(const Context& ctx, const std::vector<field>& fields,
                                                       const Request& request, std::string* workshopDirectory) {
  std::map<std::string, std::string> owners;
  // Owners are keyed by folded name, so two entries that differ only in letter case are a
  // conflict, not a silent choice between two owners.
  for (const auto& [ref, owner] : request.Owners) {
    if (!validININame(ref)) return Fail(invalidInput());
    if (!owners.emplace(asciiLower(ref), owner).second) return Fail(fileConflict());
  }
  std::set<std::string> seen;
  std::set<std::string> planValues;
  std::vector<replacement> out;
  // Stays empty when no field is a managed directory. The final argument check then refuses a
  // -workshopdir argument whatever its value.
  workshopDirectory->clear();
  for (const field& f : fields) {
    if (ctx.Err()) return Fail(ctx.Err());
    if (!validININame(f.Ref)) return Fail(invalidInput());
    std::string key = asciiLower(f.Ref);
    auto owner = owners.find(key);
    // Folding catches a field listed twice under different letter case; a field without an owner,
    // or with one other than MOD, is refused too. Values, unlike owners, are looked up below by
    // exact spelling.
    if (!seen.insert(key).second || owner == owners.end() || owner->second != "MOD") return Fail(fileConflict());
    std::string text;
    auto value = request.Values.find(f.Ref);
    if (f.Type == kBoolean) {
      if (value == request.Values.end() || !std::holds_alternative<bool>(value->second)) return Fail(invalidInput());
      bool on = std::get<bool>(value->second);
      // Turning mods off globally is the game's switch, not the mod manager's.
      if (key == "bglobalenablemod" && !on) return Fail(invalidInput());
      text = on ? "true" : "false";
      planValues.insert(f.Ref);
    } else if (f.Type == kStringList) {
      if (value == request.Values.end() || !std::holds_alternative<std::vector<std::string>>(value->second)) {
        return Fail(invalidInput());
      }
      const auto& items = std::get<std::vector<std::string>>(value->second);
      if (items.size() > maxListItems) return Fail(invalidInput());
      std::set<std::string_view> kept;
      for (const std::string& item : items) {
        if (!validRepeatText(item)) return Fail(invalidInput());
        // An exact repeat is dropped and the first position kept: NewMod, NewMod gives one line.
        // The set holds views into items, which outlives it.
        if (!kept.insert(item).second) continue;
        // Counts the line feed that follows the item, so a long list stops here before the text
        // grows past the limit.
        if (static_cast<std::int64_t>(text.size() + item.size() + 1) > request.MaxBytes) {
          return Fail(fileConflict());
        }
        text += item;
        text.push_back('\n');
      }
      // Drops the last line feed; left in place, it would be split into an extra empty item later.
      // An empty list yields empty text, which means "no lines".
      if (!text.empty()) text.pop_back();
      planValues.insert(f.Ref);
    } else if (f.Type == kFixedString) {
      if (!f.FixedValue) return Fail(invalidInput());
      text = *f.FixedValue;
    } else if (f.Type == kManagedDirectory) {
      if (!request.ResolveDirectory || !f.ManagedDirectory || f.ManagedDirectory->Root != ports::RootInstall ||
          managedpaths::ValidatePath(*f.ManagedDirectory)) {
        return Fail(invalidInput());
      }
      // A failure of the resolver is returned with its own error code.
      text = QB_TRY(request.ResolveDirectory(ctx, *f.ManagedDirectory));
      if (!cleanAbsolutePath(text)) return Fail(invalidInput());
      *workshopDirectory = text;
    } else {
      return Fail(invalidInput());
    }
    // Lists are exempt because their items were checked one by one, and the joined text may hold
    // line feeds or be empty, both of which validRepeatText refuses.
    if (f.Type != kStringList && !validRepeatText(text)) return Fail(invalidInput());
    if (static_cast<std::int64_t>(text.size()) > request.MaxBytes) return Fail(fileConflict());
    out.push_back(replacement{f.Ref, f.Type, std::move(text)});
  }
  // Each name in planValues was found in Values, so a difference in size means a value that no
  // field takes, such as one for a fixed string or a directory.
  if (request.Values.size() != planValues.size()) return Fail(invalidInput());
  for (const auto& [ref, _] : request.Values) {
    if (!planValues.contains(ref)) return Fail(invalidInput());
  }
  if (ctx.Err()) return Fail(ctx.Err());
  QB_CHECK(ValidateWorkshopArguments(request.StartupArguments, *workshopDirectory));
  return out;
}

// Passes when no argument names a directory. Option names are matched in any letter case, but the
// directory must match byte for byte, and a second -workshopdir is a conflict even if it repeats
// the right one.
Error ValidateWorkshopArguments(const std::vector<std::string>& arguments, std::string_view directory) {
  bool seenDirectory = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view argument = arguments[i];
    // Without "=", eq is npos and substr gives the whole argument, so "-NoMods" and "-NoMods=1"
    // are both caught.
    std::size_t eq = argument.find('=');
    std::string name = asciiLower(argument.substr(0, eq));
    if (name == "-nomods") return fileConflict();
    if (name != "-workshopdir") continue;
    std::string_view value;
    if (eq != std::string_view::npos) {
      value = argument.substr(eq + 1);
    } else if (i + 1 < arguments.size()) {
      // Steps past the value so that it is not read as an option of its own. With nothing after
      // -workshopdir, value stays empty and is refused below.
      value = arguments[++i];
    }
    if (seenDirectory || value.empty() || value != directory) return fileConflict();
    seenDirectory = true;
  }
  return {};
}

// Reads the file without changing it. A missing WorkshopRootDir passes; one that is present, even
// if empty, must equal directory.
Error ValidateWorkshopDirectory(std::string_view input, std::string_view directory) {
  if (static_cast<std::int64_t>(input.size()) > maxConfigBytes || directory.empty()) return invalidInput();
  std::map<std::string, std::set<std::string>> names;
  auto onKey = [&](const std::string& section, iniSection&, std::string_view line, std::size_t,
                   std::size_t) -> Error {
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return fileConflict();
    std::string name = asciiLower(encoding::TrimSpace(line.substr(0, eq)));
    if (!validININame(name)) return fileConflict();
    bool repeatable = section == kSection && name == "activemodlist";
    // The insert comes first so that the name is recorded even where repeating it is allowed.
    if (!names[section].insert(name).second && !repeatable) return fileConflict();
    if (section == kSection && name == "workshoprootdir") {
      std::string_view value = line.substr(eq + 1);
      // Cuts an inline comment: "/srv/a ; note" is compared as "/srv/a".
      value = value.substr(0, value.find_first_of(";#"));
      if (encoding::TrimSpace(value) != directory) return fileConflict();
    }
    return {};
  };
  auto scanned = parseINIWith(input, onKey);
  return scanned ? Error() : scanned.error();
}

// Parses the file into byte spans, collects edits against those spans, and applies them together
// at the end, so offsets stay valid meanwhile and untouched bytes are kept. With managed set,
// ActiveModList lines naming other mods are left alone; without it, all lines of that key are open
// to rewriting.
Result<std::string> renderRepeatedINI(std::string_view input, const std::vector<replacement>& fields,
                                      std::int64_t limit, const std::optional<std::vector<std::string>>& managed) {
  std::set<std::string> lists;
  for (const replacement& r : fields) {
    if (r.kind == kStringList) lists.insert(asciiLower(r.ref));
  }
  auto onKey = [&](const std::string& section, iniSection& record, std::string_view line, std::size_t start,
                   std::size_t next) -> Error {
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return fileConflict();
    std::string_view name = trimBlanks(line.substr(0, eq));
    if (!validININame(name)) return fileConflict();
    std::string key = asciiLower(name);
    auto& lines = record.lines[key];
    // A key may repeat only if it is one of the list fields being written and stands in the mod
    // section.
    if (!lines.empty() && !(section == kSection && lists.contains(key))) return fileConflict();
    // The value's span excludes the blanks around it and the comment. In "ActiveModList=OldMod ;
    // kept" the value is bytes 14 to 20 and the comment starts at 21.
    std::size_t comment = line.find_first_of(";#", eq + 1);
    iniLine l;
    l.hasComment = comment != std::string_view::npos;
    if (!l.hasComment) comment = line.size();
    std::size_t valueStart = eq + 1;
    while (valueStart < comment && blank(line[valueStart])) ++valueStart;
    std::size_t valueEnd = comment;
    while (valueEnd > valueStart && blank(line[valueEnd - 1])) --valueEnd;
    l.value = span{start + valueStart, start + valueEnd};
    l.whole = span{start, next};
    l.comment = start + comment;
    lines.push_back(l);
    return {};
  };
  iniScan scan = QB_TRY(parseINIWith(input, onKey));
  auto found = scan.sections.find(std::string(kSection));
  if (found == scan.sections.end()) {
    iniSection fresh;
    fresh.end = input.size();
    fresh.created = true;
    fresh.additions = "[PalModSettings]" + scan.newline;
    found = scan.sections.emplace(std::string(kSection), std::move(fresh)).first;
  }
  iniSection& section = found->second;
  std::vector<edit> edits;
  for (const replacement& r : fields) {
    std::vector<iniLine> existing;
    if (auto it = section.lines.find(asciiLower(r.ref)); it != section.lines.end()) existing = it->second;
    std::vector<std::string> values;
    if (r.kind == kStringList) {
      std::size_t at = 0;
      // "A\nB" gives A at 0 and B at 2, then at becomes 4 and the loop ends. The test for empty
      // text keeps an empty list from turning into one empty value.
      while (!r.encoded.empty() && at <= r.encoded.size()) {
        std::size_t lf = r.encoded.find('\n', at);
        if (lf == std::string::npos) lf = r.encoded.size();
        values.push_back(r.encoded.substr(at, lf - at));
        at = lf + 1;
      }
    } else {
      values.push_back(r.encoded);
    }
    std::vector<iniLine> selected;
    if (r.kind == kStringList && asciiLower(r.ref) == "activemodlist" && managed) {
      std::map<std::string, std::string> names;
      for (const std::string& name : *managed) {
        if (!validRepeatText(name)) return Fail(invalidInput());
        std::string folded = asciiLower(name);
        if (!names.contains(folded) && names.size() >= maxListItems) return Fail(invalidInput());
        names[folded] = name;
      }
      // A wanted item must be a managed name in its exact spelling. Otherwise the line written now
      // would not be recognised as managed on the next run.
      for (const std::string& item : values) {
        auto it = names.find(asciiLower(item));
        if (it == names.end() || it->second != item) return Fail(fileConflict());
      }
      for (const iniLine& l : existing) {
        std::string_view current = input.substr(l.value.start, l.value.end - l.value.start);
        auto it = names.find(asciiLower(current));
        if (it == names.end()) continue;  // a mod the user enabled by hand
        if (it->second != current) return Fail(fileConflict());
        selected.push_back(l);
      }
    } else {
      selected = existing;
    }
    std::size_t i = 0;
    // Lines and values are paired by position: surplus lines are removed and surplus values
    // appended. With OldMod in the file and NewMod, ThirdMod wanted, the OldMod line becomes
    // NewMod and ThirdMod is added at the end of the section.
    for (const iniLine& l : selected) {
      std::string_view current = input.substr(l.value.start, l.value.end - l.value.start);
      // A fixed value is never overwritten: a differing line is a conflict, a missing one is
      // appended.
      if (r.kind == kFixedString && current != r.encoded) return Fail(fileConflict());
      if (i < values.size()) {
        if (current != values[i]) edits.push_back(edit{l.value, values[i]});
      } else {
        // The comment of a removed line stays, as a line of its own.
        edits.push_back(edit{span{l.whole.start, l.hasComment ? l.comment : l.whole.end}, ""});
      }
      ++i;
    }
    for (; i < values.size(); ++i) section.additions += r.ref + "=" + values[i] + scan.newline;
  }
  if (!section.additions.empty()) {
    std::string content = section.additions;
    // Ends an unfinished last line before adding to it. A file holding just a byte-order mark gets
    // no line break, so the header follows the mark directly.
    if (section.end != 0 && input[section.end - 1] != '\n' && input != "\xEF\xBB\xBF") content = scan.newline + content;
    edits.push_back(edit{span{section.end, section.end}, std::move(content)});
  }
  return applyEdits(input, std::move(edits), limit);
}

}  // namespace qb::modmanager::executor::families::activation
