// The contract between command handlers and the journal: how a terminal
// result is formed (its digest depends only on the command ID and the code,
// it never finishes before the command was issued) and how the actual-state
// revision advances, by one rule for every handler.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "gamehost/nodestate/command/command.h"
#include "gamehost/nodestate/command/result.h"
#include "gamehost/nodestate/dispatch/dispatcher.h"
#include "gamehost/execution/core/actual_revision.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/journal/snapshot.h"
#include "gamehost/nodestate/journal/snapshot_store.h"

namespace qb::gamehost::execution {

// A terminal result: digest SHA-256(command ID ":" code), finish time now
// but not before IssuedAt, ActualRevision the command's expected one, and a
// Failure only when code is not empty.
CommandResult stableResult(const Clock& clock, const Command& command, TerminalState state, ErrorCategory category,
                           std::string_view code, bool retryable);
CommandResult successfulResult(const Clock& clock, const Command& command, std::uint64_t actual_revision);

// The failed result of a runtime failure's stable code (with the safe details
// of a memory-budget failure of that code), when the error has one.
std::optional<CommandResult> runtimeFailureResult(const Clock& clock, const Error& err, const Command& command);
// The failed result of a refused or failed start: runtimeFailureResult, else
// the start's ordered code table, without details.
CommandResult startDeniedResult(const Clock& clock, const Error& err, const Command& command);

// What a command changes in the host's actual state. Expected is the next
// snapshot as the handler's own read builds it: an error there refuses the
// command before it acts, and its revision is the one the result carries
// until the completion stores it. Update builds the same change on the
// snapshots the completing transaction reads, so an actual-state write
// committed in between (a scheduled occurrence's, the desktop drain's, a
// background deployment's) is kept and built upon.
struct ActualChange {
  ActualSnapshot Expected;
  ActualUpdate Update;
};

// Builds the next actual snapshot from the host's snapshots.
using ActualBuild = std::function<Result<ActualSnapshot>(const CurrentSnapshotPair&)>;

// Reads the host's snapshots and builds the change from them with build.
Result<ActualChange> nextActualChange(const Context& ctx, Journal& journal, std::string_view host_id,
                                      ActualBuild build);

// Completes the command with a success; the stored result's actual
// revision is the stored snapshot's.
Result<CommandResult> completeActual(const Context& ctx, const Clock& clock, Execution& execution,
                                     const Command& command, const ActualChange& change);

// A deep copy of the stored actual snapshot, or an empty one at revision 0
// under the desired snapshot's host and epochs.
ActualSnapshot actualSnapshotBase(const DesiredSnapshot& desired, const std::optional<ActualSnapshot>& current);

// The next snapshot with the command's target in the given process state;
// the stored snapshot unchanged when it already is.
Result<ActualSnapshot> actualWithInstanceState(const CurrentSnapshotPair& snapshots, const Command& command,
                                               ActualProcessState state);
Result<ActualChange> nextActualWithInstanceState(const Context& ctx, Journal& journal, const Command& command,
                                                 ActualProcessState state);
// The next snapshot with the command's network-revocation fence applied.
Result<ActualChange> nextActualWithFence(const Context& ctx, Journal& journal, const Command& command);
// The stored snapshot as it is when the command completes.
Result<ActualChange> unchangedActual(const Context& ctx, Journal& journal, const Command& command);

// The state digest of a checkpoint of a fenced command on managed data:
// SHA-256 of "<command ID>:<target ID>:<fence revision>".
std::array<std::uint8_t, 32> managedDataCheckpointDigest(const Command& command);

}  // namespace qb::gamehost::execution
