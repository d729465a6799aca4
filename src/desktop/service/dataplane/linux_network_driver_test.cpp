// The driver against the real host, in a network namespace of the test's
// own: a real TUN device, real addresses, routes and nftables rules, read
// back with ip and nft. The engine is the scripted stand-in.
#include "desktop/service/dataplane/linux_network_driver.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <cstring>
#include <sstream>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fs/fs.h"
#include "base/sync/mutex.h"
#include "desktop/service/network/snapshot_progress.h"
#include "desktop/service/networksnapshot/network_snapshot_policy.h"
#include "desktop/service/networksnapshot/snapshot_test_bundles.h"
#include "desktop/service/relay/relay_latency.h"
#include "platform/netlink/tun_device.h"
#include "support/engine/scripted_engine.h"
#include "support/log_capture.h"
#include "tunneltransport/wgengine/wg_engine.h"
#include "support/netns.h"
#include "support/relay/relay_server.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "tunneltransport/netlog/writer.h"

namespace qb::desktop::service {
namespace {

using test::RunCommand;
namespace engine = tunneltransport::engine;

// The snapshot targets this ID and the default key loader returns it as the key's identity. The
// two must agree: in the failure table below, step 5 changes the snapshot's side alone and the
// apply ends with "device identity is not owned by the caller".
const std::string kDevice = "10000000-0000-4000-8000-000000000001";
const std::string kRoom = "70000000-0000-4000-8000-000000000001";
const std::string kProfile = "profile-a";

// Gives back the command's output and drops its exit status, so a command that failed reads as
// whatever it printed. Where success itself matters, the tests call RunCommand and compare its
// first member with 0.
std::string sh(const std::string& cmd) { return RunCommand(cmd).second; }

// Everything of the host the driver may touch.
std::string hostState() {
  // Text meant to be compared for equality before and after a driver has worked. The sed strips
  // the interface index from the link list, so that list depends on names and attributes, and
  // loopback is filtered out of both links and addresses. Anything left behind, be it a device, an
  // address, a main-table route or an nftables rule, shows up as a difference.
  return sh("ip -d -o link show | sed 's/^[0-9]*: //' | grep -v '^lo:' ; ip -4 -o addr show | grep -v ' lo '; "
            "ip -4 route show table main; nft list ruleset");
}

// Keeps two views of the same events behind one mutex, since the driver may log from threads other
// than the test's. The short lines in events are drained by take and suit checks of exact order;
// the full records stay for the whole test and are searched by name through of.
class recordingLog final : public tunneltransport::netlog::EventLog {
 public:
  bool Log(std::string_view event, const tunneltransport::netlog::Fields& fields) override {
    sync::MutexLock lock(mu);
    std::string line(event);
    // An event named network.engine_started with the reason STARTED becomes the line
    // "network.engine_started STARTED"; without a reason the line is the bare name. The reason has
    // to be held as a string, because std::get throws on another alternative.
    if (auto it = fields.find("reason"); it != fields.end()) line += " " + std::get<std::string>(it->second);
    events.push_back(line);
    records.emplace_back(std::string(event), fields);
    return true;
  }
  // The records of the event so far.
  std::vector<tunneltransport::netlog::Fields> of(std::string_view event) {
    // Returns copies, so the caller can read the fields after the lock is released while more
    // events arrive. Nothing is removed: a second call finds the earlier records again, which is
    // why later checks in a test expect a growing count.
    sync::MutexLock lock(mu);
    std::vector<tunneltransport::netlog::Fields> out;
    for (const auto& [name, fields] : records) {
      if (name == event) out.push_back(fields);
    }
    return out;
  }
  Result<tunneltransport::netlog::Reference> MakeReference(tunneltransport::netlog::ResourceKind kind,
                                                           std::string_view id) const override {
    return reference(std::string(kind) + ":" + std::string(id));
  }
  std::uint64_t DroppedEvents() const override { return 0; }
  std::vector<std::string> take() {
    sync::MutexLock lock(mu);
    // Leaves an empty vector behind, so a call returns just the lines logged since the one before.
    // The records are not touched, and of still finds what was taken here.
    return std::exchange(events, {});
  }
  sync::Mutex mu;
  std::vector<std::string> events GUARDED_BY(mu);
  std::vector<std::pair<std::string, tunneltransport::netlog::Fields>> records GUARDED_BY(mu);
};

// The host with one operation made to fail.
class failingHost final : public networkHost {
 public:
  // Wraps a real Linux host. With an empty name no operation is made to fail, as no operation here
  // asks under an empty name; the steps that fail for other reasons use it that way.
  explicit failingHost(std::string failOp) : real_(newLinuxNetworkHost()), failOp_(std::move(failOp)) {}
  // An operation asks here under its own name before it reaches the real host, so an injected
  // failure leaves that operation undone in the namespace. The two route operations do not use it,
  // because they fail on a particular call and not on the first or on each one.
  Error fail(std::string_view op) {
    if (op == failOp_) return Errorf("injected failure of %s", op);
    return {};
  }
  Error TunAvailable() override { QB_CHECK(fail("tun")); return real_->TunAvailable(); }
  Result<std::shared_ptr<tunnelPacketDevice>> CreateTun(std::string_view n, std::uint32_t m, std::string_view a) override {
    QB_CHECK(fail("create_tun"));
    return real_->CreateTun(n, m, a);
  }
  Result<std::vector<platform::LinkInfo>> ListLinks() override { return real_->ListLinks(); }
  Error DeleteLink(std::uint32_t i) override { return real_->DeleteLink(i); }
  Result<std::vector<int>> TunDeviceHolders(std::string_view n) override { return real_->TunDeviceHolders(n); }
  Result<std::vector<platform::IPv4Address>> ListIPv4Addresses(std::uint32_t i) override {
    return real_->ListIPv4Addresses(i);
  }
  Error AddIPv4Address(const platform::IPv4Address& a) override {
    QB_CHECK(fail("add_address"));
    return real_->AddIPv4Address(a);
  }
  Error DeleteIPv4Address(const platform::IPv4Address& a) override { return real_->DeleteIPv4Address(a); }
  // The count moves only when add_route is the chosen failure, as the && stops before the
  // increment otherwise. The first route therefore really is in the kernel when the second fails,
  // which gives the clean-up something to undo; a third call would go through again.
  Error AddIPv4Route(const platform::IPv4Route& r) override {
    // The second route fails, after one was made.
    if (failOp_ == "add_route" && ++routes_ == 2) return Error::New("injected failure of add_route");
    return real_->AddIPv4Route(r);
  }
  Error DeleteIPv4Route(const platform::IPv4Route& r) override {
    // A latch and not a permanent failure. If each deletion failed, the restore that follows could
    // not take the routes away either, and the comparison of the host before and after would say
    // nothing about the driver.
    if (failOp_ == "delete_route" && !deleting_) {
      deleting_ = true;  // only the first: the apply's own clean-up still works
      return Error::New("injected failure of delete_route");
    }
    return real_->DeleteIPv4Route(r);
  }
  Result<bool> IPv4RouteExists(const platform::IPv4Route& r) override { return real_->IPv4RouteExists(r); }
  Error ApplyFirewall(std::string_view body) override {
    QB_CHECK(fail("firewall"));
    return real_->ApplyFirewall(body);
  }
  Result<std::string> ListFirewall() override { return real_->ListFirewall(); }
  Error DeleteFirewall() override { return real_->DeleteFirewall(); }
  Result<std::vector<platform::NftForeignDrop>> ForeignFirewallDrops(const std::vector<std::uint16_t>& ports) override {
    return real_->ForeignFirewallDrops(ports);
  }

 private:
  std::unique_ptr<networkHost> real_;
  std::string failOp_;
  int routes_ = 0;
  bool deleting_ = false;
};

// The tests of this fixture share one network namespace but get a fresh clock, script, log and
// snapshot each. Whatever a test leaves in the namespace is seen by the next one, so the tests
// delete the foreign tables and devices they made.
class DriverTest : public ::testing::Test {
 public:
  // Runs once for the suite, before the first test. An empty answer means the process now sits in
  // its own network namespace; otherwise it is the reason, kept for SetUp to skip with, so that
  // the tests do not change the machine's real network.
  static void SetUpTestSuite() { skip_ = test::EnterNewNetworkNamespace(); }
  // GTEST_SKIP returns from SetUp and the test body is then not run, so no driver is built outside
  // the namespace. The snapshot is made anew here, which lets a test edit its own copy freely.
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    snapshot = testutil::validTestSnapshot(1, kDevice, kRoom, clock.Now() - std::chrono::minutes(1));
  }

  // With realEngine, the userspace engine itself and the system clock (its
  // pings and timers are real), in place of the scripted engine. The
  // network log is the recording one unless another is given.
  std::unique_ptr<LinuxNetworkDriver> newDriver(std::unique_ptr<networkHost> host = nullptr,
                                                std::string deviceID = kDevice, bool realEngine = false,
                                                std::shared_ptr<tunneltransport::netlog::EventLog> networkLog = nullptr) {
    auto d = NewLinuxNetworkDriver({.LoadTunnelKey = [this, deviceID](const Context&, std::string_view) {
                                      DevicePrivateKey k;
                                      if (keyErr) {
                                        k.Err = keyErr;
                                        return k;
                                      }
                                      k.Key = crypto::SecretBytes(encoding::Bytes(32, 0x42));
                                      k.Identity.DeviceID = deviceID;
                                      return k;
                                    },
                                    .NewEngine = realEngine ? tunneltransport::wgengine::NewFactory(SystemClockInstance())
                                                            : test::ScriptedEngineFactory(script),
                                    .Host = std::move(host),
                                    .clock = realEngine ? static_cast<const Clock*>(&SystemClockInstance()) : &clock,
                                    .SystemPing = [](const Context&, netip::Addr, netip::Addr, std::string_view,
                                                     Duration) -> Result<Duration> {
                                      return Fail(Error::New("the scripted engine carries no packets"));
                                    },
                                    .VerifyComponent = componentCheck,
                                    .NetworkLog = networkLog ? std::move(networkLog) : logShared,
                                    .EngineLog = log::Logger(engineLogs)});
    EXPECT_TRUE(d);
    return std::move(*d);
  }

  // Static because SetUpTestSuite fills it before a fixture object exists. Empty means that the
  // tests may run.
  static std::string skip_;
  // Moves only when a test advances it, so timed states such as a stale firewall check or an
  // unreachable relay come about exactly where the test wants them. The real engine runs on the
  // system clock instead.
  ManualClock clock{Time(std::chrono::seconds(1800000000))};
  // What the engines were given to log their refusals with.
  std::shared_ptr<test::LogCapture> engineLogs = std::make_shared<test::LogCapture>();
  // The tests fill this in before they call newDriver. What the engines were told and did comes
  // back through script.seen, which is read under its own mutex because engine threads may write
  // to it.
  test::ScriptedEngineScript script;
  std::shared_ptr<recordingLog> logShared = std::make_shared<recordingLog>();
  // A plain name for the object logShared points to. It is bound once, at construction, so it must
  // be declared after logShared, and giving logShared another object later would leave this name
  // on the old one.
  recordingLog& log = *logShared;
  // Unset means the key loads. Set, it is what the loader returns in place of a key.
  Error keyErr;
  // Handed to the driver when newDriver fills the options, so a test that wants a check has to
  // assign it first; a driver built earlier keeps what it was given.
  std::function<Error(std::string_view, std::string_view)> componentCheck;
  SignedNetworkSnapshot snapshot;
};
std::string DriverTest::skip_;

TEST(LinuxNetworkDriverNew, RefusesAMissingKeyLoaderOrClock) {
  ManualClock clock;
  auto loader = [](const Context&, std::string_view) { return DevicePrivateKey{}; };
  struct missingPart {
    const char* name;
    LinuxNetworkDriverOptions options;
    const char* message;
  };
  // Not const, because the loop moves the options out of each case. One case leaves out the loader
  // and the other the clock, so each message can be tied to one missing part.
  missingPart cases[] = {
      {"no key loader", {.clock = &clock}, "tunnel key loader is required"},
      // The firewall's and the peers' timers would otherwise run on real
      // time beside an engine on the clock it was handed.
      {"no clock", {.LoadTunnelKey = loader}, "network driver clock is required"},
  };
  for (missingPart& c : cases) {
    auto d = NewLinuxNetworkDriver(std::move(c.options));
    ASSERT_FALSE(d) << c.name;
    EXPECT_EQ(d.error().Message(), c.message) << c.name;
  }
}

// Follows one installation from start to removal. An Error converts to true when there is one,
// while a Result converts to true when it holds a value: ASSERT_FALSE around Start, HealthCheck,
// Remove or Close therefore means success, and so does ASSERT_TRUE around the answer of Apply.
TEST_F(DriverTest, ApplyInstallsDeviceAddressRoutesAndFirewallAndRemoveTakesThemAway) {
  // Taken before the driver exists, so the comparisons after Remove and after Close cover whatever
  // Start, both applies and the health checks did.
  const std::string before = hostState();
  auto driver = newDriver();
  ASSERT_FALSE(driver->Start(Background()));
  auto routes = driver->Apply(Background(), kProfile, snapshot, {});
  ASSERT_TRUE(routes) << routes.error().Message();

  const std::string link = sh("ip -d link show QuillBrook");
  EXPECT_NE(link.find("alias QuillBrook Tunnel"), std::string::npos) << link;
  EXPECT_NE(link.find("mtu 1280"), std::string::npos) << link;
  EXPECT_NE(sh("ip -4 -o addr show dev QuillBrook").find("inet 100.64.0.2/32"), std::string::npos);
  const std::string table = sh("ip -4 route show dev QuillBrook");
  // The snapshot's prefixes, on-link with metric 5, each once.
  for (const char* want : {"100.64.0.3 proto static scope link metric 5", "100.64.0.4 proto static scope link metric 5",
                           "100.64.0.9 proto static scope link metric 5",
                           "100.64.9.0/24 proto static scope link metric 5"}) {
    // The full text is matched, protocol, scope and metric included, so a route of the right
    // prefix but another metric would not pass.
    EXPECT_NE(table.find(want), std::string::npos) << want << "\n" << table;
  }
  // Three single addresses and one /24 make four. The count also catches a prefix handed back
  // twice, which the searches above would miss.
  EXPECT_EQ(routes->size(), 4u);
  for (const auto& r : *routes) EXPECT_EQ(r.InterfaceLUID, driver->InterfaceIndex());
  const std::string rules = sh("nft list table inet quillbrook_network_v1");
  EXPECT_EQ(std::count(rules.begin(), rules.end(), '\n') > 0, true);
  for (const char* name : {"QuillBrook.Network.v1.Transport.Inbound", "QuillBrook.Network.v1.Overlay.ICMPv4.Inbound",
                           "QuillBrook.Network.v1.Overlay.TCP.Inbound", "QuillBrook.Network.v1.Overlay.UDP.Inbound",
                           "QuillBrook.Network.v1.Transport.Outbound", "QuillBrook.Network.v1.Overlay.ICMPv4.Outbound",
                           "QuillBrook.Network.v1.Overlay.TCP.Outbound", "QuillBrook.Network.v1.Overlay.UDP.Outbound"}) {
    EXPECT_NE(rules.find(std::string("comment \"") + name + "\""), std::string::npos) << name << "\n" << rules;
  }
  EXPECT_NE(rules.find("udp dport 41820 accept"), std::string::npos) << rules;
  EXPECT_NE(rules.find("ip saddr { 100.64.0.3, 100.64.0.4, 100.64.0.9 }"), std::string::npos) << rules;
  // The address answers through the system stack.
  EXPECT_EQ(RunCommand("ping -c 1 -W 2 -I 100.64.0.2 100.64.0.2").first, 0);

  EXPECT_FALSE(driver->HealthCheck(Background(), snapshot, *routes));
  EXPECT_EQ(driver->NetworkFirewallStatus(), "verified");
  // Compared as the whole list, so a second start or an unexpected event would fail here. Taking
  // the lines also clears them for the checks after the next apply.
  EXPECT_EQ(log.take(), std::vector<std::string>{"network.engine_started STARTED"});

  // A route taken away behind the driver's back fails the check.
  ASSERT_EQ(RunCommand("ip route del 100.64.9.0/24 dev QuillBrook metric 5").first, 0);
  // The clock has not moved since the healthy check above, and still the missing route is noticed:
  // the routes are looked up again, unlike the firewall, whose verification is cached for a while.
  EXPECT_TRUE(driver->HealthCheck(Background(), snapshot, *routes));
  // So does a rule changed behind its back, once the cached verification is stale.
  auto again = driver->Apply(Background(), kProfile, snapshot, *routes);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(log.take(), (std::vector<std::string>{"network.engine_stopped RESTARTED", "network.engine_started RESTARTED"}));
  {
    // Each engine start got a metrics registry of its own.
    sync::MutexLock lock(script.seen->mu);
    // Two applies, two engines. Had they shared a registry, the second engine would register its
    // metrics beside those of the first.
    ASSERT_EQ(script.seen->registries.size(), 2u);
    EXPECT_TRUE(script.seen->registries[0] && script.seen->registries[1]);
    EXPECT_NE(script.seen->registries[0], script.seen->registries[1]);
  }
  ASSERT_EQ(RunCommand("nft add rule inet quillbrook_network_v1 input tcp dport 22 accept").first, 0);
  // Long enough for the cached firewall verification to count as stale, so the next check reads
  // the table again and finds the added rule. Without the step the earlier "verified" could still
  // be served.
  clock.Advance(std::chrono::seconds(15));
  EXPECT_TRUE(driver->HealthCheck(Background(), snapshot, *again));
  EXPECT_EQ(driver->NetworkFirewallStatus(), "failed");

  const auto generation = driver->TransportGeneration();
  ASSERT_FALSE(driver->Remove(Background(), *again)) ;
  // The generation moves on at a removal too, so an update prepared for the removed installation
  // no longer matches.
  EXPECT_GT(driver->TransportGeneration(), generation);
  EXPECT_EQ(log.take(), std::vector<std::string>{"network.engine_stopped AUTHORIZATION_LOST"});
  EXPECT_EQ(hostState(), before);
  // Zero stands for no interface once the device is gone; while it was installed, the routes
  // carried the same index.
  EXPECT_EQ(driver->InterfaceIndex(), 0u);
  ASSERT_FALSE(driver->Close());
  // Closing after a removal must find nothing more to undo and must not disturb the host.
  EXPECT_EQ(hostState(), before);
  sync::MutexLock lock(script.seen->mu);
  // An engine that was created and not closed would still hold its threads and device, which the
  // text of hostState need not show.
  EXPECT_EQ(script.seen->created, script.seen->closed);
}

// A table of the firewall's name that another owner made is refused, not
// replaced, and another table's chain that drops what ours admits fails the
// check: our rules would match while the traffic never arrives.
TEST_F(DriverTest, AForeignFirewallTableIsRefusedAndAForeignDropFailsTheCheck) {
  // Stands in for another owner's table: it has the name the driver uses, but a rule the driver
  // does not write. Port 22 serves as the marker that the content was left as it was.
  ASSERT_EQ(RunCommand("nft 'add table inet quillbrook_network_v1; add chain inet quillbrook_network_v1 input "
                       "{ type filter hook input priority 0; policy accept; }; "
                       "add rule inet quillbrook_network_v1 input tcp dport 22 accept'")
                .first,
            0);
  auto driver = newDriver();
  ASSERT_FALSE(driver->Start(Background()));
  auto refused = driver->Apply(Background(), kProfile, snapshot, {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrFirewallOwnershipConflict)) << refused.error().Message();
  const std::string theirs = sh("nft list table inet quillbrook_network_v1");
  EXPECT_NE(theirs.find("tcp dport 22 accept"), std::string::npos) << theirs;
  // No rule for the driver's own port 41820 may have been merged into the foreign table, even
  // though the apply got far enough to reach the firewall.
  EXPECT_EQ(theirs.find("41820"), std::string::npos) << theirs;
  ASSERT_EQ(RunCommand("nft delete table inet quillbrook_network_v1").first, 0);

  // The same driver applies again without a new start: once the conflict is gone, the refusal has
  // left nothing that blocks it.
  auto routes = driver->Apply(Background(), kProfile, snapshot, {});
  ASSERT_TRUE(routes) << routes.error().Message();
  EXPECT_FALSE(driver->HealthCheck(Background(), snapshot, *routes));
  // An accept in nftables ends only the chain it stands in; other base chains on the same hook
  // still see the packet. This chain runs later, at priority 10, has no rules and drops by policy,
  // so traffic admitted by the driver's table is lost here.
  ASSERT_EQ(RunCommand("nft 'add table inet guard; add chain inet guard in "
                       "{ type filter hook input priority 10; policy drop; }'")
                .first,
            0);
  // The check above has just cached a good verification, so the time has to pass before the new
  // chain can be noticed.
  clock.Advance(std::chrono::seconds(15));
  Error blocked = driver->HealthCheck(Background(), snapshot, *routes);
  EXPECT_TRUE(Is(blocked, ErrFirewallPolicyBlocked)) << blocked.Message();
  EXPECT_NE(blocked.Message().find("table inet guard chain in: policy drop"), std::string::npos) << blocked.Message();
  EXPECT_EQ(driver->NetworkFirewallStatus(), "failed");
  // The namespace is shared with the later tests, and a dropping input chain left in it would fail
  // their health checks.
  ASSERT_EQ(RunCommand("nft delete table inet guard").first, 0);
  ASSERT_FALSE(driver->Remove(Background(), *routes));
  ASSERT_FALSE(driver->Close());
}

TEST_F(DriverTest, CloseRemovesFirewallAndDeviceButNotRoutesItNeverOwnedAfterStop) {
  const std::string before = hostState();
  auto driver = newDriver();
  ASSERT_FALSE(driver->Start(Background()));
  // The routes it returns are deliberately not kept. Close gets no list of owned routes, so the
  // clean state below has to come from taking down the engine and its device.
  ASSERT_TRUE(driver->Apply(Background(), kProfile, snapshot, {}));
  ASSERT_FALSE(driver->Close());
  // The device went with the engine, and its routes and address with it.
  EXPECT_EQ(hostState(), before);
  EXPECT_EQ(log.take(), (std::vector<std::string>{"network.engine_started STARTED", "network.engine_stopped SHUTDOWN"}));
  // Closed: an apply needs a new start.
  EXPECT_TRUE(Is(driver->Apply(Background(), kProfile, snapshot, {}).error(), ErrDriverNotStarted));
}

// A failure at any step of an apply, followed by the restore the network
// actor runs (no previous snapshot), leaves the host as it was; a failure
// up to the engine start leaves it so without the restore. Step 2 (apply
// before start) has a test of its own; steps 7 and 12 re-read what step 6
// already validated, and steps 8 and 15 cannot fail. The steps that need
// no scripted engine run again with the real one.
TEST_F(DriverTest, FailureAtEachApplyStepThenRestoreLeavesTheHostAsItWas) {
  // One row of the table. A failure comes either from arrange, which may change the fixture, the
  // snapshot copy or the context, or from failOp, which names a host operation. The text in want
  // is searched for within the error and need not be all of it.
  struct step {
    const char* name;
    std::function<void(DriverTest&, SignedNetworkSnapshot&, Context&)> arrange;
    std::string failOp;
    const char* want;
  };
  // Steps before the address (10 on) leave the host untouched by themselves.
  const auto untouched = [](const std::string& name) { return std::stoi(name) < 10; };
  // These failures are produced by fields of the script, which the real engine does not read, so
  // with it the apply would not fail at these steps. The names must match the table's exactly.
  const auto scriptedOnly = [](const std::string& name) {
    return name == "9 engine" || name == "9 connection layer" || name == "9 reconfiguration" || name == "9 gate";
  };
  auto [cancelled, cancel] = WithCancel(Background());
  // Cancelled before the table is run, so step 1 meets a context that is already done and not one
  // that ends halfway.
  cancel();
  const std::vector<step> steps = {
      {"1 context done", [&](DriverTest&, SignedNetworkSnapshot&, Context& c) { c = cancelled; }, "", "canceled"},
      {"3 schema 2 without policy clock", [](DriverTest&, SignedNetworkSnapshot& s, Context&) { s.SchemaVersion = 2; }, "",
       "network snapshot is invalid"},
      {"4 key", [](DriverTest& t, SignedNetworkSnapshot&, Context&) { t.keyErr = Error::New("no key"); }, "", "no key"},
      {"5 identity", [](DriverTest&, SignedNetworkSnapshot& s, Context&) { s.TargetDeviceID = "10000000-0000-4000-8000-000000000009"; },
       "", "device identity is not owned by the caller"},
      {"6 configuration", [](DriverTest&, SignedNetworkSnapshot& s, Context&) { s.Peers[1].NetworkPublicKey = s.Peers[0].NetworkPublicKey; },
       "", "network snapshot is invalid"},
      {"9 packet device", nullptr, "create_tun", "create verified tunnel packet device"},
      {"9 engine", [](DriverTest& t, SignedNetworkSnapshot&, Context&) { t.script.failCreate = Error::New("engine refused"); },
       "", "engine refused"},
      {"9 connection layer", [](DriverTest& t, SignedNetworkSnapshot&, Context&) { t.script.noConnection = true; }, "",
       "no connection layer"},
      {"9 reconfiguration", [](DriverTest& t, SignedNetworkSnapshot&, Context&) { t.script.failReconfig = Error::New("bad wg"); },
       "", "bad wg"},
      {"9 gate", [](DriverTest& t, SignedNetworkSnapshot&, Context&) { t.script.failWrapperStart = Error::New("no flow"); },
       "", "no flow"},
      {"10 previous route", nullptr, "delete_route", "delete owned route"},
      {"11 address", nullptr, "add_address", "create tunnel address"},
      {"13 route", nullptr, "add_route", "create owned route"},
      {"14 firewall", nullptr, "firewall", "apply owned network firewall"},
  };
  // The prefix is not among those of the snapshot and the route was never made in the namespace.
  // It exists to give step 10 something to delete; the wrapped host then refuses that first
  // deletion.
  const OwnedRoute previous{std::string(64, 'e'), "100.64.77.0/24", "", 1, 5};
  // All fourteen steps run with the scripted engine. With the real one the four scripted-only
  // steps are skipped, which leaves ten.
  for (const bool realEngine : {false, true}) {
    for (const auto& s : steps) {
      if (realEngine && scriptedOnly(s.name)) continue;
      SCOPED_TRACE(std::string(s.name) + (realEngine ? " (real engine)" : " (scripted engine)"));
      const std::string before = hostState();
      keyErr = {};
      // keyErr and script belong to the fixture, so without these resets the failure arranged for
      // one step would still be in force at the next. The snapshot and the context are local
      // copies and need no reset.
      script = test::ScriptedEngineScript{};
      auto snap = snapshot;
      Context ctx = Background();
      if (s.arrange) s.arrange(*this, snap, ctx);
      // Built after arrange, since the engine factory is made from the script at this point.
      auto driver = newDriver(std::make_unique<failingHost>(s.failOp), kDevice, realEngine);
      ASSERT_FALSE(driver->Start(Background()));
      // Step 10 needs a previous route that cannot be deleted.
      std::vector<OwnedRoute> previousOwned;
      // In the other steps the apply starts with no previous routes, so a failure there cannot
      // come from deleting one.
      if (s.failOp == "delete_route") previousOwned = {previous};
      auto applied = driver->Apply(ctx, kProfile, snap, previousOwned);
      ASSERT_FALSE(applied);
      EXPECT_NE(applied.error().Message().find(s.want), std::string::npos) << applied.error().Message();
      // Checked before the restore, as afterwards a change made too early would already be undone.
      // From step 10 on the device exists and the host may differ here.
      if (untouched(s.name)) EXPECT_EQ(hostState(), before) << "before the restore";
      // A failed apply hands no routes back (the actor passes none).
      auto restored = driver->Restore(Background(), "", nullptr, {}, {});
      ASSERT_TRUE(restored) << restored.error().Message();
      EXPECT_TRUE(restored->empty());
      EXPECT_EQ(hostState(), before);
      ASSERT_FALSE(driver->Close());
      // The second comparison catches a close that undoes something twice, or that leaves behind
      // what the failed apply had begun.
      EXPECT_EQ(hostState(), before) << "after the close";
      sync::MutexLock lock(script.seen->mu);
      EXPECT_EQ(script.seen->created, script.seen->closed);
    }
  }
}

TEST_F(DriverTest, ApplyBeforeStartChangesNothingAndStartNeedsTheTunnelDevice) {
  const std::string before = hostState();
  auto driver = newDriver();
  auto applied = driver->Apply(Background(), kProfile, snapshot, {});
  ASSERT_FALSE(applied);
  EXPECT_TRUE(Is(applied.error(), ErrDriverNotStarted));
  auto blocked = newDriver(std::make_unique<failingHost>("tun"));
  EXPECT_TRUE(blocked->Start(Background()));
  // A failed Start must not count as a start: the apply gives the same error as on a driver that
  // was never started.
  EXPECT_TRUE(Is(blocked->Apply(Background(), kProfile, snapshot, {}).error(), ErrDriverNotStarted));
  // A tunnel driver that fails its check is never opened: its error comes
  // back unchanged and the driver stays unstarted.
  const Error refused = Error::New("network component is not the kernel's tunnel device");
  std::vector<std::string> checked;
  // Records what it was asked about and refuses. The driver named blocked was built before this
  // assignment and so is not affected by it.
  componentCheck = [&](std::string_view directory, std::string_view path) {
    checked = {std::string(directory), std::string(path)};
    return refused;
  };
  // The host's own availability check would fail here as well. That Start returns the component's
  // error shows the component is checked first, before the host is asked for the device.
  auto unverified = newDriver(std::make_unique<failingHost>("tun"));
  EXPECT_TRUE(Is(unverified->Start(Background()), refused));
  EXPECT_EQ(checked, (std::vector<std::string>{"/dev/net", "/dev/net/tun"}));
  EXPECT_TRUE(Is(unverified->Apply(Background(), kProfile, snapshot, {}).error(), ErrDriverNotStarted));
  EXPECT_EQ(hostState(), before);
  sync::MutexLock lock(script.seen->mu);
  EXPECT_EQ(script.seen->created, 0);
}

TEST_F(DriverTest, DeviceLeftByAKilledServiceIsRemovedAtTheNextStart) {
  // A real process has to die here, because within one process the destructors would clean up and
  // there would be no leftover to find. The child shares the test's network namespace, so what it
  // leaves is visible to the parent.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A service that applied a snapshot and was killed: no clean-up runs.
    auto d = NewLinuxNetworkDriver({.LoadTunnelKey = [](const Context&, std::string_view) {
                                      DevicePrivateKey k;
                                      k.Key = crypto::SecretBytes(encoding::Bytes(32, 0x42));
                                      k.Identity.DeviceID = kDevice;
                                      return k;
                                    },
                                    .NewEngine = test::ScriptedEngineFactory(script),
                                    .clock = &SystemClockInstance()});
    // The exit codes tell the parent how far the child came: 1 for the build or the start, 2 for
    // the apply. _exit leaves without running the test framework's or the fixture's clean-up in
    // the child.
    if (!d || (*d)->Start(Background())) _exit(1);
    auto routes = (*d)->Apply(Background(), kProfile, snapshot, {});
    if (!routes) _exit(2);
    kill(getpid(), SIGKILL);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // Ending by a signal is the only good outcome, as the child reaches its kill after a successful
  // apply. After a normal exit the message shows the exit code from the child.
  ASSERT_TRUE(WIFSIGNALED(status)) << WEXITSTATUS(status);
  // The leftover must really exist, or the start below would have nothing to remove and the test
  // would pass for no reason.
  ASSERT_NE(sh("ip -d link show QuillBrook").find("alias QuillBrook Tunnel"), std::string::npos);

  auto driver = newDriver();
  ASSERT_FALSE(driver->Start(Background()));
  EXPECT_NE(RunCommand("ip link show QuillBrook").first, 0) << "the stale device is gone";
  EXPECT_EQ(driver->AdapterRecoverySummary(),
            (std::vector<std::string>{"stale_tunnel_devices_removed=1", "tunnel_name_fallbacks=0"}));
  // A device of that name made by someone else, without the mark, stays:
  // the apply falls back to the second name.
  auto foreign = platform::CreateTunDevice("QuillBrook", 1400, "someone else");
  ASSERT_TRUE(foreign);
  // The killed run had installed its firewall too, and yet this apply is not refused with an
  // ownership conflict as it is for a table of another owner.
  auto routes = driver->Apply(Background(), kProfile, snapshot, {});
  ASSERT_TRUE(routes) << routes.error().Message();
  {
    sync::MutexLock lock(script.seen->mu);
    EXPECT_EQ(script.seen->deviceName, "QuillBrook-2");
  }
  // The removal from the start is still counted, and the fallback is added to it: the summary adds
  // up over the driver's life.
  EXPECT_EQ(driver->AdapterRecoverySummary(),
            (std::vector<std::string>{"stale_tunnel_devices_removed=1", "tunnel_name_fallbacks=1"}));
  ASSERT_FALSE(driver->Remove(Background(), *routes));
  ASSERT_FALSE(driver->Close());
  EXPECT_EQ(RunCommand("ip link show QuillBrook").first, 0) << "the foreign device is left alone";
  (*foreign)->Close();
  (void)RunCommand("nft delete table inet quillbrook_network_v1");
}

// Another service on this machine (another data root) runs its tunnel on the
// device of the service's name and mark: this driver's start, apply, removal
// and close leave it and its address alone and use the second name. Once its
// holder has ended, the device is a killed run's and the next start removes
// it.
TEST_F(DriverTest, ADeviceAnotherRunningServiceHoldsIsLeftToIt) {
  // Two pipes order three processes. A child writes one byte to ready once its device exists, then
  // blocks on release. The parent writes nothing to release; closing its write end gives both
  // readers end of file. For that a child must close its own copy of the write end, or it would
  // keep its own read waiting.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    // Made with the service's own name and alias, so nothing but the living holder sets this
    // device apart from one a killed run left.
    auto held = platform::CreateTunDevice(kTunnelDeviceName, 1400, kTunnelDeviceAlias);
    if (!held) _exit(1);
    // A device the driver deleted and made again under the same name would lack this address, so
    // finding it at the end shows the original was left alone.
    if (RunCommand("ip addr add 100.64.9.9/32 dev QuillBrook").first != 0) _exit(2);
    char c = 1;
    if (::write(ready[1], &c, 1) != 1) _exit(3);
    (void)!::read(release[0], &c, 1);  // until the test lets go
    _exit(0);
  }
  // And a service of another network namespace, whose device of the second
  // name is its namespace's, not this one's.
  const pid_t elsewhere = fork();
  ASSERT_GE(elsewhere, 0);
  if (elsewhere == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    // Must come before the open: a TUN file belongs to the network namespace its opener is in at
    // that moment. Opened earlier, the device would appear in the test's namespace.
    if (::unshare(CLONE_NEWNET) != 0) _exit(1);
    const int fd = ::open("/dev/net/tun", O_RDWR);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    // "QuillBrook-2" has 12 characters. The terminating zero is not copied but comes from ifr,
    // which was zeroed above; the name field holds 16 bytes.
    std::memcpy(ifr.ifr_name, "QuillBrook-2", 12);
    if (fd < 0 || ::ioctl(fd, TUNSETIFF, &ifr) != 0) _exit(2);
    char c = 1;
    if (::write(ready[1], &c, 1) != 1) _exit(3);
    (void)!::read(release[0], &c, 1);
    _exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char c = 0;
  // One byte per child, in whichever order they come. After both reads the two devices exist and
  // the holders can be looked up.
  ASSERT_EQ(::read(ready[0], &c, 1), 1) << "a service never made its device";
  ASSERT_EQ(::read(ready[0], &c, 1), 1) << "a service never made its device";
  auto holders = platform::TunDeviceHolders(kTunnelDeviceName);
  ASSERT_TRUE(holders) << holders.error().Message();
  // The exact process ID is expected, so neither the parent nor the second child may be listed as
  // a holder.
  EXPECT_EQ(*holders, std::vector<int>{other});
  // The fallback value -1 makes a failed lookup differ from an empty list, which is the answer
  // wanted here.
  EXPECT_EQ(platform::TunDeviceHolders(kTunnelFallbackDeviceName).value_or(std::vector<int>{-1}), std::vector<int>{})
      << "a device of another network namespace counted as this one's";

  auto driver = newDriver();
  ASSERT_FALSE(driver->Start(Background()));
  auto routes = driver->Apply(Background(), kProfile, snapshot, {});
  ASSERT_TRUE(routes) << routes.error().Message();
  {
    sync::MutexLock lock(script.seen->mu);
    EXPECT_EQ(script.seen->deviceName, "QuillBrook-2");
  }
  ASSERT_FALSE(driver->Remove(Background(), *routes));
  ASSERT_FALSE(driver->Close());
  EXPECT_NE(sh("ip -d addr show QuillBrook").find("100.64.9.9/32"), std::string::npos)
      << "the other service's device or address went";
  // Nothing was removed at the start although the device carried the service's mark, because a
  // process still held it. The one fallback is the apply's move to the second name.
  EXPECT_EQ(driver->AdapterRecoverySummary(),
            (std::vector<std::string>{"stale_tunnel_devices_removed=0", "tunnel_name_fallbacks=1"}));

  ::close(release[1]);
  for (const pid_t child : {other, elsewhere}) {
    int status = 0;
    // Waiting for both children guarantees that their files are closed before the next start looks
    // for holders; otherwise the device might still count as held.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ::close(ready[0]);
  auto next = newDriver();
  ASSERT_FALSE(next->Start(Background()));
  EXPECT_NE(RunCommand("ip link show QuillBrook").first, 0) << "the ended service's device stays";
  (void)RunCommand("nft delete table inet quillbrook_network_v1");
}

// Each engine's WireGuard replay floors and the discovery pings it
// answered reach the next engine the driver starts, across a full apply
// (the engine is rebuilt) and a removal, so that an initiation or a ping
// one engine answered is not answered by the next; each engine logs its
// refusals to the driver's engine log.
TEST_F(DriverTest, EachEngineStartsWithTheReplayFloorsOfTheEnginesBefore) {
  tunneltransport::engine::Key peer{};
  peer.fill(0x31);
  tunneltransport::engine::HandshakeTimestamp taken{};
  taken.fill(0x40);
  script.handshakeFloors = {{peer, taken}};
  // The fields are arbitrary but distinct from defaults, so equality further down shows that the
  // very record was carried over and not a fresh one.
  const tunneltransport::engine::AnsweredPing answered{.Sender = peer, .TransactionID = {7, 7, 7}, .At = clock.Steady()};
  script.answeredPings = {answered};
  auto driver = newDriver();
  ASSERT_FALSE(driver->Start(Background()));
  auto owned = driver->Apply(Background(), kProfile, snapshot, {});
  ASSERT_TRUE(owned) << owned.error().Message();
  // Starts the second engine, and the apply after the removal starts the third. Those two paths
  // are checked apart, as the floors have to survive both a rebuild and a time with no engine at
  // all.
  auto again = driver->Apply(Background(), kProfile, snapshot, *owned);
  ASSERT_TRUE(again) << again.error().Message();
  ASSERT_FALSE(driver->Remove(Background(), *again));
  ASSERT_TRUE(driver->Apply(Background(), kProfile, snapshot, {}));
  ASSERT_FALSE(driver->Close());
  const tunneltransport::engine::TimestampFloors carried = {{peer, taken}};
  sync::MutexLock lock(script.seen->mu);
  ASSERT_EQ(script.seen->startFloors.size(), 3u);
  // The first engine has no predecessor, so it must start with nothing, even though the script
  // already lists floors for engines to report.
  EXPECT_TRUE(script.seen->startFloors[0].empty());
  EXPECT_EQ(script.seen->startFloors[1], carried) << "into the engine of the next apply";
  EXPECT_EQ(script.seen->startFloors[2], carried) << "past a removal";
  ASSERT_EQ(script.seen->startPings.size(), 3u);
  EXPECT_TRUE(script.seen->startPings[0].empty());
  EXPECT_EQ(script.seen->startPings[1], tunneltransport::engine::AnsweredPings{answered}) << "at the next apply";
  EXPECT_EQ(script.seen->startPings[2], tunneltransport::engine::AnsweredPings{answered}) << "past a removal";
  ASSERT_EQ(script.seen->startLogs.size(), 3u);
  // Written through the logger the third engine was handed; its arrival in engineLogs shows that
  // this logger leads to the driver's engine log.
  script.seen->startLogs[2].Warn("refused");
  ASSERT_EQ(engineLogs->Records().size(), 1u);
  EXPECT_EQ(engineLogs->Records()[0].message, "refused");
}

TEST_F(DriverTest, RelayRuntimeFollowsTheRunningEngine) {
  auto driver = newDriver();
  ASSERT_FALSE(driver->Start(Background()));
  EXPECT_EQ(driver->RelayRuntime(clock.Now()).State, "NONE");
  ASSERT_TRUE(driver->Apply(Background(), kProfile, snapshot, {}));
  // Forced as home just now, no frame yet: connecting.
  auto runtime = driver->RelayRuntime(clock.Now());
  EXPECT_EQ(runtime.RelayID, "40000000-0000-4000-8000-000000000001");
  EXPECT_EQ(runtime.State, "CONNECTING");
  // The home was forced at the apply, and the scripted engine delivers no frame from the relay.
  // After 16 seconds of that silence the state is no longer CONNECTING but UNREACHABLE.
  clock.Advance(std::chrono::seconds(16));
  EXPECT_EQ(driver->RelayRuntime(clock.Now()).State, "UNREACHABLE");
  ASSERT_FALSE(driver->Close());
  EXPECT_EQ(driver->RelayRuntime(clock.Now()).State, "NONE");
}

}  // namespace
}  // namespace qb::desktop::service

namespace qb::desktop::service {
namespace {

TEST_F(DriverTest, MeasurePeersReadsTheEngineAndTheHealthCheck) {
  engine::Key first{};
  // The engine keys its peers by the raw 32 bytes of the network public key, so the script entry
  // must use the first peer's bytes for the driver to find it.
  std::memcpy(first.data(), snapshot.Peers[0].NetworkPublicKey.data(), 32);
  // Two attempts and no completed handshake are what make this peer HANDSHAKING below. The second
  // peer has no entry in the script and so is reported as PEER_NOT_CREATED.
  script.peers[first] = engine::WireGuardPeer{.Valid = true, .HandshakeAttempts = 2, .TxBytes = 5};
  auto driver = newDriver();
  ASSERT_FALSE(driver->Start(Background()));
  EXPECT_FALSE(driver->MeasurePeers(Background(), snapshot, {}));  // no engine yet
  auto routes = driver->Apply(Background(), kProfile, snapshot, {});
  ASSERT_TRUE(routes) << routes.error().Message();

  auto measured = driver->MeasurePeers(Background(), snapshot, *routes);
  ASSERT_TRUE(measured) << measured.error().Message();
  // One entry per device peer and per game host. The checks that follow rely on the order too: the
  // devices come first in the snapshot's order, the game hosts after them.
  ASSERT_EQ(measured->size(), snapshot.Peers.size() + snapshot.GameHosts.size());
  EXPECT_EQ((*measured)[0].PeerID, snapshot.Peers[0].DeviceID);
  EXPECT_EQ((*measured)[0].HandshakeState, "HANDSHAKING");
  EXPECT_EQ((*measured)[0].DiagnosticCode, "DISCOVERY_UNREACHABLE");
  EXPECT_EQ((*measured)[0].SystemStackState, "NOT_VERIFIED");
  EXPECT_EQ((*measured)[1].HandshakeState, "PEER_NOT_CREATED");
  EXPECT_EQ(measured->back().PeerKind, snapshot.GameHosts.empty() ? "DEVICE" : "GAME_HOST");

  // A missing route fails the health check, not the measurement.
  ASSERT_EQ(RunCommand("ip route del 100.64.9.0/24 dev QuillBrook metric 5").first, 0);
  measured = driver->MeasurePeers(Background(), snapshot, *routes);
  ASSERT_TRUE(measured);
  // The broken local network is reported on each entry while the call itself succeeds, so a caller
  // has to look at the code and cannot rely on the Result alone.
  for (const auto& m : *measured) EXPECT_EQ(m.SystemDiagnosticCode, "LOCAL_NETWORK_UNAVAILABLE") << m.PeerID;
  // So does an owned route whose metric differs from the snapshot's.
  auto changed = *routes;
  // The snapshot's routes use metric 5. The kernel route deleted above is still missing, and yet
  // the error below is about the inventory: the list handed in is compared with the snapshot
  // before that missing route is reported.
  changed[0].Metric = 6;
  Error inventory = driver->HealthCheck(Background(), snapshot, changed);
  ASSERT_TRUE(inventory);
  EXPECT_EQ(inventory.Message(), "owned route inventory does not cover the measured network snapshot");
  ASSERT_FALSE(driver->Remove(Background(), *routes));
}

// Measurement, the relay runtime sampler and the engine's own callbacks run
// on their threads while the actor's thread applies snapshots again and
// again (each apply stops one engine and starts the next): nothing they read
// may be torn down under them.
TEST_F(DriverTest, MeasurementAndRelaySamplerRunAgainstRepeatedApply) {
  for (const auto& p : snapshot.Peers) {
    engine::Key k{};
    std::memcpy(k.data(), p.NetworkPublicKey.data(), 32);
    script.peers[k] = engine::WireGuardPeer{.Valid = true};
  }
  // Makes the scripted engine call back from threads of its own, which adds a third party to the
  // measurer and the sampler below.
  script.busyCallbacks = true;
  auto driver = newDriver();
  ASSERT_FALSE(driver->Start(Background()));
  auto routes = driver->Apply(Background(), kProfile, snapshot, {});
  ASSERT_TRUE(routes) << routes.error().Message();
  std::atomic<bool> done{false};
  std::atomic<int> measured{0}, sampled{0};
  // The measurer holds a copy of its own: the loop below replaces routes
  // with each apply's answer while the measurer runs.
  const std::vector<OwnedRoute> measuredRoutes = *routes;
  std::thread measurer([&] {
    while (!done.load()) {
      // A measurement that falls between two engines may fail, and that is accepted. One that
      // succeeds must be complete, with three entries, and not a mixture from a half-built engine.
      if (auto m = driver->MeasurePeers(Background(), snapshot, measuredRoutes)) {
        EXPECT_EQ(m->size(), 3u);
        ++measured;
      }
    }
  });
  std::thread sampler([&] {
    while (!done.load()) {
      const auto r = driver->RelayRuntime(clock.Now());
      // NONE may be seen between engines. UNREACHABLE is not expected, since the manual clock
      // stands still and the home therefore stays freshly forced.
      EXPECT_TRUE(r.State == "NONE" || r.State == "CONNECTING") << r.State;
      ++sampled;
    }
  });
  for (int i = 0; i < 8; ++i) {
    auto again = driver->Apply(Background(), kProfile, snapshot, *routes);
    ASSERT_TRUE(again) << again.error().Message();
    // The routes of one apply are the previous routes of the next, as the driver expects its own
    // latest answer back.
    routes = std::move(again);
  }
  done = true;
  measurer.join();
  sampler.join();
  // The count of measurements is not asserted here: with applies this quick, none need have hit a
  // running engine.
  EXPECT_GT(sampled.load(), 0);
  ASSERT_FALSE(driver->Remove(Background(), *routes));
  ASSERT_FALSE(driver->Close());
  sync::MutexLock lock(script.seen->mu);
  EXPECT_EQ(script.seen->created, script.seen->closed);
}

// The same with the real engine and its relay client at work (the test
// relay on loopback): a measurement that still holds an engine a later
// apply has stopped gets refusals from it, never a closed tunnel, and the
// relay sampler sees one engine's home at a time.
// With the fixed listen port taken by another program, the real engine runs
// on a port of its own, and the driver says so once per start and names the
// port it ran on when it stops.
TEST_F(DriverTest, AFixedPortTakenByAnotherProgramMakesTheEngineFallBack) {
  const std::string before = hostState();
  const int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in fixed{};
  fixed.sin_family = AF_INET;
  // With the address left at zero the socket takes the port on all IPv4 addresses, so the engine
  // cannot have it on some other one.
  fixed.sin_port = htons(tunneltransport::engine::kDefaultListenPort);
  ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&fixed), sizeof fixed), 0) << std::strerror(errno);
  // Without STUN servers in the snapshot the real engine has none to contact from the empty
  // namespace.
  snapshot.STUNServers.clear();
  auto driver = newDriver(nullptr, kDevice, true);
  ASSERT_FALSE(driver->Start(Background()));
  auto routes = driver->Apply(Background(), kProfile, snapshot, {});
  ASSERT_TRUE(routes) << routes.error().Message();
  const auto fallbacks = log.of("network.port_fallback");
  // Exactly one fallback event for the one start. The port expected is the default one that the
  // socket above holds, and the fallback flag says that it was not used.
  ASSERT_EQ(fallbacks.size(), 1u);
  EXPECT_EQ(std::get<std::int64_t>(fallbacks[0].at("expected_port")), 41820);
  EXPECT_TRUE(std::get<bool>(fallbacks[0].at("fallback")));
  ASSERT_FALSE(driver->Remove(Background(), *routes));
  const auto stopped = log.of("network.engine_stopped");
  ASSERT_EQ(stopped.size(), 1u);
  const auto actual = std::get<std::int64_t>(stopped[0].at("actual_port"));
  EXPECT_NE(actual, 41820);
  // Zero would mean that no port had been recorded. The value has to be read from the engine
  // before it is torn down, as this event is logged at its stop.
  EXPECT_GT(actual, 0);
  ::close(holder);
  EXPECT_EQ(hostState(), before);
  ASSERT_FALSE(driver->Close());
}

TEST_F(DriverTest, MeasurementAgainstRepeatedApplyWithTheRealEngine) {
  const std::string before = hostState();
  test::TestCA ca;
  auto relay = test::RelayServer::Start(ca, "127.0.0.1");
  ASSERT_TRUE(relay) << relay.error().Message();
  // Points the snapshot's first relay at the test relay on loopback and names its certificate by
  // the SHA-256 of the leaf, so the relay client can connect without a public authority.
  snapshot.Relays[0].EndpointKind = "IPV4";
  snapshot.Relays[0].Endpoint = "127.0.0.1";
  snapshot.Relays[0].TLSServerNameOrIP = "127.0.0.1";
  snapshot.Relays[0].TCPPort = (*relay)->Port();
  snapshot.Relays[0].CertificateIdentity = (*relay)->LeafSHA256();
  snapshot.STUNServers.clear();
  auto driver = newDriver(nullptr, kDevice, true);
  ASSERT_FALSE(driver->Start(Background()));
  auto routes = driver->Apply(Background(), kProfile, snapshot, {});
  ASSERT_TRUE(routes) << routes.error().Message();
  std::atomic<bool> done{false};
  std::atomic<int> measured{0};
  const std::vector<OwnedRoute> measuredRoutes = *routes;  // routes changes under the loop below
  std::thread measurer([&] {
    while (!done.load()) {
      if (auto m = driver->MeasurePeers(Background(), snapshot, measuredRoutes)) {
        EXPECT_EQ(m->size(), 3u);
        ++measured;
      }
    }
  });
  std::thread observer([&] {
    while (!done.load()) (void)driver->ObservePathState(SystemClockInstance().Now());
  });
  std::atomic<int> sampled{0};
  std::thread sampler([&] {
    while (!done.load()) {
      const auto r = driver->RelayRuntime(SystemClockInstance().Now());
      // Unlike in the scripted run, CONNECTED is possible, as a relay really answers. When there
      // is a home, its ID must be the snapshot's relay, which would catch a state read half from
      // one engine and half from the next.
      EXPECT_TRUE(r.State == "NONE" || r.State == "CONNECTING" || r.State == "CONNECTED") << r.State;
      if (r.State != "NONE") EXPECT_EQ(r.RelayID, snapshot.Relays[0].RelayID);
      ++sampled;
    }
  });
  // Counts its revision up over the loop, so each policy update is newer than the one before,
  // while the applies go on using the original snapshot.
  SignedNetworkSnapshot next = snapshot;
  for (int i = 0; i < 6; ++i) {
    auto again = driver->Apply(Background(), kProfile, snapshot, *routes);
    ASSERT_TRUE(again) << again.error().Message();
    routes = std::move(again);
    // A transport policy update between applies, as the actor makes them.
    next.SnapshotRevision++;
    // The generation is read after the apply, so it names the installation now running; one
    // remembered from an earlier installation would be refused as stale.
    EXPECT_FALSE(driver->UpdateTransportPolicy(Background(), kProfile, next, driver->TransportGeneration()));
    // Gives the three threads time with a running engine between applies. That is what makes it
    // reasonable to demand at least one successful measurement below.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  done = true;
  measurer.join();
  observer.join();
  sampler.join();
  EXPECT_GT(measured.load(), 0);
  EXPECT_GT(sampled.load(), 0);
  // Remove and Close leave nothing of the real engine's either.
  ASSERT_FALSE(driver->Remove(Background(), *routes));
  EXPECT_EQ(hostState(), before);
  ASSERT_FALSE(driver->Close());
  EXPECT_EQ(hostState(), before);
}

TEST_F(DriverTest, PeerEndpointsAreAppliedRecordedAndObserved) {
  using tunneltransport::netlog::Fields;
  engine::Key first{};
  std::memcpy(first.data(), snapshot.Peers[0].NetworkPublicKey.data(), 32);
  script.peers[first] = engine::WireGuardPeer{.Valid = true, .TxBytes = 40, .RxBytes = 30};
  script.peerStatus = {{.NodeKey = first, .CurAddr = "198.51.100.7:41820"}};
  auto driver = newDriver();
  ASSERT_FALSE(driver->Start(Background()));
  // Nothing runs yet: no peers, only the environment.
  auto idle = driver->ObservePathState(clock.Now());
  // Observing without an engine is not an error: the answer has no peers but still describes the
  // environment.
  EXPECT_TRUE(idle.observations.empty());
  EXPECT_EQ(idle.environment.FirewallStatus, "unverified");
  auto routes = driver->Apply(Background(), kProfile, snapshot, {});
  ASSERT_TRUE(routes) << routes.error().Message();

  const std::string peer = snapshot.Peers[0].DeviceID;
  PeerEndpointUpdate update{.RoomID = kRoom,
                            .PeerDeviceID = peer,
                            .Candidates = {{*netip::ParseAddrPort("198.51.100.7:41820"), {"PORT_MAPPING", "STUN"}},
                                           {*netip::ParseAddrPort("192.0.2.8:41820"), {"OTHER"}}}};
  // Compared with false and not tested as a boolean: the call succeeds and answers that nothing
  // was applied. A Result holding false would itself count as true. The same goes for the other
  // room below.
  EXPECT_EQ(driver->UpdatePeerEndpoints("profile-b", update), false);
  PeerEndpointUpdate elsewhere = update;
  elsewhere.RoomID = "70000000-0000-4000-8000-000000000002";
  EXPECT_EQ(driver->UpdatePeerEndpoints(kProfile, elsewhere), false);
  EXPECT_TRUE(log.of("network.candidates_applied").empty());

  auto applied = driver->UpdatePeerEndpoints(kProfile, update);
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_TRUE(*applied);
  {
    sync::MutexLock lock(script.seen->mu);
    ASSERT_FALSE(script.seen->updatedPeers.empty());
    EXPECT_EQ(script.seen->updatedPeers.back().NodeKey, first);
    // Both addresses reach the engine in one update, including the one whose source is just OTHER.
    EXPECT_EQ(script.seen->updatedPeers.back().Endpoints.size(), 2u);
  }
  auto logged = log.of("network.candidates_applied");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(std::get<std::string>(logged[0]["result"]), "APPLIED");
  EXPECT_EQ(std::get<std::uint64_t>(logged[0]["candidate_count"]), 2u);
  // The peer appears in the log as a reference made by the log and not as its plain device ID.
  EXPECT_TRUE(std::holds_alternative<tunneltransport::netlog::Reference>(logged[0]["peer_ref"]));
  // The same list again changes nothing and logs nothing; a peer the
  // snapshot does not authorise is refused.
  EXPECT_EQ(driver->UpdatePeerEndpoints(kProfile, update), false);
  PeerEndpointUpdate stranger = update;
  stranger.PeerDeviceID = "20000000-0000-4000-8000-0000000000ff";
  EXPECT_EQ(driver->UpdatePeerEndpoints(kProfile, stranger), false);
  logged = log.of("network.candidates_applied");
  ASSERT_EQ(logged.size(), 2u);
  // Two records by now: the repeated list added none, the unknown peer added this one. An update
  // for another profile or room stays silent, but one for an unauthorised peer is recorded.
  EXPECT_EQ(std::get<std::string>(logged[1]["result"]), "UNAUTHORIZED");

  auto observed = driver->ObservePathState(clock.Now());
  ASSERT_EQ(observed.observations.size(), snapshot.Peers.size() + snapshot.GameHosts.size());
  int hosts = 0;
  for (const auto& o : observed.observations) {
    hosts += o.PeerKind == "GAME_HOST";
    if (o.PeerID != peer) continue;
    EXPECT_EQ(o.TxBytes, 40u);
    EXPECT_EQ(o.RxBytes, 30u);
    EXPECT_EQ(o.DirectAddr.String(), "198.51.100.7:41820");
    EXPECT_EQ(o.DirectCandidateSource, "PORT_MAPPING");
  }
  EXPECT_EQ(hosts, static_cast<int>(snapshot.GameHosts.size()));
  EXPECT_EQ(observed.environment.FirewallStatus, "verified");

  // Path telemetry's events reach the log under the log's own names.
  driver->emitPathEvent("network.path_changed", {{"previous_path", std::string("DIRECT")},
                                                 {"path", std::string("HOPX")},
                                                 {"first_direct_ms", std::int64_t{12}}});
  driver->emitPathEvent("network.observation_summary", {{"hopx_peers", std::int64_t{2}}});
  driver->emitPathEvent("network.linkscan_observed", {{"udp", true}});
  auto changed = log.of("network.path_changed");
  ASSERT_EQ(changed.size(), 1u);
  // The names are translated on the way to the log: the value HOPX becomes DERP, the field
  // hopx_peers becomes derp_peers, and linkscan_observed is logged as netcheck_observed. DIRECT
  // passes through as it is.
  EXPECT_EQ(std::get<std::string>(changed[0]["path"]), "DERP");
  EXPECT_EQ(std::get<std::string>(changed[0]["previous_path"]), "DIRECT");
  ASSERT_EQ(log.of("network.observation_summary").size(), 1u);
  EXPECT_EQ(std::get<std::int64_t>(log.of("network.observation_summary")[0]["derp_peers"]), 2);
  EXPECT_EQ(log.of("network.netcheck_observed").size(), 1u);

  ASSERT_FALSE(driver->Remove(Background(), *routes));
  EXPECT_TRUE(driver->ObservePathState(clock.Now()).observations.empty());
  // The sources remembered for the candidates go with the installation, so an address known a
  // moment ago has no source after the removal.
  EXPECT_EQ(driver->directCandidateSource(peer, *netip::ParseAddrPort("198.51.100.7:41820")), "");
}

TEST_F(DriverTest, LocalEndpointsArePublishedWhileTheEngineRunsAndWithdrawnAtItsStop) {
  // Two addresses on purpose: the first carries port 9, which is replaced by the engine's listen
  // port when it is published, and the second is loopback, which is left out since no other device
  // could reach it.
  script.localAddrs = {{*netip::ParseAddrPort("192.0.2.44:9"), engine::kEndpointLocal},
                       {*netip::ParseAddrPort("127.0.0.1:41820"), engine::kEndpointLocal}};
  auto driver = newDriver();
  // The callback may run on a thread of the engine, so the list is guarded, and the test looks at
  // it under the same lock.
  sync::Mutex mu;
  std::vector<LocalEndpointUpdate> updates;
  // Set before the start, so that the first list published by the apply is not missed.
  driver->SetLocalEndpointCallback([&](const LocalEndpointUpdate& u) {
    sync::MutexLock lock(mu);
    updates.push_back(u);
  });
  ASSERT_FALSE(driver->Start(Background()));
  auto routes = driver->Apply(Background(), kProfile, snapshot, {});
  ASSERT_TRUE(routes) << routes.error().Message();
  {
    sync::MutexLock lock(mu);
    ASSERT_FALSE(updates.empty());
    const LocalEndpointUpdate& last = updates.back();
    EXPECT_EQ(last.ProfileID, kProfile);
    EXPECT_EQ(last.RoomID, kRoom);
    ASSERT_EQ(last.Candidates.size(), 1u);
    EXPECT_EQ(last.Candidates[0].Address.String(), "192.0.2.44:41820");  // at the engine's listen port
    EXPECT_EQ(last.Candidates[0].Sources, (std::vector<CandidateSource>{"LAN"}));
  }
  // Logged once for the list, however often it is published.
  auto collected = log.of("network.candidates_collected");
  // One record although the list may have been published several times. Its count of 1 shows that
  // the loopback address is not counted either.
  ASSERT_EQ(collected.size(), 1u);
  EXPECT_EQ(std::get<std::uint64_t>(collected[0]["local_ipv4"]), 1u);
  EXPECT_EQ(std::get<std::uint64_t>(collected[0]["truncated_count"]), 0u);
  ASSERT_FALSE(driver->Remove(Background(), *routes));
  sync::MutexLock lock(mu);
  // The last update after a removal is an empty list, which tells the receiver to drop the earlier
  // addresses; without it they would stay on offer for an engine that is gone.
  EXPECT_TRUE(updates.back().Candidates.empty()) << "the stop withdraws the list";
}

// The engine finding nothing to change in its first configuration starts
// as any other; the port mappings it reports reach the network log through
// the catalogue, as long as that engine runs.
TEST_F(DriverTest, AnEngineWithNoChangesStartsAndItsPortMappingsAreLogged) {
  test::TempDir logs;
  auto writer = tunneltransport::netlog::Open(
      {.Directory = logs.path().string(), .Environment = "testing", .Component = "SERVICE", .clock = &clock});
  ASSERT_TRUE(writer) << writer.error().Message();
  std::shared_ptr<tunneltransport::netlog::Writer> networkLog = std::move(*writer);
  // Unlike the "bad wg" error in the failure table, this one must not fail the apply: there being
  // nothing to change is a good result.
  script.failReconfig = engine::ErrNoChanges;
  auto driver = newDriver(nullptr, kDevice, false, networkLog);
  ASSERT_FALSE(driver->Start(Background()));
  auto routes = driver->Apply(Background(), kProfile, snapshot, {});
  ASSERT_TRUE(routes) << routes.error().Message();
  EXPECT_FALSE(driver->HealthCheck(Background(), snapshot, *routes));

  const auto external = *netip::ParseAddrPort("198.51.100.7:41820");
  // Copies the pointer out under the lock, so the bus can still be used after the engine is
  // stopped, which the late result below needs.
  const auto bus = [&] {
    sync::MutexLock lock(script.seen->mu);
    return script.seen->bus;
  }();
  ASSERT_TRUE(bus);
  const Time now = clock.Now();
  // The lifetime logged is what remains from now, in milliseconds. 90500 ms stays 90500, an expiry
  // two seconds ago becomes 0 and not a negative number, and 1999 microseconds are cut to 1. The
  // protocol igd is not in the catalogue and is logged as UNKNOWN.
  bus->Publish(engine::PortMappingResult{external, "upnp", now + std::chrono::milliseconds(90500)});
  bus->Publish(engine::PortMappingResult{external, "natpmp", now - std::chrono::seconds(2)});
  bus->Publish(engine::PortMappingResult{external, "pcp", now + std::chrono::microseconds(1999)});
  bus->Publish(engine::PortMappingResult{external, "igd", now + std::chrono::seconds(1)});
  ASSERT_FALSE(driver->Remove(Background(), *routes));
  // Its engine stopped, a late result of it is no longer heard.
  bus->Publish(engine::PortMappingResult{external, "upnp", now + std::chrono::seconds(5)});
  ASSERT_FALSE(driver->Close());
  // Closed before the file is read, so that records still waiting in the writer are on disk by
  // then.
  ASSERT_FALSE(networkLog->Close());

  std::vector<std::string> mappings;
  auto written = fs::ReadFile((logs.path() / "network.log").string(), 1 << 20);
  ASSERT_TRUE(written) << written.error().Message();
  std::istringstream lines(*written);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"network.mapping_observed\"") == std::string::npos) continue;
    EXPECT_EQ(line.find("198.51.100.7"), std::string::npos) << "no address in the log: " << line;
    // A small reader for one flat JSON line. For the key protocol, 8 letters and 3 more for two
    // quotes and the colon put the value 11 characters after the start. It ends at the next comma
    // or brace, and a string keeps its quotes, as the expected texts show. A missing key gives
    // "-".
    auto at = [&](const std::string& key) {
      const auto start = line.find("\"" + key + "\":");
      if (start == std::string::npos) return std::string("-");
      const auto value = start + key.size() + 3;
      return line.substr(value, line.find_first_of(",}", value) - value);
    };
    mappings.push_back(at("protocol") + " " + at("lifetime_ms"));
  }
  // Four entries in the order of publishing. The fifth result came after the removal and must be
  // absent.
  EXPECT_EQ(mappings, (std::vector<std::string>{"\"UPNP\" 90500", "\"PMP\" 0", "\"PCP\" 1", "\"UNKNOWN\" 1000"}));
}

TEST_F(DriverTest, TransportPolicyUpdatesReachTheRunningEngineOnlyForItsOwnInstallation) {
  // The tunnel key and the discovery key are held once however often the
  // configuration is copied, and go with the driver.
  const std::size_t keysBefore = crypto::LiveUniqueSecrets();
  auto driver = newDriver();
  ASSERT_FALSE(driver->Start(Background()));
  // No engine runs yet.
  EXPECT_TRUE(Is(driver->UpdateTransportPolicy(Background(), kProfile, snapshot, driver->TransportGeneration()),
                 ErrTransportPolicyStale));
  auto routes = driver->Apply(Background(), kProfile, snapshot, {});
  ASSERT_TRUE(routes) << routes.error().Message();
  EXPECT_EQ(crypto::LiveUniqueSecrets(), keysBefore + 2);
  const std::string peer = snapshot.Peers[0].DeviceID;
  // An endpoint that did not come with the snapshot, so its presence in the engine's map after the
  // policy update can be traced to this call.
  ASSERT_TRUE(driver->UpdatePeerEndpoints(
      kProfile, {.RoomID = kRoom, .PeerDeviceID = peer, .Candidates = {{*netip::ParseAddrPort("192.0.2.10:41820"), {"LAN"}}}}));
  const auto generation = driver->TransportGeneration();
  // Read now, to show later that the policy update reached the running engine and did not create
  // another.
  const std::uint32_t engines = [&] {
    sync::MutexLock lock(script.seen->mu);
    return static_cast<std::uint32_t>(script.seen->created);
  }();

  // A newer revision whose new relay comes first, so it becomes home.
  SignedNetworkSnapshot next = snapshot;
  next.SnapshotRevision++;
  SnapshotRelay second = next.Relays[0];
  second.RelayID = "40000000-0000-4000-8000-000000000002";
  second.Endpoint = "relay2.example.net";
  second.TLSServerNameOrIP = "relay2.example.net";
  // The new relay is put first and given priority 0, so the update has to move the home and not
  // merely extend the map.
  second.Priority = 0;
  next.Relays.insert(next.Relays.begin(), second);

  struct Refusal {
    std::string name;
    SignedNetworkSnapshot snapshot;
    std::uint64_t generation;
    Error want;
  };
  SignedNetworkSnapshot foreign = next;
  foreign.TargetDeviceID = "10000000-0000-4000-8000-0000000000ff";
  SignedNetworkSnapshot unreceived = testutil::validTestSnapshot(2, kDevice, kRoom, clock.Now() - std::chrono::minutes(1));
  const std::vector<Refusal> refusals = {
      {"an older installation", next, generation - 1, ErrTransportPolicyStale},
      {"another device's snapshot", foreign, generation, ErrIdentityAuthorization},
      {"a policy without its receipt time", unreceived, generation, ErrSnapshotInvalid},
  };
  for (const auto& r : refusals) {
    Error err = driver->UpdateTransportPolicy(Background(), kProfile, r.snapshot, r.generation);
    EXPECT_TRUE(Is(err, r.want)) << r.name << ": " << err.Message();
    sync::MutexLock lock(script.seen->mu);
    // A refused update must change nothing, and the home is the part that would move first: it
    // still is the old relay after each refusal.
    EXPECT_EQ(script.seen->preferredHome, relayRegionID(snapshot.Relays[0].RelayID)) << r.name;
  }

  {
    sync::MutexLock lock(script.seen->mu);
    // Drops the calls of the apply, so that the list compared below holds just what the update
    // caused.
    script.seen->calls.clear();
  }
  ASSERT_FALSE(driver->UpdateTransportPolicy(Background(), kProfile, next, generation));
  EXPECT_EQ(driver->TransportGeneration(), generation) << "the engine kept running";
  {
    sync::MutexLock lock(script.seen->mu);
    // The home moved: the engine's home is reset before the new one is forced.
    EXPECT_EQ(script.seen->calls, (std::vector<std::string>{"relay map without re-STUN", "homeless", "homed"}));
    EXPECT_EQ(static_cast<std::uint32_t>(script.seen->created), engines);
    EXPECT_EQ(script.seen->preferredHome, relayRegionID(second.RelayID));
    EXPECT_TRUE(script.seen->relayMap.Regions.contains(relayRegionID(second.RelayID)));
    EXPECT_TRUE(script.seen->relayMap.Regions.contains(relayRegionID(snapshot.Relays[0].RelayID)));
    // The endpoint control handed over survives the update.
    bool kept = false;
    for (const auto& n : script.seen->networkMap.Peers) {
      // The peer is found by its device ID, and its endpoint list must be exactly the one address
      // given earlier. kept stays false when the peer is missing as well.
      if (n.StableID == peer) kept = n.Endpoints == std::vector<netip::AddrPort>{*netip::ParseAddrPort("192.0.2.10:41820")};
    }
    EXPECT_TRUE(kept);
  }
  // The new home was forced just now, and no frame came from it yet.
  auto runtime = driver->RelayRuntime(clock.Now());
  EXPECT_EQ(runtime.RelayID, second.RelayID);
  EXPECT_EQ(runtime.State, "CONNECTING");
  EXPECT_EQ(crypto::LiveUniqueSecrets(), keysBefore + 2) << "the update shares the installed keys";
  ASSERT_FALSE(driver->Close());
  driver.reset();
  // Neither the close nor the copies made along the way may keep a key. The driver has to be
  // destroyed first, hence the reset.
  EXPECT_EQ(crypto::LiveUniqueSecrets(), keysBefore);
}

TEST_F(DriverTest, AHomeRelayTheEngineRefusesLeavesARelaylessConfiguration) {
  script.refuseHome = true;
  auto driver = newDriver();
  ASSERT_FALSE(driver->Start(Background()));
  // The apply succeeds although the engine refuses the home: a missing relay is not reason enough
  // to go without the tunnel.
  ASSERT_TRUE(driver->Apply(Background(), kProfile, snapshot, {}));
  SignedNetworkSnapshot next = snapshot;
  next.SnapshotRevision++;
  // The policy update, in contrast, reports the refusal, and the engine is left with a
  // configuration that names no relay. The nodes that remain serve STUN alone, and the peers' home
  // region is 0.
  EXPECT_TRUE(Is(driver->UpdateTransportPolicy(Background(), kProfile, next, driver->TransportGeneration()),
                 ErrHomeRelayNotInstalled));
  {
    sync::MutexLock lock(script.seen->mu);
    for (const auto& [id, region] : script.seen->relayMap.Regions) {
      for (const auto& n : region.Nodes) EXPECT_TRUE(n.STUNOnly) << "region " << id;
    }
    for (const auto& n : script.seen->networkMap.Peers) EXPECT_EQ(n.HomeRelayRegion, 0);
  }
  EXPECT_EQ(driver->RelayRuntime(clock.Now()).State, "NONE");
  ASSERT_FALSE(driver->Close());
}

// Needs neither the namespace nor the fixture, since the relay listens on loopback and nothing of
// the host is changed.
TEST(DriverRelayProbe, ProbesASnapshotRelayOverItsSignedIdentity) {
  test::TestCA ca;
  auto relay = test::RelayServer::Start(ca, "127.0.0.1");
  ASSERT_TRUE(relay) << relay.error().Message();
  SnapshotRelay pinned{.RelayID = "40000000-0000-4000-8000-000000000001",
                       .EndpointKind = "IPV4",
                       .Endpoint = "127.0.0.1",
                       .TCPPort = (*relay)->Port(),
                       .UDPPort = 3478,
                       .TLSServerNameOrIP = "127.0.0.1",
                       .CertificateIdentity = (*relay)->LeafSHA256()};
  auto upper = pinned;
  // An upper-case fingerprint must match as well as a lower-case one. The cast is needed because
  // toupper is undefined for negative values, which a plain char can have.
  for (auto& c : upper.CertificateIdentity) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper.TLSVerificationMode = "LEAF_SHA256";
  auto wrong = pinned;
  // Well formed, with 64 hexadecimal digits, but not the relay's certificate, so the refusal comes
  // from the comparison and not from the format.
  wrong.CertificateIdentity = std::string(64, 'a');
  auto byAddress = pinned;
  byAddress.TLSVerificationMode = "WEBPKI_IP";
  byAddress.CertificateIdentity.clear();
  auto unknown = pinned;
  unknown.TLSVerificationMode = "DANE";

  // An empty key is enough: the driver is neither started nor given a snapshot, as probing a relay
  // depends on neither.
  auto driver = NewLinuxNetworkDriver({.LoadTunnelKey = [](const Context&, std::string_view) { return DevicePrivateKey{}; },
                                       .clock = &SystemClockInstance()});
  ASSERT_TRUE(driver);
  for (const auto& r : {pinned, upper}) {
    auto rtt = (*driver)->ProbeRelay(Background(), r);
    ASSERT_TRUE(rtt) << rtt.error().Message();
    EXPECT_GT(*rtt, Duration::zero());
  }
  EXPECT_TRUE(Is((*driver)->ProbeRelay(Background(), wrong).error(), ErrSnapshotInvalid));
  EXPECT_TRUE(Is((*driver)->ProbeRelay(Background(), unknown).error(), ErrRelayTLSModeUnsupported));
  // A fixed address the authorities vouch for: the test CA here, and not
  // the system's.
  EXPECT_TRUE(probeSignedRelay(Background(), byAddress, SystemClockInstance(), ca.cert_path().string()));
  // The same relay and the same mode as in the line before. The driver's probe is not given the
  // test authority's file, so a certificate signed by it has to be refused.
  EXPECT_FALSE((*driver)->ProbeRelay(Background(), byAddress));
}

}  // namespace
}  // namespace qb::desktop::service
