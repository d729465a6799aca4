// The end of a failed game deployment: what of it is cleaned away, whether
// the instance's installation is marked for repair, the stable code of the
// failure, and one commit of the FAILED result with the instance's next
// actual state and the deployment row's FAILED terminal. A failure already
// recorded is replayed with its stored code, never classified again.
//
//   auto conclusion = QB_TRY(DeploymentFailureConclusion::New(parts));
//   Error err = conclusion->concludeGameDeploymentFailure(record, command, cause);
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "base/time/clock.h"
#include "gamehost/nodestate/command/command.h"
#include "gamehost/nodestate/command/result.h"
#include "gamehost/deploy/deployment/activator.h"
#include "gamehost/deploy/deployment/deployment_journal.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/journal/snapshot.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "gamehost/nodestate/node/directory_layout.h"

namespace qb::gamehost::execution::deploy {

class GameDeploymentMods;

// What the conclusion needs of the assembly. Every member but Logger is
// required; New refuses a set that lacks one.
struct DeploymentFailureParts {
  ::qb::gamehost::Journal* Journal = nullptr;
  deployment::GameDeploymentActivator* Activator = nullptr;
  const ::qb::Clock* Clock = nullptr;
  // The managed layout the instance's folders derive from; null when none.
  std::function<std::shared_ptr<const DirectoryLayout>()> Layout;
  // Whether the instance's game process runs (the runtime row records one).
  std::function<Result<bool>(const Context&, std::string_view instance_id)> ProcessRunning;
  // Stops the instance's game with its signed stop profile.
  std::function<Error(const Context&, const Command&)> GracefulStop;
  // The host's logger; the discarding one writes nothing.
  log::Logger Logger;
  // The mods of deployments, whose stages a discard also removes; optional.
  GameDeploymentMods* Mods = nullptr;
};

class DeploymentFailureConclusion {
 public:
  static Result<std::unique_ptr<DeploymentFailureConclusion>> New(DeploymentFailureParts parts);

  // Concludes a deployment that failed with cause, under the instance's
  // "GAME_DEPLOY" lease, on a fresh 10 s context (the run's may be over).
  Error concludeGameDeploymentFailure(const deployment::GameDeploymentRecord& record, const Command& command,
                                      const Error& cause);
  // Concludes a deployment whose permission epoch was revoked: a running
  // game is stopped first; the code is "ACTION_FORBIDDEN".
  Error concludeRevokedGameDeployment(const Context& ctx, const deployment::GameDeploymentRecord& record,
                                      const Command& command);
  // The conclusion proper; runs inside the instance's lease.
  Error concludeGameDeploymentFailureContext(const Context& ctx, const deployment::GameDeploymentRecord& record,
                                             const Command& command, Error cause);
  // Whether the instance still holds an intact installation other than the
  // one this deployment was bringing.
  bool oldInstallationPreserved(const Context& ctx, const deployment::GameDeploymentRecord& record);
  // Completes the command again from a row that already ended FAILED.
  Error replayGameDeploymentFailure(const Context& ctx, const deployment::GameDeploymentRecord& record,
                                    const Command& command);
  // Commits a FAILED result; a commit that fails leaves the code on the row
  // so a later delivery replays it.
  Error completeGameDeploymentFailure(const Context& ctx, const Command& command, CommandResult result);
  // {instance tmp}/game-deploy, or "" when the folders cannot be derived.
  std::string stagingParentQuiet(const Context& ctx, std::string_view instance_id);
  // Removes the unactivated stage of the deployment; whether that
  // completed, and its error.
  std::pair<bool, Error> discardUnactivatedGameStages(const Context& ctx,
                                                      const deployment::GameDeploymentRecord& record);

 private:
  explicit DeploymentFailureConclusion(DeploymentFailureParts parts) : parts_(std::move(parts)) {}
  ActualProcessState observedProcessState(const Context& ctx, std::string_view instance_id, Error& probe_error);

  DeploymentFailureParts parts_;
};

// The FAILED result of a deployment denied before it started.
CommandResult deploymentFailedResult(const Command& command, const Error& cause, Time now);

// The next actual snapshot with the command's target in the given process
// state (its health kept); the stored snapshot unchanged when that same
// state is already committed at the desired revision.
Result<ActualSnapshot> nextDeploymentActual(const Context& ctx, Journal& journal, const Command& command,
                                            ActualProcessState state);
// The same from snapshots already read.
Result<ActualSnapshot> nextDeploymentActualFrom(const CurrentSnapshotPair& snapshots, const Command& command,
                                                ActualProcessState state);

}  // namespace qb::gamehost::execution::deploy
