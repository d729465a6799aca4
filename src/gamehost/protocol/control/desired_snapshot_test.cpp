/*
 * Builds kind-4 snapshot payloads field by field, signs them with a test key and checks what the
 * decoder accepts, refuses and turns into host state. Small builders nest: policy and lease
 * messages go into an instance, the instance into a body, the body gets its digest and signature,
 * and the result becomes an envelope's payload. Their defaults form one valid snapshot, so a test
 * changes one thing and can put the outcome down to it. The envelopes are handed straight to the
 * snapshot decoder and never pass through the envelope codec. A last test covers the storage
 * binding's own encoding, without any signature.
 */
#include "gamehost/protocol/control/desired_snapshot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto/sha256.h"
#include "base/wire/wire.h"
#include "gamehost/protocol/control/control_test_wire_message.h"
#include "support/ed25519_cli.h"

namespace qb::gamehost {
namespace {

using fixtures::msg;

// The defaults give 128 MiB of memory (134217728 bytes), weight 50, no CPU limit and a 10 %
// reserve. Callers override by position, so a case about the reserve must repeat the values before
// it, as in policy(134217728, 50, 0, 4).
msg policy(std::uint64_t memory = 134217728, std::uint64_t weight = 50, std::uint64_t cpuLimit = 0,
           std::uint64_t percent = 10, std::uint64_t revision = 1) {
  return msg().v(1, revision).v(2, memory).v(3, weight).v(4, cpuLimit).v(5, 0).v(6, percent).v(7, 0).v(8, 1);
}

// One port number fills both field 3 and field 4, so the port cases move the two together.
msg lease(std::string protocol = "UDP", std::uint64_t port = 27015) {
  return msg().s(1, "GAME").s(2, protocol).v(3, port).v(4, port);
}

// Defaults of an instance the decoder accepts; a case edits one member and leaves the rest valid.
// The config revision is text because wire field 6 carries it as decimal digits, which lets cases
// try "7a", "-1" or a number past 64 bits.
struct instanceFields {
  std::string id = "inst-a", desired = "RUNNING", deletion = "ACTIVE", config = "7";
  void (*extra)(msg&) = nullptr;
  msg policyMsg = policy();
  msg leaseMsg = lease();
};

msg snapshotInstance(const instanceFields& f) {
  msg m;
  // Fields are written in ascending number order. The revision in field 2 is fixed at 1, and field
  // 5 is 64 times the letter a, the length of a SHA-256 in hex.
  m.s(1, f.id).v(2, 1).s(3, f.desired).s(4, f.deletion).s(5, std::string(64, 'a')).s(6, f.config).s(7, "LOCAL_GROUP");
  m.m(8, f.leaseMsg).m(9, f.policyMsg);
  if (f.extra) f.extra(m);
  return m;
}

// Takes a plain function pointer, so the lambdas passed in must not capture anything; values have
// to be written inside the lambda.
msg instanceWith(void (*edit)(instanceFields&)) {
  instanceFields f;
  edit(f);
  return snapshotInstance(f);
}

// The unsigned fields of a snapshot, in the server's order; signed() appends
// the digest and an openssl signature of everything before it.
msg signedBody(void (*middle)(msg&) = nullptr, std::uint64_t credential = 7, std::uint64_t permission = 3) {
  // The middle hook runs between field 2 and field 5, the place for network attachments (3) and
  // fences (4), so a well-formed addition keeps the order the decoder demands. Credential epoch 7
  // and permission epoch 3 match the default of envelopeOf and the epoch the tests pass to the
  // decoder; changing one side alone makes every default snapshot fail.
  msg m;
  m.v(1, 12).m(2, snapshotInstance({}));
  if (middle) middle(m);
  m.v(5, credential).s(7, "control-2026").v(10, permission);
  return m;
}

// Takes the body by value, so the caller's copy stays unsigned. Both digest and signature are
// computed before anything is appended: the signature covers the body only, not the digest in
// field 8.
msg signedWith(const test::CliEd25519Key& key, msg unsignedBody) {
  auto digest = crypto::Sha256Sum(ByteView(unsignedBody.b));
  auto signature = key.Sign(unsignedBody.b);
  // The 32 raw digest bytes are wrapped in a msg only to be written as a length-delimited field.
  unsignedBody.m(8, msg{ControlBytes(digest.begin(), digest.end())});
  wire::AppendBytesField(unsignedBody.b, 9, ByteView(signature));
  return unsignedBody;
}

// The credential epoch must equal the body's field 5 for a snapshot to be accepted. Passing a
// different one, or another minor, tests the binding between envelope and payload while the
// signature stays valid.
ControlEnvelope envelopeOf(const msg& payload, std::uint32_t minor = 31, std::uint64_t credential = 7) {
  ControlEnvelope e;
  e.ProtocolMajor = 1;
  e.ProtocolMinor = minor;
  e.Kind = ControlFrameDesiredStateSnapshot;
  e.HostID = "host-1";
  e.NodeID = "node-1";
  e.ConnectionID = "conn-1";
  e.Sequence = 1;
  e.CredentialEpoch = credential;
  e.SentAt = FromUnixMilli(1);
  e.Payload = payload.b;
  return e;
}

// One key pair serves the whole suite. It exists only between the two suite hooks, so sign and
// publicKey may be called inside a test body but not from a static initialiser.
class DesiredSnapshotTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { key_ = new test::CliEd25519Key(); }
  static void TearDownTestSuite() { delete key_; }
  static ByteView publicKey() { return ByteView(key_->PublicKey()); }
  static msg sign(msg b) { return signedWith(*key_, std::move(b)); }
  static test::CliEd25519Key* key_;
};
// Stays null until SetUpTestSuite runs; the suite owns the object and TearDownTestSuite frees it.
test::CliEd25519Key* DesiredSnapshotTest::key_ = nullptr;

TEST_F(DesiredSnapshotTest, Decodes) {
  // The first argument is the host's permission epoch and has to match field 10 of the body, here
  // 3.
  auto got = UnmarshalDesiredStateSnapshot(3, publicKey(), envelopeOf(sign(signedBody([](msg& m) {
    m.m(3, msg().s(1, "room-1").s(2, "REVOKING").s(3, "10.7.0.2").v(4, 7));
    m.m(4, msg().s(1, "INSTANCE").s(2, "inst-z").v(3, 4).s(4, "DELETE"));
    m.m(4, msg().s(1, "NETWORK_ATTACHMENT").s(2, "att-1").v(3, 5).s(4, "REVOKE"));
  }))));
  ASSERT_TRUE(got) << got.error().Message();
  const DesiredSnapshot& s = got->Snapshot;
  EXPECT_EQ(s.HostID, "host-1");
  EXPECT_EQ(s.Revision, 12u);
  EXPECT_EQ(s.CredentialEpoch, 7u);
  EXPECT_EQ(s.PermissionEpoch, 3u);
  EXPECT_EQ(got->SigningKeyID, "control-2026");
  ASSERT_EQ(s.Instances.size(), 1u);
  EXPECT_EQ(s.Instances[0].State, DesiredRunning);
  // The wire carried the text "7"; the decoded snapshot holds the number.
  EXPECT_EQ(s.Instances[0].ConfigRevision, 7u);
  EXPECT_EQ(s.Instances[0].PortLeases, (std::vector<DesiredControlPortLease>{{"GAME", "UDP", 27015, 27015}}));
  ASSERT_TRUE(got->Network);
  EXPECT_EQ(got->Network->VirtualIPv4, (std::array<std::uint8_t, 4>{10, 7, 0, 2}));
  // The wire fences, then the revocation of the attachment being revoked;
  // a network fence keeps neither resource kind nor disposition.
  EXPECT_EQ(s.Fences, (std::vector<Fence>{{FenceInstanceDeletion, "INSTANCE", "inst-z", 4, "DELETE"},
                                          {FenceNetworkRevocation, "", "att-1", 5, ""},
                                          {FenceNetworkRevocation, "", "host-1", 7, ""}}));
}

TEST_F(DesiredSnapshotTest, SignatureAndDigest) {
  msg good = sign(signedBody());
  ASSERT_TRUE(UnmarshalDesiredStateSnapshot(3, publicKey(), envelopeOf(good)));

  msg changedBody = good;
  // Byte 0 is the tag of field 1 and byte 1 its value, so 12 becomes 13. The message still parses
  // with a plausible revision, which leaves the digest and signature to catch the change.
  changedBody.b[1] ^= 1;  // the revision
  EXPECT_FALSE(UnmarshalDesiredStateSnapshot(3, publicKey(), envelopeOf(changedBody)));

  msg changedDigest = good;
  // The digest field starts right after the body with one tag byte and one length byte (32), hence
  // the 2. Rebuilding the body gives the same length because signedBody has no varying input. The
  // signed part is untouched here, so the refusal shows that field 8 is checked too.
  std::size_t digestAt = signedBody().b.size() + 2;
  changedDigest.b[digestAt] ^= 1;
  EXPECT_FALSE(UnmarshalDesiredStateSnapshot(3, publicKey(), envelopeOf(changedDigest)));

  test::CliEd25519Key other;
  // The key mismatch is tried both ways: a foreign signature under the suite's key, then the
  // suite's signature under a foreign key.
  EXPECT_FALSE(UnmarshalDesiredStateSnapshot(3, publicKey(), envelopeOf(signedWith(other, signedBody()))));
  EXPECT_FALSE(UnmarshalDesiredStateSnapshot(3, ByteView(other.PublicKey()), envelopeOf(good)));

  // From here each call breaks one condition: no digest or signature, an empty payload, permission
  // epoch 0, minor 2, permission epoch 4 against the signed 3, and envelope credential 8 against
  // the signed 7.
  msg unsignedOnly = signedBody();
  EXPECT_FALSE(UnmarshalDesiredStateSnapshot(3, publicKey(), envelopeOf(unsignedOnly)));
  EXPECT_FALSE(UnmarshalDesiredStateSnapshot(3, publicKey(), envelopeOf(msg{})));
  EXPECT_FALSE(UnmarshalDesiredStateSnapshot(0, publicKey(), envelopeOf(good)));
  EXPECT_FALSE(UnmarshalDesiredStateSnapshot(3, publicKey(), envelopeOf(good, 2)));
  EXPECT_FALSE(UnmarshalDesiredStateSnapshot(4, publicKey(), envelopeOf(good)));
  EXPECT_FALSE(UnmarshalDesiredStateSnapshot(3, publicKey(), envelopeOf(good, 31, 8)));
  // Reading the identifier needs no key, which is what lets a caller pick the public key before it
  // decodes.
  auto id = desiredSnapshotSigningKeyID(envelopeOf(good));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "control-2026");
}

TEST_F(DesiredSnapshotTest, Table) {
  struct tc {
    std::string name;
    msg payload;
    bool ok;
    std::uint64_t envelopeCredential = 7;
    std::uint32_t minor = 31;
  };
  // Closes a body with the fields after the repeated ones, with the epochs the loop below expects.
  // Field 10 goes before signing, since it belongs to the signed part.
  auto tail = [](msg m) { return m.v(5, 7).s(7, "control-2026").v(10, 3); };
  // Nearly every payload is signed after its defect is in place, so the signature is good and the
  // refusal has to come from the field checks or the snapshot's rules. The accepted rows mark the
  // other side of a rule: kill switches CREATE then PUBLISH pass, while the reverse order and a
  // repeat fail.
  const std::vector<tc> cases = {
      {"field 10 after field 8",
       [&] {
         // Signed without field 10, which is then added behind the digest and signature.
         msg m = msg().v(1, 12).m(2, snapshotInstance({})).v(5, 7).s(7, "k");
         msg signedPart = sign(m);
         return signedPart.v(10, 3);
       }(),
       false},
      {"two network attachments",
       sign(signedBody([](msg& m) {
         m.m(3, msg().s(1, "r").s(2, "ACTIVE").s(3, "10.0.0.1").v(4, 1));
         m.m(3, msg().s(1, "r").s(2, "ACTIVE").s(3, "10.0.0.1").v(4, 1));
       })),
       false},
      {"field 1 after field 2", sign(tail(msg().m(2, snapshotInstance({})).v(1, 12))), false},
      {"three instances in a row",
       sign(tail(msg().v(1, 12).m(2, instanceWith([](auto& f) { f.id = "a"; }))
                     .m(2, instanceWith([](auto& f) { f.id = "b"; }))
                     .m(2, instanceWith([](auto& f) { f.id = "c"; })))),
       true},
      {"instances b then a",
       sign(tail(msg().v(1, 12).m(2, instanceWith([](auto& f) { f.id = "b"; })).m(2, instanceWith([](auto& f) {
         f.id = "a";
       })))),
       false},
      {"fields 2, 4, 2",
       sign(tail(msg().v(1, 12).m(2, snapshotInstance({})).m(4, msg().s(1, "INSTANCE").s(2, "x").v(3, 1).s(4, "D")).m(2, snapshotInstance({})))),
       false},
      {"field 11", sign(signedBody([](msg& m) { m.v(11, 1); })), false},
      {"fixed-width field",
       [&] {
         // Field 5 holds the right value, 7, but as four fixed bytes instead of a varint, so only
         // the wire type is wrong.
         msg m = msg().v(1, 12);
         wire::AppendFixed32Field(m.b, 5, 7);
         return sign(m.s(7, "k").v(10, 3));
       }(),
       false},
      // Matches an envelope of epoch 0, which a snapshot's own rules then refuse.
      {"no credential epoch with envelope epoch 0", sign(msg().v(1, 12).s(7, "k").v(10, 3)), false, 0},
      {"no credential epoch", sign(msg().v(1, 12).s(7, "k").v(10, 3)), false, 7},
      {"no permission epoch", sign(msg().v(1, 12).v(5, 7).s(7, "k")), false},
      {"key id of 65 characters", sign(msg().v(1, 12).v(5, 7).s(7, std::string(65, 'k')).v(10, 3)), false},
      {"key id with a slash", sign(msg().v(1, 12).v(5, 7).s(7, "a/b").v(10, 3)), false},
      {"key id with a non-ASCII letter", sign(msg().v(1, 12).v(5, 7).s(7, "cl\xc3\xa9").v(10, 3)), false},
      {"kill switches A then A",
       sign(msg().v(1, 12).v(5, 7).m(6, msg().s(1, "CREATE").s(2, "R").v(3, 1)).m(6, msg().s(1, "CREATE").s(2, "R").v(3, 1)).s(7, "k").v(10, 3)),
       false},
      {"kill switches B then A",
       sign(msg().v(1, 12).v(5, 7).m(6, msg().s(1, "PUBLISH").s(2, "R").v(3, 1)).m(6, msg().s(1, "CREATE").s(2, "R").v(3, 1)).s(7, "k").v(10, 3)),
       false},
      {"kill switches A then B",
       sign(msg().v(1, 12).v(5, 7).m(6, msg().s(1, "CREATE").s(2, "R").v(3, 1)).m(6, msg().s(1, "PUBLISH").s(2, "R").v(3, 1)).s(7, "k").v(10, 3)),
       true},
      {"pending deletion running",
       sign(tail(msg().v(1, 12)
                     .m(2, instanceWith([](auto& f) { f.deletion = "DELETE_PENDING"; }))
                     .m(4, msg().s(1, "INSTANCE").s(2, "inst-a").v(3, 2).s(4, "DELETE")))),
       true},
      {"memory 100,000,000", sign(tail(msg().v(1, 12).m(2, instanceWith([](auto& f) { f.policyMsg = policy(100000000); })))), false},
      {"cpu weight 0", sign(tail(msg().v(1, 12).m(2, instanceWith([](auto& f) { f.policyMsg = policy(134217728, 0); })))), false},
      {"cpu weight 101", sign(tail(msg().v(1, 12).m(2, instanceWith([](auto& f) { f.policyMsg = policy(134217728, 101); })))), false},
      {"cpu limit 150", sign(tail(msg().v(1, 12).m(2, instanceWith([](auto& f) { f.policyMsg = policy(134217728, 50, 150); })))), false},
      {"disk reserve 4 %", sign(tail(msg().v(1, 12).m(2, instanceWith([](auto& f) { f.policyMsg = policy(134217728, 50, 0, 4); })))), false},
      {"disk reserve 101 %", sign(tail(msg().v(1, 12).m(2, instanceWith([](auto& f) { f.policyMsg = policy(134217728, 50, 0, 101); })))), false},
      {"policy revision 0", sign(tail(msg().v(1, 12).m(2, instanceWith([](auto& f) { f.policyMsg = policy(134217728, 50, 0, 10, 0); })))), false},
      {"lease tcp lower case", sign(tail(msg().v(1, 12).m(2, instanceWith([](auto& f) { f.leaseMsg = lease("tcp"); })))), false},
      {"lease port 0", sign(tail(msg().v(1, 12).m(2, instanceWith([](auto& f) { f.leaseMsg = lease("TCP", 0); })))), false},
      {"lease port 65536", sign(tail(msg().v(1, 12).m(2, instanceWith([](auto& f) { f.leaseMsg = lease("TCP", 65536); })))), false},
      {"config revision with a letter", sign(tail(msg().v(1, 12).m(2, instanceWith([](auto& f) { f.config = "7a"; })))), false},
      {"config revision negative", sign(tail(msg().v(1, 12).m(2, instanceWith([](auto& f) { f.config = "-1"; })))), false},
      {"config revision 0", sign(tail(msg().v(1, 12).m(2, instanceWith([](auto& f) { f.config = "0"; })))), true},
      {"config revision 2^64", sign(tail(msg().v(1, 12).m(2, instanceWith([](auto& f) { f.config = "18446744073709551616"; })))), false},
      {"policy refused at minor 1", sign(signedBody()), false, 7, 1},
      {"unsupported fence",
       sign(tail(msg().v(1, 12).m(2, snapshotInstance({})).m(4, msg().s(1, "SERVER").s(2, "x").v(3, 1).s(4, "DELETE")))), false},
      {"network address IPv6",
       sign(signedBody([](msg& m) { m.m(3, msg().s(1, "r").s(2, "ACTIVE").s(3, "::ffff:10.0.0.1").v(4, 1)); })), false},
      {"network address with leading zero",
       sign(signedBody([](msg& m) { m.m(3, msg().s(1, "r").s(2, "ACTIVE").s(3, "10.0.0.01").v(4, 1)); })), false},
      {"network without address", sign(signedBody([](msg& m) { m.m(3, msg().s(1, "r").s(2, "ACTIVE").v(4, 1)); })), false},
  };
  for (const auto& c : cases) {
    auto got = UnmarshalDesiredStateSnapshot(3, publicKey(), envelopeOf(c.payload, c.minor, c.envelopeCredential));
    // The decoder's message is added to the case name when it refused, so an unexpected refusal
    // shows its cause.
    EXPECT_EQ(got.has_value(), c.ok) << c.name << (got ? "" : ": " + got.error().Message());
    if (!got) {
      // Callers can test for one error whatever rule was broken; a new check in the decoder has to
      // keep to that.
      EXPECT_TRUE(Is(got.error(), ErrInvalidControlFrame)) << c.name;
    }
  }
}

TEST_F(DesiredSnapshotTest, FenceAndStateDetails) {
  // No instance is present, so the fence is the only unusual part. The error must both match
  // ErrInvalidControlFrame and end with the specific reason.
  auto unsupported = UnmarshalDesiredStateSnapshot(
      3, publicKey(),
      envelopeOf(sign(msg().v(1, 12).m(4, msg().s(1, "SERVER").s(2, "x").v(3, 1).s(4, "DELETE")).v(5, 7).s(7, "k").v(10, 3))));
  ASSERT_FALSE(unsupported);
  EXPECT_TRUE(Is(unsupported.error(), ErrInvalidControlFrame));
  EXPECT_TRUE(unsupported.error().Message().ends_with(": unsupported delete fence"));

  auto pending = UnmarshalDesiredStateSnapshot(
      3, publicKey(),
      envelopeOf(sign(msg().v(1, 12)
                          .m(2, instanceWith([](auto& f) { f.deletion = "DELETE_PENDING"; }))
                          .m(3, msg().s(1, "room-1").s(2, "ACTIVE").s(3, "10.7.0.2").v(4, 7))
                          .m(4, msg().s(1, "INSTANCE").s(2, "inst-a").v(3, 2).s(4, "DELETE"))
                          .v(5, 7).s(7, "k").v(10, 3))));
  ASSERT_TRUE(pending) << pending.error().Message();
  // The instance's desired state on the wire is still RUNNING; the pending deletion overrides it.
  // The fence names the same instance with revision 2, above the instance's own 1.
  EXPECT_EQ(pending->Snapshot.Instances[0].State, DesiredDeleted);
  EXPECT_EQ(pending->Snapshot.Fences.size(), 1u);  // no revocation fence for an active attachment
}

// The binding must survive a round trip, and its decoder must refuse other spellings of the same
// data.
TEST(StorageBinding, Strict) {
  const std::string a = "01890a5d-ac96-774b-bcce-b302099a8057", b = "01890a5d-ac96-774b-bcce-b302099a8058";
  InstanceStorageBinding binding{a, b, 3, std::string(64, 'c'), true};
  ControlBytes wire = instancestorage::MarshalBinding(binding);
  auto got = instancestorage::UnmarshalBinding(ByteView(wire));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, binding);
  // A flag of zero written out explicitly is refused, so a false flag has no second encoding.
  msg zeroFlag = msg().s(1, a).s(2, b).v(3, 3).s(4, std::string(64, 'c')).v(5, 0);
  msg reordered = msg().s(2, b).s(1, a).v(3, 3).s(4, std::string(64, 'c'));
  msg upperDigest = msg().s(1, a).s(2, b).v(3, 3).s(4, std::string(64, 'C'));
  msg revisionZero = msg().s(1, a).s(2, b).v(3, 0).s(4, std::string(64, 'c'));
  // The others put field 2 before field 1, write the digest in capitals, or use revision 0; the
  // remaining values are those of the valid binding.
  for (const auto& bad : {zeroFlag, reordered, upperDigest, revisionZero}) {
    EXPECT_FALSE(instancestorage::UnmarshalBinding(ByteView(bad.b)));
  }
}

}  // namespace
}  // namespace qb::gamehost
