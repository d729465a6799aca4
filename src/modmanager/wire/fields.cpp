/*
 * Reads and writes flat protobuf-wire messages. parseBounded walks the input once, files each
 * value under its field number as the shape allows, and looks for missing fields at the end; the
 * accessors then read those lists and treat an absent field as empty or zero. Parsed bytes stay
 * views into the input, so of the byte accessors only raw, text and texts give results that
 * outlive it.
 */
#include "modmanager/wire/fields.h"

#include "base/wire/wire.h"
#include "modmanager/domain/values.h"

namespace qb::modmanager::modwire {

namespace {

using domain::ErrInvalidValue;

}  // namespace

// An absent field and a stored 0 look alike here; present tells them apart.
std::uint64_t fields::number(std::size_t field) const {
  return present(field) ? entries[field].front().integer : 0;
}

ByteView fields::view(std::size_t field) const { return present(field) ? entries[field].front().data : ByteView(); }

Bytes fields::raw(std::size_t field) const {
  ByteView v = view(field);
  return Bytes(v.begin(), v.end());
}

std::string fields::text(std::size_t field) const { return std::string(encoding::AsText(view(field))); }

std::vector<std::string> fields::texts(std::size_t field) const {
  std::vector<std::string> out;
  if (field >= entries.size()) return out;
  out.reserve(entries[field].size());
  for (const value& v : entries[field]) out.emplace_back(encoding::AsText(v.data));
  return out;
}

void integer(Bytes& out, std::uint32_t field, std::uint64_t v) { qb::wire::AppendVarintField(out, field, v); }

void blob(Bytes& out, std::uint32_t field, ByteView data) { qb::wire::AppendBytesField(out, field, data); }

Result<fields> parseBounded(ByteView data, std::string_view shape, std::size_t maximum) {
  if (data.empty() || data.size() > maximum) return Fail(ErrInvalidValue);
  fields result;
  result.entries.resize(shape.size() + 1);
  std::size_t pos = 0;
  while (pos < data.size()) {
    Result<qb::wire::DecodedVarint> tag = qb::wire::DecodeVarint(data.subspan(pos));
    if (!tag) return Fail(ErrInvalidValue);
    pos += tag->length;
    // The tag holds the field number above three type bits: 18 gives field 2, type 2.
    const std::uint64_t number = tag->value >> 3;
    const std::uint64_t type = tag->value & 7;
    if (number < 1 || number > shape.size()) return Fail(ErrInvalidValue);
    const char letter = shape[number - 1];
    std::vector<value>& values = result.entries[number];
    // Refuses the 33rd value of an 'r' field and the second of any other.
    if (!values.empty() && (letter != 'r' || values.size() >= kMaxRepeated)) return Fail(ErrInvalidValue);
    value v;
    if (letter == 'v' || letter == 'n') {
      if (type != 0) return Fail(ErrInvalidValue);
      Result<qb::wire::DecodedVarint> n = qb::wire::DecodeVarint(data.subspan(pos));
      if (!n || n->value > kMaxBounded) return Fail(ErrInvalidValue);
      pos += n->length;
      v.integer = n->value;
    } else {
      if (type != 2) return Fail(ErrInvalidValue);
      Result<qb::wire::DecodedVarint> length = qb::wire::DecodeVarint(data.subspan(pos));
      if (!length) return Fail(ErrInvalidValue);
      pos += length->length;
      // Compared with the bytes left, not added to pos, since a length near 2^64 would wrap the
      // sum. The casts below then lose nothing.
      if (length->value > data.size() - pos) return Fail(ErrInvalidValue);
      v.data = data.subspan(pos, static_cast<std::size_t>(length->value));
      pos += static_cast<std::size_t>(length->value);
    }
    values.push_back(v);
  }
  // Fields may arrive in any order, so a missing one is known only now.
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if ((shape[i] == 'b' || shape[i] == 'v') && result.entries[i + 1].size() != 1) return Fail(ErrInvalidValue);
  }
  return result;
}

}  // namespace qb::modmanager::modwire
