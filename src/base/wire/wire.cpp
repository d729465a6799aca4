/*
 * Encodes and decodes the protobuf wire format over byte buffers. The field writers append a tag
 * and then a value to the caller's buffer. On the reading side, the inline short paths of Reader
 * hand over to the general forms here without having moved pos_, so decoding restarts at the same
 * byte. Reads advance pos_ past what they accept, and refusals wrap a sentinel error together with
 * a byte offset.
 */
#include "base/wire/wire.h"

#include <bit>
#include <cstring>

namespace qb::wire {

namespace {

// Room for extra more bytes at the end of out, growing it at least twofold:
// a field's tag, length and bytes then take one allocation, not one each.
void reserveFor(Bytes& out, std::size_t extra) {
  if (out.capacity() - out.size() >= extra) return;
  // With 60 bytes used of 64 and 10 more wanted, this reserves max(70, 128) = 128. Reserving just
  // 70 would make a long run of small appends reallocate and copy again and again.
  out.reserve(std::max(out.size() + extra, 2 * out.capacity()));
}

}  // namespace

void appendLongVarint(Bytes& out, std::uint64_t v) {
  std::uint8_t encoded[kMaxVarintLen];
  // PutVarint fills the array and returns the end of what it wrote, so the insert takes just those
  // bytes. Ten bytes suffice, as 64 bits make at most ten groups of seven.
  out.insert(out.end(), encoded, PutVarint(encoded, v));
}

void AppendTag(Bytes& out, std::uint32_t number, WireType type) {
  AppendVarint(out, EncodeTag(number, type));
}

void AppendFixed32(Bytes& out, std::uint32_t v) {
  // Shifting gives little-endian output whatever the host's byte order: 0x0102 is written as 02 01
  // 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void AppendFixed64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void AppendLengthDelimited(Bytes& out, ByteView value) {
  reserveFor(out, SizeVarint(value.size()) + value.size());
  AppendVarint(out, value.size());
  // Grown and copied rather than inserted: a range insert's general path
  // costs more than the copy of an ID or a short payload.
  const std::size_t at = out.size();
  out.resize(at + value.size());
  // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes. A
  // value must not point into out itself, since the growth above can move that storage.
  if (!value.empty()) std::memcpy(out.data() + at, value.data(), value.size());
}

void AppendVarintField(Bytes& out, std::uint32_t number, std::uint64_t v) {
  AppendTag(out, number, WireType::Varint);
  AppendVarint(out, v);
}

void AppendInt64Field(Bytes& out, std::uint32_t number, std::int64_t v) {
  AppendVarintField(out, number, static_cast<std::uint64_t>(v));
}

void AppendSint64Field(Bytes& out, std::uint32_t number, std::int64_t v) {
  // Zig-zag keeps small negatives short: -3 is sent as 5, in one byte instead of ten.
  AppendVarintField(out, number, EncodeZigZag(v));
}

void AppendBoolField(Bytes& out, std::uint32_t number, bool v) {
  AppendVarintField(out, number, v ? 1 : 0);
}

void AppendFixed32Field(Bytes& out, std::uint32_t number, std::uint32_t v) {
  AppendTag(out, number, WireType::Fixed32);
  AppendFixed32(out, v);
}

void AppendFixed64Field(Bytes& out, std::uint32_t number, std::uint64_t v) {
  AppendTag(out, number, WireType::Fixed64);
  AppendFixed64(out, v);
}

void AppendFloatField(Bytes& out, std::uint32_t number, float v) {
  AppendFixed32Field(out, number, std::bit_cast<std::uint32_t>(v));
}

void AppendDoubleField(Bytes& out, std::uint32_t number, double v) {
  AppendFixed64Field(out, number, std::bit_cast<std::uint64_t>(v));
}

void AppendBytesField(Bytes& out, std::uint32_t number, ByteView value) {
  // Room for the whole field is made here, so the reservation inside AppendLengthDelimited finds
  // it and returns. Field 2 with "testing" asks for 1 + 1 + 7 = 9 bytes.
  reserveFor(out, SizeVarint(EncodeTag(number, WireType::Bytes)) + SizeVarint(value.size()) + value.size());
  AppendTag(out, number, WireType::Bytes);
  AppendLengthDelimited(out, value);
}

void AppendStringField(Bytes& out, std::uint32_t number, std::string_view value) {
  AppendBytesField(out, number, AsBytes(value));
}

void AppendGroupStart(Bytes& out, std::uint32_t number) {
  // The caller writes the body next and then the end tag with the same number; nothing here tracks
  // the pairing.
  AppendTag(out, number, WireType::StartGroup);
}

void AppendGroupEnd(Bytes& out, std::uint32_t number) {
  AppendTag(out, number, WireType::EndGroup);
}

namespace {

// The varint at the start of data into d, or the sentinel of its refusal:
// one walk for DecodeVarint and for the reader, which refuses at its offset
// without a Result of its own between.
const Error* decodeVarint(ByteView data, DecodedVarint& d) {
  for (std::size_t i = 0; i < kMaxVarintLen; ++i) {
    if (i >= data.size()) return &ErrTruncated;
    std::uint8_t b = data[i];
    // The tenth byte carries only bit 63; anything more overflows 64 bits.
    if (i == kMaxVarintLen - 1 && b > 1) return &ErrVarintOverflow;
    // Groups come least significant first: 0x96 0x01 gives 22 | 1 << 7 = 150. The bits are ORed
    // in, so d must arrive with value 0.
    d.value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if (b < 0x80) {
      d.length = i + 1;
      // A last byte of 0 after others adds no bits, so a shorter encoding exists. A lone 0x00 is
      // the shortest form of zero, hence the test on i.
      d.minimal = (i == 0 || b != 0);
      return nullptr;
    }
  }
  return &ErrVarintOverflow;  // not reached: the tenth byte check returns first
}

}  // namespace

Result<DecodedVarint> DecodeVarint(ByteView data) {
  DecodedVarint d;
  if (const Error* refused = decodeVarint(data, d)) return Fail(*refused);
  return d;
}

namespace {

Error at(const Error& sentinel, std::size_t offset) {
  return Errorf("%w at offset %d", sentinel, offset);
}

template <typename T>
Error errorOf(const Result<T>& r) {
  // An empty Error means success; the value itself is dropped.
  return r ? Error() : r.error();
}

}  // namespace

Result<std::uint64_t> Reader::readVarint() {
  DecodedVarint d;
  // pos_ moves only after both checks, so a refusal names the offset where the varint starts.
  if (const Error* refused = decodeVarint(data_.subspan(pos_), d)) return Fail(at(*refused, pos_));
  if (options_.minimal_varints && !d.minimal) return Fail(at(ErrVarintNotMinimal, pos_));
  pos_ += d.length;
  return d.value;
}

Result<Tag> Reader::readTag() {
  std::size_t start = pos_;
  std::uint64_t v = QB_TRY(ReadVarint());
  // Kept in 64 bits until checked: narrowed first, a number of 2^32 + 1 would turn into field 1
  // and pass.
  std::uint64_t number = v >> 3;
  std::uint8_t type = static_cast<std::uint8_t>(v & 7);
  if (!ValidFieldNumber(number)) return Fail(at(ErrFieldNumber, start));
  if (type > 5) return Fail(at(ErrReservedWireType, start));
  return Tag{static_cast<std::uint32_t>(number), static_cast<WireType>(type)};
}

Result<std::uint32_t> Reader::ReadFixed32() {
  if (Remaining() < 4) return Fail(at(ErrTruncated, pos_));
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(data_[pos_ + i]) << (8 * i);
  pos_ += 4;
  return v;
}

Result<std::uint64_t> Reader::ReadFixed64() {
  if (Remaining() < 8) return Fail(at(ErrTruncated, pos_));
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(data_[pos_ + i]) << (8 * i);
  pos_ += 8;
  return v;
}

Result<ByteView> Reader::readLengthDelimited() {
  std::size_t start = pos_;
  std::uint64_t n = QB_TRY(ReadVarint());
  // The length is compared with what is left, in 64 bits, before any arithmetic on pos_: adding a
  // length of 2^64-1 to it would wrap around.
  if (n > Remaining()) return Fail(at(ErrTruncated, start));
  ByteView v = data_.subspan(pos_, static_cast<std::size_t>(n));
  pos_ += static_cast<std::size_t>(n);
  return v;
}

Error Reader::skipScalar(WireType type, std::size_t tag_offset) {
  switch (type) {
    // Skipping reads the value and discards it, so skipped fields meet the same truncation and
    // minimal-varint checks as wanted ones.
    case WireType::Varint:
      return errorOf(ReadVarint());
    case WireType::Fixed64:
      return errorOf(ReadFixed64());
    case WireType::Bytes:
      return errorOf(ReadLengthDelimited());
    case WireType::Fixed32:
      return errorOf(ReadFixed32());
    case WireType::EndGroup:
      return at(ErrEndGroup, tag_offset);
    case WireType::StartGroup:
      break;
  }
  return at(ErrReservedWireType, tag_offset);
}

Result<ByteView> Reader::ReadGroup(std::uint32_t number) {
  // Hostile input can nest groups thousands deep; an explicit stack of open
  // group numbers keeps that off the call stack.
  std::size_t body = pos_;
  if (options_.max_group_depth < 1) return Fail(at(ErrGroupDepth, pos_));
  std::vector<std::uint32_t> open{number};
  while (true) {
    std::size_t tag_offset = pos_;
    // Each round consumes at least one byte or fails, so the loop ends. Data that runs out before
    // the last end tag is refused here as truncated.
    Tag inner = QB_TRY(ReadTag());
    if (inner.type == WireType::EndGroup) {
      if (inner.number != open.back()) return Fail(at(ErrEndGroup, tag_offset));
      open.pop_back();
      // The body stops where the end tag began, however many bytes that tag took. For 1b 08 05 9c
      // 00, body is 1 and tag_offset is 3, which leaves the two bytes 08 05.
      if (open.empty()) return data_.subspan(body, tag_offset - body);
    } else if (inner.type == WireType::StartGroup) {
      // open already counts the outermost group, so a limit of 2 admits one group inside it and
      // refuses a third level.
      if (open.size() >= static_cast<std::size_t>(options_.max_group_depth)) {
        return Fail(at(ErrGroupDepth, tag_offset));
      }
      open.push_back(inner.number);
    } else {
      QB_CHECK(skipScalar(inner.type, tag_offset));
    }
  }
}

Error Reader::SkipValue(Tag tag) {
  // Groups must be sent to ReadGroup first, because skipScalar refuses StartGroup.
  if (tag.type == WireType::StartGroup) return errorOf(ReadGroup(tag.number));
  return skipScalar(tag.type, pos_);
}

}  // namespace qb::wire
