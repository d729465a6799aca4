#include "modmanager/persistence/journal/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "modmanager/persistence/journal/internal.h"
#include "modmanager/persistence/journal/journal_test_util.h"
#include "support/temp_dir.h"

namespace qb::modmanager::journal {
namespace {

namespace stdfs = std::filesystem;
using testutil::RawExec;

std::int64_t pragmaInt(const std::string& path, const std::string& pragma) {
  auto conn = sqlite::Connection::OpenFile(path, {.create = false});
  EXPECT_TRUE(conn) << conn.error().Message();
  auto v = conn->QueryOne<std::int64_t>("PRAGMA " + pragma);
  EXPECT_TRUE(v) << v.error().Message();
  return v ? *v : -1;
}

std::vector<std::string> columns(sqlite::Connection& c, const std::string& table) {
  std::vector<std::string> out;
  auto st = c.Query("SELECT name FROM pragma_table_info(?) ORDER BY cid", table);
  while (st && *st->Step()) out.push_back(*st->Column<std::string>(0));
  return out;
}

TEST(JournalOpen, CreatesCurrentSchemaInWALAndReopensUnchanged) {
  test::TempDir dir;
  const std::string path = dir.File(kFileName);
  {
    auto j = Journal::Open(Background(), *qb::fs::Dir::Open(dir.path().string()));
    ASSERT_TRUE(j) << j.error().Message();
    ASSERT_FALSE(j->Close());
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which must be owner read and
  // write alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(pragmaInt(path, "application_id"), kApplicationID);
  EXPECT_EQ(pragmaInt(path, "user_version"), kSchemaVersion);
  {
    // WAL mode is stored in the database file, so a new connection that asks for no mode still
    // reports it.
    auto conn = sqlite::Connection::OpenFile(path, {.create = false});
    ASSERT_TRUE(conn);
    EXPECT_EQ(*conn->QueryOne<std::string>("PRAGMA journal_mode"), "wal");
  }
  auto again = Journal::Open(Background(), *qb::fs::Dir::Open(dir.path().string()));
  ASSERT_TRUE(again) << again.error().Message();
  auto count = again->DB().With([](sqlite::Connection& c) {
    return c.QueryOne<std::int64_t>("SELECT count(*) FROM sqlite_schema");
  });
  ASSERT_TRUE(count);
  EXPECT_GE(*count, 7);
  EXPECT_EQ(pragmaInt(path, "user_version"), kSchemaVersion);
}

// A default Dir fails the validity check at the top of Open, before any file is looked at or made.
TEST(JournalOpen, RefusesAHandleThatHoldsNoDirectory) {
  auto j = Journal::Open(Background(), fs::Dir());
  ASSERT_FALSE(j);
  EXPECT_TRUE(Is(j.error(), domain::ErrInvalidValue)) << j.error().Message();
}

TEST(JournalOpen, RefusesNeighbourThatIsNotAFile) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    test::TempDir dir;
    stdfs::create_directory(dir.path() / (std::string(kFileName) + suffix));
    auto j = Journal::Open(Background(), *qb::fs::Dir::Open(dir.path().string()));
    ASSERT_FALSE(j) << suffix;
    EXPECT_TRUE(Is(j.error(), domain::ErrInvalidValue)) << suffix;
    // The empty suffix puts the directory at the journal's own name, so it does exist there. For
    // the side files, Open examines all four names before it creates anything, so a refusal must
    // leave no journal behind.
    if (*suffix) {
      EXPECT_FALSE(stdfs::exists(dir.File(kFileName))) << suffix;
    }
  }
}

// Each case prepares a foreign or unsupported file; Open must refuse it with
// the given cause and leave it as it was.
TEST(JournalOpen, RefusesForeignAndUnsupportedFiles) {
  // The setup strings repeat the constants as literals: 1363299658 is kApplicationID, and 15 is
  // one above kSchemaVersion. When the schema version rises to 15, that case stops being a newer
  // version and its number must rise too.
  struct Case {
    const char* name;
    const char* setup;
    const char* cause;
  } cases[] = {
      {"other application", "PRAGMA application_id=7;", "不支持的模组 journal 标识或版本"},
      {"newer version", "PRAGMA application_id=1363299658; PRAGMA user_version=15;",
       "不支持的模组 journal 标识或版本"},
      {"ours at version 0", "PRAGMA application_id=1363299658;", "不支持的模组 journal 标识或版本"},
      {"version without id", "PRAGMA user_version=3;", "不支持的模组 journal 标识或版本"},
      {"another database", "CREATE TABLE t(a);", "模组 journal 路径包含其他数据库"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const std::string path = dir.File(kFileName);
    {
      auto conn = sqlite::Connection::Open(path, {.journal_mode = sqlite::JournalMode::Delete});
      ASSERT_TRUE(conn);
      ASSERT_FALSE(conn->ExecScript(c.setup)) << c.name;
    }
    // Both header numbers are read before the open and compared after it, which shows that the
    // refusal rewrote neither.
    const std::int64_t app = pragmaInt(path, "application_id");
    const std::int64_t version = pragmaInt(path, "user_version");
    auto j = Journal::Open(Background(), *qb::fs::Dir::Open(dir.path().string()));
    ASSERT_FALSE(j) << c.name;
    // The whole message is compared: the prefix Open wraps around a failed migration, then the
    // cause from the case.
    EXPECT_EQ(j.error().Message(), std::string("初始化模组 journal: ") + c.cause) << c.name;
    EXPECT_EQ(pragmaInt(path, "application_id"), app) << c.name;
    EXPECT_EQ(pragmaInt(path, "user_version"), version) << c.name;
    auto conn = sqlite::Connection::OpenFile(path, {.create = false});
    ASSERT_TRUE(conn);
    EXPECT_FALSE(*conn->QueryOne<bool>("SELECT EXISTS (SELECT 1 FROM sqlite_schema WHERE name = 'operation')"))
        << c.name;
  }
}

// SQLite treats a zero-length file as an empty database. Open accepts the existing file when its
// exclusive create reports that it exists, and the migration then fills it.
TEST(JournalOpen, EmptyFileLeftByARefusedOpenIsInitialised) {
  test::TempDir dir;
  dir.Write(kFileName, "");
  auto j = Journal::Open(Background(), *qb::fs::Dir::Open(dir.path().string()));
  ASSERT_TRUE(j) << j.error().Message();
  EXPECT_EQ(pragmaInt(dir.File(kFileName), "user_version"), kSchemaVersion);
}

TEST(JournalOpen, UpgradesOlderVersionsInOneStep) {
  test::TempDir dir;
  const std::string path = dir.File(kFileName);
  // A version-2 journal: no apply digest column yet.
  {
    auto conn = sqlite::Connection::Open(path, {.journal_mode = sqlite::JournalMode::Delete});
    ASSERT_TRUE(conn);
    ASSERT_FALSE(conn->ExecScript(schemaThrough(2)));
  }
  auto j = Journal::Open(Background(), *qb::fs::Dir::Open(dir.path().string()));
  ASSERT_TRUE(j) << j.error().Message();
  EXPECT_EQ(pragmaInt(path, "user_version"), kSchemaVersion);
  auto cols = j->DB().With([](sqlite::Connection& c) -> Result<std::vector<std::string>> {
    return columns(c, "operation");
  });
  ASSERT_TRUE(cols);
  ASSERT_FALSE(cols->empty());
  // Holds while this is the last column added to the operation table; a later migration that
  // appends another one changes the expected name.
  EXPECT_EQ(cols->back(), "apply_command_sha256");
  ASSERT_FALSE(j->Close());
}

// Flattens the schema into one line per object, such as "table|name|table|sql|", sorted so that
// creation order does not matter. Automatic indexes have NULL sql, which coalesce turns into empty
// text.
std::string schemaOf(const std::string& path) {
  auto conn = sqlite::Connection::OpenFile(path, {.create = false});
  EXPECT_TRUE(conn);
  std::string out;
  auto st = conn->Query("SELECT type, name, tbl_name, coalesce(sql, '') FROM sqlite_schema ORDER BY type, name");
  EXPECT_TRUE(st);
  while (st && *st->Step()) {
    for (int i = 0; i < 4; ++i) out += *st->Column<std::string>(i) + "|";
    out += "\n";
  }
  return out;
}

// A journal written at any older version ends, once opened, with exactly
// the schema of a fresh one.
TEST(JournalOpen, EveryOlderVersionMigratesToTheFreshSchema) {
  test::TempDir fresh;
  ASSERT_TRUE(Journal::Open(Background(), *qb::fs::Dir::Open(fresh.path().string())));
  const std::string want = schemaOf(fresh.File(kFileName));
  for (std::int64_t v = 1; v < kSchemaVersion; ++v) {
    test::TempDir dir;
    const std::string path = dir.File(kFileName);
    {
      auto conn = sqlite::Connection::Open(path, {.journal_mode = sqlite::JournalMode::Delete});
      ASSERT_TRUE(conn);
      ASSERT_FALSE(conn->ExecScript(schemaThrough(v))) << v;
    }
    // Confirms that the script really produced version v; otherwise the loop could pass without
    // testing that starting point.
    ASSERT_EQ(pragmaInt(path, "user_version"), v);
    auto j = Journal::Open(Background(), *qb::fs::Dir::Open(dir.path().string()));
    ASSERT_TRUE(j) << v << ": " << j.error().Message();
    ASSERT_FALSE(j->Close());
    EXPECT_EQ(schemaOf(path), want) << "from version " << v;
  }
  // The bars on both sides match a whole name field. This keeps the comparisons above from passing
  // on two schemas that both lack the object.
  EXPECT_NE(want.find("|pending_receipts_unacked|"), std::string::npos);
}

// The same from a version-2 file written by the sqlite3 tool itself.
TEST(JournalOpen, FileOfTheSqliteToolMigrates) {
  test::TempDir fresh;
  ASSERT_TRUE(Journal::Open(Background(), *qb::fs::Dir::Open(fresh.path().string())));
  test::TempDir dir;
  dir.Write("v2.sql", schemaThrough(2));
  const std::string cmd = "sqlite3 '" + dir.File(kFileName) + "' < '" + dir.File("v2.sql") + "'";
  // The shell lookup exits non-zero when the tool is absent, and the test is then skipped, not
  // failed.
  if (std::system("command -v sqlite3 >/dev/null") != 0) GTEST_SKIP() << "no sqlite3 tool";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto j = Journal::Open(Background(), *qb::fs::Dir::Open(dir.path().string()));
  ASSERT_TRUE(j) << j.error().Message();
  ASSERT_FALSE(j->Close());
  EXPECT_EQ(schemaOf(dir.File(kFileName)), schemaOf(fresh.File(kFileName)));
}

// The insert succeeds, then the update matches no row, so Changes() is 0 and requireOne turns a
// successful statement into a conflict. Returning that error makes Transact roll back, and the
// inserted row is gone from the final count.
TEST(JournalStore, FailedWriteLeavesNothingAndZeroRowGuardIsConflict) {
  test::TempDir dir;
  auto j = Journal::Open(Background(), *qb::fs::Dir::Open(dir.path().string()));
  ASSERT_TRUE(j);
  Error err = j->DB().Transact(Background(), [](sqlite::Tx& tx) -> Error {
    QB_CHECK(tx.Exec("INSERT INTO cancellation_requests VALUES ('a', 'b', 'c', 1, 'd', 1, 'e')"));
    return requireOne(tx.Conn(), tx.Exec("UPDATE cancellation_requests SET host_id = 'x' WHERE 0"));
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "MOD_OPERATION_CONFLICT");
  EXPECT_TRUE(domain::HasCode(err, ErrConflict));
  auto n = j->DB().With([](sqlite::Connection& c) {
    return c.QueryOne<std::int64_t>("SELECT count(*) FROM cancellation_requests");
  });
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
}

}  // namespace
}  // namespace qb::modmanager::journal
