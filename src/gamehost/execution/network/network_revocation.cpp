/*
 * Runs a revocation as a chain in which a failing step returns its error and skips the rest: work
 * out the next actual snapshot, compare the node's binding with the command, drop the attachment,
 * complete.
 */
#include "gamehost/execution/network/network_revocation.h"

#include "gamehost/protocol/control/envelope.h"
#include "gamehost/execution/core/host.h"
#include "gamehost/execution/core/results.h"
#include "gamehost/nodestate/node/node_identity.h"

namespace qb::gamehost::execution::network {

Result<CommandResult> revokeNetwork(const Context& ctx, Journal& journal, NetworkRevoker& revoker, const Clock& clock,
                                    Execution& execution, const Command& command) {
  ActualChange next = QB_TRY(nextActualWithFence(ctx, journal, command));
  InstalledCredentialPair pair = QB_TRY(LoadInstalledCredentialPair(journal, ctx));
  if (pair.HostID != command.HostID) return Fail(Errorf("%w: the revocation names another host", ErrControlFenced));
  // Must come before completeActual, so that a failed disconnect is never recorded as applied. The
  // profile comes from the installed credentials, not from the command.
  QB_CHECK(revoker.DisconnectOwnerAttachment(ctx, pair.OwnerProfileID));
  return completeActual(ctx, clock, execution, command, next);
}

}  // namespace qb::gamehost::execution::network
