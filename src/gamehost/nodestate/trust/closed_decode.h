// Closed reading of the trust documents that come from outside (the
// build-time configuration, trust manifests, credential bundles): one JSON
// value of at most 64 KiB and 16 levels, no duplicate member, no null, no
// lone surrogate escape, then exactly the members of the record and integers
// only in one decimal form. Also the value checks all trust documents share.
// Every failure is ErrInvalid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/json/bind.h"
#include "base/json/value.h"
#include "base/time/time.h"
#include "gamehost/nodestate/trust/errors.h"

namespace qb::gamehost::trust {

// The largest document read.
inline constexpr std::size_t maxWireBytes = 65536;
// The deepest value: the top-level value is at depth 0.
inline constexpr std::size_t maxClosedDepth = 16;

// Whole-text patterns: ^[1-9][0-9]*$, ^[A-Za-z0-9._-]{1,128}$ and
// ^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$.
bool exactInteger(std::string_view text);
bool stableID(std::string_view text);
bool utcSecond(std::string_view text);

// Canonical standard padded base64; size is the decoded length required, or
// any length when negative.
Result<encoding::Bytes> decodeBase64(std::string_view text, std::ptrdiff_t size);

// A timestamp to the second in UTC ("2024-01-01T00:00:00Z") that names a
// real instant; instants outside what Time holds are refused too.
Result<Time> parseTime(std::string_view text);

namespace detail {

// The wire read as a generic value under the limits above.
Result<json::Value> readClosed(std::string_view wire);

template <class C, class M>
M fieldType(json::FieldSpec<C, M>);

template <class T>
struct isVector : std::false_type {};
template <class T, class A>
struct isVector<std::vector<T, A>> : std::true_type {};

}  // namespace detail

// Whether value has exactly the shape of T: a signed 64-bit (or int) field is
// a number matching exactInteger that fits; a text is a string; a list an
// array of matching elements; a record an object with exactly its members,
// each matching. Nothing else (booleans, floats, maps, optionals) matches.
template <class T>
bool matchesShape(const json::Value& value) {
  if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, int>) {
    if (!value.is_number() || !exactInteger(value.number_text())) return false;
    Result<std::int64_t> n = value.Int64();
    if (!n) return false;
    if constexpr (std::is_same_v<T, int>) return *n <= std::numeric_limits<int>::max();
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return value.is_string();
  } else if constexpr (detail::isVector<T>::value) {
    if (!value.is_array()) return false;
    for (const json::Value& e : value.array()) {
      if (!matchesShape<typename T::value_type>(e)) return false;
    }
    return true;
  } else if constexpr (json::detail::BoundRecord<T>) {
    using Fields = json::detail::Fields<T>;
    if (!value.is_object() || value.object().size() != Fields::size) return false;
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return ([&] {
        const auto& f = json::detail::FieldAt<I>(Fields::table);
        const json::Value* member = value.Find(f.key);
        return member != nullptr && matchesShape<decltype(detail::fieldType(f))>(*member);
      }() && ...);
    }(std::make_index_sequence<Fields::size>());
  } else {
    return false;
  }
}

// Reads wire closed into target: nothing is changed in target on failure.
template <class T>
Error decodeClosed(std::string_view wire, T& target) {
  json::Value value = QB_TRY(detail::readClosed(wire));
  if (!matchesShape<T>(value)) return Errorf("%w: document does not have the expected members", ErrInvalid);
  T out{};
  if (Error err = json::Decode(value, out, json::DecodeOptions::Strict()); err) {
    return Errorf("%w: %w", ErrInvalid, err);
  }
  target = std::move(out);
  return {};
}

}  // namespace qb::gamehost::trust
