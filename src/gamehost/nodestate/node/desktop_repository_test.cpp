/*
 * Runs selection changes and backup data references against a journal opened in a temporary
 * directory, using raw SQL for states that these calls do not produce themselves. The steps of a
 * test build on each other: an accepted change raises the stored revision that the next step has
 * to expect, while a refused one must leave it alone. Tests that expect a refusal therefore also
 * depend on the earlier steps having been stored.
 */
#include "gamehost/nodestate/node/desktop_repository.h"

#include <gtest/gtest.h>

#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/journal/mutation_leases.h"
#include "support/gamehost/journal_fixture.h"

namespace qb::gamehost {
namespace {

using fixtures::DigestOf;
using fixtures::MakeCommand;
using fixtures::OpenTestJournal;
using fixtures::T0;

class DesktopRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    journal_ = OpenTestJournal(dir_);
    // A fatal failure in SetUp keeps the test body from running, so the tests can dereference
    // journal_ without checking it.
    ASSERT_TRUE(journal_);
  }

  // The request digest follows from the revision, so two calls with the same arguments give equal
  // selections and count as a replay. The cast keeps the low eight bits only, which is enough for
  // the small revisions used here.
  DesktopRepositorySelection selection(std::uint64_t revision, std::string state, std::string op) {
    return DesktopRepositorySelection{"repo-1", "S-1-22-1-1000", "acct-1", "host-a", std::move(state), revision,
                                      std::move(op), DigestOf(static_cast<std::uint8_t>(revision))};
  }

  // Volume and directory identity stay the same for every root, so a different root alone is what
  // makes another folder in these tests.
  RepositoryAuthorizationRecord authorization(std::uint64_t revision, std::string root = "/srv/backups") {
    return RepositoryAuthorizationRecord{"repo-1", revision, std::move(root), "owner", "vol-1", "dir-1", "acl",
                                         "{\"grant\":1}", T0()};
  }

  // An Error is true when it holds a failure, so ASSERT_FALSE around this call means that the
  // change was accepted.
  Error change(std::uint64_t expected, const RepositoryAuthorizationRecord* a, const DesktopRepositorySelection& s) {
    return ChangeDesktopRepository(*journal_, ctx_, expected, a, s);
  }

  Error exec(std::string_view sql) {
    return journal_->With(ctx_, [&](RuntimeStatement& db) { return db.ExecScript(sql); });
  }

  // A failed query gives -1, which no COUNT can return, so it cannot pass for an empty table.
  std::int64_t count(std::string_view sql) {
    auto r = journal_->With(ctx_, [&](RuntimeStatement& db) { return db.QueryOne<std::int64_t>(sql); });
    return r ? *r : -1;
  }

  Context ctx_ = Background();
  test::TempDir dir_;
  // Declared after dir_ and so destroyed before it: the journal is gone before its directory
  // object.
  std::unique_ptr<Journal> journal_;
};

TEST_F(DesktopRepositoryTest, RevisionsReplaysAndIdentity) {
  EXPECT_TRUE(Is(DesktopRepository(*journal_, ctx_).error(), sqlite::ErrNoRows));
  // The step from 1 to 2 is well formed and passes the argument check; it fails because without a
  // stored row only 0 may be expected.
  EXPECT_EQ(change(1, nullptr, selection(2, "NOT_CONFIGURED", "op-1")), ErrStaleRevision) << "none stored yet";
  ASSERT_FALSE(change(0, nullptr, selection(1, "NOT_CONFIGURED", "op-1")));
  EXPECT_EQ(*DesktopRepository(*journal_, ctx_), selection(1, "NOT_CONFIGURED", "op-1"));

  // The first authorization carries revision 2, not 1, because it has to match the selection it
  // comes with.
  RepositoryAuthorizationRecord a = authorization(2);
  ASSERT_FALSE(change(1, &a, selection(2, "AUTHORIZED", "op-2")));
  EXPECT_EQ(count("SELECT revision FROM repository_authorization WHERE repository_id = 'repo-1'"), 2);

  // The last change again succeeds although its expected revision is old;
  // the same operation with another request conflicts.
  EXPECT_FALSE(change(1, &a, selection(2, "AUTHORIZED", "op-2")));
  // Only the request digest differs from the stored change, 99 in place of 2, so the operation is
  // recognised but its content is not.
  DesktopRepositorySelection other = selection(2, "AUTHORIZED", "op-2");
  other.RequestSHA256 = DigestOf(99);
  EXPECT_EQ(change(1, &a, other), ErrSequenceConflict);
  // A new operation is no replay, so the revision test decides: 2 is stored and 1 was expected.
  EXPECT_EQ(change(1, nullptr, selection(2, "NOT_CONFIGURED", "op-3")), ErrStaleRevision);

  // The expected revision is current here, which leaves the new identifier without an
  // authorization as the reason for the refusal.
  DesktopRepositorySelection renamed = selection(3, "NOT_CONFIGURED", "op-3");
  renamed.RepositoryID = "repo-2";
  EXPECT_EQ(change(2, nullptr, renamed), ErrInvalidCommand) << "another repository is invalid, not stale";

  // Each case breaks one rule of a change from 2 to 3 that would otherwise be acceptable.
  struct Bad {
    std::string name;
    // Lambdas without captures convert to this plain function pointer; one with a capture would
    // not compile here.
    void (*edit)(DesktopRepositorySelection&) = nullptr;
    bool with_authorization;
  };
  for (const Bad& b : std::vector<Bad>{
           {"empty owner", [](auto& s) { s.OwnerSID.clear(); }, false},
           {"revision not expected + 1", [](auto& s) { s.Revision = 5; }, false},
           {"zero request digest", [](auto& s) { s.RequestSHA256 = Digest{}; }, false},
           {"unknown state", [](auto& s) { s.State = "PAUSED"; }, false},
           {"authorization without AUTHORIZED", [](auto&) {}, true},
       }) {
    SCOPED_TRACE(b.name);
    DesktopRepositorySelection s = selection(3, "NOT_CONFIGURED", "op-9");
    b.edit(s);
    // Valid in itself and matching revision 3, so in the last case only its pairing with
    // "NOT_CONFIGURED" is wrong.
    RepositoryAuthorizationRecord a3 = authorization(3);
    EXPECT_EQ(change(2, b.with_authorization ? &a3 : nullptr, s), ErrInvalidCommand);
  }
  // "backups" has no leading slash, which the record check refuses.
  RepositoryAuthorizationRecord relative = authorization(3, "backups");
  EXPECT_EQ(change(2, &relative, selection(3, "AUTHORIZED", "op-9")), ErrInvalidCommand);
  // Called directly, the validator gives its full message; through a change only the bare
  // ErrInvalidCommand arrives.
  EXPECT_EQ(validateRepositoryAuthorizationRecord(relative).Message(),
            "game host command is invalid: repository authorization record is invalid");

  // Damage the row past the table's own CHECK, as a torn disk might.
  ASSERT_FALSE(exec("PRAGMA ignore_check_constraints = ON; UPDATE desktop_repository_selection SET "
                    "request_sha256 = x'00'; PRAGMA ignore_check_constraints = OFF;"));
  // The blob is now one byte long instead of 32, which the size test catches before the digest is
  // copied.
  EXPECT_EQ(DesktopRepository(*journal_, ctx_).error(), ErrJournalCorrupt);
}

// Every refusal is followed by a step that expects the same stored revision, so a refused change
// that wrote something would show up later.
TEST_F(DesktopRepositoryTest, BusyRepository) {
  RepositoryAuthorizationRecord a1 = authorization(1);
  ASSERT_FALSE(change(0, &a1, selection(1, "AUTHORIZED", "op-1")));
  // The backup is "READY" and thus not pruned. The inventory row is there so that the count of 0
  // further down proves a deletion.
  ASSERT_FALSE(exec("INSERT INTO backup_repository_inventory VALUES('repo-1', x'7b7d', zeroblob(32), 1);"
                    "INSERT INTO backup_index(backup_id, operation_id, repository_id, instance_id, kind, state, "
                    "relative_path, content_sha256, metadata_json, metadata_sha256, updated_at) VALUES('b-1', 'op', "
                    "'repo-1', 'inst-1', 'MANUAL', 'READY', 'b-1.zip', zeroblob(32), x'7b7d', zeroblob(32), 1);"));

  // Backups that are not pruned keep the repository from moving away...
  EXPECT_EQ(change(1, nullptr, selection(2, "NOT_CONFIGURED", "op-2")), ErrRepositoryBusy);
  // Only the root differs from the stored authorization, which is enough, because root, volume and
  // directory must all match.
  RepositoryAuthorizationRecord elsewhere = authorization(2, "/srv/other");
  EXPECT_EQ(change(1, &elsewhere, selection(2, "AUTHORIZED", "op-2")), ErrRepositoryBusy);
  // ...but not from re-authorising the same folder.
  RepositoryAuthorizationRecord same = authorization(2);
  // The backup is still "READY" here; it no longer counts because the folder is recognised as the
  // same.
  ASSERT_FALSE(change(1, &same, selection(2, "AUTHORIZED", "op-2")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM backup_repository_inventory"), 0) << "each change empties the inventory";

  {
    // The inner block ends the lease, which would otherwise refuse the later changes as well.
    auto lease = AcquireMutation(*journal_, ctx_, "inst-1", "SCHEDULED");
    ASSERT_TRUE(lease);
    EXPECT_EQ(change(2, nullptr, selection(3, "NOT_CONFIGURED", "op-3")), ErrRepositoryBusy);
  }
  // Unpruned backups would refuse each of the following changes by themselves, so they are pruned
  // first and the added row is left as the only cause.
  ASSERT_FALSE(exec("UPDATE backup_index SET state = 'PRUNED'"));

  struct Work {
    std::string name;
    std::string add;
    std::string remove;
  };
  // Each row is added, tried and removed again, so one kind of work cannot hide that another fails
  // to block.
  for (const Work& w : std::vector<Work>{
           {"instance data reference", "INSERT INTO instance_data_references VALUES('ref-1', 'inst-1')",
            "DELETE FROM instance_data_references"},
           {"quarantined backup", "INSERT INTO backup_quarantine VALUES('q/a', 'a', 1, 2)",
            "DELETE FROM backup_quarantine"},
           {"running storage job",
            "INSERT INTO desktop_storage_jobs(job_id, host_id, request_sha256, expected_revision, target_identity, "
            "state) VALUES('j', 'host-a', zeroblob(32), 1, 't', 'RUNNING')",
            "DELETE FROM desktop_storage_jobs"},
       }) {
    SCOPED_TRACE(w.name);
    ASSERT_FALSE(exec(w.add));
    EXPECT_EQ(change(2, nullptr, selection(3, "NOT_CONFIGURED", "op-3")), ErrRepositoryBusy);
    ASSERT_FALSE(exec(w.remove));
  }
  ASSERT_TRUE(Accept(*journal_, ctx_, MakeCommand(CommandType::StartInstance, "host-a", 1)));
  EXPECT_EQ(change(2, nullptr, selection(3, "NOT_CONFIGURED", "op-3")), ErrRepositoryBusy) << "unfinished command";
  // Gives the command the execution state that the busy query lets through, without running it.
  ASSERT_FALSE(exec("UPDATE command_journal SET execution_state = 3, result_json = x'7b7d', "
                    "result_sha256 = zeroblob(32), terminal_state = 1, terminal_at = 1"));
  // The same arguments that were refused above now succeed, which shows that the refusals left
  // revision 2 in place and did not store "op-3".
  EXPECT_FALSE(change(2, nullptr, selection(3, "NOT_CONFIGURED", "op-3")));
  EXPECT_EQ(DesktopRepository(*journal_, ctx_)->State, "NOT_CONFIGURED");
}

TEST_F(DesktopRepositoryTest, AnotherFolderBecomesANewRepository) {
  RepositoryAuthorizationRecord a1 = authorization(1);
  ASSERT_FALSE(change(0, &a1, selection(1, "AUTHORIZED", "op-1")));
  // The backup is already "PRUNED", so it does not block the move, yet its record remains and
  // still marks "repo-1" as used.
  ASSERT_FALSE(exec("INSERT INTO backup_repository_inventory VALUES('repo-1', x'7b7d', zeroblob(32), 1);"
                    "INSERT INTO backup_index(backup_id, operation_id, repository_id, instance_id, kind, state, "
                    "relative_path, content_sha256, metadata_json, metadata_sha256, updated_at) VALUES('b-1', 'op', "
                    "'repo-1', 'inst-1', 'MANUAL', 'PRUNED', 'b-1.zip', zeroblob(32), x'7b7d', zeroblob(32), 1);"));

  // The other folder's authorization under a fresh identifier: the old
  // repository's records and its authorization stay with the old one.
  DesktopRepositorySelection moved = selection(2, "AUTHORIZED", "op-2");
  // The helpers produce "repo-1", so the selection and the authorization both have to be renamed;
  // a mismatch between them would be refused.
  moved.RepositoryID = "repo-2";
  RepositoryAuthorizationRecord a2 = authorization(2, "/srv/other");
  a2.RepositoryID = "repo-2";
  ASSERT_FALSE(change(1, &a2, moved));
  EXPECT_EQ(DesktopRepository(*journal_, ctx_)->RepositoryID, "repo-2");
  // Revision 2 went to the row of "repo-2", so the old row must still show 1.
  EXPECT_EQ(count("SELECT revision FROM repository_authorization WHERE repository_id = 'repo-1'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM backup_index WHERE repository_id = 'repo-1'"), 1);
  // The inventory row belonged to "repo-1", so this covers the deletion for the repository that
  // was left, not for the new one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM backup_repository_inventory"), 0);

  // An identifier some record already used is never taken again.
  DesktopRepositorySelection back = selection(3, "AUTHORIZED", "op-3");
  RepositoryAuthorizationRecord a3 = authorization(3, "/srv/third");
  // Revision and authorization are in order; "repo-1" is refused because both its authorization
  // and its backup record still exist.
  EXPECT_EQ(change(2, &a3, back), ErrInvalidCommand);
}

TEST_F(DesktopRepositoryTest, BackupDataReferences) {
  // Total and completed entries come from the same argument, so they always agree, and a case can
  // fail only on the size of the count or on the durability flag.
  auto evidence = [](std::string total, bool durable) {
    // The digest is written as a JSON array of 32 ones, since an all-zero digest would be
    // rejected.
    std::string digest = "[1";
    for (int i = 1; i < 32; ++i) digest += ",1";
    digest += "]";
    return "{\"version\":2,\"root_identity_sha256\":" + digest + ",\"parent_identity_sha256\":" + digest +
           ",\"manifest_sha256\":" + digest + ",\"committed_batches_sha256\":" + digest + ",\"total_entries\":" +
           total + ",\"completed_entries\":" + total + ",\"total_bytes\":5,\"completed_bytes\":5,\"root_absent\":true,"
           "\"durability_verified\":" + (durable ? "true" : "false") + ",\"runtime_cleanup_verified\":true}";
  };
  ASSERT_TRUE(Accept(*journal_, ctx_, MakeCommand(CommandType::StartInstance, "host-a", 1)));
  // Replaces the row each time, so every check below judges only the evidence stored last.
  auto store = [&](std::string_view json) {
    return journal_->With(ctx_, [&](RuntimeStatement& db) {
      return db.Exec("INSERT OR REPLACE INTO instance_directory_deletions_v2(command_id, instance_id, intent_sha256, "
                     "record_json, record_sha256, batches_sha256, evidence_json) "
                     "VALUES('cmd-1', 'inst-gone', zeroblob(32), x'7b7d', zeroblob(32), zeroblob(32), ?)",
                     encoding::AsBytes(json));
    });
  };
  EXPECT_FALSE(*HasDeletedInstanceDirectory(*journal_, ctx_, "inst-gone")) << "no row";
  // One entry above the limit of 100000, although total and completed agree.
  ASSERT_FALSE(store(evidence("100001", true)));
  EXPECT_EQ(HasDeletedInstanceDirectory(*journal_, ctx_, "inst-gone").error().Unwrap().front(), ErrJournalCorrupt);
  // The count is fine this time and only the durability flag is false.
  ASSERT_FALSE(store(evidence("3", false)));
  EXPECT_TRUE(Is(HasDeletedInstanceDirectory(*journal_, ctx_, "inst-gone").error(), ErrJournalCorrupt));
  ASSERT_FALSE(store(evidence("3", true)));
  EXPECT_TRUE(*HasDeletedInstanceDirectory(*journal_, ctx_, "inst-gone"));

  // A folder deleted for good: a BACKUP row stands for the reference while
  // the work runs, and goes afterwards even for a caller that gave up.
  auto [cancelled, cancel] = WithCancel(ctx_);
  std::int64_t during = -1;
  // The context is cancelled from inside the work, after the row was inserted. The row can then go
  // only because the delete runs under a context that ignores this cancellation.
  Error err = WithBackupDataReference(
      *journal_, cancelled, "inst-gone", "backup-1", "ref-1",
      [&](const Context&) -> Error {
        // Counted through ctx_, which is not cancelled, while the work is running.
        during = count("SELECT COUNT(*) FROM resource_data_references WHERE source_kind = 'BACKUP'");
        cancel();
        return Error::New("delete backup failed");
      },
      nullptr);
  // The work's message alone means that the delete added no error of its own.
  EXPECT_EQ(err.Message(), "delete backup failed");
  EXPECT_EQ(during, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM resource_data_references"), 0);
  // The space in "backup 1" makes the identifier invalid, so the call ends before a row is
  // inserted.
  EXPECT_EQ(WithBackupDataReference(*journal_, ctx_, "inst-gone", "backup 1", "ref-1",
                                    [](const Context&) { return Error(); }, nullptr),
            ErrInvalidCommand);

  // A folder that still exists: the instance's own reference is used.
  int instance_refs = 0;
  // No evidence is stored for "inst-live", so the call goes to the callback, which has to run the
  // work itself.
  EXPECT_FALSE(WithBackupDataReference(
      *journal_, ctx_, "inst-live", "backup-1", "ref-2", [](const Context&) { return Error(); },
      [&](const Context& c, std::string_view instance, std::string_view ref, const DataReferenceWork& work) {
        ++instance_refs;
        EXPECT_EQ(instance, "inst-live");
        EXPECT_EQ(ref, "ref-2");
        return work(c);
      }));
  EXPECT_EQ(instance_refs, 1);
}

}  // namespace
}  // namespace qb::gamehost
