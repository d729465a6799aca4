#include "gamehost/nodestate/journal/acceptance.h"

#include <gtest/gtest.h>

#include "gamehost/nodestate/journal/progress.h"
#include "support/gamehost/journal_fixture.h"

namespace qb::gamehost {
namespace {

using fixtures::Failed;
using fixtures::MakeCheckpoint;
using fixtures::MakeCommand;
using fixtures::OpenTestJournal;
using fixtures::Succeeded;
using fixtures::T0;
using namespace std::chrono_literals;

class AcceptanceTest : public ::testing::Test {
 protected:
  void SetUp() override { journal_ = OpenTestJournal(dir_); }

  Result<Acceptance> accept(const Command& c) { return Accept(*journal_, Background(), c); }
  std::uint64_t lastAccepted(const std::string& host) {
    auto w = Watermarks(*journal_, Background(), host);
    EXPECT_TRUE(w) << w.error().Message();
    return w ? w->LastAcceptedSequence : 0;
  }
  Error exec(std::string_view sql) {
    return journal_->With(Background(), [&](RuntimeStatement& db) { return db.ExecScript(sql); });
  }

  test::TempDir dir_;
  std::unique_ptr<Journal> journal_;
};

TEST_F(AcceptanceTest, SequenceIsStrictPerHost) {
  const std::string host = "host-a";
  for (std::uint64_t s = 1; s <= 3; ++s) {
    auto acc = accept(MakeCommand(CommandType::StartInstance, host, s));
    ASSERT_TRUE(acc) << acc.error().Message();
    EXPECT_EQ(acc->Receipt, ReceiptAccepted);
  }
  EXPECT_EQ(lastAccepted(host), 3u);

  struct Case {
    const char* name;
    Command command;
    std::uint64_t gap_expected;  // 0: a conflict, not a gap
  };
  Command changed = MakeCommand(CommandType::StartInstance, host, 2);
  changed.Priority = Priority::Compensation;
  Command new_host_late = MakeCommand(CommandType::StartInstance, "host-b", 2, "cmd-b2");
  const Case cases[] = {
      {"beyond the next sequence", MakeCommand(CommandType::StartInstance, host, 5, "cmd-x"), 4},
      {"a slot held by another command", MakeCommand(CommandType::StartInstance, host, 2, "cmd-y"), 0},
      {"a stored identifier with a changed field", changed, 0},
      {"a new host's first command must be 1", new_host_late, 1},
  };
  for (const auto& c : cases) {
    auto acc = accept(c.command);
    ASSERT_FALSE(acc) << c.name;
    if (c.gap_expected == 0) {
      EXPECT_TRUE(Is(acc.error(), ErrSequenceConflict)) << c.name << ": " << acc.error().Message();
    } else {
      const auto* gap = As<SequenceGapError>(acc.error());
      ASSERT_NE(gap, nullptr) << c.name << ": " << acc.error().Message();
      EXPECT_EQ(gap->Expected, c.gap_expected) << c.name;
      EXPECT_EQ(gap->Received, c.command.Sequence) << c.name;
    }
  }
  EXPECT_EQ(lastAccepted(host), 3u);
}

TEST_F(AcceptanceTest, RepeatIsDuplicateWithStoredProgress) {
  Command c = MakeCommand(CommandType::StartInstance, "host-a", 1);
  auto first = accept(c);
  ASSERT_TRUE(first);
  // The stored form keeps the issue time to the millisecond.
  EXPECT_EQ(first->Record.Command.IssuedAt, T0() + 123ms);
  ASSERT_FALSE(SaveCheckpoint(*journal_, Background(), c.ID, MakeCheckpoint("PREPARING", 10, T0() + 1s)));
  ASSERT_FALSE(Complete(*journal_, Background(), c.ID, Succeeded(T0() + 2s)));
  ASSERT_FALSE(MarkAcknowledged(*journal_, Background(), c.ID, T0() + 3s));
  ASSERT_TRUE(accept(MakeCommand(CommandType::StartInstance, "host-a", 2)));

  auto again = accept(c);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Receipt, ReceiptDuplicate);
  EXPECT_EQ(again->Record.Receipt, ReceiptDuplicate);
  ASSERT_TRUE(again->Record.Checkpoint);
  EXPECT_EQ(again->Record.Checkpoint->StageKey, "PREPARING");
  ASSERT_TRUE(again->Record.Result);
  EXPECT_EQ(again->Record.Result->State, TerminalSucceeded);
  EXPECT_EQ(again->Record.AcknowledgedAt, T0() + 3s);
}

TEST_F(AcceptanceTest, TombstonedSlotsAndIdentifiers) {
  ASSERT_FALSE(exec(
      "INSERT INTO host_watermarks(host_id, last_accepted_sequence) VALUES('host-a', 1);"
      "INSERT INTO command_sequence_tombstones(host_id, sequence, command_id, reason, desired_revision, "
      "tombstoned_at_unix_ms) VALUES('host-a', 3, 'cmd-gone', 'COMMAND_EXPIRED', 1, 1000);"));
  // The identifier is tombstoned: the trigger refuses it at the next slot.
  auto reused = accept(MakeCommand(CommandType::StartInstance, "host-a", 2, "cmd-gone"));
  ASSERT_FALSE(reused);
  EXPECT_TRUE(Is(reused.error(), ErrSequenceConflict)) << reused.error().Message();
  // The tombstoned slot holds no command row: a gap.
  auto old_slot = accept(MakeCommand(CommandType::StartInstance, "host-a", 1, "cmd-new"));
  ASSERT_FALSE(old_slot);
  ASSERT_NE(As<SequenceGapError>(old_slot.error()), nullptr) << old_slot.error().Message();
  EXPECT_TRUE(accept(MakeCommand(CommandType::StartInstance, "host-a", 2, "cmd-new")));
}

// A command at its host's next sequence whose row the journal refuses must
// leave the watermark where it was, also inside a caller's transaction that
// goes on and commits, and get the answer the stored rows give.
TEST_F(AcceptanceTest, RefusedNextCommandKeepsTheWatermark) {
  const std::string host = "host-a";
  ASSERT_TRUE(accept(MakeCommand(CommandType::StartInstance, host, 1)));
  ASSERT_TRUE(accept(MakeCommand(CommandType::StartInstance, host, 2)));
  // A row above the watermark (only a damaged or hand-edited journal has one)
  // and a tombstoned identifier.
  ASSERT_FALSE(exec(
      "UPDATE host_watermarks SET last_accepted_sequence = 1 WHERE host_id = 'host-a';"
      "INSERT INTO command_sequence_tombstones(host_id, sequence, command_id, reason, desired_revision, "
      "tombstoned_at_unix_ms) VALUES('host-a', 3, 'cmd-gone', 'COMMAND_EXPIRED', 1, 1000);"));
  Command changed = MakeCommand(CommandType::StartInstance, host, 2);
  changed.Priority = Priority::Compensation;
  struct Case {
    const char* name;
    Command command;
    ReceiptState receipt;  // Unspecified: refused as a conflict
  };
  const Case cases[] = {
      {"the stored command again", MakeCommand(CommandType::StartInstance, host, 2), ReceiptDuplicate},
      {"a stored identifier with a changed field", changed, ReceiptState::Unspecified},
      {"a tombstoned identifier", MakeCommand(CommandType::StartInstance, host, 2, "cmd-gone"),
       ReceiptState::Unspecified},
  };
  for (const auto& c : cases) {
    auto acc = accept(c.command);
    if (c.receipt == ReceiptState::Unspecified) {
      ASSERT_FALSE(acc) << c.name;
      EXPECT_TRUE(Is(acc.error(), ErrSequenceConflict)) << c.name << ": " << acc.error().Message();
    } else {
      ASSERT_TRUE(acc) << c.name << ": " << acc.error().Message();
      EXPECT_EQ(acc->Receipt, c.receipt) << c.name;
    }
    EXPECT_EQ(lastAccepted(host), 1u) << c.name;

    Error err = journal_->Transact(Background(), [&](sqlite::Tx& tx) -> Error {
      auto inner = acceptWithStatement(tx.Conn(), c.command, journal_->WorkshopEvents());
      EXPECT_EQ(inner.has_value(), acc.has_value()) << c.name;
      auto w = tx.QueryOne<std::int64_t>("SELECT last_accepted_sequence FROM host_watermarks WHERE host_id = ?",
                                         host);
      EXPECT_TRUE(w) << c.name;
      EXPECT_EQ(w.value_or(0), 1) << c.name;
      return {};
    });
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(lastAccepted(host), 1u) << c.name;
  }
}

// A host's first command makes the host's watermark at 1; one whose row
// the journal refuses (its identifier stored for another host) leaves no
// watermark behind, also inside a caller's transaction that commits.
TEST_F(AcceptanceTest, NewHostFirstCommand) {
  auto first = accept(MakeCommand(CommandType::StartInstance, "host-a", 1, "cmd-shared"));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Receipt, ReceiptAccepted);
  EXPECT_EQ(lastAccepted("host-a"), 1u);

  const Command taken = MakeCommand(CommandType::StartInstance, "host-b", 1, "cmd-shared");
  auto hostRows = [&](sqlite::Connection& db) {
    return db.QueryOne<std::int64_t>("SELECT count(*) FROM host_watermarks WHERE host_id = 'host-b'");
  };
  auto refused = accept(taken);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrSequenceConflict)) << refused.error().Message();
  Error err = journal_->Transact(Background(), [&](sqlite::Tx& tx) -> Error {
    auto inner = acceptWithStatement(tx.Conn(), taken, journal_->WorkshopEvents());
    EXPECT_FALSE(inner);
    if (!inner) EXPECT_TRUE(Is(inner.error(), ErrSequenceConflict)) << inner.error().Message();
    auto rows = hostRows(tx.Conn());
    EXPECT_TRUE(rows);
    EXPECT_EQ(rows.value_or(-1), 0);
    return {};
  });
  ASSERT_FALSE(err) << err.Message();
  auto rows = journal_->With(Background(), hostRows);
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, 0);

  auto late = accept(MakeCommand(CommandType::StartInstance, "host-b", 1, "cmd-b1"));
  ASSERT_TRUE(late) << late.error().Message();
  EXPECT_EQ(lastAccepted("host-b"), 1u);
  EXPECT_EQ(lastAccepted("host-a"), 1u);
}

TEST_F(AcceptanceTest, AlteredRowReadsAsCorrupt) {
  Command c = MakeCommand(CommandType::StartInstance, "host-a", 1);
  ASSERT_TRUE(accept(c));
  ASSERT_FALSE(exec("UPDATE command_journal SET command_sha256 = zeroblob(32)"));
  auto rec = Record(*journal_, Background(), c.ID);
  ASSERT_FALSE(rec);
  EXPECT_TRUE(Is(rec.error(), ErrJournalCorrupt)) << rec.error().Message();
  auto acc = accept(c);
  ASSERT_FALSE(acc);
  EXPECT_TRUE(Is(acc.error(), ErrJournalCorrupt));
  auto pending = ActiveCommandRecords(*journal_, Background(), "host-a");
  ASSERT_FALSE(pending);
  EXPECT_TRUE(Is(pending.error(), ErrJournalCorrupt));

  auto missing = Record(*journal_, Background(), "cmd-none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ErrRecordNotFound);
}

TEST_F(AcceptanceTest, StopRecordForJob) {
  Command a = MakeCommand(CommandType::StopInstance, "host-a", 1);
  a.JobID = "job-1";
  ASSERT_TRUE(accept(a));
  auto one = StopRecordForJob(*journal_, Background(), "host-a", "job-1");
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(one->Command.ID, a.ID);

  Command b = MakeCommand(CommandType::StopInstance, "host-a", 2);
  b.JobID = "job-1";
  ASSERT_TRUE(accept(b));
  auto two = StopRecordForJob(*journal_, Background(), "host-a", "job-1");
  ASSERT_FALSE(two);
  EXPECT_TRUE(Is(two.error(), ErrSequenceConflict));
  auto bad = StopRecordForJob(*journal_, Background(), "host a", "job-1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), ErrInvalidCommand);
}

TEST_F(AcceptanceTest, PendingTerminalListsAreBounded) {
  const std::string host = "host-a";
  for (std::uint64_t s = 1; s <= 66; ++s) {
    Command c = MakeCommand(CommandType::StartInstance, host, s);
    ASSERT_TRUE(accept(c));
    ASSERT_FALSE(Complete(*journal_, Background(), c.ID, Succeeded(T0() + 1s)));
  }
  ASSERT_FALSE(MarkAcknowledged(*journal_, Background(), "cmd-1", T0() + 2s));
  auto pending = PendingCommandTerminals(*journal_, Background(), host);
  ASSERT_TRUE(pending) << pending.error().Message();
  ASSERT_EQ(pending->size(), 64u);
  EXPECT_EQ(pending->front().Command.Sequence, 2u);
  auto starts = PendingStartTerminals(*journal_, Background(), host);
  ASSERT_TRUE(starts);
  EXPECT_EQ(starts->size(), 64u);
  EXPECT_FALSE(PendingStartTerminals(*journal_, Background(), "host a"));
}

// Checkpoints, results and acknowledgements.

class ProgressTest : public AcceptanceTest {
 protected:
  void SetUp() override {
    AcceptanceTest::SetUp();
    ASSERT_TRUE(accept(command_));
  }
  Error checkpoint(const Checkpoint& cp) { return SaveCheckpoint(*journal_, Background(), command_.ID, cp); }

  Command command_ = MakeCommand(CommandType::StartInstance, "host-a", 1);
};

TEST_F(ProgressTest, CheckpointsOnlyMoveForward) {
  struct Step {
    const char* name;
    Checkpoint cp;
    Error want;  // empty: stored
  };
  const Step steps[] = {
      {"first", MakeCheckpoint("PREPARING", 10, T0() + 1s), {}},
      {"same percentage, new stage", MakeCheckpoint("DOWNLOADING", 10, T0() + 1s), {}},
      {"forward", MakeCheckpoint("DOWNLOADING", 40, T0() + 2s), {}},
      {"lower progress", MakeCheckpoint("DOWNLOADING", 30, T0() + 3s), ErrCheckpointRegression},
      {"earlier reach time", MakeCheckpoint("DOWNLOADING", 50, T0() + 1s), ErrCheckpointRegression},
      {"before the command", MakeCheckpoint("DOWNLOADING", 50, T0() - 1s), ErrInvalidCommand},
      {"irreversible", MakeCheckpoint("COMMITTING", 60, T0() + 4s, true), {}},
      {"reversible after irreversible", MakeCheckpoint("COMMITTING", 90, T0() + 5s), ErrCheckpointRegression},
  };
  for (const auto& s : steps) {
    Error err = checkpoint(s.cp);
    if (!s.want) {
      EXPECT_FALSE(err) << s.name << ": " << err.Message();
    } else {
      EXPECT_TRUE(Is(err, s.want)) << s.name << ": " << err.Message();
    }
  }
  auto rec = Record(*journal_, Background(), command_.ID);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Checkpoint->StageKey, "COMMITTING");
  EXPECT_EQ(rec->Checkpoint->Progress, 60);

  ASSERT_FALSE(Complete(*journal_, Background(), command_.ID, Succeeded(T0() + 6s)));
  EXPECT_TRUE(Is(checkpoint(MakeCheckpoint("LATE", 100, T0() + 7s, true)), ErrCommandTerminal));
}

TEST_F(ProgressTest, CompletionIsOnceAndIdempotent) {
  ASSERT_FALSE(checkpoint(MakeCheckpoint("PREPARING", 10, T0() + 5s)));
  Error early = Complete(*journal_, Background(), command_.ID, Succeeded(T0() + 4s));
  EXPECT_TRUE(Is(early, ErrInvalidCommand)) << early.Message();

  ASSERT_FALSE(Complete(*journal_, Background(), command_.ID, Succeeded(T0() + 6s)));
  EXPECT_FALSE(Complete(*journal_, Background(), command_.ID, Succeeded(T0() + 6s)));
  EXPECT_TRUE(Is(Complete(*journal_, Background(), command_.ID, Failed(T0() + 6s)), ErrCommandTerminal));

  auto rec = Record(*journal_, Background(), command_.ID);
  ASSERT_TRUE(rec);
  ASSERT_TRUE(rec->Checkpoint);  // the checkpoint columns stay
  EXPECT_EQ(rec->Result->State, TerminalSucceeded);
  auto state = journal_->With(Background(), [&](RuntimeStatement& db) {
    return db.QueryOne<std::int64_t>("SELECT execution_state FROM command_journal WHERE command_id = ?", command_.ID);
  });
  EXPECT_EQ(state.value_or(0), 3);

  auto missing = Complete(*journal_, Background(), "cmd-none", Succeeded(T0() + 6s));
  EXPECT_EQ(missing, ErrRecordNotFound);
}

TEST_F(ProgressTest, AcknowledgementRules) {
  EXPECT_TRUE(Is(MarkAcknowledged(*journal_, Background(), command_.ID, T0() + 1s), ErrInvalidCommand));
  const Time finished = T0() + 2s;
  ASSERT_FALSE(Complete(*journal_, Background(), command_.ID, Succeeded(finished)));
  EXPECT_TRUE(Is(MarkAcknowledged(*journal_, Background(), command_.ID, finished - 1ms), ErrInvalidCommand));
  EXPECT_TRUE(Is(MarkAcknowledged(*journal_, Background(), command_.ID, Time{}), ErrInvalidCommand));
  ASSERT_FALSE(MarkAcknowledged(*journal_, Background(), command_.ID, finished + 1s));
  ASSERT_FALSE(MarkAcknowledged(*journal_, Background(), command_.ID, finished + 9s));
  auto rec = Record(*journal_, Background(), command_.ID);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->AcknowledgedAt, finished + 1s);
}

TEST_F(AcceptanceTest, AcknowledgementWatermark) {
  const std::string host = "host-a";
  for (std::uint64_t s = 1; s <= 6; ++s) ASSERT_TRUE(accept(MakeCommand(CommandType::StartInstance, host, s)));
  for (std::uint64_t s = 1; s <= 5; ++s) {
    ASSERT_FALSE(Complete(*journal_, Background(), "cmd-" + std::to_string(s), Succeeded(T0() + 1s)));
  }
  auto ack = [&](int s) { return MarkAcknowledged(*journal_, Background(), "cmd-" + std::to_string(s), T0() + 2s); };
  auto mark = [&] { return Watermarks(*journal_, Background(), host).value().LastAcknowledgedSequence; };
  ASSERT_FALSE(ack(1));
  ASSERT_FALSE(ack(2));
  ASSERT_FALSE(ack(4));
  EXPECT_EQ(mark(), 2u);
  ASSERT_FALSE(ack(3));
  EXPECT_EQ(mark(), 4u);
  ASSERT_FALSE(ack(5));
  EXPECT_EQ(mark(), 5u);  // 6 still runs

  auto replay = ReplayWatermarks(*journal_, Background(), host);
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->first, 5u);
  auto none = ReplayWatermarks(*journal_, Background(), "host-z");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->first, 0u);
}

TEST_F(AcceptanceTest, AcknowledgementWatermarkSkipsTombstones) {
  const std::string host = "host-a";
  ASSERT_TRUE(accept(MakeCommand(CommandType::StartInstance, host, 1)));
  ASSERT_TRUE(accept(MakeCommand(CommandType::StartInstance, host, 2)));
  ASSERT_FALSE(exec(
      "INSERT INTO command_sequence_tombstones(host_id, sequence, command_id, reason, desired_revision, "
      "tombstoned_at_unix_ms) VALUES('host-a', 3, 'cmd-t3', 'COMMAND_EXPIRED', 1, 1000),"
      "('host-a', 4, 'cmd-t4', 'PERMISSION_REVOKED', 1, 1000);"
      "UPDATE host_watermarks SET last_accepted_sequence = 4 WHERE host_id = 'host-a';"));
  ASSERT_TRUE(accept(MakeCommand(CommandType::StartInstance, host, 5)));
  for (int s : {1, 2, 5}) {
    const std::string id = "cmd-" + std::to_string(s);
    ASSERT_FALSE(Complete(*journal_, Background(), id, Succeeded(T0() + 1s)));
    ASSERT_FALSE(MarkAcknowledged(*journal_, Background(), id, T0() + 2s));
  }
  EXPECT_EQ(Watermarks(*journal_, Background(), host).value().LastAcknowledgedSequence, 5u);
}

}  // namespace
}  // namespace qb::gamehost
