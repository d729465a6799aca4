// Upgrades of journals left by older builds: every row of every table stays,
// through the rebuilds of the command and tombstone tables and the data
// steps of migrations 32 and 40.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/journal/store_test_util.h"
#include "support/temp_dir.h"

namespace qb::gamehost {
namespace {

using storetest::BuildAtVersion;
using storetest::InsertFixtureRows;
using storetest::JournalPath;
using storetest::UserTables;

// Every row of every table, as quoted column values in the columns the table
// had, keyed by table.
using Dump = std::map<std::string, std::vector<std::string>>;

std::vector<std::string> columnsOf(sqlite::Connection& conn, const std::string& table) {
  std::vector<std::string> cols;
  auto rows = conn.Query("SELECT name FROM pragma_table_info(?) ORDER BY cid", table);
  EXPECT_TRUE(rows);
  while (rows && *rows->Step()) cols.push_back(*rows->Column<std::string>(0));
  return cols;
}

// Turns each row into one string. quote() writes NULL as a word and keeps types apart, so the
// values 1, '1' and NULL give 1|'1'|NULL. Without it a single NULL would make the whole
// concatenation NULL.
std::vector<std::string> rowsOf(sqlite::Connection& conn, const std::string& table,
                                const std::vector<std::string>& cols) {
  std::string select;
  // The separator goes before each column but the first: a and b become quote(a) || '|' ||
  // quote(b).
  for (const auto& c : cols) select += (select.empty() ? "" : " || '|' || ") + std::string("quote(") + c + ")";
  std::vector<std::string> out;
  auto rows = conn.Query("SELECT " + select + " FROM " + table);
  EXPECT_TRUE(rows) << table;
  while (rows && *rows->Step()) out.push_back(*rows->Column<std::string>(0));
  // The query has no ORDER BY and a rebuilt table may return its rows in another order, so equal
  // contents compare equal only once sorted. Duplicates stay in, so a doubled row still shows.
  std::sort(out.begin(), out.end());
  return out;
}

struct Snapshot {
  Dump rows;
  std::map<std::string, std::vector<std::string>> columns;
};

Snapshot snapshot(sqlite::Connection& conn) {
  Snapshot s;
  for (const auto& t : UserTables(conn)) {
    // The upgrade itself adds rows to this table, so comparing it before and after would fail.
    if (t == "gamehost_schema_migrations") continue;
    s.columns[t] = columnsOf(conn, t);
    s.rows[t] = rowsOf(conn, t, s.columns[t]);
  }
  return s;
}

class JournalUpgrade : public ::testing::TestWithParam<std::int64_t> {};

TEST_P(JournalUpgrade, KeepsEveryRow) {
  const std::int64_t from = GetParam();
  test::TempDir dir;
  const std::string path = JournalPath(dir);
  Snapshot before;
  {
    auto conn = BuildAtVersion(path, from);
    InsertFixtureRows(conn, from);
    // An ASSERT that fails in the helper returns from the helper alone; this check keeps a
    // half-filled journal from becoming the baseline.
    if (HasFatalFailure()) return;
    before = snapshot(conn);
    ASSERT_FALSE(conn.Close());
  }

  auto journal = OpenJournal(Background(), {path}, {.clock = &SystemClockInstance()});
  ASSERT_TRUE(journal) << journal.error().Message();
  // ASSERT macros need a function returning void. This lambda returns Error, so it uses EXPECT and
  // tests versions before reading it.
  Error err = (*journal)->With(Background(), [&](RuntimeStatement& conn) -> Error {
    auto versions = conn.QueryOne<std::int64_t, std::int64_t, std::int64_t>(
        "SELECT count(*), min(version), max(version) FROM gamehost_schema_migrations");
    EXPECT_TRUE(versions);
    if (versions) {
      // Starting from version 22, the open has to record 23 to 43. Both the count and the maximum
      // change when a migration is added.
      EXPECT_EQ(*versions, std::make_tuple(std::int64_t{43}, std::int64_t{1}, std::int64_t{43}));
    }

    // Walks the tables of the old journal only. One that was dropped on the way fails inside
    // rowsOf, and tables that are new are not compared.
    for (const auto& [table, rows] : before.rows) {
      // Columns a later migration added sit after the old ones, so the old
      // columns are compared by name.
      EXPECT_EQ(rowsOf(conn, table, before.columns[table]), rows) << table << " from version " << from;
    }
    // Switching enforcement on does not recheck stored rows, so the rows and the setting are
    // checked separately.
    auto fk = conn.ForeignKeyCheck();
    EXPECT_TRUE(fk && fk->empty());
    EXPECT_EQ(*conn.QueryOne<std::int64_t>("PRAGMA foreign_keys"), 1);

    // Migration 32: the memory budget starts from what each bundle commits.
    if (from < 32) {
      // Counts the rows that deviate in at least one column, so 0 is the good result.
      EXPECT_EQ(*conn.QueryOne<std::int64_t>(
                    "SELECT count(*) FROM instance_runtime WHERE runtime_memory_bytes <> committed_memory_bytes "
                    "OR memory_budget_state <> 'UNKNOWN' OR memory_policy_revision <> 1 OR memory_operation_id <> ''"),
                0);
    }
    EXPECT_EQ((*conn.QueryOne<std::int64_t, std::int64_t, std::int64_t>(
                  "SELECT count(*), sum(enabled), sum(sequence) FROM runtime_memory_metadata")),
              std::make_tuple(std::int64_t{1}, std::int64_t{0}, std::int64_t{0}));

    // Migration 40: the guard, the format and the watermark come from the
    // stored network snapshot (none before version 19).
    if (from < 40) {
      // Start version 1 expects 0 in the three queries below, start version 22 expects 1.
      const bool snapshotStored = from >= 19;
      EXPECT_EQ(*conn.QueryOne<std::int64_t>(
                    "SELECT count(*) FROM network_configuration_guard WHERE host_id='host-a' AND room_id='room-1' "
                    "AND schema_version=3 AND config_version=7 AND configuration_sha256='cafe'"),
                snapshotStored ? 1 : 0);
      EXPECT_EQ(*conn.QueryOne<std::int64_t>("SELECT count(*) FROM network_configuration_format WHERE schema_version=3"),
                snapshotStored ? 1 : 0);
      EXPECT_EQ(*conn.QueryOne<std::int64_t>(
                    "SELECT count(*) FROM network_snapshot_watermark WHERE host_id='host-a' AND snapshot_revision=5 "
                    "AND revocation_revision=0"),
                snapshotStored ? 1 : 0);
    }
    return {};
  });
  EXPECT_FALSE(err) << err.Message();
  EXPECT_FALSE((*journal)->Close());
}

// 1 and 22 go through both data steps, without and with a stored snapshot. 40 and 42 start after
// them and skip those checks.
INSTANTIATE_TEST_SUITE_P(FromOlderBuilds, JournalUpgrade, ::testing::Values(1, 22, 40, 42));

TEST(JournalUpgrade, ConfigurationOfAnUnknownSchemaGetsOnlyAWatermark) {
  test::TempDir dir;
  const std::string path = JournalPath(dir);
  {
    // 39 is the last version before the data step under test. The stored configuration says
    // schema_version 4 where the guard query above looks for 3, so the guard and the format stay
    // empty while the watermark still gets its row.
    auto conn = BuildAtVersion(path, 39);
    ASSERT_FALSE(conn.Exec(
        "INSERT INTO network_snapshot_state VALUES(1,'host-a','host-a','acct','digest',2,'svc','room-1',5,1,0,"
        "'ACTIVE',100,200,300,CAST('{\"schema_version\":4,\"config_version\":7}' AS BLOB),'cafe','key-1',"
        "x'7b7d',zeroblob(32),150)"));
  }
  auto journal = OpenJournal(Background(), {path}, {.clock = &SystemClockInstance()});
  ASSERT_TRUE(journal) << journal.error().Message();
  auto counts = (*journal)->With(Background(), [](RuntimeStatement& conn) {
    return conn.QueryOne<std::int64_t, std::int64_t, std::int64_t>(
        "SELECT (SELECT count(*) FROM network_configuration_guard), (SELECT count(*) FROM "
        "network_configuration_format), (SELECT count(*) FROM network_snapshot_watermark)");
  });
  ASSERT_TRUE(counts) << counts.error().Message();
  EXPECT_EQ(*counts, std::make_tuple(std::int64_t{0}, std::int64_t{0}, std::int64_t{1}));
}

TEST(JournalUpgrade, EachRebuildWidensTheCommandTypes) {
  // The bound in force after each rebuild: the next type is refused until
  // the migration that admits it.
  struct Case {
    std::int64_t version;
    int accepted;
    int refused;
  };
  // Read in order, the highest admitted type goes 16, 19, 21, 25, 26. Each pair sits directly on
  // the bound: at version 5, type 19 passes and 20 fails.
  for (Case c : {Case{4, 16, 17}, Case{5, 19, 20}, Case{23, 21, 22}, Case{41, 25, 26}, Case{42, 26, 27}}) {
    test::TempDir dir;
    auto conn = BuildAtVersion(JournalPath(dir), c.version);
    // command_journal refers to host_watermarks, so without this row the inserts could fail on the
    // foreign key instead of the type.
    ASSERT_FALSE(conn.Exec("INSERT INTO host_watermarks(host_id) VALUES('h')"));
    const std::string insert =
        "INSERT INTO command_journal(command_id,host_id,sequence,command_type,priority,target_id,fence_revision,"
        "safety_critical,command_json,command_sha256) VALUES(?,'h',?,?,3,'t',0,0,x'7b7d',zeroblob(32))";
    // The two inserts use different ids and sequences, which leaves the type as the only reason
    // for the second to be refused.
    EXPECT_FALSE(conn.Exec(insert, "a", 1, c.accepted)) << c.version;
    EXPECT_TRUE(Is(conn.Exec(insert, "b", 2, c.refused), sqlite::ErrCheckConstraint)) << c.version;
  }
}

}  // namespace
}  // namespace qb::gamehost
