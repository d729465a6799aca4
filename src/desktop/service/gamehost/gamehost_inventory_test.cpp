/*
 * Checks that the inventory of a real folder tree and a real journal comes out as the exact
 * counts, lines and revision worked out by hand. The fixture opens a layout on a temporary root.
 * Each test then writes files below it and calls localManagedDataSummary for the walk alone, or
 * lifecycleManagedSummary for the walk joined with the journal's backup records. The write helper
 * returns the line its file should give, so expected lines are gathered while the tree is built.
 * The repository tests first store an authorisation and a selection row, then change one fact at a
 * time and expect the summary to fail or to fall back to the walk.
 */
#include "desktop/service/gamehost/gamehost_inventory.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/crypto/sha256.h"
#include "base/fs/fs.h"
#include "base/fs/rel_path.h"
#include "base/time/format.h"
#include "gamehost/data/backup/backup_test_util.h"
#include "gamehost/data/backup/fakes_test_util.h"
#include "gamehost/data/backup/repository_rows.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/node/local_directory_platform.h"
#include "support/gamehost/journal_fixture.h"
#include "support/temp_dir.h"

namespace qb::desktop::service {
namespace {

namespace stdfs = std::filesystem;
using gamehost::ErrUnsafeStorageRoot;
using gamehost::backup::testutil::WriteFile;

// The revision of these lines written out from its rule.
std::uint64_t expectedRevision(std::string_view joined) {
  // Computed apart from inventoryRevision, so a change of the rule there shows up as a mismatch
  // here.
  crypto::Sha256Digest d = crypto::Sha256Sum(joined);
  std::uint64_t v = 0;
  // Each step shifts the earlier bytes up, so d[0] ends as the highest byte: big-endian order
  // whatever the machine uses.
  for (int i = 0; i < 8; ++i) v = (v << 8) | d[i];
  // Cuts to 53 bits, then replaces 0 by 1. A digest starting 01 followed by seven zero bytes gives
  // 2^56, which the mask cuts to 0, so the result is 1.
  return (v & ((std::uint64_t{1} << 53) - 1)) ?: 1;
}

class ManagedInventoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Links in the temporary path are resolved first, so a link met in a test is one the test made
    // itself.
    root_ = stdfs::canonical(dir_.path()).string() + "/root";
    auto platform = gamehost::newLocalDirectoryPlatform(root_);
    ASSERT_TRUE(platform);
    auto layout = gamehost::OpenDirectoryLayout(ctx_, {"local-default", 1}, *platform);
    ASSERT_TRUE(layout);
    layout_ = *layout;
    journal_ = gamehost::fixtures::OpenTestJournal(journalDir_);
    ASSERT_TRUE(journal_);
  }

  // Writes the file and returns its expected inventory line. The time is read back from disk,
  // since the file system sets it; the size comes from the data given.
  std::string write(const std::string& relative, std::string_view data) {
    WriteFile(root_ + "/" + relative, data);
    auto info = fs::Dir::Open(root_).value().Lstat(fs::RelPath::MustParse(relative));
    EXPECT_TRUE(info);
    return relative + ":" + FormatRFC3339Nano(info->mtime) + ":" + std::to_string(data.size());
  }

  Error exec(std::string_view sql) {
    return journal_->With(ctx_, [&](gamehost::RuntimeStatement& db) { return db.ExecScript(sql); });
  }

  // An authorised repository at folder, and its record rows.
  gamehost::backup::RepositoryAuthorization authorize(const std::string& folder) {
    // The strings owner, vol, dir and acl stored here are what a verified identity is compared
    // with later. Changing them means changing the identities set in the repository test too.
    stdfs::create_directories(folder);
    gamehost::backup::RepositoryAuthorization a{"repo-1", folder, "owner", "vol", "dir", "acl", 3};
    EXPECT_FALSE(gamehost::backup::Journal(journal_.get()).SaveAuthorization(ctx_, a, gamehost::fixtures::T0()));
    EXPECT_FALSE(exec("INSERT INTO desktop_repository_selection VALUES(1,'repo-1','S-1','acct','host-a',"
                      "'AUTHORIZED',1,'sel-1',randomblob(32))"));
    return a;
  }

  Context ctx_ = Background();
  test::TempDir dir_, journalDir_;
  std::string root_;
  gamehost::DirectoryLayout layout_;
  std::unique_ptr<gamehost::Journal> journal_;
  gamehost::backup::testutil::FakePlatform platform_;
};

TEST_F(ManagedInventoryTest, EmptyRootCountsNothingAndItsRevisionIsNeverZero) {
  auto inventory = localManagedDataSummary(ctx_, &layout_);
  ASSERT_TRUE(inventory) << inventory.error().Message();
  EXPECT_TRUE(inventory->Lines.empty());
  EXPECT_EQ(inventory->Summary, (ipc::ManagedDataSummary{.InventoryRevision = expectedRevision("")}));
  EXPECT_NE(inventory->Summary.InventoryRevision, 0u);

  // A null layout is reported as an unsafe root and is not dereferenced.
  auto none = localManagedDataSummary(ctx_, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ErrUnsafeStorageRoot);
}

TEST_F(ManagedInventoryTest, CountsEachKindOfItemAndListsEveryFile) {
  std::vector<std::string> lines = {
      write("instances/inst-1/save/world.db", "12345"),
      write("instances/inst-1/save/world.bak", "123"),
      write("instances/inst-1/config/server.ini", "a=1"),
      write("instances/inst-2/config/server.ini", "b=22"),
      write("instances/inst-2/notes.txt", "x"),  // neither config nor save
      write("backups/inst-1/bk-1.zip", "zipzip"),
      write("repository/backups/inst-2/bk-2.zip", "zz"),
      write("retained/ds-1/save/w.db", "rr"),
      write("retained/ds-1/config/c.ini", "r"),
      write("retained/ds-2/w.db", "rrr"),
  };
  // Neither logs nor temporary files count; an empty folder counts nothing.
  write("instances/inst-1/log/latest.log", "log line");
  write("instances/inst-1/tmp/scratch", "tmp");
  stdfs::create_directories(root_ + "/retained/ds-3");
  write("state/gamehost.db", "not walked");

  // state/ is not one of the walked top-level folders, so its file may appear neither in the lines
  // nor in the bytes.
  auto inventory = localManagedDataSummary(ctx_, &layout_);
  ASSERT_TRUE(inventory) << inventory.error().Message();
  // The files were written in a readable order, but the inventory promises byte order, and the
  // revision depends on it.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(inventory->Lines, lines);
  std::string joined;
  // The NUL goes between lines and not after the last. It is built with an explicit length because
  // the literal "\0" would convert to an empty string.
  for (std::size_t i = 0; i < lines.size(); ++i) joined += (i ? std::string(1, '\0') : "") + lines[i];
  // The ten files hold 30 bytes and each is one blocking item. Other counts go by kind: the two
  // files in one save folder give one live save, and the three files below ds-1 and ds-2 give two
  // retained entries.
  EXPECT_EQ(inventory->Summary, (ipc::ManagedDataSummary{.ConfigCount = 2,
                                                         .LiveSaveCount = 1,
                                                         .BackupCount = 2,
                                                         .RetainedCount = 2,
                                                         .TotalBytes = 5 + 3 + 3 + 4 + 1 + 6 + 2 + 2 + 1 + 3,
                                                         .BlockingItemCount = 10,
                                                         .InventoryRevision = expectedRevision(joined)}));

  // Any change of a counted file changes the revision.
  write("instances/inst-1/save/world.db", "123456");
  // The file grew from 5 to 6 bytes, so its line differs even if both writes got the same
  // modification time.
  auto changed = localManagedDataSummary(ctx_, &layout_);
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->Summary.InventoryRevision, inventory->Summary.InventoryRevision);
}

TEST_F(ManagedInventoryTest, LinksIrregularFilesAndTooManyEntriesMakeTheSummaryUnsafe) {
  write("instances/inst-1/save/world.db", "1");
  stdfs::create_symlink("/etc/passwd", root_ + "/instances/inst-1/save/link");
  auto linked = localManagedDataSummary(ctx_, &layout_);
  ASSERT_FALSE(linked);
  EXPECT_TRUE(Is(linked.error(), ErrUnsafeStorageRoot)) << linked.error().Message();
  // Removes the link itself, not its target, so the next case can fail only for its own reason.
  stdfs::remove(root_ + "/instances/inst-1/save/link");

  // Here the top-level folder itself is the link, which has to be refused before anything below it
  // is visited.
  stdfs::create_directory_symlink("/tmp", root_ + "/retained");
  auto topLink = localManagedDataSummary(ctx_, &layout_);
  ASSERT_FALSE(topLink);
  EXPECT_TRUE(Is(topLink.error(), ErrUnsafeStorageRoot)) << topLink.error().Message();
  stdfs::remove(root_ + "/retained");

  // instances, inst-1, save and the file: four entries.
  EXPECT_TRUE(localManagedDataSummary(ctx_, &layout_, 4));
  // The limit is inclusive: four entries pass with a limit of 4, while a limit of 3 fails on the
  // fourth.
  auto tooMany = localManagedDataSummary(ctx_, &layout_, 3);
  ASSERT_FALSE(tooMany);
  EXPECT_TRUE(Is(tooMany.error(), ErrUnsafeStorageRoot));
}

TEST_F(ManagedInventoryTest, AuthorisedRepositoryAddsItsReadyBackupsAndQuarantine) {
  write("instances/inst-1/save/world.db", "12345");
  // Taken before any repository is authorised, this result is also the baseline for the
  // comparisons below.
  auto walkOnly = lifecycleManagedSummary(ctx_, &layout_, journal_.get(), nullptr);
  ASSERT_TRUE(walkOnly) << "without a selection the repository platform is not needed: " << walkOnly.error().Message();

  // This folder lies beside the managed root, so the walk can't see its backups and they count
  // through their records alone.
  const std::string external = stdfs::canonical(dir_.path()).string() + "/external";
  authorize(external);
  gamehost::backup::Journal backups(journal_.get());
  gamehost::backup::Record ready = gamehost::backup::testutil::PutReadyBackup(
      backups, external, "op-1", "bk-1", "inst-1", gamehost::fixtures::T0(), 40);
  gamehost::backup::testutil::PutReadyBackup(backups, external, "op-2", "bk-2", "inst-1", gamehost::fixtures::T0(), 7);
  ASSERT_FALSE(gamehost::SaveBackupQuarantine(
      journal_.get(), ctx_,
      {.QuarantinedRelative = "quarantine/x.zip", .OriginalRelative = "backups/inst-1/x.zip",
       .QuarantinedAt = gamehost::fixtures::T0(), .DeleteAfter = gamehost::fixtures::T0() + std::chrono::hours(24)}));

  // The same call with a null platform succeeded above; the authorised selection is what makes the
  // platform necessary.
  auto noPlatform = lifecycleManagedSummary(ctx_, &layout_, journal_.get(), nullptr);
  ASSERT_FALSE(noPlatform);
  EXPECT_EQ(noPlatform.error().Message(), "local backup repository platform requires the native adapter");

  auto inventory = lifecycleManagedSummary(ctx_, &layout_, journal_.get(), &platform_);
  ASSERT_TRUE(inventory) << inventory.error().Message();
  EXPECT_EQ(inventory->Summary.BackupCount, 2u);
  // One walked file, two ready backups and one quarantined backup make 4.
  EXPECT_EQ(inventory->Summary.BlockingItemCount, 1u + 2u + 1u);
  EXPECT_EQ(inventory->Summary.TotalBytes, 5u + 40u + 7u);
  // The quarantined backup raises the blocking count but adds no line and no bytes: three lines,
  // and 5 + 40 + 7 = 52 bytes.
  ASSERT_EQ(inventory->Lines.size(), 3u);
  auto info = fs::Dir::Open(external).value().Lstat(fs::RelPath::MustParse(ready.RelativePath));
  ASSERT_TRUE(info);
  // Backup lines come first because "backup:" sorts before "instances/" in byte order.
  EXPECT_EQ(inventory->Lines[0],
            "backup:bk-1:" + std::to_string(ready.Revision) + ":" + FormatRFC3339Nano(info->mtime));
  EXPECT_TRUE(inventory->Lines[1].starts_with("backup:bk-2:"));
  EXPECT_NE(inventory->Summary.InventoryRevision, walkOnly->Summary.InventoryRevision);

  // A verified folder that is no longer the authorised one.
  platform_.identity = gamehost::backup::RepositoryIdentity{external, "other-owner", "vol", "dir", "acl", true, true};
  auto moved = lifecycleManagedSummary(ctx_, &layout_, journal_.get(), &platform_);
  ASSERT_FALSE(moved);
  EXPECT_TRUE(Is(moved.error(), ErrUnsafeStorageRoot));
  // The names match the authorisation again here; the last flag alone is false, and that is enough
  // to fail.
  platform_.identity = gamehost::backup::RepositoryIdentity{external, "owner", "vol", "dir", "acl", true, false};
  EXPECT_FALSE(lifecycleManagedSummary(ctx_, &layout_, journal_.get(), &platform_));
  // Back to the fake's own answer, so the next failure can come only from the changed file.
  platform_.identity.reset();

  // A ready backup whose file differs from its record.
  WriteFile(ready.FinalPath, "short");
  // The file now holds 5 bytes where the record says 40.
  auto resized = lifecycleManagedSummary(ctx_, &layout_, journal_.get(), &platform_);
  ASSERT_FALSE(resized);
  EXPECT_TRUE(Is(resized.error(), ErrUnsafeStorageRoot));

  // A selection that must be authorised again is not looked at.
  ASSERT_FALSE(exec("UPDATE desktop_repository_selection SET state='NOT_CONFIGURED'"));
  auto ignored = lifecycleManagedSummary(ctx_, &layout_, journal_.get(), &platform_);
  ASSERT_TRUE(ignored) << ignored.error().Message();
  // The resized backup and the quarantine entry are both still there, yet neither fails nor
  // changes the result once no repository is authorised.
  EXPECT_EQ(ignored->Summary, walkOnly->Summary);
}

TEST_F(ManagedInventoryTest, BackupsInsideTheManagedRootAreCountedOnce) {
  // The repository lies inside a walked folder, so the walk and the backup records both come upon
  // the same file.
  authorize(root_ + "/repository");
  gamehost::backup::Journal backups(journal_.get());
  gamehost::backup::testutil::PutReadyBackup(backups, root_ + "/repository", "op-1", "bk-1", "inst-1",
                                            gamehost::fixtures::T0(), 9);
  auto inventory = lifecycleManagedSummary(ctx_, &layout_, journal_.get(), &platform_);
  ASSERT_TRUE(inventory) << inventory.error().Message();
  EXPECT_EQ(inventory->Summary.BackupCount, 1u);
  EXPECT_EQ(inventory->Summary.BlockingItemCount, 1u);
  EXPECT_EQ(inventory->Summary.TotalBytes, 9u);
  // Count and bytes are taken once, but both lines stay, so a change of the file or of its record
  // alters the revision.
  ASSERT_EQ(inventory->Lines.size(), 2u) << "the file and the backup record";
}

}  // namespace
}  // namespace qb::desktop::service
