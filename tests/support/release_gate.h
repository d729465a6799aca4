#pragma once

// A gate a held party (a fake's handler, an engine's call) waits on until the
// test opens it: the subject then stays at its point however the threads are
// scheduled, and nothing is decided by a sleep.
//
//   test::ReleaseGate release;
//   handler = [&] { release.Wait(); ... };
//   // Opens the gate if the test never gets to, so that a subject that holds
//   // the test fails its checks instead of hanging it.
//   std::jthread failsafe([&](std::stop_token stop) { release.OpenAfter(stop, 60s); });
//   ... checks while the handler is held ...
//   release.Open();

#include <chrono>
#include <stop_token>

#include "base/sync/mutex.h"

namespace qb::test {

class ReleaseGate {
 public:
  void Open() EXCLUDES(mu_) {
    {
      sync::MutexLock lock(mu_);
      open_ = true;
    }
    cv_.NotifyAll();
  }
  // Until the gate is open.
  void Wait() EXCLUDES(mu_) {
    sync::UniqueLock lock(mu_);
    cv_.Wait(lock, std::stop_token(), [&]() REQUIRES(mu_) { return open_; });
  }
  // Until the gate is open or bound has passed; whether it is open. The
  // bound keeps a held party from outliving a test that failed before its
  // Open.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> bound) EXCLUDES(mu_) {
    sync::UniqueLock lock(mu_);
    return cv_.WaitFor(lock, std::stop_token(), bound, [&]() REQUIRES(mu_) { return open_; });
  }
  // The failsafe: returns at once when the gate is opened or stop is
  // requested, and opens the gate itself once bound has passed without
  // either; true exactly when it opened it.
  template <class Rep, class Period>
  bool OpenAfter(std::stop_token stop, std::chrono::duration<Rep, Period> bound) EXCLUDES(mu_) {
    {
      sync::UniqueLock lock(mu_);
      if (cv_.WaitFor(lock, stop, bound, [&]() REQUIRES(mu_) { return open_; }) || stop.stop_requested()) {
        return false;
      }
      open_ = true;
    }
    cv_.NotifyAll();
    return true;
  }

 private:
  sync::Mutex mu_;
  sync::StoppableCondVar cv_;  // the failsafe's wait also ends at a stop request
  bool open_ GUARDED_BY(mu_) = false;
};

}  // namespace qb::test
