// The occurrence scheduler of the assembly on a real journal and a manual
// clock: a pass at once and then one every 15 s, occurrences whose action
// this node does not carry ended without ending the scheduler, no pass while
// the storage root migrates, and the context's cause when it ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "gamehost/data/backup/node_operations.h"
#include "gamehost/protocol/control/signed_documents.h"
#include "gamehost/execution/assembly.h"
#include "gamehost/execution/assembly_for_tests.h"
#include "gamehost/execution/process/game_update_routines.h"
#include "gamehost/execution/execution_test_util.h"
#include "gamehost/data/maintenance/executor.h"
#include "gamehost/data/maintenance/records.h"
#include "gamehost/mods/modchannel/mod_journal.h"
#include "gamehost/nodestate/node/storage_root_state.h"

namespace qb::gamehost::execution {
namespace {

using testutil::StoppedInstanceFixture;
using namespace std::chrono_literals;

class SchedulerTest : public StoppedInstanceFixture {
 protected:
  void TearDown() override { (void)Stop(); }

  void Start() {
    scheduler_ = std::thread([this] { ended_ = assembly_->RunOccurrenceScheduler(ctx_); });
  }
  Error Stop() {
    cancel_();
    if (scheduler_.joinable()) scheduler_.join();
    return ended_;
  }

  // An occurrence of inst-1 due now; by default of an action this node does
  // not carry.
  void DeliverUpdate(std::string id, std::string action = "ROTATE_LOGS", bool destructive = true) {
    maintenance::Occurrence o;
    o.OccurrenceID = std::move(id);
    o.ScheduleID = "sched-1";
    o.ScheduleRevision = 1;
    o.InstanceID = "inst-1";
    o.ActionKey = std::move(action);
    o.Destructive = destructive;
    // The digest of its own policy fields, as the control server signs it.
    ScheduledControlOccurrence policy{.Action = o.ActionKey, .InstanceID = o.InstanceID, .Destructive = destructive};
    const auto digest = scheduledActionSHA256(policy);
    o.ActionSHA256 = encoding::HexEncode(encoding::ByteView(digest.data(), digest.size()));
    o.ScheduledAt = clock_.Now();
    o.StartDeadline = clock_.Now() + 1h;
    auto delivered = AssemblyForTests::Data(*assembly_).Occurrences().Deliver(Background(), o);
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

// A scheduled game or mod update is checked before anything stops: one
// whose policy is not a destructive update of its kind with its own digest,
// or whose instance has no adapter to update it by, ends FAILED and leaves
// the instance alone.
TEST_F(SchedulerTest, ScheduledUpdatesAreRefusedBeforeAnythingStopsWhenTheyCannotRun) {
  DeliverUpdate("occ-mods", "UPDATE_MODS", true);
  DeliverUpdate("occ-mods-not-destructive", "UPDATE_MODS", false);
  DeliverUpdate("occ-not-destructive", "UPDATE_GAME", false);
  DeliverUpdate("occ-no-adapter", "UPDATE_GAME", true);
  Start();
  for (const char* id : {"occ-mods", "occ-mods-not-destructive"}) {
    EXPECT_TRUE(EventuallyIn(id, "FAILED MAINTENANCE_EXECUTION_FAILED")) << id << ": " << StateOf(id);
  }
  EXPECT_TRUE(EventuallyIn("occ-not-destructive", "FAILED MAINTENANCE_EXECUTION_FAILED"))
      << StateOf("occ-not-destructive");
  EXPECT_TRUE(EventuallyIn("occ-no-adapter", "FAILED MAINTENANCE_EXECUTION_FAILED")) << StateOf("occ-no-adapter");
  WaitIdle();
  auto row = NodeOperation(journal_.get(), Background(), kNodeOperationMaintenance,
                           gameUpdateOperationID("occ-no-adapter"));
  EXPECT_FALSE(row) << "a refused preflight wrote no update checkpoint";
  auto batch = modchannel::ModUpdateRecoveryFor(*journal_, Background(), "occ-mods", "inst-1");
  ASSERT_TRUE(batch) << batch.error().Message();
  EXPECT_FALSE(batch->Found) << "a refused preflight journaled no mod update batch";
  EXPECT_TRUE(Is(Stop(), ErrCanceled));
}

TEST(ScheduledUpdatePolicy, OnlyADestructiveOccurrenceWithItsOwnDigestCounts) {
  maintenance::Occurrence o{.OccurrenceID = "occ-1", .InstanceID = "inst-1", .ActionKey = "UPDATE_GAME",
                            .Destructive = true, .AllowStop = true, .RestartAfter = true};
  ScheduledControlOccurrence policy{.Action = "UPDATE_GAME", .InstanceID = "inst-1", .Destructive = true,
                                    .AllowStop = true, .RestartAfter = true};
  const auto digest = scheduledActionSHA256(policy);
  o.ActionSHA256 = encoding::HexEncode(encoding::ByteView(digest.data(), digest.size()));
  EXPECT_TRUE(validScheduledUpdatePolicy("UPDATE_GAME", o));
  EXPECT_FALSE(validScheduledUpdatePolicy("UPDATE_MODS", o));
  maintenance::Occurrence changed = o;
  changed.AllowStop = false;  // changed after the digest was computed
  EXPECT_FALSE(validScheduledUpdatePolicy("UPDATE_GAME", changed));
  maintenance::Occurrence gentle = o;
  gentle.Destructive = false;
  EXPECT_FALSE(validScheduledUpdatePolicy("UPDATE_GAME", gentle));
  maintenance::Occurrence upper = o;
  std::transform(upper.ActionSHA256.begin(), upper.ActionSHA256.end(), upper.ActionSHA256.begin(), ::toupper);
  EXPECT_FALSE(validScheduledUpdatePolicy("UPDATE_GAME", upper));
  // Only the six policy members are hashed: another occurrence ID,
  // schedule or time keeps the digest.
  maintenance::Occurrence other = o;
  other.OccurrenceID = "occ-2";
  other.ScheduleID = "sched-9";
  other.ScheduledAt = FromUnixMilli(1700000000000);
  EXPECT_TRUE(validScheduledUpdatePolicy("UPDATE_GAME", other));
  // The mod update's digest, from the example of its only-destructive
  // policy written out by hand.
  maintenance::Occurrence mods{.OccurrenceID = "occ-3", .InstanceID = "inst-1", .ActionKey = "UPDATE_MODS",
                               .Destructive = true};
  const std::string json =
      R"({"action":"UPDATE_MODS","allow_stop":false,"destructive":true,"instance_id":"inst-1",)"
      R"("requires_empty_players":false,"restart_after":false})";
  std::string input = "quillbrook/gamehost/scheduled-action/v1";
  input.push_back('\0');
  input += json;
  const auto sum = crypto::Sha256Sum(input);
  mods.ActionSHA256 = encoding::HexEncode(encoding::ByteView(sum.data(), sum.size()));
  EXPECT_TRUE(validScheduledUpdatePolicy("UPDATE_MODS", mods));
  EXPECT_FALSE(validScheduledUpdatePolicy("UPDATE_GAME", mods));
  // Strings are hashed as the server's encoder writes them: <, >, & and the
  // line and paragraph separators escaped, besides the usual escapes.
  maintenance::Occurrence odd = mods;
  odd.InstanceID = "a<b>&\"\u2028\u2029";
  std::string escaped = "quillbrook/gamehost/scheduled-action/v1";
  escaped.push_back('\0');
  escaped += R"({"action":"UPDATE_MODS","allow_stop":false,"destructive":true,)"
             R"("instance_id":"a\u003cb\u003e\u0026\"\u2028\u2029","requires_empty_players":false,)"
             R"("restart_after":false})";
  const auto oddSum = crypto::Sha256Sum(escaped);
  odd.ActionSHA256 = encoding::HexEncode(encoding::ByteView(oddSum.data(), oddSum.size()));
  EXPECT_TRUE(validScheduledUpdatePolicy("UPDATE_MODS", odd));
  // The same occurrence always names the same operation and safety backup.
  EXPECT_EQ(gameUpdateOperationID("occ-1"), gameUpdateOperationID("occ-1"));
  EXPECT_EQ(gameUpdateOperationID("occ-1"), "game-update-" + modUpdateToken("occ-1"));
  EXPECT_EQ(modUpdateToken("occ-1").size(), 32u);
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
