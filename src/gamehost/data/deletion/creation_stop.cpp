/*
 * Stops an INSTALL on behalf of the deletion that overtakes it. PreflightCreationStop checks and
 * journals the deletion, stores the fence row and cancels the INSTALL's registered runs.
 * awaitCreationStopped repeats that, waits for the runs to signal their end and has
 * completeStoppedCreation store the INSTALL's result. The fence is kept in the journal's database,
 * whereas the runs are found in its CreationRunRegistry, which is read under the registry's mutex.
 */
#include "gamehost/data/deletion/creation_stop.h"

#include <memory>
#include <optional>
#include <vector>

#include "base/sqlite/sqlite.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/dispatch/dispatcher.h"
#include "gamehost/nodestate/dispatch/guard.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/journal/progress.h"
#include "gamehost/nodestate/journal/tombstones.h"

namespace qb::gamehost::deletion {
namespace {

// The stopsCreation test must come first, since the payload and intent are then taken without
// further checks. The pointer refers into c and is valid only as long as c is.
const InstanceDeletionIntent* stopIntent(const Command& c) {
  if (!stopsCreation(c)) return nullptr;
  return &*std::get<DeleteResourcePayload>(*c.Payload).InstanceDeletionIntent;
}

}  // namespace

Error PreflightCreationStop(Journal& journal, const Context& ctx, const Command& deletion) {
  const InstanceDeletionIntent* intent = stopIntent(deletion);
  if (intent == nullptr || deletion.Validate()) {
    return Errorf("%w: not a creation-stopping deletion", ErrInvalidCommand);
  }
  // Every check runs before the deletion is stored: a creation stop refused
  // here leaves neither a fence nor an accepted command that each later
  // dispatch, on every later control connection, would refuse again.
  std::optional<JournalRecord> stored;
  if (auto existing = Record(journal, ctx, deletion.ID)) {
    if (existing->Result) return {};
    stored = std::move(*existing);
  } else if (!Is(existing.error(), ErrRecordNotFound)) {
    return existing.error();
  }
  JournalGuard guard(journal);
  // On a repeat the guard judges the journaled command together with its checkpoint, not the copy
  // passed in.
  QB_TRY(evaluateGuard(guard, ctx, stored ? stored->Command : deletion,
                       stored ? stored->Checkpoint : std::optional<Checkpoint>(), nullptr));

  CreationRunRegistry& registry = journal.Registry<CreationRunRegistry>();
  // Held until the return, so that checking the INSTALL, fencing it and cancelling its runs are
  // one step for whoever else takes this mutex.
  sync::MutexLock lock(registry.mutex);
  auto install = Record(journal, ctx, intent->StopInstallCommandID);
  // An INSTALL that is not in the journal is no error: the fence is stored all the same and names
  // it by its ID.
  if (!install && !Is(install.error(), ErrRecordNotFound)) return install.error();
  if (install) {
    const Command& c = install->Command;
    if (c.Type != CommandType::Install || c.HostID != deletion.HostID || c.TargetID != deletion.TargetID ||
        c.JobID != intent->StopCreationJobID) {
      return Errorf("%w: the creation to stop is another one", ErrInvalidCommand);
    }
  }
  Acceptance accepted = QB_TRY(Accept(journal, ctx, deletion));
  if (accepted.Record.Result) return {};
  // If this insert fails, the deletion stays accepted without a result, so a repeat comes through
  // here again. The conflict clause keeps one row per deletion.
  QB_CHECK(journal.With(ctx, [&](RuntimeStatement& db) {
    return db.Exec(
        "INSERT INTO instance_creation_stop_fences(command_id,host_id,instance_id,create_job_id,install_command_id,"
        "deletion_revision) VALUES(?,?,?,?,?,?) ON CONFLICT(command_id) DO NOTHING",
        deletion.ID, deletion.HostID, deletion.TargetID, intent->StopCreationJobID, intent->StopInstallCommandID,
        intent->DeletionRevision);
  }));
  // Runs are cancelled only once the fence is stored; a failed insert returns before any run is
  // touched.
  if (auto it = registry.runs.find(intent->StopInstallCommandID); it != registry.runs.end()) {
    for (const auto& run : it->second) run->cancel(ErrCreationStopped);
  }
  return {};
}

Error awaitCreationStopped(Journal& journal, const Context& ctx, const Command& deletion) {
  const InstanceDeletionIntent* intent = stopIntent(deletion);
  if (intent == nullptr) return {};
  QB_CHECK(PreflightCreationStop(journal, ctx, deletion));
  std::vector<std::shared_ptr<CreationRunRegistry::Run>> runs;
  {
    CreationRunRegistry& registry = journal.Registry<CreationRunRegistry>();
    sync::MutexLock lock(registry.mutex);
    // Copying the shared pointers keeps the runs alive and lets the wait below go on without the
    // mutex.
    if (auto it = registry.runs.find(intent->StopInstallCommandID); it != registry.runs.end()) runs = it->second;
  }
  for (const auto& run : runs) {
    chan::Select(sync::SignalCase(run->done), DoneCase(ctx));
    // When run and context have both ended, the finished run counts and the loop goes on.
    if (!run->done.Closed() && ctx.Err()) return Cause(ctx);
  }
  auto completed = completeStoppedCreation(journal, ctx, intent->StopInstallCommandID);
  return completed ? Error() : completed.error();
}

Result<std::optional<CommandResult>> completeStoppedCreation(Journal& journal, const Context& ctx,
                                                             std::string_view install_id) {
  auto record = Record(journal, ctx, install_id);
  if (!record) {
    if (Is(record.error(), ErrRecordNotFound)) return std::optional<CommandResult>();
    return Fail(record.error());
  }
  if (record->Result) return record->Result;
  // The 4 becomes the result's State and the 3 its failure Category.
  CommandResult stopped =
      deniedCommandResult(journal.Clock(), record->Command, 4, 3, "CREATION_STOP_REQUESTED", false);
  // A result may not end before its checkpoint: if that was reached at second 10 and the clock now
  // reads 8, FinishedAt becomes 10.
  if (record->Checkpoint && stopped.FinishedAt < record->Checkpoint->ReachedAt) {
    stopped.FinishedAt = record->Checkpoint->ReachedAt;
  }
  Error err = Complete(journal, ctx, install_id, stopped);
  if (!err) return std::optional<CommandResult>(stopped);
  if (!Is(err, ErrCommandTerminal)) return Fail(err);
  // Another path completed the INSTALL meanwhile.
  JournalRecord again = QB_TRY(Record(journal, ctx, install_id));
  return again.Result;
}

}  // namespace qb::gamehost::deletion
