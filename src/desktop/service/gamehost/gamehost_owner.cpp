#include "desktop/service/gamehost/gamehost_owner.h"

#include "base/encoding/ascii.h"

namespace qb::desktop::service {

Result<GameHostOwner> CheckGameHostOwner(const Context& ctx, const StateActorReadLock& lock,
                                         IPCIdentities& identities, const LocalGameHostRuntime& runtime,
                                         std::string_view callerSID, std::optional<std::string_view> hostID) {
  // The foreground SID comes from the session, not the request: compared
  // without regard to case.
  const std::string& foreground = lock.ForegroundSID();
  if (callerSID.empty() || foreground.empty() || !encoding::EqualFoldASCII(callerSID, foreground) ||
      lock.ControlProfileID().empty()) {
    return Fail(ErrIdentityAuthorization);
  }
  auto profile = identities.OwnedProfile(ctx, callerSID, lock.ControlProfileID());
  if (!profile) return Fail(ErrIdentityAuthorization);
  gamehost::NodeIdentity node = runtime.Identity();
  if (node.BindingState != gamehost::NodeBound || node.HostID.empty() || (hostID && node.HostID != *hostID) ||
      node.OwnerProfileID != profile->ProfileID || node.OwnerAccountID != profile->AccountID) {
    return Fail(ErrIdentityAuthorization);
  }
  return GameHostOwner{std::move(*profile), std::move(node)};
}

}  // namespace qb::desktop::service
