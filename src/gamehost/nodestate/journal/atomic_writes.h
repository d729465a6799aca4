// A handler's checkpoint or terminal result written together with its change
// of runtime state (process records, port leases, memory reservations) in one
// journal transaction, so that after a crash either both are stored or
// neither is. A terminal result may also carry the host's actual snapshot,
// an instance deletion summary and the completion of the maintenance command
// it confirms; all of it lands in the same transaction.
//
//   QB_CHECK(SaveCheckpointWithState(journal, ctx, id, [&](RuntimeStatement& db) {
//     return db.Exec("UPDATE instance_runtime SET ... WHERE instance_id = ?", target);
//   }, checkpoint));
#pragma once

#include <functional>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "gamehost/nodestate/command/command.h"
#include "gamehost/nodestate/command/result.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/journal/snapshot.h"
#include "gamehost/nodestate/journal/snapshot_store.h"

namespace qb::gamehost {

// The caller's change of runtime state. It receives the journal's connection
// inside the open transaction: everything it writes commits or rolls back
// with the journal write. It runs only when the journal write changed
// something, so an exact repeat never runs it twice.
using RuntimeMutation = std::function<Error(RuntimeStatement&)>;

// The operation's own write inside the transaction: whether it changed
// anything, or an error.
using AtomicJournalWrite = std::function<Result<bool>(RuntimeStatement&)>;

// The transaction frame of every atomic write: begin, the journal write, the
// mutation when the write changed something, commit. Any error rolls back.
Error withAtomicRuntime(Journal* journal, const Context& ctx, const RuntimeMutation& mutation,
                        const AtomicJournalWrite& write);

// Stores a checkpoint and runs the mutation; the identical checkpoint again
// changes nothing and skips the mutation. ErrCommandTerminal after a result,
// ErrCheckpointRegression when progress, irreversibility, time or deletion
// progress would go back.
Error SaveCheckpointWithState(Journal& journal, const Context& ctx, std::string_view command_id,
                              const RuntimeMutation& mutation, const Checkpoint& checkpoint);

// Stores the terminal result and runs the mutation; the identical result
// again changes nothing, a different one is ErrCommandTerminal.
Error CompleteWithState(Journal& journal, const Context& ctx, std::string_view command_id,
                        const RuntimeMutation& mutation, const CommandResult& result);

struct ResultWithActual {
  CommandResult Result;
  ActualSnapshot Actual;
};

// As CompleteWithState, also storing the host's actual snapshot, whose
// revision must be the result's actual revision.
Error CompleteWithActualState(Journal& journal, const Context& ctx, std::string_view command_id,
                              const RuntimeMutation& mutation, const ResultWithActual& completion);

// Fixes the result's actual revision from the snapshot stored with it.
using ResultFromActual = std::function<Error(CommandResult&, const ActualSnapshot&)>;

// As completeLinkedStateAndActual, but the host's actual snapshot is built
// from the snapshots as stored when the transaction runs
// (updateActualWithStatement), so a snapshot another writer stored meanwhile
// is built upon rather than refused as stale or overwritten; settle then
// gives the result its actual revision, and that settled result is what is
// stored (in the prior command's row too, with a prior) and returned. The
// snapshot is therefore stored before the result columns, in the same
// transaction. A repeat of the stored result (the same at whatever actual
// revision the store settled) changes nothing, builds nothing and returns
// the stored result.
Result<CommandResult> completeWithActualUpdate(Journal& journal, const Context& ctx, std::string_view command_id,
                                               std::string_view prior_command_id, const RuntimeMutation& mutation,
                                               const CommandResult& result, const ActualUpdate& update,
                                               const ResultFromActual& settle);

// A CONFIRM may complete only the maintenance command it names, which must
// be waiting at its reversible "AWAITING_CONFIRMATION" checkpoint: same host,
// target, job and desired revision, earlier in sequence, epochs not above the
// CONFIRM's, no result, and a RESTART_INSTANCE or UPDATE_INSTANCE. Else the
// bare ErrInvalidCommand. The dispatcher checks it before releasing the
// command and the linked completion again inside its transaction.
Error validateMaintenanceConfirmation(const Command& confirm, const JournalRecord& prior);

// The common completion. With a prior command (a CONFIRM completing the
// maintenance command it confirms) the same result document is written into
// the prior's row as well. snapshot may be null.
Error completeLinkedStateAndActual(Journal& journal, const Context& ctx, std::string_view command_id,
                                   std::string_view prior_command_id, const ActualSnapshot* snapshot,
                                   const RuntimeMutation& mutation, const CommandResult& result);

}  // namespace qb::gamehost
