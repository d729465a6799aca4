// The pre-launch snapshot of the local host's native runtime.
#include <algorithm>
#include <map>
#include <set>

#include "desktop/service/localmods/local_mod_native_run.h"
#include "modmanager/domain/errors.h"
#include "modmanager/managedpaths/native_scopes.h"
#include "modmanager/managedpaths/paths.h"
#include "modmanager/nativeformat/nativeformat.h"

namespace qb::desktop::service {

namespace {

namespace mm = modmanager;
using mm::domain::CodeFileConflict;
using mm::journal::NativeOutput;
using mm::managedpaths::NativeFact;
using mm::managedpaths::NativeSnapshot;
using mm::ports::ManagedPath;

// Matched exactly, case included, against a target's relative path. The output it names gets its
// after-hash from a planned patch instead of from the layout.
constexpr std::string_view kEnablementList = "game/Mods/NativeMods/UE4SS/Mods/mods.txt";
constexpr std::size_t kMaxSnapshotEntries = 10000;
constexpr std::int64_t kEnablementReadLimit = 65536;

// Orders by relative path alone and ignores the root. A directory sorts ahead of its contents,
// because "a" is a prefix of "a/b".
bool byRelative(const ManagedPath& a, const ManagedPath& b) { return a.Relative.String() < b.Relative.String(); }

}  // namespace

// Compares the inventory with the baseline, adopts unknown directories, then snapshots collisions
// before ordinary targets. Permissions are frozen over both lists, and the plan returned is read
// back from the stored record. Unexpected files or changed immutable ones end the call with
// CodeFileConflict.
Result<mm::executor::native::Snapshot> localModNativeRun::Snapshot(const Context& ctx) {
  auto& runtime = *parts_.Files;
  auto& files = runtime.files();
  auto& layout = runtime.layout();
  // Comes before any file facts are gathered, so a failure here leaves the layout untouched.
  QB_CHECK(ConfirmStopped(ctx));

  std::set<ManagedPath> collisionFiles(parts_.UpgradeCollisionFiles.begin(), parts_.UpgradeCollisionFiles.end());
  std::set<ManagedPath> collisionDirs(parts_.UpgradeCollisionDirs.begin(), parts_.UpgradeCollisionDirs.end());
  // Outputs the game replaced by a directory inside a writable scope.
  for (const auto& output : layout.Outputs) {
    if (registeredMutableOutput(output)) continue;
    const auto scope = std::find_if(layout.MutableScopes.begin(), layout.MutableScopes.end(), [&](const auto& s) {
      return s.Writable && mm::managedpaths::MutableScopeRelativeDepth(s.Root.Relative.String(),
                                                                       output.Target.Relative.String(), false)
                               .second;
    });
    if (scope == layout.MutableScopes.end()) continue;
    auto fact = QB_TRY(files.FactsUnregisteredMutable(ctx, output.Target));
    if (fact.Exists && fact.Directory) collisionDirs.insert(output.Target);
  }
  // A single collision of either kind is enough to change the inventory mode.
  const bool relaxed = !collisionFiles.empty() || !collisionDirs.empty();
  auto inventory = QB_TRY(runtime.inventory(ctx, !relaxed));
  if (!collisionDirs.empty()) {
    std::vector<std::string> folded;
    // The trailing slash keeps siblings out: "game/x/" matches "game/x/y" but not "game/xy".
    // Prefixes are built once, which still covers deeper levels because they share the same start.
    for (const auto& d : collisionDirs) folded.push_back(mm::managedpaths::foldPath(d.Relative.String()) + "/");
    for (const auto& [target, fact] : inventory) {
      if (!fact.Directory) continue;
      const std::string key = mm::managedpaths::foldPath(target.Relative.String());
      if (std::any_of(folded.begin(), folded.end(), [&](const auto& f) { return key.starts_with(f); })) {
        collisionDirs.insert(target);
      }
    }
  }

  std::map<ManagedPath, NativeOutput> baseline;
  for (const auto& file : runtime.baseline()) baseline[file.Target] = file;
  std::set<ManagedPath> directories(layout.Directories.begin(), layout.Directories.end());
  std::vector<ManagedPath> extra;
  for (const auto& [target, fact] : inventory) {
    if (fact.Directory) {
      // Directories outside the layout are tolerated and collected, whereas a file without a
      // baseline entry fails below.
      if (!collisionDirs.contains(target) && !directories.contains(target)) {
        extra.push_back(target);
        directories.insert(target);
      }
      continue;
    }
    auto known = baseline.find(target);
    if (known == baseline.end() || !known->second.ObservedSHA256) return Fail(CodeFileConflict.AsError());
    // Mutable files need a baseline entry with an observed hash, but their present content may
    // differ from it.
    if (known->second.Classification == kNativeClassMutable) continue;
    // Rebuilds the record from the current facts, so a difference in any compared field counts as
    // a conflict.
    if (OutputFromFact(known->second, fact) != known->second) return Fail(CodeFileConflict.AsError());
  }
  if (!extra.empty()) {
    std::sort(extra.begin(), extra.end(), byRelative);
    QB_CHECK(files.RegisterSnapshotTargets({}, extra));
    // The layout is held by reference, so these additions outlast this call and also feed the
    // target list below.
    layout.Directories.insert(layout.Directories.end(), extra.begin(), extra.end());
    std::sort(layout.Directories.begin(), layout.Directories.end(), byRelative);
  }

  std::vector<ManagedPath> targets = layout.Directories;
  std::map<ManagedPath, const NativeOutput*> outputs;
  for (const auto& output : layout.Outputs) {
    targets.push_back(output.Target);
    // Points into layout.Outputs, which must not be resized while this map is in use.
    outputs[output.Target] = &output;
  }
  std::sort(targets.begin(), targets.end(), byRelative);
  std::vector<std::pair<ManagedPath, bool>> collisions;
  for (const auto& d : collisionDirs) {
    // Keeps a collision only if the inventory still shows it with the expected kind.
    if (auto it = inventory.find(d); it != inventory.end() && it->second.Exists && it->second.Directory) {
      collisions.emplace_back(d, true);
    }
  }
  for (const auto& f : collisionFiles) {
    if (auto it = inventory.find(f); it != inventory.end() && it->second.Exists && !it->second.Directory) {
      collisions.emplace_back(f, false);
    }
  }
  std::sort(collisions.begin(), collisions.end(), [](const auto& a, const auto& b) { return byRelative(a.first, b.first); });
  // The limit covers both lists together: 9,990 targets with 10 collisions pass, and an eleventh
  // collision fails.
  if (targets.size() + collisions.size() > kMaxSnapshotEntries) return Fail(CodeFileConflict.AsError());

  // Collision ordinals continue after the targets'. With 5 targets the first collision gets 6,
  // leaving 1 to 5 for the main loop.
  std::int64_t ordinal = static_cast<std::int64_t>(targets.size());
  std::vector<NativeSnapshot> collisionSnapshots;
  for (const auto& [target, directory] : collisions) {
    auto s = QB_TRY(files.SnapshotUnregisteredMutable(ctx, target, directory, ++ordinal));
    if (s.Before.Exists) collisionSnapshots.push_back(std::move(s));
  }

  const std::set<ManagedPath> directorySet(layout.Directories.begin(), layout.Directories.end());
  const auto desired = sharedDesired(runtime.sharedNames());
  std::vector<NativeSnapshot> snapshots;
  std::vector<mm::journal::NativeStepSpec> steps;
  std::int64_t step = 0;
  ordinal = 0;
  for (const auto& target : targets) {
    ++ordinal;
    NativeSnapshot s;
    // Depends on the collision snapshots being complete. A shadowed target is recorded by identity
    // without a file snapshot, yet still uses up its ordinal.
    if (mm::managedpaths::IsShadowedByCollision(target, collisionSnapshots)) {
      s.ApplicationID = runtime.binding().ApplicationID;
      s.Target = target;
    } else {
      s = QB_TRY(files.Snapshot(ctx, target, ordinal));
    }
    snapshots.push_back(s);
    // Directories get a snapshot but no step, so step numbers run separately: for directory, file,
    // directory, file, the files are targets 2 and 4 but steps 1 and 2.
    if (directorySet.contains(target)) continue;
    const NativeOutput& output = *outputs.at(target);
    auto templ = output;
    // The baseline record describes the state before launch, while the expected hash still comes
    // from the layout output.
    if (auto b = baseline.find(target); b != baseline.end()) templ = b->second;
    mm::journal::NativeStepSpec spec;
    spec.Ordinal = ++step;
    spec.Output = OutputFromFact(templ, s.Before);
    spec.AfterSHA256 = output.ExpectedSHA256;
    if (target.Root == mm::ports::RootInstall && target.Relative.String() == kEnablementList && s.Before.Exists) {
      auto content = QB_TRY(files.Read(ctx, target, kEnablementReadLimit));
      auto patch = mm::nativeformat::PlanEnablement(content, desired);
      if (!patch) return Fail(Join(CodeFileConflict.AsError(), patch.error()));
      // The list is read separately from its snapshot, so differing hashes mean the patch was
      // planned on other content than was recorded.
      if (patch->BeforeSHA256 != s.Before.SHA256) return Fail(CodeFileConflict.AsError());
      spec.AfterSHA256 = patch->AfterSHA256;
    }
    if (s.Backup) spec.Backup = s.Backup->Relative;
    if (s.Before.Exists) {
      spec.Security = mm::journal::NativeSecurity{.SDDL = s.Before.Security.SDDL,
                                                  .DACLProtected = s.Before.Security.DACLProtected};
    }
    steps.push_back(std::move(spec));
  }

  QB_CHECK(runtime.permissions().FreezeWithCollisions(ctx, snapshots, collisionSnapshots));
  auto record = QB_TRY(parts_.Plans->NativePermissions(ctx, runtime.binding()));
  return mm::executor::native::Snapshot{std::move(record.Plan), std::move(steps), parts_.PrivateACL};
}

}  // namespace qb::desktop::service
