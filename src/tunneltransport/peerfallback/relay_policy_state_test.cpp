#include "tunneltransport/peerfallback/relay_policy_state.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

namespace qb::tunneltransport {
namespace {

constexpr char kRoom[] = "0190f3a4-7b1c-7d2e-8f00-000000000001";
constexpr char kDeviceA[] = "0190f3a4-7b1c-7d2e-8f00-0000000000a1";
constexpr char kDeviceB[] = "0190f3a4-7b1c-7d2e-8f00-0000000000b2";
constexpr char kHost[] = "0190f3a4-7b1c-7d2e-8f00-000000000003";
constexpr char kAttempt[] = "0190f3a4-7b1c-7d2e-8f00-0000000000ff";

RelayPeerState peer(std::string kind, std::string id, std::string state, std::string reason = "") {
  return {.PeerKind = std::move(kind), .PeerID = std::move(id), .AttemptID = kAttempt, .State = std::move(state),
          .Reason = std::move(reason), .StateRevision = 2};
}

// One device reached directly, one unreachable, a game host on a relay.
RelayPolicyState document() {
  return {.RoomID = kRoom,
          .SessionGeneration = 1,
          .RuntimeGeneration = 4,
          .StateRevision = 9,
          .PartiallyAvailable = true,
          .Peers = std::vector<RelayPeerState>{peer("DEVICE", kDeviceA, "DIRECT"),
                                               peer("DEVICE", kDeviceB, "UNREACHABLE", "PEER_OFFLINE"),
                                               peer("GAME_HOST", kHost, "RELAY")}};
}

TEST(RelayPolicyState, EncodesTheKeysInTheirOrderWithoutWhiteSpace) {
  auto doc = document();
  (*doc.Peers)[2].DirectAttemptCompleted = true;
  auto bytes = MarshalRelayPolicyState(doc);
  ASSERT_TRUE(bytes) << bytes.error().Message();
  const std::string peerFields = R"("attempt_id":")" + std::string(kAttempt) + R"(",)";
  EXPECT_EQ(*bytes, std::string(R"({"room_id":")") + kRoom +
                        R"(","session_generation":1,"runtime_generation":4,"state_revision":9,)"
                        R"("partially_available":true,"peers":[)"
                        R"({"peer_kind":"DEVICE","peer_id":")" + kDeviceA + R"(",)" + peerFields +
                        R"("state":"DIRECT","reason":"","state_revision":2,"direct_attempt_completed":false},)"
                        R"({"peer_kind":"DEVICE","peer_id":")" + kDeviceB + R"(",)" + peerFields +
                        R"("state":"UNREACHABLE","reason":"PEER_OFFLINE","state_revision":2,)"
                        R"("direct_attempt_completed":false},)"
                        R"({"peer_kind":"GAME_HOST","peer_id":")" + kHost + R"(",)" + peerFields +
                        R"("state":"RELAY","reason":"","state_revision":2,"direct_attempt_completed":true}]})");

  // No peers at all is a document too; none of them available.
  RelayPolicyState empty = document();
  empty.Peers = std::vector<RelayPeerState>{};
  empty.PartiallyAvailable = false;
  auto none = MarshalRelayPolicyState(empty);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->ends_with(R"("partially_available":false,"peers":[]})")) << *none;
  // The largest exact JSON integer is still a revision.
  RelayPolicyState largest = document();
  largest.StateRevision = (std::uint64_t{1} << 53) - 1;
  EXPECT_TRUE(MarshalRelayPolicyState(largest));
}

TEST(RelayPolicyState, RefusesTheWholeDocumentOnAnyBrokenRule) {
  const std::vector<std::pair<std::string, std::function<void(RelayPolicyState&)>>> cases = {
      {"peers absent", [](RelayPolicyState& d) { d.Peers.reset(); }},
      {"1001 peers",
       [](RelayPolicyState& d) {
         d.Peers->clear();
         for (int i = 0; i < 1001; ++i) {
           char id[37];
           std::snprintf(id, sizeof id, "0190f3a4-7b1c-7d2e-8f00-%012d", i + 1);
           d.Peers->push_back(peer("DEVICE", id, "DIRECT_PROBING"));
         }
         d.PartiallyAvailable = false;
       }},
      {"unreachable without a reason", [](RelayPolicyState& d) { (*d.Peers)[1].Reason.clear(); }},
      {"denied with an unknown reason", [](RelayPolicyState& d) {
         (*d.Peers)[1].State = "RELAY_DENIED";
         (*d.Peers)[1].Reason = "BUSY";
       }},
      {"relay with a reason", [](RelayPolicyState& d) { (*d.Peers)[2].Reason = "PEER_OFFLINE"; }},
      {"probing with a reason", [](RelayPolicyState& d) {
         (*d.Peers)[2].State = "DIRECT_PROBING";
         (*d.Peers)[2].Reason = "PEER_OFFLINE";
       }},
      {"unknown state", [](RelayPolicyState& d) { (*d.Peers)[2].State = "RELAYED"; }},
      {"upper-case room", [](RelayPolicyState& d) { d.RoomID = "0190F3A4-7B1C-7D2E-8F00-000000000001"; }},
      {"room in braces", [](RelayPolicyState& d) { d.RoomID = "{0190f3a4-7b1c-7d2e-8f00-000000000001}"; }},
      {"nil room", [](RelayPolicyState& d) { d.RoomID = "00000000-0000-0000-0000-000000000000"; }},
      {"upper-case peer", [](RelayPolicyState& d) { (*d.Peers)[0].PeerID = "0190F3A4-7B1C-7D2E-8F00-0000000000A1"; }},
      {"attempt without hyphens", [](RelayPolicyState& d) { (*d.Peers)[0].AttemptID = "0190f3a47b1c7d2e8f000000000000ff"; }},
      {"unknown kind", [](RelayPolicyState& d) { (*d.Peers)[2].PeerKind = "HOST"; }},
      {"peer revision 0", [](RelayPolicyState& d) { (*d.Peers)[0].StateRevision = 0; }},
      {"state revision 2^53", [](RelayPolicyState& d) { d.StateRevision = std::uint64_t{1} << 53; }},
      {"session generation 0", [](RelayPolicyState& d) { d.SessionGeneration = 0; }},
      {"runtime generation 2^53", [](RelayPolicyState& d) { d.RuntimeGeneration = std::uint64_t{1} << 53; }},
      {"descending peers", [](RelayPolicyState& d) { std::swap((*d.Peers)[0], (*d.Peers)[1]); }},
      {"a game host before a device",
       [](RelayPolicyState& d) { std::swap((*d.Peers)[1], (*d.Peers)[2]); }},
      {"a peer twice", [](RelayPolicyState& d) { (*d.Peers)[1] = (*d.Peers)[0]; }},
      {"partially available when every peer is direct",
       [](RelayPolicyState& d) {
         for (auto& p : *d.Peers) {
           p.State = "DIRECT";
           p.Reason.clear();
         }
       }},
      {"not partially available with some peers reached", [](RelayPolicyState& d) { d.PartiallyAvailable = false; }},
  };
  for (const auto& [name, breakIt] : cases) {
    RelayPolicyState doc = document();
    breakIt(doc);
    auto bytes = MarshalRelayPolicyState(doc);
    ASSERT_FALSE(bytes) << name;
    EXPECT_EQ(bytes.error(), ErrInvalidRelayPolicyObservation) << name;
    EXPECT_EQ(bytes.error().Message(), "invalid relay policy observation") << name;
  }
}

}  // namespace
}  // namespace qb::tunneltransport
