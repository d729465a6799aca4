// The executor's shared steps: reserve arithmetic, disk admission,
// repository re-verification, failure codes and failing a record.
#include <gtest/gtest.h>

#include "gamehost/data/backup/backup_test_util.h"
#include "gamehost/data/backup/errors.h"
#include "gamehost/data/backup/executor.h"
#include "gamehost/data/backup/fakes_test_util.h"

namespace qb::gamehost::backup {
namespace {

using fixtures::T0;
using testutil::NewCreateRecord;
constexpr std::uint64_t kGiB = 1024ULL * 1024 * 1024;

class ExecutorCoreTest : public testutil::ExecutorTest {
 protected:
  void SetUp() override {
    ExecutorTest::SetUp();
    if (HasFatalFailure()) return;
    // A real folder: the repository is held open before it is judged.
    auth_ = testutil::RepositoryFolder(dir_.path());
    ASSERT_FALSE(Journal(shared_.get()).SaveAuthorization(Background(), auth_, T0()));
  }
};

TEST(ReserveTest, Normalization) {
  EXPECT_EQ(*NormalizeReserve({}, 2'000'000'000'000ULL), 200'000'000'000ULL);
  EXPECT_EQ(*NormalizeReserve({}, 1000), 10 * kGiB);
  EXPECT_EQ(*NormalizeReserve({.Bytes = 5 * kGiB, .Percent = 5}, 101), 5 * kGiB);
  // The share rounds up and does not overflow on the largest volume.
  EXPECT_EQ(*NormalizeReserve({.Bytes = 5 * kGiB, .Percent = 100}, UINT64_MAX), UINT64_MAX);
  EXPECT_EQ(*NormalizeReserve({.Bytes = 5 * kGiB, .Percent = 7}, 100'000'000'001ULL), 7'000'000'001ULL);
  for (ReservePolicy bad : {ReservePolicy{.Bytes = 4 * kGiB}, ReservePolicy{.Percent = 4},
                            ReservePolicy{.Percent = 101}}) {
    EXPECT_TRUE(Is(NormalizeReserve(bad, 1000).error(), ErrInvalidRequest));
  }
}

TEST_F(ExecutorCoreTest, RefusesMissingCollaborators) {
  auto e = Executor::New(Journal(nullptr), &platform_, &controller_, &clock_);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(),
            "game host backup executor requires journal, repository platform, instance controller, and clock");
  EXPECT_FALSE(Executor::New(Journal(shared_.get()), nullptr, &controller_, &clock_));
  EXPECT_FALSE(Executor::New(Journal(shared_.get()), &platform_, nullptr, &clock_));
  // No silent fall back to the wall clock: every time it records is the
  // clock it is handed.
  EXPECT_FALSE(Executor::New(Journal(shared_.get()), &platform_, &controller_, nullptr));
  EXPECT_TRUE(Executor::New(Journal(shared_.get()), &platform_, &controller_, &clock_));
  // Another instance data reference than the journal's own is given whole
  // or refused: none at all would leave deletion free to race every step.
  auto unreferenced = Executor::New(Journal(shared_.get()), &platform_, &controller_, &clock_, {});
  ASSERT_FALSE(unreferenced);
  EXPECT_EQ(unreferenced.error().Message(), "game host backup executor requires an instance data reference");
}

TEST_F(ExecutorCoreTest, Admission) {
  const ReservePolicy policy{.Bytes = 5 * kGiB, .Percent = 5};
  const fs::Dir repo = testutil::HeldDir(dir_.path());
  platform_.measurement = {.TotalBytes = 100, .AvailableBytes = 0, .MeasuredAt = T0()};
  // On a tiny volume the 5 GiB floor is the reserve: 1,000 bytes need 3,600
  // more; 1 byte needs 4.
  platform_.measurement.TotalBytes = platform_.measurement.AvailableBytes = 5 * kGiB + 3600;
  EXPECT_FALSE(executor_->admit(Background(), policy, 1000, repo));
  platform_.measurement.AvailableBytes = 5 * kGiB + 3599;
  EXPECT_TRUE(Is(executor_->admit(Background(), policy, 1000, repo), ErrDiskReserve));
  platform_.measurement.AvailableBytes = 5 * kGiB + 4;
  EXPECT_FALSE(executor_->admit(Background(), policy, 1, repo));
  platform_.measurement.AvailableBytes = 5 * kGiB + 3;
  EXPECT_TRUE(Is(executor_->admit(Background(), policy, 1, repo), ErrDiskReserve));
  EXPECT_TRUE(Is(executor_->admit(Background(), policy, UINT64_MAX / 2, repo), ErrDiskReserve));

  platform_.measurement.AvailableBytes = platform_.measurement.TotalBytes + 1;
  EXPECT_TRUE(Is(executor_->admit(Background(), policy, 1, repo), ErrDiskMeasurementUnavailable));
  platform_.measurement.AvailableBytes = platform_.measurement.TotalBytes;
  platform_.measurement.MeasuredAt = Time{};
  EXPECT_TRUE(Is(executor_->admit(Background(), policy, 1, repo), ErrDiskMeasurementUnavailable));
  platform_.measurement.MeasuredAt = T0();
  platform_.measure_error = Error::New("volume query failed");
  EXPECT_TRUE(Is(executor_->admit(Background(), policy, 1, repo), ErrDiskMeasurementUnavailable));
}

TEST_F(ExecutorCoreTest, RepositoryVerification) {
  EXPECT_FALSE(executor_->verifyRepository(Background(), auth_));
  RepositoryAuthorization other = auth_;
  other.Revision = 4;
  Error err = executor_->verifyRepository(Background(), other);
  EXPECT_TRUE(Is(err, ErrRepositoryAuthorization));
  EXPECT_NE(err.Message().find("repository has no matching persisted authorization"), std::string::npos);

  platform_.verify_error = Error::New("root is a link");
  err = executor_->verifyRepository(Background(), auth_);
  EXPECT_NE(err.Message().find("repository verification failed: root is a link"), std::string::npos);
  platform_.verify_error = {};

  RepositoryIdentity drifted{auth_.Root, auth_.OwnerIdentity, auth_.VolumeIdentity, "dir-2", auth_.ACLIdentity,
                             true, true};
  platform_.identity = drifted;
  EXPECT_NE(executor_->verifyRepository(Background(), auth_).Message().find("repository identity drifted"),
            std::string::npos);
  drifted.DirectoryIdentity = auth_.DirectoryIdentity;
  drifted.LinkFree = false;
  platform_.identity = drifted;
  EXPECT_TRUE(Is(executor_->verifyRepository(Background(), auth_), ErrRepositoryAuthorization));
}

TEST_F(ExecutorCoreTest, FailureCodesAndFailedRecords) {
  EXPECT_EQ(stableFailureCode(Join(ErrBackupIntegrity, ErrDiskReserve)), "BACKUP_DISK_RESERVE_INSUFFICIENT");
  EXPECT_EQ(stableFailureCode(Wrap(ErrRepositoryAuthorization, "x: %w")), "BACKUP_REPOSITORY_REAUTHORIZATION_REQUIRED");
  EXPECT_EQ(stableFailureCode(ErrRestoreTargetMismatch), "RESTORE_TARGET_MISMATCH");
  EXPECT_EQ(stableFailureCode(Error::New("disk on fire")), "BACKUP_EXECUTION_FAILED");

  Journal journal(shared_.get());
  Record r = NewCreateRecord();
  ASSERT_FALSE(journal.Put(Background(), &r));
  clock_.Advance(std::chrono::seconds(5));
  auto [ctx, cancel] = WithCancel(Background());
  cancel();  // the failure is written even when the caller gave up
  Error cause = Error::New("archive failed");
  Error err = executor_->failRecord(ctx, r, "BACKUP_EXECUTION_FAILED", cause);
  EXPECT_TRUE(Is(err, cause));
  EXPECT_EQ(r.State, "FAILED");
  auto stored = journal.Get(Background(), "op-1");
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_EQ((*stored)->FailureCode, "BACKUP_EXECUTION_FAILED");
  EXPECT_EQ((*stored)->UpdatedAt, T0() + std::chrono::seconds(5));

  // A stale record cannot be failed: the cause comes back joined with the
  // write's error and the caller's record keeps its state.
  Record stale = NewCreateRecord("op-2", "bk-2");
  ASSERT_FALSE(journal.Put(Background(), &stale));
  Record copy = stale;
  copy.State = "CONSISTENCY_READY";
  ASSERT_FALSE(journal.Put(Background(), &copy));
  err = executor_->failRecord(Background(), stale, "UNSAFE_SAVE_SET", cause);
  EXPECT_TRUE(Is(err, cause));
  EXPECT_TRUE(Is(err, ErrStaleRevision));
  EXPECT_EQ(stale.State, "PREFLIGHTING");

}

}  // namespace
}  // namespace qb::gamehost::backup
