/*
 * Moves the game's write access to native outputs through journaled steps. FreezeWithCollisions
 * compares the snapshots with the disk and stores them as a plan; Grant and RevokeAfterStop then
 * load that plan, check it against files_ and walk it, forwards to grant and backwards to revoke.
 * Step i belongs to snapshot i and has ordinal i + 1 in the journal. A step holding a recovery
 * record blocks both walks. Both need the game confirmed as stopped before they start.
 */
#include "modmanager/executor/native_permissions.h"

#include <algorithm>

#include "modmanager/domain/errors.h"
#include "modmanager/executor/native_internal.h"

namespace qb::modmanager::executor {

using namespace native;
using ports::ManagedPath;

namespace {

Error recoveryRequired() { return domain::CodeRecoveryRequired.AsError(); }

bool byRelative(const managedpaths::NativeSnapshot& a, const managedpaths::NativeSnapshot& b) {
  return a.Target.Relative.String() < b.Target.Relative.String();
}

bool anyRecovery(const std::vector<managedpaths::NativePermissionStep>& steps) {
  return std::any_of(steps.begin(), steps.end(),
                     [](const managedpaths::NativePermissionStep& s) { return s.Recovery.has_value(); });
}

// Stands in for an intent callback where the journal already holds the intent; it only lets a
// cancelled context stop the change.
NativeIntent onlyContext() {
  return [](const Context& ctx) { return ctx.Err(); };
}

}  // namespace

// Walks up from each target until it meets an output root. With root "a", target "a/b/c" needs
// "a/b" and then "a" registered as directories, while a target that is itself a root needs nothing
// more. The object keeps plain pointers to files and journal, so both must outlive it.
Result<std::unique_ptr<NativePermissions>> NativePermissions::New(NativeFiles* files,
                                                                  managedpaths::NativePermissionJournal* journal,
                                                                  const modwire::NativeApplicationBinding& binding) {
  if (files == nullptr || journal == nullptr || binding.Validate() || !(files->ApplicationID() == binding.ApplicationID)) {
    return Fail(invalid());
  }
  const std::map<ManagedPath, bool> targets = files->RegisteredTargets();
  const std::vector<ManagedPath> roots = files->OutputRoots();
  for (const auto& [target, directory] : targets) {
    std::string relative = target.Relative.String();
    while (true) {
      if (std::any_of(roots.begin(), roots.end(), [&](const ManagedPath& r) { return r.Relative.String() == relative; })) {
        break;
      }
      const std::size_t cut = relative.rfind('/');
      // The path has run out of parents without meeting an output root.
      if (cut == std::string::npos) return Fail(conflict());
      relative.resize(cut);
      auto parent = targets.find({target.Root, relative});
      if (parent == targets.end() || !parent->second) return Fail(conflict());
    }
  }
  std::unique_ptr<NativePermissions> out(new NativePermissions());
  out->files_ = files;
  out->journal_ = journal;
  out->binding_ = binding;
  return out;
}

// Nothing reaches the journal unless each collision and each target not shadowed by one still has
// the fact in its snapshot. Equal counts, no duplicates and every snapshot registered together
// mean that each registered target has exactly one.
Error NativePermissions::FreezeWithCollisions(const Context& ctx,
                                              const std::vector<managedpaths::NativeSnapshot>& snapshots,
                                              const std::vector<managedpaths::NativeSnapshot>& collisions) {
  QB_CHECK(files_->Lease().ConfirmStopped(ctx));
  const std::map<ManagedPath, bool> targets = files_->RegisteredTargets();
  if (snapshots.size() != targets.size()) return conflict();
  std::vector<managedpaths::NativeSnapshot> sorted = snapshots, sortedCollisions = collisions;
  // Sorting brings repeated targets next to each other for the checks below. It also puts a
  // directory before its content, "a" before "a/b", and the plan is handed over in this order.
  std::sort(sorted.begin(), sorted.end(), byRelative);
  std::sort(sortedCollisions.begin(), sortedCollisions.end(), byRelative);
  for (std::size_t i = 0; i < sortedCollisions.size(); ++i) {
    const managedpaths::NativeSnapshot& c = sortedCollisions[i];
    if (!(c.ApplicationID == binding_.ApplicationID) || (i > 0 && sortedCollisions[i - 1].Target == c.Target) ||
        !c.Before.Exists) {
      return conflict();
    }
    // Collisions may be objects that were never registered, hence the lookup for game-written
    // objects instead of Facts.
    auto now = files_->FactsUnregisteredMutable(ctx, c.Target);
    if (!now || !(*now == c.Before)) return conflict();
  }
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const managedpaths::NativeSnapshot& s = sorted[i];
    auto registered = targets.find(s.Target);
    if (registered == targets.end() || !(s.ApplicationID == binding_.ApplicationID) ||
        (i > 0 && sorted[i - 1].Target == s.Target) || (s.Before.Exists && s.Before.Directory != registered->second)) {
      return conflict();
    }
    // A collision occupies this target's place, so the snapshot must be empty and without backup.
    // The disk is not consulted, as it would show the colliding object.
    if (managedpaths::IsShadowedByCollision(s.Target, sortedCollisions)) {
      if (!s.Before.Zero() || s.Backup) return conflict();
      continue;
    }
    managedpaths::NativeFact now = QB_TRY(files_->Facts(ctx, s.Target));
    if (!(now == s.Before)) return conflict();
  }
  managedpaths::NativePermissionPlan plan;
  plan.ServiceSID = files_->ServiceSID();
  plan.GameSID = files_->GameSID();
  std::vector<ManagedPath> directories = files_->Directories();
  // Left unset when there are no directories; load then skips its directory check.
  if (!directories.empty()) plan.Directories = std::move(directories);
  plan.OutputRoots = files_->ExtraOutputRoots();
  plan.MutableScopes = files_->MutableScopes();
  plan.Snapshots = std::move(sorted);
  plan.CollisionSnapshots = std::move(sortedCollisions);
  return journal_->FreezeNativePermissions(ctx, binding_, plan);
}

// Rejects a plan that no longer fits the accounts, roots, scopes or targets of files_. The equal
// sizes checked here are what lets callers use one index for both steps and snapshots.
Result<managedpaths::NativePermissionRecord> NativePermissions::load(const Context& ctx) {
  managedpaths::NativePermissionRecord record = QB_TRY(journal_->NativePermissions(ctx, binding_));
  const managedpaths::NativePermissionPlan& plan = record.Plan;
  const std::map<ManagedPath, bool> targets = files_->RegisteredTargets();
  const std::vector<managedpaths::NativeMutableScope> scopes = files_->MutableScopes();
  bool ok = plan.ServiceSID == files_->ServiceSID() && plan.GameSID == files_->GameSID() &&
            plan.OutputRoots == files_->ExtraOutputRoots() && plan.MutableScopes.size() == scopes.size() &&
            targets.size() == plan.Snapshots.size() && plan.Snapshots.size() == record.Steps.size();
  // Relies on the size comparison above: with ok false the loop does not start, so neither list is
  // read past its end.
  for (std::size_t i = 0; ok && i < scopes.size(); ++i) ok = plan.MutableScopes[i].Equal(scopes[i]);
  if (ok && plan.Directories) {
    for (const ManagedPath& d : *plan.Directories) {
      auto it = targets.find(d);
      ok = ok && it != targets.end() && it->second;
    }
  }
  for (const managedpaths::NativeSnapshot& s : plan.Snapshots) {
    auto it = targets.find(s.Target);
    ok = ok && it != targets.end() && s.ApplicationID == binding_.ApplicationID &&
         (!s.Before.Exists || s.Before.Directory == it->second);
  }
  if (!ok) return Fail(conflict());
  return record;
}

std::vector<ManagedPath> NativePermissions::registeredOutputRoots() const {
  const std::map<ManagedPath, bool> targets = files_->RegisteredTargets();
  std::vector<ManagedPath> out;
  for (const ManagedPath& root : files_->OutputRoots()) {
    if (targets.contains(root)) out.push_back(root);
  }
  return out;
}

// The listed entries are dropped; the call is made for the errors that the scope rules raise.
Error NativePermissions::inventory(const Context& ctx) {
  for (const ManagedPath& root : registeredOutputRoots()) {
    if (auto listed = files_->Inventory(ctx, root); !listed) return listed.error();
  }
  return {};
}

// May be called again after an interruption: granted steps are skipped and planned ones carried
// out. A step left at intent may or may not have changed the disk, so it asks for recovery instead
// of being retried.
Error NativePermissions::Grant(const Context& ctx) {
  QB_CHECK(files_->Lease().ConfirmStopped(ctx));
  QB_CHECK(inventory(ctx));
  managedpaths::NativePermissionRecord record = QB_TRY(load(ctx));
  if (anyRecovery(record.Steps)) return recoveryRequired();
  const std::map<ManagedPath, bool> targets = files_->RegisteredTargets();
  for (std::size_t i = 0; i < record.Steps.size(); ++i) {
    const managedpaths::NativePermissionStep& step = record.Steps[i];
    const managedpaths::NativeSnapshot& snapshot = record.Plan.Snapshots[i];
    const std::int64_t ordinal = static_cast<std::int64_t>(i) + 1;
    if (step.State == managedpaths::kPermissionGranted) continue;
    if (step.State != managedpaths::kPermissionPlanned) return recoveryRequired();
    const managedpaths::NativeFact current = QB_TRY(files_->Facts(ctx, snapshot.Target));
    // Handed to the calls that change the object, so that the journal moves to intent, with the
    // fact seen just now, ahead of the change.
    const NativeIntent record_intent = [&](const Context& c) {
      return journal_->AdvanceNativePermission(c, binding_, ordinal, managedpaths::kPermissionPlanned,
                                               managedpaths::kPermissionIntent, current);
    };
    const bool directory = targets.at(snapshot.Target);
    const managedpaths::NativeMutableScope* scope = files_->matchingMutableScopeOrRoot(snapshot.Target);
    // A scope that is neither writable nor cleaned on apply keeps its objects as they are.
    const bool preserveReadOnly = scope != nullptr && !scope->Writable && !scope->CleanupOnApply;
    // A directory below a cleaned scope's root that the snapshot had and that is now gone was not
    // lost by accident, so it is not created again.
    const bool cleanedDynamicDir = scope != nullptr && scope->CleanupOnApply && !(snapshot.Target == scope->Root) &&
                                   !current.Exists && snapshot.Before.Exists && directory;
    // These steps leave the disk alone and only advance in the journal. A missing file belongs
    // here too, as there is no object to open up; a missing directory is created below unless one
    // of the exceptions applies.
    if (preserveReadOnly || cleanedDynamicDir || (!current.Exists && !directory)) {
      QB_CHECK(files_->Lease().ConfirmStopped(ctx));
      QB_CHECK(record_intent(ctx));
    } else if (current.Exists) {
      QB_CHECK(files_->SetWritable(ctx, snapshot.Target, current, true, record_intent));
    } else {
      QB_CHECK(files_->EnsureDirectory(ctx, snapshot.Target, record_intent));
      // The earlier fact describes an absent object, so the new directory needs a fresh one. Its
      // intent was recorded with the creation, hence onlyContext for the second change.
      const managedpaths::NativeFact made = QB_TRY(files_->Facts(ctx, snapshot.Target));
      QB_CHECK(files_->SetWritable(ctx, snapshot.Target, made, true, onlyContext()));
    }
    QB_CHECK(journal_->AdvanceNativePermission(ctx, binding_, ordinal, managedpaths::kPermissionIntent,
                                               managedpaths::kPermissionGranted, std::nullopt));
  }
  return {};
}

// Handles what no step covers: objects below the registered roots that are not targets. The
// inventory without rules is used so that a file over quota or with a refused extension still
// loses its write access. The counter starts at zero for each call and, after a failure, holds the
// number completed.
Error NativePermissions::revokeDynamicChildren(const Context& ctx) {
  lastRevokedDynamicCount_ = 0;
  const std::map<ManagedPath, bool> targets = files_->RegisteredTargets();
  std::vector<NativeEntry> found;
  for (const ManagedPath& root : registeredOutputRoots()) {
    std::vector<NativeEntry> listed = QB_TRY(files_->InventoryUncheckedMutable(ctx, root));
    for (NativeEntry& e : listed) {
      if (!targets.contains(e.Target)) found.push_back(std::move(e));
    }
  }
  // Children before their parents.
  std::sort(found.begin(), found.end(), [](const NativeEntry& a, const NativeEntry& b) {
    return a.Target.Relative.String() > b.Target.Relative.String();
  });
  for (const NativeEntry& e : found) {
    QB_CHECK(files_->RevokeDynamicObject(ctx, e.Target, e.Fact.Directory));
    ++lastRevokedDynamicCount_;
  }
  return {};
}

// Can be repeated: revoked steps are skipped and a step at revoke intent is resumed from its
// recorded fact. Any other state, planned included, first moves to revoke intent.
Error NativePermissions::RevokeAfterStop(const Context& ctx) {
  QB_CHECK(files_->Lease().ConfirmStopped(ctx));
  managedpaths::NativePermissionRecord record = QB_TRY(load(ctx));
  if (anyRecovery(record.Steps)) return recoveryRequired();
  QB_CHECK(revokeDynamicChildren(ctx));
  // Counts down without going below zero in an unsigned index: three steps give 2, 1, 0. Content
  // thus comes before the directory that holds it.
  for (std::size_t i = record.Steps.size(); i-- > 0;) {
    const managedpaths::NativePermissionStep& step = record.Steps[i];
    const managedpaths::NativeSnapshot& snapshot = record.Plan.Snapshots[i];
    const std::int64_t ordinal = static_cast<std::int64_t>(i) + 1;
    if (step.State == managedpaths::kPermissionRevoked) continue;
    const managedpaths::NativeFact current = QB_TRY(files_->Facts(ctx, snapshot.Target));
    // Set only by a step resumed from revoke intent; otherwise the current fact takes its place
    // once it has been recorded.
    std::optional<managedpaths::NativeFact> revokeFact = step.RevokeFact;
    if (step.State != managedpaths::kPermissionRevokeIntent) {
      QB_CHECK(journal_->AdvanceNativePermission(ctx, binding_, ordinal, step.State,
                                                 managedpaths::kPermissionRevokeIntent, current));
      revokeFact = current;
    }
    if (!revokeFact) return conflict();
    if (!(current == *revokeFact)) {
      // The change may have been made before an interruption: the object
      // must then be the recorded one with the revoked security.
      if (!revokeFact->Exists) return conflict();
      platform::SecurityDescriptor revoked = QB_TRY(files_->writableSecurity(*revokeFact, false));
      // Only the security is exchanged. If the recorded object had 40 bytes and now has 41, the
      // facts differ even with the revoked descriptor in place, and the step ends in a conflict.
      managedpaths::NativeFact expected = *revokeFact;
      expected.Security = {platform::DescriptorText(revoked), true};
      if (!(current == expected)) return conflict();
    }
    // An absent object needs no change and just advances in the journal. For a present one the
    // call is also made when an interrupted run had already revoked it.
    if (current.Exists) QB_CHECK(files_->SetWritable(ctx, snapshot.Target, current, false, onlyContext()));
    QB_CHECK(journal_->AdvanceNativePermission(ctx, binding_, ordinal, managedpaths::kPermissionRevokeIntent,
                                               managedpaths::kPermissionRevoked, std::nullopt));
  }
  // Success is reported only if the game is still confirmed as stopped at the end.
  return files_->Lease().ConfirmStopped(ctx);
}

}  // namespace qb::modmanager::executor
