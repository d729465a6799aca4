// The shared Workshop workspace's volume: the folder "MOD_WORKSHOP" directly
// at the root of a volume of its own on a local fixed disk, no larger than
// the configured workspace size, with the space a download needs free, and
// on another volume than the managed storage root. On this platform a volume
// is a mounted file system (named by its device numbers, as a storage root's
// is), found in the process's mount table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/fs/fs.h"

namespace qb::gamehost::toolworkspace {

// The name of the shared workspace folder at its volume's root.
inline constexpr std::string_view kWorkshopVolumeFolder = "MOD_WORKSHOP";

// What the volume check reads from the system, gathered for one check.
struct WorkshopVolumeFacts {
  std::string mountinfo;                  // the mount table's text
  Result<std::string> workspaceVolume;    // volume identifier of the workspace
  Result<std::string> rootVolume;         // volume identifier of the managed root
  bool removable = false;                 // the workspace's block device holds removable media
  Result<fs::SpaceInfo> space;            // the workspace volume's size and free space
};

// The volume identifier of the file system holding the held directory
// ("major:minor").
Result<std::string> workshopVolumeID(const fs::Dir& dir);

// The check over gathered facts; ErrToolsUnavailable for every refusal
// except an unreadable workspace volume, whose error is returned.
Error checkWorkshopVolumeFacts(std::string_view workspace_dir, const WorkshopVolumeFacts& facts,
                               std::uint64_t maximum_bytes, std::uint64_t required_bytes);

// The whole check of the shared workspace: the facts of this machine, read
// from the held workspace (workspace_dir is the path it was opened as, which
// the mount table is matched against) and the held managed root (absent:
// refused), then the check of a tool workspace's own protection on the
// held workspace and the folder it was opened beneath (parent).
Error checkWorkshopVolume(const Context& ctx, const fs::Dir& parent, const fs::Dir& workspace,
                          const std::string& workspace_dir, const fs::Dir* managed_root, std::uint64_t maximum_bytes,
                          std::uint64_t required_bytes);

}  // namespace qb::gamehost::toolworkspace
