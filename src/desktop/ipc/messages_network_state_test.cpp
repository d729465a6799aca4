/*
 * Pins down which network state fields are written and which are left out. One test fills the
 * whole response and compares a raw protobuf dump; the others start from a default response and
 * set a few fields, so that an empty result proves nothing was written. Exact bytes are used where
 * the tag, the nested length or a written zero matters.
 */
#include "desktop/ipc/messages_network_state.h"

#include <gtest/gtest.h>

#include <string>

#include "support/protoc_raw.h"

namespace qb::desktop::ipc {
namespace {

const std::string kPeer = "0190a8b4-7c3d-7e5f-8a9b-0c1d2e3f4a5b";
const std::string kRoom = "5f0c2a9e-1b7d-4c3e-9f8a-6b5d4c3b2a19";

std::string decoded(const NetworkStateResponse& r) {
  return test::ProtocDecodeRaw(MarshalNetworkStateResponse(r));
}

TEST(MarshalNetworkStateResponse, FullStateMatchesProtobufDecoder) {
  NetworkStateResponse r;
  r.ServiceState = "CONNECTED";
  r.ActiveProfileID = kPeer;
  r.ActiveRoomID = kRoom;
  r.VirtualIPv4 = "100.64.0.7";
  r.ConfigurationVersion = 12;
  r.ControlState = "ONLINE";
  r.OfflineDeadlineUnixMilliseconds = 1'700'000'000'000;
  // The blank middle entry must disappear, leaving two field 8 lines in their given order.
  r.PeerPathSummaries = {kPeer + "|DIRECT|20", "", kRoom + "|RELAY|80"};
  r.PeerDataPlaneSummaries = {
      {kPeer, "DIRECT", "UP", "DONE", "", true, false, "READY", ""},
      {},  // says nothing: left out
      {kRoom, "", "", "", "NO_TRAFFIC", false, true, "", "SYS_E"},
  };
  r.RelayRuntime = RelayRuntime{"relay-eu", "ACTIVE", 35, 1'700'000'000'001, "relay-us", 90};
  // The second peer is all defaults, yet it must appear with revision 0, in contrast to the blank
  // data plane summary above.
  r.RelayPolicyState = RelayPolicyNetworkState{
      kRoom, 3, 9, true, {{"DEVICE", kPeer, "try-7", "ADMITTED", "", 4, true}, {}}};
  r.ManualMeasurementGate = ManualMeasurementGate{30000, 1500, true, kRoom, 77};
  // The gaps in the numbering are part of the check: the first summary has no 5, 7 or 9 because
  // its diagnostics are empty and RxObserved is false, and the first peer has no 5 because its
  // reason is empty.
  EXPECT_EQ(decoded(r),
            "1: \"CONNECTED\"\n"
            "2: \"" +
                kPeer +
                "\"\n"
                "3: \"" +
                kRoom +
                "\"\n"
                "4: \"100.64.0.7\"\n"
                "5: 12\n"
                "6: \"ONLINE\"\n"
                "7: 1700000000000\n"
                "8: \"" +
                kPeer +
                "|DIRECT|20\"\n"
                "8: \"" +
                kRoom +
                "|RELAY|80\"\n"
                "9 {\n  1: \"" +
                kPeer +
                "\"\n  2: \"DIRECT\"\n  3: \"UP\"\n  4: \"DONE\"\n"
                "  6: 1\n  8: \"READY\"\n}\n"
                "9 {\n  1: \"" +
                kRoom +
                "\"\n  5: \"NO_TRAFFIC\"\n  7: 1\n  9: \"SYS_E\"\n}\n"
                "10 {\n  1: \"relay-eu\"\n  2: \"ACTIVE\"\n  3: 35\n  4: 1700000000001\n"
                "  5: \"relay-us\"\n  6: 90\n}\n"
                "11 {\n  1: \"" +
                kRoom +
                "\"\n  2: 3\n  3: 9\n  4: 1\n"
                "  5 {\n    1: \"DEVICE\"\n    2: \"" +
                kPeer +
                "\"\n    3: \"try-7\"\n"
                "    4: \"ADMITTED\"\n    6: 4\n    7: 1\n  }\n"
                "  5 {\n    6: 0\n  }\n}\n"
                "12 {\n  1: 30000\n  2: 1500\n  3: 1\n  4: \"" +
                kRoom + "\"\n  5: 77\n}\n");
}

TEST(MarshalNetworkStateResponse, PhaseOnly) {
  NetworkStateResponse r;
  r.ServiceState = "NO_FOREGROUND_USER";
  EXPECT_EQ(decoded(r), "1: \"NO_FOREGROUND_USER\"\n");
  r.ServiceState = "IDLE";
  r.ControlState = "OFFLINE";
  EXPECT_EQ(decoded(r), "1: \"IDLE\"\n6: \"OFFLINE\"\n");
  // With nothing set, the response is zero bytes long.
  EXPECT_TRUE(MarshalNetworkStateResponse({}).empty());
}

TEST(MarshalNetworkStateResponse, VersionAndDeadlineConditions) {
  NetworkStateResponse r;
  r.ConfigurationVersion = 0;
  // A negative deadline is treated as none; cast to unsigned it would be a huge time instead.
  r.OfflineDeadlineUnixMilliseconds = -5;
  EXPECT_TRUE(MarshalNetworkStateResponse(r).empty());
  r.OfflineDeadlineUnixMilliseconds = 0;
  EXPECT_TRUE(MarshalNetworkStateResponse(r).empty());
  // The smallest deadline written: 0x38 is field 7 as a varint (7 * 8 + 0), followed by the value
  // 1.
  r.OfflineDeadlineUnixMilliseconds = 1;
  EXPECT_EQ(MarshalNetworkStateResponse(r), (Bytes{0x38, 0x01}));
}

TEST(MarshalNetworkStateResponse, NestedRecordsLeftOutOnlyWhenEmpty) {
  NetworkStateResponse r;
  // The optional is set, but the record inside has nothing to write, so field 10 must not appear
  // either.
  r.RelayRuntime = RelayRuntime{};
  r.RelayRuntime->ObservedAtUnixMilliseconds = -1;  // not above 0: not written
  EXPECT_TRUE(MarshalNetworkStateResponse(r).empty());

  r.RelayRuntime->State = "PROBING";
  // One text is enough to bring the record back: 0x52 is field 10 with a length (10 * 8 + 2), and
  // the 9 bytes are a tag, the length 7 and seven letters.
  EXPECT_EQ(MarshalNetworkStateResponse(r),
            (Bytes{0x52, 9, 0x12, 7, 'P', 'R', 'O', 'B', 'I', 'N', 'G'}));

  // A relay policy state always names its generation and revision.
  NetworkStateResponse policy;
  policy.RelayPolicyState = RelayPolicyNetworkState{};
  // Four nested bytes, a tag and a zero for each of fields 2 and 3, keep this default record on
  // the wire.
  EXPECT_EQ(MarshalNetworkStateResponse(policy), (Bytes{0x5a, 4, 0x10, 0, 0x18, 0}));

  // Two summaries stay two entries, in list order.
  NetworkStateResponse two;
  // The IDs are deliberately out of alphabetical order, so an encoder that sorted them would fail.
  two.PeerDataPlaneSummaries = {{"b"}, {"a"}};
  EXPECT_EQ(MarshalNetworkStateResponse(two),
            (Bytes{0x4a, 3, 0x0a, 1, 'b', 0x4a, 3, 0x0a, 1, 'a'}));

  // The gate always carries interval, retry-after and revision.
  NetworkStateResponse gate;
  gate.ManualMeasurementGate = ManualMeasurementGate{};
  // Fields 3 and 4 are absent since the flag is false and the room is empty; the three numbers
  // stay even at 0.
  EXPECT_EQ(MarshalNetworkStateResponse(gate), (Bytes{0x62, 6, 0x08, 0, 0x10, 0, 0x28, 0}));
}

}  // namespace
}  // namespace qb::desktop::ipc
