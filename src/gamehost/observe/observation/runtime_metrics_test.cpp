// The runtime metrics collector over a real fake game process whose samples
// the test scripts: windows, baselines, discards and the queue.
#include "gamehost/observe/observation/runtime_metrics.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "gamehost/nodestate/journal/snapshot_store.h"
#include "gamehost/nodestate/runtime/failure.h"
#include "gamehost/running/runtime/journal_store.h"
#include "gamehost/running/runtime/native_adapter_test_util.h"
#include "support/gamehost/fake_game/direct_adapter.h"
#include "support/gamehost/fake_game/fake_game.h"
#include "support/gamehost/journal_fixture.h"
#include "support/log_capture.h"

namespace qb::gamehost::observation {
namespace {

using namespace std::chrono_literals;
using fixtures::JournalFixture;
using fixtures::MakeActual;
using fixtures::MakeDesired;
using fixtures::T0;

// Runs one live process, inst-1, whose samples come from cpu_ and fail_. Both are read at every
// sample, so a test changes them between ticks to script the next one.
class RuntimeMetricsTest : public JournalFixture {
 protected:
  void SetUp() override {
    JournalFixture::SetUp();
    root_ = (dir_.path() / "inst").string();
    std::filesystem::create_directories(root_ + "/install");
    std::filesystem::copy_file(test::FakeGameExecutable(), root_ + "/install/fake_game");
    adapter_ = std::make_shared<test::DirectProcessAdapter>();
    adapter_->ScriptMetrics([this](const runtime::ProcessHandle&) -> Result<runtime::ProcessMetricsSample> {
      if (fail_) return Fail(runtime::NewFailure(runtime::kRuntimeStateConflict, "sample_process_times"));
      return runtime::ProcessMetricsSample{cpu_, 512 << 20, 77};
    });
    supervisor_ = *runtime::NewProcessSupervisor(adapter_, std::make_shared<runtime::JournalStateStore>(journal()),
                                                 &SystemClockInstance(), runtime::SupervisorHooks::None(),
                                                 log::Logger());
    capture_ = std::make_shared<test::LogCapture>();
    // Two processors are fixed so that the expected percentages do not depend on the machine. The
    // collector gets the test clock, while the supervisor runs on the system clock.
    collector_ = RuntimeMetricsCollector::New(journal(), *supervisor_, clock_, log::Logger(capture_), 2);
    ASSERT_NE(collector_, nullptr);
    // inst-1 running with a live process.
    auto d = MakeDesired("host-a", 5);
    d.Instances.push_back({.InstanceID = "inst-1", .Revision = 5, .State = DesiredRunning,
                           .AdapterRevision = std::string(64, 'a'), .ConfigRevision = 1});
    ASSERT_FALSE(SaveDesired(journal(), Background(), d));
    // The collector samples only instances that the actual snapshot shows as running; the desired
    // snapshot alone would not be enough.
    auto a = MakeActual("host-a", 3);
    a.Instances.push_back({.InstanceID = "inst-1", .Revision = 3, .State = ActualRunning});
    ASSERT_FALSE(SaveActual(journal(), Background(), a));
    runtime::InstancePaths paths{root_, root_ + "/install", root_ + "/c", root_ + "/s", root_ + "/l", root_ + "/t"};
    const runtime::ResourcePolicy p = runtime::testutil::GiBPolicy();
    auto prepared = supervisor_->Prepare(Background(), {"inst-1", paths, p, 27015, {{"GAME", "TCP", 0}}, false});
    ASSERT_TRUE(prepared) << prepared.error().Message();
    runtime::ProcessSpec spec;
    spec.Executable = root_ + "/install/fake_game";
    spec.WorkingDirectory = root_ + "/install";
    spec.GracefulStopTimeout = 30s;
    // The supervisor was built on the journal's state store, which is where the collector looks up
    // the process handle.
    auto running = supervisor_->Start(Background(), {*prepared, spec, true, false});
    ASSERT_TRUE(running) << running.error().Message();
  }

  // Calls the collector one second after the tick, so the tick lies in the past and is fresh, and
  // the sample is taken at `at` + 1 s.
  Result<std::optional<encoding::Bytes>> tick(Time at) {
    clock_.Set(at + 1s);
    return collector_->NextBatch(Background(), "host-a", at);
  }

  std::string root_;
  std::shared_ptr<test::DirectProcessAdapter> adapter_;
  std::shared_ptr<runtime::ProcessSupervisor> supervisor_;
  std::unique_ptr<RuntimeMetricsCollector> collector_;
  std::shared_ptr<test::LogCapture> capture_;
  double cpu_ = 10;
  bool fail_ = false;
};

TEST_F(RuntimeMetricsTest, TheFirstTickTakesBaselinesAndTheNextYieldsAThirtySecondWindow) {
  const Time t0 = T0() + 1000s;
  auto first = tick(t0);
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  cpu_ = 10 + 15;  // 15 CPU seconds in 30 s on 2 processors: 25 %
  // 44 / 30 is about 1.47, which rounds to one window.
  auto second = tick(t0 + 44s);  // still ends the window at t0 + 30 s
  ASSERT_TRUE(second) << second.error().Message();
  ASSERT_TRUE(*second);
  telemetrywire::TelemetryBatch expected;
  expected.WindowStartedAt = t0;
  expected.WindowEndedAt = t0 + 30s;
  // CPU over the collector's own sample times (1 s and 45 s after t0).
  const double cpu = 15.0 / 44.0 / 2 * 100;
  expected.Instances = {{"inst-1", {{"CPU_PERCENT", cpu}, {"MEMORY_BYTES", 512 << 20}, {"UPTIME_SECONDS", 77}}}};
  // The batch is compared in its encoded form, so the window bounds, the metrics and their order
  // must all match.
  EXPECT_EQ(**second, *telemetrywire::Marshal(expected));
}

TEST_F(RuntimeMetricsTest, StaleDiscontinuousAndBackwardsTicksAreDiscardedAndLoggedOnceAMinute) {
  const Time t0 = T0() + 1000s;
  ASSERT_TRUE(tick(t0));
  // 45 s after the start: a fresh window at the tick, no batch.
  auto late = tick(t0 + 45s);
  // 45 / 30 is 1.5, which llround takes to 2, so the tick counts as discontinuous. The sample of
  // 10 becomes the new baseline.
  ASSERT_TRUE(late);
  EXPECT_FALSE(*late);
  // A CPU counter that went backwards: memory and uptime only.
  cpu_ = 1;
  ASSERT_TRUE(tick(t0 + 75s));
  // The sample of 1 is below the baseline of 10, so sampleInstance returns nothing, counts no
  // discard and keeps 1 as the next baseline.
  EXPECT_EQ(collector_->queued(), 0u);  // the window had no baseline to compare with
  // (1000 - 1) / 30 / 2 * 100 is 1665 %. The CPU value is dropped, but memory and uptime still
  // make a batch.
  cpu_ = 1000;  // far above 100 %
  auto wild = tick(t0 + 105s);
  ASSERT_TRUE(wild && *wild);
  // A stale tick (30 s old) resets everything and hands out nothing.
  clock_.Set(t0 + 200s);
  // The age is exactly 30 s, the first value that the check refuses.
  auto stale = collector_->NextBatch(Background(), "host-a", t0 + 170s);
  ASSERT_TRUE(stale);
  EXPECT_FALSE(*stale);
  std::map<std::string, std::string> reasons;
  // Reports fall 46, 106 and 200 s after t0. Each comes at least 60 s after the one before, so no
  // discard is held back; the first two attributes are the reason and its count.
  for (const auto& r : capture_->Records()) {
    EXPECT_EQ(r.message, "game host runtime telemetry samples unavailable");
    reasons[r.attrs[0].second] = r.attrs[1].second;
  }
  EXPECT_EQ(reasons["sampling_tick_discontinuous"], "1");
  EXPECT_EQ(reasons["cpu_sample_invalid"], "1");
  EXPECT_EQ(reasons["sampling_tick_stale"], "1");
}

TEST_F(RuntimeMetricsTest, AFailedSampleDropsTheBaselineAndNamesItsStep) {
  const Time t0 = T0() + 1000s;
  ASSERT_TRUE(tick(t0));
  fail_ = true;
  clock_.Set(t0 + 32s);
  // 31 s rounds to one window, so the window is open, yet its only instance gives no metrics. The
  // call succeeds with nothing to send: a failed sample is a discard, not an error.
  auto failed = collector_->NextBatch(Background(), "host-a", t0 + 31s);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(*failed);
  // A single record also shows that the first tick, which only took a baseline, logged nothing.
  ASSERT_EQ(capture_->Records().size(), 1u);
  using Attrs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(capture_->Records()[0].attrs, (Attrs{{"reason", "process_sample_failed"},
                                                {"discarded", "1"},
                                                {"operation", "sample_process_times"},
                                                {"system_error", "0"}}));
}

}  // namespace
}  // namespace qb::gamehost::observation
