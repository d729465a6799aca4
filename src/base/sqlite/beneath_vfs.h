// The VFSes of the connections: SQLite's own unix VFS, with each region of a
// WAL index (the -shm file) given its blocks on disk before SQLite stores
// into it, so that a full disk is an error of a statement and never a SIGBUS.
//
// The one behind Connection::OpenBeneath is the unix VFS, except that
// every file it opens, deletes or looks for is named through a directory
// descriptor the service holds ("/proc/self/fd/<fd>/<leaf>"), never through
// the directory's path. The unix VFS would turn such a name back into the
// directory's text path (its full-pathname step resolves links), so this one
// keeps the name as it is; the kernel then resolves the descriptor's magic
// link to the held directory for the database, its -journal, -wal and -shm
// files and the directory flushes alike.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace qb::sqlite::detail {

// A directory descriptor lent to SQLite. The descriptor is a duplicate this
// object owns; every file SQLite opens beneath it holds a reference too, so
// the descriptor (and with it the number in the names) outlives a connection
// whose close SQLite defers until its last statement ends.
class BeneathDir {
 public:
  // The holder of the directory dirfd names: the one already lent for that
  // directory while any is alive, else a new one with a duplicate of dirfd,
  // made known to the VFS.
  // display is the directory's name for messages, kept from the first hold.
  static Result<std::shared_ptr<BeneathDir>> Hold(int dirfd, std::string display = {});
  ~BeneathDir();
  BeneathDir(const BeneathDir&) = delete;
  BeneathDir& operator=(const BeneathDir&) = delete;

  int fd() const { return fd_; }
  // The name SQLite is given for leaf, one path component.
  std::string Name(std::string_view leaf) const;

 private:
  BeneathDir(int fd, std::uint64_t dev, std::uint64_t ino, std::string display)
      : fd_(fd), dev_(dev), ino_(ino), display_(std::move(display)) {}
  friend std::string DisplayName(const char* file);
  int fd_;
  std::uint64_t dev_, ino_;  // the directory's identity
  std::string display_;
};

// A database's file as a message names it: its path, or for a name of the
// held form the held directory's name and the leaf. Never opened by.
std::string DisplayName(const char* file);

// The VFS's registered name; it is registered (never as the default) on the
// first call.
const char* BeneathVfsName();

// The VFS of a database named by its path (Connection::OpenFile): the unix
// VFS's names and files, with the WAL index's reservation. Registered as
// BeneathVfsName is.
const char* PathVfsName();

}  // namespace qb::sqlite::detail
