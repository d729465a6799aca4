// What a storage-root migration leaves behind and how it is removed: the
// residue of an attempt that never switched (inside the candidate), the old
// managed trees after a switch, and the start-up repair of a state row that
// a crash or a failed clean-up left MIGRATING or with an old root pending.
#pragma once

#include <functional>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/node/storage_root_state.h"

namespace qb::gamehost::storageroot {

// The identity text of the directory at a path (the same text for the same
// directory in every process, another for any other directory, one
// recreated at the same path included).
using RootIdentityFunc = std::function<Result<std::string>(const std::string& path)>;

// Both clean-ups below reach their folder the same way: from "/" by handle,
// no link followed anywhere on the path, the folder's identity compared with
// the one recorded when it was chosen (by its handle and by the platform),
// and every tree removed below that handle. A folder that is gone needs
// nothing; one reached through a link, or another folder now at the path,
// is refused and nothing is removed.

// Removes ".qb-migration" and the four managed trees inside the candidate
// recorded with candidate_identity, each with everything below it and
// without following a link; missing names count as removed. The candidate
// itself stays. Nothing for an empty path.
Error discardMigrationResidue(const RootIdentityFunc& identity, const std::string& candidate,
                              const std::string& candidate_identity);

// The same two removals through a handle the migration held from its checks
// on: the folder's identity is read from the handle and must be the one
// recorded; no path is looked up.
Error discardHeldMigrationResidue(const fs::Dir& candidate, const std::string& candidate_identity);
Error cleanupHeldStorageRoot(const Context& ctx, const fs::Dir& old_root, const std::string& old_identity);

// Removes the four managed trees and "staging" of the old root, but only
// when the old root is still a real directory with the recorded identity; a
// root that is gone needs nothing. Everything else in the old root stays.
Error cleanupOldStorageRoot(const Context& ctx, const RootIdentityFunc& identity, const std::string& old_path,
                            const std::string& old_identity);

// The start-up repair: a MIGRATING row loses its residue and is reset; a row
// with a pending old root has it cleaned and is finished (CLEANUP_REQUIRED
// when the clean-up failed, so it is tried at every start); any other row
// is returned as it is without writing.
Result<StorageRootState> RecoverStorageRootState(const Context& ctx, Journal& journal,
                                                 const RootIdentityFunc& identity, const StorageRootState& row);

}  // namespace qb::gamehost::storageroot
