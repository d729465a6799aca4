/*
 * Tests the rule builder on its own, without a host or a kernel. One test compares the complete
 * list built from a valid snapshot; the other changes one aspect of that snapshot, the alias or
 * the port per case and expects either an exact error or a certain set of remote addresses.
 * Rendering, the digest and the class that applies the rules are not exercised here.
 */
#include "desktop/service/dataplane/network_firewall.h"

#include <gtest/gtest.h>

#include <functional>

#include "desktop/service/networksnapshot/snapshot_test_bundles.h"

namespace qb::desktop::service {
namespace {

const std::string kDevice = "10000000-0000-4000-8000-000000000001";
const std::string kRoom = "70000000-0000-4000-8000-000000000001";
const Time kNow = Time(std::chrono::seconds(1800000000));

// Built anew on each call, so a test may edit its copy. The peers and game hosts in it are the
// remotes that the expectations below spell out.
SignedNetworkSnapshot firewallSnapshot() { return testutil::validTestSnapshot(2, kDevice, kRoom, kNow - std::chrono::minutes(1)); }

// The name is written out instead of being built from kNetworkFirewallGroup, so a change to that
// constant makes the tests fail. Port 0 marks the rule as an overlay rule.
networkFirewallRule overlay(std::string protocol, std::string direction, int number, std::vector<std::string> remotes) {
  return {"QuillBrook.Network.v1.Overlay." + protocol + "." + direction, direction, number, 0, "qb0", "100.64.0.2",
          std::move(remotes)};
}
// The counterpart with a port but no interface, and with "Any" on both address sides.
networkFirewallRule transport(std::string direction) {
  return {"QuillBrook.Network.v1.Transport." + direction, direction, 17, 41641, "", "Any", {"Any"}};
}

// Vector equality checks the order as well as the content: four inbound rules, then the same four
// outbound. The order matters because the digest is taken over the list as it stands.
TEST(NetworkFirewallRules, InboundThenOutboundTransportAndOverlayToSortedPeers) {
  Result<std::vector<networkFirewallRule>> rules = buildNetworkFirewallRules(firewallSnapshot(), "qb0", 41641);
  ASSERT_TRUE(rules) << rules.error().Message();
  const std::vector<std::string> peers = {"100.64.0.3", "100.64.0.4", "100.64.0.9"};
  EXPECT_EQ(*rules, (std::vector<networkFirewallRule>{
                        transport("Inbound"), overlay("ICMPv4", "Inbound", 1, peers), overlay("TCP", "Inbound", 6, peers),
                        overlay("UDP", "Inbound", 17, peers), transport("Outbound"), overlay("ICMPv4", "Outbound", 1, peers),
                        overlay("TCP", "Outbound", 6, peers), overlay("UDP", "Outbound", 17, peers)}));
}

// Each case has one of three outcomes: an error text, a full list with the given remotes, or, when
// both are empty, the two transport rules alone.
TEST(NetworkFirewallRules, RefusalsAndPeerSets) {
  using Edit = std::function<void(SignedNetworkSnapshot&)>;
  const std::string badInterface = "network firewall interface or program is invalid";
  struct Case {
    std::string name;
    Edit edit;
    std::string alias;
    std::uint16_t port;
    std::string error;                 // "" for built
    std::vector<std::string> remotes;  // of the overlay rules when built; none for the two transport rules only
  } cases[] = {
      {"addresses in text order", [](SignedNetworkSnapshot& s) {
         s.Peers[1].VirtualIPv4 = "100.64.0.10";
         s.Peers[1].AllowedIPv4 = {"100.64.0.10/32"};
       }, "qb0", 41641, "", {"100.64.0.10", "100.64.0.3", "100.64.0.9"}},
      // The snapshot's own rules already refuse a shared address, so the
      // builder's removal of duplicates never has one to remove.
      {"a game host at a peer's address", [](SignedNetworkSnapshot& s) {
         s.GameHosts[0].VirtualIPv4 = "100.64.0.3";
         s.GameHosts[0].AllowedIPv4 = {"100.64.0.3/32"};
       }, "qb0", 41641, ErrSnapshotInvalid.Message(), {}},
      {"no peers and no game hosts", [](SignedNetworkSnapshot& s) {
         // Both lists have to be emptied, since game hosts count as remotes just as peers do; one
         // left over would bring back the six overlay rules.
         s.Peers.clear();
         s.GameHosts.clear();
       }, "qb0", 41641, "", {}},
      {"a peer at the own address", [](SignedNetworkSnapshot& s) { s.Peers[0].VirtualIPv4 = "100.64.0.2"; }, "qb0", 41641,
       ErrSnapshotInvalid.Message(), {}},
      {"a game host at the own address", [](SignedNetworkSnapshot& s) { s.GameHosts[0].VirtualIPv4 = "100.64.0.2"; },
       "qb0", 41641, ErrSnapshotInvalid.Message(), {}},
      {"a peer at 0.0.0.0", [](SignedNetworkSnapshot& s) { s.Peers[0].VirtualIPv4 = "0.0.0.0"; }, "qb0", 41641,
       ErrSnapshotInvalid.Message(), {}},
      {"a multicast peer", [](SignedNetworkSnapshot& s) { s.Peers[0].VirtualIPv4 = "224.0.0.1"; }, "qb0", 41641,
       ErrSnapshotInvalid.Message(), {}},
      {"a multicast game host", [](SignedNetworkSnapshot& s) { s.GameHosts[0].VirtualIPv4 = "239.1.2.3"; }, "qb0", 41641,
       ErrSnapshotInvalid.Message(), {}},
      {"an IPv6 peer", [](SignedNetworkSnapshot& s) { s.Peers[0].VirtualIPv4 = "fd00::3"; }, "qb0", 41641,
       ErrSnapshotInvalid.Message(), {}},
      {"a snapshot for no device", [](SignedNetworkSnapshot& s) { s.TargetDeviceID = "device"; }, "qb0", 41641,
       ErrSnapshotInvalid.Message(), {}},
      {"an alias of 256 bytes", [](SignedNetworkSnapshot&) {}, std::string(256, 'q'), 41641, "",
       {"100.64.0.3", "100.64.0.4", "100.64.0.9"}},
      {"an alias of 257 bytes", [](SignedNetworkSnapshot&) {}, std::string(257, 'q'), 41641, badInterface, {}},
      {"an empty alias", [](SignedNetworkSnapshot&) {}, "", 41641, badInterface, {}},
      {"a bracketed alias", [](SignedNetworkSnapshot&) {}, "qb[0]", 41641, badInterface, {}},
      {"an alias with a closing bracket", [](SignedNetworkSnapshot&) {}, "qb0]", 41641, badInterface, {}},
      {"an alias with a star", [](SignedNetworkSnapshot&) {}, "qb*", 41641, badInterface, {}},
      {"an alias with a question mark", [](SignedNetworkSnapshot&) {}, "qb?", 41641, badInterface, {}},
      {"an alias with a line feed", [](SignedNetworkSnapshot&) {}, "qb\n0", 41641, badInterface, {}},
      {"an alias with a carriage return", [](SignedNetworkSnapshot&) {}, "qb\r0", 41641, badInterface, {}},
      {"an alias with a NUL", [](SignedNetworkSnapshot&) {}, std::string("qb\0" "0", 4), 41641, badInterface, {}},
      {"no transport port", [](SignedNetworkSnapshot&) {}, "qb0", 0, badInterface, {}},
  };
  for (const Case& c : cases) {
    // A new snapshot for each case keeps one edit from reaching the next.
    SignedNetworkSnapshot s = firewallSnapshot();
    c.edit(s);
    Result<std::vector<networkFirewallRule>> rules = buildNetworkFirewallRules(s, c.alias, c.port);
    // For a refused case the error is all there is to check, so the loop goes on to the next case
    // before the list is touched.
    if (!c.error.empty()) {
      ASSERT_FALSE(rules) << c.name;
      EXPECT_EQ(rules.error().Message(), c.error) << c.name;
      // Equal text alone would also be met by another error with the same words; Is checks that
      // callers can match the shared error value.
      if (c.error == ErrSnapshotInvalid.Message()) EXPECT_TRUE(Is(rules.error(), ErrSnapshotInvalid)) << c.name;
      continue;
    }
    ASSERT_TRUE(rules) << c.name << ": " << rules.error().Message();
    // Two directions with one transport and three overlay rules each make 8; without remotes only
    // the 2 transport rules are left.
    ASSERT_EQ(rules->size(), c.remotes.empty() ? 2u : 8u) << c.name;
    // The first name and the last direction are enough to show that inbound still comes before
    // outbound; the full order is compared in the test above.
    EXPECT_EQ((*rules)[0].Name, "QuillBrook.Network.v1.Transport.Inbound") << c.name;
    EXPECT_EQ(rules->back().Direction, "Outbound") << c.name;
    for (const networkFirewallRule& r : *rules) {
      if (r.TransportPort != 0) {
        // The transport rules keep "Any" whatever the peers are, so the remotes of the case apply
        // to the overlay rules only.
        EXPECT_EQ(r.RemoteAddresses, std::vector<std::string>{"Any"}) << c.name;
        continue;
      }
      // The alias must arrive unchanged, the one of 256 bytes included, which shows that the
      // longest accepted name is not cut.
      EXPECT_EQ(r.InterfaceAlias, c.alias) << c.name;
      EXPECT_EQ(r.RemoteAddresses, c.remotes) << c.name << " " << r.Name;
    }
  }
}

}  // namespace
}  // namespace qb::desktop::service
