// The owner check of the local game host's desktop requests: the caller is
// the foreground user, a control profile is selected, the caller owns that
// profile, and the node is bound to the host (the one the request names, or
// whichever it is bound to) for that profile and its account.
//
//   const StateActorReadLock lock(state);  // held on to the answer
//   auto owner = CheckGameHostOwner(ctx, lock, identities, runtime, callerSID, host);
//   if (!owner) return repositoryIPCError(owner.error());
//   ... owner->profile.AccountID, owner->node.HostID ...
//
// It takes the state actor's read lock from its caller, so that a request
// that holds the lock across its answer (the foreground user and the
// profile that admitted it stay in force until it is built) checks under
// the same hold. The caller's SID is normalised where the request enters
// (IPCHandler::Handle, NormalizedSID).
#pragma once

#include <optional>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "desktop/service/device/device_identity.h"
#include "desktop/service/gamehost/gamehost_runtime.h"
#include "desktop/service/ipchandler/component_roles.h"
#include "desktop/service/stateactor/state_actor.h"

namespace qb::desktop::service {

// What the check found: the caller's profile and the node's identity, read
// once under the hold.
struct GameHostOwner {
  DeviceIdentity profile;
  gamehost::NodeIdentity node;
};

// ErrIdentityAuthorization unless the caller owns the bound node; hostID
// absent: the node's own host, whichever it is.
Result<GameHostOwner> CheckGameHostOwner(const Context& ctx, const StateActorReadLock& lock,
                                         IPCIdentities& identities, const LocalGameHostRuntime& runtime,
                                         std::string_view callerSID, std::optional<std::string_view> hostID);

}  // namespace qb::desktop::service
