// The preflight retry worker: one background thread of the Workshop runtime
// works through the sealed contents whose preflight is due, acknowledges the
// ones that went through, retries failures with a per-content backoff and
// retires a content whose state went stale, whose submission the control
// server refused for good, or which failed eight times in a row. Failure
// records live in memory only: a restart starts every content afresh.
#include <algorithm>

#include "desktop/service/workshop/workshop_preflight.h"
#include "desktop/service/workshop/workshop_runtime.h"
#include "modmanager/domain/errors.h"
#include "modmanager/persistence/journal/workshop_contents.h"

namespace qb::desktop::service {
namespace {

namespace domain = mm::domain;

// Waits double from 5 to 10, 20 and 40 seconds; the next doubling would give 80 and is cut to
// greatestRetryDelay.
constexpr Duration firstRetryDelay = std::chrono::seconds(5);
constexpr Duration greatestRetryDelay = std::chrono::seconds(60);
// Counts consecutive failures. Eight tries have seven waits between them, 5+10+20+40+60+60+60, so
// a content is given up 255 seconds after its first failure at the earliest.
constexpr int abandonAfter = 8;
// Used when no failure is on record, so new contents are found within this time even without a
// wake-up.
constexpr Duration idleWait = std::chrono::seconds(5);
// A retry that is already due would give a zero or negative wait; this floor keeps the worker from
// spinning.
constexpr Duration shortestWait = std::chrono::milliseconds(50);
constexpr Duration longestWait = std::chrono::seconds(60);

// Forwards to the journal's free functions so that the runtime can work against an interface. It
// holds a reference only, so the journal must outlive it.
class mappedPreflights final : public workshopPreflightJournal {
 public:
  explicit mappedPreflights(mm::journal::Journal& journal) : journal_(journal) {}
  Result<std::vector<WorkshopContent>> PendingWorkshopPreflights(const Context& ctx, const domain::ID& host) override {
    return mm::journal::PendingWorkshopPreflights(journal_, ctx, host);
  }
  Error AcknowledgeWorkshopPreflight(const Context& ctx, const WorkshopContent& content) override {
    return mm::journal::AcknowledgeWorkshopPreflight(journal_, ctx, content);
  }
  Error RetireWorkshopPreflight(const Context& ctx, const WorkshopContent& content) override {
    return mm::journal::RetireWorkshopPreflight(journal_, ctx, content);
  }

 private:
  mm::journal::Journal& journal_;
};

// The content's state moved on: another try cannot succeed.
bool staleWorkshopPreflight(const Error& err) {
  // Applied to the whole error whatever step it came from, unlike the submit rejections below,
  // which count for one step only.
  return domain::HasCode(err, domain::CodePlanStale) || domain::HasCode(err, domain::CodeNotFound) ||
         domain::HasCode(err, domain::CodeUnauthenticated) || domain::HasCode(err, domain::CodeOperationConflict);
}

}  // namespace

std::unique_ptr<workshopPreflightJournal> journalWorkshopPreflights(mm::journal::Journal& journal) {
  return std::make_unique<mappedPreflights>(journal);
}

// The control server refused the submission itself; sending it again gives
// the same answer.
bool isDeterministicWorkshopPreflightSubmitRejection(const Error& err) {
  // Meaningful only for the cause of a "submit" step. The same codes from another step, such as
  // invalid input from a budget check, are retried with backoff.
  return domain::HasCode(err, domain::CodeInvalidInput) || domain::HasCode(err, domain::CodeDependencyConflict) ||
         domain::HasCode(err, domain::CodeFileConflict) || domain::HasCode(err, domain::CodeCapabilityUnavailable);
}

Duration workshopPreflightBackoffDelay(int attempts) {
  Duration delay = firstRetryDelay;
  // Stops doubling once the cap is reached, so a large count cannot overflow the duration. With
  // attempts 1 the loop does not run and the delay is 5 seconds; with 5 it reaches 80 and the min
  // below returns 60.
  for (int i = 1; i < attempts && delay < greatestRetryDelay; ++i) delay *= 2;
  return std::min(delay, greatestRetryDelay);
}

// Keeps one current worker per session context. A call with the same context does nothing, a call
// with another one cancels the old worker and starts a new one, and once stopping_ is set no
// worker starts.
void localWorkshopRuntime::ensurePreflightWorker(const Context& ctx) {
  std::vector<std::thread> finished;
  {
    sync::MutexLock lock(mu_);
    if (stopping_ || (preflightContext_ && preflightContext_->node() == ctx.node())) return;
    preflightContext_ = ctx;
    // Cancelling only asks the old worker to end. It is not waited for here, so it may still be
    // finishing its pass while the new one starts; its thread is collected once it is done.
    preflightCancel_();
    auto [work, cancel] = WithCancel(ctx);
    preflightCancel_ = cancel;
    finished = takeFinishedWorkers();
    // The flag and the signal exist before the thread because the lambda copies both; thread and
    // registered entry then share them even after w is moved into the list.
    worker w{.done = std::make_shared<std::atomic<bool>>(false), .ended = sync::Signal(), .thread = {}};
    // The thread's first step takes mu_, so it waits for this registration.
    w.thread = std::thread([this, work = work, wake = preflightWake_, done = w.done, ended = w.ended]() mutable {
      preflightWorker(work, wake);
      // Set after the loop has returned, so a thread marked as done has next to nothing left to
      // run and joining it does not block for long.
      done->store(true);
      ended.Close();
    });
    workers_.push_back(std::move(w));
  }
  // Joined after the lock is released, so that mu_ is not held while threads wind down.
  for (std::thread& t : finished) t.join();
}

// Runs a pass at once, then sleeps until the next retry is due, a wake-up arrives or the context
// ends. Ordinary errors are logged and met with another pass; only the end of the context or a
// required recovery leaves the loop.
void localWorkshopRuntime::preflightWorker(const Context& work, chan::Channel<std::monostate> wake) {
  const Clock& clk = RequiredClock(clock, "Workshop runtime");
  for (;;) {
    if (Error err = replayPreflightsScheduled(work)) {
      // An error after cancellation is part of shutting down, so it is neither logged nor
      // reported.
      if (work.Err()) return;
      logPreflightPending(err);
      // More passes cannot help here: the condition is handed to fail, when one is set, and the
      // worker ends.
      if (domain::HasCode(err, domain::CodeRecoveryRequired)) {
        if (fail) fail(domain::CodeRecoveryRequired.AsError());
        return;
      }
    }
    // Computed after the pass, so it takes in the failures that pass has just recorded or cleared.
    Timer wait = clk.NewTimer(nextPreflightRetryDelay());
    bool again = false;
    chan::Select(DoneCase(work, [] {}), TimerCase(wait, [&](Time) { again = true; }),
                 chan::RecvCase(wake, [&](std::optional<std::monostate>) { again = true; }));
    wait.Stop();
    // Neither the timer nor a wake-up fired, which leaves the end of the context.
    if (!again) return;
  }
}

Duration localWorkshopRuntime::nextPreflightRetryDelay() {
  const Time at = currentTime();
  std::optional<Time> earliest;
  {
    sync::MutexLock lock(mu_);
    for (const auto& [id, state] : preflightFailures_) {
      // Looks for the earliest due time over all failures, since one timer serves every content.
      // With retries due in 3 and 40 seconds the worker sleeps 3.
      if (state.attempts > 0 && (!earliest || state.nextRetryAt < *earliest)) earliest = state.nextRetryAt;
    }
  }
  if (!earliest) return idleWait;
  const Duration remaining = *earliest - at;
  if (remaining <= Duration::zero()) return shortestWait;
  return std::min(remaining, longestWait);
}

int localWorkshopRuntime::recordPreflightFailure(const std::string& command) {
  const Time at = currentTime();
  sync::MutexLock lock(mu_);
  preflightFailureState& state = preflightFailures_[command];
  // The count is raised first and then picks the delay: a third failure in a row is due again
  // after 20 seconds.
  state.attempts += 1;
  state.nextRetryAt = at + workshopPreflightBackoffDelay(state.attempts);
  return state.attempts;
}

bool localWorkshopRuntime::isPreflightBackedOff(const std::string& command, Time at) {
  sync::MutexLock lock(mu_);
  auto it = preflightFailures_.find(command);
  // The comparison is strict, so a content is tried at the very instant its delay has run out.
  return it != preflightFailures_.end() && it->second.attempts > 0 && at < it->second.nextRetryAt;
}

void localWorkshopRuntime::clearPreflightFailure(const std::string& command) {
  sync::MutexLock lock(mu_);
  preflightFailures_.erase(command);
}

void localWorkshopRuntime::prunePreflightFailures(const std::set<std::string>& pending) {
  sync::MutexLock lock(mu_);
  // Drops records of contents that left the queue by another way. A leftover record would stay
  // overdue and hold the worker at its shortest wait.
  std::erase_if(preflightFailures_, [&](const auto& entry) { return !pending.contains(entry.first); });
}

// One pass over the pending contents in the journal's order. A content's own failure is recorded
// and the pass goes on; an error from the journal, a required recovery or a cancelled context ends
// it and leaves the rest for a later pass.
Error localWorkshopRuntime::replayPreflightsWithBackoff(const Context& ctx, bool respectBackoff) {
  // The node's host is read at every pass: it may be bound after the start.
  const domain::ID hostID = host ? host() : domain::ID();
  if (preflights == nullptr || !preflight || hostID.Validate()) return domain::CodeCapabilityUnavailable.AsError();
  const std::vector<WorkshopContent> pending = QB_TRY(preflights->PendingWorkshopPreflights(ctx, hostID));
  std::set<std::string> commands;
  for (const WorkshopContent& c : pending) commands.insert(c.Binding.CommandID.String());
  prunePreflightFailures(commands);
  // Read once, so all contents are measured against the same instant; a slow preflight does not
  // make a later content due within this pass.
  const Time at = currentTime();
  for (const WorkshopContent& content : pending) {
    const std::string command = content.Binding.CommandID.String();
    if (respectBackoff && isPreflightBackedOff(command, at)) continue;
    const Error err = preflight(ctx, content);
    if (!err) {
      clearPreflightFailure(command);
      // If this fails, the content is still pending and has no backoff record, so the next pass
      // runs its preflight again. A preflight must therefore bear being repeated.
      QB_CHECK(preflights->AcknowledgeWorkshopPreflight(ctx, content));
      continue;
    }
    const auto [step, cause] = unwrapWorkshopPreflightStep(err);
    if (staleWorkshopPreflight(err) || (step == "submit" && isDeterministicWorkshopPreflightSubmitRejection(cause))) {
      logPreflightAbandoned(ctx, content, 1, err);
      QB_CHECK(retirePreflightContent(ctx, content));
      continue;
    }
    // Checked before the failure is counted, as is the cancellation below: neither says anything
    // about this content, so neither may bring it closer to being abandoned.
    if (domain::HasCode(err, domain::CodeRecoveryRequired)) return err;
    if (Error ended = ctx.Err()) return ended;
    const int attempts = recordPreflightFailure(command);
    if (attempts >= abandonAfter) {
      logPreflightAbandoned(ctx, content, attempts, err);
      QB_CHECK(retirePreflightContent(ctx, content));
    } else {
      logPreflightPending(err);
    }
  }
  return {};
}

Error localWorkshopRuntime::retirePreflightContent(const Context& ctx, const WorkshopContent& content) {
  clearPreflightFailure(content.Binding.CommandID.String());
  if (preflights == nullptr) return domain::CodeCapabilityUnavailable.AsError();
  // The journal is updated before the directory is touched. If this fails nothing is removed, and
  // the content is still there for a later pass.
  QB_CHECK(preflights->RetireWorkshopPreflight(ctx, content));
  if (acquisition != nullptr && acquisition->contents != nullptr) {
    // By now the content has left the queue, so a failed cleanup is only a warning and the pass
    // goes on.
    if (Error err = acquisition->contents->retireAndRemove(ctx, content.Binding.InstanceID, content.Seal.Reference)) {
      logger.Warn("退休工坊封存目录清理未完成", {{"instance_id", content.Binding.InstanceID.String()}, {"error", err}});
    }
  }
  return {};
}

void localWorkshopRuntime::logPreflightAbandoned(const Context&, const WorkshopContent& content, int attempts,
                                                 const Error& err) const {
  // Leaves early so that no attributes are built for a record that would be dropped.
  if (!logger.Enabled(log::Level::Warn)) return;
  const auto [step, cause] = unwrapWorkshopPreflightStep(err);
  std::vector<log::Attr> attrs{{"component", "desktop_service"},
                               {"event_name", "mod_workshop_preflight_abandoned"},
                               {"command_id", content.Binding.CommandID.String()},
                               {"operation_id", content.Binding.OperationID.String()},
                               {"instance_id", content.Binding.InstanceID.String()},
                               {"item_id", content.Target.ItemID},
                               {"attempts", attempts},
                               {"error_type", "qb::Error"},
                               {"domain_codes", workshopDomainCodes(cause)},
                               {"error_class", workshopErrorClass(cause)}};
  // An error that names no step gives an empty string, and the attribute is then left out rather
  // than logged blank.
  if (!step.empty()) attrs.emplace_back("preflight_step", step);
  logger.LogAttrs(log::Level::Warn, "工坊预检因状态失效、达到重试边界或被控制面确定性拒绝，已退休本地封存记录", attrs);
}

// Serves both a single content's failure and a failed pass, so it names no content and carries the
// error's codes and class instead of its text.
void localWorkshopRuntime::logPreflightPending(const Error& err) const {
  if (!logger.Enabled(log::Level::Warn)) return;
  const auto [step, cause] = unwrapWorkshopPreflightStep(err);
  std::vector<log::Attr> attrs{{"component", "desktop_service"},
                               {"event_name", "mod_workshop_pending"},
                               {"error_type", "qb::Error"},
                               {"domain_codes", workshopDomainCodes(cause)},
                               {"error_class", workshopErrorClass(cause)}};
  if (!step.empty()) attrs.emplace_back("preflight_step", step);
  logger.LogAttrs(log::Level::Warn, "工坊持久状态尚未收敛", attrs);
}

}  // namespace qb::desktop::service
