// Kills a process that accepts, checkpoints and completes commands at many
// points, and checks after each reopening that every acknowledged write is
// there, no row is half-written and the database is sound.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "gamehost/journal/acceptance.h"
#include "gamehost/journal/ops_test_util.h"
#include "gamehost/journal/progress.h"

namespace qb::gamehost {
namespace {

using namespace testing;

enum class Step : char { Accepted = 'a', Checkpointed = 'c', Completed = 'r' };

struct Message {
  char step;
  std::uint64_t sequence;
};

bool writeAll(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The child: continues the host's sequence until killed.
[[noreturn]] void runWriter(const test::TempDir& dir, int out) {
  auto journal = OpenJournal(Background(), JournalLocation{(dir.path() / "state" / "gamehost.db").string()});
  if (!journal) _exit(2);
  auto marks = Watermarks(**journal, Background(), "host-a");
  std::uint64_t next = marks ? marks->LastAcceptedSequence + 1 : 1;
  for (;; ++next) {
    Command c = MakeCommand(CommandType::StartInstance, "host-a", next);
    if (!Accept(**journal, Background(), c)) _exit(3);
    Message m{static_cast<char>(Step::Accepted), next};
    if (!writeAll(out, &m, sizeof m)) _exit(4);
    if (SaveCheckpoint(**journal, Background(), c.ID, MakeCheckpoint("RUNNING", 50, T0() + 1s))) _exit(5);
    m.step = static_cast<char>(Step::Checkpointed);
    if (!writeAll(out, &m, sizeof m)) _exit(4);
    if (Complete(**journal, Background(), c.ID, Succeeded(T0() + 2s))) _exit(6);
    m.step = static_cast<char>(Step::Completed);
    if (!writeAll(out, &m, sizeof m)) _exit(4);
  }
}

TEST(AcceptanceCrash, AcknowledgedWritesSurviveKills) {
  test::TempDir dir;
  ASSERT_TRUE(OpenTestJournal(dir));  // created, migrated and closed again
  std::map<std::uint64_t, char> acknowledged;  // the furthest step per sequence
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      runWriter(dir, fds[1]);
    }
    ::close(fds[1]);
    // Kill after a number of acknowledgements that differs each round, so
    // the kill lands in every step of the cycle.
    const int kill_after = 1 + round * 2;
    for (int got = 0; got < kill_after; ++got) {
      Message m{};
      ssize_t n = ::read(fds[0], &m, sizeof m);
      if (n != static_cast<ssize_t>(sizeof m)) break;
      // Steps arrive in order, so the last one is the furthest.
      acknowledged[m.sequence] = m.step;
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended on its own with " << WEXITSTATUS(status);

    auto journal = OpenTestJournal(dir);
    ASSERT_TRUE(journal);
    auto findings = journal->With(Background(), [](RuntimeStatement& db) { return db.IntegrityCheck(); });
    ASSERT_TRUE(findings);
    EXPECT_TRUE(findings->empty()) << findings->front();
    // Every row reads back verified: no half-written checkpoint or result.
    auto rows = journal->With(Background(), [](RuntimeStatement& db) {
      return readJournalRecords(db, "ORDER BY sequence", {});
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
