/*
 * Joins the file side and the process side of one native application behind the coordinator's
 * Runtime port. Plain operations go straight to one side. Observe goes through observeWith, which
 * gives observeLoop a pass made of observeRun and the deployment check, while InspectAfterStop
 * makes a single pass over the files and does not ask for a process. Both start from observe(),
 * which gathers the file facts. BindProcess must have stored a process before a run can be
 * observed.
 */
#include "desktop/service/localmods/local_mod_native_run.h"

#include "modmanager/domain/errors.h"

namespace qb::desktop::service {

namespace {

using modmanager::domain::CodeCapabilityUnavailable;
using modmanager::domain::CodePlanStale;
using modmanager::domain::CodeRecoveryRequired;
using modmanager::executor::native::Observation;
namespace palworld = modmanager::executor::native::palworld;

}  // namespace

// The argument has been moved from, so the scope is filled from parts_. Process is dereferenced
// without a check, which is why construction goes through New.
localModNativeRun::localModNativeRun(NativeRunParts parts) : parts_(std::move(parts)) {
  scope_.Logger = parts_.Logger;
  scope_.InstanceID = parts_.Process->binding().InstanceID.String();
  scope_.ApplicationID = parts_.Process->binding().ApplicationID.String();
}

Result<std::unique_ptr<localModNativeRun>> localModNativeRun::New(NativeRunParts parts) {
  if (!parts.Files || !parts.Process || parts.Plans == nullptr || !parts.ReadManaged || parts.clock == nullptr) {
    return Fail(CodeCapabilityUnavailable.AsError());
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<localModNativeRun>(new localModNativeRun(std::move(parts)));
}

Error localModNativeRun::BindProcess(const Context& ctx, const modmanager::domain::Decimal& run_generation) {
  return parts_.Process->BindProcess(ctx, run_generation);
}

Error localModNativeRun::ConfirmStopped(const Context& ctx) { return parts_.Process->ConfirmStopped(ctx); }

Error localModNativeRun::StopAndConfirm(const Context& ctx) { return parts_.Process->StopAndConfirm(ctx); }

Error localModNativeRun::Grant(const Context& ctx) { return parts_.Files->Grant(ctx); }

Error localModNativeRun::RevokeAfterStop(const Context& ctx) { return parts_.Files->RevokeAfterStop(ctx); }

Result<modmanager::journal::NativeInventory> localModNativeRun::Restore(const Context& ctx) {
  return parts_.Files->Restore(ctx);
}

Error localModNativeRun::SyncEnablement(const Context& ctx) { return parts_.Files->SyncEnablement(ctx); }

Error localModNativeRun::observe(const Context& ctx, Observation& out) {
  // Starts from an empty value, so that a repeated pass does not carry files or health flags over
  // from an earlier one.
  out = Observation{};
  out.Active = parts_.Active;
  out.Preserved = parts_.Preserved;
  out.Retired = parts_.Retired;
  NativeObservation seen;
  // The error is held until the facts have been moved over, so that a failed pass still shows
  // which files were seen.
  Error err = parts_.Files->Observe(ctx, seen);
  for (const auto& file : seen.Files) out.Outputs.Files.push_back({file.Path, file.Size, file.SHA256});
  out.Outputs.Controls = std::move(seen.Controls);
  out.Inventory = std::move(seen.Inventory);
  out.Packages = std::move(seen.Packages);
  return err;
}

Error localModNativeRun::freshEvidence(const Context& ctx, const gamehost::runtime::ProcessHandle& handle) {
  NativeEvidenceSources sources;
  sources.ReadProcessConsole = parts_.ReadProcessConsole;
  sources.VerifyModule = [this](const Context& c, const gamehost::runtime::ProcessHandle& h) {
    return parts_.Process->verifyModule(c, h);
  };
  // Reads the frozen plan from the journal when it is asked for, and passes on a failed read
  // instead of an empty plan.
  sources.Plan = [this](const Context& c) -> Result<modmanager::managedpaths::NativePermissionPlan> {
    auto record = QB_TRY(parts_.Plans->NativePermissions(c, parts_.Process->binding()));
    return std::move(record.Plan);
  };
  sources.ReadInstall = [this](const Context& c, const modmanager::ports::ManagedPath& path, std::int64_t maximum) {
    return parts_.Files->files().Read(c, path, maximum);
  };
  sources.ReadManaged = parts_.ReadManaged;
  // The qualifier is needed: inside the class the plain name finds this member function and not
  // the free one.
  return service::freshEvidence(ctx, sources, parts_.Active, parts_.Policy, handle);
}

// Goes from cheap facts to live proof: files, bound process, run number, identity, load evidence,
// then the deployment records. The first failure ends the pass with the health flags unset, while
// the files found so far stay in out.
Error localModNativeRun::observeRun(const Context& ctx, const modmanager::domain::Decimal& run_generation,
                                    Observation& out) {
  QB_CHECK(observe(ctx, out));
  auto bound = parts_.Process->process(ctx);
  if (!bound) return Join(CodeRecoveryRequired.AsError(), bound.error());
  // The lookup succeeded but nothing is bound. A run under observation must have a process, so
  // this too is a recovery case.
  if (!*bound) return CodeRecoveryRequired.AsError();
  const auto& handle = **bound;
  auto command = parts_.Process->host().Record(ctx, parts_.Process->binding().StartCommandID);
  if (!command) return Join(CodePlanStale.AsError(), command.error());
  auto run = run_generation.Uint64();
  // The run generation is the sequence of the start command: with sequence 7, generation 7 passes
  // and 8 is stale. A decimal that does not convert to 64 bits is stale as well.
  if (!run || command->Command.Sequence != *run) return CodePlanStale.AsError();
  QB_CHECK(parts_.Process->verifyIdentity(ctx, handle));
  QB_CHECK(freshEvidence(ctx, handle));
  auto record = QB_TRY(parts_.Plans->NativePermissions(ctx, parts_.Process->binding()));
  // Holds just the targets that existed before the run, so a missing key means "was not there" and
  // no empty digest has to stand for it.
  std::map<std::string, modmanager::domain::Digest> before;
  for (const auto& snapshot : record.Plan.Snapshots) {
    if (snapshot.Before.Exists) before[snapshot.Target.Relative.String()] = snapshot.Before.SHA256;
  }
  QB_CHECK(palworld::CheckDeploymentRecords(parts_.Active, parts_.ActiveIntents, out.Outputs, before));
  out.RunGeneration = run_generation;
  // Set last, after the checks above have passed, so one flag cannot be true without the others.
  out.Healthy = out.IdentityVerified = out.RuntimeVerified = true;
  return {};
}

std::pair<Observation, Error> localModNativeRun::observeWith(const Context& ctx,
                                                             const modmanager::domain::Decimal& run_generation,
                                                             Duration interval, Duration budget) {
  return observeLoop(ctx, *parts_.clock, scope_, interval, budget, [&](const Context& c, Observation& out) -> Error {
    // The deployment check needs the outputs that observeRun fills, so it comes second and judges
    // the same pass.
    QB_CHECK(observeRun(c, run_generation, out));
    return palworld::CheckDeployment(out.Active, out.Preserved, out.Retired, out.Outputs);
  });
}

Result<Observation> localModNativeRun::Observe(const Context& ctx, const modmanager::domain::Decimal& run_generation) {
  auto [seen, err] = observeWith(ctx, run_generation, kNativeObserveInterval, kNativeConflictBudget);
  if (err) return Fail(err);
  // A structured binding is not moved implicitly on return, so the move is written out to spare a
  // copy.
  return std::move(seen);
}

Result<Observation> localModNativeRun::InspectAfterStop(const Context& ctx) {
  Observation out;
  Error err = observe(ctx, out);
  // Runs just when the facts could be read. A failure of either step is then logged once, below,
  // and returned.
  if (!err) err = palworld::CheckDeployment(out.Active, out.Preserved, out.Retired, out.Outputs);
  if (err) {
    logMutableDiagnostic(scope_, "after_stop", err);
    return Fail(err);
  }
  return out;
}

}  // namespace qb::desktop::service
