/*
 * Drives the load observation store through a real journal: the fixture commits generation 1 with
 * one enabled and one disabled package, and each test then records observations against that head.
 * The first test follows one row as newer, equal and older writes arrive and as a second
 * generation replaces the first. The second test checks which kind of error each refused input
 * gives. Receipts must be recorded in sequence, since only the final one carries the set.
 */
#include <gtest/gtest.h>

#include <string>

#include "modmanager/persistence/journal/advance.h"
#include "modmanager/persistence/journal/journal.h"
#include "modmanager/persistence/journal/load_observations.h"
#include "modmanager/persistence/journal/operations.h"
#include "modmanager/persistence/journal/journal_test_util.h"

namespace qb::modmanager::journal {
namespace {

using namespace testutil;

// The two ids differ only in the digit part, so kLaterRun sorts after kRun whatever the
// observation times are.
const std::string kRun = "00000000000000000001-00000000000000aa";
const std::string kLaterRun = "00000000000000000002-00000000000000aa";

class LoadObservationsTest : public JournalTest {
 protected:
  // The instance's head at generation 1 holds 201 (enabled) and 202
  // (disabled).
  void SetUp() override {
    JournalTest::SetUp();
    ASSERT_TRUE(journal::Begin(j_, Background(), b_, TestDigest('a'), 0));
    ASSERT_TRUE(journal::Record(j_, Background(), TestReceipt(b_, 1, "PREPARING", 0)));
    ASSERT_TRUE(journal::Record(j_, Background(), TestReceipt(b_, 2, "VALIDATING", 0)));
    ASSERT_TRUE(journal::Record(j_, Background(), TestReceipt(b_, 3, "COMMITTING", 0)));
    ActualSet set = TestSet(b_.InstanceID, 1, {201, 202});
    // With 202 disabled, a LOADED state for it must be refused, which RefusedObservations relies
    // on.
    set.Items[1].Package.Enabled = false;
    auto done = journal::Record(j_, Background(), TestReceipt(b_, 4, "SUCCEEDED", 1, set));
    ASSERT_TRUE(done) << done.error().Message();
  }
  // Valid by default for the head at generation 1. Only the state of 202 varies, which lets a test
  // tell which of two writes was kept.
  LoadObservation obs(const std::string& run, std::int64_t ms, const char* second = "UNKNOWN") {
    return LoadObservation{.InstanceID = b_.InstanceID,
                           .Generation = *domain::NewDecimal(1),
                           .RunID = run,
                           .ObservedAt = FromUnixMilli(ms),
                           .States = {{TestID(201).String(), "LOADED"}, {TestID(202).String(), second}}};
  }
  modwire::Binding b_ = TestBinding(1);
};

TEST_F(LoadObservationsTest, NewestObservationOfTheCurrentGenerationWins) {
  // An Error is true when it holds a failure, so ASSERT_FALSE means success here, while a Result
  // is true on success.
  ASSERT_FALSE(journal::RecordLoadObservation(j_, Background(), obs(kRun, 2000)));
  EXPECT_FALSE(journal::RecordLoadObservation(j_, Background(), obs(kRun, 1000, "NOT_CHECKED")));  // older: kept
  auto got = journal::CurrentLoadObservation(j_, Background(), b_.InstanceID, kRun);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, obs(kRun, 2000));
  EXPECT_FALSE(journal::RecordLoadObservation(j_, Background(), obs(kRun, 2000, "NOT_CHECKED")));  // equal: replaced
  EXPECT_EQ(journal::CurrentLoadObservation(j_, Background(), b_.InstanceID, kRun)->States.at(TestID(202).String()),
            "NOT_CHECKED");
  // The later run wins with time 500 against the stored 2000, because run ids are compared before
  // times. It takes over the instance's single row, so kRun is no longer found.
  EXPECT_FALSE(journal::RecordLoadObservation(j_, Background(), obs(kLaterRun, 500)));
  EXPECT_TRUE(Is(journal::CurrentLoadObservation(j_, Background(), b_.InstanceID, kRun).error(), sqlite::ErrNoRows));
  EXPECT_TRUE(journal::CurrentLoadObservation(j_, Background(), b_.InstanceID, kLaterRun));

  // Once a new generation is committed the old observation stops being
  // current; one for the old generation conflicts.
  ASSERT_FALSE(j_.DB().With([](sqlite::Connection& c) { return c.ExecScript("DELETE FROM recovery_gate"); }));
  const modwire::Binding b2 = TestBinding(2);
  ASSERT_TRUE(journal::Begin(j_, Background(), b2, TestDigest('a'), 1));
  ASSERT_TRUE(journal::Record(j_, Background(), TestReceipt(b2, 1, "PREPARING", 1)));
  ASSERT_TRUE(journal::Record(j_, Background(), TestReceipt(b2, 2, "VALIDATING", 1)));
  ASSERT_TRUE(journal::Record(j_, Background(), TestReceipt(b2, 3, "COMMITTING", 1)));
  ASSERT_TRUE(journal::Record(j_, Background(),
                              TestReceipt(b2, 4, "SUCCEEDED", 2, TestSet(b_.InstanceID, 2, {201, 202}))));
  // An observation of generation 1 no longer joins the head, which is now at generation 2.
  EXPECT_TRUE(Is(journal::CurrentLoadObservation(j_, Background(), b_.InstanceID,
                                                 kLaterRun).error(), sqlite::ErrNoRows));
  // Time 9000 is the newest yet, but the generation is compared with the head before the upsert
  // can weigh times.
  EXPECT_TRUE(IsConflict(journal::RecordLoadObservation(j_, Background(), obs(kLaterRun, 9000))));
}

TEST_F(LoadObservationsTest, RefusedObservations) {
  LoadObservation none = obs(kRun, 1);
  none.States.clear();
  LoadObservation many = obs(kRun, 1);
  // These 1000 states and the 2 from obs make 1002, over the limit of 1000.
  for (int i = 0; i < 1000; ++i) many.States[TestID(3000 + i).String()] = "UNKNOWN";
  LoadObservation loaded_disabled = obs(kRun, 1, "LOADED");
  LoadObservation strange = obs(kRun, 1, "MAYBE");
  LoadObservation upper = obs("00000000000000000001-00000000000000AA", 1);
  // Only 19 digits stand before the dash, so the id has 36 characters and fails the length check.
  LoadObservation short_run = obs("0000000000000000001-00000000000000aa", 1);
  LoadObservation zero = obs(kRun, 1);
  zero.ObservedAt = Time{};
  for (const LoadObservation& bad : {none, many, loaded_disabled, strange, upper, short_run, zero}) {
    EXPECT_TRUE(Is(journal::RecordLoadObservation(j_, Background(), bad), domain::ErrInvalidValue)) << bad.RunID;
  }
  LoadObservation other_generation = obs(kRun, 1);
  // Zero is a well-formed generation, so this passes the input checks and conflicts only against
  // the head's generation 1.
  other_generation.Generation = *domain::NewDecimal(0);
  EXPECT_TRUE(IsConflict(journal::RecordLoadObservation(j_, Background(), other_generation)));
  LoadObservation partial = obs(kRun, 1);
  // One state for two packages is a size mismatch, reported as a conflict and not as an invalid
  // value.
  partial.States.erase(TestID(202).String());
  EXPECT_TRUE(IsConflict(journal::RecordLoadObservation(j_, Background(), partial)));
  LoadObservation foreign = obs(kRun, 1);
  // The id is valid but has no head, so the error of the head lookup comes through unchanged.
  foreign.InstanceID = TestID(777);
  EXPECT_TRUE(Is(journal::RecordLoadObservation(j_, Background(), foreign), sqlite::ErrNoRows));
  EXPECT_TRUE(Is(journal::CurrentLoadObservation(j_, Background(), b_.InstanceID,
                                                 "x").error(), domain::ErrInvalidValue));
}

}  // namespace
}  // namespace qb::modmanager::journal
