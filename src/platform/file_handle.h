// Operations on open file and directory handles, and on single names inside
// a held directory: the Linux form of the handle-relative calls (status,
// rename, delete, flush by handle) through which the mod manager touches a
// game install. No call here resolves more than one name, none follows a
// symbolic link, and every error carries fs::PathError with the errno, so
// that the caller's error table can map it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error/error.h"

namespace qb::platform {

enum class HandleKind { Regular, Directory, Link, Other };

// The status of an object; the access time is left out on purpose: reading
// a file changes it, and nothing may depend on it.
struct HandleStatus {
  HandleKind kind = HandleKind::Other;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t mode = 0;  // type and permission bits, as st_mode
  std::uint64_t links = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::int64_t size = 0;
  std::int64_t modifiedNs = 0;  // since 1970-01-01 UTC
  std::int64_t changedNs = 0;   // status change, moved by every write, rename, link and list change
  friend bool operator==(const HandleStatus&, const HandleStatus&) = default;
};

// The status of the object open at fd.
Result<HandleStatus> StatHandle(int fd);
// The status of name inside dirfd, not following a link (a link is reported
// as HandleKind::Link).
Result<HandleStatus> StatEntry(int dirfd, std::string_view name);

// Opens name inside dirfd for reading when it is a regular file or a
// directory: its status is taken first, so a device, FIFO or socket is
// refused (HandleKind is returned, no handle) before anything opens it and
// opening has no side effect; the open goes through OpenBeneath and must
// find the object it looked at (else ErrEntryChanged).
inline const Error ErrEntryChanged = Error::New("directory entry changed while opened");
struct OpenedEntry {
  int fd = -1;  // -1 when the kind was refused
  HandleStatus status;
};
Result<OpenedEntry> OpenEntry(int dirfd, std::string_view name);

// Creates name inside dirfd exclusively, for reading and writing, with
// exactly mode (whatever the umask).
Result<int> CreateExclusive(int dirfd, std::string_view name, std::uint32_t mode);
// Creates the directory name inside dirfd (mode cut by the umask, as mkdir
// does; the caller sets the final access on the new handle).
Error MakeDirectoryAt(int dirfd, std::string_view name, std::uint32_t mode);

// Renames from (inside fromDir) to to (inside toDir); without replace an
// existing to fails with EEXIST, never overwritten.
Error RenameAt(int fromDir, std::string_view from, int toDir, std::string_view to, bool replace);
// Removes the file (or link, never its target) name inside dirfd.
Error UnlinkAt(int dirfd, std::string_view name);
// Removes the empty directory name inside dirfd.
Error RemoveDirectoryAt(int dirfd, std::string_view name);

// Reads up to buffer.size() bytes at offset; 0 at the end.
Result<std::size_t> ReadAt(int fd, std::span<std::byte> buffer, std::int64_t offset);
// Writes all of data at the handle's offset.
Error WriteAll(int fd, std::span<const std::byte> data);

// Writes all of data at offset, whatever the handle's offset.
Error WriteAt(int fd, std::span<const std::byte> data, std::int64_t offset);
// Cuts or extends the open file to size bytes.
Error TruncateHandle(int fd, std::int64_t size);

// The bytes an unprivileged writer may still use on the file system of fd.
Result<std::uint64_t> AvailableBytes(int fd);

// Flushes the object's data and status (fsync).
Error SyncHandle(int fd);
// Starts writing the file's changed pages to the disk and returns without
// waiting for them (sync_file_range, SYNC_FILE_RANGE_WRITE): no durability
// of its own, but a later flush finds the work begun. Metadata is not
// written. A length of 0 means to the end of the file; a writer that
// fills a large file piece by piece passes each finished piece, so that
// the disk works while the rest arrives.
Error StartWriteback(int fd, std::int64_t offset = 0, std::int64_t length = 0);
// Flushes every file and directory of the file system that holds fd
// (syncfs): the Linux form of flushing a whole volume.
Error SyncFileSystem(int fd);
Error CloseHandle(int fd);

// Whether fd lies on a file system that keeps no owners and access lists of
// its own, or that another machine can change underneath (network, FUSE and
// FAT-family file systems).
Result<bool> OnUnmanagedFileSystem(int fd);

}  // namespace qb::platform
