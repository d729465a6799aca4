/*
 * Builds the signed game distribution behind a deploy road and answers for it afterwards.
 * Composition runs in stages over one shared gameDeploymentComposition: activation, then mods and
 * failure handling, then the Steam toolchain, then the pipeline. Later stages take raw pointers to
 * what earlier ones stored, so their order is fixed. Once built, the road mostly forwards to that
 * composition; without it, queries give null, false or nothing, a stop succeeds and a resume is
 * refused. Workshop tools for single instances are made on first request and cached under a mutex.
 */
#include "gamehost/execution/deploy/deployment_assembly.h"

#include "base/dialer/dialer.h"
#include "gamehost/deploy/deployment/http_provider.h"
#include "gamehost/execution/deploy/deploy_handlers.h"
#include "gamehost/execution/core/mod_file_values.h"
#include "gamehost/execution/core/workshop_values.h"
#include "gamehost/execution/process/native_ark_mods.h"
#include "gamehost/execution/process/config_routines.h"
#include "gamehost/execution/process/start_inputs.h"
#include "gamehost/deploy/steamcmd/steamcmd_mirror.h"
#include "gamehost/nodestate/hostplatform/platform_info.h"
#include "gamehost/nodestate/node/local_directory_platform.h"
#include "gamehost/running/runtime/journal_store.h"
#include "base/crypto/x25519.h"
#include "gamehost/execution/core/host_options.h"
#include "gamehost/execution/core/native_mod_tools_slot.h"

namespace qb::gamehost::execution::deploy {

// Leaves nativeModTools_ and deployments_ null, because filling them can fail and a constructor
// has no Result to return; New does both. Host, instances and safety are held by reference and
// must outlive the road.
DeployRoad::DeployRoad(Host& host, InstanceControl& instances, SafetyBackups& safety,
                       std::shared_ptr<ArtifactSourceResolver> artifact_sources)
    : host_(host), instances_(instances), safety_(safety), artifactSources_(std::move(artifact_sources)) {}

// The body runs before any member is destroyed, so the slot is emptied while deployments_ still
// exists. The slot is null when New failed before Fill succeeded, and then there is nothing to
// empty.
DeployRoad::~DeployRoad() {
  // A start in the host, which outlives this road, finds no tools of it
  // from here on; one preparing them now is waited for.
  if (nativeModTools_ != nullptr) nativeModTools_->Empty();
}

Result<std::unique_ptr<DeployRoad>> DeployRoad::New(Host& host, InstanceControl& instances, SafetyBackups& safety,
                                                    std::shared_ptr<ArtifactSourceResolver> artifact_sources,
                                                    std::shared_ptr<NativeModToolsSlot> native_mod_tools,
                                                    const Options& options) {
  if (artifact_sources == nullptr) {
    return Fail(Error::New("game host deploy road requires the artifact sources of install downloads"));
  }
  if (native_mod_tools == nullptr) return Fail(Error::New("game host deploy road requires its native mod tools' place"));
  // The constructor is private, so std::make_unique cannot call it.
  std::unique_ptr<DeployRoad> road(new DeployRoad(host, instances, safety, std::move(artifact_sources)));
  // Without GameDistribution deployments_ stays null, which the methods below read as "not
  // composed". A failed composition returns here, before the slot has been touched.
  if (options.GameDistribution) road->deployments_ = QB_TRY(road->composeGameDeployments(options));
  // Filled only after the composition, so a start reaching the road through the slot finds it
  // complete. The road keeps the slot one line later: if Fill fails, the destructor sees null and
  // does not empty a slot this road never filled.
  QB_CHECK(native_mod_tools->Fill(*road));
  road->nativeModTools_ = std::move(native_mod_tools);
  return road;
}

namespace {

// Whether the journal's store yields a process for the instance; nothing here asks the operating
// system itself. A failed load is returned as an error, not as false, so an unreadable record is
// not taken for a stopped game.
Result<bool> recordedProcessRuns(Journal& journal, const Context& ctx, std::string_view instance_id) {
  runtime::JournalStateStore store(journal);
  std::optional<runtime::RunningProcess> process = QB_TRY(store.LoadProcess(ctx, instance_id));
  return process.has_value();
}

// The callbacks several deployment parts are given, each reading the host or
// the instances as they stand when called.
auto instanceDirsOf(Host& host) {
  return [&host](const Context& ctx, std::string_view id) -> Result<InstanceDirectories> {
    return host.layout()->Instance(ctx, id);
  };
}

auto storageRootOf(Host& host) {
  return [&host](const Context& ctx, std::string_view id) -> Result<fs::Dir> {
    return host.layout()->OpenStorageRoot(ctx, id);
  };
}

auto processRunningOf(Journal* journal) {
  // The pointer is captured by value because the parameter is gone once this function returns. The
  // neighbouring callbacks may capture by reference, since their parameters are themselves
  // references to longer-lived objects.
  return [journal](const Context& ctx, std::string_view id) { return recordedProcessRuns(*journal, ctx, id); };
}

auto gracefulStopOf(InstanceControl& instances) {
  return [&instances](const Context& ctx, const Command& command) {
    return instances.GracefulStop(ctx, command.HostID, command.TargetID);
  };
}

// What every stage of the composition is made over: the road's host and
// instances, with the journal and the native adapter read once from the host.
struct compositionInputs {
  Host& host;
  InstanceControl& instances;
  Journal* journal;
  // composePipeline calls Roles() on it, so composing the deployments needs a native adapter to be
  // present.
  runtime::NativeAdapter* native;
};

// The distribution facts, the activation guards over them and the activator.
Error composeActivation(const compositionInputs& in, gameDeploymentComposition& c) {
  Host& host = in.host;
  Journal* journal = in.journal;
  // Made first: the guards below take a raw pointer to the facts, and the activator in turn takes
  // one to the guards. The composition owns all three and must outlive their use.
  c.facts = std::make_unique<DistributionGameFacts>(host.gameDistributionClient(), host.environment().GetVerifier(),
                                                    host.clock(), *journal);
  DeploymentGuardParts g;
  g.Journal = journal;
  g.Layout = instanceDirsOf(host);
  g.Native = in.native;
  g.Facts = c.facts.get();
  g.Bindings = c.facts.get();
  // Read from the installed credentials at each call, not once here, so composing needs no
  // installed pair. A load failure reaches whoever asks for the host id.
  g.HostID = [journal](const Context& ctx) -> Result<std::string> {
    InstalledCredentialPair pair = QB_TRY(LoadInstalledCredentialPair(*journal, ctx));
    return pair.HostID;
  };
  c.guards = QB_TRY(deploymentActivationGuards::New(std::move(g)));
  c.activator = QB_TRY(deployment::NewGameDeploymentActivator(
      journal, c.guards.get(), {.clock = &host.clock(), .storageRoot = storageRootOf(host)}));
  return {};
}

// The deployments' mods and the conclusion of a failed deployment.
Error composeModsAndFailure(const compositionInputs& in, gameDeploymentComposition& c) {
  Host& host = in.host;
  Journal* journal = in.journal;
  // The instance's private mod paths, anchored on the storage that holds
  // them; the mod journal and a game update's parts are mod management's,
  // read from the host as the assembly composed them.
  HostEnvironment* env = &host.environment();
  auto privatePaths = [env](const Context& ctx, std::string_view instance,
                            const InstanceDirectories& dirs) -> Result<ModPrivatePaths> {
    ModInstancePrivatePaths paths = QB_TRY(ModInstancePrivatePathsFor(ctx, *env, std::string(instance)));
    ModManagementRoots roots{dirs.Install, dirs.Config, paths.Temporary, paths.Journal, {}, {}};
    // The identities are taken out of roots only after the anchoring, and a failed anchoring
    // returns before any path is handed out.
    QB_CHECK(AnchorModManagementRoots(ctx, paths, roots));
    return ModPrivatePaths{.Temporary = paths.Temporary, .Journal = paths.Journal,
                           .Identities = std::move(roots.Identities)};
  };
  // The host is asked at each call, so mod parts it receives after this composition are still
  // seen.
  auto composedMods = [&host] {
    return DeploymentModParts{.Journal = host.modLifecycleGuards().Mods, .GameUpdate = host.modGameUpdate()};
  };
  c.mods = std::make_unique<GameDeploymentMods>(GameDeploymentModParts{.Journal = journal,
                                                                       .Activator = c.activator.get(),
                                                                       .Native = in.native,
                                                                       .Layout = instanceDirsOf(host),
                                                                       .StorageRoot = storageRootOf(host),
                                                                       .Clock = &host.clock(),
                                                                       .PrivatePaths = std::move(privatePaths),
                                                                       .Mods = std::move(composedMods)});
  // Built after the mods and the activator because it takes pointers to both; the activator comes
  // from composeActivation.
  DeploymentFailureParts f;
  f.Journal = journal;
  f.Mods = c.mods.get();
  f.Activator = c.activator.get();
  f.Clock = &host.clock();
  f.Layout = [&host] { return host.layout(); };
  f.ProcessRunning = processRunningOf(journal);
  f.GracefulStop = gracefulStopOf(in.instances);
  f.Logger = host.logger();
  c.failure = QB_TRY(DeploymentFailureConclusion::New(std::move(f)));
  return {};
}

// The SteamCMD toolchain, the deployment tools over it and the install loader.
Error composeSteamToolchain(const compositionInputs& in, const Options& options, gameDeploymentComposition& c) {
  Host& host = in.host;
  steamcmd::SteamToolchainOptions steam;
  steam.journal = in.journal;
  steam.layout = [&host] { return host.layout(); };
  steam.native = in.native;
  steam.helperExecutable = options.HelperExecutable;
  steam.platform = hostplatform::Current();
  steam.localWorkspaceAccess = true;
  // Only an absent option falls back to the built-in base; a value that is present is passed on as
  // given.
  steam.steamMirrorBase =
      options.SteamCMDArchiveMirrorBaseURL.value_or(std::string(steamcmd::buildSteamCMDArchiveMirrorBaseURL()));
  steam.logger = host.logger();
  steam.clock = &host.clock();
  // The same observation store goes to the pipeline, and DeploymentDownloadProgress reads from it.
  // Separate stores would hide one side's progress from that query.
  steam.downloads = &c.observations;
  if (options.ForTests.DeploymentArtifactRootCAPEM) {
    // A test's SteamCMD package comes from the same loopback mirror.
    steam.source.rootCAPEM = options.ForTests.DeploymentArtifactRootCAPEM;
    // Set only inside this branch, so without the test root the source keeps its default for
    // loopback addresses.
    steam.source.admitLoopbackForTests = true;
  }
  c.steam = QB_TRY(steamcmd::SteamToolchain::New(std::move(steam)));
  c.tools = c.steam->DeploymentTools();
  // Shared ownership, since workshopToolOptions hands the same marks to every tool built from it,
  // the short-lived one in CleanupInstanceWorkshopWorkspace included.
  c.workshopUnsettled = std::make_shared<toolworkspace::WorkshopUnsettledMarks>();
  c.loader = std::make_unique<AdapterSourceInstallLoader>(host.adapters());
  return {};
}

// The deployment pipeline over the parts composed before it.
Error composePipeline(const compositionInputs& in, const Options& options, gameDeploymentComposition& c) {
  Host& host = in.host;
  InstanceControl& instances = in.instances;
  Journal* journal = in.journal;
  runtime::NativeAdapter* native = in.native;
  GameDeploymentParts p;
  p.Journal = journal;
  p.Clock = &host.clock();
  p.Plan = {.Journal = journal,
            .Layout = instanceDirsOf(host),
            .Loader = c.loader.get(),
            .Facts = c.facts.get(),
            .Bindings = c.facts.get(),
            .Secrets = [&instances](std::string_view instance) { return instances.SecretOpener(instance); }};
  p.Guards = c.guards.get();
  p.Activator = c.activator.get();
  p.Failure = c.failure.get();
  deployment::HTTPProviderNetwork artifacts{.Resources = &c.downloads, .Clock = &host.clock()};
  if (options.ForTests.DeploymentArtifactRootCAPEM) {
    artifacts.RootCAPEM = options.ForTests.DeploymentArtifactRootCAPEM;
    // Replaces the provider's dialer only together with the test root. Both changes must precede
    // the move of artifacts into the provider factory below.
    artifacts.Dialer = std::make_shared<dialer::PinnedDialer>(
        dialer::PinnedDialerOptions{.lookup = {}, .admit_loopback_for_tests = true});
  }
  p.Acquisition.Providers.HTTP = deployment::HTTPProviderFactory(std::move(artifacts));
  p.Acquisition.Providers.Steam = c.steam->SteamProviderFactory();
  p.Acquisition.Tools = c.tools.get();
  p.Acquisition.StorageRoot = storageRootOf(host);
  p.InstanceRoot = [&host](const Context& ctx, std::string_view id) -> Result<fs::Dir> {
    return host.layout()->OpenInstanceRoot(ctx, id);
  };
  p.Acquisition.Logger = host.logger();
  p.Native = native;
  p.SteamEnvironment = native->Roles().SteamEnvironment;
  p.Supervisor = &host.supervisor();
  p.ProcessRunning = processRunningOf(journal);
  p.GracefulStop = gracefulStopOf(instances);
  p.Identity = [&host](const Context& ctx) { return host.environment().Identity(ctx); };
  const hostplatform::Info node = hostplatform::Current();
  p.OSFamily = node.OSFamily;
  p.Architecture = node.Architecture;
  // Runs once per requested start: the host's agreement key is fetched, an opener for this
  // instance is made from it, and the inputs are resolved through that opener. Without the key it
  // fails before any secret is opened.
  p.ResolveStart = [&host, &instances](const Context& ctx, std::string_view instance,
                                       std::string_view operation) -> Result<StartInputs> {
    crypto::X25519PrivateKey key = QB_TRY(host.hostAgreementPrivateKey(ctx));
    AdapterSourceLoader loader(host.adapters());
    ActiveSecretOpener opener = instances.SecretOpenerWithKey(key, instance);
    // A resumed start that finds its game running tells the ready observer
    // without a launch.
    StartInputs in = QB_TRY(
        ResolveStartInputsForDeployment(ctx, host.journal(), loader, opener, instance, true, operation));
    // Set after resolving, because the resolver returns a whole new StartInputs that would replace
    // anything set earlier.
    in.modStart = host.modStartSteps();
    return in;
  };
  p.LaunchStart = [&instances](const Context& ctx, std::string_view instance, StartInputs& in) {
    return instances.LaunchStartForInstance(ctx, instance, in);
  };
  p.Logger = host.logger();
  p.Downloads = &c.observations;
  p.Mods = c.mods.get();
  p.Observe = options.ForTests.DeploymentObserver;
  // The parts hold raw pointers into c and the host, so the pipeline must not outlive either.
  c.pipeline = QB_TRY(GameDeployments::New(std::move(p)));
  return {};
}

}  // namespace

Result<std::unique_ptr<gameDeploymentComposition>> DeployRoad::composeGameDeployments(const Options& options) {
  // Checked before anything is built, since the distribution facts are made over this client
  // factory.
  if (!host_.gameDistributionClient()) {
    return Fail(Error::New("signed game distribution requires the authenticated client factory of its catalog"));
  }
  // Only settings that carry Instances are checked; leaving Instances out is valid and means that
  // no instance workspaces are offered.
  if (options.WorkshopTool && options.WorkshopTool->Instances && !options.WorkshopTool->Instances->Installed()) {
    return Fail(Error::New("the Workshop instance workspaces need their folder resolver and their space reservation"));
  }
  // On the heap from the start: the stages store addresses of its members, such as &c.observations
  // and &c.downloads, and these stay valid when the unique_ptr is returned and moved into the
  // road.
  auto c = std::make_unique<gameDeploymentComposition>(host_.clock());
  const compositionInputs in{.host = host_,
                             .instances = instances_,
                             .journal = &host_.journal(),
                             .native = host_.environment().Native()};
  // Each stage reads what the ones before it left in c: the mods need the activator, the pipeline
  // needs the failure conclusion, the toolchain and the loader. The first error returns and
  // destroys what was built so far.
  QB_CHECK(composeActivation(in, *c));
  QB_CHECK(composeModsAndFailure(in, *c));
  QB_CHECK(composeSteamToolchain(in, options, *c));
  QB_CHECK(composePipeline(in, options, *c));
  if (options.WorkshopTool) {
    const WorkshopToolSettings& workshop = *options.WorkshopTool;
    // With no tools listed, workshop stays null even though the option is set. WorkshopTool then
    // gives null, while the workspace clean-up still works through a temporary tool.
    if (!workshop.Tools.empty()) {
      c->workshop = std::make_unique<toolworkspace::WorkshopTool>(
          workshopToolOptions(*c, workshop.Tools, workshop.Workspace, workshop.WorkspaceBytes));
    }
    if (workshop.Instances) {
      // No other thread can reach c yet; the lock keeps to the rule that workshopInstance is
      // touched only under workshopInstanceMu.
      sync::MutexLock lock(c->workshopInstanceMu);
      c->workshopInstance = *workshop.Instances;
    }
  }
  return c;
}

// One null check is enough: composeGameDeployments returns a composition only after every stage
// succeeded, so there is no half-built state to tell apart.
bool DeployRoad::GameDistributionReady() const { return deployments_ != nullptr; }

toolworkspace::ToolsManager* DeployRoad::Tools() {
  return deployments_ != nullptr && deployments_->steam != nullptr ? &deployments_->steam->Tools() : nullptr;
}

// The options point into deployments and the host, so a tool made from them must not outlive
// either. The maker's defaults, no workspace and zero bytes, serve the clean-up without a
// configured tool.
toolworkspace::WorkshopToolOptions DeployRoad::workshopToolOptions(gameDeploymentComposition& deployments,
                                                                 std::map<std::string, std::string> workshop_tools,
                                                                 std::string workspace, std::uint64_t workspace_bytes) {
  runtime::NativeAdapter* native = host_.environment().Native();
  DistributionGameFacts* facts = deployments.facts.get();
  toolworkspace::WorkshopToolOptions o;
  o.manager = &deployments.steam->Tools();
  o.runner = &deployments.steam->Runner();
  o.identity = [native](const Context& ctx) {
    return native->PrepareIdentity(ctx, toolworkspace::kWorkshopToolAccount);
  };
  o.resolvePackage = [facts](const Context& ctx, std::string_view digest) {
    return facts->ResolveToolPackage(ctx, digest);
  };
  o.resolveSigned = [facts](const Context& ctx, std::string_view digest) {
    return facts->ResolveWorkshopToolPackage(ctx, digest);
  };
  o.workshopTools = std::move(workshop_tools);
  o.workspace = std::move(workspace);
  o.workspaceBytes = workspace_bytes;
  o.unsettled = deployments.workshopUnsettled;
  o.clock = &host_.clock();
  return o;
}

// The offer is checked anew at each call, so a tool given once may be refused the next time. The
// check runs under Background(), out of reach of a caller's cancellation.
toolworkspace::WorkshopTool* DeployRoad::WorkshopTool() {
  if (deployments_ == nullptr || deployments_->workshop == nullptr ||
      !deployments_->workshop->Offered(Background())) {
    return nullptr;
  }
  return deployments_->workshop.get();
}

toolworkspace::WorkshopTool* DeployRoad::WorkshopAcquisitionTool(
    const modmanager::integration::WorkshopCheckPolicy& policy) {
  toolworkspace::WorkshopTool* tool = WorkshopTool();
  return tool != nullptr ? tool->ForAcquisition(policy) : nullptr;
}

// True does not promise a tool for a given instance: with hooks installed the shared workspace is
// not checked, and WorkshopToolForInstance can still give null when making the instance's tool
// fails.
bool DeployRoad::WorkshopToolReady() {
  if (deployments_ == nullptr || deployments_->workshop == nullptr || !deployments_->workshop->Ready()) return false;
  {
    // The scope ends before WorkshopTool is called, so its volume check does not run under this
    // mutex.
    sync::MutexLock lock(deployments_->workshopInstanceMu);
    if (deployments_->workshopInstance.Installed()) return true;
  }
  return WorkshopTool() != nullptr;
}

toolworkspace::WorkshopTool* DeployRoad::WorkshopToolForInstance(std::string_view instance) {
  // Validate returns an error, which counts as true when set, so an invalid id stops here and
  // never becomes a key of the tool map.
  if (deployments_ == nullptr || modmanager::domain::ID(std::string(instance)).Validate()) return nullptr;
  // A UniqueLock because the path without hooks must release it early, before the shared tool's
  // check.
  sync::UniqueLock lock(deployments_->workshopInstanceMu);
  if (!deployments_->workshopInstance.Installed()) {
    lock.Unlock();
    return WorkshopTool();
  }
  // Asked before the cache is read, so a tool made earlier is also withheld while the configured
  // tool is not ready.
  if (deployments_->workshop == nullptr || !deployments_->workshop->Ready()) return nullptr;
  auto& tools = deployments_->workshopInstanceTools;
  // Lookup and creation share one hold of the lock. If two threads ask for a new instance
  // together, the first makes the tool and the second finds it here, so they never get two tools
  // for one workspace.
  if (auto it = tools.find(std::string(instance)); it != tools.end()) return it->second.get();
  auto made = deployments_->workshop->ForInstance(instance, deployments_->workshopInstance);
  // A failure is not cached, so the next request for the instance tries again.
  if (!made) return nullptr;
  // The map keeps ownership and the caller borrows. The pointer stays valid as other instances are
  // added, because the entry holds the tool by pointer.
  return tools.emplace(std::string(instance), std::move(*made)).first->second.get();
}

toolworkspace::WorkshopTool* DeployRoad::WorkshopAcquisitionToolForInstance(
    std::string_view instance, const modmanager::integration::WorkshopCheckPolicy& policy) {
  toolworkspace::WorkshopTool* tool = WorkshopToolForInstance(instance);
  return tool != nullptr ? tool->ForAcquisition(policy) : nullptr;
}

Error DeployRoad::CleanupInstanceWorkshopWorkspace(const Context& ctx, const std::string& dir) {
  if (deployments_ == nullptr || deployments_->steam == nullptr || dir.empty()) return {};
  // Without trusted tools no tool was configured, but a task an earlier run
  // left behind still goes, with the same lock and account.
  if (deployments_->workshop != nullptr) return deployments_->workshop->CleanupWorkspaceDir(ctx, dir);
  // This tool lives only for the one call. Its tool map is empty, but it uses the same manager,
  // runner and unsettled marks as a configured one.
  return toolworkspace::WorkshopTool(workshopToolOptions(*deployments_, {})).CleanupWorkspaceDir(ctx, dir);
}

Error DeployRoad::PrepareNativeModInstaller(const Context& ctx, std::string_view instance_id, const fs::Dir& root,
                                            const runtime::InstancePaths& paths, const adapter::Loaded& loaded,
                                            bool enabled) {
  // Without signed distribution both the tools manager and the package resolver stay unset; the
  // call below still runs and decides what that means for this server.
  NativeModInstallerTools tools;
  tools.journal = &host_.journal();
  tools.tools = Tools();
  if (deployments_ != nullptr && deployments_->facts != nullptr) {
    DistributionGameFacts* facts = deployments_->facts.get();
    tools.resolveToolPackage = [facts](const Context& c, std::string_view id) { return facts->ResolveToolPackage(c, id); };
  }
  // The qualified name picks the free function; unqualified, the call would find this member
  // instead.
  return execution::PrepareNativeModInstaller(ctx, tools, instance_id, loaded, enabled, root, paths);
}


std::optional<downloadwire::Progress> DeployRoad::DeploymentDownloadProgress(std::string_view command_id) {
  if (deployments_ == nullptr) return std::nullopt;
  return deployments_->observations.Get(std::string(command_id));
}

Error DeployRoad::ResumeGameDeployment(const Context& ctx, const Command& command) {
  // Refused rather than ignored, so a replayed deployment command is not taken for resumed when
  // nothing can run it.
  if (deployments_ == nullptr) return ErrGameDistributionUnavailable;
  return deployments_->pipeline->ResumeGameDeployment(ctx, command);
}

Error DeployRoad::StopGameDeployments(const Context& ctx) {
  // Succeeds where ResumeGameDeployment refuses: without a composition no deployment can be
  // running, so a drain has nothing to wait for.
  if (deployments_ == nullptr) return {};
  return deployments_->pipeline->StopGameDeployments(ctx);
}

}  // namespace qb::gamehost::execution::deploy
