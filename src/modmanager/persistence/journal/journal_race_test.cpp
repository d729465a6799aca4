#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/fs/fs.h"
#include "modmanager/persistence/journal/journal.h"
#include "modmanager/persistence/journal/operations.h"
#include "modmanager/persistence/journal/journal_test_util.h"
#include "support/link_race.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::modmanager::journal {
namespace {

namespace stdfs = std::filesystem;
using testutil::TestBinding;
using testutil::TestDigest;
using testutil::TestID;

std::string operationsIn(const stdfs::path& db) {
  auto [rc, out] =
      test::RunCommand("sqlite3 '" + db.string() + "' 'PRAGMA integrity_check; SELECT count(*) FROM operation;'");
  return rc == 0 ? out : "sqlite3 failed: " + out;
}

// The journal works only through the folder its opener holds. Were that
// folder below a root whose parent another account can write (a storage
// root in a user's folder), that account could rename the root away and put
// a link to another user's tree in its place at any moment. The journal is
// opened, written and closed again and again from the folder held before
// the race while a process of such an account exchanges the root and such
// a link: every write lands in the held journal, and the other user's
// journal, its side files and their owners, modes and lists never change.
TEST(JournalRace, ARootSwappedForALinkNeverLeadsTheJournalOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "the racer runs as another uid";
  test::TempDir tmp;
  const stdfs::path home = tmp.path() / "home";
  const stdfs::path root = home / "storage";
  const stdfs::path db = root / "state" / "modmanager" / "db";
  const stdfs::path victim = tmp.path() / "victim";
  const stdfs::path victimDB = victim / "state" / "modmanager" / "db";
  // Another user's storage with a journal of its own, one operation in it.
  stdfs::create_directories(victimDB);
  {
    auto j = Journal::Open(Background(), *fs::Dir::Open(victimDB.string()));
    ASSERT_TRUE(j) << j.error().Message();
    ASSERT_TRUE(journal::Begin(*j, Background(), TestBinding(1), TestDigest('a'), 1));
    ASSERT_FALSE(j->Close());
  }
  ASSERT_EQ(test::RunCommand("chown -R 60002:60002 '" + victim.string() + "'").first, 0);
  const test::TreeState before = test::SnapshotTree(victim.string());

  stdfs::create_directories(db);
  stdfs::permissions(db, stdfs::perms::owner_all);
  const fs::Dir held = *fs::Dir::Open(db.string());
  ASSERT_EQ(test::RunCommand("chown 60001:60001 '" + home.string() + "' && chmod 0755 '" + tmp.path().string() +
                             "' '" + home.string() + "'").first,
            0);

  auto racer = test::LinkRacer::Start(
      {.folder = root.string(), .decoy = victim.string(), .max_swaps = 3000, .pause_us = 1});
  ASSERT_TRUE(racer) << racer.error().Message();
  int begun = 0;
  for (int round = 0; round < 20; ++round) {
    auto j = Journal::Open(Background(), held);
    ASSERT_TRUE(j) << "round " << round << ": " << j.error().Message();
    for (int k = 0; k < 5; ++k) {
      const int op = 100 + begun;
      auto made = journal::Begin(*j, Background(), TestBinding(op, 1000 + begun), TestDigest('b'), 1);
      ASSERT_TRUE(made) << "round " << round << ": " << made.error().Message();
      EXPECT_TRUE(*made);
      ++begun;
    }
    ASSERT_FALSE(j->Close());
  }
  const size_t swaps = racer->Stop();
  EXPECT_GT(swaps, 0u) << racer->output();

  EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(victim.string())), "") << "after " << swaps << " swaps";
  EXPECT_EQ(operationsIn(victimDB / kFileName), "ok\n1\n");
  EXPECT_EQ(operationsIn(db / kFileName), "ok\n" + std::to_string(begun) + "\n");
  for (const char* side : {"-wal", "-shm", "-journal"}) {
    EXPECT_FALSE(stdfs::exists(db / (std::string(kFileName) + side))) << side << " left after the last close";
  }
}

}  // namespace
}  // namespace qb::modmanager::journal
