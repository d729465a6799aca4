// Ending Workshop work: the cancel of one revoked acquisition (its claimed
// desktop tickets, its job and its event history) and the drain of the
// whole runtime.
#include <vector>

#include "base/crypto/sha256.h"
#include "base/encoding/bytes.h"
#include "base/sqlite/sqlite.h"
#include "desktop/service/workshop/workshop_handoff.h"
#include "desktop/service/workshop/workshop_runtime.h"
#include "modmanager/domain/errors.h"
#include "modmanager/journalrecords/errors.h"
#include "modmanager/persistence/journal/workshop_tickets.h"

namespace qb::desktop::service {

namespace domain = mm::domain;

// Builds the final result of a command: an empty code means success with state 1, and any other
// code gives state 3 with a failure that may not be retried. The digest depends only on the
// command ID and the code, so a repeated delivery gets the same digest even if it finishes later.
gamehost::CommandResult nativeCommandResult(const gamehost::Command& command, const std::string& code, Time now) {
  gamehost::CommandResult r;
  r.State = code.empty() ? 1 : 3;
  if (!code.empty()) r.Failure = gamehost::Failure{.Category = 5, .Code = code, .Retryable = false};
  r.ActualRevision = command.ExpectedActualRevision;
  // Keeps the finish time from lying before the issue time when the local clock is behind: issued
  // at 100 and now 95 gives 100.
  r.FinishedAt = now < command.IssuedAt ? command.IssuedAt : now;
  const std::string text = code == "MOD_DISPATCH_NOT_EXECUTED" ? command.ID + ":" + code
                                                               : command.ID + ":NATIVE_RECOVERY:" + code;
  r.TerminalStateSHA256 = crypto::Sha256Sum(encoding::AsBytes(text));
  return r;
}

std::vector<domain::Digest> localWorkshopHandoff::claimedTickets(const domain::ID& operation,
                                                                 const domain::Decimal& attempt,
                                                                 const domain::Decimal& session,
                                                                 const domain::ID& account) {
  // Collects copies of the hashes under the lock, so the caller can revoke them one by one without
  // holding it. A grant counts only if all four values match and it already has a response.
  std::vector<domain::Digest> out;
  sync::MutexLock lock(mu_);
  for (const auto& [key, g] : grants_) {
    if (g.binding.OperationID == operation && g.binding.Attempt == attempt && g.binding.SessionRevision == session &&
        g.binding.AccountID == account && g.response) {
      out.push_back(g.ticketHash);
    }
  }
  return out;
}

Result<mm::journal::WorkshopTicket> localWorkshopHandoff::revokeTicket(const Context& ctx, const domain::Digest& hash) {
  return mm::journal::RevokeWorkshopTicket(store_, ctx, hash);
}

qb::Result<gamehost::CommandResult> localWorkshopRuntime::cancel(const Context& ctx, const gamehost::Command& command,
                                                                 const workshopAuthority& current) {
  // Must stay first: everything below is destructive, and a missing or live acquisition may not
  // lose its tickets or its job.
  if (!current.Acquisition || !current.Acquisition->Revoked) return Fail(domain::CodePlanStale.AsError());
  const mm::signing::AcquisitionBinding& expected = current.Acquisition->Expected;

  if (handoff != nullptr) {
    const std::vector<domain::Digest> hashes = handoff->claimedTickets(
        current.Binding.OperationID, expected.Scope.Attempt, expected.SessionRevision, expected.Scope.AccountID);
    for (const domain::Digest& hash : hashes) {
      Result<mm::journal::WorkshopTicket> revoked = handoff->revokeTicket(ctx, hash);
      if (!revoked) {
        // A ticket already sealed has handed its content over: nothing to revoke.
        if (domain::HasCode(revoked.error(), domain::CodeOperationConflict)) continue;
        return Fail(revoked.error());
      }
      // The revocation is already stored at this point, so listeners are told before the cleanup,
      // which may still fail.
      notifyEvents();
      QB_CHECK(handoff->cleanup(ctx, hash));
    }
  }

  const std::string commandID = expected.Scope.CommandID.String();
  std::optional<sync::Signal> ended;
  std::function<void()> stopJob;
  {
    // The lock covers only the copying of the signal and the cancel function. Calling or waiting
    // under it would block every other user of the job table until the job ends.
    sync::MutexLock lock(mu_);
    if (auto it = jobs_.find(commandID); it != jobs_.end()) {
      ended = it->second.ended;
      stopJob = it->second.cancel;
    }
  }
  if (ended) {
    if (stopJob) stopJob();
    bool finished = false;
    // Waits for whichever comes first, the end of the job or the end of ctx. If ctx ends first,
    // finished stays false and the entry is kept, so a later cancel can find the job again.
    chan::Select(sync::SignalCase(*ended, [&] { finished = true; }), DoneCase(ctx, [] {}));
    if (!finished) return Fail(ctx.Err());
    forget(commandID);
  }

  if (events == nullptr) return Fail(domain::CodeCapabilityUnavailable.AsError());
  // Read only after the job has ended; a job still running could otherwise append a stage behind
  // the closing event. No event at all is fine and leads straight to success.
  Result<mm::modwire::AcquisitionEvent> last = events->LastWorkshopEvent(ctx, expected.Scope.CommandID);
  if (!last) {
    if (!Is(last.error(), mm::journal::ErrNotFound)) return Fail(last.error());
  } else if (!workshopTerminalStage(last->Stage)) {
    QB_CHECK(closeRevoked(ctx, *last, "USER_CANCELED"));
  }
  return nativeCommandResult(command, "", now());
}

// Asks all jobs to end and then waits for each in turn, with ctx limiting the whole wait and not
// each single one. With no workers it returns at once.
Error localWorkshopRuntime::stop(const Context& ctx) {
  cancelAll();
  std::vector<sync::Signal> running;
  {
    sync::MutexLock lock(mu_);
    for (const worker& w : workers_) running.push_back(w.ended);
  }
  // The threads themselves are joined by Stop; here only their ends count.
  for (const sync::Signal& ended : running) {
    bool finished = false;
    chan::Select(sync::SignalCase(ended, [&] { finished = true; }), DoneCase(ctx, [] {}));
    if (!finished) return ctx.Err();
  }
  return {};
}

}  // namespace qb::desktop::service
