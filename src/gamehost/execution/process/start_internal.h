// The pieces of a game start that the start command, the restart and the
// scheduled restart share: everything a start needs resolved once from the
// journal and the signed adapter (startInputs), the launch from those inputs
// to a running and confirmed process, and the timing, logging and result
// rules of a start.
//
//   startInputs in = QB_TRY(resolveStartInputsForDeployment(ctx, journal, loader, opener, id, true, ""));
//   QB_CHECK(launchPreparedStart(ctx, prepCtx, supervisor, in, access, release, paths, &timing));
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/crypto/secret.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "base/time/clock.h"
#include "gamehost/adapter/load.h"
#include "gamehost/adapter/plan.h"
#include "gamehost/execution/process/config_internal.h"
#include "gamehost/execution/core/distribution.h"
#include "gamehost/running/primitive/fetch.h"
#include "gamehost/execution/process/stop_internal.h"
#include "gamehost/running/configrender/render.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/journal/mod_items.h"
#include "gamehost/nodestate/node/directory_layout.h"
#include "gamehost/nodestate/runtime/paths.h"
#include "gamehost/running/runtime/supervisor.h"
#include "modmanager/domain/values.h"
#include "modmanager/ports/ports.h"
#include "gamehost/data/backup/executor.h"
#include "gamehost/nodestate/dispatch/dispatcher.h"

namespace qb::gamehost::execution {

inline constexpr std::uint8_t kStartPreflightProgress = 5;
inline constexpr std::uint8_t kStartStartingProgress = 50;

// Opens one secret of the active configuration on demand (health probes).
using StartCredentialResolver = std::function<Result<crypto::SecretBytes>(const Context&, std::string_view field)>;
// Prepares the native mod runtime of an instance beneath its held root;
// offered only by a node that carries the mod runtime.
using NativeModPrepare = std::function<Error(const Context&, const fs::Dir& root, const runtime::InstancePaths&,
                                             const adapter::Loaded&, bool enabled)>;

struct startInputs {
  adapter::Loaded loaded;
  DesiredInstance instance;
  // Replaces the policy derived from the desired instance when set.
  std::optional<runtime::ResourcePolicy> runtimePolicy;
  std::map<std::string, std::uint16_t> assignments;
  std::uint16_t base = 0;
  std::vector<runtime::PortRequirement> requirements;
  std::vector<adapter::ConfigRenderAction> renders;
  std::vector<adapter::Action> postStart;
  adapter::ProcessAction process;
  std::optional<adapter::StopProfile> stopProfile;
  StartCredentialResolver secretResolver;
  bool nativeModEnabled = false;
  std::vector<std::string> nativeModIDs;
  // Where the readiness check finds the server's mods: the instance root,
  // opened again from the proven storage root, and its folders' names.
  InstanceRootOpener nativeModRoot;
  runtime::InstancePaths nativeModPaths;
  NativeModPrepare nativeModPrepare;
  // The native mod lifecycle around the run, when mod management installed
  // one; then the request of this start and its run number (the command's
  // sequence), and once prepared the session of this run.
  modmanager::ports::NativeLifecycle* nativeLifecycle = nullptr;
  std::optional<modmanager::ports::NativeStartRequest> nativeRequest;
  modmanager::domain::Decimal nativeRun;
  std::shared_ptr<modmanager::ports::NativeStartSession> nativeSession;
};

// The split of a start plan: renders, the single START and the checks after
// it. Every refusal wraps errActionComposition.
struct startPlan {
  std::vector<adapter::ConfigRenderAction> renders;
  adapter::ProcessAction process;
  std::vector<adapter::Action> postStart;
};
Result<startPlan> startPlanActions(const adapter::Plan& plan);

// Refuses an instance whose mods are half changed, then resolves the inputs.
Result<startInputs> resolveStartInputsForDeployment(const Context& ctx, Journal& journal,
                                                    ConfigAdapterLoader& loader, const ActiveSecretOpener& opener,
                                                    std::string_view instance_id, bool require_running,
                                                    std::string_view deployment_id);
Result<startInputs> resolveStartInputsWithDeployment(const Context& ctx, Journal& journal,
                                                     ConfigAdapterLoader& loader, const ActiveSecretOpener& opener,
                                                     std::string_view instance_id, bool require_running,
                                                     std::string_view deployment_id);
// The same with the mod states whose load values the start applies; none:
// the instance's journaled states (a rolled-back mod update passes the
// previous ones before the journal holds them again).
Result<startInputs> resolveStartInputsWithModStates(const Context& ctx, Journal& journal,
                                                    ConfigAdapterLoader& loader, const ActiveSecretOpener& opener,
                                                    std::string_view instance_id, bool require_running,
                                                    const std::optional<std::vector<ModState>>& prior,
                                                    std::string_view deployment_id);
// The instance's installation is READY at its target's release, and no
// deployment is open unless it is the one making this start.
Error verifyStartInstallation(const Context& ctx, Journal& journal, std::string_view deployment_id,
                              const DesiredInstance& desired);

// The durations of a start's named steps, in the order they first ran.
class startStepTiming {
 public:
  explicit startStepTiming(const Clock& clock) : clock_(clock) {}
  Error run(std::string_view step, const std::function<Error()>& work);
  const std::vector<std::string>& order() const { return order_; }
  const std::map<std::string, Duration, std::less<>>& durations() const { return durations_; }

 private:
  const Clock& clock_;
  std::vector<std::string> order_;
  std::map<std::string, Duration, std::less<>> durations_;
};
// Runs the work, timed when there is a record.
Error runStartStep(startStepTiming* timing, std::string_view step, const std::function<Error()>& work);

// The policy the supervisor is given: the inputs' own, else the desired
// instance's.
runtime::ResourcePolicy startResourcePolicy(const startInputs& in);
// The supervisor's form of a desired policy; the estimates of the install,
// saves and temporary files stay zero.
runtime::ResourcePolicy runtimePolicyOf(const InstanceResourcePolicy& policy);

// From resolved inputs to a running, confirmed process. The preparation
// context bounds everything up to the process start, the caller's context
// the verification; prepared is called once the process runs.
// root opens paths.Root from the layout's anchor (startInstanceRoot): the
// configuration is rendered and projected beneath it, never by the path.
Error launchPreparedStart(const Context& ctx, const Context& prep, runtime::ProcessSupervisor& supervisor,
                          startInputs& in, runtime::LayoutAccessControl* access, const std::function<void()>& prepared,
                          const runtime::InstancePaths& paths, const InstanceRootOpener& root,
                          startStepTiming* timing, const Clock& clock);
// The launch itself, without the abort of its native session.
Error launchWithNativeSession(const Context& ctx, const Context& prep, runtime::ProcessSupervisor& supervisor,
                              startInputs& in, runtime::LayoutAccessControl* access,
                              const std::function<void()>& prepared, const runtime::InstancePaths& paths,
                              const InstanceRootOpener& root, startStepTiming* timing, const Clock& clock);
// The process a launch of in hands the supervisor (executable, arguments,
// environment, working directory, stop timeout, log roots) under
// paths; nothing is rendered or started.
Result<runtime::ProcessSpec> startProcessSpec(const startInputs& in, const runtime::InstancePaths& paths,
                                              const InstanceRootOpener& root);
// A context with ctx's values but neither its cancellation nor its
// deadline, ending after timeout plus 15 s on clock: the clean-up of a failed
// start.
std::pair<Context, CancelFunc> startCleanupContext(const Context& ctx, Duration timeout, const Clock& clock);
// The checks after the start; a failure stops the process and records its
// exit before it is returned.
Error verifyStartedProcess(const Context& ctx, runtime::ProcessSupervisor& supervisor, startInputs& in,
                           Duration graceful_stop_timeout, const runtime::RunningProcess& running,
                           const Clock& clock);
// Freezes the cause's code (an out-of-memory end of the process counts),
// then stops the process with force allowed under a clean-up context and
// records its exit; the stop's failure is joined to the frozen cause.
Error stopFailedStart(const Context& ctx, runtime::ProcessSupervisor& supervisor, Duration graceful_stop_timeout,
                      const Error& cause, const runtime::RunningProcess& running, const Clock& clock);
// The start of a deployment that restarts its game, first or resumed: a
// recorded process that is alive (by the platform's own identity check) is
// adopted and must pass the start's checks after the start again; one that
// has exited fails the start with its exit (errProcessExitedAfterStart,
// frozen with its cause) and is recorded as stopped; with none recorded a
// record past its health check fails the same way, and otherwise launch
// starts the game.
Error startOrResumeDeploymentProcess(const Context& ctx, Journal& journal, runtime::ProcessSupervisor& supervisor,
                                     std::string_view phase, std::string_view instance_id,
                                     const runtime::InstancePaths& paths, const InstanceRootOpener& root,
                                     startInputs& in, const Clock& clock,
                                     const std::function<Error(startInputs&)>& launch);
// The cause, or, when the process was found ended by its memory limit, the
// runtime failure "PROCESS_OUT_OF_MEMORY" joined with it.
Error withStartProcessExitCause(const Context& ctx, runtime::ProcessSupervisor& supervisor, const Error& cause,
                                const runtime::ProcessHandle& handle);

// The log records of a start.
void logStartFailure(const log::Logger& logger, const Error& err);
void logStartSummary(const log::Logger& logger, const startStepTiming& timing, std::string_view outcome,
                     std::string_view code);
// "TIMED_OUT", "CANCELED", "FAILED" with the code, or "COMPLETED".
std::pair<std::string, std::string> startSummaryOutcome(const Error& err, const std::optional<CommandResult>& result);

// The time a start checkpoint records: now, but never before the command
// was issued or before a checkpoint already recorded.
Time startCheckpointReachedAt(const Clock& clock, const std::optional<Checkpoint>& prior, const Command& command);
Checkpoint startCheckpoint(const Clock& clock, const std::optional<Checkpoint>& prior, const Command& command,
                           std::string_view stage, std::uint8_t progress);

// The six directories of an instance; errInstancePathsInvalid when the
// layout cannot derive them.
Result<runtime::InstancePaths> startInstancePaths(const Context& ctx, const DirectoryLayout& layout,
                                                  std::string_view instance_id);
// The opener of the instance's root through the layout's anchor
// (DirectoryLayout::OpenInstanceRoot); the layout is kept while it lives.
InstanceRootOpener startInstanceRoot(std::shared_ptr<const DirectoryLayout> layout, std::string_view instance_id);
// Whether a storage-root migration is in flight.
Result<bool> storageRootMigrating(Journal& journal, const Context& ctx);

// The refusals of updates and rollbacks.
inline const Error errRollbackCheckpointUnavailable = Error::New("no persisted rollback checkpoint is available");
inline const Error errRollbackTargetNotSigned =
    Error::New("desired state does not sign the recorded rollback target");
inline const Error errRollbackRequiresStopped = Error::New("rollback requires a stopped instance");
inline const Error errSafetyBackupNotReady = Error::New("safety backup is missing or not READY");
inline const Error errConsistencyRequiresStop =
    Error::New("instance is running and the update was not authorized to stop it");
inline const Error errUpdateNotReady = Error::New("instance has no installed adapter revision");
inline const Error errUpdateComponentUnsupported = Error::New("update component is not composed on this node");

// The supervisor's preparation of the instance for new game files, with the
// signed resources and port leases of its desired state.
Error prepareUpdateInstance(const Context& ctx, runtime::ProcessSupervisor& supervisor,
                            const runtime::InstancePaths& paths, const DesiredInstance& desired);

// A failed update or rollback: the runtime failure's code, else the first
// matching refusal's, else default_code.
// What a rollback works with; every pointer is borrowed.
struct RollbackInputs {
  const ::qb::Clock* Clock = nullptr;
  ::qb::gamehost::Journal* Journal = nullptr;
  // The instance's adapter for an update and its desired entry.
  std::function<Result<AdapterSource::Loaded>(const Context&, std::string_view host, std::string_view instance)> Load;
  runtime::ProcessSupervisor* Supervisor = nullptr;
  ArtifactSourceResolver* Sources = nullptr;
  // Absent: the default artifact client.
  std::shared_ptr<const http::Client> Client;
  runtime::InstancePaths Paths;
  // The instance root (Paths.Root) held from the layout's trusted root.
  std::function<Result<fs::Dir>(const Context&)> OpenRoot;
  // Proves the safety backup exists and is READY.
  std::function<Error(const Context&, std::string_view instance, std::string_view backup)> SafetyBackup;
};
// Takes the instance back to the adapter revision before its last
// adapter-recipe game update; refusals are terminal results, a failed
// recipe reports the instance STOPPED with its code.
Result<CommandResult> executeRollback(const Context& ctx, const RollbackInputs& in, Execution& execution,
                                      const Command& command);
// The denial of cause, completed with the instance STOPPED when there is an
// execution.
Result<CommandResult> completeUpdateFailure(const Context& ctx, const Clock& clock, Journal& journal,
                                            Execution* execution, const Command& command,
                                            std::string_view default_code, const Error& cause);

CommandResult updateDeniedResult(const Clock& clock, const Command& command, std::string_view default_code,
                                 const Error& cause);

}  // namespace qb::gamehost::execution
