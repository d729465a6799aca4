#include "gamehost/protocol/control/actual_observations.h"

#include <gtest/gtest.h>

#include <chrono>

#include "gamehost/nodestate/dispatch/guard.h"
#include "support/gamehost/journal_fixture.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "support/temp_dir.h"

namespace qb::gamehost {
namespace {

using namespace std::chrono_literals;
using fixtures::T0;

class ActualObservationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    journal_ = fixtures::OpenTestJournal(dir_);
    ASSERT_TRUE(journal_);
    DesiredSnapshot desired = fixtures::MakeDesired("host-1", 3);
    DesiredInstance in;
    in.InstanceID = "inst-a";
    in.Revision = 2;
    in.State = DesiredRunning;
    desired.Instances = {in};
    ASSERT_FALSE(SaveDesired(*journal_, Background(), desired));
    actual_ = fixtures::MakeActual("host-1", 4);
    actual_.Instances = {ActualInstance{"inst-a", 2, ActualRunning, "HEALTHY"}};
    ASSERT_FALSE(SaveActual(*journal_, Background(), actual_));
  }

  ActualSnapshot stored() {
    auto pair = Snapshots(*journal_, Background(), "host-1");
    EXPECT_TRUE(pair);
    return pair ? pair->second : ActualSnapshot{};
  }

  Result<std::int64_t> observedAt() {
    return journal_->With(Background(), [&](RuntimeStatement& db) -> Result<std::int64_t> {
      return db.QueryOne<std::int64_t>("SELECT observed_at FROM actual_wire_observations WHERE instance_id='inst-a'");
    });
  }

  test::TempDir dir_;
  std::unique_ptr<Journal> journal_;
  ActualSnapshot actual_;
};

TEST_F(ActualObservationsTest, ExitOfARunningInstanceIsAFailure) {
  ASSERT_FALSE(SaveProcessExitObservation(*journal_, Background(), "inst-a", DesiredRunning, T0(), actual_));
  ActualSnapshot after = stored();
  EXPECT_EQ(after.Instances[0].State, ActualFailed);
  EXPECT_EQ(after.Instances[0].HealthState, "");
  EXPECT_EQ(after.Revision, 4u);
  // Repeating it against the new state succeeds without a write.
  EXPECT_FALSE(SaveProcessExitObservation(*journal_, Background(), "inst-a", DesiredRunning, T0() + 1s, after));
  EXPECT_EQ(stored(), after);
  // The old expectation no longer matches a byte of the stored snapshot.
  EXPECT_EQ(SaveProcessExitObservation(*journal_, Background(), "inst-a", DesiredRunning, T0(), actual_),
            ErrStaleRevision);
}

TEST_F(ActualObservationsTest, ExitKeepsOtherHealthAndChecksTheDesiredState) {
  actual_.Instances[0].HealthState = "FILES_MISSING";
  ASSERT_FALSE(SaveActual(*journal_, Background(), [&] {
    ActualSnapshot s = actual_;
    s.Revision = 5;
    return s;
  }()));
  actual_.Revision = 5;
  EXPECT_EQ(SaveProcessExitObservation(*journal_, Background(), "inst-a", DesiredStopped, T0(), actual_),
            ErrDesiredRevision);
  ASSERT_FALSE(SaveProcessExitObservation(*journal_, Background(), "inst-a", DesiredRunning, T0(), actual_));
  EXPECT_EQ(stored().Instances[0].HealthState, "FILES_MISSING");
  EXPECT_EQ(SaveProcessExitObservation(*journal_, Background(), "inst-a", DesiredRunning, Time{}, actual_),
            ErrInvalidSnapshot);
}

TEST_F(ActualObservationsTest, RunningObservationNeverMovesTimeBack) {
  ASSERT_FALSE(SaveProcessRunningObservation(*journal_, Background(), "inst-a", T0() + 10s, actual_));
  EXPECT_EQ(*observedAt(), UnixMilli(T0() + 10s));
  ASSERT_FALSE(SaveProcessRunningObservation(*journal_, Background(), "inst-a", T0(), actual_));
  EXPECT_EQ(*observedAt(), UnixMilli(T0() + 10s));
  ASSERT_FALSE(SaveProcessRunningObservation(*journal_, Background(), "inst-a", T0() + 20s, actual_));
  EXPECT_EQ(*observedAt(), UnixMilli(T0() + 20s));
}

TEST_F(ActualObservationsTest, OccurrenceState) {
  EXPECT_EQ(SaveOccurrenceActual(*journal_, Background(), "occ-1", "host-1", ActualStopping), ErrRecordNotFound);
  ASSERT_FALSE(journal_->With(Background(), [&](RuntimeStatement& db) {
    return db.Exec(
        "INSERT INTO occurrence_journal(occurrence_id, schedule_id, schedule_revision, instance_id, action_sha256, "
        "state, record_json, record_sha256, updated_at, row_revision) "
        "VALUES('occ-1', 'sched-1', 1, 'inst-a', zeroblob(32), 'RUNNING', x'7b7d', zeroblob(32), 5, 1)");
  }));
  ASSERT_FALSE(SaveOccurrenceActual(*journal_, Background(), "occ-1", "host-1", ActualStopping));
  EXPECT_EQ(stored().Instances[0].State, ActualStopping);
  EXPECT_EQ(stored().Revision, 4u);
}

}  // namespace
}  // namespace qb::gamehost
