// The inventory of the managed file port: every file below a directory of
// the install, walked by handles under the rules of every other managed
// access.
#include <set>

#include "modmanager/domain/errors.h"
#include "modmanager/executor/file_errors.h"
#include "modmanager/executor/managed_files.h"
#include "modmanager/managedpaths/paths.h"
#include "platform/directory_chain.h"

namespace qb::modmanager::executor {

namespace {

constexpr std::size_t kMaxInventoryLimit = 100000;

Error conflict() { return domain::CodeFileConflict.AsError(); }

}  // namespace

Result<managedEntry> openManagedEntry(int dirfd, std::string_view name) {
  auto opened = platform::OpenEntry(dirfd, name);
  if (!opened) {
    if (Is(opened.error(), platform::ErrEntryChanged)) return Fail(conflict());
    return Fail(opened.error());
  }
  // A link, device, FIFO or socket: refused without being opened.
  if (opened->fd < 0) return Fail(fileConflict("reparse_point"));
  managedEntry out;
  out.file = managedFile(opened->fd);
  out.directory = opened->status.kind == platform::HandleKind::Directory;
  return out;
}

Error walkInventory(const Context& ctx, int fd, const ports::ManagedPath& target, bool directory,
                    std::int64_t& remaining, const inventoryOpen& open, std::vector<ports::ManagedPath>& result) {
  QB_CHECK(ctx.Err());
  if (remaining <= 0) return conflict();
  --remaining;
  if (!directory) {
    result.push_back(target);
    return {};
  }
  std::set<std::string> folded;
  return platform::ListNames(fd, [&](std::string_view name) -> Error {
    ports::ManagedPath child{target.Root, target.Relative.String() + "/" + std::string(name)};
    // A listed name that is no valid managed path is a conflict of the
    // tree, not bad input of the caller.
    if (managedpaths::ValidatePath(child) || !folded.insert(managedpaths::foldPath(name)).second || remaining <= 0)
      return conflict();
    managedEntry entry = QB_TRY(open(fd, name, child));
    Error walked = walkInventory(ctx, entry.file.fd(), child, entry.directory, remaining, open, result);
    return Join(walked, entry.file.close());
  });
}

Result<std::vector<ports::ManagedPath>> ManagedFiles::Inventory(const Context& ctx, const ports::ManagedPath& scope,
                                                               std::size_t limit) {
  if (scope.Root != ports::RootInstall || limit < 1 || limit > kMaxInventoryLimit) {
    return Fail(modFileError(domain::CodeInvalidInput.AsError()));
  }
  auto chain = parent(ctx, scope, false);
  if (!chain) {
    if (modFileNotFound(chain.error())) return std::vector<ports::ManagedPath>{};
    return Fail(modFileError(chain.error()));
  }
  if (!chain->present) return std::vector<ports::ManagedPath>{};
  if (overlapsMutable(scope)) return Fail(modFileError(conflict()));
  const std::uint64_t device = chain->root.device;
  // Every object is on the root's file system, outside the game's own
  // paths, and passes the read-only inspection.
  auto accept = [&](managedEntry& entry, const ports::ManagedPath& path) -> Error {
    managedObjectInfo info = managedObject(entry.file.fd(), entry.directory);
    if (info.err) return info.err;
    if (info.status.device != device) return conflict();
    return acl_.checkReadOnly(entry.file.fd(), path.Root, entry.directory);
  };
  auto scopeEntry = openManagedEntry(chain->directory(), chain->leaf);
  if (!scopeEntry) return Fail(modFileError(scopeEntry.error()));
  if (Error err = accept(*scopeEntry, scope)) return Fail(modFileError(Join(err, scopeEntry->file.close())));
  inventoryOpen open = [&](int dirfd, std::string_view name, const ports::ManagedPath& path) -> Result<managedEntry> {
    if (overlapsMutable(path)) return Fail(conflict());
    managedEntry entry = QB_TRY(openManagedEntry(dirfd, name));
    QB_CHECK(accept(entry, path));
    return entry;
  };
  std::vector<ports::ManagedPath> result;
  std::int64_t remaining = static_cast<std::int64_t>(limit);
  Error err = walkInventory(ctx, scopeEntry->file.fd(), scope, scopeEntry->directory, remaining, open, result);
  if (!err) err = chain->check(ctx);
  err = Join(err, scopeEntry->file.close());
  if (err) return Fail(modFileError(err));
  return result;
}

}  // namespace qb::modmanager::executor
