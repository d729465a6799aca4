// Resolution beneath a handle. openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS does it in one call; kernels without openat2 get a walk
// that opens one component at a time relative to the last, each with
// O_NOFOLLOW, which refuses a link swapped in at any step just as well.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fs/internal.h"

namespace qb::fs {

namespace {

using detail::UniqueFd;

// Whether the running kernel has openat2, found out once per process: a
// kernel does not gain or lose a system call while the service runs.
bool kernelHasOpenat2() {
  static const bool has = [] {
    struct open_how how {};
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, "", &how, sizeof how);
    if (fd >= 0) ::close(static_cast<int>(fd));
    return fd >= 0 || errno != ENOSYS;
  }();
  return has;
}

// After openat(..., O_NOFOLLOW | O_DIRECTORY) fails with ENOTDIR: was the name
// a link (refused as such) or a plain non-directory?
int classifyNotDir(int dirfd, std::string_view name) {
  struct stat st;
  std::string n(name);
  if (fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return -ELOOP;
  }
  return -ENOTDIR;
}

int openStep(int dirfd, std::string_view name, int flags, mode_t mode) {
  std::string n(name);
  int fd = openat(dirfd, n.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd >= 0) return fd;
  int e = errno;
  if (e == ENOTDIR && (flags & O_DIRECTORY)) return classifyNotDir(dirfd, name);
  return -e;
}

// fd when it lies on the device, else -EXDEV (or the failed status's -errno)
// with fd closed: a mount point shows as a device that differs from the
// directory's it is reached from.
int onDevice(int fd, dev_t device) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return -e;
  }
  if (st.st_dev == device) return fd;
  ::close(fd);
  return -EXDEV;
}

int walkOpen(int dirfd, const RelPath& path, int flags, mode_t mode, bool same_file_system) {
  dev_t device = 0;
  if (same_file_system) {
    struct stat st;
    if (fstat(dirfd, &st) != 0) return -errno;
    device = st.st_dev;
  }
  auto segs = path.Segments();
  UniqueFd cur;
  int at = dirfd;
  for (size_t i = 0; i + 1 < segs.size(); ++i) {
    int fd = openStep(at, segs[i], O_RDONLY | O_DIRECTORY, 0);
    if (fd >= 0 && same_file_system) fd = onDevice(fd, device);
    if (fd < 0) return fd;
    cur = UniqueFd(fd);
    at = fd;
  }
  int fd = openStep(at, segs.back(), flags, mode);
  if (fd >= 0 && same_file_system) fd = onDevice(fd, device);
  return fd;
}

int openat2Open(int dirfd, const RelPath& path, int flags, mode_t mode, bool same_file_system) {
  struct open_how how;
  std::memset(&how, 0, sizeof how);
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  if (same_file_system) how.resolve |= RESOLVE_NO_XDEV;
  // EAGAIN means a rename elsewhere raced the lookup; a few retries settle
  // it, and the walk takes over when they do not.
  for (int attempt = 0; attempt < 8;) {
    long fd = syscall(SYS_openat2, dirfd, path.str().c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return -errno;
    ++attempt;
  }
  return -EAGAIN;
}

}  // namespace

int OpenBeneath(int dirfd, const RelPath& path, int flags, mode_t mode, BeneathOptions options) {
  if (options.resolution == Resolution::Kernel && kernelHasOpenat2()) {
    int r = openat2Open(dirfd, path, flags, mode, options.same_file_system);
    if (r != -ENOSYS && r != -EAGAIN) return r;
  }
  return walkOpen(dirfd, path, flags, mode, options.same_file_system);
}

namespace detail {

int openParent(int dirfd, const RelPath& path, Parent& out, Resolution resolution) {
  out.leaf = std::string(path.Base());
  auto parent = path.Parent();
  if (!parent) {
    out.fd = dirfd;
    return 0;
  }
  int fd = OpenBeneath(dirfd, *parent, O_RDONLY | O_DIRECTORY, 0, {.resolution = resolution});
  if (fd < 0) return fd;
  out.owned = UniqueFd(fd);
  out.fd = fd;
  return 0;
}

int entryOf(int fd, const struct dirent& ent, DirEntry& out) {
  const std::string_view name = ent.d_name;
  if (name == "." || name == "..") return 0;
  FileType type = FileType::Other;
  switch (ent.d_type) {
    case DT_REG: type = FileType::Regular; break;
    case DT_DIR: type = FileType::Directory; break;
    case DT_LNK: type = FileType::Symlink; break;
    case DT_UNKNOWN: {
      struct stat st;
      if (fstatat(fd, ent.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -errno;
      type = typeOf(st.st_mode);
      break;
    }
    default: break;
  }
  out = DirEntry{std::string(name), type};
  return 1;
}

int readEntries(int fd, std::vector<DirEntry>& out) {
  // A fresh open of "." gets its own offset, so concurrent listings of one
  // handle do not disturb each other.
  int own = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return -errno;
  DIR* d = fdopendir(own);
  if (!d) {
    int e = errno;
    close(own);
    return -e;
  }
  out.clear();
  while (true) {
    errno = 0;
    struct dirent* ent = readdir(d);
    if (!ent) {
      if (errno != 0) {
        int e = errno;
        closedir(d);
        return -e;
      }
      break;
    }
    DirEntry entry;
    const int got = entryOf(own, *ent, entry);
    if (got < 0) {
      closedir(d);
      return got;
    }
    if (got > 0) out.push_back(std::move(entry));
  }
  closedir(d);
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return 0;
}

}  // namespace detail
}  // namespace qb::fs
