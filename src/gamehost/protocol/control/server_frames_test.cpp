/*
 * Builds payloads field by field, wraps them in an envelope and checks which ones the server frame
 * decoders accept. The table tests pair a named payload with the expected verdict and try limits
 * on both sides, such as 5000 and 5001. For each of the three frame kinds, one decoded value is
 * also compared whole, and a good payload is tried under the wrong kind. The last test calls the
 * list checks directly.
 */
#include "gamehost/protocol/control/server_frames.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/wire/wire.h"
#include "gamehost/protocol/control/control_test_wire_message.h"

namespace qb::gamehost {
namespace {

using namespace std::chrono_literals;

using fixtures::msg;

// The default epoch equals the one in welcomeFields, because the welcome decoder compares the two.
// The notice and acknowledgement decoders do not read it.
ControlEnvelope envelopeOf(ControlFrameKind kind, const msg& payload, std::uint64_t epoch = 3) {
  ControlEnvelope e;
  e.ProtocolMajor = 1;
  e.ProtocolMinor = 31;
  e.Kind = kind;
  e.HostID = "h";
  e.NodeID = "n";
  e.ConnectionID = "c";
  e.Sequence = 1;
  e.CredentialEpoch = epoch;
  e.SentAt = FromUnixMilli(1);
  e.Payload = payload.b;
  return e;
}

msg protocolVersion(std::uint64_t major, std::uint64_t minor) { return msg().v(1, major).v(2, minor); }

// A welcome with every field; edit adds or replaces fields by rebuilding.
struct welcomeFields {
  // Together the defaults make an accepted welcome, so a case changes only what it is about.
  std::uint64_t serverTime = 1714557600123, epoch = 3, mode = 2, interval = 250;
  std::string nodeVersion = "1.2.0", timeState = "TRUSTED";
  std::vector<std::string> capabilities = {"MOD_MANAGEMENT_V1", "RELAY_POLICY_V1"};
  bool withInterval = true;
  void (*extra)(msg&) = nullptr;
};

msg welcome(const welcomeFields& f) {
  msg m;
  // The versions and the revision 9 are fixed here, and the Decodes test expects exactly these
  // values.
  m.v(1, f.serverTime).s(2, f.nodeVersion).m(3, protocolVersion(1, 30)).m(4, protocolVersion(2, 0)).v(5, f.epoch).v(6, 9).v(7, f.mode);
  for (const auto& c : f.capabilities) m.s(8, c);
  m.s(9, f.timeState);
  if (f.withInterval) m.v(10, f.interval);
  // Runs last, on the finished message, so it can append a second field 6 or an unknown field 11,
  // or clear the bytes for the empty payload case.
  if (f.extra) f.extra(m);
  return m;
}

// Every call starts from fresh defaults, so no case can affect another.
msg welcomeWith(void (*edit)(welcomeFields&)) {
  welcomeFields f;
  edit(f);
  return welcome(f);
}

TEST(ServerWelcome, Decodes) {
  auto got = UnmarshalServerWelcome(envelopeOf(ControlFrameServerWelcome, welcome({})));
  ASSERT_TRUE(got);
  // Values follow the member order of ServerControlWelcome: after the two versions, 3 is the
  // credential epoch, 9 the desired revision and 2 the reconcile mode.
  ServerControlWelcome want{FromUnixMilli(1714557600123), "1.2.0", {1, 30}, {2, 0}, 3, 9, 2,
                            {"MOD_MANAGEMENT_V1", "RELAY_POLICY_V1"}, "TRUSTED", 250ms};
  EXPECT_EQ(*got, want);
}

TEST(ServerWelcome, Table) {
  struct tc {
    std::string name;
    msg payload;
    bool ok;
  };
  // The mode above 2^32 is 4294967297, which would become the valid mode 1 if it were cut to 32
  // bits, so its refusal shows that the range is checked first. The case with field 5 as bytes is
  // written by hand, because welcomeFields can change values but not wire types.
  const std::vector<tc> cases = {
      {"capabilities decreasing", welcomeWith([](welcomeFields& f) { f.capabilities = {"B", "A"}; }), false},
      {"capability twice", welcomeWith([](welcomeFields& f) { f.capabilities = {"A", "A"}; }), false},
      {"capability with colon", welcomeWith([](welcomeFields& f) { f.capabilities = {"A:B"}; }), false},
      {"no capabilities", welcomeWith([](welcomeFields& f) { f.capabilities.clear(); }), true},
      {"interval 99", welcomeWith([](welcomeFields& f) { f.interval = 99; }), false},
      {"interval 100", welcomeWith([](welcomeFields& f) { f.interval = 100; }), true},
      {"interval 5000", welcomeWith([](welcomeFields& f) { f.interval = 5000; }), true},
      {"interval 5001", welcomeWith([](welcomeFields& f) { f.interval = 5001; }), false},
      {"no interval", welcomeWith([](welcomeFields& f) { f.withInterval = false; }), false},
      {"epoch 0", welcomeWith([](welcomeFields& f) { f.epoch = 0; }), false},
      {"epoch differs from envelope", welcomeWith([](welcomeFields& f) { f.epoch = 4; }), false},
      {"field 6 twice", welcomeWith([](welcomeFields& f) { f.extra = [](msg& m) { m.v(6, 1); }; }), false},
      {"unknown field 11", welcomeWith([](welcomeFields& f) { f.extra = [](msg& m) { m.v(11, 1); }; }), false},
      {"field 5 as bytes",
       msg().v(1, 1).s(2, "1").s(5, "x").v(7, 1).s(9, "TRUSTED").v(10, 100), false},
      {"mode 0", welcomeWith([](welcomeFields& f) { f.mode = 0; }), false},
      {"mode 4", welcomeWith([](welcomeFields& f) { f.mode = 4; }), false},
      {"mode above 2^32", welcomeWith([](welcomeFields& f) { f.mode = (1ull << 32) + 1; }), false},
      {"time state lower case", welcomeWith([](welcomeFields& f) { f.timeState = "trusted"; }), false},
      {"time untrusted", welcomeWith([](welcomeFields& f) { f.timeState = "TIME_UNTRUSTED"; }), true},
      {"server time 2^63", welcomeWith([](welcomeFields& f) { f.serverTime = 1ull << 63; }), false},
      {"node version of 64 characters", welcomeWith([](welcomeFields& f) { f.nodeVersion = std::string(64, '1'); }), true},
      {"node version of 65 characters", welcomeWith([](welcomeFields& f) { f.nodeVersion = std::string(65, '1'); }), false},
      {"node version of 64 non-ASCII characters",
       welcomeWith([](welcomeFields& f) {
         f.nodeVersion.clear();
         // These two bytes encode the single character U+00E9, so the version has 128 bytes but 64
         // characters and passes only under a limit on characters.
         for (int i = 0; i < 64; ++i) f.nodeVersion += "\xc3\xa9";
       }),
       true},
      {"node version with DEL", welcomeWith([](welcomeFields& f) { f.nodeVersion = "1\x7f"; }), false},
      {"empty node version", welcomeWith([](welcomeFields& f) { f.nodeVersion.clear(); }), false},
      {"empty payload",
       welcomeWith([](welcomeFields& f) { f.extra = [](msg& m) { m.b.clear(); }; }), false},
  };
  for (const auto& c : cases) {
    auto got = UnmarshalServerWelcome(envelopeOf(ControlFrameServerWelcome, c.payload));
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    // The error is read only when there is one; an accepted payload has none to inspect.
    if (!got) {
      EXPECT_TRUE(Is(got.error(), ErrInvalidControlFrame)) << c.name;
    }
  }
  // The right payload in another kind of envelope.
  EXPECT_FALSE(UnmarshalServerWelcome(envelopeOf(ControlFrameReconnectNotice, welcome({}))));
}

TEST(ServerFrames, ProtocolVersionMessage) {
  struct tc {
    std::string name;
    msg m;
    bool ok;
  };
  // A minor of 2^32 is the smallest value that no longer fits in 32 bits; cut short it would read
  // as 0, which is a valid minor.
  const std::vector<tc> cases = {
      {"major and minor", protocolVersion(1, 30), true},
      {"only major", msg().v(1, 1), true},
      {"major 0", protocolVersion(0, 30), false},
      {"no major", msg().v(2, 30), false},
      {"third field", protocolVersion(1, 30).v(3, 1), false},
      {"minor above 2^32", protocolVersion(1, 1ull << 32), false},
      {"major twice", msg().v(1, 1).v(1, 1), false},
  };
  for (const auto& c : cases) {
    auto got = decodeControlProtocolVersion(ByteView(c.m.b));
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
  }
  // A minor that was not sent decodes as 0. The temporary message lives until the whole expression
  // ends, so the view stays valid during the call.
  EXPECT_EQ(*decodeControlProtocolVersion(ByteView(msg().v(1, 1).b)), (ControlProtocolVersion{1, 0}));
}

TEST(ServerFrames, ReconnectNotice) {
  struct tc {
    std::string name;
    msg m;
    bool ok;
  };
  // The first case is used again after the loop, so it must stay first and stay valid. The bad
  // minimum protocol has major 0, which shows that a failure in the nested message refuses the
  // whole notice.
  const std::vector<tc> cases = {
      {"jitter 30000", msg().v(1, 5).v(2, 30000).s(3, "SERVER_DRAIN").m(4, protocolVersion(1, 31)), true},
      {"jitter 30001", msg().v(1, 5).v(2, 30001).s(3, "SERVER_DRAIN"), false},
      {"no jitter", msg().v(1, 5).s(3, "drain-1.x"), true},
      {"reason with colon", msg().v(1, 5).s(3, "a:b"), false},
      {"reason of 65 characters", msg().v(1, 5).s(3, std::string(65, 'a')), false},
      {"reason of 64 characters", msg().v(1, 5).s(3, std::string(64, 'a')), true},
      {"no reason", msg().v(1, 5), false},
      {"no deadline", msg().s(3, "R"), false},
      {"bad minimum protocol", msg().v(1, 5).s(3, "R").m(4, protocolVersion(0, 1)), false},
      {"deadline twice", msg().v(1, 5).v(1, 6).s(3, "R"), false},
  };
  for (const auto& c : cases) {
    auto got = UnmarshalReconnectNotice(envelopeOf(ControlFrameReconnectNotice, c.m));
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
  }
  auto got = UnmarshalReconnectNotice(envelopeOf(ControlFrameReconnectNotice, cases[0].m));
  ASSERT_TRUE(got);
  // The numbers match the first case: a deadline of 5 milliseconds, the largest accepted jitter,
  // and version 1.31 from the nested message.
  EXPECT_EQ(*got, (ControlReconnectNotice{FromUnixMilli(5), 30000ms, "SERVER_DRAIN", {1, 31}}));
  EXPECT_FALSE(UnmarshalReconnectNotice(envelopeOf(ControlFrameServerWelcome, cases[0].m)));
}

TEST(ServerFrames, CumulativeAcknowledgement) {
  // Appends n consecutive gaps to its own copy of the message. Starting at 5 with n = 64 gives 5
  // to 68, all above sequence 4, so the cases with 64 and 65 gaps differ only in their count.
  auto gaps = [](msg m, std::uint64_t from, int n) {
    for (int i = 0; i < n; ++i) m.v(2, from + i);
    return m;
  };
  struct tc {
    std::string name;
    msg m;
    bool ok;
  };
  // The first two cases are used again by index below, so their places matter. The case with a gap
  // ahead of the sequence field passes because gaps are compared only once the whole payload is
  // read.
  const std::vector<tc> cases = {
      {"plain", msg().v(1, 4).v(3, 9), true},
      {"gaps above", msg().v(1, 4).v(2, 5).v(2, 9).v(3, 9), true},
      {"gaps before the sequence field", msg().v(2, 5).v(1, 4).v(3, 9), true},
      {"64 gaps", gaps(msg().v(1, 4).v(3, 9), 5, 64), true},
      {"65 gaps", gaps(msg().v(1, 4).v(3, 9), 5, 65), false},
      {"gap equal to the sequence", msg().v(1, 4).v(2, 4).v(3, 9), false},
      {"gaps not increasing", msg().v(1, 4).v(2, 6).v(2, 6).v(3, 9), false},
      {"sequence 0", msg().v(1, 0).v(3, 9), false},
      {"no time", msg().v(1, 4), false},
      {"time as bytes", msg().v(1, 4).s(3, "x"), false},
  };
  for (const auto& c : cases) {
    auto got = UnmarshalCumulativeAcknowledgement(envelopeOf(ControlFrameCumulativeAcknowledgement, c.m));
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
  }
  auto got = UnmarshalCumulativeAcknowledgement(envelopeOf(ControlFrameCumulativeAcknowledgement, cases[1].m));
  ASSERT_TRUE(got);
  // Both gaps come back in the order sent, and 9 appears twice because it is also the
  // acknowledgement time.
  EXPECT_EQ(*got, (ControlCumulativeAcknowledgement{4, {5, 9}, FromUnixMilli(9)}));
  // The payload is the accepted plain case, so only the envelope's kind can cause the refusal.
  EXPECT_FALSE(UnmarshalCumulativeAcknowledgement(envelopeOf(ControlFrameCommandBatch, cases[0].m)));
}

TEST(ServerFrames, StrictLists) {
  EXPECT_TRUE(strictStableKeys({}));
  // Byte order puts capitals before small letters: "B" is 0x42 and "a" is 0x61, so this list
  // increases and the next one does not.
  EXPECT_TRUE(strictStableKeys({"A", "B", "a"}));
  EXPECT_FALSE(strictStableKeys({"a", "B"}));
  // A single entry has nothing before it to compare with, so the refusal comes from the entry
  // check itself.
  EXPECT_FALSE(strictStableKeys({""}));
  // The colon is allowed in these identifiers, while strictStableKeys refuses it.
  EXPECT_TRUE(strictIdentifiers({"a:1", "b.2"}));
  EXPECT_FALSE(strictIdentifiers({"b", "a"}));
  // Again one entry each, so order plays no part: a leading dot and a length of 129 are refused by
  // the identifier check.
  EXPECT_FALSE(strictIdentifiers({".a"}));
  EXPECT_FALSE(strictIdentifiers({std::string(129, 'a')}));
}

}  // namespace
}  // namespace qb::gamehost
