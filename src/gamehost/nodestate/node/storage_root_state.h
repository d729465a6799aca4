// The storage root state of the game host: the one row of the journal that
// names where the managed data of this node lives (path and file identity,
// at a revision that rises with every migration) and whether a migration is
// under way.
//
//   StorageRootState state = QB_TRY(EnsureStorageRootState(journal, ctx, seed));
//   state = QB_TRY(MarkStorageRootMigrating(journal, ctx, state.Revision, path, identity));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "gamehost/nodestate/journal/journal.h"

namespace qb::gamehost {

inline constexpr std::string_view StorageRootReady = "READY";
inline constexpr std::string_view StorageRootMigrating = "MIGRATING";
inline constexpr std::string_view StorageRootCleanupRequired = "CLEANUP_REQUIRED";

struct StorageRootState {
  std::string RootID;
  std::uint64_t Revision = 0;
  std::string Path;
  std::string Identity;
  std::string State;  // READY, MIGRATING or CLEANUP_REQUIRED
  std::string MigratingPath;
  std::string MigratingIdentity;
  std::string PendingOldPath;
  std::string PendingOldIdentity;
  Time UpdatedAt{};
  friend bool operator==(const StorageRootState&, const StorageRootState&) = default;
};

// Nothing, or the first rule the state breaks, wrapping ErrInvalidCommand:
// a stable root identifier with a revision of at least 1, a canonical
// absolute path with an identity of 1 to 256 bytes, and the migration and
// pending fields that its state allows.
Error ValidateStorageRootState(const StorageRootState& state);

// Inserts seed (as READY, stamped with the journal clock) only when no state
// exists, and returns the stored state: an existing row always wins. A seed
// that fails validation is refused even when a row exists; a stored row that
// fails it is ErrJournalCorrupt.
Result<StorageRootState> EnsureStorageRootState(Journal& journal, const Context& ctx, const StorageRootState& seed);

// The stored state; ErrRecordNotFound when there is none.
Result<StorageRootState> LoadStorageRootState(Journal& journal, const Context& ctx);

// The four guarded transitions. Each is one transaction that reads the row,
// requires its revision to be the expected one and its state to allow the
// step, and writes the next state; anything else is ErrStaleRevision and
// leaves the row as it was. Only the commit advances the revision.
//
// READY -> MIGRATING towards a candidate (canonical, 1 to 256-byte identity,
// not the current root).
Result<StorageRootState> MarkStorageRootMigrating(Journal& journal, const Context& ctx, std::uint64_t expected,
                                                  const std::string& path, const std::string& identity);
// MIGRATING -> READY at the candidate (the path must be the candidate's),
// revision + 1, the former root pending clean-up.
Result<StorageRootState> CommitStorageRootSwitch(Journal& journal, const Context& ctx, std::uint64_t expected,
                                                 const std::string& path, const std::string& identity);
// MIGRATING -> READY at the same root; a pending old root stays.
Result<StorageRootState> ResetStorageRootMigration(Journal& journal, const Context& ctx, std::uint64_t expected);
// With a pending old root outside MIGRATING: READY without it, or, when the
// clean-up failed, CLEANUP_REQUIRED keeping it.
Result<StorageRootState> FinishStorageRootCleanup(Journal& journal, const Context& ctx, std::uint64_t expected,
                                                  bool cleanup_failed);

// The storage root that was never moved (revision 1, READY, nothing pending:
// the data root's own folder) found again at path with identity, after the
// data root was restored, moved or copied: READY at the same revision with
// the new path and identity. Anything else is ErrStaleRevision.
Result<StorageRootState> RecordStorageRootFound(Journal& journal, const Context& ctx, std::uint64_t expected,
                                                const std::string& path, const std::string& identity);

}  // namespace qb::gamehost
