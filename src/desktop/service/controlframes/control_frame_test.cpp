#include "desktop/service/controlframes/control_frame.h"

#include <gtest/gtest.h>

#include "base/encoding/hex.h"
#include "base/wire/fields.h"
#include "base/wire/wire.h"
#include "desktop/service/controlframes/control_frame_test_util.h"
#include "support/protoc_raw.h"

namespace qb::desktop::service {
namespace {

using encoding::Bytes;
using encoding::ByteView;
using wire::WireType;

const std::string kRoom = "0190a5c2-7d4e-7b3a-9f10-2c4d5e6f7a8b";
const Error errTestNotice = Error::New("test notice refused");

// Stands in for the relay admission decoder: field 1 is the room; an empty
// notice is refused.
Result<relayAdmissionNotice> testNoticeDecoder(ByteView data) {
  if (data.empty()) return Fail(errTestNotice);
  return roomOnlyNotice(data);
}

Result<desktopControlFrame> decode(ByteView data) { return unmarshalDesktopControlFrame(data, testNoticeDecoder); }

// Major 1, minor 2 and the kind: the start of every test frame.
Bytes frameOf(std::uint64_t kind) {
  Bytes out;
  wire::AppendVarintField(out, 1, 1);
  wire::AppendVarintField(out, 2, 2);
  wire::AppendVarintField(out, 3, kind);
  return out;
}

Bytes noticeFor(std::string_view room) {
  Bytes out;
  wire::AppendStringField(out, 1, room);
  return out;
}

Bytes withField(Bytes base, std::uint32_t number, std::string_view text) {
  wire::AppendStringField(base, number, text);
  return base;
}

Bytes withVarint(Bytes base, std::uint32_t number, std::uint64_t value) {
  wire::AppendVarintField(base, number, value);
  return base;
}

Bytes withCandidates(Bytes base, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    Bytes nested;
    appendDesktopControlEndpointCandidate(nested, {"192.0.2.1:" + std::to_string(1000 + i), {1}});
    wire::AppendBytesField(base, 17, nested);
  }
  return base;
}

Bytes admissionEvent(std::string_view frameRoom, std::string_view noticeRoom) {
  Bytes b = withField(frameOf(2), 5, "relay-admission-changed");
  if (!frameRoom.empty()) b = withField(b, 6, frameRoom);
  wire::AppendBytesField(b, 19, noticeFor(noticeRoom));
  return b;
}

TEST(ControlFrameEncoding, FramesTheServiceSends) {
  struct Case {
    const char* name;
    desktopControlFrame frame;
    const char* hex;
  };
  const Case cases[] = {
      {"hello", desktopControlHelloFrame(),
       "080110021801"
       "920113" "6e6574776f726b2d736e617073686f742d7632"
       "920114" "726f6f6d2d72656c61792d706f6c6963792d7631"
       "920112" "72656c61792d776562706b692d69702d7631"},
      {"heartbeat answer", desktopControlHeartbeatFrame(), "080110021804"},
      {"acknowledgement", desktopControlAcknowledgementFrame("ev-1", "room-9"),
       "080110021803" "2204" "65762d31" "7206" "726f6f6d2d39"},
      {"acknowledgement without room", desktopControlAcknowledgementFrame("ev-1", ""),
       "080110021803" "2204" "65762d31"},
      {"local endpoint update",
       desktopControlLocalEndpointUpdateFrame("r", {{"203.0.113.77:51", {1, 2}}}),
       "080110021805" "3201" "72" "8a0115" "0a0f" "3230332e302e3131332e37373a3531" "10011002"},
  };
  for (const auto& tc : cases) {
    const Bytes bytes = marshalDesktopControlFrame(tc.frame);
    EXPECT_EQ(encoding::HexEncode(bytes), tc.hex) << tc.name;
  }
  EXPECT_EQ(marshalDesktopControlFrame(desktopControlHelloFrame()).size(), 72u);
}

TEST(ControlFrameEncoding, FieldOrderAndOmissionsMatchProtoc) {
  desktopControlFrame f;
  f.ProtocolMajor = 0;  // sent as 1
  f.ProtocolMinor = 0;  // written even when zero
  f.Kind = 2;
  f.EventID = "e";
  f.EventType = "t";
  f.RoomID = "r";
  f.ConfigVersion = 7;
  f.SnapshotRevision = 1ull << 63;
  f.Reason = "why";
  f.MinimumProtocolMajor = 1;
  f.MinimumProtocolMinor = 3;
  f.MinimumAppVersion = "0.1.0";
  f.ActiveRoomID = "a";
  f.PeerDeviceID = "p";
  f.Candidates = {{"[2001:db8::1]:9", {4}}, {"", {}}};
  f.Capabilities = {"x", "", "y"};
  f.RelayAdmission = relayAdmissionNotice{.roomID = "r"};  // never written
  EXPECT_EQ(test::ProtocDecodeRaw(marshalDesktopControlFrame(f)),
            "1: 1\n2: 0\n3: 2\n"
            "7: 7\n8: 9223372036854775808\n"
            "4: \"e\"\n5: \"t\"\n6: \"r\"\n9: \"why\"\n13: \"0.1.0\"\n14: \"a\"\n16: \"p\"\n"
            "11: 1\n12: 3\n"
            "17 {\n  1: \"[2001:db8::1]:9\"\n  2: 4\n}\n"
            "17 {\n  1: \"\"\n}\n"
            "18: \"x\"\n18: \"y\"\n");

  desktopControlFrame empty;
  EXPECT_EQ(encoding::HexEncode(marshalDesktopControlFrame(empty)), "080110001800");
}

TEST(ControlFrameDecoding, ReadsEveryIncomingField) {
  Bytes b = frameOf(2);
  b = withVarint(b, 3, 6);  // a repeated scalar keeps its last value
  b = withVarint(b, 3, 2);
  b = withField(b, 4, "evt-1");
  b = withField(b, 5, "relay-admission-changed");
  b = withField(b, 6, kRoom);
  b = withVarint(b, 7, 42);
  b = withVarint(b, 8, ~0ull);
  b = withField(b, 9, "reason");
  b = withVarint(b, 11, 1);
  b = withVarint(b, 12, 1);
  b = withField(b, 13, "0.9");
  b = withField(b, 14, "active");
  b = withField(b, 16, "peer");
  b = withCandidates(b, 2);
  wire::AppendBytesField(b, 19, noticeFor(kRoom));
  auto f = decode(b);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->ProtocolMajor, 1u);
  EXPECT_EQ(f->ProtocolMinor, 2u);
  EXPECT_EQ(f->Kind, 2u);
  EXPECT_EQ(f->EventID, "evt-1");
  EXPECT_EQ(f->EventType, "relay-admission-changed");
  EXPECT_EQ(f->RoomID, kRoom);
  EXPECT_EQ(f->ConfigVersion, 42u);
  EXPECT_EQ(f->SnapshotRevision, ~0ull);
  EXPECT_EQ(f->Reason, "reason");
  EXPECT_EQ(f->MinimumProtocolMajor, 1u);
  EXPECT_EQ(f->MinimumProtocolMinor, 1u);
  EXPECT_EQ(f->MinimumAppVersion, "0.9");
  EXPECT_EQ(f->ActiveRoomID, "active");
  EXPECT_EQ(f->PeerDeviceID, "peer");
  ASSERT_EQ(f->Candidates.size(), 2u);
  EXPECT_EQ(f->Candidates[1], (desktopControlEndpointCandidate{"192.0.2.1:1001", {1}}));
  ASSERT_TRUE(f->RelayAdmission);
  EXPECT_EQ(f->RelayAdmission->roomID, kRoom);
  EXPECT_TRUE(f->Capabilities.empty());
}

TEST(ControlFrameDecoding, AcknowledgementRoundTrip) {
  auto f = decode(marshalDesktopControlFrame(desktopControlAcknowledgementFrame("evt-7", kRoom)));
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, desktopControlAcknowledgementFrame("evt-7", kRoom));
  auto hello = decode(marshalDesktopControlFrame(desktopControlHelloFrame()));
  ASSERT_TRUE(hello);
  EXPECT_TRUE(hello->Capabilities.empty());  // an incoming capability list is skipped
  EXPECT_EQ(hello->Kind, desktopControlKindHello);
}

TEST(ControlFrameDecoding, SkipsUnusedAndUnknownFields) {
  Bytes b = frameOf(4);
  b = withVarint(b, 10, 5);
  b = withField(b, 10, "ten");
  b = withField(b, 18, "capability");
  b = withVarint(b, 18, 1);  // field 18 is skipped whatever its type
  wire::AppendFixed32Field(b, 25, 1);
  wire::AppendFixed64Field(b, 20, 1);
  wire::AppendGroupStart(b, 30);
  wire::AppendVarintField(b, 1, 1);
  wire::AppendGroupEnd(b, 30);
  wire::AppendStringField(b, 536870911, "largest field number");
  auto f = decode(b);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(*f, desktopControlHeartbeatFrame());

  // Minor 1 is a valid frame of a server without endpoint frames.
  auto minor1 = decode(withVarint(frameOf(4), 2, 1));
  ASSERT_TRUE(minor1);
  EXPECT_EQ(minor1->ProtocolMinor, 1u);
}

TEST(ControlFrameDecoding, Refusals) {
  const std::string s128(128, 'x');
  Bytes kindAsBytes = frameOf(2);
  wire::AppendStringField(kindAsBytes, 3, "2");
  Bytes truncatedVarint = frameOf(2);
  truncatedVarint.insert(truncatedVarint.end(), {0x38, 0x80});  // field 7, unfinished
  Bytes truncatedString = frameOf(2);
  truncatedString.insert(truncatedString.end(), {0x22, 0x05, 'a'});
  Bytes roomAsVarint = withVarint(frameOf(2), 6, 1);
  Bytes reservedVarint = withVarint(frameOf(2), 15, 0);
  Bytes reservedBytes = withField(frameOf(2), 15, "endpoints");
  Bytes reservedFixed = frameOf(2);
  wire::AppendFixed32Field(reservedFixed, 15, 0);
  Bytes candidateAsVarint = withVarint(frameOf(6), 17, 1);
  Bytes truncatedCandidate = frameOf(6);
  truncatedCandidate.insert(truncatedCandidate.end(), {0x8a, 0x01, 0x10, 0x0a});
  Bytes badCandidate = frameOf(6);
  wire::AppendBytesField(badCandidate, 17, Bytes{0x0a, 0x01, 'x', 0x10, 0x05});
  Bytes noticeAsVarint = withField(withVarint(frameOf(2), 19, 1), 5, "relay-admission-changed");
  Bytes twoNotices = admissionEvent(kRoom, kRoom);
  wire::AppendBytesField(twoNotices, 19, noticeFor(kRoom));
  Bytes refusedNotice = withField(withField(frameOf(2), 5, "relay-admission-changed"), 6, kRoom);
  wire::AppendBytesField(refusedNotice, 19, Bytes{});
  Bytes noticeOnOtherType = withField(frameOf(2), 5, "room-config-changed");
  wire::AppendBytesField(noticeOnOtherType, 19, noticeFor(""));
  Bytes noticeOnHeartbeat = frameOf(4);
  wire::AppendBytesField(noticeOnHeartbeat, 19, noticeFor(""));
  Bytes admissionOnHeartbeat = withField(frameOf(4), 5, "relay-admission-changed");
  wire::AppendBytesField(admissionOnHeartbeat, 19, noticeFor(""));
  Bytes fieldZero = frameOf(2);
  fieldZero.push_back(0x00);
  Bytes wireType7 = frameOf(2);
  wire::AppendVarint(wireType7, (3u << 3) | 7);
  Bytes loneEndGroup = frameOf(2);
  wire::AppendTag(loneEndGroup, 20, WireType::EndGroup);
  Bytes unfinishedGroup = frameOf(2);
  wire::AppendGroupStart(unfinishedGroup, 20);
  Bytes unknownTruncated = frameOf(2);
  unknownTruncated.insert(unknownTruncated.end(), {0xa2, 0x01, 0x09, 'a'});  // field 20, 9 bytes promised
  struct Case {
    const char* name;
    Bytes bytes;
    Error want;  // empty: accepted
  };
  const Case cases[] = {
      {"major 2", withVarint(frameOf(4), 1, 2), ErrControlFrameLimits},
      {"major missing", [] {
         Bytes b;
         wire::AppendVarintField(b, 3, 4);
         return b;
       }(), ErrControlFrameLimits},
      {"empty frame", {}, ErrControlFrameLimits},
      {"kind 0", withVarint(frameOf(4), 3, 0), ErrControlFrameLimits},
      {"kind 7", withVarint(frameOf(4), 3, 7), ErrControlFrameLimits},
      {"event type with line feed", withField(frameOf(2), 5, "room-config\nchanged"), ErrControlFrameLimits},
      {"event type with carriage return", withField(frameOf(2), 5, "room\r"), ErrControlFrameLimits},
      {"32 candidates", withCandidates(frameOf(6), 32), {}},
      {"33 candidates", withCandidates(frameOf(6), 33), ErrControlFrameLimits},
      {"64-byte peer device", withField(frameOf(6), 16, std::string(64, 'p')), {}},
      {"65-byte peer device", withField(frameOf(6), 16, std::string(65, 'p')), ErrControlFrameLimits},
      {"129-byte peer device", withField(frameOf(6), 16, std::string(129, 'p')), ErrControlFrameString},
      {"128-byte room", withField(frameOf(2), 6, s128), {}},
      {"129-byte room", withField(frameOf(2), 6, s128 + "x"), ErrControlFrameString},
      {"129-byte event id", withField(frameOf(2), 4, s128 + "x"), ErrControlFrameString},
      {"129-byte minimum version", withField(frameOf(2), 13, s128 + "x"), ErrControlFrameString},
      {"room as varint", roomAsVarint, ErrControlFrameString},
      {"truncated string", truncatedString, ErrControlFrameString},
      {"kind as bytes", kindAsBytes, ErrControlFrameInteger},
      {"truncated varint", truncatedVarint, ErrControlFrameInteger},
      {"reserved field as varint", reservedVarint, ErrControlFrameReservedEndpoints},
      {"reserved field as bytes", reservedBytes, ErrControlFrameReservedEndpoints},
      {"reserved field as fixed32", reservedFixed, ErrControlFrameReservedEndpoints},
      {"candidate as varint", candidateAsVarint, ErrControlFrameCandidate},
      {"truncated candidate", truncatedCandidate, ErrControlFrameCandidate},
      {"candidate with source 5", badCandidate, ErrEndpointCandidateSource},
      {"field number 0", fieldZero, ErrControlFrameTag},
      {"wire type 7", wireType7, ErrControlFrameTag},
      {"lone end group", loneEndGroup, ErrControlFrameField},
      {"unfinished group", unfinishedGroup, ErrControlFrameField},
      {"unknown field truncated", unknownTruncated, ErrControlFrameField},
      {"admission notice", admissionEvent(kRoom, kRoom), {}},
      {"admission notice without rooms", admissionEvent("", ""), {}},
      {"admission notice as varint", noticeAsVarint, ErrControlAdmissionNotice},
      {"two admission notices", twoNotices, ErrControlAdmissionNotice},
      {"notice decoder's own refusal", refusedNotice, errTestNotice},
      {"admission event without notice",
       withField(withField(frameOf(2), 5, "relay-admission-changed"), 6, kRoom), ErrControlAdmissionMismatch},
      {"notice of another room", admissionEvent(kRoom, "0190a5c2-7d4e-7b3a-9f10-000000000000"),
       ErrControlAdmissionMismatch},
      {"notice on another event type", noticeOnOtherType, ErrControlAdmissionMismatch},
      {"notice on a heartbeat", noticeOnHeartbeat, ErrControlAdmissionMismatch},
      {"admission event on a heartbeat", admissionOnHeartbeat, ErrControlAdmissionMismatch},
  };
  for (const auto& tc : cases) {
    auto f = decode(tc.bytes);
    if (!tc.want) {
      EXPECT_TRUE(f) << tc.name << ": " << f.error().Message();
      continue;
    }
    ASSERT_FALSE(f) << tc.name;
    EXPECT_EQ(f.error(), tc.want) << tc.name << ": " << f.error().Message();
  }
}

TEST(ControlFrameDecoding, WithoutANoticeDecoderEveryNoticeIsRefused) {
  auto f = unmarshalDesktopControlFrame(admissionEvent(kRoom, kRoom), nullptr);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), ErrControlAdmissionNotice);
  EXPECT_TRUE(unmarshalDesktopControlFrame(frameOf(4), nullptr));
}

}  // namespace
}  // namespace qb::desktop::service
