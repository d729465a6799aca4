/*
 * Checks the reserve arithmetic at its turning points, and how a budget error prints and gives up
 * its details. One table drives both ReserveBytes and AllocatableBytes, the second expectation
 * being derived from the first.
 */
#include "gamehost/nodestate/memorybudget/reserve.h"

#include <gtest/gtest.h>

#include "gamehost/nodestate/memorybudget/budget_error.h"

namespace qb::gamehost::memorybudget {
namespace {

constexpr std::uint64_t kGiB = 1ULL << 30;

// The table straddles the point where 15 % overtakes the 2 GiB minimum: at 13 GiB the share is
// 1.95 GiB and the minimum wins, at 14 GiB it is 2.1 GiB and the share wins. The last rows
// straddle 2^63, where the reserve jumps to everything.
TEST(ReserveProfile, ReserveAndAllocatableBytes) {
  struct Case {
    ReserveProfile profile;
    std::uint64_t physical;
    std::uint64_t reserve;
  } cases[] = {
      {DefaultReserveProfile, 0, 2 * kGiB},
      {DefaultReserveProfile, 8 * kGiB, 2 * kGiB},
      {DefaultReserveProfile, 13 * kGiB, 2 * kGiB},
      // 15 % of 14 GiB is 2254857830.4: rounded up, just above the minimum.
      {DefaultReserveProfile, 14 * kGiB, 2254857831ULL},
      {DefaultReserveProfile, 16 * kGiB, 2576980378ULL},
      {UbuntuRemoteReserveProfile, 2 * kGiB, 512ULL << 20},
      {UbuntuRemoteReserveProfile, 16 * kGiB, 2576980378ULL},
      {7, 2 * kGiB, 2 * kGiB},  // an unknown profile is the default
      {DefaultReserveProfile, 0x7FFFFFFFFFFFFFFFULL, 0x7FFFFFFFFFFFFFFFULL / 100 * 15 + (7 * 15 + 99) / 100},
      {DefaultReserveProfile, 0x8000000000000000ULL, 0x8000000000000000ULL},
      {DefaultReserveProfile, ~0ULL, ~0ULL},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReserveBytes(c.profile, c.physical), c.reserve) << c.physical;
    // With 0 physical bytes the reserve is still 2 GiB, so a plain unsigned subtraction would wrap
    // to a huge amount.
    std::uint64_t allocatable = c.reserve < c.physical ? c.physical - c.reserve : 0;
    EXPECT_EQ(AllocatableBytes(c.profile, c.physical), allocatable) << c.physical;
  }
  EXPECT_EQ(AllocatableBytes(UbuntuRemoteReserveProfile, 2 * kGiB), 1536ULL << 20);
  EXPECT_EQ(MinimumBytes(DefaultReserveProfile), DefaultMinimumReserveBytes);
  EXPECT_EQ(MinimumBytes(UbuntuRemoteReserveProfile), UbuntuRemoteMinimumReserveBytes);
}

TEST(BudgetError, ReadsAsItsCodeAndCarriesItsDetails) {
  // Wrapping with %w keeps the inner error reachable, so As finds the BudgetError behind the added
  // prefix.
  Error err = Errorf("admit: %w", NewBudgetError("INSTANCE_MEMORY_BUDGET_EXCEEDED",
                                                  {{"resource_kind", json::Value::String("MEMORY")},
                                                   {"deficit_bytes", json::Value::Uint(1)}}));
  EXPECT_EQ(err.Message(), "admit: INSTANCE_MEMORY_BUDGET_EXCEEDED");
  const BudgetError* b = As<BudgetError>(err);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Code, "INSTANCE_MEMORY_BUDGET_EXCEEDED");
  ASSERT_EQ(b->Details.size(), 2u);
  EXPECT_EQ(b->Details.at("deficit_bytes").Uint64().value(), 1u);
  EXPECT_TRUE(As<BudgetError>(NewBudgetError("HOST_RUNTIME_MEMORY_UNCONFIRMED"))->Details.empty());
}

}  // namespace
}  // namespace qb::gamehost::memorybudget
