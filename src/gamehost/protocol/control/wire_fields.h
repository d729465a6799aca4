// The protobuf-wire field functions every codec of the control protocol is
// built from: appending varint and length-delimited fields, walking a
// message field by field, and the closed field table (controlMessageShape)
// with which each payload decoder refuses unknown fields, wrong wire types
// and repeats of single fields. Every failure is ErrInvalidControlFrame.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "base/wire/wire.h"
#include "gamehost/nodestate/command/errors.h"

namespace qb::gamehost {

using encoding::ByteView;
using wire::WireType;
using ControlBytes = encoding::Bytes;

// The tag, then the value as a varint; zero values are written.
void appendControlVarint(ControlBytes& out, std::uint32_t number, std::uint64_t value);
// The tag, the length, then the bytes; empty values are written.
void appendControlBytes(ControlBytes& out, std::uint32_t number, ByteView value);
inline void appendControlBytes(ControlBytes& out, std::uint32_t number, std::string_view value) {
  appendControlBytes(out, number, encoding::AsBytes(value));
}
// A time as a varint of Unix milliseconds (truncated toward the past).
void appendControlTime(ControlBytes& out, std::uint32_t number, Time value);

// Called for every field in order: (number, wire type, value bytes for
// length-delimited fields, value for varints). Bytes are a view into the
// input. Fields of other wire types arrive with neither.
using ControlFieldFunc =
    std::function<Error(std::uint32_t number, WireType type, ByteView bytes, std::uint64_t value)>;

// Walks every field of a message. Empty input is an empty message. A
// malformed field ends the walk with ErrInvalidControlFrame; a callback error
// is returned unchanged.
Error consumeControlMessage(ByteView data, const ControlFieldFunc& consume);

// Reads one length-delimited value at the start of data: the value and the
// rest of the input.
Result<std::pair<ByteView, ByteView>> consumeControlBytes(ByteView data, WireType type);

// The closed field table of one message being decoded. Built fresh for each
// decode.
class controlMessageShape {
 public:
  controlMessageShape(std::initializer_list<std::pair<const std::uint32_t, WireType>> types,
                      std::initializer_list<std::uint32_t> repeated = {});
  // ErrInvalidControlFrame for an unknown number, another wire type, or a
  // second occurrence of a single field.
  Error accept(std::uint32_t number, WireType type);
  bool seen(std::uint32_t number) const { return seen_.contains(number); }

 private:
  std::map<std::uint32_t, WireType> types_;
  std::set<std::uint32_t> repeated_;
  std::set<std::uint32_t> seen_;
};

// Small pieces every payload decoder uses; a decoder brings them in with
// using-declarations so its field tables read the same in every codec.
namespace controlfields {

// Walks a payload message through its closed shape; on_field receives the
// number, the bytes of a length-delimited value and the value of a varint.
template <typename F>
Error walk(ByteView bytes, controlMessageShape& shape, F&& on_field) {
  return consumeControlMessage(bytes, [&](std::uint32_t n, WireType t, ByteView b, std::uint64_t v) -> Error {
    QB_CHECK(shape.accept(n, t));
    return on_field(n, b, v);
  });
}

inline std::string text(ByteView b) { return encoding::ToString(b); }

// Exactly 32 bytes, else ErrInvalidControlFrame.
Result<std::array<std::uint8_t, 32>> digest32(ByteView b);

inline bool oneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  for (std::string_view s : set) {
    if (s == v) return true;
  }
  return false;
}

}  // namespace controlfields

// The UTC time of a varint of Unix milliseconds. Times beyond what Time can
// hold (about year 2262) become Time::max(), so a far-future value stays far
// in the future instead of wrapping around.
Time controlTime(std::uint64_t unixMilli);

// Typed views of a varint field value; each breach is ErrInvalidControlFrame.
Result<std::uint32_t> controlUint32(std::uint64_t value);
Result<bool> controlBool(std::uint64_t value);

}  // namespace qb::gamehost
