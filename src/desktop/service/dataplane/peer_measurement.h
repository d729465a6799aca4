// How the driver measures each peer of a room: a system ICMP echo through
// the tunnel device and two engine pings (in the tunnel and on the
// discovery path), taken together with the WireGuard peer's counters before
// and after, and reduced to a record without any address and with the
// round trip only as a bucket. The pieces here take their engine, inspector
// and system pinger as arguments, so tests drive them with fakes and a
// manual clock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/netip/netip.h"
#include "base/sync/mutex.h"
#include "base/sync/task_runner.h"
#include "base/time/clock.h"
#include "desktop/service/network/network_driver.h"
#include "desktop/service/networksnapshot/network_snapshot.h"
#include "tunneltransport/engine/engine.h"

namespace qb::desktop::service {

inline constexpr Duration kPeerMeasurementCallbackTimeout = std::chrono::seconds(6);
inline constexpr Duration kSystemICMPTimeoutLimit = std::chrono::seconds(5);
inline constexpr Duration kPeerPingAdmissionTimeout = std::chrono::seconds(1);
inline constexpr std::size_t kPeerMeasurementWorkers = 8;
inline constexpr std::size_t kPeerPingAdmissions = 8;
inline constexpr std::size_t kPeerPingPayload = 64;

// The relayed path value the network actor and the desktop application
// read ("DIRECT", this, or "UNREACHABLE").
inline constexpr std::string_view kRelayedPath = "HOPX";

// What the driver reads of one WireGuard peer.
struct peerRuntimeSnapshot {
  bool Exists = false;
  Time LastHandshake{};
  std::uint32_t HandshakeAttempts = 0;
  std::uint8_t SessionState = 0;  // 0 unknown, 1 not established, 2 handshaking, 3 established, 4 expired
  std::uint64_t TxBytes = 0;
  std::uint64_t RxBytes = 0;
};

// The engine's session state (0..3) as stored (1..4); anything else 0.
std::uint8_t storedPeerSessionState(int engineState);

struct systemICMPResult {
  Duration RoundTrip{};
  Error Err;
};

// The engine's ping, as the measurement uses it.
class peerPinger {
 public:
  virtual ~peerPinger() = default;
  virtual void Ping(netip::Addr peer, tunneltransport::engine::PingKind kind, std::size_t payloadSize,
                    std::function<void(const tunneltransport::engine::PingResult&)> done) = 0;
};

using peerInspector = std::function<peerRuntimeSnapshot(const tunneltransport::engine::Key&)>;
using systemICMPPinger =
    std::function<Result<Duration>(const Context&, netip::Addr source, netip::Addr destination, Duration timeout)>;

// The slots of engine pings in progress, shared by every measurement of a
// driver, and a thread for each slot to run them on: an admitted ping
// starts no thread of its own.
class peerPingAdmissions {
 public:
  explicit peerPingAdmissions(std::size_t slots) : free_(slots), workers_(slots) {}

 private:
  friend class boundedPeerPinger;
  sync::Mutex mu_;
  sync::CondVar cv_;
  std::size_t free_ GUARDED_BY(mu_);
  sync::TaskRunner workers_;
};

// The pings in progress are bounded by the admission slots; no caller waits
// more than a second for one, and a slow delegate keeps its slot until it
// returns. It waits for its pings still running when it goes.
class boundedPeerPinger final : public peerPinger {
 public:
  boundedPeerPinger(Context ctx, peerPinger* delegate, peerPingAdmissions& admissions, const Clock& clock);
  ~boundedPeerPinger() override;
  void Ping(netip::Addr peer, tunneltransport::engine::PingKind kind, std::size_t payloadSize,
            std::function<void(const tunneltransport::engine::PingResult&)> done) override EXCLUDES(runningMu_);

 private:
  const Context ctx_;
  peerPinger* const delegate_;
  peerPingAdmissions& admissions_;
  const Clock& clock_;
  // Taken inside the admissions' lock by a ping that is admitted.
  sync::Mutex runningMu_ ACQUIRED_AFTER(admissions_.mu_);
  sync::CondVar idle_;
  std::size_t running_ GUARDED_BY(runningMu_) = 0;
};

// The bucket of a round trip: 25, 50, 100, 200, 500, 1000, 2000, 5000 or
// 10000 ms.
std::uint32_t rttBucketMilliseconds(Duration roundTrip);
std::uint32_t rttBucketMilliseconds(double latencySeconds);

// Only PeerID, Path and RTTBucketMilliseconds of a ping's result.
PeerPathMeasurement redactedPathMeasurement(const std::string& peerID,
                                            const std::optional<tunneltransport::engine::PingResult>& result);

PeerPathMeasurement finalizePeerMeasurement(const std::string& peerID,
                                            const std::optional<tunneltransport::engine::PingResult>& discovery,
                                            const std::optional<tunneltransport::engine::PingResult>& dataPlane,
                                            const std::optional<systemICMPResult>& icmp, bool localNetwork,
                                            const std::optional<peerRuntimeSnapshot>& before,
                                            const std::optional<peerRuntimeSnapshot>& after);

struct peerMeasurementDeps {
  peerPinger* pinger = nullptr;
  peerInspector inspect;
  systemICMPPinger systemPing;
  const Clock* clock = nullptr;  // required: the pinger's clock, which bounds each wait
};

inline const Error ErrPeerMeasurementClock = Error::New("peer measurement clock is required");

Result<PeerPathMeasurement> measurePeerPath(const Context& ctx, const peerMeasurementDeps& deps, netip::Addr local,
                                            bool localNetwork, const SnapshotPeer& peer, Duration callbackTimeout);

// Every member, then every game host, in snapshot order; progress (from
// several tasks at once, in completion order) for each one measured.
Result<std::vector<PeerPathMeasurement>> measurePeerPathsWithProgress(
    const Context& ctx, const peerMeasurementDeps& deps, bool localNetwork, const SignedNetworkSnapshot& snapshot,
    const std::function<void(const PeerPathMeasurement&)>& progress);

}  // namespace qb::desktop::service
