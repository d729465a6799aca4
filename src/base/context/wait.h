// Waiting on a condition variable until a condition holds or a context
// ends, without polling: the context's end wakes the wait.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/context/context.h"
#include "base/error/error.h"

namespace qb {

// Waits on cv, with lock held on entry and on return, until done() holds or
// ctx ends: nothing, or the context's error then. Whoever makes done() true
// notifies cv under the lock. On return the context's wake is through with
// cv and the mutex, so both may end with the caller.
//
//   std::unique_lock lock(mu_);
//   QB_CHECK(WaitUntil(ctx, lock, cv_, [&] { return free_ > 0; }));
template <typename Pred>
Error WaitUntil(const Context& ctx, std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Pred done) {
  if (done()) return {};
  if (Error err = ctx.Err()) return err;
  // Registered without the lock: an AfterFunc of an already ended context
  // runs right here and takes the lock itself. It notifies under the lock,
  // so the wake cannot fall between the check below and the wait.
  std::mutex* mu = lock.mutex();
  auto woken = std::make_shared<std::atomic<bool>>(false);
  lock.unlock();
  AfterFuncRegistration wake = AfterFunc(ctx, [mu, &cv, woken] {
    {
      std::lock_guard held(*mu);
      cv.notify_all();
    }
    woken->store(true);
    woken->notify_all();
  });
  lock.lock();
  Error result;
  while (!done()) {
    if (Error err = ctx.Err()) {
      result = err;
      break;
    }
    cv.wait(lock);
  }
  // A wake that already started may still be waiting for the lock: it must
  // be through before the caller may destroy cv and the mutex.
  if (!wake.Stop() && !woken->load()) {
    lock.unlock();
    woken->wait(false);
    lock.lock();
    if (done()) return {};
    if (!result) result = ctx.Err();
  }
  return result;
}

}  // namespace qb
