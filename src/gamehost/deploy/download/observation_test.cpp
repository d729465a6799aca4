/*
 * Exercises the download trackers on a hand-driven clock: counters go in through Record or
 * Observe, and the outcome is read back from the observation store, the diagnostic snapshot, the
 * journal or captured log lines. The two tracker tests call Publish themselves and so choose the
 * moment of publishing. The tests with background tasks must wait until those have set their
 * timers before they move the clock. The journal tests share a fixture that has already accepted
 * the INSTALL command they report on.
 */
#include "gamehost/deploy/download/observation.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/chan/chan.h"
#include "base/crypto/sha256.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/journal/progress.h"
#include "support/gamehost/journal_fixture.h"
#include "support/log_capture.h"

namespace qb::gamehost::download {
namespace {

using namespace std::chrono_literals;
using gamehost::fixtures::JournalFixture;
using gamehost::fixtures::MakeCommand;

TEST(DownloadObservationTrackerTest, PublishesRatesOverTheWindow) {
  ManualClock clock(gamehost::fixtures::T0() + 500us);
  DeploymentDownloadObservations store;
  DownloadObservationTracker t(store, "cmd-1", clock);
  EXPECT_EQ(t.DiagnosticSnapshot().status, "WAITING_FOR_DOWNLOAD");

  t.Record(100, 1000);
  // A single sample spans no time, so there is no rate yet and Publish leaves the store empty.
  t.Publish();
  EXPECT_FALSE(store.Get("cmd-1"));
  EXPECT_EQ(t.DiagnosticSnapshot().status, "WAITING_FOR_SAMPLE_SPAN");
  clock.Advance(1s);
  t.Record(300, 1000);
  EXPECT_EQ(t.DiagnosticSnapshot().status, "WAITING_FOR_PUBLISH");
  clock.Advance(1s);
  t.Publish();
  auto s = store.Get("cmd-1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Version, 1u);
  EXPECT_EQ(s->DownloadedBytes, 300u);
  EXPECT_EQ(s->TotalBytes, 1000u);
  EXPECT_EQ(s->BytesPerSecond, 100u);  // 200 bytes over the 2 s up to now
  // The stored time is the clock's, cut to whole milliseconds, so the expectation has to be cut
  // the same way.
  EXPECT_EQ(s->ObservedAt, std::chrono::time_point_cast<std::chrono::milliseconds>(clock.Now()));
  EXPECT_EQ(t.DiagnosticSnapshot().status, "PUBLISHED");

  // No new bytes: the rate falls, and once every sample is older than 10 s
  // the window is the newest sample alone, with rate 0.
  clock.Advance(2s);
  // The same 200 bytes now spread over the 4 s since the first sample: 200 / 4 = 50.
  t.Publish();
  EXPECT_EQ(store.Get("cmd-1")->BytesPerSecond, 50u);
  clock.Advance(20s);
  t.Publish();
  EXPECT_EQ(store.Get("cmd-1")->BytesPerSecond, 0u);
  EXPECT_EQ(store.Get("cmd-1")->DownloadedBytes, 300u);
  EXPECT_EQ(t.DiagnosticSnapshot().samples, 1u);

  // A burst moves the newest sample instead of adding samples.
  t.Record(400, 1000);
  clock.Advance(100ms);
  t.Record(500, 1000);
  clock.Advance(100ms);
  t.Record(600, 1000);
  // The window held one sample before the three records, so 3 rather than 4 shows that one of them
  // took the newest sample's place.
  EXPECT_EQ(t.DiagnosticSnapshot().samples, 3u);

  // A regression restarts the window with that record.
  t.Record(10, 1000);
  EXPECT_EQ(t.DiagnosticSnapshot().last_clear_reason, "COUNTER_REGRESSION");
  EXPECT_EQ(t.DiagnosticSnapshot().samples, 1u);
  // What was published before the drop from 600 to 10 is withdrawn, not left standing with the old
  // count.
  EXPECT_FALSE(store.Get("cmd-1"));

  // Impossible counters withdraw any sample.
  clock.Advance(2s);
  // With the record of 10 this makes two samples 2 s apart, enough to publish again, so that the
  // loop below has a stored sample to see withdrawn.
  t.Record(20, 1000);
  t.Publish();
  ASSERT_TRUE(store.Get("cmd-1"));
  // The two cases are a total of zero, and more bytes downloaded than the total.
  for (auto [down, total] : {std::pair<uint64_t, uint64_t>{0, 0}, {11, 10}}) {
    t.Record(down, total);
    EXPECT_EQ(t.DiagnosticSnapshot().last_clear_reason, "INVALID_COUNTERS");
    EXPECT_FALSE(store.Get("cmd-1"));
  }

  t.Close();
  auto closed = t.DiagnosticSnapshot();
  EXPECT_EQ(closed.status, "WAITING_FOR_DOWNLOAD");
  EXPECT_EQ(closed.last_clear_reason, "ACQUISITION_ENDED");
  // Four calls put a sample in the store: those with rates 100, 50 and 0, and the one after the
  // restart. The very first Publish had no span to work with.
  EXPECT_GE(closed.publish_count, 4u);
  EXPECT_EQ(NotApplicableSnapshot().status, "NOT_APPLICABLE");
}

TEST(DownloadObservationTrackerTest, CapsTheRateAndRefusesWhatTheProtocolWouldNot) {
  ManualClock clock;
  DeploymentDownloadObservations store;
  DownloadObservationTracker t(store, "cmd-1", clock);
  // 2^62 fits a uint64_t but lies far above MaximumCounter, which is 2^53 - 1.
  const uint64_t huge = uint64_t{1} << 62;
  t.Record(0, huge);
  clock.Advance(1s);
  t.Record(huge, huge);
  t.Publish();
  // The total is beyond what the wire allows: refused, never published.
  EXPECT_FALSE(store.Get("cmd-1"));
  EXPECT_EQ(t.DiagnosticSnapshot().last_clear_reason, "PROTOCOL_REJECTED");

  const uint64_t max = downloadwire::MaximumCounter;
  // The same tracker goes on after a refusal: fresh counters at the very limit are published.
  t.Record(0, max);
  clock.Advance(1s);
  t.Record(max, max);
  t.Publish();
  ASSERT_TRUE(store.Get("cmd-1"));
  EXPECT_EQ(store.Get("cmd-1")->BytesPerSecond, max);  // (2^53 - 1) bytes in one second, capped
}

TEST(ProgressRecordsTest, RecordsAtStartEveryThirtySecondsAndOnceAtStop) {
  ManualClock clock(gamehost::fixtures::T0());
  // The buffer matters: the first Send runs inside Start, before this thread can receive, and
  // would block on a channel without room.
  chan::Channel<Time> records(8);
  ProgressRecords r;
  r.Start(Background(), clock, [&] { records.Send(clock.Now()); });
  EXPECT_EQ(records.Recv(), gamehost::fixtures::T0());  // at once, before the task runs

  // The task must have set its timer before the clock moves, or the 30 s could pass without a tick
  // for it.
  ASSERT_TRUE(clock.BlockUntilTimers(1));
  clock.Advance(30s);
  EXPECT_EQ(records.Recv(), gamehost::fixtures::T0() + 30s);  // from the task

  // 5 s is short of the next tick, so the one record still to come is the one Stop writes, at T0 +
  // 35 s.
  clock.Advance(5s);
  r.Stop();  // the task has ended when the last record is written
  // A second Stop must write nothing more; rest would otherwise hold two entries.
  r.Stop();
  // Closing lets the loop below drain what is buffered and then end on an empty Recv.
  records.Close();
  std::vector<Time> rest;
  for (auto t = records.Recv(); t; t = records.Recv()) rest.push_back(*t);
  EXPECT_EQ(rest, std::vector<Time>{gamehost::fixtures::T0() + 35s});
}

// Gives each test a journal in which cmd-install is an accepted INSTALL, the command whose
// checkpoints the monitor saves, and a log capture to read the progress lines from.
class HTTPDeploymentProgressTest : public JournalFixture {
 protected:
  void SetUp() override {
    JournalFixture::SetUp();
    auto acc = Accept(journal(), Background(), MakeCommand(CommandType::Install, "host-1", 1, "cmd-install"));
    ASSERT_TRUE(acc) << acc.error().Message();
    logs_ = std::make_shared<test::LogCapture>();
  }

  Result<std::unique_ptr<HTTPDeploymentProgress>> StartMonitor(std::vector<HTTPArtifactSize> artifacts,
                                                               std::string type = "OFFICIAL_HTTP_ARTIFACTS") {
    return HTTPDeploymentProgress::Start(
        Background(),
        {.journal = &journal(), .store = &store_, .logger = log::Logger(logs_), .clock = &clock_, .progress_time = {}},
        {.operation_id = "cmd-install", .activated = false}, type, artifacts);
  }

  // Reads the checkpoint back from the journal; 0 stands both for no checkpoint and for a record
  // that could not be read.
  uint8_t SavedProgress() {
    auto r = Record(journal(), Background(), "cmd-install");
    return r && r->Checkpoint ? r->Checkpoint->Progress : 0;
  }

  DeploymentDownloadObservations store_;
  std::shared_ptr<test::LogCapture> logs_;
};

TEST_F(HTTPDeploymentProgressTest, RefusesPayloadsThatAreNotAnArtifactSet) {
  // In order: a foreign type, no artifacts, the same name twice, a size of zero, and sizes whose
  // sum, INT64_MAX + 1, does not fit an int64_t.
  for (auto [type, artifacts] : std::vector<std::pair<std::string, std::vector<HTTPArtifactSize>>>{
           {"STEAMCMD_APP", {{"a", 10}}},
           {"OFFICIAL_HTTP_ARTIFACTS", {}},
           {"OFFICIAL_HTTP_ARTIFACTS", {{"a", 10}, {"a", 20}}},
           {"OFFICIAL_HTTP_ARTIFACTS", {{"a", 0}}},
           {"OFFICIAL_HTTP_ARTIFACTS", {{"a", INT64_MAX}, {"b", 1}}},
       }) {
    auto m = StartMonitor(artifacts, type);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), "release payload is not an official http artifact set");
  }
}

TEST_F(HTTPDeploymentProgressTest, SavesThrottledCheckpointsFrom21To69) {
  auto started = StartMonitor({{"server", 1000}});
  ASSERT_TRUE(started) << started.error().Message();
  auto& m = **started;
  ASSERT_NE(m.tracker(), nullptr);

  // Observe returns an error value that is false on success. Zero bytes are accepted but save no
  // checkpoint; the first byte saves one at 21.
  EXPECT_FALSE(m.Observe("server", 0));
  EXPECT_EQ(SavedProgress(), 0);
  clock_.Advance(10ms);
  EXPECT_FALSE(m.Observe("server", 1));
  EXPECT_EQ(SavedProgress(), 21);
  clock_.Advance(2s);
  EXPECT_FALSE(m.Observe("server", 500));
  EXPECT_EQ(SavedProgress(), 44);
  // Less than a second later: throttled, unless the download completes.
  clock_.Advance(100ms);
  EXPECT_FALSE(m.Observe("server", 800));
  EXPECT_EQ(SavedProgress(), 44);
  clock_.Advance(100ms);
  // Only 200 ms after the save at 44, yet saved, because all 1000 bytes are there.
  EXPECT_FALSE(m.Observe("server", 1000));
  EXPECT_EQ(SavedProgress(), 69);
  EXPECT_FALSE(m.Observe("server", 900));  // smaller: ignored

  auto r = Record(journal(), Background(), "cmd-install");
  ASSERT_TRUE(r && r->Checkpoint);
  EXPECT_EQ(r->Checkpoint->StageKey, "DOWNLOADING");
  EXPECT_FALSE(r->Checkpoint->Irreversible);
  // The state hash covers the command's id, a fixed tag and the saved progress value, so each
  // saved step has its own.
  EXPECT_EQ(r->Checkpoint->StateSHA256, crypto::Sha256Sum(std::string("cmd-install:HTTP_DOWNLOAD:69")));
  EXPECT_GE(r->Checkpoint->ReachedAt, r->Command.IssuedAt);

  // An unknown name, a count beyond the artifact's size and a negative count are errors, whereas
  // the smaller count above was merely ignored.
  EXPECT_TRUE(Is(m.Observe("other", 1), ErrHTTPPayloadInvalid));
  EXPECT_TRUE(Is(m.Observe("server", 1001), ErrHTTPPayloadInvalid));
  EXPECT_TRUE(Is(m.Observe("server", -1), ErrHTTPPayloadInvalid));

  m.Close();
  EXPECT_FALSE(store_.Get("cmd-install"));
  EXPECT_EQ(m.tracker()->DiagnosticSnapshot().last_clear_reason, "ACQUISITION_ENDED");
  auto records = logs_->Records();
  ASSERT_GE(records.size(), 2u);  // the first and the last progress line
  EXPECT_EQ(records.back().message, "HTTP 游戏内容获取状态");
  std::map<std::string, std::string> last(records.back().attrs.begin(), records.back().attrs.end());
  EXPECT_EQ(last["event_name"], "http_acquisition_progress");
  EXPECT_EQ(last["downloaded_bytes"], "1000");
  EXPECT_EQ(last["stage"], "ACQUIRING");
}

TEST_F(HTTPDeploymentProgressTest, PublishesForTheControlSessionAndStopsAtATerminalCommand) {
  auto started = StartMonitor({{"a", 1000}, {"b", 1000}});
  ASSERT_TRUE(started);
  auto& m = **started;
  EXPECT_FALSE(m.Observe("a", 100));
  clock_.Advance(1s);
  EXPECT_FALSE(m.Observe("a", 600));
  // The publishing task runs on the tracker's 2 s ticker.
  ASSERT_TRUE(clock_.BlockUntilTimers(2));
  // Both timers are set by now; moving the clock sooner could pass the tick before the ticker
  // existed.
  clock_.Advance(2s);
  std::optional<downloadwire::Progress> sample;
  // The publishing task runs in real time on its own, so the store is polled, up to 60000 times
  // with 1 ms between, before the test gives up.
  for (int i = 0; i < 60000 && !sample; ++i) {
    sample = store_.Get("cmd-install");
    if (!sample) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(sample);
  // a stands at 600 and b at 0, out of 1000 + 1000: the sample sums over the artifacts.
  EXPECT_EQ(sample->DownloadedBytes, 600u);
  EXPECT_EQ(sample->TotalBytes, 2000u);

  ASSERT_FALSE(Complete(journal(), Background(), "cmd-install", gamehost::fixtures::Failed(clock_.Now(), "X")));
  // Moves past the one-second throttle, so that the next Observe goes to the journal and meets the
  // finished command.
  clock_.Advance(2s);
  EXPECT_TRUE(Is(m.Observe("b", 1000), ErrCommandTerminal));
  m.Close();

  // A command that is not an INSTALL gets no tracker.
  auto other = Accept(journal(), Background(), MakeCommand(CommandType::ApplyConfig, "host-1", 2, "cmd-stop"));
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_EQ(StartDownloadObservation(Background(), journal(), store_, "cmd-stop", clock_), nullptr);
}

}  // namespace
}  // namespace qb::gamehost::download
