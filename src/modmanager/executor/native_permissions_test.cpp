/*
 * Runs NativePermissions and NativeRecovery against a temporary directory tree with real access
 * lists, the game's user id 60001 and an in-memory journal. A typical test snapshots the
 * registered targets, freezes the snapshots as the plan, grants the game access, then revokes that
 * access or restores the tree. The journal keeps one state per target, and its fault hook makes a
 * chosen state change fail, which stands for a loss of power between a change on disk and its
 * record. Snapshots have to be taken before Freeze, and Freeze has to succeed before Grant,
 * because the later calls work from the frozen plan.
 */
#include "modmanager/executor/native_permissions.h"

#include <map>

#include "modmanager/executor/native_test_fixture.h"

namespace qb::modmanager::executor {
namespace {

using namespace nativetest;
using domain::CodeOperationConflict;
using domain::CodeRecoveryRequired;

// A package P with its folder, its Info.json, a writable data scope, a
// registered folder Q the run creates, and a registered file it never
// writes.
class NativePermissionsTest : public NativeFilesTest {
 protected:
  const std::string info = "game/Mods/ManagedMods/P/Info.json";
  const std::string absentFile = "game/Mods/ManagedMods/P/later.json";
  const std::string made = "game/Mods/ManagedMods/Q";

  void SetUp() override {
    NativeFilesTest::SetUp();
    mkdirs(kData);
    put(info, "{\"v\":1}");
    // User 60001 needs execute on the temporary root to reach anything below it. Without this
    // entry its writes would fail for want of passage, and the later check that a revoked write
    // fails would prove nothing.
    ASSERT_EQ(test::RunCommand("setfacl -m u:60001:x " + tmp.path().string()).first, 0);
    NativeFileOptions o = scoped();
    o.Directories.push_back(install("game/Mods/ManagedMods/P"));
    o.Directories.push_back(install(made));
    o.Files = {install(info), install(absentFile)};
    files = port(o);
    ASSERT_TRUE(files);
    auto p = NativePermissions::New(files.get(), &journal, binding());
    ASSERT_TRUE(p) << p.error().Message();
    permissions = std::move(*p);
  }

  // Ordinals count from 1 in the order RegisteredTargets yields. A snapshot that fails is reported
  // and left out, so the list may be short but holds no unusable element.
  std::vector<managedpaths::NativeSnapshot> snapshots() {
    std::vector<managedpaths::NativeSnapshot> out;
    std::int64_t ordinal = 1;
    for (const auto& [target, directory] : files->RegisteredTargets()) {
      auto s = files->Snapshot(ctx, target, ordinal++);
      EXPECT_TRUE(s) << target.Relative.String() << ": " << s.error().Message();
      if (s) out.push_back(*s);
    }
    return out;
  }

  // The declaration order matters: members are destroyed in reverse, so permissions goes before
  // the journal and the files it was given as plain pointers.
  std::unique_ptr<NativeFiles> files;
  memoryJournal journal;
  std::unique_ptr<NativePermissions> permissions;
};

TEST_F(NativePermissionsTest, TargetsMustHangFromAnOutputRootThroughRegisteredFolders) {
  NativeFileOptions o = base();
  // Only the file is registered, not the folder P that holds it, so the chain of registered
  // folders up to the output root is broken.
  o.Files = {install("game/Mods/ManagedMods/P/Info.json")};
  auto loose = port(o);
  ASSERT_TRUE(loose);
  EXPECT_TRUE(HasCode(NativePermissions::New(loose.get(), &journal, binding()).error(), CodeFileConflict));
  // Everything but the ApplicationID agrees with the file port, so the refusal can only come from
  // that mismatch.
  auto other = binding();
  other.ApplicationID = "01890a5d-ac96-774b-bcce-b302099a8099";
  EXPECT_TRUE(HasCode(NativePermissions::New(files.get(), &journal, other).error(), CodeInvalidInput));
  EXPECT_TRUE(HasCode(NativePermissions::New(files.get(), nullptr, binding()).error(), CodeInvalidInput));
}

TEST_F(NativePermissionsTest, APlanIsFrozenOnceAndOnlyWhenItMatchesTheDisk) {
  std::vector<managedpaths::NativeSnapshot> all = snapshots();
  // A plan that lacks one registered target is refused, here the first one.
  std::vector<managedpaths::NativeSnapshot> fewer(all.begin() + 1, all.end());
  EXPECT_TRUE(HasCode(permissions->Freeze(ctx, fewer), CodeFileConflict));
  // The count stays right while one target appears twice and another is missing, so comparing
  // sizes alone would not catch it.
  std::vector<managedpaths::NativeSnapshot> twice = all;
  twice[1] = twice[0];
  EXPECT_TRUE(HasCode(permissions->Freeze(ctx, twice), CodeFileConflict));
  // Only the recorded security text of one existing object is altered. The disk is untouched, so
  // Freeze has to compare security with the disk as well as the set of targets.
  std::vector<managedpaths::NativeSnapshot> otherSecurity = all;
  for (auto& s : otherSecurity) {
    if (s.Before.Exists) {
      s.Before.Security.SDDL += "x";
      break;
    }
  }
  EXPECT_TRUE(HasCode(permissions->Freeze(ctx, otherSecurity), CodeFileConflict));
  // None of the three refused plans may have reached the journal, otherwise the valid one below
  // would clash with it.
  EXPECT_FALSE(journal.frozen);
  ASSERT_FALSE(permissions->Freeze(ctx, all));
  // Freezing the identical plan again succeeds, so a caller that lost the first answer can repeat
  // the call.
  ASSERT_FALSE(permissions->Freeze(ctx, all));
  // The seven targets include the two that do not exist yet, later.json and Q.
  EXPECT_EQ(journal.plan.Snapshots.size(), 7u);
  EXPECT_TRUE(std::is_sorted(journal.plan.Snapshots.begin(), journal.plan.Snapshots.end(),
                             [](const managedpaths::NativeSnapshot& a, const managedpaths::NativeSnapshot& b) {
                               return a.Target.Relative.String() < b.Target.Relative.String();
                             }));
  // Another plan for the same application.
  put(info, "{\"v\":2}");
  // The snapshot of Info.json is brought up to date, so this plan agrees with the disk again. What
  // refuses it is the plan already frozen, hence an operation conflict and not a file conflict.
  std::vector<managedpaths::NativeSnapshot> changed = all;
  for (auto& s : changed) {
    if (s.Target.Relative.String() == info) s.Before = *files->Facts(ctx, s.Target);
  }
  EXPECT_TRUE(HasCode(permissions->Freeze(ctx, changed), CodeOperationConflict));
}

TEST_F(NativePermissionsTest, GrantAndRevokeBracketEveryChangeAndGameWrittenObjectsAreRevokedToo) {
  ASSERT_FALSE(permissions->Freeze(ctx, snapshots()));
  ASSERT_FALSE(permissions->Grant(ctx));
  // Each target reaches GRANTED, the absent file included, although there is no object whose
  // access could change.
  EXPECT_EQ(journal.states(), std::vector<std::string>(7, "GRANTED"));
  EXPECT_TRUE(stdfs::is_directory(at(made)));  // an absent registered folder is made and granted
  EXPECT_NE(getfacl(at(made)).find("user:60001:rwx\n"), std::string::npos);
  EXPECT_NE(getfacl(at(kData)).find("user:60001:rwx\n"), std::string::npos);
  // Unlike the absent folder, an absent file is not created by the grant; only its step advances.
  EXPECT_FALSE(stdfs::exists(at(absentFile)));
  ASSERT_FALSE(permissions->Grant(ctx));  // everything granted: nothing to do

  // The game writes a folder with a file in its scope.
  const std::string dir = at(kData).string() + "/saves";
  // The commands run as the game's user with its own group and no supplementary ones, so the
  // access granted to user 60001 is what lets them write. The folder and the file end up owned by
  // the game and are not registered targets.
  auto [rc, out] = test::RunCommand("setpriv --reuid 60001 --regid 60001 --clear-groups sh -c 'mkdir " + dir +
                                    " && echo 1 > " + dir + "/slot.txt'");
  ASSERT_EQ(rc, 0) << out;
  ASSERT_FALSE(permissions->RevokeAfterStop(ctx));
  // The two dynamic objects are the folder saves and slot.txt in it. They have no step in the
  // plan, which is why the journal still shows seven states.
  EXPECT_EQ(permissions->LastRevokedDynamicCount(), 2);
  EXPECT_EQ(journal.states(), std::vector<std::string>(7, "REVOKED"));
  // The revoked list names the game with r-x for folders and files alike, and has no default
  // entries, so nothing created later inherits access. The named entry also shows that the game no
  // longer owns saves and slot.txt: for an object it owned, its rights would stand in the owner
  // entry.
  for (const std::string& p : {at(kData).string(), at(made).string(), dir, dir + "/slot.txt"}) {
    const std::string acl = getfacl(p);
    EXPECT_NE(acl.find("user:60001:r-x\n"), std::string::npos) << p << "\n" << acl;
    EXPECT_EQ(acl.find("default:"), std::string::npos) << p << "\n" << acl;
  }
  // The access list is also tried in practice: the same user that wrote slot.txt a moment ago must
  // now be refused.
  auto [rc2, out2] =
      test::RunCommand("setpriv --reuid 60001 --regid 60001 --clear-groups sh -c 'echo 2 > " + dir + "/slot.txt'");
  EXPECT_NE(rc2, 0) << out2;
  // All revoked: only the children are revoked again.
  ASSERT_FALSE(permissions->RevokeAfterStop(ctx));
  EXPECT_EQ(permissions->LastRevokedDynamicCount(), 2);
}

TEST_F(NativePermissionsTest, AnInterruptedGrantNeedsRecoveryAndAnInterruptedRevokeFinishes) {
  ASSERT_FALSE(permissions->Freeze(ctx, snapshots()));
  // The hook is asked about each state change with its ordinal and the state it moves to. Here the
  // third step has recorded its INTENT and then fails to record GRANTED.
  journal.fault = [](std::int64_t ordinal, std::string_view to) {
    return ordinal == 3 && to == managedpaths::kPermissionGranted ? Error::New("power lost") : Error();
  };
  EXPECT_TRUE(permissions->Grant(ctx));
  journal.fault = nullptr;
  // Steps 1 and 2 are done, step 3 is left at INTENT, and the grant stopped there, so steps 4 to 7
  // were never begun.
  EXPECT_EQ(journal.states(),
            (std::vector<std::string>{"GRANTED", "GRANTED", "INTENT", "PLANNED", "PLANNED", "PLANNED", "PLANNED"}));
  // An open INTENT leaves it unknown whether the change reached the disk, so a second grant
  // refuses and starts no further step; step 4 is still PLANNED.
  EXPECT_TRUE(HasCode(permissions->Grant(ctx), CodeRecoveryRequired));
  EXPECT_EQ(journal.states()[3], "PLANNED");

  // The revoke takes every step, PLANNED and INTENT ones included; a loss
  // between the change and its record is finished by the next call.
  journal.fault = [](std::int64_t ordinal, std::string_view to) {
    // Now the second step is revoked on disk but its REVOKED record is lost, which leaves it at
    // REVOKE_INTENT. The next call has to accept the object as already revoked.
    return ordinal == 2 && to == managedpaths::kPermissionRevoked ? Error::New("power lost") : Error();
  };
  EXPECT_TRUE(permissions->RevokeAfterStop(ctx));
  journal.fault = nullptr;
  EXPECT_EQ(journal.states()[1], "REVOKE_INTENT");
  ASSERT_FALSE(permissions->RevokeAfterStop(ctx));
  EXPECT_EQ(journal.states(), std::vector<std::string>(7, "REVOKED"));
}

TEST_F(NativePermissionsTest, ARevokeRefusesAnObjectChangedAfterItsIntent) {
  ASSERT_FALSE(permissions->Freeze(ctx, snapshots()));
  ASSERT_FALSE(permissions->Grant(ctx));
  // The last ordinal is the data scope folder (sorted by path): it gets its
  // intent, then the game writes into a registered file's place.
  journal.fault = [](std::int64_t ordinal, std::string_view to) {
    return ordinal == 1 && to == managedpaths::kPermissionRevoked ? Error::New("power lost") : Error();
  };
  EXPECT_TRUE(permissions->RevokeAfterStop(ctx));
  journal.fault = nullptr;
  const auto& plan = journal.plan;
  // Ordinals count from 1 and the vector from 0, so the step interrupted at ordinal 1 belongs to
  // Snapshots[0]. This confirms it is the folder altered next.
  EXPECT_EQ(plan.Snapshots[0].Target.Relative.String(), kManaged);
  // The outside change gives the game rwx again but without the default list a granted folder
  // carries. The folder then matches neither its granted nor its revoked form, so the revoke
  // refuses it instead of overwriting it.
  ASSERT_EQ(test::RunCommand("setfacl -m u:60001:rwx " + at(kManaged).string()).first, 0);
  EXPECT_TRUE(HasCode(permissions->RevokeAfterStop(ctx), CodeFileConflict));
}

TEST_F(NativePermissionsTest, ScopesWithoutWritesKeepTheirSecurityAndCleanedFoldersStayGone) {
  for (bool cleanup : {false, true}) {
    SCOPED_TRACE(cleanup ? "cleanup on apply" : "read-only");
    // Each pass freezes a different plan under the same binding, so it needs its own journal; a
    // shared one would refuse the second plan.
    memoryJournal fresh;
    NativeFileOptions o = scoped();
    o.MutableScopes[0].Writable = false;
    o.MutableScopes[0].CleanupOnApply = cleanup;
    o.Directories.push_back(install("game/Mods/ManagedMods/P"));
    o.Directories.push_back(install(std::string(kData) + "/cache"));
    o.Files = {install(std::string(kData) + "/keep.txt"), install(info)};
    mkdirs(std::string(kData) + "/cache");
    put(std::string(kData) + "/keep.txt", "k");
    auto p = port(o);
    ASSERT_TRUE(p);
    auto perms = NativePermissions::New(p.get(), &fresh, binding());
    ASSERT_TRUE(perms);
    std::vector<managedpaths::NativeSnapshot> taken;
    // The passes number their snapshots from 10 and from 20, so their ordinals stay apart for up
    // to ten targets.
    std::int64_t ordinal = cleanup ? 20 : 10;
    for (const auto& [target, directory] : p->RegisteredTargets()) taken.push_back(*p->Snapshot(ctx, target, ordinal++));
    ASSERT_FALSE((*perms)->Freeze(ctx, taken));
    // The clean-up before the launch removed the registered folder.
    if (cleanup) stdfs::remove(at(std::string(kData) + "/cache"));
    const std::string keepBefore = getfacl(at(std::string(kData) + "/keep.txt"));
    const std::string dataBefore = getfacl(at(kData));
    Error granted = (*perms)->Grant(ctx);
    ASSERT_FALSE(granted) << granted.Message() << " " << diagnosticTag(granted);
    // A step is recorded as GRANTED even when its object keeps its security or has been removed,
    // so the later revoke finds no unfinished step.
    EXPECT_EQ(fresh.states(), std::vector<std::string>(taken.size(), "GRANTED"));
    // A scope cleaned before each launch is the game's to write, all but
    // what the clean-up removed.
    EXPECT_EQ(getfacl(at(std::string(kData) + "/keep.txt")) == keepBefore, !cleanup);
    EXPECT_EQ(getfacl(at(kData)) == dataBefore, !cleanup);
    // The folder was recorded as present, so the grant does not make it again, unlike Q in the
    // fixture, which was recorded absent.
    EXPECT_EQ(stdfs::exists(at(std::string(kData) + "/cache")), !cleanup);
    EXPECT_NE(getfacl(at(kManaged)).find("user:60001:rwx\n"), std::string::npos);  // outside the scope: granted
    ASSERT_FALSE((*perms)->RevokeAfterStop(ctx));
    // The scope is emptied so the second pass starts without the first one's files and revoked
    // lists.
    stdfs::remove_all(at(kData));
    mkdirs(kData);
  }
}

TEST(NativePermissionPlan, TheStoredFormLeavesOutWhatIsEmpty) {
  managedpaths::NativePermissionPlan plan;
  plan.ServiceSID = "S-1-22-1-0";
  plan.GameSID = "S-1-22-1-60001";
  // Unset scopes and collisions leave no key at all, while Directories is written as null and
  // Snapshots as an empty list. Stored plans depend on these exact forms.
  EXPECT_EQ(*json::Marshal(plan), "{\"ServiceSID\":\"S-1-22-1-0\",\"GameSID\":\"S-1-22-1-60001\",\"Directories\":null,"
                                  "\"Snapshots\":[]}");
  managedpaths::NativePermissionStep step{std::string(managedpaths::kPermissionPlanned), {}, {}, {}};
  EXPECT_EQ(*json::Marshal(step), "{\"State\":\"PLANNED\",\"GrantFact\":null,\"RevokeFact\":null,\"Recovery\":null}");
  // A restore step that is present but blank must survive the round trip as present, because
  // recovery treats a begun step differently from one that has none.
  step.Recovery = managedpaths::NativeRestoreStep{};
  managedpaths::NativePermissionStep back;
  ASSERT_FALSE(domain::DecodeJSON(*json::Marshal(step), &back));
  EXPECT_EQ(back, step);
}

class NativeRecoveryTest : public NativePermissionsTest {};

TEST_F(NativeRecoveryTest, ARunIsTakenBackAndARepeatedRestoreChangesNothing) {
  const std::vector<managedpaths::NativeSnapshot> taken = snapshots();
  ASSERT_FALSE(permissions->Freeze(ctx, taken));
  ASSERT_FALSE(permissions->Grant(ctx));
  // The run: the package's file rewritten, the registered folder Q (made
  // by the grant) filled, a game file in the scope, a crash dump.
  put(info, "{\"v\":\"changed by the run\"}");
  put(std::string(kData) + "/new.txt", "game");
  put(std::string(kUE4SS) + "/crash_1.dmp", "dump");
  auto recovery = NativeRecovery::New(files.get(), &journal, binding());
  ASSERT_TRUE(recovery);
  // No revoke came first: the restore starts from steps that are still GRANTED.
  auto entries = (*recovery)->Restore(ctx);
  ASSERT_TRUE(entries) << entries.error().Message();
  EXPECT_EQ(slurp(at(info)), "{\"v\":1}");
  EXPECT_FALSE(stdfs::exists(at(std::string(kData) + "/new.txt")));
  EXPECT_FALSE(stdfs::exists(at(std::string(kUE4SS) + "/crash_1.dmp")));
  EXPECT_FALSE(stdfs::exists(at(made)));  // recorded absent before the run
  // Every target, the two recorded absent with the zero fact.
  ASSERT_EQ(entries->size(), taken.size());
  for (const auto& step : journal.steps) {
    ASSERT_TRUE(step.Recovery && step.Recovery->After);
  }
  EXPECT_EQ(journal.completes, 7);
  // The security went back with the content: the game reads, never writes.
  EXPECT_NE(getfacl(at(kData)).find("user:60001:r-x\n"), std::string::npos);

  auto again = (*recovery)->Restore(ctx);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, *entries);
  // The count of complete records has not moved, so the second call only compared the finished
  // steps with the disk.
  EXPECT_EQ(journal.completes, 7);
}

TEST_F(NativeRecoveryTest, ALossBetweenTheRestoreAndItsRecordIsCompletedAndATamperedBackupIsRefused) {
  const std::vector<managedpaths::NativeSnapshot> taken = snapshots();
  ASSERT_FALSE(permissions->Freeze(ctx, taken));
  ASSERT_FALSE(permissions->Grant(ctx));
  put(info, "{\"v\":3}");
  auto recovery = NativeRecovery::New(files.get(), &journal, binding());
  ASSERT_TRUE(recovery);
  // Ordinal 3 is the package's Info.json (targets sorted by path).
  ASSERT_EQ(journal.plan.Snapshots[2].Target.Relative.String(), info);
  // Steps are restored from the last ordinal down, so 7 to 4 are complete when ordinal 3 loses its
  // record, and 2 and 1 have not begun.
  journal.fault = [](std::int64_t ordinal, std::string_view to) {
    return ordinal == 3 && to == "COMPLETE" ? Error::New("power lost") : Error();
  };
  auto lost = (*recovery)->Restore(ctx);
  ASSERT_FALSE(lost);
  EXPECT_TRUE(HasCode(lost.error(), CodeRecoveryRequired));
  journal.fault = nullptr;
  EXPECT_EQ(slurp(at(info)), "{\"v\":1}");  // restored, its record lost
  auto finished = (*recovery)->Restore(ctx);
  ASSERT_TRUE(finished) << finished.error().Message();

  // A second application run whose backup was tampered with.
  for (auto& entry : stdfs::recursive_directory_iterator(tmp.path() / "journal" / "native")) {
    // The backup is found by its content. The replacement has the same length, seven bytes, so a
    // check of size alone would not notice it.
    if (entry.is_regular_file() && slurp(entry.path()) == "{\"v\":1}") {
      std::ofstream(entry.path(), std::ios::binary | std::ios::trunc) << "{\"v\":9}";
    }
  }
  // Clearing the recovery part makes each step look not yet begun, while the frozen plan and the
  // backups stay, so the next call has to read the altered backup.
  for (auto& step : journal.steps) step.Recovery.reset();
  put(info, "{\"v\":4}");
  auto refused = (*recovery)->Restore(ctx);
  ASSERT_FALSE(refused);
  // Both codes are present because Restore joins the recovery code to the cause, and the file
  // still holds the run's content, so the refusal came before any overwrite.
  EXPECT_TRUE(HasCode(refused.error(), CodeRecoveryRequired));
  EXPECT_TRUE(HasCode(refused.error(), CodeFileConflict));
  EXPECT_EQ(slurp(at(info)), "{\"v\":4}");
}

}  // namespace
}  // namespace qb::modmanager::executor
