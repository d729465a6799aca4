#include "desktop/service/gamehost/gamehost_root.h"

#include "gamehost/nodestate/node/local_directory_platform.h"
#include "gamehost/nodestate/runtime/paths.h"
#include "platform/protected_folder.h"

namespace qb::desktop::service {

Error PrepareGameHostRoot(const std::string& root) {
  // Checked before anything touches the disk: a relative or unclean root
  // would create or protect some other folder than the one configured.
  if (!gamehost::runtime::CanonicalAbsolute(root)) {
    return Error::New("game host root must be a canonical absolute path");
  }
  if (auto err = platform::MakeFolders(root, platform::kProtectedFolderMode); err) {
    return Wrap(err, "create game host root: %w");
  }
  // The service's own identity here is the user the process runs as, which
  // is who ProtectPath makes the owner.
  if (auto err = platform::ProtectPath(root); err) {
    return Wrap(err, "apply game host root ACL: %w");
  }
  return {};
}

Result<std::string> localGameHostRootIdentity(const std::string& root) { return gamehost::DirectoryIdentity(root); }

}  // namespace qb::desktop::service
