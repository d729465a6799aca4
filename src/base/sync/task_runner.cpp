/*
 * Post queues functions under mu_ and threads in work take them from the front, until Close has
 * been called and the queue is empty.
 */
#include "base/sync/task_runner.h"

namespace qb::sync {

bool TaskRunner::Post(std::function<void()> f) {
  {
    sync::MutexLock lock(mu_);
    if (closed_) return false;
    queue_.push_back(std::move(f));
    // With one idle thread and two queued functions, 1 < 2 starts another thread, if below max_.
    if (idle_ < queue_.size() && threads_.size() < max_) threads_.emplace_back([this] { work(); });
  }
  ready_.NotifyOne();
  return true;
}

void TaskRunner::Close() {
  {
    sync::MutexLock lock(mu_);
    closed_ = true;
  }
  ready_.NotifyAll();
  std::call_once(joined_, [&] {
    // Closed: no thread starts any more, so the list is read unlocked.
    for (auto& t : threads_) t.join();
  });
}

void TaskRunner::work() {
  for (;;) {
    std::function<void()> f;
    {
      sync::UniqueLock lock(mu_);
      ++idle_;
      ready_.Wait(lock, [&]() REQUIRES(mu_) { return closed_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) return;  // closed and drained
      f = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs unlocked, so f may itself call Post.
    f();
  }
}

}  // namespace qb::sync
