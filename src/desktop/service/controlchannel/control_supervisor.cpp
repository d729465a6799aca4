#include "desktop/service/controlchannel/control_supervisor.h"

namespace qb::desktop::service {

struct ControlSupervisor::sessionRun {
  CancelCauseFunc cancel;
  sync::Signal done;
  std::thread thread;
  // Set under the supervisor's mutex when the runner has returned, with the
  // terminal error: done closes only after the lock is released, so an
  // Activate in between must not take the ended session for a running one.
  // (A mark cannot name the supervisor's mutex from here.)
  bool ended = false;
};

namespace {

// Lets lock go while the stopped session's thread ends, then takes it back,
// as a condition variable's wait does; the analysis cannot follow a lock
// released through a reference, so the caller is checked as holding it
// throughout.
void waitReleased(sync::UniqueLock& lock, sync::Signal& done, std::thread& thread) NO_THREAD_SAFETY_ANALYSIS {
  lock.Unlock();
  done.Wait();
  if (thread.joinable()) thread.join();
  lock.Lock();
}

}  // namespace

ControlSupervisor::ControlSupervisor(std::shared_ptr<ControlRunner> runner) : runner_(std::move(runner)) {}

ControlSupervisor::~ControlSupervisor() { (void)Drain(Background()); }

Error ControlSupervisor::Activate(std::string_view profileID) {
  if (profileID.empty()) return Error::New("control profile ID is required");
  sync::UniqueLock lock(mutex_);
  // A stop releases the lock while it waits, so another Activate may have
  // stored a session meanwhile, or a session may still be winding down:
  // stop the first and wait for the second, so that at most one runs.
  for (;;) {
    if (current_) {
      if (profileID_ == profileID && !current_->ended) return {};
      stopLocked(lock);
    } else if (stopping_ > 0) {
      stopped_.Wait(lock);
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
      sync::MutexLock inner(mutex_);
      if (current_.get() == run && !ctx.Err()) terminalError_ = err;
      run->ended = true;
    }
    run->done.Close();
  });
  return {};
}

Error ControlSupervisor::Deactivate(std::string_view profileID) {
  sync::UniqueLock lock(mutex_);
  if (current_ && profileID_ == profileID) stopLocked(lock);
  return {};
}

Error ControlSupervisor::Drain(const Context&) {
  sync::UniqueLock lock(mutex_);
  stopLocked(lock);
  return {};
}

Error ControlSupervisor::TerminalError() const {
  sync::MutexLock lock(mutex_);
  return terminalError_;
}

void ControlSupervisor::stopLocked(sync::UniqueLock& lock) {
  if (!current_) return;
  std::shared_ptr<sessionRun> run = std::move(current_);
  current_.reset();
  profileID_.clear();
  run->cancel(ErrCanceled);
  ++stopping_;
  waitReleased(lock, run->done, run->thread);
  --stopping_;
  stopped_.NotifyAll();
}

}  // namespace qb::desktop::service
