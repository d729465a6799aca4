#include "gamehost/nodestate/journal/pruning.h"

#include <gtest/gtest.h>

#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/journal/progress.h"
#include "support/gamehost/journal_fixture.h"

namespace qb::gamehost {
namespace {

using fixtures::Failed;
using fixtures::MakeCommand;
using fixtures::OpenTestJournal;
using fixtures::Succeeded;
using fixtures::T0;
using namespace std::chrono_literals;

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
  EXPECT_EQ(due.first, 3);
  for (std::uint64_t s = 1; s <= 4; ++s) {
    auto rec = Record(*journal, Background(), "cmd-" + std::to_string(s));
    EXPECT_EQ(rec.has_value(), !rows[s - 1].prunable) << s;
  }
  EXPECT_EQ(Watermarks(*journal, Background(), "host-a").value(), before);
  EXPECT_TRUE(Is(PruneAcknowledged(*journal, Background(), Time{}).second, ErrInvalidCommand));
}

}  // namespace
}  // namespace qb::gamehost

namespace qb::gamehost {
namespace {

// Acknowledged rows past retention that must stay however old, the bound of
// a thousand rows per call, and a damaged result that stops the whole pass.
TEST(Pruning, KeepsNeededDeletionsAndPrunesAThousandAtATime) {
  test::TempDir dir;
  auto journal = OpenTestJournal(dir);
  const Time acked = T0() + 10s;
  const Time due = acked + terminalJournalRetention;
  std::uint64_t seq = 0;
  auto add = [&](std::string target = "inst-1") {
    Command c = MakeCommand(CommandType::StartInstance, "host-a", ++seq, "", std::move(target));
    EXPECT_TRUE(Accept(*journal, Background(), c));
    EXPECT_FALSE(Complete(*journal, Background(), c.ID, Succeeded(T0() + 5s)));
    EXPECT_FALSE(MarkAcknowledged(*journal, Background(), c.ID, acked));
    return c.ID;
  };
  auto sql = [&](const std::string& statement) {
    ASSERT_FALSE(journal->With(Background(), [&](RuntimeStatement& db) { return db.Exec(statement); })) << statement;
  };
  // By the row itself: a record whose type was rewritten no longer reads as a command.
  auto exists = [&](const std::string& id) {
    return journal->With(Background(), [&](RuntimeStatement& db) {
      return db.QueryOne<std::int64_t>("SELECT COUNT(*) FROM command_journal WHERE command_id=?", id);
    }).value() == 1;
  };

  // An instance deletion whose instance is still bound to storage, one whose
  // instance is not, and a command with a directory deletion record.
  const std::string bound = add("inst-1"), unbound = add("inst-2"), directory = add("inst-3");
  sql("UPDATE command_journal SET command_type=13 WHERE command_id IN ('" + bound + "','" + unbound + "')");
  sql("INSERT INTO instance_storage_bindings(instance_id,host_id,sequence,state,record_json) "
      "VALUES('inst-1','host-a',1,'BOUND',CAST('{}' AS BLOB))");
  sql("INSERT INTO instance_directory_deletions_v2(command_id,instance_id,intent_sha256,record_json,record_sha256,"
      "batches_sha256) VALUES('" + directory + "','inst-3',zeroblob(32),CAST('{}' AS BLOB),zeroblob(32),zeroblob(32))");
  std::vector<std::string> plain;
  for (int i = 0; i < 1000; ++i) plain.push_back(add());

  auto first = PruneAcknowledged(*journal, Background(), due);
  ASSERT_FALSE(first.second) << first.second.Message();
  EXPECT_EQ(first.first, 1000);
  auto second = PruneAcknowledged(*journal, Background(), due);
  ASSERT_FALSE(second.second) << second.second.Message();
  EXPECT_EQ(second.first, 1);
  EXPECT_TRUE(exists(bound));
  EXPECT_FALSE(exists(unbound));
  EXPECT_TRUE(exists(directory));
  for (const std::string& id : plain) ASSERT_FALSE(exists(id)) << id;

  // A stored result that no longer matches its digest: nothing is deleted.
  const std::string damaged = add(), intact = add();
  sql("UPDATE command_journal SET result_sha256=zeroblob(32) WHERE command_id='" + damaged + "'");
  auto corrupt = PruneAcknowledged(*journal, Background(), due);
  EXPECT_TRUE(Is(corrupt.second, ErrJournalCorrupt)) << corrupt.second.Message();
  EXPECT_EQ(corrupt.first, 0);
  EXPECT_TRUE(exists(intact));
}

}  // namespace
}  // namespace qb::gamehost
