/*
 * Parses KeyValues text by recursive descent in one forward pass. Parse reads the root key, then
 * the root table, then insists that nothing but blanks and comments is left. One cursor and one
 * key count are shared by all nesting levels, and each token reader skips blanks and comments
 * before it looks at the input. The first error ends the parse and is handed up through each
 * caller, so no partial document is returned.
 */
#include "base/keyvalues/keyvalues.h"

#include <cstdint>

#include "base/encoding/ascii.h"
#include "base/encoding/utf8.h"

namespace qb::keyvalues {

namespace {

// The message is what was wrong alone, so that a reader can put it in its
// own words; ErrSyntax is its cause.
Error syntax(std::string what) {
  std::string message = what;
  return Error::Typed(std::move(message), std::move(what), ErrSyntax);
}

class parser {
 public:
  parser(std::string_view data, const Options& options) : data_(data), o_(options) {}

  // Fails only on an unterminated block comment. Where block comments are off, the cursor stays on
  // the '/', and the caller refuses it as an unexpected token.
  Error skip() {
    while (pos_ < data_.size()) {
      const char c = data_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++pos_;
      } else if (data_.substr(pos_, 2) == "//") {
        const std::size_t end = data_.find('\n', pos_);
        pos_ = end == std::string_view::npos ? data_.size() : end + 1;
      } else if (o_.BlockComments && data_.substr(pos_, 2) == "/*") {
        const std::size_t end = data_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) return syntax("comment is unterminated");
        pos_ = end + 2;
      } else {
        return {};
      }
    }
    return {};
  }

  // A quoted string at the position: its text, and what it was as written.
  Result<std::string> string(std::string_view* raw = nullptr) {
    QB_CHECK(skip());
    if (pos_ >= data_.size() || data_[pos_] != '"') return Fail(syntax("string expected"));
    const std::size_t start = pos_++;
    std::string out;
    for (;;) {
      if (pos_ >= data_.size()) return Fail(syntax("string is unterminated"));
      const char c = data_[pos_++];
      if (c == '"') break;
      // Only raw breaks are refused; the escapes \n and \r still put one into the text.
      if (!o_.LineBreaks && (c == '\n' || c == '\r')) return Fail(syntax("string holds a line break"));
      if (c == '\\') {
        QB_CHECK(escape(out));
      } else {
        out.push_back(c);
      }
      // Checked as the text grows, so an overlong string is refused early instead of being read to
      // its end.
      if (o_.MaxString != 0 && out.size() > o_.MaxString) return Fail(syntax("string exceeds its bound"));
      if (o_.MaxToken != 0 && pos_ - start > o_.MaxToken) return Fail(syntax("string exceeds its bound"));
    }
    // The closing quote leaves the loop before the check there, so the full token is measured
    // again. With MaxToken 5, "ab\"" stands at 5 bytes after its escape and is refused here at 6.
    if (o_.MaxToken != 0 && pos_ - start > o_.MaxToken) return Fail(syntax("string exceeds its bound"));
    if (raw != nullptr) *raw = data_.substr(start, pos_ - start);
    return out;
  }

  // The depth is checked before anything is read, which also bounds the recursion. The root table
  // is depth 1, so MaxDepth 2 allows one table inside it.
  Result<std::unique_ptr<Table>> table(std::size_t depth) {
    if (depth > o_.MaxDepth) return Fail(syntax("nesting exceeds its bound"));
    QB_CHECK(skip());
    if (pos_ >= data_.size() || data_[pos_] != '{') return Fail(syntax("table expected"));
    ++pos_;
    auto out = std::make_unique<Table>();
    for (;;) {
      QB_CHECK(skip());
      if (pos_ >= data_.size()) return Fail(syntax("table is unterminated"));
      if (data_[pos_] == '}') {
        ++pos_;
        return out;
      }
      // Counts value keys and table keys alike across the whole document; the root key is not
      // counted.
      if (o_.MaxKeys != 0 && ++keys_ > o_.MaxKeys) return Fail(syntax("node count exceeds its bound"));
      std::string key = QB_TRY(string());
      if (!o_.EmptyKeys && key.empty()) return Fail(syntax("key is empty"));
      // Folding comes before the lookups below, so "Size" and "size" meet as the same key.
      if (o_.FoldKeys) key = encoding::ToLowerASCII(key);
      QB_CHECK(skip());
      if (pos_ >= data_.size()) return Fail(syntax("value is missing"));
      if (data_[pos_] == '{') {
        // Clashes are found before the nested table is parsed and before the key is moved into the
        // map.
        if (out->values.contains(key)) return Fail(syntax(Errorf("key %q has conflicting types", key).Message()));
        if (out->tables.contains(key)) return Fail(syntax(Errorf("table %q is duplicated", key).Message()));
        auto child = QB_TRY(table(depth + 1));
        out->tables.emplace(std::move(key), std::move(child));
      } else {
        std::string value = QB_TRY(string());
        if (out->tables.contains(key)) return Fail(syntax(Errorf("key %q has conflicting types", key).Message()));
        if (out->values.contains(key)) return Fail(syntax(Errorf("field %q is duplicated", key).Message()));
        out->values.emplace(std::move(key), std::move(value));
      }
    }
  }

  Error end() {
    QB_CHECK(skip());
    return pos_ == data_.size() ? Error() : syntax("has trailing content");
  }

 private:
  // n digits of base at the position, into value.
  bool digits(std::size_t n, std::uint32_t base, std::uint32_t& value) {
    if (data_.size() - pos_ < n) return false;
    value = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = data_[pos_ + i];
      std::uint32_t d = 0;
      if (c >= '0' && c <= '9') {
        d = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
      if (d >= base) return false;
      value = value * base + d;
    }
    pos_ += n;
    return true;
  }

  // Entered with the cursor just past the backslash; appends the decoded bytes to out.
  Error escape(std::string& out) {
    if (pos_ >= data_.size()) return syntax("escape is unterminated");
    const char e = data_[pos_++];
    switch (e) {
      case '"': out.push_back('"'); return {};
      case '\\': out.push_back('\\'); return {};
      case 'n': out.push_back('\n'); return {};
      case 'r': out.push_back('\r'); return {};
      case 't': out.push_back('\t'); return {};
      default: break;
    }
    const Error unknown = syntax("escape is unknown");
    if (o_.Escaping != Escapes::Extended) return unknown;
    std::uint32_t v = 0;
    switch (e) {
      case 'a': out.push_back('\a'); return {};
      case 'b': out.push_back('\b'); return {};
      case 'f': out.push_back('\f'); return {};
      case 'v': out.push_back('\v'); return {};
      case 'x':
        if (!digits(2, 16, v)) return unknown;
        out.push_back(static_cast<char>(v));
        return {};
      case 'u':
      case 'U':
        // Surrogates and values above 0x10FFFF are not characters that UTF-8 can encode.
        if (!digits(e == 'u' ? 4 : 8, 16, v) || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return unknown;
        encoding::AppendUTF8(out, static_cast<char32_t>(v));
        return {};
      default:
        if (e < '0' || e > '7') return unknown;
        // Steps back because the first octal digit was already taken as the escape letter. \101
        // gives 64 + 1 = 65, "A"; \777 gives 511, which is more than a byte.
        --pos_;
        if (!digits(3, 8, v) || v > 0xFF) return unknown;
        out.push_back(static_cast<char>(v));
        return {};
    }
  }

  std::string_view data_;
  // Held by reference, so the options must outlive the parser.
  const Options& o_;
  std::size_t pos_ = 0;
  std::size_t keys_ = 0;
};

}  // namespace

Result<Document> Parse(std::string_view data, const Options& options) {
  parser p(data, options);
  Document doc;
  std::string_view raw;
  // The root key is read outside table(), so FoldKeys and EmptyKeys do not affect it, while the
  // string bounds do.
  doc.RootKey = QB_TRY(p.string(&raw));
  doc.RootKeyRaw = std::string(raw);
  doc.Root = QB_TRY(p.table(1));
  QB_CHECK(p.end());
  return doc;
}

}  // namespace qb::keyvalues
