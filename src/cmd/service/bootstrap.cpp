#include "cmd/service/bootstrap.h"

#include <unistd.h>

#include <filesystem>

#include "base/fs/fs.h"
#include "base/http/http.h"
#include "cmd/service/build_settings.h"
#include "cmd/service/kill_points.h"
#include "desktop/service/controlchannel/control_channel.h"
#include "desktop/service/controlchannel/control_supervisor.h"
#include "desktop/service/controlframes/transport_candidate.h"
#include "desktop/service/dataplane/linux_network_driver.h"
#include "desktop/service/dataplane/network_log_environment.h"
#include "desktop/service/device/device_api_client.h"
#include "desktop/service/device/device_identity_manager.h"
#include "desktop/service/diagnostics/diagnostic_manager.h"
#include "desktop/service/gamehost/gamehost_execution_bridge.h"
#include "desktop/service/gamehost/gamehost_foreign_unbind.h"
#include "desktop/service/gamehost/gamehost_ipc.h"
#include "desktop/service/gamehost/gamehost_lifecycle.h"
#include "desktop/service/gamehost/gamehost_runtime.h"
#include "desktop/service/gamehost/gamehost_storage_moddir.h"
#include "desktop/service/gamehost/gamehost_workshop_handoff.h"
#include "desktop/service/gamehost/local_instance_permissions.h"
#include "desktop/service/workshop/workshop_runtime.h"
#include "desktop/service/localmods/local_mod_management.h"
#include "desktop/service/localmods/local_mod_protection_lookup.h"
#include "desktop/service/network/network_actor.h"
#include "desktop/service/network/room_switch.h"
#include "desktop/service/networksnapshot/network_snapshot_policy.h"
#include "desktop/service/networksnapshot/snapshot_fetcher.h"
#include "desktop/service/relay/device_relay_client.h"
#include "desktop/service/relay/relay_admission_client.h"
#include "desktop/service/stateactor/state_actor.h"
#include "base/encoding/base64.h"
#include "base/metrics/metrics.h"
#include "gamehost/platform/adapter.h"
#include "modmanager/integration/integration.h"
#include "modmanager/integration/server_pin.h"
#include "modmanager/telemetry/telemetry.h"
#include "platform/heap_memory.h"
#include "platform/settings.h"
#include "tunneltransport/netlog/writer.h"
#include "tunneltransport/portmapping/port_mapper.h"
#include "tunneltransport/transport/transport_settings.h"
#include "tunneltransport/wgengine/wg_engine.h"

namespace qb::cmd::service {
namespace {

namespace svc = desktop::service;

constexpr std::string_view deviceClientVersion = "0.1.0";
// The largest root certificate file a test may hand the service.
constexpr std::uint64_t maximumTestRootCABytes = 1 << 20;

// The undo chain: each registration puts its close in front of what was
// there, and a failure of one close does not keep the others from running.
class undoChain {
 public:
  void Register(std::function<Error()> close) {
    auto previous = std::move(chain_);
    chain_ = [close = std::move(close), previous = std::move(previous)]() -> Error {
      Error first = close();
      Error rest = previous ? previous() : Error();
      return Join(first, rest);
    };
  }
  bool empty() const { return !chain_; }
  // Hands the chain over; it is empty afterwards.
  std::function<Error()> Take() { return std::exchange(chain_, nullptr); }

 private:
  std::function<Error()> chain_;
};

// The network actor in the role the local game host's start guard needs.
class gameHostAttachmentValidator final : public svc::GameHostAttachmentValidator {
 public:
  explicit gameHostAttachmentValidator(std::shared_ptr<svc::SnapshotNetworkActor> actor) : actor_(std::move(actor)) {}
  Error ValidateGameHostAttachment(const Context& ctx, std::string_view ownerProfileID,
                                   const gamehost::DesiredNetworkAttachment& attachment) override {
    return actor_->ValidateGameHostAttachment(ctx, ownerProfileID, attachment);
  }

 private:
  std::shared_ptr<svc::SnapshotNetworkActor> actor_;
};

// Local candidates are published as the networking engine takes them:
// checked, merged, ordered and at most 32.
Result<std::vector<svc::Candidate>> normalizeCandidates(const std::vector<svc::Candidate>& candidates) {
  svc::NormalizedCandidates normalized = QB_TRY(svc::NormalizeTypedCandidates(candidates));
  return std::move(normalized.Candidates);
}

}  // namespace

std::pair<BootstrapResult, Error> buildServiceLifecycleWith(const bootstrapDeps& deps) {
  const Clock& clock = deps.clock != nullptr ? *deps.clock : SystemClockInstance();
  const ServiceAPI api = deps.serviceAPI();
  const std::string_view apiBaseURL =
      !deps.apiBaseURL.empty() ? deps.apiBaseURL : std::string_view(api.origin);

  // Before the log exists a failure goes to standard error alone, in the
  // log's form, so that a start that cannot log still says what and why.
  undoChain undo;
  auto failEarly = [&](std::string_view phase, Error err) -> std::pair<BootstrapResult, Error> {
    log::Logger(std::make_shared<log::JSONHandler>(std::vector<std::shared_ptr<log::Writer>>{log::StderrWriter()},
                                                   log::JSONHandlerOptions{}))
        .Error("QuillBrook service bootstrap failed", {{"phase", phase}, {"error", err}});
    if (!undo.empty()) err = Join(err, undo.Take()());
    return {BootstrapResult{}, err};
  };
  Result<std::string> databasePath = deps.DefaultServicePath();
  if (!databasePath) return failEarly("resolve_data_root", databasePath.error());
  const std::string programRoot = desktop::storage::DataRootOf(*databasePath);
  if (Error err = desktop::storage::PrepareDataRoot(programRoot)) return failEarly("prepare_data_root", err);
  // A second service on the same data root is refused before it touches
  // anything there, the running service's log included.
  auto dataRootLock = desktop::storage::LockDataRoot(programRoot);
  if (!dataRootLock) return failEarly("lock_data_root", dataRootLock.error());
  undo.Register([lock = std::make_shared<platform::FileLock>(std::move(*dataRootLock))] { return lock->Close(); });

  Result<ServiceLog> serviceLog = deps.newServiceLogger(programRoot);
  if (!serviceLog) return failEarly("create_service_log", serviceLog.error());
  const log::Logger logger = serviceLog->logger;
  logger.Info("QuillBrook service bootstrap started", {{"pid", static_cast<int64_t>(::getpid())}});

  auto fail = [&](std::string_view phase, Error err) -> std::pair<BootstrapResult, Error> {
    logger.Error("QuillBrook service bootstrap failed", {{"phase", phase}, {"error", err}});
    if (!undo.empty()) err = Join(err, undo.Take()());
    return {BootstrapResult{nullptr, nullptr, logger}, err};
  };

  if (Error err = deps.CheckSettings()) return fail("read_service_settings", err);

  if (Error err = deps.BindAPIOrigin(programRoot, apiBaseURL)) return fail("bind_environment", err);
  // A crash test's kill points inside mod commits and deployments; a
  // malformed one refuses the start rather than leave the test running with
  // no kill.
  testKillPoints killPoints;
  if (serviceTestOverrides) {
    auto points = testKillPointsFromEnvironment();
    if (!points) return fail("bind_environment", points.error());
    killPoints = std::move(*points);
  }

  auto opened = deps.OpenService(Background(), *databasePath);
  if (!opened) return fail("open_service_database", opened.error());
  std::shared_ptr<desktop::storage::Store> store = std::move(*opened);
  undo.Register([store] { return store->Close(); });
  if (store->Recovery) {
    // The start repaired the database: what it found and where the old
    // file went is for the operator to see.
    logger.Warn("service database was corrupt; it was moved aside and a new one created",
                {{"code", "SERVICE_DATABASE_RECOVERED"},
                 {"quarantine_path", store->Recovery->QuarantinePath},
                 {"error", store->Recovery->IntegrityError}});
  }

  // The transport settings: whether the tunnel's port may be mapped on the
  // gateway. A file that cannot be trusted turns mapping off and the service
  // carries on.
  auto transportSettings = tunneltransport::LoadConfig(programRoot);
  if (!transportSettings) {
    logger.Warn("network transport settings refused; automatic port mapping is off", {{"error", transportSettings.error()}});
  } else if (Error err = tunneltransport::RegisterPortMapper(
                 *transportSettings, [](tunneltransport::engine::EventBus& bus, tunneltransport::engine::Monitor& monitor,
                                bool upnpDisabled, bool onlyTCP443) {
                   return tunneltransport::portmapping::newPortMapper(bus, monitor, upnpDisabled, onlyTCP443);
                 })) {
    return fail("register_port_mapper", err);
  }
  const bool portMapping = transportSettings && transportSettings->AutomaticPortMapping;

  std::shared_ptr<svc::StateActor> state = svc::NewStateActor(clock);

  auto secrets = deps.NewWindowsSecretStore(programRoot + "/secrets");
  if (!secrets) return fail("open_secret_store", secrets.error());

  // ---- The local game host, only in a build with a game host trust
  // configuration (serviceGameHostTrustPublicConfig, or a test's): the steps
  // "secure_game_host_root", "decode_game_host_trust_config",
  // "resolve_game_console_helper" and "open_local_game_host"; the runtime
  // becomes the lifecycle's background role. Without the setting there is
  // none.
  std::shared_ptr<svc::BackgroundRuntime> gameHost;
  std::shared_ptr<svc::LocalGameHostRuntime> localGameHost;
  // The adapter's inspector of instance jobs and accounts, for the native
  // mod runtime; it lives as long as the adapter the game host keeps.
  gamehost::hostplatform::InstanceJobInspector* jobInspector = nullptr;
  // The adapter asks it which instances' install roots the mod manager has
  // taken over; it answers from the mod journal once mod management is
  // assembled, and nothing counts as taken over before.
  auto modProtection = std::make_shared<svc::localModProtectionLookup>();
  // The adapter asks it each instance's local file policy; the core opening
  // binds it to the game host journal, and it refuses every question before.
  auto localPermissions = std::make_shared<svc::localInstancePermissionLookup>();
  if (const std::string trustConfig = deps.gameHostTrustConfig(); !trustConfig.empty()) {
    const std::string gameHostRoot = programRoot + "/" + std::string(svc::kGameHostRootFolder);
    if (Error err = svc::PrepareWindowsGameHostRoot(gameHostRoot)) return fail("secure_game_host_root", err);
    auto decoded = encoding::StdEncoding.Decode(trustConfig);
    if (!decoded) {
      return fail("decode_game_host_trust_config", Wrap(decoded.error(), "decode game host trust configuration: %w"));
    }
    auto helper = platform::ExecutablePath();
    if (!helper) return fail("resolve_game_console_helper", helper.error());
    gamehost::hostplatform::LocalDesktopAdapter opened = gamehost::hostplatform::OpenLocalDesktopAdapter(
        {.HelperExecutable = *helper,
         .LocalPermissions = localPermissions->Lookup(),
         .LocalModProtection = modProtection->Lookup()});
    std::shared_ptr<gamehost::runtime::NativeAdapter> native = opened.Adapter;
    jobInspector = opened.Inspector;
    // Command results carry Workshop events in the mod manager's own
    // encoding; the game host journal reads them through its codec.
    auto core = svc::OpenLocalGameHostCore(Background(), gameHostRoot, *secrets, native,
                                           {.TrustedPublicConfig = {std::string(encoding::AsText(*decoded))},
                                            .LocalPermissions = localPermissions,
                                            .WorkshopEvents = svc::workshopEventDecoders()});
    if (!core) return fail("open_local_game_host", core.error());
    localGameHost = core->runtime;
    localGameHost->SetLogger(logger);
    undo.Register(core->close);
    gameHost = localGameHost;
  }

  if (api.rootCAError) return fail("create_device_api_client", api.rootCAError);
  http::Options transport;
  if (!api.rootCAPem.empty()) transport.root_ca_pem = api.rootCAPem;
  auto deviceAPI = svc::newDeviceAPIClient(apiBaseURL, std::string(deviceClientVersion),
                                           platform::OperatingSystemWireName(), transport, SystemClockInstance());
  if (!deviceAPI) return fail("create_device_api_client", deviceAPI.error());

  auto identities = svc::NewDeviceIdentityManager(store.get(), *secrets, *deviceAPI);
  if (!identities) return fail("create_device_identity_manager", identities.error());

  auto fetcher = svc::NewDeviceSnapshotFetcher(*deviceAPI, *identities);
  if (!fetcher) return fail("create_snapshot_fetcher", fetcher.error());

  auto rootKey = svc::ParseSnapshotRootPublicKey(deps.snapshotRootKey());
  if (!rootKey) return fail("parse_snapshot_root_public_key", rootKey.error());

  auto executable = platform::ExecutablePath();
  if (!executable) return fail("resolve_service_executable", executable.error());
  const std::string installDirectory = std::filesystem::path(*executable).parent_path().string();

  // The data plane over TUN, rtnetlink and nftables, running the userspace
  // WireGuard engine.
  tunneltransport::wgengine::Settings engineSettings;
  if (serviceTestOverrides) {
    if (auto servers = platform::TestNameServersOverride()) engineSettings.resolver.servers = std::move(*servers);
  }
  auto createdDriver = svc::NewLinuxNetworkDriver(
      {.LoadTunnelKey = [keys = *identities](const Context& ctx, std::string_view profileID) {
         return keys->LoadTunnelPrivateKey(ctx, profileID);
       },
       .NewEngine = tunneltransport::wgengine::NewFactory(clock, engineSettings),
       .RelayResolver = engineSettings.resolver});
  if (!createdDriver) return fail("create_network_driver", createdDriver.error());
  std::shared_ptr<svc::LinuxNetworkDriver> driver = std::move(*createdDriver);
  driver->SetPortMappingEnabled(portMapping);
  // The network event log of the data plane; a log that cannot be opened
  // leaves the driver without one, and the service carries on.
  std::shared_ptr<tunneltransport::netlog::Writer> networkLog;
  if (auto opened = tunneltransport::netlog::Open(
          {.Directory = programRoot + "/logs",
           .Environment = svc::NetworkLogEnvironment(apiBaseURL, serviceAPIBaseURL),
           .Component = "SERVICE",
           .ErrorLogger = logger})) {
    networkLog = std::move(*opened);
    driver->SetNetworkLogWriter(networkLog);
    undo.Register([networkLog] { return networkLog->Close(); });
  } else {
    logger.Warn("network event log unavailable", {{"error", opened.error()}});
  }

  // The network actor with the device API's relay and path reporting, which
  // its observers use while it runs: one record owns both, the client
  // declared first so that it outlives the actor, and every holder of the
  // actor keeps the record.
  struct networkSide {
    std::shared_ptr<svc::DeviceRelayClient> relay;
    std::shared_ptr<svc::SnapshotNetworkActor> actor;
  };
  auto side = std::make_shared<networkSide>();
  // Latency probes look relay names up as the engine does.
  auto relay = svc::NewDeviceRelayClient(
      *deviceAPI, *identities,
      [api = deviceAPI->get(), resolver = engineSettings.resolver](const Context& ctx,
                                                                    svc::relayProbeCandidate candidate) {
        candidate.Resolver = resolver;
        return svc::probeRelayTLS(ctx, candidate, api->clock());
      });
  if (!relay) return fail("create_snapshot_network_actor", relay.error());
  side->relay = std::move(*relay);
  // The device API fetcher downloads a room's snapshot at a pinned version
  // too.
  auto networkActor = svc::NewSnapshotNetworkActor(
      store.get(), *fetcher, *rootKey, driver,
      {.driverRoles = {.transportPolicy = driver.get(),
                       .progressMeasurement = driver.get(),
                       .localEndpoints = driver.get(),
                       .networkChanges = driver.get(),
                       .peerEndpoints = driver.get(),
                       .adapterRecovery = driver.get(),
                       .firewallStatus = driver.get()},
       .versionedFetcher = fetcher->get(),
       .observers = {.relayAdmissions = side->relay.get(),
                     .relayLatency = side->relay.get(),
                     .relayReachability = side->relay.get(),
                     .pathSamples = side->relay.get(),
                     .pathTelemetry = driver.get(),
                     .pathEvents = driver.get(),
                     .relayRuntime = driver.get(),
                     .relayProbe = [probe = driver.get()](const Context& ctx, const svc::SnapshotRelay& relay) {
                       return probe->ProbeRelay(ctx, relay);
                     }}});
  if (!networkActor) return fail("create_snapshot_network_actor", networkActor.error());
  side->actor = std::move(*networkActor);
  const std::shared_ptr<svc::SnapshotNetworkActor> network(side, side->actor.get());
  network->SetLogger(logger);

  if (Error err = state->AttachSnapshotNetworkActor(network)) return fail("attach_snapshot_network_actor", err);

  // With a local game host: "open_local_mod_management" opens the mod
  // manager's state and journal (closed by the undo chain once the game
  // host has drained), then its safety controls over the network actor: the
  // execution assembly over the runtime, with local mod management assembled
  // over it, whose table the dispatcher runs commands through.
  std::optional<svc::LocalModManagementOptions> modOptions;
  // The Workshop handoff of local mod management, for the desktop requests.
  svc::localWorkshopHandoff* workshopHandoff = nullptr;
  if (localGameHost) {
    // Before the mod manager validates its first document.
    if (Error err = pinTestPalworldServer(serviceTestOverrides)) return fail("open_local_mod_management", err);
    if (serviceTestOverrides && platform::TestPalworldServerSHA256Override()) {
      logger.Info("native deployments are held to a test server digest",
                  {{"sha256", std::string(modmanager::integration::PalworldServerSHA256())}});
    }
    auto mods = svc::OpenLocalModManagement(Background(), localGameHost->ServiceLayout(), jobInspector,
                                            svc::workshopReleaseProfile, &logger);
    if (!mods) return fail("open_local_mod_management", mods.error());
    undo.Register(mods->Close);
    // The mod manager's instruments record into the service's process-wide
    // metrics, which keep each series' count and sum; they are uninstalled
    // by the undo chain, after the game host, their last recorder, drained.
    auto modMetrics = std::make_shared<metrics::InMemory>(metrics::InMemory::Retain::Summaries);
    modmanager::telemetry::InstallMeter(modMetrics.get());
    undo.Register([modMetrics] {
      modmanager::telemetry::InstallMeter(nullptr);
      return Error();
    });
    if (!mods->Options.empty()) modOptions = std::move(mods->Options.front());
    if (serviceTestOverrides && modOptions) {
      // A test's loopback fakes of mod sources, under the test's roots.
      if (auto sources = platform::TestModSourceNetworkOverride()) {
        Result<std::string> pem = fs::ReadFile(sources->rootCAFile, 1 << 20);
        if (!pem) return fail("open_local_mod_management", pem.error());
        modOptions->SourceHTTP.Network = modmanager::providers::LoopbackTestNetwork(std::move(sources->hosts));
        modOptions->SourceHTTP.RootCAs = std::move(*pem);
      }
      modOptions->TestCommitFiles = killPoints.modCommitFiles;
    }
  }
  if (localGameHost) {
    // Kept by the undo chain, which runs after the lifecycle has drained the
    // game host, their only caller.
    auto attachments = std::make_shared<gameHostAttachmentValidator>(network);
    svc::LocalGameHostExecutionOptions executionOptions;
    executionOptions.DisconnectRoom = [network](const Context& ctx, std::string_view profile) {
      return network->DisconnectRoom(ctx, profile);
    };
    executionOptions.Logger = std::make_shared<const log::Logger>(logger);
    modmanager::journal::Journal* modJournal = modOptions ? modOptions->Journal : nullptr;
    executionOptions.ModManagement = std::move(modOptions);
    if (serviceTestOverrides) {
      if (auto roots = platform::TestDeploymentArtifactRootCAOverride()) {
        Result<std::string> pem = fs::ReadFile(*roots, 1 << 20);
        if (!pem) return fail("assemble_local_game_host_execution", pem.error());
        executionOptions.TestDeploymentArtifactRootCAPEM = std::move(*pem);
      }
      executionOptions.TestDeploymentObserver = killPoints.deploymentPoint;
      // The mod channel reaches the same loopback fakes of mod sources.
      if (auto sources = platform::TestModSourceNetworkOverride()) {
        Result<std::string> pem = fs::ReadFile(sources->rootCAFile, 1 << 20);
        if (!pem) return fail("assemble_local_game_host_execution", pem.error());
        executionOptions.TestModChannel =
            gamehost::execution::TestModChannelNetwork{.RootCAPEM = std::move(*pem), .Hosts = std::move(sources->hosts)};
      }
    }
    auto execution = svc::AssembleLocalGameHostExecution(*localGameHost, std::move(executionOptions));
    if (!execution) return fail("assemble_local_game_host_execution", execution.error());
    std::shared_ptr<svc::LocalGameHostExecutionAssembly> assembled = std::move(*execution);
    workshopHandoff = assembled->WorkshopHandoff();
    undo.Register([attachments, assembled] { return Error(); });
    // The undo chain closes the journal only after the game host, the
    // lookup's only caller, has drained.
    if (modJournal != nullptr) modProtection->Bind(*modJournal);
    if (Error err = localGameHost->ConfigureControlComponents(assembled->Execution(), attachments.get())) {
      return fail("configure_local_game_host_control", err);
    }
    // The desktop's mod directory read finds installed packages in the mod
    // journal's current sets.
    if (modJournal != nullptr) {
      if (Error err = localGameHost->SetLocalModManagement(svc::ModJournalInstalledState(*modJournal))) {
        return fail("configure_local_game_host_control", err);
      }
    }
  }

  svc::ControlClientOptions controlOptions{
      .initialBackoff = std::chrono::milliseconds(500),
      .handshakeTimeout = std::chrono::seconds(5),
      .rootCAPem = api.rootCAPem,
      .controlURL = api.controlURL,
  };
  auto controlClient = svc::NewControlClient(
      *deviceAPI, svc::ControlIdentitiesOf(*identities),
      svc::ControlSinks{.events = state.get(), .states = state.get(), .failures = state.get(), .endpoints = state.get()},
      normalizeCandidates, svc::unmarshalRelayAdmissionNotice, controlOptions);
  if (!controlClient) return fail("create_control_client", controlClient.error());
  (*controlClient)->SetLogger(logger);

  auto supervisor = std::make_shared<svc::ControlSupervisor>(*controlClient);
  if (Error err = state->AttachControlSupervisor(supervisor)) return fail("attach_control_supervisor", err);

  if (Error err = state->AttachForegroundControlRestorer(*identities)) {
    return fail("attach_foreground_control_restorer", err);
  }
  state->SetLogger(logger);

  auto rooms = svc::NewRoomSwitchManager(store.get(), svc::RoomSwitchProfilesOf(**identities), state.get(),
                                         network.get(), supervisor.get());
  if (!rooms) return fail("create_room_switch_manager", rooms.error());
  if (Error err = state->AttachRoomSwitchManager(*rooms)) return fail("attach_room_switch_manager", err);
  (*rooms)->SetLogger(logger);

  auto diagnostics = svc::NewDiagnosticManager(store.get(), network,
                                               programRoot + "/temp/diagnostics", programRoot + "/logs");
  if (!diagnostics) return fail("create_diagnostic_manager", diagnostics.error());
  if (Error err = state->AttachDiagnosticManager(*diagnostics)) return fail("attach_diagnostic_manager", err);
  (*diagnostics)->SetLogging(logger, serviceLog->level);

  // The state actor owns the diagnostics manager, so the manager reads its
  // control state by a plain reference (the actor drains it first); the
  // device API client holds nothing of either and is shared.
  svc::StateActor& stateRef = *state;
  if (Error err = (*diagnostics)->SetEnvironment(
          {{"service_executable", *executable}, {"wintun", installDirectory + "/wintun.dll"}},
          [api = *deviceAPI](const Context& ctx) { return api->ProbeControl(ctx); },
          [&stateRef] { return stateRef.ControlState(); }, store->Recovery ? 1 : 0)) {
    return fail("configure_diagnostics", err);
  }

  std::shared_ptr<svc::IPCIdentities> identityRole = svc::IPCIdentitiesOf(*identities);
  auto handler = svc::NewIPCHandlerWithDiagnostics(state, identityRole, supervisor, *rooms,
                                                   *diagnostics);
  if (!handler) return fail("create_ipc_handler", handler.error());
  // With a local game host, its state, bind and reset requests.
  if (localGameHost) {
    auto requests = svc::NewLocalGameHostIPC(localGameHost, *secrets);
    if (!requests) return fail("attach_local_game_host", requests.error());
    if (Error err = (*handler)->SetLocalGameHost(*requests)) return fail("attach_local_game_host", err);
    // Its impact preflight, drain, foreign binding summary and self-unbind.
    auto lifecycle = svc::NewLocalGameHostLifecycle(state, identityRole, localGameHost, logger);
    if (!lifecycle) return fail("attach_local_game_host", lifecycle.error());
    if (Error err = (*handler)->SetGameHostLifecycle(*lifecycle)) return fail("attach_local_game_host", err);
    auto foreign = svc::NewLocalGameHostForeignBinding(state, identityRole, localGameHost, *secrets, logger);
    if (!foreign) return fail("attach_local_game_host", foreign.error());
    if (Error err = (*handler)->SetGameHostForeignBinding(*foreign)) return fail("attach_local_game_host", err);
    // The Workshop handoff's operations, its owner check bound to the
    // foreground owner of this node.
    if (workshopHandoff != nullptr) {
      auto workshop = svc::NewLocalWorkshopHandoffIPC(
          {.state = state, .identities = identityRole, .runtime = localGameHost, .handoff = workshopHandoff});
      if (!workshop) return fail("attach_local_game_host", workshop.error());
      if (Error err = (*handler)->SetWorkshopHandoff(*workshop)) return fail("attach_local_game_host", err);
    }
  }
  (*handler)->SetLogger(logger);

  auto endpoint = deps.NewWindowsIPC(*handler, logger, clock);
  if (!endpoint) return fail("create_ipc_endpoint", endpoint.error());
  // The endpoint is owned by the lifecycle, which drains the state actor
  // (and through it the room switches, the diagnostics manager and the
  // network actor) before it lets go of both.
  (*rooms)->SetEventPublisher(endpoint->get());
  network->SetEventPublisher(endpoint->get());
  (*diagnostics)->SetEventPublisher(endpoint->get());
  state->SetEventPublisher(endpoint->get());

  std::shared_ptr<svc::Lifecycle> life = svc::NewLifecycleWithIPCAndRuntime(
      deps.foregroundIdentity(), state, std::move(*endpoint), gameHost, svc::ForegroundRefreshDelay,
      svc::IdentityRetryDelay, clock);
  life->SetLogger(logger);

  // What the start allocated and freed (migrations, checks, configuration)
  // would otherwise stay resident for the life of the service.
  platform::ReleaseFreeHeapMemory();
  logger.Info("QuillBrook service bootstrap completed");
  return {BootstrapResult{std::move(life), undo.Take(), logger}, Error()};
}

std::string buildGameHostTrustConfig() {
  if (serviceTestOverrides) {
    if (auto test = platform::TestGameHostTrustConfigOverride()) return *test;
  }
  return std::string(serviceGameHostTrustPublicConfig);
}

Error pinTestPalworldServer(bool testOverrides) {
  if (!testOverrides) return {};
  std::optional<std::string> digest = platform::TestPalworldServerSHA256Override();
  if (!digest) return {};
  return modmanager::integration::PinTestPalworldServerSHA256(*digest);
}

std::string buildSnapshotRootKey() {
  if (serviceTestOverrides) {
    if (auto test = platform::TestSnapshotRootKeyOverride()) return *test;
  }
  return std::string(serviceSnapshotRootPublicKey);
}

ServiceAPI buildServiceAPI() {
  ServiceAPI api{.origin = std::string(serviceAPIBaseURL)};
  if (!serviceTestOverrides) return api;
  std::optional<platform::TestServiceAPI> test = platform::TestServiceAPIOverride();
  if (!test) return api;
  api.origin = test->origin;
  api.controlURL = test->controlURL;
  if (!test->rootCAFile.empty()) {
    auto pem = fs::ReadFile(test->rootCAFile, maximumTestRootCABytes);
    if (pem) {
      api.rootCAPem = std::move(*pem);
    } else {
      api.rootCAError = Wrap(pem.error(), "read test API root certificates: %w");
    }
  }
  return api;
}

std::pair<BootstrapResult, Error> buildServiceLifecycle() {
  return buildServiceLifecycleWith(bootstrapDeps{});
}

}  // namespace qb::cmd::service
