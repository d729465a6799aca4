// The desktop lifecycle mutex that keeps desktop-initiated work (drains,
// binding resets) apart from the occurrence scheduler's passes; apart from
// the drain itself (desktop_drain.h) so that the running road holds one
// without the journal's headers.
#pragma once

#include <functional>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/mutex.h"

namespace qb::gamehost::execution::running {

// The desktop lifecycle mutex of one execution assembly. Not re-entrant: work
// run inside WithDesktopDrain never calls it again. The mutex keeps actions
// apart and guards no data of its own.
class DesktopLifecycle {
 public:
  using Work = std::function<Error(const Context&)>;
  // Takes the mutex (waiting for it), then runs the work unless ctx has
  // ended meanwhile (its cause is returned, nothing runs).
  Error WithDesktopDrain(const Context& ctx, const Work& work) EXCLUDES(mutex_);
  // For process observation, which never waits: it tries the mutex with a
  // deferred sync::UniqueLock and skips its pass while a drain, a reset or
  // an occurrence pass holds it.
  sync::Mutex& Mutex() RETURN_CAPABILITY(mutex_) { return mutex_; }

 private:
  sync::Mutex mutex_;
};

}  // namespace qb::gamehost::execution::running
