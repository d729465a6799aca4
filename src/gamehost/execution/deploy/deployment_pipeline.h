// The game deployment pipeline: the entry of INSTALL and UPDATE_INSTANCE
// commands that deploy a signed release, the registry of the one driving
// task per operation, and the phase driver that carries the journaled
// deployment from its stored phase (validate, prepare the runtime, acquire
// the payload, verify it, stop the game, activate the new install with the
// recoverable directory switch, configure, optionally start) to one
// committed terminal result. Every drive starts from what the deployment
// journal holds, so a deployment cut off by a crash or a service stop
// continues where it was, or is concluded as a failure with the old install
// intact.
//
//   auto pipeline = QB_TRY(GameDeployments::New(parts));
//   auto result = pipeline->startGameDeploymentCommand(ctx, execution, command, target, false);
//   // ErrDeploymentAwaitingCompletion: the run writes the result itself.
//   pipeline->StopGameDeployments(ctx);  // on drain; joins every task
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "base/sync/mutex.h"
#include "base/time/clock.h"
#include "gamehost/nodestate/command/command.h"
#include "gamehost/nodestate/command/result.h"
#include "gamehost/deploy/deployment/activator.h"
#include "gamehost/deploy/deployment/deployment_clock.h"
#include "gamehost/deploy/deployment/deployment_journal.h"
#include "gamehost/deploy/deployment/deployment_local_progress.h"
#include "gamehost/nodestate/dispatch/dispatcher.h"
#include "gamehost/deploy/deployment/deployment_acquisition.h"
#include "gamehost/execution/deploy/deployment_failure.h"
#include "gamehost/execution/deploy/deployment_guards.h"
#include "gamehost/execution/deploy/deployment_mods.h"
#include "gamehost/execution/deploy/deployment_plan.h"
#include "gamehost/execution/process/start_inputs.h"
#include "gamehost/running/configrender/render.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/node/node_identity.h"
#include "gamehost/running/runtime/native_adapter.h"
#include "gamehost/running/runtime/supervisor.h"

namespace qb::gamehost::execution::deploy {

// What the pipeline works with; the pointers are borrowed and must outlive
// it. Required: Journal, Clock, Plan, Guards, Activator, Failure, Native,
// Supervisor, ProcessRunning, GracefulStop, Identity.
struct GameDeploymentParts {
  ::qb::gamehost::Journal* Journal = nullptr;
  const ::qb::Clock* Clock = nullptr;
  DeploymentPlanParts Plan;
  // The instance's root held from the layout's anchor (its
  // OpenInstanceRoot), beneath which configuration is rendered and projected.
  std::function<Result<fs::Dir>(const Context&, std::string_view instance_id)> InstanceRoot;
  deploymentActivationGuards* Guards = nullptr;
  deployment::GameDeploymentActivator* Activator = nullptr;
  DeploymentFailureConclusion* Failure = nullptr;
  // The channels and tools of acquisition; the pipeline fills the clock's
  // activity hooks and the checkpoint writer of each run.
  deployment::DeploymentAcquisitionParts Acquisition;
  runtime::NativeAdapter* Native = nullptr;
  // The native adapter's preparation of the SteamCMD environment, which a
  // remote node's install of a Linux SteamCMD release runs before it
  // acquires; none: such an install fails "STEAM_ENVIRONMENT_UNAVAILABLE".
  runtime::SteamCMDEnvironmentPreparer* SteamEnvironment = nullptr;
  runtime::ProcessSupervisor* Supervisor = nullptr;
  std::function<Result<bool>(const Context&, std::string_view instance_id)> ProcessRunning;
  // Stops the instance's game with its signed stop profile.
  std::function<Error(const Context&, const Command&)> GracefulStop;
  std::function<Result<NodeIdentity>(const Context&)> Identity;
  // The node's operating-system family ("UBUNTU", ...) and architecture.
  std::string OSFamily;
  std::string Architecture;
  // For updates that restart after: resolves the instance's start inputs
  // for the deployment's operation, and launches the full start with its
  // readiness check from them. Absent: such a deployment fails at its start.
  std::function<Result<StartInputs>(const Context&, std::string_view instance_id, std::string_view operation_id)>
      ResolveStart;
  std::function<Error(const Context&, std::string_view instance_id, StartInputs&)> LaunchStart;
  // The host's logger; the discarding one writes nothing.
  log::Logger Logger;
  // The published download progress the control session attaches to the
  // "DOWNLOADING" checkpoints of an INSTALL; absent: an HTTP download moves
  // the checkpoint and publishes nothing.
  download::DeploymentDownloadObservations* Downloads = nullptr;
  // The mods carried across game updates; absent: no deployment carries
  // mods, and an update of an instance with mods of the game host's own
  // channel is refused.
  GameDeploymentMods* Mods = nullptr;
  // Told of every committed phase move ("phase") and activation step
  // ("step"); for the crash tests: the pipeline's own, and the kill point
  // of a service built with test overrides. Absent in production.
  std::function<void(std::string_view kind, std::string_view name)> Observe;
};

// The checkpoint stage and progress of a phase (the REMOTE install
// exception included).
std::pair<std::string, std::uint8_t> deploymentPhaseStage(std::string_view phase, bool remote_ubuntu_install);

class GameDeployments {
 public:
  static Result<std::unique_ptr<GameDeployments>> New(GameDeploymentParts parts);
  // Cancels every run and joins its task.
  ~GameDeployments();
  GameDeployments(const GameDeployments&) = delete;
  GameDeployments& operator=(const GameDeployments&) = delete;

  // A terminal result, or ErrDeploymentAwaitingCompletion: the command runs
  // on in the background and its run commits the result.
  Result<CommandResult> startGameDeploymentCommand(const Context& ctx, Execution& execution, const Command& command,
                                                   const std::optional<GameDeploymentTarget>& carried,
                                                   bool requires_start);
  // Starts an unfinished deployment again (after a restart) unless it runs.
  Error ResumeGameDeployment(const Context& ctx, const Command& command);
  // Cancels every run, then waits for each until ctx ends; the final
  // errors that are not cancellations.
  Error StopGameDeployments(const Context& ctx);
  // Cancels the runs that deploy into the instance and waits for each to
  // end, one after the other (ctx's cause when it ends first); runs of
  // other instances go on.
  Error StopInstanceDeployments(const Context& ctx, std::string_view instance_id);
  // Waits until no run of the operation is registered (tests).
  void waitForRun(std::string_view operation_id);

  // ---- the phases, for the tests of each
  Error advanceGameDeployment(const Context& ctx, deployment::deploymentClock& clock,
                              const deployment::GameDeploymentRecord& record, const Command& command);
  Error reportDeploymentPhase(const Context& ctx, const deployment::GameDeploymentRecord& record,
                              const Command& command);
  Error advanceDeploymentPhase(const Context& ctx, std::string_view operation_id, std::string_view from,
                               std::string_view to);
  Error concludeGameDeploymentSuccess(const Context& ctx, const deployment::GameDeploymentRecord& record,
                                      const Command& command, ActualProcessState state);

 private:
  struct run {
    Context ctx;
    CancelFunc cancel;
    bool done = false;
    Error err;
    std::thread task;
  };

  explicit GameDeployments(GameDeploymentParts parts) : parts_(std::move(parts)) {}
  std::shared_ptr<run> beginGameDeploymentRun(const std::string& operation_id);
  void finishGameDeploymentRun(const std::string& operation_id, const std::shared_ptr<run>& r, Error err);
  void launch(const std::shared_ptr<run>& r, deployment::GameDeploymentRecord record, Command command);
  void driveGameDeployment(const Context& ctx, const deployment::GameDeploymentRecord& record,
                           const Command& command, const std::shared_ptr<run>& r);
  Error driveGameDeploymentE(const Context& ctx, const deployment::GameDeploymentRecord& record,
                             const Command& command);
  Result<std::string> verifyDeploymentPayload(const Context& ctx, deployment::deploymentClock& clock,
                                              const gameDeploymentPlan& plan,
                                              const deployment::GameDeploymentRecord& record);
  Error prepareDeploymentRuntime(const Context& ctx, const gameDeploymentPlan& plan,
                                 const deployment::GameDeploymentRecord& record);
  Error stopDeploymentProcess(const Context& ctx, const deployment::GameDeploymentRecord& record,
                              const Command& command);
  Error runDeploymentActivation(const Context& ctx, deployment::deploymentClock& clock,
                                const gameDeploymentPlan& plan, const deployment::GameDeploymentRecord& record,
                                const Command& command);
  Result<deployment::GameActivationOutcome> activateGameDeployment(const Context& ctx,
                                                                   deployment::deploymentClock& clock,
                                                                   const gameDeploymentPlan& plan,
                                                                   const deployment::GameDeploymentRecord& record,
                                                                   deployment::deploymentLocalProgress& local);
  // The local progress record of the verification or the activation.
  std::unique_ptr<deployment::deploymentLocalProgress> startLocalProgress(
      const Context& ctx, deployment::deploymentClock& clock, std::string stage,
      const deployment::GameDeploymentRecord& record);
  InstanceRootOpener instanceRootOpener(const gameDeploymentPlan& plan) const;
  // The staged tree at path beneath the held root of the instance's storage.
  Result<fs::Dir> heldDeploymentTree(const Context& ctx, std::string_view instance_id, const std::string& path) const;
  Error renderDeploymentInstallConfig(const Context& ctx, deployment::deploymentClock& clock,
                                      const gameDeploymentPlan& plan);
  Error concludeGameDeploymentWithStart(const Context& ctx, deployment::deploymentClock& clock,
                                        const gameDeploymentPlan& plan,
                                        const deployment::GameDeploymentRecord& record, const Command& command);
  deployment::DeploymentAcquisition acquisitionFor(deployment::deploymentClock& clock, const Command& command);
  deployment::DeploymentAcquisitionPlan acquisitionPlan(const gameDeploymentPlan& plan) const;
  Result<std::unique_ptr<download::HTTPDeploymentProgress>> startHTTPDeploymentProgress(
      const Context& ctx, const deployment::GameDeploymentRecord& record, const distribution::GameReleaseV1& release);
  // The instance's directories resolved again at the start of an
  // acquisition and kept in the plan; refused when a bound mod stage would
  // stand beside directories that moved.
  Error resolveDeploymentDirectoriesAgain(const Context& ctx, gameDeploymentPlan& plan,
                                          const deployment::GameDeploymentRecord& record);
  bool remoteUbuntuInstall(const Context& ctx, const deployment::GameDeploymentRecord& record,
                           const Command& command);
  bool needsSteamEnvironment(const Context& ctx, const gameDeploymentPlan& plan, const Command& command);
  Error prepareSteamEnvironment(const Context& ctx, const gameDeploymentPlan& plan);
  void observe(std::string_view kind, std::string_view name) const {
    if (parts_.Observe) parts_.Observe(kind, name);
  }
  void joinFinished();

  GameDeploymentParts parts_;
  sync::Mutex mu_;
  sync::CondVar changed_;
  std::map<std::string, std::shared_ptr<run>, std::less<>> runs_ GUARDED_BY(mu_);
  std::list<std::shared_ptr<run>> finished_ GUARDED_BY(mu_);                       // : tasks to join
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace qb::gamehost::execution::deploy
