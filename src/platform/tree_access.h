// Access grants on files and directory trees through POSIX ACLs: the form
// this platform gives to the access lists the game host writes on instance
// and tool folders. A grant gives one account (the instance's) and the local
// users' group named rights, keeps every other entry as it is, and on
// directories adds the matching default entries, so that what a game later
// creates inherits the grant.
//
// The walk goes by descriptors from the file system root down: every
// ancestor stays open while the tree is changed, nothing is followed through
// a symbolic link, and a link, a device or a file with more than one hard
// link anywhere ends the grant. Objects whose ACL already holds the grant are
// only read.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "platform/directory_chain.h"

namespace qb::platform {

inline const Error ErrAccessPathInvalid = Error::New("local instance access path is invalid");
inline const Error ErrAccessObjectUnsupported = Error::New("local access object is a link or unsupported object");
inline const Error ErrAccessAncestorNotDirectory = Error::New("local instance ancestor is not a directory");
inline const Error ErrAccessTraversalLimit = Error::New("local instance access tree exceeds the traversal limit");

enum class AccessRights { None, ReadExecute, Modify, Full };

struct AccessGrant {
  uid_t Account = 0;
  AccessRights AccountRights = AccessRights::None;
  // The local users' group; with None no entry of it is written.
  gid_t UsersGroup = 0;
  AccessRights UsersRights = AccessRights::None;
};

// The group of the given name, if it exists.
std::optional<gid_t> GroupNamed(const std::string& name);
// The group of the people who use this machine ("users"), if it exists.
std::optional<gid_t> LocalUsersGroup();

// Grants on path and, with recursive, on everything below it, children before
// their parent; an entry whose exact path is in excluded is skipped with all
// it holds. At most 262,144 objects and 256 levels below path.
Error GrantTreeAccess(const Context& ctx, const std::string& path, const AccessGrant& grant, bool recursive,
                      const std::set<std::string>& excluded = {});

// GrantTreeAccess on the directory held open as dir_fd (any descriptor of
// it, an O_PATH handle included) and, with recursive, on everything below
// it. No name above it is looked up: a folder that another account renamed
// or replaced after the caller opened it is never reached. path names the
// directory in messages and is the base of the paths in excluded.
Error GrantTreeAccessAt(const Context& ctx, int dir_fd, const std::string& path, const AccessGrant& grant,
                        bool recursive, const std::set<std::string>& excluded = {});

// Grants on the one regular file held open as fd (the caller wrote it and
// kept it open, so no name is looked up again); path names it in messages.
// Anything but a regular file with exactly one link is refused with
// ErrAccessObjectUnsupported: a second link would share the content under a
// name the caller never checked.
Error GrantFileAccess(int fd, const std::string& path, const AccessGrant& grant);

// A folder the account would need a passage through is neither the
// service's own nor the folder of the account whose folders it was asked to
// grant, or its list would let another entry search it with the passage.
inline const Error ErrAccessForeignFolder =
    Error::New("the folder belongs to another account: the service gives no passage through it");
// A folder above one a desktop user named is one that user may not pass.
inline const Error ErrAccessNoPassage = Error::New("the caller may not pass a folder above the one it named");

// Records the folder held open as fd (one the service made, or proved to
// be the one it recorded: the data root, the game host's storage root, an
// instance root) as the service's own: a folder at or below it, owned by
// the service's account, may be given a passage. Nothing is the service's
// for being root's: a folder an administrator closed is not. The folder is
// known by what no later folder shares (its file handle, which carries the
// inode's generation, or else a descriptor kept open, at most 64 of those):
// once it is removed, a folder made at its freed inode is a stranger.
void AdoptServiceFolder(int fd);
// The folder held open as fd (about to be removed, or removed already) is
// no longer the service's own: what it was adopted by is let go.
void ForgetServiceFolder(int fd);

// One passage a grant writes: the folder (its path when granted, to find it
// again from "/" and to name it; its device and inode, to know it is still
// that folder), the account's uid, whether the folder's mask gained execute
// for it, and the access list it was found with (text, numeric ids), to
// which the take-back returns it.
struct GrantedPassage {
  std::string Path;
  std::uint64_t Device = 0;
  std::uint64_t Inode = 0;
  std::uint32_t UID = 0;
  bool MaskWidened = false;
  std::string Before;

  friend bool operator==(const GrantedPassage&, const GrantedPassage&) = default;
};
// Keeps the passages a grant is about to write, before the first is
// written; an error stops the grant with nothing written.
using GrantedPassageRecorder = std::function<Error(const std::vector<GrantedPassage>& passages)>;

// A folder held open (for reading) and its name for messages and records.
struct PassageFolder {
  int fd = -1;
  std::string path;
};

// The one rule of every passage the service writes: the account gets an
// execute-only entry on each of folders (from the outermost down, each the
// parent of the next) that it cannot search yet. Such a folder must be the
// service's own (owned by the service's account, at or below an adopted
// folder) or the owner's with every folder above it one the owner may
// already search; without owner, the owner is that of the folder a folder
// of the service's own lies in (the user's parent of a custom root, a
// storage-root target's parent). Any other refuses the grant
// (ErrAccessForeignFolder, naming the folder and its owner) before any
// folder is changed. The mask gains execute and nothing else, and a folder
// where that would let another entry search is refused. The passages go to
// record first, each with the list it was found with (none is written
// without one), so that a stop between the two leaves at worst a recorded
// passage never written.
Error GrantPassages(const Context& ctx, const std::vector<PassageFolder>& folders, uid_t account,
                    std::optional<uid_t> owner, const GrantedPassageRecorder& record);

// GrantPassages on every folder the chain holds, from the file system root
// to its innermost one (the parent of what the account must reach), through
// the held handles: the folders granted are those the caller walked and
// works beneath, whatever their names lead to now.
Error GrantChainTraversal(const Context& ctx, const DirectoryChain& chain, uid_t account,
                          std::optional<uid_t> owner, const GrantedPassageRecorder& record);

// Takes the recorded passage back on the folder held open as fd: a list
// still as the passage left it goes back to exactly the list recorded; a
// list changed since loses the account's entry (back to the one it held
// before, if any) and keeps every other change: its mask loses the execute
// the passage added where no other entry needs it now, never gains a bit,
// and a mask the passage brought goes with the last named entry, the
// owning group narrowed first to what it let through (a folder its owner
// closed meanwhile stays closed). A folder without the account's entry is
// left alone.
Error TakeBackPassage(int fd, const GrantedPassage& passage);

// The same take-back for entries no record tells the making of (a passage
// or a grant written before passages were recorded, or by a run that kept
// no record, a revoke walk's): every named entry of the users and groups
// comes off the access list of the object held open as fd (any descriptor
// of it, an O_PATH one included) and, with defaults, off its default list;
// the mask only ever narrows, and with the last named entry it goes, the
// owning group narrowed first to what it let through. A list without such
// an entry is left as it is; path names the object in messages.
Error TakeBackEntries(int fd, const std::vector<uid_t>& users, const std::vector<gid_t>& groups, bool defaults,
                      const std::string& path);

// Gives the regular file held open as fd (one name, written by the service
// into a folder of uid's at uid's request: an export, a backup) to that
// account and group: what the service makes there for the caller is the
// caller's. shown names it in messages.
Error GiveFileToOwner(int fd, const std::string& shown, uid_t uid, gid_t gid);

// Whether the account may pass every folder above the one held open as fd
// (named name), each reached by its ".." entry up to the file system root:
// ErrAccessNoPassage naming the first one it may not search.
Error CheckPassableAbove(int fd, const std::string& name, uid_t uid);

// Whether the directory's access and default ACLs hold the grant exactly (no
// other named user or group entry): how a sealed folder is recognised.
Result<bool> TreeRootHoldsGrant(const std::string& path, const AccessGrant& grant);
// The same, for the directory held open as dir_fd; path is for messages.
Result<bool> TreeRootHoldsGrantAt(int dir_fd, const std::string& path, const AccessGrant& grant);

}  // namespace qb::platform
