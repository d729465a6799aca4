// The one representation of an instant and of a span in the service.
#pragma once

#include <chrono>
#include <cstdint>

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

}  // namespace qb
