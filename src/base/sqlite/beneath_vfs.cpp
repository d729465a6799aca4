#include "base/sqlite/beneath_vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

#include "base/sync/mutex.h"

namespace qb::sqlite::detail {

namespace {

constexpr std::string_view kBeneathPrefix = "/proc/self/fd/";
constexpr const char* kBeneathVfs = "qb-beneath";
constexpr const char* kPathVfs = "qb-path";

// The held directories, by descriptor number and by identity. A number
// stays taken (its descriptor open) while its entry can be locked, so a name
// never reaches another directory that was given the same number later.
// Connections to one directory share its descriptor, and so one name for
// each of its files: SQLite shares a database's -shm file between the
// connections of a process and removes it by the name the first one gave.
struct BeneathRegistry {
  sync::Mutex mu;
  std::unordered_map<int, std::weak_ptr<BeneathDir>> dirs GUARDED_BY(mu);
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::weak_ptr<BeneathDir>> ids GUARDED_BY(mu);
};

BeneathRegistry& beneathRegistry() {
  static BeneathRegistry* registry = new BeneathRegistry;  // never destroyed: files may close at exit
  return *registry;
}

// The descriptor number of "/proc/self/fd/<n>/<leaf>", leaf one component
// other than "." and ".."; -1 for any other name.
int beneathNameFd(const char* name) {
  if (name == nullptr) return -1;
  std::string_view text(name);
  if (!text.starts_with(kBeneathPrefix)) return -1;
  text.remove_prefix(kBeneathPrefix.size());
  int fd = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  if (ec != std::errc() || end == text.data() || fd < 0 || (text.front() == '0' && end - text.data() > 1)) return -1;
  std::string_view rest(end, text.data() + text.size() - end);
  if (!rest.starts_with('/')) return -1;
  rest.remove_prefix(1);
  if (rest.empty() || rest == "." || rest == ".." || rest.find('/') != std::string_view::npos) return -1;
  return fd;
}

// The held directory a name leads through; null when the name is not of the
// held form or its directory is not held (any more).
std::shared_ptr<BeneathDir> beneathDirOf(const char* name) {
  int fd = beneathNameFd(name);
  if (fd < 0) return nullptr;
  BeneathRegistry& registry = beneathRegistry();
  sync::MutexLock lock(registry.mu);
  auto it = registry.dirs.find(fd);
  if (it == registry.dirs.end()) return nullptr;
  return it->second.lock();
}

sqlite3_vfs* unixVfs() {
  static sqlite3_vfs* vfs = sqlite3_vfs_find("unix");
  return vfs;
}

// A file of the VFSes: the unix VFS's file after a reference to the directory
// it was opened beneath (none for a file named by its path).
struct BeneathFile {
  sqlite3_file base;
  std::shared_ptr<BeneathDir> dir;
};

// SQLite hands out file memory aligned to 8 bytes, as the unix file needs.
constexpr std::size_t kInnerOffset = (sizeof(BeneathFile) + 7) & ~std::size_t{7};

sqlite3_file* innerOf(sqlite3_file* file) {
  return reinterpret_cast<sqlite3_file*>(reinterpret_cast<unsigned char*>(file) + kInnerOffset);
}

int beneathClose(sqlite3_file* file) {
  sqlite3_file* inner = innerOf(file);
  int rc = inner->pMethods ? inner->pMethods->xClose(inner) : SQLITE_OK;
  auto* own = reinterpret_cast<BeneathFile*>(file);
  own->dir.~shared_ptr<BeneathDir>();
  file->pMethods = nullptr;
  return rc;
}

int beneathRead(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  sqlite3_file* in = innerOf(f);
  return in->pMethods->xRead(in, buf, n, off);
}
int beneathWrite(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  sqlite3_file* in = innerOf(f);
  return in->pMethods->xWrite(in, buf, n, off);
}
int beneathTruncate(sqlite3_file* f, sqlite3_int64 size) {
  sqlite3_file* in = innerOf(f);
  return in->pMethods->xTruncate(in, size);
}
int beneathSync(sqlite3_file* f, int flags) {
  sqlite3_file* in = innerOf(f);
  return in->pMethods->xSync(in, flags);
}
int beneathFileSize(sqlite3_file* f, sqlite3_int64* size) {
  sqlite3_file* in = innerOf(f);
  return in->pMethods->xFileSize(in, size);
}
int beneathLock(sqlite3_file* f, int level) {
  sqlite3_file* in = innerOf(f);
  return in->pMethods->xLock(in, level);
}
int beneathUnlock(sqlite3_file* f, int level) {
  sqlite3_file* in = innerOf(f);
  return in->pMethods->xUnlock(in, level);
}
int beneathCheckReservedLock(sqlite3_file* f, int* out) {
  sqlite3_file* in = innerOf(f);
  return in->pMethods->xCheckReservedLock(in, out);
}
int beneathFileControl(sqlite3_file* f, int op, void* arg) {
  sqlite3_file* in = innerOf(f);
  return in->pMethods->xFileControl(in, op, arg);
}
int beneathSectorSize(sqlite3_file* f) {
  sqlite3_file* in = innerOf(f);
  return in->pMethods->xSectorSize(in);
}
int beneathDeviceCharacteristics(sqlite3_file* f) {
  sqlite3_file* in = innerOf(f);
  return in->pMethods->xDeviceCharacteristics(in);
}
// The unix VFS grows the WAL index file (-shm) by writing one byte at the end
// of each 4 KiB page and maps it; on a file system of smaller blocks the rest
// of each page is a hole, and the first store into a hole once the disk is
// full is a SIGBUS, which ends the process in the middle of any statement.
// Every page of a region is faulted in for writing here, before SQLite sees
// the region, as its first store would: the file system finds the page its
// blocks now, and a disk without room for them fails this map, which SQLite
// reports as an error of the statement. A mapping that cannot be written
// (a read-only index) or a kernel without the request leaves the region as
// the unix VFS made it.
int reserveMappedRegion(void volatile* region, int size) {
  void* start = const_cast<void*>(region);
  for (;;) {
    if (::madvise(start, static_cast<std::size_t>(size), MADV_POPULATE_WRITE) == 0) return SQLITE_OK;
    switch (errno) {
      case EINTR:
      case EAGAIN:
        continue;
      case EINVAL:
        return SQLITE_OK;
      case ENOMEM:
        return SQLITE_IOERR_NOMEM;
      case EFAULT:
        // The fault a store would have taken failed: the file system had no
        // block for the page.
        return SQLITE_FULL;
      default:
        return SQLITE_IOERR_SHMMAP;
    }
  }
}

int beneathShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  sqlite3_file* in = innerOf(f);
  int rc = in->pMethods->xShmMap(in, region, size, extend, out);
  if (rc != SQLITE_OK || *out == nullptr) return rc;
  rc = reserveMappedRegion(*out, size);
  // SQLite keeps a region it is handed; one without its blocks is not handed
  // over, and the next map of it tries again.
  if (rc != SQLITE_OK) *out = nullptr;
  return rc;
}
int beneathShmLock(sqlite3_file* f, int offset, int n, int flags) {
  sqlite3_file* in = innerOf(f);
  return in->pMethods->xShmLock(in, offset, n, flags);
}
void beneathShmBarrier(sqlite3_file* f) {
  sqlite3_file* in = innerOf(f);
  in->pMethods->xShmBarrier(in);
}
int beneathShmUnmap(sqlite3_file* f, int deleteFlag) {
  sqlite3_file* in = innerOf(f);
  return in->pMethods->xShmUnmap(in, deleteFlag);
}
int beneathFetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  sqlite3_file* in = innerOf(f);
  return in->pMethods->xFetch(in, off, n, out);
}
int beneathUnfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  sqlite3_file* in = innerOf(f);
  return in->pMethods->xUnfetch(in, off, p);
}

// The file methods, one table for each version the unix VFS may give a file:
// a file offers no method its inner file lacks (SQLite enters WAL mode only
// where xShmMap is offered).
sqlite3_io_methods beneathMethods(int version) {
  sqlite3_io_methods m{};
  m.iVersion = version;
  m.xClose = beneathClose;
  m.xRead = beneathRead;
  m.xWrite = beneathWrite;
  m.xTruncate = beneathTruncate;
  m.xSync = beneathSync;
  m.xFileSize = beneathFileSize;
  m.xLock = beneathLock;
  m.xUnlock = beneathUnlock;
  m.xCheckReservedLock = beneathCheckReservedLock;
  m.xFileControl = beneathFileControl;
  m.xSectorSize = beneathSectorSize;
  m.xDeviceCharacteristics = beneathDeviceCharacteristics;
  if (version >= 2) {
    m.xShmMap = beneathShmMap;
    m.xShmLock = beneathShmLock;
    m.xShmBarrier = beneathShmBarrier;
    m.xShmUnmap = beneathShmUnmap;
  }
  if (version >= 3) {
    m.xFetch = beneathFetch;
    m.xUnfetch = beneathUnfetch;
  }
  return m;
}

const sqlite3_io_methods* beneathMethodsFor(const sqlite3_io_methods* inner) {
  static const sqlite3_io_methods v1 = beneathMethods(1);
  static const sqlite3_io_methods v2 = beneathMethods(2);
  static const sqlite3_io_methods v3 = beneathMethods(3);
  int version = inner->iVersion;
  if (version < 2 || inner->xShmMap == nullptr) return &v1;
  if (version < 3 || inner->xFetch == nullptr) return &v2;
  return &v3;
}

// Opens name with the unix VFS inside the wrapping file, which keeps dir
// (none for a database named by its path) for the file's life. The unix VFS
// keeps the name pointer for the file's life; SQLite keeps it alive for as
// long.
int openWrapped(sqlite3_vfs* real, const char* name, sqlite3_file* file, int flags, int* out_flags,
                std::shared_ptr<BeneathDir> dir) {
  auto* own = reinterpret_cast<BeneathFile*>(file);
  new (&own->dir) std::shared_ptr<BeneathDir>(std::move(dir));
  sqlite3_file* inner = innerOf(file);
  inner->pMethods = nullptr;
  int rc = real->xOpen(real, name, inner, flags, out_flags);
  if (rc != SQLITE_OK) {
    if (inner->pMethods) inner->pMethods->xClose(inner);
    own->dir.~shared_ptr<BeneathDir>();
    return rc;
  }
  file->pMethods = beneathMethodsFor(inner->pMethods);
  return SQLITE_OK;
}

int beneathOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  sqlite3_vfs* real = unixVfs();
  file->pMethods = nullptr;
  // SQLite's own temporary files have no name and live where the unix VFS
  // puts them; they are its own, as with every other connection.
  if (name == nullptr) return real->xOpen(real, nullptr, file, flags, out_flags);
  std::shared_ptr<BeneathDir> dir = beneathDirOf(name);
  if (!dir) return SQLITE_CANTOPEN;
  return openWrapped(real, name, file, flags, out_flags, std::move(dir));
}

// A database named by its path: the unix VFS's own file, which the
// reservation of the WAL index wraps.
int pathOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  sqlite3_vfs* real = unixVfs();
  file->pMethods = nullptr;
  if (name == nullptr) return real->xOpen(real, nullptr, file, flags, out_flags);
  return openWrapped(real, name, file, flags, out_flags, nullptr);
}

int pathDelete(sqlite3_vfs*, const char* name, int sync_dir) { return unixVfs()->xDelete(unixVfs(), name, sync_dir); }
int pathAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
  return unixVfs()->xAccess(unixVfs(), name, flags, out);
}
int pathFullPathname(sqlite3_vfs*, const char* name, int n_out, char* out) {
  return unixVfs()->xFullPathname(unixVfs(), name, n_out, out);
}

int beneathDelete(sqlite3_vfs*, const char* name, int sync_dir) {
  std::shared_ptr<BeneathDir> dir = beneathDirOf(name);
  if (!dir) return SQLITE_IOERR_DELETE;
  sqlite3_vfs* real = unixVfs();
  return real->xDelete(real, name, sync_dir);
}

int beneathAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
  std::shared_ptr<BeneathDir> dir = beneathDirOf(name);
  if (!dir) return SQLITE_IOERR_ACCESS;
  sqlite3_vfs* real = unixVfs();
  return real->xAccess(real, name, flags, out);
}

// The name as given: it already names the file from the held directory, and
// resolving it (as the unix VFS does) would replace the descriptor by the
// directory's path.
int beneathFullPathname(sqlite3_vfs*, const char* name, int n_out, char* out) {
  if (beneathNameFd(name) < 0) return SQLITE_CANTOPEN;
  std::size_t len = std::strlen(name);
  if (n_out <= 0 || len + 1 > static_cast<std::size_t>(n_out)) return SQLITE_CANTOPEN;
  std::memcpy(out, name, len + 1);
  return SQLITE_OK;
}

void* beneathDlOpen(sqlite3_vfs*, const char* name) { return unixVfs()->xDlOpen(unixVfs(), name); }
void beneathDlError(sqlite3_vfs*, int n, char* out) { unixVfs()->xDlError(unixVfs(), n, out); }
void (*beneathDlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return unixVfs()->xDlSym(unixVfs(), handle, symbol);
}
void beneathDlClose(sqlite3_vfs*, void* handle) { unixVfs()->xDlClose(unixVfs(), handle); }
int beneathRandomness(sqlite3_vfs*, int n, char* out) { return unixVfs()->xRandomness(unixVfs(), n, out); }
int beneathSleep(sqlite3_vfs*, int us) { return unixVfs()->xSleep(unixVfs(), us); }
int beneathCurrentTime(sqlite3_vfs*, double* out) { return unixVfs()->xCurrentTime(unixVfs(), out); }
int beneathGetLastError(sqlite3_vfs*, int n, char* out) { return unixVfs()->xGetLastError(unixVfs(), n, out); }
int beneathCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  return unixVfs()->xCurrentTimeInt64(unixVfs(), out);
}
int beneathSetSystemCall(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr call) {
  return unixVfs()->xSetSystemCall(unixVfs(), name, call);
}
sqlite3_syscall_ptr beneathGetSystemCall(sqlite3_vfs*, const char* name) {
  return unixVfs()->xGetSystemCall(unixVfs(), name);
}
const char* beneathNextSystemCall(sqlite3_vfs*, const char* name) {
  return unixVfs()->xNextSystemCall(unixVfs(), name);
}

}  // namespace

Result<std::shared_ptr<BeneathDir>> BeneathDir::Hold(int dirfd, std::string display) {
  struct stat st {};
  if (::fstat(dirfd, &st) != 0) return Fail(Errorf("hold database directory: %s", std::strerror(errno)));
  if (!S_ISDIR(st.st_mode)) return Fail(Error::New("hold database directory: not a directory"));
  const std::pair<std::uint64_t, std::uint64_t> id{st.st_dev, st.st_ino};
  BeneathRegistry& registry = beneathRegistry();
  sync::MutexLock lock(registry.mu);
  // The directory held already (its descriptor keeps the inode from being
  // handed to another directory while it is open).
  if (auto it = registry.ids.find(id); it != registry.ids.end()) {
    if (std::shared_ptr<BeneathDir> held = it->second.lock()) return held;
  }
  int fd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("hold database directory: %s", std::strerror(errno)));
  std::shared_ptr<BeneathDir> dir(new BeneathDir(fd, id.first, id.second, std::move(display)));
  registry.dirs[fd] = dir;
  registry.ids[id] = dir;
  return dir;
}

BeneathDir::~BeneathDir() {
  {
    BeneathRegistry& registry = beneathRegistry();
    sync::MutexLock lock(registry.mu);
    registry.dirs.erase(fd_);
    // A holder made for the directory since this one expired keeps its entry.
    if (auto it = registry.ids.find({dev_, ino_}); it != registry.ids.end() && it->second.expired()) {
      registry.ids.erase(it);
    }
  }
  ::close(fd_);
}

std::string BeneathDir::Name(std::string_view leaf) const {
  std::string name(kBeneathPrefix);
  name += std::to_string(fd_);
  name += '/';
  name += leaf;
  return name;
}

std::string DisplayName(const char* file) {
  if (file == nullptr) return {};
  std::shared_ptr<BeneathDir> dir = beneathDirOf(file);
  if (!dir) return file;
  std::string_view leaf(file);
  leaf.remove_prefix(leaf.rfind('/') + 1);
  return (dir->display_.empty() ? "(held folder)" : dir->display_) + "/" + std::string(leaf);
}

namespace {

// Registers vfs, a VFS of the unix VFS's files with the given naming calls
// (never as the default); false when it cannot be.
bool registerVfs(sqlite3_vfs& vfs, const char* name,
                 int (*open)(sqlite3_vfs*, const char*, sqlite3_file*, int, int*),
               int (*del)(sqlite3_vfs*, const char*, int), int (*access)(sqlite3_vfs*, const char*, int, int*),
               int (*full)(sqlite3_vfs*, const char*, int, char*)) {
  sqlite3_vfs* real = unixVfs();
  if (real == nullptr) return false;
  vfs.iVersion = real->iVersion < 3 ? real->iVersion : 3;
  vfs.szOsFile = static_cast<int>(kInnerOffset) + real->szOsFile;
  vfs.mxPathname = real->mxPathname;
  vfs.zName = name;
  vfs.xOpen = open;
  vfs.xDelete = del;
  vfs.xAccess = access;
  vfs.xFullPathname = full;
  vfs.xDlOpen = beneathDlOpen;
  vfs.xDlError = beneathDlError;
  vfs.xDlSym = beneathDlSym;
  vfs.xDlClose = beneathDlClose;
  vfs.xRandomness = beneathRandomness;
  vfs.xSleep = beneathSleep;
  vfs.xCurrentTime = beneathCurrentTime;
  vfs.xGetLastError = beneathGetLastError;
  if (vfs.iVersion >= 2) vfs.xCurrentTimeInt64 = beneathCurrentTimeInt64;
  if (vfs.iVersion >= 3) {
    vfs.xSetSystemCall = beneathSetSystemCall;
    vfs.xGetSystemCall = beneathGetSystemCall;
    vfs.xNextSystemCall = beneathNextSystemCall;
  }
  return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
}

}  // namespace

const char* BeneathVfsName() {
  static sqlite3_vfs vfs{};
  static const bool registered =
      registerVfs(vfs, kBeneathVfs, beneathOpen, beneathDelete, beneathAccess, beneathFullPathname);
  return registered ? kBeneathVfs : nullptr;
}

const char* PathVfsName() {
  static sqlite3_vfs vfs{};
  static const bool registered = registerVfs(vfs, kPathVfs, pathOpen, pathDelete, pathAccess, pathFullPathname);
  return registered ? kPathVfs : nullptr;
}

}  // namespace qb::sqlite::detail
