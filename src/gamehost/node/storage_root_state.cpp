/*
 * Keeps the record of where the storage root lies and which state it is in, as a single journal
 * row. EnsureStorageRootState writes that row from a seed once and afterwards returns what is
 * stored, LoadStorageRootState only reads it, and RecoverStorageRootState lets the caller go on
 * only with a ready root. Reads go through readState, which turns a row that breaks its rules into
 * ErrJournalCorrupt.
 */
#include "gamehost/node/storage_root_state.h"

#include "gamehost/command/errors.h"
#include "gamehost/node/node_internal.h"

namespace qb::gamehost {
namespace {

// readState fetches these columns by position, 0 to 9, so a change of order here must be made
// there too.
constexpr std::string_view kSelect =
    "SELECT root_id, revision, canonical_root, root_identity, state, migrating_root, migrating_identity, "
    "pending_old_root, pending_old_identity, updated_at_unix_ms FROM storage_root_state WHERE singleton = 1";

Result<StorageRootState> readState(RuntimeStatement& db) {
  auto st = QB_TRY(db.Query(kSelect));
  if (!QB_TRY(st.Step())) return Fail(sqlite::ErrNoRows);
  StorageRootState state;
  auto corrupt = [](const Error&) { return Fail(ErrJournalCorrupt); };
  auto text = [&](int i) { return detail::textOrEmpty(st, i); };
  auto rootID = text(0);
  auto path = text(2);
  auto identity = text(3);
  auto stateText = text(4);
  if (!rootID || !path || !identity || !stateText) return corrupt(Error());
  state.RootID = *rootID;
  state.Path = *path;
  state.Identity = *identity;
  state.State = *stateText;
  auto revision = st.Column<std::int64_t>(1);
  auto updated = st.Column<std::int64_t>(9);
  // Checked while still signed: a stored -1 cast to unsigned would become 18446744073709551615 and
  // look like a valid revision.
  if (!revision || !updated || *revision <= 0) return corrupt(Error());
  state.Revision = static_cast<std::uint64_t>(*revision);
  state.UpdatedAt = FromUnixMilli(*updated);
  // The insert below does not set these four, so unlike the id, path and identity they may be
  // empty.
  for (auto [index, field] : {std::pair{5, &state.MigratingPath}, std::pair{6, &state.MigratingIdentity},
                              std::pair{7, &state.PendingOldPath}, std::pair{8, &state.PendingOldIdentity}}) {
    auto value = text(index);
    if (!value) return corrupt(Error());
    *field = *value;
  }
  if (state.RootID.empty() || state.Path.empty() || state.Identity.empty() ||
      (state.State != StorageRootReady && state.State != StorageRootMigrating &&
       state.State != StorageRootCleanupRequired)) {
    return Fail(ErrJournalCorrupt);
  }
  return state;
}

}  // namespace

Result<StorageRootState> EnsureStorageRootState(Journal& journal, const Context& ctx, const StorageRootState& seed) {
  if (seed.RootID.empty() || seed.Revision == 0 || seed.Path.empty() || seed.Identity.empty() ||
      seed.Identity.size() > 256) {
    return Fail(Errorf("%w: storage root state is invalid", ErrInvalidCommand));
  }
  return journal.Transact(ctx, [&](sqlite::Tx& tx) -> Result<StorageRootState> {
    auto stored = readState(tx.Conn());
    // A stored row wins and the seed is ignored, even if its path or identity differs, so a caller
    // that needs them to agree has to compare. Only a missing row leads on to the insert; a
    // corrupt one is returned as an error, not overwritten.
    if (stored) return stored;
    if (!Is(stored.error(), sqlite::ErrNoRows)) return stored;
    // The seed's own State and UpdatedAt are not used: a new row starts as READY at the journal
    // clock's time.
    QB_CHECK(tx.Exec("INSERT INTO storage_root_state(singleton, root_id, revision, canonical_root, root_identity, "
                     "state, updated_at_unix_ms) VALUES(1, ?, ?, ?, ?, 'READY', ?)",
                     seed.RootID, static_cast<std::int64_t>(seed.Revision), seed.Path, seed.Identity,
                     UnixMilli(journal.Clock().Now())));
    return readState(tx.Conn());
  });
}

Result<StorageRootState> LoadStorageRootState(Journal& journal, const Context& ctx) {
  return journal.With(ctx, [](RuntimeStatement& db) { return readState(db); });
}

Result<StorageRootState> RecoverStorageRootState(Journal&, const Context& ctx, const StorageRootState& state) {
  QB_CHECK(ctx.Err());
  if (state.State == StorageRootReady) return state;
  return Fail(Errorf("%w: state %s", ErrStorageRootRecoveryUnavailable, state.State));
}

}  // namespace qb::gamehost
