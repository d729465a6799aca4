// The port mapping clients against Debian's miniupnpd as the gateway, in a
// namespace of this test: the test process lives in a namespace of its own
// whose only route leads to the gateway's LAN side, and miniupnpd maps on
// its nftables backend. Each client gets a mapping with the gateway's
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

class MiniupnpdTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { skip_ = test::EnterNewNetworkNamespace(); }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    if (::access("/usr/sbin/miniupnpd", X_OK) != 0) GTEST_SKIP() << "miniupnpd is not installed (scripts/install-deps)";
    auto made = test::NetNamespace::Make("qbupnpgw");
    if (!made) GTEST_SKIP() << made.error();
    gw.emplace(std::move(*made));
    for (const std::string& cmd : std::vector<std::string>{
             "ip link add qbpmc type veth peer name qbpmg netns " + gw->Name(),
             "ip addr add 172.31.80.2/24 dev qbpmc && ip link set qbpmc up && ip route add default via 172.31.80.1",
          gw->Ip() + "addr add 172.31.80.1/24 dev qbpmg && " + gw->Ip() + "link set qbpmg up",
          // The gateway's outside: a link of its own that leads nowhere.
          gw->Ip() + "link add qbpmx type veth peer name qbpmy && " + gw->Ip() + "addr add 172.31.81.1/24 dev qbpmx && " +
              gw->Ip() + "link set qbpmx up && " + gw->Ip() + "link set qbpmy up"}) {
      auto [rc, out] = RunCommand(cmd);
      ASSERT_EQ(rc, 0) << cmd << "\n" << out;
    }
    std::ofstream(dir.File("gw.nft")) << "table inet miniupnpd {\n"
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
    auto [rc, out] = RunCommand(gw->Exec() + "nft -f " + dir.File("gw.nft"));
    ASSERT_EQ(rc, 0) << out;
    std::ofstream(dir.File("miniupnpd.conf")) << "ext_ifname=qbpmx\n"
                                                 "listening_ip=qbpmg\n"
                                                 "ext_ip=" << kExternal << "\n"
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
    auto [src, pid] = RunCommand(gw->Exec() + "sh -c '/usr/sbin/miniupnpd -d -f " + dir.File("miniupnpd.conf") +
                                 " -P " + dir.File("miniupnpd.pid") + " >" +
                                 dir.File("miniupnpd.log") + " 2>&1 & echo $!'");
    ASSERT_EQ(src, 0) << pid;
    daemon = test::HeldProcess::Open(std::stoi(pid), "miniupnpd");
    for (int i = 0; i < 1200 && log().find("Listening for NAT-PMP") == std::string::npos; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(log().find("Listening for NAT-PMP"), std::string::npos) << log();
  }
  void TearDown() override {
    daemon.Stop();
    gw.reset();
  }
  std::string log() { return RunCommand("cat " + dir.File("miniupnpd.log")).second; }
  std::string rules() { return RunCommand(gw->Exec() + "nft list table inet miniupnpd").second; }

  static std::string skip_;
  test::TempDir dir;
  std::optional<test::NetNamespace> gw;
  test::HeldProcess daemon;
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
      {"upnp", 41822, [&] { return RequestUPnPMap(Background(), self, 41822, 41822, 600s); }},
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

}  // namespace
}  // namespace qb::tunneltransport::portmapping
