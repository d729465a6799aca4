// Flushes of written files on a few threads, a batch at a time, while the
// writer goes on with the next batch. Where the file system keeps no
// journal, each flush waits for its own writes of the file's data, its
// inode and its directory and for the disk's cache flush; several at once
// let the disk take them together instead of one after the other. Each
// file is still flushed before anything that depends on it is done: the
// writer gets a batch back only once every flush of it has returned.
//
//   batchFlusher<unflushedPrivateFile> flusher(flushModPrivateFile);
//   QB_CHECK(flusher.start(std::move(batch)).err);   // the batch before it, flushed
//   QB_CHECK(flusher.wait().err);                      // the last one
#pragma once

#include <cstddef>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/sync/worker_pool.h"

namespace qb::modmanager::executor {

// Flushes under way at once.
inline constexpr std::size_t kFlushThreads = 4;
// Written files wait open for their flush in batches of this many, one batch
// being flushed while the next is written: 64 open at most, few enough for
// the open-file limit of 1024 beside the held directories.
inline constexpr std::size_t kFlushBatch = 32;

template <class Item>
class batchFlusher {
 public:
  // A batch handed back: its items, in their order, and the first error of
  // their flushes (none when all passed).
  struct flushed {
    std::vector<Item> items;
    Error err;
  };

  explicit batchFlusher(std::function<Error(Item&)> flush, std::size_t threads = kFlushThreads)
      : flush_(std::move(flush)), pool_(threads - 1) {}
  ~batchFlusher() { (void)wait(); }
  batchFlusher(const batchFlusher&) = delete;
  batchFlusher& operator=(const batchFlusher&) = delete;

  // Waits for the batch under way, then starts on batch; answers the batch
  // waited for.
  flushed start(std::vector<Item> batch) {
    flushed done = wait();
    flushing_ = std::move(batch);
    errors_.assign(flushing_.size(), Error());
    thread_ = std::jthread([this] {
      pool_.ParallelFor(flushing_.size(), [this](std::size_t i) { errors_[i] = flush_(flushing_[i]); });
    });
    return done;
  }

  // Waits for the batch under way and answers it (empty when none).
  flushed wait() {
    if (thread_.joinable()) thread_.join();
    flushed done;
    for (Error& e : errors_) {
      if (e) {
        done.err = std::move(e);
        break;
      }
    }
    errors_.clear();
    done.items = std::move(flushing_);
    flushing_.clear();
    return done;
  }

 private:
  std::function<Error(Item&)> flush_;
  sync::WorkerPool pool_;
  std::vector<Item> flushing_;
  std::vector<Error> errors_;
  std::jthread thread_;
};

}  // namespace qb::modmanager::executor
