// A deadline whose timer is armed only when the work turns out to wait: for
// work that nearly always ends long before its deadline (a local request
// answered in microseconds), which would otherwise arm and stop a timer on
// the clock's shared queue each time.
#pragma once

#include <memory>
#include <utility>

#include "base/context/context.h"
#include "base/time/clock.h"
#include "base/time/time.h"

namespace qb {

// The timer of a WithDeadlineArmedLater context. Arm arms it for what is
// left of the deadline (ending the context at once when nothing is left);
// only the first call counts, from any thread, and none once the context has
// ended. An empty one arms nothing.
class DeadlineArm {
 public:
  DeadlineArm() = default;
  explicit DeadlineArm(std::weak_ptr<basedetail::CancelState> s) : state_(std::move(s)) {}
  void Arm() const;

 private:
  std::weak_ptr<basedetail::CancelState> state_;
};

// WithDeadline without a timer until arm.Arm(). Err and Cause read the clock
// until then, so whoever asks sees the context end at its deadline; what
// waits for Done, an AfterFunc or a child ends at the deadline only once the
// timer is armed, so the caller arms it as soon as the work may wait. A
// parent's earlier deadline stays in force.
struct LateDeadline {
  Context ctx;
  CancelFunc cancel;
  DeadlineArm arm;
};
LateDeadline WithDeadlineArmedLater(const Context& parent, Time deadline, const Clock& clock);

}  // namespace qb
