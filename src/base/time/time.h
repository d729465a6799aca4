// The one representation of an instant and of a span in the service.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

namespace qb {

// An instant in UTC with nanosecond precision (what RFC 3339 texts carry).
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;
using Duration = std::chrono::nanoseconds;
// An instant of the monotonic clock: it moves only forwards, and never
// steps when the wall clock is set. It means nothing across processes or
// boots: keep it for what lasts while the process runs (a rate, a window,
// an age), and persist Time instead.
using SteadyTime = std::chrono::time_point<std::chrono::steady_clock, Duration>;

// Persisted times are Unix milliseconds.
inline int64_t UnixMilli(Time t) {
  return std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
}
// The milliseconds Time can hold: about 292 years either side of 1970.
inline constexpr int64_t kMaxUnixMilli = std::numeric_limits<Time::rep>::max() / 1'000'000;
inline constexpr int64_t kMinUnixMilli = std::numeric_limits<Time::rep>::min() / 1'000'000;

// Stored values outside that range (a row altered on disk) become Time::min()
// or Time::max(): converting them would overflow. Decoders that must refuse
// such values use FromUnixMilliChecked.
inline Time FromUnixMilli(int64_t ms) {
  if (ms > kMaxUnixMilli) return Time::max();
  if (ms < kMinUnixMilli) return Time::min();
  return Time(std::chrono::milliseconds(ms));
}
inline std::optional<Time> FromUnixMilliChecked(int64_t ms) {
  if (ms > kMaxUnixMilli || ms < kMinUnixMilli) return std::nullopt;
  return Time(std::chrono::milliseconds(ms));
}
// An unsigned wire value of Unix milliseconds. Values beyond what Time can
// hold (about year 2262) become Time::max(), so a far-future value stays far
// in the future instead of wrapping around.
inline Time FromUnixMilliSaturating(uint64_t ms) {
  if (ms > static_cast<uint64_t>(kMaxUnixMilli)) return Time::max();
  return FromUnixMilli(static_cast<int64_t>(ms));
}

// A file system's time (stat's st_mtim and kin). Any account can set a
// file's times to what its file system keeps (on tmpfs any 64-bit second):
// past what Time holds, the far future or past, not an overflowed instant.
inline Time FromTimespec(const struct timespec& ts) {
  if (ts.tv_sec >= kMaxUnixMilli / 1000) return Time::max();
  if (ts.tv_sec <= kMinUnixMilli / 1000) return Time::min();
  return Time(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

// later - earlier, clamped to Duration's range: stored instants can lie far
// enough apart that the plain difference overflows.
inline Duration SaturatingSub(Time later, Time earlier) {
  Time::rep out = 0;
  if (__builtin_sub_overflow(later.time_since_epoch().count(), earlier.time_since_epoch().count(), &out)) {
    return later > earlier ? Duration::max() : Duration::min();
  }
  return Duration(out);
}

// a - b, clamped to Duration's range, for spans derived from such instants.
inline Duration SaturatingSub(Duration a, Duration b) {
  Duration::rep out = 0;
  if (__builtin_sub_overflow(a.count(), b.count(), &out)) return a > b ? Duration::max() : Duration::min();
  return Duration(out);
}

}  // namespace qb
