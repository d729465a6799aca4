// The public port check's temporary rules in a real nftables table, inside a
// network namespace the test makes, read back with the nft tool and proven
// by the kernel's own counters.
#include "gamehost/running/platform/preflight_firewall.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/time/clock.h"
#include "platform/nftables.h"
#include "support/netns.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/unused_port.h"

namespace qb::gamehost::hostplatform {
namespace {

using namespace std::chrono_literals;

const std::string kCheck = "01890a5d-ac96-774b-bcce-b302099a8057";
const std::string kTable = "quillbrook_preflight_01890a5d_ac96_774b_bcce_b302099a8057";

portpreflight::Begin makeBegin(std::uint16_t udp, std::uint16_t tcp, std::vector<std::string> sources) {
  portpreflight::Begin b;
  b.CheckID = kCheck;
  b.Deadline = SystemClockInstance().Now() + 10s;
  b.AdapterRevision = std::string(64, 'b');
  b.BundleDigest = std::string(64, 'a');
  b.Ports = {{"GAME", "Game", "UDP", udp, udp}, {"QUERY", "Query", "UDP", udp, udp}, {"RCON", "Rcon", "TCP", tcp, tcp}};
  b.Key = encoding::Bytes(32, 'k');
  b.SourceIPv4s = std::move(sources);
  return b;
}

std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(PreflightFirewall, RefusesWhatItCannotWriteAsARule) {
  EXPECT_EQ(preflightTableName(kCheck), kTable);
  EXPECT_FALSE(preflightTableName("01890A5D-AC96-774B-BCCE-B302099A8057"));
  EXPECT_FALSE(preflightTableName("x; flush ruleset"));
  EXPECT_FALSE(preflightRuleset(makeBegin(27015, 27016, {"2001:db8::1"})));
  EXPECT_FALSE(preflightRuleset(makeBegin(27015, 27016, {"8.8.8.8 } accept; ip saddr { 1.1.1.1"})));
  EXPECT_FALSE(preflightRuleset(makeBegin(27015, 27016, {})));
  auto sctp = makeBegin(27015, 27016, {"8.8.8.8"});
  sctp.Ports[2].Protocol = "SCTP";
  EXPECT_FALSE(preflightRuleset(sctp));
  auto badID = makeBegin(27015, 27016, {"8.8.8.8"});
  badID.CheckID = "check-1";
  PreflightFirewall firewall;
  EXPECT_TRUE(firewall.Open(Context(), badID));
  // No table can exist for such an ID: nothing to remove.
  EXPECT_FALSE(firewall.Remove(Context(), "check-1"));
}

// Everything on one thread of its own inside a fresh namespace: the
// manager's tasks, which it starts, and the tools it runs are there too.
TEST(PreflightFirewall, OpensTheCheckPortsToItsSourcesOnlyAndRemovesThem) {
  std::string skip;
  std::thread inside([&] {
    skip = test::EnterNewNetworkNamespace();
    if (!skip.empty()) return;
    if (test::RunCommand("nft --version").first != 0) {
      skip = "no nft tool";
      return;
    }
    if (auto err = qb::platform::NftablesAvailable()) {
      skip = err.Message();
      return;
    }
    PreflightFirewall firewall;
    const auto begin = makeBegin(27015, 27016, {"203.0.113.7", "198.51.100.2", "203.0.113.7"});
    ASSERT_FALSE(firewall.Open(Context(), begin));
    auto [rc, text] = test::RunCommand("nft list table inet " + kTable);
    ASSERT_EQ(rc, 0) << text;
    // Two purposes on one UDP port share its rule.
    EXPECT_EQ(occurrences(text, "ip saddr { 198.51.100.2, 203.0.113.7 } udp dport 27015"), 1u) << text;
    EXPECT_EQ(occurrences(text, "ip saddr { 198.51.100.2, 203.0.113.7 } tcp dport 27016"), 1u) << text;
    EXPECT_EQ(occurrences(text, " accept\n"), 2u) << text;

    // The kernel admits a datagram of a listed source by the rule, and
    // one from anywhere else passes it by.
    ASSERT_EQ(test::RunCommand("ip addr add 203.0.113.7/32 dev lo").first, 0);
    auto send = [](const std::string& from) {
      return test::RunCommand("python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
                              "s.bind((\"" + from + "\", 0)); s.sendto(b\"probe\", (\"" + from + "\", 27015))'");
    };
    ASSERT_EQ(send("203.0.113.7").first, 0);
    ASSERT_EQ(send("127.0.0.1").first, 0);
    std::tie(rc, text) = test::RunCommand("nft list table inet " + kTable);
    EXPECT_NE(text.find("udp dport 27015 counter packets 1 "), std::string::npos) << text;

    // Opening again replaces the check's rules; removing leaves nothing.
    ASSERT_FALSE(firewall.Open(Context(), makeBegin(27017, 27018, {"198.51.100.2"})));
    std::tie(rc, text) = test::RunCommand("nft list table inet " + kTable);
    EXPECT_EQ(text.find("27015"), std::string::npos) << text;
    EXPECT_NE(text.find("ip saddr 198.51.100.2 udp dport 27017"), std::string::npos) << text;
    ASSERT_FALSE(firewall.Remove(Context(), kCheck));
    EXPECT_NE(test::RunCommand("nft list table inet " + kTable).first, 0);
    EXPECT_FALSE(firewall.Remove(Context(), kCheck)) << "a check without rules";

    // A table of that name somebody else made is neither used nor removed.
    ASSERT_EQ(test::RunCommand("nft add table inet " + kTable).first, 0);
    EXPECT_TRUE(Is(firewall.Open(Context(), begin), qb::platform::ErrNftForeignTable));
    EXPECT_TRUE(Is(firewall.Remove(Context(), kCheck), qb::platform::ErrNftForeignTable));
    EXPECT_EQ(test::RunCommand("nft list table inet " + kTable).first, 0);
    ASSERT_EQ(test::RunCommand("nft delete table inet " + kTable).first, 0);

    // The manager with this firewall: the rules stand while the check runs
    // and are gone once it ended.
    auto manager = portpreflight::Manager::New(&firewall, SystemClockInstance());
    ASSERT_TRUE(manager);
    manager->SetListenAddress("127.0.0.1");
    const auto check = makeBegin(test::UnusedPort(), test::UnusedPort(), {"8.8.8.8"});
    const portpreflight::Ready ready = manager->Begin(Context(), check);
    ASSERT_TRUE(ready.IsReady) << ready.ReasonCode;
    EXPECT_EQ(test::RunCommand("nft list table inet " + kTable).first, 0);
    auto [ctx, cancel] = WithTimeout(Context(), 3s, SystemClockInstance());
    const portpreflight::Closed closed =
        manager->End(ctx, {.CheckID = check.CheckID, .BundleDigest = check.BundleDigest});
    cancel();
    EXPECT_TRUE(closed.ListenersClosed);
    EXPECT_TRUE(closed.TemporaryRulesRemoved) << closed.ReasonCode;
    EXPECT_EQ(closed.ReasonCode, "");
    EXPECT_NE(test::RunCommand("nft list table inet " + kTable).first, 0);
  });
  inside.join();
  if (!skip.empty()) GTEST_SKIP() << skip;
}


// Host firewalls as Linux users run them, each loaded whole into a fresh
// namespace: what the preflight answers must be what a client elsewhere
// meets. The check admits UDP 27015 and TCP 27016 from the client only.
struct hostFirewall {
  std::string name;
  std::string ruleset;  // nft -f text; empty for a host without a firewall
  // The table and chain the refusal must name; empty when the check opens.
  std::string drops;
};

// Debian's stock /etc/nftables.conf made strict: policy drop on input with
// ssh, ICMP and answers let in.
std::string debianRuleset(const std::string& userRules) {
  return R"(table inet filter {
  chain input {
    type filter hook input priority filter; policy drop;
    iif lo accept
    ct state established,related accept
    ct state invalid drop
    meta l4proto { icmp, ipv6-icmp } accept
    tcp dport 22 accept
)" + userRules + R"(  }
  chain forward { type filter hook forward priority filter; policy drop; }
  chain output { type filter hook output priority filter; policy accept; }
}
)";
}

// The workstation example Debian ships with nftables: a closing drop rule.
const char* const kDebianWorkstation = R"(table inet filter {
  chain input {
    type filter hook input priority 0;
    iif lo accept
    ct state established,related accept
    meta nfproto ipv6 icmpv6 type { destination-unreachable, packet-too-big, time-exceeded, parameter-problem, echo-reply, echo-request, nd-router-solicit, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, 148, 149 } accept
    ip6 saddr fe80::/10 icmpv6 type { 130, 131, 132, 143, 151, 152, 153 } accept
    counter drop
  }
}
)";

// ufw as iptables-nft leaves it: `table ip filter` with policy drop on
// INPUT and ufw's chains, the user's rules in ufw-user-input.
std::string ufwRuleset(const std::string& userRules) {
  return R"(table ip filter {
  chain ufw-before-logging-input { }
  chain ufw-logging-deny {
    ct state invalid limit rate 3/minute burst 10 packets counter return
    limit rate 3/minute burst 10 packets counter log prefix "[UFW BLOCK] "
  }
  chain ufw-not-local {
    fib daddr type local counter return
    fib daddr type multicast counter return
    fib daddr type broadcast counter return
    limit rate 3/minute burst 10 packets counter jump ufw-logging-deny
    counter drop
  }
  chain ufw-user-input {
    tcp dport 22 counter accept
)" + userRules + R"(  }
  chain ufw-skip-to-policy-input {
    counter drop
  }
  chain ufw-before-input {
    iifname "lo" counter accept
    ct state related,established counter accept
    ct state invalid counter jump ufw-logging-deny
    ct state invalid counter drop
    icmp type destination-unreachable counter accept
    icmp type time-exceeded counter accept
    icmp type echo-request counter accept
    udp sport 67 udp dport 68 counter accept
    counter jump ufw-not-local
    ip daddr 224.0.0.251 udp dport 5353 counter accept
    ip daddr 239.255.255.250 udp dport 1900 counter accept
    counter jump ufw-user-input
  }
  chain ufw-after-input {
    udp dport 137 counter jump ufw-skip-to-policy-input
    udp dport 138 counter jump ufw-skip-to-policy-input
    tcp dport 139 counter jump ufw-skip-to-policy-input
    tcp dport 445 counter jump ufw-skip-to-policy-input
    udp dport 67 counter jump ufw-skip-to-policy-input
    udp dport 68 counter jump ufw-skip-to-policy-input
    fib daddr type broadcast counter jump ufw-skip-to-policy-input
  }
  chain ufw-after-logging-input {
    limit rate 3/minute burst 10 packets counter log prefix "[UFW BLOCK] "
  }
  chain ufw-reject-input { }
  chain ufw-track-input { }
  chain INPUT {
    type filter hook input priority filter; policy drop;
    counter jump ufw-before-logging-input
    counter jump ufw-before-input
    counter jump ufw-after-input
    counter jump ufw-after-logging-input
    counter jump ufw-reject-input
    counter jump ufw-track-input
  }
}
)";
}

// firewalld's own table: filter_INPUT hands new packets to the zone of
// their interface (the client's link is in "public", the default zone too),
// whose allow chain holds the services and ports; the zone rejects the rest.
std::string firewalldRuleset(const std::string& allowRules) {
  return R"(table inet firewalld {
  chain filter_IN_public_pre { }
  chain filter_IN_public_log { }
  chain filter_IN_public_deny { }
  chain filter_IN_public_allow {
    tcp dport 22 accept
    ip6 daddr fe80::/64 udp dport 546 accept
    tcp dport 9090 accept
)" + allowRules + R"(  }
  chain filter_IN_public_post { }
  chain filter_IN_public {
    jump filter_IN_public_pre
    jump filter_IN_public_log
    jump filter_IN_public_deny
    jump filter_IN_public_allow
    jump filter_IN_public_post
    meta l4proto { icmp, ipv6-icmp } accept
    reject with icmpx admin-prohibited
  }
  chain filter_INPUT_ZONES {
    iifname "qbpfs0" goto filter_IN_public
    goto filter_IN_public
  }
  chain filter_INPUT {
    type filter hook input priority filter + 10; policy accept;
    ct state { established, related } accept
    ct status dnat accept
    iifname "lo" accept
    ct state invalid drop
    jump filter_INPUT_ZONES
    reject with icmpx admin-prohibited
  }
}
)";
}

// Whether a client in `client` reaches UDP 27015 and TCP 27016 of
// 10.77.0.1, where this thread holds a UDP socket and a TCP listener.
struct reachability {
  bool udp = false;
  bool tcp = false;
};
reachability probeFrom(const test::NetNamespace& client, int udpSocket) {
  reachability out;
  char drain[64];
  while (::recv(udpSocket, drain, sizeof drain, MSG_DONTWAIT) > 0) {
  }
  (void)test::RunCommand(client.Exec() +
                         "python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
                         "s.sendto(b\"probe\", (\"10.77.0.1\", 27015))'");
  pollfd p{udpSocket, POLLIN, 0};
  out.udp = ::poll(&p, 1, 1000) == 1 && ::recv(udpSocket, drain, sizeof drain, 0) == 5;
  out.tcp = test::RunCommand(client.Exec() +
                             "python3 -c 'import socket; socket.create_connection((\"10.77.0.1\", 27016), "
                             "timeout=1.5).close()'")
                .first == 0;
  return out;
}

int listenOn(int type, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 8) != 0)) {
    return -1;
  }
  return fd;
}

TEST(PreflightFirewall, TheVerdictIsWhatAClientBehindEachHostFirewallMeets) {
  const std::vector<hostFirewall> hosts = {
      {"no firewall", "", ""},
      {"Debian policy drop", debianRuleset(""), "table inet filter chain input: policy drop"},
      {"Debian policy drop, the ports opened for new connections",
       debianRuleset("    udp dport 27015 ct state new accept\n    tcp dport 27016 ct state new accept\n"), ""},
      {"Debian workstation example", kDebianWorkstation, "table inet filter chain input: rule "},
      {"ufw", ufwRuleset(""), "table ip filter chain INPUT: policy drop"},
      {"ufw allowing the ports", ufwRuleset("    udp dport 27015 counter accept\n    tcp dport 27016 counter accept\n"),
       ""},
      {"ufw allowing the UDP port only", ufwRuleset("    udp dport 27015 counter accept\n"),
       "table ip filter chain INPUT: policy drop"},
      {"ufw allowing the port numbers for the other protocols",
       ufwRuleset("    tcp dport 27015 counter accept\n    udp dport 27016 counter accept\n"),
       "table ip filter chain INPUT: policy drop"},
      {"firewalld", firewalldRuleset(""), "table inet firewalld chain filter_IN_public: rule "},
      {"firewalld allowing the ports", firewalldRuleset("    udp dport 27015 accept\n    tcp dport 27016 accept\n"),
       ""},
  };
  test::TempDir dir;
  for (const hostFirewall& host : hosts) {
    SCOPED_TRACE(host.name);
    std::string skip;
    std::thread inside([&] {
      skip = test::EnterNewNetworkNamespace();
      if (!skip.empty()) return;
      if (test::RunCommand("nft --version").first != 0 || test::RunCommand("python3 --version").first != 0) {
        skip = "no nft or python3 tool";
        return;
      }
      if (auto err = qb::platform::NftablesAvailable()) {
        skip = err.Message();
        return;
      }
      auto client = test::NetNamespace::Make("qbpfc");
      if (!client) {
        skip = client.error();
        return;
      }
      for (const std::string& command :
           {"ip link add qbpfs0 type veth peer name qbpfc0 netns " + client->Name(),
            std::string("ip addr add 10.77.0.1/24 dev qbpfs0"), std::string("ip link set qbpfs0 up"),
            client->Ip() + "addr add 10.77.0.2/24 dev qbpfc0", client->Ip() + "link set qbpfc0 up"}) {
        auto [rc, out] = test::RunCommand(command);
        ASSERT_EQ(rc, 0) << command << ": " << out;
      }
      if (!host.ruleset.empty()) {
        const auto file = dir.path() / "host.nft";
        std::ofstream(file) << host.ruleset;
        auto [rc, out] = test::RunCommand("nft -f " + file.string());
        ASSERT_EQ(rc, 0) << out;
      }
      const int udp = listenOn(SOCK_DGRAM, 27015);
      const int tcp = listenOn(SOCK_STREAM, 27016);
      ASSERT_GE(udp, 0);
      ASSERT_GE(tcp, 0);

      // What our accept rules alone let through behind this firewall.
      const auto begin = makeBegin(27015, 27016, {"10.77.0.2"});
      ASSERT_FALSE(qb::platform::ApplyNftTable({qb::platform::NftFamily::Inet, kTable}, *preflightRuleset(begin)));
      const reachability admitted = probeFrom(*client, udp);
      ASSERT_FALSE(qb::platform::DeleteNftTable({qb::platform::NftFamily::Inet, kTable}));

      PreflightFirewall firewall;
      Error opened = firewall.Open(Context(), begin);
      const bool reachable = admitted.udp && admitted.tcp;
      EXPECT_EQ(!opened, reachable) << "udp " << admitted.udp << " tcp " << admitted.tcp << ": "
                                    << (opened ? opened.Message() : "opened");
      if (host.drops.empty()) {
        EXPECT_FALSE(opened) << opened.Message();
        EXPECT_TRUE(reachable) << "udp " << admitted.udp << " tcp " << admitted.tcp;
        // The open check itself is what the client reaches.
        const reachability through = probeFrom(*client, udp);
        EXPECT_TRUE(through.udp && through.tcp) << "udp " << through.udp << " tcp " << through.tcp;
      } else {
        EXPECT_NE(opened.Message().find(host.drops), std::string::npos) << opened.Message();
        // A refused check leaves no table behind.
        EXPECT_NE(test::RunCommand("nft list table inet " + kTable).first, 0);
      }
      EXPECT_FALSE(firewall.Remove(Context(), kCheck));
      ::close(udp);
      ::close(tcp);
    });
    inside.join();
    if (!skip.empty()) GTEST_SKIP() << skip;
  }
}

}  // namespace
}  // namespace qb::gamehost::hostplatform
