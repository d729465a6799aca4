// Our tunnel against Debian's wireguard-go, configured by wg, in two network
// namespaces joined by a veth pair that the test makes: handshakes started
// by either side, ping and byte-exact TCP transfers both ways, a rekey on
// shortened timers, roaming of either side's address, and a peer with the
// wrong key refused.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/crypto/x25519.h"
#include "base/encoding/base64.h"
#include "base/time/clock.h"
#include "support/held_process.h"
#include "support/netns.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/run_mark.h"
#include "tunneltransport/wireguard/wireguard_test_keys.h"
#include "tunneltransport/wireguard/tunnel.h"

namespace qb::tunneltransport::wireguard {
namespace {

using namespace std::chrono_literals;
using test::RunCommand;

std::string B64(const Key& k) { return encoding::StdEncoding.Encode(k); }

using testutil::NewPrivate;
using testutil::PublicOf;

netip::Prefix P(std::string_view s) { return netip::ParsePrefix(s).value(); }
netip::AddrPort AP(std::string_view s) { return netip::ParseAddrPort(s).value(); }

void Must(const std::string& cmd) {
  auto [rc, out] = RunCommand(cmd);
  ASSERT_EQ(rc, 0) << cmd << "\n" << out;
}

class WireguardGoInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (RunCommand("command -v wireguard-go && command -v wg").first != 0) {
      GTEST_SKIP() << "wireguard-go and wg are not installed (scripts/install-deps)";
    }
    auto a = test::NetNamespace::Make("qbwga");
    if (!a) GTEST_SKIP() << a.error();
    auto b = test::NetNamespace::Make("qbwgb");
    if (!b) GTEST_SKIP() << b.error();
    a_ns.emplace(std::move(*a));
    b_ns.emplace(std::move(*b));
    ns_a = a_ns->Name();
    ns_b = b_ns->Name();
    Must("ip -n " + ns_a + " link add va type veth peer name vb netns " + ns_b);
    Must("ip -n " + ns_a + " addr add 172.31.77.1/24 dev va");
    Must("ip -n " + ns_b + " addr add 172.31.77.2/24 dev vb");
    Must("ip -n " + ns_a + " link set va up");
    Must("ip -n " + ns_b + " link set vb up");
    our_priv = NewPrivate();
    their_priv = NewPrivate();
    std::ofstream(dir.path() / "their.key") << B64(their_priv) << "\n";
    // wireguard-go in the foreground of a shell of its own, so the test
    // can end it by its process id.
    auto [rc, out] = RunCommand("ip netns exec " + ns_b +
                                " env WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 sh -c "
                                "'wireguard-go -f " + dev + " >" + (dir.path() / "wg.log").string() +
                                " 2>&1 & echo $!'");
    ASSERT_EQ(rc, 0) << out;
    wg = test::HeldProcess::Open(std::stoi(out), "wireguard-go");
    for (int i = 0; i < 1200 && RunCommand("ip -n " + ns_b + " link show " + dev).first != 0; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    Must("ip -n " + ns_b + " addr add 10.9.0.2/24 dev " + dev);
    Must("ip -n " + ns_b + " link set " + dev + " mtu 1420 up");
    ConfigureTheirs(PublicOf(our_priv));
  }

  void ConfigureTheirs(const Key& peer_public, const std::string& extra = "") {
    Must("ip netns exec " + ns_b + " wg set " + dev + " private-key " + (dir.path() / "their.key").string() +
         " listen-port 51820 peer " + B64(peer_public) + " allowed-ips 10.9.0.1/32 endpoint 172.31.77.1:51821 " +
         extra);
  }

  void TearDown() override {
    if (tunnel) EXPECT_FALSE(tunnel->Close());
    tunnel.reset();
    wg.Stop();
    a_ns.reset();
    b_ns.reset();
  }

  void StartOurs(Timing timing = {}, bool with_endpoint = true) {
    if (tunnel) {
      ASSERT_FALSE(tunnel->Close());
      tunnel.reset();
    }
    auto t = a_ns->Within([&] {
      return Tunnel::Start(clock, {.private_key = our_priv, .tun_name = "qbwg0", .listen_port = 51821,
                                   .timing = timing, .workers = 2});
    });
    ASSERT_TRUE(t) << t.error().Message();
    tunnel = std::move(*t);
    PeerConfig peer{.public_key = PublicOf(their_priv), .allowed_ips = {P("10.9.0.2/32")}};
    if (with_endpoint) peer.endpoint = AP("172.31.77.2:51820");
    ASSERT_FALSE(tunnel->device().SetPeer(peer));
    Must("ip -n " + ns_a + " addr add 10.9.0.1/24 dev qbwg0");
    Must("ip -n " + ns_a + " link set qbwg0 mtu 1420 up");
  }

  bool Ping(const std::string& from_ns, const std::string& to, int count = 3) {
    auto [rc, out] = RunCommand("ip netns exec " + from_ns + " ping -c " + std::to_string(count) + " -i 0.2 -W 3 " + to);
    if (rc != 0) last_ping = out;
    return rc == 0;
  }

  // What explains a failed step: the last failed ping, both sides' view.
  std::string Diagnosis() {
    std::string ours;
    if (tunnel) {
      for (const auto& p : tunnel->device().Peers()) {
        ours += "ours: endpoint " + (p.endpoint ? p.endpoint->String() : std::string("none")) + " rx " +
                std::to_string(p.rx_bytes) + " tx " + std::to_string(p.tx_bytes) + " session " +
                std::to_string(p.has_session) + "\n";
      }
    }
    return last_ping + "\n" + Theirs("") + ours + RunCommand("cat " + (dir.path() / "wg.log").string()).second;
  }
  std::string last_ping;

  // Sends size random bytes over TCP from one namespace to a listener in
  // the other and compares the SHA-256 of both ends.
  void Transfer(const std::string& from_ns, const std::string& to_ns, const std::string& to_addr, int size) {
    auto digests = test::TransferOverTCP("ip netns exec " + from_ns + " ", "ip netns exec " + to_ns + " ", to_addr,
                                         static_cast<std::size_t>(size), dir.path());
    EXPECT_EQ(digests.received, digests.sent) << "transfer " << from_ns << " -> " << to_ns << "\n" << Diagnosis();
  }

  std::string Theirs(const std::string& what) {
    return RunCommand("ip netns exec " + ns_b + " wg show " + dev + " " + what).second;
  }

  SystemClock clock;
  test::TempDir dir;
  std::optional<test::NetNamespace> a_ns, b_ns;
  std::string ns_a, ns_b;
  // wireguard-go's control socket is named by the device in /var/run/wireguard,
  // which every network namespace shares: a name of this run's own.
  const std::string dev = "qbwg" + test::RunMark();
  test::HeldProcess wg;
  Key our_priv{}, their_priv{};
  std::unique_ptr<Tunnel> tunnel;
};

TEST_F(WireguardGoInterop, HandshakesAndDataBothWays) {
  StartOurs();
  // We start the handshake.
  ASSERT_TRUE(Ping(ns_a, "10.9.0.2")) << Diagnosis();
  auto peer = tunnel->device().Peer(PublicOf(their_priv));
  ASSERT_TRUE(peer && peer->has_session);
  EXPECT_GT(peer->rx_bytes, 0u);
  Transfer(ns_a, ns_b, "10.9.0.2", 3 << 20);
  Transfer(ns_b, ns_a, "10.9.0.1", 3 << 20);

  // A fresh tunnel of ours that knows no endpoint, and wireguard-go made to
  // forget its session: wireguard-go starts the handshake, and we learn its
  // endpoint from it.
  StartOurs({}, false);
  Must("ip netns exec " + ns_b + " wg set " + dev + " peer " + B64(PublicOf(our_priv)) + " remove");
  ConfigureTheirs(PublicOf(our_priv));
  ASSERT_TRUE(Ping(ns_b, "10.9.0.1")) << Diagnosis();
  peer = tunnel->device().Peer(PublicOf(their_priv));
  ASSERT_TRUE(peer && peer->endpoint);
  EXPECT_EQ(*peer->endpoint, AP("172.31.77.2:51820"));
  EXPECT_TRUE(Ping(ns_a, "10.9.0.2")) << Diagnosis();
}

TEST_F(WireguardGoInterop, AnInitiationBeforeOurPeerIsAnsweredByTheFirstTry) {
  // Our tunnel is up but does not know wireguard-go yet, as while the
  // engine is still being configured; wireguard-go, having forgotten its
  // session, starts a handshake. The initiation waits for the peer, and
  // the one ping is answered long before wireguard-go's retry (5 s) would
  // come.
  StartOurs({}, false);
  tunnel->device().RemovePeer(PublicOf(their_priv));
  Must("ip netns exec " + ns_b + " wg set " + dev + " peer " + B64(PublicOf(our_priv)) + " remove");
  ConfigureTheirs(PublicOf(our_priv));
  const std::uint64_t before = tunnel->Counters().datagrams_received;
  bool answered = false;
  std::thread ping([&] { answered = Ping(ns_b, "10.9.0.1", 1); });
  for (int i = 0; i < 6000 && tunnel->Counters().datagrams_received == before; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GT(tunnel->Counters().datagrams_received, before) << "the initiation did not arrive";
  ASSERT_FALSE(tunnel->device().SetPeer({.public_key = PublicOf(their_priv), .allowed_ips = {P("10.9.0.2/32")}}));
  ping.join();
  EXPECT_TRUE(answered) << Diagnosis();
}

TEST_F(WireguardGoInterop, RekeysOnShortTimers) {
  Timing t;
  t.rekey_after_time = 2s;
  t.rekey_timeout = 1s;
  t.keepalive_timeout = 1s;
  t.reject_after_time = 8s;
  StartOurs(t);
  ASSERT_TRUE(Ping(ns_a, "10.9.0.2"));
  auto first = tunnel->device().Counters().handshakes_completed;
  // Five seconds of pings at five per second: two rekeys at least, and the
  // traffic carries on across them.
  EXPECT_TRUE(Ping(ns_a, "10.9.0.2", 25));
  EXPECT_GE(tunnel->device().Counters().handshakes_completed, first + 2);
  EXPECT_TRUE(Ping(ns_b, "10.9.0.1"));
}

TEST_F(WireguardGoInterop, RoamingOfEitherSide) {
  StartOurs();
  ASSERT_TRUE(Ping(ns_a, "10.9.0.2"));
  // Our address changes: wireguard-go follows our next packet.
  // (Removing the old address first: removing a primary address takes the
  // secondary ones of its subnet with it.)
  Must("ip -n " + ns_a + " addr del 172.31.77.1/24 dev va");
  Must("ip -n " + ns_a + " addr add 172.31.77.3/24 dev va");
  ASSERT_TRUE(Ping(ns_a, "10.9.0.2"));
  EXPECT_NE(Theirs("endpoints").find("172.31.77.3:51821"), std::string::npos) << Theirs("endpoints");
  // Their address changes: we follow their next packet.
  Must("ip -n " + ns_b + " addr del 172.31.77.2/24 dev vb");
  Must("ip -n " + ns_b + " addr add 172.31.77.4/24 dev vb");
  // wireguard-go keeps sending from the address it last received on, and
  // this version does not recover when that address goes ("network is
  // unreachable"); setting its endpoint again makes it pick a source anew.
  Must("ip netns exec " + ns_b + " wg set " + dev + " peer " + B64(PublicOf(our_priv)) + " endpoint 172.31.77.3:51821");
  ASSERT_TRUE(Ping(ns_b, "10.9.0.1"));
  auto peer = tunnel->device().Peer(PublicOf(their_priv));
  ASSERT_TRUE(peer && peer->endpoint);
  EXPECT_EQ(*peer->endpoint, AP("172.31.77.4:51820"));
  EXPECT_TRUE(Ping(ns_a, "10.9.0.2"));
}

TEST_F(WireguardGoInterop, WrongKeyIsRefused) {
  // wireguard-go expects a different key for our address.
  Must("ip netns exec " + ns_b + " wg set " + dev + " peer " + B64(PublicOf(our_priv)) + " remove");
  ConfigureTheirs(PublicOf(NewPrivate()));
  StartOurs();
  EXPECT_FALSE(Ping(ns_a, "10.9.0.2", 2));
  EXPECT_FALSE(Ping(ns_b, "10.9.0.1", 2));
  auto peer = tunnel->device().Peer(PublicOf(their_priv));
  ASSERT_TRUE(peer);
  EXPECT_FALSE(peer->has_session);
  EXPECT_EQ(peer->rx_bytes, 0u);
}

}  // namespace
}  // namespace qb::tunneltransport::wireguard
