// Read access of the local users to folders the game host made: the form
// this platform gives to adding the built-in Users' read-and-execute right to
// an object's protected access list. "Users" is the "users" group; the right
// is one POSIX ACL entry of that group (read and search on a directory, read
// on a file), with the mask widened just enough to let it take effect.
//
// Objects are opened by path without following a link at the end, checked
// (no link, device, FIFO or socket; the kind the caller expects), and written
// through a second descriptor that must name the same inode, so an object
// swapped between the two is refused rather than changed.
//
//   auto seen = QB_TRY(OpenCheckedObject(path, true));
//   QB_CHECK(GrantUsersRead(path, seen, ::geteuid(), users_gid));
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error/error.h"

namespace qb::platform {

// A shape, owner, entry, kind or identity that the grant refuses.
inline const Error ErrReadAccessUnsafe = Error::New("object refused for read access");

// An object opened for inspection: readable descriptor, its stat and kind.
class CheckedObject {
 public:
  CheckedObject() = default;
  CheckedObject(int fd, const struct stat& info) : fd_(fd), info_(info) {}
  CheckedObject(CheckedObject&& o) noexcept : fd_(o.fd_), info_(o.info_) { o.fd_ = -1; }
  CheckedObject& operator=(CheckedObject&& o) noexcept;
  CheckedObject(const CheckedObject&) = delete;
  CheckedObject& operator=(const CheckedObject&) = delete;
  ~CheckedObject();

  int fd() const { return fd_; }
  const struct stat& info() const { return info_; }
  bool directory() const { return S_ISDIR(info_.st_mode); }

 private:
  int fd_ = -1;
  struct stat info_ {};
};

// Opens the path (never following a link at its end, never opening a device
// or FIFO for reading) and checks its kind: ErrReadAccessUnsafe for a link,
// a device, a FIFO, a socket or a kind other than expected. A missing object
// wraps fs::ErrNotFound, a denied one fs::ErrPermission.
Result<CheckedObject> OpenCheckedObject(const std::string& path, bool expectDirectory);

// Makes the object readable for the users group when its access list does
// not let that group read it yet (members that are neither the owner nor in
// another listed group meet the "other" entry). Refused with
// ErrReadAccessUnsafe: an owner other than the service or root, more than 32
// entries, or a users entry that already allows writing. Objects that grant
// the right already are only read. The new list is written through a fresh
// descriptor of the path that must name the inode seen.
Error GrantUsersRead(const std::string& path, const CheckedObject& seen, uid_t service, gid_t users);

// The same below a held directory, for trees another account can write
// (an instance's install tree, written by the game's account): name, one
// component (or "." for the directory itself), opened beneath the
// directory descriptor without following a link, and the grant written
// through the very descriptor that was checked, so that nothing swapped in
// on the way or in its place is ever changed. label names the object in
// messages only.
Result<CheckedObject> OpenCheckedObjectAt(int directory, std::string_view name, bool expectDirectory,
                                          const std::string& label);
Error GrantUsersReadHeld(const std::string& label, const CheckedObject& seen, uid_t service, gid_t users);

}  // namespace qb::platform
