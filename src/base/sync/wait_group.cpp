/*
 * Add changes the count under mu_ and, at zero, wakes every thread blocked in Wait.
 */
#include "base/sync/wait_group.h"

#include <cstdio>
#include <cstdlib>

namespace qb::sync {

void WaitGroup::Add(int64_t delta) {
  sync::MutexLock lock(mu_);
  count_ += delta;
  if (count_ < 0) {
    std::fputs("sync: negative WaitGroup counter\n", stderr);
    std::abort();
  }
  if (count_ == 0) cv_.NotifyAll();
}

void WaitGroup::Wait() {
  sync::UniqueLock lock(mu_);
  // Returns at once if the count is already zero.
  cv_.Wait(lock, [this]() REQUIRES(mu_) { return count_ == 0; });
}

}  // namespace qb::sync
