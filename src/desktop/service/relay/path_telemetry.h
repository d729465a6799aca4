// Path telemetry of the active room: every 5 s the sampler asks the driver
// for one observation per peer and for the local path environment, turns
// them into path sessions and path changes (path_sessions.h), writes path
// changes and changed connectivity-check results to the network event log,
// writes a summary every 60 s and uploads up to 200 concluded sessions every
// 300 s. Losses are counted and reported in the summary, never retried.
//
//   PathTelemetry telemetry(source, sinkOrNull, reporterOrNull, clock, logger, sameAuthorization);
//   telemetry.Start(profileID, snapshot);   // under the network actor's lock
//   telemetry.Pause(ctx);                   // keeps sessions for the next Start
//   telemetry.Stop(ctx);                    // concludes and uploads the last batch
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "base/sync/mutex.h"
#include "base/chan/signal.h"
#include "base/time/clock.h"
#include "desktop/service/networksnapshot/network_snapshot.h"
#include "desktop/service/relay/device_relay_client.h"
#include "desktop/service/relay/path_sessions.h"

namespace qb::desktop::service {

inline constexpr Duration kPathTelemetryInterval = std::chrono::seconds(5);
inline constexpr Duration kPathSummaryInterval = std::chrono::seconds(60);
inline constexpr Duration kPathFlushInterval = std::chrono::seconds(300);
inline constexpr Duration kPathUploadLimit = std::chrono::seconds(10);
inline constexpr std::size_t kPathSampleQueueSize = 512;

// The driver's view of the overlay paths (never fails).
class PathTelemetrySource {
 public:
  virtual ~PathTelemetrySource() = default;
  struct pathState {
    std::vector<PathPeerObservation> observations;
    PathEnvironment environment;
  };
  virtual pathState ObservePathState(Time at) = 0;
};

// One field of a network event: a boolean, an integer or a text.
using pathEventValue = std::variant<bool, std::int64_t, std::string>;
using pathEventFields = std::vector<std::pair<std::string, pathEventValue>>;

// The driver's network event log.
class pathEventSink {
 public:
  virtual ~pathEventSink() = default;
  virtual void emitPathEvent(std::string_view event, const pathEventFields& fields) = 0;
};

// The fields of "network.linkscan_observed" for the environment at now.
pathEventFields connectivityObservedFields(const PathEnvironment& environment, Time now);

// Remembers the connectivity-check key of the last event written.
class connectivityChangeDetector {
 public:
  struct key {
    std::string udp, ipv4, ipv6, mapping, upnp, pmp, pcp;
    std::size_t regions = 0;
    friend bool operator==(const key&, const key&) = default;
  };
  // Whether an event is due, and the key to store once it is written.
  std::pair<bool, key> changed(const PathEnvironment& environment) const;
  void written(key k) {
    emitted_ = true;
    last_ = std::move(k);
  }

 private:
  bool emitted_ = false;
  key last_;
};

// "true", "false" or "unknown": whether UDP answered in the driver's last
// connectivity report.
std::string stunUDPEvidence(PathTelemetrySource* source, const Clock& clock);

// Whether two snapshots grant the same data plane (the network actor's rule).
using sameAuthorizationFunc = std::function<bool(const SignedNetworkSnapshot&, const SignedNetworkSnapshot&)>;

class PathTelemetry {
 public:
  // sink and reporter are optional (null): without a sink no events, without
  // a reporter no queue and no uploads. Without sameAuthorization a paused
  // sampler is never resumed, only replaced.
  PathTelemetry(PathTelemetrySource& source, pathEventSink* sink, pathSampleReporter* reporter, const Clock& clock,
                log::Logger logger, sameAuthorizationFunc sameAuthorization);
  ~PathTelemetry();
  PathTelemetry(const PathTelemetry&) = delete;
  PathTelemetry& operator=(const PathTelemetry&) = delete;

  // Starts the sampler task unless one runs. A paused sampler of the same
  // profile and data plane authorisation resumes with its sessions, queue
  // and times; any other is replaced.
  void Start(std::string_view profileID, const SignedNetworkSnapshot& snapshot) EXCLUDES(mutex_);
  // Ends the task and keeps the sampler for the next Start.
  Error Pause(const Context& ctx) EXCLUDES(mutex_);
  // Ends the task; the caller's context error when it ended first (the task
  // is then still recorded).
  Error Drain(const Context& ctx) EXCLUDES(mutex_);
  // Ends the sampler for good: its open sessions are concluded and one last
  // batch is uploaded, bounded by 10 s and by half the time ctx has left,
  // so a slow device API never holds up the caller's own clean-up.
  Error Stop(const Context& ctx) EXCLUDES(mutex_);

  bool Running() const EXCLUDES(mutex_);
  bool HasSampler() const EXCLUDES(mutex_);

 private:
  struct sampler;
  struct task {
    Context ctx;
    CancelFunc cancel;
    sync::Signal done;
    std::thread thread;
  };

  void run(sampler& s, const Context& ctx);
  void pass(sampler& s, const Context& ctx, std::vector<std::thread>& uploads);
  void tick(sampler& s, const Context& ctx, Time now);
  void summary(sampler& s, const Context& ctx);
  void flush(sampler& s, const Context& ctx, std::vector<std::thread>& uploads);
  void shutdown(sampler& s) EXCLUDES(mutex_);
  void logDroppedBatch(std::string_view reason) const;

  PathTelemetrySource& source_;
  pathEventSink* const sink_;
  pathSampleReporter* const reporter_;
  const Clock& clock_;
  const log::Logger logger_;
  const sameAuthorizationFunc sameAuthorization_;

  // Guards the pointers. The sampler itself is touched by its task while one
  // runs and by Start and Stop while none does; its pause flag is atomic.
  mutable sync::Mutex mutex_;
  std::unique_ptr<sampler> sampler_ GUARDED_BY(mutex_);
  std::unique_ptr<task> task_ GUARDED_BY(mutex_);
  // The deadline of the stop that ends the sampler for good; bounds its last
  // upload. Written before the task is cancelled, read by the task.
  std::optional<Time> shutdownDeadline_ GUARDED_BY(mutex_);
};

}  // namespace qb::desktop::service
