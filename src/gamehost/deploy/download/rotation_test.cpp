#include "gamehost/deploy/download/rotation.h"

#include <gtest/gtest.h>

#include <atomic>

namespace qb::gamehost::download {
namespace {

constexpr Duration kWindow = std::chrono::seconds(15);
constexpr int64_t kFloor = 32768;

TEST(HTTPArtifactRotationTest, JudgesByFloorOwnPeakAndPeers) {
  ManualClock clock;
  {
    HTTPArtifactRotation r(clock, kWindow, kFloor);
    EXPECT_TRUE(r.Consider(0, 20000, 20000, 0).rotate);  // below the floor
  }
  {
    HTTPArtifactRotation r(clock, kWindow, kFloor);
    EXPECT_TRUE(r.Consider(0, 100000, 500000, 0).rotate);  // below a quarter of its own best
    EXPECT_FALSE(r.Consider(1, 200000, 200000, 0).rotate);
  }
  {
    HTTPArtifactRotation r(clock, kWindow, kFloor);
    EXPECT_FALSE(r.Consider(1, 200000, 200000, 0).rotate);
    clock.Advance(std::chrono::seconds(10));
    EXPECT_TRUE(r.Consider(0, 40000, 40000, 0).rotate);  // a peer ran five times faster
  }
  {
    HTTPArtifactRotation r(clock, kWindow, kFloor);
    EXPECT_FALSE(r.Consider(1, 200000, 200000, 0).rotate);
    clock.Advance(std::chrono::seconds(31));
    auto v = r.Consider(0, 40000, 40000, 0);  // that report is too old to count
    EXPECT_FALSE(v.rotate);
    EXPECT_EQ(v.wait, Duration::zero());
  }
}

TEST(HTTPArtifactRotationTest, SpacesReplacementsAcrossTheArtifact) {
  ManualClock clock;
  HTTPArtifactRotation r(clock, kWindow, kFloor);
  EXPECT_TRUE(r.Consider(0, 1000, 1000, 0).rotate);
  clock.Advance(std::chrono::seconds(1));
  auto second = r.Consider(1, 1000, 1000, 0);
  EXPECT_FALSE(second.rotate);
  EXPECT_EQ(second.wait, std::chrono::milliseconds(875));
  clock.Advance(std::chrono::milliseconds(875));
  EXPECT_TRUE(r.Consider(1, 1000, 1000, 0).rotate);

  // Every segment below the floor while the file keeps half its best speed:
  // replacements are 3.75 s apart.
  HTTPArtifactRotation relaxed(clock, kWindow, kFloor);
  int64_t wire = 0;
  EXPECT_TRUE(relaxed.Consider(0, 1000, 1000, wire).rotate);  // starts the file sample
  clock.Advance(kWindow);
  wire += 15 * 20000;  // the file ran at 20000 B/s
  EXPECT_TRUE(relaxed.Consider(1, 1000, 1000, wire).rotate);
  clock.Advance(std::chrono::seconds(2));
  auto wait = relaxed.Consider(2, 1000, 1000, wire);
  EXPECT_FALSE(wait.rotate);
  EXPECT_EQ(wait.wait, std::chrono::milliseconds(1750));
}

TEST(HTTPSlowWatchTest, TimerJudgesARequestThatReceivesNothing) {
  ManualClock clock;
  HTTPArtifactRotation rotation(clock, kWindow, kFloor);
  std::atomic<int> cancels{0};
  std::vector<int64_t> speeds;
  HTTPSlowWatch watch(
      clock, kWindow, 1 << 20, 0,
      [&](int64_t speed, int64_t peak) {
        speeds.push_back(speed);
        return rotation.Consider(0, speed, peak, 0);
      },
      [&] { ++cancels; });
  clock.Advance(kWindow);
  ASSERT_EQ(speeds.size(), 1u);
  EXPECT_EQ(speeds[0], 0);
  EXPECT_EQ(cancels.load(), 1);
  // Stopped by its verdict: nothing more is judged.
  EXPECT_FALSE(watch.Advance(10));
  clock.Advance(kWindow);
  EXPECT_EQ(speeds.size(), 1u);
}

TEST(HTTPSlowWatchTest, WindowsWaitsAndCompletion) {
  ManualClock clock;
  std::atomic<int> cancels{0};
  std::vector<std::pair<int64_t, int64_t>> asked;
  // A wait keeps the window open, so the next judgement spans the longer time.
  RotationVerdict next{.rotate = false, .wait = std::chrono::seconds(1)};
  HTTPSlowWatch watch(
      clock, kWindow, 1000000, 100,
      [&](int64_t speed, int64_t peak) {
        asked.emplace_back(speed, peak);
        return next;
      },
      [&] { ++cancels; });
  EXPECT_FALSE(watch.Advance(100000));
  EXPECT_TRUE(asked.empty());  // less than a window
  clock.Advance(kWindow);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, 100000 / 15);
  EXPECT_FALSE(watch.Advance(15000));  // past a window: every write asks again
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].first, 115000 / 15);
  EXPECT_EQ(asked[1].second, 115000 / 15);
  next = {.rotate = true, .wait = {}};
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(cancels.load(), 1);

  // A segment that completes in its last write is never replaced.
  std::atomic<int> late{0};
  HTTPSlowWatch done(
      clock, kWindow, 50, 0, [&](int64_t, int64_t) { return RotationVerdict{.rotate = true, .wait = {}}; },
      [&] { ++late; });
  clock.Advance(kWindow);  // judged: nothing received yet, rotates
  EXPECT_EQ(late.load(), 1);
  HTTPSlowWatch complete(
      clock, kWindow, 50, 0, [&](int64_t, int64_t) { return RotationVerdict{.rotate = true, .wait = {}}; },
      [&] { ++late; });
  clock.Advance(kWindow - std::chrono::seconds(1));
  EXPECT_FALSE(complete.Advance(50));
  clock.Advance(std::chrono::seconds(5));
  EXPECT_FALSE(complete.Advance(0));
  EXPECT_EQ(late.load(), 1);
}

}  // namespace
}  // namespace qb::gamehost::download
