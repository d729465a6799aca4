#include "gamehost/execution/assembly.h"

#include "gamehost/execution/results.h"
#include "gamehost/platform/platform_info.h"

namespace qb::gamehost::execution {

Result<std::unique_ptr<Assembly>> New(const Options& options) {
  if (options.Environment == nullptr || options.Network == nullptr || options.StorageRoot == nullptr ||
      !options.NewAuthenticatedClient) {
    return Fail(Error::New(
        "game host execution requires environment, network revoker, storage root platform, and authenticated client "
        "factory"));
  }
  if (options.Node.NodeVersion.empty()) return Fail(Error::New("game host execution requires the host node version"));
  if (options.Clock == nullptr) return Fail(Error::New("game host execution requires a clock"));
  HostEnvironment& env = *options.Environment;
  Journal* journal = env.GetJournal();
  runtime::ProcessSupervisor* supervisor = env.Supervisor();
  std::shared_ptr<const DirectoryLayout> managed = env.ManagedLayout();
  runtime::NativeAdapter* native = env.Native();
  trust::Verifier verifier = env.GetVerifier();
  if (journal == nullptr || supervisor == nullptr || managed == nullptr || native == nullptr || !verifier.Opened() ||
      env.Secrets() == nullptr) {
    return Fail(
        Error::New("game host execution requires journal, supervisor, layout, native adapter, verifier, and secrets"));
  }
  std::unique_ptr<Assembly> a(new Assembly());
  if (options.Adapters) {
    a->adapters_ = QB_TRY(AdapterSource::New(journal, *options.Adapters, verifier, options.Node.NodeVersion,
                                             platform::Current(), options.GameDistribution, *options.Clock));
  }
  if (options.Distribution) {
    a->distribution_ = QB_TRY(DistributionSourceResolver::New(*options.Distribution, verifier, *options.Clock));
  }
  a->env_ = options.Environment;
  a->journal_ = journal;
  a->supervisor_ = supervisor;
  a->layout_ = std::move(managed);
  a->networkRevoker_ = options.Network;
  a->storageRoot_ = options.StorageRoot;
  a->newClient_ = options.NewAuthenticatedClient;
  a->node_ = options.Node;
  a->gate_ = options.Gate;
  a->gameDistribution_ = options.GameDistribution;
  a->toolArchiveSource_ = options.ToolArchiveSource;
  a->toolAccess_ = options.ToolAccess;
  a->clock_ = options.Clock;
  a->logger_ = options.Logger;
  return a;
}

std::shared_ptr<const DirectoryLayout> Assembly::layout() const {
  std::lock_guard lock(layoutMu_);
  return layout_;
}

observation::RuntimeMetricsCollector* Assembly::RuntimeMetricsCollector() {
  std::lock_guard lock(metricsMu_);
  if (metrics_ == nullptr && journal_ != nullptr && supervisor_ != nullptr && clock_ != nullptr) {
    metrics_ = observation::RuntimeMetricsCollector::New(*journal_, *supervisor_, *clock_);
    if (metrics_ != nullptr) metrics_->SetLogger(logger_);
  }
  return metrics_.get();
}

bool Assembly::GameDistributionReady() const {
  // The deployment activator is not part of this node yet, so signed game
  // distribution is never offered.
  return false;
}

::qb::gamehost::HandlerSet Assembly::HandlerSet() {
  auto bind = [this](Result<CommandResult> (Assembly::*method)(const Context&, Execution&, const Command&)) {
    return std::make_shared<CommandHandlerFunc>(
        [this, method](const Context& ctx, Execution& e, const Command& c) { return (this->*method)(ctx, e, c); });
  };
  // The operations this node does not carry yet end with the refusal the
  // dispatcher gives an unbound type, after its guard and data reference,
  // so the table is complete and nothing runs unchecked.
  auto unavailable = std::make_shared<CommandHandlerFunc>(
      [this](const Context&, Execution&, const Command& c) -> Result<CommandResult> {
        return stableResult(*clock_, c, 3, 5, "CAPABILITY_UNAVAILABLE", false);
      });
  ::qb::gamehost::HandlerSet set;
  set.StopInstance = bind(&Assembly::stopInstance);
  set.ForceStopInstance = bind(&Assembly::forceStopInstance);
  set.ApplyConfig = bind(&Assembly::applyConfig);
  for (auto* entry : {&set.StartInstance, &set.RestartInstance, &set.ApplyResourcePolicy, &set.UpdateInstance,
                      &set.MutateMods, &set.PlayerAction, &set.CreateBackup, &set.DeleteBackup, &set.RestoreBackup,
                      &set.DeleteInstance, &set.DeleteManagedData, &set.ExportManagedData,
                      &set.RevokeNetworkAttachment, &set.ChangeStorageRoot, &set.InstallInstance,
                      &set.ConfirmMaintenance, &set.Rollback}) {
    *entry = unavailable;
  }
  return set;
}

ControlOccurrenceSinkRoles Assembly::Roles() {
  ControlOccurrenceSinkRoles roles;
  roles.ProcessActual = this;
  roles.StoppedActual = this;
  return roles;
}

Error Assembly::DeliverControlOccurrences(const Context&, const ControlOccurrenceWindow&) {
  // Scheduled maintenance needs the occurrence executor, which this node
  // does not carry: a window is refused, never run unchecked.
  return Error::New("game host occurrence executor is not assembled");
}

Error Assembly::RevokeControlOccurrences(const Context&, const ControlOccurrenceRevocation&) {
  return Error::New("game host occurrence executor is not assembled");
}

}  // namespace qb::gamehost::execution
