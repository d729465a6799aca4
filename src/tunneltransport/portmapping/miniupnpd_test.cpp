// The port mapping clients against Debian's miniupnpd as the gateway, in a
// namespace of this test: the test process lives in a namespace of its own
// on a LAN with the gateway and one other host, its default route leading
// to the gateway, and miniupnpd maps on its nftables backend. Each client gets a mapping with the gateway's
// declared external address, and the gateway's table holds its rule.
// (That address only appears in the gateway's answers; nothing is sent to
// it.)
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/held_process.h"
#include "support/netns.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "tunneltransport/portmapping/port_mapping.h"

namespace qb::tunneltransport::portmapping {
namespace {

using namespace std::chrono_literals;
using test::RunCommand;

constexpr std::string_view kExternal = "1.2.3.4";
// What another host of the LAN, running a daemon of its own, names.
constexpr std::string_view kOtherExternal = "6.6.6.6";

class MiniupnpdTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { skip_ = test::EnterNewNetworkNamespace(); }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    if (::access("/usr/sbin/miniupnpd", X_OK) != 0) GTEST_SKIP() << "miniupnpd is not installed (scripts/install-deps)";
    auto made = test::NetNamespace::Make("qbupnpgw");
    if (!made) GTEST_SKIP() << made.error();
    gw.emplace(std::move(*made));
    auto other = test::NetNamespace::Make("qbupnpot");
    if (!other) GTEST_SKIP() << other.error();
    lanHost.emplace(std::move(*other));
    // The LAN: a bridge in this test's namespace with the gateway and one
    // other host on it; the default route leads to the gateway.
    for (const std::string& cmd : std::vector<std::string>{
             "ip link add qbpmb type bridge mcast_snooping 0 && ip addr add 172.31.80.2/24 dev qbpmb && ip link set qbpmb up",
             "ip link add qbpmc type veth peer name qbpmg netns " + gw->Name() + " && ip link set qbpmc master qbpmb up",
             "ip link add qbpmr type veth peer name qbpms netns " + lanHost->Name() + " && ip link set qbpmr master qbpmb up",
             "ip route add default via 172.31.80.1",
             gw->Ip() + "addr add 172.31.80.1/24 dev qbpmg && " + gw->Ip() + "link set qbpmg up",
             lanHost->Ip() + "addr add 172.31.80.3/24 dev qbpms && " + lanHost->Ip() + "link set qbpms up",
             // Each daemon's outside: a link of its own that leads nowhere.
             gw->Ip() + "link add qbpmx type veth peer name qbpmy && " + gw->Ip() + "addr add 172.31.81.1/24 dev qbpmx && " +
                 gw->Ip() + "link set qbpmx up && " + gw->Ip() + "link set qbpmy up",
             lanHost->Ip() + "link add qbpmx type veth peer name qbpmy && " + lanHost->Ip() +
                 "addr add 172.31.82.1/24 dev qbpmx && " + lanHost->Ip() + "link set qbpmx up && " + lanHost->Ip() +
                 "link set qbpmy up"}) {
      auto [rc, out] = RunCommand(cmd);
      ASSERT_EQ(rc, 0) << cmd << "\n" << out;
    }
    std::ofstream(dir.File("miniupnpd.nft")) << "table inet miniupnpd {\n"
                                               "  chain miniupnpd {\n  }\n"
                                               "  chain prerouting_miniupnpd {\n  }\n"
                                               "  chain postrouting_miniupnpd {\n  }\n"
                                               "  chain forward {\n    type filter hook forward priority 0; policy accept;\n"
                                               "    jump miniupnpd\n  }\n"
                                               "  chain prerouting {\n    type nat hook prerouting priority -100; policy accept;\n"
                                               "    jump prerouting_miniupnpd\n  }\n"
                                               "  chain postrouting {\n    type nat hook postrouting priority 100; policy accept;\n"
                                               "    jump postrouting_miniupnpd\n  }\n"
                                               "}\n";
    for (const auto* ns : {&*gw, &*lanHost}) {
      auto [rc, out] = RunCommand(ns->Exec() + "nft -f " + dir.File("miniupnpd.nft"));
      ASSERT_EQ(rc, 0) << out;
    }
    daemon = startDaemon(*gw, "qbpmg", kExternal);
  }
  void TearDown() override {
    daemon.Stop();
    otherDaemon.Stop();
    // The LAN's links are of this test's namespace, which outlives the
    // test; a namespace's own go with it, though not at once.
    (void)RunCommand("ip link del qbpmc; ip link del qbpmr; ip link del qbpmb");
    gw.reset();
    lanHost.reset();
  }

  // miniupnpd in ns, serving the LAN on lanIf and naming external as its
  // outside address; its files are the test's, named by a count of starts.
  test::HeldProcess startDaemon(const test::NetNamespace& ns, const std::string& lanIf, std::string_view external) {
    const std::string tag = "miniupnpd" + std::to_string(++starts);
    std::ofstream(dir.File(tag + ".conf")) << "ext_ifname=qbpmx\n"
                                              "listening_ip=" << lanIf << "\n"
                                              "ext_ip=" << external << "\n"
                                              "http_port=0\n"
                                              "enable_natpmp=yes\n"
                                              "enable_upnp=yes\n"
                                              "secure_mode=yes\n"
                                              "system_uptime=yes\n"
                                              "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
                                              "upnp_table_name=miniupnpd\n"
                                              "upnp_nat_table_name=miniupnpd\n"
                                              "upnp_forward_chain=miniupnpd\n"
                                              "upnp_nat_chain=prerouting_miniupnpd\n"
                                              "upnp_nat_postrouting_chain=postrouting_miniupnpd\n"
                                              "allow 1024-65535 172.31.80.0/24 1024-65535\n"
                                              "deny 0-65535 0.0.0.0/0 0-65535\n";
    // The pid file in the test's own folder: miniupnpd refuses to start
    // while the machine-wide one names a running daemon (another run's).
    auto [src, pid] = RunCommand(ns.Exec() + "sh -c '/usr/sbin/miniupnpd -d -f " + dir.File(tag + ".conf") + " -P " +
                                 dir.File(tag + ".pid") + " >" + dir.File(tag + ".log") + " 2>&1 & echo $!'");
    EXPECT_EQ(src, 0) << pid;
    if (src != 0) return {};
    auto held = test::HeldProcess::Open(std::stoi(pid), "miniupnpd");
    for (int i = 0; i < 1200 && log(tag).find("Listening for NAT-PMP") == std::string::npos; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(log(tag).find("Listening for NAT-PMP"), std::string::npos) << log(tag);
    return held;
  }
  std::string log(const std::string& tag = "miniupnpd1") { return RunCommand("cat " + dir.File(tag + ".log")).second; }
  std::string rules(const test::NetNamespace& ns) { return RunCommand(ns.Exec() + "nft list table inet miniupnpd").second; }
  std::string rules() { return rules(*gw); }

  static std::string skip_;
  test::TempDir dir;
  std::optional<test::NetNamespace> gw, lanHost;
  test::HeldProcess daemon, otherDaemon;
  int starts = 0;
  const netip::AddrPort gateway = *netip::ParseAddrPort("172.31.80.1:5351");
  const netip::Addr self = *netip::ParseAddr("172.31.80.2");
};
std::string MiniupnpdTest::skip_;

TEST_F(MiniupnpdTest, EachClientMapsTheTunnelPortOnTheGateway) {
  struct Case {
    std::string type;
    std::uint16_t port;
    std::function<Result<Mapping>()> request;
  };
  const std::vector<Case> cases = {
      {"natpmp", 41820, [&] { return RequestNATPMPMap(Background(), gateway, 41820, 41820, 600s); }},
      {"pcp", 41821, [&] { return RequestPCPMap(Background(), gateway, self, 41821, 41821, 600s); }},
      {"upnp", 41822, [&] { return RequestUPnPMap(Background(), gateway.addr(), self, 41822, 41822, 600s); }},
  };
  for (const auto& c : cases) {
    auto m = c.request();
    ASSERT_TRUE(m) << c.type << ": " << m.error().Message() << "\n" << log();
    EXPECT_EQ(m->Type, c.type);
    EXPECT_EQ(m->External.addr().String(), kExternal) << c.type;
    EXPECT_NE(m->External.port(), 0) << c.type;
    EXPECT_EQ(m->InternalPort, c.port) << c.type;
    EXPECT_GT(m->Lifetime, Duration::zero()) << c.type;
    // The gateway forwards the external port to this PC's tunnel port.
    const std::string table = rules();
    EXPECT_NE(table.find("dport " + std::to_string(m->External.port())), std::string::npos) << c.type << "\n" << table;
    EXPECT_NE(table.find("172.31.80.2"), std::string::npos) << c.type << "\n" << table;
  }
}

// The gateway answers no UPnP at first; another host of the LAN runs a
// daemon of its own that names an external address of its choosing. Its
// answer to the search is refused, and it is never asked to map. With the
// gateway's daemon back, its mapping is the one taken, the other host still
// answering every search.
TEST_F(MiniupnpdTest, AnIGDThatIsNotTheGatewayIsRefusedAndTheGatewaysMappingTaken) {
  daemon.Stop();
  otherDaemon = startDaemon(*lanHost, "qbpms", kOtherExternal);
  auto refused = RequestUPnPMap(Background(), gateway.addr(), self, 41823, 41823, 600s);
  ASSERT_FALSE(refused) << refused->External.String();
  EXPECT_TRUE(Is(refused.error(), ErrMappingNoAnswer)) << refused.error().Message();
  EXPECT_EQ(rules(*lanHost).find("41823"), std::string::npos) << rules(*lanHost);
  EXPECT_NE(log("miniupnpd2").find("SSDP M-SEARCH from 172.31.80.2"), std::string::npos)
      << "the other host never saw the search\n" << log("miniupnpd2");

  daemon = startDaemon(*gw, "qbpmg", kExternal);
  for (std::uint16_t port : {41824, 41825}) {
    auto m = RequestUPnPMap(Background(), gateway.addr(), self, port, port, 600s);
    ASSERT_TRUE(m) << m.error().Message() << "\n" << log("miniupnpd3");
    EXPECT_EQ(m->External.addr().String(), kExternal);
    EXPECT_EQ(m->External.port(), port);
    EXPECT_EQ(m->InternalPort, port);
    EXPECT_NE(rules().find("dport " + std::to_string(port)), std::string::npos) << rules();
    EXPECT_EQ(rules(*lanHost).find(std::to_string(port)), std::string::npos) << rules(*lanHost);
  }
}

}  // namespace
}  // namespace qb::tunneltransport::portmapping
