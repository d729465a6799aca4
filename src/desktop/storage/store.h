// Store: the one handle on the service database service.db. Opening does all
// the upkeep in one pass: it protects the folder and file, configures the one
// connection, checks integrity (moving a corrupt database aside into
// `corrupt` and starting afresh, once), applies the numbered migrations with
// a backup in `backup` before an existing database gains any, and enforces
// retention and the size quota.
//
//   auto store = QB_TRY(storage::OpenService(ctx, db_path, clock));
//   if (store->Recovery) ... tell diagnostics a corrupt database was replaced
//   QB_CHECK(store->DB.Transact([&](sqlite::Tx& tx) -> Error { ... }));
//   QB_CHECK(store->Close());
//
// Every component that owns tables runs its SQL on DB, one statement after
// another on the one connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sqlite/database.h"
#include "base/sqlite/migrate.h"
#include "base/sqlite/sqlite.h"
#include "base/time/clock.h"
#include "base/time/time.h"
#include "desktop/storage/data_root.h"
#include "desktop/storage/schema.h"

namespace qb::desktop::storage {

inline const Error ErrSchemaTooNew = Error::New("local database schema is newer than this binary");
inline const Error ErrMigrationChecksum = Error::New("local database migration checksum mismatch");
inline const Error ErrQuotaExceeded = Error::New("local database quota exceeded");
inline const Error ErrIntegrityCheck = Error::New("local database integrity check failed");
// What a read of the local database answers when the row it asks for is not
// stored; its callers test it, not SQLite's sentinel. It wraps
// sqlite::ErrNoRows and keeps its text; the store's connection answers it for
// every read without a row (sqlite::Options::no_rows).
inline const Error ErrRecordNotFound = Errorf("%w", sqlite::ErrNoRows);

// The service's quota over the database and its companions: 100 MiB.
inline constexpr std::int64_t ServiceMaximumBytes = 104'857'600;

// Present only when this open replaced a corrupt database.
struct Recovery {
  std::string QuarantinePath;  // where the corrupt database was moved
  std::string IntegrityError;  // the failure that caused the move
};

class Store {
 public:
  sqlite::Database DB;      // one connection, shared in turn
  std::string Path;         // absolute path of the database file
  storage::Kind Kind = ServiceKind;
  std::optional<storage::Recovery> Recovery;

  Store(sqlite::Database db, std::string path, storage::Kind kind, std::int64_t maximum_bytes);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Truncates the write-ahead log, then closes; both failures joined. A
  // closed store closes successfully. A truncation that finds the disk full
  // is handed to unwritten instead, when one is given, and fails nothing:
  // the log keeps every commit and the next open reads it.
  Error Close(const std::function<void(const Error&)>& unwritten = {});

  // A consistent copy of the database as the backup of `version`, in the
  // `backup` folder beside it; every other backup of this database is
  // removed. Returns the backup's path.
  Result<std::string> Backup(const Context& ctx, std::int64_t version);

  // Retention (30 days for relay measurements, expiry for jobs and takeover
  // notices, the thinning of network snapshots), then the quota: compacts
  // when over it and fails with ErrQuotaExceeded when still over.
  Error Cleanup(const Context& ctx, Time now);

  std::int64_t MaximumBytes() const { return maximumBytes_; }

 private:
  std::int64_t maximumBytes_;
};

// The service database: ServiceKind, ServiceMaximumBytes, the service
// migrations, recovery of a corrupt database allowed.
Result<std::unique_ptr<Store>> OpenService(const Context& ctx, const std::string& path, const Clock& clock);

// The whole opening sequence with every setting given; OpenService is this
// with the service's. Tests use it for small quotas and other lists.
struct OpenOptions {
  storage::Kind kind = ServiceKind;
  std::int64_t maximum_bytes = ServiceMaximumBytes;
  std::span<const sqlite::Migration> migrations;
  bool allow_recovery = true;
  const Clock* clock = nullptr;  // required: "local database clock is required" without one
};
Result<std::unique_ptr<Store>> openStore(const Context& ctx, const std::string& path,
                                         const OpenOptions& options);

}  // namespace qb::desktop::storage
