// A room's relay policy state in the node heartbeat: the document written
// from its rules, carried unchanged as field 11, and a state that breaks a
// rule refusing the whole heartbeat.
#include "gamehost/protocol/control/relay_policy_heartbeat.h"

#include <gtest/gtest.h>

#include <string>

#include "gamehost/nodestate/command/errors.h"
#include "support/protoc_raw.h"

namespace qb::gamehost {
namespace {

// A state the encoder accepts. One peer is relayed and one is denied, so both an empty and a
// filled reason get written. Each call builds a new value, which lets the refusal cases below
// change one field without touching the others.
tunneltransport::RelayPolicyState roomState() {
  return {.RoomID = "70000000-0000-4000-8000-000000000001",
          .SessionGeneration = 3,
          .RuntimeGeneration = 2,
          .StateRevision = 9,
          .PartiallyAvailable = true,
          .Peers = std::vector<tunneltransport::RelayPeerState>{
              {"DEVICE", "10000000-0000-4000-8000-000000000002", "a0000000-0000-4000-8000-000000000001", "RELAY", "",
               4, true},
              {"GAME_HOST", "10000000-0000-4000-8000-000000000001", "a0000000-0000-4000-8000-000000000002",
               "RELAY_DENIED", "FREE_RELAY_BUSY", 1, false}}};
}

TEST(RelayPolicyHeartbeat, TheHeartbeatCarriesTheCheckedDocumentOrIsRefused) {
  NodeHeartbeat h;
  h.PhysicalMemoryBytes = 16;
  h.LogicalCPUCount = 4;
  h.StorageTotalBytes = 100;
  h.StorageReserveBytes = 10;
  h.ObservedAt = FromUnixMilli(1714557600123);
  // Wrapping only stores the state, so a bad one surfaces at the marshal call and not here.
  h.RelayPolicyState = std::make_shared<RelayPolicyHeartbeatState>(roomState());
  auto bytes = MarshalNodeHeartbeatUnsigned(h);
  ASSERT_TRUE(bytes) << bytes.error().Message();
  // Key order and the absence of spaces count, because the comparison is on text and not on parsed
  // JSON.
  const std::string document =
      R"({"room_id":"70000000-0000-4000-8000-000000000001","session_generation":3,"runtime_generation":2,)"
      R"("state_revision":9,"partially_available":true,"peers":[)"
      R"({"peer_kind":"DEVICE","peer_id":"10000000-0000-4000-8000-000000000002",)"
      R"("attempt_id":"a0000000-0000-4000-8000-000000000001","state":"RELAY","reason":"","state_revision":4,)"
      R"("direct_attempt_completed":true},)"
      R"({"peer_kind":"GAME_HOST","peer_id":"10000000-0000-4000-8000-000000000001",)"
      R"("attempt_id":"a0000000-0000-4000-8000-000000000002","state":"RELAY_DENIED","reason":"FREE_RELAY_BUSY",)"
      R"("state_revision":1,"direct_attempt_completed":false}]})";
  // The raw dump prints the field as a quoted string with its inner quotes escaped, so the
  // expected text is escaped the same way.
  std::string quoted;
  for (char c : document) {
    if (c == '"') quoted += '\\';
    quoted += c;
  }
  // Matching the end of the dump, tag included, shows the document is the last field written,
  // without fixing the text of the fields before it.
  EXPECT_TRUE(test::ProtocDecodeRaw(*bytes).ends_with("11: \"" + quoted + "\"\n")) << test::ProtocDecodeRaw(*bytes);

  // A room ID in capitals, and availability that disagrees with the peers.
  auto upper = roomState();
  upper.RoomID = "7000000A-0000-4000-8000-000000000001";
  auto disagreeing = roomState();
  // The peers stay one RELAY and one RELAY_DENIED, so only this flag is out of step.
  disagreeing.PartiallyAvailable = false;
  for (const auto& state : {upper, disagreeing}) {
    // The same heartbeat was accepted above, so the state is the only possible cause of the
    // refusal.
    h.RelayPolicyState = std::make_shared<RelayPolicyHeartbeatState>(state);
    auto refused = MarshalNodeHeartbeatUnsigned(h);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(Is(refused.error(), ErrInvalidControlFrame));
  }
}

}  // namespace
}  // namespace qb::gamehost
