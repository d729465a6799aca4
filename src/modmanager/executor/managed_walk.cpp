#include "modmanager/executor/managed_walk.h"

#include <algorithm>

#include "base/fs/fs.h"
#include "modmanager/domain/errors.h"
#include "modmanager/executor/file_errors.h"
#include "modmanager/executor/paths.h"

namespace qb::modmanager::executor {

namespace {

Error stale() { return domain::CodePlanStale.AsError(); }

bool cleanRootPath(std::string_view path) {
  if (path.size() < 2 || path.front() != '/' || path.back() == '/') return false;
  std::size_t at = 1;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(at, end - at);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) return false;
    at = end + 1;
  }
  return true;
}

}  // namespace

managedObjectInfo managedObject(int fd, bool directory) {
  managedObjectInfo out;
  auto status = platform::StatHandle(fd);
  if (!status) {
    out.err = status.error();
    return out;
  }
  out.status = *status;
  using platform::HandleKind;
  if (out.status.kind != HandleKind::Directory && out.status.kind != HandleKind::Regular) {
    out.err = fileConflict("reparse_point");
  } else if ((out.status.kind == HandleKind::Directory) != directory) {
    out.err = fileConflict("object_kind_mismatch");
  } else if (!directory && out.status.links != 1) {
    out.err = fileConflict("hard_link");
  }
  return out;
}

Result<bool> managedDirectoryEntry(const Context& ctx, int dirfd, std::string_view name) {
  const std::string key = foldPath(name);
  std::size_t count = 0;
  bool present = false;
  QB_CHECK(platform::ListNames(dirfd, [&](std::string_view seen) -> Error {
    if ((count & 255) == 0) QB_CHECK(ctx.Err());
    if (++count > kMaxDirectoryNames) return domain::CodeFileConflict.AsError();
    if (seen == name) {
      present = true;
    } else if (foldPath(seen) == key) {
      // A case or normalisation twin: two objects the game may take for one.
      return domain::CodeFileConflict.AsError();
    }
    return {};
  }));
  QB_CHECK(ctx.Err());
  return present;
}

Error managedParent::check(const Context& ctx) const {
  if (!dirs.Held() || dirs.Size() <= rootIndex) return stale();
  for (std::size_t i = 0; i < dirs.Size(); ++i) {
    QB_CHECK(ctx.Err());
    managedObjectInfo info = managedObject(dirs.DescriptorAt(i), true);
    if (info.err) return info.err;
    // The directories above the root belong to the system's layout and may
    // lie on other file systems; from the root down everything is on one.
    if (i >= rootIndex && info.status.device != root.device) return stale();
    if (i == rootIndex && info.status.inode != root.inode) return stale();
  }
  if (Error err = dirs.Recheck()) return Join(stale(), err);
  return {};
}

Result<managedParent> openManagedRootLeaf(const Context& ctx, std::string_view path) {
  QB_CHECK(ctx.Err());
  if (!cleanRootPath(path)) return Fail(domain::CodeInvalidInput.AsError());
  auto chain = platform::OpenDirectoryChain(path, platform::ChainAccess::Readable);
  if (!chain) {
    if (Is(chain.error(), platform::ErrNotPlainDirectory)) return Fail(fileConflict("reparse_point", chain.error()));
    return Fail(chain.error());
  }
  managedParent out;
  out.dirs = std::move(*chain);
  out.rootIndex = out.dirs.Size() - 1;
  managedObjectInfo info = managedObject(out.directory(), true);
  if (info.err) return Fail(info.err);
  if (QB_TRY(platform::OnUnmanagedFileSystem(out.directory()))) {
    return Fail(domain::CodeCapabilityUnavailable.AsError());
  }
  out.root = managedRoot{std::string(path), info.status.device, info.status.inode};
  return out;
}

bool managedRootsOverlap(std::string_view left, std::string_view right) {
  std::string l(left), r(right);
  std::replace(l.begin(), l.end(), '/', '\\');
  std::replace(r.begin(), r.end(), '/', '\\');
  return windowsRootsOverlap(l, r);
}

}  // namespace qb::modmanager::executor
