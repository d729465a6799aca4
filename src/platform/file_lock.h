// An exclusive lock on the first byte of a file, owned by one open handle of
// it: a second handle, in this process or another, is refused at once rather
// than made to wait, and the lock goes away when the handle is closed or its
// process dies. The stores use it to keep a second instance off their files.
//
//   auto lock = platform::LockFile(journal_path + ".lock");
//   if (!lock && Is(lock.error(), platform::ErrFileLocked)) ...   // held elsewhere
#pragma once

#include <string>
#include <utility>

#include "base/error/error.h"

namespace qb::platform {

// The lock is held by another handle.
inline const Error ErrFileLocked = Error::New("file is locked by another handle");

// Carried by the ErrFileLocked of LockFolder: the process that holds the
// lock, as the kernel names it.
struct LockHolder {
  int pid = 0;
};

class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Releases the lock (errors ignored; call Close to see them).
  ~FileLock();

  bool Held() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }
  // The locked file's descriptor (-1 when empty), for what is written in it.
  int fd() const { return fd_; }

  // Closes the file, which releases the lock. Closing an empty lock succeeds.
  Error Close();

 private:
  friend Result<FileLock> LockFile(const std::string& path);
  friend Result<FileLock> LockFileAt(int dirfd, const std::string& name, const std::string& display);

// An exclusive lock on the folder itself (flock of a descriptor held on it,
// never following a link in its place), for as long as the lock lives: no
// file in the folder can be deleted to undo it. Held elsewhere, it fails at
// once with ErrFileLocked, carrying the holder's LockHolder when the kernel
// names it (/proc/locks).
Result<FileLock> LockFolder(const std::string& path);
  friend Result<FileLock> LockFolder(const std::string& path);
  friend Result<FileLock> LockHeldFolder(int fd, const std::string& display);
  FileLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// Opens path for reading and writing (created with mode 0600 when absent) and
// takes the exclusive lock on its byte 0 without waiting. A lock held by any
// other handle fails with ErrFileLocked, joined with the error of closing the
// file; an open that fails returns that error. The file is never deleted.
Result<FileLock> LockFile(const std::string& path);

// LockFile for the file name (one component) in the open directory dirfd,
// never following a link in its place; display names it in messages.
Result<FileLock> LockFileAt(int dirfd, const std::string& name, const std::string& display);

// An exclusive lock on the folder itself (flock of a descriptor held on it,
// never following a link in its place), for as long as the lock lives: no
// file in the folder can be deleted to undo it. Held elsewhere, it fails at
// once with ErrFileLocked, carrying the holder's LockHolder when the kernel
// names it (/proc/locks).
Result<FileLock> LockFolder(const std::string& path);

// The same lock on the folder the descriptor holds (its own handle of it, so
// the caller's descriptor stays the caller's); display names it in messages.
Result<FileLock> LockHeldFolder(int fd, const std::string& display);

}  // namespace qb::platform
