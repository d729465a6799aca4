// The handle-based walk under a managed root. Nothing under a root is opened
// by its full path: the root is opened from "/" component by component
// without following a link, every directory below it is opened inside the
// handle of the one before (openat2 with RESOLVE_BENEATH, RESOLVE_NO_SYMLINKS
// and RESOLVE_NO_XDEV), and the whole chain of handles stays open until the
// operation is done. An open handle does not keep a directory from being
// renamed on Linux, so check() re-resolves every name of the chain and
// confirms each still leads to the directory held (device and inode) before
// a result is trusted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/mutex.h"
#include "platform/directory_chain.h"
#include "platform/directory_watch.h"
#include "platform/file_handle.h"

namespace qb::modmanager::executor {

// Directories with more names than this are refused rather than listed.
inline constexpr std::size_t kMaxDirectoryNames = 100000;

// The identity of an opened managed root.
struct managedRoot {
  std::string path;  // absolute, as configured; the walk proves it canonical
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const managedRoot&, const managedRoot&) = default;
};

// One opened chain: "/" at index 0, one handle per component of the root
// path (the root itself at rootIndex), then one per directory below it.
// Whoever receives one without an error calls close() once (the destructor
// closes what is left).
class managedParent {
 public:
  platform::DirectoryChain dirs;
  std::size_t rootIndex = 0;
  managedRoot root;
  std::string leaf;              // the target's last segment, not opened by the walk
  bool present = false;          // the innermost directory lists leaf spelled exactly so
  bool missingAncestor = false;  // the walk ended early at a directory allowed to be missing

  // The innermost directory, opened for reading.
  int directory() const { return dirs.Descriptor(); }
  void close() { dirs.Close(); }
  // No error while the chain still describes the same directories: every
  // handle from the root down is a directory on the root's device, the root
  // still has its recorded inode, and every name still leads to the handle
  // held. Else MOD_PLAN_STALE; a context end is returned as it is.
  Error check(const Context& ctx) const;
};

// The object open at fd when it is what the caller wants: a directory, or a
// regular file with exactly one link. A link, device, FIFO or socket is
// MOD_FILE_CONFLICT tag reparse_point, the wrong kind object_kind_mismatch,
// a second link hard_link; the status is returned in every case it was read.
struct managedObjectInfo {
  platform::HandleStatus status;
  Error err;
};
managedObjectInfo managedObject(int fd, bool directory);

// Whether the open directory lists name spelled exactly so. A name that
// differs but folds to the same key (foldPath), or more than 100000 names,
// is MOD_FILE_CONFLICT.
Result<bool> managedDirectoryEntry(const Context& ctx, int dirfd, std::string_view name);

// The answers of managedDirectoryEntry for the directories a port walks
// again and again, without listing a directory for every file in it (which
// made an operation over a folder of n files cost n listings of n names).
// A directory is listed once and watched from before that listing
// (inotify): every name created, removed or renamed in it since, by anyone,
// is applied to the names kept before they are used, so an answer is the
// one a listing made at that moment would give. A lost event (the kernel's
// queue overflowed), a directory removed or moved, a watch or a queue that
// cannot be had, or more names than kept in all falls back to listing.
// Thread-safe; the queue is one descriptor held for the owner's life.
class managedDirectoryNames {
 public:
  managedDirectoryNames() = default;
  ~managedDirectoryNames();
  managedDirectoryNames(const managedDirectoryNames&) = delete;
  managedDirectoryNames& operator=(const managedDirectoryNames&) = delete;

  // As managedDirectoryEntry(ctx, dirfd, name).
  Result<bool> entry(const Context& ctx, int dirfd, std::string_view name);

 private:
  struct directory {
    std::pair<std::uint64_t, std::uint64_t> identity;  // device and inode
    // The folded key of every name, with the spellings that fold to it.
    std::unordered_map<std::string, std::vector<std::string>> byKey;
    std::size_t names = 0;
    // Names reported changed since: looked up again before the next answer.
    std::unordered_set<std::string> doubtful;
  };
  void add(directory& d, std::string_view name);
  void remove(directory& d, std::string_view name);
  // Applies the queued notices: a name reported becomes doubtful, a
  // directory gone is forgotten, a lost notice forgets everything.
  void drain();
  void forget(int watch);
  void forgetAll();
  // Lists the watched directory at dirfd into d (from empty), then applies
  // what changed meanwhile; false when that cannot be had.
  Result<bool> list(const Context& ctx, int watch, int dirfd);
  // Settles the doubtful names of d by looking each up in dirfd.
  Result<bool> settle(directory& d, int dirfd);

  sync::Mutex mu_;
  std::optional<platform::DirectoryWatch> queue_;
  bool unavailable_ GUARDED_BY(mu_) = false;
  std::unordered_map<int, directory> byWatch_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, int> watchOf_;
  std::size_t kept_ = 0;  // names kept over all directories
};

// The root open at fd, held by the caller from a trusted anchor, as a chain
// of its own (rootIndex 0: nothing above it is held or looked at): a
// directory on a local file system that keeps owners and access lists
// (network, FUSE and FAT-family file systems are
// MOD_CAPABILITY_UNAVAILABLE); label names it in messages only. fd stays
// the caller's.
Result<managedParent> holdManagedRoot(const Context& ctx, int fd, std::string_view label);

// Opens a root the trusted side recorded: expected.path walked from "/"
// (absolute and clean, else MOD_INVALID_INPUT; every component reached
// without a link, a link being MOD_FILE_CONFLICT tag reparse_point; the
// root checked as holdManagedRoot checks it), and the directory reached
// refused (MOD_PLAN_STALE) unless it has the device and inode the trusted
// side read from a descriptor it holds (the
// storage's anchor, or a port's own record of such a root). Whoever owns a
// folder above the root can put another directory at its name; no walk by
// name tells the two apart, only the recorded identity does. An expected
// root without an identity is MOD_INVALID_INPUT.
Result<managedParent> openRecordedRoot(const Context& ctx, const managedRoot& expected);

// Whether two root paths name one directory or one lies inside the other,
// compared by folded form (so two spellings of one name overlap too).
bool managedRootsOverlap(std::string_view left, std::string_view right);

}  // namespace qb::modmanager::executor
