// The strict INI scanner shared by the field and repeated-list formats, and
// the field renderer: values of known keys replaced in place, new keys at the
// end of their section, new sections at the end of the file. A file the
// scanner cannot read without doubt is refused, never rewritten.
#include <vector>

#include "base/encoding/ascii.h"

#include "modmanager/executor/families/activation/internal.h"

namespace qb::modmanager::executor::families::activation {
namespace {

// Characters that would make a line mean something else to another reader:
// controls but tab, DEL, the Unicode line breaks and a byte-order mark.
bool forbiddenLine(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    // A carriage return counts as a control here. The scanner has already removed the one that
    // belongs to a CRLF, so a stray one inside a line gets the file refused.
    auto c = static_cast<unsigned char>(line[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
    std::string_view rest = line.substr(i);
    if (rest.starts_with("\xC2\x85") || rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9") ||
        rest.starts_with("\xEF\xBB\xBF")) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string asciiLower(std::string_view s) { return encoding::ToLowerASCII(s); }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Leaving out the colon, the equals sign, brackets and blanks means that an accepted name can be
// written as a header or key without quoting.
bool validININame(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

// "Mods:Enabled" gives section "Mods" and key "Enabled". A reference without a colon has an empty
// section, which stands for the keys above the first header; ":Enabled" is invalid instead. A
// second colon ends up in the key and makes that invalid.
iniRef splitINIRef(std::string_view ref) {
  iniRef out;
  std::size_t colon = ref.find(':');
  if (colon == std::string_view::npos) {
    out.key = std::string(ref);
    out.valid = validININame(ref);
    return out;
  }
  out.section = std::string(ref.substr(0, colon));
  out.key = std::string(ref.substr(colon + 1));
  out.valid = validININame(out.section) && validININame(out.key);
  return out;
}

std::string iniEscape(std::string_view encoded) {
  std::string out;
  out.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    std::string_view rest = encoded.substr(i);
    if (rest.front() == '#') {
      out += "\\u0023";
    } else if (rest.front() == ';') {
      out += "\\u003b";
    } else if (rest.starts_with("\xC2\x85")) {
      out += "\\u0085";
      // Together with the loop's own step this skips both bytes of the character; the three-byte
      // mark below needs 2.
      i += 1;
    } else if (rest.starts_with("\xEF\xBB\xBF")) {
      out += "\\ufeff";
      i += 2;
    } else {
      out.push_back(rest.front());
    }
  }
  return out;
}

// Walks the file line by line and records byte offsets into input, not text, so that edits can
// later be spliced in. Key lines go to onKey when it is given, otherwise to readINIKey, and the
// first error ends the scan.
Result<iniScan> parseINIWith(std::string_view input, const iniLineFunc& onKey) {
  iniScan scan;
  std::size_t firstLF = input.find('\n');
  // The first line break decides the ending for the lines that are added; existing lines keep
  // their own.
  scan.newline = (firstLF != std::string_view::npos && firstLF > 0 && input[firstLF - 1] == '\r') ? "\r\n" : "\n";
  std::string current;
  // The section with the empty name exists from the start and collects keys that come before any
  // header.
  iniSection* section = &scan.sections[current];
  std::size_t at = (input.size() >= 3 && input.starts_with("\xEF\xBB\xBF")) ? 3 : 0;
  while (at < input.size()) {
    std::size_t lf = input.find('\n', at);
    std::size_t lineEnd = lf == std::string_view::npos ? input.size() : lf;
    std::size_t next = lf == std::string_view::npos ? input.size() : lf + 1;
    std::string_view line = input.substr(at, lineEnd - at);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Checked before comments are skipped, so a comment line with such a character gets the file
    // refused too.
    if (forbiddenLine(line)) return Fail(fileConflict());
    std::string_view text = trimBlanks(line);
    if (text.empty() || text.front() == '#' || text.front() == ';') {
      at = next;
      continue;
    }
    if (text.front() == '[') {
      if (text.size() < 2 || text.back() != ']') return Fail(fileConflict());
      std::string_view name = text.substr(1, text.size() - 2);
      if (!validININame(name)) return Fail(fileConflict());
      std::string key = asciiLower(name);
      // Names are compared in lower case, so [Mods] and [mods] are a duplicate. With two such
      // sections it would be unclear which one an edit belongs to.
      if (scan.sections.contains(key)) return Fail(fileConflict());
      // A section ends where the next header line starts. In "[A]\nx=1\n\n[B]\n" that is offset 9,
      // so a key added to A goes below the blank line.
      section->end = at;
      current = key;
      section = &scan.sections[current];
      at = next;
      continue;
    }
    Error err = onKey ? onKey(current, *section, line, at, next) : readINIKey(section->keys, line, at);
    if (err) return Fail(err);
    at = next;
  }
  section->end = input.size();
  return scan;
}

// Stores where the value lies in the whole file, without the blanks around it. For "Enabled =
// false" starting at offset 7 the value is 10 to 15 in the line, so the span is 17 to 22 and the
// spacing survives an edit.
Error readINIKey(std::map<std::string, span>& keys, std::string_view line, std::size_t start) {
  std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return fileConflict();
  std::string_view name = trimBlanks(line.substr(0, eq));
  if (!validININame(name)) return fileConflict();
  std::string key = asciiLower(name);
  if (keys.contains(key)) return fileConflict();
  std::size_t valueStart = eq + 1;
  while (valueStart < line.size() && blank(line[valueStart])) ++valueStart;
  std::size_t valueEnd = line.size();
  while (valueEnd > valueStart && blank(line[valueEnd - 1])) --valueEnd;
  std::string_view value = line.substr(valueStart, valueEnd - valueStart);
  // A continuation or a multi-line string would make the next lines part of
  // this value for the game's reader.
  if (value.ends_with('\\') || value.starts_with("\"\"\"") || value.starts_with("'''")) return fileConflict();
  if (value.empty()) {
    // An empty value gets an empty span at the end of the line, so that replacing it becomes an
    // insertion there.
    keys[key] = span{start + line.size(), start + line.size()};
  } else {
    keys[key] = span{start + valueStart, start + valueEnd};
  }
  return {};
}

Result<std::string> renderINI(std::string_view input, const std::vector<replacement>& fields, std::int64_t limit) {
  iniScan scan = QB_TRY(parseINI(input));
  std::vector<edit> edits;
  std::vector<std::string> extended;
  std::vector<std::string> created;
  for (const replacement& r : fields) {
    iniRef ref = splitINIRef(r.ref);
    if (!ref.valid) return Fail(invalidInput());
    std::string sectionKey = asciiLower(ref.section);
    auto found = scan.sections.find(sectionKey);
    if (found == scan.sections.end()) {
      // Adding the new section to the scan lets later fields find it, so its header is written
      // once, spelled as in the first reference.
      iniSection fresh;
      fresh.end = input.size();
      fresh.created = true;
      fresh.additions = "[" + ref.section + "]" + scan.newline;
      found = scan.sections.emplace(sectionKey, std::move(fresh)).first;
      created.push_back(sectionKey);
    }
    iniSection& section = found->second;
    auto key = section.keys.find(asciiLower(ref.key));
    if (key != section.keys.end()) {
      span s = key->second;
      // An equal value makes no edit. When this holds for all fields, the result is the input byte
      // for byte.
      if (input.substr(s.start, s.end - s.start) != r.encoded) edits.push_back(edit{s, r.encoded});
      continue;
    }
    // Must run before additions grows: empty additions mark the first new key, which queues the
    // section once. Created sections are queued above.
    if (!section.created && section.additions.empty()) extended.push_back(sectionKey);
    section.additions += ref.key + "=" + r.encoded + scan.newline;
  }
  bool atEndSeen = false;
  auto insert = [&](const std::string& name) {
    const iniSection& section = scan.sections.at(name);
    std::string content = section.additions;
    if (section.end == input.size() && !atEndSeen) {
      atEndSeen = true;
      // A last line without a break needs one before anything is appended, but only the first
      // insertion at the end may add it. "[A]\nx=1" with y=2 for A and z=3 for a new B becomes
      // "[A]\nx=1\ny=2\n[B]\nz=3\n".
      if (!input.empty() && !input.ends_with('\n') && input != "\xEF\xBB\xBF") content = scan.newline + content;
    }
    edits.push_back(edit{span{section.end, section.end}, std::move(content)});
  };
  // Order matters at the end of the file, where insertions share one offset and applyEdits keeps
  // them as given. Keys for the last existing section must precede new headers, or they would fall
  // into a new section.
  for (const std::string& name : extended) insert(name);
  for (const std::string& name : created) insert(name);
  return applyEdits(input, std::move(edits), limit);
}

}  // namespace qb::modmanager::executor::families::activation
