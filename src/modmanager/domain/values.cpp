#include "base/encoding/hex.h"
#include "base/uuid/uuid.h"
#include "modmanager/domain/values.h"

#include <array>
#include <charconv>
#include <typeinfo>

#include "base/encoding/utf8.h"

namespace qb::modmanager::domain {

namespace {

// "^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$",
// scanned by hand: the whole text, nothing before or after.
bool validID(std::string_view s) { return uuid::ValidCanonicalV7(s); }

// The Unicode simple upper-case mapping, as far as it can reach a Windows
// device name: ASCII letters, and the two non-ASCII letters whose upper case
// is ASCII (dotless i and long s). Every other code point either has no
// upper case in ASCII or is left as it is, and then cannot complete a match.
char32_t upperForDeviceName(char32_t c) {
  if (c >= U'a' && c <= U'z') return c - 32;
  if (c == U'\u0131') return U'I';
  if (c == U'\u017F') return U'S';
  return c;
}

// The name up to its first dot, upper-cased as upperForDeviceName maps it,
// equals the reserved name (ASCII).
bool sameDeviceName(const std::array<char32_t, 8>& name, std::string_view reserved) {
  for (std::size_t i = 0; i < reserved.size(); ++i) {
    if (name[i] != static_cast<unsigned char>(reserved[i])) return false;
  }
  return true;
}

bool windowsDeviceName(std::string_view segment) {
  // The longest device name has seven characters; the name is kept in a fixed
  // buffer so that path checks do not allocate. A commit checks every path it
  // touches several times, so ASCII bytes (most names hold nothing else) are
  // mapped where they stand and only the rest is decoded.
  std::array<char32_t, 8> buffer{};
  std::size_t count = 0;
  std::size_t trimmed = 0;  // length without trailing spaces
  for (std::size_t i = 0; i < segment.size();) {
    const unsigned char b = static_cast<unsigned char>(segment[i]);
    char32_t c = b;
    if (b < 0x80) {
      ++i;
    } else {
      encoding::DecodedRune r = encoding::DecodeRune(segment.substr(i));
      i += r.size;
      c = r.rune;
    }
    if (c == U'.') break;
    c = upperForDeviceName(c);
    if (count < buffer.size()) buffer[count] = c;
    ++count;
    if (c != U' ') trimmed = count;
    // Longer than any device name whatever follows: most names are.
    if (trimmed > 7) return false;
  }
  switch (trimmed) {
    case 3:
      return sameDeviceName(buffer, "CON") || sameDeviceName(buffer, "PRN") || sameDeviceName(buffer, "AUX") ||
             sameDeviceName(buffer, "NUL");
    case 4: {
      if (!sameDeviceName(buffer, "COM") && !sameDeviceName(buffer, "LPT")) return false;
      const char32_t last = buffer[3];
      return (last >= U'1' && last <= U'9') || last == U'\u00B9' || last == U'\u00B2' || last == U'\u00B3';
    }
    case 6: return sameDeviceName(buffer, "CONIN$");
    case 7: return sameDeviceName(buffer, "CONOUT$");
    default: return false;
  }
}

bool validSegment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  if (segment.back() == '.' || segment.back() == ' ') return false;
  // Every refused character is ASCII, and no byte of a multi-byte or invalid
  // sequence decodes to one (an invalid byte is U+FFFD), so the bytes are
  // judged as they stand: this runs for every path of a commit, many times.
  for (const char ch : segment) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return false;
    switch (c) {
      case '<':
      case '>':
      case '"':
      case '|':
      case '?':
      case '*': return false;
      default: break;
    }
  }
  return !windowsDeviceName(segment);
}

bool containsCode(const qb::Error& err, const ErrorCode* want, ErrorCode* found) {
  if (!err) return false;
  const auto* node = err.node();
  if (node->payload && node->payload->type() == typeid(ErrorCode)) {
    const auto& code = *static_cast<const ErrorCode*>(node->payload->get());
    if (want == nullptr) {
      *found = code;
      return true;
    }
    if (code == *want) return true;
  }
  for (const qb::Error& cause : err.Unwrap()) {
    if (containsCode(cause, want, found)) return true;
  }
  return false;
}

}  // namespace

qb::Error ErrorCode::AsError() const { return qb::Error::Typed(text_, *this); }

bool HasCode(const qb::Error& err, const ErrorCode& code) { return containsCode(err, &code, nullptr); }

ErrorCode CodeOf(const qb::Error& err) {
  ErrorCode found;
  containsCode(err, nullptr, &found);
  return found;
}

Error ID::Validate() const { return validID(text_) ? Error() : ErrInvalidValue; }

Error Digest::Validate() const {
  return encoding::IsSHA256Hex(text_) ? Error() : ErrInvalidValue;
}

Result<Decimal> NewDecimal(std::uint64_t value) {
  if (value > kMaxDecimal) return Fail(ErrInvalidValue);
  Decimal d;
  d.value_ = value;
  d.present_ = true;
  return d;
}

Result<Decimal> ParseDecimal(std::string_view text) {
  if (text.empty() || text.size() > 19) return Fail(ErrInvalidValue);
  if (text.size() > 1 && text.front() == '0') return Fail(ErrInvalidValue);
  for (char c : text) {
    if (c < '0' || c > '9') return Fail(ErrInvalidValue);
  }
  std::uint64_t value = 0;
  // Nineteen digits fit in 64 bits, so only the 63-bit bound can refuse.
  std::from_chars(text.data(), text.data() + text.size(), value);
  return NewDecimal(value);
}

Error Decimal::Validate() const { return present_ && value_ <= kMaxDecimal ? Error() : ErrInvalidValue; }

Result<std::uint64_t> Decimal::Uint64() const {
  QB_CHECK(Validate());
  return value_;
}

Result<Decimal> Decimal::Next() const {
  QB_CHECK(Validate());
  return NewDecimal(value_ + 1);
}

std::string Decimal::String() const { return present_ ? std::to_string(value_) : std::string(); }

Error RelativePath::Validate() const {
  const std::string_view p = text_;
  if (p.empty() || p.size() > 1024) return ErrInvalidValue;
  if (p.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return ErrInvalidValue;
  if (p.front() == '/') return ErrInvalidValue;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = p.find('/', start);
    const std::string_view segment =
        p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!validSegment(segment)) return ErrInvalidValue;
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

bool validText(std::string_view text) {
  if (text.empty() || text.size() > 512) return false;
  if (text.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) return false;
  // Invalid bytes decode as U+FFFD, which is not white space.
  char32_t first = 0;
  char32_t last = 0;
  for (std::size_t i = 0; i < text.size();) {
    encoding::DecodedRune r = encoding::DecodeRune(text.substr(i));
    if (i == 0) first = r.rune;
    last = r.rune;
    i += r.size;
  }
  return !encoding::IsSpace(first) && !encoding::IsSpace(last);
}

bool validKey(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool ValidSteamAppID(std::string_view text) {
  if (text.empty() || text.size() > 10) return false;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  if (value < 1 || value > 4294967295u) return false;
  return std::to_string(value) == text;
}

namespace detail {

std::string_view trimJSONSpace(std::string_view data) {
  constexpr std::string_view kSpace = " \t\r\n";
  const std::size_t begin = data.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  const std::size_t end = data.find_last_not_of(kSpace);
  return data.substr(begin, end - begin + 1);
}

}  // namespace detail

void JSONEncode(json::Writer& w, const ErrorCode& v) { w.String(v.Text()); }
Error JSONDecode(const json::Value& in, ErrorCode& out, json::DecodeContext&) { return detail::decodeText(in, out); }

void JSONEncode(json::Writer& w, const ID& v) {
  if (v.Validate()) return w.SetError(ErrInvalidValue);
  w.String(v.String());
}

Error JSONDecode(const json::Value& in, ID& out, json::DecodeContext&) {
  ID id;
  QB_CHECK(detail::decodeText(in, id));
  QB_CHECK(id.Validate());
  out = std::move(id);
  return {};
}

void JSONEncode(json::Writer& w, const Digest& v) { w.String(v.String()); }
Error JSONDecode(const json::Value& in, Digest& out, json::DecodeContext&) { return detail::decodeText(in, out); }

void JSONEncode(json::Writer& w, const Decimal& v) {
  if (v.Validate()) return w.SetError(ErrInvalidValue);
  w.String(v.String());
}

Error JSONDecode(const json::Value& in, Decimal& out, json::DecodeContext&) {
  if (!in.is_string()) return ErrInvalidValue;
  out = QB_TRY(ParseDecimal(in.string_value()));
  return {};
}

void JSONEncode(json::Writer& w, const RelativePath& v) { w.String(v.String()); }
Error JSONDecode(const json::Value& in, RelativePath& out, json::DecodeContext&) {
  return detail::decodeText(in, out);
}

}  // namespace qb::modmanager::domain
