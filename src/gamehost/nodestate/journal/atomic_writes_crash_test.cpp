// Crash safety of the atomic writes: a child process saves checkpoints and
// completes commands, each together with a runtime-state row, and is killed
// with SIGKILL at many points. After every kill the reopened journal must
// hold, for every command, runtime state that matches its checkpoint or
// result exactly (old with old, new with new), and everything the child
// reported as written.
//
// The child is this test binary run again (fork, then exec) with the child
// test selected, so it starts as a fresh single-threaded process.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/journal/atomic_writes.h"
#include "support/crash_harness.h"
#include "support/gamehost/journal_fixture.h"
#include "support/temp_dir.h"

namespace qb::gamehost {
namespace {

using fixtures::JournalPath;
using fixtures::MakeCheckpoint;
using fixtures::MakeCommand;
using fixtures::Succeeded;
using fixtures::T0;
using namespace std::chrono_literals;

constexpr std::int64_t kCompleted = 100;  // the runtime value a completion writes

std::string instanceOf(std::int64_t seq) { return "inst-" + std::to_string(seq); }

RuntimeMutation setRuntime(std::int64_t seq, std::int64_t value) {
  return [seq, value](RuntimeStatement& db) -> Error {
    // A few kilobytes, so that the transaction spans several pages.
    std::string bundle(4096 + static_cast<std::size_t>(value) * 7, static_cast<char>('a' + value % 26));
    Digest d{};
    d.fill(static_cast<std::uint8_t>(value));
    return db.Exec(
        "INSERT INTO instance_runtime(instance_id, committed_memory_bytes, port_bundle_json, port_bundle_sha256, "
        "deletion_fence_revision) VALUES(?, 1, ?, ?, ?) ON CONFLICT(instance_id) DO UPDATE SET "
        "port_bundle_json = excluded.port_bundle_json, deletion_fence_revision = excluded.deletion_fence_revision",
        instanceOf(seq), encoding::AsBytes(bundle), encoding::ByteView(d), value);
  };
}

// Runs only as the child of the crash test. Reports seq * 10 + step after
// each write returned: steps 1 to 5 are checkpoints, 6 the completion.
TEST(AtomicWritesCrashChild, WritesUntilKilled) {
  auto setup = test::CrashChildEnvironment();
  if (!setup) GTEST_SKIP() << "runs only as the crash test's child";
  const int out = setup->reports;
  auto journal = OpenJournal(Background(), {setup->path}, {.clock = &SystemClockInstance()});
  if (!journal) _exit(3);
  Journal& j = **journal;
  auto last = j.With(Background(), [](RuntimeStatement& db) {
    return db.QueryOne<std::int64_t>("SELECT COALESCE(MAX(sequence), 0) FROM command_journal");
  });
  if (!last) _exit(4);
  const Context ctx = Background();
  for (std::int64_t seq = *last + 1; seq < *last + 100000; ++seq) {
    if (!Accept(j, ctx, MakeCommand(CommandType::StartInstance, "host-a", static_cast<std::uint64_t>(seq)))) _exit(5);
    const std::string id = "cmd-" + std::to_string(seq);
    for (int step = 1; step <= 5; ++step) {
      Checkpoint cp = MakeCheckpoint("STARTING", static_cast<std::uint8_t>(step * 10), T0() + std::chrono::seconds(step));
      if (SaveCheckpointWithState(j, ctx, id, setRuntime(seq, step * 10), cp)) _exit(6);
      if (!test::Report(out, seq * 10 + step)) _exit(7);
    }
    if (CompleteWithState(j, ctx, id, setRuntime(seq, kCompleted), Succeeded(T0() + 10s))) _exit(8);
    if (!test::Report(out, seq * 10 + 6)) _exit(9);
  }
  _exit(0);
}

TEST(AtomicWritesCrash, KilledWriterLeavesRuntimeAndJournalTogether) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "state");
  const std::string path = JournalPath(dir);
  std::map<std::int64_t, int> reported;  // sequence -> highest step written
  constexpr int kRuns = 12;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    auto child = test::CrashChild::Start("AtomicWritesCrashChild.WritesUntilKilled", path);
    ASSERT_TRUE(child.Started());
    const int wanted = run % 4 == 0 ? 0 : 1 + (run * 7) % 19;
    std::int64_t code = 0;
    for (int i = 0; i < wanted && child.Read(code); ++i) {
      reported[code / 10] = std::max(reported[code / 10], static_cast<int>(code % 10));
    }
    test::Spin(run * 30000);
    const int status = child.Kill();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended with status " << status;
    while (child.Read(code)) {
      reported[code / 10] = std::max(reported[code / 10], static_cast<int>(code % 10));
    }

    auto journal = OpenJournal(Background(), {path}, {.clock = &SystemClockInstance()});
    ASSERT_TRUE(journal) << journal.error().Message();
    Error err = (*journal)->With(Background(), [&](RuntimeStatement& db) -> Error {
      EXPECT_TRUE(QB_TRY(db.IntegrityCheck()).empty());
      auto rows = QB_TRY(db.Query(
          "SELECT c.sequence, c.execution_state, c.checkpoint_progress, c.result_json IS NOT NULL, "
          "r.deletion_fence_revision FROM command_journal c "
          "LEFT JOIN instance_runtime r ON r.instance_id = 'inst-' || c.sequence ORDER BY c.sequence"));
      while (QB_TRY(rows.Step())) {
        const auto seq = QB_TRY(rows.Column<std::int64_t>(0));
        const auto state = QB_TRY(rows.Column<std::int64_t>(1));
        const auto progress = QB_TRY(rows.Column<std::optional<std::int64_t>>(2));
        const auto has_result = QB_TRY(rows.Column<bool>(3));
        const auto runtime = QB_TRY(rows.Column<std::optional<std::int64_t>>(4));
        SCOPED_TRACE("command " + std::to_string(seq));
        // The runtime row always belongs to what the command row says.
        switch (state) {
          case 1:
            EXPECT_FALSE(runtime.has_value());
            break;
          case 2:
            EXPECT_EQ(runtime, progress);
            break;
          case 3:
            EXPECT_TRUE(has_result);
            EXPECT_EQ(runtime, std::optional<std::int64_t>(kCompleted));
            break;
          default:
            ADD_FAILURE() << "execution state " << state;
        }
        // Nothing the child reported as written is missing.
        auto it = reported.find(seq);
        if (it != reported.end()) {
          if (it->second == 6) {
            EXPECT_EQ(state, 3);
          } else {
            EXPECT_GE(state, 2);
            if (state == 2) {
              EXPECT_GE(progress.value_or(0), it->second * 10);
            }
          }
        }
      }
      return {};
    });
    EXPECT_FALSE(err) << err.Message();
    ASSERT_FALSE((*journal)->Close());
  }
  EXPECT_TRUE(std::any_of(reported.begin(), reported.end(), [](const auto& r) { return r.second == 6; }))
      << "some command was completed";
  EXPECT_TRUE(std::any_of(reported.begin(), reported.end(), [](const auto& r) { return r.second < 6; }))
      << "some command was cut off between its writes";
}

}  // namespace
}  // namespace qb::gamehost
