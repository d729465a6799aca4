// The assembly of local mod management and its start guard.
#include "desktop/service/localmods/local_mod_management.h"

#include <algorithm>
#include <filesystem>

#include "gamehost/modexecution/mod_management_face.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "gamehost/nodestate/node/instance_storage_records.h"
#include "modmanager/domain/errors.h"
#include "modmanager/executor/file_errors.h"
#include "modmanager/executor/managed_private.h"
#include "modmanager/executor/managed_takeover.h"
#include "modmanager/executor/managed_tools.h"
#include "modmanager/persistence/journal/journal.h"
#include "modmanager/persistence/journal/native_outbox.h"
#include "modmanager/persistence/journal/protection.h"
#include "modmanager/persistence/journal/terminal_staging.h"
#include "platform/sid.h"
#include "modmanager/executor/staging/staging.h"
#include "modmanager/providers/workshop_network.h"
#include "modmanager/wire/features.h"

namespace qb::desktop::service {

namespace mm = ::qb::modmanager;
namespace exec = ::qb::gamehost::execution;
namespace mx = ::qb::gamehost::modexecution;

namespace {

// An instance's private paths through the execution assembly's host
// environment.
Result<exec::ModInstancePrivatePaths> instancePrivatePaths(const exec::ModManagementFace& assembly, const Context& ctx,
                                                           std::string_view instance) {
  return exec::ModInstancePrivatePathsFor(ctx, assembly.Shared.Environment, std::string(instance));
}

// The release runtime: directory packages from the sources of the runtime
// settings, each instance's artifacts through a downloader over its private
// cache folder, staged in its private staging folder.
Result<std::unique_ptr<mx::ReleaseRuntime>> newReleaseRuntime(const LocalModManagementOptions& options) {
  auto runtime = std::make_unique<mx::ReleaseRuntime>();
  if (options.Sources) runtime->Sources = *options.Sources;
  runtime->HTTPOptions = options.SourceHTTP;
  runtime->HTTPOptions.Meter = options.Meter;
  // Mod sources are reached through the Workshop network unless a test
  // supplied its loopback fakes: hosts whose local answer is a substitute
  // address resolve again over DNS-over-TLS, and still only to public
  // addresses.
  if (!runtime->HTTPOptions.Network) runtime->HTTPOptions.Network = mm::providers::WorkshopNetwork{}.AsNetwork();
  runtime->Downloader = options.ServiceDownloads;
  if (options.ArtifactAuthority) QB_CHECK(options.ArtifactAuthority->Bind(*runtime));
  // Mods are written into an instance on this PC only where the control
  // server allows the service to manage its files.
  runtime->RequireTakeover = true;
  return runtime;
}

// What the runtime reads Workshop items through: pinned items are
// downloaded by the tool of the item's instance, asked for when an item is
// prepared (only a ready tool is handed out); a plan's sealed Workshop
// content is read from the service's store, and the instance check that
// guards its commit is bound with the native factory.
void bindWorkshopSources(mx::ReleaseRuntime& runtime, const exec::ModManagementFace& assembly,
                         const LocalModManagementOptions& options) {
  const exec::WorkshopToolFace tools = assembly.WorkshopTool;
  runtime.WorkshopTool = tools.Shared();
  if (tools.Ready()) {
    runtime.OpenWorkshopTool = [forInstance = tools.ForInstance](const Context&, const mm::domain::ID& instance)
        -> mm::executor::families::nativesync::Tool* { return forInstance(instance.String()); };
  }
  if (options.Workshop.Contents) {
    runtime.ReadWorkshopContent = [contents = options.Workshop.Contents](
                                      const Context& c, const mm::ports::Principal& principal,
                                      const mm::planner::WorkshopPlanEvidence& evidence,
                                      const mm::executor::WorkshopVisitor& visit) {
      return contents->readForPlan(c, principal, evidence, visit);
    };
  }
}

// The runtime's places in each instance: the runtime layouts of the runtime
// settings, the game's own paths from the instance's adapter (which the
// families beside the game's files keep clear of), the instance's private
// download cache and its TEMPORARY root for stages.
void bindInstanceFolders(mx::ReleaseRuntime& runtime, const exec::ModManagementFace& assembly,
                         const LocalModManagementOptions& options, const qb::Clock& clock) {
  if (options.Settings) runtime.Layouts = options.Settings->RuntimeLayouts;
  runtime.ProtectedPaths = [protect = assembly.Mods.ProtectedPaths](
                               const Context& c, const mm::domain::InstanceContext& instance,
                               const mm::domain::RelativePath& entrypoint) { return protect(c, instance, entrypoint); };
  const mx::ReleaseRuntime* release = &runtime;
  runtime.OpenDownloader = [&assembly, volume = options.Volume, meter = options.Meter, release, &clock](
                               const Context& c, const mm::domain::ID& instance) -> Result<mx::OpenedDownloader> {
    auto paths = QB_TRY(instancePrivatePaths(assembly, c, instance.String()));
    // {instance root}/modmanager/cache, made private where it is new. On
    // custom storage the folders above lie in a folder others can write:
    // the cache is made and held from the layout's root, identity checked.
    const std::string dir = (std::filesystem::path(paths.Root) / "modmanager" / "cache").string();
    if (dir != paths.Cache) return Fail(mm::domain::CodeCapabilityUnavailable.AsError());
    if (!paths.instanceLayout) return Fail(mm::domain::CodeCapabilityUnavailable.AsError());
    auto root = paths.instanceLayout->OpenManagedDirectory(c, paths.Root);
    if (!root) return Fail(mm::executor::modFileError(root.error()));
    fs::Dir mods = QB_TRY(mm::executor::ensureModPrivateDirectoryAt(c, *root, "modmanager", false));
    mm::download::Options o;
    o.Root = QB_TRY(mm::executor::ensureModPrivateDirectoryAt(c, mods, "cache", false));
    o.Meter = meter;
    o.clock = &clock;
    o.AvailableBytes = [volume, dir](const Context& cc) { return volume->AvailablePath(cc, dir); };
    o.Authorize = [release](const Context& cc, const mm::download::Request& r) {
      return release->AuthorizeArtifact(cc, r);
    };
    std::shared_ptr<mm::download::Downloader> d = QB_TRY(mm::download::Downloader::New(std::move(o)));
    return mx::OpenedDownloader{.Downloader = d, .Close = [d] { return d->Close(); }};
  };
  runtime.OpenStage = [&assembly](const Context& c, const mm::domain::ID& instance) -> Result<fs::Dir> {
    auto paths = QB_TRY(instancePrivatePaths(assembly, c, instance.String()));
    // The instance's TEMPORARY root, which the storage of its lease made.
    QB_CHECK(paths.layout->VerifyManagedPath(c, paths.Temporary));
    // On custom storage the folders above lie in a folder others can
    // write: the stage is held by handle and must be the service's own.
    auto opened = gamehost::execution::OpenModPrivateFolder(paths.Temporary);
    if (!opened) return Fail(Join(mm::domain::CodeWriteFailed.AsError(), opened.error()));
    return std::move(*opened);
  };
}

// The factory of native runtimes, when the options can make one, with the
// Workshop files it offers; then the last check before sealed Workshop
// content goes into an instance: the commit's own reading of the instance
// and its inspection files. With no files (no native factory) the check
// stays unset and sealed content is refused.
Result<std::unique_ptr<mm::executor::native::RuntimeFactory>> openNativeFactory(
    mx::ReleaseRuntime& runtime, const exec::ModManagementFace& assembly, LocalModManagementOptions& options,
    gamehost::runtime::InstanceIdentityReader& identities) {
  std::unique_ptr<mm::executor::native::RuntimeFactory> nativeFactory;
  if (options.NativeFactory) {
    LocalNativeRuntimeFactory made = QB_TRY(options.NativeFactory(assembly));
    nativeFactory = std::move(made.Factory);
    identities = std::move(made.InstanceIdentities);
    if (nativeFactory) options.Workshop.Files = std::move(made.WorkshopFiles);
  }
  if (options.Workshop.Files) {
    runtime.CheckWorkshopInstance = localWorkshopCommitCheck(assembly.Mods, options.Workshop.Files);
  }
  return nativeFactory;
}

// Each of extra not yet in list, in order.
void addMissing(std::vector<std::string>& list, const std::vector<std::string>& extra) {
  for (const std::string& item : extra) {
    if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
  }
}

// The capability tokens of the negotiated features. Native applications (and
// native first installs, which need exact files) are negotiated exactly
// when a native runtime factory exists, whatever the options held. The
// options' features are checked as given, then carry the runtime's
// families, drivers and granted mirrors. MOD_CAPABILITY_UNAVAILABLE for
// invalid features, features without management, or a required part
// missing.
Result<std::vector<std::string>> negotiateFeatures(mx::ReleaseRuntime& runtime, const LocalModHost& host,
                                                   LocalModManagementOptions& options, bool native) {
  mm::modwire::Features& features = options.Features;
  features.NativeApplication = native;
  runtime.NativeApplication = features.NativeApplication;
  features.NativeFirstInstall = features.NativeApplication && features.DirectoryExactFiles;
  const bool valid = !features.Validate();
  const mm::modwire::Features prepared = runtime.Features();
  addMissing(features.Families, prepared.Families);
  addMissing(features.Drivers, prepared.Drivers);
  features.DynamicCOSMirror = features.DynamicCOSMirror || prepared.DynamicCOSMirror;
  auto tokens = mm::modwire::Tokens(features);
  if (!valid || !tokens || !features.Management || options.Journal == nullptr || host.Journal == nullptr ||
      !options.Trust || !options.Volume) {
    return Fail(mm::domain::CodeCapabilityUnavailable.AsError());
  }
  if (options.DirectoryUninstall) tokens->emplace_back("MOD_DIRECTORY_UNINSTALL_V1");
  return std::move(*tokens);
}

// A game-update folder or stage of an instance, held from the root of the
// storage that holds it (identity checked): a game-update stage lies with
// the private folders, a deployment's own stage in the instance's temporary
// folder, which the instance's layout governs.
Result<fs::Dir> openInstanceStage(const Context& ctx, const exec::ModInstancePrivatePaths& paths,
                                  const std::string& path) {
  if (!paths.layout) return Fail(mm::domain::CodeCapabilityUnavailable.AsError());
  Result<fs::Dir> opened = paths.layout->OpenManagedDirectory(ctx, path);
  if (!opened && Is(opened.error(), gamehost::ErrPathEscape) && paths.instanceLayout) {
    opened = paths.instanceLayout->OpenManagedDirectory(ctx, path);
  }
  return opened;
}

// How a game start and a game update carry the committed mods: staged in
// the instance's private game-update directory, through SteamCMD's stage,
// and the install the update stages taken over before it replaces the live
// one, under the files' own options.
exec::ModGameUpdatePlatform gameUpdatePlatform(const exec::ModManagementFace& assembly, const qb::Clock* clock) {
  exec::ModGameUpdatePlatform platform;
  platform.StageParent = [&assembly](const Context& c, const std::string& instance) -> Result<std::string> {
    auto paths = QB_TRY(instancePrivatePaths(assembly, c, instance));
    QB_CHECK(paths.layout->VerifyManagedPath(c, paths.GameUpdates));
    return ensureLocalModInstanceDir(c, paths, instance, "game-updates");
  };
  // Beneath the game-update folder held from the root of the storage that
  // holds it, identity checked: the storage root may lie in a user's folder.
  platform.CreateToolStage = [&assembly](const Context& c, const std::string& instance, const std::string& parent,
                                         const std::string& name) -> Error {
    auto paths = QB_TRY(instancePrivatePaths(assembly, c, instance));
    const fs::Dir held = QB_TRY(openInstanceStage(c, paths, parent));
    auto made = mm::executor::CreateModToolDirectoryAt(c, held, name);
    return made ? Error() : made.error();
  };
  platform.SealLocalRoot = [clock, &assembly](const Context& c, const exec::ModManagementRoots& roots,
                                              const std::string& stage,
                                              const gamehost::runtime::InstanceIdentity& identity,
                                              const std::string& previous,
                                              const std::string& tool) -> Result<std::string> {
    mm::executor::ManagedFileOptions live = QB_TRY(localModFileOptions(roots, identity));
    // The stage the tool released, held from the root of the storage that
    // holds it: the one the seal reaches at its path must be this one.
    auto paths = QB_TRY(instancePrivatePaths(assembly, c, identity.InstanceID));
    const fs::Dir held = QB_TRY(openInstanceStage(c, paths, stage));
    std::uint32_t finished = 0;
    if (!tool.empty()) {
      std::optional<unsigned> uid = ::qb::platform::UIDForSID(tool);
      if (!uid) return Fail(mm::domain::CodeCapabilityUnavailable.AsError());
      finished = *uid;
    }
    return mm::executor::SealModCandidate(c, held, previous, finished, live,
                                          *clock);
  };
  platform.FingerprintLocalRoot = [](const Context& c, const exec::ModManagementRoots& roots,
                                     const gamehost::runtime::InstanceIdentity& identity) -> Result<std::string> {
    mm::executor::ManagedFileOptions options = QB_TRY(localModFileOptions(roots, identity));
    return mm::executor::ModRootFingerprint(c, options);
  };
  return platform;
}

// The mod command handler's options over the execution assembly, the
// commit guard and the release runtime.
mx::HandlerOptions handlerOptions(const LocalModHost& host, const exec::ModManagementFace& assembly,
                                  const LocalModManagementOptions& options, const localModCommitGuard& guard,
                                  const mx::ReleaseRuntime* release) {
  mx::HandlerOptions handler;
  handler.Logger = host.Logger;
  handler.Meter = options.Meter;
  handler.Journal = options.Journal;
  handler.Trust = options.Trust;
  handler.RecoveryEvidence = options.RecoveryEvidence;
  // A commit asks the control server again and takes the install over
  // before it touches a file.
  handler.CommitFiles = [commitGuard = &guard, wrap = options.TestCommitFiles](
                            const Context& c, const exec::ModManagementRoots& r,
                            const gamehost::runtime::InstanceIdentity& i,
                            const mm::signing::Verifier& v) -> Result<exec::ModManagementFileSet> {
    exec::ModManagementFileSet set = QB_TRY(localModCommitFiles(c, *commitGuard, r, i, v));
    if (!wrap) return set;
    return wrap(std::move(set));
  };
  handler.LocalTakeoverLayout = static_cast<bool>(options.Protect);
  // Game starts and game updates carry the committed mods through the plain
  // files.
  handler.StartupFiles = guard.Files;
  handler.GameUpdatePlatform = gameUpdatePlatform(assembly, host.Clock);
  // A commit reserves its bytes on the volume of the instance's root.
  handler.Reserve = [volume = options.Volume, &assembly](const Context& c, const mm::domain::ID& instance,
                                                         std::uint64_t bytes) -> Result<std::function<void()>> {
    auto paths = QB_TRY(instancePrivatePaths(assembly, c, instance.String()));
    return volume->ReservePath(c, paths.Root, bytes);
  };
  handler.Prepare = [release](const Context& c, const mx::ModHostAuthority& a,
                              const std::vector<mm::signing::VerifiedMaterial>& materials,
                              const mm::commit::Preparation& work, mm::commit::Batch& batch) {
    return release->Prepare(c, a, materials, work, batch);
  };
  // An operation that reached its end leaves the Workshop copies it
  // consumed and, once every operation of the instance has ended, its
  // stages behind; neither may fail the operation.
  handler.OnTerminalOperation = [contents = options.Workshop.Contents, journal = options.Journal, release,
                                 logger = host.Logger](const Context& c, const mm::domain::ID& instance,
                                                       const mm::domain::ID& operation) {
    Error err = localModTerminalCleanup(c, contents.get(), *journal, *release, instance);
    if (err) {
      logger.Warn("模组安装终态临时目录清理未完成",
                  {{"instance_id", instance.String()}, {"operation_id", operation.String()}, {"error", err.Message()}});
    }
  };
  // Once the start-up recovery has settled what an earlier run left open,
  // the stages of instances whose operations have all ended are leftovers.
  handler.CleanupStage = [&assembly, journal = options.Journal, release,
                          workshop = options.Workshop.Stores.get()](const Context& c) -> Error {
    return cleanupLocalModStages(c, assembly, *journal, *release, workshop);
  };
  return handler;
}

// The tokens of Workshop acquisition, once the node offers it.
void addWorkshopCapabilities(std::vector<std::string>& capabilities, bool nativeApplication) {
  for (const char* token : {"MOD_WORKSHOP_ACQUISITION_V1", "MOD_WORKSHOP_JOURNAL_V1", "MOD_STEAM_WORKSHOP_APPS_V1",
                            "MOD_WORKSHOP_CHECK_PROGRESS_V1", "MOD_WORKSHOP_DOWNLOAD_DIAGNOSTICS_V1"}) {
    capabilities.emplace_back(token);
  }
  if (nativeApplication) capabilities.emplace_back("MOD_WORKSHOP_MUTABLE_DATA_V1");
}

}  // namespace

std::shared_ptr<const exec::WorkshopToolSettings> localWorkshopToolSettings(const LocalModManagementOptions& options,
                                                                           exec::HostEnvironment* env) {
  const bool tools = options.Settings && !options.Settings->WorkshopTools.empty();
  if (!tools && !options.Volume) return nullptr;
  auto settings = std::make_shared<exec::WorkshopToolSettings>();
  if (tools) {
    settings->Tools = options.Settings->WorkshopTools;
    settings->Workspace = options.Settings->WorkshopWorkspace;
    settings->WorkspaceBytes = options.Settings->WorkshopWorkspaceBytes;
  }
  if (options.Volume) {
    gamehost::toolworkspace::WorkshopInstanceWorkspace hooks;
    hooks.ResolveDir = [env](const Context& c, std::string_view instance)
        -> Result<gamehost::toolworkspace::WorkshopInstanceDir> {
      if (env == nullptr) return Fail(mm::domain::CodeCapabilityUnavailable.AsError());
      auto paths = QB_TRY(exec::ModInstancePrivatePathsFor(c, *env, std::string(instance)));
      std::string dir = QB_TRY(ensureLocalModInstanceDir(c, paths, instance, "workshop-work"));
      return gamehost::toolworkspace::WorkshopInstanceDir{std::move(dir), paths.Root};
    };
    hooks.ReservePath = [volume = options.Volume](const Context& c, const std::string& path, std::uint64_t bytes) {
      return volume->ReservePath(c, path, bytes);
    };
    settings->Instances = std::move(hooks);
  }
  return settings;
}

localModManagement::~localModManagement() {
  if (options_.ArtifactAuthority && runtime_) options_.ArtifactAuthority->Unbind(*runtime_);
  if (options_.UnbindAssembly && assembly_ != nullptr) options_.UnbindAssembly(*assembly_);
}

Result<std::unique_ptr<localModManagement>> assembleLocalModManagement(const Context& ctx, LocalModHost host,
                                                                      const gamehost::execution::ModManagementFace& assembly,
                                                                      LocalModManagementOptions options) {
  if (host.Clock == nullptr) return Fail(Error::New("local mod management clock is required"));
  // What is made from here on is held by out, whose end lets the bindings
  // go again, on a failure of the assembly too.
  auto out = std::unique_ptr<localModManagement>(new localModManagement());
  out->options_ = options;
  if (options.BindAssembly) QB_CHECK(options.BindAssembly(assembly));
  out->assembly_ = &assembly;
  out->runtime_ = QB_TRY(newReleaseRuntime(options));
  mx::ReleaseRuntime& runtime = *out->runtime_;
  bindWorkshopSources(runtime, assembly, options);
  bindInstanceFolders(runtime, assembly, options, *host.Clock);
  gamehost::runtime::InstanceIdentityReader identities;
  std::unique_ptr<mm::executor::native::RuntimeFactory> nativeFactory =
      QB_TRY(openNativeFactory(runtime, assembly, options, identities));
  std::vector<std::string> tokens = QB_TRY(negotiateFeatures(runtime, host, options, nativeFactory != nullptr));

  mx::ModHostAuthority authority;
  authority.Client = options.AuthenticatedClient ? options.AuthenticatedClient : host.AuthenticatedClient;
  authority.Scope = options.Scope;
  authority.Clock = host.Clock;
  out->authority_ = std::make_unique<mx::ModHostAuthority>(authority);
  out->guard_ = std::make_unique<localModCommitGuard>(localModCommitGuard{
      .Authority = out->authority_.get(), .HostJournal = host.Journal, .Journal = options.Journal,
      .Protect = options.Protect,
      .Files = options.Files ? options.Files : exec::ModManagementFileFactory(localModFileFactory)});
  mx::HandlerOptions handler = handlerOptions(host, assembly, options, *out->guard_, &runtime);
  out->mods_ =
      QB_TRY(mx::NewHandler(ctx, assembly, host.Journal, authority, std::move(handler)));
  out->parts_ = exec::ModManagementParts{.Handler = out->mods_->Handler(),
                                         .Journal = out->mods_->LifecycleJournal(),
                                         .InstanceIdentities = std::move(identities),
                                         .GameUpdate = out->mods_->GameUpdate(),
                                         .Start = out->mods_->StartSteps()};
  // Mods are carried across game updates with the server's proof.
  tokens.emplace_back("MOD_GAME_UPDATE_PROOF_V1");
  out->journal_ = options.Journal;
  out->capabilities_ = std::move(tokens);
  // Workshop acquisition, only with both the sealed content store and the
  // handoff inbox: the runtime takes the mod commands first, and the node
  // offers it only with the runtime (the handoff and the tool).
  if (options.Workshop.Contents && options.Workshop.Inbox) {
    options.Workshop.Consumers = options.WorkshopConsumers;
    out->workshop_ = QB_TRY(assembleLocalModWorkshop(ctx, host, assembly, *out->mods_,
                                                     *options.Journal, options.Scope, options.Workshop));
    if (out->workshop_->offered()) {
      out->parts_.Handler = out->workshop_->entry();
      addWorkshopCapabilities(out->capabilities_, options.Features.NativeApplication);
    }
  }
  out->logger_ = host.Logger;
  QB_CHECK(assembleLocalModNative(ctx, *out, authority.Client, std::move(nativeFactory), options, host.Clock));
  out->options_ = std::move(options);
  return out;
}

Error assembleLocalModNative(const Context& ctx, localModManagement& mods,
                             gamehost::execution::AuthenticatedClientFactory client,
                             std::unique_ptr<mm::executor::native::RuntimeFactory> factory,
                             const LocalModManagementOptions& options, const qb::Clock* clock) {
  if (!factory) {
    // Without a native runtime nothing could settle a native application an
    // earlier run left open.
    auto blocked = mm::journal::BlockedNativeApplications(*options.Journal, ctx, mm::domain::ID(), 1);
    if (!blocked) return blocked.error();
    if (!blocked->empty()) return mm::domain::CodeCapabilityUnavailable.AsError();
    return {};
  }
  std::shared_ptr<localModNative> native = QB_TRY(localModNative::New(
      options.Journal, std::move(factory), gamehost::execution::mods::ModNativeControl{std::move(client), clock}, options.Trust,
      options.Scope, clock, mods.logger_));
  mods.native_ = native;
  mods.parts_.NativeLifecycle = &native->coordinator();
  mods.parts_.NativeRecovery = native;
  return {};
}

Error localModManagement::settleNativeStartup(const Context& ctx, gamehost::execution::Assembly& assembly) {
  if (!native_) return {};
  Error reconciled = native_->coordinator().ReconcileStartup(ctx, assembly.DesktopMods().WithNativeMutation);
  if (!reconciled) return {};
  // An application that waits for a signed recovery does not stop the
  // service; it refuses its instance's starts until the recovery comes.
  if (!mm::domain::HasCode(reconciled, mm::domain::CodeRecoveryRequired)) return reconciled;
  logger_.Warn("原生应用启动对账仍需恢复");
  return {};
}

namespace {

// The leftover stages of every instance on the game host root's volume: one
// folder per instance in the mod state folder's "staging".
Error sweepServiceStages(const Context& ctx, gamehost::execution::HostEnvironment& env, mm::journal::Journal& journal) {
  std::shared_ptr<const gamehost::DirectoryLayout> service = env.ServiceLayout();
  if (!service) return mm::domain::CodeCapabilityUnavailable.AsError();
  // The storage root may lie in a folder its user can write: the mod state
  // folder is held from the layout's root, its identity checked, and the
  // stages are listed and removed beneath that handle to the sweep's end.
  const std::string state = service->RootIdentity().first + "/state/modmanager";
  auto held = service->OpenManagedDirectory(ctx, state);
  if (!held) return Join(mm::domain::CodeWriteFailed.AsError(), held.error());
  // A host that never staged anything gets the folder now instead of a
  // warning at every start.
  fs::Dir parent = QB_TRY(mm::executor::ensureModPrivateDirectoryAt(ctx, *held, "staging", true));
  auto openServiceStage = [](const Context& c, const fs::Dir& in, const mm::domain::ID& instance) -> Result<fs::Dir> {
    auto opened = mm::executor::ensureModPrivateDirectoryAt(c, in, instance.String(), true);
    if (!opened) return Fail(Join(mm::domain::CodeWriteFailed.AsError(), opened.error()));
    return std::move(*opened);
  };
  return gamehost::modexecution::SweepStaging(ctx, journal, parent, openServiceStage);
}

// Whether path (below the layout's root) names something, looked at beneath
// its folder held from the layout's root: the folders above an instance's
// may be another account's. A failed lookup is a write failure of the
// clean-up.
Result<bool> present(const Context& ctx, const std::shared_ptr<const gamehost::DirectoryLayout>& layout,
                     const std::string& path) {
  if (!layout) return Fail(mm::domain::CodeCapabilityUnavailable.AsError());
  const std::filesystem::path target(path);
  auto leaf = fs::RelPath::Parse(target.filename().string());
  if (!leaf) return Fail(Join(mm::domain::CodeWriteFailed.AsError(), leaf.error()));
  auto parent = layout->OpenManagedDirectory(ctx, target.parent_path().string());
  if (!parent) {
    if (Is(parent.error(), fs::ErrNotFound)) return false;
    return Fail(Join(mm::domain::CodeWriteFailed.AsError(), parent.error()));
  }
  auto info = parent->Lstat(*leaf);
  if (info) return true;
  if (Is(info.error(), fs::ErrNotFound)) return false;
  return Fail(Join(mm::domain::CodeWriteFailed.AsError(), info.error()));
}

// The instances whose own folders may hold leftovers: each bound storage
// record of the host that is not being moved or removed, then each desired
// instance not being deleted; each valid ID once.
std::vector<std::string> cleanupInstances(const Context& ctx, gamehost::Journal& hostJournal, const std::string& host,
                                          std::vector<Error>& errs) {
  std::vector<std::string> ids;
  auto add = [&ids](const std::string& id) {
    if (mm::domain::ID(id).Validate()) return;
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  };
  if (auto records = gamehost::InstanceStorageRecords(hostJournal, ctx, host); !records) {
    errs.push_back(records.error());
  } else {
    for (const gamehost::InstanceStorageRecord& r : *records) {
      if (r.State == "BOUND" && r.StagingPath.empty() && !r.InstanceRemoved) add(r.Binding.InstanceID);
    }
  }
  // Without a desired state there is nothing more to add.
  if (auto snapshots = gamehost::CurrentSnapshots(hostJournal, ctx, host)) {
    for (const gamehost::DesiredInstance& d : snapshots->first.Instances) {
      if (d.State != gamehost::DesiredDeleted) add(d.InstanceID);
    }
  }
  return ids;
}

}  // namespace

Error cleanupLocalModStages(const Context& ctx, const gamehost::execution::ModManagementFace& assembly,
                            mm::journal::Journal& journal, const gamehost::modexecution::ReleaseRuntime& runtime,
                            workshopContentJournal* workshop) {
  gamehost::execution::HostEnvironment& env = assembly.Shared.Environment;
  const gamehost::execution::WorkshopToolFace tools = assembly.WorkshopTool;
  std::vector<Error> errs{sweepServiceStages(ctx, env, journal)};
  // Before enrolment the node has no instances of its own.
  auto identity = env.Identity(ctx);
  gamehost::Journal* hostJournal = env.GetJournal();
  if (!identity || identity->HostID.empty() || hostJournal == nullptr) return Join(errs);
  for (const std::string& id : cleanupInstances(ctx, *hostJournal, identity->HostID, errs)) {
    const mm::domain::ID instance{id};
    auto paths = gamehost::execution::ModInstancePrivatePathsFor(ctx, env, id);
    if (!paths) {
      errs.push_back(paths.error());
      continue;
    }
    // Sealed Workshop copies that never reached the journal are leftovers.
    if (workshop != nullptr) {
      if (auto content = present(ctx, paths->instanceLayout, paths->WorkshopContent); !content) {
        errs.push_back(content.error());
      } else if (*content) {
        // Held from the instance's layout root: the folders above may be
        // another account's.
        auto held = paths->instanceLayout
                        ? paths->instanceLayout->OpenManagedDirectory(ctx, paths->WorkshopContent)
                        : Result<fs::Dir>(Fail(mm::domain::CodeCapabilityUnavailable.AsError()));
        errs.push_back(held ? sweepWorkshopCandidates(ctx, *held, *workshop) : held.error());
      }
    }
    // A Workshop task an earlier run left behind is reclaimed.
    if (auto work = present(ctx, paths->instanceLayout, paths->WorkshopWork); !work) {
      errs.push_back(work.error());
    } else if (*work) {
      errs.push_back(tools.CleanupInstanceWorkspace(ctx, paths->WorkshopWork));
    }
    // A game update cut short between its staging grant and the release
    // left the tool's passage through the private game-update folders.
    if (auto updates = present(ctx, paths->layout, paths->GameUpdates); !updates) {
      errs.push_back(updates.error());
    } else if (*updates && tools.CloseStagingPassage) {
      // Held from the storage root's handle: the passage goes from the
      // folders the game-update folder really lies in.
      if (!paths->layout) {
        errs.push_back(Errorf("%w: no layout holds the game-update folder", gamehost::ErrUnsafeStorageRoot));
      } else if (auto held = paths->layout->OpenManagedDirectory(ctx, paths->GameUpdates); !held) {
        errs.push_back(held.error());
      } else {
        errs.push_back(tools.CloseStagingPassage(ctx, *held));
      }
    }
    // Opening a download cache removes its partial and oversized leftovers.
    if (auto cache = present(ctx, paths->instanceLayout, paths->Cache); !cache) {
      errs.push_back(cache.error());
    } else if (*cache) {
      if (auto opened = runtime.OpenDownloader(ctx, instance); !opened) {
        errs.push_back(opened.error());
      } else if (Error err = opened->Close(); err) {
        errs.push_back(err);
      }
    }
    // An instance on another volume stages in its own folder, which the
    // sweep of the service's folder did not reach.
    if (!paths->CrossVolume) continue;
    auto staging = present(ctx, paths->layout, paths->Temporary);
    if (!staging) errs.push_back(staging.error());
    if (!staging || !*staging) continue;
    auto allowed = mm::journal::TerminalStagingAllowed(journal, ctx, instance);
    if (!allowed) {
      errs.push_back(allowed.error());
      continue;
    }
    if (!*allowed) continue;
    auto stage = runtime.OpenStage(ctx, instance);
    if (!stage) {
      errs.push_back(stage.error());
      continue;
    }
    if (Error err = mm::executor::staging::SweepTerminal(ctx, *stage).Err; err) errs.push_back(err);
  }
  return Join(errs);
}

Error localModTerminalCleanup(const Context& ctx, localWorkshopContents* contents, mm::journal::Journal& journal,
                              const gamehost::modexecution::ReleaseRuntime& runtime, const mm::domain::ID& instance) {
  std::vector<Error> errs;
  if (contents != nullptr) {
    for (const mm::domain::Digest& reference : contents->takeConsumed(instance)) {
      errs.push_back(contents->retireAndRemove(ctx, instance, reference));
    }
  }
  auto allowed = mm::journal::TerminalStagingAllowed(journal, ctx, instance);
  if (!allowed) errs.push_back(allowed.error());
  if (allowed && *allowed && runtime.OpenStage) {
    // A stage that was never made has nothing to sweep.
    auto stage = runtime.OpenStage(ctx, instance);
    if (stage) {
      errs.push_back(mm::executor::staging::SweepTerminal(ctx, *stage).Err);
    } else if (!mm::domain::HasCode(stage.error(), mm::domain::CodeCapabilityUnavailable) &&
               !Is(stage.error(), fs::ErrNotFound)) {
      errs.push_back(stage.error());
    }
  }
  return Join(errs);
}

Result<std::string> ensureLocalModInstanceDir(const Context& ctx,
                                              const gamehost::execution::ModInstancePrivatePaths& paths,
                                              std::string_view instance, std::string_view kind) {
  if (!mm::executor::modChildName(instance)) return Fail(mm::domain::CodeInvalidInput.AsError());
  const bool inInstance = kind == "cache" || kind == "workshop-content" || kind == "workshop-work";
  const bool moved = kind == "staging" || kind == "journal" || kind == "game-updates";
  if (!inInstance && !moved) return Fail(mm::domain::CodeInvalidInput.AsError());
  if (!paths.instanceLayout || !paths.layout) return Fail(mm::domain::CodeCapabilityUnavailable.AsError());
  if (inInstance || paths.CrossVolume) {
    // The instance's folder may lie on custom storage, in a folder others
    // can write: it is held from its layout's root, and the two folders
    // are made and checked beneath that handle.
    auto root = paths.instanceLayout->OpenManagedDirectory(ctx, paths.Root);
    if (!root) return Fail(mm::executor::modFileError(root.error()));
    fs::Dir mods = QB_TRY(mm::executor::ensureModPrivateDirectoryAt(ctx, *root, "modmanager", true));
    QB_TRY(mm::executor::ensureModPrivateDirectoryAt(ctx, mods, kind, true));
    return (std::filesystem::path(paths.Root) / "modmanager" / kind).string();
  }
  // The service's own folders of every instance on the game host root's
  // volume: the one named in the instance's paths, below the mod state
  // folder, held from the service layout's root.
  const std::string& target = kind == "staging" ? paths.Temporary : kind == "journal" ? paths.Journal : paths.GameUpdates;
  const std::filesystem::path group = std::filesystem::path(target).parent_path();
  auto state = paths.layout->OpenManagedDirectory(ctx, group.parent_path().string());
  if (!state) return Fail(mm::executor::modFileError(state.error()));
  fs::Dir parent = QB_TRY(mm::executor::ensureModPrivateDirectoryAt(ctx, *state, group.filename().string(), true));
  QB_TRY(mm::executor::ensureModPrivateDirectoryAt(ctx, parent, instance, true));
  return (group / std::string(instance)).string();
}

Result<mm::download::Grant> localModArtifactAuthority::Authorize(const Context& ctx,
                                                                  const mm::download::Request& request) const {
  const gamehost::modexecution::ReleaseRuntime* runtime = runtime_.Read().second;
  if (runtime == nullptr) return Fail(mm::domain::CodeCapabilityUnavailable.AsError());
  return runtime->AuthorizeArtifact(ctx, request);
}

Error localModManagement::checkStart(const Context& ctx, std::string_view instance_id) const {
  const mm::domain::ID instance{std::string(instance_id)};
  if (instance.Validate()) return {};
  // A pending protection is the journal's MOD_RECOVERY_REQUIRED: a takeover
  // that stopped half way must be finished before the game runs again.
  auto required = mm::journal::LocalProtectionRequired(*journal_, ctx, instance);
  if (!required) return required.error();
  auto owner = journal_->GateOwner(ctx, instance);
  if (!owner) return owner.error();
  if (!owner->empty()) return mm::domain::CodeRecoveryRequired.AsError();
  return {};
}

}  // namespace qb::desktop::service
