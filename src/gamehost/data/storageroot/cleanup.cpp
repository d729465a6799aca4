/*
 * Removes what a storage-root migration leaves on disk and settles the stored state after an
 * interruption. Each removal first ties an open directory handle to the recorded identity, then
 * deletes a fixed set of names below that handle, leaving other content alone. The path variants
 * open the folder themselves and treat a missing one as done; the held variants recheck a handle
 * the caller already has. Recovery chooses between discarding a candidate and cleaning an old root
 * from the fields of the row.
 */
#include "gamehost/data/storageroot/cleanup.h"

#include <optional>

#include "base/fs/fs.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/node/local_directory_platform.h"
#include "gamehost/data/storageroot/relocation.h"

namespace qb::gamehost::storageroot {
namespace {

// Removes the names below an opened directory, each tree by handle, then
// makes the removals durable.
Error removeNames(const fs::Dir& dir, const std::vector<std::string>& names,
                  const std::function<Error(const std::string&, const Error&)>& wrap) {
  // The first failure returns before Sync, so names removed earlier in the loop are gone but not
  // yet made durable. MustParse is meant for the fixed names passed here, not for names from
  // outside.
  for (const std::string& name : names) {
    if (Error err = dir.RemoveAll(fs::RelPath::MustParse(name)); err) return wrap(name, err);
  }
  return dir.Sync();
}

// The recorded folder, opened for a clean-up; nothing when it is gone.
Result<std::optional<fs::Dir>> openRecordedFolder(const RootIdentityFunc& identity, const std::string& path,
                                                  const std::string& recorded) {
  if (!identity || recorded.empty()) {
    return Fail(Error::New("storage root cleanup requires a platform and a recorded identity"));
  }
  // The identity is compared on the handle itself; a second look-up of the
  // path would ask a folder that another account may have swapped meanwhile.
  Result<fs::Dir> dir = OpenRecordedDirectorySettled(path, recorded);
  if (!dir) {
    // Only a missing folder becomes the empty result. A mismatch or any other failure stays an
    // error, so a replaced folder is not reported as cleaned.
    if (Is(dir.error(), fs::ErrNotFound)) return std::optional<fs::Dir>();
    return Fail(dir.error());
  }
  return std::optional<fs::Dir>(std::move(*dir));
}

// The held folder is still the one recorded.
Error requireRecorded(const fs::Dir& dir, const std::string& recorded) {
  if (!dir.valid() || recorded.empty()) return Errorf("%w: no held folder or recorded identity", ErrUnsafeStorageRoot);
  Result<std::string> current = DirectoryIdentityOf(dir);
  // An identity that cannot be read is treated like a different one: without proof of a match
  // nothing may be deleted.
  if (!current || !SameDirectoryIdentity(recorded, *current)) {
    return Errorf("%w: %q is not the directory recorded", ErrUnsafeStorageRoot, dir.name());
  }
  return {};
}

Error discardIn(const fs::Dir& dir) {
  std::vector<std::string> names{std::string(kMigrationStaging)};
  for (std::string& name : StorageRootManagedTopLevels()) names.push_back(std::move(name));
  return removeNames(dir, names, [](const std::string& name, const Error& err) {
    return Errorf("discard migration residue %s: %w", name, err);
  });
}

Error cleanIn(const fs::Dir& dir) {
  // A failure here returns before staging is touched. Since removeNames syncs at its end, the
  // managed removals are durable before the staging removal begins.
  QB_CHECK(removeNames(dir, StorageRootManagedTopLevels(), [](const std::string& name, const Error& err) {
    return Errorf("clean old managed subtree %s: %w", name, err);
  }));
  return removeNames(dir, {"staging"}, [](const std::string&, const Error& err) {
    return Wrap(err, "clean old staging subtree: %w");
  });
}

}  // namespace

Error discardMigrationResidue(const RootIdentityFunc& identity, const std::string& candidate,
                              const std::string& candidate_identity) {
  // No candidate means nothing to discard, so this succeeds before an identity is demanded.
  if (candidate.empty()) return {};
  auto dir = openRecordedFolder(identity, candidate, candidate_identity);
  if (!dir) return Wrap(dir.error(), "storage root candidate is not the verified directory: %w");
  if (!*dir) return {};
  return discardIn(**dir);
}

Error discardHeldMigrationResidue(const fs::Dir& candidate, const std::string& candidate_identity) {
  if (Error err = requireRecorded(candidate, candidate_identity)) {
    return Wrap(err, "storage root candidate is not the verified directory: %w");
  }
  return discardIn(candidate);
}

Error cleanupHeldStorageRoot(const Context& ctx, const fs::Dir& old_root, const std::string& old_identity) {
  // Cancellation is checked once, before any deletion; a removal under way is not interrupted by
  // it.
  QB_CHECK(ctx.Err());
  if (Error err = requireRecorded(old_root, old_identity)) {
    return Wrap(err, "old storage root is not the verified directory: %w");
  }
  return cleanIn(old_root);
}

Error cleanupOldStorageRoot(const Context& ctx, const RootIdentityFunc& identity, const std::string& old_path,
                            const std::string& old_identity) {
  // Unlike the discard of a candidate, an empty path is an error here, because the caller claims
  // that an old root was recorded.
  if (!identity || old_path.empty() || old_identity.empty()) {
    return Error::New("storage root cleanup requires a platform and a recorded old root");
  }
  QB_CHECK(ctx.Err());
  auto dir = openRecordedFolder(identity, old_path, old_identity);
  if (!dir) return Wrap(dir.error(), "old storage root is not the verified directory: %w");
  if (!*dir) return {};
  return cleanIn(**dir);
}

Result<StorageRootState> RecoverStorageRootState(const Context& ctx, Journal& journal,
                                                 const RootIdentityFunc& identity, const StorageRootState& row) {
  // A migrating row is handled first, even if it also names a pending old root.
  if (row.State == StorageRootMigrating) {
    // What stays behind when the discard fails is residue only, which a
    // later migration to the same candidate accepts.
    (void)discardMigrationResidue(identity, row.MigratingPath, row.MigratingIdentity);
    return ResetStorageRootMigration(journal, ctx, row.Revision);
  }
  if (!row.PendingOldPath.empty()) {
    Error cleanup = cleanupOldStorageRoot(ctx, identity, row.PendingOldPath, row.PendingOldIdentity);
    // The clean-up error is not returned; it is passed on as true for failed, so a cancelled
    // context or an identity mismatch also reaches the journal as a failed clean-up. The row's
    // revision tells the journal which version the outcome belongs to.
    return FinishStorageRootCleanup(journal, ctx, row.Revision, static_cast<bool>(cleanup));
  }
  return row;
}

}  // namespace qb::gamehost::storageroot
