/*
 * Bounds one deployment run with timers that cancel its context, either at a fixed deadline or
 * after too long without progress. Progress reports and timer callbacks share the state under mu_:
 * a report refreshes last_progress_ and picks the idle budget, and checkInactivity() compares the
 * two. Whichever limit is hit first stamps ended_, which freezes the idle time that snapshot()
 * returns.
 */
#include "gamehost/deploy/deployment/deployment_clock.h"

namespace qb::gamehost::deployment {

std::shared_ptr<deploymentClock> startDeploymentClock(const Context& ctx, Time start, const Clock& clock) {
  std::shared_ptr<deploymentClock> c(new deploymentClock(clock));
  const Time now = clock.Now();
  if (start == Time{}) start = now;
  auto [run, cancel] = WithCancelCause(ctx);
  c->ctx_ = run;
  c->cancel_ = cancel;
  // The timers live inside the object, so a callback that captured a shared_ptr would keep the
  // clock alive through its own members.
  std::weak_ptr<deploymentClock> weak = c;
  const Duration remaining = SaturatingSub(start + kDeploymentHardBudget, now);
  // Nothing sees the clock or its context yet: the cancel below runs no
  // one's work under the lock.
  sync::MutexLock lock(c->mu_);
  c->last_progress_ = now;
  if (remaining <= Duration::zero()) {
    c->ended_ = now;
    c->cancel_(ErrDeploymentBudgetExceeded);
  }
  // The hard budget counts from the deployment's creation, so a resumed run
  // keeps the deadline of its first start (and one past it ends at once).
  c->deadline_ = clock.AfterFunc(remaining, [weak] {
    if (auto self = weak.lock()) {
      {
        sync::MutexLock l(self->mu_);
        if (self->ended_ == Time{}) self->ended_ = self->clock_.Now();
      }
      self->cancel_(ErrDeploymentBudgetExceeded);
    }
  });
  c->first_check_ = clock.AfterFunc(kDeploymentIdleBudget, [weak] {
    if (auto self = weak.lock()) self->checkInactivity();
  });
  c->arm();
  return c;
}

void deploymentClock::arm() {
  std::weak_ptr<deploymentClock> weak = weak_from_this();
  ticker_ = clock_.AfterFunc(kDeploymentWatchdogTick, [weak] {
    auto self = weak.lock();
    if (!self || self->checkInactivity()) return;
    // stop() sets stopped_ under this same mutex, so the ticker cannot be rearmed after stop() has
    // halted it.
    sync::MutexLock lock(self->mu_);
    if (!self->stopped_ && !self->ctx_.Err()) self->ticker_.Reset(kDeploymentWatchdogTick);
  });
}

deploymentClock::~deploymentClock() { cancel_(); }

void deploymentClock::record(Duration budget) {
  sync::MutexLock lock(mu_);
  if (ctx_.Err()) return;
  last_progress_ = clock_.Now();
  budget_ = budget;
}

void deploymentClock::step(std::string_view name, bool completed) {
  if (completed) {
    record(kDeploymentIdleBudget);
    return;
  }
  sync::MutexLock lock(mu_);
  if (ctx_.Err()) return;
  step_ = std::string(name);
}

bool deploymentClock::checkInactivity() {
  {
    sync::MutexLock lock(mu_);
    if (stopped_) return true;
    const Time now = clock_.Now();
    if (SaturatingSub(now, last_progress_) < budget_) return false;
    if (ended_ == Time{}) ended_ = now;
  }
  cancel_(ErrDeploymentBudgetExceeded);
  return true;
}

std::pair<std::string, Duration> deploymentClock::snapshot() const {
  sync::MutexLock lock(mu_);
  const Time until = ended_ != Time{} ? ended_ : clock_.Now();
  Duration idle = SaturatingSub(until, last_progress_);
  // A report can land after ended_ is stamped but before the context is cancelled, which puts
  // last_progress_ past ended_; such a negative idle time becomes zero.
  if (idle < Duration::zero()) idle = Duration::zero();
  return {step_, idle};
}

void deploymentClock::stop() {
  // Cancelling comes before taking mu_, because it may run other work that calls back into this
  // clock.
  cancel_();
  sync::MutexLock lock(mu_);
  stopped_ = true;
  if (ended_ == Time{}) ended_ = clock_.Now();
  deadline_.Stop();
  first_check_.Stop();
  ticker_.Stop();
}

}  // namespace qb::gamehost::deployment
