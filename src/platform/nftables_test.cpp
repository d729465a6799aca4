#include "platform/nftables.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "platform/nftables_linux.h"
#include "support/run_command.h"
#include "support/run_mark.h"

namespace qb::platform {
namespace {

// A table of this test's own, removed by the nft tool even when the test
// fails half way.
class ScratchTable {
 public:
  ScratchTable() {
    static std::atomic<int> counter{0};
    table_.name = "qbtest_nft_" + test::RunMark() + "_" + std::to_string(counter++);
  }
  ~ScratchTable() { test::RunCommand("nft delete table inet " + table_.name + " 2>/dev/null"); }
  const NftTable& table() const { return table_; }
  // The table as the nft tool prints it: an independent reader of what the
  // kernel holds.
  std::pair<int, std::string> listed() const { return test::RunCommand("nft list table inet " + table_.name); }

 private:
  NftTable table_;
};

constexpr std::string_view kInput =
    "chain input {\n"
    "  type filter hook input priority 0; policy accept;\n"
    "  udp dport 27015 counter accept\n"
    "}\n";

TEST(Nftables, ApplyListReplaceDelete) {
  ASSERT_FALSE(NftablesAvailable());
  ScratchTable scratch;
  ASSERT_FALSE(ApplyNftTable(scratch.table(), kInput));
  auto [rc, text] = scratch.listed();
  ASSERT_EQ(rc, 0) << text;
  EXPECT_NE(text.find("udp dport 27015"), std::string::npos) << text;

  auto listed = ListNftTable(scratch.table());
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_NE(listed->find("udp dport 27015"), std::string::npos) << *listed;
  auto json = ListNftTable(scratch.table(), true);
  ASSERT_TRUE(json) << json.error().Message();
  EXPECT_NE(json->find("\"nftables\""), std::string::npos) << *json;

  // A second apply replaces: the old rule and chain are gone.
  ASSERT_FALSE(ApplyNftTable(scratch.table(),
                             "chain output {\n  type filter hook output priority 0; policy accept;\n"
                             "  tcp dport 25575 drop\n}\n"));
  std::tie(rc, text) = scratch.listed();
  EXPECT_EQ(text.find("27015"), std::string::npos) << text;
  EXPECT_NE(text.find("tcp dport 25575 drop"), std::string::npos) << text;

  auto names = ListNftTableNames(NftFamily::Inet, "qbtest_nft_" + test::RunMark());
  ASSERT_TRUE(names);
  EXPECT_NE(std::find(names->begin(), names->end(), scratch.table().name), names->end());

  ASSERT_FALSE(DeleteNftTable(scratch.table()));
  EXPECT_NE(scratch.listed().first, 0);
  // Removal repeats without error; listing an absent table names the cause.
  EXPECT_FALSE(DeleteNftTable(scratch.table()));
  auto absent = ListNftTable(scratch.table());
  ASSERT_FALSE(absent);
  EXPECT_TRUE(Is(absent.error(), ErrNftTableAbsent)) << absent.error().Message();
}

TEST(Nftables, FailedApplyKeepsThePreviousRuleset) {
  ScratchTable scratch;
  ASSERT_FALSE(ApplyNftTable(scratch.table(), kInput));
  // The second rule is wrong, so the kernel must take none of the batch: the
  // table's old content stays and the good first rule never appears.
  Error err = ApplyNftTable(scratch.table(),
                            "chain input {\n  type filter hook input priority 0;\n"
                            "  tcp dport 80 accept\n  tcp dport 99999 accept\n}\n");
  ASSERT_TRUE(err);
  EXPECT_FALSE(Is(err, ErrNftablesUnavailable)) << err.Message();
  EXPECT_NE(err.Message().find(scratch.table().name), std::string::npos) << err.Message();
  auto [rc, text] = scratch.listed();
  ASSERT_EQ(rc, 0) << text;
  EXPECT_NE(text.find("udp dport 27015"), std::string::npos) << text;
  EXPECT_EQ(text.find("tcp dport 80"), std::string::npos) << text;
}

TEST(Nftables, RefusesWhatCouldReachOtherTables) {
  ScratchTable scratch;
  struct Case {
    std::string name;
    std::string body;
  };
  const Case cases[] = {
      {"", "chain c {}"},
      {"9starts_with_digit", "chain c {}"},
      {"has space", "chain c {}"},
      {"semi;colon", "chain c {}"},
      {std::string(65, 'a'), "chain c {}"},
      {scratch.table().name, "}\ntable inet other {\nchain c {}"},
      {scratch.table().name, "chain c {"},
      {scratch.table().name, "chain c { comment \"open }"},
  };
  for (const Case& c : cases) {
    NftTable table{NftFamily::Inet, c.name};
    Error err = ApplyNftTable(table, c.body);
    EXPECT_TRUE(Is(err, ErrNftInvalidTable)) << c.name << " / " << c.body;
  }
  EXPECT_NE(scratch.listed().first, 0) << "nothing was sent";
  // Braces inside a quoted comment are text, not structure.
  EXPECT_FALSE(ApplyNftTable(scratch.table(), "chain c { comment \"a } b\"; }"));
}

// Without the right to change the ruleset (here: a child that gave up root),
// every call names nftables as unavailable instead of pretending it worked.
TEST(Nftables, UnavailableIsNamed) {
  ScratchTable scratch;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
    if (!Is(NftablesAvailable(), ErrNftablesUnavailable)) ::_exit(11);
    if (!Is(ApplyNftTable(scratch.table(), kInput), ErrNftablesUnavailable)) ::_exit(12);
    if (!Is(DeleteNftTable(scratch.table()), ErrNftablesUnavailable)) ::_exit(13);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(scratch.listed().first, 0);
}

// Runs body in a child in a network namespace of its own, so that the
// foreign tables it makes touch no other ruleset; the child's failures come
// back as its output.
void inOwnNetworkNamespace(std::string (*body)()) {
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipefd[0]);
    std::string failures = ::unshare(CLONE_NEWNET) == 0 ? body() : "unshare -n failed";
    (void)!::write(pipefd[1], failures.data(), failures.size());
    ::_exit(failures.empty() ? 0 : 1);
  }
  ::close(pipefd[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
}

// A table of the service's name that another owner made is neither replaced
// nor removed; the service's own tables carry its mark and are.
TEST(Nftables, AForeignTableOfTheServicesNameIsRefused) {
  inOwnNetworkNamespace([] {
    std::string failures;
    auto expect = [&](bool ok, const std::string& what) {
      if (!ok) failures += what + "\n";
    };
    auto [rc, out] = test::RunCommand(
        "nft 'add table inet quillbrook_fw; add chain inet quillbrook_fw input "
        "{ type filter hook input priority 0; policy accept; }; "
        "add rule inet quillbrook_fw input tcp dport 22 accept'");
    expect(rc == 0, "make the foreign table: " + out);
    const NftTable theirs{NftFamily::Inet, "quillbrook_fw"};
    Error applied = ApplyNftTable(theirs, kInput);
    expect(Is(applied, ErrNftForeignTable), "apply over a foreign table: " + applied.Message());
    Error deleted = DeleteNftTable(theirs);
    expect(Is(deleted, ErrNftForeignTable), "delete a foreign table: " + deleted.Message());
    std::tie(rc, out) = test::RunCommand("nft list table inet quillbrook_fw");
    expect(rc == 0 && out.find("tcp dport 22 accept") != std::string::npos &&
               out.find("27015") == std::string::npos,
           "the foreign table stays as it was: " + out);
    // A comment of another text is no mark of ours.
    std::tie(rc, out) = test::RunCommand("nft 'add table inet quillbrook_c { comment \"owned by someone\"; }'");
    expect(rc == 0, "make the commented table: " + out);
    expect(Is(ApplyNftTable({NftFamily::Inet, "quillbrook_c"}, kInput), ErrNftForeignTable),
           "apply over a commented table");

    // A table an earlier version made, before tables carried the mark, is
    // known by its rules' names when its owner gives their mark; one rule
    // of another name, or no rule at all, leaves it foreign.
    std::tie(rc, out) = test::RunCommand(
        "nft 'add table inet quillbrook_old; add chain inet quillbrook_old input "
        "{ type filter hook input priority 0; policy accept; }; "
        "add rule inet quillbrook_old input udp dport 27015 counter accept comment \"QuillBrook-m1-00-00\"; "
        "add table inet quillbrook_mixed; add chain inet quillbrook_mixed input "
        "{ type filter hook input priority 0; policy accept; }; "
        "add rule inet quillbrook_mixed input udp dport 27015 accept comment \"QuillBrook-m1-00-00\"; "
        "add rule inet quillbrook_mixed input tcp dport 22 accept; "
        "add table inet quillbrook_empty'");
    expect(rc == 0, "make the earlier tables: " + out);
    NftTable earlier{NftFamily::Inet, "quillbrook_old"};
    earlier.legacyRuleMark = "QuillBrook-m1-";
    expect(Is(ApplyNftTable({NftFamily::Inet, "quillbrook_old"}, kInput), ErrNftForeignTable),
           "an earlier table without its owner's rule mark");
    Error adopted = ApplyNftTable(earlier, kInput);
    expect(!adopted, "replace an earlier table of ours: " + adopted.Message());
    for (const char* name : {"quillbrook_mixed", "quillbrook_empty"}) {
      NftTable other{NftFamily::Inet, name};
      other.legacyRuleMark = "QuillBrook-m1-";
      expect(Is(DeleteNftTable(other), ErrNftForeignTable), std::string("remove ") + name);
    }

    const NftTable ours{NftFamily::Inet, "quillbrook_ours"};
    Error first = ApplyNftTable(ours, kInput);
    expect(!first, "apply a new table: " + first.Message());
    std::tie(rc, out) = test::RunCommand("nft list table inet quillbrook_ours");
    expect(out.find("comment \"owned by QuillBrookService\"") != std::string::npos, "our table is marked: " + out);
    Error again = ApplyNftTable(ours, kInput);
    expect(!again, "replace our own table: " + again.Message());
    Error removed = DeleteNftTable(ours);
    expect(!removed, "remove our own table: " + removed.Message());
    return failures;
  });
}

// Whether a table is there is read from the kernel's table list by family
// and name: a table of ours in each family is found and removed, and one of
// the same name in another family is neither taken for it nor touched.
TEST(Nftables, TablesAreKnownByFamilyAndName) {
  inOwnNetworkNamespace([] {
    std::string failures;
    auto expect = [&](bool ok, const std::string& what) {
      if (!ok) failures += what + "\n";
    };
    const std::pair<NftFamily, const char*> families[] = {
        {NftFamily::Inet, "inet"}, {NftFamily::IPv4, "ip"},       {NftFamily::IPv6, "ip6"},
        {NftFamily::Arp, "arp"},   {NftFamily::Bridge, "bridge"}, {NftFamily::Netdev, "netdev"},
    };
    for (const auto& [family, keyword] : families) {
      const std::string kw = keyword;
      // Ours in this family, a foreign one of the same name in the family
      // listed next (ip for inet).
      const std::string other = kw == "ip" ? "ip6" : "ip";
      auto [rc, out] = test::RunCommand("nft 'add table " + kw + " quillbrook_fam { comment \"" +
                                        std::string(kNftOwnerMark) + "\"; }; add table " + other +
                                        " quillbrook_fam'");
      expect(rc == 0, "make the tables of " + kw + ": " + out);
      Error removed = DeleteNftTable({family, "quillbrook_fam"});
      expect(!removed, "remove ours in " + kw + ": " + removed.Message());
      expect(test::RunCommand("nft list table " + kw + " quillbrook_fam").first != 0, "ours in " + kw + " is gone");
      std::tie(rc, out) = test::RunCommand("nft list table " + other + " quillbrook_fam");
      expect(rc == 0, "the other family's table stays (" + other + "): " + out);
      // Absent from this family now, so removing it again is no error.
      Error again = DeleteNftTable({family, "quillbrook_fam"});
      expect(!again, "remove the absent table of " + kw + " again: " + again.Message());
      test::RunCommand("nft delete table " + other + " quillbrook_fam");
    }
    // The foreign one is still refused in its own family.
    auto [rc, out] = test::RunCommand("nft add table ip quillbrook_fam");
    expect(rc == 0, "make the foreign ip table: " + out);
    expect(Is(DeleteNftTable({NftFamily::IPv4, "quillbrook_fam"}), ErrNftForeignTable), "the foreign ip table");
    return failures;
  });
}

// Another table's base chain at the same hook that drops what ours admits
// is reported; drops elsewhere, of other ports, or in our table are not.
TEST(Nftables, ForeignDropsOfTheAdmittedPortsAreReported) {
  inOwnNetworkNamespace([] {
    std::string failures;
    auto expect = [&](bool ok, const std::string& what) {
      if (!ok) failures += what + "\n";
    };
    const NftTable ours{NftFamily::Inet, "quillbrook_ours"};
    Error applied = ApplyNftTable(ours, kInput);
    expect(!applied, "apply: " + applied.Message());
    auto none = FindForeignNftDrops(ours, "input", {27015});
    expect(none && none->empty(), "nothing foreign yet: " + (none ? DescribeNftDrops(*none) : none.error().Message()));
    auto [rc, out] = test::RunCommand(
        "nft 'add table inet guard; "
        "add chain inet guard in { type filter hook input priority 10; policy drop; }; "
        "add rule inet guard in ct state established,related accept; "
        "add rule inet guard in iifname lo accept; "
        "add chain inet guard out { type filter hook output priority 0; policy drop; }; "
        "add table ip other; "
        "add chain ip other c { type filter hook input priority 0; policy accept; }; "
        "add rule ip other c udp dport 1000-2000 drop; "
        "add rule ip other c ip saddr 10.0.0.1 drop; "
        "add rule ip other c udp dport { 80, 27015 } drop; "
        "add rule ip other c udp dport 27015 accept; "
        "add chain ip other regular; add rule ip other regular udp dport 27015 drop; "
        "add table ip allowing; "
        "add chain ip allowing c { type filter hook input priority 5; policy drop; }; "
        "add rule ip allowing c udp dport 27015 accept; "
        "add table ip jumping; "
        "add chain ip jumping c { type filter hook input priority 6; policy drop; }; "
        "add chain ip jumping user; add rule ip jumping user udp dport 27015 accept; "
        "add rule ip jumping c iifname eth0 jump user'");
    expect(rc == 0, "make the foreign tables: " + out);
    auto drops = FindForeignNftDrops(ours, "input", {27015});
    expect(static_cast<bool>(drops), "list: " + (drops ? std::string() : drops.error().Message()));
    if (drops) {
      const std::string text = DescribeNftDrops(*drops);
      // The policy after conditional accepts still drops a new packet; the
      // set rule drops it before the rule that would accept it.
      expect(drops->size() == 2, "two drops: " + text);
      expect(text.find("table inet guard chain in: policy drop") != std::string::npos, "the drop policy: " + text);
      expect(text.find("table ip other chain c: rule") != std::string::npos, "the drop rule: " + text);
      expect(text.find("chain out") == std::string::npos && text.find("regular") == std::string::npos,
             "other hooks and regular chains: " + text);
      expect(text.find("allowing") == std::string::npos, "an accept ahead of the policy: " + text);
      expect(text.find("jumping") == std::string::npos, "a fate decided in a jumped-to chain: " + text);
    }
    // For another port the allowing table drops, and so does the jumping
    // one: the chain it jumps to decides nothing for that port, so every
    // packet ends in its policy.
    auto other = FindForeignNftDrops(ours, "input", {443});
    expect(other && other->size() == 3 && DescribeNftDrops(*other).find("allowing") != std::string::npos &&
               DescribeNftDrops(*other).find("table ip jumping chain c: policy drop") != std::string::npos &&
               DescribeNftDrops(*other).find("other") == std::string::npos,
           "for another port the allowing and jumping tables drop, the other table's rules spare it: " +
                                            (other ? DescribeNftDrops(*other) : other.error().Message()));
    return failures;
  });
}


// The chains a base chain hands packets to decide as much as the base chain
// itself: each ruleset is loaded alone and its verdict for UDP 27015 read.
TEST(Nftables, ForeignDropsAreFollowedThroughJumpsAndGotos) {
  inOwnNetworkNamespace([] {
  struct ruleset {
    std::string name;
    std::string text;     // the body of `table inet host`
    std::string verdict;  // DescribeNftDrops of the answer
  };
  const std::vector<ruleset> cases = {
      {"an accept for new connections", "chain in { type filter hook input priority 0; policy drop; "
                                        "ct state established,related accept; ct state invalid drop; "
                                        "ct state new udp dport 27015 accept; }",
       ""},
      {"answers only", "chain in { type filter hook input priority 0; policy drop; "
                       "ct state { established, related } accept; }",
       "table inet host chain in: policy drop"},
      {"an accept in a jumped-to chain", "chain user { udp dport 27015 accept; } "
                                         "chain in { type filter hook input priority 0; policy drop; jump user; }",
       ""},
      {"a jumped-to chain that returns", "chain user { udp dport 80 accept; return; udp dport 27015 accept; } "
                                         "chain in { type filter hook input priority 0; policy drop; jump user; }",
       "table inet host chain in: policy drop"},
      {"a drop in a gone-to chain", "chain zone { udp dport 22 accept; reject; } "
                                    "chain in { type filter hook input priority 0; policy accept; goto zone; }",
       "table inet host chain zone: rule"},
      {"a gone-to chain ends in the base chain's policy",
       "chain zone { udp dport 22 accept; } "
       "chain in { type filter hook input priority 0; policy drop; goto zone; udp dport 27015 accept; }",
       "table inet host chain in: policy drop"},
      {"every interface's zone drops", "chain a { reject; } chain b { drop; } "
                                       "chain in { type filter hook input priority 0; policy accept; "
                                       "iifname \"eth9\" goto a; goto b; }",
       "table inet host chain b: rule"},
      {"one interface's zone admits", "chain a { accept; } chain b { drop; } "
                                      "chain in { type filter hook input priority 0; policy accept; "
                                      "iifname \"eth9\" goto a; goto b; }",
       ""},
      {"addresses that are not local go", "chain notlocal { fib daddr type local return; drop; } "
                                          "chain in { type filter hook input priority 0; policy accept; "
                                          "jump notlocal; meta l4proto icmp accept; udp dport 27015 drop; }",
       "table inet host chain in: rule"},
      {"ICMP only", "chain in { type filter hook input priority 0; policy drop; meta l4proto { icmp, ipv6-icmp } accept; }",
       "table inet host chain in: policy drop"},
      {"a verdict map cannot be told", "chain in { type filter hook input priority 0; policy drop; "
                                       "udp dport vmap { 27015 : accept }; }",
       ""},
  };
    std::string failures;
    const NftTable ours{NftFamily::Inet, "quillbrook_ours"};
    for (const ruleset& c : cases) {
      // On one line every chain's block ("...; }") ends with a semicolon too.
      std::string body = c.text;
      for (auto at = body.find("; }"); at != std::string::npos; at = body.find("; }", at + 4)) {
        body.insert(at + 3, ";");
      }
      if (!body.starts_with("table ")) body = "table inet host { " + body + " }";
      for (auto at = body.find("} }"); at != std::string::npos; at = body.find("} }", at)) body.replace(at, 3, "};\n}");
      auto [rc, out] = test::RunCommand("nft '" + body + "'");
      if (rc != 0) {
        failures += c.name + ": load: " + out + "\n";
        continue;
      }
      auto drops = FindForeignNftDrops(ours, "input", {27015});
      const std::string text = drops ? DescribeNftDrops(*drops) : "error: " + drops.error().Message();
      const bool ok = c.verdict.empty() ? text.empty() : text.rfind(c.verdict, 0) == 0;
      if (!ok) failures += c.name + ": \"" + text + "\", expected \"" + c.verdict + "\"\n";
      (void)test::RunCommand("nft delete table inet host");
    }
    // A rule of the other protocol decides nothing for the port.
    auto [rc, out] = test::RunCommand(
        "nft 'table inet host { chain in { type filter hook input priority 0; policy drop; "
        "tcp dport 27015 accept; meta l4proto udp udp dport 27016 accept; }; }'");
    if (rc != 0) failures += "protocols: load: " + out + "\n";
    struct port {
      NftPort port;
      bool dropped;
    };
    for (const port& p : {port{{"tcp", 27015}, false}, port{{"udp", 27015}, true}, port{{"udp", 27016}, false},
                          port{{"tcp", 27016}, true}, port{{27015}, false}}) {
      auto drops = FindForeignNftDrops(ours, "input", {p.port});
      if (!drops || drops->empty() == p.dropped) {
        failures += "protocols: " + p.port.protocol + " " + std::to_string(p.port.port) + ": " +
                    (drops ? DescribeNftDrops(*drops) : drops.error().Message()) + "\n";
      }
    }
    if (FindForeignNftDrops(ours, "input", {{"sctp", 1}})) failures += "protocols: sctp is refused\n";
    return failures;
  });
}

// The verdict on one probe whose address and link are known: rules that
// ask for what is known decide, and a rule whose outcome depends on what is
// not known decides only where both outcomes end alike. Each ruleset is
// loaded alone; the probe is UDP 27015 (or TCP 27016, opening with a SYN)
// from 10.77.0.2 to 10.77.0.1 over eth1.
TEST(Nftables, TheVerdictOnAProbeFollowsWhatIsKnownOfIt) {
  inOwnNetworkNamespace([] {
    struct ruleset {
      std::string name;
      std::string text;     // the body of `table inet host`, or whole tables
      std::string verdict;  // DescribeNftVerdict's answer begins with it
      std::string protocol = "udp";
      // What else is known of the probe: the route back, the way up.
      std::function<void(NftInbound&)> shape = nullptr;
      // A named limit whose item is taken out of nft's listing before the
      // walk reads it.
      std::string unlisted;
    };
    const std::string in = "chain in { type filter hook input priority 0; ";
    const auto routeBack = [](NftInbound& p) { p.routeBack = true; };
    const auto routeBackAnyMark = [](NftInbound& p) { p.routeBack = p.routeBackAnyMark = true; };
    const auto laterHop = [](NftInbound& p) { p.routeBack = p.routeBackFirstElsewhere = true; };
    // eth1 is a bridge, the probe came up through its port eth0 (tagged:
    // under a VLAN device over the bridge).
    const auto bridgePort = [](bool tagged) {
      return [tagged](NftInbound& p) {
        p.linkIsBridge = true;
        p.ways = {{NftHop{.name = "eth0", .index = 3, .bridge = "eth1", .tagged = tagged}}};
      };
    };
    const auto routingDrop = [](NftInbound& p) {
      p.routing = NftVerdict{NftVerdict::Dropped, "", "", "the kernel's reverse-path filter drops it"};
    };
    const std::string nixosRpfilter =
        "chain rpfilter { type filter hook prerouting priority mangle + 10; policy drop; "
        "meta nfproto ipv4 udp sport . udp dport { 67 . 68, 68 . 67 } accept; "
        "fib saddr . mark . iif oif exists accept; }";
    const std::vector<ruleset> cases = {
        {"nothing", "", "open"},
        {"an accept of the prober's range of addresses",
         in + "policy drop; ip saddr 10.77.0.1-10.77.0.9 accept; }", "open"},
        {"an accept of another range", in + "policy drop; ip saddr 10.77.0.3-10.77.0.9 accept; }",
         "table inet host chain in: policy drop"},
        // The probe is one packet: under any rate, the first of its source,
        // one connection of its key.
        {"a rate limit ahead of a drop of every packet",
         in + "policy accept; limit rate 10/second accept; drop; }", "open"},
        {"a rate limit ahead of an accept of every packet",
         in + "policy accept; limit rate 10/second drop; accept; }", "table inet host chain in: rule "},
        {"a rate limit whose both roads accept", in + "policy accept; limit rate 10/second accept; }", "open"},
        {"a drop over a rate, then the policy's drop", in + "policy drop; limit rate over 10/second accept; }",
         "table inet host chain in: policy drop"},
        {"a byte rate ahead of a drop", in + "policy accept; limit rate 1 kbytes/second accept; drop; }",
         "table inet host chain in: rule "},
        {"a per-source flood limit, then the port's accept",
         "set flood { type ipv4_addr; flags dynamic; timeout 10s; }; " + in +
             "policy drop; udp dport 27015 update @flood { ip saddr limit rate over 200/second burst 50 packets } "
             "counter drop; udp dport 27015 accept; }",
         "open"},
        {"a per-source rate that accepts", "set flood { type ipv4_addr; flags dynamic; timeout 10s; }; " + in +
             "policy drop; udp dport 27015 add @flood { ip saddr limit rate 5/second } accept; }",
         "open"},
        {"a per-source rate that drops under it", "set flood { type ipv4_addr; flags dynamic; timeout 10s; }; " + in +
             "policy accept; update @flood { ip saddr limit rate 5/second } drop; }",
         "table inet host chain in: rule "},
        {"a meter over a rate", in + "policy accept; meter m { ip saddr limit rate over 10/second } drop; }", "open"},
        {"a per-source connection count over none", "set conns { type ipv4_addr; flags dynamic; }; " + in +
             "policy accept; add @conns { ip saddr ct count over 0 } drop; }",
         "table inet host chain in: rule "},
        {"a per-source connection count over three", "set conns { type ipv4_addr; flags dynamic; }; " + in +
             "policy accept; add @conns { ip saddr ct count over 3 } drop; }",
         "open"},
        {"a connection count of the whole rule", in + "policy accept; ct count over 3 drop; }",
         "table inet host chain in: rule "},
        {"a quota not spent, then the policy's drop", in + "policy drop; quota 10 mbytes accept; }", "open"},
        {"a drop over a quota", in + "policy accept; quota over 10 mbytes drop; }", "open"},
        {"a drop of the source port nobody knows, then the port's accept",
         in + "policy drop; udp sport 53 accept; udp dport 27015 accept; }", "open"},
        {"the opening SYN of a TCP probe", in + "policy drop; tcp flags & (fin|syn|rst|ack) == syn tcp dport 27016 accept; }",
         "open", "tcp"},
        {"a TCP rule for packets that are not openings",
         in + "policy accept; tcp flags & (syn|ack) == ack tcp dport 27016 drop; }", "open", "tcp"},
        {"a set of address and port pairs without the probe's",
         "set pairs { type ipv4_addr . inet_service; elements = { 10.77.0.2 . 22 } }; " + in +
             "policy accept; ip saddr . udp dport @pairs drop; }",
         "open"},
        {"a verdict map of the connection state",
         in + "policy drop; ct state vmap { established : accept, related : accept, new : jump fresh }; } "
              "chain fresh { iifname \"eth1\" udp dport 27015 accept; }",
         "open"},
        {"a drop in a later table after a rule that cannot be told",
         "table inet host { " + in + "policy accept; meta mark 0x7 drop; } }\n"
         "table ip later { chain in { type filter hook input priority 5; policy drop; } }",
         "table ip later chain in: policy drop"},
        {"a rule that cannot be told, and nothing dropping after it",
         in + "policy accept; meta mark 0x7 drop; }", "table inet host chain in: rule "},
        {"another chain's drop at another hook", "chain out { type filter hook output priority 0; policy drop; }",
         "open"},
        // Ahead of connection tracking a packet has no connection yet.
        {"an accept of new connections ahead of connection tracking, then the policy's drop",
         "chain pre { type filter hook prerouting priority raw; policy drop; ct state new accept; }",
         "table inet host chain pre: policy drop"},
        {"a drop of invalid packets ahead of connection tracking",
         "chain pre { type filter hook prerouting priority -300; policy accept; ct state invalid drop; }",
         "table inet host chain pre: rule "},
        {"a drop of invalid packets after connection tracking",
         "chain pre { type filter hook prerouting priority -150; policy accept; ct state invalid drop; }", "open"},
        // A named object's listing holds its rate and `over`, which the
        // rule's leaves out.
        {"a named limit over a rate ahead of a drop",
         "limit game_flood { rate over 2000/second; }; " + in +
             "policy accept; udp dport 27015 limit name \"game_flood\" drop; }",
         "open"},
        {"a named rate on an accept, then the policy's drop",
         "limit calm { rate 10/second; }; " + in + "policy drop; udp dport 27015 limit name \"calm\" accept; }", "open"},
        {"a named rate ahead of a drop",
         "limit calm { rate 10/second; }; " + in + "policy accept; limit name \"calm\" drop; }",
         "table inet host chain in: rule "},
        {"a named limit over a rate chosen by the port",
         "limit game_flood { rate over 2000/second; }; " + in +
             "policy accept; limit name udp dport map { 27015 : \"game_flood\" } drop; }",
         "open"},
        {"a named quota not spent, then the policy's drop",
         "quota budget { 10 mbytes; }; " + in + "policy drop; quota name \"budget\" accept; }", "open"},
        {"a named limit that is not listed",
         "limit game_flood { rate over 2000/second; }; " + in +
             "policy accept; udp dport 27015 limit name \"game_flood\" drop; }",
         "table inet host chain in: rule ", "udp", nullptr, "game_flood"},
        // The reverse-path lookup finds the link the route back leaves by.
        {"a reverse-path drop with the route back out of the link",
         "chain pre { type filter hook prerouting priority -150; policy accept; fib saddr . iif oif missing drop; }",
         "open", "udp", routeBack},
        {"a reverse-path drop where the route back is not known",
         "chain pre { type filter hook prerouting priority -150; policy accept; fib saddr . iif oif missing drop; }",
         "table inet host chain pre: rule "},
        {"NixOS's reverse-path filter, no routing rule reading marks", nixosRpfilter, "open", "udp", routeBackAnyMark},
        // A multipath route back by the link as a later hop: a lookup
        // restricted to the link finds it, an unrestricted one the first
        // hop's link, which is not known.
        {"a reverse-path drop restricted to the link, the route back by a later hop",
         "chain pre { type filter hook prerouting priority -150; policy accept; fib saddr . iif oif missing drop; }",
         "open", "udp", laterHop},
        {"a reverse-path drop of another link's lookup, the route back by a later hop",
         "chain pre { type filter hook prerouting priority -150; policy accept; fib saddr oifname != \"eth1\" drop; }",
         "table inet host chain pre: rule ", "udp", laterHop},
        {"a reverse-path drop of another link's lookup, the route back by the first hop",
         "chain pre { type filter hook prerouting priority -150; policy accept; fib saddr oifname != \"eth1\" drop; }",
         "open", "udp", routeBack},
        {"NixOS's reverse-path filter, a routing rule reading marks", nixosRpfilter, "table inet host chain rpfilter: ",
         "udp", routeBack},
        // The kernel routes the packet after prerouting, before input: its
        // reverse-path filter's drop is met between them; on a way that ends
        // below the link, the last device's.
        {"the kernel's routing drop", "", "the kernel's reverse-path filter", "udp", routingDrop},
        {"a prerouting drop ahead of the kernel's routing drop",
         "chain pre { type filter hook prerouting priority -150; policy drop; }",
         "table inet host chain pre: policy drop", "udp", routingDrop},
        {"an input drop after the kernel's routing drop", in + "policy drop; }", "the kernel's reverse-path filter",
         "udp", routingDrop},
        {"the kernel's routing drop after a prerouting rule that cannot be told",
         "chain pre { type filter hook prerouting priority -150; policy accept; meta mark 0x7 drop; }",
         "the kernel's reverse-path filter", "udp", routingDrop},
        {"an input drop after routing that cannot be told", in + "policy drop; }",
         "table inet host chain in: policy drop", "udp",
         [](NftInbound& p) { p.routing = NftVerdict{NftVerdict::Unknown, "", "", "a route back"}; }},
        {"the link's routing drop on a way that ends below it", "", "open", "udp",
         [&](NftInbound& p) {
           routingDrop(p);
           p.ways = {{NftHop{.name = "eth0", .index = 3, .ends = true}}};
         }},
        {"the last device's routing drop on a way that ends below the link", "", "the kernel's reverse-path filter",
         "udp",
         [&](NftInbound& p) {
           NftInbound below;
           routingDrop(below);
           p.ways = {{NftHop{.name = "eth0", .index = 3, .ends = true, .routing = below.routing}}};
         }},
        // A bridge's chains see the frame on its port, its ether type the
        // packet's family's.
        {"a bridge's drop of IPv4 to the port",
         "table bridge filter { chain in { type filter hook input priority 0; policy accept; "
         "ether type ip udp dport 27015 drop; } }",
         "table bridge filter chain in: rule ", "udp", bridgePort(false)},
        {"a bridge's drop of IPv6",
         "table bridge filter { chain in { type filter hook input priority 0; policy accept; ether type ip6 drop; } }",
         "open", "udp", bridgePort(false)},
        {"a bridge's drop of the port's frames",
         "table bridge filter { chain pre { type filter hook prerouting priority 0; policy accept; "
         "iifname \"eth0\" udp dport 27015 drop; } }",
         "table bridge filter chain pre: rule ", "udp", bridgePort(false)},
        {"a bridge's drop of IPv4 frames that carry a VLAN's tag",
         "table bridge filter { chain in { type filter hook input priority 0; policy accept; "
         "ether type ip udp dport 27015 drop; } }",
         "table bridge filter chain in: rule ", "udp", bridgePort(true)},
        // Thousands of rules that each split the road are not walked on
        // the stack without end: the verdict is not told.
        {"three thousand rules of the source port", in + "policy accept; " + [] {
           std::string rules;
           for (int port = 1; port <= 3000; ++port) rules += "udp sport " + std::to_string(port) + " accept; ";
           return rules;
         }() + "}",
         "table inet host chain in: rule "},
    };
    std::string failures;
    const NftTable ours{NftFamily::Inet, "quillbrook_ours"};
    for (const ruleset& c : cases) {
      std::string body = c.text;
      for (auto at = body.find("; }"); at != std::string::npos; at = body.find("; }", at + 4)) body.insert(at + 3, ";");
      if (!body.starts_with("table ")) body = "table inet host { " + body + " }";
      for (auto at = body.find("} }"); at != std::string::npos; at = body.find("} }", at)) body.replace(at, 3, "};\n}");
      auto [rc, out] = test::RunCommand("nft '" + body + "'");
      if (rc != 0) {
        failures += c.name + ": load: " + out + "\n";
      } else {
        NftInbound probe{.protocol = c.protocol,
                         .port = static_cast<std::uint16_t>(c.protocol == "udp" ? 27015 : 27016),
                         .source = *netip::ParseAddr("10.77.0.2"),
                         .destination = *netip::ParseAddr("10.77.0.1"),
                         .link = "eth1",
                         .linkIndex = 7};
        if (c.shape) c.shape(probe);
        Result<std::vector<NftVerdict>> verdicts = InboundNftVerdicts(Context(), ours, {probe});
        if (!c.unlisted.empty()) {
          auto [listed, json] = test::RunCommand("nft -j list ruleset");
          const std::string cut = std::regex_replace(
              json, std::regex("\\{\"limit\": ?\\{\"family\": ?\"[a-z]+\", ?\"name\": ?\"" + c.unlisted + "\"[^}]*\\}\\},?"), "");
          if (listed != 0 || cut == json) failures += c.name + ": no listing of the limit to take out: " + json + "\n";
          verdicts = detail::InboundNftVerdictsOf(cut, "", {}, ours, {probe});
        }
        const std::string text = verdicts ? DescribeNftVerdict(verdicts->front()) : "error: " + verdicts.error().Message();
        if (text.rfind(c.verdict, 0) != 0) failures += c.name + ": \"" + text + "\", expected \"" + c.verdict + "\"\n";
        if (!c.unlisted.empty() && text.find("that is not listed") == std::string::npos) {
          failures += c.name + ": \"" + text + "\" does not name the object missing\n";
        }
      }
      (void)test::RunCommand("nft flush ruleset");
    }
    return failures;
  });
}

// The legacy x_tables tables beside nftables, as iptables-legacy loads
// them: each case's commands run alone (after the rules of the case before
// are flushed, its tables left registered and empty), and the verdict on
// the same probes as above is read through the save tool into the walk.
TEST(Nftables, TheLegacyTablesAreFollowedInTheSameWalk) {
  inOwnNetworkNamespace([] {
    if (test::RunCommand("command -v iptables-legacy && command -v ip6tables-legacy").first != 0) return std::string();
    struct ruleset {
      std::string name;
      std::vector<std::string> commands;  // iptables-legacy arguments; "6 ..." for ip6tables-legacy
      std::string verdict;                // DescribeNftVerdict's answer begins with it
      std::string protocol = "udp";
    };
    const std::string filter = "table ip filter (iptables-legacy) chain INPUT: ";
    const std::vector<ruleset> cases = {
        {"tables with no rules", {"-L -n", "-t nat -L -n", "-t raw -L -n", "-t mangle -L -n"}, "open"},
        {"policy drop", {"-P INPUT DROP"}, filter + "policy drop"},
        {"the port accepted", {"-P INPUT DROP", "-A INPUT -p udp --dport 27015 -j ACCEPT"}, "open"},
        {"the other protocol's port accepted", {"-P INPUT DROP", "-A INPUT -p tcp --dport 27015 -j ACCEPT"},
         filter + "policy drop"},
        {"the prober's network accepted", {"-P INPUT DROP", "-A INPUT -s 10.77.0.0/24 -j ACCEPT"}, "open"},
        {"another network accepted", {"-P INPUT DROP", "-A INPUT -s 10.78.0.0/24 -j ACCEPT"}, filter + "policy drop"},
        {"the link's name by its prefix", {"-P INPUT DROP", "-A INPUT -i eth+ -j ACCEPT"}, "open"},
        {"loopback only", {"-P INPUT DROP", "-A INPUT -i lo -j ACCEPT"}, filter + "policy drop"},
        {"new connections of a port range",
         {"-P INPUT DROP", "-A INPUT -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT",
          "-A INPUT -m conntrack --ctstate INVALID -j DROP",
          "-A INPUT -p udp -m multiport --dports 5000,27000:27100 -m conntrack --ctstate NEW -j ACCEPT"},
         "open"},
        {"answers only", {"-P INPUT DROP", "-A INPUT -m state --state RELATED,ESTABLISHED -j ACCEPT"},
         filter + "policy drop"},
        {"a user chain that returns first",
         {"-P INPUT DROP", "-N user", "-A user -p udp --dport 80 -j ACCEPT", "-A user -j RETURN",
          "-A user -p udp --dport 27015 -j ACCEPT", "-A INPUT -j user"},
         filter + "policy drop"},
        {"a drop in the chain a user chain goes to",
         {"-N zone", "-A zone -p udp --dport 22 -j ACCEPT", "-A zone -j REJECT", "-A INPUT -g zone"},
         "table ip filter (iptables-legacy) chain zone: rule 2 drops"},
        {"addresses that are not local go",
         {"-N notlocal", "-A notlocal -m addrtype --dst-type LOCAL -j RETURN", "-A notlocal -j DROP",
          "-A INPUT -j notlocal", "-A INPUT -m comment --comment \"the game\" -p udp --dport 27015 -j DROP"},
         filter + "rule 2 drops"},
        {"a drop at raw prerouting", {"-t raw -A PREROUTING -p udp --dport 27015 -j DROP"},
         "table ip raw (iptables-legacy) chain PREROUTING: rule 1 drops"},
        // Connection tracking meets the packet after raw's chains.
        {"a drop of invalid packets at raw prerouting", {"-t raw -A PREROUTING -m conntrack --ctstate INVALID -j DROP"},
         "table ip raw (iptables-legacy) chain PREROUTING: rule 1 drops"},
        {"a drop of all but new connections at raw prerouting",
         {"-t raw -A PREROUTING -m state ! --state NEW -j DROP"},
         "table ip raw (iptables-legacy) chain PREROUTING: rule 1 drops"},
        {"a drop of invalid packets at mangle prerouting",
         {"-t mangle -A PREROUTING -m conntrack --ctstate INVALID -j DROP"}, "open"},
        {"a drop at mangle input", {"-t mangle -A INPUT -p udp --dport 27015 -j DROP"},
         "table ip mangle (iptables-legacy) chain INPUT: rule 1 drops"},
        {"the port translated elsewhere",
         {"-t nat -A PREROUTING -p udp --dport 27015 -j DNAT --to-destination 10.77.0.9"},
         "table ip nat (iptables-legacy) chain PREROUTING: rule 1 cannot be evaluated: target DNAT"},
        {"another port translated", {"-t nat -A PREROUTING -p udp --dport 8080 -j DNAT --to-destination 10.77.0.9"},
         "open"},
        {"connection tracking turned off for the port",
         {"-t raw -A PREROUTING -p udp --dport 27015 -j CT --notrack"},
         "table ip raw (iptables-legacy) chain PREROUTING: rule 1 cannot be evaluated: target CT"},
        // The probe is one packet: under any rate, the first of its
        // source, one connection of its group.
        {"a per-source flood limit, then the port's accept",
         {"-P INPUT DROP",
          "-A INPUT -p udp --dport 27015 -m hashlimit --hashlimit-above 200/sec --hashlimit-burst 50 "
          "--hashlimit-mode srcip --hashlimit-name flood -j DROP",
          "-A INPUT -p udp --dport 27015 -j ACCEPT"},
         "open"},
        {"a per-source rate that drops under it",
         {"-A INPUT -m hashlimit --hashlimit-upto 5/sec --hashlimit-mode srcip --hashlimit-name calm -j DROP"},
         filter + "rule 1 drops"},
        {"a rate-limited accept", {"-P INPUT DROP", "-A INPUT -p udp --dport 27015 -m limit --limit 10/sec -j ACCEPT"},
         "open"},
        {"connections over three of one source",
         {"-A INPUT -p tcp --syn -m connlimit --connlimit-above 3 -j REJECT"}, "open", "tcp"},
        {"ufw's limit of a port",
         {"-P INPUT DROP", "-N limited", "-A limited -j REJECT",
          "-A INPUT -p tcp --dport 27016 -m conntrack --ctstate NEW -m recent --set --name DEFAULT --rsource",
          "-A INPUT -p tcp --dport 27016 -m conntrack --ctstate NEW -m recent --update --seconds 30 --hitcount 6 "
          "--name DEFAULT --rsource -j limited",
          "-A INPUT -p tcp --dport 27016 -j ACCEPT"},
         "open", "tcp"},
        {"a drop for a mark nobody set", {"-A INPUT -m mark --mark 0x7 -j DROP"}, filter + "rule 1: its verdict depends on"},
        {"a drop by a match not read", {"-A INPUT -m length --length 0:100 -j DROP"}, filter + "rule 1: "},
        {"a drop in a later table after a rule that cannot be told",
         {"-t mangle -A INPUT -m mark --mark 0x7 -j DROP", "-A INPUT -p udp --dport 27015 -j DROP"},
         filter + "rule 1 drops"},
        {"a drop only in ip6tables", {"6 -P INPUT DROP"}, "open"},
    };
    std::string failures;
    const NftTable ours{NftFamily::Inet, "quillbrook_ours"};
    const NftInbound udp{.protocol = "udp",
                         .port = 27015,
                         .source = *netip::ParseAddr("10.77.0.2"),
                         .destination = *netip::ParseAddr("10.77.0.1"),
                         .link = "eth1",
                         .linkIndex = 7};
    auto verdictOn = [&](const std::string& protocol) {
      NftInbound probe = udp;
      probe.protocol = protocol;
      probe.port = protocol == "udp" ? 27015 : 27016;
      auto verdicts = InboundNftVerdicts(Context(), ours, {probe});
      return verdicts ? DescribeNftVerdict(verdicts->front()) : "error: " + verdicts.error().Message();
    };
    for (const ruleset& c : cases) {
      for (const std::string& command : c.commands) {
        const bool six = command.starts_with("6 ");
        auto [rc, out] = test::RunCommand(std::string(six ? "ip6tables-legacy " : "iptables-legacy ") +
                                          (six ? command.substr(2) : command) + " 2>&1");
        if (rc != 0) failures += c.name + ": " + command + ": " + out + "\n";
      }
      const std::string text = verdictOn(c.protocol);
      if (text.rfind(c.verdict, 0) != 0) failures += c.name + ": \"" + text + "\", expected \"" + c.verdict + "\"\n";
      for (const char* tool : {"iptables-legacy", "ip6tables-legacy"}) {
        for (const char* table : {"filter", "nat", "raw", "mangle"}) {
          (void)test::RunCommand(std::string(tool) + " -t " + table + " -F && " + tool + " -t " + table + " -X");
        }
        (void)test::RunCommand(std::string(tool) + " -P INPUT ACCEPT");
      }
    }
    // Where the kernel runs legacy tables with rules and no save tool is
    // there to read them, no packet is taken as open.
    if (test::RunCommand("iptables-legacy -A INPUT -p udp --dport 80 -j DROP").first != 0) failures += "a last rule\n";
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", "/usr/sbin", "tmpfs", 0, "mode=0755") != 0) {
      return failures + "hide the save tool: " + std::strerror(errno) + "\n";
    }
    const std::string hidden = verdictOn("udp");
    if (hidden != "the legacy iptables tables hold rules that cannot be read: no iptables-legacy-save is installed to "
                  "read them") {
      failures += "no save tool: \"" + hidden + "\"\n";
    }
    // Nor is one run from a folder another account may write.
    if (::mount("none", "/usr/sbin", "tmpfs", 0, "mode=1777") != 0 ||
        test::RunCommand("ln -s xtables-legacy-multi /usr/sbin/iptables-legacy-save").first != 0) {
      return failures + "a writable folder: " + std::strerror(errno) + "\n";
    }
    const std::string writable = verdictOn("udp");
    if (writable.find("cannot be read: program is writable by another account") == std::string::npos) {
      failures += "a save tool in a writable folder: \"" + writable + "\"\n";
    }
    return failures;
  });
}

// The listings the save tool writes, in shapes the kernel's own tools do
// not make: a table the walk does not know, a line of no known kind, a
// table listed twice and a rule whose words end early are refused whole or
// by rule.
TEST(Nftables, ALegacyListingNotUnderstoodIsNeverPassedOver) {
  for (const char* listing : {"*weird\n:INPUT ACCEPT [0:0]\nCOMMIT\n", "*filter\n:INPUT ACCEPT [0:0]\n",
                              "*filter\n:INPUT DROP [0:0]\nsomething\nCOMMIT\n",
                              "*filter\n:INPUT DROP [0:0]\n-A OTHER -j ACCEPT\nCOMMIT\n", "-A INPUT -j DROP\n",
                              "*filter\n:INPUT DROP [0:0]\nCOMMIT\n*filter\n:INPUT ACCEPT [0:0]\nCOMMIT\n",
                              "*filter\n:INPUT DROP [0:0]\n-A INPUT -m comment --comment \"open\nCOMMIT\n"}) {
    EXPECT_FALSE(detail::LegacyXtablesAsNft(listing, false)) << listing;
  }
  auto doc = detail::LegacyXtablesAsNft(
      "*filter\n:INPUT DROP [0:0]\n-A INPUT -p udp -m udp --dport\n"
      "-A INPUT -p udp -m udp --frobnicate 7 -j ACCEPT\n-A INPUT -j QUEUE\nCOMMIT\n",
      false);
  ASSERT_TRUE(doc) << doc.error().Message();
  int unread = 0;
  for (const json::Value& item : doc->Find("nftables")->array()) {
    const json::Value* rule = item.Find("rule");
    if (rule == nullptr) continue;
    const json::Value& first = rule->Find("expr")->array().front();
    if (first.Find("xtables") != nullptr && first.Find("xtables")->Find("unread") != nullptr) ++unread;
  }
  // The port option without its port is not read, nor is a queue's
  // verdict; the unknown option of a known match is judged as depending on
  // the packet.
  EXPECT_EQ(unread, 2);
}

}  // namespace
}  // namespace qb::platform
