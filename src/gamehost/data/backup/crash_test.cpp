// A backup and a restore killed with SIGKILL at each of their steps: the
// child stops for good at the step the parent chose and is killed there.
// Afterwards every file of the live save and of the repository is checked
// with sha256sum, every archive in the repository with unzip -t and the
// journal with sqlite3's integrity check, and the next run of the same
// operation settles it with no save lost.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "gamehost/data/backup/backup_test_util.h"
#include "gamehost/data/backup/executor.h"
#include "gamehost/data/backup/fakes_test_util.h"
#include "support/crash_harness.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::gamehost::backup {
namespace {

using testutil::FakeController;
using testutil::WriteFile;
namespace fsx = std::filesystem;

// Where the child may be stopped, in the order an operation reaches them.
enum Step : std::int64_t {
  kStopped = 1,     // the instance was stopped for the backup
  kPublishing = 2,  // an archive is complete in staging, not yet published
  kPublished = 3,   // the archive is at its final name, its record not READY
  kValidating = 4,  // a restore swapped the save in, not yet accepted
  kStarting = 5,    // the work is done and the instance is started again
  kFinished = 6,    // the call returned
};

// path below root -> sha256sum's digest, of every regular file.
std::map<std::string, std::string> digests(const fsx::path& root) {
  std::map<std::string, std::string> out;
  if (!fsx::exists(root)) return out;
  auto [status, text] = test::RunCommand("cd '" + root.string() + "' && find . -type f -print0 | sort -z | xargs -0r sha256sum");
  EXPECT_EQ(status, 0) << text;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) out[line.substr(68)] = line.substr(0, 64);
  return out;
}

// The instance controller that also reports its steps to hook.
class Controller final : public FakeController {
 public:
  Error StopForMaintenance(const Context& ctx, std::string_view id) override {
    Error err = FakeController::StopForMaintenance(ctx, id);
    if (hook) hook(kStopped);
    return err;
  }
  Error ValidateRestoredSave(const Context& ctx, std::string_view id, const Metadata& m) override {
    if (hook) hook(kValidating);
    return FakeController::ValidateRestoredSave(ctx, id, m);
  }
  Error StartAfterMaintenance(const Context& ctx, std::string_view id) override {
    if (hook) hook(kStarting);
    return FakeController::StartAfterMaintenance(ctx, id);
  }

  std::function<void(Step)> hook;
};

// A journal, an instance with a save of many files and an authorised
// repository under base; the world is the same in the parent and the child.
struct World : testutil::ExecutorWorld<Controller> {
  explicit World(const fsx::path& base) : ExecutorWorld(base) {
    inst.action.Profile.Validation.MaxTotalUncompressedBytes = 64 << 20;
  }

  void WriteSave(char tag) {
    fsx::remove_all(inst.paths.Save);
    for (int i = 0; i < 24; ++i) {
      WriteFile(inst.Save("region/r" + std::to_string(i) + ".mca"), std::string(20000 + i * 977, tag));
    }
    WriteFile(inst.Save("level.dat"), std::string("level ") + tag);
  }

  CreateRequest create(std::string op, std::string backup) const {
    CreateRequest r = CreateOf(std::move(op), std::move(backup));
    r.AllowStop = true;
    r.RestartAfter = true;
    return r;
  }
  RestoreRequest restore() const { return RestoreOf("restore-1", "bk-old", "safety-1"); }

  // Stops the process for good at the step named in the file "stop-at",
  // at its n-th passage when a second number follows (the first by default).
  void StopAt(int reports) {
    std::int64_t at = 0;
    std::int64_t passage = 1;
    {
      std::ifstream in(base / "stop-at");
      in >> at;
      if (!(in >> passage)) passage = 1;
    }
    auto passed = std::make_shared<std::int64_t>(0);
    auto reached = [reports, at, passage, passed](Step step) {
      if (step != at || ++*passed != passage) return;
      test::Report(reports, step);
      for (;;) ::pause();
    };
    controller.hook = reached;
    platform.before_publish = [reached](const ArchivePublication& r) -> Error {
      reached(kPublishing);
      std::error_code ec;
      fsx::create_directories(fsx::path(r.TargetPath).parent_path(), ec);
      if (std::rename(r.StagingPath.c_str(), r.TargetPath.c_str()) != 0) return Error::New("publish rename failed");
      reached(kPublished);
      // Put back so that the platform's own publish does the rename.
      if (std::rename(r.TargetPath.c_str(), r.StagingPath.c_str()) != 0) return Error::New("publish rename failed");
      return {};
    };
  }

  // Every archive in the repository's backups passes unzip's own test.
  void ExpectArchivesWhole() const {
    if (!fsx::exists(fsx::path(root) / "backups")) return;
    for (const auto& entry : fsx::recursive_directory_iterator(fsx::path(root) / "backups")) {
      if (!entry.is_regular_file()) continue;
      auto [status, out] = test::RunCommand("unzip -tq '" + entry.path().string() + "'");
      EXPECT_EQ(status, 0) << entry.path() << ": " << out;
    }
    auto [status, out] = test::RunCommand("sqlite3 '" + (base / "state" / "gamehost.db").string() +
                                          "' 'PRAGMA integrity_check;'");
    EXPECT_EQ(out, "ok\n");
  }
};

TEST(BackupCrashChild, CreatesUntilStopped) {
  auto setup = test::CrashChildEnvironment();
  if (!setup) GTEST_SKIP() << "runs only as the crash test's child";
  World w(setup->path);
  w.controller.running = true;
  w.StopAt(setup->reports);
  auto res = w.executor->Create(Background(), w.create("op-1", "bk-1"));
  if (res.Err) _exit(9);
  test::Report(setup->reports, kFinished);
  _exit(0);
}

TEST(BackupCrashChild, RestoresUntilStopped) {
  auto setup = test::CrashChildEnvironment();
  if (!setup) GTEST_SKIP() << "runs only as the crash test's child";
  World w(setup->path);
  w.controller.running = true;
  w.StopAt(setup->reports);
  auto res = w.executor->Restore(Background(), w.restore());
  if (res.Err) _exit(9);
  test::Report(setup->reports, kFinished);
  _exit(0);
}

// Runs the child until it stops at step (its passage-th time there), kills
// it there, and says whether it reached the step (a step the operation
// never passes lets it finish).
bool killAt(const std::string& child_test, const fsx::path& base, Step step, int passage = 1) {
  std::ofstream(base / "stop-at") << step << ' ' << passage;
  auto child = test::CrashChild::Start(child_test, base.string());
  EXPECT_TRUE(child.Started());
  std::int64_t k = 0;
  bool reached = false;
  while (child.Read(k)) {
    if (k == step) {
      reached = true;
      break;
    }
  }
  child.Kill();
  return reached;
}

TEST(BackupCrash, ABackupKilledAtEachStepLosesNoSaveAndTheNextRunFinishesIt) {
  for (Step step : {kStopped, kPublishing, kPublished, kStarting}) {
    SCOPED_TRACE("killed at step " + std::to_string(step));
    test::TempDir dir;
    std::map<std::string, std::string> save;
    {
      World w(dir.path());
      ASSERT_FALSE(w.executor->AuthorizeRepository(Background(), w.auth));
      w.WriteSave('a');
      save = digests(w.inst.paths.Save);
      ASSERT_EQ(save.size(), 25u);
    }
    EXPECT_TRUE(killAt("BackupCrashChild.CreatesUntilStopped", dir.path(), step));

    World w(dir.path());
    EXPECT_EQ(digests(w.inst.paths.Save), save) << "the live save changed under the backup";
    w.ExpectArchivesWhole();
    // The next start replays the operation: it finishes with one READY
    // archive that holds exactly the save.
    auto res = w.executor->Create(Background(), w.create("op-1", "bk-1"));
    ASSERT_FALSE(res.Err) << res.Err.Message();
    auto record = w.stored("op-1");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->State, "READY");
    EXPECT_EQ(digests(w.inst.paths.Save), save);
    w.ExpectArchivesWhole();
    const fsx::path unpacked = dir.path() / "unpacked";
    auto [status, out] = test::RunCommand("unzip -q '" + record->FinalPath + "' -d '" + unpacked.string() + "'");
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(digests(unpacked / "save"), save) << "the archive does not hold the save";
    EXPECT_FALSE(fsx::exists(fsx::path(w.root) / ".staging") && !fsx::is_empty(fsx::path(w.root) / ".staging"))
        << "a staging archive was left behind";
  }
}

TEST(BackupCrash, ARestoreKilledAtEachStepLeavesOneWholeSaveAndTheNextRunFinishesIt) {
  for (Step step : {kStopped, kPublishing, kPublished, kValidating, kStarting}) {
    SCOPED_TRACE("killed at step " + std::to_string(step));
    test::TempDir dir;
    std::map<std::string, std::string> older, newer;
    {
      World w(dir.path());
      ASSERT_FALSE(w.executor->AuthorizeRepository(Background(), w.auth));
      w.WriteSave('o');
      older = digests(w.inst.paths.Save);
      auto made = w.executor->Create(Background(), w.create("op-old", "bk-old"));
      ASSERT_FALSE(made.Err) << made.Err.Message();
      w.WriteSave('n');
      newer = digests(w.inst.paths.Save);
      ASSERT_NE(older, newer);
    }
    EXPECT_TRUE(killAt("BackupCrashChild.RestoresUntilStopped", dir.path(), step));

    World w(dir.path());
    const auto after = digests(w.inst.paths.Save);
    EXPECT_TRUE(after == older || after == newer) << "the live save is neither whole save";
    w.ExpectArchivesWhole();
    auto res = w.executor->Restore(Background(), w.restore());
    ASSERT_FALSE(res.Err) << res.Err.Message();
    EXPECT_EQ(w.stored("restore-1")->State, "RESTORED");
    EXPECT_EQ(digests(w.inst.paths.Save), older) << "the restored save is not the backup's";
    w.ExpectArchivesWhole();
    // The save the restore replaced is kept whole in the safety snapshot.
    auto records = w.executor->BackupJournal().List(Background());
    ASSERT_TRUE(records);
    const Record* snapshot = nullptr;
    for (const Record& r : *records) {
      if (r.Metadata.BackupID == "safety-1" && r.State == "READY") snapshot = &r;
    }
    ASSERT_NE(snapshot, nullptr) << "no READY safety snapshot";
    const fsx::path unpacked = dir.path() / "unpacked";
    auto [status, out] = test::RunCommand("unzip -q '" + snapshot->FinalPath + "' -d '" + unpacked.string() + "'");
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(digests(unpacked / "save"), newer) << "the safety snapshot does not hold the replaced save";
  }
}

// The service killed inside a restore, at each of its steps (the power cut
// alike): its next start puts the save the restore was replacing back in
// place before any command runs again, and leaves no work tree behind; the
// replayed command then finds the restore at its safety snapshot and
// completes it.
TEST(BackupCrash, ARestoreKilledAtEachStepIsRolledBackAtTheNextStartAndThenCompletes) {
  struct Point {
    Step step;
    int passage;
    std::string name;
  } points[] = {
      {kStopped, 1, "stopped for the safety snapshot"},
      {kPublishing, 1, "safety snapshot in staging"},
      {kPublished, 1, "safety snapshot published, not READY"},
      {kStopped, 2, "stopped for the swap, the snapshot READY"},
      {kValidating, 1, "restored save swapped in"},
      {kStarting, 1, "restored save accepted, the game starting"},
  };
  for (const Point& point : points) {
    SCOPED_TRACE("killed at: " + point.name);
    test::TempDir dir;
    std::map<std::string, std::string> older, newer;
    {
      World w(dir.path());
      ASSERT_FALSE(w.executor->AuthorizeRepository(Background(), w.auth));
      w.WriteSave('o');
      older = digests(w.inst.paths.Save);
      auto made = w.executor->Create(Background(), w.create("op-old", "bk-old"));
      ASSERT_FALSE(made.Err) << made.Err.Message();
      w.WriteSave('n');
      newer = digests(w.inst.paths.Save);
    }
    ASSERT_TRUE(killAt("BackupCrashChild.RestoresUntilStopped", dir.path(), point.step, point.passage));

    World w(dir.path());
    auto subject = [&w](const Context&, std::string_view id) -> Result<BackupSubject> {
      return BackupSubject{.InstanceID = std::string(id), .Paths = w.inst.paths, .SaveAction = w.inst.action};
    };
    Error recovered = w.executor->RecoverInterruptedRestores(Background(), subject);
    ASSERT_FALSE(recovered) << recovered.Message();
    EXPECT_EQ(digests(w.inst.paths.Save), newer) << "the save the restore was replacing is not back whole";
    const std::optional<Record> record = w.stored("restore-1");
    ASSERT_TRUE(record);
    if (record->State == "RESTORING") {
      EXPECT_EQ(record->Checkpoint, "SAFETY_SNAPSHOT_READY");
      EXPECT_TRUE(record->StagingPath.empty() && record->RollbackPath.empty());
    } else {
      EXPECT_EQ(record->State, "PREFLIGHTING") << "a restore killed before its swap is left as it was";
    }
    for (const auto& entry : fsx::directory_iterator(w.inst.paths.Temporary)) {
      const std::string leaf = entry.path().filename().string();
      EXPECT_FALSE(leaf.starts_with("rollback-") || leaf.starts_with("restore-")) << "left behind: " << leaf;
    }
    w.ExpectArchivesWhole();
    // A second start finds nothing more to do.
    ASSERT_FALSE(w.executor->RecoverInterruptedRestores(Background(), subject));
    EXPECT_EQ(digests(w.inst.paths.Save), newer);

    // The command runs again and completes the restore.
    auto res = w.executor->Restore(Background(), w.restore());
    ASSERT_FALSE(res.Err) << res.Err.Message();
    EXPECT_EQ(w.stored("restore-1")->State, "RESTORED");
    EXPECT_EQ(digests(w.inst.paths.Save), older) << "the restored save is not the backup's";
    w.ExpectArchivesWhole();
  }
}

}  // namespace
}  // namespace qb::gamehost::backup
