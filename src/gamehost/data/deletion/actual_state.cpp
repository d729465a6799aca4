/*
 * Derives a host's actual snapshot as it stands after an instance deletion, and stores it either
 * with the command's completion or later through a reconcile. A single function computes the
 * snapshot from the current desired and stored pair by raising the instance's deletion fence and
 * dropping the instance from the list. Completion runs it once to learn the revision for the
 * result and passes it on as a callback for the update, while the reconcile runs it in a
 * transaction of its own. Both paths also delete the instance's projection rows. Because an
 * already applied deletion yields the stored snapshot unchanged, the reconcile can be repeated.
 */
#include "gamehost/data/deletion/actual_state.h"

#include <algorithm>

#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/dispatch/actual_revision.h"
#include "gamehost/nodestate/dispatch/dispatcher.h"
#include "gamehost/nodestate/dispatch/guard.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/journal/snapshot_store.h"

namespace qb::gamehost::deletion {

namespace {

// The next snapshot from the host's snapshots as stored.
Result<ActualSnapshot> nextDeletionActualFrom(const CurrentSnapshotPair& current, const Command& command) {
  const auto& [desired, stored] = current;
  // The desired state must have reached the revision the command was issued for; a desired
  // revision of 6 refuses a command for 7.
  if (desired.Revision < command.DesiredRevision) return Fail(ErrDesiredRevision);
  ActualSnapshot next;
  if (stored) {
    next = *stored;
  } else {
    // With no stored snapshot, the host starts with empty fence and instance lists, and the epochs
    // come from the desired snapshot.
    next.HostID = command.HostID;
    next.CredentialEpoch = desired.CredentialEpoch;
    next.PermissionEpoch = desired.PermissionEpoch;
  }
  auto fence = std::find_if(next.AppliedFences.begin(), next.AppliedFences.end(), [&](const AppliedFence& f) {
    return f.Kind == FenceInstanceDeletion && f.ResourceKind == "INSTANCE" && f.TargetID == command.TargetID;
  });
  // A fence at or above the command's revision counts as applied and is never lowered: a stored 5
  // covers a command with 4, while a stored 3 is raised to 4.
  const bool applied = fence != next.AppliedFences.end() && fence->Revision >= command.FenceRevision;
  const bool listed = std::any_of(next.Instances.begin(), next.Instances.end(),
                                  [&](const ActualInstance& in) { return in.InstanceID == command.TargetID; });
  // All three conditions are needed to return the snapshot untouched. If the fence is applied but
  // the instance is still listed, the code goes on to take a new revision and remove the entry.
  if (applied && !listed && next.Revision >= command.DesiredRevision) return next;

  next.Revision = QB_TRY(advanceActualRevision(next.Revision, command.DesiredRevision, desired.Revision));
  if (!applied) {
    if (fence != next.AppliedFences.end()) {
      fence->Revision = command.FenceRevision;
    } else {
      next.AppliedFences.push_back(AppliedFence{.Kind = FenceInstanceDeletion,
                                                .ResourceKind = "INSTANCE",
                                                .TargetID = command.TargetID,
                                                .Revision = command.FenceRevision});
    }
  }
  std::erase_if(next.Instances, [&](const ActualInstance& in) { return in.InstanceID == command.TargetID; });
  QB_CHECK(next.Validate());
  return next;
}

}  // namespace

Result<ActualSnapshot> nextDeletionActual(Journal& journal, const Context& ctx, const Command& command) {
  return nextDeletionActualFrom(QB_TRY(guardSnapshots(journal, ctx, command.HostID)), command);
}

ActualUpdate deletionActualUpdate(const Command& command) {
  // The command is captured by value, so the callback does not depend on the caller's object still
  // existing when it runs.
  return [command](const CurrentSnapshotPair& current) -> Result<std::optional<ActualSnapshot>> {
    return QB_TRY(nextDeletionActualFrom(current, command));
  };
}

Error discardDeletedInstanceProjections(RuntimeStatement& db, const Command& command) {
  // The type is checked before the first statement, so another kind of command deletes no rows.
  // Repeating the deletes is harmless, as rows already gone simply match nothing.
  if (command.Type != CommandType::DeleteInstance) return ErrInvalidCommand;
  QB_CHECK(db.Exec("DELETE FROM instance_mod_states WHERE instance_id=?", command.TargetID));
  QB_CHECK(db.Exec("DELETE FROM actual_wire_observations WHERE instance_id=?", command.TargetID));
  return db.Exec("DELETE FROM instance_save_measurements WHERE instance_id=? AND host_id=?", command.TargetID,
                 command.HostID);
}

Error completeDeletion(Journal& journal, const Context& ctx, Execution& execution, const Command& command,
                       CommandResult& result) {
  // This snapshot is used only for its revision. The callback passed below computes the snapshot
  // again from the pair it is given.
  ActualSnapshot next = QB_TRY(nextDeletionActual(journal, ctx, command));
  result.ActualRevision = next.Revision;
  return execution.CompleteWithActualState(
      ctx, result, deletionActualUpdate(command),
      [&](RuntimeStatement& db) { return discardDeletedInstanceProjections(db, command); });
}

Error ReconcileCompletedDeletionActual(Journal& journal, const Context& ctx, std::string_view command_id) {
  JournalRecord record = QB_TRY(Record(journal, ctx, command_id));
  const Command& command = record.Command;
  // A command of another type, or one without a deletion result, is skipped without an error.
  if (command.Type != CommandType::DeleteInstance || !record.Result || !record.Result->InstanceDeletionResult) {
    return {};
  }
  // A state other than 1 goes on only when the deletion result carries a direct outcome.
  if (record.Result->State != 1 && !record.Result->InstanceDeletionResult->DirectOutcome) return {};
  // The snapshot is read and stored in one transaction: the control loop
  // reconciles while the command worker may be completing the host's next
  // command, and a snapshot read before that completion but stored after it
  // would go below the stored revision, be refused as stale and end the
  // control session although the deletion is long applied.
  return journal.Transact(ctx, [&](sqlite::Tx& tx) -> Error {
    QB_CHECK(updateActualWithStatement(tx.Conn(), command.HostID,
                                       [&](const CurrentSnapshotPair& current) -> Result<std::optional<ActualSnapshot>> {
                                         return QB_TRY(nextDeletionActualFrom(current, command));
                                       }));
    // Uses the connection of the same transaction as the snapshot update, so the rows and the
    // snapshot change together.
    return discardDeletedInstanceProjections(tx.Conn(), command);
  });
}

}  // namespace qb::gamehost::deletion
