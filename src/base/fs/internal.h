// Pieces shared by the files of this module: errno to error conversion and
// the parent of a path opened beneath a directory handle.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/fs/fs.h"
#include "base/fs/rel_path.h"

namespace qb::fs::detail {

// How many directories deep a walk (Dir::Walk, Dir::WalkWithInfo) enters
// below the one it walks: a tree another account wrote (a game's saves, a
// tool's workspace) may be a chain of directories of any depth, and a walk
// that followed it would spend its thread's stack. A deeper directory ends
// the walk with ErrTooDeep, naming it; no tree the service walks is nested
// deeper.
inline constexpr int kMaxWalkDepth = 512;
inline const Error ErrTooDeep = Error::New("directory nested too deep");

// Owns a descriptor; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// The move assignment of a handle that owns a descriptor and a display name
// (File, Dir): the descriptor held is closed, other's taken, other left
// without one.
inline void takeHandle(int& fd, std::string& name, int& other_fd, std::string& other_name) {
  if (fd >= 0) ::close(fd);
  fd = std::exchange(other_fd, -1);
  name = std::move(other_name);
}

// An error for a failed system call: PathError payload, the matching
// sentinel (if any) as cause.
Error sysError(std::string_view op, std::string_view path, int code);
std::string joinDisplay(std::string_view dir, std::string_view rel);

FileType typeOf(mode_t mode);
FileInfo infoFromStat(const struct stat& st);

// The parent directory of `path` opened beneath `dirfd` (or dirfd itself for
// a single segment) and the last segment.
struct Parent {
  UniqueFd owned;
  int fd = -1;
  std::string leaf;
};
// Returns -errno on failure, 0 on success.
int openParent(int dirfd, const RelPath& path, Parent& out, Resolution resolution);

// Entries of the directory `fd` (which stays open and keeps its offset),
// sorted by name. Returns -errno on failure.
int readEntries(int fd, std::vector<DirEntry>& out);

// The entry that readdir gave for one name of the directory fd: 1 with out
// set, 0 for a name to skip ("." and "..", or one removed meanwhile), or
// -errno. A link is reported as Symlink, never as its target.
int entryOf(int fd, const struct dirent& ent, DirEntry& out);

}  // namespace qb::fs::detail
