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

// The pid of the flock on the file st names, read from /proc/locks, whose
// lines read "1: FLOCK  ADVISORY  WRITE 1234 fd:01:131090 0 EOF" (device
// numbers in hexadecimal, the inode in decimal).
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
  auto number = [](std::string_view field, int base) -> std::optional<unsigned long long> {
    unsigned long long v = 0;
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v, base);
    if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
    return v;
  };
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    std::vector<std::string_view> fields;
    for (size_t at = 0; at < line.size();) {
      const size_t start = line.find_first_not_of(' ', at);
      if (start == std::string_view::npos) break;
      const size_t end = std::min(line.find(' ', start), line.size());
      fields.push_back(line.substr(start, end - start));
      at = end;
    }
    // A waiter's line has "->" after the number; this lock is never waited on.
    if (fields.size() < 6 || fields[1] != "FLOCK") continue;
    const std::string_view id = fields[5];
    const size_t c1 = id.find(':');
    const size_t c2 = c1 == std::string_view::npos ? c1 : id.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    auto major_ = number(id.substr(0, c1), 16);
    auto minor_ = number(id.substr(c1 + 1, c2 - c1 - 1), 16);
    auto inode = number(id.substr(c2 + 1), 10);
    if (!major_ || !minor_ || !inode || *major_ != major(st.st_dev) || *minor_ != minor(st.st_dev) ||
        *inode != st.st_ino) {
      continue;
    }
    auto pid = number(fields[4], 10);
    if (pid && *pid > 0) return static_cast<int>(*pid);
  }
  return std::nullopt;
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
