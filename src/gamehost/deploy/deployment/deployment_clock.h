// The clock of one deployment run: a hard deadline 12 hours after the
// deployment was created (kept across resumes) and an inactivity watchdog
// that cancels the run once nothing has moved for 15 minutes (30 while
// SteamCMD bootstraps). Every part of the pipeline that makes progress
// tells the clock; when the run is cancelled for either reason its cause is
// ErrDeploymentBudgetExceeded and snapshot() says where it stood.
//
//   auto clock = startDeploymentClock(ctx, record.CreatedAt, *parts.Clock);
//   ... work under clock->ctx(), calling clock->progress() ...
//   clock->stop();
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/mutex.h"
#include "base/time/clock.h"

namespace qb::gamehost::deployment {

inline const Error ErrDeploymentBudgetExceeded = Error::New("deployment budget elapsed without completion");

inline constexpr Duration kDeploymentHardBudget = std::chrono::hours(12);
inline constexpr Duration kDeploymentIdleBudget = std::chrono::minutes(15);
inline constexpr Duration kDeploymentSteamBootstrapIdleBudget = std::chrono::minutes(30);
inline constexpr Duration kDeploymentWatchdogTick = std::chrono::seconds(60);

// Thread-safe. The watchdog runs on the clock's timers; stop() ends them.
class deploymentClock : public std::enable_shared_from_this<deploymentClock> {
 public:
  // The run context: every step of the run works under it.
  const Context& ctx() const { return ctx_; }

  void progress() { record(kDeploymentIdleBudget); }
  void steamBootstrap() { record(kDeploymentSteamBootstrapIdleBudget); }
  void localActivity() { record(kDeploymentIdleBudget); }
  // A starting step becomes the current step; a completed one is progress.
  void step(std::string_view name, bool completed);
  // The current step and how long the run has been idle (until it ended).
  std::pair<std::string, Duration> snapshot() const;

  // Cancels the run context without a cause and ends the watchdog. Once.
  void stop();

  ~deploymentClock();

 private:
  friend std::shared_ptr<deploymentClock> startDeploymentClock(const Context&, Time, const Clock&);
  explicit deploymentClock(const Clock& clock) : clock_(clock) {}
  void record(Duration budget);
  // Cancels the run when it idled past its budget; true when it did.
  bool checkInactivity();
  void arm() REQUIRES(mu_);

  const Clock& clock_;
  Context ctx_;
  CancelCauseFunc cancel_;
  mutable sync::Mutex mu_;
  Time last_progress_ GUARDED_BY(mu_);
  Duration budget_ GUARDED_BY(mu_) = kDeploymentIdleBudget;
  std::string step_ GUARDED_BY(mu_);
  Time ended_ GUARDED_BY(mu_){};
  bool stopped_ GUARDED_BY(mu_) = false;
  Timer deadline_ GUARDED_BY(mu_);
  Timer first_check_ GUARDED_BY(mu_);
  Timer ticker_ GUARDED_BY(mu_);
};

// Starts the clock of a run whose deployment was created at start (zero:
// now). The clock must be stopped when the run ends.
std::shared_ptr<deploymentClock> startDeploymentClock(const Context& ctx, Time start, const Clock& clock);

}  // namespace qb::gamehost::deployment
