/*
 * Checks the crash circuit as a chain of plain values: a test feeds starts, exits or elapsed time
 * to a CircuitState and compares what comes back. No operation changes its receiver, so a test has
 * to carry the returned State into the next step for the crash count to build up. Times are
 * offsets from one fixed instant, which keeps the wait and health limits exact without a clock.
 * The start check and the stored JSON form are covered as well.
 */
#include "gamehost/running/runtime/circuit.h"

#include <gtest/gtest.h>

#include "base/time/format.h"
#include "gamehost/nodestate/runtime/failure.h"

namespace qb::gamehost::runtime {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Must differ from Time{}, which the circuit reads as no time recorded.
const Time kT0 = FromUnixMilli(1'760'000'000'000);

TEST(CrashCircuit, ThreeCrashesFollowTheScheduleAndTheFourthOpens) {
  CircuitState s = CircuitState{}.RecordStarted(kT0);
  const Duration want[] = {seconds(10), seconds(30), seconds(120)};
  for (int i = 0; i < 3; ++i) {
    Time now = kT0 + minutes(i + 1);
    // Crash i + 1 takes schedule entry i: the first raises the count to 1 and waits 10 seconds,
    // the third raises it to 3 and waits 120.
    RestartDecision d = s.RecordExit(now, false, false);
    EXPECT_TRUE(d.Allowed) << i;
    EXPECT_EQ(d.RetryAfter, want[i]) << i;
    EXPECT_EQ(d.State.ConsecutiveCrashes, static_cast<std::uint32_t>(i + 1));
    EXPECT_FALSE(d.State.Open);
    EXPECT_EQ(d.State.LastCrashAt, now);
    EXPECT_EQ(d.State.HealthySince, Time{});
    // Recording a start keeps the count, so the next crash is still consecutive although a run lay
    // between.
    s = d.State.RecordStarted(now + seconds(1));
  }
  RestartDecision fourth = s.RecordExit(kT0 + minutes(10), false, false);
  EXPECT_FALSE(fourth.Allowed);
  EXPECT_EQ(fourth.RetryAfter, Duration{0});
  EXPECT_TRUE(fourth.State.Open);
  EXPECT_FALSE(fourth.State.OpenedByOOM);
  EXPECT_EQ(fourth.State.ConsecutiveCrashes, 4u);

  // An open circuit keeps counting and stays open.
  RestartDecision fifth = fourth.State.RecordExit(kT0 + minutes(11), false, false);
  EXPECT_FALSE(fifth.Allowed);
  EXPECT_TRUE(fifth.State.Open);
  EXPECT_EQ(fifth.State.ConsecutiveCrashes, 5u);

  // The count never wraps back into the schedule.
  CircuitState worn;
  // One more increment would wrap to 0, which is not above the schedule's length of 3, and the
  // exit would no longer be refused by its count.
  worn.ConsecutiveCrashes = 0xFFFFFFFFu;
  worn.Open = true;
  RestartDecision again = worn.RecordExit(kT0, false, false);
  EXPECT_FALSE(again.Allowed);
  EXPECT_EQ(again.State.ConsecutiveCrashes, 0xFFFFFFFFu);
}

TEST(CrashCircuit, OutOfMemoryOpensAtOnceAndStaysMarkedUntilCleared) {
  RestartDecision oom = CircuitState{}.RecordStarted(kT0).RecordExit(kT0 + minutes(1), false, true);
  EXPECT_FALSE(oom.Allowed);
  EXPECT_EQ(oom.RetryAfter, Duration{0});
  EXPECT_TRUE(oom.State.Open);
  EXPECT_TRUE(oom.State.OpenedByOOM);
  // The out-of-memory branch returns before the count is raised but after LastCrashAt is set.
  EXPECT_EQ(oom.State.ConsecutiveCrashes, 0u);
  EXPECT_EQ(oom.State.LastCrashAt, kT0 + minutes(1));

  // The next state starts as a copy of the current one, so both flags survive a crash whose count
  // of 1 would not open the circuit.
  RestartDecision later = oom.State.RecordExit(kT0 + minutes(2), false, false);
  EXPECT_TRUE(later.State.OpenedByOOM);
  EXPECT_TRUE(later.State.Open);
  EXPECT_EQ(later.State.ConsecutiveCrashes, 1u);
  EXPECT_EQ(later.State.ClearForExplicitStart(), CircuitState{});
}

TEST(CrashCircuit, ExpectedExitOnlyEndsTheRun) {
  CircuitState s;
  s = s.RecordExit(kT0, false, false).State;
  s = s.RecordExit(kT0 + minutes(1), false, false).State.RecordStarted(kT0 + minutes(2));
  // An expected exit returns before the crash fields are touched: the count stays 2 and
  // LastCrashAt stays at minute 1, not 3.
  RestartDecision d = s.RecordExit(kT0 + minutes(3), true, false);
  EXPECT_FALSE(d.Allowed);
  EXPECT_EQ(d.RetryAfter, Duration{0});
  EXPECT_EQ(d.State.ConsecutiveCrashes, 2u);
  EXPECT_EQ(d.State.LastCrashAt, kT0 + minutes(1));
  EXPECT_EQ(d.State.HealthySince, Time{});
  EXPECT_FALSE(d.State.Open);
}

TEST(CrashCircuit, StartCheckClearsOnlyAnOpenCircuitForExplicitOrPolicyStarts) {
  CircuitState open;
  open.ConsecutiveCrashes = 4;
  open.Open = true;
  open.LastCrashAt = kT0;

  auto refused = CheckProcessCircuit(open, false, false);
  ASSERT_FALSE(refused);
  const Failure* f = As<Failure>(refused.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Code, "PROCESS_CIRCUIT_OPEN");
  EXPECT_EQ(f->Operation, "check_process_circuit");
  EXPECT_FALSE(f->Cause);

  EXPECT_EQ(CheckProcessCircuit(open, true, false).value(), CircuitState{});
  EXPECT_EQ(CheckProcessCircuit(open, false, true).value(), CircuitState{});

  CircuitState closed;
  closed.ConsecutiveCrashes = 2;
  closed.LastCrashAt = kT0;
  // A closed circuit is returned before the explicit flag is looked at, so an explicit start does
  // not forget the two crashes.
  EXPECT_EQ(CheckProcessCircuit(closed, true, false).value(), closed);
  EXPECT_EQ(CheckProcessCircuit(closed, false, false).value(), closed);
}

TEST(CrashCircuit, HealthyRunClearsAfterThirtyMinutes) {
  CircuitState s;
  s.ConsecutiveCrashes = 3;
  s.Open = true;
  s.OpenedByOOM = true;
  s.LastCrashAt = kT0 - minutes(5);
  s.HealthySince = kT0;

  EXPECT_EQ(s.RecordHealthy(kT0 + minutes(29) + seconds(59)), s);
  // A clock that stepped back to before the start of the run clears nothing.
  EXPECT_EQ(s.RecordHealthy(kT0 - minutes(1)), s);
  // Exactly 30 minutes is enough, because only a shorter run is turned away.
  CircuitState cleared = s.RecordHealthy(kT0 + minutes(30));
  CircuitState want;
  want.HealthySince = kT0;
  EXPECT_EQ(cleared, want);

  // Without the check for a zero HealthySince, the run would seem to have lasted since 1970 and
  // would clear the crashes.
  CircuitState no_run = s;
  no_run.HealthySince = Time{};
  EXPECT_EQ(no_run.RecordHealthy(kT0 + minutes(300)), no_run);
}

TEST(CrashCircuit, StoredFormKeysAreTheFieldNames) {
  CircuitState s;
  s.ConsecutiveCrashes = 2;
  // Nine fractional digits show that times keep their nanoseconds through the round trip.
  s.LastCrashAt = *ParseRFC3339("2026-03-01T10:20:30.123456789Z");
  std::string text = *json::Marshal(s);
  // A zero time is written out as the 1970 epoch instead of being left out, and reads back as
  // Time{}.
  EXPECT_EQ(text,
            R"({"ConsecutiveCrashes":2,"Open":false,"OpenedByOOM":false,)"
            R"("LastCrashAt":"2026-03-01T10:20:30.123456789Z","HealthySince":"1970-01-01T00:00:00Z"})");
  auto back = json::Unmarshal<CircuitState>(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, s);
}

}  // namespace
}  // namespace qb::gamehost::runtime
