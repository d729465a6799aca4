#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "base/fs/fs.h"
#include "platform/protected_folder.h"
#include "platform/sys_error.h"

namespace qb::platform {
namespace {

constexpr const char* kAclAccess = "system.posix_acl_access";
constexpr const char* kAclDefault = "system.posix_acl_default";

// An O_PATH descriptor never follows the final link and needs no read access;
// the /proc form of its path lets the calls that want a name act on exactly
// the object that was opened.
class PathHandle {
 public:
  explicit PathHandle(int fd) : fd_(fd) {}
  PathHandle(const PathHandle&) = delete;
  PathHandle& operator=(const PathHandle&) = delete;
  ~PathHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  std::string procPath() const { return fs::DescriptorPath(fd_); }

 private:
  int fd_;
};

bool noAcl(int code) { return code == ENODATA || code == ENOTSUP || code == EOPNOTSUPP; }

}  // namespace

Error MakeFolders(const std::string& path, std::uint32_t mode) {
  if (path.empty()) return Errorf("create folder: empty path");
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    std::string part = path.substr(0, pos);
    if (part.empty() || part == "/") continue;
    struct stat st {};
    if (::lstat(part.c_str(), &st) == 0) {
      // Links among the parents belong to the system's layout and are
      // followed; what the chain ends in must be a folder.
      if (S_ISLNK(st.st_mode) && ::stat(part.c_str(), &st) != 0) {
        return SysError("create folder", part, errno);
      }
      if (!S_ISDIR(st.st_mode)) return SysError("create folder", part, ENOTDIR);
      continue;
    }
    if (errno != ENOENT) return SysError("create folder", part, errno);
    if (::mkdir(part.c_str(), mode) != 0) {
      if (errno == EEXIST) continue;  // created meanwhile by another start
      return SysError("create folder", part, errno);
    }
    // mkdir masks the mode with the umask; set it as asked.
    if (::chmod(part.c_str(), mode) != 0) return SysError("create folder", part, errno);
  }
  return {};
}

namespace {

// Takes ownership, drops the extended ACL entries and sets the mode of the
// object behind fd (O_PATH or open), named path in messages.
Error protectHandle(int fd, const std::string& proc, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return SysError("protect", path, errno);
  const bool folder = S_ISDIR(st.st_mode);
  if (!folder && !S_ISREG(st.st_mode)) return Errorf("protect %s: %w", path, ErrNotProtectable);

  const uid_t uid = ::geteuid();
  if (st.st_uid != uid) {
    if (::fchownat(fd, "", uid, ::getegid(), AT_EMPTY_PATH) != 0) {
      if (errno == EPERM) return Errorf("protect %s: %w", path, ErrForeignOwner);
      return SysError("protect: take ownership of", path, errno);
    }
  }
  if (::removexattr(proc.c_str(), kAclAccess) != 0 && !noAcl(errno)) {
    return SysError("protect: remove access ACL of", path, errno);
  }
  if (folder && ::removexattr(proc.c_str(), kAclDefault) != 0 && !noAcl(errno)) {
    return SysError("protect: remove default ACL of", path, errno);
  }
  if (::chmod(proc.c_str(), folder ? kProtectedFolderMode : kProtectedFileMode) != 0) {
    return SysError("protect: set mode of", path, errno);
  }
  return {};
}

}  // namespace

Error ProtectPath(const std::string& path) {
  PathHandle h(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (h.fd() < 0) return SysError("protect", path, errno);
  return protectHandle(h.fd(), h.procPath(), path);
}

Error ProtectOpenFolder(int fd, const std::string& name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return SysError("protect", name, errno);
  if (!S_ISDIR(st.st_mode)) return Errorf("protect %s: %w", name, ErrNotProtectable);
  return protectHandle(fd, fs::DescriptorPath(fd), name);
}

Error CheckOwnFolder(const fs::Dir& dir, std::string_view what) {
  Result<fs::FileInfo> info = dir.Info();
  if (!info) return Errorf("inspect %s: %w", what, info.error());
  if (info->type != fs::FileType::Directory) return Errorf("%s %s is not a folder", what, dir.name());
  const uid_t self = ::geteuid();
  if (info->uid != self) {
    return Errorf("%s %s belongs to uid %d, not to the service's uid %d", what, dir.name(),
                  static_cast<long long>(info->uid), static_cast<long long>(self));
  }
  if ((info->mode & 022) != 0) return Errorf("%s %s may be changed by other users", what, dir.name());
  return {};
}

Result<fs::Dir> OpenOwnFolder(const fs::Dir& parent, const fs::RelPath& name, std::string_view what) {
  if (Error err = parent.Mkdir(name, kProtectedFolderMode); err && !Is(err, fs::ErrExists)) {
    return Fail(Errorf("create %s: %w", what, err));
  }
  Result<fs::Dir> dir = parent.OpenDir(name);
  if (!dir) return Fail(Errorf("open %s: %w", what, dir.error()));
  QB_CHECK(CheckOwnFolder(*dir, what));
  if (Error err = ProtectOpenFolder(dir->fd(), dir->name())) return Fail(Errorf("protect %s: %w", what, err));
  return dir;
}

Result<PathProtection> InspectProtection(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(SysError("inspect", path, errno));
  PathProtection p;
  p.mode = st.st_mode & 07777;
  p.uid = st.st_uid;
  p.is_folder = S_ISDIR(st.st_mode);
  if (p.is_folder || S_ISREG(st.st_mode)) {
    for (const char* name : {kAclAccess, kAclDefault}) {
      ssize_t n = ::lgetxattr(path.c_str(), name, nullptr, 0);
      if (n >= 0) {
        p.has_extended_acl = true;
      } else if (!noAcl(errno)) {
        return Fail(SysError("inspect ACL of", path, errno));
      }
    }
  }
  return p;
}

}  // namespace qb::platform
