// NewHandler: mod management assembled for one game host.
#include "gamehost/modexecution/handler_assembly.h"

#include "gamehost/execution/modstorage/mod_instance_storage.h"
#include "gamehost/execution/modstorage/mod_startup.h"
#include "gamehost/modexecution/game_update_authorization.h"
#include "gamehost/modexecution/load_observation.h"
#include "modmanager/domain/errors.h"
#include "modmanager/persistence/journal/journal.h"
#include "modmanager/persistence/journal/snapshot.h"
#include "modmanager/telemetry/telemetry.h"

namespace qb::gamehost::modexecution {

namespace {

// The start-up clean-up of leftover stages is bounded: a slow disk must not
// hold the node's start.
constexpr Duration kCleanupStageLimit = std::chrono::seconds(5);

Error capabilityUnavailable() { return mm::domain::CodeCapabilityUnavailable.AsError(); }

}  // namespace

// The mod journal as the lease's recovery gate.
class ModManagement::recoveryGate final : public mm::ports::RecoveryGate {
 public:
  explicit recoveryGate(mm::journal::Journal& journal) : journal_(journal) {}
  Error Hold(const Context& ctx, const mm::domain::ID& instance, const mm::domain::ID& operation) override {
    return journal_.Hold(ctx, instance, operation);
  }

 private:
  mm::journal::Journal& journal_;
};

ModManagement::~ModManagement() = default;

Time Now(const qb::Clock& clock) { return std::chrono::floor<std::chrono::microseconds>(clock.Now()); }

Result<mm::node::Authority> dispatchAuthority(const ModHostAuthority& authority, const Context& ctx,
                                              const Command& command) {
  Authority a = QB_TRY(authority.Fresh(ctx, command));
  mm::node::Authority out;
  out.Binding = std::move(a.Binding);
  out.Principal = std::move(a.Principal);
  out.Minor = a.Minor;
  out.Features = std::move(a.Features);
  out.Plan = std::move(a.Plan);
  return out;
}

Result<std::unique_ptr<ModManagement>> NewHandler(const Context& ctx, const execution::ModManagementFace& execution,
                                                  Journal* common, const ModHostAuthority& authority,
                                                  HandlerOptions options) {
  if (!execution.StartupExtension || options.Journal == nullptr || !options.Trust || !options.Reserve ||
      (!options.Files && !options.CommitFiles) || !authority.Client) {
    return Fail(capabilityUnavailable());
  }
  if (authority.Clock == nullptr) return Fail(Error::New("mod management clock is required"));
  const qb::Clock& clock = *authority.Clock;
  auto out = std::unique_ptr<ModManagement>(new ModManagement());
  out->authority_ = std::make_unique<ModHostAuthority>(authority);
  out->gate_ = std::make_unique<ModManagement::recoveryGate>(*options.Journal);
  execution::ModManagementFileFactory files = options.Files;
  if (options.CommitFiles) {
    // The verifier is made right below, before any lease can open files.
    files = [self = out.get(), commit = options.CommitFiles](const Context& c, const execution::ModManagementRoots& r,
                                                             const runtime::InstanceIdentity& i)
        -> Result<execution::ModManagementFileSet> {
      if (!self->verifier_) return Fail(capabilityUnavailable());
      return commit(c, r, i, *self->verifier_);
    };
  }
  ModManagementOptions portOptions{.Access = out->authority_.get(), .Recovery = out->gate_.get(),
                                   .Trust = options.Trust.get(), .Files = std::move(files),
                                   .LocalTakeoverLayout = options.LocalTakeoverLayout};
  out->ports_ = QB_TRY(NewModManagementPorts(execution, portOptions));
  out->verifier_ = std::make_unique<mm::signing::Verifier>(
      mm::signing::NewVerifier(std::shared_ptr<const mm::ports::ModTrust>(out->ports_), [clock = &clock] { return Now(*clock); },
                               IntegrationDocuments()));

  const ModHostAuthority* hosts = out->authority_.get();
  mm::journal::Journal* modJournal = options.Journal;
  const std::string scope = authority.Scope;
  auto trustFloor = [hosts, modJournal, scope](const Context& c) -> Result<mm::domain::Decimal> {
    Authority current = QB_TRY(hosts->Current(c, false));
    mm::domain::Decimal persisted = QB_TRY(mm::journal::TrustFloor(*modJournal, c, scope));
    return TrustFloor(persisted, current.TrustRevision);
  };
  auto rememberTrust = [modJournal, scope](const Context& c, const mm::signing::Evidence& evidence) {
    return mm::journal::RememberTrust(*modJournal, c, scope, evidence);
  };
  // Filled once the handler exists; a receipt recorded before does nothing.
  auto handlerCell = std::make_shared<std::weak_ptr<ModManagementHandler>>();

  out->commitJournal_ = std::make_unique<mm::journal::CommitStore>(*modJournal);
  mm::commit::Executor executor{.Journal = *out->commitJournal_};
  executor.Access = out->authority_.get();
  executor.Locker = out->ports_.get();
  executor.Storage = [ports = out->ports_.get()](mm::ports::MutationLease& lease) {
    return ports->StorageForLease(lease);
  };
  executor.RecoveryEvidence = options.RecoveryEvidence;
  executor.Verifier = out->verifier_.get();
  executor.TrustFloor = trustFloor;
  executor.RememberTrust = rememberTrust;
  executor.Reserve = options.Reserve;
  executor.Prepare = [hosts, trustFloor, modJournal, verifier = out->verifier_.get(), prepare = options.Prepare](
                         const Context& c, const mm::commit::Preparation& preparation,
                         mm::commit::Batch& batch) -> Error {
    Authority current = QB_TRY(hosts->Current(c, true));
    if (current.ValidateDynamicArtifacts({})) return mm::domain::CodePlanStale.AsError();
    mm::domain::Decimal floor = QB_TRY(trustFloor(c));
    std::vector<mm::signing::VerifiedMaterial> verified =
        QB_TRY(VerifyMaterials(c, *verifier, *modJournal, current, preparation.Document.Materials, floor));
    // Preparing the plan's families belongs to the release runtime; without
    // it nothing is prepared.
    if (!prepare) return capabilityUnavailable();
    return prepare(withDynamicArtifacts(c, current.DynamicArtifacts), *hosts, verified, preparation, batch);
  };
  executor.Clock = &clock;
  // Native plans are checked against their integration documents and the
  // Palworld package model; whether a node offers them at all is its
  // negotiated features' matter.
  out->native_ = std::make_unique<const mm::commit::NativeChecks>(mm::commit::PlannerNativeChecks());
  executor.Native = out->native_.get();
  // Each record of an operation, its stage lengths among them, carries the
  // operation's fields in the service log.
  executor.Logger = options.Logger;
  out->meter_ = options.Meter;
  executor.Meter = out->meter_.get();
  executor.OnReceiptRecorded = [handlerCell] {
    if (auto h = handlerCell->lock()) h->NotifyReceipt();
  };

  mm::commit::RecoveryAuthority recovery;
  recovery.OwnershipRevision = [hosts](const Context& c, const mm::domain::ID& instance) -> Result<mm::domain::Decimal> {
    Authority current = QB_TRY(hosts->Current(c, false));
    if (current.Binding.InstanceID != instance) return Fail(mm::domain::CodeNotFound.AsError());
    return current.OwnershipRevision;
  };
  recovery.TrustFloor = trustFloor;
  recovery.RememberTrust = rememberTrust;
  out->commands_ = QB_TRY(mm::node::Commands::New(executor, *modJournal, std::move(recovery), scope));

  std::shared_ptr<ModCommands> commands = nodeCommands(*out->commands_);
  out->handler_ = QB_TRY(NewModManagementHandler(
      common, std::move(commands),
      [hosts](const Context& c, const Command& command) { return dispatchAuthority(*hosts, c, command); }, clock));
  *handlerCell = out->handler_;
  out->handler_->Logger = options.Logger;
  out->handler_->OnTerminalOperation = std::move(options.OnTerminalOperation);

  QB_CHECK(out->handler_->Recover(ctx));
  if (options.CleanupStage) {
    auto [cleanupCtx, cancel] = WithTimeout(ctx, kCleanupStageLimit, clock);
    Error err = options.CleanupStage(cleanupCtx);
    cancel();
    // A start-up that was called off reports only that.
    if (err && !ctx.Err()) {
      options.Logger.Warn("模组终态暂存清理未完成", {{"code", mm::telemetry::ErrorCode(err)}});
    }
  }
  QB_CHECK(ctx.Err());
  // The start steps over the execution's host: the start extension that
  // launches a committed mod loader only as committed, and the observer of
  // mod load markers on a ready game's console with its periodic report to
  // the server. They, the handler, the journal the lifecycle guards and the
  // deployments read (which outlives the assembly) and the game update's
  // parts, so an update carries the managed mods into the new install, are
  // the caller's to return to the assembly with the other parts of mod
  // management (execution::ModManagementParts).
  out->lifecycleJournal_ =
      execution::NewModLifecycleJournal(std::shared_ptr<mm::journal::Journal>(modJournal, [](auto*) {}));
  out->start_.Extension = execution.StartupExtension(options.StartupFiles, options.LocalTakeoverLayout);
  // A native adapter that cannot read a process's console observes nothing,
  // and nothing is published.
  if (std::optional<ModLoadObserve> observe = QB_TRY(NewModLoadObserve(execution, *modJournal))) {
    out->start_.Ready = ModLoadReadyObserver(*observe);
    if (common != nullptr) {
      out->handler_->PublishLoadObservations = modLoadPublisher(*common, *out->authority_, std::move(*observe));
    }
  }
  // What a game update carries the managed mods with, for the caller's
  // parts: the server's authorisation of the committed set, the files
  // and the host platform's part.
  out->gameUpdate_ = std::make_shared<const execution::ModGameUpdateParts>(execution::ModGameUpdateParts{
      .Authorization = [hosts, modJournal, verifier = out->verifier_.get()](
                           const Context& c, const Command& command, const distribution::GameReleaseV1& release,
                           const mm::journal::ActualSet& set) {
        return authorizeGameUpdate(c, *hosts, *modJournal, *verifier, command, release, set);
      },
      .Files = options.StartupFiles,
      .Platform = std::move(options.GameUpdatePlatform)});
  return out;
}

}  // namespace qb::gamehost::modexecution
