/*
 * Connects a storage-root cancel to the migration it stops, and turns the migration's end into the
 * cancel's own result. The migration takes its signal through StorageRootCancelWindow, which
 * registers a watch under its host. The cancel raises that watch, waits for Finished, and then
 * reads the migration's journal record to choose its answer. PreflightStorageRootCancel can raise
 * the request ahead of the dispatch, or arm the host if no watch exists. The watches and armed
 * marks share one mutex, while the results live in the journal.
 */
#include "gamehost/nodestate/dispatch/storage_root_cancel.h"

#include "base/crypto/sha256.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/dispatch/dispatcher.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/journal/progress.h"

namespace qb::gamehost {

sync::Signal StorageRootCancelWatches::Register(const std::string& host_id, const std::string& migration_command_id) {
  auto watch = std::make_shared<Watch>();
  watch->MigrationCommandID = migration_command_id;
  // Taking the armed mark and publishing the watch happen under one lock, so a Preflight lands
  // either before, as a mark, or after, on the new watch.
  sync::MutexLock lock(mu_);
  if (auto it = armed_.find(host_id); it != armed_.end() && it->second) {
    armed_.erase(it);
    // Closed before the signal is returned, so the migration sees the request at its first check.
    watch->Requested.Close();
  }
  watches_[host_id] = watch;
  return watch->Requested;
}

std::optional<std::shared_ptr<const StorageRootCancelWatches::Watch>> StorageRootCancelWatches::Signal(
    const std::string& host_id) {
  sync::MutexLock lock(mu_);
  auto it = watches_.find(host_id);
  if (it == watches_.end()) return std::nullopt;
  it->second->Requested.Close();
  // Shared ownership keeps the watch alive for a waiting cancel even if Register replaces the map
  // entry.
  return std::shared_ptr<const Watch>(it->second);
}

void StorageRootCancelWatches::Preflight(const std::string& host_id) {
  sync::MutexLock lock(mu_);
  if (auto it = watches_.find(host_id); it != watches_.end()) {
    it->second->Requested.Close();
    return;
  }
  armed_[host_id] = true;
}

void StorageRootCancelWatches::Disarm(const std::string& host_id) {
  sync::MutexLock lock(mu_);
  armed_.erase(host_id);
}

void StorageRootCancelWatches::Finish(const std::string& host_id, const std::string& migration_command_id) {
  std::shared_ptr<Watch> watch;
  {
    sync::MutexLock lock(mu_);
    auto it = watches_.find(host_id);
    if (it == watches_.end()) return;
    // Only the map lookup needs the lock. The migration ID is set before Register publishes the
    // watch and isn't changed in this class afterwards.
    watch = it->second;
  }
  // The ID check keeps the end of one migration from releasing cancels that wait on another
  // migration of the same host.
  if (watch->MigrationCommandID == migration_command_id) watch->Finished.Close();
}

// ---- the dispatcher's side

sync::Signal Execution::StorageRootCancelWindow() {
  if (dispatcher_ == nullptr) {
    // Without a dispatcher nothing could ever cancel it: such a migration
    // stops at its first cancellation point.
    sync::Signal raised;
    raised.Close();
    return raised;
  }
  return dispatcher_->storageRootCancels_.Register(command_.HostID, command_.ID);
}

Error Dispatcher::PreflightStorageRootCancel(const Context& ctx, const Command& command) {
  // These checks and the expiry check come before Accept, so a refused preflight leaves no journal
  // record and no armed mark.
  if (command.Type != CommandType::CancelStorageRootMigration || command.TargetID != command.HostID) {
    return Errorf("%w: preflight only accepts host-targeted storage root cancels", ErrInvalidCommand);
  }
  if (command.ExpiresAt && !(clock().Now() < *command.ExpiresAt)) {
    return Errorf("%w: storage root cancel expired before preflight", ErrCommandExpired);
  }
  Acceptance acc = QB_TRY(Accept(*journal_, ctx, command));
  // A cancel that already has its result is a replay; raising it again could stop a later
  // migration it was never meant for.
  if (!acc.Record.Result) storageRootCancels_.Preflight(command.HostID);
  return {};
}

Dispatched Dispatcher::dispatchStorageRootCancel(const Context& ctx, const Command& command) {
  auto reject = [](Error err) { return Dispatched{DispatchOutcome{.Receipt = ReceiptRejected}, std::move(err)}; };
  if (command.TargetID != command.HostID) {
    return reject(Errorf("%w: storage root cancel must target the host", ErrInvalidCommand));
  }
  auto acc = Accept(*journal_, ctx, command);
  if (!acc) return reject(acc.error());
  const ReceiptState receipt = acc->Receipt;
  std::optional<Checkpoint> checkpoint = acc->Record.Checkpoint;
  const Command& stored = acc->Record.Command;
  auto answer = [&](std::optional<CommandResult> result, Error err = {}) {
    return Dispatched{DispatchOutcome{receipt, checkpoint, std::move(result)}, std::move(err)};
  };
  // A repeated cancel gets its stored result and touches no watch.
  if (acc->Record.Result) {
    log(ctx, LogCommandTerminal, stored, acc->Record.Result->Failure ? &*acc->Record.Result->Failure : nullptr);
    return answer(acc->Record.Result);
  }
  // Applies to first acceptance only. A cancel that PreflightStorageRootCancel has already
  // accepted arrives here as a duplicate and is carried out even if it has expired since.
  if (receipt == ReceiptAccepted && stored.ExpiresAt && !(clock().Now() < *stored.ExpiresAt)) {
    CommandResult expired = deniedResult(stored, TerminalFailed, 6, "COMMAND_EXPIRED", false);
    if (Error err = Complete(*journal_, ctx, stored.ID, expired); err) return answer(std::nullopt, err);
    log(ctx, LogCommandRejected, stored, &*expired.Failure);
    return answer(expired);
  }
  auto watch = storageRootCancels_.Signal(stored.HostID);
  if (watch) {
    chan::Select(sync::SignalCase((*watch)->Finished), DoneCase(ctx));
    // Finished is tested again because the wait also ends with the context. No result is stored in
    // that case, so a redelivery of the cancel can wait again.
    if (!(*watch)->Finished.Closed()) return answer(std::nullopt, Cause(ctx));
  }
  auto resolved = resolveStorageRootCancel(ctx, watch ? watch->get() : nullptr, stored);
  // Runs before the error check, so the mark is cleared on failure too. A mark left by the
  // preflight would otherwise stop the next migration of this host.
  storageRootCancels_.Disarm(stored.HostID);
  if (!resolved) return answer(std::nullopt, resolved.error());
  if (Error err = Complete(*journal_, ctx, stored.ID, *resolved); err) return answer(std::nullopt, err);
  log(ctx, LogCommandTerminal, stored, resolved->Failure ? &*resolved->Failure : nullptr);
  return answer(*resolved);
}

qb::Result<CommandResult> Dispatcher::resolveStorageRootCancel(const Context& ctx,
                                                               const StorageRootCancelWatches::Watch* watch,
                                                               const Command& command) {
  constexpr ErrorCategory kConflict = 3;
  if (watch == nullptr) {
    return deniedResult(command, TerminalFailed, kConflict, "STORAGE_ROOT_MIGRATION_NOT_ACTIVE", false);
  }
  // The outcome comes from the journal and not from the watch, which says only that the dispatch
  // has ended.
  auto record = Record(*journal_, ctx, watch->MigrationCommandID);
  if (!record) return Fail(Wrap(record.error(), "read storage root migration record for cancel: %w"));
  if (record->Result && record->Result->State == TerminalSucceeded) {
    return deniedResult(command, TerminalFailed, kConflict, "STORAGE_ROOT_MIGRATION_COMMITTED", false);
  }
  if (record->Result && record->Result->State == TerminalCanceled) {
    // deniedResult serves as a template for the common fields; its failure is then removed to make
    // this a success.
    CommandResult accepted = deniedResult(command, TerminalSucceeded, 0, "", false);
    accepted.Failure.reset();
    accepted.TerminalStateSHA256 = crypto::Sha256Sum(command.ID + ":STORAGE_ROOT_MIGRATION_CANCEL_ACCEPTED");
    return accepted;
  }
  // Covers a migration that ended in another state, such as failed, and one whose dispatch ended
  // with no result stored.
  return deniedResult(command, TerminalFailed, kConflict, "STORAGE_ROOT_MIGRATION_NOT_CANCELLABLE", false);
}

}  // namespace qb::gamehost
