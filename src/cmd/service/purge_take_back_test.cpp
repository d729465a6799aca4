#include "cmd/service/purge_take_back.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/time/clock.h"
#include "cmd/service/entry.h"
#include "cmd/service/exit_status.h"
#include "gamehost/nodestate/journal/journal.h"
#include "platform/system_account.h"
#include "support/account_child.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::cmd::service {
namespace {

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
  char hex[13];
  std::snprintf(hex, sizeof hex, "%012llx", static_cast<unsigned long long>(::getpid()) << 20 | 0xe1u);
  const std::string name = std::string("qbgh") + hex;
  const key_t key = static_cast<key_t>(0x40000000 | (::getpid() << 4) | 14);
  const test::AccountLeftovers cleanup{{name}, {key}, {}};
  struct unset {
    ~unset() { ::unsetenv("QUILLBROOK_PROGRAMDATA"); }
  } unsetOnExit;
  test::TempDir dir;
  const std::string state = dir.File("QuillBrook/gamehost/state");
  std::filesystem::create_directories(state);
  {
    auto journal = gamehost::OpenJournal(Background(), {state + "/gamehost.db"}, {.clock = &SystemClockInstance()});
    ASSERT_TRUE(journal) << journal.error().Message();
    ASSERT_FALSE((*journal)->Close());
  }
  ::setenv("QUILLBROOK_PROGRAMDATA", dir.path().c_str(), 1);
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

}  // namespace
}  // namespace qb::cmd::service
