#include "desktop/service/gamehost/gamehost_root.h"

#include <cstdint>
#include <cstdio>

#include "base/fs/fs.h"
#include "gamehost/runtime/paths.h"
#include "platform/protected_folder.h"

namespace qb::desktop::service {

Error PrepareWindowsGameHostRoot(const std::string& root) {
  // Checked before anything touches the disk: a relative or unclean root
  // would create or protect some other folder than the one configured.
  if (!gamehost::runtime::CanonicalAbsolute(root)) {
    return Error::New("game host root must be a canonical absolute path");
  }
  if (auto err = platform::MakeFolders(root, platform::kProtectedFolderMode); err) {
    return Wrap(err, "create Windows game host root: %w");
  }
  // The service's own identity here is the user the process runs as, which
  // is who ProtectPath makes the owner.
  if (auto err = platform::ProtectPath(root); err) {
    return Wrap(err, "apply game host root ACL: %w");
  }
  return {};
}

Result<std::string> localGameHostRootIdentity(const std::string& root) {
  fs::Dir dir = QB_TRY(fs::Dir::Open(root));
  fs::FileInfo info = QB_TRY(dir.Info());
  // The device number stands for the volume serial number. It is printed
  // whole rather than cut to 32 bits, so two volumes never share a text; for
  // every ordinary device it fits in eight digits anyway.
  char text[48];
  std::snprintf(text, sizeof text, "%08llx-%08x%08x", static_cast<unsigned long long>(info.id.dev),
                static_cast<unsigned>(info.id.ino >> 32), static_cast<unsigned>(info.id.ino & 0xffffffffu));
  return std::string(text);
}

}  // namespace qb::desktop::service
