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
// An object is trusted only when the service's account owns it, no file has
// a set-user-ID or set-group-ID bit, the owner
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
  // The account of a finished tool run (0: none): trusted as an owner by
  // the takeover's trust check, never by the inspections.
  std::uint32_t finishedTool = 0;
  // Whether read-only inspection of INSTALL and CONFIG objects may fall
  // back to the looser rules an install meets before it is taken over
  // (only with localRead): the read-only inspection port of an instance
  // not yet under local protection.
  bool preTakeover = false;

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
  // The check for objects that are only read: the strict rules, or, when
  // they fail, preTakeover and localRead are set and root is INSTALL or
  // CONFIG, the pre-takeover rules.
  Result<managedInspection> inspectReadOnly(int fd, const ports::RootName& root, bool directory) const;
  // The rules an install object meets before the takeover: owned by the
  // service or root; the service (owner, its own or root's entry) holding
  // the strict rights; the game and the users' group (with localRead) at
  // most reading and executing, the game at least its strict rights; no
  // other named user or group, owning group or others with any right once
  // masked; a set-id program refused; at most 64 entries, the default
  // list's (what children would inherit) held to the same rules.
  Result<managedInspection> inspectPreTakeover(int fd, const ports::RootName& root, bool directory) const;
  // The strict check when only its verdict matters (the list's digest is
  // not computed).
  Error check(int fd, const ports::RootName& root, bool directory) const;
  // The same for inspectReadOnly.
  Error checkReadOnly(int fd, const ports::RootName& root, bool directory) const;

  // The trust check of an object not yet taken over: its owner must be the
  // service, root or the finished tool account (else MOD_FILE_CONFLICT tag
  // acl_owner_untrusted), its list at most 64 entries (acl_dacl_invalid);
  // with refuseWrite (the directory that holds a root) no untrusted entry
  // may write in it unless it is sticky (acl_ace_untrusted), since writing
  // there renames or removes the root. Answers the users' group's rights.
  // Nothing else is refused: no entry of a POSIX list can change an
  // object's owner or list, which only the owner may.
  Result<std::uint32_t> takeoverRights(int fd, bool refuseWrite) const;

  // Takes the object open at fd over for root: the trust check, then the
  // service as owner (set-id bits cleared), the root's list with the users'
  // rights it had (within the root's rights), no default list, and the
  // strict inspection of the result.
  Error protect(int fd, const ports::RootName& root, bool directory) const;

  // Sets the list of a file of an INSTALL or CONFIG root on the open file,
  // with usersMask for the users' group (within the root's rights); other
  // roots keep the list the file has.
  Error publish(int fd, const ports::RootName& root, std::uint32_t usersMask) const;

 private:
  // The inspections, with the list's digest only when digest is set.
  Result<managedInspection> inspectAs(int fd, const ports::RootName& root, bool directory, bool digest) const;
  Result<managedInspection> inspectReadOnlyAs(int fd, const ports::RootName& root, bool directory, bool digest) const;
  Result<managedInspection> inspectPreTakeoverAs(int fd, const ports::RootName& root, bool directory,
                                                 bool digest) const;
};

// The rules built from the service's account alone: what the mod manager's
// private directories and tool directories are held to.
managedACL serviceACL();

// Whether uid may be a game or tool account: not the service's, not one of
// the distribution's fixed accounts (below 100, root among them), not nobody
// (65534), not -1. The platform's per-instance accounts are system accounts
// of the dynamic range, so they pass.
bool gameAccount(std::uint32_t candidate, std::uint32_t service);

}  // namespace qb::modmanager::executor
