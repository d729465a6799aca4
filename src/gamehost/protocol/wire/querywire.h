// What the four query codecs of the control session (console, player list,
// game environment, storage root candidates) share: the strict field reader
// of their request payloads, the rule for query identifiers, and the reading
// of a time from its Unix milliseconds. Each codec reports every failure as
// its own wire error, which the caller passes in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string_view>

#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "base/wire/wire.h"

namespace qb::gamehost::querywire {

using encoding::ByteView;
using wire::WireType;

// The largest request payload of every query kind.
inline constexpr std::size_t MaxRequestBytes = 2048;

// Called for every field in order: its number and wire type, the bytes of a
// length-delimited field (a view into the payload) or the value of a varint.
// Returns the codec's wire error for a field it does not take.
using FieldFunc = std::function<Error(std::uint32_t number, WireType type, ByteView bytes, std::uint64_t value)>;

// Reads a request payload of 1 to limit bytes holding only varint and
// length-delimited fields, each field number at most once unless listed in
// repeatable. A malformed or truncated field, another wire type, a repeat or
// a size out of range is wire_error; the consumer's first error is returned
// as it is.
Error Decode(ByteView payload, std::size_t limit, const Error& wire_error, const FieldFunc& consume,
             std::initializer_list<std::uint32_t> repeatable = {});

// The time of a varint of Unix milliseconds; values beyond what Time holds
// become Time::max(), so a far deadline stays far instead of wrapping.
Time TimeFromUnixMilli(std::uint64_t unix_ms);

// The largest time in Unix milliseconds that a double holds exactly
// (2^53 - 1), the upper bound of the console query's times.
inline constexpr std::uint64_t MaxSafeUnixMilli = (std::uint64_t{1} << 53) - 1;

}  // namespace qb::gamehost::querywire
