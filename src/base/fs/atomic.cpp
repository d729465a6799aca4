// Atomic replacement: the new content is written and flushed under a staging
// name in the target's own directory, then renamed over the target, and the
// directory is flushed so the rename itself survives a crash. A reader (or a
// restart after a crash) sees the old file or the new one, never a mix.
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs/internal.h"

namespace qb::fs {

using detail::sysError;

namespace {

Result<std::string> tempName() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(sysError("getrandom", "staging name", errno));
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name(kTempPrefix);
  for (unsigned char b : bytes) {
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  return name;
}

}  // namespace

Result<AtomicFile> Dir::CreateAtomic(const RelPath& path, const WriteOptions& opts) const {
  detail::Parent p;
  if (int r = detail::openParent(fd_, path, p, resolution_); r < 0) {
    return Fail(sysError("create", display(path), -r));
  }
  int dir_fd = p.owned.get() >= 0 ? p.owned.release() : fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (dir_fd < 0) return Fail(sysError("dup", name_, errno));
  auto parent = path.Parent();
  Dir dir(dir_fd, parent ? display(*parent) : name_, resolution_);
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::string temp = QB_TRY(tempName());
    int fd = openat(dir_fd, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Fail(sysError("create", detail::joinDisplay(dir.name(), temp), errno));
    }
    File f(fd, detail::joinDisplay(dir.name(), temp));
    AtomicFile af(std::move(dir), temp, p.leaf, display(path), std::move(f), opts.no_replace);
    if (fchmod(fd, opts.mode) != 0) {
      Error err = sysError("chmod", af.file_.name(), errno);
      return Fail(Join(err, af.Abort()));
    }
    return af;
  }
  return Fail(sysError("create", display(path), EEXIST));
}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    (void)Abort();
    dir_ = std::move(other.dir_);
    temp_ = std::move(other.temp_);
    leaf_ = std::move(other.leaf_);
    display_ = std::move(other.display_);
    file_ = std::move(other.file_);
    no_replace_ = other.no_replace_;
    done_ = other.done_;
    other.done_ = true;
  }
  return *this;
}

AtomicFile::~AtomicFile() { (void)Abort(); }

Error AtomicFile::Abort() {
  if (done_ || !dir_.valid()) return {};
  done_ = true;
  (void)file_.Close();  // the content is being thrown away
  if (unlinkat(dir_.fd(), temp_.c_str(), 0) != 0 && errno != ENOENT) {
    return sysError("remove", detail::joinDisplay(dir_.name(), temp_), errno);
  }
  return {};
}

Error AtomicFile::Commit() {
  if (done_ || !dir_.valid()) {
    return Error::Typed("commit " + display_ + ": already finished",
                        PathError{"commit", display_, EINVAL});
  }
  if (Error err = file_.Sync(); err) return Join(err, Abort());
  if (Error err = file_.Close(); err) return Join(err, Abort());
  int r = 0;
  if (no_replace_) {
    if (renameat2(dir_.fd(), temp_.c_str(), dir_.fd(), leaf_.c_str(), RENAME_NOREPLACE) != 0) {
      r = errno;
      if (r == EINVAL || r == ENOSYS) {
        // No RENAME_NOREPLACE on this file system: linking refuses an existing
        // name the same way; the staging name is then dropped below.
        r = linkat(dir_.fd(), temp_.c_str(), dir_.fd(), leaf_.c_str(), 0) == 0 ? 0 : errno;
        if (r == 0) (void)Abort();
      }
    }
  } else if (renameat(dir_.fd(), temp_.c_str(), dir_.fd(), leaf_.c_str()) != 0) {
    r = errno;
  }
  if (r != 0) return Join(sysError("replace", display_, r), Abort());
  done_ = true;
  if (Error err = dir_.Sync(); err) return Errorf("replace %s: %w", display_, err);
  return {};
}

Error Dir::WriteFile(const RelPath& path, std::string_view data, const WriteOptions& opts) const {
  AtomicFile af = QB_TRY(CreateAtomic(path, opts));
  QB_CHECK(af.Write(data));
  return af.Commit();
}

}  // namespace qb::fs
