// The command dispatcher: runs each control command of a host under the
// host's lock, the current-state guard, the command's expiry and deadlines
// and the target's mutation lease, and stores exactly one terminal result per
// command. It has no thread of its own; durable state lives in the journal,
// so an interrupted command is simply dispatched again and resumes from its
// stored checkpoint (or replays its stored result).
//
//   auto d = QB_TRY(Dispatcher::New(journal, guard, handlers, &logger));
//   auto [outcome, err] = d->Dispatch(ctx, command, delivery_receipt);
//
// Handlers never write the journal themselves: they save checkpoints and
// declare their completion through the Execution they are handed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context/caused_deadline.h"
#include "base/context/context.h"
#include "base/context/handover_lock.h"
#include "base/error/error.h"
#include "base/sync/mutex.h"
#include "base/time/time.h"
#include "gamehost/nodestate/command/command.h"
#include "gamehost/nodestate/command/result.h"
#include "gamehost/nodestate/dispatch/guard.h"
#include "gamehost/nodestate/dispatch/logging.h"
#include "gamehost/nodestate/dispatch/storage_root_cancel.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/journal/atomic_writes.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/journal/mutation_leases.h"
#include "gamehost/nodestate/journal/snapshot.h"
#include "gamehost/nodestate/journal/snapshot_store.h"

namespace qb::gamehost {

inline const Error ErrStartTimedOut = Error::New("instance start execution timed out");
inline const Error ErrMaintenanceAwaitingConfirmation = Error::New("maintenance awaits explicit confirmation");
inline const Error ErrDeploymentAwaitingCompletion = Error::New("game host deployment is running in the background");

inline constexpr Duration StartPreparationBudget = std::chrono::seconds(300);
inline constexpr Duration StartExecutionBudget = std::chrono::seconds(1200);
inline constexpr Duration StartCleanupBudget = std::chrono::seconds(45);

// When a start's preparation (everything before its game is launched)
// runs out: StartPreparationBudget after the command was issued, however
// often the command is delivered.
inline Time StartPreparationEnd(const Command& command) { return command.IssuedAt + StartPreparationBudget; }

// When the whole start runs out, its launch and verification included.
inline Time StartExecutionEnd(const Command& command) { return command.IssuedAt + StartExecutionBudget; }

// A start's preparation under parent: it ends with ErrStartTimedOut at
// StartPreparationEnd(command).
CausedDeadline StartPreparationDeadline(const Context& parent, const Command& command, const Clock& clock);

// A runtime-state change committed in the same transaction as a checkpoint or
// a terminal: the journal's atomic writes run it inside that transaction.
using StateMutation = RuntimeMutation;

struct DispatchOutcome {
  ReceiptState Receipt = ReceiptState::Unspecified;
  std::optional<::qb::gamehost::Checkpoint> Checkpoint;
  std::optional<CommandResult> Result;
};

// What Dispatch returns: the outcome is not to be used when Err is set.
struct Dispatched {
  DispatchOutcome Outcome;
  Error Err;
};

class Dispatcher;

// One handler run's view of its command. Belongs to the thread that runs the
// handler; not locked.
class Execution {
 public:
  Execution(Dispatcher* dispatcher, Command command, std::optional<Checkpoint> prior, ExecutionMode mode)
      : dispatcher_(dispatcher), command_(std::move(command)), prior_(std::move(prior)), mode_(mode) {}

  ExecutionMode Mode() const { return mode_; }
  bool MatchesCommandScope(std::string_view command_id, std::string_view target_id,
                           std::uint64_t actual_revision) const;
  std::optional<Checkpoint> PriorCheckpoint() const { return prior_; }

  Error SaveCheckpoint(const Context& ctx, const Checkpoint& checkpoint);
  Error SaveCheckpointWithState(const Context& ctx, const Checkpoint& checkpoint, StateMutation mutation);
  // Declare the terminal; the dispatcher stores it once Execute returns the
  // same result.
  Error CompleteWithState(const Context& ctx, const CommandResult& result, StateMutation mutation);
  Error CompleteWithActualState(const Context& ctx, const CommandResult& result, const ActualSnapshot& snapshot,
                                StateMutation mutation);
  // Declare the terminal with what it changes in the host's actual state:
  // the dispatcher builds the next snapshot with update from the snapshots
  // stored when it stores the terminal, in that transaction, so an
  // actual-state write committed after the handler's own read (a scheduled
  // occurrence, the desktop drain, a background deployment) is kept and
  // built upon. The stored result's actual revision is that snapshot's;
  // Dispatch reports the stored result.
  Error CompleteWithActualState(const Context& ctx, const CommandResult& result, ActualUpdate update,
                                StateMutation mutation);
  // Re-evaluates the guard right before a destructive step.
  Error RequireCurrentAuthority(const Context& ctx);
  // The dispatcher's command log, for a handler's own summary; null
  // without a dispatcher or a logger.
  const SafeLogger* Logger() const;
  // Fires once a CANCEL_STORAGE_ROOT_MIGRATION asks this migration to stop
  // (registering the host's cancel watch); already fired without a
  // dispatcher.
  sync::Signal StorageRootCancelWindow();
  // The maintenance command a CONFIRM releases, and the completion of both.
  qb::Result<Command> ConfirmedMaintenanceCommand(const Context& ctx);
  Error CompleteConfirmedMaintenance(const Context& ctx, const CommandResult& result);

 private:
  friend class Dispatcher;
  Error saveCheckpoint(const Context& ctx, const Checkpoint& checkpoint, const StateMutation* mutation);

  Dispatcher* dispatcher_;
  Command command_;
  std::optional<Checkpoint> prior_;
  ExecutionMode mode_;
  Error guard_err_;
  std::optional<CommandResult> completed_;
  StateMutation completion_mutation_;
  std::optional<ActualSnapshot> completion_actual_;
  ActualUpdate completion_update_;
  std::string confirmed_prior_;
};

class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  // A result with no error is the terminal to store; an error leaves the
  // command pending.
  virtual qb::Result<CommandResult> Execute(const Context& ctx, Execution& execution, const Command& command) = 0;
  // Mod management only: whether the mod command provably never started.
  // nullopt: the handler cannot tell.
  virtual std::optional<qb::Result<bool>> ProveModCommandNotExecuted(const Context&, const Command&) {
    return std::nullopt;
  }
};

class CommandHandlerFunc final : public CommandHandler {
 public:
  using Fn = std::function<qb::Result<CommandResult>(const Context&, Execution&, const Command&)>;
  explicit CommandHandlerFunc(Fn fn) : fn_(std::move(fn)) {}
  qb::Result<CommandResult> Execute(const Context& ctx, Execution& e, const Command& c) override {
    return fn_(ctx, e, c);
  }

 private:
  Fn fn_;
};

struct BeforeExecuteAnswer {
  std::optional<CommandResult> Result;
  bool Handled = false;
};

struct HandlerSet {
  using Handler = std::shared_ptr<CommandHandler>;
  std::function<qb::Result<BeforeExecuteAnswer>(const Context&, Execution&, const Command&)> BeforeExecute;
  Handler StartTimeout;
  Handler StartInstance;
  Handler StopInstance;
  Handler ForceStopInstance;
  Handler RestartInstance;
  Handler ApplyConfig;
  Handler ApplyResourcePolicy;
  Handler UpdateInstance;
  Handler MutateMods;
  Handler ModManagement;
  Handler ModNativeRecovery;
  Handler PlayerAction;
  Handler CreateBackup;
  Handler DeleteBackup;
  Handler RestoreBackup;
  Handler DeleteInstance;
  Handler DeleteManagedData;
  Handler ExportManagedData;
  Handler RevokeNetworkAttachment;
  Handler ChangeStorageRoot;
  Handler InstallInstance;
  Handler ConfirmMaintenance;
  Handler Rollback;

  // "game host production handler set is incomplete" unless the twenty
  // required handlers are set.
  Error ValidateComplete() const;
  // The handler of a type; null for 21 and anything outside 1 to 27.
  CommandHandler* handler(CommandType type) const;
};

// One lock per key: at most one holder per host. Entries exist only while
// someone holds or waits. A holding is movable and may be released on
// another thread than the one that took it (a HandOverLock, not a mutex).
class KeyedHostLocks {
 public:
  class Unlock {
   public:
    Unlock() = default;
    Unlock(Unlock&& o) noexcept
        : locks_(std::exchange(o.locks_, nullptr)), key_(std::move(o.key_)), held_(std::move(o.held_)) {}
    Unlock& operator=(Unlock&& o) noexcept;
    ~Unlock() { release(); }
    void release();

   private:
    friend class KeyedHostLocks;
    Unlock(KeyedHostLocks* locks, std::string key, HandOverLock::Held held)
        : locks_(locks), key_(std::move(key)), held_(std::move(held)) {}
    KeyedHostLocks* locks_ = nullptr;
    std::string key_;
    HandOverLock::Held held_;
  };

  Unlock lock(const std::string& host) EXCLUDES(mutex_);
  // Never waits: nothing when the host has any holder or waiter.
  std::optional<Unlock> tryLock(const std::string& host) EXCLUDES(mutex_);

 private:
  struct Entry {
    explicit Entry(const sync::Mutex& table) : references(table, 0) {}
    HandOverLock lock;
    sync::Guarded<int> references;  // the table's mutex_
  };
  void unlock(const std::string& host) EXCLUDES(mutex_);
  sync::Mutex mutex_;
  std::map<std::string, std::shared_ptr<Entry>> entries_ GUARDED_BY(mutex_);
};

// What the dispatcher uses of neighbouring subsystems. Empty members get the
// defaults described at each.
struct DispatchServices {
  // Default: the journal's own lease table (AcquireMutation).
  std::function<qb::Result<std::unique_ptr<MutationLease>>(const Context&, std::string_view instance,
                                                           std::string_view operation)>
      AcquireMutation;
  // Default: the journal's own instance data reference (WithDataReference)
  // and backup data reference (WithBackupDataReference).
  std::function<Error(const Context&, std::string_view instance, std::string_view reference,
                      const std::function<Error(const Context&)>& work)>
      WithDataReference;
  std::function<Error(const Context&, std::string_view instance, std::string_view backup, std::string_view reference,
                      const std::function<Error(const Context&)>& work)>
      WithBackupDataReference;
  // Empty: a deletion that names a creation to stop ends with the result
  // "CAPABILITY_UNAVAILABLE" (the session carries on); other commands pass.
  std::function<Error(const Context&, const Command&)> AwaitCreationStopped;
  // Default: the dispatcher's own rendezvous with the running migration.
  std::function<Dispatched(const Context&, const Command&)> DispatchStorageRootCancel;
};

class Dispatcher {
 public:
  // guard null: the journal's own guard.
  static qb::Result<std::unique_ptr<Dispatcher>> New(Journal* journal, DispatchGuard* guard, HandlerSet handlers,
                                                     const SafeLogger* logger, DispatchServices services = {});

  // Runs one control command. delivery is the receipt this delivery's
  // pre-acceptance produced (the processor stores a batch before its queued
  // dispatch); ReceiptAccepted there makes the command count as a first
  // delivery although the journal now reports it as stored.
  Dispatched Dispatch(const Context& ctx, const Command& command,
                      ReceiptState delivery = ReceiptState::Unspecified);

  KeyedHostLocks& hostLocks() { return host_locks_; }
  // The control processor's early request of a cancel, before the cancel's
  // own dispatch can run: a running migration's watch is requested at once,
  // or the host is armed for the next one.
  Error PreflightStorageRootCancel(const Context& ctx, const Command& command);
  // Whether the table binds mod management (a mod cancel can then run at
  // once, beside the command it cancels).
  bool BindsModManagement() const { return handlers_.ModManagement != nullptr; }
  Journal& journal() { return *journal_; }
  const Clock& clock() const { return journal_->Clock(); }

  CommandResult deniedResult(const Command& command, TerminalState state, ErrorCategory category,
                             std::string_view code, bool retryable) const;
  void log(const Context& ctx, LogEventKind kind, const Command& command, const Failure* failure) const;
  qb::Result<ExecutionMode> evaluateGuard(const Context& ctx, const Command& command,
                                          const std::optional<Checkpoint>& checkpoint);
  // Stores the handler's terminal; returns the result as stored, whose
  // actual revision an actual-state update settles.
  qb::Result<CommandResult> completeExecution(const Context& ctx, const Command& command, Execution& execution,
                                              const CommandResult& result);
  const DispatchServices& services() const { return services_; }

 private:
  friend class Execution;
  Dispatcher(Journal* journal, DispatchGuard* guard, HandlerSet handlers, const SafeLogger* logger,
             DispatchServices services);
  Dispatched dispatchAccepted(const Context& ctx, const Command& command, ReceiptState delivery,
                              const Context* start_execution_ctx);
  Dispatched dispatchStartBounded(const Context& ctx, const Command& command, ReceiptState delivery);
  Dispatched dispatchInstall(const Context& ctx, const Command& command, ReceiptState delivery);
  // Ends the accepted command with the refusal, before any of its work.
  Dispatched finishDenied(const Context& ctx, const Command& command, ReceiptState delivery, TerminalState state,
                          ErrorCategory category, const std::string& code, bool retryable);
  // CANCEL_STORAGE_ROOT_MIGRATION: never under the host lock.
  Dispatched dispatchStorageRootCancel(const Context& ctx, const Command& command);
  qb::Result<CommandResult> resolveStorageRootCancel(const Context& ctx, const StorageRootCancelWatches::Watch* watch,
                                                     const Command& command);

  Journal* journal_;
  std::unique_ptr<JournalGuard> own_guard_;
  DispatchGuard* guard_;
  HandlerSet handlers_;
  const SafeLogger* logger_;
  DispatchServices services_;
  KeyedHostLocks host_locks_;
  KeyedHostLocks mod_cancel_locks_;
  StorageRootCancelWatches storageRootCancels_;
};

// A DELETE_INSTANCE whose intent names a creation to stop.
bool stopsCreation(const Command& command);

// A refusal the dispatcher stores: not a handler's outcome, digest
// SHA-256(command ID ":" code), finish time now but not before the issue.
CommandResult deniedCommandResult(const Clock& clock, const Command& command, TerminalState state,
                                  ErrorCategory category, std::string_view code, bool retryable);

// The checks a result passes against its command and the execution mode.
Error validateDispatchResult(const Command& command, ExecutionMode mode, const CommandResult& result);
std::optional<CommandResult> cloneResult(const std::optional<CommandResult>& result);

}  // namespace qb::gamehost
