// Restore on a real journal, instance folder and repository, and a restore
// killed at many points: afterwards the live save is the old save or the
// restored one, or, killed between the two renames of the swap, absent with
// the whole old save at the recorded rollback checkpoint; the next call
// finishes the restore.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string_view>
#include <vector>

#include "gamehost/data/backup/backup_test_util.h"
#include "gamehost/data/backup/errors.h"
#include "gamehost/data/backup/executor.h"
#include "gamehost/data/backup/fakes_test_util.h"
#include "gamehost/nodestate/runtime/failure.h"
#include "support/crash_harness.h"
#include "support/link_race.h"
#include "support/run_command.h"

namespace qb::gamehost::backup {
namespace {

using fixtures::T0;
using testutil::InstanceFixture;
using testutil::ReadFile;
using testutil::WriteFile;
namespace fsx = std::filesystem;

// A journal, an instance whose save holds "old" and an authorised
// repository with a READY backup "bk-1" whose save holds "restored".
struct RestoreWorld : testutil::ExecutorWorld<> {
  // With extra_entries the layout also keeps saves outside the save
  // directory: a world folder and a profile file under "data", beside a
  // settings file that no backup holds.
  explicit RestoreWorld(const fsx::path& base, bool make_backup = true, bool extra_entries = false)
      : ExecutorWorld(base), extras(extra_entries) {
    if (extras) {
      inst.action.SaveRoots = {"save", "data"};
      inst.action.Profile.SaveSet = {
          {"save", "DIRECTORY", true}, {"data/worlds", "DIRECTORY", true}, {"data/profile.dat", "FILE", false}};
      WriteFile(fsx::path(inst.paths.Root) / "data/settings.ini", "keep");
    }
    if (!make_backup) return;
    EXPECT_FALSE(executor->AuthorizeRepository(Background(), auth));
    WriteSave("restored");
    auto created = executor->Create(Background(), createRequest());
    EXPECT_FALSE(created.Err) << created.Err.Message();
    WriteSave("old");
  }

  void WriteSave(const std::string& tag) {
    fsx::remove_all(inst.paths.Save);
    WriteFile(inst.Save("world.db"), "world " + tag);
    WriteFile(inst.Save("players/p1.dat"), "player " + tag);
    if (tag == "old") WriteFile(inst.Save("only-old.dat"), "x");
    if (!extras) return;
    const fsx::path data = fsx::path(inst.paths.Root) / "data";
    fsx::remove_all(data / "worlds");
    WriteFile(data / "worlds/w.db", "worlds " + tag);
    WriteFile(data / "profile.dat", "profile " + tag);
    if (tag == "old") WriteFile(data / "worlds/only-old.db", "x");
  }

  // "old", "restored", or what else is there.
  std::string SaveState() const {
    const bool old_marker = fsx::exists(inst.Save("only-old.dat"));
    if (extras) {
      const fsx::path data = fsx::path(inst.paths.Root) / "data";
      const bool extra_marker = fsx::exists(data / "worlds/only-old.db");
      const std::string tag = extra_marker ? "old" : "restored";
      if (ReadFile(data / "worlds/w.db") != "worlds " + tag || ReadFile(data / "profile.dat") != "profile " + tag ||
          extra_marker != old_marker || ReadFile(data / "settings.ini") != "keep") {
        return "broken: extra entries [" + ReadFile(data / "worlds/w.db") + "] [" + ReadFile(data / "profile.dat") +
               "] beside a save with" + (old_marker ? "" : "out") + " the old marker";
      }
    }
    return SaveDirState(inst.paths.Save);
  }

  // "old", "restored", or what else is in the save directory at dir.
  static std::string SaveDirState(const fsx::path& dir) {
    const std::string world = ReadFile(dir / "world.db");
    const std::string player = ReadFile(dir / "players/p1.dat");
    const bool old_marker = fsx::exists(dir / "only-old.dat");
    if (world == "world old" && player == "player old" && old_marker) return "old";
    if (world == "world restored" && player == "player restored" && !old_marker) return "restored";
    return "broken: [" + world + "] [" + player + "]";
  }

  // What a kill left of the save of the restore op, given whether the live
  // save directory was there before this world was made (making it creates
  // an empty one): the live save, or, when the kill fell between the two
  // renames of the swap, "old at rollback": no live save, and the whole old
  // save at the rollback checkpoint the record names, which the next call
  // puts back.
  std::string StateAfterKill(const std::string& op, bool live_was_there) const {
    if (live_was_there) return SaveState();
    auto r = stored(op);
    if (!r) return "no live save and no record";
    if (r->State != "RESTORING" || r->Checkpoint != "ARCHIVE_EXTRACTED" || r->RollbackPath.empty()) {
      return "no live save, record " + r->State + "/" + r->Checkpoint;
    }
    const std::string at_rollback = SaveDirState(r->RollbackPath);
    return at_rollback == "old" ? "old at rollback" : "no live save, rollback " + at_rollback;
  }

  CreateRequest createRequest() const { return CreateOf("op-1", "bk-1"); }

  RestoreRequest request(std::string op = "restore-1") const {
    std::string safety = "safety-" + op;
    return RestoreOf(std::move(op), "bk-1", std::move(safety));
  }

  bool extras = false;
};

// The live save directory of the world at base, named without making the
// world (its fixture creates the directory when it is missing).
fsx::path LiveSaveOf(const fsx::path& base) { return base / "instances/inst-1/save"; }

// The RESTORE record of bk-1 an interrupted restore left RESTORING at the
// checkpoint, with its staging and rollback paths; the caller then lays out
// the files.
void putInterruptedRestore(RestoreWorld& w, const std::string& op, const std::string& checkpoint,
                           const std::string& staging, const std::string& rollback) {
  Journal journal(w.shared.get());
  const Record target = *w.stored("op-1");
  Record r;
  r.OperationID = op;
  r.RequestSHA256 = *restoreFingerprint(w.request(op));
  r.OperationKind = std::string(kOperationRestore);
  r.RepositoryID = "repo-1";
  r.State = "PREFLIGHTING";
  r.Metadata = target.Metadata;
  r.FinalPath = target.FinalPath;
  r.RelativePath = target.RelativePath;
  r.UpdatedAt = T0();
  ASSERT_FALSE(journal.Put(Background(), &r));
  r.State = "RESTORING";
  r.Checkpoint = checkpoint;
  r.StagingPath = staging;
  r.RollbackPath = rollback;
  ASSERT_FALSE(journal.Put(Background(), &r));
}

class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override { world_ = std::make_unique<RestoreWorld>(dir_.path()); }
  test::TempDir dir_;
  std::unique_ptr<RestoreWorld> world_;
};

TEST_F(RestoreTest, RestoresAfterASafetySnapshot) {
  RestoreWorld& w = *world_;
  ASSERT_EQ(w.SaveState(), "old");
  w.controller.running = true;
  auto res = w.executor->Restore(Background(), w.request());
  ASSERT_FALSE(res.Err) << res.Err.Message();
  EXPECT_EQ(res.Metadata->BackupID, "bk-1");
  EXPECT_EQ(w.SaveState(), "restored");
  EXPECT_TRUE(w.controller.running);
  EXPECT_TRUE(fsx::is_empty(w.inst.paths.Temporary));
  auto r = w.stored("restore-1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->State, "RESTORED");
  EXPECT_EQ(r->Checkpoint, "FINALIZED");
  EXPECT_TRUE(r->WasRunning);

  // The safety snapshot holds the old save.
  auto safety = w.stored("safety-" + operationPathToken("restore-1"));
  ASSERT_TRUE(safety);
  EXPECT_EQ(safety->State, "READY");
  EXPECT_EQ(safety->Metadata.Kind, "SAFETY");

  const auto calls = w.controller.calls;
  auto again = w.executor->Restore(Background(), w.request());
  ASSERT_FALSE(again.Err);
  EXPECT_EQ(w.controller.calls, calls);
  RestoreRequest other = w.request();
  other.RestartAfter = false;
  EXPECT_NE(w.executor->Restore(Background(), other).Err.Message().find("restore operation ID was reused"),
            std::string::npos);
}

// A restore without its instance data reference, or while a deletion of
// the instance is journaled, leaves the live save as it was.
TEST_F(RestoreTest, NoRestoreWithoutItsClaimOrWhileTheInstanceIsBeingDeleted) {
  RestoreWorld& w = *world_;
  auto unclaimed =
      Executor::New(Journal(w.shared.get()), &w.platform, &w.controller, &w.clock, testutil::RefusingDataReference());
  ASSERT_TRUE(unclaimed);
  EXPECT_TRUE(Is((*unclaimed)->Restore(Background(), w.request()).Err, ErrDataReferenceUnavailable));
  EXPECT_EQ(w.SaveState(), "old");
  auto journaled = Executor::New(Journal(w.shared.get()), &w.platform, &w.controller, &w.clock);
  ASSERT_TRUE(journaled);
  ASSERT_FALSE(w.shared->With(Background(), [](RuntimeStatement& db) {
    return db.Exec("INSERT INTO instance_deletion_journal VALUES('cmd-del','inst-1',zeroblob(32),'{}',zeroblob(32))");
  }));
  EXPECT_TRUE(Is((*journaled)->Restore(Background(), w.request()).Err, ErrDeletionBusy));
  EXPECT_EQ(w.SaveState(), "old");
}

TEST_F(RestoreTest, RefusalsBeforeAnyRecord) {
  RestoreWorld& w = *world_;
  RestoreRequest other = w.request();
  other.InstanceID = "inst-2";
  other.Paths = InstanceFixture(dir_.path(), "inst-2").paths;
  EXPECT_TRUE(Is(w.executor->Restore(Background(), other).Err, ErrRestoreTargetMismatch));
  EXPECT_FALSE(w.stored("restore-1"));

  RestoreRequest same = w.request();
  same.SafetyBackupID = "bk-1";
  EXPECT_TRUE(Is(w.executor->Restore(Background(), same).Err, ErrInvalidRequest));

  RestoreRequest moved = w.request();
  moved.Repository.RepositoryID = "repo-2";
  EXPECT_NE(w.executor->Restore(Background(), moved).Err.Message().find("target backup belongs to another repository"),
            std::string::npos);
  RestoreRequest missing = w.request();
  missing.TargetBackupID = "bk-9";
  EXPECT_TRUE(Is(w.executor->Restore(Background(), missing).Err, ErrBackupIntegrity));
  EXPECT_FALSE(w.stored("restore-1"));
  EXPECT_EQ(w.SaveState(), "old");
}

// The offset of the first byte after the name of world.db's record whose
// signature is sig ("PK\3\4" a local header, "PK\1\2" a central one),
// less the name's length when name_itself: where its data begins, or where
// its name does.
std::size_t worldDBOffset(const std::string& bytes, std::string_view sig, bool name_itself) {
  const auto le16 = [&](std::size_t i) {
    return static_cast<std::size_t>(static_cast<unsigned char>(bytes[i]) |
                                    static_cast<unsigned char>(bytes[i + 1]) << 8);
  };
  const bool local = sig == "PK\3\4";
  const std::size_t fixed = local ? 30 : 46;
  for (std::size_t at = bytes.find(sig); at != std::string::npos; at = bytes.find(sig, at + 4)) {
    const std::size_t name = local ? le16(at + 26) : le16(at + 28);
    if (!std::string_view(bytes).substr(at + fixed, name).ends_with("world.db")) continue;
    if (name_itself) return at + fixed;
    return at + fixed + name + (local ? le16(at + 28) : 0);
  }
  return std::string::npos;
}

// An archive whose bytes changed after it was recorded fails on its digest
// before anything else reads it: not on the CRC-32 its extraction would
// find, nor on the unsafe name its central directory would show, and
// nothing of it is extracted (no staging folder is made) while the live
// save stays as it was.
TEST(RestoreDigestTest, AnArchiveChangedSinceItsBackupIsRefusedBeforeItIsReadFurther) {
  struct Case {
    std::string name;
    std::function<void(std::string&)> change;
  };
  const std::vector<Case> cases = {
      {"a byte of an entry's data",
       [](std::string& bytes) {
         const std::size_t at = worldDBOffset(bytes, "PK\3\4", false);
         ASSERT_NE(at, std::string::npos);
         bytes[at] = static_cast<char>(bytes[at] ^ 0x5a);
       }},
      {"an entry's name in the central directory made unsafe",
       [](std::string& bytes) {
         const std::size_t at = worldDBOffset(bytes, "PK\1\2", true);
         ASSERT_NE(at, std::string::npos);
         bytes.replace(at, 8, "../w.db.");
       }},
      {"a byte appended", [](std::string& bytes) { bytes.push_back('\0'); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    RestoreWorld w(dir.path());
    const std::string archive = w.stored("op-1")->FinalPath;
    std::string bytes = ReadFile(archive);
    c.change(bytes);
    WriteFile(archive, bytes);
    auto res = w.executor->Restore(Background(), w.request());
    EXPECT_TRUE(Is(res.Err, ErrBackupIntegrity)) << res.Err.Message();
    EXPECT_EQ(w.SaveState(), "old");
    for (const auto& e : fsx::directory_iterator(w.inst.paths.Temporary)) {
      EXPECT_FALSE(e.path().filename().string().starts_with("restore-")) << e.path();
    }
    auto r = w.stored("restore-1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->State, "FAILED");
  }
}

TEST_F(RestoreTest, RejectedSaveAndFailedRestartPutTheOldSaveBack) {
  RestoreWorld& w = *world_;
  w.controller.validate_error = Error::New("world does not load");
  auto res = w.executor->Restore(Background(), w.request("restore-1"));
  EXPECT_TRUE(res.Err);
  EXPECT_EQ(w.SaveState(), "old");
  EXPECT_EQ(w.stored("restore-1")->FailureCode, "RESTORE_VALIDATION_FAILED");

  w.controller.validate_error = {};
  w.controller.running = true;
  w.controller.start_error = Error::New("server crashed on start");
  w.controller.calls.clear();
  res = w.executor->Restore(Background(), w.request("restore-2"));
  EXPECT_TRUE(res.Err);
  EXPECT_EQ(w.SaveState(), "old");
  EXPECT_EQ(w.stored("restore-2")->FailureCode, "RESTORE_RESTART_FAILED");
  EXPECT_EQ(w.controller.calls.back(), "stop");
  EXPECT_FALSE(w.controller.running);

  // A safety snapshot that cannot be made stops the restore before the save
  // is touched.
  w.controller.start_error = {};
  w.controller.running = true;
  RestoreRequest live = w.request("restore-3");
  live.SaveAction.Profile.ConsistencyProfile = "SOURCE_RCON_SAVE_WORLD_V1";
  w.controller.consistency_error = ErrConsistencyRequiresStop;
  EXPECT_TRUE(w.executor->Restore(Background(), live).Err);
  EXPECT_EQ(w.stored("restore-3")->FailureCode, "SAFETY_SNAPSHOT_NOT_READY");
  EXPECT_EQ(w.SaveState(), "old");
}

TEST_F(RestoreTest, RecoveryConflictsAndUnsafeRollback) {
  RestoreWorld& w = *world_;
  auto put = [&](const std::string& op, const std::string& checkpoint, const std::string& rollback) {
    putInterruptedRestore(w, op, checkpoint, "", rollback);
  };

  put("r-a", "SAVE_SWAPPED", "");
  EXPECT_TRUE(w.executor->Restore(Background(), w.request("r-a")).Err);
  EXPECT_EQ(w.stored("r-a")->FailureCode, "RESTORE_RECOVERY_CONFLICT");
  put("r-b", "ORIGINAL_STATE_CAPTURED", "");
  EXPECT_TRUE(w.executor->Restore(Background(), w.request("r-b")).Err);
  EXPECT_EQ(w.stored("r-b")->FailureCode, "RESTORE_RECOVERY_CONFLICT");
  const std::string file_rollback = w.inst.paths.Temporary + "/rollback-file";
  WriteFile(file_rollback, "not a save");
  put("r-c", "SAVE_SWAPPED", file_rollback);
  EXPECT_TRUE(w.executor->Restore(Background(), w.request("r-c")).Err);
  EXPECT_EQ(w.stored("r-c")->FailureCode, "BACKUP_INTEGRITY_FAILED");
  EXPECT_EQ(w.SaveState(), "old");
}

TEST_F(RestoreTest, CrashBetweenTheTwoMovesOfTheSwapIsRecovered) {
  // The state a crash leaves between moving the live save to the rollback
  // checkpoint and moving the extracted save in: no live save at all.
  RestoreWorld& w = *world_;
  const std::string token = operationPathToken("restore-1");
  const std::string rollback = w.inst.paths.Temporary + "/rollback-" + token;
  const std::string staging = w.inst.paths.Temporary + "/restore-" + token;
  putInterruptedRestore(w, "restore-1", "ARCHIVE_EXTRACTED", staging, rollback);
  WriteFile(staging + "/save/world.db", "half extracted");
  fsx::rename(w.inst.paths.Save, rollback);
  ASSERT_FALSE(fsx::exists(w.inst.paths.Save));

  auto res = w.executor->Restore(Background(), w.request());
  ASSERT_FALSE(res.Err) << res.Err.Message();
  EXPECT_EQ(w.SaveState(), "restored");
  // The safety snapshot was taken of the old save put back first.
  const Record safety = *w.stored("safety-" + token);
  EXPECT_EQ(safety.State, "READY");
  auto list = test::RunCommand("unzip -p " + safety.FinalPath + " save/world.db");
  EXPECT_EQ(list.second, "world old");
}

// Save entries the layout keeps outside the save directory are restored with
// it, put back with it when the restored save is refused, and recovered with
// it after a crash; what stands beside them is never touched.
TEST(RestoreExtraEntriesTest, EntriesOutsideTheSaveDirectoryAreRestoredAndPutBack) {
  test::TempDir dir;
  RestoreWorld w(dir.path(), true, true);
  ASSERT_EQ(w.SaveState(), "old");

  w.controller.validate_error = Error::New("world does not load");
  EXPECT_TRUE(w.executor->Restore(Background(), w.request("restore-0")).Err);
  EXPECT_EQ(w.stored("restore-0")->FailureCode, "RESTORE_VALIDATION_FAILED");
  EXPECT_EQ(w.SaveState(), "old");
  w.controller.validate_error = {};

  // A crash after the extra entries were exchanged, before the save
  // directory was: the next call puts them back, then restores everything.
  const std::string token = operationPathToken("restore-1");
  const std::string rollback = w.inst.paths.Temporary + "/rollback-" + token;
  const std::string staging = w.inst.paths.Temporary + "/restore-" + token;
  putInterruptedRestore(w, "restore-1", "ARCHIVE_EXTRACTED", staging, rollback);
  const fsx::path data = fsx::path(w.inst.paths.Root) / "data";
  fsx::create_directories(w.inst.paths.Temporary);
  fsx::rename(data / "profile.dat", rollback + "-1");  // entries in path order: data/profile.dat, data/worlds
  WriteFile(data / "profile.dat", "half restored");
  fsx::rename(data / "worlds", rollback + "-2");
  WriteFile(data / "worlds/w.db", "half restored");
  ASSERT_NE(w.SaveState(), "old");

  w.controller.running = true;
  auto res = w.executor->Restore(Background(), w.request());
  ASSERT_FALSE(res.Err) << res.Err.Message();
  EXPECT_EQ(w.SaveState(), "restored");
  for (const auto& e : fsx::directory_iterator(w.inst.paths.Temporary)) {
    // Only the refused restore's staging tree is left; no rollback checkpoint.
    EXPECT_EQ(e.path().filename(), "restore-" + operationPathToken("restore-0"));
  }
  // The safety snapshot was taken of the old entries put back first.
  const Record safety = *w.stored("safety-" + token);
  EXPECT_EQ(test::RunCommand("unzip -p " + safety.FinalPath + " data/profile.dat").second, "profile old");
}

// The crash child: restores in a world the parent prepared, reporting once
// it has begun; the parent kills it somewhere along the way.
TEST(RestoreCrashChild, RestoresUntilKilled) {
  auto setup = test::CrashChildEnvironment();
  if (!setup) GTEST_SKIP() << "runs only as the crash test's child";
  RestoreWorld w(setup->path, false);
  w.controller.running = true;
  ASSERT_TRUE(test::Report(setup->reports, 1));
  auto res = w.executor->Restore(Background(), w.request());
  ASSERT_FALSE(res.Err) << res.Err.Message();
  ASSERT_TRUE(test::Report(setup->reports, 2));
}

TEST(RestoreCrashTest, KilledAnywhereLeavesOneWholeSave) {
  int finished = 0;
  for (int round = 0; round < 6; ++round) {
    test::TempDir dir;
    {
      RestoreWorld prepared(dir.path());
      ASSERT_EQ(prepared.SaveState(), "old");
    }
    auto child = test::CrashChild::Start("RestoreCrashChild.RestoresUntilKilled", dir.path().string());
    ASSERT_TRUE(child.Started());
    std::int64_t k = 0;
    ASSERT_TRUE(child.Read(k));
    test::Spin(round * round * 600000);
    child.Kill();
    while (child.Read(k)) {
      if (k == 2) finished++;
    }

    const bool live_was_there = fsx::exists(fsx::symlink_status(LiveSaveOf(dir.path())));
    RestoreWorld w(dir.path(), false);
    const std::string after_kill = w.StateAfterKill("restore-1", live_was_there);
    EXPECT_TRUE(after_kill == "old" || after_kill == "restored" || after_kill == "old at rollback")
        << "round " << round << ": " << after_kill;
    w.controller.running = true;
    auto res = w.executor->Restore(Background(), w.request());
    ASSERT_FALSE(res.Err) << "round " << round << ": " << res.Err.Message();
    EXPECT_EQ(w.SaveState(), "restored") << "round " << round;
    EXPECT_EQ(w.stored("restore-1")->State, "RESTORED");
  }
  RecordProperty("finished_before_kill", finished);
}

// The kill aimed at the one window where the instance has no live save:
// the parent watches the live save and kills the child the moment it is
// gone, between the move of the old save to the rollback checkpoint and the
// move of the restored one in. The old save must then lie whole at the
// rollback path the record names, and the next call must put it back and
// finish the restore. A kill that lands after the second move is tried again.
// Runs a restore in a child over a prepared world at base and kills it the
// moment the live save is gone; whether the kill landed in the gap.
bool KillInsideTheSwap(const fsx::path& base) {
  { RestoreWorld prepared(base); }
  auto child = test::CrashChild::Start("RestoreCrashChild.RestoresUntilKilled", base.string());
  EXPECT_TRUE(child.Started());
  std::int64_t k = 0;
  if (!child.Started() || !child.Read(k)) return false;
  const std::string live = LiveSaveOf(base).string();
  struct stat st {};
  bool gone = false;
  for (;;) {
    if (::lstat(live.c_str(), &st) != 0) {
      gone = true;
      break;
    }
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid != 0) {
      break;
    }
  }
  child.Kill();
  return gone && ::lstat(live.c_str(), &st) != 0;  // else the kill came after the second move
}

TEST(RestoreCrashTest, KilledBetweenTheTwoMovesOfTheSwapKeepsTheOldSaveAtItsRollback) {
  int hit = 0;
  for (int attempt = 0; attempt < 20 && hit == 0; ++attempt) {
    test::TempDir dir;
    if (!KillInsideTheSwap(dir.path())) continue;
    ++hit;
    RestoreWorld w(dir.path(), false);
    EXPECT_EQ(w.StateAfterKill("restore-1", false), "old at rollback");
    // Until the restore runs again, a start of this instance (and only of
    // this one) is refused: its game would make a new world in the gap.
    const Journal journal(w.shared.get());
    Error unsettled = RequireSettledRestores(Background(), journal, "inst-1");
    const auto* failure = As<runtime::Failure>(unsettled);
    ASSERT_NE(failure, nullptr) << unsettled.Message();
    EXPECT_EQ(failure->Code, "RUNTIME_STATE_CONFLICT");
    EXPECT_FALSE(RequireSettledRestores(Background(), journal, "inst-2"));
    // The next start puts the old save back at once, before the command
    // runs again; the instance's starts stay refused until it has.
    const RestoreRequest request = w.request();
    Error recovered = w.executor->RecoverInterruptedRestores(
        Background(), [&](const Context&, std::string_view id) -> Result<BackupSubject> {
          return BackupSubject{.InstanceID = std::string(id), .Paths = request.Paths, .SaveAction = request.SaveAction};
        });
    ASSERT_FALSE(recovered) << recovered.Message();
    EXPECT_EQ(w.SaveState(), "old");
    EXPECT_TRUE(RequireSettledRestores(Background(), journal, "inst-1"));
    w.controller.running = true;
    auto res = w.executor->Restore(Background(), w.request());
    ASSERT_FALSE(res.Err) << res.Err.Message();
    EXPECT_EQ(w.SaveState(), "restored");
    EXPECT_EQ(w.stored("restore-1")->State, "RESTORED");
    EXPECT_FALSE(RequireSettledRestores(Background(), journal, "inst-1"));
    // The safety snapshot holds the old save.
    const Record safety = *w.stored("safety-" + operationPathToken("restore-1"));
    EXPECT_EQ(test::RunCommand("unzip -p " + safety.FinalPath + " save/world.db").second, "world old");
  }
  EXPECT_GT(hit, 0) << "no kill landed between the two moves of the swap";
}

// A repeat that finds the repository gone (a backup drive not back after
// the power cut) still puts the old save back before it fails the restore:
// a failed record is never recovered, so nothing else would.
TEST(RestoreCrashTest, ARepeatWithoutItsRepositoryPutsTheOldSaveBackBeforeItFails) {
  int hit = 0;
  for (int attempt = 0; attempt < 20 && hit == 0; ++attempt) {
    test::TempDir dir;
    if (!KillInsideTheSwap(dir.path())) continue;
    ++hit;
    RestoreWorld w(dir.path(), false);
    ASSERT_EQ(w.StateAfterKill("restore-1", false), "old at rollback");
    fsx::rename(w.root, w.root + "-unplugged");
    auto res = w.executor->Restore(Background(), w.request());
    EXPECT_TRUE(res.Err);
    EXPECT_EQ(w.SaveState(), "old");
    EXPECT_EQ(w.stored("restore-1")->State, "FAILED");
    EXPECT_FALSE(RequireSettledRestores(Background(), Journal(w.shared.get()), "inst-1"));
  }
  EXPECT_GT(hit, 0) << "no kill landed between the two moves of the swap";
}

TEST(RestoreSwapTest, SwapAndUndo) {
  test::TempDir dir;
  InstanceFixture inst(dir.path());
  WriteFile(inst.Save("a"), "old");
  const std::string extracted = inst.paths.Temporary + "/x/save";
  WriteFile(extracted + "/a", "new");
  const std::string rollback = inst.paths.Temporary + "/rollback";
  const InstanceTree tree(inst.paths.Root, fs::Dir::Open(inst.paths.Root).value());
  ASSERT_FALSE(replaceSaveTree(tree, extracted, rollback, inst.paths));
  EXPECT_EQ(ReadFile(inst.Save("a")), "new");
  EXPECT_EQ(ReadFile(rollback + "/a"), "old");
  ASSERT_FALSE(recoverRestoreSwap(tree, inst.paths.Save, rollback));
  EXPECT_EQ(ReadFile(inst.Save("a")), "old");
  EXPECT_FALSE(fsx::exists(rollback));
  EXPECT_FALSE(recoverRestoreSwap(tree, inst.paths.Save, rollback));  // nothing to undo
  fsx::create_directory_symlink(inst.paths.Save, rollback);
  EXPECT_TRUE(Is(recoverRestoreSwap(tree, inst.paths.Save, rollback), ErrBackupIntegrity));
  EXPECT_EQ(ReadFile(inst.Save("a")), "old");
  EXPECT_TRUE(Is(removeTree(tree, inst.paths.Temporary, inst.paths.Temporary), ErrRepositoryAuthorization));
  EXPECT_TRUE(Is(removeTree(tree, inst.paths.Temporary, rollback), ErrRepositoryAuthorization));
  EXPECT_FALSE(removeTree(tree, inst.paths.Temporary, inst.paths.Temporary + "/missing"));
  // A path outside the held root is not reached through it.
  EXPECT_TRUE(Is(removeTree(tree, "/tmp", "/tmp/elsewhere"), ErrRepositoryAuthorization));
}

// The instance's folder lies in a folder another account owns (instance
// storage in a user's folder), and that account exchanges the instance
// folder with a link to a third account's instance tree while restores run,
// in a tight loop or from the n-th open of the folder on. The other tree
// never changes; the safety snapshot holds the instance's own old save; a
// restore that succeeds has put the backup into the instance's own save, and
// one that fails leaves the old save there (or, when it got that far, the
// restored one).
TEST(RestoreRaceTest, AnInstanceFolderExchangedForALinkNeverLetsARestoreTouchAnotherTree) {
  test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  RestoreWorld w(dir.path());
  InstanceFixture victim(dir.path() / "victim");
  WriteFile(victim.Save("world.db"), "world victim");
  WriteFile(victim.Save("players/p1.dat"), "player victim");
  ASSERT_EQ(test::RunCommand("chown -R 60002:60002 " + (dir.path() / "victim").string()).first, 0);
  ASSERT_EQ(::chown(fsx::path(w.inst.paths.Root).parent_path().c_str(), 60001, 60001), 0);
  const test::TreeState before = test::SnapshotTree((dir.path() / "victim").string());

  std::size_t swaps = 0, succeeded = 0;
  // Checks what a round left: the other tree as it was, the restored save
  // only with a success, the safety snapshot of the instance's own save.
  auto check = [&](const std::string& round, const std::string& op, CreateResult res) {
    EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree((dir.path() / "victim").string())), "")
        << round << ": " << (res.Err ? res.Err.Message() : "succeeded");
    // A restore left RESTORING is recovered by its next call.
    if (auto r = w.stored(op); r && r->State == "RESTORING") res = w.executor->Restore(Background(), w.request(op));
    const std::string state = w.SaveState();
    if (!res.Err) {
      ++succeeded;
      EXPECT_EQ(state, "restored") << round << ": answered success without the restored save";
    } else {
      EXPECT_TRUE(state == "old" || state == "restored") << round << ": " << state;
    }
    if (auto safety = w.stored("safety-" + operationPathToken(op)); safety && safety->State == "READY") {
      auto [rc, world] = test::RunCommand("unzip -p " + safety->FinalPath + " save/world.db");
      EXPECT_EQ(world, "world old") << round << ": the safety snapshot holds another tree";
    }
  };

  // The exchange made right as the restore asks whether the instance runs
  // (before its safety snapshot) or stops it (after the snapshot, before the
  // extraction and the swap), and left in place.
  for (const std::string step : {"running", "stop"}) {
    w.WriteSave("old");
    w.controller.running = true;
    const std::string op = "restore-at-" + step;
    std::optional<test::LinkRacer> racer;
    w.controller.on_step = [&](std::string_view at) {
      if (at != step || racer) return;
      // Exchanged, then left so for most of a second: the rest of the
      // restore runs against the link.
      auto started = test::LinkRacer::Start(
          {.folder = w.inst.paths.Root, .decoy = victim.paths.Root, .max_swaps = 4, .pause_us = 900'000});
      ASSERT_TRUE(started) << started.error().Message();
      racer.emplace(std::move(*started));
      // The exchange follows the racer's word that it is ready: wait for it.
      for (int i = 0; i < 60000 && !fsx::is_symlink(w.inst.paths.Root); ++i) ::usleep(1000);
      ASSERT_TRUE(fsx::is_symlink(w.inst.paths.Root));
    };
    auto res = w.executor->Restore(Background(), w.request(op));
    w.controller.on_step = nullptr;
    ASSERT_TRUE(racer) << step << " was never asked for";
    swaps += racer->Stop();
    check("at " + step, op, std::move(res));
  }
  w.controller.running = false;

  // Timed: the link put in place right after the n-th open of the
  // instance folder and left there for a moment, for each n a restore makes;
  // then a few blind rounds that exchange back and forth from the start,
  // more of them while the racer has not exchanged yet (under load a round
  // can end before its turn).
  for (test::RaceRounds raced(27); raced.More(swaps > 0);) {
    const int round = raced.Attempt();
    w.WriteSave("old");
    const std::string op = "restore-race-" + std::to_string(round);
    const bool blind = round >= 24;
    auto racer = test::LinkRacer::Start({.folder = w.inst.paths.Root,
                                         .decoy = victim.paths.Root,
                                         .max_swaps = blind ? 1000u : 2u,
                                         .after_opens = blind ? 0 : 1 + round / 2,
                                         .pause_us = blind ? 50u : (round % 2 == 0 ? 300u : 3000u)});
    ASSERT_TRUE(racer) << racer.error().Message();
    auto res = w.executor->Restore(Background(), w.request(op));
    swaps += racer->Stop();
    check("round " + std::to_string(round), op, std::move(res));
  }
  EXPECT_GT(swaps, 0u);
  RecordProperty("swaps", static_cast<int>(swaps));
  RecordProperty("succeeded", static_cast<int>(succeeded));
}

}  // namespace
}  // namespace qb::gamehost::backup
