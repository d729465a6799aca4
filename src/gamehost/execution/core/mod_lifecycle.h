// The mod lifecycle guards: every instance operation that could collide with
// mod work asks one of them first. A mod operation or a native mod
// application that did not finish leaves an instance only the mod manager
// can repair, and an instance whose mods the mod manager owns is out of
// reach of the game host's own older mod writer.
//
// The guards read the mod manager's journal through ModLifecycleJournal
// and, for mods of the game host's own channel, the game host journal. They
// take no lock: their answer holds while the caller keeps other work away
// from the instance with its mutation lease.
//
//   ModLifecycleGuards guards = host.modLifecycleGuards();  // the Host every road shares
//   if (Error denied = guards.requireLegacyModWriter(ctx, id))
//     return modLifecycleDenied(clock, command, denied);
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/clock.h"
#include "gamehost/nodestate/command/command.h"
#include "gamehost/nodestate/command/result.h"
#include "gamehost/deploy/deployment/errors.h"
#include "gamehost/deploy/deployment/mod_carry.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/running/lifecycle/start_failure.h"
#include "gamehost/data/maintenance/records.h"
#include "modmanager/journalrecords/errors.h"
#include "modmanager/journalrecords/native.h"
#include "modmanager/ports/values.h"

namespace qb::modmanager::journal {
class Journal;
}

namespace qb::gamehost::execution {

using deployment::ErrModCandidateUnverified;
using deployment::ErrModRootProtected;
using deployment::ModSet;
using lifecycle::ErrModRecoveryRequired;
using maintenance::ErrModManagerOwnershipMismatch;

// While a start command runs, the start puts its request here, so that the
// start whose own native application is APPLYING passes the guard.
inline const ContextKey<modmanager::ports::NativeStartRequest> modNativeStartKey{"mod native start request"};

// The local protection of an instance's mod roots, as the mod journal keeps
// it.
class ModLocalProtectionStore {
 public:
  virtual ~ModLocalProtectionStore() = default;
  // modmanager::journal::ErrNotFound without a complete protection.
  virtual Result<std::string> LocalProtectionRoots(const Context& ctx, const std::string& instance_id) = 0;
  virtual Error RebindLocalProtection(const Context& ctx, const std::string& instance_id, const std::string& old_roots,
                                      const std::string& new_roots) = 0;
};

// What the guards and the deployments read of the mod manager's journal.
class ModLifecycleJournal {
 public:
  virtual ~ModLifecycleJournal() = default;
  // The committed set; modmanager::journal::ErrNotFound for an instance that never had one.
  virtual Result<ModSet> Actual(const Context& ctx, const std::string& instance_id) = 0;
  // The application the instance's native head names; an error without one.
  virtual Result<modmanager::journal::NativeApplication> CurrentNativeApplication(const Context& ctx,
                                                                                  const std::string& instance_id) = 0;
  // The operation holding the instance's recovery gate; empty without one.
  virtual Result<std::string> GateOwner(const Context& ctx, const std::string& instance_id) = 0;
  // Any instance with a recovery gate, a pending local protection or a
  // blocked native head.
  virtual Result<bool> HasLifecycleRecovery(const Context& ctx) = 0;
  // Owned files, a local protection or a native head.
  virtual Result<bool> HasRelocationProtection(const Context& ctx, const std::string& instance_id) = 0;
  // True under local protection; MOD_RECOVERY_REQUIRED while it is pending.
  virtual Result<bool> LocalProtectionRequired(const Context& ctx, const std::string& instance_id) = 0;
  // modmanager::journal::ErrNotFound without a native head.
  virtual Result<modmanager::journal::NativeHead> NativeHead(const Context& ctx, const std::string& instance_id) = 0;
  virtual Error PurgeDeletedInstance(const Context& ctx, const std::string& instance_id) = 0;
  // The protection store, when this journal keeps one; null otherwise.
  virtual ModLocalProtectionStore* LocalProtection() = 0;
};

// The mod manager's journal seen as the view above; the view shares it.
std::shared_ptr<ModLifecycleJournal> NewModLifecycleJournal(std::shared_ptr<modmanager::journal::Journal> journal);

// The guards over one view of the journals. Mods absent: mod management is
// not assembled, and only a named mod operation is refused.
struct ModLifecycleGuards {
  std::shared_ptr<ModLifecycleJournal> Mods;
  // Whether the native mod lifecycle is installed; a native preparation
  // without it cannot be settled by this node.
  bool NativeLifecycle = false;
  ::qb::gamehost::Journal* Common = nullptr;

  // The base guard. An empty instance asks for the whole host; an empty
  // operation means the caller runs no mod operation of its own.
  Error checkModLifecycleForOperation(const Context& ctx, std::string_view instance_id,
                                      std::string_view operation_id) const;
  Error checkModLifecycle(const Context& ctx, std::string_view instance_id) const {
    return checkModLifecycleForOperation(ctx, instance_id, "");
  }
  // Work that changes the game while mods may be applied.
  Error checkModMaintenance(const Context& ctx, std::string_view instance_id) const;
  // The game host's own mod channel writes only instances the mod manager
  // does not own.
  Error requireLegacyModWriter(const Context& ctx, std::string_view instance_id) const;
  // Mods of the game host's own channel, which no game update carries.
  Error checkLegacyModGameReplacement(const Context& ctx, std::string_view instance_id) const;
  // Before the game install is replaced (update, reinstall, rollback).
  Error checkModGameReplacement(const Context& ctx, std::string_view instance_id) const;
  // Before a storage-root relocation of the host.
  Error checkModRelocation(const Context& ctx, std::string_view host_id) const;
  Error purgeDeletedInstanceModState(const Context& ctx, std::string_view instance_id) const;
};

// ErrModCandidateUnverified while the instance still holds mods installed
// through the game host's own mod channel, which no update carries.
Error checkLegacyModGameReplacement(const Context& ctx, ::qb::gamehost::Journal& journal,
                                    std::string_view instance_id);

// The code, category and retryable flag of the first matching cause of a
// mod lifecycle refusal.
struct ModLifecycleDenial {
  ErrorCategory Category = 0;
  std::string_view Code;
  bool Retryable = false;
};
ModLifecycleDenial modLifecycleDenial(const Error& cause);

// The failed result of a mod lifecycle refusal: terminal state 3 with its
// denial.
CommandResult modLifecycleDenied(const Clock& clock, const Command& command, const Error& cause);

}  // namespace qb::gamehost::execution
