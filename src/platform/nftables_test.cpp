#include "platform/nftables.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "support/run_command.h"

namespace qb::platform {
namespace {

// A table of this test's own, removed by the nft tool even when the test
// fails half way.
class ScratchTable {
 public:
  ScratchTable() {
    static std::atomic<int> counter{0};
    table_.name = "qbtest_nft_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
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

  auto names = ListNftTableNames(NftFamily::Inet, "qbtest_nft_" + std::to_string(::getpid()));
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

}  // namespace
}  // namespace qb::platform
