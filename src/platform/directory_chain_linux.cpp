#include "platform/directory_chain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/fs/fs.h"

namespace qb::platform {

namespace {

constexpr int kOpenFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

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
Result<Opened> openOne(int parent, const std::string& name, const std::string& shown) {
  int fd = parent < 0 ? ::open("/", kOpenFlags) : ::openat(parent, name.c_str(), kOpenFlags);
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
    : path_(std::move(other.path_)), names_(std::move(other.names_)), held_(std::exchange(other.held_, {})) {}

DirectoryChain& DirectoryChain::operator=(DirectoryChain&& other) noexcept {
  if (this != &other) {
    Close();
    path_ = std::move(other.path_);
    names_ = std::move(other.names_);
    held_ = std::exchange(other.held_, {});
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
  int parent = -1;
  Error failed;
  std::vector<int> opened;
  for (std::size_t i = 0; i < held_.size(); ++i) {
    auto one = openOne(parent, i == 0 ? "/" : names_[i - 1], path_);
    if (!one) {
      failed = Errorf("%w: %q", ErrDirectoryChanged, path_);
      break;
    }
    opened.push_back(one->fd);
    if (one->device != held_[i].device || one->inode != held_[i].inode) {
      failed = Errorf("%w: %q", ErrDirectoryChanged, path_);
      break;
    }
    parent = one->fd;
  }
  for (int fd : opened) ::close(fd);
  return failed;
}

Result<DirectoryChain> OpenDirectoryChain(std::string_view path) {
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
    auto one = openOne(parent, i == 0 ? "/" : chain.names_[i - 1], chain.path_);
    if (!one) return Fail(one.error());
    chain.held_.push_back(DirectoryChain::Handle{one->fd, one->device, one->inode});
    parent = one->fd;
  }
  return chain;
}

}  // namespace qb::platform
