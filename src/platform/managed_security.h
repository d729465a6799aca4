// The owner and POSIX access lists of one open file or directory, read and
// written through its descriptor: the form this platform gives to the
// security descriptors that the mod manager puts on, and inspects at, every
// object of a game install. An object is named by its open handle only, so a
// path swapped meanwhile cannot redirect the read or the write.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error/error.h"

namespace qb::platform {

// Permission bits of an entry, as in a file mode's owner triple.
inline constexpr std::uint32_t kAclRead = 4;
inline constexpr std::uint32_t kAclWrite = 2;
inline constexpr std::uint32_t kAclExecute = 1;

struct AclEntry {
  enum class Tag { UserObj, User, GroupObj, Group, Mask, Other };
  Tag tag = Tag::Other;
  std::uint32_t id = 0;     // the user or group of a User or Group entry, else 0
  std::uint32_t perms = 0;  // kAclRead | kAclWrite | kAclExecute
  friend bool operator==(const AclEntry&, const AclEntry&) = default;
};

struct ObjectSecurity {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t mode = 0;  // the permission bits with set-id and sticky bits (07777)
  bool directory = false;
  // The access list; a file without extended entries gives its three mode
  // entries. Sorted by tag and id, as the kernel keeps them.
  std::vector<AclEntry> access;
  // The default list of a directory (what new children would inherit);
  // always empty for a file.
  std::vector<AclEntry> defaults;
};

// The account this process runs as (its effective uid): the owner of every
// object it creates.
std::uint32_t ProcessAccount();

// Reads owner, mode and both lists of the object open at fd (an O_PATH
// descriptor too, through its /proc name).
Result<ObjectSecurity> ReadObjectSecurity(int fd);

// Replaces the access list of the object open at fd with exactly entries
// (which must hold the owner, group and other entries, and a mask when a
// named entry is present); the permission bits of the mode follow from it.
Error WriteAccessList(int fd, const std::vector<AclEntry>& entries);

// Gives the object open at fd the owner uid (its group stays) and clears
// its set-user-ID and set-group-ID bits, so that a program taken over never
// runs with the new owner's rights.
Error SetOwnerClearingSetID(int fd, std::uint32_t uid);

// Replaces the default list of the directory open at fd (what objects
// created in it inherit) with exactly entries.
Error WriteDefaultList(int fd, const std::vector<AclEntry>& entries);

// Removes the default list of the directory open at fd; a directory without
// one is left as it is.
Error RemoveDefaultList(int fd);

// The text of a list: "u::rwx,u:1000:r-x,g::---,m::r-x,o::---", entries in
// the given order, ids as numbers.
std::string AclText(const std::vector<AclEntry>& entries);

}  // namespace qb::platform
