/*
 * Runs the atomic writes against a real journal in a temporary directory and checks both what they
 * return and what is left in the tables. The tests pass a counting mutation that bumps a counter
 * in memory and a revision in instance_runtime, so a skipped mutation and a rolled back one can be
 * told apart. Refused calls are followed by reads of the command's row, where execution_state is 1
 * after acceptance, 2 after a checkpoint and 3 after a result. Commands have to be accepted first,
 * since the writes look up their record.
 */
#include "gamehost/nodestate/journal/atomic_writes.h"

#include <gtest/gtest.h>

#include "base/crypto/sha256.h"
#include "base/sqlite/sqlite.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/journal/progress.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "support/gamehost/journal_fixture.h"

namespace qb::gamehost {
namespace {

using fixtures::MakeActual;
using fixtures::MakeCheckpoint;
using fixtures::MakeCommand;
using fixtures::OpenTestJournal;
using fixtures::Succeeded;
using fixtures::T0;
using namespace std::chrono_literals;

// Gives each test its own directory and journal, with helpers to accept commands, count mutation
// runs and read single rows back through the journal's connection.
class AtomicWritesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    journal_ = OpenTestJournal(dir_);
    ASSERT_TRUE(journal_);
  }

  void accept(const Command& c) { ASSERT_TRUE(Accept(*journal_, ctx_, c)) << c.ID; }

  // A mutation that records one runtime row per run, so that the test sees
  // both whether it ran and whether its write survived.
  RuntimeMutation counting(std::string instance) {
    return [this, instance](RuntimeStatement& db) -> Error {
      // Lives outside the database, so a rollback does not undo it. A run whose write was rolled
      // back would leave this at 1 and the stored revision at 0.
      ++runs_;
      // The first run inserts revision 1 and later runs add one, so the revision equals the number
      // of committed runs for that instance.
      return db.Exec(
          "INSERT INTO instance_runtime(instance_id, deletion_fence_revision) VALUES(?, 1) "
          "ON CONFLICT(instance_id) DO UPDATE SET deletion_fence_revision = deletion_fence_revision + 1",
          instance);
    };
  }

  // Gives 0 when the instance has no row and -1 when the read itself fails, so a broken query
  // cannot pass for a mutation that did not run.
  std::int64_t runtimeRevision(std::string_view instance) {
    auto v = journal_->With(ctx_, [&](RuntimeStatement& db) {
      return db.QueryOne<std::int64_t>(
          "SELECT COALESCE((SELECT deletion_fence_revision FROM instance_runtime WHERE instance_id = ?), 0)",
          instance);
    });
    return v ? *v : -1;
  }

  // Reads one row as the listed column types. On failure it records a test failure and returns a
  // default row, because a fatal assertion cannot be used in a function that returns a value.
  template <typename... T>
  sqlite::Row<T...> query(std::string_view sql, std::string_view arg) {
    auto r = journal_->With(ctx_, [&](RuntimeStatement& db) { return db.QueryOne<T...>(sql, arg); });
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r ? *r : sqlite::Row<T...>{};
  }

  Context ctx_ = Background();
  // Declared before the journal, so it is destroyed after it: the journal is gone before its
  // directory goes.
  test::TempDir dir_;
  std::unique_ptr<Journal> journal_;
  int runs_ = 0;
};

// Walks one command through 60 percent and then an irreversible 70, with refused steps in between.
// Each refused step breaks one rule while its other values move forward, so the error can come
// from that rule alone.
TEST_F(AtomicWritesTest, CheckpointReplayAndRegression) {
  accept(MakeCommand(CommandType::StartInstance, "host-a", 1));
  Checkpoint sixty = MakeCheckpoint("COPYING", 60, T0() + 1s);
  ASSERT_FALSE(SaveCheckpointWithState(*journal_, ctx_, "cmd-1", counting("inst-1"), sixty));
  ASSERT_FALSE(SaveCheckpointWithState(*journal_, ctx_, "cmd-1", counting("inst-1"), sixty));
  EXPECT_EQ(runs_, 1) << "the identical checkpoint changes nothing and skips the mutation";
  EXPECT_EQ(runtimeRevision("inst-1"), 1);

  // The time moves on from 1 s to 2 s, but progress falls from 60 to 40.
  Error err = SaveCheckpointWithState(*journal_, ctx_, "cmd-1", counting("inst-1"), MakeCheckpoint("COPYING", 40, T0() + 2s));
  EXPECT_TRUE(Is(err, ErrCheckpointRegression));
  EXPECT_EQ(err.Message(), "game host checkpoint would regress");
  EXPECT_EQ(runtimeRevision("inst-1"), 1) << "the runtime state is unchanged";
  EXPECT_EQ(this->template query<int>("SELECT checkpoint_progress FROM command_journal WHERE command_id = ?", "cmd-1"), 60);

  ASSERT_FALSE(SaveCheckpointWithState(*journal_, ctx_, "cmd-1", counting("inst-1"),
                                       MakeCheckpoint("SWITCHED", 70, T0() + 3s, /*irreversible=*/true)));
  EXPECT_TRUE(Is(SaveCheckpointWithState(*journal_, ctx_, "cmd-1", counting("inst-1"),
                                         MakeCheckpoint("SWITCHED", 90, T0() + 4s)),
                 ErrCheckpointRegression))
      << "reversible after irreversible, even with more progress";
  // Progress and irreversibility are fine here; the reach time of 2 s lies before the stored 3 s.
  EXPECT_TRUE(Is(SaveCheckpointWithState(*journal_, ctx_, "cmd-1", counting("inst-1"),
                                         MakeCheckpoint("SWITCHED", 80, T0() + 2s, true)),
                 ErrCheckpointRegression))
      << "an earlier reach time";
  // The two runs belong to the checkpoints at 60 and 70. The repeat and the three regressions
  // added none.
  EXPECT_EQ(runs_, 2);
  EXPECT_EQ(this->template query<int>("SELECT execution_state FROM command_journal WHERE command_id = ?", "cmd-1"), 2);

  // An ID containing a space fails the identifier check before the journal is used. A well-formed
  // ID that was not accepted gets as far as reading its record, and so gives the database's
  // no-rows error.
  EXPECT_EQ(SaveCheckpointWithState(*journal_, ctx_, "cmd 1", nullptr, sixty).Message(),
            "game host command is invalid: command ID is not a stable opaque identifier");
  EXPECT_TRUE(Is(SaveCheckpointWithState(*journal_, ctx_, "cmd-9", nullptr, sixty), sqlite::ErrNoRows));
  EXPECT_EQ(withAtomicRuntime(nullptr, ctx_, nullptr, [](RuntimeStatement&) -> Result<bool> { return true; }).Message(),
            "game host atomic journal transaction is unavailable");
}

// Deletion progress is refused at two different points: first for its digest, before the
// transaction, then for the command's type, which is known only once the record has been read.
TEST_F(AtomicWritesTest, CheckpointDeletionProgress) {
  accept(MakeCommand(CommandType::StopInstance, "host-a", 1));
  deletionwire::Progress p;
  p.Version = 3;
  p.Phase = "DELETING_FILES";
  p.PhaseStartedAt = T0() + 1s;
  p.ObservedAt = T0() + 2s;
  p.Attempt = 1;
  Checkpoint cp = MakeCheckpoint("DELETING", 10, T0() + 2s);
  cp.DeletionProgress = p;
  // A digest that is not the progress document's: refused before any
  // transaction, so the mutation never runs.
  EXPECT_EQ(SaveCheckpointWithState(*journal_, ctx_, "cmd-1", counting("inst-1"), cp), ErrInvalidCommand);
  // With the digest now that of the marshalled progress, the checkpoint passes the early check and
  // the refusal must come from inside the transaction.
  cp.StateSHA256 = crypto::Sha256Sum(*deletionwire::MarshalJSON(p));
  EXPECT_EQ(SaveCheckpointWithState(*journal_, ctx_, "cmd-1", counting("inst-1"), cp), ErrInvalidCommand)
      << "deletion progress on a stop command";
  EXPECT_EQ(runs_, 0);
  // State 1 shows that neither attempt left a checkpoint behind on the accepted command.
  EXPECT_EQ(this->template query<int>("SELECT execution_state FROM command_journal WHERE command_id = ?", "cmd-1"), 1);
}

// Takes one command through a result that is too early, one whose mutation fails, a stored one,
// its repeat and a conflicting one. The order matters, as the later refusals need the stored
// result.
TEST_F(AtomicWritesTest, CompletionIsIdempotentAndTerminal) {
  accept(MakeCommand(CommandType::StartInstance, "host-a", 1));
  ASSERT_FALSE(SaveCheckpointWithState(*journal_, ctx_, "cmd-1", nullptr, MakeCheckpoint("STARTING", 50, T0() + 5s)));

  // The checkpoint was reached at 5 s, so a finish time of 4 s is refused.
  Error early = CompleteWithState(*journal_, ctx_, "cmd-1", counting("inst-1"), Succeeded(T0() + 4s));
  EXPECT_EQ(early.Message(), "game host command is invalid: terminal time predates command progress");

  CommandResult failing = Succeeded(T0() + 6s);
  // The mutation fails after the result columns have been written in the transaction. The state
  // read below must still be 2, which shows that the rollback took them back.
  Error boom = CompleteWithState(*journal_, ctx_, "cmd-1",
                                 [](RuntimeStatement&) -> Error { return Error::New("process record refused"); }, failing);
  EXPECT_EQ(boom.Message(), "process record refused");
  EXPECT_EQ(this->template query<int>("SELECT execution_state FROM command_journal WHERE command_id = ?", "cmd-1"), 2)
      << "a failed mutation stores no result";

  // The same result that failed above is accepted now, so the failed attempt left nothing that
  // blocks a retry. The second call is an exact repeat and does not run the mutation.
  ASSERT_FALSE(CompleteWithState(*journal_, ctx_, "cmd-1", counting("inst-1"), Succeeded(T0() + 6s)));
  ASSERT_FALSE(CompleteWithState(*journal_, ctx_, "cmd-1", counting("inst-1"), Succeeded(T0() + 6s)));
  EXPECT_EQ(runs_, 1);
  EXPECT_EQ(runtimeRevision("inst-1"), 1);
  // One second's difference in the finish time makes another document, and so a conflict, not a
  // repeat.
  Error other = CompleteWithState(*journal_, ctx_, "cmd-1", counting("inst-1"), Succeeded(T0() + 7s));
  EXPECT_EQ(other.Message(), "game host command is already terminal");
  // More progress and a later time would be a valid next checkpoint; the stored result is what
  // refuses it.
  EXPECT_TRUE(Is(SaveCheckpointWithState(*journal_, ctx_, "cmd-1", counting("inst-1"),
                                         MakeCheckpoint("STARTING", 90, T0() + 8s)),
                 ErrCommandTerminal));
  EXPECT_EQ(runs_, 1);

  auto [doc, digest, state] = this->template query<Bytes, Bytes, int>(
      "SELECT result_json, result_sha256, terminal_state FROM command_journal WHERE command_id = ?", "cmd-1");
  EXPECT_EQ(encoding::ToString(doc), *MarshalResult(Succeeded(T0() + 6s)));
  // Hashes the bytes read back from the row, not a fresh encoding, to show that the stored digest
  // matches the stored document.
  auto want = crypto::Sha256Sum(encoding::ByteView(doc));
  EXPECT_EQ(digest, Bytes(want.begin(), want.end()));
  EXPECT_EQ(state, 1);
}

TEST_F(AtomicWritesTest, CompletionWithActualSnapshot) {
  accept(MakeCommand(CommandType::StartInstance, "host-a", 1));
  accept(MakeCommand(CommandType::StartInstance, "host-a", 2));
  ASSERT_FALSE(SaveActual(*journal_, ctx_, MakeActual("host-a", 5)));

  // Result and snapshot agree on revision 4, so the early comparison passes and the refusal comes
  // from the snapshot store, which already holds 5. By then the result columns are written and
  // must be rolled back.
  ResultWithActual stale{Succeeded(T0() + 1s, 4), MakeActual("host-a", 4)};
  Error err = CompleteWithActualState(*journal_, ctx_, "cmd-1", counting("inst-1"), stale);
  EXPECT_TRUE(Is(err, ErrStaleRevision)) << err.Message();
  EXPECT_EQ(this->template query<int>("SELECT execution_state FROM command_journal WHERE command_id = ?", "cmd-1"), 1)
      << "the result is not stored either";
  EXPECT_EQ(runs_, 0);

  // Revision 6 in the result against 7 in the snapshot is refused before a transaction opens.
  ResultWithActual mismatch{Succeeded(T0() + 1s, 6), MakeActual("host-a", 7)};
  EXPECT_EQ(CompleteWithActualState(*journal_, ctx_, "cmd-1", nullptr, mismatch).Message(),
            "game host command is invalid: result and snapshot actual revisions differ");

  // The revisions agree, so this gets as far as the comparison with the host of the accepted
  // command, host-a.
  ResultWithActual otherHost{Succeeded(T0() + 1s, 6), MakeActual("host-b", 6)};
  EXPECT_EQ(CompleteWithActualState(*journal_, ctx_, "cmd-1", nullptr, otherHost), ErrSnapshotHostMismatch);

  // Revision 6 is above the stored 5, and cmd-1 can still complete after the three refusals
  // because none of them stored a result.
  ResultWithActual good{Succeeded(T0() + 1s, 6), MakeActual("host-a", 6)};
  ASSERT_FALSE(CompleteWithActualState(*journal_, ctx_, "cmd-1", counting("inst-1"), good));
  EXPECT_EQ(this->template query<std::int64_t>("SELECT actual_revision FROM host_watermarks WHERE host_id = ?", "host-a"), 6);
  EXPECT_EQ(runs_, 1);
}

TEST_F(AtomicWritesTest, ConfirmationCompletesThePriorCommand) {
  Command update = MakeCommand(CommandType::UpdateInstance, "host-a", 1, "update-1");
  // The job ID must be set on both commands and be equal, since a confirmation without one is
  // refused.
  update.JobID = "job-7";
  update.Payload = UpdateInstancePayload{.Component = "GAME"};
  accept(update);
  Command confirm = MakeCommand(CommandType::Confirm, "host-a", 2, "confirm-1");
  confirm.JobID = "job-7";
  confirm.Payload = ConfirmationPayload{.JobRevision = 1, .PriorCommandID = "update-1"};
  accept(confirm);
  // The prior has to wait at this reversible checkpoint, or the confirmation would not be allowed
  // to complete it.
  ASSERT_FALSE(SaveCheckpoint(*journal_, ctx_, "update-1", MakeCheckpoint("AWAITING_CONFIRMATION", 50, T0() + 1s)));

  ASSERT_FALSE(completeLinkedStateAndActual(*journal_, ctx_, "confirm-1", "update-1", nullptr, counting("inst-1"),
                                            Succeeded(T0() + 2s)));
  // One completion call must have filled both rows with the same bytes and digest, though only
  // confirm-1 was named as the command to complete.
  auto [a_doc, a_sha] = this->template query<Bytes, Bytes>("SELECT result_json, result_sha256 FROM command_journal WHERE command_id = ?",
                                            "update-1");
  auto [b_doc, b_sha] = this->template query<Bytes, Bytes>("SELECT result_json, result_sha256 FROM command_journal WHERE command_id = ?",
                                            "confirm-1");
  EXPECT_EQ(a_doc, b_doc);
  EXPECT_EQ(a_sha, b_sha);

  // A second confirmation of a prior that has finished is refused whole.
  Command again = MakeCommand(CommandType::Confirm, "host-a", 3, "confirm-2");
  again.JobID = "job-7";
  again.Payload = ConfirmationPayload{.JobRevision = 1, .PriorCommandID = "update-1"};
  // This confirmation meets the same conditions as the first, with sequence 3 above 1. It fails
  // because update-1 already has a result.
  accept(again);
  EXPECT_EQ(completeLinkedStateAndActual(*journal_, ctx_, "confirm-2", "update-1", nullptr, counting("inst-1"),
                                         Succeeded(T0() + 3s)),
            ErrInvalidCommand);
  // The prior is checked before the confirmation's own result is written, and the error ends the
  // transaction, so confirm-2 stays merely accepted.
  EXPECT_EQ(this->template query<int>("SELECT execution_state FROM command_journal WHERE command_id = ?", "confirm-2"), 1);
  EXPECT_EQ(runs_, 1);
}

// Completes an instance deletion and checks that its summary row is written once and carries the
// digest of the command's result.
TEST_F(AtomicWritesTest, DeletionSummary) {
  InstanceDeletionIntent intent;
  intent.InstanceID = "01890a5d-ac96-774b-bcce-b302099a8057";
  intent.HostID = "01890a5d-ac96-774b-bcce-b302099a8058";
  intent.OwnerID = "01890a5d-ac96-774b-bcce-b302099a8059";
  intent.DeletionRevision = 1;
  intent.DeletionScope = 2;
  intent.DeleteConfig = intent.DeleteLiveSave = true;
  intent.BackupIDs = std::vector<std::string>{};
  intent.RetainedDatasetIDs = std::vector<std::string>{};
  Command del = MakeCommand(CommandType::DeleteInstance, intent.HostID, 1, "del-1", intent.InstanceID);
  del.Payload = DeleteResourcePayload{"INSTANCE", "DESTROY", 1, intent};
  accept(del);

  CommandResult r = Succeeded(T0() + 1s);
  InstanceDeletionResult d;
  d.DirectOutcome = deletionwire::DirectOutcome{1, "CLEANED", "", ""};
  d.InstanceID = intent.InstanceID;
  d.HostID = intent.HostID;
  d.DeletionRevision = 1;
  // Taken from the intent the command was accepted with, so that the result refers to that same
  // deletion, as its instance, host and revision do.
  d.IntentSHA256 = *intent.SHA256();
  d.RetainedManifest = RetainedManifest{};
  r.InstanceDeletionResult = d;
  // The executed deletion check: a direct deletion's result needs the root
  // the deletion recorded for its command.
  EXPECT_TRUE(Is(CompleteWithState(*journal_, ctx_, "del-1", nullptr, r), sqlite::ErrNoRows));
  // Supplies the row whose absence made the first attempt fail. The state read after it is still
  // 1, so that attempt stored no result.
  ASSERT_FALSE(journal_->With(ctx_, [](RuntimeStatement& db) {
    return db.Exec("INSERT INTO instance_direct_deletions(command_id, root) VALUES('del-1', '/srv/games/a')");
  }));
  EXPECT_EQ(this->template query<int>("SELECT execution_state FROM command_journal WHERE command_id = ?", "del-1"), 1);
  ASSERT_FALSE(CompleteWithState(*journal_, ctx_, "del-1", nullptr, r));
  // An exact repeat returns before the completion step, so the count below stays at one summary.
  ASSERT_FALSE(CompleteWithState(*journal_, ctx_, "del-1", nullptr, r));
  EXPECT_EQ(this->template query<std::int64_t>("SELECT COUNT(*) FROM instance_deletion_summaries WHERE command_id = ?", "del-1"), 1);
  EXPECT_EQ(this->template query<Bytes>("SELECT terminal_sha256 FROM instance_deletion_summaries WHERE command_id = ?", "del-1"),
            this->template query<Bytes>("SELECT result_sha256 FROM command_journal WHERE command_id = ?", "del-1"));
}

}  // namespace
}  // namespace qb::gamehost
