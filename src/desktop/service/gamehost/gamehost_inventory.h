// The managed data inventory of the local game host: how much configuration,
// live saves, backups and retained data its storage root holds, as the
// summary the desktop application is shown (local host state, impact
// preflight), with one inventory line per counted item whose digest is the
// summary's revision and which the impact preflight's facts digest covers.
//
//   auto inventory = QB_TRY(lifecycleManagedSummary(ctx, layout, &journal, repositories));
//   state.ManagedDataSummary = inventory.Summary;
//
// Reads only; runs on its caller's thread and holds no lock.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "desktop/ipc/messages_storage.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/node/directory_layout.h"

namespace qb::gamehost::backup {
class RepositoryPlatform;
}

namespace qb::desktop::service {

// The top-level folders of the managed root the inventory walks, in order.
inline constexpr const char* kManagedInventoryTopLevels[] = {"backups", "instances", "repository", "retained"};
inline constexpr std::size_t kManagedInventoryMaximumEntries = 200000;

struct ManagedDataInventory {
  ipc::ManagedDataSummary Summary;
  // Sorted in byte order. A file: its path relative to the managed root,
  // ":", its modification time (RFC 3339, UTC), ":", its size in bytes. A
  // backup of the authorised repository: "backup:<ID>:<record revision>:<time>".
  std::vector<std::string> Lines;
};

// InventoryRevision of these lines: the first 8 bytes of SHA-256 over the
// lines joined by NUL bytes, big-endian, low 53 bits; 0 becomes 1.
std::uint64_t inventoryRevision(const std::vector<std::string>& lines);

// Walks the managed root's top-level folders without following links. A
// missing top-level folder is skipped; without a layout, on a link or a file
// that is neither regular nor a folder, or past maximumEntries visited paths,
// the summary fails with ErrUnsafeStorageRoot; a path the layout does not
// accept fails with its error. Under "instances" the "log" and "tmp" folders
// are not entered.
Result<ManagedDataInventory> localManagedDataSummary(const Context& ctx, const gamehost::DirectoryLayout* layout,
                                                     std::size_t maximumEntries = kManagedInventoryMaximumEntries);

// The walk, extended by the ready backups of the desktop's authorised backup
// repository (verified through the repository platform against its stored
// authorisation; any difference is ErrUnsafeStorageRoot) and the quarantined
// backups. Without an authorised repository it is the walk alone. The
// journal is required once a repository is authorised, the repository
// platform (the native adapter's) once one must be verified.
Result<ManagedDataInventory> lifecycleManagedSummary(const Context& ctx, const gamehost::DirectoryLayout* layout,
                                                     gamehost::Journal* journal,
                                                     gamehost::backup::RepositoryPlatform* repositories);

}  // namespace qb::desktop::service
