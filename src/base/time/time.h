// The one representation of an instant and of a span in the service.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

namespace qb {

// An instant in UTC with nanosecond precision (what RFC 3339 texts carry).
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;
using Duration = std::chrono::nanoseconds;

// Persisted times are Unix milliseconds.
inline int64_t UnixMilli(Time t) {
  return std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
}
inline Time FromUnixMilli(int64_t ms) {
  return Time(std::chrono::milliseconds(ms));
}
// An unsigned wire value of Unix milliseconds. Values beyond what Time can
// hold (about year 2262) become Time::max(), so a far-future value stays far
// in the future instead of wrapping around.
inline Time FromUnixMilliSaturating(uint64_t ms) {
  constexpr auto kMaxMilli = static_cast<uint64_t>(std::numeric_limits<Time::rep>::max() / 1'000'000);
  if (ms > kMaxMilli) return Time::max();
  return FromUnixMilli(static_cast<int64_t>(ms));
}

}  // namespace qb
