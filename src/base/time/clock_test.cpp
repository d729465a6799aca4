#include "base/time/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace qb {
namespace {

using namespace std::chrono_literals;

TEST(RequiredClockTest, GivesTheClockHandedInAndEndsTheProcessWithoutOne) {
  ManualClock manual;
  EXPECT_EQ(&RequiredClock(&manual, "test component"), &manual);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)RequiredClock(nullptr, "test component"), "test component clock is required");
}

TEST(ManualClockTest, FiresDueTimersInDeadlineOrderAtTheirDeadlines) {
  ManualClock clock;
  const Time start = clock.Now();
  std::vector<std::pair<std::string, Duration>> fired;
  auto record = [&](std::string name) {
    return [&, name] { fired.emplace_back(name, clock.Now() - start); };
  };
  Timer t3 = clock.AfterFunc(3s, record("3s"));
  Timer t1a = clock.AfterFunc(1s, record("1s-a"));
  Timer t2 = clock.AfterFunc(2s, record("2s"));
  Timer t1b = clock.AfterFunc(1s, record("1s-b"));
  Timer later = clock.AfterFunc(10s, record("10s"));
  EXPECT_EQ(clock.PendingTimers(), 5u);

  clock.Advance(500ms);
  EXPECT_TRUE(fired.empty());
  clock.Advance(2500ms);
  std::vector<std::pair<std::string, Duration>> want = {
      {"1s-a", 1s}, {"1s-b", 1s}, {"2s", 2s}, {"3s", 3s}};
  EXPECT_EQ(fired, want);
  EXPECT_EQ(clock.Now() - start, 3s);
  EXPECT_EQ(clock.PendingTimers(), 1u);
}

TEST(ManualClockTest, TimersArmedAlreadyDueFireAtAdvanceOfZero) {
  ManualClock clock;
  const Time start = clock.Now();
  int fired = 0;
  Timer past = clock.AfterFunc(-5s, [&] { ++fired; });
  Timer now = clock.AfterFunc(0s, [&] { ++fired; });
  EXPECT_EQ(fired, 0);
  clock.Advance(0s);
  EXPECT_EQ(fired, 2);
  EXPECT_EQ(clock.Now(), start);
  // Setting the clock back fires nothing.
  Timer soon = clock.AfterFunc(1s, [&] { ++fired; });
  clock.Set(start - 1h);
  EXPECT_EQ(fired, 2);
}

// The steady reading moves with the time that passes (Advance, Set
// forwards) and not with the wall clock being set (Set backwards, Step);
// a step leaves every armed timer the time it had left.
TEST(ManualClockTest, SteadyTimeIgnoresTheWallClocksSteps) {
  ManualClock clock;
  const Time wall = clock.Now();
  const SteadyTime steady = clock.Steady();
  int fired = 0;
  Timer t;
  struct Move {
    const char* what;
    std::function<void()> move;
    Duration wall, steady;  // since the start, after the move
    int fired;
  };
  const std::vector<Move> moves = {
      {"Advance", [&] { clock.Advance(2s); }, 2s, 2s, 0},
      {"Set back", [&] { clock.Set(wall - 1h); }, -1h, 2s, 0},
      {"Set forwards", [&] { clock.Set(wall - 1h + 3s); }, -1h + 3s, 5s, 0},
      {"timer armed", [&] { t = clock.AfterFunc(10s, [&] { ++fired; }); }, -1h + 3s, 5s, 0},
      {"Step forwards", [&] { clock.Step(30s); }, -1h + 33s, 5s, 0},
      {"Step back", [&] { clock.Step(-2h); }, -3h + 33s, 5s, 0},
      {"Advance short of the timer", [&] { clock.Advance(9s); }, -3h + 42s, 14s, 0},
      {"Advance to the timer", [&] { clock.Advance(1s); }, -3h + 43s, 15s, 1},
  };
  for (const Move& m : moves) {
    m.move();
    EXPECT_EQ(clock.Now() - wall, m.wall) << m.what;
    EXPECT_EQ(clock.Steady() - steady, m.steady) << m.what;
    EXPECT_EQ(fired, m.fired) << m.what;
  }
  EXPECT_GT(clock.Steady().time_since_epoch(), 0s) << "no instant reads as the zero time";
}

TEST(SystemClockTest, SteadyTimeNeverGoesBack) {
  const Clock& clock = SystemClockInstance();
  SteadyTime last = clock.Steady();
  for (int i = 0; i < 1000; ++i) {
    const SteadyTime now = clock.Steady();
    EXPECT_GE(now, last);
    last = now;
  }
}

TEST(ManualClockTest, CallbacksRunUnlockedAndMayArmTimersInTheSameSpan) {
  ManualClock clock;
  std::vector<int> order;
  Timer second;
  // The callback reads the clock, arms a timer inside the advanced span and
  // stops another: any of these would deadlock under the clock's lock.
  Timer doomed = clock.AfterFunc(5s, [&] { order.push_back(99); });
  Timer first = clock.AfterFunc(1s, [&] {
    order.push_back(1);
    (void)clock.Now();
    EXPECT_TRUE(doomed.Stop());
    second = clock.AfterFunc(1s, [&] { order.push_back(2); });
  });
  clock.Advance(10s);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(ManualClockTest, ChannelTimerStopResetAndDrop) {
  ManualClock clock;
  Timer t = clock.NewTimer(2s);
  clock.Advance(1s);
  EXPECT_TRUE(t.Stop());  // stopped before firing
  EXPECT_FALSE(t.Stop());
  clock.Advance(5s);
  EXPECT_EQ(t.C().TryRecv().error(), chan::ChanStatus::kWouldBlock);

  EXPECT_FALSE(t.Reset(1s));
  clock.Advance(1s);
  auto fired_at = t.C().TryRecv();
  ASSERT_TRUE(fired_at.has_value());
  EXPECT_EQ(*fired_at, clock.Now());

  // A value that fired but was not received is discarded by Reset.
  EXPECT_FALSE(t.Reset(1s));
  clock.Advance(1s);
  EXPECT_TRUE(t.Reset(1s));
  EXPECT_EQ(t.C().TryRecv().error(), chan::ChanStatus::kWouldBlock);

  // Destroying a timer stops it.
  int runs = 0;
  { Timer gone = clock.AfterFunc(1s, [&] { ++runs; }); }
  clock.Advance(1h);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(ManualClockTest, TickerTicksEachPeriodAndDropsUnreadTicks) {
  ManualClock clock;
  const Time start = clock.Now();
  Ticker tick = clock.NewTicker(1s);
  clock.Advance(1s);
  EXPECT_EQ(tick.C().TryRecv().value(), start + 1s);
  clock.Advance(5s);  // five ticks, one slot
  EXPECT_EQ(tick.C().TryRecv().value(), start + 2s);
  EXPECT_FALSE(tick.C().TryRecv().has_value());

  EXPECT_TRUE(tick.Reset(10s));  // it was running
  clock.Advance(9s);
  EXPECT_FALSE(tick.C().TryRecv().has_value());
  clock.Advance(1s);
  EXPECT_TRUE(tick.C().TryRecv().has_value());
  EXPECT_TRUE(tick.Stop());
  clock.Advance(1h);
  EXPECT_FALSE(tick.C().TryRecv().has_value());

  Ticker never = clock.NewTicker(0s);
  clock.Advance(1h);
  EXPECT_FALSE(never.C().TryRecv().has_value());
}

TEST(ManualClockTest, AdvanceWakesASelectOnAnotherThread) {
  ManualClock clock;
  Timer t = clock.NewTimer(30s);
  Time got{};
  std::thread waiter([&] { chan::Select(TimerCase(t, [&](Time at) { got = at; })); });
  const Time due = clock.Now() + 30s;
  clock.Advance(30s);
  waiter.join();
  EXPECT_EQ(got, due);
}

TEST(ManualClockTest, SelectChoosesBothAClosedChannelAndAnExpiredTimer) {
  ManualClock clock;
  chan::Channel<int> closed;
  closed.Close();
  Timer t = clock.NewTimer(1s);
  int closed_wins = 0;
  int timer_wins = 0;
  for (int i = 0; i < 200 && (closed_wins == 0 || timer_wins == 0); ++i) {
    clock.Advance(1s);  // the timer's value is waiting
    chan::Select(chan::RecvCase(closed, [&] { ++closed_wins; }), TimerCase(t, [&] { ++timer_wins; }));
    (void)t.Reset(1s);
  }
  EXPECT_GT(closed_wins, 0);
  EXPECT_GT(timer_wins, 0);
}

TEST(ManualClockTest, BlockUntilTimersSeesTimersArmedElsewhere) {
  ManualClock clock;
  std::atomic<bool> fired{false};
  Timer t;
  std::thread arming([&] { t = clock.AfterFunc(1s, [&] { fired = true; }); });
  ASSERT_TRUE(clock.BlockUntilTimers(1));
  arming.join();
  clock.Advance(1s);
  EXPECT_TRUE(fired.load());
  EXPECT_FALSE(clock.BlockUntilTimers(1, 1ms));
}

TEST(SystemClockTest, TimersFireOnTheTimerThread) {
  const Clock& clock = SystemClockInstance();
  std::atomic<bool> ran{false};
  chan::Channel<int> done(1);
  Timer cb = clock.AfterFunc(1ms, [&] {
    ran = true;
    (void)done.TrySend(1);
  });
  Timer t = clock.NewTimer(2ms);
  Time at{};
  chan::Select(TimerCase(t, [&](Time fired) { at = fired; }));
  EXPECT_NE(at, Time{});
  EXPECT_EQ(done.Recv(), 1);
  EXPECT_TRUE(ran.load());

  // A stopped timer stays quiet; an earlier one armed later still fires first.
  Timer late = clock.NewTimer(1h);
  Timer soon = clock.NewTimer(1ms);
  chan::Select(TimerCase(soon), TimerCase(late, [] { FAIL(); }));
  EXPECT_TRUE(late.Stop());
}

TEST(SystemClockTest, TimersArmedWhileTheThreadWaitsFireAtTheirTime) {
  SystemClock clock;
  const auto t0 = std::chrono::steady_clock::now();
  // The thread waits for the first timer; the one armed after it was
  // stopped is due later and is found when the thread wakes for the first.
  Timer first = clock.NewTimer(30ms);
  EXPECT_TRUE(first.Stop());
  Timer later = clock.NewTimer(60ms);
  ASSERT_TRUE(later.C().Recv().has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 60ms);
  EXPECT_FALSE(first.C().TryRecv().has_value());

  // One due before the thread's wake-up wakes it, and so does a callback
  // armed between a stop and the thread's next look at the queue.
  Timer distant = clock.NewTimer(1h);
  std::atomic<int> calls{0};
  chan::Channel<int> done(2);
  Timer cb = clock.AfterFunc(20ms, [&] { (void)done.TrySend(++calls); });
  EXPECT_TRUE(cb.Stop());
  Timer cb2 = clock.AfterFunc(5ms, [&] { (void)done.TrySend(++calls); });
  EXPECT_EQ(done.Recv(), 1);
  Timer soon = clock.NewTimer(1ms);
  chan::Select(TimerCase(soon), TimerCase(distant, [] { FAIL(); }));
  EXPECT_EQ(calls.load(), 1);
}

TEST(SystemClockTest, ConcurrentResetStopAndFiringAreSafe) {
  // Threads keep re-arming short timers while the timer thread fires them;
  // under ThreadSanitizer this checks the timer state's locking.
  SystemClock clock;
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Timer cb = clock.AfterFunc(0s, [&] { ++calls; });
      Timer ch = clock.NewTimer(0s);
      for (int i = 0; i < 300; ++i) {
        (void)cb.Reset(Duration(i % 3 == 0 ? 0 : 50'000));
        (void)ch.Reset(Duration(i % 2 == 0 ? 0 : 20'000));
        if ((i + t) % 7 == 0) (void)ch.Stop();
        (void)ch.C().TryRecv();
      }
      // The last arming still fires.
      (void)ch.Reset(0s);
      EXPECT_TRUE(ch.C().Recv().has_value());
    });
  }
  for (auto& th : threads) th.join();
}

TEST(SystemClockTest, OwnInstanceJoinsItsThread) {
  auto clock = std::make_unique<SystemClock>();
  Timer t = clock->NewTimer(1h);
  Timer cb = clock->AfterFunc(1ms, [] {});
  clock.reset();  // joins the timer thread; the timers outlive it harmlessly
  EXPECT_FALSE(t.Stop());
  EXPECT_FALSE(t.Reset(1s));
}

}  // namespace
}  // namespace qb
