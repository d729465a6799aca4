// The cancel of a revoked Workshop acquisition over the real mod journal's
// event history.
#include <gtest/gtest.h>

#include "base/crypto/sha256.h"
#include "base/encoding/bytes.h"
#include "base/sqlite/sqlite.h"
#include "desktop/service/workshop/workshop_runtime.h"
#include "modmanager/domain/errors.h"
#include "modmanager/persistence/journal/journal_test_util.h"
#include "modmanager/persistence/journal/workshop_events.h"
#include "support/temp_dir.h"

namespace qb::desktop::service {
namespace {

namespace domain = mm::domain;
namespace jt = mm::journal::testutil;

// Drives cancel against a real journal in a temporary directory, with a manual clock that stands
// still. The journal is declared before the events adapter and the runtime, so it outlives both of
// them.
class WorkshopCancelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = mm::journal::Journal::Open(ctx, *qb::fs::Dir::Open(tmp.path().string()));
    ASSERT_TRUE(opened) << opened.error().Message();
    journal = std::move(*opened);
    events = journalWorkshopEvents(journal);
    runtime.events = events.get();
    runtime.clock = &clock;
    command.ID = binding.CommandID.String();
    command.ExpectedActualRevision = 7;
    command.IssuedAt = clock.Now();
    revoked.Binding = binding;
    revoked.Acquisition = mm::hostcontrol::WorkshopAuthority{};
    revoked.Acquisition->Revoked = true;
    // cancel finds the job and the history through the command ID in the expected scope, not
    // through the command it is passed. This has to equal the ID in binding, or the events stored
    // by remember would not be found.
    revoked.Acquisition->Expected.Scope.CommandID = binding.CommandID;
    revoked.Acquisition->Expected.Scope.OperationID = binding.OperationID;
  }

  // Writes straight to the journal and past the runtime, so the runtime has no job for the
  // command. It uses whatever binding currently holds, which lets a test switch to another
  // operation and start a new history.
  void remember(std::uint64_t seq, const std::string& stage, const std::string& reason = "") {
    auto stored = mm::journal::RememberWorkshopEvent(
        journal, ctx, {.Binding = binding, .EventSeq = seq, .Stage = stage, .Reason = reason, .ItemID = "3000"});
    ASSERT_TRUE(stored) << stored.error().Message();
  }

  test::TempDir tmp;
  Context ctx = Background();
  ManualClock clock;
  mm::journal::Journal journal;
  std::unique_ptr<workshopEventJournal> events;
  localWorkshopRuntime runtime;
  mm::modwire::Binding binding = jt::TestBinding(1);
  gamehost::Command command;
  workshopAuthority revoked;
};

TEST_F(WorkshopCancelTest, AnAcquisitionThatIsNotRevokedIsStaleAndChangesNothing) {
  remember(4, "ACCEPTED");
  workshopAuthority current = revoked;
  current.Acquisition->Revoked = false;
  EXPECT_TRUE(domain::HasCode(runtime.cancel(ctx, command, current).error(), domain::CodePlanStale));
  // The second way of not being revoked: no acquisition at all. cancel has to test for presence
  // before it reads the flag, and the ACCEPTED event read afterwards shows that neither call wrote
  // anything.
  current.Acquisition.reset();
  EXPECT_TRUE(domain::HasCode(runtime.cancel(ctx, command, current).error(), domain::CodePlanStale));
  EXPECT_EQ(mm::journal::LastWorkshopEvent(journal, ctx, binding.CommandID)->Event.Stage, "ACCEPTED");
}

TEST_F(WorkshopCancelTest, NothingToStopSucceedsAtOnce) {
  auto result = runtime.cancel(ctx, command, revoked);
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->State, 1);
  EXPECT_FALSE(result->Failure);
  EXPECT_EQ(result->ActualRevision, 7u);
  // The command was issued at the same standing clock time, so the limit on the finish time does
  // not change the value here.
  EXPECT_EQ(result->FinishedAt, clock.Now());
  // Cancelling a command without history must not invent one: the lookup still finds no row after
  // the call succeeded.
  EXPECT_TRUE(Is(mm::journal::LastWorkshopEvent(journal, ctx, binding.CommandID).error(), sqlite::ErrNoRows));
}

TEST_F(WorkshopCancelTest, AnOpenHistoryEndsRevokedOnceAndATerminalOneIsLeftAlone) {
  remember(4, "ACCEPTED");
  // Taken before the cancel, so that the wake-up sent while the history is closed is there to be
  // received afterwards.
  auto eventsWake = runtime.eventsNotify();
  ASSERT_TRUE(runtime.cancel(ctx, command, revoked));
  const auto last = mm::journal::LastWorkshopEvent(journal, ctx, binding.CommandID);
  ASSERT_TRUE(last);
  // The history stood at 4, so the closing event gets 5. It carries over the item and the binding
  // of the event before it.
  EXPECT_EQ(last->Event.EventSeq, 5u);
  EXPECT_EQ(last->Event.Stage, "REVOKED");
  EXPECT_EQ(last->Event.Reason, "USER_CANCELED");
  EXPECT_EQ(last->Event.ItemID, "3000");
  EXPECT_EQ(last->Event.Binding, binding);
  EXPECT_TRUE(eventsWake.TryRecv().has_value()) << "the control session is told";
  // A repeat appends nothing.
  ASSERT_TRUE(runtime.cancel(ctx, command, revoked));
  // The history now ends in REVOKED, which is terminal, so the second cancel succeeds without
  // writing and the number stays at 5.
  EXPECT_EQ(mm::journal::LastWorkshopEvent(journal, ctx, binding.CommandID)->Event.EventSeq, 5u);

  int op = 2;
  for (const char* stage : {"SEALED", "FAILED", "LOGIN_REQUIRED"}) {
    SCOPED_TRACE(stage);
    // Each terminal stage gets its own operation, 2, 3 and 4, because the history of the first one
    // is already closed. The command ID and the expected scope are switched along with it;
    // otherwise cancel would look at an earlier command.
    binding = jt::TestBinding(op++);
    command.ID = binding.CommandID.String();
    revoked.Acquisition->Expected.Scope.CommandID = binding.CommandID;
    remember(4, "ACCEPTED");
    if (std::string(stage) == "SEALED") {
      remember(5, "SEALING");
      // The sealed event carries the manifest, digest, file count and size, which remember has no
      // parameters for, so it is stored directly. The digest is just 32 bytes of value 1.
      auto stored = mm::journal::RememberWorkshopEvent(
          journal, ctx, {.ObservationVersion = 2, .Binding = binding, .EventSeq = 6, .Stage = "SEALED", .ItemID = "3000",
                .Manifest = "77", .SealedSHA256 = decltype(mm::modwire::AcquisitionEvent::SealedSHA256)(32, 1), .FileCount = 1, .TotalBytes = 5});
      ASSERT_TRUE(stored) << stored.error().Message();
    } else {
      remember(5, stage, std::string(stage) == "FAILED" ? "INVALID_CONTENT" : "ANONYMOUS_ACCESS_DENIED");
    }
    const auto before = mm::journal::LastWorkshopEvent(journal, ctx, binding.CommandID);
    ASSERT_TRUE(before);
    ASSERT_TRUE(runtime.cancel(ctx, command, revoked));
    // Compares the whole event, so a changed reason or number would show up as well as a changed
    // stage.
    EXPECT_EQ(mm::journal::LastWorkshopEvent(journal, ctx, binding.CommandID)->Event, before->Event);
  }
}

TEST_F(WorkshopCancelTest, TheTerminalResultOfAModCommand) {
  // Five seconds before the issue time, which makes the limit take effect: the result must carry
  // the issue time and not the earlier clock value.
  const auto ok = nativeCommandResult(command, "", clock.Now() - std::chrono::seconds(5));
  EXPECT_EQ(ok.State, 1);
  EXPECT_EQ(ok.FinishedAt, command.IssuedAt) << "never before the command was issued";
  const auto failed = nativeCommandResult(command, "MOD_PLAN_STALE", clock.Now());
  EXPECT_EQ(failed.State, 3);
  ASSERT_TRUE(failed.Failure);
  EXPECT_EQ(failed.Failure->Category, 5);
  EXPECT_EQ(failed.Failure->Code, "MOD_PLAN_STALE");
  EXPECT_FALSE(failed.Failure->Retryable);
  EXPECT_EQ(failed.TerminalStateSHA256, crypto::Sha256Sum(encoding::AsBytes(command.ID + ":NATIVE_RECOVERY:MOD_PLAN_STALE")));
  // On success the code is empty, so the hashed text ends with the colon. The not-executed code
  // below is the one case that leaves out the NATIVE_RECOVERY part.
  EXPECT_EQ(ok.TerminalStateSHA256, crypto::Sha256Sum(encoding::AsBytes(command.ID + ":NATIVE_RECOVERY:")));
  EXPECT_EQ(nativeCommandResult(command, "MOD_DISPATCH_NOT_EXECUTED", clock.Now()).TerminalStateSHA256,
            crypto::Sha256Sum(encoding::AsBytes(command.ID + ":MOD_DISPATCH_NOT_EXECUTED")));
}

// A cancel command asks the control server's current authority first: a
// revoked acquisition is cancelled here, one still live provably did not
// run, and a cancel that is no Workshop acquisition's goes to the mod
// command handler.
TEST_F(WorkshopCancelTest, ACancelCommandIsRoutedByTheCurrentAuthority) {
  gamehost::Command cancelCommand = command;
  cancelCommand.Type = gamehost::CommandType::CancelModOperationV1;
  workshopAuthority live = revoked;
  live.Acquisition->Revoked = false;
  workshopAuthority plain = revoked;
  plain.Acquisition.reset();
  // Each row pairs an answer of the authority lookup with the expected route. A missing authority
  // is split by the job ID: without one the command provably did not run, and with one it belongs
  // to the handler. An unknown error proves neither, so it must come back as an error.
  const struct {
    const char* name;
    Result<workshopAuthority> answer;
    std::string jobID;
    bool toHandler;
    std::string failure;  // the result's failure code; "" for success
    bool fails;           // an error instead of a result
  } cases[] = {
      {"revoked", revoked, "", false, "", false},
      {"live", live, "", false, "MOD_DISPATCH_NOT_EXECUTED", false},
      {"no acquisition", plain, "", true, "", false},
      {"not found, no job", Fail(domain::CodeNotFound.AsError()), "", false, "MOD_DISPATCH_NOT_EXECUTED", false},
      {"not found, a job", Fail(domain::CodeNotFound.AsError()), "job-1", true, "", false},
      {"unreachable", Fail(Error::New("connection reset")), "", false, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counts calls per row. The handler's own result also has state 1 and no failure, so the
    // result alone could not tell the handler from a successful cancel; the counter does.
    int handled = 0;
    gamehost::CommandHandlerFunc handler([&](const Context&, gamehost::Execution&, const gamehost::Command&) {
      ++handled;
      gamehost::CommandResult r;
      r.State = 1;
      return qb::Result<gamehost::CommandResult>(r);
    });
    runtime.handler = &handler;
    runtime.authority = [&](const Context&, const gamehost::Command&) { return c.answer; };
    cancelCommand.JobID = c.jobID;
    gamehost::Execution execution(nullptr, cancelCommand, std::nullopt, gamehost::ExecutionMode::Normal);
    auto result = runtime.Execute(ctx, execution, cancelCommand);
    EXPECT_EQ(handled, c.toHandler ? 1 : 0);
    if (c.fails) {
      EXPECT_FALSE(result);
      continue;
    }
    ASSERT_TRUE(result) << result.error().Message();
    EXPECT_EQ(result->Failure ? result->Failure->Code : "", c.failure);
  }
  // The handler was local to the loop body and is gone by now, while the runtime lives on as a
  // member of the fixture. Clearing the pointer keeps it from referring to a destroyed object.
  runtime.handler = nullptr;
}

}  // namespace
}  // namespace qb::desktop::service
