/*
 * Decides when a slow range request should be replaced. An HTTPSlowWatch counts the bytes of one
 * request and, once its window has passed, hands speed and peak to its decide callback;
 * HTTPArtifactRotation offers such a decision, comparing segments and spacing replacements for the
 * whole download. A verdict to rotate stops the watch and calls cancel, a wait keeps its window
 * open, and neither starts a new window.
 */
#include "gamehost/deploy/download/rotation.h"

#include <optional>

#include "base/sync/mutex.h"

namespace qb::gamehost::download {

using namespace std::chrono_literals;

int64_t HTTPSpeed(int64_t bytes, Duration elapsed) {
  if (elapsed <= Duration::zero()) return 0;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double speed = static_cast<double>(bytes) / seconds;
  // Converting a double beyond the int64_t range is undefined, so speeds near the limit of about
  // 9.22e18 are capped first.
  if (speed >= 9.2e18) return INT64_MAX;
  return static_cast<int64_t>(speed);
}

RotationVerdict HTTPArtifactRotation::Consider(size_t segment, int64_t speed, int64_t peak, int64_t wire) {
  sync::MutexLock lock(mu_);
  const Time now = clock_.Now();
  // A segment outside the table is still judged but leaves no speed for others to compare with.
  if (segment < speeds_.size()) {
    speeds_[segment] = speed;
    observed_[segment] = now;
  }
  if (sampled_at_ == Time{}) {
    sampled_at_ = now;
    wire_base_ = wire;
  } else if (now - sampled_at_ >= window_) {
    file_speed_ = HTTPSpeed(wire - wire_base_, now - sampled_at_);
    file_peak_ = std::max(file_peak_, file_speed_);
    sampled_at_ = now;
    wire_base_ = wire;
  }
  int64_t strongest = 0;
  for (size_t i = 0; i < speeds_.size(); ++i) {
    // Skips the segment itself, those never reported and reports older than two windows: with 15 s
    // windows, one from 31 s ago no longer counts.
    if (i == segment || observed_[i] == Time{} || now - observed_[i] > 2 * window_) continue;
    strongest = std::max(strongest, speeds_[i]);
  }
  if (speed >= floor_ && speed >= peak / 4 && speed >= strongest / 4) return {};
  // With 15 s windows the spacing is 1.875 s, so a slow segment asking 1 s after a replacement is
  // told to wait 875 ms.
  if (now < next_) return {.rotate = false, .wait = next_ - now};
  Duration spacing = std::max<Duration>(window_ / 8, 250ms);
  // When no recent peer reaches the floor but the file keeps at least half its best speed,
  // replacements go 3.75 s apart instead.
  if (strongest < floor_ && file_speed_ > 0 && file_speed_ >= file_peak_ / 2) {
    spacing = std::max<Duration>(spacing, window_ / 4);
  }
  next_ = now + spacing;
  return {.rotate = true, .wait = {}};
}

struct HTTPSlowWatch::State : std::enable_shared_from_this<State> {
  State(const Clock& c, Duration w, int64_t l, int64_t base, Decide d, std::function<void()> cn)
      : clock(c), window(w), limit(l), cumulative(base), window_base(base), decide(std::move(d)), cancel(std::move(cn)) {}

  const Clock& clock;
  sync::Mutex mu;
  const Duration window;
  const int64_t limit;
  int64_t cumulative GUARDED_BY(mu);
  int64_t window_base GUARDED_BY(mu);
  Time window_start GUARDED_BY(mu){};
  int64_t peak GUARDED_BY(mu) = 0;
  std::optional<Timer> timer GUARDED_BY(mu);
  bool stopped GUARDED_BY(mu) = false;
  // Given at construction; called only under mu, so never twice at once.
  const Decide decide;
  const std::function<void()> cancel;

  void arm(Duration after) REQUIRES(mu) {
    if (timer) {
      (void)timer->Reset(after);
      return;
    }
    std::weak_ptr<State> weak = weak_from_this();
    timer = clock.AfterFunc(after, [weak] {
      if (auto self = weak.lock()) {
        sync::MutexLock lock(self->mu);
        (void)self->probeLocked();
      }
    });
  }

  bool probeLocked() REQUIRES(mu) {
    // A segment with all its bytes is never rotated, however slow, and its timer is not armed
    // again.
    if (stopped || cumulative >= limit) return false;
    const Time now = clock.Now();
    if (now - window_start < window) return false;
    const int64_t speed = HTTPSpeed(cumulative - window_base, now - window_start);
    peak = std::max(peak, speed);
    // Runs with mu held, as does cancel below, so neither may call Advance or Stop on this watch.
    RotationVerdict v = decide(speed, peak);
    if (!v.rotate) {
      // Start and base stay as they are, so the next speed covers the longer span.
      if (v.wait > Duration::zero()) {
        arm(v.wait);
      } else {
        window_start = now;
        window_base = cumulative;
        arm(window);
      }
      return false;
    }
    stopped = true;
    if (timer) (void)timer->Stop();
    cancel();
    return true;
  }
};

HTTPSlowWatch::HTTPSlowWatch(const Clock& clock, Duration window, int64_t limit, int64_t base, Decide decide,
                             std::function<void()> cancel)
    : state_(std::make_shared<State>(clock, window, limit, base, std::move(decide), std::move(cancel))) {
  sync::MutexLock lock(state_->mu);
  state_->window_start = clock.Now();
  // Armed here rather than in State's constructor, because weak_from_this works only once the
  // shared_ptr exists.
  state_->arm(window);
}

HTTPSlowWatch::~HTTPSlowWatch() { Stop(); }

bool HTTPSlowWatch::Advance(int64_t bytes) {
  sync::MutexLock lock(state_->mu);
  state_->cumulative += bytes;
  return state_->probeLocked();
}

void HTTPSlowWatch::Stop() {
  std::optional<Timer> timer;
  {
    sync::MutexLock lock(state_->mu);
    state_->stopped = true;
    timer = std::move(state_->timer);
    state_->timer.reset();
  }
  // Stopped outside the lock; a callback already waiting for mu then finds stopped set and does
  // nothing.
  if (timer) (void)timer->Stop();
}

}  // namespace qb::gamehost::download
