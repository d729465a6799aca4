/*
 * Serves callers that hold a path string instead of a directory handle. Reads and atomic writes
 * split the path into an opened directory and a checked last name, then hand the work to that Dir.
 * The space query opens the whole path as a directory, while directory creation works on the
 * path's prefixes directly.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs/internal.h"

namespace qb::fs {

namespace {

struct Split {
  Dir dir;
  RelPath leaf;
};

// Opens the directory part of a configured path (following links, as the
// system's layout may use them) and checks the last component as a name.
Result<Split> splitPath(const std::string& path, std::string_view op) {
  // "x" is looked up in ".", "/x" in "/" and "/etc/x" in "/etc". A path ending in a slash leaves
  // an empty leaf, which Parse refuses.
  size_t slash = path.rfind('/');
  std::string dir_part = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  Result<RelPath> rel = RelPath::Parse(leaf);
  if (!rel) {
    return Fail(Error::Typed(std::string(op) + " " + path + ": invalid file name",
                             PathError{std::string(op), path, EINVAL}, ErrUnsafePath));
  }
  int fd = ::open(dir_part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(detail::sysError(op, dir_part, errno));
  return Split{Dir::FromFd(fd, dir_part), *std::move(rel)};
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, uint64_t max) {
  Split s = QB_TRY(splitPath(path, "open"));
  return s.dir.ReadFile(s.leaf, max);
}

Error WriteFileAtomic(const std::string& path, std::string_view data, const WriteOptions& opts) {
  Split s = QB_TRY(splitPath(path, "replace"));
  return s.dir.WriteFile(s.leaf, data, opts);
}

Result<SpaceInfo> Space(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(detail::sysError("open", path, errno));
  return Dir::FromFd(fd, path).Space();
}

Error MkdirAll(const std::string& path, uint32_t mode) {
  // "/a//b" makes "/a" at i = 2, skips i = 3, and makes "/a//b" at i = 5. An empty path makes
  // nothing and succeeds.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    if (path[i - 1] == '/') continue;  // a repeated or trailing slash
    const std::string prefix = path.substr(0, i);
    if (::mkdir(prefix.c_str(), static_cast<mode_t>(mode)) == 0) continue;
    // Saved first because the stat below may overwrite errno.
    const int code = errno;
    struct stat st {};
    // stat follows links, so an existing link to a directory will do.
    if (code == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return detail::sysError("mkdir", prefix, code == EEXIST ? ENOTDIR : code);
  }
  return {};
}

}  // namespace qb::fs
