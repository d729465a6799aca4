// The XML field renderer: the direct children of the root element set in
// place, missing ones appended before the root's end tag. It reads a plain,
// strict subset of XML (no namespaces, no document type, no processing
// instruction but a simple declaration) with its own tokenizer, so that every
// byte offset it edits at is certain; anything else is refused.
#include <set>

#include "base/encoding/utf8.h"
#include "modmanager/executor/families/activation/internal.h"

namespace qb::modmanager::executor::families::activation {
namespace {

bool xmlBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Surrogates aren't covered here; validXMLChars and reference test for them separately.
bool invalidXMLRune(char32_t r) {
  return (r < 0x20 && r != '\t' && r != '\n' && r != '\r') || r == 0xFFFE || r == 0xFFFF;
}

// Every character of text is one XML allows (and text is UTF-8).
bool validXMLChars(std::string_view text) {
  auto runes = encoding::DecodeUTF8(text);
  if (!runes) return false;
  for (char32_t r : *runes) {
    if (invalidXMLRune(r) || (r >= 0xD800 && r <= 0xDFFF)) return false;
  }
  return true;
}

// Bytes from 0x80 up are accepted as they stand, so a name with non-ASCII letters can be read
// without decoding it.
bool nameStart(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80; }
// The colon is let through so that a prefixed name is read as one piece; startTag refuses it in
// attributes and validXMLStart in elements.
bool nameChar(unsigned char c) {
  return nameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':';
}

enum class tokenKind { start, end, text, cdata, comment, instruction, directive };

// Offsets count from the start of the tokenizer's input, so input.substr(begin, end - begin) gives
// back the token's exact bytes.
struct token {
  tokenKind kind = tokenKind::text;
  std::size_t begin = 0;  // offset of the token's first byte
  std::size_t end = 0;    // offset after its last byte
  std::string name;       // element name, or the instruction's target
  std::string content;    // an instruction's content after its target and blanks
  std::size_t attributes = 0;
  bool selfClosing = false;
};

// A strict tokenizer of one XML text: well-formed tags, quoted attribute
// values, only the predefined entities and character references.
struct xmlTokenizer {
  std::string_view in;
  // After a method returns false this may point into the middle of a construct, so callers stop at
  // the first failure.
  std::size_t at = 0;

  bool done() const { return at >= in.size(); }

  bool name(std::string& out) {
    if (done() || !nameStart(static_cast<unsigned char>(in[at]))) return false;
    std::size_t begin = at;
    while (!done() && nameChar(static_cast<unsigned char>(in[at]))) ++at;
    out = std::string(in.substr(begin, at - begin));
    return true;
  }
  void blanks() {
    while (!done() && xmlBlank(in[at])) ++at;
  }

  // An entity or character reference starting at '&'.
  bool reference() {
    std::size_t semi = in.find(';', at);
    // The limit leaves room for leading zeros but stops a stray ampersand from pairing with a
    // semicolon far away. The longest plain form, &#x10FFFF;, has its semicolon 9 bytes after the
    // ampersand.
    if (semi == std::string_view::npos || semi - at > 12) return false;
    std::string_view ref = in.substr(at + 1, semi - at - 1);
    at = semi + 1;
    if (ref == "lt" || ref == "gt" || ref == "amp" || ref == "apos" || ref == "quot") return true;
    if (ref.size() < 2 || ref[0] != '#') return false;
    std::uint32_t value = 0;
    bool hex = ref[1] == 'x';
    std::string_view digits = ref.substr(hex ? 2 : 1);
    if (digits.empty()) return false;
    for (char c : digits) {
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0) return false;
      value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
      // Testing after each digit keeps the value small enough that the next multiplication can't
      // overflow 32 bits. For &#x41; the loop computes 4, then 4 * 16 + 1 = 65.
      if (value > 0x10FFFF) return false;
    }
    return !(invalidXMLRune(value) || (value >= 0xD800 && value <= 0xDFFF));
  }

  bool startTag(token& t) {
    t.kind = tokenKind::start;
    ++at;  // '<'
    if (!name(t.name)) return false;
    std::set<std::string> seen;
    for (;;) {
      // Remembers whether blanks were skipped. A tag may end without any, as in <a>, but an
      // attribute has to be set off by at least one.
      std::size_t before = at;
      blanks();
      if (done()) return false;
      if (in[at] == '>') {
        ++at;
        return true;
      }
      if (in.substr(at).starts_with("/>")) {
        at += 2;
        t.selfClosing = true;
        return true;
      }
      // Attributes must be separated by blanks.
      if (at == before) return false;
      std::string attr;
      if (!name(attr)) return false;
      // No namespaces: prefixes and namespace declarations are refused.
      if (attr.find(':') != std::string::npos || attr == "xmlns" || !seen.insert(attr).second) return false;
      blanks();
      if (done() || in[at] != '=') return false;
      ++at;
      blanks();
      if (done() || (in[at] != '"' && in[at] != '\'')) return false;
      char quote = in[at++];
      std::size_t valueBegin = at;
      while (!done() && in[at] != quote) {
        if (in[at] == '<') return false;
        if (in[at] == '&') {
          if (!reference()) return false;
          // The reference call has already moved past the semicolon, so the increment below must
          // be skipped.
          continue;
        }
        ++at;
      }
      if (done()) return false;
      if (!validXMLChars(in.substr(valueBegin, at - valueBegin))) return false;
      ++at;
      // The closing quote must be followed by a blank, '/' or '>'.
      if (done() || !(xmlBlank(in[at]) || in[at] == '/' || in[at] == '>')) return false;
      ++t.attributes;
    }
  }

  // The next token, or false for anything the subset does not accept.
  bool next(token& t) {
    // Clears what the previous token left behind; callers reuse one token for the whole loop.
    t = token{};
    t.begin = at;
    // The order of these tests matters: comments and CDATA also begin with <!, and every markup
    // form begins with <, so the longer prefixes come first.
    std::string_view rest = in.substr(at);
    if (rest.starts_with("<!--")) {
      t.kind = tokenKind::comment;
      // The first double hyphen has to be the one that closes the comment, so <!-- a -- b --> is
      // refused. Searching from the fourth byte on keeps the opening hyphens from counting as part
      // of the end.
      std::size_t close = in.find("--", at + 4);
      if (close == std::string_view::npos || !in.substr(close).starts_with("-->")) return false;
      if (!validXMLChars(in.substr(at + 4, close - at - 4))) return false;
      at = close + 3;
    } else if (rest.starts_with("<![CDATA[")) {
      t.kind = tokenKind::cdata;
      std::size_t close = in.find("]]>", at + 9);
      if (close == std::string_view::npos || !validXMLChars(in.substr(at + 9, close - at - 9))) return false;
      at = close + 3;
    } else if (rest.starts_with("<!")) {
      t.kind = tokenKind::directive;
      return false;
    } else if (rest.starts_with("<?")) {
      t.kind = tokenKind::instruction;
      at += 2;
      if (!name(t.name)) return false;
      std::size_t close = in.find("?>", at);
      if (close == std::string_view::npos) return false;
      // A target is followed either directly by ?> or by a blank, so <?xml?> gets through here
      // with empty content and is left to validDeclaration to refuse.
      if (at < close && !xmlBlank(in[at])) return false;
      blanks();
      if (at > close) at = close;
      t.content = std::string(in.substr(at, close - at));
      at = close + 2;
    } else if (rest.starts_with("</")) {
      t.kind = tokenKind::end;
      at += 2;
      if (!name(t.name)) return false;
      blanks();
      if (done() || in[at] != '>') return false;
      ++at;
    } else if (rest.starts_with("<")) {
      if (!startTag(t)) return false;
    } else {
      t.kind = tokenKind::text;
      while (!done() && in[at] != '<') {
        if (in[at] == '&') {
          if (!reference()) return false;
          continue;
        }
        // XML forbids this sequence in plain text, so it is refused outside a CDATA section.
        if (in.substr(at).starts_with("]]>")) return false;
        ++at;
      }
      if (!validXMLChars(in.substr(t.begin, at - t.begin))) return false;
    }
    t.end = at;
    return true;
  }
};

bool onlyBlanks(std::string_view s) {
  for (char c : s) {
    if (!xmlBlank(c)) return false;
  }
  return true;
}

// "version" = "1.0" [encoding = utf-8] [standalone = yes|no], quotes matched.
bool validDeclaration(std::string_view s) {
  std::size_t at = 0;
  auto blanks = [&] {
    std::size_t before = at;
    while (at < s.size() && xmlBlank(s[at])) ++at;
    return at > before;
  };
  // Reads one key="value" pair and lets accept judge the value. On failure the position may
  // already have moved, which is why the optional pairs below go back to mark.
  auto pseudo = [&](std::string_view key, auto accept) {
    if (!s.substr(at).starts_with(key)) return false;
    at += key.size();
    blanks();
    if (at >= s.size() || s[at] != '=') return false;
    ++at;
    blanks();
    if (at >= s.size() || (s[at] != '"' && s[at] != '\'')) return false;
    char quote = s[at++];
    std::size_t close = s.find(quote, at);
    if (close == std::string_view::npos) return false;
    std::string_view value = s.substr(at, close - at);
    at = close + 1;
    return accept(value);
  };
  if (!pseudo("version", [](std::string_view v) { return v == "1.0"; })) return false;
  // End of the last pair accepted. For version="1.0" standalone="yes" the encoding attempt uses up
  // the blank and fails; going back here lets the standalone attempt find that blank again.
  std::size_t mark = at;
  if (blanks() && pseudo("encoding", [](std::string_view v) { return asciiLower(v) == "utf-8"; })) {
    mark = at;
  } else {
    at = mark;
  }
  if (blanks() && pseudo("standalone", [](std::string_view v) { return v == "yes" || v == "no"; })) {
    mark = at;
  } else {
    at = mark;
  }
  blanks();
  return at == s.size();
}

struct xmlElement {
  // The bytes an edit may replace: the content between the tags, or the two bytes /> of a
  // self-closing element.
  span body;
  bool selfClosing = false;
  bool hasAttributes = false;
};

struct xmlScan {
  xmlElement root;
  std::string rootName;
  // Direct children of the root by name. Names are unique, since parseXML refuses a repeated
  // child.
  std::map<std::string, xmlElement> children;
};

bool validXMLStart(const token& t) { return t.name.find(':') == std::string::npos; }

xmlElement elementOf(const token& t) {
  xmlElement e;
  e.selfClosing = t.selfClosing;
  e.hasAttributes = t.attributes > 0;
  // For <a/> at offset 0 the span is 2 to 4, so putting >true</a> there yields <a>true</a>. For an
  // ordinary start tag the span is still empty, and parseXML sets its end when the matching end
  // tag comes.
  e.body = t.selfClosing ? span{t.end - 2, t.end} : span{t.end, t.end};
  return e;
}

// Walks the tokens with a stack of open elements, records the root and its direct children, and
// refuses the file at the first violation. Deeper elements are checked for nesting but not
// recorded.
Result<xmlScan> parseXML(std::string_view input) {
  xmlScan scan;
  // A byte-order mark is stepped over, not cut off, so offsets stay valid for the whole input and
  // the mark survives rendering.
  std::size_t first = input.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  xmlTokenizer tok{input, first};
  std::vector<std::string> open;
  // The direct child being read. It enters scan.children once its body is complete, so no
  // unfinished span gets there.
  std::optional<std::pair<std::string, xmlElement>> child;
  bool seenRoot = false;
  token t;
  while (!tok.done()) {
    if (!tok.next(t)) return Fail(fileConflict());
    // Depth before the token takes effect: a start tag at depth 1 opens a direct child, and an end
    // tag at depth 2 closes one.
    std::size_t depth = open.size();
    switch (t.kind) {
      case tokenKind::start: {
        if (depth >= maxActivationDepth || !validXMLStart(t)) return Fail(fileConflict());
        if (depth == 0) {
          if (seenRoot) return Fail(fileConflict());
          seenRoot = true;
          scan.root = elementOf(t);
          scan.rootName = t.name;
        } else if (depth == 1) {
          if (scan.children.contains(t.name)) return Fail(fileConflict());
          child.emplace(t.name, elementOf(t));
        }
        // A self-closing element has no end tag, so it is never pushed and a direct child must be
        // recorded here.
        if (t.selfClosing) {
          if (depth == 1) scan.children.emplace(child->first, child->second);
        } else {
          open.push_back(t.name);
        }
        break;
      }
      case tokenKind::end: {
        if (open.empty() || open.back() != t.name) return Fail(fileConflict());
        open.pop_back();
        if (depth == 1) {
          // Points at the first byte of the root's end tag, where renderXML inserts missing
          // children.
          scan.root.body.end = t.begin;
        } else if (depth == 2) {
          child->second.body.end = t.begin;
          scan.children.emplace(child->first, child->second);
        }
        break;
      }
      case tokenKind::text:
      case tokenKind::cdata:
        // Outside the root and directly inside it only blank text is allowed, and CDATA not even
        // when blank. Text inside a child passes here; renderXML checks a child's body only when a
        // field targets it.
        if (depth <= 1 && (t.kind == tokenKind::cdata || !onlyBlanks(input.substr(t.begin, t.end - t.begin)))) {
          return Fail(fileConflict());
        }
        break;
      case tokenKind::comment:
        break;
      case tokenKind::instruction:
        // The declaration is accepted only as the very first token, after a byte-order mark if
        // there is one; later instructions are refused.
        if (t.begin != first || t.name != "xml" || !validDeclaration(t.content)) return Fail(fileConflict());
        break;
      case tokenKind::directive:
        return Fail(fileConflict());
    }
  }
  // An empty file ends up here too, as it has no root to insert into.
  if (!open.empty() || !seenRoot) return Fail(fileConflict());
  return scan;
}

// A list child holds only <item> elements, each with plain text, and blanks
// between them.
bool validListBody(std::string_view content) {
  xmlTokenizer tok{content, 0};
  bool inItem = false;
  token t;
  while (!tok.done()) {
    if (!tok.next(t)) return false;
    std::string_view raw = content.substr(t.begin, t.end - t.begin);
    switch (t.kind) {
      case tokenKind::start:
        if (inItem || t.name != "item" || t.attributes > 0) return false;
        // A self-closing <item/> is complete at once, so the next item may follow directly.
        inItem = !t.selfClosing;
        break;
      case tokenKind::end:
        if (!inItem || t.name != "item") return false;
        inItem = false;
        break;
      case tokenKind::text:
        if (!inItem && !onlyBlanks(raw)) return false;
        break;
      // Comments, CDATA and instructions are refused; a new list replaces the whole body and would
      // drop them.
      default:
        return false;
    }
  }
  return !inItem;
}

bool validXMLBody(std::string_view content, std::string_view kind) {
  // A scalar body may hold no markup at all, so replacing it can't discard nested elements or
  // comments.
  if (kind != kStringList) return content.find('<') == std::string_view::npos;
  return validListBody(content);
}

// Tabs and line breaks become character references because XML parsers turn a raw carriage return
// into a line feed. On failure out may already hold part of the text, so the caller must not use
// it.
Error writeXMLText(std::string& out, std::string_view text) {
  auto runes = encoding::DecodeUTF8(text);
  if (!runes) return invalidInput();
  for (char32_t r : *runes) {
    if (invalidXMLRune(r)) return invalidInput();
    switch (r) {
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: encoding::AppendUTF8(out, r);
    }
  }
  return {};
}

}  // namespace

// Narrower than the names the tokenizer reads: ASCII, a letter first and no colon. renderXML
// writes a ref into tags without escaping or checking it, so it has to satisfy this beforehand.
bool validXMLRef(std::string_view ref) {
  if (ref.empty() || !((ref[0] >= 'A' && ref[0] <= 'Z') || (ref[0] >= 'a' && ref[0] <= 'z'))) return false;
  for (char c : ref) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

// A list becomes one item element per entry with no blanks between, so "a" and "b&" give
// <item>a</item><item>b&amp;</item>. An empty list gives an empty string.
Result<std::string> encodeXMLValue(const Value& value) {
  if (const bool* b = std::get_if<bool>(&value)) return std::string(*b ? "true" : "false");
  std::string out;
  if (const auto* s = std::get_if<std::string>(&value)) {
    QB_CHECK(writeXMLText(out, *s));
    return out;
  }
  for (const std::string& item : std::get<std::vector<std::string>>(value)) {
    out += "<item>";
    QB_CHECK(writeXMLText(out, item));
    out += "</item>";
  }
  return out;
}

Result<std::string> renderXML(std::string_view input, const std::vector<replacement>& fields, std::int64_t limit) {
  xmlScan scan = QB_TRY(parseXML(input));
  std::vector<edit> edits;
  std::string additions;
  for (const replacement& r : fields) {
    auto found = scan.children.find(r.ref);
    if (found == scan.children.end()) {
      additions += "<" + r.ref + ">" + r.encoded + "</" + r.ref + ">";
      continue;
    }
    const xmlElement& child = found->second;
    // An attribute could change how the value is meant, so such a child is refused even if its
    // content already matches.
    if (child.hasAttributes) return Fail(fileConflict());
    std::string_view content = input.substr(child.body.start, child.body.end - child.body.start);
    if (!child.selfClosing && !validXMLBody(content, r.kind)) return Fail(fileConflict());
    if (child.selfClosing) {
      // An empty element already stands for an empty value, so <mods/> stays as written when the
      // list is empty.
      if (r.encoded.empty()) continue;
      edits.push_back(edit{child.body, ">" + r.encoded + "</" + r.ref + ">"});
    } else if (content != r.encoded) {
      edits.push_back(edit{child.body, r.encoded});
    }
  }
  if (!additions.empty()) {
    // A self-closing root has to be opened first: <cfg/> with enabled set to true becomes
    // <cfg><enabled>true</enabled></cfg>. It has no children, so this is then the only edit.
    if (scan.root.selfClosing) {
      edits.push_back(edit{scan.root.body, ">" + additions + "</" + scan.rootName + ">"});
    } else {
      // Child bodies end before their own end tags, so this insertion can't overlap an edit made
      // above.
      edits.push_back(edit{span{scan.root.body.end, scan.root.body.end}, std::move(additions)});
    }
  }
  return applyEdits(input, std::move(edits), limit);
}

}  // namespace qb::modmanager::executor::families::activation
