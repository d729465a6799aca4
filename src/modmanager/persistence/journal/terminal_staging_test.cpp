// When an instance's leftover stage directories may be swept.
#include <gtest/gtest.h>

#include <string>

#include "modmanager/persistence/journal/protection.h"
#include "modmanager/persistence/journal/terminal_staging.h"
#include "modmanager/persistence/journal/journal_test_util.h"

namespace qb::modmanager::journal {
namespace {

using namespace testutil;

// Writes rows with raw SQL or the protection calls, then asks TerminalStagingAllowed for its
// verdict through allowed(). The fixture opens a fresh journal for each test, so a verdict rests
// on that test's rows alone. Helpers take small numbers: instance n becomes TestID(100 + n), which
// keeps instance IDs apart from the host's TestID(1).
class TerminalStaging : public testutil::JournalTest {
 protected:
  const Context ctx = Background();

  // An operation of instance 100 + inst in the given state.
  void operation(int op, int inst, const std::string& state) {
    // RawExec returns an Error that is true on failure, hence ASSERT_FALSE; the assert ends this
    // helper, not the calling test.
    ASSERT_FALSE(RawExec(j_, "INSERT INTO operation (operation_id, instance_id, host_id, attempt, plan_sha256,"
                             " base_generation, generation, state) VALUES ('" +
                                 TestID(op).String() + "', '" + TestID(100 + inst).String() + "', '" +
                                 TestID(1).String() + "', 1, '" + std::string(64, 'd') + "', 0, 1, '" + state +
                                 "')"));
  }
  // A failed query also answers false, so the EXPECT inside is what keeps it from passing as a
  // refusal.
  bool allowed(int inst) {
    Result<bool> r = journal::TerminalStagingAllowed(j_, ctx, TestID(100 + inst));
    EXPECT_TRUE(r) << r.error().Message();
    return r && *r;
  }
};

TEST_F(TerminalStaging, EveryTerminalStateAllowsAndAnyOtherStateHolds) {
  const char* terminal[] = {"SUCCEEDED", "FAILED_UNCHANGED", "FAILED_ROLLED_BACK", "CANCELED",
                            "CANCELED_ROLLED_BACK"};
  int op = 1;
  for (int i = 0; i < 5; ++i) {
    operation(op++, i, terminal[i]);
    EXPECT_TRUE(allowed(i)) << terminal[i];
  }
  // All five on one instance still allow it.
  for (const char* state : terminal) operation(op++, 9, state);
  EXPECT_TRUE(allowed(9));

  // One unfinished operation beside finished ones holds the instance.
  const char* open[] = {"PREPARING", "VALIDATING", "COMMITTING", "ROLLING_BACK", "RECOVERY_REQUIRED"};
  for (int i = 0; i < 5; ++i) {
    // The finished operation meets the query's "has a terminal one" condition, so the refusal can
    // come from the open one alone.
    operation(op++, 10 + i, "SUCCEEDED");
    operation(op++, 10 + i, open[i]);
    EXPECT_FALSE(allowed(10 + i)) << open[i];
  }
}

TEST_F(TerminalStaging, AnInstanceWithoutOperationsIsNeverSwept) {
  // With no rows at all the NOT EXISTS conditions hold; the leading EXISTS is what refuses here.
  EXPECT_FALSE(allowed(0));
  operation(1, 1, "SUCCEEDED");
  EXPECT_FALSE(allowed(0));  // another instance's operation does not count
  EXPECT_TRUE(allowed(1));
}

TEST_F(TerminalStaging, APendingProtectionOrABlockedNativeHeadHolds) {
  // A finished operation settles the operation conditions, leaving the verdict to the protection
  // and the head.
  operation(1, 0, "SUCCEEDED");
  const domain::ID inst = TestID(100), host = TestID(1);
  const domain::Decimal rev = *domain::NewDecimal(2);
  ASSERT_FALSE(journal::BeginLocalProtection(j_, ctx, inst, host, rev, TestDigest('a')));
  EXPECT_FALSE(allowed(0));
  ASSERT_FALSE(journal::CompleteLocalProtection(j_, ctx, inst, host, rev, TestDigest('a')));
  EXPECT_TRUE(allowed(0));  // a complete protection is no recovery

  ASSERT_FALSE(RawExec(j_, "INSERT INTO native_heads VALUES ('" + inst.String() + "', 1, X'7b7d', '" +
                               std::string(64, 'e') + "')"));
  EXPECT_FALSE(allowed(0));
  ASSERT_FALSE(RawExec(j_, "UPDATE native_heads SET blocked = 0"));
  EXPECT_TRUE(allowed(0));
}

TEST_F(TerminalStaging, RefusesAnInvalidID) {
  // Empty, no UUID, an upper-case hex digit, and version digit 4 where TestID has 7.
  for (const char* id : {"", "not-an-id", "0190A000-0000-7000-8000-000000000064",
                         "0190a000-0000-4000-8000-000000000064"}) {
    EXPECT_TRUE(testutil::IsInvalid(journal::TerminalStagingAllowed(j_, ctx, domain::ID(id)).error())) << id;
  }
}

}  // namespace
}  // namespace qb::modmanager::journal
