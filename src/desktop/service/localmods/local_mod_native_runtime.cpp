/*
 * Prepares, changes and observes the files of one native application, from the start preflight to
 * the look at its outputs. Build wires the file access, the permissions and the recovery around
 * one shared NativeFiles, with the runtime itself as the lease. Before a launch SyncEnablement
 * brings the loader's list to its frozen content and then clears game-written data. Observe takes
 * an inventory, sorts each file into registered outputs or mutable scopes, and takes a second
 * inventory to prove that nothing moved meanwhile.
 */
#include "desktop/service/localmods/local_mod_native_runtime.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "modmanager/domain/errors.h"
#include "modmanager/executor/file_errors.h"
#include "modmanager/managedpaths/native_scopes.h"
#include "modmanager/nativeformat/nativeformat.h"
#include "modmanager/persistence/journal/native_heads.h"
#include "modmanager/persistence/journal/native_steps.h"

namespace qb::desktop::service {

namespace {

using modmanager::domain::CodeCapabilityUnavailable;
using modmanager::domain::CodeFileConflict;
using modmanager::domain::CodeNotFound;
using modmanager::domain::CodeOperationConflict;
using modmanager::domain::CodeRecoveryRequired;
using modmanager::domain::HasCode;
using modmanager::journal::NativeOutput;
using modmanager::managedpaths::NativeFact;
using modmanager::ports::ManagedPath;

// SyncEnablement rewrites this file and Observe checks its digest, so both have to mean the same
// path.
constexpr std::string_view kEnablementFile = "game/Mods/NativeMods/UE4SS/Mods/mods.txt";
constexpr std::uint64_t kRuntimeMaxEntries = 10000;

bool contains(const std::vector<ManagedPath>& paths, const ManagedPath& path) {
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

// Running totals for one mutable scope. They feed the log entry in Observe and are not compared
// with the scope's quota here.
struct scopeUsage {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

}  // namespace

// Tells from the baseline inventory what each target package really had on disk. A file counts if
// it has an observed digest and lists the package as an owner: code gives the version, the install
// manifest gives the manifest entry. A package whose files were not observed appears in neither
// result.
BaselineDeploymentFacts baselineDeploymentFacts(const std::vector<modmanager::journal::SetMember>& target,
                                                const std::vector<NativeOutput>& inventory) {
  BaselineDeploymentFacts out;
  for (const auto& member : target) {
    const auto& ref = member.Package.Identity.PackageRef;
    for (const auto& file : inventory) {
      if (!file.ObservedSHA256 || std::find(file.Owners.begin(), file.Owners.end(), ref) == file.Owners.end()) {
        continue;
      }
      if (file.Classification == kNativeClassCode) out.versions[ref] = member.Package.InstalledVersion;
      // The slash in the suffix demands the whole file name: Foo/InstallManifest.json counts,
      // Foo/OldInstallManifest.json does not.
      if (file.Classification == kNativeClassControl && file.Target.Relative.String().ends_with("/InstallManifest.json")) {
        out.manifests.insert(ref);
      }
    }
  }
  return out;
}

DeployIntent classifyActiveDeployIntent(const std::optional<modmanager::domain::InstalledVersion>& prior,
                                        const std::optional<modmanager::domain::InstalledVersion>& current,
                                        bool hasBaselineManifest) {
  if (!prior) return kDeployFresh;
  if (prior != current) return kDeployUpgrade;
  return hasBaselineManifest ? kDeployReuse : kDeployFresh;
}

// Also changes layout: with a plan, its directories and mutable scopes are replaced by the frozen
// ones. Code that uses the layout afterwards, such as Observe, depends on this call having come
// first.
Result<modmanager::executor::NativeFileOptions> nativeRuntimeFileOptions(
    const modmanager::domain::ID& application, const std::string& gameSID, NativeRuntimeLayout& layout,
    const std::optional<modmanager::managedpaths::NativePermissionPlan>& plan) {
  modmanager::executor::NativeFileOptions o;
  o.ApplicationID = application;
  std::vector<ManagedPath> dynamic;
  for (const auto& output : layout.Outputs) {
    o.Files.push_back(output.Target);
    if (registeredMutableOutput(output)) dynamic.push_back(output.Target);
  }
  if (plan) {
    // The plan was frozen for one game account. Under another SID its permissions would describe
    // somebody else, so this is a matter for recovery.
    if (plan->GameSID != gameSID) return Fail(CodeRecoveryRequired.AsError());
    layout.Directories = plan->Directories.value_or(std::vector<ManagedPath>{});
    layout.MutableScopes = plan->MutableScopes;
    // The freeze snapshots every registered target, the outputs among them:
    // only a snapshot the outputs no longer name adds a file, since the port
    // refuses a path registered twice.
    std::set<ManagedPath> registered(o.Files.begin(), o.Files.end());
    for (const auto& snapshot : plan->Snapshots) {
      // Directories are handed over separately below, so their snapshots must not be added as
      // files. The insert reports true just for a target that was not registered yet, which also
      // drops repeated snapshots.
      if (!contains(layout.Directories, snapshot.Target) && registered.insert(snapshot.Target).second) {
        o.Files.push_back(snapshot.Target);
      }
    }
  }
  o.Directories = layout.Directories;
  o.MutableScopes = layout.MutableScopes;
  o.DynamicFiles = std::move(dynamic);
  for (const auto& root : layout.OutputRoots) {
    const std::string& relative = root.Relative.String();
    // The two shared roots are not passed on as output roots. They stay in layout.OutputRoots,
    // however, and inventory() walks that full list.
    if (relative != modmanager::managedpaths::kUE4SSRoot && relative != modmanager::managedpaths::kManagedModsRoot) {
      o.OutputRoots.push_back(root);
    }
  }
  // One registered mutable scope is enough to switch to the limit for mutable data.
  o.MaxBytes = layout.MutableScopes.empty() ? modmanager::executor::kNativeMaxBytes
                                            : modmanager::executor::kNativeMaxMutableBytes;
  o.MaxEntries = static_cast<std::int64_t>(kRuntimeMaxEntries);
  o.MaxSnapshotBytes = modmanager::executor::kNativeMaxSnapshotBytes;
  return o;
}

// Nothing is deployed and nothing is pending: no application, no inventory, no target, and equal
// generations, so no prepared change waits to be applied. A single field that differs sends the
// start through the full preflight.
bool appliedEmptyNativeHead(const modmanager::journal::NativeHead& head) {
  return head.State == "APPLIED" && !head.ApplicationID && !head.LastAppliedApplicationID && !head.InventorySHA256 &&
         head.Target.empty() && head.PreparedGeneration == head.AppliedGeneration;
}

// Returns true after a full preflight and false when the head is empty and the shared roots hold
// nothing, so that there is nothing native to run. Any doubt is an error and not false.
Result<bool> nativeStartPreflight(const Context& ctx, const NativePreflightHost& host,
                                  const modmanager::ports::NativeStartRequest& request,
                                  const modmanager::journal::NativeHead& head,
                                  const std::optional<modmanager::journal::NativePreparation>& prepared) {
  if (!appliedEmptyNativeHead(head)) {
    QB_CHECK(nativeFullPreflight(ctx, host, request, head, prepared));
    return true;
  }
  if (!host.MutationContextActive || !host.RuntimeOwned || !host.Files) {
    return Fail(CodeCapabilityUnavailable.AsError());
  }
  // The order matters: the lease first, then ownership, then the stop, and the files last. A
  // listing taken while a game may still run could be out of date at once.
  if (!host.MutationContextActive(ctx, request.InstanceID)) return Fail(CodeOperationConflict.AsError());
  auto owned = host.RuntimeOwned(ctx, request.InstanceID);
  if (!owned) return Fail(Join(CodeRecoveryRequired.AsError(), owned.error()));
  // An empty head leaves no application that could own a runtime, so an owner found here
  // contradicts the journal.
  if (*owned) return Fail(CodeRecoveryRequired.AsError());
  // Tested this late so that a missing lease or an existing owner is reported before the missing
  // ability.
  if (!host.ConfirmInstanceStopped) return Fail(CodeCapabilityUnavailable.AsError());
  QB_CHECK(host.ConfirmInstanceStopped(ctx, request.InstanceID));
  auto files = QB_TRY(host.Files(ctx, request.InstanceID));
  for (std::string_view root : {modmanager::managedpaths::kUE4SSRoot, modmanager::managedpaths::kManagedModsRoot}) {
    auto listed = files->Inventory(ctx, ManagedPath{modmanager::ports::RootInstall, std::string(root)}, 100000);
    if (!listed) {
      // A root that was never created is as good as an empty one, so go on to the next. Other
      // listing errors end the preflight.
      if (HasCode(listed.error(), CodeNotFound)) continue;
      return Fail(listed.error());
    }
    // The journal says that nothing is deployed, so even one entry is a file it cannot account
    // for.
    if (!listed->empty()) return Fail(CodeFileConflict.AsError());
  }
  return false;
}

Error modJournalNativeRuntime::HoldNative(const Context& ctx, const modmanager::domain::ID& instance,
                                          const modmanager::domain::ID& application) {
  return modmanager::journal::HoldNative(journal_, ctx, instance, application);
}

Result<modmanager::journal::NativeStep> modJournalNativeRuntime::NativeStepForPath(
    const Context& ctx, const modmanager::modwire::NativeApplicationBinding& binding, const ManagedPath& target) {
  return modmanager::journal::NativeStepForPath(journal_, ctx, binding, target);
}

// Checks the required parts before moving them, then creates the objects in the order in which
// they depend on each other. A failure on the way destroys the half-built runtime with what it
// already owns.
Result<std::unique_ptr<localModNativeRuntime>> localModNativeRuntime::Build(
    const Context& ctx, NativeRuntimeParts parts, std::shared_ptr<modmanager::executor::ManagedFiles> managed,
    modmanager::executor::NativeFileOptions options) {
  if (parts.Journal == nullptr || parts.Permissions == nullptr || !parts.ConfirmStopped || managed == nullptr) {
    return Fail(CodeCapabilityUnavailable.AsError());
  }
  std::unique_ptr<localModNativeRuntime> runtime(new localModNativeRuntime(std::move(parts)));
  // The file layer keeps a pointer to the runtime, so the runtime must exist first. It lives on
  // the heap, and returning the unique_ptr does not change its address.
  options.Lease = runtime.get();
  runtime->files_ = QB_TRY(modmanager::executor::NativeFiles::New(ctx, std::move(managed), options));
  // Both helpers borrow the raw files_ pointer, so files_ must be set before them and must not be
  // replaced later. The parts are read from the runtime because the argument has been moved from.
  runtime->permissions_ = QB_TRY(
      modmanager::executor::NativePermissions::New(runtime->files_.get(), runtime->parts_.Permissions,
                                                   runtime->parts_.Binding));
  runtime->recovery_ = QB_TRY(
      modmanager::executor::NativeRecovery::New(runtime->files_.get(), runtime->parts_.Permissions,
                                                runtime->parts_.Binding));
  return runtime;
}

Error localModNativeRuntime::ConfirmStopped(const Context& ctx) { return parts_.ConfirmStopped(ctx); }

Error localModNativeRuntime::HoldRecoveryGate(const Context& ctx, const modmanager::domain::ID& application) {
  // This runtime answers for a single application. Another ID is refused before the journal is
  // touched, so the instance is not held in the wrong name.
  if (application != parts_.Binding.ApplicationID) return CodeOperationConflict.AsError();
  return parts_.Journal->HoldNative(ctx, parts_.Binding.InstanceID, application);
}

Error localModNativeRuntime::Grant(const Context& ctx) { return permissions_->Grant(ctx); }

Error localModNativeRuntime::RevokeAfterStop(const Context& ctx) {
  QB_CHECK(permissions_->RevokeAfterStop(ctx));
  // The count describes the latest revocation, so it is read right after it. With a count of 0
  // nothing is logged.
  const int revoked = permissions_->LastRevokedDynamicCount();
  if (revoked > 0) {
    parts_.Logger.Info("已收回按需工坊模组运行态可变数据写权",
                       {{"instance_id", parts_.Binding.InstanceID.String()},
                        {"application_id", parts_.Binding.ApplicationID.String()},
                        {"revoked_dynamic_count", revoked}});
  }
  return {};
}

// Builds the result from the baseline and not from the recovered entries. It keeps the baseline's
// order and owners, and a recovered target that the baseline does not name is left out.
Result<modmanager::journal::NativeInventory> localModNativeRuntime::Restore(const Context& ctx) {
  auto entries = QB_TRY(recovery_->Restore(ctx));
  std::map<ManagedPath, NativeFact> restored;
  for (auto& entry : entries) restored[entry.Target] = entry.Fact;
  std::vector<NativeOutput> files;
  for (const auto& file : parts_.Baseline) {
    auto it = restored.find(file.Target);
    // A baseline file without a recovered fact means that the restore cannot be shown to be
    // complete, so no partial inventory is returned.
    if (it == restored.end()) return Fail(CodeRecoveryRequired.AsError());
    files.push_back(OutputFromFact(file, it->second));
  }
  return modmanager::journal::NativeInventory{std::move(files)};
}

// Merges the three groups into one switch per name. Later groups overwrite earlier ones, so the
// order decides: a name that is both retired and active ends up enabled. The map also gives sorted
// output without duplicates, which keeps the written list the same for the same names.
std::vector<modmanager::nativeformat::Enablement> sharedDesired(const NativeSharedNames& names) {
  std::map<std::string, bool> desired;
  for (auto [group, enabled] : {std::pair{&names.Retired, false}, {&names.Preserved, false}, {&names.Active, true}}) {
    for (const auto& name : *group) {
      if (!name.empty()) desired[name] = enabled;
    }
  }
  std::vector<modmanager::nativeformat::Enablement> out;
  for (const auto& [name, enabled] : desired) out.push_back({name, enabled});
  return out;
}

// Rewrites the loader's list just when it existed at the freeze. In the other case no content is
// derived for it here, but the cleanup still runs.
Error localModNativeRuntime::SyncEnablement(const Context& ctx) {
  auto record = QB_TRY(parts_.Permissions->NativePermissions(ctx, parts_.Binding));
  const ManagedPath list{modmanager::ports::RootInstall, std::string(kEnablementFile)};
  auto snapshot = std::find_if(record.Plan.Snapshots.begin(), record.Plan.Snapshots.end(),
                               [&](const auto& s) { return s.Target == list; });
  if (snapshot != record.Plan.Snapshots.end() && snapshot->Before.Exists) {
    auto step = parts_.Journal->NativeStepForPath(ctx, parts_.Binding, list);
    if (!step) return Join(CodeRecoveryRequired.AsError(), step.error());
    // The step must say which content the list will have. Without that digest the rewrite could
    // not be checked, so stop before it.
    if (!step->AfterSHA256) return CodeRecoveryRequired.AsError();
    auto written = QB_TRY(files_->SyncEnablement(ctx, snapshot->Before, sharedDesired(parts_.SharedNames),
                                                 [](const Context& c) { return c.Err(); }));
    // The rewritten list has to match the digest frozen in the step. A mismatch ends the launch
    // preparation before any cleanup.
    if (written != *step->AfterSHA256) return CodeFileConflict.AsError();
  }
  return cleanupDynamicBeforeLaunch(ctx, record.Plan);
}

// Deletes colliding game-written objects first, then the registered mutable files and the
// unprotected folders of each scope marked for cleanup. The first failed deletion ends the work:
// what was deleted before it stays deleted, and no summary is logged.
Error localModNativeRuntime::cleanupDynamicBeforeLaunch(const Context& ctx,
                                                        const modmanager::managedpaths::NativePermissionPlan& plan) {
  std::vector<const modmanager::managedpaths::NativeMutableScope*> scopes;
  for (const auto& s : plan.MutableScopes) {
    if (s.CleanupOnApply) scopes.push_back(&s);
  }
  if (scopes.empty() && plan.CollisionSnapshots.empty()) return {};
  std::int64_t dynamicFiles = 0, dynamicDirs = 0, collisionFiles = 0, collisionDirs = 0;
  auto collisions = plan.CollisionSnapshots;
  // Descending text order puts a path before its own parents: a/b/c, then a/b, then a. Each folder
  // is thus reached after the objects below it.
  std::sort(collisions.begin(), collisions.end(), [](const auto& a, const auto& b) {
    return a.Target.Relative.String() > b.Target.Relative.String();
  });
  for (const auto& c : collisions) {
    QB_CHECK(files_->DeleteMutableObject(ctx, c.Target, c.Before.Directory, true));
    ++(c.Before.Directory ? collisionDirs : collisionFiles);
  }
  if (!scopes.empty()) {
    std::set<ManagedPath> dynamic, protectedDirs;
    for (const auto& output : parts_.Layout.Outputs) {
      // Files that the game may write do not protect their folders, so a folder that holds nothing
      // else can go.
      if (registeredMutableOutput(output)) {
        dynamic.insert(output.Target);
        continue;
      }
      // Every folder above a package's own file stays.
      std::string relative = output.Target.Relative.String();
      // Cuts one segment at a time: game/Mods/X/a.dll protects game/Mods/X, game/Mods and game.
      // The loop ends when no slash is left.
      for (auto cut = relative.rfind('/'); cut != std::string::npos; cut = relative.rfind('/')) {
        relative.resize(cut);
        protectedDirs.insert(ManagedPath{modmanager::ports::RootInstall, relative});
      }
    }
    const auto directories = plan.Directories.value_or(std::vector<ManagedPath>{});
    for (const auto* scope : scopes) {
      // The closing slash keeps neighbours apart: the prefix for X/Data does not match X/Data2/f.
      // It also keeps the scope's root itself out of the folders to delete.
      const std::string prefix = scope->Root.Relative.String() + "/";
      for (const auto& s : plan.Snapshots) {
        // A file is deleted if it existed as a file when the plan was frozen, is a registered
        // mutable output and lies in this scope. Anything else stays and is left for Observe to
        // judge.
        if (!s.Before.Exists || s.Before.Directory || !dynamic.contains(s.Target) ||
            !s.Target.Relative.String().starts_with(prefix)) {
          continue;
        }
        QB_CHECK(files_->DeleteMutableObject(ctx, s.Target, false, true));
        ++dynamicFiles;
      }
      std::vector<ManagedPath> below;
      for (const auto& d : directories) {
        if (d.Relative.String().starts_with(prefix) && !protectedDirs.contains(d)) below.push_back(d);
      }
      // The scope's files are gone by now. The folders follow from the deepest up, as with the
      // collisions.
      std::sort(below.begin(), below.end(),
                [](const auto& a, const auto& b) { return a.Relative.String() > b.Relative.String(); });
      for (const auto& d : below) {
        QB_CHECK(files_->DeleteMutableObject(ctx, d, true, true));
        ++dynamicDirs;
      }
    }
  }
  if ((dynamicFiles > 0 || dynamicDirs > 0 || collisionFiles > 0 || collisionDirs > 0)) {
    parts_.Logger.Info("已在启动前清理运行态可变数据", {{"instance_id", parts_.Binding.InstanceID.String()},
                                                        {"application_id", parts_.Binding.ApplicationID.String()},
                                                        {"cleaned_dynamic_files", dynamicFiles},
                                                        {"cleaned_dynamic_dirs", dynamicDirs},
                                                        {"cleaned_collision_files", collisionFiles},
                                                        {"cleaned_collision_dirs", collisionDirs}});
  }
  return {};
}

// Merges the facts of all output roots into one map keyed by target, so a file reached through two
// overlapping roots appears once. With enforce false the listing for upgrade snapshots is used
// instead. An error in one root discards the whole result.
Result<std::map<ManagedPath, NativeFact>> localModNativeRuntime::inventory(const Context& ctx, bool enforce) {
  std::map<ManagedPath, NativeFact> out;
  for (const auto& root : parts_.Layout.OutputRoots) {
    auto entries = QB_TRY(enforce ? files_->Inventory(ctx, root) : files_->InventoryForUpgradeSnapshot(ctx, root));
    for (auto& entry : entries) out[entry.Target] = std::move(entry.Fact);
  }
  return out;
}

// Fills out step by step, so after an error it holds what was found up to then. Registered outputs
// come first, then the files that no output names, and finally a second inventory that has to
// equal the first.
Error localModNativeRuntime::Observe(const Context& ctx, NativeObservation& out) {
  out = NativeObservation{};
  out.Packages = parts_.Packages;
  // The list is optional in the type. Creating it here makes "looked and found nothing" differ
  // from "no list".
  out.Inventory.Files.emplace();
  auto& listed = *out.Inventory.Files;
  auto first = QB_TRY(inventory(ctx, true));
  std::map<std::string, scopeUsage> usage;
  std::set<ManagedPath> seen;
  for (const auto& output : parts_.Layout.Outputs) {
    seen.insert(output.Target);
    auto it = first.find(output.Target);
    const NativeFact fact = it == first.end() ? NativeFact{} : it->second;
    const bool dynamic = registeredMutableOutput(output);
    // The game may not have written this file yet, so its absence is normal and it is not listed.
    // A missing package file is listed with a fact that says so, but does not reach out.Files.
    if (dynamic && !fact.Exists) continue;
    listed.push_back(OutputFromFact(output, fact));
    if (!fact.Exists) continue;
    const auto size = static_cast<std::uint64_t>(fact.Size);
    if (dynamic) {
      auto& u = usage[output.MutableScopeRoot.String()];
      ++u.files;
      u.bytes += size;
    }
    out.Files.push_back({output.Target.Relative, size, fact.SHA256});
    if (output.Classification != kNativeClassControl) continue;
    auto bytes = QB_TRY(files_->Read(ctx, output.Target, kNativeControlReadLimit));
    const std::string& relative = output.Target.Relative.String();
    // The bytes have been moved into the map, so content refers to the stored entry for the digest
    // check below.
    const auto& content = out.Controls[relative] = std::move(bytes);
    if (output.Target.Root != modmanager::ports::RootInstall || relative != kEnablementFile) continue;
    // The loader's list must still be what the frozen step promised, when
    // the file existed before the run.
    auto step = QB_TRY(parts_.Journal->NativeStepForPath(ctx, parts_.Binding, output.Target));
    if (step.Output.ObservedSHA256 &&
        (!step.AfterSHA256 || *step.AfterSHA256 != modmanager::nativeformat::Digest(content))) {
      return CodeFileConflict.AsError();
    }
  }
  // What remains are files on disk that no output names. Each has to lie in a mutable scope, and
  // the first scope that contains it gives the owner.
  for (const auto& [target, fact] : first) {
    if (!fact.Exists || fact.Directory || seen.contains(target)) continue;
    const modmanager::managedpaths::NativeMutableScope* scope = nullptr;
    for (const auto& s : parts_.Layout.MutableScopes) {
      if (modmanager::managedpaths::MutableScopeRelativeDepth(s.Root.Relative.String(), target.Relative.String(), false)
              .second) {
        scope = &s;
        break;
      }
    }
    // No scope explains this file, so it is a conflict and not something to adopt.
    if (scope == nullptr) return modmanager::executor::fileConflict("MUTABLE_PATH_CONFLICT");
    const auto size = static_cast<std::uint64_t>(fact.Size);
    out.Files.push_back({target.Relative, size, fact.SHA256});
    // A scope that is cleaned on apply may hold registered files only, so an extra one is a
    // conflict. The file is added to out.Files before this test, which lets the caller see what
    // collided.
    if (scope->CleanupOnApply) return modmanager::executor::fileConflict("MUTABLE_PATH_CONFLICT");
    NativeOutput written;
    written.Target = target;
    // The file came with no package, so it is credited to the package that owns the scope and
    // classed as mutable.
    written.Owners = {scope->PackageRef};
    written.Classification = std::string(kNativeClassMutable);
    written.MutableScopeRoot = scope->Root.Relative;
    listed.push_back(OutputFromFact(written, fact));
    auto& u = usage[scope->Root.Relative.String()];
    ++u.files;
    u.bytes += size;
  }
  // Outputs arrive in layout order and the extra files after them. Sorting by path makes equal
  // contents give equal lists.
  std::sort(listed.begin(), listed.end(), [](const NativeOutput& a, const NativeOutput& b) {
    return a.Target.Relative.String() < b.Target.Relative.String();
  });
  std::sort(out.Files.begin(), out.Files.end(), [](const NativeObservedFile& a, const NativeObservedFile& b) {
    return a.Path.String() < b.Path.String();
  });
  // The files were read after the first inventory, so a game that writes meanwhile could leave
  // facts and contents out of step. The second pass must succeed and match in every fact,
  // otherwise the observation is refused as a conflict.
  auto second = inventory(ctx, true);
  if (!second) return Join(CodeFileConflict.AsError(), second.error());
  if (*second != first) return CodeFileConflict.AsError();
  if (usage.empty() || !parts_.Logger.Enabled(log::Level::Info)) return {};
  // Walks the scopes rather than the totals, because package and quota are kept with the scope.
  // Scopes without files are passed over.
  for (const auto& scope : parts_.Layout.MutableScopes) {
    auto it = usage.find(scope.Root.Relative.String());
    if (it == usage.end() || it->second.files == 0) continue;
    parts_.Logger.Info("已观测按需工坊模组运行态可变数据", {{"instance_id", parts_.Binding.InstanceID.String()},
                                                            {"application_id", parts_.Binding.ApplicationID.String()},
                                                            {"package_ref", scope.PackageRef.String()},
                                                            {"mutable_scope_root", scope.Root.Relative.String()},
                                                            {"dynamic_file_count", it->second.files},
                                                            {"dynamic_total_bytes", it->second.bytes},
                                                            {"quota_bytes", scope.MaxBytes},
                                                            {"quota_files", scope.MaxFiles}});
  }
  return {};
}

}  // namespace qb::desktop::service
