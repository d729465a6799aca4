// The preflight retry worker over the real mod journal's preflight queue,
// with a manual clock: backoff, abandonment, retirement, the stop of a pass
// on a recovery, and the worker's own thread woken, replaced and stopped.
#include <gtest/gtest.h>

#include <deque>

#include "base/chan/chan.h"
#include "base/sync/mutex.h"
#include "desktop/service/workshop/workshop_preflight.h"
#include "desktop/service/workshop/workshop_runtime.h"
#include "modmanager/domain/errors.h"
#include "modmanager/persistence/journal/journal_test_util.h"
#include "modmanager/persistence/journal/workshop_contents.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qb::desktop::service {
namespace {

namespace domain = mm::domain;
namespace jt = mm::journal::testutil;
using namespace std::chrono_literals;

// Runs the retry logic against a real journal but with a scripted preflight and a clock that moves
// only when a test advances it. Most tests call a pass directly on their own thread; the last two
// start the worker and synchronise through channels and the clock's timers.
class WorkshopRetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = mm::journal::Journal::Open(ctx, *qb::fs::Dir::Open(tmp.path().string()));
    ASSERT_TRUE(opened) << opened.error().Message();
    journal = std::move(*opened);
    queue = journalWorkshopPreflights(journal);
    runtime.preflights = queue.get();
    runtime.host = [] { return jt::TestID(1); };
    runtime.clock = &clock;
    runtime.logger = log::Logger(std::make_shared<test::LogCapture>(capture));
    // TrySend does not block, so a full channel cannot hold up the worker; the lost result is of
    // no interest.
    runtime.fail = [this](const Error& err) { (void)failures.TrySend(err); };
    runtime.preflight = [this](const Context&, const WorkshopContent& c) -> Error {
      const std::string id = c.Binding.CommandID.String();
      (void)calls.TrySend(id);
      // The worker's thread runs this while the test thread reads and changes the plans. The call
      // is announced before the count is raised, so receiving from calls does not yet mean that
      // tried shows the new number.
      sync::MutexLock lock(mu);
      ++attempts[id];
      auto& planned = answers[id];
      // A content without a plan succeeds, and so does one whose plan was set to an empty list.
      if (planned.empty()) return {};
      Error next = planned.front();
      // The last answer stays in place: a plan of one error repeats it on each try, and a plan of
      // A and B gives A, B, B and so on.
      if (planned.size() > 1) planned.pop_front();
      return next;
    };
  }

  // A sealed content of operation op whose sealing the server acknowledged.
  WorkshopContent pending(int op, char ref) {
    auto stored = mm::journal::RememberWorkshopContent(journal, ctx, jt::TestContent(op, ref), 0);
    EXPECT_TRUE(stored) << stored.error().Message();
    // The sealing is acknowledged here so that the tests start from the preflight step alone.
    EXPECT_FALSE(mm::journal::AcknowledgeWorkshopContent(journal, ctx, *stored));
    return *stored;
  }
  // Replaces the whole plan, so an empty list turns a failing content into a succeeding one from
  // its next try on.
  void answer(const WorkshopContent& c, std::deque<Error> errs) {
    sync::MutexLock lock(mu);
    answers[c.Binding.CommandID.String()] = std::move(errs);
  }
  int tried(const WorkshopContent& c) {
    sync::MutexLock lock(mu);
    return attempts[c.Binding.CommandID.String()];
  }
  // Asks the journal directly instead of the runtime, so the tests see what was really stored.
  std::vector<std::string> pendingCommands() {
    std::vector<std::string> out;
    auto listed = mm::journal::PendingWorkshopPreflights(journal, ctx, jt::TestID(1));
    EXPECT_TRUE(listed) << listed.error().Message();
    for (const auto& c : listed.value_or(std::vector<WorkshopContent>{})) out.push_back(c.Binding.CommandID.String());
    return out;
  }
  std::vector<test::CapturedRecord> abandoned() {
    std::vector<test::CapturedRecord> out;
    for (auto& r : capture.Records()) {
      for (auto& [k, v] : r.attrs) {
        if (k == "event_name" && v == "mod_workshop_preflight_abandoned") out.push_back(r);
      }
    }
    return out;
  }
  // A missing attribute gives a marker of its own, so it cannot be confused with one logged as an
  // empty string.
  static std::string attr(const test::CapturedRecord& r, const std::string& key) {
    for (auto& [k, v] : r.attrs) {
      if (k == key) return v;
    }
    return "<absent>";
  }

  test::TempDir tmp;
  Context ctx = Background();
  ManualClock clock;
  mm::journal::Journal journal;
  std::unique_ptr<workshopPreflightJournal> queue;
  test::LogCapture capture;
  sync::Mutex mu;
  std::map<std::string, std::deque<Error>> answers GUARDED_BY(mu);
  std::map<std::string, int> attempts GUARDED_BY(mu);
  chan::Channel<Error> failures = chan::Channel<Error>(4);
  chan::Channel<std::string> calls = chan::Channel<std::string>(64);
  localWorkshopRuntime runtime;  // last: its worker is joined before the rest goes
};

// One content fails each time with the same transient error, through seven backoff periods up to
// its eighth try.
TEST_F(WorkshopRetryTest, TransientFailuresBackOffAndTheEighthAbandonsTheContent) {
  const WorkshopContent c = pending(1, '1');
  answer(c, {domain::CodeNodeUnavailable.AsError()});
  const Duration delays[] = {5s, 10s, 20s, 40s, 60s, 60s, 60s};
  ASSERT_FALSE(runtime.replayPreflightsScheduled(ctx));
  EXPECT_EQ(tried(c), 1);
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    // The clock has not moved since the failure, so the remaining time is the full delay.
    EXPECT_EQ(runtime.nextPreflightRetryDelay(), delays[i]);
    // Still inside its backoff: skipped.
    clock.Advance(delays[i] - 1ms);
    // In the first round this runs at 4999 milliseconds, one short of the delay, and must not call
    // the preflight.
    ASSERT_FALSE(runtime.replayPreflightsScheduled(ctx));
    EXPECT_EQ(tried(c), i + 1);
    // Brings the clock to the exact due time, which already counts as due.
    clock.Advance(1ms);
    ASSERT_FALSE(runtime.replayPreflightsScheduled(ctx));
    // One try came before the loop, so the round with i = 6 makes the eighth.
    EXPECT_EQ(tried(c), i + 2);
  }
  // The eighth failure retired it, logged as abandoned after 8 attempts.
  EXPECT_TRUE(pendingCommands().empty());
  // With no record left this is the idle wait, which happens to equal the first backoff delay.
  EXPECT_EQ(runtime.nextPreflightRetryDelay(), 5s) << "its record is gone";
  auto logs = abandoned();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(attr(logs[0], "attempts"), "8");
  EXPECT_EQ(attr(logs[0], "command_id"), c.Binding.CommandID.String());
  EXPECT_EQ(attr(logs[0], "item_id"), "3000");
  EXPECT_EQ(attr(logs[0], "domain_codes"), "MOD_NODE_UNAVAILABLE");
  EXPECT_EQ(attr(logs[0], "preflight_step"), "<absent>");
  EXPECT_EQ(logs[0].message, "工坊预检因状态失效、达到重试边界或被控制面确定性拒绝，已退休本地封存记录");
}

// Each row gives a failing step, its code and whether the content is retired on the first failure.
// The rows with a file conflict and with invalid input show that these codes are final for
// "submit" but not for another step.
TEST_F(WorkshopRetryTest, StaleStatesAndDeterministicRejectionsRetireAtOnce) {
  const struct {
    const char* step;
    domain::ErrorCode code;
    bool retired;
  } cases[] = {
      {"check", domain::CodePlanStale, true},
      {"record", domain::CodeNotFound, true},
      {"client_binding", domain::CodeNotFound, true},
      {"materials", domain::CodeUnauthenticated, true},
      {"submit", domain::CodeOperationConflict, true},
      {"submit", domain::CodeFileConflict, true},
      {"submit", domain::CodeInvalidInput, true},
      {"submit", domain::CodeDependencyConflict, true},
      {"submit", domain::CodeCapabilityUnavailable, true},
      {"budget", domain::CodeInvalidInput, false},
      {"submit", domain::CodeNodeUnavailable, false},
      {"check", domain::CodeFileConflict, false},
  };
  int op = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.step) + " " + c.code.Text());
    // Each case gets its own operation and digit. The twelve cases use the digits at 1 to 12, that
    // is '1' to 'c', and the string has room up to 15.
    const WorkshopContent content = pending(op, "0123456789abcdef"[op]);
    ++op;
    answer(content, {wrapWorkshopPreflightStep(c.step, c.code.AsError())});
    // Captured records pile up over all cases, so a case is judged by the difference.
    const std::size_t before = abandoned().size();
    ASSERT_FALSE(runtime.replayPreflightsScheduled(ctx));
    const auto left = pendingCommands();
    const bool stillPending =
        std::find(left.begin(), left.end(), content.Binding.CommandID.String()) != left.end();
    EXPECT_EQ(!stillPending, c.retired);
    if (c.retired) {
      auto logs = abandoned();
      ASSERT_EQ(logs.size(), before + 1);
      EXPECT_EQ(attr(logs.back(), "attempts"), "1");
      EXPECT_EQ(attr(logs.back(), "preflight_step"), c.step);
      EXPECT_EQ(attr(logs.back(), "domain_codes"), c.code.Text());
    } else {
      // Out of the way of the next case.
      answer(content, {});
      // More than the 5 seconds a first failure waits, so the pass below tries the content again,
      // succeeds and takes it out of the queue.
      clock.Advance(1min);
      ASSERT_FALSE(runtime.replayPreflightsScheduled(ctx));
    }
  }
}

// The first content asks for a recovery while the second would succeed if tried, so an untouched
// second content shows that the pass ended early.
TEST_F(WorkshopRetryTest, SuccessAcknowledgesAndARecoveryEndsThePass) {
  const WorkshopContent first = pending(1, '1');
  const WorkshopContent second = pending(2, '2');
  answer(first, {domain::CodeRecoveryRequired.AsError()});
  const Error err = runtime.replayPreflightsScheduled(ctx);
  EXPECT_TRUE(domain::HasCode(err, domain::CodeRecoveryRequired));
  EXPECT_EQ(tried(second), 0) << "later contents are not tried";
  // The recovery neither retires nor acknowledges anything.
  EXPECT_EQ(pendingCommands().size(), 2u);

  answer(first, {});
  // Runs without advancing the clock: a recovery is not recorded as a failure, so the first
  // content has no backoff to sit out.
  ASSERT_FALSE(runtime.replayPreflightsScheduled(ctx));
  EXPECT_TRUE(pendingCommands().empty()) << "both preflights acknowledged";
  EXPECT_TRUE(abandoned().empty());
}

TEST_F(WorkshopRetryTest, RecordsOfContentsNoLongerPendingArePrunedAndDueRetriesWaitBriefly) {
  const WorkshopContent c = pending(1, '1');
  answer(c, {domain::CodeNodeUnavailable.AsError()});
  ASSERT_FALSE(runtime.replayPreflightsScheduled(ctx));
  EXPECT_EQ(runtime.nextPreflightRetryDelay(), 5s);
  clock.Advance(7s);
  // Seven seconds after a failure with a 5 second delay the retry is 2 seconds overdue, and the
  // wait falls back to the shortest one.
  EXPECT_EQ(runtime.nextPreflightRetryDelay(), 50ms) << "already due";
  // Acknowledged elsewhere: the next pass forgets its record.
  ASSERT_FALSE(mm::journal::AcknowledgeWorkshopPreflight(journal, ctx, c));
  // Nothing is pending any more, but the pass still prunes the records before its loop finds no
  // work.
  ASSERT_FALSE(runtime.replayPreflightsScheduled(ctx));
  // The idle wait again. Had the overdue record survived, this would still be 50 milliseconds.
  EXPECT_EQ(runtime.nextPreflightRetryDelay(), 5s);
  EXPECT_EQ(tried(c), 1);
  // Far beyond the point where the doubling stops, the cap holds.
  EXPECT_EQ(workshopPreflightBackoffDelay(30), 60s);
}

TEST_F(WorkshopRetryTest, WithoutItsCollaboratorsAPassRefusesAndRetiresNothing) {
  const WorkshopContent c = pending(1, '1');
  runtime.preflight = nullptr;
  EXPECT_TRUE(domain::HasCode(runtime.replayPreflightsScheduled(ctx), domain::CodeCapabilityUnavailable));
  // A pass that cannot run is not charged to the content, which stays in the queue.
  EXPECT_EQ(pendingCommands().size(), 1u);
}

// Follows one worker through its first pass, a wake-up, a retry when due, and its end by a
// recovery. Each advance of the clock waits until the worker has its timer set.
TEST_F(WorkshopRetryTest, TheWorkerRunsAtOnceWakesOnNoticeAndEndsWithItsContextOrARecovery) {
  const WorkshopContent c = pending(1, '1');
  answer(c, {domain::CodeNodeUnavailable.AsError()});
  auto [session, endSession] = WithCancel(ctx);
  runtime.ensurePreflightWorker(session);
  EXPECT_EQ(*calls.Recv(), c.Binding.CommandID.String());
  // Waits until the worker sleeps on its timer. Advancing the clock earlier would move the time
  // before the wait is computed from it.
  ASSERT_TRUE(clock.BlockUntilTimers(1));
  runtime.ensurePreflightWorker(session);  // the same session: nothing new
  // A wake-up runs a pass at once; the content is still backed off.
  runtime.notifyPreflight();
  ASSERT_TRUE(clock.BlockUntilTimers(1));
  // The first failure's 5 seconds are over with this step, so the timer fires and the content is
  // tried again.
  clock.Advance(5s);
  EXPECT_EQ(*calls.Recv(), c.Binding.CommandID.String());
  // The timer is armed only after the pass, so by now the second try has been counted and its
  // failure recorded.
  ASSERT_TRUE(clock.BlockUntilTimers(1));
  // Two tries, not three: the pass run by the wake-up skipped the content.
  EXPECT_EQ(tried(c), 2);

  // A recovery ends the worker and reaches the error channel.
  answer(c, {domain::CodeRecoveryRequired.AsError()});
  // The second failure in a row waits 10 seconds, so this step makes the third try due.
  clock.Advance(10s);
  EXPECT_EQ(*calls.Recv(), c.Binding.CommandID.String());
  // Blocks until the worker has called fail.
  const std::optional<Error> offered = failures.Recv();
  ASSERT_TRUE(offered);
  EXPECT_TRUE(domain::HasCode(*offered, domain::CodeRecoveryRequired));
  EXPECT_FALSE(runtime.stop(ctx)) << "the worker has ended";
  // After stop, another session starts none.
  auto [next, endNext] = WithCancel(ctx);
  runtime.ensurePreflightWorker(next);
  EXPECT_FALSE(calls.TryRecv().has_value());
  endNext();
  endSession();
}

// Uses a preflight that ignores cancellation, so the worker cannot end by itself and stop has
// something to wait for.
TEST_F(WorkshopRetryTest, StopWaitsForAWorkerOnlyAsLongAsItsContext) {
  EXPECT_FALSE(runtime.stop(ctx)) << "no worker";
  // A second runtime is needed because the fixture's has just been stopped and would start no
  // worker any more.
  localWorkshopRuntime other;
  other.preflights = queue.get();
  other.host = [] { return jt::TestID(1); };
  other.clock = &clock;
  sync::Signal release;
  other.preflight = [&](const Context&, const WorkshopContent& c) -> Error {
    (void)calls.TrySend(c.Binding.CommandID.String());
    release.Wait();  // ignores its cancellation
    return {};
  };
  const WorkshopContent c = pending(1, '1');
  other.ensurePreflightWorker(ctx);
  // Once this arrives the worker is inside its preflight, so the stop below cannot come before it
  // has begun.
  EXPECT_EQ(*calls.Recv(), c.Binding.CommandID.String());
  auto [expired, cancel] = WithCancel(ctx);
  cancel();
  // The context given to stop has already ended while the worker is still held, so stop gives up
  // waiting and returns the cancellation.
  EXPECT_TRUE(Is(other.stop(expired), ErrCanceled));
  // Lets the preflight return. The next stop, with a context that does not end, then waits until
  // the worker is gone and reports no error, which also frees the locals the preflight uses.
  release.Close();
  EXPECT_FALSE(other.stop(ctx));
}

}  // namespace
}  // namespace qb::desktop::service
