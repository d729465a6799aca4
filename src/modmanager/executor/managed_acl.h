// The access rules of every object under a managed root, in the form they
// take on Linux: owner, permission bits and POSIX access lists. Every object
// the mod manager creates gets one complete, explicit list that follows from
// its root and a few account identities, with no default (inheritable)
// entries; every object it opens is inspected against the same rules before
// a byte of it is trusted.
//
// What a root grants the game's account (and, with local read, the local
// users' group), as permission bits:
//
//   root          directory   file
//   INSTALL       r-x         r-x
//   CONFIG        r-x         r--
//   MOD_JOURNAL   none        none
//   TEMPORARY     none        none
//
// An object is trusted only when the service's account owns it, the owner
// holds read and write (and search, on a directory), the owning group and
// everybody else hold nothing, the game account holds exactly the root's
// rights, the users' group at most them, no other named user or group
// appears (root, uid 0, excepted, which is trusted with anything), and a
// directory carries no default list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "modmanager/ports/values.h"
#include "platform/managed_security.h"

namespace qb::modmanager::executor {

// The permission bits a root grants the game account on a directory or file;
// 0 for none.
std::uint32_t gameRights(const ports::RootName& root, bool directory);

struct managedInspection {
  std::uint32_t owner = 0;  // the owner's uid
  std::string aclDigest;    // SHA-256 of the rendered owner and lists
  std::uint32_t users = 0;  // the users' group's effective rights
};

// The identities the rules are built from. A plain value: built once by its
// owner (the managed file port) and not changed afterwards.
struct managedACL {
  std::uint32_t service = 0;                // the account this process runs as
  std::uint32_t game = 0;                   // the account that runs the game server
  bool localRead = false;           // whether the users' group reads install and configuration objects
  std::optional<std::uint32_t> usersGroup;  // the local users' group, needed with localRead

  // The list a new object of root gets, with the users' rights the root's
  // rights when localRead is on (usersMask for descriptorWithRead).
  std::vector<platform::AclEntry> descriptor(const ports::RootName& root, bool directory) const;
  std::vector<platform::AclEntry> descriptorWithRead(const ports::RootName& root, bool directory,
                                                     std::uint32_t usersMask) const;

  // Gives a newly created object, open at fd, its root's list and removes a
  // directory's default list.
  Error secure(int fd, const ports::RootName& root, bool directory) const;

  // The strict check for every object that is created, written, renamed or
  // removed; a broken rule is the plain MOD_FILE_CONFLICT.
  Result<managedInspection> inspect(int fd, const ports::RootName& root, bool directory) const;
  // The check for objects that are only read: the strict rules. The looser
  // rules of an install before it is taken over are the takeover's own.
  Result<managedInspection> inspectReadOnly(int fd, const ports::RootName& root, bool directory) const;

  // Sets the list of a file of an INSTALL or CONFIG root on the open file,
  // with usersMask for the users' group (within the root's rights); other
  // roots keep the list the file has.
  Error publish(int fd, const ports::RootName& root, std::uint32_t usersMask) const;
};

// Whether uid names an ordinary local account other than the service's: not
// root, not a system account (below 1000), not nobody (65534), not -1.
bool gameAccount(std::uint32_t candidate, std::uint32_t service);

}  // namespace qb::modmanager::executor
