// Deletion, retention, readiness of safety backups and repository
// authorisation, on a real journal and a real repository folder.
#include <gtest/gtest.h>

#include "gamehost/data/backup/backup_test_util.h"
#include "gamehost/data/backup/errors.h"
#include "gamehost/data/backup/executor.h"
#include "gamehost/data/backup/fakes_test_util.h"
#include "gamehost/nodestate/command/errors.h"

namespace qb::gamehost::backup {
namespace {

using fixtures::T0;
using testutil::NewCreateRecord;
using testutil::PutReadyBackup;
using testutil::ReadFile;
using testutil::WriteFile;
using namespace std::chrono_literals;
namespace fsx = std::filesystem;

// Replaces the base fixture's executor with one whose data reference callback notes the claim and
// runs the work at once, so tests can check which claims were taken and in what order.
class RetentionTest : public testutil::ExecutorTest {
 protected:
  void SetUp() override {
    ExecutorTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so it has to be noticed
    // here before the journal is used.
    if (HasFatalFailure()) return;
    auto counted = Executor::New(journal(), &platform_, &controller_, &clock_,
                                 [this](const Context& ctx, std::string_view instance, std::string_view reference,
                                        const DataReferenceWork& work) {
                                   references_.push_back(std::string(instance) + " " + std::string(reference));
                                   return work(ctx);
                                 });
    ASSERT_TRUE(counted) << counted.error().Message();
    executor_ = std::move(*counted);
    AuthorizeRepositoryFolder();
  }

  // Journals a READY backup named after its operation: "a1" becomes "bk-a1". The age counts back
  // from T0, so a larger number means an older backup.
  Record ready(std::string op, std::string instance, int age_minutes, std::string_view kind = kKindManual,
               std::int64_t size = 10) {
    return PutReadyBackup(journal(), root_, op, "bk-" + op, std::move(instance), T0() - std::chrono::minutes(age_minutes),
                          size, kind);
  }

  // A missing record fails the test but yields an empty Record, so the comparisons that follow
  // fail too instead of dereferencing nothing.
  Record stored(const std::string& op) {
    auto got = journal().Get(Background(), op);
    EXPECT_TRUE(got && got->has_value());
    return got && got->has_value() ? **got : Record{};
  }

  // One "instance reference" text for each claim, in the order taken.
  std::vector<std::string> references_;
};

TEST_F(RetentionTest, AuthorizeRepository) {
  // An Error tests true when it holds a failure, so EXPECT_FALSE expects success here and in the
  // tests below.
  EXPECT_FALSE(executor_->AuthorizeRepository(Background(), auth_));  // the same again
  // Each edit breaks one header rule and leaves the other fields valid, so no case can pass on
  // account of another.
  const std::vector<void (*)(RepositoryAuthorization&)> bad = {
      [](RepositoryAuthorization& a) { a.Revision = 0; },
      [](RepositoryAuthorization& a) { a.Root = "repo"; },
      [](RepositoryAuthorization& a) { a.Root += "/"; },
      [](RepositoryAuthorization& a) { a.Root += "/../x"; },
      [](RepositoryAuthorization& a) { a.ACLIdentity.clear(); },
      [](RepositoryAuthorization& a) { a.RepositoryID = "repo 1"; },
  };
  // With the platform set to fail, a header message in the loop proves that the header was judged
  // before the platform was called.
  platform_.verify_error = Error::New("the platform must not be asked");
  for (std::size_t i = 0; i < bad.size(); ++i) {
    RepositoryAuthorization a = auth_;
    bad[i](a);
    Error err = executor_->AuthorizeRepository(Background(), a);
    EXPECT_TRUE(Is(err, ErrRepositoryAuthorization)) << i;
    // All refusals share one error kind, so the text is what tells the steps apart.
    EXPECT_NE(err.Message().find("authorization header is invalid"), std::string::npos) << i << err.Message();
  }
  platform_.verify_error = {};
  RepositoryAuthorization lower = auth_;
  // Header and identity still pass, which leaves the refusal to the journal's revision check.
  lower.Revision = 2;
  Error err = executor_->AuthorizeRepository(Background(), lower);
  EXPECT_NE(err.Message().find("save repository authorization: game host revision is stale"), std::string::npos)
      << err.Message();
  // One of the two flags is false, which is enough to refuse the repository. The revision below is
  // raised so that staleness cannot be the cause.
  platform_.identity = RepositoryIdentity{root_, "owner", "vol", "dir", "acl", false, true};
  RepositoryAuthorization higher = auth_;
  higher.Revision = 4;
  EXPECT_NE(executor_->AuthorizeRepository(Background(), higher).Message().find("repository identity drifted"),
            std::string::npos);
}

TEST_F(RetentionTest, DeleteMarksPrunedAndRemovesTheFile) {
  Record r = ready("op-1", "inst-1", 10);
  ASSERT_FALSE(executor_->Delete(Background(), "inst-1", "bk-op-1", auth_));
  EXPECT_FALSE(fsx::exists(r.FinalPath));
  Record after = stored("op-1");
  EXPECT_EQ(after.State, "PRUNED");
  EXPECT_EQ(after.Checkpoint, "EXPLICITLY_PRUNED");
  // The claim names the instance and the backup, and there is exactly one for the deletion.
  EXPECT_EQ(references_, std::vector<std::string>{"inst-1 DELETE-BACKUP:bk-op-1"});
  // Again: nothing to do.
  ASSERT_FALSE(executor_->Delete(Background(), "inst-1", "bk-op-1", auth_));
  // An unchanged revision shows that the second call wrote nothing.
  EXPECT_EQ(stored("op-1").Revision, after.Revision);

  // A missing archive file still ends PRUNED.
  Record gone = ready("op-2", "inst-1", 5);
  // This is the state left by a prune that removed the file but did not reach the journal.
  fsx::remove(gone.FinalPath);
  ASSERT_FALSE(executor_->Delete(Background(), "inst-1", "bk-op-2", auth_));
  EXPECT_EQ(stored("op-2").State, "PRUNED");

  // A directory at the archive's path is refused and the record stays READY.
  Record dir = ready("op-3", "inst-1", 4);
  fsx::remove(dir.FinalPath);
  fsx::create_directories(dir.FinalPath);
  Error err = executor_->Delete(Background(), "inst-1", "bk-op-3", auth_);
  EXPECT_NE(err.Message().find("retained backup is not a regular file"), std::string::npos) << err.Message();
  // The removal precedes the journal write, so its refusal leaves the record untouched.
  EXPECT_EQ(stored("op-3").State, "READY");

  // A FAILED record is neither PRUNED nor READY, so Delete refuses it and does not report success.
  Record failed = NewCreateRecord("op-4", "bk-op-4");
  ASSERT_FALSE(journal().Put(Background(), &failed));
  failed.State = "FAILED";
  failed.FailureCode = "BACKUP_EXECUTION_FAILED";
  ASSERT_FALSE(journal().Put(Background(), &failed));
  EXPECT_NE(executor_->Delete(Background(), "inst-1", "bk-op-4", auth_).Message().find("backup is not READY"),
            std::string::npos);
  // An unknown backup is an integrity error, while an identifier with a space is an invalid
  // request.
  EXPECT_TRUE(Is(executor_->Delete(Background(), "inst-1", "bk-none", auth_), ErrBackupIntegrity));
  EXPECT_TRUE(Is(executor_->Delete(Background(), "inst 1", "bk-op-1", auth_), ErrInvalidRequest));
  // The backup is PRUNED by now, yet a stale authorization is still refused, because the
  // repository is held before the record is looked up.
  RepositoryAuthorization stale = auth_;
  stale.Revision = 2;
  EXPECT_TRUE(Is(executor_->Delete(Background(), "inst-1", "bk-op-1", stale), ErrRepositoryAuthorization));
}

TEST_F(RetentionTest, CountLimitPrunesTheOldestUnprotected) {
  ready("a1", "inst-a", 50);
  ready("b1", "inst-b", 40);
  ready("a2", "inst-a", 30);
  ready("b2", "inst-b", 20);
  ready("a3", "inst-a", 10);
  // Five READY against three: a1 goes and leaves four, b1 goes and leaves three, and a2 is no
  // longer due. The newest of each instance, a3 and b2, are protected in any case.
  auto res = executor_->Cleanup(Background(), auth_, {.MaximumReady = 3}, {});
  ASSERT_FALSE(res.Err) << res.Err.Message();
  EXPECT_EQ(res.Pruned, (std::vector<std::string>{"bk-a1", "bk-b1"}));
  EXPECT_EQ(stored("a1").Checkpoint, "RETENTION_PRUNED");
  EXPECT_EQ(stored("a2").State, "READY");
  EXPECT_EQ(references_, (std::vector<std::string>{"inst-a RETENTION:bk-a1", "inst-b RETENTION:bk-b1"}));

  // In an empty policy all limits are zero and therefore off.
  auto none = executor_->Cleanup(Background(), auth_, {}, {});
  ASSERT_FALSE(none.Err);
  EXPECT_TRUE(none.Pruned.empty());
}

TEST_F(RetentionTest, WithoutADataReferenceNothingIsPruned) {
  ready("a1", "inst-a", 50);
  ready("a2", "inst-a", 30);
  auto unclaimed = Executor::New(journal(), &platform_, &controller_, &clock_, testutil::RefusingDataReference());
  ASSERT_TRUE(unclaimed);
  // Two READY against one makes a1 due, and a2 protects itself as the newest, so the run does
  // reach the refused claim.
  auto res = (*unclaimed)->Cleanup(Background(), auth_, {.MaximumReady = 1}, {});
  EXPECT_TRUE(Is(res.Err, ErrDataReferenceUnavailable)) << res.Err.Message();
  EXPECT_TRUE(res.Pruned.empty());
  EXPECT_EQ(stored("a1").State, "READY");
}

// Removing a backup's file races an instance deletion unless the claim is
// held: without a data reference, or while a deletion of the instance is
// journaled, neither an explicit deletion nor retention removes anything.
TEST_F(RetentionTest, NoBackupFileIsRemovedWithoutItsClaimOrWhileItsInstanceIsBeingDeleted) {
  Record older = ready("a1", "inst-a", 50);
  Record newer = ready("a2", "inst-a", 30);
  // Checks files and journal together, since a refusal must leave both as they were.
  auto untouched = [&] {
    EXPECT_TRUE(fsx::exists(older.FinalPath));
    EXPECT_TRUE(fsx::exists(newer.FinalPath));
    EXPECT_EQ(stored("a1").State, "READY");
    EXPECT_EQ(stored("a2").State, "READY");
  };
  auto unclaimed = Executor::New(journal(), &platform_, &controller_, &clock_, testutil::RefusingDataReference());
  ASSERT_TRUE(unclaimed);
  EXPECT_TRUE(Is((*unclaimed)->Delete(Background(), "inst-a", "bk-a1", auth_), ErrDataReferenceUnavailable));
  untouched();

  // Built without a callback, this executor takes its claims through the shared journal, where the
  // row inserted next marks inst-a as being deleted.
  auto journaled = Executor::New(Journal(shared_.get()), &platform_, &controller_, &clock_);
  ASSERT_TRUE(journaled);
  ASSERT_FALSE(shared_->With(Background(), [](RuntimeStatement& db) {
    return db.Exec("INSERT INTO instance_deletion_journal VALUES('cmd-del','inst-a',zeroblob(32),'{}',zeroblob(32))");
  }));
  EXPECT_TRUE(Is((*journaled)->Delete(Background(), "inst-a", "bk-a1", auth_), ErrDeletionBusy));
  // The limit of one makes a1 due, so Cleanup has to ask for the claim and meets the same refusal
  // as Delete.
  auto res = (*journaled)->Cleanup(Background(), auth_, {.MaximumReady = 1}, {});
  EXPECT_TRUE(Is(res.Err, ErrDeletionBusy)) << res.Err.Message();
  EXPECT_TRUE(res.Pruned.empty());
  untouched();
}

TEST_F(RetentionTest, TheJournalsOwnDataReferenceIsTheDefault) {
  ready("a1", "inst-a", 50);
  ready("a2", "inst-a", 30);
  auto e = Executor::New(Journal(shared_.get()), &platform_, &controller_, &clock_);
  ASSERT_TRUE(e);
  ASSERT_FALSE((*e)->AuthorizeRepository(Background(), auth_));
  // Pruning a1 needs a claim that is granted, so this passes only if the default one works when no
  // deletion is journaled.
  auto res = (*e)->Cleanup(Background(), auth_, {.MaximumReady = 1}, {});
  ASSERT_FALSE(res.Err) << res.Err.Message();
  EXPECT_EQ(res.Pruned, (std::vector<std::string>{"bk-a1"}));
}

TEST_F(RetentionTest, ProtectionsSurviveEveryLimit) {
  ready("s1", "inst-a", 60, kKindSafety, 100);
  ready("r1", "inst-a", 50, kKindManual, 100);
  ready("m1", "inst-a", 40, kKindManual, 100);
  ready("n1", "inst-a", 30, kKindScheduled, 100);  // newest of inst-a
  // All four are past the age limit, and count and bytes stay exceeded throughout. Still s1 is
  // kept as a safety backup, r1 as referenced and n1 as the newest, so m1 alone goes and three
  // remain against a limit of one.
  auto res = executor_->Cleanup(Background(), auth_,
                                {.MaximumReady = 1, .MaximumAge = std::chrono::minutes(1), .MaximumBytes = 1},
                                {"bk-r1"});
  ASSERT_FALSE(res.Err) << res.Err.Message();
  EXPECT_EQ(res.Pruned, std::vector<std::string>{"bk-m1"});

  // The age limit: created + age equal to now is expired.
  ready("x1", "inst-b", 10);
  ready("x2", "inst-b", 5);
  // x1 was created ten minutes ago and is just due, while x2 is five minutes old and the newest of
  // inst-b. The older backups of inst-a have expired too but keep their protections; r1 has to be
  // named again because references hold for one call.
  auto aged = executor_->Cleanup(Background(), auth_, {.MaximumAge = std::chrono::minutes(10)}, {"bk-r1"});
  ASSERT_FALSE(aged.Err);
  EXPECT_EQ(aged.Pruned, std::vector<std::string>{"bk-x1"});

  // Zero means no age limit, so even one nanosecond below it is refused.
  EXPECT_NE(executor_->Cleanup(Background(), auth_, {.MaximumAge = -1ns}, {}).Err.Message().find(
                "retention policy is invalid"),
            std::string::npos);
  EXPECT_NE(executor_->Cleanup(Background(), auth_, {}, {"bk 1"}).Err.Message().find("referenced backup ID is invalid"),
            std::string::npos);
}

TEST_F(RetentionTest, CleanupStopsAtTheFirstFailure) {
  Record a = ready("a1", "inst-a", 50);
  Record b = ready("b1", "inst-b", 40);
  ready("a2", "inst-a", 30);
  ready("b2", "inst-b", 20);
  fsx::remove(b.FinalPath);
  fsx::create_directories(b.FinalPath);
  // Four READY against two makes a1 and then b1 due. The directory now at b1's path stops the run
  // there.
  auto res = executor_->Cleanup(Background(), auth_, {.MaximumReady = 2}, {});
  EXPECT_TRUE(Is(res.Err, ErrRepositoryAuthorization));
  // The backup pruned before the failure is still reported, because its file is gone and its
  // record changed.
  EXPECT_EQ(res.Pruned, std::vector<std::string>{"bk-a1"});
  EXPECT_FALSE(fsx::exists(a.FinalPath));
  EXPECT_EQ(stored("b1").State, "READY");
}

TEST_F(RetentionTest, RequireReadyBackup) {
  ready("s1", "inst-a", 5, kKindSafety);
  EXPECT_FALSE(executor_->RequireReadyBackup(Background(), "inst-a", "bk-s1", auth_));
  // The backup exists, but under another instance, so it counts as not found.
  EXPECT_TRUE(Is(executor_->RequireReadyBackup(Background(), "inst-b", "bk-s1", auth_), ErrBackupIntegrity));
  // The restore record matches instance and backup ID and differs in operation kind, which is
  // enough for the lookup to pass over it.
  Record restore = NewCreateRecord("restore-1", "bk-r");
  restore.OperationKind = std::string(kOperationRestore);
  restore.Metadata.InstanceID = "inst-a";
  ASSERT_FALSE(journal().Put(Background(), &restore));
  EXPECT_NE(executor_->RequireReadyBackup(Background(), "inst-a", "bk-r", auth_).Message().find(
                "safety backup does not exist"),
            std::string::npos);
  // A create record that has not reached READY is found but refused, hence an invalid request and
  // not an integrity error.
  Record pending = NewCreateRecord("p1", "bk-p", "inst-a");
  ASSERT_FALSE(journal().Put(Background(), &pending));
  EXPECT_TRUE(Is(executor_->RequireReadyBackup(Background(), "inst-a", "bk-p", auth_), ErrInvalidRequest));
}

TEST_F(RetentionTest, RemoveRegularWithin) {
  const fs::Dir repo = testutil::HeldDir(root_);
  // The root itself and a path outside it are both refused before anything is opened.
  EXPECT_TRUE(Is(removeRegularWithin(repo, root_, root_), ErrRepositoryAuthorization));
  EXPECT_TRUE(Is(removeRegularWithin(repo, root_, dir_.File("outside.zip")), ErrRepositoryAuthorization));
  // A path with nothing there counts as already removed.
  EXPECT_FALSE(removeRegularWithin(repo, root_, root_ + "/backups/missing.zip"));
  WriteFile(dir_.path() / "target.zip", "keep");
  fsx::create_directories(root_ + "/backups");
  // The link lies inside the repository and its target outside, so the path check passes and the
  // entry's type has to stop it.
  fsx::create_symlink(dir_.path() / "target.zip", root_ + "/backups/link.zip");
  EXPECT_TRUE(Is(removeRegularWithin(repo, root_, root_ + "/backups/link.zip"), ErrRepositoryAuthorization));
  // A folder on the way that is a link is not followed either.
  fsx::create_directories(dir_.path() / "victim");
  WriteFile(dir_.path() / "victim" / "bk.zip", "keep");
  fsx::create_directory_symlink(dir_.path() / "victim", root_ + "/backups/inst-l");
  EXPECT_TRUE(Is(removeRegularWithin(repo, root_, root_ + "/backups/inst-l/bk.zip"), ErrRepositoryAuthorization));
  // Refusing is not enough: the files behind both links must still be there.
  EXPECT_EQ(ReadFile(dir_.path() / "victim" / "bk.zip"), "keep");
  EXPECT_TRUE(fsx::exists(dir_.path() / "target.zip"));
}

}  // namespace
}  // namespace qb::gamehost::backup
