// Protocol buffers wire format primitives: varints, zig-zag, tags, fixed-width
// values, length-delimited values, an appending encoder and a byte reader that
// skips unknown fields (groups included) without recursion.
//
// The binary protocols hand-write their codecs on top of these, so every
// decoding rule here is strict and explicit: a truncated value, a varint that
// overflows 64 bits, a field number outside 1..2^29-1 or a reserved wire type
// is an error, never a silent default. Non-minimal varints are valid protobuf
// and accepted unless the caller asks for minimal encodings.
//
//   std::vector<std::uint8_t> out;
//   wire::AppendVarintField(out, 1, 150);
//   wire::AppendStringField(out, 2, "testing");
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/encoding/bytes.h"
#include "base/error/error.h"

namespace qb::wire {

enum class WireType : std::uint8_t {
  Varint = 0,
  Fixed64 = 1,
  Bytes = 2,  // length-delimited
  StartGroup = 3,
  EndGroup = 4,
  Fixed32 = 5,
};

inline constexpr std::uint32_t kMinFieldNumber = 1;
inline constexpr std::uint32_t kMaxFieldNumber = (1u << 29) - 1;
inline constexpr std::size_t kMaxVarintLen = 10;
// Groups may nest this deep (counting the outermost group) before skipping
// refuses them.
inline constexpr int kMaxGroupDepth = 10000;

inline const Error ErrTruncated = Error::New("protobuf field is truncated");
inline const Error ErrVarintOverflow = Error::New("protobuf varint overflows 64 bits");
inline const Error ErrVarintNotMinimal = Error::New("protobuf varint is not minimally encoded");
inline const Error ErrFieldNumber = Error::New("protobuf field number is invalid");
inline const Error ErrReservedWireType = Error::New("protobuf wire type is invalid");
inline const Error ErrEndGroup = Error::New("protobuf end group does not match");
inline const Error ErrGroupDepth = Error::New("protobuf groups are nested too deeply");
// Refusals that codecs raise through Field and SeenFields (fields.h).
inline const Error ErrWrongWireType = Error::New("protobuf field has an unexpected wire type");
inline const Error ErrRepeatedField = Error::New("protobuf field is repeated");
inline const Error ErrValueRange = Error::New("protobuf value is out of range");

using encoding::AsBytes;
using encoding::AsText;
using encoding::Bytes;
using encoding::ByteView;

// ---- pure helpers

constexpr std::uint64_t EncodeZigZag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
constexpr std::int64_t DecodeZigZag(std::uint64_t v) {
  return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}

// The number of bytes AppendVarint writes for v (1 to 10).
constexpr std::size_t SizeVarint(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

constexpr std::uint64_t EncodeTag(std::uint32_t number, WireType type) {
  return (static_cast<std::uint64_t>(number) << 3) | static_cast<std::uint64_t>(type);
}

// True for 1..2^29-1.
constexpr bool ValidFieldNumber(std::uint64_t number) {
  return number >= kMinFieldNumber && number <= kMaxFieldNumber;
}

// ---- encoding: each appends to out. Field numbers must be valid (callers
// pass their message's constants).

// ---- encoding into room made beforehand, for a codec that sizes its
// message first (SizeVarint) and writes it in one go: writes v at p, which
// has room for SizeVarint(v) bytes, and returns the end of what it wrote.
inline std::uint8_t* PutVarint(std::uint8_t* p, std::uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<std::uint8_t>(v);
  return p;
}

// A varint of one byte (most tags, lengths and values) is appended inline:
// an envelope's encoding is a dozen varints, thousands of times a second.
void appendLongVarint(Bytes& out, std::uint64_t v);
inline void AppendVarint(Bytes& out, std::uint64_t v) {
  if (v < 0x80) {
    out.push_back(static_cast<std::uint8_t>(v));
    return;
  }
  appendLongVarint(out, v);
}
void AppendTag(Bytes& out, std::uint32_t number, WireType type);
void AppendFixed32(Bytes& out, std::uint32_t v);
void AppendFixed64(Bytes& out, std::uint64_t v);
// Length as a varint, then the bytes.
void AppendLengthDelimited(Bytes& out, ByteView value);

void AppendVarintField(Bytes& out, std::uint32_t number, std::uint64_t v);
// int32/int64 fields: negative values take ten bytes, as protobuf defines.
void AppendInt64Field(Bytes& out, std::uint32_t number, std::int64_t v);
void AppendSint64Field(Bytes& out, std::uint32_t number, std::int64_t v);
void AppendBoolField(Bytes& out, std::uint32_t number, bool v);
void AppendFixed32Field(Bytes& out, std::uint32_t number, std::uint32_t v);
void AppendFixed64Field(Bytes& out, std::uint32_t number, std::uint64_t v);
void AppendFloatField(Bytes& out, std::uint32_t number, float v);
void AppendDoubleField(Bytes& out, std::uint32_t number, double v);
// Written even when value is empty; codecs that leave out empty fields test first.
void AppendBytesField(Bytes& out, std::uint32_t number, ByteView value);
void AppendStringField(Bytes& out, std::uint32_t number, std::string_view value);
void AppendGroupStart(Bytes& out, std::uint32_t number);
void AppendGroupEnd(Bytes& out, std::uint32_t number);

// ---- decoding

struct Tag {
  std::uint32_t number = 0;
  WireType type = WireType::Varint;
};

// A cursor over a byte buffer. On failure the position is unspecified; codecs
// stop at the first error.
class Reader {
 public:
  struct Options {
    // Refuse varints (tags and lengths included) with redundant trailing
    // zero groups, such as 0x80 0x00 for zero.
    bool minimal_varints = false;
    int max_group_depth = kMaxGroupDepth;
  };

  explicit Reader(ByteView data) : Reader(data, Options{}) {}
  Reader(ByteView data, Options options) : data_(data), options_(options) {}

  bool Done() const { return pos_ == data_.size(); }
  std::size_t Offset() const { return pos_; }
  std::size_t Remaining() const { return data_.size() - pos_; }
  const Options& options() const { return options_; }

  // The common short forms are read inline; anything else, and every
  // refusal, by the general form out of line.
  Result<std::uint64_t> ReadVarint() {
    std::uint64_t v;
    std::size_t n;
    if (shortVarint(v, n)) {
      pos_ += n;
      return v;
    }
    return readVarint();
  }
  // A tag: refuses field number 0 and above 2^29-1, and wire types 6 and 7.
  Result<Tag> ReadTag() {
    std::uint64_t v;
    std::size_t n;
    if (shortVarint(v, n) && (v >> 3) >= kMinFieldNumber && (v & 7) <= 5) {
      pos_ += n;
      return Tag{static_cast<std::uint32_t>(v >> 3), static_cast<WireType>(v & 7)};
    }
    return readTag();
  }
  Result<std::uint32_t> ReadFixed32();
  Result<std::uint64_t> ReadFixed64();
  // A length-delimited value: a varint length, then that many bytes (a view
  // into the buffer).
  Result<ByteView> ReadLengthDelimited() {
    std::uint64_t v;
    std::size_t n;
    if (shortVarint(v, n) && v <= Remaining() - n) {
      ByteView value = data_.subspan(pos_ + n, static_cast<std::size_t>(v));
      pos_ += n + static_cast<std::size_t>(v);
      return value;
    }
    return readLengthDelimited();
  }

  // After a StartGroup tag of field number: consumes the group's body and its
  // end tag, nested groups included, using an explicit stack; returns the body.
  Result<ByteView> ReadGroup(std::uint32_t number);

  // Skips the value of a field whose tag was just read. For StartGroup this
  // consumes everything up to and including the matching end tag, nested groups
  // included, using an explicit stack. A lone EndGroup is refused.
  Error SkipValue(Tag tag);

 private:
  // A varint of one or two bytes at the position (every tag of a field below
  // 2048, every length below 16 KiB) that the options accept; false for
  // anything else, which the general form reads or refuses.
  bool shortVarint(std::uint64_t& v, std::size_t& n) const {
    const std::size_t left = Remaining();
    if (left >= 1 && data_[pos_] < 0x80) {
      v = data_[pos_];
      n = 1;
      return true;
    }
    if (left >= 2 && data_[pos_ + 1] < 0x80 && (data_[pos_ + 1] != 0 || !options_.minimal_varints)) {
      v = static_cast<std::uint64_t>(data_[pos_] & 0x7f) | static_cast<std::uint64_t>(data_[pos_ + 1]) << 7;
      n = 2;
      return true;
    }
    return false;
  }
  Result<std::uint64_t> readVarint();
  Result<Tag> readTag();
  Result<ByteView> readLengthDelimited();
  Error skipScalar(WireType type, std::size_t tag_offset);

  ByteView data_;
  std::size_t pos_ = 0;
  Options options_;
};

// Decodes a varint at the start of data; returns the value and the number of
// bytes used. Exposed for codecs that frame their own data.
struct DecodedVarint {
  std::uint64_t value = 0;
  std::size_t length = 0;
  // False when the encoding has a redundant trailing zero group.
  bool minimal = true;
};
Result<DecodedVarint> DecodeVarint(ByteView data);

}  // namespace qb::wire
