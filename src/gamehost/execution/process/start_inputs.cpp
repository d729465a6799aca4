// The resolution of a start's inputs: the signed adapter and desired
// instance, the installation check, the active configuration with its
// sealed secrets opened only for the schema check, the port plan and the
// split of the adapter's start recipe. Nothing here writes.
#include <cstring>
#include <string>
#include <vector>

#include "base/crypto/unique_secret.h"
#include "gamehost/adapter/errors.h"
#include "gamehost/adapter/game_kinds.h"
#include "gamehost/nodestate/config/active_config.h"
#include "gamehost/deploy/deployment/deployment_journal.h"
#include "gamehost/deploy/deployment/installation.h"
#include "gamehost/deploy/deployment/installed_state.h"
#include "gamehost/execution/process/native_ark_mods.h"
#include "gamehost/execution/process/config_routines.h"
#include "gamehost/execution/process/start_inputs.h"
#include "gamehost/execution/process/stop_profile.h"
#include "gamehost/running/lifecycle/start_failure.h"
#include "gamehost/mods/modchannel/mod_journal.h"
#include "gamehost/nodestate/node/node_identity.h"
#include "gamehost/adapter/distribution/tool_errors.h"

namespace qb::gamehost::execution {

using lifecycle::ErrActionComposition;
using lifecycle::ErrInstallNotReady;
using lifecycle::ErrModRecoveryRequired;
using lifecycle::ErrNativeModInstaller;
using lifecycle::ErrNativeModInstallerMissing;
using lifecycle::ErrStartDesiredState;

namespace {

// A mod change of the instance that was begun and not finished: an item
// operation still prepared, or an update batch still applying or rolling
// back. The mod runtime that would finish it is not part of this node, so
// such an instance is not started until it is recovered.
Result<bool> pendingModMutation(const Context& ctx, Journal& journal, std::string_view instance_id) {
  // A failed query is passed on as an error and does not count as 0, so a journal that cannot be
  // read is not taken for one without pending changes.
  return journal.With(ctx, [&](RuntimeStatement& db) -> Result<bool> {
    std::int64_t items = QB_TRY((db.QueryOne<std::int64_t>(
        "SELECT count(*) FROM mod_item_operations WHERE instance_id = ? AND phase = 'PREPARED'", instance_id)));
    std::int64_t batches = QB_TRY((db.QueryOne<std::int64_t>(
        "SELECT count(*) FROM mod_update_batches WHERE instance_id = ? AND phase IN ('APPLYING','ROLLING_BACK')",
        instance_id)));
    return items > 0 || batches > 0;
  });
}

// Overwrites a text's bytes before it goes.
void wipe(std::string& text) { crypto::Wipe(text); }

// Every secret plaintext of one resolution, wiped on every return.
struct secretPlaintexts {
  // Keeps the opened secrets alive until the resolution ends, since `input` holds copies of their
  // text.
  std::vector<crypto::SecretBytes> buffers;
  // Both pointers lead to locals of the resolving function. Those have to be declared before this
  // object: locals go in reverse order, so they still exist when the destructor walks their maps.
  // A null pointer is skipped.
  adapter::ConfigInput* input = nullptr;
  adapter::ValidatedConfig* validated = nullptr;
  // A std::string releases its memory without clearing it, so the texts in both maps are
  // overwritten here, also when the resolution ends early with an error.
  ~secretPlaintexts() {
    if (input != nullptr) {
      for (auto& [id, text] : input->SecretValues) wipe(text);
    }
    if (validated != nullptr) {
      for (auto& [id, text] : validated->SecretValues) wipe(text);
    }
  }
};

bool contains(const std::vector<std::string>& list, std::string_view value) {
  for (const std::string& v : list) {
    if (v == value) return true;
  }
  return false;
}

// What a start reads for each native mod installer kind: the mods the
// instance's configuration asks it to install.
struct nativeModStart {
  std::string_view Kind;
  // Gets the known values after validation. An error from it ends the resolution, so a start with
  // an unreadable mod list does not go ahead.
  Result<std::vector<std::string>> (*ModIDs)(const adapter::ConfigValues& values);
};

// One row for each installer kind a start can serve. A profile that declares a kind without a row
// here is refused with ErrNativeModInstaller.
constexpr nativeModStart kNativeModStarts[] = {
    {adapter::nativemods::kARKSteamWorkshop, nativeARKModIDs},
};

// Null for an unknown kind. The row belongs to a constant table, so the pointer stays valid.
const nativeModStart* nativeModStartOf(std::string_view kind) {
  for (const nativeModStart& row : kNativeModStarts) {
    if (row.Kind == kind) return &row;
  }
  return nullptr;
}

}  // namespace

// Walks the recipe once in its order. A render, a START, a CHECK_ALIVE and a health query give one
// entry in renders, the process, and two entries in postStart in that order; with the health query
// ahead of START the same steps are refused. An action of another type is an error and is not
// skipped, since a start that left out a step would not be the one the adapter declared.
Result<StartPlan> StartPlanActions(const adapter::Plan& plan) {
  if (plan.Recipe != adapter::RecipeStart) return Fail(Errorf("%w: plan is not a start recipe", ErrActionComposition));
  StartPlan out;
  // Set at the START step. It carries three rules: checks come after the start, there is no second
  // start, and a plan without one fails at the end.
  bool started = false;
  for (const adapter::Action& action : plan.Actions) {
    if (const auto* render = action.As<adapter::ConfigRenderAction>()) {
      out.renders.push_back(*render);
    } else if (action.As<adapter::HealthQueryAction>() != nullptr) {
      if (!started) {
        return Fail(Errorf("%w: health step %q precedes the process start", ErrActionComposition, action.StepID()));
      }
      out.postStart.push_back(action);
    } else if (const auto* process = action.As<adapter::ProcessAction>()) {
      if (process->Operation == "START") {
        // A second START is refused here; otherwise it would silently replace the first.
        if (started) return Fail(Errorf("%w: process action is not a single start", ErrActionComposition));
        out.process = *process;
        started = true;
      } else if (process->Operation == "CHECK_ALIVE") {
        if (!started) {
          return Fail(Errorf("%w: alive check %q precedes the process start", ErrActionComposition, action.StepID()));
        }
        out.postStart.push_back(action);
      } else {
        return Fail(Errorf("%w: process action %q is unavailable in a start plan", ErrActionComposition,
                           process->Operation));
      }
    } else {
      return Fail(Errorf("%w: step %q uses an unavailable primitive", ErrActionComposition, action.StepID()));
    }
  }
  // Also catches an empty plan and one made of renders alone.
  if (!started) return Fail(Errorf("%w: start plan declares no process action", ErrActionComposition));
  return out;
}

Error VerifyStartInstallation(const Context& ctx, Journal& journal, std::string_view deployment_id,
                              const DesiredInstance& desired) {
  // Without an installation target the journal is not consulted: a plain start may go on, but one
  // that names a deployment is refused, as there is no target it could belong to.
  if (!desired.InstallationTarget) return deployment_id.empty() ? Error() : ErrInstallNotReady;
  const GameDeploymentTarget& target = *desired.InstallationTarget;
  deployment::LoadedInstallationFact fact =
      QB_TRY(deployment::LoadGameInstallationFact(journal, ctx, desired.InstanceID));
  // Holds for both kinds of start: the instance must have a recorded installation, in the ready
  // state, of exactly the release now desired. A newer desired release therefore blocks the start
  // until it is installed.
  if (!fact.found || fact.fact.State != deployment::kInstallationReady ||
      fact.fact.InstalledReleaseID != target.GameReleaseID) {
    return ErrInstallNotReady;
  }
  deployment::LoadedGameDeployment open =
      QB_TRY(deployment::ActiveGameDeploymentForInstance(journal, ctx, desired.InstanceID));
  // The two kinds part here. A plain start needs the instance free of open deployments, because
  // such a deployment is still at work on it; a start made by a deployment needs that very one to
  // be open, and goes on to the comparison below.
  if (deployment_id.empty()) return open.found ? ErrInstallNotReady : Error();
  const deployment::GameDeploymentRecord& d = open.record;
  // The deployment, the installation fact and the desired target have to tell the same story:
  // operation, release, source revision, profile, game and content proof. The proof must also be
  // non-empty, or two missing ones would compare as equal. open.found comes first, since the
  // record has no meaning without it. The phase has to be one in which a deployment starts its
  // server.
  const bool matches =
      open.found && d.OperationID == deployment_id && d.RequiresStart && d.Activated && d.ReceiptRecorded &&
      d.ReleaseID == fact.fact.InstalledReleaseID && d.SourceRevision == static_cast<std::int64_t>(target.SourceRevision) &&
      fact.fact.LastOperationID == deployment_id && fact.fact.ProfileID == target.ProfileID &&
      fact.fact.GameID == d.GameID && !fact.fact.ContentProofSHA256.empty() &&
      fact.fact.ContentProofSHA256 == d.ContentProofSHA256 && (d.Phase == "STARTING" || d.Phase == "VERIFYING_HEALTH");
  if (!matches) return ErrInstallNotReady;
  // The record compared above is a single one. A second open deployment of the instance could
  // still change its files, so it refuses the start too.
  if (QB_TRY(deployment::HasOtherActiveGameDeployment(journal, ctx, desired.InstanceID, deployment_id))) {
    return ErrInstallNotReady;
  }
  return {};
}

Result<StartInputs> ResolveStartInputsForDeployment(const Context& ctx, Journal& journal,
                                                    ConfigAdapterLoader& loader, const ActiveSecretOpener& opener,
                                                    std::string_view instance_id, bool require_running,
                                                    std::string_view deployment_id) {
  // Comes before the configuration is loaded and the secrets are opened, so an instance with an
  // unfinished change is turned away without a plaintext being made. A journal failure is joined
  // to ErrConfigStoreUnavailable, which keeps it apart from ErrModRecoveryRequired.
  Result<bool> pending = pendingModMutation(ctx, journal, instance_id);
  if (!pending) return Fail(Join(ErrConfigStoreUnavailable, pending.error()));
  if (*pending) return Fail(ErrModRecoveryRequired);
  // An adapter-recipe game update still running (or interrupted) owns the
  // game files until it finishes or rolls back. A pending signed deployment
  // is an open deployment of the instance, which the installation check
  // refuses for a start no deployment makes.
  Result<bool> updating = deployment::HasPendingGameUpdate(journal, ctx, instance_id, "");
  if (!updating) return Fail(Join(ErrConfigStoreUnavailable, updating.error()));
  if (*updating) return Fail(ErrModRecoveryRequired);
  return ResolveStartInputsWithDeployment(ctx, journal, loader, opener, instance_id, require_running, deployment_id);
}

Result<StartInputs> ResolveStartInputsWithDeployment(const Context& ctx, Journal& journal,
                                                     ConfigAdapterLoader& loader, const ActiveSecretOpener& opener,
                                                     std::string_view instance_id, bool require_running,
                                                     std::string_view deployment_id) {
  // Passes no mod states, so they are read from the journal. This entry does not look for pending
  // mod changes or game updates; ResolveStartInputsForDeployment does that before it calls here,
  // and a direct caller has to have settled it.
  return ResolveStartInputsWithModStates(ctx, journal, loader, opener, instance_id, require_running, std::nullopt,
                                         deployment_id);
}

Result<StartInputs> ResolveStartInputsWithModStates(const Context& ctx, Journal& journal,
                                                    ConfigAdapterLoader& loader, const ActiveSecretOpener& opener,
                                                    std::string_view instance_id, bool require_running,
                                                    const std::optional<std::vector<ModState>>& prior,
                                                    std::string_view deployment_id) {
  Result<InstalledCredentialPair> pair = LoadInstalledCredentialPair(journal, ctx);
  if (!pair) return Fail(Join(ErrConfigStoreUnavailable, pair.error()));
  AdapterSource::Loaded loaded = QB_TRY(loader.LoadForInstance(ctx, pair->HostID, instance_id));
  const adapter::Manifest& manifest = loaded.first.verifiedManifest();
  const DesiredInstance& desired = loaded.second;
  if (require_running && desired.State != DesiredRunning) return Fail(ErrStartDesiredState);
  // Placed before the active configuration is read, so an instance that is not properly installed
  // is refused before its secrets are opened.
  QB_CHECK(VerifyStartInstallation(ctx, journal, deployment_id, desired));

  Result<LoadedActiveConfig> active = LoadActiveConfig(journal, ctx, instance_id);
  if (!active) return Fail(Join(ErrConfigStoreUnavailable, active.error()));
  if (!active->Found) return Fail(ErrActiveConfigMissing);
  // The stored configuration must be the desired revision and made for the desired adapter.
  // Otherwise the server would start with values from an earlier state.
  if (active->Config.ConfigRevision != desired.ConfigRevision ||
      active->Config.AdapterRevision != desired.AdapterRevision) {
    return Fail(ErrConfigRevisionMismatch);
  }
  // The adapter may match while the stored values follow another schema revision, so this is
  // compared on its own against the manifest.
  if (active->Config.SchemaRevision != manifest.ConfigurationSchema.SchemaRevision) {
    return Fail(ErrConfigSchemaMismatch);
  }
  adapter::ConfigInput input;
  adapter::ValidatedConfig validated;
  // Declared after `input` and `validated`, whose addresses it keeps, and before the first secret
  // is opened. From here on each return wipes what has been filled in so far.
  secretPlaintexts plaintexts{.buffers = {}, .input = &input, .validated = &validated};
  {
    auto known = DecodeConfigValues(active->Config.KnownValuesJSON);
    if (!known) return Fail(ErrConfigRevisionMismatch);
    auto advanced = DecodeConfigValues(active->Config.AdvancedValuesJSON);
    if (!advanced) return Fail(ErrConfigRevisionMismatch);
    input.KnownValues = std::move(*known);
    input.AdvancedValues = std::move(*advanced);
  }
  for (const ActiveSecret& secret : active->Secrets) {
    // Asked for inside the loop, so an instance without secrets can be resolved without an opener.
    if (!opener) return Fail(ErrSecretUnsealFailed);
    Result<crypto::SecretBytes> plain = opener(secret);
    if (!plain) return Fail(Join(ErrSecretUnsealFailed, plain.error()));
    // The map needs a std::string, so a second copy of the plaintext arises here. The destructor
    // of `plaintexts` wipes this one; the buffer itself is kept in the line below.
    input.SecretValues.insert_or_assign(secret.FieldID, std::string(plain->text()));
    plaintexts.buffers.push_back(std::move(*plain));
  }
  // The enabled mods reach the game through the configuration fields their
  // profiles bind, validated with the rest of the values.
  {
    // States handed in by the caller are used as they are, even an empty list, and then the
    // journal is not asked.
    std::vector<ModState> states = prior ? *prior : QB_TRY(ModStates(journal, ctx, instance_id));
    // Has to come before ValidateConfig, so that the mod values written into KnownValues pass the
    // same schema check as the rest.
    QB_CHECK(modchannel::ApplyModLoadValues(manifest, states, &input.KnownValues));
  }
  Result<adapter::ValidatedConfig> checked = loaded.first.ValidateConfig(input);
  if (!checked) return Fail(Join(ErrConfigValidationFailed, checked.error()));
  // Moved into the object that `plaintexts` already points to, so the secret texts of the checked
  // configuration are wiped as well.
  validated = std::move(*checked);

  PortPlan ports = QB_TRY(StartPortPlan(desired.PortLeases, loaded.first));

  adapter::PlanInput plan_input;
  plan_input.Recipe = adapter::RecipeStart;
  // A copy with secret texts of its own, which `plaintexts` does not reach; they are wiped
  // separately after the plan is built.
  plan_input.Config = validated;
  for (const auto& [id, port] : ports.Assignments) {
    // The join port of a lease is its listen port on this node.
    plan_input.Ports[id] = adapter::PortAssignment{port, port};
  }
  // Replaces the join port where a lease states one. With an assigned port of 7777 the entry
  // starts as 7777 for both; a lease with join port 27000 makes it listen on 7777 and be joined at
  // 27000, and a join port of 0 leaves 7777. A lease finds its entry by purpose and protocol
  // together.
  for (const DesiredControlPortLease& lease : desired.PortLeases) {
    for (const adapter::PortEntry& entry : manifest.PortBundle) {
      if (entry.Purpose == lease.PurposeKey && entry.Protocol == lease.Protocol && lease.JoinPort != 0) {
        plan_input.Ports[entry.PortID].JoinPort = lease.JoinPort;
      }
    }
  }
  plan_input.MemoryLimitBytes = desired.ResourcePolicy.MemoryLimitBytes;
  // For an instance with an installation target, each license that a render mapping names as its
  // source is set as accepted in the plan. Without a target the map stays empty.
  if (desired.InstallationTarget) {
    for (const adapter::ConfigRenderProfile& profile : manifest.ConfigRenderProfiles) {
      for (const adapter::ConfigRenderMapping& mapping : profile.Mappings) {
        if (mapping.LicenseAcceptanceSource) plan_input.AcceptedLicenses[mapping.LicenseAcceptanceSource->LicenseID] = true;
      }
    }
  }
  Result<adapter::Plan> plan = loaded.first.BuildPlan(plan_input);
  // Runs before the result is looked at, so the copy is wiped when the plan fails, too.
  for (auto& [id, text] : plan_input.Config.SecretValues) wipe(text);
  if (!plan) return Fail(Join(ErrActionComposition, plan.error()));
  StartPlan split = QB_TRY(StartPlanActions(*plan));

  StartInputs in{.loaded = loaded.first, .instance = desired};
  in.assignments = ports.Assignments;
  in.base = ports.BasePort;
  in.requirements = ports.Requirements;
  in.renders = std::move(split.renders);
  in.postStart = std::move(split.postStart);
  in.process = std::move(split.process);
  in.stopProfile = manifest.StopProfile;
  // The inputs carry no secret text: a field is opened when it is needed, through the journal
  // again. The opener and the ID are copied, because the string_view may end before the inputs do;
  // the journal is held by reference and has to outlive them.
  in.secretResolver = [&journal, opener, instance = std::string(instance_id)](
                          const Context& c, std::string_view field) -> Result<crypto::SecretBytes> {
    return ResolveActiveConfigSecret(c, journal, opener, instance, field);
  };

  std::optional<adapter::InstallationProfile> profile = loaded.first.SelectedInstallationProfile();
  // A server launched with its own installer's flag from an adapter that
  // never declared the installer would install mods nobody checked.
  const adapter::NativeModInstallerKind* own = adapter::NativeModInstallerOfGame(manifest.GameID);
  // The refusal needs all four facts: the game has an installer of its own, the profile is for its
  // platform, the arguments hold its flag, and the profile declares no installer. Without the flag
  // such a server starts normally, as it will not install mods itself.
  if (own != nullptr && profile && contains(profile->PlatformIDs, own->PlatformID) &&
      contains(in.process.Argv, own->LaunchFlag) && !profile->NativeModInstaller) {
    return Fail(ErrNativeModInstallerMissing);
  }
  if (profile && profile->NativeModInstaller) {
    const nativeModStart* start = nativeModStartOf(profile->NativeModInstaller->Kind);
    if (start == nullptr) return Fail(ErrNativeModInstaller);
    // A missing field or a value that is not a bool counts as switched off.
    auto it = validated.KnownValues.find(profile->NativeModInstaller->EnabledFieldID);
    const bool* enabled = it == validated.KnownValues.end() ? nullptr : std::get_if<bool>(&it->second);
    in.nativeModEnabled = enabled != nullptr && *enabled;
    // Read whether the installer is on or off, so a malformed mod ID refuses the start in both
    // cases.
    in.nativeModIDs = QB_TRY(start->ModIDs(validated.KnownValues));
    // The server's directories are made at every start; its SteamCMD is
    // seeded by the native mod runtime of the adapter's source. A loader
    // without one still makes the directories, and refuses a switched-on
    // installer rather than leave it to run a SteamCMD nobody verified.
    const AdapterSource* source = loader.NativeModSource();
    // Runs later, when the start holds the instance root. The ID is copied for that reason, while
    // the source is a plain pointer that has to live until then; it may be null.
    in.nativeModPrepare = [source, id = std::string(instance_id)](const Context& c, const fs::Dir& root,
                                                                  const runtime::InstancePaths& paths,
                                                                  const adapter::Loaded& adapter,
                                                                  bool installer) -> Error {
      if (source != nullptr) return source->prepareNativeModRuntime(c, id, root, paths, adapter, installer);
      QB_CHECK(ensureNativeModDirectories(c, &adapter, root, paths));
      // The directories are already made when a switched-on installer is refused here. With the
      // installer off they are all that is needed.
      return installer ? tools::ErrToolsUnavailable : Error();
    };
  }
  return in;
}

}  // namespace qb::gamehost::execution
