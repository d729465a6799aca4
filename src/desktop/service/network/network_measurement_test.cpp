/*
 * Drives the network actor's measurement of peer paths against a fake driver, a recording
 * publisher and a hand-moved clock. The first tests check pure functions: which records are valid,
 * which survive sanitizing, and which peers a request selects. The rest run the actor, where a
 * pass starts from an applied snapshot, a host network change or an explicit request, calls the
 * driver on a worker, stores results and publishes events. Tests wait for the driver call or the
 * events before they advance the clock or read results, because the worker runs beside them.
 */
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "base/crypto/sha256.h"
#include "desktop/ipc/messages_room.h"
#include "desktop/service/network/network_actor.h"
#include "desktop/service/network/network_actor_test_fixture.h"

namespace qb::desktop::service {
namespace {

using namespace std::chrono_literals;
using testutil::directMeasurement;

// Sixteen bytes, the length a request needs: AdmissionRefusals cuts it to 15 and gets
// ErrMeasureRequestInvalid. It also differs from the digest a background pass uses, so events show
// which of the two they belong to.
const encoding::Bytes kCorrelation(16, 0x5c);

// Takes the record by value, so each table row changes its own copy and `ok` stays intact for the
// next row. The change is a plain function pointer, so the lambdas passed in cannot capture
// anything.
PeerPathMeasurement with(PeerPathMeasurement m, void (*change)(PeerPathMeasurement&)) {
  change(m);
  return m;
}

TEST(PeerMeasurementRecords, Validity) {
  const PeerPathMeasurement ok = directMeasurement("DEVICE", kPeer1);
  // Builds a record of a peer whose data plane is down: RTT bucket 0, path UNREACHABLE and a
  // system stack not verified. The three arguments are the fields whose agreement the rows test.
  // HANDSHAKE_FAILED, for instance, is valid with discovery DIRECT but not with discovery
  // UNREACHABLE.
  auto down = [](std::string code, std::string discovery, std::string handshake) {
    PeerPathMeasurement m = directMeasurement("DEVICE", kPeer1, 0);
    m.Path = "UNREACHABLE";
    m.DataPlaneState = "UNAVAILABLE";
    m.DiagnosticCode = std::move(code);
    m.DiscoveryPath = std::move(discovery);
    m.HandshakeState = std::move(handshake);
    m.SystemStackState = "NOT_VERIFIED";
    m.SystemDiagnosticCode = "WIREGUARD_UNAVAILABLE";
    return m;
  };
  struct row {
    PeerPathMeasurement m;
    bool valid;
  };
  const std::vector<row> rows = {
      {ok, true},
      {with(ok, [](auto& m) { m.Path = m.DiscoveryPath = "HOPX"; }), true},
      {with(ok, [](auto& m) { m.DiscoveryPath = "HOPX"; }), false},  // paths differ
      {with(ok, [](auto& m) { m.HandshakeState = "HANDSHAKING"; }), false},
      {with(ok, [](auto& m) { m.Path = "direct"; }), false},
      {with(ok, [](auto& m) { m.SystemDiagnosticCode = "SYSTEM_ICMP_TIMEOUT"; }), false},
      {with(ok, [](auto& m) { m.SystemStackState = "UNAVAILABLE", m.SystemDiagnosticCode = "SYSTEM_ICMP_TIMEOUT"; }),
       true},
      {with(ok,
            [](auto& m) {
              // Both path fields change together, as a mismatch between them is refused in an
              // earlier row. The data plane state stays as directMeasurement set it, so an unknown
              // path does not by itself make the record one of a dead data plane.
              m.Path = m.DiscoveryPath = "UNREACHABLE";
              m.DiagnosticCode = "PATH_UNCONFIRMED";
            }),
       true},
      {with(ok, [](auto& m) { m.DataPlaneState = "DEGRADED"; }), false},
      {down("SESSION_EXPIRED", "UNREACHABLE", "EXPIRED"), true},
      {down("HANDSHAKE_FAILED", "DIRECT", "NOT_ESTABLISHED"), true},
      {down("HANDSHAKE_FAILED", "UNREACHABLE", "NOT_ESTABLISHED"), false},
      {down("PEER_NOT_CREATED", "HOPX", "PEER_NOT_CREATED"), true},
      {down("DATA_PLANE_TIMEOUT", "DIRECT", "ESTABLISHED"), true},
      {down("DISCOVERY_UNREACHABLE", "UNREACHABLE", "HANDSHAKING"), true},
      {down("DISCOVERY_UNREACHABLE", "DIRECT", "HANDSHAKING"), false},
      {down("OK", "DIRECT", "ESTABLISHED"), false},  // OK needs a data plane
      {with(down("DATA_PLANE_TIMEOUT", "DIRECT", "ESTABLISHED"), [](auto& m) { m.RTTBucketMilliseconds = 25; }),
       false},
      {with(down("DATA_PLANE_TIMEOUT", "DIRECT", "ESTABLISHED"),
            [](auto& m) {
              // The system stack may report a failure of its own beside a data plane timeout, as
              // long as state and code fit each other. With `ok`, a changed code alone was refused
              // and the same code with UNAVAILABLE was accepted.
              m.SystemStackState = "UNAVAILABLE";
              m.SystemDiagnosticCode = "LOCAL_NETWORK_UNAVAILABLE";
            }),
       true},
  };
  // Rows have no names, so the index is printed to find the one that failed.
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(validPeerMeasurement(rows[i].m), rows[i].valid) << i;
}

TEST(PeerMeasurementRecords, SanitizeAndSelect) {
  const SignedNetworkSnapshot s = testutil::validTestSnapshot(1, kDeviceA, kRoom, kNoon, 7, 3);
  PeerPathMeasurement bad = directMeasurement("DEVICE", kPeer2);
  // Makes the record contradict itself: the code says the path is unconfirmed while the path is
  // still DIRECT. Its peer is in the snapshot, so validity is the sole reason to drop it.
  bad.DiagnosticCode = "PATH_UNCONFIRMED";
  // Five records go in. The stranger is not in the snapshot and `bad` is invalid, which leaves
  // kPeer1, kHost and kPeer1 again, in input order, so kHost lands at index 1.
  auto kept = sanitizeMeasurements({directMeasurement("DEVICE", "stranger"), directMeasurement("DEVICE", kPeer1), bad,
                                    directMeasurement("GAME_HOST", kHost), directMeasurement("DEVICE", kPeer1)},
                                   s);
  ASSERT_EQ(kept.size(), 3u);  // duplicates are kept
  EXPECT_EQ(kept[1].PeerID, kHost);

  // An empty list of IDs means the whole snapshot, returned unchanged with its game hosts still
  // apart.
  auto all = selectMeasurementPeers({}, s);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, s);
  // A repeated ID is selected once, so three IDs give two peers. The game host moves into Peers
  // with its address and its kind in resourceKind, and GameHosts ends up empty.
  // ExplicitSubsetMergesAndKeepsEachPeersKind covers what that means for the driver's answer.
  auto some = selectMeasurementPeers({kHost, kPeer2, kHost}, s);
  ASSERT_TRUE(some);
  ASSERT_EQ(some->Peers.size(), 2u);
  EXPECT_EQ(some->Peers[0].DeviceID, kHost);
  EXPECT_EQ(some->Peers[0].resourceKind, "GAME_HOST");
  EXPECT_EQ(some->Peers[0].VirtualIPv4, "100.64.0.9");
  EXPECT_EQ(some->Peers[1].resourceKind, "DEVICE");
  EXPECT_TRUE(some->GameHosts.empty());
  // One unknown ID fails the whole selection, even though kPeer1 is still there; no partial result
  // comes back.
  EXPECT_EQ(selectMeasurementPeers({kPeer1, "gone"}, s).error(), ErrMeasurementTargetsChanged);
}

// Runs a started actor whose events are recorded and whose test profile belongs to the foreground
// user, which explicit requests need: a request from another SID is refused.
class MeasurementTest : public SnapshotNetworkActorTest {
 protected:
  void SetUp() override {
    // Set ahead of the base SetUp so that the actor started below publishes to `events`. A test
    // that wants another publisher likewise sets it before it calls makeActor.
    publisher = events.get();
    SnapshotNetworkActorTest::SetUp();
    startActor();
    ownProfileAsForeground(kOwnerSID);
  }
  // Supplies the recorder to the base helper. On return the first pass's events are gone from the
  // recorder, but the driver still counts that pass, so tests expect events from zero and wait for
  // driver call 2 for their first own pass.
  void applyAndMeasure(const SignedNetworkSnapshot& s) { SnapshotNetworkActorTest::applyAndMeasure(s, *events); }
  // A request that passes admission while kRoom is active. With no peers it covers the whole
  // snapshot. Its deadline is an hour after kNoon, far beyond the 15 s limit, so in the timeout
  // tests the limit is what ends the job.
  peerMeasurementRequest request(std::vector<std::string> peers = {}) {
    return peerMeasurementRequest{.callerSID = kOwnerSID,
                                  .correlationID = kCorrelation,
                                  .profileID = kProfileA,
                                  .roomID = kRoom,
                                  .peerIDs = std::move(peers),
                                  .deadlineUnixMilliseconds = UnixMilli(kNoon + 1h)};
  }
  // Blocks the driver's measurements until release; tells when one began.
  void blockMeasurements() {
    sync::MutexLock lock(driver->mu);
    // The answer uses RTT 50 where the first pass stored 25, so a test can tell whether a blocked
    // pass ever reached the stored results.
    driver->measure = [this](const Context& ctx, const SignedNetworkSnapshot& s)
        -> Result<std::vector<PeerPathMeasurement>> {
      // Waiting on the context too lets a timeout or a disconnect end the call while `release`
      // stays open. AWorkerThatWillNotStopIsIsolated installs a driver without this second way
      // out.
      chan::Select(sync::SignalCase(release), DoneCase(ctx));
      // Checked after the wait, whichever case woke it, so a cancelled call returns the cause of
      // its end and no measurements.
      if (ctx.Err()) return Fail(Cause(ctx));
      return testutil::directMeasurements(s, 50);
    };
  }
  static std::string terminalState(const ipc::QueuedEvent& e) {
    // The payload carries the state as field 2; the tests read it back
    // through the job identifier and state texts it must contain.
    return std::string(e.Payload.begin(), e.Payload.end());
  }

  std::shared_ptr<testutil::RecordingPublisher> events = std::make_shared<testutil::RecordingPublisher>();
  // Once closed it holds nobody back: the waiting pass goes on, and so does a pass that starts
  // later, such as the restart in NetworkChangeRestartsButNeverCutsAJobShort.
  sync::Signal release;
};

// Applying a snapshot is enough to start a pass. Two devices and one game host give three path
// events (type 4), and then one state refresh (type 1) tells readers to fetch the stored results.
TEST_F(MeasurementTest, BackgroundRunStoresAndAnnounces) {
  const SignedNetworkSnapshot s = snapshot();
  applyCurrent(s);
  ASSERT_TRUE(events->WaitFor(4));
  EXPECT_EQ(events->Types(), (std::vector<ipc::EventType>{4, 4, 4, 1}));
  // A background pass has no caller to name it, so its events carry the first 16 of the 32 bytes
  // of the SHA-256 of the snapshot ID. The closing refresh carries them as well.
  const auto digest = crypto::Sha256Sum(encoding::AsBytes(s.SnapshotID));
  for (const auto& e : events->Events()) {
    EXPECT_EQ(e.CorrelationID, encoding::Bytes(digest.begin(), digest.begin() + 16));
  }
  EXPECT_EQ(events->Events()[0].Payload,
            ipc::MarshalPeerPathEvent({.PeerID = kPeer1, .Path = "DIRECT", .RTTBucketMilliseconds = 25}));
  auto results = actor->measurementResults();
  ASSERT_EQ(results.measurements.size(), 3u);
  EXPECT_EQ(results.measurements[2].PeerKind, "GAME_HOST");
  EXPECT_EQ(results.measuredAt, kNoon);
  EXPECT_EQ(results.peerMeasuredAt.size(), 3u);

  // A disconnect stops measurement and clears the results.
  ASSERT_FALSE(actor->DisconnectRoom(Context(), kProfileA));
  EXPECT_TRUE(actor->measurementResults().measurements.empty());
}

TEST_F(MeasurementTest, NoPublisherOrNoPeersStartsNothing) {
  // Changed before makeActor, and a new driver goes in with it, so the count read below starts at
  // zero.
  publisher = nullptr;
  makeActor(std::make_shared<testutil::FakeDriver>());
  startActor();
  ownProfileAsForeground(kOwnerSID);
  applyCurrent(snapshot());
  EXPECT_TRUE(driver->Measured().empty());
  // Without peers and game hosts there is nothing to measure. The publisher is back for this
  // second half, so the empty snapshot alone must keep the pass from starting.
  SignedNetworkSnapshot empty = snapshot(8, 1);
  empty.Peers.clear();
  empty.GameHosts.clear();
  publisher = events.get();
  makeActor(std::make_shared<testutil::FakeDriver>());
  // Calls the locked method directly, so the check does not depend on applying a snapshot that has
  // no peers. `locked` runs the function under the actor's lock and passes on its result; the 0
  // has no meaning.
  locked([&](LockedNetworkActor& a) {
    a.startMeasurementsLocked(empty, {});
    return 0;
  });
  EXPECT_TRUE(driver->Measured().empty());
}

TEST_F(MeasurementTest, ExplicitSubsetMergesAndKeepsEachPeersKind) {
  applyAndMeasure(snapshot());
  clock.Advance(11s);  // past the gate's first interval
  {
    sync::MutexLock lock(driver->mu);
    // The driver reports a game host folded into the peers as a device.
    driver->measure = [](const Context&, const SignedNetworkSnapshot& s) -> Result<std::vector<PeerPathMeasurement>> {
      std::vector<PeerPathMeasurement> out;
      // RTT 100 marks the records of this job against the 25 of the first pass.
      for (const auto& p : s.Peers) out.push_back(directMeasurement("DEVICE", p.DeviceID, 100));
      return out;
    };
  }
  auto job = actor->MeasurePeers(Context(), request({kHost}));
  ASSERT_TRUE(job) << job.error().Message();
  EXPECT_TRUE(validCanonicalUUID(*job));
  ASSERT_TRUE(events->WaitFor(4));
  // One selected peer gives one path event and a refresh, then the job's terminal event (type 8)
  // and another refresh. A background pass has no job and so no terminal event.
  EXPECT_EQ(events->Types(), (std::vector<ipc::EventType>{4, 1, 8, 1}));
  EXPECT_EQ(events->Events()[2].Payload, ipc::MarshalRoomSwitchEvent(
                                             {.JobID = *job, .State = "SUCCEEDED", .Progress = 100, .ErrorCode = ""}));
  EXPECT_EQ(events->Events()[2].CorrelationID, kCorrelation);

  auto results = actor->measurementResults();
  ASSERT_EQ(results.measurements.size(), 3u);  // the other peers keep theirs
  // The first peer was not asked for and keeps the 25 of the first pass. The host's record is
  // replaced in its place with 100, and its kind is GAME_HOST again although the driver said
  // DEVICE.
  EXPECT_EQ(results.measurements[0].RTTBucketMilliseconds, 25u);
  EXPECT_EQ(results.measurements[2].PeerID, kHost);
  EXPECT_EQ(results.measurements[2].PeerKind, "GAME_HOST");
  EXPECT_EQ(results.measurements[2].RTTBucketMilliseconds, 100u);
  EXPECT_EQ(results.peerMeasuredAt.size(), 3u);
  // Times are kept per peer, under kind and ID together. The clock stood at kNoon for the first
  // pass and moved on 11 s, so the host's time is kNoon + 11s; a key of kind DEVICE would not be
  // found.
  EXPECT_EQ(results.peerMeasuredAt.at(relayPeerIdentity{.Kind = "GAME_HOST", .ID = kHost}), kNoon + 11s);

  bool logged = false;
  for (const auto& r : logs->Records()) {
    if (r.message != "连接测量结束") continue;
    logged = true;
    // Each record with this message must carry the job's ID as its third attribute, so one logged
    // under another ID would fail here.
    EXPECT_EQ(r.attrs.at(2).second, *job);
  }
  EXPECT_TRUE(logged);
}

TEST_F(MeasurementTest, AdmissionRefusals) {
  applyAndMeasure(snapshot());
  // Opens the gate before the refusals, so that each row fails for its own reason and the good
  // request at the end can show that no refusal used up the interval.
  clock.Advance(11s);
  struct row {
    std::string what;
    peerMeasurementRequest req;
    Error want;
  };
  // Starts each row from a good request and changes one field, so the expected error can come from
  // that field alone. The past deadline, for example, is kNoon while the clock already reads kNoon
  // + 11s.
  auto req = [&](auto change) {
    peerMeasurementRequest r = request();
    change(r);
    return r;
  };
  const std::vector<row> rows = {
      {"caller", req([](auto& r) { r.callerSID = "S-1-22-1-1001"; }), ErrMeasurementCallerMismatch},
      {"upper case", req([](auto& r) { r.roomID = "F7A1C3E5-0B2D-4F6A-8C9E-1D3B5A7C9E0F"; }), ErrMeasureRequestInvalid},
      {"correlation", req([](auto& r) { r.correlationID.resize(15); }), ErrMeasureRequestInvalid},
      {"no deadline", req([](auto& r) { r.deadlineUnixMilliseconds = 0; }), ErrMeasureRequestInvalid},
      {"other room", req([](auto& r) { r.roomID = kOtherRoom; }), ErrNetworkNotActive},
      {"other profile", req([](auto& r) { r.profileID = kProfileB; }), ErrNetworkNotActive},
      {"gone peer", req([](auto& r) { r.peerIDs = {kPeer1, "40000000-0000-4000-8000-000000000001"}; }),
       ErrMeasurementTargetsChanged},
      {"past deadline", req([](auto& r) { r.deadlineUnixMilliseconds = UnixMilli(kNoon); }),
       ErrMeasurementDeadlineExpired},
  };
  for (const auto& r : rows) {
    auto got = actor->MeasurePeers(Context(), r.req);
    ASSERT_FALSE(got) << r.what;
    EXPECT_EQ(got.error(), r.want) << r.what << ": " << got.error().Message();
  }
  // A context that has ended before the call is answered with the same error as a deadline already
  // past.
  auto [ended, cancel] = WithCancel(Context());
  cancel();
  EXPECT_EQ(actor->MeasurePeers(ended, request()).error(), ErrMeasurementDeadlineExpired);
  // None of them reached the gate: a good request is admitted now.
  EXPECT_TRUE(actor->MeasurePeers(Context(), request()));

  // Busy while another operation holds the lock.
  locked([&](LockedNetworkActor&) {
    // The request comes from a second thread because this one holds the actor's lock. The join
    // happens with the lock still held, so a MeasurePeers that waited for the lock would hang the
    // test instead of answering busy.
    std::thread other([&] { EXPECT_EQ(actor->MeasurePeers(Context(), request()).error(), ErrMeasurementAdmissionBusy); });
    other.join();
    return 0;
  });
}

// A deadline past what a time point holds (the caller's number, up to the
// largest 64-bit value) is the far future, held to the 15 s limit, not a
// wrapped instant.
TEST_F(MeasurementTest, FarDeadlineIsHeldToTheLimit) {
  applyAndMeasure(snapshot());
  clock.Advance(11s);
  blockMeasurements();
  peerMeasurementRequest far = request();
  far.deadlineUnixMilliseconds = std::numeric_limits<std::int64_t>::max();
  auto job = actor->MeasurePeers(Context(), far);
  ASSERT_TRUE(job) << job.error().Message();
  // The second driver call is this job; the first was made by applyAndMeasure. Waiting for it
  // ensures the job is under way before the clock moves.
  ASSERT_TRUE(driver->WaitMeasured(2));
  clock.Advance(15s);
  // A failed job publishes no path events, just the terminal event and a refresh.
  ASSERT_TRUE(events->WaitFor(2));
  EXPECT_EQ(events->Events()[0].Payload,
            ipc::MarshalRoomSwitchEvent(
                {.JobID = *job, .State = "FAILED", .Progress = 100, .ErrorCode = "MEASUREMENT_TIMEOUT"}));
}

TEST_F(MeasurementTest, InProgressTimeoutAndCancel) {
  applyAndMeasure(snapshot());
  clock.Advance(11s);
  blockMeasurements();
  auto first = actor->MeasurePeers(Context(), request());
  ASSERT_TRUE(first);
  ASSERT_TRUE(driver->WaitMeasured(2));
  // The first job is held in the driver, so a second request is refused at once and not queued.
  EXPECT_EQ(actor->MeasurePeers(Context(), request()).error(), ErrMeasurementInProgress);

  // The deadline is at most 15 s away: the job fails as timed out.
  clock.Advance(15s);
  ASSERT_TRUE(events->WaitFor(2));
  EXPECT_EQ(events->Types(), (std::vector<ipc::EventType>{8, 1}));
  EXPECT_EQ(events->Events()[0].Payload,
            ipc::MarshalRoomSwitchEvent(
                {.JobID = *first, .State = "FAILED", .Progress = 100, .ErrorCode = "MEASUREMENT_TIMEOUT"}));
  // Stored results stay as they were.
  EXPECT_EQ(actor->measurementResults().measurements.at(0).RTTBucketMilliseconds, 25u);

  // A disconnect during the driver call cancels the job.
  events->Clear();
  // The clock is now 25 s past the first job's admission: 15 s for its timeout and these 10 s.
  // That is enough for the gate to admit another job.
  clock.Advance(10s);
  auto second = actor->MeasurePeers(Context(), request());
  ASSERT_TRUE(second) << second.error().Message();
  ASSERT_TRUE(driver->WaitMeasured(3));
  // The disconnect succeeds because the driver call ends with its context. The job then ends as
  // CANCELED with no error code, unlike the timeout above, which was FAILED with one.
  ASSERT_FALSE(actor->DisconnectRoom(Context(), kProfileA));
  ASSERT_TRUE(events->WaitFor(2));
  EXPECT_EQ(events->Events()[0].Payload,
            ipc::MarshalRoomSwitchEvent({.JobID = *second, .State = "CANCELED", .Progress = 100, .ErrorCode = ""}));
  release.Close();
}

TEST_F(MeasurementTest, NetworkChangeRestartsButNeverCutsAJobShort) {
  applyAndMeasure(snapshot());
  // Idle: a change measures again at once.
  actor->handleNetworkChange();
  // The clock has not moved since the first pass, so a restart by a network change is not held to
  // the interval that explicit requests must keep.
  ASSERT_TRUE(events->WaitFor(4));
  EXPECT_EQ(driver->Measured().size(), 2u);
  events->Clear();

  // Needed for the explicit request below, which does pass the gate.
  clock.Advance(11s);
  blockMeasurements();
  // The background pass the change started may still hold the actor's lock
  // while it stores its results, and an explicit request never waits for
  // that lock: ask again until the pass has let go.
  auto job = actor->MeasurePeers(Context(), request({kPeer1}));
  // Asks again on busy alone; another error ends the loop and fails the assertion after it. With a
  // 1 ms sleep, 60000 rounds bound the wait to roughly a minute or somewhat more of real time.
  for (int i = 0; !job && Is(job.error(), ErrMeasurementAdmissionBusy) && i < 60000; ++i) {
    std::this_thread::sleep_for(1ms);
    job = actor->MeasurePeers(Context(), request({kPeer1}));
  }
  ASSERT_TRUE(job);
  // Call 1 was the first pass, call 2 the idle restart, and call 3 is this job. The changes must
  // arrive while it is blocked, or they would start a pass at once as before.
  ASSERT_TRUE(driver->WaitMeasured(3));
  actor->handleNetworkChange();
  actor->handleNetworkChange();  // one restart pending is enough
  release.Close();
  // The job ends (peer event, refresh, terminal, refresh), then the whole
  // snapshot is measured again with the job's correlation.
  ASSERT_TRUE(events->WaitFor(8));
  auto all = events->Events();
  EXPECT_EQ(all[2].Type, ipc::EventJobTerminal);
  EXPECT_EQ(all[2].Payload,
            ipc::MarshalRoomSwitchEvent({.JobID = *job, .State = "SUCCEEDED", .Progress = 100, .ErrorCode = ""}));
  ASSERT_TRUE(driver->WaitMeasured(4));
  // The job measured kPeer1 alone, while the restart covers both devices and the game host. Its
  // three path events and refresh bring the job's four events to the eight awaited above.
  EXPECT_EQ(driver->Measured().back().Peers.size(), 2u);
  EXPECT_EQ(driver->Measured().back().GameHosts.size(), 1u);
  EXPECT_EQ(all.back().CorrelationID, kCorrelation);
}

}  // namespace
}  // namespace qb::desktop::service

namespace qb::desktop::service {
namespace {

// Collects, in log order, the `stage` attribute of each warning that a measurement worker outlived
// its drain. The message is compared as a whole, so a change to its text in the actor must be made
// here too.
std::vector<std::string> drainWarningStages(const std::shared_ptr<test::LogCapture>& logs) {
  std::vector<std::string> stages;
  for (const auto& r : logs->Records()) {
    if (r.message != "连接测量排空超时，已隔离测量任务并保留当前网络服务") continue;
    for (const auto& [k, v] : r.attrs) {
      if (k == "stage") stages.push_back(v);
    }
  }
  return stages;
}

TEST_F(MeasurementTest, AWorkerThatWillNotStopIsIsolated) {
  {
    sync::MutexLock lock(driver->mu);
    // A data plane that ignores cancellation.
    driver->measure = [this](const Context&, const SignedNetworkSnapshot& s) -> Result<std::vector<PeerPathMeasurement>> {
      release.Wait();
      return testutil::directMeasurements(s);
    };
  }
  applyCurrent(snapshot());
  ASSERT_TRUE(driver->WaitMeasured(1));
  // Counted before the disconnect starts, so that the timer it adds can be recognised.
  const std::size_t pending = clock.PendingTimers();

  Error err;
  // DisconnectRoom blocks until the clock is advanced, which this thread has to do. `err` is read
  // after the join, so the two threads do not touch it at the same time.
  std::thread disconnect([&] { err = actor->DisconnectRoom(Context(), kProfileA); });
  // Waits until the disconnect has set its drain timer. If the clock moved first, the 15 s would
  // be counted from the later time, nothing would advance it again and the join would hang.
  ASSERT_TRUE(clock.BlockUntilTimers(pending + 1));
  clock.Advance(15s);
  disconnect.join();
  EXPECT_TRUE(Is(err, ErrMeasurementWorkerDrainTimeout));
  EXPECT_EQ(err.Message(),
            "stop peer measurement before room disconnect: peer measurement worker did not stop within the service "
            "drain deadline");
  // Nothing was taken down, and no second worker starts beside the first.
  EXPECT_EQ(activeProfile().phase, "ACTIVE");
  locked([&](LockedNetworkActor& a) {
    a.startMeasurementsLocked(snapshot(), {});
    return 0;
  });
  EXPECT_EQ(driver->Measured().size(), 1u);
  // The disconnect left the first warning, and the direct call to startMeasurementsLocked, which
  // found the old worker still there, left the second.
  EXPECT_EQ(drainWarningStages(logs), (std::vector<std::string>{"actor_transition", "automatic_start_invariant"}));

  // Once it ends, the network can go.
  release.Close();
  ASSERT_FALSE(actor->DisconnectRoom(Context(), kProfileA));
  EXPECT_EQ(activeProfile().phase, "DISCONNECTED");
}

}  // namespace
}  // namespace qb::desktop::service

namespace qb::desktop::service {
namespace {

// Keeps the callback the actor registers so that a test can play the data plane and report a host
// network change.
class ChangingDriver final : public testutil::FakeDriver, public NetworkChangeSource {
 public:
  void SetNetworkChangeCallback(std::function<void()> callback) override {
    sync::MutexLock lock(mu);
    changed = std::move(callback);
  }
  // Returns a copy, so the caller runs the callback without holding `mu`, which the driver's own
  // methods lock as well.
  std::function<void()> Changed() {
    sync::MutexLock lock(mu);
    return changed;
  }
  std::function<void()> changed GUARDED_BY(mu);
};

TEST_F(MeasurementTest, HostNetworkChangesAndOtherProfilesRevocation) {
  auto changing = std::make_shared<ChangingDriver>();
  // One object plays both roles: the actor measures through it and registers its callback with it.
  makeActor(changing, {.networkChanges = changing.get()});
  startActor();
  ASSERT_TRUE(actor->ForegroundSIDChanged(Context(), kOwnerSID));
  applyAndMeasure(snapshot());
  auto changed = changing->Changed();
  ASSERT_TRUE(changed);
  changed();  // the data plane saw the host network change
  ASSERT_TRUE(driver->WaitMeasured(2));
  // Lets the restarted pass publish its events before the revocations, so the counts below are not
  // taken in the middle of it.
  ASSERT_TRUE(events->WaitFor(4));

  // Revoking another profile leaves this network's results and worker alone.
  ASSERT_FALSE(actor->RevokeIdentity(Context(), DeviceIdentity{.ProfileID = kProfileB}));
  EXPECT_EQ(actor->measurementResults().measurements.size(), 3u);
  // The selected profile's revocation clears them.
  ASSERT_FALSE(actor->RevokeIdentity(Context(), identity));
  EXPECT_TRUE(actor->measurementResults().measurements.empty());
}

// The engine reports host network changes on its monitor task and joins
// that task when the tunnel is reconfigured, which a repair does under the
// actor's lock: the change must not wait for that lock on the monitor task.
class MonitorJoiningDriver final : public testutil::FakeDriver, public NetworkChangeSource {
 public:
  void SetNetworkChangeCallback(std::function<void()> callback) override {
    sync::MutexLock lock(mu);
    changed = std::move(callback);
  }
  Result<std::vector<OwnedRoute>> Restore(const Context& ctx, std::string_view profile,
                                          const SignedNetworkSnapshot* previous, const std::vector<OwnedRoute>& owned,
                                          const std::vector<OwnedRoute>& failedOwned) override {
    // Copied under `mu` and called after it is released, since the callback may lead back into
    // this driver.
    std::function<void()> report;
    {
      sync::MutexLock lock(mu);
      report = changed;
    }
    if (report) {
      // Shared with the thread, because Restore stops waiting after its limit and the thread may
      // set the flag after the local variables are gone.
      auto returned = std::make_shared<std::atomic<bool>>(false);
      // Assigning to a std::thread that is still joinable ends the program, so `monitor` has to be
      // joined before Restore may report a second time.
      monitor = std::thread([report, returned] {
        report();
        returned->store(true);
      });
      // Waits with a limit where the engine would join. If the callback waited for the actor's
      // lock, which the repair holds, a join would never return; 6000 rounds of 10 ms turn that
      // into a failed check after about 60 s.
      for (int i = 0; i < 6000 && !returned->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      monitorReturned = returned->load();
    }
    return FakeDriver::Restore(ctx, profile, previous, owned, failedOwned);
  }
  std::function<void()> changed GUARDED_BY(mu);
  std::thread monitor;
  bool monitorReturned = false;
};

TEST_F(MeasurementTest, AHostNetworkChangeDuringARepairNeverWaitsOnTheMonitorTask) {
  auto joining = std::make_shared<MonitorJoiningDriver>();
  makeActor(joining, {.networkChanges = joining.get()});
  startActor();
  ASSERT_TRUE(actor->ForegroundSIDChanged(Context(), kOwnerSID));
  applyAndMeasure(snapshot());
  const std::size_t measured = driver->Measured().size();
  ASSERT_FALSE(actor->RepairOwnedResources(Context(), "ROUTES"));
  // A joinable std::thread must be joined before it is destroyed. It is not joinable if Restore
  // found no callback to run.
  if (joining->monitor.joinable()) joining->monitor.join();
  EXPECT_TRUE(joining->monitorReturned) << "the monitor task waited for the actor's lock";
  // Returning early must not lose the change: one more pass than before the repair has to follow.
  EXPECT_TRUE(driver->WaitMeasured(measured + 1));
}

}  // namespace
}  // namespace qb::desktop::service
