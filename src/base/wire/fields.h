// A field-by-field walk over one protobuf message, with the checks codecs use
// to refuse what their message forbids: a wrong wire type, a repeated field,
// a value outside its range.
//
//   wire::FieldIterator it(payload);
//   wire::SeenFields seen;
//   while (true) {
//     auto field = QB_TRY(it.Next());
//     if (!field) break;                          // end of message
//     if (field->number > 4) continue;            // unknown: already skipped
//     QB_CHECK(seen.Once(field->number));         // ErrRepeatedField
//     switch (field->number) {
//       case 1: out.Name = std::string(QB_TRY(field->Text())); break;
//       case 2: out.Revision = QB_TRY(field->UintInRange(1, (1ull << 53) - 1)); break;
//     }
//   }
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error/error.h"
#include "base/wire/wire.h"

namespace qb::wire {

// One field of a message. A group arrives as one field of type StartGroup
// whose bytes are its body (without the end tag); its contents were checked
// (and skipped) by the iterator.
struct Field {
  std::uint32_t number = 0;
  WireType type = WireType::Varint;
  // Varint: the value; Fixed32/Fixed64: the raw little-endian bits.
  std::uint64_t value = 0;
  // Bytes: the payload; StartGroup: the group's body.
  ByteView bytes;

  // ErrWrongWireType unless the field has type t.
  Error Expect(WireType t) const;

  // Typed views; each refuses a field of another wire type.
  Result<std::uint64_t> Uint64() const;         // varint as is
  Result<std::int64_t> Int64() const;           // varint, two's complement
  Result<std::int64_t> Sint64() const;          // varint, zig-zag
  Result<std::uint32_t> Uint32() const;         // varint; above 2^32-1 refused
  Result<std::int32_t> Int32() const;           // varint as sign-extended int32; else refused
  Result<bool> Bool() const;                    // varint 0 or 1; other values refused
  Result<std::uint64_t> UintInRange(std::uint64_t lo, std::uint64_t hi) const;
  Result<std::uint32_t> Fixed32() const;
  Result<std::uint64_t> Fixed64() const;
  Result<float> Float() const;
  Result<double> Double() const;
  Result<ByteView> Payload() const;             // length-delimited bytes
  Result<std::string_view> Text() const;        // length-delimited bytes as text (not validated)
};

class FieldIterator {
 public:
  using Options = Reader::Options;

  explicit FieldIterator(ByteView data) : FieldIterator(data, Options{}) {}
  FieldIterator(ByteView data, Options options) : reader_(data, options) {}
  explicit FieldIterator(std::string_view data) : FieldIterator(AsBytes(data)) {}
  FieldIterator(std::string_view data, Options options) : FieldIterator(AsBytes(data), options) {}

  // The next field, std::nullopt at the end of the message, or the error that
  // stopped the walk (returned again by every later call). Varints and
  // length-delimited fields, nearly every field of a message, are read
  // inline.
  Result<std::optional<Field>> Next() {
    if (failed_) return Fail(failed_);
    if (reader_.Done()) return std::optional<Field>();
    Result<Tag> tag = reader_.ReadTag();
    if (!tag) return fail(tag.error());
    Field f;
    f.number = tag->number;
    f.type = tag->type;
    if (f.type == WireType::Varint) {
      Result<std::uint64_t> v = reader_.ReadVarint();
      if (!v) return fail(v.error());
      f.value = *v;
    } else if (f.type == WireType::Bytes) {
      Result<ByteView> b = reader_.ReadLengthDelimited();
      if (!b) return fail(b.error());
      f.bytes = *b;
    } else if (Error err = readOther(f)) {
      return fail(std::move(err));
    }
    return std::optional<Field>(f);
  }

  // Offset of the next unread byte.
  std::size_t Offset() const { return reader_.Offset(); }

 private:
  // The value of a field of the other wire types: fixed, a group (its body),
  // or a lone end of group, refused.
  Error readOther(Field& f);
  // Keeps err for every later call, and returns it.
  Result<std::optional<Field>> fail(Error err);

  Reader reader_;
  Error failed_;
};

// Field numbers seen so far in one message, for codecs that refuse a repeated
// field.
class SeenFields {
 public:
  // ErrRepeatedField if number was seen before; otherwise records it.
  Error Once(std::uint32_t number);
  bool Seen(std::uint32_t number) const;

 private:
  static constexpr std::uint32_t kDense = 1024;
  std::vector<bool> dense_ = std::vector<bool>(kDense, false);
  std::unordered_set<std::uint32_t> sparse_;
};

// ErrValueRange unless lo <= v <= hi.
Error CheckRange(std::uint64_t v, std::uint64_t lo, std::uint64_t hi);

}  // namespace qb::wire
