#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/fs/fs.h"
#include "base/fs/lexical.h"
#include "base/strings/shell_word.h"
#include "base/sync/mutex.h"
#include "platform/directory_chain.h"
#include "platform/handle_path.h"
#include "platform/holders_linux.h"
#include "platform/managed_security.h"
#include "platform/process_fd.h"
#include "platform/security_descriptor.h"
#include "platform/tool_access.h"
#include "platform/tree_access.h"

namespace qb::platform {
namespace {

using detail::aclHolder;
using detail::fdHolder;
using detail::findNamed;

std::vector<std::string> elements(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// Opens the directory from the file system root down, one element at a
// time, following no symbolic link on the way.
Result<int> openDirectoryNoLinks(const std::string& path) {
  if (!fs::IsCleanAbsolute(path)) return Fail(Errorf("tool directory %q is not a clean absolute path", path));
  fdHolder current{::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (current.fd < 0) return Fail(SysError("open /", errno));
  if (path == "/") {
    int fd = current.fd;
    current.fd = -1;
    return fd;
  }
  for (const std::string& e : elements(path)) {
    int next = ::openat(current.fd, e.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return Fail(SysError("open tool directory " + path, errno));
    ::close(current.fd);
    current.fd = next;
  }
  int fd = current.fd;
  current.fd = -1;
  return fd;
}

bool sameFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}


// The passages this service holds open for a while (an inbox's): by
// folder identity and user, how many holders need the folder's entry, and
// whether a grant for good passed through it meanwhile (then the entry
// stays when the last holder lets go). An entry found already in place
// that no holder made is someone else's and is never counted or removed.
struct passageKey {
  std::uint64_t device = 0, inode = 0;
  std::uint32_t uid = 0;
  friend auto operator<=>(const passageKey&, const passageKey&) = default;
};
struct passageUse {
  int holders = 0;
  bool forGood = false;
  // What the grant that wrote the entry recorded before writing it: the
  // list the take-back returns the folder to.
  GrantedPassage written;
};
sync::Mutex passagesMu;
// Every passage recorded, read and changed only with passagesMu held.
std::map<passageKey, passageUse>& passages() REQUIRES(passagesMu) {
  static std::map<passageKey, passageUse> held;
  return held;
}

// The account's passage taken off the folder held open as fd: back to
// exactly the list the grant found where this run of the service wrote it
// (and the list is still as written), else the entry alone, by the one
// take-back of an entry no record tells.
Error dropPassage(int fd, uid_t uid, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return SysError("stat " + path, errno);
  const passageKey key{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), uid};
  std::optional<GrantedPassage> written;
  {
    sync::MutexLock lock(passagesMu);
    if (auto it = passages().find(key); it != passages().end()) {
      written = it->second.written;
      passages().erase(it);
    }
  }
  if (written) return TakeBackPassage(fd, *written);
  return TakeBackEntries(fd, {uid}, {}, false, path);
}

// Whether the folder's list holds an execute entry for the account.
bool hasPassageEntry(int fd, uid_t uid) {
  aclHolder acl{acl_get_fd(fd)};
  if (acl.acl == nullptr) return false;
  acl_entry_t entry = findNamed(acl.acl, ACL_USER, uid);
  acl_permset_t set;
  return entry != nullptr && acl_get_permset(entry, &set) == 0 && acl_get_perm(set, ACL_EXECUTE) == 1;
}

// The account's passage through the folders held (from the outermost
// down) that it cannot search yet, by the one rule of passages. With held,
// the entries this grant adds (and those another holder's passage keeps)
// are counted as held and listed there; without, they are for good until a
// revoke takes them back. Each is recorded, with the list it was found
// with, before it is written.
Error grantPassagesOn(const std::vector<PassageFolder>& folders, uid_t uid, std::vector<Passage::Folder>* held)
    REQUIRES(passagesMu) {
  std::vector<PassageFolder> rest;
  for (const PassageFolder& f : folders) {
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return SysError("stat " + f.path, errno);
    const passageKey key{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), uid};
    if (auto it = passages().find(key); it != passages().end() && !hasPassageEntry(f.fd, uid)) {
      // The folder it was counted for is gone and its inode handed out again.
      passages().erase(it);
    } else if (it != passages().end()) {
      // Open because another holder needs it: share it, or keep it for good.
      if (held == nullptr) {
        it->second.forGood = true;
      } else if (it->second.holders > 0 && !it->second.forGood) {
        ++it->second.holders;
        held->push_back({f.path, key.device, key.inode});
      }
    }
    rest.push_back(f);
  }
  // Called by GrantPassages before it returns, so with passagesMu still held.
  auto record = [&](const std::vector<GrantedPassage>& written) REQUIRES(passagesMu) -> Error {
    for (const GrantedPassage& p : written) {
      passages()[passageKey{p.Device, p.Inode, uid}] =
          passageUse{.holders = held != nullptr ? 1 : 0, .forGood = held == nullptr, .written = p};
      if (held != nullptr) held->push_back({p.Path, p.Device, p.Inode});
    }
    return {};
  };
  return GrantPassages(Background(), rest, uid, std::nullopt, record);
}

// The folders above path (the file system root included, path itself not),
// each opened from the one above without following a link.
Error openAbove(const std::string& path, std::deque<fdHolder>& opened, std::vector<PassageFolder>* folders) {
  std::vector<std::string> parts = elements(path);
  std::string current;
  opened.emplace_back().fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (opened.back().fd < 0) return SysError("open /", errno);
  folders->push_back({opened.back().fd, "/"});
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    current += "/" + parts[i];
    const int next = ::openat(opened.back().fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return SysError("open tool directory " + current, errno);
    opened.emplace_back().fd = next;
    folders->push_back({next, current});
  }
  return {};
}

Error grantTraversal(const std::string& dir, uid_t uid, std::vector<Passage::Folder>* held = nullptr) {
  sync::MutexLock lock(passagesMu);
  std::deque<fdHolder> opened;
  std::vector<PassageFolder> folders;
  QB_CHECK(openAbove(dir, opened, &folders));
  return grantPassagesOn(folders, uid, held);
}

// The folder recorded at path, found again from "/" without following a
// link: its descriptor while it is still the folder of that device and
// inode, -1 when it is gone or another folder is there now.
Result<int> openRecordedFolder(const std::string& path, std::uint64_t device, std::uint64_t inode) {
  auto opened = openDirectoryNoLinks(path);
  if (!opened) return -1;
  fdHolder fd{*opened};
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return Fail(SysError("stat " + path, errno));
  if (static_cast<std::uint64_t>(st.st_dev) != device || static_cast<std::uint64_t>(st.st_ino) != inode) return -1;
  int kept = fd.fd;
  fd.fd = -1;
  return kept;
}

// Lets go of held passages: an entry no holder needs any longer comes off
// its folder, found again by path without following a link and only when
// it is still the folder the entry was put on.
Error releaseTraversal(uid_t uid, const std::vector<Passage::Folder>& folders) {
  sync::MutexLock lock(passagesMu);
  std::vector<Error> errs;
  for (const Passage::Folder& f : folders) {
    auto it = passages().find(passageKey{f.device, f.inode, uid});
    if (it == passages().end() || it->second.holders <= 0) continue;
    if (--it->second.holders > 0) continue;
    // A grant for good keeps it (and its record, for its revoke).
    if (it->second.forGood) continue;
    const GrantedPassage written = it->second.written;
    passages().erase(it);
    auto opened = openRecordedFolder(f.path, f.device, f.inode);
    if (!opened) {
      errs.push_back(opened.error());
      continue;
    }
    // A folder gone or replaced took its entry with it.
    if (*opened < 0) continue;
    fdHolder fd{*opened};
    if (Error err = TakeBackPassage(fd.fd, written)) errs.push_back(Errorf("passage release failed: %w", err));
  }
  return Join(errs);
}

// What a walk does with what the accounts own (as owner or as group): leave
// it theirs, give it to the service, or remove it (a folder with all it
// holds).
enum class owned { kept, given, removed };

// Whose entries a revoke takes off: the users' (ACL_USER) and the groups'
// (ACL_GROUP), and what becomes of what they own. A removal touches no
// access list: what it leaves is no account's.
struct revoked {
  std::vector<uid_t> users;
  std::vector<gid_t> groups;
  owned owners = owned::kept;
  // Where the walk names what it passed over on another file system (a
  // mount point: neither what is mounted nor the folder below it walked);
  // without it such entries are passed over as links are.
  std::vector<UnwalkedEntry>* unwalked = nullptr;
  // Where a walk that gives the accounts' uids back names what left it
  // between its listing and its open (lostEntry); without it such entries
  // are passed over.
  std::vector<UnwalkedEntry>* lost = nullptr;
};

bool ownedBy(const struct stat& st, const revoked& who) {
  return std::find(who.users.begin(), who.users.end(), st.st_uid) != who.users.end() ||
         std::find(who.groups.begin(), who.groups.end(), st.st_gid) != who.groups.end();
}

// The entries of who taken off the lists of the object held open as fd
// (any descriptor of it, an O_PATH one included), by the one take-back of
// entries: the object held, whatever its name leads to meanwhile. A
// directory's default list too.
Error revokeHeld(int fd, bool dir, const revoked& who, const std::string& path) {
  return TakeBackEntries(fd, who.users, who.groups, dir, path);
}

// What one of who owns, as owner or as group, given to the service on the
// object held open as fd (a link itself included, never what it names).
Error ownHeld(int fd, const revoked& who, const std::string& path) {
  if (who.owners != owned::given) return {};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return SysError("stat " + path, errno);
  const bool user = std::find(who.users.begin(), who.users.end(), st.st_uid) != who.users.end();
  const bool group = std::find(who.groups.begin(), who.groups.end(), st.st_gid) != who.groups.end();
  if (!user && !group) return {};
  if (::fchownat(fd, "", user ? ::geteuid() : static_cast<uid_t>(-1), group ? ::getegid() : static_cast<gid_t>(-1),
                 AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
    return SysError("give " + path + " to the service", errno);
  }
  return {};
}

// How deep and how many objects a revoke walks below its directory.
constexpr int kRevokeDepth = 256;
constexpr std::int64_t kRevokeBudget = 262144;

bool skippedEntry(const Error& err) {
  const auto* p = As<fs::PathError>(err);
  // A link (never followed: its target is not this tree's), another file
  // system, or an entry gone meanwhile.
  return p != nullptr && (p->code == ELOOP || p->code == EXDEV || p->code == ENOENT);
}

constexpr const char* kMounted =
    "another file system is mounted there, which the take-back does not enter: neither what it holds nor the folder "
    "below it was walked";
constexpr const char* kListedThenGone =
    "listed, then gone before the walk opened it: moved out of the walk meanwhile, it may still name the accounts "
    "wherever it is now";
constexpr const char* kListedThenReplaced =
    "another object was at its name when the walk opened it than the one listed: the one listed was moved out of the "
    "walk meanwhile and may still name the accounts wherever it is now";

// A name of the folder dirfd listed and then gone, or holding another
// object than the one listed, by the time the walk opened it: what was
// listed left the walk (renamed into a folder outside it, which a user who
// may write in the folder can do at any moment) and still names the
// accounts wherever it is. A walk that gives their uids back names it, so
// that the accounts stay; except in a sticky folder of root's or the
// service's, from which only an object's owner or root moves or removes
// it: the accounts run nothing, so what left was not theirs (another
// account's file in /dev/shm, removed by that account).
Error lostEntry(int dirfd, const std::string& child, const revoked& who, const char* why) {
  if (who.lost == nullptr) return {};
  struct stat folder {};
  if (::fstat(dirfd, &folder) != 0) return SysError("stat the folder of " + child, errno);
  if ((folder.st_mode & S_ISVTX) != 0 && (folder.st_uid == 0 || folder.st_uid == ::geteuid())) return {};
  who.lost->push_back({child, why});
  return {};
}

// Passes over an entry skippedEntry allows, naming one on another file
// system where who asks for it, and one gone meanwhile as lostEntry does.
Error skipEntry(int dirfd, const Error& err, const std::string& child, const revoked& who) {
  const auto* p = As<fs::PathError>(err);
  if (who.unwalked != nullptr && p != nullptr && p->code == EXDEV) who.unwalked->push_back({child, kMounted});
  if (p != nullptr && p->code == ENOENT) return lostEntry(dirfd, child, who, kListedThenGone);
  return {};
}

// Whether the object held open as fd, opened at a name of dirfd the
// listing gave inode for, is another one, so that what was listed left the
// walk (named by lostEntry): asked only by a walk that gives uids back. A
// revoke that keeps the account walks whatever it opened.
Result<bool> leftTheWalk(int dirfd, int fd, std::uint64_t inode, const std::string& child, const revoked& who) {
  if (who.lost == nullptr) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(SysError("stat " + child, errno));
  if (static_cast<std::uint64_t>(st.st_ino) == inode) return false;
  QB_CHECK(lostEntry(dirfd, child, who, kListedThenReplaced));
  return true;
}

// Removes the entry name of the folder dirfd while it still names the
// object held open as fd (a folder, emptied first, with dir): an entry
// another account put in its place meanwhile is left alone.
Error removeHeld(int dirfd, const std::string& name, int fd, bool dir, const std::string& path) {
  struct stat held {}, now {};
  if (::fstat(fd, &held) != 0) return SysError("stat " + path, errno);
  if (::fstatat(dirfd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Error() : SysError("stat " + path, errno);
  }
  if (now.st_dev != held.st_dev || now.st_ino != held.st_ino) return {};
  if (::unlinkat(dirfd, name.c_str(), dir ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
    return SysError("remove " + path, errno);
  }
  return {};
}

Error removeFolderBelow(const Context& ctx, int dirfd, const std::string& name, int probe, const std::string& child,
                        const revoked& who, int depth, std::int64_t& budget, bool doomed);

// The revoke below the open directory dirfd and then on it, each entry
// opened beneath the directory that lists it without following a link: an
// account that writes in the tree can swap a folder for a link while the
// walk runs, and the walk still reaches only what the tree holds. A removal
// (owned::removed) takes what the accounts own, and with doomed everything
// below dirfd, a folder of theirs; dirfd itself is its caller's to remove.
Error revokeTree(const Context& ctx, int dirfd, const std::string& path, const revoked& who, int depth,
                 std::int64_t& budget, bool doomed = false) {
  if (ctx.Err()) return Cause(ctx);
  const bool removing = who.owners == owned::removed;
  if (depth > kRevokeDepth || --budget < 0) return Errorf("%s exceeds the revoke walk's limits", path);
  struct listed {
    std::string name;
    std::uint64_t inode = 0;
  };
  std::vector<listed> names;
  QB_CHECK(ListEntries(dirfd, [&](std::string_view name, std::uint64_t inode) -> Error {
    if (static_cast<std::int64_t>(names.size()) >= budget) return Errorf("%s exceeds the revoke walk's limits", path);
    names.push_back({std::string(name), inode});
    return {};
  }));
  for (const auto& [name, inode] : names) {
    const std::string child = path + "/" + name;
    // A removal looks at a folder through a handle that opens nothing (no
    // watcher of it sees an open) and lists only one the accounts may have
    // put something in.
    auto sub = OpenBeneath(dirfd, name, removing ? O_PATH | O_DIRECTORY | O_NOFOLLOW
                                                 : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK);
    if (sub) {
      fdHolder held{*sub};
      if (QB_TRY(leftTheWalk(dirfd, held.fd, inode, child, who))) continue;
      if (removing) {
        QB_CHECK(removeFolderBelow(ctx, dirfd, name, held.fd, child, who, depth, budget, doomed));
      } else {
        QB_CHECK(revokeTree(ctx, held.fd, child, who, depth + 1, budget));
      }
      continue;
    }
    if (skippedEntry(sub.error())) {
      QB_CHECK(skipEntry(dirfd, sub.error(), child, who));
      continue;
    }
    const auto* p = As<fs::PathError>(sub.error());
    if (p == nullptr || p->code != ENOTDIR) return sub.error();
    auto object = OpenBeneath(dirfd, name, O_PATH | O_NOFOLLOW);
    if (!object) {
      if (!skippedEntry(object.error())) return object.error();
      QB_CHECK(skipEntry(dirfd, object.error(), child, who));
      continue;
    }
    fdHolder held{*object};
    if (QB_TRY(leftTheWalk(dirfd, held.fd, inode, child, who))) continue;
    struct stat st {};
    if (::fstat(held.fd, &st) != 0) return SysError("stat " + child, errno);
    // A link is never followed: its target is not this tree's. Any other
    // object (a file, a pipe the tool made) is held as an O_PATH handle and
    // changed through it, never opened for reading.
    if (--budget < 0) return Errorf("%s exceeds the revoke walk's limits", path);
    if (removing) {
      if (doomed || ownedBy(st, who)) QB_CHECK(removeHeld(dirfd, name, held.fd, false, child));
      continue;
    }
    if (!S_ISLNK(st.st_mode)) QB_CHECK(revokeHeld(held.fd, false, who, child));
    QB_CHECK(ownHeld(held.fd, who, child));
  }
  if (removing) return {};
  QB_CHECK(revokeHeld(dirfd, true, who, path));
  return ownHeld(dirfd, who, path);
}

// A removal's step into the folder name of dirfd, held as probe (an O_PATH
// handle): a folder of the accounts goes with all it holds; another is
// listed only where someone besides its owner may write in it (its group
// or everyone, an access list's entries too, which the group bits bound),
// since the accounts can have put nothing in one they may not write in.
Error removeFolderBelow(const Context& ctx, int dirfd, const std::string& name, int probe, const std::string& child,
                        const revoked& who, int depth, std::int64_t& budget, bool doomed) {
  struct stat st {};
  if (::fstat(probe, &st) != 0) return SysError("stat " + child, errno);
  const bool gone = doomed || ownedBy(st, who);
  if (!gone && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return {};
  const int fd = ::openat(probe, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? Error() : SysError("open " + child, errno);
  fdHolder held{fd};
  QB_CHECK(revokeTree(ctx, held.fd, child, who, depth + 1, budget, gone));
  if (gone) QB_CHECK(removeHeld(dirfd, name, held.fd, true, child));
  return {};
}

// Refuses a walk for root's ids or without a folder (what names the walk),
// and one whose context ended.
Error refuseAccountWalk(const Context& ctx, const fs::Dir& directory, const std::vector<std::uint32_t>& uids,
                        const std::vector<std::uint32_t>& gids, const char* what) {
  const bool privileged = std::find(uids.begin(), uids.end(), 0u) != uids.end() ||
                          std::find(gids.begin(), gids.end(), 0u) != gids.end();
  if (privileged || !directory.valid()) return Errorf("%s is unavailable", what);
  if (ctx.Err()) return Cause(ctx);
  return {};
}

// The directory a revoke works on, opened without following a link; what
// names the revoke in its errors.
Result<int> openRevoked(const Context& ctx, const SystemAccount& account, const std::string& directory,
                        const std::string& what) {
  if (account.UID == 0 || directory.empty()) return Fail(Error::New(what + " is unavailable"));
  if (ctx.Err()) return Fail(Errorf("%s failed: %w", what, Cause(ctx)));
  auto opened = openDirectoryNoLinks(directory);
  if (!opened) return Fail(Errorf("%s failed: %w", what, opened.error()));
  return *opened;
}

// The folder above the one held open as fd, reached by its ".." entry and
// never by a name: the real parent, whatever the names above now say. -1
// with errno set when it cannot be opened.
int openParent(int fd) { return ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }

// Whether fd is the file system root.
Result<bool> isFileSystemRoot(int fd) {
  struct stat here {}, top {};
  if (::fstat(fd, &here) != 0) return Fail(SysError("stat tool directory", errno));
  fdHolder root{::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (root.fd < 0 || ::fstat(root.fd, &top) != 0) return Fail(SysError("stat /", errno));
  return here.st_dev == top.st_dev && here.st_ino == top.st_ino;
}

// The name of the folder level steps above the one named path, for
// messages only.
std::string nameAbove(std::string path, int level) {
  for (int i = 0; i < level && path.size() > 1; ++i) {
    const std::size_t slash = path.rfind('/');
    path.resize(slash == std::string::npos || slash == 0 ? 1 : slash);
  }
  return path;
}

}  // namespace

Error ToolAccessManager::GrantToolWrite(const Context& ctx, const SystemAccount& account,
                                        const std::string& directory) const {
  if (account.UID == 0 || account.Privileged() || directory.empty()) {
    return Error::New("tool write grant is unavailable");
  }
  AccessGrant grant{.Account = account.UID, .AccountRights = AccessRights::Modify};
  // What the directory already holds gets the grant too, as inheritance
  // reaches existing children on the other platform.
  if (Error err = GrantTreeAccess(ctx, directory, grant, true)) return Errorf("tool write grant failed: %w", err);
  if (Error err = grantTraversal(directory, account.UID)) return Errorf("tool write grant failed: %w", err);
  return {};
}

namespace {

// The account's passage on every folder above the one held open as fd, up
// to the file system root (not included), each reached by its ".." entry
// from the folder below it and never by a name: a folder put at one of the
// names above since (a user may own the folder above a custom storage
// root) gains no entry. name is what fd was opened as, for messages.
Error grantTraversalAbove(int fd, const std::string& name, uid_t uid) {
  sync::MutexLock lock(passagesMu);
  std::deque<fdHolder> opened;
  std::vector<PassageFolder> folders;
  opened.emplace_back().fd = openParent(fd);
  for (int level = 1;; ++level) {
    if (opened.back().fd < 0) return SysError("open the folder above " + nameAbove(name, level - 1), errno);
    folders.push_back({opened.back().fd, nameAbove(name, level)});
    bool top = QB_TRY(isFileSystemRoot(opened.back().fd));
    if (top) break;
    const int above = openParent(opened.back().fd);
    opened.emplace_back().fd = above;
  }
  std::reverse(folders.begin(), folders.end());
  return grantPassagesOn(folders, uid, nullptr);
}

}  // namespace

Error ToolAccessManager::GrantToolWriteAt(const Context& ctx, const SystemAccount& account,
                                          const fs::Dir& directory) const {
  if (account.UID == 0 || account.Privileged() || !directory.valid()) {
    return Error::New("tool write grant is unavailable");
  }
  // Only while the name the directory was opened as still leads to the
  // directory held; the passage then goes through the folders really above
  // the held one, reached from it, so that no folder on another way (one
  // exchanged at a name above meanwhile) gains the account's entry.
  auto named = openDirectoryNoLinks(directory.name());
  if (!named) return Errorf("tool write grant failed: %w", named.error());
  fdHolder check{*named};
  struct stat held {}, found {};
  if (::fstat(directory.fd(), &held) != 0 || ::fstat(check.fd, &found) != 0) {
    return Errorf("tool write grant failed: %w", SysError("stat " + directory.name(), errno));
  }
  if (held.st_dev != found.st_dev || held.st_ino != found.st_ino) {
    return Errorf("tool write grant failed: %s is no longer the folder held", directory.name());
  }
  AccessGrant grant{.Account = account.UID, .AccountRights = AccessRights::Modify};
  if (Error err = GrantTreeAccessAt(ctx, directory.fd(), directory.name(), grant, true)) {
    return Errorf("tool write grant failed: %w", err);
  }
  if (Error err = grantTraversalAbove(directory.fd(), directory.name(), account.UID)) {
    return Errorf("tool write grant failed: %w", err);
  }
  return {};
}

Error ToolAccessManager::RevokeToolWriteAt(const Context& ctx, const SystemAccount& account,
                                           const fs::Dir& directory) const {
  if (account.UID == 0 || !directory.valid()) return Error::New("tool write revoke is unavailable");
  if (ctx.Err()) return Errorf("tool write revoke failed: %w", Cause(ctx));
  std::int64_t budget = kRevokeBudget;
  if (Error err = revokeTree(ctx, directory.fd(), directory.name(), revoked{.users = {account.UID}}, 0, budget)) {
    return Errorf("tool write revoke failed: %w", err);
  }
  return {};
}

Result<std::vector<UnwalkedEntry>> ReleaseAccountsFromTreeAt(const Context& ctx, const fs::Dir& directory,
                                                             const std::vector<std::uint32_t>& uids,
                                                             const std::vector<std::uint32_t>& gids) {
  QB_CHECK(refuseAccountWalk(ctx, directory, uids, gids, "account release"));
  std::vector<UnwalkedEntry> unwalked;
  if (uids.empty() && gids.empty()) return unwalked;
  std::int64_t budget = kRevokeBudget;
  revoked who{.users = {uids.begin(), uids.end()},
              .groups = {gids.begin(), gids.end()},
              .owners = owned::given,
              .unwalked = &unwalked,
              .lost = &unwalked};
  QB_CHECK(revokeTree(ctx, directory.fd(), directory.name(), who, 0, budget));
  return unwalked;
}

Error RemoveAccountsFromTreeAt(const Context& ctx, const fs::Dir& directory, const std::vector<std::uint32_t>& uids,
                               const std::vector<std::uint32_t>& gids) {
  QB_CHECK(refuseAccountWalk(ctx, directory, uids, gids, "account removal"));
  if (uids.empty() && gids.empty()) return {};
  std::int64_t budget = kRevokeBudget;
  std::vector<UnwalkedEntry> lost;
  revoked who{.users = {uids.begin(), uids.end()},
              .groups = {gids.begin(), gids.end()},
              .owners = owned::removed,
              .lost = &lost};
  QB_CHECK(revokeTree(ctx, directory.fd(), directory.name(), who, 0, budget));
  std::vector<Error> errs;
  // A name in a shared folder is anybody's: it goes into a message escaped.
  for (const UnwalkedEntry& entry : lost) errs.push_back(Errorf("%s: %s", strings::EscapedName(entry.Path), entry.Why));
  return Join(errs);
}

Error ToolAccessManager::RevokeToolPassage(const Context& ctx, const SystemAccount& account,
                                           const std::string& directory) const {
  auto opened = openRevoked(ctx, account, directory, "tool passage revoke");
  if (!opened) return opened.error();
  fdHolder dir{*opened};
  if (Error err = dropPassage(dir.fd, account.UID, directory)) return Errorf("tool passage revoke failed: %w", err);
  return {};
}

Error ToolAccessManager::RevokeToolPassageAt(const Context& ctx, const SystemAccount& account,
                                             const fs::Dir& directory) const {
  if (account.UID == 0 || !directory.valid()) return Error::New("tool passage revoke is unavailable");
  if (ctx.Err()) return Errorf("tool passage revoke failed: %w", Cause(ctx));
  if (Error err = dropPassage(directory.fd(), account.UID, directory.name())) {
    return Errorf("tool passage revoke failed: %w", err);
  }
  return {};
}

Error ToolAccessManager::RevokeToolPassageFrom(const Context& ctx, const SystemAccount& account,
                                               const std::string& directory) const {
  if (!fs::IsCleanAbsolute(directory) || directory == "/") {
    return Errorf("tool passage revoke failed: %q is not a clean absolute path below /", directory);
  }
  std::vector<Error> errs;
  for (std::string dir = directory; !dir.empty(); dir.resize(dir.rfind('/'))) {
    errs.push_back(RevokeToolPassage(ctx, account, dir));
  }
  return Join(errs);
}

Error ToolAccessManager::RevokeToolPassageFromAt(const Context& ctx, const SystemAccount& account,
                                                 const fs::Dir& directory) const {
  if (account.UID == 0 || !directory.valid()) return Error::New("tool passage revoke is unavailable");
  if (Error err = RevokePassagesFromAt(ctx, directory, account.UID)) return Errorf("tool passage revoke failed: %w", err);
  return {};
}

Error RevokePassagesFromAt(const Context& ctx, const fs::Dir& directory, std::uint32_t uid) {
  if (uid == 0 || !directory.valid()) return Error::New("passage revoke is unavailable");
  if (ctx.Err()) return Cause(ctx);
  std::vector<Error> errs;
  fdHolder current{::fcntl(directory.fd(), F_DUPFD_CLOEXEC, 0)};
  if (current.fd < 0) return SysError("hold " + directory.name(), errno);
  for (int level = 0;; ++level) {
    auto top = isFileSystemRoot(current.fd);
    if (!top) return Join(Join(errs), top.error());
    // The grant never opens the file system root.
    if (*top) break;
    const std::string name = nameAbove(directory.name(), level);
    if (Error err = dropPassage(current.fd, uid, name)) errs.push_back(err);
    fdHolder parent{openParent(current.fd)};
    if (parent.fd < 0) {
      errs.push_back(SysError("open the folder above " + name, errno));
      break;
    }
    std::swap(current.fd, parent.fd);
  }
  return Join(errs);
}

Result<std::vector<GrantedPassage>> RevokeRecordedPassages(const Context& ctx,
                                                          const std::vector<GrantedPassage>& passages) {
  std::vector<GrantedPassage> left;
  std::vector<Error> errs;
  for (const GrantedPassage& p : passages) {
    if (ctx.Err()) return Fail(Join(Join(errs), Cause(ctx)));
    // Root's entries are never a passage.
    if (p.UID == 0) {
      left.push_back(p);
      continue;
    }
    auto opened = openRecordedFolder(p.Path, p.Device, p.Inode);
    if (!opened) {
      errs.push_back(opened.error());
      continue;
    }
    if (*opened < 0) {
      left.push_back(p);
      continue;
    }
    fdHolder fd{*opened};
    if (Error err = TakeBackPassage(fd.fd, p)) errs.push_back(err);
  }
  if (!errs.empty()) return Fail(Join(errs));
  return left;
}

Error ToolAccessManager::GrantLocalWorkspaceModifyAt(const Context& ctx, const SystemAccount& account,
                                                     const fs::Dir& directory) const {
  if (!localWorkspaceAccess_) return {};
  const std::string& name = directory.name();
  std::vector<std::string> parts = fs::IsCleanAbsolute(name) ? elements(name) : std::vector<std::string>{};
  if (account.UID == 0 || account.Privileged() || !directory.valid() || parts.size() < 3 ||
      !sameFold(parts.back(), "STEAMCMD") || !sameFold(parts[parts.size() - 2], "workspace") ||
      !sameFold(parts[parts.size() - 3], "tools")) {
    return Error::New("local SteamCMD workspace access path is invalid");
  }
  // The tool account runs what this folder holds, so no other account may
  // write in it: the local users' group gets no entry here, and none on
  // the folders above. An older version gave the group modify here (and
  // through the default list on everything copied in) and read and execute
  // above; that goes first, so an install upgraded in place is closed
  // before its next run.
  if (Error err = RetireLocalWorkspaceAccessAt(directory)) return err;
  AccessGrant grant{.Account = account.UID, .AccountRights = AccessRights::Modify};
  if (Error err = GrantTreeAccessAt(ctx, directory.fd(), name, grant, false)) {
    return Errorf("grant local SteamCMD workspace access: %w", err);
  }
  return {};
}

Error RetireLocalWorkspaceAccessAt(const fs::Dir& directory) {
  const std::optional<gid_t> users = LocalUsersGroup();
  if (!users) return {};
  if (!directory.valid()) return Error::New("local SteamCMD workspace access path is invalid");
  const std::string& name = directory.name();
  if (Error err = revokeHeld(directory.fd(), true, revoked{.groups = {*users}}, name)) {
    return Errorf("take back local SteamCMD workspace access: %w", err);
  }
  // The workspace, tools and root folders above, each reached from the one
  // below by its ".." entry: the folders the workspace really lies in.
  fdHolder current{::fcntl(directory.fd(), F_DUPFD_CLOEXEC, 0)};
  if (current.fd < 0) return Errorf("take back local SteamCMD workspace access: %w", SysError("hold " + name, errno));
  for (int level = 1; level <= 3; ++level) {
    fdHolder parent{openParent(current.fd)};
    if (parent.fd < 0) {
      return Join(Error::New("local SteamCMD workspace ancestor is unavailable"),
                  SysError("open the folder above " + nameAbove(name, level - 1), errno));
    }
    std::swap(current.fd, parent.fd);
    if (Error err = TakeBackEntries(current.fd, {}, {*users}, false, nameAbove(name, level))) {
      return Errorf("take back local SteamCMD workspace access: %w", err);
    }
  }
  return {};
}

}  // namespace qb::platform

namespace qb::platform {

Passage::Passage(Passage&& other) noexcept : uid_(other.uid_), folders_(std::move(other.folders_)) {
  other.folders_.clear();
}

Passage& Passage::operator=(Passage&& other) noexcept {
  if (this != &other) {
    (void)Close();
    uid_ = other.uid_;
    folders_ = std::move(other.folders_);
    other.folders_.clear();
  }
  return *this;
}

Passage::~Passage() { (void)Close(); }

Error Passage::Close() {
  std::vector<Folder> folders = std::move(folders_);
  folders_.clear();
  if (folders.empty()) return {};
  return releaseTraversal(uid_, folders);
}

Result<Passage> GrantInboxWriter(const Context& ctx, const std::string& directory, std::uint32_t uid) {
  if (Error err = ctx.Err()) return Fail(err);
  if (uid == 0) return Fail(Error::New("inbox grant needs an ordinary user"));
  auto opened = openDirectoryNoLinks(directory);
  if (!opened) return Fail(Errorf("inbox grant failed: %w", opened.error()));
  fdHolder fd{*opened};
  return GrantInboxWriterAt(ctx, fd.fd, directory, uid);
}

Result<Passage> GrantInboxWriterAt(const Context& ctx, int dirfd, const std::string& directory, std::uint32_t uid) {
  if (Error err = ctx.Err()) return Fail(err);
  if (uid == 0) return Fail(Error::New("inbox grant needs an ordinary user"));
  struct stat st {};
  if (::fstat(dirfd, &st) != 0) return Fail(SysError("stat inbox " + directory, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(Errorf("inbox grant failed: %s is not a directory", directory));
  const std::uint32_t service = ProcessAccount();
  if (st.st_uid != service || uid == service) {
    return Fail(Errorf("inbox grant failed: %s is not the service's", directory));
  }
  constexpr std::uint32_t all = kAclRead | kAclWrite | kAclExecute;
  using Tag = AclEntry::Tag;
  const std::vector<AclEntry> entries = {{Tag::UserObj, 0, all}, {Tag::User, uid, all}, {Tag::GroupObj, 0, 0},
                                         {Tag::Mask, 0, all},    {Tag::Other, 0, 0}};
  // The default list names the service too: a file the user creates is the
  // user's, and the service must still read and remove it.
  std::vector<AclEntry> defaults = entries;
  if (service != 0) defaults.insert(defaults.begin() + 1, AclEntry{Tag::User, service, all});
  SortAclEntries(defaults);
  if (Error err = WriteAccessList(dirfd, entries)) return Fail(Errorf("inbox grant failed: %w", err));
  if (Error err = WriteDefaultList(dirfd, defaults)) return Fail(Errorf("inbox grant failed: %w", err));
  // The passage lasts as long as the inbox's ticket: the folders above are
  // the service's private ones and go back to owner-only when it ends.
  // Through the folders the held inbox is reached by now, whatever its
  // name led to meanwhile.
  auto reached = HandlePath(dirfd);
  if (!reached) return Fail(Errorf("inbox grant failed: %w", reached.error()));
  Passage passage;
  passage.uid_ = uid;
  Error err = grantTraversal(*reached, uid, &passage.folders_);
  if (err) return Fail(Join(Errorf("inbox grant failed: %w", err), passage.Close()));
  return passage;
}

Error ClosePassages(const std::string& directory) {
  auto opened = openDirectoryNoLinks(directory);
  if (!opened) return Errorf("passage close failed: %w", opened.error());
  fdHolder fd{*opened};
  return ClosePassagesAt(fd.fd, directory);
}

Error ClosePassagesAt(int dir_fd, const std::string& directory) {
  fdHolder fd{::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (fd.fd < 0) return Errorf("passage close failed: %w", SysError("open " + directory, errno));
  aclHolder acl{acl_get_fd(fd.fd)};
  if (acl.acl == nullptr) return SysError("read access list of " + directory, errno);
  std::vector<uid_t> users;
  acl_entry_t entry = nullptr;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl.acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t t;
    if (acl_get_tag_type(entry, &t) != 0) return SysError("read access entry of " + directory, errno);
    if (t != ACL_USER) continue;
    void* q = acl_get_qualifier(entry);
    if (q == nullptr) return SysError("read access entry of " + directory, errno);
    users.push_back(*static_cast<uid_t*>(q));
    acl_free(q);
  }
  for (uid_t uid : users) {
    if (Error err = dropPassage(fd.fd, uid, directory)) return Errorf("passage close failed: %w", err);
  }
  return {};
}

Error GrantPassageTo(const std::string& path, std::uint32_t uid) {
  if (!fs::IsCleanAbsolute(path) || path == "/") {
    return Errorf("passage grant failed: %q is not a clean absolute path", path);
  }
  if (Error err = grantTraversal(path, uid)) return Errorf("passage grant failed: %w", err);
  return {};
}

Result<Passage> HoldPassageTo(const std::string& path, std::uint32_t uid) {
  if (!fs::IsCleanAbsolute(path) || path == "/") {
    return Fail(Errorf("passage grant failed: %q is not a clean absolute path", path));
  }
  Passage passage;
  passage.uid_ = uid;
  if (Error err = grantTraversal(path, uid, &passage.folders_)) {
    return Fail(Join(Errorf("passage grant failed: %w", err), passage.Close()));
  }
  return passage;
}

}  // namespace qb::platform
