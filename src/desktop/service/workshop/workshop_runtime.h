// The Workshop job runtime of local mod management: one background job per
// "ACQUIRE_WORKSHOP_CONTENT_V1" command. Execute registers the job,
// journals its first event "ACCEPTED" and leaves the command open; the job
// derives its check policy, journals its progress, has the content received
// and sealed, and journals a terminal event when it fails. The event replay
// to the control server later closes the command on that terminal event.
//
//   auto result = runtime.Execute(ctx, execution, command);   // ErrDeploymentAwaitingCompletion
//   runtime.Stop();   // cancels the jobs and joins their threads
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/chan/chan.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "base/sync/mutex.h"
#include "base/chan/signal.h"
#include "base/time/clock.h"
#include "desktop/service/workshop/workshop_acquisition.h"
#include "gamehost/nodestate/command/result.h"
#include "gamehost/protocol/control/mod_receipt_transport.h"
#include "gamehost/nodestate/dispatch/dispatcher.h"
#include "gamehost/nodestate/journal/journal.h"
#include "modmanager/wire/acquisition.h"

namespace qb::modmanager::journal {
class Journal;  // modmanager/persistence/journal/journal.h
}  // namespace qb::modmanager::journal

namespace qb::desktop::service {

// What the runtime asks of the mod journal's Workshop events.
class workshopEventJournal {
 public:
  virtual ~workshopEventJournal() = default;
  // The command's newest event; mm::journal::ErrNotFound when it has none.
  virtual Result<mm::modwire::AcquisitionEvent> LastWorkshopEvent(const Context& ctx, const mm::domain::ID& command) = 0;
  // Stores the event as the command's next one.
  virtual Error RememberWorkshopEvent(const Context& ctx, const mm::modwire::AcquisitionEvent& event) = 0;
  // The host's unacknowledged events in operation and sequence order, at
  // most limit.
  virtual Result<std::vector<mm::journal::WorkshopEvent>> PendingWorkshopEvents(const Context& ctx,
                                                                               const mm::domain::ID& host,
                                                                               std::int64_t limit) = 0;
  // Marks the listed event acknowledged by the server's receipt; retired
  // also retires a sealed content's preflight.
  virtual Error AcknowledgeWorkshopEvent(const Context& ctx, const mm::journal::WorkshopEvent& event,
                                         const mm::modwire::ReceiptACK& ack, bool retired) = 0;
};

// The mod journal's own Workshop events in that role.
std::unique_ptr<workshopEventJournal> journalWorkshopEvents(mm::journal::Journal& journal);

// What the preflight retry worker asks of the mod journal's sealed contents.
class workshopPreflightJournal {
 public:
  virtual ~workshopPreflightJournal() = default;
  // At most 64 acknowledged contents of the host whose preflight is due, by
  // operation.
  virtual Result<std::vector<WorkshopContent>> PendingWorkshopPreflights(const Context& ctx,
                                                                         const mm::domain::ID& host) = 0;
  virtual Error AcknowledgeWorkshopPreflight(const Context& ctx, const WorkshopContent& content) = 0;
  virtual Error RetireWorkshopPreflight(const Context& ctx, const WorkshopContent& content) = 0;
};

// The mod journal's own sealed contents in that role.
std::unique_ptr<workshopPreflightJournal> journalWorkshopPreflights(mm::journal::Journal& journal);

class localWorkshopHandoff;

// The control server refused a preflight submission for good: the chain
// holds MOD_INVALID_INPUT, MOD_DEPENDENCY_CONFLICT, MOD_FILE_CONFLICT or
// MOD_CAPABILITY_UNAVAILABLE (workshop_retry.cpp).
bool isDeterministicWorkshopPreflightSubmitRejection(const Error& err);
// The wait before the next preflight of a content after its attempts-th
// consecutive failure: 5 s, doubling, at most 60 s.
Duration workshopPreflightBackoffDelay(int attempts);

// The terminal stages: the first terminal event of a command is final.
bool workshopTerminalStage(std::string_view stage);
// The codes found in err's wrap tree (depth first, at most 4, depth at most
// 16), joined with ",".
std::string workshopDomainCodes(const Error& err);
// The tags of err's chain ("errno:%d", "context_deadline_exceeded", ...),
// or the name of its kind when it has none.
std::string workshopErrorClass(const Error& err);
// The terminal stage and reason of a failed acquisition.
std::pair<std::string, std::string> classifyWorkshopAcquireFailure(const Context& job, Time expiresAt, Time now,
                                                                   const Error& err);

// The terminal result of a command of which nothing ran.
gamehost::CommandResult workshopNotExecutedResult(const gamehost::Command& command, Time now);
// The terminal result of a mod command of local mod management: success for
// an empty code, else a non-retryable failure of that code
// (workshop_cancel.cpp).
gamehost::CommandResult nativeCommandResult(const gamehost::Command& command, const std::string& code, Time now);
// How the game host reads the Workshop events that command results and
// checkpoints carry: with the mod manager's codec. The service builds the
// set once at start and opens the game host journal with it.
gamehost::WorkshopEventDecoders workshopEventDecoders();
// The result that closes a command on its terminal event: SEALED succeeded,
// FAILED and LOGIN_REQUIRED failed and REVOKED canceled, each failure coded
// by the event's reason; the event's bytes and their SHA-256 are kept.
gamehost::CommandResult workshopTerminalResult(const gamehost::Command& command,
                                               const mm::journal::WorkshopEvent& event, Time now);

class localWorkshopRuntime {
 public:
  using AuthorityFunc = std::function<Result<workshopAuthority>(const Context&, const gamehost::Command&)>;
  // The Workshop check policy of the current authority.
  using InputsFunc =
      std::function<Result<mm::integration::WorkshopCheckPolicy>(const Context&, const workshopAuthority&)>;

  // Every one required but the logger (the discarding one by default).
  // The local game host's run context while it has started (none before
  // and after), and its error channel, which ends the service's run.
  std::function<std::optional<Context>()> runContext;
  std::function<void(const Error&)> fail;
  gamehost::CommandHandler* handler = nullptr;  // the execution layer's mod command handler
  AuthorityFunc materials;                      // the authority with its Workshop materials
  localWorkshopAcquisition* acquisition = nullptr;
  workshopEventJournal* events = nullptr;
  InputsFunc inputs;
  log::Logger logger;
  const Clock* clock = nullptr;
  // What the event replay needs besides events: the node's host (read at
  // every pass: the node may be bound after the runtime was built), the game
  // host journal that holds the commands, and the host authority's current
  // answer for a Workshop command.
  std::function<mm::domain::ID()> host;
  gamehost::Journal* commands = nullptr;
  AuthorityFunc authority;

  ~localWorkshopRuntime() { Stop(); }

  qb::Result<gamehost::CommandResult> Execute(const Context& ctx, gamehost::Execution& execution,
                                              const gamehost::Command& command);
  qb::Result<bool> ProveModCommandNotExecuted(const Context& ctx, const gamehost::Command& command);
  qb::Result<gamehost::CommandResult> start(const Context& ctx, const gamehost::Command& command);
  // Takes the command's job out of the table and cancels it.
  bool forget(const std::string& commandID);
  // Whether the command's job task has returned (its entry stays until
  // forgotten); false for a command without a job.
  bool jobFinished(const std::string& commandID);
  // Wakes the control session: Workshop events wait for delivery.
  void notifyEvents();
  chan::Channel<std::monostate> eventsNotify() const { return eventsWake_; }
  // Wakes the preflight worker: a sealed content was acknowledged.
  void notifyPreflight();
  chan::Channel<std::monostate> preflightNotify() const { return preflightWake_; }
  // Delivers up to 64 unacknowledged events of the host through deliver, in
  // order; closes the command in the game host journal on its terminal
  // event, then marks the event acknowledged. The first error ends the pass
  // and leaves that event pending. MOD_CAPABILITY_UNAVAILABLE without the
  // event journal, the game host journal, the authority or the host.
  Error replay(const Context& ctx, const gamehost::WorkshopEventTransport& deliver);
  // No job is registered after it; every job and preflight worker is
  // cancelled and joined.
  void Stop();

  // ---- cancel and drain (workshop_cancel.cpp)

  // The desktop handoff whose claimed tickets a cancel revokes; none when
  // the acquisition hands nothing to the desktop.
  localWorkshopHandoff* handoff = nullptr;
  // Carries out a cancel of an operation whose acquisition the control
  // server revoked: its claimed desktop tickets revoked, its job stopped and
  // a final "REVOKED" event recorded. MOD_PLAN_STALE when the current
  // authority has no revoked acquisition.
  qb::Result<gamehost::CommandResult> cancel(const Context& ctx, const gamehost::Command& command,
                                             const workshopAuthority& current);
  // Ends all Workshop work: no job or preflight worker starts after it and
  // every running one is cancelled. Nil once they have all ended, else the
  // context's error (they keep winding down; Stop joins them).
  Error stop(const Context& ctx);

  // ---- preflight retry worker (workshop_retry.cpp)

  // Both required by the worker: the journal's preflight queue, and one
  // content's preflight with its submission (nil: nothing more to do for
  // it; else a step error).
  workshopPreflightJournal* preflights = nullptr;
  std::function<Error(const Context&, const WorkshopContent&)> preflight;

  // Makes sure a worker runs under ctx: none starts after stop or for the
  // context of the current one; another context replaces it.
  void ensurePreflightWorker(const Context& ctx);
  Error replayPreflightsScheduled(const Context& ctx) { return replayPreflightsWithBackoff(ctx, true); }
  // One pass over the pending contents; the error that ended it early.
  Error replayPreflightsWithBackoff(const Context& ctx, bool respectBackoff);
  int recordPreflightFailure(const std::string& command);
  bool isPreflightBackedOff(const std::string& command, Time at);
  void clearPreflightFailure(const std::string& command);
  void prunePreflightFailures(const std::set<std::string>& pending);
  Duration nextPreflightRetryDelay();
  Time currentTime() const { return now(); }
  Error retirePreflightContent(const Context& ctx, const WorkshopContent& content);
  void logPreflightAbandoned(const Context& ctx, const WorkshopContent& content, int attempts, const Error& err) const;

  // The job body, on its own thread.
  void acquire(const Context& work, const gamehost::Command& command, const workshopAuthorization& auth,
               const workshopAuthority& current);
  // Journals the command's next event, unless its last one is terminal.
  Error append(const Context& ctx, const gamehost::Command& command, const std::string& item,
               const std::string& stage, const std::string& reason);

 private:
  struct job {
    std::function<void()> cancel;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    sync::Signal ended;  // closed after done is set
  };
  // A thread of the runtime: done is its last step, ended closed after it.
  struct worker {
    std::shared_ptr<std::atomic<bool>> done;
    sync::Signal ended;
    std::thread thread;
  };
  struct preflightFailureState {
    int attempts = 0;
    Time nextRetryAt;
  };
  void preflightWorker(const Context& work, chan::Channel<std::monostate> wake);
  // Takes the threads that have finished out of workers_, for joining once
  // mu_ is released.
  std::vector<std::thread> takeFinishedWorkers() REQUIRES(mu_);
  // Sets stopping and cancels the preflight worker and every job.
  void cancelAll();
  // Journals the "REVOKED" event that follows last, for reason, and tells
  // the control session.
  Error closeRevoked(const Context& ctx, const mm::modwire::AcquisitionEvent& last, const std::string& reason);
  void logPreflightPending(const Error& err) const;
  Time now() const { return RequiredClock(clock, "Workshop runtime").Now(); }
  void eventWriteFailed(const Error& err);
  void logAcquireFailure(const gamehost::Command& command, const std::string& operation, const std::string& item,
                         std::string_view phase, const std::string& stage, const std::string& reason,
                         const Error& err) const;

  sync::Mutex mu_;
  std::map<std::string, job> jobs_ GUARDED_BY(mu_);
  // Job threads with the flag each sets as its last step; finished ones are
  // joined when the next job starts, the rest at Stop.
  std::vector<worker> workers_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  // The context the last preflight worker was started with, and its cancel.
  std::optional<Context> preflightContext_ GUARDED_BY(mu_);
  CancelFunc preflightCancel_ GUARDED_BY(mu_);
  std::map<std::string, preflightFailureState> preflightFailures_ GUARDED_BY(mu_);
  chan::Channel<std::monostate> eventsWake_ = chan::Channel<std::monostate>(1);
  chan::Channel<std::monostate> preflightWake_ = chan::Channel<std::monostate>(1);
};

}  // namespace qb::desktop::service
