// The stop routines the roads share (stop_routines.h): the recorded process of
// an instance, the stop of whatever process the journal records for it, and
// the stop command's summary record.
#include "gamehost/execution/process/stop_profile.h"
#include "gamehost/execution/process/stop_routines.h"

#include <chrono>
#include <string>

#include "base/crypto/sha256.h"
#include "base/sqlite/sqlite.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/dispatch/guard.h"
#include "gamehost/nodestate/config/secrets.h"
#include "gamehost/deploy/deployment/results.h"
#include "gamehost/execution/core/host.h"
#include "gamehost/execution/core/results.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/journal/mutation_leases.h"
#include "gamehost/nodestate/node/node_identity.h"
#include "gamehost/nodestate/runtime/failure.h"
#include "gamehost/running/runtime/journal_store.h"

namespace qb::gamehost::execution {

using namespace std::chrono_literals;

namespace {

// Given in full to the stop request and again to the wait for the exit, so the two together may
// take up to 60 s.
constexpr Duration kStopTimeout = 30s;

// Returns the cause given at cancellation, and an empty Error while the context is still live.
Error contextCause(const Context& ctx) { return ctx.Err() ? Cause(ctx) : Error(); }

}  // namespace

// A runtime failure is judged first by its code, and by its operation for a state conflict.
// Failures with other codes, and errors without one, fall through to the three general causes at
// the end.
bool StopNeedsExplicitForce(const Error& err) {
  if (const auto* failure = As<runtime::Failure>(err)) {
    if (failure->Code == "STOP_CHANNEL_LOST" || failure->Code == "GRACEFUL_STOP_TIMED_OUT") return true;
    // This branch returns at once. A conflict from "wait_game_process" therefore gives false, even
    // when it is joined with ErrStopCommandUnavailable.
    if (failure->Code == "RUNTIME_STATE_CONFLICT") {
      return failure->Operation == "stop_game_process" || failure->Operation == "write_stop_line" ||
             failure->Operation == "wait_graceful_stop";
    }
  }
  return Is(err, ErrStopProfileUnavailable) || Is(err, ErrStopCommandUnavailable) || Is(err, ErrAdapterUnavailable);
}

Result<std::optional<runtime::RunningProcess>> RecordedProcess(const Context& ctx, Journal& journal,
                                                               std::string_view instance_id) {
  return runtime::JournalStateStore(journal).RecordedProcess(ctx, instance_id);
}

// An error from the liveness check is passed on and never read as "dead", so a process whose state
// is unknown stays recorded.
Result<bool> RecordStoppedProcess(const Context& ctx, runtime::ProcessSupervisor& supervisor,
                                  const runtime::RunningProcess& running) {
  if (Error err = contextCause(ctx); err) return Fail(err);
  bool alive = QB_TRY(supervisor.CheckProcessAlive(ctx, running.Process.InstanceID, running.Process));
  if (alive) return false;
  // Reached only for a process that has already gone, so the wait here serves to record the exit.
  runtime::ExitOutcome out = supervisor.WaitAndRecordStopped(ctx, running);
  if (out.Err) return Fail(out.Err);
  return true;
}

// A stop may report an error although the process ended meanwhile, so liveness is checked once
// more. The order of results is: cancellation cause, an error from that check or the recording,
// success if the process is gone, and only then the original stop_err.
Error ResolveStopFailure(const Context& ctx, runtime::ProcessSupervisor& supervisor, const Error& stop_err,
                         const runtime::RunningProcess& running) {
  if (Error err = contextCause(ctx); err) return err;
  Result<bool> recorded = RecordStoppedProcess(ctx, supervisor, running);
  if (!recorded) return recorded.error();
  if (*recorded) return {};
  return stop_err;
}

// Without a recorded process there is nothing to stop, which counts as success. Both the request
// and the wait hand their errors to ResolveStopFailure, so an exit that happens in between still
// ends as a recorded stop.
Error StopRunningInstance(const JournalLease& lease, Journal& journal, runtime::ProcessSupervisor& supervisor,
                          std::string_view instance_id, bool force) {
  const Context& ctx = lease.Ctx();
  std::optional<runtime::RunningProcess> running = QB_TRY(RecordedProcess(ctx, journal, instance_id));
  if (!running) return {};
  // A process that died by itself is only recorded, so no stop request is sent for it.
  bool recorded = QB_TRY(RecordStoppedProcess(ctx, supervisor, *running));
  if (recorded) return {};
  if (Error err = supervisor.Stop(ctx, *running, kStopTimeout, force); err) {
    return ResolveStopFailure(ctx, supervisor, err, *running);
  }
  if (Error err = supervisor.WaitForExit(ctx, *running, kStopTimeout); err) {
    return ResolveStopFailure(ctx, supervisor, err, *running);
  }
  return supervisor.WaitAndRecordStopped(ctx, *running).Err;
}

// Works on the lease's own context, not on the ctx passed in, so everything inside follows the
// lease.
Error StopRunningInstance(const Context& ctx, Journal& journal, runtime::ProcessSupervisor& supervisor,
                          std::string_view instance_id, bool force) {
  return WithMutation(journal, ctx, instance_id, "STOP", [&](const JournalLease& lease) {
    return StopRunningInstance(lease, journal, supervisor, instance_id, force);
  });
}

// The duration is right only if started was read from the same clock.
void LogStopOutcome(const Context& ctx, const log::Logger& logger, Time started, const Clock& clock, const Error& err,
                    const Command& command) {
  // With even Error switched off neither level could be written, so the diagnosis is skipped.
  // Otherwise the logger itself filters the Info records.
  if (!logger.Enabled(log::Level::Error)) return;
  const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - started).count();
  std::vector<log::Attr> attrs = {{"component", "gamehost_execution"},
                                  {"event_name", "game_instance_stop_summary"},
                                  {"command_id", command.ID},
                                  {"instance_id", command.TargetID},
                                  {"duration_ms", ms}};
  if (!err) {
    attrs.emplace_back("outcome", "COMPLETED");
    logger.LogAttrs(log::Level::Info, "游戏实例优雅停止完成", attrs);
    return;
  }
  auto [code, operation] = StopFailureDiagnosis(err);
  attrs.emplace_back("error_code", code);
  attrs.emplace_back("runtime_operation", operation);
  attrs.emplace_back("os_error_code", deployment::osErrorCode(err));
  // The context decides here, not err. A stop that failed for another reason while its context was
  // done is also logged as CANCELED, still with the diagnosed code.
  if (ctx.Err()) {
    attrs.emplace_back("outcome", "CANCELED");
    logger.LogAttrs(log::Level::Info, "游戏实例停止被取消，将按任务状态继续核验", attrs);
  } else {
    attrs.emplace_back("outcome", "FAILED");
    logger.LogAttrs(log::Level::Error, "游戏实例优雅停止未完成", attrs);
  }
}

}  // namespace qb::gamehost::execution
