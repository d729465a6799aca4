// An instance's folders reached through one handle held on its root. The
// root may lie in a folder another account can rename things in (custom
// instance storage), so a backup or a restore looks up nothing below the
// root by its path: each folder is opened beneath the held handle, no link
// followed, and a root renamed or replaced by a link while the operation runs
// changes nothing of what it reads or writes. The root's path stays for the
// log and for the relative names of the paths the operation is given.
#pragma once

#include <memory>
#include <string>

#include "base/error/error.h"
#include "base/fs/fs.h"

namespace qb::gamehost::backup {

// The error of an instance root that could not be opened for a backup or a
// restore: the refusal of a folder another account may change as it is (the
// runtime failure UNSAFE_MANAGED_PATH, with the command that closes it),
// anything else an unsafe save set.
Error UnopenedInstanceRoot(const Error& cause);

class InstanceTree {
 public:
  InstanceTree(std::string root, fs::Dir dir)
      : root_(std::move(root)), dir_(std::make_shared<const fs::Dir>(std::move(dir))) {}

  const std::string& root() const { return root_; }
  const fs::Dir& dir() const { return *dir_; }
  // The handle, shared with what keeps working beneath it (collected save
  // sources).
  const std::shared_ptr<const fs::Dir>& shared() const { return dir_; }

  // path (the root or a path below it) relative to the root; "." for the
  // root itself. Another path is refused (ErrUnsafeSaveSet).
  Result<std::string> Relative(const std::string& path) const;
  // The directory path names, opened beneath the held root.
  Result<fs::Dir> OpenDir(const std::string& path) const;
  // The directory that holds path (below the root) and path's last element.
  Result<std::pair<fs::Dir, fs::RelPath>> OpenParent(const std::string& path) const;

 private:
  std::string root_;
  std::shared_ptr<const fs::Dir> dir_;
};

}  // namespace qb::gamehost::backup
