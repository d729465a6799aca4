/*
 * Pins the byte format of signed network snapshots and signing-key manifests: what the encoders
 * write, what the decoders accept and what they refuse. The encoding tests marshal a filled-in
 * record, let protoc print the raw fields, and compare that with text written by hand here. The
 * decoding tests build on those same encoders: the fixture is marshalled, further or broken fields
 * are appended to it, and the signature field closes the message. An encoder change can therefore
 * surface in both groups, while the protoc texts and hex strings stay the independent reference.
 * Refusals are checked against one sentinel error, so the case name in the trace is what tells
 * failures apart.
 */
#include "desktop/service/networksnapshot/network_snapshot.h"

#include <gtest/gtest.h>

#include "base/encoding/hex.h"
#include "base/wire/wire.h"
#include "support/protoc_raw.h"

namespace qb::desktop::service {
namespace {

using encoding::Bytes;
using encoding::ByteView;
using wire::WireType;

// 32-byte keys and hashes. The test texts are ones that do not parse as
// protobuf messages, so protoc prints them as strings instead of guessing a
// nested message.
std::string key32(std::string stem) {
  // Pads with dots or cuts to exactly 32 bytes: "npeer-disco" has 11 characters and gets 21 dots.
  // A stem longer than 32 would lose its tail, so two long stems with the same start would become
  // equal.
  stem.resize(32, '.');
  return stem;
}
Bytes bytesOf(std::string_view s) { return encoding::ToBytes(s); }
// The length of 64 matters beyond this constant: as field 15 or field 7 it takes one tag byte, one
// length byte and 64 bytes, and the tests that cut a signature off subtract that 66. A signature
// of 128 bytes or more would need a longer length prefix and break those cuts.
const std::string kSignature(64, 'w');

SnapshotTime at(std::int64_t ms) { return SnapshotTimeFromUnixMilli(ms); }

// Returns the record that the expected texts further down spell out value by value, so changing a
// value here means changing those texts too. Schema 1 leaves the policy, schedule, admission and
// session fields unset and the relay's verification mode empty; otherwise the decoded schema 1
// message could not compare equal to this record.
SignedNetworkSnapshot fixture(std::uint32_t schema) {
  SignedNetworkSnapshot s;
  s.SchemaVersion = schema;
  s.SnapshotID = "f0e4c7a2-5b1d-4e8a-9c3f-2a1b0c9d8e7f";
  s.TargetDeviceID = "device-self";
  s.RoomID = "f7a1c3e5-0b2d-4f6a-8c9e-1d3b5a7c9e0f";
  s.ConfigVersion = 7;
  s.SnapshotRevision = 3;
  s.NetworkConfigHash = bytesOf(key32("nconfig-hash"));
  s.IssuedAt = at(1765000000000);
  s.ValidFrom = at(1765000000000);
  s.ExpiresAt = at(1765000600000);
  s.VirtualIPv4 = "100.64.0.2";
  // Two prefixes show that the repeated field keeps both entries and their order. The initialisers
  // have to follow the declaration order of the struct, which is not the wire order: the disco key
  // stands third here but is written as field 5, after the prefixes.
  s.Peers = {{.DeviceID = "device-peer",
              .NetworkPublicKey = bytesOf(key32("npeer-network")),
              .DiscoPublicKey = bytesOf(key32("npeer-disco")),
              .VirtualIPv4 = "100.64.0.3",
              .AllowedIPv4 = {"100.64.0.3/32", "100.64.9.0/24"}}};
  s.GameHosts = {{.HostID = "game-host-one",
                  .NetworkPublicKey = bytesOf(key32("nhost-network")),
                  .VirtualIPv4 = "100.64.0.9",
                  .AllowedIPv4 = {"100.64.0.9/32"},
                  .DiscoPublicKey = bytesOf(key32("nhost-disco")),
                  .AuthorizationRevision = 4,
                  .CredentialEpoch = 2}};
  s.Relays = {{.RelayID = "relay-tokyo-1",
               .EndpointKind = "DOMAIN",
               .Endpoint = "relay1.example.net",
               .TCPPort = 443,
               .UDPPort = 3478,
               .TLSServerNameOrIP = "relay1.example.net",
               .CertificateIdentity = "leaf-sha256:ab12",
               .Priority = 10,
               .TLSVerificationMode = schema == 2 ? "LEAF_SHA256" : ""}};
  s.STUNServers = {{.STUNServerID = "stun-a", .EndpointKind = "IPV4", .Endpoint = "203.0.113.7", .UDPPort = 3478}};
  s.SigningKeyID = "key-2026-12";
  s.Signature = bytesOf(kSignature);
  // The zeros in this block are deliberate values: the relay limit and the first admission's epoch
  // are optionals holding 0, which must reach the wire, unlike a plain zero. The second admission
  // sets just its kind, id and state, so it shows that unset members leave no field.
  if (schema == 2) {
    s.NetworkPolicy = SnapshotRoomNetworkPolicy{.PolicyVersion = 5,
                                                .Cohort = "default",
                                                .DeviceLimit = 8,
                                                .OfficialRelayLimitBPS = 0,
                                                .EntitlementSource = "free",
                                                .QuotaRevision = 6};
    s.ScheduleEpoch = 11;
    s.ActiveRelayID = "relay-tokyo-1";
    s.PeerAdmissions = {{.PeerKind = "DEVICE",
                         .PeerID = "device-peer",
                         .AttemptID = "attempt-one",
                         .AdmissionID = "admission-one",
                         .State = "ADMITTED",
                         .ResourceVersion = 9,
                         .PolicyRevision = 5,
                         .ScheduleEpoch = 0,
                         .RelayID = "relay-tokyo-1",
                         .ExpiresAt = at(1765000300000)},
                        {.PeerKind = "GAME_HOST", .PeerID = "game-host-one", .State = "PENDING"}};
    s.SessionGeneration = 12;
    s.NetworkKeyRevision = 2;
  }
  return s;
}

// A message under construction, field by field in any order.
struct Msg {
  // The appenders change this object and return it, so a chain on a named message alters that
  // message; copy it first, as in Msg(group), to keep the original. Nothing here checks order,
  // duplicates or types, which is what lets a test write messages the real encoder never would.
  Bytes b;
  // Writes the field even when x is 0, and the text and nested forms likewise write empty values.
  // The snapshot encoder drops plain zeros and empties, so this is the way to get a non-canonical
  // message such as config version 0.
  Msg& v(std::uint32_t n, std::uint64_t x) {
    wire::AppendVarintField(b, n, x);
    return *this;
  }
  Msg& s(std::uint32_t n, std::string_view t) {
    wire::AppendStringField(b, n, t);
    return *this;
  }
  // Embeds the inner message as a length-delimited field. An empty inner message still gives a
  // present field of length 0, which differs from no field at all.
  Msg& m(std::uint32_t n, const Msg& inner) {
    wire::AppendBytesField(b, n, inner.b);
    return *this;
  }
  // The value is fixed at 1 because the callers need just the fixed32 wire type, either as a field
  // to skip or as the wrong type for a known field.
  Msg& f32(std::uint32_t n) {
    wire::AppendFixed32Field(b, n, 1);
    return *this;
  }
  // Appends bytes without a tag or length, for input that breaks off mid-field or is not a field
  // at all.
  Msg& raw(const Bytes& x) {
    b.insert(b.end(), x.begin(), x.end());
    return *this;
  }
  // Has to be the last call in a message meant to be accepted, since the decoder refuses anything
  // that follows field 15. It adds 66 bytes: tag 0x7a, length 0x40 and the 64 signature bytes.
  Msg& sig() { return s(15, kSignature); }
};

// The canonical unsigned part of the fixture, to which a case appends.
Msg unsignedOf(std::uint32_t schema) { return Msg{marshalUnsignedNetworkSnapshot(fixture(schema))}; }
Msg u1() { return unsignedOf(1); }
Msg u2() { return unsignedOf(2); }

std::string protocText(const Bytes& b) { return test::ProtocDecodeRaw(b); }

// ---- canonical encodings

std::string peerText(const std::string& indent) {
  // Lists the fields in the order the encoder must write them, with field 4 appearing once per
  // prefix. protoc prints fields in wire order, so a reordering shows up as a text difference.
  return indent + "  1: \"device-peer\"\n" + indent + "  2: \"" + key32("npeer-network") + "\"\n" + indent +
         "  3: \"100.64.0.3\"\n" + indent + "  4: \"100.64.0.3/32\"\n" + indent + "  4: \"100.64.9.0/24\"\n" +
         indent + "  5: \"" + key32("npeer-disco") + "\"\n";
}

// withMode adds field 9, which exists in schema 2 relays alone. The default indent suits a relay
// nested in a message; an empty one suits a relay marshalled on its own, where its fields are at
// the top level.
std::string relayText(bool withMode, const std::string& indent = "  ") {
  std::string out;
  for (const char* line : {"1: \"relay-tokyo-1\"", "2: \"DOMAIN\"", "3: \"relay1.example.net\"", "4: 443", "5: 3478",
                           "6: \"relay1.example.net\"", "7: \"leaf-sha256:ab12\"", "8: 10"}) {
    out += indent + line + "\n";
  }
  if (withMode) out += indent + "9: \"LEAF_SHA256\"\n";
  return out;
}

std::string hostText() {
  return "  1: \"game-host-one\"\n  2: \"" + key32("nhost-network") + "\"\n  3: \"100.64.0.9\"\n" +
         "  4: \"100.64.0.9/32\"\n  5: \"" + key32("nhost-disco") + "\"\n  6: 4\n  7: 2\n";
}

const std::string kSTUNText = "  1: \"stun-a\"\n  2: \"IPV4\"\n  3: \"203.0.113.7\"\n  4: 3478\n";

// The same run of fields sits at different numbers in two messages, so the text is built from the
// first one. With 18 the admissions are field 21 and the key revision is 23; with 10 they are 13
// and 15. The numbers inside the nested records do not shift.
std::string policyBlockText(int first) {
  // Gives the number of the k-th field of the run; both admissions use k = 3 because they are
  // entries of one repeated field.
  auto n = [&](int k) { return std::to_string(first + k); };
  return n(0) + " {\n  1: 5\n  2: \"default\"\n  3: 8\n  4: 0\n  5: \"free\"\n  6: 6\n}\n" +  //
         n(1) + ": 11\n" +                                                                 //
         n(2) + ": \"relay-tokyo-1\"\n" +                                                  //
         n(3) + " {\n  1 {\n    1: \"DEVICE\"\n    2: \"device-peer\"\n  }\n" +
         "  2: \"attempt-one\"\n  3: \"admission-one\"\n  4: \"ADMITTED\"\n  6: 9\n  7: 5\n  8: 0\n" +
         "  9: \"relay-tokyo-1\"\n  10: 1765000300000\n}\n" +  //
         n(3) + " {\n  1 {\n    1: \"GAME_HOST\"\n    2: \"game-host-one\"\n  }\n  4: \"PENDING\"\n}\n" +  //
         n(4) + ": 12\n" + n(5) + ": 2\n";
}

// The text goes from field 14 straight to 16: field 15 is the signature, which the unsigned form
// must leave out even though the fixture carries one. Schema 1 has to stop after field 17.
TEST(NetworkSnapshotEncoding, UnsignedSnapshotAsProtocReadsIt) {
  for (std::uint32_t schema : {1u, 2u}) {
    SCOPED_TRACE(schema);
    std::string want = "1: " + std::to_string(schema) + "\n" +
                       "2: \"f0e4c7a2-5b1d-4e8a-9c3f-2a1b0c9d8e7f\"\n3: \"device-self\"\n"
                       "4: \"f7a1c3e5-0b2d-4f6a-8c9e-1d3b5a7c9e0f\"\n5: 7\n6: 3\n7: \"" +
                       key32("nconfig-hash") +
                       "\"\n8: 1765000000000\n9: 1765000000000\n10: 1765000600000\n11: \"100.64.0.2\"\n"
                       "12 {\n" + peerText("") + "}\n13 {\n" + relayText(schema == 2) +
                       "}\n14: \"key-2026-12\"\n16 {\n" + hostText() + "}\n17 {\n" + kSTUNText + "}\n" +
                       (schema == 2 ? policyBlockText(18) : "");
    EXPECT_EQ(protocText(marshalUnsignedNetworkSnapshot(fixture(schema))), want);
  }
}

// The relay mode is set in a schema 1 record, yet the bytes must match the untouched fixture.
// Marshalling the same relay under schema 2 then writes the mode as field 9, which shows that the
// schema argument decides this and not the value.
TEST(NetworkSnapshotEncoding, SchemaOneRelayLeavesOutVerificationMode) {
  auto s = fixture(1);
  s.Relays[0].TLSVerificationMode = "WEBPKI_IP";
  s.ScheduleEpoch = 5;  // schema 2 fields in memory are not written either
  s.NetworkPolicy = SnapshotRoomNetworkPolicy{.PolicyVersion = 1};
  EXPECT_EQ(marshalUnsignedNetworkSnapshot(s), marshalUnsignedNetworkSnapshot(fixture(1)));
  EXPECT_EQ(protocText(marshalSnapshotRelayForSchema(s.Relays[0], 1)), relayText(false, ""));
  EXPECT_EQ(protocText(marshalSnapshotRelayForSchema(s.Relays[0], 2)), relayText(false, "") + "9: \"WEBPKI_IP\"\n");
}

// The configuration has its own numbering and drops what a reissue changes: snapshot id, revision,
// hash, the three times, signing key and signature do not appear in the text.
TEST(NetworkSnapshotEncoding, NetworkConfigurationAsProtocReadsIt) {
  std::string want = "1: 2\n2: \"device-self\"\n3: \"f7a1c3e5-0b2d-4f6a-8c9e-1d3b5a7c9e0f\"\n4: 7\n"
                     "5: \"100.64.0.2\"\n6 {\n" + peerText("") + "}\n7 {\n" + relayText(true) + "}\n8 {\n" +
                     hostText() + "}\n9 {\n" + kSTUNText + "}\n" + policyBlockText(10);
  EXPECT_EQ(protocText(marshalNetworkConfiguration(fixture(2))), want);
}

TEST(NetworkSnapshotEncoding, ReissueKeepsTheConfigurationBytes) {
  const Bytes base = marshalNetworkConfiguration(fixture(2));
  struct Case {
    const char* name;
    void (*change)(SignedNetworkSnapshot&);
    bool same;
  };
  // Cases marked true change members that stay outside the configuration bytes, and those marked
  // false change members that belong to it. The last two false cases turn a present 0 into an
  // absent value: if the encoder treated the two alike, the bytes would not change and the cases
  // would fail.
  const Case cases[] = {
      {"snapshot id", [](SignedNetworkSnapshot& s) { s.SnapshotID = "f9999999-0000-4000-8000-000000000000"; }, true},
      {"revision", [](SignedNetworkSnapshot& s) { s.SnapshotRevision = 99; }, true},
      {"times",
       [](SignedNetworkSnapshot& s) {
         s.IssuedAt = at(1);
         s.ValidFrom = at(2);
         s.ExpiresAt = at(3);
       },
       true},
      {"hash", [](SignedNetworkSnapshot& s) { s.NetworkConfigHash = bytesOf(key32("nother")); }, true},
      {"signing key and signature",
       [](SignedNetworkSnapshot& s) {
         s.SigningKeyID = "key-next";
         s.Signature = bytesOf(std::string(64, 'x'));
       },
       true},
      {"config version", [](SignedNetworkSnapshot& s) { s.ConfigVersion = 8; }, false},
      {"peer prefix", [](SignedNetworkSnapshot& s) { s.Peers[0].AllowedIPv4.push_back("100.64.10.0/24"); }, false},
      {"admission", [](SignedNetworkSnapshot& s) { s.PeerAdmissions[0].ScheduleEpoch.reset(); }, false},
      {"policy limit 0 against absent",
       [](SignedNetworkSnapshot& s) { s.NetworkPolicy->OfficialRelayLimitBPS.reset(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps one change from hiding or adding to another.
    auto s = fixture(2);
    c.change(s);
    EXPECT_EQ(marshalNetworkConfiguration(s) == base, c.same);
  }
}

TEST(NetworkSnapshotEncoding, UnsignedSigningKeyAsProtocReadsIt) {
  // ActiveFrom is one millisecond before the epoch to show how a negative time is written: as its
  // 64-bit two's complement, which protoc prints as 18446744073709551615. The root signature is
  // set but must not appear, as it covers these very bytes.
  SnapshotSigningKey key{.KeyID = "key-2026-12",
                         .Purpose = "network-snapshot",
                         .PublicKey = bytesOf(key32("nsigning-public")),
                         .ActiveFrom = at(-1),
                         .ActiveUntil = at(1797000000000),
                         .Status = "ACTIVE",
                         .RootSignature = bytesOf(kSignature)};
  EXPECT_EQ(protocText(marshalUnsignedSnapshotSigningKey(key)),
            "1: \"key-2026-12\"\n2: \"network-snapshot\"\n3: \"" + key32("nsigning-public") +
                "\"\n4: 18446744073709551615\n5: 1797000000000\n6: \"ACTIVE\"\n");
}

TEST(NetworkSnapshotEncoding, FieldWritersAndEmptyRecords) {
  struct Case {
    const char* name;
    Bytes got;
    const char* hex;
  };
  auto build = [](auto fn) {
    Bytes out;
    fn(out);
    return out;
  };
  // The first admission has nothing set and must vanish; the second holds a present epoch of 0 and
  // must stay. What remains of the whole block is aa01 for field 21, length 02, then 4000 for
  // field 8 with value 0.
  SignedNetworkSnapshot emptyPolicy;
  emptyPolicy.NetworkPolicy = SnapshotRoomNetworkPolicy{};
  emptyPolicy.PeerAdmissions = {SnapshotRelayAdmission{}, SnapshotRelayAdmission{.ScheduleEpoch = 0}};
  // Hex is used here because an empty output and the exact varint widths matter. Field 21 needs a
  // two-byte tag: 21 * 8 = 168 gives a801, and the value 300 gives ac02. A value of -1 fills ten
  // bytes, nine ff and a final 01. The peer with two empty prefixes yields nothing, so empty
  // entries of a repeated field are dropped too.
  const Case cases[] = {
      {"bytes", build([](Bytes& o) { appendSnapshotBytes(o, 2, std::string_view("ab")); }), "12026162"},
      {"empty bytes", build([](Bytes& o) { appendSnapshotBytes(o, 2, ByteView()); }), ""},
      {"varint", build([](Bytes& o) { appendSnapshotVarint(o, 21, 300); }), "a801ac02"},
      {"zero varint", build([](Bytes& o) { appendSnapshotVarint(o, 21, 0); }), ""},
      {"optional zero", build([](Bytes& o) { appendSnapshotOptionalVarint(o, 8, 0); }), "4000"},
      // An empty policy and an empty admission leave no field; an admission
      // whose only value is a present zero epoch is still written.
      {"empty policy block", build([&](Bytes& o) { marshalSnapshotPolicyFields(o, 18, emptyPolicy); }), "aa01024000"},
      {"empty peer", marshalSnapshotPeer({.AllowedIPv4 = {"", ""}}), ""},
      {"negative time", build([](Bytes& o) { appendSnapshotVarint(o, 8, static_cast<std::uint64_t>(-1)); }),
       "40ffffffffffffffffff01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encoding::HexEncode(c.got), c.hex);
  }
}

// ---- decoding

SignedNetworkSnapshot withWireFields(SignedNetworkSnapshot s, const Bytes& message) {
  // The fixture has no wire bytes, but a decoded record carries the whole message and its part
  // before the signature, so both are filled in before comparing. This holds only for messages
  // that end in a 64-byte signature.
  s.Payload = message;
  s.unsignedPayload = Bytes(message.begin(), message.end() - 66);  // tag, length, 64 bytes
  return s;
}

TEST(NetworkSnapshotDecoding, CanonicalMessageRoundTrips) {
  for (std::uint32_t schema : {1u, 2u}) {
    SCOPED_TRACE(schema);
    // Besides comparing the record, the test marshals the decoded one again, so a value that is
    // decoded but lost on re-encoding is noticed as well.
    Bytes message = unsignedOf(schema).sig().b;
    auto got = unmarshalSignedNetworkSnapshot(message);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, withWireFields(fixture(schema), message));
    EXPECT_EQ(marshalUnsignedNetworkSnapshot(*got), got->unsignedPayload);
    EXPECT_EQ(marshalNetworkConfiguration(*got), marshalNetworkConfiguration(fixture(schema)));
  }
}

TEST(NetworkSnapshotDecoding, DecodedRecordOwnsItsBytes) {
  Bytes message = u2().sig().b;
  const Bytes original = message;
  auto got = unmarshalSignedNetworkSnapshot(message);
  ASSERT_TRUE(got);
  // Overwrites the input after decoding. If the record held views into the message instead of
  // copies, its texts and keys would now read as zeros and the comparison would fail.
  std::fill(message.begin(), message.end(), 0);
  EXPECT_EQ(*got, withWireFields(fixture(2), original));
}

TEST(NetworkSnapshotDecoding, WireSchema) {
  struct Case {
    const char* name;
    Msg msg;
    int want;  // 0: refused
  };
  // Opens and closes the given number of groups before the schema field, so the scan must skip
  // them all to reach it. The limit itself is accepted and one level more is refused.
  auto nested = [](int depth) {
    Msg m;
    for (int i = 0; i < depth; ++i) wire::AppendGroupStart(m.b, 30);
    for (int i = 0; i < depth; ++i) wire::AppendGroupEnd(m.b, 30);
    return m.v(1, 2);
  };
  Msg group;
  wire::AppendGroupStart(group.b, 30);
  wire::AppendVarintField(group.b, 1, 7);  // a field 1 inside a group is not the schema
  wire::AppendGroupEnd(group.b, 30);
  // The scan takes the first top-level field 1 and looks no further, so 1 followed by 7 gives 1.
  // What comes before it must still be well formed: 0x12 0x05 promises five bytes, but only three
  // follow, the 'a' and the two bytes of the schema field, so the result is a refusal although a
  // schema is present.
  const Case cases[] = {
      {"first field", Msg().v(1, 2), 2},
      {"after other fields and a group", Msg(group).s(2, "x").v(99, 5).f32(3).v(1, 1), 1},
      {"first one decides", Msg().v(1, 1).v(1, 7), 1},
      {"after groups nested 10000 deep", nested(wire::kMaxGroupDepth), 2},
      {"after groups nested deeper", nested(wire::kMaxGroupDepth + 1), 0},
      {"none", Msg().s(2, "x"), 0},
      {"zero", Msg().v(1, 0), 0},
      {"three", Msg().v(1, 3), 0},
      {"length-delimited", Msg().s(1, "\x02"), 0},
      {"malformed before it", Msg().raw({0x12, 0x05, 'a'}).v(1, 2), 0},
      {"empty", Msg(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = snapshotWireSchema(c.msg.b);
    // 0 can stand for a refusal because schema 0 is itself refused and so is never a valid result.
    if (c.want == 0) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), ErrSnapshotInvalid);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, static_cast<std::uint32_t>(c.want));
    }
  }
}

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

Msg relay(std::uint32_t n, std::string_view text) { return Msg().s(n, text); }
// Writes all four fields whatever their values, so an empty id or port 0 is present on the wire.
// Leaving a field out altogether is a separate case that needs its own message.
Msg stunWith(std::string id, std::string kind, std::string endpoint, std::uint64_t port) {
  return Msg().s(1, id).s(2, kind).s(3, endpoint).v(4, port);
}
Msg validSTUN() { return stunWith("s", "IPV4", "203.0.113.8", 3478); }

TEST(NetworkSnapshotDecoding, RefusesMalformedMessages) {
  struct Case {
    const char* name;
    Msg msg;
  };
  // The text alone already has the maximum size; its tags, the other fields and the signature push
  // the message over it.
  const std::string big(maximumSnapshotMessage, 'n');
  // A case should be refused for the reason in its name. Cases that test a single-valued field
  // therefore start from the bare schema, because on top of the full fixture the field would also
  // be a repeat. Repeated records such as peers can be added to the fixture: it holds one STUN
  // server, so four more make the fifth. Numeric cases sit one past the limit, as with port 65536
  // or device limit 2^32. An admission expiry with the top bit set is refused, unlike the
  // snapshot's own times, which may be negative.
  const Case cases[] = {
      {"empty", Msg()},
      {"over 1 MiB", Msg(u2()).m(12, Msg().s(4, big)).sig()},
      {"no schema", Msg().s(2, "f0").sig()},
      {"schema 3", Msg().v(1, 3).sig()},
      {"schema as text", Msg().s(1, "\x01").sig()},
      {"no signature", u2()},
      {"byte after signature", Msg(u2()).sig().raw({0x00})},
      {"field after signature", Msg(u2()).sig().v(19, 1)},
      {"two signatures", Msg(u2()).sig().sig()},
      {"truncated varint", Msg().v(1, 2).raw({0x28, 0x80})},
      {"truncated length", Msg().v(1, 2).raw({0x12, 0x40, 'f'})},
      {"field number 0", Msg(u2()).raw({0x00, 0x01}).sig()},
      {"schema 2 field 24", Msg(u2()).v(24, 1).sig()},
      {"schema 1 field 18", Msg(u1()).m(18, Msg().v(1, 1)).sig()},
      {"schema 1 field 19", Msg(u1()).v(19, 1).sig()},
      {"schema 1 field 20", Msg(u1()).s(20, "relay").sig()},
      {"schema 1 field 21", Msg(u1()).m(21, Msg().s(4, "ADMITTED")).sig()},
      {"schema 1 field 22", Msg(u1()).v(22, 1).sig()},
      {"schema 1 field 23", Msg(u1()).v(23, 1).sig()},
      {"schema 1 relay field 9", Msg(u1()).m(13, relay(9, "LEAF_SHA256")).sig()},
      {"repeated schema", Msg(u2()).v(1, 2).sig()},
      {"repeated snapshot id", Msg(u2()).s(2, "f1").sig()},
      {"repeated config version", Msg(u2()).v(5, 7).sig()},
      {"repeated policy", Msg(u2()).m(18, Msg().v(1, 1)).sig()},
      {"repeated schedule epoch", Msg(u2()).v(19, 11).sig()},
      {"repeated key revision", Msg(u2()).v(23, 2).sig()},
      {"snapshot id as varint", Msg().v(1, 2).v(2, 1).sig()},
      {"config version as text", Msg().v(1, 2).s(5, "7").sig()},
      {"time as fixed32", Msg().v(1, 2).f32(8).sig()},
      {"peer as varint", Msg(u2()).v(12, 1).sig()},
      {"signature as varint", Msg(u2()).v(15, 1)},
      {"policy as varint", Msg().v(1, 2).v(18, 1).sig()},
      {"schedule epoch as text", Msg().v(1, 2).s(19, "1").sig()},
      {"empty snapshot id", Msg().v(1, 2).s(2, "").sig()},
      {"129-byte room id", Msg().v(1, 2).s(4, repeat('f', 129)).sig()},
      {"empty signing key id", Msg().v(1, 2).s(14, "").sig()},
      {"129-byte virtual address", Msg().v(1, 2).s(11, repeat('1', 129)).sig()},
      // Nested records.
      {"peer repeated device id", Msg(u2()).m(12, Msg().s(1, "a").s(1, "b")).sig()},
      {"peer unknown field", Msg(u2()).m(12, Msg().s(6, "a")).sig()},
      {"peer varint field", Msg(u2()).m(12, Msg().v(1, 1)).sig()},
      {"peer malformed", Msg(u2()).m(12, Msg().raw({0x0a, 0x09})).sig()},
      {"game host repeated revision", Msg(u2()).m(16, Msg().v(6, 1).v(6, 1)).sig()},
      {"game host revision as text", Msg(u2()).m(16, Msg().s(6, "1")).sig()},
      {"game host unknown field", Msg(u2()).m(16, Msg().v(8, 1)).sig()},
      {"relay repeated id", Msg(u2()).m(13, Msg().s(1, "a").s(1, "a")).sig()},
      {"relay unknown field", Msg(u2()).m(13, Msg().s(10, "a")).sig()},
      {"relay 513-byte endpoint", Msg(u2()).m(13, relay(3, repeat('r', 513))).sig()},
      {"relay 513-byte mode", Msg(u2()).m(13, relay(9, repeat('L', 513))).sig()},
      {"relay priority 65536", Msg(u2()).m(13, Msg().v(8, 65536)).sig()},
      {"relay tcp port 65536", Msg(u2()).m(13, Msg().v(4, 65536)).sig()},
      {"relay udp port 65536", Msg(u2()).m(13, Msg().v(5, 65536)).sig()},
      {"fifth stun server", Msg(u2()).m(17, validSTUN()).m(17, validSTUN()).m(17, validSTUN()).m(17, validSTUN()).sig()},
      {"stun 254-byte endpoint", Msg(u2()).m(17, stunWith("s", "DOMAIN", repeat('d', 254), 3478)).sig()},
      {"stun empty id", Msg(u2()).m(17, stunWith("", "IPV4", "203.0.113.8", 3478)).sig()},
      {"stun port 0", Msg(u2()).m(17, stunWith("s", "IPV4", "203.0.113.8", 0)).sig()},
      {"stun port 65536", Msg(u2()).m(17, stunWith("s", "IPV4", "203.0.113.8", 65536)).sig()},
      {"stun without port", Msg(u2()).m(17, Msg().s(1, "s").s(2, "IPV4").s(3, "203.0.113.8")).sig()},
      {"stun without kind", Msg(u2()).m(17, Msg().s(1, "s").s(3, "203.0.113.8").v(4, 1)).sig()},
      {"stun repeated endpoint", Msg(u2()).m(17, Msg(validSTUN()).s(3, "203.0.113.9")).sig()},
      {"stun unknown field", Msg(u2()).m(17, Msg(validSTUN()).v(5, 1)).sig()},
      {"policy device limit 2^32", Msg().v(1, 2).m(18, Msg().v(3, 1ull << 32)).sig()},
      {"policy unknown field", Msg().v(1, 2).m(18, Msg().v(7, 1)).sig()},
      {"policy repeated cohort", Msg().v(1, 2).m(18, Msg().s(2, "a").s(2, "b")).sig()},
      {"policy cohort as varint", Msg().v(1, 2).m(18, Msg().v(2, 1)).sig()},
      {"admission expiry 2^63", Msg().v(1, 2).m(21, Msg().v(10, 1ull << 63)).sig()},
      {"admission unknown field", Msg().v(1, 2).m(21, Msg().v(11, 1)).sig()},
      {"admission repeated attempt", Msg().v(1, 2).m(21, Msg().s(2, "a").s(2, "a")).sig()},
      {"admission version as text", Msg().v(1, 2).m(21, Msg().s(6, "1")).sig()},
      {"admission peer unknown field", Msg().v(1, 2).m(21, Msg().m(1, Msg().s(3, "x"))).sig()},
      {"admission peer repeated id", Msg().v(1, 2).m(21, Msg().m(1, Msg().s(2, "x").s(2, "y"))).sig()},
      {"admission peer as varint", Msg().v(1, 2).m(21, Msg().v(1, 1)).sig()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = unmarshalSignedNetworkSnapshot(c.msg.b);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), ErrSnapshotInvalid);  // the sentinel itself, not wrapped
  }
}

// The fields every accepted case starts with.
Msg head() { return Msg().v(1, 2).s(2, "f0"); }

TEST(NetworkSnapshotDecoding, AcceptsWhatOnlyVerificationRefuses) {
  struct Case {
    const char* name;
    Msg msg;
    bool canonical;  // the unsigned part equals its canonical encoding
  };
  // A message of exactly 1 MiB: one peer prefix pads it.
  auto sized = [](std::size_t n) { return Msg(head()).m(12, Msg().s(4, std::string(n, '1'))).sig(); };
  // Measures the overhead with a text close to the final size, then subtracts it from the maximum.
  // For 1 MiB it is 80 bytes: 6 for the head, 4 for each of the two nested tags with three-byte
  // lengths, and 66 for the signature. The assertion below confirms the sum.
  const std::size_t near = maximumSnapshotMessage - 100;  // same varint widths as the exact size
  const std::size_t oneMiB = maximumSnapshotMessage - (sized(near).b.size() - near);
  ASSERT_EQ(sized(oneMiB).b.size(), maximumSnapshotMessage);
  // These are the near side of the limits refused above: 128 bytes for ids, 512 for relay texts,
  // 253 for STUN texts, 65535 for ports. A false flag marks messages that decode but encode
  // differently, since the encoder orders fields and drops plain zeros and empties. A present 0 in
  // an optional field stays canonical. An empty signature is accepted here, while a missing one is
  // not.
  const Case cases[] = {
      {"minimal", head().sig(), true},
      {"exactly 1 MiB", sized(oneMiB), true},
      {"schema after other fields", Msg().s(2, "f0").v(1, 2).sig(), false},
      {"fields out of order", Msg(head()).s(14, "k").s(4, "r").sig(), false},
      {"four stun servers",
       Msg(head()).m(17, validSTUN()).m(17, validSTUN()).m(17, validSTUN()).m(17, validSTUN()).sig(), true},
      {"128-byte room id", Msg(head()).s(4, repeat('f', 128)).sig(), true},
      {"512-byte relay texts", Msg(head()).m(13, Msg().s(3, repeat('r', 512)).s(9, repeat('L', 512))).sig(), true},
      {"253-byte stun texts",
       Msg(head()).m(17, stunWith(repeat('s', 253), repeat('D', 253), repeat('d', 253), 65535)).sig(), true},
      {"relay port 65535", Msg(head()).m(13, Msg().v(4, 65535).v(5, 65535).v(8, 65535)).sig(), true},
      {"device limit 2^32-1", Msg(head()).m(18, Msg().v(3, 0xffffffffull)).sig(), true},
      {"admission expiry 2^63-1", Msg(head()).m(21, Msg().v(10, (1ull << 63) - 1)).sig(), true},
      {"admission epoch 0", Msg(head()).m(21, Msg().s(2, "a").v(8, 0)).sig(), true},
      {"relay limit 0", Msg(head()).m(18, Msg().v(4, 0)).sig(), true},
      {"config version 0 on the wire", Msg(head()).v(5, 0).sig(), false},
      {"empty allowed prefix", Msg(head()).m(12, Msg().s(1, "p").s(4, "")).sig(), false},
      {"empty relay text", Msg(head()).m(13, Msg().s(1, "r").s(2, "")).sig(), false},
      {"relay port 0", Msg(head()).m(13, Msg().s(1, "r").v(4, 0)).sig(), false},
      {"empty policy", Msg(head()).m(18, Msg()).sig(), false},
      {"empty active relay", Msg(head()).s(20, "").sig(), false},
      {"empty admission peer", Msg(head()).m(21, Msg().m(1, Msg()).s(2, "a")).sig(), false},
      {"empty signature", Msg(head()).s(15, ""), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = unmarshalSignedNetworkSnapshot(c.msg.b);
    ASSERT_TRUE(got) << got.error().Message();
    // The record keeps the bytes as received, also when they are not canonical; comparing them
    // with a fresh encoding is what exposes the difference.
    EXPECT_EQ(got->Payload, c.msg.b);
    EXPECT_EQ(marshalUnsignedNetworkSnapshot(*got) == got->unsignedPayload, c.canonical);
  }

  // One admission carries epoch 0 and the next carries none, so the test shows that the two stay
  // distinct and that the first entry's value does not leak into the second.
  auto epoch = unmarshalSignedNetworkSnapshot(Msg(head()).m(21, Msg().v(8, 0)).m(21, Msg().v(6, 1)).sig().b);
  ASSERT_TRUE(epoch);
  ASSERT_EQ(epoch->PeerAdmissions.size(), 2u);
  EXPECT_EQ(epoch->PeerAdmissions[0].ScheduleEpoch, std::optional<std::uint64_t>(0));
  EXPECT_EQ(epoch->PeerAdmissions[1].ScheduleEpoch, std::nullopt);
  EXPECT_EQ(epoch->PeerAdmissions[1].ExpiresAt, std::nullopt);

  auto limit = unmarshalSignedNetworkSnapshot(Msg(head()).m(18, Msg().v(4, 0)).sig().b);
  ASSERT_TRUE(limit && limit->NetworkPolicy);
  EXPECT_EQ(limit->NetworkPolicy->OfficialRelayLimitBPS, std::optional<std::uint64_t>(0));
  auto noLimit = unmarshalSignedNetworkSnapshot(Msg(head()).m(18, Msg().v(1, 1)).sig().b);
  ASSERT_TRUE(noLimit && noLimit->NetworkPolicy);
  EXPECT_EQ(noLimit->NetworkPolicy->OfficialRelayLimitBPS, std::nullopt);

  // A time before the epoch arrives as a large unsigned varint and must come back as -1500, not as
  // a far future time.
  auto early = unmarshalSignedNetworkSnapshot(Msg(head()).v(8, static_cast<std::uint64_t>(-1500)).sig().b);
  ASSERT_TRUE(early);
  EXPECT_EQ(SnapshotUnixMilli(early->IssuedAt), -1500);
}

TEST(NetworkSnapshotDecoding, UnsignedPayloadEndsWhereTheSignatureTagBegins) {
  // A two-byte length for the signature: the cut is at the tag, not a
  // fixed distance from the end.
  const std::string longSignature(200, 'w');
  // The unsigned bytes are copied before the signature is appended, since the append changes the
  // same message. A 200-byte signature has the length c8 01, so its field takes 203 bytes, and
  // cutting 66 from the end would leave most of it in the unsigned part.
  Msg m = head();
  const Bytes unsignedPart = m.b;
  m.s(15, longSignature);
  auto got = unmarshalSignedNetworkSnapshot(m.b);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->unsignedPayload, unsignedPart);
  EXPECT_EQ(got->Signature, bytesOf(longSignature));
}

// ---- signing-key manifest

Msg keyEntry(std::string_view id) {
  // The root signature, field 7, must stay last: the test below obtains the signed bytes by
  // cutting it off the end.
  return Msg().s(1, id).s(2, "network-snapshot").s(3, key32("nsigning")).v(4, 1765000000000).v(5, 1797000000000)
      .s(6, "ACTIVE").s(7, kSignature);
}

TEST(NetworkSnapshotManifest, FindsTheWantedKey) {
  struct Case {
    const char* name;
    Msg msg;
    bool ok;
  };
  // The schema may stand anywhere and the last one counts, so 2 then 1 passes and 1 then 2 does
  // not; in a snapshot a repeated schema is refused instead. Entries for other keys are parsed in
  // full as well, and a fault in one of them refuses the whole manifest. Two entries for the
  // wanted key are refused rather than one being picked. In the truncated case, 0x10 is a tag for
  // field 2 with no value after it.
  const Case cases[] = {
      {"one entry", Msg().v(1, 1).m(2, keyEntry("key-a")), true},
      {"among others, schema last", Msg().m(2, keyEntry("key-b")).m(2, keyEntry("key-a")).v(1, 1), true},
      {"schema repeated, last wins", Msg().v(1, 2).m(2, keyEntry("key-a")).v(1, 1), true},
      {"two entries for the key", Msg().v(1, 1).m(2, keyEntry("key-a")).m(2, keyEntry("key-a")), false},
      {"no entry for the key", Msg().v(1, 1).m(2, keyEntry("key-b")), false},
      {"no schema", Msg().m(2, keyEntry("key-a")), false},
      {"schema 0", Msg().v(1, 0).m(2, keyEntry("key-a")), false},
      {"schema 2", Msg().v(1, 2).m(2, keyEntry("key-a")), false},
      {"schema 1 then 2", Msg().v(1, 1).m(2, keyEntry("key-a")).v(1, 2), false},
      {"schema as text", Msg().s(1, "\x01").m(2, keyEntry("key-a")), false},
      {"entry as varint", Msg().v(1, 1).m(2, keyEntry("key-a")).v(2, 1), false},
      {"unknown field", Msg().v(1, 1).m(2, keyEntry("key-a")).v(3, 1), false},
      {"malformed other entry", Msg().v(1, 1).m(2, keyEntry("key-a")).m(2, Msg().raw({0x0a, 0x05})), false},
      {"other entry with unknown field", Msg().v(1, 1).m(2, keyEntry("key-a")).m(2, Msg(keyEntry("key-b")).v(8, 1)),
       false},
      {"other entry with repeated id", Msg().v(1, 1).m(2, keyEntry("key-a")).m(2, Msg(keyEntry("key-b")).s(1, "x")),
       false},
      {"entry time as text", Msg().v(1, 1).m(2, Msg().s(1, "key-a").s(4, "1")), false},
      {"entry key as varint", Msg().v(1, 1).m(2, Msg().s(1, "key-a").v(3, 1)), false},
      {"truncated", Msg(Msg().v(1, 1).m(2, keyEntry("key-a"))).raw({0x10}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = unmarshalSnapshotSigningKeyManifest(c.msg.b, "key-a");
    ASSERT_EQ(got.has_value(), c.ok);
    // A refused case has no key to look at, so the loop moves on before the result is
    // dereferenced.
    if (!c.ok) {
      EXPECT_EQ(got.error(), ErrSnapshotInvalid);
      continue;
    }
    // The extra parentheses are needed: braces do not protect commas in macro arguments, so
    // without them the initialiser would be split into several arguments.
    EXPECT_EQ(*got, (SnapshotSigningKey{.KeyID = "key-a",
                                        .Purpose = "network-snapshot",
                                        .PublicKey = bytesOf(key32("nsigning")),
                                        .ActiveFrom = at(1765000000000),
                                        .ActiveUntil = at(1797000000000),
                                        .Status = "ACTIVE",
                                        .RootSignature = bytesOf(kSignature)}));
    // What the root signed is recomputed from the values: the entry less
    // its field 7.
    Bytes entry = keyEntry("key-a").b;
    // Removes field 7: one tag byte, one length byte and the 64-byte signature.
    entry.resize(entry.size() - 66);
    EXPECT_EQ(marshalUnsignedSnapshotSigningKey(*got), entry);
  }
}

}  // namespace
}  // namespace qb::desktop::service
