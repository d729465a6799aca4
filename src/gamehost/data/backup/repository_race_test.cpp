// A backup repository in a folder its user owns (a desktop repository in
// their home): that user, a real second account, exchanges the repository
// folder, or the folder above it, with a link to a third account's tree
// while backups are made and deleted, in a tight loop or right after the
// n-th open of the folder. The other tree never changes, and an operation
// answers success only with the archive made in, or removed from, the
// repository itself.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/time/clock.h"
#include "gamehost/data/backup/backup_test_util.h"
#include "gamehost/data/backup/executor.h"
#include "gamehost/data/backup/inventory.h"
#include "gamehost/data/backup/repository_platform.h"
#include "gamehost/running/platform/adapter.h"
#include "support/gamehost/journal_fixture.h"
#include "support/link_race.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::gamehost::backup {
namespace {

namespace fsx = std::filesystem;
using testutil::FakeController;
using testutil::InstanceFixture;
using testutil::WriteFile;

constexpr unsigned kUser = 60001;    // owns the repository and the folder it lies in
constexpr unsigned kVictim = 60002;  // owns the tree the link points at

class RepositoryRaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    shared_ = fixtures::OpenTestJournal(dir_, &clock_);
    ASSERT_TRUE(shared_);
    auto e = Executor::New(Journal(shared_.get()), &platform_, &controller_, &clock_);
    ASSERT_TRUE(e);
    executor_ = std::move(*e);

    // The user's folders and the repository they chose in them, theirs
    // and owner-only.
    home_ = (dir_.path() / "users" / "home").string();
    root_ = home_ + "/repo";
    fsx::create_directories(root_);
    ASSERT_EQ(test::RunCommand("chown -R " + ids(kUser) + " " + (dir_.path() / "users").string() + " && chmod 0700 " +
                               root_)
                  .first,
              0);

    // Another account's folder laid out as the user's, with a repository
    // holding files under every name the operations use.
    victim_ = (dir_.path() / "victim").string();
    fsx::create_directories(victim_ + "/repo/.staging");
    for (int i = 0; i < 2 * kRounds; ++i) {
      WriteFile(victim_ + "/repo/backups/inst-1/bk-" + std::to_string(i) + ".zip", "victim archive");
      WriteFile(victim_ + "/repo/backups/inst-1/stray-" + std::to_string(i) + ".zip", "victim stray");
    }
    ASSERT_EQ(test::RunCommand("chown -R " + ids(kVictim) + " " + victim_).first, 0);
    before_ = test::SnapshotTree(victim_);

    RepositoryAuthorization probe;
    probe.Root = root_;
    auto seen = platform_.VerifyRepository(Background(), probe);
    ASSERT_TRUE(seen) << seen.error().Message();
    auth_ = {"repo-1", root_, seen->OwnerIdentity, seen->VolumeIdentity, seen->DirectoryIdentity, seen->ACLIdentity,
             1};
    ASSERT_FALSE(executor_->AuthorizeRepository(Background(), auth_));
    WriteFile(inst_.Save("world.db"), "world own");
  }

  static std::string ids(unsigned id) { return std::to_string(id) + ":" + std::to_string(id); }

  // The racer of a round: the repository (the first kRounds rounds),
  // timed from the n-th open of it (the link left for a moment) or blind
  // from the start; or the folder above it, which the service never opens
  // itself, exchanged blind, each state held from 50 us to 3 ms. A round
  // past the first 2 * kRounds (the racer had not exchanged yet) is one of
  // the folder above, blind.
  test::LinkRacer race(int round) {
    const bool parent = round >= kRounds;
    round %= kRounds;
    const bool blind = parent || round >= kRounds - 4;
    const std::uint32_t pauses[] = {50, 300, 1000, 3000};
    auto racer = test::LinkRacer::Start({.uid = kUser,
                                         .gid = kUser,
                                         .folder = parent ? home_ : root_,
                                         .decoy = parent ? victim_ : victim_ + "/repo",
                                         .max_swaps = blind ? 1000u : 2u,
                                         .after_opens = blind ? 0 : 1 + round / 2,
                                         .pause_us = parent ? pauses[round % 4]
                                                            : blind ? 50u
                                                                    : (round % 2 == 0 ? 300u : 3000u)});
    EXPECT_TRUE(racer) << racer.error().Message();
    return std::move(*racer);
  }

  std::string victimChanges() { return test::DiffTrees(before_, test::SnapshotTree(victim_)); }

  CreateRequest createOf(int round) const {
    CreateRequest r;
    r.OperationID = "op-" + std::to_string(round);
    r.BackupID = "bk-" + std::to_string(round);
    r.InstanceID = "inst-1";
    r.Kind = std::string(kKindManual);
    r.Paths = inst_.paths;
    r.SaveAction = inst_.action;
    r.Repository = auth_;
    r.GameVersion = "1.2";
    r.AdapterRevision = "rev-1";
    r.ConfigRevision = "cfg-1";
    return r;
  }

  static constexpr int kRounds = 20;
  test::TempDir dir_;
  InstanceFixture inst_{dir_.path()};
  ManualClock clock_{fixtures::T0()};
  std::unique_ptr<gamehost::Journal> shared_;
  std::unique_ptr<runtime::NativeAdapter> native_{hostplatform::CurrentForLocalDesktopWithConsoleHelper("", SystemClockInstance())};
  backup::LinuxRepositoryPlatform platform_{native_.get(), clock_};
  FakeController controller_;
  std::unique_ptr<Executor> executor_;
  std::string home_, root_, victim_;
  test::TreeState before_;
  RepositoryAuthorization auth_;
};

TEST_F(RepositoryRaceTest, ADeletedBackupIsRemovedFromTheRepositoryOnlyWhateverItsFolderNamesMeanwhile) {
  std::size_t swaps = 0, succeeded = 0;
  for (test::RaceRounds raced(2 * kRounds); raced.More(swaps > 0);) {
    const int round = raced.Attempt();
    const std::string backup = "bk-" + std::to_string(round);
    const Record ready = testutil::PutReadyBackup(Journal(shared_.get()), root_, "put-" + std::to_string(round),
                                                  backup, "inst-1", fixtures::T0(), 10);
    auto racer = race(round);
    Error err = executor_->Delete(Background(), "inst-1", backup, auth_);
    swaps += racer.Stop();
    const std::string at = "round " + std::to_string(round) + ": " + (err ? err.Message() : "succeeded");
    EXPECT_EQ(victimChanges(), "") << at;
    auto stored = Journal(shared_.get()).Get(Background(), ready.OperationID);
    ASSERT_TRUE(stored && *stored) << at;
    if (!err) {
      ++succeeded;
      EXPECT_EQ((*stored)->State, "PRUNED") << at;
      EXPECT_FALSE(fsx::exists(ready.FinalPath)) << at << ": answered success with the backup still there";
    } else {
      EXPECT_EQ((*stored)->State, "READY") << at;
    }
  }
  EXPECT_GT(swaps, 0u);
  RecordProperty("swaps", static_cast<int>(swaps));
  RecordProperty("succeeded", static_cast<int>(succeeded));
}

TEST_F(RepositoryRaceTest, ABackupIsWrittenAndPublishedInTheRepositoryOnlyWhateverItsFolderNamesMeanwhile) {
  std::size_t swaps = 0, succeeded = 0;
  for (test::RaceRounds raced(2 * kRounds); raced.More(swaps > 0);) {
    const int round = raced.Attempt();
    auto racer = race(round);
    CreateResult res = executor_->Create(Background(), createOf(round));
    swaps += racer.Stop();
    const std::string at = "round " + std::to_string(round) + ": " + (res.Err ? res.Err.Message() : "succeeded");
    EXPECT_EQ(victimChanges(), "") << at;
    const std::string archive = root_ + "/backups/inst-1/bk-" + std::to_string(round) + ".zip";
    if (!res.Err) {
      ++succeeded;
      auto [rc, world] = test::RunCommand("unzip -p " + archive + " save/world.db");
      EXPECT_EQ(world, "world own") << at << ": answered success without the archive in the repository";
    }
  }
  EXPECT_GT(swaps, 0u);
  RecordProperty("swaps", static_cast<int>(swaps));
  RecordProperty("succeeded", static_cast<int>(succeeded));
}

// The inventory moves the repository's stray files into its quarantine:
// with the repository or its parent exchanged meanwhile, it never moves or
// removes another tree's files, and a scan that succeeds has set the
// repository's own stray file aside.
TEST_F(RepositoryRaceTest, AnInventorySetsAsideOnlyTheRepositorysOwnStrayFiles) {
  std::size_t swaps = 0, succeeded = 0;
  for (test::RaceRounds raced(2 * kRounds); raced.More(swaps > 0);) {
    const int round = raced.Attempt();
    const std::string stray = root_ + "/backups/inst-1/stray-" + std::to_string(round) + ".zip";
    WriteFile(stray, "own stray");
    auto racer = race(round);
    auto scanned = ScanRepositoryInventory(Background(), Journal(shared_.get()), &platform_, auth_, &clock_);
    swaps += racer.Stop();
    const std::string at =
        "round " + std::to_string(round) + ": " + (scanned ? "succeeded" : scanned.error().Message());
    EXPECT_EQ(victimChanges(), "") << at;
    if (scanned) {
      ++succeeded;
      EXPECT_FALSE(fsx::exists(stray)) << at << ": answered success with the stray file in place";
    }
  }
  EXPECT_GT(swaps, 0u);
  RecordProperty("swaps", static_cast<int>(swaps));
  RecordProperty("succeeded", static_cast<int>(succeeded));
}

}  // namespace
}  // namespace qb::gamehost::backup
