/*
 * Checks which occurrence and operation records validation accepts, and how the journal stores,
 * versions and re-reads them. Most tests start from a record that passes and edit it step by step,
 * so an assertion depends on the fields that earlier lines left behind. Storage tests go through
 * the fixture's journal_, and one reaches past it through shared_ to alter a stored row directly.
 * The last test uses no fixture because it needs a Journal with nothing behind it.
 */
#include "gamehost/data/maintenance/records.h"

#include <gtest/gtest.h>

#include "base/crypto/sha256.h"
#include "base/sqlite/sqlite.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/data/maintenance/maintenance_test_util.h"

namespace qb::gamehost::maintenance {
namespace {

using fixtures::T0;
using testutil::MaintenanceFixture;
using testutil::MakeOccurrence;
using namespace std::chrono_literals;

class RecordsTest : public MaintenanceFixture {};

TEST_F(RecordsTest, OccurrenceValidationFollowsThePatterns) {
  // A null want means the change must be accepted. The digest has two separate refusals: an empty
  // one counts as malformed content, while a filled one of the wrong case or length gives
  // ErrExecutionRecovery.
  struct Case {
    const char* name;
    void (*change)(Occurrence&);
    const Error* want;
  } cases[] = {
      {"valid", [](Occurrence&) {}, nullptr},
      {"128 characters", [](Occurrence& o) { o.OccurrenceID = std::string(128, 'x'); }, nullptr},
      {"129 characters", [](Occurrence& o) { o.OccurrenceID = std::string(129, 'x'); }, &ErrInvalidOccurrence},
      {"leading dot", [](Occurrence& o) { o.ScheduleID = ".s"; }, &ErrInvalidOccurrence},
      {"leading dash", [](Occurrence& o) { o.InstanceID = "-i"; }, &ErrInvalidOccurrence},
      {"zero revision", [](Occurrence& o) { o.ScheduleRevision = 0; }, &ErrInvalidOccurrence},
      {"lower-case key", [](Occurrence& o) { o.ActionKey = "backup"; }, &ErrInvalidOccurrence},
      {"deadline first", [](Occurrence& o) { o.StartDeadline = o.ScheduledAt - 1ns; }, &ErrInvalidOccurrence},
      {"deadline equal", [](Occurrence& o) { o.StartDeadline = o.ScheduledAt; }, nullptr},
      {"empty digest", [](Occurrence& o) { o.ActionSHA256.clear(); }, &ErrInvalidOccurrence},
      {"upper-case digest", [](Occurrence& o) { o.ActionSHA256 = std::string(64, 'A'); }, &ErrExecutionRecovery},
      {"short digest", [](Occurrence& o) { o.ActionSHA256 = std::string(62, 'a'); }, &ErrExecutionRecovery},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh valid occurrence, so a refusal can only come from its own change.
    Occurrence o = MakeOccurrence("occ-1");
    c.change(o);
    Error got = validateOccurrence(o);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.name << ": " << got.Message();
    } else {
      EXPECT_EQ(got, *c.want) << c.name;
    }
  }
}

TEST_F(RecordsTest, RecordStatesCarryTheirTimes) {
  OccurrenceRecord r{.Occurrence = MakeOccurrence("occ-1"), .State = "DELIVERED", .UpdatedAt = T0()};
  EXPECT_FALSE(validateOccurrenceRecord(r));
  r.StartedAt = T0();
  EXPECT_EQ(validateOccurrenceRecord(r), ErrExecutionRecovery);  // delivered, yet started
  r.StartedAt.reset();
  r.State = "FAILED";
  r.FinishedAt = T0();
  EXPECT_EQ(validateOccurrenceRecord(r), ErrExecutionRecovery);  // failed without a start
  // The merge target is what makes the difference: the same FAILED record without StartedAt was
  // refused just above and now passes, since a merged occurrence may finish without having started
  // itself.
  r.MergedIntoOccurrenceID = "occ-0";
  EXPECT_FALSE(validateOccurrenceRecord(r));
  r.State = "RUNNING";
  EXPECT_EQ(validateOccurrenceRecord(r), ErrExecutionRecovery);  // finished, yet running
  r.FinishedAt.reset();
  r.PlayerCount = -1;
  EXPECT_EQ(validateOccurrenceRecord(r), ErrExecutionRecovery);
}

TEST_F(RecordsTest, OccurrencesRoundTripAndRefuseWhatTheRowContradicts) {
  // The odd 5 ns make the equality check below also prove that nanoseconds survive storage.
  OccurrenceRecord r{.Occurrence = MakeOccurrence("occ-1"), .State = "DELIVERED", .UpdatedAt = T0() + 5ns};
  ASSERT_FALSE(journal_.PutOccurrence(Background(), &r));
  EXPECT_EQ(r.Revision, 1u);
  auto got = journal_.GetOccurrence(Background(), "occ-1");
  ASSERT_TRUE(got && *got) << (got ? "" : got.error().Message());
  EXPECT_EQ(**got, r);
  // An unknown but well-formed ID is a successful read with an empty optional; a malformed ID, as
  // in the next check, is an error.
  EXPECT_FALSE(*journal_.GetOccurrence(Background(), "occ-2"));
  EXPECT_EQ(journal_.GetOccurrence(Background(), "-bad").error(), ErrInvalidOccurrence);

  // Two writers from the same stored revision: the second loses.
  OccurrenceRecord a = r, b = r;
  // Both copies carry revision 1. Storing a moves the row on, so b no longer builds on the current
  // revision.
  a.State = "RUNNING";
  a.StartedAt = T0();
  b.State = "REVOKED";
  b.FinishedAt = T0();
  ASSERT_FALSE(journal_.PutOccurrence(Background(), &a));
  EXPECT_TRUE(Is(journal_.PutOccurrence(Background(), &b), ErrStaleRevision));
  // A refused put leaves the caller's record at the revision it had.
  EXPECT_EQ(b.Revision, 1u);
  // The same change twice from one revision is no conflict.
  OccurrenceRecord again = r;
  // This copy also starts from revision 1, but its content equals what a already stored. The put
  // therefore counts as a repeat, succeeds and brings the copy to a's revision, which lets a
  // caller retry after losing the reply.
  again.State = "RUNNING";
  again.StartedAt = T0();
  EXPECT_FALSE(journal_.PutOccurrence(Background(), &again));
  EXPECT_EQ(again, a);

  // A payload with a key the record does not define is refused.
  auto text = json::Marshal(a);
  ASSERT_TRUE(text);
  std::string extra = text->substr(0, text->size() - 1) + ",\"extra\":1}";
  // The digest is recomputed over the altered text, so the row stays consistent with its payload
  // and the unknown key is left as the reason for refusal.
  const auto sum = crypto::Sha256Sum(extra);
  ASSERT_FALSE(shared_->With(Background(), [&](sqlite::Connection& db) -> Error {
    return db.Exec("UPDATE occurrence_journal SET record_json = ?, record_sha256 = ?",
                   encoding::Bytes(extra.begin(), extra.end()), encoding::Bytes(sum.begin(), sum.end()));
  }));
  EXPECT_EQ(journal_.GetOccurrence(Background(), "occ-1").error(), ErrExecutionRecovery);
}

TEST_F(RecordsTest, OccurrenceIdentityIsTheWholeEncoding) {
  Occurrence a = MakeOccurrence("occ-1");
  Occurrence b = a;
  EXPECT_TRUE(sameOccurrence(a, b));
  b.AllowStop = true;
  EXPECT_FALSE(sameOccurrence(a, b));
}

TEST_F(RecordsTest, OperationRecordsAreCheckedAndStoredUnderMaintenance) {
  OperationRecord r{.OperationID = "op-1", .RequestSHA256 = std::string(64, 'b'), .State = "RUNNING",
                    .UpdatedAt = T0()};
  for (int i = 0; i < 3; ++i) {
    r.Items.push_back({.ItemID = "item-" + std::to_string(i), .Operation = "UPDATE", .State = "DONE",
                       .ResultingState = "v2"});
  }
  // Three items are recorded, so a NextIndex of 2 contradicts them and 3 agrees.
  r.NextIndex = 2;
  EXPECT_EQ(validateOperationRecord(r), ErrExecutionRecovery);
  r.NextIndex = 3;
  EXPECT_FALSE(validateOperationRecord(r));
  OperationRecord empty = r;
  empty.Items.clear();
  // Without items there is nothing to compare NextIndex with, so even 7 passes.
  empty.NextIndex = 7;
  EXPECT_FALSE(validateOperationRecord(empty));
  r.Items[1].ItemID = "item-0";
  EXPECT_EQ(validateOperationRecord(r), ErrExecutionRecovery);  // twice
  r.Items[1].ItemID = "item-1";
  r.Items[1].Retryable = true;
  EXPECT_EQ(validateOperationRecord(r), ErrExecutionRecovery);  // retryable without a failure
  r.Items[1].Retryable = false;

  ASSERT_FALSE(journal_.PutOperation(Background(), &r));
  auto got = journal_.GetOperation(Background(), "op-1");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, r);
  r.State = "SUCCEEDED";
  r.FinishedAt = T0();
  EXPECT_EQ(journal_.PutOperation(Background(), &r), ErrExecutionRecovery);  // final without an actual revision
  // The refused put left r at revision 1, so this one stores revision 2. A SUCCEEDED record needs
  // both FinishedAt and a non-zero ActualRevision.
  r.ActualRevision = 4;
  ASSERT_FALSE(journal_.PutOperation(Background(), &r));
  EXPECT_EQ(r.Revision, 2u);
  EXPECT_EQ(journal_.GetOperation(Background(), "..").error(), ErrExecutionRecovery);
}

TEST(MaintenanceJournalTest, NeedsTheSharedJournal) {
  EXPECT_EQ(NewJournal(nullptr).error().Message(), "game host maintenance journal requires the shared node journal");
  // A default Journal holds a null shared pointer; its calls must return an error instead of
  // following it.
  OccurrenceRecord r;
  EXPECT_EQ(Journal().PutOccurrence(Background(), &r), ErrInvalidOccurrence);
  EXPECT_EQ(Journal().ListOccurrences(Background()).error(), ErrInvalidOccurrence);
}

}  // namespace
}  // namespace qb::gamehost::maintenance
