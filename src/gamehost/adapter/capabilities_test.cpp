/*
 * Compares the advertised names with a list written out by hand, with and without distribution,
 * and checks that changing one result leaves the next call unaffected.
 */
#include "gamehost/adapter/capabilities.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qb::gamehost::adapter {
namespace {

// Spelled out in byte order instead of being sorted here, so a wrong order in the result shows up
// as a difference.
const std::vector<std::string> kAll = {
    "ARCHIVE_V1",       "CONFIG_RENDER_V1", "CONFIG_RENDER_V2", "DISTRIBUTION_V1",
    "DISTRIBUTION_V2",  "HEALTH_QUERY_V1",  "MOD_V1",           "PLAYER_ACTION_V1",
    "PROCESS_V1",       "PROCESS_V2",       "SAVE_V1",
};

TEST(PrimitiveCapabilitiesTest, AllNamesInByteOrder) {
  EXPECT_EQ(PrimitiveCapabilityNames(), kAll);
  EXPECT_EQ(PrimitiveCapabilityNamesForDistribution(true), kAll);
}

TEST(PrimitiveCapabilitiesTest, WithoutDistributionOnlyV2IsDropped) {
  std::vector<std::string> want = kAll;
  std::erase(want, "DISTRIBUTION_V2");
  auto names = PrimitiveCapabilityNamesForDistribution(false);
  EXPECT_EQ(names, want);
  // Eleven names less the one dropped.
  EXPECT_EQ(names.size(), 10u);
  EXPECT_EQ(names.back(), "SAVE_V1");
}

TEST(PrimitiveCapabilitiesTest, EachCallGivesAFreshList) {
  auto first = PrimitiveCapabilityNames();
  first.clear();
  EXPECT_EQ(PrimitiveCapabilityNames(), kAll);
}

}  // namespace
}  // namespace qb::gamehost::adapter
