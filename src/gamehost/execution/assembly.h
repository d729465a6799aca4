// The execution assembly: the composition root of the game host's execution
// layer. New takes what the hosting service offers (journal, supervisor,
// layouts, native adapter, trust verifier, secrets, network revoker,
// storage-root platform, authenticated client factory) and builds, once per
// game host, the components every command handler shares. The handlers are
// methods of Assembly, filed beside their roads (gamehost/<road>/handlers);
// HandlerSet binds them to command types.
//
//   auto assembly = QB_TRY(execution::New(options));
//   HandlerSet handlers = assembly->HandlerSet();   // the service adds its own
//   auto dispatcher = QB_TRY(Dispatcher::New(&journal, nullptr, handlers, &logger, services));
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/call_gate.h"
#include "base/context/context.h"
#include "base/crypto/secret.h"
#include "base/crypto/x25519.h"
#include "base/error/error.h"
#include "base/json/value.h"
#include "base/log/log.h"
#include "base/time/time.h"
#include "gamehost/nodestate/command/command.h"
#include "gamehost/nodestate/command/result.h"
#include "gamehost/protocol/control/backup_inventory.h"
#include "gamehost/protocol/control/control_processor.h"
#include "gamehost/deploy/deployment/mod_carry.h"
#include "gamehost/nodestate/dispatch/dispatcher.h"
#include "gamehost/observe/environmentquery/environmentquery.h"
#include "gamehost/deploy/handlers/adapter_source.h"
#include "gamehost/running/handlers/desktop_drain.h"
#include "gamehost/deploy/handlers/distribution.h"
#include "gamehost/mods/handlers/mod_lifecycle.h"
#include "gamehost/running/handlers/stop_internal.h"
#include "gamehost/data/handlers/storage_root_candidates.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/journal/snapshot.h"
#include "gamehost/nodestate/node/directory_layout.h"
#include "gamehost/nodestate/node/node_identity.h"
#include "gamehost/nodestate/node/storage_root_state.h"
#include "gamehost/observe/gamequery/loopback_socket.h"
#include "gamehost/observe/gamequery/rcon.h"
#include "gamehost/observe/observation/runtime_metrics.h"
#include "gamehost/observe/playerquery/playerquery.h"
#include "gamehost/running/runtime/paths.h"
#include "gamehost/protocol/wire/populationwire.h"
#include "gamehost/running/runtime/native_adapter.h"
#include "gamehost/running/runtime/supervisor.h"
#include "gamehost/nodestate/trust/verifier.h"

namespace qb::modmanager::ports {
class NativeLifecycle;
}  // namespace qb::modmanager::ports
namespace qb::http {
class Client;
}
namespace qb::gamehost {
class ArtifactSourceResolver;
}

namespace qb::gamehost::backup {
class Executor;
class RepositoryPlatform;
struct BackupSubject;
struct SaveAction;
struct Metadata;
struct RepositoryAuthorization;
}  // namespace qb::gamehost::backup
namespace qb::gamehost::maintenance {
class OccurrenceExecutor;
class PlayerCounter;
class Work;
struct Occurrence;
}  // namespace qb::gamehost::maintenance

namespace qb::gamehost::storageroot {
class CandidateRegistry;
struct MigrationHost;
}  // namespace qb::gamehost::storageroot
namespace qb::gamehost::population {
class valheimPopulationReader;
}  // namespace qb::gamehost::population
namespace qb::gamehost::toolworkspace {
class ToolsManager;
class WorkshopTool;
struct WorkshopInstanceWorkspace;
struct WorkshopToolOptions;
}  // namespace qb::gamehost::toolworkspace
namespace qb::modmanager::integration {
struct WorkshopCheckPolicy;
}  // namespace qb::modmanager::integration

namespace qb::gamehost::execution {

class RepositoryPlatform;
class EnvironmentReleaseResolver;
struct populationState;
class BackupInstanceController;
struct gameDeploymentComposition;
class GameDeploymentMods;
class MutationLocker;
class ConfirmationGuard;
struct InstanceSaveAction;
struct startInputs;
struct gameUpdateRun;
struct ModWorkshopInstance;

// Saves a stage of a game update for its caller (an occurrence's checkpoint
// writer); absent, the update checkpoints on the command's execution.
using GameUpdateCheckpoint = std::function<Error(const Context&, std::string_view stage)>;

inline const Error ErrGameDistributionUnavailable = Error::New("game distribution facts resolver is unavailable");
inline const Error ErrRestartCompositionUnavailable = Error::New("local game host restart composition is unavailable");
inline const Error ErrSaveMeasurementUnavailable = Error::New("game host save measurement is unavailable");

// A creation clean-up that could not finish; it unwraps to its cause.
inline const Error ErrCreationCleanupBlocked = Error::New("creation cleanup is blocked");
// What a session's callback answers once the assembly it calls into closed.
inline const Error ErrExecutionClosed = Error::New("game host execution is closed");

// Saves the blocked checkpoint of a clean-up: the earlier checkpoint's
// stage and progress kept, the phase "RECOVERING" and the reason the cause
// selects. Nothing without an execution.
Error saveCreationCleanupBlocked(const Context& ctx, Execution* execution, const Command& command, const Error& cause,
                                 const Clock& clock);

// The service's secret store as the execution layer sees it.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual Result<crypto::SecretBytes> Load(const Context& ctx, std::string_view identifier,
                                           std::string_view purpose) = 0;
};

// What the execution layer needs of its host. Each call reads the host's
// current value once; a caller that needs the managed layout for a whole
// operation keeps the one it read.
class HostEnvironment {
 public:
  virtual ~HostEnvironment() = default;
  virtual Result<NodeIdentity> Identity(const Context& ctx) = 0;
  virtual Journal* GetJournal() = 0;
  virtual std::shared_ptr<const DirectoryLayout> ManagedLayout() = 0;
  virtual runtime::NativeAdapter* Native() = 0;
  // Null when the host has no secret store.
  virtual SecretStore* Secrets() = 0;
  // The service's fixed game host root; may be null.
  virtual std::shared_ptr<const DirectoryLayout> ServiceLayout() = 0;
  virtual runtime::ProcessSupervisor* Supervisor() = 0;
  virtual Error SwitchManagedLayout(std::shared_ptr<const DirectoryLayout> layout) = 0;
  // Not opened (Verifier::Opened false) when the host has none.
  virtual trust::Verifier GetVerifier() = 0;
};

class NetworkRevoker {
 public:
  virtual ~NetworkRevoker() = default;
  virtual Error DisconnectOwnerAttachment(const Context& ctx, std::string_view owner_profile_id) = 0;
};

class StorageRootPlatform {
 public:
  virtual ~StorageRootPlatform() = default;
  virtual Error HardenCandidate(const std::string& path) = 0;
  virtual Result<std::shared_ptr<const DirectoryLayout>> OpenManagedLayout(const Context& ctx,
                                                                           const StorageRootState& state) = 0;
  virtual Result<std::string> RootIdentity(const std::string& path) = 0;
};

// The configuration values of one apply, as the adapter's check receives
// them: numbers keep their decimal text; secret plaintexts are wiped when
// the values go.
struct ConfigValues {
  std::map<std::string, json::Value> Known;
  std::map<std::string, json::Value> Advanced;
  std::map<std::string, crypto::SecretBytes> Secrets;
};

struct NodeDescriptor {
  std::string NodeVersion;
};

// Answers the control server's player list requests of one session.
using PlayerQueryFunc = std::function<Result<playerquery::Response>(const Context&, const playerquery::Request&)>;
// Answers the control server's environment queries of one session.
using EnvironmentQueryFunc =
    std::function<Result<environmentquery::Response>(const Context&, const environmentquery::Request&)>;

// The optional veto on starting a scheduled occurrence.
using OccurrenceGate = std::function<Error(const Context&, std::string_view occurrence_id)>;

// Tests only: the roots loopback fakes of outside services are trusted
// under and, per host name, the loopback port its port 443 goes to; any
// other name does not resolve.
struct TestModChannelNetwork {
  std::string RootCAPEM;
  std::map<std::string, std::uint16_t> Hosts;
};

struct Options {
  HostEnvironment* Environment = nullptr;                   // required
  NetworkRevoker* Network = nullptr;                        // required
  StorageRootPlatform* StorageRoot = nullptr;               // required
  AuthenticatedClientFactory NewAuthenticatedClient;        // required
  OccurrenceGate Gate;                                      // optional
  NodeDescriptor Node;                                      // NodeVersion required
  // The adapter content caches and fetchers; without them New opens the
  // caches under the service root (else the managed root) and fetches
  // through NewAuthenticatedClient.
  std::optional<AdapterSourceParts> Adapters;
  // The source descriptor cache, its verification and fetcher; without them
  // New opens the cache beside the adapter caches.
  std::optional<DistributionSourceParts> Distribution;
  // Present when signed game distribution is configured.
  bool GameDistribution = false;
  // The client factory of the game distribution facts, the catalog reads of
  // a deployment; required with GameDistribution.
  AuthenticatedClientFactory GameDistributionClient;
  // The signed release facts of the environment query; none: the node
  // makes no environment query function.
  std::shared_ptr<EnvironmentReleaseResolver> EnvironmentRelease;
  bool ToolArchiveSource = false;
  bool ToolAccess = false;
  // The verified mirror endpoints and publisher keys of official sources,
  // for the downloads of install recipes; without it New takes them from
  // the distribution source resolver.
  std::shared_ptr<ArtifactSourceResolver> ArtifactSources;
  // The client of artifact downloads; absent: the default artifact client.
  std::shared_ptr<const http::Client> ArtifactClient;
  // Tests only: the roots a loopback artifact mirror of signed releases is
  // trusted under, which also admits loopback addresses to the release
  // and SteamCMD package downloads. Never set by a production build: deployments then trust the
  // system's roots and public addresses only.
  std::optional<std::string> TestDeploymentArtifactRootCAPEM;
  // Tests only: told of every committed deployment point (kind "phase" or
  // "step", name "VERIFYING", "PLACE_PAYLOAD" ...), where a crash test's
  // service kills itself at the one the test names. Never set by a
  // production build.
  std::function<void(std::string_view kind, std::string_view name)> TestDeploymentObserver;
  // Tests only: loopback fakes of the mod channel's outside services (mod
  // APIs and download hosts). Never set by a production build: the mod
  // channel then resolves names itself and trusts the system's roots.
  std::optional<TestModChannelNetwork> TestModChannel;
  // The service executable, whose helper mode runs SteamCMD on a
  // pseudo-terminal; empty: SteamCMD runs on plain pipes.
  std::string HelperExecutable;
  // The SteamCMD archive mirror base tried before a package's official URL;
  // absent: the build's own setting; empty: no mirror.
  std::optional<std::string> SteamCMDArchiveMirrorBaseURL;
  // The volumes the storage-root candidate query examines; without one the
  // query is not offered.
  StorageRootVolumeSource* StorageRootVolumes = nullptr;
  // The time source of results and checkpoints; required.
  const ::qb::Clock* Clock = nullptr;
  // The handler log; may be null.
  std::shared_ptr<const log::Logger> Logger;
};

class Assembly final : public ControlOccurrenceSink,
                       public controlProcessActualObserver,
                       public controlStoppedActualObserver,
                       public controlDeploymentResumer,
                       public controlDownloadObservationSource {
 public:
  ~Assembly() override;
  Assembly(const Assembly&) = delete;
  Assembly& operator=(const Assembly&) = delete;

  // A new table on every call; its handlers act on this assembly. Entries
  // whose handlers this build does not carry stay empty, so the dispatcher
  // answers them "CAPABILITY_UNAVAILABLE".
  ::qb::gamehost::HandlerSet HandlerSet();

  // Whether signed game releases are deployed: the distribution facts, the
  // activation guards, the activator and the pipeline are composed.
  bool GameDistributionReady() const;
  // Starts an interrupted deployment again in the background unless it runs
  // (the control processor's replay); refused without the pipeline.
  Error ResumeGameDeployment(const Context& ctx, const Command& command) override;
  // Cancels every deployment run and joins its task (the service's drain).
  Error StopGameDeployments(const Context& ctx);
  // Where mod management installs the mod journal and the hooks that let a
  // game update carry an instance's mods, before deployments run; null
  // without signed distribution.
  GameDeploymentMods* DeploymentMods();
  // The tools manager of signed game distribution (SteamCMD and other
  // signed tool packages); null without signed distribution.
  toolworkspace::ToolsManager* Tools();
  // Makes the Workshop SteamCMD tool lent to mod management, over the tools
  // manager and the distribution facts of signed distribution, for the
  // trusted tools of the mod runtime settings (tool identifier to package
  // digest), with the shared Workshop workspace they name (empty: none of
  // its own) and its size. Once, before any use: a second call is refused,
  // and so is a node without signed distribution
  // (ErrGameDistributionUnavailable).
  Error ConfigureWorkshopTool(std::map<std::string, std::string> workshop_tools, std::string workspace = {},
                              std::uint64_t workspace_bytes = 0);
  // The Workshop tool when it was configured, has every collaborator it
  // needs and a shared workspace of its own passes its volume check now;
  // else null, and its consumers refuse.
  toolworkspace::WorkshopTool* WorkshopTool();
  // The tool for an anonymous acquisition under policy: only for the
  // SteamCMD package the policy trusts; else null.
  toolworkspace::WorkshopTool* WorkshopAcquisitionTool(const modmanager::integration::WorkshopCheckPolicy& policy);
  // Installs the hooks of the instances' own Workshop workspaces, once while
  // mod management is assembled; ignored without signed distribution.
  void SetWorkshopInstanceWorkspace(toolworkspace::WorkshopInstanceWorkspace hooks);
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

  // The control session's occurrence sink.
  Error DeliverControlOccurrences(const Context& ctx, const ControlOccurrenceWindow& window) override;
  Error RevokeControlOccurrences(const Context& ctx, const ControlOccurrenceRevocation& revocation) override;
  // The observers the control processor polls: process observation and the
  // older stopped-state observation.
  ControlOccurrenceSinkRoles Roles() override;

  // Process observation of the host's instances; failures are logged.
  void ObserveProcessActual(const Context& ctx, std::string_view host_id) override;
  Error observeProcessActual(const Context& ctx, std::string_view host_id);
  // One instance; the caller holds its mutation lease in ctx.
  Error observeInstanceExit(const Context& ctx, std::string_view host_id, std::string_view instance_id);
  // The stopped-state observation of older control peers.
  void ObserveStoppedActual(const Context& ctx, std::string_view host_id) override;
  Error observeStoppedActual(const Context& ctx, std::string_view host_id);

  // ---- handlers: (context, execution, command) -> result, error
  // DELETE_INSTANCE with the directory scope: the deployments still writing
  // into the instance stopped, the clean-up layout chosen (the whole root or
  // staging folder of a failed creation, the instance folder otherwise) and
  // the directory path run over it. A failure saves a checkpoint naming the
  // blocked reason and returns ErrCreationCleanupBlocked around its cause.
  Result<CommandResult> executeCreationCleanup(const Context& ctx, Execution* execution, const Command& command);
  Error stopCreationDeployment(const Context& ctx, std::string_view instance_id);
  Result<CommandResult> stopInstance(const Context& ctx, Execution& execution, const Command& command);
  Result<CommandResult> forceStopInstance(const Context& ctx, Execution& execution, const Command& command);
  Result<CommandResult> applyConfig(const Context& ctx, Execution& execution, const Command& command);
  Result<CommandResult> createBackup(const Context& ctx, Execution& execution, const Command& command);
  Result<CommandResult> deleteBackup(const Context& ctx, Execution& execution, const Command& command);
  Result<CommandResult> restoreBackup(const Context& ctx, Execution& execution, const Command& command);
  Result<CommandResult> installInstance(const Context& ctx, Execution& execution, const Command& command);
  Result<CommandResult> startInstance(const Context& ctx, Execution& execution, const Command& command);
  // The dispatcher's clean-up of a start that overran its time without a
  // result: the process it left is stopped and the command ends
  // "START_TIMEOUT".
  Result<CommandResult> timeoutStart(const Context& ctx, Execution& execution, const Command& command);
  // The start after its command checks, under the caller's context.
  Result<CommandResult> executeStart(const Context& ctx, Execution& execution, const Command& command,
                                     const LifecyclePayload& payload, const ActiveSecretOpener& opener,
                                     const runtime::InstancePaths& paths);
  Result<CommandResult> restartInstance(const Context& ctx, Execution& execution, const Command& command);
  Result<CommandResult> applyResourcePolicy(const Context& ctx, Execution& execution, const Command& command);
  // PLAYER_ACTION: one administrative RCON command built from the adapter's
  // template; every refusal is a failed result with its stable code.
  Result<CommandResult> playerAction(const Context& ctx, Execution& execution, const Command& command);
  // The player list query of a control session for the host: RCON
  // "ListPlayers", served in pages with keyed cursors; it never fails.
  Result<PlayerQueryFunc> PlayerQuery(std::string_view host_id);
  // The environment query of a control session for the host. Never an
  // error: without a journal, release facts or a host ID there is no
  // function, and the session answers no such query.
  Result<EnvironmentQueryFunc> EnvironmentQuery(std::string_view host_id);
  playerquery::Response answerPlayerQuery(const Context& ctx, const std::string& host_id, playerquery::Pages& pages,
                                          const playerquery::Request& request);
  Result<std::vector<playerquery::Player>> executePlayerQuery(const Context& ctx, const adapter::Loaded& loaded,
                                                              const crypto::X25519PrivateKey& key,
                                                              std::string_view host_id, const DesiredInstance& desired);
  // errPlayerActionNotRunning unless the actual state has the instance
  // running; a journal failure is returned.
  Error requirePlayerActionRunning(const Context& ctx, std::string_view host_id, std::string_view instance_id);
  // The instance's RCON credential from its active configuration:
  // errRCONCredentialMissing without the configuration or the field.
  Result<crypto::SecretBytes> playerRCONPassword(const Context& ctx, std::string_view instance_id,
                                                 std::string_view field, const crypto::X25519PrivateKey& key,
                                                 std::string_view host_id);
  // The population reports of a control session for the host (kind 40,
  // unsigned; the session signs them): nothing without a journal or adapter
  // source. Each call samples the running instances; an empty report means
  // there is nothing to send.
  std::function<Result<ControlBytes>(const Context&)> PopulationSource(std::string_view host_id);
  Result<ControlBytes> populationReport(const Context& ctx, const std::string& host_id, populationState& state);
  // One instance's sample, when one is to be sent.
  std::optional<populationwire::Sample> samplePopulation(const Context& ctx, const std::string& host_id,
                                                         const DesiredInstance& expected, const ActualInstance& actual,
                                                         populationState& state);
  // What one count query of a game gave: a negative count is unknown.
  struct populationCount {
    std::int64_t count = -1;
    std::optional<std::int64_t> capacity;
    Time observed{};
    Error err;
  };
  // Asks the game for its player count the way its count profile says.
  populationCount queryPopulation(const Context& ctx, const std::string& host_id, const DesiredInstance& desired,
                                  const adapter::Loaded& loaded, const adapter::PlayerCountProfile& profile,
                                  const runtime::ProcessHandle& handle, Time log_not_before,
                                  population::valheimPopulationReader& log);
  // UPDATE_INSTANCE: a signed game release goes to the deployment pipeline,
  // a "GAME" update without one to the adapter-recipe game update, a
  // "MODS" update to the mod channel's update batch.
  Result<CommandResult> updateInstance(const Context& ctx, Execution& execution, const Command& command);
  // The adapter-recipe game update under the instance's lease
  // "UPDATE_GAME" (game_update.h). An error leaves no terminal result: the
  // next call with the same command resumes the journaled operation.
  Result<CommandResult> runGameUpdate(const Context& ctx, Execution* execution, const GameUpdateCheckpoint& checkpoint,
                                      const Command& command);
  Result<CommandResult> rollbackInstance(const Context& ctx, Execution& execution, const Command& command);
  // The "MODS" component of UPDATE_INSTANCE under the instance's lease
  // "UPDATE_MODS" (mod_update.h).
  Result<CommandResult> updateMods(const Context& ctx, Execution& execution, const Command& command,
                                   const UpdateInstancePayload& payload);
  // The mod update itself; with no execution (a scheduled occurrence) it
  // takes its own safety backup and records the occurrence's actual state.
  // An error leaves no terminal result: the next run of the same command
  // finishes or rolls back the journaled batch.
  Result<CommandResult> runLocalModUpdate(const Context& ctx, Execution* execution, const Command& command,
                                          const UpdateInstancePayload& payload, const GameUpdateCheckpoint& checkpoint);
  Result<CommandResult> completeLocalModUpdate(const Context& ctx, Execution* execution, const Command& command,
                                               const std::vector<ItemResult>& items, bool rolled_back);
  // A failed start after a restart's stop: the failed result, journaled
  // with the instance STOPPED when there is an execution.
  Result<CommandResult> completeRestartFailure(const Context& ctx, Execution* execution, const Error& cause,
                                               const Command& command);
  // The two halves of starting an instance again (scheduled restarts and
  // restarts after maintenance).
  Result<startInputs> resolveStartForInstance(const Context& ctx, const crypto::X25519PrivateKey& key,
                                              std::string_view instance_id);
  Error launchStartForInstance(const Context& ctx, std::string_view instance_id, startInputs& in);
  // The occurrence scheduler: a pass at once, then one every 15 s, each
  // under the desktop lifecycle lock and none during a storage-root
  // migration; returns the context's cause when it ends, or the failure
  // that ended a pass.
  Error RunOccurrenceScheduler(const Context& ctx);
  // The work of an occurrence's action key; none for an action this node
  // does not carry.
  std::unique_ptr<maintenance::Work> occurrenceWork(const maintenance::Occurrence& occurrence);
  // The instance's actual state after scheduled work: RUNNING while a
  // process is recorded, else STOPPED.
  Error saveScheduledRuntimeState(const Context& ctx, std::string_view occurrence_id, std::string_view instance_id);
  runtime::ProcessSupervisor* supervisor() { return supervisor_; }
  // Logs the refused start and builds its failed result.
  CommandResult startDenied(const Error& err, const Command& command);
  // The native adapter's layout grants, when it declares them.
  runtime::LayoutAccessControl* layoutAccessControl();

  // The backup repository every backup path uses: the desktop's selection
  // when it is AUTHORIZED, else the local repository "local-default" under
  // the managed root, created and authorised on first use.
  Result<backup::RepositoryAuthorization> repositoryAuthorization(const Context& ctx);
  // The save action of the instance's adapter and its desired entry.
  Result<InstanceSaveAction> resolveBackupInputs(const Context& ctx, std::string_view instance_id);
  // Whether the instance can be started again after maintenance.
  Error backupRestartInputs(const Context& ctx, std::string_view instance_id);
  // The instance a backup command backs up or restores, with the current
  // repository authorisation; first the restart's inputs when the command
  // restarts the instance. The cause when any of them is missing.
  Result<backup::BackupSubject> backupCommandSubject(const Context& ctx, const Command& command, bool restart_after);
  Error restartAfterBackup(const Context& ctx, std::string_view instance_id);
  // Completes a backup or restore command with the instance's actual state:
  // a cause becomes its coded result; only journal errors are returned.
  Result<CommandResult> completeBackupStateWithArchive(const Context& ctx, Execution* execution,
                                                       const Command& command, const Error& cause,
                                                       const std::optional<BackupArchiveResult>& archive);
  CommandResult backupDeniedResult(const Command& command, const Error& cause) const;

  // The session callbacks below (the inventory producer, the population
  // source, the player query) call into this assembly for as long as the
  // session keeps them, which may be longer than the assembly lives. Each
  // call passes callbacks_, which the destructor closes before any member
  // goes: calls in progress end (their contexts end) and are waited for,
  // later ones answer ErrExecutionClosed without touching the assembly.
  //
  // The control session's inventory producer: nothing below protocol minor
  // 11; otherwise the next report newer than the last one it handed out,
  // waiting for it (a day for a fresh one, an hour after a failure).
  std::function<Result<ControlBytes>(const Context&, std::uint32_t minor)> BackupInventoryReporter();
  // The stored report while it is fresh, else a new scan, under the
  // inventory's own lease.
  Result<BackupRepositoryInventory> loadOrScanRepositoryInventory(const Context& ctx);
  Result<BackupRepositoryInventory> loadOrScanRepositoryInventoryLocked(const Context& ctx);

  backup::Executor* backups() { return backups_.get(); }
  // The repository platform's atomic publish and checks; null without one.
  backup::RepositoryPlatform* repositoryPlatform();

  // ---- the game host's own mod channel (mutate_mods.cpp)
  // MUTATE_MODS: install, update, enable, disable or reorder the mods of one
  // stopped instance, completed with the host's actual state.
  Result<CommandResult> mutateMods(const Context& ctx, Execution& execution, const Command& command);
  // The HTTP client a mod channel is built over: a test's client of its
  // loopback fakes when one was configured, else the artifact client.
  Result<std::shared_ptr<const http::Client>> modChannelHTTP() const;

  // ---- storage-root migration (storage_root.cpp)
  // CHANGE_STORAGE_ROOT: the migration with the command's execution as its
  // progress, completed with the host's actual state.
  Result<CommandResult> changeStorageRoot(const Context& ctx, Execution& execution, const Command& command);
  // No instance running or owning a process, no occurrence in flight.
  Error requireStorageRootIdle(const Context& ctx, std::string_view host_id);
  // Also every desired instance stopped (else ErrRepositoryBusy).
  Error DesktopStorageRootIdle(const Context& ctx, std::string_view host_id);
  // Runs the RUNNING desktop job id to its end and finishes its row; an
  // error leaves the row for the caller to settle.
  Error RunDesktopStorageRoot(const Context& ctx, std::string_view host_id, std::string_view id,
                              const std::string& path, const std::string& identity, std::uint64_t revision,
                              std::function<Error(const Context&)> validate);
  Error rebindManagedLayout(std::shared_ptr<const DirectoryLayout> next);
  // The control session's candidate query for the host: none (and no error)
  // without a volume source; errStorageRootCandidatesUnavailable when the
  // assembly lacks what the evaluation needs. The query never fails: its
  // failures answer "UNAVAILABLE".
  Result<StorageRootCandidateQuery> StorageRootCandidates(std::string_view host_id);
  // One volume's candidate, registered when it is safe.
  storagerootquery::Candidate evaluateStorageRootCandidate(const Context& ctx, const StorageRootState& row,
                                                           const StorageRootVolume& volume);
  // The heartbeat's pass over the host's save sets (save_measurement.cpp).
  Error MeasureInstanceSaveSets(const Context& ctx, std::string_view host_id, Time now);
  Error migrateRepositoryAuthorization(const Context& ctx);
  maintenance::OccurrenceExecutor* occurrences() { return occurrences_.get(); }

  // Stops the recorded process of an instance under the lease "STOP".
  Error StopInstanceProcess(const Context& ctx, std::string_view instance_id, bool force);
  // Ends any command for an instance whose files are gone.
  Result<CommandResult> CompleteMissingInstance(const Context& ctx, Execution& execution, const Command& command);

  // The graceful stop of an instance: the recorded process is asked to stop
  // by the adapter's signed stop profile.
  Error gracefulStop(const Context& ctx, std::string_view host_id, std::string_view instance_id);
  // What a graceful stop of the instance works with: the adapter source for
  // the stop purpose, the instance's secret opener and the assembly's one
  // RCON dispatch tracker.
  gracefulStopInputs gracefulStopInputsFor(std::string_view host_id, std::string_view instance_id);
  // Opens the instance's sealed configuration secrets with the host
  // agreement key.
  ActiveSecretOpener activeSecretOpener(std::string_view instance_id);
  // The same with a key its caller already unsealed.
  ActiveSecretOpener activeSecretOpenerWithKey(const crypto::X25519PrivateKey& key, std::string_view instance_id);

  // The X25519 key that opens sealed configuration secrets.
  Result<crypto::X25519PrivateKey> hostAgreementPrivateKey(const Context& ctx);
  // Nothing, or errConfigNotStopped.
  Error confirmConfigStopped(const Context& ctx, std::string_view host_id, std::string_view instance_id);

  DesktopLifecycle& desktopLifecycle() { return desktopLifecycle_; }
  // The desktop drain of one instance (desktop_drain.h), under its "STOP"
  // lease, with the adapter source for the stop purpose.
  Error DrainDesktopInstance(const Context& ctx, std::string_view host_id, std::string_view instance_id);
  // Runs work under the desktop lifecycle mutex.
  Error WithDesktopDrain(const Context& ctx, const DesktopLifecycle::Work& work) {
    return desktopLifecycle_.WithDesktopDrain(ctx, work);
  }
  // The runtime metrics collector of the assembly, made on first use; none
  // when the native adapter cannot sample process metrics.
  observation::RuntimeMetricsCollector* RuntimeMetricsCollector();

  AdapterSource* adapters() { return adapters_.get(); }
  DistributionSourceResolver* distribution() { return distribution_.get(); }
  Journal& journal() { return *journal_; }
  const Clock& clock() const { return *clock_; }
  // The host environment and its collaborators as New captured them (the
  // mod management lease checks that they still agree).
  HostEnvironment* environment() const { return env_; }
  Journal* journalOrNull() const { return journal_; }
  // The mod manager's journal as the lifecycle guards read it, and the
  // deployments' copy; installed once by mod management.
  void SetModLifecycleJournal(std::shared_ptr<ModLifecycleJournal> journal);
  // The guards over the journals as they stand now.
  ModLifecycleGuards modLifecycleGuards() const;
  // The mod management command handler of the mod plan command types
  // (22 to 25); until one is set, HandlerSet refuses them as unavailable.
  void SetModManagementHandler(std::shared_ptr<CommandHandler> handler) { modManagement_ = std::move(handler); }
  // The handler of the signed native recovery command (type 26); until one
  // is set, HandlerSet refuses it as unavailable.
  void SetModNativeRecoveryHandler(std::shared_ptr<CommandHandler> handler) {
    modNativeRecovery_ = std::move(handler);
  }
  // Installs the native mod lifecycle once mod management is assembled, and
  // hooks its after-stop step into every recorded exit of a game process.
  // Not undone; the lifecycle must outlive the assembly's supervisor.
  void SetModNativeLifecycle(modmanager::ports::NativeLifecycle* lifecycle);
  // The installed native lifecycle; null before SetModNativeLifecycle.
  modmanager::ports::NativeLifecycle* modNativeLifecycle() const;
  // The lifecycle's after-stop step for the instance; nothing without one.
  Error afterNativeStop(const Context& ctx, std::string_view instance_id);
  // Runs work under the instance's runtime mutation lease
  // "MOD_NATIVE_RECONCILE" (reused when ctx already holds it).
  // MOD_INVALID_INPUT for an invalid instance or no work.
  Error WithModNativeMutation(const Context& ctx, const modmanager::domain::ID& instance,
                              const std::function<Error(const Context&)>& work);
  std::shared_ptr<const DirectoryLayout> layout() const;

  // Reads the account an instance already has, creating none.
  using InstanceIdentityReader =
      std::function<Result<runtime::InstanceIdentity>(const Context&, std::string_view instance_id)>;
  // Installs the reader of instance accounts the native mod runtime needs;
  // made once when native mods are assembled. Without one, the native
  // roots are refused as unavailable.
  void SetModInstanceIdentities(InstanceIdentityReader read);
  // An instance's mod roots with the account its game runs as.
  struct ModNativeInstance {
    deployment::ModManagementRoots Roots;
    runtime::InstanceIdentity Identity;
  };
  // The native runtime's roots, only for a caller that holds the
  // instance's runtime mutation lease (MOD_OPERATION_CONFLICT otherwise),
  // so that they stay valid while it works with them.
  Result<ModNativeInstance> ModNativeRoots(const Context& ctx, const modmanager::domain::ID& instance);
  // The same without the lease check: the layouts and the adapter must be
  // there and the instance's existing account usable (unprivileged, its
  // own, with an identifier), else MOD_CAPABILITY_UNAVAILABLE.
  Result<ModNativeInstance> modNativeRoots(const Context& ctx, const modmanager::domain::ID& instance);

  // An instance's facts for Workshop work, with one digest over them
  // (mod_workshop_instance.h); every step reads, none takes a lease. For a
  // preflight:
  Result<execution::ModWorkshopInstance> ModWorkshopInstance(const Context& ctx,
                                                             const modmanager::domain::ID& instance);
  // For the commit of one operation: MOD_INVALID_INPUT, before anything is
  // read, for an operation that is not a mod manager ID.
  Result<execution::ModWorkshopInstance> ModWorkshopCommitInstance(const Context& ctx,
                                                                   const modmanager::domain::ID& instance,
                                                                   const modmanager::domain::ID& operation);
  // The game's start-up arguments of an instance, a fresh copy of the
  // process arguments its start would pass, whatever the desired process
  // state: the start inputs resolved with the instance's configuration
  // secrets opened by the host agreement key, no deployment and the
  // journaled mod states. Their errors pass through.
  Result<std::vector<std::string>> ModNativeStartupArguments(const Context& ctx, std::string_view instance);
  // The computation of both; an empty operation is the preflight's.
  Result<execution::ModWorkshopInstance> modWorkshopInstance(const Context& ctx,
                                                             const modmanager::domain::ID& instance,
                                                             std::string_view operation);

  // The configuration value check of the adapter; until it is set, every
  // configuration is refused as failing validation.
  using ConfigValidator = std::function<Error(const adapter::Loaded&, const ConfigValues&)>;
  void SetConfigValidator(ConfigValidator validator) { configValidator_ = std::move(validator); }

 private:
  friend Result<std::unique_ptr<Assembly>> New(const Options& options);
  Assembly() = default;
  Error stopRunningProcess(const Context& ctx, std::string_view instance_id, bool force);
  // The steps of the game update (game_update.cpp).
  Result<CommandResult> runGameUpdateLocked(const Context& ctx, Execution* execution,
                                            const GameUpdateCheckpoint& checkpoint, const Command& command);
  Error installGameUpdate(const Context& ctx, gameUpdateRun& run);
  Result<CommandResult> rollbackGameUpdate(const Context& ctx, gameUpdateRun& run,
                                           const backup::RepositoryAuthorization& repository);
  Result<CommandResult> finishGameUpdate(const Context& ctx, Execution* execution, const Command& command,
                                         std::string_view state, const std::string& recovery,
                                         const std::string& recovery_identity);
  // The deployment pipeline and its collaborators (signed distribution).
  Error composeGameDeployments(const Options& options);
  // The native mod runtime the adapter source hands a start: the directories
  // of a self-installing server and, with its installer on, its SteamCMD
  // seeded from this node's tools manager (refused without one).
  // The Workshop tool's collaborators over the tools manager and facts.
  toolworkspace::WorkshopToolOptions workshopToolOptions(std::map<std::string, std::string> workshop_tools,
                                                         std::string workspace = {}, std::uint64_t workspace_bytes = 0);
  Error prepareNativeModInstaller(const Context& ctx, const runtime::InstancePaths& paths,
                                  const adapter::Loaded& loaded, bool enabled);
  StopAdapterLoader stopAdapterLoader(std::string_view host_id);
  storageroot::MigrationHost migrationHost();

  // The gate of the session callbacks; closed first by the destructor.
  std::shared_ptr<CallGate> callbacks_ = std::make_shared<CallGate>();
  HostEnvironment* env_ = nullptr;
  Journal* journal_ = nullptr;
  std::shared_ptr<CommandHandler> modManagement_;
  std::shared_ptr<CommandHandler> modNativeRecovery_;
  // Shared with the supervisor's after-exit hook, which may outlive the
  // assembly: cleared when the assembly goes.
  std::shared_ptr<std::atomic<modmanager::ports::NativeLifecycle*>> modNativeLifecycle_ =
      std::make_shared<std::atomic<modmanager::ports::NativeLifecycle*>>(nullptr);
  mutable std::mutex modLifecycleMu_;
  InstanceIdentityReader modInstanceIdentities_;  // guarded by modLifecycleMu_
  std::shared_ptr<ModLifecycleJournal> modLifecycle_;
  runtime::ProcessSupervisor* supervisor_ = nullptr;
  mutable std::mutex layoutMu_;
  std::shared_ptr<const DirectoryLayout> layout_;
  NetworkRevoker* networkRevoker_ = nullptr;
  StorageRootPlatform* storageRoot_ = nullptr;
  AuthenticatedClientFactory newClient_;
  AuthenticatedClientFactory gameDistributionClient_;
  std::shared_ptr<EnvironmentReleaseResolver> environmentRelease_;
  NodeDescriptor node_;
  OccurrenceGate gate_;
  std::unique_ptr<AdapterSource> adapters_;
  std::unique_ptr<DistributionSourceResolver> distribution_;
  bool gameDistribution_ = false;
  bool toolArchiveSource_ = false;
  bool toolAccess_ = false;
  std::shared_ptr<ArtifactSourceResolver> artifactSources_;
  std::shared_ptr<const http::Client> artifactClient_;
  // The mod channel's client of a test's loopback fakes; none: the
  // artifact client.
  std::shared_ptr<const http::Client> testModChannelClient_;
  const Clock* clock_ = nullptr;
  std::shared_ptr<const log::Logger> logger_;
  ConfigValidator configValidator_;
  std::unique_ptr<RepositoryPlatform> repositories_;
  std::unique_ptr<storageroot::CandidateRegistry> storageCandidates_;
  StorageRootVolumeSource* volumes_ = nullptr;
  std::unique_ptr<BackupInstanceController> backupInstances_;
  std::unique_ptr<backup::Executor> backups_;
  std::unique_ptr<MutationLocker> occurrenceLocker_;
  std::unique_ptr<ConfirmationGuard> occurrenceGuard_;
  std::unique_ptr<maintenance::PlayerCounter> occurrencePlayers_;
  std::unique_ptr<maintenance::OccurrenceExecutor> occurrences_;
  // Serialises the observations that write the actual state outside commands.
  DesktopLifecycle desktopLifecycle_;
  rconStopDispatchTracker rconStopDispatches_;
  // How player actions, queries and counts reach a game's RCON port.
  RCONDialer playerRCONDial_ = DialTCP;
  std::mutex metricsMu_;
  std::unique_ptr<observation::RuntimeMetricsCollector> metrics_;
  // Last, so that its runs end before anything they use goes.
  std::unique_ptr<gameDeploymentComposition> deployments_;
};

// The evidence of a created backup; ErrBackupIntegrity for metadata that
// cannot give it.
Result<BackupArchiveResult> backupArchiveEvidence(std::string_view backup_id, const backup::Metadata& metadata);
// "restore-safety-" and the first 16 bytes of SHA-256 of the command ID.
std::string restoreSafetyBackupID(std::string_view command_id);

// One measurement pass: every desired instance not deleted keeps a figure
// younger than five minutes or is measured again with the backup's rules;
// an instance that cannot be measured, or whose save set is empty, loses
// its figure. No desired snapshot yet: nothing is written.
using SaveSetPaths = std::function<runtime::InstancePaths(const DesiredInstance&)>;
using SaveSetAction =
    std::function<Result<backup::SaveAction>(const Context&, std::string_view host_id, std::string_view instance_id)>;
Error measureInstanceSaveSets(const Context& ctx, std::string_view host_id, Time now, Journal& journal,
                              const SaveSetPaths& paths_for, const SaveSetAction& save_action_for);

// "game host execution requires ..." for a missing collaborator.
Result<std::unique_ptr<Assembly>> New(const Options& options);

}  // namespace qb::gamehost::execution
