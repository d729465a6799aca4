// The install directory of an instance as the desktop application may open
// it: found on the instance's own storage (its custom root, or the managed
// root), proven to be that storage by identities and the marker, and checked
// by the caller's inspection while the directory tree is still held.
#include <filesystem>

#include "base/fs/fs.h"
#include "desktop/service/gamehost/gamehost_instance_storage.h"
#include "desktop/service/gamehost/gamehost_root.h"
#include "desktop/service/gamehost/gamehost_runtime.h"
#include "desktop/service/gamehost/gamehost_storage_volumes.h"
#include "desktop/nativedirectory/nativedirectory.h"
#include "base/encoding/ascii.h"
#include "gamehost/nodestate/instancestorage/volume.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "gamehost/nodestate/node/instance_storage_records.h"
#include "gamehost/nodestate/node/local_directory_platform.h"
#include "platform/directory_chain.h"
#include "platform/instance_root.h"

namespace qb::desktop::service {

namespace is = gamehost::instancestorage;

Result<std::string> LocalGameHostRuntime::ReadInstanceInstallPath(
    const Context& ctx, std::string_view callerSID, std::string_view instanceID,
    const std::function<Error(const std::string&)>& inspect) {
  // A read never waits behind a preparation or another read: busy at once.
  sync::UniqueLock storage(instanceStorageMu_, std::defer_lock);
  if (!storage.TryLock()) return Fail(ErrInstanceDirectoryBusy);
  const gamehost::NodeIdentity node = Identity();
  const auto snapshots = QB_TRY(gamehost::CurrentSnapshots(*journal_, ctx, node.HostID));
  const gamehost::DesiredInstance* desired = nullptr;
  for (const auto& instance : snapshots.first.Instances) {
    if (instance.InstanceID == instanceID) {
      desired = &instance;
      break;
    }
  }
  if (desired == nullptr || desired->State == gamehost::DesiredDeleted) return Fail(ErrInstanceDirectoryBusy);
  const auto unsafe = nativedirectory::ErrUnsafe;
  auto stored = QB_TRY(gamehost::InstanceStorage(*journal_, ctx, instanceID));
  if (stored) {
    const gamehost::InstanceStorageRecord& r = *stored;
    if (r.State != gamehost::InstanceStorageBound || r.InstanceRemoved || !r.StagingPath.empty() ||
        r.RootIdentity.empty() || r.HostID != node.HostID || r.OwnerID != node.OwnerAccountID ||
        !encoding::EqualFoldASCII(r.OwnerSID, callerSID) || !desired->StorageBinding ||
        *desired->StorageBinding != r.Binding) {
      return Fail(unsafe);
    }
    // The parent held from "/" down, the root opened beneath it and proved
    // by the identity read from its own handle, and the marker read through
    // that handle: the parent's owner may rename the root meanwhile.
    platform::DirectoryChain tree =
        QB_TRY(platform::OpenDirectoryChain(r.Parent, platform::ChainAccess::Readable));
    auto parent = inspectHeldInstanceParent(tree);
    if (!parent || parent->Identity != r.ParentIdentity ||
        is::VolumeDigest(node.HostID, parent->Volume) != r.Binding.VolumeDigest ||
        r.Path != gamehost::instanceStoragePath(r.Parent, instanceID)) {
      return Fail(unsafe);
    }
    auto root = platform::OpenInstanceDirectory(tree, std::string(instanceID));
    if (!root) {
      const fs::PathError* missing = As<fs::PathError>(root.error());
      if (Is(root.error(), fs::ErrNotFound) || (missing != nullptr && missing->code == ENOENT)) {
        return Fail(Errorf("%w: instance root", fs::ErrNotFound));
      }
      return Fail(unsafe);
    }
    auto identity = gamehost::DirectoryIdentityOf(*root);
    if (!identity || *identity != r.RootIdentity) return Fail(unsafe);
    auto present = root->Lstat(fs::RelPath::MustParse(kInstanceMarkerName));
    if (!present) {
      if (Is(present.error(), fs::ErrNotFound)) return Fail(Errorf("%w: instance marker", fs::ErrNotFound));
      return Fail(unsafe);
    }
    auto marker = platform::ReadSmallFile(*root, kInstanceMarkerName, 2049);
    if (!marker || *marker != is::MarkerJSON(r.Binding)) return Fail(unsafe);
    const std::string install = (std::filesystem::path(r.Path) / "instance" / "install").string();
    QB_CHECK(inspect(install));
    return install;
  }
  if (desired->StorageBinding) return Fail(unsafe);
  const gamehost::DirectoryLayout layout = ManagedLayout();
  const auto [rootPath, rootIdentity] = layout.RootIdentity();
  if (rootPath.empty()) return Fail(unsafe);
  platform::DirectoryChain tree = QB_TRY(platform::OpenDirectoryChain(rootPath, platform::ChainAccess::Readable));
  auto held = tree.OpenDir();
  auto root = held ? gamehost::DirectoryIdentityOf(*held) : Result<std::string>(Fail(held.error()));
  if (!root || !gamehost::SameDirectoryIdentity(rootIdentity, *root)) return Fail(unsafe);
  const std::string install =
      (std::filesystem::path(rootPath) / "instances" / std::string(instanceID) / "install").string();
  QB_CHECK(inspect(install));
  return install;
}

}  // namespace qb::desktop::service
