/*
 * Brings a SQLite database up to a list of numbered SQL migrations and notes each applied one,
 * with its checksum, in a ledger table. Migrate checks its arguments, creates and reads the
 * ledger, then walks the list: a recorded version is only compared by checksum, an unrecorded one
 * is run. Ordinary migrations gather in one open transaction, which has to be committed before a
 * foreign_keys_off migration starts and when the list ends. Failures past the argument checks
 * carry a payload built by failure().
 */
#include "base/sqlite/migrate.h"

#include <chrono>
#include <optional>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/time/time.h"

namespace qb::sqlite {

namespace {

// A fixed ASCII set, unlike std::isspace, which follows the locale: the trimmed text, and so its
// checksum, does not depend on the process's settings.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Ledger names are pasted into SQL text, since SQLite binds values but not identifiers, so quotes,
// spaces and punctuation must not get through. ledger_2 passes; an empty name, 2ledger and a-b do
// not.
bool plainIdentifier(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The phrase failure() puts before the version or cause. The last three steps are worded in
// failure() itself, so the fallback text is not reached from there.
const char* stepText(MigrationStep step) {
  switch (step) {
    case MigrationStep::CreateLedger: return "create migration ledger";
    case MigrationStep::ReadLedger: return "read migration ledger";
    case MigrationStep::Begin: return "begin migration";
    case MigrationStep::Apply: return "apply migration";
    case MigrationStep::ForeignKeys: return "check foreign keys of migration";
    case MigrationStep::Record: return "record migration";
    case MigrationStep::Commit: return "commit migration";
    case MigrationStep::Restore: return "restore foreign keys after migration";
    case MigrationStep::TooNew:
    case MigrationStep::Checksum:
    case MigrationStep::Prepare: break;
  }
  return "migrate";
}

// Builds the message by step and attaches the same facts as a payload. Ledger steps leave out the
// version because no migration is concerned yet; Prepare passes the hook's own message through
// unchanged. By default the version is named, so Apply with version 3 starts with "apply migration
// 3: ".
Error failure(MigrationStep step, std::int64_t version, std::int64_t supported, Error cause) {
  std::string text;
  switch (step) {
    case MigrationStep::CreateLedger:
    case MigrationStep::ReadLedger:
      text = std::string(stepText(step)) + ": " + cause.Message();
      break;
    case MigrationStep::TooNew:
      text = Errorf("schema version %d is newer than supported version %d", version, supported)
                 .Message();
      break;
    case MigrationStep::Checksum:
      text = Errorf("migration %d checksum mismatch", version).Message();
      break;
    case MigrationStep::Prepare:
      text = cause.Message();
      break;
    default:
      text = Errorf("%s %d: %s", stepText(step), version, cause).Message();
      break;
  }
  MigrationFailure f{step, version, supported, cause};
  return Error::Typed(std::move(text), std::move(f), cause);
}

}  // namespace

// Only the ends are trimmed; a change of white space inside the text changes the sum. Ledgers
// already written hold these sums, so a different trimming or hash would make their versions fail
// the checksum comparison.
std::string MigrationChecksum(std::string_view sql) {
  while (!sql.empty() && isSpace(sql.front())) sql.remove_prefix(1);
  while (!sql.empty() && isSpace(sql.back())) sql.remove_suffix(1);
  return encoding::HexEncode(crypto::Sha256Sum(sql));
}

Result<MigrateReport> Migrate(Connection& conn, std::span<const Migration> migrations,
                              const MigrateOptions& options) {
  const Ledger& l = options.ledger;
  for (const std::string* name : {&l.table, &l.version_column, &l.checksum_column, &l.applied_at_column}) {
    if (!plainIdentifier(*name)) {
      return Fail(Errorf("%w: ledger name %q is not a plain identifier", ErrInvalidMigrations, *name));
    }
  }
  // Equal versions are refused as well as falling ones: for {2, 1} the message ends in "version 1
  // follows 2". The check of the newest version relies on this order.
  for (std::size_t i = 1; i < migrations.size(); ++i) {
    if (migrations[i].version <= migrations[i - 1].version) {
      return Fail(Errorf("%w: version %d follows %d", ErrInvalidMigrations, migrations[i].version,
                         migrations[i - 1].version));
    }
  }
  // With an empty list this is 0, so a ledger holding any positive version counts as too new.
  const std::int64_t supported = migrations.empty() ? 0 : migrations.back().version;
  auto checksum = options.checksum ? options.checksum : MigrationChecksum;
  auto now = options.now_unix_millis ? options.now_unix_millis : [] {
    return UnixMilli(std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()));
  };

  // A table that already exists under this name is left as it is, whatever its columns; one that
  // lacks the expected columns shows up when the ledger is read.
  if (Error err = conn.Exec("CREATE TABLE IF NOT EXISTS " + l.table + "(" + l.version_column +
                            " INTEGER PRIMARY KEY, " + l.checksum_column + " TEXT NOT NULL, " +
                            l.applied_at_column + " INTEGER NOT NULL)");
      err) {
    return Fail(failure(MigrationStep::CreateLedger, 0, supported, err));
  }

  MigrateReport report;
  {
    auto rows = conn.Query("SELECT " + l.version_column + ", " + l.checksum_column + " FROM " +
                           l.table + " ORDER BY " + l.version_column);
    if (!rows) return Fail(failure(MigrationStep::ReadLedger, 0, supported, rows.error()));
    while (true) {
      auto more = rows->Step();
      if (!more) return Fail(failure(MigrationStep::ReadLedger, 0, supported, more.error()));
      if (!*more) break;
      auto row = rows->Read<std::int64_t, std::string>();
      if (!row) return Fail(failure(MigrationStep::ReadLedger, 0, supported, row.error()));
      auto [version, sum] = std::move(*row);
      // Refused while reading, before the hook or any migration has run. Rows come in rising
      // order, so the version reported is the lowest one above the supported.
      if (version > supported) {
        return Fail(failure(MigrationStep::TooNew, version, supported, ErrSchemaTooNew));
      }
      report.recorded.emplace(version, std::move(sum));
    }
  }
  const std::int64_t highest = report.recorded.empty() ? 0 : report.recorded.rbegin()->first;

  const std::string record = "INSERT INTO " + l.table + "(" + l.version_column + ", " +
                             l.checksum_column + ", " + l.applied_at_column + ") VALUES(?, ?, ?)";
  bool prepared = false;
  // Consecutive pending migrations share one transaction, each under its own
  // savepoint together with its ledger row: a failing one is undone alone and
  // those before it are committed, exactly as if each had had a transaction
  // of its own, but a fresh database pays one commit (one sync of the log)
  // instead of one per version. A foreign_keys_off migration needs the pragma
  // outside any transaction, so it ends the batch and runs in its own.
  std::optional<Tx> batch;
  std::int64_t batchLast = 0;  // the newest version inside the open batch
  std::size_t batchFirst = 0;  // where the open batch's versions start in report.applied
  auto commitBatch = [&]() -> Error {
    if (!batch) return {};
    Error err = batch->Commit();
    if (err) {
      err = Join(failure(MigrationStep::Commit, batchLast, supported, err),
                 Wrap(batch->Rollback(), "roll back migration %d: %w", batchLast));
      report.applied.resize(batchFirst);  // none of the batch was kept
    }
    batch.reset();
    return err;
  };
  // A failure after which the batch's earlier versions are still committed.
  auto keepingBatch = [&](Error err) -> Error {
    // A failed migration must be rolled back to its savepoint before this is called, or its
    // partial work would be committed with the rest.
    Error committed = commitBatch();
    return committed ? Join(err, committed) : err;
  };

  for (const Migration& m : migrations) {
    const std::string sum = checksum(m.sql);
    // Looks in the ledger as it was read at the start. Versions added by this run are not in it
    // and need not be, as the list holds no duplicates.
    if (auto it = report.recorded.find(m.version); it != report.recorded.end()) {
      if (it->second != sum) {
        return Fail(keepingBatch(failure(MigrationStep::Checksum, m.version, supported, ErrMigrationChecksum)));
      }
      continue;
    }
    if (!prepared && options.before_first_pending) {
      if (Error err = options.before_first_pending(conn, highest); err) {
        // No batch can be open yet, since the hook runs ahead of the first pending migration, so
        // there is nothing to commit here.
        return Fail(failure(MigrationStep::Prepare, m.version, supported, err));
      }
    }
    prepared = true;

    // The migration's statements, its foreign key check and its ledger row,
    // inside the transaction the caller opened.
    auto body = [&]() -> Error {
      if (Error err = conn.ExecScript(m.sql); err) return failure(MigrationStep::Apply, m.version, supported, err);
      if (m.foreign_keys_off) {
        auto broken = conn.QueryOne<bool>("SELECT EXISTS(SELECT 1 FROM pragma_foreign_key_check)");
        if (!broken) return failure(MigrationStep::ForeignKeys, m.version, supported, broken.error());
        if (*broken) return failure(MigrationStep::ForeignKeys, m.version, supported, ErrMigrationForeignKeys);
      }
      if (Error err = conn.Exec(record, m.version, sum, now()); err) {
        return failure(MigrationStep::Record, m.version, supported, err);
      }
      return {};
    };

    if (!m.foreign_keys_off) {
      if (!batch) {
        auto tx = conn.Begin();
        if (!tx) return Fail(failure(MigrationStep::Begin, m.version, supported, tx.error()));
        batch.emplace(std::move(*tx));
        batchFirst = report.applied.size();
      }
      // The name can be reused because each pass either releases the savepoint or leaves Migrate.
      if (Error err = conn.Exec("SAVEPOINT qb_migration"); err) {
        return Fail(keepingBatch(failure(MigrationStep::Begin, m.version, supported, err)));
      }
      if (Error err = body(); err) {
        // ROLLBACK TO undoes the work but keeps the savepoint, hence the RELEASE after it. Some
        // errors, such as a full disk, can make SQLite roll back the whole transaction by itself;
        // the savepoint is then gone and this statement fails.
        Error undone = conn.Exec("ROLLBACK TO qb_migration");
        if (!undone) undone = conn.Exec("RELEASE qb_migration");
        if (undone) {
          // The failed migration could not be taken back alone: nothing of
          // the batch is kept.
          err = Join(err, Wrap(undone, "roll back migration %d: %w", m.version));
          err = Join(err, Wrap(batch->Rollback(), "roll back migration %d: %w", m.version));
          batch.reset();
          report.applied.resize(batchFirst);
          return Fail(err);
        }
        return Fail(keepingBatch(err));
      }
      if (Error err = conn.Exec("RELEASE qb_migration"); err) {
        err = Join(failure(MigrationStep::Commit, m.version, supported, err),
                   Wrap(batch->Rollback(), "roll back migration %d: %w", m.version));
        batch.reset();
        report.applied.resize(batchFirst);
        return Fail(err);
      }
      // Set only after the release, so a failed commit names the last version whose work is in the
      // batch.
      batchLast = m.version;
      report.applied.push_back(m.version);
      continue;
    }

    if (Error err = commitBatch(); err) return Fail(err);
    auto apply = [&]() -> Error {
      auto tx = conn.Begin();
      if (!tx) return failure(MigrationStep::Begin, m.version, supported, tx.error());
      auto undo = [&](Error err) {
        return Join(err, Wrap(tx->Rollback(), "roll back migration %d: %w", m.version));
      };
      if (Error err = body(); err) return undo(err);
      // A failed COMMIT can leave the SQLite transaction open, as when the database is busy, so it
      // is rolled back explicitly.
      if (Error err = tx->Commit(); err) {
        return undo(failure(MigrationStep::Commit, m.version, supported, err));
      }
      return {};
    };
    // The pragma is a no-op inside a transaction, so it brackets the whole
    // transaction; enforcement comes back whatever happened in between.
    auto was = conn.QueryOne<bool>("PRAGMA foreign_keys");
    if (!was) return Fail(failure(MigrationStep::Begin, m.version, supported, was.error()));
    if (Error off = conn.Exec("PRAGMA foreign_keys=OFF"); off) {
      return Fail(failure(MigrationStep::Begin, m.version, supported, off));
    }
    Error err = apply();
    // A connection that came in with enforcement off keeps it off. A failed switch back is
    // reported even if the migration was committed; the next run then finds that version recorded.
    if (*was) {
      if (Error on = conn.Exec("PRAGMA foreign_keys=ON"); on) {
        err = Join(err, failure(MigrationStep::Restore, m.version, supported, on));
      }
    }
    if (err) return Fail(err);
    report.applied.push_back(m.version);
  }
  // Commits the ordinary migrations at the tail of the list, which no foreign_keys_off migration
  // follows.
  if (Error err = commitBatch(); err) return Fail(err);
  return report;
}

}  // namespace qb::sqlite
