// Device session tokens and the one retry rule of every device API caller.
//
// DeviceAPIClient::AuthenticateDevice proves possession of the device's
// Ed25519 key by a challenge-response exchange and caches the token per
// credential (device, epoch and key), with one exchange in flight per
// credential, failures remembered until their retry time, a token never
// handed out within 30 s of its expiry, and at most 32 credentials cached.
// A token is held once (SessionTokenRef): the cache and the callers it gave
// the token to share that one owner, and the text is wiped when the last of
// them lets go; each request's header that carries it is wiped after the
// request.
//
//   auto [delay, retryable] = deviceRetryDelay(err, kDeviceRateLimitFloor);
//   if (retryable) QB_CHECK(waitDeviceRetry(ctx, delay));
#pragma once

#include <cstddef>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/clock.h"
#include "base/time/time.h"
#include "desktop/service/device/device_api_client.h"

namespace qb::desktop::service {

inline constexpr std::size_t kDeviceSessionCacheLimit = 32;
// A token is refreshed once it has no more than this left.
inline constexpr Duration kDeviceSessionRefreshMargin = std::chrono::seconds(30);
// The rate-limit floors callers pass for a 429: session exchanges, snapshot
// resynchronisation and control events wait 60 s, heartbeats 30 s.
inline constexpr Duration kDeviceRateLimitFloor = std::chrono::seconds(60);
inline constexpr Duration kDeviceHeartbeatRateLimitFloor = std::chrono::seconds(30);

struct deviceRetryDecision {
  Duration delay{};
  bool retryable = false;
};

// The retry rule: cancellation is final; 429 waits at least the floor, 408
// and 5xx at least 1 s (both longer when the server's hint says so); other
// statuses are final; a network failure (time-outs and an expired deadline
// included) retries after 1 s; anything else is final.
deviceRetryDecision deviceRetryDelay(const Error& err, Duration rate_limit_floor);

// Waits delay (a negative one counts as 0) or until ctx ends; returns the
// context's error in the second case.
Error waitDeviceRetry(const Context& ctx, Duration delay, const Clock& clock);

}  // namespace qb::desktop::service
