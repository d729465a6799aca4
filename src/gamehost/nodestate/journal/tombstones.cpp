/*
 * Applies batches of withdrawn sequences to the journal and ties revocations to running installs.
 * Both public entry points end in acceptSequenceTombstones, which walks a batch inside one
 * transaction and carries a running watermark from item to item; a null proof marks the plain
 * path, a non-null one the mod probe. TrackCreation and the batch code share the journal's
 * CreationRunRegistry and take its mutex before touching the database. That order makes an install
 * either see a stored revocation or be registered in time to be cancelled by it.
 */
#include "gamehost/nodestate/journal/tombstones.h"

#include <array>

#include "gamehost/nodestate/command/identifiers.h"

namespace qb::gamehost {

namespace {

// The largest signed 64-bit value. Sequences and revisions are unsigned in memory but are read
// back from SQLite as std::int64_t, so anything larger could not round-trip.
constexpr std::uint64_t kMaxSequence = 9223372036854775807ULL;
// Indexed directly by Reason, with an empty entry filling index 0. The texts are stored in the
// tombstone rows and compared on replay, so changing one makes existing rows mismatch.
constexpr std::array<std::string_view, 4> kReasonText = {"", "COMMAND_EXPIRED", "PERMISSION_REVOKED",
                                                         "CREATION_STOP_REQUESTED"};

bool isModType(CommandType t) { return IsModManagement(t); }

// The command rows of the host holding the tombstone's slot or identifier.
Result<std::vector<JournalRecord>> slotRecords(RuntimeStatement& db, std::string_view host_id,
                                               const CommandSequenceTombstone& t,
                                               const WorkshopEventDecoders& workshop) {
  // The OR can return two rows: one command in the slot and another that carries the identifier.
  // Callers therefore insist on exactly one row before they trust the match.
  return readJournalRecords(db, "WHERE host_id = ? AND (sequence = ? OR command_id = ?) ORDER BY sequence",
                            {sqlite::Param(host_id), sqlite::Param(t.Sequence), sqlite::Param(t.CommandID)},
                            workshop);
}

// Requiring the expected sequence for each position keeps a batch contiguous. The Reason range
// also keeps the later kReasonText lookup in bounds.
Error validItem(const CommandSequenceTombstone& t, std::uint64_t expected_sequence) {
  if (t.Sequence != expected_sequence || !StableIdentifier(t.CommandID) || t.DesiredRevision < 1 ||
      t.DesiredRevision > kMaxSequence || UnixMilli(t.TombstonedAt) < 1 || t.Reason < 1 || t.Reason > 3) {
    return ErrInvalidControlFrame;
  }
  return {};
}

}  // namespace

Error DispatchProof::Validate() const {
  if (!StableIdentifier(CommandID) || Sequence == 0 || Sequence > kMaxSequence || Disposition < 1 || Disposition > 2) {
    return ErrInvalidControlFrame;
  }
  return {};
}

// Returns false when neither the slot nor the identifier is in use, which tells the caller to
// store an ordinary tombstone. Returns true only for a single Install command that agrees in host,
// identifier, sequence and revision and lies at or below the watermark. Any other occupant is a
// contradiction and yields ErrJournalCorrupt.
Result<bool> reconcileAcceptedCreationStop(RuntimeStatement& db, std::string_view host_id,
                                           const CommandSequenceTombstone& tombstone, std::uint64_t watermark,
                                           const WorkshopEventDecoders& workshop) {
  auto rows = QB_TRY(slotRecords(db, host_id, tombstone, workshop));
  if (rows.empty()) return false;
  const Command& c = rows.front().Command;
  if (rows.size() == 1 && c.HostID == host_id && c.ID == tombstone.CommandID && c.Sequence == tombstone.Sequence &&
      c.Type == CommandType::Install && c.DesiredRevision == tombstone.DesiredRevision &&
      watermark >= c.Sequence) {
    return true;
  }
  return Fail(ErrJournalCorrupt);
}

Result<bool> reconcileAcceptedCreationRevocation(RuntimeStatement& db, std::string_view host_id,
                                                 std::uint64_t watermark, const CommandSequenceTombstone& tombstone,
                                                 const WorkshopEventDecoders& workshop) {
  if (!QB_TRY(reconcileAcceptedCreationStop(db, host_id, tombstone, watermark, workshop))) return false;
  const std::int64_t at = UnixMilli(tombstone.TombstonedAt);
  auto stored = db.QueryOne<std::int64_t>(
      "SELECT tombstoned_at_unix_ms FROM instance_creation_revocations WHERE command_id=?", tombstone.CommandID);
  // The first revocation inserts its time. A replay with the same time succeeds without writing,
  // while a different time for the same command is corruption.
  if (!stored) {
    if (!Is(stored.error(), ErrRecordNotFound)) return Fail(stored.error());
    QB_CHECK(db.Exec("INSERT INTO instance_creation_revocations(command_id,tombstoned_at_unix_ms) VALUES(?,?)",
                     tombstone.CommandID, at));
    return true;
  }
  if (*stored != at) return Fail(ErrJournalCorrupt);
  return true;
}

Error acceptSequenceTombstones(Journal& journal, const Context& ctx, std::string_view host_id, DispatchProof* proof,
                               const CommandSequenceTombstoneBatch& batch) {
  const auto& items = batch.Tombstones;
  // The bounds are checked before the subtraction, so the count cannot wrap: 11 to 13 needs
  // exactly 3 items, and 64 is the most one batch may hold.
  if (!StableIdentifier(host_id) || batch.FirstSequence == 0 || batch.LastSequence > kMaxSequence ||
      batch.LastSequence < batch.FirstSequence || items.empty() || items.size() > 64 ||
      items.size() != batch.LastSequence - batch.FirstSequence + 1) {
    return ErrInvalidControlFrame;
  }
  auto& registry = journal.Registry<CreationRunRegistry>();
  // Held from before the transaction until the runs are cancelled. If it were released after the
  // commit, or taken only then, TrackCreation could slip between the stored revocation and the
  // cancellation.
  sync::MutexLock lock(registry.mutex);
  std::vector<std::string> revoked;
  Error err = journal.Transact(ctx, [&](sqlite::Tx& tx) -> Error {
    RuntimeStatement& db = tx.Conn();
    // Makes sure the host has a row, so the read below finds one and the UPDATE at the end has
    // something to change.
    QB_CHECK(db.Exec("INSERT INTO host_watermarks(host_id) VALUES(?) ON CONFLICT(host_id) DO NOTHING", host_id));
    auto w = static_cast<std::uint64_t>(QB_TRY(
        db.QueryOne<std::int64_t>("SELECT last_accepted_sequence FROM host_watermarks WHERE host_id = ?", host_id)));
    for (std::size_t i = 0; i < items.size(); ++i) {
      const CommandSequenceTombstone& t = items[i];
      QB_CHECK(validItem(t, batch.FirstSequence + i));
      const std::string_view reason = kReasonText[t.Reason];
      const std::int64_t at = UnixMilli(t.TombstonedAt);

      auto stored = db.QueryOne<std::string, std::string, std::int64_t, std::int64_t>(
          "SELECT command_id, reason, desired_revision, tombstoned_at_unix_ms FROM command_sequence_tombstones "
          "WHERE host_id = ? AND sequence = ?",
          host_id, t.Sequence);
      // A slot that already has a tombstone accepts only an exact replay. This lets an overlapping
      // batch, such as 12 to 14 after 11 to 13, skip its known part and add just the rest.
      if (stored) {
        const auto& [id, r, rev, ts] = *stored;
        if (id == t.CommandID && r == reason && static_cast<std::uint64_t>(rev) == t.DesiredRevision && ts == at &&
            w >= t.Sequence) {
          continue;
        }
        return ErrJournalCorrupt;
      }
      if (!Is(stored.error(), ErrRecordNotFound)) return stored.error();

      // Only the probe may meet an accepted command here. It must be a mod command whose expiry
      // equals the tombstone time to the millisecond; disposition becomes 1 and no row is written.
      // With no rows the item goes on as a normal tombstone.
      if (proof != nullptr) {
        auto rows = QB_TRY(slotRecords(db, host_id, t, journal.WorkshopEvents()));
        if (!rows.empty()) {
          const Command& c = rows.front().Command;
          if (rows.size() == 1 && c.HostID == host_id && c.ID == t.CommandID && c.Sequence == t.Sequence &&
              w >= t.Sequence && c.DesiredRevision == t.DesiredRevision && isModType(c.Type) && c.ExpiresAt &&
              UnixMilli(*c.ExpiresAt) == at) {
            proof->Disposition = 1;
            continue;
          }
          return ErrJournalCorrupt;
        }
      }
      // An accepted install already fills the slot, so a match needs no tombstone row. The
      // identifier is only remembered here, because cancelling a run before the commit could not
      // be undone by a rollback.
      if (t.Reason == 2) {
        if (QB_TRY(reconcileAcceptedCreationRevocation(db, host_id, w, t, journal.WorkshopEvents()))) {
          revoked.push_back(t.CommandID);
          continue;
        }
      } else if (t.Reason == 3) {
        if (QB_TRY(reconcileAcceptedCreationStop(db, host_id, t, w, journal.WorkshopEvents()))) continue;
      }
      // Identifiers are unique per host across commands and tombstones. The slot itself has no
      // tombstone at this point, so a hit in the second table means the identifier belongs to
      // another sequence.
      auto collides = QB_TRY(db.QueryOne<bool>(
          "SELECT EXISTS(SELECT 1 FROM command_journal WHERE host_id = ? AND (sequence = ? OR command_id = ?)) OR "
          "EXISTS(SELECT 1 FROM command_sequence_tombstones WHERE host_id = ? AND command_id = ?)",
          host_id, t.Sequence, t.CommandID, host_id, t.CommandID));
      if (collides) return ErrJournalCorrupt;
      // With the watermark at 14, sequence 15 is stored, 16 reports a gap expecting 15, and 14 or
      // lower is corrupt because a passed slot should have been matched above. Advancing w lets
      // the next item of the batch follow on.
      if (t.Sequence == w + 1) {
        QB_CHECK(db.Exec(
            "INSERT INTO command_sequence_tombstones(host_id, sequence, command_id, reason, desired_revision, "
            "tombstoned_at_unix_ms) VALUES(?, ?, ?, ?, ?, ?)",
            host_id, t.Sequence, t.CommandID, reason, t.DesiredRevision, at));
        w = t.Sequence;
      } else if (t.Sequence > w + 1) {
        return NewSequenceGapError(w + 1, t.Sequence);
      } else {
        return ErrJournalCorrupt;
      }
    }
    return db.Exec("UPDATE host_watermarks SET last_accepted_sequence = ? WHERE host_id = ?", w, host_id);
  });
  if (err) return err;
  // Reached only after a successful commit. A revoked command without a registered run needs
  // nothing more, since the stored row stops later attempts in TrackCreation.
  for (const auto& id : revoked) {
    auto it = registry.runs.find(id);
    if (it == registry.runs.end()) continue;
    for (const auto& run : it->second) run->cancel(ErrPermissionEpoch);
  }
  return {};
}

Error AcceptSequenceTombstones(Journal& journal, const Context& ctx, std::string_view host_id,
                               const CommandSequenceTombstoneBatch& batch) {
  return acceptSequenceTombstones(journal, ctx, host_id, nullptr, batch);
}

Result<DispatchProof> ReconcileExpiredModDispatch(Journal& journal, const Context& ctx, std::string_view host_id,
                                                  const CommandSequenceTombstoneBatch& batch) {
  // The size test comes first, so front() is never evaluated on an empty list.
  if (batch.Tombstones.size() != 1 || batch.Tombstones.front().Reason != 1) return Fail(ErrInvalidControlFrame);
  const auto& t = batch.Tombstones.front();
  // Starts at 2, which stands both for a newly written tombstone and for a replay of a stored one;
  // only finding the accepted command changes it to 1.
  DispatchProof proof{.CommandID = t.CommandID, .Sequence = t.Sequence, .Disposition = 2};
  QB_CHECK(proof.Validate());
  QB_CHECK(acceptSequenceTombstones(journal, ctx, host_id, &proof, batch));
  return proof;
}

Result<std::vector<JournalRecord>> PendingModCommandTerminals(Journal& journal, const Context& ctx,
                                                              std::string_view host_id) {
  return journal.With(ctx, [&](RuntimeStatement& db) {
    // Oldest sequences come first, and a row drops out once acknowledged_at is set, so
    // acknowledging results brings those beyond the first 32 into reach.
    return readJournalRecords(db,
                              "WHERE host_id = ? AND command_type BETWEEN 22 AND 27 AND result_json IS NOT NULL AND "
                              "acknowledged_at IS NULL ORDER BY sequence LIMIT 32",
                              {sqlite::Param(host_id)}, journal.WorkshopEvents());
  });
}

Result<TrackedCreation> TrackCreation(Journal& journal, const Context& ctx, const Command& command) {
  auto& registry = journal.Registry<CreationRunRegistry>();
  // Covers both the lookup and the registration, so no revocation can be committed between them
  // unnoticed. When a command is both revoked and stopped, the revocation is the error reported.
  sync::MutexLock lock(registry.mutex);
  auto state = QB_TRY(journal.With(ctx, [&](RuntimeStatement& db) {
    return db.QueryOne<bool, bool>(
        "SELECT EXISTS(SELECT 1 FROM instance_creation_revocations WHERE command_id = ?), "
        "EXISTS(SELECT 1 FROM instance_creation_stop_fences WHERE install_command_id = ?)",
        command.ID, command.ID);
  }));
  if (std::get<0>(state)) return Fail(ErrPermissionEpoch);
  if (std::get<1>(state)) return Fail(ErrCreationStopped);
  auto [run_ctx, cancel] = WithCancelCause(ctx);
  auto run = std::make_shared<CreationRunRegistry::Run>(CreationRunRegistry::Run{cancel, sync::Signal()});
  // One command may have several runs in flight, hence a list; a revocation cancels all of them.
  registry.runs[command.ID].push_back(run);
  std::string id = command.ID;
  Journal* j = &journal;
  // Holds the journal by plain pointer, so the journal must outlive this callback. It locks the
  // registry mutex itself and must not be called with that mutex held.
  auto finish = [j, id, run] {
    auto& reg = j->Registry<CreationRunRegistry>();
    {
      sync::MutexLock l(reg.mutex);
      run->cancel();
      auto it = reg.runs.find(id);
      if (it != reg.runs.end()) {
        // Removes this run by pointer identity and leaves other runs of the command alone.
        // Dropping an empty list keeps finished commands from piling up in the map.
        std::erase(it->second, run);
        if (it->second.empty()) reg.runs.erase(it);
      }
    }
    // Closed after the run has left the registry, so whoever waits on done no longer finds it
    // there.
    run->done.Close();
  };
  return TrackedCreation{run_ctx, finish};
}

}  // namespace qb::gamehost
