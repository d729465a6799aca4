/*
 * Looks up a polled kind's limit in a fixed table and runs the wait as a loop of sleep, query,
 * limit check and process check. The order decides the outcome when several things happen at once:
 * an ended context outranks the query's answer, a successful query outranks a passed limit, and a
 * passed limit outranks a process that has gone.
 */
#include "gamehost/running/lifecycle/readiness.h"

#include <fmt/format.h>

#include "gamehost/adapter/game_kinds.h"
#include "gamehost/running/lifecycle/start_failure.h"

namespace qb::gamehost::lifecycle {

using namespace std::chrono_literals;

namespace {

// How long a start waits for each readiness kind the node confirms itself.
struct readinessRow {
  std::string_view Kind;
  Duration Limit;
};

constexpr readinessRow kReadinessLimits[] = {
    {"TCP_CONNECT", Duration(900s)},
    {adapter::gameprotocol::kSourceRconReadiness, Duration(900s)},
    {adapter::gameprotocol::kMinecraftStatus, Duration(180s)},
};

}  // namespace

std::optional<Duration> managedReadinessLimit(std::string_view kind) {
  for (const readinessRow& row : kReadinessLimits) {
    if (row.Kind == kind) return row.Limit;
  }
  return std::nullopt;
}

Error waitForManagedReadiness(const Context& ctx, const Clock& clock, const ReadinessWait& wait,
                              const ReadinessQuery& query, const ReadinessAliveCheck& alive,
                              const ReadinessExitCause& exited) {
  // An empty std::function throws when called, so the two required callbacks are checked first;
  // exited is tested where it is used.
  if (!query || !alive) return ErrActionComposition;
  const Time started = clock.Now();
  for (bool first = true;; first = false) {
    if (!first) {
      if (Error err = clock.Sleep(ctx, wait.PollInterval); err) return err;
    }
    if (ctx.Err()) return Cause(ctx);
    Error last = query(ctx);
    // The context may end during the query, so its cause is returned even if the query succeeded.
    if (ctx.Err()) return Cause(ctx);
    if (!last) return {};
    // Tested only after a failed query, so even a zero limit gets one query.
    if (clock.Now() - started >= wait.Limit) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait.Limit).count();
      return Errorf("%w: managed readiness %q did not confirm within %s: %v", ErrManagedReadinessTimeout, wait.Kind,
                    fmt::format("{}s", seconds), last);
    }
    Result<bool> running = alive(ctx);
    if (!running) return Errorf("managed readiness %q lost the process verdict: %w", wait.Kind, running.error());
    if (!*running) {
      // What readiness saw last stays with the exit: a listener that was not
      // the game's is named in the start's failure.
      Error gone = exited ? exited(ErrProcessExitedAfterStart) : ErrProcessExitedAfterStart;
      return Errorf("%w (managed readiness %q last saw: %v)", gone, wait.Kind, last);
    }
  }
}

}  // namespace qb::gamehost::lifecycle
