// The end of a game deployment command: its terminal result, the instance's
// actual state and the deployment journal row's terminal phase change in one
// transaction, and only when the row agrees with the result; and the list of
// deployment commands whose results the control server has not acknowledged.
#pragma once

#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "gamehost/nodestate/command/result.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/journal/snapshot.h"
#include "gamehost/nodestate/journal/snapshot_store.h"

namespace qb::gamehost {

// At most this many are listed per call.
inline constexpr int kPendingDeploymentLimit = 64;

// The host's unacknowledged commands that have a deployment row, lowest
// sequence first.
Result<std::vector<JournalRecord>> PendingDeploymentCommands(Journal& journal, const Context& ctx,
                                                             std::string_view host_id);

// Completes a successful deployment: the row must be activated, its receipt
// recorded, in the verifying phase its start requirement calls for (or
// already SUCCEEDED), and the instance's installation READY with this
// operation's release. The snapshot is built inside the completing
// transaction from the host's snapshots as stored then, and the result's
// actual revision is taken from it (the desired revision for INSTALL): a
// deployment that runs outside the dispatcher's host lock builds on a
// command completed meanwhile instead of being refused as stale.
Error CompleteGameDeployment(Journal& journal, const Context& ctx, std::string_view command_id,
                             const CommandResult& result, const ActualUpdate& next);

// Fails a deployment (state 3 with a failure); actual may be null. The row
// must not have succeeded, and a failure already recorded must carry the
// same code.
Error FailGameDeployment(Journal& journal, const Context& ctx, std::string_view command_id,
                         const ActualSnapshot* actual, const CommandResult& result);

}  // namespace qb::gamehost
