// A directory listing read in bounded batches.
#include "base/fs/dir_batches.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/fs/internal.h"

namespace qb::fs {

DirBatches::DirBatches(DirBatches&& other) noexcept
    : dir_(std::exchange(other.dir_, nullptr)), name_(std::move(other.name_)) {}

DirBatches& DirBatches::operator=(DirBatches&& other) noexcept {
  if (this != &other) {
    // The current stream is closed first because the next line overwrites the only pointer to it.
    // The self check keeps a listing from closing its own stream.
    if (dir_ != nullptr) closedir(dir_);
    dir_ = std::exchange(other.dir_, nullptr);
    name_ = std::move(other.name_);
  }
  return *this;
}

DirBatches::~DirBatches() {
  if (dir_ != nullptr) closedir(dir_);
}

Result<DirBatches> DirBatches::Open(const Dir& dir) {
  // A fresh open of "." has its own offset, so other listings of the same
  // handle are not disturbed.
  const int own = openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return Fail(detail::sysError("open", dir.name(), errno));
  // On success the stream takes over own, and closedir later closes both. On failure own must be
  // closed here, with errno saved first because close may change it.
  DIR* d = fdopendir(own);
  if (d == nullptr) {
    const int e = errno;
    close(own);
    return Fail(detail::sysError("opendir", dir.name(), e));
  }
  return DirBatches(d, dir.name());
}

Result<std::vector<DirEntry>> DirBatches::Next(std::size_t max) {
  std::vector<DirEntry> out;
  if (dir_ == nullptr) return Fail(detail::sysError("readdir", name_, EBADF));
  while (out.size() < max) {
    // readdir returns null both at the end and on failure, so only an errno cleared before each
    // call tells the two apart.
    errno = 0;
    struct dirent* ent = readdir(dir_);
    if (ent == nullptr) {
      if (errno != 0) return Fail(detail::sysError("readdir", name_, errno));
      break;
    }
    DirEntry entry;
    const int got = detail::entryOf(dirfd(dir_), *ent, entry);
    if (got < 0) return Fail(detail::sysError("readdir", name_, -got));
    // Zero means an entry to leave out. It does not count towards max, so a batch falls short only
    // at the end of the directory.
    if (got > 0) out.push_back(std::move(entry));
  }
  return out;
}

Error ForEachEntry(const Dir& dir, std::size_t max, const std::function<bool(const DirEntry&)>& visit) {
  DirBatches listing = QB_TRY(DirBatches::Open(dir));
  for (;;) {
    const std::vector<DirEntry> batch = QB_TRY(listing.Next(max));
    // max must be above zero: Next(0) returns an empty batch, which would pass here for the end.
    if (batch.empty()) return {};
    for (const DirEntry& entry : batch) {
      if (!visit(entry)) return {};
    }
  }
}

}  // namespace qb::fs
