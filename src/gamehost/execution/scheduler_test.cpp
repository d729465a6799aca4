// The occurrence scheduler of the assembly on a real journal and a manual
// clock: a pass at once and then one every 15 s, occurrences whose action
// this node does not carry ended without ending the scheduler, no pass while
// the storage root migrates, and the context's cause when it ends.
#include <gtest/gtest.h>

#include <thread>

#include "gamehost/execution/assembly.h"
#include "gamehost/execution/execution_test_util.h"
#include "gamehost/maintenance/executor.h"
#include "gamehost/maintenance/records.h"
#include "gamehost/node/storage_root_state.h"

namespace qb::gamehost::execution {
namespace {

using namespace testing;
using namespace std::chrono_literals;

class SchedulerTest : public AssemblyFixture {
 protected:
  void SetUp() override {
    AssemblyFixture::SetUp();
    installPair();
    saveState(2, DesiredRunning, 1, ActualStopped);
    auto a = New(options());
    ASSERT_TRUE(a) << a.error().Message();
    assembly_ = std::move(*a);
  }
  void TearDown() override { (void)Stop(); }

  void Start() {
    scheduler_ = std::thread([this] { ended_ = assembly_->RunOccurrenceScheduler(ctx_); });
  }
  Error Stop() {
    cancel_();
    if (scheduler_.joinable()) scheduler_.join();
    return ended_;
  }

  // An occurrence of inst-1 due now, whose action this node does not carry.
  void DeliverUpdate(std::string id) {
    maintenance::Occurrence o;
    o.OccurrenceID = std::move(id);
    o.ScheduleID = "sched-1";
    o.ScheduleRevision = 1;
    o.InstanceID = "inst-1";
    o.ActionKey = "UPDATE_GAME";
    o.ActionSHA256 = std::string(64, 'a');
    o.ScheduledAt = clock_.Now();
    o.StartDeadline = clock_.Now() + 1h;
    auto delivered = assembly_->occurrences()->Deliver(Background(), o);
    ASSERT_TRUE(delivered) << delivered.error().Message();
  }

  std::string StateOf(std::string_view id) {
    auto got = maintenance::Journal(journal_.get()).GetOccurrence(Background(), id);
    if (!got || !*got) return "";
    return (*got)->State + " " + (*got)->FailureCode;
  }
  // Waits (in real time) until the occurrence is in the state.
  bool EventuallyIn(std::string_view id, std::string_view state) {
    for (int i = 0; i < 1000; ++i) {
      if (StateOf(id) == state) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // The scheduler waits for its next tick: its pass is over.
  void WaitIdle() { ASSERT_TRUE(clock_.BlockUntilTimers(1)); }

  std::unique_ptr<Assembly> assembly_;
  std::pair<Context, CancelFunc> cancellable_ = WithCancel(Background());
  Context& ctx_ = cancellable_.first;
  CancelFunc& cancel_ = cancellable_.second;
  std::thread scheduler_;
  Error ended_;
};

TEST_F(SchedulerTest, APassRunsAtOnceThenEveryTickAndAnActionWithoutWorkEndsOnlyItsOccurrence) {
  DeliverUpdate("occ-1");
  Start();
  EXPECT_TRUE(EventuallyIn("occ-1", "FAILED ACTION_COMPOSITION_UNAVAILABLE")) << StateOf("occ-1");
  WaitIdle();
  // Still running: the next tick's pass takes the next occurrence.
  DeliverUpdate("occ-2");
  EXPECT_NE(StateOf("occ-2"), "FAILED ACTION_COMPOSITION_UNAVAILABLE");
  clock_.Advance(15s);
  EXPECT_TRUE(EventuallyIn("occ-2", "FAILED ACTION_COMPOSITION_UNAVAILABLE")) << StateOf("occ-2");
  WaitIdle();
  EXPECT_TRUE(Is(Stop(), ErrCanceled));
}

TEST_F(SchedulerTest, NoPassRunsWhileTheStorageRootMigrates) {
  auto seeded = EnsureStorageRootState(*journal_, Background(),
                                       {.RootID = "local-default", .Revision = 1, .Path = "/srv/a", .Identity = "a"});
  ASSERT_TRUE(seeded) << seeded.error().Message();
  auto setState = [&](std::string_view sql) {
    ASSERT_FALSE(journal_->With(Background(), [&](RuntimeStatement& db) { return db.Exec(std::string(sql)); }));
  };
  setState("UPDATE storage_root_state SET state = 'MIGRATING', migrating_root = '/srv/b', migrating_identity = 'b'");
  DeliverUpdate("occ-1");
  Start();
  WaitIdle();
  clock_.Advance(15s);
  WaitIdle();
  EXPECT_EQ(StateOf("occ-1").rfind("FAILED", 0), std::string::npos) << "a pass ran during the migration";
  // Once the migration is over, the next tick runs what is due.
  setState("UPDATE storage_root_state SET state = 'READY', migrating_root = NULL, migrating_identity = NULL");
  clock_.Advance(15s);
  EXPECT_TRUE(EventuallyIn("occ-1", "FAILED ACTION_COMPOSITION_UNAVAILABLE")) << StateOf("occ-1");
  WaitIdle();
  EXPECT_TRUE(Is(Stop(), ErrCanceled));
}

}  // namespace
}  // namespace qb::gamehost::execution
