// CONFIRM through the dispatcher and the assembly: a confirmation names
// exactly one prior command or occurrence, and every refusal is a coded
// result the control server can read.
#include <gtest/gtest.h>

#include "base/crypto/sha256.h"
#include "gamehost/execution/execution_test_util.h"
#include "gamehost/execution/assembly_for_tests.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/execution/maintenance_confirmation.h"
#include "gamehost/data/maintenance/executor.h"
#include "gamehost/data/maintenance/records.h"

namespace qb::gamehost::execution::testutil {
namespace {

// Builds an assembly with its dispatcher over the base fixture, so that the tests can either
// dispatch a command or call the maintenance functions directly with the assembly's own parts.
class ConfirmTest : public AssemblyFixture {
 protected:
  void SetUp() override {
    AssemblyFixture::SetUp();
    // A fatal assertion in the base SetUp ends only that function, so it has to be checked here
    // before the fixture is used.
    if (HasFatalFailure()) return;
    Assembled assembled = assembleWithDispatcher(options());
    ASSERT_TRUE(assembled.dispatcher);
    assembly_ = std::move(assembled.assembly);
    dispatcher_ = std::move(assembled.dispatcher);
    // The revisions 5 and 4 are the ones confirm() writes into its commands; change them together.
    saveState(5, DesiredStopped, 4, ActualStopped);
  }
  // Makes a confirmation with a job and with whatever IDs the caller gives, including both or
  // neither, so that malformed ones can be built too.
  Command confirm(std::uint64_t sequence, std::string prior, std::string occurrence) {
    Command c = MakeCommand(CommandType::Confirm, std::string(kHost), sequence);
    c.DesiredRevision = 5;
    c.ExpectedActualRevision = 4;
    c.JobID = "job-confirm";
    c.Payload = ConfirmationPayload{.JobRevision = 1, .PriorCommandID = std::move(prior),
                                    .OccurrenceID = std::move(occurrence)};
    return c;
  }
  // Gives the failure code of a dispatch. The empty string stands for a result without a failure
  // as well as for no result at all, so a test that cares about the difference must check the
  // result itself.
  std::string code(const Dispatched& got) {
    EXPECT_FALSE(got.Err) << got.Err.Message();
    return got.Outcome.Result && got.Outcome.Result->Failure ? got.Outcome.Result->Failure->Code : "";
  }
  std::unique_ptr<Assembly> assembly_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

// Covers the three malformed shapes: both IDs, neither ID, and a single ID without a job.
TEST_F(ConfirmTest, AConfirmationNamesExactlyOneThingAndAJob) {
  for (auto [prior, occurrence, job] : {std::tuple{"cmd-9", "occ-9", "job"}, std::tuple{"", "", "job"},
                                        std::tuple{"cmd-9", "", ""}}) {
    Command c = confirm(1, prior, occurrence);
    c.JobID = job;
    Execution e(dispatcher_.get(), c, std::nullopt, ExecutionNormal);
    // Called directly rather than dispatched, so the check sees the bare error that
    // confirmMaintenance returns.
    EXPECT_TRUE(Is(confirmMaintenance(Background(), AssemblyForTests::Maintenance(*assembly_), e, c).error(),
                   ErrInvalidCommand))
        << prior << "/" << occurrence << "/" << job;
  }
}

TEST_F(ConfirmTest, RefusalsAreCodedResults) {
  // No command waits for a confirmation under that ID.
  auto prior = dispatcher_->Dispatch(Background(), confirm(1, "cmd-missing", ""));
  EXPECT_EQ(code(prior), "MAINTENANCE_CONFIRMATION_REJECTED");
  EXPECT_EQ(prior.Outcome.Result->Failure->Category, 3u);
  // No such occurrence.
  EXPECT_EQ(code(dispatcher_->Dispatch(Background(), confirm(2, "", "occ-missing"))),
            "MAINTENANCE_CONFIRMATION_REJECTED");
  // An occurrence of an action this node does not carry.
  maintenance::Occurrence o{.OccurrenceID = "occ-1", .ScheduleID = "sched-1", .ScheduleRevision = 1,
                            .InstanceID = "inst-1", .ActionKey = "REINDEX_WORLD", .ActionSHA256 = std::string(64, 'a'),
                            .ScheduledAt = clock_.Now() + std::chrono::hours(1),
                            .StartDeadline = clock_.Now() + std::chrono::hours(2)};
  // The occurrence has to be stored first: Resolve then finds it, and the refusal comes from a
  // later step than the one for "occ-missing".
  auto delivered = AssemblyForTests::Data(*assembly_).Occurrences().Deliver(Background(), o);
  ASSERT_TRUE(delivered) << delivered.error().Message();
  auto unknown = dispatcher_->Dispatch(Background(), confirm(3, "", "occ-1"));
  EXPECT_EQ(code(unknown), "ACTION_COMPOSITION_UNAVAILABLE");
  EXPECT_EQ(unknown.Outcome.Result->Failure->Category, 5u);
}

// The manual maintenance gate of RESTART_INSTANCE and UPDATE_INSTANCE: only
// a server counted empty runs at once; one whose players cannot be counted
// waits for a CONFIRM with its job, or is refused without one.
class ManualMaintenanceTest : public ConfirmTest {
 protected:
  void SetUp() override {
    ConfirmTest::SetUp();
    if (HasFatalFailure()) return;
    // Moves the desired revision to 6, which maintenance() uses, while confirm() still writes 5; a
    // test that mixes the two has to overwrite it.
    saveState(6, DesiredRunning, std::nullopt);
  }
  // Makes a command of the given type; an empty job gives the kind that cannot wait for a
  // confirmation.
  Command maintenance(CommandType type, std::uint64_t sequence, std::string job) {
    Command c = MakeCommand(type, std::string(kHost), sequence);
    c.DesiredRevision = 6;
    c.ExpectedActualRevision = 4;
    c.JobID = std::move(job);
    c.Payload = LifecyclePayload{.RestartAfter = true};
    return c;
  }
};

// Follows one restart through the whole gate: refused without a job, left waiting with one, then
// run and completed by a confirmation.
TEST_F(ManualMaintenanceTest, AServerThatCannotBeCountedWaitsForItsConfirmation) {
  // Without a credential pair nobody can be counted.
  const Command unlinked = maintenance(CommandType::RestartInstance, 1, "");
  auto refused = dispatcher_->Dispatch(Background(), unlinked);
  EXPECT_EQ(code(refused), "MAINTENANCE_JOB_LINK_REQUIRED");
  EXPECT_EQ(refused.Outcome.Result->State, 3);
  EXPECT_EQ(refused.Outcome.Result->Failure->Category, 8u);
  EXPECT_FALSE(refused.Outcome.Result->Failure->Retryable);

  const Command linked = maintenance(CommandType::RestartInstance, 2, "job-restart");
  // The first round counts and saves the checkpoint; the second finds it and must stop at the same
  // point. Waiting shows up as neither an error nor a result.
  for (int dispatch = 0; dispatch < 2; ++dispatch) {
    auto waiting = dispatcher_->Dispatch(Background(), linked);
    EXPECT_FALSE(waiting.Err) << waiting.Err.Message();
    EXPECT_FALSE(waiting.Outcome.Result) << "dispatch " << dispatch << " ran the restart unconfirmed";
    auto record = Record(*journal_, Background(), linked.ID);
    ASSERT_TRUE(record && record->Checkpoint) << (record ? "no checkpoint" : record.error().Message());
    EXPECT_EQ(record->Checkpoint->StageKey, "AWAITING_CONFIRMATION");
    EXPECT_EQ(record->Checkpoint->Progress, 0);
    EXPECT_FALSE(record->Checkpoint->Irreversible);
    // The digest ties the checkpoint to both the command and its job, joined by a colon in that
    // order.
    EXPECT_EQ(record->Checkpoint->StateSHA256, crypto::Sha256Sum(linked.ID + ":job-restart"));
    EXPECT_FALSE(record->Result);
  }

  // The confirmation runs the restart itself, whose own refusal (no
  // configuration store on an unbound node) is now the answer of both.
  Command confirmation = confirm(3, linked.ID, "");
  // confirm() fills in revision 5 and "job-confirm"; here the confirmation must carry the revision
  // and job of the command it names.
  confirmation.DesiredRevision = linked.DesiredRevision;
  confirmation.JobID = linked.JobID;
  auto confirmed = dispatcher_->Dispatch(Background(), confirmation);
  EXPECT_EQ(code(confirmed), "CONFIG_STORE_UNAVAILABLE");
  // Reads the restart's own record, not the confirmation's, to show that
  // CompleteConfirmedMaintenance stored the shared result there.
  auto record = Record(*journal_, Background(), linked.ID);
  ASSERT_TRUE(record) << record.error().Message();
  ASSERT_TRUE(record->Result) << "the confirmed command is completed with its confirmation";
  EXPECT_EQ(record->Result->Failure ? record->Result->Failure->Code : "", "CONFIG_STORE_UNAVAILABLE");
}

// With the pair installed and no runtime row for the instance, the player counter answers a known
// zero, which is the one answer that passes the gate.
TEST_F(ManualMaintenanceTest, AServerCountedEmptyRunsAtOnceAndOnlyRestartsAndUpdatesAreMaintenance) {
  // A bound node whose instance never ran counts nobody: the restart runs
  // straight away (and stops at the adapter it cannot load here).
  installPair();
  const Command restart = maintenance(CommandType::RestartInstance, 1, "");
  auto got = dispatcher_->Dispatch(Background(), restart);
  ASSERT_FALSE(got.Err) << got.Err.Message();
  ASSERT_TRUE(got.Outcome.Result);
  // The restart may still fail for its own reasons; what matters is that it was not the gate that
  // refused it. The result was asserted above, because code() would also be empty without one.
  EXPECT_NE(code(got), "MAINTENANCE_JOB_LINK_REQUIRED");
  auto record = Record(*journal_, Background(), restart.ID);
  ASSERT_TRUE(record) << record.error().Message();
  // A record without a checkpoint passes too, since the work may stop before it saves one.
  EXPECT_TRUE(!record->Checkpoint || record->Checkpoint->StageKey != "AWAITING_CONFIRMATION");

  // The job and payload are as for a restart, so only the type can cause the refusal.
  Command other = maintenance(CommandType::StopInstance, 2, "job");
  Execution e(dispatcher_.get(), other, std::nullopt, ExecutionNormal);
  EXPECT_TRUE(Is(executeManualMaintenance(Background(), AssemblyForTests::Maintenance(*assembly_), e, other).error(),
                 ErrInvalidCommand));

  // Handed without its restart or its update, the gate refuses that work.
  for (CommandType type : {CommandType::RestartInstance, CommandType::UpdateInstance}) {
    // A copy, so clearing the handlers does not touch the assembly's own parts.
    ManualMaintenance parts = AssemblyForTests::Maintenance(*assembly_);
    parts.Restart = nullptr;
    parts.Update = nullptr;
    Command c = maintenance(type, 3, "job");
    Execution refused(dispatcher_.get(), c, std::nullopt, ExecutionNormal);
    EXPECT_TRUE(Is(executeManualMaintenance(Background(), parts, refused, c).error(), ErrAdapterUnavailable));
  }
}

// Runs both entry points without a clock and expects the same error from each, with no work run
// and nothing saved.
TEST_F(ManualMaintenanceTest, PartsWithoutTheirClockRefuseEveryCommandBeforeAnyWork) {
  ManualMaintenance parts = AssemblyForTests::Maintenance(*assembly_);
  parts.Clock = nullptr;
  int ran = 0;
  // One counting handler stands in for both kinds of work, so a run of either would show in ran.
  parts.Restart = parts.Update = [&](const Context&, Execution&, const Command&) -> Result<CommandResult> {
    ++ran;
    return Fail(Error::New("the work ran"));
  };
  // Each of these would stamp a result or a checkpoint with the clock.
  struct Case {
    const char* name;
    Command command;
    bool confirmation;
  };
  // The first two go to manualMaintenance and the last two to confirmMaintenance. With a clock
  // they would part ways, into a refusal, a wait or a rejected confirmation; without one they must
  // all stop at the first check.
  const std::vector<Case> cases = {
      {"a restart without its job", maintenance(CommandType::RestartInstance, 1, ""), false},
      {"an update with its job", maintenance(CommandType::UpdateInstance, 2, "job-update"), false},
      {"a confirmation of no command", confirm(3, "cmd-missing", ""), true},
      {"a confirmation of no occurrence", confirm(4, "", "occ-missing"), true},
  };
  for (const Case& c : cases) {
    Execution e(dispatcher_.get(), c.command, std::nullopt, ExecutionNormal);
    Result<CommandResult> got = c.confirmation ? confirmMaintenance(Background(), parts, e, c.command)
                                               : manualMaintenance(Background(), parts, e, c.command);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), "manual maintenance clock is required") << c.name;
  }
  EXPECT_EQ(ran, 0);
  // The update is the case with a job, so it is the one that could have left a waiting checkpoint.
  // No record at all is equally good, since the command was never dispatched.
  auto record = Record(*journal_, Background(), cases[1].command.ID);
  EXPECT_TRUE(!record || !record->Checkpoint) << "the update waits for a confirmation it was never asked";
}

}  // namespace
}  // namespace qb::gamehost::execution::testutil
