// The start's checkpoints and log records (start_routines.h), which the start,
// the restart and the updates share.
#include "gamehost/execution/process/start_launch.h"
#include "gamehost/execution/process/start_routines.h"

#include <chrono>
#include <string>

#include "base/context/caused_deadline.h"
#include "base/crypto/sha256.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/config/secrets.h"
#include "gamehost/deploy/deployment/results.h"
#include "gamehost/nodestate/dispatch/dispatcher.h"
#include "gamehost/nodestate/dispatch/guard.h"
#include "gamehost/execution/core/host.h"
#include "gamehost/execution/core/results.h"
#include "gamehost/nodestate/journal/mutation_leases.h"
#include "gamehost/running/lifecycle/start_failure.h"
#include "gamehost/nodestate/node/node_identity.h"
#include "gamehost/nodestate/runtime/failure.h"
#include "platform/process_fd.h"

namespace qb::gamehost::execution {

// Stamps the checkpoints of a start and reduces its end to an outcome and log attributes. A
// checkpoint ties a stage to its command by a digest and takes a time that is held from running
// backwards. LogStartFailure and StartSummaryOutcome both take the code of an error from
// lifecycle::startFailureCode, so a failed start shows one code in both records. The functions
// keep no state, and the caller passes in the clock, the earlier checkpoint and the logger.
Time StartCheckpointReachedAt(const Clock& clock, const std::optional<Checkpoint>& prior, const Command& command) {
  Time at = clock.Now();
  if (at < command.IssuedAt) at = command.IssuedAt;
  // With the clock at 10:00, a command issued at 10:05 and a prior checkpoint at 10:07, the time
  // goes to 10:05 and then to 10:07.
  if (prior && at < prior->ReachedAt) at = prior->ReachedAt;
  return at;
}

Checkpoint StartCheckpoint(const Clock& clock, const std::optional<Checkpoint>& prior, const Command& command,
                           std::string_view stage, std::uint8_t progress) {
  Checkpoint c;
  c.StageKey = std::string(stage);
  c.Progress = progress;
  c.Irreversible = false;
  // The digest covers the command ID and the stage alone, so repeating a stage of one command
  // gives the same value whatever its progress or time.
  c.StateSHA256 = crypto::Sha256Sum(command.ID + ":" + std::string(stage));
  c.ReachedAt = StartCheckpointReachedAt(clock, prior, command);
  return c;
}

void LogStartFailure(const log::Logger& logger, const Error& err) {
  if (!logger.Enabled(log::Level::Error)) return;
  const lifecycle::FailureCode code = lifecycle::startFailureCode(err);
  std::vector<log::Attr> attrs = {{"component", "gamehost_execution"},
                                  {"event_name", "game_instance_start_failed"},
                                  {"error_code", code.Code},
                                  {"os_error_code", deployment::osErrorCode(err)}};
  if (const auto* failure = As<runtime::Failure>(err)) attrs.emplace_back("runtime_operation", failure->Operation);
  if (const auto* sqlite = As<sqlite::Failure>(err)) {
    attrs.emplace_back("sqlite_error_code", static_cast<std::uint64_t>(sqlite->extended_code));
  }
  // The test is on the optional and not on the number, so an exit code of 0 is logged too.
  if (std::optional<int> exit = ::qb::platform::SubprocessExitCode(err)) {
    attrs.emplace_back("subprocess_exit_code", static_cast<std::int64_t>(*exit));
  }
  logger.LogAttrs(log::Level::Error, "游戏实例启动失败", attrs);
}

void LogStartSummary(const log::Logger& logger, const StartStepTiming& timing, std::string_view outcome,
                     std::string_view code) {
  if (!logger.Enabled(log::Level::Info)) return;
  std::vector<log::Attr> attrs = {{"component", "gamehost_execution"},
                                  {"event_name", "game_instance_start_summary"},
                                  {"outcome", std::string(outcome)}};
  for (const std::string& step : timing.order()) {
    // Each step in order() must have an entry in durations(), as the lookup is dereferenced
    // directly. The cast truncates: 1.9 ms is logged as 1.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timing.durations().find(step)->second);
    attrs.emplace_back(step + "_ms", static_cast<std::int64_t>(ms.count()));
  }
  if (!code.empty()) attrs.emplace_back("error_code", std::string(code));
  logger.LogAttrs(log::Level::Info, "游戏实例启动汇总", attrs);
}

std::pair<std::string, std::string> StartSummaryOutcome(const Error& err, const std::optional<CommandResult>& result) {
  if (err) {
    // The time-out is tested first, so an error that matches both sentinels counts as TIMED_OUT.
    if (Is(err, ErrStartTimedOut)) return {"TIMED_OUT", ""};
    if (Is(err, ErrCanceled)) return {"CANCELED", ""};
    return {"FAILED", lifecycle::startFailureCode(err).Code};
  }
  // A start can return no error and still carry a failure in its command result; that failure's
  // own code is used.
  if (result && result->Failure) return {"FAILED", result->Failure->Code};
  return {"COMPLETED", ""};
}

}  // namespace qb::gamehost::execution
