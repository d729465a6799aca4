// The opening of the mod manager's state below the game host root.
#include <memory>

#include "desktop/service/localmods/local_mod_management.h"
#include "desktop/service/localmods/local_mod_workshop_release.h"
#include "base/fs/fs.h"
#include "base/json/settings_file.h"
#include "modmanager/domain/errors.h"
#include "modmanager/executor/managed_private.h"
#include "modmanager/persistence/journal/journal.h"
#include "modmanager/persistence/journal/snapshot.h"
#include "modmanager/signing/trust_snapshot.h"

namespace qb::desktop::service {

namespace mm = ::qb::modmanager;

namespace {

constexpr std::uint64_t kMaxRuntimeSettingsBytes = 4194304;

// The mod journal's trust floors under the opening's context.
class journalTrustFloors final : public mm::signing::TrustFloors {
 public:
  journalTrustFloors(const Context& ctx, mm::journal::Journal& journal) : ctx_(ctx), journal_(journal) {}
  Result<mm::domain::Decimal> TrustFloor(std::string_view scope) override {
    return mm::journal::TrustFloor(journal_, ctx_, std::string(scope));
  }
  Error RememberTrust(std::string_view scope, const mm::signing::Evidence& evidence) override {
    return mm::journal::RememberTrust(journal_, ctx_, std::string(scope), evidence);
  }

 private:
  const Context& ctx_;
  mm::journal::Journal& journal_;
};

}  // namespace

Result<std::optional<std::string>> readModRuntimeSettings(const fs::Dir& stateDir) {
  const fs::Dir* dir = &stateDir;
  const fs::RelPath name = fs::RelPath::MustParse("runtime.json");
  auto info = dir->Lstat(name);
  if (!info) {
    if (Is(info.error(), fs::ErrNotFound)) return std::optional<std::string>();
    return Fail(Join(mm::domain::CodeCapabilityUnavailable.AsError(), info.error()));
  }
  if (info->type != fs::FileType::Regular) {
    // Said with its remedy and refused as a settings file (the same tree
    // is refused at every start): the operator's edit made it so.
    const std::string file = stateDir.name() + "/runtime.json";
    const std::string_view what = info->type == fs::FileType::Symlink ? "a symbolic link, which is not followed"
                                  : info->type == fs::FileType::Directory ? "a folder"
                                                                          : "not a plain file";
    return Fail(json::SettingsFileUnusable(
        file, mm::domain::CodeCapabilityUnavailable.AsError(),
        std::string(what) + ": put the settings file itself in its place, or, to run without local mod management, "
                            "move the folder " + stateDir.name() + " out of the data root"));
  }
  auto text = dir->ReadFile(name, kMaxRuntimeSettingsBytes);
  if (!text) {
    if (Is(text.error(), fs::ErrTooLarge)) {
      return Fail(Errorf("settings file %s/runtime.json: larger than 4 MiB: %w: %w", stateDir.name(),
                         json::ErrSettingsFileRefused, mm::domain::ErrInvalidValue));
    }
    return Fail(Wrap(text.error(), "read mod runtime settings: %w"));
  }
  return std::optional<std::string>(std::move(*text));
}

namespace {

// Whether name is in the held folder (a link counts: it is something).
Result<bool> presentIn(const fs::Dir& dir, const fs::RelPath& name) {
  auto info = dir.Lstat(name);
  if (info) return true;
  if (Is(info.error(), fs::ErrNotFound)) return false;
  return Fail(info.error());
}

// The settings of a tree that has none yet, seeded from the release
// profile; nothing (and no error) when the machine has no mod management.
// Settings are only ever seeded into an empty tree of the game host's own.
Result<std::optional<std::string>> freshModRuntimeSettings(const Context& ctx,
                                                           const gamehost::DirectoryLayout& serviceLayout,
                                                           const fs::Dir& state, const std::string& base,
                                                           std::string_view profile) {
  auto rootPresent = presentIn(state, fs::RelPath::MustParse("modmanager"));
  if (!rootPresent) return Fail(Wrap(rootPresent.error(), "look at mod state folder: %w"));
  if (!*rootPresent && profile.empty()) return std::optional<std::string>();
  // A tree without settings that no profile can seed was left by something
  // else, or by an operator who took the settings away to turn local mod
  // management off: nobody can tell what it holds, so it is not taken for
  // the absent tree (which runs without local mod management).
  const std::string root = base + "/modmanager";
  auto missing = [&root] {
    return json::SettingsFileUnusable(
        root + "/runtime.json", mm::domain::CodeRecoveryRequired.AsError(),
        "missing, while the folder of local mod management's state is there: put the settings file back, or, to run "
        "without local mod management, move the folder " + root + " out of the data root (its mod journal records "
        "the mods installed in the games)");
  };
  if (profile.empty()) return Fail(missing());
  if (Error err = serviceLayout.VerifyManagedPath(ctx, base); err) {
    return Fail(Join(mm::domain::CodeRecoveryRequired.AsError(), err));
  }
  auto dir = mm::executor::ensureModPrivateDirectoryAt(ctx, state, "modmanager", false);
  if (!dir) return Fail(Join(mm::domain::CodeRecoveryRequired.AsError(), dir.error()));
  auto entries = dir->ReadDir();
  if (!entries) return Fail(Join(mm::domain::CodeRecoveryRequired.AsError(), entries.error()));
  if (!entries->empty()) return Fail(missing());
  return std::optional<std::string>(std::string());
}

// The mod state tree as the opening found it below the game host root:
// the state folder held from the layout's root, the mod state folder when
// it is there, and its current settings (none yet on a tree the release
// profile is about to seed).
struct foundModState {
  fs::Dir state;
  std::optional<fs::Dir> mods;
  std::string settings;
};

// The mod state tree and its settings; nothing (and no error) when the
// machine has no mod management.
Result<std::optional<foundModState>> findModState(const Context& ctx, const gamehost::DirectoryLayout& serviceLayout,
                                                  const std::string& base, std::string_view profile) {
  // The storage root may lie in a folder its user can write: the state
  // folder is held from the layout's root (identity checked) and the mod
  // state tree looked at beneath it.
  auto state = serviceLayout.OpenManagedDirectory(ctx, base);
  if (!state) return Fail(Join(mm::domain::CodeCapabilityUnavailable.AsError(), state.error()));
  foundModState out{std::move(*state), std::nullopt, std::string()};
  if (auto opened = out.state.OpenDir(fs::RelPath::MustParse("modmanager")); opened) {
    out.mods = std::move(*opened);
  } else if (!Is(opened.error(), fs::ErrNotFound)) {
    return Fail(Join(mm::domain::CodeCapabilityUnavailable.AsError(), opened.error()));
  }

  // The current settings: those of "runtime.json", or none yet on a tree
  // the release profile is about to seed.
  Result<bool> configPresent =
      out.mods ? presentIn(*out.mods, fs::RelPath::MustParse("runtime.json")) : Result<bool>(false);
  if (configPresent && !*configPresent) {
    auto fresh = QB_TRY(freshModRuntimeSettings(ctx, serviceLayout, out.state, base, profile));
    if (!fresh) return std::optional<foundModState>();
  } else {
    if (!configPresent) return Fail(Join(mm::domain::CodeCapabilityUnavailable.AsError(), configPresent.error()));
    auto read = QB_TRY(readModRuntimeSettings(*out.mods));
    // Gone between the two looks: the tree changed under the opening.
    if (!read) return Fail(mm::domain::CodeCapabilityUnavailable.AsError());
    out.settings = std::move(*read);
  }
  return std::optional<foundModState>(std::move(out));
}

// The mod journal of the held mod state folder.
Result<std::shared_ptr<mm::journal::Journal>> openModJournal(const Context& ctx, const fs::Dir& mods) {
  // Stages, instance journals and sealed Workshop copies without the
  // journal that knows them are state nobody can settle: a new journal is
  // only made over a tree that has none of them.
  auto journalPresent = presentIn(mods, fs::RelPath::MustParse("db/journal.sqlite3"));
  if (!journalPresent) return Fail(Join(mm::domain::CodeRecoveryRequired.AsError(), journalPresent.error()));
  if (!*journalPresent) {
    for (const char* name : {"staging", "instances", "workshop-content"}) {
      auto present = presentIn(mods, fs::RelPath::MustParse(name));
      if (!present) return Fail(Join(mm::domain::CodeRecoveryRequired.AsError(), present.error()));
      if (*present) return Fail(mm::domain::CodeRecoveryRequired.AsError());
    }
  }
  // Made, or checked private, beneath the mod state folder held from the
  // layout's root, not by a second walk of its path.
  // The journal keeps that handle for as long as it is open: its database
  // and side files are reached through it, never by a second walk of the
  // folder's path.
  fs::Dir db = QB_TRY(mm::executor::ensureModPrivateDirectoryAt(ctx, mods, "db", true));
  auto opened = mm::journal::Journal::Open(ctx, db);
  if (!opened) return Fail(Wrap(opened.error(), "open mod journal: %w"));
  return std::make_shared<mm::journal::Journal>(std::move(*opened));
}

// The service's download cache, the desktop's Workshop handoff inbox,
// and the folders of every instance on the game host root's volume:
// stages, instance journals, game-update stages. Gives the mod state
// folder held from the layout's root, for what is made and swept beneath
// it from here on.
Result<fs::Dir> prepareModFolders(const Context& ctx, const gamehost::DirectoryLayout& serviceLayout,
                                  const fs::Dir& heldMods, const std::string& root, const qb::Clock& clock,
                                  LocalModManagementOptions& options) {
  QB_CHECK(mm::executor::ensureModPrivateDirectoryAt(ctx, heldMods, "cache", false));
  auto heldRoot = serviceLayout.OpenManagedDirectory(ctx, root);
  if (!heldRoot) return Fail(Join(mm::domain::CodeWriteFailed.AsError(), heldRoot.error()));
  options.Workshop.Inbox = QB_TRY(newLinuxWorkshopInbox(ctx, *heldRoot, clock));
  for (const char* name : {"staging", "instances", "game-updates"}) {
    QB_CHECK(mm::executor::ensureModPrivateDirectoryAt(ctx, heldMods, name, false));
  }
  return std::move(*heldRoot);
}

// The sealed Workshop content store, which sweeps what earlier runs left
// unfinished as it opens. An instance's own sealed copies live in its
// private mod folder.
Error openWorkshopContents(const Context& ctx, const fs::Dir& heldRoot, std::shared_ptr<localModBoundAssembly> bound,
                           mm::journal::Journal& journal, LocalModManagementOptions& options) {
  options.Workshop.Stores = std::make_shared<workshopJournalStores>(journal);
  workshopContentStorage storage;
  storage.resolveDir = [bound](const Context& c, const mm::domain::ID& instance,
                               bool create) -> Result<workshopContentStorage::placement> {
    gamehost::execution::ModInstancePrivatePaths paths = QB_TRY(bound->Paths(c, instance.String()));
    if (!paths.instanceLayout) return Fail(mm::domain::CodeCapabilityUnavailable.AsError());
    std::string dir = paths.WorkshopContent;
    if (create) dir = QB_TRY(ensureLocalModInstanceDir(c, paths, instance.String(), "workshop-content"));
    // The instance's root may lie in a folder others can write: the
    // container is held from its layout's root, identity checked.
    workshopContentStorage::placement out{dir, paths.Root, fs::Dir()};
    auto held = paths.instanceLayout->OpenManagedDirectory(c, dir);
    if (held) {
      out.held = std::move(*held);
    } else if (create || !Is(held.error(), fs::ErrNotFound)) {
      return Fail(held.error());
    }
    return out;
  };
  storage.reservePath = [volume = options.Volume](const Context& c, const std::string& path,
                                                  std::uint64_t bytes) -> Result<workshopRelease> {
    return volume->ReservePath(c, path, bytes);
  };
  auto contents = newWorkshopContentsWithStorage(
      ctx, heldRoot, options.Workshop.Stores.get(),
      [volume = options.Volume](const Context& c, const mm::domain::ID& instance,
                                std::uint64_t bytes) -> Result<workshopRelease> {
        return volume->Reserve(c, instance.String(), bytes);
      },
      std::move(storage));
  if (!contents) return contents.error();
  options.Workshop.Contents = std::move(*contents);
  return Error();
}

// The service's download cache, which takes its owner lock and drops what
// an earlier run left partial as it opens.
Error openServiceDownloads(const Context& ctx, const gamehost::DirectoryLayout& serviceLayout,
                           const std::string& root, const qb::Clock& clock, LocalModManagementOptions& options) {
  options.ArtifactAuthority = std::make_shared<localModArtifactAuthority>();
  mm::download::Options cache;
  auto cacheDir = serviceLayout.OpenManagedDirectory(ctx, root + "/cache");
  if (!cacheDir) return Join(mm::domain::CodeWriteFailed.AsError(), cacheDir.error());
  cache.Root = std::move(*cacheDir);
  cache.Meter = options.Meter;
  cache.AvailableBytes = [volume = options.Volume](const Context& c) { return volume->Available(c); };
  cache.Authorize = [authority = options.ArtifactAuthority](const Context& c, const mm::download::Request& r) {
    return authority->Authorize(c, r);
  };
  cache.clock = &clock;
  auto downloads = mm::download::Downloader::New(std::move(cache));
  if (!downloads) return downloads.error();
  options.ServiceDownloads = std::move(*downloads);
  return Error();
}

}  // namespace

Result<OpenedLocalModManagement> OpenLocalModManagement(const Context& ctx,
                                                        const gamehost::DirectoryLayout& serviceLayout,
                                                        const qb::Clock& clock,
                                                        gamehost::hostplatform::InstanceJobInspector* inspector,
                                                        std::string_view profile, const log::Logger& logger,
                                                        std::shared_ptr<metrics::Metrics> meter) {
  const std::string gameHostRoot = serviceLayout.RootIdentity().first;
  const std::string base = gameHostRoot + "/state";
  const std::string root = base + "/modmanager";

  auto found = QB_TRY(findModState(ctx, serviceLayout, base, profile));
  if (!found) {
    OpenedLocalModManagement none;
    none.Close = [] { return Error(); };
    return none;
  }
  // The build's Workshop release profile seeds the settings of a fresh tree
  // and brings an established production tree's trust and Workshop tools
  // forward; other settings pass through as they are.
  // The mod state folder itself, held from here on: what is written and
  // made in it is done beneath this handle.
  auto heldMods = found->mods ? found->mods->Clone() : found->state.OpenDir(fs::RelPath::MustParse("modmanager"));
  if (!heldMods) return Fail(Join(mm::domain::CodeCapabilityUnavailable.AsError(), heldMods.error()));
  const std::string released = QB_TRY(workshopReleaseConfig(ctx, *heldMods, found->settings, profile));
  // The settings give the trust scope, the host trust snapshot (never older
  // than what the journal already relied on) and the mod sources; a
  // document that breaks their rules stops the opening.
  // A refusal names the file, the key and where it stands, for the
  // operator who edited it.
  auto decoded = mm::releases::DecodeMappingConfig(released);
  if (!decoded) {
    return Fail(Wrap(json::SettingsFileRefusal(root + "/runtime.json", released, decoded.error()),
                     "decode mod runtime settings: %w"));
  }
  auto config = std::make_shared<const mm::releases::MappingConfig>(std::move(decoded->first));

  if (!found->mods) {
    auto opened = found->state.OpenDir(fs::RelPath::MustParse("modmanager"));
    if (!opened) return Fail(Join(mm::domain::CodeRecoveryRequired.AsError(), opened.error()));
    found->mods = std::move(*opened);
  }
  std::shared_ptr<mm::journal::Journal> journal = QB_TRY(openModJournal(ctx, *found->mods));
  // From here on a failure leaves the journal closed.
  auto closing = [&journal](Error err) { return Join(std::move(err), journal->Close()); };

  LocalModManagementOptions options;
  options.Features.Management = true;
  // The commit executor removes a directory package's files as it commits
  // them, so an uninstall plan can be offered.
  options.DirectoryUninstall = true;
  options.Journal = journal.get();
  options.Scope = config->Scope;
  options.RecoveryEvidence = config->RecoveryEvidence;
  options.Meter = std::move(meter);
  {
    journalTrustFloors floors(ctx, *journal);
    auto trust = mm::signing::OpenHostTrust(config->Trust.text, options.Scope, floors);
    if (!trust) return Fail(closing(trust.error()));
    options.Trust = std::move(*trust);
  }
  options.Settings = std::move(config);
  options.Sources = std::make_shared<const mm::releases::SourceTable>(std::move(decoded->second));

  auto heldRoot = prepareModFolders(ctx, serviceLayout, *heldMods, root, clock, options);
  if (!heldRoot) return Fail(closing(heldRoot.error()));

  // Commits reserve their bytes per volume, against the free space less
  // what other writers of this process hold.
  options.Volume = std::make_shared<localModVolume>(root);
  // An instance's install is taken over by the service before the first
  // commit; every later use opens it as taken over.
  auto bound = std::make_shared<localModBoundAssembly>();
  options.BindAssembly = [bound](const gamehost::execution::ModManagementFace& face) { return bound->Bind(face); };
  options.UnbindAssembly = [bound](const gamehost::execution::ModManagementFace& face) { bound->Unbind(face); };
  options.Files = localModFileFactory;
  options.Protect = [bound, &clock](const Context& c, const gamehost::execution::ModManagementRoots& roots,
                                    const gamehost::runtime::InstanceIdentity& identity,
                                    const localModProtectionJournal& journal) {
    return takeoverLocalModRoots(c, *bound, roots, identity, journal, clock);
  };
  if (Error err = openWorkshopContents(ctx, *heldRoot, bound, *journal, options)) return Fail(closing(std::move(err)));
  if (Error err = openServiceDownloads(ctx, serviceLayout, root, clock, options)) return Fail(closing(std::move(err)));

  // Workshop work once lived in a disk image in the state folder; each
  // instance has its own work folder now. A best-effort tidy-up: the next
  // start tries again.
  retireLegacyWorkshopVolumeLogged(ctx, *heldRoot, logger);

  options.NativeFactory = [mods = options.Journal, inspector](const gamehost::execution::ModManagementFace& assembly) {
    return localModNativeFactoryFor(assembly, *mods, inspector);
  };
  OpenedLocalModManagement out;
  out.Close = [journal, downloads = options.ServiceDownloads] { return Join(downloads->Close(), journal->Close()); };
  out.Options.push_back(std::move(options));
  return out;
}

}  // namespace qb::desktop::service
