/*
 * Finds out how each peer of a snapshot can be reached and reduces the answers to one record per
 * peer. Worker threads take peers from a shared index, and each measurement starts a system echo
 * on a thread of its own and two engine pings. The three answers meet in a shared block under one
 * lock, until all are there or the time-out passes. A reduction without side effects then turns
 * whatever arrived, with the counters read before and after, into path, handshake and diagnostic
 * codes. The bounded pinger in between limits the engine pings that run at once.
 */
#include "desktop/service/dataplane/peer_measurement.h"

#include <cstring>
#include <deque>
#include <memory>

#include "desktop/service/dataplane/mesh_config.h"

namespace qb::desktop::service {
namespace engine = tunneltransport::engine;

namespace {

// The record of a peer that gave no answer. measurePeerPath returns it unchanged for a peer it
// cannot ping, and finalizePeerMeasurement starts from it.
PeerPathMeasurement unreachable(const std::string& peerID, bool localNetwork) {
  PeerPathMeasurement m;
  m.PeerID = peerID;
  m.Path = "UNREACHABLE";
  m.DiscoveryPath = "UNREACHABLE";
  m.DataPlaneState = "UNAVAILABLE";
  m.HandshakeState = "NOT_ESTABLISHED";
  m.DiagnosticCode = "DISCOVERY_UNREACHABLE";
  m.SystemStackState = localNetwork ? "NOT_VERIFIED" : "UNAVAILABLE";
  m.SystemDiagnosticCode = localNetwork ? "WIREGUARD_UNAVAILABLE" : "LOCAL_NETWORK_UNAVAILABLE";
  return m;
}

// True when the chosen counter rose between the two readings. Without an earlier reading the floor
// is 0, so any non-zero count is growth; an equal or lower count, such as 10 after 10, is not.
bool grew(const std::optional<peerRuntimeSnapshot>& before, const std::optional<peerRuntimeSnapshot>& after,
          std::uint64_t peerRuntimeSnapshot::*counter) {
  if (!after) return false;
  const std::uint64_t floor = before ? (*before).*counter : 0;
  return (*after).*counter > floor;
}

}  // namespace

// Moves the engine's states up by one to keep 0 free for unknown: 0 becomes 1, 3 becomes 4, and 7
// or -1 becomes 0.
std::uint8_t storedPeerSessionState(int engineState) {
  return engineState >= 0 && engineState <= 3 ? static_cast<std::uint8_t>(engineState + 1) : 0;
}

// ---- admission ----------------------------------------------------------------

boundedPeerPinger::boundedPeerPinger(Context ctx, peerPinger* delegate, peerPingAdmissions& admissions,
                                     const Clock& clock)
    : ctx_(std::move(ctx)), delegate_(delegate), admissions_(admissions), clock_(clock) {}

boundedPeerPinger::~boundedPeerPinger() {
  // A posted task uses this object until its last step, so the object has to outlive all of its
  // tasks.
  sync::UniqueLock lock(runningMu_);
  idle_.Wait(lock, [&]() REQUIRES(runningMu_) { return running_ == 0; });
}

void boundedPeerPinger::Ping(netip::Addr peer, engine::PingKind kind, std::size_t payloadSize,
                             std::function<void(const engine::PingResult&)> done) {
  // On these early returns, and when no slot comes free in time, done is not called; the caller
  // has to bound its own wait for the answer.
  if (delegate_ == nullptr || !done) return;
  if (ctx_.Err()) return;
  auto [admission, cancel] = WithTimeout(ctx_, kPeerPingAdmissionTimeout, clock_);
  // Ends the admission context on every way out. The lock below is declared later and so is
  // released before this cancels, which matters because the wake-up function takes the same mutex.
  struct release {
    CancelFunc& cancel;
    ~release() { cancel(); }
  } releaseTimer{cancel};
  peerPingAdmissions& slots = admissions_;
  // The end of a context does not notify a condition variable, so this does it. Taking the mutex
  // keeps the notification from falling between a waiter's check and its sleep.
  auto wakeOnEnd = AfterFunc(admission, [&slots] {
    sync::MutexLock lock(slots.mu_);
    slots.cv_.NotifyAll();
  });
  // Shared with the task, because the caller may leave at the time-out while the task has yet to
  // set it; guarded by the slots' mutex.
  auto returned = std::make_shared<bool>(false);
  sync::UniqueLock lock(slots.mu_);
  slots.cv_.Wait(lock, [&]() REQUIRES(slots.mu_) { return slots.free_ > 0 || admission.Err(); });
  // A slot that comes free just as the time runs out is not taken.
  if (slots.free_ == 0 || admission.Err()) return;
  --slots.free_;
  {
    // Counted before the task is posted, so that the destructor cannot see zero while a task is on
    // its way.
    sync::MutexLock runningLock(runningMu_);
    ++running_;
  }
  const bool posted = slots.workers_.Post([this, peer, kind, payloadSize, done = std::move(done), returned] {
    // Runs with neither mutex held, so a slow delegate keeps its own slot but does not block other
    // callers from the remaining ones.
    delegate_->Ping(peer, kind, payloadSize, done);
    {
      sync::MutexLock slotLock(admissions_.mu_);
      ++admissions_.free_;
      *returned = true;
      admissions_.cv_.NotifyAll();
    }
    // The last step of the task: once the count is zero the destructor may go on. Notifying under
    // the mutex keeps idle_ alive until the notification is done.
    sync::MutexLock runningLock(runningMu_);
    if (--running_ == 0) idle_.NotifyAll();
  });
  // No task will run, so the slot and the count are given back here; the slots' mutex is still
  // held from the wait.
  if (!posted) {
    ++slots.free_;
    sync::MutexLock runningLock(runningMu_);
    --running_;
    return;
  }
  // Uses what is left of the same admission time that the wait for a slot drew on. When it runs
  // out the caller leaves, and the ping goes on in its worker.
  slots.cv_.Wait(lock, [&] { return *returned || admission.Err(); });
}

// ---- reduction ----------------------------------------------------------------

std::uint32_t rttBucketMilliseconds(Duration roundTrip) {
  // Integer division drops the fraction, so 25.9 ms counts as 25 and stays in the first bucket.
  // The limits are inclusive: 26 gives 50, and 5001 passes them all and gives 10000.
  std::int64_t ms = std::chrono::duration_cast<std::chrono::nanoseconds>(roundTrip).count() / 1'000'000;
  if (ms < 0) ms = 0;
  for (std::uint32_t bucket : {25u, 50u, 100u, 200u, 500u, 1000u, 2000u, 5000u}) {
    if (ms <= static_cast<std::int64_t>(bucket)) return bucket;
  }
  return 10000;
}

std::uint32_t rttBucketMilliseconds(double latencySeconds) {
  // Converting a double outside the integer's range is undefined in C++, so values are compared
  // with 9.2e18, just inside the 64-bit range, before the cast.
  const double ns = latencySeconds * 1e9;
  // Truncated to whole nanoseconds; far beyond any bucket saturates.
  const auto whole = ns >= 9.2e18 ? INT64_MAX : ns <= -9.2e18 ? INT64_MIN : static_cast<std::int64_t>(ns);
  return rttBucketMilliseconds(std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(whole)));
}

PeerPathMeasurement redactedPathMeasurement(const std::string& peerID,
                                            const std::optional<engine::PingResult>& result) {
  PeerPathMeasurement m;
  m.PeerID = peerID;
  m.Path = "UNREACHABLE";
  if (!result || !result->Err.empty()) return m;
  // The endpoint is looked at first, so an answer that names both an endpoint and a relay region
  // counts as direct. One with neither stays unreachable but still gets a bucket.
  if (!result->Endpoint.empty()) {
    m.Path = "DIRECT";
  } else if (result->RelayRegionID != 0) {
    m.Path = std::string(kRelayedPath);
  }
  m.RTTBucketMilliseconds = rttBucketMilliseconds(result->LatencySeconds);
  return m;
}

PeerPathMeasurement finalizePeerMeasurement(const std::string& peerID,
                                            const std::optional<engine::PingResult>& discovery,
                                            const std::optional<engine::PingResult>& dataPlane,
                                            const std::optional<systemICMPResult>& icmp, bool localNetwork,
                                            const std::optional<peerRuntimeSnapshot>& before,
                                            const std::optional<peerRuntimeSnapshot>& after) {
  PeerPathMeasurement m = unreachable(peerID, localNetwork);
  m.DiagnosticCode = "DATA_PLANE_TIMEOUT";
  m.DiscoveryPath = redactedPathMeasurement(peerID, discovery).Path;
  m.TxObserved = grew(before, after, &peerRuntimeSnapshot::TxBytes);
  m.RxObserved = grew(before, after, &peerRuntimeSnapshot::RxBytes);
  const bool icmpOK = icmp && !icmp->Err;
  const bool dataOK = dataPlane && dataPlane->Err.empty();
  const bool available = dataOK || icmpOK;

  // Without a later reading the defaults apply: Exists is false, so a peer that answered nothing
  // ends as PEER_NOT_CREATED.
  const peerRuntimeSnapshot state = after.value_or(peerRuntimeSnapshot{});
  // An answer proves a working session, whatever state the engine reports. For the unknown state 0
  // the handshake attempts decide: 2 attempts give HANDSHAKING, none give NOT_ESTABLISHED.
  if (available || state.SessionState == 3) {
    m.HandshakeState = "ESTABLISHED";
  } else if (!state.Exists) {
    m.HandshakeState = "PEER_NOT_CREATED";
  } else if (state.SessionState == 1) {
    m.HandshakeState = "NOT_ESTABLISHED";
  } else if (state.SessionState == 2) {
    m.HandshakeState = "HANDSHAKING";
  } else if (state.SessionState == 4) {
    m.HandshakeState = "EXPIRED";
  } else if (state.HandshakeAttempts > 0) {
    m.HandshakeState = "HANDSHAKING";
  } else {
    m.HandshakeState = "NOT_ESTABLISHED";
  }

  // Judges the system's own network stack apart from the tunnel. A lost echo is held against the
  // stack only if the engine ping got through; if both failed, nothing can be said about it.
  if (!localNetwork) {
    m.SystemStackState = "UNAVAILABLE";
    m.SystemDiagnosticCode = "LOCAL_NETWORK_UNAVAILABLE";
  } else if (icmpOK) {
    m.SystemStackState = "AVAILABLE";
    m.SystemDiagnosticCode = "OK";
  } else if (available) {
    m.SystemStackState = "UNAVAILABLE";
    m.SystemDiagnosticCode = "SYSTEM_ICMP_TIMEOUT";
  } else {
    m.SystemStackState = "NOT_VERIFIED";
    m.SystemDiagnosticCode = "WIREGUARD_UNAVAILABLE";
  }

  if (available) {
    m.DataPlaneState = "AVAILABLE";
    m.HandshakeState = "ESTABLISHED";
    m.DiagnosticCode = "OK";
    // The system echo's time is preferred to the engine's. Without a good echo, available can only
    // come from the engine ping, so dataPlane holds a value here.
    m.RTTBucketMilliseconds =
        icmpOK ? rttBucketMilliseconds(icmp->RoundTrip) : rttBucketMilliseconds(dataPlane->LatencySeconds);
    // The path comes from the discovery ping alone. Data that flows while discovery failed gives
    // an available data plane with Path still UNREACHABLE and the code PATH_UNCONFIRMED.
    if (m.DiscoveryPath == "DIRECT" || m.DiscoveryPath == kRelayedPath) {
      m.Path = m.DiscoveryPath;
    } else {
      m.DiagnosticCode = "PATH_UNCONFIRMED";
    }
    return m;
  }
  // Nothing got through from here on. Path stays UNREACHABLE even if discovery found a way; that
  // finding only chooses the code, so a direct discovery with a session still handshaking gives
  // HANDSHAKE_FAILED.
  const bool discovered = m.DiscoveryPath != "UNREACHABLE";
  if (m.HandshakeState == "EXPIRED") {
    m.DiagnosticCode = "SESSION_EXPIRED";
  } else if (m.HandshakeState == "PEER_NOT_CREATED") {
    m.DiagnosticCode = "PEER_NOT_CREATED";
  } else if (m.HandshakeState == "ESTABLISHED") {
    m.DiagnosticCode = discovered ? "DATA_PLANE_TIMEOUT" : "DISCOVERY_UNREACHABLE";
  } else {
    m.DiagnosticCode = discovered ? "HANDSHAKE_FAILED" : "DISCOVERY_UNREACHABLE";
  }
  return m;
}

// ---- one peer -------------------------------------------------------------------

namespace {

// The three results of one peer; the engine's callbacks may arrive after
// the measurement has gone, so they hold this and never block.
struct peerResults {
  sync::Mutex mu;
  sync::CondVar cv;
  std::optional<engine::PingResult> discovery GUARDED_BY(mu);
  std::optional<engine::PingResult> dataPlane GUARDED_BY(mu);
  std::optional<systemICMPResult> icmp GUARDED_BY(mu);
  // The first answer of the ping of that kind.
  void offer(engine::PingKind kind, const engine::PingResult& r) EXCLUDES(mu) {
    sync::MutexLock lock(mu);
    std::optional<engine::PingResult>& slot = kind == engine::PingKind::Discovery ? discovery : dataPlane;
    if (!slot) slot = r;
    cv.NotifyAll();
  }
};

}  // namespace

Result<PeerPathMeasurement> measurePeerPath(const Context& ctx, const peerMeasurementDeps& deps, netip::Addr local,
                                            bool localNetwork, const SnapshotPeer& peer, Duration callbackTimeout) {
  PeerPathMeasurement m = unreachable(peer.DeviceID, localNetwork);
  auto address = netip::ParseAddr(peer.VirtualIPv4);
  // These checks come before those of the context and the clock, so such a peer gets an ordinary
  // record and no error. The key's length has to be settled before the memcpy below.
  if (!address || !address->Is4() || !local.Is4() || peer.NetworkPublicKey.size() != 32) return m;
  if (Error err = ctx.Err()) return Fail(err);
  if (deps.clock == nullptr) return Fail(ErrPeerMeasurementClock);
  const Clock& clock = *deps.clock;
  engine::Key key{};
  std::memcpy(key.data(), peer.NetworkPublicKey.data(), key.size());
  // Read before any ping is sent, so that the measurement's own traffic shows up as growth.
  const peerRuntimeSnapshot before = deps.inspect(key);

  auto results = std::make_shared<peerResults>();
  auto [waitCtx, cancelWait] = WithTimeout(ctx, callbackTimeout, clock);
  auto wake = AfterFunc(waitCtx, [results] {
    sync::MutexLock lock(results->mu);
    results->cv.NotifyAll();
  });
  const netip::Addr destination = *address;
  // The echo blocks, and so may the pinger, so the echo has a thread of its own. The thread refers
  // to locals of this function, which holds only because it is joined before the function goes on
  // to return.
  std::thread icmp([&, results, destination] {
    // With the usual 6 s time-out the echo gets 5 s, so its own failure can arrive before the
    // whole wait ends.
    auto rtt = deps.systemPing(waitCtx, local, destination, std::min(callbackTimeout, kSystemICMPTimeoutLimit));
    systemICMPResult r;
    if (rtt) {
      r.RoundTrip = *rtt;
    } else {
      r.Err = rtt.error();
    }
    // Looks at the caller's context and not at waitCtx: an echo cut short by the time-out still
    // records its error, while a cancelled measurement needs no result.
    if (ctx.Err()) return;
    sync::MutexLock lock(results->mu);
    results->icmp = std::move(r);
    results->cv.NotifyAll();
  });
  deps.pinger->Ping(destination, engine::PingKind::InTunnel, kPeerPingPayload,
                    [results](const engine::PingResult& r) { results->offer(engine::PingKind::InTunnel, r); });
  deps.pinger->Ping(destination, engine::PingKind::Discovery, kPeerPingPayload,
                    [results](const engine::PingResult& r) { results->offer(engine::PingKind::Discovery, r); });
  {
    sync::UniqueLock lock(results->mu);
    results->cv.Wait(lock, [&]() REQUIRES(results->mu) {
      return (results->discovery && results->dataPlane && results->icmp) || waitCtx.Err();
    });
  }
  cancelWait();  // the system echo ends with it
  icmp.join();
  // A cancelled caller gets an error and not a record that would call the peer unreachable.
  if (Error err = ctx.Err()) return Fail(err);
  const peerRuntimeSnapshot after = deps.inspect(key);
  // The lock is still needed, since an engine callback may arrive during the reduction.
  sync::MutexLock lock(results->mu);
  return finalizePeerMeasurement(peer.DeviceID, results->discovery, results->dataPlane, results->icmp, localNetwork,
                                 before, after);
}

// ---- every peer ---------------------------------------------------------------------

Result<std::vector<PeerPathMeasurement>> measurePeerPathsWithProgress(
    const Context& ctx, const peerMeasurementDeps& deps, bool localNetwork, const SignedNetworkSnapshot& snapshot,
    const std::function<void(const PeerPathMeasurement&)>& progress) {
  if (deps.pinger == nullptr || !deps.inspect || !deps.systemPing) {
    return Fail(Error::New("peer pinger, runtime inspector, and system ICMP pinger are required"));
  }
  if (deps.clock == nullptr) return Fail(ErrPeerMeasurementClock);
  auto local = netip::ParseAddr(snapshot.VirtualIPv4);
  // A false localNetwork does not stop the pings when the address is valid; it changes only the
  // system fields of the records.
  const bool available = localNetwork && local && local->Is4();
  const netip::Addr localAddr = local && local->Is4() ? *local : netip::Addr{};
  const std::vector<SnapshotPeer> peers = routingPeers(snapshot);
  // Has its full size from the start: each worker writes only at the index it claimed, which needs
  // no lock and keeps snapshot order.
  std::vector<PeerPathMeasurement> results(peers.size());
  if (peers.empty()) return results;

  sync::Mutex mu;
  std::size_t next = 0;
  std::vector<std::thread> workers;
  const std::size_t count = std::min(peers.size(), kPeerMeasurementWorkers);
  for (std::size_t w = 0; w < count; ++w) {
    workers.emplace_back([&] {
      for (;;) {
        std::size_t index;
        {
          sync::MutexLock lock(mu);
          // An ended context stops further claims; a measurement already begun notices it by
          // itself.
          if (next >= peers.size() || ctx.Err()) return;
          index = next++;
        }
        auto measured = measurePeerPath(ctx, deps, localAddr, available, peers[index], kPeerMeasurementCallbackTimeout);
        // With the clock checked above, only an ended context makes this fail, and that is
        // reported once the workers are joined.
        if (!measured) return;
        measured->PeerKind = peers[index].resourceKind;
        results[index] = *measured;
        if (progress && !ctx.Err()) progress(*measured);
      }
    });
  }
  for (auto& w : workers) w.join();
  if (Error err = ctx.Err()) return Fail(err);
  return results;
}

}  // namespace qb::desktop::service
