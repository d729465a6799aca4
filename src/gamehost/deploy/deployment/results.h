// How a deployment ends for the control server and for the operator: the
// stable failure code of an error, its failure reason, the failed result
// with its category, the monotonic checkpoint and result time, the replay of
// a result the journal already holds, resource details copied into a
// refusal, and the structured error record of a failed deployment.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "base/time/time.h"
#include "gamehost/nodestate/command/command.h"
#include "gamehost/nodestate/command/result.h"
#include "gamehost/deploy/deployment/deployment_journal.h"
#include "gamehost/deploy/deployment/errors.h"
#include "gamehost/nodestate/journal/journal.h"

namespace qb::gamehost::deployment {

inline constexpr std::string_view kUpdatePreActivationPrefix = "UPDATE_PRE_ACTIVATION_";

// The stable code of a deployment failure.
std::string deploymentErrorCode(const Error& err);
// A stable text for the log.
std::string deploymentFailureReason(const Error& err);
// The operating-system error number of the chain (a file primitive's, a
// failed system call's or a network diagnosis's); 0 when there is none.
std::uint64_t osErrorCode(const Error& err);

// The time to store on a checkpoint or result: never before the command,
// and at least 1 ms after the prior checkpoint.
Time deploymentProgressTime(const std::optional<Checkpoint>& prior, Time observed, const Command& command);

// The failed result of a code (category from the closed table, 7 otherwise).
CommandResult deploymentFailedCodeResult(std::string_view code, const Command& command, Time now);

// The stored result when the journal already holds one, else result with a
// monotonic finish time.
Result<CommandResult> normalizeDeploymentResult(Journal& journal, const Context& ctx, const Command& command,
                                                CommandResult result);

// Copies the safe details of a memory-budget error of the failure's code.
CommandResult withResourceDetails(const Error& cause, CommandResult result);

// One error record of a failed deployment.
void logDeploymentError(const log::Logger& logger, const Error& cause, std::string_view event_name,
                        std::string_view message, const GameDeploymentRecord& record,
                        const std::vector<log::Attr>& extra = {});

}  // namespace qb::gamehost::deployment
