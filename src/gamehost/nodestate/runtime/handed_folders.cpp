/*
 * Goes through an instance's five subfolders, opens each by its path relative to the root and
 * checks the opened folder; the first error ends the walk.
 */
#include "gamehost/nodestate/runtime/handed_folders.h"

#include <string>

#include "base/fs/lexical.h"
#include "platform/protected_folder.h"

namespace qb::gamehost::runtime {

Error JudgeHandedFolders(const fs::Dir& root, const InstancePaths& paths, std::optional<std::uint32_t> game_account,
                         std::optional<std::uint32_t> users) {
  // Service takes users before game_account, the reverse of this function's parameters. Both have
  // the same type, so a swap would still compile.
  const ::qb::platform::FolderOwner handed = ::qb::platform::FolderOwner::Service(users, game_account);
  for (const std::string* dir : {&paths.Install, &paths.Config, &paths.Save, &paths.Log, &paths.Temporary}) {
    const std::string rel = QB_TRY(ManagedRelative(paths.Root, *dir));
    auto held = root.OpenDir(QB_TRY(fs::RelPath::Parse(rel)));
    // Not made yet: the road that makes it makes it the service's own.
    if (!held && fs::IsNotFound(held.error())) continue;
    if (!held) return Errorf("open %s: %w", *dir, held.error());
    QB_CHECK(::qb::platform::CheckOwnFolderAt(held->fd(), "the instance folder", *dir, handed));
  }
  return {};
}

}  // namespace qb::gamehost::runtime
