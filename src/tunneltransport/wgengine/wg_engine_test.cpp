#include "tunneltransport/wgengine/wg_engine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <set>
#include <thread>
#include <tuple>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/crypto/x25519.h"
#include "base/sync/mutex.h"
#include "base/time/clock.h"
#include "tunneltransport/disco/disco.h"
#include "tunneltransport/wgengine/peer_paths.h"
#include "tunneltransport/wireguard/device.h"
#include "support/held_process.h"
#include "support/log_capture.h"
#include "support/name_server.h"
#include "support/netns.h"
#include "support/relay/relay_server.h"
#include "support/run_command.h"

namespace qb::tunneltransport::wgengine {
namespace {

using namespace std::chrono_literals;
using engine::Key;

netip::Prefix P(std::string_view s) { return netip::ParsePrefix(s).value(); }
netip::Addr A(std::string_view s) { return netip::ParseAddr(s).value(); }

// A fresh X25519 key pair: the private key, then the public one.
std::pair<Key, Key> NewKeyPair() {
  auto k = crypto::X25519PrivateKey::Generate().value();
  Key priv{};
  std::memcpy(priv.data(), k.Bytes().data(), 32);
  return {priv, k.PublicKey()};
}

// A UDP socket of the test's own on loopback, closed with it: what sends
// datagrams to an engine from an address that is no peer's. Bound to every
// address (everyAddress), it sends from whichever loopback address it is
// told (IP_PKTINFO) and takes the answers to all of them: a member on its
// endpoint, a forger on another port of the member's address, or a flood
// from thousands of addresses through one descriptor.
struct LoopbackSocket {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  explicit LoopbackSocket(bool everyAddress = false) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(everyAddress ? INADDR_ANY : INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len), 0);
    port = ntohs(at.sin_port);
  }
  ~LoopbackSocket() { ::close(fd); }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;
  netip::AddrPort At(std::string_view address) const { return netip::AddrPort(A(address), port); }
  void SendTo(std::uint16_t to, const encoding::Bytes& d) const { SendFrom(std::nullopt, to, d); }
  // To 127.0.0.1:to, from the address given (none: the bound one).
  void SendFrom(std::optional<netip::Addr> from, std::uint16_t to, const encoding::Bytes& d) const {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(to);
    iovec iov{const_cast<std::uint8_t*>(d.data()), d.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr msg{};
    msg.msg_name = &at;
    msg.msg_namelen = sizeof at;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (from) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = IPPROTO_IP;
      cm->cmsg_type = IP_PKTINFO;
      cm->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo info{};
      const auto b = from->As4();
      std::memcpy(&info.ipi_spec_dst, b.data(), b.size());
      std::memcpy(CMSG_DATA(cm), &info, sizeof info);
    }
    EXPECT_EQ(::sendmsg(fd, &msg, 0), static_cast<ssize_t>(d.size()));
  }
  // Every datagram waiting.
  std::vector<encoding::Bytes> Drain() const {
    std::vector<encoding::Bytes> out;
    std::uint8_t buf[512];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) return out;
      out.emplace_back(buf, buf + n);
    }
  }
};

// A packet device whose other side is the test: what the engine writes is
// queued for Take, what the test Puts the engine reads.
class MemoryDevice : public engine::PacketDevice {
 public:
  std::string Name() const override { return "mem0"; }
  std::size_t MTU() const override { return 1420; }
  Result<std::size_t> Read(std::span<const std::span<std::uint8_t>> buffers, std::span<std::size_t> sizes) override {
    sync::UniqueLock lock(mu_);
    cv_.Wait(lock, [&]() REQUIRES(mu_) { return closed_ || !in_.empty(); });
    if (closed_) return Fail(Error::New("device closed"));
    std::size_t n = 0;
    for (; n < buffers.size() && !in_.empty(); ++n) {
      auto p = std::move(in_.front());
      in_.pop_front();
      std::memcpy(buffers[n].data(), p.data(), p.size());
      sizes[n] = p.size();
    }
    ++reads_;
    return n;
  }
  // How many reads returned packets.
  std::size_t Reads() {
    sync::MutexLock lock(mu_);
    return reads_;
  }
  Error Write(std::span<const std::uint8_t> packet) override {
    sync::MutexLock lock(mu_);
    out_.emplace_back(packet.begin(), packet.end());
    cv_.NotifyAll();
    return {};
  }
  void Close() override {
    sync::MutexLock lock(mu_);
    closed_ = true;
    cv_.NotifyAll();
  }
  void Put(std::vector<std::uint8_t> p) {
    sync::MutexLock lock(mu_);
    in_.push_back(std::move(p));
    cv_.NotifyAll();
  }
  void PutAll(std::vector<std::vector<std::uint8_t>> packets) {
    sync::MutexLock lock(mu_);
    for (auto& p : packets) in_.push_back(std::move(p));
    cv_.NotifyAll();
  }
  std::optional<std::vector<std::uint8_t>> Take(std::chrono::milliseconds limit = 60s) {
    sync::UniqueLock lock(mu_);
    if (!cv_.WaitFor(lock, limit, [&]() REQUIRES(mu_) { return !out_.empty(); })) return std::nullopt;
    auto p = std::move(out_.front());
    out_.pop_front();
    return p;
  }

 private:
  sync::Mutex mu_;
  sync::CondVar cv_;
  std::deque<std::vector<std::uint8_t>> in_ GUARDED_BY(mu_), out_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::size_t reads_ GUARDED_BY(mu_) = 0;
};

std::vector<std::uint8_t> Packet(std::string_view src, std::string_view dst, int proto, std::uint16_t port,
                                 std::string_view payload) {
  std::vector<std::uint8_t> p(28 + payload.size(), 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64;
  p[9] = static_cast<std::uint8_t>(proto);
  auto s = A(src).As4(), d = A(dst).As4();
  std::memcpy(&p[12], s.data(), 4);
  std::memcpy(&p[16], d.data(), 4);
  p[22] = static_cast<std::uint8_t>(port >> 8);
  p[23] = static_cast<std::uint8_t>(port);
  std::memcpy(&p[28], payload.data(), payload.size());
  return p;
}

struct Side {
  Key priv{}, pub{};
  Key discoPriv{}, discoPub{};
  std::string addr;
  std::shared_ptr<MemoryDevice> dev = std::make_shared<MemoryDevice>();
  std::shared_ptr<metrics::InMemory> metrics = std::make_shared<metrics::InMemory>();
  std::shared_ptr<test::LogCapture> logs = std::make_shared<test::LogCapture>();
  std::unique_ptr<engine::Engine> eng;
  sync::Mutex mu;
  std::vector<std::pair<Key, int>> states GUARDED_BY(mu);
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* s : {&a, &b}) {
      auto k = crypto::X25519PrivateKey::Generate().value();
      std::memcpy(s->priv.data(), k.Bytes().data(), 32);
      s->pub = k.PublicKey();
      auto d = crypto::X25519PrivateKey::Generate().value();
      std::memcpy(s->discoPriv.data(), d.Bytes().data(), 32);
      s->discoPub = d.PublicKey();
      auto eng = Start(clock, {.Device = s->dev,
                               .Bus = std::make_shared<engine::EventBus>(),
                               .Metrics = s->metrics,
                               .DiscoPrivateKey = engine::HoldPrivateKey(s->discoPriv),
                               .ListenPort = 0,
                               .Log = log::Logger(s->logs)});
      ASSERT_TRUE(eng) << eng.error().Message();
      s->eng = std::move(*eng);
      ASSERT_NE(s->eng->Connection(), nullptr);
      ASSERT_NE(s->eng->TunnelWrapper(), nullptr);
      ASSERT_NE(s->eng->NetworkMonitor(), nullptr);
    }
    a.addr = "100.64.0.1";
    b.addr = "100.64.0.2";
    Configure(a, b);
    Configure(b, a);
  }

  void TearDown() override {
    for (auto* s : {&a, &b}) {
      if (s->eng) s->eng->Close();
    }
  }

  // The steps the driver takes with a fresh engine.
  void Configure(Side& self, Side& peer) {
    engine::Engine& e = *self.eng;
    auto peer_prefix = P(peer.addr + "/32");
    auto self_prefix = P(self.addr + "/32");
    e.SetPeerSessionStateCallback([&self](const Key& k, int st) {
      sync::MutexLock lock(self.mu);
      self.states.emplace_back(k, st);
    });
    e.SetPeerConfigLookup([peer_pub = peer.pub, peer_prefix](const Key& k) -> std::optional<std::vector<netip::Prefix>> {
      if (k == peer_pub) return std::vector{peer_prefix};
      return std::nullopt;
    });
    engine::Node self_node{.NodeKey = self.pub, .Addresses = {self_prefix}};
    e.SetSelfNode(self_node);
    e.SetPacketFilter({.Rules = {{.Protocols = {1, 6, 17}, .Sources = {peer_prefix}, .Destination = self_prefix}},
                       .LocalNets = {self_prefix}});
    engine::Node peer_node{.NodeKey = peer.pub,
                           .DiscoKey = peer.discoPub,
                           .Addresses = {peer_prefix},
                           .AllowedIPs = {peer_prefix},
                           .Endpoints = {}};
    if (directEndpoints) peer_node.Endpoints = {netip::AddrPort(A("127.0.0.1"), peer.eng->Connection()->LocalPortIPv4())};
    e.Connection()->SetNetworkMap({.Self = self_node, .Peers = {peer_node}});
    e.SyncDevicePeer(peer.pub);
    ASSERT_FALSE(e.Reconfig({.PrivateKey = engine::HoldPrivateKey(self.priv), .Addresses = {self_prefix}}, {.LocalAddrs = {self_prefix}}, {}));
    EXPECT_TRUE(Is(e.Reconfig({.PrivateKey = engine::HoldPrivateKey(self.priv), .Addresses = {self_prefix}}, {.LocalAddrs = {self_prefix}}, {}),
                   engine::ErrNoChanges));
    ASSERT_FALSE(e.TunnelWrapper()->Start());
    EXPECT_TRUE(e.TunnelWrapper()->Start());  // a second start is refused
  }

  SystemClock clock;
  Side a, b;
  // Whether the peers learn each other's socket as their direct endpoint.
  bool directEndpoints = true;
};

// Peers that never learn a working direct endpoint.
class RelayEngineTest : public EngineTest {
 protected:
  RelayEngineTest() { directEndpoints = false; }
};

TEST_F(EngineTest, CarriesPacketsThroughTheFilterAndAnswersPings) {
  auto udp = Packet("100.64.0.1", "100.64.0.2", 17, 7777, "payload one");
  a.dev->Put(udp);
  auto got = b.dev->Take();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, udp);

  // The filter: ICMP and UDP from the peer pass; other protocols do not.
  a.dev->Put(Packet("100.64.0.1", "100.64.0.2", 47, 0, "gre"));
  a.dev->Put(Packet("100.64.0.1", "100.64.0.2", 6, 22, "tcp"));
  got = b.dev->Take();
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[9], 6);

  // An in-tunnel ping: b's side of the device answers the echo request.
  std::promise<engine::PingResult> result;
  a.eng->Ping(A("100.64.0.2"), engine::PingKind::InTunnel, 8, [&](const engine::PingResult& r) { result.set_value(r); });
  auto echo = b.dev->Take();
  ASSERT_TRUE(echo);
  ASSERT_EQ((*echo)[9], 1);
  ASSERT_EQ((*echo)[20], 8);
  auto reply = *echo;
  std::swap_ranges(reply.begin() + 12, reply.begin() + 16, reply.begin() + 16);
  reply[20] = 0;  // echo reply; the engine matches it by identifier and sequence
  b.dev->Put(reply);
  auto fut = result.get_future();
  ASSERT_EQ(fut.wait_for(60s), std::future_status::ready);
  auto r = fut.get();
  EXPECT_EQ(r.Err, "");
  EXPECT_GT(r.LatencySeconds, 0);
  EXPECT_FALSE(r.Endpoint.empty());

  // The discovery ping on the direct path: b answers with a sealed pong.
  std::promise<engine::PingResult> disco;
  a.eng->Ping(A("100.64.0.2"), engine::PingKind::Discovery, 0, [&](const engine::PingResult& r) { disco.set_value(r); });
  auto discoFuture = disco.get_future();
  ASSERT_EQ(discoFuture.wait_for(60s), std::future_status::ready);
  auto found = discoFuture.get();
  EXPECT_EQ(found.Err, "");
  EXPECT_EQ(found.Endpoint, netip::AddrPort(A("127.0.0.1"), b.eng->Connection()->LocalPortIPv4()).String());
  EXPECT_GT(found.LatencySeconds, 0);
  // No peer at that address: refused at once.
  std::promise<engine::PingResult> none;
  a.eng->Ping(A("100.64.0.77"), engine::PingKind::Discovery, 0, [&](const engine::PingResult& r) { none.set_value(r); });
  EXPECT_FALSE(none.get_future().get().Err.empty());

  auto wgp = a.eng->PeerForKey(b.pub);
  EXPECT_TRUE(wgp.Valid);
  EXPECT_NE(wgp.LastHandshake, Time{});
  EXPECT_GT(wgp.TxBytes, 0u);
  auto st = a.eng->CurrentStatus();
  ASSERT_EQ(st.Peers.size(), 1u);
  EXPECT_EQ(st.Peers[0].NodeKey, b.pub);
  for (int i = 0; i < 3000; ++i) {
    {
      sync::MutexLock lock(a.mu);
      if (!a.states.empty() && a.states.back().second == engine::kSessionEstablished) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  sync::MutexLock lock(a.mu);
  ASSERT_FALSE(a.states.empty());
  EXPECT_EQ(a.states.back(), (std::pair{b.pub, engine::kSessionEstablished}));
}

// Packets waiting on the device are read in batches, and the engine's
// registry counts what went through and what the filter refused.
TEST_F(EngineTest, ReadsWaitingPacketsInBatchesAndCountsThemInItsMetrics) {
  // A handshake first, so that the burst is encrypted at once.
  a.dev->Put(Packet("100.64.0.1", "100.64.0.2", 17, 7777, "first"));
  ASSERT_TRUE(b.dev->Take());
  const std::size_t readsBefore = a.dev->Reads();

  constexpr int kBurst = 200;
  {
    // The burst is queued whole before the engine's reader can take any.
    std::vector<std::vector<std::uint8_t>> burst;
    for (int i = 0; i < kBurst; ++i) burst.push_back(Packet("100.64.0.1", "100.64.0.2", 17, 7777, "p" + std::to_string(i)));
    a.dev->PutAll(std::move(burst));
  }
  for (int i = 0; i < kBurst; ++i) {
    auto got = b.dev->Take();
    ASSERT_TRUE(got) << "packet " << i << " of the burst did not arrive";
    EXPECT_EQ(std::string(got->begin() + 28, got->end()), "p" + std::to_string(i));
  }
  // 64 packets a read at most: the burst took four reads, not two hundred.
  EXPECT_LE(a.dev->Reads() - readsBefore, 4u);

  // One the filter refuses on b's side.
  a.dev->Put(Packet("100.64.0.1", "100.64.0.2", 47, 0, "gre"));
  a.dev->Put(Packet("100.64.0.1", "100.64.0.2", 17, 7777, "last"));
  ASSERT_TRUE(b.dev->Take());
  a.eng->Close();
  b.eng->Close();  // a stop adds what was counted since the last housekeeping pass

  EXPECT_EQ(a.metrics->Counter("engine_tun_packets_read_total"), kBurst + 3u);
  EXPECT_GE(a.metrics->Counter("engine_datagrams_sent_total", {{"path", "direct"}}), kBurst + 4u);  // and the handshake
  EXPECT_EQ(a.metrics->Counter("engine_datagrams_sent_total", {{"path", "relay"}}), 0u);
  EXPECT_EQ(b.metrics->Counter("engine_tun_packets_written_total"), kBurst + 2u);
  EXPECT_EQ(b.metrics->Counter("engine_packets_dropped_total", {{"reason", "filter"}}), 1u);
  EXPECT_GE(b.metrics->Counter("engine_datagrams_received_total", {{"path", "direct"}}), kBurst + 4u);
  EXPECT_EQ(a.metrics->CounterTotal("engine_handshakes_completed_total"), 1u);
  EXPECT_EQ(b.metrics->CounterTotal("engine_handshakes_completed_total"), 1u);
}

// Bursts as a game and a bulk transfer make them: a batch of small packets
// is sealed and sent by the reader itself, a batch of full-size ones shared
// with the sender thread, a mixed one either way by its bytes. Whichever
// thread seals a packet, each arrives whole, byte for byte, and in order.
TEST_F(EngineTest, BurstsOfSmallAndFullSizePacketsArriveWholeAndInOrder) {
  a.dev->Put(Packet("100.64.0.1", "100.64.0.2", 17, 7777, "first"));
  ASSERT_TRUE(b.dev->Take());
  constexpr int kBurst = 192;
  std::uint32_t seed = 12345;
  auto payload = [&seed](int index, std::size_t size) {
    std::string p(size, '\0');
    for (char& c : p) {
      seed = seed * 1664525u + 1013904223u;
      c = static_cast<char>(seed >> 24);
    }
    std::memcpy(p.data(), &index, sizeof index);
    return p;
  };
  // The game's 200-byte datagrams, full-size ones (1,400 bytes of 1,420),
  // the two alternating, and a read of full-size ones before reads of small
  // ones (those must not overtake the first while the sender has them).
  const std::vector<std::function<std::size_t(int)>> sizes = {
      [](int) { return std::size_t{172}; }, [](int) { return std::size_t{1372}; },
      [](int i) { return i % 2 == 0 ? std::size_t{172} : std::size_t{1372}; },
      [](int i) { return i < 64 ? std::size_t{1372} : std::size_t{172}; }};
  for (std::size_t kind = 0; kind < sizes.size(); ++kind) {
    std::vector<std::vector<std::uint8_t>> burst;
    for (int i = 0; i < kBurst; ++i) {
      burst.push_back(Packet("100.64.0.1", "100.64.0.2", 17, 7777, payload(i, sizes[kind](i))));
    }
    const auto sent = burst;
    a.dev->PutAll(std::move(burst));
    for (int i = 0; i < kBurst; ++i) {
      auto got = b.dev->Take();
      ASSERT_TRUE(got) << "burst " << kind << ": packet " << i << " did not arrive";
      ASSERT_EQ(*got, sent[static_cast<std::size_t>(i)]) << "burst " << kind << ": packet " << i;
    }
    EXPECT_FALSE(b.dev->Take(100ms)) << "burst " << kind << ": more packets than were sent";
  }
}

// A measurement or a configuration may still hold an engine that a stop
// has ended: every call then refuses, and none reaches the closed tunnel.
TEST_F(EngineTest, CallsAfterStopAreRefused) {
  ASSERT_FALSE(a.eng->Stop());
  std::promise<engine::PingResult> result;
  a.eng->Ping(A("100.64.0.2"), engine::PingKind::InTunnel, 8, [&](const engine::PingResult& r) { result.set_value(r); });
  auto fut = result.get_future();
  ASSERT_EQ(fut.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(fut.get().Err, "the engine stopped");
  EXPECT_FALSE(a.eng->PeerForKey(b.pub).Valid);
  EXPECT_TRUE(a.eng->CurrentStatus().Peers.empty());
  a.eng->SyncDevicePeer(b.pub);
  a.eng->Reset();
  EXPECT_TRUE(a.eng->Reconfig({.PrivateKey = engine::HoldPrivateKey(engine::Key{1})}, {}, {}));
  EXPECT_EQ(a.eng->Connection()->LocalPortIPv4(), 0);
}

// The engine asks the STUN node of its relay map from its own socket:
// Debian's coturn, in a namespace the test makes, answers with that
// socket's address and port.
// With the direct endpoints dead, the peers reach each other through the
// test relay once the direct attempt had its time; the status and the
// discovery ping say so. Meanwhile other threads read status, counters,
// relay latency and pings while the configuration is set again and again,
// and the engine stops under them.
TEST_F(RelayEngineTest, CarriesThePeersWhenNoDirectPathWorksAndSurvivesConcurrentUse) {
  test::TestCA ca;
  auto server = test::RelayServer::Start(ca, "127.0.0.1");
  ASSERT_TRUE(server) << server.error().Message();
  engine::RelayMap relays;
  relays.Regions[1] = {.RegionID = 1,
                       .RegionCode = "qb-00000001",
                       .Nodes = {{.Name = "qb-00000001-a", .RegionID = 1, .HostName = "127.0.0.1", .IPv4 = "127.0.0.1",
                                  .IPv6 = "none", .RelayPort = (*server)->Port(), .STUNPort = 0,
                                  .CertName = "sha256-raw:" + (*server)->LeafSHA256()}}};
  relays.HomeScores[1] = 1;
  auto mapFor = [&](Side& self, Side& peer) {
    engine::Node self_node{.NodeKey = self.pub, .Addresses = {P(self.addr + "/32")}, .HomeRelayRegion = 1};
    engine::Node peer_node{.NodeKey = peer.pub,
                           .DiscoKey = peer.discoPub,
                           .Addresses = {P(peer.addr + "/32")},
                           .AllowedIPs = {P(peer.addr + "/32")},
                           .Endpoints = {*netip::ParseAddrPort("127.0.0.1:9")},  // discard: nobody answers
                           .HomeRelayRegion = 1};
    return engine::NetworkMap{self_node, {peer_node}};
  };
  for (auto [self, peer] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    self->eng->Connection()->SetRelayMap(relays);
    self->eng->Connection()->SetNetworkMap(mapFor(*self, *peer));
  }
  auto udp = Packet("100.64.0.1", "100.64.0.2", 17, 7777, "through the relay");
  a.dev->Put(udp);
  auto got = b.dev->Take(20s);
  ASSERT_TRUE(got) << "nothing arrived through the relay";
  EXPECT_EQ(*got, udp);
  EXPECT_GT((*server)->Forwarded(), 0u);
  auto status = a.eng->CurrentStatus();
  ASSERT_EQ(status.Peers.size(), 1u);
  EXPECT_EQ(status.Peers[0].RelayRegion, 1);
  EXPECT_EQ(status.Peers[0].CurAddr, "");
  EXPECT_EQ(status.SelfRelayRegionCode, "qb-00000001");  // chosen by score: the only relay region
  std::promise<engine::PingResult> pong;
  a.eng->Ping(A("100.64.0.2"), engine::PingKind::Discovery, 0, [&](const engine::PingResult& r) { pong.set_value(r); });
  auto fut = pong.get_future();
  ASSERT_EQ(fut.wait_for(60s), std::future_status::ready);
  auto r = fut.get();
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(r.RelayRegionID, 1);
  EXPECT_EQ(r.Endpoint, "");

  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (auto* s : {&a, &b}) {
    readers.emplace_back([&, s] {
      while (!done.load()) {
        (void)s->eng->CurrentStatus();
        (void)s->eng->PeerForKey(s == &a ? b.pub : a.pub);
        (void)s->eng->Connection()->RelayLatency(1);
        (void)s->eng->Connection()->LastReport();
      }
    });
    readers.emplace_back([&, s] {
      while (!done.load()) {
        std::promise<void> answered;
        s->eng->Ping(A(s == &a ? b.addr : a.addr), engine::PingKind::Discovery, 0,
                     [&](const engine::PingResult&) { answered.set_value(); });
        answered.get_future().wait();
      }
    });
  }
  for (int i = 0; i < 30; ++i) {
    a.eng->Connection()->SetRelayMap(relays);
    a.eng->Connection()->SetNetworkMap(mapFor(a, b));
    (void)a.eng->Connection()->SetPreferredHomeRegion(i % 2 ? 1 : 0);
    a.dev->Put(udp);
    std::this_thread::sleep_for(20ms);
  }
  // Stopped under its readers: they get refusals, never a closed tunnel.
  EXPECT_FALSE(a.eng->Stop());
  std::this_thread::sleep_for(50ms);
  done = true;
  for (auto& t : readers) t.join();
}

TEST(EngineStun, ReportsTheSocketsMappedAddress) {
  if (test::RunCommand("command -v turnserver").first != 0) GTEST_SKIP() << "coturn is not installed";
  auto ns = test::NetNamespace::Make("qbengs");
  if (!ns) GTEST_SKIP() << ns.error();
  struct Stop {
    test::HeldProcess server;
    ~Stop() { server.Signal(SIGTERM); }
  } cleanup;
  auto [rc, out] = test::RunCommand(ns->Exec() +
                                    "sh -c 'turnserver -n --listening-ip 127.0.0.1 --listening-port 3478 --no-tls "
                                    "--no-dtls --no-cli >/dev/null 2>&1 & echo $!'");
  ASSERT_EQ(rc, 0) << out;
  cleanup.server = test::HeldProcess::Open(std::stoi(out), "turnserver");

  // The same server by a name, which the engine looks up in dnsmasq.
  auto dns = ns->Within([] { return test::NameServer::Start("127.0.0.1", {{"stun.test", "127.0.0.1"}}); });
  ASSERT_TRUE(dns) << dns.error();

  SystemClock clock;
  auto eng = ns->Within([&] {
    return Start(clock, {.Device = std::make_shared<MemoryDevice>(), .Bus = std::make_shared<engine::EventBus>(),
                         .Metrics = std::make_shared<metrics::InMemory>(), .ListenPort = 0},
                 {.resolver = {.servers = {(*dns)->Address()}}});
  });
  ASSERT_TRUE(eng) << eng.error().Message();
  engine::RelayMap relays;
  relays.Regions[900] = {.RegionID = 900,
                         .RegionCode = "qb-stun-00000384",
                         .Nodes = {{.RegionID = 900, .HostName = "127.0.0.1", .IPv4 = "127.0.0.1", .IPv6 = "none",
                                    .STUNPort = 3478, .STUNOnly = true}}};
  relays.Regions[901] = {.RegionID = 901,
                         .RegionCode = "qb-stun-00000385",
                         .Nodes = {{.RegionID = 901, .HostName = "stun.test", .STUNPort = 3478, .STUNOnly = true}}};
  (*eng)->Connection()->SetRelayMap(relays);
  std::optional<engine::NetCheckReport> report;
  for (int i = 0; i < 100 && !(report && report->UDP && report->RegionLatency.contains(901)); ++i) {
    std::this_thread::sleep_for(100ms);
    report = (*eng)->Connection()->LastReport();
    if (i % 25 == 24) (*eng)->Connection()->ReSTUN("coturn may have been starting");
  }
  ASSERT_TRUE(report && report->UDP);
  EXPECT_EQ(report->GlobalV4, netip::AddrPort(A("127.0.0.1"), (*eng)->Connection()->LocalPortIPv4()));
  EXPECT_TRUE(report->RegionLatency.contains(900));
  EXPECT_TRUE(report->RegionLatency.contains(901)) << "the STUN host known by name was not asked";
  EXPECT_EQ(report->PreferredRelay, 0);  // a STUN-only region is never home
  EXPECT_TRUE((*eng)->Connection()->RelayLatency(900).has_value());
  bool stun_endpoint = false;
  for (const auto& e : (*eng)->CurrentStatus().LocalAddrs) stun_endpoint = stun_endpoint || e.Type == engine::kEndpointSTUN;
  EXPECT_TRUE(stun_endpoint);
  (*eng)->Close();
}

// An engine with a key and no peers: only its home needs a relay connection.
struct LoneEngine {
  SystemClock clock;
  std::unique_ptr<engine::Engine> eng;
  explicit LoneEngine(Settings settings = {}) {
    auto started = Start(clock, {.Device = std::make_shared<MemoryDevice>(), .Bus = std::make_shared<engine::EventBus>(),
                                 .Metrics = std::make_shared<metrics::InMemory>(), .ListenPort = 0},
                         std::move(settings));
    EXPECT_TRUE(started) << started.error().Message();
    if (!started) return;
    eng = std::move(*started);
    auto k = crypto::X25519PrivateKey::Generate().value();
    Key priv{};
    std::memcpy(priv.data(), k.Bytes().data(), 32);
    const auto self = P("100.64.0.1/32");
    EXPECT_FALSE(eng->Reconfig({.PrivateKey = engine::HoldPrivateKey(priv), .Addresses = {self}}, {.LocalAddrs = {self}}, {}));
    eng->Connection()->SetNetworkMap({.Self = {.NodeKey = k.PublicKey(), .Addresses = {self}}, .Peers = {}});
  }
  ~LoneEngine() {
    if (eng) eng->Close();
  }
};

bool WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 2400; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return cond();
}

// The home reset: homeless, the engine reports no home, takes none and
// drops the home's relay connection; leaving the state, it forgets the home
// it was given and chooses by the home scores again.
TEST(EngineHome, HomelessKeepsNoHomeAndLeavingItChoosesAnew) {
  test::TestCA ca;
  auto first = test::RelayServer::Start(ca, "127.0.0.1");
  auto second = test::RelayServer::Start(ca, "127.0.0.1");
  ASSERT_TRUE(first && second);
  engine::RelayMap relays;
  auto region = [&](int id, const test::RelayServer& server, double score) {
    relays.Regions[id] = {.RegionID = id,
                          .RegionCode = "qb-0000000" + std::to_string(id),
                          .Nodes = {{.RegionID = id, .HostName = "127.0.0.1", .IPv4 = "127.0.0.1", .IPv6 = "none",
                                     .RelayPort = server.Port(), .CertName = "sha256-raw:" + server.LeafSHA256()}}};
    relays.HomeScores[id] = score;
  };
  region(1, **first, 1);
  region(2, **second, 100);
  LoneEngine lone;
  ASSERT_TRUE(lone.eng);
  engine::Engine& e = *lone.eng;
  e.Connection()->SetRelayMapWithoutReSTUN(relays);
  auto home = [&] { return e.CurrentStatus().SelfRelayRegionCode; };
  EXPECT_EQ(home(), "qb-00000001") << "chosen by score";
  EXPECT_TRUE(WaitFor([&] { return (*first)->Registered() == 1; }));

  ASSERT_TRUE(e.Connection()->SetPreferredHomeRegion(2));
  EXPECT_EQ(home(), "qb-00000002");
  EXPECT_TRUE(WaitFor([&] { return (*second)->Registered() == 1 && (*first)->Registered() == 0; }));

  e.Connection()->SetHomeless(true);
  EXPECT_EQ(home(), "");
  EXPECT_FALSE(e.Connection()->SetPreferredHomeRegion(1)) << "a homeless engine takes no home";
  EXPECT_TRUE(WaitFor([&] { return (*first)->Registered() == 0 && (*second)->Registered() == 0; }))
      << "the home's relay connection stays";
  e.Connection()->SetHomeless(true);  // again: no change
  EXPECT_EQ(home(), "");

  e.Connection()->SetHomeless(false);
  EXPECT_EQ(home(), "qb-00000001") << "the forced home was forgotten";
  EXPECT_TRUE(WaitFor([&] { return (*first)->Registered() == 1; }));
  ASSERT_TRUE(e.Connection()->SetPreferredHomeRegion(2));
  EXPECT_EQ(home(), "qb-00000002");

  // A map in which no region can be home leaves none, homeless or not.
  engine::RelayMap stunOnly;
  stunOnly.Regions[7] = {.RegionID = 7, .RegionCode = "qb-stun-00000007",
                         .Nodes = {{.RegionID = 7, .HostName = "127.0.0.1", .IPv4 = "127.0.0.1", .STUNPort = 9, .STUNOnly = true}}};
  e.Connection()->SetRelayMap(stunOnly);
  EXPECT_EQ(home(), "");
  EXPECT_FALSE(e.Connection()->SetPreferredHomeRegion(2));
}

// A discovery ping one member sent once, captured on its way and sent again
// from an address of the attacker's (a socket on loopback that is no
// peer's): the engine answers it once at most, whatever the spacing. Fresh
// pings of one member from one address get a few pongs at once and then a
// few a second of the engine's clock; another member's from the same
// address are answered apart. Each limit is counted, and logged once.
TEST(EngineDisco, AReplayedPingIsAnsweredOnceAndOneAddressGetsAFewPongsASecond) {
  ManualClock clock;
  auto counters = std::make_shared<metrics::InMemory>();
  auto logs = std::make_shared<test::LogCapture>();
  const auto [selfPriv, selfPub] = NewKeyPair();
  const auto [selfDiscoPriv, selfDiscoPub] = NewKeyPair();
  const Key memberPub = NewKeyPair().second;
  const auto [memberDiscoPriv, memberDiscoPub] = NewKeyPair();
  // Another member, behind the same NAT as the first (the same address).
  const Key otherPub = NewKeyPair().second;
  const auto [otherDiscoPriv, otherDiscoPub] = NewKeyPair();
  auto started = Start(clock, {.Device = std::make_shared<MemoryDevice>(),
                               .Bus = std::make_shared<engine::EventBus>(),
                               .Metrics = counters,
                               .DiscoPrivateKey = engine::HoldPrivateKey(selfDiscoPriv),
                               .ListenPort = 0,
                               .Log = log::Logger(logs)});
  ASSERT_TRUE(started) << started.error().Message();
  std::unique_ptr<engine::Engine> eng = std::move(*started);
  const auto self = P("100.64.0.1/32");
  ASSERT_FALSE(eng->Reconfig({.PrivateKey = engine::HoldPrivateKey(selfPriv), .Addresses = {self}}, {.LocalAddrs = {self}}, {}));
  eng->Connection()->SetNetworkMap({.Self = {.NodeKey = selfPub, .Addresses = {self}},
                                    .Peers = {{.NodeKey = memberPub, .DiscoKey = memberDiscoPub,
                                               .Addresses = {P("100.64.0.2/32")}},
                                              {.NodeKey = otherPub, .DiscoKey = otherDiscoPub,
                                               .Addresses = {P("100.64.0.3/32")}}}});
  ASSERT_FALSE(eng->TunnelWrapper()->Start());

  const LoopbackSocket forger;
  const int fd = forger.fd;
  const std::string forged = "127.0.0.1:" + std::to_string(forger.port);

  std::uint8_t nextID = 0;
  auto ping = [&] {
    disco::Message m{.Type = disco::kPing};
    m.TransactionID.fill(++nextID);
    m.TransactionID[0] = 0x5a;
    return disco::Seal(m, memberDiscoPriv, selfDiscoPub).value();
  };
  auto send = [&](const encoding::Bytes& d) { forger.SendTo(eng->Connection()->LocalPortIPv4(), d); };
  auto unanswered = [&](const char* reason) {
    return counters->Counter("engine_disco_pings_unanswered_total", {{"reason", reason}});
  };
  // The pongs that arrived, each opened as the member would; once the
  // counters show that every ping was handled, they are all queued.
  auto pongs = [&] {
    std::vector<disco::Message> out;
    std::uint8_t buf[512];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) break;
      auto m = disco::Open(encoding::ByteView(buf, static_cast<std::size_t>(n)), memberDiscoPriv);
      EXPECT_TRUE(m) << "not a pong sealed to the member";
      if (m) out.push_back(*m);
    }
    return out;
  };

  const encoding::Bytes captured = ping();
  send(captured);
  pollfd first{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&first, 1, 60000), 1) << "the ping was never answered";
  // Spaced replays, within the time the ping is remembered.
  for (std::uint64_t i = 1; i < 20; ++i) {
    send(captured);
    if (i % 5 != 0) continue;
    ASSERT_TRUE(WaitFor([&] { return unanswered("replay") == i; })) << unanswered("replay");
    clock.Advance(1s);
  }
  ASSERT_TRUE(WaitFor([&] { return unanswered("replay") == 19; })) << unanswered("replay");
  auto answered = pongs();
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0].Type, disco::kPong);
  EXPECT_EQ(answered[0].TransactionID[0], 0x5a);
  EXPECT_EQ(answered[0].Source.String(), forged);

  // A burst of fresh pings from the same address: the bucket's ten (full
  // again since the first ping took one), then nothing until the clock
  // moves.
  const std::uint64_t burst = 200;
  for (std::uint64_t sent = 0; sent < burst; sent += 50) {
    for (int i = 0; i < 50; ++i) send(ping());
    ASSERT_TRUE(WaitFor([&] { return unanswered("rate") + 10 == sent + 50; })) << unanswered("rate");
  }
  EXPECT_EQ(pongs().size(), 10u);
  // The other member's ping from the same address has a bucket of its own.
  disco::Message fromOther{.Type = disco::kPing};
  fromOther.TransactionID.fill(0x77);
  send(disco::Seal(fromOther, otherDiscoPriv, selfDiscoPub).value());
  ASSERT_EQ(::poll(&first, 1, 60000), 1) << "the other member's ping was never answered";
  auto otherPong = [&] {
    std::uint8_t buf[512];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    EXPECT_GT(n, 0);
    return disco::Open(encoding::ByteView(buf, n > 0 ? static_cast<std::size_t>(n) : 0), otherDiscoPriv);
  }();
  ASSERT_TRUE(otherPong);
  EXPECT_EQ(otherPong->TransactionID, fromOther.TransactionID);
  clock.Advance(1s);
  for (int i = 0; i < 20; ++i) send(ping());
  ASSERT_TRUE(WaitFor([&] { return unanswered("rate") + 10 + 5 == burst + 20; })) << unanswered("rate");
  EXPECT_EQ(pongs().size(), 5u) << "five a second";
  // Forgotten after its time, the captured ping gets one more pong.
  clock.Advance(PongGate::kRemembered);
  for (int i = 0; i < 3; ++i) send(captured);
  ASSERT_TRUE(WaitFor([&] { return unanswered("replay") == 21; })) << unanswered("replay");
  EXPECT_EQ(pongs().size(), 1u);

  std::size_t replayLogged = 0, limitLogged = 0;
  for (const auto& r : logs->Records()) {
    replayLogged += r.message.find("seen before") != std::string::npos;
    limitLogged += r.message.find("above its limit") != std::string::npos;
  }
  EXPECT_EQ(replayLogged, 1u);
  EXPECT_EQ(limitLogged, 1u);
  eng->Close();
}

// The gate's faults, each against an engine of the test's clock whose map
// holds members with discovery keys; the test plays every party from
// loopback addresses and counts, for each ping it sent, a pong or the
// engine's count of one not answered.
class DiscoGateTest : public ::testing::Test {
 protected:
  struct Member {
    Key node, discoPriv, discoPub;
    std::vector<netip::AddrPort> endpoints;
    std::uint8_t next = 0;
    std::uint32_t sent = 0;
    Member() {
      node = NewKeyPair().second;
      std::tie(discoPriv, discoPub) = NewKeyPair();
    }
  };
  struct Gate {
    std::shared_ptr<metrics::InMemory> counters = std::make_shared<metrics::InMemory>();
    std::shared_ptr<test::LogCapture> logs = std::make_shared<test::LogCapture>();
    std::unique_ptr<engine::Engine> eng;
    std::uint16_t Port() const { return eng->Connection()->LocalPortIPv4(); }
    std::uint64_t Unanswered(const char* reason) const {
      return counters->Counter("engine_disco_pings_unanswered_total", {{"reason", reason}});
    }
    // The sources of the records whose message holds what.
    std::vector<std::string> Logged(std::string_view what) const {
      std::vector<std::string> out;
      for (const auto& r : logs->Records()) {
        if (r.message.find(what) == std::string::npos) continue;
        for (const auto& [k, v] : r.attrs) {
          if (k == "source") out.push_back(v);
        }
      }
      return out;
    }
  };

  Gate StartGate(std::vector<engine::AnsweredPing> answered = {}) {
    Gate g;
    auto started = Start(clock, {.Device = std::make_shared<MemoryDevice>(),
                                 .Bus = std::make_shared<engine::EventBus>(),
                                 .Metrics = g.counters,
                                 .DiscoPrivateKey = engine::HoldPrivateKey(selfDiscoPriv),
                                 .ListenPort = 0,
                                 .AnsweredPings = std::move(answered),
                                 .Log = log::Logger(g.logs)});
    EXPECT_TRUE(started) << started.error().Message();
    if (!started) return g;
    g.eng = std::move(*started);
    const auto self = P("100.64.0.1/32");
    EXPECT_FALSE(g.eng->Reconfig({.PrivateKey = engine::HoldPrivateKey(selfPriv), .Addresses = {self}},
                                 {.LocalAddrs = {self}}, {}));
    engine::NetworkMap map{.Self = {.NodeKey = selfPub, .Addresses = {self}}};
    int host = 2;
    for (const Member* m : {&member, &other}) {
      map.Peers.push_back({.NodeKey = m->node, .DiscoKey = m->discoPub,
                           .Addresses = {P("100.64.0." + std::to_string(host++) + "/32")},
                           .Endpoints = m->endpoints});
    }
    g.eng->Connection()->SetNetworkMap(map);
    EXPECT_FALSE(g.eng->TunnelWrapper()->Start());
    return g;
  }

  // A fresh ping of m, as the engine has never seen it.
  encoding::Bytes Ping(Member& m) {
    disco::Message ping{.Type = disco::kPing};
    const std::uint32_t n = ++m.sent;
    std::memcpy(ping.TransactionID.data(), &n, sizeof n);
    ping.TransactionID[11] = m.next;
    return disco::Seal(ping, m.discoPriv, selfDiscoPub).value();
  }

  // The pongs on s, each opened as m would, by the source they name.
  std::map<std::string, int> Pongs(const LoopbackSocket& s, const Member& m) {
    std::map<std::string, int> out;
    for (const auto& d : s.Drain()) {
      auto pong = disco::Open(d, m.discoPriv);
      EXPECT_TRUE(pong && pong->Type == disco::kPong) << "not a pong sealed to the member";
      if (pong) ++out[pong->Source.String()];
    }
    return out;
  }

  // Waits until the engine answered or counted every ping sent so far;
  // pongs holds every pong taken so far from the sockets, by source.
  void Settle(const Gate& g, std::uint64_t sent, std::map<std::string, int>& pongs,
              const std::vector<std::pair<const LoopbackSocket*, const Member*>>& sockets) {
    auto handled = [&] {
      for (const auto& [s, m] : sockets) {
        for (const auto& [source, n] : Pongs(*s, *m)) pongs[source] += n;
      }
      std::uint64_t total = g.Unanswered("replay") + g.Unanswered("rate");
      for (const auto& [source, n] : pongs) total += static_cast<std::uint64_t>(n);
      return total == sent;
    };
    ASSERT_TRUE(WaitFor(handled)) << "sent " << sent << ", replays " << g.Unanswered("replay") << ", limited "
                                  << g.Unanswered("rate");
  }

  ManualClock clock;
  Key selfPriv{}, selfPub{}, selfDiscoPriv{}, selfDiscoPub{};
  Member member, other;
  void SetUp() override {
    std::tie(selfPriv, selfPub) = NewKeyPair();
    std::tie(selfDiscoPriv, selfDiscoPub) = NewKeyPair();
    other.next = 1;
  }
};

// A forger who replays a member's pings from the member's address on a
// port of its own, 100 a second of the engine's clock, spends that
// address's budget for strangers: the member's own pings from its endpoint
// in the map are all answered, the forger gets the stranger's ten and then
// five a second, every other ping of its is counted unanswered, and its
// address's limit is logged once.
TEST_F(DiscoGateTest, AForgerOnTheMembersAddressSpendsABudgetOfItsOwn) {
  const LoopbackSocket memberSocket{true}, forgerSocket{true};
  member.endpoints = {memberSocket.At("127.0.0.1")};
  Gate g = StartGate();
  ASSERT_TRUE(g.eng);
  const netip::Addr loopback = A("127.0.0.1");
  // Pings captured long ago: the engine has forgotten them.
  std::vector<encoding::Bytes> captured;
  for (int i = 0; i < 1000; ++i) captured.push_back(Ping(member));
  std::map<std::string, int> pongs;
  std::uint64_t sent = 0;
  const int seconds = 10;
  for (int s = 0; s < seconds; ++s) {
    for (int i = 0; i < 100; ++i) {
      forgerSocket.SendFrom(loopback, g.Port(), captured[static_cast<std::size_t>(s * 100 + i)]);
      if (i % 25 == 0) memberSocket.SendFrom(loopback, g.Port(), Ping(member));
      sent += i % 25 == 0 ? 2 : 1;
      if (i % 50 == 49) Settle(g, sent, pongs, {{&memberSocket, &member}, {&forgerSocket, &member}});
    }
    clock.Advance(1s);
  }
  const std::string memberAt = memberSocket.At("127.0.0.1").String();
  const std::string forgerAt = forgerSocket.At("127.0.0.1").String();
  EXPECT_EQ(pongs[memberAt], 4 * seconds) << "every ping of the member's own";
  EXPECT_EQ(pongs[forgerAt], 10 + 5 * (seconds - 1));
  EXPECT_EQ(g.Unanswered("rate"), 100u * seconds - (10 + 5 * (seconds - 1)));
  EXPECT_EQ(g.Unanswered("replay"), 0u);
  EXPECT_EQ(g.Logged("above its limit"), std::vector<std::string>{forgerAt});
  g.eng->Close();
}

// One member floods fresh pings from 4,097 addresses over the 30 s the
// engine remembers pings: it gets no more than its budget for strangers
// (twenty, then ten a second); the other member's ping answered before the
// flood is still known when replayed, and its ping from an address the map
// does not name yet is answered; the flood's replayed pings are each
// refused as replays, and its refusals are logged once per address, for
// so many addresses.
TEST_F(DiscoGateTest, OneMembersFloodLeavesTheOthersPingsAndTheReplayMemory) {
  const LoopbackSocket memberSocket{true}, floodSocket{true}, otherSocket{true};
  member.endpoints = {memberSocket.At("127.0.0.1")};
  other.endpoints = {otherSocket.At("127.0.0.1")};
  Gate g = StartGate();
  ASSERT_TRUE(g.eng);
  std::map<std::string, int> pongs;
  std::uint64_t sent = 0;
  const std::vector<std::pair<const LoopbackSocket*, const Member*>> sockets = {
      {&floodSocket, &member}, {&otherSocket, &other}, {&memberSocket, &member}};

  const encoding::Bytes otherCaptured = Ping(other);
  otherSocket.SendFrom(A("127.0.0.1"), g.Port(), otherCaptured);
  Settle(g, ++sent, pongs, sockets);
  ASSERT_EQ(pongs[otherSocket.At("127.0.0.1").String()], 1);

  const int kFlood = 4097, kSeconds = 29;
  std::vector<std::pair<netip::Addr, encoding::Bytes>> flood;
  for (int i = 0; i < kFlood; ++i) {
    const auto at = netip::Addr::From4({127, 1, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)});
    flood.emplace_back(at, Ping(member));
  }
  // Sent in one chunk a second, the clock moved once each has been handled.
  for (int s = 0; s <= kSeconds; ++s) {
    const int end = (s + 1) * kFlood / (kSeconds + 1);
    for (int i = s * kFlood / (kSeconds + 1); i < end; ++i) {
      floodSocket.SendFrom(flood[static_cast<std::size_t>(i)].first, g.Port(), flood[static_cast<std::size_t>(i)].second);
      ++sent;
      if (i % 50 == 49 || i == end - 1) Settle(g, sent, pongs, sockets);
    }
    if (s < kSeconds) clock.Advance(1s);
  }
  int flooded = 0;
  for (const auto& [source, n] : pongs) flooded += source.starts_with("127.1.") ? n : 0;
  EXPECT_GT(flooded, 0);
  EXPECT_LE(flooded, 20 + 10 * kSeconds);

  // The other member's ping, replayed by a forger, is still remembered.
  const LoopbackSocket forger{true};
  forger.SendFrom(A("127.0.0.1"), g.Port(), otherCaptured);
  Settle(g, ++sent, pongs, sockets);
  EXPECT_EQ(g.Unanswered("replay"), 1u);
  // Its ping from an address of its own the map does not know yet.
  otherSocket.SendFrom(A("127.2.0.1"), g.Port(), Ping(other));
  Settle(g, ++sent, pongs, sockets);
  EXPECT_EQ(pongs[otherSocket.At("127.2.0.1").String()], 1) << "answered: the table is not the flood's";
  // The whole flood again, at once: what was answered is a replay, the rest
  // is limited.
  for (int i = 0; i < kFlood; ++i) {
    floodSocket.SendFrom(flood[static_cast<std::size_t>(i)].first, g.Port(), flood[static_cast<std::size_t>(i)].second);
    ++sent;
    if (i % 50 == 49 || i == kFlood - 1) Settle(g, sent, pongs, sockets);
  }
  for (const auto& [source, n] : pongs) EXPECT_LE(n, 1) << source << " answered twice";
  EXPECT_EQ(g.Unanswered("replay"), 1u + static_cast<std::uint64_t>(flooded));
  const auto replayed = g.Logged("seen before");
  EXPECT_EQ(replayed.size(), std::min<std::size_t>(64, 1 + static_cast<std::size_t>(flooded)))
      << "once per address, for 64 addresses";
  EXPECT_EQ(std::set<std::string>(replayed.begin(), replayed.end()).size(), replayed.size());
  const auto limited = g.Logged("above its limit");
  EXPECT_EQ(limited.size(), 64u);
  EXPECT_EQ(std::set<std::string>(limited.begin(), limited.end()).size(), limited.size());
  g.eng->Close();
}

// A member that roamed pings once a second from an address the node does
// not know yet, while a forger replays the member's captured pings from 1,
// 2, 3 or 8 addresses of its own, 15 a second from each (above the
// budgets), begun 5 s before: every ping of the member's own is answered;
// each forger address gets no more than the reflection cap (10 at once,
// then 5 a second) and all the member's strangers together no more than
// their budget (at most 34 at once, then 10 a second).
TEST_F(DiscoGateTest, AForgerFromAddressesOfItsOwnLeavesTheMembersNewAddressAnswered) {
  const LoopbackSocket memberSocket{true}, forgerSocket{true};
  member.endpoints = {memberSocket.At("127.0.0.1")};
  const netip::Addr roamed = A("127.3.0.1");
  const std::string roamedAt = memberSocket.At("127.3.0.1").String();
  constexpr int kWarmUp = 5, kSeconds = 40, kRate = 15;
  for (int forgers : {0, 1, 2, 3, 8}) {
    SCOPED_TRACE(std::to_string(forgers) + " forger addresses");
    Gate g = StartGate();
    ASSERT_TRUE(g.eng);
    // Pings captured long ago: the engine has never seen them.
    std::vector<encoding::Bytes> captured;
    for (int i = 0; i < forgers * kRate * (kWarmUp + kSeconds); ++i) captured.push_back(Ping(member));
    std::map<std::string, int> pongs;
    std::uint64_t sent = 0;
    std::size_t next = 0;
    for (int s = 0; s < kWarmUp + kSeconds; ++s) {
      for (int i = 0; i < kRate; ++i) {
        for (int f = 0; f < forgers; ++f) {
          forgerSocket.SendFrom(netip::Addr::From4({127, 4, 0, static_cast<std::uint8_t>(f + 1)}), g.Port(),
                                captured[next++]);
          ++sent;
        }
        // The member's ping among the forger's, not first in its second.
        if (s >= kWarmUp && i == kRate / 2) {
          memberSocket.SendFrom(roamed, g.Port(), Ping(member));
          ++sent;
        }
      }
      Settle(g, sent, pongs, {{&memberSocket, &member}, {&forgerSocket, &member}});
      clock.Advance(1s);
    }
    EXPECT_EQ(pongs[roamedAt], kSeconds) << "every ping of the member's own";
    const int elapsed = kWarmUp + kSeconds - 1;
    int strangers = 0;
    for (const auto& [source, n] : pongs) {
      strangers += n;
      if (source != roamedAt) EXPECT_LE(n, 10 + 5 * elapsed) << source;
    }
    EXPECT_LE(strangers, 34 + 10 * elapsed);
    EXPECT_EQ(g.Unanswered("replay"), 0u);
    if (forgers > 0) EXPECT_GT(g.Unanswered("rate"), 0u);
    g.eng->Close();
  }
}

// The gate's budget for strangers alone, on the manual clock: a member's
// source that pings every 2 s keeps its place and every answer however
// many sources a forger replays the member's pings from, 100 a second
// (thousands of IPv4 addresses once each, 500 in turn, thousands of IPv6
// /64s, thousands of addresses of one /64, which count as one source); no
// more than 16 sources ever hold a share, and once the forger has been
// quiet 10 s its places are given up.
TEST(PongGateStrangers, ManySourcesNeitherGrowTheTableNorTakeTheMembersShare) {
  auto v4 = [](int n) {
    return netip::Addr::From4({10, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                               static_cast<std::uint8_t>(n)});
  };
  // 2001:db8:0:n::1, or 2001:db8::n in one /64.
  auto v6 = [](int n, bool oneNetwork) {
    std::array<std::uint8_t, 16> b{0x20, 0x01, 0x0d, 0xb8};
    b[oneNetwork ? 14 : 6] = static_cast<std::uint8_t>(n >> 8);
    b[oneNetwork ? 15 : 7] = static_cast<std::uint8_t>(n);
    if (!oneNetwork) b[15] = 1;
    return netip::Addr::From16(b);
  };
  struct Row {
    const char* name;
    std::function<netip::Addr(int)> forger;  // the source of the forger's nth ping
    std::size_t shares;                       // held at the end, the member's among them
  };
  const Row rows[] = {
      {"IPv4 addresses once each", v4, 16},
      {"500 IPv4 addresses in turn", [&](int n) { return v4(n % 500); }, 16},
      {"IPv6 /64s", [&](int n) { return v6(n, false); }, 16},
      {"addresses of one IPv6 /64", [&](int n) { return v6(n, true); }, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ManualClock clock;
    PongGate gate;
    disco::Key memberKey{};
    memberKey.fill(7);
    const netip::Addr memberAt = A("192.0.2.7");
    std::uint32_t count = 0;
    auto fresh = [&] {
      disco::TxID tx{};
      ++count;
      std::memcpy(tx.data(), &count, sizeof count);
      return tx;
    };
    int asked = 0, answered = 0;
    auto memberPings = [&] {
      ++asked;
      answered += gate.Admit(memberKey, fresh(), memberAt, false, clock.Steady()) == PongGate::Verdict::Answer;
    };
    for (int s = 0; s < 60; ++s) {
      if (s % 2 == 0) memberPings();
      for (int i = 0; i < 100; ++i) {
        (void)gate.Admit(memberKey, fresh(), row.forger(s * 100 + i), false, clock.Steady());
      }
      ASSERT_LE(gate.StrangerShares(memberKey), 16u) << "second " << s;
      clock.Advance(1s);
    }
    EXPECT_EQ(answered, asked) << "the member's every ping";
    EXPECT_EQ(gate.StrangerShares(memberKey), row.shares);
    for (int s = 0; s <= 10; ++s) {
      if (s % 2 == 0) memberPings();
      clock.Advance(1s);
    }
    EXPECT_EQ(answered, asked);
    EXPECT_EQ(gate.StrangerShares(memberKey), 1u) << "the forger's places given up";
  }
}

// Sixteen sources of a forger's that each ping now and then hold every
// place, yet keep no new source of the member out: it draws on the
// newcomers' share, and every ping it sends every 2 s is answered.
TEST(PongGateStrangers, PlaceHoldersLeaveANewSourceTheNewcomersShare) {
  ManualClock clock;
  PongGate gate;
  disco::Key memberKey{};
  memberKey.fill(9);
  std::uint32_t count = 0;
  auto fresh = [&] {
    disco::TxID tx{};
    ++count;
    std::memcpy(tx.data(), &count, sizeof count);
    return tx;
  };
  int asked = 0, answered = 0;
  for (int s = 0; s < 40; ++s) {
    if (s % 5 == 0) {
      for (std::uint8_t f = 1; f <= 16; ++f) {
        (void)gate.Admit(memberKey, fresh(), netip::Addr::From4({10, 0, 0, f}), false, clock.Steady());
      }
    }
    if (s >= 10 && s % 2 == 0) {
      ++asked;
      answered += gate.Admit(memberKey, fresh(), A("192.0.2.7"), false, clock.Steady()) == PongGate::Verdict::Answer;
    }
    EXPECT_EQ(gate.StrangerShares(memberKey), 16u);
    clock.Advance(1s);
  }
  EXPECT_EQ(answered, asked);
}

// The replay memory and the budgets run on the steady reading of the
// engine's clock: a ping answered a moment before, replayed after the wall
// clock was set back 2 s or forwards 30 s, is refused either way, and a
// stranger's spent budget is not full again for it; only the time that
// passes forgets the ping and fills the budget.
TEST_F(DiscoGateTest, SettingTheWallClockMakesNoPingNewAndNoBudgetFull) {
  const LoopbackSocket memberSocket{true}, forger{true};
  member.endpoints = {memberSocket.At("127.0.0.1")};
  Gate g = StartGate();
  ASSERT_TRUE(g.eng);
  const netip::Addr loopback = A("127.0.0.1");
  const std::string forgerAt = forger.At("127.0.0.1").String();
  std::map<std::string, int> pongs;
  const std::vector<std::pair<const LoopbackSocket*, const Member*>> sockets = {{&memberSocket, &member},
                                                                                 {&forger, &member}};
  std::uint64_t sent = 0;
  const encoding::Bytes captured = Ping(member);
  memberSocket.SendFrom(loopback, g.Port(), captured);
  Settle(g, ++sent, pongs, sockets);
  ASSERT_EQ(pongs[memberSocket.At("127.0.0.1").String()], 1);
  for (Duration step : {Duration(-2s), Duration(30s)}) {
    clock.Step(step);
    forger.SendFrom(loopback, g.Port(), captured);
    Settle(g, ++sent, pongs, sockets);
  }
  EXPECT_EQ(g.Unanswered("replay"), 2u) << "refused after each step";
  EXPECT_EQ(pongs[forgerAt], 0);

  // The stranger's ten at once, then nothing after a step forwards.
  auto fresh = [&](int n) {
    for (int i = 0; i < n; ++i) forger.SendFrom(loopback, g.Port(), Ping(member));
    sent += static_cast<std::uint64_t>(n);
    Settle(g, sent, pongs, sockets);
  };
  fresh(12);
  EXPECT_EQ(pongs[forgerAt], 10);
  clock.Step(30s);
  fresh(5);
  EXPECT_EQ(pongs[forgerAt], 10) << "no budget filled by the step";
  clock.Advance(1s);
  fresh(10);
  EXPECT_EQ(pongs[forgerAt], 15) << "five a second";

  clock.Advance(PongGate::kRemembered);
  forger.SendFrom(loopback, g.Port(), captured);
  Settle(g, ++sent, pongs, sockets);
  EXPECT_EQ(pongs[forgerAt], 16) << "forgotten once its time has passed";
  EXPECT_EQ(g.Unanswered("replay"), 2u);
  g.eng->Close();
}

// The engine that replaces another is started with the pings the old one
// answered: replayed between the two, such a ping is not answered by the
// new one while it would still be remembered, and is once its time is
// over; started without them, the new engine answers it again.
TEST_F(DiscoGateTest, APingTheOldEngineAnsweredIsNotAnsweredByTheNewOne) {
  const LoopbackSocket memberSocket{true}, forger{true};
  member.endpoints = {memberSocket.At("127.0.0.1")};
  const netip::Addr loopback = A("127.0.0.1");
  std::vector<engine::AnsweredPing> answered;
  const encoding::Bytes captured = Ping(member);
  {
    Gate old = StartGate();
    ASSERT_TRUE(old.eng);
    std::map<std::string, int> pongs;
    memberSocket.SendFrom(loopback, old.Port(), captured);
    Settle(old, 1, pongs, {{&memberSocket, &member}});
    ASSERT_EQ(pongs.size(), 1u);
    answered = old.eng->CurrentAnsweredPings();
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].Sender, member.discoPub);
    EXPECT_EQ(answered[0].At, clock.Steady());
    old.eng->Close();
    EXPECT_TRUE(old.eng->CurrentAnsweredPings().empty()) << "a stopped engine reports none";
  }
  clock.Advance(PongGate::kRemembered - 1s);
  struct Case {
    bool carried;
    Duration later;
    bool answers;
  };
  for (const Case& c : {Case{true, 0s, false}, Case{false, 0s, true}, Case{true, 1s, true}}) {
    clock.Advance(c.later);
    Gate next = StartGate(c.carried ? answered : std::vector<engine::AnsweredPing>{});
    ASSERT_TRUE(next.eng);
    std::map<std::string, int> pongs;
    forger.SendFrom(loopback, next.Port(), captured);
    Settle(next, 1, pongs, {{&forger, &member}});
    EXPECT_EQ(pongs.size(), c.answers ? 1u : 0u) << "carried " << c.carried;
    EXPECT_EQ(next.Unanswered("replay"), c.answers ? 0u : 1u);
    if (!c.answers) EXPECT_EQ(next.Logged("seen before"), std::vector<std::string>{forger.At("127.0.0.1").String()});
    next.eng->Close();
  }
}

// Two real engines: while a forger replays a's pings to b from a's address
// on a port of its own, 100 a second, b still answers every discovery ping
// a sends from its endpoint; the forger's are counted over their limit and
// logged once, naming the forger's address.
TEST_F(EngineTest, AForgersReplaysOfAPeersPingsLeaveThePeersOwnAnswered) {
  const LoopbackSocket forger;
  std::vector<encoding::Bytes> captured;
  for (int i = 0; i < 6000; ++i) {
    disco::Message m{.Type = disco::kPing};
    std::memcpy(m.TransactionID.data(), &i, sizeof i);
    m.TransactionID[11] = 0xf0;
    captured.push_back(disco::Seal(m, a.discoPriv, b.discoPub).value());
  }
  const std::uint16_t bPort = b.eng->Connection()->LocalPortIPv4();
  auto limited = [&] {
    return b.metrics->Counter("engine_disco_pings_unanswered_total", {{"reason", "rate"}});
  };
  {
    std::jthread replays([&](std::stop_token st) {
      for (std::size_t i = 0; i < captured.size() && !st.stop_requested(); ++i) {
        forger.SendTo(bPort, captured[i]);
        std::this_thread::sleep_for(10ms);
      }
    });
    ASSERT_TRUE(WaitFor([&] { return limited() > 0; })) << "the forger's replays were never limited";
    for (int i = 0; i < 10; ++i) {
      std::promise<engine::PingResult> pong;
      a.eng->Ping(A(b.addr), engine::PingKind::Discovery, 0, [&](const engine::PingResult& r) { pong.set_value(r); });
      auto got = pong.get_future();
      ASSERT_EQ(got.wait_for(60s), std::future_status::ready);
      const auto r = got.get();
      EXPECT_EQ(r.Err, "") << "ping " << i;
      EXPECT_EQ(r.Endpoint, netip::AddrPort(A("127.0.0.1"), bPort).String());
    }
  }
  const std::string forgerAt = netip::AddrPort(A("127.0.0.1"), forger.port).String();
  std::vector<std::string> logged;
  for (const auto& r : b.logs->Records()) {
    if (r.message.find("above its limit") == std::string::npos) continue;
    for (const auto& [k, v] : r.attrs) {
      if (k == "source") logged.push_back(v);
    }
  }
  EXPECT_EQ(logged, std::vector<std::string>{forgerAt});
}

// The engine that replaces another (the driver starts a new one at each
// full snapshot apply) is started with the old one's replay floors: a
// peer's initiation the old engine answered, captured and sent again, gets
// no answer from the new one, while the peer's next initiation does.
// Started without them, the new engine answers the replay once more.
TEST(EngineRebuild, AnInitiationTheOldEngineAnsweredIsNotAnsweredByTheNewOne) {
  SystemClock clock;
  ManualClock peerClock;  // the peer's own: its initiations' timestamps
  const auto [selfPriv, selfPub] = NewKeyPair();
  const auto [peerPriv, peerPub] = NewKeyPair();
  const auto self = P("100.64.0.1/32");
  const auto peerPrefix = P("100.64.0.2/32");
  struct Started {
    std::unique_ptr<engine::Engine> eng;
    std::shared_ptr<metrics::InMemory> counters = std::make_shared<metrics::InMemory>();
  };
  auto start = [&](engine::TimestampFloors floors) {
    Started s;
    auto made = Start(clock, {.Device = std::make_shared<MemoryDevice>(),
                              .Bus = std::make_shared<engine::EventBus>(),
                              .Metrics = s.counters,
                              .ListenPort = 0,
                              .HandshakeFloors = std::move(floors)});
    EXPECT_TRUE(made) << made.error().Message();
    if (!made) return s;
    s.eng = std::move(*made);
    engine::Engine& e = *s.eng;
    e.SetPeerConfigLookup([&](const Key& k) -> std::optional<std::vector<netip::Prefix>> {
      if (k == peerPub) return std::vector{peerPrefix};
      return std::nullopt;
    });
    e.Connection()->SetNetworkMap({.Self = {.NodeKey = selfPub, .Addresses = {self}},
                                   .Peers = {{.NodeKey = peerPub, .Addresses = {peerPrefix}, .AllowedIPs = {peerPrefix}}}});
    e.SyncDevicePeer(peerPub);
    EXPECT_FALSE(e.Reconfig({.PrivateKey = engine::HoldPrivateKey(selfPriv), .Addresses = {self}}, {.LocalAddrs = {self}}, {}));
    EXPECT_FALSE(e.TunnelWrapper()->Start());
    return s;
  };

  // The peer: a WireGuard device whose datagrams leave from the test's socket.
  struct Captured : wireguard::DeviceIo {
    std::vector<encoding::Bytes> sent;
    void Send(std::span<const wireguard::Outgoing> d) override {
      for (const auto& o : d) sent.emplace_back(o.data.begin(), o.data.end());
    }
    void Deliver(std::span<const ByteView>) override {}
  } peerIO;
  auto peer = wireguard::Device::New(peerClock, peerIO, {.private_key = peerPriv}).value();
  const LoopbackSocket sock;
  const int fd = sock.fd;
  auto initiation = [&](const Started& s) {
    peerIO.sent.clear();
    const std::uint16_t port = s.eng->Connection()->LocalPortIPv4();
    EXPECT_FALSE(peer->SetPeer({.public_key = selfPub, .allowed_ips = {self},
                                .endpoint = netip::AddrPort(A("127.0.0.1"), port)}));
    peerClock.Advance(wireguard::Timing{}.rekey_timeout);
    peer->Handshake(selfPub);
    EXPECT_EQ(peerIO.sent.size(), 1u);
    return peerIO.sent.empty() ? encoding::Bytes{} : peerIO.sent.front();
  };
  // Sends an initiation to s's engine; whether a response came back, or
  // the engine counted it refused.
  auto answered = [&](const Started& s, const encoding::Bytes& init) {
    const auto refusedBefore = s.counters->Counter("engine_packets_dropped_total", {{"reason", "invalid"}});
    sock.SendTo(s.eng->Connection()->LocalPortIPv4(), init);
    std::uint8_t buf[256];
    ssize_t n = -1;
    EXPECT_TRUE(WaitFor([&] {
      n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      return n >= 0 || s.counters->Counter("engine_packets_dropped_total", {{"reason", "invalid"}}) > refusedBefore;
    }));
    if (n < 0) n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n >= 0) EXPECT_EQ(static_cast<std::size_t>(n), wireguard::kResponseSize);
    return n >= 0;
  };

  Started old = start({});
  ASSERT_TRUE(old.eng);
  const encoding::Bytes captured = initiation(old);
  ASSERT_TRUE(answered(old, captured));
  const engine::TimestampFloors floors = old.eng->CurrentHandshakeFloors();
  ASSERT_EQ(floors.size(), 1u);
  EXPECT_EQ(floors.begin()->first, peerPub);
  old.eng->Close();
  EXPECT_TRUE(old.eng->CurrentHandshakeFloors().empty()) << "a stopped engine reports none";

  for (const bool carried : {true, false}) {
    Started next = start(carried ? floors : engine::TimestampFloors{});
    ASSERT_TRUE(next.eng);
    EXPECT_EQ(answered(next, captured), !carried) << (carried ? "with the old floors" : "without them");
    if (carried) EXPECT_TRUE(answered(next, initiation(next))) << "the peer's next initiation";
    next.eng->Close();
  }
}

// A name server that never answers: the engine's relay client and its STUN
// lookups are both blocked on it, and Close returns all the same.
TEST(EngineLookup, CloseReturnsWhileTheNameServerIsSilent) {
  auto silent = test::SilentNameServer::Start("127.0.0.1");
  ASSERT_TRUE(silent) << silent.error();
  LoneEngine lone({.resolver = {.servers = {(*silent)->Address()}}});
  ASSERT_TRUE(lone.eng);
  engine::RelayMap relays;
  relays.Regions[1] = {.RegionID = 1, .RegionCode = "qb-00000001",
                       .Nodes = {{.RegionID = 1, .HostName = "relay.test", .RelayPort = 443, .STUNPort = 3478,
                                  .CertName = "sha256-raw:" + std::string(64, 'a')}}};
  relays.Regions[2] = {.RegionID = 2, .RegionCode = "qb-stun-00000002",
                       .Nodes = {{.RegionID = 2, .HostName = "stun.test", .STUNPort = 3478, .STUNOnly = true}}};
  relays.HomeScores[1] = 1;
  lone.eng->Connection()->SetRelayMap(relays);
  ASSERT_TRUE((*silent)->WaitForQuery(30s)) << "the engine asked no name server";
  lone.eng->Close();  // returns at all: its lookups were blocked
  EXPECT_TRUE(lone.eng->CurrentStatus().Peers.empty());
}

// A port mapper that keeps what its engine told it.
struct RecordedMapper {
  sync::Mutex mu;
  std::vector<std::uint16_t> made GUARDED_BY(mu);  // the local port of each mapper made
  int closed GUARDED_BY(mu) = 0;
};

class RecordingMapper final : public engine::PortMapper {
 public:
  explicit RecordingMapper(std::shared_ptr<RecordedMapper> record) : record_(std::move(record)) {}
  void SetLocalPort(std::uint16_t port) override {
    sync::MutexLock lock(record_->mu);
    record_->made.push_back(port);
  }
  std::optional<netip::AddrPort> GetCachedMappingOrStartCreatingOne() override { return std::nullopt; }
  void Close() override {
    sync::MutexLock lock(record_->mu);
    ++record_->closed;
  }

 private:
  std::shared_ptr<RecordedMapper> record_;
};

std::shared_ptr<engine::PortMapperHook> recordingHook(std::string_view by, std::shared_ptr<RecordedMapper> record) {
  auto hook = std::make_shared<engine::PortMapperHook>();
  EXPECT_TRUE(hook->Install(by, [record](engine::EventBus&, engine::Monitor&, const engine::PublicView*, bool, bool) {
    return std::make_unique<RecordingMapper>(record);
  }));
  return hook;
}

// Each engine maps its own port through the hook of its own settings: two
// engines in one process with different hooks do not see each other's, and
// one without a hook maps nothing.
TEST(EnginePortMapper, EachEngineUsesTheHookOfItsSettings) {
  auto first = std::make_shared<RecordedMapper>();
  auto second = std::make_shared<RecordedMapper>();
  std::uint16_t firstPort = 0;
  std::uint16_t secondPort = 0;
  {
    LoneEngine a(Settings{.portMapper = recordingHook("first", first)});
    LoneEngine b(Settings{.portMapper = recordingHook("second", second)});
    LoneEngine none;
    ASSERT_TRUE(a.eng && b.eng && none.eng);
    firstPort = a.eng->Connection()->LocalPortIPv4();
    secondPort = b.eng->Connection()->LocalPortIPv4();
  }
  for (const auto& [record, port] : {std::pair{first, firstPort}, std::pair{second, secondPort}}) {
    sync::MutexLock lock(record->mu);
    EXPECT_EQ(record->made, std::vector<std::uint16_t>{port});
    EXPECT_EQ(record->closed, 1);
  }
}

TEST(EngineStart, RefusesMissingCollaboratorsAndClosesTheDevice) {
  SystemClock clock;
  auto metrics = std::make_shared<metrics::InMemory>();
  EXPECT_FALSE(Start(clock, {.Bus = std::make_shared<engine::EventBus>(), .Metrics = metrics}));
  std::uint8_t buf[64];
  const std::span<std::uint8_t> buffers[1] = {buf};
  std::size_t sizes[1];
  auto dev = std::make_shared<MemoryDevice>();
  EXPECT_FALSE(Start(clock, {.Device = dev, .Metrics = metrics, .ListenPort = 0}));
  EXPECT_FALSE(dev->Read(buffers, sizes));  // closed
  dev = std::make_shared<MemoryDevice>();
  auto refused = Start(clock, {.Device = dev, .Bus = std::make_shared<engine::EventBus>(), .ListenPort = 0});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("metrics registry is required"), std::string::npos);
  EXPECT_FALSE(dev->Read(buffers, sizes));
}

TEST(PacketFilter, AcceptsOnlyWhatARuleAllows) {
  engine::PacketFilter f{.Rules = {{.Protocols = {6, 17, 1},
                                    .Sources = {P("100.64.0.0/24")},
                                    .Destination = P("100.64.0.9/32"),
                                    .FirstPort = 1000,
                                    .LastPort = 2000}}};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> packet;
    bool accepted;
  } cases[] = {
      {"tcp in range", Packet("100.64.0.3", "100.64.0.9", 6, 1500, ""), true},
      {"udp at the upper bound", Packet("100.64.0.3", "100.64.0.9", 17, 2000, ""), true},
      {"port outside", Packet("100.64.0.3", "100.64.0.9", 6, 2001, ""), false},
      {"icmp has no port", Packet("100.64.0.3", "100.64.0.9", 1, 0, ""), true},
      {"source outside", Packet("100.64.1.3", "100.64.0.9", 6, 1500, ""), false},
      {"another destination", Packet("100.64.0.3", "100.64.0.8", 6, 1500, ""), false},
      {"protocol not listed", Packet("100.64.0.3", "100.64.0.9", 47, 1500, ""), false},
      {"truncated", std::vector<std::uint8_t>(10, 0x45), false},
  };
  for (const auto& c : cases) EXPECT_EQ(FilterAccepts(f, c.packet), c.accepted) << c.name;
  EXPECT_FALSE(FilterAccepts({}, Packet("100.64.0.3", "100.64.0.9", 6, 1500, "")));
}

}  // namespace
}  // namespace qb::tunneltransport::wgengine
