/*
 * Decides whether a deployment may activate: an empty Error allows it, and anything else refuses,
 * including a journal read that fails. The deletion, permission and process checks read the
 * journal on every call, so a change made since the deployment began is noticed. The space check
 * instead relies on a budget held in memory under a mutex, which registerBudget must have stored
 * for the instance beforehand. The release check may also write, saving a Steam bootstrap binding.
 */
#include "gamehost/execution/deploy/deployment_guards.h"

#include "base/sqlite/sqlite.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/deploy/deployment/deployment_journal.h"
#include "gamehost/deploy/deployment/errors.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "gamehost/running/runtime/journal_store.h"
#include "gamehost/nodestate/hostplatform/platform_info.h"

namespace qb::gamehost::execution::deploy {

// SELECT EXISTS yields one row holding 0 or 1 even when nothing matches, so an unrevoked command
// reads as false, not as a missing row.
Result<bool> CreationRevoked(Journal& journal, const Context& ctx, std::string_view command_id) {
  return journal.With(ctx, [&](RuntimeStatement& db) -> Result<bool> {
    auto found = db.QueryOne<std::int64_t>(
        "SELECT EXISTS(SELECT 1 FROM instance_creation_revocations WHERE command_id=?)", command_id);
    if (!found) return Fail(found.error());
    return *found != 0;
  });
}

Result<std::unique_ptr<deploymentActivationGuards>> deploymentActivationGuards::New(DeploymentGuardParts parts) {
  // Facts, Bindings and Native may be null here. Without Facts or Native the release or space
  // check refuses; without Bindings the binding step is skipped.
  if (parts.Journal == nullptr || !parts.Layout || !parts.HostID) {
    return Fail(Errorf("%w: activation guards need the journal, the layout and the host", ErrInvalidCommand));
  }
  return std::unique_ptr<deploymentActivationGuards>(new deploymentActivationGuards(std::move(parts)));
}

void deploymentActivationGuards::registerBudget(std::string_view instance_id, runtime::ResourcePolicy policy) {
  // Registering again for the same instance replaces its earlier policy.
  sync::MutexLock lock(mu_);
  budgets_.insert_or_assign(std::string(instance_id), std::move(policy));
}

Error deploymentActivationGuards::VerifyDeletionFence(const Context& ctx, std::string_view instance_id) {
  const std::string host = QB_TRY(parts_.HostID(ctx));
  auto snapshots = QB_TRY(CurrentSnapshots(*parts_.Journal, ctx, host));
  for (const auto& in : snapshots.first.Instances) {
    if (in.InstanceID != instance_id) continue;
    // Being listed is not enough, since a deleted instance can still appear with state
    // DesiredDeleted. One that is not listed is refused as well.
    if (in.State == DesiredDeleted) return Error::New("instance is deleted in the signed desired state");
    return {};
  }
  return Error::New("instance is absent from the signed desired state");
}

Error deploymentActivationGuards::VerifyPermissionEpoch(const Context& ctx, std::string_view operation_id,
                                                        std::string_view) {
  // Revocation is tested first and has its own sentinel, so callers can tell it from the epoch
  // mismatch below, which is a plain message.
  if (QB_TRY(CreationRevoked(*parts_.Journal, ctx, operation_id))) return ErrPermissionEpoch;
  auto loaded = deployment::LoadGameDeployment(*parts_.Journal, ctx, operation_id);
  if (!loaded || !loaded->found) return Errorf("deployment record %s is unreadable", operation_id);
  const std::string host = QB_TRY(parts_.HostID(ctx));
  auto snapshots = QB_TRY(CurrentSnapshots(*parts_.Journal, ctx, host));
  const std::uint64_t recorded = loaded->record.PermissionEpoch;
  const std::uint64_t signed_epoch = snapshots.first.PermissionEpoch;
  // The zero test is needed because 0 against a signed 0 would otherwise count as a match.
  // Recorded 3 against signed 4 is refused as moved from 3 to 4.
  if (recorded == 0 || recorded != signed_epoch) {
    return Errorf("permission epoch moved from %d to %d", recorded, signed_epoch);
  }
  return {};
}

Error deploymentActivationGuards::VerifyReleaseAuthorized(const Context& ctx, std::string_view instance_id,
                                                          std::string_view release_id) {
  if (parts_.Facts == nullptr) return Error::New("distribution facts resolver is unavailable");
  QB_CHECK(parts_.Facts->ResolveAuthorization(ctx, release_id));
  if (parts_.Bindings == nullptr) return {};
  auto open = QB_TRY(deployment::ActiveGameDeploymentForInstance(*parts_.Journal, ctx, instance_id));
  // The binding concerns only the instance's open deployment of this very release; in other cases
  // the authorization above suffices.
  if (!open.found || open.record.ReleaseID != release_id) return {};
  auto [release, policy] = QB_TRY(parts_.Facts->ResolveGameRelease(ctx, release_id));
  (void)release;
  const std::string& platform = open.record.PlatformID;
  if (!policy.ProviderConfig.Steam() ||
      (platform != hostplatform::kPlatformWindowsAMD64 && platform != hostplatform::kPlatformUbuntuAMD64)) {
    return {};
  }
  auto binding = QB_TRY(parts_.Bindings->ResolveSteamBootstrapBinding(ctx, open.record.OperationID));
  // The binding was looked up by operation ID alone, so its instance and release are compared
  // before it is saved.
  if (binding.Record.InstanceID != instance_id || binding.Record.GameReleaseID != release_id) {
    return deployment::ErrDeploymentTargetMismatch;
  }
  QB_CHECK(parts_.Bindings->SaveSteamBootstrapBinding(ctx, binding.SignedBytes));
  auto package = QB_TRY(parts_.Facts->ResolveToolPackage(ctx, binding.Record.SelectedPackageID));
  QB_CHECK(distribution::SteamBootstrapFilename(package));
  return {};
}

Error deploymentActivationGuards::VerifySpaceBudget(const Context& ctx, std::string_view instance_id) {
  runtime::ResourcePolicy policy;
  {
    // The policy is copied out so that the lock is not held while the layout is resolved and the
    // disk measured.
    sync::MutexLock lock(mu_);
    auto it = budgets_.find(instance_id);
    if (it == budgets_.end()) return Error::New("space budget was not registered for this deployment");
    policy = it->second;
  }
  const InstanceDirectories dirs = QB_TRY(parts_.Layout(ctx, instance_id));
  if (parts_.Native == nullptr) return Error::New("volume capacity is not measurable");
  auto measured = parts_.Native->MeasureCapacity(ctx, dirs);
  // An incomplete measurement counts as none, so AdmitDisk never judges partial figures.
  if (!measured || !measured->Complete) return Error::New("volume capacity is not measurable");
  return policy.AdmitDisk(*measured);
}

Error deploymentActivationGuards::VerifyProcessStopped(const Context& ctx, std::string_view instance_id) {
  runtime::JournalStateStore store(*parts_.Journal);
  auto state = store.RuntimeState(ctx, instance_id);
  if (!state) {
    // No runtime record means no process was persisted, which counts as stopped; other read errors
    // refuse.
    if (Is(state.error(), ErrRecordNotFound)) return {};
    return state.error();
  }
  // Goes by the stored record and does not probe the system, so activation stays refused until the
  // record's process is cleared.
  if (state->Process) return Error::New("instance still has a persisted process");
  return {};
}

}  // namespace qb::gamehost::execution::deploy
