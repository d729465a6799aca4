// The tokenizer is our own rather than RapidJSON's SAX reader: RapidJSON
// passes a lone low-surrogate escape (\udc00) through as the three bytes of
// an encoded surrogate, which is invalid UTF-8 in its output, and it has no
// mode that repairs bad input with U+FFFD the way Go's decoder does. Both
// rules matter here, because documents read by this reader are compared
// byte for byte with what Go peers wrote and read.
#include "base/json/reader.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "base/encoding/utf8.h"
#include "base/json/internal.h"

namespace qb::json {

namespace detail {

std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  static const char* hex = "0123456789abcdef";
  std::string s = "'";
  switch (c) {
    case '\a': s += "\\a"; break;
    case '\b': s += "\\b"; break;
    case '\f': s += "\\f"; break;
    case '\n': s += "\\n"; break;
    case '\r': s += "\\r"; break;
    case '\t': s += "\\t"; break;
    case '\v': s += "\\v"; break;
    case '\\': s += "\\\\"; break;
    default:
      if (c < 0x20 || c == 0x7f) {
        s += "\\x";
        s += hex[c >> 4];
        s += hex[c & 15];
      } else if (c < 0x80) {
        s += static_cast<char>(c);
      } else if (c < 0xa0 || c == 0xad) {
        // Go quotes the byte as the code point of the same value; these are
        // the ones it does not print.
        s += "\\u00";
        s += hex[c >> 4];
        s += hex[c & 15];
      } else {
        encoding::AppendUTF8(s, c);
      }
  }
  s += "'";
  return s;
}

}  // namespace detail

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Parser {
 public:
  Parser(std::string_view s, const ReadOptions& o) : s_(s), o_(o) {}

  Result<Value> Run() {
    Value v;
    skipSpace();
    if (!parseDocument(v)) return Fail(std::move(err_));
    skipSpace();
    if (pos_ < s_.size()) {
      fail(ErrTrailingData, pos_, "invalid character " + detail::QuoteChar(byte()) + " after top-level value");
      return Fail(std::move(err_));
    }
    return v;
  }

 private:
  unsigned char byte() const { return static_cast<unsigned char>(s_[pos_]); }
  bool atEnd() const { return pos_ >= s_.size(); }

  void skipSpace() {
    while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
  }

  // Records the failure; false, so that parsing steps can return it.
  bool fail(const Error& sentinel, std::size_t offset, std::string message) {
    err_ = Error::Typed(std::move(message), ReadError{offset}, sentinel);
    return false;
  }

  bool syntax(std::string_view context) {
    if (atEnd()) {
      return fail(ErrSyntax, pos_, "unexpected end of JSON input");
    }
    {
      std::string msg = "invalid character " + detail::QuoteChar(byte());
      if (!context.empty()) {
        msg += ' ';
        msg += context;
      }
      return fail(ErrSyntax, pos_, std::move(msg));
    }
  }

  // A scalar at pos_ (anything but an array or an object).
  bool parseScalar(Value& out) {
    if (atEnd()) return syntax("looking for beginning of value");
    std::size_t begin = pos_;
    switch (s_[pos_]) {
      case '"': {
        std::string str;
        if (!parseString(str)) return false;
        out = Value::String(std::move(str));
        break;
      }
      case 't':
        if (!parseLiteral("true")) return false;
        out = Value::Boolean(true);
        break;
      case 'f':
        if (!parseLiteral("false")) return false;
        out = Value::Boolean(false);
        break;
      case 'n':
        if (!parseLiteral("null")) return false;
        if (!o_.allow_null) return fail(ErrNullValue, begin, "json: null value not allowed");
        out = Value::Null();
        break;
      default:
        if (!parseNumber(out)) return false;
    }
    out.set_source(begin, pos_);
    return true;
  }

  bool parseLiteral(std::string_view word) {
    for (std::size_t i = 0; i < word.size(); ++i, ++pos_) {
      if (atEnd() || s_[pos_] != word[i]) {
        if (i == 0) return syntax("looking for beginning of value");
        return syntax("in literal " + std::string(word) + " (expecting '" + word[i] + "')");
      }
    }
    return true;
  }

  bool digit() const { return !atEnd() && s_[pos_] >= '0' && s_[pos_] <= '9'; }

  bool parseNumber(Value& out) {
    std::size_t begin = pos_;
    if (s_[pos_] == '-') {
      ++pos_;
      if (!digit()) return syntax("in numeric literal");
    } else if (!digit()) {
      return syntax("looking for beginning of value");
    }
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (!atEnd() && s_[pos_] == '.') {
      ++pos_;
      if (!digit()) return syntax("after decimal point in numeric literal");
      while (digit()) ++pos_;
    }
    if (!atEnd() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (!atEnd() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit()) return syntax("in exponent of numeric literal");
      while (digit()) ++pos_;
    }
    out = Value::Number(std::string(s_.substr(begin, pos_ - begin)));
    return true;
  }

  // Reads \uXXXX at pos_ (pos_ at the backslash); -1 when the escape is not
  // there or malformed, leaving pos_ where the fault is when report is set.
  int readU4(std::size_t at) const {
    if (at + 6 > s_.size() || s_[at] != '\\' || s_[at + 1] != 'u') return -1;
    int v = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
      int h = hexValue(s_[i]);
      if (h < 0) return -1;
      v = v << 4 | h;
    }
    return v;
  }

  bool parseString(std::string& out) {
    ++pos_;  // the opening quote
    if (o_.secret) out.reserve(out.size() + (s_.size() - pos_));
    for (;;) {
      // Copy the run of bytes that need no attention at once.
      std::size_t run = pos_ + detail::PlainStringRun(s_.substr(pos_), false);
      out.append(s_.data() + pos_, run - pos_);
      pos_ = run;
      if (atEnd()) return syntax("");
      unsigned char c = byte();
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return syntax("in string literal");
      if (c >= 0x80) {
        encoding::DecodedRune r = encoding::DecodeRune(s_.substr(pos_));
        if (r.size == 1) {
          if (o_.utf8 == UTF8Mode::kStrict) {
            return fail(ErrInvalidUTF8, pos_, "json: invalid UTF-8 in string");
          }
          encoding::AppendUTF8(out, encoding::kReplacementChar);
          ++pos_;
        } else {
          out.append(s_.data() + pos_, r.size);
          pos_ += r.size;
        }
        continue;
      }
      // A backslash.
      std::size_t esc = pos_;
      ++pos_;
      if (atEnd()) return syntax("");
      char e = s_[pos_];
      switch (e) {
        case '"': case '\\': case '/': out += e; ++pos_; continue;
        case 'b': out += '\b'; ++pos_; continue;
        case 'f': out += '\f'; ++pos_; continue;
        case 'n': out += '\n'; ++pos_; continue;
        case 'r': out += '\r'; ++pos_; continue;
        case 't': out += '\t'; ++pos_; continue;
        case 'u': break;
        default: return syntax("in string escape code");
      }
      ++pos_;
      for (int i = 0; i < 4; ++i, ++pos_) {
        if (atEnd()) return syntax("");
        if (hexValue(s_[pos_]) < 0) return syntax("in \\u hexadecimal character escape");
      }
      char32_t r = static_cast<char32_t>(readU4(esc));
      if (r >= 0xD800 && r <= 0xDFFF) {
        int r2 = r <= 0xDBFF ? readU4(pos_) : -1;
        if (r2 >= 0xDC00 && r2 <= 0xDFFF) {
          r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(r2) - 0xDC00);
          pos_ += 6;
        } else if (o_.utf8 == UTF8Mode::kStrict) {
          return fail(ErrInvalidUTF8, esc, "json: lone surrogate escape in string");
        } else {
          // Only the lone half is replaced; what follows is read on its own.
          r = encoding::kReplacementChar;
        }
      }
      encoding::AppendUTF8(out, r);
    }
  }

  // An array or object being read. The document is read with this explicit
  // stack rather than by recursion, so that no depth limit a caller picks
  // can exhaust the thread's stack here.
  struct Frame {
    bool object;
    std::size_t begin;
    std::string key;  // of the member whose value is being read
  };

  // What the open containers hold so far, one list per depth (with each
  // member's key offset, for the duplicate report). The lists are kept for
  // the next container at that depth, so that a container's own list is
  // allocated once, at its final size, when it closes.
  struct Scratch {
    std::vector<Member> members;
    std::vector<Value> elements;
    std::vector<std::size_t> key_offsets;
  };

  Scratch& scratch(std::size_t depth) {
    if (scratch_.size() <= depth) scratch_.resize(depth + 1);
    return scratch_[depth];
  }

  // Reads "key" and ':' of the next member into the frame.
  bool readKey(Frame& f, Scratch& held) {
    skipSpace();
    if (atEnd() || s_[pos_] != '"') return syntax("looking for beginning of object key string");
    held.key_offsets.push_back(pos_);
    f.key.clear();
    if (!parseString(f.key)) return false;
    skipSpace();
    if (atEnd() || s_[pos_] != ':') return syntax("after object key");
    ++pos_;
    return true;
  }

  bool parseDocument(Value& result) {
    std::vector<Frame> stack;
    for (;;) {
      // A value starts here.
      skipSpace();
      Value v;
      bool have_value = false;
      if (!atEnd() && (s_[pos_] == '[' || s_[pos_] == '{')) {
        if (stack.size() + 1 > o_.max_depth) return fail(ErrTooDeep, pos_, "json: exceeded max depth");
        bool object = s_[pos_] == '{';
        std::size_t begin = pos_;
        ++pos_;
        skipSpace();
        if (!atEnd() && s_[pos_] == (object ? '}' : ']')) {
          ++pos_;
          v = object ? Value::ObjectOf() : Value::ArrayOf();
          v.set_source(begin, pos_);
          have_value = true;
        } else {
          stack.push_back(Frame{object, begin, {}});
          Scratch& held = scratch(stack.size() - 1);
          held.members.clear();
          held.elements.clear();
          held.key_offsets.clear();
          // Room for a typical record or list before the first growth.
          if (object && held.members.capacity() == 0) {
            held.members.reserve(16);
            held.key_offsets.reserve(16);
          } else if (!object && held.elements.capacity() == 0) {
            held.elements.reserve(16);
          }
          if (object && !readKey(stack.back(), held)) return false;
        }
        if (!have_value) continue;
      } else {
        if (!parseScalar(v)) return false;
      }
      // A value is complete: add it to its container, and close every
      // container that ends after it.
      for (;;) {
        if (stack.empty()) {
          result = std::move(v);
          return true;
        }
        Frame& top = stack.back();
        Scratch& held = scratch_[stack.size() - 1];
        bool object = top.object;
        if (object) {
          held.members.push_back(Member{std::move(top.key), std::move(v)});
        } else {
          held.elements.push_back(std::move(v));
        }
        skipSpace();
        if (atEnd()) return syntax("");
        if (s_[pos_] == ',') {
          ++pos_;
          if (object && !readKey(top, held)) return false;
          break;
        }
        if (s_[pos_] != (object ? '}' : ']')) {
          return syntax(object ? "after object key:value pair" : "after array element");
        }
        ++pos_;
        if (object && !o_.allow_duplicate_keys && !checkDuplicates(held.members, held.key_offsets)) {
          return false;
        }
        if (object) {
          v = Value::ObjectOf(Value::Object(std::make_move_iterator(held.members.begin()),
                                            std::make_move_iterator(held.members.end())));
          held.members.clear();
        } else {
          v = Value::ArrayOf(Value::Array(std::make_move_iterator(held.elements.begin()),
                                          std::make_move_iterator(held.elements.end())));
          held.elements.clear();
        }
        v.set_source(top.begin, pos_);
        stack.pop_back();
      }
    }
  }

  // Runs once the object is complete, so the keys no longer move.
  bool checkDuplicates(const Value::Object& members, const std::vector<std::size_t>& offsets) {
    std::size_t n = members.size();
    if (n < 2) return true;
    std::size_t first_repeat = n;  // index of the earliest member that repeats a key
    if (n <= 16) {
      for (std::size_t i = 1; i < n && first_repeat == n; ++i) {
        for (std::size_t j = 0; j < i; ++j) {
          if (members[i].key == members[j].key) {
            first_repeat = i;
            break;
          }
        }
      }
    } else {
      std::vector<std::size_t> idx(n);
      for (std::size_t i = 0; i < n; ++i) idx[i] = i;
      std::sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
        int c = members[a].key.compare(members[b].key);
        return c != 0 ? c < 0 : a < b;
      });
      for (std::size_t i = 1; i < n; ++i) {
        if (members[idx[i]].key == members[idx[i - 1]].key) first_repeat = std::min(first_repeat, idx[i]);
      }
    }
    if (first_repeat == n) return true;
    return fail(ErrDuplicateKey, offsets[first_repeat],
                "json: duplicate key " + detail::GoQuote(members[first_repeat].key));
  }

  std::string_view s_;
  const ReadOptions& o_;
  std::size_t pos_ = 0;
  Error err_;
  std::vector<Scratch> scratch_;
};

}  // namespace

Result<Value> Parse(std::string_view text, const ReadOptions& opts) {
  if (text.size() > opts.max_bytes) {
    return Fail(Error::Typed("json: input of " + std::to_string(text.size()) + " bytes exceeds the limit of " +
                                 std::to_string(opts.max_bytes),
                             ReadError{opts.max_bytes}, ErrTooLarge));
  }
  return Parser(text, opts).Run();
}

}  // namespace qb::json
