#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/fs/fs.h"
#include "base/sqlite/sqlite.h"
#include "support/link_race.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::sqlite {
namespace {

namespace stdfs = std::filesystem;

// A store folder held by the caller whose path then leads elsewhere: the
// folder renamed away ("moved") and a link to a victim folder put at its
// name. The victim holds a database of the same name, the one a write by
// path would reach.
class Swapped {
 public:
  Swapped() {
    stdfs::create_directory(tmp_.path() / "store");
    stdfs::create_directory(tmp_.path() / "victim");
    auto [rc, out] = test::RunCommand("sqlite3 '" + victim() + "/a.db' 'CREATE TABLE v(x); INSERT INTO v VALUES(7);'");
    if (rc != 0) throw std::runtime_error(out);
    tmp_.Write("victim/keep.txt", "the victim's own");
    held_ = std::move(*fs::Dir::Open(store()));
    before_ = test::SnapshotTree(victim());
  }

  void Swap() {
    stdfs::rename(store(), moved());
    stdfs::create_directory_symlink(victim(), store());
  }

  std::string store() const { return tmp_.File("store"); }
  std::string moved() const { return tmp_.File("moved"); }
  std::string victim() const { return tmp_.File("victim"); }
  const fs::Dir& held() const { return held_; }
  fs::Dir& heldMut() { return held_; }
  // A file of the victim's, part of its state from now on.
  void Plant(const std::string& leaf, const std::string& content) {
    tmp_.Write("victim/" + leaf, content);
    before_ = test::SnapshotTree(victim());
  }
  bool InMoved(const std::string& leaf) const { return stdfs::exists(stdfs::path(moved()) / leaf); }
  std::string VictimChanges() const { return test::DiffTrees(before_, test::SnapshotTree(victim())); }

 private:
  test::TempDir tmp_;
  fs::Dir held_;
  test::TreeState before_;
};

std::string countIn(const std::string& db, const std::string& table) {
  auto [rc, out] = test::RunCommand("sqlite3 '" + db + "' 'PRAGMA integrity_check; SELECT count(*) FROM " + table + ";'");
  return rc == 0 ? out : "sqlite3 failed: " + out;
}

struct JournalCase {
  JournalMode mode;
  const char* side;  // the side file a write transaction keeps beside the database
  bool side_outlives_commit;
};

TEST(OpenBeneath, EveryFileStaysInTheHeldFolderWhenItsPathBecomesALink) {
  for (const JournalCase& c : {JournalCase{JournalMode::Wal, "a.db-wal", true},
                               JournalCase{JournalMode::Delete, "a.db-journal", false},
                               JournalCase{JournalMode::Truncate, "a.db-journal", true}}) {
    SCOPED_TRACE(c.side);
    Swapped s;
    auto conn = Connection::OpenBeneath(s.held(), "a.db");
    ASSERT_TRUE(conn) << conn.error().Message();
    s.Swap();
    Options o;
    o.journal_mode = c.mode;
    ASSERT_FALSE(conn->Configure(o));
    ASSERT_FALSE(conn->Exec("CREATE TABLE t(x INTEGER)"));
    {
      auto tx = conn->Begin();
      ASSERT_TRUE(tx);
      for (int i = 0; i < 200; ++i) ASSERT_FALSE(tx->Exec("INSERT INTO t VALUES(?)", i));
      EXPECT_TRUE(s.InMoved(c.side)) << "the transaction's side file is not in the held folder";
      ASSERT_FALSE(tx->Commit());
    }
    // DELETE mode removes its journal at the commit, through the held folder.
    EXPECT_EQ(s.InMoved(c.side), c.side_outlives_commit);
    if (c.mode == JournalMode::Wal) {
      EXPECT_TRUE(s.InMoved("a.db-shm"));
      ASSERT_TRUE(conn->Checkpoint(CheckpointMode::Truncate));
    }
    ASSERT_FALSE(conn->Close());
    // The last close of a WAL database removes its log and index.
    if (c.mode == JournalMode::Wal) {
      EXPECT_FALSE(s.InMoved("a.db-wal"));
      EXPECT_FALSE(s.InMoved("a.db-shm"));
    }
    EXPECT_EQ(s.VictimChanges(), "");
    EXPECT_EQ(countIn(s.moved() + "/a.db", "t"), "ok\n200\n");
  }
}

// The descriptor the names lead through lives until SQLite's last file of
// the connection is closed, even when SQLite defers the close past the
// Connection for a statement still alive, and past the caller's own handle:
// the closing checkpoint and the removal of the log then still reach the
// held folder, not a folder that was given the same descriptor number.
TEST(OpenBeneath, ADeferredCloseStillReachesTheHeldFolder) {
  Swapped s;
  std::optional<Statement> pending;
  {
    auto conn = Connection::OpenBeneath(s.held(), "a.db");
    ASSERT_TRUE(conn);
    ASSERT_FALSE(conn->Configure({}));
    ASSERT_FALSE(conn->Exec("CREATE TABLE t(x INTEGER)"));
    ASSERT_FALSE(conn->Exec("INSERT INTO t VALUES(1)"));
    auto st = conn->Prepare("SELECT x FROM t");
    ASSERT_TRUE(st);
    pending = std::move(*st);
  }
  s.heldMut() = fs::Dir();
  s.Swap();
  // Descriptors freed on the way are taken by the victim folder.
  std::vector<fs::Dir> decoys;
  for (int i = 0; i < 8; ++i) decoys.push_back(std::move(*fs::Dir::Open(s.victim())));
  EXPECT_TRUE(s.InMoved("a.db-wal"));
  pending.reset();
  EXPECT_FALSE(s.InMoved("a.db-wal"));
  EXPECT_EQ(s.VictimChanges(), "");
  EXPECT_EQ(countIn(s.moved() + "/a.db", "t"), "ok\n1\n");
}

// Two connections to one database through two handles of its folder:
// SQLite shares the -shm file between them and removes it at the last close
// by the name the first connection gave, which must still lead to the held
// folder once that connection is gone and its descriptor number could have
// gone to another folder.
TEST(OpenBeneath, ConnectionsThroughTwoHandlesOfOneFolderKeepToIt) {
  Swapped s;
  s.Plant("a.db-shm", "the victim's own index");
  fs::Dir second = std::move(*fs::Dir::Open(s.store()));
  auto first = Connection::OpenBeneath(s.held(), "a.db");
  ASSERT_TRUE(first);
  ASSERT_FALSE(first->Configure({}));
  ASSERT_FALSE(first->Exec("CREATE TABLE t(x INTEGER)"));
  auto later = Connection::OpenBeneath(second, "a.db");
  ASSERT_TRUE(later);
  ASSERT_FALSE(later->Configure({}));
  ASSERT_FALSE(later->Exec("INSERT INTO t VALUES(1)"));
  s.Swap();
  ASSERT_FALSE(first->Close());
  s.heldMut() = fs::Dir();
  // Descriptors freed on the way are taken by the victim folder.
  std::vector<fs::Dir> decoys;
  for (int i = 0; i < 8; ++i) decoys.push_back(std::move(*fs::Dir::Open(s.victim())));
  ASSERT_FALSE(later->Exec("INSERT INTO t VALUES(2)"));
  ASSERT_FALSE(later->Close());
  EXPECT_FALSE(s.InMoved("a.db-wal"));
  EXPECT_FALSE(s.InMoved("a.db-shm"));
  EXPECT_EQ(s.VictimChanges(), "");
  EXPECT_EQ(countIn(s.moved() + "/a.db", "t"), "ok\n2\n");
}

TEST(OpenBeneath, RefusesWhatIsNotAPlainFileOfTheHeldFolder) {
  test::TempDir tmp;
  stdfs::create_directory(tmp.path() / "store");
  tmp.Write("victim/a.db", "");
  tmp.Write("store/present.db", "");
  stdfs::create_symlink(tmp.File("victim/a.db"), tmp.path() / "store/link.db");
  stdfs::create_symlink(tmp.File("victim/none.db"), tmp.path() / "store/dangling.db");
  stdfs::create_directory(tmp.path() / "store/sub");
  ASSERT_EQ(mkfifo(tmp.File("store/fifo").c_str(), 0600), 0);
  const test::TreeState before = test::SnapshotTree(tmp.File("victim"));
  fs::Dir held = std::move(*fs::Dir::Open(tmp.File("store")));

  Options noCreate;
  noCreate.create = false;
  struct Case {
    const char* leaf;
    Options options;
    const Error& want;
  };
  for (const Case& c : {Case{"link.db", {}, fs::ErrIsLink}, Case{"dangling.db", {}, fs::ErrIsLink},
                        Case{"sub", {}, fs::ErrNotRegular}, Case{"fifo", {}, fs::ErrNotRegular},
                        Case{"missing.db", noCreate, fs::ErrNotFound}, Case{"../victim/a.db", {}, fs::ErrUnsafePath},
                        Case{"sub/a.db", {}, fs::ErrUnsafePath}, Case{"..", {}, fs::ErrUnsafePath},
                        Case{"", {}, fs::ErrUnsafePath}}) {
    SCOPED_TRACE(c.leaf);
    auto conn = Connection::OpenBeneath(held, c.leaf, c.options);
    ASSERT_FALSE(conn);
    EXPECT_TRUE(Is(conn.error(), c.want)) << conn.error().Message();
  }
  EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(tmp.File("victim"))), "");
  EXPECT_FALSE(stdfs::exists(tmp.path() / "store/missing.db"));

  // What is a plain file opens, and a missing one is made when allowed.
  for (const char* leaf : {"present.db", "made.db"}) {
    auto beneath = Connection::OpenBeneath(held, leaf);
    ASSERT_TRUE(beneath) << leaf << ": " << beneath.error().Message();
    EXPECT_FALSE(beneath->Configure({}));
    EXPECT_FALSE(beneath->Exec("CREATE TABLE t(x)"));
    EXPECT_FALSE(beneath->Close());
  }
  EXPECT_EQ(countIn(tmp.File("store/made.db"), "t"), "ok\n0\n");
}

// The VFS opens nothing it was not lent a folder for: a name of its form
// made up by hand, for a descriptor this process holds but never lent, is
// refused.
TEST(OpenBeneath, TheVfsRefusesADescriptorNeverLent) {
  test::TempDir tmp;
  fs::Dir lent = std::move(*fs::Dir::Open(tmp.path().string()));
  // Registers the VFS.
  auto first = Connection::OpenBeneath(lent, "a.db");
  ASSERT_TRUE(first);
  ASSERT_FALSE(first->Close());
  fs::Dir other = std::move(*fs::Dir::Open(tmp.path().string()));
  const std::string name = fs::DescriptorPath(other.fd()) + "/b.db";
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "qb-beneath");
  EXPECT_NE(rc, SQLITE_OK);
  sqlite3_close_v2(db);
  EXPECT_FALSE(stdfs::exists(tmp.path() / "b.db"));
}

}  // namespace
}  // namespace qb::sqlite
