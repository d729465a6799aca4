#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/netlink/rtnetlink.h"
#include "platform/netlink/tun_device.h"
#include "support/netns.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::platform {
namespace {

using test::RunCommand;

class NetlinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { skip_ = test::EnterNewNetworkNamespace(); }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }
  static std::string skip_;
};
std::string NetlinkTest::skip_;

netip::Prefix prefix(const char* text) { return *netip::ParsePrefix(text); }
netip::Addr addr(const char* text) { return *netip::ParseAddr(text); }

TEST_F(NetlinkTest, DeviceAddressAndRoutesAreMadeFoundAndRemoved) {
  ASSERT_FALSE(TunAvailable());
  auto dev = CreateTunDevice("qbtest0", 1280, "QuillBrook Tunnel");
  ASSERT_TRUE(dev) << dev.error().Message();
  auto [rc, out] = RunCommand("ip -d link show qbtest0");
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("mtu 1280"), std::string::npos) << out;
  EXPECT_NE(out.find("alias QuillBrook Tunnel"), std::string::npos) << out;
  EXPECT_NE(out.find("tun type tun pi off"), std::string::npos) << out;
  EXPECT_NE(out.find("persist on"), std::string::npos) << out;

  auto link = LinkByName("qbtest0");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->Kind, "tun");
  EXPECT_EQ(link->Alias, "QuillBrook Tunnel");
  EXPECT_EQ(link->Index, (*dev)->Index());
  // A second device of the same name is refused, not attached to.
  auto second = CreateTunDevice("qbtest0", 1280, "QuillBrook Tunnel");
  ASSERT_FALSE(second);
  EXPECT_TRUE(IsNetlinkExists(second.error()));

  const IPv4Address a{(*dev)->Index(), addr("100.64.0.2"), 32};
  ASSERT_FALSE(AddIPv4Address(a));
  EXPECT_TRUE(IsNetlinkExists(AddIPv4Address(a)));
  std::tie(rc, out) = RunCommand("ip -4 -o addr show dev qbtest0");
  EXPECT_NE(out.find("inet 100.64.0.2/32"), std::string::npos) << out;
  auto listed = ListIPv4Addresses((*dev)->Index());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Addr, addr("100.64.0.2"));

  const IPv4Route r{prefix("100.64.0.3/32"), {}, (*dev)->Index(), 5};
  ASSERT_FALSE(AddIPv4Route(r)) ;
  EXPECT_TRUE(IsNetlinkExists(AddIPv4Route(r)));
  std::tie(rc, out) = RunCommand("ip -4 route show dev qbtest0");
  EXPECT_NE(out.find("100.64.0.3 proto static scope link metric 5"), std::string::npos) << out;
  EXPECT_TRUE(*IPv4RouteExists(r));
  IPv4Route other = r;
  other.Metric = 6;  // exact match: another metric is another route
  EXPECT_FALSE(*IPv4RouteExists(other));
  ASSERT_FALSE(DeleteIPv4Route(r));
  EXPECT_TRUE(IsNetlinkNotFound(DeleteIPv4Route(r)));
  EXPECT_FALSE(*IPv4RouteExists(r));
  ASSERT_FALSE(DeleteIPv4Address(a));
  EXPECT_TRUE(IsNetlinkNotFound(DeleteIPv4Address(a)));

  (*dev)->Close();
  EXPECT_TRUE(IsNetlinkNotFound(LinkByName("qbtest0").error()));
}

// The kernel's route choice, held to `ip route get`: the link a reply to
// an address leaves by and the source it carries; the host's own address
// is local; an address no route leads to is not found.
TEST_F(NetlinkTest, TheRouteToAnAddressNamesItsLinkAndSource) {
  for (const char* command : {"ip link add qbrt0 type veth peer name qbrt1", "ip addr add 10.91.0.1/24 dev qbrt0",
                              "ip link set qbrt0 up", "ip link set qbrt1 up"}) {
    auto [rc, out] = RunCommand(command);
    ASSERT_EQ(rc, 0) << command << ": " << out;
  }
  auto link = LinkByName("qbrt0");
  ASSERT_TRUE(link);
  auto route = RouteToIPv4(addr("10.91.0.7"));
  ASSERT_TRUE(route) << route.error().Message();
  auto [rc, out] = RunCommand("ip -4 route get 10.91.0.7");
  EXPECT_NE(out.find("dev qbrt0 src 10.91.0.1"), std::string::npos) << out;
  EXPECT_EQ(route->Index, link->Index);
  EXPECT_EQ(route->Source, addr("10.91.0.1"));
  EXPECT_FALSE(route->Local);
  auto own = RouteToIPv4(addr("10.91.0.1"));
  ASSERT_TRUE(own) << own.error().Message();
  EXPECT_TRUE(own->Local);
  EXPECT_EQ(own->Index, LinkByName("lo")->Index);
  EXPECT_FALSE(RouteToIPv4(addr("2001:db8::1")));
  // No unicast route leads to an address no route leads to, nor to one an
  // unreachable, blackhole or prohibit route leads to.
  for (const char* command : {"ip route add unreachable 198.51.100.10", "ip route add blackhole 198.51.100.11",
                              "ip route add prohibit 198.51.100.12"}) {
    auto [crc, cout] = RunCommand(command);
    ASSERT_EQ(crc, 0) << command << ": " << cout;
  }
  for (const char* to : {"198.51.100.9", "198.51.100.10", "198.51.100.11", "198.51.100.12"}) {
    auto none = RouteToIPv4(addr(to));
    ASSERT_FALSE(none) << to;
    EXPECT_TRUE(IsNetlinkNoRoute(none.error())) << to << ": " << none.error().Message();
  }
  auto addresses = ListIPv4Addresses();
  ASSERT_TRUE(addresses);
  for (const IPv4Address& a : *addresses) {
    EXPECT_EQ(a.Scope, a.Addr == addr("127.0.0.1") ? RT_SCOPE_HOST : RT_SCOPE_UNIVERSE) << a.Addr.String();
  }

  // A second link whose routes stand in a table of their own, which a rule
  // looks up for packets of its address: the route from that address, and
  // the links of every table's routes to the address.
  for (const char* command :
       {"ip link add qbrt2 type veth peer name qbrt3", "ip addr add 10.92.0.1/24 dev qbrt2", "ip link set qbrt2 up",
        "ip link set qbrt3 up",
        "ip route add default dev qbrt2 table 100", "ip route add 10.91.0.0/25 dev qbrt2 table 101",
        "ip route add blackhole 10.91.0.7 table 102", "ip rule add from 10.92.0.1 lookup 100"}) {
    auto [crc, cout] = RunCommand(command);
    ASSERT_EQ(crc, 0) << command << ": " << cout;
  }
  auto second = LinkByName("qbrt2");
  ASSERT_TRUE(second);
  auto fromSecond = RouteToIPv4(addr("198.51.100.9"), addr("10.92.0.1"));
  ASSERT_TRUE(fromSecond) << fromSecond.error().Message();
  EXPECT_EQ(fromSecond->Index, second->Index);
  EXPECT_EQ(RouteToIPv4(addr("10.91.0.7"), addr("10.91.0.1"))->Index, link->Index);
  // The unicast routes' links, and the tables of the routes that lead
  // nowhere.
  auto routeLinks = [](const char* to) {
    auto found = IPv4RoutesTo(addr(to));
    std::multiset<std::uint32_t> links;
    if (!found) return std::multiset<std::uint32_t>{0};
    for (const IPv4RouteTo& r : *found) {
      if (!r.Unicast) links.insert(1000 + r.Table);
      for (const IPv4NextHop& h : r.Hops) links.insert(h.Index);
    }
    return links;
  };
  EXPECT_EQ(routeLinks("10.91.0.7"), (std::multiset<std::uint32_t>{link->Index, second->Index, second->Index, 1102}));
  EXPECT_EQ(routeLinks("10.91.0.200"), (std::multiset<std::uint32_t>{link->Index, second->Index}));
  EXPECT_EQ(routeLinks("198.51.100.9"), (std::multiset<std::uint32_t>{second->Index}));
  EXPECT_FALSE(IPv4RoutesTo(addr("2001:db8::1")));
  ASSERT_EQ(RunCommand("ip rule del from 10.92.0.1 lookup 100").first, 0);
  ASSERT_EQ(RunCommand("ip link del qbrt2").first, 0);
  ASSERT_EQ(RunCommand("ip link del qbrt0").first, 0);
}

// A multipath route is read whole, each hop's link and gateway, in both of
// its forms: its own hops, and a nexthop object's group, which the kernel
// lists by id alone where its compatibility listing is off. Held to
// `ip route get fibmatch`; the metric of each of two default routes too.
TEST_F(NetlinkTest, EveryHopOfAMultipathRouteIsRead) {
  for (const char* command :
       {"ip link add qbmp0 type veth peer name qbmp1", "ip link add qbmp2 type veth peer name qbmp3",
        "ip addr add 10.93.0.1/24 dev qbmp0", "ip addr add 10.94.0.1/24 dev qbmp2", "ip link set qbmp0 up",
        "ip link set qbmp1 up", "ip link set qbmp2 up", "ip link set qbmp3 up",
        "ip route add 198.51.100.0/24 nexthop via 10.93.0.2 dev qbmp0 nexthop via 10.94.0.2 dev qbmp2",
        "sysctl -qw net.ipv4.nexthop_compat_mode=0", "ip nexthop add id 31 via 10.94.0.2 dev qbmp2",
        "ip nexthop add id 32 via 10.93.0.2 dev qbmp0", "ip nexthop add id 33 group 31/32",
        "ip route add 203.0.113.0/24 nhid 33", "ip route add 192.0.2.0/24 via 10.93.0.2 dev qbmp0 metric 100",
        "ip route add 192.0.2.0/24 via 10.94.0.2 dev qbmp2 metric 600"}) {
    auto [rc, out] = RunCommand(command);
    ASSERT_EQ(rc, 0) << command << ": " << out;
  }
  const std::uint32_t first = LinkByName("qbmp0")->Index;
  const std::uint32_t second = LinkByName("qbmp2")->Index;
  const IPv4NextHop viaFirst{first, addr("10.93.0.2")};
  const IPv4NextHop viaSecond{second, addr("10.94.0.2")};
  EXPECT_EQ(RunCommand("ip route get fibmatch 203.0.113.7").second.find("nexthop"), std::string::npos)
      << "the group is listed by its id alone";
  struct want {
    const char* to;
    std::vector<IPv4NextHop> hops;
  };
  for (const want& w : {want{"198.51.100.7", {viaFirst, viaSecond}}, want{"203.0.113.7", {viaSecond, viaFirst}}}) {
    SCOPED_TRACE(w.to);
    for (const char* from : {"", "10.93.0.1", "10.94.0.1"}) {
      auto back = RouteToIPv4(addr(w.to), *from ? addr(from) : netip::Addr());
      ASSERT_TRUE(back) << back.error().Message();
      EXPECT_EQ(back->Hops, w.hops) << from;
      EXPECT_TRUE(back->LeavesBy(back->Index));
      EXPECT_TRUE(back->LeavesBy(first) && back->LeavesBy(second));
    }
    auto routes = IPv4RoutesTo(addr(w.to));
    ASSERT_TRUE(routes) << routes.error().Message();
    ASSERT_EQ(routes->size(), 1u);
    EXPECT_EQ(routes->front().Hops, w.hops);
    EXPECT_EQ(routes->front().Table, RT_TABLE_MAIN);
    EXPECT_EQ(routes->front().PrefixLength, 24);
  }
  auto routes = IPv4RoutesTo(addr("192.0.2.1"));
  ASSERT_TRUE(routes);
  std::vector<std::pair<std::uint32_t, std::vector<IPv4NextHop>>> metrics;
  for (const IPv4RouteTo& r : *routes) metrics.emplace_back(r.Metric, r.Hops);
  std::sort(metrics.begin(), metrics.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  EXPECT_EQ(metrics, (decltype(metrics){{100, {viaFirst}}, {600, {viaSecond}}}));
  EXPECT_EQ(RouteToIPv4(addr("192.0.2.1"))->Hops, std::vector<IPv4NextHop>{viaFirst});
  ASSERT_EQ(RunCommand("ip link del qbmp0").first, 0);
  ASSERT_EQ(RunCommand("ip link del qbmp2").first, 0);
  ASSERT_EQ(RunCommand("sysctl -qw net.ipv4.nexthop_compat_mode=1").first, 0);
}

// The kernel's reverse-path filter of each link and of all, as the sysctls
// set them: a link filters by the larger of the two.
TEST_F(NetlinkTest, TheReversePathFiltersAreReadPerLinkAndForAll) {
  for (const char* command : {"ip link add qbrp0 type veth peer name qbrp1",
                              "sysctl -qw net.ipv4.conf.qbrp0.rp_filter=1",
                              "sysctl -qw net.ipv4.conf.all.rp_filter=2"}) {
    auto [rc, out] = RunCommand(command);
    ASSERT_EQ(rc, 0) << command << ": " << out;
  }
  const std::uint32_t strict = LinkByName("qbrp0")->Index;
  const std::uint32_t off = LinkByName("qbrp1")->Index;
  auto filters = ListIPv4ReversePathFilters();
  ASSERT_TRUE(filters) << filters.error().Message();
  EXPECT_EQ(filters->all, 2);
  EXPECT_EQ(filters->links.at(strict), 1);
  EXPECT_EQ(filters->links.at(off), 0);
  EXPECT_EQ(filters->Of(strict), 2);
  EXPECT_EQ(filters->Of(off), 2);
  EXPECT_EQ(filters->Of(LinkByName("lo")->Index), 2);
  EXPECT_EQ(filters->Of(99999), std::nullopt);
  ASSERT_EQ(RunCommand("sysctl -qw net.ipv4.conf.all.rp_filter=0").first, 0);
  filters = ListIPv4ReversePathFilters();
  ASSERT_TRUE(filters) << filters.error().Message();
  EXPECT_EQ(filters->Of(strict), 1);
  EXPECT_EQ(filters->Of(off), 0);
  ASSERT_EQ(RunCommand("ip link del qbrp0").first, 0);
}

// How links stack, as `ip` made them: a bridge's port names it as its
// master, a macvlan its lower device, a veth whose peer went to another
// namespace says so; and whether a routing rule reads marks. (This
// machine's kernel builds neither VLAN devices nor bridges that filter by
// VLAN.)
TEST_F(NetlinkTest, LinksNameTheirMasterAndLowerDevice) {
  auto peer = test::NetNamespace::Make("qbstk");
  ASSERT_TRUE(peer) << peer.error();
  for (const std::string& command :
       {std::string("ip link add qbbr0 type bridge"),
        std::string("ip link add qbport0 type veth peer name qbport1"), std::string("ip link set qbport0 master qbbr0"),
        std::string("ip link add qbmv0 link qbport1 type macvlan mode bridge"),
        "ip link add qbaway0 type veth peer name qbaway1 netns " + peer->Name()}) {
    auto [rc, out] = RunCommand(command);
    ASSERT_EQ(rc, 0) << command << ": " << out;
  }
  auto links = ListLinks();
  ASSERT_TRUE(links) << links.error().Message();
  auto byName = [&](const std::string& name) {
    auto it = std::find_if(links->begin(), links->end(), [&](const LinkInfo& l) { return l.Name == name; });
    return it == links->end() ? LinkInfo{} : *it;
  };
  const LinkInfo br0 = byName("qbbr0"), port0 = byName("qbport0"), port1 = byName("qbport1");
  EXPECT_EQ(br0.Kind, "bridge");
  EXPECT_FALSE(br0.VlanFiltering);
  EXPECT_EQ(port0.Master, br0.Index);
  EXPECT_EQ(port1.Master, 0u);
  EXPECT_EQ(byName("qbmv0").Lower, port1.Index);
  EXPECT_FALSE(byName("qbmv0").LowerElsewhere);
  EXPECT_TRUE(byName("qbaway0").LowerElsewhere);
  EXPECT_EQ(br0.Master, 0u);

  EXPECT_TRUE(byName("lo").Loopback);
  EXPECT_FALSE(br0.Loopback);

  // What each routing rule does to a lookup, as `ip rule` writes it.
  struct ruleCase {
    const char* rule;
    IPv4RoutingPolicy policy;
  };
  for (const ruleCase& c : std::vector<ruleCase>{
           {nullptr, {}},
           {"fwmark 0x1 lookup 100", {.readsMarks = true, .sendsElsewhere = true}},
           {"not fwmark 51820 table 51820", {.readsMarks = true, .sendsElsewhere = true}},
           {"table main suppress_prefixlength 0", {.sendsElsewhere = true}},
           {"from 10.92.0.0/24 lookup 100", {.sendsElsewhere = true}},
           {"from 10.92.0.0/24 lookup 70000", {.sendsElsewhere = true}},
           {"from 10.92.0.0/24 lookup main", {}},
           {"to 10.92.0.0/24 unreachable", {}},
       }) {
    SCOPED_TRACE(c.rule == nullptr ? "the kernel's own rules" : c.rule);
    if (c.rule != nullptr) ASSERT_EQ(RunCommand(std::string("ip rule add ") + c.rule).first, 0);
    auto policy = IPv4RoutingRules();
    ASSERT_TRUE(policy) << policy.error().Message();
    EXPECT_EQ(policy->readsMarks, c.policy.readsMarks);
    EXPECT_EQ(policy->sendsElsewhere, c.policy.sendsElsewhere);
    if (c.rule != nullptr) ASSERT_EQ(RunCommand(std::string("ip rule del ") + c.rule).first, 0);
  }
  for (const char* link : {"qbmv0", "qbport0", "qbbr0", "qbaway0"}) {
    (void)RunCommand(std::string("ip link del ") + link);
  }
}

// Sets made by the ipset tool, read back as the kernel lists them: the
// members of sets of addresses and networks, those of one too large for
// one message, and sets whose members hold more than a network.
TEST_F(NetlinkTest, AnIpsetsMembersAreListedAsTheIpsetToolMadeThem) {
  if (RunCommand("command -v ipset").first != 0) GTEST_SKIP() << "no ipset tool (scripts/install-deps installs it)";
  auto members = [](const IpSetListing& set) {
    std::set<std::string> out;
    for (const IpSetMember& m : set.Members) out.insert(m.Addr.String() + "/" + std::to_string(m.PrefixLength));
    return out;
  };
  std::string many = "create qbmany hash:ip\n";
  for (int i = 0; i < 2000; ++i) {
    many += "add qbmany 10.50." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + "\n";
  }
  for (const std::string& command :
       {std::string("ipset create qbips hash:ip timeout 600 comment"),
        std::string("ipset add qbips 10.77.0.2 timeout 300 comment \"a bouncer's ban\""),
        std::string("ipset add qbips 192.0.2.9"), std::string("ipset create qbnets hash:net"),
        std::string("ipset add qbnets 10.66.0.0/16"), std::string("ipset add qbnets 198.51.100.7"),
        std::string("ipset create qbempty hash:ip"), std::string("ipset create qbsix hash:ip family inet6"),
        std::string("ipset add qbsix 2001:db8::7"), std::string("ipset create qbports hash:ip,port"),
        std::string("ipset add qbports 10.77.0.2,udp:27015"), std::string("ipset create qbexcept hash:net"),
        std::string("ipset add qbexcept 10.0.0.0/8"), std::string("ipset add qbexcept 10.77.0.0/24 nomatch"),
        std::string("ipset create qbmasked hash:ip netmask 24"), std::string("ipset add qbmasked 10.88.0.9"),
        "printf '" + many + "' | ipset restore"}) {
    auto [rc, out] = RunCommand(command);
    ASSERT_EQ(rc, 0) << command << ": " << out;
  }
  using S = std::set<std::string>;
  auto ips = ListIpSet("qbips");
  ASSERT_TRUE(ips) << ips.error().Message();
  EXPECT_EQ(ips->Type, "hash:ip");
  EXPECT_EQ(ips->Family, NFPROTO_IPV4);
  EXPECT_TRUE(ips->Plain);
  EXPECT_EQ(members(*ips), (S{"10.77.0.2/32", "192.0.2.9/32"}));
  auto nets = ListIpSet("qbnets");
  ASSERT_TRUE(nets) << nets.error().Message();
  EXPECT_EQ(nets->Type, "hash:net");
  EXPECT_TRUE(nets->Plain);
  EXPECT_EQ(members(*nets), (S{"10.66.0.0/16", "198.51.100.7/32"}));
  auto empty = ListIpSet("qbempty");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Plain);
  EXPECT_TRUE(empty->Members.empty());
  auto six = ListIpSet("qbsix");
  ASSERT_TRUE(six);
  EXPECT_EQ(six->Family, NFPROTO_IPV6);
  EXPECT_EQ(members(*six), (S{"2001:db8::7/128"}));
  auto masked = ListIpSet("qbmasked");
  ASSERT_TRUE(masked);
  EXPECT_EQ(members(*masked), (S{"10.88.0.0/24"}));
  for (const char* notPlain : {"qbports", "qbexcept"}) {
    auto set = ListIpSet(notPlain);
    ASSERT_TRUE(set) << notPlain;
    EXPECT_FALSE(set->Plain) << notPlain;
  }
  auto big = ListIpSet("qbmany");
  ASSERT_TRUE(big) << big.error().Message();
  EXPECT_EQ(big->Members.size(), 2000u);
  EXPECT_EQ(members(*big).size(), 2000u);
  auto none = ListIpSet("qbnosuchset");
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsNetlinkNotFound(none.error())) << none.error().Message();
  EXPECT_FALSE(ListIpSet(std::string(40, 'x')));
  ASSERT_EQ(RunCommand("ipset destroy").first, 0);
}

TEST_F(NetlinkTest, DeviceOfAKilledProcessStaysAndIsDeletedByIndex) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto dev = CreateTunDevice("qbtest1", 1280, "QuillBrook Tunnel");
    _exit(dev ? 0 : 1);  // no Close: as if killed
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  auto link = LinkByName("qbtest1");
  ASSERT_TRUE(link) << "a persistent device outlives its process";
  ASSERT_FALSE(DeleteLink(link->Index));
  EXPECT_FALSE(LinkByName("qbtest1"));
}

// Another process adding and removing links and firewall tables while the
// service lists them: the kernel flags such dumps interrupted, and a reader
// that took that for a failure refused games (no firewall) at random.
TEST_F(NetlinkTest, DumpsThatChangeWhileListedAreAskedAgain) {
  std::atomic<bool> churning = true;
  std::thread churn([&] {
    (void)RunCommand(
        "for i in $(seq 1 60); do nft add table inet qbchurn; nft delete table inet qbchurn;"
        " ip link add qbchurn0 type veth peer name qbchurn1; ip link del qbchurn0; done");
    churning = false;
  });
  int dumps = 0;
  while (churning) {
    auto tables = ListNftablesTables();
    ASSERT_TRUE(tables) << tables.error().Message();
    auto links = ListLinks();
    ASSERT_TRUE(links) << links.error().Message();
    // A dump asked again starts empty: no link or table is listed twice.
    std::vector<std::string> names;
    for (const LinkInfo& link : *links) names.push_back(link.Name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
    names.clear();
    for (const NftablesTableName& table : *tables) names.push_back(std::to_string(table.Family) + " " + table.Name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
    ++dumps;
  }
  churn.join();
  EXPECT_GT(dumps, 0);
}

TEST_F(NetlinkTest, ReadWakesOnClose) {
  auto dev = CreateTunDevice("qbtest2", 1280, "x");
  ASSERT_TRUE(dev);
  std::thread reader([&] {
    std::uint8_t buf[2000];
    const std::span<std::uint8_t> buffers[1] = {buf};
    std::size_t sizes[1];
    // The kernel's own IPv6 packets may come first.
    while ((*dev)->Read(buffers, sizes)) {
    }
  });
  usleep(20000);
  (*dev)->Close();
  reader.join();
}

TEST_F(NetlinkTest, OneReadTakesEveryQueuedPacketUpToItsBuffers) {
  auto dev = CreateTunDevice("qbtest3", 1280, "x");
  ASSERT_TRUE(dev);
  ASSERT_FALSE(AddIPv4Address({(*dev)->Index(), addr("100.64.7.1"), 32}));
  ASSERT_FALSE(AddIPv4Route({prefix("100.64.7.0/24"), {}, (*dev)->Index(), 5}));
  // Ten datagrams into the device, each naming its number.
  const int sock = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  inet_pton(AF_INET, "100.64.7.2", &to.sin_addr);
  for (std::uint8_t i = 0; i < 10; ++i) {
    ASSERT_EQ(sendto(sock, &i, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
  }
  close(sock);

  // IPv4 UDP to 100.64.7.2, one payload byte: the datagram's number; the
  // kernel's own IPv6 packets are left out.
  std::vector<int> numbers;
  std::vector<std::vector<std::uint8_t>> storage(4, std::vector<std::uint8_t>(2000));
  std::vector<std::span<std::uint8_t>> buffers(storage.begin(), storage.end());
  std::vector<std::size_t> sizes(4);
  std::vector<std::size_t> batches;
  while (numbers.size() < 10) {
    auto n = (*dev)->Read(buffers, sizes);
    ASSERT_TRUE(n) << n.error().Message();
    ASSERT_GE(*n, 1u);
    ASSERT_LE(*n, 4u);
    batches.push_back(*n);
    for (std::size_t i = 0; i < *n; ++i) {
      const auto& p = storage[i];
      if (sizes[i] == 29 && (p[0] >> 4) == 4 && p[9] == 17) numbers.push_back(p[28]);
    }
  }
  EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // The packets were all queued before the first read: it filled its four
  // buffers.
  EXPECT_EQ(batches.front(), 4u);
  const std::span<std::uint8_t> none[1] = {};
  std::size_t noSize[1];
  EXPECT_FALSE((*dev)->Read(std::span<const std::span<std::uint8_t>>(none, 0), noSize));
  (*dev)->Close();
}

// A device of four queues: the kernel hands each flow's packets to one
// queue, in order, and spreads the flows over the queues; a packet written
// by any queue reaches the kernel.
TEST_F(NetlinkTest, AMultiQueueDeviceHandsEachFlowToOneQueueInOrder) {
  auto dev = CreateTunDevice("qbtest4", 1280, "x", 4);
  ASSERT_TRUE(dev) << dev.error().Message();
  ASSERT_EQ((*dev)->Queues(), 4u);
  ASSERT_FALSE(AddIPv4Address({(*dev)->Index(), addr("100.64.8.1"), 32}));
  ASSERT_FALSE(AddIPv4Route({prefix("100.64.8.0/24"), {}, (*dev)->Index(), 5}));
  // 32 flows (a socket each, so a source port each), 16 datagrams each,
  // sent in turn; each names its flow and its number.
  constexpr int kFlows = 32, kEach = 16;
  std::vector<int> socks;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  inet_pton(AF_INET, "100.64.8.2", &to.sin_addr);
  for (int f = 0; f < kFlows; ++f) {
    socks.push_back(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(socks.back(), 0);
  }
  for (std::uint8_t k = 0; k < kEach; ++k) {
    for (int f = 0; f < kFlows; ++f) {
      const std::uint8_t payload[2] = {static_cast<std::uint8_t>(f), k};
      ASSERT_EQ(sendto(socks[f], payload, 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 2);
    }
  }
  for (int s : socks) close(s);

  // A reader a queue; each notes, per flow, the numbers it read.
  std::vector<std::vector<std::vector<int>>> seen(4, std::vector<std::vector<int>>(kFlows));
  std::atomic<int> total{0};
  std::vector<std::thread> readers;
  for (std::size_t q = 0; q < 4; ++q) {
    readers.emplace_back([&, q] {
      std::vector<std::vector<std::uint8_t>> storage(8, std::vector<std::uint8_t>(2000));
      std::vector<std::span<std::uint8_t>> buffers(storage.begin(), storage.end());
      std::vector<std::size_t> sizes(8);
      for (;;) {
        auto n = (*dev)->Read(q, buffers, sizes);
        if (!n) return;  // closed
        for (std::size_t i = 0; i < *n; ++i) {
          const auto& p = storage[i];
          if (sizes[i] != 30 || (p[0] >> 4) != 4 || p[9] != 17 || p[28] >= kFlows) continue;
          seen[q][p[28]].push_back(p[29]);
          ++total;
        }
      }
    });
  }
  for (int i = 0; i < 6000 && total.load() < kFlows * kEach; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  (*dev)->Close();
  for (auto& r : readers) r.join();
  ASSERT_EQ(total.load(), kFlows * kEach);
  std::vector<int> inOrder(kEach);
  for (int k = 0; k < kEach; ++k) inOrder[k] = k;
  std::set<std::size_t> used;
  for (int f = 0; f < kFlows; ++f) {
    int queues = 0;
    for (std::size_t q = 0; q < 4; ++q) {
      if (seen[q][f].empty()) continue;
      ++queues;
      used.insert(q);
      EXPECT_EQ(seen[q][f], inOrder) << "flow " << f << " on queue " << q;
    }
    EXPECT_EQ(queues, 1) << "flow " << f;
  }
  EXPECT_GT(used.size(), 1u) << "32 flows all on one queue";
}

TEST_F(NetlinkTest, APacketWrittenByAnyQueueReachesTheKernel) {
  auto dev = CreateTunDevice("qbtest5", 1280, "x", 4);
  ASSERT_TRUE(dev) << dev.error().Message();
  ASSERT_FALSE(AddIPv4Address({(*dev)->Index(), addr("100.64.9.1"), 32}));
  ASSERT_FALSE(AddIPv4Route({prefix("100.64.9.0/24"), {}, (*dev)->Index(), 5}));
  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(4000);
  inet_pton(AF_INET, "100.64.9.1", &at.sin_addr);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
  timeval tv{.tv_sec = 5, .tv_usec = 0};
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (std::uint8_t q = 0; q < 4; ++q) {
    // IPv4 UDP from 100.64.9.2:5000 to 100.64.9.1:4000, one byte: the
    // queue; no UDP checksum (IPv4 allows none), the header's summed.
    std::uint8_t p[29] = {0x45, 0, 0, 29, 0, 0, 0x40, 0, 64, 17, 0, 0, 100, 64, 9, 2, 100, 64, 9, 1,
                          0x13, 0x88, 0x0f, 0xa0, 0, 9, 0, 0, q};
    std::uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += std::uint32_t{p[i]} << 8 | p[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    p[10] = static_cast<std::uint8_t>(~sum >> 8);
    p[11] = static_cast<std::uint8_t>(~sum);
    const std::span<const std::uint8_t> one[1] = {std::span<const std::uint8_t>(p, sizeof p)};
    ASSERT_FALSE((*dev)->WriteBatch(q, one));
    std::uint8_t got[16];
    ASSERT_EQ(recv(sock, got, sizeof got, 0), 1) << "queue " << int(q) << ": " << std::strerror(errno);
    EXPECT_EQ(got[0], q);
  }
  const std::span<const std::uint8_t> none[1] = {};
  EXPECT_TRUE((*dev)->WriteBatch(4, none)) << "a queue the device does not have";
  close(sock);
  (*dev)->Close();
}

// Two devices in two namespaces, joined by a relay that reads each one in
// batches and writes the batch to the other: the kernel's TCP on both
// sides is the judge. A stream sends bursts larger than the MTU into the
// device (segmentation offload), which Read must cut into whole packets
// with right checksums; WriteBatch merges the segments of a run back into
// bursts, which the receiving TCP must take as the same bytes.
TEST(TunOffload, ATcpStreamCrossesTwoDevicesWholeBothWays) {
  auto na = test::NetNamespace::Make("qbtsa");
  if (!na) GTEST_SKIP() << na.error();
  auto nb = test::NetNamespace::Make("qbtsb");
  if (!nb) GTEST_SKIP() << nb.error();
  constexpr std::size_t kMtu = 1400;
  auto a = na->Within([&] { return CreateTunDevice("qbseg0", kMtu, "x"); });
  ASSERT_TRUE(a) << a.error().Message();
  auto b = nb->Within([&] { return CreateTunDevice("qbseg0", kMtu, "x"); });
  ASSERT_TRUE(b) << b.error().Message();
  for (const auto& [ns, self, peer] : {std::tuple{&*na, "10.77.0.1", "10.77.0.2"}, std::tuple{&*nb, "10.77.0.2", "10.77.0.1"}}) {
    auto [rc, out] = RunCommand("ip -n " + ns->Name() + " addr add " + self + " peer " + peer + " dev qbseg0");
    ASSERT_EQ(rc, 0) << out;
  }
  std::atomic<std::size_t> largest{0};
  std::atomic<std::size_t> packets{0};
  auto relay = [&](TunDevice& from, TunDevice& to) {
    std::vector<std::uint8_t> storage(64 * 65536);
    std::vector<std::span<std::uint8_t>> buffers;
    for (std::size_t i = 0; i < 64; ++i) buffers.emplace_back(storage.data() + i * 65536, 65536);
    std::vector<std::size_t> sizes(64);
    std::vector<std::span<const std::uint8_t>> batch;
    for (;;) {
      auto n = from.Read(buffers, sizes);
      if (!n) return;
      batch.clear();
      for (std::size_t i = 0; i < *n; ++i) {
        batch.emplace_back(buffers[i].data(), sizes[i]);
        std::size_t seen = largest.load();
        while (sizes[i] > seen && !largest.compare_exchange_weak(seen, sizes[i])) {
        }
      }
      packets += *n;
      (void)to.WriteBatch(batch);
    }
  };
  std::thread ab([&] { relay(**a, **b); });
  std::thread ba([&] { relay(**b, **a); });
  test::TempDir dir;
  auto there = test::TransferOverTCP(na->Exec(), nb->Exec(), "10.77.0.2", 8 << 20, dir.path());
  EXPECT_EQ(there.received, there.sent);
  auto back = test::TransferOverTCP(nb->Exec(), na->Exec(), "10.77.0.1", 8 << 20, dir.path());
  EXPECT_EQ(back.received, back.sent);
  // What b's kernel counted coming in, read while the device exists.
  auto stat = [&](const std::string& what) {
    auto [rc, out] = RunCommand(nb->Exec() + "cat /sys/class/net/qbseg0/statistics/" + what);
    return rc == 0 ? std::stoull(out) : 0;
  };
  const auto rx_packets = stat("rx_packets"), rx_bytes = stat("rx_bytes");
  (*a)->Close();
  (*b)->Close();
  ab.join();
  ba.join();
  // Every packet read fits the MTU, and the receiving side took bursts:
  // what b's kernel counted coming in averages more than one MTU.
  EXPECT_LE(largest.load(), kMtu);
  EXPECT_GT(packets.load(), (16u << 20) / kMtu);
  ASSERT_GT(rx_packets, 0u);
  EXPECT_GT(rx_bytes / rx_packets, kMtu);
}

}  // namespace
}  // namespace qb::platform
