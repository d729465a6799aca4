#include "gamehost/storageroot/cleanup.h"

#include "base/fs/fs.h"
#include "gamehost/node/local_directory_platform.h"
#include "gamehost/storageroot/relocation.h"

namespace qb::gamehost::storageroot {
namespace {

// Removes the names below an opened directory, each tree by handle, then
// makes the removals durable.
Error removeNames(const fs::Dir& dir, const std::vector<std::string>& names,
                  const std::function<Error(const std::string&, const Error&)>& wrap) {
  for (const std::string& name : names) {
    if (Error err = dir.RemoveAll(fs::RelPath::MustParse(name)); err) return wrap(name, err);
  }
  return dir.Sync();
}

}  // namespace

Error discardMigrationResidue(const std::string& candidate) {
  if (candidate.empty()) return {};
  auto dir = fs::Dir::Open(candidate);
  if (!dir) {
    if (Is(dir.error(), fs::ErrNotFound)) return {};
    return dir.error();
  }
  std::vector<std::string> names{std::string(kMigrationStaging)};
  for (std::string& name : StorageRootManagedTopLevels()) names.push_back(std::move(name));
  return removeNames(*dir, names, [](const std::string&, const Error& err) { return err; });
}

Error cleanupOldStorageRoot(const Context& ctx, const RootIdentityFunc& identity, const std::string& old_path,
                            const std::string& old_identity) {
  if (!identity || old_path.empty() || old_identity.empty()) {
    return Error::New("storage root cleanup requires a platform and a recorded old root");
  }
  QB_CHECK(ctx.Err());
  // Opened without following a link at the end: what is removed below is
  // removed through this handle, whatever the path names afterwards.
  auto dir = fs::Dir::Open(old_path);
  if (!dir) {
    if (Is(dir.error(), fs::ErrNotFound)) return {};
    return Wrap(dir.error(), "old storage root is not a verified directory: %w");
  }
  auto info = dir->Info();
  if (!info || info->type != fs::FileType::Directory) {
    return Error::New("old storage root is not a verified directory");
  }
  auto named = identity(old_path);
  if (!named || *named != old_identity || DirectoryIdentityText(*info) != old_identity) {
    return Error::New("old storage root identity drifted before cleanup");
  }
  QB_CHECK(removeNames(*dir, StorageRootManagedTopLevels(), [](const std::string& name, const Error& err) {
    return Errorf("clean old managed subtree %s: %w", name, err);
  }));
  return removeNames(*dir, {"staging"}, [](const std::string&, const Error& err) {
    return Wrap(err, "clean old staging subtree: %w");
  });
}

Result<StorageRootState> RecoverStorageRootState(const Context& ctx, Journal& journal,
                                                 const RootIdentityFunc& identity, const StorageRootState& row) {
  if (row.State == StorageRootMigrating) {
    // What stays behind when the discard fails is residue only, which a
    // later migration to the same candidate accepts.
    (void)discardMigrationResidue(row.MigratingPath);
    return ResetStorageRootMigration(journal, ctx, row.Revision);
  }
  if (!row.PendingOldPath.empty()) {
    Error cleanup = cleanupOldStorageRoot(ctx, identity, row.PendingOldPath, row.PendingOldIdentity);
    return FinishStorageRootCleanup(journal, ctx, row.Revision, static_cast<bool>(cleanup));
  }
  return row;
}

}  // namespace qb::gamehost::storageroot
