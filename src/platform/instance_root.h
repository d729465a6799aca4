// The file operations of a custom instance root, all made under the held
// handle of its parent folder (a DirectoryChain) and never through a link:
// the new root directory, born owner-only and then given its final access;
// the marker file inside it, written exclusively and flushed; the
// publication of the staged root by a rename that never replaces; and the
// small reads and probes the checks need. Every change is flushed to disk
// together with the directory that records it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/fs/fs.h"
#include "platform/directory_chain.h"

namespace qb::platform {

// The target of a rename or an exclusive create already exists.
inline const Error ErrInstanceRootExists = Error::New("instance root target exists");
// The name of a child is empty, ".", ".." or holds a "/".
inline const Error ErrInstanceRootName = Error::New("invalid instance directory");
// The directory at a name just created is not the one this process made.
inline const Error ErrInstanceRootSubstituted = Error::New("instance directory was replaced after its creation");

enum class InstanceRootAccess {
  // The service alone works below the root; the local users' group may only
  // list the root itself.
  ManagedMods,
  // The local users' group has full access to everything in the root, and
  // the parent's inherited entries still apply.
  Unrestricted,
};

// Creates name in the held parent with mode 0700, gives it its access
// (ACL entries on its handle, default entries for what is made below), and
// flushes the new directory and the parent. The parent may belong to another
// account, which can rename entries in it at any moment: the directory is
// opened once, without following a link, and its handle is returned only
// when it is the one just made (the same identity as the name showed right
// after the creation, owned by this process, empty), so that a folder put
// in its place is refused (ErrInstanceRootSubstituted) and never used.
// Callers keep working through the returned handle and never look the name
// up again. A directory that cannot get its access stays behind,
// owner-only.
Result<fs::Dir> CreateInstanceDirectory(const DirectoryChain& parent, std::string_view name,
                                        InstanceRootAccess access);

// The directory name in the held parent, opened for reading without
// following a link (a link or a non-directory is refused).
Result<fs::Dir> OpenInstanceDirectory(const DirectoryChain& parent, std::string_view name);

// Creates name in the held directory dir exclusively with mode 0600,
// writes content, flushes and closes it, then flushes dir.
// ErrInstanceRootExists when it exists already.
Error CreateDurableFile(const fs::Dir& dir, std::string_view name, std::string_view content);

// At most limit bytes of name in the held directory dir, which must be a
// regular file reached through no link.
Result<std::string> ReadSmallFile(const fs::Dir& dir, std::string_view name, std::size_t limit);

// Renames from to to inside the held parent, never replacing an existing
// to (ErrInstanceRootExists), and flushes the parent.
Error RenameNoReplace(const DirectoryChain& parent, std::string_view from, std::string_view to);

// Whether name exists in the held parent (not following a final link).
Result<bool> ChildExists(const DirectoryChain& parent, std::string_view name);

// Creates the directory name in the held parent and removes it again.
Error ProbeWritable(const DirectoryChain& parent, std::string_view name);

}  // namespace qb::platform
