/*
 * Carries an instance's mods through a game update. The mod state decides whether the release is
 * staged in a mod stage; the mods' install files are then copied into it, protected roots are
 * sealed, everything is checked again before the switch, and the protection is rebound to the
 * sealed digest afterwards. The steps share no memory: a preserve marker and a seal checkpoint in
 * the journal, both keyed by the operation, connect them and let a repeated step recognise its own
 * work. Without a bound mod stage, the later steps have little or nothing to do.
 */
#include "gamehost/execution/deploy/deployment_mods.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "base/crypto/sha256.h"
#include "base/encoding/bytes.h"
#include "base/sqlite/sqlite.h"
#include "base/time/clock.h"
#include "gamehost/data/backup/node_operations.h"
#include "gamehost/deploy/deployment/content_proof.h"
#include "gamehost/deploy/deployment/errors.h"
#include "gamehost/deploy/deployment/volume.h"
#include "gamehost/execution/deploy/deployment_plan.h"
#include "gamehost/deploy/deployment/deployment_resources.h"
#include "gamehost/execution/process/game_update_routines.h"
#include "gamehost/execution/modstorage/mod_instance_storage.h"
#include "gamehost/running/lifecycle/start_failure.h"
#include "gamehost/deploy/deployment/localactivity.h"
#include "gamehost/nodestate/runtime/failure.h"
#include "gamehost/nodestate/runtime/paths.h"
#include "modmanager/domain/errors.h"
#include "modmanager/persistence/journal/journal.h"

namespace qb::gamehost::execution::deploy {

namespace mports = modmanager::ports;
using deployment::ErrModCandidateUnverified;
using deployment::ErrModRootProtected;
using deployment::GameDeploymentRecord;

namespace {

// Validate returns an error, so the negation reads as "no complaint".
bool validModID(std::string_view id) { return !modmanager::domain::ID(std::string(id)).Validate(); }

std::string joinedPath(const std::string& parent, const std::string& name) {
  return runtime::CleanPath(parent + "/" + name);
}

// Builds a row that is SUCCEEDED from the start, because it records a fact instead of tracking
// running work. Its request digest is taken over the payload itself.
NodeOperationRecord checkpointRow(std::string_view operation_id, const std::string& payload, Time now) {
  NodeOperationRecord row;
  row.Component = std::string(deployment::kModCarryComponent);
  row.OperationID = std::string(operation_id);
  row.RequestSHA256 = crypto::Sha256Sum(payload);
  row.State = "SUCCEEDED";
  row.Payload = encoding::Bytes(payload.begin(), payload.end());
  row.UpdatedAt = now;
  row.RowRevision = 1;
  return row;
}

std::string payloadText(const NodeOperationRecord& row) { return std::string(row.Payload.begin(), row.Payload.end()); }

// Marker and seal rows share one component and end in the same operation token, so the prefix is
// what tells them apart.
std::string markerID(std::string_view operation_id) {
  return std::string(deployment::kModPreserveMarkerPrefix) + modUpdateToken(operation_id);
}
std::string sealID(std::string_view operation_id) {
  return std::string(deployment::kModRootSealPrefix) + modUpdateToken(operation_id);
}

}  // namespace

// Lists the paths that no mod file may claim. Layout paths are relative to the install and get its
// prefix, so a mutable root "Saved" becomes "install/Saved"; the installation layout's paths are
// taken as they stand. Staging and the switch check both use this list.
std::vector<std::string> modProtectedPaths(const gameDeploymentPlan& plan) {
  std::vector<std::string> out;
  for (const std::string& p : plan.layout.MutableRoots) out.push_back("install/" + p);
  for (const std::string& p : plan.layout.RequiredEntrypoints) out.push_back("install/" + p);
  for (const std::string& p : plan.installationLayout.SaveRoots) out.push_back(p);
  for (const std::string& p : plan.installationLayout.LogRoots) out.push_back(p);
  for (const adapter::ConfigBinding& b : plan.installationLayout.ConfigBindings) out.push_back(b.TargetRelativePath);
  // The render profiles come from the loaded adapter's manifest, so a plan without one contributes
  // none.
  if (plan.loaded) {
    for (const auto& profile : plan.loaded->verifiedManifest().ConfigRenderProfiles) {
      out.push_back(profile.TargetRelativePath);
    }
  }
  return out;
}

// Asks the provider anew on each call and gives null when there is no provider, so callers must
// test the result.
std::shared_ptr<ModLifecycleJournal> GameDeploymentMods::journal() const {
  return parts_.Mods ? parts_.Mods().Journal : nullptr;
}

// Returns a copy, with empty functions when no parts are configured. Callers therefore test each
// function before they call it.
ModGameUpdateParts GameDeploymentMods::gameUpdate() const {
  std::shared_ptr<const ModGameUpdateParts> parts = parts_.Mods ? parts_.Mods().GameUpdate : nullptr;
  return parts ? *parts : ModGameUpdateParts{};
}

// ---- which set, which stage

Result<std::optional<ModSet>> GameDeploymentMods::gameDeploymentMods(const Context& ctx, const Command& command,
                                                                     const gameDeploymentPlan& plan,
                                                                     const beforeProofCheck& before) {
  // An instance the mod manager cannot name has no mod state to guard.
  const std::shared_ptr<ModLifecycleJournal> mods = journal();
  if (mods == nullptr || !validModID(command.TargetID)) return std::optional<ModSet>{};
  // The native mod lifecycle is not part of deployments, so a native
  // preparation refuses.
  QB_CHECK(ModLifecycleGuards{mods, false, parts_.Journal}.checkModMaintenance(ctx, command.TargetID));
  // Protection counts separately from the mods themselves: protected roots keep the instance on
  // the guarded path even when no set is recorded or the set is empty.
  const bool protectedRoots = QB_TRY(mods->LocalProtectionRequired(ctx, command.TargetID));
  ModSet set;
  // A missing set ends the question only if the roots are unprotected. Any other read error is
  // passed on, since it says nothing about whether mods exist.
  if (Result<ModSet> actual = mods->Actual(ctx, command.TargetID); actual) {
    set = std::move(*actual);
  } else if (!Is(actual.error(), modmanager::journal::ErrNotFound)) {
    return Fail(actual.error());
  } else if (!protectedRoots) {
    return std::optional<ModSet>{};
  }
  if (!protectedRoots && set.Items.empty() && set.Files.empty()) return std::optional<ModSet>{};
  const ModGameUpdateParts update = gameUpdate();
  // Mods are carried only through an instance update, and only for a consistent set that names
  // this very instance. Everything else that reaches this point is refused rather than deployed
  // without its mods.
  if (command.Type != CommandType::UpdateInstance || !update.Authorization || !update.Files ||
      set.InstanceID.String() != command.TargetID || set.Consistency != "CONSISTENT") {
    return Fail(ErrModCandidateUnverified);
  }
  // Both functions are demanded up front although the fingerprint is needed only after the switch.
  // Otherwise the install could be switched and its protection could then not be rebound.
  if (protectedRoots && (!update.Platform.SealLocalRoot || !update.Platform.FingerprintLocalRoot)) {
    return Fail(ErrModRootProtected);
  }
  // The caller's extra check sees the set only after the checks above and before authorization is
  // asked; checkModSwitch passes its verification of the staged candidate in here.
  if (before) QB_CHECK(before(set));
  if (!set.Items.empty()) {
    if (Error err = update.Authorization(ctx, command, plan.release, set)) return Fail(Join(ErrModCandidateUnverified, err));
  }
  return std::optional<ModSet>(std::move(set));
}

// Returns the parent folder and the stage name, or two empty strings when the instance needs no
// mod stage. It needs only the record and the current mod state, not a plan, which lets the
// discard find the stage again.
Result<std::pair<std::string, std::string>> GameDeploymentMods::modGameStage(const Context& ctx,
                                                                             const GameDeploymentRecord& record) {
  using stage = std::pair<std::string, std::string>;
  const std::shared_ptr<ModLifecycleJournal> mods = journal();
  if (mods == nullptr || !validModID(record.InstanceID)) return stage{};
  const bool protectedRoots = QB_TRY(mods->LocalProtectionRequired(ctx, record.InstanceID));
  Result<ModSet> actual = mods->Actual(ctx, record.InstanceID);
  if (!actual && !Is(actual.error(), modmanager::journal::ErrNotFound)) return Fail(actual.error());
  // Not found is the only failure that gets this far, so a failed read can count as empty here.
  const bool empty = !actual || (actual->Items.empty() && actual->Files.empty());
  if (!protectedRoots && empty) return stage{};
  const ModGameUpdatePlatform platform = gameUpdate().Platform;
  // The operation ID becomes part of a folder name, so it has to be a valid ID first.
  if (!platform.StageParent || !validModID(record.OperationID)) return Fail(ErrModRootProtected);
  std::string parent = QB_TRY(platform.StageParent(ctx, record.InstanceID));
  if (!runtime::CanonicalAbsolute(parent)) {
    return Fail(Errorf("%w: mod stage parent %s is not a clean absolute path", deployment::modCapabilityUnavailable(),
                       parent));
  }
  return stage{parent, std::string(deployment::kModStagePrefix) + record.OperationID};
}

// Writes the stage into the plan, where the later steps look for it; an empty parent there means
// that no mod stage is in use.
Error GameDeploymentMods::bindModGameStage(const Context& ctx, gameDeploymentPlan& plan,
                                           const GameDeploymentRecord& record) {
  auto [parent, name] = QB_TRY(modGameStage(ctx, record));
  if (!parent.empty()) {
    // A rename works only within one volume, so a stage on another volume than the install is
    // refused before anything is staged.
    if (Error err = deployment::verifySameVolume(parent, plan.directories.Install)) {
      return Join(ErrModRootProtected, err);
    }
  }
  plan.modStageParent = parent;
  plan.modStageName = name;
  return {};
}

Result<GameDeploymentMods::resolvedRoots> GameDeploymentMods::modGameDeploymentRoots(const Context& ctx,
                                                                                     const gameDeploymentPlan& plan,
                                                                                     std::string_view instance_id) {
  if (!parts_.PrivatePaths) {
    return Fail(Errorf("%w: the instance's private mod paths are unknown", deployment::modCapabilityUnavailable()));
  }
  // Install and config come from the plan, the temporary, journal and identity paths from the
  // provider. Callers get them as one set, so sealing and fingerprinting work on the same roots.
  ModPrivatePaths paths = QB_TRY(parts_.PrivatePaths(ctx, instance_id, plan.directories));
  resolvedRoots out;
  out.roots.Install = plan.directories.Install;
  out.roots.Config = plan.directories.Config;
  out.roots.Temporary = paths.Temporary;
  out.roots.Journal = paths.Journal;
  out.roots.Identities = std::move(paths.Identities);
  const std::shared_ptr<ModLifecycleJournal> mods = journal();
  if (mods == nullptr) return out;
  out.protectedRoots = QB_TRY(mods->LocalProtectionRequired(ctx, std::string(instance_id)));
  // Mutable roots are worked out for protected instances only; for others the field stays empty.
  if (out.protectedRoots) out.roots.Mutable = QB_TRY(modMutableRoots(plan.installationLayout));
  return out;
}

// ---- the preserve at verification

Result<fs::Dir> GameDeploymentMods::heldStage(const Context& ctx, std::string_view instance_id,
                                              const std::string& path) const {
  // Without the held root the path is not opened by name instead; the step is refused.
  if (!parts_.StorageRoot) {
    return Fail(Errorf("%w: the held root of the instance's storage is required", deployment::modCapabilityUnavailable()));
  }
  const fs::Dir root = QB_TRY(parts_.StorageRoot(ctx, instance_id));
  return deployment::openDeploymentTree(root, path);
}

// Ties the instance, the release, the digest of the mod set and the identity of the stage
// directory into one text. A marker written for another set or another directory then no longer
// compares equal.
Result<std::string> GameDeploymentMods::preservePayload(
                                                        const GameDeploymentRecord& record, const ModSet& set,
                                                        const fs::Dir& staging) {
  const std::string digest = QB_TRY(deployment::modSetDigest(set));
  const std::string identity = QB_TRY(gameUpdateDirectoryIdentity(staging));
  return deployment::modPreservePayload(record.InstanceID, record.ReleaseID, digest, identity);
}

// Fills the verified stage with the mods' install files. The order matters: check for conflicts,
// save the marker, measure the space, copy, then seal. A repeat that finds its own marker skips
// the conflict scan, as mod files already in the stage may be its own copies.
Error GameDeploymentMods::stageGameDeploymentMods(const Context& ctx, const gameDeploymentPlan& plan,
                                                  const GameDeploymentRecord& record) {
  if (!plan.modSet) return {};
  const ModSet& set = *plan.modSet;
  QB_CHECK(deployment::protectModTargets(modProtectedPaths(plan), set));
  if (plan.modStageParent.empty()) {
    return Errorf("%w: no mod stage is bound", deployment::modCapabilityUnavailable());
  }
  const std::string staging = stagingDir(plan);
  QB_CHECK(runtime::ValidateManagedPath(plan.modStageParent, staging));
  // Held from the storage root's anchor to the last copy: the game's
  // account writes the temporary folder the stage lies in.
  fs::Dir candidate = QB_TRY(heldStage(ctx, record.InstanceID, staging));
  const std::string payload = QB_TRY(preservePayload(record, set, candidate));
  const std::string marker = markerID(record.OperationID);

  Result<NodeOperationRecord> found = NodeOperation(parts_.Journal, ctx, deployment::kModCarryComponent, marker);
  if (!found) {
    if (!Is(found.error(), ErrRecordNotFound)) return found.error();
    for (const deployment::ModOwnedFile& file : set.Files) {
      if (file.Root != "INSTALL") continue;
      const fs::RelPath rel = QB_TRY(fs::RelPath::Parse(file.RelativePath.String()));
      Result<fs::FileInfo> there = candidate.Lstat(rel);
      // Only a clear "not found" counts as free. An existing entry and a failed lookup are both
      // refused, so the copy does not replace a file of the release.
      if (there || !Is(there.error(), fs::ErrNotFound)) {
        return Errorf("%w: the new release already holds %s", deployment::modFileConflict(),
                      file.RelativePath.String());
      }
      QB_CHECK(deployment::validateCandidateModPath(candidate, file.RelativePath.String()));
    }
    // Saved before the first copy. If it came later, a run interrupted while copying would find
    // its own files on the next attempt and report them as a conflict.
    QB_CHECK(SaveNodeOperation(parts_.Journal, ctx, nullptr, checkpointRow(marker, payload, parts_.Clock->Now())));
  } else if (found->State != "SUCCEEDED" || payloadText(*found) != payload) {
    // The set or the stage directory changed since the marker was written, so files already copied
    // may not belong to the present set.
    return Errorf("%w: the preserve marker names another set or stage", deployment::modPlanStale());
  }

  runtime::InstanceIdentity identity = QB_TRY(parts_.Native->PrepareIdentity(ctx, record.InstanceID));
  // Mod files are handled under the instance's own unprivileged identity; a privileged one, or
  // that of another instance, is refused.
  if (identity.Privileged || identity.InstanceID != record.InstanceID) {
    return Errorf("%w: the instance identity is unfit for mod files", deployment::modCapabilityUnavailable());
  }
  resolvedRoots resolved = QB_TRY(modGameDeploymentRoots(ctx, plan, record.InstanceID));
  const ModManagementFileFactory files = gameUpdate().Files;
  if (!files) return Errorf("%w: no mod file factory", deployment::modCapabilityUnavailable());
  Result<ModManagementFileSet> opened = files(ctx, resolved.roots, identity);
  // A factory that succeeds but delivers no files is treated like one that failed.
  if (!opened || !opened->Files) {
    return Join(deployment::modCapabilityUnavailable(), opened ? Error{} : opened.error());
  }
  mports::InstanceFiles& source = *opened->Files;

  // The size already in the stage goes into the resource policy, so that the estimate rests on
  // what is really there.
  const std::int64_t staged = QB_TRY(deployment::walkDeploymentTree(ctx, candidate, staging, {}, nullptr));
  deployment::DeploymentResourceInputs inputs{.Release = &plan.release,
                                  .Bootstrap = plan.bootstrap ? &*plan.bootstrap : nullptr,
                                  .BootstrapTool = plan.bootstrap ? &plan.bootstrapTool : nullptr,
                                  .Adapter = plan.loaded.get(),
                                  .Desired = &plan.instance,
                                  .Paths = plan.paths()};
  runtime::ResourcePolicy policy = QB_TRY(deployment::resourcePolicyForPayload(inputs, staging, staged));
  Result<runtime::CapacityMeasurement> measured = parts_.Native->MeasureCapacity(ctx, plan.paths());
  // An incomplete measurement is a failure; its numbers must not be taken for free space.
  if (!measured || !measured->Complete) {
    return runtime::NewFailure(runtime::kDiskMeasurementUnavailable, "measure_capacity",
                               measured ? Error{} : measured.error());
  }
  QB_CHECK(policy.AdmitDisk(*measured));
  const std::uint64_t reserve = QB_TRY(policy.RequiredDiskBytes(measured->DiskTotalBytes));
  // The reserve stays untouched by the copies: 20 GiB free with a reserve of 5 GiB leaves 15 GiB
  // for mods. With 4 GiB free the budget is 0, where a plain unsigned subtraction would wrap to a
  // huge number.
  std::uint64_t budget = measured->DiskFreeBytes > reserve ? measured->DiskFreeBytes - reserve : 0;

  const modmanager::domain::Decimal limit = QB_TRY(modmanager::domain::NewDecimal(deployment::kMaxCarriedModFileBytes));
  for (const deployment::ModOwnedFile& file : set.Files) {
    if (file.Root == "INSTALL") {
      // Checked again right before the copy, because a repeated run skipped the scan above and the
      // folder may have changed since.
      QB_CHECK(deployment::validateCandidateModPath(candidate, file.RelativePath.String()));
      const std::uint64_t copied = QB_TRY(deployment::copyCandidateModFile(ctx, candidate, source, file, budget));
      localactivity::Report(ctx);
      // Limited to what is left, so a copy larger than the remaining budget ends at 0 and does not
      // wrap.
      budget -= std::min(budget, copied);
      continue;
    }
    // Files outside the install stay where they are. Mutable ones may differ from their recorded
    // digest and are skipped; the others are read, up to the size limit, and compared with it.
    if (file.Mutable) continue;
    std::unique_ptr<mports::ReadCloser> reader =
        QB_TRY(source.Read(ctx, {mports::RootName(file.Root), file.RelativePath}, limit));
    QB_CHECK(deployment::verifyCandidateModBytes(ctx, std::move(reader), file.SHA256.String()));
  }
  // Sealing comes last because every copy changes the stage. The empty tool ID makes this the seal
  // that writes the checkpoint.
  if (resolved.protectedRoots) return sealModGameDeployment(ctx, plan, record, resolved.roots, identity, "");
  return {};
}

// ---- the switch, the seal, the rebinding

Error GameDeploymentMods::verifyModSwitch(const Context& ctx, const gameDeploymentPlan& plan,
                                          const GameDeploymentRecord& record, const ModSet& set) {
  // Repeats the path check at the switch, since the set handed in was read again and may differ
  // from the one that was staged.
  QB_CHECK(deployment::protectModTargets(modProtectedPaths(plan), set));
  const fs::Dir staging = QB_TRY(heldStage(ctx, record.InstanceID, stagingDir(plan)));
  const std::string payload = QB_TRY(preservePayload(record, set, staging));
  Result<NodeOperationRecord> found =
      NodeOperation(parts_.Journal, ctx, deployment::kModCarryComponent, markerID(record.OperationID));
  // The payload is computed afresh from the current set and stage, so a change to either since
  // staging shows up as a difference from the marker.
  if (!found || found->State != "SUCCEEDED" || payloadText(*found) != payload) {
    return Join(deployment::modPlanStale(), found ? Error{} : found.error());
  }
  // Starts as a refusal that both branches replace.
  Result<deployment::contentProof> proof = Fail(deployment::ErrGameDeploymentIdentityMismatch);
  // A Steam stage is proven through its app ID and required entrypoints, other stages by the
  // general content proof. It has to be the same kind of proof that was recorded, or the digests
  // cannot agree.
  if (plan.policy.ProviderConfig.Steam()) {
    proof = deployment::steamStagingContentProof(ctx, staging, stagingDir(plan), plan.release.UpstreamIdentity.AppID,
                                                 plan.layout.RequiredEntrypoints, nullptr);
  } else {
    proof = deployment::stagingContentProofWorkers(ctx, staging, stagingDir(plan), deployment::kContentProofWorkers,
                                                   nullptr);
  }
  // A record without a proof is refused as well, so an unverified candidate cannot match by being
  // empty.
  if (!proof || record.ContentProofSHA256.empty() || proof->proof != record.ContentProofSHA256) {
    return Join(Errorf("%w: the candidate changed after it was verified", deployment::modFileConflict()),
                proof ? Error{} : proof.error());
  }
  return {};
}

Error GameDeploymentMods::checkModSwitch(const Context& ctx, const Command& command, const gameDeploymentPlan& plan,
                                         const GameDeploymentRecord& record) {
  // Runs for every deployment, including those without a mod stage.
  QB_CHECK(checkLegacyModGameReplacement(ctx, *parts_.Journal, record.InstanceID));
  if (plan.modStageParent.empty()) return {};
  // Goes through the whole selection again instead of relying on plan.modSet, so maintenance,
  // protection and authorization are judged as they stand at the switch.
  std::optional<ModSet> set = QB_TRY(gameDeploymentMods(
      ctx, command, plan, [&](const ModSet& s) { return verifyModSwitch(ctx, plan, record, s); }));
  // A mod stage was bound, so there were mods or protected roots earlier. If nothing is left to
  // guard now, the state changed in between and the switch is refused.
  if (!set) return ErrModCandidateUnverified;
  return {};
}

// Seals the roots together with the stage and obtains their new digest. The protection store keeps
// the old digest here; only rebindModGameDeployment moves it on. An empty tool ID marks the seal
// that ends staging, a filled one the seal after the SteamCMD tool has finished.
Error GameDeploymentMods::sealModGameDeployment(const Context& ctx, const gameDeploymentPlan& plan,
                                                const GameDeploymentRecord& record, const ModManagementRoots& roots,
                                                const runtime::InstanceIdentity& identity,
                                                const std::string& finished_tool_sid) {
  const std::shared_ptr<ModLifecycleJournal> mods = journal();
  ModLocalProtectionStore* store = mods ? mods->LocalProtection() : nullptr;
  const ModGameUpdatePlatform platform = gameUpdate().Platform;
  if (store == nullptr || !platform.SealLocalRoot) return ErrModRootProtected;
  Result<std::string> current = store->LocalProtectionRoots(ctx, record.InstanceID);
  if (!current) return Join(ErrModRootProtected, current.error());
  Result<std::string> sealed =
      platform.SealLocalRoot(ctx, roots, stagingDir(plan), identity, *current, finished_tool_sid);
  if (!sealed) return Join(ErrModRootProtected, sealed.error());
  // The platform's answer must be a well-formed digest before it can enter the journal.
  if (Error invalid = modmanager::domain::Digest(*sealed).Validate()) return Join(ErrModRootProtected, invalid);
  if (*sealed == *current) return Errorf("%w: the seal left the roots digest unchanged", ErrModRootProtected);
  // The tool's seal leaves no checkpoint, as the mods are not yet in the stage and the digest will
  // change again.
  if (!finished_tool_sid.empty()) return {};
  // Keeps both digests, because the rebinding needs the old one as well as the new one.
  const std::string payload = QB_TRY(deployment::modSealPayload(*current, *sealed));
  return SaveNodeOperation(parts_.Journal, ctx, nullptr,
                           checkpointRow(sealID(record.OperationID), payload, parts_.Clock->Now()));
}

// Moves the protection from the old digest to the sealed one once the install has been switched.
// It requires, in this order, a recorded activation, the seal checkpoint and live roots that match
// it.
Error GameDeploymentMods::rebindModGameDeployment(const Context& ctx, const gameDeploymentPlan& plan,
                                                  const GameDeploymentRecord& record,
                                                  const runtime::InstanceIdentity& identity) {
  const std::shared_ptr<ModLifecycleJournal> mods = journal();
  if (plan.modStageParent.empty() || mods == nullptr) return {};
  resolvedRoots resolved = QB_TRY(modGameDeploymentRoots(ctx, plan, record.InstanceID));
  if (!resolved.protectedRoots) return {};
  ModLocalProtectionStore* store = mods->LocalProtection();
  const ModGameUpdatePlatform platform = gameUpdate().Platform;
  if (store == nullptr || !platform.FingerprintLocalRoot) return ErrModRootProtected;
  // Activation is read from the journal, as the record passed in may date from before the switch.
  Result<deployment::LoadedGameDeployment> loaded =
      deployment::LoadGameDeployment(*parts_.Journal, ctx, record.OperationID);
  if (!loaded || !loaded->found || !loaded->record.Activated) {
    return Join(Errorf("%w: the deployment has not switched the install", ErrModRootProtected),
                loaded ? Error{} : loaded.error());
  }
  Result<NodeOperationRecord> seal =
      NodeOperation(parts_.Journal, ctx, deployment::kModCarryComponent, sealID(record.OperationID));
  if (!seal || seal->State != "SUCCEEDED") return Join(ErrModRootProtected, seal ? Error{} : seal.error());
  Result<std::pair<std::string, std::string>> digests = deployment::decodeModSealPayload(payloadText(*seal));
  if (!digests) return Join(ErrModRootProtected, digests.error());
  Result<std::string> live = platform.FingerprintLocalRoot(ctx, resolved.roots, identity);
  // If the checkpoint says A to B, the live roots must show B. Should they still show A, or
  // anything else, the store is left alone.
  if (!live || *live != digests->second) {
    return Join(Errorf("%w: the live roots do not show the sealed digest", ErrModRootProtected),
                live ? Error{} : live.error());
  }
  return store->RebindLocalProtection(ctx, record.InstanceID, digests->first, digests->second);
}

// ---- the discard of a deployment that never activated

std::pair<bool, Error> GameDeploymentMods::discardUnactivatedGameStages(const Context& ctx,
                                                                        const GameDeploymentRecord& record,
                                                                        const std::string& staging_parent) {
  // The returned flag is true only when the discard was carried out; false without an error means
  // that there was nothing to discard.
  Result<std::pair<std::string, std::string>> mod = modGameStage(ctx, record);
  if (!mod) return {false, mod.error()};
  // Without a mod stage the ordinary one is used, which is named after the release: parent
  // "/srv/staging" and release "rel-1" give "/srv/staging/rel-1". If either part is missing, no
  // path can be formed.
  if (mod->first.empty()) {
    if (staging_parent.empty() || record.ReleaseID.empty()) return {false, {}};
    Error err = parts_.Activator->DiscardUnactivatedStaging(ctx, record.OperationID,
                                                            joinedPath(staging_parent, record.ReleaseID));
    return {!err, err};
  }
  const std::string stage = joinedPath(mod->first, mod->second);
  Result<InstanceDirectories> dirs = parts_.Layout(ctx, record.InstanceID);
  if (!dirs) return {false, dirs.error()};
  // The mod stage is named after the operation and lies elsewhere, so the activator is also given
  // the install directory.
  if (Error err = parts_.Activator->discardUnactivatedStaging(ctx, record.OperationID, stage, dirs->Install)) {
    return {false, err};
  }
  if (!parts_.StorageRoot) {
    return {false, Error::New("clear the mod tool stage: the held root of the instance's storage is required")};
  }
  Result<fs::Dir> root = parts_.StorageRoot(ctx, record.InstanceID);
  if (!root) return {false, root.error()};
  // The tool stage in the temporary folder belongs to the same operation, so success is reported
  // only after it has been cleared too.
  if (Error err = deployment::clearModSteamStage(*root, dirs->Temporary, record.OperationID)) return {false, err};
  return {true, {}};
}

// ---- the SteamCMD tool stage's seal

Error GameDeploymentMods::sealModSteamToolStage(const Context& ctx, const gameDeploymentPlan& plan,
                                                const GameDeploymentRecord& record,
                                                const runtime::InstanceIdentity& tool) {
  // The tool's ID must not be empty: sealModGameDeployment takes an empty one for the seal that
  // ends staging and would write the checkpoint too early.
  if (tool.Privileged || tool.InstanceID != "qb-tool-steamcmd" || tool.OpaqueID.empty() || !platform().SealLocalRoot) {
    return Errorf("%w: the staging seal names no unprivileged SteamCMD tool", ErrModRootProtected);
  }
  // The roots belong to the instance, so the seal is made for the instance's identity; the tool
  // appears only as the one that has finished.
  Result<runtime::InstanceIdentity> identity = parts_.Native->PrepareIdentity(ctx, record.InstanceID);
  if (!identity || identity->Privileged || identity->InstanceID != record.InstanceID) {
    return Join(ErrModRootProtected, identity ? Error{} : identity.error());
  }
  Result<resolvedRoots> resolved = modGameDeploymentRoots(ctx, plan, record.InstanceID);
  // Unlike staging, which merely skips the seal, this step is an error for unprotected roots,
  // because there is nothing it could seal.
  if (!resolved || !resolved->protectedRoots) return Join(ErrModRootProtected, resolved ? Error{} : resolved.error());
  return sealModGameDeployment(ctx, plan, record, resolved->roots, *identity, tool.OpaqueID);
}

}  // namespace qb::gamehost::execution::deploy
