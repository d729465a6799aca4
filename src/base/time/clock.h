// Clocks: the one way the service reads the time and waits for it.
//
// Components take a `const Clock&` and never read the wall clock themselves;
// production passes SystemClockInstance(), tests a ManualClock whose Advance
// fires the due timers at once, so a 30 s retry is tested in microseconds.
//
//   Timer retry = clock.NewTimer(30s);       // one value on retry.C() when due
//   Timer budget = clock.AfterFunc(15s, [&] { abort(); });
//   Ticker tick = clock.NewTicker(1s);
//   chan::Select(TimerCase(retry, [&](Time) { ... }), TimerCase(tick, [&] { ... }));
//   if (auto err = clock.Sleep(ctx, 2s)) return err;   // ctx ended first
//
// Timers belong to their handle: destroying a Timer stops it, so a callback
// never outlives the object that owns the timer. Stop and Reset also discard
// a value that fired but was not received, so no stale tick is seen later.
// Callbacks run on the clock's timer thread (SystemClock) or inside Advance
// (ManualClock), never under a lock of the clock; keep them short.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/chan/chan.h"
#include "base/error/error.h"
#include "base/time/time.h"

namespace qb {

class Context;

namespace basedetail {
class TimerQueue;
struct TimerState;
}  // namespace basedetail

// A one-shot timer (or, from NewTicker, a periodic one). Movable handle.
class Timer {
 public:
  // A timer that never fires.
  Timer() = default;
  Timer(Timer&&) noexcept = default;
  Timer& operator=(Timer&& other) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer();

  // Where a channel timer delivers the time it fired (capacity 1; a ticker
  // drops ticks while the value is unread). Nil for AfterFunc timers.
  chan::Channel<Time> C() const;

  // Stops the timer. True when this prevented a pending fire (or discarded
  // an unreceived value); false when it had already fired or was stopped.
  // Does not wait for a callback that is already running.
  bool Stop();

  // Re-arms the timer to fire after d (for a ticker: every d). Returns what
  // Stop would have.
  bool Reset(Duration d);

 private:
  friend class Clock;
  explicit Timer(std::shared_ptr<basedetail::TimerState> state) : state_(std::move(state)) {}
  std::shared_ptr<basedetail::TimerState> state_;
};

// A periodic timer: a Timer from NewTicker.
using Ticker = Timer;

class Clock {
 public:
  virtual ~Clock();
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;

  virtual Time Now() const = 0;
  Duration Since(Time t) const { return Now() - t; }
  // The monotonic reading: what a rate, a window or an age is measured by,
  // so that setting the wall clock back or forth changes none of them.
  virtual SteadyTime Steady() const = 0;

  // A timer that sends its fire time on C() after d (d <= 0: as soon as the
  // clock runs its timers).
  [[nodiscard]] Timer NewTimer(Duration d) const;
  // A timer that calls f after d.
  [[nodiscard]] Timer AfterFunc(Duration d, std::function<void()> f) const;
  // A timer that sends on C() every period; a non-positive period never ticks.
  [[nodiscard]] Ticker NewTicker(Duration period) const;

  // Waits d or until ctx ends, whichever is first; returns ctx.Err() when
  // the context ended. (Built in the context library, which callers holding
  // a Context link anyway.)
  [[nodiscard]] Error Sleep(const Context& ctx, Duration d) const;

 protected:
  explicit Clock(std::shared_ptr<basedetail::TimerQueue> queue);
  const std::shared_ptr<basedetail::TimerQueue>& queue() const { return queue_; }

 private:
  std::shared_ptr<basedetail::TimerQueue> queue_;
};

// Real time: Now() is the system's wall clock, Steady() its monotonic one;
// timers run on the monotonic clock from one thread, started with the
// first timer and joined by the destructor.
class SystemClock final : public Clock {
 public:
  SystemClock();
  ~SystemClock() override;
  Time Now() const override;
  SteadyTime Steady() const override;
};

// The process's system clock. The service's entry chooses it once and hands
// it down; a component is handed its clock and does not reach for this.
SystemClock& SystemClockInstance();

// The clock a component was handed, for a constructor that cannot fail.
// None is a wiring fault no caller could handle, and falling back to real
// time would leave the component's waits on another clock than the rest of
// its runtime: the process ends with "<component> clock is required".
const Clock& RequiredClock(const Clock* clock, std::string_view component);

// Time that moves only when told. Advance fires every timer that falls due,
// in deadline order (ties: in the order they were armed), each at its own
// deadline (Now() reads the deadline while its callback runs); timers that
// callbacks arm inside the advanced span fire in the same Advance. A timer
// armed with d <= 0 is due at once and fires at the next Advance (Advance(0)
// will do); nothing fires outside Advance and Set. Steady() moves with
// every step forwards of Advance and Set, and with nothing else.
class ManualClock final : public Clock {
 public:
  // 2024-01-01T00:00:00Z unless told otherwise; Steady() starts a day after
  // its own epoch, as on a machine up for a day.
  explicit ManualClock(Time start = Time(std::chrono::seconds(1704067200)));

  Time Now() const override;
  SteadyTime Steady() const override;
  void Advance(Duration d);
  // Moves to t: forwards like Advance; backwards only sets the time.
  void Set(Time t);
  // The wall clock set by d, forwards or backwards, as an administrator or
  // a time daemon sets it: Steady() stays, nothing fires, and every armed
  // timer keeps the time it has left.
  void Step(Duration d);

  // How many timers are armed; lets a test wait until the code under test
  // has armed its timer before advancing.
  size_t PendingTimers() const;
  // Waits (in real time, up to limit) until at least n timers are armed.
  bool BlockUntilTimers(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
};

// A Select case ready when the timer fired; the handler takes (Time) or ().
template <typename F = chan::detail::NoHandler>
auto TimerCase(const Timer& timer, F&& f = {}) {
  using Fn = std::decay_t<F>;
  if constexpr (std::is_invocable_v<Fn&, Time>) {
    return chan::RecvCase(timer.C(), [fn = Fn(std::forward<F>(f))](std::optional<Time> t) mutable {
      fn(t.value_or(Time{}));
    });
  } else {
    return chan::RecvCase(timer.C(), std::forward<F>(f));
  }
}

}  // namespace qb
