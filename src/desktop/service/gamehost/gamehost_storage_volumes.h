// The volumes that hold this node's managed data, as the control heartbeat
// reports them, and the check of a folder that holds instance data.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "base/time/clock.h"
#include "base/time/time.h"
#include "gamehost/execution/core/volume_values.h"
#include "gamehost/nodestate/instancestorage/volume.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/running/runtime/native_adapter.h"
#include "platform/directory_chain.h"

namespace qb::desktop::service {

// A folder that may hold instance data: its directory identity and the name
// of its volume (the file system's UUID, else its device numbers).
struct InstanceParent {
  std::string Identity;
  std::string Volume;
};

// The path must be absolute and clean, and it and every directory above it
// a real directory, no link; otherwise "unsafe instance directory".
Result<InstanceParent> inspectInstanceParent(const std::string& path);
// The same for the folder a caller already holds (a chain opened
// ChainAccess::Readable): identity and volume read from its handle, so the
// answer is about the directory the caller goes on working in.
Result<InstanceParent> inspectHeldInstanceParent(const platform::DirectoryChain& tree);

// The mount that holds a path (the longest mount point of its device above
// it) and its file system type; empty when none is found.
struct VolumeMount {
  std::string MountPoint;
  std::string FileSystem;
};
// The mount of the folder held (its device read from the handle), path the
// text it was reached by; empty when none is found.
VolumeMount volumeMountAt(const fs::Dir& held, const std::string& path);
// The mount point of the volume that holds path (the name the desktop shows
// for it, as a drive letter is shown elsewhere), the folder reached from "/"
// without following a link; empty when none is found.
std::string instanceVolumeLabel(const std::string& path);
// ErrUnsafeStorageRoot unless the folder held lies on a local file system
// that keeps owners and modes: network shares, FUSE mounts and the FAT
// family are refused.
Error validateRepositoryVolumeAt(const fs::Dir& held, const std::string& path);

// The one check of a folder the desktop user names for the service to work
// in (a custom instance parent, a storage-root target, a backup repository,
// an export folder): the caller's own folder, a real one reached from "/"
// without a link, judged as the service's own folders are with the caller
// as their owner (platform::CheckOwnFolderAt: owned by the caller's uid,
// writable by no one else by its mode or by any access or default entry),
// on a volume validateRepositoryVolumeAt accepts. Judged on the folder held; anything
// else is ErrUnsafeStorageRoot with what was refused. Another account's
// folder, a shared one, /root or /etc never pass for a desktop user, so the
// service never makes, grants or writes there on a caller's word.
Error checkCallerFolderAt(const fs::Dir& held, const std::string& path, std::string_view caller_sid);
// checkCallerFolderAt on path, opened from "/" without following a link;
// the folder held, for every later step to work on.
Result<fs::Dir> openCallerFolder(const std::string& path, std::string_view caller_sid);

// What a folder of the user's looked like when a job accepted it; the job
// checks it again before its irreversible step.
struct observedTarget {
  std::string identity;
  std::string volume;
  std::string directory;
};
// The folder the user picked: a real, link-free folder only its owner (the
// caller, when caller_owns), root and the root group can reach, on a volume
// validateRepositoryVolumeAt accepts (judged on the folder held); otherwise
// ErrUnsafeStorageRoot.
Result<observedTarget> checkTarget(gamehost::runtime::NativeAdapter& native, const Clock& clock,
                                   const std::string& target, const std::string& caller_sid, bool caller_owns);

// Whether a file system type keeps owners and modes of its own and is
// served by this machine: network shares, FUSE mounts and the FAT family
// are not.
bool ownerKeepingFileSystem(std::string_view type);

// The mounts of mountinfo text that could hold a storage root: block
// devices of a local file system that keeps owners, mounted read-write at
// the device's own root, one per device (its first mount point). Nothing
// else is judged here.
struct MountedVolume {
  std::string MountPoint;
  std::string FileSystem;
  std::string Device;  // "major:minor"
};
std::vector<MountedVolume> storageRootMounts(std::string_view mountinfo);

// The storage-root volume source of this machine: the mounts above with
// their space (statvfs) and their identity (the file system's UUID, else
// the device numbers). A mount that cannot be measured is left out.
class LocalStorageRootVolumes final : public gamehost::execution::data::StorageRootVolumeSource {
 public:
  Result<std::vector<gamehost::execution::data::StorageRootVolume>> ListStorageRootVolumes(const Context& ctx) override;
};

// The volumes of the host's managed data, sorted by digest: the managed
// storage root's volume (Legacy) and those of the parents of the host's
// custom instance roots. A folder that cannot be verified or
// measured is left out; more than 64 volumes is INSTANCE_STORAGE_UNAVAILABLE.
Result<std::vector<gamehost::instancestorage::Volume>> instanceStorageVolumes(const Context& ctx,
                                                                               gamehost::Journal& journal,
                                                                               gamehost::runtime::NativeAdapter& native,
                                                                               std::string_view host_id, Time now);

}  // namespace qb::desktop::service
