/*
 * Takes four commands through accept, complete and acknowledge, then prunes just before and
 * exactly at the end of retention and checks which records remain. An orphaned deletion summary
 * and the host's watermarks are followed alongside, since neither may depend on which command rows
 * are removed.
 */
#include "gamehost/journal/pruning.h"

#include <gtest/gtest.h>

#include "gamehost/journal/acceptance.h"
#include "gamehost/journal/progress.h"
#include "support/gamehost/journal_fixture.h"

namespace qb::gamehost {
namespace {

using namespace testing;

TEST(Pruning, KeepsWhatMustOutliveRetention) {
  test::TempDir dir;
  auto journal = OpenTestJournal(dir);
  const Time acked = T0() + 10s;
  struct Row {
    CommandType type;
    bool failed;
    bool prunable;
  };
  const Row rows[] = {
      {CommandType::StartInstance, false, true},
      {CommandType::StopInstance, true, false},  // a failed safety command stays
      {CommandType::StopInstance, false, true},
      {CommandType::StartInstance, true, true},
  };
  std::uint64_t seq = 0;
  for (const auto& r : rows) {
    Command c = MakeCommand(r.type, "host-a", ++seq);
    ASSERT_TRUE(Accept(*journal, Background(), c));
    // Finishing at 5 s but acknowledging at 10 s tells the two times apart: if retention ran from
    // the finish, the early prune below would already remove rows.
    ASSERT_FALSE(Complete(*journal, Background(), c.ID, r.failed ? Failed(T0() + 5s) : Succeeded(T0() + 5s)));
    ASSERT_FALSE(MarkAcknowledged(*journal, Background(), c.ID, acked));
  }
  // An old summary whose command is gone.
  ASSERT_FALSE(journal->With(Background(), [](RuntimeStatement& db) {
    return db.Exec("INSERT INTO instance_deletion_summaries(command_id,instance_id,intent_sha256,terminal_sha256,"
                   "finished_at) VALUES('gone','inst-1',zeroblob(32),zeroblob(32),1)");
  }));
  const auto before = Watermarks(*journal, Background(), "host-a").value();

  auto early = PruneAcknowledged(*journal, Background(), acked + terminalJournalRetention - 1ms);
  ASSERT_FALSE(early.second) << early.second.Message();
  EXPECT_EQ(early.first, 0);
  auto summaries = [&] {
    return journal->With(Background(), [](RuntimeStatement& db) {
      return db.QueryOne<std::int64_t>("SELECT COUNT(*) FROM instance_deletion_summaries");
    }).value();
  };
  EXPECT_EQ(summaries(), 0);  // removed even though no command row went

  auto due = PruneAcknowledged(*journal, Background(), acked + terminalJournalRetention);
  ASSERT_FALSE(due.second) << due.second.Message();
  // Of the four rows only sequence 2, the failed StopInstance, stays.
  EXPECT_EQ(due.first, 3);
  for (std::uint64_t s = 1; s <= 4; ++s) {
    auto rec = Record(*journal, Background(), "cmd-" + std::to_string(s));
    // Sequences start at 1 and the array at 0, so sequence 2 is checked against rows[1].
    EXPECT_EQ(rec.has_value(), !rows[s - 1].prunable) << s;
  }
  // Unchanged although the row of sequence 4, the last accepted, is gone, so the watermarks cannot
  // be worked out from the remaining rows.
  EXPECT_EQ(Watermarks(*journal, Background(), "host-a").value(), before);
  // A zero time is refused, not taken as a very early cutoff.
  EXPECT_TRUE(Is(PruneAcknowledged(*journal, Background(), Time{}).second, ErrInvalidCommand));
}

}  // namespace
}  // namespace qb::gamehost
