// Atomic publication of a finished staging file: every object on the way is
// proved to be the one the request names, with no link anywhere, before one
// rename moves the file into its target's folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "gamehost/running/platform/adapter_internal.h"
#include "gamehost/running/runtime/paths.h"
#include "platform/sys_error.h"

namespace qb::gamehost::hostplatform {
namespace {

using qb::platform::SysError;

bool sameObject(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The path with every link resolved, or nothing when it cannot be resolved.
std::optional<std::string> resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

class fdCloser {
 public:
  explicit fdCloser(int fd = -1) : fd_(fd) {}
  ~fdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  fdCloser(const fdCloser&) = delete;
  fdCloser& operator=(const fdCloser&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  Error Close(const std::string& path) {
    int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) return SysError("close", path, errno);
    return {};
  }

 private:
  int fd_;
};

// Opens a folder without following a link at its end and checks that it is
// the object looked up before.
Result<int> openSameDirectory(const std::string& path, const struct stat& looked_up, const Error& changed) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !sameObject(opened, looked_up)) {
    ::close(fd);
    return Fail(changed);
  }
  return fd;
}

struct verifiedSource {
  int staging = -1;
  int parent = -1;
  std::string leaf;
};

Result<verifiedSource> validatePublishSource(const runtime::PublishRequest& request) {
  QB_CHECK(request.Validate());
  struct stat root {};
  if (::lstat(request.ManagedRoot.c_str(), &root) != 0 || !S_ISDIR(root.st_mode)) return Fail(ErrRootUnsafe);
  int root_fd = QB_TRY(openSameDirectory(request.ManagedRoot, root, ErrRootChanged));
  ::close(root_fd);
  if (resolved(request.ManagedRoot) != request.ManagedRoot) return Fail(ErrRootChanged);

  size_t slash = request.TargetPath.rfind('/');
  std::string parent_path = slash == 0 ? "/" : request.TargetPath.substr(0, slash);
  std::string leaf = request.TargetPath.substr(slash + 1);
  auto parent_resolved = resolved(parent_path);
  if (parent_resolved != parent_path || runtime::ValidateManagedPath(request.ManagedRoot, *parent_resolved)) {
    return Fail(ErrParentUnsafe);
  }
  struct stat parent {};
  if (::lstat(parent_path.c_str(), &parent) != 0 || !S_ISDIR(parent.st_mode)) return Fail(ErrParentUnsafe);
  int parent_fd = QB_TRY(openSameDirectory(parent_path, parent, ErrParentChanged));
  fdCloser parent_guard(parent_fd);

  struct stat target {};
  if (::fstatat(parent_fd, leaf.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(target.st_mode) || S_ISDIR(target.st_mode) || !request.ReplaceExisting) return Fail(ErrTargetUnsafe);
  } else if (errno != ENOENT) {
    return Fail(SysError("inspect", request.TargetPath, errno));
  }

  struct stat staging {};
  if (::lstat(request.StagingPath.c_str(), &staging) != 0 || !S_ISREG(staging.st_mode)) {
    return Fail(ErrStagingUnsafe);
  }
  if (resolved(request.StagingPath) != request.StagingPath) return Fail(ErrStagingChanged);
  int staging_fd = ::open(request.StagingPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (staging_fd < 0) return Fail(SysError("open", request.StagingPath, errno));
  struct stat opened {};
  if (::fstat(staging_fd, &opened) != 0 || !S_ISREG(opened.st_mode) ||
      opened.st_size != static_cast<off_t>(request.ExpectedBytes) || !sameObject(opened, staging)) {
    ::close(staging_fd);
    return Fail(ErrStagingInvalid);
  }
  verifiedSource source;
  source.staging = staging_fd;
  source.parent = parent_guard.release();
  source.leaf = std::move(leaf);
  return source;
}

}  // namespace

Error atomicPublish(const runtime::PublishRequest& request) {
  verifiedSource source = QB_TRY(validatePublishSource(request));
  fdCloser staging(source.staging);
  fdCloser parent(source.parent);
  Error result;
  if (::fsync(staging.get()) != 0) {
    result = SysError("flush", request.StagingPath, errno);
  } else if (request.ReplaceExisting) {
    if (::renameat(AT_FDCWD, request.StagingPath.c_str(), parent.get(), source.leaf.c_str()) != 0) {
      result = SysError("publish", request.TargetPath, errno);
    }
  } else if (::renameat2(AT_FDCWD, request.StagingPath.c_str(), parent.get(), source.leaf.c_str(),
                         RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) {
      result = SysError("publish", request.TargetPath, errno);
    } else if (::linkat(AT_FDCWD, request.StagingPath.c_str(), parent.get(), source.leaf.c_str(), 0) != 0) {
      // A file system without an exclusive rename: a hard link fails just as
      // atomically when the target appeared meanwhile.
      result = SysError("publish", request.TargetPath, errno);
    } else if (::unlink(request.StagingPath.c_str()) != 0) {
      result = SysError("remove staging name", request.StagingPath, errno);
    }
  }
  // The rename itself reaches the disk only with its folder.
  if (!result && ::fsync(parent.get()) != 0) result = SysError("flush", request.TargetPath, errno);
  Error closed = staging.Close(request.StagingPath);
  (void)parent.Close(request.TargetPath);
  return result ? result : closed;
}

}  // namespace qb::gamehost::hostplatform
