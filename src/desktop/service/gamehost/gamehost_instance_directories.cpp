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
#include "gamehost/data/instancestorage/volume.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "gamehost/nodestate/node/instance_storage_records.h"
#include "gamehost/nodestate/node/local_directory_platform.h"
#include "platform/directory_chain.h"
#include "platform/instance_root.h"

namespace qb::desktop::service {

namespace is = gamehost::instancestorage;

Result<std::string> LocalGameHostRuntime::readInstanceInstallPath(
    const Context& ctx, std::string_view callerSID, std::string_view instanceID,
    const std::function<Error(const std::string&)>& inspect) {
  // A read never waits behind a preparation or another read: busy at once.
  std::unique_lock storage(instanceStorageMu_, std::try_to_lock);
  if (!storage.owns_lock()) return Fail(ErrInstanceDirectoryBusy);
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
    platform::DirectoryChain tree = QB_TRY(platform::OpenDirectoryChain(r.Path));
    auto parent = inspectInstanceParent(r.Parent);
    if (!parent || parent->Identity != r.ParentIdentity ||
        is::VolumeDigest(node.HostID, parent->Volume) != r.Binding.VolumeDigest) {
      return Fail(unsafe);
    }
    // The root's identity from a handle of its own, and the marker read
    // through that handle: the parent's owner may rename the root meanwhile.
    auto root = gamehost::OpenRecordedDirectory(r.Path, r.RootIdentity);
    if (!root) return Fail(unsafe);
    const bool present = QB_TRY(platform::ChildExists(tree, kInstanceMarkerName));
    if (!present) return Fail(Errorf("%w: instance marker", fs::ErrNotFound));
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
  platform::DirectoryChain tree = QB_TRY(platform::OpenDirectoryChain(rootPath));
  auto root = localGameHostRootIdentity(rootPath);
  if (!root || *root != rootIdentity) return Fail(unsafe);
  const std::string install =
      (std::filesystem::path(rootPath) / "instances" / std::string(instanceID) / "install").string();
  QB_CHECK(inspect(install));
  return install;
}

}  // namespace qb::desktop::service
