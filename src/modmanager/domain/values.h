// The mod manager's leaf values: identifiers, SHA-256 texts, 63-bit decimals,
// portable relative paths, closed text enumerations, the coded error value and
// the strict JSON reader every mod-manager document goes through.
//
// Every check answers with one of two sentinels and never with a message of
// its own: ErrInvalidValue for a value that fails a check, and
// ErrInvalidTransition for a refused change of state. They are matched by
// identity (Is), never by text, so an ErrorCode "MOD_INVALID_INPUT" is not
// ErrInvalidValue and the sentinel does not match that code.
//
//   domain::Decimal rev = QB_TRY(domain::ParseDecimal("42"));
//   QB_CHECK(domain::DecodeJSON(body, &context));   // unknown keys refused
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error/error.h"
#include "base/json/json.h"

namespace qb::modmanager::domain {

inline const Error ErrInvalidValue = Error::New("MOD_INVALID_INPUT");
inline const Error ErrInvalidTransition = Error::New("MOD_INVALID_TRANSITION");

inline constexpr std::uint64_t kMaxDecimal = (std::uint64_t{1} << 63) - 1;

// A stable upper-case failure code. As an error its message is the code text;
// errors made from equal codes match each other through HasCode, whatever
// wraps them, and never match the sentinels above.
class ErrorCode {
 public:
  ErrorCode() = default;
  ErrorCode(std::string text) : text_(std::move(text)) {}  // NOLINT: codes are written as texts
  ErrorCode(const char* text) : text_(text) {}             // NOLINT

  const std::string& Text() const { return text_; }
  bool empty() const { return text_.empty(); }
  // The error whose message is the code text and whose payload is this code.
  qb::Error AsError() const;

  friend bool operator==(const ErrorCode&, const ErrorCode&) = default;

 private:
  std::string text_;
};

// True when err, or any error it wraps or joins, carries code (compared by
// text).
bool HasCode(const qb::Error& err, const ErrorCode& code);
// The first code that err or its causes carry, or the empty code.
ErrorCode CodeOf(const qb::Error& err);

// A lower-case UUIDv7 with the RFC variant, as 36 characters of text.
class ID {
 public:
  ID() = default;
  ID(std::string text) : text_(std::move(text)) {}  // NOLINT: identifiers travel as texts
  ID(const char* text) : text_(text) {}             // NOLINT

  const std::string& String() const { return text_; }
  bool empty() const { return text_.empty(); }
  Error Validate() const;

  friend bool operator==(const ID&, const ID&) = default;
  friend auto operator<=>(const ID&, const ID&) = default;

 private:
  std::string text_;
};

// 64 lower-case hexadecimal digits: the hex form of a SHA-256 value. Travels
// as a plain JSON string; the record that carries it validates it.
class Digest {
 public:
  Digest() = default;
  Digest(std::string text) : text_(std::move(text)) {}  // NOLINT
  Digest(const char* text) : text_(text) {}             // NOLINT

  const std::string& String() const { return text_; }
  bool empty() const { return text_.empty(); }
  Error Validate() const;

  friend bool operator==(const Digest&, const Digest&) = default;

 private:
  std::string text_;
};

// A present-or-absent number of at most 2^63-1. The empty value is absent:
// what a record holds when its JSON key is missing. A present value comes
// only from NewDecimal, ParseDecimal, JSON or Next, so it is always in range.
class Decimal {
 public:
  Decimal() = default;

  bool Present() const { return present_; }
  // ErrInvalidValue when absent.
  Error Validate() const;
  Result<std::uint64_t> Uint64() const;
  // One greater; ErrInvalidValue when absent or already 2^63-1.
  Result<Decimal> Next() const;
  // The base-10 digits; empty when absent.
  std::string String() const;

  friend bool operator==(const Decimal&, const Decimal&) = default;

 private:
  friend Result<Decimal> NewDecimal(std::uint64_t value);

  std::uint64_t value_ = 0;
  bool present_ = false;
};

// The present decimal holding value; ErrInvalidValue above 2^63-1.
Result<Decimal> NewDecimal(std::uint64_t value);
// Canonical base-10 digits only: no sign, no leading zero (0 itself is
// accepted), at most 9223372036854775807.
Result<Decimal> ParseDecimal(std::string_view text);

// A path below a managed root, '/' the only separator, every segment portable
// to Windows (no device names, no reserved characters, no trailing dot or
// space). Travels as a plain JSON string.
class RelativePath {
 public:
  RelativePath() = default;
  RelativePath(std::string text) : text_(std::move(text)) {}  // NOLINT
  RelativePath(const char* text) : text_(text) {}             // NOLINT

  const std::string& String() const { return text_; }
  bool empty() const { return text_.empty(); }
  Error Validate() const;

  friend bool operator==(const RelativePath&, const RelativePath&) = default;

 private:
  std::string text_;
};

// 1 to 512 bytes, no white space at either end, no NUL, CR or LF anywhere.
bool validText(std::string_view text);
// 1 to 128 bytes of ASCII letters, digits and . _ : -
bool validKey(std::string_view text);
// The canonical decimal form of a number from 1 to 4294967295.
bool ValidSteamAppID(std::string_view text);

// A closed set of upper-case texts, compared exactly. Values names a struct
// with `static constexpr std::array<std::string_view, N> kValues`.
template <class Values>
class TextEnum {
 public:
  TextEnum() = default;
  TextEnum(std::string text) : text_(std::move(text)) {}  // NOLINT: enumerations are written as texts
  TextEnum(const char* text) : text_(text) {}             // NOLINT

  const std::string& String() const { return text_; }
  bool Known() const {
    for (std::string_view v : Values::kValues) {
      if (v == text_) return true;
    }
    return false;
  }
  Error Validate() const { return Known() ? Error() : ErrInvalidValue; }

  friend bool operator==(const TextEnum&, const TextEnum&) = default;
  friend bool operator==(const TextEnum& a, std::string_view b) { return a.text_ == b; }
  friend bool operator==(const TextEnum& a, const char* b) { return a.text_ == b; }

 private:
  std::string text_;
};

// ---- JSON forms. ID and Decimal refuse null, any non-string and any invalid
// text, and cannot be written when invalid; the others are plain strings.
void JSONEncode(json::Writer& w, const ErrorCode& v);
Error JSONDecode(const json::Value& in, ErrorCode& out, json::DecodeContext& ctx);
void JSONEncode(json::Writer& w, const ID& v);
Error JSONDecode(const json::Value& in, ID& out, json::DecodeContext& ctx);
void JSONEncode(json::Writer& w, const Digest& v);
Error JSONDecode(const json::Value& in, Digest& out, json::DecodeContext& ctx);
void JSONEncode(json::Writer& w, const Decimal& v);
Error JSONDecode(const json::Value& in, Decimal& out, json::DecodeContext& ctx);
void JSONEncode(json::Writer& w, const RelativePath& v);
inline bool JSONEmpty(const RelativePath& v) { return v.empty(); }
Error JSONDecode(const json::Value& in, RelativePath& out, json::DecodeContext& ctx);

// A versioned record named by its ID and revision: the source a package
// comes from in an integration, a plan's or a provider scope's reference to
// it. Its JSON form names the members "ID" and "Revision".
struct Reference {
  domain::ID ID;
  Decimal Revision;
  friend bool operator==(const Reference&, const Reference&) = default;
};
QB_JSON_FIELDS(Reference, field("ID", &Reference::ID), field("Revision", &Reference::Revision));

namespace detail {
// A JSON string into a text type, whatever it holds; any other JSON kind,
// null included, is ErrInvalidValue.
template <class T>
Error decodeText(const json::Value& in, T& out) {
  if (!in.is_string()) return ErrInvalidValue;
  out = T(in.string_value());
  return {};
}
std::string_view trimJSONSpace(std::string_view data);
}  // namespace detail

template <class Values>
void JSONEncode(json::Writer& w, const TextEnum<Values>& v) {
  w.String(v.String());
}
template <class Values>
Error JSONDecode(const json::Value& in, TextEnum<Values>& out, json::DecodeContext&) {
  return detail::decodeText(in, out);
}

// The strict reader of the mod manager's stored and received JSON documents:
// one value (white space around it allowed), null refused, unknown keys at any
// depth refused, then the record's own Validate, whose error is returned
// unchanged. Every other refusal is ErrInvalidValue. The target is written
// only on success.
template <class T>
Error DecodeJSON(std::string_view data, T* target) {
  if (detail::trimJSONSpace(data) == "null" || target == nullptr) return ErrInvalidValue;
  json::DecodeOptions opts = json::DecodeOptions::Strict();
  Result<T> fresh = json::Unmarshal<T>(data, opts);
  if (!fresh) return ErrInvalidValue;
  QB_CHECK(fresh->Validate());
  *target = std::move(*fresh);
  return {};
}

}  // namespace qb::modmanager::domain
