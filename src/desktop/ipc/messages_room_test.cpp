#include "desktop/ipc/messages_room.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/crypto/secret.h"
#include "base/crypto/unique_secret.h"
#include "base/wire/wire.h"
#include "desktop/ipc/ipc_test_payload.h"
#include "support/freed_secret_scan.h"
#include "support/protoc_raw.h"

namespace qb::desktop::ipc {
namespace {

const std::string kM = "malformed IPC envelope";
const std::string kEnsureInvalid = kM + ": invalid device identity request";

const std::string kUUID = "0190a8b4-7c3d-7e5f-8a9b-0c1d2e3f4a5b";
const std::string kUUID2 = "5f0c2a9e-1b7d-4c3e-9f8a-6b5d4c3b2a19";
const std::string kUpperUUID = "0190A8B4-7C3D-7E5F-8A9B-0C1D2E3F4A5B";
// 36 bytes that are no UUID at all, control characters and invalid UTF-8
// included: the length-only identifier check takes them.
const std::string kOdd36 = std::string("\x01\t\n\xff\xfe", 5) + std::string(31, 'z');

using Payload = ipctest::RawPayload;

// "" for success, else the error's text. Only texts that start with the
// envelope error's may match it: the plain rule texts must not.
template <typename T>
std::string verdict(const Result<T>& r) {
  if (r) return "";
  const std::string text = r.error().Message();
  EXPECT_EQ(Is(r.error(), ErrMalformedEnvelope), text.starts_with(kM)) << text;
  return text;
}

struct Case {
  std::string name;
  Payload payload;
  std::string want;  // "" for success
};

template <typename Decode>
void runCases(const std::vector<Case>& cases, Decode decode) {
  for (const Case& c : cases) {
    EXPECT_EQ(verdict(decode(ByteView(c.payload.b))), c.want) << c.name;
  }
}

// ---- ensure device identity

Payload ensure(std::string account, std::string grant, std::string name) {
  return Payload{}.text(1, account).text(2, grant).text(3, name);
}

TEST(UnmarshalEnsureDeviceIdentityRequest, Rules) {
  const std::string g32(32, 'g');
  runCases(
      {
          {"minimal lengths", ensure(kUUID, g32, "P"), ""},
          {"maximal lengths", ensure(kUUID, std::string(256, 'g'), std::string(256, 'n')), ""},
          {"account of any 36 bytes", ensure(kOdd36, g32, "P"), ""},
          {"control characters in the name", ensure(kUUID, g32, "a\tb\x01"), ""},
          {"grant of 31", ensure(kUUID, std::string(31, 'g'), "P"), kEnsureInvalid},
          {"grant of 257", ensure(kUUID, std::string(257, 'g'), "P"), kEnsureInvalid},
          {"empty name", ensure(kUUID, g32, ""), kEnsureInvalid},
          {"name of 257", ensure(kUUID, g32, std::string(257, 'n')), kEnsureInvalid},
          {"account of 35", ensure(kUUID.substr(1), g32, "P"), kEnsureInvalid},
          {"account of 37", ensure(kUUID + "0", g32, "P"), kEnsureInvalid},
          {"no account", Payload{}.text(2, g32).text(3, "P"), kEnsureInvalid},
          {"empty payload", Payload{}, kEnsureInvalid},
          {"later field wins", ensure(kUUID, g32, "P").text(2, "short"), kEnsureInvalid},
          {"later field repairs", ensure(kUUID, "short", "P").text(2, g32), ""},
          {"unknown text field ignored", ensure(kUUID, g32, "P").text(9, "x"), ""},
          {"unknown varint field", ensure(kUUID, g32, "P").varint(9, 1), kM},
          {"listed field as varint", ensure(kUUID, g32, "P").varint(3, 1), kM},
          {"unknown fixed32 field", ensure(kUUID, g32, "P").fixed32(9, 7), kM},
          {"unknown group", ensure(kUUID, g32, "P").group(9), kM},
          {"length beyond input", ensure(kUUID, g32, "P").raw({0x1a, 0x05, 'a'}), kM},
          {"field number 0", ensure(kUUID, g32, "P").raw({0x02, 0x00}), kM},
          {"cut tag", ensure(kUUID, g32, "P").raw({0x80}), kM},
      },
      UnmarshalEnsureDeviceIdentityRequest);
}

TEST(UnmarshalEnsureDeviceIdentityRequest, KeepsTheLastOccurrences) {
  const std::string g32(32, 'g');
  auto r = UnmarshalEnsureDeviceIdentityRequest(
      ensure(std::string(36, 'x'), std::string(40, 'h'), "old").text(3, "new").text(1, kUUID).b);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, (EnsureDeviceIdentityRequest{kUUID, std::string(40, 'h'), "new"}));
}

// A grant given twice: the earlier one, replaced, leaves no copy behind.
// Its tail is what is looked for: AddressSanitizer writes over the first
// bytes of a freed block, and this grant fills its block.
TEST(UnmarshalEnsureDeviceIdentityRequest, AReplacedGrantIsWiped) {
  static constexpr std::string_view kEarlier = "earlier-grant-3f9a0c1e5b7d2a4c6e8f0a1b";
  Bytes payload;
  payload.reserve(512);  // one block, so that building it leaves no copy either
  wire::AppendStringField(payload, 1, kUUID);
  wire::AppendStringField(payload, 2, kEarlier);
  wire::AppendStringField(payload, 3, "P");
  wire::AppendStringField(payload, 2, std::string(40, 'h'));
  auto r = UnmarshalEnsureDeviceIdentityRequest(payload);
  crypto::Wipe(payload);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->EnrollmentGrant, std::string(40, 'h'));
  crypto::Wipe(r->EnrollmentGrant);
  const auto live = test::LiveSecretCopies(kEarlier.substr(16));
  EXPECT_TRUE(live.empty()) << test::DescribeLiveCopies(live);
}

// ---- remove device identity

TEST(UnmarshalRemoveDeviceIdentityRequest, Rules) {
  const std::string bad = "device identity removal identifiers are invalid";
  runCases(
      {
          {"valid", Payload{}.text(1, kUUID).text(2, kUUID2), ""},
          {"any 36 bytes", Payload{}.text(1, kOdd36).text(2, kOdd36), ""},
          {"upper case passes the length check", Payload{}.text(1, kUpperUUID).text(2, kUUID2), ""},
          {"profile of 35", Payload{}.text(1, kUUID.substr(1)).text(2, kUUID2), bad},
          {"no expected device", Payload{}.text(1, kUUID), bad},
          {"unknown text field ignored", Payload{}.text(1, kUUID).text(2, kUUID2).text(3, "x"), ""},
          {"unknown varint field", Payload{}.text(1, kUUID).text(2, kUUID2).varint(30, 0), kM},
          {"truncated", Payload{}.text(1, kUUID).raw({0x12, 0x24}), kM},
      },
      UnmarshalRemoveDeviceIdentityRequest);
  auto r = UnmarshalRemoveDeviceIdentityRequest(Payload{}.text(1, kUUID).text(2, kUUID2).b);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (RemoveDeviceIdentityRequest{kUUID, kUUID2}));
}

// ---- activate room

Payload activate(std::uint64_t version) { return Payload{}.text(1, kUUID).text(2, kUUID2).varint(3, version); }

TEST(UnmarshalActivateRoomRequest, Rules) {
  const std::string bad = "room activation identifiers or version are invalid";
  runCases(
      {
          {"valid", activate(7), ""},
          {"confirmed takeover", activate(7).varint(4, 1), ""},
          {"any 36 bytes", Payload{}.text(1, kOdd36).text(2, kOdd36).varint(3, 1), ""},
          {"version of 2^64-1", activate(std::numeric_limits<std::uint64_t>::max()), ""},
          {"takeover 2", activate(7).varint(4, 2), kM},
          {"version 0", activate(0), bad},
          {"no version", Payload{}.text(1, kUUID).text(2, kUUID2), bad},
          {"room of 37", Payload{}.text(1, kUUID).text(2, kUUID2 + "a").varint(3, 1), bad},
          {"later version wins", activate(7).varint(3, 0), bad},
          {"unknown varint skipped", activate(7).varint(9, 5), ""},
          {"unknown fixed32 skipped", activate(7).fixed32(9, 7), ""},
          {"unknown group skipped", activate(7).group(9), ""},
          {"unknown text skipped", activate(7).text(100, "x"), ""},
          {"unterminated group", activate(7).raw({0x4b, 0x08, 0x01}), kM},
          {"lone end group", activate(7).raw({0x4c}), kM},
          {"identifier as varint", activate(7).varint(1, 1), kM},
          {"version as text", Payload{}.text(1, kUUID).text(2, kUUID2).text(3, "1"), kM},
          {"takeover as text", activate(7).text(4, "1"), kM},
      },
      UnmarshalActivateRoomRequest);
}

TEST(UnmarshalActivateRoomRequest, RoundTrip) {
  auto r = UnmarshalActivateRoomRequest(activate(42).varint(4, 1).b);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, (ActivateRoomRequest{kUUID, kUUID2, 42, true}));
  auto off = UnmarshalActivateRoomRequest(activate(42).varint(4, 1).varint(4, 0).b);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->TakeoverConfirmed);
}

// ---- disconnect room

TEST(UnmarshalDisconnectRoomRequest, Rules) {
  const std::string bad = "room disconnect request is invalid";
  runCases(
      {
          {"user request", Payload{}.text(1, kUUID).text(2, "USER_REQUEST"), ""},
          {"account logout", Payload{}.text(1, kOdd36).text(2, "ACCOUNT_LOGOUT"), ""},
          {"lower-case reason", Payload{}.text(1, kUUID).text(2, "user_request"), bad},
          {"no reason", Payload{}.text(1, kUUID), bad},
          {"reason with a trailing NUL",
           Payload{}.text(1, kUUID).text(2, std::string("USER_REQUEST\0", 13)), bad},
          {"profile of 35", Payload{}.text(1, kUUID.substr(1)).text(2, "USER_REQUEST"), bad},
          {"unknown varint field", Payload{}.text(1, kUUID).text(2, "USER_REQUEST").varint(3, 1), kM},
      },
      UnmarshalDisconnectRoomRequest);
}

// ---- measure peers

Payload measure() { return Payload{}.text(1, kUUID).text(2, kUUID2).varint(4, 1'700'000'000'000); }

TEST(UnmarshalMeasurePeersRequest, Rules) {
  const std::string ids = "measure peers request identifiers or deadline are invalid";
  const std::string peer = "measure peer identifier is invalid";
  const std::string limit = "measure peers request exceeds peer limit";
  Payload hundred = measure();
  for (int i = 0; i < 100; ++i) hundred.text(3, kUUID);
  Payload over = hundred;
  over.text(3, kUUID).raw({0x1a, 0x7f});  // the 101st peer, then a cut field
  Payload over_then_bad_profile = hundred;
  over_then_bad_profile.text(3, "not a uuid").text(1, "x");
  runCases(
      {
          {"no peers", measure(), ""},
          {"100 peers", hundred, ""},
          {"101st peer stops at once", over, limit},
          {"limit before every other rule", over_then_bad_profile, limit},
          {"duplicate peers", measure().text(3, kUUID2).text(3, kUUID2), ""},
          {"upper-case profile", Payload{}.text(1, kUpperUUID).text(2, kUUID2).varint(4, 1), ids},
          {"36 odd bytes as room", Payload{}.text(1, kUUID).text(2, kOdd36).varint(4, 1), ids},
          {"deadline 0", Payload{}.text(1, kUUID).text(2, kUUID2).varint(4, 0), ids},
          {"no deadline", Payload{}.text(1, kUUID).text(2, kUUID2), ids},
          {"deadline 2^63-1", Payload{}.text(1, kUUID).text(2, kUUID2).varint(4, (1ull << 63) - 1), ""},
          {"deadline 2^63", Payload{}.text(1, kUUID).text(2, kUUID2).varint(4, 1ull << 63), kM},
          {"upper-case peer", measure().text(3, kUUID).text(3, kUpperUUID), peer},
          {"identifiers before peers", Payload{}.text(1, "x").text(2, kUUID2).varint(4, 1).text(3, "y"), ids},
          {"empty peer", measure().text(3, ""), peer},
          {"unknown varint skipped", measure().varint(9, 3), ""},
          {"unknown group skipped", measure().group(5), ""},
          {"peer as varint", measure().varint(3, 1), kM},
          {"deadline as text", Payload{}.text(1, kUUID).text(2, kUUID2).text(4, "1"), kM},
      },
      UnmarshalMeasurePeersRequest);
}

TEST(UnmarshalMeasurePeersRequest, RoundTrip) {
  auto r = UnmarshalMeasurePeersRequest(measure().text(3, kUUID2).text(3, kUUID).b);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, (MeasurePeersRequest{kUUID, kUUID2, {kUUID2, kUUID}, 1'700'000'000'000}));
}

// ---- cancel job

TEST(UnmarshalJobResponse, ReadsWhatTheServiceWrites) {
  auto job = UnmarshalJobResponse(MarshalJobResponse(kUUID, "RUNNING"));
  ASSERT_TRUE(job) << job.error().Message();
  EXPECT_EQ(job->JobID, kUUID);
  EXPECT_EQ(job->State, "RUNNING");
  auto empty = UnmarshalJobResponse({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->JobID.empty());
}

TEST(UnmarshalCancelJobRequest, Rules) {
  const std::string bad = "job identifier is invalid";
  runCases(
      {
          {"valid", Payload{}.text(1, kUUID), ""},
          {"any 36 bytes", Payload{}.text(1, kOdd36), ""},
          {"35 bytes", Payload{}.text(1, kUUID.substr(1)), bad},
          {"empty", Payload{}, bad},
          {"last wins", Payload{}.text(1, kUUID).text(1, "short"), bad},
          {"unknown text ignored", Payload{}.text(1, kUUID).text(2, "x"), ""},
          {"unknown varint", Payload{}.text(1, kUUID).varint(1000, 1), kM},
      },
      UnmarshalCancelJobRequest);
  auto r = UnmarshalCancelJobRequest(Payload{}.text(1, kUUID).b);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->JobID, kUUID);
}

// ---- encoders, read back by protoc

TEST(MarshalDeviceIdentityResponse, MatchesProtobufDecoder) {
  DeviceIdentityResponse r{"p", "d", "auth", "", 0, "ACTIVE"};
  EXPECT_EQ(test::ProtocDecodeRaw(MarshalDeviceIdentityResponse(r)),
            "1: \"p\"\n2: \"d\"\n3: \"auth\"\n5: 0\n6: \"ACTIVE\"\n");
  EXPECT_EQ(MarshalDeviceIdentityResponse({}), (Bytes{0x28, 0x00}));
}

TEST(MarshalListDeviceProfilesResponse, MatchesProtobufDecoder) {
  std::vector<DeviceProfile> profiles{
      {"prof-1", "a1", "d1", "Desk", "ACTIVE", true, 1'700'000'000'000},
      {"prof-2", "", "d2", "", "REVOKED", false, 0},
      {"", "", "", "", "", false, -1},
  };
  EXPECT_EQ(test::ProtocDecodeRaw(MarshalListDeviceProfilesResponse(profiles)),
            "1 {\n  1: \"prof-1\"\n  2: \"a1\"\n  3: \"d1\"\n  4: \"Desk\"\n  5: \"ACTIVE\"\n"
            "  6: 1\n  7: 1700000000000\n}\n"
            "1 {\n  1: \"prof-2\"\n  3: \"d2\"\n  5: \"REVOKED\"\n  7: 0\n}\n"
            "1 {\n  7: 18446744073709551615\n}\n");
  EXPECT_TRUE(MarshalListDeviceProfilesResponse({}).empty());
}

TEST(MarshalJobResponse, LeavesOutEmptyFields) {
  EXPECT_EQ(test::ProtocDecodeRaw(MarshalJobResponse(kUUID, "SUCCEEDED")),
            "1: \"" + kUUID + "\"\n2: \"SUCCEEDED\"\n");
  EXPECT_EQ(MarshalJobResponse("", "QUEUED"), (Bytes{0x12, 6, 'Q', 'U', 'E', 'U', 'E', 'D'}));
  EXPECT_TRUE(MarshalJobResponse("", "").empty());
}

TEST(MarshalRoomSwitchEvent, MatchesProtobufDecoder) {
  EXPECT_EQ(test::ProtocDecodeRaw(MarshalRoomSwitchEvent({"job", "FAILED", 100, "ROOM_FULL"})),
            "1: \"job\"\n2: \"FAILED\"\n3: 100\n4: \"ROOM_FULL\"\n");
  // A takeover notice: no job ID and no error code.
  EXPECT_EQ(MarshalRoomSwitchEvent({"", "TAKEOVER_REQUIRED", 0, ""}),
            (Bytes{0x12, 17,  'T', 'A', 'K', 'E', 'O', 'V', 'E',  'R', '_',
                   'R',  'E', 'Q', 'U', 'I', 'R', 'E', 'D', 0x18, 0x00}));
}

TEST(MarshalPeerPathEvent, MatchesProtobufDecoder) {
  EXPECT_EQ(test::ProtocDecodeRaw(MarshalPeerPathEvent({kUUID, "DIRECT", 20})),
            "1: \"" + kUUID + "\"\n2: \"DIRECT\"\n3: 20\n");
  EXPECT_EQ(MarshalPeerPathEvent({}), (Bytes{0x18, 0x00}));
}

}  // namespace
}  // namespace qb::desktop::ipc
