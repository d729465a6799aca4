// Keeps at most one device control session running, for one profile at a
// time, on a thread of its own; switched through the ControlRuntime role by
// the state actor, the request dispatcher and the room switch manager.
//
//   ControlSupervisor supervisor(client);
//   QB_CHECK(supervisor.Activate(profileID));   // returns without waiting
//   (void)supervisor.Deactivate(profileID);     // cancels and waits
//   (void)supervisor.Drain(ctx);                // at stop: no thread left
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/mutex.h"
#include "base/chan/signal.h"
#include "desktop/service/controlchannel/control_channel.h"

namespace qb::desktop::service {

// The switch of the device control session.
class ControlRuntime {
 public:
  virtual ~ControlRuntime() = default;
  virtual Error Activate(std::string_view profileID) = 0;
  virtual Error Deactivate(std::string_view profileID) = 0;
};

class ControlSupervisor final : public ControlRuntime {
 public:
  // Idle. The runner must outlive the supervisor's sessions.
  explicit ControlSupervisor(std::shared_ptr<ControlRunner> runner);
  ControlSupervisor(const ControlSupervisor&) = delete;
  ControlSupervisor& operator=(const ControlSupervisor&) = delete;
  // Drains.
  ~ControlSupervisor() override;

  // Starts the profile's session unless it is already running; any other
  // session is stopped first. Does not wait for the session to connect.
  Error Activate(std::string_view profileID) override;
  // Stops the session when it is the profile's; always succeeds.
  Error Deactivate(std::string_view profileID) override;
  // Stops the session and waits for its thread; always succeeds. The wait
  // is as long as the runner takes to return once cancelled.
  Error Drain(const Context& ctx);

  // The error with which the current session ended on its own, if it did.
  Error TerminalError() const;

 private:
  struct sessionRun;
  // Entered and left holding lock (over mutex_); releases it while waiting.
  void stopLocked(sync::UniqueLock& lock) REQUIRES(mutex_);

  std::shared_ptr<ControlRunner> runner_;
  mutable sync::Mutex mutex_;
  std::string profileID_ GUARDED_BY(mutex_);
  // What it points to (cancel, done and thread) is reached through it under
  // mutex_ too (the analysis takes no mark for what a smart pointer points to).
  std::shared_ptr<sessionRun> current_ GUARDED_BY(mutex_);
  Error terminalError_ GUARDED_BY(mutex_);
  int stopping_ GUARDED_BY(mutex_) = 0;  // stops waiting for their session
  sync::CondVar stopped_;                // a stop has finished waiting
};

}  // namespace qb::desktop::service
