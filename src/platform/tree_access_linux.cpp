#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/fs/fs.h"
#include "base/fs/lexical.h"
#include "base/sync/mutex.h"
#include "platform/holders_linux.h"
#include "platform/process_fd.h"
#include "platform/tree_access.h"

namespace qb::platform {
namespace {

constexpr int kMaxObjects = 262144;
constexpr int kMaxDepth = 256;

struct fdCloser {
  int fd = -1;
  fdCloser() = default;
  explicit fdCloser(int f) : fd(f) {}
  fdCloser(fdCloser&& other) noexcept : fd(other.fd) { other.fd = -1; }
  fdCloser& operator=(fdCloser&&) = delete;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

using detail::aclHolder;
using detail::findNamed;

acl_perm_t bits(AccessRights rights) {
  switch (rights) {
    case AccessRights::None: return 0;
    case AccessRights::ReadExecute: return ACL_READ | ACL_EXECUTE;
    case AccessRights::Modify:
    case AccessRights::Full: return ACL_READ | ACL_WRITE | ACL_EXECUTE;
  }
  return 0;
}

// Sets the named entry (ACL_USER or ACL_GROUP for id) to exactly perms,
// adding it when absent.
Error setEntry(acl_t* acl, acl_tag_t tag, id_t id, acl_perm_t perms) {
  acl_entry_t entry = findNamed(*acl, tag, id);
  if (entry == nullptr) {
    if (acl_create_entry(acl, &entry) != 0) return SysError("add access entry", errno);
    if (acl_set_tag_type(entry, tag) != 0 || acl_set_qualifier(entry, &id) != 0) {
      return SysError("add access entry", errno);
    }
  }
  acl_permset_t set;
  if (acl_get_permset(entry, &set) != 0 || acl_clear_perms(set) != 0) return SysError("set access entry", errno);
  for (acl_perm_t p : {ACL_READ, ACL_WRITE, ACL_EXECUTE}) {
    if ((perms & p) != 0 && acl_add_perm(set, p) != 0) return SysError("set access entry", errno);
  }
  if (acl_set_permset(entry, set) != 0) return SysError("set access entry", errno);
  return {};
}

// The grant merged into acl: the account's entry, the users' entry when
// asked for, and a mask that lets both through.
Error merge(acl_t* acl, const AccessGrant& grant, bool with_users) {
  QB_CHECK(setEntry(acl, ACL_USER, grant.Account, bits(grant.AccountRights)));
  if (with_users && grant.UsersRights != AccessRights::None) {
    QB_CHECK(setEntry(acl, ACL_GROUP, grant.UsersGroup, bits(grant.UsersRights)));
  }
  if (acl_calc_mask(acl) != 0) return SysError("compute access mask", errno);
  return {};
}


// Applies the grant to one open object; unchanged ACLs are not written.
Error applyTo(int fd, const struct stat& st, const std::string& path, const AccessGrant& grant) {
  const bool dir = S_ISDIR(st.st_mode);
  aclHolder access{acl_get_fd(fd)};
  if (access.acl == nullptr) return SysError("read access list of " + path, errno);
  aclHolder merged{acl_dup(access.acl)};
  if (merged.acl == nullptr) return SysError("copy access list of " + path, errno);
  QB_CHECK(merge(&merged.acl, grant, true));
  if (acl_cmp(access.acl, merged.acl) != 0 && acl_set_fd(fd, merged.acl) != 0) {
    return SysError("write access list of " + path, errno);
  }
  if (!dir) return {};
  // What is created inside inherits the account's rights, and the users'
  // unless they may only read and execute (which stays on this level).
  const std::string self = fs::DescriptorPath(fd);
  aclHolder defaults{acl_get_file(self.c_str(), ACL_TYPE_DEFAULT)};
  if (defaults.acl == nullptr) return SysError("read default access list of " + path, errno);
  aclHolder next{acl_entries(defaults.acl) > 0 ? acl_dup(defaults.acl) : acl_from_mode(st.st_mode & 0777)};
  if (next.acl == nullptr) return SysError("copy default access list of " + path, errno);
  QB_CHECK(merge(&next.acl, grant, grant.UsersRights != AccessRights::ReadExecute));
  if (acl_cmp(defaults.acl, next.acl) != 0 && acl_set_file(self.c_str(), ACL_TYPE_DEFAULT, next.acl) != 0) {
    return SysError("write default access list of " + path, errno);
  }
  return {};
}

// Opens name inside parent without following a link: only a directory or a
// singly linked regular file is accepted.
Result<int> openObject(int parent, const std::string& name, const std::string& path, struct stat* st) {
  int probe = ::openat(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (probe < 0) return Fail(SysError("open local access object " + path, errno));
  fdCloser probed{probe};
  if (::fstat(probe, st) != 0) return Fail(SysError("inspect local access object " + path, errno));
  if (!S_ISDIR(st->st_mode) && !(S_ISREG(st->st_mode) && st->st_nlink == 1)) {
    return Fail(Errorf("%s: %w", path, ErrAccessObjectUnsupported));
  }
  int fd = ::openat(parent, name.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | (S_ISDIR(st->st_mode) ? O_DIRECTORY : 0));
  if (fd < 0) return Fail(SysError("open local access object " + path, errno));
  struct stat again {};
  if (::fstat(fd, &again) != 0 || again.st_dev != st->st_dev || again.st_ino != st->st_ino) {
    ::close(fd);
    return Fail(Errorf("%s changed while it was opened: %w", path, ErrAccessObjectUnsupported));
  }
  return fd;
}

struct walk {
  const Context& ctx;
  const AccessGrant& grant;
  bool recursive;
  const std::set<std::string>& excluded;
  int remaining = kMaxObjects;

  Error tree(int parent, const std::string& name, const std::string& path, int depth) {
    if (ctx.Err()) return Cause(ctx);
    if (remaining <= 0 || depth > kMaxDepth) return Errorf("%s: %w", path, ErrAccessTraversalLimit);
    --remaining;
    struct stat st {};
    int fd = QB_TRY(openObject(parent, name, path, &st));
    fdCloser held{fd};
    return object(fd, st, path, depth);
  }

  // The object open as fd (a directory opened for reading, or a regular
  // file) and, with recursive, everything below it.
  Error object(int fd, const struct stat& st, const std::string& path, int depth) {
    if (recursive && S_ISDIR(st.st_mode)) {
      int listing = ::dup(fd);
      if (listing < 0) return SysError("list " + path, errno);
      DIR* dir = ::fdopendir(listing);
      if (dir == nullptr) {
        ::close(listing);
        return SysError("list " + path, errno);
      }
      std::vector<std::string> names;
      errno = 0;
      while (dirent* e = ::readdir(dir)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
      }
      int list_err = errno;
      ::closedir(dir);
      if (list_err != 0) return SysError("list " + path, list_err);
      for (const std::string& n : names) {
        std::string child = path == "/" ? "/" + n : path + "/" + n;
        if (excluded.contains(child)) continue;
        QB_CHECK(tree(fd, n, child, depth + 1));
      }
    }
    if (ctx.Err()) return Cause(ctx);
    return applyTo(fd, st, path, grant);
  }
};

// Opens every ancestor of path from the root down; the last one is the
// parent, returned with the final element's name.
Result<int> openAncestors(const std::string& path, std::vector<fdCloser>& held, std::string* last) {
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open /", errno));
  held.emplace_back().fd = fd;
  std::size_t start = 1;
  for (;;) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) {
      *last = path.substr(start);
      return held.back().fd;
    }
    std::string part = path.substr(start, slash - start);
    int next = ::openat(held.back().fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      if (errno == ENOTDIR || errno == ELOOP) {
        return Fail(Errorf("%s: %w", path.substr(0, slash), ErrAccessAncestorNotDirectory));
      }
      return Fail(SysError("open " + path.substr(0, slash), errno));
    }
    held.emplace_back().fd = next;
    start = slash + 1;
  }
}

// A descriptor of its own, open for reading, on the directory held as
// dir_fd (an O_PATH handle included): ACLs are read and written through it,
// and nothing is looked up by name.
Result<int> openHeldDirectory(int dir_fd, const std::string& path, struct stat* st) {
  int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open local access object " + path, errno));
  if (::fstat(fd, st) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(SysError("inspect local access object " + path, err));
  }
  return fd;
}

}  // namespace

std::optional<gid_t> GroupNamed(const std::string& name) {
  struct group gr {};
  struct group* found = nullptr;
  std::vector<char> buf(16384);
  if (::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return found->gr_gid;
}

std::optional<gid_t> LocalUsersGroup() { return GroupNamed("users"); }

Error GrantTreeAccess(const Context& ctx, const std::string& path, const AccessGrant& grant, bool recursive,
                      const std::set<std::string>& excluded) {
  if (!fs::IsCleanAbsolute(path) || path == "/") return Errorf("%q: %w", path, ErrAccessPathInvalid);
  std::vector<fdCloser> held;
  std::string last;
  int parent = QB_TRY(openAncestors(path, held, &last));
  walk w{ctx, grant, recursive, excluded};
  return w.tree(parent, last, path, 0);
}

Error GrantTreeAccessAt(const Context& ctx, int dir_fd, const std::string& path, const AccessGrant& grant,
                        bool recursive, const std::set<std::string>& excluded) {
  struct stat st {};
  int fd = QB_TRY(openHeldDirectory(dir_fd, path, &st));
  fdCloser held{fd};
  walk w{ctx, grant, recursive, excluded};
  if (ctx.Err()) return Cause(ctx);
  --w.remaining;
  return w.object(fd, st, path, 0);
}

Error GrantFileAccess(int fd, const std::string& path, const AccessGrant& grant) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return SysError("inspect local access object " + path, errno);
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return Errorf("%s: %w", path, ErrAccessObjectUnsupported);
  return applyTo(fd, st, path, grant);
}

namespace {

// The folders the service made or recorded as its own, each by what no
// later folder can share. Where the file system gives handles (ext4, xfs,
// btrfs, tmpfs), by the handle: it holds the inode and its generation, which
// the file system changes whenever it hands a freed inode out again (ext4
// gives a removed folder's inode to the next folder made beside it at
// once), so a folder made later at the inode is a stranger. Elsewhere by a
// descriptor kept open: an open folder's inode is never handed out again.
// Those are few (the data root, the storage roots, the instance roots on
// such a file system) and bounded, so that the service's own descriptors
// stay far below a limit of 1024; a folder beyond the bound is not adopted,
// and a passage through it is refused as through any stranger's.
constexpr std::size_t kMaxHeldServiceFolders = 64;

struct folderIdentity {
  std::uint64_t dev = 0, ino = 0;
  int handleType = 0;
  std::string handle;  // empty: the file system gives none
  friend bool operator==(const folderIdentity&, const folderIdentity&) = default;
};

std::optional<folderIdentity> identityOf(int fd, const struct stat& st) {
  folderIdentity id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), 0, {}};
  alignas(struct file_handle) unsigned char buf[sizeof(struct file_handle) + MAX_HANDLE_SZ] = {};
  auto* fh = reinterpret_cast<struct file_handle*>(buf);
  fh->handle_bytes = MAX_HANDLE_SZ;
  int mount_id = 0;
  if (::name_to_handle_at(fd, "", fh, &mount_id, AT_EMPTY_PATH) != 0) {
    // EOVERFLOW with the largest buffer: the file system cannot encode
    // this folder (an overlay without exports).
    if (errno == EOPNOTSUPP || errno == ENOSYS || errno == EOVERFLOW) return id;
    return std::nullopt;
  }
  id.handleType = fh->handle_type;
  id.handle.assign(reinterpret_cast<const char*>(fh->f_handle), fh->handle_bytes);
  return id;
}

struct serviceFolder {
  folderIdentity id;
  int held = -1;  // the descriptor kept open where there is no handle
};

sync::Mutex serviceFoldersMu;
// The folders adopted, read and changed only with serviceFoldersMu held.
std::vector<serviceFolder>& serviceFolders() REQUIRES(serviceFoldersMu) {
  static std::vector<serviceFolder> adopted;
  return adopted;
}

// Held folders removed meanwhile are let go: their inode can be reused
// once closed, and nothing can be made in a removed folder.
void dropRemovedHeldLocked() REQUIRES(serviceFoldersMu) {
  std::erase_if(serviceFolders(), [](serviceFolder& f) {
    struct stat st {};
    if (f.held < 0 || (::fstat(f.held, &st) == 0 && st.st_nlink > 0)) return false;
    ::close(f.held);
    return true;
  });
}

bool adopted(int fd, const struct stat& st) {
  const std::optional<folderIdentity> id = identityOf(fd, st);
  if (!id) return false;
  sync::MutexLock lock(serviceFoldersMu);
  dropRemovedHeldLocked();
  return std::any_of(serviceFolders().begin(), serviceFolders().end(),
                     [&](const serviceFolder& f) { return f.id == *id; });
}

acl_perm_t permsOf(acl_entry_t entry) {
  acl_permset_t set;
  if (acl_get_permset(entry, &set) != 0) return 0;
  return (acl_get_perm(set, ACL_READ) == 1 ? ACL_READ : 0) | (acl_get_perm(set, ACL_WRITE) == 1 ? ACL_WRITE : 0) |
         (acl_get_perm(set, ACL_EXECUTE) == 1 ? ACL_EXECUTE : 0);
}

std::optional<uid_t> qualifierOf(acl_entry_t entry) {
  void* q = acl_get_qualifier(entry);
  if (q == nullptr) return std::nullopt;
  const uid_t id = *static_cast<uid_t*>(q);
  acl_free(q);
  return id;
}

// The groups the account is in (its primary group first), as the kernel
// would give a process of it.
std::vector<gid_t> groupsOf(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return {};
  std::vector<gid_t> groups(64);
  int n = static_cast<int>(groups.size());
  if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) {
    groups.resize(static_cast<std::size_t>(n));
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) return {pw.pw_gid};
  }
  groups.resize(static_cast<std::size_t>(n));
  return groups;
}

// Whether a process of the account (uid, in groups) may search the folder
// whose list is acl and whose owner is st's, by the kernel's order of
// checks: the owner's bits, the account's own entry, the groups' entries,
// everyone's bits.
bool maySearch(acl_t acl, const struct stat& st, uid_t uid, const std::vector<gid_t>& groups) {
  if (uid == 0) return true;
  if (st.st_uid == uid) return (st.st_mode & S_IXUSR) != 0;
  std::optional<acl_perm_t> mask, own, other;
  bool group_matched = false, group_search = false;
  std::vector<std::pair<acl_tag_t, acl_perm_t>> groupEntries;
  acl_entry_t entry = nullptr;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t t;
    if (acl_get_tag_type(entry, &t) != 0) continue;
    const acl_perm_t perms = permsOf(entry);
    if (t == ACL_MASK) mask = perms;
    if (t == ACL_OTHER) other = perms;
    if (t == ACL_USER && qualifierOf(entry) == uid) own = perms;
    const bool in_group = t == ACL_GROUP_OBJ ? std::find(groups.begin(), groups.end(), st.st_gid) != groups.end()
                          : t == ACL_GROUP   ? [&] {
                                               const auto q = qualifierOf(entry);
                                               return q && std::find(groups.begin(), groups.end(),
                                                                     static_cast<gid_t>(*q)) != groups.end();
                                             }()
                                             : false;
    if (in_group) {
      group_matched = true;
      groupEntries.push_back({t, perms});
    }
  }
  const acl_perm_t through = mask.value_or(ACL_READ | ACL_WRITE | ACL_EXECUTE);
  if (own) return (*own & through & ACL_EXECUTE) != 0;
  if (group_matched) {
    for (const auto& [t, perms] : groupEntries) group_search = group_search || (perms & through & ACL_EXECUTE) != 0;
    return group_search;
  }
  return (other.value_or(0) & ACL_EXECUTE) != 0;
}

// A passage judged on one folder: the list it has and, when the account
// needs the passage, the list that gives it (the account's execute added,
// the mask widened by execute alone).
struct aclFree {
  void operator()(void* acl) const { acl_free(acl); }
};
using aclPtr = std::unique_ptr<std::remove_pointer_t<acl_t>, aclFree>;
struct passagePlan {
  aclPtr before;
  aclPtr after;
  bool widened = false;
};

// The list with the account's passage added to before: its entry gains
// execute, and the mask (the owning group's rights where there was none)
// gains execute and nothing else, so that every other entry keeps exactly
// what it was let through before.
Result<acl_t> withPassage(acl_t before, uid_t account, bool* widened) {
  std::optional<acl_perm_t> mask;
  acl_perm_t group = 0, own = 0;
  acl_entry_t entry = nullptr;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(before, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t t;
    if (acl_get_tag_type(entry, &t) != 0) return Fail(SysError("read access entry", errno));
    if (t == ACL_MASK) mask = permsOf(entry);
    if (t == ACL_GROUP_OBJ) group = permsOf(entry);
    if (t == ACL_USER && qualifierOf(entry) == account) own = permsOf(entry);
  }
  const acl_perm_t was = mask.value_or(group);
  if (widened != nullptr) *widened = (was & ACL_EXECUTE) == 0;
  aclHolder after{acl_dup(before)};
  if (after.acl == nullptr) return Fail(SysError("copy access list", errno));
  QB_CHECK(setEntry(&after.acl, ACL_USER, account, own | ACL_EXECUTE));
  acl_entry_t mask_entry = nullptr;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(after.acl, which, &mask_entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t t;
    if (acl_get_tag_type(mask_entry, &t) == 0 && t == ACL_MASK) break;
    mask_entry = nullptr;
  }
  if (mask_entry == nullptr &&
      (acl_create_entry(&after.acl, &mask_entry) != 0 || acl_set_tag_type(mask_entry, ACL_MASK) != 0)) {
    return Fail(SysError("add access mask", errno));
  }
  acl_permset_t set;
  if (acl_get_permset(mask_entry, &set) != 0 || acl_clear_perms(set) != 0) {
    return Fail(SysError("set access mask", errno));
  }
  for (acl_perm_t p : {ACL_READ, ACL_WRITE, ACL_EXECUTE}) {
    if (((was | ACL_EXECUTE) & p) != 0 && acl_add_perm(set, p) != 0) return Fail(SysError("set access mask", errno));
  }
  if (acl_set_permset(mask_entry, set) != 0) return Fail(SysError("set access mask", errno));
  if (acl_valid(after.acl) != 0) return Fail(SysError("check access list", errno));
  acl_t out = after.acl;
  after.acl = nullptr;
  return out;
}

std::string aclText(acl_t acl) {
  char* text = acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS);
  if (text == nullptr) return {};
  std::string out = text;
  acl_free(text);
  return out;
}

// What one take-back takes off a list: every named entry of gone (a
// user's, ACL_USER, or a group's, ACL_GROUP, by id); for a recorded
// passage, the rights the account's entry held before it (kept), the bits
// the passage added to the mask, and whether the list had a mask before.
struct takeBack {
  std::vector<std::pair<acl_tag_t, id_t>> gone;
  std::optional<acl_perm_t> kept;
  acl_perm_t maskAdded = 0;
  bool maskBefore = false;
};

// Clears in the entry every bit that keep lacks; never adds one.
Error narrowEntry(acl_entry_t entry, acl_perm_t keep) {
  acl_permset_t set;
  if (acl_get_permset(entry, &set) != 0) return SysError("read access entry", errno);
  for (acl_perm_t p : {ACL_READ, ACL_WRITE, ACL_EXECUTE}) {
    if ((keep & p) == 0 && acl_delete_perm(set, p) != 0) return SysError("narrow access entry", errno);
  }
  if (acl_set_permset(entry, set) != 0) return SysError("narrow access entry", errno);
  return {};
}

// The one take-back of entries from a list (an access or a default list),
// account the uid whose kept entry goes back: the entries of what.gone come
// off, the account's entry a passage found goes back to the rights it had,
// and the mask only ever narrows, to what the rest of the group class still
// holds (the kept entry counted without what the passage added to the
// mask): it never gains a bit, so nothing the current list holds back (a
// folder its owner closed with chmod 0700 or a narrowed mask) is let
// through again. A mask left with no named entry goes, unless the list had
// it before, the owning group first narrowed to what that mask let it
// through, so that its going opens nothing.
Error takeBackFrom(acl_t* list, const takeBack& what, uid_t account) {
  bool dropped = false;
  for (const auto& [tag, id] : what.gone) {
    while (acl_entry_t e = findNamed(*list, tag, id)) {
      if (acl_delete_entry(*list, e) != 0) return SysError("remove access entry", errno);
      dropped = true;
    }
  }
  if (!dropped) return {};
  acl_perm_t keep = 0;
  if (what.kept) {
    QB_CHECK(setEntry(list, ACL_USER, account, *what.kept));
    keep = *what.kept & ~what.maskAdded;
  }
  bool named = false;
  acl_entry_t mask = nullptr, group = nullptr, e = nullptr;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(*list, which, &e) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t t;
    if (acl_get_tag_type(e, &t) != 0) return SysError("read access entry", errno);
    if (t == ACL_MASK) mask = e;
    if (t == ACL_GROUP_OBJ) group = e;
    if (t == ACL_USER || t == ACL_GROUP) named = true;
    const bool kept = what.kept && t == ACL_USER && qualifierOf(e) == account;
    if (t == ACL_GROUP_OBJ || t == ACL_GROUP || (t == ACL_USER && !kept)) keep |= permsOf(e);
  }
  if (mask == nullptr) return {};
  QB_CHECK(narrowEntry(mask, keep));
  if (named || what.maskBefore) return {};
  if (group != nullptr) QB_CHECK(narrowEntry(group, permsOf(mask)));
  if (acl_delete_entry(*list, mask) != 0) return SysError("remove access mask", errno);
  return {};
}

// The one rule of a passage, on the folders from the outermost down: the
// plan of each, nothing written. A folder the account may already search
// needs nothing. One it may not gets an entry only when it is the
// service's own (owned by the service's account at or below a folder the
// service made or recorded) or the owner's with every folder above one
// the owner may already search; any other is refused, naming it and its
// owner. Where the mask's execute would let another entry search too, the
// passage is refused.
Result<std::vector<std::optional<passagePlan>>> planPassages(const Context& ctx,
                                                             const std::vector<PassageFolder>& folders, uid_t account,
                                                             std::optional<uid_t> owner) {
  const uid_t service = ::geteuid();
  if (!owner) {
    // Without an owner named, the owner is the one of the folder a folder
    // of the service's own lies in (a custom root's parent, a storage-root
    // target's): the folder the desktop user named and the service checked,
    // below which it made or recorded its own.
    std::optional<struct stat> above;
    bool serviceBelow = false;
    for (const PassageFolder& f : folders) {
      struct stat st {};
      if (::fstat(f.fd, &st) != 0) return Fail(SysError("inspect " + f.path, errno));
      serviceBelow = serviceBelow || adopted(f.fd, st);
      if (serviceBelow && st.st_uid == service && above && above->st_uid != service) owner = above->st_uid;
      above = st;
    }
  }
  const std::vector<gid_t> accountGroups = groupsOf(account);
  const std::vector<gid_t> ownerGroups = owner ? groupsOf(*owner) : std::vector<gid_t>{};
  std::vector<std::optional<passagePlan>> plans;
  bool serviceTree = false, ownerPasses = true;
  for (const PassageFolder& f : folders) {
    if (ctx.Err()) return Fail(Cause(ctx));
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return Fail(SysError("inspect " + f.path, errno));
    if (!S_ISDIR(st.st_mode)) return Fail(Errorf("%s: %w", f.path, ErrAccessAncestorNotDirectory));
    aclHolder access{acl_get_fd(f.fd)};
    if (access.acl == nullptr) return Fail(SysError("read access list of " + f.path, errno));
    serviceTree = serviceTree || adopted(f.fd, st);
    const bool ownerFolder = owner && st.st_uid == *owner && ownerPasses;
    if (owner) ownerPasses = ownerPasses && maySearch(access.acl, st, *owner, ownerGroups);
    if (maySearch(access.acl, st, account, accountGroups)) {
      plans.emplace_back();
      continue;
    }
    if (!(serviceTree && st.st_uid == service) && !ownerFolder) {
      return Fail(Errorf("%s (owned by %s, mode %04o): %w", f.path, detail::accountName(st.st_uid),
                         static_cast<unsigned>(st.st_mode & 07777), ErrAccessForeignFolder));
    }
    // Execute on the mask lets every entry of the group class that holds
    // it search: only where none does, or the mask had it already.
    std::optional<acl_perm_t> mask;
    acl_perm_t others_search = 0;
    acl_entry_t entry = nullptr;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(access.acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
      acl_tag_t t;
      if (acl_get_tag_type(entry, &t) != 0) return Fail(SysError("read access entry of " + f.path, errno));
      if (t == ACL_MASK) mask = permsOf(entry);
      if (t == ACL_GROUP_OBJ || t == ACL_GROUP || (t == ACL_USER && qualifierOf(entry) != account)) {
        others_search |= permsOf(entry) & ACL_EXECUTE;
      }
    }
    if (mask && (*mask & ACL_EXECUTE) == 0 && others_search != 0) {
      return Fail(Errorf("%s: a passage there would let other entries of its access list search it: %w", f.path,
                         ErrAccessForeignFolder));
    }
    passagePlan plan;
    plan.after.reset(QB_TRY(withPassage(access.acl, account, &plan.widened)));
    plan.before.reset(access.acl);
    access.acl = nullptr;
    plans.push_back(std::move(plan));
  }
  return plans;
}

}  // namespace

void AdoptServiceFolder(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_nlink == 0) return;
  const std::optional<folderIdentity> id = identityOf(fd, st);
  if (!id) return;
  sync::MutexLock lock(serviceFoldersMu);
  dropRemovedHeldLocked();
  std::vector<serviceFolder>& folders = serviceFolders();
  if (std::any_of(folders.begin(), folders.end(), [&](const serviceFolder& f) { return f.id == *id; })) return;
  serviceFolder added{*id, -1};
  if (added.id.handle.empty()) {
    const auto held = std::count_if(folders.begin(), folders.end(), [](const serviceFolder& f) { return f.held >= 0; });
    if (static_cast<std::size_t>(held) >= kMaxHeldServiceFolders) return;
    added.held = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (added.held < 0) return;
  }
  folders.push_back(std::move(added));
}

void ForgetServiceFolder(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  const std::optional<folderIdentity> id = identityOf(fd, st);
  if (!id) return;
  sync::MutexLock lock(serviceFoldersMu);
  std::erase_if(serviceFolders(), [&](serviceFolder& f) {
    if (!(f.id == *id)) return false;
    if (f.held >= 0) ::close(f.held);
    return true;
  });
}

Error GrantPassages(const Context& ctx, const std::vector<PassageFolder>& folders, uid_t account,
                    std::optional<uid_t> owner, const GrantedPassageRecorder& record) {
  if (!record) return Error::New("a passage grant needs a record of what it writes");
  if (account == 0) return Error::New("a passage is for an ordinary account, never root");
  // Every folder is judged before the first is changed: a refusal leaves
  // no passage behind. What would be written is recorded first.
  std::vector<std::optional<passagePlan>> plans = QB_TRY(planPassages(ctx, folders, account, owner));
  std::vector<GrantedPassage> passages;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (!plans[i]) continue;
    struct stat st {};
    if (::fstat(folders[i].fd, &st) != 0) return SysError("inspect " + folders[i].path, errno);
    passages.push_back({.Path = folders[i].path,
                        .Device = static_cast<std::uint64_t>(st.st_dev),
                        .Inode = static_cast<std::uint64_t>(st.st_ino),
                        .UID = static_cast<std::uint32_t>(account),
                        .MaskWidened = plans[i]->widened,
                        .Before = aclText(plans[i]->before.get())});
  }
  if (passages.empty()) return {};
  if (Error err = record(passages)) return Errorf("record the passages before they are written: %w", err);
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (ctx.Err()) return Cause(ctx);
    if (!plans[i]) continue;
    // Written only onto the list the plan was made from: a list changed
    // meanwhile is judged again by the next grant.
    aclHolder now{acl_get_fd(folders[i].fd)};
    if (now.acl == nullptr) return SysError("read access list of " + folders[i].path, errno);
    if (acl_cmp(now.acl, plans[i]->before.get()) != 0) {
      return Errorf("%s: its access list changed while the passage was judged: %w", folders[i].path,
                    ErrAccessForeignFolder);
    }
    if (acl_set_fd(folders[i].fd, plans[i]->after.get()) != 0) {
      return SysError("write access list of " + folders[i].path, errno);
    }
  }
  return {};
}

Error GrantChainTraversal(const Context& ctx, const DirectoryChain& chain, uid_t account,
                          std::optional<uid_t> owner, const GrantedPassageRecorder& record) {
  if (!chain.Held()) return Errorf("no folder held: %w", ErrAccessPathInvalid);
  std::vector<fdCloser> opened;
  std::vector<PassageFolder> folders;
  for (std::size_t i = 0; i < chain.Size(); ++i) {
    struct stat st {};
    opened.push_back(fdCloser{QB_TRY(openHeldDirectory(chain.DescriptorAt(i), chain.PathAt(i), &st))});
    folders.push_back({opened.back().fd, chain.PathAt(i)});
  }
  return GrantPassages(ctx, folders, account, owner, record);
}

Error TakeBackPassage(int fd, const GrantedPassage& passage) {
  aclHolder now{acl_get_fd(fd)};
  if (now.acl == nullptr) return SysError("read access list of " + passage.Path, errno);
  if (findNamed(now.acl, ACL_USER, passage.UID) == nullptr) return {};
  aclHolder before{passage.Before.empty() ? nullptr : acl_from_text(passage.Before.c_str())};
  if (before.acl != nullptr) {
    // The list as the passage left it goes back to the list it found.
    aclHolder written{QB_TRY(withPassage(before.acl, passage.UID, nullptr))};
    if (acl_cmp(now.acl, written.acl) == 0) {
      if (acl_set_fd(fd, before.acl) != 0) return SysError("write access list of " + passage.Path, errno);
      return {};
    }
  }
  // Changed since (or recorded before lists were): only what the passage
  // added goes. Whatever the owner changed meanwhile stays, and nothing the
  // current list holds back is let through again: a folder its owner closed
  // (chmod 0700, a narrowed mask) stays closed.
  takeBack what{.gone = {{ACL_USER, passage.UID}}, .maskAdded = passage.MaskWidened ? ACL_EXECUTE : acl_perm_t{0}};
  if (before.acl != nullptr) {
    // An entry the account held before the passage keeps exactly those
    // rights; a mask the list had before stays.
    if (acl_entry_t held = findNamed(before.acl, ACL_USER, passage.UID)) what.kept = permsOf(held);
    acl_entry_t e = nullptr;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(before.acl, which, &e) == 1; which = ACL_NEXT_ENTRY) {
      acl_tag_t t;
      if (acl_get_tag_type(e, &t) == 0 && t == ACL_MASK) what.maskBefore = true;
    }
  }
  aclHolder next{acl_dup(now.acl)};
  if (next.acl == nullptr) return SysError("copy access list of " + passage.Path, errno);
  if (Error err = takeBackFrom(&next.acl, what, passage.UID)) return Errorf("%s: %w", passage.Path, err);
  if (acl_set_fd(fd, next.acl) != 0) return SysError("write access list of " + passage.Path, errno);
  return {};
}

Error TakeBackEntries(int fd, const std::vector<uid_t>& users, const std::vector<gid_t>& groups, bool defaults,
                      const std::string& path) {
  takeBack what;
  for (uid_t uid : users) what.gone.push_back({ACL_USER, uid});
  for (gid_t gid : groups) what.gone.push_back({ACL_GROUP, gid});
  if (what.gone.empty()) return {};
  const std::string self = fs::DescriptorPath(fd);
  for (acl_type_t type : {ACL_TYPE_ACCESS, ACL_TYPE_DEFAULT}) {
    if (type == ACL_TYPE_DEFAULT && !defaults) break;
    const char* which = type == ACL_TYPE_ACCESS ? "access list" : "default access list";
    aclHolder list{acl_get_file(self.c_str(), type)};
    if (list.acl == nullptr) return SysError(std::string("read ") + which + " of " + path, errno);
    if (acl_entries(list.acl) <= 0) continue;
    aclHolder before{acl_dup(list.acl)};
    if (before.acl == nullptr) return SysError(std::string("copy ") + which + " of " + path, errno);
    if (Error err = takeBackFrom(&list.acl, what, 0)) return Errorf("%s: %w", path, err);
    if (acl_cmp(before.acl, list.acl) != 0 && acl_set_file(self.c_str(), type, list.acl) != 0) {
      return SysError(std::string("write ") + which + " of " + path, errno);
    }
  }
  return {};
}

Error GiveFileToOwner(int fd, const std::string& shown, uid_t uid, gid_t gid) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return SysError("inspect " + shown, errno);
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return Errorf("%s: %w", shown, ErrAccessObjectUnsupported);
  if (uid == 0) return Errorf("%s: the caller's file is never handed to root this way", shown);
  if (::fchown(fd, uid, gid) != 0) return SysError("give " + shown + " to its owner", errno);
  return {};
}

Error CheckPassableAbove(int fd, const std::string& name, uid_t uid) {
  const std::vector<gid_t> groups = groupsOf(uid);
  fdCloser root{::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  struct stat top {};
  if (root.fd < 0 || ::fstat(root.fd, &top) != 0) return SysError("inspect /", errno);
  fdCloser current{::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  std::string shown = name;
  for (;;) {
    if (current.fd < 0) return SysError("open " + shown, errno);
    struct stat st {};
    if (::fstat(current.fd, &st) != 0) return SysError("inspect " + shown, errno);
    if (st.st_dev == top.st_dev && st.st_ino == top.st_ino) return {};
    fdCloser parent{::openat(current.fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    const std::size_t slash = shown.rfind('/');
    shown = slash == std::string::npos || slash == 0 ? "/" : shown.substr(0, slash);
    if (parent.fd < 0) return SysError("open the folder above " + name, errno);
    struct stat above {};
    if (::fstat(parent.fd, &above) != 0) return SysError("inspect " + shown, errno);
    aclHolder access{acl_get_fd(parent.fd)};
    if (access.acl == nullptr) return SysError("read access list of " + shown, errno);
    if (!maySearch(access.acl, above, uid, groups)) {
      return Errorf("%s (owned by %s, mode %04o) is a folder uid %d may not pass: %w", shown,
                    detail::accountName(above.st_uid), static_cast<unsigned>(above.st_mode & 07777),
                    static_cast<long long>(uid), ErrAccessNoPassage);
    }
    std::swap(current.fd, parent.fd);
  }
}

Result<bool> TreeRootHoldsGrant(const std::string& path, const AccessGrant& grant) {
  if (!fs::IsCleanAbsolute(path) || path == "/") return false;
  std::vector<fdCloser> held;
  std::string last;
  int parent = QB_TRY(openAncestors(path, held, &last));
  struct stat st {};
  int fd = QB_TRY(openObject(parent, last, path, &st));
  fdCloser object{fd};
  if (!S_ISDIR(st.st_mode)) return false;
  return TreeRootHoldsGrantAt(fd, path, grant);
}

Result<bool> TreeRootHoldsGrantAt(int dir_fd, const std::string& path, const AccessGrant& grant) {
  struct stat st {};
  int fd = QB_TRY(openHeldDirectory(dir_fd, path, &st));
  fdCloser object{fd};
  auto holds = [&](acl_t acl, bool with_users) -> Result<bool> {
    // Exactly the grant's named entries, nobody else's.
    int named = 0;
    acl_entry_t entry;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
      acl_tag_t t;
      if (acl_get_tag_type(entry, &t) == 0 && (t == ACL_USER || t == ACL_GROUP)) ++named;
    }
    aclHolder merged{acl_dup(acl)};
    if (merged.acl == nullptr) return Fail(SysError("copy access list of " + path, errno));
    QB_CHECK(merge(&merged.acl, grant, with_users));
    int want = 1 + (with_users && grant.UsersRights != AccessRights::None ? 1 : 0);
    return named == want && acl_cmp(acl, merged.acl) == 0;
  };
  aclHolder access{acl_get_fd(fd)};
  if (access.acl == nullptr) return Fail(SysError("read access list of " + path, errno));
  const std::string self = fs::DescriptorPath(fd);
  aclHolder defaults{acl_get_file(self.c_str(), ACL_TYPE_DEFAULT)};
  if (defaults.acl == nullptr) return Fail(SysError("read default access list of " + path, errno));
  bool a = QB_TRY(holds(access.acl, true));
  bool d = QB_TRY(holds(defaults.acl, grant.UsersRights != AccessRights::ReadExecute));
  return a && d;
}

}  // namespace qb::platform
