/*
 * Walks a request payload field by field and hands each decoded field to the caller's function,
 * which gives it meaning. Structure is checked along the way rather than in advance, so fields may
 * already have been consumed when a later one makes the whole payload fail.
 */
#include "gamehost/protocol/wire/querywire.h"

#include <algorithm>
#include <set>


namespace qb::gamehost::querywire {

Error Decode(ByteView payload, std::size_t limit, const Error& wire_error, const FieldFunc& consume,
             std::initializer_list<std::uint32_t> repeatable) {
  if (payload.empty() || payload.size() > limit) return wire_error;
  wire::Reader reader(payload);
  std::set<std::uint32_t> seen;
  while (!reader.Done()) {
    auto tag = reader.ReadTag();
    if (!tag || tag->number < 1) return wire_error;
    const bool repeats = std::find(repeatable.begin(), repeatable.end(), tag->number) != repeatable.end();
    // The number is recorded even for a repeatable field; repeats only stops the second insert
    // from being an error.
    if (!seen.insert(tag->number).second && !repeats) return wire_error;
    // Reset for each field, so a varint comes with empty bytes and a length-delimited field with
    // value 0.
    ByteView bytes;
    std::uint64_t value = 0;
    if (tag->type == WireType::Varint) {
      auto v = reader.ReadVarint();
      if (!v) return wire_error;
      value = *v;
    } else if (tag->type == WireType::Bytes) {
      auto b = reader.ReadLengthDelimited();
      if (!b) return wire_error;
      bytes = *b;
    } else {
      return wire_error;
    }
    QB_CHECK(consume(tag->number, tag->type, bytes, value));
  }
  return {};
}

Time TimeFromUnixMilli(std::uint64_t unix_ms) { return FromUnixMilliSaturating(unix_ms); }

}  // namespace qb::gamehost::querywire
