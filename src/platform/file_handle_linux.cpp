/*
 * Wraps Linux file calls so that they act on an open handle or on one name inside an open
 * directory, and turns each failed call into an error holding the operation, the name and the
 * errno. Functions that take a name check it with singleName first or open it through OpenBeneath.
 * Status results pass through statusOf, so that a status taken by name and one taken by handle
 * compare field by field. The functions share no state; a descriptor returned by OpenEntry or
 * CreateExclusive belongs to the caller, who must close it.
 */
#include "platform/file_handle.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/fs/fs.h"
#include "base/time/time.h"
#include "platform/directory_chain.h"

namespace qb::platform {

namespace {

Error pathError(std::string_view op, std::string_view name, int code) {
  std::string msg = std::string(op) + " " + std::string(name) + ": " + std::strerror(code);
  return Error::Typed(std::move(msg), fs::PathError{std::string(op), std::string(name), code});
}

// A single name: never a path of several components, never "." or "..".
bool singleName(std::string_view name) {
  // A slash would let the kernel walk further directories, and a NUL would cut the name short at
  // c_str(): "a", NUL, "b" would act on "a".
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::int64_t nanos(const struct timespec& t) {
  return FromTimespec(t).time_since_epoch().count();
}

HandleStatus statusOf(const struct stat& st) {
  HandleStatus s;
  // The type is a number within the mask, not a set of flags: S_IFLNK (0120000) contains the bit
  // of S_IFREG (0100000), so the masked value is compared whole.
  switch (st.st_mode & S_IFMT) {
    case S_IFREG: s.kind = HandleKind::Regular; break;
    case S_IFDIR: s.kind = HandleKind::Directory; break;
    case S_IFLNK: s.kind = HandleKind::Link; break;
    default: s.kind = HandleKind::Other; break;
  }
  s.device = static_cast<std::uint64_t>(st.st_dev);
  s.inode = static_cast<std::uint64_t>(st.st_ino);
  s.mode = static_cast<std::uint32_t>(st.st_mode);
  s.links = static_cast<std::uint64_t>(st.st_nlink);
  s.uid = st.st_uid;
  s.gid = st.st_gid;
  s.size = static_cast<std::int64_t>(st.st_size);
  s.modifiedNs = nanos(st.st_mtim);
  s.changedNs = nanos(st.st_ctim);
  return s;
}

}  // namespace

Result<HandleStatus> StatHandle(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(pathError("stat", "handle", errno));
  return statusOf(st);
}

Result<HandleStatus> StatEntry(int dirfd, std::string_view name) {
  if (!singleName(name)) return Fail(pathError("stat", name, EINVAL));
  struct stat st {};
  if (::fstatat(dirfd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(pathError("stat", name, errno));
  }
  return statusOf(st);
}

Result<OpenedEntry> OpenEntry(int dirfd, std::string_view name) {
  OpenedEntry out;
  out.status = QB_TRY(StatEntry(dirfd, name));
  // A refused kind is a success with fd -1 and the status filled in, so callers must test fd as
  // well as the result.
  if (out.status.kind != HandleKind::Regular && out.status.kind != HandleKind::Directory) return out;
  // The entry may be replaced between the status and the open. O_NONBLOCK keeps a FIFO put there
  // from blocking the open, and O_NOCTTY keeps a terminal from becoming the controlling one.
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY |
                    (out.status.kind == HandleKind::Directory ? O_DIRECTORY : 0);
  int fd = QB_TRY(OpenBeneath(dirfd, name, flags));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    const int code = errno;
    ::close(fd);
    return Fail(pathError("stat", name, code));
  }
  // Device and inode together identify the object; an inode number alone can recur on another file
  // system.
  if (static_cast<std::uint64_t>(st.st_dev) != out.status.device ||
      static_cast<std::uint64_t>(st.st_ino) != out.status.inode) {
    ::close(fd);
    return Fail(Errorf("%w: %q", ErrEntryChanged, name));
  }
  out.fd = fd;
  // Taken from the handle, since size or times may have moved on since the first look.
  out.status = statusOf(st);
  return out;
}

Result<int> CreateExclusive(int dirfd, std::string_view name, std::uint32_t mode) {
  int fd = QB_TRY(OpenBeneath(dirfd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode));
  // The mode given at creation is cut by the umask: 0666 under umask 022 gives 0644. Setting it
  // again on the handle restores the full 0666. If that fails, the new name is removed so that no
  // file with the wrong mode stays behind.
  if (::fchmod(fd, mode) != 0) {
    const int code = errno;
    ::close(fd);
    (void)::unlinkat(dirfd, std::string(name).c_str(), 0);
    return Fail(pathError("set mode", name, code));
  }
  return fd;
}

Error MakeDirectoryAt(int dirfd, std::string_view name, std::uint32_t mode) {
  if (!singleName(name)) return pathError("create directory", name, EINVAL);
  if (::mkdirat(dirfd, std::string(name).c_str(), mode) != 0) return pathError("create directory", name, errno);
  return {};
}

Error RenameAt(int fromDir, std::string_view from, int toDir, std::string_view to, bool replace) {
  if (!singleName(from) || !singleName(to)) return pathError("rename", from, EINVAL);
  // The kernel checks for an existing target and renames in one step; a separate check beforehand
  // would leave a gap in which the target could appear. Errors name the source, even when the
  // target is the cause.
  if (::renameat2(fromDir, std::string(from).c_str(), toDir, std::string(to).c_str(), replace ? 0 : RENAME_NOREPLACE) !=
      0) {
    return pathError("rename", from, errno);
  }
  return {};
}

Error UnlinkAt(int dirfd, std::string_view name) {
  if (!singleName(name)) return pathError("remove", name, EINVAL);
  // Without AT_REMOVEDIR a directory is refused, so this cannot take the place of
  // RemoveDirectoryAt.
  if (::unlinkat(dirfd, std::string(name).c_str(), 0) != 0) return pathError("remove", name, errno);
  return {};
}

Error RemoveDirectoryAt(int dirfd, std::string_view name) {
  if (!singleName(name)) return pathError("remove directory", name, EINVAL);
  if (::unlinkat(dirfd, std::string(name).c_str(), AT_REMOVEDIR) != 0) return pathError("remove directory", name, errno);
  return {};
}

Result<std::size_t> ReadAt(int fd, std::span<std::byte> buffer, std::int64_t offset) {
  for (;;) {
    // One successful read ends the loop, so fewer bytes than asked for may come back before the
    // end of the file. The handle's own offset does not move.
    ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Fail(pathError("read", "handle", errno));
  }
}

Error WriteAll(int fd, std::span<const std::byte> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pathError("write", "handle", errno);
    // A write may take part of the data: if 4096 of 10000 bytes are accepted, the next call passes
    // the remaining 5904. After an error the earlier parts stay written and the handle's offset
    // has moved past them.
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Error WriteAt(int fd, std::span<const std::byte> data, std::int64_t offset) {
  std::size_t done = 0;
  while (done < data.size()) {
    // The position advances with done: at offset 100, after 40 bytes, the rest goes to 140.
    ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pathError("write", "handle", errno);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Error TruncateHandle(int fd, std::int64_t size) {
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return pathError("truncate", "handle", errno);
  return {};
}

Result<std::uint64_t> AvailableBytes(int fd) {
  struct statvfs vfs {};
  if (::fstatvfs(fd, &vfs) != 0) return Fail(pathError("free space", "handle", errno));
  // f_bavail leaves out blocks reserved for root and counts in units of f_frsize, not f_bsize:
  // 1000 blocks of 4096 give 4096000 bytes.
  return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

Error SyncHandle(int fd) {
  if (::fsync(fd) != 0) return pathError("flush", "handle", errno);
  return {};
}

Error StartWriteback(int fd, std::int64_t offset, std::int64_t length) {
  if (::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE) != 0) {
    return pathError("start writeback", "handle", errno);
  }
  return {};
}

Error SyncFileSystem(int fd) {
  if (::syncfs(fd) != 0) return pathError("flush file system", "handle", errno);
  return {};
}

Error CloseHandle(int fd) {
  // Linux releases the descriptor even when close reports an error; it is
  // never closed twice.
  if (::close(fd) != 0 && errno != EINTR) return pathError("close", "handle", errno);
  return {};
}

Result<bool> OnUnmanagedFileSystem(int fd) {
  struct statfs info {};
  if (::fstatfs(fd, &info) != 0) return Fail(pathError("stat file system", "handle", errno));
  switch (static_cast<unsigned long>(info.f_type)) {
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
    case 0x5346544EUL:  // NTFS through the kernel driver: no POSIX owners
      return true;
    // A type not listed counts as managed, so a further network or FUSE-like file system needs its
    // own case above.
    default: return false;
  }
}

}  // namespace qb::platform
