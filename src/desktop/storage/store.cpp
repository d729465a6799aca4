/*
 * Opens, maintains and closes the service's SQLite file. openStore runs a fixed sequence on one
 * connection: protect the path, configure, check integrity, migrate, clean up, and only then wrap
 * the connection in a Store. Corruption found before the migrations closes the connection, moves
 * the files aside and runs openStore once more with recovery turned off. Store::Backup and
 * Store::Cleanup borrow the connection through DB.With and share backupWith and cleanupWith with
 * the opening. Those helpers take a bare connection because no Store exists yet while opening.
 */
#include "desktop/storage/store.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/fs/fs.h"
#include "base/time/format.h"
#include "desktop/storage/secure_path.h"

namespace qb::desktop::storage {
namespace {

namespace stdfs = std::filesystem;

// Below this quota, 1 MiB, configure sets no page limit, and only the measurement in cleanupWith
// holds the database to its maximum.
constexpr std::int64_t kPageQuotaMinimum = 1'048'576;
constexpr int kIntegrityMessages = 8;
constexpr std::chrono::milliseconds kBusyTimeout{5000};
constexpr std::chrono::milliseconds kRetentionWindow = std::chrono::days(30);

Error systemError(const std::error_code& ec) { return Error::New(ec.message()); }

std::string joinRows(const std::vector<std::string>& rows) {
  std::string out;
  for (const std::string& r : rows) {
    if (!out.empty()) out += "; ";
    out += r;
  }
  return out;
}

Error configure(sqlite::Connection& conn, std::int64_t maximum_bytes) {
  sqlite::Options opts;
  // With a write-ahead log and full synchronization, SQLite syncs the log at every commit, so a
  // committed transaction survives a power loss.
  opts.journal_mode = sqlite::JournalMode::Wal;
  opts.synchronous = sqlite::Synchronous::Full;
  // SQLite keeps this setting per connection and not in the file, so it has to be set at each
  // open; the ON DELETE rules of the schema do nothing without it.
  opts.foreign_keys = true;
  opts.busy_timeout = kBusyTimeout;
  if (Error err = conn.Configure(opts); err) return Errorf("configure local database: %w", err);
  auto page_size = conn.PageSize();
  if (!page_size) return Errorf("read local database page size: %w", page_size.error());
  if (*page_size <= 0) return Errorf("local database reported an invalid page size");
  if (maximum_bytes >= kPageQuotaMinimum) {
    // The division rounds down: 104,857,600 bytes at 4096 per page give 25,600 pages. The limit
    // covers the main file but not its log, so cleanupWith still measures the files together.
    if (auto set = conn.SetMaxPageCount(maximum_bytes / *page_size); !set) {
      return Errorf("configure local database page quota: %w", set.error());
    }
  }
  return {};
}

Error integrityCheck(sqlite::Connection& conn) {
  auto findings = conn.IntegrityCheck(kIntegrityMessages);
  if (!findings) return Errorf("run local database integrity check: %w", findings.error());
  if (findings->empty()) return {};
  // Findings wrap ErrIntegrityCheck, while a check that could not run keeps its own cause.
  // openStore relies on this: findings lead to recovery, a failed run only when SQLite reports
  // corruption.
  return Errorf("%w: %s", ErrIntegrityCheck, joinRows(*findings));
}

// The migration runner names its steps in general words; the service's own
// texts are these. A failed rollback travels joined after the failure.
Error migrationError(const Error& err) {
  const auto* f = As<sqlite::MigrationFailure>(err);
  if (f == nullptr) return err;
  Error main;
  switch (f->step) {
    case sqlite::MigrationStep::CreateLedger:
      main = Errorf("create local migration ledger: %w", f->cause);
      break;
    case sqlite::MigrationStep::ReadLedger:
      main = Errorf("read local migrations: %w", f->cause);
      break;
    case sqlite::MigrationStep::TooNew:
      main = ErrSchemaTooNew;
      break;
    case sqlite::MigrationStep::Checksum:
      main = Errorf("%w: version %d", ErrMigrationChecksum, f->version);
      break;
    case sqlite::MigrationStep::Prepare:
      main = f->cause;  // the backup's own failure
      break;
    case sqlite::MigrationStep::Begin:
      main = Errorf("begin local migration %d: %w", f->version, f->cause);
      break;
    case sqlite::MigrationStep::Commit:
      main = Errorf("commit local migration %d: %w", f->version, f->cause);
      break;
    case sqlite::MigrationStep::Record:
      main = Errorf("record local migration %d: %w", f->version, f->cause);
      break;
    default:
      main = Errorf("apply local migration %d: %w", f->version, f->cause);
      break;
  }
  // More than one part means another failure was joined to the migration's own. The migration
  // failure has to be the first part, since only that one is replaced by the reworded text; the
  // others keep their place.
  std::vector<Error> parts = err.Unwrap();
  if (parts.size() > 1) {
    parts[0] = main;
    return Join(parts);
  }
  return main;
}

// The copy is written under a .tmp name and renamed only once it is protected and synced, so an
// interrupted copy does not appear under the final name. For service.db at version 5 that name is
// backup/service.db.v5.db.
Result<std::string> backupWith(sqlite::Connection& conn, const std::string& path, Kind kind,
                               std::int64_t version) {
  const stdfs::path db(path);
  const stdfs::path dir = db.parent_path() / "backup";
  QB_CHECK(secureDirectory(dir.string(), kind));
  const std::string file = db.filename().string();
  const std::string name = file + ".v" + std::to_string(version) + ".db";
  const stdfs::path final_path = dir / name;
  const stdfs::path temp_path = dir / (name + ".tmp");

  std::error_code ec;
  // An earlier run may have stopped halfway and left this file. remove returns false without an
  // error when there is nothing to delete, so only a real failure ends the backup.
  if (!stdfs::remove(temp_path, ec) && ec && ec != std::errc::no_such_file_or_directory) {
    return Fail(Errorf("remove interrupted local database backup: %w", systemError(ec)));
  }
  if (Error err = conn.BackupTo(temp_path.string()); err) {
    return Fail(Errorf("backup local database: %w", err));
  }
  QB_CHECK(secureDatabasePath(temp_path.string(), kind));

  // The copy's bytes, then its name in the folder, are on disk before any
  // older copy goes: a crash in between leaves a backup either way.
  auto folder = fs::Dir::Open(dir.string());
  if (!folder) return Fail(Errorf("publish local database backup: %w", folder.error()));
  const fs::RelPath temp_leaf = QB_TRY(fs::RelPath::Parse(temp_path.filename().string()));
  const fs::RelPath final_leaf = QB_TRY(fs::RelPath::Parse(name));
  {
    auto copy = folder->OpenFile(temp_leaf);
    if (!copy) return Fail(Errorf("publish local database backup: %w", copy.error()));
    Error synced = copy->Sync();
    // The file is closed even when the sync failed, and both errors are reported.
    Error closed = copy->Close();
    if (synced || closed) return Fail(Errorf("publish local database backup: %w", Join(synced, closed)));
  }
  if (Error err = folder->Rename(temp_leaf, final_leaf)) {
    return Fail(Errorf("publish local database backup: %w", err));
  }
  if (Error err = folder->Sync()) return Fail(Errorf("publish local database backup: %w", err));

  const std::string prefix = file + ".v";
  auto entries = folder->ReadDir();
  if (!entries) return Fail(Errorf("list local database backups: %w", entries.error()));
  for (const fs::DirEntry& entry : *entries) {
    // The prefix, such as service.db.v, spares backups of databases with other names in the same
    // folder. It also matches leftovers like service.db.v4.db.tmp, which go with the older
    // backups.
    if (entry.type == fs::FileType::Directory || entry.name == name || !entry.name.starts_with(prefix)) continue;
    auto leaf = fs::RelPath::Parse(entry.name);
    if (!leaf) continue;
    if (Error err = folder->Remove(*leaf); err && !Is(err, fs::ErrNotFound)) {
      return Fail(Errorf("remove obsolete local database backup: %w", err));
    }
  }
  return final_path.string();
}

Error migrate(sqlite::Connection& conn, const std::string& path, const OpenOptions& options,
              bool existed, const Clock& clock) {
  sqlite::MigrateOptions mo;
  mo.ledger.table = kMigrationLedger;
  mo.now_unix_millis = [&clock] { return UnixMilli(clock.Now()); };
  mo.before_first_pending = [&](sqlite::Connection& c, std::int64_t highest) -> Error {
    // Only an existing database with recorded versions has something to lose.
    if (!existed || highest <= 0) return {};
    auto backup = backupWith(c, path, options.kind, highest);
    return backup ? Error() : backup.error();
  };
  auto report = sqlite::Migrate(conn, options.migrations, mo);
  if (!report) return migrationError(report.error());
  return {};
}

Result<std::int64_t> databaseDiskUsage(const std::string& path) {
  std::int64_t total = 0;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    auto size = stdfs::file_size(path + suffix, ec);
    if (ec) {
      // The log and shared-memory files come and go with SQLite's use, so a missing one counts as
      // zero bytes. A main file of 60 MiB with a 45 MiB log counts as 105 MiB.
      if (ec == std::errc::no_such_file_or_directory) continue;
      return Fail(Errorf("measure local database quota: %w", systemError(ec)));
    }
    total += static_cast<std::int64_t>(size);
  }
  return total;
}

// takes_cutoff is read only when takes_time is true; the flags choose the one value bound to the
// query's placeholder.
struct cleanupStatement {
  const char* query;
  bool takes_cutoff;  // else it takes now; the thinning takes nothing
  bool takes_time;
};

// Keeps, per (profile, room, schema version), the rows of the two newest
// config versions, and of each of those the two newest revisions.
constexpr const char* kThinSnapshots = R"sql(
DELETE FROM network_snapshots WHERE rowid IN (
  SELECT rowid FROM (
    SELECT rowid,
           dense_rank() OVER (PARTITION BY profile_id, room_id, schema_version
                              ORDER BY config_version DESC) AS config_rank,
           row_number() OVER (PARTITION BY profile_id, room_id, schema_version, config_version
                              ORDER BY snapshot_revision DESC) AS revision_rank
    FROM network_snapshots
  )
  WHERE config_rank > 2 OR revision_rank > 2
))sql";

// A relay measurement exactly at the cutoff stays, while a notice or job expiring exactly now
// goes. Deleting a job also deletes its diagnostic result through the cascade. Thinning example:
// with config versions 7, 7, 7, 6 and 5 in one group, dense_rank gives all rows of 7 rank 1, 6
// rank 2 and 5 rank 3, so 5 goes, and row_number then drops the oldest revision of 7.
constexpr cleanupStatement kServiceCleanupStatements[] = {
    {"DELETE FROM relay_metrics WHERE last_test_at < ?", true, true},
    {"DELETE FROM takeover_notifications WHERE expires_at <= ?", false, true},
    {"DELETE FROM service_jobs WHERE expires_at <= ?", false, true},
    {kThinSnapshots, false, false},
};

Error cleanupWith(sqlite::Connection& conn, const std::string& path, std::int64_t maximum_bytes,
                  Time now) {
  const std::int64_t now_ms = UnixMilli(now);
  const std::int64_t cutoff_ms = UnixMilli(now - kRetentionWindow);
  {
    // The deletions commit together or not at all. They have to be committed before the steps
    // below, since SQLite refuses a checkpoint or VACUUM inside the connection's own open write
    // transaction.
    auto tx = conn.Begin();
    if (!tx) return Errorf("begin local database cleanup: %w", tx.error());
    for (const cleanupStatement& s : kServiceCleanupStatements) {
      Error err = s.takes_time ? conn.Exec(s.query, s.takes_cutoff ? cutoff_ms : now_ms)
                               : conn.Exec(s.query);
      if (err) {
        return Join(Errorf("clean local database retention: %w", err), tx->Rollback());
      }
    }
    if (Error err = tx->Commit(); err) return Errorf("commit local database cleanup: %w", err);
  }
  // Emptying the log first keeps pages already written back to the main file from being counted
  // twice in the measurement.
  if (auto cp = conn.Checkpoint(sqlite::CheckpointMode::Truncate); !cp) {
    return Errorf("checkpoint local database WAL: %w", cp.error());
  }
  std::int64_t used = QB_TRY(databaseDiskUsage(path));
  // Deleting rows frees pages inside the file without necessarily shrinking it, so VACUUM rewrites
  // the database, and only when needed because it copies everything. Usage exactly at the limit
  // passes.
  if (used > maximum_bytes) {
    if (Error err = conn.Exec("VACUUM"); err) {
      return Errorf("compact local database at quota boundary: %w", err);
    }
    // In WAL mode the compacted pages sit in the log until a checkpoint
    // writes them back and truncates the main file; measuring before that
    // would count the database twice.
    if (auto cp = conn.Checkpoint(sqlite::CheckpointMode::Truncate); !cp) {
      return Errorf("checkpoint local database WAL: %w", cp.error());
    }
    used = QB_TRY(databaseDiskUsage(path));
  }
  if (used > maximum_bytes) {
    return Errorf("%w: used=%d limit=%d", ErrQuotaExceeded, used, maximum_bytes);
  }
  return {};
}

// Whether the database file is a regular file of no bytes and its
// write-ahead log is missing or empty too.
bool emptyWithoutLog(const std::string& path) {
  std::error_code ec;
  // A link is not a regular file here, and a failed file_size returns a huge value, so both answer
  // false.
  if (!stdfs::is_regular_file(stdfs::symlink_status(path, ec)) || stdfs::file_size(path, ec) != 0 || ec) return false;
  const std::uintmax_t log = stdfs::file_size(path + "-wal", ec);
  // A missing log counts as empty. Any other error answers false, which leaves the file for SQLite
  // to judge instead of moving it away.
  return ec ? ec == std::errc::no_such_file_or_directory : log == 0;
}

// Call this only with no connection open on the database, since it renames the files underneath.
Result<storage::Recovery> quarantineCorruptDatabase(const std::string& path, const Error& failure,
                                                    Kind kind, const Clock& clock) {
  const stdfs::path db(path);
  const stdfs::path dir = db.parent_path() / "corrupt";
  QB_CHECK(secureDirectory(dir.string(), kind));
  const stdfs::path moved = dir / (db.filename().string() + "." + FormatFileStampUTC(clock.Now()));
  std::error_code ec;
  stdfs::rename(db, moved, ec);
  if (ec) return Fail(Errorf("isolate corrupt local database: %w", systemError(ec)));
  // The companions follow the main file and keep their suffixes, so SQLite can still pair them
  // with the moved copy. A log left behind would sit beside the new database created at the old
  // path.
  for (const char* suffix : {"-wal", "-shm"}) {
    stdfs::rename(path + suffix, moved.string() + suffix, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return Fail(Errorf("isolate corrupt local database companion: %w", systemError(ec)));
    }
  }
  QB_CHECK(secureDatabasePath(moved.string(), kind));
  return storage::Recovery{moved.string(), failure.Message()};
}

// The main file is gone from the path by the time openStore runs again, so that run makes no
// backup and applies the whole migration list to a new file. If it fails as well, the original
// failure is reported with the new one.
Result<std::unique_ptr<Store>> recoverDatabase(const Context& ctx, const std::string& path,
                                               const OpenOptions& options, const Error& failure,
                                               const Clock& clock) {
  auto recovery = quarantineCorruptDatabase(path, failure, options.kind, clock);
  if (!recovery) return Fail(recovery.error());
  OpenOptions again = options;
  again.allow_recovery = false;  // at most once per start
  auto store = openStore(ctx, path, again);
  if (!store) return Fail(Join(failure, store.error()));
  (*store)->Recovery = std::move(*recovery);
  return store;
}

}  // namespace

Store::Store(sqlite::Database db, std::string path, storage::Kind kind, std::int64_t maximum_bytes)
    : DB(std::move(db)), Path(std::move(path)), Kind(kind), maximumBytes_(maximum_bytes) {}

Error Store::Close(const std::function<void(const Error&)>& unwritten) {
  Error checkpoint = DB.With([](sqlite::Connection& conn) -> Error {
    auto cp = conn.Checkpoint(sqlite::CheckpointMode::Truncate);
    return cp ? Error() : cp.error();
  });
  // On a store already closed, the borrowed call answers ErrClosed, which is dropped so that
  // closing twice is no failure.
  if (Is(checkpoint, sqlite::ErrClosed)) checkpoint = {};
  if (checkpoint && unwritten && Is(checkpoint, sqlite::ErrFull)) {
    unwritten(checkpoint);
    checkpoint = {};
  }
  // The connection is closed whatever the checkpoint gave.
  return Join(checkpoint, DB.Close());
}

Result<std::string> Store::Backup(const Context& ctx, std::int64_t version) {
  // The context is tested once, before the connection is borrowed; a later cancellation does not
  // stop the copy.
  QB_CHECK(ctx.Err());
  return DB.With([&](sqlite::Connection& conn) -> Result<std::string> {
    return backupWith(conn, Path, Kind, version);
  });
}

Error Store::Cleanup(const Context& ctx, Time now) {
  QB_CHECK(ctx.Err());
  // The connection stays borrowed through the deletions, the checkpoint and any VACUUM, so other
  // users of DB wait until all of it ends.
  return DB.With([&](sqlite::Connection& conn) -> Error {
    return cleanupWith(conn, Path, maximumBytes_, now);
  });
}

Result<std::unique_ptr<Store>> OpenService(const Context& ctx, const std::string& path, const Clock& clock) {
  OpenOptions options;
  // The clock is borrowed for the opening only; the Store keeps no pointer to it.
  options.clock = &clock;
  options.kind = ServiceKind;
  options.maximum_bytes = ServiceMaximumBytes;
  options.migrations = ServiceMigrations();
  options.allow_recovery = true;
  return openStore(ctx, path, options);
}

Result<std::unique_ptr<Store>> openStore(const Context& ctx, const std::string& raw_path,
                                         const OpenOptions& options) {
  QB_CHECK(ctx.Err());
  if (options.clock == nullptr) return Fail(Error::New("local database clock is required"));
  const Clock& clock = *options.clock;
  std::error_code ec;
  stdfs::path abs = stdfs::absolute(raw_path, ec);
  if (ec) return Fail(Errorf("resolve local database path: %w", systemError(ec)));
  // The Store keeps this absolute path, so later backups and measurements find the same files even
  // if the working directory changes.
  const std::string path = abs.lexically_normal().string();

  QB_CHECK(secureDatabasePath(path, options.kind));
  // Recorded before SQLite can create the file. It later decides whether a configuration failure
  // may lead to recovery and whether the migrations need a backup first.
  const bool existed = stdfs::exists(stdfs::symlink_status(path, ec));
  // SQLite reads an empty file as an empty database, and the migrations would
  // then build a fresh schema over it: a database truncated to nothing would
  // lose its rows without a word. Only a write-ahead log with frames in it can
  // still hold a database whose main file was never written.
  if (existed && emptyWithoutLog(path)) {
    Error err = Errorf("%w: %s is empty (0 bytes)", ErrIntegrityCheck, path);
    if (options.allow_recovery) return recoverDatabase(ctx, path, options, err, clock);
    return Fail(err);
  }

  sqlite::Options open_options;
  // A read without a row answers the store's own not-found error.
  open_options.no_rows = ErrRecordNotFound;
  auto opened = sqlite::Connection::OpenFile(path, open_options);
  if (!opened) return Fail(Errorf("open local database: %w", opened.error()));
  sqlite::Connection conn = std::move(*opened);
  // Every failure from here on closes the connection through this, which must come before recovery
  // renames the files. The joined error still matches the tests for corruption below.
  auto fail = [&](Error err) { return Join(err, conn.Close()); };

  if (Error err = configure(conn, options.maximum_bytes); err) {
    err = fail(err);
    if (options.allow_recovery && existed && sqlite::IsCorruption(err)) {
      return recoverDatabase(ctx, path, options, err, clock);
    }
    return Fail(err);
  }
  // The first call had nothing to protect when the database is new; opening and configuring may
  // have created the file since.
  if (Error err = secureDatabasePath(path, options.kind); err) return Fail(fail(err));
  if (Error err = integrityCheck(conn); err) {
    err = fail(err);
    if (options.allow_recovery && (sqlite::IsCorruption(err) || Is(err, ErrIntegrityCheck))) {
      return recoverDatabase(ctx, path, options, err, clock);
    }
    return Fail(err);
  }
  // From this step on no failure leads to recovery: a schema that is too new, a changed checksum
  // or an exceeded quota closes the connection and leaves the database in its place.
  if (Error err = migrate(conn, path, options, existed, clock); err) return Fail(fail(err));
  if (Error err = cleanupWith(conn, path, options.maximum_bytes, clock.Now()); err) {
    return Fail(fail(err));
  }
  // Ownership of the connection passes to the Store here, so fail must not be used after this
  // point.
  return std::make_unique<Store>(sqlite::Database(std::move(conn)), path, options.kind,
                                 options.maximum_bytes);
}

}  // namespace qb::desktop::storage
