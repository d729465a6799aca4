/*
 * Turns inotify events into notices and answers two lookups on open directories. Open makes the
 * queue, Watch adds directories to it, and Drain reads it until it is empty, calling the caller's
 * function as it goes. They share the descriptor in fd_, which has one owner: a move leaves -1
 * behind, and the destructor skips that. NameExists and FoldsCase need no queue, just a directory
 * handle.
 */
#include "platform/directory_watch.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/fs/fs.h"
#include "platform/sys_error.h"

namespace qb::platform {

namespace {

// Covers changes to names and to the directory itself, not to file contents. IN_ONLYDIR makes the
// watch fail on anything but a directory.
constexpr std::uint32_t kMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

Result<DirectoryWatch> DirectoryWatch::Open() {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Fail(SysError("open directory watch", errno));
  return DirectoryWatch(fd);
}

DirectoryWatch::~DirectoryWatch() {
  if (fd_ >= 0) ::close(fd_);
}

DirectoryWatch::DirectoryWatch(DirectoryWatch&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

DirectoryWatch& DirectoryWatch::operator=(DirectoryWatch&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Result<int> DirectoryWatch::Watch(int dirfd) {
  // The handle's own entry in /proc names the directory held, wherever it
  // has moved, so no path of the caller is resolved.
  const std::string path = fs::DescriptorPath(dirfd);
  const int watch = ::inotify_add_watch(fd_, path.c_str(), kMask);
  if (watch < 0) return Fail(SysError("watch directory", errno));
  return watch;
}

// The kernel answers a removal with IN_IGNORED, so a later Drain still reports Gone for this
// number.
void DirectoryWatch::Unwatch(int watch) { (void)::inotify_rm_watch(fd_, watch); }

Error DirectoryWatch::Drain(const std::function<void(int, Notice, std::string_view)>& fn) {
  alignas(inotify_event) std::array<char, 65536> buffer;
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return {};
      return SysError("read directory watch", errno);
    }
    if (n == 0) return {};
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event e{};
      std::memcpy(&e, buffer.data() + at, sizeof e);
      const char* name = buffer.data() + at + sizeof(inotify_event);
      // len includes the NUL padding: a.txt takes 16 bytes, so after the 16-byte header the next
      // record starts 32 bytes on.
      at += static_cast<ssize_t>(sizeof(inotify_event) + e.len);
      if ((e.mask & IN_Q_OVERFLOW) != 0) {
        fn(-1, Notice::Overflow, {});
      } else if ((e.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) != 0) {
        // A deleted directory raises IN_DELETE_SELF and then IN_IGNORED, so fn must accept Gone
        // twice for one watch.
        fn(e.wd, Notice::Gone, {});
      } else if (e.len > 0) {
        // The view points into buffer, so fn must copy a name it wants to keep.
        fn(e.wd, Notice::Name, std::string_view(name, ::strnlen(name, e.len)));
      }
    }
  }
}

Result<bool> NameExists(int dirfd, std::string_view name) {
  const std::string n(name);
  struct stat st {};
  // A link whose target is missing still counts as an existing name.
  if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(SysError("look up name", n, errno));
}

Result<bool> FoldsCase(int dirfd) {
  int flags = 0;
  if (::ioctl(dirfd, FS_IOC_GETFLAGS, &flags) == 0) return (flags & FS_CASEFOLD_FL) != 0;
  // File systems without the attribute flags have no case-folding
  // directories either.
  if (errno == ENOTTY || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) return false;
  return Fail(SysError("read directory flags", errno));
}

}  // namespace qb::platform
