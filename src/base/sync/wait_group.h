// WaitGroup: waits for a counted set of tasks to finish.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/sync/mutex.h"

namespace qb::sync {

class WaitGroup {
 public:
  // Adds delta (may be negative) to the count of running tasks. The count
  // going below zero is a programming error and aborts.
  void Add(int64_t delta = 1);
  void Done() { Add(-1); }
  // Blocks until the count is zero.
  void Wait();

 private:
  sync::Mutex mu_;
  sync::CondVar cv_;
  int64_t count_ GUARDED_BY(mu_) = 0;
};

}  // namespace qb::sync
