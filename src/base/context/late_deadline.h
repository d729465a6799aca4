// A deadline whose timer is armed only when the work turns out to wait: for
// work that nearly always ends long before its deadline (a local request
// answered in microseconds), which would otherwise arm and stop a timer on
// the clock's shared queue each time.
#pragma once

#include <cstdint>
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
  // use: which use of a kept context (LateDeadlineSlot) this arms; an arm of
  // an earlier use arms nothing.
  explicit DeadlineArm(std::weak_ptr<basedetail::CancelState> s, std::uint64_t use = 0)
      : state_(std::move(s)), use_(use) {}
  void Arm() const;

 private:
  std::weak_ptr<basedetail::CancelState> state_;
  std::uint64_t use_ = 0;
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

// WithDeadlineArmedLater for one thread that makes such contexts of one
// parent one after another (a session's reader, a context a request). Give
// ends a context as its cancel would; but one that nothing holds any more,
// that did not end and on which nothing waits, registered or was armed (a
// request answered at once) stays linked to the parent and is the next
// Take's context, with that one's deadline. Nothing can tell the two apart:
// whoever held the old one let go of it. Not safe for use from two threads
// at once; the slot's destruction ends what it kept.
class LateDeadlineSlot {
 public:
  LateDeadlineSlot(Context parent, const Clock& clock);
  ~LateDeadlineSlot();
  LateDeadlineSlot(const LateDeadlineSlot&) = delete;
  LateDeadlineSlot& operator=(const LateDeadlineSlot&) = delete;

  LateDeadline Take(Time deadline);
  // Takes the one Take handed out last (ctx, cancel and arm with it).
  void Give(LateDeadline&& used);

 private:
  const Context parent_;
  const Clock& clock_;
  // The context handed out last (its node), while it may be kept.
  std::shared_ptr<basedetail::ContextNode> kept_;
};

}  // namespace qb
