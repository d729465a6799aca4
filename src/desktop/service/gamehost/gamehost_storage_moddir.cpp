// The directory of one installed mod package as the desktop application may
// open it: found through the install directory read (so every check of the
// instance's storage applies and the tree stays held), derived from the
// install files the package owns, and made readable for the local users
// before it is handed out. The desktop application runs as the signed-in
// user, and folders the game host made may not let that user in.
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/fs/fs.h"
#include "base/sqlite/sqlite.h"
#include "desktop/ipc/messages_directory.h"
#include "desktop/nativedirectory/nativedirectory.h"
#include "desktop/service/gamehost/gamehost_control.h"
#include "desktop/service/gamehost/gamehost_control_role.h"
#include "desktop/service/gamehost/gamehost_storage_moddir.h"
#include "modmanager/domain/package.h"
#include "modmanager/domain/values.h"
#include "modmanager/journalrecords/errors.h"
#include "modmanager/persistence/journal/receipts.h"
#include "platform/directory_chain.h"
#include "platform/read_access.h"
#include "platform/sid.h"
#include "platform/tool_access.h"
#include "platform/tree_access.h"

namespace qb::desktop::service {

namespace {

// The walk below the mod directory: how deep and how many entries at most.
constexpr int kMaxSubtreeDepth = 16;
constexpr int kSubtreeBudget = 4096;

// A refusal of the platform's checks is the directory read's own.
Error unsafeOr(Error err) {
  if (Is(err, platform::ErrReadAccessUnsafe)) return Errorf("%w: %w", nativedirectory::ErrUnsafe, err);
  return err;
}

Error reconcile(const std::string& path, const platform::CheckedObject& seen, const modDirectoryReaders& readers) {
  return unsafeOr(platform::GrantUsersReadHeld(path, seen, readers.Service, readers.Users));
}

}  // namespace

Error reconcileModSubtreeReadable(const platform::CheckedObject& held, const std::string& directory, dev_t volume,
                                  const modDirectoryReaders& readers, int depth, int& remaining) {
  if (depth > kMaxSubtreeDepth || remaining <= 0) return {};
  if (held.info().st_dev != volume) return nativedirectory::ErrUnsafe;
  // Listed through the checked handle, never by the name again.
  fs::Dir listing = fs::Dir::FromFd(::dup(held.fd()), directory);
  if (!listing.valid()) return Errorf("list %s: cannot duplicate its handle", directory);
  auto entries = QB_TRY(listing.ReadDir());
  for (const fs::DirEntry& entry : entries) {
    if (remaining <= 0) return {};
    --remaining;
    const std::string path = directory + "/" + entry.name;
    const bool isDirectory = entry.type == fs::FileType::Directory;
    auto child = platform::OpenCheckedObjectAt(held.fd(), entry.name, isDirectory, path);
    if (!child) {
      // Removed since it was listed: nothing to make readable.
      if (Is(child.error(), fs::ErrNotFound)) continue;
      return unsafeOr(child.error());
    }
    if (child->info().st_dev != volume) return nativedirectory::ErrUnsafe;
    QB_CHECK(reconcile(path, *child, readers));
    if (isDirectory) QB_CHECK(reconcileModSubtreeReadable(*child, path, volume, readers, depth + 1, remaining));
  }
  return {};
}

Error ensureLocalModDirectoryReadable(const std::string& installRoot, const std::string& relativeDirectory,
                                      const modDirectoryReaders& readers) {
  if (!nativedirectory::ValidPath(installRoot) ||
      std::filesystem::path(installRoot).lexically_normal().string() != installRoot || installRoot.back() == '/' ||
      modmanager::domain::RelativePath(relativeDirectory).Validate()) {
    return nativedirectory::ErrUnsafe;
  }
  // No link anywhere on the way to the root, held while the tree changes;
  // everything below is reached from the held root's descriptor.
  auto held = nativedirectory::Inspect(installRoot);
  if (!held) return held.error();
  auto chain = platform::OpenDirectoryChain(installRoot, platform::ChainAccess::Readable);
  if (!chain) return Errorf("%w: %v", nativedirectory::ErrUnsafe, chain.error());
  auto root = platform::OpenCheckedObjectAt(chain->Descriptor(), ".", true, installRoot);
  if (!root) return unsafeOr(root.error());
  QB_CHECK(reconcile(installRoot, *root, readers));
  const dev_t volume = root->info().st_dev;
  std::string current = installRoot;
  platform::CheckedObject step = std::move(*root);
  std::size_t start = 0;
  while (start <= relativeDirectory.size()) {
    std::size_t slash = relativeDirectory.find('/', start);
    if (slash == std::string::npos) slash = relativeDirectory.size();
    const std::string part = relativeDirectory.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return nativedirectory::ErrUnsafe;
    current += "/" + part;
    auto next = platform::OpenCheckedObjectAt(step.fd(), part, true, current);
    if (!next) return unsafeOr(next.error());
    if (next->info().st_dev != volume) return nativedirectory::ErrUnsafe;
    QB_CHECK(reconcile(current, *next, readers));
    step = std::move(*next);
    start = slash + 1;
  }
  int remaining = kSubtreeBudget;
  return reconcileModSubtreeReadable(step, current, volume, readers, 0, remaining);
}

LocalModInstalledStateReader ModJournalInstalledState(modmanager::journal::Journal& journal) {
  return [&journal](const Context& ctx, std::string_view instance_id) -> Result<LocalModInstalledState> {
    auto set = modmanager::journal::Actual(journal, ctx, modmanager::domain::ID(std::string(instance_id)));
    if (!set) {
      if (Is(set.error(), modmanager::journal::ErrNotFound)) return Fail(Errorf("%w: installed mod state", fs::ErrNotFound));
      return Fail(set.error());
    }
    LocalModInstalledState out;
    for (const auto& item : set->Items) out.PackageRefs.push_back(item.Package.Identity.PackageRef.String());
    for (const auto& file : set->Files) {
      LocalModInstalledFile f{.Root = file.Root, .RelativePath = file.RelativePath.String()};
      for (const auto& owner : file.Owners) f.Owners.push_back(owner.String());
      out.Files.push_back(std::move(f));
    }
    return out;
  };
}

Result<std::string> resolveModDirectory(const LocalModInstalledState& state, std::string_view packageRef,
                                        const std::string& installRoot) {
  const auto missing = [] { return Fail(Errorf("%w: mod directory", fs::ErrNotFound)); };
  if (std::find(state.PackageRefs.begin(), state.PackageRefs.end(), packageRef) == state.PackageRefs.end()) {
    return missing();
  }
  std::vector<modmanager::domain::RelativePath> owned;
  for (const LocalModInstalledFile& file : state.Files) {
    if (file.Root == "INSTALL" && std::find(file.Owners.begin(), file.Owners.end(), packageRef) != file.Owners.end()) {
      owned.emplace_back(file.RelativePath);
    }
  }
  auto derived = modmanager::domain::DeriveManagedModDirectory(owned);
  if (!derived) return missing();
  const std::string root = std::filesystem::path(installRoot).lexically_normal().string();
  const std::filesystem::path directory = std::filesystem::path(root) / derived->String();
  const std::string relative = directory.lexically_relative(root).string();
  if (relative.empty() || relative == "." || relative == ".." || relative.starts_with("../") ||
      relative.front() == '/') {
    return Fail(nativedirectory::ErrUnsafe);
  }
  return derived->String();
}

namespace {

// Both IDs in their canonical form, or the request is refused as unsafe.
Error checkModDirectoryIDs(std::string_view instanceID, std::string_view packageRef) {
  if (modmanager::domain::ID(std::string(packageRef)).Validate() ||
      modmanager::domain::ID(std::string(instanceID)).Validate()) {
    return nativedirectory::ErrUnsafe;
  }
  return {};
}

}  // namespace

Result<std::string> LocalGameHostWithoutControl::ReadModInstallPath(
    const Context& ctx, std::string_view callerSID, std::string_view instanceID, std::string_view packageRef,
    const std::function<Error(const std::string&)>&) {
  QB_CHECK(checkModDirectoryIDs(instanceID, packageRef));
  // The instance's own checks answer first; then no package is known.
  auto install = core_->ReadInstanceInstallPath(ctx, callerSID, instanceID, [](const std::string&) {
    return Errorf("%w: local mod management", fs::ErrNotFound);
  });
  return Fail(install ? Errorf("%w: local mod management", fs::ErrNotFound) : install.error());
}

Result<std::string> LocalGameHostControl::ReadModInstallPath(const Context& ctx, std::string_view callerSID,
                                                             std::string_view instanceID, std::string_view packageRef,
                                                             const std::function<Error(const std::string&)>& inspect) {
  QB_CHECK(checkModDirectoryIDs(instanceID, packageRef));
  std::string modDirectory;
  platform::Passage passage;
  auto inModDirectory = [&](const std::string& installRoot) -> Error {
    if (!installedMods_) return Errorf("%w: local mod management", fs::ErrNotFound);
    auto state = installedMods_(ctx, instanceID);
    if (!state) return state.error();
    const std::string root = std::filesystem::path(installRoot).lexically_normal().string();
    auto relative = resolveModDirectory(*state, packageRef, root);
    if (!relative) return relative.error();
    auto users = platform::LocalUsersGroup();
    if (!users) return Errorf("%w: the local users group does not exist", nativedirectory::ErrUnsafe);
    QB_CHECK(ensureLocalModDirectoryReadable(root, *relative, {::geteuid(), *users}));
    // The install root lies in the service's private folders (0700), which
    // a desktop user cannot pass through: the caller gets passage (search
    // only) to it for as long as the answer is valid, never for good.
    if (auto uid = platform::UIDForSID(callerSID); uid && *uid != ::geteuid()) {
      passage = QB_TRY(platform::HoldPassageTo(root, *uid));
    }
    modDirectory = root + "/" + *relative;
    return inspect(modDirectory);
  };
  auto install = core_->ReadInstanceInstallPath(ctx, callerSID, instanceID, inModDirectory);
  if (!install) return Fail(Join(install.error(), passage.Close()));
  holdModPassage(std::move(passage));
  return modDirectory;
}

void LocalGameHostControl::holdModPassage(platform::Passage passage) {
  auto held = std::make_shared<platform::Passage>(std::move(passage));
  auto ended = std::make_shared<std::atomic<bool>>(false);
  const log::Logger logger = core_->Logger();
  Timer expiry = core_->clock().AfterFunc(std::chrono::milliseconds(ipc::maximumDirectoryAnswerLifetimeMS),
                                  [held, ended, logger] {
                                    Error err = held->Close();
                                    ended->store(true);
                                    if (err) logger.Warn("模组目录通行权限收回失败", {{"error", err}});
                                  });
  sync::MutexLock lock(face_.Mutex());
  std::erase_if(modPassages_, [](const heldModPassage& p) { return p.ended->load(); });
  modPassages_.push_back(heldModPassage{std::move(expiry), std::move(held), std::move(ended)});
}

}  // namespace qb::desktop::service
