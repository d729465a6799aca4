#include "desktop/service/gamehost/gamehost_runtime.h"

#include "desktop/service/gamehost/gamehost_node_keys.h"
#include "desktop/service/gamehost/local_instance_permissions.h"

#include <algorithm>
#include <thread>

#include "base/fs/fs.h"
#include "base/json/bind.h"
#include "base/time/format.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/node/local_directory_platform.h"
#include "gamehost/nodestate/node/storage_root_state.h"
#include "gamehost/data/storageroot/cleanup.h"
#include "gamehost/nodestate/node/trust_store.h"
#include "gamehost/running/console/store.h"
#include "gamehost/running/platform/adapter.h"
#include "gamehost/nodestate/runtime/failure.h"
#include "gamehost/nodestate/runtime/paths.h"
#include "gamehost/running/runtime/journal_store.h"
#include "gamehost/running/runtime/native_adapter.h"
#include "gamehost/running/runtime/records.h"
#include "gamehost/running/runtime/supervisor.h"
#include "platform/file_lock.h"
#include "platform/protected_folder.h"

namespace qb::desktop::service {

namespace {

// The data root a storage root outside the data root belongs to, kept in
// that storage root: a copy of the data root records the same storage root,
// and this tells the copy from the original.
struct storageRootOwner {
  std::string DataRoot;
  std::string Identity;
};
QB_JSON_FIELDS(storageRootOwner, field("data_root", &storageRootOwner::DataRoot),
               field("identity", &storageRootOwner::Identity));
constexpr std::string_view kStorageRootOwnerFile = ".quillbrook-data-root.json";

// Claims the held storage root outside the data root for dataRoot: refused
// while it belongs to another data root that is still where that one was
// (the original of a copy, or a data root restored beside the one that
// stays); else recorded as dataRoot's, with one line when it was another's
// (the data root was moved or restored elsewhere).
Error claimStorageRoot(const fs::Dir& held, const std::string& storagePath, const std::string& dataRoot,
                       const log::Logger& logger) {
  const std::string identity = QB_TRY(gamehost::DirectoryIdentity(dataRoot));
  const fs::RelPath name = fs::RelPath::MustParse(kStorageRootOwnerFile);
  std::optional<storageRootOwner> recorded;
  if (auto text = held.ReadFile(name, 4096)) {
    auto owner = json::Unmarshal<storageRootOwner>(*text);
    if (owner) recorded = std::move(*owner);
  } else if (!Is(text.error(), fs::ErrNotFound)) {
    return Wrap(text.error(), "read the data root of the game host storage root: %w");
  }
  if (recorded && recorded->DataRoot == dataRoot && recorded->Identity == identity) return {};
  if (recorded && recorded->DataRoot != dataRoot) {
    auto other = gamehost::DirectoryIdentity(recorded->DataRoot);
    if (other && gamehost::SameDirectoryIdentity(recorded->Identity, *other)) {
      return Errorf("%w: the game host storage root %q that the data root %q records belongs to the data root %q, "
                    "which is still there: a copy of a data root never works on the storage root of the data root "
                    "it was copied from; start a second data root from an empty folder bound as a game host of its "
                    "own, or, when this one is to replace the other, move or remove the other data root first",
                    ErrStorageRootNotAsRecorded, storagePath, dataRoot, recorded->DataRoot);
    }
  }
  const std::string text = QB_TRY(json::Marshal(storageRootOwner{dataRoot, identity}));
  QB_CHECK(held.WriteFile(name, text));
  if (recorded) {
    logger.Info("game host storage root outside the data root taken over from the data root recorded there",
                {{"code", "GAME_HOST_STORAGE_ROOT_CLAIMED"},
                 {"path", storagePath},
                 {"recorded_data_root", recorded->DataRoot},
                 {"recorded_identity", recorded->Identity},
                 {"data_root", dataRoot},
                 {"identity", identity}});
  }
  return {};
}

}  // namespace

LocalGameHostRuntime::LocalGameHostRuntime(gamehost::Journal* journal,
                                           std::shared_ptr<gamehost::runtime::JournalStateStore> store,
                                           gamehost::NodeIdentity identity, const Clock& clock,
                                           crypto::RandomSource& random)
    : journal_(journal),
      stateStore_(std::move(store)),
      lateHooks_(std::make_shared<gamehost::runtime::LateHooks>()),
      clock_(clock),
      random_(random) {
  state_.Identity = std::move(identity);
}

LocalGameHostRuntime::~LocalGameHostRuntime() = default;

namespace {

// The game host root's layout, the platform it was opened with, and the
// journal in its state folder.
struct coreJournal {
  std::shared_ptr<gamehost::DirectoryPlatform> platform;
  gamehost::DirectoryLayout rootLayout;
  std::unique_ptr<gamehost::Journal> journal;
};

Result<coreJournal> openCoreJournal(const Context& ctx, const std::string& root, const Clock& clock,
                                    gamehost::WorkshopEventDecoders workshopEvents) {
  auto platform = QB_TRY(gamehost::newLocalDirectoryPlatform(root));
  auto rootLayout = QB_TRY(gamehost::OpenDirectoryLayout(
      ctx, gamehost::StorageRootCandidate{std::string(kLocalGameHostRootID), 1}, platform));
  auto journalPath = QB_TRY(rootLayout.JournalLocation(ctx));
  // The journal lives in the root's state folder, which the layout names but
  // does not create: made below the root's held handle and refused unless it
  // is the service's own, so that nothing put at its name leads elsewhere.
  {
    const auto [rootPath, rootIdentity] = rootLayout.RootIdentity();
    fs::Dir held = QB_TRY(platform->OpenRoot(ctx, gamehost::CanonicalRoot{rootPath, rootIdentity}));
    const std::string stateFolder = journalPath.substr(0, journalPath.rfind('/'));
    if (!stateFolder.starts_with(rootPath + "/")) return Fail(gamehost::ErrUnsafeStorageRoot);
    const fs::RelPath stateName = QB_TRY(fs::RelPath::Parse(stateFolder.substr(rootPath.size() + 1)));
    QB_TRY(platform::OpenOwnFolder(held, stateName, "game host state folder"));
  }
  std::unique_ptr<gamehost::Journal> journal =
      QB_TRY(gamehost::OpenJournal(ctx, gamehost::JournalLocation{journalPath},
                                   {.clock = &clock, .workshop_events = std::move(workshopEvents)}));
  return coreJournal{std::move(platform), std::move(rootLayout), std::move(journal)};
}

// The managed root's layout, and the lock held on it while it lies outside
// the data root.
struct managedRoot {
  gamehost::DirectoryLayout layout;
  platform::FileLock lock;
};

// The storage root as the journal records it, after a migration a restart
// interrupted is rolled back or finished, and a root never moved out of the
// data root is recorded where the data root's own folder stands now.
Result<gamehost::StorageRootState> recoveredStorageRoot(const Context& ctx, gamehost::Journal& journal,
                                                         const std::shared_ptr<gamehost::DirectoryPlatform>& platform,
                                                         const gamehost::DirectoryLayout& rootLayout,
                                                         const log::Logger& logger) {
  auto [rootPath, rootIdentity] = rootLayout.RootIdentity();
  gamehost::StorageRootState seed;
  seed.RootID = std::string(kLocalGameHostRootID);
  seed.Revision = 1;
  seed.Path = rootPath;
  seed.Identity = rootIdentity;
  auto state = QB_TRY(gamehost::EnsureStorageRootState(journal, ctx, seed));
  // A migration that a restart interrupted is rolled back or finished
  // before anything opens the managed root.
  auto recovered =
      QB_TRY(gamehost::storageroot::RecoverStorageRootState(ctx, journal, localGameHostRootIdentity, state));
  // A storage root never moved out of the data root is the data root's own
  // folder, wherever the data root stands now: a restore from a backup gives
  // it new inodes, a move or a copy a new path. It was reached from "/"
  // without a link above; it is the service's own with no other writer, or
  // refused; and it is recorded where it is found, in one line.
  if (recovered.Revision == 1 && recovered.State == gamehost::StorageRootReady && recovered.PendingOldPath.empty() &&
      (recovered.Path != rootPath || !gamehost::SameDirectoryIdentity(recovered.Identity, rootIdentity))) {
    auto held = platform->OpenRoot(ctx, gamehost::CanonicalRoot{rootPath, rootIdentity});
    if (!held) return Fail(Wrap(held.error(), "open game host storage root: %w"));
    QB_CHECK(platform::CheckOwnFolder(*held, "game host storage root"));
    auto found = gamehost::RecordStorageRootFound(journal, ctx, recovered.Revision, rootPath, rootIdentity);
    if (!found) return Fail(Wrap(found.error(), "record the game host storage root found again: %w"));
    logger.Info("game host storage root found at the data root's own folder and recorded there",
                {{"code", "GAME_HOST_STORAGE_ROOT_FOUND"},
                 {"recorded_path", recovered.Path},
                 {"recorded_identity", recovered.Identity},
                 {"path", rootPath},
                 {"identity", rootIdentity}});
    recovered = std::move(*found);
  }
  return recovered;
}

// A moved storage root: it may lie below a folder of the desktop user, so it
// is reached from "/" without a link and known by the identity read from
// its handle, with a little patience for a swap in progress, and the layout
// is bound to it without a second look-up of the path.
Result<managedRoot> openMovedStorageRoot(const std::string& root, const gamehost::StorageRootState& recorded,
                                         const log::Logger& logger) {
  auto held = gamehost::OpenRecordedDirectorySettled(recorded.Path, recorded.Identity);
  if (!held && (Is(held.error(), gamehost::ErrUnsafeStorageRoot) || Is(held.error(), fs::ErrNotFound))) {
    return Fail(Errorf(
        "%w: %q (%v); a storage root outside the data root is known by the identity recorded when it was "
        "moved there, and a folder put in its place (a restored copy has a new one) is not taken: put back the "
        "folder that was moved there, restoring it by extracting its backup over it, or stop the service and put "
        "back the data root and the storage root from one backup taken before the storage root was moved",
        ErrStorageRootNotAsRecorded, recorded.Path, held.error()));
  }
  if (!held) return Fail(Wrap(held.error(), "open game host storage root: %w"));
  auto heldIdentity = QB_TRY(gamehost::DirectoryIdentityOf(*held));
  // A copy of the data root records the same storage root as the data
  // root it was copied from: while that service runs on it, it is not
  // shared.
  const std::string dataRoot = root.substr(0, root.rfind('/'));
  auto storageLock = platform::LockHeldFolder(held->fd(), recorded.Path);
  if (!storageLock && Is(storageLock.error(), platform::ErrFileLocked)) {
    const platform::LockHolder* holder = As<platform::LockHolder>(storageLock.error());
    return Fail(Errorf(
        "%w: the game host storage root %q that the data root %q records is held by another QuillBrook service "
        "(%s): a copy of a data root never works on the storage root of the data root it was copied "
        "from; stop this copy, and start a second data root from an empty folder bound as a game host of its own",
        ErrStorageRootNotAsRecorded, recorded.Path, dataRoot,
        holder != nullptr ? "process " + std::to_string(holder->pid) : std::string("its process is not named")));
  }
  if (!storageLock) return Fail(Wrap(storageLock.error(), "lock game host storage root: %w"));
  QB_CHECK(claimStorageRoot(*held, recorded.Path, dataRoot, logger));
  auto layout = QB_TRY(gamehost::OpenDirectoryLayoutAt(
      gamehost::StorageRootCandidate{std::string(kLocalGameHostRootID), recorded.Revision},
      gamehost::CanonicalRoot{recorded.Path, heldIdentity},
      gamehost::newManagedDirectoryPlatform(recorded.Path, recorded.Identity)));
  return managedRoot{std::move(layout), std::move(*storageLock)};
}

// The managed root is the game host root until a migration moves it; a
// moved root is opened where the state records it, and every use checks
// again that it is still that folder.
Result<managedRoot> openManagedRoot(const Context& ctx, const std::string& root, const coreJournal& opened,
                                    const log::Logger& logger) {
  const gamehost::StorageRootState recovered =
      QB_TRY(recoveredStorageRoot(ctx, *opened.journal, opened.platform, opened.rootLayout, logger));
  auto [rootPath, rootIdentity] = opened.rootLayout.RootIdentity();
  const bool atGameHostRoot = recovered.Revision == 1 && recovered.Path == rootPath &&
                              gamehost::SameDirectoryIdentity(recovered.Identity, rootIdentity);
  if (!atGameHostRoot) return openMovedStorageRoot(root, recovered, logger);
  auto layout = QB_TRY(gamehost::OpenDirectoryLayout(
      ctx, gamehost::StorageRootCandidate{std::string(kLocalGameHostRootID), recovered.Revision}, opened.platform));
  return managedRoot{std::move(layout), platform::FileLock()};
}

// The verifier of the one public trust configuration; none without one.
Result<std::optional<gamehost::trust::Verifier>> openTrust(const Context& ctx, const std::vector<std::string>& configs,
                                                           gamehost::Journal& journal, const Clock& clock,
                                                           const log::Logger& logger) {
  if (configs.size() > 1) return Fail(Error::New("only one game host public trust configuration is allowed"));
  if (configs.empty()) return std::optional<gamehost::trust::Verifier>();
  const Time now = clock.Now();
  auto verifier =
      gamehost::trust::NewVerifier(ctx, configs.front(), std::make_shared<gamehost::JournalTrustStore>(journal), now);
  if (!verifier) return Fail(Wrap(verifier.error(), "initialize game host public trust: %w"));
  if (const std::optional<Time>& ahead = verifier->AheadStamp()) {
    logger.Warn("game host trust state was stamped at its first start by a clock ahead of this one; "
                "the stamp now holds this start's time",
                {{"code", "GAME_HOST_TRUST_STAMP_AHEAD"},
                 {"stamped_at", FormatRFC3339Nano(*ahead)},
                 {"clock", FormatRFC3339Nano(now)},
                 {"ahead_seconds", std::chrono::duration_cast<std::chrono::seconds>(*ahead - now).count()}});
  }
  return std::optional<gamehost::trust::Verifier>(std::move(*verifier));
}

}  // namespace

Result<OpenedLocalGameHost> OpenLocalGameHostCore(const Context& ctx, const std::string& root,
                                                  std::shared_ptr<SecretStore> secrets,
                                                  std::shared_ptr<gamehost::runtime::NativeAdapter> native,
                                                  LocalGameHostCoreOptions options) {
  return LocalGameHostRuntime::Open(ctx, root, std::move(secrets), std::move(native), std::move(options));
}

Result<OpenedLocalGameHost> LocalGameHostRuntime::Open(const Context& ctx, const std::string& root,
                                                       std::shared_ptr<SecretStore> secrets,
                                                       std::shared_ptr<gamehost::runtime::NativeAdapter> native,
                                                       LocalGameHostCoreOptions options) {
  if (!secrets || !native) {
    return Fail(Error::New("local game host secret store and native adapter are required"));
  }
  // Without a console capture every game's output and logs would be lost.
  gamehost::runtime::ConsoleCapture* capture = native->Roles().Console;
  if (capture == nullptr) return Fail(Error::New("local game host native adapter declares no console capture"));
  if (options.clock == nullptr) return Fail(Error::New("local game host clock is required"));
  const Clock& clock = *options.clock;
  crypto::RandomSource& random = options.random != nullptr ? *options.random : crypto::SystemRandom();

  coreJournal opened = QB_TRY(openCoreJournal(ctx, root, clock, std::move(options.WorkshopEvents)));
  gamehost::Journal& journal = *opened.journal;
  // From here on every failure closes the journal again.
  auto failClosing = [&](Error err) -> Result<OpenedLocalGameHost> {
    if (options.LocalPermissions) options.LocalPermissions->Unbind(journal);
    if (Error closeErr = journal.Close(); closeErr) err = Join(err, closeErr);
    return Fail(err);
  };

  // The adapter reads each instance's local file policy from the journal's
  // storage records from now on.
  if (options.LocalPermissions) {
    if (Error err = options.LocalPermissions->Bind(journal, options.Logger); err) return failClosing(err);
  }
  auto managed = openManagedRoot(ctx, root, opened, options.Logger);
  if (!managed) return failClosing(managed.error());
  auto console = gamehost::console::NewStore(root + "/" + std::string(kInstanceConsoleFolder), {.clock = &clock});
  if (!console) return failClosing(console.error());
  auto identity = ensureLocalGameHostIdentity(ctx, journal, *secrets, random);
  if (!identity) return failClosing(identity.error());
  if (identity->InstallationID.empty() || identity->NodeID.empty()) {
    return failClosing(Error::New("local game host journal, supervisor, and identity are required"));
  }

  auto store = std::make_shared<gamehost::runtime::JournalStateStore>(journal);
  std::shared_ptr<LocalGameHostRuntime> runtime(
      new LocalGameHostRuntime(&journal, store, std::move(*identity), clock, random));
  // Every start is held to the desired state and the network the runtime
  // keeps: until the control is configured there is no desired state, and
  // every start is refused. The runtime owns the supervisor, so the guard's
  // plain pointer never outlives it.
  namespace rt = gamehost::runtime;
  auto supervisor = rt::NewProcessSupervisor(
      native, store, &clock,
      rt::ForwardTo(runtime->lateHooks_,
                    rt::Hook<rt::StartGuard>::Of([self = runtime.get()](const Context& ctx, std::string_view instance) {
                      return self->ValidateInstanceStart(ctx, instance);
                    })),
      options.Logger);
  if (!supervisor) return failClosing(supervisor.error());
  auto verifier = openTrust(ctx, options.TrustedPublicConfig, journal, clock, options.Logger);
  if (!verifier) return failClosing(verifier.error());
  runtime->supervisor_ = std::move(*supervisor);
  {
    sync::MutexLock lock(runtime->state_.Mutex);
    runtime->logger_ = options.Logger;
  }
  runtime->secrets_ = std::move(secrets);
  runtime->console_ = std::shared_ptr<gamehost::console::Store>(std::move(*console));
  // The adapter captures every later game's output and logs into the store.
  capture->CaptureInto(runtime->console_);
  runtime->native_ = std::move(native);
  runtime->storageRootLock_ = std::move(managed->lock);
  runtime->serviceLayout_ = opened.rootLayout;
  {
    gamehost::DirectoryLayout layout = runtime->withResolvers(managed->layout);
    sync::MutexLock lock(runtime->state_.Mutex);
    runtime->layout_ = std::move(layout);
  }
  runtime->verifier_ = std::move(*verifier);

  // The adapter makes and grants each instance's folders beneath the
  // storage root the managed layout opens and proves, its custom root where
  // it has one; the layout is read anew on each open, so a migration's
  // switch of the root is followed.
  if (options.StorageRoot) {
    Error bound = options.StorageRoot->Bind([weak = std::weak_ptr<LocalGameHostRuntime>(runtime)](
                                                const Context& ctx, std::string_view instance) -> Result<fs::Dir> {
      std::shared_ptr<LocalGameHostRuntime> self = weak.lock();
      if (!self) return Fail(Error::New("the local game host runtime is gone"));
      return self->ManagedLayout().OpenStorageRoot(ctx, instance);
    });
    if (bound) return failClosing(bound);
  }

  // The journal is owned by the close function; the runtime holds a plain
  // reference and must be drained and dropped before close runs.
  std::shared_ptr<gamehost::Journal> owned(std::move(opened.journal));
  return OpenedLocalGameHost{std::move(runtime), [owned, permissions = options.LocalPermissions,
                                                  anchor = options.StorageRoot] {
                               if (anchor) anchor->Unbind();
                               if (permissions) permissions->Unbind(*owned);
                               return owned->Close();
                             }};
}

gamehost::DirectoryLayout LocalGameHostRuntime::withResolvers(const gamehost::DirectoryLayout& layout) const {
  // The runtime outlives every layout it hands out: the execution layer and
  // its commands are drained before the runtime goes.
  const LocalGameHostRuntime* self = this;
  auto instance = [self](const Context& ctx,
                         std::string_view id) -> Result<std::shared_ptr<const gamehost::DirectoryLayout>> {
    return self->resolveInstanceLayout(ctx, id);
  };
  auto cleanup = [self](const Context& ctx,
                        std::string_view id) -> Result<std::shared_ptr<const gamehost::DirectoryLayout>> {
    return self->resolveCreationCleanupLayout(ctx, id);
  };
  // The service itself lets the game's account and the local users write
  // in the folders it hands to the game; every road that opens an
  // instance's root through this layout judges those folders there.
  auto handed = [](const Context&, std::string_view id) -> Result<gamehost::HandedFolderAccounts> {
    const std::optional<std::uint32_t> game = QB_TRY(gamehost::hostplatform::InstanceAccountUID(id));
    return gamehost::HandedFolderAccounts{game, platform::LocalUsersGroup()};
  };
  return layout.WithInstanceResolver(instance).WithCleanupResolver(cleanup).WithHandedFolderJudgement(handed);
}

gamehost::NodeIdentity LocalGameHostRuntime::Identity() const {
  sync::MutexLock lock(state_.Mutex);
  return state_.Identity;
}

log::Logger LocalGameHostRuntime::Logger() const {
  sync::MutexLock lock(state_.Mutex);
  return logger_;
}

Error LocalGameHostRuntime::SwitchManagedLayout(const gamehost::DirectoryLayout& layout) {
  if (layout.RootIdentity().first.empty()) {
    return Error::New("local game host managed layout switch requires a runtime and layout");
  }
  auto resolved = withResolvers(layout);
  sync::MutexLock lock(state_.Mutex);
  if (state_.Drained) return Error::New("local game host runtime is drained");
  layout_ = std::move(resolved);
  return {};
}

gamehost::DirectoryLayout LocalGameHostRuntime::ManagedLayout() const {
  sync::MutexLock lock(state_.Mutex);
  return layout_;
}

void LocalGameHostRuntime::OfferError(Error err) { (void)errors_.TrySend(std::move(err)); }

Error LocalGameHostRuntime::Start(const Context& ctx) {
  {
    sync::MutexLock lock(state_.Mutex);
    if (state_.Drained || state_.Started) return Error::New("local game host runtime has already started or drained");
    state_.Started = true;
    state_.RunContext = ctx;
  }
  auto failed = [&](Error err) {
    sync::MutexLock lock(state_.Mutex);
    state_.Started = false;
    state_.RunContext = Context();
    return err;
  };
  // The exits settled below reach mod management through the supervisor's
  // late hooks: the runtime starts only once the execution assembled over
  // it has declared every one, so no exit of an earlier run passes unseen
  // by the part that was to be told of it.
  if (Error undeclared = lateHooks_->Complete()) {
    return failed(Wrap(undeclared, "local game host runtime starts only after its execution is assembled: %w"));
  }
  // Without the rights to confine a game (per-instance accounts, access
  // lists, limits, firewall) the host check fails with the right that is
  // missing. The node still keeps its control connection; the supervisor
  // refuses to prepare any instance, so no game ever runs unconfined and no
  // START gets as far as a launch.
  if (Error err = supervisor_->ValidateHost(ctx); err) {
    if (ctx.Err()) return failed(err);
    const log::Logger logger = Logger();
    // The failure's text names only its code; the cause says which right
    // or mechanism is missing.
    const auto* failure = As<gamehost::runtime::Failure>(err);
    const Error reason = failure != nullptr && failure->Cause ? failure->Cause : err;
    logger.Warn("local game host cannot confine game servers; games will not start",
                {{"component", "desktop_service"},
                 {"event_name", "local_gamehost_host_validation"},
                 {"error", err},
                 {"reason", reason}});
  }
  settleGoneProcesses(ctx);
  return {};
}

void LocalGameHostRuntime::settleGoneProcesses(const Context& ctx) {
  auto logger = Logger();
  auto warn = [&](std::string_view instance, std::string_view stage, const Error& err) {
    logger.Warn("recorded game process not settled at start; the process observation retries",
                {{"component", "desktop_service"},
                 {"event_name", "local_gamehost_process_settle"},
                 {"instance_id", std::string(instance)},
                 {"stage", std::string(stage)},
                 {"error", err}});
  };
  auto states = stateStore_->RuntimeStates(ctx);
  if (!states) {
    warn("", "read_runtime", states.error());
    return;
  }
  for (const auto& state : *states) {
    if (!state.Process) continue;
    if (ctx.Err()) return;
    if (!state.Firewall) {
      warn(state.InstanceID, "runtime_integrity", gamehost::ErrJournalCorrupt);
      continue;
    }
    // The adapter answers for the whole tree of the start: the instance's
    // group empty (a group does not outlive a boot), or the recorded PID
    // gone or started at another time than the record's start marker.
    auto alive = supervisor_->CheckProcessAlive(ctx, state.InstanceID, *state.Process);
    if (!alive) {
      warn(state.InstanceID, "inspect_process", alive.error());
      continue;
    }
    // A game that outlived a killed service is found again by its group and
    // stays recorded.
    if (*alive) continue;
    auto settled =
        supervisor_->ReconcileTerminated(ctx, gamehost::runtime::RunningProcess{*state.Process, *state.Firewall});
    if (settled.Err) {
      warn(state.InstanceID, "reconcile_process", settled.Err);
      continue;
    }
    logger.Info("recorded game process gone at start; its exit is recorded",
                {{"component", "desktop_service"},
                 {"event_name", "local_gamehost_process_settle"},
                 {"instance_id", state.InstanceID},
                 {"pid", state.Process->PID}});
  }
}

Error LocalGameHostRuntime::Drain(const Context& ctx) {
  {
    sync::MutexLock lock(state_.Mutex);
    if (state_.Drained) return {};
    state_.Drained = true;
  }
  return StopRecordedGames(ctx, Error());
}

Error LocalGameHostRuntime::StopRecordedGames(const Context& ctx, Error also) {
  auto states = stateStore_->RuntimeStates(ctx);
  if (!states) return states.error();

  // Every game still recorded as running is told to stop at the same time,
  // each with what is left of the caller's budget: one after the other, the
  // first slow game would use up the budget and every later one would be
  // killed without its graceful stop and lose unsaved progress.
  std::vector<gamehost::runtime::RunningProcess> running;
  for (const auto& state : *states) {
    if (!state.Process || !state.Firewall) continue;
    running.push_back(gamehost::runtime::RunningProcess{*state.Process, *state.Firewall});
  }
  std::vector<Error> errors(running.size());
  {
    std::vector<std::jthread> stops;
    stops.reserve(running.size());
    for (std::size_t i = 0; i < running.size(); ++i) {
      stops.emplace_back([&, i] {
        // 30 s is the graceful stop's own bound; ctx ends it earlier when
        // the caller's budget runs out first.
        if (Error err = supervisor_->Stop(ctx, running[i], std::chrono::seconds(30), false); err) {
          errors[i] = err;
          return;
        }
        errors[i] = supervisor_->WaitAndRecord(ctx, running[i]).Err;
      });
    }
  }
  errors.push_back(std::move(also));
  return Join(errors);
}

}  // namespace qb::desktop::service
