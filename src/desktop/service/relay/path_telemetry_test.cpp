/*
 * Drives PathTelemetry with a manual clock and fakes for the driver, the event log and the device
 * API. Time moves only when a test advances it, while the sampler and its uploads run on real
 * threads, so the tests synchronise on counters in the fakes. A new tick proves that the pass
 * before it has finished, which is why many checks follow one extra step. The tests cover the
 * schedule, queue overflow, a busy upload slot, cancellation, the stop's time budget, and pausing
 * with resuming or replacing.
 */
#include "desktop/service/relay/path_telemetry.h"

#include <gtest/gtest.h>

#include "base/sync/mutex.h"
#include "desktop/service/relay/report_test_util.h"
#include "support/log_capture.h"

namespace qb::desktop::service {
namespace {

using namespace std::chrono_literals;

// Waits (in real time, bounded) until pred holds; the code under test runs
// on its own threads.
template <class P>
bool waitFor(sync::CondVar& cv, sync::Mutex& mu, P pred) {
  // pred runs with mu held, so it may read guarded fields. The result is false when the time runs
  // out first.
  sync::UniqueLock lock(mu);
  return cv.WaitFor(lock, 10s, pred);
}

// Returns the same state on each tick until set replaces it, and counts the ticks so that a test
// can follow the sampler's thread.
class fakePathSource final : public PathTelemetrySource {
 public:
  pathState ObservePathState(Time) override {
    sync::MutexLock lock(mu);
    // Counting and copying the state share one lock, so a test woken by this tick can call set
    // without changing what the tick returns.
    ++ticks;
    cv.NotifyAll();
    return state;
  }
  void set(pathState s) {
    sync::MutexLock lock(mu);
    state = std::move(s);
  }
  int count() {
    sync::MutexLock lock(mu);
    return ticks;
  }
  // n counts from the creation of the source, across every Start, and is not relative to the call.
  bool waitTicks(int n) {
    return waitFor(cv, mu, [&]() REQUIRES(mu) { return ticks >= n; });
  }

  sync::Mutex mu;
  sync::CondVar cv;
  pathState state GUARDED_BY(mu);
  int ticks GUARDED_BY(mu) = 0;
};

class fakeSink final : public pathEventSink {
 public:
  void emitPathEvent(std::string_view event, const pathEventFields& fields) override {
    sync::MutexLock lock(mu);
    events.emplace_back(std::string(event), fields);
  }
  // Returns copies, so a test can inspect them while the sampler's thread goes on adding events.
  std::vector<pathEventFields> named(std::string_view event) {
    sync::MutexLock lock(mu);
    std::vector<pathEventFields> out;
    for (const auto& [name, fields] : events) {
      if (name == event) out.push_back(fields);
    }
    return out;
  }
  sync::Mutex mu;
  std::vector<std::pair<std::string, pathEventFields>> events GUARDED_BY(mu);
};

// A missing key fails the test and yields -1; a field of another type makes std::get throw.
std::int64_t intField(const pathEventFields& fields, std::string_view key) {
  for (const auto& [k, v] : fields) {
    if (k == key) return std::get<std::int64_t>(v);
  }
  ADD_FAILURE() << "no field " << key;
  return -1;
}

class fakeReporter final : public pathSampleReporter, public testutil::scriptedReport {
 public:
  Error ReportPathSamples(const Context& ctx, std::string_view profileID, std::string_view deviceID,
                          const std::vector<pathSampleSession>& sessions) override {
    sync::UniqueLock lock(mu);
    // The call is recorded before answer decides its outcome, so waitBatches returns while an
    // upload is still blocked.
    batches.push_back(sessions);
    profiles.emplace_back(profileID);
    devices.emplace_back(deviceID);
    deadlines.push_back(ctx.Deadline());
    return answer(lock, ctx, "device API unreachable");
  }
  std::size_t count() {
    sync::MutexLock lock(mu);
    return batches.size();
  }
  bool waitBatches(std::size_t n) {
    return waitFor(cv, mu, [&]() REQUIRES(mu) { return batches.size() >= n; });
  }

  // The four vectors grow together: index i in each describes the same call.
  std::vector<std::vector<pathSampleSession>> batches GUARDED_BY(mu);
  std::vector<std::string> profiles GUARDED_BY(mu);
  std::vector<std::string> devices GUARDED_BY(mu);
  std::vector<std::optional<Time>> deadlines GUARDED_BY(mu);
};

PathPeerObservation traffic(std::string id, std::uint64_t n) {
  return PathPeerObservation{.PeerID = std::move(id), .PeerKind = "DEVICE", .TxBytes = n, .RxBytes = n};
}

// n peers with traffic, their names sorted as their numbers.
std::vector<PathPeerObservation> peers(int n, std::uint64_t bytes) {
  std::vector<PathPeerObservation> out;
  for (int i = 0; i < n; ++i) {
    char name[16];
    // Four digits make text order match number order up to 9999, and such a name takes 10 bytes
    // with its terminator, which fits the 16.
    std::snprintf(name, sizeof name, "peer-%04d", i);
    out.push_back(traffic(name, bytes));
  }
  return out;
}

class PathTelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    snapshot.RoomID = "room-1";
    snapshot.TargetDeviceID = "device-1";
  }
  // The rule given here compares only the room, so a snapshot with another target device still
  // resumes a paused sampler. Tests keep the result in a local, which is destroyed, and its task
  // joined, before the fakes it points to.
  std::unique_ptr<PathTelemetry> make(bool withReporter = true, bool withSink = true) {
    return std::make_unique<PathTelemetry>(
        source, withSink ? &sink : nullptr, withReporter ? &reporter : nullptr, clock, log::Logger(capture),
        [](const SignedNetworkSnapshot& a, const SignedNetworkSnapshot& b) { return a.RoomID == b.RoomID; });
  }
  // One 5 s step; returns once the pass before it has finished (the next
  // tick has begun).
  void step() {
    // Read before the clock moves; otherwise the new tick could already be included and the wait
    // would be for one more that never comes.
    const int before = source.count();
    clock.Advance(5s);
    ASSERT_TRUE(source.waitTicks(before + 1));
  }
  void stepUntil(Duration elapsed) {
    while (clock.Now() - started < elapsed) step();
  }
  // Relies on the exact message and on the reason being the first attribute, as logDroppedBatch
  // writes them.
  std::size_t dropLogs(std::string_view reason) {
    std::size_t n = 0;
    for (const auto& r : capture->Records()) {
      n += r.message == "path sample report dropped" && !r.attrs.empty() && r.attrs[0].second == reason;
    }
    return n;
  }

  ManualClock clock;
  // Declared after clock because members are initialised in the order of their declaration.
  Time started = clock.Now();
  fakePathSource source;
  fakeSink sink;
  fakeReporter reporter;
  std::shared_ptr<test::LogCapture> capture = std::make_shared<test::LogCapture>();
  SignedNetworkSnapshot snapshot;
};

TEST_F(PathTelemetryTest, TicksAtOnceSummarisesAfterAMinuteUploadsAfterFiveMinutes) {
  auto telemetry = make();
  source.set({.observations = {traffic("peer-a", 1)}, .environment = {.LogDroppedEvents = 7}});
  telemetry->Start("profile-1", snapshot);
  ASSERT_TRUE(source.waitTicks(1));
  // The session of peer-a concludes when it disappears.
  source.set({.observations = {}, .environment = {.LogDroppedEvents = 7}});
  // The second tick has begun when this returns, so the events of the first pass are complete; its
  // own may still be on their way.
  step();
  EXPECT_EQ(sink.named("network.linkscan_observed").size(), 1u);
  EXPECT_EQ(sink.named("network.path_changed").size(), 1u);

  stepUntil(55s);
  EXPECT_TRUE(sink.named("network.observation_summary").empty());
  step();  // 60 s
  // The step to 60 s returns while that pass may still be writing its summary; the step to 65 s
  // proves it is done.
  step();
  auto summaries = sink.named("network.observation_summary");
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(intField(summaries[0], "log_drops"), 7);  // every drop since the log opened
  EXPECT_EQ(intField(summaries[0], "sample_drops"), 0);

  // The event log was reopened and counts from 0 again: never negative.
  source.set({.observations = {}, .environment = {.LogDroppedEvents = 2}});
  // The second summary falls due at 120 s, and reaching 125 s shows that its pass has ended.
  stepUntil(125s);
  summaries = sink.named("network.observation_summary");
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(intField(summaries[1], "log_drops"), 0);

  EXPECT_EQ(reporter.count(), 0u);
  stepUntil(300s);
  ASSERT_TRUE(reporter.waitBatches(1));
  {
    sync::MutexLock lock(reporter.mu);
    ASSERT_EQ(reporter.batches[0].size(), 1u);
    EXPECT_EQ(reporter.batches[0][0].PeerID, "peer-a");
    EXPECT_EQ(reporter.batches[0][0].RoomID, "room-1");
    EXPECT_EQ(reporter.profiles[0], "profile-1");
    EXPECT_EQ(reporter.devices[0], "device-1");
    // The clock has stood at 300 s since the flush, so the expected deadline is exact.
    EXPECT_EQ(reporter.deadlines[0], clock.Now() + 10s);
  }
  // The connectivity key never changed: one observation event only.
  EXPECT_EQ(sink.named("network.linkscan_observed").size(), 1u);
  // A change of the measured regions writes it again.
  source.set({.environment = {.ConnectivityReport = PathConnectivityReport{.IPv4RegionLatencies = 3}}});
  // The first step lets the sampler see the new report, the second waits for its event to be
  // written.
  step();
  step();
  EXPECT_EQ(sink.named("network.linkscan_observed").size(), 2u);
  EXPECT_FALSE(telemetry->Stop(Context()));
  // No session is open or queued, so shutdown returns before it calls the reporter.
  EXPECT_EQ(reporter.count(), 1u);  // nothing left to send
}

TEST_F(PathTelemetryTest, AFullQueueLosesTheOldestAndCountsThem) {
  auto telemetry = make();
  source.set({.observations = peers(600, 1)});
  telemetry->Start("profile-1", snapshot);
  ASSERT_TRUE(source.waitTicks(1));
  source.set({});
  step();  // 600 sessions concluded; the ring keeps the newest 512
  stepUntil(65s);
  auto summaries = sink.named("network.observation_summary");
  ASSERT_EQ(summaries.size(), 1u);
  // 600 concluded less 512 slots is 88, the sessions of peer-0000 to peer-0087. Nothing was
  // uploaded by then, so all the losses come from the ring.
  EXPECT_EQ(intField(summaries[0], "sample_drops"), 88);

  stepUntil(300s);
  ASSERT_TRUE(reporter.waitBatches(1));
  {
    sync::MutexLock lock(reporter.mu);
    ASSERT_EQ(reporter.batches[0].size(), 200u);
    EXPECT_EQ(reporter.batches[0].front().PeerID, "peer-0088");
    // The batch starts at the oldest survivor, 88, and holds 200 sessions, so it ends at 88 + 199
    // = 287.
    EXPECT_EQ(reporter.batches[0].back().PeerID, "peer-0287");
  }
  // The stop uploads 200 of the 312 left; 112 are counted lost.
  EXPECT_FALSE(telemetry->Stop(Context()));
  ASSERT_EQ(reporter.count(), 2u);
  sync::MutexLock lock(reporter.mu);
  EXPECT_EQ(reporter.batches[1].size(), 200u);
  // The first batch ended at 287, so the last one goes on from 288 with the oldest of those left.
  EXPECT_EQ(reporter.batches[1].front().PeerID, "peer-0288");
}

TEST_F(PathTelemetryTest, AnUploadThatFindsTheSlotBusyIsLost) {
  {
    sync::MutexLock lock(reporter.mu);
    // The first upload must stay in flight until 600 s, long past its own limit at 310 s, or the
    // second flush would find the slot free.
    reporter.hang = true;
  }
  auto telemetry = make();
  telemetry->Start("profile-1", snapshot);
  ASSERT_TRUE(source.waitTicks(1));
  std::uint64_t bytes = 1;
  // One session concludes before each upload: traffic, then silence.
  auto oneSession = [&] {
    // Each call raises the byte count, 2 and then 3, and takes two steps, 10 s in all.
    source.set({.observations = {traffic("peer-a", ++bytes)}});
    step();
    source.set({});
    step();
  };
  oneSession();
  stepUntil(300s);
  ASSERT_TRUE(reporter.waitBatches(1));  // blocked in flight
  stepUntil(420s);
  oneSession();
  stepUntil(600s);
  // The second flush is due at 600 s; this step to 605 s shows that its pass has finished.
  step();
  EXPECT_EQ(reporter.count(), 1u);
  EXPECT_EQ(dropLogs("in_flight"), 1u);
  // The lost session is counted in the next summary.
  stepUntil(665s);
  // A pass summarises before it flushes, so the batch lost at 600 s is missing from that summary
  // and first shows in the one at 660 s.
  auto summaries = sink.named("network.observation_summary");
  ASSERT_FALSE(summaries.empty());
  std::int64_t drops = 0;
  // Each summary holds only the losses since the one before, so the total is their sum.
  for (const auto& f : summaries) drops += intField(f, "sample_drops");
  EXPECT_EQ(drops, 1) << summaries.size();
  {
    sync::MutexLock lock(reporter.mu);
    // Released before Stop, which waits for the task, which in turn joins this upload.
    reporter.hang = false;
  }
  reporter.cv.NotifyAll();
  EXPECT_FALSE(telemetry->Stop(Context()));
}

TEST_F(PathTelemetryTest, AnUploadCancelledByTheStopIsNotLoggedAsFailed) {
  {
    sync::MutexLock lock(reporter.mu);
    reporter.block = true;
  }
  auto telemetry = make();
  source.set({.observations = {traffic("peer-a", 1)}});
  telemetry->Start("profile-1", snapshot);
  ASSERT_TRUE(source.waitTicks(1));
  source.set({});
  step();
  stepUntil(300s);
  ASSERT_TRUE(reporter.waitBatches(1));
  {
    sync::MutexLock lock(reporter.mu);
    reporter.block = false;
  }
  EXPECT_FALSE(telemetry->Stop(Context()));
  // The upload's error comes with the task's context cancelled, and in that case flush neither
  // logs nor counts it.
  EXPECT_EQ(dropLogs("failed"), 0u);
}

TEST_F(PathTelemetryTest, TheLastUploadIsBoundedByTheStopsBudget) {
  auto telemetry = make();
  source.set({.observations = {traffic("peer-a", 1)}});
  telemetry->Start("profile-1", snapshot);
  ASSERT_TRUE(source.waitTicks(1));
  {
    sync::MutexLock lock(reporter.mu);
    reporter.block = true;  // a device API that never answers
  }
  // The actor's drain has 3 s left for everything it still has to clean.
  auto [stopCtx, cancel] = WithTimeout(Background(), 3s, clock);
  Error stopErr;
  // Stop blocks until the clock reaches the upload's deadline, and only this thread advances the
  // clock, so it needs a thread of its own.
  std::thread stopper([&] { stopErr = telemetry->Stop(stopCtx); });
  ASSERT_TRUE(reporter.waitBatches(1));
  {
    sync::MutexLock lock(reporter.mu);
    // Asserted first, because the next check dereferences the optional.
    ASSERT_TRUE(reporter.deadlines[0]);
    // Half the stop's budget, not the upload's own 10 s: the rest is for
    // the caller's clean-up.
    EXPECT_EQ(*reporter.deadlines[0], clock.Now() + 1500ms);
  }
  // Reaches the upload's deadline while the stop's own context still has 1.5 s, so Drain sees the
  // task end in time.
  clock.Advance(1500ms);
  stopper.join();  // the task ended with the bounded upload, before the budget
  cancel();
  // A failed last upload does not become Stop's error; it shows only in the drop log checked
  // below.
  EXPECT_FALSE(stopErr) << stopErr.Message();
  EXPECT_FALSE(telemetry->Running());
  EXPECT_FALSE(telemetry->HasSampler());
  EXPECT_EQ(dropLogs("shutdown_failed"), 1u);
}

TEST_F(PathTelemetryTest, PauseKeepsSessionsForTheSameAuthorisation) {
  auto telemetry = make();
  source.set({.observations = {traffic("peer-a", 1)}});
  telemetry->Start("profile-1", snapshot);
  ASSERT_TRUE(source.waitTicks(1));
  EXPECT_FALSE(telemetry->Pause(Context()));
  EXPECT_FALSE(telemetry->Running());
  EXPECT_TRUE(telemetry->HasSampler());
  EXPECT_EQ(reporter.count(), 0u);  // paused, not ended

  // Resumed with a newer snapshot of the same room: the open session is
  // concluded later and sent with the resumed snapshot.
  snapshot.TargetDeviceID = "device-2";
  telemetry->Start("profile-1", snapshot);
  // The clock stands still in this test, so each Start adds exactly one tick: 2 is the resumed
  // sampler's first pass.
  ASSERT_TRUE(source.waitTicks(2));
  EXPECT_EQ(sink.named("network.linkscan_observed").size(), 1u);  // the key is remembered
  EXPECT_FALSE(telemetry->Stop(Context()));
  ASSERT_EQ(reporter.count(), 1u);
  {
    sync::MutexLock lock(reporter.mu);
    EXPECT_EQ(reporter.batches[0][0].PeerID, "peer-a");
    // Start stores the new snapshot even when it keeps the sampler, so the older session goes out
    // under the new device.
    EXPECT_EQ(reporter.devices[0], "device-2");
  }

  // A paused sampler of another profile is replaced: its sessions are
  // dropped without upload.
  telemetry->Start("profile-1", snapshot);
  ASSERT_TRUE(source.waitTicks(3));
  EXPECT_FALSE(telemetry->Pause(Context()));
  // With no peers the new sampler has nothing to send, so any further batch could only come from
  // the replaced one.
  source.set({});
  telemetry->Start("profile-2", snapshot);
  ASSERT_TRUE(source.waitTicks(4));
  EXPECT_FALSE(telemetry->Stop(Context()));
  EXPECT_EQ(reporter.count(), 1u);

  // A paused sampler that is stopped gets its shutdown from the stop.
  source.set({.observations = {traffic("peer-b", 5)}});
  telemetry->Start("profile-1", snapshot);
  ASSERT_TRUE(source.waitTicks(5));
  EXPECT_FALSE(telemetry->Pause(Context()));
  // Drain finds no task and returns at once; Stop then concludes the sessions on this thread, so
  // the batch is there when it returns.
  EXPECT_FALSE(telemetry->Stop(Context()));
  ASSERT_EQ(reporter.count(), 2u);
  sync::MutexLock lock(reporter.mu);
  EXPECT_EQ(reporter.batches[1][0].PeerID, "peer-b");
}

TEST(PathTelemetryEvidence, ConnectivityFieldsAndSTUN) {
  ManualClock clock;
  PathEnvironment env;
  env.NetInfo = PathNetInfo{.UDP = true, .UPnP = false};
  env.ConnectivityReport = PathConnectivityReport{
      .At = clock.Now() - 1500ms, .UDP = true, .IPv4 = true, .MappingVariesByDestIP = false, .IPv4RegionLatencies = 1};
  auto fields = connectivityObservedFields(env, clock.Now());
  const pathEventFields want = {{"udp", true},
                                {"upnp", false},
                                {"pmp", std::string("UNKNOWN")},
                                {"pcp", std::string("UNKNOWN")},
                                {"ipv4", true},
                                {"ipv6", false},
                                {"mapping_varies", std::string("UNKNOWN")},
                                {"responding_regions", std::int64_t{1}},
                                {"report_age_ms", std::int64_t{1500}}};
  // Compares order and type as well as value: a variant holding the integer 1 does not equal one
  // holding true.
  EXPECT_EQ(fields, want);

  fakePathSource source;
  EXPECT_EQ(stunUDPEvidence(nullptr, clock), "unknown");
  EXPECT_EQ(stunUDPEvidence(&source, clock), "unknown");
  source.set({.environment = env});
  EXPECT_EQ(stunUDPEvidence(&source, clock), "true");
  // NetInfo still says true, so the answer false shows that only the connectivity report is
  // consulted.
  env.ConnectivityReport->UDP = false;
  source.set({.environment = env});
  EXPECT_EQ(stunUDPEvidence(&source, clock), "false");
}

}  // namespace
}  // namespace qb::desktop::service
