/*
 * Runs Migrate against a real database file in a fresh temporary directory for each test and
 * checks the returned report or error, the ledger rows and the resulting schema. Tests call
 * Migrate several times on one connection, so later expectations build on what earlier calls left
 * behind. Exec returns an Error, which is true when the statement failed:
 * EXPECT_TRUE(conn.Exec(...)) expects a failure, while a trailing .ok() or EXPECT_FALSE expects
 * success.
 */
#include "base/sqlite/migrate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qb::sqlite {
namespace {

// The version is the index plus one, which the tests use when they edit a copy: element 2 is
// version 3. Version 2 references the table of version 1, and version 3 adds a column whose
// presence shows whether it ran.
const std::vector<Migration> kMigrations = {
    {1, "\n  CREATE TABLE a(id INTEGER PRIMARY KEY);\n"},
    {2, "CREATE TABLE b(id INTEGER PRIMARY KEY, a_id INTEGER REFERENCES a(id));"
        "CREATE INDEX b_a ON b(a_id);"},
    {3, "ALTER TABLE a ADD COLUMN name TEXT NOT NULL DEFAULT '';"},
};

// The fixed clock makes applied_at predictable. The table name is repeated in the query of
// ledger() and must match it.
MigrateOptions options() {
  MigrateOptions o;
  o.ledger.table = "store_schema_migrations";
  o.now_unix_millis = [] { return int64_t{1700000000123}; };
  return o;
}

struct Migrations : ::testing::Test {
  // Declared before conn, whose initialiser uses it; members are destroyed in reverse, so the
  // connection goes before the directory.
  test::TempDir dir;
  Connection conn = std::move(Connection::Open(dir.File("store.db")).value());

  // Reads the table directly instead of trusting the report, so it shows what the database holds.
  // It needs the ledger table to exist, so Migrate must have got past creating it.
  std::vector<std::tuple<int64_t, std::string, int64_t>> ledger() {
    std::vector<std::tuple<int64_t, std::string, int64_t>> rows;
    auto st = conn.Query("SELECT version, checksum, applied_at FROM store_schema_migrations ORDER BY version");
    while (st->Step().value()) rows.push_back(st->Read<int64_t, std::string, int64_t>().value());
    return rows;
  }
};

TEST(MigrationChecksum, IsSha256OfTrimmedText) {
  // sha256("abc")
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(MigrationChecksum("abc"), abc);
  EXPECT_EQ(MigrationChecksum(" \t\r\n abc \n\n"), abc);
  // White space inside the text counts, unlike that at the ends.
  EXPECT_NE(MigrationChecksum("a bc"), abc);
}

TEST_F(Migrations, FreshDatabaseGetsEveryVersionThenNothingMore) {
  int hook_calls = 0;
  auto o = options();
  o.before_first_pending = [&](Connection&, int64_t highest) -> Error {
    ++hook_calls;
    EXPECT_EQ(highest, 0);
    return {};
  };
  auto r = Migrate(conn, kMigrations, o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->applied, (std::vector<int64_t>{1, 2, 3}));
  // recorded is the ledger as found before the run, so it is empty although three versions were
  // just applied.
  EXPECT_TRUE(r->recorded.empty());
  EXPECT_EQ(hook_calls, 1);
  auto rows = ledger();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(std::get<1>(rows[0]), MigrationChecksum(kMigrations[0].sql));
  EXPECT_EQ(std::get<2>(rows[0]), 1700000000123);
  // Succeeds only if version 3 added the name column.
  EXPECT_TRUE(conn.Exec("INSERT INTO a(id, name) VALUES(1, 'x')").ok());

  auto again = Migrate(conn, kMigrations, o);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->applied.empty());
  EXPECT_EQ(again->recorded.size(), 3u);
  // Still 1: with nothing pending the hook is not called again.
  EXPECT_EQ(hook_calls, 1);
}

TEST_F(Migrations, ResumesAtFirstUnrecordedVersionAfterAFailure) {
  std::vector<Migration> broken = kMigrations;
  // The first statement succeeds before the second fails, so there is real work to undo.
  broken[2].sql = "ALTER TABLE a ADD COLUMN name TEXT; INSERT INTO nowhere VALUES(1);";
  auto r = Migrate(conn, broken, options());
  ASSERT_FALSE(r);
  const auto* f = As<MigrationFailure>(r.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->step, MigrationStep::Apply);
  EXPECT_EQ(f->version, 3);
  // The SQLite failure stays reachable through the migration failure that wraps it.
  EXPECT_EQ(As<Failure>(r.error())->code, 1);  // SQLITE_ERROR: no such table
  // Version 3 left nothing behind, neither its column nor its ledger row.
  EXPECT_EQ(ledger().size(), 2u);
  // The select has to fail, as the added column was rolled back.
  EXPECT_TRUE(conn.Exec("SELECT name FROM a"));

  // Starts at -1 to tell a hook that never ran from one that was given 0.
  int64_t seen_highest = -1;
  auto o = options();
  o.before_first_pending = [&](Connection&, int64_t highest) -> Error {
    seen_highest = highest;
    return {};
  };
  auto resumed = Migrate(conn, kMigrations, o);
  ASSERT_TRUE(resumed) << resumed.error().Message();
  EXPECT_EQ(resumed->applied, (std::vector<int64_t>{3}));
  EXPECT_EQ(seen_highest, 2);
  EXPECT_EQ(ledger().size(), 3u);
}

TEST_F(Migrations, RefusesChangedChecksumAndNewerSchemaDistinctly) {
  // Leaves version 3 pending, so the refusals below can show that it was not applied.
  ASSERT_TRUE(Migrate(conn, std::span(kMigrations).first(2), options()));

  std::vector<Migration> changed = kMigrations;
  // A trailing SQL comment changes nothing in the schema, yet it changes the checksum.
  changed[1].sql += " -- edited";
  auto r = Migrate(conn, changed, options());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrMigrationChecksum));
  EXPECT_FALSE(Is(r.error(), ErrSchemaTooNew));
  EXPECT_EQ(r.error().Message(), "migration 2 checksum mismatch");
  EXPECT_EQ(As<MigrationFailure>(r.error())->version, 2);
  EXPECT_EQ(ledger().size(), 2u);  // version 3 was not looked at

  // White space around a text is not a change.
  std::vector<Migration> spaced = kMigrations;
  // The original text has line breaks around it and this one trailing spaces; both trim to the
  // same statement and the same sum.
  spaced[0].sql = "CREATE TABLE a(id INTEGER PRIMARY KEY);   ";
  EXPECT_TRUE(Migrate(conn, std::span(spaced).first(2), options()));

  // A row for a version the list does not know, as a newer program would have left it.
  ASSERT_TRUE(conn.Exec("INSERT INTO store_schema_migrations VALUES(7, 'x', 0)").ok());
  auto newer = Migrate(conn, kMigrations, options());
  ASSERT_FALSE(newer);
  EXPECT_TRUE(Is(newer.error(), ErrSchemaTooNew));
  EXPECT_EQ(newer.error().Message(), "schema version 7 is newer than supported version 3");
  const auto* f = As<MigrationFailure>(newer.error());
  EXPECT_EQ(f->step, MigrationStep::TooNew);
  EXPECT_EQ(f->supported, 3);
  // Nothing was applied.
  EXPECT_EQ(ledger().size(), 3u);
  EXPECT_TRUE(conn.Exec("SELECT name FROM a"));

  // A store words the failure its own way from the payload.
  Error worded = Errorf("%w: schema version %d is newer than supported version %d",
                        Error::New("game host journal is corrupt"), f->version, f->supported);
  EXPECT_EQ(worded.Message(),
            "game host journal is corrupt: schema version 7 is newer than supported version 3");
}

TEST_F(Migrations, ForeignKeysOffRebuildRestoresEnforcement) {
  ASSERT_TRUE(Migrate(conn, kMigrations, options()));
  // The row in b refers to the row in a, so dropping or emptying a matters to the foreign key
  // check.
  ASSERT_TRUE(conn.ExecScript("INSERT INTO a(id) VALUES(1); INSERT INTO b VALUES(10, 1);").ok());
  // Rebuild the referenced table under a versioned name.
  std::vector<Migration> more = kMigrations;
  // Dropping a while b refers to it would violate the key under enforcement. With it off, the copy
  // is renamed to a before the check runs, and the reference holds again.
  more.push_back({4,
                  "CREATE TABLE a_v4(id INTEGER PRIMARY KEY, name TEXT NOT NULL DEFAULT '', extra INTEGER);"
                  "INSERT INTO a_v4(id, name) SELECT id, name FROM a;"
                  "DROP TABLE a; ALTER TABLE a_v4 RENAME TO a;",
                  true});
  auto r = Migrate(conn, more, options());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(conn.QueryOne<int64_t>("PRAGMA foreign_keys").value(), 1);
  EXPECT_EQ(conn.QueryOne<int64_t>("SELECT count(*) FROM b JOIN a ON a.id = b.a_id").value(), 1);

  // A rebuild that loses referenced rows is refused and undone.
  more.push_back({5, "DELETE FROM a;", true});
  auto bad = Migrate(conn, more, options());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrMigrationForeignKeys));
  EXPECT_EQ(As<MigrationFailure>(bad.error())->step, MigrationStep::ForeignKeys);
  EXPECT_EQ(conn.QueryOne<int64_t>("PRAGMA foreign_keys").value(), 1);
  EXPECT_EQ(conn.QueryOne<int64_t>("SELECT count(*) FROM a").value(), 1);
  // Versions 1 to 4: the check comes before the ledger insert, so version 5 has no row.
  EXPECT_EQ(ledger().size(), 4u);
}

// Consecutive versions share a commit and a foreign_keys_off one runs on its
// own: a failure after both kinds keeps every version before it, each with
// its ledger row, and the failing one leaves nothing; the next run goes on.
TEST_F(Migrations, FailureAfterSharedAndOwnTransactionsKeepsEveryEarlierVersion) {
  // The commits fall as 1 to 3 together, 4 alone, then 5 in a batch that 6 joins and fails in.
  std::vector<Migration> list = kMigrations;
  list.push_back({4,
                  "CREATE TABLE a_v4(id INTEGER PRIMARY KEY, name TEXT NOT NULL DEFAULT '');"
                  "INSERT INTO a_v4 SELECT id, name FROM a; DROP TABLE a; ALTER TABLE a_v4 RENAME TO a;",
                  true});
  list.push_back({5, "CREATE TABLE c(id INTEGER PRIMARY KEY);"});
  // Creates d before failing, so a leftover table would reveal an incomplete undo.
  list.push_back({6, "CREATE TABLE d(id INTEGER PRIMARY KEY); INSERT INTO nowhere VALUES(1);"});
  list.push_back({7, "CREATE TABLE e(id INTEGER PRIMARY KEY);"});
  auto r = Migrate(conn, list, options());
  ASSERT_FALSE(r);
  EXPECT_EQ(As<MigrationFailure>(r.error())->version, 6);
  EXPECT_EQ(As<MigrationFailure>(r.error())->step, MigrationStep::Apply);
  EXPECT_EQ(ledger().size(), 5u);
  // Version 5 shared the transaction of the failing version 6 and is still committed.
  EXPECT_FALSE(conn.Exec("SELECT id FROM c"));
  EXPECT_TRUE(conn.Exec("SELECT id FROM d"));  // no such table
  // Version 7 was never tried, since the first failure ends the run.
  EXPECT_TRUE(conn.Exec("SELECT id FROM e"));
  EXPECT_EQ(conn.QueryOne<int64_t>("PRAGMA foreign_keys").value(), 1);

  // Reopened, as after a restart: the ledger and the schema are on disk.
  conn = std::move(Connection::Open(dir.File("store.db")).value());
  // Element 5 is version 6. Its changed text is no checksum mismatch because the failed version
  // was never recorded.
  list[5].sql = "CREATE TABLE d(id INTEGER PRIMARY KEY);";
  auto resumed = Migrate(conn, list, options());
  ASSERT_TRUE(resumed) << resumed.error().Message();
  EXPECT_EQ(resumed->applied, (std::vector<int64_t>{6, 7}));
  EXPECT_EQ(ledger().size(), 7u);
  EXPECT_FALSE(conn.Exec("SELECT id FROM d JOIN e USING(id)"));
}

TEST_F(Migrations, RefusesBadListsAndLedgerNames) {
  auto o = options();
  o.ledger.table = "x; DROP TABLE a";
  EXPECT_TRUE(Is(Migrate(conn, kMigrations, o).error(), ErrInvalidMigrations));
  // Versions 2 then 1, refused before the database is touched.
  std::vector<Migration> unordered = {kMigrations[1], kMigrations[0]};
  EXPECT_TRUE(Is(Migrate(conn, unordered, options()).error(), ErrInvalidMigrations));

  const Error ErrBackup = Error::New("backup failed");
  auto failing = options();
  failing.before_first_pending = [&](Connection&, int64_t) -> Error { return ErrBackup; };
  auto r = Migrate(conn, kMigrations, failing);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrBackup));
  EXPECT_EQ(r.error().Message(), "backup failed");
  // The ledger table is created before the hook runs, so it can be read here, but the failing hook
  // stopped the run before the first migration.
  EXPECT_TRUE(ledger().empty());
}

}  // namespace
}  // namespace qb::sqlite
