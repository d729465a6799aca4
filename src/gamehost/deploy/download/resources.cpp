/*
 * Hands out file slots and per-origin request slots, both in arrival order. A caller that can't go
 * on at once leaves a Waiter in a queue and blocks outside the lock; whoever frees a slot pops the
 * oldest waiter, counts the slot as taken again and closes its signal. Origin grants all pass
 * through dispatchLocked, which also enforces the cool-down and drops idle origins. One mutex in
 * State guards both kinds, and release closures and running timer callbacks share ownership of
 * State, so they can finish after the owner is destroyed.
 */
#include "gamehost/deploy/download/resources.h"

#include <atomic>
#include <deque>
#include <map>
#include <optional>

#include "base/sync/mutex.h"
#include "base/chan/signal.h"
#include "gamehost/deploy/download/errors.h"

namespace qb::gamehost::download {

// Shared by the copies of a SlotRelease, so one call on one copy uses up the release for them all.
struct SlotRelease::Once {
  std::atomic<bool> done{false};
  std::function<void()> release;
};

SlotRelease::SlotRelease(std::function<void()> release) : once_(std::make_shared<Once>()) {
  once_->release = std::move(release);
}

void SlotRelease::operator()() const {
  // A default-constructed SlotRelease has no once_ and does nothing. The exchange lets exactly one
  // of several racing callers through.
  if (!once_ || once_->done.exchange(true)) return;
  once_->release();
}

namespace {

struct Waiter {
  sync::Signal ready;
  bool granted = false;  // set under the lock just before ready fires
};
using WaiterPtr = std::shared_ptr<Waiter>;

// Finds nothing when the waiter was already granted, since a grant pops it first.
void removeWaiter(std::deque<WaiterPtr>& queue, const WaiterPtr& w) {
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    if (*it == w) {
      queue.erase(it);
      return;
    }
  }
}

// State of one origin: requests holding a slot, those queued, the time before which nothing new is
// granted, and the timer that resumes granting then.
struct Origin {
  int active = 0;
  std::deque<WaiterPtr> waiting;
  Time until{};
  std::optional<Timer> timer;
};

}  // namespace

struct HTTPDownloadResources::State : std::enable_shared_from_this<State> {
  explicit State(const Clock& c) : clock(c) {}

  // Held by reference, so the clock must outlive this state, including releases still in callers'
  // hands.
  const Clock& clock;
  mutable sync::Mutex mu;
  int active_files GUARDED_BY(mu) = 0;
  std::deque<WaiterPtr> waiting_files GUARDED_BY(mu);
  std::map<std::string, std::shared_ptr<Origin>> origins GUARDED_BY(mu);

  // Passes the slot straight to the oldest waiter. The count goes from 2 to 1 and back to 2 under
  // one lock, so a newcomer can't slip in between.
  void releaseFile() {
    sync::MutexLock lock(mu);
    --active_files;
    if (!waiting_files.empty()) {
      WaiterPtr next = waiting_files.front();
      waiting_files.pop_front();
      ++active_files;
      next->granted = true;
      next->ready.Close();
    }
  }

  std::shared_ptr<Origin> originLocked(const std::string& key) REQUIRES(mu) {
    auto& slot = origins[key];
    if (!slot) slot = std::make_shared<Origin>();
    return slot;
  }

  // Grants as many slots as the limit and cool-down allow. Must run after each change to the
  // queue, the active count or the cool-down, or waiters could stay blocked beside free slots.
  void dispatchLocked(const std::string& key, const std::shared_ptr<Origin>& origin) REQUIRES(mu) {
    const Time now = clock.Now();
    if (origin->until > now) {
      // An armed timer is kept when the cool-down grows. If it was set for 10 s and the end moves
      // to 15 s, it fires at 10 s, finds 5 s left and arms again for those.
      if (!origin->timer) {
        // The origin owns the timer, so strong pointers in the callback would form a cycle and
        // keep both alive.
        std::weak_ptr<State> weak = weak_from_this();
        std::weak_ptr<Origin> weak_origin = origin;
        origin->timer = clock.AfterFunc(origin->until - now, [weak, key, weak_origin] {
          auto self = weak.lock();
          auto origin = weak_origin.lock();
          if (!self || !origin) return;
          // Declared before the lock, so the timer is destroyed after the mutex is released.
          std::optional<Timer> fired;
          sync::MutexLock lock(self->mu);
          fired = std::move(origin->timer);
          // Must be empty before dispatching, or a longer cool-down would not be armed again and
          // an idle origin would not be erased.
          origin->timer.reset();
          self->dispatchLocked(key, origin);
          // fired is destroyed here, after its own callback's work; stopping
          // a timer that has fired does nothing.
        });
      }
      return;
    }
    while (origin->active < kHTTPDownloadOriginSlots) {
      if (origin->waiting.empty()) {
        // Idle origins are erased so the map doesn't grow with each key seen. The pointer
        // comparison spares a different entry stored under the same key.
        if (origin->active == 0 && !origin->timer) {
          auto it = origins.find(key);
          if (it != origins.end() && it->second == origin) origins.erase(it);
        }
        return;
      }
      WaiterPtr next = origin->waiting.front();
      origin->waiting.pop_front();
      ++origin->active;
      next->granted = true;
      next->ready.Close();
    }
  }

  void releaseOrigin(const std::string& key, const std::shared_ptr<Origin>& origin) {
    sync::MutexLock lock(mu);
    --origin->active;
    dispatchLocked(key, origin);
  }
};

HTTPDownloadResources::HTTPDownloadResources(const Clock& clock) : state_(std::make_shared<State>(clock)) {}

HTTPDownloadResources::~HTTPDownloadResources() {
  // Stop pending wake-ups before the state goes; a callback already running
  // holds its own reference.
  std::map<std::string, std::shared_ptr<Origin>> origins;
  {
    sync::MutexLock lock(state_->mu);
    origins.swap(state_->origins);
  }
  for (auto& [key, origin] : origins) {
    // Lives outside the inner lock scope, so the timer is destroyed with the mutex free.
    std::optional<Timer> timer;
    {
      sync::MutexLock lock(state_->mu);
      timer = std::move(origin->timer);
      origin->timer.reset();
    }
  }
}

const Clock& HTTPDownloadResources::clock() const { return state_->clock; }

Result<SlotRelease> HTTPDownloadResources::AcquireFile(const Context& ctx) {
  auto state = state_;
  // Built before a slot is held; it does nothing unless called, so the failing returns can simply
  // drop it.
  auto release = SlotRelease([state] { state->releaseFile(); });
  WaiterPtr w;
  {
    sync::MutexLock lock(state->mu);
    if (ctx.Err()) return Fail(Cause(ctx));
    // A free slot alone is not enough: with others queued, taking it would jump ahead of them.
    if (state->active_files < kHTTPDownloadFileSlots && state->waiting_files.empty()) {
      ++state->active_files;
      return release;
    }
    if (state->waiting_files.size() >= kHTTPDownloadFileQueue) return Fail(ErrHTTPDownloadBusy);
    w = std::make_shared<Waiter>();
    state->waiting_files.push_back(w);
  }
  bool ended = false;
  chan::Select(sync::SignalCase(w->ready), DoneCase(ctx, [&] { ended = true; }));
  if (!ended) return release;
  // The grant and the context's end can coincide. Leaving the queue and reading granted under one
  // lock settles it: either the waiter is gone from the queue and gets no slot, or it already owns
  // one that must go back.
  bool granted = false;
  {
    sync::MutexLock lock(state->mu);
    removeWaiter(state->waiting_files, w);
    granted = w->granted;
  }
  // Called after the lock scope, because releaseFile takes the same mutex.
  if (granted) release();
  return Fail(Cause(ctx));
}

Result<SlotRelease> HTTPDownloadResources::AcquireOrigin(const Context& ctx, const std::string& key) {
  auto state = state_;
  WaiterPtr w = std::make_shared<Waiter>();
  std::shared_ptr<Origin> origin;
  {
    sync::MutexLock lock(state->mu);
    if (ctx.Err()) return Fail(Cause(ctx));
    origin = state->originLocked(key);
    // Queues even when a slot is free; the dispatch below then grants it at once, so arrival order
    // holds without a separate fast path. This queue has no size limit.
    origin->waiting.push_back(w);
    state->dispatchLocked(key, origin);
  }
  auto release = SlotRelease([state, key, origin] { state->releaseOrigin(key, origin); });
  bool ended = false;
  chan::Select(sync::SignalCase(w->ready), DoneCase(ctx, [&] { ended = true; }));
  if (!ended) return release;
  bool granted = false;
  {
    sync::MutexLock lock(state->mu);
    removeWaiter(origin->waiting, w);
    granted = w->granted;
    state->dispatchLocked(key, origin);
  }
  if (granted) release();
  return Fail(Cause(ctx));
}

void HTTPDownloadResources::CoolOrigin(const std::string& key, Time until) {
  sync::MutexLock lock(state_->mu);
  // Creates the origin if needed, so a cool-down can precede its first request. If the time has
  // already passed, the dispatch erases an idle entry again.
  auto origin = state_->originLocked(key);
  if (until > origin->until) origin->until = until;
  state_->dispatchLocked(key, origin);
}

int HTTPDownloadResources::ActiveFiles() const {
  sync::MutexLock lock(state_->mu);
  return state_->active_files;
}

std::size_t HTTPDownloadResources::WaitingFiles() const {
  sync::MutexLock lock(state_->mu);
  return state_->waiting_files.size();
}

int HTTPDownloadResources::ActiveRequests(const std::string& key) const {
  sync::MutexLock lock(state_->mu);
  auto it = state_->origins.find(key);
  // Looks up without creating, so asking about an unknown origin leaves no entry behind.
  return it == state_->origins.end() ? 0 : it->second->active;
}

std::size_t HTTPDownloadResources::WaitingRequests(const std::string& key) const {
  sync::MutexLock lock(state_->mu);
  auto it = state_->origins.find(key);
  return it == state_->origins.end() ? 0 : it->second->waiting.size();
}

bool HTTPDownloadResources::HasOrigin(const std::string& key) const {
  sync::MutexLock lock(state_->mu);
  return state_->origins.contains(key);
}

HTTPDownloadResources& NodeHTTPDownloads() {
  // One set for the whole process, made before any component's clock is at
  // hand: its limits and rotations follow the system clock.
  static HTTPDownloadResources* resources = new HTTPDownloadResources(SystemClockInstance());
  return *resources;
}

Error WaitHTTPDownload(const Context& ctx, Duration delay, const Clock& clock) {
  // Checked before the delay, so an ended context gives its cause even for a zero or negative
  // delay.
  if (ctx.Err()) return Cause(ctx);
  if (delay <= Duration::zero()) return {};
  Timer timer = clock.NewTimer(delay);
  bool ended = false;
  chan::Select(TimerCase(timer), DoneCase(ctx, [&] { ended = true; }));
  if (ended) return Cause(ctx);
  return {};
}

}  // namespace qb::gamehost::download
