// For the tests of this folder: how a fake device API report answers, as
// the test scripts it.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"

namespace qb::desktop::service::testutil {

struct scriptedReport {
  // Called with lock held on mu once the fake has recorded the call: wakes
  // the test, then hangs (ignoring its context too) while hang is set,
  // waits for the context's end when block is set, or fails with failure
  // when fail is set.
  Error answer(std::unique_lock<std::mutex>& lock, const Context& ctx, const std::string& failure) {
    cv.notify_all();
    if (hang) {
      // A call that does not honour its context either.
      cv.wait(lock, [&] { return !hang; });
      return Error::New("device API timed out");
    }
    if (block) {
      lock.unlock();
      ctx.Done().Wait();
      return ctx.Err();
    }
    return fail ? Error::New(failure) : Error();
  }

  std::mutex mu;
  std::condition_variable cv;
  bool block = false;  // guarded by mu
  bool hang = false;   // guarded by mu
  bool fail = false;   // guarded by mu
};

}  // namespace qb::desktop::service::testutil
