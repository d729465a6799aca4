#include "base/sqlite/sqlite.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/fs.h"
#include "base/sqlite/database.h"
#include "support/child_report.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::sqlite {
namespace {

#define ASSERT_OK(expr)                                   \
  do {                                                    \
    if (auto e_ = ::qb::sqlite::errorOfForTest(expr); e_) \
      FAIL() << #expr << ": " << e_.Message();            \
  } while (0)

inline Error errorOfForTest(const Error& e) { return e; }
template <typename T>
Error errorOfForTest(const Result<T>& r) {
  return r ? Error() : r.error();
}

Connection openOrDie(const std::string& path, const Options& o = {}) {
  auto c = Connection::Open(path, o);
  if (!c) throw std::runtime_error(c.error().Message());
  return std::move(*c);
}

// A store names its own not-found error; QueryOne answers it, on the
// connection and in a transaction, with the text and match of ErrNoRows, and
// keeps it across a move. One that is not a not-found is refused.
TEST(Open, QueryOneAnswersTheStoresNotFoundError) {
  test::TempDir dir;
  const Error storeNotFound = Errorf("%w", ErrNoRows);
  Connection c = openOrDie((dir.path() / "a.db").string(), Options{.no_rows = storeNotFound});
  ASSERT_OK(c.Exec("CREATE TABLE t(i INTEGER)"));
  Error missing = c.QueryOne<int64_t>("SELECT i FROM t").error();
  EXPECT_EQ(missing, storeNotFound);
  EXPECT_TRUE(Is(missing, ErrNoRows));
  EXPECT_EQ(missing.Message(), "sql: no rows in result set");
  Connection moved = std::move(c);
  {
    auto tx = moved.Begin();
    ASSERT_TRUE(tx) << tx.error().Message();
    EXPECT_EQ(tx->QueryOne<int64_t>("SELECT i FROM t").error(), storeNotFound);
  }
  EXPECT_EQ(openOrDie((dir.path() / "b.db").string()).QueryOne<int64_t>("SELECT 1 WHERE 0").error(), ErrNoRows);
  EXPECT_FALSE(Connection::Open((dir.path() / "c.db").string(), Options{.no_rows = Error::New("no rows")}));
  EXPECT_FALSE(Connection::Open((dir.path() / "c.db").string(), Options{.no_rows = Error{}}));
}

TEST(Open, AppliesStoreSettingsAndOverrides) {
  test::TempDir dir;
  {
    Connection c = openOrDie(dir.File("a.db"));
    EXPECT_EQ(c.QueryOne<std::string>("PRAGMA journal_mode").value(), "wal");
    EXPECT_EQ(c.QueryOne<int64_t>("PRAGMA synchronous").value(), 2);  // FULL
    EXPECT_EQ(c.QueryOne<int64_t>("PRAGMA foreign_keys").value(), 1);
    EXPECT_EQ(c.QueryOne<int64_t>("PRAGMA busy_timeout").value(), 5000);
    EXPECT_EQ(c.QueryOne<int64_t>("PRAGMA trusted_schema").value(), 0);
  }
  Options o;
  o.journal_mode = JournalMode::Delete;
  o.synchronous = Synchronous::Normal;
  o.foreign_keys = false;
  o.busy_timeout = std::chrono::milliseconds(250);
  o.trusted_schema = true;
  o.max_page_count = 1000;
  Connection c = openOrDie(dir.File("b.db"), o);
  EXPECT_EQ(c.QueryOne<std::string>("PRAGMA journal_mode").value(), "delete");
  EXPECT_EQ(c.QueryOne<int64_t>("PRAGMA synchronous").value(), 1);
  EXPECT_EQ(c.QueryOne<int64_t>("PRAGMA foreign_keys").value(), 0);
  EXPECT_EQ(c.QueryOne<int64_t>("PRAGMA busy_timeout").value(), 250);
  EXPECT_EQ(c.QueryOne<int64_t>("PRAGMA trusted_schema").value(), 1);
  EXPECT_EQ(c.QueryOne<int64_t>("PRAGMA max_page_count").value(), 1000);

  Options missing;
  missing.create = false;
  auto none = Connection::Open(dir.File("absent.db"), missing);
  ASSERT_FALSE(none);
  EXPECT_EQ(As<Failure>(none.error())->code, 14);  // SQLITE_CANTOPEN
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "absent.db"));
}

TEST(Statement, BindsAndReadsEveryType) {
  test::TempDir dir;
  Connection c = openOrDie(dir.File("t.db"));
  ASSERT_OK(c.Exec("CREATE TABLE v(i INTEGER, r REAL, t TEXT, b BLOB, n)"));
  const Bytes blob{0x00, 0xff, 0x10};
  const std::string text("a\0b", 3);
  ASSERT_OK(c.Exec("INSERT INTO v VALUES(?, ?, ?, ?, ?)", std::numeric_limits<int64_t>::min(), 2.5,
                   text, blob, nullptr));
  ASSERT_OK(c.Exec("INSERT INTO v VALUES(?, ?, ?, ?, ?)", std::numeric_limits<int64_t>::max(),
                   std::optional<double>(), std::string(), Bytes{}, std::optional<int>(7)));

  auto st = c.Query("SELECT i, r, t, b, n FROM v ORDER BY i");
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE(st->Step().value());
  auto row = st->Read<int64_t, double, std::string, Bytes, std::optional<int64_t>>();
  ASSERT_TRUE(row) << row.error().Message();
  EXPECT_EQ(std::get<0>(*row), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(std::get<1>(*row), 2.5);
  EXPECT_EQ(std::get<2>(*row), text);
  EXPECT_EQ(std::get<3>(*row), blob);
  EXPECT_FALSE(std::get<4>(*row).has_value());

  ASSERT_TRUE(st->Step().value());
  // Empty text and empty blob keep their types rather than becoming NULL.
  EXPECT_EQ(st->Type(2), ColumnType::Text);
  EXPECT_EQ(st->Type(3), ColumnType::Blob);
  EXPECT_EQ(st->Column<std::optional<double>>(1).value(), std::nullopt);
  EXPECT_EQ(st->Column<std::optional<int>>(4).value(), 7);
  EXPECT_TRUE(Is(st->Column<double>(1).error(), ErrColumnType));
  EXPECT_TRUE(Is(st->Column<int64_t>(2).error(), ErrColumnType));
  EXPECT_TRUE(Is(st->Column<std::string>(3).error(), ErrColumnType));
  EXPECT_TRUE(Is(st->Column<int>(0).error(), ErrColumnType));   // beyond int
  EXPECT_TRUE(Is(st->Column<bool>(4).error(), ErrColumnType));  // 7 is not a flag
  EXPECT_FALSE(st->Step().value());

  EXPECT_TRUE(Is(c.Exec("INSERT INTO v(i) VALUES(?)", std::numeric_limits<uint64_t>::max()),
                 ErrParamRange));
  EXPECT_TRUE(Is(c.Exec("INSERT INTO v(i) VALUES(?)"), ErrParamRange));  // missing argument
  EXPECT_TRUE(Is(c.QueryOne<int64_t>("SELECT i FROM v WHERE i = 0").error(), ErrNoRows));
  EXPECT_TRUE(Is(c.Prepare("SELECT 1; SELECT 2").error(), ErrMultipleStatements));
  EXPECT_TRUE(c.Prepare("SELECT 1; -- trailing comment\n"));
}

// A statement that is done is handed out again for the same text: run
// afresh (reset, bindings cleared), never shared by two users at once, still
// right after the schema changed, and no obstacle to closing.
TEST(Statement, DoneStatementsAreReusedAfreshAndNeverShared) {
  test::TempDir dir;
  Connection c = openOrDie(dir.File("t.db"));
  ASSERT_OK(c.Exec("CREATE TABLE v(i INTEGER)"));
  for (int i = 1; i <= 3; ++i) ASSERT_OK(c.Exec("INSERT INTO v VALUES(?)", i));
  const std::string_view select = "SELECT * FROM v WHERE i >= ? ORDER BY i";
  sqlite3_stmt* first = nullptr;
  {
    auto st = c.Query(select, 2);
    ASSERT_TRUE(st) << st.error().Message();
    first = st->Handle();
    ASSERT_TRUE(st->Step().value());  // left in the middle of its rows
    EXPECT_EQ(st->Int64(0), 2);
    auto other = c.Prepare(select);  // the first is still in use
    ASSERT_TRUE(other);
    EXPECT_NE(other->Handle(), first);
  }
  {
    auto again = c.Prepare(select);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Handle(), first) << "the last one done is handed out first";
    // Bindings were cleared: NULL matches nothing.
    EXPECT_FALSE(again->Step().value());
    ASSERT_OK(again->Reset());
    ASSERT_OK(again->Bind(1, Param(int64_t{1})));
    ASSERT_TRUE(again->Step().value());
    EXPECT_EQ(again->Int64(0), 1);
  }
  ASSERT_OK(c.Exec("ALTER TABLE v ADD COLUMN j INTEGER DEFAULT 9"));
  {
    auto after = c.Query(select, 3);
    ASSERT_TRUE(after);
    ASSERT_TRUE(after->Step().value());
    EXPECT_EQ(after->ColumnCount(), 2);
    EXPECT_EQ(after->Int64(1), 9);
  }
  {
    auto live = c.Prepare("SELECT 1");
    ASSERT_TRUE(live);
    EXPECT_TRUE(c.Close()) << "a statement in use keeps the connection open";
  }
  EXPECT_FALSE(c.Close()) << "idle statements do not";
  EXPECT_FALSE(c.IsOpen());
}

TEST(Errors, ConstraintFailuresAreClassified) {
  test::TempDir dir;
  Connection c = openOrDie(dir.File("t.db"));
  ASSERT_OK(c.ExecScript(R"(
    CREATE TABLE parent(id INTEGER PRIMARY KEY);
    CREATE TABLE keyed(k TEXT PRIMARY KEY) WITHOUT ROWID;
    CREATE TABLE child(
      id INTEGER PRIMARY KEY,
      parent_id INTEGER REFERENCES parent(id),
      name TEXT NOT NULL UNIQUE,
      state TEXT NOT NULL CHECK(state IN ('NEW','DONE')));
    CREATE TABLE strict_t(n INTEGER) STRICT;
    CREATE TRIGGER child_done_immutable BEFORE UPDATE ON child WHEN OLD.state = 'DONE'
      BEGIN SELECT RAISE(ABORT, 'child is done'); END;
    INSERT INTO parent VALUES(1);
    INSERT INTO keyed VALUES('a');
    INSERT INTO child VALUES(1, 1, 'one', 'DONE');
  )"));
  struct Case {
    const char* sql;
    Constraint constraint;
    int extended;
    const Error* sentinel;
  } cases[] = {
      {"INSERT INTO child VALUES(2, 1, 'one', 'NEW')", Constraint::Unique, 2067, &ErrUniqueConstraint},
      {"INSERT INTO keyed VALUES('a')", Constraint::PrimaryKey, 1555, &ErrPrimaryKeyConstraint},
      {"INSERT INTO parent VALUES(1)", Constraint::PrimaryKey, 1555, &ErrPrimaryKeyConstraint},
      {"INSERT INTO child VALUES(2, 9, 'two', 'NEW')", Constraint::ForeignKey, 787, &ErrForeignKeyConstraint},
      {"INSERT INTO child VALUES(2, 1, 'two', 'LOST')", Constraint::Check, 275, &ErrCheckConstraint},
      {"INSERT INTO child VALUES(2, 1, NULL, 'NEW')", Constraint::NotNull, 1299, &ErrNotNullConstraint},
      {"UPDATE child SET name = 'uno'", Constraint::Trigger, 1811, &ErrTriggerConstraint},
      {"INSERT INTO strict_t VALUES('x')", Constraint::Datatype, 3091, &ErrDatatypeConstraint},
  };
  for (const auto& tc : cases) {
    Error err = Wrap(c.Exec(tc.sql), "store step: %w");
    ASSERT_TRUE(err) << tc.sql;
    const Failure* f = As<Failure>(err);
    ASSERT_NE(f, nullptr) << tc.sql;
    EXPECT_EQ(f->code, 19) << tc.sql;
    EXPECT_EQ(f->extended_code, tc.extended) << tc.sql;
    EXPECT_EQ(f->constraint, tc.constraint) << tc.sql;
    EXPECT_TRUE(Is(err, *tc.sentinel)) << tc.sql;
    EXPECT_TRUE(Is(err, ErrConstraint)) << tc.sql;
    EXPECT_FALSE(IsCorruption(err));
  }
  EXPECT_EQ(As<Failure>(c.Exec("UPDATE child SET name = 'uno'"))->message, "child is done");
}

TEST(Errors, GarbageFileIsNotADatabase) {
  test::TempDir dir;
  auto path = dir.Write("service.db", std::string(8192, 'x'));
  auto c = Connection::Open(path.string());
  ASSERT_FALSE(c);
  const Error wrapped = Wrap(c.error(), "configure local database: %w");
  EXPECT_EQ(As<Failure>(wrapped)->code, 26);
  EXPECT_TRUE(Is(wrapped, ErrNotADatabase));
  EXPECT_TRUE(IsCorruption(wrapped));
  // Opening alone reads nothing; the first statement that does reports it.
  EXPECT_TRUE(Connection::OpenFile(path.string()));
}

TEST(Errors, DamagedPagesAreFoundByIntegrityCheck) {
  test::TempDir dir;
  std::string path = dir.File("j.db");
  {
    Connection c = openOrDie(path);
    ASSERT_OK(c.ExecScript(R"(
      CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);
      CREATE INDEX tv ON t(v);
      WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 2000)
        INSERT INTO t SELECT x, printf('value-%08d-padding-padding', x) FROM n;
    )"));
    EXPECT_TRUE(c.IntegrityCheck().value().empty());
    EXPECT_TRUE(c.QuickCheck().value().empty());
    ASSERT_OK(c.Checkpoint(CheckpointMode::Truncate));
  }
  {
    // Scribble over every third page after the first two, keeping the header.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    auto size = std::filesystem::file_size(path);
    std::string junk(800, '\xde');
    for (std::uintmax_t page = 3; page < size / 4096; page += 3) {
      f.seekp(static_cast<std::streamoff>(page * 4096 + 100));
      f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
  }
  Connection c = openOrDie(path);
  auto findings = c.IntegrityCheck(8);
  if (findings) {
    EXPECT_FALSE(findings->empty());
    EXPECT_LE(findings->size(), 8u);
  } else {
    EXPECT_TRUE(IsCorruption(findings.error())) << findings.error().Message();
  }
  auto quick = c.QuickCheck();
  EXPECT_TRUE(quick ? !quick->empty() : IsCorruption(quick.error()));
  Error read = c.Exec("SELECT sum(length(v)) FROM t");
  EXPECT_EQ(As<Failure>(read)->code, 11) << read.Message();
  EXPECT_TRUE(Is(read, ErrCorrupt));
}

TEST(Tx, RollsBackUnlessCommitted) {
  test::TempDir dir;
  Connection c = openOrDie(dir.File("t.db"));
  ASSERT_OK(c.Exec("CREATE TABLE t(a INTEGER)"));
  for (TxMode mode : {TxMode::Deferred, TxMode::Immediate, TxMode::Exclusive}) {
    {
      auto tx = c.Begin(mode);
      ASSERT_TRUE(tx) << tx.error().Message();
      ASSERT_OK(tx->Exec("INSERT INTO t VALUES(1)"));
      EXPECT_TRUE(c.InTransaction());
    }  // dropped: rolled back
    EXPECT_FALSE(c.InTransaction());
    EXPECT_EQ(c.QueryOne<int64_t>("SELECT count(*) FROM t").value(), 0);
  }
  {
    auto tx = c.Begin();
    ASSERT_OK(tx->Exec("INSERT INTO t VALUES(2)"));
    ASSERT_OK(tx->Commit());
    EXPECT_FALSE(tx->Active());
  }
  EXPECT_EQ(c.QueryOne<int64_t>("SELECT count(*) FROM t").value(), 1);

  // A script that fails half-way inside a transaction leaves nothing behind.
  {
    auto tx = c.Begin();
    Error err = tx->ExecScript("INSERT INTO t VALUES(3); INSERT INTO nowhere VALUES(4);");
    EXPECT_TRUE(err);
    ASSERT_OK(tx->Rollback());
  }
  EXPECT_EQ(c.QueryOne<int64_t>("SELECT count(*) FROM t").value(), 1);
  EXPECT_FALSE(c.Begin().value().Commit());
}

TEST(Tx, DeferredForeignKeyFailureAtCommitStaysRollbackable) {
  test::TempDir dir;
  Connection c = openOrDie(dir.File("t.db"));
  ASSERT_OK(c.ExecScript(
      "CREATE TABLE p(id INTEGER PRIMARY KEY);"
      "CREATE TABLE ch(p INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);"));
  auto tx = c.Begin();
  ASSERT_OK(tx->Exec("INSERT INTO ch VALUES(5)"));
  Error err = tx->Commit();
  EXPECT_TRUE(Is(err, ErrForeignKeyConstraint)) << err.Message();
  EXPECT_TRUE(tx->Active());
  ASSERT_OK(tx->Rollback());
  EXPECT_EQ(c.QueryOne<int64_t>("SELECT count(*) FROM ch").value(), 0);
}

TEST(Checks, ForeignKeyCheckReportsViolations) {
  test::TempDir dir;
  Options o;
  o.foreign_keys = false;
  Connection c = openOrDie(dir.File("t.db"), o);
  ASSERT_OK(c.ExecScript(
      "CREATE TABLE p(id INTEGER PRIMARY KEY);"
      "CREATE TABLE ch(id INTEGER PRIMARY KEY, p INTEGER REFERENCES p(id));"
      "INSERT INTO p VALUES(1); INSERT INTO ch VALUES(10, 1), (11, 2);"));
  auto v = c.ForeignKeyCheck();
  ASSERT_TRUE(v) << v.error().Message();
  ASSERT_EQ(v->size(), 1u);
  EXPECT_EQ((*v)[0].table, "ch");
  EXPECT_EQ((*v)[0].rowid, 11);
  EXPECT_EQ((*v)[0].parent, "p");
}

TEST(Checkpoint, TruncateEmptiesTheLog) {
  test::TempDir dir;
  std::string path = dir.File("t.db");
  Connection c = openOrDie(path);
  ASSERT_OK(c.Exec("CREATE TABLE t(a)"));
  ASSERT_OK(c.Exec("INSERT INTO t VALUES(randomblob(10000))"));
  EXPECT_GT(std::filesystem::file_size(path + "-wal"), 0u);
  for (CheckpointMode mode : {CheckpointMode::Passive, CheckpointMode::Full, CheckpointMode::Truncate}) {
    auto r = c.Checkpoint(mode);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_FALSE(r->busy);
  }
  EXPECT_EQ(std::filesystem::file_size(path + "-wal"), 0u);
}

TEST(Backup, ProducesACopyTheCommandLineToolReads) {
  test::TempDir dir;
  Connection c = openOrDie(dir.File("service.db"));
  ASSERT_OK(c.ExecScript(
      "CREATE TABLE t(a INTEGER, b TEXT);"
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 500)"
      "  INSERT INTO t SELECT x, hex(randomblob(50)) FROM n;"));
  // Rows still in the log must be in the copy.
  std::string copy = (dir.path() / "backup" / "service.db.v5.db.tmp").string();
  std::filesystem::create_directories(dir.path() / "backup");
  ASSERT_OK(c.BackupTo(copy));
  auto [rc, out] = test::RunCommand("sqlite3 '" + copy + "' 'PRAGMA integrity_check; SELECT count(*), sum(a) FROM t;'");
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(out, "ok\n500|125250\n");

  auto bad = c.BackupTo((dir.path() / "missing-dir" / "x.db").string());
  EXPECT_TRUE(bad);
}

// The level a connection's commits wait for the disk at: read back as set,
// and never changed inside a transaction (SQLite refuses; the level stays).
TEST(Synchronous, SetReadsBackAndIsRefusedInsideATransaction) {
  test::TempDir dir;
  Connection c = openOrDie(dir.File("t.db"));
  EXPECT_EQ(c.SynchronousLevel().value(), Synchronous::Full);  // the stores' default
  for (Synchronous level : {Synchronous::Off, Synchronous::Normal, Synchronous::Extra, Synchronous::Full}) {
    ASSERT_OK(c.SetSynchronous(level));
    EXPECT_EQ(c.SynchronousLevel().value(), level);
    EXPECT_EQ(c.QueryOne<int64_t>("PRAGMA synchronous").value(), static_cast<int64_t>(level));
  }
  ASSERT_OK(c.Exec("CREATE TABLE t(a)"));
  auto tx = c.Begin();
  ASSERT_TRUE(tx);
  ASSERT_OK(tx->Exec("INSERT INTO t VALUES(1)"));
  EXPECT_TRUE(c.SetSynchronous(Synchronous::Off));
  EXPECT_EQ(c.SynchronousLevel().value(), Synchronous::Full);
  ASSERT_OK(tx->Commit());
}

TEST(Quota, MaxPageCountStopsGrowthWithFull) {
  test::TempDir dir;
  Connection c = openOrDie(dir.File("t.db"));
  ASSERT_OK(c.Exec("CREATE TABLE t(a BLOB)"));
  int64_t page = c.PageSize().value();
  EXPECT_GT(page, 0);
  EXPECT_EQ(c.SetMaxPageCount(20).value(), 20);
  Error err;
  for (int i = 0; i < 100 && !err; ++i) err = c.Exec("INSERT INTO t VALUES(randomblob(4000))");
  EXPECT_TRUE(Is(err, ErrFull)) << err.Message();
  EXPECT_EQ(As<Failure>(err)->code, 13);
}

// A full database makes SQLite roll the whole transaction back on the
// failing insert. What the transaction's code runs next must not run outside
// it: a child row whose parent the rollback took would fail on its foreign
// key (and hide the full disk), and any other row would be committed alone.
TEST(Quota, AStatementAfterSQLiteEndedTheTransactionIsRefusedAsFull) {
  test::TempDir dir;
  Connection c = openOrDie(dir.File("t.db"));
  ASSERT_OK(c.Exec("CREATE TABLE p(id INTEGER PRIMARY KEY)"));
  ASSERT_OK(c.Exec("CREATE TABLE ch(id INTEGER PRIMARY KEY, p INTEGER NOT NULL REFERENCES p(id), b BLOB)"));
  ASSERT_OK(c.Exec("CREATE TABLE other(a)"));
  const int64_t pages = c.QueryOne<int64_t>("PRAGMA page_count").value();
  ASSERT_TRUE(c.SetMaxPageCount(pages + 3));
  {
    auto tx = c.Begin();
    ASSERT_TRUE(tx);
    ASSERT_OK(tx->Exec("INSERT INTO p VALUES(1)"));
    Error full = tx->Exec("INSERT INTO ch VALUES(1, 1, randomblob(100000))");
    ASSERT_TRUE(Is(full, ErrFull)) << full.Message();
    ASSERT_FALSE(c.InTransaction()) << "SQLite ended the transaction itself";

    for (Error err : {tx->Exec("INSERT INTO ch VALUES(2, 1, 'x')"), tx->Exec("INSERT INTO other VALUES(1)"),
                      tx->Conn().Exec("INSERT INTO other VALUES(2)"), tx->ExecScript("INSERT INTO other VALUES(3);"),
                      tx->QueryOne<int64_t>("SELECT count(*) FROM p").error()}) {
      EXPECT_TRUE(Is(err, ErrTransactionEnded)) << err.Message();
      EXPECT_TRUE(Is(err, ErrFull)) << err.Message();
      EXPECT_FALSE(Is(err, ErrConstraint)) << err.Message();
    }
    Error commit = tx->Commit();
    EXPECT_TRUE(Is(commit, ErrFull)) << commit.Message();
    EXPECT_FALSE(tx->Active());
  }
  // Nothing of the transaction, nor of what followed it, was written.
  EXPECT_EQ(c.QueryOne<int64_t>("SELECT (SELECT count(*) FROM p) + (SELECT count(*) FROM other)").value(), 0);
  // The connection is whole again for the next transaction.
  auto next = c.Begin();
  ASSERT_TRUE(next);
  ASSERT_OK(next->Exec("INSERT INTO other VALUES(4)"));
  ASSERT_OK(next->Commit());
  EXPECT_EQ(c.QueryOne<int64_t>("SELECT count(*) FROM other").value(), 1);
}

// A statement prepared inside the transaction and stepped after SQLite ended
// it is refused too.
TEST(Quota, AStatementPreparedBeforeTheEndIsRefusedWhenStepped) {
  test::TempDir dir;
  Connection c = openOrDie(dir.File("t.db"));
  ASSERT_OK(c.Exec("CREATE TABLE t(a BLOB)"));
  ASSERT_TRUE(c.SetMaxPageCount(c.QueryOne<int64_t>("PRAGMA page_count").value() + 3));
  auto tx = c.Begin();
  ASSERT_TRUE(tx);
  auto later = tx->Query("INSERT INTO t VALUES('late')");
  ASSERT_TRUE(later);
  ASSERT_TRUE(Is(tx->Exec("INSERT INTO t VALUES(randomblob(100000))"), ErrFull));
  auto stepped = later->Step();
  ASSERT_FALSE(stepped);
  EXPECT_TRUE(Is(stepped.error(), ErrTransactionEnded)) << stepped.error().Message();
  (void)tx->Rollback();
  EXPECT_EQ(c.QueryOne<int64_t>("SELECT count(*) FROM t").value(), 0);
}

// A file system that has no room left: the commit says the disk is full, and
// so does the next open of a database whose write-ahead log index must be
// made again. The test mounts a small tmpfs in a mount namespace of a child
// of its own.
TEST(Quota, AFullFileSystemIsReportedAsFull) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  test::TempDir dir;
  const std::string mnt = dir.File("small");
  std::filesystem::create_directory(mnt);
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    auto report = [&](const std::string& text, int code) {
      (void)!::write(pipefd[1], text.data(), text.size());
      ::_exit(code);
    };
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=512k") != 0) {
      report("mount tmpfs failed", 10);
    }
    // A database closed before the disk filled: its next open needs room
    // for the write-ahead log's index, which SQLite reports as an I/O error.
    {
      auto before = Connection::Open(mnt + "/closed.db");
      if (!before) report("open closed.db: " + before.error().Message(), 14);
      if (Error err = before->Exec("CREATE TABLE t(a)")) report("create in closed.db: " + err.Message(), 14);
      if (Error err = before->Close()) report("close closed.db: " + err.Message(), 14);
    }
    auto conn = Connection::Open(mnt + "/t.db");
    if (!conn) report("open: " + conn.error().Message(), 11);
    if (Error err = conn->Exec("CREATE TABLE t(a BLOB)")) report("create: " + err.Message(), 12);
    // Fill what is left of the file system.
    {
      std::ofstream fill(mnt + "/fill", std::ios::binary);
      const std::string block(4096, 'f');
      while (fill.write(block.data(), block.size())) {
      }
    }
    Error last;
    for (int i = 0; i < 20 && !last; ++i) {
      auto tx = conn->Begin();
      if (!tx) {
        last = tx.error();
        break;
      }
      last = tx->Exec("INSERT INTO t VALUES(randomblob(50000))");
      if (!last) last = tx->Commit();
    }
    if (!Is(last, ErrFull)) report("not reported as full: " + last.Message(), 13);
    Error reopened;
    auto again = Connection::Open(mnt + "/closed.db");
    if (!again) {
      reopened = again.error();
    } else {
      auto rows = again->QueryOne<std::int64_t>("SELECT count(*) FROM t");
      reopened = rows ? Error::New("read with no room left") : rows.error();
    }
    if (!Is(reopened, ErrFull)) report("reopening not reported as full: " + reopened.Message(), 15);
    report(last.Message() + "\n" + reopened.Message(), 0);
  }
  ::close(pipefd[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_NE(out.find("database or disk is full"), std::string::npos) << out;
  EXPECT_NE(out.find("(SQLITE_FULL"), std::string::npos) << out;
}

// The failures whose primary text hides the cause carry the extended code's
// name and, where SQLite kept one, the system's errno.
TEST(Failures, IOAndFullAndReadOnlyTextsNameTheirCause) {
  struct Case {
    int code, extended, system_errno;
    std::string message, want;
    const Error* sentinel;
  } cases[] = {
      {SQLITE_IOERR, SQLITE_IOERR_WRITE, ENOSPC, "disk I/O error",
       "disk I/O error (SQLITE_IOERR_WRITE, errno 28 ENOSPC: No space left on device)", &ErrIO},
      {SQLITE_IOERR, SQLITE_IOERR_FSYNC, EIO, "disk I/O error",
       "disk I/O error (SQLITE_IOERR_FSYNC, errno 5 EIO: Input/output error)", &ErrIO},
      {SQLITE_IOERR, SQLITE_IOERR_WRITE, EROFS, "disk I/O error",
       "disk I/O error (SQLITE_IOERR_WRITE, errno 30 EROFS: Read-only file system)", &ErrIO},
      {SQLITE_READONLY, SQLITE_READONLY_DBMOVED, 0, "attempt to write a readonly database",
       "attempt to write a readonly database (SQLITE_READONLY_DBMOVED)", &ErrReadOnly},
      {SQLITE_FULL, SQLITE_FULL, 0, "database or disk is full", "database or disk is full (SQLITE_FULL)", &ErrFull},
      {SQLITE_CANTOPEN, SQLITE_CANTOPEN_ISDIR, EISDIR, "unable to open database file",
       "unable to open database file (SQLITE_CANTOPEN_ISDIR, errno 21 EISDIR: Is a directory)", nullptr},
      // A constraint says its own cause: its text stays SQLite's.
      {SQLITE_CONSTRAINT, SQLITE_CONSTRAINT_FOREIGNKEY, 0, "FOREIGN KEY constraint failed",
       "FOREIGN KEY constraint failed", &ErrForeignKeyConstraint},
  };
  for (const Case& c : cases) {
    Error err = FailureError(c.code, c.extended, c.message, c.system_errno);
    EXPECT_EQ(err.Message(), c.want);
    const Failure* f = As<Failure>(err);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->message, c.message) << "the payload keeps SQLite's own text";
    EXPECT_EQ(f->system_errno, c.system_errno);
    if (c.sentinel != nullptr) EXPECT_TRUE(Is(err, *c.sentinel)) << c.want;
  }
}

using test::ChildReport;
using Report = test::EndChild;

// In the child: a 16 MiB ext4 image made with mkfs_options, loop-mounted at
// mnt in a mount namespace of the child's own. No loop device ends the
// child with code 20.
void mountSmallExt4(const std::string& image, const std::string& mnt, const std::string& mkfs_options,
                    const Report& report) {
  {
    std::ofstream(image).close();
    std::filesystem::resize_file(image, 16 << 20);
  }
  if (std::system(("mkfs.ext4 -q -F " + mkfs_options + " '" + image + "' >/dev/null 2>&1").c_str()) != 0) {
    report("no mkfs.ext4 here", 20);
  }
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    report("mount namespace failed", 10);
  }
  if (std::system(("mount -o loop '" + image + "' '" + mnt + "' 2>&1").c_str()) != 0) {
    report("loop mount failed", 20);
  }
}

// A file system the kernel turns read-only under an open database (an ext4
// journal aborted, as after a device error): the next write names the
// failed call and its errno, never a constraint. The test loop-mounts a
// small ext4 image in a mount namespace of a child of its own.
TEST(Failures, AFileSystemTurnedReadOnlyUnderTheDatabaseNamesItsErrno) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  test::TempDir dir;
  const std::string mnt = dir.File("small");
  std::filesystem::create_directory(mnt);
  const ChildReport child = test::RunInChild([&](const Report& report) {
    mountSmallExt4(dir.File("small.img"), mnt, "", report);
    auto conn = Connection::Open(mnt + "/t.db");
    if (!conn) report("open: " + conn.error().Message(), 11);
    if (Error err = conn->Exec("CREATE TABLE p(id INTEGER PRIMARY KEY)")) report("create: " + err.Message(), 12);
    if (Error err = conn->Exec("CREATE TABLE ch(id INTEGER PRIMARY KEY, p INTEGER REFERENCES p(id), b BLOB)")) {
      report("create: " + err.Message(), 12);
    }
    if (std::system(("mount -o remount,abort '" + mnt + "' 2>&1").c_str()) != 0) report("abort failed", 20);
    Error last;
    for (int i = 0; i < 20 && !last; ++i) {
      auto tx = conn->Begin();
      if (!tx) {
        last = tx.error();
        break;
      }
      last = tx->Exec("INSERT INTO p VALUES(?)", i);
      if (!last) last = tx->Exec("INSERT INTO ch VALUES(?, ?, randomblob(50000))", i, i);
      if (!last) last = tx->Commit();
    }
    if (!last) report("no write failed", 13);
    if (Is(last, ErrConstraint)) report("a constraint hid the cause: " + last.Message(), 14);
    const Failure* f = As<Failure>(last);
    if (f == nullptr || (f->system_errno != EIO && f->system_errno != EROFS)) {
      report("no errno kept: " + last.Message(), 15);
    }
    report(last.Message(), 0);
  });
  const std::string& out = child.text;
  ASSERT_TRUE(WIFEXITED(child.status)) << child.status;
  if (WEXITSTATUS(child.status) == 20) GTEST_SKIP() << "no loop device here: " << out;
  EXPECT_EQ(WEXITSTATUS(child.status), 0) << out;
  EXPECT_NE(out.find("SQLITE_IOERR"), std::string::npos) << out;
  EXPECT_TRUE(out.find("EIO: Input/output error") != std::string::npos ||
              out.find("EROFS: Read-only file system") != std::string::npos)
      << out;
}

// A database read in place on a file system with no room left, one closed
// at rest and one whose writer ended without a checkpoint, its rows still in
// the write-ahead log: each reads whole with no -shm file made, a write is
// refused, and the close leaves the file and its log as they were. The test
// mounts a small tmpfs in a mount namespace of a child of its own.
TEST(Quota, ADatabaseIsReadInPlaceWithNoRoomLeft) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  test::TempDir dir;
  const std::string mnt = dir.File("small");
  std::filesystem::create_directory(mnt);
  const ChildReport child = test::RunInMountNamespace([&](const Report& report) {
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k") != 0) report("mount tmpfs failed", 10);
    for (const char* name : {"closed.db", "left.db"}) {
      const std::string db = mnt + "/" + name;
      const bool left = std::string_view(name) == "left.db";
      const ChildReport writer = test::RunInChild([&](const Report& done) {
        auto conn = Connection::Open(db);
        if (!conn) done("open: " + conn.error().Message(), 11);
        if (Error err = conn->Exec("CREATE TABLE t(a)")) done("create: " + err.Message(), 11);
        if (auto r = conn->Checkpoint(CheckpointMode::Truncate); !r) done("checkpoint: " + r.error().Message(), 11);
        for (int i = 0; i < 2; ++i) {
          if (Error err = conn->Exec("INSERT INTO t VALUES(?)", i)) done("insert: " + err.Message(), 11);
        }
        if (!left) {
          if (Error err = conn->Close()) done("close: " + err.Message(), 11);
        }
        done("", 0);  // left.db's ends without its close: the rows stay in the log
      });
      if (writer.status != 0) report(name + (": " + writer.text), 11);
      std::filesystem::remove(db + "-shm");
    }
    {
      std::ofstream fill(mnt + "/fill", std::ios::binary);
      const std::string block(4096, 'f');
      while (fill.write(block.data(), block.size())) {
      }
    }
    std::string refused;
    for (const char* name : {"closed.db", "left.db"}) {
      const std::string db = mnt + "/" + name, at = std::string(name) + ": ";
      auto logSize = [&] { return std::filesystem::exists(db + "-wal") ? std::filesystem::file_size(db + "-wal") : 0; };
      const auto logBefore = logSize();
      auto conn = Connection::Open(db, {.read_in_place = true});
      if (!conn) report(at + "open in place: " + conn.error().Message(), 12);
      auto rows = conn->QueryOne<std::int64_t>("SELECT count(*) FROM t");
      if (!rows || *rows != 2) report(at + "rows: " + (rows ? std::to_string(*rows) : rows.error().Message()), 13);
      if (std::filesystem::exists(db + "-shm")) report(at + "a -shm file was made", 14);
      Error write = conn->Exec("INSERT INTO t VALUES(3)");
      if (!write) report(at + "a write was taken", 15);
      refused += at + write.Message() + "\n";
      if (Error err = conn->Close()) report(at + "close: " + err.Message(), 16);
      if (logSize() != logBefore) report(at + "the close changed the log", 17);
    }
    auto missing = Connection::Open(mnt + "/missing.db", {.read_in_place = true});
    if (missing || std::filesystem::exists(mnt + "/missing.db")) report("a missing database was made", 18);
    report(refused, 0);
  });
  ASSERT_TRUE(WIFEXITED(child.status)) << child.status;
  EXPECT_EQ(WEXITSTATUS(child.status), 0) << child.text;
  EXPECT_NE(child.text.find("closed.db: attempt to write a readonly database"), std::string::npos) << child.text;
  EXPECT_NE(child.text.find("left.db: attempt to write a readonly database"), std::string::npos) << child.text;
}

// SQLite grows a WAL index (the -shm file) by writing one byte at the end of
// each 4 KiB page and maps it. On a file system of 1 KiB blocks the rest of
// each page is a hole, and a store into a hole once the disk is full is a
// SIGBUS that ends the process. Both forms of connection (by path and
// beneath a held folder) have every page of the index on disk before SQLite
// uses it: while a database is open its index has no hole, and on a disk
// left with a few blocks (those that fit the index's one-byte writes and not
// its holes, in steps of one block) an open and a write either work or fail
// as a full disk that names the database, never by a signal. The test
// loop-mounts an ext4 image of 1 KiB blocks in a mount namespace of a child
// of its own.
TEST(Failures, TheWalIndexHasNoHoleAndAFullDiskIsAnErrorNeverASignal) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  test::TempDir dir;
  const std::string mnt = dir.File("small");
  std::filesystem::create_directory(mnt);
  const ChildReport child = test::RunInChild([&](const Report& report) {
    mountSmallExt4(dir.File("small.img"), mnt, "-b 1024", report);
    auto held = fs::Dir::Open(mnt);
    if (!held) report("hold the mount: " + held.error().Message(), 10);
    auto open = [&](bool beneath) -> Result<Connection> {
      if (!beneath) return Connection::Open(mnt + "/path.db");
      Connection conn = QB_TRY(Connection::OpenBeneath(*held, "held.db"));
      QB_CHECK(conn.Configure(Options{}));
      return conn;
    };
    auto write = [](Connection& conn) -> Error {
      QB_CHECK(conn.Exec("CREATE TABLE IF NOT EXISTS t(b BLOB)"));
      return conn.Exec("INSERT INTO t VALUES(randomblob(3000))");
    };
    for (bool beneath : {false, true}) {
      const std::string shm = mnt + (beneath ? "/held.db-shm" : "/path.db-shm");
      auto conn = open(beneath);
      if (!conn) report("open: " + conn.error().Message(), 11);
      if (Error err = write(*conn)) report("write: " + err.Message(), 11);
      // The blocks the file system gave the file, or holds for it.
      struct stat st {};
      if (::stat(shm.c_str(), &st) != 0 || st.st_size == 0) report("no index at " + shm, 12);
      if (st.st_blocks * 512 < st.st_size) {
        report(shm + " has " + std::to_string(st.st_blocks * 512) + " bytes of blocks for its " +
                   std::to_string(st.st_size),
               12);
      }
    }
    // The disk filled, then as many blocks given back as each row names.
    const std::string fill = mnt + "/fill";
    const int filler = ::open(fill.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (filler < 0) report("open the filler", 10);
    int opened = 0, full = 0;
    for (int free_blocks = 0; free_blocks <= 40; ++free_blocks) {
      for (bool beneath : {false, true}) {
        const std::vector<char> chunk(1024, 'f');
        ::lseek(filler, 0, SEEK_END);
        while (::write(filler, chunk.data(), chunk.size()) > 0) {
        }
        struct stat st {};
        if (::fsync(filler) != 0 || ::fstat(filler, &st) != 0 ||
            ::ftruncate(filler, st.st_size - free_blocks * 1024) != 0 || ::fsync(filler) != 0) {
          report("fill the disk", 10);
        }
        auto conn = open(beneath);
        Error err = conn ? write(*conn) : conn.error();
        if (conn) err = Join(err, conn->Close());
        if (!err) {
          ++opened;
        } else if (Is(err, ErrFull)) {
          // The text names the database that found no room.
          const std::string file = mnt + (beneath ? "/held.db: " : "/path.db: ");
          if (err.Message().find(file) == std::string::npos) report("full, not naming " + file + err.Message(), 14);
          ++full;
        } else {
          report(std::to_string(free_blocks) + " blocks free: " + err.Message(), 13);
        }
      }
    }
    report("worked " + std::to_string(opened) + ", full " + std::to_string(full), 0);
  });
  ASSERT_FALSE(WIFSIGNALED(child.status)) << "signal " << WTERMSIG(child.status) << ": " << child.text;
  ASSERT_TRUE(WIFEXITED(child.status)) << child.status;
  if (WEXITSTATUS(child.status) == 20) GTEST_SKIP() << "no loop device here: " << child.text;
  EXPECT_EQ(WEXITSTATUS(child.status), 0) << child.text;
  // The rows span both outcomes: a disk with no room at all, and one with
  // room for a new index and a row.
  EXPECT_EQ(child.text.find("worked 0,"), std::string::npos) << child.text;
  EXPECT_EQ(child.text.find("full 0"), std::string::npos) << child.text;
}

// A helper that works inside whatever transaction it is handed.
Error bump(Tx& tx) {
  auto n = QB_TRY(tx.QueryOne<int64_t>("SELECT n FROM counter"));
  return tx.Exec("UPDATE counter SET n = ?", n + 1);
}

Error bumpTwice(Tx& tx) {
  QB_CHECK(bump(tx));
  return bump(tx);
}

TEST(Database, SerialisesThreadsAndPassesTransactionsDown) {
  test::TempDir dir;
  auto db = Database::Open(dir.File("t.db"));
  ASSERT_TRUE(db) << db.error().Message();
  ASSERT_OK(db->With([](Connection& c) -> Error {
    return c.ExecScript("CREATE TABLE counter(n INTEGER); INSERT INTO counter VALUES(0);");
  }));

  constexpr int kThreads = 4, kRounds = 25;
  std::vector<std::thread> threads;
  std::vector<Error> errs(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds && !errs[t]; ++i) {
        errs[t] = db->Transact([](Tx& tx) -> Error { return bumpTwice(tx); });
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& e : errs) EXPECT_FALSE(e) << e.Message();
  EXPECT_EQ(db->With([](Connection& c) { return c.QueryOne<int64_t>("SELECT n FROM counter"); }).value(),
            2 * kThreads * kRounds);

  // A failing body rolls back; a nested call into the handle is refused, not hung.
  const Error ErrStop = Error::New("stop");
  Error err = db->Transact([&](Tx& tx) -> Error {
    QB_CHECK(bump(tx));
    Error nested = db->With([](Connection&) -> Error { return {}; });
    EXPECT_TRUE(Is(nested, ErrReentrant));
    return ErrStop;
  });
  EXPECT_EQ(err, ErrStop);
  auto n = db->Transact(TxMode::Deferred,
                        [](Tx& tx) { return tx.QueryOne<int64_t>("SELECT n FROM counter"); });
  EXPECT_EQ(n.value(), 2 * kThreads * kRounds);

  // Waiting for a held connection ends with the waiter's context.
  auto [ctx, cancel] = WithCancel(Background());
  Error waited;
  ASSERT_OK(db->With([&](Connection&) -> Error {
    std::thread waiter([&, ctx = ctx] {
      waited = db->With(ctx, [](Connection&) -> Error { return {}; });
    });
    cancel();
    waiter.join();
    return {};
  }));
  EXPECT_TRUE(Is(waited, ErrCanceled)) << waited.Message();
  EXPECT_FALSE(db->Transact(Background(), [](Tx& tx) { return bump(tx); }));

  ASSERT_OK(db->Close());
  ASSERT_OK(db->Close());
  EXPECT_TRUE(Is(db->With([](Connection&) -> Error { return {}; }), ErrClosed));
}

}  // namespace
}  // namespace qb::sqlite
