/*
 * Resolves the paths given to a backup or restore beneath one held directory handle. Each path is
 * first reduced to a name relative to the root's path, and that name is then opened from the
 * handle. A path outside the root fails before anything is opened.
 */
#include "gamehost/data/backup/instance_tree.h"

#include "gamehost/data/backup/errors.h"
#include "gamehost/data/backup/path_parts.h"
#include "gamehost/nodestate/runtime/failure.h"
#include "gamehost/nodestate/runtime/paths.h"

namespace qb::gamehost::backup {

Error UnopenedInstanceRoot(const Error& cause) {
  const runtime::Failure* failure = As<runtime::Failure>(cause);
  if (failure != nullptr && failure->Code == runtime::kUnsafeManagedPath) return cause;
  return Errorf("%w: open instance root: %v", ErrUnsafeSaveSet, cause);
}

Result<std::string> InstanceTree::Relative(const std::string& path) const {
  auto rel = runtime::ManagedRelative(root_, path);
  if (!rel) return Fail(Errorf("%w: %q is outside the instance root", ErrUnsafeSaveSet, path));
  return std::move(*rel);
}

Result<fs::Dir> InstanceTree::OpenDir(const std::string& path) const {
  const std::string rel = QB_TRY(Relative(path));
  if (rel == ".") return dir_->Clone();
  return dir_->OpenDir(QB_TRY(fs::RelPath::Parse(rel)));
}

Result<std::pair<fs::Dir, fs::RelPath>> InstanceTree::OpenParent(const std::string& path) const {
  const std::string rel = QB_TRY(Relative(path));
  // The root is refused because its parent lies outside the handle. For root /srv/a and path
  // /srv/a/save/world.db, the result is an open "save" and the leaf "world.db".
  if (rel == ".") return Fail(Errorf("%w: the instance root has no parent here", ErrUnsafeSaveSet));
  fs::Dir parent = QB_TRY(OpenDir(detail::parentOf(path)));
  fs::RelPath leaf = QB_TRY(fs::RelPath::Parse(detail::leafOf(path)));
  return std::pair{std::move(parent), std::move(leaf)};
}

}  // namespace qb::gamehost::backup
