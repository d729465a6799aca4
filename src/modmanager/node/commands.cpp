/*
 * Takes decoded mod commands to the executor or the journal and replays stored receipts. Recover
 * sets ready_, and Dispatch, the replays and HasCommandAttempt refuse until it has. Dispatch does
 * the checks and takes the execution gate, then route picks the executor call by payload type.
 * Where a method takes both gates of an operation, it takes the execution gate before the replay
 * gate, and new code has to keep that order.
 */
#include "modmanager/node/commands.h"

#include "base/sqlite/sqlite.h"
#include "modmanager/domain/errors.h"
#include "modmanager/persistence/journal/operations.h"
#include "modmanager/persistence/journal/receipts.h"
#include "modmanager/persistence/journal/snapshot.h"
#include "modmanager/wire/commands.h"

namespace qb::modmanager::node {

namespace {

Error recoveryRequired() { return domain::CodeRecoveryRequired.AsError(); }
Error notFound() { return domain::CodeNotFound.AsError(); }

// The receipt of an executor answer, when it is one to report.
Outcome receiptOutcome(const std::optional<journal::Receipt>& receipt) {
  Outcome out;
  // A receipt with an empty digest is treated as none, so the caller gets an outcome without a
  // receipt and has to go by the error beside it.
  if (receipt && !receipt->Digest.empty()) out.Receipt = *receipt;
  return out;
}

}  // namespace

Result<std::unique_ptr<Commands>> Commands::New(const commit::Executor& executor, journal::Journal& journal,
                                                commit::RecoveryAuthority recovery, std::string scope) {
  // Later code relies on this check: Dispatch, for one, calls through executor_.Access with no
  // null test of its own.
  const bool collaborators = executor.Access != nullptr && executor.Locker != nullptr && executor.Storage &&
                             executor.Verifier != nullptr && executor.TrustFloor && executor.RememberTrust &&
                             executor.Reserve && executor.Prepare && executor.Clock != nullptr;
  const bool callbacks = recovery.OwnershipRevision && recovery.TrustFloor && recovery.RememberTrust;
  if (!collaborators || !callbacks || (scope != "TEST" && scope != "PRODUCTION")) {
    return Fail(domain::CodeCapabilityUnavailable.AsError());
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Commands>(new Commands(executor, journal, std::move(recovery), std::move(scope)));
}

// The checks run in a fixed order: readiness, decoding, principal, execution gate, grant,
// permissions. A command that fails one of them never reaches route.
std::pair<Outcome, Error> Commands::Dispatch(const Context& ctx, const Authority& authority, std::uint32_t kind,
                                             std::uint32_t tag, modwire::ByteView payload) {
  if (!ready()) return {Outcome{}, recoveryRequired()};
  Result<modwire::Command> command =
      modwire::DecodeCommand(kind, tag, payload, authority.Minor, authority.Binding, authority.Features);
  if (!command) return {Outcome{}, command.error()};
  const ports::Principal& principal = authority.Principal;
  // A Decimal cannot exceed 2^63-1, so present is the whole range check.
  if (principal.AccountID.Validate() || !principal.SessionVersion.Present()) {
    return {Outcome{}, domain::CodeUnauthenticated.AsError()};
  }
  const modwire::Binding& binding = command->Binding;

  // A cancel runs beside whatever holds the operation's gate, so that it
  // reaches a running apply.
  heldSlot slot;
  if (!std::holds_alternative<modwire::CancelOperation>(command->Payload)) {
    Result<heldSlot> held = gates_.lockSlot(ctx, gateKind::execution, binding.OperationID);
    if (!held) return {Outcome{}, held.error()};
    // Moved into the outer variable so that the gate stays held until Dispatch returns, route
    // included. Left in this block, the slot would be given up before the grant is even looked up.
    slot = std::move(*held);
  }

  // Looked up after the wait for the gate, which can last as long as a running apply, so the
  // command is judged by the rights that hold when its turn comes, not when it arrived.
  Result<ports::AccessGrant> grant = executor_.Access->Lookup(ctx, principal, binding.InstanceID);
  if (!grant) return {Outcome{}, grant.error()};
  // A caller without rights learns nothing about the operation.
  const domain::InstanceContext& instance = grant->Context;
  if (instance.Validate() || !grant->AuthorizationRevision.Present() || instance.HostID != binding.HostID ||
      instance.InstanceID != binding.InstanceID || !instance.Permissions.View) {
    return {Outcome{}, notFound()};
  }
  // State synchronisation needs only the View right checked above; the other commands need Manage
  // as well. The refusal is the same not-found answer, so it does not reveal that the right is
  // what is lacking.
  if (!std::holds_alternative<modwire::SyncState>(command->Payload) && !instance.Permissions.Manage) {
    return {Outcome{}, notFound()};
  }
  return route(ctx, authority, *command, *grant);
}

// Expects the checks of Dispatch to be done and, except for a cancel, the execution gate to be
// held by the caller.
std::pair<Outcome, Error> Commands::route(const Context& ctx, const Authority& authority,
                                          const modwire::Command& command, const ports::AccessGrant& grant) {
  if (std::holds_alternative<modwire::CancelOperation>(command.Payload)) {
    commit::CancellationRequest request{command, authority.Principal, grant, authority.Minor, authority.Features};
    Result<bool> accepted = executor_.RequestCancel(ctx, request);
    if (!accepted) return {Outcome{}, accepted.error()};
    Outcome out;
    // Can be false without an error, and then the outcome has nothing set.
    out.CancelAccepted = *accepted;
    return {out, Error()};
  }
  if (std::holds_alternative<modwire::ApplyPlan>(command.Payload)) {
    // Plan is optional in Authority, and the request below dereferences it.
    if (!authority.Plan) return {Outcome{}, domain::CodeInvalidInput.AsError()};
    commit::Request request{command,           *authority.Plan,    authority.Principal,
                            authority.Minor,   authority.Features, scope_};
    auto [receipt, err] = executor_.Apply(ctx, request);
    return {receiptOutcome(receipt), err};
  }
  if (std::holds_alternative<modwire::ResumeRecovery>(command.Payload)) {
    commit::RecoveryRequest request{command, authority.Principal, grant, authority.Minor, authority.Features};
    auto [receipt, err] = executor_.Resume(ctx, request, recovery_);
    return {receiptOutcome(receipt), err};
  }
  if (std::holds_alternative<modwire::SyncState>(command.Payload)) {
    // The execution gate is held here, so the row is not read in the middle of an apply or a
    // resume of the same operation.
    Result<Outcome> out = snapshot(ctx, command.Binding);
    if (!out) return {Outcome{}, out.error()};
    return {std::move(*out), Error()};
  }
  // The Workshop content command is not executed here: an empty outcome,
  // which the mod command handler reports as the command's failure.
  return {Outcome{}, Error()};
}

Result<Outcome> Commands::snapshot(const Context& ctx, const modwire::Binding& binding) {
  Result<journal::OperationSnapshot> snap = journal::Snapshot(journal_, ctx, binding);
  if (!snap) {
    // An operation the journal does not know gives the same answer as one the caller may not see.
    // Other journal errors pass through unchanged.
    if (Is(snap.error(), journal::ErrNotFound)) return Fail(notFound());
    return Fail(snap.error());
  }
  Outcome out;
  out.Snapshot = std::move(*snap);
  return out;
}

Error Commands::Recover(const Context& ctx, const PersistFunc& persist) {
  sync::MutexLock lock(startup_);
  // Tested under the lock: a second caller that waited for a successful recovery finds the flag
  // set and does not repeat the work.
  if (ready()) return {};
  // Has to succeed before the walk, which reports the states that settling leaves behind. A
  // failure returns at once with ready_ still false, so Recover can be called again.
  QB_CHECK(executor_.SettleOnStartup(ctx));
  // Without a persist function the walk is skipped, and settling alone makes the dispatcher ready.
  if (persist) {
    QB_CHECK(executor_.WalkBlocked(ctx, [&](const Context& c, const journal::Operation& op) -> Error {
      if (op.Status.State == "RECOVERY_REQUIRED") {
        // The game host command's result records that the operation needs
        // a signed recovery.
        journal::Receipt receipt = QB_TRY(journal::GetReceipt(journal_, c, op.Binding.OperationID, op.EventSeq));
        return persist(c, receipt);
      }
      return executor_.ReconcileCompletion(c, op, persist);
    }));
  }
  // Reached only when both steps succeeded, and nothing sets the flag back. The release store
  // pairs with the acquire load in ready(), so a thread that sees true also sees what recovery
  // wrote.
  ready_.store(true, std::memory_order_release);
  return {};
}

Error Commands::ReplayPending(const Context& ctx, commit::ReceiptSink* sink) {
  if (!ready()) return recoveryRequired();
  // For each operation the execution gate is only tried, because waiting for a long apply would
  // hold up all operations after it. The replay gate is waited for, and both stay held while the
  // receipts go out.
  return executor_.WalkPending(ctx, [&](const Context& c, const journal::Operation& op) -> Error {
    // An operation that executes, or waits to, replays its own receipts.
    std::optional<heldSlot> execution = gates_.tryLockSlot(gateKind::execution, op.Binding.OperationID);
    // A skipped operation counts as success, so it adds nothing to the joined errors.
    if (!execution) return {};
    Result<heldSlot> replay = gates_.lockSlot(c, gateKind::replay, op.Binding.OperationID);
    if (!replay) return replay.error();
    Error err = executor_.ReplayReceipts(c, op.Binding.OperationID, sink);
    replay->Release();
    execution->Release();
    return err;
  });
}

Error Commands::ReplayInFlightProgress(const Context& ctx, commit::ReceiptSink* sink) {
  if (!ready()) return recoveryRequired();
  return executor_.WalkPending(ctx, [&](const Context& c, const journal::Operation& op) -> Error {
    const domain::OperationState& state = op.Status.State;
    if (domain::Terminal(state) || state == "RECOVERY_REQUIRED") return {};
    // The gate is looked at but not taken, so the execution may end while its progress receipts
    // are still going out.
    if (!gates_.isExecutionBusy(op.Binding.OperationID)) return {};
    // Only tried: whoever holds this gate is already replaying the operation. The slot is held
    // until the callback returns.
    std::optional<heldSlot> replay = gates_.tryLockSlot(gateKind::replay, op.Binding.OperationID);
    if (!replay) return {};
    return executor_.ReplayProgressReceipts(c, op.Binding.OperationID, sink);
  });
}

// Unlike ReplayPending it waits for the execution gate too, so it can block for as long as an
// apply runs. Taking the gates the other way round could deadlock with ReplayPending, each holding
// the gate the other waits for.
Error Commands::Replay(const Context& ctx, const ID& operation, commit::ReceiptSink* sink) {
  if (!ready()) return recoveryRequired();
  heldSlot execution = QB_TRY(gates_.lockSlot(ctx, gateKind::execution, operation));
  heldSlot replay = QB_TRY(gates_.lockSlot(ctx, gateKind::replay, operation));
  Error err = executor_.ReplayReceipts(ctx, operation, sink);
  replay.Release();
  execution.Release();
  return err;
}

// Takes no gate, so it answers even during an apply, and a false can be out of date once a new
// attempt is journaled. Before recovery the caller gets an error, not false.
Result<bool> Commands::HasCommandAttempt(const Context& ctx, const ID& command, const ID& host, const ID& instance,
                                         std::uint64_t sequence) {
  if (!ready()) return Fail(recoveryRequired());
  return journal::HasCommandAttempt(journal_, ctx, command, host, instance, sequence);
}

}  // namespace qb::modmanager::node
