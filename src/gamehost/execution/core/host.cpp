#include "gamehost/execution/core/host.h"

#include <utility>

#include "base/crypto/unique_secret.h"
#include "base/crypto/x25519.h"
#include "base/log/log.h"
#include "base/time/clock.h"
#include "gamehost/adapter/load.h"
#include "gamehost/execution/core/host_options.h"
#include "gamehost/execution/core/mod_lifecycle.h"
#include "gamehost/execution/core/mod_start.h"
#include "gamehost/nodestate/node/directory_layout.h"
#include "gamehost/nodestate/node/node_identity.h"
#include "gamehost/nodestate/trust/verifier.h"
#include "gamehost/running/runtime/native_adapter.h"
#include "gamehost/running/runtime/supervisor.h"
#include "gamehost/running/runtime/supervisor_hooks.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/running/lifecycle/start_failure.h"
#include "gamehost/nodestate/hostplatform/platform_info.h"

namespace qb::gamehost::execution {

namespace {

Error afterStop(modmanager::ports::NativeLifecycle* lifecycle, const Context& ctx, std::string_view instance_id) {
  const modmanager::domain::ID instance{std::string(instance_id)};
  // An instance whose ID the mod manager cannot name has no native mods.
  if (lifecycle == nullptr || instance.Validate()) return {};
  return lifecycle->AfterStop(ctx, instance);
}

// The adapter's own schema check, with the secrets opened for it only: the
// texts handed to it and the ones it gives back are wiped before the check
// returns.
Error validateConfig(const adapter::Loaded& loaded, const ConfigValues& values) {
  adapter::ConfigInput in{.KnownValues = values.Known, .AdvancedValues = values.Advanced, .SecretValues = {}};
  for (const auto& [id, secret] : values.Secrets) in.SecretValues.emplace(id, std::string(secret.text()));
  Result<adapter::ValidatedConfig> validated = loaded.ValidateConfig(in);
  for (auto& [id, text] : in.SecretValues) crypto::Wipe(text);
  if (!validated) return validated.error();
  for (auto& [id, text] : validated->SecretValues) crypto::Wipe(text);
  return {};
}

}  // namespace

Result<std::unique_ptr<Host>> Host::New(const Options& options, std::shared_ptr<NativeModTools> native_mod_tools) {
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
  std::shared_ptr<runtime::LateHooks> hooks = env.SupervisorLateHooks();
  if (journal == nullptr || supervisor == nullptr || hooks == nullptr || managed == nullptr || native == nullptr ||
      !verifier.Opened() || env.Secrets() == nullptr) {
    return Fail(Error::New(
        "game host execution requires journal, supervisor, supervisor hooks, layout, native adapter, verifier, and "
        "secrets"));
  }
  std::unique_ptr<Host> h(new Host());
  // The adapter and distribution caches stay on the service's fixed root
  // even when the managed data moves to another volume.
  std::shared_ptr<const DirectoryLayout> service = env.ServiceLayout();
  std::string cacheRoot = service ? service->RootIdentity().first : std::string();
  if (cacheRoot.empty()) cacheRoot = managed->RootIdentity().first;
  AdapterSourceParts adapterParts = options.Adapters.value_or(AdapterSourceParts{});
  if (!options.Adapters) adapterParts = QB_TRY(OpenAdapterSourceParts(cacheRoot, options.NewAuthenticatedClient));
  h->adapters_ = QB_TRY(AdapterSource::New(*journal, std::move(adapterParts), verifier, options.Node.NodeVersion,
                                           hostplatform::Current(), options.GameDistribution, *options.Clock,
                                           std::move(native_mod_tools)));
  DistributionSourceParts distribution = options.Distribution.value_or(DistributionSourceParts{});
  if (!options.Distribution) {
    distribution =
        QB_TRY(OpenDistributionSourceParts(cacheRoot, options.NewAuthenticatedClient, verifier, *options.Clock));
  }
  h->distribution_ = QB_TRY(DistributionSourceResolver::New(std::move(distribution), verifier, *options.Clock));
  h->env_ = options.Environment;
  h->journal_ = journal;
  h->supervisor_ = supervisor;
  QB_CHECK(h->setLayout(std::move(managed)));
  h->networkRevoker_ = options.Network;
  h->storageRoot_ = options.StorageRoot;
  h->newClient_ = options.NewAuthenticatedClient;
  h->gameDistributionClient_ = options.GameDistributionClient;
  h->environmentRelease_ = options.EnvironmentRelease;
  h->artifactClient_ = options.ArtifactClient;
  h->clock_ = options.Clock;
  h->logger_ = options.Logger;
  h->configValidator_ = validateConfig;
  h->supervisorHooks_ = std::move(hooks);
  return h;
}

Host::Host()
    : callbacks_(std::make_shared<CallGate>()),
      modNativeLifecycle_(std::make_shared<std::atomic<modmanager::ports::NativeLifecycle*>>(nullptr)),
      mods_(Error::New("game host mod management is already composed")) {}

Host::~Host() {
  // The session callbacks first: none may run once what they use goes.
  callbacks_->Close();
  // The supervisor may outlive the host: the exit hook bound over it reads
  // it, and is open again once it goes, so an exit after it is refused and
  // said in the log.
  releaseModManagement();
}

Result<crypto::X25519PrivateKey> Host::hostAgreementPrivateKey(const Context& ctx) const {
  SecretStore* secrets = env_->Secrets();
  if (secrets == nullptr) return Fail(lifecycle::ErrConfigStoreUnavailable);
  Result<NodeIdentity> identity = env_->Identity(ctx);
  if (!identity) return Fail(Errorf("%w: %v", lifecycle::ErrConfigStoreUnavailable, identity.error()));
  Result<crypto::SecretBytes> raw = secrets->Load(ctx, identity->AgreementSecretRef, "gamehost-host-agreement-v1");
  if (!raw) return Fail(lifecycle::ErrSecretUnsealFailed);
  // SecretBytes overwrites its bytes with zeros when it goes, on every path.
  if (raw->size() != 32) return Fail(lifecycle::ErrSecretUnsealFailed);
  Result<crypto::X25519PrivateKey> key = crypto::X25519PrivateKey::FromBytes(raw->view());
  if (!key) return Fail(lifecycle::ErrSecretUnsealFailed);
  return key;
}

Error Host::composeModManagement(std::shared_ptr<ModLifecycleJournal> journal,
                                 modmanager::ports::NativeLifecycle* lifecycle, InstanceIdentityReader identities,
                                 std::shared_ptr<const ModGameUpdateParts> game_update, ModStartSteps start) {
  // The supervisor's exit hook is mod management's: the native lifecycle's
  // after-stop step, or none without native mods. The hook reads the
  // lifecycle at each call and finds none once the host has gone (the
  // supervisor may outlive it).
  if (lifecycle == nullptr) {
    QB_CHECK(supervisorHooks_->DeclineAfterExit(this));
  } else {
    QB_CHECK(supervisorHooks_->BindAfterExit(
        this,
        [installed = modNativeLifecycle_](const Context& ctx, const runtime::ProcessHandle& process) {
          return afterStop(installed->load(), ctx, process.InstanceID);
        }));
  }
  QB_CHECK(mods_.Fill(composedMods{.lifecycle = std::move(journal),
                                    .identities = std::move(identities),
                                    .gameUpdate = std::move(game_update),
                                    .start = std::move(start)}));
  modNativeLifecycle_->store(lifecycle);
  return {};
}

modmanager::ports::NativeLifecycle* Host::modNativeLifecycle() const { return modNativeLifecycle_->load(); }

Error Host::afterNativeStop(const Context& ctx, std::string_view instance_id) const {
  return afterStop(modNativeLifecycle_->load(), ctx, instance_id);
}

void Host::releaseModManagement() {
  if (supervisorHooks_ != nullptr) supervisorHooks_->Release(this);
  modNativeLifecycle_->store(nullptr);
  // A start begun once mod management has gone is refused, as an exit is
  // then: its rewrite and its observer would reach parts that are gone. The
  // other parts stay readable; the released steps go after the place's
  // lock, since what they captured may take locks of its own.
  mods_.Release([](const composedMods&) { return true; },
                [](const composedMods& composed) {
                  composedMods left = composed;
                  left.start = ModStartSteps{};
                  if (!composed.start.Extension) return left;
                  left.start.Extension = [](const Context&, const runtime::PreparedInstance&,
                                            const runtime::ProcessSpec&) -> Result<runtime::ProcessSpec> {
                    return Fail(Error::Typed("game host supervisor start extension declined after release",
                                             runtime::HookRefusal{.Hook = "start extension", .Released = true}));
                  };
                  return left;
                });
}

Host::InstanceIdentityReader Host::modInstanceIdentities() const { return mods_.Read().second.identities; }

ModStartSteps Host::modStartSteps() const { return mods_.Read().second.start; }

std::shared_ptr<const ModGameUpdateParts> Host::modGameUpdate() const { return mods_.Read().second.gameUpdate; }

std::shared_ptr<const DirectoryLayout> Host::layout() const {
  sync::MutexLock lock(layoutMu_);
  return layout_;
}

Error Host::setLayout(std::shared_ptr<const DirectoryLayout> layout) {
  if (layout == nullptr) return Error::New("the managed layout cannot be rebound to none");
  sync::MutexLock lock(layoutMu_);
  layout_ = std::move(layout);
  return {};
}

}  // namespace qb::gamehost::execution
