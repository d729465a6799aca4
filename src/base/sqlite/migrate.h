// Numbered schema migrations recorded in a ledger table with the checksum of
// each migration's text. Each store names its own ledger and keeps its own
// list; this runner applies the pending versions in list order, each
// atomically together with its ledger row, so an interrupted upgrade resumes
// at the first unrecorded version. Consecutive versions share one commit,
// each under its own savepoint: a failing version is undone alone and the
// ones before it are kept, while a fresh database syncs once, not per version.
//
//   sqlite::MigrateOptions opts{.ledger = {.table = "schema_migrations"}};
//   auto report = sqlite::Migrate(conn, kServiceMigrations, opts);
//   if (!report && Is(report.error(), sqlite::ErrSchemaTooNew)) ...
//
// Every failure carries a MigrationFailure payload naming the step and the
// version, so a store can word the error its own way:
//
//   if (auto* f = As<sqlite::MigrationFailure>(err); f && f->step == MigrationStep::Apply)
//     return Errorf("apply local migration %d: %w", f->version, f->cause);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/sqlite/sqlite.h"

namespace qb::sqlite {

inline const Error ErrSchemaTooNew = Error::New("database schema is newer than this program");
inline const Error ErrMigrationChecksum = Error::New("database migration checksum mismatch");
inline const Error ErrMigrationForeignKeys =
    Error::New("database migration leaves foreign key violations");
inline const Error ErrInvalidMigrations = Error::New("invalid migration list or ledger");

struct Migration {
  std::int64_t version = 0;
  // One or more statements, run as one script.
  std::string sql;
  // Run with foreign key enforcement off, as a rebuild of a table that others
  // reference needs; the migration must leave no foreign key violation (else
  // ErrMigrationForeignKeys) and enforcement is restored on every way out.
  bool foreign_keys_off = false;
};

// The ledger table: created when missing as
// <table>(<version> INTEGER PRIMARY KEY, <checksum> TEXT NOT NULL,
//         <applied_at> INTEGER NOT NULL).
// Names must be plain identifiers (letters, digits, underscore).
struct Ledger {
  std::string table;
  std::string version_column = "version";
  std::string checksum_column = "checksum";
  std::string applied_at_column = "applied_at";
};

enum class MigrationStep {
  CreateLedger,
  ReadLedger,
  TooNew,       // a recorded version above the newest known
  Checksum,     // a recorded version whose checksum differs
  Prepare,      // the before_first_pending hook
  Begin,
  Apply,
  ForeignKeys,  // foreign_key_check after a foreign_keys_off migration
  Record,
  Commit,
  Restore,      // switching foreign key enforcement back on
};

struct MigrationFailure {
  MigrationStep step = MigrationStep::Apply;
  // The migration concerned; for TooNew the recorded version.
  std::int64_t version = 0;
  // The newest version the list knows.
  std::int64_t supported = 0;
  // What failed underneath (ErrSchemaTooNew, ErrMigrationChecksum, a SQLite
  // failure, ...), also reachable through Is and As on the returned error.
  Error cause;
};

// 64 lower-case hex digits of the SHA-256 of sql with leading and trailing
// ASCII white space removed.
std::string MigrationChecksum(std::string_view sql);

struct MigrateOptions {
  Ledger ledger;
  // Defaults to MigrationChecksum.
  std::function<std::string(std::string_view sql)> checksum;
  // The ledger's applied_at, Unix milliseconds; defaults to the system clock.
  std::function<std::int64_t()> now_unix_millis;
  // Called once, before the first pending migration, with the highest
  // recorded version (0 when none): where a store takes its backup.
  std::function<Error(Connection&, std::int64_t highest_recorded)> before_first_pending;
};

struct MigrateReport {
  // The ledger as found, version to checksum.
  std::map<std::int64_t, std::string> recorded;
  // Versions applied by this run, in order.
  std::vector<std::int64_t> applied;
};

// Applies the pending migrations. The list must be in increasing version
// order; its last version is the newest known. A recorded version the list
// does not name (but not above the newest) is left alone.
Result<MigrateReport> Migrate(Connection& conn, std::span<const Migration> migrations,
                              const MigrateOptions& options);

}  // namespace qb::sqlite
