/*
 * Drives the native mod runtime over an install tree in a temporary folder, with simple journals
 * and switchable host callbacks in place of the real game host. The fixture keeps the layout,
 * baseline and journals as fields, and build() turns their current values into a runtime, so a
 * test edits them first and builds afterwards. A full run goes in a fixed order: freeze the
 * snapshots, grant, let the game write, observe, revoke, restore. The later fixture puts the wider
 * run object on the same install and journal, and there the run freezes its own plan. The
 * remaining tests check pure rules with hand-made values.
 */
#include "desktop/service/localmods/local_mod_native_runtime.h"
#include "desktop/service/localmods/local_mod_native_run.h"
#include "base/sqlite/sqlite.h"

#include <gtest/gtest.h>

#include "modmanager/executor/file_errors.h"
#include "modmanager/executor/native_test_fixture.h"
#include "modmanager/nativeformat/nativeformat.h"
#include "support/log_capture.h"

namespace qb::desktop::service {
namespace {

using namespace modmanager::executor::nativetest;
using modmanager::domain::CodeCapabilityUnavailable;
using modmanager::domain::CodeOperationConflict;
using modmanager::domain::CodeRecoveryRequired;
using modmanager::domain::InstalledVersion;
using modmanager::executor::ManagedFiles;
using modmanager::journal::NativeOutput;
using modmanager::journal::NativeStep;
using modmanager::journal::SetMember;
using modmanager::managedpaths::NativeFact;
using modmanager::managedpaths::NativeMutableScope;
using modmanager::managedpaths::NativePermissionPlan;

const std::string kInfo = "game/Mods/ManagedMods/P/Info.json";

// Builds an expected output owned by kPkg alone, with no observed digest, object or scope root.
// Even a MUTABLE_DATA output gets no scope root here, so a test that needs one must set
// MutableScopeRoot itself.
NativeOutput output(const std::string& relative, std::string_view classification) {
  NativeOutput o;
  o.Target = install(relative);
  o.Owners = {kPkg};
  o.Classification = std::string(classification);
  return o;
}

// The mod journal's answers the runtime asks for besides the permissions.
class fakeRuntimeJournal final : public NativeRuntimeJournal {
 public:
  // Notes the pair before giving the answer, so refused calls are recorded too, and an empty list
  // proves that the journal was never asked.
  Error HoldNative(const Context&, const modmanager::domain::ID& instance,
                   const modmanager::domain::ID& application) override {
    holds.push_back(instance.String() + "/" + application.String());
    return hold;
  }
  // Knows the loader list alone and answers not found for every other target. The step is copied
  // at the call, so a test may change listStep after the runtime is built.
  Result<NativeStep> NativeStepForPath(const Context&, const modmanager::modwire::NativeApplicationBinding&,
                                       const ManagedPath& target) override {
    if (target != install(kList)) return Fail(modmanager::domain::CodeNotFound.AsError());
    return listStep;
  }
  // An empty error means that the application holds the instance; a set one is returned as the
  // refusal.
  Error hold;
  std::vector<std::string> holds;
  // Output.ObservedSHA256 tells whether the list existed before the run, and AfterSHA256 which
  // content the run has to leave in it.
  NativeStep listStep;
};

// An install with package P (its Info.json as code), the writable data
// scope of P, and the game account allowed to reach the install.
class NativeRuntimeTest : public NativeFilesTest {
 protected:
  // The base fixture has to be set up first, because the helpers below work in its install. The
  // result is one registered code file, four registered folders, two output roots and one mutable
  // scope; a test that puts more files under the roots must extend the layout as well.
  void SetUp() override {
    NativeFilesTest::SetUp();
    mkdirs(kData);
    put(kInfo, "{\"v\":1}");
    // A process needs search permission on each parent folder to reach a path below it. gameWrites
    // runs as uid 60001, so without this entry its writes could fail here, whatever Grant allowed
    // further down.
    ASSERT_EQ(test::RunCommand("setfacl -m u:60001:x " + tmp.path().string()).first, 0);
    NativeMutableScope s = scoped().MutableScopes.front();
    layout.Outputs = {output(kInfo, kNativeClassCode)};
    layout.Directories = {install(kUE4SS), install(kManaged), install("game/Mods/ManagedMods/P"), install(kData)};
    layout.OutputRoots = {install(kUE4SS), install(kManaged)};
    layout.MutableScopes = {s};
  }

  // Copies the layout, baseline and names, but passes the journals by pointer. Changes to the
  // copied fields therefore need a new build, while changes to listStep, hold or the journal's
  // content reach a runtime that already exists.
  NativeRuntimeParts parts() {
    NativeRuntimeParts p;
    p.Binding = binding();
    p.Layout = layout;
    p.Baseline = baseline;
    p.SharedNames = parts_names;
    p.Journal = &runtimeJournal;
    p.Permissions = &journal;
    // Reads the switch at each call, so a test can start or stop the game after the build. The
    // refusal carries the code that Grant is expected to pass on.
    p.ConfirmStopped = [this](const Context&) {
      ++confirmations;
      return running ? modmanager::domain::CodeInstanceNotStopped.AsError() : Error();
    };
    p.Logger = log::Logger(logs);
    return p;
  }

  // With a plan, the account is taken from that plan, so the account check cannot refuse it here.
  std::unique_ptr<localModNativeRuntime> build(const std::optional<NativePermissionPlan>& plan = std::nullopt) {
    // Has to run before parts() copies the layout: a frozen plan replaces the directories and
    // scopes in the fixture's layout, and the runtime must be built from the replaced ones.
    auto o = nativeRuntimeFileOptions(kApp, plan ? plan->GameSID : "", layout, plan);
    EXPECT_TRUE(o);
    // Both limits become 1 << 20 = 1048576 bytes, below the values that nativeRuntimeFileOptions
    // sets by itself.
    o->MaxBytes = 1 << 20;
    o->MaxSnapshotBytes = 1 << 20;
    auto r = localModNativeRuntime::Build(ctx, parts(), *ManagedFiles::Open(ctx, modmanager::executor::recordTestRoots(options)), *o);
    EXPECT_TRUE(r) << r.error().Message() << " " << modmanager::executor::diagnosticTag(r.error());
    return r ? std::move(*r) : nullptr;
  }

  // Takes one snapshot per registered target, numbered from 1 in the order of RegisteredTargets,
  // and stores them as the permission plan. Call it before Grant, while the install still holds
  // what Restore should bring back. A failed ASSERT leaves this helper only; the calling test goes
  // on.
  void freeze(localModNativeRuntime& runtime) {
    std::vector<modmanager::managedpaths::NativeSnapshot> taken;
    std::int64_t ordinal = 1;
    for (const auto& [target, directory] : runtime.files().RegisteredTargets()) {
      auto s = runtime.files().Snapshot(ctx, target, ordinal++);
      ASSERT_TRUE(s) << target.Relative.String() << " " << s.error().Message() << " " << modmanager::executor::diagnosticTag(s.error());
      taken.push_back(*s);
    }
    ASSERT_FALSE(runtime.permissions().Freeze(ctx, taken));
  }

  // Writes as the game account without supplementary groups, so the result depends on the access
  // that account has on the install. The test process must itself be allowed to change its uid.
  // Content and path reach the shell unquoted and must be plain words; echo -n adds no newline, so
  // "7" gives a file of one byte.
  void gameWrites(const std::string& relative, const std::string& content) {
    auto [rc, out] = test::RunCommand("setpriv --reuid 60001 --regid 60001 --clear-groups sh -c 'echo -n " +
                                      content + " > " + at(relative).string() + "'");
    ASSERT_EQ(rc, 0) << out;
  }

  // Compares the whole message, so a changed log text in the runtime shows up as a missing record.
  std::vector<test::CapturedRecord> logged(std::string_view message) const {
    std::vector<test::CapturedRecord> out;
    for (const auto& r : logs->Records()) {
      if (r.message == message) out.push_back(r);
    }
    return out;
  }

  NativeRuntimeLayout layout;
  // Files that Restore has to account for. While it is empty, an empty result satisfies it.
  std::vector<NativeOutput> baseline;
  NativeSharedNames parts_names;
  memoryJournal journal;
  fakeRuntimeJournal runtimeJournal;
  std::shared_ptr<test::LogCapture> logs = std::make_shared<test::LogCapture>();
  // Whether the game counts as running. The callbacks read it when they are called, not when the
  // runtime is built.
  bool running = false;
  int confirmations = 0;
};

TEST_F(NativeRuntimeTest, ARunIsGrantedObservedRevokedAndPutBack) {
  auto before = NativeFact{};
  {
    // A first runtime serves to read the real facts of Info.json. They are needed for the
    // baseline, which has to be set before the runtime under test is built.
    auto probe = build();
    ASSERT_TRUE(probe);
    before = *probe->files().Facts(ctx, install(kInfo));
  }
  // Made from real facts so that the unchanged file, observed later, can equal this entry in full,
  // object included.
  baseline = {OutputFromFact(output(kInfo, kNativeClassCode), before)};
  auto runtime = build();
  ASSERT_TRUE(runtime);
  freeze(*runtime);
  ASSERT_FALSE(runtime->Grant(ctx));
  // The counter starts with the fixture, so this shows that the stop was confirmed by the end of
  // Grant, not how often.
  EXPECT_GT(confirmations, 0);

  const std::string slot = std::string(kData) + "/slot.txt";
  // slot.txt is no registered output. It is accepted because it lies in the writable data scope.
  gameWrites(slot, "7");
  NativeObservation seen;
  ASSERT_FALSE(runtime->Observe(ctx, seen));
  // Files come sorted by path, so Info.json is at index 0 and slot.txt at index 1; the inventory
  // below has the same order.
  ASSERT_EQ(seen.Files.size(), 2u);
  EXPECT_EQ(seen.Files[0].Path.String(), kInfo);
  EXPECT_EQ(seen.Files[1].Path.String(), slot);
  EXPECT_EQ(seen.Files[1].Size, 1u);
  EXPECT_EQ(seen.Files[1].SHA256, modmanager::nativeformat::Digest("7"));
  ASSERT_TRUE(seen.Inventory.Files);
  ASSERT_EQ(seen.Inventory.Files->size(), 2u);
  // The entry for the unregistered file is filled from its scope: class, scope root and owner all
  // come from there.
  const NativeOutput& written = seen.Inventory.Files->at(1);
  EXPECT_EQ(written.Classification, kNativeClassMutable);
  EXPECT_EQ(written.MutableScopeRoot.String(), kData);
  EXPECT_EQ(written.Owners, std::vector<modmanager::domain::ID>{kPkg});
  EXPECT_TRUE(written.Object);
  EXPECT_EQ(seen.Inventory.Files->at(0), baseline[0]);
  auto observed = logged("已观测按需工坊模组运行态可变数据");
  ASSERT_EQ(observed.size(), 1u);
  // The comparison covers the order of the attributes too. One file of one byte gives both counts
  // of 1, and the quotas are those of the fixture's scope.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"instance_id", binding().InstanceID.String()}, {"application_id", kApp}, {"package_ref", kPkg},
      {"mutable_scope_root", kData}, {"dynamic_file_count", "1"}, {"dynamic_total_bytes", "1"},
      {"quota_bytes", "1024"}, {"quota_files", "4"}};
  EXPECT_EQ(observed[0].attrs, expected);

  ASSERT_FALSE(runtime->RevokeAfterStop(ctx));
  auto revoked = logged("已收回按需工坊模组运行态可变数据写权");
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_EQ(revoked[0].attrs.back(), (std::pair<std::string, std::string>{"revoked_dynamic_count", "1"}));

  // Changing the code file after the revoke gives Restore two things to undo: the edit, which goes
  // back to the snapshot's 7 bytes, and slot.txt, which no snapshot names and which is removed.
  put(kInfo, "{\"v\":\"changed by the run\"}");
  auto restored = runtime->Restore(ctx);
  ASSERT_TRUE(restored) << restored.error().Message();
  EXPECT_EQ(slurp(at(kInfo)), "{\"v\":1}");
  EXPECT_FALSE(stdfs::exists(at(slot)));
  ASSERT_TRUE(restored->Files);
  // The returned inventory covers the baseline only, so one entry comes back although Restore also
  // removed a file.
  ASSERT_EQ(restored->Files->size(), 1u);
  EXPECT_EQ(restored->Files->at(0).ObservedSHA256, before.SHA256);
  EXPECT_EQ(restored->Files->at(0).SizeBytes, static_cast<std::uint64_t>(before.Size));
}

// The after-stop step opens the run again, over the plan frozen before the
// start, whose snapshots name every output as well: the reopened run takes
// the game's grants back.
TEST_F(NativeRuntimeTest, ARunOpenedAgainOverItsFrozenPlanTakesTheGrantsBack) {
  auto runtime = build();
  ASSERT_TRUE(runtime);
  freeze(*runtime);
  ASSERT_FALSE(runtime->Grant(ctx));
  // Destroying the runtime takes no grant back. The steps stay GRANTED in the journal, and that
  // state is what the reopened run starts from.
  runtime.reset();
  ASSERT_TRUE(journal.frozen);
  // Without this check, the comparison below would also pass for a journal with no steps at all.
  ASSERT_FALSE(journal.states().empty());
  EXPECT_EQ(journal.states(), std::vector<std::string>(journal.steps.size(), "GRANTED"));

  auto reopened = build(journal.plan);
  ASSERT_TRUE(reopened);
  // Equal counts show that merging the plan adds nothing twice: Info.json is both a registered
  // output and a snapshot target, yet it counts once.
  EXPECT_EQ(reopened->files().RegisteredTargets().size(), journal.plan.Snapshots.size());
  ASSERT_FALSE(reopened->RevokeAfterStop(ctx));
  EXPECT_EQ(journal.states(), std::vector<std::string>(journal.steps.size(), "REVOKED"));
}

TEST_F(NativeRuntimeTest, NothingChangesWhileTheGameRunsAndARestoreMustCoverTheBaseline) {
  // Names a file that is neither on disk nor in the layout, so no snapshot can cover it.
  baseline = {output("game/Mods/ManagedMods/P/gone.pak", kNativeClassCode)};
  auto runtime = build();
  ASSERT_TRUE(runtime);
  freeze(*runtime);
  running = true;
  // Grant passes on the refusal of the stop confirmation with its own code, whereas Restore
  // reports that recovery is required.
  EXPECT_TRUE(HasCode(runtime->Grant(ctx), modmanager::domain::CodeInstanceNotStopped));
  EXPECT_TRUE(HasCode(runtime->Restore(ctx).error(), CodeRecoveryRequired));
  running = false;
  ASSERT_FALSE(runtime->Grant(ctx));
  ASSERT_FALSE(runtime->RevokeAfterStop(ctx));
  EXPECT_TRUE(logged("已收回按需工坊模组运行态可变数据写权").empty());  // nothing game-written
  auto restored = runtime->Restore(ctx);
  EXPECT_TRUE(HasCode(restored.error(), CodeRecoveryRequired));  // the baseline's file was never a target

  // The runtime above keeps its own copy of the baseline, so the cleared one takes effect only in
  // a newly built runtime.
  baseline.clear();
  auto empty = build();
  ASSERT_TRUE(empty);
  auto none = empty->Restore(ctx);
  ASSERT_TRUE(none) << none.error().Message();
  // An empty baseline succeeds with a list that is present but empty, which differs from no list.
  EXPECT_EQ(none->Files, std::vector<NativeOutput>{});
}

TEST_F(NativeRuntimeTest, TheRecoveryGateIsHeldOnlyForTheBoundApplication) {
  auto runtime = build();
  ASSERT_TRUE(runtime);
  // An application other than the bound one is refused before the journal is asked, which is why
  // no hold is recorded.
  EXPECT_TRUE(HasCode(runtime->HoldRecoveryGate(ctx, kPkg), CodeOperationConflict));
  EXPECT_TRUE(runtimeJournal.holds.empty());
  EXPECT_FALSE(runtime->HoldRecoveryGate(ctx, kApp));
  runtimeJournal.hold = CodeOperationConflict.AsError();  // the head is APPLIED
  EXPECT_TRUE(HasCode(runtime->HoldRecoveryGate(ctx, kApp), CodeOperationConflict));
  // Two entries for three calls: both calls for kApp reached the journal, the granted one and the
  // refused one, and the call for kPkg did not.
  EXPECT_EQ(runtimeJournal.holds, (std::vector<std::string>(2, binding().InstanceID.String() + "/" + kApp)));
  EXPECT_FALSE(runtime->Release());

  // No stop confirmation or journal: nothing is built.
  for (auto drop : {+[](NativeRuntimeParts& p) { p.ConfirmStopped = nullptr; },
                    +[](NativeRuntimeParts& p) { p.Journal = nullptr; },
                    +[](NativeRuntimeParts& p) { p.Permissions = nullptr; }}) {
    // Fresh parts in each pass, so exactly one requirement is missing at a time. The unary plus
    // above turns each lambda into a plain function pointer, which gives the braced list a single
    // element type.
    NativeRuntimeParts p = parts();
    drop(p);
    auto o = nativeRuntimeFileOptions(kApp, "", layout, std::nullopt);
    auto r = localModNativeRuntime::Build(ctx, std::move(p), *ManagedFiles::Open(ctx, modmanager::executor::recordTestRoots(options)), *o);
    EXPECT_TRUE(HasCode(r.error(), CodeCapabilityUnavailable));
  }
}

TEST_F(NativeRuntimeTest, AStrayFileOrAChangedLoaderListEndsTheObservation) {
  {
    // Lies under an output root but is neither a registered output nor inside a mutable scope.
    put(std::string(kUE4SS) + "/stray.txt", "x");
    auto runtime = build();
    ASSERT_TRUE(runtime);
    NativeObservation seen;
    Error err = runtime->Observe(ctx, seen);
    EXPECT_TRUE(HasCode(err, CodeFileConflict));
    EXPECT_EQ(modmanager::executor::diagnosticTag(err), "MUTABLE_PATH_CONFLICT");
    // The conflict is found before any file is reported, so the caller's result has no partial
    // list.
    EXPECT_TRUE(seen.Files.empty());
    // Each block removes its stray file; otherwise the next observation would fail for the wrong
    // reason.
    stdfs::remove(at(std::string(kUE4SS) + "/stray.txt"));
  }
  {  // a game file in a scope that is cleaned before every launch
    put(std::string(kData) + "/left.txt", "x");
    // With Writable off and CleanupOnApply on, the scope no longer accepts files the game left.
    // The same folder took slot.txt in the first test.
    layout.MutableScopes[0].Writable = false;
    layout.MutableScopes[0].CleanupOnApply = true;
    auto runtime = build();
    ASSERT_TRUE(runtime);
    NativeObservation seen;
    Error err = runtime->Observe(ctx, seen);
    EXPECT_EQ(modmanager::executor::diagnosticTag(err), "MUTABLE_PATH_CONFLICT") << err.Message();
    stdfs::remove(at(std::string(kData) + "/left.txt"));
    // The builds below use the same layout, so the scope gets its usual flags back.
    layout.MutableScopes[0].Writable = true;
    layout.MutableScopes[0].CleanupOnApply = false;
  }
  // The list stays at this content for all rows; only what the step promised changes. It and its
  // folder have to be registered, or the list would itself be a stray file.
  put(kList, "Mod : 1\n");
  layout.Directories.push_back(install("game/Mods/NativeMods/UE4SS/Mods"));
  layout.Outputs.push_back(output(kList, kNativeClassControl));
  // The layout promises outputs sorted by relative path, and push_back breaks that order.
  std::sort(layout.Outputs.begin(), layout.Outputs.end(),
            [](const NativeOutput& a, const NativeOutput& b) { return a.Target.Relative.String() < b.Target.Relative.String(); });
  runtimeJournal.listStep.Output = output(kList, kNativeClassControl);
  // Any digest here says that the list existed before the run. It differs from the content on
  // disk, so a match can only come from AfterSHA256.
  runtimeJournal.listStep.Output.ObservedSHA256 = modmanager::nativeformat::Digest("Mod : 0\n");
  struct row {
    std::optional<std::string> after;
    bool existedBefore;
    bool ok;
  };
  // The disk holds "Mod : 1". A promise of that content passes and a promise of "Mod : 0"
  // conflicts. With no promise, the outcome depends on the past: a list that existed before is a
  // conflict, one that did not is accepted.
  for (const row& r : {row{"Mod : 1\n", true, true}, row{"Mod : 0\n", true, false}, row{std::nullopt, true, false},
                       row{std::nullopt, false, true}}) {
    runtimeJournal.listStep.AfterSHA256.reset();
    if (r.after) runtimeJournal.listStep.AfterSHA256 = modmanager::nativeformat::Digest(*r.after);
    // Nothing sets this digest again, so the row with existedBefore false has to stay last.
    if (!r.existedBefore) runtimeJournal.listStep.Output.ObservedSHA256.reset();
    auto runtime = build();
    ASSERT_TRUE(runtime);
    NativeObservation seen;
    Error err = runtime->Observe(ctx, seen);
    EXPECT_EQ(!err, r.ok) << err.Message();
    if (!r.ok) EXPECT_TRUE(HasCode(err, CodeFileConflict));
    // The content that was read is handed over on failure too, so a caller can see what the list
    // held when the conflict was raised.
    EXPECT_EQ(seen.Controls[kList], "Mod : 1\n");
  }
}

TEST_F(NativeRuntimeTest, TheLoaderListIsSyncedAndScopesCleanedOnApplyAreEmptiedBeforeTheStart) {
  put(kList, "A : 0\nB : 1\n");
  layout.Outputs.push_back(output(kList, kNativeClassControl));
  // The data scope is cleaned before every launch: the file the game wrote
  // last run and an empty folder go, a package file's folder stays.
  NativeOutput old = output(std::string(kData) + "/old.txt", kNativeClassMutable);
  // The scope root marks this output as data the game wrote, so the cleanup may delete it;
  // static.ini below is code and has to survive in the same scope.
  old.MutableScopeRoot = std::string(kData);
  put(old.Target.Relative.String(), "last run");
  put(std::string(kData) + "/keep/static.ini", "static");
  mkdirs(std::string(kData) + "/sub");
  layout.Outputs.push_back(old);
  layout.Outputs.push_back(output(std::string(kData) + "/keep/static.ini", kNativeClassCode));
  std::sort(layout.Outputs.begin(), layout.Outputs.end(), [](const NativeOutput& a, const NativeOutput& b) {
    return a.Target.Relative.String() < b.Target.Relative.String();
  });
  // The folder of the list and both subfolders have to be known to the runtime; keep and sub
  // differ only in that keep holds a package file.
  layout.Directories.push_back(install("game/Mods/NativeMods/UE4SS/Mods"));
  layout.Directories.push_back(install(std::string(kData) + "/keep"));
  layout.Directories.push_back(install(std::string(kData) + "/sub"));
  layout.MutableScopes[0].Writable = false;
  layout.MutableScopes[0].CleanupOnApply = true;
  struct row {
    std::string after;  // what the frozen step promised
    bool ok;
  };
  // The names yield "A : 1, B : 0". The first row's step promises B enabled, so the digests differ
  // and the sync ends in a conflict; the second promises exactly what is written.
  for (const row& r : {row{"A : 1\nB : 1\n", false}, row{"A : 1\nB : 0\n", true}}) {
    // The second row freezes a plan of its own, so both the journal and the snapshots on disk
    // start anew.
    journal = memoryJournal{};
    stdfs::remove_all(tmp.path() / "journal" / "native");  // the snapshots of the try before
    auto runtime = build();
    ASSERT_TRUE(runtime);
    freeze(*runtime);
    runtimeJournal.listStep.AfterSHA256 = modmanager::nativeformat::Digest(r.after);
    // A is active; B was retired, and an older copy of A retired too.
    parts_names = {{"B", "A"}, {}, {"A"}};
    runtime = build();
    ASSERT_TRUE(runtime);
    Error err = runtime->SyncEnablement(ctx);
    // Checked for both rows: the list is written even when its digest then turns out not to be the
    // promised one.
    EXPECT_EQ(slurp(at(kList)), "A : 1\nB : 0\n");
    if (!r.ok) {
      EXPECT_TRUE(HasCode(err, CodeFileConflict)) << err.Message();
      // Puts the starting list back, so that the next freeze and sync begin from the same content.
      put(kList, "A : 0\nB : 1\n");
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
  }
  EXPECT_FALSE(stdfs::exists(at(old.Target.Relative.String())));
  EXPECT_FALSE(stdfs::exists(at(std::string(kData) + "/sub")));
  EXPECT_TRUE(stdfs::exists(at(std::string(kData) + "/keep/static.ini")));
  EXPECT_TRUE(stdfs::is_directory(at(kData)));
  auto cleaned = logged("已在启动前清理运行态可变数据");
  // One record for two syncs: the conflict in the first row ended that sync before the cleanup was
  // logged.
  ASSERT_EQ(cleaned.size(), 1u);
  // The one file is old.txt and the one folder is sub; keep stays because of static.ini, and the
  // scope's root stays as well.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"instance_id", binding().InstanceID.String()}, {"application_id", kApp}, {"cleaned_dynamic_files", "1"},
      {"cleaned_dynamic_dirs", "1"}, {"cleaned_collision_files", "0"}, {"cleaned_collision_dirs", "0"}};
  EXPECT_EQ(cleaned[0].attrs, expected);

  // No frozen plan: the journal's error, nothing written.
  journal = memoryJournal{};
  // The fresh journal holds no plan, and its not-found error comes back unchanged.
  auto unfrozen = build();
  ASSERT_TRUE(unfrozen);
  EXPECT_TRUE(HasCode(unfrozen->SyncEnablement(ctx), modmanager::domain::CodeNotFound));
}

TEST_F(NativeFilesTest, AStartWithoutNativeModsNeedsAStoppedGameAndEmptyNativeFolders) {
  // The verified empty set: applied, equal generations, no target and no application. The last
  // three rows each break one of these conditions.
  modmanager::journal::NativeHead head;
  head.State = "APPLIED";
  head.PreparedGeneration = head.AppliedGeneration = 3;
  modmanager::ports::NativeStartRequest request;
  request.InstanceID = "01890a5d-ac96-774b-bcce-b302099a8003";
  // The callbacks hold these by reference, so a row changes the host's answers by setting a
  // variable, and copies of the host still see the change.
  bool leased = true, owned = false;
  Error unreadable, running;
  NativePreflightHost host;
  host.MutationContextActive = [&](const Context&, const modmanager::domain::ID&) { return leased; };
  host.RuntimeOwned = [&](const Context&, const modmanager::domain::ID&) -> Result<bool> {
    if (unreadable) return Fail(unreadable);
    return owned;
  };
  host.ConfirmInstanceStopped = [&](const Context&, const modmanager::domain::ID&) { return running; };
  host.Files = [&](const Context& c, const modmanager::domain::ID&) { return ManagedFiles::Open(c, modmanager::executor::recordTestRoots(options)); };

  auto ok = nativeStartPreflight(ctx, host, request, head);
  ASSERT_TRUE(ok) << ok.error().Message();
  // Success with the value false means that the start needs no native application; a refusal would
  // be an error instead.
  EXPECT_FALSE(*ok);

  struct row {
    std::string name;
    std::function<void()> set;
    modmanager::domain::ErrorCode want;
  };
  const modmanager::domain::ErrorCode stopped = modmanager::domain::CodeInstanceNotStopped;
  // Each row breaks one condition of the accepted start. An unreadable state counts like a
  // recorded process, so the plain disk error comes out as recovery required. The last three leave
  // the empty set, and the full check then lacks callbacks it requires, such as Record.
  const std::vector<row> rows = {
      {"no lease", [&] { leased = false; }, CodeOperationConflict},
      {"a process recorded", [&] { owned = true; }, CodeRecoveryRequired},
      {"state unreadable", [&] { unreadable = Error::New("disk"); }, CodeRecoveryRequired},
      {"no stop confirmation", [&] { host.ConfirmInstanceStopped = nullptr; }, CodeCapabilityUnavailable},
      {"the game runs", [&] { running = stopped.AsError(); }, stopped},
      {"a leftover mod file", [&] { put(std::string(kManaged) + "/left/x.pak", "x"); }, CodeFileConflict},
      // Native mods prepared: the full check, refused without the host parts it reads.
      {"a prepared set", [&] { head.Target.emplace_back(); }, CodeCapabilityUnavailable},
      {"a newer preparation", [&] { head.PreparedGeneration = 4; }, CodeCapabilityUnavailable},
      {"an application", [&] { head.ApplicationID = kApp; }, CodeCapabilityUnavailable},
  };
  for (const row& r : rows) {
    // One row removes a callback and others change the head, so both are saved and put back; each
    // row has to start from the accepted case.
    const auto saved = head;
    const auto savedHost = host;
    r.set();
    auto refused = nativeStartPreflight(ctx, host, request, head);
    ASSERT_FALSE(refused) << r.name;
    EXPECT_TRUE(HasCode(refused.error(), r.want)) << r.name << ": " << refused.error().Message();
    head = saved;
    host = savedHost;
    leased = true;
    owned = false;
    unreadable = {};
    running = {};
    // A file left by its row would refuse the later ones as a conflict.
    stdfs::remove_all(at(std::string(kManaged) + "/left"));
  }
}

TEST(NativeRuntimeRules, TheSharedListEnablesActivePackagesOverRetiredCopies) {
  // The empty name is skipped. B and A start disabled as retired and C as preserved, then A is
  // enabled as active; sorting gives A on, B off, C off.
  auto desired = sharedDesired({{"B", "A", ""}, {"C"}, {"A"}});
  ASSERT_EQ(desired.size(), 3u);
  EXPECT_EQ(desired[0].Name, "A");
  EXPECT_TRUE(desired[0].Enabled);
  EXPECT_EQ(desired[1].Name, "B");
  EXPECT_FALSE(desired[1].Enabled);
  EXPECT_EQ(desired[2].Name, "C");
  EXPECT_FALSE(desired[2].Enabled);
}

TEST(NativeRuntimeRules, DeployIntentFollowsTheDeployedVersionAndItsManifest) {
  // Same version text but a different second field, so v1 and v1b are unequal and the pair counts
  // as an upgrade.
  const InstalledVersion v1{"1", std::string(64, 'a')}, v1b{"1", std::string(64, 'b')};
  struct row {
    std::optional<InstalledVersion> prior, current;
    bool manifest;
    DeployIntent want;
  };
  // Without a prior version the result is FRESH, whatever the manifest says. A prior that differs
  // from the current one, or has no current one, is UPGRADE. Equal versions are REUSE only with a
  // baseline manifest, and FRESH without it.
  for (const row& r : {row{std::nullopt, v1, true, kDeployFresh}, row{v1, v1b, true, kDeployUpgrade},
                       row{v1, std::nullopt, false, kDeployUpgrade}, row{v1, v1, true, kDeployReuse},
                       row{v1, v1, false, kDeployFresh}}) {
    EXPECT_EQ(classifyActiveDeployIntent(r.prior, r.current, r.manifest), r.want);
  }

  SetMember a, b;
  a.Package.Identity.PackageRef = kPkg;
  a.Package.InstalledVersion = v1;
  b.Package.Identity.PackageRef = kApp;  // owns nothing observed
  // Gives the output an observed digest; an entry without one does not count as deployed.
  auto observed = [](NativeOutput o) {
    o.ObservedSHA256 = std::string(64, 'c');
    return o;
  };
  NativeOutput foreign = observed(output("game/Mods/ManagedMods/Q/x.pak", kNativeClassCode));
  // An owner that is in no target member, so its observed code yields no version entry.
  foreign.Owners = {"01890a5d-ac96-774b-bcce-b302099a8059"};
  const std::vector<NativeOutput> inventory = {
      observed(output(kInfo, kNativeClassCode)),
      output("game/Mods/ManagedMods/P/unseen.pak", kNativeClassCode),  // no observed digest
      observed(output("game/Mods/ManagedMods/P/InstallManifest.json", kNativeClassControl)),
      observed(output("InstallManifest.json", kNativeClassControl)),  // at the top: no manifest
      foreign};
  auto facts = baselineDeploymentFacts({a, b}, inventory);
  // Only kPkg is both a target member and an owner of observed code: kApp owns nothing, and the
  // foreign owner is not in the target.
  ASSERT_EQ(facts.versions.size(), 1u);
  EXPECT_EQ(facts.versions.at(kPkg), v1);
  EXPECT_EQ(facts.manifests, std::set<modmanager::domain::ID>{kPkg});
  // In the full inventory the manifest in P's folder hides the effect of the top-level one, so
  // that entry is tried alone here.
  auto top = baselineDeploymentFacts({a}, {inventory[3]});
  EXPECT_TRUE(top.manifests.empty());
}

TEST(NativeRuntimeRules, AFrozenPlanFixesTheFoldersAndScopesOfTheRun) {
  NativeRuntimeLayout layout;
  NativeOutput written = output(std::string(kData) + "/save.ini", kNativeClassMutable);
  written.MutableScopeRoot = std::string(kData);
  NativeOutput unnamed = output(std::string(kData) + "/other.ini", kNativeClassMutable);  // no scope root
  layout.Outputs = {output(kInfo, kNativeClassCode), unnamed, written};
  layout.Directories = {install(kUE4SS), install(kManaged)};
  layout.OutputRoots = {install(kUE4SS), install(kManaged), install("game/Mods/Workshop")};
  auto plain = nativeRuntimeFileOptions(kApp, "u:60001", layout, std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Files.size(), 3u);
  // All three outputs are files, but only the one with a scope root is dynamic; other.ini has the
  // same class and is left out.
  EXPECT_EQ(plain->DynamicFiles, std::vector<ManagedPath>{install(std::string(kData) + "/save.ini")});
  // An output root that is already a registered directory is not listed again, which leaves the
  // Workshop folder.
  EXPECT_EQ(plain->OutputRoots, std::vector<ManagedPath>{install("game/Mods/Workshop")});
  EXPECT_EQ(plain->MaxBytes, 268435456u);
  EXPECT_EQ(plain->MaxEntries, 10000);
  EXPECT_EQ(plain->MaxSnapshotBytes, 536870912u);

  NativePermissionPlan plan;
  plan.GameSID = "u:60001";
  plan.Directories = std::vector<ManagedPath>{install(kUE4SS), install(kManaged), install(kData)};
  NativeMutableScope s;
  s.Root = install(kData);
  s.PackageRef = kPkg;
  plan.MutableScopes = {s};
  modmanager::managedpaths::NativeSnapshot dir, file;
  dir.Target = install(kData);
  file.Target = install(std::string(kData) + "/found.txt");
  // kData is among the plan's directories, so only found.txt joins the files: three outputs and
  // one target make four, with the new one at the end.
  plan.Snapshots = {dir, file};
  auto frozen = nativeRuntimeFileOptions(kApp, "u:60001", layout, plan);
  ASSERT_TRUE(frozen);
  // The caller's layout is changed as well, and it now includes the data folder.
  EXPECT_EQ(layout.Directories, *plan.Directories);
  EXPECT_EQ(frozen->Directories, *plan.Directories);
  EXPECT_EQ(frozen->MutableScopes.size(), 1u);
  EXPECT_EQ(frozen->Files.size(), 4u);
  EXPECT_EQ(frozen->Files.back(), file.Target);
  // With a plan, the size limit rises from 268435456 to 536870912 bytes, the same value as the
  // snapshot limit above.
  EXPECT_EQ(frozen->MaxBytes, 536870912u);

  // The plan was frozen for another account, so it is refused rather than applied to this one.
  auto other = nativeRuntimeFileOptions(kApp, "u:60002", layout, plan);
  EXPECT_TRUE(HasCode(other.error(), CodeRecoveryRequired));
}

}  // namespace
}  // namespace qb::desktop::service

namespace qb::desktop::service {
namespace {

// The whole runtime over the same install, with a game host that records no
// game process and whose adapter confirms the instance stopped.
class NativeRunTest : public NativeRuntimeTest {
 protected:
  // Describes a host with no start command and no recorded process. Callbacks that return the
  // error "unused" would make an unexpected call visible. The run keeps pointers to the fixture's
  // journal and clock, so it must not outlive the fixture.
  std::unique_ptr<localModNativeRun> run() {
    NativeProcessHost host;
    host.MutationContextActive = [](const Context&, const modmanager::domain::ID&) { return true; };
    host.Record = [](const Context&, const modmanager::domain::ID&) -> Result<gamehost::JournalRecord> {
      return Fail(gamehost::ErrRecordNotFound);
    };
    host.RuntimeState = [](const Context&, const modmanager::domain::ID& id) -> Result<gamehost::runtime::RuntimeState> {
      return gamehost::runtime::RuntimeState{.InstanceID = id.String()};
    };
    host.NodeOperation = [](const Context&, std::string_view, std::string_view)
        -> Result<gamehost::NodeOperationRecord> { return Fail(gamehost::ErrRecordNotFound); };
    host.SaveNodeOperation = [](const Context&, const gamehost::NodeOperationRecord&) { return Error::New("unused"); };
    host.ConfirmProcessTreeExit = [](const Context&, const gamehost::runtime::ProcessHandle&) -> Result<bool> {
      return false;
    };
    host.CheckProcessAlive = [](const Context&, const modmanager::domain::ID&,
                                const gamehost::runtime::ProcessHandle&) -> Result<bool> { return true; };
    host.ReconcileTerminated = [](const Context&, const gamehost::runtime::RunningProcess&) { return Error(); };
    host.Stop = [](const Context&, const gamehost::runtime::RunningProcess&, Duration, bool) { return Error(); };
    host.WaitAndRecordStopped = [](const Context&, const gamehost::runtime::RunningProcess&) { return Error(); };
    host.NativeApplication = [](const Context&, const modmanager::modwire::NativeApplicationBinding&)
        -> Result<modmanager::journal::NativeApplication> { return modmanager::journal::NativeApplication{}; };
    host.ConfirmInstanceStopped = [this](const Context&, const modmanager::domain::ID&) {
      return running ? modmanager::domain::CodeInstanceNotStopped.AsError() : Error();
    };
    host.clock = &clock;
    NativeRunParts p;
    p.Files = build();
    p.Process = std::make_unique<localModNativeProcess>(host, binding(), "S-1-22-1-60001", at("").string(),
                                                        layout.Outputs);
    // The same journal serves as the runtime's permission journal, so the plan that Snapshot
    // freezes is the one Grant finds.
    p.Plans = &journal;
    p.ReadManaged = [](const Context&, const ManagedPath&, const modmanager::ports::Decimal&)
        -> Result<std::unique_ptr<modmanager::ports::ReadCloser>> { return Fail(Error::New("unused")); };
    p.PrivateACL = std::string(64, 'c');
    p.clock = &clock;
    auto r = localModNativeRun::New(std::move(p));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? std::move(*r) : nullptr;
  }
  ManualClock clock;
};

TEST_F(NativeRunTest, TheSnapshotFreezesEveryTargetWithOneStepPerOutputFile) {
  // A first run: the package's file is not deployed yet.
  stdfs::remove(at(kInfo));
  auto r = run();
  ASSERT_TRUE(r);
  // Set after the run was built, and still seen, since the stop is asked for at the call. The
  // refusal comes before anything is frozen.
  running = true;
  EXPECT_TRUE(HasCode(r->Snapshot(ctx).error(), modmanager::domain::CodeInstanceNotStopped));
  EXPECT_FALSE(journal.frozen);
  running = false;

  auto snapshot = r->Snapshot(ctx);
  ASSERT_TRUE(snapshot) << snapshot.error().Message() << " " << modmanager::executor::diagnosticTag(snapshot.error());
  EXPECT_EQ(snapshot->PrivateACL, std::string(64, 'c'));
  // The directories and the one output, ordered by path.
  std::vector<std::string> targets;
  for (const auto& s : snapshot->Permissions.Snapshots) targets.push_back(s.Target.Relative.String());
  // Four folders and one file, in path order, although the layout lists kUE4SS first.
  EXPECT_EQ(targets, (std::vector<std::string>{kManaged, "game/Mods/ManagedMods/P", kInfo, kData, kUE4SS}));
  // Folders get snapshots but no step, so the single output file has the only one.
  ASSERT_EQ(snapshot->Steps.size(), 1U);
  const auto& step = snapshot->Steps[0];
  EXPECT_EQ(step.Ordinal, 1);
  EXPECT_EQ(step.Output.Target, install(kInfo));
  // The file was removed above, so there is no earlier digest, content or security to keep; its
  // absence is the state to return to.
  EXPECT_FALSE(step.Output.ObservedSHA256.has_value());
  EXPECT_FALSE(step.Backup.has_value());
  EXPECT_FALSE(step.Security.has_value());
  // The existing directories were backed up with their security.
  EXPECT_TRUE(snapshot->Permissions.Snapshots[0].Before.Exists);
  EXPECT_TRUE(journal.frozen);
  // No freeze() is needed here, since Snapshot stored the plan itself.
  EXPECT_FALSE(r->Grant(ctx));
}

TEST_F(NativeRunTest, AFileTheBaselineDoesNotKnowStopsTheSnapshot) {
  // The baseline is empty, so Info.json is removed first, which leaves stray.dll as the only
  // unknown file.
  stdfs::remove(at(kInfo));
  put(std::string(kUE4SS) + "/stray.dll", "x");
  auto r = run();
  ASSERT_TRUE(r);
  auto snapshot = r->Snapshot(ctx);
  ASSERT_FALSE(snapshot);
  EXPECT_TRUE(HasCode(snapshot.error(), modmanager::domain::CodeFileConflict)) << snapshot.error().Message();
  EXPECT_FALSE(journal.frozen);
}

TEST_F(NativeRunTest, ObservingARunWithoutABoundGameEndsAtOnce) {
  stdfs::remove(at(kInfo));
  auto r = run();
  ASSERT_TRUE(r);
  // Observe requires a deadline; the call without one below is refused as invalid input.
  auto [bounded, cancel] = WithTimeout(ctx, std::chrono::minutes(1), clock);
  auto seen = r->Observe(bounded, *modmanager::domain::NewDecimal(1));
  // Comes before the timers are counted, so that the deadline, which was made on the same clock,
  // does not add to them.
  cancel();
  ASSERT_FALSE(seen);
  EXPECT_TRUE(HasCode(seen.error(), CodeRecoveryRequired)) << seen.error().Message();
  EXPECT_EQ(clock.PendingTimers(), 0U);  // no wait: this failure cannot resolve

  // Without a deadline nothing is checked.
  EXPECT_TRUE(HasCode(r->Observe(ctx, *modmanager::domain::NewDecimal(1)).error(),
                      modmanager::domain::CodeInvalidInput));

  // After the stop: the outputs alone, against the run's descriptions.
  auto after = r->InspectAfterStop(ctx);
  // Succeeds without a bound game, where Observe fails, but reports the run as not healthy; with
  // Info.json removed, no output is left to list.
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_FALSE(after->Healthy);
  EXPECT_TRUE(after->Outputs.Files.empty());
}

}  // namespace
}  // namespace qb::desktop::service
