// The checks of what the platform reports against what the journal froze:
// the snapshot against its steps and the stopped inventory against the
// applied one.
#include <gtest/gtest.h>

#include "modmanager/domain/errors.h"
#include "modmanager/executor/native/internal.h"
#include "modmanager/journalrecords/native.h"

namespace qb::modmanager::executor::native {
namespace {

const domain::ID kApp = "0190a000-0000-7000-8000-000000000300";
const domain::ID kPkg = "0190a000-0000-7000-8000-0000000000c9";
// kList plays the target that exists when the snapshot is taken and kNew the one that is still
// absent, so the fixtures below cover both forms a step can take.
constexpr const char* kList = "game/Mods/NativeMods/UE4SS/Mods/mods.txt";
constexpr const char* kNew = "game/Mods/NativeMods/UE4SS/new.ini";

// The values are, in order, presence, directory flag, volume, file number, size, digest and
// security. The descriptor text has to match the Security of step 1 in snapshot(), otherwise the
// unedited baseline would already be refused.
managedpaths::NativeFact fileFact() {
  return managedpaths::NativeFact{
      true, false, 2049, 12, 5, domain::Digest(std::string(64, 'f')), {"O:0G:0D:P(u::rw-)", true}};
}

// Holds only what is planned for a path: no observed digest, size or object. OutputFromFact adds
// those for a file that exists, while an absent file keeps the bare template.
journal::NativeOutput templ(const char* path) {
  return journal::NativeOutput{.Target = {"INSTALL", path},
                               .Owners = {kPkg},
                               .Classification = "GENERATED_CONTROL",
                               .ExpectedSHA256 = domain::Digest(std::string(64, 'e'))};
}

// Builds the baseline that checkSnapshot accepts: a directory without a backup, an existing file
// backed up under ordinal 1, and an absent file with the zero fact and no backup. Each call
// returns a fresh value, so an edit in one case cannot leak into the next.
Snapshot snapshot() {
  Snapshot s;
  s.Permissions.Directories = std::vector<ports::ManagedPath>{{"INSTALL", "game/Mods/ManagedMods"}};
  s.Permissions.Snapshots = {
      {kApp,
       {"INSTALL", "game/Mods/ManagedMods"},
       managedpaths::NativeFact{true, true, 2049, 11, 0, {}, {"O:0G:0D:P(u::rwx)", true}},
       std::nullopt},
      {kApp,
       {"INSTALL", kList},
       fileFact(),
       ports::ManagedPath{"MOD_JOURNAL", managedpaths::nativeBackupRelative(kApp, 1)}},
      {kApp, {"INSTALL", kNew}, managedpaths::NativeFact{}, std::nullopt},
  };
  // Two steps answer three permission snapshots, because the directory gets none. Step 1 repeats
  // the fact, backup path and descriptor of the existing file; step 2 carries neither Backup nor
  // Security, as there is nothing to restore but absence.
  s.Steps = {
      journal::NativeStepSpec{.Ordinal = 1,
                              .Output = OutputFromFact(templ(kList), fileFact()),
                              .AfterSHA256 = domain::Digest(std::string(64, 'e')),
                              .Backup = managedpaths::nativeBackupRelative(kApp, 1),
                              .Security = journal::NativeSecurity{"O:0G:0D:P(u::rw-)", true, false, false}},
      journal::NativeStepSpec{.Ordinal = 2, .Output = templ(kNew), .AfterSHA256 = domain::Digest(std::string(64, 'e'))},
  };
  return s;
}

TEST(NativeSnapshotCheck, EveryFileTargetHasItsOneStep) {
  EXPECT_FALSE(checkSnapshot(snapshot()));
  // The numeric file number 12 of fileFact() is kept in the journal as decimal text.
  EXPECT_EQ(snapshot().Steps[0].Output.Object->FileID, "12");
  using Edit = std::function<void(Snapshot&)>;
  // Each edit starts from the accepted baseline and disturbs one field or step, so a refusal can
  // be traced to the name beside it. The size case, for example, turns the 5 bytes of the fact
  // into 6 in the step.
  const std::vector<std::pair<const char*, Edit>> cases = {
      {"SACL included", [](Snapshot& s) { s.Steps[0].Security->SACLIncluded = true; }},
      {"another SDDL", [](Snapshot& s) { s.Steps[0].Security->SDDL = "O:0G:0D:P(u::rwx)"; }},
      {"no security for an existing file", [](Snapshot& s) { s.Steps[0].Security.reset(); }},
      {"no backup for an existing file", [](Snapshot& s) { s.Steps[0].Backup.reset(); }},
      {"another backup", [](Snapshot& s) { s.Steps[0].Backup = managedpaths::nativeBackupRelative(kApp, 9); }},
      {"an output other than the fact", [](Snapshot& s) { s.Steps[0].Output.SizeBytes = 6; }},
      {"an absent target with an observed digest",
       [](Snapshot& s) { s.Steps[1].Output.ObservedSHA256 = domain::Digest(std::string(64, 'e')); }},
      {"a target without a step", [](Snapshot& s) { s.Steps.pop_back(); }},
      {"a step for the directory", [](Snapshot& s) { s.Steps[1].Output.Target.Relative = "game/Mods/ManagedMods"; }},
  };
  for (const auto& [name, edit] : cases) {
    Snapshot s = snapshot();
    edit(s);
    EXPECT_TRUE(domain::HasCode(checkSnapshot(s), domain::CodeFileConflict)) << name;
  }
}

// The one character makes both the digest (repeated 64 times) and the object's file number, so two
// calls with different characters differ in content and identity.
journal::NativeOutput present(const std::string& path, char content, std::string classification = "CODE",
                              std::string scope = "") {
  journal::NativeOutput o{.Target = {"INSTALL", path},
                          .Owners = {kPkg},
                          .Classification = std::move(classification),
                          .MutableScopeRoot = std::move(scope),
                          .ObservedSHA256 = domain::Digest(std::string(64, content)),
                          .SizeBytes = 3,
                          .Object = journal::NativeObject{"1", std::string(1, content)}};
  // Code must still match what was installed, so its expected digest is set to the observed one;
  // other classes leave the expected digest unset.
  if (o.Classification == "CODE") o.ExpectedSHA256 = o.ObservedSHA256;
  return o;
}

TEST(NativeStoppedInventoryCheck, OnlyGameWrittenDataMayComeAndGo) {
  const std::string scope = "game/Mods/ManagedMods/P/data";
  const journal::NativeOutput code = present("game/Mods/ManagedMods/P/main.dll", 'c');
  const journal::NativeOutput settings = present("game/Mods/ManagedMods/P/settings.ini", '5', "MUTABLE_DATA");
  const journal::NativeInventory applied{std::vector{code, settings, present(scope + "/a.sav", 'a', "MUTABLE_DATA", scope)}};
  journal::NativeOutput changedSettings = settings;
  changedSettings.ObservedSHA256 = domain::Digest(std::string(64, '6'));
  const Error ok = checkStoppedInventory(
      applied, journal::NativeInventory{std::vector{code, changedSettings, present(scope + "/b.sav", 'b', "MUTABLE_DATA", scope)}});
  EXPECT_FALSE(ok) << ok.Message();

  // The copy keeps path, object and expected digest 'c' and changes the observed digest to 'd', so
  // content alone is what gets refused.
  journal::NativeOutput changedCode = code;
  changedCode.ObservedSHA256 = domain::Digest(std::string(64, 'd'));
  journal::NativeOutput reclassified = settings;
  reclassified.Classification = "GENERATED_CONTROL";
  // These inventories all lack a.sav, which the accepted case shows to be allowed, so the refusal
  // has to come from the named difference. The unexpected x.dll lies beside the scope, not inside
  // it.
  const std::vector<std::pair<const char*, std::vector<journal::NativeOutput>>> refused = {
      {"applied code gone", {settings}},
      {"applied code changed", {changedCode, settings}},
      {"another class", {code, reclassified}},
      {"an unexpected file", {code, settings, present("game/Mods/ManagedMods/P/x.dll", '7')}},
  };
  for (const auto& [name, files] : refused) {
    EXPECT_TRUE(domain::HasCode(checkStoppedInventory(applied, journal::NativeInventory{files}), domain::CodeFileConflict))
        << name;
  }
}

}  // namespace
}  // namespace qb::modmanager::executor::native
