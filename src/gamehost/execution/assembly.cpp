#include "gamehost/execution/assembly.h"

#include <optional>

#include "gamehost/execution/data/data_handlers.h"
#include "gamehost/execution/deploy/deploy_handlers.h"
#include "gamehost/execution/mods/mod_handlers.h"
#include "gamehost/execution/observe/observe_handlers.h"
#include "gamehost/execution/running/running_handlers.h"

#include "base/crypto/unique_secret.h"
#include "base/encoding/hex.h"
#include "gamehost/data/backup/executor.h"
#include "gamehost/execution/datasafety/backup_controller.h"
#include "gamehost/execution/process/config_routines.h"
#include "gamehost/execution/datasafety/deletion_controller.h"
#include "gamehost/execution/deploy/deployment_assembly.h"
#include "gamehost/execution/deploy/distribution_artifacts.h"
#include "gamehost/execution/running/health.h"
#include "gamehost/execution/process/install_routines.h"
#include "gamehost/execution/maintenance_confirmation.h"
#include "gamehost/data/maintenance/maintenance_guards.h"
#include "gamehost/execution/data/managed_data_deletion.h"
#include "gamehost/execution/data/managed_data_export.h"
#include "gamehost/execution/mods/mutate_mods.h"
#include "gamehost/execution/network/network_revocation.h"
#include "gamehost/data/backup/repository_platform.h"
#include "gamehost/execution/core/results.h"
#include "gamehost/data/maintenance/executor.h"
#include "gamehost/data/storageroot/candidates.h"
#include "gamehost/nodestate/hostplatform/platform_info.h"
#include "gamehost/execution/core/host_options.h"
#include "gamehost/execution/desktop_faces.h"
#include "gamehost/execution/core/mod_management_parts.h"
#include "gamehost/execution/core/native_mod_tools_slot.h"
#include "gamehost/protocol/control/signed_documents.h"

namespace qb::gamehost::execution {

namespace {

// The health player counter in the occurrence executor's terms; it loads
// the instance's adapter through the host's source.
class OccurrencePlayers final : public maintenance::PlayerCounter {
 public:
  OccurrencePlayers(Journal& journal, AdapterSource& adapters, runtime::ProcessSupervisor& supervisor)
      : loader_(adapters), counter_(journal, loader_, supervisor) {}
  Result<maintenance::PlayerCount> CountPlayers(const Context& ctx, std::string_view instance_id) override {
    running::PlayerCount got = QB_TRY(counter_.CountPlayers(ctx, instance_id));
    return maintenance::PlayerCount{got.Count, got.Counted};
  }

 private:
  AdapterSourceLoader loader_;
  running::HealthPlayerCounter counter_;
};

maintenance::Occurrence occurrenceOf(const ScheduledControlOccurrence& s) {
  return maintenance::Occurrence{.OccurrenceID = s.OccurrenceID,
                                 .ScheduleID = s.ScheduleID,
                                 .ScheduleRevision = s.ScheduleRevision,
                                 .InstanceID = s.InstanceID,
                                 .ActionKey = s.Action,
                                 .ActionSHA256 = encoding::HexEncode(s.ActionSHA256),
                                 .ScheduledAt = s.ScheduledAt,
                                 .StartDeadline = s.StartDeadline,
                                 .RequiresEmptyPlayers = s.RequiresEmptyPlayers,
                                 .Destructive = s.Destructive,
                                 .AllowStop = s.AllowStop,
                                 .RestartAfter = s.RestartAfter};
}

// The handler of one command type: the road's own function, named where the
// table binds it. The road outlives every table made from its assembly.
template <class Road>
std::shared_ptr<CommandHandler> roadHandler(Road& road,
                                            Result<CommandResult> (Road::*method)(const Context&, Execution&,
                                                                                 const Command&)) {
  return std::make_shared<CommandHandlerFunc>(
      [&road, method](const Context& ctx, Execution& e, const Command& c) { return (road.*method)(ctx, e, c); });
}

}  // namespace

Assembly::Assembly(std::unique_ptr<Host> host, std::unique_ptr<running::RunningRoad> running,
                   std::unique_ptr<maintenance::PlayerCounter> occurrence_players,
                   std::unique_ptr<data::DataRoad> data, std::unique_ptr<deploy::DeployRoad> deploy,
                   std::unique_ptr<observe::ObserveRoad> observe, std::unique_ptr<mods::ModsRoad> mods)
    : ownedHost_(std::move(host)),
      host_(*ownedHost_),
      running_(std::move(running)),
      occurrencePlayers_(std::move(occurrence_players)),
      data_(std::move(data)),
      deploy_(std::move(deploy)),
      observe_(std::move(observe)),
      mods_(std::move(mods)) {}

Assembly::~Assembly() {
  // The session callbacks first: none may run once the members below go.
  host_.callbacks()->Close();
  // The supervisor may outlive the assembly (or go first): neither its
  // hooks nor its exits reach mod management once that goes, first of the
  // members.
  host_.releaseModManagement();
}

// The one place the game host's execution is built, each part complete
// and in the order the parts depend on each other; on a failure the parts
// already made go in reverse.
Result<std::unique_ptr<Assembly>> New(const Options& options) {
  if (!options.ModManagement == !options.WithoutModManagement) {
    return Fail(Error::New(
        "game host execution requires a mod management factory, or WithoutModManagement for a node without one"));
  }
  // Starts reach the deploy road's native mod tools through the adapter
  // source in the host, which is built before any road.
  auto nativeModTools = std::make_shared<NativeModToolsSlot>();
  // A test's artifact mirrors are loopback fakes trusted under the roots it
  // names, as for the deployment's downloads: the recipes' downloads then
  // admit loopback, and only then.
  std::optional<Options> withTestMirrors;
  if (!options.ArtifactClient && options.ForTests.DeploymentArtifactRootCAPEM) {
    withTestMirrors.emplace(options);
    withTestMirrors->ArtifactClient = QB_TRY(testArtifactMirrorClient(*options.ForTests.DeploymentArtifactRootCAPEM));
  }
  std::unique_ptr<Host> host = QB_TRY(Host::New(withTestMirrors ? *withTestMirrors : options, nativeModTools));
  std::shared_ptr<const http::Client> testModChannel;
  if (options.ForTests.ModChannel) testModChannel = QB_TRY(mods::testModChannelClient(*options.ForTests.ModChannel));
  // Install downloads take their mirrors and publisher keys from the
  // verified source descriptors, unless the caller gives its own source.
  std::shared_ptr<ArtifactSourceResolver> artifactSources =
      options.ArtifactSources ? options.ArtifactSources : deploy::NewDistributionArtifactSources(host->distribution());

  auto running = std::make_unique<running::RunningRoad>(*host);
  auto players = std::make_unique<OccurrencePlayers>(host->journal(), host->adapters(), host->supervisor());
  std::unique_ptr<data::DataRoad> data =
      QB_TRY(data::DataRoad::New(*host, *running, *players, options.StorageRootVolumes, options.Gate));
  std::unique_ptr<deploy::DeployRoad> deploy = QB_TRY(
      deploy::DeployRoad::New(*host, *running, *data, std::move(artifactSources), std::move(nativeModTools), options));
  auto observe = std::make_unique<observe::ObserveRoad>(*host, *deploy);
  auto mods = std::make_unique<mods::ModsRoad>(*host, *running, *data, std::move(testModChannel));
  auto assembly = std::unique_ptr<Assembly>(new Assembly(std::move(host), std::move(running), std::move(players),
                                                          std::move(data), std::move(deploy), std::move(observe),
                                                          std::move(mods)));
  // Mod management is made over the built roads and composed before any
  // work runs.
  ModManagementParts parts;
  if (options.ModManagement) {
    assembly->modFace_ = std::make_unique<ModManagementFace>(assembly->DesktopModManagement());
    parts = QB_TRY(options.ModManagement(*assembly->modFace_));
  }
  QB_CHECK(assembly->composeModManagement(std::move(parts)));
  return assembly;
}

ManualMaintenance Assembly::manualMaintenanceParts() {
  return ManualMaintenance{
      .Clock = &host_.clock(),
      .Players = occurrencePlayers_.get(),
      .Occurrences = &data_->Occurrences(),
      .OccurrenceWork = [this](const maintenance::Occurrence& o) { return OccurrenceWork(o); },
      .Restart = [road = running_.get()](const Context& ctx, Execution& e,
                                         const Command& c) { return road->RestartInstance(ctx, e, c); },
      .Update = [this](const Context& ctx, Execution& e, const Command& c) { return UpdateInstance(ctx, e, c); }};
}

::qb::gamehost::HandlerSet Assembly::HandlerSet() {
  ::qb::gamehost::HandlerSet set;
  set.StopInstance = roadHandler(*running_, &running::RunningRoad::StopInstance);
  set.ForceStopInstance = roadHandler(*running_, &running::RunningRoad::ForceStopInstance);
  set.ApplyConfig = roadHandler(*running_, &running::RunningRoad::ApplyConfig);
  set.CreateBackup = roadHandler(*data_, &data::DataRoad::CreateBackup);
  set.DeleteBackup = roadHandler(*data_, &data::DataRoad::DeleteBackup);
  set.RestoreBackup = roadHandler(*data_, &data::DataRoad::RestoreBackup);
  set.InstallInstance = roadHandler(*deploy_, &deploy::DeployRoad::InstallInstance);
  set.StartInstance = roadHandler(*running_, &running::RunningRoad::StartInstance);
  set.StartTimeout = roadHandler(*running_, &running::RunningRoad::TimeoutStart);
  // Both share the manual maintenance gate, which counts the players as the
  // occurrences do.
  set.RestartInstance = std::make_shared<CommandHandlerFunc>(
      [maintenance = manualMaintenanceParts()](const Context& ctx, Execution& e, const Command& c) {
        return manualMaintenance(ctx, maintenance, e, c);
      });
  set.ApplyResourcePolicy = roadHandler(*running_, &running::RunningRoad::ApplyResourcePolicy);
  set.UpdateInstance = set.RestartInstance;
  set.Rollback = roadHandler(*deploy_, &deploy::DeployRoad::RollbackInstance);
  set.DeleteInstance = std::make_shared<CommandHandlerFunc>([this](const Context& ctx, Execution& e, const Command& c) {
    if (directoryScopeDeletion(c)) {
      return purgeAfterDeletion(ctx, host_.modLifecycleGuards(), c, deploy_->ExecuteCreationCleanup(ctx, &e, c));
    }
    return deleteInstance(ctx, host_.journal(), host_.supervisor(), host_.layout(), host_.clock(), e, c,
                          {&host_.adapters(), [this](std::string_view id) { return running_->SecretOpener(id); }},
                          host_.modLifecycleGuards());
  });
  set.RevokeNetworkAttachment =
      std::make_shared<CommandHandlerFunc>([this](const Context& ctx, Execution& e, const Command& c) {
        return network::revokeNetwork(ctx, host_.journal(), host_.networkRevoker(), host_.clock(), e, c);
      });
  set.DeleteManagedData = std::make_shared<CommandHandlerFunc>(
      [this](const Context& ctx, Execution& e, const Command& c) { return data::deleteManagedData(ctx, *data_, &e, c); });
  set.ConfirmMaintenance = std::make_shared<CommandHandlerFunc>(
      [maintenance = manualMaintenanceParts()](const Context& ctx, Execution& e, const Command& c) {
        return confirmMaintenance(ctx, maintenance, e, c);
      });
  set.ChangeStorageRoot = roadHandler(*data_, &data::DataRoad::ChangeStorageRoot);
  set.PlayerAction = roadHandler(*observe_, &observe::ObserveRoad::PlayerAction);
  set.ExportManagedData = std::make_shared<CommandHandlerFunc>(
      [this](const Context& ctx, Execution& e, const Command& c) { return data::exportManagedData(ctx, *data_, &e, c); });
  set.MutateMods = roadHandler(*mods_, &mods::ModsRoad::MutateMods);
  // The mod plan commands run only through an assembled mod management
  // handler; without one the entry stays empty and the dispatcher refuses
  // them ("CAPABILITY_UNAVAILABLE") after its checks.
  set.ModManagement = modManagement_;
  // The signed native recovery runs only through the native part of an
  // assembled mod management.
  set.ModNativeRecovery = modNativeRecovery_;
  return set;
}

Error Assembly::composeModManagement(ModManagementParts parts) {
  if ((parts.NativeLifecycle == nullptr) != (parts.NativeRecovery == nullptr)) {
    return ErrModManagementIncomplete;
  }
  modManagement_ = std::move(parts.Handler);
  modNativeRecovery_ = std::move(parts.NativeRecovery);
  modOwner_ = std::move(parts.Owner);
  return host_.composeModManagement(std::move(parts.Journal), parts.NativeLifecycle,
                                    std::move(parts.InstanceIdentities), std::move(parts.GameUpdate),
                                    std::move(parts.Start));
}

ControlOccurrenceSinkRoles Assembly::Roles() {
  ControlOccurrenceSinkRoles roles;
  roles.ProcessActual = running_.get();
  roles.StoppedActual = running_.get();
  if (deploy_->GameDistributionReady()) {
    roles.DeploymentResumer = deploy_.get();
    roles.DownloadProgress = deploy_.get();
  }
  return roles;
}

Error Assembly::DeliverControlOccurrences(const Context& ctx, const ControlOccurrenceWindow& window) {
  // The first refused occurrence stops the window: none after it is stored
  // and nothing is marked missed.
  for (const ScheduledControlOccurrence& s : window.Occurrences) {
    if (auto stored = data_->Occurrences().Deliver(ctx, occurrenceOf(s)); !stored) return stored.error();
  }
  return data_->Occurrences().MarkMissed(ctx).second;
}

Error Assembly::RevokeControlOccurrences(const Context& ctx, const ControlOccurrenceRevocation& revocation) {
  return data_->Occurrences().RevokeSchedule(ctx, revocation.ScheduleID, revocation.ScheduleRevision).second;
}

}  // namespace qb::gamehost::execution
