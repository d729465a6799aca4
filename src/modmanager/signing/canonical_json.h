// The mod manager's canonical JSON: the one byte form that every mod
// signature and every digest over a mod JSON document is computed on, and
// the closed decoding of signed bodies built on it.
//
// The rules differ from the game host's canonical form (gamehost/
// canonicaljson), which is why that one is not reused: a number here is only
// a non-negative integer of at most 19 digits (the game host admits any
// finite number), keys may be any UTF-8 and a repeated key is refused (the
// game host wants ASCII keys and lets the last one stand), and strings carry
// the HTML-safe escapes of Go's encoder (<, >, &, U+2028, U+2029) where the
// game host writes RFC 8785's. Both stand on base/json's strict reader and
// its sorted-key writer; only those differences live here.
//
//   std::string canonical = QB_TRY(signing::CanonicalJSON(body, 512 * 1024));
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/json/json.h"
#include "modmanager/domain/values.h"

namespace qb::modmanager::signing {

inline constexpr std::int64_t kMaxCanonicalBytes = 16 * 1024 * 1024;

// The canonical bytes of the one JSON value in encoded: no white space,
// object members in byte order of their UTF-8 keys, numbers only as 1 to 19
// digits of at most 2^63-1 without a leading zero, at most 65 levels of
// nesting, and output no longer than maximum (1 to 16 MiB) just as the
// input. Every refusal is domain::ErrInvalidValue.
Result<std::string> CanonicalJSON(std::string_view encoded, std::int64_t maximum);

namespace detail {

Error decodeCanonicalValue(std::string_view canonical, json::Value& out);

template <class T>
Result<std::string> encodeCanonical(const T& value, std::int64_t maximum) {
  Result<std::string> text = json::Marshal(value);
  if (!text) return Fail(domain::ErrInvalidValue);
  return CanonicalJSON(*text, maximum);
}

// Fills target from encoded and refuses unless the filled record encodes
// back to exactly the canonical form of encoded: no member the record does
// not know, none that it writes missing, no value in a form that it would
// write differently. target may be partly filled on failure.
template <class T>
Error decodeClosed(std::string_view encoded, T& target, std::int64_t maximum) {
  std::string canonical = QB_TRY(CanonicalJSON(encoded, maximum));
  json::Value doc;
  QB_CHECK(decodeCanonicalValue(canonical, doc));
  json::DecodeOptions opts = json::DecodeOptions::Strict();
  opts.read.max_depth = std::numeric_limits<std::size_t>::max();
  json::DecodeContext ctx(opts, canonical);
  if (ctx.Decode(doc, target)) return domain::ErrInvalidValue;
  Result<std::string> again = encodeCanonical(target, maximum);
  if (!again || *again != canonical) return domain::ErrInvalidValue;
  return {};
}

}  // namespace detail

// The closed decoding for codecs outside this package whose records must
// come back unchanged (the desktop's Workshop messages): target filled from
// encoded, which must equal the record's own canonical form; every refusal
// is domain::ErrInvalidValue.
template <class T>
Error DecodeClosed(std::string_view encoded, T& target, std::int64_t maximum) {
  return detail::decodeClosed(encoded, target, maximum);
}

}  // namespace qb::modmanager::signing
