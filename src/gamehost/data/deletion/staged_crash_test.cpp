// Crash safety of the staged deletion: a child process deletes an instance
// through the real dispatcher, keeping its save and a backup as a retained
// dataset, and is killed with SIGKILL after the runtime was stopped, while
// the save is being carried over, while the rest of the instance goes, and
// not at all. After every kill each save file and the backup is whole
// (sha256sum) at its old place or at its place in the retained dataset,
// nothing else is touched, the journal passes sqlite3's integrity check,
// and the next run finishes the same command from its frozen plan.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "gamehost/data/deletion/deletion_test_util.h"
#include "gamehost/data/deletion/executor.h"
#include "gamehost/nodestate/dispatch/dispatcher.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "gamehost/nodestate/node/local_directory_platform.h"
#include "support/crash_harness.h"
#include "support/gamehost/journal_fixture.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::gamehost::deletion {
namespace {

using namespace testutil;
namespace fsys = std::filesystem;

// Two halves of one test binary meet here through a report stream and a shared managed tree. The
// child half runs the deletion with a controller that reports when the runtime stop is reached;
// the parent half waits for that report, polls the disk for the moment to kill, then compares
// digests taken before the first child started. The tree and journal are not rebuilt between
// kills, so each child continues from what the last one left. A final child runs to its end, and
// the dataset, journal and snapshot are then checked.
constexpr std::string_view kCommandID = "0190f5a2-4c1d-7b3e-8a9f-100000000011";
// The kill points are fractions of this number: 160 / 10 = 16 files for the early kill and 160 / 2
// = 80 for the midway one. More files leave a wider window for the polling parent to hit.
constexpr int kSaveFiles = 160;
constexpr int kOtherFiles = 120;

// Report codes sent from child to parent. A run that does work sends 1 and then 2; a run that
// finds a stored result sends only 2.
constexpr std::int64_t kStopped = 1;
constexpr std::int64_t kCompleted = 2;

// Keeps the save and the backup as the retained dataset.
Command deletionCommand() {
  // Every child builds the same intent under the same command ID. It must not vary between runs,
  // because a different intent for a journaled command is refused as stale.
  InstanceDeletionIntent intent = DeletionIntent(0);
  intent.DeleteLiveSave = false;
  intent.RetainedDatasetID = std::string(kDataset);
  intent.BackupIDs = std::vector<std::string>{std::string(kBackup)};
  return DeletionCommand(intent, kCommandID);
}

// Plays both controller roles in the child. There is no runtime to stop, so the stop step only
// reports, which gives the parent a fixed point after which file work can begin.
class ReportingController final : public DeletionController, public StagedDeletionController {
 public:
  ReportingController(int out, std::shared_ptr<const DirectoryLayout> layout, std::string archive)
      : out_(out), layout_(std::move(layout)), archive_(std::move(archive)) {}
  StagedDeletionController* StagedDeletion() override { return this; }
  Result<DeletionInventory> Inventory(const Context& ctx, const InstanceDeletionIntent& intent) override {
    DeletionInventory inventory;
    // Planning refuses an inventory whose root differs from the layout's own, so the root is taken
    // from the layout instead of being assembled here.
    inventory.InstanceRoot = QB_TRY(layout_->Instance(ctx, intent.InstanceID)).Root;
    inventory.BackupPaths = {{std::string(kBackup), archive_}};
    return inventory;
  }
  Error StopAndRevoke(const Context&, const InstanceDeletionIntent&) override {
    test::Report(out_, kStopped);
    return {};
  }
  Error FinishStagedDeletion(const Context&, const InstanceDeletionIntent&) override { return {}; }
  Error VerifyPath(const Context& ctx, const std::string& path) override {
    // The planner calls this for each source it visits, so both checks run on every file and
    // folder, not just on the instance root.
    QB_CHECK(layout_->VerifyManagedPath(ctx, path));
    return verifyLocalDeletionPath(ctx, *layout_, path, layout_->RootIdentity().first);
  }

 private:
  int out_;
  std::shared_ptr<const DirectoryLayout> layout_;
  std::string archive_;
};

TEST(StagedDeletionCrashChild, DeletesUntilKilled) {
  // Without the harness environment the test skips itself, so an ordinary run of the whole binary
  // does not start a deletion.
  auto setup = test::CrashChildEnvironment();
  if (!setup) GTEST_SKIP() << "runs only as the crash test's child";
  RunDeletionChild(*setup, deletionCommand(), kCompleted, [&](const std::shared_ptr<const DirectoryLayout>& layout) {
    const std::string archive =
        (fsys::path(layout->RootIdentity().first) / "backups" / std::string(kInstance) / "b1.zip").string();
    return std::make_shared<ReportingController>(setup->reports, layout, archive);
  });
}

class StagedDeletionCrash : public DeletionCrashTest {
 protected:
  void SetUp() override {
    DeletionCrashTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function; without this check the
    // lines below would work on a fixture that is half built.
    if (HasFatalFailure()) return;

    retained_ = managed_ / "retained" / std::string(kDataset);
    // Length and letter both follow from i, so no two save files have the same content and a
    // mix-up shows in the digests. File 30 is world0/region30 with 64 + 30 = 94 bytes of 'e',
    // since 30 % 26 = 4.
    for (int i = 0; i < kSaveFiles; ++i) {
      write(root_ / "save" / ("world" + std::to_string(i % 6)) / ("region" + std::to_string(i)),
            std::string(64 + i % 700, static_cast<char>('a' + i % 26)));
    }
    for (int i = 0; i < kOtherFiles; ++i) {
      write(root_ / "install" / ("lib" + std::to_string(i % 4)) / ("part" + std::to_string(i)), std::string(200, 'i'));
    }
    write(managed_ / "backups" / std::string(kInstance) / "b1.zip", std::string(50000, 'z'));
    write(managed_ / "instances" / "other" / "save" / "world.db", std::string(100000, 'w'));
    kept_ = digests({managed_ / "instances" / "other"});
    saves_ = digests({root_ / "save", managed_ / "backups"});
    // 160 save files and one archive make 161. A smaller map would let the later checks pass over
    // files that were never recorded.
    ASSERT_EQ(saves_.size(), static_cast<std::size_t>(kSaveFiles + 1));
  }

  static void write(const fsys::path& p, std::string_view content) { testutil::write(p, content); }
  static std::map<std::string, std::string> digests(const std::vector<fsys::path>& folders) {
    return testutil::digests(folders);
  }

  // Where a kept file goes in the retained dataset.
  std::string keptPlace(const std::string& original) const {
    // The trailing slash keeps a sibling whose name merely starts with "save" from matching.
    // Whatever is not under the save folder is taken to be the archive, so only keys of saves_ may
    // be passed in.
    const std::string save = (root_ / "save").string() + "/";
    if (original.starts_with(save)) return (retained_ / "save" / original.substr(save.size())).string();
    return (retained_ / "backups" / (std::string(kBackup) + ".zip")).string();
  }

  // Counted while the child works: names may go while they are listed.
  std::size_t retainedFiles() const {
    std::error_code ec;
    std::size_t n = 0;
    // The error_code forms turn a dataset folder that does not exist yet into a count of 0, and a
    // listing that breaks off into a low count; the caller simply polls again.
    for (auto it = fsys::recursive_directory_iterator(retained_, ec); !ec && it != fsys::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_regular_file(ec)) ++n;
    }
    return n;
  }

  void checkAfterKill() {
    EXPECT_EQ(digests({managed_ / "instances" / "other"}), kept_);
    const auto now = digests({root_, managed_ / "backups", retained_});
    for (const auto& [path, digest] : saves_) {
      auto old_place = now.find(path);
      auto new_place = now.find(keptPlace(path));
      const bool whole_old = old_place != now.end() && old_place->second == digest;
      const bool whole_new = new_place != now.end() && new_place->second == digest;
      // Copying and removing are separate steps, so a kill between them leaves the file in both
      // places. One whole copy is enough.
      EXPECT_TRUE(whole_old || whole_new) << path << " is lost";
      // A file at its final place must be whole even while the source still exists; a partial copy
      // under the final name fails here.
      if (new_place != now.end()) EXPECT_EQ(new_place->second, digest) << keptPlace(path) << " is not whole";
    }
    ExpectJournalWhole(managed_);
  }

  fsys::path retained_;
  std::map<std::string, std::string> kept_;
  std::map<std::string, std::string> saves_;
};

TEST_F(StagedDeletionCrash, AKilledDeletionLosesNoSaveAndTheNextRunFinishes) {
  struct Kill {
    const char* when;
    std::function<bool()> reached;  // null: once the runtime was stopped
  } kills[] = {
      {"once the runtime was stopped", nullptr},
      {"early in the save", [&] { return retainedFiles() >= kSaveFiles / 10; }},
      {"midway through the save", [&] { return retainedFiles() >= kSaveFiles / 2; }},
      {"while the rest of the instance goes", [&] { return !fsys::exists(root_ / "save"); }},
  };
  bool finished_early = false;
  int runs = 0;
  for (const Kill& k : kills) {
    SCOPED_TRACE(k.when);
    auto child = test::CrashChild::Start("StagedDeletionCrashChild.DeletesUntilKilled", dir_.path().string());
    ASSERT_TRUE(child.Started());
    ++runs;
    std::int64_t code = 0;
    bool completed = false;
    // Blocks until the child's first report. Breaking out of the loop once a child has completed
    // keeps a later child from answering with kCompleted here.
    ASSERT_TRUE(child.Read(code));
    ASSERT_EQ(code, kStopped);
    // The wait after this also ends when the instance root is gone, so a child that outruns the
    // polling cannot hang the test.
    if (k.reached) {
      while (!k.reached() && fsys::exists(root_)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Reports written before the signal can still be read afterwards. Draining them tells a child
    // that had already completed from one that was cut off.
    const int status = child.Kill();
    while (child.Read(code)) completed = completed || code == kCompleted;
    checkAfterKill();
    // A completed child may have exited by itself, so the SIGKILL check below does not apply to
    // it, and further kills would have nothing to interrupt.
    if (completed) {
      finished_early = true;
      break;
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended with status " << status;
  }

  const std::vector<std::int64_t> reports = runChildToEnd("StagedDeletionCrashChild.DeletesUntilKilled");
  if (finished_early) {
    EXPECT_EQ(reports, (std::vector<std::int64_t>{kCompleted})) << "a stored result is only replayed";
  } else {
    // An unfinished command stops the runtime again on each run, so kStopped comes first even
    // though earlier children already sent it.
    EXPECT_EQ(reports, (std::vector<std::int64_t>{kStopped, kCompleted}));
  }
  checkAfterKill();
  // symlink_status does not follow a link, so a dangling link left at the root's name would still
  // count as existing.
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(root_)));
  EXPECT_FALSE(fsys::exists(managed_ / "backups" / std::string(kInstance) / "b1.zip"));
  std::map<std::string, std::string> expected;
  for (const auto& [path, digest] : saves_) expected[keptPlace(path)] = digest;
  auto retained = digests({retained_});
  // The index is generated by the deletion and has no original to compare with, so it is taken out
  // before the exact comparison.
  retained.erase((retained_ / ".quillbrook-index.json").string());
  EXPECT_EQ(retained, expected) << "the retained dataset holds exactly the save and the backup";

  auto journal = OpenJournal(Background(), {(managed_ / "state" / "gamehost.db").string()}, {.clock = &SystemClockInstance()});
  ASSERT_TRUE(journal) << journal.error().Message();
  auto record = Record(**journal, Background(), kCommandID);
  ASSERT_TRUE(record && record->Result) << "no result after " << runs << " runs";
  EXPECT_EQ(record->Result->State, 1u);
  ASSERT_TRUE(record->Result->InstanceDeletionResult);
  const auto& datasets = record->Result->InstanceDeletionResult->RetainedManifest->Datasets;
  ASSERT_EQ(datasets.size(), 1u);
  EXPECT_EQ(datasets[0].ContentFlags, (std::vector<std::string>{"BACKUPS", "SAVE"}));
  auto snapshots = CurrentSnapshots(**journal, Background(), kHost);
  ASSERT_TRUE(snapshots && snapshots->second);
  EXPECT_TRUE(snapshots->second->Instances.empty());
}

}  // namespace
}  // namespace qb::gamehost::deletion
