#include <acl/libacl.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fs/fs.h"
#include "base/fs/lexical.h"
#include "base/strings/shell_word.h"
#include "platform/protected_folder.h"
#include "platform/holders_linux.h"
#include "platform/proc_text.h"
#include "platform/sys_error.h"

namespace qb::platform {
namespace {

constexpr const char* kAclAccess = "system.posix_acl_access";
constexpr std::uint32_t kPassableFolderMode = 0755;
constexpr const char* kAclDefault = "system.posix_acl_default";

// An O_PATH descriptor never follows the final link and needs no read access;
// the /proc form of its path lets the calls that want a name act on exactly
// the object that was opened.
class PathHandle {
 public:
  explicit PathHandle(int fd) : fd_(fd) {}
  PathHandle(const PathHandle&) = delete;
  PathHandle& operator=(const PathHandle&) = delete;
  ~PathHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  std::string procPath() const { return fs::DescriptorPath(fd_); }

 private:
  int fd_;
};

bool noAcl(int code) { return code == ENODATA || code == ENOTSUP || code == EOPNOTSUPP; }

}  // namespace

Error MakeFolders(const std::string& path, std::uint32_t mode) {
  if (path.empty()) return Errorf("create folder: empty path");
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    std::string part = path.substr(0, pos);
    if (part.empty() || part == "/") continue;
    struct stat st {};
    if (::lstat(part.c_str(), &st) == 0) {
      // Links among the parents belong to the system's layout and are
      // followed; what the chain ends in must be a folder.
      if (S_ISLNK(st.st_mode) && ::stat(part.c_str(), &st) != 0) {
        return SysError("create folder", part, errno);
      }
      if (!S_ISDIR(st.st_mode)) return SysError("create folder", part, ENOTDIR);
      continue;
    }
    if (errno != ENOENT) return SysError("create folder", part, errno);
    if (::mkdir(part.c_str(), mode) != 0) {
      if (errno == EEXIST) continue;  // created meanwhile by another start
      return SysError("create folder", part, errno);
    }
    // mkdir masks the mode with the umask; set it as asked.
    if (::chmod(part.c_str(), mode) != 0) return SysError("create folder", part, errno);
  }
  return {};
}

namespace {

std::string ownerName(uid_t uid) { return detail::accountName(uid); }

// What a refusal tells root to run: each name another account may have
// chosen is one quoted word, and a name no paste carries intact gets no
// command; the name itself is shown escaped.
std::string commandFor(std::string_view pattern, std::initializer_list<std::string_view> names) {
  return strings::CommandInMessage(strings::ShellCommand(pattern, names));
}
std::string shownName(std::string_view name) { return strings::EscapedName(name); }

// The folder held at fd, reached as shown, may lie above a trusted folder.
Error judgeParent(int fd, const std::string& shown, const std::string& path, std::string_view what) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return SysError("inspect", shown, errno);
  const uid_t self = ::geteuid();
  const std::string owner = std::to_string(self) + ":" + std::to_string(::getegid());
  if (st.st_uid != 0 && st.st_uid != self) {
    return Errorf("%s %s is refused: the folder %s above it belongs to %s: %w; make it the service's, closed to other "
                  "accounts %s, and start the service again",
                  what, shownName(path), shownName(shown), ownerName(st.st_uid), ErrUntrustedParent,
                  commandFor("chown " + owner + " -- {} && chmod go-w -- {}", {shown, shown}));
  }
  if (!detail::mayLieAboveTrusted(st)) {
    return Errorf("%s %s is refused: the folder %s above it (owned by %s, mode %04o) may be written by other users: "
                  "%w; close it to them %s and start the service again",
                  what, shownName(path), shownName(shown), ownerName(st.st_uid),
                  static_cast<unsigned>(st.st_mode & 07777), ErrUntrustedParent,
                  commandFor("chmod go-w -- {}", {shown}));
  }
  return {};
}

// Makes name in the folder held at dir with mode (exactly, whatever the
// umask) when it is missing; an existing entry is left as it is.
Error makeMissing(int dir, const std::string& name, const std::string& shown, std::uint32_t mode) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return {};
  if (errno != ENOENT) return SysError("create folder", shown, errno);
  if (::mkdirat(dir, name.c_str(), mode) != 0) {
    if (errno == EEXIST) return {};  // made meanwhile: judged as found
    return SysError("create folder", shown, errno);
  }
  // mkdirat masks the mode with the umask; set it as asked, on the folder
  // just made, opened without following a link.
  const int made = fs::OpenBeneath(dir, fs::RelPath::MustParse(name), O_RDONLY | O_DIRECTORY);
  if (made < 0) return SysError("create folder", shown, -made);
  const int rc = ::fchmod(made, mode);
  const int code = errno;
  ::close(made);
  if (rc != 0) return SysError("create folder", shown, code);
  return {};
}

}  // namespace

Error MakeTrustedFolders(const std::string& path, std::uint32_t mode, std::string_view what) {
  if (!fs::IsCleanAbsolute(path) || path == "/") return Errorf("%s %q is not a clean absolute path below /", what, path);
  std::vector<std::string> names;
  for (std::size_t start = 1; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    names.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  int held = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (held < 0) return SysError("open", "/", errno);
  std::string shown = "/";
  for (std::size_t i = 0;; ++i) {
    Error judged = judgeParent(held, shown, path, what);
    if (judged) {
      ::close(held);
      return judged;
    }
    const std::string next = shown == "/" ? "/" + names[i] : shown + "/" + names[i];
    // A folder above path holds nothing but the way to it, as /var/lib
    // does: searchable by everyone, so that the accounts the service hands
    // a passage below path need none through a folder it cannot tell its
    // own on a later start.
    Error made = makeMissing(held, names[i], next, i + 1 == names.size() ? mode : kPassableFolderMode);
    if (made || i + 1 == names.size()) {
      ::close(held);
      return made;
    }
    const int below = fs::OpenBeneath(held, fs::RelPath::MustParse(names[i]), O_PATH | O_DIRECTORY);
    ::close(held);
    if (below == -ELOOP) {
      return Errorf("%s %s is refused: the folder %s above it is a symbolic link (name the folder it leads to): %w",
                    what, shownName(path), shownName(next), ErrUntrustedParent);
    }
    if (below < 0) return SysError("open folder", next, -below);
    held = below;
    shown = next;
  }
}

namespace {

// Takes ownership, drops the extended ACL entries and sets the mode of the
// object behind fd (O_PATH or open), named path in messages; with judgeOnly,
// refuses what it would refuse and changes nothing.
Error protectHandle(int fd, const std::string& proc, const std::string& path, bool judgeOnly = false) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return SysError("protect", path, errno);
  const bool folder = S_ISDIR(st.st_mode);
  if (!folder && !S_ISREG(st.st_mode)) return Errorf("protect %s: %w", path, ErrNotProtectable);

  const uid_t uid = ::geteuid();
  // Another name of a file with several could be the other account's own
  // file: re-owning it would take that file from them, and whatever they
  // keep writing through it would be the service's. A file of the
  // service's own that others may write is the same: whoever linked it
  // there keeps the descriptor that writes it, and the mode set here would
  // close the other name too.
  if (!folder && st.st_nlink > 1 && (st.st_uid != uid || (st.st_mode & 022) != 0)) {
    const Error linked =
        st.st_uid != uid ? Errorf("%w: %w", ErrForeignLinkedFile, ErrForeignOwner) : Error(ErrNotTakenBack);
    // The copy is made under a name mktemp makes anew: a fixed second name
    // could already be an entry of that account's, or a link cp writes
    // through.
    return Errorf("protect %s: it belongs to %s%s and has %d names: %w; give the service a copy of its own in its "
                  "place %s and start it again",
                  shownName(path), ownerName(st.st_uid), st.st_uid != uid ? "" : ", other accounts may write it,",
                  static_cast<long long>(st.st_nlink), linked,
                  commandFor("copy=$(mktemp -- {}) && cp -a -- {} \"$copy\" && mv -f -T -- \"$copy\" {}",
                             {path + ".XXXXXX", path, path}));
  }
  if (judgeOnly) return {};
  // The former owner's group goes with it: nothing of the service's is
  // that group's.
  if (st.st_uid != uid || st.st_gid != ::getegid()) {
    if (::fchownat(fd, "", uid, ::getegid(), AT_EMPTY_PATH) != 0) {
      if (errno == EPERM) return Errorf("protect %s: %w", path, ErrForeignOwner);
      return SysError("protect: take ownership of", path, errno);
    }
  }
  if (::removexattr(proc.c_str(), kAclAccess) != 0 && !noAcl(errno)) {
    return SysError("protect: remove access ACL of", path, errno);
  }
  if (folder && ::removexattr(proc.c_str(), kAclDefault) != 0 && !noAcl(errno)) {
    return SysError("protect: remove default ACL of", path, errno);
  }
  if (::chmod(proc.c_str(), folder ? kProtectedFolderMode : kProtectedFileMode) != 0) {
    return SysError("protect: set mode of", path, errno);
  }
  return {};
}

}  // namespace

Error ProtectPath(const std::string& path) {
  PathHandle h(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (h.fd() < 0) return SysError("protect", path, errno);
  return protectHandle(h.fd(), h.procPath(), path);
}

Error ProtectOpenFolder(int fd, const std::string& name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return SysError("protect", name, errno);
  if (!S_ISDIR(st.st_mode)) return Errorf("protect %s: %w", name, ErrNotProtectable);
  return protectHandle(fd, fs::DescriptorPath(fd), name);
}

namespace {

// A file of another account the service will not copy, named with why and
// the command that lets the next start go on.
Error notTakenBack(const std::string& shown, uid_t owner, const std::string& why) {
  return Errorf("%s belongs to %s and %s: %w; remove it %s, or move it out of the service's folders, and start the "
                "service again",
                shownName(shown), ownerName(owner), why, ErrNotTakenBack, commandFor("rm -- {}", {shown}));
}

// The data extents of the file at fd below size, holes left out: what a
// copy that keeps the holes writes.
Result<std::vector<std::pair<off_t, off_t>>> dataExtents(int fd, off_t size, const std::string& shown) {
  std::vector<std::pair<off_t, off_t>> extents;
  for (off_t at = 0; at < size;) {
    const off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // nothing but a hole to the end
    if (data < 0) return Fail(SysError("take back: find the data of", shown, errno));
    if (data >= size) break;
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0) return Fail(SysError("take back: find the holes of", shown, errno));
    hole = std::min(hole, size);
    extents.emplace_back(data, hole);
    at = hole;
  }
  return extents;
}

// Whether a process other than this one holds the file open that fd (this
// process's one descriptor of it, opened for reading) names, owned by
// owner: a write lease is granted only while no other descriptor of the
// file is open anywhere, whoever holds it (a descriptor passed on, a
// mapping). Without CAP_LEASE the lease is asked with the owner's
// file-system identity, on this thread alone. Where no lease can be had,
// the file counts as held.
bool heldElsewhere(int fd, uid_t owner) {
  auto lease = [&] {
    if (::fcntl(fd, F_SETLEASE, F_WRLCK) != 0) return errno;
    (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
    return 0;
  };
  int code = lease();
  const uid_t self = ::geteuid();
  if (code == EACCES && owner != self) {
    (void)::setfsuid(owner);
    code = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == owner ? lease() : EACCES;
    (void)::setfsuid(self);
  }
  return code != 0;
}

// What a copy of the file held at fd (named name in the folder held at
// dir, already the service's own, so no other account renames in it)
// would write: only a file the rule names (by rel, its path below the
// folder taken back) and bounds, up to the size judged, its holes left
// out. The copy of a sparse or huge file would otherwise fill the file
// system every service of the machine writes to.
struct judgedCopy {
  off_t size = 0;
  std::uint64_t data = 0;
  bool held = false;  // another process holds the file open
};
Result<judgedCopy> judgeCopy(int dir, int fd, const std::string& name, const std::string& shown,
                             const std::string& rel, const TakeBackRule& rule) {
  struct stat held {};
  if (::fstat(fd, &held) != 0) return Fail(SysError("inspect", shown, errno));
  if (std::none_of(rule.names.begin(), rule.names.end(),
                   [&](const std::string& pattern) { return ::fnmatch(pattern.c_str(), rel.c_str(), 0) == 0; })) {
    return Fail(notTakenBack(shown, held.st_uid, "is no file the service keeps there"));
  }
  if (static_cast<std::uint64_t>(held.st_size) > rule.max_bytes) {
    return Fail(notTakenBack(shown, held.st_uid,
                             "is " + std::to_string(held.st_size) + " bytes long, more than any file the service keeps "
                                 "there (" + std::to_string(rule.max_bytes) + " bytes)"));
  }
  const int source = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (source < 0) return Fail(SysError("open", shown, errno));
  PathHandle in(source);
  struct stat opened {};
  if (::fstat(source, &opened) != 0 || opened.st_dev != held.st_dev || opened.st_ino != held.st_ino) {
    return Fail(Errorf("take back %s: it changed while it was opened: %w", shown, ErrNotProtectable));
  }
  // The size judged is the size copied: what a writer still holding the
  // file adds afterwards is not the service's.
  judgedCopy judged{.size = std::min(opened.st_size, held.st_size), .held = heldElsewhere(source, held.st_uid)};
  for (const auto& [from, to] : QB_TRY(dataExtents(source, judged.size, shown))) {
    judged.data += static_cast<std::uint64_t>(to - from);
  }
  return judged;
}

// The bytes [from, to) of source written at the same place in made: by the
// file system itself while it can (copy_file_range, which shares the data
// of a clone on xfs and btrfs, so that it costs no room), else read and
// written.
Error copyExtent(int source, int made, off_t from, off_t to, bool& byKernel) {
  std::vector<char> buf;
  for (off_t at = from; at < to;) {
    if (byKernel) {
      loff_t in = at, out = at;
      const ssize_t n = ::copy_file_range(source, &in, made, &out, static_cast<std::size_t>(to - at), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EXDEV || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL)) {
        byKernel = false;
        continue;
      }
      if (n < 0) return SysError("copy_file_range", errno);
      if (n == 0) break;  // cut short meanwhile: the rest stays a hole
      at += n;
      continue;
    }
    buf.resize(1 << 16);
    const std::size_t want = static_cast<std::size_t>(std::min<off_t>(to - at, static_cast<off_t>(buf.size())));
    const ssize_t n = ::pread(source, buf.data(), want, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("read", errno);
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::pwrite(made, buf.data() + done, static_cast<std::size_t>(n - done), at + done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return SysError("write", errno);
      done += w;
    }
    at += n;
  }
  return {};
}

// The name a copy is made under beside the file it replaces, until it is
// durable and takes the file's name.
std::string copyName(const std::string& name) { return "." + name + ".taken-back"; }
bool isCopyName(std::string_view name) {
  return name.size() > 12 && name.front() == '.' && name.ends_with(".taken-back");
}

// The file named name in the folder held at dir, judged before with the
// rest of its take-back (still the file of that device and inode, up to
// size and with no more data than judged), copied into a file of the
// service's own beside it (copyName), which placeCopy renames over it once
// it is durable.
Error makeCopy(int dir, const std::string& name, const std::string& shown, std::uint64_t device,
               std::uint64_t inode, off_t size, std::uint64_t data) {
  const int source = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (source < 0) return SysError("open", shown, errno);
  PathHandle in(source);
  struct stat opened {};
  if (::fstat(source, &opened) != 0) return SysError("inspect", shown, errno);
  const std::vector<std::pair<off_t, off_t>> extents = QB_TRY(dataExtents(source, size, shown));
  std::uint64_t now = 0;
  for (const auto& [from, to] : extents) now += static_cast<std::uint64_t>(to - from);
  if (static_cast<std::uint64_t>(opened.st_dev) != device || static_cast<std::uint64_t>(opened.st_ino) != inode ||
      !S_ISREG(opened.st_mode) || opened.st_nlink != 1 || now > data) {
    return Errorf("take back %s: it changed while it was judged: %w", shown, ErrNotProtectable);
  }
  const std::string temporary = copyName(name);
  auto create = [&] {
    return ::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kProtectedFileMode);
  };
  int made = create();
  if (made < 0 && errno == EEXIST && ::unlinkat(dir, temporary.c_str(), 0) == 0) made = create();
  if (made < 0) return SysError("take back: create the copy of", shown, errno);
  PathHandle out(made);
  auto fail = [&](const std::string& step, int code) {
    (void)::unlinkat(dir, temporary.c_str(), 0);
    return SysError(step, shown, code);
  };
  bool byKernel = true;
  for (const auto& [from, to] : extents) {
    if (Error err = copyExtent(source, made, from, to, byKernel)) {
      (void)::unlinkat(dir, temporary.c_str(), 0);
      return Errorf("take back: copy %s: %w", shown, err);
    }
  }
  // The holes at the end are the length the file had.
  if (::ftruncate(made, size) != 0) return fail("take back: set the length of the copy of", errno);
  if (::fchmod(made, kProtectedFileMode) != 0) return fail("take back: set mode of the copy of", errno);
  return {};
}

// The copy makeCopy made of the file named name renamed over it, while the
// name still leads to the file copied: whatever descriptor another account
// still holds names the old file, which no name leads to any longer, and
// what it writes there reaches nothing the service reads.
Error placeCopy(int dir, const std::string& name, const std::string& shown, std::uint64_t device,
                std::uint64_t inode) {
  const std::string temporary = copyName(name);
  struct stat named {};
  if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      static_cast<std::uint64_t>(named.st_dev) != device || static_cast<std::uint64_t>(named.st_ino) != inode) {
    (void)::unlinkat(dir, temporary.c_str(), 0);
    return Errorf("take back %s: it changed while it was copied: %w", shown, ErrNotProtectable);
  }
  if (::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) {
    const int code = errno;
    (void)::unlinkat(dir, temporary.c_str(), 0);
    return SysError("take back: replace", shown, code);
  }
  return {};
}

// The files this process holds open for writing, by device and inode.
std::set<std::pair<std::uint64_t, std::uint64_t>> ownWriters() {
  std::set<std::pair<std::uint64_t, std::uint64_t>> found;
  Result<fs::Dir> fds = fs::Dir::Open("/proc/self/fd");
  if (!fds) return found;
  Result<std::vector<fs::DirEntry>> entries = fds->ReadDir();
  if (!entries) return found;
  for (const fs::DirEntry& e : *entries) {
    int fd = -1;
    if (std::from_chars(e.name.data(), e.name.data() + e.name.size(), fd).ec != std::errc() || fd < 0) continue;
    const int flags = ::fcntl(fd, F_GETFL);
    struct stat st {};
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY || ::fstat(fd, &st) != 0) continue;
    found.emplace(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
  }
  return found;
}

// This thread's file-system identity as another account's, for as long as
// it lives: a process whose ids are all that account's lets it read its
// descriptors (/proc/<pid>/fd), as CAP_SYS_PTRACE, which the unit does not
// give, would for any.
class actingAs {
 public:
  actingAs(uid_t uid, gid_t gid) : uid_(::geteuid()), gid_(::getegid()) {
    (void)::setfsgid(gid);
    (void)::setfsuid(uid);
    ok_ = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == uid &&
          static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) == gid;
  }
  ~actingAs() {
    (void)::setfsuid(uid_);
    (void)::setfsgid(gid_);
  }
  actingAs(const actingAs&) = delete;
  actingAs& operator=(const actingAs&) = delete;
  bool ok() const { return ok_; }

 private:
  uid_t uid_;
  gid_t gid_;
  bool ok_ = false;
};

// Whether the process of /proc/<name> holds the file of device and inode
// open for writing, as far as its descriptors can be read.
bool holdsForWriting(const std::string& name, std::uint64_t device, std::uint64_t inode) {
  Result<fs::Dir> held = fs::Dir::Open("/proc/" + name + "/fd");
  if (!held) return false;
  Result<std::vector<fs::DirEntry>> entries = held->ReadDir();
  if (!entries) return false;
  for (const fs::DirEntry& e : *entries) {
    struct stat st {};
    if (::fstatat(held->fd(), e.name.c_str(), &st, 0) != 0 || static_cast<std::uint64_t>(st.st_dev) != device ||
        static_cast<std::uint64_t>(st.st_ino) != inode) {
      continue;
    }
    std::ifstream info("/proc/" + name + "/fdinfo/" + e.name);
    std::string key;
    unsigned flags = 0;
    while (info >> key) {
      if (key == "flags:" && (info >> std::oct >> flags >> std::dec)) break;
    }
    if ((flags & O_ACCMODE) != O_RDONLY) return true;
  }
  return false;
}

// The processes that hold the file of device and inode open for writing:
// those of other accounts, each read as itself where this process may not
// read its descriptors, and whether a process of the service's own account
// (an operator's sqlite3 as root, the service's previous run still ending)
// holds it, which writes nothing another account chose.
struct fileWriters {
  std::vector<pid_t> others;
  bool own = false;
};

fileWriters writersOf(std::uint64_t device, std::uint64_t inode) {
  fileWriters writers;
  Result<fs::Dir> proc = fs::Dir::Open("/proc");
  if (!proc) return writers;
  Result<std::vector<fs::DirEntry>> processes = proc->ReadDir();
  if (!processes) return writers;
  for (const fs::DirEntry& p : *processes) {
    pid_t pid = 0;
    if (std::from_chars(p.name.data(), p.name.data() + p.name.size(), pid).ec != std::errc() || pid <= 0 ||
        pid == ::getpid()) {
      continue;
    }
    std::ifstream in("/proc/" + p.name + "/status");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const ProcStatus ids = ParseProcStatus(text);
    const bool one = ids.UIDs.size() == 4 && ids.GIDs.size() == 4 &&
                     std::all_of(ids.UIDs.begin(), ids.UIDs.end(), [&](unsigned u) { return u == ids.UIDs[0]; }) &&
                     std::all_of(ids.GIDs.begin(), ids.GIDs.end(), [&](unsigned g) { return g == ids.GIDs[0]; });
    const bool own = one && ids.UIDs[0] == ::geteuid();
    // Another account's process lists its descriptors to root, but leads
    // to none of them without CAP_SYS_PTRACE.
    bool holds = holdsForWriting(p.name, device, inode);
    if (!holds && one && !own) {
      actingAs as(ids.UIDs[0], ids.GIDs[0]);
      holds = as.ok() && holdsForWriting(p.name, device, inode);
    }
    if (!holds) continue;
    if (own) {
      writers.own = true;
    } else {
      writers.others.push_back(pid);
    }
  }
  return writers;
}

// The file of the service's own held at fd (O_PATH), named shown, in a
// folder the service alone writes: refused when it has a second name (which
// may lie where another account reaches it, as a chown -R of a tree that
// account linked elsewhere leaves it), or when another process holds it
// open for writing, naming the process, as whatever that process writes
// lands in what the service reads. A read lease is refused while any
// descriptor of the file is open for writing; those of this process (its
// lock file) are left out.
Error judgeWrittenAlone(int fd, const std::string& shown, const struct stat& st,
                        const std::set<std::pair<std::uint64_t, std::uint64_t>>& own) {
  if (st.st_nlink > 1) {
    return Errorf("%s belongs to %s but has %d names, which no file the service keeps there has: %w; another may "
                  "lie where another account reaches it, as chown -R of a tree that account linked elsewhere leaves "
                  "it; give the service a copy of its own in its place %s and start the service again",
                  shownName(shown), ownerName(st.st_uid), static_cast<long long>(st.st_nlink), ErrNotTakenBack,
                  commandFor("copy=$(mktemp -- {}) && cp -a -- {} \"$copy\" && mv -f -T -- \"$copy\" {}",
                             {shown + ".XXXXXX", shown, shown}));
  }
  if (own.contains({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)})) return {};
  PathHandle reading(::open(fs::DescriptorPath(fd).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (reading.fd() < 0) return SysError("open", shown, errno);
  if (::fcntl(reading.fd(), F_SETLEASE, F_RDLCK) == 0) {
    (void)::fcntl(reading.fd(), F_SETLEASE, F_UNLCK);
    return {};
  }
  // A file system without leases tells nothing: the file is let through.
  if (errno != EAGAIN) return {};
  const fileWriters writers = writersOf(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
  // Only the service's own account writes it: nothing of another's lands there.
  if (writers.others.empty() && writers.own) return {};
  const std::vector<pid_t>& pids = writers.others;
  std::string who;
  for (pid_t pid : pids) who += (who.empty() ? "process " : ", ") + std::to_string(pid);
  if (who.empty()) {
    const std::optional<std::string> fuser = strings::ShellCommand("fuser -v -- {}", {shown});
    who = "a process the service may not name (its descriptors are not the service's to read" +
          (fuser ? "; " + *fuser + " names it" : std::string()) + ")";
  }
  return Errorf("%s belongs to %s but %s holds it open for writing: %w; that is what chown -R of the data root "
                "leaves, which gives the service files another account's processes still write: stop %s, and give "
                "back only the data root folder itself (chown %d on it, never with -R), so that the start takes back "
                "what it holds as copies of its own; then start the service again",
                shownName(shown), ownerName(st.st_uid), who, ErrNotTakenBack,
                pids.empty() ? std::string("it") : std::string(pids.size() > 1 ? "them" : "it"),
                static_cast<long long>(::geteuid()));
}

// Whether the folder held at fd hands down anything to an account by name
// (a default entry naming a user or a group): the files the service makes
// there would be that account's to read.
Result<bool> handsDownToOthers(int fd, const std::string& shown) {
  const std::string proc = fs::DescriptorPath(fd);
  const acl_type_t type = ACL_TYPE_DEFAULT;
  detail::aclHolder acl{acl_get_file(proc.c_str(), type)};
  if (acl.acl == nullptr) {
    if (noAcl(errno)) return false;
    return Fail(SysError("read the default access list of", shown, errno));
  }
  acl_entry_t entry = nullptr;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl.acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0) return Fail(SysError("read the default access list of", shown, errno));
    if (tag == ACL_USER || tag == ACL_GROUP) return true;
  }
  return false;
}

// Whether the folder held at fd passes the one judgement of a folder only
// the service can change (CheckOwnFolderAt); an error only when it cannot
// be read.
Result<bool> changedOnlyByTheService(int fd, const std::string& shown) {
  Error judged = CheckOwnFolderAt(fd, "folder", shown);
  if (judged && !Is(judged, ErrNotOwnFolder)) return Fail(judged);
  return !judged;
}

bool matchesAny(const std::vector<std::string>& patterns, const std::string& rel) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& pattern) { return ::fnmatch(pattern.c_str(), rel.c_str(), 0) == 0; });
}

// A folder named name in the folder held at dir that the service never
// makes there: refused when another account owns it or others may write
// it, as nothing of the service's may lie in it and the service enters
// nothing of another account's.
Error judgeUnknownFolder(const fs::Dir& dir, const std::string& name, const std::string& shown) {
  PathHandle h(::openat(dir.fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (h.fd() < 0) {
    if (errno == ENOENT) return {};  // gone meanwhile
    return SysError("inspect", shown, errno);
  }
  struct stat st {};
  if (::fstat(h.fd(), &st) != 0) return SysError("inspect", shown, errno);
  if (QB_TRY(changedOnlyByTheService(h.fd(), shown))) return {};
  return Errorf("%s belongs to %s and is no folder the service keeps there: %w; remove it %s, or move it out of the "
                "service's folders, and start the service again",
                shownName(shown), ownerName(st.st_uid), ErrNotTakenBack, commandFor("rm -r -- {}", {shown}));
}

// Removes what the folder held at dir holds, links as links, nothing
// followed.
Error emptyFolder(const fs::Dir& dir, const std::string& shown) {
  std::vector<fs::DirEntry> entries = QB_TRY(dir.ReadDir());
  for (const fs::DirEntry& entry : entries) {
    if (Error err = dir.RemoveAll(QB_TRY(fs::RelPath::Parse(entry.name))); err) {
      return Errorf("take back: empty %s: %w", shown, err);
    }
  }
  return {};
}

// The folder named name in the folder held at dir, whose content the
// service throws away before it next uses it: when it, or anything below
// it, belongs to another account or lets others write, it is emptied, made
// the service's own and emptied again (what the other account added
// before it lost the folder goes too), and named in taken with the first
// such entry's owner and mode.
Error emptyUnlessOwn(const fs::Dir& dir, const std::string& name, const std::string& shown,
                     std::vector<TakenBack>& taken, bool judgeOnly = false) {
  Result<fs::Dir> inside = dir.OpenDir(QB_TRY(fs::RelPath::Parse(name)));
  if (!inside) return Errorf("open %s: %w", shown, inside.error());
  const uid_t self = ::geteuid();
  std::optional<TakenBack> other;
  struct stat st {};
  if (::fstat(inside->fd(), &st) != 0) return SysError("inspect", shown, errno);
  if (!QB_TRY(changedOnlyByTheService(inside->fd(), shown))) {
    other = TakenBack{shown, static_cast<std::uint32_t>(st.st_uid), static_cast<std::uint32_t>(st.st_mode & 07777)};
  }
  if (!other) {
    // Ends the walk at the first entry that is not the service's own.
    const Error found = Error::New("an entry of another account");
    Error walked = inside->WalkWithInfo([&](const fs::WalkEntry& entry, const fs::FileInfo& info) -> Error {
      const bool open = entry.type != fs::FileType::Symlink && (info.mode & 022) != 0;
      if (info.uid == self && !open) return {};
      other = TakenBack{shown, info.uid, info.mode};
      return found;
    });
    if (walked && !Is(walked, found)) return Errorf("inspect %s: %w", shown, walked);
  }
  if (!other) return {};
  if (judgeOnly) {
    taken.push_back(*other);
    return {};
  }
  QB_CHECK(emptyFolder(*inside, shown));
  QB_CHECK(protectHandle(inside->fd(), fs::DescriptorPath(inside->fd()), shown));
  QB_CHECK(emptyFolder(*inside, shown));
  taken.push_back(*other);
  return {};
}

}  // namespace

struct TakeBackRun::state {
  struct added {
    fs::Dir dir;
    bool recursive = false;
    TakeBackRule rule;
  };
  // A copy judged: the file at rel below folders[folder], known by its
  // device and inode, copied up to size; its data (holes left out), the
  // file system the copy is made on, whether another process holds the
  // file open (its inode then lives on beside the copy's), and the folder
  // its entries are counted under in a refusal.
  struct plannedCopy {
    std::size_t folder = 0;
    std::string rel;
    std::string shown;
    std::uint64_t device = 0, inode = 0;
    std::uint64_t size = 0, data = 0;
    std::uint32_t owner = 0;
    std::uint64_t fileSystem = 0;
    bool held = false;
    std::string group;
  };
  // What a file system had left when its first copy was judged.
  struct room {
    std::uint64_t left = 0, reserve = 0, block = 0;
    // Zero files: a file system that makes inodes as it needs them.
    std::uint64_t inodesLeft = 0, inodeReserve = 0, files = 0;
  };
  std::vector<added> folders;
  std::vector<plannedCopy> copies;
  // Every entry the judgement found to change, by device and inode: the
  // changes are made only to those.
  std::set<std::pair<std::uint64_t, std::uint64_t>> judged;
  std::vector<std::pair<std::uint64_t, room>> rooms;
  std::vector<TakenBack> taken;
  std::optional<std::set<std::pair<std::uint64_t, std::uint64_t>>> writers;
  // The most copies made before they take their names.
  std::uint64_t batchSize = kTakeBackCopyBatch;

  // The walk of folders[folder]: judging (nothing changed but what a
  // stopped take-back of the service's left, its copies half made) or
  // making the changes judged.
  Error walk(std::size_t folder, bool acting);
  Error roomFor(const std::vector<const plannedCopy*>& onIt, const room& r);
  Error makeCopies();
};

namespace {

// The path of the folder, below the one taken back, that an entry at rel
// is counted under in a refusal: the first folder on its way, or "" for
// an entry directly in the one taken back.
std::string groupOf(const std::string& rel) {
  const std::size_t slash = rel.find('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

// The folders that count the most, with their counts, and the command that
// removes them: a folder below the one taken back whole, what is not the
// service's directly in that one.
std::string mostNumerous(const fs::Dir& top, const std::map<std::string, std::uint64_t>& counts) {
  std::vector<std::pair<std::string, std::uint64_t>> ranked(counts.begin(), counts.end());
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string listed;
  std::string folders = "rm -r --";
  std::vector<std::string> below, names;
  std::string directly;
  for (std::size_t i = 0; i < ranked.size() && i < 8; ++i) {
    const std::string path = ranked[i].first.empty() ? top.name() : top.name() + "/" + ranked[i].first;
    listed += (listed.empty() ? "" : ", ") + shownName(path) + " (" + std::to_string(ranked[i].second) +
              (ranked[i].first.empty() ? " directly in it)" : ")");
    if (ranked[i].first.empty()) {
      directly = path;
    } else {
      folders += " {}";
      below.push_back(path);
    }
  }
  if (ranked.size() > 8) listed += ", ...";
  std::string pattern = below.empty() ? std::string() : folders;
  names = below;
  if (!directly.empty()) {
    // find's own {} goes in as a name of its own, quoted as any.
    pattern += std::string(pattern.empty() ? "" : "; ") + "find {} -mindepth 1 -maxdepth 1 ! -user " +
               std::to_string(::geteuid()) + " -exec rm -r -- {} +";
    names.push_back(directly);
    names.push_back("{}");
  }
  return "the folders that hold the most: " + listed + "; remove what of them the service need not keep " +
         strings::CommandInMessage(strings::ShellCommand(pattern, names));
}

}  // namespace

TakeBackRun::TakeBackRun() : s_(std::make_unique<state>()) {}
TakeBackRun::~TakeBackRun() = default;

Result<std::vector<TakenBack>> TakeBack(const fs::Dir& dir, bool recursive, const TakeBackRule& rule) {
  TakeBackRun run;
  QB_CHECK(run.Add(dir, recursive, rule));
  return run.Finish();
}

Error TakeBackRun::Add(const fs::Dir& dir, bool recursive, const TakeBackRule& rule) {
  s_->folders.push_back({QB_TRY(dir.Clone()), recursive, rule});
  return s_->walk(s_->folders.size() - 1, false);
}

Error TakeBackRun::state::walk(std::size_t folder, bool acting) {
  const fs::Dir& dir = folders[folder].dir;
  const TakeBackRule& rule = folders[folder].rule;
  const bool recursive = folders[folder].recursive;
  const uid_t self = ::geteuid();
  if (rule.written_alone && !writers) writers = ownWriters();
  // The entries to change under the rule, counted by the folder they lie
  // in for a refusal.
  std::uint64_t counted = 0;
  std::map<std::string, std::uint64_t> counts;
  auto count = [&](const std::string& rel, const struct stat& st) -> Error {
    const auto key = std::make_pair(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
    if (acting) {
      if (!judged.contains(key)) {
        return Errorf("%s changed after the take-back was judged: %w", shownName(dir.name() + "/" + rel),
                      ErrNotProtectable);
      }
      return {};
    }
    judged.insert(key);
    ++counts[groupOf(rel)];
    if (++counted <= rule.max_entries) return {};
    return Errorf("%s holds more than the %d entries (folders and files alike) of other accounts, or open to others, "
                  "that the service ever keeps there to take back: %w; %s, and start the service again",
                  shownName(dir.name()), static_cast<long long>(rule.max_entries), ErrNotTakenBack,
                  mostNumerous(dir, counts));
  };
  // The copy of the file held at fd, named in in the folder held at parent
  // (rel below the folder added), judged and kept for Finish.
  auto plan = [&](int fd, const std::string& shown, int parent, const std::string& in, const std::string& rel,
                  const struct stat& st) -> Error {
    const judgedCopy judged = QB_TRY(judgeCopy(parent, fd, in, shown, rel, rule));
    struct stat where {};
    if (::fstat(parent, &where) != 0) return SysError("inspect the folder of", shown, errno);
    const auto fileSystem = static_cast<std::uint64_t>(where.st_dev);
    if (std::none_of(rooms.begin(), rooms.end(), [&](const auto& r) { return r.first == fileSystem; })) {
      struct statvfs vfs {};
      if (::fstatvfs(parent, &vfs) != 0) return SysError("take back: inspect the file system of", shown, errno);
      const std::uint64_t block = std::max<std::uint64_t>(vfs.f_frsize, 1);
      const auto files = static_cast<std::uint64_t>(vfs.f_files);
      rooms.push_back({fileSystem, room{.left = static_cast<std::uint64_t>(vfs.f_bavail) * block,
                                        .reserve = std::min(kTakeBackReserveBytes,
                                                            static_cast<std::uint64_t>(vfs.f_blocks) * block / 20),
                                        .block = block,
                                        .inodesLeft = static_cast<std::uint64_t>(vfs.f_favail),
                                        .inodeReserve = std::min(kTakeBackReserveInodes, files / 20),
                                        .files = files}});
    }
    copies.push_back({.folder = folder,
                      .rel = rel,
                      .shown = shown,
                      .device = static_cast<std::uint64_t>(st.st_dev),
                      .inode = static_cast<std::uint64_t>(st.st_ino),
                      .size = static_cast<std::uint64_t>(judged.size),
                      .data = judged.data,
                      .owner = static_cast<std::uint32_t>(st.st_uid),
                      .fileSystem = fileSystem,
                      .held = judged.held,
                      .group = groupOf(rel)});
    return {};
  };
  // What the walk took back, for the result: one record for a folder taken
  // back with all below it, one for what it took in a folder of the
  // service's own (folders taken back whole in it too). into is the
  // record, made when missing for the folder named in.
  auto note = [&](std::optional<std::size_t>& into, const std::string& in, const std::string& shown,
                  const struct stat& st) {
    if (!acting) return;
    if (!into) {
      into = taken.size();
      taken.push_back({.path = in, .uid = static_cast<std::uint32_t>(st.st_uid),
                       .mode = static_cast<std::uint32_t>(st.st_mode & 07777), .itself = false, .entries = 0});
    }
    TakenBack& t = taken[*into];
    ++t.entries;
    if (t.named.size() < kTakenBackNamed) t.named.push_back(shown);
  };
  // Judges the object held at fd, named shown, and changes it when acting;
  // whether it is one to change. in names the object held at fd inside the
  // folder held at parent (none for the folder the walk starts at); rel
  // names it below the folder the walk starts at.
  auto one = [&](int fd, const std::string& shown, int parent = -1, const std::string& in = {},
                 const std::string& rel = {}) -> Result<bool> {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Fail(SysError("inspect", shown, errno));
    const bool foreign = st.st_uid != self;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
      if (!foreign) return false;  // the service's own link or socket: not for this rule
      return Fail(Errorf("%s belongs to %s and is neither a folder nor a regular file: %w; remove it %s and start the "
                         "service again",
                         shownName(shown), ownerName(st.st_uid), ErrNotProtectable, commandFor("rm -- {}", {shown})));
    }
    if (S_ISDIR(st.st_mode)) {
      if (QB_TRY(changedOnlyByTheService(fd, shown)) && !QB_TRY(handsDownToOthers(fd, shown))) return false;
    } else if (!foreign && (st.st_mode & 022) == 0) {
      if (!acting && rule.written_alone) QB_CHECK(judgeWrittenAlone(fd, shown, st, *writers));
      return false;
    }
    QB_CHECK(count(rel, st));
    // A file another account owned or could write may still be open in a
    // process of that account: a change of owner and mode would leave that
    // descriptor writing into what the service reads. The service's own
    // copy takes the name instead, made in Finish. A second name is
    // refused below, as the other names would keep the account's file.
    if (S_ISREG(st.st_mode) && parent >= 0 && st.st_nlink == 1) {
      if (!acting) QB_CHECK(plan(fd, shown, parent, in, rel, st));
    } else {
      QB_CHECK(protectHandle(fd, fs::DescriptorPath(fd), shown, !acting));
    }
    return true;
  };
  // below is the folder's path below the one the walk starts at ("" for
  // that one); deep, whether its folders are walked too; group, the record
  // of a folder above taken back with all below it; outer, the record of
  // what was taken in the folder above (named outerPath).
  std::function<Error(const fs::Dir&, const std::string&, bool, std::optional<std::size_t>, std::optional<std::size_t>*,
                      const std::string&)>
      walkIn = [&](const fs::Dir& at, const std::string& below, bool deep, std::optional<std::size_t> group,
                   std::optional<std::size_t>* outer, const std::string& outerPath) -> Error {
    // A chain of folders another account made as deep as it liked would
    // spend the walk's stack: refused before anything in it is changed.
    if (!below.empty() && std::count(below.begin(), below.end(), '/') >= kTakeBackDepth) {
      struct stat st {};
      if (::fstat(at.fd(), &st) != 0) return SysError("inspect", at.name(), errno);
      return Errorf("%s belongs to %s and lies more than %d folders below %s, deeper than any folder the service keeps "
                    "there: %w; remove it %s, or move it out of the service's folders, and start the service again",
                    shownName(at.name()), ownerName(st.st_uid), kTakeBackDepth, shownName(dir.name()),
                    ErrNotTakenBack, commandFor("rm -r -- {}", {at.name()}));
    }
    struct stat st {};
    if (::fstat(at.fd(), &st) != 0) return SysError("inspect", at.name(), errno);
    std::optional<std::size_t> local;
    if (QB_TRY(one(at.fd(), at.name(), -1, {}, below)) && acting) {
      if (group) {
        note(group, at.name(), at.name(), st);
      } else if (outer != nullptr) {
        note(*outer, outerPath, at.name(), st);
        group = *outer;
      } else {
        group = taken.size();
        taken.push_back({.path = at.name(), .uid = static_cast<std::uint32_t>(st.st_uid),
                         .mode = static_cast<std::uint32_t>(st.st_mode & 07777)});
      }
    }
    std::vector<fs::DirEntry> entries = QB_TRY(at.ReadDir());
    for (const fs::DirEntry& entry : entries) {
      const std::string shown = at.name() + "/" + entry.name;
      const std::string rel = below.empty() ? entry.name : below + "/" + entry.name;
      if (entry.type == fs::FileType::Directory) {
        if (rule.emptied && below.empty()) {
          Result<fs::Dir> inside = at.OpenDir(QB_TRY(fs::RelPath::Parse(entry.name)));
          if (!inside) return Errorf("open %s: %w", shown, inside.error());
          struct stat held {};
          if (::fstat(inside->fd(), &held) != 0) return SysError("inspect", shown, errno);
          std::vector<TakenBack> emptied;
          QB_CHECK(emptyUnlessOwn(at, entry.name, shown, emptied, true));
          if (emptied.empty()) continue;
          QB_CHECK(count(rel, held));
          if (acting) QB_CHECK(emptyUnlessOwn(at, entry.name, shown, emptied));
          note(group ? group : local, at.name(), shown, held);
          continue;
        }
        if (rule.whole && below.empty()) {
          Result<fs::Dir> inside = at.OpenDir(QB_TRY(fs::RelPath::Parse(entry.name)));
          if (!inside) return Errorf("open %s: %w", shown, inside.error());
          if (!QB_TRY(changedOnlyByTheService(inside->fd(), shown)) || QB_TRY(handsDownToOthers(inside->fd(), shown))) {
            QB_CHECK(walkIn(*inside, rel, true, group, &local, at.name()));
          }
          continue;
        }
        if (!deep) {
          if (rule.closed && below.empty() &&
              std::find(rule.folders.begin(), rule.folders.end(), entry.name) == rule.folders.end()) {
            QB_CHECK(judgeUnknownFolder(at, entry.name, shown));
          }
          continue;
        }
        if (matchesAny(rule.elsewhere, rel)) continue;
        Result<fs::Dir> inside = at.OpenDir(QB_TRY(fs::RelPath::Parse(entry.name)));
        if (!inside) return Errorf("open %s: %w", shown, inside.error());
        QB_CHECK(walkIn(*inside, rel, true, group, &local, at.name()));
        continue;
      }
      // One name in a held folder, the final link never followed: the
      // object behind the name, whatever kind it is.
      PathHandle h(::openat(at.fd(), entry.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (h.fd() < 0) {
        if (errno == ENOENT) continue;  // gone meanwhile
        return SysError("open", shown, errno);
      }
      struct stat held {};
      if (::fstat(h.fd(), &held) != 0) return SysError("inspect", shown, errno);
      // A copy of the service's own that a stopped take-back left half
      // made under its temporary name goes before anything is judged: the
      // room it holds is the next copy's.
      if (!acting && isCopyName(entry.name) && held.st_uid == self && S_ISREG(held.st_mode) && held.st_nlink == 1) {
        if (::unlinkat(at.fd(), entry.name.c_str(), 0) != 0 && errno != ENOENT) {
          return SysError("take back: remove the copy left of", shown, errno);
        }
        continue;
      }
      if (QB_TRY(one(h.fd(), shown, at.fd(), entry.name, rel))) note(group ? group : local, at.name(), shown, held);
    }
    return {};
  };
  return walkIn(dir, "", recursive, std::nullopt, nullptr, {});
}

Error TakeBackRun::state::roomFor(const std::vector<const plannedCopy*>& onIt, const room& r) {
  // Bytes: each file's data counted whole (a clone's too, as where the
  // data cannot be shared), a block more for each file, and the reserve
  // left free.
  std::uint64_t need = 0;
  for (const plannedCopy* c : onIt) need += (c->data + r.block - 1) / r.block * r.block + r.block;
  if (need + r.reserve > r.left) {
    std::vector<const plannedCopy*> largestFirst = onIt;
    std::stable_sort(largestFirst.begin(), largestFirst.end(),
                     [](const plannedCopy* a, const plannedCopy* b) { return a->data > b->data; });
    const plannedCopy& largest = *largestFirst.front();
    std::string why = "holds " + std::to_string(largest.data) + " bytes of data";
    if (onIt.size() > 1) {
      why += "; with the copies of the " + std::to_string(onIt.size() - 1) +
             " other files of other accounts this start takes back onto its file system, " + std::to_string(need) +
             " bytes are to be written (each file's data counted whole, as where the file system cannot share it)";
    }
    why += ", which with the " + std::to_string(r.reserve) + " bytes the service keeps free there is more than the " +
           std::to_string(r.left) + " bytes left on its file system";
    // The eight largest are named; the next start names those that still
    // do not fit.
    std::string pattern = "rm --";
    std::vector<std::string> named;
    for (std::size_t i = 0; i < largestFirst.size() && i < 8; ++i) {
      pattern += " {}";
      named.push_back(largestFirst[i]->shown);
    }
    std::string command = strings::CommandInMessage(strings::ShellCommand(pattern, named));
    if (onIt.size() > 8) command += " (the " + std::to_string(onIt.size() - 8) + " smaller ones are not named here)";
    return Errorf("%s belongs to %s and %s: %w; remove what of %s the service need not keep%s %s, or move %s out of "
                  "the service's folders, or make room on that file system, and start the service again",
                  shownName(largest.shown), ownerName(largest.owner), why, ErrNotTakenBack,
                  onIt.size() > 1 ? "them" : "it", onIt.size() > 1 ? ", the largest first" : "", command,
                  onIt.size() > 1 ? "them" : "it");
  }
  // Inodes: a copy whose file another process holds open costs one for
  // good, the others one while they are made, at most a batch at once.
  if (r.files == 0) return {};
  std::uint64_t held = 0;
  std::map<std::string, std::uint64_t> counts;
  const plannedCopy* first = nullptr;
  for (const plannedCopy* c : onIt) {
    if (!c->held) continue;
    ++held;
    ++counts[c->group];
    if (first == nullptr) first = c;
  }
  const std::uint64_t inodes = held + (onIt.size() > held ? 1 : 0);
  if (inodes + r.inodeReserve <= r.inodesLeft) {
    // The room beside them is the batch's: its copies' inodes live until
    // they take their names.
    batchSize = std::min(batchSize, std::max<std::uint64_t>(1, r.inodesLeft - r.inodeReserve - held));
    return {};
  }
  std::string why = std::to_string(onIt.size()) + " files of other accounts this start takes back onto one file " +
                    "system need " + std::to_string(inodes) + " inodes for their copies";
  if (held > 0) {
    why += " (" + std::to_string(held) + " of them, " + shownName(first->shown) + " of " +
           ownerName(first->owner) + " the first, are held open by other processes, so that each copy's inode is "
           "spent while the file it replaces lives on)";
  }
  why += ", which with the " + std::to_string(r.inodeReserve) + " inodes the service keeps free there is more than "
         "the " + std::to_string(r.inodesLeft) + " inodes left on its file system";
  std::string remedy;
  if (held > 0) {
    const std::optional<std::string> fuser = strings::ShellCommand("fuser -v -- {}", {first->shown});
    remedy = "end the processes that hold them" + (fuser ? " (" + *fuser + " names one)" : std::string()) + ", or ";
    remedy += mostNumerous(folders[first->folder].dir, counts);
  } else {
    remedy = "make room on that file system, or remove what of them the service need not keep";
  }
  return Errorf("%s: %w; %s, and start the service again", why, ErrNotTakenBack, remedy);
}

Error TakeBackRun::state::makeCopies() {
  // A batch of copies is made under their temporary names, made durable by
  // one flush of each file system, and only then given their names: a
  // crash leaves each name with the file it had or with its durable copy,
  // and the copies' inodes at once stay bounded by the batch.
  struct inFlight {
    const plannedCopy* copy;
    std::shared_ptr<fs::Dir> parent;
    std::string name;
  };
  std::vector<inFlight> batch;
  std::uint64_t made = 0;
  std::map<std::uint64_t, std::shared_ptr<fs::Dir>> flushAt;
  std::shared_ptr<fs::Dir> lastParent;
  std::string lastParentRel;
  std::size_t lastFolder = static_cast<std::size_t>(-1);
  auto dropBatch = [&] {
    for (const inFlight& m : batch) (void)::unlinkat(m.parent->fd(), copyName(m.name).c_str(), 0);
    batch.clear();
  };
  auto flush = [&]() -> Error {
    for (const auto& [device, at] : flushAt) {
      if (::syncfs(at->fd()) != 0) return SysError("take back: flush the copies in", at->name(), errno);
    }
    return {};
  };
  auto place = [&]() -> Error {
    if (Error err = flush()) {
      dropBatch();
      return err;
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const inFlight& m = batch[i];
      if (Error err = placeCopy(m.parent->fd(), m.name, m.copy->shown, m.copy->device, m.copy->inode)) {
        batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(i + 1));
        dropBatch();
        return err;
      }
    }
    batch.clear();
    return {};
  };
  for (const plannedCopy& c : copies) {
    // The folders below the one added were made the service's own when
    // they were walked: nothing of another account's lies on the way.
    const std::size_t slash = c.rel.rfind('/');
    const std::string parentRel = slash == std::string::npos ? std::string() : c.rel.substr(0, slash);
    if (!lastParent || lastFolder != c.folder || lastParentRel != parentRel) {
      Result<fs::Dir> parent = parentRel.empty()
                                   ? folders[c.folder].dir.Clone()
                                   : folders[c.folder].dir.OpenDir(QB_TRY(fs::RelPath::Parse(parentRel)));
      if (!parent) {
        dropBatch();
        return Errorf("take back %s: %w", c.shown, parent.error());
      }
      lastParent = std::make_shared<fs::Dir>(std::move(*parent));
      lastParentRel = parentRel;
      lastFolder = c.folder;
    }
    const std::string name = slash == std::string::npos ? c.rel : c.rel.substr(slash + 1);
    // The room judged is the room left while nothing else spends it: a
    // writer that filled it meanwhile stops the take-back at the reserve.
    const room& r = std::find_if(rooms.begin(), rooms.end(), [&](const auto& x) { return x.first == c.fileSystem; })
                        ->second;
    // Looked at again for every large copy and every 64 small ones: the
    // reserves are left a half of them to spare.
    struct statvfs vfs {};
    const bool look = c.data >= (std::uint64_t{1} << 20) || made % 64 == 0;
    ++made;
    if (look && ::fstatvfs(lastParent->fd(), &vfs) != 0) {
      dropBatch();
      return SysError("take back: inspect the file system of", c.shown, errno);
    }
    if (look && (static_cast<std::uint64_t>(vfs.f_bavail) * r.block < r.reserve / 2 + c.data ||
                 (r.files != 0 && static_cast<std::uint64_t>(vfs.f_favail) < r.inodeReserve / 2 + 64))) {
      dropBatch();
      return Errorf("take back %s: the room its file system had when the take-back was judged is spent (%d bytes "
                    "and %d inodes left): %w",
                    shownName(c.shown),
                    static_cast<long long>(vfs.f_bavail) * static_cast<long long>(r.block),
                    static_cast<long long>(vfs.f_favail), ErrNotTakenBack);
    }
    if (Error err = makeCopy(lastParent->fd(), name, c.shown, c.device, c.inode, static_cast<off_t>(c.size), c.data)) {
      dropBatch();
      return err;
    }
    batch.push_back({&c, lastParent, name});
    flushAt.emplace(c.fileSystem, lastParent);
    if (batch.size() >= batchSize) QB_CHECK(place());
  }
  QB_CHECK(place());
  // The names the copies took, and every folder made the service's own.
  if (taken.empty()) return {};
  for (const added& a : folders) {
    struct stat st {};
    if (::fstat(a.dir.fd(), &st) != 0) return SysError("inspect", a.dir.name(), errno);
    if (!flushAt.contains(static_cast<std::uint64_t>(st.st_dev))) {
      flushAt.emplace(static_cast<std::uint64_t>(st.st_dev), std::make_shared<fs::Dir>(QB_TRY(a.dir.Clone())));
    }
  }
  return flush();
}

Result<std::vector<TakenBack>> TakeBackRun::Finish() {
  // Every copy is judged with the others on its file system before the
  // first change.
  for (const auto& [fileSystem, r] : s_->rooms) {
    std::vector<const state::plannedCopy*> onIt;
    for (const state::plannedCopy& c : s_->copies) {
      if (c.fileSystem == fileSystem) onIt.push_back(&c);
    }
    QB_CHECK(s_->roomFor(onIt, r));
  }
  // Past the judgement every failure stops a take-back that has begun.
  auto stopped = [](const Error& err) {
    return Errorf("%w: %w; what it made the service's own stays so, the rest is as it was: mend what the error names "
                  "and start the service again, which judges what is left",
                  ErrTakeBackStopped, err);
  };
  for (std::size_t i = 0; i < s_->folders.size(); ++i) {
    if (Error err = s_->walk(i, true)) return Fail(stopped(err));
  }
  if (Error err = s_->makeCopies()) return Fail(stopped(err));
  return std::move(s_->taken);
}

namespace {

// Who the access list of type (access or default) of the object behind
// proc lets write besides its owner, each as the list writes it ("user:1000",
// "default:group::"); where the file system keeps no access lists, the
// group and others of the mode st holds. The mask is left out: what it
// holds back today a later grant lets through. The named entries owner
// opens the folder to are let through.
Result<std::vector<std::string>> writersIn(const std::string& proc, const struct stat& st, acl_type_t type,
                                           const std::string& shown, const FolderOwner& owner) {
  detail::aclHolder acl{acl_get_file(proc.c_str(), type)};
  if (acl.acl == nullptr) {
    if (!noAcl(errno)) return Fail(SysError("read the access list of", shown, errno));
    std::vector<std::string> writers;
    if (type == ACL_TYPE_ACCESS && (st.st_mode & S_IWGRP) != 0) writers.push_back("group::");
    if (type == ACL_TYPE_ACCESS && (st.st_mode & S_IWOTH) != 0) writers.push_back("other::");
    return writers;
  }
  const std::string kind = type == ACL_TYPE_DEFAULT ? "default:" : "";
  std::vector<std::string> writers;
  acl_entry_t entry = nullptr;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl.acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    acl_permset_t perms;
    if (acl_get_tag_type(entry, &tag) != 0 || acl_get_permset(entry, &perms) != 0) {
      return Fail(SysError("read the access list of", shown, errno));
    }
    if (tag == ACL_USER_OBJ || tag == ACL_MASK || acl_get_perm(perms, ACL_WRITE) != 1) continue;
    if (tag == ACL_GROUP_OBJ || tag == ACL_OTHER) {
      writers.push_back(kind + (tag == ACL_OTHER ? "other::" : "group::"));
      continue;
    }
    void* qualifier = acl_get_qualifier(entry);
    if (qualifier == nullptr) return Fail(SysError("read the access list of", shown, errno));
    const id_t id = *static_cast<id_t*>(qualifier);
    acl_free(qualifier);
    if (tag == ACL_GROUP && owner.open_group && id == *owner.open_group) continue;
    if (tag == ACL_USER && owner.open_user && id == *owner.open_user) continue;
    writers.push_back(kind + (tag == ACL_USER ? "user:" : "group:") + std::to_string(id));
  }
  return writers;
}

}  // namespace

Error CheckOwnFolderAt(int fd, std::string_view what, const std::string& shown, const FolderOwner& owner) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Errorf("inspect %s: %w", what, SysError("inspect", shown, errno));
  const Error& refused = owner.caller ? ErrNotCallerFolder : ErrNotOwnFolder;
  if (!S_ISDIR(st.st_mode)) return Errorf("%s %s is not a folder: %w", what, shown, refused);
  const uid_t self = owner.caller ? *owner.caller : ::geteuid();
  std::vector<std::string> why;
  if (st.st_uid != self) {
    why.push_back("it belongs to " + ownerName(st.st_uid) + ", not to " + (owner.caller ? "the caller's" : "the service's") +
                  " uid " + std::to_string(self));
  }
  // The access list holds the mode's group and others too (the group bits
  // of the mode are its mask once it names an account).
  const std::string proc = fs::DescriptorPath(fd);
  std::vector<std::string> writers = QB_TRY(writersIn(proc, st, ACL_TYPE_ACCESS, shown, owner));
  const std::vector<std::string> handed = QB_TRY(writersIn(proc, st, ACL_TYPE_DEFAULT, shown, owner));
  writers.insert(writers.end(), handed.begin(), handed.end());
  std::string listed;
  for (const std::string& w : writers) listed += (listed.empty() ? "" : ", ") + w;
  if (!writers.empty()) why.push_back("its access list lets other accounts write in it (" + listed + ")");
  if (why.empty()) return {};
  std::string reasons;
  for (const std::string& w : why) reasons += (reasons.empty() ? "" : "; ") + w;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  if (owner.caller) {
    // Another account's folder is never made the caller's on its word; one
    // of the caller's own is closed by the caller itself.
    if (st.st_uid != self) {
      return Errorf("%s %s (mode %s): %s: %w; choose a folder of the caller's own", what, shownName(shown),
                    std::string(mode), reasons, refused);
    }
    return Errorf("%s %s (mode %s): %s: %w; close it to other accounts %s and try again", what, shownName(shown),
                  std::string(mode), reasons, refused,
                  commandFor("setfacl -b -- {} && chmod go-w -- {}", {shown, shown}));
  }
  // The access list goes before the mode: removing it hands the group
  // bits back to the owning group's entry, which chmod then closes.
  return Errorf("%s %s (mode %s): %s: %w; make it the service's own %s and try again", what, shownName(shown),
                std::string(mode), reasons, refused,
                commandFor("chown " + std::to_string(self) + ":" + std::to_string(::getegid()) +
                               " -- {} && setfacl -b -- {} && chmod go-w -- {}",
                           {shown, shown, shown}));
}

Error CheckOwnFolder(const fs::Dir& dir, std::string_view what) { return CheckOwnFolderAt(dir.fd(), what, dir.name()); }

Result<fs::Dir> OpenOwnFolder(const fs::Dir& parent, const fs::RelPath& name, std::string_view what) {
  if (Error err = parent.Mkdir(name, kProtectedFolderMode); err && !Is(err, fs::ErrExists)) {
    return Fail(Errorf("create %s: %w", what, err));
  }
  Result<fs::Dir> dir = parent.OpenDir(name);
  if (!dir) return Fail(Errorf("open %s: %w", what, dir.error()));
  QB_CHECK(CheckOwnFolder(*dir, what));
  if (Error err = ProtectOpenFolder(dir->fd(), dir->name())) return Fail(Errorf("protect %s: %w", what, err));
  return dir;
}

Result<PathProtection> InspectProtection(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(SysError("inspect", path, errno));
  PathProtection p;
  p.mode = st.st_mode & 07777;
  p.uid = st.st_uid;
  p.is_folder = S_ISDIR(st.st_mode);
  if (p.is_folder || S_ISREG(st.st_mode)) {
    for (const char* name : {kAclAccess, kAclDefault}) {
      ssize_t n = ::lgetxattr(path.c_str(), name, nullptr, 0);
      if (n >= 0) {
        p.has_extended_acl = true;
      } else if (!noAcl(errno)) {
        return Fail(SysError("inspect ACL of", path, errno));
      }
    }
  }
  return p;
}

}  // namespace qb::platform
