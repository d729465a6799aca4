/*
 * Keeps the one storage root row and moves it between READY, MIGRATING and CLEANUP_REQUIRED.
 * EnsureStorageRootState() has to seed the row before a transition can succeed. Each transition
 * supplies only a function that derives the next state from the current one;
 * updateStorageRootRow() runs the transaction, compares the revision, validates the result and
 * writes it. Because only the commit raises the revision, several steps can share one revision,
 * and the state check inside each step is what keeps them in order.
 */
#include "gamehost/nodestate/node/storage_root_state.h"

#include <functional>
#include <limits>
#include <optional>

#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/command/identifiers.h"
#include "gamehost/nodestate/runtime/paths.h"
#include "gamehost/nodestate/node/node_internal.h"

namespace qb::gamehost {
namespace {

// readState() picks these columns by position, so a change to the list or its order must be made
// there too.
constexpr std::string_view kSelect =
    "SELECT root_id, revision, canonical_root, root_identity, state, migrating_root, migrating_identity, "
    "pending_old_root, pending_old_identity, updated_at_unix_ms FROM storage_root_state WHERE singleton = 1";

// Gives ErrRecordNotFound when the row is absent and ErrJournalCorrupt when it is present but
// unusable; callers rely on the difference.
Result<StorageRootState> readState(RuntimeStatement& db) {
  auto st = QB_TRY(db.Query(kSelect));
  auto step = st.Step();
  if (!step) return Fail(Wrap(step.error(), "read storage root state: %w"));
  if (!*step) return Fail(ErrRecordNotFound);
  StorageRootState state;
  auto text = [&](int i) { return internal::textOrEmpty(st, i); };
  auto revision = st.Column<std::int64_t>(1);
  auto updated = st.Column<std::int64_t>(9);
  // The sign is checked before the cast to unsigned, where -1 would become 18446744073709551615.
  if (!revision || !updated || *revision <= 0) return Fail(ErrJournalCorrupt);
  state.Revision = static_cast<std::uint64_t>(*revision);
  state.UpdatedAt = FromUnixMilli(*updated);
  // Pairs each text column's position in kSelect with its field. Positions 1 and 9 are left out
  // because they are the two integers read above.
  for (auto [index, field] :
       {std::pair{0, &state.RootID}, std::pair{2, &state.Path}, std::pair{3, &state.Identity},
        std::pair{4, &state.State}, std::pair{5, &state.MigratingPath}, std::pair{6, &state.MigratingIdentity},
        std::pair{7, &state.PendingOldPath}, std::pair{8, &state.PendingOldIdentity}}) {
    auto value = text(index);
    if (!value) return Fail(ErrJournalCorrupt);
    *field = *value;
  }
  // A row edited or damaged behind the journal's back is not passed on.
  if (ValidateStorageRootState(state)) return Fail(ErrJournalCorrupt);
  return state;
}

// An unused migrating or pending field is stored as NULL and read back as an empty string, which
// is how the rest of the code recognises that it is not set.
std::optional<std::string> nullable(const std::string& value) {
  if (value.empty()) return std::nullopt;
  return value;
}

// Both bounds are inclusive: 1 and 256 bytes pass, 0 and 257 do not.
bool validIdentity(const std::string& identity) { return !identity.empty() && identity.size() <= 256; }

// One guarded transition: the row is read inside the transaction, must carry
// the expected revision, and next (from the current row) must give a state
// that validates; the zero state means the step is refused.
using Transition = std::function<StorageRootState(const StorageRootState&)>;
Result<StorageRootState> updateStorageRootRow(Journal& journal, const Context& ctx, std::uint64_t expected,
                                              const Transition& next) {
  // Lives outside the transaction because the callback can return only an Error. It is filled
  // after the update has succeeded, and is not returned if the transaction itself then fails.
  Result<StorageRootState> out = StorageRootState{};
  Error err = journal.Transact(ctx, [&](sqlite::Tx& tx) -> Error {
    auto current = readState(tx.Conn());
    // A caller that expects some revision of a row that does not exist is treated like one holding
    // an outdated revision.
    if (!current) return Is(current.error(), ErrRecordNotFound) ? ErrStaleRevision : current.error();
    if (current->Revision != expected) return ErrStaleRevision;
    StorageRootState n = next(*current);
    // Revision 0 can stand for a refusal because a valid state starts at revision 1.
    if (n.Revision == 0) return ErrStaleRevision;
    // Stamped here for all transitions, which merely copy the former time. The value is cut to
    // what the row can store, so the returned state equals a later load.
    n.UpdatedAt = internal::storedMilli(journal.Clock().Now());
    // The arguments passed their own checks earlier, so a failure here means that they do not fit
    // the current row. Marking /srv/qb as the candidate while it is the current root ends here.
    if (ValidateStorageRootState(n)) return ErrStaleRevision;
    // The WHERE clause takes the expected revision, not n.Revision, which a commit has already
    // raised by one.
    if (Error e = tx.Exec("UPDATE storage_root_state SET root_id=?, revision=?, canonical_root=?, root_identity=?, "
                          "state=?, migrating_root=?, migrating_identity=?, pending_old_root=?, "
                          "pending_old_identity=?, updated_at_unix_ms=? WHERE singleton=1 AND revision=?",
                          n.RootID, static_cast<std::int64_t>(n.Revision), n.Path, n.Identity, n.State,
                          nullable(n.MigratingPath), nullable(n.MigratingIdentity), nullable(n.PendingOldPath),
                          nullable(n.PendingOldIdentity), UnixMilli(n.UpdatedAt), static_cast<std::int64_t>(expected));
        e) {
      return Wrap(e, "update storage root state: %w");
    }
    out = std::move(n);
    return {};
  });
  if (err) {
    // These two are handed back unwrapped so that callers can compare them directly; other errors
    // gain a context prefix.
    if (Is(err, ErrStaleRevision) || Is(err, ErrJournalCorrupt)) return Fail(err);
    return Fail(Wrap(err, "storage root transition: %w"));
  }
  return out;
}

}  // namespace

Error ValidateStorageRootState(const StorageRootState& s) {
  // The upper limit is that of the signed 64-bit value the revision is cast to when stored;
  // anything larger would turn negative.
  if (!StableIdentifier(s.RootID) || s.Revision < 1 ||
      s.Revision > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return Errorf("%w: storage root identity is invalid", ErrInvalidCommand);
  }
  if (!runtime::CanonicalAbsolute(s.Path) || !validIdentity(s.Identity)) {
    return Errorf("%w: storage root canonical path or identity is invalid", ErrInvalidCommand);
  }
  // READY may carry a pending old root, as it does between a commit and its clean-up. That root
  // must differ from the current path, or the clean-up would be aimed at the live data.
  if (s.State == StorageRootReady) {
    if (!s.MigratingPath.empty() || !s.MigratingIdentity.empty() ||
        (!s.PendingOldPath.empty() && s.PendingOldPath == s.Path)) {
      return Errorf("%w: ready storage root must not carry migration or self cleanup", ErrInvalidCommand);
    }
  } else if (s.State == StorageRootMigrating) {
    if (!runtime::CanonicalAbsolute(s.MigratingPath) || s.MigratingIdentity.empty() || s.MigratingPath == s.Path) {
      return Errorf("%w: migrating storage root requires a distinct verified candidate", ErrInvalidCommand);
    }
  } else if (s.State == StorageRootCleanupRequired) {
    // A clean-up can be tried again only if the row still names the old root, and no candidate
    // path may be set meanwhile.
    if (!runtime::CanonicalAbsolute(s.PendingOldPath) || s.PendingOldIdentity.empty() || !s.MigratingPath.empty()) {
      return Errorf("%w: cleanup-required storage root requires a pending old root", ErrInvalidCommand);
    }
  } else {
    // The comparison is exact, so an empty state or "ready" in lower case ends up here.
    return Errorf("%w: storage root state is not closed", ErrInvalidCommand);
  }
  return {};
}

Result<StorageRootState> EnsureStorageRootState(Journal& journal, const Context& ctx, const StorageRootState& seed) {
  // Takes four fields of the seed and drops the others, so that a seed cannot bring in a migration
  // or a pending root.
  StorageRootState ready;
  ready.RootID = seed.RootID;
  ready.Revision = seed.Revision;
  ready.Path = seed.Path;
  ready.Identity = seed.Identity;
  ready.State = std::string(StorageRootReady);
  ready.UpdatedAt = internal::storedMilli(journal.Clock().Now());
  QB_CHECK(ValidateStorageRootState(ready));
  return journal.Transact(ctx, [&](sqlite::Tx& tx) -> Result<StorageRootState> {
    auto stored = readState(tx.Conn());
    if (stored) return stored;
    // A corrupt row or a failed read is returned as it is; only a row that is truly absent may be
    // seeded.
    if (!Is(stored.error(), ErrRecordNotFound)) return stored;
    if (Error err = tx.Exec("INSERT INTO storage_root_state(singleton, root_id, revision, canonical_root, "
                            "root_identity, state, updated_at_unix_ms) VALUES(1, ?, ?, ?, ?, 'READY', ?) "
                            "ON CONFLICT(singleton) DO NOTHING",
                            ready.RootID, static_cast<std::int64_t>(ready.Revision), ready.Path, ready.Identity,
                            UnixMilli(ready.UpdatedAt));
        err) {
      return Fail(Wrap(err, "seed storage root state: %w"));
    }
    // Read back instead of returning ready, because the insert does nothing if a row is already
    // there, and the caller must get the stored one.
    return readState(tx.Conn());
  });
}

// An absent row is ErrRecordNotFound here, whereas the transitions report it as ErrStaleRevision.
Result<StorageRootState> LoadStorageRootState(Journal& journal, const Context& ctx) {
  return journal.With(ctx, [](RuntimeStatement& db) { return readState(db); });
}

Result<StorageRootState> MarkStorageRootMigrating(Journal& journal, const Context& ctx, std::uint64_t expected,
                                                  const std::string& path, const std::string& identity) {
  // Checked before the transaction so that a malformed argument gives ErrInvalidCommand and not
  // ErrStaleRevision.
  if (!runtime::CanonicalAbsolute(path) || !validIdentity(identity)) {
    return Fail(Errorf("%w: storage root candidate is not verified", ErrInvalidCommand));
  }
  return updateStorageRootRow(journal, ctx, expected, [&](const StorageRootState& c) {
    // Marking leaves the revision alone, so a second mark with the same revision is stopped only
    // by this check. CLEANUP_REQUIRED is refused as well: the old root has to be dealt with first.
    if (c.State != StorageRootReady) return StorageRootState{};
    StorageRootState n = c;
    n.State = std::string(StorageRootMigrating);
    n.MigratingPath = path;
    n.MigratingIdentity = identity;
    return n;
  });
}

Result<StorageRootState> CommitStorageRootSwitch(Journal& journal, const Context& ctx, std::uint64_t expected,
                                                 const std::string& path, const std::string& identity) {
  if (!runtime::CanonicalAbsolute(path) || !validIdentity(identity)) {
    return Fail(Errorf("%w: new storage root is not verified", ErrInvalidCommand));
  }
  return updateStorageRootRow(journal, ctx, expected, [&](const StorageRootState& c) {
    // Only the path has to match the marked candidate; the identity recorded is the one passed
    // now.
    if (c.State != StorageRootMigrating || c.MigratingPath != path) return StorageRootState{};
    StorageRootState n = c;
    n.PendingOldPath = c.Path;
    n.PendingOldIdentity = c.Identity;
    n.Path = path;
    n.Identity = identity;
    // A root at /srv/qb with revision 1 that was marked for /mnt/new becomes /mnt/new at revision
    // 2, with /srv/qb pending. Later steps must pass 2, since 1 no longer matches.
    n.Revision = c.Revision + 1;
    n.State = std::string(StorageRootReady);
    n.MigratingPath.clear();
    n.MigratingIdentity.clear();
    return n;
  });
}

Result<StorageRootState> ResetStorageRootMigration(Journal& journal, const Context& ctx, std::uint64_t expected) {
  return updateStorageRootRow(journal, ctx, expected, [](const StorageRootState& c) {
    if (c.State != StorageRootMigrating) return StorageRootState{};
    StorageRootState n = c;
    n.State = std::string(StorageRootReady);
    // READY does not validate while a candidate is set, so both fields must go together with the
    // state change.
    n.MigratingPath.clear();
    n.MigratingIdentity.clear();
    return n;
  });
}

Result<StorageRootState> FinishStorageRootCleanup(Journal& journal, const Context& ctx, std::uint64_t expected,
                                                  bool cleanup_failed) {
  return updateStorageRootRow(journal, ctx, expected, [&](const StorageRootState& c) {
    // Accepts READY with a pending root, the first attempt after a commit, and CLEANUP_REQUIRED, a
    // later attempt. A failure can thus be recorded repeatedly, but after a success nothing is
    // pending and another call is refused.
    if (c.State == StorageRootMigrating || c.PendingOldPath.empty()) return StorageRootState{};
    StorageRootState n = c;
    if (cleanup_failed) {
      n.State = std::string(StorageRootCleanupRequired);
    } else {
      n.State = std::string(StorageRootReady);
      n.PendingOldPath.clear();
      n.PendingOldIdentity.clear();
    }
    return n;
  });
}

Result<StorageRootState> RecordStorageRootFound(Journal& journal, const Context& ctx, std::uint64_t expected,
                                                const std::string& path, const std::string& identity) {
  if (!runtime::CanonicalAbsolute(path) || !validIdentity(identity)) {
    return Fail(Errorf("%w: found storage root is not verified", ErrInvalidCommand));
  }
  return updateStorageRootRow(journal, ctx, expected, [&](const StorageRootState& c) {
    // A commit always raises the revision, so a row still at 1 has never been switched to another
    // root.
    if (c.Revision != 1 || c.State != StorageRootReady || !c.PendingOldPath.empty()) return StorageRootState{};
    StorageRootState n = c;
    // The revision stays at 1, so the root can be recorded again if it is later found at yet
    // another place.
    n.Path = path;
    n.Identity = identity;
    return n;
  });
}

}  // namespace qb::gamehost
