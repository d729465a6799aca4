#include "cmd/service/bootstrap.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto/chacha20poly1305.h"
#include "base/crypto/sha256.h"
#include "base/fs/fs.h"
#include "base/http/http.h"
#include "base/strings/shell_word.h"
#include "cmd/service/build_settings.h"
#include "cmd/service/exit_status.h"
#include "cmd/service/kill_points.h"
#include "desktop/service/controlchannel/control_channel.h"
#include "desktop/service/controlchannel/control_supervisor.h"
#include "desktop/service/controlframes/transport_candidate.h"
#include "desktop/service/dataplane/linux_network_driver.h"
#include "desktop/service/dataplane/network_component.h"
#include "desktop/service/dataplane/network_log_environment.h"
#include "desktop/service/device/device_api_client.h"
#include "desktop/service/device/device_identity_manager.h"
#include "desktop/service/diagnostics/diagnostic_manager.h"
#include "desktop/service/gamehost/gamehost_control.h"
#include "desktop/service/gamehost/gamehost_execution_bridge.h"
#include "desktop/service/gamehost/gamehost_foreign_unbind.h"
#include "desktop/service/gamehost/gamehost_root.h"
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
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/running/platform/adapter.h"
#include "modmanager/integration/integration.h"
#include "modmanager/integration/server_pin.h"
#include "platform/data_protection.h"
#include "platform/heap_memory.h"
#include "platform/protected_folder.h"
#include "platform/settings.h"
#include "platform/system_account.h"
#include "platform/tool_process.h"
#include "platform/tree_access.h"
#include "tunneltransport/netlog/writer.h"
#include "tunneltransport/portmapping/port_mapper.h"
#include "tunneltransport/transport/transport_settings.h"
#include "tunneltransport/wgengine/wg_engine.h"
#include "gamehost/execution/core/host_options.h"

namespace qb::cmd::service {
namespace {

namespace svc = desktop::service;

constexpr std::string_view deviceClientVersion = "0.1.0";
// The largest root certificate file a test may hand the service.
constexpr std::uint64_t maximumTestRootCABytes = 1 << 20;

Result<std::string> readTestRootCAs(const std::string& file) { return fs::ReadFile(file, maximumTestRootCABytes); }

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

// The network actor with the device API's relay and path reporting, which
// its observers use while it runs: one record owns both, the client
// declared first so that it outlives the actor, and every holder of the
// actor keeps the record.
struct networkSide {
  std::shared_ptr<svc::DeviceRelayClient> relay;
  std::shared_ptr<svc::SnapshotNetworkActor> actor;
};

// What the steps of one start build, in the order they build it: each step
// reads what the steps before it left here and adds its own parts. What a
// step hands to the undo chain or the lifecycle it copies or moves out.
struct serviceStart {
  explicit serviceStart(const bootstrapDeps& d)
      : deps(d),
        clock(*d.clock),
        api(d.serviceAPI()),
        apiBaseURL(!d.apiBaseURL.empty() ? d.apiBaseURL : std::string_view(api.origin)) {}

  const bootstrapDeps& deps;
  const Clock& clock;
  const ServiceAPI api;
  const std::string_view apiBaseURL;
  // The phase a failure is logged with: the step's, or the part's a step
  // makes among several (enterPhase).
  std::string_view phase;

  std::string databasePath;
  std::string programRoot;
  std::optional<desktop::storage::DataRootLock> dataRootLock;
  // Absent until the service log exists: a failure before it goes to
  // standard error alone.
  // What takeBackDataRoot took back, for the log once it is open.
  std::vector<platform::TakenBack> takenBack;
  std::optional<log::Logger> logger;
  std::shared_ptr<log::LevelVar> logLevel;
  // The log's file, which a hang-up reopens.
  std::shared_ptr<ServiceLogFile> logFile;
  // A crash test's kill points inside mod commits and deployments.
  testKillPoints killPoints;
  std::shared_ptr<desktop::storage::Store> store;
  bool portMapping = false;
  std::shared_ptr<svc::StateActor> state;
  std::shared_ptr<svc::FileSecretStore> secrets;

  // The local game host, only in a build with a game host trust
  // configuration (serviceGameHostTrustPublicConfig, or a test's); the
  // runtime becomes the lifecycle's background role. Without the setting
  // there is none, and the steps of the game host and its mods do nothing.
  std::string trustConfig;
  std::string gameHostRoot;
  std::string trustedPublicConfig;
  std::string consoleHelper;
  std::shared_ptr<svc::BackgroundRuntime> gameHost;
  std::shared_ptr<svc::LocalGameHostRuntime> localGameHost;
  // The control part, made over the core once the execution exists; from
  // then on the node's background runtime and its requests' role.
  std::shared_ptr<svc::LocalGameHostControl> localGameHostControl;
  std::function<Error()> closeLocalGameHost;
  // The adapter's inspector of instance jobs and accounts, for the native
  // mod runtime; it lives as long as the adapter the game host keeps.
  gamehost::hostplatform::InstanceJobInspector* jobInspector = nullptr;
  // The adapter asks it which instances' install roots the mod manager has
  // taken over; it answers from the mod journal once mod management is
  // assembled, and nothing counts as taken over before.
  std::shared_ptr<svc::localModProtectionLookup> modProtection = std::make_shared<svc::localModProtectionLookup>();
  // The adapter asks it each instance's local file policy; the core opening
  // binds it to the game host journal, and it refuses every question before.
  std::shared_ptr<svc::localInstancePermissionLookup> localPermissions =
      std::make_shared<svc::localInstancePermissionLookup>();
  // The adapter makes and grants the instances' folders beneath the storage
  // root it opens; the core opening binds it to the game host's managed
  // layout, and it refuses every open before.
  std::shared_ptr<gamehost::hostplatform::StorageRootAnchor> storageRoot =
      std::make_shared<gamehost::hostplatform::StorageRootAnchor>();

  std::shared_ptr<svc::DeviceAPIClient> deviceAPI;
  std::shared_ptr<svc::DeviceIdentityManager> identities;
  std::shared_ptr<svc::DeviceSnapshotFetcher> fetcher;
  encoding::Bytes rootKey;
  std::string executable;
  tunneltransport::wgengine::Settings engineSettings;
  std::shared_ptr<svc::LinuxNetworkDriver> driver;
  std::shared_ptr<tunneltransport::netlog::Writer> networkLog;
  std::shared_ptr<networkSide> side;
  std::shared_ptr<svc::SnapshotNetworkActor> network;

  std::function<Error()> closeModManagement;
  std::optional<svc::LocalModManagementOptions> modOptions;
  std::shared_ptr<metrics::InMemory> modMetrics;
  std::shared_ptr<gameHostAttachmentValidator> attachments;
  std::shared_ptr<svc::LocalGameHostExecutionAssembly> execution;
  modmanager::journal::Journal* modJournal = nullptr;
  // The Workshop handoff of local mod management, for the desktop requests.
  svc::localWorkshopHandoff* workshopHandoff = nullptr;

  std::shared_ptr<svc::ControlClient> controlClient;
  std::shared_ptr<svc::ControlSupervisor> supervisor;
  std::shared_ptr<svc::RoomSwitchManager> rooms;
  std::shared_ptr<svc::DiagnosticManager> diagnostics;
  // The room switches, the network actor, the diagnostics and the state
  // actor publish their events through it; the endpoint, made last because
  // its handler reads them, is connected to it once it exists.
  std::shared_ptr<svc::RoomEventRelay> events = std::make_shared<svc::RoomEventRelay>();
  std::shared_ptr<svc::IPCIdentities> identityRole;
  // The local game host's parts of the IPC handler, made before it.
  svc::IPCHandlerComponents handlerParts;
  std::shared_ptr<svc::IPCHandler> handler;
  std::shared_ptr<svc::LocalSocketIPC> endpoint;
};

// ---- The data root and the service log.

Error resolveDataRoot(serviceStart& s) {
  s.databasePath = QB_TRY(s.deps.DefaultServicePath());
  s.programRoot = desktop::storage::DataRootOf(s.databasePath);
  return {};
}

Error prepareDataRoot(serviceStart& s) { return desktop::storage::PrepareDataRoot(s.programRoot); }

// A second service on the same data root is refused before it touches
// anything there, the running service's log included. The data root held,
// the service's tool groups carry its mark: another service on the machine
// never sweeps them, a restart on the same root does.
Error lockDataRoot(serviceStart& s) {
  s.dataRootLock = QB_TRY(desktop::storage::LockDataRoot(s.programRoot));
  ::qb::platform::MarkToolGroupsOf(s.programRoot);
  return {};
}

std::function<Error()> releaseDataRoot(serviceStart& s) {
  return [lock = std::make_shared<desktop::storage::DataRootLock>(std::move(*s.dataRootLock))] { return lock->Close(); };
}

// The passages older versions left for a desktop user through the data
// root's folders go before anything hands one out again: the data root is
// owner-only once more.
Error closeLeftPassages(serviceStart& s) {
  Result<fs::Dir> root = fs::Dir::Open(s.programRoot);
  if (!root) return Errorf("open data root: %w", root.error());
  QB_CHECK(platform::CheckOwnFolder(*root, "data root"));
  return desktop::storage::CloseLeftPassages(*root);
}

// A log passes its limit by its last record at most before it is cut;
// logrotate's copies are such logs.
constexpr std::uint64_t kLargestLogBytes =
    2 * std::max<std::uint64_t>(serviceLogCutBytes, tunneltransport::netlog::kMaximumFileBytes);

// The folders of the data root as the service lays them out, with what it
// makes in each: the names and the largest file a take-back copies there.
// The staging names of an atomic write (".qb-tmp-...") are the service's in
// every folder it writes so.
std::vector<desktop::storage::DataRootFolder> dataRootLayout() {
  const std::string staged = std::string(fs::kTempPrefix) + "*";
  using Folder = desktop::storage::DataRootFolder;
  // The service alone writes its database, secrets, key and logs: a file
  // there that another process holds open for writing is refused.
  std::vector<Folder> layout{
      Folder{"", false,
             {.names = {desktop::storage::kAPIOriginFileName, "service.lock", staged},
              .max_bytes = desktop::storage::kMaxBindingBytes,
              .written_alone = true}},
      Folder{"data", true,
             {.names = {"service.db", "service.db-*", "corrupt/service.db.*", staged},
              .max_bytes = static_cast<std::uint64_t>(desktop::storage::ServiceMaximumBytes),
              .written_alone = true}},
      Folder{"secrets", true,
             {.names = {"*.bin", "*.tmp"}, .max_bytes = desktop::service::kMaxSecretFileBytes, .written_alone = true}},
      Folder{"protection", true,
             {.names = {platform::kMachineKeyFileName, staged},
              .max_bytes = crypto::kChaCha20Poly1305KeySize,
              .written_alone = true}},
      Folder{"logs", true,
             {.names = {"service.log", "service.*.log", "service.log.*", "network.log", "network.*.log"},
              .max_bytes = kLargestLogBytes,
              .written_alone = true}},
      Folder{"temp", true, {{"diagnostics/*"}, desktop::service::maximumDiagnosticTempBytes}},
  };
  for (Folder& f : desktop::service::GameHostTakeBackLayout(staged)) layout.push_back(std::move(f));
  return layout;
}

// What another account's restore left of its own in the data root is taken
// back before anything reads it (the log folder among it), and said one
// line each once the log is open. A game host journal among it is marked
// before it is taken back, and trusted only once it names no folder
// outside the data root.
Error takeBackDataRoot(serviceStart& s) {
  Result<fs::Dir> root = fs::Dir::Open(s.programRoot);
  if (!root) return Errorf("open data root: %w", root.error());
  QB_CHECK(desktop::service::MarkPutBackGameHostJournal(*root));
  s.takenBack = QB_TRY(desktop::storage::TakeBackDataRoot(*root, dataRootLayout()));
  QB_CHECK(desktop::service::TrustPutBackGameHostJournal(Background(), s.clock, *root));
  // The service's own from here on: the folders below it that the service
  // owns may be given the passages its accounts need.
  platform::AdoptServiceFolder(root->fd());
  return {};
}

// What the take-back did, one line for each folder taken back whole (with
// how many entries and the first few) and for the entries taken directly in
// a folder of the service's own, at most kTakenBackLines of them: the
// copy's entries, however many, cannot push the service's earlier records
// out of its log.
constexpr std::size_t kTakenBackLines = 32;

Error logTakenBack(serviceStart& s) {
  std::uint64_t leftOut = 0, entriesLeftOut = 0;
  for (std::size_t i = 0; i < s.takenBack.size(); ++i) {
    const platform::TakenBack& t = s.takenBack[i];
    if (i >= kTakenBackLines) {
      ++leftOut;
      entriesLeftOut += t.entries;
      continue;
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(t.mode));
    std::string named;
    for (const std::string& n : t.named) named += (named.empty() ? "" : ", ") + strings::EscapedName(n);
    if (t.entries > t.named.size() + (t.itself ? 1 : 0)) named += named.empty() ? "..." : ", ...";
    s.logger->Warn(t.itself ? "data root folder or file of another account, or open to others, taken back with all "
                              "it held: the service's own, owner-only"
                            : "data root entries of another account, or open to others, taken back in a folder of "
                              "the service's own: the service's own, owner-only",
                   {{"code", "DATA_ROOT_ENTRY_TAKEN_BACK"}, {"path", t.path}, {"uid", static_cast<int64_t>(t.uid)},
                    {"mode", std::string(mode)}, {"entries", t.entries}, {"named", named}});
  }
  if (leftOut > 0) {
    s.logger->Warn("more of the data root was taken back than the log names",
                   {{"code", "DATA_ROOT_ENTRY_TAKEN_BACK"}, {"records", leftOut}, {"entries", entriesLeftOut}});
  }
  return {};
}

// Why the log could not be opened, when it is a link in the log folder's or
// the log file's place (never followed): named with the remedy, since
// moving the logs elsewhere by a link is what an operator tries first.
Error linkedServiceLog(serviceStart& s, Error err) {
  Result<fs::Dir> root = fs::Dir::Open(s.programRoot);
  if (!root) return err;
  for (const char* name : {"logs", "logs/service.log"}) {
    auto info = root->Lstat(fs::RelPath::MustParse(name));
    if (!info || info->type != fs::FileType::Symlink) continue;
    return Errorf("%w: %s/%s is a symbolic link, which the service does not follow; to keep the logs elsewhere, "
                  "bind-mount that folder on %s/logs (BindPaths= in a drop-in of quillbrook.service, or a bind "
                  "entry in /etc/fstab) in place of the link: %w",
                  ErrServiceLogLinked, s.programRoot, name, s.programRoot, err);
  }
  return err;
}

Error createServiceLog(serviceStart& s) {
  Result<ServiceLog> opened = s.deps.newServiceLogger(s.programRoot);
  if (!opened) return linkedServiceLog(s, opened.error());
  ServiceLog serviceLog = std::move(*opened);
  s.logger = serviceLog.logger;
  s.logLevel = serviceLog.level;
  s.logFile = serviceLog.file;
  s.logger->Info("QuillBrook service bootstrap started", {{"pid", static_cast<int64_t>(::getpid())}});
  return {};
}

// The environment's settings, every one of them, before anything is made
// or locked: a refused one leaves no data root, log or lock behind, and its
// refusal goes to standard error alone.
Error checkServiceSettings(serviceStart& s) { return s.deps.CheckSettings(); }

Error readServiceSettings(serviceStart& s) {
  // A development override naming no account of this machine offers the
  // socket to a user nobody can be: said once, and the run goes on, as a
  // test may serve an ID it made up.
  if (auto override = platform::ForegroundUserOverride(); override && *override && (*override)->uid) {
    const unsigned uid = *(*override)->uid;
    auto account = platform::LookupSystemAccountByUID(uid);
    if (!account && Is(account.error(), platform::ErrAccountAbsent)) {
      s.logger->Warn("QUILLBROOK_FOREGROUND_UID names no account of this machine; the socket is offered to it all the same",
                     {{"uid", static_cast<int64_t>(uid)}});
    }
  }
  return {};
}

Error bindEnvironment(serviceStart& s) { return s.deps.BindAPIOrigin(s.programRoot, s.apiBaseURL); }

// A malformed kill point refuses the start rather than leave the test
// running with no kill.
Error readTestKillPoints(serviceStart& s) {
  if (!serviceTestOverrides) return {};
  s.killPoints = QB_TRY(testKillPointsFromEnvironment());
  return {};
}

// ---- The database, the transport settings, the secrets.

Error openServiceDatabase(serviceStart& s) {
  s.store = QB_TRY(s.deps.OpenService(Background(), s.databasePath, s.clock));
  if (s.store->Recovery) {
    // The start repaired the database: what it found and where the old
    // file went is for the operator to see.
    s.logger->Warn("service database was corrupt; it was moved aside and a new one created",
                   {{"code", "SERVICE_DATABASE_RECOVERED"},
                    {"quarantine_path", s.store->Recovery->QuarantinePath},
                    {"error", s.store->Recovery->IntegrityError}});
  }
  return {};
}

// A stop on a full disk cannot write the log back into the database; the
// log keeps every commit and the next start reads it, so the stop says what
// it left and ends cleanly.
std::function<Error()> closeServiceDatabase(serviceStart& s) {
  return [store = s.store, logger = *s.logger] {
    return store->Close([&](const Error& err) {
      logger.Warn("service database log not written back at stop: the disk is full; the next start reads the log",
                  {{"code", "SERVICE_DATABASE_CHECKPOINT_SKIPPED"},
                   {"database", store->Path},
                   {"step", "checkpoint at stop"},
                   {"error", err}});
    });
  };
}

// The transport settings: whether the tunnel's port may be mapped on the
// gateway, by the port mapper installed in the hook the network driver's
// engines are started with. A file that cannot be trusted turns mapping off
// (the engines get no hook) and the service carries on.
Error registerPortMapper(serviceStart& s) {
  auto transportSettings = tunneltransport::LoadConfig(s.programRoot);
  if (!transportSettings) {
    s.logger->Warn("network transport settings refused; automatic port mapping is off",
                   {{"error", transportSettings.error()}});
    return {};
  }
  s.engineSettings.portMapper = std::make_shared<tunneltransport::engine::PortMapperHook>();
  QB_CHECK(tunneltransport::RegisterPortMapper(
      *transportSettings,
      [&clock = s.clock](tunneltransport::engine::EventBus& bus, tunneltransport::engine::Monitor& monitor,
                         const tunneltransport::engine::PublicView* view, bool upnpDisabled, bool onlyTCP443) {
        return tunneltransport::portmapping::newPortMapper(bus, monitor, view, upnpDisabled, onlyTCP443, clock);
      },
      *s.engineSettings.portMapper));
  s.portMapping = transportSettings->AutomaticPortMapping;
  return {};
}

Error openSecretStore(serviceStart& s) {
  s.secrets = QB_TRY(s.deps.NewMachineSealedSecretStore(s.programRoot + "/secrets"));
  return {};
}

// ---- The local game host.

Error secureGameHostRoot(serviceStart& s) {
  s.trustConfig = s.deps.gameHostTrustConfig();
  if (s.trustConfig.empty()) return {};
  s.gameHostRoot = s.programRoot + "/" + std::string(svc::kGameHostRootFolder);
  return svc::PrepareGameHostRoot(s.gameHostRoot);
}

Error decodeGameHostTrustConfig(serviceStart& s) {
  if (s.trustConfig.empty()) return {};
  auto decoded = encoding::StdEncoding.Decode(s.trustConfig);
  if (!decoded) return Wrap(decoded.error(), "decode game host trust configuration: %w");
  s.trustedPublicConfig = std::string(encoding::AsText(*decoded));
  return {};
}

Error resolveGameConsoleHelper(serviceStart& s) {
  if (s.trustConfig.empty()) return {};
  s.consoleHelper = QB_TRY(platform::ExecutablePath());
  return {};
}

Error openLocalGameHost(serviceStart& s) {
  if (s.trustConfig.empty()) return {};
  gamehost::hostplatform::LocalDesktopAdapter opened = gamehost::hostplatform::OpenLocalDesktopAdapter(
      {.HelperExecutable = s.consoleHelper,
       .LocalPermissions = s.localPermissions->Lookup(),
       .LocalModProtection = s.modProtection->Lookup(),
       .LocalStorageOwners = s.localPermissions->OwnerLookup(),
       .LocalPassages = s.localPermissions->PassageRecord(),
       .StorageRoot = s.storageRoot,
       .Clock = &s.clock});
  std::shared_ptr<gamehost::runtime::NativeAdapter> native = opened.Adapter;
  s.jobInspector = opened.Inspector;
  // Command results carry Workshop events in the mod manager's own
  // encoding; the game host journal reads them through its codec.
  auto opened_core = svc::OpenLocalGameHostCore(Background(), s.gameHostRoot, s.secrets, native,
                                                {.TrustedPublicConfig = {s.trustedPublicConfig},
                                                 .clock = &s.clock,
                                                 .LocalPermissions = s.localPermissions,
                                                 .StorageRoot = s.storageRoot,
                                                 .WorkshopEvents = svc::workshopEventDecoders(),
                                                 .Logger = *s.logger});
  if (!opened_core && Is(opened_core.error(), gamehost::ErrJournalCorrupt)) {
    // The service does not start without the journal it can trust: the
    // refusal (which names the file) says what the operator can do.
    return Errorf("%w; the service cannot start until the game host journal is usable: stop the service and "
                  "put back the file and its -wal and -shm files from a backup, or move them aside to start "
                  "with an empty journal (this PC must then be bound as a game host again; the instances' folders "
                  "stay on disk)",
                  opened_core.error());
  }
  svc::OpenedLocalGameHost core = QB_TRY(std::move(opened_core));
  s.localGameHost = core.runtime;
  s.closeLocalGameHost = std::move(core.close);
  if (const auto& setAside = s.localGameHost->Journal().SetAside()) {
    // An empty journal held no node the control server knows: the start
    // goes on as a first start would, and says where the empty file went
    // and which identity the node has now.
    s.logger->Warn("game host journal was empty; it was moved aside and a new one created with a new node identity "
                   "(bind this PC as a game host again, or stop the service and put back the journal from a backup)",
                   {{"code", "GAME_HOST_JOURNAL_RECOVERED"},
                    {"quarantine_path", setAside->QuarantinePath},
                    {"error", setAside->Reason},
                    {"installation_id", s.localGameHost->Identity().InstallationID}});
  }
  s.gameHost = s.localGameHost;
  return {};
}

std::function<Error()> closeLocalGameHost(serviceStart& s) { return std::move(s.closeLocalGameHost); }

// ---- The device API and the network side.

Error createDeviceAPIClient(serviceStart& s) {
  QB_CHECK(s.api.rootCAError);
  http::Options transport;
  if (!s.api.rootCAPem.empty()) transport.root_ca_pem = s.api.rootCAPem;
  s.deviceAPI = QB_TRY(svc::newDeviceAPIClient(s.apiBaseURL, std::string(deviceClientVersion),
                                                platform::OperatingSystemWireName(), transport, s.clock));
  return {};
}

Error createDeviceIdentityManager(serviceStart& s) {
  s.identities = QB_TRY(svc::NewDeviceIdentityManager(s.store.get(), s.secrets, s.deviceAPI, s.clock));
  return {};
}

Error createSnapshotFetcher(serviceStart& s) {
  s.fetcher = QB_TRY(svc::NewDeviceSnapshotFetcher(s.deviceAPI, s.identities));
  return {};
}

Error parseSnapshotRootPublicKey(serviceStart& s) {
  s.rootKey = QB_TRY(svc::ParseSnapshotRootPublicKey(s.deps.snapshotRootKey()));
  return {};
}

Error resolveServiceExecutable(serviceStart& s) {
  s.executable = QB_TRY(platform::ExecutablePath());
  return {};
}

// The network event log of the data plane, opened before the driver that
// writes it; a log that cannot be opened leaves the driver without one, and
// the service carries on.
Error openNetworkLog(serviceStart& s) {
  auto opened = tunneltransport::netlog::Open({.Directory = s.programRoot + "/logs",
                                               .Environment = svc::NetworkLogEnvironment(s.apiBaseURL, serviceAPIBaseURL),
                                               .Component = "SERVICE",
                                               .ErrorLogger = *s.logger,
                                               .clock = &s.clock});
  if (!opened) {
    s.logger->Warn("network event log unavailable", {{"error", opened.error()}});
    return {};
  }
  s.networkLog = std::move(*opened);
  return {};
}

std::function<Error()> closeNetworkLog(serviceStart& s) {
  if (!s.networkLog) return {};
  return [networkLog = s.networkLog] { return networkLog->Close(); };
}

// The data plane over TUN, rtnetlink and nftables, running the userspace
// WireGuard engine.
Error createNetworkDriver(serviceStart& s) {
  if (serviceTestOverrides) {
    if (auto servers = platform::TestNameServersOverride()) s.engineSettings.resolver.servers = std::move(*servers);
  }
  s.driver = QB_TRY(svc::NewLinuxNetworkDriver(
      {.LoadTunnelKey = [keys = s.identities](const Context& ctx, std::string_view profileID) {
         return keys->LoadTunnelPrivateKey(ctx, profileID);
       },
       .NewEngine = tunneltransport::wgengine::NewFactory(s.clock, s.engineSettings),
       .clock = &s.clock,
       .RelayResolver = s.engineSettings.resolver,
       .NetworkLog = s.networkLog,
       .EngineLog = s.logger->With({{"component", "tunnel engine"}}),
       .PortMappingEnabled = s.portMapping,
       .SweepLog = *s.logger}));
  return {};
}

Error createSnapshotNetworkActor(serviceStart& s) {
  s.side = std::make_shared<networkSide>();
  // Latency probes look relay names up as the engine does.
  s.side->relay = QB_TRY(svc::NewDeviceRelayClient(
      s.deviceAPI, s.identities,
      [api = s.deviceAPI.get(), resolver = s.engineSettings.resolver](const Context& ctx,
                                                                      svc::relayProbeCandidate candidate) {
        candidate.Resolver = resolver;
        return svc::probeRelayTLS(ctx, candidate, api->clock());
      }));
  svc::LinuxNetworkDriver* driver = s.driver.get();
  svc::DeviceRelayClient* relayClient = s.side->relay.get();
  // The device API fetcher downloads a room's snapshot at a pinned version
  // too.
  s.side->actor = QB_TRY(svc::NewSnapshotNetworkActor(
      s.store.get(), s.fetcher, s.rootKey, s.driver,
      {.clock = &s.clock,
       .driverRoles = {.transportPolicy = driver,
                       .progressMeasurement = driver,
                       .localEndpoints = driver,
                       .networkChanges = driver,
                       .peerEndpoints = driver,
                       .adapterRecovery = driver,
                       .firewallStatus = driver},
       .versionedFetcher = s.fetcher.get(),
       .observers = {.relayAdmissions = relayClient,
                     .relayLatency = relayClient,
                     .relayReachability = relayClient,
                     .pathSamples = relayClient,
                     .pathTelemetry = driver,
                     .pathEvents = driver,
                     .relayRuntime = driver,
                     .relayProbe = [probe = driver](const Context& ctx, const svc::SnapshotRelay& relay) {
                       return probe->ProbeRelay(ctx, relay);
                     }},
       .logger = *s.logger,
       .events = s.events.get()}));
  s.network = std::shared_ptr<svc::SnapshotNetworkActor>(s.side, s.side->actor.get());
  return {};
}

// ---- With a local game host: its mod management and its control.
// "open_local_mod_management" opens the mod manager's state and journal
// (closed by the undo chain once the game host has drained), then its safety
// controls over the network actor: the execution assembly over the runtime,
// with local mod management assembled over it, whose table the dispatcher
// runs commands through.

Error openLocalModManagement(serviceStart& s) {
  if (!s.localGameHost) return {};
  // Before the mod manager validates its first document.
  QB_CHECK(pinTestPalworldServer(serviceTestOverrides));
  if (serviceTestOverrides && platform::TestPalworldServerSHA256Override()) {
    s.logger->Info("native deployments are held to a test server digest",
                   {{"sha256", std::string(modmanager::integration::PalworldServerSHA256())}});
  }
  // The mod manager's instruments record into the service's own metrics,
  // which keep each series' count and sum.
  s.modMetrics = std::make_shared<metrics::InMemory>(metrics::InMemory::Retain::Summaries);
  svc::OpenedLocalModManagement mods =
      QB_TRY(svc::OpenLocalModManagement(Background(), s.localGameHost->ServiceLayout(), s.clock, s.jobInspector,
                                         svc::workshopReleaseProfile, *s.logger, s.modMetrics));
  s.closeModManagement = std::move(mods.Close);
  if (!mods.Options.empty()) s.modOptions = std::move(mods.Options.front());
  return {};
}

std::function<Error()> closeLocalModManagement(serviceStart& s) { return std::move(s.closeModManagement); }

// A test's loopback fakes of mod sources, under the test's roots, and its
// kill point inside mod commits.
Error applyTestModOverrides(serviceStart& s) {
  if (!s.localGameHost || !serviceTestOverrides || !s.modOptions) return {};
  if (auto sources = platform::TestModSourceNetworkOverride()) {
    std::string pem = QB_TRY(readTestRootCAs(sources->rootCAFile));
    s.modOptions->SourceHTTP.Network = modmanager::providers::LoopbackTestNetwork(std::move(sources->hosts));
    s.modOptions->SourceHTTP.RootCAs = std::move(pem);
  }
  s.modOptions->TestCommitFiles = s.killPoints.modCommitFiles;
  return {};
}

Error assembleLocalGameHostExecution(serviceStart& s) {
  if (!s.localGameHost) return {};
  // Kept by the undo chain, which runs after the lifecycle has drained the
  // game host, their only caller.
  s.attachments = std::make_shared<gameHostAttachmentValidator>(s.network);
  svc::LocalGameHostExecutionOptions executionOptions;
  executionOptions.DisconnectRoom = [network = s.network](const Context& ctx, std::string_view profile) {
    return network->DisconnectRoom(ctx, profile);
  };
  executionOptions.Logger = *s.logger;
  s.modJournal = s.modOptions ? s.modOptions->Journal : nullptr;
  executionOptions.ModManagement = std::move(s.modOptions);
  if (serviceTestOverrides) {
    if (auto roots = platform::TestDeploymentArtifactRootCAOverride()) {
      executionOptions.ForTests.DeploymentArtifactRootCAPEM = QB_TRY(readTestRootCAs(*roots));
    }
    executionOptions.ForTests.DeploymentObserver = s.killPoints.deploymentPoint;
    // The mod channel reaches the same loopback fakes of mod sources.
    if (auto sources = platform::TestModSourceNetworkOverride()) {
      std::string pem = QB_TRY(readTestRootCAs(sources->rootCAFile));
      executionOptions.ForTests.ModChannel =
          gamehost::execution::TestModChannelNetwork{.RootCAPEM = std::move(pem), .Hosts = std::move(sources->hosts)};
    }
  }
  s.execution = QB_TRY(svc::AssembleLocalGameHostExecution(*s.localGameHost, std::move(executionOptions)));
  s.workshopHandoff = s.execution->WorkshopHandoff();
  return {};
}

std::function<Error()> releaseLocalGameHostExecution(serviceStart& s) {
  if (!s.execution) return {};
  return [attachments = s.attachments, assembled = s.execution] { return Error(); };
}

Error configureLocalGameHostControl(serviceStart& s) {
  if (!s.localGameHost) return {};
  // The undo chain closes the journal only after the game host, the
  // lookup's only caller, has drained.
  if (s.modJournal != nullptr) QB_CHECK(s.modProtection->Bind(*s.modJournal));
  svc::LocalGameHostControlParts parts = s.execution->ControlParts(*s.attachments);
  // The desktop's mod directory read finds installed packages in the mod
  // journal's current sets.
  if (s.modJournal != nullptr) parts.InstalledMods = svc::ModJournalInstalledState(*s.modJournal);
  s.localGameHostControl = QB_TRY(svc::LocalGameHostControl::New(s.localGameHost, std::move(parts)));
  s.gameHost = s.localGameHostControl;
  return {};
}

// ---- The state actor, and the control channel, room switches and
// diagnostics it is the sink and the source of state of: it makes them over
// itself, and drains them.

// The state actor makes the control client, the room switches and the
// diagnostics in one step; each keeps its own phase, so a refusal of one is
// logged and shown as that part's.
void enterPhase(serviceStart& s, std::string_view phase) {
  s.phase = phase;
  if (s.deps.progress != nullptr) s.deps.progress->Enter(phase);
}

// The control client reports to the state actor; the supervisor runs it.
Result<std::shared_ptr<svc::ControlSupervisor>> createControlSupervisor(serviceStart& s, svc::StateActor& state) {
  enterPhase(s, "create_control_client");
  svc::ControlClientOptions controlOptions{
      .initialBackoff = std::chrono::milliseconds(500),
      .handshakeTimeout = std::chrono::seconds(5),
      .rootCAPem = s.api.rootCAPem,
      .controlURL = s.api.controlURL,
      .clock = &s.clock,
      .logger = *s.logger,
  };
  s.controlClient = QB_TRY(svc::NewControlClient(
      s.deviceAPI, svc::ControlIdentitiesOf(s.identities),
      svc::ControlSinks{.events = &state, .states = &state, .failures = &state, .endpoints = &state},
      normalizeCandidates, svc::unmarshalRelayAdmissionNotice, controlOptions));
  s.supervisor = std::make_shared<svc::ControlSupervisor>(s.controlClient);
  return s.supervisor;
}

Result<std::shared_ptr<svc::RoomSwitchDrain>> createRoomSwitchManager(serviceStart& s, svc::StateActor& state) {
  enterPhase(s, "create_room_switch_manager");
  s.rooms = QB_TRY(svc::NewRoomSwitchManager(s.store.get(), svc::RoomSwitchProfilesOf(*s.identities), &state,
                                             s.network.get(), s.supervisor.get(), s.clock,
                                             {.logger = *s.logger, .events = s.events.get()}));
  return std::shared_ptr<svc::RoomSwitchDrain>(s.rooms);
}

// The components the diagnostics describe: the service's executable and
// the kernel's TUN device the data plane opens. The state actor owns the
// diagnostics manager, so the manager reads its control state by a plain
// reference (the actor drains it first); the device API client holds
// nothing of either and is shared.
Result<std::shared_ptr<svc::DiagnosticDrain>> createDiagnosticManager(serviceStart& s, svc::StateActor& state) {
  enterPhase(s, "create_diagnostic_manager");
  s.diagnostics = QB_TRY(svc::NewDiagnosticManager(
      s.store.get(), s.network, s.programRoot + "/temp/diagnostics", s.programRoot + "/logs", s.clock,
      {.logger = *s.logger,
       .logLevel = s.logLevel,
       .events = s.events.get(),
       .componentPaths = {{"service_executable", s.executable},
                          {"tun_device", std::string(svc::kTunnelComponentPath)}},
       .controlProbe = [api = s.deviceAPI](const Context& ctx) { return api->ProbeControl(ctx); },
       .controlState = [&state] { return state.ControlState(); },
       .recoveryCount = s.store->Recovery ? 1 : 0}));
  return std::shared_ptr<svc::DiagnosticDrain>(s.diagnostics);
}

Error createStateActor(serviceStart& s) {
  s.state = QB_TRY(svc::NewStateActor(
      s.clock, {.network = s.network,
                .restorer = s.identities,
                .events = s.events.get(),
                .logger = *s.logger,
                .newControl = [&s](svc::StateActor& state) { return createControlSupervisor(s, state); },
                .newRoomSwitches = [&s](svc::StateActor& state) { return createRoomSwitchManager(s, state); },
                .newDiagnostics = [&s](svc::StateActor& state) { return createDiagnosticManager(s, state); }}));
  return {};
}

// ---- The desktop's side: the IPC handler and its endpoint.

// With a local game host, its requests, its impact preflight, drain,
// foreign binding summary and self-unbind, and the Workshop handoff's
// operations, its owner check bound to the foreground owner of this node:
// each is served with the device identities in their IPC role.
Error createLocalGameHostRequests(serviceStart& s) {
  s.identityRole = svc::IPCIdentitiesOf(s.identities);
  if (!s.localGameHost) return {};
  s.handlerParts.gameHost = QB_TRY(svc::NewLocalGameHostIPC(s.localGameHostControl, s.secrets));
  s.handlerParts.gameHostLifecycle =
      QB_TRY(svc::NewLocalGameHostLifecycle(s.state, s.identityRole, s.localGameHostControl, *s.logger));
  s.handlerParts.gameHostForeign = QB_TRY(
      svc::NewLocalGameHostForeignBinding(s.state, s.identityRole, s.localGameHostControl, s.secrets, *s.logger));
  if (s.workshopHandoff != nullptr) {
    s.handlerParts.workshopHandoff = QB_TRY(svc::NewLocalWorkshopHandoffIPC(
        {.state = s.state, .identities = s.identityRole, .runtime = s.localGameHost, .handoff = s.workshopHandoff}));
  }
  return {};
}

Error createIPCHandler(serviceStart& s) {
  svc::IPCHandlerComponents parts = std::move(s.handlerParts);
  parts.state = s.state;
  parts.identities = s.identityRole;
  parts.controls = s.supervisor;
  parts.rooms = s.rooms;
  parts.diagnostics = s.diagnostics;
  parts.logger = *s.logger;
  s.handler = QB_TRY(svc::NewIPCHandlerWithDiagnostics(std::move(parts), s.clock));
  return {};
}

// The endpoint is owned by the lifecycle, which drains the state actor (and
// through it the room switches, the diagnostics manager and the network
// actor) before it lets go of both.
Error createIPCEndpoint(serviceStart& s) {
  s.endpoint = QB_TRY(s.deps.NewLocalSocketIPC(s.handler, *s.logger, s.clock));
  s.events->Connect(s.endpoint.get());
  return {};
}

// The socket folder's hold ends with the service's clean-up, as the data
// root's lock does: a service started next on the same folder may serve it.
std::function<Error()> releaseIPCEndpoint(serviceStart& s) {
  return [endpoint = s.endpoint, events = s.events] {
    events->Connect(nullptr);
    return endpoint->Release(Background());
  };
}

// One step of the start: the phase a failure of it is logged with, what it
// does, and what takes it back. Several steps may share a phase: the phase
// names the part of the start an operator reads in the log, the steps cut
// it where its undo or its reading does.
struct bootstrapStep {
  std::string_view phase;
  Error (*run)(serviceStart&);
  // Made once run has succeeded, from what the step built; an empty function
  // when it built nothing that needs taking back. Null: the step never does.
  std::function<Error()> (*undo)(serviceStart&) = nullptr;
};

// The start in its order. A failure undoes the steps done so far, the
// latest first; on success the same undos are the service's clean-up, run
// after the lifecycle has drained what it owns.
constexpr bootstrapStep bootstrapSteps[] = {
    {"read_service_settings", checkServiceSettings},
    {"resolve_data_root", resolveDataRoot},
    {"prepare_data_root", prepareDataRoot},
    {"lock_data_root", lockDataRoot, releaseDataRoot},
    {"take_back_data_root", takeBackDataRoot},
    {"create_service_log", createServiceLog},
    {"take_back_data_root", logTakenBack},
    {"close_left_passages", closeLeftPassages},
    {"read_service_settings", readServiceSettings},
    {"bind_environment", bindEnvironment},
    {"bind_environment", readTestKillPoints},
    {"open_service_database", openServiceDatabase, closeServiceDatabase},
    {"register_port_mapper", registerPortMapper},
    {"open_secret_store", openSecretStore},
    {"secure_game_host_root", secureGameHostRoot},
    {"decode_game_host_trust_config", decodeGameHostTrustConfig},
    {"resolve_game_console_helper", resolveGameConsoleHelper},
    {"open_local_game_host", openLocalGameHost, closeLocalGameHost},
    {"create_device_api_client", createDeviceAPIClient},
    {"create_device_identity_manager", createDeviceIdentityManager},
    {"create_snapshot_fetcher", createSnapshotFetcher},
    {"parse_snapshot_root_public_key", parseSnapshotRootPublicKey},
    {"resolve_service_executable", resolveServiceExecutable},
    {"open_network_log", openNetworkLog, closeNetworkLog},
    {"create_network_driver", createNetworkDriver},
    {"create_snapshot_network_actor", createSnapshotNetworkActor},
    {"open_local_mod_management", openLocalModManagement, closeLocalModManagement},
    {"open_local_mod_management", applyTestModOverrides},
    {"assemble_local_game_host_execution", assembleLocalGameHostExecution, releaseLocalGameHostExecution},
    {"configure_local_game_host_control", configureLocalGameHostControl},
    {"create_state_actor", createStateActor},
    {"attach_local_game_host", createLocalGameHostRequests},
    {"create_ipc_handler", createIPCHandler},
    {"create_ipc_endpoint", createIPCEndpoint, releaseIPCEndpoint},
};

// Logs the failed phase, runs the undo chain and hands back the log (when
// it exists) with both errors. Before the log exists a failure goes to
// standard error alone, in the log's form, so that a start that cannot log
// still says what and why.
std::pair<BootstrapResult, Error> failed(const serviceStart& s, undoChain& undo, std::string_view phase, Error err) {
  const log::Logger logger =
      s.logger ? *s.logger
               : log::Logger(std::make_shared<log::JSONHandler>(
                     std::vector<std::shared_ptr<log::Writer>>{serviceStderrWriter()}, log::JSONHandlerOptions{}));
  logger.Error("QuillBrook service bootstrap failed", {{"phase", phase}, {"error", err}});
  if (!undo.empty()) err = Join(err, undo.Take()());
  return {BootstrapResult{nullptr, nullptr, s.logger.value_or(log::Logger())}, err};
}

}  // namespace

std::pair<BootstrapResult, Error> buildServiceLifecycleWith(const bootstrapDeps& deps) {
  if (deps.clock == nullptr) return {BootstrapResult{}, Error::New("service bootstrap clock is required")};
  // OpenSSL's first use loads its configuration and its provider and builds
  // its tables of algorithm names: a tenth of an existing root's start, paid
  // by whichever step hashes first (the service database's migration check).
  // Begun here on a thread of its own, it runs while this thread opens the
  // data root, the log and the database's schema, and the first hash finds
  // it done or waits only for its rest. Joined when the start ends, however
  // it ends.
  std::jthread warmCrypto([] { (void)crypto::Sha256Sum(std::string_view()); });
  serviceStart s(deps);
  undoChain undo;
  for (const bootstrapStep& step : bootstrapSteps) {
    enterPhase(s, step.phase);
    if (Error err = step.run(s)) return failed(s, undo, s.phase, std::move(err));
    if (step.undo == nullptr) continue;
    if (std::function<Error()> close = step.undo(s)) undo.Register(std::move(close));
  }

  std::shared_ptr<svc::Lifecycle> life =
      svc::NewLifecycleWithIPCAndRuntime(deps.foregroundIdentity(), s.state, std::move(s.endpoint), s.gameHost,
                                         svc::ForegroundRefreshDelay, svc::IdentityRetryDelay, s.clock, *s.logger);

  // What the start allocated and freed (migrations, checks, configuration)
  // would otherwise stay resident for the life of the service.
  platform::ReleaseFreeHeapMemory();
  s.logger->Info("QuillBrook service bootstrap completed");
  BootstrapResult result{std::move(life), undo.Take(), *s.logger};
  if (s.logFile) result.ReopenLog = [file = s.logFile] { file->Reopen(); };
  return {std::move(result), Error()};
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
    auto pem = readTestRootCAs(test->rootCAFile);
    if (pem) {
      api.rootCAPem = std::move(*pem);
    } else {
      api.rootCAError = Wrap(pem.error(), "read test API root certificates: %w");
    }
  }
  return api;
}

std::pair<BootstrapResult, Error> buildServiceLifecycle(BootstrapProgress& progress, const Clock& clock) {
  bootstrapDeps deps;
  deps.clock = &clock;
  deps.progress = &progress;
  return buildServiceLifecycleWith(deps);
}

}  // namespace qb::cmd::service
