/*
 * Checks the signing of actual state snapshots from both sides. One test rebuilds the signed input
 * by hand and has the signature verified outside the signer, and the other runs a table of bodies
 * and envelopes that must be accepted or refused. Small builders assemble the wire bytes field by
 * field, so a case can hold field combinations that a regular encoder might not produce.
 */
#include "gamehost/control/actual_signature.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/wire/wire.h"
#include "gamehost/control/node_frames.h"
#include "support/ed25519_cli.h"

namespace qb::gamehost {
namespace {

// Appends fields in call order without checking or sorting them. Each method returns the message
// itself, so calls can be chained.
struct msg {
  ControlBytes b;
  msg& v(std::uint32_t n, std::uint64_t x) { return wire::AppendVarintField(b, n, x), *this; }
  msg& s(std::uint32_t n, std::string_view x) { return wire::AppendStringField(b, n, x), *this; }
  msg& m(std::uint32_t n, const msg& x) { return wire::AppendBytesField(b, n, ByteView(x.b)), *this; }
};

msg instance(std::string state = "RUNNING") {
  return msg().s(1, "inst-1").v(2, 3).s(3, state).s(4, "HEALTHY").v(5, 1714557600000);
}

// Runs extra after the first instance and before field 11, so a further instance or a field 10
// keeps the field numbers ascending.
msg payload(const std::function<void(msg&)>& extra = nullptr) {
  msg m = msg().v(1, 9).m(2, instance());
  if (extra) extra(m);
  return m.v(11, 2).v(12, 4);
}

// The defaults form an accepted envelope: host and node are equal, and minor 31 allows instances
// that carry a run. Cases change one property at a time.
ControlEnvelope envelope(std::uint32_t minor = 31) {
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
  msg body = payload();
  auto got = SignActualSnapshotV2(ByteView(body.b), ByteView(keyBytes), envelope());
  ASSERT_TRUE(got) << got.error().Message();
  // The signed result is the untouched body plus one field: a byte each for tag and length, then
  // the 64-byte Ed25519 signature, 66 in all.
  ASSERT_EQ(got->size(), body.b.size() + 66);
  EXPECT_TRUE(std::equal(body.b.begin(), body.b.end(), got->begin()));
  // The signature covers the signing tag, a zero byte and the body, bound to the envelope by
  // nodeFrameSigningInput. Tag and zero byte together take 39 bytes.
  ControlBytes tagged(actualSnapshotSigningTag.begin(), actualSnapshotSigningTag.end());
  tagged.push_back(0);
  tagged.insert(tagged.end(), body.b.begin(), body.b.end());
  ASSERT_EQ(tagged.size(), 39 + body.b.size());
  ByteView signature = ByteView(*got).subspan(body.b.size() + 2);
  EXPECT_TRUE(test::CliEd25519Verify(key.PublicKey(), nodeFrameSigningInput(ByteView(tagged), envelope()), signature));
}

TEST(ActualSnapshotSignature, Refusals) {
  test::CliEd25519Key key;
  auto keyBytes = key.SeedAndPublic();
  struct tc {
    std::string name;
    msg body;
    std::function<void(ControlEnvelope&)> edit;
    bool ok;
  };
  auto none = [](ControlEnvelope&) {};
  // Differs from the accepted plain body just in the number of instances, eleven instead of one.
  msg elevenInstances = msg().v(1, 9);
  for (int i = 0; i < 11; ++i) elevenInstances.m(2, instance());
  elevenInstances.v(11, 2).v(12, 4);
  // Neighboring rows mark the limits. A run passes under minor 31 but not under 30, and for a
  // running instance but not a stopped one. The body without field 12 is accepted under minor 6
  // and refused under 7, while a body with that field is refused under 6.
  const std::vector<tc> cases = {
      {"plain", payload(), none, true},
      {"already signed", payload([](msg& m) { m.s(10, std::string(64, 's')); }), none, false},
      {"no version", msg().v(1, 9).m(2, instance()).v(12, 4), none, false},
      {"version 1", msg().v(1, 9).v(11, 1).v(12, 4), none, false},
      {"11 instances", elevenInstances, none, false},
      {"instance with field 6", payload([](msg& m) { m.m(2, instance().v(6, 1)); }), none, false},
      {"running instance with a run", payload([](msg& m) { m.m(2, instance().s(10, std::string(32, 'r'))); }), none, true},
      {"stopped instance with a run",
       payload([](msg& m) { m.m(2, instance("STOPPED").s(10, std::string(32, 'r'))); }), none, false},
      {"run under minor 30", payload([](msg& m) { m.m(2, instance().s(10, std::string(32, 'r'))); }),
       [](ControlEnvelope& e) { e.ProtocolMinor = 30; }, false},
      {"field 13", payload([](msg& m) { m.v(13, 1); }), none, false},
      {"kind 8", payload(), [](ControlEnvelope& e) { e.Kind = ControlFrameCommandResult; }, false},
      {"minor 5", msg().v(1, 9).v(11, 2), [](ControlEnvelope& e) { e.ProtocolMinor = 5; }, false},
      {"node differs from host", payload(), [](ControlEnvelope& e) { e.NodeID = "node-1"; }, false},
      {"sequence under minor 6", payload(), [](ControlEnvelope& e) { e.ProtocolMinor = 6; }, false},
      {"no sequence under minor 6", msg().v(1, 9).v(11, 2), [](ControlEnvelope& e) { e.ProtocolMinor = 6; }, true},
      {"no sequence under minor 7", msg().v(1, 9).v(11, 2), [](ControlEnvelope& e) { e.ProtocolMinor = 7; }, false},
  };
  for (const auto& c : cases) {
    // A fresh envelope for each case keeps one edit from leaking into the next.
    ControlEnvelope e = envelope();
    c.edit(e);
    auto got = SignActualSnapshotV2(ByteView(c.body.b), ByteView(keyBytes), e);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
  }
  msg body = payload();
  // Half of the key bytes, without the public part, must be refused even though body and envelope
  // are valid.
  ControlBytes shortKey(keyBytes.begin(), keyBytes.begin() + 32);
  EXPECT_FALSE(SignActualSnapshotV2(ByteView(body.b), ByteView(shortKey), envelope()));
}

}  // namespace
}  // namespace qb::gamehost
