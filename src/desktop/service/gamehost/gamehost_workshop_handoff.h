// The local game host's Workshop handoff behind desktop operations 40 to 45,
// and the owner check every handoff step asks first: the caller must be the
// foreground user, own the active control profile, and that profile's
// account must own this bound node and the request's binding.
//
//   auto ipc = QB_TRY(NewLocalWorkshopHandoffIPC({state, identities, runtime, handoff}));
//   auto handler = QB_TRY(NewIPCHandlerWithDiagnostics({.state = state, .workshopHandoff = ipc, ...}, clock));
#pragma once

#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "desktop/ipc/messages_workshop.h"
#include "desktop/service/gamehost/gamehost_runtime.h"
#include "desktop/service/ipchandler/component_roles.h"
#include "desktop/service/stateactor/state_actor.h"
#include "desktop/service/workshop/workshop_handoff.h"
#include "gamehost/nodestate/node/node_identity.h"

namespace qb::desktop::service {

// ErrIdentityAuthorization unless the caller is the foreground user (letter
// case aside) with a control profile set while control is not revoked, the
// identities find that profile as the caller's own (their error unchanged),
// and its account and profile own the bound node of the binding's host and
// the binding's account. Without state or identities nobody is the owner.
Error authorizeWorkshopOwner(const Context& ctx, StateActor* state, IPCIdentities* identities,
                             const gamehost::NodeIdentity& node, const std::string& sid,
                             const ipc::WorkshopBinding& binding);

struct LocalWorkshopHandoffIPCOptions {
  std::shared_ptr<StateActor> state;          // required
  std::shared_ptr<IPCIdentities> identities;  // absent: nobody is the owner
  std::shared_ptr<LocalGameHostRuntime> runtime;  // required
  // The local mod management's handoff; absent, every request is not ready.
  // It must outlive the returned role.
  localWorkshopHandoff* handoff = nullptr;
};

// Installs the owner check on the handoff and answers its steps while the
// local game host has started.
Result<std::shared_ptr<IPCWorkshopHandoff>> NewLocalWorkshopHandoffIPC(LocalWorkshopHandoffIPCOptions options);

}  // namespace qb::desktop::service
