#include "gamehost/protocol/control/signed_documents.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/wire/wire.h"
#include "gamehost/protocol/control/control_test_wire_message.h"
#include "support/ed25519_cli.h"

namespace qb::gamehost {
namespace {

using namespace std::chrono_literals;

const std::uint64_t kNowMs = 1714557600000;
const Time kNow = FromUnixMilli(kNowMs);

using fixtures::msg;

ControlEnvelope envelopeOf(ControlFrameKind kind, const msg& payload) {
  ControlEnvelope e;
  e.ProtocolMajor = 1;
  e.ProtocolMinor = 32;
  e.Kind = kind;
  e.HostID = "host-1";
  e.NodeID = "node-1";
  e.ConnectionID = "conn-1";
  e.Sequence = 1;
  e.CredentialEpoch = 1;
  e.SentAt = FromUnixMilli(1);
  e.Payload = payload.b;
  return e;
}

struct occurrenceFields {
  std::string id = "occ-1", action = "UPDATE_GAME";
  std::uint64_t at = kNowMs + 60000, deadline = kNowMs + 60000 + 3600000, revision = 4;
  bool destructive = true, allowStop = true, restartAfter = true;
  bool withRestartAfter = true;
};

msg occurrence(const occurrenceFields& f) {
  ScheduledControlOccurrence o;
  o.Action = f.action;
  o.InstanceID = "inst-1";
  o.Destructive = f.destructive;
  o.AllowStop = f.allowStop;
  o.RestartAfter = f.restartAfter;
  auto digest = scheduledActionSHA256(o);
  msg m;
  m.s(1, f.id).s(2, "sched-1").v(3, f.revision).v(4, f.at).v(5, f.deadline).s(6, f.action).s(7, "inst-1");
  m.m(8, msg{ControlBytes(digest.begin(), digest.end())}).v(9, 0).v(10, f.destructive).v(11, f.allowStop);
  if (f.withRestartAfter) m.v(12, f.restartAfter);
  return m;
}

msg occurrenceWith(void (*edit)(occurrenceFields&)) {
  occurrenceFields f;
  edit(f);
  return occurrence(f);
}

class SignedDocumentsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { key_ = new test::CliEd25519Key(); }
  static void TearDownTestSuite() { delete key_; }
  static ByteView publicKey() { return ByteView(key_->PublicKey()); }
  // Appends the digest and the openssl signature of the bytes so far.
  static msg sign(msg body, std::uint32_t digestField) {
    auto digest = crypto::Sha256Sum(ByteView(body.b));
    auto signature = key_->Sign(body.b);
    body.m(digestField, msg{ControlBytes(digest.begin(), digest.end())});
    wire::AppendBytesField(body.b, digestField + 1, ByteView(signature));
    return body;
  }
  static test::CliEd25519Key* key_;
};
test::CliEd25519Key* SignedDocumentsTest::key_ = nullptr;

TEST(ScheduledOccurrence, ActionDigestMatchesIndependentJSON) {
  ScheduledControlOccurrence o;
  o.Action = "UPDATE_GAME";
  o.InstanceID = "inst-1";
  o.Destructive = true;
  o.AllowStop = true;
  o.RestartAfter = true;
  EXPECT_EQ(encoding::HexEncode(scheduledActionSHA256(o)),
            "417bf547fc7437b346d2e4a539ebfdc5224f9426a5e24ff2d16840b0c0335660");
}

TEST_F(SignedDocumentsTest, OccurrenceWindow) {
  auto window = [&](const std::vector<msg>& occurrences) {
    msg m;
    m.v(1, 4);
    for (const auto& o : occurrences) m.m(2, o);
    m.s(3, "control-1");
    return sign(m, 4);
  };
  msg one = occurrence({});
  msg two = occurrenceWith([](auto& f) { f.id = "occ-2", f.at += 1000, f.deadline += 1000; });

  auto got = UnmarshalOccurrenceWindow(envelopeOf(ControlFrameOccurrenceWindow, window({one, two})), publicKey(), kNow);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->Occurrences.size(), 2u);
  EXPECT_EQ(got->Occurrences[0].ScheduledAt, FromUnixMilli(kNowMs + 60000));
  EXPECT_EQ(got->SigningKeyID, "control-1");
  EXPECT_EQ(*signedDocumentKeyID(envelopeOf(ControlFrameOccurrenceWindow, window({one}))), "control-1");

  struct tc {
    std::string name;
    msg payload;
    bool ok;
  };
  msg reordered = msg().v(1, 4).m(2, one).s(3, "control-1").m(2, two);
  msg twiceOne = msg().v(1, 4).v(1, 4).m(2, one).s(3, "control-1");
  msg tampered = window({one});
  tampered.b[1] ^= 1;
  msg digestBeforeKey = [&] {
    msg m = msg().v(1, 4).m(2, one);
    auto digest = crypto::Sha256Sum(ByteView(m.b));
    m.m(4, msg{ControlBytes(digest.begin(), digest.end())}).s(3, "control-1");
    return m;
  }();
  const std::vector<tc> cases = {
      {"1, 2, 2, 3, 4, 5", window({one, two}), true},
      {"3 before the last 2", sign(reordered, 4), false},
      {"second field 1", sign(twiceOne, 4), false},
      {"changed revision byte", tampered, false},
      {"digest before key", digestBeforeKey, false},
      {"exactly 7 days ahead",
       window({occurrenceWith([](auto& f) { f.at = kNowMs + 604800000, f.deadline = f.at + 1; })}), true},
      {"7 days and 1 ms ahead",
       window({occurrenceWith([](auto& f) { f.at = kNowMs + 604800001, f.deadline = f.at + 1; })}), false},
      {"same time in increasing id order",
       window({one, occurrenceWith([](auto& f) { f.id = "occ-2"; })}), true},
      {"same time in decreasing id order",
       window({occurrenceWith([](auto& f) { f.id = "occ-2"; }), one}), false},
      {"same id at two times", window({one, occurrenceWith([](auto& f) { f.at += 1000, f.deadline += 1000; })}), false},
      {"restart after left out", window({occurrenceWith([](auto& f) { f.withRestartAfter = false, f.restartAfter = false; })}), false},
      {"restart after sent as 0", window({occurrenceWith([](auto& f) { f.restartAfter = false; })}), true},
      {"destructive backup",
       window({occurrenceWith([](auto& f) { f.action = "CREATE_BACKUP"; })}), false},
      {"backup",
       window({occurrenceWith([](auto& f) { f.action = "CREATE_BACKUP", f.destructive = false; })}), true},
      {"restart allowing stop",
       window({occurrenceWith([](auto& f) { f.action = "RESTART_INSTANCE", f.restartAfter = false; })}), false},
      {"deadline exactly two hours", window({occurrenceWith([](auto& f) { f.deadline = f.at + 7200000; })}), true},
      {"deadline two hours and 1 ms", window({occurrenceWith([](auto& f) { f.deadline = f.at + 7200001; })}), false},
      {"deadline at the scheduled time", window({occurrenceWith([](auto& f) { f.deadline = f.at; })}), false},
      {"occurrence of another revision", window({occurrenceWith([](auto& f) { f.revision = 5; })}), false},
      {"no occurrences", window({}), false},
  };
  for (const auto& c : cases) {
    auto r = UnmarshalOccurrenceWindow(envelopeOf(ControlFrameOccurrenceWindow, c.payload), publicKey(), kNow);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
  }
  test::CliEd25519Key other;
  EXPECT_FALSE(UnmarshalOccurrenceWindow(envelopeOf(ControlFrameOccurrenceWindow, window({one})),
                                         ByteView(other.PublicKey()), kNow));
  EXPECT_FALSE(UnmarshalOccurrenceWindow(envelopeOf(ControlFrameOccurrenceRevocation, window({one})), publicKey(), kNow));
}

TEST_F(SignedDocumentsTest, TombstoneBatch) {
  auto tomb = [](std::uint64_t seq) {
    return msg().v(1, seq).s(2, "cmd-" + std::to_string(seq)).v(3, 1).v(4, 2).v(5, kNowMs);
  };
  auto batch = [&](std::uint64_t first, std::uint64_t last, const std::vector<std::uint64_t>& seqs) {
    msg m;
    m.v(1, first).v(2, last);
    for (auto s : seqs) m.m(3, tomb(s));
    m.s(4, "control-1");
    return sign(m, 5);
  };
  auto got = UnmarshalCommandSequenceTombstoneBatch(envelopeOf(ControlFrameCommandSequenceTombstoneBatch,
                                                               batch(5, 7, {5, 6, 7})),
                                                    publicKey());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Tombstones[2], (CommandSequenceTombstone{7, "cmd-7", 1, 2, kNow}));
  EXPECT_TRUE(UnmarshalCommandSequenceTombstoneBatch(envelopeOf(ControlFrameModDispatchProbe, batch(5, 5, {5})),
                                                     publicKey()));
  std::vector<std::uint64_t> many;
  for (std::uint64_t i = 0; i < 65; ++i) many.push_back(5 + i);
  struct tc {
    std::string name;
    msg payload;
    bool ok;
  };
  const std::vector<tc> cases = {
      {"65 tombstones", batch(5, 69, many), false},
      {"numbered 5, 7, 6", batch(5, 7, {5, 7, 6}), false},
      {"two for three sequences", batch(5, 7, {5, 6}), false},
      {"first 0", batch(0, 0, {0}), false},
      {"reason 4", [&] {
         msg m = msg().v(1, 5).v(2, 5).m(3, msg().v(1, 5).s(2, "c").v(3, 4).v(4, 2).v(5, 1)).s(4, "k");
         return sign(m, 5);
       }(), false},
      {"no tombstone time", [&] {
         msg m = msg().v(1, 5).v(2, 5).m(3, msg().v(1, 5).s(2, "c").v(3, 1).v(4, 2)).s(4, "k");
         return sign(m, 5);
       }(), false},
  };
  for (const auto& c : cases) {
    auto r = UnmarshalCommandSequenceTombstoneBatch(envelopeOf(ControlFrameCommandSequenceTombstoneBatch, c.payload),
                                                    publicKey());
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
  }
  EXPECT_FALSE(UnmarshalCommandSequenceTombstoneBatch(envelopeOf(ControlFrameCommandBatch, batch(5, 5, {5})),
                                                      publicKey()));
}

TEST(OccurrenceRevocation, Table) {
  std::vector<std::string> ids;
  for (int i = 0; i < 513; ++i) ids.push_back("occ-" + std::to_string(1000 + i));
  auto revocation = [](const std::vector<std::string>& list) {
    msg m = msg().s(1, "sched-1").v(2, 3);
    for (const auto& id : list) m.s(3, id);
    return m;
  };
  struct tc {
    std::string name;
    msg payload;
    bool ok;
  };
  const std::vector<tc> cases = {
      {"two increasing", revocation({"a", "b"}), true},
      {"decreasing", revocation({"b", "a"}), false},
      {"same twice", revocation({"a", "a"}), false},
      {"512", revocation(std::vector<std::string>(ids.begin(), ids.end() - 1)), true},
      {"513", revocation(ids), false},
      {"none", revocation({}), false},
      {"revision 0", msg().s(1, "sched-1").v(2, 0).s(3, "a"), false},
  };
  for (const auto& c : cases) {
    auto r = UnmarshalOccurrenceRevocation(envelopeOf(ControlFrameOccurrenceRevocation, c.payload));
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
  }
}

TEST(NodeUpgradeDirective, Table) {
  auto directive = [](std::string kind, ControlBytes manifest, bool goodDigest = true) {
    auto digest = crypto::Sha256Sum(ByteView(manifest));
    if (!goodDigest) digest[0] ^= 1;
    return msg()
        .s(1, "release-1")
        .s(2, kind)
        .m(3, msg{manifest})
        .m(4, msg{ControlBytes(digest.begin(), digest.end())})
        .s(5, "control-1")
        .s(6, std::string(64, 's'))
        .v(7, kNowMs)
        .s(8, "A")
        .s(8, "B")
        .v(9, 1)
        .v(10, 2);
  };
  struct tc {
    std::string name;
    msg payload;
    bool ok;
  };
  const std::vector<tc> cases = {
      {"valid", directive("PATCH", ControlBytes(10, 'm')), true},
      {"largest manifest", directive("MAJOR", ControlBytes(131072, 'm')), true},
      {"manifest of 131073 bytes", directive("MAJOR", ControlBytes(131073, 'm')), false},
      {"digest mismatch", directive("PATCH", ControlBytes(10, 'm'), false), false},
      {"lower-case kind", directive("patch", ControlBytes(10, 'm')), false},
      {"capabilities out of order", directive("PATCH", ControlBytes(10, 'm')).s(8, "A"), false},
  };
  for (const auto& c : cases) {
    auto r = UnmarshalNodeUpgradeDirective(envelopeOf(ControlFrameNodeUpgradeDirective, c.payload));
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
  }
}

}  // namespace
}  // namespace qb::gamehost
