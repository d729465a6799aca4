/*
 * Appends a string to out as a quoted JSON literal, copying unescaped stretches whole and breaking
 * them only where a byte or character needs an escape.
 */
#include "base/log/json_string.h"

#include "base/encoding/utf8.h"

namespace qb::log {
namespace {
constexpr char kHex[] = "0123456789abcdef";
}

void appendJSONString(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  // Copies the pending bytes from start up to i; after each escape, start must move past the
  // replaced input or it would be written twice.
  auto flush = [&] { out.append(s.substr(start, i - start)); };
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      const bool html = b == '<' || b == '>' || b == '&';
      if (b >= 0x20 && b != '"' && b != '\\' && !(escape_html && html)) {
        ++i;
        continue;
      }
      flush();
      out += '\\';
      switch (b) {
        case '"':
        case '\\':
          out += static_cast<char>(b);
          break;
        case '\n':
          out += 'n';
          break;
        case '\r':
          out += 'r';
          break;
        case '\t':
          out += 't';
          break;
        default:
          out += "u00";
          out += kHex[b >> 4];
          out += kHex[b & 0x0f];
      }
      start = ++i;
      continue;
    }
    const auto r = encoding::DecodeRune(s.substr(i));
    // Size 1 marks an invalid byte; a genuine U+FFFD takes three bytes and is copied as it is.
    if (r.rune == encoding::kReplacementChar && r.size == 1) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r.rune == 0x2028 || r.rune == 0x2029) {
      flush();
      out += "\\u202";
      out += kHex[r.rune & 0x0f];
      i += r.size;
      start = i;
      continue;
    }
    i += r.size;
  }
  flush();
  out += '"';
}

}  // namespace qb::log
