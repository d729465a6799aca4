/*
 * Judges whether a folder can be the shared workspace in two stages. The first reads device
 * numbers, the mount table, sizes and the removable flag through held directories; the second
 * tests those facts with no system access of its own, so it can run on made-up tables. Its tests
 * go from path to volume to space, and the first failure decides the error. The workspace's own
 * protection is verified last, once the volume has passed.
 */
#include "gamehost/deploy/toolworkspace/workshop_volume.h"

#include <sys/sysmacros.h>

#include "base/encoding/ascii.h"
#include "gamehost/adapter/distribution/tool_errors.h"
#include "modmanager/executor/managed_tools.h"
#include "platform/mount_table.h"

namespace qb::gamehost::toolworkspace {

namespace {

using tools::ErrToolsUnavailable;

// Wrapping with %w keeps the sentinel findable through Is(), while the text tells which rule
// refused.
Error refused(std::string_view why) { return Errorf("%w: %s", ErrToolsUnavailable, why); }

}  // namespace

Result<std::string> workshopVolumeID(const fs::Dir& dir) {
  if (!dir.valid()) return Fail(ErrToolsUnavailable);
  fs::FileInfo info = QB_TRY(dir.Info());
  // Major 8 and minor 17 give "8:17", the form in which the mount table writes a device, so the
  // two can be matched.
  return std::to_string(major(static_cast<dev_t>(info.id.dev))) + ":" +
         std::to_string(minor(static_cast<dev_t>(info.id.dev)));
}

Error checkWorkshopVolumeFacts(std::string_view workspace_dir, const WorkshopVolumeFacts& facts,
                               std::uint64_t maximum_bytes, std::uint64_t required_bytes) {
  if (!workspace_dir.starts_with("/")) return refused("workshop workspace is not an absolute path");
  if (!facts.workspaceVolume) return facts.workspaceVolume.error();
  // The folder sits directly at the root of its volume: its parent, as
  // written, is the mount point of the file system's own root directory.
  const auto mount = ::qb::platform::MountHolding(::qb::platform::ParseMountInfo(facts.mountinfo), workspace_dir,
                                                  *facts.workspaceVolume);
  // The leading slash was checked above, so rfind finds one. "/mnt/games/MOD_WORKSHOP" splits at
  // 10 into "/mnt/games" and the folder name; "/MOD_WORKSHOP" splits at 0, where the parent would
  // be empty and "/" stands in.
  const std::size_t slash = workspace_dir.rfind('/');
  const std::string_view parent = slash == 0 ? std::string_view("/") : workspace_dir.substr(0, slash);
  const std::string_view leaf = workspace_dir.substr(slash + 1);
  // The comparison is textual: a trailing slash leaves an empty leaf, and a doubled one leaves the
  // parent "/mnt/games/", so both are refused.
  if (!mount || mount->Root != "/" || parent != mount->MountPoint ||
      encoding::ToLowerASCII(leaf) != encoding::ToLowerASCII(kWorkshopVolumeFolder)) {
    return refused("workshop workspace is not the MOD_WORKSHOP folder at a volume's root");
  }
  if (!facts.rootVolume) return refused("volume of the managed storage root is unreadable");
  if (*facts.rootVolume == *facts.workspaceVolume) {
    return refused("workshop workspace shares a volume with the managed storage root");
  }
  // A fixed volume: a local disk's file system that keeps owners and modes,
  // mounted for writing, not removable media.
  const bool writable = mount->Options == "rw" || mount->Options.starts_with("rw,");
  if (!mount->Source.starts_with("/dev/") || !::qb::platform::OwnerKeepingFileSystem(mount->FileSystem) ||
      !writable || facts.removable) {
    return refused("workshop workspace is not on a fixed volume");
  }
  if (!facts.space) return refused("free space of the workshop volume is unreadable");
  // A total equal to the maximum passes; a total of zero is refused.
  if (facts.space->total == 0 || facts.space->total > maximum_bytes) {
    return refused("workshop volume is larger than the workshop workspace size");
  }
  if (facts.space->available < required_bytes) return refused("workshop volume has too little free space");
  return {};
}

Error checkWorkshopVolume(const Context& ctx, const fs::Dir& parent, const fs::Dir& workspace,
                          const std::string& workspace_dir, const fs::Dir* managed_root, std::uint64_t maximum_bytes,
                          std::uint64_t required_bytes) {
  WorkshopVolumeFacts facts{.workspaceVolume = workshopVolumeID(workspace),
                            .rootVolume = managed_root == nullptr ? Result<std::string>(Fail(ErrToolsUnavailable))
                                                                  : workshopVolumeID(*managed_root),
                            .space = workspace.valid() ? workspace.Space() : Result<fs::SpaceInfo>(Fail(ErrToolsUnavailable))};
  auto table = ::qb::platform::ReadMountInfo();
  if (!table) return Join(ErrToolsUnavailable, table.error());
  facts.mountinfo = std::move(*table);
  // Without an identifier the flag stays false, which does no harm: the facts check returns the
  // identifier's error before reading it.
  if (facts.workspaceVolume) facts.removable = ::qb::platform::BlockDeviceRemovable(*facts.workspaceVolume);
  QB_CHECK(checkWorkshopVolumeFacts(workspace_dir, facts, maximum_bytes, required_bytes));
  return modmanager::executor::VerifyModToolWorkspaceAt(ctx, parent, workspace);
}

}  // namespace qb::gamehost::toolworkspace
