// The storage root state of the game host: the one row of the journal that
// names where the managed data of this node lives (path and file identity,
// at a revision that rises with every migration) and whether a migration is
// under way.
//
//   StorageRootState state = QB_TRY(EnsureStorageRootState(journal, ctx, seed));
//   state = QB_TRY(RecoverStorageRootState(journal, ctx, state));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "gamehost/journal/journal.h"

namespace qb::gamehost {

inline constexpr std::string_view StorageRootReady = "READY";
inline constexpr std::string_view StorageRootMigrating = "MIGRATING";
inline constexpr std::string_view StorageRootCleanupRequired = "CLEANUP_REQUIRED";

inline const Error ErrStorageRootRecoveryUnavailable =
    Error::New("game host storage root migration cannot be recovered by this node");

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

// Inserts seed (as READY, stamped with the journal clock) only when no state
// exists, and returns the stored state. A seed without root identifier,
// revision, path or identity is ErrInvalidCommand; a stored row that breaks
// the state rules is ErrJournalCorrupt.
Result<StorageRootState> EnsureStorageRootState(Journal& journal, const Context& ctx, const StorageRootState& seed);

// The stored state; sqlite::ErrNoRows when there is none.
Result<StorageRootState> LoadStorageRootState(Journal& journal, const Context& ctx);

// The state to open the managed layout with after a restart. A READY state
// is used as it is. A migration that a restart interrupted (MIGRATING or
// CLEANUP_REQUIRED) needs the migration's own recovery, which this node does
// not carry yet: it is refused with ErrStorageRootRecoveryUnavailable rather
// than opened at a root whose data may be half moved.
Result<StorageRootState> RecoverStorageRootState(Journal& journal, const Context& ctx, const StorageRootState& state);

}  // namespace qb::gamehost
