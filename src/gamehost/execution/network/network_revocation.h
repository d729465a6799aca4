// REVOKE_NETWORK_ATTACHMENT: the control server withdraws the owner's
// private network attachment from this PC.
#pragma once

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/clock.h"
#include "gamehost/nodestate/command/command.h"
#include "gamehost/nodestate/command/result.h"
#include "gamehost/nodestate/dispatch/dispatcher.h"
#include "gamehost/nodestate/journal/journal.h"

namespace qb::gamehost::execution {
class NetworkRevoker;
}

namespace qb::gamehost::execution::network {

// Records the command's network-revocation fence as applied (the desired
// snapshot must hold it), checks that the node is bound to the command's
// host (ErrControlFenced), drops the owner's attachment and completes with
// the new actual snapshot. A failed disconnect leaves the command pending.
Result<CommandResult> revokeNetwork(const Context& ctx, Journal& journal, NetworkRevoker& revoker, const Clock& clock,
                                    Execution& execution, const Command& command);

}  // namespace qb::gamehost::execution::network
