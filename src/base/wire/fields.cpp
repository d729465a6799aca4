/*
 * Supplies the typed reading of a decoded protobuf field, the less common half of the iterator's
 * work and the duplicate check. Typed views first confirm the wire type, then convert the raw
 * 64-bit value or hand out the byte view. Next calls in here for fixed-width values and groups,
 * and to record the error that ends a walk. SeenFields is separate state, which a codec keeps
 * beside the iterator, one per message.
 */
#include "base/wire/fields.h"

#include <bit>
#include <limits>

namespace qb::wire {

namespace {

const char* typeName(WireType t) {
  switch (t) {
    case WireType::Varint: return "varint";
    case WireType::Fixed64: return "fixed64";
    case WireType::Bytes: return "length-delimited";
    case WireType::StartGroup: return "group";
    case WireType::EndGroup: return "end group";
    case WireType::Fixed32: return "fixed32";
  }
  return "reserved";
}

}  // namespace

Error Field::Expect(WireType t) const {
  if (type == t) return {};
  return Errorf("%w: field %d is %s, want %s", ErrWrongWireType, number, typeName(type),
                typeName(t));
}

Result<std::uint64_t> Field::Uint64() const {
  QB_CHECK(Expect(WireType::Varint));
  return value;
}

Result<std::int64_t> Field::Int64() const {
  QB_CHECK(Expect(WireType::Varint));
  return static_cast<std::int64_t>(value);
}

Result<std::int64_t> Field::Sint64() const {
  QB_CHECK(Expect(WireType::Varint));
  return DecodeZigZag(value);
}

Result<std::uint32_t> Field::Uint32() const {
  // The range is checked on all 64 bits before the cast, so 2^32 is refused instead of narrowing
  // to 0.
  return static_cast<std::uint32_t>(QB_TRY(UintInRange(0, std::numeric_limits<std::uint32_t>::max())));
}

Result<std::int32_t> Field::Int32() const {
  QB_CHECK(Expect(WireType::Varint));
  // Encoders write a negative int32 sign-extended to 64 bits.
  auto s = static_cast<std::int64_t>(value);
  // A value of -5 arrives as 0xfffffffffffffffb and passes. The same number sent without sign
  // extension, 0xfffffffb, reads as 4294967291 and is refused.
  if (s < std::numeric_limits<std::int32_t>::min() || s > std::numeric_limits<std::int32_t>::max()) {
    return Fail(Errorf("%w: field %d", ErrValueRange, number));
  }
  return static_cast<std::int32_t>(s);
}

Result<bool> Field::Bool() const {
  return QB_TRY(UintInRange(0, 1)) == 1;
}

Result<std::uint64_t> Field::UintInRange(std::uint64_t lo, std::uint64_t hi) const {
  QB_CHECK(Expect(WireType::Varint));
  if (auto err = CheckRange(value, lo, hi); err) {
    return Fail(Errorf("field %d: %w", number, err));
  }
  return value;
}

Result<std::uint32_t> Field::Fixed32() const {
  QB_CHECK(Expect(WireType::Fixed32));
  return static_cast<std::uint32_t>(value);
}

Result<std::uint64_t> Field::Fixed64() const {
  QB_CHECK(Expect(WireType::Fixed64));
  return value;
}

Result<float> Field::Float() const {
  QB_CHECK(Expect(WireType::Fixed32));
  // readOther stored the 32 bits zero-extended, so the narrowing loses nothing: 0x3f800000 becomes
  // 1.0f.
  return std::bit_cast<float>(static_cast<std::uint32_t>(value));
}

Result<double> Field::Double() const {
  QB_CHECK(Expect(WireType::Fixed64));
  return std::bit_cast<double>(value);
}

Result<ByteView> Field::Payload() const {
  QB_CHECK(Expect(WireType::Bytes));
  return bytes;
}

Result<std::string_view> Field::Text() const {
  QB_CHECK(Expect(WireType::Bytes));
  return AsText(bytes);
}

Error FieldIterator::readOther(Field& f) {
  switch (f.type) {
    case WireType::Fixed64:
      f.value = QB_TRY(reader_.ReadFixed64());
      return {};
    case WireType::Fixed32:
      f.value = QB_TRY(reader_.ReadFixed32());
      return {};
    case WireType::StartGroup:
      // Next has just consumed the start tag, which ReadGroup requires. It also consumes the end
      // tag, so the following Next starts after the group.
      f.bytes = QB_TRY(reader_.ReadGroup(f.number));
      return {};
    case WireType::EndGroup:
      return Errorf("%w: field %d ends a group that was not started", ErrEndGroup, f.number);
    case WireType::Varint:
    case WireType::Bytes:
      break;
  }
  return Errorf("%w: field %d", ErrReservedWireType, f.number);  // not reached: Next reads these itself
}

Result<std::optional<Field>> FieldIterator::fail(Error err) {
  // The returned error is taken from failed_, as err has been moved from.
  failed_ = std::move(err);
  return Fail(failed_);
}

Error SeenFields::Once(std::uint32_t number) {
  // Low numbers index a bit table and the rest go to a hash set, so field 536870911 costs one set
  // entry, not a huge table.
  if (number < kDense) {
    if (dense_[number]) return Errorf("%w: field %d", ErrRepeatedField, number);
    dense_[number] = true;
    return {};
  }
  if (!sparse_.insert(number).second) return Errorf("%w: field %d", ErrRepeatedField, number);
  return {};
}

bool SeenFields::Seen(std::uint32_t number) const {
  return number < kDense ? static_cast<bool>(dense_[number]) : sparse_.contains(number);
}

Error CheckRange(std::uint64_t v, std::uint64_t lo, std::uint64_t hi) {
  // Both bounds are inclusive; with lo above hi no value passes.
  if (v >= lo && v <= hi) return {};
  return Errorf("%w: %d not in %d..%d", ErrValueRange, v, lo, hi);
}

}  // namespace qb::wire
