// The checkpoint, backup index and repository rows against a real journal
// file: revision compare-and-set, final states, index identity, digests
// re-checked on reading, all-or-nothing replacement.
#include <gtest/gtest.h>

#include "base/crypto/sha256.h"
#include "base/sqlite/sqlite.h"
#include "gamehost/data/backup/node_operations.h"
#include "gamehost/data/backup/repository_rows.h"
#include "gamehost/nodestate/command/errors.h"
#include "support/gamehost/journal_fixture.h"
#include "support/temp_dir.h"

namespace qb::gamehost {
namespace {

using fixtures::T0;
using namespace std::chrono_literals;

encoding::Bytes bytesOf(std::string_view s) { return encoding::Bytes(s.begin(), s.end()); }

// gtest builds a new fixture object for each test, so every test starts with its own directory and
// journal, and can reuse op-1 at revision 1.
class JournalRowsTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps gtest from running the test body, so the tests use journal_ without
  // checking it again.
  void SetUp() override { journal_ = fixtures::OpenTestJournal(dir_); ASSERT_TRUE(journal_); }

  // The digest is filled with 7 because an all-zero one is refused. Equal arguments build equal
  // records, which lets a test compare a row read back with a fresh op(...) call.
  NodeOperationRecord op(std::string state, std::uint64_t revision, std::string json = "{\"a\":1}") {
    NodeOperationRecord r;
    r.Component = "BACKUP";
    r.OperationID = "op-1";
    r.RequestSHA256.fill(7);
    r.State = std::move(state);
    r.Payload = bytesOf(json);
    r.UpdatedAt = T0();
    r.RowRevision = revision;
    return r;
  }

  // Path, content digest and creation time stay unset, which the journal stores as NULL. Tests
  // that need them set them on the returned record.
  NodeBackupIndexRecord index(std::string state) {
    NodeBackupIndexRecord i;
    i.BackupID = "bk-1";
    i.OperationID = "op-1";
    i.RepositoryID = "repo-1";
    i.InstanceID = "inst-1";
    i.Kind = "MANUAL";
    i.State = std::move(state);
    i.MetadataJSON = bytesOf("{}");
    i.UpdatedAt = T0();
    return i;
  }

  // Moves op-1 through the given states from revision 1.
  void walk(std::initializer_list<const char*> states) {
    std::uint64_t rev = 1;
    for (const char* s : states) {
      // An Error converts to true when it holds a failure, so ASSERT_FALSE means that the save
      // went through. A failed ASSERT returns from walk alone; the calling test carries on.
      ASSERT_FALSE(SaveNodeOperation(journal_.get(), Background(), nullptr, op(s, rev++))) << s;
    }
  }

  // Members are destroyed in reverse order, so the journal goes away before the directory that
  // holds its file. Keep dir_ declared first.
  test::TempDir dir_;
  std::unique_ptr<Journal> journal_;
};

TEST_F(JournalRowsTest, CheckpointRevisionsAreCompareAndSet) {
  // No row exists yet, so a record that claims revision 2 has no predecessor and must be refused.
  EXPECT_TRUE(Is(SaveNodeOperation(journal_.get(), Background(), nullptr, op("PREFLIGHTING", 2)), ErrStaleRevision));
  ASSERT_FALSE(SaveNodeOperation(journal_.get(), Background(), nullptr, op("PREFLIGHTING", 1)));
  // An identical repeat succeeds without writing; a changed one at the same
  // revision, or skipping a revision, is stale.
  EXPECT_FALSE(SaveNodeOperation(journal_.get(), Background(), nullptr, op("PREFLIGHTING", 1)));
  EXPECT_TRUE(Is(SaveNodeOperation(journal_.get(), Background(), nullptr, op("PREFLIGHTING", 1, "{\"b\":1}")),
                 ErrStaleRevision));
  EXPECT_TRUE(Is(SaveNodeOperation(journal_.get(), Background(), nullptr, op("PREFLIGHTING", 3)), ErrStaleRevision));
  // Revision 2 is the right next one here and the state may stay the same, so the changed request
  // digest alone causes the refusal.
  auto other = op("PREFLIGHTING", 2);
  other.RequestSHA256.fill(8);
  EXPECT_TRUE(Is(SaveNodeOperation(journal_.get(), Background(), nullptr, other), ErrStaleRevision));
  ASSERT_FALSE(SaveNodeOperation(journal_.get(), Background(), nullptr, op("CONSISTENCY_READY", 2)));
  auto got = NodeOperation(journal_.get(), Background(), "BACKUP", "op-1");
  ASSERT_TRUE(got) << got.error().Message();
  // Comparing the whole record also shows that none of the refused saves above left a trace in the
  // row.
  EXPECT_EQ(*got, op("CONSISTENCY_READY", 2));
}

TEST_F(JournalRowsTest, TransitionsAndFinalStates) {
  struct Case {
    std::vector<const char*> path;
    const char* next;
    bool ok;
  };
  // Each path is saved from revision 1 and next is then tried at the following revision. In the
  // first row the path takes revisions 1 to 4 and PRUNED is tried at 5.
  const std::vector<Case> cases = {
      {{"PREFLIGHTING", "CONSISTENCY_READY", "ARCHIVED", "READY"}, "PRUNED", true},
      {{"PREFLIGHTING", "CONSISTENCY_READY", "ARCHIVED", "READY"}, "READY", false},  // new JSON, final state
      {{"PREFLIGHTING", "CONSISTENCY_READY", "ARCHIVED", "READY", "PRUNED"}, "READY", false},
      {{"PREFLIGHTING", "RESTORING", "RESTORED"}, "FAILED", false},
      {{"PREFLIGHTING", "FAILED"}, "PREFLIGHTING", false},
      {{"PREFLIGHTING"}, "ARCHIVED", false},
      {{"PREFLIGHTING", "RESTORING"}, "READY", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own operation ID, so all of them share one journal without meeting each
    // other's rows.
    std::string id = "op-" + std::to_string(++n);
    std::uint64_t rev = 1;
    for (const char* s : c.path) {
      auto r = op(s, rev++);
      r.OperationID = id;
      ASSERT_FALSE(SaveNodeOperation(journal_.get(), Background(), nullptr, r)) << id << " " << s;
    }
    // The payload differs from the stored one, so READY to READY can't pass as an identical
    // repeat. The revision is the correct next one, which leaves the state rules as the sole
    // ground for refusal.
    auto r = op(c.next, rev, "{\"next\":1}");
    r.OperationID = id;
    Error err = SaveNodeOperation(journal_.get(), Background(), nullptr, r);
    EXPECT_EQ(!err, c.ok) << id << " -> " << c.next << ": " << err.Message();
    if (!c.ok) {
      EXPECT_TRUE(Is(err, ErrStaleRevision)) << id;
    }
  }
  // MAINTENANCE may begin anywhere but only leaves RUNNING.
  auto m = op("PREFLIGHTING", 1);
  m.Component = "MAINTENANCE";
  // This row is a first save, so no transition is checked. Component is part of the key, and the
  // record keeps the ID op-1.
  ASSERT_FALSE(SaveNodeOperation(journal_.get(), Background(), nullptr, m));
  m.State = "SUCCEEDED";
  m.RowRevision = 2;
  EXPECT_TRUE(Is(SaveNodeOperation(journal_.get(), Background(), nullptr, m), ErrStaleRevision));
}

TEST_F(JournalRowsTest, RecordValidation) {
  // One byte over the limit: 1,048,577 bytes against 1,048,576. The content need not be valid
  // JSON, since the size check alone decides here.
  auto big = op("PREFLIGHTING", 1, std::string(kMaxNodeOperationPayload + 1, 'x'));
  EXPECT_TRUE(Is(SaveNodeOperation(journal_.get(), Background(), nullptr, big), ErrInvalidCommand));
  auto empty = op("PREFLIGHTING", 1, "");
  EXPECT_TRUE(Is(SaveNodeOperation(journal_.get(), Background(), nullptr, empty), ErrInvalidCommand));
  auto zero = op("PREFLIGHTING", 1);
  zero.RequestSHA256.fill(0);
  EXPECT_TRUE(Is(SaveNodeOperation(journal_.get(), Background(), nullptr, zero), ErrInvalidCommand));
  // A null journal is reported as ErrJournalCorrupt by the save, while the reading functions
  // answer ErrInvalidCommand for it.
  EXPECT_TRUE(Is(SaveNodeOperation(nullptr, Background(), nullptr, op("PREFLIGHTING", 1)), ErrJournalCorrupt));
  EXPECT_TRUE(Is(NodeOperation(journal_.get(), Background(), "OTHER", "op-1").error(), ErrInvalidCommand));
  // The missing row also proves that none of the refused saves above wrote anything.
  EXPECT_TRUE(Is(NodeOperation(journal_.get(), Background(), "BACKUP", "op-1").error(), sqlite::ErrNoRows));
}

TEST_F(JournalRowsTest, IndexPathsAndIdentity) {
  // In order: a leading slash, an empty element, a "." element, a wrong extension, a volume name
  // and a backslash.
  for (const char* bad : {"/x.zip", "backups//x.zip", "backups/./x.zip", "backups/x.tar", "C:/x.zip", "a\\b.zip"}) {
    auto i = index("PREFLIGHTING");
    i.RelativePath = bad;
    Error err = SaveNodeOperation(journal_.get(), Background(), &i, op("PREFLIGHTING", 1));
    EXPECT_TRUE(Is(err, ErrInvalidCommand)) << bad;
    // ErrInvalidCommand covers many breaches, so the message is checked too, to be sure that the
    // path was the reason.
    EXPECT_NE(err.Message().find("node backup relative path is invalid"), std::string::npos) << bad;
  }
  auto i = index("PREFLIGHTING");
  i.RelativePath = "backups/x.zip";
  ASSERT_FALSE(SaveNodeOperation(journal_.get(), Background(), &i, op("PREFLIGHTING", 1)));

  // A second backup for the same operation is refused and the checkpoint
  // write goes with it.
  auto second = index("PREFLIGHTING");
  // The checkpoint move to CONSISTENCY_READY at revision 2 is allowed by itself. The failure comes
  // later, when the index row for bk-2 is inserted with an operation ID that bk-1 already holds.
  second.BackupID = "bk-2";
  Error err = SaveNodeOperation(journal_.get(), Background(), &second, op("CONSISTENCY_READY", 2));
  EXPECT_NE(err.Message().find("save node backup index"), std::string::npos) << err.Message();
  EXPECT_EQ(NodeOperation(journal_.get(), Background(), "BACKUP", "op-1")->State, "PREFLIGHTING");

  // Another instance under the same backup ID is an identity change.
  auto moved = index("CONSISTENCY_READY");
  // The backup ID matches a stored row but the instance doesn't, so the upsert changes no row and
  // the save reports a stale revision.
  moved.InstanceID = "inst-2";
  EXPECT_TRUE(Is(SaveNodeOperation(journal_.get(), Background(), &moved, op("CONSISTENCY_READY", 2)),
                 ErrStaleRevision));

  // The table insists on a digest and a path in READY.
  auto ready = index("ARCHIVED");
  // The index state says ARCHIVED while the checkpoint says CONSISTENCY_READY. This passes because
  // the save compares the operation IDs of the two records, not their states. The empty path also
  // replaces the stored one with NULL.
  ASSERT_FALSE(SaveNodeOperation(journal_.get(), Background(), &ready, op("CONSISTENCY_READY", 2)));
  ASSERT_FALSE(SaveNodeOperation(journal_.get(), Background(), &ready, op("ARCHIVED", 3)));
  ready.State = "READY";
  EXPECT_TRUE(SaveNodeOperation(journal_.get(), Background(), &ready, op("READY", 4)));
  ready.ContentSHA256.fill(1);
  ready.RelativePath = "backups/x.zip";
  ready.CreatedAt = T0();
  // Revision 4 is accepted again because the failed attempt above was rolled back as a whole and
  // left the checkpoint at revision 3.
  EXPECT_FALSE(SaveNodeOperation(journal_.get(), Background(), &ready, op("READY", 4)));

  auto maint = op("RUNNING", 1);
  maint.Component = "MAINTENANCE";
  maint.OperationID = "m-1";
  // The operation IDs agree, so the refusal comes from the component: an index row may accompany a
  // BACKUP record and no other.
  auto mi = index("RUNNING");
  mi.OperationID = "m-1";
  EXPECT_NE(SaveNodeOperation(journal_.get(), Background(), &mi, maint).Message().find("does not match"),
            std::string::npos);
}

TEST_F(JournalRowsTest, TamperedRowsAreCorrupt) {
  walk({"PREFLIGHTING"});
  auto other = op("PREFLIGHTING", 1);
  other.OperationID = "op-2";
  ASSERT_FALSE(SaveNodeOperation(journal_.get(), Background(), nullptr, other));
  // Direct SQL changes the payload of op-2 but leaves record_sha256 alone, so the stored digest no
  // longer fits the bytes. The cast keeps the value a blob.
  ASSERT_FALSE(journal_->With(Background(), [](sqlite::Connection& db) {
    return db.Exec("UPDATE operation_checkpoints SET record_json=CAST('{\"a\":2}' AS BLOB) WHERE operation_id='op-2'");
  }));
  EXPECT_TRUE(NodeOperation(journal_.get(), Background(), "BACKUP", "op-1"));
  EXPECT_TRUE(Is(NodeOperation(journal_.get(), Background(), "BACKUP", "op-2").error(), ErrJournalCorrupt));
  // One corrupt row fails the whole listing, even though op-1 is intact; no partial list is
  // returned.
  EXPECT_TRUE(Is(ListNodeOperations(journal_.get(), Background(), "BACKUP").error(), ErrJournalCorrupt));
  auto none = ListNodeOperations(journal_.get(), Background(), "MAINTENANCE");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

RepositoryAuthorizationRecord auth(std::uint64_t revision, std::string acl = "acl") {
  return {.RepositoryID = "repo-1",
          .Revision = revision,
          .CanonicalRoot = "/srv/repo",
          .OwnerIdentityDigest = "owner",
          .VolumeIdentity = "vol",
          .DirectoryIdentity = "dir",
          .ACLDigest = std::move(acl),
          .Payload = "{\"r\":1}",
          .UpdatedAt = T0()};
}

TEST_F(JournalRowsTest, AuthorizationRevisions) {
  // Unlike a checkpoint, an authorization may start at a revision other than 1.
  ASSERT_FALSE(SaveRepositoryAuthorization(journal_.get(), Background(), auth(5)));
  EXPECT_TRUE(Is(SaveRepositoryAuthorization(journal_.get(), Background(), auth(3)), ErrStaleRevision));
  auto again = auth(5);
  // A repeat that differs in UpdatedAt alone counts as the same record: it succeeds and the stored
  // time stays T0().
  again.UpdatedAt = T0() + 1h;
  EXPECT_FALSE(SaveRepositoryAuthorization(journal_.get(), Background(), again));
  EXPECT_EQ(RepositoryAuthorization(journal_.get(), Background(), "repo-1")->UpdatedAt, T0());
  EXPECT_TRUE(Is(SaveRepositoryAuthorization(journal_.get(), Background(), auth(5, "other")), ErrStaleRevision));
  // Revisions have to rise but may leave gaps: 5 to 9 is accepted here, where a checkpoint would
  // demand 6.
  ASSERT_FALSE(SaveRepositoryAuthorization(journal_.get(), Background(), auth(9, "other")));
  auto replaced = RepositoryAuthorization(journal_.get(), Background(), "repo-1");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->Revision, 9u);
  EXPECT_EQ(replaced->ACLDigest, "other");
  EXPECT_EQ(replaced->Payload, auth(9).Payload);

  // A relative root, a trailing slash, a ".." element and an empty root. Revision 10 would be
  // acceptable, so the root is what gets refused.
  for (const char* root : {"srv/repo", "/srv/repo/", "/srv/../repo", ""}) {
    auto r = auth(10);
    r.CanonicalRoot = root;
    EXPECT_TRUE(Is(SaveRepositoryAuthorization(journal_.get(), Background(), r), ErrInvalidCommand)) << root;
  }
  ASSERT_FALSE(journal_->With(Background(), [](sqlite::Connection& db) {
    return db.Exec("UPDATE repository_authorization SET authorization_json=CAST('{\"r\":2}' AS BLOB)");
  }));
  EXPECT_TRUE(Is(RepositoryAuthorization(journal_.get(), Background(), "repo-1").error(), ErrJournalCorrupt));
  EXPECT_TRUE(Is(RepositoryAuthorization(journal_.get(), Background(), "repo-2").error(), sqlite::ErrNoRows));
}

TEST_F(JournalRowsTest, InventoryAndQuarantine) {
  EXPECT_TRUE(Is(BackupInventoryReport(journal_.get(), Background(), "repo-1").error(), sqlite::ErrNoRows));
  ASSERT_FALSE(SaveBackupInventoryReport(journal_.get(), Background(), "repo-1", bytesOf("{}"), T0()));
  // The second report for the same repository replaces the first; no revision is involved.
  ASSERT_FALSE(SaveBackupInventoryReport(journal_.get(), Background(), "repo-1", bytesOf("{\"x\":1}"), T0() + 1s));
  auto report = BackupInventoryReport(journal_.get(), Background(), "repo-1");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->Payload, bytesOf("{\"x\":1}"));
  EXPECT_TRUE(Is(SaveBackupInventoryReport(journal_.get(), Background(), "repo-1", {}, T0()), ErrInvalidCommand));

  // DeleteAfter lies 1 ms before the record's other time and is refused. Equality, tried next, is
  // the accepted limit.
  BackupQuarantineRecord q{"quarantine/b.zip", "backups/b.zip", T0(), T0() - 1ms};
  EXPECT_TRUE(Is(SaveBackupQuarantine(journal_.get(), Background(), q), ErrInvalidCommand));
  q.DeleteAfter = T0();
  ASSERT_FALSE(SaveBackupQuarantine(journal_.get(), Background(), q));
  BackupQuarantineRecord a{"quarantine/a.zip", "backups/a.zip", T0(), T0() + 24h};
  ASSERT_FALSE(SaveBackupQuarantine(journal_.get(), Background(), a));
  auto all = BackupQuarantineRecords(journal_.get(), Background());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  // b was saved first and has the earlier DeleteAfter, yet a is listed first, so neither insertion
  // order nor deletion time decides the order.
  EXPECT_EQ((*all)[0], a);
  ASSERT_FALSE(DeleteBackupQuarantine(journal_.get(), Background(), "quarantine/a.zip"));
  // Deleting a path that has no record succeeds, so a deletion can be repeated.
  ASSERT_FALSE(DeleteBackupQuarantine(journal_.get(), Background(), "quarantine/none.zip"));
  EXPECT_EQ(BackupQuarantineRecords(journal_.get(), Background())->size(), 1u);
}

TEST_F(JournalRowsTest, SaveMeasurementsReplaceAllOrNothing) {
  ASSERT_FALSE(ReplaceSaveMeasurements(journal_.get(), Background(), "host-a", 100, {{"inst-1", 10}, {"inst-2", 20}}));
  // This gives inst-9 to host-b, which the constraint check below relies on.
  ASSERT_FALSE(ReplaceSaveMeasurements(journal_.get(), Background(), "host-b", 100, {{"inst-9", 5}}));
  const std::map<std::string, SaveMeasurement> before = {{"inst-1", {10, 100}}, {"inst-2", {20, 100}}};
  EXPECT_EQ(*SaveMeasurements(journal_.get(), Background(), "host-a"), before);

  // The first entry is valid and the second is not. The comparison with before then shows that 11
  // was not kept for inst-1.
  Error zero = ReplaceSaveMeasurements(journal_.get(), Background(), "host-a", 200, {{"inst-1", 11}, {"inst-2", 0}});
  EXPECT_NE(zero.Message().find("save measurement is out of range"), std::string::npos);
  // inst-9 already belongs to host-b, so the database refuses it. The old rows of host-a must
  // survive this failure as well.
  Error taken = ReplaceSaveMeasurements(journal_.get(), Background(), "host-a", 200, {{"inst-9", 1}});
  EXPECT_TRUE(Is(taken, sqlite::ErrConstraint)) << taken.Message();
  EXPECT_EQ(*SaveMeasurements(journal_.get(), Background(), "host-a"), before);

  EXPECT_NE(ReplaceSaveMeasurements(journal_.get(), Background(), "host a", 1, {}).Message().find("host ID"),
            std::string::npos);
  EXPECT_TRUE(Is(ReplaceSaveMeasurements(journal_.get(), Background(), "host-a", 0, {}), ErrInvalidCommand));
  // An empty set is a valid replacement and clears the host's rows.
  ASSERT_FALSE(ReplaceSaveMeasurements(journal_.get(), Background(), "host-a", 300, {}));
  EXPECT_TRUE(SaveMeasurements(journal_.get(), Background(), "host-a")->empty());
}

}  // namespace
}  // namespace qb::gamehost
