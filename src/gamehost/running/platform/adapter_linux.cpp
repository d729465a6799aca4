// The game platform adapter on this platform. Each instance runs under a
// system account of its own, in a cgroup of its own with its memory ceiling
// and CPU share, behind nftables rules in a table of its own, with POSIX ACLs
// on its folders; processes are held by pidfd. The adapter keeps its records
// in memory only: after a restart of the service it finds a game that still
// runs from the instance's cgroup and the handle the journal kept.
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "base/encoding/ascii.h"
#include "base/sync/mutex.h"
#include "base/chan/signal.h"
#include "base/time/clock.h"
#include "gamehost/running/platform/adapter.h"
#include "gamehost/running/platform/adapter_internal.h"
#include "gamehost/nodestate/runtime/failure.h"
#include "gamehost/nodestate/runtime/handed_folders.h"
#include "gamehost/running/runtime/unknown_exit.h"
#include "modmanager/executor/managed_private.h"
#include "modmanager/ports/values.h"
#include "platform/directory_chain.h"
#include "platform/nftables.h"
#include "platform/process_fd.h"
#include "platform/process_rights.h"
#include "platform/sid.h"
#include "platform/system_account.h"
#include "platform/tree_access.h"
#include "modmanager/executor/managed_tools.h"
#include "platform/protected_folder.h"
#include "platform/tool_access.h"

namespace qb::gamehost::hostplatform {

using qb::platform::SysError;

// The service's own folders in an instance's temporary folder: the
// downloads, the extraction staging and the deployments' staging.
constexpr std::string_view kServiceTemporaryFolders[] = {"distribution", "archive", "game-deploy"};
using runtime::ExitStatus;
using runtime::InstanceIdentity;
using runtime::NewFailure;
using runtime::ProcessHandle;

namespace {

using namespace std::chrono_literals;

constexpr auto kJobEmptyBound = std::chrono::seconds(30);
constexpr std::string_view kSteamToolIdentity = "qb-tool-steamcmd";
// Instance accounts have no home of their own in the account database; the
// game's HOME is a folder of the instance.
constexpr const char* kAccountHome = "/nonexistent";

std::uint32_t processorsAtStart() {
  static const std::uint32_t count = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
      int n = CPU_COUNT(&set);
      if (n > 0) return static_cast<std::uint32_t>(n);
    }
    unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1U;
  }();
  return count;
}

// 36 characters without separators, or the SteamCMD tool workspace.
bool instanceJobIDForm(std::string_view id) {
  return id.size() == 36 && id.find_first_of("/\\:") == std::string_view::npos;
}

// A state under a handle's key that names another PID or start.
template <typename State>
bool mismatched(const State& state, const ProcessHandle& handle) {
  return state.pid != handle.PID || state.startMarker != handle.StartMarker;
}

// The main process of a start is alive: present, not a zombie, and the same
// start (a reused PID is another process).
bool mainProcessRunning(pid_t pid, std::string_view start_marker) {
  auto st = readProcStat(pid);
  if (!st || st->state == 'Z' || st->state == 'X') return false;
  auto marker = startMarkerFor(pid);
  return marker && *marker == start_marker;
}

// Makes and removes a group: the groups' folder takes one. One fixed name,
// so a crash between the two leaves nothing that grows.
Error probeResourceGroup() {
  auto group = qb::platform::ResourceGroup::Open("quillbrook-probe", true);
  if (!group) return group.error();
  return group->Remove();
}

// The O_PATH handles a start hands on (see kHandedRootFd), closed once the
// child has its own.
class handedHandles {
 public:
  handedHandles() = default;
  handedHandles(const handedHandles&) = delete;
  handedHandles& operator=(const handedHandles&) = delete;
  ~handedHandles() {
    for (int fd : fds_) ::close(fd);
  }
  Result<int> Open(int dirfd, const std::string& path) {
    int fd = ::openat(dirfd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail(SysError("hand on folder", path, errno));
    fds_.push_back(fd);
    return fd;
  }

 private:
  std::vector<int> fds_;
};

// A folder at or below a held one, opened beneath it without following a
// link (the held folder's lookups refuse links and never leave it); the
// path only names the folder to reach, relative to where base was opened.
Result<fs::Dir> openBeneath(const fs::Dir& base, const std::string& path) {
  std::string rel = QB_TRY(runtime::ManagedRelative(base.name(), path));
  auto dir = rel == "." ? base.Clone() : base.OpenDir(QB_TRY(fs::RelPath::Parse(rel)));
  if (!dir) return Fail(Errorf("%s: %w: %v", path, ErrDirectoryIdentityUnsafe, dir.error()));
  return dir;
}

// A mutable root (absolute, as mutableRootAbsolute gave it) opened beneath
// the held install directory without following a link.
Result<fs::Dir> openMutableRoot(const fs::Dir& install, const std::string& install_dir, const std::string& root) {
  std::string rel = QB_TRY(runtime::ManagedRelative(install_dir, root));
  return install.OpenDir(QB_TRY(fs::RelPath::Parse(rel)));
}

// The absolute path of a mutable root given relative to the install
// directory; it may not exist yet, but what exists of it is a real directory
// reached without a link beneath the held install directory.
Result<std::string> mutableRootAbsolute(const fs::Dir& install, const std::string& install_dir,
                                        std::string_view relative) {
  if (relative.empty() || relative.size() > 512 || relative.front() == '/' || relative.front() == '\\' ||
      relative.find(':') != std::string_view::npos || relative.find('\0') != std::string_view::npos) {
    return Fail(Error::New("mutable root path is invalid"));
  }
  std::string joined = install_dir;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view element = relative.substr(start, end - start);
    if (element == "." || element == "..") return Fail(Error::New("mutable root path escapes the install tree"));
    if (!element.empty()) {
      joined += '/';
      joined += element;
    }
    start = end + 1;
  }
  QB_CHECK(runtime::ValidateManagedPath(install_dir, joined));
  std::string rel = QB_TRY(runtime::ManagedRelative(install_dir, joined));
  Result<fs::FileInfo> info = install.Lstat(QB_TRY(fs::RelPath::Parse(rel)));
  if (!info) {
    if (fs::IsNotFound(info.error())) return joined;
    return Fail(Errorf("inspect mutable root %s: %w", joined, info.error()));
  }
  if (info->type != fs::FileType::Directory) return Fail(Error::New("mutable root is not a real directory"));
  return joined;
}

qb::platform::AccessRights usersRightsFor(LocalInstanceFileMode mode, bool writable_tree) {
  if (mode == LocalInstanceFileMode::Unrestricted) return qb::platform::AccessRights::Full;
  if (writable_tree) return qb::platform::AccessRights::Modify;
  return mode == LocalInstanceFileMode::ManagedMods ? qb::platform::AccessRights::ReadExecute
                                                    : qb::platform::AccessRights::Modify;
}

// The instance root held, with the chain of folders above it that the
// root was made beneath: the account's passage is granted on those.
struct heldInstanceRoot {
  qb::platform::DirectoryChain above;
  fs::Dir root;
  // The folder the root lies in, where that is not the storage root itself
  // (the folder of instances); invalid otherwise.
  fs::Dir between;
};

// The instance root, held: made (mode 0700) when missing beneath the held
// storage root (the anchor proved it is the folder recorded), and its
// folders made the same way beneath it; the folders between the storage
// root and the instance root are made (mode 0755) beneath it too. Nothing
// is looked up by path, so another folder put at the storage root's name
// (the parent of a custom root is a user's), or a link or a non-directory
// anywhere below it (the folders below the root are the game's), is refused
// and never followed.
Result<heldInstanceRoot> makeInstanceFolders(fs::Dir storage, const runtime::InstancePaths& paths) {
  auto unsafe = [](const std::string& path, const Error& err) {
    return Fail(Errorf("%s: %w: %v", path, ErrDirectoryIdentityUnsafe, err));
  };
  const std::string& storage_path = storage.name();
  if (!runtime::CanonicalAbsolute(storage_path) || runtime::ValidateManagedPath(storage_path, paths.Root) ||
      storage_path == paths.Root) {
    return Fail(Errorf("%s: %w: it lies outside its storage root %s", paths.Root, ErrRootIdentityUnsafe,
                       storage_path));
  }
  const std::filesystem::path root_path(paths.Root);
  const std::string above = root_path.parent_path().string();
  fs::Dir parent;
  const bool between = above != storage_path;
  if (!between) {
    parent = std::move(storage);
  } else {
    std::string rel = QB_TRY(runtime::ManagedRelative(storage_path, above));
    auto made = storage.MkdirAll(QB_TRY(fs::RelPath::Parse(rel)), 0755);
    if (!made) return Fail(Errorf("parent of %s: %w: %v", paths.Root, ErrRootIdentityUnsafe, made.error()));
    parent = std::move(*made);
  }
  // The folders above, held one by one from /, for the account's passage;
  // the innermost must be the parent held beneath the storage root, or a
  // folder on the way changed between.
  auto above_chain = qb::platform::OpenDirectoryChain(above, qb::platform::ChainAccess::Path);
  if (!above_chain) {
    return Fail(Errorf("parent of %s: %w: %v", paths.Root, ErrRootIdentityUnsafe, above_chain.error()));
  }
  Result<fs::FileInfo> made_info = parent.Info();
  if (!made_info || made_info->id.dev != above_chain->Device() || made_info->id.ino != above_chain->Inode()) {
    return Fail(Errorf("parent of %s: %w: it changed while it was opened", paths.Root, ErrRootIdentityUnsafe));
  }
  auto root = parent.MkdirAll(QB_TRY(fs::RelPath::Parse(root_path.filename().string())), 0700);
  if (!root) return unsafe(paths.Root, root.error());
  // Made or proven beneath the proven storage root: the service's own, for
  // the passages its accounts need (a staging's, below it).
  qb::platform::AdoptServiceFolder(root->fd());
  for (const std::string* dir : {&paths.Install, &paths.Config, &paths.Save, &paths.Log, &paths.Temporary}) {
    std::string rel = QB_TRY(runtime::ManagedRelative(paths.Root, *dir));
    auto made = root->MkdirAll(QB_TRY(fs::RelPath::Parse(rel)), 0700);
    if (!made) return unsafe(*dir, made.error());
  }
  return heldInstanceRoot{std::move(*above_chain), std::move(*root), between ? std::move(parent) : fs::Dir()};
}

}  // namespace

bool heldProcessRunning(const sync::Signal& done, const qb::platform::ProcessFD& process) {
  return !done.Closed() && !process.Exited();
}

// The adapter's record of one started game process.
struct gameProcessState {
  std::string consoleRun;
  pid_t pid = 0;
  qb::platform::ProcessFD process;
  int stdinWrite = -1;  // the service's end of the managed stdin socket
  std::string startMarker;
  sync::Signal done;
  ExitStatus exitStatus;
  Error waitErr;
  bool expected = false;
  // Found again after a restart of the service: not a child of this process,
  // so its exit is seen but its code is not.
  bool adopted = false;
  std::uint64_t oomBefore = 0;
  std::weak_ptr<instanceGroup> job;  // borrowed from the adapter's jobs
  std::shared_ptr<playercount::Console> playerCount;  // with a managed standard input
  // The console helper's stop channel; null for a game started directly.
  std::unique_ptr<consoleStopChannel> consoleStop;
  std::unique_ptr<consoleCapture> capture;
  // The exit waiter; joined when the exit is released (it has returned by
  // then, or is about to) or when the adapter goes.
  std::thread waiter;

  ~gameProcessState() {
    if (waiter.joinable()) waiter.join();
  }
};

class linuxAdapter final : public runtime::NativeAdapter,
                           public runtime::EncodedManagedStdinStop,
                           public runtime::GameListenerOwners,
                           public runtime::ImmediateProcessTerminator,
                           public runtime::InstanceProcessGroupObserver,
                           public runtime::InstanceResourceGroupReleaser,
                           public runtime::LayoutInstallDirectorySecurer,
                           public runtime::LayoutAccessControl,
                           public runtime::MainProcessProbe,
                           public runtime::ManagedStdinStop,
                           public runtime::ProcessExitObserver,
                           public runtime::ProcessExitReleaser,
                           public runtime::ProcessConsoleReader,
                           public runtime::ProcessMetricsSampler,
                           public runtime::ConsoleCapture,
                           public runtime::ConsolePlayerCounter,
                           public runtime::LocalFreshInstallSealer,
                           public runtime::LocalInheritedLayoutFastPath,
                           public InstanceJobInspector {
 public:
  explicit linuxAdapter(LinuxAdapterOptions options)
      : localPermissionLookup_(std::move(options.LocalPermissions)),
        localModProtectionLookup_(std::move(options.LocalModProtection)),
        localStorageOwnerLookup_(std::move(options.LocalStorageOwners)),
        localPassages_(std::move(options.LocalPassages)),
        storageRoot_(std::move(options.StorageRoot)),
        consoleHelperExecutable_(std::move(options.HelperExecutable)),
        clock_(RequiredClock(options.Clock, "game host platform adapter")) {
    auto [ctx, cancel] = WithCancel(Background());
    life_ = ctx;
    endLife_ = cancel;
  }

  runtime::NativeAdapterRoles Roles() override {
    return {.Console = this,
            .EncodedStdinStop = this,
            .ListenerOwners = this,
            .Terminator = this,
            .ProcessGroups = this,
            .ResourceGroupReleaser = this,
            .InstallDirectorySecurer = this,
            .LayoutAccess = this,
            .MainProcess = this,
            .StdinStop = this,
            .ExitObserver = this,
            .ExitReleaser = this,
            .ProcessConsole = this,
            .MetricsSampler = this,
            .ConsolePlayers = this,
            .SteamEnvironment = &steamEnvironment_,
            .FreshInstallSealer = this,
            .InheritedLayout = this};
  }

  // The service's games end with it, as a job closed by its last handle
  // ends its processes; a service killed outright leaves them, and its next
  // run finds them again (see StopProcess).
  ~linuxAdapter() override {
    endLife_();
    std::vector<std::shared_ptr<instanceGroup>> jobs;
    std::map<std::string, std::shared_ptr<gameProcessState>> processes;
    {
      sync::MutexLock lock(mutex_);
      for (auto& [key, job] : jobs_) jobs.push_back(job);
      processes.swap(processes_);
    }
    for (auto& job : jobs) {
      auto [bounded, cancel] = WithTimeout(Background(), 10s, clock_);
      (void)job->Terminate(bounded);
      cancel();
    }
    for (auto& [key, state] : processes) {
      if (!state->done.Closed() && state->process.Valid()) (void)state->process.Signal(SIGKILL);
    }
    // Each state joins its waiter, which records the exit under mutex_:
    // outside that lock.
    processes.clear();
  }

  // --- console capture ------------------------------------------------------

  void CaptureInto(std::shared_ptr<console::Store> store) override {
    sync::MutexLock lock(mutex_);
    consoleStore_ = std::move(store);
  }

  // The process's own run, from its first segment: a marker printed early
  // must not fall out of a tail.
  Result<console::Page> ReadProcessConsole(const Context& ctx, const ProcessHandle& handle) override {
    std::shared_ptr<console::Store> store;
    std::string run;
    {
      sync::MutexLock lock(mutex_);
      auto it = processes_.find(handle.OpaqueID);
      if (it == processes_.end() || mismatched(*it->second, handle)) return console::Page{};
      store = consoleStore_;
      run = it->second->consoleRun;
    }
    if (store == nullptr || run.empty()) return console::Page{};
    console::Page page = QB_TRY(store->Read(ctx, handle.InstanceID, run + ":1:0", console::MaxPageBytes));
    if (page.RunID != run) return console::Page{};
    return page;
  }

  // --- capabilities and identity --------------------------------------------

  // What the process really holds decides, not its uid: under its unit the
  // service is root bounded to a few capabilities. A process with no
  // capability at all (a desktop user's run) has every capability absent. A
  // right or mechanism missing beside others is one error that names all it
  // lacks, so the game host refuses every game with that reason.
  Result<runtime::Capabilities> Capabilities(const Context&) override {
    runtime::Capabilities caps;
    auto held = qb::platform::ProcessCapabilities::OfThisProcess();
    if (!held) return Fail(Errorf("game host rights: %w", held.error()));
    if (::geteuid() != 0 && held->Effective == 0) return caps;
    // Accounts and their processes (setgroups, setresgid, setresuid, signals
    // to them), files of those accounts (owners, access lists, their
    // contents), and the games' firewall tables.
    using namespace qb::platform;
    const std::vector<std::string> missing = held->Missing(
        {kCapSetuid, kCapSetgid, kCapKill, kCapChown, kCapFowner, kCapDacOverride, kCapNetAdmin});
    if (!missing.empty()) {
      std::string names;
      for (const std::string& name : missing) names += (names.empty() ? "" : ", ") + name;
      return Fail(Errorf("game host rights: the process lacks %s (its unit's CapabilityBoundingSet grants what "
                         "hosting games needs)",
                         names));
    }
    if (::geteuid() != 0) {
      return Fail(Error::New("game host rights: the account tools useradd and userdel need the root account"));
    }
    if (::access("/usr/sbin/useradd", X_OK) != 0 || ::access("/usr/sbin/userdel", X_OK) != 0) {
      return Fail(Error::New("instance accounts: the account tools useradd and userdel are missing"));
    }
    auto hierarchy = qb::platform::ResourceGroup::Hierarchy();
    if (!hierarchy) return Fail(Errorf("instance resource groups: %w", hierarchy.error()));
    // The groups' folder must take a group: a read-only cgroup file system
    // passes every check above.
    if (Error probe = probeResourceGroup()) return Fail(Errorf("instance resource groups: %w", probe));
    if (Error nft = qb::platform::NftablesAvailable()) return Fail(Errorf("instance firewall: %w", nft));
    caps.DedicatedIdentity = true;
    caps.FilesystemACL = true;
    caps.MemoryHardLimit = true;
    caps.CPUControl = true;
    caps.PortInspection = true;
    caps.FirewallOwnership = true;
    caps.AtomicPublish = true;
    return caps;
  }

  Result<InstanceIdentity> PrepareIdentity(const Context& ctx, std::string_view instance_id) override {
    QB_CHECK(runtime::ValidateInstanceID(instance_id));
    if (ctx.Err()) return Fail(Cause(ctx));
    auto account = qb::platform::EnsureSystemAccount(ctx, instanceAccountName(instance_id), kAccountHome);
    if (!account) return Fail(Errorf("%w: %w", ErrAccountProvisioning, account.error()));
    if (account->Privileged()) return Fail(ErrInstanceIdentityPrivileged);
    InstanceIdentity identity{std::string(instance_id), account->Name, qb::platform::SIDForUID(account->UID), false};
    sync::MutexLock lock(mutex_);
    accounts_[std::string(instance_id)] = launchAccount{account->UID, account->GID, account->Name};
    return identity;
  }

  // --- directory access -----------------------------------------------------

  Error SecureDirectories(const Context& ctx, const InstanceIdentity& identity,
                          const runtime::InstancePaths& paths) override {
    return secureInstanceDirectories(ctx, true, identity, paths);
  }
  Error SecureDirectoriesExceptInstall(const Context& ctx, const InstanceIdentity& identity,
                                       const runtime::InstancePaths& paths) override {
    return secureInstanceDirectories(ctx, false, identity, paths);
  }

  LayoutAccessControl* LayoutAccess() override { return this; }

  // The install tree gets the rights the game reads it with, except its
  // mutable roots, which the game writes; a mod-protected instance's install
  // tree belongs to the mod manager: it is only checked to still carry the
  // list the takeover gave it, so the game can read it and no local user
  // can change it.
  Error ApplyLayoutPermissions(const Context& ctx, const InstanceIdentity& identity,
                               const runtime::LayoutPermissions& permissions) override {
    using qb::platform::AccessRights;
    launchAccount account = QB_TRY(aclIdentity(identity));
    fs::Dir install = QB_TRY(validateLayoutPermissions(ctx, identity, permissions));
    LocalInstanceFileMode mode = QB_TRY(localInstanceFileMode(ctx, identity.InstanceID));
    std::vector<std::string> mutable_roots;
    for (const std::string& relative : permissions.MutableRoots) {
      mutable_roots.push_back(QB_TRY(mutableRootAbsolute(install, permissions.InstallDir, relative)));
    }
    LocalModProtection protection = localModProtected(ctx, identity.InstanceID);
    if (protection.Err) return protection.Err;
    const AccessRights writable = usersRightsFor(mode, true);
    if (protection.Protected) {
      QB_CHECK(qb::modmanager::executor::VerifyModDirectoryAt(ctx, install, account.uid,
                                                          qb::modmanager::ports::RootInstall));
    } else {
      const std::set<std::string> excluded(mutable_roots.begin(), mutable_roots.end());
      QB_CHECK(qb::platform::GrantTreeAccessAt(
          ctx, install.fd(), permissions.InstallDir,
          grantFor(account, AccessRights::ReadExecute, usersRightsFor(mode, false)), true, excluded));
    }
    for (const std::string& root : mutable_roots) {
      fs::Dir held = QB_TRY(openMutableRoot(install, permissions.InstallDir, root));
      QB_CHECK(qb::platform::GrantTreeAccessAt(ctx, held.fd(), root, grantFor(account, AccessRights::Modify, writable),
                                               true));
    }
    return {};
  }

  Error ShareManagedFile(const Context& ctx, const InstanceIdentity& identity, int descriptor,
                         const std::string& path) override {
    launchAccount account = QB_TRY(aclIdentity(identity));
    LocalInstanceFileMode mode = QB_TRY(localInstanceFileMode(ctx, identity.InstanceID));
    return qb::platform::GrantFileAccess(
        descriptor, path, grantFor(account, qb::platform::AccessRights::ReadExecute, usersRightsFor(mode, true)));
  }

  // --- install sealing --------------------------------------------------------
  //
  // A fresh install is downloaded by the tool account into a staging folder
  // below the service's own "game-deploy" folder. Sealing takes the tree
  // back from the tool (owner, private modes, its entries and its passage
  // removed) and writes the install's access on every object once, with
  // default lists on the folders; the activation then finds that form on
  // the install directory and opens only the mutable roots, instead of
  // walking the install again.

  bool SupportsLocalFreshInstallSeal() override { return true; }

  Error SecureDeploymentStagingParent(const Context&, const fs::Dir& storage_root,
                                      const std::string& staging_parent) override {
    if (!runtime::CanonicalAbsolute(staging_parent) ||
        !encoding::EqualFoldASCII(std::filesystem::path(staging_parent).filename().string(), "game-deploy")) {
      return Error::New("deployment staging parent path is invalid");
    }
    auto fail = [](Error err) { return Errorf("secure deployment staging parent: %w", err); };
    // The folder lies in the instance's temporary folder, where the game's
    // account makes its own entries, below a custom root whose parent a
    // user may own: the temporary folder is opened beneath the caller's
    // held storage root (proven to be the one recorded), the folder made
    // and opened beneath that handle, a link in its place is refused, and
    // it is protected through its own handle, never by its path.
    const std::filesystem::path parent_path = std::filesystem::path(staging_parent).parent_path();
    if (!storage_root.valid()) return fail(Error::New("the held storage root is missing"));
    Result<fs::Dir> temporary = openBeneath(storage_root, parent_path.string());
    if (!temporary) return fail(temporary.error());
    const fs::RelPath name = QB_TRY(fs::RelPath::Parse(std::filesystem::path(staging_parent).filename().string()));
    if (Error err = temporary->Mkdir(name, 0700); err && !Is(err, fs::ErrExists)) return fail(err);
    Result<fs::Dir> parent = temporary->OpenDir(name);
    if (!parent) {
      return Errorf("deployment staging parent is not a safe directory: %w", parent.error());
    }
    // The account may have made a folder at this name while it was missing:
    // that folder and what the account put in it stay the account's, never
    // taken over as the service's staging.
    struct stat st {};
    if (::fstat(parent->fd(), &st) != 0) return fail(SysError("inspect deployment staging parent", staging_parent, errno));
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
      return Errorf("deployment staging parent %s is not the service's own folder (owner uid %d)", staging_parent,
                    static_cast<int>(st.st_uid));
    }
    // The service's alone: owner-only, no named entry in the access or the
    // default list, so what is made inside inherits nobody else's rights.
    if (Error err = qb::platform::ProtectOpenFolder(parent->fd(), staging_parent); err) return fail(err);
    return {};
  }

  Result<bool> SealFreshLocalInstallStaging(const Context& ctx, const InstanceIdentity& tool,
                                            const InstanceIdentity& instance, const fs::Dir& staging,
                                            const std::string& staging_dir) override {
    if (tool.OpaqueID.empty() || tool.Name.empty() || tool.Privileged || instance.InstanceID.empty() ||
        instance.OpaqueID.empty() || instance.Privileged || !runtime::CanonicalAbsolute(staging_dir) ||
        !staging.valid()) {
      return Fail(Error::New("fresh local install seal arguments are invalid"));
    }
    launchAccount account = QB_TRY(aclIdentity(instance));
    LocalModProtection protection = localModProtected(ctx, instance.InstanceID);
    if (protection.Err) return Fail(protection.Err);
    if (protection.Protected) return false;
    LocalInstanceFileMode mode = QB_TRY(localInstanceFileMode(ctx, instance.InstanceID));
    // The staging the service made and the tool filled, held by the caller
    // since it was made beneath the proven storage root: the tool's account
    // wrote this tree, and the game's account makes entries in the folder
    // above it, so nothing here looks it up by its path again. Only a
    // folder of the service's own is taken over.
    fs::FileInfo made = QB_TRY(staging.Info());
    if (made.type != fs::FileType::Directory || made.uid != ::geteuid()) {
      return Fail(Errorf("staging directory %s is not the service's own folder (owner uid %d)", staging_dir,
                         static_cast<int>(made.uid)));
    }
    auto fail = [](Error err) { return Fail(Errorf("seal fresh local install staging: %w", err)); };
    auto toolAccount = qb::platform::LookupSystemAccount(tool.Name);
    if (!toolAccount) return fail(toolAccount.error());
    if (qb::platform::UIDForSID(tool.OpaqueID) != toolAccount->UID || toolAccount->UID == 0) {
      return Fail(Error::New("fresh local install seal arguments are invalid"));
    }
    const qb::platform::ToolAccessManager tools;
    // Through the held staging and the folders held on its way: the game's
    // account could have moved the staging away and put another folder at
    // its name since the check.
    if (Error err = tools.RevokeToolWriteAt(ctx, *toolAccount, staging); err) return fail(err);
    if (Error err = qb::modmanager::executor::SealModToolDirectoryAt(ctx, staging, toolAccount->UID,
                                                                    clock_);
        err) {
      return fail(err);
    }
    if (Error err = tools.RevokeToolPassageFromAt(ctx, *toolAccount, staging); err) return fail(err);
    const qb::platform::AccessGrant sealed =
        grantFor(account, qb::platform::AccessRights::ReadExecute, usersRightsFor(mode, false));
    if (Error err = qb::platform::GrantTreeAccessAt(ctx, staging.fd(), staging_dir, sealed, true); err) {
      return fail(err);
    }
    auto holds = qb::platform::TreeRootHoldsGrantAt(staging.fd(), staging_dir, sealed);
    if (!holds || !*holds) {
      Error err = Error::New("sealed staging root DACL verification failed");
      return Fail(holds ? err : Join(err, holds.error()));
    }
    return true;
  }

  Result<bool> ApplySealedLocalInstallPermissions(const Context& ctx, const InstanceIdentity& identity,
                                                  const runtime::LayoutPermissions& permissions) override {
    launchAccount account = QB_TRY(aclIdentity(identity));
    fs::Dir install = QB_TRY(validateLayoutPermissions(ctx, identity, permissions));
    LocalModProtection protection = localModProtected(ctx, identity.InstanceID);
    if (protection.Err) return Fail(protection.Err);
    if (protection.Protected) return false;
    LocalInstanceFileMode mode = QB_TRY(localInstanceFileMode(ctx, identity.InstanceID));
    // Anything but the sealed form (another account's entry, a list a local
    // user changed) takes the full walk instead.
    auto holds = qb::platform::TreeRootHoldsGrantAt(
        install.fd(), permissions.InstallDir,
        grantFor(account, qb::platform::AccessRights::ReadExecute, usersRightsFor(mode, false)));
    if (!holds || !*holds) return false;
    for (const std::string& relative : permissions.MutableRoots) {
      std::string root = QB_TRY(mutableRootAbsolute(install, permissions.InstallDir, relative));
      fs::Dir held = QB_TRY(openMutableRoot(install, permissions.InstallDir, root));
      QB_CHECK(qb::platform::GrantTreeAccessAt(
          ctx, held.fd(), root, grantFor(account, qb::platform::AccessRights::Modify, usersRightsFor(mode, true)),
          true));
    }
    return true;
  }

  // --- capacity and resource groups -----------------------------------------

  Result<runtime::CapacityMeasurement> MeasureCapacity(const Context&, const runtime::InstancePaths& paths) override {
    QB_CHECK(runtime::ValidateInstancePaths(paths));
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long page_size = ::sysconf(_SC_PAGE_SIZE);
    if (pages < 0 || page_size < 0) return Fail(SysError("read memory status", errno));
    // The volume that holds the root: the root itself, or its nearest
    // existing ancestor before it is created, walked from / without a link
    // (a folder on the way may be a user's) and measured on its handle.
    std::string path = paths.Root;
    struct statvfs vfs {};
    for (;;) {
      auto chain = qb::platform::OpenDirectoryChain(path, qb::platform::ChainAccess::Path);
      if (chain) {
        if (::fstatvfs(chain->Descriptor(), &vfs) != 0) return Fail(SysError("read disk space", errno));
        break;
      }
      if (!Is(chain.error(), fs::ErrNotFound) || path == "/") {
        return Fail(Errorf("read disk space of %s: %w", path, chain.error()));
      }
      size_t slash = path.rfind('/');
      path = slash == 0 ? "/" : path.substr(0, slash);
    }
    runtime::CapacityMeasurement m;
    m.MemoryTotalBytes = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
    m.DiskTotalBytes = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    m.DiskFreeBytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    m.Complete = m.MemoryTotalBytes != 0 && m.DiskTotalBytes != 0;
    return m;
  }

  Result<runtime::ResourceHandle> CreateResourceGroup(const Context&, const InstanceIdentity& identity,
                                                      const runtime::ResourcePolicy& policy) override {
    sync::MutexLock profile(profileMutex_);
    QB_CHECK(policy.Validate());
    std::string key = resourceGroupKey(identity.InstanceID);
    std::shared_ptr<instanceGroup> previous;
    {
      sync::MutexLock lock(mutex_);
      if (!accounts_.contains(identity.InstanceID) || identity.Privileged) return Fail(ErrInstanceTokenUnavailable);
      if (auto it = jobs_.find(key); it != jobs_.end()) previous = it->second;
    }
    if (previous) QB_CHECK(releaseGameProfileLocked(*previous));
    if (policy.CPUCapMilli != 0) QB_CHECK(checkCPUCap(policy.CPUCapMilli, processorsAtStart()));
    std::shared_ptr<instanceGroup> job = QB_TRY(instanceGroup::Open(instanceGroupName(identity.InstanceID), true));
    QB_CHECK(job->SetLimits({policy.MemoryBytes, policy.CPUWeight, policy.CPUCapMilli}));
    {
      sync::MutexLock lock(mutex_);
      jobs_[key] = job;
    }
    return runtime::ResourceHandle{identity.InstanceID, key, policy};
  }

  Error DestroyResourceGroup(const Context& ctx, const runtime::ResourceHandle& handle) override {
    sync::MutexLock profile(profileMutex_);
    std::shared_ptr<instanceGroup> job;
    {
      sync::MutexLock lock(mutex_);
      if (handle.OpaqueID == resourceGroupKey(handle.InstanceID)) {
        if (auto it = jobs_.find(handle.OpaqueID); it != jobs_.end()) job = it->second;
      }
    }
    if (!job) return ErrJobOwnershipInvalid;
    std::uint32_t active = QB_TRY(job->ActiveProcesses());
    if (active > 0) {
      auto [bounded, cancel] = WithTimeout(ctx, kJobEmptyBound, clock_);
      Error killed = job->Terminate(bounded);
      cancel();
      if (killed) return killed;
    }
    QB_CHECK(releaseGameProfileLocked(*job));
    QB_CHECK(job->Remove());
    sync::MutexLock lock(mutex_);
    jobs_.erase(handle.OpaqueID);
    return {};
  }

  // A deleted instance leaves nothing: its group's folders and its account
  // go once nothing runs in the group.
  Error ReleaseInstanceResourceGroup(const Context& ctx, std::string_view instance_id) override {
    sync::MutexLock profile(profileMutex_);
    QB_CHECK(runtime::ValidateInstanceID(instance_id));
    std::string key = resourceGroupKey(instance_id);
    std::shared_ptr<instanceGroup> job;
    {
      sync::MutexLock lock(mutex_);
      if (auto it = jobs_.find(key); it != jobs_.end()) job = it->second;
    }
    if (!job) job = QB_TRY(instanceGroup::Open(instanceGroupName(instance_id), false));
    std::uint32_t active = QB_TRY(job->ActiveProcesses());
    if (active > 0) return ErrJobStillRunning;
    // Before the group goes, so that a failure is met again by a retry:
    // the account goes once nothing of it is left, the passages its starts
    // were given among what is walked.
    QB_CHECK(qb::platform::RemoveSystemAccount(ctx, instanceAccountName(instance_id), [&](const Context& walk) {
      return takeBackPassages(walk, instance_id);
    }));
    QB_CHECK(job->Remove());
    sync::MutexLock lock(mutex_);
    if (auto it = jobs_.find(key); it != jobs_.end() && it->second == job) jobs_.erase(it);
    accounts_.erase(std::string(instance_id));
    instancePaths_.erase(std::string(instance_id));
    return {};
  }

  // The passages a start gave the account are its own entries on the
  // folders its storage root lies in (the root, the desktop user's parent
  // of a custom root, the folders above), taken off them before the account
  // (and with it the uid a later account may get) goes: first from exactly
  // the folders recorded when they were granted, wherever the root lies now
  // (a folder found elsewhere or replaced is left alone, and named when the
  // record is forgotten); then from the root the anchor still proves up to
  // the file system root, for a passage granted before passages were
  // recorded. The record is forgotten only once both are done, so a failure
  // is met again by a retry.
  Error takeBackPassages(const Context& ctx, std::string_view instance_id) {
    std::vector<qb::platform::GrantedPassage> left;
    if (localPassages_.Recorded) {
      auto recorded = localPassages_.Recorded(ctx, instance_id);
      if (!recorded) return Errorf("read the recorded passages of instance %s: %w", instance_id, recorded.error());
      if (!recorded->empty()) {
        auto taken = qb::platform::RevokeRecordedPassages(ctx, *recorded);
        if (!taken) return Errorf("take back the recorded passages of instance %s: %w", instance_id, taken.error());
        left = std::move(*taken);
      }
    }
    auto account = qb::platform::LookupSystemAccount(instanceAccountName(instance_id));
    if (!account && !Is(account.error(), qb::platform::ErrAccountAbsent)) return account.error();
    if (account && account->UID != 0 && storageRoot_ != nullptr) {
      if (auto root = storageRoot_->Open(ctx, instance_id)) {
        if (Error err = qb::platform::RevokePassagesFromAt(ctx, *root, account->UID)) {
          return Errorf("take back the passages of %s: %w", account->Name, err);
        }
      }
    }
    if (localPassages_.Forget) {
      if (Error err = localPassages_.Forget(ctx, instance_id, left)) {
        return Errorf("forget the passages of instance %s: %w", instance_id, err);
      }
    }
    return {};
  }

  Result<bool> InstanceProcessGroupAlive(const Context&, std::string_view instance_id) override {
    std::shared_ptr<instanceGroup> job = QB_TRY(namedJob(instance_id));
    std::uint32_t active = QB_TRY(job->ActiveProcesses());
    return active > 0;
  }

  // --- launch ---------------------------------------------------------------

  Result<ProcessHandle> StartProcess(const Context& ctx, const InstanceIdentity& identity,
                                     const runtime::ResourceHandle& resources,
                                     const runtime::ProcessSpec& spec) override {
    if (ctx.Err()) return Fail(Cause(ctx));
    sync::MutexLock profile(profileMutex_);
    startGrant grant = QB_TRY(grantStart(identity, resources));
    const launchAccount& account = grant.account;
    const std::shared_ptr<instanceGroup>& job = grant.job;
    const std::optional<runtime::InstancePaths>& secured = grant.secured;
    // Only the account this adapter prepared for the instance gets a
    // profile and runs the game.
    if (identity.Name != account.name || identity.OpaqueID != qb::platform::SIDForUID(account.uid)) {
      return Fail(ErrProfileIdentityUnsafe);
    }
    // Every folder and the program of the start, held before the fork: of
    // an instance whose folders were secured, all beneath its root, opened
    // once from the proven storage root (a user may own the folder above a
    // custom root and exchange the root for a copy at any moment).
    startFolders folders = QB_TRY(secured ? holdSecuredStart(ctx, identity, *secured, spec, account)
                                          : holdUnsecuredStart(ctx, spec));
    // One game per job: an earlier start whose processes still run keeps it.
    QB_CHECK(releaseGameProfileLocked(*job));
    if (ctx.Err()) return Fail(Cause(ctx));

    // The handles handed on stay open until the child has its own.
    handedHandles handles;
    gameLaunch launch = QB_TRY(gameLaunchOf(spec, folders, account, handles));
    spawnRequest& request = launch.request;
    const runtime::ProcessSpec& named = launch.named;

    int stdin_pair[2] = {-1, -1};
    auto close_stdin = [&] {
      for (int& fd : stdin_pair) {
        if (fd >= 0) ::close(fd);
        fd = -1;
      }
    };
    if (spec.ManagedStdin) {
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stdin_pair) != 0) {
        return Fail(SysError("create managed stdin", errno));
      }
      // The game only reads; the service only writes.
      ::shutdown(stdin_pair[0], SHUT_WR);
      ::shutdown(stdin_pair[1], SHUT_RD);
      request.stdinFd = stdin_pair[0];
    }
    // A console game runs under the helper, on a pseudo-terminal to which a
    // stop can type Ctrl+C.
    std::unique_ptr<consoleStopChannel> stop_channel;
    int helper_ends[2] = {-1, -1};
    auto close_helper_ends = [&] {
      for (int& fd : helper_ends) {
        if (fd >= 0) ::close(fd);
        fd = -1;
      }
    };
    std::optional<std::vector<std::string>> helper =
        consoleHelperCommand(grant.store != nullptr, consoleHelperExecutable_, identity, named);
    if (helper) {
      auto opened = consoleStopChannel::Open();
      if (!opened) {
        close_stdin();
        return Fail(opened.error());
      }
      stop_channel = std::move(opened->channel);
      helper_ends[0] = opened->helperStdin;
      helper_ends[1] = opened->responseWrite;
      auto held_helper = holdHelperProgram(ctx, helper->front());
      if (!held_helper) {
        close_stdin();
        close_helper_ends();
        return Fail(held_helper.error());
      }
      folders.helper = std::move(*held_helper);
      request.program = &folders.helper;
      request.argv = std::move(*helper);
      request.stdinFd = helper_ends[0];
      request.extraFd = helper_ends[1];
      request.gameProgramFd = folders.program.fd();
      request.gameProgramFolderFd = folders.program.folderFd();
    }
    auto prepared = consoleCapture::Prepare(grant.store, identity.InstanceID, spec.ManagedStdin, spec.LogRoots, clock_);
    if (!prepared) {
      close_stdin();
      close_helper_ends();
      return Fail(prepared.error());
    }
    std::unique_ptr<consoleCapture> capture = std::move(*prepared);
    if (capture) {
      request.stdoutFd = capture->stdoutWrite();
      request.stderrFd = capture->stderrWrite();
    }

    std::uint64_t oom_before = 0;
    if (auto usage = job->Usage()) oom_before = usage->OOMKills;
    auto spawned = spawnInJob(request, *job);
    if (capture) capture->closeInherited();
    close_helper_ends();
    if (stdin_pair[0] >= 0) {
      ::close(stdin_pair[0]);
      stdin_pair[0] = -1;
    }
    if (!spawned) {
      close_stdin();
      if (capture) capture->abort();
      return Fail(spawned.error());
    }

    auto state = std::make_shared<gameProcessState>();
    state->stdinWrite = stdin_pair[1];
    stdin_pair[1] = -1;
    state->consoleStop = std::move(stop_channel);
    state->oomBefore = oom_before;
    state->job = job;
    return recordGameProcess(identity, std::move(*spawned), std::move(state), std::move(capture));
  }

  // The spawned game made one this adapter knows: its console readers
  // started and its waiter running before anyone can find it.
  ProcessHandle recordGameProcess(const InstanceIdentity& identity, spawnedProcess spawned,
                                  std::shared_ptr<gameProcessState> state, std::unique_ptr<consoleCapture> capture) {
    state->pid = spawned.pid;
    state->startMarker = spawned.startMarker;
    state->process = std::move(spawned.process);
    std::string key = processKey(spawned.pid, spawned.startMarker);
    consoleCapture* readers = capture.get();
    state->capture = std::move(capture);
    if (readers != nullptr) {
      state->consoleRun = readers->runID();
      state->playerCount = readers->population();
      readers->startReaders(state->done, state->consoleStop != nullptr);
    }
    {
      // Under the lock, so that no one finds the state before its waiter.
      sync::MutexLock lock(mutex_);
      state->waiter = std::thread([this, raw = state.get()] { waitGameProcess(*raw); });
      processes_[key] = state;
    }
    return ProcessHandle{identity.InstanceID, spawned.pid, spawned.startMarker, key};
  }

  // What a start holds from its checks to the exec.
  struct startFolders {
    fs::Dir root;  // the instance root; not held for an unsecured start
    fs::Dir working;
    qb::platform::HeldProgram program;
    qb::platform::HeldProgram helper;  // the console helper, when the game runs under it
    // The folders named to the program (the root and the install not held
    // for an unsecured start), with the paths the start request names them by; a
    // path left empty is handed on only as HOME or TMPDIR.
    fs::Dir install, home, temporary;
    std::string rootPath, installPath, homePath, temporaryPath;
  };

  // What this adapter prepared for a start of the instance: the account
  // and job made for it, the console store, and the folders it secured.
  struct startGrant {
    launchAccount account;
    std::shared_ptr<instanceGroup> job;
    std::shared_ptr<console::Store> store;
    std::optional<runtime::InstancePaths> secured;
  };
  Result<startGrant> grantStart(const InstanceIdentity& identity, const runtime::ResourceHandle& resources) {
    sync::MutexLock lock(mutex_);
    auto prepared = accounts_.find(identity.InstanceID);
    auto found = jobs_.find(resources.OpaqueID);
    if (prepared == accounts_.end() || found == jobs_.end() || identity.Privileged ||
        resources.InstanceID != identity.InstanceID) {
      return Fail(ErrIdentityOrJobUnavailable);
    }
    startGrant out{prepared->second, found->second, consoleStore_, std::nullopt};
    if (auto paths = instancePaths_.find(identity.InstanceID); paths != instancePaths_.end()) {
      out.secured = paths->second;
    }
    return out;
  }

  // The game's start request, and the process description as the request
  // names it.
  struct gameLaunch {
    spawnRequest request;
    runtime::ProcessSpec named;
  };
  // Every folder the start names to the program is one of the held ones,
  // by its handed name: argv[0], the arguments, the environment. The
  // request points into folders and account, and handles holds the handles
  // it hands on.
  Result<gameLaunch> gameLaunchOf(const runtime::ProcessSpec& spec, startFolders& folders,
                                  const launchAccount& account, handedHandles& handles) {
    std::vector<handedFolder> handed = {{folders.rootPath, kHandedRootFd, folders.root.fd()},
                                        {folders.installPath, kHandedInstallFd, folders.install.fd()},
                                        {folders.homePath, kHandedHomeFd, folders.home.fd()},
                                        {folders.temporaryPath, kHandedTemporaryFd, folders.temporary.fd()}};
    unsigned used = 1U << 2 | 1U << 3;  // HOME and TMPDIR, always
    gameLaunch out;
    out.named = spec;
    out.named.Executable = handOnFolders(spec.Executable, handed, used);
    for (std::string& argument : out.named.Arguments) argument = handOnFolders(argument, handed, used);
    // This platform has one environment: the start-up entries join the
    // game's own, after them.
    std::vector<std::string> entries = spec.Environment;
    entries.insert(entries.end(), spec.StartupEnvironment.begin(), spec.StartupEnvironment.end());
    for (std::string& entry : entries) entry = handOnFolders(entry, handed, used);
    spawnRequest& request = out.request;
    request.program = &folders.program;
    request.argv.push_back(out.named.Executable);
    request.argv.insert(request.argv.end(), out.named.Arguments.begin(), out.named.Arguments.end());
    request.env = isolatedEnvironment(entries, account);
    QB_CHECK(checkHandedEnvironment(request.env));
    QB_CHECK(checkNothingThrough(request.argv, folders.rootPath));
    QB_CHECK(checkNothingThrough(request.env, folders.rootPath));
    // Only what a name leads to is handed on, as an O_PATH handle: the
    // program may look beneath it with its own rights but not list it.
    for (std::size_t i = 0; i < handed.size(); ++i) {
      if ((used & 1U << i) == 0 || handed[i].fd < 0) {
        handed[i].fd = -1;
        continue;
      }
      handed[i].fd = QB_TRY(handles.Open(handed[i].fd, handed[i].path));
    }
    request.handed = std::move(handed);
    request.workingDirectory = spec.WorkingDirectory;
    request.workingDirectoryFd = folders.working.fd();
    request.account = &account;
    return out;
  }

  // A start of an instance whose folders this adapter secured: its root is
  // opened beneath the storage root the anchor proved by its recorded
  // identity, and the temporary folder, the profile, the working directory
  // and the program are each opened once beneath that handle, without
  // following a link. Nothing of the start looks the root up by its path
  // again, so a folder exchanged with it afterwards is never entered, made
  // in, given away or run from.
  Result<startFolders> holdSecuredStart(const Context& ctx, const InstanceIdentity& identity,
                                        const runtime::InstancePaths& paths, const runtime::ProcessSpec& spec,
                                        const launchAccount& account) {
    QB_CHECK(spec.Validate(paths));
    startFolders held;
    held.root = QB_TRY(openInstanceFolder(ctx, identity.InstanceID, paths.Root));
    held.temporary = QB_TRY(openBeneath(held.root, paths.Temporary));
    heldProfile profile = QB_TRY(prepareProfileFolder(held.temporary, paths.Temporary, account));
    held.home = std::move(profile.dir);
    held.install = QB_TRY(openBeneath(held.root, paths.Install));
    held.rootPath = paths.Root;
    held.installPath = paths.Install;
    held.homePath = profile.path;
    held.temporaryPath = paths.Temporary;
    held.working = QB_TRY(openBeneath(held.root, spec.WorkingDirectory));
    std::string rel = QB_TRY(runtime::ManagedRelative(paths.Root, spec.Executable));
    if (rel == ".") return Fail(classifyStartErrno(EISDIR, Error::New("the instance root is no program")));
    std::optional<fs::RelPath> program = QB_TRY(fs::RelPath::Parse(rel));
    // Game launchers find their own folder by $0.
    held.program = QB_TRY(holdProgram(ctx, held.root, *program, {.beneath_proven_root = true},
                                      qb::platform::ScriptPath::HeldFolder));
    return held;
  }

  // A folder of an instance's storage (its root, or one inside it), opened
  // beneath the storage root the anchor proved to be the one recorded for
  // the instance: a user may own the folder above a custom root and
  // exchange the root for a copy of the same shape at any moment, so a walk
  // of the path from "/" proves nothing.
  Result<fs::Dir> openInstanceFolder(const Context& ctx, std::string_view instance_id, const std::string& path) {
    if (storageRoot_ == nullptr) {
      return Fail(Errorf("%s: %w: the adapter was given no storage root to anchor instance folders on", path,
                         ErrRootIdentityUnsafe));
    }
    fs::Dir storage = QB_TRY(storageRoot_->Open(ctx, instance_id));
    const std::string& storage_path = storage.name();
    if (!runtime::CanonicalAbsolute(storage_path) || runtime::ValidateManagedPath(storage_path, path) ||
        storage_path == path) {
      return Fail(Errorf("%s: %w: it lies outside its storage root %s", path, ErrRootIdentityUnsafe, storage_path));
    }
    return openBeneath(storage, path);
  }

  // The install directory of valid layout input, held beneath the
  // instance's proven storage root.
  Result<fs::Dir> validateLayoutPermissions(const Context& ctx, const InstanceIdentity& identity,
                                            const runtime::LayoutPermissions& permissions) {
    if (!runtime::CanonicalAbsolute(permissions.InstallDir) || identity.OpaqueID.empty() ||
        identity.OpaqueID.find_first_of("/\\:*?\"<>|") != std::string::npos) {
      return Fail(Error::New("layout permissions input is invalid"));
    }
    auto install = openInstanceFolder(ctx, identity.InstanceID, permissions.InstallDir);
    if (!install) return Fail(Errorf("install directory is unavailable or unsafe: %w", install.error()));
    return install;
  }

  // A start of a program outside any instance root this adapter secured
  // (a tool tree of its own, a program of the service's): its folder and
  // the working directory are held from "/" without a link, and the
  // program must be one no account but the service could have placed.
  Result<startFolders> holdUnsecuredStart(const Context& ctx, const runtime::ProcessSpec& spec) {
    startFolders held;
    auto working = qb::platform::OpenDirectoryChain(spec.WorkingDirectory, qb::platform::ChainAccess::Readable);
    if (!working) {
      return Fail(Errorf("%w: working directory %s: %v", ErrDirectoryIdentityUnsafe, spec.WorkingDirectory,
                         working.error()));
    }
    held.working = QB_TRY(working->OpenDir());
    // Its HOME and TMPDIR are the working directory, the one held.
    held.home = QB_TRY(held.working.Clone());
    held.temporary = QB_TRY(held.working.Clone());
    held.program = QB_TRY(holdProgramAt(ctx, spec.Executable, {.writable_only_by_service = true}));
    return held;
  }

  // The console helper: a program of the service's own installation.
  Result<qb::platform::HeldProgram> holdHelperProgram(const Context& ctx, const std::string& helper) {
    return holdProgramAt(ctx, helper, {.writable_only_by_service = true});
  }

  // The program at an absolute path, its folder held from "/" without a link.
  Result<qb::platform::HeldProgram> holdProgramAt(const Context& ctx, const std::string& path,
                                                   const qb::platform::ProgramProof& proof) {
    const std::filesystem::path program(path);
    if (!program.is_absolute() || !program.has_filename()) {
      return Fail(classifyStartErrno(ENOENT, Errorf("program %q is not an absolute path", path)));
    }
    auto chain = qb::platform::OpenDirectoryChain(program.parent_path().string(), qb::platform::ChainAccess::Readable);
    if (!chain) return Fail(classifyStartErrno(codeOf(chain.error()), Errorf("open program %s: %w", path, chain.error())));
    fs::Dir folder = QB_TRY(chain->OpenDir());
    return holdProgram(ctx, folder, QB_TRY(fs::RelPath::Parse(program.filename().string())), proof);
  }

  // A refused or missing program is reported as the start failure it is.
  static Result<qb::platform::HeldProgram> holdProgram(
      const Context& ctx, const fs::Dir& dir, const fs::RelPath& path, const qb::platform::ProgramProof& proof,
      qb::platform::ScriptPath script_path = qb::platform::ScriptPath::Descriptor) {
    auto held = qb::platform::HeldProgram::Open(ctx, dir, path, proof, script_path);
    if (held) return held;
    if (Is(held.error(), qb::platform::ErrProgramNotPlaced) || Is(held.error(), qb::platform::ErrProgramWritable)) {
      return Fail(classifyStartErrno(EACCES, held.error()));
    }
    return Fail(classifyStartErrno(codeOf(held.error()), held.error()));
  }

  static int codeOf(const Error& err) {
    const fs::PathError* failed = As<fs::PathError>(err);
    return failed != nullptr ? failed->code : 0;
  }

  // --- stop, wait and liveness ---------------------------------------------

  Result<bool> CheckProcessAlive(const Context&, const ProcessHandle& handle) override {
    QB_CHECK(validateProcessOwnership(handle));
    std::shared_ptr<gameProcessState> state = QB_TRY(registeredState(handle, false));
    if (state) {
      if (heldProcessRunning(state->done, state->process)) return true;
      std::shared_ptr<instanceGroup> job = QB_TRY(jobOf(*state, handle.InstanceID));
      std::uint32_t active = QB_TRY(job->ActiveProcesses());
      return active > 0;
    }
    std::shared_ptr<instanceGroup> job = QB_TRY(namedJob(handle.InstanceID));
    std::uint32_t active = QB_TRY(job->ActiveProcesses());
    return active > 0;
  }

  Error StopProcess(const Context& ctx, const ProcessHandle& handle, Duration timeout, bool force) override {
    if (ctx.Err()) return Cause(ctx);
    bool alive = QB_TRY(CheckProcessAlive(ctx, handle));
    if (!alive) return {};
    // A game of an earlier run of the service is taken over here, so that it
    // is stopped by its profile like any other.
    std::shared_ptr<gameProcessState> state = QB_TRY(registeredState(handle, true));
    if (!state || handle.StartMarker.empty()) return ErrProcessOwnership;
    Error control;
    bool through_helper = false;
    {
      sync::MutexLock lock(mutex_);
      if (!state->done.Closed() && state->consoleStop) {
        through_helper = true;
      } else if (!state->done.Closed()) {
        // The game leads its own process group, as it leads its session.
        // Through its descriptor: the waiter may have reaped it already, and
        // its PID may name another process's group by now.
        if (Error err = state->process.SignalGroup(SIGTERM)) {
          control = NewFailure(runtime::kStopChannelLost, "signal_game_process_group", err);
        } else {
          state->expected = true;
        }
      }
    }
    Duration grace = timeout > Duration::zero() ? timeout : Duration(std::chrono::seconds(1));
    if (through_helper) {
      // Ctrl+C typed to the game's terminal by its helper.
      auto [bounded, cancel] = WithTimeout(ctx, grace, clock_);
      control = state->consoleStop->signal(bounded, state->done);
      cancel();
      if (!control) {
        sync::MutexLock lock(mutex_);
        if (!state->done.Closed()) state->expected = true;
      }
    }
    std::shared_ptr<instanceGroup> job = QB_TRY(jobOf(*state, handle.InstanceID));
    if (control && !force) {
      auto again = CheckProcessAlive(ctx, handle);
      if (!again || *again) return control;
      return {};
    }
    auto [bounded, cancel] = WithTimeout(ctx, grace, clock_);
    Error waited = waitJobEmpty(bounded, *job);
    cancel();
    if (!waited) return {};
    if (!Is(waited, ErrDeadlineExceeded)) return waited;
    if (ctx.Err()) return Cause(ctx);
    if (!force) return NewFailure(runtime::kGracefulStopTimedOut, "wait_job_exit");
    {
      sync::MutexLock lock(mutex_);
      if (!state->done.Closed()) state->expected = true;
    }
    auto [bound, cancel_bound] = WithTimeout(ctx, kJobEmptyBound, clock_);
    Error emptied = job->Terminate(bound);
    cancel_bound();
    return emptied;
  }

  Error ForceStopProcess(const Context& ctx, const ProcessHandle& handle) override {
    if (ctx.Err()) return ctx.Err();
    QB_CHECK(validateProcessOwnership(handle));
    std::shared_ptr<instanceGroup> job;
    {
      sync::MutexLock lock(mutex_);
      if (auto it = processes_.find(handle.OpaqueID); it != processes_.end()) {
        if (mismatched(*it->second, handle)) return ErrProcessOwnership;
        it->second->expected = true;
        job = it->second->job.lock();
      }
    }
    if (!job) job = QB_TRY(namedJob(handle.InstanceID));
    auto [bounded, cancel] = WithTimeout(ctx, kJobEmptyBound, clock_);
    Error emptied = job->Terminate(bounded);
    cancel();
    return emptied;
  }

  Result<ExitStatus> WaitProcess(const Context& ctx, const ProcessHandle& handle) override {
    std::shared_ptr<gameProcessState> state = QB_TRY(registeredState(handle, true));
    if (state) {
      bool ended = false;
      chan::Select(sync::SignalCase(state->done), DoneCase(ctx, [&] { ended = true; }));
      if (ended && !state->done.Closed()) return Fail(Cause(ctx));
      std::shared_ptr<instanceGroup> job = QB_TRY(jobOf(*state, handle.InstanceID));
      QB_CHECK(waitJobEmpty(ctx, *job));
      sync::MutexLock lock(mutex_);
      if (state->waitErr) return Fail(state->waitErr);
      return state->exitStatus;
    }
    QB_CHECK(validateProcessOwnership(handle));
    std::shared_ptr<instanceGroup> job = QB_TRY(namedJob(handle.InstanceID));
    std::uint32_t active = QB_TRY(job->ActiveProcesses());
    if (active > 0) return Fail(ErrJobStillRunning);
    // Nobody saw this exit (it happened while the service was not running):
    // its code is unknown and it was not asked for.
    return runtime::UnknownExit();
  }

  Error WriteStopLine(const Context& ctx, const ProcessHandle& handle, std::string_view line) override {
    return WriteEncodedStopLine(ctx, handle, line, runtime::kStdinEncodingUTF8);
  }

  Error WriteEncodedStopLine(const Context& ctx, const ProcessHandle& handle, std::string_view line,
                             std::string_view encoding) override {
    if (ctx.Err()) return Cause(ctx);
    if (handle.OpaqueID.empty() || handle.PID <= 0 || handle.StartMarker.empty() || line.empty() ||
        line.size() > 128) {
      return NewFailure(runtime::kStopChannelLost, "managed_stdin_request");
    }
    std::string bytes = QB_TRY(runtime::EncodeStopLine(line, encoding));
    sync::MutexLock lock(mutex_);
    auto it = processes_.find(handle.OpaqueID);
    if (it == processes_.end()) return NewFailure(runtime::kStopChannelLost, "managed_stdin_unavailable");
    gameProcessState& state = *it->second;
    if (mismatched(state, handle)) return NewFailure(runtime::kRuntimeStateConflict, "managed_stdin_ownership");
    if (state.done.Closed()) return NewFailure(runtime::kStopChannelLost, "managed_stdin_process_exited");
    if (state.stdinWrite < 0) return NewFailure(runtime::kStopChannelLost, "managed_stdin_not_provisioned");
    // A stop is on its way: no count query may take the game's last words
    // for its answer.
    if (state.playerCount) state.playerCount->Close();
    // One write that never blocks: a game that stopped reading its input must
    // not hold the adapter's lock.
    ssize_t n = ::send(state.stdinWrite, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      return NewFailure(runtime::kStopChannelLost, "managed_stdin_write", SysError("write stop line", errno));
    }
    if (static_cast<size_t>(n) != bytes.size()) return NewFailure(runtime::kStopChannelLost, "managed_stdin_write");
    return {};
  }

  // --- observation ----------------------------------------------------------

  Result<bool> CheckMainProcessAlive(const Context& ctx, const ProcessHandle& handle) override {
    if (ctx.Err()) return Fail(Cause(ctx));
    QB_CHECK(validateProcessOwnership(handle));
    {
      sync::MutexLock lock(mutex_);
      if (auto it = processes_.find(handle.OpaqueID); it != processes_.end()) {
        if (mismatched(*it->second, handle)) return Fail(ErrProcessOwnership);
        return heldProcessRunning(it->second->done, it->second->process);
      }
    }
    return mainProcessRunning(static_cast<pid_t>(handle.PID), handle.StartMarker);
  }

  runtime::ProcessExitObservation ObserveProcessExit(const Context& ctx, const ProcessHandle& handle) override {
    runtime::ProcessExitObservation out;
    if (ctx.Err()) {
      out.WaitError = Cause(ctx);
      return out;
    }
    if (Error err = validateProcessOwnership(handle)) {
      out.WaitError = err;
      return out;
    }
    sync::MutexLock lock(mutex_);
    auto it = processes_.find(handle.OpaqueID);
    if (it == processes_.end()) return out;
    if (mismatched(*it->second, handle)) {
      out.WaitError = ErrProcessOwnership;
      return out;
    }
    if (it->second->done.Closed()) {
      out.Status = it->second->exitStatus;
      out.Exited = true;
      out.WaitError = it->second->waitErr;
    }
    return out;
  }

  void ReleaseProcessExit(const ProcessHandle& handle) override {
    std::shared_ptr<gameProcessState> released;
    {
      sync::MutexLock lock(mutex_);
      auto it = processes_.find(handle.OpaqueID);
      if (it == processes_.end() || mismatched(*it->second, handle) || !it->second->done.Closed()) return;
      released = std::move(it->second);
      processes_.erase(it);
    }
    // The capture's reader is joined here, outside the adapter's lock.
    released.reset();
  }

  Result<runtime::ProcessMetricsSample> SampleProcessMetrics(const Context&, const ProcessHandle& handle) override {
    if (Error err = validateProcessOwnership(handle)) {
      return Fail(NewFailure(runtime::kRuntimeStateConflict, "sample_process_identity", err));
    }
    auto found = registeredState(handle, true);
    if (!found || !*found) return Fail(NewFailure(runtime::kRuntimeStateConflict, "sample_process_identity"));
    std::shared_ptr<gameProcessState> state = *found;
    if (state->done.Closed()) return Fail(NewFailure(runtime::kRuntimeStateConflict, "sample_process_exited"));
    auto job = jobOf(*state, handle.InstanceID);
    if (!job) return Fail(NewFailure(runtime::kRuntimeStateConflict, "sample_process_job", job.error()));
    auto usage = (*job)->Usage();
    if (!usage) return Fail(NewFailure(runtime::kRuntimeStateConflict, "sample_process_job", usage.error()));
    runtime::ProcessMetricsSample sample;
    sample.CPUSeconds = static_cast<double>(usage->CPUNanos) / 1e9;
    sample.MemoryBytes = usage->MemoryBytes;
    std::int64_t started = std::strtoll(state->startMarker.c_str(), nullptr, 10);
    std::int64_t now = clock_.Now().time_since_epoch().count();
    sample.UptimeSeconds = now > started ? static_cast<std::uint64_t>((now - started) / 1'000'000'000LL) : 0;
    return sample;
  }

  Result<int> QueryConsolePlayerCount(const Context& ctx, const ProcessHandle& handle, std::string_view stdin_encoding,
                                      const playercount::ConsoleCount& game) override {
    std::shared_ptr<gameProcessState> state;
    std::shared_ptr<playercount::Console> counter;
    {
      sync::MutexLock lock(mutex_);
      auto it = processes_.find(handle.OpaqueID);
      if (it == processes_.end() || !it->second->playerCount || mismatched(*it->second, handle)) {
        return Fail(playercount::ErrUnavailable);
      }
      state = it->second;
      counter = state->playerCount;
    }
    // The reply is awaited without the adapter's lock; only the write takes it.
    auto send = [&]() -> Error {
      if (ctx.Err()) return Cause(ctx);
      std::string bytes = QB_TRY(runtime::EncodeStopLine(game.Command, stdin_encoding));
      sync::MutexLock lock(mutex_);
      auto it = processes_.find(handle.OpaqueID);
      if (it == processes_.end() || it->second != state || state->stdinWrite < 0 || state->expected ||
          state->done.Closed()) {
        return playercount::ErrUnavailable;
      }
      ssize_t n = ::send(state->stdinWrite, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) return SysError("write player count command", errno);
      if (static_cast<std::size_t>(n) != bytes.size()) return playercount::ErrUnavailable;
      return {};
    };
    return counter->Query(ctx, game, send);
  }

  Result<std::vector<std::uint32_t>> InstanceJobProcessIDs(const Context& ctx, const ProcessHandle& handle) override {
    if (ctx.Err()) return Fail(ctx.Err());
    if (Error err = validateProcessOwnership(handle)) {
      return Fail(NewFailure(runtime::kRuntimeStateConflict, "inspect_instance_job_identity", err));
    }
    std::shared_ptr<instanceGroup> job;
    {
      sync::MutexLock lock(mutex_);
      if (auto it = processes_.find(handle.OpaqueID); it != processes_.end()) {
        if (mismatched(*it->second, handle)) {
          return Fail(NewFailure(runtime::kRuntimeStateConflict, "inspect_instance_job_identity"));
        }
        job = it->second->job.lock();
      }
    }
    if (!job) {
      auto named = namedJob(handle.InstanceID);
      if (!named) return Fail(NewFailure(runtime::kRuntimeStateConflict, "inspect_instance_job_pids", named.error()));
      job = *named;
    }
    auto pids = job->ProcessIDs(256);
    if (!pids) return Fail(NewFailure(runtime::kRuntimeStateConflict, "inspect_instance_job_pids", pids.error()));
    return std::vector<std::uint32_t>(pids->begin(), pids->end());
  }

  Error ConfirmInstanceStopped(const Context& ctx, std::string_view instance_id) override {
    if (!instanceJobIDForm(instance_id)) return NewFailure(runtime::kRuntimeStateConflict, "probe_instance_job");
    if (ctx.Err()) return ctx.Err();
    auto job = namedJob(instance_id);
    if (!job) return NewFailure(runtime::kRuntimeStateConflict, "inspect_instance_job", job.error());
    auto active = (*job)->ActiveProcesses();
    if (!active) return NewFailure(runtime::kRuntimeStateConflict, "inspect_instance_job", active.error());
    if (*active > 0) return NewFailure(runtime::kRuntimeStateConflict, "unbound_instance_job_running");
    return {};
  }

  Result<InstanceIdentity> ReadInstanceIdentity(const Context& ctx, std::string_view instance_id) override {
    if (ctx.Err()) return Fail(ctx.Err());
    if (!instanceJobIDForm(instance_id) && instance_id != kSteamToolIdentity) {
      return Fail(NewFailure(runtime::kInstanceIdentityUnsafe, "read_instance_identity"));
    }
    auto account = qb::platform::LookupSystemAccount(instanceAccountName(instance_id));
    if (!account) return Fail(NewFailure(runtime::kInstanceIdentityUnsafe, "read_instance_account", account.error()));
    if (account->Privileged()) {
      return Fail(NewFailure(runtime::kInstanceIdentityUnsafe, "read_instance_account", ErrInstanceIdentityPrivileged));
    }
    return InstanceIdentity{std::string(instance_id), account->Name, qb::platform::SIDForUID(account->UID), false};
  }

  // The instance's account (never a privileged one) and the members of its
  // cgroup, listed afresh at each ask: a listener is proven against the
  // game as it runs at the dial.
  Result<qb::platform::LoopbackOwner> GameListenerOwner(const Context& ctx, std::string_view instance_id) override {
    if (ctx.Err()) return Fail(ctx.Err());
    if (!instanceJobIDForm(instance_id)) return Fail(NewFailure(runtime::kInstanceIdentityUnsafe, "read_listener_owner"));
    auto account = qb::platform::LookupSystemAccount(instanceAccountName(instance_id));
    if (!account) return Fail(NewFailure(runtime::kInstanceIdentityUnsafe, "read_listener_owner", account.error()));
    if (account->Privileged()) {
      return Fail(NewFailure(runtime::kInstanceIdentityUnsafe, "read_listener_owner", ErrInstanceIdentityPrivileged));
    }
    std::shared_ptr<instanceGroup> job = QB_TRY(namedJob(instance_id));
    return qb::platform::LoopbackOwner{.UID = account->UID,
                                       .Members = [job] { return job->ProcessIDs(SIZE_MAX); }};
  }

  // --- ports, firewall and publication ------------------------------------

  Result<std::unique_ptr<runtime::PortGuard>> ProbePortBundle(const Context&,
                                                              const runtime::PortBundle& bundle) override {
    return probePortBundle(bundle);
  }

  // One table per owner, replaced whole in one transaction: a failed apply
  // leaves no half of the rules behind.
  Result<runtime::FirewallOwnership> ApplyFirewall(const Context& ctx, const runtime::PortBundle& bundle,
                                                   const runtime::FirewallOwnership& ownership) override {
    QB_CHECK(validateFirewallOwnership(bundle, ownership));
    auto account = qb::platform::LookupSystemAccount(instanceAccountName(ownership.InstanceID));
    if (!account) return Fail(Errorf("%w: %w", ErrFirewallUnavailable, account.error()));
    if (ctx.Err()) return Fail(Cause(ctx));
    std::vector<std::string> names = firewallRuleNames(bundle, ownership);
    qb::platform::NftTable table = firewallTable(ownership);
    if (Error err = qb::platform::ApplyNftTable(table, firewallRuleset(bundle, names, account->UID))) {
      if (Is(err, qb::platform::ErrNftablesUnavailable)) return Fail(Errorf("%w: %w", ErrFirewallUnavailable, err));
      return Fail(Errorf("%w: %w", ErrFirewallRuleCreation, err));
    }
    // Rules another table's chain drops at the same hook admit nothing: the
    // start is refused with what drops, and our table goes again.
    std::vector<qb::platform::NftPort> ports;
    for (const runtime::PortLease& lease : bundle.Leases) {
      ports.emplace_back(lease.Protocol == runtime::kPortProtocolTCP ? "tcp" : "udp", lease.ListenPort);
    }
    if (Error dropped = qb::platform::RemoveUnlessNoForeignNftDrops(table, "input", ports, "the instance's rules")) {
      return Fail(Errorf("%w: %w", ErrFirewallRuleCreation, dropped));
    }
    runtime::FirewallOwnership applied = ownership;
    applied.OpaqueID.clear();
    for (const std::string& n : names) applied.OpaqueID += (applied.OpaqueID.empty() ? "" : ";") + n;
    return applied;
  }

  Error RemoveFirewall(const Context& ctx, const runtime::FirewallOwnership& ownership) override {
    QB_CHECK(checkFirewallRemoval(ownership));
    if (ctx.Err()) return Cause(ctx);
    qb::platform::NftTable table = firewallTable(ownership);
    if (Error err = qb::platform::DeleteNftTable(table)) return Errorf("%w: %w", ErrFirewallDeletion, err);
    // Removal is confirmed by listing, not assumed.
    auto listed = qb::platform::ListNftTable(table);
    if (listed) return Errorf("%w: table %s remains", ErrFirewallDeletion, table.name);
    if (!Is(listed.error(), qb::platform::ErrNftTableAbsent)) return Errorf("%w: %w", ErrFirewallDeletion, listed.error());
    return {};
  }

  Error AtomicPublish(const Context&, const runtime::PublishRequest& request) override {
    return atomicPublish(request);
  }

 private:
  // The state registered under the handle's key: null when there is none,
  // ErrProcessOwnership when it names another PID or start. With adopt, a
  // game that an earlier run of the service started and that still runs in
  // the instance's group is registered and returned.
  Result<std::shared_ptr<gameProcessState>> registeredState(const ProcessHandle& handle, bool adopt) {
    {
      sync::MutexLock lock(mutex_);
      auto it = processes_.find(handle.OpaqueID);
      if (it != processes_.end()) {
        if (mismatched(*it->second, handle)) return Fail(ErrProcessOwnership);
        return it->second;
      }
    }
    if (!adopt || validateProcessOwnership(handle)) return std::shared_ptr<gameProcessState>();
    return adoptProcess(handle);
  }

  Result<std::shared_ptr<gameProcessState>> adoptProcess(const ProcessHandle& handle) {
    pid_t pid = static_cast<pid_t>(handle.PID);
    auto process = qb::platform::ProcessFD::Open(pid);
    if (!process) return std::shared_ptr<gameProcessState>();
    // Opened first, checked second: the descriptor pins the process the
    // checks looked at.
    if (!mainProcessRunning(pid, handle.StartMarker)) return std::shared_ptr<gameProcessState>();
    std::shared_ptr<instanceGroup> job = QB_TRY(instanceGroup::Open(instanceGroupName(handle.InstanceID), false));
    std::vector<pid_t> members = QB_TRY(job->ProcessIDs(SIZE_MAX));
    if (std::find(members.begin(), members.end(), pid) == members.end()) return std::shared_ptr<gameProcessState>();
    auto state = std::make_shared<gameProcessState>();
    state->pid = pid;
    state->startMarker = handle.StartMarker;
    state->process = std::move(*process);
    state->adopted = true;
    state->job = job;
    if (auto usage = job->Usage()) state->oomBefore = usage->OOMKills;
    sync::MutexLock lock(mutex_);
    if (auto it = processes_.find(handle.OpaqueID); it != processes_.end()) return it->second;
    std::string key = resourceGroupKey(handle.InstanceID);
    if (!jobs_.contains(key)) jobs_[key] = job;
    state->waiter = std::thread([this, raw = state.get()] { waitGameProcess(*raw); });
    processes_[handle.OpaqueID] = state;
    return state;
  }

  // The instance's group: the registered one, or the one of that name
  // (which may not exist: it then has no processes).
  Result<std::shared_ptr<instanceGroup>> namedJob(std::string_view instance_id) {
    {
      sync::MutexLock lock(mutex_);
      if (auto it = jobs_.find(resourceGroupKey(instance_id)); it != jobs_.end()) return it->second;
    }
    return instanceGroup::Open(instanceGroupName(instance_id), false);
  }

  // The state's job, or the job of that name when the state's was closed.
  Result<std::shared_ptr<instanceGroup>> jobOf(const gameProcessState& state, std::string_view instance_id) {
    if (auto job = state.job.lock()) return job;
    return namedJob(instance_id);
  }

  // This platform loads no user profile for a game; what remains of the
  // profile's release is its rule that a job still running a game keeps it.
  Error releaseGameProfileLocked(instanceGroup& job) REQUIRES(profileMutex_) {
    std::uint32_t active = QB_TRY(job.ActiveProcesses());
    return active > 0 ? ErrJobStillRunning : Error();
  }

  Result<LocalInstanceFileMode> localInstanceFileMode(const Context& ctx, std::string_view instance_id) {
    if (!localPermissionLookup_) return LocalInstanceFileMode::Default;
    auto mode = localPermissionLookup_(ctx, instance_id);
    if (!mode) return Fail(Errorf("load local instance permission profile: %w", mode.error()));
    return *mode;
  }

  LocalModProtection localModProtected(const Context& ctx, std::string_view instance_id) {
    if (!localModProtectionLookup_) return {};
    return localModProtectionLookup_(ctx, instance_id);
  }

  // The account of a prepared, unprivileged identity whose SID is that
  // account's.
  Result<launchAccount> aclIdentity(const InstanceIdentity& identity) {
    sync::MutexLock lock(mutex_);
    auto it = accounts_.find(identity.InstanceID);
    if (it == accounts_.end() || identity.Privileged || identity.OpaqueID != qb::platform::SIDForUID(it->second.uid)) {
      return Fail(ErrACLIdentityUnavailable);
    }
    return it->second;
  }

  qb::platform::AccessGrant grantFor(const launchAccount& account, qb::platform::AccessRights instance,
                                     qb::platform::AccessRights users) {
    qb::platform::AccessGrant grant;
    grant.Account = account.uid;
    grant.AccountRights = instance;
    if (auto group = qb::platform::LocalUsersGroup()) {
      grant.UsersGroup = *group;
      grant.UsersRights = users;
    }
    return grant;
  }

  // The game's account creates in the temporary folder, where the service
  // also keeps folders of its own (the downloads, the archives, the
  // deployments' staging): the folder is the service's with the sticky bit,
  // so the account renames and removes only what it owns there and can
  // never move one of the service's folders to a name the service hands
  // out. Set before any grant, on every prepare, so a folder made before
  // this rule gets it at its next start; nothing in it moves.
  static Error keepServiceFoldersInTemporary(const fs::Dir& root, const runtime::InstancePaths& paths) {
    fs::Dir temporary = QB_TRY(root.OpenDir(QB_TRY(fs::RelPath::Parse(QB_TRY(runtime::ManagedRelative(paths.Root, paths.Temporary))))));
    struct stat st {};
    if (::fstat(temporary.fd(), &st) != 0) return SysError("inspect instance temporary folder", paths.Temporary, errno);
    if (st.st_uid != ::geteuid()) {
      return Errorf("%s: %w: the temporary folder belongs to uid %d, not to the service", paths.Temporary,
                    ErrDirectoryIdentityUnsafe, static_cast<int>(st.st_uid));
    }
    if ((st.st_mode & S_ISVTX) == 0 && ::fchmod(temporary.fd(), (st.st_mode & 07777) | S_ISVTX) != 0) {
      return SysError("protect instance temporary folder", paths.Temporary, errno);
    }
    // The service's own folders there get no one else's rights: an earlier
    // version granted the temporary tree as a whole, these included. Only a
    // folder the service owns is protected (in the sticky folder no other
    // account can have put one of root's there); one of the account's at
    // these names is left for the install to refuse.
    for (std::string_view name : kServiceTemporaryFolders) {
      auto folder = temporary.OpenDir(fs::RelPath::MustParse(name));
      if (!folder) {
        if (Is(folder.error(), fs::ErrNotFound)) continue;
        return Errorf("%s/%s: %w", paths.Temporary, name, folder.error());
      }
      struct stat own {};
      if (::fstat(folder->fd(), &own) != 0) return SysError("inspect service folder", folder->name(), errno);
      if (own.st_uid != ::geteuid()) continue;
      QB_CHECK(qb::platform::ProtectOpenFolder(folder->fd(), paths.Temporary + "/" + std::string(name)));
    }
    return {};
  }

  Error secureInstanceDirectories(const Context& ctx, bool include_install, const InstanceIdentity& identity,
                                  const runtime::InstancePaths& paths) {
    using qb::platform::AccessRights;
    QB_CHECK(runtime::ValidateInstancePaths(paths));
    // The root is held from its creation to the last grant, and every
    // folder is made and opened beneath it without following a link: the
    // parent of a custom root belongs to a user, and the folders below it to
    // the game's account, who could otherwise rename one away and put a
    // link to another tree in its place between the check and the grant.
    if (storageRoot_ == nullptr) {
      return Errorf("%s: %w: the adapter was given no storage root to anchor instance folders on", paths.Root,
                    ErrRootIdentityUnsafe);
    }
    launchAccount account = QB_TRY(aclIdentity(identity));
    LocalInstanceFileMode mode = QB_TRY(localInstanceFileMode(ctx, identity.InstanceID));
    const bool unrestricted = mode == LocalInstanceFileMode::Unrestricted;
    fs::Dir storage = QB_TRY(storageRoot_->Open(ctx, identity.InstanceID));
    heldInstanceRoot held_root = QB_TRY(makeInstanceFolders(std::move(storage), paths));
    const fs::Dir& root = held_root.root;
    // Nothing is granted on a tree another account may change: the folder
    // of instances, the root (the local users write in it only where the
    // instance's files are theirs) and the folders handed to the game,
    // where only the game's account and the local users are given write.
    const std::optional<std::uint32_t> users = qb::platform::LocalUsersGroup();
    const std::filesystem::path root_path(paths.Root);
    if (held_root.between.valid()) {
      QB_CHECK(qb::platform::CheckOwnFolderAt(held_root.between.fd(), "the instance folder",
                                              root_path.parent_path().string()));
    }
    QB_CHECK(qb::platform::CheckOwnFolderAt(root.fd(), "the instance folder", paths.Root,
                                            unrestricted ? users : std::nullopt));
    QB_CHECK(runtime::JudgeHandedFolders(root, paths, account.uid, users));
    QB_CHECK(keepServiceFoldersInTemporary(root, paths));
    LocalModProtection protection = localModProtected(ctx, identity.InstanceID);
    if (protection.Err) return protection.Err;
    // Taken-over install and configuration trees keep the mod manager's
    // list; granting on them here would undo the takeover, so they are only
    // checked, and a tree that lost that list stops the start.
    if (protection.Protected) {
      // Each checked on the handle held beneath the instance root.
      for (const auto& [path, name] : {std::pair{&paths.Install, qb::modmanager::ports::RootInstall},
                                       {&paths.Config, qb::modmanager::ports::RootConfig}}) {
        fs::Dir dir = QB_TRY(root.OpenDir(QB_TRY(fs::RelPath::Parse(QB_TRY(runtime::ManagedRelative(paths.Root, *path))))));
        QB_CHECK(qb::modmanager::executor::VerifyModDirectoryAt(ctx, dir, account.uid, name));
      }
    }
    struct row {
      const std::string& dir;
      bool recursive;
      AccessRights instance;
      AccessRights users;
      bool installOnly;
      bool protectedToo;  // still granted when the mods are under protection
    };
    const AccessRights tree = usersRightsFor(mode, false);
    const AccessRights writable = usersRightsFor(mode, true);
    const row rows[] = {
        {paths.Root, false, AccessRights::ReadExecute, unrestricted ? AccessRights::Full : AccessRights::ReadExecute,
         false, false},
        {paths.Install, true, AccessRights::ReadExecute, tree, true, false},
        {paths.Config, true, AccessRights::ReadExecute, tree, false, false},
        {paths.Save, true, AccessRights::Modify, writable, false, true},
        {paths.Log, true, AccessRights::Modify, writable, false, true},
        {paths.Temporary, unrestricted, AccessRights::Modify, unrestricted ? AccessRights::Full : AccessRights::None,
         false, true},
    };
    for (const row& r : rows) {
      if (r.installOnly && !include_install) continue;
      if (protection.Protected && !r.protectedToo) continue;
      std::set<std::string> excluded;
      if (&r.dir == &paths.Temporary && unrestricted) {
        for (std::string_view name : kServiceTemporaryFolders) excluded.insert(paths.Temporary + "/" + std::string(name));
      }
      fs::Dir held;
      if (&r.dir != &paths.Root) {
        std::string rel = QB_TRY(runtime::ManagedRelative(paths.Root, r.dir));
        held = QB_TRY(root.OpenDir(QB_TRY(fs::RelPath::Parse(rel))));
      }
      QB_CHECK(qb::platform::GrantTreeAccessAt(ctx, held.valid() ? held.fd() : root.fd(), r.dir,
                                               grantFor(account, r.instance, r.users), r.recursive, excluded));
    }
    // The instance folders lie inside the service's owner-only folders,
    // which the account must pass through to reach them: those the root
    // was made beneath, through their held handles. Only the service's own
    // folders and those of the desktop user who chose the instance's
    // storage get a passage; the instance's deletion takes it back.
    std::optional<std::uint32_t> owner;
    if (localStorageOwnerLookup_) {
      auto found = localStorageOwnerLookup_(ctx, identity.InstanceID);
      if (!found) return Errorf("look up the owner of the instance's storage: %w", found.error());
      owner = *found;
    }
    // What is written is recorded first: a stop between the two leaves a
    // recorded passage never written, never a written one unrecorded. A
    // desktop user's folder never gets one unrecorded; without a record
    // only an instance on the service's own folders (no owner: the grant
    // refuses every other account's folder) is given its passages, which
    // the walk from its root takes back.
    if (owner && !localPassages_.Record) {
      return Errorf("%s: %w: the adapter was given no record of the passages it writes on a user's folders",
                    paths.Root, ErrRootIdentityUnsafe);
    }
    qb::platform::GrantedPassageRecorder record = [&](const std::vector<qb::platform::GrantedPassage>& passages) {
      return localPassages_.Record ? localPassages_.Record(ctx, identity.InstanceID, passages) : Error();
    };
    QB_CHECK(qb::platform::GrantChainTraversal(ctx, held_root.above, account.uid, owner, record));
    sync::MutexLock lock(mutex_);
    instancePaths_[identity.InstanceID] = paths;
    return {};
  }

  // The exit waiter: reaps the game (or, for a game taken over after a
  // restart, sees it end) and records how it ended.
  void waitGameProcess(gameProcessState& st) {
    gameProcessState* state = &st;
    ExitStatus exit;
    Error wait_err;
    bool killed = false;
    if (state->adopted) {
      wait_err = state->process.WaitExited(life_);
      exit.ExitCode = runtime::kUnknownExitCode;
    } else {
      auto reaped = state->process.Reap();
      if (!reaped) {
        wait_err = reaped.error();
      } else {
        exit.ExitCode = reaped->Code;
        killed = reaped->Signaled && reaped->Signal == SIGKILL;
      }
    }
    std::shared_ptr<instanceGroup> job = state->job.lock();
    sync::MutexLock lock(mutex_);
    if (state->stdinWrite >= 0) {
      ::close(state->stdinWrite);
      state->stdinWrite = -1;
    }
    // The kernel ends a process at the group's ceiling with SIGKILL and
    // counts it; an adopted game's end signal is not known, the count is.
    if (job && (killed || state->adopted)) {
      if (auto usage = job->Usage()) exit.OOMKilled = usage->OOMKills > state->oomBefore;
    }
    // A game of an earlier run that ended without being asked to keeps the
    // unknown code and is not expected (runtime::ExitUnknown).
    exit.Expected = state->expected;
    if (state->consoleStop) {
      // A Ctrl+C the helper confirmed makes the exit one that was asked for.
      if (state->consoleStop->delivered()) exit.Expected = true;
      wait_err = Join(wait_err, state->consoleStop->close());
    }
    state->exitStatus = exit;
    state->waitErr = wait_err;
    state->done.Close();
  }

  // Guards no data: one creation, removal or release of a game's group, or
  // start of a game in one, at a time, so a start never runs in a group
  // being taken down or replaced.
  sync::Mutex profileMutex_;
  sync::Mutex mutex_;
  std::map<std::string, launchAccount> accounts_ GUARDED_BY(mutex_);
  std::map<std::string, std::shared_ptr<instanceGroup>> jobs_ GUARDED_BY(mutex_);
  std::map<std::string, std::shared_ptr<gameProcessState>> processes_ GUARDED_BY(mutex_);
  std::map<std::string, runtime::InstancePaths> instancePaths_ GUARDED_BY(mutex_);
  // Given at construction and never replaced: read without the lock.
  const LocalInstancePermissionLookup localPermissionLookup_;
  const LocalModProtectionLookup localModProtectionLookup_;
  const LocalStorageOwnerLookup localStorageOwnerLookup_;
  const LocalPassageRecord localPassages_;
  const std::shared_ptr<StorageRootAnchor> storageRoot_;
  std::shared_ptr<console::Store> consoleStore_ GUARDED_BY(mutex_);
  const std::string consoleHelperExecutable_;
  const Clock& clock_;
  LinuxSteamEnvironment steamEnvironment_ GUARDED_BY(mutex_);
  // Ends with the adapter: the waiters of adopted games stop waiting.
  Context life_;
  CancelFunc endLife_ GUARDED_BY(mutex_);
};

Error StorageRootAnchor::Bind(StorageRootOpener open) { return open_.Fill(std::move(open)); }

void StorageRootAnchor::Unbind() { open_.Release(); }

Result<fs::Dir> StorageRootAnchor::Open(const Context& ctx, std::string_view instance_id) const {
  const StorageRootOpener open = open_.Read().second;
  if (!open) return Fail(Errorf("%w: the storage root anchor is not bound to the game host's layout",
                                ErrRootIdentityUnsafe));
  auto held = open(ctx, instance_id);
  if (!held) return Fail(Errorf("%w: open the storage root of instance %s: %v", ErrRootIdentityUnsafe, instance_id,
                                held.error()));
  return held;
}

std::unique_ptr<runtime::NativeAdapter> CurrentForLocalDesktop(LinuxAdapterOptions options) {
  return std::make_unique<linuxAdapter>(std::move(options));
}

LocalDesktopAdapter OpenLocalDesktopAdapter(LinuxAdapterOptions options) {
  auto adapter = std::make_shared<linuxAdapter>(std::move(options));
  InstanceJobInspector* inspector = adapter.get();
  return {std::move(adapter), inspector};
}

std::unique_ptr<runtime::NativeAdapter> CurrentForLocalDesktopWithConsoleHelper(std::string helper_executable,
                                                                                const qb::Clock& clock) {
  return CurrentForLocalDesktop({.HelperExecutable = std::move(helper_executable), .Clock = &clock});
}

std::uint32_t ProcessorsAtStart() { return processorsAtStart(); }

}  // namespace qb::gamehost::hostplatform
