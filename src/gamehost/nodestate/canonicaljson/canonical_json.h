// The game host's canonical JSON, the one byte form every digest and
// signature of the game host is computed over, and the two strict readers
// of adapter documents. The form is RFC 8785's (no white space, members in
// byte order of their keys, its string escapes and number text) except that
// object keys must be ASCII and integers given as decimal text keep their
// exact digits. Everything here is a pure function, safe from any thread.
//
//   std::string bytes = QB_TRY(canonicaljson::CanonicalJSON(manifest));
//   QB_CHECK(canonicaljson::decodeStrict(payload, record));
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error/error.h"
#include "base/json/bind.h"
#include "base/json/value.h"

namespace qb::gamehost::canonicaljson {

inline const Error ErrCanonicalKeyNotASCII = Error::New("canonical JSON object key must be ASCII");
inline const Error ErrCanonicalStringNotUTF8 = Error::New("canonical JSON string is not valid UTF-8");
inline const Error ErrCanonicalNumberInvalid = Error::New("canonical JSON number is invalid");
inline const Error ErrCanonicalNumberNotFinite = Error::New("canonical JSON number must be finite");
inline const Error ErrMultipleJSONValues = Error::New("multiple JSON values are not allowed");

// The canonical text of a document model. A null writes null; number text
// with a fraction or exponent is written through the nearest double, other
// integer text exactly as it stands ("-0" becomes 0). Where an object names
// a key twice, the last member stands, as when the text is read into a map.
Result<std::string> CanonicalJSON(const json::Value& value);

// The number form of ECMAScript's number-to-text conversion: 0 for both
// zeros, plain decimals for 1e-6 <= |f| < 1e21, else exponent form (1e+21,
// 1.5e-7), always the shortest digits that read back as f.
Result<std::string> canonicalFloat(double f);

namespace detail {
Result<std::string> canonicalText(std::string_view text);
Result<std::string> canonicalInt(std::int64_t value);
Result<std::string> canonicalUint(std::uint64_t value);
// A map of texts (the shape of locale entries) written directly, byte for
// byte what the general path below gives; nullopt where that path must
// decide (an empty map, a text that is not valid UTF-8).
std::optional<Result<std::string>> canonicalTextMap(const std::map<std::string, std::string>& texts);
}  // namespace detail

// Booleans, texts, integers and floats are written directly (a float
// widened to a double first, so a 32-bit 0.1 is 0.10000000149011612). Any
// other value (a record, a list or map of concrete types) is written by the
// JSON writer first, read back as a document model and encoded from that,
// so a record and the map it reads back as encode alike; in that first
// writing invalid UTF-8 becomes U+FFFD and bytes become base64 text.
template <class T>
Result<std::string> CanonicalJSON(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return std::string(value ? "true" : "false");
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return detail::canonicalText(std::string_view(value));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return detail::canonicalInt(value);
  } else if constexpr (std::is_integral_v<T>) {
    return detail::canonicalUint(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    return canonicalFloat(static_cast<double>(value));
  } else {
    if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
      if (auto direct = detail::canonicalTextMap(value)) return std::move(*direct);
    }
    json::Value doc = QB_TRY(json::ToValue(value));
    return CanonicalJSON(doc);
  }
}

namespace detail {

// A record that takes no member: what a trailing value is read into.
struct noFields {};
QB_JSON_FIELDS(noFields);

json::DecodeOptions strictOptions();
// The document, or the refusal of what follows the first value.
Result<json::Value> readOneDocument(std::string_view payload);

}  // namespace detail

// The decoding half of decodeStrict, for a caller that also needs the
// document payload was read into by detail::readOneDocument.
template <class T>
Error decodeStrictDocument(const json::Value& doc, std::string_view payload, T& record) {
  const json::DecodeOptions opts = detail::strictOptions();
  json::DecodeContext ctx(opts, payload);
  return ctx.Decode(doc, record);
}

// Reads exactly one JSON document into record. A member no field takes
// fails with the reader's unknown-field error at every depth of records
// (maps take any key); keys match exactly first, then ignoring letter case;
// a repeated key's last value wins and null is accepted here. White space
// may follow the document; a second value fails, with
// ErrMultipleJSONValues when it reads as an empty record.
template <class T>
Error decodeStrict(std::string_view payload, T& record) {
  json::Value doc = QB_TRY(detail::readOneDocument(payload));
  return decodeStrictDocument(doc, payload, record);
}

// Checks the key set of one JSON object before it is decoded by its
// discriminator: a key outside required plus optional fails with
// "unknown union field %q", then a missing required key (in the order
// given) with "required union field %q is missing". Keys compare exactly.
Error assertExactKeys(std::string_view payload, const std::vector<std::string>& required,
                      const std::vector<std::string>& optional);

}  // namespace qb::gamehost::canonicaljson
