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

// How a datagram comes up to the link the host routes its source by, read
// from the links' kinds, masters and lower devices, for stacks this
// machine's kernel does not build (bonds, VLANs, switches, filtering
// bridges). A hop is written "name@bridge", "+tag" when its frames carry a
// VLAN's tag, "!" where the way ends as that device's own packet, "?" where
// the device cannot be told.
TEST(PreflightFirewall, TheWaysUpFollowPortsSlavesAndLowerDevices) {
  using qb::platform::LinkInfo;
  auto link = [](std::uint32_t index, std::string name, std::string kind, std::uint32_t master = 0,
                 std::uint32_t lower = 0) {
    LinkInfo l;
    l.Index = index;
    l.Name = std::move(name);
    l.Kind = std::move(kind);
    l.Master = master;
    l.Lower = lower;
    return l;
  };
  std::vector<LinkInfo> links = {
      link(1, "lo", ""),          link(2, "eth0", "", 10),       link(3, "vnet0", "tun", 10),
      link(10, "br0", "bridge"),  link(4, "eth1", "", 11),       link(5, "eth2", "", 11),
      link(11, "bond0", "bond"),  link(12, "bond0.10", "vlan", 0, 11), link(13, "mv0", "macvlan", 0, 10),
      link(14, "ovsbr", "openvswitch"), link(15, "ct0", "macvlan", 0, 7), link(16, "gone0", "macvlan", 0, 99),
      link(17, "brv", "bridge"),  link(6, "eth3", "", 17),       link(18, "lonely", "bridge"),
  };
  links[12].VlanFiltering = true;
  links[10].LowerElsewhere = true;
  // A stack of VLANs deeper than is followed, and a bridge of more ports
  // than are.
  for (std::uint32_t i = 0; i < 10; ++i) links.push_back(link(100 + i, "v" + std::to_string(i), "vlan", 0, i ? 99 + i : 2));
  links.push_back(link(200, "big", "bridge"));
  for (std::uint32_t i = 0; i < 100; ++i) links.push_back(link(300 + i, "p" + std::to_string(i), "", 200));

  auto ways = [&](const std::string& name) {
    const auto it = std::find_if(links.begin(), links.end(), [&](const LinkInfo& l) { return l.Name == name; });
    std::vector<std::string> out;
    for (const auto& way : waysUpTo(links, *it)) {
      std::string text;
      for (const qb::platform::NftHop& h : way) {
        text += (text.empty() ? "" : " > ") + std::string(h.untold ? "?" : "") + h.name +
                (h.bridge.empty() ? "" : "@" + h.bridge) + (h.tagged ? "+tag" : "") + (h.ends ? "!" : "");
      }
      out.push_back(text);
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ways("lo"), V{});
  EXPECT_EQ(ways("eth0"), V{});
  EXPECT_EQ(ways("br0"), (V{"eth0@br0", "vnet0@br0"}));
  EXPECT_EQ(ways("bond0"), (V{"eth1", "eth2"}));
  EXPECT_EQ(ways("bond0.10"), (V{"eth1+tag > bond0+tag", "eth2+tag > bond0+tag"}));
  // A macvlan's lower device answers for the host's addresses too.
  EXPECT_EQ(ways("mv0"), (V{"eth0@br0 > br0!", "vnet0@br0 > br0!", "eth0@br0 > br0", "vnet0@br0 > br0"}));
  EXPECT_EQ(ways("ovsbr"), V{"?ovsbr"});
  EXPECT_EQ(ways("ct0"), V{}) << "a macvlan of a device in another namespace enters this one there";
  EXPECT_EQ(ways("gone0"), V{"?gone0"});
  EXPECT_EQ(ways("brv"), V{"eth3@brv+tag"});
  EXPECT_EQ(ways("lonely"), V{});
  const V deep = ways("v9");
  ASSERT_EQ(deep.size(), 1u);
  EXPECT_TRUE(deep[0].starts_with("?v1+tag > v1+tag > v2+tag")) << deep[0];
  const V wide = ways("big");
  ASSERT_FALSE(wide.empty());
  EXPECT_GT(wide.size(), 8u);
  EXPECT_LE(wide.size(), 100u);
  EXPECT_EQ(wide.back(), "?big@big") << "the ports not followed cannot be told";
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
    auto manager = portpreflight::Manager::New(&firewall, SystemClockInstance(), {.ListenAddress = "127.0.0.1"});
    ASSERT_TRUE(manager);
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
// meets. The check admits UDP 27015 and TCP 27016 from the client only,
// which reaches this host over the link qbpfs0.
struct hostFirewall {
  std::string name;
  std::string ruleset;  // nft -f text; empty for a host without a firewall
  // Open: the check opens. Dropped: it is refused, naming `names` (the table
  // and chain that drop). Untold: it is refused as a verdict that cannot be
  // told, naming `names` (the rule).
  enum Verdict { Open, Dropped, Untold } verdict = Open;
  std::string names;
  // A shell command run in the namespace (as the host's firewall tool) in
  // place of a ruleset, with the tool it needs.
  std::string command;
  std::string tool;
  // The check is also begun through the preflight manager, which is ready
  // exactly when the verdict is open.
  bool throughManager = false;
  // Shell commands that lay the host's links out otherwise, before its
  // firewall is loaded: qbpfs0 made a bridge's port or a macvlan's lower
  // device, the address moved up to the bridge or the macvlan, a tunnel or
  // a second uplink beside it, the kernel's reverse-path filter set.
  // {client} stands for the client's namespace.
  std::string links;
  // The client's address the probe comes from and the check names: one of
  // the client's link by default; another (a public address behind the
  // client's router) is added to the client's link, and `links` routes it.
  std::string source = "10.77.0.2";
  // The datagram the client sends is dropped on its way in: checked for a
  // verdict that cannot be told too.
  bool datagramDropped = false;
  // The datagram the client sends arrives, for a verdict that cannot be
  // told.
  bool datagramArrives = false;
};

// The host's address on a bridge whose port is the client's link, as a PC
// bridged for virtual machines has it; with another bridge beside it.
const char* const kBridged =
    "ip addr flush dev qbpfs0 && ip link add qbpbr0 type bridge && ip link set qbpfs0 master qbpbr0 && "
    "ip addr add 10.77.0.1/24 dev qbpbr0 && ip link set qbpbr0 up";
const char* const kAnotherBridge =
    " && ip link add qbpx0 type veth peer name qbpx1 && ip link add qbpbr1 type bridge && "
    "ip link set qbpx0 master qbpbr1 && ip link set qbpx0 up && ip link set qbpbr1 up";
// The host's address on a macvlan over the client's link.
const char* const kMacvlan =
    "ip addr flush dev qbpfs0 && ip link add qbpmv0 link qbpfs0 type macvlan mode bridge && "
    "ip addr add 10.77.0.1/24 dev qbpmv0 && ip link set qbpmv0 up";

// An ingress filter of one link that drops the check's ports.
std::string ingressDrop(const std::string& link) {
  return "table netdev edge { chain in { type filter hook ingress device \"" + link +
         "\" priority 0; policy accept; udp dport 27015 drop; tcp dport 27016 drop; } }\n";
}

// NixOS's own firewall: its strict reverse-path filter at prerouting, and
// input handing new connections to the allowed ports.
std::string nixosRuleset(const std::string& allowed) {
  return R"(table inet nixos-fw {
  chain rpfilter {
    type filter hook prerouting priority mangle + 10; policy drop;
    meta nfproto ipv4 udp sport . udp dport { 67 . 68, 68 . 67 } accept comment "DHCPv4 client/server"
    fib saddr . mark . iif oif exists accept
    jump rpfilter-allow
  }
  chain rpfilter-allow { }
  chain input {
    type filter hook input priority filter; policy drop;
    iifname "lo" accept comment "trusted interfaces"
    ct state vmap { invalid : drop, established : accept, related : accept, new : jump input-allow, untracked : jump input-allow }
    tcp flags syn / fin,syn,rst,ack log level info prefix "refused connection: "
  }
  chain input-allow {
    tcp dport 22 accept
    icmp type echo-request accept
)" + allowed + R"(  }
}
)";
}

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

// A public address of the client's, behind its router: what a host whose
// answers a routing rule may send elsewhere is probed from.
const char* const kPublicClient = "198.51.100.7";

// A full-tunnel VPN as wg-quick brings it up for AllowedIPs = 0.0.0.0/0: the
// tunnel's link wg0 (a veth here), its default route in table 51820, which
// every packet without the tunnel's mark looks up, the main table's routes
// used only where more specific than a default, and wg-quick's own table
// guarding the tunnel's address; the uplink's router is the default of the
// main table.
const char* const kFullTunnel =
    "ip link add wg0 type veth peer name qbpwg1 && ip addr add 10.99.0.2/32 dev wg0 && ip link set wg0 up && "
    "ip link set qbpwg1 up && ip route add default via 10.77.0.2 dev qbpfs0 && "
    "ip route add default dev wg0 table 51820 && ip rule add not fwmark 51820 table 51820 && "
    "ip rule add table main suppress_prefixlength 0";
const char* const kWgQuickTable = R"(table ip wg-quick-wg0 {
  chain preraw {
    type filter hook prerouting priority raw; policy accept;
    iifname != "wg0" ip daddr 10.99.0.2 fib saddr type != local drop
  }
  chain premangle {
    type filter hook prerouting priority mangle; policy accept;
    meta l4proto udp meta mark set ct mark
  }
  chain postmangle {
    type filter hook postrouting priority mangle; policy accept;
    meta l4proto udp meta mark 0x0000ca6c ct mark set meta mark
  }
}
)";

// A mesh VPN using an exit node: its link tailscale0 (a veth here), the
// default route in its table 52, and the rules that keep its own marked
// packets on the main table.
const char* const kExitNode =
    "ip link add tailscale0 type veth peer name qbpts1 && ip addr add 100.101.102.103/32 dev tailscale0 && "
    "ip link set tailscale0 up && ip link set qbpts1 up && ip route add default via 10.77.0.2 dev qbpfs0 && "
    "ip route add default dev tailscale0 table 52 && "
    "ip rule add pref 5210 fwmark 0x80000/0xff0000 table main && "
    "ip rule add pref 5230 fwmark 0x80000/0xff0000 table default && "
    "ip rule add pref 5250 fwmark 0x80000/0xff0000 unreachable && ip rule add pref 5270 table 52";

// The mesh VPN's input chain as it writes it through iptables (the nft
// backend, beside ufw's chains), ahead of ufw's.
const char* const kExitNodeInput =
    " && iptables-nft -N ts-input && iptables-nft -I INPUT 1 -j ts-input && "
    "iptables-nft -A ts-input -s 100.101.102.103/32 -i lo -j ACCEPT && "
    "iptables-nft -A ts-input -s 100.115.92.0/23 ! -i tailscale0 -j RETURN && "
    "iptables-nft -A ts-input -s 100.64.0.0/10 ! -i tailscale0 -j DROP && "
    "iptables-nft -A ts-input -i tailscale0 -j ACCEPT && "
    "iptables-nft -A ts-input -p udp --dport 41641 -j ACCEPT";

// CrowdSec's iptables bouncer: the addresses it bans in an ipset, dropped
// by a chain of its own ahead of the host's rules; iptables is the
// backend's (the nft one, or legacy) and `banned` what it bans.
std::string crowdsecCommand(const std::string& iptables, const std::string& banned) {
  return "ipset create crowdsec-blacklists hash:ip timeout 0 maxelem 150000 && "
         "ipset add crowdsec-blacklists " + banned + " timeout 0 && ipset add crowdsec-blacklists 192.0.2.9 && " +
         iptables + " -N CROWDSEC_CHAIN && " + iptables + " -I INPUT -j CROWDSEC_CHAIN && " + iptables +
         " -A CROWDSEC_CHAIN -m set --match-set crowdsec-blacklists src -j DROP 2>&1";
}

// Rules of ebtables' nft backend on the bridge of a bridged host, one
// command each.
std::string ebtablesCommand(const std::vector<std::string>& rules) {
  std::string out;
  for (const std::string& r : rules) out += (out.empty() ? "" : " && ") + std::string("ebtables-nft ") + r;
  return out + " 2>&1";
}

// A second uplink qbpup1, whose router is the client's too.
const std::string kSecondLink =
    "ip link add qbpup1 type veth peer name qbpup2 netns {client} && ip addr add 10.88.0.1/24 dev qbpup1 && "
    "ip link set qbpup1 up && ip -n {client} addr add 10.88.0.2/24 dev qbpup2 && ip -n {client} link set qbpup2 up";
// A host of two uplinks whose only default route leaves by the other one,
// qbpup1: no route leads back by qbpfs0, so a datagram of a public address
// coming by qbpfs0 is answered by qbpup1.
const std::string kSecondUplink = kSecondLink + " && ip route add default via 10.88.0.2 dev qbpup1";
// A desktop's Ethernet (qbpfs0) and Wi-Fi (qbpup1), each holding a default
// route, the Ethernet's preferred by its metric.
const std::string kEthernetAndWifi = kSecondLink +
                                     " && ip route add default via 10.77.0.2 dev qbpfs0 metric 100 && "
                                     "ip route add default via 10.88.0.2 dev qbpup1 metric 600";
// A default route of a nexthop object's group over both uplinks, `first`
// the group's first member, listed by its id alone (no compatibility
// listing of its hops).
std::string nexthopGroup(const std::string& first) {
  return kSecondLink +
         " && sysctl -qw net.ipv4.nexthop_compat_mode=0 && ip nexthop add id 1 via 10.77.0.2 dev qbpfs0 && "
         "ip nexthop add id 2 via 10.88.0.2 dev qbpup1 && ip nexthop add id 10 group " +
         (first == "qbpfs0" ? "1/2" : "2/1") + " && ip route add default nhid 10";
}
// A full tunnel as OpenVPN's redirect-gateway def1 writes it in the main
// table: two /1 routes on its tun, beside the uplink's default route.
const char* const kDef1Tunnel =
    "ip tuntap add dev qbptun0 mode tun && ip addr add 10.8.0.2/24 dev qbptun0 && ip link set qbptun0 up && "
    "ip route add default via 10.77.0.2 dev qbpfs0 && ip route add 0.0.0.0/1 dev qbptun0 && "
    "ip route add 128.0.0.0/1 dev qbptun0";

// Links that hold a global address and route nothing towards the client:
// Docker's bridge with no container; libvirt's default network's bridge
// with a guest's port; the overlay's own tunnel holding the node's /32
// with the overlay's route; a second uplink whose router leads nowhere the
// client is. The host's router is qbpfs0's.
const char* const kDocker =
    "ip link add docker0 type bridge && ip addr add 172.17.0.1/16 dev docker0 && ip link set docker0 up";
const char* const kLibvirt =
    "ip link add virbr0 type bridge && ip addr add 192.168.122.1/24 dev virbr0 && "
    "ip link add vnet0 type veth peer name qbpvm1 && ip link set vnet0 master virbr0 && ip link set vnet0 up && "
    "ip link set qbpvm1 up && ip link set virbr0 up";
const char* const kOverlay =
    "ip tuntap add dev QuillBrook mode tun && ip addr add 100.96.0.5/32 dev QuillBrook && "
    "ip link set QuillBrook up && ip route add 100.96.0.0/12 dev QuillBrook";
const char* const kIdleUplink =
    "ip link add qbpup1 type veth peer name qbpup2 && ip addr add 10.88.0.1/24 dev qbpup1 && "
    "ip link set qbpup1 up && ip link set qbpup2 up && ip route add default via 10.77.0.2 dev qbpfs0";

// The ports opened on the uplink qbpfs0 alone.
const char* const kUplinkPorts =
    "    iifname \"qbpfs0\" udp dport 27015 accept\n    iifname \"qbpfs0\" tcp dport 27016 accept\n";

// firewalld with the zone libvirt gives its bridge virbr0: the guests'
// DHCP and DNS allowed, the rest rejected.
std::string withLibvirtZone(std::string ruleset) {
  const std::string zone = R"(  chain filter_IN_libvirt_allow {
    udp dport 67 accept
    udp dport 53 accept
    tcp dport 53 accept
  }
  chain filter_IN_libvirt {
    jump filter_IN_libvirt_allow
    meta l4proto { icmp, ipv6-icmp } accept
    reject with icmpx admin-prohibited
  }
)";
  ruleset.insert(ruleset.find("  chain filter_INPUT_ZONES {"), zone);
  const std::string fallback = "    goto filter_IN_public\n";
  ruleset.insert(ruleset.find(fallback), "    iifname \"virbr0\" goto filter_IN_libvirt\n");
  return ruleset;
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
// their interface, whose allow chain holds the services and ports; the
// zone rejects the rest (the "drop" zone drops it). `publicAllows` is
// what the default zone "public" allows; the client's link qbpfs0 is in
// `linkZone`, which allows `zoneAllows`.
std::string firewalldRuleset(const std::string& publicAllows, const std::string& linkZone = "public",
                             const std::string& zoneAllows = "") {
  auto zone = [](const std::string& name, const std::string& allows, bool drops) {
    return "  chain filter_IN_" + name + "_pre { }\n  chain filter_IN_" + name + "_log { }\n  chain filter_IN_" + name +
           "_deny { }\n  chain filter_IN_" + name + "_allow {\n    tcp dport 22 accept\n" +
           "    ip6 daddr fe80::/64 udp dport 546 accept\n" + allows + "  }\n  chain filter_IN_" + name +
           "_post { }\n  chain filter_IN_" + name + " {\n    jump filter_IN_" + name + "_pre\n    jump filter_IN_" +
           name + "_log\n    jump filter_IN_" + name + "_deny\n    jump filter_IN_" + name + "_allow\n    jump filter_IN_" +
           name + "_post\n" + (drops ? "    drop\n" : "    meta l4proto { icmp, ipv6-icmp } accept\n    reject with icmpx admin-prohibited\n") +
           "  }\n";
  };
  std::string zones = zone("public", publicAllows, false);
  if (linkZone != "public") zones += zone(linkZone, zoneAllows, linkZone == "drop");
  return "table inet firewalld {\n" + zones + R"(  chain filter_INPUT_ZONES {
    iifname "qbpfs0" goto filter_IN_)" + linkZone + R"(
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

// Real ufw, enabled by its own tool inside the namespace, with its
// configuration copied into a private mount namespace (so the host's ufw
// state is never read or written) and no sysctl settings of its own. With
// legacy, its iptables are the legacy backend's: the system's alternatives
// are switched inside that mount namespace only, as
// `update-alternatives --set iptables /usr/sbin/iptables-legacy` would.
std::string ufwCommand(const std::filesystem::path& dir, const std::string& rules, bool legacy = false) {
  const std::string etc = (dir / "ufw-etc").string();
  const std::string defaults = (dir / "ufw-default").string();
  const std::string run = (dir / "ufw-run").string();
  const std::string alternatives = (dir / "ufw-alternatives").string();
  std::string backend;
  if (legacy) {
    backend = " && rm -rf " + alternatives + " && cp -a /etc/alternatives " + alternatives;
    for (const char* tool : {"iptables", "ip6tables"}) {
      for (const char* suffix : {"", "-restore", "-save"}) {
        backend += " && ln -sfn /usr/sbin/" + std::string(tool) + "-legacy" + suffix + " " + alternatives + "/" + tool +
                   suffix;
      }
    }
  }
  return "rm -rf " + etc + " " + run + " && mkdir -p " + run + " && cp -a /etc/ufw " + etc + " && : > " + etc +
         "/sysctl.conf && sed 's|^IPT_SYSCTL=.*|IPT_SYSCTL=/etc/ufw/sysctl.conf|' /etc/default/ufw > " + defaults +
         backend + " && unshare -m sh -c 'mount --make-rprivate / && mount --bind " + etc + " /etc/ufw && mount --bind " +
         defaults + " /etc/default/ufw && mount --bind " + run + " /run" +
         (legacy ? " && mount --bind " + alternatives + " /etc/alternatives && iptables -V | grep -q legacy" : "") +
         " && ufw --force reset >/dev/null && ufw --force enable" + rules + "' 2>&1";
}

// Rules loaded with iptables-legacy itself, one command each.
std::string legacyCommand(const std::vector<std::string>& rules) {
  std::string out;
  for (const std::string& r : rules) out += (out.empty() ? "" : " && ") + std::string("iptables-legacy ") + r;
  return out + " 2>&1";
}

// Real firewalld, started with --nofork in the namespace on a D-Bus system
// bus of its own, with its configuration, run and log folders in a private
// mount namespace; `commands` are firewall-cmd's arguments, one change each.
// It leaves its rules behind when it stops (CleanupOnExit=no), as a
// running firewalld keeps them.
std::string firewalldCommand(const std::filesystem::path& dir, const std::vector<std::string>& commands) {
  const std::string base = (dir / "firewalld").string();
  const std::string bus = base + "/bus";
  std::ofstream(dir / "firewalld.bus.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
         "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>system</type><listen>unix:path=" + bus + "</listen><auth>EXTERNAL</auth>"
         "<policy context=\"default\"><allow user=\"root\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
         "<allow receive_sender=\"*\"/></policy></busconfig>\n";
  std::string script = "set -e\nrm -rf " + base + "\nmkdir -p " + base + "/run " + base + "/log\ncp -a /etc/firewalld " +
                       base + "/etc\nsed -i 's/^CleanupOnExit=.*/CleanupOnExit=no/' " + base + "/etc/firewalld.conf\n" +
                       "mount --make-rprivate /\nmount --bind " + base + "/etc /etc/firewalld\nmount --bind " + base +
                       "/run /run\nmount --bind " + base + "/log /var/log\n" +
                       // Whichever way the script ends, the two daemons it started end with it.
                       "stop() { if [ -s " + base + "/firewalld.pid ]; then kill $(cat " + base +
                       "/firewalld.pid) 2>/dev/null; while kill -0 $(cat " + base +
                       "/firewalld.pid) 2>/dev/null; do sleep 0.1; done; fi; if [ -s " + base +
                       "/dbus.pid ]; then kill $(cat " + base + "/dbus.pid) 2>/dev/null; fi; }\ntrap stop EXIT\n" +
                       "dbus-daemon --config-file=" + (dir / "firewalld.bus.conf").string() + " --fork --print-pid > " +
                       base + "/dbus.pid\n" + "export DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + bus + "\n" +
                       "firewalld --nofork --nopid > " + base + "/out 2>&1 &\necho $! > " + base + "/firewalld.pid\n" +
                       // Bounded by attempts: firewalld answers once it has loaded its rules.
                       "up=no\nfor i in $(seq 1 240); do if firewall-cmd --state >/dev/null 2>&1; then up=yes; break; fi; "
                       "sleep 0.25; done\n"
                       "if [ $up = no ]; then cat " + base + "/out; exit 1; fi\n";
  for (const std::string& c : commands) script += "firewall-cmd " + c + " >/dev/null\n";
  static int made = 0;
  const auto file = dir / ("firewalld-" + std::to_string(made++) + ".sh");
  std::ofstream(file) << script;
  return "unshare -m sh " + file.string() + " 2>&1";
}

// Whether a client in `client` reaches UDP 27015 and TCP 27016 of
// 10.77.0.1, where this thread holds a UDP socket and a TCP listener.
struct reachability {
  bool udp = false;
  bool tcp = false;
};
// What arrives is proof; what does not arrive within a wait may only be
// late under load, so a probe expected to arrive is sent again, a bounded
// number of attempts, before it counts as dropped.
reachability probeFrom(const test::NetNamespace& client, int udpSocket, int attempts = 1,
                       const std::string& from = "") {
  reachability out;
  char drain[64];
  while (::recv(udpSocket, drain, sizeof drain, MSG_DONTWAIT) > 0) {
  }
  for (int i = 0; i < attempts && !out.udp; ++i) {
    (void)test::RunCommand(client.Exec() +
                           "python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
                           "s.bind((\"" + from + "\", 0)); s.sendto(b\"probe\", (\"10.77.0.1\", 27015))'");
    pollfd p{udpSocket, POLLIN, 0};
    out.udp = ::poll(&p, 1, 1000) == 1 && ::recv(udpSocket, drain, sizeof drain, 0) == 5;
  }
  for (int i = 0; i < attempts && !out.tcp; ++i) {
    out.tcp = test::RunCommand(client.Exec() +
                               "python3 -c 'import socket; socket.create_connection((\"10.77.0.1\", 27016), "
                               "timeout=1.5, source_address=(\"" + from + "\", 0)).close()'")
                  .first == 0;
  }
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
  using V = hostFirewall;
  test::TempDir dir;
  const std::string bothPorts = "    udp dport 27015 accept\n    tcp dport 27016 accept\n";
  const std::vector<hostFirewall> hosts = {
      {"no firewall", ""},
      {"Debian policy drop", debianRuleset(""), V::Dropped, "table inet filter chain input: policy drop"},
      {"Debian policy drop, the ports opened for new connections",
       debianRuleset("    udp dport 27015 ct state new accept\n    tcp dport 27016 ct state new accept\n")},
      {"Debian policy drop, the prober's network allowed", debianRuleset("    ip saddr 10.77.0.0/24 accept\n")},
      {"Debian policy drop, another network allowed", debianRuleset("    ip saddr 10.78.0.0/24 accept\n"), V::Dropped,
       "table inet filter chain input: policy drop"},
      {"Debian workstation example", kDebianWorkstation, V::Dropped, "table inet filter chain input: rule "},
      {"ufw rendered in nft", ufwRuleset(""), V::Dropped, "table ip filter chain INPUT: policy drop"},
      {"ufw rendered in nft allowing the ports",
       ufwRuleset("    udp dport 27015 counter accept\n    tcp dport 27016 counter accept\n")},
      {"ufw rendered in nft allowing the UDP port only", ufwRuleset("    udp dport 27015 counter accept\n"), V::Dropped,
       "table ip filter chain INPUT: policy drop"},
      {"ufw rendered in nft allowing the port numbers for the other protocols",
       ufwRuleset("    tcp dport 27015 counter accept\n    udp dport 27016 counter accept\n"), V::Dropped,
       "table ip filter chain INPUT: policy drop"},
      {"real ufw", "", V::Dropped, "table ip filter chain INPUT: policy drop", ufwCommand(dir.path(), ""), "ufw"},
      {"real ufw allowing the ports", "", V::Open, "",
       ufwCommand(dir.path(), " && ufw allow 27015/udp && ufw allow 27016/tcp"), "ufw"},
      {"real ufw allowing ranges that hold the ports", "", V::Open, "",
       ufwCommand(dir.path(), " && ufw allow 27000:27100/udp && ufw allow 27010:27020/tcp"), "ufw"},
      {"real ufw allowing ranges beside the ports", "", V::Dropped, "table ip filter chain INPUT: policy drop",
       ufwCommand(dir.path(), " && ufw allow 27016:27100/udp && ufw allow 27000:27015/tcp"), "ufw"},
      {"real ufw allowing the UDP port only", "", V::Dropped, "table ip filter chain INPUT: policy drop",
       ufwCommand(dir.path(), " && ufw allow 27015/udp"), "ufw"},
      {"real ufw allowing the ports from another network", "", V::Dropped, "table ip filter chain INPUT: policy drop",
       ufwCommand(dir.path(), " && ufw allow from 10.78.0.0/24 to any port 27015 proto udp && "
                              "ufw allow from 10.78.0.0/24 to any port 27016 proto tcp"),
       "ufw"},
      {"real ufw on iptables-legacy", "", V::Dropped, "table ip filter (iptables-legacy) chain INPUT: policy drop",
       ufwCommand(dir.path(), "", true), "ufw", true},
      {"real ufw on iptables-legacy allowing the ports", "", V::Open, "",
       ufwCommand(dir.path(), " && ufw allow 27015/udp && ufw allow 27016/tcp", true), "ufw", true},
      {"real ufw on iptables-legacy allowing ranges that hold the ports", "", V::Open, "",
       ufwCommand(dir.path(), " && ufw allow 27000:27100/udp && ufw allow 27010:27020/tcp", true), "ufw"},
      {"real ufw on iptables-legacy allowing ranges beside the ports", "", V::Dropped,
       "table ip filter (iptables-legacy) chain INPUT: policy drop",
       ufwCommand(dir.path(), " && ufw allow 27016:27100/udp && ufw allow 27000:27015/tcp", true), "ufw"},
      {"real ufw on iptables-legacy allowing the ports from another network", "", V::Dropped,
       "table ip filter (iptables-legacy) chain INPUT: policy drop",
       ufwCommand(dir.path(), " && ufw allow from 10.78.0.0/24 to any port 27015 proto udp && "
                              "ufw allow from 10.78.0.0/24 to any port 27016 proto tcp", true),
       "ufw"},
      {"real ufw on iptables-legacy limiting the ports", "", V::Open, "",
       ufwCommand(dir.path(), " && ufw limit 27015/udp && ufw limit 27016/tcp", true), "ufw"},
      {"iptables-legacy with a per-source flood limit ahead of the ports' accepts", "", V::Open, "",
       legacyCommand({"-P INPUT DROP", "-A INPUT -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT",
                      "-A INPUT -p udp --dport 27015 -m hashlimit --hashlimit-above 200/sec --hashlimit-burst 50 "
                      "--hashlimit-mode srcip --hashlimit-name flood -j DROP",
                      "-A INPUT -p udp --dport 27015 -j ACCEPT", "-A INPUT -p tcp --dport 27016 -j ACCEPT"}),
       "iptables-legacy"},
      {"iptables-legacy with rate-limited accepts, then the policy's drop", "", V::Open, "",
       legacyCommand({"-P INPUT DROP", "-A INPUT -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT",
                      "-A INPUT -p udp --dport 27015 -m limit --limit 10/sec -j ACCEPT",
                      "-A INPUT -p tcp --dport 27016 -m conntrack --ctstate NEW -m limit --limit 10/sec -j ACCEPT"}),
       "iptables-legacy"},
      {"iptables-legacy publishing the UDP port to a container", "", V::Untold,
       "table ip nat (iptables-legacy) chain DOCKER: rule 2 cannot be evaluated: target DNAT",
       legacyCommand({"-t nat -N DOCKER", "-t nat -A PREROUTING -m addrtype --dst-type LOCAL -j DOCKER",
                      "-t nat -A DOCKER -i docker0 -j RETURN",
                      "-t nat -A DOCKER ! -i docker0 -p udp --dport 27015 -j DNAT --to-destination 172.17.0.2:27015"}),
       "iptables-legacy"},
      {"real firewalld", "", V::Dropped, "table inet firewalld chain filter_IN_public: rule ",
       firewalldCommand(dir.path(), {}), "firewalld"},
      {"real firewalld allowing the ports", "", V::Open, "",
       firewalldCommand(dir.path(), {"--add-port=27015/udp", "--add-port=27016/tcp"}), "firewalld"},
      {"real firewalld allowing the ports in the default zone, the link in home", "", V::Dropped,
       "table inet firewalld chain filter_IN_home: rule ",
       firewalldCommand(dir.path(), {"--zone=home --change-interface=qbpfs0", "--add-port=27015/udp",
                                     "--add-port=27016/tcp"}),
       "firewalld"},
      {"real firewalld allowing the ports in the link's zone home", "", V::Open, "",
       firewalldCommand(dir.path(), {"--zone=home --change-interface=qbpfs0", "--zone=home --add-port=27015/udp",
                                     "--zone=home --add-port=27016/tcp"}),
       "firewalld"},
      {"real firewalld with the link in the drop zone", "", V::Dropped, "table inet firewalld chain filter_IN_drop: rule ",
       firewalldCommand(dir.path(), {"--zone=drop --change-interface=qbpfs0", "--add-port=27015/udp",
                                     "--add-port=27016/tcp"}),
       "firewalld"},
      {"firewalld rendered in nft", firewalldRuleset(""), V::Dropped, "table inet firewalld chain filter_IN_public: rule "},
      {"firewalld rendered in nft allowing the ports", firewalldRuleset(bothPorts)},
      {"firewalld rendered in nft allowing the ports in the default zone, the link in home",
       firewalldRuleset(bothPorts, "home"), V::Dropped, "table inet firewalld chain filter_IN_home: rule "},
      {"firewalld rendered in nft allowing the ports in the link's zone home", firewalldRuleset("", "home", bothPorts)},
      {"firewalld rendered in nft with the link in the drop zone", firewalldRuleset(bothPorts, "drop"), V::Dropped,
       "table inet firewalld chain filter_IN_drop: rule "},
      {"a drop at prerouting",
       "table ip raw { chain pre { type filter hook prerouting priority raw; policy accept; udp dport 27015 drop; } }\n",
       V::Dropped, "table ip raw chain pre: rule "},
      {"a drop at netdev ingress of the link",
       "table netdev edge { chain in { type filter hook ingress device \"qbpfs0\" priority 0; policy accept; "
       "udp dport 27015 drop; } }\n",
       V::Dropped, "table netdev edge chain in: rule "},
      {"a drop at netdev ingress of another link",
       "table netdev edge { chain in { type filter hook ingress device \"lo\" priority 0; policy drop; } }\n"},
      {"a drop through a verdict map",
       "table inet host { chain in { type filter hook input priority 0; policy accept; "
       "udp dport vmap { 22 : accept, 27015 : drop }; } }\n",
       V::Dropped, "table inet host chain in: rule "},
      {"a drop through a named verdict map of a port range",
       "table inet host { map ports { type inet_service : verdict; flags interval; elements = { 27000-27100 : drop } }\n"
       "  chain in { type filter hook input priority 0; policy accept; tcp dport vmap @ports; } }\n",
       V::Dropped, "table inet host chain in: rule "},
      {"a verdict map without the ports",
       "table inet host { chain in { type filter hook input priority 0; policy accept; "
       "udp dport vmap { 22 : drop }; tcp dport vmap { 22 : drop }; } }\n"},
      {"a drop on the iifname of the link",
       "table inet host { chain in { type filter hook input priority 0; policy accept; iifname \"qbpfs*\" drop; } }\n",
       V::Dropped, "table inet host chain in: rule "},
      {"a drop on the iifname of another link",
       "table inet host { chain in { type filter hook input priority 0; policy accept; iifname \"eth0\" drop; } }\n"},
      {"a drop only in an ip6 table",
       "table ip6 host { chain in { type filter hook input priority 0; policy drop; } }\n"},
      {"a drop only in a bridge table",
       "table bridge host { chain in { type filter hook input priority 0; policy drop; } }\n"},
      {"a named set without the ports",
       "table inet host { set blocked { type inet_service; elements = { 22, 80 } }\n"
       "  chain in { type filter hook input priority 0; policy accept; udp dport @blocked drop; "
       "tcp dport @blocked drop; } }\n"},
      {"a named set with the UDP port",
       "table inet host { set blocked { type inet_service; elements = { 22, 27015 } }\n"
       "  chain in { type filter hook input priority 0; policy accept; udp dport @blocked drop; } }\n",
       V::Dropped, "table inet host chain in: rule "},
      {"a set of the prober's address and port",
       "table inet host { set allowed { type ipv4_addr . inet_service; elements = { 10.77.0.2 . 27015, "
       "10.77.0.2 . 27016 } }\n  chain in { type filter hook input priority 0; policy drop; "
       "ip saddr . udp dport @allowed accept; ip saddr . tcp dport @allowed accept; } }\n"},
      {"a per-source flood limit ahead of the ports' accepts",
       "table inet host { set udp_flood { type ipv4_addr; flags dynamic; timeout 10s; }\n"
       "  chain in { type filter hook input priority 0; policy drop; ct state established,related accept; "
       "udp dport 27015 update @udp_flood { ip saddr limit rate over 200/second burst 50 packets } counter drop; "
       "udp dport 27015 accept; tcp dport 27016 accept; } }\n"},
      {"a per-source rate that drops what stays under it",
       "table inet host { set udp_flood { type ipv4_addr; flags dynamic; timeout 10s; }\n"
       "  chain in { type filter hook input priority 0; policy accept; "
       "udp dport 27015 update @udp_flood { ip saddr limit rate 200/second } counter drop; } }\n",
       V::Dropped, "table inet host chain in: rule "},
      {"rate-limited accepts, then the policy's drop",
       "table inet host { chain in { type filter hook input priority 0; policy drop; "
       "ct state established,related accept; udp dport 27015 limit rate 10/second accept; "
       "tcp dport 27016 ct state new limit rate 10/second accept; } }\n"},
      {"a drop for a mark nobody set", 
       "table inet host { chain in { type filter hook input priority 0; policy accept; meta mark 0x1 drop; } }\n",
       V::Untold, "table inet host chain in: rule "},
      {"connection tracking turned off for the port",
       "table ip raw { chain pre { type filter hook prerouting priority raw; policy accept; udp dport 27015 notrack; } }\n",
       V::Untold, "table ip raw chain pre: rule "},
      {"an accept of new connections ahead of connection tracking, then the policy's drop",
       "table inet early { chain pre { type filter hook prerouting priority raw; policy drop; ct state new accept; } }\n",
       V::Dropped, "table inet early chain pre: policy drop"},
      {"a drop of invalid packets after connection tracking",
       "table inet early { chain pre { type filter hook prerouting priority -150; policy accept; ct state invalid drop; } }\n"},
      {"NixOS's firewall", nixosRuleset(""), V::Dropped, "table inet nixos-fw chain input: policy drop"},
      {"NixOS's firewall allowing the ports", nixosRuleset(bothPorts), V::Open, "", "", "", true},
      // The datagram meets the ingress of every device it comes up
      // through, and the bridge's chains on the port it crosses.
      {"a bridged host without a firewall", "", V::Open, "", "", "", false, kBridged},
      {"a bridged host whose uplink's ingress drops the ports", ingressDrop("qbpfs0"), V::Dropped,
       "table netdev edge chain in: rule ", "", "", false, kBridged},
      {"a bridged host with an ingress drop on another bridge's port", ingressDrop("qbpx0"), V::Open, "", "", "", false,
       std::string(kBridged) + kAnotherBridge},
      // Which port the datagram comes by is not told: a drop on one of
      // them is a fate that cannot be told.
      {"a bridged host with an ingress drop on the bridge's other port", ingressDrop("qbpx0"), V::Untold,
       "table netdev edge chain in: rule ", "", "", false,
       std::string(kBridged) + " && ip link add qbpx0 type veth peer name qbpx1 && ip link set qbpx0 master qbpbr0 && "
                               "ip link set qbpx0 up"},
      {"a bridged host's bridge table dropping IPv4 to the ports",
       "table bridge filter { chain in { type filter hook input priority 0; policy accept; "
       "ether type ip udp dport 27015 drop; ether type ip tcp dport 27016 drop; } }\n",
       V::Dropped, "table bridge filter chain in: rule ", "", "", false, kBridged},
      {"a bridged host's bridge table dropping IPv6",
       "table bridge filter { chain in { type filter hook input priority 0; policy accept; ether type ip6 drop; } }\n",
       V::Open, "", "", "", false, kBridged},
      {"a macvlan host without a firewall", "", V::Open, "", "", "", false, kMacvlan},
      {"a macvlan host whose lower device's ingress drops the ports", ingressDrop("qbpfs0"), V::Dropped,
       "table netdev edge chain in: rule ", "", "", false, kMacvlan},
      // The lower device answers the client's neighbour query for the
      // address too: the datagram may arrive as the lower device's own.
      {"a macvlan host whose own ingress drops the ports", ingressDrop("qbpmv0"), V::Untold,
       "table netdev edge chain in: rule ", "", "", false, kMacvlan},
      {"a macvlan host whose input accepts the ports from the macvlan only",
       "table inet host { chain in { type filter hook input priority 0; policy drop; "
       "iifname \"qbpmv0\" udp dport 27015 accept; iifname \"qbpmv0\" tcp dport 27016 accept; } }\n",
       V::Untold, "table inet host chain in: policy drop", "", "", false, kMacvlan},
      // The ways a datagram may come by where the host's routes lead
      // elsewhere: the route back to the client does not leave by the
      // uplink its datagram comes by, which the tunnel's trust does not
      // cover.
      {.name = "a full-tunnel VPN under Debian's filter trusting the tunnel",
       .ruleset = debianRuleset("    iifname \"wg0\" accept\n") + kWgQuickTable,
       .verdict = V::Untold,
       .names = "table inet filter chain input: policy drop arriving through qbpfs0, not through wg0",
       .throughManager = true,
       .links = kFullTunnel,
       .source = kPublicClient,
       .datagramDropped = true},
      // A client of the uplink's own network is answered by the uplink.
      {.name = "a full-tunnel VPN under Debian's filter trusting the tunnel and opening the ports",
       .ruleset = debianRuleset("    iifname \"wg0\" accept\n" + bothPorts) + kWgQuickTable,
       .links = kFullTunnel},
      {.name = "a full-tunnel VPN under Debian's filter trusting the tunnel, a client of the uplink's network",
       .ruleset = debianRuleset("    iifname \"wg0\" accept\n") + kWgQuickTable,
       .verdict = V::Untold,
       .names = "table inet filter chain input: policy drop arriving through qbpfs0, not through wg0",
       .links = kFullTunnel,
       .datagramDropped = true},
      {.name = "a mesh VPN's exit node under real ufw",
       .verdict = V::Untold,
       .names = "table ip filter chain INPUT: policy drop arriving through qbpfs0, not through tailscale0",
       .command = ufwCommand(dir.path(), kExitNodeInput),
       .tool = "ufw",
       .links = kExitNode,
       .source = kPublicClient,
       .datagramDropped = true},
      // Whether a datagram comes by an uplink no route back leads by cannot
      // be told; where one does, a strict reverse-path filter drops it.
      {.name = "NixOS's firewall allowing the ports on a host whose default route leaves by another uplink",
       .ruleset = nixosRuleset(bothPorts),
       .verdict = V::Untold,
       .names = "table inet nixos-fw chain rpfilter: policy drop arriving through qbpfs0, not through qbpup1",
       .links = kSecondUplink,
       .source = kPublicClient,
       .datagramDropped = true},
      // An ipset's members are read as the kernel holds them.
      {.name = "CrowdSec's iptables bouncer banning the client",
       .ruleset = debianRuleset(bothPorts),
       .verdict = V::Dropped,
       .names = "table ip filter chain CROWDSEC_CHAIN: rule ",
       .command = crowdsecCommand("iptables-nft", "10.77.0.2"),
       .tool = "ipset",
       .datagramDropped = true},
      {.name = "CrowdSec's iptables bouncer banning others",
       .ruleset = debianRuleset(bothPorts),
       .command = crowdsecCommand("iptables-nft", "10.78.0.2"),
       .tool = "ipset"},
      {.name = "CrowdSec's iptables bouncer on iptables-legacy banning the client",
       .verdict = V::Dropped,
       .names = "table ip filter (iptables-legacy) chain CROWDSEC_CHAIN: rule 1 drops",
       .command = crowdsecCommand("iptables-legacy", "10.77.0.2"),
       .tool = "ipset",
       .datagramDropped = true},
      {.name = "CrowdSec's iptables bouncer on iptables-legacy banning others",
       .command = crowdsecCommand("iptables-legacy", "10.78.0.2"),
       .tool = "ipset"},
      // ebtables-nft's ip match, as nft's listing translates it.
      {.name = "a bridged host's ebtables dropping IPv4 to the ports",
       .verdict = V::Dropped,
       .names = "table bridge filter chain INPUT: rule ",
       .command = ebtablesCommand({"-A INPUT -p IPv4 --ip-proto udp --ip-dport 27015 -j DROP",
                                   "-A INPUT -p IPv4 --ip-proto tcp --ip-dport 27016 -j DROP"}),
       .tool = "ebtables-nft",
       .links = kBridged,
       .datagramDropped = true},
      {.name = "a bridged host's ebtables dropping the ports from the client's network",
       .verdict = V::Dropped,
       .names = "table bridge filter chain INPUT: rule ",
       .command = ebtablesCommand({"-A INPUT -p IPv4 --ip-src 10.77.0.0/24 --ip-proto udp --ip-dport 27000:27100 "
                                   "-j DROP",
                                   "-A INPUT -p IPv4 --ip-src 10.77.0.0/24 --ip-proto tcp -j DROP"}),
       .tool = "ebtables-nft",
       .links = kBridged,
       .datagramDropped = true},
      {.name = "a bridged host's ebtables dropping other ports, sources and protocols",
       .command = ebtablesCommand({"-A INPUT -p IPv4 --ip-src ! 10.77.0.0/24 --ip-proto udp --ip-dport 27015 -j DROP",
                                   "-A INPUT -p IPv4 --ip-proto udp --ip-dport ! 27015 -j DROP",
                                   "-A INPUT -p IPv4 --ip-proto tcp --ip-dport 27000:27010 -j DROP",
                                   "-A INPUT -p IPv4 --ip-proto icmp --ip-icmp-type echo-request -j DROP",
                                   "-A INPUT -p IPv4 --ip-dst 10.77.0.9 -j DROP",
                                   "-A INPUT -p IPv6 --ip6-proto udp --ip6-dport 27015 -j DROP"}),
       .tool = "ebtables-nft",
       .links = kBridged},
      {.name = "Debian's filter opening the ports on a host of two uplinks",
       .ruleset = debianRuleset("    udp dport 27015 accept\n    tcp dport 27016 accept\n"),
       .links = std::string(kSecondUplink) + " && ip route add " + kPublicClient + "/32 via 10.77.0.2",
       .source = kPublicClient},
      // A link that routes nothing towards the client is no way in, whatever
      // its firewall does.
      {.name = "Docker's bridge without a container, the ports opened on the uplink only",
       .ruleset = debianRuleset(kUplinkPorts),
       .throughManager = true,
       .links = kDocker},
      {.name = "Docker's bridge down, the ports opened on the uplink only",
       .ruleset = debianRuleset(kUplinkPorts),
       .links = std::string(kDocker) + " && ip link set docker0 down"},
      {.name = "libvirt's bridge with a guest under firewalld allowing the ports in the default zone",
       .ruleset = withLibvirtZone(firewalldRuleset(bothPorts)),
       .links = kLibvirt},
      {.name = "the overlay's tunnel holding the node's /32, the ports opened on the uplink only",
       .ruleset = debianRuleset(kUplinkPorts),
       .links = kOverlay},
      {.name = "a second uplink without a route to the client, the ports opened on the first only",
       .ruleset = debianRuleset(kUplinkPorts),
       .links = kIdleUplink,
       .source = kPublicClient},
      // The kernel's reverse-path filter, after prerouting: strict, it
      // drops a datagram whose route back leaves by another link; strict or
      // loose, one with no unicast route back (fail2ban's route ban).
      {.name = "a strict reverse-path filter on a host of two uplinks",
       .verdict = V::Untold,
       .names = "the kernel's reverse-path filter drops it (net.ipv4.conf.all.rp_filter = 1, strict): the route back "
                "to 198.51.100.7 leaves by qbpup1 arriving through qbpfs0, not through qbpup1",
       .links = std::string(kSecondUplink) + " && sysctl -qw net.ipv4.conf.all.rp_filter=1",
       .source = kPublicClient,
       .datagramDropped = true},
      {.name = "a loose reverse-path filter on a host of two uplinks",
       .links = std::string(kSecondUplink) + " && sysctl -qw net.ipv4.conf.qbpfs0.rp_filter=2",
       .source = kPublicClient},
      {.name = "no reverse-path filter on a host of two uplinks", .links = kSecondUplink, .source = kPublicClient},
      // A container's bridge leads to no datagram of the client's, whatever
      // filter it has.
      {.name = "Docker's bridge with a container under a strict reverse-path filter, the ports opened on the uplink",
       .ruleset = debianRuleset(kUplinkPorts),
       .links = std::string(kDocker) +
                " && ip link add qbpct0 type veth peer name qbpct1 netns {client} && ip link set qbpct0 master docker0 && "
                "ip link set qbpct0 up && ip route add default via 10.77.0.2 dev qbpfs0 && "
                "sysctl -qw net.ipv4.conf.all.rp_filter=1",
       .source = kPublicClient},
      // A strict filter accepts a datagram on the link of any hop of a
      // multipath route back, whichever the kernel would choose for it.
      {.name = "a strict reverse-path filter and a default route of a nexthop group",
       .links = nexthopGroup("qbpup1") + " && sysctl -qw net.ipv4.conf.all.rp_filter=1",
       .source = kPublicClient},
      {.name = "NixOS's firewall allowing the ports and a default route of a nexthop group",
       .ruleset = nixosRuleset(bothPorts),
       .links = nexthopGroup("qbpfs0"),
       .source = kPublicClient},
      // Where a tunnel's routes take the host's answers, the way back
      // depends on the address the client probes.
      {.name = "a full tunnel of two /1 routes, the ports opened on the uplink only",
       .ruleset = debianRuleset(kUplinkPorts),
       .verdict = V::Untold,
       .names = "table inet filter chain input: policy drop arriving through qbptun0, not through qbpfs0",
       .links = kDef1Tunnel,
       .source = kPublicClient,
       .datagramArrives = true},
      // The Wi-Fi's default route stands behind the Ethernet's: its zone's
      // drop is not on the datagram's way.
      {.name = "a desktop's Ethernet and Wi-Fi default routes under firewalld, the ports allowed in the Ethernet's",
       .ruleset = firewalldRuleset("", "home", bothPorts),
       .links = kEthernetAndWifi,
       .source = kPublicClient},
      // The lower device answers for the macvlan's address too: a datagram
      // that arrives as its own, on a link of no address whose route back
      // leaves by the macvlan, is dropped even by the loose filter.
      {.name = "a macvlan host under a loose reverse-path filter",
       .verdict = V::Untold,
       .names = "the kernel's reverse-path filter drops it (net.ipv4.conf.all.rp_filter = 2, loose): the route back "
                "to 10.77.0.2 leaves by qbpmv0 arriving through qbpfs0 as its own packet",
       .links = std::string(kMacvlan) + " && sysctl -qw net.ipv4.conf.all.rp_filter=2"},
      {.name = "a loose reverse-path filter and an unreachable route for the client",
       .verdict = V::Dropped,
       .names = "the kernel's reverse-path filter drops it (net.ipv4.conf.qbpfs0.rp_filter = 2, loose): no unicast "
                "route leads back to 198.51.100.7 (arriving through qbpfs0)",
       .links = "ip route add default via 10.77.0.2 dev qbpfs0 && ip route add unreachable 198.51.100.7 && "
                "sysctl -qw net.ipv4.conf.qbpfs0.rp_filter=2",
       .source = kPublicClient,
       .datagramDropped = true},
  };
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
      if (!host.tool.empty() && test::RunCommand("command -v " + host.tool).first != 0) {
        skip = "no " + host.tool + " (scripts/install-deps installs it)";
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
      if (host.source != "10.77.0.2") {
        auto [rc, out] = test::RunCommand(client->Ip() + "addr add " + host.source + "/32 dev qbpfc0");
        ASSERT_EQ(rc, 0) << out;
      }
      if (!host.links.empty()) {
        std::string links = host.links;
        for (auto at = links.find("{client}"); at != std::string::npos; at = links.find("{client}", at)) {
          links.replace(at, 8, client->Name());
        }
        auto [rc, out] = test::RunCommand(links + " 2>&1");
        ASSERT_EQ(rc, 0) << links << ": " << out;
      }
      if (!host.ruleset.empty()) {
        const auto file = dir.path() / "host.nft";
        // One-line tables: nft wants a line end or ';' after a chain's brace.
        std::string text = host.ruleset;
        for (auto at = text.find("} }"); at != std::string::npos; at = text.find("} }", at)) text.replace(at, 3, "}\n}");
        std::ofstream(file) << text;
        auto [rc, out] = test::RunCommand("nft -f " + file.string());
        ASSERT_EQ(rc, 0) << out;
      }
      if (!host.command.empty()) {
        auto [rc, out] = test::RunCommand(host.command);
        ASSERT_EQ(rc, 0) << out;
      }
      const int udp = listenOn(SOCK_DGRAM, 27015);
      const int tcp = listenOn(SOCK_STREAM, 27016);
      ASSERT_GE(udp, 0);
      ASSERT_GE(tcp, 0);

      // What our accept rules alone let through behind this firewall.
      const auto begin = makeBegin(27015, 27016, {host.source});
      ASSERT_FALSE(qb::platform::ApplyNftTable({qb::platform::NftFamily::Inet, kTable}, *preflightRuleset(begin)));
      const int attempts = host.verdict == hostFirewall::Dropped || host.datagramDropped ? 1 : 5;
      const reachability admitted = probeFrom(*client, udp, attempts, host.source);
      ASSERT_FALSE(qb::platform::DeleteNftTable({qb::platform::NftFamily::Inet, kTable}));

      PreflightFirewall firewall;
      Error opened = firewall.Open(Context(), begin);
      const bool reachable = admitted.udp && admitted.tcp;
      const std::string fate = host.name + ": udp " + std::string(admitted.udp ? "arrives" : "dropped") + ", tcp " +
                               (admitted.tcp ? "arrives" : "dropped") + ": " + (opened ? opened.Message() : "opened");
      if (host.datagramDropped) EXPECT_FALSE(admitted.udp) << fate;
      if (host.datagramArrives) EXPECT_TRUE(admitted.udp) << fate;
      switch (host.verdict) {
        case hostFirewall::Open: {
          EXPECT_FALSE(opened) << fate;
          EXPECT_TRUE(reachable) << fate;
          // The open check itself is what the client reaches.
          const reachability through = probeFrom(*client, udp, attempts, host.source);
          EXPECT_TRUE(through.udp && through.tcp) << "udp " << through.udp << " tcp " << through.tcp;
          break;
        }
        case hostFirewall::Dropped:
          EXPECT_FALSE(reachable) << fate;
          EXPECT_TRUE(Is(opened, ErrPreflightProbeDropped)) << fate;
          EXPECT_NE(opened.Message().find(host.names), std::string::npos) << fate;
          break;
        case hostFirewall::Untold:
          EXPECT_TRUE(Is(opened, ErrPreflightProbeUntold)) << fate;
          EXPECT_NE(opened.Message().find(host.names), std::string::npos) << fate;
          break;
      }
      // A refused check leaves no table behind.
      if (opened) EXPECT_NE(test::RunCommand("nft list table inet " + kTable).first, 0);
      EXPECT_FALSE(firewall.Remove(Context(), kCheck));
      ::close(udp);
      ::close(tcp);
      if (host.throughManager) {
        // The manager listens on the check's ports itself: ready only when
        // a client would reach them. Its checks come from public addresses,
        // here routed over the client's link as any address is.
        auto [rc, out] = test::RunCommand("ip route replace default via 10.77.0.2 dev qbpfs0 2>&1");
        ASSERT_EQ(rc, 0) << out;
        auto manager = portpreflight::Manager::New(&firewall, SystemClockInstance(), {.ListenAddress = "127.0.0.1"});
        ASSERT_TRUE(manager);
        const auto check = makeBegin(27015, 27016, {"8.8.8.8"});
        const portpreflight::Ready ready = manager->Begin(Context(), check);
        EXPECT_EQ(ready.IsReady, host.verdict == hostFirewall::Open) << fate << ": " << ready.ReasonCode;
        if (ready.IsReady) {
          auto [ctx, cancel] = WithTimeout(Context(), 3s, SystemClockInstance());
          const portpreflight::Closed closed =
              manager->End(ctx, {.CheckID = check.CheckID, .BundleDigest = check.BundleDigest});
          cancel();
          EXPECT_TRUE(closed.TemporaryRulesRemoved) << closed.ReasonCode;
        } else {
          EXPECT_EQ(ready.ReasonCode, "PUBLIC_PREFLIGHT_LISTEN_FAILED");
        }
      }
    });
    inside.join();
    if (!skip.empty()) GTEST_SKIP() << skip;
  }
}

}  // namespace
}  // namespace qb::gamehost::hostplatform
