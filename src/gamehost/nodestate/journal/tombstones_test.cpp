/*
 * Exercises tombstone acceptance against a real journal in a temporary directory. Each test starts
 * with ten accepted commands, so sequence 11 is the first free slot. The tests check the returned
 * error together with the watermark and the tombstone count, because rejected batches and matched
 * commands must leave no tombstone behind.
 */
#include "gamehost/nodestate/journal/tombstones.h"

#include <gtest/gtest.h>

#include "gamehost/nodestate/journal/progress.h"
#include "support/gamehost/journal_fixture.h"

namespace qb::gamehost {
namespace {

using fixtures::MakeCommand;
using fixtures::OpenTestJournal;
using fixtures::T0;
using namespace std::chrono_literals;

// The defaults give a valid expired tombstone named after its slot, such as "gone-11". Equal
// arguments give equal items, which the replay checks rely on.
CommandSequenceTombstone tomb(std::uint64_t seq, std::uint32_t reason = 1, std::string id = "",
                              Time at = T0() + 5s) {
  return {.Sequence = seq, .CommandID = id.empty() ? "gone-" + std::to_string(seq) : id, .Reason = reason,
          .DesiredRevision = 1, .TombstonedAt = at};
}

// Takes the bounds from the first and last items without checking for holes, so tests can build
// broken batches. An empty list gets the bounds 1 and 0.
CommandSequenceTombstoneBatch batchOf(std::vector<CommandSequenceTombstone> items) {
  CommandSequenceTombstoneBatch b;
  b.FirstSequence = items.empty() ? 1 : items.front().Sequence;
  b.LastSequence = items.empty() ? 0 : items.back().Sequence;
  b.Tombstones = std::move(items);
  return b;
}

class TombstoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    journal_ = OpenTestJournal(dir_);
    for (std::uint64_t s = 1; s <= 10; ++s) {
      ASSERT_TRUE(Accept(*journal_, Background(), MakeCommand(CommandType::StartInstance, host_, s)));
    }
  }
  Error accept(const CommandSequenceTombstoneBatch& b) { return AcceptSequenceTombstones(*journal_, Background(), host_, b); }
  std::uint64_t w() { return Watermarks(*journal_, Background(), host_).value().LastAcceptedSequence; }
  std::int64_t tombstones() {
    return journal_
        ->With(Background(),
               [](RuntimeStatement& db) { return db.QueryOne<std::int64_t>("SELECT COUNT(*) FROM command_sequence_tombstones"); })
        .value();
  }

  test::TempDir dir_;
  std::unique_ptr<Journal> journal_;
  std::string host_ = "host-a";
};

TEST_F(TombstoneTest, MalformedBatchesStoreNothing) {
  std::vector<CommandSequenceTombstone> many;
  // 11 to 75 is 65 items, one more than a batch may hold.
  for (std::uint64_t s = 11; s <= 75; ++s) many.push_back(tomb(s));
  auto zero_first = batchOf({tomb(11)});
  zero_first.FirstSequence = 0;
  auto miscounted = batchOf({tomb(11), tomb(12)});
  // The bounds 11 to 13 call for three items, but the list has two.
  miscounted.LastSequence = 13;
  auto reversed = batchOf({tomb(11)});
  reversed.LastSequence = 10;
  auto bad_position = batchOf({tomb(11), tomb(13)});
  // The count now agrees with 11 to 12, so only the per-item position check can reject sequence 13
  // in the second place.
  bad_position.LastSequence = 12;
  auto bad_revision = batchOf({tomb(11), tomb(12)});
  // Item 11 is valid and gets inserted before item 12 fails, so the zero count at the end also
  // proves the rollback.
  bad_revision.Tombstones[1].DesiredRevision = 0;
  auto epoch_time = batchOf({tomb(11), tomb(12, 1, "", Time{})});
  const std::pair<const char*, CommandSequenceTombstoneBatch> cases[] = {
      {"65 tombstones", batchOf(many)}, {"empty", batchOf({})},
      {"first sequence 0", zero_first},  {"last below first", reversed},
      {"count mismatch", miscounted},    {"item off its position", bad_position},
      {"revision 0 after a valid item", bad_revision}, {"time at the epoch", epoch_time},
      {"reason 0", batchOf({tomb(11, 0)})}, {"reason 4", batchOf({tomb(11, 4)})},
  };
  for (const auto& [name, b] : cases) {
    EXPECT_EQ(accept(b), ErrInvalidControlFrame) << name;
  }
  EXPECT_EQ(tombstones(), 0);
  EXPECT_EQ(w(), 10u);
}

TEST_F(TombstoneTest, SlotsFillInSequence) {
  ASSERT_FALSE(accept(batchOf({tomb(11), tomb(12), tomb(13)})));
  EXPECT_EQ(w(), 13u);
  EXPECT_FALSE(accept(batchOf({tomb(11), tomb(12), tomb(13)})));  // a replay changes nothing
  EXPECT_EQ(tombstones(), 3);
  // Slots 12 and 13 are replays and only 14 is new, so the count rises by one.
  ASSERT_FALSE(accept(batchOf({tomb(12), tomb(13), tomb(14)})));
  EXPECT_EQ(w(), 14u);
  EXPECT_EQ(tombstones(), 4);

  Error gap = accept(batchOf({tomb(16)}));
  ASSERT_NE(As<SequenceGapError>(gap), nullptr) << gap.Message();
  EXPECT_EQ(As<SequenceGapError>(gap)->Expected, 15u);

  // The first three cases contradict the tombstone stored at 12. The last two aim at the free slot
  // 15 and fail only because their identifier is already taken.
  const std::pair<const char*, CommandSequenceTombstoneBatch> corrupt[] = {
      {"stored time differs by 1 ms", batchOf({tomb(12, 1, "", T0() + 5s + 1ms)})},
      {"stored reason differs", batchOf({tomb(12, 2)})},
      {"stored identifier differs", batchOf({tomb(12, 1, "other")})},
      {"expired over an accepted command", batchOf({tomb(15, 1, "cmd-3")})},
      {"identifier used by another slot", batchOf({tomb(15, 1, "gone-11")})},
  };
  for (const auto& [name, b] : corrupt) {
    EXPECT_TRUE(Is(accept(b), ErrJournalCorrupt)) << name;
  }
  EXPECT_EQ(w(), 14u);
}

TEST_F(TombstoneTest, RevocationOfAnAcceptedInstall) {
  Command install = MakeCommand(CommandType::Install, host_, 11, "install-1");
  ASSERT_TRUE(Accept(*journal_, Background(), install));

  // The run must be registered before the tombstone arrives, so that the cancellation has
  // something to reach.
  auto tracked = TrackCreation(*journal_, Background(), install);
  ASSERT_TRUE(tracked) << tracked.error().Message();
  ASSERT_FALSE(accept(batchOf({tomb(11, 2, "install-1")})));
  // The install keeps its slot: the revocation is recorded elsewhere and the watermark stays at
  // 11.
  EXPECT_EQ(tombstones(), 0);
  EXPECT_EQ(w(), 11u);
  EXPECT_TRUE(tracked->ctx.Err());
  EXPECT_EQ(Cause(tracked->ctx), ErrPermissionEpoch);
  tracked->finish();
  // The first run is gone from the registry, so this refusal comes from the stored revocation.
  EXPECT_EQ(TrackCreation(*journal_, Background(), install).error(), ErrPermissionEpoch);
  // A creation-stop tombstone for the same slot is satisfied without a row.
  EXPECT_FALSE(accept(batchOf({tomb(11, 3, "install-1")})));
  EXPECT_EQ(tombstones(), 0);
}

TEST_F(TombstoneTest, ModDispatchProbe) {
  Command mod = MakeCommand(CommandType::ApplyModPlanV1, host_, 11, "mod-1");
  ASSERT_TRUE(Accept(*journal_, Background(), mod));
  // The tombstone time has to be the command's own expiry; the default time would count as a
  // contradiction unless it happened to be equal.
  auto found = ReconcileExpiredModDispatch(*journal_, Background(), host_,
                                           batchOf({tomb(11, 1, "mod-1", *mod.ExpiresAt)}));
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->Disposition, 1u);
  EXPECT_EQ(tombstones(), 0);

  // The first round writes the tombstone at 12 and the second finds it stored. Both answer 2, and
  // only one row exists afterwards.
  for (int round = 0; round < 2; ++round) {
    auto stored = ReconcileExpiredModDispatch(*journal_, Background(), host_, batchOf({tomb(12, 1, "mod-2")}));
    ASSERT_TRUE(stored) << stored.error().Message();
    EXPECT_EQ(stored->Disposition, 2u);
  }
  EXPECT_EQ(tombstones(), 1);
  // Two entries, or a reason other than 1, are refused before the journal is touched.
  EXPECT_EQ(ReconcileExpiredModDispatch(*journal_, Background(), host_, batchOf({tomb(13), tomb(14)})).error(),
            ErrInvalidControlFrame);
  EXPECT_EQ(ReconcileExpiredModDispatch(*journal_, Background(), host_, batchOf({tomb(13, 2)})).error(),
            ErrInvalidControlFrame);
}

}  // namespace
}  // namespace qb::gamehost
