// Once: runs an action exactly once, however many threads ask.
#pragma once

#include <atomic>
#include <utility>

#include "base/sync/mutex.h"

namespace qb::sync {

class Once {
 public:
  // Runs f if no earlier Do has completed; concurrent callers wait until the
  // running one returns. If f throws, a later Do tries again.
  template <typename F>
  void Do(F&& f) {
    if (done_.load(std::memory_order_acquire)) return;
    sync::MutexLock lock(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    std::forward<F>(f)();
    done_.store(true, std::memory_order_release);
  }
  bool Done() const { return done_.load(std::memory_order_acquire); }

 private:
  // Held while f runs, so that concurrent callers wait for it; it guards no
  // member (done_ is read without it).
  sync::Mutex mu_;
  std::atomic<bool> done_{false};
};

}  // namespace qb::sync
