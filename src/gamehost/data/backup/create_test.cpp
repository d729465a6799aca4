// Backup creation end to end on a real journal, a real instance folder and a
// real repository folder, including a crash between publishing the archive
// and recording it READY.
#include <gtest/gtest.h>
#include <unistd.h>

#include "gamehost/data/backup/backup_test_util.h"
#include "gamehost/data/backup/errors.h"
#include "gamehost/data/backup/executor.h"
#include "gamehost/data/backup/fakes_test_util.h"
#include "support/crash_harness.h"

namespace qb::gamehost::backup {
namespace {

using testutil::FakeController;
using testutil::WriteFile;
namespace fsx = std::filesystem;

// Everything a creation needs under one folder, with the repository
// authorised and a save of two files.
struct CreateWorld : testutil::ExecutorWorld<> {
  // Authorises the repository before any test runs, then writes the save set that later
  // expectations count: "the world" is 9 bytes and "player one" is 10, so a full backup holds 2
  // entries and 19 expanded bytes.
  explicit CreateWorld(const fsx::path& base) : ExecutorWorld(base) {
    EXPECT_FALSE(executor->AuthorizeRepository(Background(), auth));
    WriteFile(inst.Save("world.db"), "the world");
    WriteFile(inst.Save("players/p1.dat"), "player one");
  }

  // Equal arguments give equal requests, so calling this twice with the defaults replays one
  // operation. A test that wants a fresh operation has to pass new IDs.
  CreateRequest request(std::string op = "op-1", std::string backup = "bk-1") const {
    return CreateOf(std::move(op), std::move(backup));
  }
};

class CreateTest : public ::testing::Test {
 protected:
  void SetUp() override { world_ = std::make_unique<CreateWorld>(dir_.path()); }
  // Declared before world_ because members are destroyed in reverse order: the world goes first,
  // while its folder still exists.
  test::TempDir dir_;
  std::unique_ptr<CreateWorld> world_;
};

TEST_F(CreateTest, CreatesAReadyBackupAndReplaysIt) {
  CreateWorld& w = *world_;
  auto res = w.executor->Create(Background(), w.request());
  ASSERT_FALSE(res.Err) << res.Err.Message();
  ASSERT_TRUE(res.Metadata);
  const std::string final_path = w.root + "/backups/inst-1/bk-1.zip";
  EXPECT_TRUE(fsx::is_regular_file(final_path));
  // The staging file must be gone once the archive is published, not left as a second copy.
  EXPECT_TRUE(fsx::is_empty(w.root + "/.staging"));
  // Validates the file on disk against the returned hash. The limits leave room for the 2 entries
  // and 19 bytes, so they cannot be what fails here.
  auto v = testutil::ValidateArchiveAt(final_path, res.Metadata->SHA256, {.MaximumEntries = 10, .MaximumExpandedBytes = 100});
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(res.Metadata->EntryCount, 2);
  EXPECT_EQ(res.Metadata->ExpandedBytes, 19u);
  EXPECT_EQ(res.Metadata->RepositoryRevision, 3);
  auto r = w.stored("op-1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->State, "READY");
  EXPECT_EQ(r->Checkpoint, "DATA_PUBLISHED");
  EXPECT_EQ(r->RelativePath, "backups/inst-1/bk-1.zip");
  EXPECT_TRUE(r->StagingPath.empty());
  // The instance was not running, so a creation needs neither a stop nor a live consistency point.
  EXPECT_EQ(w.controller.calls, std::vector<std::string>{});

  // The same operation ID with the same inputs returns the stored result. The unchanged revision
  // shows that the record was not written again, and the publish count of 1 that no second archive
  // was made.
  auto again = w.executor->Create(Background(), w.request());
  ASSERT_FALSE(again.Err);
  EXPECT_EQ(*again.Metadata, *res.Metadata);
  EXPECT_EQ(w.stored("op-1")->Revision, r->Revision);
  EXPECT_EQ(w.platform.published.size(), 1u);

  // AllowStop counts as an input of the operation: changing it under a used ID is refused,
  // although the backup itself would be the same.
  CreateRequest other = w.request();
  other.AllowStop = true;
  auto reused = w.executor->Create(Background(), other);
  EXPECT_TRUE(Is(reused.Err, ErrInvalidRequest));
  EXPECT_NE(reused.Err.Message().find("operation ID was reused with different inputs"), std::string::npos);

  // A malformed request is refused before anything is journaled, so op-2 has no record. Failures
  // found later in a creation do leave one with a FailureCode.
  CreateRequest bad = w.request("op-2", "bk-2");
  bad.GameVersion = "1 2";
  EXPECT_TRUE(Is(w.executor->Create(Background(), bad).Err, ErrInvalidRequest));
  EXPECT_FALSE(w.stored("op-2"));
}

// Only the instance data reference keeps a backup from racing a deletion:
// without one nothing is archived, and while a deletion of the instance is
// journaled the reference is refused.
TEST_F(CreateTest, NoArchiveWithoutItsClaimOrWhileTheInstanceIsBeingDeleted) {
  CreateWorld& w = *world_;
  // Counts finished archives anywhere under the repository. A staging file ends in ".zip.partial",
  // whose extension is ".partial", so it would not be counted.
  auto archives = [&] {
    std::size_t n = 0;
    for (const auto& e : fsx::recursive_directory_iterator(w.root)) n += e.path().extension() == ".zip";
    return n;
  };
  // A second executor on the same journal and platform, differing only in its data reference, so
  // the refusal can come from nothing else.
  auto unclaimed =
      Executor::New(Journal(w.shared.get()), &w.platform, &w.controller, &w.clock, testutil::RefusingDataReference());
  ASSERT_TRUE(unclaimed);
  EXPECT_TRUE(Is((*unclaimed)->Create(Background(), w.request()).Err, ErrDataReferenceUnavailable));
  EXPECT_FALSE(w.stored("op-1"));
  EXPECT_EQ(archives(), 0u);

  // With no data reference passed, the executor uses its default one, which has to notice the
  // deletion row inserted below.
  auto journaled = Executor::New(Journal(w.shared.get()), &w.platform, &w.controller, &w.clock);
  ASSERT_TRUE(journaled);
  // The row names inst-1, the instance that the request backs up.
  ASSERT_FALSE(w.shared->With(Background(), [](RuntimeStatement& db) {
    return db.Exec("INSERT INTO instance_deletion_journal VALUES('cmd-del','inst-1',zeroblob(32),'{}',zeroblob(32))");
  }));
  EXPECT_TRUE(Is((*journaled)->Create(Background(), w.request()).Err, ErrDeletionBusy));
  EXPECT_FALSE(w.stored("op-1"));
  EXPECT_EQ(archives(), 0u);
}

TEST_F(CreateTest, ConsistencyRules) {
  CreateWorld& w = *world_;
  // Running, and the default request does not allow a stop: the creation fails and leaves the
  // instance up.
  w.controller.running = true;
  auto res = w.executor->Create(Background(), w.request());
  EXPECT_TRUE(Is(res.Err, ErrConsistencyRequiresStop));
  EXPECT_TRUE(w.controller.running);
  EXPECT_EQ(w.stored("op-1")->FailureCode, "CONSISTENCY_REQUIRES_STOP");
  // Replaying a failed operation reports the stored failure code as its message instead of trying
  // again. That is why each later case takes a new operation ID.
  auto again = w.executor->Create(Background(), w.request());
  EXPECT_EQ(again.Err.Message(), "CONSISTENCY_REQUIRES_STOP");

  // A live consistency point that the controller refuses: never stopped.
  CreateRequest live = w.request("op-2", "bk-2");
  live.SaveAction.Profile.ConsistencyProfile = "SOURCE_RCON_SAVE_WORLD_V1";
  live.AllowStop = true;
  // AllowStop is set, yet a refused live point must not fall back to stopping: the call list holds
  // the consistency call and no "stop".
  w.controller.consistency_error = ErrConsistencyRequiresStop;
  EXPECT_TRUE(Is(w.executor->Create(Background(), live).Err, ErrConsistencyRequiresStop));
  EXPECT_EQ(w.controller.calls, std::vector<std::string>{"consistency:SOURCE_RCON_SAVE_WORLD_V1"});
  EXPECT_TRUE(w.controller.running);
  w.controller.consistency_error = {};
  // op-2 is already recorded as failed, so the retry with a willing controller needs new operation
  // and backup IDs.
  live.OperationID = "op-3";
  live.BackupID = "bk-3";
  EXPECT_FALSE(w.executor->Create(Background(), live).Err);

  // An unknown profile is rejected only after the record exists, so the failure can be read back
  // from the journal.
  CreateRequest odd = w.request("op-4", "bk-4");
  odd.SaveAction.Profile.ConsistencyProfile = "SNAPSHOT";
  EXPECT_EQ(w.executor->Create(Background(), odd).Err.Message().find("consistency profile is unsupported") !=
                std::string::npos,
            true);
  EXPECT_EQ(w.stored("op-4")->FailureCode, "UNSAFE_SAVE_SET");
}

TEST_F(CreateTest, StoppedInstanceIsRestartedEvenWhenArchivingFails) {
  CreateWorld& w = *world_;
  w.controller.running = true;
  CreateRequest r = w.request();
  r.AllowStop = true;
  r.RestartAfter = true;
  // A link planted after the stop fails the second collection.
  auto res = [&] {
    // Stop, then plant the link: the second collection fails.
    class Stopper : public InstanceController {
     public:
      // Forwards each call to the fake, so the fake still records the calls and tracks the running
      // state. The one addition is the callback after a stop.
      Stopper(FakeController& inner, std::function<void()> after_stop) : inner_(inner), after_(std::move(after_stop)) {}
      Result<bool> IsRunning(const Context& c, std::string_view i) override { return inner_.IsRunning(c, i); }
      Error StopForMaintenance(const Context& c, std::string_view i) override {
        Error e = inner_.StopForMaintenance(c, i);
        // Runs after the inner stop has returned and before the executor regains control, so the
        // first collection saw a clean folder and the second one meets the link.
        after_();
        return e;
      }
      Error CreateLiveConsistencyPoint(const Context& c, std::string_view i, std::string_view p) override {
        return inner_.CreateLiveConsistencyPoint(c, i, p);
      }
      Error StartAfterMaintenance(const Context& c, std::string_view i) override {
        return inner_.StartAfterMaintenance(c, i);
      }
      Error ValidateRestoredSave(const Context& c, std::string_view i, const Metadata& m) override {
        return inner_.ValidateRestoredSave(c, i, m);
      }
      Result<fs::Dir> OpenInstanceRoot(const Context& c, std::string_view i, const std::string& root) override {
        return inner_.OpenInstanceRoot(c, i, root);
      }

     private:
      FakeController& inner_;
      std::function<void()> after_;
    } stopper(w.controller, [&] { fsx::create_symlink(w.inst.Save("world.db"), w.inst.Save("planted")); });
    // Declared after stopper, so this executor is destroyed before the controller it points to.
    auto e = Executor::New(Journal(w.shared.get()), &w.platform, &stopper, &w.clock);
    return (*e)->Create(Background(), r);
  }();
  EXPECT_TRUE(Is(res.Err, ErrUnsafeSaveSet)) << res.Err.Message();
  // The start follows the stop although archiving failed in between: an error must not leave the
  // instance down when RestartAfter was asked for.
  EXPECT_EQ(w.controller.calls, (std::vector<std::string>{"stop", "start"}));
  EXPECT_TRUE(w.controller.running);
  // The record keeps that the instance was up before the stop.
  EXPECT_TRUE(w.stored("op-1")->WasRunning);

  // Without RestartAfter it stays stopped.
  fsx::remove(w.inst.Save("planted"));
  // The fake accumulates calls, so the first case's "stop" and "start" are cleared before the next
  // list is compared.
  w.controller.calls.clear();
  w.controller.running = true;
  CreateRequest keep = w.request("op-2", "bk-2");
  keep.AllowStop = true;
  ASSERT_FALSE(w.executor->Create(Background(), keep).Err);
  EXPECT_EQ(w.controller.calls, std::vector<std::string>{"stop"});
  EXPECT_FALSE(w.controller.running);
}

TEST_F(CreateTest, LeftoverStagingIsReplacedAndADirectoryRefused) {
  CreateWorld& w = *world_;
  // The staging name is derived from the operation ID alone, so a file left by an earlier attempt
  // lies exactly where this creation will write.
  const std::string staging = w.root + "/.staging/" + operationPathToken("op-1") + ".zip.partial";
  WriteFile(staging, "half an archive");
  ASSERT_FALSE(w.executor->Create(Background(), w.request()).Err);
  EXPECT_FALSE(fsx::exists(staging));

  const std::string blocked = w.root + "/.staging/" + operationPathToken("op-2") + ".zip.partial";
  // A directory in the staging file's place is not cleared away like a leftover file. The creation
  // fails and the record says so.
  fsx::create_directories(blocked);
  auto res = w.executor->Create(Background(), w.request("op-2", "bk-2"));
  EXPECT_TRUE(Is(res.Err, ErrRepositoryAuthorization));
  EXPECT_EQ(w.stored("op-2")->FailureCode, "BACKUP_REPOSITORY_REAUTHORIZATION_REQUIRED");
}

TEST_F(CreateTest, DiskReserveAndStaleAuthorizationFailTheRecord) {
  CreateWorld& w = *world_;
  // 1000 bytes would easily hold the 19-byte save, so the refusal comes from the reserve that must
  // stay free.
  w.platform.measurement.AvailableBytes = 1000;
  EXPECT_TRUE(Is(w.executor->Create(Background(), w.request()).Err, ErrDiskReserve));
  EXPECT_EQ(w.stored("op-1")->FailureCode, "BACKUP_DISK_RESERVE_INSUFFICIENT");
  CreateRequest stale = w.request("op-2", "bk-2");
  // The repository is authorised at revision 3, so 2 is stale. Free space is still 1000 here,
  // which shows that the authorisation is checked before the disk reserve.
  stale.Repository.Revision = 2;
  EXPECT_TRUE(Is(w.executor->Create(Background(), stale).Err, ErrRepositoryAuthorization));
  EXPECT_EQ(w.stored("op-2")->FailureCode, "BACKUP_REPOSITORY_REAUTHORIZATION_REQUIRED");
}

// The child: a creation whose publish moves the archive into place and then
// the process dies before READY is written.
TEST(CreateCrashChild, DiesAfterPublishing) {
  // In an ordinary run there is no crash environment and the test skips itself; otherwise it would
  // block forever in the hook below.
  auto setup = test::CrashChildEnvironment();
  if (!setup) GTEST_SKIP() << "runs only as the crash test's child";
  // The parent prepared the world under setup->path; reopen it here.
  testutil::ExecutorWorld<> w(setup->path);
  ASSERT_TRUE(w.executor);
  const int reports = setup->reports;
  // Stands in for the publish step and does the move itself, because it never returns to let the
  // platform do it.
  w.platform.before_publish = [&](const ArchivePublication& r) -> Error {
    // The rename needs the target's parent folder to exist.
    std::filesystem::create_directories(std::filesystem::path(r.TargetPath).parent_path());
    std::filesystem::rename(r.StagingPath, r.TargetPath);
    // Reported only after the rename, so the parent cannot kill the child before the archive is in
    // place.
    test::Report(reports, 1);
    // Never returning keeps the executor from recording READY; the parent's kill ends the process
    // here.
    for (;;) ::pause();
  };
  (void)w.executor->Create(Background(), w.CreateOf("op-1", "bk-1"));
}

TEST_F(CreateTest, CrashAfterPublishResumesWithoutPublishingAgain) {
  world_->shared.reset();  // the child opens the journal itself
  // The string must match the suite and test name of the child above, or the child would not run
  // it.
  auto child = test::CrashChild::Start("CreateCrashChild.DiesAfterPublishing", dir_.path().string());
  ASSERT_TRUE(child.Started());
  std::int64_t k = 0;
  ASSERT_TRUE(child.Read(k));
  EXPECT_EQ(k, 1);
  child.Kill();

  auto reopened = OpenJournal(Background(), JournalLocation{gamehost::fixtures::JournalPath(dir_)},
                              JournalOptions{.clock = &world_->clock});
  ASSERT_TRUE(reopened);
  world_->shared = std::move(*reopened);
  ASSERT_TRUE(world_->shared);
  // The world's own executor was built on the journal handle that was reset above, so it is
  // replaced by one on the reopened journal.
  auto e = Executor::New(Journal(world_->shared.get()), &world_->platform, &world_->controller, &world_->clock);
  world_->executor = std::move(*e);
  auto r = world_->stored("op-1");
  ASSERT_TRUE(r);
  // The journal lags behind the disk: the record still says ARCHIVED while the archive is already
  // at its final path.
  EXPECT_EQ(r->State, "ARCHIVED");
  EXPECT_TRUE(fsx::exists(world_->root + "/backups/inst-1/bk-1.zip"));

  // The same request resumes the interrupted operation. The child published through its own
  // platform object, so an empty list here means that the resume accepted the archive already in
  // place and only completed the record.
  auto res = world_->executor->Create(Background(), world_->request());
  ASSERT_FALSE(res.Err) << res.Err.Message();
  EXPECT_TRUE(world_->platform.published.empty());
  EXPECT_EQ(world_->stored("op-1")->State, "READY");
}

}  // namespace
}  // namespace qb::gamehost::backup
