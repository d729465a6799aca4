// WorkerPool: a fixed set of threads that run the iterations of one loop
// together (ParallelFor), for work split into independent pieces, such as
// the packets of a batch encrypted at the same time. The calling thread
// takes part, so a pool of N workers runs N + 1 pieces at once. Nothing is
// allocated per loop. One loop at a time: ParallelFor calls from several
// threads are run one after the other.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "base/sync/mutex.h"

namespace qb::sync {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t workers);
  ~WorkerPool();  // stops and joins the workers
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs body(i) for every i in [0, n) and returns when all have returned.
  // Each thread taking part is given work for at least `grain` iterations:
  // a loop of n wakes at most n / grain - 1 workers, and one of no more
  // than 2 * grain - 1 runs on the calling thread alone, where waking a
  // worker would cost more than the iterations it takes over.
  void ParallelFor(std::size_t n, const std::function<void(std::size_t)>& body, std::size_t grain = 1);

  std::size_t Workers() const { return threads_.size(); }

 private:
  void work();
  void runShare(const std::function<void(std::size_t)>& body, std::size_t n);

  sync::Mutex loop_mu_;  // one loop at a time: serializes ParallelFor, guards no member
  sync::Mutex mu_;
  sync::CondVar wake_;
  sync::CondVar done_;
  const std::function<void(std::size_t)>* body_ GUARDED_BY(mu_) = nullptr;
  std::size_t n_ GUARDED_BY(mu_) = 0;
  std::atomic<std::size_t> next_{0};
  std::size_t busy_ GUARDED_BY(mu_) = 0;
  std::uint64_t generation_ GUARDED_BY(mu_) = 0;
  bool stop_ GUARDED_BY(mu_) = false;
  std::vector<std::jthread> threads_;
};

}  // namespace qb::sync
