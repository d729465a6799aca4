/*
 * Feeds one publisher with ports, port mappings and engine endpoint reports under a manual clock,
 * and checks which candidates come out of its callback. The fixture appends each callback to
 * `published`, and the checks mostly read the last entry. The long test is one sequence: later
 * steps rely on the ports, mappings and clock readings left by earlier ones, so they can't be
 * reordered. A second test checks how finished candidates are tallied by source and IP family.
 */
#include "desktop/service/dataplane/local_endpoints.h"

#include <gtest/gtest.h>

namespace qb::desktop::service {
namespace {
namespace engine = tunneltransport::engine;

// Dereferences the parse result without a check, so pass only well-formed "address:port" literals.
netip::AddrPort at(std::string_view text) { return *netip::ParseAddrPort(text); }

std::vector<std::string> texts(const NormalizedCandidates& s) {
  std::vector<std::string> out;
  for (const auto& c : s.Candidates) out.push_back(c.Address.String());
  return out;
}

class Publisher : public ::testing::Test {
 protected:
  Publisher() {
    publisher.setRefresh([this] { ++refreshes; });
  }
  // Declared before `publisher`, like the two members below: they must exist when its constructor
  // takes the clock and the callback, and must outlive it on destruction.
  ManualClock clock;
  std::vector<std::pair<tunnelListenPorts, NormalizedCandidates>> published;
  int refreshes = 0;
  localEndpointPublisher publisher{*netip::ParseAddr("100.64.0.2"),
                                   [this](tunnelListenPorts p, const NormalizedCandidates& s) {
                                     published.emplace_back(p, s);
                                   },
                                   clock};
};

TEST_F(Publisher, OffersOnlyEndpointsStillBelievedValid) {
  publisher.observePort(41820, "udp4");  // the first report publishes, no refresh
  publisher.observePort(41821, "udp6");
  EXPECT_EQ(refreshes, 0);
  // Each port report published once, both times with an empty list, since no endpoints have been
  // observed yet.
  ASSERT_EQ(published.size(), 2u);
  EXPECT_TRUE(published.back().second.Candidates.empty());

  clock.Advance(std::chrono::seconds(1));
  engine::NetCheckReport report{.RunAt = clock.Now(), .GlobalV4 = at("198.51.100.7:41820"),
                                .GlobalV6 = at("[2001:db8::7]:41821")};
  publisher.observeMapping({.External = at("203.0.113.9:5000"), .Type = "upnp", .GoodUntil = clock.Now() + std::chrono::minutes(1)});
  const std::vector<engine::Endpoint> reported = {
      {at("192.168.1.20:9999"), engine::kEndpointLocal},       // rewritten to the listen port
      {at("127.0.0.1:41820"), engine::kEndpointLocal},         // loopback
      {at("100.64.0.2:41820"), engine::kEndpointLocal},        // this PC's overlay address
      {at("[fe80::1]:41821"), engine::kEndpointLocal},         // link-local
      {at("198.51.100.7:41820"), engine::kEndpointSTUN},
      {at("198.51.100.8:41820"), engine::kEndpointSTUN},       // not what the report saw
      {at("[2001:db8::7]:41821"), engine::kEndpointSTUN},
      {at("203.0.113.9:5000"), engine::kEndpointPortMapped},
      {at("203.0.113.10:5000"), engine::kEndpointPortMapped},  // no such mapping
  };
  publisher.observeEndpoints(reported, report);
  // Four of the nine endpoints survive, ordered as mapping, STUN, then local. The local one was
  // reported with port 9999 and comes out with 41820, the observed IPv4 port.
  EXPECT_EQ(texts(published.back().second),
            (std::vector<std::string>{"203.0.113.9:5000", "198.51.100.7:41820", "[2001:db8::7]:41821",
                                      "192.168.1.20:41820"}));

  // The IPv4 port changes: IPv4 STUN and mapping are stale, IPv6 is not,
  // and the engine is asked to STUN again once.
  publisher.observePort(50000, "udp4");
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(published.back().first.IPv4, 50000);
  // No new endpoint list was passed in: the remembered local address is published again with its
  // port moved from 41820 to 50000.
  EXPECT_EQ(texts(published.back().second), (std::vector<std::string>{"[2001:db8::7]:41821", "192.168.1.20:50000"}));
  publisher.observePort(50000, "udp4");  // unchanged: nothing
  EXPECT_EQ(refreshes, 1);
  // The same report again is still the retired one; a newer one counts.
  publisher.observeEndpoints(reported, report);
  // The clock has not moved since the report ran, so its RunAt equals the time of the port change.
  // Such a tie must still leave the IPv4 STUN and mapping entries out.
  EXPECT_EQ(texts(published.back().second).size(), 2u);
  clock.Advance(std::chrono::seconds(1));
  report.RunAt = clock.Now();
  report.GlobalV4 = at("198.51.100.7:50000");
  publisher.observeEndpoints({{at("198.51.100.7:50000"), engine::kEndpointSTUN}}, report);
  // The local and IPv6 entries are gone because this call listed only one endpoint: each list
  // replaces the one before it.
  EXPECT_EQ(texts(published.back().second), (std::vector<std::string>{"198.51.100.7:50000"}));

  // A mapping past its good-until time is not offered.
  publisher.observeMapping({.External = at("203.0.113.9:6000"), .Type = "pcp", .GoodUntil = clock.Now() + std::chrono::seconds(5)});
  publisher.observeEndpoints({{at("203.0.113.9:6000"), engine::kEndpointPortMapped}}, report);
  EXPECT_EQ(texts(published.back().second), (std::vector<std::string>{"203.0.113.9:6000"}));
  // Lands exactly on GoodUntil, so the check below pins the boundary: a mapping is already expired
  // when the clock equals that time.
  clock.Advance(std::chrono::seconds(5));
  publisher.observeEndpoints({{at("203.0.113.9:6000"), engine::kEndpointPortMapped}}, report);
  EXPECT_TRUE(published.back().second.Candidates.empty());

  const std::size_t before = published.size();
  publisher.Close();
  // Port 1 differs from the current 50000 and would publish if the publisher were still open.
  publisher.observePort(1, "udp4");
  publisher.observeEndpoints(reported, report);
  EXPECT_EQ(published.size(), before);
}

TEST(CandidatesCollected, CountsEachSourceOncePerCandidate) {
  // The first candidate has two sources and must count under both. The last is IPv4 with a source
  // that has no counter, so it would show up in localIPv4 if unknown sources were taken for local
  // ones.
  NormalizedCandidates s{.Candidates = {{at("198.51.100.7:41820"), {"PORT_MAPPING", "STUN"}},
                                        {at("[2001:db8::5]:41820"), {"LAN"}},
                                        {at("192.0.2.1:41820"), {"OTHER"}}},
                         .Truncated = 8};
  const candidateCounts c = candidatesCollectedCounts(s);
  EXPECT_EQ(c.mappedIPv4, 1u);
  EXPECT_EQ(c.stunIPv4, 1u);
  EXPECT_EQ(c.localIPv6, 1u);
  EXPECT_EQ(c.localIPv4 + c.stunIPv6 + c.mappedIPv6, 0u);
  EXPECT_EQ(c.truncated, 8u);
}

}  // namespace
}  // namespace qb::desktop::service
