/*
 * Checks the reduction to buckets and codes with fixed inputs, then the threaded measurement with
 * a fake engine, and last the real system echo between two network namespaces. The fake engine
 * answers by ping kind and address, counts the pings inside it and can hold them at a gate, so a
 * test decides when they return. A manual clock stands in where a test must reach a time-out
 * without waiting for it. The namespace test skips itself where the namespaces cannot be set up.
 */
#include "desktop/service/dataplane/peer_measurement.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <stop_token>
#include <thread>

#include "base/sync/mutex.h"
#include "desktop/service/dataplane/system_icmp.h"
#include "support/netns.h"
#include "support/run_command.h"

namespace qb::desktop::service {
namespace {
namespace engine = tunneltransport::engine;

using std::chrono::milliseconds;

// Only the fields that the reduction reads are set: an endpoint makes an answer direct, a relay
// region without an endpoint makes it relayed, and any text in Err makes it a failure.
engine::PingResult directPing(double seconds) { return {.LatencySeconds = seconds, .Endpoint = "192.0.2.7:41820"}; }
engine::PingResult relayed(double seconds) { return {.LatencySeconds = seconds, .RelayRegionID = 3}; }
engine::PingResult failed() { return {.Err = "timed out"}; }
systemICMPResult echo(milliseconds rtt) { return {.RoundTrip = rtt}; }
systemICMPResult lost() { return {.Err = Error::New("no reply")}; }

TEST(PeerMeasurement, RoundTripBuckets) {
  // The rows sit on and just beyond the limits of the buckets, with a negative time that counts as
  // zero and one far above the largest limit.
  for (auto [rtt, want] : std::vector<std::pair<milliseconds, std::uint32_t>>{
           {milliseconds(-3), 25}, {milliseconds(0), 25}, {milliseconds(25), 25}, {milliseconds(26), 50},
           {milliseconds(200), 200}, {milliseconds(999), 1000}, {milliseconds(5000), 5000},
           {milliseconds(5001), 10000}, {milliseconds(90000), 10000}}) {
    EXPECT_EQ(rttBucketMilliseconds(std::chrono::duration_cast<Duration>(rtt)), want) << rtt.count();
  }
  EXPECT_EQ(rttBucketMilliseconds(0.0259999), 25u);  // 25.9 ms truncates to 25
  EXPECT_EQ(rttBucketMilliseconds(0.026), 50u);
  // Engine states 0 and 3 are the ends of the known range and are stored one higher; 7 lies
  // outside it and is stored as unknown.
  EXPECT_EQ(storedPeerSessionState(0), 1);
  EXPECT_EQ(storedPeerSessionState(3), 4);
  EXPECT_EQ(storedPeerSessionState(7), 0);
}

TEST(PeerMeasurement, FinalizesFromWhatAnswered) {
  const peerRuntimeSnapshot none{};
  const peerRuntimeSnapshot idle{.Exists = true};
  // The session state is left at 0, unknown, so the two attempts alone have to lead to
  // HANDSHAKING.
  const peerRuntimeSnapshot trying{.Exists = true, .HandshakeAttempts = 2};
  const peerRuntimeSnapshot expired{.Exists = true, .SessionState = 4};
  const peerRuntimeSnapshot established{.Exists = true, .SessionState = 3};
  const peerRuntimeSnapshot moved{.Exists = true, .TxBytes = 10, .RxBytes = 0};
  struct row {
    std::string name;
    std::optional<engine::PingResult> discovery, data;
    std::optional<systemICMPResult> icmp;
    bool local;
    peerRuntimeSnapshot after;
    // Path, bucket, discovery path, data plane, handshake, code, system state, system code
    std::vector<std::string> want;
  };
  // An empty optional is a ping without an answer, while failed() and lost() are answers that
  // carry an error; the reduction has to treat both alike. In the second row the echo is lost, so
  // the bucket comes from the engine's 150 ms and is 200. In the third the engine knows no peer,
  // yet the echo's answer makes the session ESTABLISHED.
  const std::vector<row> rows = {
      {"direct", directPing(0.012), directPing(0.030), echo(milliseconds(40)), true, idle,
       {"DIRECT", "50", "DIRECT", "AVAILABLE", "ESTABLISHED", "OK", "AVAILABLE", "OK"}},
      {"relayed, engine only", relayed(0.1), relayed(0.15), lost(), true, idle,
       {"HOPX", "200", "HOPX", "AVAILABLE", "ESTABLISHED", "OK", "UNAVAILABLE", "SYSTEM_ICMP_TIMEOUT"}},
      {"system echo alone", failed(), std::nullopt, echo(milliseconds(7)), true, none,
       {"UNREACHABLE", "25", "UNREACHABLE", "AVAILABLE", "ESTABLISHED", "PATH_UNCONFIRMED", "AVAILABLE", "OK"}},
      {"discovery failed, data answered", failed(), directPing(0.001), lost(), true, idle,
       {"UNREACHABLE", "25", "UNREACHABLE", "AVAILABLE", "ESTABLISHED", "PATH_UNCONFIRMED", "UNAVAILABLE",
        "SYSTEM_ICMP_TIMEOUT"}},
      {"local network down", directPing(0.01), directPing(0.01), std::nullopt, false, idle,
       {"DIRECT", "25", "DIRECT", "AVAILABLE", "ESTABLISHED", "OK", "UNAVAILABLE", "LOCAL_NETWORK_UNAVAILABLE"}},
      {"nothing, no peer", std::nullopt, std::nullopt, std::nullopt, true, none,
       {"UNREACHABLE", "0", "UNREACHABLE", "UNAVAILABLE", "PEER_NOT_CREATED", "PEER_NOT_CREATED", "NOT_VERIFIED",
        "WIREGUARD_UNAVAILABLE"}},
      {"nothing, idle peer", std::nullopt, std::nullopt, std::nullopt, true, idle,
       {"UNREACHABLE", "0", "UNREACHABLE", "UNAVAILABLE", "NOT_ESTABLISHED", "DISCOVERY_UNREACHABLE", "NOT_VERIFIED",
        "WIREGUARD_UNAVAILABLE"}},
      {"discovered, handshaking", directPing(0.01), failed(), lost(), true, trying,
       {"UNREACHABLE", "0", "DIRECT", "UNAVAILABLE", "HANDSHAKING", "HANDSHAKE_FAILED", "NOT_VERIFIED",
        "WIREGUARD_UNAVAILABLE"}},
      {"expired session", directPing(0.01), failed(), lost(), true, expired,
       {"UNREACHABLE", "0", "DIRECT", "UNAVAILABLE", "EXPIRED", "SESSION_EXPIRED", "NOT_VERIFIED",
        "WIREGUARD_UNAVAILABLE"}},
      {"established without data", relayed(0.01), failed(), lost(), true, established,
       {"UNREACHABLE", "0", "HOPX", "UNAVAILABLE", "ESTABLISHED", "DATA_PLANE_TIMEOUT", "NOT_VERIFIED",
        "WIREGUARD_UNAVAILABLE"}},
  };
  for (const auto& r : rows) {
    // The reading before is the idle peer in every row, with both counters at zero.
    const PeerPathMeasurement m = finalizePeerMeasurement("peer", r.discovery, r.data, r.icmp, r.local, idle, r.after);
    // All eight fields are compared as one vector, so a failure prints the whole record and not
    // just the first difference.
    EXPECT_EQ((std::vector<std::string>{m.Path, std::to_string(m.RTTBucketMilliseconds), m.DiscoveryPath,
                                        m.DataPlaneState, m.HandshakeState, m.DiagnosticCode, m.SystemStackState,
                                        m.SystemDiagnosticCode}),
              r.want)
        << r.name;
    EXPECT_EQ(m.PeerID, "peer");
  }
  // Counters grew between the two snapshots; without a "before" any count
  // counts.
  auto m = finalizePeerMeasurement("peer", std::nullopt, std::nullopt, std::nullopt, true, idle, moved);
  // The sent bytes went from 0 to 10 and the received bytes stayed at 0.
  EXPECT_TRUE(m.TxObserved);
  EXPECT_FALSE(m.RxObserved);
  // The same reading on both sides: 10 is not more than 10, so nothing was observed.
  m = finalizePeerMeasurement("peer", std::nullopt, std::nullopt, std::nullopt, true, moved, moved);
  EXPECT_FALSE(m.TxObserved);
}

// The engine: answers by peer address, counts the pings in progress.
class fakePinger final : public peerPinger {
 public:
  void Ping(netip::Addr peer, engine::PingKind kind, std::size_t size,
            std::function<void(const engine::PingResult&)> done) override {
    EXPECT_EQ(size, kPeerPingPayload);
    const int now = ++inFlight;
    int seen = maxInFlight.load();
    // Raises the maximum to this thread's count unless another thread has stored a higher one. A
    // failed exchange loads the current value into seen, so the loop ends as soon as that is no
    // longer below now.
    while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {}
    {
      sync::UniqueLock lock(gateMu_);
      // Wakes WaitInFlight, whose condition depends on the count raised above; without a hold the
      // wait that follows passes at once.
      gateChanged_.NotifyAll();
      gateChanged_.Wait(lock, std::stop_token(), [&]() REQUIRES(gateMu_) { return !held_; });
    }
    --inFlight;
    // Returns without calling done, like an engine that never hears from the peer. The caller gets
    // its slot back but no result.
    if (silent) return;
    if (kind == engine::PingKind::Discovery) {
      done(directPing(0.01));
    } else {
      // In the tunnel, the last part of the address decides between failure and an answer;
      // discovery above answers for every address.
      done(peer.String().ends_with(".9") ? failed() : directPing(0.02));
    }
  }
  // Holds every ping in the engine until Release.
  void Hold() {
    sync::MutexLock lock(gateMu_);
    held_ = true;
  }
  void Release() {
    {
      // The inner block releases the mutex before the notification, so the woken pings do not run
      // straight into it.
      sync::MutexLock lock(gateMu_);
      held_ = false;
    }
    gateChanged_.NotifyAll();
  }
  // Waits (up to a minute) until n pings are in the engine at once.
  bool WaitInFlight(int n) {
    sync::UniqueLock lock(gateMu_);
    // The count is not guarded by the gate's mutex, but Ping raises it before it takes that mutex
    // and notifies, so this wait cannot miss the change.
    return gateChanged_.WaitFor(lock, std::stop_token(), std::chrono::minutes(1), [&] { return inFlight.load() >= n; });
  }
  // The failsafe of a test that holds the pings: returns at once when stop
  // is requested or the pings are released, and releases them itself once
  // bound has passed without either; true exactly when it released them.
  bool ReleaseAfter(std::stop_token stop, Duration bound) {
    {
      sync::UniqueLock lock(gateMu_);
      const bool released = gateChanged_.WaitFor(lock, stop, bound, [&]() REQUIRES(gateMu_) { return !held_; });
      // A stop request that comes together with the end of the bound counts as a normal end, so
      // the pings are not released and the test is not reported as rescued.
      if (released || stop.stop_requested()) return false;
      held_ = false;
    }
    gateChanged_.NotifyAll();
    return true;
  }
  std::atomic<int> inFlight{0}, maxInFlight{0};
  bool silent = false;

 private:
  sync::Mutex gateMu_;
  sync::StoppableCondVar gateChanged_;  // the failsafe's wait also ends at a stop request
  bool held_ GUARDED_BY(gateMu_) = false;
};

// Builds a room whose peers differ in name, key and address. Keys are 32 bytes of one repeated
// value: 14 devices and 6 hosts get 1 to 14 and 100 to 105, so no two peers share a key.
SignedNetworkSnapshot snapshotOf(int devices, int hosts) {
  SignedNetworkSnapshot s;
  s.VirtualIPv4 = "100.64.0.1";
  for (int i = 0; i < devices; ++i) {
    s.Peers.push_back({.DeviceID = "device-" + std::to_string(i),
                       .NetworkPublicKey = encoding::Bytes(32, static_cast<std::uint8_t>(i + 1)),
                       .VirtualIPv4 = "100.64.1." + std::to_string(i + 10)});
  }
  for (int i = 0; i < hosts; ++i) {
    s.GameHosts.push_back({.HostID = "host-" + std::to_string(i),
                           .NetworkPublicKey = encoding::Bytes(32, static_cast<std::uint8_t>(i + 100)),
                           .VirtualIPv4 = "100.64.2." + std::to_string(i + 10)});
  }
  return s;
}

TEST(PeerMeasurement, MeasuresEveryPeerInSnapshotOrderWithAtMostEightWorkers) {
  fakePinger engine;
  peerPingAdmissions admissions(kPeerPingAdmissions);
  // The pinger refers to the engine and the admissions, so both are declared before it and
  // destroyed after it; its destructor waits for pings that still use them.
  boundedPeerPinger pinger(Background(), &engine, admissions, SystemClockInstance());
  std::atomic<int> systemInFlight{0}, systemMax{0};
  peerMeasurementDeps deps{
      .pinger = &pinger,
      .inspect = [](const engine::Key&) { return peerRuntimeSnapshot{.Exists = true}; },
      .systemPing = [&](const Context&, netip::Addr source, netip::Addr, Duration timeout) -> Result<Duration> {
        EXPECT_EQ(source.String(), "100.64.0.1");
        // The smaller of the 6 s measurement time-out and the 5 s limit of the echo.
        EXPECT_EQ(timeout, kSystemICMPTimeoutLimit);
        const int now = ++systemInFlight;
        int seen = systemMax.load();
        while (now > seen && !systemMax.compare_exchange_weak(seen, now)) {}
        // Keeps each echo in progress long enough for several to overlap; the lower bound on the
        // maximum below relies on it.
        std::this_thread::sleep_for(milliseconds(5));
        --systemInFlight;
        // Chosen to fall into another bucket than the engine's answer: 30 ms gives 50, while the
        // fake engine's 20 ms would give 25.
        return std::chrono::duration_cast<Duration>(milliseconds(30));
      },
      .clock = &SystemClockInstance()};
  sync::Mutex mu;
  std::vector<std::string> progressed;
  auto measured = measurePeerPathsWithProgress(Background(), deps, true, snapshotOf(14, 6),
                                               [&](const PeerPathMeasurement& m) {
                                                 // The callback runs on the worker threads, several
                                                 // at once, so the list needs a lock.
                                                 sync::MutexLock lock(mu);
                                                 progressed.push_back(m.PeerID);
                                               });
  ASSERT_TRUE(measured) << measured.error().Message();
  ASSERT_EQ(measured->size(), 20u);
  // Peers finish in any order, but each record must stand at its snapshot index: the 14 devices
  // first, then the hosts from index 14 on.
  for (int i = 0; i < 20; ++i) {
    const auto& m = (*measured)[i];
    EXPECT_EQ(m.PeerKind, i < 14 ? "DEVICE" : "GAME_HOST");
    EXPECT_EQ(m.PeerID, i < 14 ? "device-" + std::to_string(i) : "host-" + std::to_string(i - 14));
    EXPECT_EQ(m.Path, "DIRECT");
    EXPECT_EQ(m.RTTBucketMilliseconds, 50u);  // the system echo's round trip
  }
  // Only the number is checked, because progress arrives in order of completion.
  EXPECT_EQ(progressed.size(), 20u);
  EXPECT_LE(systemMax.load(), 8);
  EXPECT_GE(systemMax.load(), 2);

  auto none = measurePeerPathsWithProgress(Background(), deps, true, snapshotOf(0, 0), nullptr);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The inspector, the system pinger and the clock are all left out; the message shows that the
  // missing functions are reported before the missing clock.
  auto missing = measurePeerPathsWithProgress(Background(), {.pinger = &pinger}, true, snapshotOf(1, 0), nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "peer pinger, runtime inspector, and system ICMP pinger are required");
  // A copy that lacks only the clock, so that this one check is what fails.
  peerMeasurementDeps unclocked = deps;
  unclocked.clock = nullptr;
  auto noClock = measurePeerPathsWithProgress(Background(), unclocked, true, snapshotOf(1, 0), nullptr);
  ASSERT_FALSE(noClock);
  EXPECT_EQ(noClock.error(), ErrPeerMeasurementClock);
  EXPECT_EQ(systemInFlight.load(), 0);
}

TEST(PeerMeasurement, APeerWithABadAddressOrKeyIsUnreachableWithoutAPing) {
  fakePinger engine;
  peerPingAdmissions admissions(kPeerPingAdmissions);
  boundedPeerPinger pinger(Background(), &engine, admissions, SystemClockInstance());
  int pings = 0;
  peerMeasurementDeps deps{.pinger = &pinger,
                           .inspect = [](const engine::Key&) { return peerRuntimeSnapshot{}; },
                           .systemPing = [&](const Context&, netip::Addr, netip::Addr, Duration) -> Result<Duration> {
                             ++pings;
                             return Fail(Error::New("unexpected"));
                           },
                           .clock = &SystemClockInstance()};
  // The first peer fails because its address is IPv6, the second because its key is one byte
  // short. Both get the starting record before an echo thread or a ping is started.
  SignedNetworkSnapshot s = snapshotOf(2, 0);
  s.Peers[0].VirtualIPv4 = "fd00::1";
  s.Peers[1].NetworkPublicKey.resize(31);
  auto measured = measurePeerPathsWithProgress(Background(), deps, false, s, nullptr);
  ASSERT_TRUE(measured);
  for (const auto& m : *measured) {
    EXPECT_EQ(m.DiagnosticCode, "DISCOVERY_UNREACHABLE");
    // Comes from the false passed for the local network, not from the bad address or key.
    EXPECT_EQ(m.SystemDiagnosticCode, "LOCAL_NETWORK_UNAVAILABLE");
  }
  EXPECT_EQ(pings, 0);
  // The maximum is checked because the running count falls back to zero after each ping and would
  // hide one that had happened.
  EXPECT_EQ(engine.maxInFlight.load(), 0);
}

TEST(PeerMeasurement, APeerThatAnswersNothingIsFinalisedWhenTheTimerFires) {
  ManualClock clock;
  fakePinger engine;
  engine.silent = true;
  peerPingAdmissions admissions(kPeerPingAdmissions);
  // The pinger and the measurement share the manual clock, so neither the admission time nor the
  // measurement's time-out passes unless the test moves it.
  boundedPeerPinger pinger(Background(), &engine, admissions, clock);
  // The echo ends only when its context does, so this also shows that the time-out reaches the
  // echo; otherwise the join in the measurement would hang.
  peerMeasurementDeps deps{
      .pinger = &pinger,
      .inspect = [](const engine::Key&) { return peerRuntimeSnapshot{.Exists = true}; },
      .systemPing = [](const Context& c, netip::Addr, netip::Addr, Duration) -> Result<Duration> {
        while (!c.Err()) std::this_thread::sleep_for(milliseconds(1));
        return Fail(c.Err());
      },
      .clock = &clock};
  // The measurement blocks the thread that calls it, so a second thread has to move the clock.
  std::thread advance([&] {
    // The measurement's own timer; the admissions' are gone once the pings
    // have returned.
    while (clock.PendingTimers() != 1) std::this_thread::sleep_for(milliseconds(1));
    clock.Advance(kPeerMeasurementCallbackTimeout);
  });
  auto m = measurePeerPath(Background(), deps, *netip::ParseAddr("100.64.0.1"), true, snapshotOf(1, 0).Peers[0],
                           kPeerMeasurementCallbackTimeout);
  advance.join();
  ASSERT_TRUE(m) << m.error().Message();
  // The peer exists but has an unknown session state and no handshake attempts, which gives
  // NOT_ESTABLISHED; without a discovery answer the code is DISCOVERY_UNREACHABLE.
  EXPECT_EQ(m->HandshakeState, "NOT_ESTABLISHED");
  EXPECT_EQ(m->DiagnosticCode, "DISCOVERY_UNREACHABLE");
  EXPECT_EQ(m->SystemStackState, "NOT_VERIFIED");

  // A measurement whose context has ended fails.
  auto [ended, cancel] = WithCancel(Background());
  // Cancelled before the call, so the workers claim no peer, and the call must return the
  // context's error and not three empty records.
  cancel();
  EXPECT_FALSE(measurePeerPathsWithProgress(ended, deps, true, snapshotOf(3, 0), nullptr));
}

TEST(PeerMeasurement, PingsInProgressAreBoundedByTheAdmissions) {
  // The engine holds every ping until the test lets them go, so the slots
  // stay taken however the callers are scheduled.
  fakePinger engine;
  // Set before any caller starts, so that no ping can slip through the gate.
  engine.Hold();
  peerPingAdmissions admissions(kPeerPingAdmissions);
  std::atomic<int> answered{0};
  {
    // The block ends with the pinger's destructor, which waits for the pings still running; only
    // after that is the number of answers final.
    boundedPeerPinger pinger(Background(), &engine, admissions, SystemClockInstance());
    // Lets the engine go if the callers never return, so that a pinger
    // that holds its callers fails the check below instead of hanging.
    std::atomic<bool> rescued{false};
    std::jthread failsafe([&](std::stop_token stop) { rescued = engine.ReleaseAfter(stop, std::chrono::minutes(1)); });
    std::vector<std::thread> callers;
    // Twelve callers for eight slots. Eight are admitted and leave when their second is over,
    // though the engine still holds their pings; four wait that second for a slot and give up.
    for (int i = 0; i < 12; ++i) {
      callers.emplace_back([&] {
        pinger.Ping(*netip::ParseAddr("100.64.1.10"), engine::PingKind::InTunnel, kPeerPingPayload,
                    [&](const engine::PingResult&) { ++answered; });
      });
    }
    // The join is itself the check that callers come back while the engine is still held.
    for (auto& c : callers) c.join();
    // Ends the failsafe's wait early; it has to be joined before rescued is read, as it writes
    // that value last.
    failsafe.request_stop();
    failsafe.join();
    EXPECT_FALSE(rescued) << "a caller was held until the engine answered";
    // A worker may have taken its task without having entered the engine yet, so this waits for
    // all eight before the maximum is read.
    EXPECT_TRUE(engine.WaitInFlight(8));
    EXPECT_EQ(engine.maxInFlight.load(), 8);
    // Has to come before the end of the block, or the pinger's destructor would wait for pings
    // that nobody lets go.
    engine.Release();
  }
  // The eight admitted ones answered once their delegate returned; the four
  // that found no slot within a second never reached the engine.
  EXPECT_EQ(answered.load(), 8);
}

// A real echo through a veth pair into a namespace of this test.
TEST(SystemICMPEcho, AnswersThroughTheBoundDeviceOnly) {
  if (std::string why = test::EnterNewNetworkNamespace(); !why.empty()) GTEST_SKIP() << why;
  auto peer = test::NetNamespace::Make("qbnetdpicmp");
  if (!peer) GTEST_SKIP() << peer.error();
  // Builds a veth pair with one end in the peer's namespace and both addresses in one /24, and
  // also a tun device that leads nowhere, for the second echo. The commands are joined by &&, so
  // one exit status covers them all.
  ASSERT_EQ(test::RunCommand("ip link add qbicmp0 type veth peer name qbicmp1 && "
                             "ip link set qbicmp1 netns " + peer->Name() + " && "
                             "ip addr add 100.70.0.1/24 dev qbicmp0 && ip link set qbicmp0 up && " +
                             peer->Ip() + "addr add 100.70.0.2/24 dev qbicmp1 && " + peer->Ip() +
                             "link set qbicmp1 up && ip tuntap add qbicmpd mode tun && ip link set qbicmpd up")
                .first,
            0);
  const auto source = *netip::ParseAddr("100.70.0.1");
  const auto destination = *netip::ParseAddr("100.70.0.2");
  auto rtt = systemICMPEcho(Background(), source, destination, "qbicmp0", std::chrono::seconds(3));
  ASSERT_TRUE(rtt) << rtt.error().Message();
  EXPECT_GE(rtt->count(), 0);
  // Bound to another device, the echo finds no way.
  EXPECT_FALSE(systemICMPEcho(Background(), source, destination, "qbicmpd", milliseconds(300)));
  // Dropped by the peer: no reply within the time-out.
  ASSERT_EQ(test::RunCommand(peer->Exec() + "nft add table ip qbdrop && " + peer->Exec() +
                             "nft 'add chain ip qbdrop in { type filter hook input priority 0; policy drop; }'")
                .first,
            0);
  // The same echo as the first, with a shorter limit; the only change in between is the rule in
  // the peer's namespace that drops what comes in.
  auto dropped = systemICMPEcho(Background(), source, destination, "qbicmp0", milliseconds(300));
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().Message(), "system ICMP did not receive a successful reply");
  // The message tells this refusal of an IPv6 source apart from a mere time-out, which has a text
  // of its own.
  auto v6 = systemICMPEcho(Background(), *netip::ParseAddr("fd00::1"), destination, "qbicmp0", milliseconds(10));
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().Message(), "system ICMP requires IPv4 source and destination addresses");
}

}  // namespace
}  // namespace qb::desktop::service
