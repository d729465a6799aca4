// The public port check's temporary rules in a real nftables table, inside a
// network namespace the test makes, read back with the nft tool and proven
// by the kernel's own counters.
#include "gamehost/running/platform/preflight_firewall.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/time/clock.h"
#include "platform/nftables.h"
#include "support/netns.h"
#include "support/run_command.h"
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

}  // namespace
}  // namespace qb::gamehost::hostplatform
