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
// NativeRestoreJournal below: the contract this code needs of it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "modmanager/executor/native_facts.h"
#include "modmanager/executor/native_files.h"
#include "modmanager/executor/native_scopes.h"
#include "modmanager/wire/binding.h"

namespace qb::modmanager::executor {

inline constexpr std::string_view kPermissionPlanned = "PLANNED";
inline constexpr std::string_view kPermissionIntent = "INTENT";
inline constexpr std::string_view kPermissionGranted = "GRANTED";
inline constexpr std::string_view kPermissionRevokeIntent = "REVOKE_INTENT";
inline constexpr std::string_view kPermissionRevoked = "REVOKED";

// The whole plan of one native application, frozen once.
struct NativePermissionPlan {
  std::string ServiceSID;
  std::string GameSID;
  std::optional<std::vector<ports::ManagedPath>> Directories;  // null when empty
  std::vector<ports::ManagedPath> OutputRoots;                 // the extra ones
  std::vector<NativeMutableScope> MutableScopes;
  std::vector<NativeSnapshot> Snapshots;  // one per registered target, by relative path
  std::vector<NativeSnapshot> CollisionSnapshots;
  Error Validate() const { return {}; }
};
QB_JSON_FIELDS(NativePermissionPlan, field("ServiceSID", &NativePermissionPlan::ServiceSID),
               field("GameSID", &NativePermissionPlan::GameSID),
               field("Directories", &NativePermissionPlan::Directories),
               field("OutputRoots", &NativePermissionPlan::OutputRoots, omitempty),
               field("MutableScopes", &NativePermissionPlan::MutableScopes, omitempty),
               field("Snapshots", &NativePermissionPlan::Snapshots),
               field("CollisionSnapshots", &NativePermissionPlan::CollisionSnapshots, omitempty));

// The restore of one step: the fact before it was changed back, and after.
struct NativeRestoreStep {
  NativeFact Before;
  std::optional<NativeFact> After;
  friend bool operator==(const NativeRestoreStep&, const NativeRestoreStep&) = default;
};
QB_JSON_FIELDS(NativeRestoreStep, field("Before", &NativeRestoreStep::Before), field("After", &NativeRestoreStep::After));

// One step per snapshot, ordinal = index + 1.
struct NativePermissionStep {
  std::string State;  // PLANNED, INTENT, GRANTED, REVOKE_INTENT or REVOKED
  std::optional<NativeFact> GrantFact;
  std::optional<NativeFact> RevokeFact;
  std::optional<NativeRestoreStep> Recovery;
  Error Validate() const { return {}; }
  friend bool operator==(const NativePermissionStep&, const NativePermissionStep&) = default;
};
QB_JSON_FIELDS(NativePermissionStep, field("State", &NativePermissionStep::State),
               field("GrantFact", &NativePermissionStep::GrantFact),
               field("RevokeFact", &NativePermissionStep::RevokeFact),
               field("Recovery", &NativePermissionStep::Recovery));

struct NativePermissionRecord {
  NativePermissionPlan Plan;
  std::vector<NativePermissionStep> Steps;  // in ordinal order
};

// What the grant and revoke need of the mod journal. Each call is one
// transaction of its own.
class NativePermissionJournal {
 public:
  virtual ~NativePermissionJournal() = default;
  // Moves step ordinal from exactly `from` to `to`, storing fact as the
  // step's GrantFact (to INTENT) or RevokeFact (to REVOKE_INTENT). Refused
  // (MOD_OPERATION_CONFLICT) out of ordinal order, from another state, or
  // once any step carries a Recovery.
  virtual Error AdvanceNativePermission(const Context& ctx, const modwire::NativeApplicationBinding& binding,
                                        std::int64_t ordinal, std::string_view from, std::string_view to,
                                        const std::optional<NativeFact>& fact) = 0;
  // Stores the plan with every step PLANNED, once: the same plan again is
  // accepted unchanged, another one is MOD_OPERATION_CONFLICT.
  virtual Error FreezeNativePermissions(const Context& ctx, const modwire::NativeApplicationBinding& binding,
                                        const NativePermissionPlan& plan) = 0;
  virtual Result<NativePermissionRecord> NativePermissions(const Context& ctx,
                                                           const modwire::NativeApplicationBinding& binding) = 0;
};

// What the recovery restore needs besides.
class NativeRestoreJournal : public NativePermissionJournal {
 public:
  // Stores Recovery{Before = fact}; a repeat with the same fact while After
  // is absent is accepted, anything else on a begun step is
  // MOD_OPERATION_CONFLICT.
  virtual Error BeginNativeRestore(const Context& ctx, const modwire::NativeApplicationBinding& binding,
                                   std::int64_t ordinal, const NativeFact& fact) = 0;
  // Stores Recovery.After = fact, which must restore the snapshot's Before;
  // a repeat with the same fact is accepted.
  virtual Error CompleteNativeRestore(const Context& ctx, const modwire::NativeApplicationBinding& binding,
                                      std::int64_t ordinal, const NativeFact& fact) = 0;
};

class NativePermissions {
 public:
  // Every registered target must hang from an output root through
  // registered directories (MOD_FILE_CONFLICT); the port must serve the
  // binding's application (MOD_INVALID_INPUT).
  static Result<std::unique_ptr<NativePermissions>> New(NativeFiles* files, NativePermissionJournal* journal,
                                                        const modwire::NativeApplicationBinding& binding);

  Error Freeze(const Context& ctx, const std::vector<NativeSnapshot>& snapshots) {
    return FreezeWithCollisions(ctx, snapshots, {});
  }
  Error FreezeWithCollisions(const Context& ctx, const std::vector<NativeSnapshot>& snapshots,
                             const std::vector<NativeSnapshot>& collisions);
  // Gives the game account write access, step by step in ordinal order.
  Error Grant(const Context& ctx);
  // Takes it back after the stop: game-written children first, then the
  // steps in descending ordinal order.
  Error RevokeAfterStop(const Context& ctx);
  int LastRevokedDynamicCount() const { return lastRevokedDynamicCount_; }

  // The frozen plan and steps, proved to still describe the port.
  Result<NativePermissionRecord> load(const Context& ctx);
  // The inventory of every registered output root under the scope rules.
  Error inventory(const Context& ctx);
  NativeFiles& files() const { return *files_; }
  const modwire::NativeApplicationBinding& binding() const { return binding_; }

 private:
  NativePermissions() = default;
  Error revokeDynamicChildren(const Context& ctx);
  std::vector<ports::ManagedPath> registeredOutputRoots() const;

  NativeFiles* files_ = nullptr;
  NativePermissionJournal* journal_ = nullptr;
  modwire::NativeApplicationBinding binding_;
  int lastRevokedDynamicCount_ = 0;
};

// Puts every registered target of an application back as its snapshot
// recorded it, removes what the game created in the scopes, and brings
// back the game-written objects a package version collided with.
class NativeRecovery {
 public:
  static Result<std::unique_ptr<NativeRecovery>> New(NativeFiles* files, NativeRestoreJournal* journal,
                                                     const modwire::NativeApplicationBinding& binding);
  // The restored objects with their facts (steps in ordinal order, then
  // the collisions). Every failure is MOD_RECOVERY_REQUIRED joined with its
  // cause; what was restored stays restored, and the call may be repeated.
  Result<std::vector<NativeEntry>> Restore(const Context& ctx);

 private:
  NativeRecovery() = default;
  Result<std::vector<NativeEntry>> restore(const Context& ctx);
  Error cleanupNewDynamicObjects(const Context& ctx, const NativePermissionPlan& plan);
  Error verifyInventory(const Context& ctx, const NativePermissionPlan& plan);
  Error restoreOne(const Context& ctx, std::size_t index, const NativeSnapshot& snapshot,
                   const NativePermissionStep& step, const std::vector<NativeSnapshot>& collisions);
  Result<std::vector<NativeEntry>> restoreCollisionSnapshots(const Context& ctx,
                                                             const std::vector<NativeSnapshot>& collisions);

  std::unique_ptr<NativePermissions> permissions_;
  NativeRestoreJournal* journal_ = nullptr;
};

}  // namespace qb::modmanager::executor
