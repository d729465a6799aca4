// The mount table the kernel prints, whose mount points and sources any user
// who may mount (a desktop user's removable disk, a FUSE file system) names:
// the parse keeps only well-formed lines, each with a device of the form
// "major:minor" and a mount point that starts at the root, and never stops at
// a line it cannot read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/mount_table.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const qb::platform::MountEntry& m : qb::platform::ParseMountInfo(text)) {
    if (m.Device.find(':') == std::string::npos || m.MountPoint.empty()) std::abort();
  }
  return 0;
}
