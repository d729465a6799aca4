/*
 * Checks the counters through the public handle: which calls change them, which leave them alone,
 * and that copies share them. The single-threaded tests make a few calls and compare snapshots,
 * moving a manual clock by hand so that read times are exact. The last test has four threads write
 * and read at once, to show that the lock keeps related counters in step.
 */
#include "gamehost/running/runtime/tool_output.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qb::gamehost::runtime {
namespace {

TEST(ToolOutputDiagnostics, SetModeTakesOnlyKnownModesAndReasons) {
  ManualClock clock;
  auto d = ToolOutputDiagnostics::New(clock);
  d.SetMode("PIPE", "CONPTY_UNAVAILABLE");
  // One bad half discards the whole call: "PIPE" with an unknown reason must not disturb the
  // reason already stored. Matching is exact, so a lower-case spelling is refused as well.
  const std::pair<std::string_view, std::string_view> ignored[] = {
      {"TTY", ""}, {"pipe", ""}, {"", ""}, {"PIPE", "SOMETHING_ELSE"}, {"CONPTY", "conpty_unavailable"}};
  for (auto [mode, reason] : ignored) {
    d.SetMode(mode, reason);
    EXPECT_EQ(d.Snapshot().Mode, "PIPE") << mode << " " << reason;
    EXPECT_EQ(d.Snapshot().FallbackReason, "CONPTY_UNAVAILABLE") << mode << " " << reason;
  }
  d.SetMode("CONPTY", "");
  EXPECT_EQ(d.Snapshot().Mode, "CONPTY");
  EXPECT_EQ(d.Snapshot().FallbackReason, "");
  d.SetMode("PIPE", "HELPER_NOT_CONFIGURED");
  EXPECT_EQ(d.Snapshot().FallbackReason, "HELPER_NOT_CONFIGURED");
}

TEST(ToolOutputDiagnostics, ReadsCountBytesAndErrorsApart) {
  ManualClock clock;
  auto d = ToolOutputDiagnostics::New(clock);
  d.RecordRead(0, false);  // end of data
  // Comparing the whole struct shows that an end of data moves no field at all.
  EXPECT_EQ(d.Snapshot(), ToolOutputSnapshot{});

  d.RecordRead(0, true);
  ToolOutputSnapshot s = d.Snapshot();
  EXPECT_EQ(s.ReadErrors, 1u);
  EXPECT_EQ(s.ReadBytes, 0u);
  EXPECT_EQ(s.ReadCount, 0u);
  EXPECT_EQ(s.LastRead, Time{});

  clock.Advance(std::chrono::seconds(3));
  // Bytes and an error in one call: ReadErrors goes from 1 to 2 while ReadCount goes from 0 to 1.
  d.RecordRead(10, true);
  s = d.Snapshot();
  EXPECT_EQ(s.ReadBytes, 10u);
  EXPECT_EQ(s.ReadCount, 1u);
  EXPECT_EQ(s.ReadErrors, 2u);
  EXPECT_EQ(s.LastRead, clock.Now());

  Time before = clock.Now();
  // Without this step a wrongly updated LastRead would equal the old one and go unnoticed.
  clock.Advance(std::chrono::seconds(1));
  d.RecordRead(0, true);  // a failed empty read leaves the last read time alone
  EXPECT_EQ(d.Snapshot().LastRead, before);
}

TEST(ToolOutputDiagnostics, LinesSplitIntoProgressAndRejected) {
  ManualClock clock;
  auto d = ToolOutputDiagnostics::New(clock);
  // The 7 must not show up in NativeState, because the line was not accepted.
  d.RecordLine(false, false, 7);
  ToolOutputSnapshot s = d.Snapshot();
  EXPECT_EQ(s.Lines, 1u);
  EXPECT_EQ(s.ProgressLines, 0u);
  EXPECT_EQ(s.RejectedProgressLines, 0u);
  EXPECT_EQ(s.NativeState, 0u);

  d.RecordLine(true, true, 0x61);
  d.RecordLine(true, false, 0x99);  // rejected: its state is not taken
  s = d.Snapshot();
  EXPECT_EQ(s.Lines, 3u);
  EXPECT_EQ(s.ProgressLines, 1u);
  EXPECT_EQ(s.RejectedProgressLines, 1u);
  EXPECT_EQ(s.NativeState, 0x61u);
}

TEST(ToolOutputDiagnostics, MissingObjectDoesNothing) {
  ToolOutputDiagnostics missing;
  EXPECT_FALSE(missing);
  missing.SetMode("PIPE", "");
  missing.RecordRead(10, true);
  missing.RecordLine(true, true, 5);
  EXPECT_EQ(missing.Snapshot(), ToolOutputSnapshot{});

  ToolOutputDiagnostics from_background = ToolOutputDiagnosticsFromContext(Background());
  EXPECT_FALSE(from_background);
  from_background.RecordRead(1, false);
  EXPECT_EQ(from_background.Snapshot(), ToolOutputSnapshot{});
}

TEST(ToolOutputDiagnostics, ContextCarriesTheSameCounters) {
  ManualClock clock;
  auto d = ToolOutputDiagnostics::New(clock);
  // The extra cancel layer makes the lookup go through a derived context, not just the one that
  // holds the value.
  auto [ctx, cancel] = WithCancel(WithToolOutputDiagnostics(Background(), d));
  ToolOutputDiagnostics found = ToolOutputDiagnosticsFromContext(ctx);
  // Must stop here on failure: an empty handle would silently drop the calls below.
  ASSERT_TRUE(found);
  found.RecordRead(4, false);
  EXPECT_EQ(d.Snapshot().ReadBytes, 4u);
  // A clean-up context keeps the values, so late reads are still counted.
  ToolOutputDiagnosticsFromContext(WithoutCancel(ctx)).RecordLine(false, false, 0);
  EXPECT_EQ(d.Snapshot().Lines, 1u);
}

TEST(ToolOutputDiagnostics, ConcurrentWritersLoseNoCounts) {
  ManualClock clock;
  auto d = ToolOutputDiagnostics::New(clock);
  constexpr int kPerThread = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        d.RecordRead(3, false);
        d.RecordLine(true, false, 0);
        ToolOutputSnapshot s = d.Snapshot();
        // Each read adds 3 bytes and one count under a single lock, so this ratio holds even in
        // the middle of the run; updating the two separately could break it.
        ASSERT_EQ(s.ReadBytes, s.ReadCount * 3);
      }
    });
  }
  // The threads use d by reference, so they must end before the totals are checked and before d
  // goes away.
  for (auto& t : threads) t.join();
  ToolOutputSnapshot s = d.Snapshot();
  EXPECT_EQ(s.ReadCount, 4u * kPerThread);
  // 4 threads times 2000 reads times 3 bytes is 24000, or 12 times kPerThread.
  EXPECT_EQ(s.ReadBytes, 12u * kPerThread);
  EXPECT_EQ(s.RejectedProgressLines, 4u * kPerThread);
}

}  // namespace
}  // namespace qb::gamehost::runtime
