/*
 * Validates a child name, confirms that the folder handle is usable, and then works relative to
 * that descriptor, so a full path is never resolved again. Operations on a DirectoryChain run its
 * recheck first, while those on an fs::Dir only require a valid handle. Creating a root goes
 * through mkdir, identity check, access and flush before the descriptor is handed to the caller.
 * Descriptors and ACLs sit in holders, so an early return releases them, and a holder is emptied
 * when ownership passes on. System failures are reported through errno, with a few values mapped
 * to the errors callers test for.
 */
#include "platform/holders_linux.h"
#include "platform/instance_root.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "base/fs/fs.h"
#include "platform/process_fd.h"
#include "platform/tree_access.h"

namespace qb::platform {
namespace {

using detail::aclHolder;
using detail::fdHolder;
using detail::findNamed;

// An embedded NUL is refused because the names are later passed as C strings: "a\0b" would pass
// the other tests and then act on "a".
bool validName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Error held(const DirectoryChain& parent) {
  if (parent.Descriptor() < 0) return Error::New("instance parent is not held");
  return parent.Recheck();
}

// Opens the directory anew for reading because fsync rejects an O_PATH descriptor. With "." as
// name this flushes the directory that at itself refers to, whatever mode at was opened in.
Error syncDirectory(int at, const char* name) {
  fdHolder d{::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (d.fd < 0) return SysError("open directory for flush", errno);
  if (::fsync(d.fd) != 0) return SysError("flush directory", errno);
  return {};
}

// Gives group the permissions rwx in acl (adding its entry when missing)
// and recomputes the mask.
Error grantGroup(acl_t* acl, gid_t group) {
  acl_entry_t entry = findNamed(*acl, ACL_GROUP, group);
  // The short circuit leaves an entry that was found as it is; only a missing one is created,
  // tagged and given its gid. acl_create_entry may move the ACL to new storage, which is why the
  // function takes a pointer to the caller's acl_t.
  if (entry == nullptr && (acl_create_entry(acl, &entry) != 0 || acl_set_tag_type(entry, ACL_GROUP) != 0 ||
                           acl_set_qualifier(entry, &group) != 0)) {
    return SysError("add instance root entry", errno);
  }
  acl_permset_t set;
  // Clearing first makes the result exactly rwx, whatever an existing entry held.
  if (acl_get_permset(entry, &set) != 0 || acl_clear_perms(set) != 0 || acl_add_perm(set, ACL_READ) != 0 ||
      acl_add_perm(set, ACL_WRITE) != 0 || acl_add_perm(set, ACL_EXECUTE) != 0 || acl_set_permset(entry, set) != 0) {
    return SysError("set instance root entry", errno);
  }
  // The mask limits what named entries really grant, so it has to follow the new entry. The mode
  // 0700 set earlier leaves an inherited mask at ---; recomputed over an owning group of --- and
  // this entry's rwx it becomes rwx, which also makes inherited named entries effective again.
  if (acl_calc_mask(acl) != 0) return SysError("compute instance root mask", errno);
  return {};
}

// The root's access: the handle's own ACL, and its default ACL through the
// handle's /proc name (which names exactly the opened directory).
Error applyAccess(int fd, InstanceRootAccess access) {
  const auto users = LocalUsersGroup();
  const std::string self = fs::DescriptorPath(fd);
  if (access == InstanceRootAccess::ManagedMods) {
    std::string accessText = "u::rwx,g::---,o::---";
    // A named group entry is only valid together with a mask, so both are added or neither. For
    // gid 100 the text becomes "u::rwx,g::---,o::---,g:100:r-x,m::r-x".
    if (users) accessText += ",g:" + std::to_string(*users) + ":r-x,m::r-x";
    aclHolder a{acl_from_text(accessText.c_str())};
    // The defaults leave the users' group out, so what is created below the root does not inherit
    // its list access.
    aclHolder d{acl_from_text("u::rwx,g::---,o::---")};
    if (a.acl == nullptr || d.acl == nullptr) return SysError("build instance root access", errno);
    if (acl_set_fd(fd, a.acl) != 0) return SysError("set instance root access", errno);
    // acl_set_fd reaches only the access ACL; the default ACL can be set only by path, hence the
    // descriptor's own name.
    if (acl_set_file(self.c_str(), ACL_TYPE_DEFAULT, d.acl) != 0) {
      return SysError("set instance root defaults", errno);
    }
    return {};
  }
  // Unrestricted: what the parent hands down stays; the users' group is
  // added to the access and default entries already on the new directory.
  if (!users) return {};
  aclHolder a{acl_get_fd(fd)};
  if (a.acl == nullptr) return SysError("read instance root access", errno);
  QB_CHECK(grantGroup(&a.acl, *users));
  if (acl_set_fd(fd, a.acl) != 0) return SysError("set instance root access", errno);
  aclHolder d{acl_get_file(self.c_str(), ACL_TYPE_DEFAULT)};
  if (d.acl == nullptr) return SysError("read instance root defaults", errno);
  // A directory without a default ACL reads back as an empty one. Adding just the group to it
  // would lack the required owner, group and other entries, so the base is built first. The old
  // ACL is freed here because the holder frees only the pointer it ends up with.
  if (acl_entries(d.acl) == 0) {
    acl_free(d.acl);
    d.acl = acl_from_text("u::rwx,g::---,o::---");
    if (d.acl == nullptr) return SysError("build instance root defaults", errno);
  }
  QB_CHECK(grantGroup(&d.acl, *users));
  if (acl_set_file(self.c_str(), ACL_TYPE_DEFAULT, d.acl) != 0) return SysError("set instance root defaults", errno);
  return {};
}

}  // namespace

Result<fs::Dir> CreateInstanceDirectory(const DirectoryChain& parent, std::string_view name,
                                        InstanceRootAccess access) {
  if (!validName(name)) return Fail(ErrInstanceRootName);
  QB_CHECK(held(parent));
  const std::string n(name);
  if (::mkdirat(parent.Descriptor(), n.c_str(), 0700) != 0) {
    return Fail(errno == EEXIST ? ErrInstanceRootExists : SysError("create instance directory", errno));
  }
  // What the name shows right after the creation, and what the handle
  // opened afterwards is: another account that can write the parent may
  // have put its own folder (or a link) there in between.
  struct stat made {};
  // Must come before the open: this is the identity that the opened handle is compared with.
  if (::fstatat(parent.Descriptor(), n.c_str(), &made, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(SysError("read instance directory status", errno));
  }
  fdHolder dir{::openat(parent.Descriptor(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (dir.fd < 0) {
    return Fail(errno == ELOOP || errno == ENOTDIR ? ErrInstanceRootSubstituted
                                                   : SysError("open instance directory", errno));
  }
  struct stat opened {};
  if (::fstat(dir.fd, &opened) != 0) return Fail(SysError("read instance directory status", errno));
  // Matching device and inode show that the name did not change between the two looks, but a swap
  // before the first look would match as well. The owner check here and the emptiness check below
  // cover that case.
  if (!S_ISDIR(made.st_mode) || made.st_dev != opened.st_dev || made.st_ino != opened.st_ino ||
      opened.st_uid != ::geteuid()) {
    return Fail(ErrInstanceRootSubstituted);
  }
  bool empty = true;
  QB_CHECK(ListNames(dir.fd, [&](std::string_view) -> Error {
    empty = false;
    return {};
  }));
  if (!empty) return Fail(ErrInstanceRootSubstituted);
  // The mode of mkdir is cut by the umask; the root is owner-only until its
  // access is set.
  if (::fchmod(dir.fd, 0700) != 0) return Fail(SysError("restrict instance directory", errno));
  // Has to follow the fchmod: on a directory with a mask, a later chmod to 0700 would reset the
  // mask to --- and cancel the group's access. The flush comes after both so that it covers the
  // final access.
  QB_CHECK(applyAccess(dir.fd, access));
  if (::fsync(dir.fd) != 0) return Fail(SysError("flush instance directory", errno));
  QB_CHECK(syncDirectory(parent.Descriptor(), "."));
  const int fd = dir.fd;
  // Emptied so that the holder does not close the descriptor the returned Dir now uses.
  dir.fd = -1;
  return fs::Dir::FromFd(fd, n);
}

Result<fs::Dir> OpenInstanceDirectory(const DirectoryChain& parent, std::string_view name) {
  if (!validName(name)) return Fail(ErrInstanceRootName);
  QB_CHECK(held(parent));
  fdHolder dir{::openat(parent.Descriptor(), std::string(name).c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (dir.fd < 0) return Fail(SysError("open instance directory", errno));
  const int fd = dir.fd;
  dir.fd = -1;
  return fs::Dir::FromFd(fd, std::string(name));
}

namespace {

Error createDurableIn(int at, std::string_view name, std::string_view content) {
  fdHolder f{::openat(at, std::string(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (f.fd < 0) return errno == EEXIST ? ErrInstanceRootExists : SysError("create file", errno);
  std::size_t done = 0;
  // A write may take only part of the data: if 4 of 10 bytes go out, the next round sends 6 from
  // offset 4. Empty content skips the loop and still yields a flushed, empty file.
  while (done < content.size()) {
    const ssize_t n = ::write(f.fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return SysError("write file", errno);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(f.fd) != 0) return SysError("flush file", errno);
  const int fd = f.fd;
  // Released before the close so that the destructor does not close the same number twice; closing
  // by hand lets a late write error be reported.
  f.fd = -1;
  if (::close(fd) != 0) return SysError("close file", errno);
  // The file's own fsync does not cover its name; the directory entry is flushed separately, once
  // the content is on disk.
  if (::fsync(at) != 0) return SysError("flush directory", errno);
  return {};
}

Result<std::string> readSmallIn(int at, std::string_view name, std::size_t limit) {
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO, which the regular
  // file check then refuses.
  fdHolder f{::openat(at, std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (f.fd < 0) return Fail(SysError("open file", errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return Fail(SysError("read file status", errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error::New("not a regular file"));
  std::string out(limit, '\0');
  std::size_t got = 0;
  // Stops at the limit or at end of file. A longer file is cut without an error: with limit 4, a
  // file of 10 bytes returns its first 4.
  while (got < limit) {
    const ssize_t n = ::read(f.fd, out.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("read file", errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

Error CreateDurableFile(const fs::Dir& dir, std::string_view name, std::string_view content) {
  if (!validName(name)) return ErrInstanceRootName;
  if (!dir.valid()) return Error::New("instance directory is not held");
  return createDurableIn(dir.fd(), name, content);
}

Result<std::string> ReadSmallFile(const fs::Dir& dir, std::string_view name, std::size_t limit) {
  if (!validName(name)) return Fail(ErrInstanceRootName);
  if (!dir.valid()) return Fail(Error::New("instance directory is not held"));
  return readSmallIn(dir.fd(), name, limit);
}

Error RenameNoReplace(const DirectoryChain& parent, std::string_view from, std::string_view to) {
  if (!validName(from) || !validName(to)) return ErrInstanceRootName;
  QB_CHECK(held(parent));
  if (::renameat2(parent.Descriptor(), std::string(from).c_str(), parent.Descriptor(), std::string(to).c_str(),
                  RENAME_NOREPLACE) != 0) {
    return errno == EEXIST ? ErrInstanceRootExists : SysError("rename instance directory", errno);
  }
  // Both names lie in the same folder, so one flush records the change. An error from here means
  // that the rename has already happened.
  return syncDirectory(parent.Descriptor(), ".");
}

Result<bool> ChildExists(const DirectoryChain& parent, std::string_view name) {
  if (!validName(name)) return Fail(ErrInstanceRootName);
  QB_CHECK(held(parent));
  struct stat st {};
  // A link counts as existing even when its target is gone, since the link itself is inspected.
  if (::fstatat(parent.Descriptor(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  // Only ENOENT means absent; other failures stay errors, so a folder that cannot be searched is
  // not taken for a free name.
  if (errno == ENOENT) return false;
  return Fail(SysError("read status", errno));
}

Error ProbeWritable(const DirectoryChain& parent, std::string_view name) {
  if (!validName(name)) return ErrInstanceRootName;
  QB_CHECK(held(parent));
  const std::string n(name);
  // A name already in use fails here too, before the removal, so an existing directory is left
  // alone.
  if (::mkdirat(parent.Descriptor(), n.c_str(), 0700) != 0) return SysError("create probe directory", errno);
  if (::unlinkat(parent.Descriptor(), n.c_str(), AT_REMOVEDIR) != 0) return SysError("remove probe directory", errno);
  return {};
}

}  // namespace qb::platform
