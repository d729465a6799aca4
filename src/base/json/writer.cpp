/*
 * Turns a Value tree, or a series of calls such as BeginObject, Key and Int, into JSON text in one
 * growing buffer. The stack of open containers and after_key_ tell beforeValue where commas and
 * line breaks go, so each value passes through it before its text is added. The first error
 * sticks: later calls write nothing and Finish returns that error in place of the text. Strings go
 * through AppendString, which copies plain runs whole and escapes the rest by style. Raw replays
 * JSON text it has checked through the same state.
 */
#include "base/json/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/encoding/utf8.h"
#include "base/json/internal.h"
#include "base/json/reader.h"

namespace qb::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendU00(std::string& out, unsigned char b) {
  out += "\\u00";
  out += kHex[b >> 4];
  out += kHex[b & 15];
}

// Bytes below 0x80 that go out as they are: everything but the controls,
// '"' and '\\' (and, when html is set, '<', '>' and '&').
bool safeASCII(unsigned char b, bool html) {
  if (b < 0x20 || b == '"' || b == '\\') return false;
  if (html && (b == '<' || b == '>' || b == '&')) return false;
  return true;
}

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// Whether any byte of the word is c.
std::uint64_t anyByte(std::uint64_t w, unsigned char c) {
  // Bytes equal to c become zero in x, and subtracting one from a zero byte sets its high bit. A
  // borrow can also mark a byte above a true match, so the result tells only whether there is a
  // match, not where.
  std::uint64_t x = w ^ (kOnes * c);
  return (x - kOnes) & ~x & kHighs;
}

}  // namespace

namespace detail {

// Returns how many leading bytes can be copied unchanged. Whole words are tested eight bytes at a
// time, and the byte loop then finds the exact end, either inside the word that stopped the first
// loop or in the last bytes too few for a word. A result of 0 on non-empty text means its first
// byte needs a closer look.
std::size_t PlainStringRun(std::string_view s, bool html) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // High bits (non-ASCII), bytes below 0x20, '"' and '\\'.
    std::uint64_t stop = (w & kHighs) | ((w - kOnes * 0x20) & ~w & kHighs) | anyByte(w, '"') | anyByte(w, '\\');
    if (html) stop |= anyByte(w, '<') | anyByte(w, '>') | anyByte(w, '&');
    if (stop) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80 && safeASCII(static_cast<unsigned char>(s[i]), html)) {
    ++i;
  }
  return i;
}

std::string GoQuote(std::string_view s) {
  return QuoteText(s, [](std::string_view rest) { return encoding::DecodeRune(rest).size; });
}

}  // namespace detail

Result<std::string> FormatFloat(double f, int bits) {
  if (std::isnan(f)) return Fail(Errorf("%w: NaN", ErrUnsupportedValue));
  if (std::isinf(f)) return Fail(Errorf("%w: %s", ErrUnsupportedValue, f > 0 ? "+Inf" : "-Inf"));
  double abs = std::fabs(f);
  bool exp = false;
  if (abs != 0) {
    if (bits == 32) {
      float a = static_cast<float>(abs);
      // Compared as float, so that the limits are rounded to the same precision as the value.
      exp = a < 1e-6f || a >= 1e21f;
    } else {
      exp = abs < 1e-6 || abs >= 1e21;
    }
  }
  char buf[64];
  std::chars_format fmt = exp ? std::chars_format::scientific : std::chars_format::fixed;
  std::to_chars_result r = bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(f), fmt)
                                      : std::to_chars(buf, buf + sizeof buf, f, fmt);
  std::string s(buf, r.ptr);
  if (exp) {
    // Both write at least two exponent digits; Go then drops the zero of a
    // one-digit negative exponent (1e-07 becomes 1e-7) but keeps 1e+21.
    std::size_t n = s.size();
    // For 1e-07 n is 5, and the 0 at index 3 is erased. 1e-10 has a 1 in that place, and in 1e-100
    // the 'e' is not four from the end, so both stay whole.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

// On an error out keeps the opening quote and what was appended before the fault, so the caller
// must discard it.
Error AppendString(std::string& out, std::string_view s, StringStyle style) {
  bool html = style == StringStyle::kGo;
  bool rfc = style == StringStyle::kRFC8785;
  out += '"';
  // Bytes from start up to i are accepted but not yet copied. Each escape flushes them first and
  // then moves start past the input it replaced.
  std::size_t start = 0;
  auto flush = [&](std::size_t i) {
    if (start < i) out.append(s.data() + start, i - start);
  };
  for (std::size_t i = 0; i < s.size();) {
    if (std::size_t run = detail::PlainStringRun(s.substr(i), html)) {
      i += run;
      continue;
    }
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      flush(i);
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: appendU00(out, b);
      }
      start = ++i;
      continue;
    }
    encoding::DecodedRune r = encoding::DecodeRune(s.substr(i));
    // A byte of 0x80 or more that decodes with size 1 is not valid UTF-8. RFC 8785 style refuses
    // the whole string; the other styles write one replacement escape per bad byte.
    if (r.size == 1) {
      if (rfc) return Errorf("%w: %s", ErrInvalidString, detail::GoQuote(s));
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (!rfc && (r.rune == 0x2028 || r.rune == 0x2029)) {
      flush(i);
      out += "\\u202";
      // The two separators differ only in their last hex digit, 8 or 9, which the mask keeps.
      out += kHex[r.rune & 15];
      i += r.size;
      start = i;
      continue;
    }
    i += r.size;
  }
  flush(s.size());
  out += '"';
  return {};
}

void Writer::SetError(Error err) {
  // Keeps the first error, since later ones may only follow from it; an empty error changes
  // nothing.
  if (!err_ && err) err_ = std::move(err);
}

void Writer::newline(std::size_t depth) {
  out_ += '\n';
  out_.append(2 * depth, ' ');
}

// A value right after its key needs no separator, because Key has already written the comma and
// counted the member. A value at the top level has no container to count it.
void Writer::beforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (top.count > 0) out_ += ',';
  if (opts_.indent) newline(stack_.size());
  ++top.count;
}

void Writer::open(char c) {
  if (err_) return;
  // Runs before the push, so that the new container is counted and indented as an element of its
  // parent.
  beforeValue();
  out_ += c;
  stack_.push_back(Level{c == '{'});
}

void Writer::close(char c) {
  if (err_) return;
  if (stack_.empty()) return SetError(Error::New("json: writer closed more containers than it opened"));
  // Copied because pop_back destroys the Level. Popping before newline puts the closing bracket at
  // the parent's indent, and an empty container stays on one line as [] or {}.
  Level top = stack_.back();
  stack_.pop_back();
  if (opts_.indent && top.count > 0) newline(stack_.size());
  out_ += c;
}

void Writer::BeginObject() { open('{'); }
void Writer::EndObject() { close('}'); }
void Writer::BeginArray() { open('['); }
void Writer::EndArray() { close(']'); }

void Writer::Key(std::string_view key) {
  if (err_) return;
  if (stack_.empty() || !stack_.back().object) {
    return SetError(Error::New("json: writer given a key outside an object"));
  }
  Level& top = stack_.back();
  if (top.count > 0) out_ += ',';
  if (opts_.indent) newline(stack_.size());
  ++top.count;
  if (Error e = AppendString(out_, key, opts_.strings)) return SetError(std::move(e));
  out_ += opts_.indent ? ": " : ":";
  // Makes the next beforeValue write nothing, so the value follows the colon directly.
  after_key_ = true;
}

void Writer::Null() {
  if (err_) return;
  beforeValue();
  out_ += "null";
}

void Writer::Bool(bool b) {
  if (err_) return;
  beforeValue();
  out_ += b ? "true" : "false";
}

void Writer::Int(int64_t v) {
  if (err_) return;
  beforeValue();
  // 24 bytes are enough: the int64 minimum takes 20 characters with its sign.
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void Writer::Uint(uint64_t v) {
  if (err_) return;
  beforeValue();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void Writer::Double(double f) {
  if (err_) return;
  Result<std::string> s = FormatFloat(f, 64);
  if (!s) return SetError(s.error());
  beforeValue();
  out_ += *s;
}

void Writer::Float(float f) {
  if (err_) return;
  // Formats at float precision, so 0.1f gives 0.1 and not the longer digits of its double value.
  Result<std::string> s = FormatFloat(f, 32);
  if (!s) return SetError(s.error());
  beforeValue();
  out_ += *s;
}

void Writer::NumberText(std::string_view text) {
  if (err_) return;
  // Value::Number keeps any text it is given, so the grammar is enforced here.
  if (!ValidNumber(text)) return SetError(Errorf("%w %s", ErrInvalidNumber, detail::GoQuote(text)));
  beforeValue();
  out_ += text;
}

void Writer::String(std::string_view s) {
  if (err_) return;
  beforeValue();
  if (Error e = AppendString(out_, s, opts_.strings)) SetError(std::move(e));
}

// Copies JSON text token by token. Its own spaces, commas and colons are dropped and written anew,
// so the result follows this writer's indent, but members keep their order even when sort_keys is
// set.
void Writer::Raw(std::string_view json) {
  if (err_) return;
  // Checked first, so that nothing is written for a bad text.
  ReadOptions check;
  // Repeated keys are let through, and each one is written again.
  check.allow_duplicate_keys = true;
  check.utf8 = UTF8Mode::kReplace;
  check.max_depth = 10000;
  if (Result<Value> v = Parse(json, check); !v) {
    return SetError(Errorf("%w: %w", ErrInvalidRaw, v.error()));
  }
  bool html = opts_.strings == StringStyle::kGo;
  std::size_t i = 0;
  while (i < json.size()) {
    char c = json[i];
    switch (c) {
      case ' ': case '\t': case '\n': case '\r': case ',': case ':': ++i; continue;
      case '{': case '[': open(c); ++i; continue;
      case '}': case ']': close(c); ++i; continue;
      default: break;
    }
    std::size_t end = i;
    if (c == '"') {
      // A backslash skips two bytes, so an escaped quote does not end the token. The scan has no
      // bounds test and relies on the Parse above having found the closing quote.
      ++end;
      while (json[end] != '"') end += json[end] == '\\' ? 2 : 1;
      ++end;
    } else {
      while (end < json.size() && std::string_view(" \t\n\r,:]}").find(json[end]) == std::string_view::npos) ++end;
    }
    // Inside an object a string is a key unless a key is already waiting for its value.
    bool is_key = c == '"' && !after_key_ && !stack_.empty() && stack_.back().object;
    if (is_key) {
      Level& top = stack_.back();
      if (top.count > 0) out_ += ',';
      if (opts_.indent) newline(stack_.size());
      ++top.count;
    } else {
      beforeValue();
    }
    std::string_view tok = json.substr(i, end - i);
    if (html && c == '"') {
      // What Go's compaction of a RawMessage escapes; the rest stays as the
      // sender wrote it.
      std::size_t start = 0;
      for (std::size_t k = 0; k < tok.size(); ++k) {
        unsigned char b = static_cast<unsigned char>(tok[k]);
        if (b == '<' || b == '>' || b == '&') {
          out_.append(tok.substr(start, k - start));
          appendU00(out_, b);
          start = k + 1;
        } else if (b == 0xE2 && k + 2 < tok.size() && static_cast<unsigned char>(tok[k + 1]) == 0x80 &&
                   (static_cast<unsigned char>(tok[k + 2]) & ~1u) == 0xA8) {
          out_.append(tok.substr(start, k - start));
          out_ += "\\u202";
          out_ += kHex[static_cast<unsigned char>(tok[k + 2]) & 15];
          // Together with the loop's own step this passes all three bytes of the separator, E2 80
          // A8 or E2 80 A9.
          k += 2;
          start = k + 1;
        }
      }
      out_.append(tok.substr(start));
    } else {
      out_.append(tok);
    }
    if (is_key) {
      out_ += opts_.indent ? ": " : ":";
      after_key_ = true;
    }
    i = end;
  }
}

void Writer::WriteValue(const Value& v) {
  if (err_) return;
  switch (v.kind()) {
    case Kind::kNull: Null(); return;
    case Kind::kBool: Bool(v.bool_value()); return;
    case Kind::kNumber: NumberText(v.number_text()); return;
    case Kind::kString: String(v.string_value()); return;
    case Kind::kArray:
      BeginArray();
      for (const Value& e : v.array()) WriteValue(e);
      EndArray();
      return;
    case Kind::kObject: {
      const Value::Object& members = v.object();
      BeginObject();
      if (opts_.sort_keys) {
        // Sorts pointers, so the document is neither copied nor reordered. Keys compare byte by
        // byte, which puts "B" before "a", and the stable sort keeps repeated keys in document
        // order.
        std::vector<const Member*> order;
        order.reserve(members.size());
        for (const Member& m : members) order.push_back(&m);
        std::stable_sort(order.begin(), order.end(),
                         [](const Member* a, const Member* b) { return a->key < b->key; });
        for (const Member* m : order) {
          Key(m->key);
          WriteValue(m->value);
        }
      } else {
        for (const Member& m : members) {
          Key(m.key);
          WriteValue(m.value);
        }
      }
      EndObject();
      return;
    }
  }
}

// Moves the buffer out, so a Writer gives its text once. A container left open is an error, not
// closed on the caller's behalf.
Result<std::string> Writer::Finish() {
  if (err_) return Fail(err_);
  if (!stack_.empty()) return Fail(Error::New("json: writer finished with a container still open"));
  return std::move(out_);
}

Result<std::string> Write(const Value& v, const WriteOptions& opts) {
  Writer w(opts);
  w.WriteValue(v);
  return w.Finish();
}

Result<std::string> WriteSorted(const Value& v, StringStyle strings) {
  WriteOptions opts;
  opts.sort_keys = true;
  opts.strings = strings;
  return Write(v, opts);
}

}  // namespace qb::json
