// Native restoration: the begun and completed stages of each target's
// restore on its permission step, their replays, and what a completion must
// show to count as restored.
#include <gtest/gtest.h>

#include "modmanager/domain/errors.h"
#include "modmanager/persistence/journal/native_permissions.h"
#include "modmanager/persistence/journal/native_run_test_util.h"

namespace qb::modmanager::journal {
namespace {

using managedpaths::NativeFact;
using namespace testutil;

class NativeRestoration : public testutil::NativeRunTest {
 protected:
  void SetUp() override {
    testutil::NativeRunTest::SetUp();
    startAndFreeze();
  }
  std::string recovery(std::int64_t k) {
    return sqlite3("SELECT json_extract(body, '$.Recovery') FROM native_permission_steps WHERE ordinal = " +
                   std::to_string(k));
  }
};

TEST_F(NativeRestoration, EachStageIsRecordedOnceAndRepeatedUnwritten) {
  const NativeFact found = fileFact('9');  // what the run left at the loader's list
  EXPECT_TRUE(IsConflict(journal::CompleteNativeRestore(j_, ctx, b, 2, fileFact()))) << "completing before beginning";
  ASSERT_FALSE(journal::BeginNativeRestore(j_, ctx, b, 2, found));
  const std::string begun = sqlite3("SELECT digest FROM native_permission_steps WHERE ordinal = 2");
  ASSERT_FALSE(journal::BeginNativeRestore(j_, ctx, b, 2, found));
  EXPECT_EQ(sqlite3("SELECT digest FROM native_permission_steps WHERE ordinal = 2"), begun);
  EXPECT_TRUE(IsConflict(journal::BeginNativeRestore(j_, ctx, b, 2, fileFact('8')))) << "begun with another fact";
  EXPECT_EQ(sqlite3("SELECT json_extract(body, '$.Recovery.Before.SHA256'), json_type(body, '$.Recovery.After'),"
                    " json_extract(body, '$.State') FROM native_permission_steps WHERE ordinal = 2"),
            std::string(64, '9') + "|null|PLANNED");

  // Put back as a new file object: another file ID, the same content and
  // security.
  NativeFact back = fileFact();
  back.FileID = 77;
  NativeFact otherSecurity = back;
  otherSecurity.Security.SDDL = "O:0G:0D:P(u::rwx)";
  EXPECT_TRUE(IsConflict(journal::CompleteNativeRestore(j_, ctx, b, 2, otherSecurity)));
  NativeFact noID = back;
  noID.FileID = 0;
  EXPECT_TRUE(IsConflict(journal::CompleteNativeRestore(j_, ctx, b, 2, noID)));
  ASSERT_FALSE(journal::CompleteNativeRestore(j_, ctx, b, 2, back));
  ASSERT_FALSE(journal::CompleteNativeRestore(j_, ctx, b, 2, back));
  NativeFact again = back;
  again.FileID = 78;
  EXPECT_TRUE(IsConflict(journal::CompleteNativeRestore(j_, ctx, b, 2, again))) << "completed with another valid fact";
  EXPECT_TRUE(IsConflict(journal::BeginNativeRestore(j_, ctx, b, 2, found))) << "beginning after completion";
  EXPECT_EQ(journal::NativePermissions(j_, ctx, b)->Steps[1].Recovery->After, back);
}

TEST_F(NativeRestoration, AnAbsentTargetIsRestoredOnlyByTheZeroFact) {
  ASSERT_FALSE(journal::BeginNativeRestore(j_, ctx, b, 3, fileFact()));
  EXPECT_TRUE(IsConflict(journal::CompleteNativeRestore(j_, ctx, b, 3, fileFact())));
  ASSERT_FALSE(journal::CompleteNativeRestore(j_, ctx, b, 3, NativeFact{}));
  EXPECT_EQ(recovery(3).find(R"("After":{"Exists":false)") != std::string::npos, true) << recovery(3);
}

TEST_F(NativeRestoration, OrdinalsAndStatesAreChecked) {
  EXPECT_TRUE(IsInvalid(journal::BeginNativeRestore(j_, ctx, b, 0, NativeFact{})));
  EXPECT_TRUE(IsInvalid(journal::BeginNativeRestore(j_, ctx, b, 100001, NativeFact{})));
  EXPECT_TRUE(IsConflict(journal::BeginNativeRestore(j_, ctx, b, 4, NativeFact{}))) << "beyond the plan";
  modwire::NativeApplicationBinding other = b;
  other.AuthorizationRevision = *domain::NewDecimal(9);
  EXPECT_TRUE(IsConflict(journal::BeginNativeRestore(j_, ctx, other, 1, NativeFact{})));
  ASSERT_TRUE(record(sealed(event("ABORT_UNCHANGED", 2))));
  EXPECT_TRUE(IsConflict(journal::BeginNativeRestore(j_, ctx, b, 1, NativeFact{}))) << "a stopped application";
}

}  // namespace
}  // namespace qb::modmanager::journal
