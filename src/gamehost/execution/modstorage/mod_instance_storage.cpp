// Per-instance mod storage: the private directories, the lease-bound files
// and the re-check made before every operation on them.
#include "gamehost/execution/modstorage/mod_instance_storage.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <optional>

#include "base/fs/fs.h"
#include "gamehost/execution/core/adapter_source.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/deploy/deployment/errors.h"
#include "gamehost/deploy/deployment/volume.h"
#include "gamehost/execution/modstorage/mod_startup.h"
#include "gamehost/execution/process/start_inputs.h"
#include "gamehost/nodestate/journal/journal.h"
#include "modmanager/domain/errors.h"
#include "modmanager/executor/file_errors.h"
#include "modmanager/executor/managed_acl.h"
#include "modmanager/executor/managed_files.h"
#include "modmanager/telemetry/telemetry.h"
#include "platform/managed_security.h"
#include "platform/protected_folder.h"
#include "platform/sid.h"

namespace qb::gamehost::execution {
namespace {

namespace ports = modmanager::ports;
namespace mdomain = modmanager::domain;

Error unavailable() { return mdomain::CodeCapabilityUnavailable.AsError(); }
Error stale() { return mdomain::CodePlanStale.AsError(); }
Error invalidInput() { return mdomain::CodeInvalidInput.AsError(); }

// The install's Workshop source folder, below which a native integration
// keeps its packages' sources.
constexpr std::string_view kNativeWorkshopDirectory = "game/Mods/Workshop";

std::string joined(std::initializer_list<std::string> parts) {
  std::filesystem::path p;
  for (const std::string& part : parts) p /= part;
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The identity of a root as read on the handle opened from its anchor.
Result<std::pair<std::uint64_t, std::uint64_t>> heldRootIdentity(const fs::Dir& dir) {
  const fs::FileInfo info = QB_TRY(dir.Info());
  if (info.type != fs::FileType::Directory) return Fail(unavailable());
  return std::pair<std::uint64_t, std::uint64_t>{info.id.dev, info.id.ino};
}

// Whether the host still stands on the layout a storage was opened over.
// The host hands out a fresh copy of its current layout at every call, so
// the copies are compared by the root they name: a storage root switch
// changes it, a new copy of the same layout does not.
bool sameModLayout(const std::shared_ptr<const DirectoryLayout>& current,
                   const std::shared_ptr<const DirectoryLayout>& opened) {
  if (!current || !opened) return false;
  const auto root = current->RootIdentity();
  return !root.first.empty() && root == opened->RootIdentity();
}

class modManagementFiles;

// A stream of an open file: each chunk is read only while the lease and the
// layouts still stand, without taking the lease's mutex.
class modManagementReader final : public ports::ReadCloser {
 public:
  modManagementReader(std::shared_ptr<const modManagementFiles> files, Context ctx,
                      std::unique_ptr<ports::ReadCloser> stream)
      : files_(std::move(files)), ctx_(std::move(ctx)), stream_(std::move(stream)) {}
  Result<std::size_t> Read(std::span<std::byte> buffer) override;
  Error Close() override;

 private:
  std::shared_ptr<const modManagementFiles> files_;
  Context ctx_;
  std::unique_ptr<ports::ReadCloser> stream_;
};

class modManagementFiles final : public ports::RecoveryFiles,
                                 public ports::InventoryFiles,
                                 public ports::NativeConfigurationFacts,
                                 public std::enable_shared_from_this<modManagementFiles> {
 public:
  struct state {
    HostEnvironment* env = nullptr;
    ModStorageLease* lease = nullptr;
    ModManagementFileSet files;
    std::shared_ptr<const DirectoryLayout> layout;
    std::shared_ptr<const DirectoryLayout> service;
    std::shared_ptr<const DirectoryLayout> instanceLayout;
    ModManagementRoots roots;
    std::string instance;
    Journal* journal = nullptr;
    runtime::ProcessSupervisor* supervisor = nullptr;
    ModNativeStartupArguments startupArguments;
  };
  explicit modManagementFiles(state s) : s_(std::move(s)) {}

  // The full re-check.
  Error check(const Context& ctx, bool write) const REQUIRES(mutex()) {
    QB_CHECK(s_.lease->Confirm(ctx, false));
    if (write && !s_.lease->GateHeld()) return mdomain::CodeRecoveryRequired.AsError();
    if (!sameModLayout(s_.env->ManagedLayout(), s_.layout) || !sameModLayout(s_.env->ServiceLayout(), s_.service)) {
      return stale();
    }
    std::shared_ptr<const DirectoryLayout> privateLayout = QB_TRY(resolvedPrivateLayout(ctx));
    QB_CHECK(privateLayout->VerifyManagedPath(ctx, s_.roots.Temporary));
    return privateLayout->VerifyManagedPath(ctx, s_.roots.Journal);
  }

  // The instance's directories and private paths as the stored layouts
  // resolve them now, which must still be the roots the storage was opened
  // over; the answer is the layout the private paths are verified in.
  // Resolving reads the journal's snapshots and storage binding, so a commit
  // of many files would pay it for every file: the answer is kept while the
  // journal's change stamp stays the same, and only when nothing was written
  // while it was resolved (a resolution may itself publish a staged root).
  // Without the environment's own journal nothing is kept.
  Result<std::shared_ptr<const DirectoryLayout>> resolvedPrivateLayout(const Context& ctx) const REQUIRES(mutex()) {
    Journal* journal = s_.env->GetJournal();
    const bool keepable = journal != nullptr && journal == s_.journal;
    std::optional<JournalChangeStamp> before;
    if (keepable) {
      before = QB_TRY(ChangeStampOf(*journal, ctx));
      if (resolved_ && resolvedAt_ == *before) return resolved_;
    }
    resolved_.reset();
    InstanceDirectories dirs = QB_TRY(s_.layout->Instance(ctx, s_.instance));
    if (dirs.Install != s_.roots.Install || dirs.Config != s_.roots.Config) return Fail(stale());
    ModInstancePrivatePaths paths = QB_TRY(modInstancePrivatePaths(ctx, s_.layout, s_.service, s_.instance, dirs));
    if (paths.Temporary != s_.roots.Temporary || paths.Journal != s_.roots.Journal) return Fail(stale());
    if (!paths.layout) return Fail(unavailable());
    if (keepable) {
      const JournalChangeStamp after = QB_TRY(ChangeStampOf(*journal, ctx));
      if (after == *before) {
        resolved_ = paths.layout;
        resolvedAt_ = after;
      }
    }
    return paths.layout;
  }

  // The cheap check before each chunk of a stream: no lock, no journal read.
  Error checkStream(const Context& ctx) const {
    QB_CHECK(ctx.Err());
    if (!s_.lease->Live()) return mdomain::CodeOperationConflict.AsError();
    if (s_.env->GetJournal() != s_.journal || s_.env->Supervisor() != s_.supervisor) {
      return mdomain::CodeNodeUnavailable.AsError();
    }
    if (!sameModLayout(s_.env->ManagedLayout(), s_.layout) || !sameModLayout(s_.env->ServiceLayout(), s_.service)) {
      return stale();
    }
    return {};
  }

  // The lease's mutex, which guards the kept answer of resolvedPrivateLayout.
  sync::Mutex& mutex() const RETURN_CAPABILITY(s_.lease->Mutex()) { return s_.lease->Mutex(); }

  // What a run of the files keeps: the folder (root and relative path) its
  // last full check was made before a call on, and whether for a write.
  struct checkedFolder {
    std::optional<std::pair<std::string, std::string>> folder;
    bool write = false;
  };

  // The check before a call on path, with the lease's mutex held: the full
  // one for a call alone. In a run, a call on a file of the folder the
  // run's last full check covered (made for a write, when this call
  // writes) takes the cheap check of a stream, and the full one when that
  // fails: a commit's calls come folder by folder, and the full check for
  // each of thousands of files of one folder cost more than the calls.
  Error checkFor(const Context& ctx, bool write, const ports::ManagedPath& path, checkedFolder* run) const
      REQUIRES(mutex()) {
    const std::string& relative = path.Relative.String();
    const std::size_t slash = relative.rfind('/');
    std::pair<std::string, std::string> folder{path.Root.String(),
                                               slash == std::string::npos ? std::string() : relative.substr(0, slash)};
    if (run != nullptr && run->folder == folder && (run->write || !write) && !checkStream(ctx) &&
        (!write || s_.lease->GateHeld())) {
      return {};
    }
    if (run != nullptr) run->folder.reset();
    QB_CHECK(check(ctx, write));
    if (run != nullptr) {
      run->folder = std::move(folder);
      run->write = write;
    }
    return {};
  }

  // The calls of the port, through files (the inner port or a run of it)
  // and checked for a run when one is given.
  Result<std::unique_ptr<ports::ReadCloser>> read(const Context& ctx, const ports::ManagedPath& path,
                                                  const ports::Decimal& maximum, ports::InstanceFiles& files,
                                                  checkedFolder* run) const {
    sync::MutexLock lock(mutex());
    if (path.Validate() || maximum.Validate()) return Fail(invalidInput());
    QB_CHECK(checkFor(ctx, false, path, run));
    std::unique_ptr<ports::ReadCloser> stream = QB_TRY(files.Read(ctx, path, maximum));
    if (!stream) return Fail(unavailable());
    return std::unique_ptr<ports::ReadCloser>(
        std::make_unique<modManagementReader>(shared_from_this(), ctx, std::move(stream)));
  }

  Error replace(const Context& ctx, const ports::ManagedPath& path, ports::Reader& content,
                const ports::Decimal& maximum, const std::optional<mdomain::Digest>& expected,
                ports::InstanceFiles& files, checkedFolder* run) const {
    sync::MutexLock lock(mutex());
    if (path.Validate() || maximum.Validate() || (expected && expected->Validate())) return invalidInput();
    QB_CHECK(checkFor(ctx, true, path, run));
    return files.Replace(ctx, path, content, maximum, expected);
  }

  Error remove(const Context& ctx, const ports::ManagedPath& path, const mdomain::Digest& expected,
               ports::InstanceFiles& files, checkedFolder* run) const {
    sync::MutexLock lock(mutex());
    if (path.Validate() || expected.Validate()) return invalidInput();
    QB_CHECK(checkFor(ctx, true, path, run));
    return files.Remove(ctx, path, expected);
  }

  Result<std::unique_ptr<ports::ReadCloser>> Read(const Context& ctx, const ports::ManagedPath& path,
                                                  const ports::Decimal& maximum) override {
    return read(ctx, path, maximum, *s_.files.Files, nullptr);
  }

  Error Replace(const Context& ctx, const ports::ManagedPath& path, ports::Reader& content,
                const ports::Decimal& maximum, const std::optional<mdomain::Digest>& expected) override {
    return replace(ctx, path, content, maximum, expected, *s_.files.Files, nullptr);
  }

  Error Remove(const Context& ctx, const ports::ManagedPath& path, const mdomain::Digest& expected) override {
    return remove(ctx, path, expected, *s_.files.Files, nullptr);
  }

  std::unique_ptr<ports::InstanceFiles> Run() override;
  std::unique_ptr<ports::StagedReplacements> Staged() override;

  Error SyncRecovery(const Context& ctx, const std::vector<ports::RootName>& roots) override {
    sync::MutexLock lock(mutex());
    QB_CHECK(check(ctx, true));
    if (!s_.files.Recovery) return unavailable();
    return s_.files.Recovery->SyncRecovery(ctx, roots);
  }

  Result<std::vector<ports::ManagedPath>> Inventory(const Context& ctx, const ports::ManagedPath& target,
                                                    std::size_t limit) override {
    sync::MutexLock lock(mutex());
    QB_CHECK(check(ctx, false));
    if (!s_.files.Inventory) return Fail(unavailable());
    std::vector<ports::ManagedPath> list = QB_TRY(s_.files.Inventory->Inventory(ctx, target, limit));
    // The directories may have moved while the listing ran.
    QB_CHECK(check(ctx, false));
    return list;
  }

  // The one native directory a commit resolves: the Workshop source folder
  // of the install, which the game's settings name by its full path.
  Result<std::string> ResolveNativeDirectory(const Context& ctx, const ports::ManagedPath& target) override {
    sync::MutexLock lock(mutex());
    if (!(target.Root == ports::RootInstall) || target.Relative.String() != kNativeWorkshopDirectory) {
      return Fail(mdomain::CodeFileConflict.AsError());
    }
    QB_CHECK(check(ctx, false));
    const std::string path = joined({s_.roots.Install, std::string(kNativeWorkshopDirectory)});
    Error verified = s_.instanceLayout->VerifyManagedPath(ctx, path);
    if (!verified) return path;
    const bool escape = Is(verified, ErrPathEscape);
    if (!escape && !Is(verified, ErrUnsafeStorageRoot)) return Fail(verified);
    modmanager::telemetry::Logger(ctx).Warn("实例工坊源目录未通过边界校验",
                                            {{"event_name", "mod_workshop_root_rejected"}, {"path_escape", escape}});
    return Fail(Join(mdomain::CodeFileConflict.AsError(), verified));
  }

  // The game's start-up arguments as its start would pass them.
  Result<std::vector<std::string>> NativeStartupArguments(const Context& ctx) override {
    sync::MutexLock lock(mutex());
    QB_CHECK(check(ctx, false));
    if (!s_.startupArguments) return Fail(unavailable());
    return s_.startupArguments(ctx, s_.instance);
  }

  bool recovery() const { return s_.files.Recovery != nullptr; }
  bool inventory() const { return s_.files.Inventory != nullptr; }

 private:
  state s_;
  mutable std::shared_ptr<const DirectoryLayout> resolved_ GUARDED_BY(mutex());
  mutable JournalChangeStamp resolvedAt_ GUARDED_BY(mutex());
};

// A run of the files: the calls of a run of the inner port, each checked as
// checkFor says.
class modManagementRun final : public ports::InstanceFiles {
 public:
  modManagementRun(std::shared_ptr<const modManagementFiles> files, std::unique_ptr<ports::InstanceFiles> inner)
      : files_(std::move(files)), inner_(std::move(inner)) {}
  Result<std::unique_ptr<ports::ReadCloser>> Read(const Context& ctx, const ports::ManagedPath& path,
                                                  const ports::Decimal& maximum) override {
    return files_->read(ctx, path, maximum, *inner_, &checked_);
  }
  Error Replace(const Context& ctx, const ports::ManagedPath& path, ports::Reader& content,
                const ports::Decimal& maximum, const std::optional<mdomain::Digest>& expected) override {
    return files_->replace(ctx, path, content, maximum, expected, *inner_, &checked_);
  }
  Error Remove(const Context& ctx, const ports::ManagedPath& path, const mdomain::Digest& expected) override {
    return files_->remove(ctx, path, expected, *inner_, &checked_);
  }

 private:
  std::shared_ptr<const modManagementFiles> files_;
  std::unique_ptr<ports::InstanceFiles> inner_;
  modManagementFiles::checkedFolder checked_;
};

std::unique_ptr<ports::InstanceFiles> modManagementFiles::Run() {
  return std::make_unique<modManagementRun>(shared_from_this(), s_.files.Files->Run());
}

// Staged replacements of the inner port, each call checked as a write of
// the port is: a staging file is written, and a rename made, only while
// the lease, the gate and the layouts still stand.
class modManagementStaged final : public ports::StagedReplacements {
 public:
  modManagementStaged(std::shared_ptr<const modManagementFiles> files, std::unique_ptr<ports::StagedReplacements> inner)
      : files_(std::move(files)), inner_(std::move(inner)) {}
  Error Stage(const Context& ctx, const ports::ManagedPath& path, ports::Reader& content,
              const ports::Decimal& maximum, const std::optional<mdomain::Digest>& expected) override {
    sync::MutexLock lock(files_->mutex());
    if (path.Validate() || maximum.Validate() || (expected && expected->Validate())) return invalidInput();
    QB_CHECK(files_->checkFor(ctx, true, path, &staging_));
    return inner_->Stage(ctx, path, content, maximum, expected);
  }
  Error Publish(const Context& ctx, const ports::ManagedPath& path) override {
    sync::MutexLock lock(files_->mutex());
    if (path.Validate()) return invalidInput();
    QB_CHECK(files_->checkFor(ctx, true, path, &publishing_));
    return inner_->Publish(ctx, path);
  }
  Result<std::unique_ptr<ports::ReadCloser>> ReadPublished(const Context& ctx, const ports::ManagedPath& path,
                                                           const ports::Decimal& maximum) override {
    sync::MutexLock lock(files_->mutex());
    if (path.Validate() || maximum.Validate()) return Fail(invalidInput());
    QB_CHECK(files_->checkFor(ctx, false, path, &publishing_));
    std::unique_ptr<ports::ReadCloser> stream = QB_TRY(inner_->ReadPublished(ctx, path, maximum));
    if (!stream) return Fail(unavailable());
    return std::unique_ptr<ports::ReadCloser>(std::make_unique<modManagementReader>(files_, ctx, std::move(stream)));
  }
  Error Sweep(const Context& ctx, const ports::ManagedPath& path) override {
    sync::MutexLock lock(files_->mutex());
    if (path.Validate()) return invalidInput();
    QB_CHECK(files_->checkFor(ctx, true, path, &publishing_));
    return inner_->Sweep(ctx, path);
  }

 private:
  std::shared_ptr<const modManagementFiles> files_;
  std::unique_ptr<ports::StagedReplacements> inner_;
  modManagementFiles::checkedFolder staging_, publishing_;
};

std::unique_ptr<ports::StagedReplacements> modManagementFiles::Staged() {
  std::unique_ptr<ports::StagedReplacements> inner = s_.files.Files->Staged();
  if (!inner) return nullptr;
  return std::make_unique<modManagementStaged>(shared_from_this(), std::move(inner));
}

Result<std::size_t> modManagementReader::Read(std::span<std::byte> buffer) {
  QB_CHECK(files_->checkStream(ctx_));
  return stream_->Read(buffer);
}

Error modManagementReader::Close() {
  // Closing is never refused, not even after the lease ended.
  sync::MutexLock lock(files_->mutex());
  return stream_->Close();
}

}  // namespace

Result<fs::Dir> OpenModPrivateFolder(const std::string& path) {
  if (path.size() < 2 || path.front() != '/') return Fail(invalidInput());
  fs::Dir top = QB_TRY(fs::Dir::Open("/"));
  fs::Dir dir = QB_TRY(top.OpenDir(QB_TRY(fs::RelPath::Parse(path.substr(1)))));
  if (Error err = ::qb::platform::CheckOwnFolderAt(dir.fd(), "mod state folder", path)) {
    return Fail(Errorf("%w: %w", fs::ErrPermission, err));
  }
  return dir;
}

Result<ModInstancePrivatePaths> modInstancePrivatePaths(const Context& ctx,
                                                        const std::shared_ptr<const DirectoryLayout>& managed,
                                                        const std::shared_ptr<const DirectoryLayout>& service,
                                                        const std::string& instance, const InstanceDirectories& dirs) {
  if (!managed || !service || dirs.Root.empty() || dirs.Install.empty()) return Fail(unavailable());
  ModInstancePrivatePaths out;
  std::shared_ptr<const DirectoryLayout> governing = QB_TRY(managed->ForInstance(ctx, instance));
  if (!governing) return Fail(unavailable());
  // Every mod road reaches the instance's files through these paths: none
  // writes in a folder another account may change (refused as the mod
  // roads refuse a folder that is not the service's own).
  if (Error refused = governing->JudgeInstanceFolders(ctx, instance); Is(refused, ::qb::platform::ErrNotOwnFolder)) {
    return Fail(Join(mdomain::CodeWriteFailed.AsError(), refused));
  }
  out.instanceLayout = governing;
  out.Cache = joined({dirs.Root, "modmanager", "cache"});
  out.WorkshopContent = joined({dirs.Root, "modmanager", "workshop-content"});
  out.WorkshopWork = joined({dirs.Root, "modmanager", "workshop-work"});
  for (const std::string* p : {&out.Cache, &out.WorkshopContent, &out.WorkshopWork}) {
    QB_CHECK(governing->VerifyManagedPath(ctx, *p));
  }
  const std::string serviceRoot = service->RootIdentity().first;
  Error volume = deployment::verifySameVolume(serviceRoot, dirs.Install);
  if (!volume) {
    out.Temporary = joined({serviceRoot, "state", "modmanager", "staging", instance});
    out.Journal = joined({serviceRoot, "state", "modmanager", "instances", instance});
    out.GameUpdates = joined({serviceRoot, "state", "modmanager", "game-updates", instance});
    out.layout = service;
  } else if (Is(volume, deployment::ErrGameDeploymentCrossVolume)) {
    out.Temporary = joined({dirs.Root, "modmanager", "staging"});
    out.Journal = joined({dirs.Root, "modmanager", "journal"});
    out.GameUpdates = joined({dirs.Root, "modmanager", "game-updates"});
    out.layout = governing;
    out.CrossVolume = true;
  } else {
    return Fail(volume);
  }
  out.Root = dirs.Root;
  return out;
}

Result<std::vector<ports::ManagedPath>> modMutableRoots(const adapter::InstallationLayout& layout) {
  std::vector<std::string> candidates = layout.SaveRoots;
  candidates.insert(candidates.end(), layout.LogRoots.begin(), layout.LogRoots.end());
  for (const adapter::MutableRoot& m : layout.MutableRoots) candidates.push_back(m.RelativePath);
  std::vector<ports::ManagedPath> out;
  for (const std::string& candidate : candidates) {
    const std::size_t slash = candidate.find('/');
    std::string root = candidate.substr(0, slash);
    for (char& c : root) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (root != ports::RootInstall.String() && root != ports::RootConfig.String()) continue;
    ports::ManagedPath path{ports::RootName(root),
                            mdomain::RelativePath(slash == std::string::npos ? "" : candidate.substr(slash + 1))};
    if (path.Validate()) return Fail(unavailable());
    if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
  }
  return out;
}

Result<ModInstancePrivatePaths> ModInstancePrivatePathsFor(const Context& ctx, HostEnvironment& env,
                                                           const std::string& instance) {
  if (modmanager::domain::ID(instance).Validate()) return Fail(unavailable());
  std::shared_ptr<const DirectoryLayout> managed = env.ManagedLayout();
  std::shared_ptr<const DirectoryLayout> service = env.ServiceLayout();
  if (!managed || !service) return Fail(unavailable());
  InstanceDirectories dirs = QB_TRY(managed->Instance(ctx, instance));
  return modInstancePrivatePaths(ctx, managed, service, instance, dirs);
}

Result<std::vector<ports::ManagedPath>> ModTakeoverMutableRoots(Journal& journal, AdapterSource& adapters,
                                                                const Context& ctx, std::string_view host_id,
                                                                std::string_view instance, std::string_view game_id) {
  AdapterSource::Loaded loaded = QB_TRY(adapters.LoadForUpdate(ctx, host_id, instance));
  std::optional<adapter::InstallationProfile> profile = loaded.first.SelectedInstallationProfile();
  const DesiredInstance& desired = loaded.second;
  // A game installed by its adapter's legacy recipe has no installation
  // profile of its own, and no paths of it the game writes are known.
  if (!desired.InstallationTarget) return std::vector<ports::ManagedPath>{};
  if (!profile || desired.InstallationTarget->ProfileID != profile->ProfileID || desired.State != DesiredStopped ||
      loaded.first.verifiedManifest().GameID != game_id) {
    return Fail(stale());
  }
  QB_CHECK(VerifyStartInstallation(ctx, journal, "", desired));
  return modMutableRoots(profile->Layout);
}

Error AnchorModManagementRoots(const Context& ctx, const ModInstancePrivatePaths& paths, ModManagementRoots& roots) {
  if (!paths.layout || !paths.instanceLayout) return unavailable();
  // The roots were computed for this instance's own private folders; any
  // other pair would reach into folders it does not own.
  if (roots.Temporary != paths.Temporary || roots.Journal != paths.Journal) return stale();
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> identities;
  for (const auto& [name, path] : {std::pair{ports::RootInstall, &roots.Install}, {ports::RootConfig, &roots.Config}}) {
    // Missing or not reached without a link: refused with the mod
    // manager's code, as the file port itself would refuse it.
    auto dir = paths.instanceLayout->OpenManagedDirectory(ctx, *path);
    if (!dir) return modmanager::executor::modFileError(dir.error());
    identities[name.String()] = QB_TRY(heldRootIdentity(*dir));
  }
  // A private root is made owner only where it is missing; the one made
  // here gets its root's list on the handle it was made through.
  const modmanager::executor::managedACL acl{::qb::platform::ProcessAccount(), 0, false, std::nullopt};
  for (const auto& [name, path] :
       {std::pair{ports::RootTemporary, &roots.Temporary}, {ports::RootModJournal, &roots.Journal}}) {
    auto made = paths.layout->MakeManagedDirectory(ctx, *path, 0700);
    if (!made) return Wrap(made.error(), "open mod directory: %w");
    if (made->created) QB_CHECK(acl.secure(made->dir.fd(), name, true));
    identities[name.String()] = QB_TRY(heldRootIdentity(made->dir));
  }
  roots.Identities = std::move(identities);
  return {};
}

Result<modmanager::executor::ManagedFileOptions> ModManagedFileOptions(const ModManagementRoots& roots,
                                                                       const runtime::InstanceIdentity& identity) {
  if (identity.Privileged || identity.OpaqueID.empty()) return Fail(unavailable());
  std::optional<unsigned> uid = ::qb::platform::UIDForSID(identity.OpaqueID);
  if (!uid) return Fail(unavailable());
  modmanager::executor::ManagedFileOptions options;
  options.Roots = {{"INSTALL", roots.Install},
                   {"CONFIG", roots.Config},
                   {"TEMPORARY", roots.Temporary},
                   {"MOD_JOURNAL", roots.Journal}};
  options.RootIdentities = roots.Identities;
  options.GameUID = *uid;
  options.Mutable = roots.Mutable;
  return options;
}

Result<ModManagementFileSet> OpenModManagementFiles(const Context& ctx, const ModManagementRoots& roots,
                                                    const runtime::InstanceIdentity& identity) {
  const modmanager::executor::ManagedFileOptions options = QB_TRY(ModManagedFileOptions(roots, identity));
  std::shared_ptr<modmanager::executor::ManagedFiles> files =
      QB_TRY(modmanager::executor::ManagedFiles::Open(ctx, options));
  return ModManagementFileSet{files, files, files, newManagedStartupFiles(files, roots)};
}

Result<ports::InstanceStorage> ModInstanceStorage::ForInstance(const Context& ctx,
                                                               const modmanager::domain::ID& instance) {
  sync::MutexLock lock(lease_.Mutex());
  if (instance.String() != lease_.InstanceID()) return Fail(mdomain::CodeNotFound.AsError());
  QB_CHECK(lease_.Confirm(ctx, true));
  if (!files_) return Fail(unavailable());
  std::shared_ptr<const DirectoryLayout> managed = env_.ManagedLayout();
  std::shared_ptr<const DirectoryLayout> service = env_.ServiceLayout();
  runtime::NativeAdapter* native = env_.Native();
  if (!managed || !service || native == nullptr) return Fail(unavailable());
  InstanceDirectories dirs = QB_TRY(managed->Instance(ctx, instance.String()));
  ModInstancePrivatePaths paths = QB_TRY(modInstancePrivatePaths(ctx, managed, service, instance.String(), dirs));
  ModManagementRoots roots{dirs.Install, dirs.Config, paths.Temporary, paths.Journal, {}, {}};
  // The roots a commit takes over are the ones a game start and a game
  // update open: their protection's fingerprint covers the game's own paths.
  if (takeover_) roots.Mutable = QB_TRY(takeover_(ctx, instance.String()));
  QB_CHECK(paths.layout->VerifyManagedPath(ctx, roots.Temporary));
  QB_CHECK(paths.layout->VerifyManagedPath(ctx, roots.Journal));
  QB_CHECK(AnchorModManagementRoots(ctx, paths, roots));
  Result<runtime::Capabilities> caps = native->Capabilities(ctx);
  if (!caps || !caps->DedicatedIdentity || !caps->FilesystemACL) return Fail(unavailable());
  runtime::InstanceIdentity identity = QB_TRY(native->PrepareIdentity(ctx, instance.String()));
  if (identity.InstanceID != instance.String() || identity.Privileged || identity.Name.empty() ||
      identity.OpaqueID.empty()) {
    return Fail(unavailable());
  }
  ModManagementFileSet opened = QB_TRY(files_(ctx, roots, identity));
  if (!opened.Files) return Fail(unavailable());

  modManagementFiles::state s;
  s.env = &env_;
  s.lease = &lease_;
  s.files = std::move(opened);
  s.layout = managed;
  s.service = service;
  s.instanceLayout = paths.instanceLayout;
  s.roots = roots;
  s.instance = instance.String();
  s.journal = env_.GetJournal();
  s.supervisor = env_.Supervisor();
  s.startupArguments = startupArguments_;
  auto files = std::make_shared<modManagementFiles>(std::move(s));
  // The files' mutex is lease_'s, held above.
  files->mutex().AssertHeld();
  QB_CHECK(files->check(ctx, false));
  ports::InstanceStorage out;
  out.Files = files;
  out.Game = ports::GameIdentity{instance};
  if (files->recovery()) out.Recovery = files;
  if (files->inventory()) out.Inventory = files;
  out.Native = files;
  return out;
}

}  // namespace qb::gamehost::execution
