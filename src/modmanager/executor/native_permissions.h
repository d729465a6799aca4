// The journaled grant and revoke of the game's write access to native
// outputs, and the recovery restore, around one game run with native mods.
//
// Before the first grant the whole plan of the application (accounts,
// registered directories, extra output roots, mutable scopes, a snapshot of
// every registered target, collision snapshots) is frozen once in the mod
// journal, with one step per snapshot. Every change of an install object
// lies between a journal record made before it and one made after it, so a
// crash leaves a step from which the next call, or the recovery, continues
// from what the journal and the disk show.
//
// The mod journal is reached only through NativePermissionJournal and
// NativeRestoreJournal (managedpaths/native_permission_plan.h): the contract
// this code needs of it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "modmanager/executor/native_files.h"
#include "modmanager/managedpaths/native_permission_plan.h"
#include "modmanager/wire/binding.h"

namespace qb::modmanager::executor {

class NativePermissions {
 public:
  // Every registered target must hang from an output root through
  // registered directories (MOD_FILE_CONFLICT); the port must serve the
  // binding's application (MOD_INVALID_INPUT).
  static Result<std::unique_ptr<NativePermissions>> New(NativeFiles* files,
                                                        managedpaths::NativePermissionJournal* journal,
                                                        const modwire::NativeApplicationBinding& binding);

  Error Freeze(const Context& ctx, const std::vector<managedpaths::NativeSnapshot>& snapshots) {
    return FreezeWithCollisions(ctx, snapshots, {});
  }
  Error FreezeWithCollisions(const Context& ctx, const std::vector<managedpaths::NativeSnapshot>& snapshots,
                             const std::vector<managedpaths::NativeSnapshot>& collisions);
  // Gives the game account write access, step by step in ordinal order.
  Error Grant(const Context& ctx);
  // Takes it back after the stop: game-written children first, then the
  // steps in descending ordinal order.
  Error RevokeAfterStop(const Context& ctx);
  int LastRevokedDynamicCount() const { return lastRevokedDynamicCount_; }

  // The frozen plan and steps, proved to still describe the port.
  Result<managedpaths::NativePermissionRecord> load(const Context& ctx);
  // The inventory of every registered output root under the scope rules.
  Error inventory(const Context& ctx);
  NativeFiles& files() const { return *files_; }
  const modwire::NativeApplicationBinding& binding() const { return binding_; }

 private:
  NativePermissions() = default;
  Error revokeDynamicChildren(const Context& ctx);
  std::vector<ports::ManagedPath> registeredOutputRoots() const;

  NativeFiles* files_ = nullptr;
  managedpaths::NativePermissionJournal* journal_ = nullptr;
  modwire::NativeApplicationBinding binding_;
  int lastRevokedDynamicCount_ = 0;
};

// Puts every registered target of an application back as its snapshot
// recorded it, removes what the game created in the scopes, and brings
// back the game-written objects a package version collided with.
class NativeRecovery {
 public:
  static Result<std::unique_ptr<NativeRecovery>> New(NativeFiles* files, managedpaths::NativeRestoreJournal* journal,
                                                     const modwire::NativeApplicationBinding& binding);
  // The restored objects with their facts (steps in ordinal order, then
  // the collisions). Every failure is MOD_RECOVERY_REQUIRED joined with its
  // cause; what was restored stays restored, and the call may be repeated.
  Result<std::vector<NativeEntry>> Restore(const Context& ctx);

 private:
  NativeRecovery() = default;
  Result<std::vector<NativeEntry>> restore(const Context& ctx);
  Error cleanupNewDynamicObjects(const Context& ctx, const managedpaths::NativePermissionPlan& plan);
  Error verifyInventory(const Context& ctx, const managedpaths::NativePermissionPlan& plan);
  Error restoreOne(const Context& ctx, std::size_t index, const managedpaths::NativeSnapshot& snapshot,
                   const managedpaths::NativePermissionStep& step,
                   const std::vector<managedpaths::NativeSnapshot>& collisions);
  Result<std::vector<NativeEntry>> restoreCollisionSnapshots(
      const Context& ctx, const std::vector<managedpaths::NativeSnapshot>& collisions);

  std::unique_ptr<NativePermissions> permissions_;
  managedpaths::NativeRestoreJournal* journal_ = nullptr;
};

}  // namespace qb::modmanager::executor
