// ThreadGroup: the threads a component starts, all joined by the component.
// Nothing is detached: the destructor asks every thread to stop (through its
// std::stop_token) and joins them.
#pragma once

#include <mutex>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/sync/mutex.h"

namespace qb::sync {

class ThreadGroup {
 public:
  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup();

  // Starts f on a new thread; f takes () or (std::stop_token), the token of
  // the whole group.
  template <typename F>
  void Go(F&& f) {
    sync::MutexLock lock(mu_);
    if constexpr (std::is_invocable_v<std::decay_t<F>&, std::stop_token>) {
      threads_.emplace_back(
          [fn = std::forward<F>(f), token = stop_.get_token()]() mutable { fn(token); });
    } else {
      threads_.emplace_back(std::forward<F>(f));
    }
  }

  // Asks every thread of the group to stop, including any started later;
  // does not wait.
  void RequestStop() { stop_.request_stop(); }
  std::stop_token StopToken() const { return stop_.get_token(); }

  // Waits for every thread started so far (and any they start meanwhile).
  // Must not be called from one of the group's threads.
  void Join();

 private:
  std::stop_source stop_;
  sync::Mutex mu_;
  std::vector<std::jthread> threads_ GUARDED_BY(mu_);
};

}  // namespace qb::sync
