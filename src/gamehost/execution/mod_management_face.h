// What mod management is assembled over (modmanagement/handler_assembly.h),
// built by the assembly (Assembly::DesktopModManagement): the host it shares
// with the desktop, the supervisor its leases ask about a recorded process
// and whose mod hooks it binds, and the few host operations its ports call.
// A caller holds these and never the host or a road.
//
//   auto mods = QB_TRY(modexecution::NewHandler(ctx, assembly.DesktopModManagement(), &journal, authority, options));
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "gamehost/execution/desktop_faces.h"
#include "gamehost/execution/modstorage/mod_instance_storage.h"

namespace qb::gamehost::execution {

// Every member the assembly hands out is set; what modexecution is given
// without one refuses the work that needs it.
struct ModManagementFace {
  // The environment, journal, clock and hook owner of the host.
  HostFace Shared;
  runtime::ProcessSupervisor* Supervisor = nullptr;
  // The supervisor's hooks whose owner is built after it: mod management
  // binds or declines them under Shared.HookOwner.
  runtime::LateHooks* Hooks = nullptr;
  // The paths an instance's game writes itself, for a lease of host_id
  // granted for game_id (ModTakeoverMutableRoots).
  std::function<Result<std::vector<modmanager::ports::ManagedPath>>(
      const Context&, std::string_view host_id, std::string_view instance, std::string_view game_id)>
      TakeoverRoots;
  // The game's start-up arguments of an instance, resolved as its start
  // resolves them (the mods road).
  ModNativeStartupArguments NativeStartupArguments;
  // Binds the supervisor's start extension over the host (BindModStartup).
  std::function<Error(ModManagementFileFactory files, bool local_takeover_layout)> BindStartup;
};

}  // namespace qb::gamehost::execution
