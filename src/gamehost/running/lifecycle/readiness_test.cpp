// The readiness wait on a manual clock: the first query at once, then one
// every 5 s, until the limit or the process's end.
#include "gamehost/running/lifecycle/readiness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "gamehost/running/lifecycle/start_failure.h"

namespace qb::gamehost::lifecycle {
namespace {

using namespace std::chrono_literals;

// The kinds are spelled out as literals, so a changed adapter constant fails here.
TEST(ManagedReadinessLimit, GivesTheTableOfPolledKinds) {
  EXPECT_EQ(managedReadinessLimit("TCP_CONNECT"), Duration(900s));
  EXPECT_EQ(managedReadinessLimit("SOURCE_RCON_READINESS_V1"), Duration(900s));
  EXPECT_EQ(managedReadinessLimit("MINECRAFT_STATUS_V1"), Duration(180s));
  EXPECT_EQ(managedReadinessLimit("UDP_QUERY_PROFILE"), std::nullopt);
}

// Runs the wait on a thread and advances the clock by the poll interval
// whenever the wait sleeps, until it returns.
struct Driven {
  ManualClock clock;
  std::atomic<int> queries{0};
  // Clock time of each query, appended on the waiter thread. Tests read it after run has joined
  // that thread, so it needs no lock.
  std::vector<Time> at;

  Error run(const ReadinessWait& wait, std::function<Error(int)> answer, std::function<Result<bool>()> alive) {
    std::atomic<bool> done{false};
    Error result;
    std::thread waiter([&] {
      result = waitForManagedReadiness(
          Background(), clock, wait,
          [&](const Context&) {
            at.push_back(clock.Now());
            return answer(++queries);
          },
          [&](const Context&) { return alive(); },
          [](const Error& e) { return Errorf("%w: out of memory", e); });
      // Set after result is written; it ends the driving loop, and the join then makes result
      // readable.
      done = true;
    });
    while (!done) {
      // Time moves only once the wait is asleep on the clock, which keeps the query times at exact
      // multiples of the interval. The 20 ms bound lets the loop look at done again when the wait
      // returned without another sleep.
      if (clock.BlockUntilTimers(1, 20ms)) clock.Advance(wait.PollInterval);
    }
    waiter.join();
    return result;
  }
};

TEST(WaitForManagedReadiness, QueriesAtOnceThenEveryPollUntilConfirmed) {
  Driven d;
  const Time start = d.clock.Now();
  // n counts from 1: queries 1 and 2 are refused, and query 3 returns an empty Error, which
  // confirms.
  Error err = d.run({"TCP_CONNECT", 900s, 5s}, [](int n) { return n < 3 ? Error::New("refused") : Error(); },
                    [] { return Result<bool>(true); });
  EXPECT_FALSE(err);
  ASSERT_EQ(d.at.size(), 3u);
  EXPECT_EQ(d.at[0], start);
  EXPECT_EQ(d.at[1], start + 5s);
  EXPECT_EQ(d.at[2], start + 10s);
}

TEST(WaitForManagedReadiness, GivesUpAfterTheLimitWithTheLastError) {
  Driven d;
  Error err = d.run({"MINECRAFT_STATUS_V1", 180s, 5s}, [](int) { return Error::New("no status"); },
                    [] { return Result<bool>(true); });
  ASSERT_TRUE(Is(err, ErrManagedReadinessTimeout));
  // The timeout is wrapped with %w, so the failure table still finds the sentinel behind the
  // longer text.
  EXPECT_EQ(startFailureCode(err).Code, "GAME_HEALTH_TIMEOUT");
  EXPECT_NE(err.Message().find("\"MINECRAFT_STATUS_V1\" did not confirm within 180s: no status"), std::string::npos)
      << err.Message();
  // 180 / 5 gives 36 intervals, plus the query at 0. At 175 s the limit is not yet reached; at 180
  // s the >= comparison ends the wait.
  EXPECT_EQ(d.queries, 37);  // at 0, 5, ..., 180 s
}

TEST(WaitForManagedReadiness, AProcessThatEndedEndsTheWaitAtTheNextPoll) {
  Driven d;
  Error err = d.run({"TCP_CONNECT", 900s, 5s}, [](int) { return Error::New("refused"); },
                    [] { return Result<bool>(false); });
  // The exit hook in run wraps its argument with %w, which is why the sentinel still matches
  // beside the added cause.
  EXPECT_TRUE(Is(err, ErrProcessExitedAfterStart));
  EXPECT_NE(err.Message().find("out of memory"), std::string::npos);
  // What the last query saw stays in the failure's text.
  EXPECT_NE(err.Message().find("managed readiness \"TCP_CONNECT\" last saw: refused"), std::string::npos)
      << err.Message();
  // The process check follows the failed query in the same round, before any sleep.
  EXPECT_EQ(d.queries, 1);
  // A process check that itself fails is not taken as an exit: its own error is returned and the
  // exit hook is not called.
  Driven lost;
  Error verdict = lost.run({"TCP_CONNECT", 900s, 5s}, [](int) { return Error::New("refused"); },
                           [] { return Result<bool>(Fail(Error::New("unknown handle"))); });
  EXPECT_NE(verdict.Message().find("lost the process verdict: unknown handle"), std::string::npos);
}

TEST(WaitForManagedReadiness, AnEndedContextEndsTheWait) {
  ManualClock clock;
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  int queries = 0;
  // The query would confirm at once, so a count of 0 shows that the context is checked before the
  // first query.
  Error err = waitForManagedReadiness(
      ctx, clock, {"TCP_CONNECT", 900s, 5s}, [&](const Context&) { return ++queries, Error(); },
      [](const Context&) { return Result<bool>(true); });
  EXPECT_TRUE(Is(err, ErrCanceled));
  EXPECT_EQ(queries, 0);
}

}  // namespace
}  // namespace qb::gamehost::lifecycle
