/*
 * Tests SignActualSnapshotV2 from outside: one test verifies a real signature with a separate
 * Ed25519 implementation, the other runs a table of payloads and envelopes that must be accepted
 * or refused. Both start from the same valid payload and envelope helpers and change a detail, so
 * an outcome can be traced to that detail.
 */
#include "gamehost/protocol/control/actual_signature.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/wire/wire.h"
#include "gamehost/protocol/control/node_frames.h"
#include "gamehost/protocol/control/control_test_wire_message.h"
#include "support/ed25519_cli.h"

namespace qb::gamehost {
namespace {

using fixtures::msg;

// RUNNING is the default because field 10 is accepted only in that state; a test can append it and
// still have a valid entry.
msg actualInstance(std::string state = "RUNNING") {
  return msg().s(1, "inst-1").v(2, 3).s(3, state).s(4, "HEALTHY").v(5, 1714557600000);
}

// The extra fields go in after the first instance and before fields 11 and 12, so an added field
// 10 lands in the middle of the payload, not at its end.
msg signaturePayload(void (*extra)(msg&) = nullptr) {
  msg m = msg().v(1, 9).m(2, actualInstance());
  if (extra) extra(m);
  return m.v(11, 2).v(12, 4);
}

// Meets each envelope condition of SignActualSnapshotV2; minor 31 is the lowest that also allows
// field 10 inside an instance.
ControlEnvelope signatureEnvelope(std::uint32_t minor = 31) {
  ControlEnvelope e;
  e.ProtocolMajor = 1;
  e.ProtocolMinor = minor;
  e.Kind = ControlFrameActualStateSnapshot;
  e.HostID = "host-1";
  e.NodeID = "host-1";
  e.ConnectionID = "conn-1";
  e.Sequence = 5;
  e.CredentialEpoch = 2;
  e.SentAt = FromUnixMilli(1714557600123);
  return e;
}

TEST(ActualSnapshotSignature, VerifiesWithOpenSSL) {
  test::CliEd25519Key key;
  auto keyBytes = key.SeedAndPublic();
  msg body = signaturePayload();
  auto got = SignActualSnapshotV2(ByteView(body.b), ByteView(keyBytes), signatureEnvelope());
  ASSERT_TRUE(got) << got.error().Message();
  // 66 is one tag byte, one length byte and the 64 signature bytes.
  ASSERT_EQ(got->size(), body.b.size() + 66);
  EXPECT_TRUE(std::equal(body.b.begin(), body.b.end(), got->begin()));
  ControlBytes tagged(actualSnapshotSigningTag.begin(), actualSnapshotSigningTag.end());
  tagged.push_back(0);
  tagged.insert(tagged.end(), body.b.begin(), body.b.end());
  // The tag has 38 characters and the zero byte makes 39; a changed tag length shows up here
  // before the verification fails.
  ASSERT_EQ(tagged.size(), 39 + body.b.size());
  // Skips the tag and length bytes of field 10 to reach the bare signature.
  ByteView signature = ByteView(*got).subspan(body.b.size() + 2);
  EXPECT_TRUE(test::CliEd25519Verify(key.PublicKey(), nodeFrameSigningInput(ByteView(tagged), signatureEnvelope()), signature));
}

TEST(ActualSnapshotSignature, Refusals) {
  test::CliEd25519Key key;
  auto keyBytes = key.SeedAndPublic();
  struct tc {
    std::string name;
    msg body;
    void (*edit)(ControlEnvelope&) = nullptr;
    bool ok;
  };
  // Gives the table a callable for cases that leave the envelope alone, as the loop calls edit
  // without a null test.
  auto none = [](ControlEnvelope&) {};
  // One instance more than the ten that actualSnapshotBody accepts, while the entries themselves
  // are valid.
  msg elevenInstances = msg().v(1, 9);
  for (int i = 0; i < 11; ++i) elevenInstances.m(2, actualInstance());
  elevenInstances.v(11, 2).v(12, 4);
  // The minor 5 case leaves out field 12 on purpose: with it, the sequence rule would refuse the
  // payload as well and hide whether the minor itself is checked. The same payload is accepted at
  // minor 6.
  const std::vector<tc> cases = {
      {"plain", signaturePayload(), none, true},
      {"already signed", signaturePayload([](msg& m) { m.s(10, std::string(64, 's')); }), none, false},
      {"no version", msg().v(1, 9).m(2, actualInstance()).v(12, 4), none, false},
      {"version 1", msg().v(1, 9).v(11, 1).v(12, 4), none, false},
      {"11 instances", elevenInstances, none, false},
      {"instance with field 6", signaturePayload([](msg& m) { m.m(2, actualInstance().v(6, 1)); }), none, false},
      {"running instance with a run", signaturePayload([](msg& m) { m.m(2, actualInstance().s(10, std::string(32, 'r'))); }), none, true},
      {"stopped instance with a run",
       signaturePayload([](msg& m) { m.m(2, actualInstance("STOPPED").s(10, std::string(32, 'r'))); }), none, false},
      {"run under minor 30", signaturePayload([](msg& m) { m.m(2, actualInstance().s(10, std::string(32, 'r'))); }),
       [](ControlEnvelope& e) { e.ProtocolMinor = 30; }, false},
      {"field 13", signaturePayload([](msg& m) { m.v(13, 1); }), none, false},
      {"kind 8", signaturePayload(), [](ControlEnvelope& e) { e.Kind = ControlFrameCommandResult; }, false},
      {"minor 5", msg().v(1, 9).v(11, 2), [](ControlEnvelope& e) { e.ProtocolMinor = 5; }, false},
      {"node differs from host", signaturePayload(), [](ControlEnvelope& e) { e.NodeID = "node-1"; }, false},
      {"sequence under minor 6", signaturePayload(), [](ControlEnvelope& e) { e.ProtocolMinor = 6; }, false},
      {"no sequence under minor 6", msg().v(1, 9).v(11, 2), [](ControlEnvelope& e) { e.ProtocolMinor = 6; }, true},
      {"no sequence under minor 7", msg().v(1, 9).v(11, 2), [](ControlEnvelope& e) { e.ProtocolMinor = 7; }, false},
  };
  for (const auto& c : cases) {
    ControlEnvelope e = signatureEnvelope();
    c.edit(e);
    auto got = SignActualSnapshotV2(ByteView(c.body.b), ByteView(keyBytes), e);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
  }
  // The first 32 bytes alone are refused, since the key must be the full private key size.
  msg body = signaturePayload();
  ControlBytes shortKey(keyBytes.begin(), keyBytes.begin() + 32);
  EXPECT_FALSE(SignActualSnapshotV2(ByteView(body.b), ByteView(shortKey), signatureEnvelope()));
}

}  // namespace
}  // namespace qb::gamehost
