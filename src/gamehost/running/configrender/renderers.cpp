/*
 * Sends the mapped and advanced entries to one builder, chosen by the profile's renderer name. The
 * line-based and struct builders append text in the order given, mapped entries first. INI, JSON
 * and XML first collect the mapped entries by name, which exposes clashing keys before any output,
 * and they keep one name reserved for the advanced block. Values pass through the scalar and
 * escape functions near the end, except in JSON, which builds json::Value nodes. A failure in any
 * builder returns the error alone and drops the text built so far.
 */
#include "gamehost/running/configrender/renderers.h"

#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <optional>

#include "base/encoding/utf8.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "gamehost/adapter/ini_values.h"
#include "gamehost/nodestate/command/errors.h"

namespace qb::gamehost {

namespace {

const Error& renderFailed() { return ErrConfigRenderFailed; }

// Keeps empty pieces: "a..b" gives "a", "", "b", and an empty key gives one empty piece. The
// result thus has at least one element, which renderJSON and renderXML rely on when they call
// front() and back().
std::vector<std::string> splitDots(std::string_view key) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (true) {
    std::size_t j = key.find('.', i);
    out.emplace_back(key.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) return out;
    i = j + 1;
  }
}

// The shortest digits that read back as f, laid out as Go's
// strconv.FormatFloat(f, 'g', -1, 64) does.
std::string formatFloatG(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // With no precision given, to_chars picks the shortest digits that round-trip. At most that is a
  // sign, 17 digits, a point and a three-digit exponent, which fits the buffer.
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::size_t e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  if (exp < -4 || exp >= 6) return sci;  // d.ddde±XX, as %e writes it
  std::string sign;
  std::string mantissa = sci.substr(0, e);
  if (mantissa[0] == '-') {
    sign = "-";
    mantissa.erase(0, 1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  std::string out;
  if (exp >= 0) {
    // An exponent of n means n + 1 digits before the point. 100000 arrives as "1" with exponent 5
    // and gets five zeros; 1234.5 arrives as "12345" with exponent 3 and is cut after four digits.
    std::size_t whole = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= whole) {
      out = digits + std::string(whole - digits.size(), '0');
    } else {
      out = digits.substr(0, whole) + "." + digits.substr(whole);
    }
  } else {
    // Each exponent below -1 adds one zero after the point: 0.0001 has exponent -4, so three zeros
    // come before the "1".
    out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  }
  return sign + out;
}

std::string fixedSix(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  // The largest finite double has 309 digits before the point. With sign, point and six decimals
  // that makes 317 characters, so to_chars has enough room.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed, 6);
  return std::string(buf, res.ptr);
}

// ---- KEY_VALUE, LINE_LIST, JAVA_PROPERTIES_V1

std::string renderKeyValue(const std::vector<renderEntry>& mapped, const std::vector<renderEntry>& advanced) {
  std::string out;
  for (const auto* list : {&mapped, &advanced}) {
    // The key is written as it stands, dots included, and the section is ignored. A key present in
    // both lists gives two lines, the mapped one first.
    for (const renderEntry& e : *list) out += e.key + "=" + formatScalar(e.value) + "\n";
  }
  return out;
}

std::string renderLineList(const std::vector<renderEntry>& mapped, const std::vector<renderEntry>& advanced) {
  std::string out;
  for (const auto* list : {&mapped, &advanced}) {
    for (const renderEntry& e : *list) out += formatScalar(e.value) + "\n";
  }
  return out;
}

std::string renderJavaProperties(const std::vector<renderEntry>& mapped, const std::vector<renderEntry>& advanced) {
  std::string out;
  for (const auto* list : {&mapped, &advanced}) {
    for (const renderEntry& e : *list) {
      // An unescaped space would end the key for a properties reader, so all spaces in a key are
      // escaped. In a value only a leading space would be lost.
      out += escapeJavaPropertiesText(e.key, true) + "=" + escapeJavaPropertiesText(formatScalar(e.value), false) +
             "\n";
    }
  }
  return out;
}

// ---- UE_INI_STRUCT_V1

Result<std::string> renderUEStructINI(const std::vector<renderEntry>& mapped, const std::vector<renderEntry>& advanced,
                                      const adapter::ConfigRenderProfile& profile) {
  // One set covers both lists because they share a single pair of parentheses, so an advanced
  // entry may not reuse a mapped name.
  std::map<std::string, bool> seen;
  std::string properties;
  for (const auto* list : {&mapped, &advanced}) {
    for (const renderEntry& e : *list) {
      if (!seen.emplace(e.key, true).second) return Fail(Errorf("%w: duplicate UE struct property %q", renderFailed(), e.key));
      if (!properties.empty()) properties += ',';
      properties += e.key + "=" + formatUEStructScalar(e.kind, e.value);
    }
  }
  return "[" + profile.StructLineSection + "]\n" + profile.StructLineKey + "=(" + properties + ")\n";
}

// ---- INI

Result<std::string> renderINI(const std::vector<renderEntry>& mapped, const std::vector<renderEntry>& advanced) {
  // section -> key -> value lines; the sectionless group has the empty name,
  // which also sorts first.
  std::map<std::string, std::map<std::string, std::vector<std::string>>> groups;
  for (const renderEntry& e : mapped) {
    std::string section = e.section;
    std::string key = e.key;
    // A section given on the entry wins, and dots in its key stay. Otherwise the key is cut at its
    // first dot: "Rates.XP" becomes XP under [Rates], and "a.b.c" becomes b.c under [a]. ".Motd"
    // yields an empty section and joins the sectionless group.
    if (section.empty()) {
      std::size_t dot = key.find('.');
      if (dot != std::string::npos) {
        section = key.substr(0, dot);
        key = key.substr(dot + 1);
      } else {
        // With neither section nor dot the key names its own section, so Name is written under
        // [Name].
        section = key;
      }
    }
    // Checked after the split, so a key such as "Advanced.K" is caught as well as an explicit
    // section. Case counts: "advanced" is an ordinary section.
    if (section == "Advanced") {
      return Fail(Errorf("%w: mapping section collides with the reserved advanced section", renderFailed()));
    }
    auto& group = groups[section];
    // Duplicates are judged by the final section and key. "S.K" clashes with K in section S, while
    // K in S and K in T are separate.
    if (group.contains(key)) return Fail(Errorf("%w: duplicate INI key %q", renderFailed(), key));
    std::vector<std::string> values;
    // One text holds several values, and each gets its own line under the same key: "a\nb" gives
    // K=a and K=b. An empty text parses to no values, and then only the section header remains.
    if (e.repeated) {
      const std::string* text = std::get_if<std::string>(&e.value);
      if (!text) return Fail(Errorf("%w: repeated INI source is invalid", renderFailed()));
      auto records = adapter::ParseINIValues(*text);
      if (!records) return Fail(Errorf("%w: repeated INI value is invalid", renderFailed()));
      values = std::move(*records);
    } else {
      values.push_back(formatScalar(e.value));
    }
    group.emplace(std::move(key), std::move(values));
  }
  std::string out;
  for (const auto& [section, keys] : groups) {
    if (!section.empty()) out += "[" + section + "]\n";
    for (const auto& [key, values] : keys) {
      for (const std::string& v : values) out += key + "=" + v + "\n";
    }
  }
  if (!advanced.empty()) {
    out += "[Advanced]\n";
    for (const renderEntry& e : advanced) out += e.key + "=" + formatScalar(e.value) + "\n";
  }
  return out;
}

// ---- JSON

Result<json::Value> jsonScalar(const Scalar& v) {
  if (const bool* b = std::get_if<bool>(&v)) return json::Value::Boolean(*b);
  if (const std::int64_t* i = std::get_if<std::int64_t>(&v)) return json::Value::Int(*i);
  if (const double* f = std::get_if<double>(&v)) {
    auto text = json::FormatFloat(*f);
    if (!text) return Fail(Errorf("%w: %v", renderFailed(), text.error()));
    return json::Value::Number(std::move(*text));
  }
  return json::Value::String(std::get<std::string>(v));
}

Result<std::string> renderJSON(const std::vector<renderEntry>& mapped, const std::vector<renderEntry>& advanced) {
  json::Value root = json::Value::ObjectOf();
  for (const renderEntry& e : mapped) {
    std::vector<std::string> segments = splitDots(e.key);
    if (segments.front() == "advanced") {
      return Fail(Errorf("%w: mapping key collides with the reserved advanced object", renderFailed()));
    }
    json::Value* node = &root;
    // Stops before the last segment. For "game.max_players" it ends at the object game, which then
    // receives max_players.
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
      json::Value* child = node->Find(segments[i]);
      if (!child) {
        child = &node->Add(segments[i], json::Value::ObjectOf());
      } else if (!child->is_object()) {
        return Fail(Errorf("%w: JSON key %q collides with a scalar", renderFailed(), segments[i]));
      }
      node = child;
    }
    // Catches a repeated key and also a scalar meant for a name that already holds an object, such
    // as "a" after "a.b".
    if (node->Find(segments.back())) return Fail(Errorf("%w: duplicate JSON key %q", renderFailed(), segments.back()));
    node->Add(segments.back(), QB_TRY(jsonScalar(e.value)));
  }
  if (!advanced.empty()) {
    if (root.Find("advanced")) return Fail(Errorf("%w: reserved advanced object is occupied", renderFailed()));
    json::Value& object = root.Add("advanced", json::Value::ObjectOf());
    for (const renderEntry& e : advanced) object.Add(e.key, QB_TRY(jsonScalar(e.value)));
  }
  auto text = json::WriteSorted(root, json::StringStyle::kGo);
  if (!text) return Fail(Errorf("%w: %v", renderFailed(), text.error()));
  return *text + "\n";
}

// ---- XML

bool safeXMLName(std::string_view name) {
  // Stricter than XML itself: ASCII only, at most 64 bytes, no dot or colon. Names go into tags
  // unescaped, so this check keeps a key from breaking the markup. "_a-1" passes; "1a" and the
  // empty middle segment of "a..b" do not.
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (name.empty() || name.size() > 64 || !(letter(name[0]) || name[0] == '_')) return false;
  for (char c : name.substr(1)) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '_' && c != '-') return false;
  }
  return true;
}

// An element holds children or a value, not both; renderXML refuses entries that would mix them.
// The map gives sorted output. An unset value differs from an empty one, so a second entry for a
// key is noticed even when the first value was empty.
struct xmlNode {
  std::map<std::string, std::unique_ptr<xmlNode>> children;
  std::optional<std::string> value;
};

// Recurses depth first, with a leaf on one line and no indentation. After an error, out already
// holds part of the element, so the caller must discard it.
Error writeXMLNode(std::string& out, const std::string& name, const xmlNode& node) {
  if (node.children.empty()) {
    out += "<" + name + ">";
    if (node.value) {
      if (Error err = writeXMLText(out, *node.value); err) return err;
    }
    out += "</" + name + ">\n";
    return {};
  }
  out += "<" + name + ">\n";
  for (const auto& [child_name, child] : node.children) QB_CHECK(writeXMLNode(out, child_name, *child));
  out += "</" + name + ">\n";
  return {};
}

Result<std::string> renderXML(const std::vector<renderEntry>& mapped, const std::vector<renderEntry>& advanced) {
  xmlNode root;
  for (const renderEntry& e : mapped) {
    std::vector<std::string> segments = splitDots(e.key);
    for (const std::string& s : segments) {
      if (!safeXMLName(s)) return Fail(Errorf("%w: key segment %q is not a safe XML element name", renderFailed(), s));
    }
    if (segments.front() == "advanced") {
      return Fail(Errorf("%w: mapping key collides with the reserved advanced element", renderFailed()));
    }
    xmlNode* node = &root;
    for (const std::string& s : segments) {
      auto& child = node->children[s];
      if (!child) child = std::make_unique<xmlNode>();
      // Tested at each segment, the last included, so it refuses both "a.b" after "a" and a second
      // "a".
      if (child->value) return Fail(Errorf("%w: XML key %q collides with a scalar", renderFailed(), s));
      node = child.get();
    }
    // A value on an element that already has children would be dropped at
    // output; entries arrive sorted, so this only happens to a caller that
    // did not sort, and it is refused rather than lost.
    if (!node->children.empty()) return Fail(Errorf("%w: XML key %q collides with a scalar", renderFailed(), segments.back()));
    node->value = formatScalar(e.value);
  }
  xmlNode advanced_node;
  for (const renderEntry& e : advanced) {
    if (!safeXMLName(e.key)) return Fail(Errorf("%w: advanced key %q is not a safe XML element name", renderFailed(), e.key));
    auto& child = advanced_node.children[e.key];
    child = std::make_unique<xmlNode>();
    child->value = formatScalar(e.value);
  }
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  Error err;
  if (root.children.empty() && advanced.empty()) {
    out += "<configuration></configuration>\n";
    return out;
  }
  out += "<configuration>\n";
  // The root's children are written one by one, not through writeXMLNode, so that the advanced
  // element can follow them inside the same root, outside the sorted order.
  for (const auto& [name, child] : root.children) {
    if (err = writeXMLNode(out, name, *child); err) break;
  }
  if (!err && !advanced.empty()) err = writeXMLNode(out, "advanced", advanced_node);
  if (err) return Fail(err);
  out += "</configuration>\n";
  return out;
}

}  // namespace

std::string formatScalar(const Scalar& value) {
  // The case numbers follow the order of the alternatives in Scalar. Reordering them there means
  // changing this switch and the one in formatUEStructScalar.
  switch (value.index()) {
    case 0: return std::get<bool>(value) ? "true" : "false";
    case 1: return std::to_string(std::get<std::int64_t>(value));
    case 2: return formatFloatG(std::get<double>(value));
    default: return std::get<std::string>(value);
  }
}

std::string formatUEStructScalar(std::string_view kind, const Scalar& value) {
  switch (value.index()) {
    case 0: return std::get<bool>(value) ? "True" : "False";
    case 1: return std::to_string(std::get<std::int64_t>(value));
    case 2: return fixedSix(std::get<double>(value));
    default: break;
  }
  const std::string& text = std::get<std::string>(value);
  if (kind == "ENUM") return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string escapeJavaPropertiesText(std::string_view text, bool escape_all_spaces) {
  std::string out;
  char hex[16];
  auto u16 = [&](unsigned v) {
    std::snprintf(hex, sizeof hex, "\\u%04x", v);
    out += hex;
  };
  for (std::size_t i = 0; i < text.size();) {
    encoding::DecodedRune d = encoding::DecodeRune(text.substr(i));
    char32_t r = d.rune;
    // Must be taken before i moves on. One escaped leading space is enough, because a reader stops
    // skipping blanks at the backslash and keeps the spaces after it.
    bool first = i == 0;
    i += d.size;
    switch (r) {
      case U'\t': out += "\\t"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\f': out += "\\f"; continue;
      case U'\r': out += "\\r"; continue;
      case U' ': out += (first || escape_all_spaces) ? "\\ " : " "; continue;
      case U'!': case U'#': case U':': case U'=':
        out += '\\';
        out += static_cast<char>(r);
        continue;
      case U'\\': out += "\\\\"; continue;
      default: break;
    }
    if (r >= 0x20 && r <= 0x7E) {
      out += static_cast<char>(r);
    } else if (r < 0x10000) {
      u16(static_cast<unsigned>(r));
    } else {
      unsigned v = static_cast<unsigned>(r) - 0x10000;
      u16(0xD800 + (v >> 10));
      u16(0xDC00 + (v & 0x3FF));
    }
  }
  return out;
}

Error writeXMLText(std::string& buffer, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    encoding::DecodedRune d = encoding::DecodeRune(text.substr(i));
    char32_t r = d.rune;
    std::string_view raw = text.substr(i, d.size);
    // A genuine U+FFFD takes three bytes in UTF-8, so a size of 1 marks a byte that failed to
    // decode.
    bool invalid = r == encoding::kReplacementChar && d.size == 1;
    i += d.size;
    if ((r < 0x20 && r != U'\t' && r != U'\n' && r != U'\r') || r == 0xFFFE || r == 0xFFFF) {
      return Errorf("%w: XML text holds a character XML 1.0 does not allow", renderFailed());
    }
    switch (r) {
      case U'"': buffer += "&#34;"; break;
      case U'&': buffer += "&amp;"; break;
      case U'\'': buffer += "&#39;"; break;
      case U'<': buffer += "&lt;"; break;
      case U'>': buffer += "&gt;"; break;
      default:
        // Copying the undecodable byte would contradict the UTF-8 encoding that the XML
        // declaration promises. Other runes keep their source bytes.
        if (invalid) {
          buffer += "\xEF\xBF\xBD";
        } else {
          buffer += raw;
        }
    }
  }
  return {};
}

Result<std::string> renderDocument(const std::vector<renderEntry>& mapped, const std::vector<renderEntry>& advanced,
                                   const adapter::ConfigRenderProfile& profile) {
  const std::string& r = profile.Renderer;
  // Names are compared exactly, so "ini" or an empty name falls through to the error. Only the UE
  // struct renderer needs the rest of the profile.
  if (r == "INI") return renderINI(mapped, advanced);
  if (r == "XML") return renderXML(mapped, advanced);
  if (r == "JSON") return renderJSON(mapped, advanced);
  if (r == "KEY_VALUE") return renderKeyValue(mapped, advanced);
  if (r == "LINE_LIST") return renderLineList(mapped, advanced);
  if (r == "UE_INI_STRUCT_V1") return renderUEStructINI(mapped, advanced, profile);
  if (r == "JAVA_PROPERTIES_V1") return renderJavaProperties(mapped, advanced);
  return Fail(Errorf("%w: renderer %q is not implemented", renderFailed(), r));
}

}  // namespace qb::gamehost
