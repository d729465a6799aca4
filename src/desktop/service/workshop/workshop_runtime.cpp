/*
 * Runs Workshop content acquisitions as background jobs, one thread and one table entry per
 * command ID, with the event journal as the lasting record of how far each got. Execute routes a
 * command to start, to cancel or to the mod command handler. start checks the journal, the peer
 * and the authority, registers the job, stores its ACCEPTED event and only then launches the
 * thread that runs acquire. acquire moves the command on through append, which numbers each event
 * from the last stored one and adds nothing after a terminal stage. The mutex guards the job
 * table, the worker list and the stopping flag; journal writes, joins and job cancels in forget
 * and cancelAll happen outside it.
 */
#include "desktop/service/workshop/workshop_runtime.h"

#include <algorithm>
#include <typeinfo>

#include "base/crypto/sha256.h"
#include "base/encoding/bytes.h"
#include "base/fs/fs.h"
#include "base/sqlite/sqlite.h"
#include "gamehost/protocol/control/mod_receipt_transport.h"
#include "modmanager/domain/errors.h"
#include "modmanager/journalrecords/errors.h"
#include "modmanager/persistence/journal/workshop_events.h"

namespace qb::desktop::service {
namespace {

namespace domain = mm::domain;

// Counts table entries, not running threads: a finished job still takes a place until forget
// removes it.
constexpr std::size_t maximumJobs = 64;
// Bounds the write of the final event, which no longer runs under the job's own deadline.
constexpr Duration terminalEventTimeout = std::chrono::seconds(30);
constexpr std::size_t maximumDomainCodes = 4;
constexpr int maximumCodeDepth = 16;
// Serves both as the failure code and as part of the hashed text in workshopNotExecutedResult, so
// changing it also changes that hash.
constexpr std::string_view notExecutedCode = "MOD_DISPATCH_NOT_EXECUTED";

// Proof that nothing of the command ran.
bool isStableWorkshopNonExecution(const Error& err) {
  // Callers turn a match into a terminal result and pass other errors on. A code added here
  // therefore closes commands for good, and belongs here only if it cannot arise after work has
  // begun.
  for (const domain::ErrorCode& c : {domain::CodeNotFound, domain::CodePlanStale, domain::CodeOperationConflict,
                                     domain::CodeUnauthenticated, domain::CodeCapabilityUnavailable,
                                     domain::CodeSourceUnavailable, domain::CodeInvalidInput}) {
    if (domain::HasCode(err, c)) return true;
  }
  return Is(err, domain::ErrInvalidValue) || Is(err, mm::signing::ErrUntrusted);
}

// Looks at this one node and not at its causes. The type comparison must come before the cast,
// which is unchecked; the pointer refers into err's payload and is valid only while that lives.
const domain::ErrorCode* codeAt(const Error& err) {
  const basedetail::ErrorNode* node = err.node();
  if (node == nullptr || !node->payload || node->payload->type() != typeid(domain::ErrorCode)) return nullptr;
  return static_cast<const domain::ErrorCode*>(node->payload->get());
}

// The root has depth 0, so a node at depth 16 is still read and one at 17 is not. A node that is
// itself a code ends its branch. An error joining A, a wrapper around B, and A again yields A and
// B, in that order.
void collectCodes(const Error& err, int depth, std::vector<std::string>& out) {
  if (!err || depth > maximumCodeDepth || out.size() >= maximumDomainCodes) return;
  if (const domain::ErrorCode* c = codeAt(err)) {
    if (!c->empty() && std::find(out.begin(), out.end(), c->Text()) == out.end()) out.push_back(c->Text());
    return;
  }
  for (const Error& cause : err.Unwrap()) collectCodes(cause, depth + 1, out);
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

// Holds only a reference, so the journal must outlive the adapter.
class mappedEvents final : public workshopEventJournal {
 public:
  explicit mappedEvents(mm::journal::Journal& journal) : journal_(journal) {}
  Result<mm::modwire::AcquisitionEvent> LastWorkshopEvent(const Context& ctx, const domain::ID& command) override {
    mm::journal::WorkshopEvent last = QB_TRY(mm::journal::LastWorkshopEvent(journal_, ctx, command));
    // The callers need just the wire event; the rest of the journal record is dropped here.
    return last.Event;
  }
  Error RememberWorkshopEvent(const Context& ctx, const mm::modwire::AcquisitionEvent& event) override {
    Result<mm::journal::WorkshopEvent> stored = mm::journal::RememberWorkshopEvent(journal_, ctx, event);
    return stored ? Error() : stored.error();
  }
  Result<std::vector<mm::journal::WorkshopEvent>> PendingWorkshopEvents(const Context& ctx, const domain::ID& host,
                                                                       std::int64_t limit) override {
    return mm::journal::PendingWorkshopEvents(journal_, ctx, host, limit);
  }
  Error AcknowledgeWorkshopEvent(const Context& ctx, const mm::journal::WorkshopEvent& event,
                                 const mm::modwire::ReceiptACK& ack, bool retired) override {
    return mm::journal::AcknowledgeWorkshopEvent(journal_, ctx, event, ack, {retired});
  }

 private:
  mm::journal::Journal& journal_;
};

}  // namespace

std::unique_ptr<workshopEventJournal> journalWorkshopEvents(mm::journal::Journal& journal) {
  return std::make_unique<mappedEvents>(journal);
}

// LOGIN_REQUIRED counts as terminal too: append writes nothing after it, and start does not resume
// such a command.
bool workshopTerminalStage(std::string_view stage) {
  return stage == "SEALED" || stage == "FAILED" || stage == "REVOKED" || stage == "LOGIN_REQUIRED";
}

std::string workshopDomainCodes(const Error& err) {
  std::vector<std::string> codes;
  collectCodes(err, 0, codes);
  return joined(codes);
}

// Tags come out in the order of the table below, not in that of the chain: an error that is both a
// permission failure and a cancellation gives "context_canceled,permission_denied". No error gives
// an empty string, an error without a known tag "qb::Error".
std::string workshopErrorClass(const Error& err) {
  if (!err) return "";
  std::vector<std::string> tags;
  const struct {
    const Error& sentinel;
    const char* tag;
  } known[] = {
      {ErrDeadlineExceeded, "context_deadline_exceeded"},
      {ErrCanceled, "context_canceled"},
      {mm::signing::ErrUntrusted, "signing_untrusted"},
      {fs::ErrPermission, "permission_denied"},
      {fs::ErrNotFound, "not_exist"},
      {fs::ErrExists, "already_exist"},
      {sqlite::ErrNoRows, "sql_no_rows"},
  };
  for (const auto& k : known) {
    if (Is(err, k.sentinel)) tags.emplace_back(k.tag);
  }
  return tags.empty() ? "qb::Error" : joined(tags);
}

// The tests run from the most to the least specific cause and the first match wins, so their order
// is part of the result.
std::pair<std::string, std::string> classifyWorkshopAcquireFailure(const Context& job, Time expiresAt, Time now,
                                                                   const Error& err) {
  // Must precede the context test: the job's deadline is this same expiry, so an expired job also
  // has a context error and would otherwise be reported as SESSION_REVOKED. The boundary counts as
  // expired: with both times at 12:00:00 the reason is AUTHORIZATION_EXPIRED.
  if (now >= expiresAt) return {"REVOKED", "AUTHORIZATION_EXPIRED"};
  if (job.Err()) return {"REVOKED", "SESSION_REVOKED"};
  if (domain::HasCode(err, domain::CodeNodeUnavailable) || domain::HasCode(err, domain::CodeCapabilityUnavailable)) {
    return {"FAILED", "EXECUTION_HOST_UNAVAILABLE"};
  }
  if (domain::HasCode(err, domain::CodeWriteFailed)) return {"FAILED", "DOWNLOAD_WRITE_FAILED"};
  if (domain::HasCode(err, domain::CodeSourceUnavailable)) return {"FAILED", "DOWNLOAD_SOURCE_UNAVAILABLE"};
  if (domain::HasCode(err, domain::CodePlanStale)) return {"FAILED", "BINDING_MISMATCH"};
  // The job's own context was found live above, so this deadline belongs to some narrower step and
  // says nothing about the authorization.
  if (Is(err, ErrDeadlineExceeded)) return {"FAILED", "EXECUTION_HOST_UNAVAILABLE"};
  return {"FAILED", "INVALID_CONTENT"};
}

gamehost::CommandResult workshopNotExecutedResult(const gamehost::Command& command, Time now) {
  gamehost::CommandResult r;
  r.State = 3;
  r.Failure = gamehost::Failure{.Category = 5, .Code = std::string(notExecutedCode), .Retryable = false};
  // Nothing ran, so the revision the command expected is reported as the actual one.
  r.ActualRevision = command.ExpectedActualRevision;
  // Keeps the finish from preceding the issue when the clocks differ: issued at 10:00:05 and now
  // 10:00:02 gives 10:00:05.
  r.FinishedAt = now < command.IssuedAt ? command.IssuedAt : now;
  // The hash covers only the command ID and the code, not the time, so building the result again
  // for the same command gives the same hash.
  const std::string text = command.ID + ":" + std::string(notExecutedCode);
  r.TerminalStateSHA256 = crypto::Sha256Sum(encoding::AsBytes(text));
  return r;
}

// For a cancel, the authority decides. A revoked acquisition goes to cancel, and one not revoked
// closes the command as not executed. An authority without an acquisition falls through to the
// handler, as does a stable refusal when the command names a job. A stable refusal without a job
// ID closes the command, and any other error is returned.
qb::Result<gamehost::CommandResult> localWorkshopRuntime::Execute(const Context& ctx, gamehost::Execution& execution,
                                                                  const gamehost::Command& command) {
  if (command.Type == gamehost::CommandType::AcquireWorkshopContentV1) return start(ctx, command);
  if (command.Type == gamehost::CommandType::CancelModOperationV1) {
    // A cancel of a Workshop acquisition the control server revoked is the
    // runtime's own; every other cancel is the mod command handler's.
    if (!authority) return Fail(domain::CodeCapabilityUnavailable.AsError());
    Result<workshopAuthority> current = authority(ctx, command);
    if (current) {
      if (current->Acquisition) {
        if (current->Acquisition->Revoked) return cancel(ctx, command, *current);
        return workshopNotExecutedResult(command, now());
      }
    } else if (!isStableWorkshopNonExecution(current.error())) {
      return Fail(current.error());
    } else if (command.JobID.empty()) {
      return workshopNotExecutedResult(command, now());
    }
  }
  if (handler == nullptr) return Fail(domain::CodeCapabilityUnavailable.AsError());
  return handler->Execute(ctx, execution, command);
}

// True is a claim that nothing ran, so doubt gives false or an error. For other command types a
// handler error is reduced to false as well.
qb::Result<bool> localWorkshopRuntime::ProveModCommandNotExecuted(const Context& ctx,
                                                                  const gamehost::Command& command) {
  if (command.Type != gamehost::CommandType::AcquireWorkshopContentV1) {
    if (handler == nullptr) return false;
    return handler->ProveModCommandNotExecuted(ctx, command).value_or(false);
  }
  const domain::ID id(command.ID);
  if (id.Validate()) return Fail(domain::ErrInvalidValue);
  {
    sync::MutexLock lock(mu_);
    // start registers a job before it stores ACCEPTED, so for a moment the table is the only trace
    // of the command.
    if (jobs_.contains(command.ID)) return false;
  }
  if (events == nullptr) return false;
  Result<mm::modwire::AcquisitionEvent> last = events->LastWorkshopEvent(ctx, id);
  if (last) return false;
  // Only a definite "not found" proves anything; a journal that could not be read leaves the
  // question open and is reported as an error.
  if (!Is(last.error(), mm::journal::ErrNotFound)) return Fail(last.error());
  return true;
}

// Cheap refusals come first, then the journal, the peer and the authority; the job is registered
// only after all of them pass. ErrDeploymentAwaitingCompletion is the normal outcome here, for a
// new job as well as for one already known.
qb::Result<gamehost::CommandResult> localWorkshopRuntime::start(const Context& ctx, const gamehost::Command& command) {
  // The job thread outlives the caller's command reference, so it gets its own copy.
  const gamehost::Command copy = command;
  std::size_t count = 0;
  bool stopping = false, running = false;
  {
    // This is a snapshot for early refusal only. The lock is not held across the journal and
    // authority calls, so the same conditions are tested again at registration.
    sync::MutexLock lock(mu_);
    stopping = stopping_;
    running = jobs_.contains(command.ID);
    count = jobs_.size();
  }
  if (stopping) return Fail(domain::CodeCapabilityUnavailable.AsError());
  if (running) return Fail(gamehost::ErrDeploymentAwaitingCompletion);
  if (events == nullptr || acquisition == nullptr || !materials || !runContext) {
    return Fail(domain::CodeCapabilityUnavailable.AsError());
  }

  // The journal outlives the process, the table does not. An event found here without a table
  // entry means the command was already accepted once, and it must not be downloaded a second
  // time.
  Result<mm::modwire::AcquisitionEvent> last = events->LastWorkshopEvent(ctx, domain::ID(command.ID));
  if (last) {
    if (workshopTerminalStage(last->Stage)) return Fail(gamehost::ErrDeploymentAwaitingCompletion);
    // A job of an earlier run stopped half-way: it is closed as revoked.
    QB_CHECK(closeRevoked(ctx, *last, "SESSION_REVOKED"));
    return Fail(gamehost::ErrDeploymentAwaitingCompletion);
  }
  if (!Is(last.error(), mm::journal::ErrNotFound)) return Fail(last.error());

  const gamehost::ModControlNegotiation* negotiation = ctx.Value(gamehost::modControlNegotiationKey);
  // A truthy result is an error: the peer's version or features do not cover check progress. The
  // command is then closed before anything is registered or journaled.
  if (negotiation == nullptr || mm::modwire::RequireWorkshopCheckProgress(negotiation->Minor, negotiation->Features)) {
    return workshopNotExecutedResult(command, now());
  }
  if (count >= maximumJobs) return Fail(domain::CodeOperationConflict.AsError());

  // An authority refusal closes the command as never run; the log keeps
  // why, which the result's code alone does not tell.
  auto refused = [&](std::string_view step, const Error& err) {
    logger.Warn("Workshop acquisition refused before it ran", {{"component", "desktop_service"},
                                                               {"event_name", "mod_workshop_not_executed"},
                                                               {"command_id", command.ID},
                                                               {"step", std::string(step)},
                                                               {"domain_codes", workshopDomainCodes(err)},
                                                               {"error", err.Message()}});
    return workshopNotExecutedResult(command, now());
  };
  Result<workshopAuthority> current = materials(ctx, command);
  if (!current) {
    // The same split applies to both authority steps: a stable refusal gives a terminal result,
    // while any other error is returned without one.
    if (isStableWorkshopNonExecution(current.error())) return refused("authority", current.error());
    return Fail(current.error());
  }
  auto [verified, auth, verr] = acquisition->verifyAuthority(ctx, command, *current);
  if (verr) {
    if (isStableWorkshopNonExecution(verr)) return refused("verify_authority", verr);
    return Fail(verr);
  }
  std::optional<Context> run = runContext();
  if (!run) return Fail(domain::CodeCapabilityUnavailable.AsError());

  const Clock& clk = RequiredClock(clock, "Workshop runtime");
  // The job lives on the run context, not the dispatcher's, so that it
  // outlives this call; the authorization's expiry bounds it.
  auto [work, cancel] =
      WithDeadline(WithValue(*run, gamehost::modControlNegotiationKey, *negotiation), auth.Header.ExpiresAt, clk);
  // Copies of this record share one done flag through its pointer, so the table entry, the worker
  // entry and the thread all see the same state.
  job registered{.cancel = cancel};
  {
    sync::MutexLock lock(mu_);
    // Two calls for the same command can both pass the first check; testing and inserting under
    // one lock lets only one of them register. The loser cancels the context it has just made.
    if (jobs_.contains(command.ID) || stopping_ || jobs_.size() >= maximumJobs) {
      cancel();
      return Fail(domain::CodeOperationConflict.AsError());
    }
    jobs_[command.ID] = registered;
  }
  // The numbering continues from the authority's sequence: if that stands at 4, ACCEPTED is 5 and
  // the job's next event 6.
  const mm::modwire::AcquisitionEvent accepted{.Binding = verified.Binding,
                                            .EventSeq = verified.Acquisition->EventSeq + 1,
                                            .Stage = "ACCEPTED",
                                            .ItemID = auth.Binding.Target.ItemID};
  // Must be stored before the thread starts: append takes the binding and the next number from the
  // last event and would fail without one. If the write fails, the table entry is removed again so
  // that a later attempt is not taken for a running job.
  if (Error err = events->RememberWorkshopEvent(ctx, accepted)) {
    forget(command.ID);
    registered.ended.Close();  // no thread will run for it
    return Fail(err);
  }
  notifyEvents();
  std::vector<std::thread> finished;
  {
    sync::MutexLock lock(mu_);
    // Finished threads are collected under the lock but joined after it, so no other caller waits
    // on a join.
    finished = takeFinishedWorkers();
    workers_.push_back(worker{
        .done = registered.done,
        .ended = registered.ended,
        .thread = std::thread([this, work = work, copy, auth = auth, verified = verified, done = registered.done,
                               ended = registered.ended]() mutable {
          // Everything but this is captured by value, because the locals of start are gone by the
          // time the job runs. The runtime itself stays valid because its destructor joins the
          // workers.
          acquire(work, copy, auth, verified);
          // The flag is set before the signal closes, so whoever wakes on the signal already finds
          // the job finished.
          done->store(true);
          ended.Close();
        })});
  }
  for (std::thread& t : finished) t.join();
  return Fail(gamehost::ErrDeploymentAwaitingCompletion);
}

// The cancel function is moved out and called after the lock is released, so whatever it triggers
// may take mu_ itself. The thread is not joined: it winds down and stays in workers_. A second
// call for the same command returns false.
bool localWorkshopRuntime::forget(const std::string& commandID) {
  std::function<void()> cancel;
  {
    sync::MutexLock lock(mu_);
    auto it = jobs_.find(commandID);
    if (it == jobs_.end()) return false;
    cancel = std::move(it->second.cancel);
    jobs_.erase(it);
  }
  if (cancel) cancel();
  return true;
}

// Answers from the table only: after forget it is false even while the thread is still winding
// down.
bool localWorkshopRuntime::jobFinished(const std::string& commandID) {
  sync::MutexLock lock(mu_);
  auto it = jobs_.find(commandID);
  return it != jobs_.end() && it->second.done->load();
}

// The channel holds one token and a full one is left as it is, so three events in quick succession
// may cause a single wake-up. A receiver must therefore read all pending events from the journal
// and not count tokens.
void localWorkshopRuntime::notifyEvents() { (void)eventsWake_.TrySend(std::monostate{}); }

void localWorkshopRuntime::notifyPreflight() { (void)preflightWake_.TrySend(std::monostate{}); }

// Does not test whether last is terminal; the caller must have done so. Unlike append, it stores
// the reason exactly as given.
Error localWorkshopRuntime::closeRevoked(const Context& ctx, const mm::modwire::AcquisitionEvent& last,
                                         const std::string& reason) {
  const mm::modwire::AcquisitionEvent revoked{.Binding = last.Binding,
                                           .EventSeq = last.EventSeq + 1,
                                           .Stage = "REVOKED",
                                           .Reason = reason,
                                           .ItemID = last.ItemID};
  // A failed write returns here, so the control session is never woken for an event that was not
  // stored.
  QB_CHECK(events->RememberWorkshopEvent(ctx, revoked));
  notifyEvents();
  return {};
}

std::vector<std::thread> localWorkshopRuntime::takeFinishedWorkers() {
  std::vector<std::thread> finished;
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load()) {
      // The thread must be moved out before the entry is erased, since destroying a joinable
      // std::thread ends the process. The caller in turn has to join each one it receives.
      finished.push_back(std::move(it->thread));
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  return finished;
}

void localWorkshopRuntime::cancelAll() {
  std::vector<std::function<void()>> cancels;
  CancelFunc preflightCancel;
  {
    sync::MutexLock lock(mu_);
    // Set in the same locked section that collects the cancels, so a job is either in this list or
    // is refused at registration.
    stopping_ = true;
    for (auto& [id, j] : jobs_) cancels.push_back(j.cancel);
    preflightCancel = preflightCancel_;
  }
  preflightCancel();
  for (auto& c : cancels) {
    if (c) c();
  }
}

void localWorkshopRuntime::Stop() {
  cancelAll();
  std::vector<worker> workers;
  {
    sync::MutexLock lock(mu_);
    // The swap gives each thread exactly one owner to join it and lets the joins run without the
    // lock. A repeated call, such as the destructor's after an explicit Stop, finds the list
    // empty.
    workers.swap(workers_);
  }
  for (worker& w : workers) w.thread.join();
}

// With an error or an unexpected stage the job still tries to store a terminal event, since the
// command stays open until one exists. The exception is a failed progress write, which ends the
// job at once through eventWriteFailed.
void localWorkshopRuntime::acquire(const Context& work, const gamehost::Command& command,
                                   const workshopAuthorization& auth, const workshopAuthority& current) {
  const std::string item = auth.Binding.Target.ItemID;
  const bool anonymous = std::find(auth.Binding.Actions.begin(), auth.Binding.Actions.end(), "ANONYMOUS_DOWNLOAD") !=
                         auth.Binding.Actions.end();
  // A missing policy source is treated like a policy error, so it too ends in a classified
  // terminal event.
  Result<mm::integration::WorkshopCheckPolicy> policy =
      inputs ? inputs(work, current) : Fail(domain::CodeCapabilityUnavailable.AsError());
  if (policy) {
    if (current.Acquisition->ChecksRequired) {
      if (Error err = append(work, command, item, "CHECK_RULES_VERIFIED", "")) return eventWriteFailed(err);
    }
    if (anonymous) {
      if (Error err = append(work, command, item, "ANONYMOUS_DOWNLOADING", "")) return eventWriteFailed(err);
    }
  }
  // Used only in the log, to tell a failure while deriving the policy from one while receiving the
  // content.
  std::string_view phase = "inputs";
  workshopAcquisitionResult result;
  Error err = policy ? Error() : policy.error();
  if (policy) {
    phase = "receive_sealed";
    std::tie(result, err) = acquisition->receiveSealed(work, command, *policy);
    if (!err && !anonymous) return;  // the desktop handoff journals the further stages
    if (!err && result.Stage == "SEALED") return;
  }
  const Clock& clk = RequiredClock(clock, "Workshop runtime");
  // The job's context may already be cancelled or expired, which is often why it failed, and a
  // write under it could fail as well. append still looks up the negotiation in this context.
  auto [cleanup, release] = WithTimeout(WithoutCancel(work), terminalEventTimeout, clk);
  std::string stage = result.Stage, reason = result.Reason;
  // An error overrides whatever stage the result holds. If the session is cancelled during a
  // download, the outcome is REVOKED with SESSION_REVOKED.
  if (err) std::tie(stage, reason) = classifyWorkshopAcquireFailure(work, auth.Header.ExpiresAt, now(), err);
  // Reached without an error when an anonymous acquisition returns some other stage, for example
  // an empty one. Storing that would leave the command without a terminal event, so it becomes
  // FAILED.
  if (stage != "LOGIN_REQUIRED" && stage != "FAILED" && stage != "REVOKED") {
    stage = "FAILED";
    reason = "INVALID_CONTENT";
  }
  // LOGIN_REQUIRED and REVOKED reported without an error are ordinary outcomes and are not logged
  // as failures.
  if (err || stage == "FAILED") {
    logAcquireFailure(command, current.Binding.OperationID.String(), item, phase, stage, reason, err);
  }
  if (Error failed = append(cleanup, command, item, stage, reason)) eventWriteFailed(failed);
  release();
}

Error localWorkshopRuntime::append(const Context& ctx, const gamehost::Command& command, const std::string& item,
                                   const std::string& stage, const std::string& reason) {
  // Fails when the command has no event yet, so ACCEPTED has to come first.
  mm::modwire::AcquisitionEvent last = QB_TRY(events->LastWorkshopEvent(ctx, domain::ID(command.ID)));
  // Success without a write: if a cancel has recorded REVOKED meanwhile, a late stage of the job
  // is dropped and the first terminal event stands.
  if (workshopTerminalStage(last.Stage)) return {};
  const gamehost::ModControlNegotiation* negotiation = ctx.Value(gamehost::modControlNegotiationKey);
  // Without a negotiation in the context the peer counts as not supporting diagnostics, and the
  // reason is adapted to that before it is stored.
  const bool diagnostics = negotiation != nullptr && negotiation->Features.WorkshopDiagnostics;
  const mm::modwire::AcquisitionEvent next{.Binding = last.Binding,
                                        .EventSeq = last.EventSeq + 1,
                                        .Stage = stage,
                                        .Reason = mm::modwire::WorkshopFailureForPeer(reason, diagnostics),
                                        .ItemID = item};
  QB_CHECK(events->RememberWorkshopEvent(ctx, next));
  notifyEvents();
  return {};
}

void localWorkshopRuntime::eventWriteFailed(const Error& err) {
  logger.Warn("工坊持久状态尚未收敛", {{"component", "desktop_service"},
                                       {"event_name", "mod_workshop_pending"},
                                       {"error_type", "qb::Error"},
                                       {"domain_codes", workshopDomainCodes(err)},
                                       {"error_class", workshopErrorClass(err)}});
  // Called after logging, since the callback ends the service's run. The write-failure code is
  // joined to the cause, so both can still be found in the chain.
  if (fail) fail(Join(domain::CodeWriteFailed.AsError(), err));
}

// The error may be empty, when the acquisition itself reported FAILED; the codes and the class are
// then empty strings, and stage and reason carry the cause.
void localWorkshopRuntime::logAcquireFailure(const gamehost::Command& command, const std::string& operation,
                                             const std::string& item, std::string_view phase,
                                             const std::string& stage, const std::string& reason,
                                             const Error& err) const {
  // Skips walking the error chain and building the fields when the logger would drop the entry.
  if (!logger.Enabled(log::Level::Warn)) return;
  logger.Warn("工坊匿名获取未完成", {{"component", "desktop_service"},
                                     {"event_name", "mod_workshop_acquire_failed"},
                                     {"command_id", command.ID},
                                     {"operation_id", operation},
                                     {"instance_id", command.TargetID},
                                     {"item_id", item},
                                     {"acquire_phase", std::string(phase)},
                                     {"stage", stage},
                                     {"reason", reason},
                                     {"prep_step", ""},
                                     {"domain_codes", workshopDomainCodes(err)},
                                     {"error_class", workshopErrorClass(err)}});
}

}  // namespace qb::desktop::service
