// Held handles on a directory and on each of its parents up to the root,
// opened component by component without following a link, with each one's
// identity on this machine (device and inode, which stand for the volume
// serial number and the file ID). Unlike a Windows directory handle, an open
// handle here does not keep the directory from being renamed or deleted:
// Recheck walks the path again and confirms every directory is still the one
// held.
//
//   auto chain = platform::OpenDirectoryChain("/srv/games/instance");
//   ... answer with chain->Device() and chain->Inode() ...
//   if (auto err = chain->Recheck(); err) ...   // moved or replaced meanwhile
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace qb::platform {

// A component of the path is a link, or is not a directory.
inline const Error ErrNotPlainDirectory = Error::New("path holds a link or a non-directory");
// A directory of a held chain is no longer reached by its path.
inline const Error ErrDirectoryChanged = Error::New("directory changed while held");

class DirectoryChain {
 public:
  DirectoryChain() = default;
  DirectoryChain(DirectoryChain&& other) noexcept;
  DirectoryChain& operator=(DirectoryChain&& other) noexcept;
  DirectoryChain(const DirectoryChain&) = delete;
  DirectoryChain& operator=(const DirectoryChain&) = delete;
  ~DirectoryChain();

  bool Held() const { return !held_.empty(); }
  // Identity of the directory the path names.
  std::uint64_t Device() const;
  std::uint64_t Inode() const;
  // The O_PATH handle of the directory the path names (-1 when not held),
  // for the *at calls that work under it.
  int Descriptor() const { return held_.empty() ? -1 : held_.back().fd; }

  // Walks the path again from the root, without following links, and fails
  // with ErrDirectoryChanged unless each directory on it is the one held.
  Error Recheck() const;

  // Closes every handle: the directory first, the root last. Closing again
  // does nothing.
  void Close();

 private:
  friend Result<DirectoryChain> OpenDirectoryChain(std::string_view path);
  struct Handle {
    int fd = -1;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
  };
  std::string path_;
  std::vector<std::string> names_;  // components below the root
  std::vector<Handle> held_;         // the root first, the directory last
};

// Opens "/" and then each component of path (absolute, separated by single
// "/", no "." or ".." parts) with O_PATH | O_DIRECTORY | O_NOFOLLOW, keeping
// every handle. A link or non-directory anywhere gives ErrNotPlainDirectory;
// another failed open gives the system's error (fs::ErrNotFound and
// fs::ErrPermission wrapped where they apply). On failure nothing stays open.
Result<DirectoryChain> OpenDirectoryChain(std::string_view path);

}  // namespace qb::platform
