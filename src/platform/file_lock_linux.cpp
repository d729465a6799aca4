// Open-file-description locks (F_OFD_SETLK): unlike classic POSIX record
// locks, which belong to the process and so never conflict within it, these
// belong to the open file description, so a second open of the same file in
// the same process is refused just as one from another process is.
#include "platform/file_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace qb::platform {

namespace {

Error errnoError(std::string_view op, const std::string& path, int code) {
  return Errorf("%s %q: %s", op, path, std::strerror(code));
}

}  // namespace

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    (void)Close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

FileLock::~FileLock() { (void)Close(); }

Error FileLock::Close() {
  if (fd_ < 0) return {};
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return errnoError("close lock file", path_, errno);
  return {};
}

Result<FileLock> LockFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(errnoError("open lock file", path, errno));
  FileLock file(fd, path);

  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  fl.l_pid = 0;  // required to be 0 for OFD locks
  if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    int code = errno;
    Error lockErr = (code == EAGAIN || code == EACCES)
                        ? Errorf("%w: %q", ErrFileLocked, path)
                        : errnoError("lock file", path, code);
    return Fail(Join(lockErr, file.Close()));
  }
  return file;
}

}  // namespace qb::platform
