/*
 * Turns errno values and stat results into the error and file types used by the file system code.
 * sysError joins a readable message, a PathError holding the raw code and, for the codes it knows,
 * a sentinel error. Text and sentinel are chosen separately from the same code, so changing how a
 * code is treated may mean changing both. UniqueFd closes the descriptor it holds when it is
 * destroyed or assigned over.
 */
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fs/internal.h"

namespace qb::fs::detail {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) close(fd_);
}

namespace {

const Error* sentinelFor(int code) {
  switch (code) {
    case ENOENT: return &ErrNotFound;
    case EEXIST: return &ErrExists;
    case ELOOP: return &ErrIsLink;
    case EXDEV: return &ErrUnsafePath;  // only OpenBeneath's escape reaches here
    case ENOTDIR: return &ErrNotDir;
    case EISDIR: return &ErrIsDir;
    case ENOTEMPTY: return &ErrNotEmpty;
    case EACCES:
    // EACCES and EPERM share a sentinel, but the code kept in PathError still tells them apart.
    case EPERM: return &ErrPermission;
    case EFBIG: return &ErrTooLarge;
    default: return nullptr;
  }
}

std::string describe(int code) {
  // The links and escapes refused here are policy, not the kernel's loop
  // limit, so their texts say what happened.
  if (code == ELOOP) return "symbolic link in path";
  if (code == EXDEV) return "path escapes its directory";
  const char* d = strerrordesc_np(code);
  std::string s = d ? d : "errno " + std::to_string(code);
  // Lowers a leading capital so the text reads on after the colon: "No such file" becomes "no such
  // file". Two capitals in a row are taken for an acronym and kept.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

}  // namespace

Error sysError(std::string_view op, std::string_view path, int code) {
  std::string msg = std::string(op) + " " + std::string(path) + ": " + describe(code);
  const Error* s = sentinelFor(code);
  return Error::Typed(std::move(msg), PathError{std::string(op), std::string(path), code},
                      s ? *s : Error());
}

std::string joinDisplay(std::string_view dir, std::string_view rel) {
  if (dir.empty()) return std::string(rel);
  // "/" and "a" give "/a", not "//a".
  if (dir.back() == '/') return std::string(dir) + std::string(rel);
  return std::string(dir) + "/" + std::string(rel);
}

FileType typeOf(mode_t mode) {
  if (S_ISREG(mode)) return FileType::Regular;
  if (S_ISDIR(mode)) return FileType::Directory;
  if (S_ISLNK(mode)) return FileType::Symlink;
  // Sockets, pipes and devices end up here.
  return FileType::Other;
}

FileInfo infoFromStat(const struct stat& st) {
  FileInfo fi;
  fi.type = typeOf(st.st_mode);
  fi.id = FileID{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  fi.size = static_cast<uint64_t>(st.st_size);
  fi.links = static_cast<uint64_t>(st.st_nlink);
  // The mask drops the file type bits, which type already carries: 0100644 becomes 0644.
  fi.mode = static_cast<uint32_t>(st.st_mode & 07777);
  fi.uid = st.st_uid;
  fi.gid = st.st_gid;
  fi.mtime = FromTimespec(st.st_mtim);
  fi.ctime = FromTimespec(st.st_ctim);
  return fi;
}

}  // namespace qb::fs::detail
