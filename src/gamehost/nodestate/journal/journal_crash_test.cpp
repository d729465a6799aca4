// Crash safety of the store: a child process writes to the journal in
// transactions and reports each commit; it is killed with SIGKILL at many
// points, and each time the reopened journal must be sound, hold every
// reported commit, and show no transaction in part.
//
// The child is this test binary run again (fork, then exec) with the child
// test selected, so it starts as a fresh single-threaded process.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/crypto/sha256.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/journal/store_test_util.h"
#include "support/crash_harness.h"
#include "support/temp_dir.h"

namespace qb::gamehost {
namespace {

// The command document of sequence k: a few kilobytes, so that commits span
// several pages and a torn write would show.
std::string commandDocument(std::int64_t k) {
  std::string doc = "{\"sequence\":" + std::to_string(k) + ",\"pad\":\"";
  doc.append(static_cast<std::size_t>(2048 + (k % 7) * 512), static_cast<char>('a' + k % 26));
  doc += "\"}";
  return doc;
}

encoding::Bytes sha(std::string_view text) {
  auto d = crypto::Sha256Sum(text);
  return encoding::Bytes(d.begin(), d.end());
}

// Commit k: accept command k (raising the host's watermark), checkpoint
// command k-1 and, every fourth commit, complete command k-2.
Error writeCommit(sqlite::Tx& tx, std::int64_t k) {
  QB_CHECK(tx.Exec("INSERT INTO host_watermarks(host_id) VALUES('host-a') ON CONFLICT(host_id) DO NOTHING"));
  QB_CHECK(tx.Exec("UPDATE host_watermarks SET last_accepted_sequence=? WHERE host_id='host-a' AND "
                   "last_accepted_sequence=?",
                   k, k - 1));
  if (tx.Conn().Changes() != 1) return Errorf("watermark is not at %d", k - 1);
  const std::string doc = commandDocument(k);
  QB_CHECK(tx.Exec("INSERT INTO command_journal(command_id,host_id,sequence,command_type,priority,target_id,"
                   "fence_revision,safety_critical,command_json,command_sha256) "
                   "VALUES(?,'host-a',?,1,3,'inst-1',0,0,?,?)",
                   "cmd-" + std::to_string(k), k, encoding::AsBytes(doc), sha(doc)));
  if (k > 1) {
    QB_CHECK(tx.Exec("UPDATE command_journal SET execution_state=2, checkpoint_stage='RUNNING', "
                     "checkpoint_progress=50, checkpoint_irreversible=0, checkpoint_sha256=?, "
                     "checkpoint_reached_at=? WHERE host_id='host-a' AND sequence=? AND execution_state=1",
                     sha(doc), k, k - 1));
  }
  if (k > 2 && k % 4 == 0) {
    QB_CHECK(tx.Exec("UPDATE command_journal SET execution_state=3, result_json=x'7b7d', result_sha256=?, "
                     "terminal_state=1, terminal_at=? WHERE host_id='host-a' AND sequence=? AND result_json IS NULL",
                     sha("{}"), k, k - 2));
  }
  return {};
}

// Runs only as the child of the crash test.
TEST(JournalCrashChild, WritesUntilKilled) {
  auto setup = test::CrashChildEnvironment();
  if (!setup) GTEST_SKIP() << "runs only as the crash test's child";
  auto journal = OpenJournal(Background(), {setup->path}, {.clock = &SystemClockInstance()});
  if (!journal) _exit(3);
  auto last = (*journal)->With(Background(), [](RuntimeStatement& conn) {
    return conn.QueryOne<std::int64_t>(
        "SELECT COALESCE((SELECT last_accepted_sequence FROM host_watermarks WHERE host_id='host-a'), 0)");
  });
  if (!last) _exit(4);
  for (std::int64_t k = *last + 1; k < *last + 100000; ++k) {
    Error err = (*journal)->Transact(Background(), [&](sqlite::Tx& tx) { return writeCommit(tx, k); });
    if (err) _exit(5);
    // Reported only once committed: what the parent reads is acknowledged.
    if (!test::Report(setup->reports, k)) _exit(6);
  }
  _exit(0);
}

TEST(JournalCrash, KilledWriterLosesNothingAcknowledgedAndLeavesNoPart) {
  test::TempDir dir;
  const std::string path = storetest::JournalPath(dir);
  std::int64_t acknowledged = 0;
  constexpr int kRuns = 16;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    auto child = test::CrashChild::Start("JournalCrashChild.WritesUntilKilled", path);
    ASSERT_TRUE(child.Started());
    // Some runs are killed before any commit (the first during its
    // migrations), the others after a varying number of commits and then
    // a varying spin, so the kill lands at different places of a commit.
    const int wanted = run % 4 == 0 ? 0 : 1 + (run * 5) % 23;
    std::int64_t k = 0;
    for (int i = 0; i < wanted && child.Read(k); ++i) acknowledged = std::max(acknowledged, k);
    test::Spin(run * 20000);
    const int status = child.Kill();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended with status " << status;
    // Commits the child reported after the last one read still count.
    while (child.Read(k)) acknowledged = std::max(acknowledged, k);

    auto journal = OpenJournal(Background(), {path}, {.clock = &SystemClockInstance()});
    ASSERT_TRUE(journal) << journal.error().Message();
    Error err = (*journal)->With(Background(), [&](RuntimeStatement& conn) -> Error {
      auto findings = QB_TRY(conn.IntegrityCheck());
      EXPECT_TRUE(findings.empty());
      const auto watermark = QB_TRY(conn.QueryOne<std::int64_t>(
          "SELECT COALESCE((SELECT last_accepted_sequence FROM host_watermarks WHERE host_id='host-a'), 0)"));
      EXPECT_GE(watermark, acknowledged);
      const auto [count, low, high] = QB_TRY((conn.QueryOne<std::int64_t, std::int64_t, std::int64_t>(
          "SELECT count(*), COALESCE(min(sequence),1), COALESCE(max(sequence),0) FROM command_journal")));
      EXPECT_EQ(count, watermark);
      EXPECT_EQ(low, 1);
      EXPECT_EQ(high, watermark);
      auto rows = QB_TRY(conn.Query("SELECT sequence, command_json, command_sha256, execution_state, "
                                    "result_json IS NOT NULL FROM command_journal ORDER BY sequence"));
      while (QB_TRY(rows.Step())) {
        const auto seq = QB_TRY(rows.Column<std::int64_t>(0));
        const std::string doc = commandDocument(seq);
        EXPECT_EQ(QB_TRY(rows.Column<encoding::Bytes>(1)), encoding::ToBytes(doc)) << seq;
        EXPECT_EQ(QB_TRY(rows.Column<encoding::Bytes>(2)), sha(doc)) << seq;
        // Each commit's checkpoint and completion came with the next
        // command, never apart from it.
        const bool completed = seq + 2 <= watermark && (seq + 2) % 4 == 0 && seq + 2 > 2;
        const std::int64_t state = completed ? 3 : (seq < watermark ? 2 : 1);
        EXPECT_EQ(QB_TRY(rows.Column<std::int64_t>(3)), state) << seq;
        EXPECT_EQ(QB_TRY(rows.Column<bool>(4)), completed) << seq;
      }
      return {};
    });
    EXPECT_FALSE(err) << err.Message();
    ASSERT_FALSE((*journal)->Close());
  }
  EXPECT_GT(acknowledged, 0);
}

}  // namespace
}  // namespace qb::gamehost
