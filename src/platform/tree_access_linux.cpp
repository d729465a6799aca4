#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "base/fs/fs.h"
#include "base/fs/lexical.h"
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

std::optional<gid_t> LocalUsersGroup() {
  struct group gr {};
  struct group* found = nullptr;
  std::vector<char> buf(16384);
  if (::getgrnam_r("users", &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return found->gr_gid;
}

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

// The account's execute-only entry on one folder (open for reading as fd)
// that it cannot pass through yet; with only_check, nothing is written and
// the answer says whether the folder needs the entry (and, with widened,
// whether its mask gains execute for it). A folder that needs it but
// belongs neither to the service nor to owner is refused.
Result<bool> grantTraversalOn(int fd, const std::string& shown, uid_t account, std::optional<uid_t> owner,
                              bool only_check, bool* widened = nullptr) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(SysError("inspect " + shown, errno));
  aclHolder access{acl_get_fd(fd)};
  if (access.acl == nullptr) return Fail(SysError("read access list of " + shown, errno));
  // The account's own entry, when it has one, decides; else the owner's
  // or everyone's bits do.
  std::optional<acl_perm_t> own;
  acl_entry_t entry = nullptr;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(access.acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t t;
    if (acl_get_tag_type(entry, &t) != 0 || t != ACL_USER) continue;
    void* q = acl_get_qualifier(entry);
    if (q == nullptr) continue;
    const bool mine = *static_cast<uid_t*>(q) == account;
    acl_free(q);
    if (!mine) continue;
    acl_permset_t set;
    if (acl_get_permset(entry, &set) != 0) return Fail(SysError("read access entry of " + shown, errno));
    own = (acl_get_perm(set, ACL_READ) == 1 ? ACL_READ : 0) | (acl_get_perm(set, ACL_WRITE) == 1 ? ACL_WRITE : 0) |
          (acl_get_perm(set, ACL_EXECUTE) == 1 ? ACL_EXECUTE : 0);
  }
  if (st.st_uid == account && (st.st_mode & S_IXUSR) != 0) return false;
  if (!own && (st.st_mode & S_IXOTH) != 0) return false;
  if (own && (*own & ACL_EXECUTE) != 0 && (st.st_mode & S_IXGRP) != 0) return false;
  // The entry (and the mask it widens) goes only on the service's own
  // folders and those of the account whose folders these are: a passage
  // through another account's private folder would let the game's account
  // reach whatever that account keeps there.
  if (st.st_uid != ::geteuid() && (!owner || st.st_uid != *owner)) {
    return Fail(Errorf("%s (owned by uid %d): %w", shown, static_cast<int>(st.st_uid), ErrAccessForeignFolder));
  }
  // The mask lets the account's search through and nothing else: the one
  // the folder had (its owning group's rights without one) with execute
  // added. A mask computed afresh would give every named entry and the
  // owning group all they are listed with, which on a user's folder may be
  // more than its mask allowed them (a write the folder's check refused).
  // Where adding execute would let another entry search too, nothing is
  // written.
  std::optional<acl_perm_t> mask;
  acl_perm_t group = 0, others_search = 0;
  const acl_entry_t mine = findNamed(access.acl, ACL_USER, account);
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(access.acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t t;
    acl_permset_t set;
    if (acl_get_tag_type(entry, &t) != 0 || acl_get_permset(entry, &set) != 0) {
      return Fail(SysError("read access entry of " + shown, errno));
    }
    const acl_perm_t perms = (acl_get_perm(set, ACL_READ) == 1 ? ACL_READ : 0) |
                             (acl_get_perm(set, ACL_WRITE) == 1 ? ACL_WRITE : 0) |
                             (acl_get_perm(set, ACL_EXECUTE) == 1 ? ACL_EXECUTE : 0);
    if (t == ACL_MASK) mask = perms;
    if (t == ACL_GROUP_OBJ) group = perms;
    if (t == ACL_GROUP_OBJ || t == ACL_GROUP || (t == ACL_USER && entry != mine)) {
      others_search |= perms & ACL_EXECUTE;
    }
  }
  const acl_perm_t before = mask.value_or(group);
  if ((before & ACL_EXECUTE) == 0 && others_search != 0) {
    return Fail(Errorf("%s: a passage there would let other entries of its access list search it: %w", shown,
                       ErrAccessForeignFolder));
  }
  if (widened != nullptr) *widened = (before & ACL_EXECUTE) == 0;
  if (only_check) return true;
  aclHolder merged{acl_dup(access.acl)};
  if (merged.acl == nullptr) return Fail(SysError("copy access list of " + shown, errno));
  QB_CHECK(setEntry(&merged.acl, ACL_USER, account, own.value_or(0) | ACL_EXECUTE));
  acl_entry_t mask_entry = nullptr;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(merged.acl, which, &mask_entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t t;
    if (acl_get_tag_type(mask_entry, &t) == 0 && t == ACL_MASK) break;
    mask_entry = nullptr;
  }
  if (mask_entry == nullptr) {
    if (acl_create_entry(&merged.acl, &mask_entry) != 0 || acl_set_tag_type(mask_entry, ACL_MASK) != 0) {
      return Fail(SysError("add access mask", errno));
    }
  }
  acl_permset_t set;
  if (acl_get_permset(mask_entry, &set) != 0 || acl_clear_perms(set) != 0) return Fail(SysError("set access mask", errno));
  for (acl_perm_t p : {ACL_READ, ACL_WRITE, ACL_EXECUTE}) {
    if (((before | ACL_EXECUTE) & p) != 0 && acl_add_perm(set, p) != 0) return Fail(SysError("set access mask", errno));
  }
  if (acl_set_permset(mask_entry, set) != 0) return Fail(SysError("set access mask", errno));
  if (acl_valid(merged.acl) != 0) return Fail(SysError("check access list of " + shown, errno));
  if (acl_set_fd(fd, merged.acl) != 0) return Fail(SysError("write access list of " + shown, errno));
  return true;
}

}  // namespace

Error GrantPathTraversal(const Context& ctx, const std::string& path, uid_t account) {
  if (!fs::IsCleanAbsolute(path) || path == "/") return Errorf("%q: %w", path, ErrAccessPathInvalid);
  std::vector<fdCloser> held;
  std::string last;
  if (Result<int> parent = openAncestors(path, held, &last); !parent) return parent.error();
  // held[i] is the folder of the first i elements of path.
  std::vector<std::string> names{"/"};
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    names.push_back(path.substr(0, slash));
  }
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (ctx.Err()) return Cause(ctx);
    QB_TRY(grantTraversalOn(held[i].fd, names[i], account, std::nullopt, false));
  }
  return {};
}

Error GrantChainTraversal(const Context& ctx, const DirectoryChain& chain, uid_t account,
                          std::optional<uid_t> owner, const GrantedPassageRecorder& record) {
  if (!chain.Held()) return Errorf("no folder held: %w", ErrAccessPathInvalid);
  if (!record) return Error::New("a passage grant needs a record of what it writes");
  std::vector<fdCloser> opened;
  std::vector<struct stat> seen;
  for (std::size_t i = 0; i < chain.Size(); ++i) {
    struct stat st {};
    opened.push_back(fdCloser{QB_TRY(openHeldDirectory(chain.DescriptorAt(i), chain.PathAt(i), &st))});
    seen.push_back(st);
  }
  // Every folder is judged before the first is changed: a refusal leaves
  // no passage behind. What the judgement would write is recorded before
  // it is written.
  std::vector<bool> needed(opened.size(), false);
  std::vector<GrantedPassage> passages;
  for (std::size_t i = 0; i < opened.size(); ++i) {
    if (ctx.Err()) return Cause(ctx);
    bool widened = false;
    needed[i] = QB_TRY(grantTraversalOn(opened[i].fd, chain.PathAt(i), account, owner, true, &widened));
    if (!needed[i]) continue;
    passages.push_back({.Path = chain.PathAt(i),
                        .Device = static_cast<std::uint64_t>(seen[i].st_dev),
                        .Inode = static_cast<std::uint64_t>(seen[i].st_ino),
                        .UID = static_cast<std::uint32_t>(account),
                        .MaskWidened = widened});
  }
  if (passages.empty()) return {};
  if (Error err = record(passages)) return Errorf("record the passages before they are written: %w", err);
  for (std::size_t i = 0; i < opened.size(); ++i) {
    if (ctx.Err()) return Cause(ctx);
    if (!needed[i]) continue;
    QB_TRY(grantTraversalOn(opened[i].fd, chain.PathAt(i), account, owner, false));
  }
  return {};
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
