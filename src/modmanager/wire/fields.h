// The bounded field codec under every binary mod record: flat protobuf-wire
// messages parsed against a shape, one letter per field number, and built with
// two append routines. Internal to this package; the record codecs are its
// only callers.
//
// Shape letters: 'b' exactly one length-delimited value, 'v' exactly one
// varint of at most 2^63-1, 'n' an optional such varint, 'r' up to 32
// length-delimited values kept in arrival order, any other letter an optional
// length-delimited value. Unknown field numbers, other wire types, repeats of
// single fields and missing required fields are refused, all with the one
// error ErrInvalidValue and no detail.
//
//   Bytes out;
//   blob(out, 1, binding_bytes);
//   integer(out, 2, revision);
//   fields f = QB_TRY(parse(out, "bv"));
//   std::uint64_t revision = f.number(2);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding/bytes.h"
#include "base/error/error.h"

namespace qb::modmanager::modwire {

using encoding::Bytes;
using encoding::ByteView;

// The package's usual largest message.
inline constexpr std::size_t kMaxMessageBytes = 1 << 20;
inline constexpr std::size_t kMaxRepeated = 32;
inline constexpr std::uint64_t kMaxBounded = (std::uint64_t{1} << 63) - 1;

// One occurrence of a field: a varint fills integer, a length-delimited field
// fills data (a view into the parsed input, which must outlive it).
struct value {
  std::uint64_t integer = 0;
  ByteView data;
};

// The parse result: for each field number from 1 to the shape's length, its
// values in arrival order (entry 0 is never used).
struct fields {
  std::vector<std::vector<value>> entries;

  // The first value's integer; 0 when absent.
  std::uint64_t number(std::size_t field) const;
  // A copy of the first value's bytes; empty when absent.
  Bytes raw(std::size_t field) const;
  // A view of the first value's bytes; empty when absent.
  ByteView view(std::size_t field) const;
  // The first value's bytes as text; empty when absent.
  std::string text(std::size_t field) const;
  // Every value's bytes as texts, in arrival order.
  std::vector<std::string> texts(std::size_t field) const;
  bool present(std::size_t field) const { return field < entries.size() && !entries[field].empty(); }
};

// Appends the tag (field << 3 | 0) and the varint v; written also when v is 0.
void integer(Bytes& out, std::uint32_t field, std::uint64_t v);
// Appends the tag (field << 3 | 2), the length and the bytes; written also
// when empty.
void blob(Bytes& out, std::uint32_t field, ByteView data);
inline void textField(Bytes& out, std::uint32_t field, std::string_view text) {
  blob(out, field, encoding::AsBytes(text));
}
// integer only when the value is present.
inline void optionalNumber(Bytes& out, std::uint32_t field, const std::optional<std::uint64_t>& v) {
  if (v) integer(out, field, *v);
}
inline bool bounded(std::uint64_t v) { return v <= kMaxBounded; }
inline bool optionalBounded(const std::optional<std::uint64_t>& v) { return !v || bounded(*v); }

// The fields of one message of at most maximum bytes (an empty message is
// refused), or ErrInvalidValue. The size is checked before any byte is read.
Result<fields> parseBounded(ByteView data, std::string_view shape, std::size_t maximum);
inline Result<fields> parse(ByteView data, std::string_view shape) {
  return parseBounded(data, shape, kMaxMessageBytes);
}

}  // namespace qb::modmanager::modwire
