// File access beneath held directory handles. A Dir is an open directory; every
// operation names its target by a RelPath relative to it and resolves that path
// without following a symbolic link in any component, so an account that can
// write inside the tree cannot redirect the service's reads or writes outside
// it by swapping a directory for a link.
//
//   Dir root = QB_TRY(Dir::Open("/var/lib/quillbrook"));
//   Dir conf = QB_TRY(root.MkdirAll(RelPath::MustParse("instances/a/config"), 0700));
//   QB_CHECK(conf.WriteFile(RelPath::MustParse("server.ini"), text));   // atomic
//   auto data = conf.ReadFile(RelPath::MustParse("server.ini"), 1 << 20);
//
// Errors carry a PathError payload (operation, path, errno) and match the
// sentinels below through Is.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/fs/rel_path.h"
#include "base/time/time.h"

namespace qb::fs {

inline const Error ErrNotFound = Error::New("file does not exist");
inline const Error ErrExists = Error::New("file already exists");
// A component of the path (or the target itself) is a symbolic link.
inline const Error ErrIsLink = Error::New("symbolic link in path");
// The path is malformed or would leave the directory it is relative to.
inline const Error ErrUnsafePath = Error::New("unsafe path");
// A read would pass the caller's size cap.
inline const Error ErrTooLarge = Error::New("file too large");
inline const Error ErrNotDir = Error::New("not a directory");
inline const Error ErrIsDir = Error::New("is a directory");
inline const Error ErrNotRegular = Error::New("not a regular file");
inline const Error ErrNotEmpty = Error::New("directory not empty");
inline const Error ErrPermission = Error::New("permission denied");
// Returned by a walk callback for a directory: do not descend into it.
inline const Error ErrSkipDir = Error::New("skip this directory");

// The payload of every error of this module: what was attempted, on which
// path (as the service named it), and the errno (0 when no call failed).
struct PathError {
  std::string op;
  std::string path;
  int code = 0;
};

// Whether the error says nothing stands at the name: ErrNotFound, or a
// call of this module that failed with ENOENT.
inline bool IsNotFound(const Error& err) {
  const PathError* failed = As<PathError>(err);
  return Is(err, ErrNotFound) || (failed != nullptr && failed->code == ENOENT);
}

enum class FileType { Regular, Directory, Symlink, Other };

// A file's identity on this machine: two handles with equal identities refer
// to the same file, whatever names lead to it.
struct FileID {
  uint64_t dev = 0;
  uint64_t ino = 0;
  friend bool operator==(const FileID&, const FileID&) = default;
};

struct FileInfo {
  FileType type = FileType::Other;
  FileID id;
  uint64_t size = 0;
  uint64_t links = 0;  // hard link count
  uint32_t mode = 0;   // permission bits (07777)
  uint32_t uid = 0;
  uint32_t gid = 0;
  Time mtime;
  Time ctime;
};

inline bool SameFile(const FileInfo& a, const FileInfo& b) { return a.id == b.id; }

// Space of the file system holding a directory, in bytes.
struct SpaceInfo {
  uint64_t total = 0;
  uint64_t free = 0;       // free blocks, including those reserved for root
  uint64_t available = 0;  // what an unprivileged writer may use
};

enum class Access { Read, Write, ReadWrite };
enum class RenameMode { Replace, NoReplace };

struct WriteOptions {
  uint32_t mode = 0600;     // applied exactly, not masked by the umask
  bool no_replace = false;  // fail with ErrExists instead of replacing a file
};

// Prefix of the staging files of atomic writes; what a crash leaves behind
// carries it, so a cleaner can recognise leftovers.
inline constexpr std::string_view kTempPrefix = ".qb-tmp-";

// How a path beneath a directory handle is looked up. Either way no symbolic
// link is followed in any component, the last included, and the lookup never
// leaves the handle.
enum class Resolution {
  // openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS in one call; on a
  // kernel without openat2 (found out once per process), the walk.
  Kernel,
  // One component at a time relative to the last, each with O_NOFOLLOW: the
  // lookup of kernels without openat2, chosen explicitly where a caller (a
  // test) needs that lookup on any kernel.
  Walk,
};

struct BeneathOptions {
  Resolution resolution = Resolution::Kernel;
  // Also refuses a path that crosses onto another mounted file system.
  bool same_file_system = false;
};

// Opens path beneath dirfd. O_CLOEXEC is added. Returns the descriptor or
// -errno: -ELOOP for a link, -EXDEV for an escape (or, with
// same_file_system, for a mount point on the way).
int OpenBeneath(int dirfd, const RelPath& path, int flags, mode_t mode = 0, BeneathOptions options = {});

// "/proc/self/fd/<fd>": the kernel's name, in this process, for the object
// the descriptor holds (an O_PATH one included), for the calls that take
// only a path (ACLs by name, libraries that open what they are named). It
// reaches that object whatever its own name leads to now; a path joined
// below it is looked up from there as any path is.
std::string DescriptorPath(int fd);

// What CutTornEnd took off the end of a file of lines.
struct TornEnd {
  int64_t cut = 0;       // bytes cut
  int64_t nulBytes = 0;  // of them, the run of NUL bytes at the very end
};

// Cuts the file of lines held open for writing as fd back to the end of its
// last whole line. A power cut can leave such a file's size ahead of its
// data (the size reached the disk, the block did not): the end then reads
// as NUL bytes, often after half a line. Both are cut, so the next line
// written starts a line of its own. Nothing is cut when the end cannot be
// read; name is for the error only.
Result<TornEnd> CutTornEnd(int fd, std::string_view name);

// An open file. Movable, closed on destruction (use Close to see its error).
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& name() const { return name_; }

  // Reads at the current offset; 0 at the end of the file.
  Result<size_t> Read(std::span<char> buf);
  // The rest of the file. More than `max` bytes fails with ErrTooLarge.
  Result<std::string> ReadAll(uint64_t max);
  // Writes all of `data`.
  Error Write(std::string_view data);
  Error Sync();
  Result<FileInfo> Info() const;
  Error Close();

 private:
  friend class Dir;
  friend class AtomicFile;
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  int fd_ = -1;
  std::string name_;
};

class AtomicFile;

struct DirEntry {
  std::string name;
  FileType type = FileType::Other;  // a link is reported as Symlink, never as its target
};

struct WalkEntry {
  RelPath path;  // relative to the directory walked
  FileType type = FileType::Other;
};
using WalkFunc = std::function<Error(const WalkEntry&)>;
// A walk's callback that also gets the entry's status, not following a link.
using WalkInfoFunc = std::function<Error(const WalkEntry&, const FileInfo&)>;

// An open directory. Const methods may be called from several threads at once.
class Dir {
 public:
  Dir() = default;
  Dir(Dir&& other) noexcept;
  Dir& operator=(Dir&& other) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir();

  // Opens a directory by a path the service itself configured. Links in its
  // ancestors are followed (they belong to the system's layout); the last
  // component must not be a link (ErrIsLink).
  // Every lookup beneath the directory, and beneath those opened from it,
  // takes the resolution given.
  static Result<Dir> Open(const std::string& path, Resolution resolution = Resolution::Kernel);
  // Takes ownership of an open directory descriptor; `name` is for messages.
  static Dir FromFd(int fd, std::string name) { return Dir(fd, std::move(name)); }

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The path this handle was opened as, for messages.
  const std::string& name() const { return name_; }
  Result<Dir> Clone() const;

  Result<Dir> OpenDir(const RelPath& path) const;
  // Opens an existing regular file (ErrNotRegular for anything else: a FIFO
  // planted in a shared folder must not block the service).
  Result<File> OpenFile(const RelPath& path, Access access = Access::Read) const;
  // Creates a new regular file for reading and writing; ErrExists if the name
  // is taken (by anything, a dangling link included).
  Result<File> CreateFile(const RelPath& path, uint32_t mode = 0600) const;

  // Reads a whole regular file; more than `max` bytes fails with ErrTooLarge.
  Result<std::string> ReadFile(const RelPath& path, uint64_t max) const;
  // Replaces (or with no_replace, creates) the file atomically: afterwards it
  // holds either its old content or all of `data`, even across a crash.
  Error WriteFile(const RelPath& path, std::string_view data, const WriteOptions& opts = {}) const;
  // The staging file of an atomic write, for content written in pieces.
  Result<AtomicFile> CreateAtomic(const RelPath& path, const WriteOptions& opts = {}) const;

  // Creates one directory (parent must exist); ErrExists if the name is taken.
  Error Mkdir(const RelPath& path, uint32_t mode = 0700) const;
  // Creates every missing directory of the path (new ones get `mode`;
  // existing ones are kept as they are) and opens the last.
  Result<Dir> MkdirAll(const RelPath& path, uint32_t mode = 0700) const;

  // Renames within this directory tree or into another held directory.
  // NoReplace fails with ErrExists when the target name is taken.
  Error Rename(const RelPath& from, const Dir& to_dir, const RelPath& to,
               RenameMode mode = RenameMode::Replace) const;
  Error Rename(const RelPath& from, const RelPath& to, RenameMode mode = RenameMode::Replace) const;

  // Removes a file, a link (never its target) or an empty directory.
  Error Remove(const RelPath& path) const;
  // Removes a tree, removing links as links; a missing path is no error.
  Error RemoveAll(const RelPath& path) const;

  // What the path names, without following a link at the end.
  Result<FileInfo> Lstat(const RelPath& path) const;
  // The target of a symbolic link.
  Result<std::string> ReadLink(const RelPath& path) const;
  Result<FileInfo> Info() const;
  // What tells this directory from an earlier one that had the same device
  // and inode (deleted, and its inode number handed out again): "g" and the
  // inode generation where the file system reports one (ext4, xfs, btrfs),
  // else "b" and the birth time (tmpfs, overlay); empty where the file
  // system offers neither. The same text for the same directory in every
  // process and across restarts.
  Result<std::string> Incarnation() const;

  // Entries of this directory, sorted by name, without "." and "..".
  Result<std::vector<DirEntry>> ReadDir() const;
  // Visits every entry below this directory, depth first, each directory's
  // entries sorted by name. Links are reported and never followed; a callback
  // error other than ErrSkipDir ends the walk and is returned.
  Error Walk(const WalkFunc& fn) const;
  // Walk, with each entry's status as Lstat would give it, read from the
  // directory being listed instead of resolving the entry's path again. The
  // statuses of a directory's entries are all read before its first entry's
  // callback, and the next subdirectories' are read ahead of the walk on a
  // few helper threads.
  Error WalkWithInfo(const WalkInfoFunc& fn) const;

  // Flushes the directory itself (names created, renamed or removed in it).
  Error Sync() const;
  Result<SpaceInfo> Space() const;

 private:
  friend class AtomicFile;
  Dir(int fd, std::string name, Resolution resolution = Resolution::Kernel)
      : fd_(fd), name_(std::move(name)), resolution_(resolution) {}
  std::string display(const RelPath& path) const;
  int fd_ = -1;
  std::string name_;
  Resolution resolution_ = Resolution::Kernel;
};

// New content for one file, staged under a temporary name in the target's
// directory. Commit flushes it, renames it onto the target and flushes the
// directory; without a Commit the staging file is removed.
class AtomicFile {
 public:
  AtomicFile(AtomicFile&& other) noexcept = default;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  ~AtomicFile();

  File& file() { return file_; }
  Error Write(std::string_view data) { return file_.Write(data); }
  Error Commit();
  // Removes the staging file; also what the destructor does.
  Error Abort();

 private:
  friend class Dir;
  AtomicFile(Dir dir, std::string temp, std::string leaf, std::string display, File file,
             bool no_replace)
      : dir_(std::move(dir)),
        temp_(std::move(temp)),
        leaf_(std::move(leaf)),
        display_(std::move(display)),
        file_(std::move(file)),
        no_replace_(no_replace) {}
  Dir dir_;  // the target's directory
  std::string temp_;
  std::string leaf_;
  std::string display_;
  File file_;
  bool no_replace_ = false;
  bool done_ = false;
};

// Plain path helpers for paths the service configured itself: the directory
// part is opened as given (links followed), the last component is not
// followed.
Result<std::string> ReadFile(const std::string& path, uint64_t max);
Error WriteFileAtomic(const std::string& path, std::string_view data, const WriteOptions& opts = {});
Result<SpaceInfo> Space(const std::string& path);
// mkdir -p: creates every missing folder of the path with mode (less the
// umask); folders that exist, links to folders among them, are kept as they
// are. A component that is not a folder fails with ENOTDIR.
Error MkdirAll(const std::string& path, uint32_t mode = 0700);

}  // namespace qb::fs
