#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/sqlite/beneath_vfs.h"
#include "base/sqlite/sqlite.h"
#include "base/sync/mutex.h"

namespace qb::sqlite {

namespace {

Constraint classify(int extended) {
  switch (extended) {
    case SQLITE_CONSTRAINT_UNIQUE: return Constraint::Unique;
    case SQLITE_CONSTRAINT_PRIMARYKEY: return Constraint::PrimaryKey;
    case SQLITE_CONSTRAINT_ROWID: return Constraint::PrimaryKey;
    case SQLITE_CONSTRAINT_FOREIGNKEY: return Constraint::ForeignKey;
    case SQLITE_CONSTRAINT_CHECK: return Constraint::Check;
    case SQLITE_CONSTRAINT_NOTNULL: return Constraint::NotNull;
    case SQLITE_CONSTRAINT_TRIGGER: return Constraint::Trigger;
    case SQLITE_CONSTRAINT_DATATYPE: return Constraint::Datatype;
    default: return Constraint::Other;
  }
}

const Error& constraintSentinel(Constraint c) {
  switch (c) {
    case Constraint::Unique: return ErrUniqueConstraint;
    case Constraint::PrimaryKey: return ErrPrimaryKeyConstraint;
    case Constraint::ForeignKey: return ErrForeignKeyConstraint;
    case Constraint::Check: return ErrCheckConstraint;
    case Constraint::NotNull: return ErrNotNullConstraint;
    case Constraint::Trigger: return ErrTriggerConstraint;
    case Constraint::Datatype: return ErrDatatypeConstraint;
    case Constraint::None:
    case Constraint::Other: break;
  }
  return ErrConstraint;
}

// The names of the extended codes of the failures whose text says nothing
// of their cause: every one SQLite defines for those primary codes.
const char* extendedName(int extended) {
  switch (extended) {
    case SQLITE_IOERR: return "SQLITE_IOERR";
    case SQLITE_IOERR_READ: return "SQLITE_IOERR_READ";
    case SQLITE_IOERR_SHORT_READ: return "SQLITE_IOERR_SHORT_READ";
    case SQLITE_IOERR_WRITE: return "SQLITE_IOERR_WRITE";
    case SQLITE_IOERR_FSYNC: return "SQLITE_IOERR_FSYNC";
    case SQLITE_IOERR_DIR_FSYNC: return "SQLITE_IOERR_DIR_FSYNC";
    case SQLITE_IOERR_TRUNCATE: return "SQLITE_IOERR_TRUNCATE";
    case SQLITE_IOERR_FSTAT: return "SQLITE_IOERR_FSTAT";
    case SQLITE_IOERR_UNLOCK: return "SQLITE_IOERR_UNLOCK";
    case SQLITE_IOERR_RDLOCK: return "SQLITE_IOERR_RDLOCK";
    case SQLITE_IOERR_DELETE: return "SQLITE_IOERR_DELETE";
    case SQLITE_IOERR_BLOCKED: return "SQLITE_IOERR_BLOCKED";
    case SQLITE_IOERR_NOMEM: return "SQLITE_IOERR_NOMEM";
    case SQLITE_IOERR_ACCESS: return "SQLITE_IOERR_ACCESS";
    case SQLITE_IOERR_CHECKRESERVEDLOCK: return "SQLITE_IOERR_CHECKRESERVEDLOCK";
    case SQLITE_IOERR_LOCK: return "SQLITE_IOERR_LOCK";
    case SQLITE_IOERR_CLOSE: return "SQLITE_IOERR_CLOSE";
    case SQLITE_IOERR_DIR_CLOSE: return "SQLITE_IOERR_DIR_CLOSE";
    case SQLITE_IOERR_SHMOPEN: return "SQLITE_IOERR_SHMOPEN";
    case SQLITE_IOERR_SHMSIZE: return "SQLITE_IOERR_SHMSIZE";
    case SQLITE_IOERR_SHMLOCK: return "SQLITE_IOERR_SHMLOCK";
    case SQLITE_IOERR_SHMMAP: return "SQLITE_IOERR_SHMMAP";
    case SQLITE_IOERR_SEEK: return "SQLITE_IOERR_SEEK";
    case SQLITE_IOERR_DELETE_NOENT: return "SQLITE_IOERR_DELETE_NOENT";
    case SQLITE_IOERR_MMAP: return "SQLITE_IOERR_MMAP";
    case SQLITE_IOERR_GETTEMPPATH: return "SQLITE_IOERR_GETTEMPPATH";
    case SQLITE_IOERR_CONVPATH: return "SQLITE_IOERR_CONVPATH";
    case SQLITE_IOERR_VNODE: return "SQLITE_IOERR_VNODE";
    case SQLITE_IOERR_AUTH: return "SQLITE_IOERR_AUTH";
    case SQLITE_IOERR_BEGIN_ATOMIC: return "SQLITE_IOERR_BEGIN_ATOMIC";
    case SQLITE_IOERR_COMMIT_ATOMIC: return "SQLITE_IOERR_COMMIT_ATOMIC";
    case SQLITE_IOERR_ROLLBACK_ATOMIC: return "SQLITE_IOERR_ROLLBACK_ATOMIC";
    case SQLITE_IOERR_DATA: return "SQLITE_IOERR_DATA";
    case SQLITE_IOERR_CORRUPTFS: return "SQLITE_IOERR_CORRUPTFS";
    case SQLITE_FULL: return "SQLITE_FULL";
    case SQLITE_READONLY: return "SQLITE_READONLY";
    case SQLITE_READONLY_RECOVERY: return "SQLITE_READONLY_RECOVERY";
    case SQLITE_READONLY_CANTLOCK: return "SQLITE_READONLY_CANTLOCK";
    case SQLITE_READONLY_ROLLBACK: return "SQLITE_READONLY_ROLLBACK";
    case SQLITE_READONLY_DBMOVED: return "SQLITE_READONLY_DBMOVED";
    case SQLITE_READONLY_CANTINIT: return "SQLITE_READONLY_CANTINIT";
    case SQLITE_READONLY_DIRECTORY: return "SQLITE_READONLY_DIRECTORY";
    case SQLITE_PERM: return "SQLITE_PERM";
    case SQLITE_CANTOPEN: return "SQLITE_CANTOPEN";
    case SQLITE_CANTOPEN_NOTEMPDIR: return "SQLITE_CANTOPEN_NOTEMPDIR";
    case SQLITE_CANTOPEN_ISDIR: return "SQLITE_CANTOPEN_ISDIR";
    case SQLITE_CANTOPEN_FULLPATH: return "SQLITE_CANTOPEN_FULLPATH";
    case SQLITE_CANTOPEN_CONVPATH: return "SQLITE_CANTOPEN_CONVPATH";
    case SQLITE_CANTOPEN_DIRTYWAL: return "SQLITE_CANTOPEN_DIRTYWAL";
    case SQLITE_CANTOPEN_SYMLINK: return "SQLITE_CANTOPEN_SYMLINK";
    default: return nullptr;
  }
}

// The errno of the failed system call behind an I/O or open failure. The
// connection's own copy is read from errno when SQLite finishes the
// statement, after the rollback's calls, and is often 0 by then; the unix
// files keep the errno of their own last failure, the database's and its
// journal's or write-ahead log's alike.
int lastFileErrno(sqlite3* db) {
  if (int e = sqlite3_system_errno(db); e != 0) return e;
  int e = 0;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_LAST_ERRNO, &e) == SQLITE_OK && e != 0) return e;
  sqlite3_file* journal = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &journal) == SQLITE_OK && journal != nullptr &&
      journal->pMethods != nullptr) {
    e = 0;
    if (journal->pMethods->xFileControl(journal, SQLITE_FCNTL_LAST_ERRNO, &e) == SQLITE_OK) return e;
  }
  return 0;
}

bool causeHidden(int code) {
  return code == SQLITE_IOERR || code == SQLITE_FULL || code == SQLITE_READONLY || code == SQLITE_PERM ||
         code == SQLITE_CANTOPEN;
}

// The error of the last failed call on db; rc is the code the call returned.
Error dbError(sqlite3* db, int rc) {
  int extended = db ? sqlite3_extended_errcode(db) : rc;
  // The connection's last error can be stale when rc came from elsewhere
  // (for example the backup object); the returned code wins.
  if ((extended & 0xff) != (rc & 0xff)) extended = rc;
  std::string message = db && (sqlite3_errcode(db) & 0xff) == (rc & 0xff) ? sqlite3_errmsg(db)
                                                                          : sqlite3_errstr(rc);
  // SQLite keeps the system's errno only for the I/O and open failures it
  // raised itself; for any other code it is a leftover of an earlier call.
  int system_errno = 0;
  if (db != nullptr && ((rc & 0xff) == SQLITE_IOERR || (rc & 0xff) == SQLITE_CANTOPEN)) {
    system_errno = lastFileErrno(db);
  }
  Error err = FailureError(rc & 0xff, extended, std::move(message), system_errno);
  // A full disk is mended by the operator, who has to know which database
  // found no room: its file leads the text.
  auto naming = [db](Error full) {
    const char* file = db != nullptr ? sqlite3_db_filename(db, "main") : nullptr;
    if (file == nullptr || *file == '\0') return full;
    return Errorf("%s: %w", detail::DisplayName(file), full);
  };
  // SQLite reports a write that found no room on the file system (the
  // write-ahead log's index, a journal) as an I/O error; it is a full disk,
  // and is said so.
  if ((rc & 0xff) == SQLITE_IOERR && system_errno == ENOSPC) return naming(Errorf("%w: %w", err, ErrFull));
  if ((rc & 0xff) == SQLITE_FULL) return naming(err);
  // A file system turned read-only under an open database fails its writes
  // with EROFS, which SQLite reports as an I/O error.
  if ((rc & 0xff) == SQLITE_IOERR && system_errno == EROFS) return Errorf("%w: %w", err, ErrReadOnly);
  return err;
}

const char* journalModeName(JournalMode m) {
  switch (m) {
    case JournalMode::Wal: return "WAL";
    case JournalMode::Delete: return "DELETE";
    case JournalMode::Truncate: return "TRUNCATE";
    case JournalMode::Persist: return "PERSIST";
    case JournalMode::Memory: return "MEMORY";
    case JournalMode::Off: return "OFF";
  }
  return "WAL";
}

const char* synchronousName(Synchronous s) {
  switch (s) {
    case Synchronous::Off: return "OFF";
    case Synchronous::Normal: return "NORMAL";
    case Synchronous::Full: return "FULL";
    case Synchronous::Extra: return "EXTRA";
  }
  return "FULL";
}

bool onlySpaceOrComments(const char* p) {
  // sqlite3_prepare_v2 already skips leading white space and comments of the
  // next statement when it returns a null statement for them.
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
  return *p == '\0';
}

}  // namespace

Error FailureError(int code, int extended_code, std::string message, int system_errno) {
  Failure f;
  f.code = code & 0xff;
  f.extended_code = extended_code;
  f.message = message;
  f.system_errno = system_errno;
  if (causeHidden(f.code)) {
    const char* name = extendedName(extended_code);
    std::string detail = name != nullptr ? name : "extended code " + std::to_string(extended_code);
    if (system_errno != 0) {
      const char* errname = strerrorname_np(system_errno);
      detail += ", errno " + std::to_string(system_errno) + (errname != nullptr ? std::string(" ") + errname : "") +
                ": " + std::strerror(system_errno);
    }
    message += " (" + detail + ")";
  }
  Error cause;
  switch (f.code) {
    case SQLITE_CORRUPT: cause = ErrCorrupt; break;
    case SQLITE_NOTADB: cause = ErrNotADatabase; break;
    case SQLITE_BUSY: cause = ErrBusy; break;
    case SQLITE_FULL: cause = ErrFull; break;
    case SQLITE_READONLY: cause = ErrReadOnly; break;
    case SQLITE_IOERR: cause = ErrIO; break;
    case SQLITE_CONSTRAINT:
      f.constraint = classify(extended_code);
      cause = constraintSentinel(f.constraint);
      break;
    default: break;
  }
  return Error::Typed(std::move(message), std::move(f), std::move(cause));
}

bool IsCorruption(const Error& err) {
  // By sentinel rather than by the first Failure payload: a joined error may
  // carry an unrelated failure before the corruption.
  return Is(err, ErrCorrupt) || Is(err, ErrNotADatabase);
}

// ---- Statement

namespace detail {

// The statements a connection prepared and that are done, by their SQL
// text. Bounded: texts past the limit (statements built with values in
// them) are finalized as before, and only a few idle copies of one text are
// kept. A statement that outlives its connection finds the cache closed and
// is finalized. Its own lock: SQLite serializes the connection's calls, and a
// statement may end on another thread than the one preparing the next.
struct StatementCache {
  static constexpr std::size_t kMaxTexts = 256;
  static constexpr std::size_t kMaxIdlePerText = 4;

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  ~StatementCache() { Close(); }

  void FinalizeIdle() {
    sync::MutexLock lock(mu);
    for (auto& [text, idle] : statements) {
      for (sqlite3_stmt* st : idle) sqlite3_finalize(st);
      idle.clear();
    }
  }
  void Close() {
    {
      sync::MutexLock lock(mu);
      closed = true;
    }
    FinalizeIdle();
  }

  sync::Mutex mu;
  bool closed GUARDED_BY(mu) = false;
  // Guarded by mu. Never erased while open: a statement handed out points at its key.
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>, Hash, std::equal_to<>> statements GUARDED_BY(mu);
};

// Whether a Tx is open on the connection, and the failure that made SQLite
// end its transaction, if one did. Its own lock, as the statement cache's.
struct TxState {
  sync::Mutex mu;
  bool open GUARDED_BY(mu) = false;
  Error endedBy GUARDED_BY(mu);
  void Begun() {
    sync::MutexLock lock(mu);
    open = true;
    endedBy = {};
  }
  void Ended(const Error& err) {
    sync::MutexLock lock(mu);
    if (open && !endedBy) endedBy = err;
  }
  void Done() {
    sync::MutexLock lock(mu);
    open = false;
    endedBy = {};
  }
  // The refusal of a statement on a connection outside its transaction
  // while a Tx is still open on it: SQLite ended the transaction.
  Error Refusal() {
    sync::MutexLock lock(mu);
    if (!open) return {};
    return endedBy ? Errorf("%w: %w", ErrTransactionEnded, endedBy) : ErrTransactionEnded;
  }
};

}  // namespace detail

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      db_(std::exchange(other.db_, nullptr)),
      cache_(std::move(other.cache_)),
      key_(std::exchange(other.key_, nullptr)),
      tx_(std::move(other.tx_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    key_ = std::exchange(other.key_, nullptr);
    tx_ = std::move(other.tx_);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  sqlite3_stmt* st = std::exchange(stmt_, nullptr);
  std::shared_ptr<detail::StatementCache> cache = std::move(cache_);
  const std::string* key = std::exchange(key_, nullptr);
  if (st == nullptr) return;
  if (cache && key != nullptr) {
    sync::MutexLock lock(cache->mu);
    auto it = cache->closed ? cache->statements.end() : cache->statements.find(*key);
    if (it != cache->statements.end() && it->second.size() < detail::StatementCache::kMaxIdlePerText) {
      sqlite3_reset(st);
      sqlite3_clear_bindings(st);
      it->second.push_back(st);
      return;
    }
  }
  sqlite3_finalize(st);
}

Error Statement::fail(int rc) const { return dbError(db_, rc); }

Error Statement::Bind(int index, const Param& p) {
  if (!stmt_) return ErrClosed;
  int rc = std::visit(
      [&](const auto& v) -> int {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Null>) {
          return sqlite3_bind_null(stmt_, index);
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          return sqlite3_bind_int64(stmt_, index, v);
        } else if constexpr (std::is_same_v<V, std::uint64_t>) {
          if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return -1;
          return sqlite3_bind_int64(stmt_, index, static_cast<std::int64_t>(v));
        } else if constexpr (std::is_same_v<V, double>) {
          return sqlite3_bind_double(stmt_, index, v);
        } else if constexpr (std::is_same_v<V, std::string_view>) {
          // A null data pointer would bind NULL; an empty text must stay text.
          return sqlite3_bind_text64(stmt_, index, v.data() ? v.data() : "", v.size(),
                                     SQLITE_TRANSIENT, SQLITE_UTF8);
        } else {
          if (v.empty()) return sqlite3_bind_zeroblob(stmt_, index, 0);
          return sqlite3_bind_blob64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT);
        }
      },
      p.value());
  if (rc == -1) return Errorf("%w: parameter %d above the 64-bit signed range", ErrParamRange, index);
  if (rc != SQLITE_OK) return fail(rc);
  return {};
}

Error Statement::bindAll(std::initializer_list<Param> params) {
  if (!stmt_) return ErrClosed;
  int want = sqlite3_bind_parameter_count(stmt_);
  if (static_cast<int>(params.size()) != want) {
    return Errorf("%w: statement takes %d parameters, got %d", ErrParamRange, want,
                  static_cast<int>(params.size()));
  }
  int i = 1;
  for (const Param& p : params) QB_CHECK(Bind(i++, p));
  return {};
}

Error Statement::ClearBindings() {
  if (!stmt_) return ErrClosed;
  sqlite3_clear_bindings(stmt_);
  return {};
}

Error Statement::Reset() {
  if (!stmt_) return ErrClosed;
  // sqlite3_reset repeats the last step's error; that was reported already.
  sqlite3_reset(stmt_);
  return {};
}

Result<bool> Statement::Step() {
  if (!stmt_) return Fail(ErrClosed);
  const bool inTransaction = tx_ && sqlite3_get_autocommit(db_) == 0;
  // A statement prepared inside a transaction SQLite has since ended would
  // run on its own, outside it.
  if (tx_ && !inTransaction) QB_CHECK(tx_->Refusal());
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error err = fail(rc);
  sqlite3_reset(stmt_);
  // SQLite rolled the whole transaction back on this failure.
  if (inTransaction && sqlite3_get_autocommit(db_) != 0) tx_->Ended(err);
  return Fail(err);
}

Error Statement::Run() {
  while (QB_TRY(Step())) {
  }
  return {};
}

int Statement::ColumnCount() const { return stmt_ ? sqlite3_column_count(stmt_) : 0; }

std::string_view Statement::ColumnName(int i) const {
  const char* n = stmt_ ? sqlite3_column_name(stmt_, i) : nullptr;
  return n ? std::string_view(n) : std::string_view();
}

ColumnType Statement::Type(int i) const {
  return static_cast<ColumnType>(sqlite3_column_type(stmt_, i));
}

std::int64_t Statement::Int64(int i) const { return sqlite3_column_int64(stmt_, i); }
double Statement::Double(int i) const { return sqlite3_column_double(stmt_, i); }

std::string_view Statement::TextView(int i) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  int n = sqlite3_column_bytes(stmt_, i);
  return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}

ByteView Statement::BlobView(int i) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
  int n = sqlite3_column_bytes(stmt_, i);
  return p ? ByteView(p, static_cast<std::size_t>(n)) : ByteView();
}

std::string_view Statement::SQL() const {
  const char* s = stmt_ ? sqlite3_sql(stmt_) : nullptr;
  return s ? std::string_view(s) : std::string_view();
}

namespace {

const char* typeName(ColumnType t) {
  switch (t) {
    case ColumnType::Integer: return "INTEGER";
    case ColumnType::Float: return "REAL";
    case ColumnType::Text: return "TEXT";
    case ColumnType::Blob: return "BLOB";
    case ColumnType::Null: return "NULL";
  }
  return "?";
}

Error typeError(const Statement& st, int i, const char* want) {
  return Errorf("%w: column %d (%s) is %s, want %s", ErrColumnType, i, std::string(st.ColumnName(i)),
                typeName(st.Type(i)), want);
}

}  // namespace

template <>
Error Statement::readInto<std::int64_t>(int i, std::int64_t& out) const {
  if (Type(i) != ColumnType::Integer) return typeError(*this, i, "INTEGER");
  out = Int64(i);
  return {};
}

template <>
Error Statement::readInto<int>(int i, int& out) const {
  std::int64_t v = 0;
  QB_CHECK(readInto(i, v));
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    return Errorf("%w: column %d value %d does not fit int", ErrColumnType, i, v);
  }
  out = static_cast<int>(v);
  return {};
}

template <>
Error Statement::readInto<bool>(int i, bool& out) const {
  std::int64_t v = 0;
  QB_CHECK(readInto(i, v));
  if (v != 0 && v != 1) return Errorf("%w: column %d value %d is not 0 or 1", ErrColumnType, i, v);
  out = v == 1;
  return {};
}

template <>
Error Statement::readInto<double>(int i, double& out) const {
  ColumnType t = Type(i);
  if (t != ColumnType::Float && t != ColumnType::Integer) return typeError(*this, i, "REAL");
  out = Double(i);
  return {};
}

template <>
Error Statement::readInto<std::string>(int i, std::string& out) const {
  if (Type(i) != ColumnType::Text) return typeError(*this, i, "TEXT");
  out = std::string(TextView(i));
  return {};
}

template <>
Error Statement::readInto<Bytes>(int i, Bytes& out) const {
  if (Type(i) != ColumnType::Blob) return typeError(*this, i, "BLOB");
  ByteView b = BlobView(i);
  out.assign(b.begin(), b.end());
  return {};
}

// ---- Connection

Connection::Connection(sqlite3* db)
    : db_(db), cache_(std::make_shared<detail::StatementCache>()), tx_(std::make_shared<detail::TxState>()) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      cache_(std::move(other.cache_)),
      tx_(std::move(other.tx_)),
      beneath_(std::move(other.beneath_)),
      no_rows_(other.no_rows_) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    closeCache();
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    tx_ = std::move(other.tx_);
    beneath_ = std::move(other.beneath_);
    no_rows_ = other.no_rows_;
  }
  return *this;
}

void Connection::closeCache() {
  if (cache_) cache_->Close();
}

// close_v2 defers the close until the last statement is finalized, so a
// statement that outlives its connection neither leaks it nor dangles.
Connection::~Connection() {
  closeCache();
  if (db_) sqlite3_close_v2(db_);
}

namespace {

// Serialized (FULLMUTEX): a connection may be used from several threads;
// read-only, or read-write and created only when asked.
int openFlags(const Options& options) {
  int flags = SQLITE_OPEN_FULLMUTEX;
  if (options.read_in_place) {
    // Read-write at the file only: the exclusive lock that keeps the log's
    // index in memory is a write lock. query_only refuses every write.
    flags |= SQLITE_OPEN_READWRITE;
  } else if (options.read_only) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    if (options.create) flags |= SQLITE_OPEN_CREATE;
  }
  return flags;
}

// What read_in_place asks of a connection just opened, before its first
// read: no checkpoint at its close, the log's index in its memory, no write.
int holdInPlace(sqlite3* db) {
  int rc = sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  for (const char* pragma : {"PRAGMA locking_mode=EXCLUSIVE", "PRAGMA query_only=ON", "PRAGMA trusted_schema=OFF"}) {
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, pragma, nullptr, nullptr, nullptr);
  }
  return rc;
}

// A store's not-found error stands for ErrNoRows, so it must still be one.
Error checkNoRows(const Options& options) {
  if (Is(options.no_rows, ErrNoRows)) return {};
  return Error::New("sqlite: a connection's not-found error must wrap sql: no rows in result set");
}

}  // namespace

Result<Connection> Connection::OpenFile(const std::string& path, const Options& options) {
  QB_CHECK(checkNoRows(options));
  const int flags = openFlags(options);
  const char* vfs = detail::PathVfsName();
  if (vfs == nullptr) return Fail(Error::New("sqlite: the unix VFS is missing"));
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, vfs);
  if (rc == SQLITE_OK && options.read_in_place) rc = holdInPlace(db);
  if (rc != SQLITE_OK) {
    Error err = dbError(db, rc);
    sqlite3_close_v2(db);
    return Fail(err);
  }
  sqlite3_extended_result_codes(db, 1);
  Connection conn(db);
  conn.no_rows_ = options.no_rows;
  return conn;
}

Result<Connection> Connection::OpenBeneath(const fs::Dir& dir, std::string_view leaf, const Options& options) {
  if (!dir.valid()) return Fail(ErrClosed);
  QB_CHECK(checkNoRows(options));
  auto rel = fs::RelPath::Parse(leaf);
  if (!rel || rel->Segments().size() != 1) return Fail(Errorf("open database %q: %w", leaf, fs::ErrUnsafePath));
  if (auto info = dir.Lstat(*rel); !info) {
    if (!Is(info.error(), fs::ErrNotFound) || options.read_only || options.read_in_place || !options.create) {
      return Fail(info.error());
    }
  } else if (info->type == fs::FileType::Symlink) {
    return Fail(Errorf("open database %q in %q: %w", leaf, dir.name(), fs::ErrIsLink));
  } else if (info->type != fs::FileType::Regular) {
    return Fail(Errorf("open database %q in %q: %w", leaf, dir.name(), fs::ErrNotRegular));
  }

  std::shared_ptr<detail::BeneathDir> held = QB_TRY(detail::BeneathDir::Hold(dir.fd(), dir.name()));
  const char* vfs = detail::BeneathVfsName();
  if (vfs == nullptr) return Fail(Error::New("sqlite: the unix VFS is missing"));
  const int flags = openFlags(options);
  const std::string name = held->Name(leaf);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, vfs);
  if (rc == SQLITE_OK && options.read_in_place) rc = holdInPlace(db);
  if (rc != SQLITE_OK) {
    Error err = dbError(db, rc);
    sqlite3_close_v2(db);
    return Fail(Errorf("open database %q in %q: %w", leaf, dir.name(), err));
  }
  Connection conn(db);
  conn.beneath_ = std::move(held);
  conn.no_rows_ = options.no_rows;
  sqlite3_extended_result_codes(db, 1);

  // The unix VFS opens the leaf without following a link; what it opened
  // must still be what the name in the held directory is: a regular file of
  // the same inode.
  auto after = dir.Lstat(*rel);
  if (!after) return Fail(after.error());
  if (after->type != fs::FileType::Regular) {
    return Fail(Errorf("open database %q in %q: %w", leaf, dir.name(),
                       after->type == fs::FileType::Symlink ? fs::ErrIsLink : fs::ErrNotRegular));
  }
  int moved = 1;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || moved != 0) {
    return Fail(Errorf("open database %q in %q: the file was replaced while it was opened", leaf, dir.name()));
  }
  return conn;
}

Result<Connection> Connection::Open(const std::string& path, const Options& options) {
  Connection conn = QB_TRY(OpenFile(path, options));
  if (!options.read_in_place) QB_CHECK(conn.Configure(options));
  return conn;
}

Error Connection::Configure(const Options& options) {
  if (!db_) return ErrClosed;
  QB_CHECK(Exec(options.foreign_keys ? "PRAGMA foreign_keys=ON" : "PRAGMA foreign_keys=OFF"));
  QB_CHECK(Exec(std::string("PRAGMA journal_mode=") + journalModeName(options.journal_mode)));
  QB_CHECK(Exec(std::string("PRAGMA synchronous=") + synchronousName(options.synchronous)));
  QB_CHECK(Exec("PRAGMA busy_timeout=" + std::to_string(options.busy_timeout.count())));
  QB_CHECK(Exec(options.trusted_schema ? "PRAGMA trusted_schema=ON" : "PRAGMA trusted_schema=OFF"));
  if (options.max_page_count) QB_CHECK(SetMaxPageCount(*options.max_page_count));
  return {};
}

Error Connection::Close() {
  if (!db_) return {};
  // The idle statements go first; one still in use keeps the connection open.
  if (cache_) cache_->FinalizeIdle();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) return dbError(db_, rc);  // still open: statements remain
  db_ = nullptr;
  beneath_.reset();
  return {};
}

Error Connection::txEnded() const {
  if (!tx_ || sqlite3_get_autocommit(db_) == 0) return {};
  return tx_->Refusal();
}

Result<Statement> Connection::Prepare(std::string_view sql) {
  if (!db_) return Fail(ErrClosed);
  QB_CHECK(txEnded());
  if (cache_) {
    sync::MutexLock lock(cache_->mu);
    auto cached = cache_->statements.find(sql);
    if (cached != cache_->statements.end() && !cached->second.empty()) {
      Statement st(cached->second.back(), db_);
      cached->second.pop_back();
      st.cache_ = cache_;
      st.key_ = &cached->first;
      st.tx_ = tx_;
      return st;
    }
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
  if (rc != SQLITE_OK) return Fail(dbError(db_, rc));
  Statement st(stmt, db_);
  st.tx_ = tx_;
  if (tail && tail < sql.data() + sql.size()) {
    // Whatever follows must be empty or comments only: prepare it to find out.
    std::string rest(tail, sql.data() + sql.size() - tail);
    sqlite3_stmt* next = nullptr;
    const char* next_tail = nullptr;
    rc = sqlite3_prepare_v3(db_, rest.c_str(), -1, 0, &next, &next_tail);
    bool extra = next != nullptr || rc != SQLITE_OK || !onlySpaceOrComments(next_tail);
    if (next) sqlite3_finalize(next);
    if (extra) return Fail(ErrMultipleStatements);
  }
  if (!stmt) return Fail(Errorf("sqlite statement text is empty"));
  if (cache_) {
    sync::MutexLock lock(cache_->mu);
    auto cached = cache_->statements.find(sql);
    if (cached == cache_->statements.end() && cache_->statements.size() < detail::StatementCache::kMaxTexts) {
      cached = cache_->statements.emplace(std::string(sql), std::vector<sqlite3_stmt*>{}).first;
    }
    if (cached != cache_->statements.end()) {
      st.cache_ = cache_;
      st.key_ = &cached->first;
    }
  }
  return st;
}

Error Connection::execParams(std::string_view sql, std::initializer_list<Param> params) {
  Statement st = QB_TRY(Prepare(sql));
  QB_CHECK(st.bindAll(params));
  return st.Run();
}

Error Connection::ExecScript(std::string_view sql) {
  if (!db_) return ErrClosed;
  QB_CHECK(txEnded());
  std::string text(sql);
  const char* p = text.c_str();
  while (*p) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_, p, -1, 0, &stmt, &tail);
    if (rc != SQLITE_OK) return dbError(db_, rc);
    p = tail;
    if (!stmt) continue;  // white space or a comment
    Statement st(stmt, db_);
    st.tx_ = tx_;
    QB_CHECK(st.Run());
  }
  return {};
}

std::int64_t Connection::Changes() const { return db_ ? sqlite3_changes64(db_) : 0; }
std::int64_t Connection::LastInsertRowID() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }
bool Connection::InTransaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

Result<Tx> Connection::Begin(TxMode mode) {
  const char* sql = mode == TxMode::Deferred    ? "BEGIN DEFERRED"
                    : mode == TxMode::Exclusive ? "BEGIN EXCLUSIVE"
                                                : "BEGIN IMMEDIATE";
  QB_CHECK(Exec(sql));
  if (tx_) tx_->Begun();
  return Tx(this);
}

Result<std::vector<std::string>> Connection::checkRows(std::string_view pragma, int max_findings) {
  std::vector<std::string> findings;
  {
    Statement st = QB_TRY(Prepare(pragma));
    while (QB_TRY(st.Step())) {
      std::string row(st.TextView(0));
      if (row == "ok") continue;
      if (static_cast<int>(findings.size()) < max_findings) findings.push_back(std::move(row));
    }
  }
  ReleaseCache();
  return findings;
}

void Connection::ReleaseCache() {
  if (db_) (void)sqlite3_db_release_memory(db_);
}

Result<std::vector<std::string>> Connection::IntegrityCheck(int max_findings) {
  return checkRows("PRAGMA integrity_check", max_findings);
}

Result<std::vector<std::string>> Connection::QuickCheck(int max_findings) {
  return checkRows("PRAGMA quick_check", max_findings);
}

Result<std::vector<ForeignKeyViolation>> Connection::ForeignKeyCheck() {
  Statement st = QB_TRY(Prepare("PRAGMA foreign_key_check"));
  std::vector<ForeignKeyViolation> out;
  while (QB_TRY(st.Step())) {
    ForeignKeyViolation v;
    v.table = std::string(st.TextView(0));
    if (!st.IsNull(1)) v.rowid = st.Int64(1);
    v.parent = std::string(st.TextView(2));
    v.fk_index = st.Int64(3);
    out.push_back(std::move(v));
  }
  return out;
}

Result<CheckpointResult> Connection::Checkpoint(CheckpointMode mode) {
  const char* sql = mode == CheckpointMode::Full       ? "PRAGMA wal_checkpoint(FULL)"
                    : mode == CheckpointMode::Restart  ? "PRAGMA wal_checkpoint(RESTART)"
                    : mode == CheckpointMode::Truncate ? "PRAGMA wal_checkpoint(TRUNCATE)"
                                                       : "PRAGMA wal_checkpoint(PASSIVE)";
  Statement st = QB_TRY(Prepare(sql));
  if (!QB_TRY(st.Step())) return Fail(Errorf("%w: wal_checkpoint returned no row", ErrNoRows));
  CheckpointResult r;
  r.busy = st.Int64(0) != 0;
  r.log_frames = st.Int64(1);
  r.checkpointed_frames = st.Int64(2);
  return r;
}

Error Connection::BackupTo(const std::string& path) {
  if (!db_) return ErrClosed;
  sqlite3* dest = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &dest,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    Error err = dbError(dest, rc);
    sqlite3_close_v2(dest);
    return Errorf("open backup destination: %w", err);
  }
  sqlite3_extended_result_codes(dest, 1);
  sqlite3_backup* b = sqlite3_backup_init(dest, "main", db_, "main");
  if (!b) {
    Error err = dbError(dest, sqlite3_errcode(dest));
    sqlite3_close_v2(dest);
    return err;
  }
  // One step copies every page; the source is this connection, which the
  // caller holds, so nothing writes to it meanwhile.
  rc = sqlite3_backup_step(b, -1);
  Error err;
  if (rc != SQLITE_DONE) err = dbError(dest, rc);
  int finish = sqlite3_backup_finish(b);
  if (!err && finish != SQLITE_OK) err = dbError(dest, finish);
  int close = sqlite3_close(dest);
  if (!err && close != SQLITE_OK) err = FailureError(close, close, sqlite3_errstr(close));
  return err;
}

Result<std::int64_t> Connection::PageSize() {
  return QueryOne<std::int64_t>("PRAGMA page_size");
}

Result<Synchronous> Connection::SynchronousLevel() {
  const auto level = QB_TRY(QueryOne<std::int64_t>("PRAGMA synchronous"));
  switch (level) {
    case 0: return Synchronous::Off;
    case 1: return Synchronous::Normal;
    case 2: return Synchronous::Full;
    case 3: return Synchronous::Extra;
  }
  return Fail(Errorf("PRAGMA synchronous answered %d", static_cast<int>(level)));
}

Error Connection::SetSynchronous(Synchronous level) {
  return Exec(std::string("PRAGMA synchronous=") + synchronousName(level));
}

Result<std::int64_t> Connection::SetMaxPageCount(std::int64_t pages) {
  return QueryOne<std::int64_t>("PRAGMA max_page_count=" + std::to_string(pages));
}

// ---- Tx

Tx::~Tx() {
  if (conn_) (void)Rollback();
}

Error Tx::Commit() {
  if (!conn_) return Errorf("commit: %w", ErrClosed);
  Error err = conn_->Exec("COMMIT");
  // A failed COMMIT (busy, deferred foreign keys) leaves the transaction
  // open; one that SQLite ended itself needs no rollback.
  if (!err || !conn_->InTransaction()) {
    if (conn_->tx_) conn_->tx_->Done();
    conn_ = nullptr;
  }
  return err;
}

Error Tx::Rollback() {
  if (!conn_) return {};
  Connection* c = std::exchange(conn_, nullptr);
  if (c->tx_) c->tx_->Done();
  // Some errors (SQLITE_FULL, an I/O error) make SQLite roll back on its
  // own; a second ROLLBACK would only report that no transaction is active.
  if (!c->InTransaction()) return {};
  return c->Exec("ROLLBACK");
}

}  // namespace qb::sqlite
