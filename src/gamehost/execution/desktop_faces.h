// What the desktop service asks of the game host's execution, one small
// struct of operations per use, each built by the assembly over its roads
// (Assembly::Desktop*), with the assembly itself (assembly.h), the options
// it is built from (core/host_options.h) and the values the faces carry
// (the value headers core/*_values.h). The roads stay inside the execution: a caller
// above it holds these operations and never a road, so a road's own
// functions can change without the desktop noticing, and this header pulls
// none of them.
//
//   auto assembly = QB_TRY(execution::New(options));
//   execution::DataFace data = assembly->DesktopData();
//   QB_CHECK(data.RecoverInterruptedRestores(ctx, {}));
//
// Every member of a face the assembly hands out is set, except where its
// comment says it may be empty. What the desktop builds mod management from
// is gathered in mod_management_face.h.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/crypto/ed25519.h"
#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "base/fs/fs.h"
#include "gamehost/execution/assembly.h"
#include "gamehost/execution/core/export_values.h"
#include "gamehost/execution/core/host_options.h"
#include "gamehost/execution/core/host_ports.h"
#include "gamehost/execution/core/mod_file_values.h"
#include "gamehost/execution/core/mod_instance_values.h"
#include "gamehost/execution/core/mod_management_parts.h"
#include "gamehost/execution/core/mod_start.h"
#include "gamehost/protocol/control/actual_wire.h"
#include "gamehost/nodestate/command/command.h"
#include "gamehost/protocol/control/wire_fields.h"
#include "modmanager/ports/values.h"

namespace qb {
class Clock;
}  // namespace qb
namespace qb::modmanager::domain {
class ID;
class RelativePath;
struct InstanceContext;
}  // namespace qb::modmanager::domain
namespace qb::modmanager::executor::families::nativesync {
class Tool;
}  // namespace qb::modmanager::executor::families::nativesync
namespace qb::modmanager::integration {
struct WorkshopCheckPolicy;
}  // namespace qb::modmanager::integration
namespace qb::gamehost {
class Execution;
class Journal;
struct Command;
struct CommandResult;
}  // namespace qb::gamehost
namespace qb::gamehost::runtime {
class ProcessSupervisor;
struct ProcessHandle;
}  // namespace qb::gamehost::runtime

namespace qb::gamehost::execution {

// What the game host shares with every desktop use: the host environment
// the assembly was built over, its journal and its clock, which outlive the
// assembly. The assembly is never built without them, so the face holds
// each as a reference; what the environment reads live (its native
// adapter, layouts, secrets) may still be absent.
struct HostFace {
  HostEnvironment& Environment;
  ::qb::gamehost::Journal& Journal;
  const ::qb::Clock& Clock;
};

// The running road as the desktop's control wiring uses it.
struct RunningFace {
  // Ends any command for an instance whose files are gone.
  std::function<Result<CommandResult>(const Context&, Execution&, const Command&)> CompleteMissingInstance;
  // The result of a command refused before it ran because a folder of its
  // instance is one another account may change: failed, the instance's
  // files unchanged, UNSAFE_MANAGED_PATH.
  std::function<CommandResult(const Command&)> RefuseUnsafeInstanceFolders;
  // Runs work under the desktop lifecycle mutex, which the observations
  // that write the actual state outside commands also take.
  std::function<Error(const Context&, const std::function<Error(const Context&)>&)> WithDesktopDrain;
  // The desktop drain of one instance, under its "STOP" lease.
  std::function<Error(const Context&, std::string_view host_id, std::string_view instance_id)> DrainDesktopInstance;
};

// The data road as the desktop's control wiring uses it.
struct DataFace {
  // Settles the restores a restart interrupted, telling recovered of each
  // whose old save it put back.
  std::function<Error(const Context&, const std::function<void(std::string_view operation_id, std::string_view instance_id)>&)>
      RecoverInterruptedRestores;
  // Nothing while no storage-root change, backup or restore runs on the host.
  std::function<Error(const Context&, std::string_view host_id)> DesktopStorageRootIdle;
  // A storage-root change the desktop chose, to the held folder of path and
  // identity at the expected revision; validate runs once the instances are
  // quiet.
  std::function<Error(const Context&, std::string_view host_id, std::string_view id, const std::string& path,
                      const std::string& identity, std::uint64_t revision,
                      std::function<Error(const Context&)> validate)>
      RunDesktopStorageRoot;
  // The save-set sizes of the host's instances, measured now.
  std::function<Error(const Context&, std::string_view host_id, Time now)> MeasureInstanceSaveSets;
  // The backup repository inventory in the wire form of a control minor.
  std::function<Result<ControlBytes>(const Context&, std::uint32_t minor)> BackupInventoryReporter;
  // Packages a managed export when needed and streams its artifact into
  // the target (data/managed_data_export.h).
  std::function<data::DesktopManagedExportCopy(const Context&, std::string_view host_id,
                                               const ManagedDataExportPayload&, const data::ManagedExportTarget&)>
      CopyManagedExport;
};

// The deploy road's signed game distribution as the desktop's control
// wiring uses it.
struct DeployFace {
  // Whether signed game releases are deployed here.
  std::function<bool()> GameDistributionReady;
  // Stops the running deployments and waits for them.
  std::function<Error(const Context&)> StopGameDeployments;
};

// The observe road as the desktop's control wiring uses it.
struct ObserveFace {
  // The next batch of runtime metrics of the host's instances, none when
  // nothing is due, and the reset of the baseline it counts from; both
  // empty when this node collects no runtime metrics.
  std::function<Result<std::optional<encoding::Bytes>>(const Context&, std::string_view host_id, Time tick)>
      RuntimeTelemetry;
  std::function<void()> ResetRuntimeTelemetry;
  // A control session's player list, environment query and population
  // sample answers.
  std::function<Result<PlayerQueryFunc>(std::string_view host_id)> PlayerQuery;
  std::function<Result<EnvironmentQueryFunc>(std::string_view host_id)> EnvironmentQuery;
  std::function<std::function<Result<ControlBytes>(const Context&)>(std::string_view host_id)> PopulationSource;
  // What the actual-state observation carries of the other subsystems
  // (observe/actual_sources.h).
  ActualObservationSources ActualSources;
};

// The signed release facts the environment query needs, resolved through
// game distribution facts of their own over the client factory, verifier
// and clock given, each kept for ten minutes
// (deploy/distribution_environment.h): what the options' EnvironmentRelease
// takes. journal must outlive it.
std::shared_ptr<EnvironmentReleaseResolver> NewDistributionEnvironmentRelease(AuthenticatedClientFactory new_client,
                                                                              trust::Verifier verifier,
                                                                              const Clock& clock, Journal& journal);

// The deploy road's Workshop tool as local mod management uses it: the
// tool only in the mod manager's terms, and the two clean-ups of what a
// cut-short run left. Each tool is null when this node has none for the
// request.
struct WorkshopToolFace {
  using Tool = modmanager::executor::families::nativesync::Tool;
  // Whether the Workshop tool can run: its package is resolved and ready.
  std::function<bool()> Ready;
  // The shared tool, whether or not it is ready.
  std::function<Tool*()> Shared;
  // The tool of an instance (its own workspace), only while ready.
  std::function<Tool*(std::string_view instance)> ForInstance;
  // The tool that trusts exactly the policy's signed package, shared or
  // the instance's.
  std::function<Tool*(const modmanager::integration::WorkshopCheckPolicy&)> ForPolicy;
  std::function<Tool*(std::string_view instance, const modmanager::integration::WorkshopCheckPolicy&)>
      ForInstancePolicy;
  // The signed package of the tool that trusts the policy: its JSON and the
  // key it is signed with; MOD_CAPABILITY_UNAVAILABLE without one.
  std::function<Result<std::pair<std::string, crypto::Ed25519PublicKey>>(
      const Context&, const modmanager::integration::WorkshopCheckPolicy&)>
      Package;
  // Reclaims a Workshop task folder an earlier run left in an instance.
  std::function<Error(const Context&, const std::string& dir)> CleanupInstanceWorkspace;
  // Closes the tool's passage through a game-update folder held from its
  // storage root; nothing when this node has no tools.
  std::function<Error(const Context&, const fs::Dir& dir)> CloseStagingPassage;
};

// The mods road as local mod management uses it.
struct ModsFace {
  // The native runtime's roots, for a caller that holds the instance's
  // runtime mutation lease.
  std::function<Result<mods::ModNativeInstance>(const Context&, const modmanager::domain::ID&)> NativeRoots;
  // Runs work under the instance's runtime mutation lease.
  std::function<Error(const Context&, const modmanager::domain::ID&, const std::function<Error(const Context&)>&)>
      WithNativeMutation;
  // An instance's facts for Workshop work: for a preflight, and for the
  // commit of an operation.
  std::function<Result<mods::ModWorkshopInstance>(const Context&, const modmanager::domain::ID&)> WorkshopInstance;
  std::function<Result<mods::ModWorkshopInstance>(const Context&, const modmanager::domain::ID& instance,
                                                  const modmanager::domain::ID& operation)>
      WorkshopCommitInstance;
  // The game's own paths that no mod may touch (modstorage/mod_startup.h).
  std::function<Result<std::vector<modmanager::ports::ManagedPath>>(
      const Context&, const modmanager::domain::InstanceContext&, const modmanager::domain::RelativePath&)>
      ProtectedPaths;
};

// What mod management is assembled over (modexecution::NewHandler), built by
// the assembly (Assembly::DesktopModManagement) and given to the options'
// factory, which New keeps as long as the assembly: the host it shares with
// the desktop, the mods road and the Workshop tool, the two questions its leases and its load observation ask of the
// host's supervisor, the start extension its parts give back, and the few
// host operations its ports call. The host is always there; every operation the
// assembly hands out is set, and what modexecution is given without one
// refuses the work that needs it.
struct ModManagementFace {
  // The environment, journal and clock of the host.
  HostFace Shared;
  // The mods road and the deploy road's Workshop tool as local mod
  // management uses them.
  ModsFace Mods;
  WorkshopToolFace WorkshopTool;
  // Whether the recorded process of an instance still runs, as the host's
  // supervisor answers.
  std::function<Result<bool>(const Context&, std::string_view instance, const runtime::ProcessHandle& process)>
      ProcessAlive;
  // Whether supervisor is the one the assembly was built over: a lease
  // finds the node unavailable while the environment gives another.
  std::function<bool(const runtime::ProcessSupervisor* supervisor)> IsHostSupervisor;
  // The paths an instance's game writes itself, for a lease of host_id
  // granted for game_id (ModTakeoverMutableRoots).
  std::function<Result<std::vector<modmanager::ports::ManagedPath>>(
      const Context&, std::string_view host_id, std::string_view instance, std::string_view game_id)>
      TakeoverRoots;
  // The game's start-up arguments of an instance, resolved as its start
  // resolves them (the mods road).
  ModNativeStartupArguments NativeStartupArguments;
  // The host's start extension over the files the factory opens
  // (ModStartupExtension), for the parts mod management returns
  // (ModManagementParts::Start).
  std::function<runtime::StartExtension(ModManagementFileFactory files, bool local_takeover_layout)> StartupExtension;
};

}  // namespace qb::gamehost::execution
