#include "tunneltransport/wgengine/monitor_linux.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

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

  std::mutex mu;
  std::condition_variable cv;
  int changes = 0;
  auto unregister = (*monitor)->RegisterChangeCallback([&] {
    std::lock_guard lock(mu);
    ++changes;
    cv.notify_all();
  });
  for (const char* command : {"ip link add qbmon0 type veth peer name qbmon1", "ip link set qbmon1 up", "ip link set qbmon0 up",
                              "ip addr add 192.0.2.2/24 dev qbmon0", "ip route add default via 192.0.2.1"}) {
    auto [rc, out] = test::RunCommand(ns->Exec() + command);
    ASSERT_EQ(rc, 0) << command << ": " << out;
  }
  {
    std::unique_lock lock(mu);
    // A wait for the event, not a measure of its speed.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return changes > 0; }));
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

}  // namespace
}  // namespace qb::tunneltransport::wgengine
