#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "base/crypto/random.h"
#include "base/crypto/x25519.h"
#include "base/sync/mutex.h"
#include "base/time/clock.h"
#include "tunneltransport/wireguard/allowed_ips.h"
#include "tunneltransport/wireguard/cookie.h"
#include "tunneltransport/wireguard/device.h"
#include "tunneltransport/wireguard/io_linux.h"
#include "tunneltransport/wireguard/messages.h"
#include "tunneltransport/wireguard/noise.h"
#include "tunneltransport/wireguard/replay.h"
#include "tunneltransport/wireguard/wireguard_test_keys.h"
#include "tunneltransport/wireguard/tunnel.h"
#include "support/freed_secret_scan.h"
#include "support/netns.h"
#include "support/run_command.h"

namespace qb::tunneltransport::wireguard {
namespace {

using namespace std::chrono_literals;
using crypto::Bytes;

netip::Prefix P(std::string_view s) { return netip::ParsePrefix(s).value(); }
netip::Addr A(std::string_view s) { return netip::ParseAddr(s).value(); }
netip::AddrPort AP(std::string_view s) { return netip::ParseAddrPort(s).value(); }

using testutil::NewPrivate;
using testutil::PublicOf;

// An IPv4 UDP packet from src to dst with the given payload.
Bytes Ipv4(std::string_view src, std::string_view dst, std::string_view payload) {
  Bytes p(28 + payload.size(), 0);
  p[0] = 0x45;
  std::size_t total = p.size();
  p[2] = static_cast<std::uint8_t>(total >> 8);
  p[3] = static_cast<std::uint8_t>(total);
  p[8] = 64;
  p[9] = 17;
  auto s = A(src).As4(), d = A(dst).As4();
  std::memcpy(&p[12], s.data(), 4);
  std::memcpy(&p[16], d.data(), 4);
  std::memcpy(&p[28], payload.data(), payload.size());
  return p;
}

TEST(ReplayWindow, EdgeCases) {
  const std::uint64_t W = ReplayWindow::kWindowSize;
  struct Step {
    std::uint64_t counter;
    bool accepted;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"first counter zero", {{0, true}, {0, false}}},
      {"in order", {{0, true}, {1, true}, {2, true}, {1, false}}},
      {"reordered inside the window", {{5, true}, {3, true}, {4, true}, {3, false}, {6, true}}},
      {"exactly the window behind", {{W, true}, {0, true}, {0, false}}},
      {"one past the window behind", {{W + 1, true}, {0, false}, {1, true}}},
      {"jump beyond the ring clears it", {{1, true}, {1000000, true}, {1, false}, {999999, true}, {1000000, false}}},
      {"block boundary", {{63, true}, {64, true}, {63, false}, {128, true}, {64, false}}},
      {"limit refused", {{kRejectAfterMessages - 1, true}, {kRejectAfterMessages, false}, {~std::uint64_t{0}, false}}},
      {"window slides past old bits",
       {{0, true}, {W + 64, true}, {64, true}, {W + 64 + 64, true}, {64, false}, {128 + 64, true}}},
  };
  for (const auto& c : cases) {
    ReplayWindow w;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(w.Accept(c.steps[i].counter), c.steps[i].accepted) << c.name << ", step " << i;
    }
  }
}

TEST(AllowedIps, LongestPrefixWins) {
  AllowedIps<int> t;
  t.Insert(P("10.0.0.0/8"), 1);
  t.Insert(P("10.1.0.0/16"), 2);
  t.Insert(P("10.1.2.3/32"), 3);
  t.Insert(P("0.0.0.0/0"), 4);
  t.Insert(P("fd00::/8"), 5);
  t.Insert(P("10.9.9.9/8"), 6);  // host bits ignored: replaces 10/8
  EXPECT_EQ(*t.Lookup(A("10.1.2.3")), 3);
  EXPECT_EQ(*t.Lookup(A("10.1.2.4")), 2);
  EXPECT_EQ(*t.Lookup(A("10.200.0.1")), 6);
  EXPECT_EQ(*t.Lookup(A("192.168.1.1")), 4);
  EXPECT_EQ(*t.Lookup(A("fd12::1")), 5);
  EXPECT_EQ(t.Lookup(A("fe80::1")), nullptr);
  t.RemoveValue(4);
  EXPECT_EQ(t.Lookup(A("192.168.1.1")), nullptr);
  auto of2 = t.PrefixesOf(2);
  ASSERT_EQ(of2.size(), 1u);
  EXPECT_EQ(of2[0].addr(), A("10.1.0.0"));
  EXPECT_EQ(of2[0].bits(), 16);
}

TEST(Messages, DecodersRefuseWrongSizesAndReservedBytes) {
  Initiation in;
  in.sender = 0x01020304;
  in.ephemeral[0] = 9;
  Bytes b(kInitiationSize);
  EncodeInitiation(in, std::span<std::uint8_t, kInitiationSize>(b.data(), kInitiationSize));
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[4], 0x04);  // little-endian sender
  auto back = DecodeInitiation(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sender, in.sender);
  EXPECT_EQ(back->ephemeral, in.ephemeral);
  Bytes longer = b;
  longer.push_back(0);
  EXPECT_FALSE(DecodeInitiation(longer));
  EXPECT_FALSE(DecodeInitiation(ByteView(b).first(kInitiationSize - 1)));
  Bytes reserved = b;
  reserved[2] = 1;
  EXPECT_FALSE(DecodeInitiation(reserved));
  EXPECT_FALSE(ClassifyMessage(reserved));
  EXPECT_FALSE(DecodeResponse(b));
  Bytes transport(kTransportMinSize - 1, 0);
  transport[0] = 4;
  EXPECT_FALSE(DecodeTransportHeader(transport));
  transport.push_back(0);
  EXPECT_TRUE(DecodeTransportHeader(transport));
}

TEST(Noise, HandshakeDerivesMatchingKeysAndRefusesStrangers) {
  auto a = Identity::FromPrivate(NewPrivate()).value();
  auto b = Identity::FromPrivate(NewPrivate()).value();
  Key psk{};
  psk[0] = 7;
  InitiatorState st;
  Time now = Time(std::chrono::seconds(1700000000));
  auto init = CreateInitiation(a, PeerKeys::For(b.public_key, psk), st, 11, now).value();
  auto consumed = ConsumeInitiation(b, init).value();
  EXPECT_EQ(consumed.remote_public, a.public_key);
  EXPECT_EQ(consumed.timestamp, Tai64n(now));
  auto [resp, kb] = CreateResponse(b, PeerKeys::For(a.public_key, psk), consumed, 22).value();
  auto ka = ConsumeResponse(a, PeerKeys::For(b.public_key, psk), st, resp).value();
  EXPECT_EQ(ka.send.bytes, kb.receive.bytes);
  EXPECT_EQ(ka.receive.bytes, kb.send.bytes);
  EXPECT_NE(ka.send.bytes, ka.receive.bytes);
  EXPECT_EQ(ka.remote_index, 22u);
  EXPECT_EQ(kb.remote_index, 11u);

  // A third identity cannot open an initiation meant for b.
  auto c = Identity::FromPrivate(NewPrivate()).value();
  EXPECT_TRUE(Is(ConsumeInitiation(c, init).error(), ErrHandshakeRefused));
  // A different pre-shared key makes the response fail to open.
  Key other_psk{};
  auto [resp2, kb2] = CreateResponse(b, PeerKeys::For(a.public_key, other_psk), consumed, 23).value();
  EXPECT_FALSE(ConsumeResponse(a, PeerKeys::For(b.public_key, psk), st, resp2));
  // Any altered byte of the encrypted parts is refused.
  Initiation bad = init;
  bad.encrypted_timestamp[3] ^= 1;
  EXPECT_FALSE(ConsumeInitiation(b, bad));
  // The static keys' secret made once (For with an identity) derives the
  // same keys as one made per handshake, whichever side made it.
  for (bool initiator_made : {false, true}) {
    for (bool responder_made : {false, true}) {
      InitiatorState s2;
      auto i2 = CreateInitiation(a, PeerKeys::For(b.public_key, psk, initiator_made ? &a : nullptr), s2, 12, now).value();
      const PeerKeys a_at_b = PeerKeys::For(a.public_key, psk, responder_made ? &b : nullptr);
      auto c2 = ConsumeInitiation(b, i2, [&](const Key& k) { return k == a.public_key ? &a_at_b : nullptr; }).value();
      auto [r2, kb3] = CreateResponse(b, a_at_b, c2, 24).value();
      auto ka3 = ConsumeResponse(a, PeerKeys::For(b.public_key, psk), s2, r2).value();
      EXPECT_EQ(ka3.send.bytes, kb3.receive.bytes) << initiator_made << responder_made;
      EXPECT_EQ(ka3.receive.bytes, kb3.send.bytes) << initiator_made << responder_made;
    }
  }
  EXPECT_TRUE(PeerKeys::For(b.public_key, psk, &a).static_static.has_value());
  EXPECT_FALSE(PeerKeys::For(b.public_key, psk).static_static.has_value());
  // A low-order static key has no such secret, and its handshakes are refused.
  const Key low_order{};  // the point 0
  EXPECT_FALSE(PeerKeys::For(low_order, psk, &a).static_static.has_value());
  InitiatorState s3;
  EXPECT_FALSE(CreateInitiation(a, PeerKeys::For(low_order, psk, &a), s3, 13, now));
  // TAI64N: 2^62 + 10 + seconds, then nanoseconds, big-endian.
  auto ts = Tai64n(Time(std::chrono::seconds(1) + std::chrono::nanoseconds(2)));
  EXPECT_EQ(ts, (Timestamp{0x40, 0, 0, 0, 0, 0, 0, 0x0b, 0, 0, 0, 2}));
}

TEST(Cookie, Mac1Mac2AndReply) {
  auto self = Identity::FromPrivate(NewPrivate()).value();
  auto peer = Identity::FromPrivate(NewPrivate()).value();
  CookieChecker checker(self);
  CookieGenerator gen(PeerKeys::For(self.public_key, {}));
  Time now = Time(std::chrono::seconds(1700000000));
  Bytes msg(kInitiationSize, 0x33);
  gen.AddMacs(msg, now);
  EXPECT_TRUE(checker.CheckMac1(msg));
  Bytes source = {1, 2, 3, 4, 0, 80};
  EXPECT_FALSE(checker.CheckMac2(msg, source, now));

  auto reply = checker.CreateReply(msg, 5, source, now, crypto::SystemRandom()).value();
  EXPECT_TRUE(gen.ConsumeReply(reply, now));
  EXPECT_TRUE(gen.HasCookie(now));
  gen.AddMacs(msg, now + 1s);
  EXPECT_TRUE(checker.CheckMac2(msg, source, now + 1s));
  EXPECT_FALSE(checker.CheckMac2(msg, Bytes{1, 2, 3, 4, 0, 81}, now + 1s));  // another sender's address
  EXPECT_FALSE(checker.CheckMac2(msg, source, now + kCookieRefreshTime));   // secret too old

  // MAC1 for another receiver does not verify here.
  CookieGenerator wrong(PeerKeys::For(peer.public_key, {}));
  wrong.AddMacs(msg, now);
  EXPECT_FALSE(checker.CheckMac1(msg));
  // A reply that does not answer our last MAC1 is refused.
  auto stale = checker.CreateReply(Bytes(kInitiationSize, 1), 5, source, now, crypto::SystemRandom()).value();
  EXPECT_FALSE(gen.ConsumeReply(stale, now));
}

// Two devices joined by an in-memory network: what one sends to the
// other's address is queued until Pump, and can be dropped or rewritten.
class Pair : public ::testing::Test {
 protected:
  struct Side : DeviceIo {
    std::deque<std::pair<netip::AddrPort, Bytes>> sent;
    std::vector<Bytes> delivered;
    // Runs on each delivered packet, as the kernel behind a TUN device
    // answers an echo request within the write that delivers it.
    std::function<void(ByteView)> on_deliver;
    // Set: the packets are left unsealed, in unsealed, as for a transport
    // that seals them on a thread of its own.
    bool seals_later = false;
    std::vector<UnsealedPacket> unsealed;
    void Send(std::span<const Outgoing> d) override {
      for (const auto& o : d) sent.emplace_back(o.to, Bytes(o.data.begin(), o.data.end()));
    }
    bool SealsLater() const override { return seals_later; }
    void SendUnsealed(std::span<const UnsealedPacket> p) override { unsealed.insert(unsealed.end(), p.begin(), p.end()); }
    void Deliver(std::span<const ByteView> p) override {
      for (auto v : p) {
        delivered.emplace_back(v.begin(), v.end());
        if (on_deliver) on_deliver(v);
      }
    }
  };

  void SetUp() override { Build({}); }

  void Build(Timing timing, std::size_t threshold = 128) {
    a_priv = NewPrivate();
    b_priv = NewPrivate();
    a = Device::New(clock, ia, {.private_key = a_priv, .timing = timing, .under_load_threshold = threshold}).value();
    b = Device::New(clock, ib, {.private_key = b_priv, .timing = timing, .under_load_threshold = threshold}).value();
    ASSERT_FALSE(a->SetPeer({.public_key = b->PublicKey(), .allowed_ips = {P("10.0.0.2/32")}, .endpoint = b_addr}));
    ASSERT_FALSE(b->SetPeer({.public_key = a->PublicKey(), .allowed_ips = {P("10.0.0.1/32")}}));
  }

  // Moves queued datagrams until none are left; returns how many moved.
  int Pump(int max_rounds = 20) {
    int moved = 0;
    for (int r = 0; r < max_rounds; ++r) {
      bool any = false;
      any |= Move(ia, *b, b_addr, a_from) > 0;
      any |= Move(ib, *a, a_addr, b_addr) > 0;
      if (!any) break;
      ++moved;
    }
    return moved;
  }

  int Move(Side& from, Device& to, const netip::AddrPort& to_addr, const netip::AddrPort& seen_from) {
    int n = 0;
    while (!from.sent.empty()) {
      auto [dst, bytes] = std::move(from.sent.front());
      from.sent.pop_front();
      if (drop || dst != to_addr) continue;
      Datagram d{seen_from, bytes};
      to.HandleDatagrams(std::span<Datagram>(&d, 1));
      ++n;
    }
    return n;
  }

  void SendFrom(Device& dev, const Bytes& ip) {
    Bytes buf(kHeadroom + ip.size() + kTailroom);
    std::memcpy(buf.data() + kHeadroom, ip.data(), ip.size());
    TunPacket pkt{buf, ip.size(), {}};
    dev.HandleTunPackets(std::span<TunPacket>(&pkt, 1));
  }

  ManualClock clock;
  Side ia, ib;
  Key a_priv, b_priv;
  std::unique_ptr<Device> a, b;
  netip::AddrPort a_addr = AP("192.0.2.1:51820");
  netip::AddrPort a_from = AP("192.0.2.1:51820");
  netip::AddrPort b_addr = AP("192.0.2.2:51820");
  bool drop = false;
};

// A transport that seals later gets the packets readied, unsealed, in
// the buffers it keeps; sealed then, they are what the peer opens.
TEST_F(Pair, PacketsTheTransportSealsLaterReachThePeer) {
  SendFrom(*a, Ipv4("10.0.0.1", "10.0.0.2", "over the handshake"));
  Pump();
  ASSERT_EQ(ib.delivered.size(), 1u);
  ia.seals_later = true;
  Bytes ip = Ipv4("10.0.0.1", "10.0.0.2", "sealed by the transport");
  Bytes buf(kHeadroom + ip.size() + kTailroom);
  std::memcpy(buf.data() + kHeadroom, ip.data(), ip.size());
  TunPacket pkt{buf, ip.size(), {}};
  a->HandleTunPackets(std::span<TunPacket>(&pkt, 1));
  EXPECT_TRUE(ia.sent.empty());
  ASSERT_EQ(ia.unsealed.size(), 1u);
  std::vector<Outgoing> sends;
  SealPackets(ia.unsealed, sends);
  ia.unsealed.clear();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].data.data(), pkt.datagram.data());
  EXPECT_EQ(sends[0].data.size(), pkt.datagram.size());
  ia.Send(sends);
  Pump();
  ASSERT_EQ(ib.delivered.size(), 2u);
  EXPECT_EQ(ib.delivered[1], ip);
}

TEST_F(Pair, DataBothWaysAfterHandshake) {
  Bytes ping = Ipv4("10.0.0.1", "10.0.0.2", "hello from a");
  SendFrom(*a, ping);  // held until the handshake completes
  EXPECT_EQ(ia.sent.size(), 1u);
  EXPECT_EQ(ia.sent.front().second.size(), kInitiationSize);
  Pump();
  ASSERT_EQ(ib.delivered.size(), 1u);
  EXPECT_EQ(ib.delivered[0], ping);
  EXPECT_TRUE(a->Peer(b->PublicKey())->has_session);
  // b learned a's endpoint from the handshake and answers.
  Bytes pong = Ipv4("10.0.0.2", "10.0.0.1", "and back from b");
  SendFrom(*b, pong);
  Pump();
  ASSERT_EQ(ia.delivered.size(), 1u);
  EXPECT_EQ(ia.delivered[0], pong);
  EXPECT_EQ(a->Counters().handshakes_completed, 1u);
  EXPECT_EQ(b->Counters().handshakes_completed, 1u);
  EXPECT_EQ(b->Peer(a->PublicKey())->endpoint, a_addr);
}

TEST_F(Pair, AnAnswerToTheFirstPacketLeavesAtOnceOnTheResponderSession) {
  // b answers the first packet while it is being delivered: the session
  // it confirms is current by then, so the answer is sent there and then,
  // and b starts no handshake of its own.
  Bytes pong = Ipv4("10.0.0.2", "10.0.0.1", "answer");
  std::size_t sent_within = 0;
  bool answered = false;
  ib.on_deliver = [&](ByteView) {
    if (std::exchange(answered, true)) return;
    std::size_t before = ib.sent.size();
    SendFrom(*b, pong);
    sent_within = ib.sent.size() - before;
  };
  SendFrom(*a, Ipv4("10.0.0.1", "10.0.0.2", "first"));
  Pump();
  EXPECT_EQ(sent_within, 1u);
  ASSERT_EQ(ia.delivered.size(), 1u);
  EXPECT_EQ(ia.delivered[0], pong);
  EXPECT_FALSE(b->Peer(a->PublicKey())->handshaking);
  EXPECT_EQ(a->Counters().handshakes_completed, 1u);
  EXPECT_EQ(b->Counters().handshakes_completed, 1u);
}

TEST_F(Pair, AChangedPrivateKeyHandshakesUnderTheNewKey) {
  // b's secret with a, made when a was added, is made again for b's new key.
  Key b_new = NewPrivate();
  ASSERT_FALSE(b->SetPrivateKey(b_new));
  a->RemovePeer(PublicOf(b_priv));
  ASSERT_FALSE(a->SetPeer({.public_key = PublicOf(b_new), .allowed_ips = {P("10.0.0.2/32")}, .endpoint = b_addr}));
  Bytes ping = Ipv4("10.0.0.1", "10.0.0.2", "after the new key");
  SendFrom(*a, ping);
  Pump();
  ASSERT_EQ(ib.delivered.size(), 1u);
  EXPECT_EQ(ib.delivered[0], ping);
  EXPECT_EQ(b->Counters().dropped_invalid, 0u);
}

// The device holds its key in its identity only: once the devices are
// gone, no freed block holds either private key, the replaced one included.
TEST_F(Pair, NoCopyOfAPrivateKeyIsFreedUnwiped) {
  if (!qb::test::FreedSecretScan::Available()) GTEST_SKIP() << "freed blocks are scanned in the AddressSanitizer build";
  const Key replacement = NewPrivate();
  std::vector<std::string> keys;
  for (const Key* k : std::initializer_list<const Key*>{&a_priv, &b_priv, &replacement}) {
    keys.emplace_back(k->begin(), k->end());
  }
  std::vector<qb::test::FreedSecretCopy> copies;
  {
    qb::test::FreedSecretScan scan(std::move(keys));
    SendFrom(*a, Ipv4("10.0.0.1", "10.0.0.2", "hello"));
    Pump();
    ASSERT_EQ(ib.delivered.size(), 1u);
    ASSERT_FALSE(a->SetPrivateKey(replacement));
    a.reset();
    b.reset();
    copies = scan.Stop();
  }
  EXPECT_TRUE(copies.empty()) << qb::test::DescribeCopies(copies);
}

TEST_F(Pair, InnerSourceOutsideAllowedIpsIsDropped) {
  SendFrom(*a, Ipv4("10.0.0.9", "10.0.0.2", "spoofed"));
  Pump();
  EXPECT_TRUE(ib.delivered.empty());
  EXPECT_GE(b->Counters().dropped_invalid, 1u);
}

TEST_F(Pair, ReplayedTransportAndInitiationAreRefused) {
  SendFrom(*a, Ipv4("10.0.0.1", "10.0.0.2", "x"));
  // Capture the initiation to replay later.
  Bytes initiation = ia.sent.front().second;
  Pump();
  SendFrom(*a, Ipv4("10.0.0.1", "10.0.0.2", "once"));
  Bytes transport = ia.sent.back().second;
  Pump();
  ASSERT_EQ(ib.delivered.size(), 2u);
  Datagram d{a_from, transport};
  b->HandleDatagrams(std::span<Datagram>(&d, 1));
  EXPECT_EQ(ib.delivered.size(), 2u);
  EXPECT_EQ(b->Counters().dropped_replay, 1u);

  clock.Advance(1s);
  Datagram di{a_from, initiation};
  b->HandleDatagrams(std::span<Datagram>(&di, 1));
  EXPECT_TRUE(ib.sent.empty());  // no response to a replayed initiation
  EXPECT_EQ(b->Counters().handshakes_completed, 1u);
}

TEST_F(Pair, WrongKeyIsRefused) {
  // b knows a different key for "a": a's initiation names no peer of b.
  ASSERT_FALSE(b->SetPeer({.public_key = PublicOf(NewPrivate()), .allowed_ips = {P("10.0.0.7/32")}}));
  b->RemovePeer(a->PublicKey());
  SendFrom(*a, Ipv4("10.0.0.1", "10.0.0.2", "x"));
  Pump();
  EXPECT_TRUE(ib.sent.empty());
  EXPECT_TRUE(ib.delivered.empty());
  EXPECT_FALSE(a->Peer(b->PublicKey())->has_session);
}

// A peer that starts the handshake while this side is still being set up
// (its socket open, the key or the peer not given yet) is answered once
// they are, not left to its retry five seconds later.
TEST_F(Pair, AnInitiationBeforeTheKeyIsAnsweredWhenTheKeyComes) {
  b = Device::New(clock, ib, {}).value();
  ASSERT_FALSE(b->SetPeer({.public_key = a->PublicKey(), .allowed_ips = {P("10.0.0.1/32")}}));
  Bytes ping = Ipv4("10.0.0.1", "10.0.0.2", "first");
  SendFrom(*a, ping);
  Pump();
  EXPECT_TRUE(ib.sent.empty());
  ASSERT_FALSE(b->SetPrivateKey(b_priv));
  ASSERT_EQ(ib.sent.size(), 1u);
  EXPECT_EQ(ib.sent.front().second.size(), kResponseSize);
  Pump();
  ASSERT_EQ(ib.delivered.size(), 1u);
  EXPECT_EQ(ib.delivered[0], ping);
  EXPECT_EQ(a->Counters().handshakes_completed, 1u);
}

TEST_F(Pair, AnInitiationBeforeItsPeerIsAnsweredWhileTheInitiatorStillWaits) {
  struct Case {
    const char* name;
    Duration peer_after;
    bool answered;
  } cases[] = {
      {"peer added at once", 0s, true},
      {"peer added just before the initiator's retry", Timing{}.rekey_timeout - 1ms, true},
      {"peer added after the initiator's retry was due", Timing{}.rekey_timeout, false},
  };
  for (const auto& c : cases) {
    Build({});
    b->RemovePeer(a->PublicKey());
    SendFrom(*a, Ipv4("10.0.0.1", "10.0.0.2", c.name));
    Pump();
    EXPECT_TRUE(ib.sent.empty()) << c.name;
    clock.Advance(c.peer_after);
    ASSERT_FALSE(b->SetPeer({.public_key = a->PublicKey(), .allowed_ips = {P("10.0.0.1/32")}}));
    EXPECT_EQ(ib.sent.size(), c.answered ? 1u : 0u) << c.name;
    Pump();
    EXPECT_EQ(ib.delivered.size(), c.answered ? 1u : 0u) << c.name;
    EXPECT_EQ(a->Peer(b->PublicKey())->has_session, c.answered) << c.name;
    ib.delivered.clear();
    ia.sent.clear();
    ib.sent.clear();
  }
}

// Anyone who knows this device's public key can make initiations of keys
// of their own, each with a right MAC1. A flood of them from a few
// addresses, before and after the initiation of a peer about to be added
// (or of one that came before the device had its key), leaves that
// initiation held: the peer is answered the moment it can be, not at its
// retry five seconds later.
TEST_F(Pair, AFloodOfStrangersInitiationsLeavesAPeersHeldInitiation) {
  for (const bool keyed : {true, false}) {
    const char* name = keyed ? "the peer added late" : "the key given late";
    Build({});
    if (keyed) {
      b->RemovePeer(a->PublicKey());
    } else {
      b = Device::New(clock, ib, {}).value();
    }
    const Key bPublic = PublicOf(b_priv);
    int sent = 0;
    auto flood = [&](int n) {
      for (int i = 0; i < n; ++i, ++sent) {
        Side out;
        auto stranger = Device::New(clock, out, {.private_key = NewPrivate()}).value();
        ASSERT_FALSE(stranger->SetPeer({.public_key = bPublic, .allowed_ips = {P("10.9.0.1/32")}, .endpoint = b_addr}));
        stranger->Handshake(bPublic);
        ASSERT_EQ(out.sent.size(), 1u);
        Datagram d{AP("198.51.100." + std::to_string(sent % 4 + 1) + ":" + std::to_string(40000 + sent)),
                   out.sent.front().second};
        b->HandleDatagrams(std::span<Datagram>(&d, 1));
      }
    };
    flood(50);
    Bytes ping = Ipv4("10.0.0.1", "10.0.0.2", name);
    SendFrom(*a, ping);
    Pump();
    flood(50);
    EXPECT_TRUE(ib.sent.empty()) << name << ": no stranger is answered";
    ASSERT_FALSE(b->SetPeer({.public_key = a->PublicKey(), .allowed_ips = {P("10.0.0.1/32")}}));
    if (!keyed) ASSERT_FALSE(b->SetPrivateKey(b_priv));
    ASSERT_EQ(ib.sent.size(), 1u) << name;
    EXPECT_EQ(ib.sent.front().second.size(), kResponseSize) << name;
    Pump();
    ASSERT_EQ(ib.delivered.size(), 1u) << name;
    EXPECT_EQ(ib.delivered[0], ping) << name;
    ia.sent.clear();
    ib.sent.clear();
    ib.delivered.clear();
  }
}

// The device that replaces another (the engine is rebuilt at each full
// snapshot apply) is given the old one's replay floors: an initiation the
// old device answered, captured and sent again, gets no answer from the new
// one, nor from the same device after its peer was removed and added
// again; the peer's own next initiation is answered. Without the floors the
// replay would be answered once more.
TEST_F(Pair, AnInitiationAnsweredBeforeARebuildIsNotAnsweredAfterIt) {
  SendFrom(*a, Ipv4("10.0.0.1", "10.0.0.2", "first"));
  const Bytes captured = ia.sent.front().second;
  Pump();
  ASSERT_EQ(b->Counters().handshakes_completed, 1u);
  const auto floors = b->TimestampFloors();
  ASSERT_EQ(floors.size(), 1u);
  EXPECT_EQ(floors.begin()->first, a->PublicKey());

  auto replay = [&] {
    ib.sent.clear();
    Bytes copy = captured;  // opened in place
    Datagram d{a_from, copy};
    b->HandleDatagrams(std::span<Datagram>(&d, 1));
    return ib.sent.size();
  };
  clock.Advance(1s);
  b->RemovePeer(a->PublicKey());
  ASSERT_FALSE(b->SetPeer({.public_key = a->PublicKey(), .allowed_ips = {P("10.0.0.1/32")}}));
  EXPECT_EQ(replay(), 0u) << "the floor outlives the peer";

  for (const bool carried : {true, false}) {
    b = Device::New(clock, ib, {.private_key = b_priv}).value();
    if (carried) b->RaiseTimestampFloors(floors);
    ASSERT_FALSE(b->SetPeer({.public_key = a->PublicKey(), .allowed_ips = {P("10.0.0.1/32")}}));
    clock.Advance(1s);
    EXPECT_EQ(replay(), carried ? 0u : 1u) << (carried ? "with the old floors" : "without them");
  }
  b = Device::New(clock, ib, {.private_key = b_priv}).value();
  b->RaiseTimestampFloors(floors);
  b->RaiseTimestampFloors({{a->PublicKey(), Timestamp{}}});  // a floor never goes down
  EXPECT_EQ(b->TimestampFloors(), floors);
  ASSERT_FALSE(b->SetPeer({.public_key = a->PublicKey(), .allowed_ips = {P("10.0.0.1/32")}}));
  ib.sent.clear();
  clock.Advance(Timing{}.rekey_timeout);
  a->Handshake(b->PublicKey());
  ASSERT_EQ(ia.sent.size(), 1u);
  Pump();
  EXPECT_EQ(b->Counters().handshakes_completed, 1u) << "the peer's next initiation is answered";
}

TEST_F(Pair, RetriesThenGivesUp) {
  drop = true;
  SendFrom(*a, Ipv4("10.0.0.1", "10.0.0.2", "x"));
  Pump();
  int initiations = 1;
  for (int i = 0; i < 40; ++i) {
    clock.Advance(5s + Timing{}.rekey_timeout_jitter);  // past any jitter
    a->RunTimers();
    initiations += static_cast<int>(ia.sent.size());
    Pump();
  }
  // 90 s of attempts every 5 s: 18 initiations, then it stops.
  EXPECT_EQ(initiations, 18);
  drop = false;
  clock.Advance(5s);
  a->RunTimers();
  Pump();
  EXPECT_TRUE(ib.delivered.empty());  // the held packet was dropped with the attempt
}

// The system's randomness, except that every 8-byte draw (the retry
// jitter's) gives the same value.
class FixedJitterRandom : public crypto::RandomSource {
 public:
  explicit FixedJitterRandom(Duration jitter) : jitter_(static_cast<std::uint64_t>(jitter.count())) {}
  Error Fill(std::span<std::uint8_t> out) override {
    if (out.size() != 8) return crypto::SystemRandom().Fill(out);
    for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(jitter_ >> (56 - 8 * i));
    return {};
  }

 private:
  std::uint64_t jitter_;
};

TEST_F(Pair, ARetryWaitsTheRekeyTimeoutPlusItsJitter) {
  FixedJitterRandom rng(200ms);
  a = Device::New(clock, ia, {.private_key = a_priv, .rng = &rng}).value();
  ASSERT_FALSE(a->SetPeer({.public_key = b->PublicKey(), .allowed_ips = {P("10.0.0.2/32")}, .endpoint = b_addr}));
  drop = true;
  SendFrom(*a, Ipv4("10.0.0.1", "10.0.0.2", "x"));
  ASSERT_EQ(ia.sent.size(), 1u);
  ia.sent.clear();
  clock.Advance(5s + 199ms);
  a->RunTimers();
  EXPECT_TRUE(ia.sent.empty()) << "retried before its jitter was over";
  clock.Advance(1ms);
  a->RunTimers();
  ASSERT_EQ(ia.sent.size(), 1u);
  EXPECT_EQ(ia.sent.front().second.size(), kInitiationSize);
}

TEST_F(Pair, RekeyAfterRekeyTimeAndExpiry) {
  Timing t;
  t.rekey_after_time = 2s;
  t.reject_after_time = 6s;
  t.rekey_timeout = 1s;
  t.keepalive_timeout = 1s;
  t.rekey_attempt_time = 3s;
  Build(t);
  SendFrom(*a, Ipv4("10.0.0.1", "10.0.0.2", "one"));
  Pump();
  ASSERT_EQ(b->Counters().handshakes_completed, 1u);
  clock.Advance(2s);
  SendFrom(*a, Ipv4("10.0.0.1", "10.0.0.2", "two"));  // sent on the old session, asks for a rekey
  Pump();
  EXPECT_EQ(ib.delivered.size(), 2u);
  EXPECT_EQ(b->Counters().handshakes_completed, 2u);
  SendFrom(*a, Ipv4("10.0.0.1", "10.0.0.2", "three"));
  Pump();
  EXPECT_EQ(ib.delivered.size(), 3u);

  // Silence past three reject times erases every session.
  for (int i = 0; i < 20; ++i) {
    clock.Advance(1s);
    a->RunTimers();
    b->RunTimers();
    Pump();
  }
  EXPECT_FALSE(a->Peer(b->PublicKey())->has_session);
  EXPECT_FALSE(b->Peer(a->PublicKey())->has_session);
}

TEST_F(Pair, KeepaliveAnswersDataAndPersistentKeepalive) {
  SendFrom(*a, Ipv4("10.0.0.1", "10.0.0.2", "x"));
  Pump();
  ASSERT_TRUE(ib.sent.empty());
  // b received data and sent nothing back: after 10 s it sends a keepalive.
  clock.Advance(10s);
  b->RunTimers();
  ASSERT_EQ(ib.sent.size(), 1u);
  EXPECT_EQ(ib.sent.front().second.size(), kTransportMinSize);
  Pump();
  EXPECT_TRUE(ia.delivered.empty());  // keepalives are not delivered

  ASSERT_FALSE(a->SetPeer({.public_key = b->PublicKey(), .allowed_ips = {P("10.0.0.2/32")},
                           .persistent_keepalive = 25s}));
  clock.Advance(25s);
  a->RunTimers();
  EXPECT_EQ(ia.sent.size(), 1u);
}

TEST_F(Pair, RoamingFollowsTheLatestAuthenticPacket) {
  SendFrom(*a, Ipv4("10.0.0.1", "10.0.0.2", "x"));
  Pump();
  EXPECT_EQ(b->Peer(a->PublicKey())->endpoint, a_addr);
  // a's address changes (a NAT rebinding): b follows the next packet.
  a_from = AP("198.51.100.7:40000");
  SendFrom(*a, Ipv4("10.0.0.1", "10.0.0.2", "moved"));
  Pump();
  EXPECT_EQ(b->Peer(a->PublicKey())->endpoint, a_from);
  // A forged packet from elsewhere does not move it.
  Bytes junk(64, 0);
  junk[0] = 4;
  Datagram d{AP("203.0.113.9:1"), junk};
  b->HandleDatagrams(std::span<Datagram>(&d, 1));
  EXPECT_EQ(b->Peer(a->PublicKey())->endpoint, a_from);
}

TEST_F(Pair, CookieReplyUnderLoad) {
  Build({}, 0);  // every handshake message counts as load
  SendFrom(*a, Ipv4("10.0.0.1", "10.0.0.2", "x"));
  Pump(1);
  // b answered with a cookie instead of a response.
  EXPECT_EQ(b->Counters().cookie_replies_sent, 1u);
  EXPECT_EQ(b->Counters().handshakes_completed, 0u);
  // The retry carries MAC2 from the cookie and is let through; a answers
  // b's response under load with its own cookie, and so on until both
  // carry valid cookies.
  for (int i = 0; i < 4 && !a->Peer(b->PublicKey())->has_session; ++i) {
    clock.Advance(5s + Timing{}.rekey_timeout_jitter);
    a->RunTimers();
    Pump();
  }
  EXPECT_TRUE(a->Peer(b->PublicKey())->has_session);
  EXPECT_EQ(ib.delivered.size(), 1u);
}


// The outer socket's offloads between two namespaces joined by a veth pair:
// a run of equal-size datagrams leaves as one segmented send, and a plain
// socket at the far side (the kernel cutting the run, as any peer's
// receive would see it) and our own coalescing receive both get each
// datagram byte for byte, in order. Where the path's MTU is below the
// datagrams' size the kernel refuses the segmented send (EMSGSIZE) but
// sends them one by one, fragmented: the run then goes out datagram by
// datagram, none of it lost, and the socket keeps segmenting for paths
// that take it.
TEST(UdpSocketOffload, ARunOfEqualDatagramsArrivesWholeWithOrWithoutTheKernelsSegmentation) {
  struct Case {
    const char* name;
    int mtu;
    std::size_t size;
  };
  for (const Case& c : {Case{"segmented", 1500, 1000}, Case{"above the path's MTU", 1280, 1300}}) {
    SCOPED_TRACE(c.name);
    auto a = test::NetNamespace::Make("qbuoa");
    if (!a) GTEST_SKIP() << a.error();
    auto b = test::NetNamespace::Make("qbuob");
    if (!b) GTEST_SKIP() << b.error();
    for (const std::string& cmd :
         {a->Ip() + "link add va type veth peer name vb netns " + b->Name(), a->Ip() + "addr add 172.31.79.1/24 dev va",
          b->Ip() + "addr add 172.31.79.2/24 dev vb", a->Ip() + "link set va mtu " + std::to_string(c.mtu) + " up",
          b->Ip() + "link set vb mtu " + std::to_string(c.mtu) + " up"}) {
      auto [rc, out] = test::RunCommand(cmd);
      ASSERT_EQ(rc, 0) << cmd << "\n" << out;
    }

    auto waker = Waker::New();
    ASSERT_TRUE(waker);
    auto sender = a->Within([&] { return UdpSocket::Bind(4, 0, *waker); });
    ASSERT_TRUE(sender) << sender.error().Message();
    if (!(*sender)->Gso()) GTEST_SKIP() << "the kernel has no UDP segmentation offload";
    // The independent receiver: a plain socket, no coalescing.
    const int plain = b->Within([] { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    ASSERT_GE(plain, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(51890);
    ASSERT_EQ(::bind(plain, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
    timeval tv{.tv_sec = 2, .tv_usec = 0};
    ::setsockopt(plain, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto ours = b->Within([&] { return UdpSocket::Bind(4, 51891, *waker); });
    ASSERT_TRUE(ours) << ours.error().Message();

    // 16 datagrams of the case's size and a shorter last one, each of its
    // own bytes.
    std::vector<Bytes> sent;
    for (int i = 0; i < 17; ++i) {
      Bytes d(i == 16 ? 300 : c.size);
      for (std::size_t k = 0; k < d.size(); ++k) d[k] = static_cast<std::uint8_t>(i * 31 + k * 7);
      sent.push_back(std::move(d));
    }
    for (const std::uint16_t port : {std::uint16_t{51890}, std::uint16_t{51891}}) {
      std::vector<Outgoing> out;
      for (const Bytes& d : sent) out.push_back({.to = AP("172.31.79.2:" + std::to_string(port)), .data = d});
      (*sender)->Send(out);
    }
    for (std::size_t i = 0; i < sent.size(); ++i) {
      std::uint8_t buf[2048];
      const ssize_t n = ::recv(plain, buf, sizeof buf, 0);
      ASSERT_EQ(n, static_cast<ssize_t>(sent[i].size())) << "datagram " << i << ": " << std::strerror(errno);
      EXPECT_EQ(Bytes(buf, buf + n), sent[i]) << "datagram " << i;
    }
    ::close(plain);
    std::vector<Bytes> received;
    while (received.size() < sent.size()) {
      auto batch = (*ours)->Receive();
      ASSERT_TRUE(batch) << batch.error().Message();
      for (const Datagram& d : *batch) received.emplace_back(d.data.begin(), d.data.end());
    }
    EXPECT_EQ(received, sent);
    // A refusal for one path's MTU does not turn segmentation off.
    EXPECT_TRUE((*sender)->Gso());
  }
}

// Two tunnels of four TUN queues each, in two namespaces joined by a veth
// pair, carry eight UDP flows at once, four each way, through the kernel's
// TUN devices: every datagram of every flow arrives, in the order it was
// sent. Each flow sends in bursts and waits for its burst to arrive before
// the next, so that no queue or buffer on the way can overflow: a missing
// datagram is one the tunnel lost, not one the test's pace drowned.
TEST(MultiQueueTunnel, SeveralFlowsAtOnceLoseNothingAndStayInOrder) {
  auto a = test::NetNamespace::Make("qbmqa");
  if (!a) GTEST_SKIP() << a.error();
  auto b = test::NetNamespace::Make("qbmqb");
  if (!b) GTEST_SKIP() << b.error();
  for (const std::string& cmd :
       {a->Ip() + "link add va type veth peer name vb netns " + b->Name(), a->Ip() + "addr add 172.31.78.1/24 dev va",
        b->Ip() + "addr add 172.31.78.2/24 dev vb", a->Ip() + "link set va up", b->Ip() + "link set vb up"}) {
    auto [rc, out] = test::RunCommand(cmd);
    ASSERT_EQ(rc, 0) << cmd << "\n" << out;
  }
  SystemClock clock;
  const Key ka = NewPrivate(), kb = NewPrivate();
  auto ta = a->Within([&] {
    return Tunnel::Start(clock, {.private_key = ka, .tun_name = "qbmq0", .queues = 4, .listen_port = 51831});
  });
  ASSERT_TRUE(ta) << ta.error().Message();
  auto tb = b->Within([&] {
    return Tunnel::Start(clock, {.private_key = kb, .tun_name = "qbmq0", .queues = 4, .listen_port = 51832});
  });
  ASSERT_TRUE(tb) << tb.error().Message();
  EXPECT_EQ((*ta)->Queues(), 4u);
  EXPECT_EQ((*tb)->Queues(), 4u);
  ASSERT_FALSE((*ta)->device().SetPeer(
      {.public_key = PublicOf(kb), .allowed_ips = {P("10.8.0.2/32")}, .endpoint = AP("172.31.78.2:51832")}));
  ASSERT_FALSE((*tb)->device().SetPeer(
      {.public_key = PublicOf(ka), .allowed_ips = {P("10.8.0.1/32")}, .endpoint = AP("172.31.78.1:51831")}));
  for (const std::string& cmd : {a->Ip() + "addr add 10.8.0.1/24 dev qbmq0", a->Ip() + "link set qbmq0 up",
                                 b->Ip() + "addr add 10.8.0.2/24 dev qbmq0", b->Ip() + "link set qbmq0 up"}) {
    auto [rc, out] = test::RunCommand(cmd);
    ASSERT_EQ(rc, 0) << cmd << "\n" << out;
  }

  constexpr int kFlows = 8;
  constexpr std::uint64_t kBursts = 40, kBurst = 24;  // 8 flows of 24: within a TUN queue's 500 packets
  constexpr std::size_t kSize = 1200;
  struct Flow {
    int tx = -1, rx = -1;
    std::atomic<std::uint64_t> received{0};
    std::atomic<bool> out_of_order{false};
    std::string first_fault;
  };
  std::vector<std::unique_ptr<Flow>> flows;
  auto udp = [](const test::NetNamespace& ns, const char* addr, std::uint16_t port) {
    return ns.Within([&] {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      int size = 4 << 20;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(port);
      ::inet_pton(AF_INET, addr, &at.sin_addr);
      return ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 ? fd : -1;
    });
  };
  for (int i = 0; i < kFlows; ++i) {
    // Flows 0 to 3 go from a to b, the others back.
    const bool ab = i < kFlows / 2;
    auto f = std::make_unique<Flow>();
    const auto port = static_cast<std::uint16_t>(41000 + i);
    f->rx = udp(ab ? *b : *a, ab ? "10.8.0.2" : "10.8.0.1", port);
    f->tx = udp(ab ? *a : *b, ab ? "10.8.0.1" : "10.8.0.2", static_cast<std::uint16_t>(42000 + i));
    ASSERT_GE(f->rx, 0) << std::strerror(errno);
    ASSERT_GE(f->tx, 0) << std::strerror(errno);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, ab ? "10.8.0.2" : "10.8.0.1", &to.sin_addr);
    ASSERT_EQ(::connect(f->tx, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
    timeval tv{.tv_sec = 1, .tv_usec = 0};
    ::setsockopt(f->rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    flows.push_back(std::move(f));
  }
  // The first packet of each way waits for the handshake (it is held, not
  // lost); a ping each way brings the session up before the flows start.
  for (const std::string& cmd : {a->Exec() + "ping -c 1 -W 5 10.8.0.2", b->Exec() + "ping -c 1 -W 5 10.8.0.1"}) {
    auto [rc, out] = test::RunCommand(cmd);
    ASSERT_EQ(rc, 0) << cmd << "\n" << out;
  }

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kFlows; ++i) {
    Flow& f = *flows[i];
    threads.emplace_back([&f, &stop, i] {
      std::uint8_t buf[2048];
      while (!stop.load() && f.received.load() < kBursts * kBurst) {
        const ssize_t n = ::recv(f.rx, buf, sizeof buf, 0);
        if (n < 0) continue;  // the timeout: look at stop again
        std::uint64_t seq = 0;
        std::memcpy(&seq, buf, sizeof seq);
        const std::uint64_t want = f.received.load();
        if ((n != static_cast<ssize_t>(kSize) || seq != want || buf[8] != i) && !f.out_of_order.exchange(true)) {
          f.first_fault = "datagram " + std::to_string(seq) + " of " + std::to_string(n) + " bytes where " +
                          std::to_string(want) + " was due";
        }
        f.received.store(want + 1);
      }
    });
    threads.emplace_back([&f, i] {
      std::uint8_t buf[kSize];
      std::memset(buf, 0, sizeof buf);
      buf[8] = static_cast<std::uint8_t>(i);
      for (std::uint64_t burst = 0; burst < kBursts; ++burst) {
        for (std::uint64_t k = 0; k < kBurst; ++k) {
          const std::uint64_t seq = burst * kBurst + k;
          std::memcpy(buf, &seq, sizeof seq);
          (void)::send(f.tx, buf, sizeof buf, 0);
        }
        // Bounded by attempts: a burst that does not arrive in 30 s was lost.
        for (int wait = 0; wait < 3000 && f.received.load() < (burst + 1) * kBurst; ++wait) {
          std::this_thread::sleep_for(10ms);
        }
        if (f.received.load() < (burst + 1) * kBurst) return;
      }
    });
  }
  for (std::size_t t = 1; t < threads.size(); t += 2) threads[t].join();  // the senders
  stop = true;
  for (std::size_t t = 0; t < threads.size(); t += 2) threads[t].join();
  for (int i = 0; i < kFlows; ++i) {
    const Flow& f = *flows[i];
    EXPECT_EQ(f.received.load(), kBursts * kBurst) << "flow " << i << " lost datagrams";
    EXPECT_FALSE(f.out_of_order.load()) << "flow " << i << ": " << f.first_fault;
    ::close(f.rx);
    ::close(f.tx);
  }
  const TunnelCounters ca = (*ta)->Counters(), cb = (*tb)->Counters();
  EXPECT_GE(cb.packets_written, kFlows / 2 * kBursts * kBurst);
  EXPECT_GE(ca.packets_written, kFlows / 2 * kBursts * kBurst);
  EXPECT_FALSE((*ta)->Close());
  EXPECT_FALSE((*tb)->Close());
}


// The way in of a running tunnel, through its real UDP socket: a peer's
// datagrams received in large batches are opened on several workers at
// once and delivered in the order they came. A packet port that holds its
// first write keeps the delivery waiting while everything else arrives, so
// that what follows comes in the large, coalesced receives the workers
// share. Every packet reaches the port once, each flow in the order sent
// and by one queue; every replayed copy, even one opened beside its
// original, is refused; a counter a window behind the newest is refused
// and one inside it taken once.
TEST(TunnelReceive, BatchesOpenedSideBySideAreDeliveredInOrderAndOnce) {
  auto ns = test::NetNamespace::Make("qbrxp");
  if (!ns) GTEST_SKIP() << ns.error();

  // Four queues; the first write waits until the test lets it go.
  struct Port : PacketPort {
    sync::Mutex mu;
    sync::CondVar cv;
    bool held GUARDED_BY(mu) = false;
    bool release GUARDED_BY(mu) = false;
    bool closed GUARDED_BY(mu) = false;
    std::vector<std::pair<std::size_t, Bytes>> written GUARDED_BY(mu);
    std::size_t Queues() const override { return 4; }
    Result<std::size_t> Read(std::size_t, std::span<TunPacket>) override {
      sync::UniqueLock lock(mu);
      cv.Wait(lock, [&]() REQUIRES(mu) { return closed; });
      return Fail(ErrTransportClosed);
    }
    void Write(std::size_t queue, std::span<const ByteView> packets) override {
      sync::UniqueLock lock(mu);
      if (!held) {
        held = true;
        cv.NotifyAll();
        cv.Wait(lock, [&]() REQUIRES(mu) { return release || closed; });
      }
      for (ByteView p : packets) written.emplace_back(queue, Bytes(p.begin(), p.end()));
    }
    void Close() override {
      sync::MutexLock lock(mu);
      closed = true;
      cv.NotifyAll();
    }
    std::size_t Count() {
      sync::MutexLock lock(mu);
      return written.size();
    }
  };
  auto port = std::make_shared<Port>();
  SystemClock clock;
  const Key kt = NewPrivate(), kp = NewPrivate();
  auto tunnel = ns->Within([&] { return Tunnel::Start(clock, {.private_key = kt, .port = port, .workers = 4}); });
  ASSERT_TRUE(tunnel) << tunnel.error().Message();
  Tunnel& t = **tunnel;
  const auto at = AP("127.0.0.1:" + std::to_string(t.ListenPort()));
  ASSERT_FALSE(t.device().SetPeer({.public_key = PublicOf(kp), .allowed_ips = {P("10.9.0.2/32")}}));

  // The peer: a device whose datagrams the test sends itself, through a
  // plain socket for the handshake and the tunnel's own socket type (runs
  // of equal datagrams segmented, so the far side receives them coalesced)
  // for the rest.
  struct Io : DeviceIo {
    std::vector<Bytes> sent;
    void Send(std::span<const Outgoing> d) override {
      for (const auto& o : d) sent.emplace_back(o.data.begin(), o.data.end());
    }
    void Deliver(std::span<const ByteView>) override {}
  } io;
  auto peer = Device::New(clock, io, {.private_key = kp}).value();
  ASSERT_FALSE(peer->SetPeer({.public_key = PublicOf(kt), .allowed_ips = {P("10.9.0.1/32")}, .endpoint = at}));
  const int plain = ns->Within([] { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  ASSERT_GE(plain, 0);
  timeval tv{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(plain, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_storage to{};
  const socklen_t tolen = ToSockaddr(at, AF_INET, to);
  auto sendPlain = [&](const Bytes& d) {
    ASSERT_EQ(::sendto(plain, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), tolen),
              static_cast<ssize_t>(d.size()));
  };
  auto waker = Waker::New();
  ASSERT_TRUE(waker);
  auto bulk = ns->Within([&] { return UdpSocket::Bind(4, 0, *waker); });
  ASSERT_TRUE(bulk) << bulk.error().Message();
  auto sendBulk = [&](const std::vector<Bytes>& datagrams) {
    std::vector<Outgoing> out;
    for (const Bytes& d : datagrams) out.push_back({at, d});
    (*bulk)->Send(out);
  };

  // Packets of a flow: UDP from 10.9.0.2, the flow's source port, its
  // number and a sequence number in the payload.
  auto packet = [](std::uint8_t flow, std::uint32_t seq) {
    std::string payload(200, 'p');
    payload[0] = static_cast<char>(flow);
    std::memcpy(payload.data() + 1, &seq, sizeof seq);
    Bytes ip = Ipv4("10.9.0.2", "10.9.0.1", payload);
    ip[20] = 0x13;
    ip[21] = flow;
    ip[23] = 0x50;
    return ip;
  };
  auto seal = [&](const std::vector<Bytes>& ips) {
    io.sent.clear();
    std::vector<Bytes> bufs;
    std::vector<TunPacket> pkts;
    for (const Bytes& ip : ips) {
      Bytes b(kHeadroom + ip.size() + kTailroom);
      std::memcpy(b.data() + kHeadroom, ip.data(), ip.size());
      bufs.push_back(std::move(b));
    }
    for (std::size_t i = 0; i < ips.size(); ++i) pkts.push_back({bufs[i], ips[i].size(), {}});
    for (std::size_t i = 0; i < pkts.size(); i += 64) {
      peer->HandleTunPackets(std::span<TunPacket>(pkts).subspan(i, std::min<std::size_t>(64, pkts.size() - i)));
    }
    return io.sent;
  };
  // Bounded by attempts, not by a race: what is sent arrives unless lost.
  auto waitFor = [](const std::function<bool()>& done) {
    for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
  };

  // The handshake, and the first packet, whose write the port holds.
  const std::vector<Bytes> initiation = seal({packet(0, 0)});  // staged for the handshake
  ASSERT_EQ(initiation.size(), 1u);
  sendPlain(initiation[0]);
  std::uint8_t buf[2048];
  const ssize_t n = ::recv(plain, buf, sizeof buf, 0);
  ASSERT_GT(n, 0) << "no handshake response: " << std::strerror(errno);
  Datagram response{at, std::span<std::uint8_t>(buf, static_cast<std::size_t>(n))};
  io.sent.clear();
  peer->HandleDatagrams(std::span<Datagram>(&response, 1));
  ASSERT_EQ(io.sent.size(), 1u);  // the staged packet, on the new session
  sendPlain(io.sent[0]);
  {
    sync::UniqueLock lock(port->mu);
    ASSERT_TRUE(port->cv.WaitFor(lock, 30s, [&]() REQUIRES(port->mu) { return port->held; })) << "the first packet never reached the port";
  }

  // Eight flows, interleaved; then every datagram again, and a few with a
  // flipped tag byte.
  constexpr std::uint32_t kPerFlow = 128;
  constexpr std::uint8_t kFlows = 8;
  std::vector<Bytes> ips;
  for (std::uint32_t seq = 1; seq <= kPerFlow; ++seq) {
    for (std::uint8_t f = 0; f < kFlows; ++f) ips.push_back(packet(f, seq));
  }
  const std::vector<Bytes> sealed = seal(ips);
  ASSERT_EQ(sealed.size(), ips.size());
  sendBulk(sealed);
  sendBulk(sealed);
  std::vector<Bytes> forged(sealed.begin(), sealed.begin() + 4);
  for (Bytes& d : forged) d.back() ^= 1;
  sendBulk(forged);
  {
    sync::MutexLock lock(port->mu);
    port->release = true;
    port->cv.NotifyAll();
  }
  const std::size_t want = 1 + ips.size();
  ASSERT_TRUE(waitFor([&] {
    return port->Count() >= want && t.DeviceCounts().dropped_replay >= sealed.size() &&
           t.DeviceCounts().dropped_invalid >= forged.size();
  })) << port->Count() << " of " << want << " written, " << t.DeviceCounts().dropped_replay << " replays refused";

  // A counter a window behind the newest, and counters inside it that come
  // late: four of flow 9 sealed first, four of flow 10 near the end, each
  // sent after all of flow 8.
  const std::size_t kSpan = ReplayWindow::kWindowSize + 256;
  const std::vector<Bytes> behind = seal({packet(9, 0), packet(9, 1), packet(9, 2), packet(9, 3)});
  std::vector<Bytes> flow8;
  for (std::uint32_t seq = 0; seq < kSpan; ++seq) flow8.push_back(packet(8, seq));
  std::vector<Bytes> sealed8 = seal(std::vector<Bytes>(flow8.begin(), flow8.end() - 64));
  const std::vector<Bytes> late = seal({packet(10, 0), packet(10, 1), packet(10, 2), packet(10, 3)});
  const std::vector<Bytes> tail8 = seal(std::vector<Bytes>(flow8.end() - 64, flow8.end()));
  sealed8.insert(sealed8.end(), tail8.begin(), tail8.end());
  ASSERT_EQ(sealed8.size(), kSpan);
  std::size_t written = want;
  for (std::size_t i = 0; i < sealed8.size(); i += 512) {
    const std::size_t k = std::min<std::size_t>(512, sealed8.size() - i);
    sendBulk(std::vector<Bytes>(sealed8.begin() + i, sealed8.begin() + i + k));
    written += k;
    ASSERT_TRUE(waitFor([&] { return port->Count() >= written; })) << port->Count() << " of " << written;
  }
  sendBulk(behind);
  sendBulk(late);
  sendBulk(late);
  written += late.size();
  ASSERT_TRUE(waitFor([&] {
    return port->Count() >= written && t.DeviceCounts().dropped_replay >= sealed.size() + behind.size() + late.size();
  })) << port->Count() << " of " << written << ", " << t.DeviceCounts().dropped_replay << " refused";
  EXPECT_EQ(t.DeviceCounts().dropped_replay, sealed.size() + behind.size() + late.size());
  EXPECT_EQ(t.DeviceCounts().dropped_invalid, forged.size());

  std::map<std::uint8_t, std::vector<std::uint32_t>> seqs;
  std::map<std::uint8_t, std::set<std::size_t>> queues;
  {
    sync::MutexLock lock(port->mu);
    EXPECT_EQ(port->written.size(), written);
    for (const auto& [queue, ip] : port->written) {
      ASSERT_EQ(ip.size(), 228u);
      const std::uint8_t f = ip[28];
      std::uint32_t seq = 0;
      std::memcpy(&seq, &ip[29], sizeof seq);
      EXPECT_EQ(ip, packet(f, seq));
      seqs[f].push_back(seq);
      queues[f].insert(queue);
    }
  }
  EXPECT_EQ(seqs.count(9), 0u) << "a counter a window behind was taken";
  for (std::uint8_t f = 0; f <= 10; ++f) {
    if (f == 9) continue;
    std::vector<std::uint32_t> in_order;
    const std::uint32_t from = f < kFlows ? (f == 0 ? 0 : 1) : 0;
    const std::uint32_t to = f < kFlows ? kPerFlow : f == 8 ? kSpan - 1 : 3;
    for (std::uint32_t s = from; s <= to; ++s) in_order.push_back(s);
    EXPECT_EQ(seqs[f], in_order) << "flow " << int(f);
    EXPECT_EQ(queues[f].size(), 1u) << "flow " << int(f) << " was written by several queues";
  }
  ::close(plain);
  EXPECT_FALSE(t.Close());
}

}  // namespace
}  // namespace qb::tunneltransport::wireguard
