// The manual measurement gate: one caller (local user) with one device
// profile may start a manual peer measurement at most every 10 s, only one
// of its measurements runs at a time, and at most 64 callers are tracked.
// One gate per service: the state actor creates it and the network actor
// adopts it, so the network state shown to the desktop application and the
// admission of measurements consult the same one.
//
//   manualMeasurementGate gate(clock);
//   QB_CHECK(gate.accept(sid, profileID, {.jobID = id, .workerDone = done}));
//   ipc::ManualMeasurementGate view = gate.snapshot(sid, profileID);
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/sync/mutex.h"
#include "base/chan/signal.h"
#include "base/time/clock.h"
#include "base/time/time.h"
#include "desktop/ipc/messages_storage.h"

namespace qb::desktop::service {

inline const Error ErrMeasureRequestInvalid = Error::New("measure peers request is invalid");
inline const Error ErrMeasurementAdmissionBusy = Error::New("peer measurement admission is busy");
inline const Error ErrMeasurementCallerMismatch =
    Error::New("peer measurement caller is not the foreground identity");
inline const Error ErrMeasurementDeadlineExpired =
    Error::New("peer measurement deadline expired before admission");
inline const Error ErrMeasurementTargetsChanged = Error::New("peer measurement targets changed");
inline const Error ErrNetworkNotActive = Error::New("network is not active");
inline const Error ErrMeasurementInProgress = Error::New("peer measurement is already in progress");
inline const Error ErrMeasurementTimeout = Error::New("peer measurement timed out");
inline const Error ErrMeasurementUnavailable = Error::New("peer measurement is unavailable");

inline constexpr Duration manualMeasurementInterval = std::chrono::seconds(10);
inline constexpr std::size_t manualMeasurementGateCapacity = 64;

// The payload of the interval refusal, found with As<measurementRateLimitError>.
struct measurementRateLimitError {
  Duration retryAfter{};  // above 0
};
inline constexpr std::string_view measurementRateLimitText =
    "manual measurement acceptance interval has not elapsed";
Error newMeasurementRateLimitError(Duration retryAfter);

// Whole milliseconds, rounded up, as the desktop application is told to wait.
std::uint32_t retryAfterMilliseconds(Duration remaining);

// The caller SID trimmed and upper-cased, a zero byte, then the profile ID as
// it is: one user is one key however its SID is written, while profiles are
// told apart byte for byte.
std::string measurementGateKey(std::string_view sid, std::string_view profileID);

// A measurement the network actor admits: its job and the signal its worker
// closes when it has finished (absent: never counted as running).
struct manualMeasurementJob {
  std::string jobID;
  std::optional<sync::Signal> workerDone;
};

// Safe for use from any thread; no call blocks on a worker.
class manualMeasurementGate {
 public:
  // The service start is now: nothing is admitted in the first 10 s.
  explicit manualMeasurementGate(const Clock& clock);
  manualMeasurementGate(const manualMeasurementGate&) = delete;
  manualMeasurementGate& operator=(const manualMeasurementGate&) = delete;

  // ErrMeasurementInProgress while the key's measurement runs; the interval
  // refusal within 10 s of the key's last admission (or of the start);
  // ErrMeasurementAdmissionBusy when 64 keys are still held after pruning.
  Error accept(std::string_view sid, std::string_view profileID, manualMeasurementJob job) EXCLUDES(mutex_);

  // The gate as the key sees it; a finished job is cleared on the way.
  ipc::ManualMeasurementGate snapshot(std::string_view sid, std::string_view profileID) EXCLUDES(mutex_);

  // Drops the profile's entries for every caller.
  void forgetProfile(std::string_view profileID) EXCLUDES(mutex_);

 private:
  struct manualMeasurementEntry {
    Time acceptedAt = Time::min();
    std::string jobID;
    std::optional<sync::Signal> workerDone;
    bool running() const { return workerDone && !workerDone->Closed(); }
  };

  Duration remainingLocked(Time now, const manualMeasurementEntry& entry) const REQUIRES(mutex_);

  const Clock& clock_;
  sync::Mutex mutex_;
  const Time startedAt_;
  std::map<std::string, manualMeasurementEntry> entries_ GUARDED_BY(mutex_);
  std::uint64_t revision_ GUARDED_BY(mutex_) = 1;
};

}  // namespace qb::desktop::service
