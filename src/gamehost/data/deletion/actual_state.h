// The actual state a finished instance deletion leaves: the next actual
// snapshot (the instance gone, the deletion fence of the command applied),
// the per-instance projections dropped with it, and the re-application of
// both when the control plane acknowledges or replays the terminal result.
#pragma once

#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "gamehost/nodestate/command/command.h"
#include "gamehost/nodestate/command/result.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/journal/snapshot.h"
#include "gamehost/nodestate/journal/snapshot_store.h"

namespace qb::gamehost {
class Execution;
}  // namespace qb::gamehost

namespace qb::gamehost::deletion {

// The snapshot a DELETE_INSTANCE completes with; reads only.
// ErrDesiredRevision when the stored desired snapshot is older than the
// command, ErrStaleRevision when the actual one already reached it without
// the deletion.
Result<ActualSnapshot> nextDeletionActual(Journal& journal, const Context& ctx, const Command& command);
// The same change built inside the completing transaction from the
// snapshots stored then, so an actual-state write committed after the
// handler's read is kept.
ActualUpdate deletionActualUpdate(const Command& command);

// Drops the instance's mod states, wire observations and save measurement on
// the caller's statement (its open transaction). Only for DELETE_INSTANCE.
Error discardDeletedInstanceProjections(RuntimeStatement& db, const Command& command);

// Ends the deletion's execution with result: its actual revision that of
// the snapshot nextDeletionActual reads, and in the terminal's transaction
// the snapshot built by deletionActualUpdate and the projections dropped by
// discardDeletedInstanceProjections.
Error completeDeletion(Journal& journal, const Context& ctx, Execution& execution, const Command& command,
                       CommandResult& result);

// Re-applies a finished deletion (a success, or any direct deletion, which
// ends the instance whether it cleaned its files or not) to the actual
// snapshot and the projections, in one transaction that also reads the
// snapshot it builds on, so a snapshot another writer stored meanwhile is
// built upon rather than refused as stale. Anything else passes; a repeat
// stores identical bytes and deletes nothing more.
Error ReconcileCompletedDeletionActual(Journal& journal, const Context& ctx, std::string_view command_id);

}  // namespace qb::gamehost::deletion
