// Port probing on real sockets, and the firewall rules of an owner in a
// real nftables table, read back with the nft tool.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include <gtest/gtest.h>

#include "gamehost/running/platform/adapter.h"
#include "gamehost/running/platform/adapter_internal.h"
#include "platform/system_account.h"
#include "support/run_command.h"
#include "support/run_mark.h"

namespace qb::gamehost::hostplatform {
namespace {

// A socket of the protocol bound to 0.0.0.0:port (0: any free port), or -1.
int bindPort(int type, std::uint16_t port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || (type == SOCK_STREAM && ::listen(fd, 1))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t portOf(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// A listener on a free TCP port q whose neighbour q-1 is free too on both
// protocols, for a bundle based at q-1.
int takenAfterFreeBase(std::uint16_t& base) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int taken = bindPort(SOCK_STREAM, 0);
    std::uint16_t q = portOf(taken);
    int probe_tcp = q > 1025 ? bindPort(SOCK_STREAM, q - 1) : -1;
    int probe_udp = q > 1025 ? bindPort(SOCK_DGRAM, q - 1) : -1;
    bool free = probe_tcp >= 0 && probe_udp >= 0;
    if (probe_tcp >= 0) ::close(probe_tcp);
    if (probe_udp >= 0) ::close(probe_udp);
    if (free) {
      base = q - 1;
      return taken;
    }
    ::close(taken);
  }
  return -1;
}

class PortsTest : public ::testing::Test {
 protected:
  std::unique_ptr<runtime::NativeAdapter> adapter_ = CurrentForLocalDesktopWithConsoleHelper("", SystemClockInstance());
  Context ctx_;
};

TEST_F(PortsTest, ProbeHoldsEveryPortUntilClosed) {
  std::uint16_t base = 0;
  int neighbour = takenAfterFreeBase(base);
  ASSERT_GE(neighbour, 0);
  ::close(neighbour);
  auto bundle = runtime::BuildPortBundle(base, {{"GAME", "UDP", 0}, {"QUERY", "TCP", 0}, {"RCON", "TCP", 1}});
  ASSERT_TRUE(bundle) << bundle.error().Message();

  auto guard = adapter_->ProbePortBundle(ctx_, *bundle);
  ASSERT_TRUE(guard) << guard.error().Message();
  EXPECT_LT(bindPort(SOCK_DGRAM, base), 0);
  EXPECT_LT(bindPort(SOCK_STREAM, base + 1), 0);

  EXPECT_FALSE((*guard)->Close());
  EXPECT_FALSE((*guard)->Close());
  for (auto [type, port] : {std::pair{SOCK_DGRAM, base}, {SOCK_STREAM, base}, {SOCK_STREAM, base + 1}}) {
    int fd = bindPort(type, static_cast<std::uint16_t>(port));
    EXPECT_GE(fd, 0) << port;
    if (fd >= 0) ::close(fd);
  }
}

TEST_F(PortsTest, ATakenPortFailsTheProbeAndFreesTheOthers) {
  std::uint16_t base = 0;
  int taken = takenAfterFreeBase(base);
  ASSERT_GE(taken, 0);
  auto bundle = runtime::BuildPortBundle(base, {{"GAME", "TCP", 0}, {"RCON", "TCP", 1}});
  ASSERT_TRUE(bundle);
  auto refused = adapter_->ProbePortBundle(ctx_, *bundle);
  ::close(taken);
  ASSERT_FALSE(refused);
  int first = bindPort(SOCK_STREAM, base);
  EXPECT_GE(first, 0) << "the first port stayed held";
  if (first >= 0) ::close(first);

  runtime::PortBundle tampered = *bundle;
  tampered.Leases[0].ListenPort += 2;
  EXPECT_FALSE(adapter_->ProbePortBundle(ctx_, tampered));
}

TEST_F(PortsTest, FirewallRulesLiveInTheOwnersTableUntilRemoved) {
  const std::string instance = "0f1c3a52-8d4e-4b7a-9c2d-" + std::to_string(100000000000 + ::getpid());
  auto bundle = runtime::BuildPortBundle(
      27015, {{"GAME", "UDP", 0, "PUBLIC"}, {"QUERY", "UDP", 1, "PUBLIC"}, {"RCON", "TCP", 2, "PUBLIC"}});
  ASSERT_TRUE(bundle);
  auto owner = runtime::FirewallOwnershipFor(instance, *bundle);
  ASSERT_TRUE(owner);
  const std::string table = firewallTableName(owner->Marker);
  struct Cleanup {
    std::string table, account;
    ~Cleanup() {
      test::RunCommand("nft delete table inet " + table + " 2>/dev/null");
      (void)qb::platform::RemoveSystemAccount(Background(), account, ::qb::platform::NoRecordedFolders);
    }
  } cleanup{table, instanceAccountName(instance)};

  // Rules name the instance's account: without one there is nothing to own.
  auto unprepared = adapter_->ApplyFirewall(ctx_, *bundle, *owner);
  ASSERT_FALSE(unprepared);
  EXPECT_TRUE(Is(unprepared.error(), ErrFirewallUnavailable));
  ASSERT_TRUE(adapter_->PrepareIdentity(ctx_, instance));
  auto account = qb::platform::LookupSystemAccount(instanceAccountName(instance)).value();

  auto applied = adapter_->ApplyFirewall(ctx_, *bundle, *owner);
  ASSERT_TRUE(applied) << applied.error().Message();
  std::string prefix = "QuillBrook-" + owner->Marker + "-" + owner->ExpectedHash.substr(0, 16) + "-";
  EXPECT_EQ(applied->OpaqueID, prefix + "00;" + prefix + "01;" + prefix + "02");
  auto [rc, listed] = test::RunCommand("nft list table inet " + table);
  ASSERT_EQ(rc, 0) << listed;
  // Leases in canonical order: TCP 27017, then UDP 27015 and 27016.
  EXPECT_NE(listed.find("tcp dport 27017 counter packets 0 bytes 0 accept comment \"" + prefix + "00\""),
            std::string::npos)
      << listed;
  EXPECT_NE(listed.find("udp dport 27016"), std::string::npos) << listed;
  EXPECT_NE(listed.find("meta skuid " + std::to_string(account.UID) + " udp sport 27015"), std::string::npos)
      << listed;

  // Applying again replaces the rules rather than adding a second set.
  ASSERT_TRUE(adapter_->ApplyFirewall(ctx_, *bundle, *owner));
  listed = test::RunCommand("nft list table inet " + table).second;
  EXPECT_EQ(listed.find("udp dport 27016"), listed.rfind("udp dport 27016")) << listed;

  // A record naming another owner's rule removes nothing.
  runtime::FirewallOwnership foreign = *applied;
  foreign.OpaqueID = prefix + "00;QuillBrook-qb-other-0123456789abcdef-01";
  EXPECT_TRUE(Is(adapter_->RemoveFirewall(ctx_, foreign), ErrFirewallOwnerChanged));
  EXPECT_EQ(test::RunCommand("nft list table inet " + table).first, 0);

  ASSERT_FALSE(adapter_->RemoveFirewall(ctx_, *applied));
  EXPECT_NE(test::RunCommand("nft list table inet " + table + " 2>/dev/null").first, 0);
  // Removal repeats without error.
  EXPECT_FALSE(adapter_->RemoveFirewall(ctx_, *applied));

  struct Case {
    std::string marker;
    std::string hash;
    Error want;
  } cases[] = {
      {"short", owner->ExpectedHash, ErrFirewallIncomplete},
      {owner->Marker, owner->ExpectedHash.substr(1), ErrFirewallIncomplete},
      {owner->Marker + "_x", owner->ExpectedHash, ErrFirewallCharacter},
      {owner->Marker, std::string(64, 'A'), ErrFirewallCharacter},
  };
  for (const Case& c : cases) {
    runtime::FirewallOwnership bad = *owner;
    bad.Marker = c.marker;
    bad.ExpectedHash = c.hash;
    auto r = adapter_->ApplyFirewall(ctx_, *bundle, bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), c.want)) << c.marker << " " << r.error().Message();
  }

  runtime::FirewallOwnership recorded = *owner;
  recorded.OpaqueID = prefix + "00;QuillBrook-qb-other-0123456789abcdef-01";
  EXPECT_TRUE(Is(adapter_->RemoveFirewall(ctx_, recorded), ErrFirewallOwnerChanged));
  recorded.OpaqueID = prefix + "00=evil";
  EXPECT_TRUE(Is(adapter_->RemoveFirewall(ctx_, recorded), ErrFirewallOwnerChanged));
  recorded.OpaqueID.clear();
  EXPECT_TRUE(Is(adapter_->RemoveFirewall(ctx_, recorded), ErrFirewallOwnershipUnavailable));
}

// The input rules each exposure writes for the fixture's port, GAME on UDP
// 2456: only a public port is admitted from every interface; a room port
// from the overlay's devices and loopback, a local one from loopback, each
// dropped from every other. A value no manifest gives (none, or another
// word) is refused with the bundle, and were one written it would stay on
// loopback.
TEST(FirewallRuleset, EachExposureOpensThePortOnlyAsFarAsItSays) {
  const std::string accept = " udp dport 2456 counter accept comment \"rule-0\"\n";
  const std::string drop = "  udp dport 2456 counter drop comment \"rule-0\"\n";
  const std::string local = "  iifname \"lo\"" + accept + drop;
  struct Case {
    std::string exposure;
    std::string input;  // the input chain's rules
    bool valid;         // the bundle takes the exposure
  } cases[] = {
      {"PUBLIC", " " + accept, true},
      {"ROOM", "  iifname \"lo\"" + accept + "  iifname \"QuillBrook\"" + accept + "  iifname \"QuillBrook-2\"" + accept + drop,
       true},
      {"INSTANCE_LOCAL", local, true},
      {"", local, false},
      {"LAN", local, false},
      {"public", local, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exposure);
    runtime::PortBundle bundle = *runtime::BuildPortBundle(2456, {{"GAME", "UDP", 0}});
    bundle.Leases[0].Exposure = c.exposure;
    EXPECT_EQ(!bundle.Validate(), c.valid);
    auto owner = runtime::FirewallOwnershipFor("inst-1", *runtime::BuildPortBundle(2456, {{"GAME", "UDP", 0}}));
    ASSERT_TRUE(owner);
    EXPECT_EQ(!validateFirewallOwnership(bundle, *owner), c.valid);
    const std::string rules = firewallRuleset(bundle, {"rule-0"}, 1234);
    EXPECT_EQ(rules, "chain input {\n  type filter hook input priority filter - 5; policy accept;\n" + c.input +
                         "}\nchain output {\n  type filter hook output priority filter - 5; policy accept;\n"
                         "  meta skuid 1234 udp sport 2456 counter accept comment \"rule-0\"\n}\n");
  }
}

// A port kept to the room is admitted from the tunnel device and loopback
// only, one kept to this host from loopback only: a datagram arriving over
// another interface (a veth from a namespace of the test's own) hits the
// drop rule, while a public port's accept rule counts it.
TEST_F(PortsTest, RoomAndLocalPortsAreAdmittedOnlyOnTheirInterfaces) {
  // The instance's firewall table and account, the namespace, the link and
  // the host's /30 (one of the 32,768 of 10.212.0.0/15, by the process's
  // number) are the machine's: all of this run's own.
  char tail[16];
  std::snprintf(tail, sizeof tail, "%012llx",
                static_cast<unsigned long long>(std::hash<std::string>{}(test::RunMark()) & 0xffffffffffffULL));
  const std::string instance = "0f1c3a52-8d4e-4b7a-9c2d-" + std::string(tail);
  auto bundle = runtime::BuildPortBundle(
      27115, {{"GAME", "UDP", 0, "ROOM"}, {"QUERY", "UDP", 1, "PUBLIC"}, {"RCON", "UDP", 2, "INSTANCE_LOCAL"}});
  ASSERT_TRUE(bundle) << bundle.error().Message();
  auto owner = runtime::FirewallOwnershipFor(instance, *bundle);
  ASSERT_TRUE(owner);
  const std::string table = firewallTableName(owner->Marker);
  const std::string ns = "qbfw" + test::RunMark();
  const std::string veth = "qbfw" + test::RunMark();
  const unsigned block = (static_cast<unsigned>(::getpid()) % 32768) * 4;
  const std::string net = "10." + std::to_string(212 + (block >> 16)) + "." + std::to_string((block >> 8) & 255) + ".";
  const std::string host_ip = net + std::to_string((block & 255) + 1);
  struct Cleanup {
    std::string table, account, ns, veth;
    ~Cleanup() {
      test::RunCommand("nft delete table inet " + table + " 2>/dev/null");
      test::RunCommand("ip link del " + veth + " 2>/dev/null; ip netns del " + ns + " 2>/dev/null");
      (void)qb::platform::RemoveSystemAccount(Background(), account, ::qb::platform::NoRecordedFolders);
    }
  } cleanup{table, instanceAccountName(instance), ns, veth};
  ASSERT_TRUE(adapter_->PrepareIdentity(ctx_, instance));
  auto applied = adapter_->ApplyFirewall(ctx_, *bundle, *owner);
  ASSERT_TRUE(applied) << applied.error().Message();
  std::string prefix = "QuillBrook-" + owner->Marker + "-" + owner->ExpectedHash.substr(0, 16) + "-";
  auto listed = test::RunCommand("nft list table inet " + table).second;
  for (std::string want : {"iifname \"lo\" udp dport 27115 counter packets 0 bytes 0 accept",
                           "iifname \"QuillBrook\" udp dport 27115 counter packets 0 bytes 0 accept",
                           "iifname \"QuillBrook-2\" udp dport 27115 counter packets 0 bytes 0 accept",
                           "iifname \"lo\" udp dport 27117 counter packets 0 bytes 0 accept"}) {
    EXPECT_NE(listed.find(want), std::string::npos) << want << "\n" << listed;
  }
  EXPECT_EQ(listed.find("QuillBrook\" udp dport 27117"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("udp dport 27116 counter packets 0 bytes 0 drop"), std::string::npos) << listed;

  std::string setup = "ip netns add " + ns + " && ip link add " + veth + " type veth peer name eth0 netns " + ns +
                      " && ip addr add " + host_ip + "/30 dev " + veth + " && ip link set " + veth + " up" +
                      " && ip -n " + ns + " addr add " + net + std::to_string((block & 255) + 2) + "/30 dev eth0 && ip -n " + ns +
                      " link set eth0 up";
  auto [rc, out] = test::RunCommand(setup + " 2>&1");
  ASSERT_EQ(rc, 0) << out;
  std::string send = "ip netns exec " + ns +
                     " python3 -c 'import socket,sys; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
                     "[s.sendto(b\"x\", (sys.argv[1], int(p))) for p in sys.argv[2:]]' " +
                     host_ip + " 27115 27116 27117";
  // The counters move as the kernel takes the datagrams off the veth.
  auto counted = [&](const std::string& rule) {
    for (int i = 0; i < 200; ++i) {
      listed = test::RunCommand("nft list table inet " + table).second;
      if (listed.find(rule) != std::string::npos) return true;
      ::usleep(50000);
    }
    return false;
  };
  ASSERT_EQ(test::RunCommand(send + " 2>&1").first, 0);
  EXPECT_TRUE(counted("udp dport 27115 counter packets 1 bytes 29 drop")) << listed;
  EXPECT_TRUE(counted("udp dport 27116 counter packets 1 bytes 29 accept")) << listed;
  EXPECT_TRUE(counted("udp dport 27117 counter packets 1 bytes 29 drop")) << listed;
  EXPECT_NE(listed.find("iifname \"QuillBrook\" udp dport 27115 counter packets 0 bytes 0 accept"), std::string::npos)
      << listed;
  ASSERT_FALSE(adapter_->RemoveFirewall(ctx_, *applied));
}

}  // namespace
}  // namespace qb::gamehost::hostplatform
