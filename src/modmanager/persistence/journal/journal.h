// The mod journal: the mod manager's own SQLite database (journal.sqlite3 in a
// private directory the caller prepares). It records every mod operation on a
// game instance and the recovery gate that keeps an instance to one
// unfinished operation. The journal has no threads; its calls serialise on
// its one connection and every write is one IMMEDIATE transaction.
//
//   auto j = QB_TRY(journal::Journal::Open(ctx, dir));
//   bool created = QB_TRY(journal::Begin(j, ctx, binding, plan_sha256, generation));
//   QB_CHECK(j.Hold(ctx, binding.InstanceID, binding.OperationID));
//
// The operations of the journal are free functions over Journal& in headers
// by concern: operations.h, steps.h, cancellation.h, receipts.h, advance.h,
// recovery.h, snapshot.h, load_observations.h, protection.h,
// terminal_staging.h, native_heads.h, native_preparations.h, native_events.h,
// native_outbox.h, native_steps.h, native_permissions.h, workshop_events.h,
// workshop_tickets.h and workshop_contents.h. A caller includes the ones it
// uses, so a change to one concern recompiles its users alone.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "base/sqlite/database.h"
#include "modmanager/domain/errors.h"
#include "modmanager/domain/values.h"
#include "modmanager/journalrecords/errors.h"

namespace qb::modmanager::journal {

inline constexpr std::int64_t kApplicationID = 1363299658;  // "QBMJ"
inline constexpr std::int64_t kSchemaVersion = 14;
inline constexpr const char* kFileName = "journal.sqlite3";

class Journal {
 public:
  Journal() = default;
  Journal(Journal&&) noexcept = default;
  Journal& operator=(Journal&&) noexcept = default;

  // dir is the journal's directory, held by the caller from a trusted
  // anchor. Creates journal.sqlite3 (0600) in it when missing, brings its
  // schema to the current version and switches it to write-ahead logging.
  // The journal reaches its files through its own copy of that handle for
  // as long as it is open, never through the directory's path.
  static Result<Journal> Open(const Context& ctx, const fs::Dir& dir);
  // Closes the handle; no checkpoint.
  Error Close();

  // Runs fn(sqlite::Tx&) in an IMMEDIATE transaction on the connection:
  // committed when fn succeeds, rolled back when it fails. fn returns Error
  // or Result<T>.
  template <typename F>
  auto Transact(const Context& ctx, F&& fn) -> std::invoke_result_t<F&, sqlite::Tx&> {
    return db_.Transact(ctx, std::forward<F>(fn));
  }
  // Runs fn(sqlite::Connection&) holding the connection, outside a
  // transaction (single reads, or a step that manages its own).
  template <typename F>
  auto With(const Context& ctx, F&& fn) -> std::invoke_result_t<F&, sqlite::Connection&> {
    return db_.With(ctx, std::forward<F>(fn));
  }

  // ---- the recovery gate

  // Nothing when the instance's gate is held by this unfinished operation;
  // ErrConflict otherwise.
  Error Hold(const Context& ctx, const domain::ID& instance_id, const domain::ID& operation_id);
  // The gate's operation, or an empty ID when the instance has no gate.
  Result<domain::ID> GateOwner(const Context& ctx, const domain::ID& instance_id);

  // The raw handle, for tests and for the other journal areas of this package.
  sqlite::Database& DB() { return db_; }

 private:
  explicit Journal(sqlite::Database db) : db_(std::move(db)) {}

  sqlite::Database db_;
};

}  // namespace qb::modmanager::journal
