#include "gamehost/protocol/control/envelope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/wire/wire.h"
#include "support/function_ref.h"
#include "support/protoc_raw.h"

namespace qb::gamehost {
namespace {

ControlEnvelope sample(ControlFrameKind kind = ControlFrameCommandReceipt, std::uint32_t minor = 31) {
  ControlEnvelope e;
  e.ProtocolMajor = 1;
  e.ProtocolMinor = minor;
  e.Kind = kind;
  e.HostID = "host-1";
  e.NodeID = "node.1";
  e.ConnectionID = kind == ControlFrameNodeHello ? "" : "conn:7";
  e.Sequence = 3;
  e.CumulativeACK = 4;
  e.GapNACKs = {5, 9};
  e.CredentialEpoch = 2;
  e.SentAt = FromUnixMilli(1714557600123);
  e.Payload = {0x08, 0x01};
  return e;
}

// A hand-built frame, field by field, for the cases an encoder never writes.
struct raw {
  ControlBytes b;
  raw& v(std::uint32_t n, std::uint64_t x) { return wire::AppendVarintField(b, n, x), *this; }
  raw& s(std::uint32_t n, std::string_view x) { return wire::AppendStringField(b, n, x), *this; }
  raw& fixed32(std::uint32_t n) { return wire::AppendFixed32Field(b, n, 7), *this; }
};

// A receipt frame (kind 6) in the encoder's field order; edit replaces the
// value of a header field (or leaves it out when it returns false), and extra
// fields go before the payload.
struct receiptFields {
  std::uint64_t major = 1, minor = 31, kind = 6, sequence = 1, ack = 0, epoch = 1, sentAt = 5;
  std::string host = "h", node = "n", connection = "c";
  bool withConnection = true, withSentAt = true;
  std::vector<std::uint64_t> gaps;
  void (*extra)(raw&) = nullptr;
  std::uint32_t payloadField = 25;
};

ControlBytes build(const receiptFields& f) {
  raw r;
  r.v(1, f.major).v(2, f.minor).v(3, f.kind).s(4, f.host).s(5, f.node);
  if (f.withConnection) r.s(6, f.connection);
  r.v(7, f.sequence).v(8, f.ack);
  for (auto g : f.gaps) r.v(9, g);
  r.v(10, f.epoch);
  if (f.withSentAt) r.v(11, f.sentAt);
  if (f.extra) f.extra(r);
  if (f.payloadField) r.s(f.payloadField, "");
  return r.b;
}

ControlBytes with(qb::test::FunctionRef<void(receiptFields&)> edit) {
  receiptFields f;
  edit(f);
  return build(f);
}

TEST(ControlEnvelope, RoundTripMatchesProtoc) {
  auto bytes = MarshalControlEnvelope(sample());
  ASSERT_TRUE(bytes) << bytes.error().Message();
  EXPECT_EQ(test::ProtocDecodeRaw(*bytes),
            "1: 1\n2: 31\n3: 6\n4: \"host-1\"\n5: \"node.1\"\n6: \"conn:7\"\n7: 3\n8: 4\n9: 5\n9: 9\n"
            "10: 2\n11: 1714557600123\n25 {\n  1: 1\n}\n");
  auto back = UnmarshalControlEnvelope(*bytes);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, sample());
}

TEST(ControlEnvelope, HelloCarriesEmptyConnectionField) {
  ControlEnvelope hello = sample(ControlFrameNodeHello);
  hello.Payload.clear();
  auto bytes = MarshalControlEnvelope(hello);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(test::ProtocDecodeRaw(*bytes),
            "1: 1\n2: 31\n3: 1\n4: \"host-1\"\n5: \"node.1\"\n6: \"\"\n7: 3\n8: 4\n9: 5\n9: 9\n10: 2\n"
            "11: 1714557600123\n20: \"\"\n");
  auto back = UnmarshalControlEnvelope(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, hello);
}

TEST(ControlEnvelope, EncoderRefusals) {
  struct tc {
    std::string name;
    void (*edit)(ControlEnvelope&) = nullptr;
  };
  const std::vector<tc> cases = {
      {"major 2", [](ControlEnvelope& e) { e.ProtocolMajor = 2; }},
      {"minor 36", [](ControlEnvelope& e) { e.ProtocolMinor = 36; }},
      {"kind 0", [](ControlEnvelope& e) { e.Kind = ControlFrameUnspecified; }},
      {"kind 45", [](ControlEnvelope& e) { e.Kind = static_cast<ControlFrameKind>(45); }},
      {"kind 22 at minor 7",
       [](ControlEnvelope& e) { e.Kind = ControlFramePlayerListRequest, e.ProtocolMinor = 7; }},
      {"sequence 0", [](ControlEnvelope& e) { e.Sequence = 0; }},
      {"epoch 0", [](ControlEnvelope& e) { e.CredentialEpoch = 0; }},
      {"zero time", [](ControlEnvelope& e) { e.SentAt = Time{}; }},
      {"bad host", [](ControlEnvelope& e) { e.HostID = "-h"; }},
      {"empty node", [](ControlEnvelope& e) { e.NodeID = ""; }},
      {"no connection", [](ControlEnvelope& e) { e.ConnectionID = ""; }},
      {"hello with connection", [](ControlEnvelope& e) { e.Kind = ControlFrameNodeHello; }},
      {"payload over the cap", [](ControlEnvelope& e) { e.Payload.assign(262145, 0); }},
      {"whole over the cap", [](ControlEnvelope& e) { e.Payload.assign(262144, 0); }},
  };
  for (const auto& c : cases) {
    ControlEnvelope e = sample();
    c.edit(e);
    auto got = MarshalControlEnvelope(e);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(Is(got.error(), ErrInvalidControlFrame)) << c.name;
  }
  // Unchecked on the way out: the session owns its gap list.
  ControlEnvelope gaps = sample();
  gaps.GapNACKs = {9, 5};
  EXPECT_TRUE(MarshalControlEnvelope(gaps));
}

TEST(ControlEnvelope, MinimumMinors) {
  struct tc {
    ControlFrameKind kind;
    std::uint32_t minor;
    bool ok;
  };
  const std::vector<tc> cases = {
      {ControlFramePlayerListRequest, 7, false},  {ControlFramePlayerListRequest, 8, true},
      {ControlFrameStorageRootCandidatesRequest, 12, false},
      {ControlFrameGameEnvironmentRequest, 17, false}, {ControlFrameHostSystemMetrics, 20, false},
      {ControlFrameInstanceConsoleRequest, 23, false}, {ControlFramePublicPortPreflightBegin, 24, false},
      {ControlFrameTunnelPortCheckBegin, 29, false},   {ControlFrameTunnelPortCheckClosed, 30, true},
      {ControlFrameInstancePlayerCountObservation, 30, false},
      {ControlFrameInstancePlayerCountObservation, 31, true},
      {ControlFrameModControlChunk, 31, false},        {ControlFrameModDispatchProof, 32, true},
      {ControlFrameBackupRepositoryInventory, 0, true}, {ControlFrameServerWelcome, 0, true},
      {ControlFrameCommandSequenceTombstoneBatch, 35, true}, {ControlFrameServerWelcome, 36, false},
  };
  for (const auto& c : cases) {
    ControlEnvelope e = sample(c.kind, c.minor);
    auto bytes = MarshalControlEnvelope(e);
    EXPECT_EQ(bytes.has_value(), c.ok) << c.kind << " minor " << c.minor;
    if (!bytes || c.kind == ControlFrameBackupRepositoryInventory) continue;
    auto back = UnmarshalControlEnvelope(*bytes);
    ASSERT_TRUE(back) << c.kind;
    EXPECT_EQ(*back, e);
  }
}

TEST(ControlEnvelope, DecoderTable) {
  struct tc {
    std::string name;
    ControlBytes bytes;
    bool ok;
  };
  auto asHello = [](receiptFields& f) { f.kind = 1, f.connection = "", f.payloadField = 20; };
  const std::vector<tc> cases = {
      {"plain receipt", with([](receiptFields&) {}), true},
      {"hello with empty connection after kind", with(asHello), true},
      {"hello without connection field", with([&](receiptFields& f) { asHello(f), f.withConnection = false; }), true},
      {"hello with empty connection before kind",
       [] {
         raw r;
         r.v(1, 1).v(2, 31).s(6, "").v(3, 1).s(4, "h").s(5, "n").v(7, 1).v(10, 1).v(11, 5).s(20, "");
         return r.b;
       }(),
       false},
      {"hello with a connection", with([&](receiptFields& f) { asHello(f), f.connection = "c"; }), false},
      {"receipt with empty connection", with([](receiptFields& f) { f.connection = ""; }), false},
      {"receipt without connection", with([](receiptFields& f) { f.withConnection = false; }), false},
      {"payload of another kind", with([](receiptFields& f) { f.kind = 2, f.payloadField = 20; }), false},
      {"no payload field", with([](receiptFields& f) { f.payloadField = 0; }), false},
      {"empty payload in the right field", with([](receiptFields& f) { f.kind = 2, f.payloadField = 21; }), true},
      {"two payload fields", with([](receiptFields& f) { f.extra = [](raw& r) { r.s(26, ""); }; }), false},
      {"payload as varint",
       with([](receiptFields& f) { f.payloadField = 0, f.extra = [](raw& r) { r.v(25, 1); }; }), false},
      {"kind 24 inbound", with([](receiptFields& f) { f.kind = 24, f.payloadField = 43; }), false},
      {"field 43 skipped", with([](receiptFields& f) { f.extra = [](raw& r) { r.s(43, "x"); }; }), true},
      {"unknown field 15 twice", with([](receiptFields& f) { f.extra = [](raw& r) { r.v(15, 1).v(15, 1); }; }), false},
      {"unknown field 15 once", with([](receiptFields& f) { f.extra = [](raw& r) { r.fixed32(15); }; }), true},
      {"unknown field 70 thrice",
       with([](receiptFields& f) { f.extra = [](raw& r) { r.v(70, 1).s(70, "x").fixed32(70); }; }), true},
      {"repeated sequence", with([](receiptFields& f) { f.extra = [](raw& r) { r.v(7, 2); }; }), false},
      {"gaps 5 9 over ack 4", with([](receiptFields& f) { f.ack = 4, f.gaps = {5, 9}; }), true},
      {"gaps 5 5", with([](receiptFields& f) { f.gaps = {5, 5}; }), false},
      {"gaps descending", with([](receiptFields& f) { f.gaps = {9, 5}; }), false},
      {"gap at the ack", with([](receiptFields& f) { f.ack = 4, f.gaps = {4}; }), false},
      {"64 gaps", with([](receiptFields& f) { for (std::uint64_t i = 1; i <= 64; ++i) f.gaps.push_back(i); }), true},
      {"65 gaps", with([](receiptFields& f) { for (std::uint64_t i = 1; i <= 65; ++i) f.gaps.push_back(i); }), false},
      {"major 2^32+1", with([](receiptFields& f) { f.major = (1ull << 32) + 1; }), false},
      {"major 2", with([](receiptFields& f) { f.major = 2; }), false},
      {"minor 36", with([](receiptFields& f) { f.minor = 36; }), false},
      {"kind 45", with([](receiptFields& f) { f.kind = 45, f.payloadField = 64; }), false},
      {"kind 22 at minor 7", with([](receiptFields& f) { f.kind = 22, f.minor = 7, f.payloadField = 41; }), false},
      {"kind 22 at minor 8", with([](receiptFields& f) { f.kind = 22, f.minor = 8, f.payloadField = 41; }), true},
      {"kind as bytes",
       [] {
         raw r;
         r.v(1, 1).v(2, 31).s(3, "x").s(4, "h").s(5, "n").s(6, "c").v(7, 1).v(10, 1).v(11, 5).s(25, "");
         return r.b;
       }(),
       false},
      {"no sent time", with([](receiptFields& f) { f.withSentAt = false; }), false},
      {"sent time 0", with([](receiptFields& f) { f.sentAt = 0; }), true},
      {"sent time 2^63", with([](receiptFields& f) { f.sentAt = 1ull << 63; }), false},
      {"sent time 2^63-1", with([](receiptFields& f) { f.sentAt = (1ull << 63) - 1; }), true},
      {"host of 128 bytes", with([](receiptFields& f) { f.host = std::string(128, 'a'); }), true},
      {"host of 129 bytes", with([](receiptFields& f) { f.host = std::string(129, 'a'); }), false},
      {"host not stable", with([](receiptFields& f) { f.host = "h/1"; }), false},
      {"empty node", with([](receiptFields& f) { f.node = ""; }), false},
      {"sequence 0", with([](receiptFields& f) { f.sequence = 0; }), false},
      {"epoch 0", with([](receiptFields& f) { f.epoch = 0; }), false},
      {"truncated payload",
       [] {
         auto b = with([](receiptFields&) {});
         b.back() = 0x05;
         return b;
       }(),
       false},
      {"malformed tag", [] { auto b = with([](receiptFields&) {}); b.push_back(0x80); return b; }(), false},
      {"empty input", {}, false},
      {"over the cap", ControlBytes(262145, 0), false},
  };
  for (const auto& c : cases) {
    auto got = UnmarshalControlEnvelope(ByteView(c.bytes));
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (!got) {
      EXPECT_TRUE(Is(got.error(), ErrInvalidControlFrame)) << c.name;
    }
  }
}

TEST(ControlEnvelope, DecodedValues) {
  auto got = UnmarshalControlEnvelope(ByteView(with([](receiptFields& f) { f.sentAt = 0; })));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->SentAt, FromUnixMilli(0));
  // Beyond what a Time can hold stays in the far future.
  got = UnmarshalControlEnvelope(ByteView(with([](receiptFields& f) { f.sentAt = (1ull << 63) - 1; })));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->SentAt, Time::max());
}

TEST(ControlFields, WalkAndShape) {
  // An empty message calls nothing.
  int calls = 0;
  auto count = [&](std::uint32_t, WireType, ByteView, std::uint64_t) -> Error { return ++calls, Error{}; };
  EXPECT_FALSE(consumeControlMessage({}, count));
  EXPECT_EQ(calls, 0);

  // A fixed32 field is skipped and passed on without a value.
  raw r;
  r.fixed32(3).v(1, 9);
  std::vector<std::pair<std::uint32_t, WireType>> got;
  EXPECT_FALSE(consumeControlMessage(ByteView(r.b), [&](std::uint32_t n, WireType t, ByteView b, std::uint64_t v) -> Error {
    if (n == 3) {
      EXPECT_TRUE(b.empty() && v == 0);
    }
    got.emplace_back(n, t);
    return {};
  }));
  EXPECT_EQ(got, (std::vector<std::pair<std::uint32_t, WireType>>{{3, WireType::Fixed32}, {1, WireType::Varint}}));

  // A callback's own error comes back unchanged.
  const Error mine = Error::New("mine");
  EXPECT_TRUE(Is(consumeControlMessage(ByteView(r.b), [&](auto...) { return mine; }), mine));
  ControlBytes bad{0x0a, 0x05, 0x01};
  EXPECT_TRUE(Is(consumeControlMessage(ByteView(bad), count), ErrInvalidControlFrame));

  controlMessageShape shape({{1, WireType::Varint}, {2, WireType::Bytes}}, {2});
  EXPECT_FALSE(shape.accept(1, WireType::Varint));
  EXPECT_TRUE(Is(shape.accept(1, WireType::Varint), ErrInvalidControlFrame));
  EXPECT_FALSE(shape.accept(2, WireType::Bytes));
  EXPECT_FALSE(shape.accept(2, WireType::Bytes));
  EXPECT_TRUE(Is(shape.accept(2, WireType::Varint), ErrInvalidControlFrame));
  EXPECT_TRUE(Is(shape.accept(3, WireType::Varint), ErrInvalidControlFrame));

  ControlBytes lv{0x03, 'a', 'b', 'c', 0x09};
  auto split = consumeControlBytes(ByteView(lv), WireType::Bytes);
  ASSERT_TRUE(split);
  EXPECT_EQ(encoding::AsText(split->first), "abc");
  EXPECT_EQ(split->second.size(), 1u);
  EXPECT_FALSE(consumeControlBytes(ByteView(lv), WireType::Varint));
  ControlBytes shortLV{0x05, 'a'};
  EXPECT_FALSE(consumeControlBytes(ByteView(shortLV), WireType::Bytes));

  EXPECT_EQ(test::ProtocDecodeRaw(marshalControlProtocolVersion({1, 0})), "1: 1\n2: 0\n");
}

}  // namespace
}  // namespace qb::gamehost
