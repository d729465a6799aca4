/*
 * Pins down how command results are built and how the next actual snapshot is worked out. The
 * result tests run on a manual clock without a journal, so digests, finish times and failure codes
 * can be compared exactly. The NextActualTest cases save a desired snapshot, compute the next
 * actual one, save it and compute again with the same command. That second round shows that a
 * repeated command yields the stored snapshot instead of a new revision.
 */
#include "gamehost/execution/results.h"

#include <gtest/gtest.h>

#include "base/crypto/sha256.h"
#include "gamehost/dispatch/guard.h"
#include "gamehost/lifecycle/start_failure.h"
#include "gamehost/runtime/failure.h"
#include "support/gamehost/journal_fixture.h"

namespace qb::gamehost::execution {
namespace {

using namespace ::qb::gamehost::testing;

TEST(StableResultTest, DigestFinishTimeAndFailure) {
  ManualClock clock(T0());
  Command c = MakeCommand(CommandType::StopInstance, "h", 1, "c1");
  c.IssuedAt = T0() + std::chrono::seconds(5);  // in the future
  CommandResult failed = stableResult(clock, c, 3, 5, "X", false);
  // The digest covers the command ID, a colon and the failure code, here "c1:X"; a changed
  // separator or order would alter each stored digest.
  EXPECT_EQ(failed.TerminalStateSHA256, crypto::Sha256Sum(std::string("c1:X")));
  // The clock stands at T0 and the command was issued at T0+5s, so the later time is taken and a
  // result does not finish before its command was issued.
  EXPECT_EQ(failed.FinishedAt, c.IssuedAt);
  ASSERT_TRUE(failed.Failure);
  EXPECT_EQ(failed.Failure->Code, "X");
  EXPECT_EQ(failed.ActualRevision, c.ExpectedActualRevision);

  // With a zero issue time the clock is the later of the two. An empty code still leaves the colon
  // in the digest input, "c1:".
  c.IssuedAt = Time{};
  CommandResult ok = stableResult(clock, c, 1, 4, "", true);
  EXPECT_EQ(ok.TerminalStateSHA256, crypto::Sha256Sum(std::string("c1:")));
  EXPECT_EQ(ok.FinishedAt, clock.Now());
  EXPECT_FALSE(ok.Failure);  // no failure without a code, whatever was passed
}

TEST(AdvanceActualRevisionTest, Rule) {
  struct Case {
    std::uint64_t current, command, host;
    std::optional<std::uint64_t> want;
    const Error* err;
  } cases[] = {
      {0, 7, 7, 7, nullptr},
      {7, 7, 7, std::nullopt, &ErrStaleRevision},
      {7, 7, 9, 8, nullptr},
      {3, 10, 9, std::nullopt, &ErrDesiredRevision},
      {9, 9, 9, std::nullopt, &ErrStaleRevision},
  };
  // Columns are current, command and host revision. From 0 the result jumps to the command's 7,
  // while 7 under host 9 moves to 8. Standing at the host's revision leaves no room and is stale.
  // Command 10 above host 9 is ErrDesiredRevision, although current 3 has room.
  for (const Case& c : cases) {
    auto got = advanceActualRevision(c.current, c.command, c.host);
    if (c.want) {
      ASSERT_TRUE(got) << c.current << " " << c.command << " " << c.host;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(Is(got.error(), *c.err));
    }
  }
}

class NextActualTest : public JournalFixture {};

TEST_F(NextActualTest, InstanceStateFromNothingStoredAndUnchangedWhenAlreadyThere) {
  auto d = MakeDesired("h", 7);
  ASSERT_FALSE(SaveDesired(journal(), Background(), d));
  Command c = MakeCommand(CommandType::StopInstance, "h", 1, "c1", "A");
  c.DesiredRevision = 7;
  auto next = nextActualWithInstanceState(Background(), journal(), c, ActualStopped);
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(next->Revision, 7u);
  ASSERT_EQ(next->Instances.size(), 1u);
  EXPECT_EQ(next->Instances[0], (ActualInstance{"A", 7, ActualStopped, ""}));
  // The calculation itself stores nothing, so the snapshot is saved here for the next call to
  // read. An Error is true on failure, hence ASSERT_FALSE for success.
  ASSERT_FALSE(SaveActual(journal(), Background(), *next));

  // Revision 7 of 7 leaves no room to advance, so this succeeds only because an unchanged state is
  // recognised before the revision rule applies.
  auto same = nextActualWithInstanceState(Background(), journal(), c, ActualStopped);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *next);
  // Another state at the same desired revision is stale.
  EXPECT_TRUE(Is(nextActualWithInstanceState(Background(), journal(), c, ActualRunning).error(), ErrStaleRevision));
}

TEST_F(NextActualTest, FenceAppliedOnceAndOnlyWhenDesired) {
  auto d = MakeDesired("h", 3);
  d.Fences.push_back(Fence{.Kind = FenceNetworkRevocation, .TargetID = "h", .Revision = 2});
  ASSERT_FALSE(SaveDesired(journal(), Background(), d));
  Command c = MakeCommand(CommandType::RevokeNetworkAttachment, "h", 1, "c1", "h");
  c.DesiredRevision = 3;
  c.FenceRevision = 1;
  // The desired fence stands at revision 2, so a command naming revision 1 is refused even though
  // type and target match.
  EXPECT_TRUE(Is(nextActualWithFence(Background(), journal(), c).error(), ErrSafetyFence));
  c.FenceRevision = 2;
  auto next = nextActualWithFence(Background(), journal(), c);
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(next->Revision, 3u);
  ASSERT_EQ(next->AppliedFences.size(), 1u);
  ASSERT_FALSE(SaveActual(journal(), Background(), *next));
  auto again = nextActualWithFence(Background(), journal(), c);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *next);  // already applied: no revision advance
}

}  // namespace
}  // namespace qb::gamehost::execution

namespace qb::gamehost::execution {
namespace {

TEST(StartDeniedResult, CarriesTheStableCodeAndADigestOfItAlone) {
  ManualClock clock{testing::T0()};
  Command command = testing::MakeCommand(CommandType::StartInstance, "host-a", 4, "cmd-start");
  command.ExpectedActualRevision = 9;
  // The runtime failure's own code is reported, not one for the joined start error, and its step
  // "probe_ports" stays out of the digest.
  const CommandResult a = startDeniedResult(clock, Join(runtime::NewFailure("PORT_CONFLICT", "probe_ports"),
                                                        lifecycle::errProcessStartFailed), command);
  EXPECT_EQ(a.State, 3);
  EXPECT_EQ(a.ActualRevision, 9u);
  ASSERT_TRUE(a.Failure);
  EXPECT_EQ(a.Failure->Code, "PORT_CONFLICT");
  EXPECT_EQ(a.Failure->Category, 3);
  EXPECT_FALSE(a.Failure->Retryable);
  EXPECT_EQ(a.TerminalStateSHA256, crypto::Sha256Sum(std::string("cmd-start:PORT_CONFLICT")));
  const CommandResult b = startDeniedResult(clock, lifecycle::errSecretUnsealFailed, command);
  EXPECT_EQ(b.Failure->Code, "SECRET_UNSEAL_FAILED");
  EXPECT_EQ(b.Failure->Category, 1);
  // An error without a runtime failure in it gives no result here, so startDeniedResult has to map
  // such causes itself.
  EXPECT_FALSE(runtimeFailureResult(clock, lifecycle::errSecretUnsealFailed, command));
}

}  // namespace
}  // namespace qb::gamehost::execution
