/*
 * Drives storage-root cancels through a real dispatcher and journal, with a scripted migration
 * handler in place of the real work. The handler registers its cancel window, fulfils running_,
 * and then either commits at once or blocks until a cancel is requested. The tests cover a cancel
 * during, after and without a migration, and a preflight ahead of one. The last test uses the
 * watches directly, with no dispatcher.
 */
#include "gamehost/nodestate/dispatch/storage_root_cancel.h"

#include <gtest/gtest.h>

#include <future>

#include "base/crypto/sha256.h"
#include "gamehost/nodestate/dispatch/dispatcher.h"
#include "gamehost/nodestate/journal/progress.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "support/gamehost/journal_fixture.h"

namespace qb::gamehost {
namespace {

using fixtures::Failed;
using fixtures::MakeActual;
using fixtures::MakeCommand;
using fixtures::MakeDesired;
using fixtures::OpenTestJournal;
using fixtures::Succeeded;
using fixtures::T0;

// A migration handler that registers its cancel window, tells the test it
// runs, and ends as the test decides: cancelled once requested, or with the
// result the test gives.
class StorageRootCancelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    journal_ = OpenTestJournal(dir_, &clock_);
    ASSERT_TRUE(journal_);
    // Errors convert to true when set, so ASSERT_FALSE means that the save succeeded.
    ASSERT_FALSE(SaveDesired(*journal_, Background(), MakeDesired("host-a", 1)));
    ASSERT_FALSE(SaveActual(*journal_, Background(), MakeActual("host-a", 1)));
    handlers_.ChangeStorageRoot = std::make_shared<CommandHandlerFunc>(
        [this](const Context&, Execution& e, const Command& c) -> qb::Result<CommandResult> {
          sync::Signal cancel = e.StorageRootCancelWindow();
          // A std::promise can be fulfilled once, so a test may run this handler only once; a
          // second migration would throw here.
          running_.set_value();
          if (finishCommitted_) return Succeeded(clock_.Now());
          // Blocks with no timeout: a test that leaves finishCommitted_ false must raise the
          // request or it hangs.
          cancel.Wait();
          CommandResult r = Failed(clock_.Now(), "STORAGE_ROOT_MIGRATION_CANCELED");
          r.State = TerminalCanceled;
          r.Failure->Category = 3;
          r.ActualRevision = c.ExpectedActualRevision;
          return r;
        });
    auto d = Dispatcher::New(journal_.get(), nullptr, handlers_, nullptr);
    ASSERT_TRUE(d);
    dispatcher_ = std::move(*d);
  }

  Command migration(std::uint64_t seq, std::string id) {
    Command c = MakeCommand(CommandType::ChangeStorageRoot, "host-a", seq, std::move(id), "host-a");
    c.Payload = StorageRootChangePayload{"cand-1", 1};
    return c;
  }
  Command cancel(std::uint64_t seq, std::string id, std::string target = "host-a") {
    Command c = MakeCommand(CommandType::CancelStorageRootMigration, "host-a", seq, std::move(id), std::move(target));
    c.Payload = NoPayload{};
    return c;
  }
  // Folds a dispatch into one string, so that a failed comparison shows the error, the missing
  // result or the failure code.
  static std::string code(const Dispatched& d) {
    if (d.Err) return "error: " + d.Err.Message();
    if (!d.Outcome.Result) return "(no result)";
    return d.Outcome.Result->Failure ? d.Outcome.Result->Failure->Code : "ACCEPTED";
  }

  // Moves only when a test moves it, so expiry can be tested at an exact instant.
  ManualClock clock_{T0() + std::chrono::seconds(1)};
  test::TempDir dir_;
  std::unique_ptr<Journal> journal_;
  HandlerSet handlers_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::promise<void> running_;
  // Set before the migration is dispatched, as the handler reads it on the dispatching thread.
  bool finishCommitted_ = false;
};

TEST_F(StorageRootCancelTest, ACancelStopsTheRunningMigrationAndWaitsForIt) {
  auto migrating = std::async(std::launch::async, [&] { return dispatcher_->Dispatch(Background(), migration(1, "cmd-move")); });
  // Waiting for the handler ensures that the watch is registered before the cancel is sent. If the
  // handler never ran, the dispatch result tells why.
  if (running_.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    FAIL() << "the migration never ran: " << code(migrating.get());
  }
  // Two cancels of the same migration: both wait for it and both accept.
  auto first = std::async(std::launch::async, [&] { return dispatcher_->Dispatch(Background(), cancel(2, "cmd-cancel-1")); });
  // Returns only because the cancel raised the request; the handler has no other way out here.
  Dispatched moved = migrating.get();
  EXPECT_EQ(moved.Outcome.Result->State, TerminalCanceled);
  Dispatched accepted = first.get();
  ASSERT_EQ(code(accepted), "ACCEPTED");
  EXPECT_EQ(accepted.Outcome.Result->State, TerminalSucceeded);
  // The digest covers the cancel's own ID, so two cancels of one migration get different digests.
  EXPECT_EQ(accepted.Outcome.Result->TerminalStateSHA256,
            crypto::Sha256Sum(std::string("cmd-cancel-1:STORAGE_ROOT_MIGRATION_CANCEL_ACCEPTED")));
  // The finished watch stays registered, so the wait ends at once and the journal still shows the
  // migration as canceled.
  EXPECT_EQ(code(dispatcher_->Dispatch(Background(), cancel(3, "cmd-cancel-2"))), "ACCEPTED")
      << "after the migration ended: its outcome, at once";
  // The same cancel again replays its stored result.
  EXPECT_EQ(code(dispatcher_->Dispatch(Background(), cancel(2, "cmd-cancel-1"))), "ACCEPTED");
}

TEST_F(StorageRootCancelTest, NotActiveCommittedAndTheHostTarget) {
  // The target is checked before Accept, so the next line can use the same ID and sequence.
  EXPECT_EQ(dispatcher_->Dispatch(Background(), cancel(1, "cmd-c1", "inst-1")).Outcome.Receipt, ReceiptRejected);
  EXPECT_EQ(code(dispatcher_->Dispatch(Background(), cancel(1, "cmd-c1"))), "STORAGE_ROOT_MIGRATION_NOT_ACTIVE");
  // The host is not left armed: a migration started afterwards runs on.
  finishCommitted_ = true;
  Dispatched moved = dispatcher_->Dispatch(Background(), migration(2, "cmd-move"));
  EXPECT_EQ(moved.Outcome.Result->State, TerminalSucceeded);
  // The watch of the committed migration is still there, which makes this answer differ from the
  // NOT_ACTIVE one above.
  EXPECT_EQ(code(dispatcher_->Dispatch(Background(), cancel(3, "cmd-c2"))), "STORAGE_ROOT_MIGRATION_COMMITTED");
}

TEST_F(StorageRootCancelTest, APreflightBeforeTheMigrationStopsItAtItsFirstCheck) {
  Command early = cancel(1, "cmd-early");
  // No watch exists yet, so this arms the host and stores the cancel without a result.
  ASSERT_FALSE(dispatcher_->PreflightStorageRootCancel(Background(), early));
  EXPECT_TRUE(Is(dispatcher_->PreflightStorageRootCancel(Background(), migration(9, "x")), ErrInvalidCommand));
  Dispatched moved = dispatcher_->Dispatch(Background(), migration(2, "cmd-move"));
  EXPECT_EQ(moved.Outcome.Result->State, TerminalCanceled) << "the armed mark requested the new watch at once";
  // Already accepted by the preflight, this delivery has no stored result to replay, so it signals
  // the watch and reads the canceled migration.
  EXPECT_EQ(code(dispatcher_->Dispatch(Background(), early)), "ACCEPTED");
  Command late = cancel(3, "cmd-late");
  // Equal to the present time, which already counts as expired.
  late.ExpiresAt = clock_.Now();
  EXPECT_TRUE(Is(dispatcher_->PreflightStorageRootCancel(Background(), late), ErrCommandExpired));
  // The preflight refused before Accept, so this is the first acceptance, the one case in which
  // the dispatch tests expiry.
  EXPECT_EQ(code(dispatcher_->Dispatch(Background(), late)), "COMMAND_EXPIRED");
}

TEST(StorageRootCancelWatches, FinishNamesItsMigrationAndAWindowWithoutDispatcherIsRaised) {
  StorageRootCancelWatches watches;
  sync::Signal requested = watches.Register("host-a", "cmd-1");
  watches.Finish("host-a", "cmd-other");
  auto watch = watches.Signal("host-a");
  ASSERT_TRUE(watch);
  // The copy that Register returned shares its state with the watch's signal.
  EXPECT_TRUE(requested.Closed());
  EXPECT_FALSE((*watch)->Finished.Closed()) << "another command's finish changes nothing";
  watches.Finish("host-a", "cmd-1");
  EXPECT_TRUE((*watch)->Finished.Closed());
  Execution alone(nullptr, Command{}, std::nullopt, ExecutionNormal);
  EXPECT_TRUE(alone.StorageRootCancelWindow().Closed());
}

}  // namespace
}  // namespace qb::gamehost
