// Replacement of sustainably slow range requests. Each request is watched in
// fixed windows (HTTPSlowWatch); at the end of a window the download decides
// (HTTPArtifactRotation::Consider) whether the request is slow by the
// absolute floor, by its own earlier pace or against the fastest other
// segment, and spaces replacements out across the whole artifact.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "base/sync/mutex.h"
#include "base/time/clock.h"
#include "base/time/time.h"

namespace qb::gamehost::download {

// Bytes over elapsed seconds (with fraction), truncated; 0 without time.
int64_t HTTPSpeed(int64_t bytes, Duration elapsed);

struct RotationVerdict {
  bool rotate = false;
  Duration wait{};  // ask again after this long, keeping the window open
};

// The per-download decision, shared by up to eight segments.
class HTTPArtifactRotation {
 public:
  HTTPArtifactRotation(const Clock& clock, Duration window, int64_t floor_bytes)
      : clock_(clock), window_(window), floor_(floor_bytes) {}

  // wire: the download's count of body bytes received so far.
  RotationVerdict Consider(size_t segment, int64_t speed, int64_t peak, int64_t wire);

 private:
  const Clock& clock_;
  const Duration window_;
  const int64_t floor_;
  sync::Mutex mu_;
  Time next_ GUARDED_BY(mu_){};
  std::array<int64_t, 8> speeds_ GUARDED_BY(mu_){};
  std::array<Time, 8> observed_ GUARDED_BY(mu_){};
  Time sampled_at_ GUARDED_BY(mu_){};
  int64_t wire_base_ GUARDED_BY(mu_) = 0;
  int64_t file_speed_ GUARDED_BY(mu_) = 0;
  int64_t file_peak_ GUARDED_BY(mu_) = 0;
};

// The window watch of one request. It judges at every Advance once a window
// has passed, and from a timer so that a request receiving nothing is still
// judged. A rotation verdict stops the watch and calls cancel.
class HTTPSlowWatch {
 public:
  using Decide = std::function<RotationVerdict(int64_t speed, int64_t peak)>;

  // limit: the segment's full length; base: bytes of it secured already.
  HTTPSlowWatch(const Clock& clock, Duration window, int64_t limit, int64_t base, Decide decide,
                std::function<void()> cancel);
  ~HTTPSlowWatch();
  HTTPSlowWatch(const HTTPSlowWatch&) = delete;
  HTTPSlowWatch& operator=(const HTTPSlowWatch&) = delete;

  // Adds bytes; true when the request is to be replaced.
  bool Advance(int64_t bytes);
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qb::gamehost::download
