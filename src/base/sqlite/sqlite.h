// A thin RAII layer on libsqlite3 with errors as values: connections opened
// with the stores' settings, prepared statements with typed binding and typed
// columns, transactions that roll back unless committed, multi-statement
// scripts, integrity checks, WAL checkpoints and the online backup.
//
//   auto conn = QB_TRY(sqlite::Connection::Open(path));          // WAL, FULL, FKs ...
//   auto held = QB_TRY(sqlite::Connection::OpenBeneath(dir, "a.db"));  // through a held fs::Dir
//   QB_CHECK(conn.Exec("INSERT INTO t(a, b) VALUES(?, ?)", 7, "seven"));
//   auto [a, b] = QB_TRY((conn.QueryOne<int64_t, std::string>("SELECT a, b FROM t")));
//   auto tx = QB_TRY(conn.Begin());                               // IMMEDIATE
//   QB_CHECK(tx.Exec("DELETE FROM t"));
//   QB_CHECK(tx.Commit());                                        // else rolled back
//
// Every failure SQLite reports carries a Failure payload with its primary and
// extended result codes (As<sqlite::Failure>(err)->code) and wraps the matching
// sentinel, so Is(err, sqlite::ErrCorrupt) or Is(err, sqlite::ErrUniqueConstraint)
// work through any amount of wrapping.
//
// A Connection is used by one thread at a time; Database (database.h) shares
// one between threads. It keeps the statements it prepared once they are
// done (reset, bindings cleared) and hands them out again for the same SQL
// text, so a statement run again is not compiled again.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/fs/fs.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qb::sqlite {

using encoding::Bytes;
using encoding::ByteView;

// ---- errors

enum class Constraint {
  None,        // not a constraint failure
  Unique,
  PrimaryKey,
  ForeignKey,
  Check,
  NotNull,
  Trigger,     // RAISE(ABORT, ...) in a trigger
  Datatype,    // a STRICT table's column type
  Other,
};

// The payload of every error SQLite reports.
struct Failure {
  int code = 0;           // primary result code, e.g. 11 SQLITE_CORRUPT, 26 SQLITE_NOTADB
  int extended_code = 0;  // e.g. 2067 SQLITE_CONSTRAINT_UNIQUE
  Constraint constraint = Constraint::None;
  std::string message;    // SQLite's own text
  // The errno of the system call behind an I/O or open failure (ENOSPC,
  // EROFS, EIO), as SQLite kept it; 0 when it reported none.
  int system_errno = 0;
};

// Result-code classes; each SQLite failure wraps the one that applies.
inline const Error ErrCorrupt = Error::New("database disk image is malformed");
inline const Error ErrNotADatabase = Error::New("file is not a database");
inline const Error ErrBusy = Error::New("database is locked");
inline const Error ErrFull = Error::New("database or disk is full");
inline const Error ErrReadOnly = Error::New("attempt to write a readonly database");
inline const Error ErrIO = Error::New("disk I/O error");
inline const Error ErrConstraint = Error::New("constraint failed");
// Constraint classes; each also matches ErrConstraint.
inline const Error ErrUniqueConstraint = Errorf("%w: unique", ErrConstraint);
inline const Error ErrPrimaryKeyConstraint = Errorf("%w: primary key", ErrConstraint);
inline const Error ErrForeignKeyConstraint = Errorf("%w: foreign key", ErrConstraint);
inline const Error ErrCheckConstraint = Errorf("%w: check", ErrConstraint);
inline const Error ErrNotNullConstraint = Errorf("%w: not null", ErrConstraint);
inline const Error ErrTriggerConstraint = Errorf("%w: trigger", ErrConstraint);
inline const Error ErrDatatypeConstraint = Errorf("%w: datatype", ErrConstraint);

// Errors of this layer itself.
inline const Error ErrNoRows = Error::New("sql: no rows in result set");
inline const Error ErrColumnType = Error::New("sqlite column has an unexpected type");
inline const Error ErrClosed = Error::New("sqlite connection is closed");
inline const Error ErrMultipleStatements =
    Error::New("sqlite statement text holds more than one statement");
inline const Error ErrParamRange = Error::New("sqlite parameter is out of range");
// A statement of a transaction that SQLite itself already rolled back: some
// failures (a full disk, an I/O error) end the whole transaction, and a
// statement run after that would run outside it, each committed on its own
// (and its errors, a foreign key of a row the rollback took away, would
// hide the failure). Wraps the failure that ended the transaction, so that
// Is(err, ErrFull) still holds.
inline const Error ErrTransactionEnded = Error::New("sqlite transaction was already rolled back by SQLite");

// True when err carries SQLITE_CORRUPT or SQLITE_NOTADB: the file is damaged
// or is not a database at all.
bool IsCorruption(const Error& err);

// The Failure error for a result code, as this layer builds it. Exposed for
// stores that call the C API directly through Connection::Handle. The text
// of an I/O, full, read-only, permission or open failure carries its cause,
// the extended code's name and the system's errno when one is given:
// "disk I/O error (SQLITE_IOERR_WRITE, errno 28 ENOSPC: No space left on
// device)", since the primary text alone never says which.
Error FailureError(int code, int extended_code, std::string message, int system_errno = 0);

// ---- parameters

struct Null {};

// One bound value. Integers bind as INTEGER (an unsigned value above
// INT64_MAX is refused), bool as 0/1, floating point as REAL, text types as
// TEXT, byte views and Bytes as BLOB, std::nullopt/nullptr/Null as NULL.
class Param {
 public:
  Param(Null) {}
  Param(std::nullptr_t) {}
  Param(bool v) : v_(std::int64_t{v ? 1 : 0}) {}
  template <std::signed_integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Param(I v) : v_(static_cast<std::int64_t>(v)) {}
  template <std::unsigned_integral I>
    requires(!std::same_as<I, bool>)
  Param(I v) : v_(static_cast<std::uint64_t>(v)) {}
  template <std::floating_point F>
  Param(F v) : v_(static_cast<double>(v)) {}
  Param(std::string_view v) : v_(v) {}
  Param(const char* v) : v_(std::string_view(v)) {}
  Param(const std::string& v) : v_(std::string_view(v)) {}
  Param(ByteView v) : v_(v) {}
  Param(const Bytes& v) : v_(ByteView(v)) {}
  template <typename T>
  Param(const std::optional<T>& v) {
    if (v) *this = Param(*v);
  }

  using Value = std::variant<Null, std::int64_t, std::uint64_t, double, std::string_view, ByteView>;
  const Value& value() const { return v_; }

 private:
  Value v_;
};

// ---- statements

enum class ColumnType { Integer = 1, Float = 2, Text = 3, Blob = 4, Null = 5 };

namespace detail {
template <typename... T>
struct RowOf {
  using type = std::tuple<T...>;
};
template <typename T>
struct RowOf<T> {
  using type = T;
};
}  // namespace detail

// One value for QueryOne<T>, a tuple for QueryOne<T, U, ...>.
template <typename... T>
using Row = typename detail::RowOf<T...>::type;

namespace detail {
struct StatementCache;
struct TxState;
class BeneathDir;
}

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1.
  Error Bind(int index, const Param& p);
  // Binds args to parameters 1..n.
  template <typename... A>
  Error BindAll(const A&... args) {
    return bindAll({Param(args)...});
  }
  Error ClearBindings();
  // Makes the statement ready to run again (bindings are kept).
  Error Reset();

  // Runs to the next row: true when a row is ready, false when done.
  Result<bool> Step();
  // Steps until done, ignoring rows.
  Error Run();

  int ColumnCount() const;
  std::string_view ColumnName(int i) const;
  ColumnType Type(int i) const;
  bool IsNull(int i) const { return Type(i) == ColumnType::Null; }

  // Columns are numbered from 0. Column<T> checks the stored type: int64_t
  // and int want INTEGER, bool INTEGER 0 or 1, double REAL or INTEGER,
  // std::string TEXT, Bytes BLOB; std::optional<T> also takes NULL.
  // ErrColumnType otherwise.
  template <typename T>
  Result<T> Column(int i) const;
  // Columns 0..n-1 of the current row, checked as Column<T>.
  template <typename... T>
  Result<Row<T...>> Read() const;

  // Unchecked views with SQLite's own conversions; valid until the next Step.
  std::int64_t Int64(int i) const;
  double Double(int i) const;
  std::string_view TextView(int i) const;
  ByteView BlobView(int i) const;

  std::string_view SQL() const;
  sqlite3_stmt* Handle() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  Error bindAll(std::initializer_list<Param> params);
  // Finalizes, or gives the statement back to its connection's cache.
  void release();
  Error fail(int rc) const;
  template <typename T>
  Error readInto(int i, T& out) const;

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  std::shared_ptr<detail::StatementCache> cache_;  // set when the statement may go back
  const std::string* key_ = nullptr;               // its SQL text, owned by the cache
  std::shared_ptr<detail::TxState> tx_;            // its connection's transaction, told when a step ends it
};

// ---- connections

enum class JournalMode { Wal, Delete, Truncate, Persist, Memory, Off };
enum class Synchronous { Off, Normal, Full, Extra };
enum class TxMode { Deferred, Immediate, Exclusive };
enum class CheckpointMode { Passive, Full, Restart, Truncate };

// What a connection is configured with. The defaults are the stores' settings.
struct Options {
  JournalMode journal_mode = JournalMode::Wal;
  Synchronous synchronous = Synchronous::Full;
  bool foreign_keys = true;
  std::chrono::milliseconds busy_timeout{5000};
  bool trusted_schema = false;
  // The page-count limit (PRAGMA max_page_count); unset leaves SQLite's default.
  std::optional<std::int64_t> max_page_count;
  bool read_only = false;
  bool create = true;  // create the file when missing (ignored when read_only)
  // Reads the file as it lies, writing nothing and needing no room on its
  // disk (a full one included): the write-ahead log's index is kept in this
  // process's memory (exclusive locking mode, no -shm file), the
  // connection refuses every write (query_only), and its close leaves the
  // log where it was, not checked in. The file must exist. Open, OpenFile
  // and OpenBeneath take it; Open then configures nothing more, and
  // Configure is not for such a connection.
  bool read_in_place = false;
  // What QueryOne answers when its query returns no row: ErrNoRows, or the
  // store's own not-found error made to wrap it (Errorf("%w", ErrNoRows)),
  // so that the store's callers test the store's error and not this layer's,
  // while Is(err, ErrNoRows) and the text stay as they were. Open, OpenFile
  // and OpenBeneath take it; an error that does not wrap ErrNoRows is refused.
  Error no_rows = ErrNoRows;
};

struct CheckpointResult {
  bool busy = false;                 // the checkpoint could not complete
  std::int64_t log_frames = -1;      // frames in the WAL (-1 when not in WAL mode)
  std::int64_t checkpointed_frames = -1;
};

// One row of PRAGMA foreign_key_check.
struct ForeignKeyViolation {
  std::string table;
  std::optional<std::int64_t> rowid;  // absent for WITHOUT ROWID tables
  std::string parent;
  std::int64_t fk_index = 0;
};

class Tx;

class Connection {
 public:
  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens and configures (OpenFile then Configure).
  static Result<Connection> Open(const std::string& path, const Options& options = {});
  // Opens without running a statement: SQLite reads nothing yet, so a file
  // that is not a database opens and its first read reports ErrNotADatabase.
  static Result<Connection> OpenFile(const std::string& path, const Options& options = {});
  // OpenFile for the file leaf (one path component) of a directory the
  // caller holds: the database, its -journal, -wal and -shm files and the
  // directory flushes are all reached through the held directory's
  // descriptor, which the connection keeps for its whole life, and never
  // through the directory's path, so a folder on that path renamed away and
  // replaced by a link changes nothing the connection touches. A leaf that
  // is a link is refused (fs::ErrIsLink), as is anything but a regular file
  // (fs::ErrNotRegular); a missing one is fs::ErrNotFound unless
  // options.create lets SQLite make it. The connection is not configured.
  static Result<Connection> OpenBeneath(const fs::Dir& dir, std::string_view leaf, const Options& options = {});
  // Runs, in this order and stopping at the first failure: PRAGMA foreign_keys,
  // journal_mode, synchronous, busy_timeout, trusted_schema, and max_page_count
  // when set.
  Error Configure(const Options& options);

  // Closes the connection. Fails with SQLITE_BUSY, leaving it open, while a
  // Statement of it is alive. A closed or empty connection closes successfully.
  Error Close();
  bool IsOpen() const { return db_ != nullptr; }

  // Prepares exactly one statement; trailing text other than white space or
  // comments is ErrMultipleStatements.
  Result<Statement> Prepare(std::string_view sql);

  // Prepares, binds args and runs one statement to its end.
  template <typename... A>
  Error Exec(std::string_view sql, const A&... args) {
    return execParams(sql, {Param(args)...});
  }
  // Runs every statement of a script in order, without parameters.
  Error ExecScript(std::string_view sql);

  // A prepared, bound statement for stepping through rows.
  template <typename... A>
  Result<Statement> Query(std::string_view sql, const A&... args) {
    Statement st = QB_TRY(Prepare(sql));
    QB_CHECK(st.BindAll(args...));
    return st;
  }
  // The first row's columns, checked as Statement::Column; the connection's
  // not-found error (Options::no_rows, ErrNoRows unless the store named its
  // own) when the query returns no row.
  template <typename... T, typename... A>
  Result<Row<T...>> QueryOne(std::string_view sql, const A&... args) {
    Statement st = QB_TRY(Query(sql, args...));
    if (!QB_TRY(st.Step())) return Fail(no_rows_);
    return st.Read<T...>();
  }

  std::int64_t Changes() const;
  std::int64_t LastInsertRowID() const;
  bool InTransaction() const;

  // IMMEDIATE takes the write lock at once, so a transaction that will write
  // never fails half-way on a lock upgrade.
  Result<Tx> Begin(TxMode mode = TxMode::Immediate);

  // PRAGMA integrity_check / quick_check: the findings (rows other than
  // "ok"), at most max_findings of them; empty when the database is sound.
  // A check reads every page, which would then stay in the connection's
  // cache: the cache is emptied after it (ReleaseCache).
  Result<std::vector<std::string>> IntegrityCheck(int max_findings = 100);
  Result<std::vector<std::string>> QuickCheck(int max_findings = 100);

  // Frees the connection's cached pages that no statement holds; later reads
  // take them from the file again.
  void ReleaseCache();
  Result<std::vector<ForeignKeyViolation>> ForeignKeyCheck();

  Result<CheckpointResult> Checkpoint(CheckpointMode mode);

  // Copies the main database into a new database file at path (replacing
  // what is there) with SQLite's online backup.
  Error BackupTo(const std::string& path);

  Result<std::int64_t> PageSize();
  // PRAGMA synchronous: the level the connection's commits wait for the disk
  // at, and its change. SQLite refuses the change inside a transaction.
  Result<Synchronous> SynchronousLevel();
  Error SetSynchronous(Synchronous level);
  // Sets PRAGMA max_page_count and returns the limit now in force (SQLite
  // never lowers it below the current page count).
  Result<std::int64_t> SetMaxPageCount(std::int64_t pages);

  sqlite3* Handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db);
  Error execParams(std::string_view sql, std::initializer_list<Param> params);
  void closeCache();
  Result<std::vector<std::string>> checkRows(std::string_view pragma, int max_findings);
  // ErrTransactionEnded while a Tx is open on a connection SQLite took out
  // of its transaction; a new statement is refused then.
  Error txEnded() const;

  friend class Tx;
  sqlite3* db_ = nullptr;
  std::shared_ptr<detail::StatementCache> cache_;
  std::shared_ptr<detail::TxState> tx_;
  // The directory an OpenBeneath connection was opened beneath; SQLite's
  // files hold it too, for a close SQLite defers.
  std::shared_ptr<detail::BeneathDir> beneath_;
  Error no_rows_ = ErrNoRows;
};

// A transaction on a connection. Destroying it before Commit rolls it back,
// so every early return of an error undoes the writes.
class [[nodiscard]] Tx {
 public:
  Tx(Tx&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Tx& operator=(Tx&&) = delete;
  Tx(const Tx&) = delete;
  ~Tx();

  // On failure the transaction stays open (rolled back by Rollback or the
  // destructor) unless SQLite already ended it. Once SQLite has ended it
  // (a full disk, an I/O error), every further statement on the connection
  // and the commit fail with ErrTransactionEnded, wrapping that failure,
  // until the Tx is rolled back or destroyed.
  Error Commit();
  Error Rollback();
  bool Active() const { return conn_ != nullptr; }

  // The connection, for helpers that take Connection&.
  Connection& Conn() const { return *conn_; }

  template <typename... A>
  Error Exec(std::string_view sql, const A&... args) {
    return conn_->Exec(sql, args...);
  }
  Error ExecScript(std::string_view sql) { return conn_->ExecScript(sql); }
  template <typename... A>
  Result<Statement> Query(std::string_view sql, const A&... args) {
    return conn_->Query(sql, args...);
  }
  template <typename... T, typename... A>
  Result<Row<T...>> QueryOne(std::string_view sql, const A&... args) {
    return conn_->QueryOne<T...>(sql, args...);
  }

 private:
  friend class Connection;
  explicit Tx(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

// ---- template definitions

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <>
Error Statement::readInto<std::int64_t>(int i, std::int64_t& out) const;
template <>
Error Statement::readInto<int>(int i, int& out) const;
template <>
Error Statement::readInto<bool>(int i, bool& out) const;
template <>
Error Statement::readInto<double>(int i, double& out) const;
template <>
Error Statement::readInto<std::string>(int i, std::string& out) const;
template <>
Error Statement::readInto<Bytes>(int i, Bytes& out) const;

template <typename T>
Error Statement::readInto(int i, T& out) const {
  static_assert(IsOptional<T>::value, "unsupported column type");
  if (IsNull(i)) {
    out.reset();
    return {};
  }
  typename T::value_type v{};
  QB_CHECK(readInto(i, v));
  out = std::move(v);
  return {};
}

template <typename T>
Result<T> Statement::Column(int i) const {
  T out{};
  QB_CHECK(readInto(i, out));
  return out;
}

template <typename... T>
Result<Row<T...>> Statement::Read() const {
  if constexpr (sizeof...(T) == 1) {
    return Column<T...>(0);
  } else {
    std::tuple<T...> row;
    Error err;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((err ? void() : void(err = readInto(static_cast<int>(I), std::get<I>(row)))), ...);
    }(std::index_sequence_for<T...>{});
    if (err) return Fail(err);
    return row;
  }
}

}  // namespace qb::sqlite
