// The local game host's mod management: the mod journal beside the game
// host journal and the mod command handler assembled over the execution
// assembly, its start-up recovery run before any command is dispatched.
//
// What this node does not carry yet (the signed mod trust documents, the
// release runtime that prepares mod families, the per-instance mod storage
// and disk reservations) is not defaulted to success: every plan commit
// that needs one of them is refused with MOD_CAPABILITY_UNAVAILABLE, while
// state synchronisation, cancellation and the receipts' replay work.
#pragma once

#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "gamehost/execution/assembly.h"
#include "gamehost/modexecution/handler_assembly.h"
#include "modmanager/persistence/journal/journal.h"

namespace qb::desktop::service {

class LocalGameHostRuntime;

struct LocalModManagementOptions {
  // The trust scope of the host's mod management: "TEST" or "PRODUCTION".
  std::string Scope = "PRODUCTION";
  // The client of the host-control endpoints; the node's own when empty.
  gamehost::execution::AuthenticatedClientFactory AuthenticatedClient;
  // The warning of a dispatch failure converged to not executed; optional.
  std::shared_ptr<const log::Logger> Logger;
};

// Owns the mod journal and everything assembled over it; lives as long as
// the execution assembly.
class localModManagement {
 public:
  ~localModManagement();
  std::shared_ptr<gamehost::modexecution::ModManagementHandler> Handler() const { return mods_->Handler(); }

 private:
  friend Result<std::unique_ptr<localModManagement>> assembleLocalModManagement(
      const Context&, LocalGameHostRuntime&, gamehost::execution::Assembly&, LocalModManagementOptions);
  // Shared with the assembly's lifecycle guards, which fail closed once it
  // is closed.
  std::shared_ptr<modmanager::journal::Journal> journal_;
  std::unique_ptr<gamehost::modexecution::ModManagement> mods_;
};

// Opens the mod journal under {root}/state/mods, builds the handler and
// binds it into the assembly's table; the recovery's error ends it.
Result<std::unique_ptr<localModManagement>> assembleLocalModManagement(const Context& ctx,
                                                                       LocalGameHostRuntime& runtime,
                                                                       gamehost::execution::Assembly& assembly,
                                                                       LocalModManagementOptions options);

}  // namespace qb::desktop::service
