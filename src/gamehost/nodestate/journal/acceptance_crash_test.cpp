// Kills a process that accepts, checkpoints and completes commands at many
// points, and checks after each reopening that every acknowledged write is
// there, no row is half-written and the database is sound.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/journal/progress.h"
#include "support/crash_harness.h"
#include "support/gamehost/journal_fixture.h"

namespace qb::gamehost {
namespace {

using fixtures::JournalPath;
using fixtures::MakeCheckpoint;
using fixtures::MakeCommand;
using fixtures::OpenTestJournal;
using fixtures::Succeeded;
using fixtures::T0;
using namespace std::chrono_literals;

enum class Step : char { Accepted = 'a', Checkpointed = 'c', Completed = 'r' };

// A report carries the sequence and the step it reached.
std::int64_t message(std::uint64_t sequence, Step step) {
  return static_cast<std::int64_t>(sequence) * 256 + static_cast<unsigned char>(step);
}

// The child: continues the host's sequence until killed.
TEST(AcceptanceCrashChild, WritesUntilKilled) {
  auto setup = test::CrashChildEnvironment();
  if (!setup) GTEST_SKIP() << "runs only as the crash test's child";
  const int out = setup->reports;
  auto journal = OpenJournal(Background(), JournalLocation{setup->path}, {.clock = &SystemClockInstance()});
  if (!journal) _exit(2);
  auto marks = Watermarks(**journal, Background(), "host-a");
  std::uint64_t next = marks ? marks->LastAcceptedSequence + 1 : 1;
  for (;; ++next) {
    Command c = MakeCommand(CommandType::StartInstance, "host-a", next);
    if (!Accept(**journal, Background(), c)) _exit(3);
    if (!test::Report(out, message(next, Step::Accepted))) _exit(4);
    if (SaveCheckpoint(**journal, Background(), c.ID, MakeCheckpoint("RUNNING", 50, T0() + 1s))) _exit(5);
    if (!test::Report(out, message(next, Step::Checkpointed))) _exit(4);
    if (Complete(**journal, Background(), c.ID, Succeeded(T0() + 2s))) _exit(6);
    if (!test::Report(out, message(next, Step::Completed))) _exit(4);
  }
}

TEST(AcceptanceCrash, AcknowledgedWritesSurviveKills) {
  test::TempDir dir;
  ASSERT_TRUE(OpenTestJournal(dir));  // created, migrated and closed again
  std::map<std::uint64_t, char> acknowledged;  // the furthest step per sequence
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    auto child = test::CrashChild::Start("AcceptanceCrashChild.WritesUntilKilled", JournalPath(dir));
    ASSERT_TRUE(child.Started());
    // Kill after a number of acknowledgements that differs each round, so
    // the kill lands in every step of the cycle.
    const int kill_after = 1 + round * 2;
    for (int got = 0; got < kill_after; ++got) {
      std::int64_t m = 0;
      if (!child.Read(m)) break;
      // Steps arrive in order, so the last one is the furthest.
      acknowledged[static_cast<std::uint64_t>(m / 256)] = static_cast<char>(m % 256);
    }
    const int status = child.Kill();
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended on its own with " << WEXITSTATUS(status);

    auto journal = OpenTestJournal(dir);
    ASSERT_TRUE(journal);
    auto findings = journal->With(Background(), [](RuntimeStatement& db) { return db.IntegrityCheck(); });
    ASSERT_TRUE(findings);
    EXPECT_TRUE(findings->empty()) << findings->front();
    // Every row reads back verified: no half-written checkpoint or result.
    auto rows = journal->With(Background(), [&](RuntimeStatement& db) {
      return readJournalRecords(db, "ORDER BY sequence", {}, journal->WorkshopEvents());
    });
    ASSERT_TRUE(rows) << rows.error().Message();
    for (const auto& [sequence, step] : acknowledged) {
      auto rec = Record(*journal, Background(), "cmd-" + std::to_string(sequence));
      ASSERT_TRUE(rec) << "round " << round << " sequence " << sequence << ": " << rec.error().Message();
      EXPECT_TRUE(step == 'a' || rec->Checkpoint) << "sequence " << sequence;
      EXPECT_TRUE(step != 'r' || rec->Result) << "sequence " << sequence;
    }
    auto marks = Watermarks(*journal, Background(), "host-a");
    ASSERT_TRUE(marks);
    EXPECT_EQ(marks->LastAcceptedSequence, rows->empty() ? 0 : rows->back().Command.Sequence);
    EXPECT_EQ(rows->size(), marks->LastAcceptedSequence);
  }
  EXPECT_GT(acknowledged.size(), 10u);
}

}  // namespace
}  // namespace qb::gamehost
