/*
 * Takes a control command from validation to a terminal result in the journal. Dispatch chooses a
 * route by command type and takes the lock that route needs; the usual route ends in
 * dispatchAccepted, which accepts the command, replays a stored result if there is one, and
 * otherwise passes it through expiry, guard, handler lookup and mutation lease before the handler
 * runs. The handler sees an Execution, which writes checkpoints at once but merely holds the
 * declared terminal until completeExecution commits it together with its state changes. Leaving
 * without a stored result keeps an accepted command pending, so a later dispatch can carry on from
 * its checkpoint.
 */
#include "gamehost/nodestate/dispatch/dispatcher.h"

#include <variant>

#include "base/crypto/sha256.h"
#include "gamehost/nodestate/journal/data_references.h"
#include "gamehost/nodestate/journal/mutation_leases.h"
#include "gamehost/nodestate/journal/progress.h"
#include "gamehost/nodestate/journal/tombstones.h"
#include "gamehost/nodestate/node/desktop_repository.h"

namespace qb::gamehost {

namespace {

bool isType(const Command& c, std::initializer_list<CommandType> types) {
  for (CommandType t : types) {
    if (c.Type == t) return true;
  }
  return false;
}

std::optional<Checkpoint> copyCheckpoint(const std::optional<Checkpoint>& cp) { return cp; }

// Used where the caller has no accepted record at hand, so there is no checkpoint or result to
// report beside the error.
Dispatched rejected(Error err) { return Dispatched{DispatchOutcome{.Receipt = ReceiptRejected}, std::move(err)}; }

Dispatched outcome(ReceiptState receipt, std::optional<Checkpoint> cp, std::optional<CommandResult> result,
                   Error err = {}) {
  return Dispatched{DispatchOutcome{receipt, std::move(cp), std::move(result)}, std::move(err)};
}

// Whether the delivery counts as the first: this call's acceptance stored it,
// or the same delivery's pre-acceptance did.
bool firstDelivery(ReceiptState journal_receipt, ReceiptState delivery) {
  // Example: pre-acceptance stored the command, so Accept reports it as already known, yet
  // delivery is ReceiptAccepted and this still yields true. On a later redelivery neither value is
  // ReceiptAccepted and it yields false, meaning an earlier run may already have done some of the
  // work.
  return journal_receipt == ReceiptAccepted || delivery == ReceiptAccepted;
}

}  // namespace

// ---- handler set

Error HandlerSet::ValidateComplete() const {
  // StartTimeout, ModManagement, ModNativeRecovery and the BeforeExecute hook are not checked, so
  // a set without them passes. A mod command with no handler is refused later, in
  // dispatchAccepted, as CAPABILITY_UNAVAILABLE. New does not run this check itself.
  const Handler* required[] = {&StartInstance, &StopInstance,      &ForceStopInstance, &RestartInstance,
                               &ApplyConfig,   &ApplyResourcePolicy, &UpdateInstance,  &MutateMods,
                               &PlayerAction,  &CreateBackup,      &DeleteBackup,      &RestoreBackup,
                               &DeleteInstance, &DeleteManagedData, &ExportManagedData, &RevokeNetworkAttachment,
                               &ChangeStorageRoot, &InstallInstance, &ConfirmMaintenance, &Rollback};
  for (const Handler* h : required) {
    if (!*h) return Error::New("game host production handler set is incomplete");
  }
  return {};
}

// The set keeps ownership; the raw pointer is good for as long as the set holds that handler. A
// type whose handler is unset yields null just as an unknown type does, and dispatchAccepted
// treats both alike.
CommandHandler* HandlerSet::handler(CommandType type) const {
  switch (type) {
    case CommandType::StartInstance: return StartInstance.get();
    case CommandType::StopInstance: return StopInstance.get();
    case CommandType::ForceStopInstance: return ForceStopInstance.get();
    case CommandType::RestartInstance: return RestartInstance.get();
    case CommandType::ApplyConfig: return ApplyConfig.get();
    case CommandType::ApplyResourcePolicy: return ApplyResourcePolicy.get();
    case CommandType::UpdateInstance: return UpdateInstance.get();
    case CommandType::MutateMods: return MutateMods.get();
    case CommandType::PlayerAction: return PlayerAction.get();
    case CommandType::CreateBackup: return CreateBackup.get();
    case CommandType::DeleteBackup: return DeleteBackup.get();
    case CommandType::RestoreBackup: return RestoreBackup.get();
    case CommandType::DeleteInstance: return DeleteInstance.get();
    case CommandType::DeleteManagedData: return DeleteManagedData.get();
    case CommandType::RevokeNetworkAttachment: return RevokeNetworkAttachment.get();
    case CommandType::ChangeStorageRoot: return ChangeStorageRoot.get();
    case CommandType::Install: return InstallInstance.get();
    case CommandType::Confirm: return ConfirmMaintenance.get();
    case CommandType::Rollback: return Rollback.get();
    case CommandType::ExportManagedData: return ExportManagedData.get();
    // These five types share one handler, which has to tell them apart by the command's type.
    case CommandType::ApplyModPlanV1:
    case CommandType::CancelModOperationV1:
    case CommandType::ResumeModRecoveryV1:
    case CommandType::SyncModStateV1:
    case CommandType::AcquireWorkshopContentV1: return ModManagement.get();
    case CommandType::RecoverModNativeApplication: return ModNativeRecovery.get();
    // CancelStorageRootMigration also lands here, but Dispatch routes it away before a handler is
    // looked up.
    default: return nullptr;
  }
}

// ---- host locks

KeyedHostLocks::Unlock& KeyedHostLocks::Unlock::operator=(Unlock&& o) noexcept {
  // Without the self-assignment check, release() would give up the very lock that is being moved.
  // The old holding is released first, so assigning over an Unlock never leaves the previous host
  // locked.
  if (this != &o) {
    release();
    locks_ = std::exchange(o.locks_, nullptr);
    key_ = std::move(o.key_);
    held_ = std::move(o.held_);
  }
  return *this;
}

// Clearing locks_ makes a second call do nothing, so an explicit release followed by the
// destructor drops the reference once. The hand-over lock goes first, because unlock() may erase
// the Entry that contains it.
void KeyedHostLocks::Unlock::release() {
  if (locks_ == nullptr) return;
  held_.Release();
  std::exchange(locks_, nullptr)->unlock(key_);
}

// Works in two steps: the reference is counted under mutex_, then the wait for the host happens
// outside it. Waiting with mutex_ held would stall every other host and also keep the current
// holder from getting through unlock().
KeyedHostLocks::Unlock KeyedHostLocks::lock(const std::string& host) {
  std::shared_ptr<Entry> entry;
  {
    sync::MutexLock g(mutex_);
    auto& slot = entries_[host];
    if (!slot) slot = std::make_shared<Entry>(mutex_);
    // Counting before the wait keeps the entry in the map while this caller queues. Example: A
    // holds (1), B queues (2), A releases (1) and the entry stays, B releases (0) and it is
    // erased. Were waiters not counted, A's release would erase the entry and a third caller could
    // lock a fresh one beside B.
    ++slot->references.Of(mutex_);
    entry = slot;
  }
  HandOverLock::Held held = entry->lock.Lock();
  return Unlock(this, host, std::move(held));
}

std::optional<KeyedHostLocks::Unlock> KeyedHostLocks::tryLock(const std::string& host) {
  sync::MutexLock g(mutex_);
  // An entry's presence alone means that someone holds or waits, because unlock() erases it at
  // zero references. The HandOverLock itself need not be asked.
  if (entries_.contains(host)) return std::nullopt;
  auto entry = std::make_shared<Entry>(mutex_);
  entry->references.Of(mutex_) = 1;
  std::optional<HandOverLock::Held> held = entry->lock.TryLock();  // new: always free
  // The entry is published already locked and with mutex_ still held, so a concurrent lock() finds
  // it and queues behind this holder.
  entries_[host] = entry;
  return Unlock(this, host, std::move(*held));
}

void KeyedHostLocks::unlock(const std::string& host) {
  sync::MutexLock g(mutex_);
  auto it = entries_.find(host);
  if (it == entries_.end()) return;
  // Erasing at zero keeps the table from growing with every host ever seen, and tryLock relies on
  // it: a leftover entry would make a free host look busy.
  if (--it->second->references.Of(mutex_) == 0) entries_.erase(it);
}

// ---- results

std::optional<CommandResult> cloneResult(const std::optional<CommandResult>& result) { return result; }

// Runs more than once per command: when a handler declares its terminal, after it returns, and
// again in completeExecution. The repeats matter because the execution's mode can narrow to
// safety-only in between, which turns a success that was acceptable earlier into an invalid one.
Error validateDispatchResult(const Command& command, ExecutionMode mode, const CommandResult& result) {
  // Failed or canceled results still pass in this mode; just the two success states are refused.
  if (mode == ExecutionSafetyOnly && (result.State == TerminalSucceeded || result.State == TerminalPartiallySucceeded)) {
    return Errorf("%w: safety-only execution cannot report an expansive success", ErrInvalidCommand);
  }
  QB_CHECK(result.Validate());
  const bool manual_mods = command.Type == CommandType::MutateMods;
  if (result.State == TerminalPartiallySucceeded && !manual_mods) {
    return Errorf("%w: partial success is only valid for manual mod batches", ErrInvalidCommand);
  }
  if (!result.ItemResults.empty() && !manual_mods) {
    return Errorf("%w: item results are only valid for manual mod batches", ErrInvalidCommand);
  }
  const bool sync_succeeded = command.Type == CommandType::SyncModStateV1 && result.State == TerminalSucceeded;
  // The inequality enforces both directions: a successful SYNC without a snapshot is refused, and
  // so is a snapshot on a failed SYNC or on another command type.
  if (result.ModStateSnapshot.has_value() != sync_succeeded) {
    return Errorf("%w: mod state snapshot requires successful SYNC", ErrInvalidCommand);
  }
  if (result.BackupArchiveResult && command.Type != CommandType::CreateBackup) {
    return Errorf("%w: backup archive result is only valid for create backup", ErrInvalidCommand);
  }
  // Success needs an archive result whose BackupID equals the one in the payload, so evidence
  // about another backup cannot complete this command. A create backup that did not succeed may
  // carry an archive result or leave it out.
  if (command.Type == CommandType::CreateBackup && result.State == TerminalSucceeded) {
    const auto* p = command.Payload ? std::get_if<BackupPayload>(&*command.Payload) : nullptr;
    if (p == nullptr || !result.BackupArchiveResult || result.BackupArchiveResult->BackupID != p->BackupID) {
      return Errorf("%w: successful create backup requires bound archive evidence", ErrInvalidCommand);
    }
  }
  return {};
}

// ---- execution

bool Execution::MatchesCommandScope(std::string_view command_id, std::string_view target_id,
                                    std::uint64_t actual_revision) const {
  // Compares with the revision the command was issued against, not with the host's current one.
  return command_.ID == command_id && command_.TargetID == target_id &&
         command_.ExpectedActualRevision == actual_revision;
}

// Common path of both public variants; a null mutation means the checkpoint is written alone.
Error Execution::saveCheckpoint(const Context& ctx, const Checkpoint& checkpoint, const StateMutation* mutation) {
  // Once a terminal is declared, a further checkpoint would record progress after the end.
  if (completed_) return ErrCommandTerminal;
  // Crossing into irreversible work asks the guard again, since its answer may have changed since
  // the dispatch began. Later irreversible checkpoints skip this: the point of no return is
  // already stored, and refusing them would only lose progress.
  if (checkpoint.Irreversible && !(prior_ && prior_->Irreversible)) {
    auto mode = dispatcher_->evaluateGuard(ctx, command_, prior_);
    if (!mode) {
      // The handler may still finish with a failure, but validateDispatchResult now refuses a
      // success. guard_err_ is kept so that dispatchAccepted can decide whether that failure may
      // be stored at all.
      mode_ = ExecutionSafetyOnly;
      guard_err_ = mode.error();
      return mode.error();
    }
  }
  if (mutation != nullptr) {
    QB_CHECK(::qb::gamehost::SaveCheckpointWithState(dispatcher_->journal(), ctx, command_.ID, *mutation, checkpoint));
  } else {
    QB_CHECK(::qb::gamehost::SaveCheckpoint(dispatcher_->journal(), ctx, command_.ID, checkpoint));
  }
  // Updated only after the journal write succeeded, so PriorCheckpoint and the reported outcome
  // show a checkpoint that is really stored.
  prior_ = checkpoint;
  return {};
}

Error Execution::SaveCheckpoint(const Context& ctx, const Checkpoint& checkpoint) {
  return saveCheckpoint(ctx, checkpoint, nullptr);
}

Error Execution::SaveCheckpointWithState(const Context& ctx, const Checkpoint& checkpoint, StateMutation mutation) {
  return saveCheckpoint(ctx, checkpoint, &mutation);
}

// Writes nothing to the journal: result and mutation wait here until completeExecution commits
// them together. A second declaration is refused, as is one made after the context has ended,
// which returns the context's cause.
Error Execution::CompleteWithState(const Context& ctx, const CommandResult& result, StateMutation mutation) {
  if (completed_) return ErrCommandTerminal;
  if (ctx.Err()) return Cause(ctx);
  QB_CHECK(validateDispatchResult(command_, mode_, result));
  completed_ = result;
  completion_mutation_ = std::move(mutation);
  return {};
}

Error Execution::CompleteWithActualState(const Context& ctx, const CommandResult& result,
                                         const ActualSnapshot& snapshot, StateMutation mutation) {
  if (result.ActualRevision != snapshot.Revision) {
    return Errorf("%w: result and snapshot actual revisions differ", ErrInvalidCommand);
  }
  QB_CHECK(snapshot.Validate());
  // The snapshot is kept only once the declaration has been accepted, so a refused call leaves no
  // snapshot behind for completeExecution to store.
  QB_CHECK(CompleteWithState(ctx, result, std::move(mutation)));
  completion_actual_ = snapshot;
  return {};
}

// Makes no revision comparison, unlike the snapshot variant, because the final revision is known
// only when the update is applied inside the storing transaction.
Error Execution::CompleteWithActualState(const Context& ctx, const CommandResult& result, ActualUpdate update,
                                         StateMutation mutation) {
  if (!update) return Errorf("%w: no actual snapshot update", ErrInvalidCommand);
  QB_CHECK(CompleteWithState(ctx, result, std::move(mutation)));
  completion_update_ = std::move(update);
  return {};
}

const SafeLogger* Execution::Logger() const { return dispatcher_ != nullptr ? dispatcher_->logger_ : nullptr; }

// Stricter than the check in saveCheckpoint: an answer of safety-only is an error here too. On
// that path mode_ is narrowed first, so a handler that ignores the error still cannot report
// success. Both refusals leave guard_err_ set for dispatchAccepted.
Error Execution::RequireCurrentAuthority(const Context& ctx) {
  auto mode = dispatcher_->evaluateGuard(ctx, command_, prior_);
  if (!mode) {
    guard_err_ = mode.error();
    return mode.error();
  }
  mode_ = *mode;
  if (mode_ == ExecutionSafetyOnly) {
    guard_err_ = ErrDesiredRevision;
    return ErrDesiredRevision;
  }
  return {};
}

qb::Result<Command> Execution::ConfirmedMaintenanceCommand(const Context& ctx) {
  const auto* p = command_.Payload ? std::get_if<ConfirmationPayload>(&*command_.Payload) : nullptr;
  if (p == nullptr) return Fail(ErrInvalidCommand);
  JournalRecord prior = QB_TRY(Record(dispatcher_->journal(), ctx, p->PriorCommandID));
  // The confirmation is checked against the stored record of the earlier command, not against what
  // the confirming side claims about it.
  QB_CHECK(validateMaintenanceConfirmation(command_, prior));
  // Remembering the ID is what later makes completeExecution write both terminals together, and
  // CompleteConfirmedMaintenance refuses to work until it is set.
  confirmed_prior_ = prior.Command.ID;
  Command released = prior.Command;
  // The released command keeps the earlier ID, type and payload but takes epochs and expected
  // revision from the confirmation. Example: maintenance issued at revision 7 and confirmed at
  // revision 9 runs expecting 9; with the old 7 it would be measured against a state that has
  // since moved on.
  released.CredentialEpoch = command_.CredentialEpoch;
  released.PermissionEpoch = command_.PermissionEpoch;
  released.ExpectedActualRevision = command_.ExpectedActualRevision;
  return released;
}

// Call after ConfirmedMaintenanceCommand has succeeded. If the released work already declared its
// terminal, that one stands and this call merely checks that the result equals it; otherwise the
// result is declared here without a state mutation.
Error Execution::CompleteConfirmedMaintenance(const Context& ctx, const CommandResult& result) {
  if (confirmed_prior_.empty()) return ErrInvalidCommand;
  if (!completed_) return CompleteWithState(ctx, result, nullptr);
  return *completed_ == result ? Error() : ErrInvalidCommand;
}

// ---- dispatcher

Dispatcher::Dispatcher(Journal* journal, DispatchGuard* guard, HandlerSet handlers, const SafeLogger* logger,
                       DispatchServices services)
    : journal_(journal), guard_(guard), handlers_(std::move(handlers)), logger_(logger), services_(std::move(services)) {
  // A guard passed in is borrowed and must outlive the dispatcher, as must the journal and logger;
  // the default guard is owned through own_guard_.
  if (guard_ == nullptr) {
    own_guard_ = std::make_unique<JournalGuard>(*journal_);
    guard_ = own_guard_.get();
  }
  // The default services capture this journal pointer rather than the dispatcher, so copies of
  // them depend on the journal's lifetime alone.
  Journal* j = journal_;
  if (!services_.AcquireMutation) {
    services_.AcquireMutation = [j](const Context& ctx, std::string_view instance, std::string_view op) {
      return AcquireMutation(*j, ctx, instance, op);
    };
  }
  // A handler's work never runs unclaimed: without another data reference
  // it runs under the journal's own, which instance deletion waits for.
  if (!services_.WithDataReference) {
    services_.WithDataReference = [j](const Context& ctx, std::string_view instance, std::string_view reference,
                                      const std::function<Error(const Context&)>& work) {
      return WithDataReference(*j, ctx, instance, reference, work);
    };
  }
  // The inner callback goes straight to the journal's WithDataReference. A caller that replaces
  // just services_.WithDataReference therefore does not change how backup work is claimed and has
  // to replace this member as well.
  if (!services_.WithBackupDataReference) {
    services_.WithBackupDataReference = [j](const Context& ctx, std::string_view instance, std::string_view backup,
                                            std::string_view reference,
                                            const std::function<Error(const Context&)>& work) {
      return WithBackupDataReference(*j, ctx, instance, backup, reference, work,
                                     [j](const Context& c, std::string_view i, std::string_view r,
                                         const DataReferenceWork& w) { return WithDataReference(*j, c, i, r, w); });
    };
  }
}

qb::Result<std::unique_ptr<Dispatcher>> Dispatcher::New(Journal* journal, DispatchGuard* guard, HandlerSet handlers,
                                                        const SafeLogger* logger, DispatchServices services) {
  // Checked before construction because the constructor may dereference the journal to build the
  // default guard.
  if (journal == nullptr) return Fail(Error::New("game host dispatcher requires an open journal"));
  return std::unique_ptr<Dispatcher>(
      new Dispatcher(journal, guard, std::move(handlers), logger, std::move(services)));
}

CommandResult Dispatcher::deniedResult(const Command& command, TerminalState state, ErrorCategory category,
                                       std::string_view code, bool retryable) const {
  return deniedCommandResult(clock(), command, state, category, code, retryable);
}

CommandResult deniedCommandResult(const Clock& clock, const Command& command, TerminalState state,
                                  ErrorCategory category, std::string_view code, bool retryable) {
  CommandResult r;
  r.State = state;
  r.Failure = Failure{.Category = category, .Code = std::string(code), .Retryable = retryable};
  // The refusal did no work, so it repeats the revision the command expected instead of claiming a
  // new one.
  r.ActualRevision = command.ExpectedActualRevision;
  std::string input = command.ID;
  input += ':';
  input += code;
  // The digest covers no time, so refusing the same command with the same code gives the same
  // value again. Example: ID "c1" with code "COMMAND_EXPIRED" hashes "c1:COMMAND_EXPIRED".
  r.TerminalStateSHA256 = crypto::Sha256Sum(input);
  const Time now = clock.Now();
  // Covers a host clock that runs behind the issuer's. Example: issued at 10:00:05 while this
  // clock reads 10:00:00 gives a finish of 10:00:05. An unset IssuedAt falls back to now.
  r.FinishedAt = (command.IssuedAt != Time{} && command.IssuedAt > now) ? command.IssuedAt : now;
  return r;
}

void Dispatcher::log(const Context& ctx, LogEventKind kind, const Command& command, const Failure* failure) const {
  if (logger_ == nullptr) return;
  logger_->Log(ctx, LogEvent{.Kind = kind,
                             .CommandType = command.Type,
                             .Priority = command.Priority,
                             .ErrorCode = failure ? failure->Code : "",
                             .HostID = command.HostID,
                             .ResourceID = command.TargetID});
}

qb::Result<ExecutionMode> Dispatcher::evaluateGuard(const Context& ctx, const Command& command,
                                                    const std::optional<Checkpoint>& checkpoint) {
  Journal* j = journal_;
  // The leading :: is needed: the member function hides the free function of the same name. The
  // callback lets the guard ask about a deleted instance directory without knowing the journal.
  return ::qb::gamehost::evaluateGuard(*guard_, ctx, command, checkpoint,
                                       [j](const Context& c, std::string_view instance) {
                                         return HasDeletedInstanceDirectory(*j, c, instance);
                                       });
}

// Chooses the journal write by what the handler declared: nothing, an actual-state update, a
// confirmed maintenance, a finished snapshot, or a mutation alone. The update case is tested
// before the confirmed one because it handles linked terminals as well. Callers must report the
// returned result, not the one they passed in.
qb::Result<CommandResult> Dispatcher::completeExecution(const Context& ctx, const Command& command,
                                                        Execution& execution, const CommandResult& result) {
  QB_CHECK(validateDispatchResult(command, execution.mode_, result));
  if (!execution.completed_) {
    QB_CHECK(Complete(*journal_, ctx, command.ID, result));
    return result;
  }
  // The mutation was declared for one particular result; storing it beside a different one would
  // commit a state change that the terminal does not describe.
  if (!(*execution.completed_ == result)) {
    return Fail(Errorf("%w: handler returned a different atomically committed result", ErrInvalidCommand));
  }
  if (execution.completion_update_) {
    // The snapshot the handler read may have been changed since; the one
    // stored is built in the completing transaction and gives the result
    // its actual revision (both terminals of a confirmed maintenance too).
    return completeWithActualUpdate(*journal_, ctx, command.ID, execution.confirmed_prior_,
                                    execution.completion_mutation_, result, execution.completion_update_,
                                    [](CommandResult& settled, const ActualSnapshot& actual) -> Error {
                                      settled.ActualRevision = actual.Revision;
                                      return {};
                                    });
  }
  // A confirmed maintenance stores both terminals in one transaction.
  if (!execution.confirmed_prior_.empty()) {
    const ActualSnapshot* actual = execution.completion_actual_ ? &*execution.completion_actual_ : nullptr;
    QB_CHECK(completeLinkedStateAndActual(*journal_, ctx, command.ID, execution.confirmed_prior_, actual,
                                          execution.completion_mutation_, result));
    return result;
  }
  if (execution.completion_actual_) {
    QB_CHECK(CompleteWithActualState(*journal_, ctx, command.ID, execution.completion_mutation_,
                                     ResultWithActual{result, *execution.completion_actual_}));
    return result;
  }
  QB_CHECK(CompleteWithState(*journal_, ctx, command.ID, execution.completion_mutation_, result));
  return result;
}

Dispatched Dispatcher::Dispatch(const Context& ctx, const Command& command, ReceiptState delivery) {
  if (Error err = command.Validate(); err) return rejected(err);
  // Handled before the host lock is touched. A migration runs with that lock held, so a cancel
  // queueing for it would wait for the end of the very work it should stop.
  if (command.Type == CommandType::CancelStorageRootMigration) {
    if (services_.DispatchStorageRootCancel) return services_.DispatchStorageRootCancel(ctx, command);
    return dispatchStorageRootCancel(ctx, command);
  }
  // Mod cancels use a separate lock table: two cancels for one host still run one after the other,
  // but a cancel does not wait for the command that holds the host lock.
  if (command.Type == CommandType::CancelModOperationV1) {
    auto unlock = mod_cancel_locks_.lock(command.HostID);
    return dispatchAccepted(ctx, command, delivery, nullptr);
  }
  // Takes the host lock itself, after its own tracking and waiting.
  if (command.Type == CommandType::Install) return dispatchInstall(ctx, command, delivery);
  // Creation stops are awaited before the host lock is taken, because a running install holds that
  // lock until it ends and waiting for it from inside the lock could not finish.
  if (!services_.AwaitCreationStopped) {
    // Without the creation-stop flow a deletion that must stop a creation
    // ends with its own refusal; the rest need no wait.
    if (stopsCreation(command)) {
      auto unlock = host_locks_.lock(command.HostID);
      return finishDenied(ctx, command, delivery, TerminalFailed, 5, "CAPABILITY_UNAVAILABLE", false);
    }
  } else if (Error err = services_.AwaitCreationStopped(ctx, command); err) {
    // A creation stop the guard refuses for good ends with the guard's
    // refusal, as any other command does: left without a result it would
    // be dispatched, and refused, again on every later control connection.
    if (stopsCreation(command) && isStableGuardDenial(err)) {
      const GuardFailure gf = guardFailure(err);
      auto unlock = host_locks_.lock(command.HostID);
      return finishDenied(ctx, command, delivery, gf.State, gf.Failure.Category, gf.Failure.Code,
                          gf.Failure.Retryable);
    }
    return rejected(err);
  }
  auto unlock = host_locks_.lock(command.HostID);
  if (command.Type == CommandType::StartInstance) return dispatchStartBounded(ctx, command, delivery);
  if (command.Type == CommandType::ChangeStorageRoot) {
    // A cancel waits for this: the migration's watch is finished once its
    // result is stored, on every way out, a replay included.
    Dispatched d = dispatchAccepted(ctx, command, delivery, nullptr);
    storageRootCancels_.Finish(command.HostID, command.ID);
    return d;
  }
  return dispatchAccepted(ctx, command, delivery, nullptr);
}

bool stopsCreation(const Command& c) {
  // A missing payload, another payload kind, no deletion intent or an empty job ID each mean that
  // no creation has to be stopped.
  if (c.Type != CommandType::DeleteInstance || !c.Payload) return false;
  const auto* p = std::get_if<DeleteResourcePayload>(&*c.Payload);
  return p != nullptr && p->InstanceDeletionIntent && !p->InstanceDeletionIntent->StopCreationJobID.empty();
}

// Both callers hold the host lock, so no other run of this command under that lock can store a
// result between Accept and Complete.
Dispatched Dispatcher::finishDenied(const Context& ctx, const Command& command, ReceiptState delivery,
                                    TerminalState state, ErrorCategory category, const std::string& code,
                                    bool retryable) {
  auto acc = Accept(*journal_, ctx, command);
  if (!acc) return rejected(acc.error());
  ReceiptState receipt = delivery == ReceiptAccepted ? ReceiptAccepted : acc->Receipt;
  // A terminal stored by an earlier delivery wins over the refusal and is replayed; a command gets
  // one terminal only.
  if (acc->Record.Result) return outcome(receipt, copyCheckpoint(acc->Record.Checkpoint), cloneResult(acc->Record.Result));
  CommandResult denied = deniedResult(acc->Record.Command, state, category, code, retryable);
  if (Error err = Complete(*journal_, ctx, command.ID, denied); err) {
    return outcome(receipt, std::nullopt, std::nullopt, err);
  }
  log(ctx, LogCommandRejected, acc->Record.Command, &*denied.Failure);
  return outcome(receipt, std::nullopt, denied);
}

Dispatched Dispatcher::dispatchInstall(const Context& ctx, const Command& command, ReceiptState delivery) {
  // Tracking comes before the wait and the host lock, so an install still queued for its host is
  // already known as a creation.
  auto tracked = TrackCreation(*journal_, ctx, command);
  if (!tracked) {
    // A refused permission epoch still goes through Accept, which lets a redelivery get its stored
    // result. Without one, the outcome carries no result and no handler runs.
    if (Is(tracked.error(), ErrPermissionEpoch)) {
      auto acc = Accept(*journal_, ctx, command);
      if (!acc) return rejected(acc.error());
      return outcome(acc->Receipt, std::nullopt, cloneResult(acc->Record.Result));
    }
    if (Is(tracked.error(), ErrCreationStopped)) {
      auto acc = Accept(*journal_, ctx, command);
      if (!acc) return rejected(acc.error());
      if (acc->Record.Result) return outcome(acc->Receipt, std::nullopt, acc->Record.Result);
      // A deletion stopped this creation: it ends as stopped, never runs.
      CommandResult stopped = deniedResult(acc->Record.Command, TerminalCanceled, 3, "CREATION_STOP_REQUESTED", false);
      if (Error err = Complete(*journal_, ctx, command.ID, stopped); err) {
        return outcome(acc->Receipt, std::nullopt, std::nullopt, err);
      }
      return outcome(acc->Receipt, std::nullopt, stopped);
    }
    return rejected(tracked.error());
  }
  // Calls the tracked finish on every return below. Being declared before unlock it is destroyed
  // after it, so the host lock is already free when the tracking ends.
  struct Finish {
    std::function<void()> f;
    ~Finish() { f(); }
  } finish{tracked->finish};
  if (services_.AwaitCreationStopped) {
    if (Error err = services_.AwaitCreationStopped(tracked->ctx, command); err) return rejected(err);
  }
  auto unlock = host_locks_.lock(command.HostID);
  // The tracked context replaces the caller's, so whatever ends it also reaches the install's
  // handler.
  return dispatchAccepted(tracked->ctx, command, delivery, nullptr);
}

// The caller must hold the lock that serializes this command. The order of the steps matters:
// replay, expiry, guard, handler lookup, lease, hook, handler, store. The refusals come before the
// lease, so a denied command never claims the target. start_execution_ctx matters for
// StartInstance alone and may be null.
Dispatched Dispatcher::dispatchAccepted(const Context& ctx_in, const Command& command_in, ReceiptState delivery,
                                        const Context* start_execution_ctx) {
  Context ctx = ctx_in;
  auto acc = Accept(*journal_, ctx, command_in);
  if (!acc) return rejected(acc.error());
  const Command command = acc->Record.Command;  // the stored copy
  ReceiptState receipt = acc->Receipt;
  // The receipt this delivery reports: a command its own pre-acceptance
  // stored is a first delivery.
  if (delivery == ReceiptAccepted) receipt = ReceiptAccepted;
  const std::optional<Checkpoint> checkpoint = copyCheckpoint(acc->Record.Checkpoint);

  // Replay comes before expiry and guard: a command that finished in time keeps its result even if
  // it has expired or would be denied today.
  if (acc->Record.Result) {
    log(ctx, LogCommandTerminal, command, acc->Record.Result->Failure ? &*acc->Record.Result->Failure : nullptr);
    return outcome(receipt, checkpoint, cloneResult(acc->Record.Result));
  }

  auto complete_denied = [&](CommandResult denied) -> Dispatched {
    // Keeps the refusal from finishing before progress that is already stored. Example: checkpoint
    // reached at 12:00:10, clock now at 12:00:04, so the finish time becomes 12:00:10.
    if (checkpoint && denied.FinishedAt < checkpoint->ReachedAt) denied.FinishedAt = checkpoint->ReachedAt;
    if (Error err = Complete(*journal_, ctx, command.ID, denied); err) return outcome(receipt, checkpoint, std::nullopt, err);
    log(ctx, LogCommandRejected, command, &*denied.Failure);
    return outcome(receipt, checkpoint, denied);
  };
  CommandHandler* mod_handler = handlers_.ModManagement.get();
  // Has three kinds of answer: nullopt when there is no mod handler or it cannot tell, an error
  // when the check itself failed, and otherwise whether the command provably never ran.
  auto prove_not_executed = [&]() -> std::optional<qb::Result<bool>> {
    if (mod_handler == nullptr) return std::nullopt;
    return mod_handler->ProveModCommandNotExecuted(ctx, command);
  };

  // Expiry.
  const bool first = firstDelivery(acc->Receipt, delivery);
  // The limit is exclusive: a command examined exactly at ExpiresAt has expired.
  if (command.ExpiresAt && !(clock().Now() < *command.ExpiresAt)) {
    // Expiry ends only work that has not begun. A redelivered command may be half done, so it goes
    // on past its expiry to the guard and can resume, except that a Workshop acquisition may still
    // be ended if the mod handler proves it never ran.
    bool not_executed = first;
    if (!first && command.Type == CommandType::AcquireWorkshopContentV1) {
      if (auto proof = prove_not_executed()) {
        if (!*proof) return outcome(receipt, checkpoint, std::nullopt, proof->error());
        not_executed = **proof;
      }
    }
    if (not_executed) {
      const bool mod = isType(command, {CommandType::ApplyModPlanV1, CommandType::ResumeModRecoveryV1,
                                        CommandType::RecoverModNativeApplication,
                                        CommandType::AcquireWorkshopContentV1});
      return complete_denied(deniedResult(command, TerminalFailed, 6, mod ? "MOD_DISPATCH_NOT_EXECUTED" : "COMMAND_EXPIRED",
                                          false));
    }
  }

  // Guard.
  auto mode = evaluateGuard(ctx, command, checkpoint);
  if (!mode) {
    // A denial that may pass is returned as an error with nothing stored, which leaves the command
    // to be tried again. Storing it would make a temporary condition permanent.
    if (!isStableGuardDenial(mode.error())) return outcome(receipt, checkpoint, std::nullopt, mode.error());
    GuardFailure gf = guardFailure(mode.error());
    CommandResult denied = deniedResult(command, gf.State, gf.Failure.Category, gf.Failure.Code, gf.Failure.Retryable);
    const CommandResult not_executed = deniedResult(command, TerminalFailed, 5, "MOD_DISPATCH_NOT_EXECUTED", false);
    if (command.Type == CommandType::RecoverModNativeApplication) {
      // On a redelivery the recovery may already have run, so neither "denied" nor "not executed"
      // can be claimed; the command stays pending, without an error.
      if (!first) return outcome(receipt, checkpoint, std::nullopt);
      denied = not_executed;
    } else if (command.Type == CommandType::AcquireWorkshopContentV1) {
      // Proof is asked for even on a first delivery. When none can be given, being the first
      // delivery serves as proof, and a redelivery stays pending.
      if (auto proof = prove_not_executed()) {
        if (!*proof) return outcome(receipt, checkpoint, std::nullopt, proof->error());
        if (!**proof) return outcome(receipt, checkpoint, std::nullopt);
        denied = not_executed;
      } else {
        if (!first) return outcome(receipt, checkpoint, std::nullopt);
        denied = not_executed;
      }
    } else if (isType(command, {CommandType::ApplyModPlanV1, CommandType::ResumeModRecoveryV1})) {
      // With proof, the guard's code is replaced by MOD_DISPATCH_NOT_EXECUTED; if the handler says
      // the command did run, it stays pending. Without a way to tell, the guard's own denial is
      // stored, unlike for a Workshop acquisition.
      if (auto proof = prove_not_executed()) {
        if (!*proof) return outcome(receipt, checkpoint, std::nullopt, proof->error());
        if (!**proof) return outcome(receipt, checkpoint, std::nullopt);
        denied = not_executed;
      }
    }
    return complete_denied(denied);
  }

  CommandHandler* handler = handlers_.handler(command.Type);
  if (handler == nullptr) {
    return complete_denied(deniedResult(command, TerminalFailed, 5, "CAPABILITY_UNAVAILABLE", false));
  }

  // Mod cancels and Workshop acquisitions run without lease or hook.
  if (isType(command, {CommandType::CancelModOperationV1, CommandType::AcquireWorkshopContentV1})) {
    // No prior checkpoint is handed over, so the outcomes below show only checkpoints saved during
    // this run.
    Execution execution(this, command, std::nullopt, *mode);
    auto result = handler->Execute(ctx, execution, command);
    if (!result) {
      if (command.Type == CommandType::AcquireWorkshopContentV1 && Is(result.error(), ErrDeploymentAwaitingCompletion)) {
        return outcome(receipt, execution.prior_, std::nullopt);
      }
      return outcome(receipt, execution.prior_, std::nullopt, result.error());
    }
    qb::Result<CommandResult> stored = completeExecution(ctx, command, execution, *result);
    if (!stored) return outcome(receipt, execution.prior_, std::nullopt, stored.error());
    log(ctx, LogCommandTerminal, command, stored->Failure ? &*stored->Failure : nullptr);
    return outcome(receipt, execution.prior_, *stored);
  }

  // The lease lives until this function returns, so the terminal is still written under it.
  // Failing to get one leaves the command pending with its checkpoint.
  auto lease = services_.AcquireMutation(ctx, command.TargetID, "COMMAND");
  if (!lease) return outcome(receipt, checkpoint, std::nullopt, lease.error());
  // From here on hook, handler, checkpoints and the terminal write all use the lease's context.
  ctx = (*lease)->MutationContext(ctx);

  // Starting from the stored checkpoint is what lets a redelivered command resume instead of
  // beginning again.
  Execution execution(this, command, checkpoint, *mode);
  log(ctx, LogCommandAccepted, command, nullptr);

  std::optional<CommandResult> result;
  Error handler_err;
  bool handled = false;
  // The hook can answer in the handler's place by setting Handled. Its error skips the handler and
  // is treated below like a handler error; Handled without a result ends in the missing-result
  // error.
  if (handlers_.BeforeExecute) {
    auto hook = handlers_.BeforeExecute(ctx, execution, command);
    if (!hook) {
      handler_err = hook.error();
    } else {
      handled = hook->Handled;
      result = hook->Result;
    }
  }
  Context handler_ctx = ctx;
  if (command.Type == CommandType::StartInstance && start_execution_ctx != nullptr) {
    // Tested after the hook, so the hook's time counts against the preparation budget. Switching
    // context without this test would let a start that has run out of preparation time launch
    // anyway.
    if (Cause(ctx) == ErrStartTimedOut) return outcome(receipt, checkpoint, std::nullopt, ErrStartTimedOut);
    // The preparation budget ends here: the handler runs on the start's own
    // execution context, carrying the lease.
    handler_ctx = (*lease)->MutationContext(*start_execution_ctx);
  }
  if (!handler_err && !handled) {
    auto run = [&](const Context& c) -> Error {
      auto r = handler->Execute(c, execution, command);
      if (!r) return r.error();
      result = std::move(*r);
      return {};
    };
    const std::string reference = "COMMAND:" + command.ID;
    // Instance deletion waits for data references to end, so a DeleteInstance holding one would
    // wait for itself. The other three types listed run without a claim as well.
    if (isType(command, {CommandType::StopInstance, CommandType::ForceStopInstance, CommandType::DeleteInstance,
                         CommandType::RevokeNetworkAttachment})) {
      handler_err = run(handler_ctx);
    } else if (const auto* backup = command.Type == CommandType::DeleteBackup && command.Payload
                                        ? std::get_if<BackupPayload>(&*command.Payload)
                                        : nullptr) {
      // Claims the named backup as well as its instance. A DeleteBackup without a BackupPayload
      // takes the plain instance claim below.
      handler_err = services_.WithBackupDataReference(handler_ctx, command.TargetID, backup->BackupID, reference, run);
    } else {
      handler_err = services_.WithDataReference(handler_ctx, command.TargetID, reference, run);
    }
  }
  if (handler_err) {
    // Waiting for confirmation counts only if the matching checkpoint was stored too; without it a
    // later confirmation would have nothing to build on, so the same error is reported as an
    // interruption.
    const bool awaiting_confirmation = Is(handler_err, ErrMaintenanceAwaitingConfirmation) && execution.prior_ &&
                                       execution.prior_->StageKey == "AWAITING_CONFIRMATION";
    if (awaiting_confirmation || Is(handler_err, ErrDeploymentAwaitingCompletion)) {
      // Waiting is no failure: the outcome has neither result nor error, and the command stays
      // pending.
      return outcome(receipt, execution.prior_, std::nullopt);
    }
    log(ctx, LogCommandInterrupted, command, nullptr);
    return outcome(receipt, execution.prior_, std::nullopt, handler_err);
  }
  if (!result) {
    return outcome(receipt, execution.prior_, std::nullopt,
                   Errorf("%w: handler returned no result", ErrInvalidCommand));
  }
  // The handler's result may merely reflect a guard failure that will pass. It is dropped here, so
  // that the command is tried again instead of ending for good.
  if (execution.guard_err_ && !isStableGuardDenial(execution.guard_err_)) {
    return outcome(receipt, execution.prior_, std::nullopt, execution.guard_err_);
  }
  // Uses the execution's current mode rather than the one the guard gave at the start, since the
  // handler's own guard checks may have narrowed it.
  if (Error err = validateDispatchResult(command, execution.mode_, *result); err) {
    return outcome(receipt, execution.prior_, std::nullopt, err);
  }
  qb::Result<CommandResult> stored = completeExecution(ctx, command, execution, *result);
  if (!stored) return outcome(receipt, execution.prior_, std::nullopt, stored.error());
  // Logs and reports the stored result, not the handler's. Example: the handler returned revision
  // 11, but another write took 11 first and the update was stored as 12; the outcome then says 12.
  log(ctx, LogCommandTerminal, command, stored->Failure ? &*stored->Failure : nullptr);
  return outcome(receipt, execution.prior_, *stored);
}

}  // namespace qb::gamehost
