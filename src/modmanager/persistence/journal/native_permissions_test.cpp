// Native permission plans and steps: the freeze and its checks, the stored
// form, the moves of the grant and the revocation in ordinal order, and the
// reads that verify every row.
#include <gtest/gtest.h>

#include "modmanager/domain/errors.h"
#include "modmanager/persistence/journal/native_heads.h"
#include "modmanager/persistence/journal/native_permissions.h"
#include "modmanager/persistence/journal/native_run_test_util.h"
#include "modmanager/persistence/journal/native_steps.h"

namespace qb::modmanager::journal {
namespace {

using managedpaths::NativeFact;
using managedpaths::NativePermissionPlan;
using namespace testutil;

class NativePermissionSteps : public testutil::NativeRunTest {
 protected:
  void SetUp() override {
    testutil::NativeRunTest::SetUp();
    ASSERT_TRUE(record(sealed(event("START_INTENT", 1))));
  }
  void freezeAll() {
    ASSERT_FALSE(journal::FreezeNativePermissions(j_, ctx, b, plan()));
    ASSERT_FALSE(journal::FreezeNativeSteps(j_, ctx, b, {step()}, TestDigest('7')));
  }
  std::vector<std::string> states() {
    std::vector<std::string> out;
    const managedpaths::NativePermissionRecord record = *journal::NativePermissions(j_, ctx, b);
    for (const auto& s : record.Steps) out.push_back(s.State);
    return out;
  }
  Error move(std::int64_t k, const char* from, const char* to, bool fact) {
    return journal::AdvanceNativePermission(j_, ctx, b, k, from, to, fact ? std::optional(fileFact()) : std::nullopt);
  }
};

TEST_F(NativePermissionSteps, FreezeStoresThePlanOnceWithPlannedSteps) {
  ASSERT_FALSE(journal::FreezeNativePermissions(j_, ctx, b, plan()));
  // The stored form, as the sqlite3 tool reads it.
  EXPECT_EQ(sqlite3("SELECT count(*), min(ordinal), max(ordinal) FROM native_permission_steps"), "3|1|3");
  EXPECT_EQ(sqlite3("SELECT DISTINCT CAST(body AS TEXT) FROM native_permission_steps"),
            R"({"State":"PLANNED","GrantFact":null,"RevokeFact":null,"Recovery":null})");
  EXPECT_EQ(storedSHA256("native_permission_plans", "1"), sqlite3("SELECT digest FROM native_permission_plans"));
  EXPECT_EQ(sqlite3("SELECT json_extract(body, '$.Snapshots[1].Before.Security.SDDL'),"
                    " json_type(body, '$.OutputRoots'), json_type(body, '$.CollisionSnapshots')"
                    " FROM native_permission_plans"),
            "O:0G:0D:P(u::rw-)||");
  const journal::NativeApplication app = *journal::GetNativeApplication(j_, ctx, b);
  EXPECT_EQ(app.PermissionSHA256->String(), sqlite3("SELECT digest FROM native_permission_plans"));

  // Read back whole; the same plan again writes nothing, another one is
  // refused, and so is any plan once the file steps are frozen.
  auto record = journal::NativePermissions(j_, ctx, b);
  ASSERT_TRUE(record) << record.error().Message();
  EXPECT_EQ(*json::Marshal(record->Plan), *json::Marshal(plan()));
  EXPECT_EQ(record->Steps.size(), 3u);
  ASSERT_FALSE(journal::FreezeNativePermissions(j_, ctx, b, plan()));
  NativePermissionPlan changed = plan();
  changed.GameSID = "S-1-22-1-60002";
  EXPECT_TRUE(IsConflict(journal::FreezeNativePermissions(j_, ctx, b, changed)));
  ASSERT_FALSE(journal::FreezeNativeSteps(j_, ctx, b, {step()}, TestDigest('7')));
  const journal::NativeApplication frozen = *journal::GetNativeApplication(j_, ctx, b);
  EXPECT_EQ(frozen.PermissionSHA256, app.PermissionSHA256);
  ASSERT_FALSE(journal::FreezeNativePermissions(j_, ctx, b, plan())) << "the same plan after the steps";
}

TEST_F(NativePermissionSteps, AFirstFreezeAfterTheFileStepsIsRefused) {
  ASSERT_FALSE(journal::FreezeNativeSteps(j_, ctx, b, {step()}, TestDigest('7')));
  EXPECT_TRUE(IsConflict(journal::FreezeNativePermissions(j_, ctx, b, plan())));
  EXPECT_TRUE(Is(journal::NativePermissions(j_, ctx, b).error(), sqlite::ErrNoRows));
}

TEST_F(NativePermissionSteps, BadPlansAreRefusedBeforeAnythingIsRead) {
  using Edit = std::function<void(NativePermissionPlan&)>;
  const std::string backup = "native/" + b.ApplicationID.String() + "/000002.bin";
  const std::vector<std::pair<const char*, Edit>> cases = {
      {"equal SIDs", [](auto& p) { p.GameSID = p.ServiceSID; }},
      {"a SID of 185 bytes", [](auto& p) { p.ServiceSID = std::string(185, 'S'); }},
      {"snapshots out of path order", [](auto& p) { std::swap(p.Snapshots[1], p.Snapshots[2]); }},
      {"a path snapshotted twice", [](auto& p) { p.Snapshots[2] = p.Snapshots[1]; }},
      {"another application's snapshot", [](auto& p) { p.Snapshots[2].ApplicationID = testutil::TestID(999); }},
      {"a target outside the output roots", [](auto& p) { p.Snapshots[2].Target.Relative = "game/Mods/x.ini"; }},
      {"a file without its backup", [](auto& p) { p.Snapshots[1].Backup.reset(); }},
      {"a backup of another application",
       [](auto& p) { p.Snapshots[1].Backup = ManagedPath{"MOD_JOURNAL", "native/other/000002.bin"}; }},
      {"a backup outside the journal root", [&](auto& p) { p.Snapshots[1].Backup->Root = "TEMPORARY"; }},
      {"a file ID of 0", [](auto& p) { p.Snapshots[1].Before.FileID = 0; }},
      {"a negative size", [](auto& p) { p.Snapshots[1].Before.Size = -1; }},
      {"a file without digest", [](auto& p) { p.Snapshots[1].Before.SHA256 = domain::Digest(); }},
      {"an absent target with a size", [](auto& p) { p.Snapshots[2].Before.Size = 1; }},
      {"an absent target with a backup",
       [&](auto& p) { p.Snapshots[2].Backup = ManagedPath{"MOD_JOURNAL", backup}; }},
      {"a directory with a size", [](auto& p) { p.Snapshots[0].Before.Size = 4096; }},
      {"a listed directory without snapshot",
       [](auto& p) { p.Directories->push_back({"INSTALL", "game/Mods/NativeMods/UE4SS/Mods"}); }},
      {"an existing directory that is not listed", [](auto& p) { p.Directories.reset(); }},
      {"an empty SDDL", [](auto& p) { p.Snapshots[0].Before.Security.SDDL.clear(); }},
  };
  for (const auto& [name, edit] : cases) {
    NativePermissionPlan p = plan();
    edit(p);
    const Error err = journal::FreezeNativePermissions(j_, ctx, b, p);
    EXPECT_TRUE(IsInvalid(err)) << name << ": " << err.Message();
  }
  // An extra output root on a protected path is the output roots' own
  // refusal.
  NativePermissionPlan p = plan();
  p.OutputRoots = {{"INSTALL", "game/Pal/Binaries"}};
  EXPECT_TRUE(domain::HasCode(journal::FreezeNativePermissions(j_, ctx, b, p), domain::CodeFileConflict));
  EXPECT_EQ(sqlite3("SELECT count(*) FROM native_permission_plans"), "0");

  // An empty plan freezes without steps.
  p = plan();
  p.Snapshots.clear();
  p.Directories.reset();
  ASSERT_FALSE(journal::FreezeNativePermissions(j_, ctx, b, p));
  EXPECT_EQ(sqlite3("SELECT count(*) FROM native_permission_steps"), "0");
  EXPECT_TRUE(journal::NativePermissions(j_, ctx, b)->Steps.empty());
}

TEST_F(NativePermissionSteps, GrantsRunUpAndRevocationsDownTheOrdinals) {
  ASSERT_FALSE(journal::FreezeNativePermissions(j_, ctx, b, plan()));
  EXPECT_TRUE(IsConflict(move(1, "PLANNED", "INTENT", true))) << "the file steps are not frozen";
  ASSERT_FALSE(journal::FreezeNativeSteps(j_, ctx, b, {step()}, TestDigest('7')));

  EXPECT_TRUE(IsInvalid(move(1, "INTENT", "PLANNED", false)));
  EXPECT_TRUE(IsInvalid(move(0, "PLANNED", "INTENT", true)));
  EXPECT_TRUE(IsInvalid(move(100001, "PLANNED", "INTENT", true)));
  EXPECT_TRUE(IsConflict(move(1, "PLANNED", "INTENT", false))) << "INTENT without a fact";
  EXPECT_TRUE(IsConflict(move(1, "INTENT", "GRANTED", false))) << "from a state the step is not in";
  EXPECT_TRUE(IsConflict(move(1, "PLANNED", "REVOKED", false)));
  ASSERT_FALSE(move(1, "PLANNED", "INTENT", true));
  EXPECT_TRUE(IsConflict(move(2, "PLANNED", "INTENT", true))) << "step 1 is only INTENT";
  EXPECT_TRUE(IsConflict(move(1, "INTENT", "GRANTED", true))) << "GRANTED with a fact";
  ASSERT_FALSE(move(1, "INTENT", "GRANTED", false));
  ASSERT_FALSE(move(2, "PLANNED", "INTENT", true));
  EXPECT_EQ(states(), (std::vector<std::string>{"GRANTED", "INTENT", "PLANNED"}));
  EXPECT_EQ(journal::NativePermissions(j_, ctx, b)->Steps[1].GrantFact, fileFact());
  EXPECT_EQ(sqlite3("SELECT json_extract(body, '$.State'), json_extract(body, '$.GrantFact.FileID')"
                    " FROM native_permission_steps WHERE ordinal = 2"),
            "INTENT|12");

  // The grant broke off: revocation from the top, PLANNED and INTENT too.
  EXPECT_TRUE(IsConflict(move(1, "GRANTED", "REVOKE_INTENT", true))) << "step 2 is not revoked";
  ASSERT_FALSE(move(3, "PLANNED", "REVOKE_INTENT", true));
  ASSERT_FALSE(move(3, "REVOKE_INTENT", "REVOKED", false));
  ASSERT_FALSE(move(2, "INTENT", "REVOKE_INTENT", true));
  EXPECT_TRUE(IsConflict(move(2, "REVOKE_INTENT", "REVOKED", true))) << "REVOKED with a fact";
  ASSERT_FALSE(move(2, "REVOKE_INTENT", "REVOKED", false));
  EXPECT_TRUE(IsConflict(move(2, "REVOKE_INTENT", "REVOKED", false))) << "a repeat";
  ASSERT_FALSE(move(1, "GRANTED", "REVOKE_INTENT", true));
  EXPECT_EQ(states(), (std::vector<std::string>{"REVOKE_INTENT", "REVOKED", "REVOKED"}));

  // A restore record freezes every move of the application.
  ASSERT_FALSE(journal::BeginNativeRestore(j_, ctx, b, 3, managedpaths::NativeFact{}));
  EXPECT_TRUE(IsConflict(move(1, "REVOKE_INTENT", "REVOKED", false)));
}

TEST_F(NativePermissionSteps, ReadsVerifyEveryRow) {
  freezeAll();
  ASSERT_TRUE(journal::NativePermissions(j_, ctx, b));
  ASSERT_FALSE(RawExec(j_, "UPDATE native_permission_steps SET body = CAST(replace(CAST(body AS TEXT), 'PLANNED',"
                           " 'GRANTED') AS BLOB) WHERE ordinal = 2"));
  EXPECT_TRUE(IsConflict(journal::NativePermissions(j_, ctx, b).error())) << "a body that no longer fits its digest";
  EXPECT_TRUE(IsConflict(move(2, "GRANTED", "REVOKE_INTENT", true)));
  ASSERT_FALSE(RawExec(j_, "DELETE FROM native_permission_steps WHERE ordinal = 2"));
  EXPECT_TRUE(IsConflict(journal::NativePermissions(j_, ctx, b).error())) << "a missing step";
  EXPECT_TRUE(Is(move(2, "PLANNED", "INTENT", true), sqlite::ErrNoRows));
}

}  // namespace
}  // namespace qb::modmanager::journal
