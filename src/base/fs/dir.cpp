#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/fs/internal.h"
#include "base/sync/mutex.h"
#include "base/sync/task_runner.h"

namespace qb::fs {

using detail::openParent;
using detail::Parent;
using detail::sysError;
using detail::UniqueFd;

namespace {

// An error the module raises by policy rather than a failed call.
Error policyError(std::string_view op, std::string_view path, const Error& sentinel) {
  return Error::Typed(std::string(op) + " " + std::string(path) + ": " + sentinel.Message(),
                      PathError{std::string(op), std::string(path), 0}, sentinel);
}

int renameNoReplace(int from_fd, const std::string& from, int to_fd, const std::string& to) {
  if (renameat2(from_fd, from.c_str(), to_fd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int e = errno;
  if (e != EINVAL && e != ENOSYS) return -e;
  // A file system without RENAME_NOREPLACE: a hard link fails on an existing
  // name the same way, then the old name goes. Directories cannot take this
  // path, so for them the refusal stands.
  struct stat st;
  if (fstatat(from_fd, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
  if (S_ISDIR(st.st_mode)) return -e;
  if (linkat(from_fd, from.c_str(), to_fd, to.c_str(), 0) != 0) return -errno;
  if (unlinkat(from_fd, from.c_str(), 0) != 0) return -errno;
  return 0;
}

// Removes `name` in `parent`, descending into directories by handle. Returns
// 0 or -errno; `failed` names the entry that could not be removed. The
// folders being emptied are held in a list, not on the stack: a chain of
// folders as deep as whoever wrote the tree liked (a game's or a tool's
// account) costs a handle each, never the thread's stack.
int removeTree(int parent, const std::string& name, std::string& failed) {
  struct level {
    UniqueFd fd;
    std::string name;  // in the folder above
    std::string path;  // below parent, for failed
    std::vector<DirEntry> entries;
    std::size_t next = 0;
    int attempt = 0;
  };
  std::vector<level> levels;
  // Removes n in at: 0 when gone, 1 when it is a folder, opened and listed
  // as the last level to empty, or -errno.
  auto enter = [&](int at, const std::string& n, const std::string& path, int attempt) -> int {
    for (; attempt < 5; ++attempt) {
      if (unlinkat(at, n.c_str(), 0) == 0) return 0;
      int e = errno;
      if (e == ENOENT) return 0;
      if (e != EISDIR) {
        failed = path;
        return -e;
      }
      int fd = openat(at, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        e = errno;
        if (e == ENOENT) return 0;
        if (e == ENOTDIR || e == ELOOP) continue;  // replaced meanwhile: unlink again
        failed = path;
        return -e;
      }
      level l{UniqueFd(fd), n, path, {}, 0, attempt};
      if (int r = detail::readEntries(fd, l.entries); r < 0) {
        failed = path;
        return r;
      }
      levels.push_back(std::move(l));
      return 1;
    }
    failed = path;
    return -ENOTEMPTY;
  };
  if (int r = enter(parent, name, name, 0); r <= 0) return r;
  while (!levels.empty()) {
    level& top = levels.back();
    if (top.next < top.entries.size()) {
      const std::string child = top.entries[top.next++].name;
      const std::string path = top.path + "/" + child;
      if (int r = enter(top.fd.get(), child, path, 0); r < 0) return r;
      continue;
    }
    const int above = levels.size() >= 2 ? levels[levels.size() - 2].fd.get() : parent;
    if (unlinkat(above, top.name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) {
      levels.pop_back();
      continue;
    }
    const int e = errno;
    if (e != ENOTEMPTY && e != EEXIST) {
      failed = top.path;
      return -e;
    }
    // Something was created inside while we removed: go round again.
    level again = std::move(levels.back());
    levels.pop_back();
    if (int r = enter(above, again.name, again.path, again.attempt + 1); r < 0) return r;
  }
  return 0;
}

Error walkDir(int fd, const std::string& display, const RelPath* prefix, const WalkFunc& fn, int depth = 0) {
  std::vector<DirEntry> entries;
  if (int r = detail::readEntries(fd, entries); r < 0) return sysError("readdir", display, -r);
  for (const DirEntry& entry : entries) {
    Result<RelPath> path = prefix ? prefix->Child(entry.name) : RelPath::Parse(entry.name);
    if (!path) return path.error();
    if (Error err = fn(WalkEntry{*path, entry.type})) {
      if (Is(err, ErrSkipDir)) continue;
      return err;
    }
    if (entry.type != FileType::Directory) continue;
    std::string sub_display = detail::joinDisplay(display, entry.name);
    if (depth >= detail::kMaxWalkDepth) return policyError("walk", sub_display, detail::ErrTooDeep);
    int sub = openat(fd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      int e = errno;
      // Swapped for a link after the listing: refused, never followed.
      if (e == ENOTDIR) e = ELOOP;
      return sysError("open", sub_display, e);
    }
    UniqueFd guard(sub);
    QB_CHECK(walkDir(sub, sub_display, &*path, fn, depth + 1));
  }
  return {};
}

// A walk with status reads each entry's status from the directory being
// listed (fstatat, not following a link), one call per entry rather than a
// fresh resolution of its whole path. That call and the listing are nearly
// all of such a walk's time, so a few helper threads list the next
// subdirectories of the directory being walked and read their entries'
// statuses ahead of the walk, while the callback sees every entry in order
// on the walking thread. A listing no helper has begun when the walk needs
// it is read by the walk itself, so a busy machine only slows it to one
// thread's pace.
constexpr size_t kWalkHelpers = 4;
constexpr size_t kListingsAhead = 8;

struct listing {
  int parent = -1;   // the directory that holds it, open while it is read
  std::string name;  // its name there
  int fd = -1;       // open: the directory listed
  UniqueFd owned;
  int open_error = 0;
  int list_error = 0;
  std::vector<DirEntry> entries;
  std::vector<struct stat> statuses;
  std::vector<int> failures;  // errno of each entry's status, 0 when read
  std::atomic<int> state{0};  // 0 waiting, 1 being read, 2 read
  // Only for waiting until state is 2: the fields above are written by the
  // one thread that claimed the listing and read once state says it is
  // read, so mu guards no member.
  sync::Mutex mu;
  sync::CondVar read;
};

void fillListing(listing& l) {
  if (int r = detail::readEntries(l.fd, l.entries); r < 0) {
    l.list_error = -r;
    return;
  }
  l.statuses.resize(l.entries.size());
  l.failures.assign(l.entries.size(), 0);
  for (size_t i = 0; i < l.entries.size(); ++i) {
    if (fstatat(l.fd, l.entries[i].name.c_str(), &l.statuses[i], AT_SYMLINK_NOFOLLOW) != 0) l.failures[i] = errno;
  }
}

// Opens and reads a subdirectory's listing, once it is claimed.
void readListing(listing& l) {
  int fd = openat(l.parent, l.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Swapped for a link after the listing: refused, never followed.
    l.open_error = errno == ENOTDIR ? ELOOP : errno;
  } else {
    l.owned = UniqueFd(fd);
    l.fd = fd;
    fillListing(l);
  }
  {
    sync::MutexLock lock(l.mu);
    l.state.store(2);
  }
  l.read.NotifyAll();
}

bool claim(listing& l) {
  int waiting = 0;
  return l.state.compare_exchange_strong(waiting, 1);
}

void awaitRead(listing& l) {
  sync::UniqueLock lock(l.mu);
  l.read.Wait(lock, [&]() REQUIRES(l.mu) { return l.state.load() == 2; });
}

// The listing when the walk needs it: read here unless a helper has begun.
void takeListing(listing& l) {
  if (claim(l)) {
    readListing(l);
  } else {
    awaitRead(l);
  }
}

// A listing the walk will not use: no helper touches it afterwards.
void dropListing(listing& l) {
  if (!claim(l)) awaitRead(l);
}

struct infoWalk {
  const WalkInfoFunc& fn;
  sync::TaskRunner helpers{kWalkHelpers};
};

Error walkListed(listing& dir, const std::string& display, const RelPath* prefix, infoWalk& walk, int depth = 0) {
  if (dir.list_error != 0) return sysError("readdir", display, dir.list_error);
  std::vector<size_t> subdirs;
  for (size_t i = 0; i < dir.entries.size(); ++i) {
    if (dir.entries[i].type == FileType::Directory) subdirs.push_back(i);
  }
  std::vector<std::shared_ptr<listing>> ahead(subdirs.size());
  size_t started = 0;
  auto startUpTo = [&](size_t end) {
    for (; started < subdirs.size() && started < end; ++started) {
      auto l = std::make_shared<listing>();
      l->parent = dir.fd;
      l->name = dir.entries[subdirs[started]].name;
      ahead[started] = l;
      (void)walk.helpers.Post([l] {
        if (claim(*l)) readListing(*l);
      });
    }
  };
  // Whatever way the walk leaves this directory, no helper still reads
  // below it (it holds dir.fd).
  struct dropper {
    std::vector<std::shared_ptr<listing>>& ahead;
    ~dropper() {
      for (auto& l : ahead) {
        if (l) dropListing(*l);
      }
    }
  } drop{ahead};
  startUpTo(kListingsAhead);
  size_t next_sub = 0;
  for (size_t i = 0; i < dir.entries.size(); ++i) {
    const DirEntry& entry = dir.entries[i];
    Result<RelPath> path = prefix ? prefix->Child(entry.name) : RelPath::Parse(entry.name);
    if (!path) return path.error();
    if (dir.failures[i] != 0) return sysError("stat", detail::joinDisplay(display, entry.name), dir.failures[i]);
    const WalkEntry walked{std::move(*path), entry.type};
    Error err = walk.fn(walked, detail::infoFromStat(dir.statuses[i]));
    if (entry.type != FileType::Directory) {
      if (err && !Is(err, ErrSkipDir)) return err;
      continue;
    }
    std::shared_ptr<listing> sub = std::move(ahead[next_sub++]);
    startUpTo(next_sub + kListingsAhead);
    if (err) {
      dropListing(*sub);
      if (Is(err, ErrSkipDir)) continue;
      return err;
    }
    std::string sub_display = detail::joinDisplay(display, entry.name);
    if (depth >= detail::kMaxWalkDepth) {
      dropListing(*sub);
      return policyError("walk", sub_display, detail::ErrTooDeep);
    }
    takeListing(*sub);
    if (sub->open_error != 0) return sysError("open", sub_display, sub->open_error);
    QB_CHECK(walkListed(*sub, sub_display, &walked.path, walk, depth + 1));
  }
  return {};
}

}  // namespace

Dir::Dir(Dir&& other) noexcept : fd_(other.fd_), name_(std::move(other.name_)), resolution_(other.resolution_) {
  other.fd_ = -1;
}

Dir& Dir::operator=(Dir&& other) noexcept {
  if (this != &other) {
    detail::takeHandle(fd_, name_, other.fd_, other.name_);
    resolution_ = other.resolution_;
  }
  return *this;
}

Dir::~Dir() {
  if (fd_ >= 0) ::close(fd_);
}

std::string DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::string Dir::display(const RelPath& path) const { return detail::joinDisplay(name_, path.str()); }

Result<Dir> Dir::Open(const std::string& path, Resolution resolution) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    struct stat st;
    if (e == ENOTDIR && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) e = ELOOP;
    return Fail(sysError("open", path, e));
  }
  return Dir(fd, path, resolution);
}

Result<Dir> Dir::Clone() const {
  int fd = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Fail(sysError("dup", name_, errno));
  return Dir(fd, name_, resolution_);
}

Result<Dir> Dir::OpenDir(const RelPath& path) const {
  int fd = OpenBeneath(fd_, path, O_RDONLY | O_DIRECTORY, 0, {.resolution = resolution_});
  if (fd < 0) return Fail(sysError("open", display(path), -fd));
  return Dir(fd, display(path), resolution_);
}

Result<File> Dir::OpenFile(const RelPath& path, Access access) const {
  int acc = access == Access::Read ? O_RDONLY : access == Access::Write ? O_WRONLY : O_RDWR;
  int fd = OpenBeneath(fd_, path, acc | O_NONBLOCK | O_NOCTTY, 0, {.resolution = resolution_});
  if (fd < 0) return Fail(sysError("open", display(path), -fd));
  File f(fd, display(path));
  struct stat st;
  if (fstat(fd, &st) != 0) return Fail(sysError("stat", display(path), errno));
  if (S_ISDIR(st.st_mode)) return Fail(sysError("open", display(path), EISDIR));
  if (!S_ISREG(st.st_mode)) return Fail(policyError("open", display(path), ErrNotRegular));
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    return Fail(sysError("fcntl", display(path), errno));
  }
  return f;
}

Result<File> Dir::CreateFile(const RelPath& path, uint32_t mode) const {
  int fd = OpenBeneath(fd_, path, O_RDWR | O_CREAT | O_EXCL | O_NOCTTY, 0600, {.resolution = resolution_});
  if (fd < 0) return Fail(sysError("create", display(path), -fd));
  File f(fd, display(path));
  if (fchmod(fd, mode) != 0) return Fail(sysError("chmod", display(path), errno));
  return f;
}

Result<std::string> Dir::ReadFile(const RelPath& path, uint64_t max) const {
  File f = QB_TRY(OpenFile(path));
  return f.ReadAll(max);
}

Error Dir::Mkdir(const RelPath& path, uint32_t mode) const {
  Parent p;
  if (int r = openParent(fd_, path, p, resolution_); r < 0) return sysError("mkdir", display(path), -r);
  if (mkdirat(p.fd, p.leaf.c_str(), 0700) != 0) return sysError("mkdir", display(path), errno);
  // The mode is applied exactly; the umask would otherwise decide it.
  int fd = openat(p.fd, p.leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return sysError("open", display(path), errno == ENOTDIR ? ELOOP : errno);
  UniqueFd guard(fd);
  if (fchmod(fd, mode) != 0) return sysError("chmod", display(path), errno);
  return {};
}

Result<Dir> Dir::MkdirAll(const RelPath& path, uint32_t mode) const {
  auto segs = path.Segments();
  UniqueFd cur;
  int at = fd_;
  std::string so_far;
  for (std::string_view seg_view : segs) {
    std::string seg(seg_view);
    so_far = so_far.empty() ? seg : so_far + "/" + seg;
    std::string shown = detail::joinDisplay(name_, so_far);
    int fd = -1;
    for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
      fd = openat(at, seg.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) break;
      int e = errno;
      if (e == ENOTDIR) {
        struct stat st;
        if (fstatat(at, seg.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) e = ELOOP;
        return Fail(sysError("mkdir", shown, e));
      }
      if (e != ENOENT) return Fail(sysError("mkdir", shown, e));
      if (mkdirat(at, seg.c_str(), 0700) != 0) {
        if (errno == EEXIST) continue;  // created by someone else meanwhile: open it
        return Fail(sysError("mkdir", shown, errno));
      }
      fd = openat(at, seg.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return Fail(sysError("open", shown, errno == ENOTDIR ? ELOOP : errno));
      if (fchmod(fd, mode) != 0) {
        int ce = errno;
        ::close(fd);
        return Fail(sysError("chmod", shown, ce));
      }
    }
    if (fd < 0) return Fail(sysError("mkdir", shown, EEXIST));
    cur = UniqueFd(fd);
    at = fd;
  }
  return Dir(cur.release(), display(path), resolution_);
}

Error Dir::Rename(const RelPath& from, const Dir& to_dir, const RelPath& to, RenameMode mode) const {
  std::string shown = display(from) + " to " + to_dir.display(to);
  Parent src;
  if (int r = openParent(fd_, from, src, resolution_); r < 0) return sysError("rename", shown, -r);
  Parent dst;
  if (int r = openParent(to_dir.fd_, to, dst, to_dir.resolution_); r < 0) return sysError("rename", shown, -r);
  int e = 0;
  if (mode == RenameMode::NoReplace) {
    e = -renameNoReplace(src.fd, src.leaf, dst.fd, dst.leaf);
  } else if (renameat(src.fd, src.leaf.c_str(), dst.fd, dst.leaf.c_str()) != 0) {
    e = errno;
  }
  if (e == 0) return {};
  // EXDEV here is a move across file systems, not an escape.
  if (e == EXDEV) {
    return Error::Typed("rename " + shown + ": cross-device rename", PathError{"rename", shown, e});
  }
  return sysError("rename", shown, e);
}

Error Dir::Rename(const RelPath& from, const RelPath& to, RenameMode mode) const {
  return Rename(from, *this, to, mode);
}

Error Dir::Remove(const RelPath& path) const {
  Parent p;
  if (int r = openParent(fd_, path, p, resolution_); r < 0) return sysError("remove", display(path), -r);
  if (unlinkat(p.fd, p.leaf.c_str(), 0) == 0) return {};
  int e = errno;
  if (e != EISDIR) return sysError("remove", display(path), e);
  if (unlinkat(p.fd, p.leaf.c_str(), AT_REMOVEDIR) == 0) return {};
  e = errno;
  if (e == EEXIST) e = ENOTEMPTY;
  return sysError("remove", display(path), e);
}

Error Dir::RemoveAll(const RelPath& path) const {
  Parent p;
  if (int r = openParent(fd_, path, p, resolution_); r < 0) {
    if (r == -ENOENT) return {};
    return sysError("remove", display(path), -r);
  }
  std::string failed;
  if (int r = removeTree(p.fd, p.leaf, failed); r < 0) {
    std::string shown = path.Parent() ? display(*path.Parent()) : name_;
    return sysError("remove", detail::joinDisplay(shown, failed), -r);
  }
  return {};
}

Result<FileInfo> Dir::Lstat(const RelPath& path) const {
  Parent p;
  if (int r = openParent(fd_, path, p, resolution_); r < 0) return Fail(sysError("stat", display(path), -r));
  struct stat st;
  if (fstatat(p.fd, p.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(sysError("stat", display(path), errno));
  }
  return detail::infoFromStat(st);
}

Result<std::string> Dir::ReadLink(const RelPath& path) const {
  Parent p;
  if (int r = openParent(fd_, path, p, resolution_); r < 0) return Fail(sysError("readlink", display(path), -r));
  std::string buf(256, '\0');
  while (true) {
    ssize_t n = readlinkat(p.fd, p.leaf.c_str(), buf.data(), buf.size());
    if (n < 0) return Fail(sysError("readlink", display(path), errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

Result<FileInfo> Dir::Info() const {
  struct stat st;
  if (fstat(fd_, &st) != 0) return Fail(sysError("stat", name_, errno));
  return detail::infoFromStat(st);
}

Result<std::string> Dir::Incarnation() const {
  char buf[64];
  int generation = 0;
  if (::ioctl(fd_, FS_IOC_GETVERSION, &generation) == 0) {
    std::snprintf(buf, sizeof buf, "g%08x", static_cast<unsigned>(generation));
    return std::string(buf);
  }
  // A file system without generations answers that it has no such call; a
  // handle opened for its path only (O_PATH) takes no ioctl at all.
  if (errno != ENOTTY && errno != EOPNOTSUPP && errno != EINVAL && errno != ENOSYS && errno != EBADF) {
    return Fail(sysError("read generation", name_, errno));
  }
  struct statx sx {};
  if (::statx(fd_, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) != 0) {
    if (errno == ENOSYS || errno == EOPNOTSUPP) return std::string();
    return Fail(sysError("stat", name_, errno));
  }
  if ((sx.stx_mask & STATX_BTIME) == 0) return std::string();
  std::snprintf(buf, sizeof buf, "b%llx.%08x", static_cast<unsigned long long>(sx.stx_btime.tv_sec),
                static_cast<unsigned>(sx.stx_btime.tv_nsec));
  return std::string(buf);
}

Result<std::vector<DirEntry>> Dir::ReadDir() const {
  std::vector<DirEntry> out;
  if (int r = detail::readEntries(fd_, out); r < 0) return Fail(sysError("readdir", name_, -r));
  return out;
}

Error Dir::Walk(const WalkFunc& fn) const { return walkDir(fd_, name_, nullptr, fn); }

Error Dir::WalkWithInfo(const WalkInfoFunc& fn) const {
  infoWalk walk{fn};
  listing top;
  top.fd = fd_;
  fillListing(top);
  return walkListed(top, name_, nullptr, walk);
}

Error Dir::Sync() const {
  if (fsync(fd_) != 0) return sysError("sync", name_, errno);
  return {};
}

Result<SpaceInfo> Dir::Space() const {
  struct statvfs vfs;
  if (fstatvfs(fd_, &vfs) != 0) return Fail(sysError("statvfs", name_, errno));
  uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  return SpaceInfo{static_cast<uint64_t>(vfs.f_blocks) * unit,
                   static_cast<uint64_t>(vfs.f_bfree) * unit,
                   static_cast<uint64_t>(vfs.f_bavail) * unit};
}

}  // namespace qb::fs
