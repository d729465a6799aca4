// Occurrence rows on a real journal file: transitions, terminal times,
// identity, revision compare-and-set and digests checked on reading.
#include <gtest/gtest.h>

#include "base/sqlite/sqlite.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/data/maintenance/occurrence_rows.h"
#include "support/gamehost/journal_fixture.h"
#include "support/temp_dir.h"

namespace qb::gamehost {
namespace {

using fixtures::T0;

class OccurrenceRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    journal_ = fixtures::OpenTestJournal(dir_);
    ASSERT_TRUE(journal_);
  }

  // Sets the terminal time exactly when the state needs one, so the entry is valid unless a test
  // alters it. The fixed times make equal arguments build equal entries, which the repeat and
  // round-trip checks rely on.
  OccurrenceJournalEntry entry(std::string state, std::uint64_t revision, std::string json = "{\"n\":1}") {
    OccurrenceJournalEntry e;
    e.OccurrenceID = "occ-1";
    e.ScheduleID = "sched-1";
    e.ScheduleRevision = 2;
    e.InstanceID = "inst-1";
    // A non-zero fill is needed because validation refuses an all-zero action digest.
    e.ActionSHA256.fill(9);
    e.State = std::move(state);
    e.Payload = encoding::Bytes(json.begin(), json.end());
    e.UpdatedAt = T0();
    if (finalOccurrenceState(e.State)) e.TerminalAt = T0();
    e.RowRevision = revision;
    return e;
  }

  Error save(const OccurrenceJournalEntry& e) { return SaveOccurrenceJournal(journal_.get(), Background(), e); }

  // Declared before the journal, so the journal is destroyed first and the directory outlives it.
  test::TempDir dir_;
  std::unique_ptr<Journal> journal_;
};

TEST_F(OccurrenceRowsTest, RevisionsAndTransitions) {
  // No row exists yet, so a first save at revision 2 is refused.
  EXPECT_TRUE(Is(save(entry("DELIVERED", 2)), ErrStaleRevision));
  ASSERT_FALSE(save(entry("DELIVERED", 1)));
  // Revision 2 is the right next one, which leaves the forbidden jump from DELIVERED as the cause.
  EXPECT_TRUE(Is(save(entry("SUCCEEDED", 2)), ErrStaleRevision));
  ASSERT_FALSE(save(entry("RUNNING", 2)));
  ASSERT_FALSE(save(entry("AWAITING_CONFIRMATION", 3)));
  // Again the revision fits, and the step back to RUNNING is refused.
  EXPECT_TRUE(Is(save(entry("RUNNING", 4)), ErrStaleRevision));
  ASSERT_FALSE(save(entry("SUCCEEDED", 4)));
  EXPECT_FALSE(save(entry("SUCCEEDED", 4)));  // an identical repeat
  // Revision 5 would be next, but a final state accepts no new payload.
  EXPECT_TRUE(Is(save(entry("SUCCEEDED", 5, "{\"n\":2}")), ErrStaleRevision));
  auto got = OccurrenceJournal(journal_.get(), Background(), "occ-1");
  ASSERT_TRUE(got) << got.error().Message();
  // The refused save has left the row at revision 4.
  EXPECT_EQ(*got, entry("SUCCEEDED", 4));
}

TEST_F(OccurrenceRowsTest, TerminalTimeAndIdentity) {
  auto done = entry("SUCCEEDED", 1);
  done.TerminalAt.reset();
  Error err = save(done);
  EXPECT_TRUE(Is(err, ErrInvalidCommand));
  EXPECT_NE(err.Message().find("occurrence terminal time is inconsistent"), std::string::npos);
  auto open = entry("RUNNING", 1);
  open.TerminalAt = T0();
  EXPECT_TRUE(Is(save(open), ErrInvalidCommand));

  ASSERT_FALSE(save(entry("DELIVERED", 1)));
  // State and revision form a valid next step in both cases below, so only the changed identity
  // can cause the refusal.
  auto moved = entry("RUNNING", 2);
  moved.ScheduleRevision = 3;
  EXPECT_TRUE(Is(save(moved), ErrStaleRevision));
  moved = entry("RUNNING", 2);
  moved.ActionSHA256.fill(1);
  EXPECT_TRUE(Is(save(moved), ErrStaleRevision));
  EXPECT_TRUE(Is(SaveOccurrenceJournal(nullptr, Background(), entry("RUNNING", 2)), ErrJournalCorrupt));
  // The blank makes this ID malformed, while "occ-2" is well formed but absent, hence the two
  // different errors.
  EXPECT_TRUE(Is(OccurrenceJournal(journal_.get(), Background(), "occ 1").error(), ErrInvalidCommand));
  EXPECT_TRUE(Is(OccurrenceJournal(journal_.get(), Background(), "occ-2").error(), sqlite::ErrNoRows));
}

TEST_F(OccurrenceRowsTest, TamperedRowsAreCorrupt) {
  ASSERT_FALSE(save(entry("DELIVERED", 1)));
  auto second = entry("DELIVERED", 1);
  second.OccurrenceID = "occ-2";
  ASSERT_FALSE(save(second));
  auto list = ListOccurrenceJournal(journal_.get(), Background());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].OccurrenceID, "occ-2");
  // Changes the payload but leaves its stored digest alone. The row for "occ-1" still reads, yet
  // the listing fails as a whole.
  ASSERT_FALSE(journal_->With(Background(), [](sqlite::Connection& db) {
    return db.Exec("UPDATE occurrence_journal SET record_json=CAST('{\"n\":3}' AS BLOB) WHERE occurrence_id='occ-2'");
  }));
  EXPECT_TRUE(OccurrenceJournal(journal_.get(), Background(), "occ-1"));
  EXPECT_TRUE(Is(OccurrenceJournal(journal_.get(), Background(), "occ-2").error(), ErrJournalCorrupt));
  EXPECT_TRUE(Is(ListOccurrenceJournal(journal_.get(), Background()).error(), ErrJournalCorrupt));
}

}  // namespace
}  // namespace qb::gamehost
