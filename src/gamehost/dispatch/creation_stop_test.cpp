// The install path's creation fences: a creation that a deletion stopped
// ends "CREATION_STOP_REQUESTED" without running, and a revoked creation
// never runs and can never be completed as a success.
#include <gtest/gtest.h>

#include <atomic>

#include "gamehost/dispatch/dispatcher.h"
#include "gamehost/journal/atomic_writes.h"
#include "gamehost/journal/snapshot_store.h"
#include "support/gamehost/journal_fixture.h"

namespace qb::gamehost {
namespace {

using namespace testing;

// Sets up a journal whose desired state holds one stopped instance, and a dispatcher whose install
// handler only counts its runs. Tests plant fence rows directly in the journal, then dispatch the
// install and look at both the outcome and the count.
class CreationFenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    journal_ = OpenTestJournal(dir_, &clock_);
    ASSERT_TRUE(journal_);
    auto d = MakeDesired("host-a", 1);
    d.Instances.push_back({.InstanceID = "inst-1", .Revision = 1, .State = DesiredStopped});
    ASSERT_FALSE(SaveDesired(*journal_, Background(), d));
    // Would report success if it ever ran, so a fence that failed to hold shows up in the result
    // as well as in runs_.
    handlers_.InstallInstance = std::make_shared<CommandHandlerFunc>([this](const Context&, Execution&, const Command&) {
      ++runs_;
      return qb::Result<CommandResult>(Succeeded(clock_.Now()));
    });
    auto dispatcher = Dispatcher::New(journal_.get(), nullptr, handlers_, nullptr);
    ASSERT_TRUE(dispatcher) << dispatcher.error().Message();
    dispatcher_ = std::move(*dispatcher);
  }

  void exec(const std::string& sql) {
    // A failed ASSERT ends this helper and not the test, though the test is still marked as
    // failed.
    ASSERT_FALSE(journal_->With(Background(), [&](RuntimeStatement& db) { return db.ExecScript(sql); }));
  }

  // Its id, install-1, is what the planted fence and revocation rows refer to.
  Command install_ = MakeCommand(CommandType::Install, "host-a", 1, "install-1");
  ManualClock clock_{T0() + std::chrono::seconds(1)};
  test::TempDir dir_;
  // Members are destroyed in reverse order, so the dispatcher goes before the journal it points
  // to, and the journal before its directory and clock.
  std::unique_ptr<Journal> journal_;
  HandlerSet handlers_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::atomic<int> runs_{0};
};

TEST_F(CreationFenceTest, AStoppedCreationEndsAsStoppedWithoutRunning) {
  // Planted before the first dispatch: the command has not been accepted yet when the stop is
  // already on record.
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
  // The whole result is compared, so a second delivery that built a new, differing result would
  // fail.
  EXPECT_EQ(*again.Outcome.Result, *got.Outcome.Result);
  EXPECT_EQ(runs_, 0);
}

TEST_F(CreationFenceTest, ARevokedCreationNeverRunsAndNeverSucceeds) {
  // Accepted first, so the revocation hits a command the journal already knows and the dispatch
  // meets it as pending.
  ASSERT_TRUE(Accept(*journal_, Background(), install_));
  exec("INSERT INTO instance_creation_revocations VALUES('install-1', 1)");
  auto got = dispatcher_->Dispatch(Background(), install_);
  ASSERT_FALSE(got.Err) << got.Err.Message();
  // Unlike a stopped creation, a revoked one yields neither an error nor a result.
  EXPECT_FALSE(got.Outcome.Result) << "the server withdrew it; nothing to report";
  EXPECT_EQ(runs_, 0);
  // A success stored for it anyway is refused; its failure is not.
  EXPECT_TRUE(Is(CompleteWithState(*journal_, Background(), install_.ID, nullptr, Succeeded(clock_.Now())),
                 ErrPermissionEpoch));
  EXPECT_FALSE(CompleteWithState(*journal_, Background(), install_.ID, nullptr, Failed(clock_.Now())));
}

}  // namespace
}  // namespace qb::gamehost
