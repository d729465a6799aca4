// The deploy road: signed game distribution and its deployments, the
// Workshop tool lent to mod management, install, game update and rollback,
// and the clean-up of a failed creation. It works on the host and reaches
// the running road (graceful stop, start again, the secret openers) and the
// data road (safety backups) only through their ports; it implements the
// deployment facts the others read.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "gamehost/execution/core/host.h"
#include "gamehost/execution/core/road_ports.h"
#include "gamehost/nodestate/journal/mutation_leases.h"
#include "gamehost/running/controlprocessor/control_observers.h"
#include "gamehost/nodestate/command/command.h"
#include "gamehost/nodestate/command/result.h"
#include "gamehost/protocol/wire/downloadwire.h"

namespace qb::modmanager::integration {
struct WorkshopCheckPolicy;
}  // namespace qb::modmanager::integration
namespace qb::gamehost {
class ArtifactSourceResolver;
class Execution;
}  // namespace qb::gamehost
namespace qb::gamehost::maintenance {
class Work;
struct Occurrence;
}  // namespace qb::gamehost::maintenance
namespace qb::gamehost::toolworkspace {
class ToolsManager;
class WorkshopTool;
struct WorkshopToolOptions;
}  // namespace qb::gamehost::toolworkspace
namespace qb::gamehost::execution {
struct AssemblyForTests;
class NativeModToolsSlot;
class UpdateSaga;
}  // namespace qb::gamehost::execution

namespace qb::gamehost::execution::deploy {

struct gameDeploymentComposition;
struct gameUpdateRun;

class DeployRoad final : public DeploymentFacts,
                       public NativeModTools,
                       public controlDeploymentResumer,
                       public controlDownloadObservationSource {
 public:
  // The road, and with options.GameDistribution its game deployments: the
  // deployment pipeline and its collaborators (signed distribution), with
  // the Workshop tool of options.WorkshopTool. artifact_sources: the mirrors
  // and publisher keys of install downloads; native_mod_tools: where the
  // adapter source reaches this road's native mod tools, filled here and
  // emptied when the road goes. Refused: no artifact sources, signed
  // distribution without its catalog's client factory, instance workspaces
  // without both of their functions.
  static Result<std::unique_ptr<DeployRoad>> New(Host& host, InstanceControl& instances, SafetyBackups& safety,
                                                 std::shared_ptr<ArtifactSourceResolver> artifact_sources,
                                                 std::shared_ptr<NativeModToolsSlot> native_mod_tools,
                                                 const Options& options);
  ~DeployRoad() override;
  DeployRoad(const DeployRoad&) = delete;
  DeployRoad& operator=(const DeployRoad&) = delete;
  // UPDATE_INSTANCE of the game: a signed game release goes to the
  // deployment pipeline, a "GAME" update without one to the adapter-recipe
  // game update.
  Result<CommandResult> UpdateGame(const Context& ctx, Execution& execution, const Command& command,
                                   const UpdateInstancePayload& payload);
  // The work of an "UPDATE_GAME" occurrence.
  std::unique_ptr<maintenance::Work> OccurrenceWork(maintenance::Occurrence occurrence);

  // The native mod runtime the adapter source hands a start: the
  // directories of a self-installing server and, with its installer on,
  // its SteamCMD seeded from this node's tools manager (refused without one).
  Error PrepareNativeModInstaller(const Context& ctx, std::string_view instance_id, const fs::Dir& root,
                                  const runtime::InstancePaths& paths, const adapter::Loaded& loaded,
                                  bool enabled) override;
  // Whether signed game releases are deployed: the distribution facts, the
  // activation guards, the activator and the pipeline are composed.
  bool GameDistributionReady() const override;
  // Starts an interrupted deployment again in the background unless it runs
  // (the control processor's replay); refused without the pipeline.
  Error ResumeGameDeployment(const Context& ctx, const Command& command) override;
  // Cancels every deployment run and joins its task (the service's drain).
  Error StopGameDeployments(const Context& ctx);
  // The tools manager of signed game distribution (SteamCMD and other
  // signed tool packages); null without signed distribution.
  toolworkspace::ToolsManager* Tools();
  // The Workshop tool when it was configured, has every collaborator it
  // needs and a shared workspace of its own passes its volume check now;
  // else null, and its consumers refuse.
  toolworkspace::WorkshopTool* WorkshopTool();
  // The tool for an anonymous acquisition under policy: only for the
  // SteamCMD package the policy trusts; else null.
  toolworkspace::WorkshopTool* WorkshopAcquisitionTool(const modmanager::integration::WorkshopCheckPolicy& policy);
  // Whether a Workshop tool can be offered at all: the configured tool is
  // ready and either the instance hooks are installed or WorkshopTool gives it.
  bool WorkshopToolReady();
  // The tool on the instance's own workspace; WorkshopTool without instance
  // hooks; null for an invalid instance or a tool that is not ready.
  toolworkspace::WorkshopTool* WorkshopToolForInstance(std::string_view instance);
  // WorkshopToolForInstance under the trust check of WorkshopAcquisitionTool.
  toolworkspace::WorkshopTool* WorkshopAcquisitionToolForInstance(
      std::string_view instance, const modmanager::integration::WorkshopCheckPolicy& policy);
  // Removes a task an earlier run left in an instance's Workshop workspace,
  // under the workspace lock; nothing to do without a tools manager or for an
  // empty directory; ErrToolTreeUnconfirmed while the directory is unsettled.
  Error CleanupInstanceWorkshopWorkspace(const Context& ctx, const std::string& dir);
  // The last published download progress of an INSTALL command, for its
  // "DOWNLOADING" checkpoints; none without signed distribution.
  std::optional<downloadwire::Progress> DeploymentDownloadProgress(std::string_view command_id) override;

  // ---- handlers: (context, execution, command) -> result, error
  // DELETE_INSTANCE with the directory scope: the deployments still writing
  // into the instance stopped, the clean-up layout chosen (the whole root or
  // staging folder of a failed creation, the instance folder otherwise) and
  // the directory path run over it. A failure saves a checkpoint naming the
  // blocked reason and returns ErrCreationCleanupBlocked around its cause.
  Result<CommandResult> ExecuteCreationCleanup(const Context& ctx, Execution* execution, const Command& command);
  Result<CommandResult> InstallInstance(const Context& ctx, Execution& execution, const Command& command);
  Result<CommandResult> RollbackInstance(const Context& ctx, Execution& execution, const Command& command);

 private:
  friend struct execution::AssemblyForTests;

  Error StopCreationDeployment(const Context& ctx, std::string_view instance_id);
  // The adapter-recipe game update under the instance's lease
  // "UPDATE_GAME" (process/game_update_routines.h). An error leaves no
  // terminal result: the next call with the same command resumes the
  // journaled operation.
  Result<CommandResult> RunGameUpdate(const Context& ctx, Execution* execution, const GameUpdateCheckpoint& checkpoint,
                                      const Command& command);

  DeployRoad(Host& host, InstanceControl& instances, SafetyBackups& safety,
             std::shared_ptr<ArtifactSourceResolver> artifact_sources);
  // The game deployments of signed distribution, over this road.
  Result<std::unique_ptr<gameDeploymentComposition>> composeGameDeployments(const Options& options);

  // The steps of the game update (game_update.cpp).
  Result<CommandResult> runGameUpdate(const JournalLease& lease, Execution* execution,
                                      const GameUpdateCheckpoint& checkpoint, const Command& command);
  Result<UpdateSaga> gameUpdateSaga(gameUpdateRun& run, const backup::RepositoryAuthorization& repository);
  Result<CommandResult> rollbackGameUpdate(const Context& ctx, gameUpdateRun& run,
                                           const backup::RepositoryAuthorization& repository);
  Result<CommandResult> rolledBackGameUpdate(const Context& ctx, gameUpdateRun& run);
  Result<CommandResult> finishGameUpdate(const Context& ctx, gameUpdateRun& run);
  // The Workshop tool's collaborators over the tools manager and facts.
  toolworkspace::WorkshopToolOptions workshopToolOptions(gameDeploymentComposition& deployments,
                                                         std::map<std::string, std::string> workshop_tools,
                                                         std::string workspace = {}, std::uint64_t workspace_bytes = 0);
  Host& host_;
  InstanceControl& instances_;
  SafetyBackups& safety_;
  // The mirrors and publisher keys of install downloads.
  std::shared_ptr<ArtifactSourceResolver> artifactSources_;
  // Filled with this road once it is complete; emptied first when it goes.
  std::shared_ptr<NativeModToolsSlot> nativeModTools_;
  // Null without signed distribution. Last, so that its runs end before
  // anything they use goes.
  std::unique_ptr<gameDeploymentComposition> deployments_;
};

}  // namespace qb::gamehost::execution::deploy
