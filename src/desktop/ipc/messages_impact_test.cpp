/*
 * Checks the impact decoders against hand-built payloads and the encoders against a raw protobuf
 * dump or exact bytes. The refusal tables name each case, and that name is printed when an
 * expectation fails. Refusals are compared with ErrMalformedEnvelope itself, so a different error
 * fails the test too.
 */
#include "desktop/ipc/messages_impact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/wire/wire.h"
#include "desktop/ipc/ipc_test_payload.h"
#include "support/protoc_raw.h"

namespace qb::desktop::ipc {
namespace {

constexpr std::string_view kRoom = "0190f5b2-7c3d-4a4e-8f00-0123456789ab";

using P = ipctest::RawPayload;

TEST(ImpactMessages, PreflightRequest) {
  auto room = UnmarshalPreflightGameHostImpactRequest(P{}.varint(1, 1).text(2, kRoom).b);
  ASSERT_TRUE(room);
  EXPECT_EQ(room->Reason, ImpactRoomSwitch);
  EXPECT_EQ(room->TargetRoomID, kRoom);
  // Field 2 is present but empty here, which a logout accepts just like no field 2.
  auto logout = UnmarshalPreflightGameHostImpactRequest(P{}.varint(1, 3).text(2, "").b);
  ASSERT_TRUE(logout);
  EXPECT_EQ(logout->Reason, ImpactLogout);

  struct Case {
    const char* name;
    Bytes payload;
    bool ok;
  };
  // A valid request padded with a skipped field to 8192 and 8193 bytes.
  const Bytes limit = P{}.varint(1, 2).text(9, std::string(8187, 'x')).b;
  // Field 1 takes 2 bytes; field 9 takes 1 for its tag, 2 for its length and then the text: 2 + 1
  // + 2 + 8187 = 8192. One more character gives 8193, the first size refused.
  const Bytes over = P{}.varint(1, 2).text(9, std::string(8188, 'x')).b;
  const std::vector<Case> cases = {
      {"room switch upper case", P{}.varint(1, 1).text(2, "0190F5B2-7C3D-4A4E-8F00-0123456789AB").b, false},
      {"room switch without target", P{}.varint(1, 1).b, false},
      {"full exit with target", P{}.varint(1, 2).text(2, kRoom).b, false},
      {"reason 0", P{}.b, false},
      {"reason 5", P{}.varint(1, 5).b, false},
      {"reason twice", P{}.varint(1, 2).varint(1, 2).b, false},
      {"reason as text", P{}.text(1, "2").b, false},
      {"target with control", P{}.varint(1, 1).text(2, std::string(kRoom) + "\n").b, false},
      {"field 9 of any type skipped", P{}.varint(1, 4).varint(9, 1).text(9, "\t").fixed64(9, 1).b, true},
      {"8192 bytes", limit, true},
      {"8193 bytes", over, false},
  };
  // Guards the arithmetic above: with other sizes the two limit cases would no longer sit on
  // either side of the boundary.
  ASSERT_EQ(limit.size(), 8192u);
  ASSERT_EQ(over.size(), 8193u);
  for (const Case& c : cases) {
    auto got = UnmarshalPreflightGameHostImpactRequest(c.payload);
    EXPECT_EQ(bool(got), c.ok) << c.name;
    if (!got) {
      EXPECT_EQ(got.error(), ErrMalformedEnvelope) << c.name;
    }
  }
}

TEST(ImpactMessages, DrainRequest) {
  // Takes the highest accepted revision together with the highest reason, so both upper bounds are
  // shown to be inclusive.
  auto got = UnmarshalDrainGameHostInstancesRequest(P{}.varint(1, (1ull << 53) - 1).varint(2, 4).varint(3, 1).b);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ImpactRevision, (1ull << 53) - 1);
  EXPECT_EQ(got->Reason, ImpactUnbind);
  EXPECT_TRUE(got->Confirmed);
  // Confirmed 0 is a valid payload that decodes to false, unlike the value 2 in the table below.
  auto unconfirmed = UnmarshalDrainGameHostInstancesRequest(P{}.varint(1, 7).varint(2, 1).varint(3, 0).b);
  ASSERT_TRUE(unconfirmed);
  EXPECT_FALSE(unconfirmed->Confirmed);

  // Each payload breaks one rule and is otherwise acceptable. The reason 0 case leaves field 2
  // out, which shows that a missing reason is refused as well.
  const std::vector<std::pair<const char*, Bytes>> refused = {
      {"revision 2^53", P{}.varint(1, 1ull << 53).varint(2, 1).b},
      {"revision 0", P{}.varint(1, 0).varint(2, 1).b},
      {"confirmed 2", P{}.varint(1, 7).varint(2, 1).varint(3, 2).b},
      {"reason 0", P{}.varint(1, 7).b},
      {"reason 5", P{}.varint(1, 7).varint(2, 5).b},
      {"revision as text", P{}.text(1, "7").varint(2, 1).b},
      {"revision twice", P{}.varint(1, 7).varint(1, 7).varint(2, 1).b},
  };
  for (const auto& [name, payload] : refused) {
    EXPECT_EQ(UnmarshalDrainGameHostInstancesRequest(payload).error(), ErrMalformedEnvelope) << name;
  }
}

TEST(ImpactMessages, ImpactAndProgressEncodings) {
  GameHostImpact impact;
  impact.IntentID = "intent";
  impact.Revision = 77;
  // The second instance is blank and must survive as an empty field 3, while the blank blocker
  // between the two others must vanish. Fields 4 and 5 are missing from the dump because
  // ManagedData is unset and CanProceed is false.
  impact.Instances = {ImpactedGameInstance{"i1", "i1", "host-1", "RUNNING", "STOP_LOCAL"}, ImpactedGameInstance{}};
  impact.Blockers = {"GAME_HOST_BUSY", "", "MANAGED_DATA_NOT_EMPTY"};
  EXPECT_EQ(test::ProtocDecodeRaw(MarshalGameHostImpact(impact)),
            "1: \"intent\"\n"
            "2: 77\n"
            "3 {\n  1: \"i1\"\n  2: \"i1\"\n  3: \"host-1\"\n  4: \"RUNNING\"\n  5: \"STOP_LOCAL\"\n}\n"
            "3: \"\"\n"
            "6: \"GAME_HOST_BUSY\"\n"
            "6: \"MANAGED_DATA_NOT_EMPTY\"\n"
            "7: 0\n"
            "8: 0\n");

  GameHostImpact clear;
  clear.CanProceed = true;
  clear.ManagedData = ManagedDataSummary{};
  clear.ObservedAtUnixMS = 1000;
  clear.ExpiresAtUnixMS = 31000;
  // A present but all-zero data summary is still written, as 14 bytes under field 4. The last two
  // fields show multi-byte varints: 1000 = 104 + 7 * 128 becomes e8 07, and 31000 = 24 + 114 * 128
  // + 16384 becomes 98 f2 01.
  Bytes bytes = MarshalGameHostImpact(clear);
  EXPECT_EQ(bytes, (Bytes{0x10, 0x00, 0x22, 0x0e, 0x08, 0, 0x10, 0, 0x18, 0, 0x20, 0, 0x28, 0, 0x30, 0, 0x38, 0,
                          0x28, 0x01, 0x38, 0xe8, 0x07, 0x40, 0x98, 0xf2, 0x01}));

  EXPECT_EQ(test::ProtocDecodeRaw(MarshalGameHostProgress({"job", "RUNNING", 40, ""})),
            "1: 12\n2: \"job\"\n3: \"RUNNING\"\n4: 40\n");
  // A default event is 4 bytes, not empty: the event number and the zero progress are written in
  // any case.
  EXPECT_EQ(MarshalGameHostProgress({}), (Bytes{0x08, 0x0c, 0x20, 0x00}));
}

}  // namespace
}  // namespace qb::desktop::ipc
