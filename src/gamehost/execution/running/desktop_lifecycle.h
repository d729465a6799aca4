// The desktop lifecycle mutex that keeps desktop-initiated work (drains,
// binding resets) apart from the occurrence scheduler's passes; apart from
// the drain itself (desktop_drain.h) so that the running road holds one
// without the journal's headers.
#pragma once

#include <functional>
#include <mutex>

#include "base/context/context.h"
#include "base/error/error.h"

namespace qb::gamehost::execution::running {

// The desktop lifecycle mutex of one execution assembly. Not re-entrant: work
// run inside WithDesktopDrain never calls it again.
class DesktopLifecycle {
 public:
  using Work = std::function<Error(const Context&)>;
  // Takes the mutex (waiting for it), then runs the work unless ctx has
  // ended meanwhile (its cause is returned, nothing runs).
  Error WithDesktopDrain(const Context& ctx, const Work& work);
  // For process observation, which never waits: the held lock, or an empty
  // one while a drain, a reset or an occurrence pass runs.
  std::unique_lock<std::mutex> TryHold();

 private:
  std::mutex mutex_;
};

}  // namespace qb::gamehost::execution::running
