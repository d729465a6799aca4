// CONFIRM through the dispatcher and the assembly: a confirmation names
// exactly one prior command or occurrence, and every refusal is a coded
// result the control server can read.
#include <gtest/gtest.h>

#include "gamehost/execution/execution_test_util.h"
#include "gamehost/execution/maintenance_confirmation.h"
#include "gamehost/maintenance/executor.h"
#include "gamehost/maintenance/records.h"

namespace qb::gamehost::execution::testing {
namespace {

class ConfirmTest : public AssemblyFixture {
 protected:
  void SetUp() override {
    AssemblyFixture::SetUp();
    if (HasFatalFailure()) return;
    Assembled assembled = assembleWithDispatcher(options());
    ASSERT_TRUE(assembled.dispatcher);
    assembly_ = std::move(assembled.assembly);
    dispatcher_ = std::move(assembled.dispatcher);
    saveState(5, DesiredStopped, 4, ActualStopped);
  }
  Command confirm(std::uint64_t sequence, std::string prior, std::string occurrence) {
    Command c = MakeCommand(CommandType::Confirm, std::string(kHost), sequence);
    c.DesiredRevision = 5;
    c.ExpectedActualRevision = 4;
    c.JobID = "job-confirm";
    c.Payload = ConfirmationPayload{.JobRevision = 1, .PriorCommandID = std::move(prior),
                                    .OccurrenceID = std::move(occurrence)};
    return c;
  }
  std::string code(const Dispatched& got) {
    EXPECT_FALSE(got.Err) << got.Err.Message();
    return got.Outcome.Result && got.Outcome.Result->Failure ? got.Outcome.Result->Failure->Code : "";
  }
  std::unique_ptr<Assembly> assembly_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(ConfirmTest, AConfirmationNamesExactlyOneThingAndAJob) {
  for (auto [prior, occurrence, job] : {std::tuple{"cmd-9", "occ-9", "job"}, std::tuple{"", "", "job"},
                                        std::tuple{"cmd-9", "", ""}}) {
    Command c = confirm(1, prior, occurrence);
    c.JobID = job;
    Execution e(dispatcher_.get(), c, std::nullopt, ExecutionNormal);
    EXPECT_TRUE(Is(confirmMaintenance(Background(), *assembly_, e, c).error(), ErrInvalidCommand))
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
  auto delivered = assembly_->occurrences()->Deliver(Background(), o);
  ASSERT_TRUE(delivered) << delivered.error().Message();
  auto unknown = dispatcher_->Dispatch(Background(), confirm(3, "", "occ-1"));
  EXPECT_EQ(code(unknown), "ACTION_COMPOSITION_UNAVAILABLE");
  EXPECT_EQ(unknown.Outcome.Result->Failure->Category, 5u);
}

}  // namespace
}  // namespace qb::gamehost::execution::testing
