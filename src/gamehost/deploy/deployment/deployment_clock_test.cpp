/*
 * Drives the deployment clock with a manual clock, so that hours of budget pass instantly and each
 * test can check the context's error, its cause and the idle time at exact minutes.
 */
#include "gamehost/deploy/deployment/deployment_clock.h"

#include <gtest/gtest.h>

namespace qb::gamehost::deployment {
namespace {

using namespace std::chrono_literals;

TEST(DeploymentClock, SilenceCancelsWithTheBudgetCause) {
  ManualClock clock;
  auto c = startDeploymentClock(Background(), Time{}, clock);
  c->step("ACQUIRING", false);
  clock.Advance(10min);
  c->progress();
  clock.Advance(14min);  // 14 min of silence: still running
  EXPECT_FALSE(c->ctx().Err());
  clock.Advance(1min);   // the tick at 25 min finds 15 min of silence
  ASSERT_TRUE(c->ctx().Err());
  EXPECT_EQ(Cause(c->ctx()), ErrDeploymentBudgetExceeded);
  auto [step, idle] = c->snapshot();
  EXPECT_EQ(step, "ACQUIRING");
  EXPECT_EQ(idle, 15min);
  c->progress();  // too late: nothing moves the ended clock
  EXPECT_EQ(c->snapshot().second, 15min);
  c->stop();
}

TEST(DeploymentClock, SteamBootstrapDoublesTheIdleBudget) {
  ManualClock clock;
  auto c = startDeploymentClock(Background(), Time{}, clock);
  c->steamBootstrap();
  clock.Advance(29min);
  EXPECT_FALSE(c->ctx().Err());
  // Completion restores the 15 minute budget at minute 29, so the run ends at minute 44; the name
  // passed here is not stored as the current step.
  c->step("STEAM_DOWNLOAD", true);  // a completed step is progress at the normal budget
  clock.Advance(15min);
  EXPECT_TRUE(c->ctx().Err());
  c->stop();
}

TEST(DeploymentClock, HardDeadlineCountsFromCreation) {
  ManualClock clock;
  // Twelve hours minus thirteen leaves minus one hour, so the run is already cancelled when the
  // start function returns.
  auto resumed = startDeploymentClock(Background(), clock.Now() - 13h, clock);
  clock.Advance(0s);
  ASSERT_TRUE(resumed->ctx().Err());
  EXPECT_EQ(Cause(resumed->ctx()), ErrDeploymentBudgetExceeded);
  resumed->stop();

  auto fresh = startDeploymentClock(Background(), clock.Now() - 11h, clock);
  // One hour of the hard budget remains. Progress each minute keeps the idle time at one minute or
  // less, so the cancellation at minute 60 can only come from the hard deadline.
  for (int i = 0; i < 59; ++i) {
    clock.Advance(1min);
    fresh->progress();
  }
  EXPECT_FALSE(fresh->ctx().Err());
  clock.Advance(1min);
  EXPECT_EQ(Cause(fresh->ctx()), ErrDeploymentBudgetExceeded);
  fresh->stop();
}

TEST(DeploymentClock, StopCancelsWithoutACauseAndEndsTheWatchdog) {
  ManualClock clock;
  auto c = startDeploymentClock(Background(), Time{}, clock);
  c->stop();
  ASSERT_TRUE(c->ctx().Err());
  EXPECT_EQ(Cause(c->ctx()), ErrCanceled);
  clock.Advance(13h);
  EXPECT_EQ(Cause(c->ctx()), ErrCanceled);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

}  // namespace
}  // namespace qb::gamehost::deployment
