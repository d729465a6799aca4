/*
 * Gives the users group read access to one file or directory by editing its POSIX ACL. Opening
 * takes a path-only handle, checks the kind, reopens that handle for reading and compares device
 * and inode; the resulting CheckedObject owns the descriptor. usersReadList reads the list through
 * that descriptor and works out in memory whether and how it must change. Both grant functions
 * rely on it and differ in where they write: GrantUsersRead through a newly opened descriptor of
 * the path, GrantUsersReadHeld through the one already checked.
 */
#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/fs/fs.h"
#include "platform/holders_linux.h"
#include "platform/read_access.h"
#include "platform/sys_error.h"

namespace qb::platform {
namespace {

constexpr int kMaxEntries = 32;

using detail::aclHolder;
using detail::fdHolder;

// ENOTDIR counts as missing too, since a leading part of the path is then no directory. Other
// codes pass on as the plain system error.
Error openError(std::string_view what, const std::string& path, int code) {
  Error err = SysError(what, path, code);
  if (code == ENOENT || code == ENOTDIR) return Errorf("%w: %w", fs::ErrNotFound, err);
  if (code == EACCES || code == EPERM) return Errorf("%w: %w", fs::ErrPermission, err);
  if (code == ELOOP) return Errorf("%w: %w", ErrReadAccessUnsafe, err);
  return err;
}

// A permission set that cannot be read counts as no permissions. acl_get_perm answers -1 on
// failure, so only 1 sets a bit.
acl_perm_t permsOf(acl_entry_t entry) {
  acl_permset_t set = nullptr;
  if (acl_get_permset(entry, &set) != 0) return 0;
  acl_perm_t out = 0;
  for (acl_perm_t p : {ACL_READ, ACL_WRITE, ACL_EXECUTE}) {
    if (acl_get_perm(set, p) == 1) out |= p;
  }
  return out;
}

// Replaces the entry's permissions instead of adding to them, so a caller that wants to keep the
// old bits must pass them in as well.
Error setPerms(acl_entry_t entry, acl_perm_t perms) {
  acl_permset_t set = nullptr;
  if (acl_get_permset(entry, &set) != 0 || acl_clear_perms(set) != 0) return SysError("acl permset", errno);
  for (acl_perm_t p : {ACL_READ, ACL_WRITE, ACL_EXECUTE}) {
    if ((perms & p) != 0 && acl_add_perm(set, p) != 0) return SysError("acl add perm", errno);
  }
  return acl_set_permset(entry, set) == 0 ? Error() : SysError("acl set permset", errno);
}

}  // namespace

CheckedObject& CheckedObject::operator=(CheckedObject&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    info_ = o.info_;
    o.fd_ = -1;
  }
  return *this;
}

CheckedObject::~CheckedObject() {
  if (fd_ >= 0) ::close(fd_);
}

Result<CheckedObject> OpenCheckedObject(const std::string& path, bool expectDirectory) {
  // A path handle first: it opens nothing that reacts to being opened (a
  // device, a FIFO) and stops at a link.
  fdHolder handle{::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)};
  if (handle.fd < 0) return Fail(openError("open", path, errno));
  struct stat st {};
  if (::fstat(handle.fd, &st) != 0) return Fail(SysError("stat", path, errno));
  const bool directory = S_ISDIR(st.st_mode);
  // With O_PATH and O_NOFOLLOW a link at the end is itself opened, not reported as ELOOP, so it is
  // refused here as neither directory nor regular file. A regular file with expectDirectory true
  // fails the second test.
  if ((!directory && !S_ISREG(st.st_mode)) || directory != expectDirectory) {
    return Fail(Errorf("%w: %s is not the expected kind of object", ErrReadAccessUnsafe, path));
  }
  // The same inode for reading, by the handle rather than the name.
  const std::string self = fs::DescriptorPath(handle.fd);
  const int fd = ::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
  if (fd < 0) return Fail(openError("open", path, errno));
  // From here out owns fd, so the error returns below close it.
  CheckedObject out(fd, st);
  struct stat again {};
  if (::fstat(fd, &again) != 0) return Fail(SysError("stat", path, errno));
  if (again.st_dev != st.st_dev || again.st_ino != st.st_ino) {
    return Fail(Errorf("%w: %s changed while it was opened", ErrReadAccessUnsafe, path));
  }
  return out;
}

Result<CheckedObject> OpenCheckedObjectAt(int directory, std::string_view name, bool expectDirectory,
                                          const std::string& label) {
  // A slash or ".." could lead out of the held directory; "." passes and names that directory
  // itself.
  if (name.empty() || name == ".." || name.find('/') != std::string_view::npos) {
    return Fail(Errorf("%w: %s is not one name", ErrReadAccessUnsafe, label));
  }
  const std::string component(name);
  fdHolder handle{::openat(directory, component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)};
  if (handle.fd < 0) return Fail(openError("open", label, errno));
  struct stat st {};
  if (::fstat(handle.fd, &st) != 0) return Fail(SysError("stat", label, errno));
  const bool isDirectory = S_ISDIR(st.st_mode);
  if ((!isDirectory && !S_ISREG(st.st_mode)) || isDirectory != expectDirectory) {
    return Fail(Errorf("%w: %s is not the expected kind of object", ErrReadAccessUnsafe, label));
  }
  const std::string self = fs::DescriptorPath(handle.fd);
  const int fd = ::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (isDirectory ? O_DIRECTORY : 0));
  if (fd < 0) return Fail(openError("open", label, errno));
  CheckedObject out(fd, st);
  struct stat again {};
  if (::fstat(fd, &again) != 0) return Fail(SysError("stat", label, errno));
  if (again.st_dev != st.st_dev || again.st_ino != st.st_ino) {
    return Fail(Errorf("%w: %s changed while it was opened", ErrReadAccessUnsafe, label));
  }
  return out;
}

namespace {

// The list with the users' read right added goes to acl; needed is false
// when the object grants the right already.
Error usersReadList(const std::string& path, const CheckedObject& seen, uid_t service, gid_t users, aclHolder& acl,
                    bool& needed) {
  needed = false;
  const struct stat& st = seen.info();
  const acl_perm_t wanted = seen.directory() ? (ACL_READ | ACL_EXECUTE) : ACL_READ;
  // For an object without an extended list libacl builds one from the mode, so 0640 arrives as
  // three entries: owner rw-, group r--, other ---.
  acl.acl = acl_get_fd(seen.fd());
  if (acl.acl == nullptr) return SysError("read access list of", path, errno);
  if (acl_entries(acl.acl) > kMaxEntries) {
    return Errorf("%w: %s has more than %d access entries", ErrReadAccessUnsafe, path, kMaxEntries);
  }

  // What a member of the users group gets: its group-class entries under
  // the mask, else the "other" entry.
  bool usersListed = false;
  // The mask starts with all bits set, so a list without a mask entry leaves the group's
  // permissions uncut.
  acl_perm_t usersPerms = 0, mask = ACL_READ | ACL_WRITE | ACL_EXECUTE, other = 0;
  bool hasMask = false;
  acl_entry_t groupObj = nullptr, usersEntry = nullptr, maskEntry = nullptr;
  acl_entry_t entry = nullptr;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl.acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0) return SysError("read access entry of", path, errno);
    switch (tag) {
      case ACL_GROUP_OBJ:
        groupObj = entry;
        if (st.st_gid == users) {
          usersListed = true;
          usersPerms |= permsOf(entry);
        }
        break;
      case ACL_GROUP: {
        // The qualifier is an allocated copy, so it is compared before acl_free releases it.
        void* q = acl_get_qualifier(entry);
        if (q == nullptr) return SysError("read access entry of", path, errno);
        const bool isUsers = *static_cast<gid_t*>(q) == users;
        acl_free(q);
        if (isUsers) {
          usersListed = true;
          usersEntry = entry;
          usersPerms |= permsOf(entry);
        }
        break;
      }
      case ACL_MASK:
        hasMask = true;
        maskEntry = entry;
        mask = permsOf(entry);
        break;
      case ACL_OTHER:
        other = permsOf(entry);
        break;
      default:
        break;
    }
  }
  // Users that may already write here are not what this grant expects.
  if (usersListed && (usersPerms & ACL_WRITE) != 0) {
    return Errorf("%w: the users group may write to %s", ErrReadAccessUnsafe, path);
  }
  // On a directory wanted is r-x. A users entry of r-x under a mask of r-- yields only r--, so a
  // change is needed although the entry itself is complete.
  const acl_perm_t effective = usersListed ? (usersPerms & mask) : other;
  if ((effective & wanted) == wanted) return {};
  needed = true;
  if (st.st_uid != service && st.st_uid != 0) {
    return Errorf("%w: %s is owned by another user", ErrReadAccessUnsafe, path);
  }

  // Exactly the read right for the group, and a mask that lets it through.
  if (usersEntry == nullptr) {
    // When users is only the owning group, usersEntry is still null and a named entry is added
    // beside the owning group's.
    if (acl_create_entry(&acl.acl, &usersEntry) != 0 || acl_set_tag_type(usersEntry, ACL_GROUP) != 0 ||
        acl_set_qualifier(usersEntry, &users) != 0) {
      return SysError("add access entry to", path, errno);
    }
  }
  QB_CHECK(setPerms(usersEntry, permsOf(usersEntry) | wanted));
  // A list with a named group entry is valid only with a mask. The mask also caps the owning
  // group, so a new one starts from that group's bits: a directory of mode 0710 gives --x, widened
  // below to r-x, while the owning group's own entry stays --x.
  if (!hasMask) {
    if (acl_create_entry(&acl.acl, &maskEntry) != 0 || acl_set_tag_type(maskEntry, ACL_MASK) != 0) {
      return SysError("add access mask to", path, errno);
    }
    mask = groupObj != nullptr ? permsOf(groupObj) : 0;
  }
  QB_CHECK(setPerms(maskEntry, mask | wanted));
  if (acl_valid(acl.acl) != 0) return Errorf("%w: the new access list of %s is invalid", ErrReadAccessUnsafe, path);
  return {};
}

}  // namespace

Error GrantUsersReadHeld(const std::string& label, const CheckedObject& seen, uid_t service, gid_t users) {
  aclHolder acl;
  bool needed = false;
  QB_CHECK(usersReadList(label, seen, service, users, acl, needed));
  if (!needed) return {};
  // A read-only descriptor is enough here, since changing the list depends on rights over the
  // object and not on the mode it was opened with.
  if (acl_set_fd(seen.fd(), acl.acl) != 0) return SysError("write access list of", label, errno);
  return {};
}

Error GrantUsersRead(const std::string& path, const CheckedObject& seen, uid_t service, gid_t users) {
  aclHolder acl;
  bool needed = false;
  QB_CHECK(usersReadList(path, seen, service, users, acl, needed));
  if (!needed) return {};
  const struct stat& st = seen.info();
  // Written through a new descriptor that must still name what was seen.
  auto fresh = QB_TRY(OpenCheckedObject(path, seen.directory()));
  // seen still holds its descriptor, so its inode stays in use and equal numbers mean the same
  // object.
  if (fresh.info().st_dev != st.st_dev || fresh.info().st_ino != st.st_ino) {
    return Errorf("%w: %s now names another object", ErrReadAccessUnsafe, path);
  }
  if (acl_set_fd(fresh.fd(), acl.acl) != 0) return SysError("write access list of", path, errno);
  return {};
}

}  // namespace qb::platform
