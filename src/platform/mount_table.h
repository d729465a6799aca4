// The mount table of this process (/proc/self/mountinfo): which file system
// is mounted where, from which source, at which of its own directories, and
// the facts about its block device that decide whether it is a volume of its
// own on a local disk.
//
//   auto mounts = ParseMountInfo(QB_TRY(ReadMountInfo()));
//   auto mount = MountHolding(mounts, "/srv/games/MOD_WORKSHOP", "8:17");   // the device read from a held handle
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace qb::platform {

// One line of mountinfo, its escapes (space, tab, line feed, backslash)
// undone.
struct MountEntry {
  std::string Device;      // "major:minor" of the mounted file system
  std::string Root;        // the file system's directory shown at the mount point
  std::string MountPoint;
  std::string Options;     // per-mount options ("rw,relatime")
  std::string FileSystem;  // "ext4", "tmpfs", "nfs4", ...
  std::string Source;      // "/dev/sda1", "tmpfs", "server:/export", ...
  std::string SuperOptions;  // the file system's own ("rw,memory" of a v1 cgroup); may be empty
};

// The well-formed lines of mountinfo text, in order.
std::vector<MountEntry> ParseMountInfo(std::string_view text);

// The text of /proc/self/mountinfo.
Result<std::string> ReadMountInfo();

// The mount of device that holds path: the longest of its mount points at or
// above the path text; none when no mount of that device holds it.
std::optional<MountEntry> MountHolding(const std::vector<MountEntry>& mounts, std::string_view path,
                                       std::string_view device);

// Whether a file system type keeps owners and modes of its own and is
// served by this machine: network shares, FUSE mounts and the FAT family
// are not.
bool OwnerKeepingFileSystem(std::string_view type);

// Whether the block device of "major:minor" (or the disk it is a partition
// of) reports removable media; false when sysfs does not know the device.
bool BlockDeviceRemovable(std::string_view device);

}  // namespace qb::platform
