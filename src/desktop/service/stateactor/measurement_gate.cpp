/*
 * Limits manual measurements for each pair of sid and profile to one at a time and one per
 * interval. accept admits a job or says why not, snapshot reports the state and clears a job whose
 * worker has ended, and forgetProfile drops a profile's entries. They share entries_ under mutex_,
 * and revision_ rises when a job is accepted, cleared or forgotten.
 */
#include "desktop/service/stateactor/measurement_gate.h"

#include <algorithm>
#include <limits>

#include "base/encoding/ascii.h"
#include "base/encoding/utf8.h"

namespace qb::desktop::service {

// The wait travels as a typed value, so callers need not parse the text.
Error newMeasurementRateLimitError(Duration retryAfter) {
  return Error::Typed(std::string(measurementRateLimitText), measurementRateLimitError{retryAfter});
}

// Rounds up, so that a caller who waits this long is not early: 1 ns gives 1 ms and 1,500,000 ns
// gives 2 ms. Larger values stop at the 32-bit maximum.
std::uint32_t retryAfterMilliseconds(Duration remaining) {
  if (remaining <= Duration::zero()) return 0;
  const auto ms = (remaining.count() + 999'999) / 1'000'000;
  return static_cast<std::uint32_t>(
      std::min<std::int64_t>(ms, std::numeric_limits<std::uint32_t>::max()));
}

// Spellings of a sid that differ in case or outer spaces share one entry; the profile is taken
// exactly. The zero byte keeps "A" with "BC" apart from "AB" with "C".
std::string measurementGateKey(std::string_view sid, std::string_view profileID) {
  std::string key = encoding::ToUpperASCII(encoding::TrimSpace(sid));
  key.push_back('\0');
  key.append(profileID);
  return key;
}

manualMeasurementGate::manualMeasurementGate(const Clock& clock)
    : clock_(clock), startedAt_(clock.Now()) {}

// The gate's start counts like an acceptance, so a new gate makes everyone wait one interval. The
// later end decides: with an interval of 10 s, a start at 0 and an acceptance at 25, 5 s remain at
// 30.
Duration manualMeasurementGate::remainingLocked(Time now, const manualMeasurementEntry& entry) const {
  const Time until = std::max(startedAt_ + manualMeasurementInterval,
                              entry.acceptedAt + manualMeasurementInterval);
  return std::max(until - now, Duration::zero());
}

Error manualMeasurementGate::accept(std::string_view sid, std::string_view profileID,
                                    manualMeasurementJob job) {
  sync::MutexLock lock(mutex_);
  const Time now = clock_.Now();
  const std::string key = measurementGateKey(sid, profileID);
  manualMeasurementEntry none;
  auto found = entries_.find(key);
  const manualMeasurementEntry& current = found != entries_.end() ? found->second : none;
  // Comes before the wait, so a long job is reported as in progress even after its interval has
  // passed.
  if (current.running()) return ErrMeasurementInProgress;
  if (Duration wait = remainingLocked(now, current); wait > Duration::zero()) {
    return newMeasurementRateLimitError(wait);
  }
  // Idle entries past their wait no longer limit anything, so they make room before the capacity
  // check. The pair's own entry goes too, so current must not be read after this.
  std::erase_if(entries_, [&](const auto& item) REQUIRES(mutex_) {
    return !item.second.running() && remainingLocked(now, item.second) == Duration::zero();
  });
  if (entries_.size() >= manualMeasurementGateCapacity) return ErrMeasurementAdmissionBusy;
  entries_[key] = manualMeasurementEntry{
      .acceptedAt = now, .jobID = std::move(job.jobID), .workerDone = std::move(job.workerDone)};
  ++revision_;
  return {};
}

ipc::ManualMeasurementGate manualMeasurementGate::snapshot(std::string_view sid,
                                                           std::string_view profileID) {
  sync::MutexLock lock(mutex_);
  const Time now = clock_.Now();
  const std::string key = measurementGateKey(sid, profileID);
  manualMeasurementEntry none;
  auto found = entries_.find(key);
  // An unknown pair gets a blank local entry, so asking adds nothing to the map.
  manualMeasurementEntry& entry = found != entries_.end() ? found->second : none;
  // acceptedAt stays, so the rest of the interval still applies after the job has ended.
  if (entry.workerDone && entry.workerDone->Closed()) {
    entry.jobID.clear();
    entry.workerDone.reset();
    ++revision_;
  }
  const bool running = entry.running();
  return ipc::ManualMeasurementGate{
      .IntervalMilliseconds = static_cast<std::uint32_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(manualMeasurementInterval).count()),
      .RetryAfterMilliseconds = retryAfterMilliseconds(remainingLocked(now, entry)),
      .InProgress = running,
      .ActiveJobID = running ? entry.jobID : std::string(),
      .StateRevision = revision_,
  };
}

void manualMeasurementGate::forgetProfile(std::string_view profileID) {
  // The leading zero byte makes the match cover the whole profile: forgetting "b" leaves "ab"
  // alone.
  std::string suffix(1, '\0');
  suffix.append(profileID);
  sync::MutexLock lock(mutex_);
  // Rises by the number of entries removed, so it stays put when none matched.
  revision_ += std::erase_if(entries_, [&](const auto& item) { return item.first.ends_with(suffix); });
}

}  // namespace qb::desktop::service
