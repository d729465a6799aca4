#include "desktop/service/controlchannel/control_supervisor.h"

namespace qb::desktop::service {

struct ControlSupervisor::sessionRun {
  CancelCauseFunc cancel;
  sync::Signal done;
  std::thread thread;
  // Set under the supervisor's mutex when the runner has returned, with the
  // terminal error: done closes only after the lock is released, so an
  // Activate in between must not take the ended session for a running one.
  bool ended = false;
};

ControlSupervisor::ControlSupervisor(std::shared_ptr<ControlRunner> runner) : runner_(std::move(runner)) {}

ControlSupervisor::~ControlSupervisor() { (void)Drain(Background()); }

Error ControlSupervisor::Activate(std::string_view profileID) {
  if (profileID.empty()) return Error::New("control profile ID is required");
  std::unique_lock lock(mutex_);
  // A stop releases the lock while it waits, so another Activate may have
  // stored a session meanwhile, or a session may still be winding down:
  // stop the first and wait for the second, so that at most one runs.
  for (;;) {
    if (current_) {
      if (profileID_ == profileID && !current_->ended) return {};
      stopLocked(lock);
    } else if (stopping_ > 0) {
      stopped_.wait(lock);
    } else {
      break;
    }
  }
  auto [ctx, cancel] = WithCancelCause(Background());
  auto run = std::make_shared<sessionRun>();
  run->cancel = cancel;
  profileID_ = std::string(profileID);
  current_ = run;
  terminalError_ = {};
  run->thread = std::thread([this, run = run.get(), ctx = ctx, profile = profileID_] {
    Error err = runner_->Run(ctx, profile);
    {
      std::lock_guard inner(mutex_);
      if (current_.get() == run && !ctx.Err()) terminalError_ = err;
      run->ended = true;
    }
    run->done.Close();
  });
  return {};
}

Error ControlSupervisor::Deactivate(std::string_view profileID) {
  std::unique_lock lock(mutex_);
  if (current_ && profileID_ == profileID) stopLocked(lock);
  return {};
}

Error ControlSupervisor::Drain(const Context&) {
  std::unique_lock lock(mutex_);
  stopLocked(lock);
  return {};
}

Error ControlSupervisor::TerminalError() const {
  std::lock_guard lock(mutex_);
  return terminalError_;
}

void ControlSupervisor::stopLocked(std::unique_lock<std::mutex>& lock) {
  if (!current_) return;
  std::shared_ptr<sessionRun> run = std::move(current_);
  current_.reset();
  profileID_.clear();
  run->cancel(ErrCanceled);
  ++stopping_;
  lock.unlock();
  run->done.Wait();
  if (run->thread.joinable()) run->thread.join();
  lock.lock();
  --stopping_;
  stopped_.notify_all();
}

}  // namespace qb::desktop::service
