#include "modmanager/executor/managed_walk.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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

// File systems whose objects have no owners and access lists of their own,
// or whose identities and renames another machine can change underneath.
bool unsupportedFileSystem(long type) {
  switch (static_cast<unsigned long>(type)) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case 0x65735546UL:  // FUSE
    case V9FS_MAGIC:
    case CEPH_SUPER_MAGIC:
    case AFS_SUPER_MAGIC:
    case MSDOS_SUPER_MAGIC:
    case 0x2011BAB0UL:  // exFAT
    case 0x5346544EUL:  // NTFS (in-kernel driver, no POSIX owners)
      return true;
    default: return false;
  }
}

}  // namespace

managedObjectInfo managedObject(int fd, bool directory) {
  managedObjectInfo out;
  if (::fstat(fd, &out.st) != 0) {
    out.err = errnoError(errno);
    return out;
  }
  const mode_t kind = out.st.st_mode & S_IFMT;
  if (kind != S_IFDIR && kind != S_IFREG) {
    out.err = fileConflict("reparse_point");
  } else if ((kind == S_IFDIR) != directory) {
    out.err = fileConflict("object_kind_mismatch");
  } else if (!directory && out.st.st_nlink != 1) {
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
    if (i >= rootIndex && static_cast<std::uint64_t>(info.st.st_dev) != root.device) return stale();
    if (i == rootIndex && static_cast<std::uint64_t>(info.st.st_ino) != root.inode) return stale();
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
  struct statfs fsInfo {};
  if (::fstatfs(out.directory(), &fsInfo) != 0) return Fail(errnoError(errno));
  if (unsupportedFileSystem(fsInfo.f_type)) return Fail(domain::CodeCapabilityUnavailable.AsError());
  out.root = managedRoot{std::string(path), static_cast<std::uint64_t>(info.st.st_dev),
                         static_cast<std::uint64_t>(info.st.st_ino)};
  return out;
}

bool managedRootsOverlap(std::string_view left, std::string_view right) {
  std::string l(left), r(right);
  std::replace(l.begin(), l.end(), '/', '\\');
  std::replace(r.begin(), r.end(), '/', '\\');
  return windowsRootsOverlap(l, r);
}

}  // namespace qb::modmanager::executor
