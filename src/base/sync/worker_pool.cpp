#include "base/sync/worker_pool.h"

#include <algorithm>

namespace qb::sync {

WorkerPool::WorkerPool(std::size_t workers) {
  threads_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
  {
    sync::MutexLock lock(mu_);
    stop_ = true;
  }
  wake_.NotifyAll();
  threads_.clear();  // joins
}

void WorkerPool::runShare(const std::function<void(std::size_t)>& body, std::size_t n) {
  // Iterations are handed out one at a time, so a slow piece does not hold
  // up the pieces queued behind it on the same thread.
  for (std::size_t i = next_.fetch_add(1); i < n; i = next_.fetch_add(1)) body(i);
}

void WorkerPool::work() {
  std::uint64_t seen = 0;
  for (;;) {
    const std::function<void(std::size_t)>* body = nullptr;
    std::size_t n = 0;
    {
      sync::UniqueLock lock(mu_);
      wake_.Wait(lock, [&]() REQUIRES(mu_) { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      // A worker that wakes after its loop has ended joins nothing.
      if (body_ == nullptr) continue;
      body = body_;
      n = n_;
      ++busy_;
    }
    runShare(*body, n);
    {
      sync::MutexLock lock(mu_);
      if (--busy_ == 0) done_.NotifyAll();
    }
  }
}

void WorkerPool::ParallelFor(std::size_t n, const std::function<void(std::size_t)>& body, std::size_t grain) {
  if (n == 0) return;
  const std::size_t shares = n / std::max<std::size_t>(grain, 1);
  if (shares <= 1 || threads_.empty()) {
    for (std::size_t i = 0; i < n; ++i) body(i);
    return;
  }
  sync::MutexLock loop(loop_mu_);
  {
    sync::MutexLock lock(mu_);
    body_ = &body;
    n_ = n;
    next_ = 0;
    ++generation_;
  }
  // The calling thread takes a share: a batch of n wakes n / grain - 1
  // workers at most, not the whole pool for a batch of two.
  const std::size_t helpers = std::min(shares - 1, threads_.size());
  if (helpers == threads_.size()) {
    wake_.NotifyAll();
  } else {
    for (std::size_t i = 0; i < helpers; ++i) wake_.NotifyOne();
  }
  runShare(body, n);
  // Every iteration has been claimed; wait for the workers still running one.
  sync::UniqueLock lock(mu_);
  done_.Wait(lock, [&]() REQUIRES(mu_) { return busy_ == 0; });
  body_ = nullptr;
  n_ = 0;
}

}  // namespace qb::sync
