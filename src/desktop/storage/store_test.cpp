/*
 * Runs Store against real SQLite files to check how it opens, migrates, backs up, quarantines,
 * limits, cleans and closes a database. A fixture test works in its own temporary folder with a
 * hand-driven clock, and small helpers run SQL through the store's connection and turn errors into
 * test failures. Where a database must be prepared or inspected without the store, a plain
 * Connection opens the same path. Tests that alter or reopen a file close the store first, so that
 * the file holds what was committed. Two tests leave the process: one forks a child with its own
 * small file system, the other runs this binary again under strace.
 */
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs/fs.h"
#include "base/sqlite/sqlite.h"
#include "base/time/clock.h"
#include "desktop/storage/store.h"
#include "support/file_mode.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::desktop::storage {
namespace {

namespace stdfs = std::filesystem;
using sqlite::Connection;

// These ids are lower-case and dashed because the schema checks their form:
// SchemaRefusesInvalidRows shows an upper-case or undashed profile id being refused.
constexpr const char* kProfile = "11111111-2222-4333-8444-555555555555";
constexpr const char* kAccount = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* kDevice = "99999999-8888-4777-8666-555555555555";
constexpr const char* kRoom = "12345678-1234-4234-8234-123456789abc";

using test::EntriesOf;
using test::ModeOf;

// Runs fn on the store's connection and fails the test on an error.
template <typename F>
void with(Store& store, F&& fn) {
  // Errors of fn and of With itself come back through the same value. The assertion returns from
  // this helper only, so the calling test carries on after a failure here.
  Error err = store.DB.With([&](Connection& c) -> Error { return fn(c); });
  ASSERT_FALSE(err) << err.Message();
}

// On an error the expectation fails with the SQL text, and -1 is returned. No row count can equal
// -1, so the caller's comparison fails too, but the test keeps running.
std::int64_t count(Store& store, const std::string& sql) {
  auto n = store.DB.With([&](Connection& c) { return c.QueryOne<std::int64_t>(sql); });
  EXPECT_TRUE(n) << sql << ": " << n.error().Message();
  return n ? *n : -1;
}

// Like count, but a failed query yields a marker string, which shows up in the caller's failed
// comparison beside the SQL error.
std::string text(Store& store, const std::string& sql) {
  auto v = store.DB.With([&](Connection& c) { return c.QueryOne<std::string>(sql); });
  EXPECT_TRUE(v) << sql << ": " << v.error().Message();
  return v ? *v : "<error>";
}

// A read error becomes the returned text, in angle brackets, so a comparison with the expected
// content fails and shows the cause.
std::string readText(const std::string& path) {
  auto t = fs::ReadFile(path, 1 << 20);
  return t ? *t : "<" + t.error().Message() + ">";
}

// Used with n = 32 for digests and keys, the length the schema asks for: its neighbours 31 and 33
// are refused in SchemaRefusesInvalidRows.
sqlite::Bytes bytes(std::size_t n, std::uint8_t fill) { return sqlite::Bytes(n, fill); }

// The seed fills the digest and the first key, and seed + 1 the second key, so the default gives
// 32 bytes of 01 and 32 of 02. The two secret ids differ because the schema refuses equal ones.
// Account and device are fixed, so a second call with the same profile fails on a constraint; the
// error is returned, not asserted, to let a caller accept that.
Error insertIdentity(Connection& c, const char* profile, std::uint8_t key_seed = 1) {
  return c.Exec(
      "INSERT INTO device_identities(profile_id, sid_digest, account_id, device_id, device_name, "
      "auth_public_key, network_public_key, auth_secret_id, network_secret_id, credential_epoch, "
      "state, network_revision, created_at, last_used_at) "
      "VALUES(?, ?, ?, ?, 'pc', ?, ?, ?, ?, 1, 'ACTIVE', 'r1', 1, 1)",
      profile, bytes(32, key_seed), kAccount, kDevice, bytes(32, key_seed), bytes(32, key_seed + 1),
      std::string(32, 'a'), std::string(32, 'b'));
}

// `rows` routes of the test profile, each with a destination of `size`
// bytes, in one statement.
Error insertRoutes(Connection& c, int rows, int size) {
  // The recursive query counts from 1 to rows, and printf repeats 'q' size times. With 200 rows of
  // 300 this writes 60,000 bytes of destinations. The four parameters bind in the order they stand
  // in the text: rows, profile, room, size.
  return c.Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
      "INSERT INTO route_ownership SELECT 'route-' || i, ?, ?, printf('%.*c', ?, 'q'), NULL, 1, 0, 1 FROM n",
      rows, kProfile, kRoom, size);
}

// A snapshot row in the columns of the first schema (valid before and after
// the rebuild).
Error insertSnapshot(Connection& c, std::int64_t config, std::int64_t revision, const char* state,
                     const std::string& payload, const char* room = kRoom) {
  // Room for 36 characters and the terminating zero. The last group of twelve digits is config and
  // revision, six each: config 3, revision 1 ends in 000003000001. The ids stay distinct while
  // both numbers are below 1,000,000; the room plays no part in them.
  char snapshot_id[37];
  std::snprintf(snapshot_id, sizeof snapshot_id, "00000000-0000-4000-8000-%06lld%06lld",
                static_cast<long long>(config), static_cast<long long>(revision));
  // The payload goes in as a blob built from the string's bytes, which is why the upgrade test
  // casts it back to TEXT before comparing. Columns are named one by one, since the rebuilt table
  // has a schema_version that this statement leaves to its default.
  return c.Exec(
      "INSERT INTO network_snapshots(profile_id, room_id, snapshot_id, config_version, "
      "snapshot_revision, network_config_hash, received_at, issued_at, valid_from, expires_at, "
      "signing_key_id, payload, signature, sha256, apply_state) "
      "VALUES(?, ?, ?, ?, ?, ?, 1, 1, 1, 2, 'k1', ?, X'00', ?, ?)",
      kProfile, room, std::string(snapshot_id), config, revision, bytes(32, 7),
      sqlite::Bytes(payload.begin(), payload.end()), bytes(32, 8), state);
}

class StoreTest : public ::testing::Test {
 protected:
  // Worked out from dir at each call, so a test that swaps dir gets paths in the other folder.
  // Nothing here creates the two folders below it.
  std::string dbPath() const { return (dir.path() / "QuillBrook" / "data" / "service.db").string(); }
  stdfs::path dataDir() const { return dir.path() / "QuillBrook" / "data"; }

  // Defaults to the full service quota, the real migrations and recovery allowed, so a test passes
  // only what it changes. With recovery false a damaged file gives an error and stays where it is.
  Result<std::unique_ptr<Store>> open(std::int64_t quota = ServiceMaximumBytes, bool recovery = true,
                                      std::span<const sqlite::Migration> migrations = ServiceMigrations()) {
    OpenOptions o;
    o.maximum_bytes = quota;
    o.migrations = migrations;
    o.allow_recovery = recovery;
    o.clock = &clock;
    return openStore(Context(), dbPath(), o);
  }

  // gtest builds a new fixture object for each test, so no test sees another's files. The clock is
  // never advanced here, which makes the time stamp in quarantine file names predictable.
  test::TempDir dir;
  ManualClock clock;
};

TEST_F(StoreTest, FreshDatabaseHasTheSchemaAndProtectedFiles) {
  // The database's folders do not exist yet, so the open has to create both of them, and the modes
  // checked below are the ones it set.
  auto store = OpenService(Context(), dbPath(), clock);
  ASSERT_TRUE(store) << store.error().Message();
  Store& s = **store;
  EXPECT_EQ(s.Path, dbPath());
  EXPECT_FALSE(s.Recovery);
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM schema_migrations"), 6);
  // Only rows with a 64-character checksum enter the list, so a version with a missing or short
  // checksum would leave a gap. The inner ORDER BY puts the versions in sequence before they are
  // joined.
  EXPECT_EQ(text(s, "SELECT group_concat(version, ',') FROM (SELECT version FROM schema_migrations "
                    "WHERE length(checksum) = 64 ORDER BY version)"),
            "1,2,3,4,5,6");
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM active_profile WHERE singleton_id = 1 AND phase = 'DISCONNECTED' "
                     "AND profile_id IS NULL AND updated_at = 0"),
            1);
  EXPECT_EQ(count(s, "SELECT recovery_count FROM service_diagnostic_state WHERE singleton_id = 1"), 0);
  EXPECT_EQ(count(s, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(count(s, "PRAGMA synchronous"), 2);  // FULL
  // The limit is kept in whole pages, so the quota is rounded down to a multiple of the page size
  // before comparing. For example, 10,000 bytes with 4096-byte pages would allow 2 pages, or 8192
  // bytes.
  EXPECT_EQ(count(s, "PRAGMA max_page_count") * count(s, "PRAGMA page_size"),
            ServiceMaximumBytes / count(s, "PRAGMA page_size") * count(s, "PRAGMA page_size"));
  // Six migrations ran, but on a database that did not exist before, so there was no earlier state
  // to back up.
  EXPECT_FALSE(stdfs::exists(dataDir() / "backup"));
  EXPECT_EQ(ModeOf(dataDir()), 0700u);
  EXPECT_EQ(ModeOf(dataDir().parent_path()), 0700u);
  EXPECT_EQ(ModeOf(dbPath()), 0600u);
  ASSERT_FALSE(s.Close());
  EXPECT_FALSE(s.Close());  // closing twice is harmless
  std::error_code ec;
  // On a missing file file_size returns the largest value and sets ec, so the size alone would
  // look like a full log. The left operand runs first, so !ec sees the outcome of that call.
  EXPECT_FALSE(stdfs::file_size(dbPath() + "-wal", ec) > 0 && !ec);  // truncated or gone at close

  // A second start reuses it and tightens a loosened folder and file.
  ::chmod(dataDir().c_str(), 0755);
  ::chmod(dbPath().c_str(), 0644);
  auto again = OpenService(Context(), dbPath(), clock);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(count(**again, "SELECT COUNT(*) FROM schema_migrations"), 6);
  EXPECT_EQ(ModeOf(dataDir()), 0700u);
  EXPECT_EQ(ModeOf(dbPath()), 0600u);
  EXPECT_FALSE((*again)->Close());
}

// A stop on a full disk: writing the log back into the database needs room
// for the pages the log added, and finds none. The close hands that failure
// to the caller's report and succeeds; the log keeps every commit, and the
// next open on a disk with room reads them all. The data root is a small
// tmpfs in a mount namespace of a child of the test's own.
TEST_F(StoreTest, ACloseOnAFullDiskReportsTheLogItLeftAndKeepsEveryCommit) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  const stdfs::path root = dir.path() / "QuillBrook";
  stdfs::create_directories(root);
  int pipefd[2];
  // The child has no other way to hand its findings to gtest: assertions made in it would not
  // reach the parent's results. It sends text through this pipe and a stage number as its exit
  // code.
  ASSERT_EQ(::pipe(pipefd), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    // Ends the child on the spot. _exit skips destructors and exit handlers, so the child cannot
    // delete the temporary folder it shares with the parent or print test results. The code after
    // each failure check relies on report not returning, since it goes on to use the value that
    // was checked.
    auto report = [&](const std::string& text, int code) {
      (void)!::write(pipefd[1], text.data(), text.size());
      ::_exit(code);
    };
    // The order matters: the child first gets its own mount namespace, then marks all mounts
    // private, and only then mounts. Without the second step the new mount could spread back to
    // the parent's namespace. The 2 MiB file system goes away with the namespace when the child
    // ends.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=2m,mode=0700") != 0) {
      report("mount tmpfs failed", 10);
    }
    std::int64_t rows = -1;
    {
      auto store = open();
      if (!store) report("open: " + store.error().Message(), 11);
      Error err = (*store)->DB.With([](Connection& c) -> Error {
        QB_CHECK(c.Exec("CREATE TABLE grow(b BLOB)"));
        // About 160,000 bytes in a new table, so the database file has to grow when the log is
        // written back. That growth is what the full disk will refuse.
        return c.Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
                      "INSERT INTO grow SELECT randomblob(4000) FROM n");
      });
      if (err) report("write: " + err.Message(), 11);
      // Filled only after the commit, so the log already has its space and just the later
      // write-back runs out.
      const int fill = ::open((root / "fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      const std::string block(4096, 'f');
      // A short write still counts as progress; the loop ends when write returns an error because
      // no space is left.
      while (::write(fill, block.data(), block.size()) > 0) {
      }
      ::close(fill);
      std::vector<std::string> unwritten;
      // Two outcomes are told apart: the error Close returns, which must be empty, and the errors
      // it hands to the callback, of which there must be exactly one.
      if (Error closed = (*store)->Close([&](const Error& e) { unwritten.push_back(e.Message()); })) {
        report("close: " + closed.Message(), 12);
      }
      if (unwritten.size() != 1 || unwritten[0].find("database or disk is full") == std::string::npos) {
        report("unwritten: " + std::to_string(unwritten.size()) + (unwritten.empty() ? "" : " " + unwritten[0]), 13);
      }
    }
    ::unlink((root / "fill").c_str());
    {
      // The first store is out of scope and the filler file is gone, so this open depends only on
      // the database and the log left on disk.
      auto store = open();
      if (!store) report("reopen: " + store.error().Message(), 14);
      auto n = (*store)->DB.With([](Connection& c) { return c.QueryOne<std::int64_t>("SELECT count(*) FROM grow"); });
      if (!n) report("count: " + n.error().Message(), 14);
      rows = *n;
      (void)(*store)->Close();
    }
    // The count is sent, not judged here; the parent expects 40, one for each row inserted before
    // the disk was full.
    report(std::to_string(rows), 0);
  }
  ::close(pipefd[1]);
  // The parent has closed its own write end, so read reports the end once the child exits;
  // otherwise this loop would wait forever. Reading before waitpid also keeps the child from
  // blocking on a full pipe.
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit code, so this is checked first. The text gathered so
  // far is printed with each failure to show the stage reached.
  ASSERT_TRUE(WIFEXITED(status)) << status << " " << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_EQ(out, "40");
}

TEST_F(StoreTest, MigrationChecksumsNeverChange) {
  // A released migration text is fixed: these are recorded in every
  // database that applied them.
  std::vector<std::string> sums;
  for (const auto& m : ServiceMigrations()) sums.push_back(sqlite::MigrationChecksum(m.sql));
  // A new migration needs this number raised and its checksum added at the end of the list.
  // Changing an existing entry would make databases that recorded the old one fail to open with a
  // checksum mismatch, as a test below shows.
  ASSERT_EQ(sums.size(), 6u);
  const std::vector<std::string> released = {
      "719cf3fd92b8c3efe13d11c7254d8c368709a58bb4f3a506b145bb5f9c1993fd",
      "412d35ac2f58ffbec6222df7f717fdcbdacafc0821cf1178cdd00d02853cb328",
      "cdaed1974082bc0bd001376bee6e37be8d4cae58714b1d5b86da99903236c31e",
      "aeee2eb367454b6b0dd2373ba45dc8becce1ed107ded6f70bb82fbfa00e319d2",
      "9a8b7a64762983c9da0c6bf055690481c5dc6c4ccfd60f548cac7b1e0de0daeb",
      "48b9586184563507f23d8d56b6a773e1a2c587db86a0ee5defc5dde4119fb813",
  };
  EXPECT_EQ(sums, released);
}


TEST_F(StoreTest, UpgradeFromVersionFiveBacksUpAndKeepsRows) {
  // A database as the previous release left it: five migrations applied.
  stdfs::create_directories(dataDir());
  {
    auto conn = Connection::Open(dbPath());
    ASSERT_TRUE(conn);
    sqlite::MigrateOptions mo;
    // The ledger must be the table the store itself reads, or the open below would find no applied
    // versions and take the database for one that has no history.
    mo.ledger.table = kMigrationLedger;
    auto applied = sqlite::Migrate(*conn, ServiceMigrations().first(5), mo);
    ASSERT_TRUE(applied) << applied.error().Message();
    ASSERT_FALSE(insertIdentity(*conn, kProfile));
    ASSERT_FALSE(insertSnapshot(*conn, 3, 1, "ACTIVE", "active"));
    ASSERT_FALSE(insertSnapshot(*conn, 4, 1, "ROLLED_BACK", "rolled back"));
    // A first snapshot at version 0 cannot serve as a watermark (those start
    // at 1); the upgrade must not fail on it.
    ASSERT_FALSE(insertSnapshot(*conn, 0, 0, "ACTIVE", "zero", "87654321-4321-4321-8321-cba987654321"));
  }
  // An older backup, and a half-written one of this version from an
  // interrupted attempt.
  dir.Write("QuillBrook/data/backup/service.db.v4.db", "old");
  // The next three names each test one rule of the tidying: an older version of this database is
  // dropped, an unfinished copy is replaced, and a file belonging to another database is left
  // alone.
  dir.Write("QuillBrook/data/backup/service.db.v5.db.tmp", "partial");
  dir.Write("QuillBrook/data/backup/other.db.v1.db", "not ours");

  auto store = OpenService(Context(), dbPath(), clock);
  ASSERT_TRUE(store) << store.error().Message();
  Store& s = **store;
  EXPECT_EQ(EntriesOf(dataDir() / "backup"),
            (std::vector<std::string>{"other.db.v1.db", "service.db.v5.db"}));
  EXPECT_EQ(ModeOf(dataDir() / "backup"), 0700u);
  EXPECT_EQ(ModeOf(dataDir() / "backup" / "service.db.v5.db"), 0600u);
  {
    // The copy must hold the state before the sixth migration: highest version 5, with all three
    // snapshots. The inner scope closes this connection before the folder is listed again.
    auto backup = Connection::Open((dataDir() / "backup" / "service.db.v5.db").string());
    ASSERT_TRUE(backup);
    auto versions = backup->QueryOne<std::int64_t>("SELECT MAX(version) FROM schema_migrations");
    ASSERT_TRUE(versions);
    EXPECT_EQ(*versions, 5);
    EXPECT_EQ(*backup->QueryOne<std::int64_t>("SELECT COUNT(*) FROM network_snapshots"), 3);
  }

  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM schema_migrations"), 6);
  // The rows were written without a schema version, and the rebuild must give each of them version
  // 1.
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM network_snapshots WHERE schema_version = 1"), 3);
  // Three snapshots give one watermark. Version 4/1 is higher but ROLLED_BACK, and 0/0 is ACTIVE
  // but below the lowest allowed version, which leaves 3/1. Picking simply the highest version
  // would give the wrong row.
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM network_snapshot_watermarks"), 1);
  EXPECT_EQ(text(s, "SELECT config_version || '/' || snapshot_revision || '/' || CAST(payload AS TEXT) "
                    "FROM network_snapshot_watermarks"),
            "3/1/active");
  // Dropping a table in SQLite drops its indexes as well, so a rebuild has to create this one
  // again.
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM sqlite_schema WHERE name = 'network_snapshots_expiry'"), 1);
  // The rebuilt table takes a second schema version beside the first.
  with(s, [](Connection& c) -> Error {
    // Copies row 3/1 with the same profile, room, config and revision, changing only the schema
    // version and the snapshot id. It can succeed only if uniqueness takes the schema version into
    // account.
    return c.Exec(
        "INSERT INTO network_snapshots(schema_version, profile_id, room_id, snapshot_id, config_version, "
        "snapshot_revision, network_config_hash, received_at, issued_at, valid_from, expires_at, "
        "signing_key_id, payload, signature, sha256, apply_state) "
        "SELECT 2, profile_id, room_id, '00000000-0000-4000-8000-999999999999', config_version, "
        "snapshot_revision, network_config_hash, received_at, issued_at, valid_from, expires_at, "
        "signing_key_id, payload, signature, sha256, apply_state FROM network_snapshots "
        "WHERE apply_state = 'ACTIVE' AND config_version = 3");
  });
  EXPECT_FALSE(s.Close());

  // Nothing pending: no further backup.
  auto again = OpenService(Context(), dbPath(), clock);
  ASSERT_TRUE(again);
  EXPECT_EQ(EntriesOf(dataDir() / "backup"),
            (std::vector<std::string>{"other.db.v1.db", "service.db.v5.db"}));
  EXPECT_FALSE((*again)->Close());
}

// The upgrade above, watched by strace as an independent observer: the new
// backup's bytes and then its folder reach the disk before the older backup
// is removed, so that a crash at any point leaves one backup.
TEST(StoreBackup, TheBackupAndItsFolderAreFlushedBeforeOlderCopiesGo) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  // The link leads to the running test binary, so the traced run uses the same build as this one.
  const std::string self = stdfs::read_symlink("/proc/self/exe").string();
  test::TempDir dir;
  const std::string trace = dir.File("trace");
  // The -y option prints the path behind each file descriptor, which the searches below need
  // because fsync takes only a descriptor; -f follows threads and children. The filter names the
  // upgrade test, so renaming that test means changing it here too: with no test run there would
  // be nothing to find.
  const auto [status, out] = test::RunCommand(
      // The leak check cannot run under ptrace.
      "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" /usr/bin/strace -f -qq -y -e trace=fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat -o '" + trace +
      "' '" + self + "' --gtest_filter=StoreTest.UpgradeFromVersionFiveBacksUpAndKeepsRows 2>&1");
  ASSERT_EQ(status, 0) << out;
  std::ifstream in(trace);
  // Lines are kept in the order of the trace, so an index into this list serves as a point in
  // time.
  std::vector<std::string> calls;
  for (std::string line; std::getline(in, line);) {
    if (line.find("/backup") != std::string::npos) calls.push_back(line);
  }
  // Gives the index of the first matching call, or -1 if there is none. Callers must rule out -1
  // before comparing, as it is smaller than any real position.
  auto first = [&](const std::function<bool(const std::string&)>& match) {
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (match(calls[i])) return static_cast<long>(i);
    }
    return -1L;
  };
  // Both names are searched for because "fdatasync(" does not contain "fsync(". The closing
  // bracket after .tmp is the end of the path that -y prints.
  const long copySynced = first([](const std::string& l) {
    return (l.find("fsync(") != std::string::npos || l.find("fdatasync(") != std::string::npos) &&
           l.find("service.db.v5.db.tmp>") != std::string::npos;
  });
  const long renamed = first([](const std::string& l) {
    return l.find("rename") != std::string::npos && l.find("service.db.v5.db.tmp") != std::string::npos;
  });
  // The bracket right after /backup picks out the folder itself; a flush of a file inside it has a
  // slash and a name there instead.
  const long folderSynced = first([&](const std::string& l) {
    return l.find("fsync(") != std::string::npos && l.find("/backup>") != std::string::npos;
  });
  const long removed = first([](const std::string& l) {
    return l.find("unlink") != std::string::npos && l.find("service.db.v4.db") != std::string::npos;
  });
  std::string seen;
  for (const auto& c : calls) seen += c + "\n";
  // The required order is copy flushed, renamed, folder flushed, older copy removed, for instance
  // positions 0, 1, 2, 3. Flushing the folder before the rename would not put the new name on
  // disk.
  ASSERT_GE(renamed, 0) << seen;
  ASSERT_GE(removed, 0) << seen;
  // Needed beside the next check: a flush that never happened gives -1, which is also less than
  // renamed.
  EXPECT_GE(copySynced, 0) << seen;
  EXPECT_LT(copySynced, renamed) << seen;
  ASSERT_GE(folderSynced, 0) << "the backup folder is never flushed:\n" << seen;
  // Since folderSynced is the first flush of the folder, one made before the rename fails here
  // even if another follows later.
  EXPECT_GT(folderSynced, renamed) << seen;
  EXPECT_LT(folderSynced, removed) << "the older backup went before the new one's name was on disk:\n" << seen;
}

TEST_F(StoreTest, ExistingDatabaseWithoutLedgerMigratesWithoutBackup) {
  stdfs::create_directories(dataDir());
  {
    auto conn = Connection::Open(dbPath());
    ASSERT_TRUE(conn);
    // This makes the file a valid database with content but no ledger. With no recorded version
    // there is nothing to name a backup after, and the open adds its schema beside the foreign
    // table.
    ASSERT_FALSE(conn->Exec("CREATE TABLE unrelated(x)"));
  }
  auto store = open();
  ASSERT_TRUE(store) << store.error().Message();
  EXPECT_EQ(count(**store, "SELECT COUNT(*) FROM schema_migrations"), 6);
  EXPECT_FALSE(stdfs::exists(dataDir() / "backup"));
  EXPECT_FALSE((*store)->Close());
}

TEST_F(StoreTest, NewerOrChangedSchemaRefusesTheOpenAndMovesNothing) {
  // tamper is run on a fully migrated database, and want is the exact message of the next open.
  // The ledger holds versions 1 to 6, so a row for 7 stands for a schema this binary does not
  // know.
  struct Case {
    const char* name;
    const char* tamper;
    const char* want;
  } cases[] = {
      {"newer", "INSERT INTO schema_migrations VALUES(7, 'x', 1)",
       "local database schema is newer than this binary"},
      {"changed", "UPDATE schema_migrations SET checksum = 'x' WHERE version = 3",
       "local database migration checksum mismatch: version 3"},
  };
  for (const Case& c : cases) {
    test::TempDir fresh;
    // Gives each case an empty folder, since dbPath and dataDir follow dir. The second swap, at
    // the end of the loop, puts the fixture's folder back and leaves this case's folder to be
    // deleted with fresh.
    std::swap(dir, fresh);
    {
      auto store = open();
      ASSERT_TRUE(store) << store.error().Message();
      with(**store, [&](Connection& conn) -> Error { return conn.Exec(c.tamper); });
      ASSERT_FALSE((*store)->Close());
    }
    // This open has recovery allowed, and still must not quarantine: a ledger that does not fit is
    // no damage, and moving the file away would lose good data.
    auto store = open();
    ASSERT_FALSE(store) << c.name;
    EXPECT_EQ(store.error().Message(), c.want) << c.name;
    EXPECT_TRUE(Is(store.error(), std::string_view(c.name) == "newer" ? ErrSchemaTooNew : ErrMigrationChecksum));
    EXPECT_FALSE(stdfs::exists(dataDir() / "corrupt")) << c.name;
    EXPECT_FALSE(stdfs::exists(dataDir() / "backup")) << c.name;
    // Reads the ledger without the store to show that the refused open changed nothing: seven rows
    // with the added one, six where only a checksum was altered.
    auto conn = Connection::Open(dbPath());
    ASSERT_TRUE(conn);
    EXPECT_EQ(*conn->QueryOne<std::int64_t>("SELECT COUNT(*) FROM schema_migrations"),
              std::string_view(c.name) == "newer" ? 7 : 6);
    std::swap(dir, fresh);
  }
}

TEST_F(StoreTest, GarbageFileIsQuarantinedAndReplacedOnce) {
  std::string garbage(8192, '\0');
  // A fixed formula, so the moved file can be compared byte for byte later. The first bytes are 7,
  // 138 and 18, which do not match the text that a SQLite file starts with.
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 131 + 7) % 251);
  dir.Write("QuillBrook/data/service.db", garbage);

  // Without recovery the failure is returned and nothing moves.
  auto refused = open(ServiceMaximumBytes, false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), sqlite::ErrNotADatabase)) << refused.error().Message();
  EXPECT_FALSE(stdfs::exists(dataDir() / "corrupt"));

  auto store = open();
  ASSERT_TRUE(store) << store.error().Message();
  Store& s = **store;
  ASSERT_TRUE(s.Recovery);
  // The name is the database's file name followed by the clock's time in UTC, down to the
  // nanosecond. It can be written out here because the clock stands still.
  const std::string moved = (dataDir() / "corrupt" / "service.db.20240101T000000.000000000Z").string();
  EXPECT_EQ(s.Recovery->QuarantinePath, moved);
  EXPECT_NE(s.Recovery->IntegrityError.find("file is not a database"), std::string::npos)
      << s.Recovery->IntegrityError;
  // Quarantine must keep the damaged bytes unchanged, so the content is compared and not just the
  // presence of the file.
  EXPECT_EQ(readText(moved), garbage);
  EXPECT_EQ(ModeOf(dataDir() / "corrupt"), 0700u);
  EXPECT_EQ(ModeOf(moved), 0600u);
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM schema_migrations"), 6);
  EXPECT_FALSE(s.Close());
}

// A database truncated to nothing is no empty database: its rows are gone,
// and that is said and the empty file kept like any other corrupt one.
TEST_F(StoreTest, EmptyFileIsQuarantinedNotReusedAsAFreshDatabase) {
  {
    auto store = open();
    ASSERT_TRUE(store);
    with(**store, [](Connection& c) -> Error { return insertIdentity(c, kProfile); });
    ASSERT_FALSE((*store)->Close());
  }
  ASSERT_EQ(::truncate(dbPath().c_str(), 0), 0);
  // The message holds the full path and the size. The same text is expected both from the refused
  // open and in the recovery record.
  const std::string want = "local database integrity check failed: " + dbPath() + " is empty (0 bytes)";

  auto refused = open(ServiceMaximumBytes, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), want);
  // SQLite itself takes a file of zero bytes for a new database and would write a schema into it,
  // so the size shows that the check came before any write.
  EXPECT_EQ(stdfs::file_size(dbPath()), 0u) << "nothing written over it";
  EXPECT_FALSE(stdfs::exists(dataDir() / "corrupt"));

  auto store = open();
  ASSERT_TRUE(store) << store.error().Message();
  ASSERT_TRUE((*store)->Recovery);
  const std::string moved = (dataDir() / "corrupt" / "service.db.20240101T000000.000000000Z").string();
  EXPECT_EQ((*store)->Recovery->QuarantinePath, moved);
  EXPECT_EQ((*store)->Recovery->IntegrityError, want);
  EXPECT_EQ(stdfs::file_size(moved), 0u);
  EXPECT_EQ(count(**store, "SELECT COUNT(*) FROM schema_migrations"), 6);
  EXPECT_FALSE((*store)->Close());

}

TEST_F(StoreTest, DamagedPagesAreQuarantined) {
  {
    auto store = open();
    ASSERT_TRUE(store);
    with(**store, [](Connection& c) -> Error {
      QB_CHECK(insertIdentity(c, kProfile));
      // 60,000 bytes of destinations make sure that the file reaches well past the two pages that
      // are left intact.
      return insertRoutes(c, 200, 300);
    });
    ASSERT_FALSE((*store)->Close());
  }
  // Overwrite everything after the first two pages: the header still reads
  // as a database, the b-trees do not.
  const auto size = stdfs::file_size(dbPath());
  ASSERT_GT(size, 3u * 4096);
  {
    // Opening for reading and writing keeps the existing content; with output alone the stream
    // would empty the file, and the header would be lost. The junk is as long as what it replaces,
    // so the file size stays the same.
    std::fstream f(dbPath(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(2 * 4096);
    std::string junk(size - 2 * 4096, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  auto refused = open(ServiceMaximumBytes, false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(sqlite::IsCorruption(refused.error())) << refused.error().Message();
  // With a readable header the error is corruption, unlike the garbage file above, which is
  // reported as not a database.
  EXPECT_TRUE(Is(refused.error(), sqlite::ErrCorrupt)) << refused.error().Message();

  auto store = open();
  ASSERT_TRUE(store) << store.error().Message();
  ASSERT_TRUE((*store)->Recovery);
  EXPECT_EQ(EntriesOf(dataDir() / "corrupt").size(), 1u);
  // The replacement starts empty: none of the 200 routes are carried over from the damaged file.
  EXPECT_EQ(count(**store, "SELECT COUNT(*) FROM route_ownership"), 0);
  EXPECT_FALSE((*store)->Close());
}

TEST_F(StoreTest, IntegrityFindingsKeepTheFirstEight) {
  stdfs::create_directories(dataDir());
  {
    auto conn = Connection::Open(dbPath());
    ASSERT_TRUE(conn);
    // Column a holds 1 to 10 and b holds 101 to 110. They share no value, so once the index claims
    // to cover b, none of its entries can match a row, which gives more findings than the eight
    // that are kept.
    ASSERT_FALSE(conn->ExecScript(
        "CREATE TABLE t(a, b); CREATE INDEX t_a ON t(a);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10) "
        "INSERT INTO t SELECT i, 100 + i FROM n;"));
    // Point the index at the other column: every row now misses its entry.
    ASSERT_FALSE(conn->ExecScript(
        "PRAGMA writable_schema=ON;"
        "UPDATE sqlite_schema SET sql = 'CREATE INDEX t_a ON t(b)' WHERE name = 't_a';"
        "PRAGMA writable_schema=OFF;"));
  }
  auto store = open(ServiceMaximumBytes, false);
  ASSERT_FALSE(store);
  const std::string msg = store.error().Message();
  ASSERT_TRUE(Is(store.error(), ErrIntegrityCheck)) << msg;
  const std::string prefix = "local database integrity check failed: ";
  // rfind with position 0 can match only at the start, so this checks that the message begins with
  // the prefix.
  ASSERT_EQ(msg.rfind(prefix, 0), 0u) << msg;
  std::size_t separators = 0;
  // Findings are joined by "; ", so eight of them have seven separators. The search resumes two
  // characters on, past the separator just found.
  for (std::size_t at = msg.find("; "); at != std::string::npos; at = msg.find("; ", at + 2)) ++separators;
  EXPECT_EQ(separators, 7u) << msg;

  // The refused open left the file as it was, so this one meets the same findings and quarantines
  // it.
  auto recovered = open();
  ASSERT_TRUE(recovered) << recovered.error().Message();
  ASSERT_TRUE((*recovered)->Recovery);
  EXPECT_EQ((*recovered)->Recovery->IntegrityError.rfind(prefix, 0), 0u);
  EXPECT_FALSE((*recovered)->Close());
}

TEST_F(StoreTest, PageQuotaStopsWritesAtTheLimit) {
  constexpr std::int64_t kQuota = 1 << 20;
  auto store = open(kQuota);
  ASSERT_TRUE(store) << store.error().Message();
  Store& s = **store;
  // With 4096-byte pages, 1 MiB gives a limit of 256 pages.
  EXPECT_EQ(count(s, "PRAGMA max_page_count"), kQuota / count(s, "PRAGMA page_size"));
  Error full;
  with(s, [&](Connection& c) -> Error {
    QB_CHECK(insertIdentity(c, kProfile));
    // 1000 rows of 4000 bytes are about four times the quota. The error is stored and the callback
    // returns success, because here the failure is the expected result and with would otherwise
    // fail the test.
    full = insertRoutes(c, 1000, 4000);
    return {};
  });
  EXPECT_TRUE(Is(full, sqlite::ErrFull)) << full.Message();
  EXPECT_LE(static_cast<std::int64_t>(stdfs::file_size(s.Path)), kQuota);
  EXPECT_FALSE(s.Close());

  // Below 1 MiB no page limit is set at all.
  test::TempDir other;
  // The swap is needed only while open works out its path. Afterwards other owns the second
  // database's folder, and as small is declared later, it is destroyed before that folder.
  std::swap(dir, other);
  auto small = open(512 * 1024);
  std::swap(dir, other);
  ASSERT_TRUE(small) << small.error().Message();
  // SQLite's own default is far above a million pages, while a limit taken from 512 KiB would be
  // 128 pages of 4096 bytes.
  EXPECT_GT(count(**small, "PRAGMA max_page_count"), 1'000'000);
  EXPECT_FALSE((*small)->Close());
}

TEST_F(StoreTest, QuotaCompactsThenRefusesWhenStillOver) {
  constexpr std::int64_t kQuota = 1 << 20;
  // Opens with 8 MiB so that 500 rows of 4000 bytes, about 2 MB, fit; the tests then reopen with 1
  // MiB. Its assertions return from this lambda only, not from the test.
  auto fill = [&](int rows, bool then_delete) {
    auto store = open(8 << 20);
    ASSERT_TRUE(store) << store.error().Message();
    with(**store, [&](Connection& c) -> Error {
      QB_CHECK(c.Exec("DELETE FROM route_ownership"));
      // The identity from the first call is still there on the second, so a constraint failure is
      // accepted and other errors are passed on. Old routes are deleted first, because their ids
      // start again at route-1.
      if (Error err = insertIdentity(c, kProfile); err && !Is(err, sqlite::ErrConstraint)) return err;
      QB_CHECK(insertRoutes(c, rows, 4000));
      if (then_delete) QB_CHECK(c.Exec("DELETE FROM route_ownership"));
      return {};
    });
    ASSERT_FALSE((*store)->Close());
  };

  // Free pages beyond the quota are compacted away at open.
  fill(500, true);
  // Shows that the file really is too large before the next open: deleting rows in SQLite leaves
  // their pages in the file as free pages, and only compaction gives them back.
  ASSERT_GT(static_cast<std::int64_t>(stdfs::file_size(dbPath())), kQuota);
  auto compacted = open(kQuota);
  ASSERT_TRUE(compacted) << compacted.error().Message();
  EXPECT_LE(static_cast<std::int64_t>(stdfs::file_size(dbPath())), kQuota);
  EXPECT_FALSE((*compacted)->Close());

  // Live rows beyond it keep the service from starting; the file stays.
  fill(500, false);
  auto over = open(kQuota);
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), ErrQuotaExceeded));
  // The limit is exactly 1 << 20. The used size depends on how SQLite lays out its pages, so any
  // number is accepted there.
  EXPECT_TRUE(std::regex_match(over.error().Message(),
                               std::regex("local database quota exceeded: used=[0-9]+ limit=1048576")))
      << over.error().Message();
  EXPECT_TRUE(stdfs::exists(dbPath()));
  // Being over the quota is not damage, so the file is not moved aside even though recovery is
  // allowed.
  EXPECT_FALSE(stdfs::exists(dataDir() / "corrupt"));
}

TEST_F(StoreTest, RetentionAtItsBoundaries) {
  auto store = open();
  ASSERT_TRUE(store) << store.error().Message();
  Store& s = **store;
  const Time now = clock.Now();
  const std::int64_t now_ms = UnixMilli(now);
  // Thirty days are 2,592,000,000 milliseconds, more than a 32-bit int can hold, so LL makes the
  // whole product 64-bit.
  const std::int64_t cutoff_ms = now_ms - 30LL * 24 * 3600 * 1000;
  with(s, [&](Connection& c) -> Error {
    QB_CHECK(insertIdentity(c, kProfile));
    // A metric exactly at the cutoff is kept, and one a millisecond older goes.
    QB_CHECK(c.Exec("INSERT INTO relay_metrics VALUES(?, 'kept', 1, 5, 0, 'DIRECT', ?)", kProfile, cutoff_ms));
    QB_CHECK(c.Exec("INSERT INTO relay_metrics VALUES(?, 'gone', 1, 5, 0, 'DIRECT', ?)", kProfile, cutoff_ms - 1));
    const char* job = "INSERT INTO service_jobs(job_id, job_type, state, progress, client_operation_id, "
                      "started_at, updated_at, expires_at) VALUES(?, 'diagnostics', 'DONE', 100, ?, 1, 1, ?)";
    // Expiry works the other way round: a job whose expires_at equals now is already expired, and
    // one with now + 1 stays. The notices below follow the same rule.
    QB_CHECK(c.Exec(job, "00000000-0000-4000-8000-00000000000a", "00000000-0000-4000-8000-0000000000a0", now_ms));
    QB_CHECK(c.Exec(job, "00000000-0000-4000-8000-00000000000b", "00000000-0000-4000-8000-0000000000b0", now_ms + 1));
    // Belongs to the expiring job and must come after it, as a result without its job is refused.
    QB_CHECK(c.Exec("INSERT INTO diagnostic_job_results(job_id) VALUES('00000000-0000-4000-8000-00000000000a')"));
    const char* notice = "INSERT INTO takeover_notifications VALUES(?, ?, ?, 'FOREGROUND_TAKEOVER', 0, ?)";
    QB_CHECK(c.Exec(notice, "00000000-0000-4000-8000-0000000000c0", bytes(32, 1),
                    "00000000-0000-4000-8000-0000000000c1", now_ms));
    QB_CHECK(c.Exec(notice, "00000000-0000-4000-8000-0000000000d0", bytes(32, 1),
                    "00000000-0000-4000-8000-0000000000d1", now_ms + 1));
    // Writes seven snapshots: 1.1, 1.2, 2.1, 2.2, 3.1, 3.2 and 3.3. After cleanup the two newest
    // revisions of the two newest configs remain. Keeping simply the newest four would leave 3.1
    // and drop 2.1.
    for (int config = 1; config <= 3; ++config) {
      for (int revision = 1; revision <= (config == 3 ? 3 : 2); ++revision) {
        QB_CHECK(insertSnapshot(c, config, revision, "PREVIOUS", "p"));
      }
    }
    return {};
  });
  // Takes the same now that the rows were built around, so each boundary is hit to the
  // millisecond.
  ASSERT_FALSE(s.Cleanup(Context(), now));
  EXPECT_EQ(text(s, "SELECT group_concat(relay_id) FROM relay_metrics"), "kept");
  EXPECT_EQ(text(s, "SELECT group_concat(job_id) FROM service_jobs"), "00000000-0000-4000-8000-00000000000b");
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM diagnostic_job_results"), 0);  // cascaded with its job
  EXPECT_EQ(text(s, "SELECT group_concat(notification_id) FROM takeover_notifications"),
            "00000000-0000-4000-8000-0000000000d0");
  EXPECT_EQ(text(s, "SELECT group_concat(v, ' ') FROM (SELECT config_version || '.' || snapshot_revision AS v "
                    "FROM network_snapshots ORDER BY config_version, snapshot_revision)"),
            "2.1 2.2 3.2 3.3");
  EXPECT_FALSE(s.Close());
}

TEST_F(StoreTest, SchemaRefusesInvalidRows) {
  auto store = open();
  ASSERT_TRUE(store) << store.error().Message();
  Store& s = **store;
  with(s, [](Connection& c) -> Error { return insertIdentity(c, kProfile); });

  const std::string identity =
      "INSERT INTO device_identities(profile_id, sid_digest, account_id, device_id, device_name, "
      "auth_public_key, network_public_key, auth_secret_id, network_secret_id, credential_epoch, "
      "state, network_revision, created_at, last_used_at) VALUES(";
  const std::string k1 = "randomblob(32)";
  const std::string a32 = "'" + std::string(32, 'c') + "'";
  const std::string b32 = "'" + std::string(32, 'd') + "'";
  // The arguments are pieces of SQL put in as they are, so a caller can pass NULL, a function call
  // or a literal with its own quotes. Without an account the row gets one other than kAccount,
  // which keeps it clear of the identity already stored.
  auto row = [&](std::string profile, std::string sid, std::string key, std::string auth_id,
                 std::string net_id, std::string state = "'ACTIVE'", std::string account = "") {
    if (account.empty()) account = "'" + std::string("bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb") + "'";
    return identity + profile + ", " + sid + ", " + account + ", '" + kDevice + "', 'pc', " + key + ", " +
           "randomblob(32), " + auth_id + ", " + net_id + ", 1, " + state + ", 'r', 1, 1)";
  };
  std::string sameSid = "X'";
  for (int i = 0; i < 32; ++i) sameSid += "01";  // the digest insertIdentity used
  sameSid += "'";
  const std::string good = "'" + std::string("22222222-2222-4222-8222-222222222222") + "'";
  // Each case names the kind of constraint that must refuse it, so a statement failing for some
  // unrelated reason does not pass. The "same user and account" case asks only for the general
  // constraint error.
  struct Case {
    std::string name;
    std::string sql;
    Error want;
  } cases[] = {
      {"upper-case profile", row("'22222222-2222-4222-8222-22222222222A'", k1, k1, a32, b32), sqlite::ErrCheckConstraint},
      {"no dashes", row("'222222222222242228222222222222222222'", k1, k1, a32, b32), sqlite::ErrCheckConstraint},
      {"null profile", row("NULL", k1, k1, a32, b32), sqlite::ErrNotNullConstraint},
      {"31-char secret id", row(good, k1, k1, "'" + std::string(31, 'c') + "'", b32), sqlite::ErrCheckConstraint},
      {"upper-case secret id", row(good, k1, k1, "'" + std::string(32, 'C') + "'", b32), sqlite::ErrCheckConstraint},
      {"equal secret ids", row(good, k1, k1, a32, a32), sqlite::ErrCheckConstraint},
      {"33-byte key", row(good, k1, "randomblob(33)", a32, b32), sqlite::ErrCheckConstraint},
      {"31-byte digest", row(good, "randomblob(31)", k1, a32, b32), sqlite::ErrCheckConstraint},
      {"unknown state", row(good, k1, k1, a32, b32, "'active'"), sqlite::ErrCheckConstraint},
      {"same user and account",
       row(good, sameSid, k1, a32, b32, "'ACTIVE'", std::string("'") + kAccount + "'"),
       sqlite::ErrConstraint},
      {"second active profile", "INSERT INTO active_profile(singleton_id, phase, updated_at) VALUES(2, 'X', 0)",
       sqlite::ErrCheckConstraint},
      {"lower-case phase", "UPDATE active_profile SET phase = 'connected'", sqlite::ErrCheckConstraint},
      {"unknown profile", "UPDATE active_profile SET profile_id = '22222222-2222-4222-8222-222222222222'",
       sqlite::ErrForeignKeyConstraint},
      {"loss over 1000", std::string("INSERT INTO relay_metrics VALUES('") + kProfile + "', 'r', 1, 0, 1001, 'DIRECT', 1)",
       sqlite::ErrCheckConstraint},
      {"unknown path state", std::string("INSERT INTO relay_metrics VALUES('") + kProfile + "', 'r', 1, 0, 0, 'P2P', 1)",
       sqlite::ErrCheckConstraint},
      {"notice expiring at creation",
       "INSERT INTO takeover_notifications VALUES('00000000-0000-4000-8000-000000000001', randomblob(32), "
       "'00000000-0000-4000-8000-000000000002', 'FOREGROUND_TAKEOVER', 5, 5)",
       sqlite::ErrCheckConstraint},
      {"other reason",
       "INSERT INTO takeover_notifications VALUES('00000000-0000-4000-8000-000000000001', randomblob(32), "
       "'00000000-0000-4000-8000-000000000002', 'LOGOFF', 5, 6)",
       sqlite::ErrCheckConstraint},
      {"audit action", "INSERT INTO support_mode_audit(action, sid_digest, occurred_at) VALUES('ON', randomblob(32), 1)",
       sqlite::ErrCheckConstraint},
      {"result without job", "INSERT INTO diagnostic_job_results(job_id) VALUES('00000000-0000-4000-8000-000000000003')",
       sqlite::ErrForeignKeyConstraint},
      {"second diagnostic state", "INSERT INTO service_diagnostic_state(singleton_id) VALUES(2)",
       sqlite::ErrCheckConstraint},
      {"negative recovery count", "UPDATE service_diagnostic_state SET recovery_count = -1", sqlite::ErrCheckConstraint},
      {"watermark at config 0",
       std::string("INSERT INTO network_snapshot_watermarks VALUES('") + kProfile + "', 'r', 1, 0, 1, X'00')",
       sqlite::ErrCheckConstraint},
      {"watermark schema 3",
       std::string("INSERT INTO network_snapshot_watermarks VALUES('") + kProfile + "', 'r', 3, 1, 1, X'00')",
       sqlite::ErrCheckConstraint},
  };
  for (const Case& c : cases) {
    // A refused statement leaves no row behind, so later cases meet the same data. If one is
    // accepted, err is empty, Is fails, and the message says "accepted".
    Error err = s.DB.With([&](Connection& conn) -> Error { return conn.Exec(c.sql); });
    EXPECT_TRUE(Is(err, c.want)) << c.name << ": " << (err ? err.Message() : "accepted");
  }

  // A diagnostic part is all four columns or none.
  with(s, [](Connection& c) -> Error {
    // Has to come after the cases above, since "result without job" needs this job id to be
    // absent. It has to come before the parts below, which would otherwise fail on the foreign key
    // and not on the check.
    return c.Exec("INSERT INTO service_jobs(job_id, job_type, state, progress, client_operation_id, started_at, "
                  "updated_at, expires_at) VALUES('00000000-0000-4000-8000-000000000003', 'd', 'RUNNING', 0, "
                  "'00000000-0000-4000-8000-000000000004', 1, 1, 9e15)");
  });
  const std::string result = "INSERT INTO diagnostic_job_results(job_id, part_path, part_sha256, part_size, "
                             "part_expires_at) VALUES('00000000-0000-4000-8000-000000000003', ";
  const std::string sha = "'" + std::string(64, 'e') + "'";
  // The four endings each break one rule: no hash, size 0, size one byte over the limit, and a
  // hash in upper case.
  for (const std::string& bad : {std::string("'p', NULL, 10, 1)"), "'p', " + sha + ", 0, 1)",
                                 "'p', " + sha + ", 52428801, 1)", "'p', '" + std::string(64, 'E') + "', 10, 1)"}) {
    Error err = s.DB.With([&](Connection& conn) -> Error { return conn.Exec(result + bad); });
    EXPECT_TRUE(Is(err, sqlite::ErrCheckConstraint)) << bad;
  }
  // 52,428,800 is 50 * 1024 * 1024 and is still accepted, which fixes the upper bound together
  // with the refused 52,428,801 above.
  with(s, [&](Connection& c) -> Error { return c.Exec(result + "'p', " + sha + ", 52428800, 1)"); });
  // The insert did not name results_json, so this checks the column's default, an empty JSON list.
  EXPECT_EQ(text(s, "SELECT results_json FROM diagnostic_job_results"), "[]");
  EXPECT_FALSE(s.Close());
}

TEST_F(StoreTest, DeletingAnIdentityRemovesWhatItOwns) {
  auto store = open();
  ASSERT_TRUE(store) << store.error().Message();
  Store& s = **store;
  // The identity goes in first because the other rows refer to it by profile, and it is deleted
  // last, once each kind of dependent row exists.
  with(s, [](Connection& c) -> Error {
    QB_CHECK(insertIdentity(c, kProfile));
    QB_CHECK(insertSnapshot(c, 1, 1, "ACTIVE", "p"));
    QB_CHECK(c.Exec("INSERT INTO network_snapshot_watermarks VALUES(?, ?, 1, 1, 1, X'00')", kProfile, kRoom));
    QB_CHECK(c.Exec("INSERT INTO route_ownership VALUES('r1', ?, ?, '10.0.0.0/8', NULL, 7, 0, 1)", kProfile, kRoom));
    QB_CHECK(c.Exec("INSERT INTO relay_metrics VALUES(?, 'relay', 1, 5, 0, 'DIRECT', 1)", kProfile));
    QB_CHECK(c.Exec("UPDATE active_profile SET profile_id = ?, room_id = ?", kProfile, kRoom));
    QB_CHECK(c.Exec("INSERT INTO service_jobs(job_id, job_type, profile_id, state, progress, client_operation_id, "
                    "started_at, updated_at, expires_at) VALUES('00000000-0000-4000-8000-000000000005', 'd', ?, "
                    "'RUNNING', 0, '00000000-0000-4000-8000-000000000006', 1, 1, 9e15)",
                    kProfile));
    return c.Exec("DELETE FROM device_identities WHERE profile_id = ?", kProfile);
  });
  // Rows in these four tables belong to the profile and must vanish with it.
  for (const char* table : {"network_snapshots", "network_snapshot_watermarks", "route_ownership", "relay_metrics"}) {
    EXPECT_EQ(count(s, std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  // The active profile and the job outlive the identity: both rows stay, and only their reference
  // to the profile becomes NULL.
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM active_profile WHERE profile_id IS NULL"), 1);
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM service_jobs WHERE profile_id IS NULL"), 1);
  EXPECT_FALSE(s.Close());
}

}  // namespace
}  // namespace qb::desktop::storage
