#include "gamehost/execution/process/install_routines.h"

#include <charconv>
#include <filesystem>

#include "base/crypto/unique_secret.h"
#include "base/fs/fs.h"
#include "gamehost/adapter/errors.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/config/active_config.h"
#include "gamehost/running/configrender/render.h"
#include "gamehost/nodestate/config/secrets.h"
#include "gamehost/protocol/control/envelope.h"
#include "gamehost/deploy/deployment/errors.h"
#include "gamehost/deploy/deployment/installed_state.h"
#include "gamehost/deploy/deployment/results.h"
#include "gamehost/execution/core/results.h"
#include "gamehost/running/lifecycle/start_failure.h"
#include "gamehost/running/primitive/archive.h"

namespace qb::gamehost::execution {

namespace {

using lifecycle::ErrActionComposition;
using lifecycle::ErrInstancePathsInvalid;
using lifecycle::ErrStartDesiredState;

bool installAction(const adapter::Action& a) {
  return a.As<adapter::DistributionAction>() || a.As<adapter::ArchiveAction>() || a.As<adapter::ConfigRenderAction>();
}

// Overwrites the validated secret texts before the call returns, on every
// path; the opened envelopes are SecretBytes, which wipe themselves.
struct PlaintextWipe {
  adapter::ValidatedConfig* validated;
  ~PlaintextWipe() {
    for (auto& [id, text] : validated->SecretValues) crypto::Wipe(text);
  }
};

}  // namespace

runtime::PrepareRequest instancePrepareRequest(std::string_view instance_id, const runtime::InstancePaths& paths,
                                               const InstanceResourcePolicy& rp, std::uint16_t base_port,
                                               std::vector<runtime::PortRequirement> requirements,
                                               bool install_tree_by_layout) {
  return runtime::PrepareRequest{.InstanceID = std::string(instance_id),
                                 .Paths = paths,
                                 .Policy = {.PolicyRevision = rp.PolicyRevision,
                                            .MemoryBytes = rp.MemoryLimitBytes,
                                            .CPUWeight = rp.CPUWeight,
                                            .CPUCapMilli = rp.CPULimitMillicores,
                                            .DiskReserveBytes = rp.DiskReserveBytes,
                                            .DiskReservePercent = rp.DiskReservePercent,
                                            .RestartOnHostBoot = rp.RestartOnHostBoot,
                                            .EstimateRevision = rp.EstimateRevision,
                                            .PendingDiskCommitmentBytes = rp.PendingDiskCommitmentBytes},
                                 .BasePort = base_port,
                                 .PortRequirements = std::move(requirements),
                                 .InstallTreeByLayout = install_tree_by_layout};
}

CommandResult installDeniedResult(const Clock& clock, const Error& cause, const Command& command) {
  if (std::optional<CommandResult> runtime = runtimeFailureResult(clock, cause, command)) return *runtime;
  for (const Error* refusal : {&deployment::ErrDeploymentTargetMismatch, &deployment::ErrDeploymentRecordDrift,
                               &deployment::ErrDeploymentPlatformMismatch,
                               &deployment::ErrDeploymentUnsupportedProvider}) {
    if (Is(cause, *refusal)) {
      return deployment::deploymentFailedCodeResult(deployment::deploymentErrorCode(cause), command, clock.Now());
    }
  }
  if (Is(cause, ErrDistributionSource)) {
    return stableResult(clock, command, 3, 5, "DISTRIBUTION_SOURCE_UNAVAILABLE", false);
  }
  if (std::optional<ConfigRefusal> refusal = ConfigRefusalOf(cause)) {
    return stableResult(clock, command, 3, refusal->category, refusal->code, false);
  }
  struct Row {
    const Error* cause;
    std::string_view code;
    ErrorCategory category;
  };
  static const Row kRows[] = {
      {&ErrPortLeaseMismatch, "PORT_LEASE_MISMATCH", 3},
      {&ErrActionComposition, "ACTION_COMPOSITION_UNAVAILABLE", 5},
      {&adapter::ErrRecipeInvalid, "ACTION_COMPOSITION_UNAVAILABLE", 5},
      {&ErrPrimitiveUnavailable, "ACTION_COMPOSITION_UNAVAILABLE", 5},
      {&ErrStartDesiredState, "DESIRED_STATE_CONFLICT", 3},
      {&ErrConfigRenderFailed, "CONFIG_RENDER_FAILED", 7},
      {&ErrInstancePathsInvalid, "INSTANCE_PATHS_UNAVAILABLE", 7},
      {&ErrDistributionFetch, "DISTRIBUTION_FETCH_FAILED", 7},
      {&ErrDistributionIntegrity, "DISTRIBUTION_INTEGRITY_FAILED", 7},
      {&ErrPublisherSignature, "PUBLISHER_SIGNATURE_INVALID", 7},
      {&ErrArchiveUnsafe, "ARCHIVE_ENTRY_UNSAFE", 1},
      {&ErrArchiveFailed, "ARCHIVE_EXTRACT_FAILED", 7},
  };
  for (const Row& row : kRows) {
    if (Is(cause, *row.cause)) return stableResult(clock, command, 3, row.category, row.code, false);
  }
  return stableResult(clock, command, 3, 7, "INSTALL_EXECUTION_FAILED", false);
}

namespace {

// The plan's actions and rollback actions when both hold only actions the
// install runtimes carry; what names the recipe in the refusals.
Result<std::pair<std::vector<adapter::Action>, std::vector<adapter::Action>>> recipeActions(
    std::string_view what, const std::vector<adapter::Action>& actions, const std::vector<adapter::Action>& rollback,
    bool (*carried)(const adapter::Action&)) {
  std::vector<adapter::Action> run;
  for (const adapter::Action& a : actions) {
    if (!carried(a)) return Fail(Errorf("%w: step %q uses an unavailable primitive", ErrActionComposition, a.StepID()));
    run.push_back(a);
  }
  if (run.empty()) return Fail(Errorf("%w: %s plan declares no actions", ErrActionComposition, std::string(what)));
  std::vector<adapter::Action> undo;
  for (const adapter::Action& a : rollback) {
    if (!carried(a)) return Fail(Errorf("%w: step %q uses an unavailable primitive", ErrActionComposition, a.StepID()));
    undo.push_back(a);
  }
  return std::pair{std::move(run), std::move(undo)};
}

bool fileAction(const adapter::Action& a) {
  return a.As<adapter::DistributionAction>() || a.As<adapter::ArchiveAction>();
}

class recipeFileRuntime final : public RecipeFileRuntime {
 public:
  recipeFileRuntime(std::shared_ptr<const http::Client> client, std::unique_ptr<DistributionRuntime> distribution,
                    std::unique_ptr<ArchiveRuntime> archive)
      : client_(std::move(client)),
        distribution_(std::move(distribution)),
        archive_(std::move(archive)),
        primitives_(nullptr, distribution_.get(), archive_.get()),
        executor_(primitives_) {}
  const PrimitiveExecutor& executor() const override { return executor_; }

 private:
  std::shared_ptr<const http::Client> client_;  // borrowed by the distribution runtime
  std::unique_ptr<DistributionRuntime> distribution_;
  std::unique_ptr<ArchiveRuntime> archive_;
  LocalPrimitiveRuntime primitives_;
  PrimitiveExecutor executor_;
};

}  // namespace

Result<std::pair<std::vector<adapter::Action>, std::vector<adapter::Action>>> installPlanActions(
    adapter::RecipeKind kind, const std::vector<adapter::Action>& actions,
    const std::vector<adapter::Action>& rollback) {
  if (kind != adapter::RecipeInstall) return Fail(Errorf("%w: plan is not an install recipe", ErrActionComposition));
  return recipeActions("install", actions, rollback, installAction);
}

Result<std::pair<std::vector<adapter::Action>, std::vector<adapter::Action>>> updatePlan(const adapter::Loaded& loaded) {
  Result<adapter::Plan> plan = loaded.BuildPlan({.Recipe = adapter::RecipeUpdate});
  if (!plan) return Fail(Join(ErrActionComposition, plan.error()));
  if (plan->Recipe != adapter::RecipeUpdate) {
    return Fail(Join(ErrActionComposition, Error::New("plan is not an update recipe")));
  }
  return recipeActions("update", plan->Actions, plan->RollbackActions, fileAction);
}

Result<std::unique_ptr<RecipeFileRuntime>> NewRecipeFileRuntime(ArtifactSourceResolver* sources,
                                                                std::shared_ptr<const http::Client> client,
                                                                const runtime::InstancePaths& paths,
                                                                std::function<Result<fs::Dir>(const Context&)> open_root,
                                                                const Clock* clock) {
  Result<std::shared_ptr<const http::Client>> chosen = orDefaultArtifactClient(std::move(client));
  if (!chosen) return Fail(Join(ErrAdapterUnavailable, chosen.error()));
  Result<std::unique_ptr<DistributionRuntime>> distribution =
      DistributionRuntime::New(sources, chosen->get(), paths, open_root, clock);
  if (!distribution) return Fail(Join(ErrAdapterUnavailable, distribution.error()));
  if (Error err = runtime::ValidateManagedPath(paths.Root, paths.Temporary)) return Fail(Join(ErrAdapterUnavailable, err));
  Result<std::unique_ptr<ArchiveRuntime>> archive = ArchiveRuntime::New(paths, std::move(open_root));
  if (!archive) return Fail(Join(ErrAdapterUnavailable, archive.error()));
  return std::unique_ptr<RecipeFileRuntime>(
      std::make_unique<recipeFileRuntime>(std::move(*chosen), std::move(*distribution), std::move(*archive)));
}

Error runInstallActions(const Context& command, const Clock& clock, const PrimitiveExecutor& executor,
                        const std::vector<adapter::Action>& actions, const std::vector<adapter::Action>& rollback) {
  auto [ctx, stop] = WithTimeout(command, kRecipeRunDeadline, clock);
  struct stopper {
    CancelFunc& stop;
    ~stopper() { stop(); }
  } stopAtEnd{stop};
  for (const adapter::Action& action : actions) {
    if (Error cancelled = ctx.Err()) return cancelled;
    Error err = executor.Execute(ctx, action);
    if (!err) continue;
    // Every rollback step runs, whatever the one before it did and whether
    // or not the command was cancelled meanwhile.
    std::vector<Error> undo_errors;
    for (const adapter::Action& undo : rollback) {
      if (Error u = executor.Execute(Background(), undo)) undo_errors.push_back(u);
    }
    if (undo_errors.empty()) return err;
    return Join(err, Join(undo_errors));
  }
  return {};
}

void cleanInstallStaging(const runtime::InstancePaths& paths,
                         const std::function<Result<fs::Dir>(const Context&)>& open_root) {
  // Removed beneath the temporary folder held from the instance root the
  // anchor hands out, links as links: the instance's account writes that
  // folder, and the root's parent may be a user's. A clean-up runs after a
  // cancel too, hence no command context.
  if (!open_root) return;
  Result<fs::Dir> root = open_root(Background());
  if (!root) return;
  Result<fs::Dir> temporary = OpenInstanceFolderAt(*root, paths.Root, paths.Temporary, false);
  if (!temporary) return;
  (void)temporary->RemoveAll(fs::RelPath::MustParse("distribution"));
  (void)temporary->RemoveAll(fs::RelPath::MustParse("archive"));
}

http::Options artifactClientOptions() {
  using namespace std::chrono_literals;
  http::Options o;
  o.min_tls = http::TLSVersion::kTLS12;
  o.connect_timeout = 30s;
  o.tls_handshake_timeout = 15s;
  o.response_header_timeout = 60s;
  // A mirror that sends its head and then nothing, or trickles, holds the
  // install no longer than these.
  o.idle_timeout = http::kDownloadIdleTimeout;
  o.total_timeout = http::kDownloadTotalTimeout;
  o.min_rate_bytes_per_second = http::kDownloadRateFloor;
  o.min_rate_window = http::kDownloadRateWindow;
  o.refused_addresses = http::kDownloadRefusedAddresses;
  o.identity_encoding = true;
  o.http1_only = true;
  o.use_environment_proxy = false;
  return o;
}

Result<std::shared_ptr<const http::Client>> testArtifactMirrorClient(const std::string& roots) {
  http::Options o = artifactClientOptions();
  o.root_ca_pem = roots;
  o.refused_addresses = http::DownloadRefusedAddresses(true);
  http::Client made = QB_TRY(http::Client::New(std::move(o)));
  return std::shared_ptr<const http::Client>(std::make_shared<http::Client>(std::move(made)));
}

Result<std::shared_ptr<const http::Client>> orDefaultArtifactClient(std::shared_ptr<const http::Client> client) {
  if (client != nullptr) return client;
  http::Client made = QB_TRY(http::Client::New(artifactClientOptions()));
  return std::shared_ptr<const http::Client>(std::make_shared<http::Client>(std::move(made)));
}

Result<CommandResult> executeInstall(const Context& ctx, const InstallInputs& in, Execution& execution,
                                     const Command& command, const ApplyConfigPayload& payload) {
  const Clock& clock = *in.Clock;
  auto deny = [&](const Error& cause) { return installDeniedResult(clock, cause, command); };
  std::optional<std::uint64_t> parsed = ParseConfigRevision(payload.ConfigRevision);
  if (!parsed) return deny(ErrConfigRevisionMismatch);
  const std::uint64_t revision = *parsed;
  Result<InstalledCredentialPair> pair = LoadInstalledCredentialPair(in.Journal, ctx);
  if (!pair) return deny(ErrConfigStoreUnavailable);
  Result<AdapterSource::Loaded> loaded = in.Loader->LoadForInstall(ctx, pair->HostID, command.TargetID);
  if (!loaded) return deny(loaded.error());
  const adapter::Loaded& adapter = loaded->first;
  const DesiredInstance& desired = loaded->second;
  if (desired.State == DesiredDeleted) return deny(ErrStartDesiredState);
  if (revision != desired.ConfigRevision) return deny(ErrConfigRevisionMismatch);
  if (adapter.verifiedManifest().ConfigurationSchema.SchemaRevision != payload.AdapterSchemaRevision) {
    return deny(ErrConfigSchemaMismatch);
  }
  ConfigValues values;
  adapter::ValidatedConfig validated;
  PlaintextWipe wipe{&validated};
  if (Error err = DecodePayloadConfig(payload, in.Open, values)) return deny(err);
  {
    adapter::ConfigInput input{.KnownValues = values.Known, .AdvancedValues = values.Advanced, .SecretValues = {}};
    for (const auto& [id, secret] : values.Secrets) input.SecretValues.emplace(id, std::string(secret.text()));
    Result<adapter::ValidatedConfig> checked = adapter.ValidateConfig(input);
    for (auto& [id, text] : input.SecretValues) crypto::Wipe(text);
    if (!checked) return deny(Join(ErrConfigValidationFailed, checked.error()));
    validated = std::move(*checked);
  }
  Result<adapter::Plan> plan = adapter.BuildPlan({.Recipe = adapter::RecipeInstall, .Config = validated});
  if (!plan) return deny(Join(ErrActionComposition, plan.error()));
  auto actions = installPlanActions(plan->Recipe, plan->Actions, plan->RollbackActions);
  if (!actions) return deny(actions.error());
  Result<PortPlan> ports = PortBundlePlan(desired.PortLeases);
  if (!ports) return deny(ports.error());

  runtime::PrepareRequest prepare = instancePrepareRequest(command.TargetID, in.Paths, desired.ResourcePolicy,
                                                           ports->BasePort, ports->Requirements, false);
  if (Result<runtime::PreparedInstance> prepared = in.Supervisor.Prepare(ctx, prepare); !prepared) {
    return deny(prepared.error());
  }

  auto [config, secrets] = ActiveConfigOf(command, payload, revision, desired.AdapterRevision, clock.Now());
  if (Error err = ApplyActiveConfig(in.Journal, ctx, config, secrets)) {
    return deny(Join(ErrConfigStoreUnavailable, err));
  }

  Result<ConfigRenderRuntime> render = NewConfigRenderRuntime(in.Paths, in.OpenRoot);
  if (!render) return deny(Join(ErrConfigRenderFailed, render.error()));
  Result<std::shared_ptr<const http::Client>> client = orDefaultArtifactClient(in.Client);
  if (!client) return deny(Join(ErrAdapterUnavailable, client.error()));
  Result<std::unique_ptr<DistributionRuntime>> distribution =
      DistributionRuntime::New(in.Sources, client->get(), in.Paths, in.OpenRoot, in.Clock);
  if (!distribution) return deny(Join(ErrAdapterUnavailable, distribution.error()));
  if (Error err = runtime::ValidateManagedPath(in.Paths.Root, in.Paths.Temporary)) {
    return deny(Join(ErrAdapterUnavailable, err));
  }
  Result<std::unique_ptr<ArchiveRuntime>> archive = ArchiveRuntime::New(in.Paths, in.OpenRoot);
  if (!archive) return deny(Join(ErrAdapterUnavailable, archive.error()));
  LocalPrimitiveRuntime primitives(&*render, distribution->get(), archive->get());
  PrimitiveExecutor executor(primitives);
  if (Error err = runInstallActions(ctx, clock, executor, actions->first, actions->second)) {
    cleanInstallStaging(in.Paths, in.OpenRoot);
    return deny(err);
  }

  QB_CHECK(deployment::SaveInstalledState(in.Journal, ctx,
                                          {.InstanceID = command.TargetID,
                                           .InstalledAdapterRevision = desired.AdapterRevision,
                                           .UpdatedAt = clock.Now()}));
  ActualChange next = QB_TRY(nextActualWithInstanceState(ctx, in.Journal, command, ActualStopped));
  return completeActual(ctx, clock, execution, command, next);
}

}  // namespace qb::gamehost::execution
