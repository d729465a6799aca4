#include <acl/libacl.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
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
// object behind fd (O_PATH or open), named path in messages.
Error protectHandle(int fd, const std::string& proc, const std::string& path) {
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
  if (st.st_uid != uid) {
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

// What a copy of the file held at fd (named name in the folder held at
// dir, already the service's own, so no other account renames in it)
// would write: only a file the rule names (by rel, its path below the
// folder taken back) and bounds, up to the size judged, its holes left
// out. The copy of a sparse or huge file would otherwise fill the file
// system every service of the machine writes to.
struct judgedCopy {
  off_t size = 0;
  std::uint64_t data = 0;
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
  judgedCopy judged{.size = std::min(opened.st_size, held.st_size)};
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

// The file named name in the folder held at dir, judged before with the
// rest of its take-back (still the file of that device and inode, up to
// size and with no more data than judged), replaced by a copy of the
// service's own made beside it and renamed over it: whatever descriptor
// another account still holds names the old file, which no name leads to
// any longer, and what it writes there reaches nothing the service reads.
Error makeOwnCopy(int dir, const std::string& name, const std::string& shown, std::uint64_t device,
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
  const std::string temporary = "." + name + ".taken-back";
  (void)::unlinkat(dir, temporary.c_str(), 0);
  const int made = ::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            kProtectedFileMode);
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
  if (::fsync(made) != 0) return fail("take back: flush the copy of", errno);
  // The name must still lead to the file copied.
  struct stat named {};
  if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != opened.st_dev ||
      named.st_ino != opened.st_ino) {
    (void)::unlinkat(dir, temporary.c_str(), 0);
    return Errorf("take back %s: it changed while it was copied: %w", shown, ErrNotProtectable);
  }
  if (::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) return fail("take back: replace", errno);
  if (::fsync(dir) != 0) return SysError("take back: flush the folder of", shown, errno);
  return {};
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
                     std::vector<TakenBack>& taken) {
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
  QB_CHECK(emptyFolder(*inside, shown));
  QB_CHECK(protectHandle(inside->fd(), fs::DescriptorPath(inside->fd()), shown));
  QB_CHECK(emptyFolder(*inside, shown));
  taken.push_back(*other);
  return {};
}

}  // namespace

Result<std::vector<TakenBack>> TakeBack(const fs::Dir& dir, bool recursive, const TakeBackRule& rule) {
  TakeBackRun run;
  QB_CHECK(run.Add(dir, recursive, rule));
  return run.Finish();
}

Error TakeBackRun::Add(const fs::Dir& dir, bool recursive, const TakeBackRule& rule) {
  const std::size_t folder = folders_.size();
  folders_.push_back(QB_TRY(dir.Clone()));
  std::uint64_t copies = 0;
  const uid_t self = ::geteuid();
  // The copy of the file held at fd, named in in the folder held at parent
  // (rel below the folder added), judged and kept for Finish.
  auto plan = [&](int fd, const std::string& shown, int parent, const std::string& in, const std::string& rel,
                  const struct stat& st) -> Error {
    if (++copies > rule.max_files) {
      return notTakenBack(shown, st.st_uid,
                          "is one file more than the " + std::to_string(rule.max_files) +
                              " the service ever keeps in " + dir.name());
    }
    const judgedCopy judged = QB_TRY(judgeCopy(parent, fd, in, shown, rel, rule));
    struct stat where {};
    if (::fstat(parent, &where) != 0) return SysError("inspect the folder of", shown, errno);
    const auto fileSystem = static_cast<std::uint64_t>(where.st_dev);
    if (std::none_of(rooms_.begin(), rooms_.end(), [&](const auto& r) { return r.first == fileSystem; })) {
      struct statvfs vfs {};
      if (::fstatvfs(parent, &vfs) != 0) return SysError("take back: inspect the file system of", shown, errno);
      const std::uint64_t block = std::max<std::uint64_t>(vfs.f_frsize, 1);
      rooms_.push_back({fileSystem, room{.left = static_cast<std::uint64_t>(vfs.f_bavail) * block,
                                         .reserve = std::min(kTakeBackReserveBytes,
                                                             static_cast<std::uint64_t>(vfs.f_blocks) * block / 20),
                                         .block = block}});
    }
    copies_.push_back({.folder = folder,
                       .rel = rel,
                       .shown = shown,
                       .device = static_cast<std::uint64_t>(st.st_dev),
                       .inode = static_cast<std::uint64_t>(st.st_ino),
                       .size = static_cast<std::uint64_t>(judged.size),
                       .data = judged.data,
                       .owner = static_cast<std::uint32_t>(st.st_uid),
                       .fileSystem = fileSystem});
    return {};
  };
  // Judges and protects the object held at fd, named shown.
  // in names the object held at fd inside the folder held at parent (none
  // for the folder the walk starts at).
  // rel names it below the folder the walk starts at.
  auto one = [&](int fd, const std::string& shown, int parent = -1, const std::string& in = {},
                 const std::string& rel = {}) -> Error {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return SysError("inspect", shown, errno);
    const bool foreign = st.st_uid != self;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
      if (!foreign) return {};  // the service's own link or socket: not for this rule
      return Errorf("%s belongs to %s and is neither a folder nor a regular file: %w; remove it %s and start the "
                    "service again",
                    shownName(shown), ownerName(st.st_uid), ErrNotProtectable, commandFor("rm -- {}", {shown}));
    }
    if (S_ISDIR(st.st_mode) ? QB_TRY(changedOnlyByTheService(fd, shown)) : !foreign && (st.st_mode & 022) == 0) {
      return {};
    }
    // A file another account owned or could write may still be open in a
    // process of that account: a change of owner and mode would leave that
    // descriptor writing into what the service reads. The service's own
    // copy takes the name instead, made in Finish. A second name is
    // refused below, as the other names would keep the account's file.
    if (S_ISREG(st.st_mode) && parent >= 0 && st.st_nlink == 1) {
      QB_CHECK(plan(fd, shown, parent, in, rel, st));
    } else {
      QB_CHECK(protectHandle(fd, fs::DescriptorPath(fd), shown));
    }
    taken_.push_back({shown, static_cast<std::uint32_t>(st.st_uid), static_cast<std::uint32_t>(st.st_mode & 07777)});
    return {};
  };
  // below is the folder's path below the one the walk starts at ("" for
  // that one); deep, whether its folders are walked too.
  std::function<Error(const fs::Dir&, const std::string&, bool)> walk = [&](const fs::Dir& folder,
                                                                            const std::string& below,
                                                                            bool deep) -> Error {
    // A chain of folders another account made as deep as it liked would
    // spend the walk's stack: refused before anything in it is changed.
    if (!below.empty() && std::count(below.begin(), below.end(), '/') >= kTakeBackDepth) {
      struct stat st {};
      if (::fstat(folder.fd(), &st) != 0) return SysError("inspect", folder.name(), errno);
      return Errorf("%s belongs to %s and lies more than %d folders below %s, deeper than any folder the service keeps "
                    "there: %w; remove it %s, or move it out of the service's folders, and start the service again",
                    shownName(folder.name()), ownerName(st.st_uid), kTakeBackDepth, shownName(dir.name()),
                    ErrNotTakenBack, commandFor("rm -r -- {}", {folder.name()}));
    }
    QB_CHECK(one(folder.fd(), folder.name()));
    std::vector<fs::DirEntry> entries = QB_TRY(folder.ReadDir());
    for (const fs::DirEntry& entry : entries) {
      const std::string shown = folder.name() + "/" + entry.name;
      const std::string rel = below.empty() ? entry.name : below + "/" + entry.name;
      if (entry.type == fs::FileType::Directory) {
        if (rule.emptied && below.empty()) {
          QB_CHECK(emptyUnlessOwn(folder, entry.name, shown, taken_));
          continue;
        }
        if (rule.whole && below.empty()) {
          Result<fs::Dir> inside = folder.OpenDir(QB_TRY(fs::RelPath::Parse(entry.name)));
          if (!inside) return Errorf("open %s: %w", shown, inside.error());
          if (!QB_TRY(changedOnlyByTheService(inside->fd(), shown))) QB_CHECK(walk(*inside, rel, true));
          continue;
        }
        if (!deep) {
          if (rule.closed && below.empty() &&
              std::find(rule.folders.begin(), rule.folders.end(), entry.name) == rule.folders.end()) {
            QB_CHECK(judgeUnknownFolder(folder, entry.name, shown));
          }
          continue;
        }
        if (matchesAny(rule.elsewhere, rel)) continue;
        Result<fs::Dir> inside = folder.OpenDir(QB_TRY(fs::RelPath::Parse(entry.name)));
        if (!inside) return Errorf("open %s: %w", shown, inside.error());
        QB_CHECK(walk(*inside, rel, true));
        continue;
      }
      // One name in a held folder, the final link never followed: the
      // object behind the name, whatever kind it is.
      PathHandle h(::openat(folder.fd(), entry.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (h.fd() < 0) {
        if (errno == ENOENT) continue;  // gone meanwhile
        return SysError("open", shown, errno);
      }
      QB_CHECK(one(h.fd(), shown, folder.fd(), entry.name, rel));
    }
    return {};
  };
  return walk(dir, "", recursive);
}

Result<std::vector<TakenBack>> TakeBackRun::Finish() {
  // Every copy is judged with the others on its file system before the
  // first is made: its data counted whole (a clone's too, as where the
  // data cannot be shared), a block more for each file, and the reserve
  // left free.
  for (const auto& [fileSystem, r] : rooms_) {
    std::vector<const plannedCopy*> onIt;
    std::uint64_t need = 0;
    for (const plannedCopy& c : copies_) {
      if (c.fileSystem != fileSystem) continue;
      onIt.push_back(&c);
      need += (c.data + r.block - 1) / r.block * r.block + r.block;
    }
    if (need + r.reserve <= r.left) continue;
    std::stable_sort(onIt.begin(), onIt.end(),
                     [](const plannedCopy* a, const plannedCopy* b) { return a->data > b->data; });
    const plannedCopy& largest = *onIt.front();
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
    for (std::size_t i = 0; i < onIt.size() && i < 8; ++i) {
      pattern += " {}";
      named.push_back(onIt[i]->shown);
    }
    std::string command = strings::CommandInMessage(strings::ShellCommand(pattern, named));
    if (onIt.size() > 8) command += " (the " + std::to_string(onIt.size() - 8) + " smaller ones are not named here)";
    return Fail(Errorf("%s belongs to %s and %s: %w; remove what of %s the service need not keep%s %s, or move %s out "
                       "of the service's folders, or make room on that file system, and start the service again",
                       shownName(largest.shown), ownerName(largest.owner), why, ErrNotTakenBack,
                       onIt.size() > 1 ? "them" : "it", onIt.size() > 1 ? ", the largest first" : "", command,
                       onIt.size() > 1 ? "them" : "it"));
  }
  for (const plannedCopy& c : copies_) {
    // The folders below the one added were made the service's own when
    // they were walked: nothing of another account's lies on the way.
    const std::size_t slash = c.rel.rfind('/');
    Result<fs::Dir> parent = slash == std::string::npos
                                 ? folders_[c.folder].Clone()
                                 : folders_[c.folder].OpenDir(QB_TRY(fs::RelPath::Parse(c.rel.substr(0, slash))));
    if (!parent) return Fail(Errorf("take back %s: %w", c.shown, parent.error()));
    const std::string name = slash == std::string::npos ? c.rel : c.rel.substr(slash + 1);
    QB_CHECK(makeOwnCopy(parent->fd(), name, c.shown, c.device, c.inode, static_cast<off_t>(c.size), c.data));
  }
  return std::move(taken_);
}

namespace {

// Who the access list of type (access or default) of the object behind
// proc lets write besides its owner, each as the list writes it ("user:1000",
// "default:group::"); where the file system keeps no access lists, the
// group and others of the mode st holds. The mask is left out: what it
// holds back today a later grant lets through. open_to's named group
// entries are let through.
Result<std::vector<std::string>> writersIn(const std::string& proc, const struct stat& st, acl_type_t type,
                                           const std::string& shown, std::optional<std::uint32_t> open_to) {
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
    if (tag == ACL_GROUP && open_to && id == *open_to) continue;
    writers.push_back(kind + (tag == ACL_USER ? "user:" : "group:") + std::to_string(id));
  }
  return writers;
}

}  // namespace

Error CheckOwnFolderAt(int fd, std::string_view what, const std::string& shown, std::optional<std::uint32_t> open_to) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Errorf("inspect %s: %w", what, SysError("inspect", shown, errno));
  if (!S_ISDIR(st.st_mode)) return Errorf("%s %s is not a folder: %w", what, shown, ErrNotOwnFolder);
  const uid_t self = ::geteuid();
  std::vector<std::string> why;
  if (st.st_uid != self) {
    why.push_back("it belongs to " + ownerName(st.st_uid) + ", not to the service's uid " + std::to_string(self));
  }
  // The access list holds the mode's group and others too (the group bits
  // of the mode are its mask once it names an account).
  const std::string proc = fs::DescriptorPath(fd);
  std::vector<std::string> writers = QB_TRY(writersIn(proc, st, ACL_TYPE_ACCESS, shown, open_to));
  const std::vector<std::string> handed = QB_TRY(writersIn(proc, st, ACL_TYPE_DEFAULT, shown, open_to));
  writers.insert(writers.end(), handed.begin(), handed.end());
  std::string listed;
  for (const std::string& w : writers) listed += (listed.empty() ? "" : ", ") + w;
  if (!writers.empty()) why.push_back("its access list lets other accounts write in it (" + listed + ")");
  if (why.empty()) return {};
  std::string reasons;
  for (const std::string& w : why) reasons += (reasons.empty() ? "" : "; ") + w;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  // The access list goes before the mode: removing it hands the group
  // bits back to the owning group's entry, which chmod then closes.
  return Errorf("%s %s (mode %s): %s: %w; make it the service's own %s and try again", what, shownName(shown),
                std::string(mode), reasons, ErrNotOwnFolder,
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
