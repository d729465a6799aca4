/*
 * Writes control fields through the shared wire library and reads them back, turning its parse
 * failures into ErrInvalidControlFrame. A decoder's fields run from consumeControlMessage through
 * controlMessageShape::accept to the decoder's own callback, and the range and size checks then
 * narrow raw varints and bytes to typed values. The shape remembers the numbers it has accepted,
 * so one object serves one message.
 */
#include "gamehost/protocol/control/wire_fields.h"

#include <algorithm>
#include <limits>

#include "base/wire/fields.h"

namespace qb::gamehost {

void appendControlVarint(ControlBytes& out, std::uint32_t number, std::uint64_t value) {
  wire::AppendVarintField(out, number, value);
}

void appendControlBytes(ControlBytes& out, std::uint32_t number, ByteView value) {
  wire::AppendBytesField(out, number, value);
}

void appendControlTime(ControlBytes& out, std::uint32_t number, Time value) {
  wire::AppendVarintField(out, number, static_cast<std::uint64_t>(UnixMilli(value)));
}

Error consumeControlMessage(ByteView data, const ControlFieldFunc& consume) {
  wire::FieldIterator it(data);
  while (true) {
    auto next = it.Next();
    // Two results are nested here: an empty outer one is a malformed field, an empty inner one is
    // the regular end of the input.
    if (!next) return ErrInvalidControlFrame;
    if (!*next) return {};
    const wire::Field& f = **next;
    Error err;
    switch (f.type) {
      case WireType::Varint: err = consume(f.number, f.type, {}, f.value); break;
      case WireType::Bytes: err = consume(f.number, f.type, f.bytes, 0); break;
      default: err = consume(f.number, f.type, {}, 0); break;
    }
    if (err) return err;
  }
}

Result<std::pair<ByteView, ByteView>> consumeControlBytes(ByteView data, WireType type) {
  if (type != WireType::Bytes) return Fail(ErrInvalidControlFrame);
  wire::Reader r(data);
  auto value = r.ReadLengthDelimited();
  if (!value) return Fail(ErrInvalidControlFrame);
  return std::pair{*value, data.subspan(r.Offset())};
}

controlMessageShape::controlMessageShape(
    std::initializer_list<std::pair<const std::uint32_t, WireType>> types,
    std::initializer_list<std::uint32_t> repeated)
    : types_(types), repeated_(repeated) {}

Error controlMessageShape::accept(std::uint32_t number, WireType type) {
  auto it = types_.find(number);
  if (it == types_.end() || it->second != type) return ErrInvalidControlFrame;
  // insert reports false when the number was there already, which passes only for numbers listed
  // as repeated.
  if (!seen_.insert(number).second && !repeated_.contains(number)) return ErrInvalidControlFrame;
  return {};
}

Time controlTime(std::uint64_t unixMilli) { return FromUnixMilliSaturating(unixMilli); }

Result<std::uint32_t> controlUint32(std::uint64_t value) {
  if (value > std::numeric_limits<std::uint32_t>::max()) return Fail(ErrInvalidControlFrame);
  return static_cast<std::uint32_t>(value);
}

Result<bool> controlBool(std::uint64_t value) {
  // 2 is refused rather than read as true.
  if (value > 1) return Fail(ErrInvalidControlFrame);
  return value == 1;
}

namespace controlfields {

Result<std::array<std::uint8_t, 32>> digest32(ByteView b) {
  // The copy below writes b.size() bytes into a 32-byte array, so the size test must come first.
  if (b.size() != 32) return Fail(ErrInvalidControlFrame);
  std::array<std::uint8_t, 32> d;
  std::copy(b.begin(), b.end(), d.begin());
  return d;
}

}  // namespace controlfields

}  // namespace qb::gamehost
