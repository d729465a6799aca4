// The journaled grant and revoke of the game's write access to native
// outputs, as records: the whole plan of one native application frozen once
// in the mod journal, one step per snapshot with its state and facts, and
// the contract the grant, the revoke and the recovery restore need of the
// journal that stores them. The executor drives the steps; the journal
// implements the two ports below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "modmanager/managedpaths/native_facts.h"
#include "modmanager/managedpaths/native_scopes.h"
#include "modmanager/ports/values.h"
#include "modmanager/wire/binding.h"

namespace qb::modmanager::managedpaths {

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
QB_JSON_FIELDS(NativeRestoreStep, field("Before", &NativeRestoreStep::Before),
               field("After", &NativeRestoreStep::After));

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

}  // namespace qb::modmanager::managedpaths
