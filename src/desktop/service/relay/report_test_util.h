// For the tests of this folder: how a fake device API report answers, as
// the test scripts it.
#pragma once

#include <string>

#include "base/context/context.h"
#include "base/context/wait.h"
#include "base/error/error.h"
#include "base/sync/mutex.h"

namespace qb::desktop::service::testutil {

struct scriptedReport {
  // Called with lock held on mu once the fake has recorded the call, and
  // returns with it held: wakes the test, then hangs (ignoring its context
  // too) while hang is set, waits for the context's end (without the lock)
  // when block is set, or fails with failure when fail is set.
  Error answer(sync::UniqueLock& lock, const Context& ctx, const std::string& failure) REQUIRES(mu) {
    cv.NotifyAll();
    if (hang) {
      // A call that does not honour its context either.
      cv.Wait(lock, [&]() REQUIRES(mu) { return !hang; });
      return Error::New("device API timed out");
    }
    if (block) return WaitUntil(ctx, lock, cv, [] { return false; });
    return fail ? Error::New(failure) : Error();
  }

  sync::Mutex mu;
  sync::CondVar cv;
  bool block GUARDED_BY(mu) = false;
  bool hang GUARDED_BY(mu) = false;
  bool fail GUARDED_BY(mu) = false;
};

}  // namespace qb::desktop::service::testutil
