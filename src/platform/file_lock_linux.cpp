// Open-file-description locks (F_OFD_SETLK): unlike classic POSIX record
// locks, which belong to the process and so never conflict within it, these
// belong to the open file description, so a second open of the same file in
// the same process is refused just as one from another process is.
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/proc_text.h"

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

namespace {

// Takes the lock on byte 0 of the open file without waiting.
Error lockByte0(int fd, const std::string& path) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  fl.l_pid = 0;  // required to be 0 for OFD locks
  if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return {};
  int code = errno;
  return (code == EAGAIN || code == EACCES) ? Errorf("%w: %q", ErrFileLocked, path)
                                            : errnoError("lock file", path, code);
}

}  // namespace

Result<FileLock> LockFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(errnoError("open lock file", path, errno));
  FileLock file(fd, path);
  if (Error err = lockByte0(fd, path)) return Fail(Join(err, file.Close()));
  return file;
}

Result<FileLock> LockFileAt(int dirfd, const std::string& name, const std::string& display) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return Fail(errnoError("open lock file", display, EINVAL));
  }
  int fd = ::openat(dirfd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(errnoError("open lock file", display, errno));
  FileLock file(fd, display);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Join(errnoError("inspect lock file", display, errno), file.Close()));
  if (!S_ISREG(st.st_mode)) return Fail(Join(errnoError("open lock file", display, EINVAL), file.Close()));
  if (Error err = lockByte0(fd, display)) return Fail(Join(err, file.Close()));
  return file;
}

namespace {

// The pid of the flock on the file st names, read from /proc/locks.
std::optional<int> flockHolder(const struct stat& st) {
  int fd = ::open("/proc/locks", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ParseFlockHolder(text, st.st_dev, st.st_ino);
}

// Takes the lock on the folder that folder's handle holds, at once or not
// at all, naming the holder when the kernel does.
Result<FileLock> lockOpenFolder(FileLock folder) {
  const int fd = folder.fd();
  const std::string path = folder.Path();
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return folder;
  const int code = errno;
  if (code != EWOULDBLOCK) return Fail(Join(errnoError("lock folder", path, code), folder.Close()));
  struct stat st {};
  std::optional<int> holder;
  if (::fstat(fd, &st) == 0) holder = flockHolder(st);
  Error locked = holder ? Error::Typed(std::string(ErrFileLocked.Message()) + ": \"" + path + "\" (process " +
                                           std::to_string(*holder) + ")",
                                       LockHolder{*holder}, ErrFileLocked)
                        : Errorf("%w: %q", ErrFileLocked, path);
  return Fail(Join(locked, folder.Close()));
}

}  // namespace

Result<FileLock> LockFolder(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(errnoError("open folder to lock", path, errno));
  return lockOpenFolder(FileLock(fd, path));
}

Result<FileLock> LockHeldFolder(int held, const std::string& display) {
  // Reopened through the descriptor: an open file description of its own,
  // which a dup would share with the caller's handle.
  const std::string self = "/proc/self/fd/" + std::to_string(held);
  int fd = ::open(self.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(errnoError("open folder to lock", display, errno));
  return lockOpenFolder(FileLock(fd, display));
}

}  // namespace qb::platform
