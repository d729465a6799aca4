// The wait for a started game server to confirm that it is ready: the
// readiness kinds that poll (a TCP connect, RCON acceptance of the
// instance's password, the Minecraft status) with their time limits, and the
// polling wait itself, which queries at once, then every poll interval after
// the previous query returned, and gives up when the limit has passed or the
// process has gone.
//
//   if (auto limit = lifecycle::managedReadinessLimit(kind)) {
//     QB_CHECK(lifecycle::waitForManagedReadiness(ctx, clock, {kind, *limit, 5s}, query, alive, exited));
//   }
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/clock.h"
#include "base/time/time.h"

namespace qb::gamehost::lifecycle {

inline constexpr Duration kReadinessPollInterval = std::chrono::seconds(5);

// 900 s for "TCP_CONNECT" and "SOURCE_RCON_READINESS_V1", 180 s for
// "MINECRAFT_STATUS_V1"; none for a kind that is queried once.
std::optional<Duration> managedReadinessLimit(std::string_view kind);

struct ReadinessWait {
  std::string Kind;
  Duration Limit{0};
  Duration PollInterval = kReadinessPollInterval;
};

// One health query; no error when the server confirmed.
using ReadinessQuery = std::function<Error(const Context&)>;
// Whether the started process still runs.
using ReadinessAliveCheck = std::function<Result<bool>(const Context&)>;
// Refines ErrProcessExitedAfterStart with the cause of the exit (an
// out-of-memory kill); may be empty.
using ReadinessExitCause = std::function<Error(const Error&)>;

// No error once a query succeeded; the context's error when it ends;
// ErrManagedReadinessTimeout with the kind, the limit and the last query
// error once the limit has passed; ErrProcessExitedAfterStart (refined, and
// with the last query error in its text) when the process has gone.
Error waitForManagedReadiness(const Context& ctx, const Clock& clock, const ReadinessWait& wait,
                              const ReadinessQuery& query, const ReadinessAliveCheck& alive,
                              const ReadinessExitCause& exited = {});

}  // namespace qb::gamehost::lifecycle
