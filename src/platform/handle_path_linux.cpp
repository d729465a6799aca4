/*
 * Asks the kernel about an open handle: HandlePath reads the handle's link under /proc, and
 * AllocationUnit reads its file system's figures.
 */
#include "platform/handle_path.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/fs/fs.h"
#include "platform/sys_error.h"

namespace qb::platform {

Result<std::string> HandlePath(int fd) {
  const std::string link = fs::DescriptorPath(fd);
  std::string path(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), path.data(), path.size());
  if (n < 0) return Fail(SysError("readlink", link, errno));
  // readlink cuts a long path without an error, so a full buffer may hold a shortened one. The
  // longest path accepted is 4095 bytes.
  if (static_cast<std::size_t>(n) >= path.size()) return Fail(SysError("readlink", link, ENAMETOOLONG));
  path.resize(static_cast<std::size_t>(n));
  // The kernel marks a removed file's link; there is no path to it.
  constexpr std::string_view deleted = " (deleted)";
  // Pipes and sockets have links such as pipe:[123], which do not start with a slash and are no
  // path.
  if (path.empty() || path.front() != '/' ||
      (path.size() > deleted.size() && path.ends_with(deleted))) {
    return Fail(SysError("readlink", link, ENOENT));
  }
  return path;
}

Result<std::uint64_t> AllocationUnit(int fd) {
  struct statvfs vfs {};
  if (::fstatvfs(fd, &vfs) != 0) return Fail(SysError("fstatvfs", errno));
  // Falls back to the block size when no fragment size is reported.
  return vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
}

}  // namespace qb::platform
