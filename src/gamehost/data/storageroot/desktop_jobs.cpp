/*
 * Keeps the whole life of a desktop storage job in its desktop_storage_jobs row: begin inserts it
 * as RUNNING, checkpoints and cancel update it, finish closes it. The functions share no state in
 * memory, so the WHERE clause of each update decides whether a step is still permitted. Begin
 * needs a transaction because it reads several tables before it inserts; the other updates are one
 * statement each.
 */
#include "gamehost/data/storageroot/desktop_jobs.h"

#include "base/sqlite/sqlite.h"
#include "base/time/time.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/data/storageroot/relocation.h"

namespace qb::gamehost::storageroot {
namespace {
// The same request again: its transaction rolls back, nothing is created.
const Error errRepeatedRequest = Error::New("desktop storage job request repeated");
}  // namespace

Result<DesktopStorageJob> DesktopStorageJobRow(Journal& journal, const Context& ctx, std::string_view host_id,
                                               std::string_view id) {
  // The id is bound twice: an empty one makes the first test true for every row of the host, so
  // the highest rowid, the latest insert, is returned.
  return journal.With(ctx, [&](RuntimeStatement& db) -> Result<DesktopStorageJob> {
    auto [job, state, stage, irreversible, code] =
        QB_TRY((db.QueryOne<std::string, std::string, std::string, std::int64_t, std::string>(
            "SELECT job_id, state, stage, irreversible, error_code FROM desktop_storage_jobs "
            "WHERE host_id=? AND (?='' OR job_id=?) ORDER BY rowid DESC LIMIT 1",
            std::string(host_id), std::string(id), std::string(id))));
    return DesktopStorageJob{std::move(job), std::move(state), std::move(stage), irreversible != 0, std::move(code)};
  });
}

Result<bool> BeginDesktopStorageJob(Journal& journal, const Context& ctx, std::string_view host_id,
                                    std::string_view id, std::uint64_t revision, const Digest& digest,
                                    std::string_view target_identity) {
  const std::int64_t now = UnixMilli(journal.Clock().Now()) / 1000;
  const encoding::Bytes digestBytes(digest.begin(), digest.end());
  bool created = false;
  Error err = journal.Transact(ctx, [&](sqlite::Tx& tx) -> Error {
    // Runs before the id is looked up, so a finished job older than 604800 seconds no longer holds
    // its id; RUNNING rows stay whatever their age. A refusal further down rolls the purge back
    // too.
    QB_CHECK(tx.Exec("DELETE FROM desktop_storage_jobs WHERE state<>'RUNNING' AND created_at < ?", now - 604800));
    auto stored = tx.Conn().QueryOne<encoding::Bytes>(
        "SELECT request_sha256 FROM desktop_storage_jobs WHERE job_id=? AND host_id=?", std::string(id),
        std::string(host_id));
    if (stored) {
      // A match counts whatever state the row is in, so repeating a finished job's request does
      // not run it again.
      if (*stored == digestBytes) return errRepeatedRequest;
      return ErrSequenceConflict;
    }
    // Only a missing row means a new job; a failed read must not be taken for one.
    if (!Is(stored.error(), ErrRecordNotFound)) return stored.error();
    if (target_identity.empty() || target_identity.size() > 256) return ErrInvalidCommand;
    auto [rootRevision, state] = QB_TRY((tx.Conn().QueryOne<std::int64_t, std::string>(
        "SELECT revision, state FROM storage_root_state WHERE singleton=1")));
    if (static_cast<std::uint64_t>(rootRevision) != revision) return ErrStaleRevision;
    if (state != "READY") return ErrRepositoryBusy;
    // Read in the transaction that inserts the row, so two begins cannot both find the node free.
    // The RUNNING test names no host: one running job blocks every host in this journal.
    auto busy = QB_TRY(tx.Conn().QueryOne<std::int64_t>(
        "SELECT EXISTS(SELECT 1 FROM command_journal WHERE execution_state<>3) "
        "OR EXISTS(SELECT 1 FROM occurrence_journal WHERE terminal_at IS NULL) "
        "OR EXISTS(SELECT 1 FROM instance_data_references) "
        "OR EXISTS(SELECT 1 FROM desktop_storage_jobs WHERE state='RUNNING')"));
    if (busy != 0) return ErrRepositoryBusy;
    QB_CHECK(tx.Exec("INSERT INTO desktop_storage_jobs(job_id, host_id, request_sha256, expected_revision, "
                     "target_identity, state, created_at) VALUES(?, ?, ?, ?, ?, 'RUNNING', ?)",
                     std::string(id), std::string(host_id), digestBytes, static_cast<std::int64_t>(revision),
                     std::string(target_identity), now));
    created = true;
    return {};
  });
  if (err) {
    // The repeat left the transaction as an error only to roll it back; for the caller it is a
    // success that created nothing.
    if (Is(err, errRepeatedRequest)) return false;
    return Fail(err);
  }
  return created;
}

Error CheckpointDesktopStorageJob(Journal& journal, const Context& ctx, std::string_view id, std::string_view stage,
                                  bool irreversible) {
  return journal.With(ctx, [&](RuntimeStatement& db) -> Error {
    // The irreversible flag is bound as value and as guard: 0 passes even after a cancel, 1 needs
    // cancel_requested=0. Together with the irreversible=0 test in the cancel below, whichever of
    // the two updates comes first shuts out the other.
    QB_CHECK(db.Exec("UPDATE desktop_storage_jobs SET stage=?, irreversible=? WHERE job_id=? AND state='RUNNING' "
                     "AND (?=0 OR cancel_requested=0)",
                     std::string(stage), static_cast<std::int64_t>(irreversible), std::string(id),
                     static_cast<std::int64_t>(irreversible)));
    if (db.Changes() != 1) return ErrStorageRootMigrationCanceled;
    return {};
  });
}

Error CancelDesktopStorageJob(Journal& journal, const Context& ctx, std::string_view host_id, std::string_view id) {
  return journal.With(ctx, [&](RuntimeStatement& db) -> Error {
    // SQLite counts a matched row as changed even when the value was already 1, so a second cancel
    // still succeeds.
    QB_CHECK(db.Exec("UPDATE desktop_storage_jobs SET cancel_requested=1 WHERE host_id=? AND job_id=? "
                     "AND state='RUNNING' AND irreversible=0",
                     std::string(host_id), std::string(id)));
    if (db.Changes() != 1) return ErrCommandTerminal;
    return {};
  });
}

Result<bool> DesktopStorageCancellation(Journal& journal, const Context& ctx, std::string_view id) {
  return journal.With(ctx, [&](RuntimeStatement& db) -> Result<bool> {
    auto flag = QB_TRY(db.QueryOne<std::int64_t>("SELECT cancel_requested FROM desktop_storage_jobs WHERE job_id=?",
                                                 std::string(id)));
    return flag != 0;
  });
}

Error FinishDesktopStorageJob(Journal& journal, const Context& ctx, std::string_view id, std::string_view state,
                              std::string_view code) {
  if (state != "SUCCEEDED" && state != "FAILED" && state != "CANCELED") return ErrInvalidCommand;
  return journal.With(ctx, [&](RuntimeStatement& db) -> Error {
    // The number of changed rows is not checked, so finishing a job that is already finished
    // returns no error and keeps its first result.
    return db.Exec("UPDATE desktop_storage_jobs SET state=?, error_code=? WHERE job_id=? AND state='RUNNING'",
                   std::string(state), std::string(code), std::string(id));
  });
}

}  // namespace qb::gamehost::storageroot
