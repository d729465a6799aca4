#include "cmd/service/purge_take_back.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/time/clock.h"
#include "cmd/service/entry.h"
#include "cmd/service/exit_status.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/running/platform/adapter.h"
#include "platform/system_account.h"
#include "support/account_child.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::cmd::service {
namespace {

// A data root in dir whose game host journal records instance (a storage
// root prepared, never bound), the service's QUILLBROOK_PROGRAMDATA set to
// it until the returned guard ends.
struct journalRoot {
  ~journalRoot() { ::unsetenv("QUILLBROOK_PROGRAMDATA"); }
};
std::unique_ptr<journalRoot> recordInstance(const test::TempDir& dir, const std::string& instance) {
  const std::string state = dir.File("QuillBrook/gamehost/state");
  std::filesystem::create_directories(state);
  auto journal = gamehost::OpenJournal(Background(), {state + "/gamehost.db"}, {.clock = &SystemClockInstance()});
  EXPECT_TRUE(journal) << journal.error().Message();
  if (!journal) return nullptr;
  EXPECT_FALSE((*journal)->With(Background(), [&](gamehost::RuntimeStatement& db) -> Error {
    return db.Exec("INSERT INTO instance_storage_bindings(instance_id, host_id, sequence, state, record_json) "
                   "VALUES(?, 'host', 1, 'PREPARED', ?)",
                   instance,
                   R"({"Binding":{"instance_id":")" + instance + R"("},"Path":")" + dir.File("none") +
                       R"(","RootIdentity":"00000001-0000000000000002","State":"PREPARED"})");
  }));
  EXPECT_FALSE((*journal)->Close());
  ::setenv("QUILLBROOK_PROGRAMDATA", dir.path().c_str(), 1);
  return std::make_unique<journalRoot>();
}

// Only names of instance accounts reach the take-back: anything else is
// refused before an account is looked up or a folder touched.
TEST(PurgeTakeBack, RefusesWhatIsNotAnInstanceAccountsName) {
  for (const std::string name : {"root", "qbgh0123456789AB", "qbgh0123456789a", "qbgh0123456789abc", "", "qbgh-/../x"}) {
    std::vector<std::string> lines;
    const std::vector<std::string> args{std::string(kPurgeTakeBackArgument), "qbgh0123456789ab", name};
    EXPECT_EQ(runEntry(args, {.printLine = [&](std::string_view line) { lines.emplace_back(line); }}), kExitUsage)
        << name;
    ASSERT_EQ(lines.size(), 1u) << name;
    EXPECT_EQ(lines[0], "quillbrook-service --internal-purge-take-back: \"" + name +
                            "\" is not the name of an instance account");
  }
}

// The purge's take-back ends with what the instance accounts left outside
// the folders the journal names: a game's shared memory segment goes, and
// one another process still has attached keeps its account (the take-back
// fails naming it, so that the package keeps and locks the account) until
// it is let go. Never both freed and readable.
TEST(PurgeTakeBack, AGameSegmentGoesOrKeepsItsAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "accounts are made as root";
  // The account of an instance the journal records, the run's own.
  const std::string instance = "purge-segment-" + std::to_string(::getpid());
  const std::string name = gamehost::hostplatform::InstanceAccountName(instance);
  const key_t key = static_cast<key_t>(0x40000000 | (::getpid() << 4) | 14);
  const test::AccountLeftovers cleanup{{name}, {key}, {}};
  test::TempDir dir;
  const auto root = recordInstance(dir, instance);
  ASSERT_TRUE(root);
  auto account = platform::EnsureSystemAccount(Background(), name, "/nonexistent");
  ASSERT_TRUE(account) << account.error().Message();
  const test::ChildReport made = test::RunAsAccount(account->UID, account->GID, [&] {
    return std::to_string(::shmget(key, 4096, IPC_CREAT | IPC_EXCL | 0600));
  });
  ASSERT_TRUE(made.Ended()) << made.text;
  const int id = std::stoi(made.text);
  ASSERT_GE(id, 0);
  auto takeBack = [&](std::vector<std::string>& lines) {
    const std::vector<std::string> args{std::string(kPurgeTakeBackArgument), name};
    return runEntry(args, {.printLine = [&](std::string_view line) { lines.emplace_back(line); }});
  };

  auto holder = test::SegmentHolder::Attach(id);
  ASSERT_TRUE(holder) << holder.error().Message();
  std::vector<std::string> kept;
  EXPECT_EQ(takeBack(kept), 1);
  std::string text;
  for (const std::string& line : kept) text += line + "\n";
  EXPECT_NE(text.find("quillbrook-service: the instance account " + name + " keeps its uid " +
                      std::to_string(account->UID) + ": SysV shared memory segments: shared memory segment " +
                      std::to_string(id)),
            std::string::npos)
      << text;

  holder->Release();
  std::vector<std::string> freed;
  EXPECT_EQ(takeBack(freed), 0) << (freed.empty() ? "" : freed.front());
  EXPECT_NE(test::RunCommand("awk -v id=" + std::to_string(id) +
                             " 'NR > 1 && $2 == id { found = 1 } END { exit !found }' /proc/sysvipc/shm")
                .first,
            0)
      << "the segment outlived the take-back";
}

// The purge acts on its own data root's accounts only: the accounts its
// journal's instances run under are listed, and another instance account
// (a second data root's) is refused, named, with nothing of it touched.
TEST(PurgeTakeBack, OnlyTheAccountsOfItsOwnJournal) {
  if (::geteuid() != 0) GTEST_SKIP() << "accounts are made as root";
  const std::string ours = "purge-own-" + std::to_string(::getpid());
  const std::string other = gamehost::hostplatform::InstanceAccountName("purge-other-" + std::to_string(::getpid()));
  const test::AccountLeftovers cleanup{{other}, {}, {}};
  test::TempDir dir;
  const auto root = recordInstance(dir, ours);
  ASSERT_TRUE(root);
  std::vector<std::string> listed, lines;
  EXPECT_EQ(runEntry(std::vector<std::string>{std::string(kPurgeAccountsArgument)},
                     {.printLine = [&](std::string_view line) { lines.emplace_back(line); },
                      .printOut = [&](std::string_view line) { listed.emplace_back(line); }}),
            0);
  EXPECT_EQ(listed, std::vector<std::string>{gamehost::hostplatform::InstanceAccountName(ours)});

  ASSERT_TRUE(platform::EnsureSystemAccount(Background(), other, "/nonexistent"));
  const std::vector<std::string> args{std::string(kPurgeTakeBackArgument), other};
  EXPECT_EQ(runEntry(args, {.printLine = [&](std::string_view line) { lines.emplace_back(line); }}), 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "quillbrook-service --internal-purge-take-back: the account " + other +
                          " is not an instance account of the data root " + dir.File("QuillBrook") +
                          " (its game host journal names no instance of it): it is another data root's, and nothing "
                          "of it is taken back here");
}

}  // namespace
}  // namespace qb::cmd::service
