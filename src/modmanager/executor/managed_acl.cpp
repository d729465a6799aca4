/*
 * Writes the access lists of managed objects and judges the owner, mode and lists found on them.
 * Writers and inspections both start from gameRights, so what descriptorWithRead builds is what
 * inspectAs later accepts. An existing object enters through protect, which reads its old rights,
 * rewrites owner and list, and ends in the strict check. Read-only inspection tries the strict
 * rules first and may then fall back to the looser pre-takeover ones.
 */
#include "modmanager/executor/managed_acl.h"

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "modmanager/domain/errors.h"
#include "modmanager/executor/file_errors.h"

namespace qb::modmanager::executor {

namespace {

using platform::AclEntry;
using Tag = platform::AclEntry::Tag;

constexpr std::uint32_t kRWX = platform::kAclRead | platform::kAclWrite | platform::kAclExecute;
constexpr std::uint32_t kRX = platform::kAclRead | platform::kAclExecute;
constexpr std::uint32_t kRW = platform::kAclRead | platform::kAclWrite;

// The bare code without a tag, so diagnosticTag finds nothing in an inspection failure. The
// takeover checks use fileConflict instead and name the broken rule.
Error conflict() { return domain::CodeFileConflict.AsError(); }

// The digest of the owner and lists as read.
std::string renderedDigest(const platform::ObjectSecurity& sec, bool directory) {
  // The uid and both lists feed the hash, so a change to this text format changes the digest of
  // unchanged objects. For a file owned by uid 990 the text begins "O:990;A:".
  std::string rendered = "O:" + std::to_string(sec.uid) + ";A:" + platform::AclText(sec.access);
  if (directory) rendered += ";D:" + platform::AclText(sec.defaults);
  auto sum = crypto::Sha256Sum(rendered);
  return encoding::HexEncode(encoding::ByteView(sum.data(), sum.size()));
}

}  // namespace

// On a directory the execute bit means search, which is why a CONFIG directory keeps it while a
// CONFIG file is read only. A root not named here grants nothing.
std::uint32_t gameRights(const ports::RootName& root, bool directory) {
  if (root == ports::RootInstall) return kRX;
  if (root == ports::RootConfig) return directory ? kRX : platform::kAclRead;
  return 0;
}

bool gameAccount(std::uint32_t candidate, std::uint32_t service) {
  // The instance and tool accounts are system accounts the platform makes
  // with useradd --system, so they come from the dynamic system range
  // (100 to 999); below it stand the distribution's fixed accounts (root,
  // daemon, bin, ...), which never run a game.
  constexpr std::uint32_t kFirstDynamicAccount = 100;
  // There is no upper bound at 999: 99 is refused, while 100, 999 and 1000 pass unless equal to
  // service. UINT32_MAX is the uid that chown takes as "leave unchanged", so it can't name an
  // account.
  return candidate != service && candidate >= kFirstDynamicAccount && candidate != 65534 && candidate != UINT32_MAX;
}

// Example: an INSTALL file with localRead, a users' group and a usersMask of rwx gets owner rw-,
// game r-x, owning group ---, users' group r-x, mask r-x, others ---. For a root without game
// rights only the three base entries remain.
std::vector<AclEntry> managedACL::descriptorWithRead(const ports::RootName& root, bool directory,
                                                     std::uint32_t usersMask) const {
  const std::uint32_t rights = gameRights(root, directory);
  // The kernel's order: owner, named users, owning group, named groups,
  // mask, others.
  std::vector<AclEntry> out;
  out.push_back({Tag::UserObj, 0, directory ? kRWX : kRW});
  if (rights != 0) out.push_back({Tag::User, game, rights});
  out.push_back({Tag::GroupObj, 0, 0});
  // Cuts the wanted rights to the root's: r-x wanted on a CONFIG file becomes r--. If nothing is
  // left, the group entry is omitted.
  const std::uint32_t users = usersMask & rights;
  if (rights != 0 && localRead && usersGroup && users != 0) {
    out.push_back({Tag::Group, *usersGroup, users});
  }
  // POSIX requires a mask as soon as a named entry exists, and the game's entry exists under this
  // same condition. Set to rights, it takes nothing from the entries above.
  if (rights != 0) out.push_back({Tag::Mask, 0, rights});
  out.push_back({Tag::Other, 0, 0});
  return out;
}

std::vector<AclEntry> managedACL::descriptor(const ports::RootName& root, bool directory) const {
  return descriptorWithRead(root, directory, localRead ? gameRights(root, directory) : 0);
}

Error managedACL::secure(int fd, const ports::RootName& root, bool directory) const {
  QB_CHECK(platform::WriteAccessList(fd, descriptor(root, directory)));
  // A directory made under a parent with a default list inherits that list, and writing the access
  // list does not remove it. inspectAs would then refuse the directory.
  if (directory) QB_CHECK(platform::RemoveDefaultList(fd));
  return {};
}

// For files only: the list is built with directory false, so a directory would lose its owner's
// search bit.
Error managedACL::publish(int fd, const ports::RootName& root, std::uint32_t usersMask) const {
  if (root != ports::RootInstall && root != ports::RootConfig) return {};
  return platform::WriteAccessList(fd, descriptorWithRead(root, false, usersMask));
}

Result<managedInspection> managedACL::inspectAs(int fd, const ports::RootName& root, bool directory, bool digest) const {
  platform::ObjectSecurity sec = QB_TRY(platform::ReadObjectSecurity(fd));
  if (sec.directory != directory || sec.uid != service) return Fail(conflict());
  // A set-id program owned by the service would run with its rights for
  // whoever may execute it.
  if (!directory && (sec.mode & 06000) != 0) return Fail(conflict());
  // A default list is what a new child would inherit: the rules never rely
  // on inheritance.
  if (!sec.defaults.empty() || sec.access.size() > 16) return Fail(conflict());
  // The mask is looked up in a pass of its own, so the result doesn't depend on where it stands in
  // the list. Without a mask entry, rwx leaves the permissions as they are.
  std::uint32_t mask = kRWX;
  for (const AclEntry& e : sec.access) {
    if (e.tag == Tag::Mask) mask = e.perms;
  }
  const std::uint32_t rights = gameRights(root, directory);
  std::uint32_t serviceRights = 0;
  std::uint32_t gameHeld = 0;
  std::uint32_t users = 0;
  for (const AclEntry& e : sec.access) {
    // What a named or group entry really grants: rwx under a mask of r-x counts as r-x. The owner
    // and others are not subject to the mask, so their cases below use e.perms.
    const std::uint32_t effective = e.perms & mask;
    switch (e.tag) {
      case Tag::UserObj: serviceRights |= e.perms; break;
      case Tag::User:
        // The service's own entry is counted first, so a service running
        // as root has its rights from either entry.
        if (e.id == service) {
          // Root's entry, in the empty branch that follows, is accepted but not counted, so it
          // can't supply rights the service lacks.
          serviceRights |= effective;
        } else if (e.id == 0) {
        } else if (e.id == game) {
          gameHeld |= effective;
        } else {
          return Fail(conflict());
        }
        break;
      case Tag::GroupObj:
        if (effective != 0) return Fail(conflict());
        break;
      case Tag::Group:
        // The last term catches excess rights: on a CONFIG file r-x minus r-- leaves --x, which is
        // refused. Fewer rights than the root's pass.
        if (!localRead || !usersGroup || e.id != *usersGroup || rights == 0 || (effective & ~rights) != 0) {
          return Fail(conflict());
        }
        users |= effective;
        break;
      case Tag::Mask: break;
      case Tag::Other:
        if (e.perms != 0) return Fail(conflict());
        break;
    }
  }
  const std::uint32_t needed = directory ? kRWX : kRW;
  // The service may hold more than it needs, but the game must match exactly. Under MOD_JOURNAL,
  // where rights is 0, a game entry passes only if the mask cuts it to nothing.
  if ((serviceRights & needed) != needed || gameHeld != rights) return Fail(conflict());
  return managedInspection{sec.uid, digest ? renderedDigest(sec, directory) : std::string(), users};
}

Result<managedInspection> managedACL::inspect(int fd, const ports::RootName& root, bool directory) const {
  return inspectAs(fd, root, directory, true);
}

Result<std::uint32_t> managedACL::takeoverRights(int fd, bool refuseWrite) const {
  platform::ObjectSecurity sec = QB_TRY(platform::ReadObjectSecurity(fd));
  // The zero test keeps an unset finishedTool from counting as an account.
  auto trustedUser = [&](std::uint32_t uid) { return uid == service || uid == 0 || (finishedTool != 0 && uid == finishedTool); };
  if (!trustedUser(sec.uid)) return Fail(fileConflict("acl_owner_untrusted"));
  if (sec.access.size() > 64) return Fail(fileConflict("acl_dacl_invalid"));
  std::uint32_t mask = kRWX;
  for (const AclEntry& e : sec.access) {
    if (e.tag == Tag::Mask) mask = e.perms;
  }
  // In a sticky directory only an entry's owner may rename or remove it.
  const bool sticky = sec.directory && (sec.mode & 01000) != 0;
  std::uint32_t users = 0;
  for (const AclEntry& e : sec.access) {
    bool trusted = false;
    // Starts unmasked because the mask doesn't limit the owner or others; the named and group
    // cases narrow it.
    std::uint32_t effective = e.perms;
    switch (e.tag) {
      case Tag::UserObj: trusted = true; break;
      case Tag::User:
        trusted = trustedUser(e.id);
        effective &= mask;
        break;
      case Tag::GroupObj:
        trusted = sec.gid == 0;
        effective &= mask;
        // The users' group may be the owning group instead of a named entry, so its rights are
        // collected from both places.
        if (usersGroup && sec.gid == *usersGroup) users |= effective;
        break;
      case Tag::Group:
        trusted = e.id == 0;
        effective &= mask;
        if (usersGroup && e.id == *usersGroup) users |= effective;
        break;
      // A mask grants nothing by itself. Falling through to the write test would refuse a list
      // merely because its mask contains w.
      case Tag::Mask: continue;
      case Tag::Other: break;
    }
    // With refuseWrite, a root-owned directory of mode 0777 fails on its others entry, while mode
    // 1777 passes through the sticky bit.
    if (refuseWrite && !trusted && !sticky && (effective & platform::kAclWrite) != 0) {
      return Fail(fileConflict("acl_ace_untrusted"));
    }
  }
  return users;
}

// The users' rights must be read first, since the new list overwrites them. Untrusted writers are
// tolerated here because that list drops them. A failing step returns at once and leaves the
// earlier changes in place.
Error managedACL::protect(int fd, const ports::RootName& root, bool directory) const {
  const std::uint32_t users = QB_TRY(takeoverRights(fd, false));
  QB_CHECK(platform::SetOwnerClearingSetID(fd, service));
  QB_CHECK(platform::WriteAccessList(fd, descriptorWithRead(root, directory, users)));
  if (directory) QB_CHECK(platform::RemoveDefaultList(fd));
  return check(fd, root, directory);
}

Error managedACL::check(int fd, const ports::RootName& root, bool directory) const {
  auto inspected = inspectAs(fd, root, directory, false);
  return inspected ? Error() : inspected.error();
}

Error managedACL::checkReadOnly(int fd, const ports::RootName& root, bool directory) const {
  auto inspected = inspectReadOnlyAs(fd, root, directory, false);
  return inspected ? Error() : inspected.error();
}

// With game left at 0 and localRead off, this suits only roots that grant the game nothing. On
// INSTALL or CONFIG the strict check fails, as an entry for uid 0 is never counted as the game's.
managedACL serviceACL() {
  managedACL acl;
  acl.service = platform::ProcessAccount();
  return acl;
}

Result<managedInspection> managedACL::inspectReadOnly(int fd, const ports::RootName& root, bool directory) const {
  return inspectReadOnlyAs(fd, root, directory, true);
}

Result<managedInspection> managedACL::inspectReadOnlyAs(int fd, const ports::RootName& root, bool directory,
                                                        bool digest) const {
  auto strict = inspectAs(fd, root, directory, digest);
  // Any strict failure, an unreadable object included, leads to the fallback if its conditions
  // hold. The object is then read afresh, and the caller sees the pre-takeover error in place of
  // the strict one.
  if (strict || !preTakeover || !localRead || (root != ports::RootInstall && root != ports::RootConfig)) return strict;
  return inspectPreTakeoverAs(fd, root, directory, digest);
}

Result<managedInspection> managedACL::inspectPreTakeover(int fd, const ports::RootName& root, bool directory) const {
  return inspectPreTakeoverAs(fd, root, directory, true);
}

Result<managedInspection> managedACL::inspectPreTakeoverAs(int fd, const ports::RootName& root, bool directory,
                                                           bool digest) const {
  platform::ObjectSecurity sec = QB_TRY(platform::ReadObjectSecurity(fd));
  if (sec.directory != directory || (sec.uid != service && sec.uid != 0)) return Fail(conflict());
  if (!directory && (sec.mode & 06000) != 0) return Fail(conflict());
  if (sec.access.size() + sec.defaults.size() > 64) return Fail(conflict());
  const std::uint32_t rights = gameRights(root, directory);
  std::uint32_t serviceRights = 0;
  std::uint32_t gameHeld = 0;
  std::uint32_t users = 0;
  // One list; only the access list grants anything, the default list is
  // only held to the rules.
  auto judge = [&](const std::vector<AclEntry>& list, bool grants) -> Error {
    // Looked up per list, because the access list and the default list each have their own mask.
    std::uint32_t mask = kRWX;
    for (const AclEntry& e : list) {
      if (e.tag == Tag::Mask) mask = e.perms;
    }
    auto usersEntry = [&](std::uint32_t effective) -> Error {
      // The limit is r-x, not the root's rights, so a users' entry of r-x on a CONFIG file passes
      // here though inspectAs refuses it. Without localRead even an entry masked to nothing is
      // refused.
      if (!localRead || rights == 0 || (effective & ~kRX) != 0) return conflict();
      if (grants) users |= effective;
      return {};
    };
    for (const AclEntry& e : list) {
      const std::uint32_t effective = e.perms & mask;
      switch (e.tag) {
        case Tag::UserObj:
          if (grants) serviceRights |= e.perms;
          break;
        case Tag::User:
          if (e.id == service || e.id == 0) {
            // Unlike in the strict rules, root's entry counts towards what the service needs.
            if (grants) serviceRights |= effective;
          } else if (e.id == game) {
            if ((effective & ~kRX) != 0) return conflict();
            if (grants) gameHeld |= effective;
          } else {
            return conflict();
          }
          break;
        case Tag::GroupObj:
          // Root's group may hold any rights, and they are not added to users.
          if (sec.gid == 0) break;
          if (usersGroup && sec.gid == *usersGroup) {
            QB_CHECK(usersEntry(effective));
          } else if (effective != 0) {
            return conflict();
          }
          break;
        case Tag::Group:
          if (e.id == 0) break;
          if (!usersGroup || e.id != *usersGroup) return conflict();
          QB_CHECK(usersEntry(effective));
          break;
        case Tag::Mask: break;
        case Tag::Other:
          if (e.perms != 0) return conflict();
          break;
      }
    }
    return {};
  };
  QB_CHECK(judge(sec.access, true));
  // Default entries can break a rule but can't satisfy one: a game entry found only here leaves
  // gameHeld at 0.
  QB_CHECK(judge(sec.defaults, false));
  const std::uint32_t needed = directory ? kRWX : kRW;
  // The game needs at least the root's rights: r-x on a CONFIG file passes here, where the strict
  // rules want exactly r--.
  if ((serviceRights & needed) != needed || (gameHeld & rights) != rights) return Fail(conflict());
  // The users value may exceed the root's rights; descriptorWithRead cuts it down when it is used
  // as a usersMask.
  return managedInspection{sec.uid, digest ? renderedDigest(sec, directory) : std::string(), users};
}

}  // namespace qb::modmanager::executor
