#include "platform/directory_chain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>

#include "base/fs/fs.h"

namespace qb::platform {

namespace {

constexpr int kOpenFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kReadFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

Error pathError(std::string_view op, std::string_view name, int code) {
  std::string msg = std::string(op) + " " + std::string(name) + ": " + std::strerror(code);
  return Error::Typed(std::move(msg), fs::PathError{std::string(op), std::string(name), code});
}

struct Opened {
  int fd = -1;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

Error openError(int code, const std::string& path) {
  if (code == ENOTDIR || code == ELOOP) return Errorf("%w: %q", ErrNotPlainDirectory, path);
  if (code == ENOENT) return Errorf("open directory %q: %w", path, fs::ErrNotFound);
  if (code == EACCES || code == EPERM) return Errorf("open directory %q: %w", path, fs::ErrPermission);
  return Errorf("open directory %q: %s", path, std::strerror(code));
}

// Opens name beneath parent (or "/" when parent is -1) and checks that it is
// a directory itself, not a link to one.
Result<Opened> openOne(int parent, const std::string& name, const std::string& shown, int flags = kOpenFlags) {
  int fd = parent < 0 ? ::open("/", flags) : ::openat(parent, name.c_str(), flags);
  if (fd < 0) return Fail(openError(errno, shown));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    ::close(fd);
    return Fail(Errorf("stat directory %q: %s", shown, std::strerror(code)));
  }
  if (!S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Fail(Errorf("%w: %q", ErrNotPlainDirectory, shown));
  }
  return Opened{fd, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t at = 1;
  while (at < path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    out.emplace_back(path.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

}  // namespace

DirectoryChain::DirectoryChain(DirectoryChain&& other) noexcept
    : path_(std::move(other.path_)),
      names_(std::move(other.names_)),
      held_(std::exchange(other.held_, {})),
      anchored_(other.anchored_) {}

DirectoryChain& DirectoryChain::operator=(DirectoryChain&& other) noexcept {
  if (this != &other) {
    Close();
    path_ = std::move(other.path_);
    names_ = std::move(other.names_);
    held_ = std::exchange(other.held_, {});
    anchored_ = other.anchored_;
  }
  return *this;
}

DirectoryChain::~DirectoryChain() { Close(); }

std::uint64_t DirectoryChain::Device() const { return held_.empty() ? 0 : held_.back().device; }
std::uint64_t DirectoryChain::Inode() const { return held_.empty() ? 0 : held_.back().inode; }

void DirectoryChain::Close() {
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) ::close(it->fd);
  held_.clear();
}

Error DirectoryChain::Recheck() const {
  if (held_.empty()) return Errorf("%w: %q is not held", ErrDirectoryChanged, path_);
  // Each name, looked up without following a link inside the directory held
  // above it, must lead to the directory held below it: once the one above
  // is proved, looking in its handle is looking where a walk from the root
  // would, at the cost of one call a name instead of an open, a status and
  // a close (a walk's checks run this for every file they pass).
  // A chain held from a descriptor starts at that directory: only the names
  // below it are looked up again.
  for (std::size_t i = anchored_ ? 1 : 0; i < held_.size(); ++i) {
    struct stat st {};
    const int rc =
        i == 0 ? ::stat("/", &st) : ::fstatat(held_[i - 1].fd, names_[i - 1].c_str(), &st, AT_SYMLINK_NOFOLLOW);
    if (rc != 0 || !S_ISDIR(st.st_mode) || static_cast<std::uint64_t>(st.st_dev) != held_[i].device ||
        static_cast<std::uint64_t>(st.st_ino) != held_[i].inode) {
      return Errorf("%w: %q", ErrDirectoryChanged, path_);
    }
  }
  return {};
}

Result<DirectoryChain> OpenDirectoryChain(std::string_view path, ChainAccess access) {
  if (path.empty() || path.front() != '/') return Fail(Errorf("%w: %q is not absolute", ErrNotPlainDirectory, path));
  DirectoryChain chain;
  chain.path_ = std::string(path);
  chain.names_ = components(path);
  for (const std::string& name : chain.names_) {
    if (name.empty() || name == "." || name == "..") {
      return Fail(Errorf("%w: %q is not a clean path", ErrNotPlainDirectory, path));
    }
  }
  int parent = -1;
  for (std::size_t i = 0; i <= chain.names_.size(); ++i) {
    // On failure the chain's destructor closes what was opened so far.
    const bool last = i == chain.names_.size();
    auto one = openOne(parent, i == 0 ? "/" : chain.names_[i - 1], chain.path_,
                       last && access == ChainAccess::Readable ? kReadFlags : kOpenFlags);
    if (!one) return Fail(one.error());
    chain.held_.push_back(DirectoryChain::Handle{one->fd, one->device, one->inode});
    parent = one->fd;
  }
  return chain;
}

Result<DirectoryChain> HoldDirectoryChain(int fd, std::string label) {
  if (fd < 0) return Fail(Errorf("%w: %q is not held", ErrNotPlainDirectory, label));
  auto one = openOne(fd, ".", label, kReadFlags);
  if (!one) return Fail(one.error());
  DirectoryChain chain;
  chain.path_ = std::move(label);
  chain.anchored_ = true;
  chain.held_.push_back(DirectoryChain::Handle{one->fd, one->device, one->inode});
  return chain;
}

void DirectoryChain::Ascend(std::size_t size) {
  // Only what Descend added: the path's own directories stay held.
  const std::size_t floor = std::max(size, anchored_ ? std::size_t{1} : components(path_).size() + 1);
  while (held_.size() > floor) {
    ::close(held_.back().fd);
    held_.pop_back();
    names_.pop_back();
  }
}

std::string DirectoryChain::PathAt(std::size_t i) const {
  std::string out = anchored_ ? path_ : std::string();
  for (std::size_t k = 0; k < i && k < names_.size(); ++k) out += "/" + names_[k];
  return out.empty() ? "/" : out;
}

Result<fs::Dir> DirectoryChain::OpenDir() const {
  if (held_.empty()) return Fail(Error::New("no directory held"));
  const int fd = ::fcntl(held_.back().fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("hold directory: %s", std::strerror(errno)));
  // An O_PATH handle cannot be listed or written beneath through fs calls.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_PATH) != 0) {
    ::close(fd);
    return Fail(Error::New("the held directory is not open for reading"));
  }
  return fs::Dir::FromFd(fd, path_);
}

Error DirectoryChain::Descend(std::string_view name) {
  if (held_.empty()) return Errorf("%w: %q is not held", ErrDirectoryChanged, path_);
  auto fd = OpenBeneath(held_.back().fd, name, kReadFlags);
  if (!fd) {
    // O_DIRECTORY reports a link as "not a directory"; it is a link.
    struct stat st {};
    const std::string n(name);
    if (const auto* p = As<fs::PathError>(fd.error()); p != nullptr && p->code == ENOTDIR &&
        ::fstatat(held_.back().fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return pathError("open directory", name, ELOOP);
    }
    return fd.error();
  }
  struct stat st {};
  if (::fstat(*fd, &st) != 0) {
    const int code = errno;
    ::close(*fd);
    return pathError("stat directory", name, code);
  }
  if (!S_ISDIR(st.st_mode)) {
    ::close(*fd);
    return pathError("open directory", name, ENOTDIR);
  }
  names_.emplace_back(name);
  held_.push_back(Handle{*fd, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
  return {};
}

Result<int> OpenBeneath(int dirfd, std::string_view name, int flags, mode_t mode) {
  auto rel = fs::RelPath::Parse(name);
  if (!rel || rel->Parent()) return Fail(pathError("open", name, EINVAL));
  const int fd = fs::OpenBeneath(dirfd, *rel, flags, mode, {.same_file_system = true});
  if (fd < 0) return Fail(pathError("open", name, -fd));
  return fd;
}

Error ListNames(int dirfd, const std::function<Error(std::string_view name)>& fn) {
  return ListEntries(dirfd, [&](std::string_view name, std::uint64_t) { return fn(name); });
}

Error ListEntries(int dirfd, const std::function<Error(std::string_view name, std::uint64_t inode)>& fn) {
  // getdents64 reads from the descriptor's offset, which a listing of the
  // same handle before this one has moved.
  if (::lseek(dirfd, 0, SEEK_SET) != 0) return pathError("list directory", "", errno);
  constexpr std::size_t kBuffer = 32768;
  auto buffer = std::make_unique<std::byte[]>(kBuffer);
  for (;;) {
    long n = ::syscall(SYS_getdents64, dirfd, buffer.get(), kBuffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("list directory", "", errno);
    }
    if (n == 0) return {};
    for (long at = 0; at < n;) {
      struct entry {
        ino64_t ino;
        off64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      const auto* e = reinterpret_cast<const entry*>(buffer.get() + at);
      std::string_view name(e->name);
      at += e->reclen;
      if (name == "." || name == "..") continue;
      if (Error err = fn(name, static_cast<std::uint64_t>(e->ino))) return err;
    }
  }
}

}  // namespace qb::platform
