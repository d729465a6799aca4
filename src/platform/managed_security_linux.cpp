/*
 * Converts between libacl's lists and plain AclEntry vectors, and applies them to an object that
 * the caller has already opened. Reading goes from the descriptor through libacl into entriesOf;
 * writing goes the other way through AclText, whose output acl_from_text parses again, so the text
 * form is part of the write path and not just for display. Calls that libacl offers only by path
 * use the descriptor's /proc name. No state is kept between calls, and the caller keeps ownership
 * of the descriptor.
 */
#include "platform/holders_linux.h"
#include "platform/managed_security.h"

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/fs/fs.h"
#include "platform/sys_error.h"

namespace qb::platform {
namespace {

using detail::aclHolder;


// Walks the list with libacl's cursor: the first request asks for the first entry, later ones for
// the next. A result of 0 ends the walk, so an empty list gives an empty vector, while a negative
// one is an error.
Result<std::vector<AclEntry>> entriesOf(acl_t acl) {
  std::vector<AclEntry> out;
  acl_entry_t entry = nullptr;
  for (int which = ACL_FIRST_ENTRY;; which = ACL_NEXT_ENTRY) {
    int got = acl_get_entry(acl, which, &entry);
    if (got < 0) return Fail(SysError("read access list entry", errno));
    if (got == 0) break;
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0) return Fail(SysError("read access list tag", errno));
    AclEntry e;
    switch (tag) {
      case ACL_USER_OBJ: e.tag = AclEntry::Tag::UserObj; break;
      case ACL_USER: e.tag = AclEntry::Tag::User; break;
      case ACL_GROUP_OBJ: e.tag = AclEntry::Tag::GroupObj; break;
      case ACL_GROUP: e.tag = AclEntry::Tag::Group; break;
      case ACL_MASK: e.tag = AclEntry::Tag::Mask; break;
      case ACL_OTHER: e.tag = AclEntry::Tag::Other; break;
      // An unknown tag fails the whole read, so a caller never gets a list with an entry silently
      // left out.
      default: return Fail(SysError("read access list tag", EINVAL));
    }
    // Only named entries carry an id. libacl returns it in memory of its own, which is freed once
    // the number is copied; other tags keep id 0.
    if (tag == ACL_USER || tag == ACL_GROUP) {
      void* q = acl_get_qualifier(entry);
      if (q == nullptr) return Fail(SysError("read access list qualifier", errno));
      e.id = *static_cast<id_t*>(q);
      acl_free(q);
    }
    acl_permset_t set;
    if (acl_get_permset(entry, &set) != 0) return Fail(SysError("read access list rights", errno));
    // A result of 1 means granted; anything else leaves the bit clear.
    if (acl_get_perm(set, ACL_READ) == 1) e.perms |= kAclRead;
    if (acl_get_perm(set, ACL_WRITE) == 1) e.perms |= kAclWrite;
    if (acl_get_perm(set, ACL_EXECUTE) == 1) e.perms |= kAclExecute;
    out.push_back(e);
  }
  return out;
}

char tagLetter(AclEntry::Tag tag) {
  switch (tag) {
    case AclEntry::Tag::UserObj:
    case AclEntry::Tag::User: return 'u';
    case AclEntry::Tag::GroupObj:
    case AclEntry::Tag::Group: return 'g';
    case AclEntry::Tag::Mask: return 'm';
    case AclEntry::Tag::Other: return 'o';
  }
  return '?';
}

}  // namespace

std::uint32_t ProcessAccount() { return ::geteuid(); }

// The syntax must stay one that acl_from_text accepts, because both write functions feed it this
// text. A User entry with id 1000 and perms 5 becomes "u:1000:r-x"; a UserObj entry leaves the
// middle part empty, as in "u::rwx".
std::string AclText(const std::vector<AclEntry>& entries) {
  std::string out;
  for (const AclEntry& e : entries) {
    if (!out.empty()) out += ',';
    out += tagLetter(e.tag);
    out += ':';
    if (e.tag == AclEntry::Tag::User || e.tag == AclEntry::Tag::Group) out += std::to_string(e.id);
    out += ':';
    out += (e.perms & kAclRead) != 0 ? 'r' : '-';
    out += (e.perms & kAclWrite) != 0 ? 'w' : '-';
    out += (e.perms & kAclExecute) != 0 ? 'x' : '-';
  }
  return out;
}

Result<ObjectSecurity> ReadObjectSecurity(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(SysError("stat object", errno));
  ObjectSecurity out;
  out.uid = st.st_uid;
  out.gid = st.st_gid;
  out.mode = st.st_mode & 07777;
  out.directory = S_ISDIR(st.st_mode);
  aclHolder access{acl_get_fd(fd)};
  // An O_PATH handle has no descriptor calls; its /proc name names exactly
  // the opened object.
  if (access.acl == nullptr && errno == EBADF) access.acl = acl_get_file(fs::DescriptorPath(fd).c_str(), ACL_TYPE_ACCESS);
  // Covers both attempts: errno is from the /proc lookup if that ran, otherwise from the
  // descriptor call.
  if (access.acl == nullptr) return Fail(SysError("read access list", errno));
  out.access = QB_TRY(entriesOf(access.acl));
  // A directory without a default list, as every managed one is, says so to
  // a descriptor call (an O_PATH handle cannot answer it), which spares the
  // walks the lookup of a /proc name for every directory they pass.
  if (out.directory && ::fgetxattr(fd, "system.posix_acl_default", nullptr, 0) < 0 && errno == ENODATA) return out;
  if (out.directory) {
    // The default list has no descriptor call; the handle's /proc name
    // names exactly the opened directory.
    aclHolder defaults{acl_get_file(fs::DescriptorPath(fd).c_str(), ACL_TYPE_DEFAULT)};
    // libacl returns an empty list, not null, for a directory that has no default one, so null is
    // a real failure.
    if (defaults.acl == nullptr) return Fail(SysError("read default access list", errno));
    out.defaults = QB_TRY(entriesOf(defaults.acl));
  }
  return out;
}

Error WriteAccessList(int fd, const std::vector<AclEntry>& entries) {
  aclHolder acl{acl_from_text(AclText(entries).c_str())};
  if (acl.acl == nullptr) return SysError("build access list", errno);
  // Text that parses can still be an invalid list, such as one with a named user but no mask. It
  // is rejected before the object is touched.
  if (acl_valid(acl.acl) != 0) return SysError("build access list", EINVAL);
  if (acl_set_fd(fd, acl.acl) != 0) return SysError("set access list", errno);
  return {};
}

Error SetOwnerClearingSetID(int fd, std::uint32_t uid) {
  // A group of -1 tells fchown to leave the group alone.
  if (::fchown(fd, uid, static_cast<gid_t>(-1)) != 0) return SysError("set owner", errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return SysError("stat object", errno);
  // The mode is read after the owner change because the kernel may have cleared these bits itself;
  // fchmod runs only if one is left. For example, 04755 becomes 0755. Directories are passed over,
  // as set-group-ID there governs the group of new children.
  if ((st.st_mode & (S_ISUID | S_ISGID)) != 0 && !S_ISDIR(st.st_mode) &&
      ::fchmod(fd, st.st_mode & 07777 & ~(S_ISUID | S_ISGID)) != 0) {
    return SysError("clear set-id bits", errno);
  }
  return {};
}

Error WriteDefaultList(int fd, const std::vector<AclEntry>& entries) {
  aclHolder acl{acl_from_text(AclText(entries).c_str())};
  if (acl.acl == nullptr) return SysError("build default access list", errno);
  if (acl_valid(acl.acl) != 0) return SysError("build default access list", EINVAL);
  // libacl sets a default list by path only, so the descriptor's /proc name stands in for it.
  if (acl_set_file(fs::DescriptorPath(fd).c_str(), ACL_TYPE_DEFAULT, acl.acl) != 0) {
    return SysError("set default access list", errno);
  }
  return {};
}

Error RemoveDefaultList(int fd) {
  if (acl_delete_def_file(fs::DescriptorPath(fd).c_str()) != 0) return SysError("remove default access list", errno);
  return {};
}

}  // namespace qb::platform
