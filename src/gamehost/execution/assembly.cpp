#include "gamehost/execution/assembly.h"

#include "base/crypto/unique_secret.h"
#include "base/encoding/hex.h"
#include "gamehost/data/backup/executor.h"
#include "gamehost/data/handlers/backup_controller.h"
#include "gamehost/running/handlers/config_internal.h"
#include "gamehost/data/handlers/deletion_controller.h"
#include "gamehost/deploy/handlers/deployment_assembly.h"
#include "gamehost/deploy/handlers/distribution_artifacts.h"
#include "gamehost/running/handlers/health.h"
#include "gamehost/deploy/handlers/install.h"
#include "gamehost/execution/maintenance_confirmation.h"
#include "gamehost/data/maintenance/maintenance_guards.h"
#include "gamehost/data/handlers/managed_data_deletion.h"
#include "gamehost/data/handlers/managed_data_export.h"
#include "gamehost/mods/handlers/mutate_mods.h"
#include "gamehost/nodestate/handlers/network_revocation.h"
#include "gamehost/data/backup/repository_platform.h"
#include "gamehost/execution/core/results.h"
#include "gamehost/data/maintenance/executor.h"
#include "gamehost/data/storageroot/candidates.h"
#include "gamehost/running/platform/platform_info.h"

namespace qb::gamehost::execution {

namespace {

// The health player counter in the occurrence executor's terms; it loads
// the instance's adapter through the assembly's source, when there is one.
class OccurrencePlayers final : public maintenance::PlayerCounter {
 public:
  OccurrencePlayers(Journal* journal, AdapterSource* adapters, runtime::ProcessSupervisor* supervisor)
      : loader_(adapters ? std::make_unique<AdapterSourceLoader>(*adapters) : nullptr),
        counter_(journal, loader_.get(), supervisor) {}
  Result<maintenance::PlayerCount> CountPlayers(const Context& ctx, std::string_view instance_id) override {
    PlayerCount got = QB_TRY(counter_.CountPlayers(ctx, instance_id));
    return maintenance::PlayerCount{got.Count, got.Counted};
  }

 private:
  std::unique_ptr<AdapterSourceLoader> loader_;
  HealthPlayerCounter counter_;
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

}  // namespace

Assembly::Assembly(std::unique_ptr<Host> host, std::shared_ptr<const http::Client> test_mod_channel)
    : ObserveHandlers(std::move(host)), mods_(host_, *this, *this, *this, std::move(test_mod_channel)) {}

Assembly::~Assembly() {
  // The session callbacks first: none may run once the members below go.
  host_.callbacks()->Close();
  // The supervisor may outlive the assembly (or go first): its exits no
  // longer reach a lifecycle installed through it.
  host_.detachModNativeLifecycle();
}

Result<std::unique_ptr<Assembly>> New(const Options& options) {
  std::unique_ptr<Host> host = QB_TRY(Host::New(options));
  Journal* journal = &host->journal();
  runtime::ProcessSupervisor* supervisor = host->supervisor();
  runtime::NativeAdapter* native = host->environment()->Native();
  std::shared_ptr<const http::Client> testModChannel;
  if (options.TestModChannel) testModChannel = QB_TRY(testModChannelClient(*options.TestModChannel));
  std::unique_ptr<Assembly> a(new Assembly(std::move(host), std::move(testModChannel)));
  // Starts reach the deploy road's tools through the source their adapter
  // came from; the tools themselves exist once signed distribution is
  // composed.
  a->host_.adapters()->SetNativeModRuntime(a.get());
  // Install downloads take their mirrors and publisher keys from the
  // verified source descriptors, unless the caller gives its own source.
  a->artifactSources_ =
      options.ArtifactSources ? options.ArtifactSources : NewDistributionArtifactSources(*a->host_.distribution());

  // Backups reach the disk only through the repository platform and the
  // game server only through the instance controller.
  a->repositories_ = std::make_unique<RepositoryPlatform>(native, *options.Clock);
  a->storageCandidates_ = std::make_unique<storageroot::CandidateRegistry>(*options.Clock);
  a->volumes_ = options.StorageRootVolumes;
  Assembly* self = a.get();
  a->backupInstances_ = std::make_unique<BackupInstanceController>(
      *journal, supervisor, a->host_.adapters(), a->host_.layout(),
      [self](const Context& ctx, std::string_view instance) { return self->restartAfterBackup(ctx, instance); });
  a->backups_ = QB_TRY(backup::Executor::New(backup::Journal(journal), a->repositories_.get(),
                                             a->backupInstances_.get(), options.Clock));

  a->occurrenceLocker_ = std::make_unique<MutationLocker>(*journal);
  a->occurrenceGuard_ = std::make_unique<ConfirmationGuard>(*journal);
  a->occurrencePlayers_ = std::make_unique<OccurrencePlayers>(journal, a->host_.adapters(), supervisor);
  maintenance::OccurrenceGate gate;
  if (options.Gate) {
    gate = [veto = options.Gate](const Context& ctx, const maintenance::Occurrence& o) {
      return veto(ctx, o.OccurrenceID);
    };
  }
  a->occurrences_ = QB_TRY(maintenance::OccurrenceExecutor::New(
      maintenance::Journal(journal), a->occurrenceLocker_.get(), a->occurrencePlayers_.get(),
      a->occurrenceGuard_.get(), std::move(gate), options.Clock));
  a->occurrences_->SetLogger(a->host_.logger());

  if (options.GameDistribution) QB_CHECK(a->composeGameDeployments(options));
  return a;
}

::qb::gamehost::HandlerSet Assembly::HandlerSet() {
  auto bind = [this](Result<CommandResult> (Assembly::*method)(const Context&, Execution&, const Command&)) {
    return std::make_shared<CommandHandlerFunc>(
        [this, method](const Context& ctx, Execution& e, const Command& c) { return (this->*method)(ctx, e, c); });
  };
  ::qb::gamehost::HandlerSet set;
  set.StopInstance = bind(&Assembly::stopInstance);
  set.ForceStopInstance = bind(&Assembly::forceStopInstance);
  set.ApplyConfig = bind(&Assembly::applyConfig);
  set.CreateBackup = bind(&Assembly::createBackup);
  set.DeleteBackup = bind(&Assembly::deleteBackup);
  set.RestoreBackup = bind(&Assembly::restoreBackup);
  set.InstallInstance = bind(&Assembly::installInstance);
  set.StartInstance = bind(&Assembly::startInstance);
  set.StartTimeout = bind(&Assembly::timeoutStart);
  // Both share the manual maintenance gate, which counts the players as the
  // occurrences do.
  set.RestartInstance = std::make_shared<CommandHandlerFunc>([this](const Context& ctx, Execution& e, const Command& c) {
    return manualMaintenance(ctx, *this, occurrencePlayers_.get(), e, c);
  });
  set.ApplyResourcePolicy = bind(&Assembly::applyResourcePolicy);
  set.UpdateInstance = set.RestartInstance;
  set.Rollback = bind(&Assembly::rollbackInstance);
  set.DeleteInstance = std::make_shared<CommandHandlerFunc>([this](const Context& ctx, Execution& e, const Command& c) {
    if (directoryScopeDeletion(c)) {
      return purgeAfterDeletion(ctx, modLifecycleGuards(), c, executeCreationCleanup(ctx, &e, c));
    }
    return deleteInstance(ctx, host_.journal(), host_.supervisor(), layout(), host_.clock(), e, c,
                          {host_.adapters(), [this](std::string_view id) { return activeSecretOpener(id); }},
                          modLifecycleGuards());
  });
  set.RevokeNetworkAttachment =
      std::make_shared<CommandHandlerFunc>([this](const Context& ctx, Execution& e, const Command& c) {
        return revokeNetwork(ctx, host_.journal(), host_.networkRevoker(), host_.clock(), e, c);
      });
  set.DeleteManagedData = std::make_shared<CommandHandlerFunc>(
      [this](const Context& ctx, Execution& e, const Command& c) { return deleteManagedData(ctx, *this, &e, c); });
  set.ConfirmMaintenance = std::make_shared<CommandHandlerFunc>(
      [this](const Context& ctx, Execution& e, const Command& c) { return confirmMaintenance(ctx, *this, e, c); });
  set.ChangeStorageRoot = bind(&Assembly::changeStorageRoot);
  set.PlayerAction = bind(&Assembly::playerAction);
  set.ExportManagedData = std::make_shared<CommandHandlerFunc>(
      [this](const Context& ctx, Execution& e, const Command& c) { return exportManagedData(ctx, *this, &e, c); });
  set.MutateMods = std::make_shared<CommandHandlerFunc>(
      [this](const Context& ctx, Execution& e, const Command& c) { return mods_.mutateMods(ctx, e, c); });
  // The mod plan commands run only through an assembled mod management
  // handler; without one the entry stays empty and the dispatcher refuses
  // them ("CAPABILITY_UNAVAILABLE") after its checks.
  set.ModManagement = modManagement_;
  // The signed native recovery runs only through the native part of an
  // assembled mod management.
  set.ModNativeRecovery = modNativeRecovery_;
  return set;
}

ControlOccurrenceSinkRoles Assembly::Roles() {
  ControlOccurrenceSinkRoles roles;
  roles.ProcessActual = this;
  roles.StoppedActual = this;
  if (GameDistributionReady()) {
    roles.DeploymentResumer = this;
    roles.DownloadProgress = this;
  }
  return roles;
}

Error Assembly::DeliverControlOccurrences(const Context& ctx, const ControlOccurrenceWindow& window) {
  // The first refused occurrence stops the window: none after it is stored
  // and nothing is marked missed.
  for (const ScheduledControlOccurrence& s : window.Occurrences) {
    if (auto stored = occurrences_->Deliver(ctx, occurrenceOf(s)); !stored) return stored.error();
  }
  return occurrences_->MarkMissed(ctx).second;
}

Error Assembly::RevokeControlOccurrences(const Context& ctx, const ControlOccurrenceRevocation& revocation) {
  return occurrences_->RevokeSchedule(ctx, revocation.ScheduleID, revocation.ScheduleRevision).second;
}

}  // namespace qb::gamehost::execution
