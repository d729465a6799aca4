/*
 * Runs WithDataReference against a fixture journal, checking how long the row lives around the
 * work and that refusals come back without the work being called. Rows planted with Tamper set up
 * the conflicting states directly.
 */
#include "gamehost/nodestate/journal/data_references.h"

#include <gtest/gtest.h>

#include "gamehost/nodestate/command/errors.h"
#include "support/gamehost/journal_fixture.h"

namespace qb::gamehost {
namespace {

using fixtures::JournalFixture;

class DataReferenceTest : public JournalFixture {
 protected:
  std::int64_t rows() { return Scalar<std::int64_t>("SELECT COUNT(*) FROM instance_data_references"); }
};

TEST_F(DataReferenceTest, TheRowLivesForTheWorkAndTheWorkErrorIsKept) {
  Error err = WithDataReference(journal(), Background(), "inst-1", "COMMAND:c1", [&](const Context&) -> Error {
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(Scalar<std::string>("SELECT instance_id FROM instance_data_references WHERE reference_id='COMMAND:c1'"),
              "inst-1");
    return Error::New("work failed");
  });
  // The unchanged message shows that a successful release adds nothing to the work's error.
  EXPECT_EQ(err.Message(), "work failed");
  EXPECT_EQ(rows(), 0);
}

TEST_F(DataReferenceTest, RefusalsRunNoWork) {
  // Shared by the refused calls below, so one check at the end covers them together.
  bool ran = false;
  auto work = [&](const Context&) -> Error {
    ran = true;
    return {};
  };
  EXPECT_TRUE(Is(WithDataReference(journal(), Background(), "", "COMMAND:c1", work), ErrInvalidCommand));
  // The same reference held for another instance.
  Error nested = WithDataReference(journal(), Background(), "inst-1", "R1", [&](const Context&) -> Error {
    auto [ctx, cancel] = WithCancel(Background());
    // The outer call holds R1 on this same thread, so the nested wait could never be satisfied;
    // cancelling first makes it return.
    cancel();
    // A second holder of the same reference waits; an ended context ends the wait.
    EXPECT_TRUE(Is(WithDataReference(journal(), ctx, "inst-1", "R1", work), ErrCanceled));
    return {};
  });
  EXPECT_FALSE(nested) << nested.Message();
  // This row has no holder in the process, so the call does not wait and is refused by the owner
  // check instead.
  Tamper("INSERT INTO instance_data_references(reference_id, instance_id) VALUES('R2','inst-2')");
  EXPECT_TRUE(Is(WithDataReference(journal(), Background(), "inst-1", "R2", work), ErrDeletionBusy));
  // An instance being deleted takes no new reference.
  Tamper("INSERT INTO instance_deletion_summaries VALUES('del-1','inst-3',zeroblob(32),zeroblob(32),1)");
  EXPECT_TRUE(Is(WithDataReference(journal(), Background(), "inst-3", "R3", work), ErrDeletionBusy));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace qb::gamehost
