#include "base/context/context.h"
#include "base/context/call_gate.h"
#include "base/context/caused_deadline.h"
#include "base/context/handover_lock.h"
#include "base/context/late_deadline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context/wait.h"
#include "base/sync/mutex.h"
#include "base/sync/thread_group.h"

namespace qb {
namespace {

using namespace std::chrono_literals;

inline const ContextKey<std::string> kUser{"user"};
inline const ContextKey<std::string> kTrace{"trace"};
inline const ContextKey<int> kAttempt{"attempt"};

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(Cause(bg));
  EXPECT_EQ(chan::Select(DoneCase(bg, [] { FAIL(); }), chan::Default()), 1u);
}

TEST(ContextTest, CancelReachesGrandchildrenOnlyDownwards) {
  ManualClock clock;
  auto [root, cancel_root] = WithCancel(Background());
  auto [mid, cancel_mid] = WithCancel(WithValue(root, kUser, "ann"));
  auto [leaf, cancel_leaf] = WithTimeout(mid, 1h, clock);
  Context leaf_value = WithValue(leaf, kAttempt, 2);
  auto [sibling, cancel_sibling] = WithCancel(root);

  // A thread blocked on the deepest context wakes when the root is canceled.
  std::thread waiter([done = leaf_value.Done()] { done.Wait(); });

  cancel_leaf();
  EXPECT_EQ(leaf.Err(), ErrCanceled);
  EXPECT_FALSE(mid.Err());  // cancellation does not travel upwards

  auto [fresh_leaf, cancel_fresh] = WithCancel(mid);
  cancel_root();
  waiter.join();
  for (const Context& c : {root, mid, sibling, fresh_leaf, leaf_value}) {
    EXPECT_TRUE(Is(c.Err(), ErrCanceled));
    EXPECT_TRUE(c.Done().Closed());
  }
  // A child of an ended context starts out ended.
  auto [late, cancel_late] = WithCancel(mid);
  EXPECT_EQ(late.Err(), ErrCanceled);
  // The canceled deadline context released its timer.
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(ContextTest, CauseSurvivesWrappingAndReachesChildren) {
  const Error ErrPeerGone = Error::New("peer gone");
  auto [ctx, cancel] = WithCancelCause(Background());
  auto [child, cancel_child] = WithCancel(ctx);
  EXPECT_FALSE(Cause(ctx));
  cancel(Errorf("control session: %w", ErrPeerGone));
  cancel(Error::New("too late"));  // only the first cancel counts
  EXPECT_EQ(ctx.Err(), ErrCanceled);
  EXPECT_EQ(child.Err(), ErrCanceled);
  EXPECT_TRUE(Is(Cause(ctx), ErrPeerGone));
  EXPECT_TRUE(Is(Cause(child), ErrPeerGone));
  EXPECT_EQ(Cause(ctx).Message(), "control session: peer gone");

  auto [plain, cancel_plain] = WithCancelCause(Background());
  cancel_plain();
  EXPECT_EQ(Cause(plain), ErrCanceled);
}

TEST(ContextTest, DeadlineWithCauseEndsWithItsCauseAndReleases) {
  ManualClock clock;
  const Error ErrBudget = Error::New("budget spent");
  CausedDeadline budget = WithDeadlineCause(Background(), clock.Now() + 10s, clock, ErrBudget);
  clock.Advance(10s - 1ns);
  EXPECT_FALSE(budget.ctx.Err());
  clock.Advance(1ns);
  EXPECT_EQ(budget.ctx.Err(), ErrCanceled);
  EXPECT_EQ(Cause(budget.ctx), ErrBudget);

  // A deadline already past ends the context at once, with the same cause.
  CausedDeadline past = WithDeadlineCause(Background(), clock.Now() - 1s, clock, ErrBudget);
  EXPECT_EQ(Cause(past.ctx), ErrBudget);

  // Released before its deadline: ended without the cause, and the timer
  // firing later changes nothing.
  CausedDeadline released = WithDeadlineCause(Background(), clock.Now() + 5s, clock, ErrBudget);
  released.Release();
  clock.Advance(5s);
  EXPECT_EQ(Cause(released.ctx), ErrCanceled);
}

TEST(ContextTest, DeadlineOnManualClock) {
  ManualClock clock;
  auto [ctx, cancel] = WithTimeout(Background(), 15s, clock);
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_EQ(*ctx.Deadline(), clock.Now() + 15s);

  // A later deadline below keeps the parent's; an earlier one is its own.
  auto [later, cancel_later] = WithTimeout(ctx, 1h, clock);
  auto [earlier, cancel_earlier] = WithTimeout(ctx, 5s, clock);
  EXPECT_EQ(later.Deadline(), ctx.Deadline());
  EXPECT_EQ(*earlier.Deadline(), clock.Now() + 5s);

  clock.Advance(5s);
  EXPECT_EQ(earlier.Err(), ErrDeadlineExceeded);
  EXPECT_FALSE(ctx.Err());
  clock.Advance(10s - 1ns);
  EXPECT_FALSE(ctx.Err());
  clock.Advance(1ns);
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(Cause(ctx), ErrDeadlineExceeded);
  EXPECT_EQ(later.Err(), ErrDeadlineExceeded);
  cancel();  // after the end: changes nothing
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);

  auto [past, cancel_past] = WithDeadline(Background(), clock.Now() - 1s, clock);
  EXPECT_EQ(past.Err(), ErrDeadlineExceeded);
  // Deadlines at either end of what a Time holds, as one read from outside
  // may be: the first has passed, the last has not, and neither overflows.
  auto [first, cancel_first] = WithDeadline(Background(), Time::min(), clock);
  EXPECT_EQ(first.Err(), ErrDeadlineExceeded);
  auto [last, cancel_last] = WithDeadline(Background(), Time::max(), clock);
  EXPECT_FALSE(last.Err());
  const Error why = Error::New("too late");
  CausedDeadline caused = WithDeadlineCause(Background(), Time::min(), clock, why);
  EXPECT_EQ(Cause(caused.ctx), why);
}

TEST(ContextTest, DeadlineArmedLaterIsSeenByErrAndWaitedForOnceArmed) {
  ManualClock clock;
  {
    SCOPED_TRACE("unarmed: no timer, but Err and Cause read the clock");
    LateDeadline late = WithDeadlineArmedLater(Background(), clock.Now() + 10s, clock);
    EXPECT_EQ(*late.ctx.Deadline(), clock.Now() + 10s);
    EXPECT_EQ(clock.PendingTimers(), 0u);
    sync::Signal done = late.ctx.Done();
    clock.Advance(10s - 1ns);
    EXPECT_FALSE(late.ctx.Err());
    clock.Advance(1ns);
    EXPECT_FALSE(done.Closed()) << "nothing armed, nothing asked: nothing fired yet";
    EXPECT_EQ(Cause(late.ctx), ErrDeadlineExceeded);
    EXPECT_EQ(late.ctx.Err(), ErrDeadlineExceeded);
    EXPECT_FALSE(done.Closed()) << "the end Err found reaches the waiters once armed";
    late.arm.Arm();  // ended already: announces the end, arms nothing
    EXPECT_TRUE(done.Closed());
    EXPECT_EQ(clock.PendingTimers(), 0u);
  }
  {
    SCOPED_TRACE("armed: the timer ends it at its deadline, children included");
    LateDeadline late = WithDeadlineArmedLater(Background(), clock.Now() + 10s, clock);
    auto [child, cancel_child] = WithCancel(late.ctx);
    clock.Advance(4s);
    late.arm.Arm();
    late.arm.Arm();  // the first call counts
    EXPECT_EQ(clock.PendingTimers(), 1u);
    clock.Advance(6s - 1ns);
    EXPECT_FALSE(child.Err());
    clock.Advance(1ns);
    EXPECT_TRUE(child.Done().Closed());
    EXPECT_EQ(child.Err(), ErrDeadlineExceeded);
    EXPECT_EQ(clock.PendingTimers(), 0u);
  }
  {
    SCOPED_TRACE("armed after its deadline: ends at once");
    LateDeadline late = WithDeadlineArmedLater(Background(), clock.Now() + 1s, clock);
    auto [child, cancel_child] = WithCancel(late.ctx);
    clock.Advance(2s);
    EXPECT_FALSE(child.Err()) << "a child reaches its parent's end through the timer";
    late.arm.Arm();
    EXPECT_EQ(child.Err(), ErrDeadlineExceeded);
    EXPECT_EQ(clock.PendingTimers(), 0u);
  }
  {
    SCOPED_TRACE("canceled, by itself or its parent, before or after the arming");
    auto [parent, cancel_parent] = WithCancel(Background());
    LateDeadline first = WithDeadlineArmedLater(parent, clock.Now() + 1s, clock);
    LateDeadline second = WithDeadlineArmedLater(parent, clock.Now() + 1s, clock);
    second.arm.Arm();
    EXPECT_EQ(clock.PendingTimers(), 1u);
    cancel_parent();
    EXPECT_EQ(first.ctx.Err(), ErrCanceled);
    EXPECT_EQ(second.ctx.Err(), ErrCanceled);
    EXPECT_EQ(clock.PendingTimers(), 0u) << "the end stops the armed timer";
    first.arm.Arm();
    EXPECT_EQ(clock.PendingTimers(), 0u);
    clock.Advance(2s);
    EXPECT_EQ(Cause(first.ctx), ErrCanceled);
  }
  {
    SCOPED_TRACE("a parent's earlier deadline stays in force");
    auto [parent, cancel_parent] = WithTimeout(Background(), 1s, clock);
    LateDeadline late = WithDeadlineArmedLater(parent, clock.Now() + 1h, clock);
    EXPECT_EQ(late.ctx.Deadline(), parent.Deadline());
    clock.Advance(1s);
    EXPECT_EQ(late.ctx.Err(), ErrDeadlineExceeded);
  }
  LateDeadline past = WithDeadlineArmedLater(Background(), clock.Now() - 1s, clock);
  EXPECT_EQ(past.ctx.Err(), ErrDeadlineExceeded);
  EXPECT_TRUE(past.ctx.Done().Closed());
}

// A reader serves one request after another, each with a context of its
// own: one that nothing outlived is the next one's, and one that anything
// still holds, waits on or armed ends as its cancel would end it.
TEST(ContextTest, ASlotKeepsAContextOnlyWhenNothingOfItsUseOutlivesIt) {
  ManualClock clock;
  auto [parent, cancel_parent] = WithCancel(Background());
  {
    SCOPED_TRACE("given back untouched: the next use, with its own deadline");
    LateDeadlineSlot slot(parent, clock);
    LateDeadline first = slot.Take(clock.Now() + 10s);
    const void* node = first.ctx.node().get();
    DeadlineArm stale = first.arm;
    EXPECT_FALSE(first.ctx.Err());
    slot.Give(std::move(first));
    LateDeadline second = slot.Take(clock.Now() + 1s);
    EXPECT_EQ(second.ctx.node().get(), node);
    EXPECT_EQ(*second.ctx.Deadline(), clock.Now() + 1s);
    stale.Arm();
    EXPECT_EQ(clock.PendingTimers(), 0u) << "an arm of the use before arms nothing";
    clock.Advance(1s);
    EXPECT_EQ(second.ctx.Err(), ErrDeadlineExceeded) << "the new deadline counts, not the old one";
    slot.Give(std::move(second));
    LateDeadline third = slot.Take(clock.Now() + 1s);
    EXPECT_FALSE(third.ctx.Err()) << "an ended context is never handed out again";
    slot.Give(std::move(third));
  }
  // Each use keeps something of the context past its Give, and tells
  // whether the context has ended by then.
  struct Case {
    const char* what;
    std::function<std::function<bool()>(const LateDeadline&)> use;
  };
  const Case cases[] = {
      {"a copy still held",
       [](const LateDeadline& l) {
         Context copy = l.ctx;
         return std::function<bool()>([copy] { return copy.Err() == ErrCanceled; });
       }},
      {"its Done signal made",
       [](const LateDeadline& l) {
         sync::Signal done = l.ctx.Done();
         return std::function<bool()>([done] { return done.Closed(); });
       }},
      {"a function registered",
       [](const LateDeadline& l) {
         auto ran = std::make_shared<bool>(false);
         auto reg = std::make_shared<AfterFuncRegistration>(AfterFunc(l.ctx, [ran] { *ran = true; }));
         return std::function<bool()>([ran, reg] { return *ran; });
       }},
      {"a child still linked",
       [](const LateDeadline& l) {
         auto child = std::make_shared<std::pair<Context, CancelFunc>>(WithCancel(l.ctx));
         return std::function<bool()>([child] { return child->first.Err() == ErrCanceled; });
       }},
      {"its timer armed",
       [&clock](const LateDeadline& l) {
         l.arm.Arm();
         EXPECT_EQ(clock.PendingTimers(), 1u);
         return std::function<bool()>([&clock] { return clock.PendingTimers() == 0; });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LateDeadlineSlot slot(parent, clock);
    LateDeadline first = slot.Take(clock.Now() + 10s);
    const std::function<bool()> ended = c.use(first);
    EXPECT_FALSE(ended());
    slot.Give(std::move(first));
    EXPECT_TRUE(ended()) << "not kept: ended as its cancel ends it";
    LateDeadline second = slot.Take(clock.Now() + 10s);
    EXPECT_FALSE(second.ctx.Err()) << "the next use is a live context";
    EXPECT_TRUE(ended());
    slot.Give(std::move(second));
  }
  {
    SCOPED_TRACE("the parent's end reaches the kept context and the next use");
    LateDeadlineSlot slot(parent, clock);
    slot.Give(slot.Take(clock.Now() + 10s));
    cancel_parent();
    LateDeadline next = slot.Take(clock.Now() + 10s);
    EXPECT_EQ(next.ctx.Err(), ErrCanceled);
    slot.Give(std::move(next));
  }
}

// Err's caller may hold a lock that a function registered on the context
// takes (WaitUntil holds its own while it asks): the end Err finds runs
// nothing there, and is announced by the arming or the cancel, as found.
TEST(ContextTest, AnUnarmedDeadlineFoundByErrRunsNothingInsideErr) {
  ManualClock clock;
  for (const bool armed : {true, false}) {
    SCOPED_TRACE(armed ? "announced by the arming" : "announced by the cancel");
    LateDeadline late = WithDeadlineArmedLater(Background(), clock.Now() + 1s, clock);
    auto [child, cancel_child] = WithCancel(late.ctx);
    bool insideErr = false;
    int ran = 0;
    AfterFuncRegistration registered = AfterFunc(late.ctx, [&] {
      EXPECT_FALSE(insideErr) << "ran inside Err";
      ++ran;
    });
    clock.Advance(1s);
    insideErr = true;
    const Error found = late.ctx.Err();
    insideErr = false;
    EXPECT_EQ(found, ErrDeadlineExceeded);
    EXPECT_EQ(ran, 0);
    EXPECT_FALSE(child.Err());
    if (armed) {
      late.arm.Arm();
    } else {
      late.cancel();
    }
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(late.ctx.Err(), ErrDeadlineExceeded) << "the end Err reported stays";
    EXPECT_EQ(child.Err(), ErrDeadlineExceeded);
    EXPECT_EQ(Cause(child), ErrDeadlineExceeded);
    EXPECT_TRUE(child.Done().Closed());
    late.arm.Arm();
    late.cancel();
    EXPECT_EQ(ran, 1) << "announced once";
    EXPECT_EQ(clock.PendingTimers(), 0u);
  }
}

// A context's state and node share one block: what the context's users hold
// (the context, its cancel function, a registration, a child) keeps it, and
// it goes with the last of them.
TEST(ContextTest, ContextStateGoesWithItsLastHolder) {
  std::weak_ptr<const basedetail::ContextNode> node;
  {
    auto [ctx, cancel] = WithCancel(Background());
    node = ctx.node();
    auto [child, cancel_child] = WithCancel(ctx);
    Context kept = child;
    ctx = Context();
    cancel = CancelFunc();
    EXPECT_FALSE(node.expired()) << "the child keeps its parent";
    cancel_child();
    EXPECT_EQ(kept.Err(), ErrCanceled);
  }
  EXPECT_TRUE(node.expired());
}

TEST(ContextTest, WithoutCancelKeepsValuesButNotCancellation) {
  ManualClock clock;
  auto [ctx, cancel] = WithTimeout(WithValue(Background(), kUser, "ann"), 1s, clock);
  Context traced = WithValue(ctx, kTrace, "t-1");
  Context cleanup = WithoutCancel(traced);
  cancel();
  EXPECT_TRUE(traced.Err());
  EXPECT_FALSE(cleanup.Err());
  EXPECT_FALSE(cleanup.Deadline());
  EXPECT_FALSE(cleanup.Done().Closed());
  ASSERT_NE(cleanup.Value(kUser), nullptr);
  EXPECT_EQ(*cleanup.Value(kUser), "ann");
  EXPECT_EQ(*cleanup.Value(kTrace), "t-1");
  // Contexts derived from it can still be canceled on their own.
  auto [child, cancel_child] = WithCancel(cleanup);
  EXPECT_FALSE(child.Err());
  cancel_child();
  EXPECT_TRUE(child.Err());
}

TEST(ContextTest, ValuesShadowAndStayTyped) {
  Context a = WithValue(Background(), kUser, "ann");
  Context b = WithValue(a, kUser, std::string("bob"));
  EXPECT_EQ(*a.Value(kUser), "ann");
  EXPECT_EQ(*b.Value(kUser), "bob");
  EXPECT_EQ(b.Value(kTrace), nullptr);  // same type, different key
  EXPECT_EQ(b.Value(kAttempt), nullptr);
  EXPECT_EQ(Background().Value(kUser), nullptr);
}

TEST(ContextTest, AfterFuncRunsOnceOnCancelAndStopPreventsIt) {
  auto [ctx, cancel] = WithCancel(Background());
  int runs = 0;
  int stopped_runs = 0;
  int dropped_runs = 0;
  AfterFuncRegistration reg = AfterFunc(ctx, [&] {
    ++runs;
    EXPECT_TRUE(ctx.Err());  // the context has ended when it runs
  });
  AfterFuncRegistration stopped = AfterFunc(ctx, [&] { ++stopped_runs; });
  { AfterFuncRegistration dropped = AfterFunc(ctx, [&] { ++dropped_runs; }); }
  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.Stop());
  cancel();
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(stopped_runs, 0);
  EXPECT_EQ(dropped_runs, 0);
  EXPECT_FALSE(reg.Stop());  // already ran

  // Registered on an ended context: runs at once.
  int late_runs = 0;
  AfterFuncRegistration late = AfterFunc(ctx, [&] { ++late_runs; });
  EXPECT_EQ(late_runs, 1);
  EXPECT_FALSE(late.Stop());

  // On a context that cannot end it never runs, and Stop says so.
  AfterFuncRegistration never = AfterFunc(Background(), [] { FAIL(); });
  EXPECT_TRUE(never.Stop());
}

TEST(ContextTest, AfterFuncRunsOnDeadline) {
  ManualClock clock;
  auto [ctx, cancel] = WithTimeout(Background(), 30s, clock);
  Error seen;
  AfterFuncRegistration reg = AfterFunc(ctx, [&, c = ctx] { seen = c.Err(); });
  clock.Advance(30s);
  EXPECT_EQ(seen, ErrDeadlineExceeded);
}

TEST(ContextTest, SleepEndsOnTimeOrOnCancel) {
  ManualClock clock;
  auto [ctx, cancel] = WithCancel(Background());

  Error slept = Error::New("not returned");
  std::thread sleeper([&] { slept = clock.Sleep(ctx, 30s); });
  ASSERT_TRUE(clock.BlockUntilTimers(1));
  clock.Advance(30s);
  sleeper.join();
  EXPECT_FALSE(slept);

  std::thread canceled([&] { slept = clock.Sleep(ctx, 1h); });
  ASSERT_TRUE(clock.BlockUntilTimers(1));
  cancel();
  canceled.join();
  EXPECT_EQ(slept, ErrCanceled);
  EXPECT_EQ(clock.PendingTimers(), 0u);  // the sleep's timer went with it
  EXPECT_EQ(clock.Sleep(ctx, 1s), ErrCanceled);
  EXPECT_FALSE(clock.Sleep(Background(), 0s));
}

TEST(ContextTest, SystemClockDeadlineAndSleep) {
  auto [ctx, cancel] = WithTimeout(Background(), 2ms);
  ctx.Done().Wait();
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  EXPECT_FALSE(SystemClockInstance().Sleep(Background(), 1ms));
}

TEST(ContextTest, ConcurrentChildrenAndCancelMissNoChild) {
  // Children created while the parent is being canceled are either linked
  // before the cancel or born canceled; none is left running.
  for (int round = 0; round < 20; ++round) {
    auto [parent, cancel] = WithCancel(Background());
    std::vector<Context> children[4];
    std::vector<CancelFunc> cancels[4];
    std::atomic<int> afterfuncs{0};
    std::vector<AfterFuncRegistration> regs[4];
    {
      sync::ThreadGroup group;
      for (int t = 0; t < 4; ++t) {
        group.Go([&, t, p = parent] {
          for (int i = 0; i < 50; ++i) {
            auto [c, cf] = WithCancel(p);
            regs[t].push_back(AfterFunc(c, [&] { ++afterfuncs; }));
            children[t].push_back(c);
            cancels[t].push_back(cf);
          }
        });
      }
      group.Go([c = cancel] { c(); });
    }
    for (auto& list : children) {
      for (const Context& c : list) ASSERT_EQ(c.Err(), ErrCanceled);
    }
    EXPECT_EQ(afterfuncs.load(), 200);
  }
}

TEST(ContextTest, ChildrenEndedOrDroppedInAnyOrderLeaveTheOthersLinked) {
  // Children leave their parent by their own cancel or by going away
  // uncanceled, first, last and in the middle; the parent's end then reaches
  // exactly the ones left, and a child made after them is linked too.
  auto [parent, cancel] = WithCancel(Background());
  std::vector<std::optional<std::pair<Context, CancelFunc>>> kids;
  for (int i = 0; i < 8; ++i) kids.emplace_back(WithCancel(parent));
  const std::vector<int> ended = {0, 7, 3};
  const std::vector<int> dropped = {5, 1};
  for (int i : ended) kids[static_cast<std::size_t>(i)]->second();
  for (int i : dropped) kids[static_cast<std::size_t>(i)].reset();
  auto late = WithCancel(parent);
  for (int i : ended) EXPECT_EQ(kids[static_cast<std::size_t>(i)]->first.Err(), ErrCanceled) << i;
  for (int i : {2, 4, 6}) EXPECT_FALSE(kids[static_cast<std::size_t>(i)]->first.Err()) << i;
  cancel();
  for (int i : {2, 4, 6}) EXPECT_EQ(kids[static_cast<std::size_t>(i)]->first.Err(), ErrCanceled) << i;
  EXPECT_EQ(late.first.Err(), ErrCanceled);
}

// The wait ends when the condition is made true and notified, or when the
// context ends: the end itself wakes the wait.
TEST(ContextTest, WaitUntilWakesOnNotifyAndOnTheContextsEnd) {
  sync::Mutex mu;
  sync::CondVar cv;
  bool ready = false;
  {
    auto [ctx, cancel] = WithCancel(Background());
    std::thread notifier([&] {
      std::this_thread::sleep_for(20ms);
      sync::MutexLock lock(mu);
      ready = true;
      cv.NotifyAll();
    });
    sync::UniqueLock lock(mu);
    EXPECT_FALSE(WaitUntil(ctx, lock, cv, [&]() REQUIRES(mu) { return ready; }));
    EXPECT_TRUE(lock.OwnsLock());
    lock.Unlock();
    notifier.join();
    cancel();
  }
  {
    ready = false;
    auto [ctx, cancel] = WithCancel(Background());
    std::thread canceller([&, c = cancel] {
      std::this_thread::sleep_for(20ms);
      c();
    });
    sync::UniqueLock lock(mu);
    EXPECT_EQ(WaitUntil(ctx, lock, cv, [&]() REQUIRES(mu) { return ready; }), ErrCanceled);
    EXPECT_TRUE(lock.OwnsLock());
    lock.Unlock();
    canceller.join();
  }
  {
    // Ended already; and met already, which wins over the end.
    auto [ctx, cancel] = WithCancel(Background());
    cancel();
    sync::UniqueLock lock(mu);
    EXPECT_EQ(WaitUntil(ctx, lock, cv, [&]() REQUIRES(mu) { return ready; }), ErrCanceled);
    ready = true;
    EXPECT_FALSE(WaitUntil(ctx, lock, cv, [&]() REQUIRES(mu) { return ready; }));
  }
}

// A holding taken on one thread is released on another, and the waiter it
// held back takes the lock then; a waiter whose context ends gives up and
// leaves the lock to the next one.
TEST(HandOverLockTest, ReleasedFromAnotherThreadWakesTheNextHolder) {
  HandOverLock lock;
  auto first = lock.Lock(Background());
  ASSERT_TRUE(first);
  EXPECT_FALSE(lock.TryLock());

  auto [gone, cancelGone] = WithCancel(Background());
  std::promise<Error> gaveUp;
  std::thread quitter([&, ctx = gone] { gaveUp.set_value(lock.Lock(ctx) ? Error() : Error::New("ended")); });
  std::promise<void> took;
  std::thread waiter([&] {
    auto second = lock.Lock(Background());
    EXPECT_TRUE(second);
    took.set_value();
  });  // the second holding is released here, on the waiter's thread
  std::this_thread::sleep_for(20ms);
  cancelGone();
  EXPECT_TRUE(gaveUp.get_future().get());
  quitter.join();

  std::thread releaser([held = std::move(*first)]() mutable { held.Release(); });
  releaser.join();
  took.get_future().wait();
  waiter.join();

  auto third = lock.TryLock();
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->owns_lock());
  HandOverLock::Held moved = std::move(*third);
  EXPECT_FALSE(third->owns_lock());
  EXPECT_FALSE(lock.TryLock());
  std::thread([m = std::move(moved)]() mutable {}).join();  // dropped on another thread
  EXPECT_TRUE(lock.TryLock());
}

// Closing the gate ends the call inside it (its context ends), waits for it
// to return, and refuses every later call; a call's own context still ends
// it alone.
TEST(CallGateTest, CloseEndsTheCallsInsideWaitsForThemAndRefusesLaterOnes) {
  auto gate = std::make_shared<CallGate>();
  {
    auto [own, cancelOwn] = WithCancel(Background());
    auto pass = gate->Enter(own);
    ASSERT_TRUE(pass);
    cancelOwn();
    EXPECT_EQ(pass->ctx.Err(), ErrCanceled);
  }
  std::promise<void> inside;
  std::atomic<bool> returned{false};
  std::thread call([&, g = gate] {
    auto pass = g->Enter(Background());
    inside.set_value();
    ASSERT_TRUE(pass);
    sync::Mutex mu;
    sync::CondVar cv;
    sync::UniqueLock lock(mu);
    EXPECT_EQ(WaitUntil(pass->ctx, lock, cv, []() REQUIRES(mu) { return false; }), ErrCanceled);
    std::this_thread::sleep_for(20ms);  // Close waits for this
    returned = true;
  });
  inside.get_future().wait();
  gate->Close();
  EXPECT_TRUE(returned) << "Close returned before the call inside it";
  call.join();
  EXPECT_FALSE(gate->Enter(Background()));
  EXPECT_TRUE(gate->closed());
  gate->Close();  // again: nothing inside, nothing to wait for
}

}  // namespace
}  // namespace qb
