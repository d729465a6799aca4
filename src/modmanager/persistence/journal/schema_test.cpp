// The journal's schema held to its migration ledger, written out here on its
// own rather than taken from the migration statements: which tables and
// indexes each version brings, the columns of the tables and the indexes'
// shapes. Also files that earlier builds left with stamped but empty
// versions.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "modmanager/persistence/journal/internal.h"
#include "modmanager/persistence/journal/journal.h"
#include "support/temp_dir.h"

namespace qb::modmanager::journal {
namespace {

// What one version adds, not what exists by then. Both lists are empty for 6, which only adds
// columns, and for 10, which changes nothing but the number.
struct Version {
  std::vector<std::string> tables;
  std::vector<std::string> indexes;
};

// Tables and indexes each version creates.
const std::map<std::int64_t, Version> kLedger = {
    {1,
     {{"operation", "operation_attempts", "recovery_gate", "steps", "before_images", "pending_receipts",
       "actual_heads", "owned_files"},
      {"steps_state", "pending_receipts_unacked"}}},
    {2, {{"recovery_baselines", "recovery_claims"}, {}}},
    {3, {{"cancellation_requests"}, {}}},
    {4, {{"trust_watermarks"}, {}}},
    {5, {{"local_protected_instances"}, {}}},
    {6, {{}, {}}},
    {7, {{"load_observations"}, {}}},
    {8,
     {{"native_heads", "native_applications", "native_steps", "native_inventory", "native_event_outbox"},
      {"native_outbox_pending"}}},
    {9, {{"native_permission_plans", "native_permission_steps"}, {}}},
    {10, {{}, {}}},
    {11, {{"native_preparations"}, {}}},
    {12, {{"workshop_tickets"}, {"workshop_active_attempt"}}},
    {13, {{"workshop_contents"}, {}}},
    {14, {{"workshop_events"}, {"workshop_events_pending"}}},
};

// Columns in order as "name TYPE [NN] [PKn] [=default]", for the tables of
// versions 5 and later and for the columns later versions append.
const std::map<std::string, std::vector<std::string>> kColumns = {
    {"local_protected_instances",
     {"instance_id TEXT NN PK1", "host_id TEXT NN", "ownership_revision INTEGER NN", "roots_sha256 TEXT",
      "pending INTEGER NN =0"}},
    {"native_heads", {"instance_id TEXT NN PK1", "blocked INTEGER NN", "body BLOB NN", "digest TEXT NN"}},
    {"native_applications",
     {"application_id TEXT NN PK1", "instance_id TEXT NN", "start_command_id TEXT NN", "run_generation INTEGER",
      "body BLOB NN", "digest TEXT NN"}},
    {"native_steps",
     {"application_id TEXT NN PK1", "ordinal INTEGER NN PK2", "relative_path TEXT NN", "backup_path TEXT",
      "state TEXT NN", "body BLOB NN", "digest TEXT NN"}},
    {"native_inventory",
     {"application_id TEXT NN PK1", "event_seq INTEGER NN PK2", "body BLOB NN", "digest TEXT NN"}},
    {"native_event_outbox",
     {"application_id TEXT NN PK1", "event_seq INTEGER NN PK2", "kind TEXT NN", "body BLOB NN", "digest TEXT NN",
      "ack_seq INTEGER NN =0", "ack_body BLOB", "created_at INTEGER NN", "next_attempt_at INTEGER NN",
      "attempt_count INTEGER NN =0"}},
    {"native_permission_plans", {"application_id TEXT NN PK1", "body BLOB NN", "digest TEXT NN"}},
    {"native_permission_steps",
     {"application_id TEXT NN PK1", "ordinal INTEGER NN PK2", "body BLOB NN", "digest TEXT NN"}},
    {"native_preparations",
     {"operation_id TEXT NN PK1", "instance_id TEXT NN", "generation INTEGER NN", "body BLOB NN",
      "digest TEXT NN"}},
    {"workshop_tickets",
     {"ticket_sha256 TEXT NN PK1", "boot_id TEXT NN", "operation_id TEXT NN", "attempt INTEGER NN",
      "expires_at_ms INTEGER NN", "identity BLOB NN", "state TEXT NN", "event_seq INTEGER NN", "stage TEXT NN",
      "completion BLOB", "inbox_removed INTEGER NN =0"}},
    {"workshop_contents",
     {"reference TEXT NN PK1", "host_id TEXT NN", "operation_id TEXT NN", "attempt INTEGER NN",
      "event_seq INTEGER NN", "body BLOB NN", "event BLOB NN", "acknowledged INTEGER NN =0",
      "preflight_done INTEGER NN =0"}},
    {"workshop_events",
     {"command_id TEXT NN PK1", "host_id TEXT NN", "operation_id TEXT NN", "event_seq INTEGER NN PK2",
      "body BLOB NN", "digest TEXT NN", "acknowledged INTEGER NN =0"}},
};

// Index: table, unique, partial, columns.
const std::map<std::string, std::string> kIndexes = {
    {"steps_state", "steps plain full operation_id,state,ordinal"},
    {"pending_receipts_unacked", "pending_receipts plain partial operation_id,attempt,event_seq"},
    {"native_outbox_pending", "native_event_outbox plain partial application_id,event_seq"},
    {"workshop_active_attempt", "workshop_tickets unique partial operation_id,attempt"},
    {"workshop_events_pending", "workshop_events plain full host_id,acknowledged,operation_id,event_seq"},
};

// Collects the first column of every row as text, in the order the query gives. A query that
// cannot be prepared is recorded as a test failure and yields an empty list.
std::vector<std::string> strings(sqlite::Connection& c, const std::string& sql, const std::string& arg = "") {
  std::vector<std::string> out;
  // An empty arg means that nothing is bound, so a query containing a placeholder needs a
  // non-empty one.
  auto st = arg.empty() ? c.Query(sql) : c.Query(sql, arg);
  EXPECT_TRUE(st) << sql;
  while (st && *st->Step()) out.push_back(*st->Column<std::string>(0));
  return out;
}

// Leaves out SQLite's own objects, above all the sqlite_autoindex entries it makes for PRIMARY KEY
// and UNIQUE constraints. Only indexes created by name are compared, and as a set, so creation
// order does not matter.
std::set<std::string> namesOf(sqlite::Connection& c, const std::string& type) {
  auto v = strings(c, "SELECT name FROM sqlite_schema WHERE type = ? AND name NOT LIKE 'sqlite_%'", type);
  return {v.begin(), v.end()};
}

// Describes each column in the notation of kColumns. A NOT NULL column with default 0 becomes
// "pending INTEGER NN =0", and the second column of a primary key becomes "ordinal INTEGER NN
// PK2", because pk holds the position within the key and is 0 outside it.
std::vector<std::string> columnsOf(sqlite::Connection& c, const std::string& table) {
  // In SQL, joining text with NULL gives NULL, so a missing default is replaced by an empty string
  // first. The name notnull is quoted because it is also an SQLite keyword. Sorting by cid keeps
  // the declared order, with columns from ALTER TABLE at the end.
  return strings(c,
                 "SELECT name || ' ' || type || iif(\"notnull\", ' NN', '') || iif(pk > 0, ' PK' || pk, '') || "
                 "iif(dflt_value IS NULL, '', ' =' || dflt_value) FROM pragma_table_info(?) ORDER BY cid",
                 table);
}

// Describes an index in the notation of kIndexes, for example "workshop_tickets unique partial
// operation_id,attempt". For a partial index it tells only that a condition exists, not what the
// condition is.
std::string indexOf(sqlite::Connection& c, const std::string& index) {
  // The unique and partial flags are not in sqlite_schema. They come from the index list of the
  // owning table, which is why the two are joined by index name.
  auto head = strings(c,
                      "SELECT tbl_name || iif(il.\"unique\", ' unique', ' plain') || iif(il.partial, ' partial', "
                      "' full') FROM sqlite_schema s JOIN pragma_index_list(s.tbl_name) il ON il.name = s.name "
                      "WHERE s.type = 'index' AND s.name = ?",
                      index);
  auto cols = strings(c, "SELECT name FROM pragma_index_info(?) ORDER BY seqno", index);
  // A missing index gives "?", which matches no expected shape and so shows up as an ordinary
  // mismatch.
  std::string out = head.empty() ? "?" : head[0];
  for (size_t i = 0; i < cols.size(); ++i) out += (i ? "," : " ") + cols[i];
  return out;
}

// With create off, a missing file is an error and not a new empty database whose checks would fail
// for a misleading reason.
sqlite::Connection openFile(const std::string& path) {
  auto c = sqlite::Connection::OpenFile(path, {.create = false});
  EXPECT_TRUE(c) << c.error().Message();
  return std::move(*c);
}

// Returns void because the ASSERT macros need it. A failed assertion leaves only this helper, and
// the calling test goes on.
void writeFile(const std::string& path, const std::string& script) {
  // In this journal mode SQLite writes the changes into the database file itself, with no separate
  // write-ahead log to carry over to the next connection.
  auto c = sqlite::Connection::Open(path, {.journal_mode = sqlite::JournalMode::Delete});
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->ExecScript(script));
}

TEST(JournalSchema, EachVersionCreatesWhatTheLedgerGivesIt) {
  // These sets grow through the loop, so at version v they hold everything the ledger lists from 1
  // to v. That works because a std::map is visited in ascending key order.
  std::set<std::string> tables, indexes;
  for (const auto& [v, created] : kLedger) {
    tables.insert(created.tables.begin(), created.tables.end());
    indexes.insert(created.indexes.begin(), created.indexes.end());
    test::TempDir dir;
    // The file is written directly from the script, since Journal::Open would bring it to the
    // newest version at once.
    writeFile(dir.File(kFileName), schemaThrough(v));
    sqlite::Connection c = openFile(dir.File(kFileName));
    EXPECT_EQ(namesOf(c, "table"), tables) << "version " << v;
    EXPECT_EQ(namesOf(c, "index"), indexes) << "version " << v;
    EXPECT_EQ(*c.QueryOne<std::int64_t>("PRAGMA user_version"), v);
  }
  // The sum of the ledger: 8 tables from version 1, 5 from version 8, 2 each from 2 and 9, and 1
  // each from 3, 4, 5, 7 and 11 to 14.
  EXPECT_EQ(tables.size(), 25u);
  EXPECT_EQ(indexes.size(), 5u);
}

// Goes through Journal::Open, so it checks the path a real new file takes, then reads the closed
// file with a plain connection.
TEST(JournalSchema, AFreshJournalHasTheColumnsAndIndexesOfItsTables) {
  test::TempDir dir;
  auto j = Journal::Open(Background(), *qb::fs::Dir::Open(dir.path().string()));
  ASSERT_TRUE(j) << j.error().Message();
  ASSERT_FALSE(j->Close());
  sqlite::Connection c = openFile(dir.File(kFileName));
  for (const auto& [table, cols] : kColumns) EXPECT_EQ(columnsOf(c, table), cols) << table;
  for (const auto& [index, shape] : kIndexes) EXPECT_EQ(indexOf(c, index), shape) << index;
  // Columns that later versions add come last in their tables.
  EXPECT_EQ(columnsOf(c, "operation").back(), "apply_command_sha256 TEXT");
  // Every table is STRICT.
  EXPECT_EQ(strings(c, "SELECT name FROM pragma_table_list WHERE schema = 'main' AND \"strict\" = 0 AND name NOT "
                       "LIKE 'sqlite_%'"),
            std::vector<std::string>{});
}

// A build before this one stamped versions 5, 6 and 8 to 14 and created only
// version 7's table among them; such a file opens with every table.
TEST(JournalSchema, FilesWithStampedButEmptyVersionsGetTheirTables) {
  // The reference for every round below. Its directory must outlive the loop, because the
  // connection to it stays open.
  test::TempDir fresh;
  ASSERT_TRUE(Journal::Open(Background(), *qb::fs::Dir::Open(fresh.path().string())));
  sqlite::Connection want = openFile(fresh.File(kFileName));
  const std::string load_observations = R"sql(
CREATE TABLE load_observations (
  instance_id TEXT PRIMARY KEY NOT NULL REFERENCES actual_heads (instance_id),
  generation INTEGER NOT NULL CHECK (generation >= 0),
  run_id TEXT NOT NULL,
  observed_at_us INTEGER NOT NULL,
  body BLOB NOT NULL CHECK (length(body) BETWEEN 1 AND 131072)
) STRICT;
)sql";
  // Each stamp divides the work differently. At 5 the repair adds one table and the upgrade does
  // the rest; at 14 the repair adds everything except load_observations and no upgrade follows.
  for (std::int64_t v = 5; v <= kSchemaVersion; ++v) {
    test::TempDir dir;
    writeFile(dir.File(kFileName), schemaThrough(4) + (v >= 7 ? load_observations : "") +
                                       "PRAGMA user_version=" + std::to_string(v) + ";");
    auto j = Journal::Open(Background(), *qb::fs::Dir::Open(dir.path().string()));
    ASSERT_TRUE(j) << v << ": " << j.error().Message();
    ASSERT_FALSE(j->Close());
    sqlite::Connection c = openFile(dir.File(kFileName));
    EXPECT_EQ(namesOf(c, "table"), namesOf(want, "table")) << "stamped " << v;
    EXPECT_EQ(namesOf(c, "index"), namesOf(want, "index")) << "stamped " << v;
    // Table names alone would not show a skipped ALTER TABLE; the column lists do, through
    // roots_sha256, pending and preflight_done.
    for (const auto& [table, cols] : kColumns) EXPECT_EQ(columnsOf(c, table), cols) << "stamped " << v;
    EXPECT_EQ(*c.QueryOne<std::int64_t>("PRAGMA user_version"), kSchemaVersion);
  }
}

}  // namespace
}  // namespace qb::modmanager::journal
