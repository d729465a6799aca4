// Relay runtime sampling of the active room: every 5 s the sampler asks the
// driver which official relay the data plane uses and in which state, keeps
// the answer for the network state view, tells the desktop application when
// it changed, and reports to the device API when the home relay has stayed
// unreachable for 15 s and when it is reachable again. In a room without
// other members nothing exercises a relay, so the sampler probes the
// snapshot's first relay itself, at most every 30 s.
//
//   RelayRuntimeSampling sampling(source, reporterOrNull, probeOrEmpty, publisherOrNull, clock, logger);
//   sampling.Start(profileID, snapshot);  // under the network actor's lock
//   sampling.Current();                   // read without any lock
//   sampling.Stop(ctx);                   // also forgets the stored answer
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "base/sync/mutex.h"
#include "base/chan/signal.h"
#include "base/time/clock.h"
#include "desktop/ipc/messages_network_state.h"
#include "desktop/service/ipcendpoint/local_socket_ipc.h"
#include "desktop/service/networksnapshot/network_snapshot.h"
#include "desktop/service/relay/device_relay_client.h"

namespace qb::desktop::service {

inline constexpr Duration kRelayRuntimeInterval = std::chrono::seconds(5);
inline constexpr Duration kRelayProbeInterval = std::chrono::seconds(30);
inline constexpr Duration kRelayReachabilityWindow = std::chrono::seconds(15);
inline constexpr Duration kRelayReportLimit = std::chrono::seconds(10);

// The driver's view of its home relay (never fails); the probe fields are
// left empty.
class RelayRuntimeSource {
 public:
  virtual ~RelayRuntimeSource() = default;
  virtual ipc::RelayRuntime RelayRuntime(Time at) = 0;
};

// The driver's signed relay probe: the round trip of one relay.
using relayProbeFunc = std::function<Result<Duration>(const Context& ctx, const SnapshotRelay& relay)>;

struct relayRuntimeRecord {
  std::string profileID;
  std::string roomID;
  ipc::RelayRuntime runtime;
};

// Decides when the home relay's reachability is reported; outlives sampler
// restarts for one profile and room.
class relayReachabilityTracker {
 public:
  relayReachabilityTracker(std::string profileID, std::string roomID)
      : profileID_(std::move(profileID)), roomID_(std::move(roomID)) {}

  // "UNREACHABLE", "REACHABLE" or "" (nothing to report).
  std::string observe(Time at, const ipc::RelayRuntime& runtime);
  // At most one report per relay in any 15 s.
  bool claimReport(const std::string& relayID, Time at);

  const std::string& profileID() const { return profileID_; }
  const std::string& roomID() const { return roomID_; }

 private:
  std::string profileID_;
  std::string roomID_;
  std::string relayID_;
  Time unreachableSince_{};
  bool awaitingRecovery_ = false;
  std::map<std::string, Time> lastReportAt_;
};

// The probe's round trip in whole milliseconds, rounded up, 1 to 60000.
std::uint32_t relayProbeMilliseconds(Duration rtt);

class RelayRuntimeSampling {
 public:
  // reporter, probe and publisher are optional: without a reporter nothing
  // is reported, without a probe nothing is probed, without a publisher no
  // event is sent.
  RelayRuntimeSampling(RelayRuntimeSource& source, relayReachabilityReporter* reporter, relayProbeFunc probe,
                       RoomEventPublisher* publisher, const Clock& clock, log::Logger logger);
  ~RelayRuntimeSampling();
  RelayRuntimeSampling(const RelayRuntimeSampling&) = delete;
  RelayRuntimeSampling& operator=(const RelayRuntimeSampling&) = delete;

  // Starts a sampler unless one runs; a running one keeps its snapshot.
  void Start(std::string_view profileID, const SignedNetworkSnapshot& snapshot) EXCLUDES(mutex_);
  // Ends the sampler, keeping the stored answer; the caller's context error
  // when it ended first (the sampler then still counts as running).
  Error Drain(const Context& ctx) EXCLUDES(mutex_);
  // Drain, then forget the stored answer.
  Error Stop(const Context& ctx) EXCLUDES(mutex_, recordMutex_);

  std::optional<relayRuntimeRecord> Current() const EXCLUDES(recordMutex_);
  bool Running() const EXCLUDES(mutex_);

 private:
  struct sampler;
  void run(sampler& s);
  void sample(sampler& s);
  void dispatchReport(sampler& s, relayReachabilityReport report);
  // True unless the answer equals the stored one (time aside).
  bool store(const std::string& profileID, const std::string& roomID, const ipc::RelayRuntime& runtime)
      EXCLUDES(recordMutex_);
  void logDroppedReport(std::string_view state, std::string_view reason) const;

  RelayRuntimeSource& source_;
  relayReachabilityReporter* const reporter_;
  const relayProbeFunc probe_;
  RoomEventPublisher* const publisher_;
  const Clock& clock_;
  const log::Logger logger_;

  // Guards the pointers. The sampler and its tracker are touched by the
  // sampler's task while it runs, by Start before it does.
  mutable sync::Mutex mutex_;
  std::unique_ptr<sampler> sampler_ GUARDED_BY(mutex_);
  std::shared_ptr<relayReachabilityTracker> tracker_ GUARDED_BY(mutex_);
  mutable sync::Mutex recordMutex_;
  std::optional<relayRuntimeRecord> record_ GUARDED_BY(recordMutex_);
};

}  // namespace qb::desktop::service
