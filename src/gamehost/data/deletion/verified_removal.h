// The file primitives under the staged deletion. A source file is reached
// through a handle on its parent after proving that handle is the directory
// the path names; it is digested only while it is a regular file with one
// link that stays the same object and size; it is removed by moving it into
// a quarantine directory beside it, re-digesting it there and deleting it
// only when it still matches the plan. Every state in between is recognised
// by a later run. A directory entry that changes is made durable by an
// fsync of its directory; renames never replace their target.
#pragma once

#include <cstdint>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "gamehost/data/deletion/executor.h"
#include "gamehost/nodestate/journal/deletion_record.h"

namespace qb::gamehost::deletion {

struct DeletionDigest {
  std::int64_t Size = 0;
  Digest SHA256{};
  friend bool operator==(const DeletionDigest&, const DeletionDigest&) = default;
};

// A missing path, in whichever form the file layer reports it.
bool deletionNotFound(const Error& err);

// ".quillbrook-delete-" and the first 12 bytes of the planned digest in hex:
// a later run finds the same quarantine directory.
std::string deletionQuarantineName(const Digest& planned);

// The opened parent of path, checked by the controller and proved to be the
// directory the path names (ErrUnsafeStorageRoot otherwise). A path that
// no longer exists is accepted when its parent passes the check, so that a
// removal interrupted after the move into quarantine can finish.
// The parent is opened from the layout's held root without following a
// link, so a folder swapped for a link after the check is refused.
Result<fs::Dir> verifiedDeletionParent(const Context& ctx, const DirectoryLayout& layout,
                                       StagedDeletionController& controller, const std::string& path);

// The digest of a regular file with one link below parent; the name, the
// open file and the count read must agree before and after the read.
Result<DeletionDigest> digestDeletionLeaf(const fs::Dir& parent, const std::string& name);
Result<DeletionDigest> sourceDigest(const Context& ctx, const DirectoryLayout& layout,
                                    StagedDeletionController& controller, const std::string& path);
// For published targets and temporary files: the parent opened from the
// layout's held root, a link refused.
Result<DeletionDigest> deletionFileDigest(const Context& ctx, const DirectoryLayout& layout, const std::string& path);

// ErrUnsafeStorageRoot unless the open file has exactly one link.
Error verifyDeletionLinks(const fs::File& file);

// Quarantine, re-digest against the action's digest and size
// (ErrJournalCorrupt on a mismatch, the copy staying in quarantine), remove.
Error removeVerifiedSource(const Context& ctx, const DirectoryLayout& layout, StagedDeletionController& controller,
                           const DeletionAction& action);
// Removes an empty directory that is not a link.
Error removeVerifiedDirectory(const Context& ctx, const DirectoryLayout& layout, StagedDeletionController& controller,
                              const std::string& path);

// Renames the leaf of source in from to the leaf of target in to (held
// parents) without replacing the target, then makes both parents durable.
Error renameDeletionFile(const fs::Dir& from, const std::string& source, const fs::Dir& to,
                         const std::string& target);

}  // namespace qb::gamehost::deletion
