// The recovery restore of a native application: every registered target
// back to its frozen snapshot, each between a begin and a complete record
// of its step, so that a repeated call continues from what the journal and
// the disk show.
#include <algorithm>
#include <set>

#include "modmanager/domain/errors.h"
#include "modmanager/executor/native_internal.h"
#include "modmanager/executor/native_permissions.h"
#include "modmanager/managedpaths/paths.h"

namespace qb::modmanager::executor {

using namespace native;
using ports::ManagedPath;

namespace {

// The collisions whose object occupied target.
bool covers(const managedpaths::NativeSnapshot& collision, const ManagedPath& target) {
  // A collision covers its own path, and if it was a file also all paths below it, since a file
  // there leaves no room for children. For example, a file recorded at game/X covers game/X/a,
  // while a folder recorded there covers only game/X.
  const std::string key = managedpaths::foldPath(target.Relative.String());
  const std::string occupied = managedpaths::foldPath(collision.Target.Relative.String());
  return key == occupied || (!collision.Before.Directory && managedpaths::strictlyUnder(key, occupied));
}

}  // namespace

// The files and the journal are borrowed and must outlive the result. NativePermissions::New is
// given the same arguments, so what it refuses, such as a null journal or another application's
// binding, is refused here too.
Result<std::unique_ptr<NativeRecovery>> NativeRecovery::New(NativeFiles* files,
                                                            managedpaths::NativeRestoreJournal* journal,
                                                            const modwire::NativeApplicationBinding& binding) {
  std::unique_ptr<NativeRecovery> out(new NativeRecovery());
  out->permissions_ = QB_TRY(NativePermissions::New(files, journal, binding));
  out->journal_ = journal;
  return out;
}

Result<std::vector<NativeEntry>> NativeRecovery::Restore(const Context& ctx) {
  auto entries = restore(ctx);
  // Whatever went wrong, the caller sees that recovery is still required, and the joined cause
  // stays available for its own code.
  if (!entries) return Fail(Join(domain::CodeRecoveryRequired.AsError(), entries.error()));
  return entries;
}

Result<std::vector<NativeEntry>> NativeRecovery::restore(const Context& ctx) {
  NativeFiles& files = permissions_->files();
  // Nothing is read or deleted until the game is confirmed stopped, since it could otherwise write
  // while its files are being put back.
  QB_CHECK(files.Lease().ConfirmStopped(ctx));
  managedpaths::NativePermissionRecord record = QB_TRY(permissions_->load(ctx));
  const managedpaths::NativePermissionPlan& plan = record.Plan;
  QB_CHECK(files.cleanupUE4SSCrashDumps(ctx));
  // Unregistered leftovers go before the inventory, so that it sees the tree without them. The
  // recovery check then runs before the first target is restored, so a refusal there leaves the
  // registered targets as the run left them.
  QB_CHECK(cleanupNewDynamicObjects(ctx, plan));
  QB_CHECK(verifyInventory(ctx, plan));
  QB_CHECK(files.checkRecovery(ctx, plan.Snapshots, plan.CollisionSnapshots));

  // Missing directories first, parents first; then everything else,
  // children first.
  std::vector<std::size_t> order, rest;
  for (std::size_t i = 0; i < plan.Snapshots.size(); ++i) {
    const managedpaths::NativeSnapshot& s = plan.Snapshots[i];
    bool missingDirectory = false;
    if (s.Before.Exists && s.Before.Directory) {
      const managedpaths::NativeFact now = QB_TRY(files.Facts(ctx, s.Target));
      missingDirectory = !now.Exists;
    }
    (missingDirectory ? order : rest).push_back(i);
  }
  // Say the plan holds D, D/a, D/a/f and E, and both folders are missing: the order becomes D,
  // D/a, E, D/a/f. A lost folder exists again before its content is restored, and a folder
  // recorded absent has its registered children handled before its own turn.
  order.insert(order.end(), rest.rbegin(), rest.rend());
  for (std::size_t i : order) {
    QB_CHECK(restoreOne(ctx, i, plan.Snapshots[i], record.Steps[i], plan.CollisionSnapshots));
  }
  // Collisions come last because a registered target may still occupy their path until the loop
  // above has removed it.
  std::vector<NativeEntry> collisions = QB_TRY(restoreCollisionSnapshots(ctx, plan.CollisionSnapshots));
  QB_CHECK(verifyInventory(ctx, plan));

  // The record loaded at the start still has the old steps, as restoreOne writes only to the
  // journal, so the final check reads it again.
  managedpaths::NativePermissionRecord after = QB_TRY(permissions_->load(ctx));
  std::vector<NativeEntry> out;
  for (std::size_t i = 0; i < after.Plan.Snapshots.size(); ++i) {
    const managedpaths::NativeSnapshot& s = after.Plan.Snapshots[i];
    const managedpaths::NativePermissionStep& step = after.Steps[i];
    if (!step.Recovery || !step.Recovery->After) return Fail(conflict());
    // The path of such a target is taken by the collision object again, so reading the disk there
    // would describe the wrong object. Its recorded result is compared with the snapshot instead,
    // and the collision's own entry stands in the returned list.
    if (managedpaths::IsShadowedByCollision(s.Target, after.Plan.CollisionSnapshots)) {
      if (!step.Recovery->After->Restores(s.Before)) return Fail(conflict());
      continue;
    }
    const managedpaths::NativeFact now = QB_TRY(files.Facts(ctx, s.Target));
    // The first comparison catches an object that changed after its complete record, the second
    // one a result that does not meet the snapshot.
    if (!(*step.Recovery->After == now) || !now.Restores(s.Before)) return Fail(conflict());
    out.push_back({s.Target, now});
  }
  out.insert(out.end(), collisions.begin(), collisions.end());
  // A second confirmation, because the facts just collected mean nothing if the game started in
  // the meantime.
  QB_CHECK(files.Lease().ConfirmStopped(ctx));
  return out;
}

// Deletes what appeared in the mutable scopes, passing over each scope's root, the collision
// objects and the registered targets, which have their own restore. Without scopes there is
// nothing to look for.
Error NativeRecovery::cleanupNewDynamicObjects(const Context& ctx, const managedpaths::NativePermissionPlan& plan) {
  if (plan.MutableScopes.empty()) return {};
  NativeFiles& files = permissions_->files();
  const std::map<ManagedPath, bool> targets = files.RegisteredTargets();
  std::set<ManagedPath> collected;
  std::vector<NativeEntry> found;
  for (const managedpaths::NativeMutableScope& scope : plan.MutableScopes) {
    std::vector<NativeEntry> listed = QB_TRY(files.InventoryUncheckedMutable(ctx, scope.Root));
    for (NativeEntry& e : listed) {
      const bool collision = std::any_of(plan.CollisionSnapshots.begin(), plan.CollisionSnapshots.end(),
                                         [&](const managedpaths::NativeSnapshot& c) { return c.Target == e.Target; });
      // The insertion comes last in the condition, so only objects due for deletion are
      // remembered, and one listed by two overlapping scopes is deleted once.
      if (e.Target == scope.Root || collision || targets.contains(e.Target) || !collected.insert(e.Target).second) {
        continue;
      }
      found.push_back(std::move(e));
    }
  }
  // A path sorts before any longer path that begins with it, so descending order puts
  // saves/slot.txt ahead of saves and children are deleted before their folder.
  std::sort(found.begin(), found.end(), [](const NativeEntry& a, const NativeEntry& b) {
    return a.Target.Relative.String() > b.Target.Relative.String();
  });
  for (const NativeEntry& e : found) QB_CHECK(files.DeleteMutableObject(ctx, e.Target, e.Fact.Directory, false));
  return {};
}

// With collisions, objects that are not registered legitimately stand in the tree, so the
// permissions' inventory gives way to the unchecked listing. Only whether each registered root can
// be listed counts; the entries are dropped.
Error NativeRecovery::verifyInventory(const Context& ctx, const managedpaths::NativePermissionPlan& plan) {
  if (plan.CollisionSnapshots.empty()) return permissions_->inventory(ctx);
  NativeFiles& files = permissions_->files();
  const std::map<ManagedPath, bool> targets = files.RegisteredTargets();
  for (const ManagedPath& root : files.OutputRoots()) {
    if (!targets.contains(root)) continue;
    if (auto listed = files.InventoryUncheckedMutable(ctx, root); !listed) return listed.error();
  }
  return {};
}

Error NativeRecovery::restoreOne(const Context& ctx, std::size_t index, const managedpaths::NativeSnapshot& s,
                                 const managedpaths::NativePermissionStep& step,
                                 const std::vector<managedpaths::NativeSnapshot>& collisions) {
  NativeFiles& files = permissions_->files();
  const modwire::NativeApplicationBinding& binding = permissions_->binding();
  // Journal ordinals start at 1, so index 2 is ordinal 3.
  const std::int64_t ordinal = static_cast<std::int64_t>(index) + 1;
  if (!s.Before.Exists && managedpaths::IsShadowedByCollision(s.Target, collisions)) {
    for (const managedpaths::NativeSnapshot& c : collisions) {
      if (!covers(c, s.Target)) continue;
      auto present = files.FactsUnregisteredMutable(ctx, c.Target);
      // The shortcut applies only once the collision object is back and of the recorded kind.
      // Otherwise the target may still be in its place and goes through the ordinary restore
      // below.
      if (!present || !present->Exists || present->Directory != c.Before.Directory) continue;
      if (step.Recovery && step.Recovery->After) return step.Recovery->After->Restores(s.Before) ? Error() : conflict();
      // The target was recorded absent, so the zero fact serves as both its beginning and its
      // result, and the disk is not touched.
      QB_CHECK(journal_->BeginNativeRestore(ctx, binding, ordinal, managedpaths::NativeFact{}));
      return journal_->CompleteNativeRestore(ctx, binding, ordinal, managedpaths::NativeFact{});
    }
  }
  const managedpaths::NativeFact current = QB_TRY(files.Facts(ctx, s.Target));
  // A completed step is never restored again. If the object has changed since, that is a conflict
  // and not a reason to overwrite it.
  if (step.Recovery && step.Recovery->After) {
    return *step.Recovery->After == current && current.Restores(s.Before) ? Error() : conflict();
  }
  // If the object still equals the begun fact, the interruption came before the change, and the
  // step simply runs again below.
  if (step.Recovery && !(current == step.Recovery->Before)) {
    // Restored before an interruption: the very object recorded at the
    // beginning, now as the snapshot describes it.
    const managedpaths::NativeFact& begun = step.Recovery->Before;
    // Volume and file id together identify the object, so another one with matching content is not
    // accepted. A missing object passes here, and Restores then decides whether absence is what
    // the snapshot recorded.
    const bool same = !current.Exists || (begun.Exists && begun.VolumeSerial == current.VolumeSerial &&
                                          begun.FileID == current.FileID);
    if (!current.Restores(s.Before) || !same) return conflict();
    return journal_->CompleteNativeRestore(ctx, binding, ordinal, current);
  }
  // The begin record is handed over as a callback so that it carries the fact the restore starts
  // from, which a later call needs to recognise an interrupted step.
  QB_CHECK(files.Restore(ctx, s, current, [&](const Context& c) {
    return journal_->BeginNativeRestore(c, binding, ordinal, current);
  }));
  // The result is read back from the disk, so the complete record holds what is really there,
  // including an identity that may be new.
  const managedpaths::NativeFact restored = QB_TRY(files.Facts(ctx, s.Target));
  if (!restored.Restores(s.Before)) return writeFailed();
  return journal_->CompleteNativeRestore(ctx, binding, ordinal, restored);
}

// Puts back the objects that stood in the way of registered targets. They have no journal step, so
// a repeated call goes through all of them again.
Result<std::vector<NativeEntry>> NativeRecovery::restoreCollisionSnapshots(
    const Context& ctx, const std::vector<managedpaths::NativeSnapshot>& collisions) {
  std::vector<NativeEntry> out;
  if (collisions.empty()) return out;
  std::vector<const managedpaths::NativeSnapshot*> ordered;
  // Folders come before files, and each kind is in path order, so a recorded folder is back before
  // anything recorded inside it.
  for (bool directories : {true, false}) {
    std::vector<const managedpaths::NativeSnapshot*> kind;
    for (const managedpaths::NativeSnapshot& c : collisions) {
      if (c.Before.Directory == directories) kind.push_back(&c);
    }
    std::sort(kind.begin(), kind.end(),
              [](const managedpaths::NativeSnapshot* a, const managedpaths::NativeSnapshot* b) {
                return a->Target.Relative.String() < b->Target.Relative.String();
              });
    ordered.insert(ordered.end(), kind.begin(), kind.end());
  }
  NativeFiles& files = permissions_->files();
  for (const managedpaths::NativeSnapshot* c : ordered) {
    QB_CHECK(files.RestoreCollisionSnapshot(ctx, *c));
    // Each object is read back at once, so a failed restore stops here and is not returned as an
    // entry.
    auto fact = files.FactsUnregisteredMutable(ctx, c->Target);
    if (!fact || !fact->Restores(c->Before)) return Fail(writeFailed());
    out.push_back({c->Target, *fact});
  }
  return out;
}

}  // namespace qb::modmanager::executor
