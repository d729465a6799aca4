#include "gamehost/execution/desktop_faces.h"

#include "gamehost/deploy/toolworkspace/tools_manager.h"
#include "gamehost/deploy/toolworkspace/workshop_tool.h"
#include "gamehost/execution/assembly.h"
#include "gamehost/execution/core/host.h"
#include "gamehost/execution/core/results.h"
#include "gamehost/execution/data/data_handlers.h"
#include "gamehost/execution/data/managed_data_export.h"
#include "gamehost/execution/deploy/deploy_handlers.h"
#include "gamehost/execution/deploy/distribution_environment.h"
#include "gamehost/execution/mods/mod_handlers.h"
#include "gamehost/execution/mods/mod_workshop_instance.h"
#include "gamehost/execution/modstorage/mod_startup.h"
#include "gamehost/execution/observe/actual_sources.h"
#include "gamehost/execution/observe/observe_handlers.h"
#include "gamehost/execution/running/running_handlers.h"
#include "gamehost/nodestate/runtime/failure.h"
#include "gamehost/observe/observation/runtime_metrics.h"
#include "gamehost/running/runtime/supervisor.h"
#include "modmanager/domain/errors.h"

namespace qb::gamehost::execution {

HostFace Assembly::DesktopHost() const {
  return HostFace{.Environment = host_.environment(), .Journal = host_.journal(), .Clock = host_.clock()};
}

RunningFace Assembly::DesktopRunning() {
  running::RunningRoad* road = running_.get();
  RunningFace out;
  out.CompleteMissingInstance = [road](const Context& ctx, Execution& execution, const Command& command) {
    return road->CompleteMissingInstance(ctx, execution, command);
  };
  out.RefuseUnsafeInstanceFolders = [clock = &host_.clock()](const Command& command) {
    return stableResult(*clock, command, 3, 1, runtime::kUnsafeManagedPath, false);
  };
  out.WithDesktopDrain = [road](const Context& ctx, const std::function<Error(const Context&)>& work) {
    return road->WithDesktopDrain(ctx, work);
  };
  out.DrainDesktopInstance = [road](const Context& ctx, std::string_view host_id, std::string_view instance_id) {
    return road->DrainDesktopInstance(ctx, host_id, instance_id);
  };
  return out;
}

DataFace Assembly::DesktopData() {
  data::DataRoad* road = data_.get();
  DataFace out;
  out.RecoverInterruptedRestores = [road](const Context& ctx, const std::function<void(std::string_view operation_id, std::string_view instance_id)>& recovered) {
    return road->RecoverInterruptedRestores(ctx, recovered);
  };
  out.DesktopStorageRootIdle = [road](const Context& ctx, std::string_view host_id) {
    return road->DesktopStorageRootIdle(ctx, host_id);
  };
  out.RunDesktopStorageRoot = [road](const Context& ctx, std::string_view host_id, std::string_view id,
                                     const std::string& path, const std::string& identity, std::uint64_t revision,
                                     std::function<Error(const Context&)> validate) {
    return road->RunDesktopStorageRoot(ctx, host_id, id, path, identity, revision, std::move(validate));
  };
  out.MeasureInstanceSaveSets = [road](const Context& ctx, std::string_view host_id, Time now) {
    return road->MeasureInstanceSaveSets(ctx, host_id, now);
  };
  out.BackupInventoryReporter = road->BackupInventoryReporter();
  out.CopyManagedExport = [road](const Context& ctx, std::string_view host_id,
                                 const ManagedDataExportPayload& payload, const data::ManagedExportTarget& target) {
    return data::CopyDesktopManagedExport(ctx, road, host_id, payload, target);
  };
  return out;
}

DeployFace Assembly::DesktopDeploy() {
  deploy::DeployRoad* road = deploy_.get();
  return DeployFace{.GameDistributionReady = [road] { return road->GameDistributionReady(); },
                    .StopGameDeployments = [road](const Context& ctx) { return road->StopGameDeployments(ctx); }};
}

ObserveFace Assembly::DesktopObserve() {
  observe::ObserveRoad* road = observe_.get();
  ObserveFace out;
  if (observation::RuntimeMetricsCollector* metrics = road->RuntimeMetricsCollector()) {
    out.RuntimeTelemetry = [metrics](const Context& ctx, std::string_view host_id, Time tick) {
      return metrics->NextBatch(ctx, host_id, tick);
    };
    out.ResetRuntimeTelemetry = [metrics] { metrics->ResetBaseline(); };
  }
  out.PlayerQuery = [road](std::string_view host_id) { return road->PlayerQuery(host_id); };
  out.EnvironmentQuery = [road](std::string_view host_id) { return road->EnvironmentQuery(host_id); };
  out.PopulationSource = [road](std::string_view host_id) { return road->PopulationSource(host_id); };
  out.ActualSources = observe::LocalActualObservationSources();
  return out;
}

std::shared_ptr<EnvironmentReleaseResolver> NewDistributionEnvironmentRelease(AuthenticatedClientFactory new_client,
                                                                              trust::Verifier verifier,
                                                                              const Clock& clock, Journal& journal) {
  return std::make_shared<deploy::DistributionEnvironmentRelease>(std::move(new_client), std::move(verifier), clock,
                                                                  journal);
}

WorkshopToolFace Assembly::DesktopWorkshopTool() {
  deploy::DeployRoad* road = deploy_.get();
  WorkshopToolFace out;
  out.Ready = [road] { return road->WorkshopToolReady(); };
  out.Shared = [road]() -> WorkshopToolFace::Tool* { return road->WorkshopTool(); };
  out.ForInstance = [road](std::string_view instance) -> WorkshopToolFace::Tool* {
    return road->WorkshopToolForInstance(instance);
  };
  out.ForPolicy = [road](const modmanager::integration::WorkshopCheckPolicy& policy) -> WorkshopToolFace::Tool* {
    return road->WorkshopAcquisitionTool(policy);
  };
  out.ForInstancePolicy = [road](std::string_view instance, const modmanager::integration::WorkshopCheckPolicy& policy)
      -> WorkshopToolFace::Tool* { return road->WorkshopAcquisitionToolForInstance(instance, policy); };
  out.Package = [road](const Context& ctx, const modmanager::integration::WorkshopCheckPolicy& policy)
      -> Result<toolworkspace::WorkshopSignedPackage> {
    toolworkspace::WorkshopTool* tool = road->WorkshopAcquisitionTool(policy);
    if (tool == nullptr) return Fail(modmanager::domain::CodeCapabilityUnavailable.AsError());
    return tool->WorkshopToolPackage(ctx, policy);
  };
  out.CleanupInstanceWorkspace = [road](const Context& ctx, const std::string& dir) {
    return road->CleanupInstanceWorkshopWorkspace(ctx, dir);
  };
  if (toolworkspace::ToolsManager* tools = road->Tools()) {
    out.CloseStagingPassage = [tools](const Context& ctx, const fs::Dir& dir) {
      return tools->CloseStagingPassage(ctx, dir);
    };
  }
  return out;
}

ModsFace Assembly::DesktopMods() {
  mods::ModsRoad* road = mods_.get();
  Host* host = &host_;
  ModsFace out;
  out.NativeRoots = [road](const Context& ctx, const modmanager::domain::ID& instance) {
    return road->ModNativeRoots(ctx, instance);
  };
  out.WithNativeMutation = [road](const Context& ctx, const modmanager::domain::ID& instance,
                                  const std::function<Error(const Context&)>& work) {
    return road->WithModNativeMutation(ctx, instance, work);
  };
  out.WorkshopInstance = [road](const Context& ctx, const modmanager::domain::ID& instance) {
    return road->ModWorkshopInstance(ctx, instance);
  };
  out.WorkshopCommitInstance = [road](const Context& ctx, const modmanager::domain::ID& instance,
                                      const modmanager::domain::ID& operation) {
    return road->ModWorkshopCommitInstance(ctx, instance, operation);
  };
  out.ProtectedPaths = [host](const Context& ctx, const modmanager::domain::InstanceContext& instance,
                              const modmanager::domain::RelativePath& entrypoint) {
    return ModProtectedPaths(host->adapters(), ctx, instance, entrypoint);
  };
  return out;
}

ModManagementFace Assembly::DesktopModManagement() {
  Host* host = &host_;
  mods::ModsRoad* road = mods_.get();
  ModManagementFace out{.Shared = DesktopHost(), .Mods = DesktopMods(), .WorkshopTool = DesktopWorkshopTool()};
  out.ProcessAlive = [host](const Context& ctx, std::string_view instance, const runtime::ProcessHandle& process) {
    return host->supervisor().CheckProcessAlive(ctx, instance, process);
  };
  out.IsHostSupervisor = [host](const runtime::ProcessSupervisor* supervisor) {
    return supervisor == &host->supervisor();
  };
  out.TakeoverRoots = [host](const Context& ctx, std::string_view host_id, std::string_view instance,
                             std::string_view game_id) {
    return ModTakeoverMutableRoots(host->journal(), host->adapters(), ctx, host_id, instance, game_id);
  };
  out.NativeStartupArguments = [road](const Context& ctx, std::string_view instance) {
    return road->ModNativeStartupArguments(ctx, instance);
  };
  out.StartupExtension = [host](ModManagementFileFactory files, bool local_takeover_layout) {
    return ModStartupExtension(*host, std::move(files), local_takeover_layout);
  };
  return out;
}

}  // namespace qb::gamehost::execution
