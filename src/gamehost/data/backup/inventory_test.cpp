// The repository inventory on a real journal and a real repository folder:
// which archives it reports, what it sets aside and when it deletes it.
#include "gamehost/data/backup/inventory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs/fs.h"
#include "base/sqlite/sqlite.h"
#include "gamehost/data/backup/backup_test_util.h"
#include "gamehost/data/backup/errors.h"
#include "gamehost/data/backup/fakes_test_util.h"
#include "gamehost/nodestate/runtime/failure.h"
#include "support/run_command.h"

namespace qb::gamehost::backup {
namespace {

using fixtures::T0;
using testutil::InstanceFixture;
using testutil::NewCreateRecord;
using testutil::ReadFile;
using testutil::SetArchivedFields;
using testutil::WriteFile;
namespace fsx = std::filesystem;

// Gives each test an authorised repository folder and a clock that the test sets by hand, so the
// quarantine periods pass without waiting.
class InventoryTest : public testutil::ExecutorTest {
 protected:
  void SetUp() override {
    ExecutorTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so this one has to stop
    // by itself.
    if (HasFatalFailure()) return;
    AuthorizeRepositoryFolder();
  }
  // A READY backup made by the executor itself.
  Record backup(std::string op, std::string id) {
    // One game folder for each backup ID, so two backups in a test do not share their source
    // files.
    InstanceFixture inst(dir_.path() / ("game-" + id));
    WriteFile(inst.Save("world.db"), "world of " + id);
    CreateRequest r{.OperationID = op, .BackupID = id, .InstanceID = "inst-1", .Kind = "MANUAL",
                    .Paths = inst.paths, .SaveAction = inst.action, .Repository = auth_, .GameVersion = "1",
                    .AdapterRevision = "1", .ConfigRevision = "1"};
    CreateResult made = executor_->Create(Background(), r);
    EXPECT_FALSE(made.Err) << made.Err.Message();
    return **journal().Get(Background(), op);
  }
  Result<BackupRepositoryInventory> scan() {
    return ScanRepositoryInventory(Background(), journal(), &platform_, auth_, &clock_);
  }
  // Builds the expected name from the hash of the original path by itself, so a change to the
  // naming scheme shows up here.
  std::string quarantined(std::string_view rel) {
    return root_ + "/quarantine/" + encoding::HexEncode(crypto::Sha256Sum(rel));
  }
};

TEST_F(InventoryTest, AnEmptyRepositoryIsAnEmptyReportStoredAndReadBack) {
  auto got = scan();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->Entries.empty());
  EXPECT_EQ(got->QuarantinedTotal, 0u);
  // The scan copies this from the Revision of the authorisation it was given.
  EXPECT_EQ(got->AuthorizationRevision, 3u);
  auto stored = InventoryReport(Background(), journal(), "repo-1");
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(stored->ObservedAt, got->ObservedAt);
  // A repository that was never scanned gives the no-rows error, not an empty report.
  EXPECT_EQ(InventoryReport(Background(), journal(), "repo-2").error(), ErrRecordNotFound);
}

// Two backups, a stray file, an empty folder and a link lie in the tree. The backups are reported
// in order of their IDs, and of the other three just the regular file is moved.
TEST_F(InventoryTest, ReadyArchivesAreReportedAndStraysSetAside) {
  Record a = backup("op-a", "bk-a");
  Record b = backup("op-b", "bk-b");
  WriteFile(root_ + "/backups/inst-1/stray.zip", "not ours");
  fsx::create_directories(root_ + "/backups/empty-dir");
  fsx::create_symlink("/etc/hostname", root_ + "/backups/a-link");

  auto got = scan();
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->Entries.size(), 2u);
  EXPECT_EQ(got->Entries[0].BackupID, "bk-a");
  // The digest is compared with that of an outside tool, whose output starts with 64 hex digits
  // for the 32 bytes.
  auto [code, sum] = test::RunCommand("sha256sum " + a.FinalPath);
  ASSERT_EQ(code, 0);
  EXPECT_EQ(encoding::HexEncode(got->Entries[0].ArchiveSHA256), sum.substr(0, 64));
  EXPECT_EQ(got->Entries[1].SizeBytes, static_cast<std::int64_t>(fsx::file_size(b.FinalPath)));
  EXPECT_EQ(got->QuarantinedTotal, 1u);
  EXPECT_FALSE(fsx::exists(root_ + "/backups/inst-1/stray.zip"));
  EXPECT_EQ(ReadFile(quarantined("backups/inst-1/stray.zip")), "not ours");
  EXPECT_TRUE(fsx::is_directory(root_ + "/backups/empty-dir"));
  EXPECT_TRUE(fsx::is_symlink(root_ + "/backups/a-link"));
}

TEST_F(InventoryTest, OnlyADamagedArchiveIsSetAsideNeverOneInFlightOrUnreadable) {
  Record damaged = backup("op-a", "bk-a");
  Record missing = backup("op-b", "bk-b");
  // The record stays READY and its path expected, so validation, not the stray sweep, is what
  // finds this damage.
  WriteFile(damaged.FinalPath, "PK broken");
  fsx::remove(missing.FinalPath);
  // A creation publishing at this moment: its archive is at its final path
  // while its record is not READY yet.
  Record flying = NewCreateRecord("op-c", "bk-c");
  // Needed for the path to count as expected: with another repository's ID the sweep would take
  // the file for a stray.
  flying.RepositoryID = "repo-1";
  ASSERT_FALSE(journal().Put(Background(), &flying));
  flying.State = std::string(kStateConsistencyReady);
  ASSERT_FALSE(journal().Put(Background(), &flying));
  SetArchivedFields(flying, root_);
  // The last state before READY, and the one in which the scan meets this record.
  flying.State = std::string(kStateArchived);
  ASSERT_FALSE(journal().Put(Background(), &flying));
  WriteFile(flying.FinalPath, "being published");

  auto got = scan();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->Entries.empty());
  EXPECT_FALSE(fsx::exists(damaged.FinalPath));
  EXPECT_TRUE(fsx::exists(quarantined(damaged.RelativePath)));
  EXPECT_TRUE(fsx::exists(flying.FinalPath));
  EXPECT_EQ(got->QuarantinedTotal, 1u);  // the damaged one; the missing one has nothing to set aside

  EXPECT_TRUE(definiteIntegrityFailure(ErrBackupIntegrity));
  EXPECT_TRUE(definiteIntegrityFailure(runtime::NewFailure(runtime::kUnsafeArchive, "validate_zip_entry_path")));
  // A read that failed says nothing about the archive.
  EXPECT_FALSE(definiteIntegrityFailure(
      runtime::NewFailure(runtime::kUnsafeArchive, "open_zip", Error::New("input/output error"))));
  EXPECT_FALSE(definiteIntegrityFailure(Wrap(fs::ErrPermission, "open backup ZIP: %w")));
}

// The stray is set aside at T0 and due at T0 + 168 hours. The file dropped in by hand is adopted
// by the scan one hour later, so it is due at T0 + 169 hours.
TEST_F(InventoryTest, QuarantineIsDeletedAfterSevenDaysAndOrphansAreAdopted) {
  WriteFile(root_ + "/backups/x.zip", "stray");
  ASSERT_TRUE(scan());
  WriteFile(root_ + "/quarantine/by-hand", "dropped");
  clock_.Set(T0() + std::chrono::hours(1));
  auto got = scan();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->QuarantinedTotal, 2u);
  auto rows = journal().QuarantineRecords(Background());
  ASSERT_TRUE(rows);
  bool adopted = false;
  // An orphan's original path is unknown, so its row carries the quarantine path in both fields.
  for (const auto& r : *rows) adopted |= r.OriginalRelative == "quarantine/by-hand" &&
                                          r.QuarantinedRelative == "quarantine/by-hand";
  EXPECT_TRUE(adopted);

  // DeleteAfter now equals the clock's time, which is enough for deletion; the adopted file still
  // has an hour left.
  clock_.Set(T0() + kQuarantinePeriod);  // exactly the first one's time
  got = scan();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->QuarantinedTotal, 1u);
  EXPECT_FALSE(fsx::exists(quarantined("backups/x.zip")));
  clock_.Set(T0() + kQuarantinePeriod + std::chrono::hours(1));
  got = scan();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->QuarantinedTotal, 0u);
  // The rows go together with the files, so nothing is left in the journal to count.
  EXPECT_TRUE(journal().QuarantineRecords(Background())->empty());
}

// Both files come from one path and so share one quarantine name. While the first is held the
// second cannot be moved, and the scan still succeeds.
TEST_F(InventoryTest, ASecondFileOfAHeldPathStaysAndRenewsTheRow) {
  WriteFile(root_ + "/backups/y.zip", "first");
  ASSERT_TRUE(scan());
  WriteFile(root_ + "/backups/y.zip", "second");
  clock_.Set(T0() + std::chrono::hours(1));
  ASSERT_TRUE(scan());
  EXPECT_EQ(ReadFile(root_ + "/backups/y.zip"), "second");
  EXPECT_EQ(ReadFile(quarantined("backups/y.zip")), "first");
  auto rows = journal().QuarantineRecords(Background());
  ASSERT_TRUE(rows && rows->size() == 1);
  // There is still one row, but its time is that of the second scan, so the first file is kept an
  // hour longer than it would have been.
  EXPECT_EQ((*rows)[0].QuarantinedAt, T0() + std::chrono::hours(1));
}

// Drift is refused from either side: first the authorisation differs from what the platform sees,
// then the platform's answer changes under an unchanged authorisation.
TEST_F(InventoryTest, AnAuthorisationThatDriftedIsRefused) {
  RepositoryAuthorization other = auth_;
  other.ACLIdentity = "changed";
  EXPECT_TRUE(Is(ScanRepositoryInventory(Background(), journal(), &platform_, other, &clock_).error(),
                 ErrRepositoryAuthorization));
  platform_.identity = RepositoryIdentity{root_, "owner", "vol", "dir", "acl", false, true};
  EXPECT_EQ(scan().error().Message(),
            "game host backup repository authorization is invalid: repository identity drifted");
  // The null platform is refused before any identity is looked at, so the drifted identity set
  // above does not affect this result.
  EXPECT_EQ(ScanRepositoryInventory(Background(), journal(), nullptr, auth_, &clock_).error(), ErrInvalidRequest);
}

}  // namespace
}  // namespace qb::gamehost::backup
