// The game host's command handler of the mod manager's control commands
// (types 22 to 27): it asks the control server for the command's mod
// authority, hands the command to the mod command dispatcher and turns what
// comes back into the command's terminal result. The receipt side lives
// here too: the sink the commit executor delivers receipts through, the
// replays the control session drives, the wake channel that tells the
// session a new receipt waits, and the start-up recovery that completes the
// host commands of operations a previous run left unfinished.
//
//   auto handler = QB_TRY(NewModManagementHandler(&journal, dispatcher, authority));
//   QB_CHECK(handler->Recover(ctx));   // before the control session starts
//   set.ModManagement = handler;       // the dispatcher runs Execute
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/chan/chan.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "base/time/clock.h"
#include "gamehost/nodestate/command/command.h"
#include "gamehost/nodestate/command/result.h"
#include "gamehost/protocol/control/mod_receipt_transport.h"
#include "gamehost/nodestate/dispatch/dispatcher.h"
#include "gamehost/nodestate/journal/journal.h"
#include "modmanager/executor/commit/commit.h"
#include "modmanager/node/commands.h"
#include "modmanager/journalrecords/receipt.h"
#include "modmanager/domain/status.h"
#include "modmanager/ports/values.h"

namespace qb::gamehost::modexecution {

namespace mm = ::qb::modmanager;

// What the handler needs of the mod command dispatcher; node::Commands plays
// it in the service (nodeCommands), tests give a fake.
class ModCommands {
 public:
  virtual ~ModCommands() = default;
  virtual std::pair<mm::node::Outcome, Error> Dispatch(const Context& ctx, const mm::node::Authority& authority,
                                                       std::uint32_t kind, std::uint32_t tag,
                                                       encoding::ByteView payload) = 0;
  virtual Result<bool> HasCommandAttempt(const Context& ctx, const mm::domain::ID& command,
                                         const mm::domain::ID& host, const mm::domain::ID& instance,
                                         std::uint64_t sequence) = 0;
  virtual Error Recover(const Context& ctx, const mm::node::PersistFunc& persist) = 0;
  virtual Error ReplayPending(const Context& ctx, mm::commit::ReceiptSink* sink) = 0;
  virtual Error ReplayInFlightProgress(const Context& ctx, mm::commit::ReceiptSink* sink) = 0;
  virtual Error Replay(const Context& ctx, const mm::domain::ID& operation, mm::commit::ReceiptSink* sink) = 0;
};

// The service's dispatcher behind ModCommands; it must outlive the wrapper.
std::unique_ptr<ModCommands> nodeCommands(mm::node::Commands& commands);

// The control server's mod authority for one command.
using ModDispatchAuthority = std::function<Result<mm::node::Authority>(const Context&, const Command&)>;
// Sends one receipt (its encoded event) and returns the server's
// acknowledgement.
using ModReceiptDelivery =
    std::function<Result<mm::modwire::ReceiptACK>(const Context&, const mm::journal::Receipt&, encoding::ByteView event)>;

// What a finished mod operation tells about its command.
struct CommandCompletion {
  mm::domain::ID CommandID;
  mm::domain::ID InstanceID;
  mm::domain::OperationStatus Status;
  mm::domain::Decimal ActualRevision;
  mm::domain::Digest StateDigest;
  Time FinishedAt{};
  std::optional<mm::domain::ErrorCode> Failure;
};

// The payload field of a mod command type; 0 for any other type.
std::uint32_t modCommandTag(CommandType type);

class ModManagementHandler final : public CommandHandler, public ModReceiptSource {
 public:
  ModManagementHandler(Journal* common, std::shared_ptr<ModCommands> commands, ModDispatchAuthority authority,
                       const qb::Clock& clock);

  // The warning of a dispatch failure converged to not executed; the
  // discarding one by default.
  log::Logger Logger;
  // Optional: told when Execute returns the result of a terminal operation.
  std::function<void(const Context&, const mm::domain::ID& instance, const mm::domain::ID& operation)>
      OnTerminalOperation;
  // Optional: publishes the running instances' mod-load states.
  std::function<void(const Context&, std::string_view host_id, std::uint64_t credential_epoch)>
      PublishLoadObservations;

  // ---- the command handler
  qb::Result<CommandResult> Execute(const Context& ctx, Execution& execution, const Command& command) override;
  // True only when the mod journal proves the command was never admitted.
  std::optional<qb::Result<bool>> ProveModCommandNotExecuted(const Context& ctx, const Command& command) override;
  qb::Result<bool> proveNotExecuted(const Context& ctx, const Command& command);
  // Pokes the wake channel without blocking; one wake stays pending.
  void NotifyReceipt();

  // ---- receipts, replays and recovery
  ModReplayNotify ReceiptsNotify() override { return receiptsWake_; }
  Error ReplayControlReceipts(const Context& ctx, const ModReceiptTransport& transport) override;
  Error ReplayPending(const Context& ctx, const ModReceiptDelivery& delivery);
  Error ReplayInFlightProgress(const Context& ctx, const ModReceiptDelivery& delivery);
  Error Replay(const Context& ctx, const mm::domain::ID& operation, const ModReceiptDelivery& delivery);
  // Start-up recovery: the dispatcher's, with the completion of each
  // operation's host command; until it succeeds every command is refused.
  Error Recover(const Context& ctx);

  // ---- result rules
  qb::Result<CommandResult> modReceiptResult(const Command& command, const mm::journal::Receipt& receipt) const;
  qb::Result<CommandResult> modCompletionResult(const Command& command,
                                                const CommandCompletion& completion) const;
  qb::Result<CommandResult> dispatchFailureAt(const Context& ctx, const Command& command, std::string_view stage,
                                              const Error& cause);
  qb::Result<CommandResult> modDispatchFailure(const Command& command, const Error& cause) const;
  // One warning line for a command that ends failed or refused: its ID,
  // type, instance, the code it ends with (the cause's sanitised code when
  // it gets none) and the cause's message with secrets masked.
  void logModCommandFailure(const Command& command, std::string_view wire_code, const Error& cause,
                            std::string_view stage = "") const;
  Time modFinishedAt(const Command& command, Time finished) const;

  Journal* common() const { return common_; }

 private:
  Journal* common_;
  std::shared_ptr<ModCommands> commands_;
  ModDispatchAuthority authority_;
  const qb::Clock& clock_;
  ModReplayNotify receiptsWake_;
};

// MOD_CAPABILITY_UNAVAILABLE without the journal, the dispatcher or the
// authority.
Result<std::shared_ptr<ModManagementHandler>> NewModManagementHandler(Journal* common,
                                                                      std::shared_ptr<ModCommands> commands,
                                                                      ModDispatchAuthority authority,
                                                                      const qb::Clock& clock);

// The binding names exactly this command.
bool matchesModCommand(const Command& command, const mm::modwire::Binding& binding);
// One of the seventeen codes a mod result may carry.
bool knownModExecutionError(const mm::domain::ErrorCode& code);
// The reason a converged dispatch failure logs; never the cause's text.
std::string sanitizedModDispatchReason(const Error& cause);
// The compact JSON of a state snapshot: generation, then event when set.
std::string modStateSnapshotJSON(const ModStateSnapshot& snapshot);

// The receipt sink of the commit executor over the handler.
class modReceiptSink final : public mm::commit::ReceiptSink {
 public:
  modReceiptSink(ModManagementHandler& handler, ModReceiptDelivery deliver)
      : handler_(handler), deliver_(std::move(deliver)) {}
  Error Deliver(const Context& ctx, const mm::journal::Receipt& receipt) override;
  Error PersistCompletion(const Context& ctx, const mm::journal::Receipt& receipt) override;

 private:
  ModManagementHandler& handler_;
  ModReceiptDelivery deliver_;
};

}  // namespace qb::gamehost::modexecution
