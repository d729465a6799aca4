// A context that ends at a deadline with a cause of the caller's, for budgets
// whose expiry must be told apart from any other cancellation (a start that
// ran out of its time, not one whose command was cancelled).
#pragma once

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/clock.h"
#include "base/time/time.h"

namespace qb {

// Ends at deadline, measured on clock, with cause as its Cause (a deadline
// already past ends it at once). The timer belongs to the value; Release
// stops it and ends the context.
struct CausedDeadline {
  Context ctx;
  CancelCauseFunc cancel;
  Timer timer;
  void Release() {
    timer.Stop();
    cancel();
  }
};

CausedDeadline WithDeadlineCause(const Context& parent, Time deadline, const Clock& clock, const Error& cause);

}  // namespace qb
