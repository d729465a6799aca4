#include "base/time/clock.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "base/sync/mutex.h"

namespace qb {
namespace basedetail {

struct TimerState {
  std::weak_ptr<TimerQueue> queue;
  chan::Channel<Time> ch = chan::Channel<Time>::Nil();  // channel timers and tickers
  std::function<void()> fn;                             // AfterFunc timers
  bool ticker = false;
  // When it fires, which the queue's mutex guards.
  struct Schedule {
    int64_t period = 0;  // ns; > 0 for a running ticker
    bool armed = false;
    int64_t when = 0;
    uint64_t seq = 0;
  };
  sync::Guarded<Schedule> schedule;
};

// The armed timers of one clock, ordered by (deadline, arming order), on the
// clock's own time line: Unix nanoseconds for a ManualClock, monotonic
// nanoseconds for the SystemClock. One mutex guards the queue and every
// TimerState on it; callbacks always run with it released.
class TimerQueue {
 public:
  explicit TimerQueue(bool manual, int64_t manual_now = 0, int64_t manual_steady = 0)
      : manual_(manual), manual_now_(manual_now), manual_steady_(manual_steady) {}

  ~TimerQueue() { Shutdown(); }

  void Shutdown() {
    {
      sync::MutexLock lock(mu_);
      stopping_ = true;
      cv_.NotifyAll();
    }
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  int64_t ManualNow() const {
    sync::MutexLock lock(mu_);
    return manual_now_;
  }

  int64_t ManualSteady() const {
    sync::MutexLock lock(mu_);
    return manual_steady_;
  }

  void Arm(const std::shared_ptr<TimerState>& st, Duration d) {
    sync::MutexLock lock(mu_);
    armLocked(st, d.count());
  }

  // Arms a new ticker, every period (> 0).
  void ArmTicker(const std::shared_ptr<TimerState>& st, Duration period) {
    sync::MutexLock lock(mu_);
    st->schedule.Of(mu_).period = period.count();
    armLocked(st, period.count());
  }

  // Stops st (and with rearm, arms it again). Returns whether a fire was
  // pending: armed, or a value left unreceived.
  bool Disarm(const std::shared_ptr<TimerState>& st, std::optional<Duration> rearm) {
    sync::MutexLock lock(mu_);
    bool pending = disarmLocked(*st);
    if (st->ch.TryRecv()) pending = true;
    if (rearm) {
      if (!st->ticker) {
        armLocked(st, rearm->count());
      } else if (rearm->count() > 0) {
        st->schedule.Of(mu_).period = rearm->count();
        armLocked(st, rearm->count());
      }
    }
    return pending;
  }

  size_t Pending() const {
    sync::MutexLock lock(mu_);
    return timers_.size();
  }

  bool BlockUntil(size_t n, std::chrono::milliseconds limit) const {
    sync::UniqueLock lock(mu_);
    return armed_cv_.WaitFor(lock, limit, [&]() REQUIRES(mu_) { return timers_.size() >= n; });
  }

  // ManualClock: fires everything due up to target, one timer at a time.
  void AdvanceTo(int64_t target) {
    for (;;) {
      std::shared_ptr<TimerState> fired;
      {
        sync::MutexLock lock(mu_);
        if (timers_.empty() || timers_.begin()->first.first > target) {
          forwardLocked(target);
          return;
        }
        const int64_t when = timers_.begin()->first.first;
        forwardLocked(when);
        fired = popLocked(manual_now_);
      }
      // Released outside the lock too: the callback's captures may own timers.
      if (fired && fired->fn) fired->fn();
    }
  }

  void SetManual(int64_t t) {
    {
      sync::MutexLock lock(mu_);
      // Backwards only sets the time; staying put still fires what is due
      // (a timer armed with a delay of zero or less).
      if (t < manual_now_) {
        manual_now_ = t;
        return;
      }
    }
    AdvanceTo(t);
  }

  // ManualClock: the wall time stepped by d; the steady time stays, and
  // every armed timer moves with the wall time, so none falls due.
  void StepManual(int64_t d) {
    sync::MutexLock lock(mu_);
    manual_now_ = addSaturated(manual_now_, d);
    std::map<Key, std::shared_ptr<TimerState>> moved;
    for (auto& [key, st] : timers_) {
      TimerState::Schedule& s = st->schedule.Of(mu_);
      s.when = addSaturated(s.when, d);
      moved.emplace(Key{s.when, s.seq}, st);
    }
    timers_.swap(moved);
  }

 private:
  using Key = std::pair<int64_t, uint64_t>;

  static int64_t steadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  int64_t nowLocked() const REQUIRES(mu_) { return manual_ ? manual_now_ : steadyNow(); }

  static int64_t addSaturated(int64_t a, int64_t b) {
    if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
    if (b < 0 && a < std::numeric_limits<int64_t>::min() - b) return std::numeric_limits<int64_t>::min();
    return a + b;
  }

  // The manual wall time moved forwards to t, the steady time with it.
  void forwardLocked(int64_t t) REQUIRES(mu_) {
    if (t <= manual_now_) return;
    int64_t moved = 0;
    if (__builtin_sub_overflow(t, manual_now_, &moved)) moved = std::numeric_limits<int64_t>::max();
    manual_steady_ = addSaturated(manual_steady_, moved);
    manual_now_ = t;
  }

  void insertLocked(const std::shared_ptr<TimerState>& st, int64_t when) REQUIRES(mu_) {
    TimerState::Schedule& s = st->schedule.Of(mu_);
    s.when = when;
    s.seq = next_seq_++;
    s.armed = true;
    const bool earliest = timers_.empty() || Key{when, s.seq} < timers_.begin()->first;
    timers_.emplace(Key{when, s.seq}, st);
    armed_cv_.NotifyAll();
    if (!manual_) {
      if (!thread_.joinable() && !stopping_) {
        thread_ = std::jthread([this] { run(); });
      } else if (earliest && when < wake_at_) {
        // Only a timer due before the thread's own wake-up needs it woken:
        // one due later is found when it wakes (a request's deadline, armed
        // and stopped thousands of times a second, rarely is).
        cv_.NotifyAll();
      }
    }
  }

  void armLocked(const std::shared_ptr<TimerState>& st, int64_t d) REQUIRES(mu_) {
    disarmLocked(*st);
    insertLocked(st, addSaturated(nowLocked(), d > 0 ? d : 0));
  }

  bool disarmLocked(TimerState& st) REQUIRES(mu_) {
    TimerState::Schedule& s = st.schedule.Of(mu_);
    if (!s.armed) return false;
    timers_.erase(Key{s.when, s.seq});
    s.armed = false;
    return true;
  }

  // Takes the earliest timer off the queue (re-arming a ticker) and delivers
  // a channel timer's value. Returns it so the caller can run a callback
  // after unlocking.
  std::shared_ptr<TimerState> popLocked(int64_t now) REQUIRES(mu_) {
    auto it = timers_.begin();
    std::shared_ptr<TimerState> st = it->second;
    timers_.erase(it);
    TimerState::Schedule& s = st->schedule.Of(mu_);
    s.armed = false;
    const int64_t when = s.when;
    if (s.period > 0) {
      // A late ticker skips the ticks it missed rather than bursting.
      const int64_t behind = now > when ? now - when : 0;
      const int64_t next = addSaturated(when, (behind / s.period + 1) * s.period);
      insertLocked(st, next);
    }
    if (!st->ch.IsNil()) {
      const Time at = manual_ ? Time(Duration(when))
                              : std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
      (void)st->ch.TrySend(at);
    }
    return st;
  }

  void run() {
    sync::UniqueLock lock(mu_);
    while (!stopping_) {
      if (timers_.empty()) {
        wake_at_ = std::numeric_limits<int64_t>::max();
        cv_.Wait(lock);
        wake_at_ = std::numeric_limits<int64_t>::min();
        continue;
      }
      const int64_t when = timers_.begin()->first.first;
      const int64_t now = steadyNow();
      if (when > now) {
        wake_at_ = when;
        cv_.WaitUntil(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(when)));
        wake_at_ = std::numeric_limits<int64_t>::min();
        continue;
      }
      std::shared_ptr<TimerState> fired = popLocked(now);
      lock.Unlock();
      if (fired->fn) fired->fn();
      fired.reset();
      lock.Lock();
    }
  }

  const bool manual_;
  mutable sync::Mutex mu_;
  sync::CondVar cv_;                // wakes the timer thread
  mutable sync::CondVar armed_cv_;  // wakes BlockUntil
  std::map<Key, std::shared_ptr<TimerState>> timers_ GUARDED_BY(mu_);
  uint64_t next_seq_ GUARDED_BY(mu_) = 0;
  int64_t manual_now_ GUARDED_BY(mu_);
  int64_t manual_steady_ GUARDED_BY(mu_);
  bool stopping_ = false;
  // When the timer thread wakes on its own: the deadline it waits for, the
  // largest value while it waits for any timer, the smallest while it is
  // awake and looks at the queue before it waits again.
  int64_t wake_at_ = std::numeric_limits<int64_t>::min();
  std::jthread thread_;
};

}  // namespace basedetail

// ---- Timer ----

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    (void)Stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

Timer::~Timer() { (void)Stop(); }

chan::Channel<Time> Timer::C() const {
  return state_ ? state_->ch : chan::Channel<Time>::Nil();
}

bool Timer::Stop() {
  if (!state_) return false;
  std::shared_ptr<basedetail::TimerQueue> q = state_->queue.lock();
  if (!q) return false;
  return q->Disarm(state_, std::nullopt);
}

bool Timer::Reset(Duration d) {
  if (!state_) return false;
  std::shared_ptr<basedetail::TimerQueue> q = state_->queue.lock();
  if (!q) return false;
  return q->Disarm(state_, d);
}

// ---- Clock ----

Clock::Clock(std::shared_ptr<basedetail::TimerQueue> queue) : queue_(std::move(queue)) {}
Clock::~Clock() = default;

Timer Clock::NewTimer(Duration d) const {
  auto st = std::make_shared<basedetail::TimerState>();
  st->queue = queue_;
  st->ch = chan::Channel<Time>(1);
  queue_->Arm(st, d);
  return Timer(std::move(st));
}

Timer Clock::AfterFunc(Duration d, std::function<void()> f) const {
  auto st = std::make_shared<basedetail::TimerState>();
  st->queue = queue_;
  st->fn = std::move(f);
  queue_->Arm(st, d);
  return Timer(std::move(st));
}

Ticker Clock::NewTicker(Duration period) const {
  auto st = std::make_shared<basedetail::TimerState>();
  st->queue = queue_;
  st->ch = chan::Channel<Time>(1);
  st->ticker = true;
  if (period.count() <= 0) return Timer(std::move(st));
  queue_->ArmTicker(st, period);
  return Timer(std::move(st));
}

// ---- SystemClock ----

SystemClock::SystemClock() : Clock(std::make_shared<basedetail::TimerQueue>(false)) {}
SystemClock::~SystemClock() { queue()->Shutdown(); }

Time SystemClock::Now() const {
  return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
}

SteadyTime SystemClock::Steady() const {
  return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
}

SystemClock& SystemClockInstance() {
  static SystemClock clock;
  return clock;
}

const Clock& RequiredClock(const Clock* clock, std::string_view component) {
  if (clock == nullptr) {
    std::fprintf(stderr, "%.*s clock is required\n", static_cast<int>(component.size()), component.data());
    std::abort();
  }
  return *clock;
}

// ---- ManualClock ----

ManualClock::ManualClock(Time start)
    : Clock(std::make_shared<basedetail::TimerQueue>(
          true, start.time_since_epoch().count(),
          std::chrono::duration_cast<Duration>(std::chrono::hours(24)).count())) {}

Time ManualClock::Now() const { return Time(Duration(queue()->ManualNow())); }

SteadyTime ManualClock::Steady() const { return SteadyTime(Duration(queue()->ManualSteady())); }

void ManualClock::Step(Duration d) { queue()->StepManual(d.count()); }

void ManualClock::Advance(Duration d) {
  const int64_t now = queue()->ManualNow();
  queue()->SetManual(d.count() > 0 ? now + d.count() : now);
}

void ManualClock::Set(Time t) { queue()->SetManual(t.time_since_epoch().count()); }

size_t ManualClock::PendingTimers() const { return queue()->Pending(); }

bool ManualClock::BlockUntilTimers(size_t n, std::chrono::milliseconds limit) const {
  return queue()->BlockUntil(n, limit);
}

}  // namespace qb
