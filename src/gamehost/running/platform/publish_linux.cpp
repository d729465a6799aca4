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
#include "gamehost/nodestate/runtime/paths.h"
#include "platform/directory_chain.h"
#include "platform/sys_error.h"

namespace qb::gamehost::hostplatform {
namespace {

using qb::platform::SysError;

bool sameObject(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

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

struct verifiedSource {
  int staging = -1;
  int staging_parent = -1;
  std::string staging_leaf;
  int parent = -1;
  std::string leaf;
};

// A folder (an absolute path below the managed root) opened beneath the
// held root without following a link.
Result<fs::Dir> openBelowRoot(const fs::Dir& root, const std::string& root_path, const std::string& path) {
  std::string rel = QB_TRY(runtime::ManagedRelative(root_path, path));
  if (rel == ".") return root.Clone();
  return root.OpenDir(QB_TRY(fs::RelPath::Parse(rel)));
}

std::pair<std::string, std::string> splitParent(const std::string& path) {
  size_t slash = path.rfind('/');
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Every object of the request opened from the managed root's held handle:
// the root reached without a link from the file system root, the target's
// and the staging file's folders opened beneath it, the staging file
// opened in its held folder. No name is looked up by path again.
Result<verifiedSource> validatePublishSource(const runtime::PublishRequest& request) {
  QB_CHECK(request.Validate());
  auto [root_parent_path, root_leaf] = splitParent(request.ManagedRoot);
  auto above = qb::platform::OpenDirectoryChain(root_parent_path, qb::platform::ChainAccess::Readable);
  if (!above) return Fail(Errorf("%w: %v", ErrRootChanged, above.error()));
  fs::Dir root_parent = QB_TRY(above->OpenDir());
  auto opened_root = root_parent.OpenDir(QB_TRY(fs::RelPath::Parse(root_leaf)));
  if (!opened_root) return Fail(Errorf("%w: %v", ErrRootUnsafe, opened_root.error()));
  const fs::Dir& root = *opened_root;

  auto [parent_path, leaf] = splitParent(request.TargetPath);
  auto parent = openBelowRoot(root, request.ManagedRoot, parent_path);
  if (!parent) return Fail(Errorf("%w: %v", ErrParentUnsafe, parent.error()));

  struct stat target {};
  if (::fstatat(parent->fd(), leaf.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(target.st_mode) || S_ISDIR(target.st_mode) || !request.ReplaceExisting) return Fail(ErrTargetUnsafe);
  } else if (errno != ENOENT) {
    return Fail(SysError("inspect", request.TargetPath, errno));
  }

  auto [staging_parent_path, staging_leaf] = splitParent(request.StagingPath);
  auto staging_parent = openBelowRoot(root, request.ManagedRoot, staging_parent_path);
  if (!staging_parent) return Fail(Errorf("%w: %v", ErrStagingUnsafe, staging_parent.error()));
  int staging_fd =
      ::openat(staging_parent->fd(), staging_leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (staging_fd < 0) {
    if (errno == ELOOP) return Fail(ErrStagingUnsafe);
    return Fail(SysError("open", request.StagingPath, errno));
  }
  fdCloser staging_guard(staging_fd);
  struct stat opened {};
  if (::fstat(staging_fd, &opened) != 0 || !S_ISREG(opened.st_mode)) return Fail(ErrStagingUnsafe);
  if (opened.st_size != static_cast<off_t>(request.ExpectedBytes)) return Fail(ErrStagingInvalid);
  verifiedSource source;
  source.staging = staging_guard.release();
  source.staging_parent = ::fcntl(staging_parent->fd(), F_DUPFD_CLOEXEC, 0);
  source.parent = ::fcntl(parent->fd(), F_DUPFD_CLOEXEC, 0);
  if (source.staging_parent < 0 || source.parent < 0) {
    int err = errno;
    ::close(source.staging);
    if (source.staging_parent >= 0) ::close(source.staging_parent);
    if (source.parent >= 0) ::close(source.parent);
    return Fail(SysError("hold", request.TargetPath, err));
  }
  source.staging_leaf = std::move(staging_leaf);
  source.leaf = std::move(leaf);
  return source;
}

// Whether the name in the held folder is still the staging file opened.
bool stillStaging(int folder, const std::string& name, int staging) {
  struct stat named {};
  struct stat opened {};
  return ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(staging, &opened) == 0 &&
         sameObject(named, opened);
}

}  // namespace

Error atomicPublish(const runtime::PublishRequest& request) {
  verifiedSource source = QB_TRY(validatePublishSource(request));
  fdCloser staging(source.staging);
  fdCloser staging_parent(source.staging_parent);
  fdCloser parent(source.parent);
  const char* from = source.staging_leaf.c_str();
  const char* to = source.leaf.c_str();
  Error result;
  if (::fsync(staging.get()) != 0) {
    result = SysError("flush", request.StagingPath, errno);
  } else if (!stillStaging(staging_parent.get(), source.staging_leaf, staging.get())) {
    // Another file took the staging name after it was checked.
    result = ErrStagingChanged;
  } else if (request.ReplaceExisting) {
    if (::renameat(staging_parent.get(), from, parent.get(), to) != 0) {
      result = SysError("publish", request.TargetPath, errno);
    }
  } else if (::renameat2(staging_parent.get(), from, parent.get(), to, RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) {
      result = SysError("publish", request.TargetPath, errno);
    } else if (::linkat(staging_parent.get(), from, parent.get(), to, 0) != 0) {
      // A file system without an exclusive rename: a hard link fails just as
      // atomically when the target appeared meanwhile.
      result = SysError("publish", request.TargetPath, errno);
    } else if (::unlinkat(staging_parent.get(), from, 0) != 0) {
      result = SysError("remove staging name", request.StagingPath, errno);
    }
  }
  // The rename itself reaches the disk only with its folder.
  if (!result && ::fsync(parent.get()) != 0) result = SysError("flush", request.TargetPath, errno);
  Error closed = staging.Close(request.StagingPath);
  (void)parent.Close(request.TargetPath);
  (void)staging_parent.Close(request.StagingPath);
  return result ? result : closed;
}

}  // namespace qb::gamehost::hostplatform
