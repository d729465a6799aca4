// Crash safety of the runtime state store: a child process drives one
// instance round the cycle reserve → record process → record exit, each step
// one transaction that also stores the step number in the circuit, and
// reports each commit. Killed with SIGKILL at many points, the reopened
// journal must read back without corruption, at a step no earlier than the
// last acknowledged one, with every part of that step and none of the next.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/sqlite/sqlite.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/running/runtime/journal_store.h"
#include "support/crash_harness.h"
#include "support/gamehost/journal_fixture.h"
#include "support/temp_dir.h"

namespace qb::gamehost::runtime {
namespace {

constexpr std::string_view kInstance = "inst-1";

// The bundle reserved at step k (a multiple of 3): two bundles in turn, so
// that reservations replace the lease rows.
PortBundle bundleAt(std::int64_t k) {
  std::uint16_t base = (k / 3) % 2 == 0 ? 27015 : 28015;
  return *BuildPortBundle(base, {{"GAME", "UDP", 0}, {"QUERY", "UDP", 1}, {"RCON", "TCP", 2}});
}

ProcessHandle handleAt(std::int64_t k) {
  return ProcessHandle{std::string(kInstance), 1000 + k, "marker-" + std::to_string(k), "proc-" + std::to_string(k)};
}

FirewallOwnership ownershipAt(std::int64_t k) {
  FirewallOwnership owner = *FirewallOwnershipFor(kInstance, bundleAt(k - k % 3));
  owner.OpaqueID = "rules-" + std::to_string(k);
  return owner;
}

CircuitState stepMark(std::int64_t k) { return CircuitState{.ConsecutiveCrashes = static_cast<std::uint32_t>(k)}; }

// Step k: k % 3 == 0 reserves a bundle, 1 records a process, 2 records its
// exit with the evidence.
Error writeStep(JournalStateStore& store, std::int64_t k) {
  const Context ctx;
  return store.WithinTransaction(ctx, [&](StateStore& tx) -> Error {
    switch (k % 3) {
      case 0:
        QB_CHECK(tx.ReservePortBundle(ctx, kInstance, bundleAt(k), static_cast<std::uint64_t>(k) + 1));
        break;
      case 1:
        QB_CHECK(tx.SaveProcess(ctx, handleAt(k), ownershipAt(k)));
        break;
      default:
        QB_CHECK(tx.ClearProcess(ctx, kInstance, handleAt(k - 1).StartMarker));
        QB_CHECK(tx.Roles().TreeExits->SaveProcessTreeExit(ctx, handleAt(k - 1)));
    }
    return tx.SaveCircuit(ctx, kInstance, stepMark(k));
  });
}

// Runs only as the child of the crash test.
TEST(RuntimeStoreCrashChild, CyclesUntilKilled) {
  auto setup = test::CrashChildEnvironment();
  if (!setup) GTEST_SKIP() << "runs only as the crash test's child";
  auto journal = OpenJournal(Background(), {setup->path}, {.clock = &SystemClockInstance()});
  if (!journal) _exit(3);
  JournalStateStore store(**journal);
  // Go on after the last step that committed; a journal without the row
  // starts at step 0, the first reservation.
  auto state = store.RuntimeState(Background(), kInstance);
  if (!state && !Is(state.error(), sqlite::ErrNoRows)) _exit(4);
  std::int64_t first = state ? std::int64_t{state->Circuit.ConsecutiveCrashes} + 1 : 0;
  for (std::int64_t k = first; k < first + 100000; ++k) {
    if (writeStep(store, k)) _exit(5);
    // Reported only once committed: what the parent reads is acknowledged.
    if (!test::Report(setup->reports, k + 1)) _exit(6);
  }
  _exit(0);
}

TEST(RuntimeStoreCrash, KilledWriterLeavesAWholeStepNoEarlierThanAcknowledged) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "state");
  const std::string path = fixtures::JournalPath(dir);
  std::int64_t acknowledged = 0;  // steps committed, as reported
  constexpr int kRuns = 12;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    auto child = test::CrashChild::Start("RuntimeStoreCrashChild.CyclesUntilKilled", path);
    ASSERT_TRUE(child.Started());
    const int wanted = run % 4 == 0 ? 0 : 1 + (run * 7) % 17;
    std::int64_t reported = 0;
    for (int i = 0; i < wanted && child.Read(reported); ++i) acknowledged = std::max(acknowledged, reported);
    test::Spin(run * 15000);
    const int status = child.Kill();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended with status " << status;
    while (child.Read(reported)) acknowledged = std::max(acknowledged, reported);

    auto journal = OpenJournal(Background(), {path}, {.clock = &SystemClockInstance()});
    ASSERT_TRUE(journal) << journal.error().Message();
    JournalStateStore store(**journal);
    auto state = store.RuntimeState(Background(), kInstance);
    if (!state) {
      EXPECT_TRUE(Is(state.error(), sqlite::ErrNoRows)) << state.error().Message();
      EXPECT_EQ(acknowledged, 0);
    } else {
      // The circuit carries the number of the last step that committed.
      const std::int64_t k = state->Circuit.ConsecutiveCrashes;
      EXPECT_GE(k + 1, acknowledged);
      const std::int64_t reserved = k - k % 3;
      EXPECT_EQ(state->Ports, bundleAt(reserved));
      EXPECT_EQ(state->CommittedMemoryBytes, static_cast<std::uint64_t>(reserved) + 1);
      if (k % 3 == 1) {
        EXPECT_EQ(state->Process, handleAt(k));
        EXPECT_EQ(state->Firewall, ownershipAt(k));
      } else {
        EXPECT_FALSE(state->Process.has_value());
      }
      auto confirmed = store.ConfirmProcessTreeExit(Background(), handleAt(k - 1));
      ASSERT_TRUE(confirmed.has_value());
      EXPECT_EQ(*confirmed, k % 3 == 2);
      acknowledged = k + 1;  // the next child goes on from here
    }
    ASSERT_FALSE((*journal)->Close());
  }
  EXPECT_GT(acknowledged, 0);
}

}  // namespace
}  // namespace qb::gamehost::runtime
