// Held handles on a directory and on each of its parents up to the root,
// opened component by component without following a link, with each one's
// identity on this machine (device and inode). An open handle does not keep
// its directory from being renamed or deleted, so Recheck walks the path
// again and confirms every directory is still the one held.
//
//   auto chain = platform::OpenDirectoryChain("/srv/games/instance");
//   ... answer with chain->Device() and chain->Inode() ...
//   if (auto err = chain->Recheck(); err) ...   // moved or replaced meanwhile
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/fs/fs.h"

namespace qb::platform {

// A component of the path is a link, or is not a directory.
inline const Error ErrNotPlainDirectory = Error::New("path holds a link or a non-directory");
// A directory of a held chain is no longer reached by its path.
inline const Error ErrDirectoryChanged = Error::New("directory changed while held");

enum class ChainAccess {
  // O_PATH handles: identities and *at calls only.
  Path,
  // The directory the path names is opened for reading, so that it can be
  // listed and flushed; its ancestors stay O_PATH handles.
  Readable,
};

class DirectoryChain {
 public:
  DirectoryChain() = default;
  DirectoryChain(DirectoryChain&& other) noexcept;
  DirectoryChain& operator=(DirectoryChain&& other) noexcept;
  DirectoryChain(const DirectoryChain&) = delete;
  DirectoryChain& operator=(const DirectoryChain&) = delete;
  ~DirectoryChain();

  bool Held() const { return !held_.empty(); }
  // Handles held: the root "/" is index 0, the directory the path names is
  // index Size()-1 until Descend adds more below it.
  std::size_t Size() const { return held_.size(); }
  int DescriptorAt(std::size_t i) const { return held_[i].fd; }
  std::uint64_t DeviceAt(std::size_t i) const { return held_[i].device; }
  std::uint64_t InodeAt(std::size_t i) const { return held_[i].inode; }
  // The path the i-th handle was reached by ("/" for the root), for messages.
  std::string PathAt(std::size_t i) const;
  // Identity of the directory the path names.
  std::uint64_t Device() const;
  std::uint64_t Inode() const;
  // The O_PATH handle of the directory the path names (-1 when not held),
  // for the *at calls that work under it.
  int Descriptor() const { return held_.empty() ? -1 : held_.back().fd; }
  // The innermost directory as a directory handle of its own (the chain
  // keeps its own), for the fs layer's calls beneath it; needs a chain
  // opened Readable (or a directory Descend added).
  Result<fs::Dir> OpenDir() const;

  // Opens the directory name (one component) inside the innermost held
  // directory for reading, through OpenBeneath, and holds it as the new
  // innermost directory. The error carries the errno (fs::PathError).
  Error Descend(std::string_view name);
  // Closes the handles held below the first size ones (those Descend
  // added), so that the chain holds a directory it passed through again.
  void Ascend(std::size_t size);

  // Walks the path again from the root, without following links, and fails
  // with ErrDirectoryChanged unless each directory on it (those Descend
  // added included) is the one held.
  Error Recheck() const;

  // Closes every handle: the directory first, the root last. Closing again
  // does nothing.
  void Close();

 private:
  friend Result<DirectoryChain> OpenDirectoryChain(std::string_view path, ChainAccess access);
  friend Result<DirectoryChain> HoldDirectoryChain(int fd, std::string label);
  struct Handle {
    int fd = -1;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
  };
  std::string path_;
  std::vector<std::string> names_;  // components below the root
  std::vector<Handle> held_;         // the root first, the directory last
  // Held from a descriptor (HoldDirectoryChain): index 0 is that directory,
  // not "/", and is never looked up by a name.
  bool anchored_ = false;
};

// Opens "/" and then each component of path (absolute, separated by single
// "/", no "." or ".." parts) with O_PATH | O_DIRECTORY | O_NOFOLLOW, keeping
// every handle. A link or non-directory anywhere gives ErrNotPlainDirectory;
// another failed open gives the system's error (fs::ErrNotFound and
// fs::ErrPermission wrapped where they apply). On failure nothing stays open.
Result<DirectoryChain> OpenDirectoryChain(std::string_view path, ChainAccess access = ChainAccess::Path);

// A chain whose first handle is the directory open at fd (reopened for
// reading; fd stays the caller's), held by the caller from a trusted
// anchor: Descend, Recheck and Ascend work below it as below a chain's
// directory, and nothing above it is looked at. label names it in messages
// (PathAt(0)) and is never looked up. A descriptor that is not a directory
// gives ErrNotPlainDirectory.
Result<DirectoryChain> HoldDirectoryChain(int fd, std::string label);

// Opens name, a single component, inside dirfd without following a symbolic
// link and without crossing onto another mounted file system: fs::OpenBeneath
// with same_file_system (openat2 with RESOLVE_NO_XDEV; kernels without
// openat2: openat with O_NOFOLLOW and a device comparison). O_CLOEXEC is
// added. A link gives ELOOP, another file system EXDEV, a name holding "/"
// or being "." or ".." EINVAL; every error carries fs::PathError with the
// errno.
Result<int> OpenBeneath(int dirfd, std::string_view name, int flags, mode_t mode = 0);

// Hands every name of the open (readable) directory dirfd to fn, "." and
// ".." left out, reading the listing from its start with getdents64. An
// error of fn ends the listing and is returned.
Error ListNames(int dirfd, const std::function<Error(std::string_view name)>& fn);
// The same with each name's inode as the listing gives it: what a walk that
// opens the names afterwards compares the object it opened with, so that
// one put at the name after the listing is told from the one listed.
Error ListEntries(int dirfd, const std::function<Error(std::string_view name, std::uint64_t inode)>& fn);

}  // namespace qb::platform
