#include "base/sync/worker_pool.h"

#include <algorithm>

namespace qb::sync {

WorkerPool::WorkerPool(std::size_t workers) {
  threads_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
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
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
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
      std::lock_guard lock(mu_);
      if (--busy_ == 0) done_.notify_all();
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
  std::lock_guard loop(loop_mu_);
  {
    std::lock_guard lock(mu_);
    body_ = &body;
    n_ = n;
    next_ = 0;
    ++generation_;
  }
  // The calling thread takes a share: a batch of n wakes n / grain - 1
  // workers at most, not the whole pool for a batch of two.
  const std::size_t helpers = std::min(shares - 1, threads_.size());
  if (helpers == threads_.size()) {
    wake_.notify_all();
  } else {
    for (std::size_t i = 0; i < helpers; ++i) wake_.notify_one();
  }
  runShare(body, n);
  // Every iteration has been claimed; wait for the workers still running one.
  std::unique_lock lock(mu_);
  done_.wait(lock, [&] { return busy_ == 0; });
  body_ = nullptr;
  n_ = 0;
}

}  // namespace qb::sync
