// Native event inventories: which events take one, the digest and totals
// they must prove, and the coverage of the frozen steps, the mutable scope
// quotas and the package results.
#include <gtest/gtest.h>

#include "modmanager/domain/errors.h"
#include "modmanager/persistence/journal/native_heads.h"
#include "modmanager/persistence/journal/native_run_test_util.h"
#include "modmanager/persistence/journal/native_steps.h"

namespace qb::modmanager::journal {
namespace {

using namespace testutil;

class NativeInventories : public testutil::NativeRunTest {
 protected:
  void SetUp() override {
    testutil::NativeRunTest::SetUp();
    withScope = true;
  }
};

TEST_F(NativeInventories, OnlyTheReportingEventsTakeOne) {
  const NativeInventory inv{std::vector{placed()}};
  EXPECT_TRUE(IsInvalid(record(sealed(event("START_INTENT", 1)), inv).error()));
  ASSERT_TRUE(record(sealed(event("START_INTENT", 1))));
  EXPECT_TRUE(IsInvalid(record(sealed(event("RECOVERY_NEEDED", 2)), inv).error()));
  EXPECT_TRUE(IsInvalid(record(sealed(event("ABORT_UNCHANGED", 2)), inv).error()));
  EXPECT_EQ(sqlite3("SELECT count(*) FROM native_event_outbox"), "1");
}

TEST_F(NativeInventories, TheVerifiedApplyMustCoverTheStepsAndScopes) {
  runToBound();
  ASSERT_FALSE(HasFatalFailure());
  hostcontrol::NativeApplicationEvent bare = event("APPLY_VERIFIED", 3);
  bare.Packages = verifiedPackages();
  EXPECT_TRUE(IsInvalid(record(reporting(bare, NativeInventory{std::vector{placed()}})).error()))
      << "no inventory given";

  NativeOutput stray = placed();
  stray.Target.Relative = "game/Mods/NativeMods/UE4SS/Mods/P/extra.dll";
  NativeOutput absentCode = placed();
  absentCode.ObservedSHA256.reset();
  absentCode.Object.reset();
  absentCode.SizeBytes = 0;
  const std::vector<std::pair<const char*, std::vector<NativeOutput>>> refused = {
      {"an extra file nothing expects", {placed(), stray}},
      {"the step's code file missing", {}},
      {"the code file absent", {absentCode}},
      {"code other than the step wrote", {placed('f')}},
      {"game-written data too deep", {placed(), gameWritten("a/b/c.ini")}},
      {"an extension the scope does not allow", {placed(), gameWritten("c.dll")}},
      {"more files than the scope allows", {placed(), gameWritten("a.ini"), gameWritten("b.ini")}},
      {"more bytes than the scope allows", {placed(), gameWritten("a.ini", 11)}},
  };
  for (const auto& [name, files] : refused) {
    const Error err = verifyWith(files);
    EXPECT_TRUE(IsConflict(err)) << name << ": " << err.Message();
  }

  // The totals count present files only.
  const std::vector<NativeOutput> files = {placed(), gameWritten("a/b.txt"), gameWritten("gone.ini", 0, false)};
  hostcontrol::NativeApplicationEvent e = event("APPLY_VERIFIED", 3);
  e.Packages = verifiedPackages();
  const NativeInventory inv{files};
  e = reporting(e, inv);
  hostcontrol::NativeApplicationEvent counted = e;
  counted.FileCount = *domain::NewDecimal(3);
  EXPECT_TRUE(IsConflict(record(sealed(counted), inv).error())) << "an absent file counted";
  counted = e;
  counted.ByteCount = *domain::NewDecimal(11);
  EXPECT_TRUE(IsConflict(record(sealed(counted), inv).error()));
  counted = e;
  counted.InventorySHA256 = TestDigest('9');
  EXPECT_TRUE(IsConflict(record(sealed(counted), inv).error()));
  EXPECT_EQ(sqlite3("SELECT count(*) FROM native_inventory"), "0");

  auto r = record(e, inv);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Event.FileCount.String(), "2");
  EXPECT_EQ(r->Event.ByteCount.String(), "10");
  // Stored in path order with the digest of its body.
  auto stored = journal::GetNativeInventory(j_, ctx, b, 3);
  ASSERT_TRUE(stored) << stored.error().Message();
  ASSERT_EQ(stored->Files->size(), 3u);
  EXPECT_EQ((*stored->Files)[0].Target.Relative.String(), std::string(testutil::kScopeRoot) + "/a/b.txt");
  EXPECT_EQ(storedSHA256("native_inventory", "event_seq = 3"),
            sqlite3("SELECT digest FROM native_inventory WHERE event_seq = 3"));
  EXPECT_EQ(sqlite3("SELECT json_array_length(body, '$.Files') FROM native_inventory"), "3");
}

TEST_F(NativeInventories, AStopMayReportWhatTheApplyLeft) {
  runToApplied();
  ASSERT_FALSE(HasFatalFailure());
  revokeAll();
  const domain::Digest applied = *journal::GetNativeApplication(j_, ctx, b)->InventorySHA256;
  // Its digest must be the applied one, and a given inventory covered.
  hostcontrol::NativeApplicationEvent stop = event("STOP_OBSERVED", 4);
  const NativeInventory changed{std::vector{placed('f')}};
  stop = reporting(stop, changed);
  EXPECT_TRUE(IsConflict(record(stop, changed).error())) << "another digest than the apply's";
  const NativeInventory same{std::vector{placed()}};
  stop = reporting(event("STOP_OBSERVED", 4), same);
  EXPECT_EQ(stop.InventorySHA256, applied);
  auto r = record(stop, same);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(sqlite3("SELECT group_concat(event_seq, ',') FROM native_inventory"), "3,4");
  EXPECT_EQ(*journal::LatestNativeInventory(j_, ctx, b), std::vector{placed()});
}

}  // namespace
}  // namespace qb::modmanager::journal
