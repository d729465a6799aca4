/*
 * Drives the release cache with a hand-moved clock and a fake that counts lookups per ID, so a hit
 * shows as an unchanged count and a miss as one more. One test covers expiry and the size limit,
 * the other the error that callers see.
 */
#include "gamehost/execution/deploy/distribution_environment.h"

#include <gtest/gtest.h>

namespace qb::gamehost::execution::deploy {
namespace {

// Facts that count the releases asked for and refuse the ID "missing".
class CountingFacts final : public GameDistributionFacts {
 public:
  Error ResolveAuthorization(const Context&, std::string_view) override { return Error::New("not in this test"); }
  Result<std::pair<distribution::GameReleaseV1, distribution::SourcePolicyV2>> ResolveGameRelease(
      const Context&, std::string_view id) override {
    // Counted before the refusal, so failed lookups show up too.
    ++asked[std::string(id)];
    if (id == "missing") return Fail(Error::New("release route answered 404"));
    std::pair<distribution::GameReleaseV1, distribution::SourcePolicyV2> out;
    out.first.PlatformID = "ubuntu-amd64";
    return out;
  }
  Result<distribution::ToolPackageV1> ResolveToolPackage(const Context&, std::string_view) override {
    return Fail(Error::New("not in this test"));
  }
  std::map<std::string, int> asked;
};

TEST(DistributionEnvironmentRelease, KeepsAReleaseTenMinutesAndAtMostThirtyTwo) {
  CountingFacts facts;
  ManualClock clock(Time(std::chrono::seconds(1'800'000'000)));
  DistributionEnvironmentRelease releases(facts, clock);
  ASSERT_TRUE(releases.ResolveEnvironmentRelease(Background(), "rel-1"));
  // One second short of the lifetime, so the entry from second 0 still answers and the count stays
  // 1.
  clock.Advance(std::chrono::seconds(599));
  auto again = releases.ResolveEnvironmentRelease(Background(), "rel-1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->first.PlatformID, "ubuntu-amd64");
  EXPECT_EQ(facts.asked["rel-1"], 1);
  // Now exactly at second 600, where the entry has expired and the count goes to 2.
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(releases.ResolveEnvironmentRelease(Background(), "rel-1"));
  EXPECT_EQ(facts.asked["rel-1"], 2) << "expired after 600 s";

  // Thirty-one more fill the cache; the thirty-third entry empties it first.
  for (int i = 2; i <= 32; ++i) ASSERT_TRUE(releases.ResolveEnvironmentRelease(Background(), "rel-" + std::to_string(i)));
  // The cache holds rel-1 to rel-32, which is 32 entries; a hit does not clear it.
  ASSERT_TRUE(releases.ResolveEnvironmentRelease(Background(), "rel-32"));
  EXPECT_EQ(facts.asked["rel-32"], 1);
  ASSERT_TRUE(releases.ResolveEnvironmentRelease(Background(), "rel-33"));
  // Storing rel-33 cleared the cache, so this is rel-1's third fetch; it joins rel-33 without
  // clearing again.
  ASSERT_TRUE(releases.ResolveEnvironmentRelease(Background(), "rel-1"));
  EXPECT_EQ(facts.asked["rel-1"], 3) << "the cache was emptied";
  ASSERT_TRUE(releases.ResolveEnvironmentRelease(Background(), "rel-33"));
  EXPECT_EQ(facts.asked["rel-33"], 1);
}

TEST(DistributionEnvironmentRelease, FailuresAreUnavailableWithoutTheirCause) {
  CountingFacts facts;
  ManualClock clock(Time(std::chrono::seconds(1'800'000'000)));
  DistributionEnvironmentRelease releases(facts, clock);
  auto missing = releases.ResolveEnvironmentRelease(Background(), "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrEnvironmentReleaseUnavailable));
  // The fake's 404 text must not reach the caller.
  EXPECT_EQ(missing.error().Message().find("404"), std::string::npos);
  // An empty ID is refused before the facts are asked.
  EXPECT_TRUE(Is(releases.ResolveEnvironmentRelease(Background(), "").error(), ErrEnvironmentReleaseUnavailable));
}

}  // namespace
}  // namespace qb::gamehost::execution::deploy
