// The results of a start: its log records, its summary outcome and its
// checkpoints.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/crypto/secret.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "base/time/clock.h"
#include "gamehost/adapter/load.h"
#include "gamehost/adapter/plan.h"
#include "gamehost/data/backup/executor.h"
#include "gamehost/execution/core/distribution.h"
#include "gamehost/execution/process/start_launch.h"
#include "gamehost/nodestate/dispatch/dispatcher.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/journal/mod_items.h"
#include "gamehost/nodestate/node/directory_layout.h"
#include "gamehost/nodestate/runtime/paths.h"
#include "gamehost/running/configrender/render.h"
#include "gamehost/running/primitive/fetch.h"
#include "gamehost/running/runtime/supervisor.h"
#include "modmanager/domain/values.h"
#include "modmanager/ports/ports.h"

namespace qb::gamehost::execution {

inline constexpr std::uint8_t kStartPreflightProgress = 5;
inline constexpr std::uint8_t kStartStartingProgress = 50;

// The log records of a start.
void LogStartFailure(const log::Logger& logger, const Error& err);
void LogStartSummary(const log::Logger& logger, const StartStepTiming& timing, std::string_view outcome,
                     std::string_view code);
// "TIMED_OUT", "CANCELED", "FAILED" with the code, or "COMPLETED".
std::pair<std::string, std::string> StartSummaryOutcome(const Error& err, const std::optional<CommandResult>& result);

// The time a start checkpoint records: now, but never before the command
// was issued or before a checkpoint already recorded.
Time StartCheckpointReachedAt(const Clock& clock, const std::optional<Checkpoint>& prior, const Command& command);
Checkpoint StartCheckpoint(const Clock& clock, const std::optional<Checkpoint>& prior, const Command& command,
                           std::string_view stage, std::uint8_t progress);

}  // namespace qb::gamehost::execution
