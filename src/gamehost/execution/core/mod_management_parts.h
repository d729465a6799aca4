// The parts of mod management that the options' factory makes over the
// assembly (core/host_options.h) and the assembly composes, once, as New
// ends (assembly.h).
#pragma once

#include <memory>

#include "base/error/error.h"
#include "gamehost/execution/core/mod_start.h"
#include "gamehost/nodestate/runtime/paths.h"

namespace qb::modmanager::ports {
class NativeLifecycle;
}  // namespace qb::modmanager::ports
namespace qb::gamehost {
class CommandHandler;
}  // namespace qb::gamehost

namespace qb::gamehost::execution {

class ModLifecycleJournal;
struct ModGameUpdateParts;

// The parts of an assembled mod management the execution works with, as the
// options' factory returns them (host_options.h). Each part may be absent,
// and what needs a missing one refuses: the mod plan commands and the
// signed native recovery answer "CAPABILITY_UNAVAILABLE", a start that
// would prepare native mods and the native roots are refused. A node
// without mod management has none of them.
struct ModManagementParts {
  // The handler of the mod plan command types (22 to 25).
  std::shared_ptr<CommandHandler> Handler;
  // The mod manager's journal as the lifecycle guards and the deployments
  // read it.
  std::shared_ptr<ModLifecycleJournal> Journal;
  // The native part, both or neither: the lifecycle that brackets a game
  // run (it must outlive the supervisor) and the handler of the signed
  // native recovery (type 26) that settles what the lifecycle leaves open.
  modmanager::ports::NativeLifecycle* NativeLifecycle = nullptr;
  std::shared_ptr<CommandHandler> NativeRecovery;
  // Reads the account an instance already has, for the native roots.
  runtime::InstanceIdentityReader InstanceIdentities;
  // What a game update carries an instance's mods with (the server's
  // authorisation, the file factory, the host platform's part:
  // modstorage/deployment_mod_parts.h); absent, or a member absent, refuses
  // such an update.
  std::shared_ptr<const ModGameUpdateParts> GameUpdate;
  // What every start of the host adds to its process and tells once the
  // game is ready (core/mod_start.h): the loader's rewrite and the load
  // observation; either may be empty. The host holds them from New on and,
  // once the owner goes, refuses a start rather than reach parts that are
  // gone.
  ModStartSteps Start;
  // What the parts above belong to (the caller's mod management, which is
  // made over this assembly): held by the assembly and let go when it
  // goes, once the supervisor's hooks no longer reach the parts and before
  // the roads they were made over. Empty when the caller keeps it longer.
  std::shared_ptr<void> Owner;
};

// A native mod lifecycle given without its recovery handler, or the reverse.
inline const Error ErrModManagementIncomplete = Error::New("native mod lifecycle and recovery handler come together");

}  // namespace qb::gamehost::execution
