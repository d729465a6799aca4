#include "tunneltransport/wgengine/monitor_linux.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/sync/mutex.h"
#include "support/netns.h"
#include "support/run_command.h"

namespace qb::tunneltransport::wgengine {
namespace {

// The monitor hears the link, address and route changes of the namespace it
// was started in, and reads the default gateway and this host's address
// towards it from there.
TEST(NetlinkMonitorTest, ReportsChangesOfItsNamespaceAndItsGateway) {
  auto ns = test::NetNamespace::Make("qbmon");
  if (!ns) GTEST_SKIP() << ns.error();
  auto monitor = ns->Within([] { return NetlinkMonitor::Start(); });
  ASSERT_TRUE(monitor) << monitor.error().Message();
  // No default route yet: no gateway.
  EXPECT_FALSE(ns->Within([&] { return (*monitor)->GatewayAndSelfIP(); }));

  sync::Mutex mu;
  sync::CondVar cv;
  int changes = 0;
  auto unregister = (*monitor)->RegisterChangeCallback([&] {
    sync::MutexLock lock(mu);
    ++changes;
    cv.NotifyAll();
  });
  for (const char* command : {"ip link add qbmon0 type veth peer name qbmon1", "ip link set qbmon1 up", "ip link set qbmon0 up",
                              "ip addr add 192.0.2.2/24 dev qbmon0", "ip route add default via 192.0.2.1"}) {
    auto [rc, out] = test::RunCommand(ns->Exec() + command);
    ASSERT_EQ(rc, 0) << command << ": " << out;
  }
  {
    sync::UniqueLock lock(mu);
    // A wait for the event, not a measure of its speed.
    ASSERT_TRUE(cv.WaitFor(lock, std::chrono::seconds(30), [&] { return changes > 0; }));
  }
  auto gateway = ns->Within([&] { return (*monitor)->GatewayAndSelfIP(); });
  ASSERT_TRUE(gateway) << gateway.error().Message();
  EXPECT_EQ(gateway->first.String(), "192.0.2.1");
  EXPECT_EQ(gateway->second.String(), "192.0.2.2");
  unregister();
  // A change already handed out may still be running: the monitor's thread
  // ends before the counter it touches goes.
  monitor->reset();
}

// /proc/net/route as the kernel prints it: the first default route with a
// gateway gives it, its hexadecimal in the address's byte order.
TEST(NetlinkMonitorTest, DefaultGatewayOfTheRouteTable) {
  const std::string header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"v0\t0000090A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\nv0\t00000000\t0200090A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
       "10.9.0.2"},
      {"v0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", ""},
      {"v0\t00000000\t0200090G\t0003\n", ""},
      {"v0\t00000000\t10200090A\t0003\n", ""},
      {"v0\t00000000\n", ""},
  };
  for (const auto& [lines, want] : cases) {
    auto got = DefaultIPv4Gateway(header + lines);
    EXPECT_EQ(got ? got->String() : "", want) << lines;
  }
  EXPECT_FALSE(DefaultIPv4Gateway("v0\t00000000\t0200090A\t0003\n")) << "the first line is the header";
}

// A receive tells a change when one of its whole messages is a link, address
// or route message; a message framed past the receive ends the reading.
TEST(NetlinkMonitorTest, ChangesAreToldFromWholeMessages) {
  // A message stating length, of that many bytes (padded) or of its header
  // alone when stated says more than it holds.
  auto message = [](std::uint16_t type, std::uint32_t length, bool stated = false) {
    nlmsghdr h{};
    h.nlmsg_len = length;
    h.nlmsg_type = type;
    std::string out(reinterpret_cast<const char*>(&h), sizeof h);
    if (!stated) out.resize(NLMSG_ALIGN(std::max<std::size_t>(length, sizeof h)));
    return out;
  };
  EXPECT_TRUE(TellsNetworkChange(message(NLMSG_NOOP, 16) + message(RTM_NEWADDR, 20)));
  EXPECT_TRUE(TellsNetworkChange(message(RTM_DELROUTE, 17)));
  EXPECT_FALSE(TellsNetworkChange(message(NLMSG_DONE, 16) + message(RTM_GETLINK, 16)));
  EXPECT_FALSE(TellsNetworkChange(message(NLMSG_NOOP, 4096, true) + message(RTM_NEWLINK, 16)));
  EXPECT_FALSE(TellsNetworkChange(message(RTM_NEWLINK, 16).substr(0, 15)));
  // A last length not a multiple of four takes no reading past the end.
  EXPECT_FALSE(TellsNetworkChange(message(NLMSG_NOOP, 17).substr(0, 17)));
}

}  // namespace
}  // namespace qb::tunneltransport::wgengine
