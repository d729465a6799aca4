// Waiting on a condition variable until a condition holds or a context
// ends, without polling: the context's end wakes the wait.
#pragma once

#include <atomic>
#include <memory>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/mutex.h"

namespace qb {

// Waits on cv, with lock held on entry and on return, until done() holds or
// ctx ends: nothing, or the context's error then. Whoever makes done() true
// notifies cv under the lock. On return the context's wake is through with
// cv and the mutex, so both may end with the caller. The lock is let go
// and taken again inside, which the thread-safety analysis cannot follow
// through a lock passed by reference: it holds for the caller, as on entry.
//
//   sync::UniqueLock lock(mu_);
//   QB_CHECK(WaitUntil(ctx, lock, cv_, [&]() REQUIRES(mu_) { return free_ > 0; }));
template <typename Pred>
Error WaitUntil(const Context& ctx, sync::UniqueLock& lock, sync::CondVar& cv, Pred done) NO_THREAD_SAFETY_ANALYSIS {
  if (done()) return {};
  if (Error err = ctx.Err()) return err;
  // Registered without the lock: an AfterFunc of an already ended context
  // runs right here and takes the lock itself. It notifies under the lock,
  // so the wake cannot fall between the check below and the wait.
  sync::Mutex* mu = &lock.mutex();
  auto woken = std::make_shared<std::atomic<bool>>(false);
  lock.Unlock();
  AfterFuncRegistration wake = AfterFunc(ctx, [mu, &cv, woken] {
    {
      sync::MutexLock held(*mu);
      cv.NotifyAll();
    }
    woken->store(true);
    woken->notify_all();
  });
  lock.Lock();
  Error result;
  while (!done()) {
    if (Error err = ctx.Err()) {
      result = err;
      break;
    }
    cv.Wait(lock);
  }
  // A wake that already started may still be waiting for the lock: it must
  // be through before the caller may destroy cv and the mutex.
  if (!wake.Stop() && !woken->load()) {
    lock.Unlock();
    woken->wait(false);
    lock.Lock();
    if (done()) return {};
    if (!result) result = ctx.Err();
  }
  return result;
}

}  // namespace qb
