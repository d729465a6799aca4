// Backup records through the backup journal on a real journal file.
#include <gtest/gtest.h>

#include "base/sqlite/sqlite.h"
#include "gamehost/data/backup/backup_test_util.h"
#include "gamehost/data/backup/errors.h"
#include "gamehost/nodestate/command/errors.h"

namespace qb::gamehost::backup {
namespace {

using fixtures::T0;
using testutil::NewCreateRecord;
using testutil::SetArchivedFields;
using namespace std::chrono_literals;

// Gives each test a new journal file with a backup journal on top. The two helpers reach the same
// database through plain SQL, to see columns the backup journal does not return and to create rows
// it would refuse to write.
class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_ = gamehost::fixtures::OpenTestJournal(dir_);
    ASSERT_TRUE(shared_);
    journal_ = std::make_unique<Journal>(shared_.get());
  }

  Error exec(std::string_view sql) {
    return shared_->With(Background(), [&](sqlite::Connection& db) { return db.Exec(sql); });
  }

  struct IndexRow {
    std::string state;
    bool has_path = false, has_digest = false, has_created = false;
  };
  // Nullable columns are read as present or absent, since the tests care when they get filled and
  // not what they hold. A failed query gives nullopt just like a missing row.
  std::optional<IndexRow> indexRow(std::string_view backup_id) {
    auto row = shared_->With(Background(), [&](sqlite::Connection& db) {
      return db.QueryOne<std::string, bool, bool, bool>(
          "SELECT state, relative_path IS NOT NULL, content_sha256 IS NOT NULL, created_at IS NOT NULL "
          "FROM backup_index WHERE backup_id=?",
          backup_id);
    });
    if (!row) return std::nullopt;
    auto [s, p, d, c] = *row;
    return IndexRow{s, p, d, c};
  }

  // The order matters on teardown: members are destroyed from last to first, so the backup journal
  // goes before the journal it points to, and that one before its directory.
  test::TempDir dir_;
  std::unique_ptr<gamehost::Journal> shared_;
  std::unique_ptr<Journal> journal_;
};

// Follows one create operation through four successful writes, from PREFLIGHTING to READY, with a
// stale write in between.
TEST_F(RecordsTest, PutIsCompareAndSetAndKeepsTheIndex) {
  Record r = NewCreateRecord();
  ASSERT_FALSE(journal_->Put(Background(), &r));
  EXPECT_EQ(r.Revision, 1u);
  auto idx = indexRow("bk-1");
  ASSERT_TRUE(idx);
  EXPECT_EQ(idx->state, "PREFLIGHTING");
  EXPECT_FALSE(idx->has_path || idx->has_digest || idx->has_created);

  // This copy stays at revision 1 while r moves on to 2. Its own Put then also tries to store
  // revision 2, which the journal refuses as stale.
  Record stale = r;
  r.State = std::string(kStateConsistencyReady);
  r.UpdatedAt = T0() + 1s;
  ASSERT_FALSE(journal_->Put(Background(), &r));
  EXPECT_EQ(r.Revision, 2u);
  stale.Checkpoint = "OTHER";
  const Record before = stale;
  EXPECT_TRUE(Is(journal_->Put(Background(), &stale), ErrStaleRevision));
  EXPECT_EQ(stale, before);

  SetArchivedFields(r, "/srv/repo");
  r.State = std::string(kStateArchived);
  ASSERT_FALSE(journal_->Put(Background(), &r));
  r.State = std::string(kStateReady);
  // READY is refused without a creation time, so it has to be set before the next Put, though
  // ARCHIVED above did not need it.
  r.Metadata.CreatedAt = T0() + 2s;
  ASSERT_FALSE(journal_->Put(Background(), &r));
  idx = indexRow("bk-1");
  EXPECT_EQ(idx->state, "READY");
  EXPECT_TRUE(idx->has_path && idx->has_digest && idx->has_created);

  auto got = journal_->Get(Background(), "op-1");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->has_value());
  // Compares the whole record, including revision 4, so Put must have handed back exactly what it
  // stored.
  EXPECT_EQ(**got, r);
}

TEST_F(RecordsTest, RestoreRecordsHaveNoIndexRow) {
  Record r = NewCreateRecord("restore-1", "bk-9");
  r.OperationKind = std::string(kOperationRestore);
  ASSERT_FALSE(journal_->Put(Background(), &r));
  EXPECT_FALSE(indexRow("bk-9"));
  auto list = journal_->List(Background());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
}

// Each case starts from a valid record and breaks one rule, so a refusal points to that rule.
TEST_F(RecordsTest, InvariantsAreChecked) {
  struct Case {
    const char* name;
    void (*edit)(Record&) = nullptr;
  };
  const std::vector<Case> cases = {
      {"failed without code", [](Record& r) { r.State = "FAILED"; }},
      {"ready without creation time",
       [](Record& r) {
         // Fills in the digest and paths that READY needs as well, which leaves the creation time
         // as the missing part.
         SetArchivedFields(r, "/srv/repo");
         r.State = "READY";
       }},
      {"archived without staging",
       [](Record& r) {
         // Everything ARCHIVED asks for is set first; clearing the staging path is then the only
         // breach.
         SetArchivedFields(r, "/srv/repo");
         r.StagingPath.clear();
         r.State = "ARCHIVED";
       }},
      {"bad request digest", [](Record& r) { r.RequestSHA256 = "abc"; }},
      {"relative final path", [](Record& r) { r.FinalPath = "srv/x.zip"; }},
      {"unclean rollback path", [](Record& r) { r.RollbackPath = "/srv/./x"; }},
      {"lower-case checkpoint", [](Record& r) { r.Checkpoint = "prepared"; }},
      {"unset update time", [](Record& r) { r.UpdatedAt = Time{}; }},
      {"negative size", [](Record& r) { r.Metadata.SizeBytes = -1; }},
      {"unknown kind", [](Record& r) { r.Metadata.Kind = "NIGHTLY"; }},
  };
  for (const auto& c : cases) {
    Record r = NewCreateRecord();
    c.edit(r);
    const Record before = r;
    EXPECT_TRUE(Is(journal_->Put(Background(), &r), ErrBackupIntegrity)) << c.name;
    // A refused Put must not leave a raised revision behind in the caller's record.
    EXPECT_EQ(r, before) << c.name;
  }
  Record max = NewCreateRecord();
  max.Revision = std::numeric_limits<std::uint64_t>::max();
  EXPECT_TRUE(Is(journal_->Put(Background(), &max), ErrBackupIntegrity));
  EXPECT_TRUE(Is(journal_->Put(Background(), nullptr), ErrInvalidRequest));
  EXPECT_TRUE(Is(Journal(nullptr).Get(Background(), "op-1").error(), ErrInvalidRequest));
}

// The refused names each meet a different part of the check: "C:/b.zip" looks like a drive,
// "backups/" is not in clean form, and "b.ZIP" differs only in case.
TEST_F(RecordsTest, ArchivePaths) {
  for (const char* bad : {"a/../b.zip", "a\\b.zip", "../b.zip", "b.ZIP", "b.zip.tmp", "", ".", "backups/", "C:/b.zip"}) {
    EXPECT_FALSE(validRelativeArchivePath(bad)) << bad;
  }
  EXPECT_TRUE(validRelativeArchivePath("backups/inst/op.zip"));
  EXPECT_TRUE(validRelativeArchivePath("/x.zip"));
  Record r = NewCreateRecord();
  // One leading slash passes the check in this package, so the refusal expected below comes from
  // the journal's save call, and Put returns that error unchanged.
  r.RelativePath = "/x.zip";
  Error err = journal_->Put(Background(), &r);
  EXPECT_TRUE(Is(err, ErrInvalidCommand));
  EXPECT_NE(err.Message().find("node backup relative path is invalid"), std::string::npos);
}

TEST_F(RecordsTest, ReadsRecheckTheRow) {
  auto none = journal_->Get(Background(), "op-1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // An ID with a space is not a stable identifier, so it is an invalid request and not merely an
  // operation that was never stored.
  EXPECT_TRUE(Is(journal_->Get(Background(), "op 1").error(), ErrInvalidRequest));

  Record r = NewCreateRecord();
  ASSERT_FALSE(journal_->Put(Background(), &r));
  Record other = NewCreateRecord("op-2", "bk-2");
  ASSERT_FALSE(journal_->Put(Background(), &other));
  // The JSON says another state than its row, with a digest that matches.
  ASSERT_FALSE(exec("UPDATE operation_checkpoints SET record_json=CAST(replace(CAST(record_json AS TEXT), "
                    "'\"PREFLIGHTING\"', '\"CONSISTENCY_READY\"') AS BLOB) WHERE operation_id='op-2'"));
  // Recomputes the stored digest after the edit, so that a digest mismatch cannot be what makes
  // the reads below fail.
  auto fix = shared_->With(Background(), [](sqlite::Connection& db) -> Error {
    auto json = QB_TRY(db.QueryOne<sqlite::Bytes>("SELECT record_json FROM operation_checkpoints WHERE operation_id='op-2'"));
    auto digest = crypto::Sha256Sum(sqlite::ByteView(json));
    return db.Exec("UPDATE operation_checkpoints SET record_sha256=? WHERE operation_id='op-2'",
                   sqlite::ByteView(digest));
  });
  ASSERT_FALSE(fix);
  EXPECT_TRUE(journal_->Get(Background(), "op-1"));
  // CONSISTENCY_READY is a known state that asks for no extra fields, so the edited JSON still
  // satisfies validateRecord. What refuses it is the comparison with the row's state column.
  EXPECT_TRUE(Is(journal_->Get(Background(), "op-2").error(), ErrBackupIntegrity));
  EXPECT_TRUE(Is(journal_->List(Background()).error(), ErrBackupIntegrity));
}

TEST_F(RecordsTest, AuthorizationFollowsTheDesktopSelection) {
  const RepositoryAuthorization a{"repo-1", "/srv/repo", "owner", "vol", "dir", "acl", 3};
  ASSERT_FALSE(journal_->SaveAuthorization(Background(), a, T0()));
  auto got = journal_->Authorization(Background(), "repo-1");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, a);
  // With no desktop selection the lookup goes on to the authorisation table, and the missing row's
  // own error comes back.
  EXPECT_TRUE(Is(journal_->Authorization(Background(), "repo-2").error(), sqlite::ErrNoRows));

  // The stored authorisation is unchanged, yet a selection that is not authorised is enough to
  // block it.
  ASSERT_FALSE(exec("INSERT INTO desktop_repository_selection VALUES(1,'repo-1','S-1','acct','host-a',"
                    "'NOT_CONFIGURED',1,'sel-1',randomblob(32))"));
  EXPECT_TRUE(Is(journal_->Authorization(Background(), "repo-1").error(), ErrRepositoryAuthorization));
  ASSERT_FALSE(exec("UPDATE desktop_repository_selection SET state='AUTHORIZED'"));
  EXPECT_TRUE(journal_->Authorization(Background(), "repo-1"));
  ASSERT_FALSE(exec("UPDATE desktop_repository_selection SET repository_id='repo-2'"));
  EXPECT_TRUE(Is(journal_->Authorization(Background(), "repo-1").error(), ErrRepositoryAuthorization));
  // With the selection gone, the last failure can only come from comparing the row with its JSON.
  ASSERT_FALSE(exec("DELETE FROM desktop_repository_selection"));

  // A row whose columns disagree with its JSON.
  ASSERT_FALSE(exec("UPDATE repository_authorization SET acl_digest='other'"));
  EXPECT_TRUE(Is(journal_->Authorization(Background(), "repo-1").error(), ErrBackupIntegrity));
}

}  // namespace
}  // namespace qb::gamehost::backup
