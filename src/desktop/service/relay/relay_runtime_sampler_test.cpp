/*
 * Tests the tracker's timing and the probe's rounding directly, and the sampler through fakes for
 * its source, reporter, publisher and probe. A manual clock drives the sampler's real thread in 5
 * s steps, and the source's call counter tells a test how far that thread has come. Since a call
 * is counted before its answer is stored, a test that checks a sample's effects first takes one
 * more step or waits for the effect itself. Stop joins the threads, so the log counts read after
 * it are final.
 */
#include "desktop/service/relay/relay_runtime_sampler.h"

#include <gtest/gtest.h>

#include "base/sync/mutex.h"
#include "desktop/service/relay/report_test_util.h"
#include "support/log_capture.h"

namespace qb::desktop::service {
namespace {

using namespace std::chrono_literals;

// Must not be the zero time, which the tracker reads as no running stretch.
const Time kStart = Time(std::chrono::seconds(1735689600));

ipc::RelayRuntime relayRuntime(std::string relay, std::string state) {
  return ipc::RelayRuntime{.RelayID = std::move(relay), .State = std::move(state)};
}

TEST(RelayReachabilityTracker, ReportsAfterFifteenSecondsAndAgainEveryFifteen) {
  relayReachabilityTracker tracker("p", "r");
  std::vector<std::pair<int, std::string>> reports;
  // The stretch starts at 0 s, so 15 s is the first report. At 20 s and 25 s the claim still
  // blocks, and at 30 s it has expired.
  for (int t = 0; t <= 30; t += 5) {
    auto s = tracker.observe(kStart + std::chrono::seconds(t), relayRuntime("relay-1", "UNREACHABLE"));
    if (!s.empty()) reports.emplace_back(t, s);
  }
  EXPECT_EQ(reports, (std::vector<std::pair<int, std::string>>{{15, "UNREACHABLE"}, {30, "UNREACHABLE"}}));

  // Recovery within 15 s of the report waits for the window to end.
  relayReachabilityTracker recovering("p", "r");
  reports.clear();
  // The relay is connected from 20 s, but the claim made at 15 s holds until 30 s. At 35 s nothing
  // more comes, because the recovery has been reported.
  for (int t = 0; t <= 35; t += 5) {
    auto state = t <= 15 ? "UNREACHABLE" : "CONNECTED";
    auto s = recovering.observe(kStart + std::chrono::seconds(t), relayRuntime("relay-1", state));
    if (!s.empty()) reports.emplace_back(t, s);
  }
  EXPECT_EQ(reports, (std::vector<std::pair<int, std::string>>{{15, "UNREACHABLE"}, {30, "REACHABLE"}}));
}

TEST(RelayReachabilityTracker, ARelayChangeRestartsTheStretchAndConnectingChangesNothing) {
  relayReachabilityTracker tracker("p", "r");
  EXPECT_EQ(tracker.observe(kStart, relayRuntime("relay-1", "UNREACHABLE")), "");
  // The new relay's stretch starts here at 10 s, so 20 s is only 10 s into it and 25 s is the
  // first time that reaches the window.
  EXPECT_EQ(tracker.observe(kStart + 10s, relayRuntime("relay-2", "UNREACHABLE")), "");
  EXPECT_EQ(tracker.observe(kStart + 20s, relayRuntime("relay-2", "UNREACHABLE")), "");
  EXPECT_EQ(tracker.observe(kStart + 25s, relayRuntime("relay-2", "UNREACHABLE")), "UNREACHABLE");

  relayReachabilityTracker connecting("p", "r");
  EXPECT_EQ(connecting.observe(kStart, relayRuntime("relay-1", "UNREACHABLE")), "");
  // CONNECTING at 5 s does not end the stretch begun at 0 s, so the report is due at 15 s.
  EXPECT_EQ(connecting.observe(kStart + 5s, relayRuntime("relay-1", "CONNECTING")), "");
  EXPECT_EQ(connecting.observe(kStart + 15s, relayRuntime("relay-1", "UNREACHABLE")), "UNREACHABLE");

  // No home relay: nothing to report.
  relayReachabilityTracker none("p", "r");
  for (int t = 0; t <= 30; t += 5) EXPECT_EQ(none.observe(kStart + std::chrono::seconds(t), relayRuntime("", "NONE")), "");
}

TEST(RelayProbe, MillisecondsAreRoundedUpAndBounded) {
  EXPECT_EQ(relayProbeMilliseconds(200us), 1u);
  EXPECT_EQ(relayProbeMilliseconds(1001us), 2u);
  // 75 s would be 75000 ms and is cut to the upper bound; the negative value below is first raised
  // to zero and then to 1.
  EXPECT_EQ(relayProbeMilliseconds(75s), 60000u);
  EXPECT_EQ(relayProbeMilliseconds(-5ms), 1u);
}

// Hands out a settable answer stamped with the asked time, so that successive samples differ in
// time alone unless a test changes the answer.
class fakeRelaySource final : public RelayRuntimeSource {
 public:
  ipc::RelayRuntime RelayRuntime(Time at) override {
    sync::MutexLock lock(mu);
    // The sampler calls from one thread, so call n shows that sample n - 1 has been stored,
    // published and passed to the tracker.
    ++samples;
    cv.NotifyAll();
    auto r = current;
    r.ObservedAtUnixMilliseconds = UnixMilli(at);
    return r;
  }
  void set(ipc::RelayRuntime r) {
    sync::MutexLock lock(mu);
    current = std::move(r);
  }
  int count() {
    sync::MutexLock lock(mu);
    return samples;
  }
  bool waitSamples(int n) {
    sync::UniqueLock lock(mu);
    // The 10 s here are real time, a bound for a stuck thread, and do not depend on the manual
    // clock.
    return cv.WaitFor(lock, 10s, [&]() REQUIRES(mu) { return samples >= n; });
  }
  sync::Mutex mu;
  sync::CondVar cv;
  ipc::RelayRuntime current GUARDED_BY(mu);
  int samples GUARDED_BY(mu) = 0;
};

class fakeReachabilityReporter final : public relayReachabilityReporter, public testutil::scriptedReport {
 public:
  Error ReportRelayReachability(const Context& ctx, std::string_view, std::string_view deviceID,
                                const relayReachabilityReport& report) override {
    sync::UniqueLock lock(mu);
    // Recorded before the scripted answer, so an upload that hangs or fails is counted too.
    reports.push_back(report);
    devices.emplace_back(deviceID);
    return answer(lock, ctx, "device API returned status 500");
  }
  bool waitReports(std::size_t n) {
    sync::UniqueLock lock(mu);
    return cv.WaitFor(lock, 10s, [&]() REQUIRES(mu) { return reports.size() >= n; });
  }
  std::vector<relayReachabilityReport> reports GUARDED_BY(mu);
  std::vector<std::string> devices GUARDED_BY(mu);
};

// Has no wait of its own; tests read the count after a step has moved the sampler past the sample
// in question.
class fakePublisher final : public RoomEventPublisher {
 public:
  void PublishRoomEvent(ipc::QueuedEvent event) override {
    sync::MutexLock lock(mu);
    events.push_back(std::move(event));
  }
  std::size_t count() {
    sync::MutexLock lock(mu);
    return events.size();
  }
  sync::Mutex mu;
  std::vector<ipc::QueuedEvent> events GUARDED_BY(mu);
};

class RelayRuntimeSamplingTest : public ::testing::Test {
 protected:
  // The room has no peers and no game hosts, so by default it is probed; two relays are needed to
  // show that only the first one is.
  void SetUp() override {
    snapshot.SnapshotID = "snapshot-1";
    snapshot.RoomID = "room-1";
    snapshot.TargetDeviceID = "device-1";
    snapshot.Relays.push_back(SnapshotRelay{.RelayID = "relay-1"});
    snapshot.Relays.push_back(SnapshotRelay{.RelayID = "relay-2"});
  }
  std::unique_ptr<RelayRuntimeSampling> make() {
    return std::make_unique<RelayRuntimeSampling>(
        source, &reporter,
        [this](const Context&, const SnapshotRelay& relay) -> Result<Duration> {
          sync::MutexLock lock(mu);
          probed.push_back(relay.RelayID);
          if (probeFails) return Fail(Error::New("relay probe upgrade rejected"));
          return probeRTT;
        },
        &publisher, clock, log::Logger(capture));
  }
  // One 5 s step; returns once the sample before it has been handled.
  void step() {
    // Read before the clock moves, so that a sample caused by the advance cannot be missed.
    const int before = source.count();
    clock.Advance(5s);
    ASSERT_TRUE(source.waitSamples(before + 1));
  }
  std::vector<std::string> probedRelays() {
    sync::MutexLock lock(mu);
    return probed;
  }

  ManualClock clock{kStart};
  fakeRelaySource source;
  fakeReachabilityReporter reporter;
  fakePublisher publisher;
  std::shared_ptr<test::LogCapture> capture = std::make_shared<test::LogCapture>();
  SignedNetworkSnapshot snapshot;
  sync::Mutex mu;
  std::vector<std::string> probed GUARDED_BY(mu);
  Duration probeRTT GUARDED_BY(mu) = 200us;
  bool probeFails GUARDED_BY(mu) = false;
};

TEST_F(RelayRuntimeSamplingTest, ARoomWithoutMembersProbesItsFirstRelayEveryThirtySeconds) {
  auto sampling = make();
  source.set(relayRuntime("relay-1", "CONNECTED"));
  sampling->Start("profile-1", snapshot);
  ASSERT_TRUE(source.waitSamples(2));  // the sample, the probe, the sample again
  step();
  auto current = sampling->Current();
  ASSERT_TRUE(current);
  EXPECT_EQ(current->runtime.ProbeRelayID, "relay-1");
  // The scripted 200 us are rounded up to 1 ms.
  EXPECT_EQ(current->runtime.ProbeRTTMilliseconds, 1u);
  EXPECT_EQ(current->profileID, "profile-1");
  EXPECT_EQ(current->roomID, "room-1");
  EXPECT_EQ(probedRelays().size(), 1u);
  {
    sync::MutexLock lock(mu);
    probeFails = true;
  }
  // With the step above this makes seven, up to 35 s. The first probe ran at 0 s, so the second is
  // due at 30 s and is the one that fails.
  for (int i = 0; i < 6; ++i) step();  // 35 s
  EXPECT_EQ(probedRelays(), (std::vector<std::string>{"relay-1", "relay-1"}));
  // The failed probe's result is stored by the sample that follows it; one more step makes sure
  // that this has happened before it is read.
  step();
  current = sampling->Current();
  EXPECT_EQ(current->runtime.ProbeRelayID, "relay-1");
  // A failed probe keeps the relay's ID and sets the round trip to 0, a value that a successful
  // probe cannot give.
  EXPECT_EQ(current->runtime.ProbeRTTMilliseconds, 0u);
  EXPECT_FALSE(sampling->Stop(Context()));
  EXPECT_FALSE(sampling->Current());
}

TEST_F(RelayRuntimeSamplingTest, ARoomWithPeersNeverProbes) {
  snapshot.Peers.push_back(SnapshotPeer{.DeviceID = "peer-1"});
  auto sampling = make();
  source.set(relayRuntime("relay-1", "CONNECTED"));
  sampling->Start("profile-1", snapshot);
  ASSERT_TRUE(source.waitSamples(1));
  // Eight steps reach 40 s, beyond the 30 s interval, so a second probe would show up here as well
  // as a first.
  for (int i = 0; i < 8; ++i) step();
  EXPECT_TRUE(probedRelays().empty());
  EXPECT_EQ(sampling->Current()->runtime.ProbeRelayID, "");
  EXPECT_EQ(sampling->Current()->runtime.ProbeRTTMilliseconds, 0u);
  // Samples that differ only in time publish once.
  EXPECT_EQ(publisher.count(), 1u);
  {
    sync::MutexLock lock(publisher.mu);
    const auto& e = publisher.events[0];
    EXPECT_EQ(e.Type, ipc::EventServiceStateChanged);
    EXPECT_EQ(e.CorrelationID.size(), 16u);
    EXPECT_EQ(e.Payload, ipc::MarshalStateChangeEvent({.Type = 1, .ResourceID = "", .State = "UPDATED"}));
  }
  source.set(relayRuntime("relay-1", "UNREACHABLE"));
  step();
  // The first step fetches the changed answer, and the second proves that it has been handled. The
  // second answer is the same again, so it adds no event.
  step();
  EXPECT_EQ(publisher.count(), 2u);
  // Drain keeps the stored answer; stop forgets it.
  EXPECT_FALSE(sampling->Drain(Context()));
  EXPECT_TRUE(sampling->Current());
  EXPECT_FALSE(sampling->Running());
  // No sampler is left to drain, yet the stored answer is still cleared.
  EXPECT_FALSE(sampling->Stop(Context()));
  EXPECT_FALSE(sampling->Current());
}

std::size_t dropLogs(const std::vector<test::CapturedRecord>& records, std::string_view reason) {
  std::size_t n = 0;
  for (const auto& r : records) {
    // The reason is the second attribute that the sampler logs, after the state.
    n += r.message == "relay reachability report dropped" && r.attrs.size() == 2 && r.attrs[1].second == reason;
  }
  return n;
}

TEST_F(RelayRuntimeSamplingTest, ReachabilityReportsAndTheirDrops) {
  snapshot.Peers.push_back(SnapshotPeer{.DeviceID = "peer-1"});
  {
    sync::MutexLock lock(reporter.mu);
    reporter.hang = true;  // the first upload never ends on its own
  }
  auto sampling = make();
  source.set(relayRuntime("relay-1", "UNREACHABLE"));
  sampling->Start("profile-1", snapshot);
  ASSERT_TRUE(source.waitSamples(1));
  for (int i = 0; i < 3; ++i) step();  // 15 s
  // The upload runs on its own thread, so a handled sample does not yet mean that the reporter was
  // called.
  ASSERT_TRUE(reporter.waitReports(1));
  {
    sync::MutexLock lock(reporter.mu);
    EXPECT_EQ(reporter.reports[0].State, "UNREACHABLE");
    EXPECT_EQ(reporter.reports[0].RelayID, "relay-1");
    EXPECT_EQ(reporter.reports[0].RoomID, "room-1");
    EXPECT_EQ(reporter.reports[0].ObservedAt, kStart + 15s);
    EXPECT_EQ(reporter.devices[0], "device-1");
  }
  // A new home relay, unreachable for 15 s, while that upload still runs:
  // its report is dropped, not queued.
  source.set(relayRuntime("relay-2", "UNREACHABLE"));
  // The stretch of relay-2 starts at 20 s and reaches the window at 35 s, while the first upload
  // holds the slot. The step to 40 s makes sure that the drop has been logged; the claim made at
  // 35 s prevents a second one.
  for (int i = 0; i < 5; ++i) step();  // 40 s
  {
    sync::MutexLock lock(reporter.mu);
    EXPECT_EQ(reporter.reports.size(), 1u);
    // Released before the stop, because the sampler joins its uploads before it ends and Stop
    // waits for that.
    reporter.hang = false;
  }
  reporter.cv.NotifyAll();
  EXPECT_FALSE(sampling->Stop(Context()));
  EXPECT_EQ(dropLogs(capture->Records(), "in_flight"), 1u);
}

TEST_F(RelayRuntimeSamplingTest, AFailedUploadIsLoggedAndNotRetried) {
  snapshot.Peers.push_back(SnapshotPeer{.DeviceID = "peer-1"});
  {
    sync::MutexLock lock(reporter.mu);
    reporter.fail = true;
  }
  auto sampling = make();
  source.set(relayRuntime("relay-1", "UNREACHABLE"));
  sampling->Start("profile-1", snapshot);
  ASSERT_TRUE(source.waitSamples(1));
  // The report is due at 15 s. At 20 s the relay is still unreachable, but the claim blocks
  // another report until 30 s, even though the upload failed.
  for (int i = 0; i < 4; ++i) step();  // 20 s
  // The drop is logged by the upload's own thread once it failed.
  EXPECT_TRUE(capture->WaitFor([](const auto& records) { return dropLogs(records, "failed") > 0; }, 1min));
  EXPECT_FALSE(sampling->Stop(Context()));
  sync::MutexLock lock(reporter.mu);
  EXPECT_EQ(reporter.reports.size(), 1u);
  EXPECT_EQ(dropLogs(capture->Records(), "failed"), 1u);
}

TEST_F(RelayRuntimeSamplingTest, AnUploadCancelledByTheStopIsNotLogged) {
  {
    sync::MutexLock lock(reporter.mu);
    reporter.block = true;
  }
  snapshot.Peers.push_back(SnapshotPeer{.DeviceID = "peer-1"});
  auto sampling = make();
  source.set(relayRuntime("relay-1", "UNREACHABLE"));
  sampling->Start("profile-1", snapshot);
  ASSERT_TRUE(source.waitSamples(1));
  // The clock stays at 15 s, where the upload starts, so its own 10 s limit cannot end it before
  // the stop does.
  for (int i = 0; i < 3; ++i) step();
  ASSERT_TRUE(reporter.waitReports(1));
  // The upload's context derives from the sampler's, so the stop cancels both. Stop returns only
  // after the upload's thread has been joined, so a log record from it would already be there.
  EXPECT_FALSE(sampling->Stop(Context()));
  EXPECT_EQ(dropLogs(capture->Records(), "failed"), 0u);
}

}  // namespace
}  // namespace qb::desktop::service
