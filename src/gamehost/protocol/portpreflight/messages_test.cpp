/*
 * Pins the wire form and the rules of the port check messages. Exact field numbers, order and
 * values are compared through a raw dump of the encoded bytes, and decodable messages are also
 * sent through encoder and decoder and compared. Rule tests start from a valid record and edit it,
 * while decoder tests start from valid bytes and append, cut or rebuild fields, since the encoders
 * refuse to produce such payloads. The shared constants and the two valid builders feed nearly all
 * of this, so a change to them also shifts the byte counts and expected dumps below.
 */
#include "gamehost/protocol/portpreflight/messages.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/wire/wire.h"
#include "support/protoc_raw.h"

namespace qb::gamehost::portpreflight {
namespace {

using encoding::Bytes;

// The 7 that opens the third group is the UUID version; the rule tests swap in a 4 there to get a
// refused ID.
const std::string kCheck = "01890a5d-ac96-774b-bcce-b302099a8057";
// Digest and revision use different letters, so an encoder or decoder that swapped the two fields
// would fail the comparisons.
const std::string kDigest(64, 'a');
const std::string kRevision(64, 'b');
// A whole number of milliseconds, so the deadline survives the trip through the wire unchanged.
const Time kDeadline = FromUnixMilli(1704067215000);

// Passes every Begin rule with one port and one source. Cases edit a fresh copy, so a refusal can
// be traced to the edit.
Begin validBegin() {
  Begin b;
  b.CheckID = kCheck;
  b.Deadline = kDeadline;
  b.AdapterRevision = kRevision;
  b.BundleDigest = kDigest;
  b.Ports = {{"GAME", "Game", "UDP", 27015, 27015}};
  b.Key = Bytes(32, 'k');
  b.SourceIPv4s = {"8.8.8.8"};
  return b;
}

// The pause flag is true, so the payload ends in a field 7 of value 1 and a decoder that ignored
// the field would fail the comparison. Two sources show that field 5 repeats.
TunnelBegin validTunnelBegin() {
  TunnelBegin b;
  b.CheckID = kCheck;
  b.Deadline = kDeadline;
  b.UDPPort = 41641;
  b.Key = Bytes(32, 'k');
  b.SourceIPv4s = {"1.1.1.1", "8.8.8.8"};
  b.AllowEnginePause = true;
  return b;
}

// The first argument is taken by value and extended, so the caller's payload stays intact and can
// be reused in the next case.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The payload without its last field, for payloads that end in a short
// varint field (the listener lease or the engine pause flag).
Bytes withoutTail(Bytes b, std::size_t n) {
  // n must match the encoded size of what is cut. The lease 15000 takes 3 bytes (1 of tag, 2 of
  // varint) and the pause flag 2, so 3 removes Begin's lease, 2 removes TunnelBegin's flag and 5
  // removes its lease and flag together.
  b.resize(b.size() - n);
  return b;
}

// The error of a failed decode; empty when it decoded.
template <typename T>
Error failure(const Result<T>& r) {
  // An unexpected success yields an empty Error, which does not match ErrWire or ErrTunnelWire, so
  // the calling check fails instead of reading an error that is not there.
  return r ? Error{} : r.error();
}

// Writes a single field past all message rules, which allows values and field numbers the encoders
// would not emit.
Bytes varintField(std::uint32_t n, std::uint64_t v) {
  Bytes out;
  wire::AppendVarintField(out, n, v);
  return out;
}

Bytes bytesField(std::uint32_t n, std::string_view v) {
  Bytes out;
  wire::AppendStringField(out, n, v);
  return out;
}

TEST(PortPreflightMessagesTest, BeginEncodesEveryFieldInOrderAndDecodesBack) {
  const Begin begin = validBegin();
  auto encoded = MarshalBegin(begin);
  ASSERT_TRUE(encoded);
  // The dump shows numbers instead of names, so it catches a renumbered or reordered field that a
  // round trip would miss, because encoder and decoder could change together.
  EXPECT_EQ(test::ProtocDecodeRaw(*encoded),
            "1: \"" + kCheck + "\"\n2: 1704067215000\n3: \"" + kRevision + "\"\n4: \"" + kDigest +
                "\"\n5 {\n  1: \"GAME\"\n  2: \"Game\"\n  3: \"UDP\"\n  4: 27015\n  5: 27015\n}\n6: \"" +
                std::string(32, 'k') + "\"\n7: \"8.8.8.8\"\n8: 15000\n");
  auto decoded = UnmarshalBegin(*encoded);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, begin);
}

TEST(PortPreflightMessagesTest, BeginRules) {
  // Each edit is meant to break one rule and leave the others satisfied. That is why the cases for
  // ports 65535 and 1023 set both port fields: changing one alone would trip the rule that they be
  // equal.
  const struct {
    const char* name;
    void (*edit)(Begin&) = nullptr;
    bool valid;
  } cases[] = {
      {"listen port 65535", [](Begin& b) { b.Ports[0].ListenPort = b.Ports[0].PublicPort = 65535; }, true},
      {"one key under TCP and UDP", [](Begin& b) { b.Ports.push_back({"GAME", "Game", "TCP", 27015, 27015}); }, true},
      {"label with U+200E", [](Begin& b) { b.Ports[0].PurposeLabel = "Game\u200E"; }, true},
      {"eight distinct sources",
       [](Begin& b) {
         b.SourceIPv4s.clear();
         for (int i = 1; i <= 8; ++i) b.SourceIPv4s.push_back("8.8.8." + std::to_string(i));
       },
       true},
      {"protocol in lower case", [](Begin& b) { b.Ports[0].Protocol = "tcp"; }, false},
      {"listen port 1023", [](Begin& b) { b.Ports[0].ListenPort = b.Ports[0].PublicPort = 1023; }, false},
      {"translated port", [](Begin& b) { b.Ports[0].PublicPort = 27016; }, false},
      {"purpose key of 129 bytes", [](Begin& b) { b.Ports[0].PurposeKey = std::string(129, 'K'); }, false},
      {"label with a tab", [](Begin& b) { b.Ports[0].PurposeLabel = "Ga\tme"; }, false},
      {"label with U+202E", [](Begin& b) { b.Ports[0].PurposeLabel = "Game\u202E"; }, false},
      {"label not UTF-8", [](Begin& b) { b.Ports[0].PurposeLabel = "Ga\xffme"; }, false},
      {"same key and protocol twice", [](Begin& b) { b.Ports.push_back({"GAME", "Other", "UDP", 27016, 27016}); },
       false},
      {"no ports", [](Begin& b) { b.Ports.clear(); }, false},
      {"33 ports",
       [](Begin& b) {
         b.Ports.clear();
         // The keys P0 to P32 differ, so the count of 33 is what gets refused and not a repeated
         // pair. All share port 2000, which no rule forbids.
         for (int i = 0; i < 33; ++i) b.Ports.push_back({"P" + std::to_string(i), "L", "TCP", 2000, 2000});
       },
       false},
      {"nine sources",
       [](Begin& b) {
         b.SourceIPv4s.clear();
         for (int i = 1; i <= 9; ++i) b.SourceIPv4s.push_back("8.8.8." + std::to_string(i));
       },
       false},
      {"duplicate source", [](Begin& b) { b.SourceIPv4s = {"8.8.8.8", "8.8.8.8"}; }, false},
      {"private source", [](Begin& b) { b.SourceIPv4s = {"10.0.0.1"}; }, false},
      {"source with a leading zero", [](Begin& b) { b.SourceIPv4s = {"8.8.8.08"}; }, false},
      {"no source", [](Begin& b) { b.SourceIPv4s.clear(); }, false},
      {"key of 31 bytes", [](Begin& b) { b.Key.pop_back(); }, false},
      {"check ID of version 4", [](Begin& b) { b.CheckID = "01890a5d-ac96-474b-bcce-b302099a8057"; }, false},
      {"check ID in upper case", [](Begin& b) { b.CheckID = "01890A5D-AC96-774B-BCCE-B302099A8057"; }, false},
      {"digest in upper case", [](Begin& b) { b.BundleDigest = std::string(64, 'A'); }, false},
      {"adapter revision of 63 digits", [](Begin& b) { b.AdapterRevision.pop_back(); }, false},
      {"deadline zero", [](Begin& b) { b.Deadline = Time{}; }, false},
  };
  for (const auto& tc : cases) {
    Begin begin = validBegin();
    tc.edit(begin);
    auto encoded = MarshalBegin(begin);
    // An expectation rather than an assertion, so one wrong case does not hide those after it.
    EXPECT_EQ(bool(encoded), tc.valid) << tc.name;
    if (encoded) {
      // Whatever the encoder accepts must decode to an equal record; this keeps the limits in the
      // decoder's walk from being tighter than the rules.
      auto decoded = UnmarshalBegin(*encoded);
      ASSERT_TRUE(decoded) << tc.name;
      EXPECT_EQ(*decoded, begin) << tc.name;
    } else {
      EXPECT_TRUE(Is(encoded.error(), ErrWire)) << tc.name;
    }
  }
}

TEST(PortPreflightMessagesTest, DecodersRefuseWhatTheWalkForbids) {
  // The untouched payloads serve as raw material for the cases and are decoded once more at the
  // end.
  const Bytes begin = *MarshalBegin(validBegin());
  const Bytes end = *MarshalEnd({kCheck, kDigest, "FINISHED"});
  const Bytes tunnel = *MarshalTunnelBegin(validTunnelBegin());
  // Takes off the lease, adds 32 ports to the one already there, and puts the lease back. The
  // lease has to return, or the payload would be refused for lacking it.
  Bytes ports33 = withoutTail(begin, 3);
  for (int i = 0; i < 32; ++i) {
    // Fields 1 to 5 form a complete valid port with its own key, which leaves the total of 33 as
    // the reason for refusal.
    Bytes port = concat(concat(bytesField(1, "P" + std::to_string(i)), bytesField(2, "L")), bytesField(3, "TCP"));
    port = concat(concat(port, varintField(4, 2000)), varintField(5, 2000));
    Bytes field;
    wire::AppendBytesField(field, 5, port);
    ports33 = concat(ports33, field);
  }
  ports33 = concat(ports33, varintField(8, 15000));
  Bytes key_field;
  // Holds the same 32 bytes as the key in the payload, so the second copy is refused for being
  // there and not for its content or length.
  wire::AppendBytesField(key_field, 6, Bytes(32, 'k'));

  // The tunnel flag selects the message family and its expected error. Within a family the start
  // of the name selects the decoder, so a new case for an End message must have a name beginning
  // with End or TunnelEnd; other names go to the Begin decoders.
  const struct {
    const char* name;
    Bytes payload;
    bool tunnel;
  } cases[] = {
      {"empty Begin", {}, false},
      {"Begin without field 8", withoutTail(begin, 3), false},
      {"Begin with lease 14999", concat(withoutTail(begin, 3), varintField(8, 14999)), false},
      {"Begin with field 9", concat(begin, varintField(9, 1)), false},
      {"Begin field 2 length-delimited", concat(begin, bytesField(2, "x")), false},
      {"Begin key twice", concat(begin, key_field), false},
      {"Begin with a 33rd port", ports33, false},
      {"Begin with a fixed64 field", concat(begin, Bytes{0x09, 0, 0, 0, 0, 0, 0, 0, 0}), false},
      {"Begin truncated", withoutTail(begin, 1), false},
      {"End field 1 twice", concat(end, bytesField(1, kCheck)), false},
      {"End with field 4", concat(end, bytesField(4, "x")), false},
      {"End reason in lower case",
       concat(concat(bytesField(1, kCheck), bytesField(2, kDigest)), bytesField(3, "finished")), false},
      {"TunnelBegin engine pause 2", concat(withoutTail(tunnel, 2), varintField(7, 2)), true},
      {"TunnelBegin without the lease", concat(withoutTail(tunnel, 5), varintField(7, 1)), true},
      {"TunnelBegin with a 9th source",
       [&] {
         TunnelBegin b = validTunnelBegin();
         b.SourceIPv4s.clear();
         for (int i = 1; i <= 8; ++i) b.SourceIPv4s.push_back("8.8.8." + std::to_string(i));
         Bytes raw = *MarshalTunnelBegin(b);
         return concat(raw, bytesField(5, "8.8.4.4"));
       }(),
       true},
      {"TunnelBegin over 1024 bytes", concat(tunnel, bytesField(8, std::string(1024, 'x'))), true},
      {"TunnelEnd empty", {}, true},
  };
  for (const auto& tc : cases) {
    if (tc.tunnel) {
      const bool is_end = std::string_view(tc.name).starts_with("TunnelEnd");
      Error err = is_end ? failure(UnmarshalTunnelEnd(tc.payload)) : failure(UnmarshalTunnelBegin(tc.payload));
      EXPECT_TRUE(Is(err, ErrTunnelWire)) << tc.name;
    } else {
      const bool is_end = std::string_view(tc.name).starts_with("End");
      Error err = is_end ? failure(UnmarshalEnd(tc.payload)) : failure(UnmarshalBegin(tc.payload));
      EXPECT_TRUE(Is(err, ErrWire)) << tc.name;
    }
  }
  // The same walk accepts the untouched payloads.
  EXPECT_TRUE(UnmarshalBegin(begin));
  EXPECT_TRUE(UnmarshalEnd(end));
  EXPECT_TRUE(UnmarshalTunnelBegin(tunnel));
}

TEST(PortPreflightMessagesTest, PublicIPv4) {
  const struct {
    const char* address;
    bool public_;
  } cases[] = {
      {"8.8.8.8", true},          {"1.1.1.1", true},          {"100.128.0.1", true},     {"172.32.0.1", true},
      {"198.20.0.1", true},       {"223.255.255.254", true},  {"100.64.1.1", false},     {"192.168.1.1", false},
      {"198.18.0.1", false},      {"198.19.255.255", false},  {"203.0.113.5", false},    {"255.255.255.255", false},
      {"0.0.0.0", false},         {"10.0.0.1", false},        {"127.0.0.1", false},      {"169.254.1.1", false},
      {"172.31.255.255", false},  {"192.0.0.8", false},       {"192.0.2.1", false},      {"192.31.196.1", false},
      {"192.52.193.1", false},    {"192.88.99.1", false},     {"192.175.48.1", false},   {"198.51.100.7", false},
      {"224.0.0.1", false},       {"240.0.0.1", false},       {"::ffff:8.8.8.8", false}, {"", false},
      {"8.8.8.08", false},        {"8.8.8", false},           {"8.8.8.8.", false},       {"8.8.8.256", false},
      {"2001:4860::8888", false}, {" 8.8.8.8", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(PublicIPv4(tc.address), tc.public_) << tc.address;
}

TEST(PortPreflightMessagesTest, AnswersAndTheirRules) {
  // The two ports differ in Bound alone, which must equal the answer's ready flag.
  const PreparedPort bound{"GAME", "UDP", 27015, true};
  const PreparedPort unbound{"GAME", "UDP", 27015, false};
  // The lease is tried at 15000, 15001 and 0, the edges of its range. Having no ports is refused
  // even when the answer is not ready.
  const struct {
    const char* name;
    Ready ready;
    bool valid;
  } ready_cases[] = {
      {"ready for 15000 ms", {kCheck, kDigest, true, "", 15000, {bound}, false}, true},
      {"ready for 15001 ms", {kCheck, kDigest, true, "", 15001, {bound}, false}, false},
      {"ready for 0 ms", {kCheck, kDigest, true, "", 0, {bound}, false}, false},
      {"ready with a reason", {kCheck, kDigest, true, "PUBLIC_PREFLIGHT_BUSY", 10, {bound}, false}, false},
      {"ready with clean-up", {kCheck, kDigest, true, "", 10, {bound}, true}, false},
      {"ready with an unbound port", {kCheck, kDigest, true, "", 10, {unbound}, false}, false},
      {"refused with clean-up", {kCheck, kDigest, false, "PUBLIC_PREFLIGHT_LISTEN_FAILED", 0, {unbound}, true}, true},
      {"refused with a lease", {kCheck, kDigest, false, "PUBLIC_PREFLIGHT_BUSY", 5, {unbound}, false}, false},
      {"refused with a lower-case reason", {kCheck, kDigest, false, "busy", 0, {unbound}, false}, false},
      {"no ports", {kCheck, kDigest, false, "PUBLIC_PREFLIGHT_BUSY", 0, {}, false}, false},
  };
  for (const auto& tc : ready_cases) {
    auto encoded = MarshalReady(tc.ready);
    EXPECT_EQ(bool(encoded), tc.valid) << tc.name;
    if (!encoded) {
      EXPECT_TRUE(Is(encoded.error(), ErrWire)) << tc.name;
    }
  }
  // Uses the first case, which must stay a valid one, as the result is dereferenced. Empty and
  // false values appear in the dump, so the encoder has to write them and not leave them out.
  EXPECT_EQ(test::ProtocDecodeRaw(*MarshalReady(ready_cases[0].ready)),
            "1: \"" + kCheck + "\"\n2: \"" + kDigest +
                "\"\n3: 1\n4: \"\"\n5: 15000\n6 {\n  1: \"GAME\"\n  2: \"UDP\"\n  3: 27015\n  4: 1\n}\n7: 0\n");

  // An end needs no reason, but one that is given must be upper case and at most 96 characters; 97
  // is the first refused length.
  EXPECT_TRUE(MarshalEnd({kCheck, kDigest, ""}));
  EXPECT_FALSE(MarshalEnd({kCheck, kDigest, "finished"}));
  EXPECT_FALSE(MarshalEnd({kCheck, kDigest, std::string(97, 'A')}));
  auto end = UnmarshalEnd(*MarshalEnd({kCheck, kDigest, "FINISHED"}));
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, (End{kCheck, kDigest, "FINISHED"}));

  // The flags differ, so swapping fields 3 and 4 would show up in the dump.
  auto closed = MarshalClosed({kCheck, kDigest, true, false, "PUBLIC_PREFLIGHT_CLEANUP_FAILED"});
  ASSERT_TRUE(closed);
  EXPECT_EQ(test::ProtocDecodeRaw(*closed), "1: \"" + kCheck + "\"\n2: \"" + kDigest +
                                                "\"\n3: 1\n4: 0\n5: \"PUBLIC_PREFLIGHT_CLEANUP_FAILED\"\n");
  EXPECT_FALSE(MarshalClosed({kCheck, "", true, true, ""}));
}

TEST(PortPreflightMessagesTest, TunnelMessages) {
  const TunnelBegin begin = validTunnelBegin();
  auto encoded = MarshalTunnelBegin(begin);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(test::ProtocDecodeRaw(*encoded), "1: \"" + kCheck + "\"\n2: 1704067215000\n3: 41641\n4: \"" +
                                                 std::string(32, 'k') +
                                                 "\"\n5: \"1.1.1.1\"\n5: \"8.8.8.8\"\n6: 15000\n7: 1\n");
  auto decoded = UnmarshalTunnelBegin(*encoded);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, begin);
  // A copy with one port below the allowed range, to see that the tunnel encoder reports its own
  // error and not the public one.
  TunnelBegin bad = begin;
  bad.UDPPort = 1023;
  EXPECT_TRUE(Is(MarshalTunnelBegin(bad).error(), ErrTunnelWire));

  // The cases pair flag, reason, pause and lease. A paused engine is fine in a ready answer and
  // with BIND_FAILED, but not with BUSY or ENGINE_ACTIVE, and a refusal must have a lease of 0.
  const struct {
    TunnelReady ready;
    bool valid;
  } ready_cases[] = {
      {{kCheck, true, "", false, 15000}, true},
      {{kCheck, true, "", true, 1}, true},
      {{kCheck, true, "", false, 0}, false},
      {{kCheck, true, "BUSY", false, 10}, false},
      {{kCheck, false, "BUSY", false, 0}, true},
      {{kCheck, false, "BUSY", true, 0}, false},
      {{kCheck, false, "BIND_FAILED", true, 0}, true},
      {{kCheck, false, "ENGINE_ACTIVE", true, 0}, false},
      {{kCheck, false, "PORT_MISMATCH", false, 0}, true},
      {{kCheck, false, "PORT_MISMATCH", false, 5}, false},
      {{kCheck, false, "", false, 0}, false},
  };
  for (const auto& tc : ready_cases) {
    EXPECT_EQ(bool(MarshalTunnelReady(tc.ready)), tc.valid)
        << tc.ready.Ready << " " << tc.ready.ReasonCode << " " << tc.ready.EnginePaused;
  }
  EXPECT_EQ(test::ProtocDecodeRaw(*MarshalTunnelReady({kCheck, false, "BIND_FAILED", true, 0})),
            "1: \"" + kCheck + "\"\n2: 0\n3: \"BIND_FAILED\"\n4: 1\n5: 0\n");

  // These are the two reasons the rules accept, each sent through encoder and decoder.
  for (const char* reason : {"FINISHED", "ABORTED"}) {
    auto end = UnmarshalTunnelEnd(*MarshalTunnelEnd({kCheck, reason}));
    ASSERT_TRUE(end) << reason;
    EXPECT_EQ(end->ReasonCode, reason);
  }
  EXPECT_FALSE(MarshalTunnelEnd({kCheck, ""}));
  // Built field by field, because MarshalTunnelEnd would refuse CANCELLED and the decoder would
  // not be reached.
  EXPECT_FALSE(UnmarshalTunnelEnd(concat(bytesField(1, kCheck), bytesField(2, "CANCELLED"))));

  // The reason must agree with the flags in both directions: a failed restore without a reason is
  // refused, and so is a full success with one.
  EXPECT_TRUE(MarshalTunnelClosed({kCheck, true, true, ""}));
  EXPECT_FALSE(MarshalTunnelClosed({kCheck, true, false, ""}));
  EXPECT_FALSE(MarshalTunnelClosed({kCheck, true, true, "CLEANUP_FAILED"}));
  auto closed = MarshalTunnelClosed({kCheck, true, false, "CLEANUP_FAILED"});
  ASSERT_TRUE(closed);
  EXPECT_EQ(test::ProtocDecodeRaw(*closed), "1: \"" + kCheck + "\"\n2: 1\n3: 0\n4: \"CLEANUP_FAILED\"\n");
}

}  // namespace
}  // namespace qb::gamehost::portpreflight
