/*
 * A hand-driven clock lets these tests step the gate through its 10 s interval, its 64 keys and
 * its revision counter without sleeping. Each test builds its own clock and gate, so times count
 * from that gate's start and the revision begins at 1. A test ends a measurement by closing the
 * signal it handed over with the job, and then reads the effect back through snapshot or the next
 * accept.
 */
#include "desktop/service/stateactor/measurement_gate.h"

#include <gtest/gtest.h>

namespace qb::desktop::service {
namespace {

using namespace std::chrono_literals;

const std::string kSID = "S-1-22-1-1000";
const std::string kProfile = "0190a8f4-0000-7000-8000-00000000000a";

// Keeps the worker's end of the signal: closing done after admission is seen by the gate through
// the copy in the job.
struct Job {
  sync::Signal done;
  manualMeasurementJob job(std::string id) { return {.jobID = std::move(id), .workerDone = done}; }
};

// Zero means the error was not the interval refusal, since a real refusal carries a wait above 0.
Duration retryAfterOf(const Error& err) {
  const auto* limit = As<measurementRateLimitError>(err);
  return limit ? limit->retryAfter : Duration::zero();
}

TEST(ManualMeasurementGate, ServiceStartAndIntervalRefusals) {
  ManualClock clock;
  manualMeasurementGate gate(clock);
  Job first;

  clock.Advance(3s);
  Error early = gate.accept(kSID, kProfile, first.job("j1"));
  ASSERT_TRUE(early);
  EXPECT_EQ(early.Message(), "manual measurement acceptance interval has not elapsed");
  EXPECT_EQ(retryAfterOf(early), 7s);
  EXPECT_EQ(gate.snapshot(kSID, kProfile).RetryAfterMilliseconds, 7000u);

  // Exactly 10 s after the start, the boundary itself is admitted. The job refused earlier can be
  // offered again.
  clock.Advance(7s);
  ASSERT_FALSE(gate.accept(kSID, kProfile, first.job("j1")));
  ipc::ManualMeasurementGate running = gate.snapshot(kSID, kProfile);
  EXPECT_TRUE(running.InProgress);
  EXPECT_EQ(running.ActiveJobID, "j1");
  // The gate starts at revision 1 and the admission makes it 2; the refused attempt and its
  // snapshot did not count.
  EXPECT_EQ(running.StateRevision, 2u);

  // A running measurement outlasts its interval: still the one in progress.
  clock.Advance(11s);
  Job second;
  EXPECT_TRUE(Is(gate.accept(kSID, kProfile, second.job("j2")), ErrMeasurementInProgress));

  // Finished: the view clears it once, then the next is admitted at once;
  // 9 s later another waits the rest of the interval, rounded up.
  first.done.Close();
  ipc::ManualMeasurementGate finished = gate.snapshot(kSID, kProfile);
  EXPECT_FALSE(finished.InProgress);
  EXPECT_EQ(finished.ActiveJobID, "");
  EXPECT_EQ(finished.StateRevision, 3u);
  // The finished job was already cleared by the snapshot before, so looking again moves nothing.
  EXPECT_EQ(gate.snapshot(kSID, kProfile).StateRevision, 3u);
  // Closed before admission, so j2 does not count as running and j3 below meets the interval
  // refusal instead of ErrMeasurementInProgress.
  second.done.Close();
  ASSERT_FALSE(gate.accept(kSID, kProfile, second.job("j2")));
  clock.Advance(9s + 250us);
  Job third;
  Error again = gate.accept(kSID, kProfile, third.job("j3"));
  // 10 s less 9.00025 s leaves 999.75 ms, which rounds up to 1000 ms.
  EXPECT_EQ(retryAfterOf(again), 1s - 250us);
  EXPECT_EQ(retryAfterMilliseconds(retryAfterOf(again)), 1000u);
  EXPECT_EQ(retryAfterMilliseconds(1ns), 1u);
  EXPECT_EQ(retryAfterMilliseconds(Duration::zero()), 0u);
}

TEST(ManualMeasurementGate, KeysFoldTheSIDButNotTheProfile) {
  EXPECT_EQ(measurementGateKey("  s-1-22-1-1000\t", kProfile), measurementGateKey(kSID, kProfile));
  EXPECT_NE(measurementGateKey(kSID, kProfile), measurementGateKey(kSID, "0190A8F4-0000-7000-8000-00000000000A"));

  ManualClock clock;
  manualMeasurementGate gate(clock);
  clock.Advance(10s);
  Job a, b;
  ASSERT_FALSE(gate.accept(" s-1-22-1-1000 ", kProfile, a.job("j1")));
  EXPECT_EQ(gate.snapshot(kSID, kProfile).ActiveJobID, "j1");
  EXPECT_TRUE(Is(gate.accept(kSID, kProfile, b.job("j2")), ErrMeasurementInProgress));
  EXPECT_FALSE(gate.accept(kSID, "other-profile", b.job("j2")));
}

TEST(ManualMeasurementGate, SixtyFourKeysThenPruning) {
  ManualClock clock;
  manualMeasurementGate gate(clock);
  clock.Advance(10s);
  // 64 jobs fill the gate and the last one belongs to the caller that finds it full.
  std::vector<Job> jobs(65);
  for (int i = 0; i < 64; ++i) {
    ASSERT_FALSE(gate.accept("S-1-22-1-" + std::to_string(i), kProfile, jobs[i].job("j")));
  }
  EXPECT_TRUE(Is(gate.accept("S-1-22-1-64", kProfile, jobs[64].job("j")), ErrMeasurementAdmissionBusy));

  // Finished but within its interval: still held.
  jobs[0].done.Close();
  EXPECT_TRUE(Is(gate.accept("S-1-22-1-64", kProfile, jobs[64].job("j")), ErrMeasurementAdmissionBusy));
  // Now the first entry is both finished and past its interval; the other 63 still run, so pruning
  // can free just that one place.
  clock.Advance(10s);
  // Read through a key that was not admitted, so the snapshot has no job of its own to clear.
  const std::uint64_t before = gate.snapshot("S-1-22-1-99", kProfile).StateRevision;
  ASSERT_FALSE(gate.accept("S-1-22-1-64", kProfile, jobs[64].job("j")));
  // Pruning the old entry and admitting the new one together count as a single revision.
  EXPECT_EQ(gate.snapshot("S-1-22-1-99", kProfile).StateRevision, before + 1);
}

TEST(ManualMeasurementGate, ForgetProfile) {
  ManualClock clock;
  manualMeasurementGate gate(clock);
  clock.Advance(10s);
  Job a, b, c;
  ASSERT_FALSE(gate.accept("S-1-22-1-1", "p1", a.job("a")));
  ASSERT_FALSE(gate.accept("S-1-22-1-2", "p1", b.job("b")));
  // This profile ends in "p1", so forgetting "p1" must compare the whole profile part of the key,
  // not a suffix.
  ASSERT_FALSE(gate.accept("S-1-22-1-1", "xp1", c.job("c")));
  const std::uint64_t revision = gate.snapshot("nobody", "p1").StateRevision;

  gate.forgetProfile("p2");
  EXPECT_EQ(gate.snapshot("nobody", "p1").StateRevision, revision);
  gate.forgetProfile("p1");
  // Two callers held "p1", and each dropped entry adds one.
  EXPECT_EQ(gate.snapshot("nobody", "p1").StateRevision, revision + 2);
  EXPECT_FALSE(gate.snapshot("S-1-22-1-1", "p1").InProgress);
  EXPECT_EQ(gate.snapshot("S-1-22-1-1", "xp1").ActiveJobID, "c");
  // Forgotten means free again: no interval left for that key.
  EXPECT_FALSE(gate.accept("S-1-22-1-1", "p1", a.job("a2")));
}

}  // namespace
}  // namespace qb::desktop::service
