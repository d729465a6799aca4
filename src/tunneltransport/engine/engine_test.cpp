/*
 * Checks that the event bus stops delivering to closed and dropped clients, and that the health
 * tracker keeps frame times apart by region.
 */
#include "tunneltransport/engine/engine.h"

#include <gtest/gtest.h>

namespace qb::tunneltransport::engine {
namespace {

TEST(EventBusTest, DeliversToOpenClientsOnlyAndNothingAfterClose) {
  EventBus bus;
  auto a = bus.NewClient("a");
  auto b = bus.NewClient("b");
  int aSeen = 0, bSeen = 0;
  // Adding the port instead of one shows that the event's content arrives too: two deliveries of
  // port 7 make 14.
  a->OnPortMapping([&](const PortMappingResult& r) { aSeen += r.External.port(); });
  b->OnPortMapping([&](const PortMappingResult&) { ++bSeen; });
  PortMappingResult r;
  r.External = netip::AddrPort(*netip::ParseAddr("192.0.2.1"), 7);
  bus.Publish(r);
  b->Close();
  bus.Publish(r);
  EXPECT_EQ(aSeen, 14);
  EXPECT_EQ(bSeen, 1);
  a.reset();  // a dropped client is forgotten, not called
  bus.Publish(r);
  EXPECT_EQ(aSeen, 14);
}

TEST(HealthTrackerTest, LastFramePerRegion) {
  HealthTracker h;
  EXPECT_EQ(h.LastRelayFrame(3), Time{});
  Time t{std::chrono::seconds(10)};
  h.RelayFrameReceived(3, t);
  EXPECT_EQ(h.LastRelayFrame(3), t);
  // A frame from region 3 must leave region 4 at zero.
  EXPECT_EQ(h.LastRelayFrame(4), Time{});
}

}  // namespace
}  // namespace qb::tunneltransport::engine
