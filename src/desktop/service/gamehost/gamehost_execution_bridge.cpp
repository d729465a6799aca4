#include "desktop/service/gamehost/gamehost_execution_bridge.h"

#include "desktop/service/gamehost/gamehost_control_wss.h"
#include "desktop/service/gamehost/gamehost_lifecycle.h"
#include "desktop/service/gamehost/gamehost_node_keys.h"
#include "desktop/service/gamehost/gamehost_root.h"
#include "desktop/service/gamehost/gamehost_storage_volumes.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/execution/desktop_faces.h"
#include "gamehost/nodestate/node/local_directory_platform.h"
#include "platform/protected_folder.h"
#include "platform/settings.h"
#include "gamehost/nodestate/node/storage_root_state.h"

namespace qb::desktop::service {

// The service's secret store as the execution layer's narrower interface.
class localExecutionEnvironment::secrets final : public gamehost::execution::SecretStore {
 public:
  explicit secrets(::qb::desktop::service::SecretStore& store) : store_(store) {}
  Result<crypto::SecretBytes> Load(const Context& ctx, std::string_view identifier,
                                   std::string_view purpose) override {
    return store_.Load(ctx, identifier, purpose);
  }

 private:
  ::qb::desktop::service::SecretStore& store_;
};

localExecutionEnvironment::localExecutionEnvironment(LocalGameHostRuntime& runtime)
    : runtime_(runtime), secrets_(std::make_unique<secrets>(runtime.Secrets())) {}

localExecutionEnvironment::~localExecutionEnvironment() = default;

Result<gamehost::NodeIdentity> localExecutionEnvironment::Identity(const Context&) { return runtime_.Identity(); }

gamehost::Journal* localExecutionEnvironment::GetJournal() { return &runtime_.Journal(); }

std::shared_ptr<const gamehost::DirectoryLayout> localExecutionEnvironment::ManagedLayout() {
  return std::make_shared<const gamehost::DirectoryLayout>(runtime_.ManagedLayout());
}

gamehost::runtime::NativeAdapter* localExecutionEnvironment::Native() { return &runtime_.Native(); }

gamehost::execution::SecretStore* localExecutionEnvironment::Secrets() { return secrets_.get(); }

std::shared_ptr<const gamehost::DirectoryLayout> localExecutionEnvironment::ServiceLayout() {
  return std::make_shared<const gamehost::DirectoryLayout>(runtime_.ServiceLayout());
}

gamehost::runtime::ProcessSupervisor* localExecutionEnvironment::Supervisor() { return &runtime_.Supervisor(); }

std::shared_ptr<gamehost::runtime::LateHooks> localExecutionEnvironment::SupervisorLateHooks() {
  return runtime_.SupervisorLateHooks();
}

Error localExecutionEnvironment::SwitchManagedLayout(std::shared_ptr<const gamehost::DirectoryLayout> layout) {
  if (layout == nullptr) return Error::New("a managed layout is required");
  return runtime_.SwitchManagedLayout(*layout);
}

gamehost::trust::Verifier localExecutionEnvironment::GetVerifier() {
  // Set once, before the runtime is shared: read without its mutex.
  const auto& verifier = runtime_.TrustVerifier();
  return verifier ? *verifier : gamehost::trust::Verifier();
}

std::vector<std::string> localExecutionEnvironment::RootInfrastructureDirectories() {
  const gamehost::DirectoryLayout managed = runtime_.ManagedLayout();
  const gamehost::DirectoryLayout service = runtime_.ServiceLayout();
  const auto root = managed.RootIdentity();
  if (root.first.empty()) return {};
  if (root == service.RootIdentity()) {
    return {"adapters", "adapter-evidence", "distribution-sources", std::string(kInstanceConsoleFolder), "tools"};
  }
  return {"tools"};
}

Error localNetworkRevoker::DisconnectOwnerAttachment(const Context& ctx, std::string_view owner_profile_id) {
  if (!disconnect_) return Error::New("the network attachment cannot be revoked: no network actor is assembled");
  return disconnect_(ctx, owner_profile_id);
}

Error localStorageRootPlatform::HardenCandidate(const fs::Dir& candidate) {
  if (Error err = platform::ProtectOpenFolder(candidate.fd(), candidate.name()); err) {
    return Wrap(err, "harden storage root candidate: %w");
  }
  return {};
}

Result<std::shared_ptr<const gamehost::DirectoryLayout>> localStorageRootPlatform::OpenManagedLayout(
    const Context& ctx, const gamehost::StorageRootState& state) {
  auto platform = gamehost::newManagedDirectoryPlatform(state.Path, state.Identity);
  gamehost::DirectoryLayout layout = QB_TRY(gamehost::OpenDirectoryLayout(
      ctx, gamehost::StorageRootCandidate{std::string(kLocalGameHostRootID), state.Revision}, platform));
  return std::make_shared<const gamehost::DirectoryLayout>(std::move(layout));
}

Result<std::shared_ptr<const gamehost::DirectoryLayout>> localStorageRootPlatform::OpenHeldManagedLayout(
    const Context&, const gamehost::StorageRootState& state, const fs::Dir& root) {
  std::string identity = QB_TRY(gamehost::DirectoryIdentityOf(root));
  if (!gamehost::SameDirectoryIdentity(state.Identity, identity)) {
    return Fail(Errorf("%w: the held root is not the one recorded", gamehost::ErrUnsafeStorageRoot));
  }
  gamehost::DirectoryLayout layout = QB_TRY(gamehost::OpenDirectoryLayoutAt(
      gamehost::StorageRootCandidate{std::string(kLocalGameHostRootID), state.Revision},
      gamehost::CanonicalRoot{state.Path, identity},
      gamehost::newManagedDirectoryPlatform(state.Path, state.Identity)));
  return std::make_shared<const gamehost::DirectoryLayout>(std::move(layout));
}

Result<std::string> localStorageRootPlatform::RootIdentity(const std::string& path) {
  return localGameHostRootIdentity(path);
}

LocalGameHostControlParts LocalGameHostExecutionAssembly::ControlParts(GameHostAttachmentValidator& network) {
  // The desktop's own node answers no storage-root candidate query: its
  // storage roots are chosen on the desktop, so the assembly's candidate
  // evaluation is not offered to the control session here.
  return LocalGameHostControlParts{.Execution = *assembly_, .Network = network, .ModManagement = mods_};
}

localWorkshopHandoff* LocalGameHostExecutionAssembly::WorkshopHandoff() const {
  // A handoff without the runtime could never hold a grant: the desktop is
  // offered none.
  if (!mods_ || mods_->workshop() == nullptr || !mods_->workshop()->offered()) return nullptr;
  return mods_->workshop()->handoff();
}

Result<gamehost::execution::AuthenticatedClient> localAuthenticatedClient(LocalGameHostRuntime& runtime,
                                                                           const Context& ctx) {
  gamehost::InstalledCredentialPair pair = QB_TRY(gamehost::LoadInstalledCredentialPair(runtime.Journal(), ctx));
  // SecretBytes wipes the loaded key and the TLS configuration's copy on
  // every way out of this function; the client wipes its own copy once it
  // has parsed the key, which OpenSSL then clears when the client goes.
  auto key = runtime.Secrets().Load(ctx, pair.AuthenticationSecretRef, kGameHostNodeAuthenticationPurpose);
  if (!key || key->size() != 64) return Fail(gamehost::ErrAdapterUnavailable);
  LocalGameHostHTTPClient built = QB_TRY(newLocalGameHostHTTPClient(key->view(), pair, runtime.clock()));
  gamehost::execution::AuthenticatedClient out;
  out.Pair = std::move(pair);
  out.Client = std::make_shared<http::Client>(std::move(built.Client));
  // Nothing of the key is left in this service's memory to wipe.
  out.Release = [] {};
  return out;
}

namespace {

// Settles the desktop storage-root jobs a restart interrupted.
Error settleInterruptedStorageJobs(gamehost::Journal& journal) {
  constexpr std::string_view kSettled =
      "expected_revision+1=(SELECT revision FROM storage_root_state) "
      "AND target_identity=(SELECT root_identity FROM storage_root_state)";
  const std::string statement = "UPDATE desktop_storage_jobs SET state=CASE WHEN " + std::string(kSettled) +
                                " THEN 'SUCCEEDED' ELSE 'FAILED' END,error_code=CASE WHEN " + std::string(kSettled) +
                                " THEN '' ELSE 'STORAGE_ROOT_INTERRUPTED' END WHERE state='RUNNING'";
  Error err = journal.With(Background(), [&](gamehost::RuntimeStatement& db) { return db.Exec(statement); });
  if (err) return Wrap(err, "settle interrupted desktop storage root jobs: %w");
  return {};
}

}  // namespace

Result<std::unique_ptr<LocalGameHostExecutionAssembly>> AssembleLocalGameHostExecution(
    LocalGameHostRuntime& runtime, LocalGameHostExecutionOptions options) {
  auto out = std::unique_ptr<LocalGameHostExecutionAssembly>(new LocalGameHostExecutionAssembly());
  out->runtime_ = &runtime;
  out->environment_ = std::make_unique<localExecutionEnvironment>(runtime);
  out->network_ = std::make_unique<localNetworkRevoker>(std::move(options.DisconnectRoom));
  out->storage_ = std::make_unique<localStorageRootPlatform>();
  gamehost::execution::Options o;
  o.Environment = out->environment_.get();
  o.Network = out->network_.get();
  o.StorageRoot = out->storage_.get();
  // One procedure for every reader of the service API: the general reads of
  // the execution layer, the environment query's release facts and the
  // deployment's catalog each get their own instance of it.
  gamehost::execution::AuthenticatedClientFactory authenticated = std::move(options.NewAuthenticatedClient);
  if (!authenticated) {
    authenticated = [&runtime](const Context& ctx) { return localAuthenticatedClient(runtime, ctx); };
  }
  o.NewAuthenticatedClient = authenticated;
  o.Node.NodeVersion = std::string(LocalGameHostVersion);
  o.Clock = &runtime.clock();
  o.Logger = options.Logger;
  // With a trust verifier, signed game releases are deployed (SteamCMD
  // running through this executable's helper mode) and the environment
  // query resolves them; without one the assembly is refused anyway.
  if (gamehost::trust::Verifier verifier = out->environment_->GetVerifier(); verifier.Opened()) {
    o.GameDistribution = true;
    o.GameDistributionClient = authenticated;
    o.EnvironmentRelease = gamehost::execution::NewDistributionEnvironmentRelease(authenticated, std::move(verifier),
                                                                                  runtime.clock(), runtime.Journal());
  }
  o.HelperExecutable = platform::ExecutablePath().value_or("");
  o.ForTests = std::move(options.ForTests);
  if (options.ModManagement) o.WorkshopTool = localWorkshopToolSettings(*options.ModManagement, o.Environment);
  // Settled before mod management's recovery reads the journal.
  QB_CHECK(settleInterruptedStorageJobs(runtime.Journal()));
  // The mod recovery runs while the assembly is made and the native
  // start-up once it is complete, before the runtime schedules any work,
  // together within 30 s.
  std::optional<std::pair<Context, CancelFunc>> modWork;
  if (options.ModManagement) {
    o.ModManagement = [&](const gamehost::execution::ModManagementFace& assembly)
        -> Result<gamehost::execution::ModManagementParts> {
      modWork.emplace(WithTimeout(Background(), std::chrono::seconds(30), runtime.clock()));
      LocalModHost host{.Journal = &runtime.Journal(),
                        .Logger = options.Logger,
                        .Clock = &runtime.clock(),
                        .AuthenticatedClient = authenticated};
      // The runtime outlives the assembly that holds these.
      host.RunContext = [&runtime]() -> std::optional<Context> {
        LifecycleRuntimeView view = runtime.LifecycleView();
        if (!view.started) return std::nullopt;
        return view.runContext;
      };
      host.Fail = [&runtime](const Error& err) { (void)runtime.Errors().TrySend(err); };
      host.HostID = [&runtime] { return runtime.Identity().HostID; };
      auto assembled =
          assembleLocalModManagement(modWork->first, std::move(host), assembly, std::move(*options.ModManagement));
      if (!assembled) return Fail(Wrap(assembled.error(), "assemble local mod management: %w"));
      // The assembly owns the bundle and lets it go before its roads.
      std::shared_ptr<localModManagement> mods = std::move(*assembled);
      out->mods_ = mods.get();
      gamehost::execution::ModManagementParts parts = mods->parts();
      parts.Owner = std::move(mods);
      return parts;
    };
  } else {
    // A node without mod management launches what its adapter says, and
    // nothing is told of ready processes or exits.
    o.WithoutModManagement = true;
  }
  auto made = gamehost::execution::New(o);
  if (!made) {
    if (modWork) modWork->second();
    return Fail(made.error());
  }
  out->assembly_ = std::move(*made);
  if (out->mods_ != nullptr) {
    Error settled = out->mods_->settleNativeStartup(modWork->first, *out->assembly_);
    modWork->second();
    if (settled) return Fail(Wrap(settled, "assemble local mod management: %w"));
  }
  // The supervisor's exit hook is declared now (the assembly declares it
  // from its mod management), or the assembly fails here rather than at a
  // game's exit.
  QB_CHECK(runtime.SupervisorLateHooks()->Complete());
  return out;
}

}  // namespace qb::desktop::service
