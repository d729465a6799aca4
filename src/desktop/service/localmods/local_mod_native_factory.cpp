/*
 * Builds the runtime of a native application from the journal. Opening checks the binding against
 * the stored preparation, describes the wanted and the last applied packages, and sorts them into
 * active, preserved and retired. From that sorting come the file layout, the mutable scopes and
 * the upgrade collisions, which are then handed with the process and the permission plan to the
 * run object. The same factory answers preflight checks, and a separate function opens the
 * Workshop files for inspection.
 */
#include "desktop/service/localmods/local_mod_native_factory.h"

#include <algorithm>
#include <set>

#include "base/sqlite/sqlite.h"
#include "desktop/service/localmods/local_mod_management.h"
#include "desktop/service/localmods/local_mod_native_descriptions.h"
#include "modmanager/domain/errors.h"
#include "modmanager/executor/managed_takeover.h"
#include "modmanager/managedpaths/native_scopes.h"
#include "modmanager/persistence/journal/native_heads.h"
#include "modmanager/persistence/journal/native_permissions.h"
#include "modmanager/persistence/journal/native_preparations.h"
#include "modmanager/persistence/journal/native_steps.h"
#include "modmanager/persistence/journal/protection.h"
#include "modmanager/telemetry/telemetry.h"
#include "modmanager/workshoprules/tree.h"

namespace qb::desktop::service {

namespace {

namespace mm = modmanager;
namespace palworld = mm::executor::native::palworld;
using mm::domain::CodeCapabilityUnavailable;
using mm::domain::CodeFileConflict;
using mm::domain::CodePlanStale;
using mm::journal::NativeOutput;
using mm::ports::ManagedPath;

ManagedPath installPath(std::string relative) { return ManagedPath{mm::ports::RootInstall, std::move(relative)}; }

// The path itself and its ancestors up to "." that lie within an output
// root (equal to it, or below it).
void addAncestors(std::set<ManagedPath>& into, std::string relative, const std::vector<ManagedPath>& roots) {
  // With root "a/b", the path "a/b/c" adds "a/b/c" and "a/b"; "a" is looked at but lies outside.
  // The walk goes on past a path that fits no root and ends when no slash is left.
  for (;;) {
    if (relative.empty() || relative == ".") return;
    for (const auto& root : roots) {
      const std::string& r = root.Relative.String();
      // The added slash keeps a sibling such as "a/bc" from counting as below "a/b".
      if (relative == r || relative.starts_with(r + "/")) {
        into.insert(installPath(relative));
        break;
      }
    }
    const auto slash = relative.rfind('/');
    if (slash == std::string::npos) return;
    relative.resize(slash);
  }
}

// "a/b.lua" gives "a". A name without a slash gives the empty string, which addAncestors ignores.
std::string parentOf(const std::string& relative) {
  const auto slash = relative.rfind('/');
  return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

// Uses the same default as nativePreparedPlan, so the logs name the action that the plan carries.
std::string actionOf(const mm::journal::NativePreparation& p) {
  return p.Action.empty() ? std::string("INSTALL") : p.Action;
}

}  // namespace

// Gathers the inputs and leaves the sorting to classifyNativeRun. If nothing was applied before,
// the prior descriptions, the baseline and the last target all stay empty.
Result<nativeRunDescription> describeNativeRun(const Context& ctx, mm::journal::Journal& journal,
                                               const mm::journal::NativeApplication& app,
                                               const mm::journal::NativePreparation& prepared,
                                               const log::Logger& logger) {
  const auto& binding = app.Begin.Binding;
  auto next = nativeDescriptions(prepared, app.Target);
  // The log gets the error's code; the caller gets the error itself.
  if (!next) {
    logger.Warn("原生启动描述构建失败",
                {{"instance_id", binding.InstanceID.String()},
                 {"application_id", binding.ApplicationID.String()},
                 {"action", actionOf(prepared)},
                 {"retained_snapshot_count", static_cast<std::int64_t>(countNativeRetainedPackages(prepared))},
                 {"has_workshop_task", !prepared.Workshop.text.empty()},
                 {"code", mm::telemetry::ErrorCode(next.error())}});
    return Fail(next.error());
  }
  std::map<mm::domain::ID, palworld::Description> prior;
  std::vector<NativeOutput> baseline;
  std::vector<mm::journal::SetMember> lastTarget;
  if (app.Baseline.LastAppliedApplicationID) {
    auto last = QB_TRY(mm::journal::NativeApplicationByID(journal, ctx, binding.InstanceID,
                                                          *app.Baseline.LastAppliedApplicationID));
    // Reads the generation that was applied, not the one being opened: the prior descriptions must
    // fit the files already deployed.
    auto lastPrepared =
        QB_TRY(mm::journal::NativePreparationGeneration(journal, ctx, binding.InstanceID,
                                                        app.Baseline.AppliedGeneration));
    // The old preparation passes through the same checks as the new one, so a stale old one stops
    // this run as well.
    prior = QB_TRY(nativeDescriptions(lastPrepared, last.Target));
    baseline = QB_TRY(mm::journal::LatestNativeInventory(journal, ctx, last.Begin.Binding));
    // Moved last, since the inventory above still needs the rest of the application record.
    lastTarget = std::move(last.Target);
  }
  auto out = QB_TRY(classifyNativeRun(app.Target, *next, lastTarget, prior, std::move(baseline)));
  logger.Info("已生成原生启动应用描述",
              {{"instance_id", binding.InstanceID.String()},
               {"application_id", binding.ApplicationID.String()},
               {"action", actionOf(prepared)},
               {"retained_snapshot_count", static_cast<std::int64_t>(countNativeRetainedPackages(prepared))},
               {"has_workshop_task", !prepared.Workshop.text.empty()},
               {"active_count", static_cast<std::int64_t>(out.Active.size())},
               {"preserved_count", static_cast<std::int64_t>(out.Preserved.size())},
               {"retired_count", static_cast<std::int64_t>(out.Retired.size())}});
  return out;
}

// Works on its arguments alone, without the journal. The steps build on each other: packages are
// sorted first, since scopes need the active and preserved references, collisions need scopes and
// roots, and the layout is filled once colliding files are out of the index.
Result<nativeRunDescription> classifyNativeRun(const std::vector<mm::journal::SetMember>& target,
                                               const std::map<mm::domain::ID, palworld::Description>& next,
                                               const std::vector<mm::journal::SetMember>& lastTarget,
                                               const std::map<mm::domain::ID, palworld::Description>& prior,
                                               std::vector<NativeOutput> baseline) {
  nativeRunDescription out;
  out.Baseline = std::move(baseline);
  // Reads out.Baseline, because the parameter has been moved from by now.
  const BaselineDeploymentFacts facts = baselineDeploymentFacts(lastTarget, out.Baseline);
  auto described = [](const std::map<mm::domain::ID, palworld::Description>& from,
                      const mm::domain::ID& ref) -> Result<palworld::Description> {
    auto it = from.find(ref);
    // A package that the set or the baseline names but the preparation did not describe makes the
    // plan stale.
    if (it == from.end()) return Fail(CodePlanStale.AsError());
    return it->second;
  };

  // The output index: the baseline's files, overlaid by the registered
  // outputs of active and preserved packages.
  std::map<ManagedPath, NativeOutput> index;
  for (const auto& file : out.Baseline) index[file.Target] = file;
  auto registerOutputs = [&](const palworld::Description& d, const mm::domain::ID& ref) -> Error {
    for (const auto& o : d.Outputs()) {
      const ManagedPath target = installPath(o.File.Path.String());
      if (auto it = index.find(target); it != index.end()) {
        // A path already in the index may be claimed again just by its sole owner. If package A
        // still holds a file in the baseline, B cannot take that path, even when A is leaving. The
        // same test stops two packages of the new set from claiming one path, since the first is
        // registered by then.
        if (it->second.Owners.size() != 1 || it->second.Owners[0] != ref) return CodeFileConflict.AsError();
      }
      NativeOutput registered;
      registered.Target = target;
      registered.Owners = {ref};
      registered.Classification = o.Class;
      // An output described without a digest keeps ExpectedSHA256 unset instead of carrying an
      // empty one.
      if (!o.File.SHA256.empty()) registered.ExpectedSHA256 = o.File.SHA256;
      // Replaces the whole entry, so nothing from the baseline record of an updated file remains.
      index[target] = std::move(registered);
    }
    return {};
  };

  std::set<mm::domain::ID> targets, activeRefs, preservedRefs;
  for (const auto& member : target) {
    const auto& pkg = member.Package;
    const auto& ref = pkg.Identity.PackageRef;
    targets.insert(ref);
    mm::hostcontrol::NativePackageResult result;
    result.PackageRef = ref;
    result.PreparedVersion = pkg.InstalledVersion;
    result.DesiredEnabled = pkg.Enabled;
    result.LoadState = "NOT_CHECKED";
    const auto deployed = facts.versions.find(ref);
    if (pkg.Enabled) {
      auto d = QB_TRY(described(next, ref));
      out.Active.push_back(d);
      activeRefs.insert(ref);
      // The intent is drawn from the version deployed before, if any, the version wanted now, and
      // whether the baseline facts list a manifest for the package.
      out.ActiveIntents[ref] = std::string(classifyActiveDeployIntent(
          deployed == facts.versions.end() ? std::nullopt : deployed->second, pkg.InstalledVersion,
          facts.manifests.contains(ref)));
      result.AppliedVersion = pkg.InstalledVersion;
      result.DeploymentResult = "VERIFIED";
      QB_CHECK(registerOutputs(d, ref));
    } else if (deployed != facts.versions.end()) {
      // A disabled package is kept exactly as deployed. With v1 deployed and v2 wanted but
      // disabled, neither description fits both the files and the target, so the plan is stale.
      if (deployed->second != pkg.InstalledVersion) return Fail(CodePlanStale.AsError());
      // Taken from the prior descriptions, as these describe the files that are in place.
      auto d = QB_TRY(described(prior, ref));
      out.Preserved.push_back(d);
      preservedRefs.insert(ref);
      result.AppliedVersion = deployed->second;
      result.DeploymentResult = "PRESERVED_DISABLED";
      QB_CHECK(registerOutputs(d, ref));
    } else {
      result.DeploymentResult = "NOT_DEPLOYED_DISABLED";
    }
    // Reached with a differing version by enabled packages alone, as the disabled branch has
    // already returned. An update from v1 to v2 therefore stands in Active with its new
    // description and in Retired with its old one.
    if (deployed != facts.versions.end() && deployed->second != pkg.InstalledVersion) {
      out.Retired.push_back(QB_TRY(described(prior, ref)));
    }
    out.Packages.push_back(std::move(result));
  }
  // What is left are deployed packages that the target no longer names. They are retired and
  // reported as removed.
  for (const auto& [ref, version] : facts.versions) {
    if (targets.contains(ref)) continue;
    out.Retired.push_back(QB_TRY(described(prior, ref)));
    mm::hostcontrol::NativePackageResult removed;
    removed.PackageRef = ref;
    removed.PendingRemoval = true;
    removed.DeploymentResult = "REMOVED";
    removed.LoadState = "NOT_CHECKED";
    out.Packages.push_back(std::move(removed));
  }

  // Scopes, in three passes.
  std::map<ManagedPath, mm::managedpaths::NativeMutableScope> scopes;
  // Adds one scope per mutable root. The flags say whether the game may write there, whether the
  // scope is cleaned on apply, and whether packages that stay are skipped.
  auto addScopes = [&](const std::vector<palworld::Description>& list, bool writable, bool cleanup,
                       bool onlyLeaving) -> Error {
    for (const auto& d : list) {
      const auto ref = d.PackageRef();
      // An updated package is listed as retired too. Its old and new descriptions may name the
      // same root, which the duplicate check below would refuse, so its active scope stands alone.
      if (onlyLeaving && (activeRefs.contains(ref) || preservedRefs.contains(ref))) continue;
      for (const auto& s : d.MutableScopes()) {
        const ManagedPath key = installPath(s.RootPath);
        // Each root has one scope, and so one owner. The comparison is by exact path, so a scope
        // nested in another is not caught here.
        if (scopes.contains(key)) return CodeFileConflict.AsError();
        mm::managedpaths::NativeMutableScope scope;
        scope.Root = key;
        scope.PackageRef = ref;
        scope.AllowedExtensions = s.AllowedExtensions;
        scope.MaxBytes = d.MaxMutableBytes();
        scope.MaxFiles = d.MaxMutableFiles();
        scope.MaxDepth = s.MaxDepth;
        scope.Writable = writable;
        scope.CleanupOnApply = cleanup;
        scopes[key] = std::move(scope);
      }
    }
    return {};
  };
  // Active packages get writable scopes, preserved ones read-only scopes, and departing ones
  // read-only scopes marked for cleanup. Both reference sets must be complete before the third
  // call.
  QB_CHECK(addScopes(out.Active, true, false, false));
  QB_CHECK(addScopes(out.Preserved, false, false, false));
  QB_CHECK(addScopes(out.Retired, false, true, true));

  // Output roots.
  std::vector<std::string> roots{std::string(palworld::kNativeRoot), std::string(palworld::kManagedRoot)};
  // Retired packages count as well, so that the directories they leave behind still lie within the
  // layout's roots.
  for (const auto* list : {&out.Active, &out.Preserved, &out.Retired}) {
    for (const auto& d : *list) {
      for (auto& r : d.OutputRoots()) roots.push_back(std::move(r));
    }
  }
  auto& layout = out.Layout;
  for (auto& r : mm::workshoprules::DeduplicateOutputRoots(roots)) layout.OutputRoots.push_back(installPath(r));

  // Collisions of the baseline's game-written files with the new content.
  std::set<ManagedPath> staticDirs(layout.OutputRoots.begin(), layout.OutputRoots.end());
  // Scope roots count as directories of the new content, so a game-written file standing on such a
  // path can be found as a collision.
  for (const auto& [key, scope] : scopes) addAncestors(staticDirs, key.Relative.String(), layout.OutputRoots);
  std::vector<ManagedPath> dynamicFiles, staticFiles;
  for (const auto& [target, output] : index) {
    // Mutable files are the side being checked, so their parents are not added to the static
    // directories. Static files add their parents, as those directories have to exist for them.
    if (registeredMutableOutput(output)) {
      dynamicFiles.push_back(target);
      continue;
    }
    staticFiles.push_back(target);
    addAncestors(staticDirs, parentOf(target.Relative.String()), layout.OutputRoots);
  }
  auto collisions = mm::managedpaths::DetectUpgradeDynamicCollisions(
      dynamicFiles, staticFiles, std::vector<ManagedPath>(staticDirs.begin(), staticDirs.end()));
  // The colliding paths are kept in the result, because the next step drops the files from the
  // index.
  out.UpgradeCollisionFiles = collisions.Files;
  out.UpgradeCollisionDirs = collisions.Directories;
  // Must happen before the layout is filled; otherwise a colliding file would still be listed as
  // an expected output next to the content that takes its place.
  for (const auto& f : collisions.Files) index.erase(f);

  // A new set instead of staticDirs, because it also takes the parents of the mutable files that
  // remain in the index.
  std::set<ManagedPath> directories(layout.OutputRoots.begin(), layout.OutputRoots.end());
  for (auto& [key, scope] : scopes) {
    addAncestors(directories, key.Relative.String(), layout.OutputRoots);
    layout.MutableScopes.push_back(std::move(scope));
  }
  for (auto& [target, output] : index) {
    addAncestors(directories, parentOf(target.Relative.String()), layout.OutputRoots);
    layout.Outputs.push_back(std::move(output));
  }
  layout.Directories.assign(directories.begin(), directories.end());
  // Plain string order, so "a/10" comes before "a/2". The same input thus gives the same layout
  // order.
  auto byRelative = [](const ManagedPath& a, const ManagedPath& b) { return a.Relative.String() < b.Relative.String(); };
  std::sort(layout.Outputs.begin(), layout.Outputs.end(),
            [&](const NativeOutput& a, const NativeOutput& b) { return byRelative(a.Target, b.Target); });
  std::sort(layout.Directories.begin(), layout.Directories.end(), byRelative);
  std::sort(layout.MutableScopes.begin(), layout.MutableScopes.end(),
            [&](const auto& a, const auto& b) { return byRelative(a.Root, b.Root); });
  std::sort(out.Packages.begin(), out.Packages.end(),
            [](const auto& a, const auto& b) { return a.PackageRef.String() < b.PackageRef.String(); });

  // An updated package adds a name to both Retired and Active, one from each description.
  for (const auto& d : out.Retired) out.SharedNames.Retired.push_back(d.SharedName());
  for (const auto& d : out.Preserved) out.SharedNames.Preserved.push_back(d.SharedName());
  for (const auto& d : out.Active) out.SharedNames.Active.push_back(d.SharedName());

  return out;
}

// The journal, the roots lookup and the clock are required. Both stores are built on the journal
// behind the stored pointer, so that journal has to outlive the factory.
Result<std::unique_ptr<localModNativeFactory>> localModNativeFactory::New(NativeFactoryParts parts) {
  if (parts.Journal == nullptr || !parts.Roots || parts.clock == nullptr) {
    return Fail(CodeCapabilityUnavailable.AsError());
  }
  std::unique_ptr<localModNativeFactory> factory(new localModNativeFactory(std::move(parts)));
  factory->runtimeJournal_ = std::make_unique<modJournalNativeRuntime>(*factory->parts_.Journal);
  factory->permissions_ = std::make_unique<mm::journal::NativePermissionStore>(*factory->parts_.Journal);
  return factory;
}

// There are three outcomes: no runtime and an error, a runtime and an empty error, or a runtime
// together with an error. The last means the access-control fingerprint could not be taken, so a
// non-null pointer alone does not mean success.
std::pair<std::unique_ptr<mm::executor::native::Runtime>, Error> localModNativeFactory::Open(
    const Context& ctx, const mm::modwire::NativeApplicationBinding& binding) {
  Error unproven;
  auto opened = open(ctx, binding, unproven);
  if (!opened) return {nullptr, opened.error()};
  return {std::move(*opened), std::move(unproven)};
}

Result<std::unique_ptr<mm::executor::native::Runtime>> localModNativeFactory::open(
    const Context& ctx, const mm::modwire::NativeApplicationBinding& binding, Error& unproven) {
  auto& journal = *parts_.Journal;
  auto app = QB_TRY(mm::journal::GetNativeApplication(journal, ctx, binding));
  // A generation that does not convert to a 64-bit number is treated as stale.
  auto generation = binding.PreparedGeneration.Uint64();
  if (!generation) return Fail(CodePlanStale.AsError());
  auto prepared = mm::journal::NativePreparationGeneration(journal, ctx, binding.InstanceID, *generation);
  if (!prepared) return Fail(Join(CodePlanStale.AsError(), prepared.error()));
  // Policy and set digests must be those of the binding. This is settled before any root is looked
  // up or opened.
  if (prepared->PolicySHA256 != binding.PolicySHA256 || prepared->SetSHA256 != binding.SetSHA256) {
    return Fail(CodePlanStale.AsError());
  }
  auto roots = QB_TRY(parts_.Roots(ctx, binding.InstanceID));
  auto managed = QB_TRY(mm::executor::ManagedFiles::Open(ctx, roots.Files));
  auto described = QB_TRY(describeNativeRun(ctx, journal, app, *prepared, parts_.Logger));

  std::optional<mm::managedpaths::NativePermissionPlan> plan;
  // A missing record is normal and leaves the plan empty. Other journal errors end the call, so
  // that a failed read is not taken for an absent plan.
  if (auto record = mm::journal::NativePermissions(journal, ctx, binding)) {
    plan = std::move(record->Plan);
  } else if (!Is(record.error(), mm::journal::ErrNotFound)) {
    return Fail(record.error());
  }
  auto options = QB_TRY(nativeRuntimeFileOptions(binding.ApplicationID, roots.GameSID, described.Layout, plan));

  const auto installRoot = roots.Files.Roots.find(mm::ports::RootInstall.String());
  if (installRoot == roots.Files.Roots.end()) return Fail(CodeCapabilityUnavailable.AsError());
  auto process = std::make_unique<localModNativeProcess>(parts_.Process, binding, roots.GameSID, installRoot->second,
                                                         described.Layout.Outputs);
  // The raw pointer stays valid when the process is moved into the run below, since a move changes
  // the owner and not the address. The stop check of the file runtime uses it, so the process must
  // live as long as that check can be called.
  localModNativeProcess* lease = process.get();

  NativeRuntimeParts fileParts;
  fileParts.Binding = binding;
  // The layout and the other fields below are copied, while the package lists and collisions are
  // moved out further down.
  fileParts.Layout = described.Layout;
  fileParts.Baseline = described.Baseline;
  fileParts.Packages = described.Packages;
  fileParts.SharedNames = described.SharedNames;
  fileParts.Journal = runtimeJournal_.get();
  fileParts.Permissions = permissions_.get();
  fileParts.ConfirmStopped = [lease](const Context& c) { return lease->ConfirmStopped(c); };
  fileParts.Logger = parts_.Logger;
  auto files = QB_TRY(localModNativeRuntime::Build(ctx, std::move(fileParts), managed, std::move(options)));

  NativeRunParts run;
  run.Files = std::move(files);
  run.Process = std::move(process);
  run.Active = std::move(described.Active);
  run.Preserved = std::move(described.Preserved);
  run.Retired = std::move(described.Retired);
  run.ActiveIntents = std::move(described.ActiveIntents);
  run.Policy = prepared->Policy.text;
  run.Plans = permissions_.get();
  run.ReadProcessConsole = parts_.ReadProcessConsole;
  // Captures managed by value, so the callback does not depend on this function's local variable.
  run.ReadManaged = [managed](const Context& c, const ManagedPath& path, const mm::ports::Decimal& maximum) {
    return managed->Read(c, path, maximum);
  };
  run.UpgradeCollisionFiles = std::move(described.UpgradeCollisionFiles);
  run.UpgradeCollisionDirs = std::move(described.UpgradeCollisionDirs);
  // The instance's mod roots and their access control must still be the
  // ones the application recorded, when it recorded them. A fingerprint
  // that cannot be taken leaves the runtime built but unproven: the caller
  // gets both and must not use it.
  if (auto fingerprint = mm::executor::ModRootFingerprint(ctx, roots.Files); fingerprint) {
    // A recorded fingerprint that differs means the roots changed since the application began, and
    // the run needs recovery. If none was recorded, the current one is taken as it is.
    if (app.PrivateACLSHA256 && app.PrivateACLSHA256->String() != *fingerprint) {
      return Fail(mm::domain::CodeRecoveryRequired.AsError());
    }
    run.PrivateACL = std::move(*fingerprint);
  } else {
    // Handed to Open through the reference parameter, while this function goes on and returns the
    // built runtime.
    unproven = fingerprint.error();
  }
  run.clock = parts_.clock;
  run.Logger = parts_.Logger;
  auto built = QB_TRY(localModNativeRun::New(std::move(run)));
  return std::unique_ptr<mm::executor::native::Runtime>(std::move(built));
}

Result<bool> localModNativeFactory::Preflight(const Context& ctx, const mm::ports::NativeStartRequest& request,
                                              const mm::journal::NativeHead& head,
                                              const std::optional<mm::journal::NativePreparation>& preparation) {
  // A copy, so the default check set below does not alter the factory's own parts.
  NativePreflightHost host = parts_.Preflight;
  // A check supplied by the caller takes precedence. The default accepts a preparation when
  // nativeMaterial does, and passes its error on unchanged.
  if (!host.Material) {
    host.Material = [](const mm::journal::NativePreparation& p) -> Error {
      auto material = nativeMaterial(p);
      return material ? Error{} : material.error();
    };
  }
  host.Logger = parts_.Logger;
  return nativeStartPreflight(ctx, host, request, head, preparation);
}

// If the journal cannot say whether protection is required, the call fails instead of choosing
// either set of rules.
Result<std::shared_ptr<mm::executor::ManagedInspectionFiles>> localModWorkshopFiles(
    const Context& ctx, mm::journal::Journal& journal, const gamehost::deployment::ModManagementRoots& roots,
    const gamehost::runtime::InstanceIdentity& identity) {
  // Nothing is judged while a takeover of the install is still under way;
  // an install never taken over may be read by the looser rules it meets
  // before a takeover, a taken-over one only by the strict ones.
  const bool required = QB_TRY(mm::journal::LocalProtectionRequired(journal, ctx, mm::domain::ID(identity.InstanceID)));
  mm::executor::ManagedFileOptions options = QB_TRY(localModFileOptions(roots, identity));
  options.AllowPreTakeoverInspection = !required;
  return mm::executor::ManagedInspectionFiles::Open(ctx, options);
}

}  // namespace qb::desktop::service
