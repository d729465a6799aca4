/*
 * Runs the port rule on its own, then saves and loads through the journal that the fixture
 * supplies. The cases cover refused candidates, the merge with a stored row, and the replacement
 * of a row planted behind the API's back. Steps within a test share one journal, so the order of
 * the saves matters.
 */
#include "gamehost/nodestate/node/network_tunnel_port.h"

#include <gtest/gtest.h>

#include "support/gamehost/journal_fixture.h"

namespace qb::gamehost {
namespace {

using namespace std::chrono_literals;
using fixtures::JournalFixture;
using fixtures::T0;

class TunnelPortTest : public JournalFixture {
 protected:
  Result<NetworkTunnelPortState> save(std::uint16_t port, Time selected, Time updated) {
    return SaveNetworkTunnelPortState(journal(), Background(),
                                      NetworkTunnelPortState{.UDPPort = port, .SelectedAt = selected, .UpdatedAt = updated});
  }
};

TEST(NetworkTunnelPort, Range) {
  EXPECT_FALSE(ValidNetworkTunnelPort(41820));
  EXPECT_TRUE(ValidNetworkTunnelPort(41821));
  EXPECT_TRUE(ValidNetworkTunnelPort(41899));
  EXPECT_FALSE(ValidNetworkTunnelPort(41900));
  EXPECT_FALSE(ValidNetworkTunnelPort(0));
}

TEST_F(TunnelPortTest, CandidateRules) {
  const std::string invalid = "game host command is invalid: network tunnel port state is invalid";
  EXPECT_EQ(save(41820, T0(), T0()).error().Message(), invalid);
  EXPECT_EQ(save(41900, T0(), T0()).error().Message(), invalid);
  // One millisecond is the unit of storage, so this gap is still there after both times are
  // rounded.
  EXPECT_EQ(save(41850, T0(), T0() - 1ms).error().Message(), invalid);
  EXPECT_EQ(save(41850, Time{}, T0()).error().Message(), invalid);
  EXPECT_EQ(save(41850, T0(), Time{}).error().Message(), invalid);
  // After five refused saves there is still no row: a refused candidate leaves nothing behind.
  EXPECT_EQ(LoadNetworkTunnelPortState(journal(), Background()).error(), ErrRecordNotFound);
  EXPECT_TRUE(save(41821, T0(), T0()).has_value());
  EXPECT_TRUE(save(41899, T0(), T0()).has_value());
}

TEST_F(TunnelPortTest, SamePortKeepsItsSelectionTime) {
  const Time ten = T0() + 10h;
  // The extra 300 microseconds are dropped before the write, so the returned times already equal
  // what a later load gives.
  auto first = save(41850, ten + 300us, ten + 300us);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(*first, (NetworkTunnelPortState{41850, ten, ten}));

  auto again = save(41850, ten + 5min, ten + 5min);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, (NetworkTunnelPortState{41850, ten, ten + 5min}));
  EXPECT_EQ(*LoadNetworkTunnelPortState(journal(), Background()), *again);

  // An update time before the stored selection is raised to it.
  auto early = save(41850, ten - 1h, ten - 1h);
  ASSERT_TRUE(early.has_value());
  // The update time falls from ten + 5min back to ten, since it is held to the selection time and
  // not to the previous update.
  EXPECT_EQ(*early, (NetworkTunnelPortState{41850, ten, ten}));

  // Another port starts a new selection.
  auto moved = save(41851, ten + 1h, ten + 2h);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(*moved, (NetworkTunnelPortState{41851, ten + 1h, ten + 2h}));
}

TEST_F(TunnelPortTest, DamagedRowReadsCorruptAndIsReplaced) {
  // The times 1000 and 2000 are in order, so port 5000 alone makes this row corrupt.
  Tamper("INSERT INTO network_tunnel_port_state VALUES (1, 5000, 1000, 2000)");
  EXPECT_EQ(LoadNetworkTunnelPortState(journal(), Background()).error(), ErrJournalCorrupt);
  auto saved = save(41860, T0(), T0() + 1s);
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  EXPECT_EQ(*saved, (NetworkTunnelPortState{41860, T0(), T0() + 1s}));
  EXPECT_EQ(*LoadNetworkTunnelPortState(journal(), Background()), *saved);
}

}  // namespace
}  // namespace qb::gamehost
