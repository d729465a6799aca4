/*
 * Exercises the relay map rules with hand-built maps and nodes, without a network or an engine.
 * Validity of STUN servers is tested as a table of inputs; the region, home and TLS tests build a
 * small map or node, call one function and look at what changed. The tests share nothing but one
 * server ID. An Error that converts to false means success, which is why good calls to
 * ConfigureRelayTLS stand under EXPECT_FALSE.
 */
#include "tunneltransport/transport/relay_map.h"

#include <gtest/gtest.h>

namespace qb::tunneltransport {
namespace {

const std::string kStunA = "60000000-0000-4000-8000-000000000001";

TEST(STUNServerTest, ValidityRules) {
  // 64 letters, one more than a label may have. The rows keep pointers into this string, so it has
  // to live as long as they do.
  const std::string longLabel = std::string(64, 'a') + ".net";
  // Each refused row differs from an accepted one in one respect, so a failure points at one rule.
  // The ID ending in a capital A is refused for its case: it is not the canonical spelling.
  struct row {
    const char* id;
    const char* kind;
    const char* endpoint;
    int port;
    bool ok;
  } rows[] = {
      {kStunA.c_str(), "IPV4", "93.184.216.34", 3478, true},
      {kStunA.c_str(), "IPV4", "10.0.0.1", 3478, true},  // private is global unicast
      {kStunA.c_str(), "IPV4", "127.0.0.1", 3478, false},
      {kStunA.c_str(), "IPV4", "169.254.1.1", 3478, false},
      {kStunA.c_str(), "IPV4", "93.184.216.34", 0, false},
      {kStunA.c_str(), "DOMAIN", "stun.example.net.", 3478, true},
      {kStunA.c_str(), "DOMAIN", "stun.example.net..", 3478, false},
      {kStunA.c_str(), "DOMAIN", longLabel.c_str(), 3478, false},
      {kStunA.c_str(), "DOMAIN", "93.184.216.34", 3478, false},
      {"60000000-0000-4000-8000-00000000000A", "IPV4", "93.184.216.34", 3478, false},
      {"00000000-0000-0000-0000-000000000000", "IPV4", "93.184.216.34", 3478, false},
      {kStunA.c_str(), "IPV6", "2001:db8::1", 3478, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(validSTUNServer(r.id, r.kind, r.endpoint, r.port), r.ok) << r.id << " " << r.endpoint;
  }
}

TEST(STUNRegionsTest, AddsRegionsToACopyAndRefusesTooManyOrColliding) {
  engine::RelayMap relays;
  const auto map = AddSTUNRegions(&relays, {{kStunA, "IPV4", "93.184.216.34", 3478}});
  ASSERT_TRUE(map);
  EXPECT_TRUE(relays.Regions.empty()) << "the given map is not changed";
  // The ID is computed by the same function the code uses, so this test does not pin its number.
  const int id = stunRegionID(kStunA);
  ASSERT_TRUE(map->Regions.contains(id));
  const auto& region = map->Regions.at(id);
  EXPECT_EQ(region.RegionName, "QuillBrook STUN");
  EXPECT_EQ(region.RegionCode.substr(0, 8), "qb-stun-");
  ASSERT_EQ(region.Nodes.size(), 1u);
  EXPECT_TRUE(region.Nodes[0].STUNOnly);
  EXPECT_EQ(region.Nodes[0].IPv6, "none");
  EXPECT_EQ(map->HomeScores.at(id), 1000000);
  // A STUN-only region is never home.
  EXPECT_EQ(RelayHomeRegion(&*map, id), 0);

  // Five copies of one server would also collide with each other. The expected error shows that
  // the count is checked before any server is looked at.
  std::vector<STUNServer> five(5, {kStunA, "IPV4", "93.184.216.34", 3478});
  EXPECT_TRUE(Is(AddSTUNRegions(nullptr, five).error(), ErrSTUNConfigInvalid));
  engine::RelayMap taken;
  // A region without nodes is enough for a collision, since the key alone is compared.
  taken.Regions[id] = {.RegionID = id};
  EXPECT_TRUE(Is(AddSTUNRegions(&taken, {{kStunA, "IPV4", "93.184.216.34", 3478}}).error(), ErrRegionCollision));
}

TEST(RelayHomeRegionTest, DesiredWhenItQualifiesElseLowest) {
  engine::RelayMap map;
  // Builds a region with one ordinary node whose region ID matches, the least that can be home.
  auto relay = [](int id) { return engine::RelayRegion{.RegionID = id, .Nodes = {{.RegionID = id}}}; };
  // Inserted out of order, so that choosing the lowest is not mistaken for choosing the first
  // added.
  map.Regions[300] = relay(300);
  map.Regions[20] = relay(20);
  map.Regions[7] = {.RegionID = 7, .Nodes = {{.RegionID = 7, .STUNOnly = true}}};
  map.Regions[5] = relay(5);
  // Region 5 has a good node and the lowest ID, yet this flag rules it out.
  map.Regions[5].NoMeasureNoHome = true;
  EXPECT_EQ(RelayHomeRegion(&map, 300), 300);
  // Region 7 has a STUN-only node and 5 is flagged, so the search passes both and stops at 20,
  // before 300.
  EXPECT_EQ(RelayHomeRegion(&map, 7), 20);
  EXPECT_EQ(RelayHomeRegion(&map, 5), 20);
  EXPECT_EQ(RelayHomeRegion(nullptr, 20), 0);
}

TEST(RelayTLSTest, PinnedLeafAndIPTrust) {
  engine::RelayNode node{.HostName = "relay.example.net"};
  EXPECT_FALSE(ConfigureRelayTLS(&node, {"LEAF_SHA256", "", std::string(64, 'A')}));
  // The capital letters survive: the fingerprint is not rewritten in lower case.
  EXPECT_EQ(node.CertName, "sha256-raw:" + std::string(64, 'A'));
  EXPECT_EQ(node.HostName, "relay.example.net");
  // 63 digits do not make 32 bytes, and a "sha256:" prefix is not hex. The empty mode used here
  // goes through the same check as LEAF_SHA256.
  for (const std::string& bad : {std::string(63, 'a'), "sha256:" + std::string(64, 'a')}) {
    EXPECT_EQ(ConfigureRelayTLS(&node, {"", "", bad}).Message(), "relay certificate identity is not a SHA-256 fingerprint");
  }
  // The old certificate name is there to show that this mode clears it.
  engine::RelayNode ip{.HostName = "192.0.2.7", .IPv4 = "192.0.2.7", .IPv6 = "none", .CertName = "old"};
  EXPECT_FALSE(ConfigureRelayTLS(&ip, {"WEBPKI_IP", "192.0.2.7", ""}));
  EXPECT_EQ(ip.HostName, "192.0.2.7.");
  EXPECT_EQ(ip.CertName, "");
  // With no IPv4 address on the node there is nothing to match, even though the host and server
  // names agree.
  engine::RelayNode domain{.HostName = "relay.example.net", .IPv6 = ""};
  EXPECT_EQ(ConfigureRelayTLS(&domain, {"WEBPKI_IP", "relay.example.net", ""}).Message(),
            "relay IP trust identity does not match the fixed IPv4 endpoint");
  const Error unsupported = ConfigureRelayTLS(&node, {"SPKI", "", ""});
  // Is compares the error itself; the text check after it guards the code at the start of the
  // message.
  EXPECT_TRUE(Is(unsupported, ErrRelayTLSModeUnsupported));
  EXPECT_NE(unsupported.Message().find("CLIENT_UPGRADE_REQUIRED"), std::string::npos);
  EXPECT_EQ(ConfigureRelayTLS(nullptr, {}).Message(), "relay TLS node is missing");
}

}  // namespace
}  // namespace qb::tunneltransport
