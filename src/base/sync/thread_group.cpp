#include "base/sync/thread_group.h"

namespace qb::sync {

ThreadGroup::~ThreadGroup() {
  RequestStop();
  Join();
}

void ThreadGroup::Join() {
  for (;;) {
    std::vector<std::jthread> batch;
    {
      sync::MutexLock lock(mu_);
      if (threads_.empty()) return;
      batch.swap(threads_);
    }
    // Joined outside the lock: a thread of the group may still call Go.
    for (std::jthread& t : batch) t.join();
  }
}

}  // namespace qb::sync
