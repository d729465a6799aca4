#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/fs/fs.h"
#include "gamehost/deploy/deployment/volume.h"
#include "gamehost/deploy/deployment/volume_platform.h"

namespace qb::gamehost::deployment::detail {

namespace {

Error platformError(std::string_view op, const std::string& path, int code) {
  return Error::Typed(std::string(op) + " " + path + ": " + ::strerror(code), platformFileError{code});
}

// Flushes the directory holding path.
Error flushParent(const std::string& path) {
  std::string parent = std::filesystem::path(path).parent_path().string();
  if (parent.empty()) parent = ".";
  return flushDirectory(parent);
}

}  // namespace

Result<objectInformation> byHandleInformation(const std::string& path) {
  if (path.find('\0') != std::string::npos) return Fail(Errorf("%w: path holds a zero character", fs::ErrUnsafePath));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int code = errno;
    Error failure = platformError("stat", path, code);
    if (code == ENOENT || code == ENOTDIR) return Fail(Errorf("%w: %v", fs::ErrNotFound, failure));
    return Fail(failure);
  }
  return objectInformation{.volume = static_cast<std::uint64_t>(st.st_dev), .index = static_cast<std::uint64_t>(st.st_ino)};
}

Result<bool> pathExistsNoFollow(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  const int code = errno;
  if (code == ENOENT) return false;
  return Fail(platformError("lstat", path, code));
}

renameOutcome renameWriteThrough(const std::string& source, const std::string& target) {
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    const int code = errno;
    return {.renamed = false, .err = platformError("rename " + source + " to", target, code)};
  }
  Error flushed = Join(flushParent(target), flushParent(source));
  return {.renamed = true, .err = flushed};
}

renameOutcome renameWriteThroughAt(const fs::Dir& from_dir, std::string_view from, const fs::Dir& to_dir,
                                   std::string_view to, const std::string& source, const std::string& target) {
  const std::string from_name(from);
  const std::string to_name(to);
  if (from_name.empty() || to_name.empty() || from_name.find('/') != std::string::npos ||
      to_name.find('/') != std::string::npos) {
    return {.renamed = false, .err = platformError("rename " + source + " to", target, EINVAL)};
  }
  if (::renameat2(from_dir.fd(), from_name.c_str(), to_dir.fd(), to_name.c_str(), RENAME_NOREPLACE) != 0) {
    const int code = errno;
    return {.renamed = false, .err = platformError("rename " + source + " to", target, code)};
  }
  Error flushed = Join(to_dir.Sync(), from_dir.Sync());
  return {.renamed = true, .err = flushed};
}

Error flushDirectory(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return platformError("open directory", path, errno);
  Error err;
  if (::fsync(fd) != 0) err = platformError("flush directory", path, errno);
  if (::close(fd) != 0 && !err) err = platformError("close directory", path, errno);
  return err;
}

// A file held open elsewhere: busy mounts, running executables. (An open
// handle does not stop a rename here; these are the cases that do.)
bool platformErrorInUse(int code) { return code == EBUSY || code == ETXTBSY; }

bool platformErrorDenied(int code) { return code == EACCES || code == EPERM; }

bool platformErrorRetryable(int code) { return code == EACCES || platformErrorInUse(code); }

}  // namespace qb::gamehost::deployment::detail
