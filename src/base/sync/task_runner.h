// TaskRunner: at most a fixed number of threads that run posted functions in
// the order they were posted, for callbacks that must not run on the thread that hands
// them on (a timer's thread, a packet path) and that would otherwise each
// start a thread of their own. A thread starts when a function is posted
// and none is idle, so a runner that is never used costs no thread (and a
// process may still fork before its first post). Nothing is detached: Close (or the
// destructor) refuses later posts, lets the queued functions run and joins.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/sync/mutex.h"

namespace qb::sync {

class TaskRunner {
 public:
  explicit TaskRunner(std::size_t threads) : max_(threads == 0 ? 1 : threads) {}
  ~TaskRunner() { Close(); }
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // False once closed: f is dropped without running.
  bool Post(std::function<void()> f);

  // The most threads it runs at once.
  std::size_t MaximumThreads() const { return max_; }

  // Runs what is queued, then joins. Idempotent; never call it from one of
  // the runner's own functions.
  void Close();

 private:
  void work();

  sync::Mutex mu_;
  sync::CondVar ready_;
  const std::size_t max_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::size_t idle_ GUARDED_BY(mu_) = 0;
  std::vector<std::thread> threads_;         // guarded by mu_ until closed
  std::once_flag joined_;
};

}  // namespace qb::sync
