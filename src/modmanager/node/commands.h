// The node command dispatcher: the one road from a mod command the control
// server sent (control command types 22 to 27) into the commit executor.
// It decodes the command, checks the principal and the instance grant,
// serialises work per operation and routes the command to apply, resume,
// cancel or state synchronisation; it owns the start-up recovery that must
// finish before any command is accepted, and the replay of journaled
// receipts towards the control server.
//
//   auto commands = QB_TRY(node::Commands::New(executor, journal, recovery, "PRODUCTION"));
//   QB_CHECK(commands->Recover(ctx, persist));  // refuse everything until this succeeds
//   auto [outcome, err] = commands->Dispatch(ctx, authority, 22, 30, payload);
//
// Commands starts no threads: every call runs on its caller's thread, and an
// apply blocks it for as long as the executor works (up to two hours).
// Per operation there are two one-slot gates: the execution gate, which
// apply, resume, state synchronisation, the Workshop content command and the
// receipt replays wait for (a cancel never does, so it reaches a running
// apply), and the replay gate, which keeps two replays of one operation from
// overlapping.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/mutex.h"
#include "modmanager/executor/commit/commit.h"
#include "modmanager/node/gates.h"
#include "modmanager/persistence/journal/snapshot.h"
#include "modmanager/ports/values.h"
#include "modmanager/signing/plan.h"
#include "modmanager/wire/binding.h"
#include "modmanager/wire/features.h"

namespace qb::modmanager::node {

using domain::ID;

// What the caller resolved for one command through the host-control API.
struct Authority {
  modwire::Binding Binding;  // the binding the command must carry
  ports::Principal Principal;
  std::uint32_t Minor = 0;  // negotiated protocol minor version
  modwire::Features Features;
  // What an apply must carry; required for ApplyPlan commands.
  std::optional<signing::PlanExpectation> Plan;
};

// The answer to a state synchronisation: the operation row and its last
// persisted event (none before its first receipt).
using Snapshot = journal::OperationSnapshot;

// The result of Dispatch; at most one member is set.
struct Outcome {
  // The operation's receipt to send back and to store; it can come beside
  // an error (a failed apply that still journaled its outcome), and then it
  // is what the caller acts on.
  std::optional<journal::Receipt> Receipt;
  // The journal recorded the cancellation request.
  bool CancelAccepted = false;
  std::optional<node::Snapshot> Snapshot;
};

// Stores a journal receipt as the result of the game host command it
// belongs to.
using PersistFunc = std::function<Error(const Context&, const journal::Receipt&)>;

class Commands {
 public:
  // MOD_CAPABILITY_UNAVAILABLE unless every required collaborator of the
  // executor (all but OnReceiptRecorded and RecoveryEvidence) and all three
  // recovery callbacks are set and scope is exactly "TEST" or "PRODUCTION".
  // The executor record is copied: later changes to the caller's record do
  // not reach it. journal is the one the executor's journal port stands
  // over, where state synchronisations and command lookups read; it
  // outlives the dispatcher.
  static Result<std::unique_ptr<Commands>> New(const commit::Executor& executor, journal::Journal& journal,
                                               commit::RecoveryAuthority recovery, std::string scope);

  Commands(const Commands&) = delete;
  Commands& operator=(const Commands&) = delete;

  // Settles what a crash interrupted, then hands every gated operation's
  // outcome to persist (which may be empty): a RECOVERY_REQUIRED receipt as
  // it stands, a terminal one not yet confirmed through the executor's
  // completion reconciliation. Each operation gets 30 s; one failing does
  // not stop the others, but any failure leaves the dispatcher refusing
  // and is returned joined. Safe to call again; a no-op once it succeeded.
  Error Recover(const Context& ctx, const PersistFunc& persist);

  // Runs one mod command: kind is the control command type, tag the payload
  // field the game host command carried, payload its bytes. An outcome with
  // nothing set and no error means the command was not executed (the
  // Workshop content command); an error without an outcome means nothing
  // was executed for this attempt, except for executor errors, which can
  // come after the executor journaled progress.
  std::pair<Outcome, Error> Dispatch(const Context& ctx, const Authority& authority, std::uint32_t kind,
                                     std::uint32_t tag, modwire::ByteView payload);

  // Re-delivers the unacknowledged receipts of every gated operation that is
  // not executing or waiting to execute now. Failures of single operations
  // are joined; the walk goes on.
  Error ReplayPending(const Context& ctx, commit::ReceiptSink* sink);
  // Re-delivers the progress receipts of operations whose execution is
  // running now; one whose replay is already running is skipped.
  Error ReplayInFlightProgress(const Context& ctx, commit::ReceiptSink* sink);
  // Re-delivers one operation's unacknowledged receipts, after waiting for
  // its execution gate and then its replay gate.
  Error Replay(const Context& ctx, const ID& operation, commit::ReceiptSink* sink);
  // Whether the journal holds an attempt of the command for this host,
  // instance and command sequence; MOD_OPERATION_CONFLICT when the command
  // is journaled with other values.
  Result<bool> HasCommandAttempt(const Context& ctx, const ID& command, const ID& host, const ID& instance,
                                 std::uint64_t sequence);

 private:
  friend class CommandsProbe;  // tests look at the gates

  Commands(const commit::Executor& executor, journal::Journal& journal, commit::RecoveryAuthority recovery,
           std::string scope)
      : executor_(executor), journal_(journal), recovery_(std::move(recovery)), scope_(std::move(scope)) {}

  bool ready() const { return ready_.load(std::memory_order_acquire); }
  std::pair<Outcome, Error> route(const Context& ctx, const Authority& authority, const modwire::Command& command,
                                  const ports::AccessGrant& grant);
  Result<Outcome> snapshot(const Context& ctx, const modwire::Binding& binding);
  Error replayOne(const Context& ctx, const ID& operation, commit::ReceiptSink* sink, bool wait_execution);

  const commit::Executor executor_;
  journal::Journal& journal_;
  const commit::RecoveryAuthority recovery_;
  const std::string scope_;
  // Held for the whole of Recover, so two recoveries never overlap; it
  // guards no data (ready_ is atomic).
  sync::Mutex startup_;
  std::atomic<bool> ready_{false};
  operationGates gates_;
};

}  // namespace qb::modmanager::node
