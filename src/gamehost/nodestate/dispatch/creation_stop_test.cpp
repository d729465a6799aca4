// The install path's creation fences: a creation that a deletion stopped
// ends "CREATION_STOP_REQUESTED" without running, and a revoked creation
// never runs and can never be completed as a success.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "gamehost/nodestate/dispatch/dispatcher.h"
#include "gamehost/nodestate/dispatch/guard.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/journal/atomic_writes.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "support/gamehost/journal_fixture.h"

namespace qb::gamehost {
namespace {

using fixtures::Failed;
using fixtures::MakeCommand;
using fixtures::MakeCreationStopDeletion;
using fixtures::MakeDesired;
using fixtures::OpenTestJournal;
using fixtures::Succeeded;
using fixtures::T0;

// Gives each test a fresh journal in which host-a wants inst-1 stopped, and a dispatcher whose
// install handler only counts its calls. The tests write a fence or revocation row, dispatch the
// install command and expect the count to stay at zero.
class CreationFenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    journal_ = OpenTestJournal(dir_, &clock_);
    ASSERT_TRUE(journal_);
    auto d = MakeDesired("host-a", 1);
    d.Instances.push_back({.InstanceID = "inst-1", .Revision = 1, .State = DesiredStopped});
    ASSERT_FALSE(SaveDesired(*journal_, Background(), d));
    // The handler would report success, so a failure result can't have come from it.
    handlers_.InstallInstance = std::make_shared<CommandHandlerFunc>([this](const Context&, Execution&, const Command&) {
      ++runs_;
      return qb::Result<CommandResult>(Succeeded(clock_.Now()));
    });
    auto dispatcher = Dispatcher::New(journal_.get(), nullptr, handlers_, nullptr);
    ASSERT_TRUE(dispatcher) << dispatcher.error().Message();
    dispatcher_ = std::move(*dispatcher);
  }

  // Writes rows straight into the journal database, so a test can set up a fence without running a
  // deletion. A failed ASSERT here leaves only this helper, and the calling test goes on.
  void exec(const std::string& sql) {
    ASSERT_FALSE(journal_->With(Background(), [&](RuntimeStatement& db) { return db.ExecScript(sql); }));
  }

  Command install_ = MakeCommand(CommandType::Install, "host-a", 1, "install-1");
  // Members are destroyed in reverse order, so the dispatcher goes before the journal it points
  // to, and the journal before its directory and clock. Keep this order when adding members.
  ManualClock clock_{T0() + std::chrono::seconds(1)};
  test::TempDir dir_;
  std::unique_ptr<Journal> journal_;
  HandlerSet handlers_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::atomic<int> runs_{0};
};

TEST_F(CreationFenceTest, AStoppedCreationEndsAsStoppedWithoutRunning) {
  // The fence is in place before the first delivery and names install-1, the ID of the command
  // dispatched next.
  exec("INSERT INTO instance_creation_stop_fences VALUES('del-1','host-a','inst-1','job-1','install-1',1)");
  auto got = dispatcher_->Dispatch(Background(), install_);
  ASSERT_FALSE(got.Err) << got.Err.Message();
  ASSERT_TRUE(got.Outcome.Result && got.Outcome.Result->Failure);
  EXPECT_EQ(got.Outcome.Result->State, 4u) << "canceled";
  EXPECT_EQ(got.Outcome.Result->Failure->Code, "CREATION_STOP_REQUESTED");
  EXPECT_EQ(got.Outcome.Result->Failure->Category, 3u);
  EXPECT_FALSE(got.Outcome.Result->Failure->Retryable);
  // Delivered again: the stored result, still without a run.
  auto again = dispatcher_->Dispatch(Background(), install_);
  ASSERT_TRUE(again.Outcome.Result);
  EXPECT_EQ(*again.Outcome.Result, *got.Outcome.Result);
  EXPECT_EQ(runs_, 0);
}

TEST_F(CreationFenceTest, ARevokedCreationNeverRunsAndNeverSucceeds) {
  // Accepting first puts the command in the journal, so the revocation meets a creation that is
  // already recorded but has not run.
  ASSERT_TRUE(Accept(*journal_, Background(), install_));
  exec("INSERT INTO instance_creation_revocations VALUES('install-1', 1)");
  auto got = dispatcher_->Dispatch(Background(), install_);
  ASSERT_FALSE(got.Err) << got.Err.Message();
  EXPECT_FALSE(got.Outcome.Result) << "the server withdrew it; nothing to report";
  EXPECT_EQ(runs_, 0);
  // A success stored for it anyway is refused; its failure is not.
  EXPECT_TRUE(Is(CompleteWithState(*journal_, Background(), install_.ID, nullptr, Succeeded(clock_.Now())),
                 ErrPermissionEpoch));
  // The failure is stored under the same ID right after the refused success, so that refusal
  // leaves the command open.
  EXPECT_FALSE(CompleteWithState(*journal_, Background(), install_.ID, nullptr, Failed(clock_.Now())));
}

// A deletion that stops a creation, with the creation-stop wait of the test's
// choosing.
class CreationStopDispatchTest : public CreationFenceTest {
 protected:
  // Replaces the fixture's dispatcher with one that uses the given wait, over the same journal and
  // handlers. The old dispatcher is destroyed, so a reference from an earlier call must not be
  // used afterwards. The check is an EXPECT because ASSERT can't be used in a function that
  // returns a value.
  Dispatcher& withWait(std::function<Error(const Context&, const Command&)> wait) {
    DispatchServices services;
    services.AwaitCreationStopped = std::move(wait);
    auto dispatcher = Dispatcher::New(journal_.get(), nullptr, handlers_, nullptr, std::move(services));
    EXPECT_TRUE(dispatcher) << dispatcher.error().Message();
    dispatcher_ = std::move(*dispatcher);
    return *dispatcher_;
  }
  // The IDs are fixed, so each call builds the same command. A test that needs a second deletion
  // must change the ID and sequence itself.
  Command deletion() {
    return MakeCreationStopDeletion("0190f5a2-4c1d-7b3e-8a9f-fedcba987654", 1, "0190f5a2-4c1d-7b3e-8a9f-100000000011",
                                    "0190f5a2-4c1d-7b3e-8a9f-0000000000aa", "0190f5a2-4c1d-7b3e-8a9f-2000000000aa",
                                    "0190f5a2-4c1d-7b3e-8a9f-3000000000aa");
  }
};

// Refused for good, the deletion ends with the guard's result, once, so a
// later connection's replay finds it finished; a passing failure stays an
// error and the deletion is dispatched again later.
TEST_F(CreationStopDispatchTest, AStopTheGuardRefusesForGoodEndsWithTheGuardsResult) {
  const Command d = deletion();
  ASSERT_FALSE(d.Validate()) << d.Validate().Message();
  auto accepted = Accept(*journal_, Background(), d);
  ASSERT_TRUE(accepted) << accepted.error().Message();
  // ErrDesiredRevision counts as a final refusal: Dispatch returns no error but a failed result,
  // state 3, with the code STALE_REVISION.
  Dispatcher& stale = withWait([](const Context&, const Command&) { return ErrDesiredRevision; });
  auto got = stale.Dispatch(Background(), d);
  ASSERT_FALSE(got.Err) << got.Err.Message();
  ASSERT_TRUE(got.Outcome.Result && got.Outcome.Result->Failure);
  EXPECT_EQ(got.Outcome.Result->Failure->Code, "STALE_REVISION");
  EXPECT_EQ(got.Outcome.Result->State, 3u);
  // The result must be in the journal as well as in the reply, and be the same, because a replay
  // is answered from the journal.
  auto record = Record(*journal_, Background(), d.ID);
  ASSERT_TRUE(record && record->Result);
  EXPECT_EQ(*record->Result, *got.Outcome.Result);

  // The first deletion already has its result, so the passing failure needs a command of its own,
  // with a new ID and the next sequence.
  const Command other = [&] {
    Command c = deletion();
    c.ID = "0190f5a2-4c1d-7b3e-8a9f-100000000012";
    c.Sequence = 2;
    return c;
  }();
  ASSERT_TRUE(Accept(*journal_, Background(), other));
  // An error the guard does not know as final is treated as passing: it comes back in Err, with
  // the receipt rejected.
  Dispatcher& busy = withWait([](const Context&, const Command&) { return Error::New("database is locked"); });
  auto failed = busy.Dispatch(Background(), other);
  EXPECT_TRUE(failed.Err);
  EXPECT_EQ(failed.Outcome.Receipt, ReceiptRejected);
  auto open = Record(*journal_, Background(), other.ID);
  ASSERT_TRUE(open);
  // The command stays recorded without a result. A stored one would be handed back at the next
  // delivery and the deletion would not be tried again.
  EXPECT_FALSE(open->Result);
}

}  // namespace
}  // namespace qb::gamehost
