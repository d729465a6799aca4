// The storage volumes the control heartbeat reports: every volume that holds
// managed data of this node, found from the directories that may hold it,
// each measured once and named by its volume identity digest.
#include "desktop/service/gamehost/gamehost_storage_volumes.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <optional>

#include "base/encoding/utf8.h"
#include "base/fs/fs.h"
#include "base/fs/lexical.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/node/instance_storage_records.h"
#include "gamehost/nodestate/node/local_directory_platform.h"
#include "gamehost/nodestate/node/storage_root_state.h"
#include "gamehost/running/runtime/resources.h"
#include "platform/directory_chain.h"
#include "platform/mount_table.h"
#include "platform/protected_folder.h"
#include "platform/sid.h"
#include "platform/tree_access.h"

namespace qb::desktop::service {

namespace {

constexpr std::size_t kMaximumVolumes = 64;

const Error errUnsafeInstanceDirectory = Error::New("unsafe instance directory");

// The file system UUID of the block device the directory lives on, as the
// system names it under /dev/disk/by-uuid; a file system without one (a
// pseudo or overlay file system) is named by its device numbers.
std::string volumeName(dev_t device) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/disk/by-uuid", ec)) {
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == device) {
      return "uuid:" + entry.path().filename().string();
    }
  }
  return "dev:" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

}  // namespace

VolumeMount volumeMountAt(const fs::Dir& held, const std::string& path) {
  // The device comes from the held folder itself; the mount table is only
  // matched against the path's text, so nothing on the way is looked up.
  auto info = held.Info();
  auto text = platform::ReadMountInfo();
  if (!info || !text) return {};
  const auto device = static_cast<dev_t>(info->id.dev);
  const std::string numbers = std::to_string(major(device)) + ":" + std::to_string(minor(device));
  auto mount = platform::MountHolding(platform::ParseMountInfo(*text), path, numbers);
  if (!mount) return {};
  return VolumeMount{mount->MountPoint, mount->FileSystem};
}

std::string instanceVolumeLabel(const std::string& path) {
  // A folder of a user's may be swapped for a link at any moment: it is
  // reached from "/" without following one, and measured on that handle.
  auto held = gamehost::OpenPlainDirectory(path);
  if (!held) return {};
  return volumeMountAt(*held, path).MountPoint;
}

bool ownerKeepingFileSystem(std::string_view type) { return platform::OwnerKeepingFileSystem(type); }

Error validateRepositoryVolumeAt(const fs::Dir& held, const std::string& path) {
  // File systems that keep no owners and modes of their own, or that other
  // machines or user-space daemons serve: a storage root there is not kept
  // from others the way the service keeps its own folders.
  const VolumeMount mount = volumeMountAt(held, path);
  if (mount.FileSystem.empty()) return Errorf("%w: the volume of %s is unknown", gamehost::ErrUnsafeStorageRoot, path);
  if (!ownerKeepingFileSystem(mount.FileSystem)) {
    return Errorf("%w: %s is on a %s volume", gamehost::ErrUnsafeStorageRoot, path, mount.FileSystem);
  }
  return {};
}

Error checkCallerFolderAt(const fs::Dir& held, const std::string& path, std::string_view caller_sid) {
  const std::optional<unsigned> caller = platform::UIDForSID(encoding::TrimSpace(caller_sid));
  if (!caller) return Errorf("%w: %s: the caller is no local account", gamehost::ErrUnsafeStorageRoot, path);
  // The same judgement as of the service's own folders, with the caller as
  // the owner: a named or default entry giving another account write is
  // refused as a group's write is.
  if (Error err = platform::CheckOwnFolderAt(held.fd(), "the caller's folder", path, platform::FolderOwner::Caller(*caller))) {
    return Errorf("%w: %w", gamehost::ErrUnsafeStorageRoot, err);
  }
  // Below folders the caller may pass already: a folder of the caller's
  // kept inside one closed to it (an administrator's root-only folder,
  // another account's private one) would need the service to open a way
  // the caller never had.
  if (Error err = platform::CheckPassableAbove(held.fd(), path, *caller)) {
    return Errorf("%w: %v", gamehost::ErrUnsafeStorageRoot, err);
  }
  return validateRepositoryVolumeAt(held, path);
}

Result<fs::Dir> openCallerFolder(const std::string& path, std::string_view caller_sid) {
  fs::Dir held = QB_TRY(gamehost::OpenPlainDirectory(path));
  QB_CHECK(checkCallerFolderAt(held, path, caller_sid));
  return held;
}

std::vector<MountedVolume> storageRootMounts(std::string_view mountinfo) {
  std::vector<MountedVolume> out;
  for (const platform::MountEntry& mount : platform::ParseMountInfo(mountinfo)) {
    const bool writable = mount.Options == "rw" || mount.Options.starts_with("rw,");
    if (mount.Root != "/" || !writable || !mount.Source.starts_with("/dev/") ||
        !ownerKeepingFileSystem(mount.FileSystem)) {
      continue;
    }
    if (std::any_of(out.begin(), out.end(), [&](const MountedVolume& v) { return v.Device == mount.Device; })) continue;
    out.push_back(MountedVolume{mount.MountPoint, mount.FileSystem, mount.Device});
  }
  return out;
}

Result<std::vector<gamehost::execution::data::StorageRootVolume>> LocalStorageRootVolumes::ListStorageRootVolumes(
    const Context& ctx) {
  auto text = platform::ReadMountInfo();
  if (!text) return Fail(Error::New("mount table cannot be read"));
  std::vector<gamehost::execution::data::StorageRootVolume> out;
  for (const MountedVolume& mount : storageRootMounts(*text)) {
    if (ctx.Err()) return Fail(ctx.Err());
    struct stat st {};
    auto space = fs::Space(mount.MountPoint);
    if (::stat(mount.MountPoint.c_str(), &st) != 0 || !space) continue;
    out.push_back(gamehost::execution::data::StorageRootVolume{.VolumeRoot = mount.MountPoint,
                                                         .Filesystem = mount.FileSystem,
                                                         .TotalBytes = space->total,
                                                         .AvailableBytes = space->available,
                                                         .VolumeIdentity = volumeName(st.st_dev)});
  }
  return out;
}

Result<InstanceParent> inspectHeldInstanceParent(const platform::DirectoryChain& tree) {
  Result<fs::Dir> dir = tree.OpenDir();
  if (!dir) return Fail(errUnsafeInstanceDirectory);
  Result<fs::FileInfo> info = dir->Info();
  if (!info || info->type != fs::FileType::Directory) return Fail(errUnsafeInstanceDirectory);
  InstanceParent parent;
  parent.Identity = QB_TRY(gamehost::DirectoryIdentityOf(*dir));
  parent.Volume = volumeName(static_cast<dev_t>(info->id.dev));
  return parent;
}

Result<InstanceParent> inspectInstanceParent(const std::string& path) {
  // The clean form names no directory twice and ends in no separator.
  if (!fs::IsCleanAbsolute(path)) return Fail(errUnsafeInstanceDirectory);
  // Every directory from the file system root down to the path is a real
  // directory, reached by no link, and what is read is read from the
  // handle the walk ended on.
  Result<platform::DirectoryChain> tree = platform::OpenDirectoryChain(path, platform::ChainAccess::Readable);
  if (!tree) return Fail(errUnsafeInstanceDirectory);
  return inspectHeldInstanceParent(*tree);
}

Result<std::vector<gamehost::instancestorage::Volume>> instanceStorageVolumes(const Context& ctx,
                                                                               gamehost::Journal& journal,
                                                                               gamehost::runtime::NativeAdapter& native,
                                                                               std::string_view host_id, Time now) {
  struct candidate {
    std::string path;
    bool legacy = false;
  };
  std::vector<candidate> candidates;
  const auto records = QB_TRY(gamehost::InstanceStorageRecords(journal, ctx, host_id));
  auto root = gamehost::LoadStorageRootState(journal, ctx);
  if (root) {
    candidates.push_back({root->Path, true});
  } else if (!Is(root.error(), gamehost::ErrRecordNotFound)) {
    return Fail(root.error());
  }
  // The parents of custom instance roots, each once; a prepared selection
  // that lapsed holds nothing.
  for (const auto& record : records) {
    if (record.State == gamehost::InstanceStoragePrepared && record.ExpiresAt <= now) continue;
    if (std::any_of(candidates.begin(), candidates.end(), [&](const candidate& c) { return c.path == record.Parent; })) {
      continue;
    }
    candidates.push_back({record.Parent, false});
  }

  std::vector<gamehost::instancestorage::Volume> volumes;
  for (const candidate& c : candidates) {
    auto parent = inspectInstanceParent(c.path);
    if (!parent) continue;  // a folder that cannot be verified is not reported
    const std::string digest = gamehost::instancestorage::VolumeDigest(host_id, parent->Volume);
    auto listed = std::find_if(volumes.begin(), volumes.end(), [&](const auto& v) { return v.Digest == digest; });
    if (listed != volumes.end()) {
      listed->Legacy = listed->Legacy || c.legacy;
      continue;
    }
    const std::filesystem::path base(c.path);
    gamehost::runtime::InstancePaths paths{c.path,
                                           (base / "install").string(),
                                           (base / "config").string(),
                                           (base / "save").string(),
                                           (base / "log").string(),
                                           (base / "tmp").string()};
    auto capacity = native.MeasureCapacity(ctx, paths);
    if (!capacity || !capacity->Complete) continue;
    volumes.push_back({.Digest = digest,
                       .TotalBytes = capacity->DiskTotalBytes,
                       .AvailableBytes = capacity->DiskFreeBytes,
                       .ReserveBytes = gamehost::runtime::HostObservedStorageReserveBytes(capacity->DiskTotalBytes),
                       .ObservedAt = now,
                       .Legacy = c.legacy});
  }
  if (volumes.size() > kMaximumVolumes) return Fail(gamehost::instancestorage::NewError(gamehost::instancestorage::CodeUnavailable));
  std::sort(volumes.begin(), volumes.end(), [](const auto& a, const auto& b) { return a.Digest < b.Digest; });
  return volumes;
}

}  // namespace qb::desktop::service
