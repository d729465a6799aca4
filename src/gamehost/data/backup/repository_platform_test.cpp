/*
 * Checks LinuxRepositoryPlatform against real folders: which root paths it accepts, which
 * identities it reports, how it judges permissions and links, and what it measures of the volume.
 * The fixture makes an owner-only folder in a temporary directory; tests then change its mode, ACL
 * or contents, often through shell commands, and ask the platform again. Expected identities and
 * sizes come from stat and df, not from the code under test. The ACL cases need setfacl and the
 * right to give the folder to other groups.
 */
#include "gamehost/data/backup/repository_platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/time/clock.h"
#include "gamehost/data/backup/errors.h"
#include "gamehost/running/platform/adapter.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::gamehost::backup {
namespace {

namespace sfs = std::filesystem;

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A failing command is only recorded by EXPECT_EQ, so the caller goes on with whatever was
// printed; std::stoul or std::stoull then throws if that does not begin with a number.
std::string run(const std::string& cmd) {
  auto [code, out] = test::RunCommand(cmd);
  EXPECT_EQ(code, 0) << cmd << ": " << out;
  return trimmed(out);
}

class RepositoryPlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = (dir_.path() / "repo").string();
    // The mode of a new directory depends on the umask, so it is set outright afterwards.
    sfs::create_directory(root_);
    ::chmod(root_.c_str(), 0700);
  }
  // Only Root is filled in, so the answer shows what the platform reads from the folder itself.
  Result<RepositoryIdentity> verify(const std::string& root) {
    RepositoryAuthorization a;
    a.Root = root;
    return platform_.VerifyRepository(Background(), a);
  }

  test::TempDir dir_;
  std::string root_;
  // Members are initialized in the order declared, so native_ and clock_ must stay above
  // platform_, which is built from both.
  std::unique_ptr<runtime::NativeAdapter> native_{hostplatform::CurrentForLocalDesktopWithConsoleHelper("", SystemClockInstance())};
  ManualClock clock_{Time{} + std::chrono::hours(1000)};
  LinuxRepositoryPlatform platform_{native_.get(), clock_};
};

TEST_F(RepositoryPlatformTest, RootsThatAreNotCanonicalAreRefused) {
  // The spelling alone decides: root_ + "/../repo" leads back to the existing folder and is still
  // refused.
  for (const std::string& root : {root_ + "/", std::string("repo"), root_ + "/../repo", std::string("/"),
                                 std::string("")}) {
    auto got = verify(root);
    ASSERT_FALSE(got) << root;
    EXPECT_TRUE(Is(got.error(), ErrRepositoryAuthorization)) << root;
    EXPECT_EQ(got.error().Message(), "game host backup repository authorization is invalid: repository root is not "
                                     "canonical")
        << root;
  }
  // Without an adapter even a root that is otherwise acceptable is refused, by all four
  // operations.
  LinuxRepositoryPlatform none(nullptr, clock_);
  RepositoryAuthorization a;
  a.Root = root_;
  EXPECT_TRUE(Is(none.VerifyRepository(Background(), a).error(), ErrRepositoryAuthorization));
  auto held = fs::Dir::Open(root_);
  ASSERT_TRUE(held);
  EXPECT_TRUE(Is(none.MeasureRepository(Background(), *held).error(), ErrRepositoryAuthorization));
  EXPECT_TRUE(Is(none.OpenRepository(Background(), a).error(), ErrRepositoryAuthorization));
  EXPECT_EQ(none.PublishArchive(Background(), {}), ErrRepositoryAuthorization);
}

TEST_F(RepositoryPlatformTest, AMissingRootIsTheFileSystemsErrorAndALinkIsNotARealDirectory) {
  auto missing = verify(root_ + "-gone");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(Is(missing.error(), ErrRepositoryAuthorization));
  // The link's target is a root that verifies, so it is the link itself that causes the refusal.
  sfs::create_directory_symlink(root_, dir_.path() / "link");
  auto link = verify((dir_.path() / "link").string());
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().Message(),
            "game host backup repository authorization is invalid: repository root is not a real directory");
  dir_.Write("file", "x");
  EXPECT_FALSE(verify(dir_.File("file")));
}

TEST_F(RepositoryPlatformTest, AnOwnerOnlyFolderIsRestrictedAndLinkFreeWithTheIdentitiesStatReports) {
  auto got = verify(root_);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Root, root_);
  EXPECT_TRUE(got->ACLRestricted);
  EXPECT_TRUE(got->LinkFree);
  const unsigned uid = std::stoul(run("stat -c %u " + root_));
  // User 1000, for example, is expected as "S-1-22-1-1000"; user 0 has a fixed identity of its
  // own.
  EXPECT_EQ(got->OwnerIdentity, uid == 0 ? "S-1-5-18" : "S-1-22-1-" + std::to_string(uid));
  char want[64];
  // Lower-case hex, padded with zeros to eight digits: device 2049 gives "00000801". The inode
  // below is padded to sixteen.
  std::snprintf(want, sizeof want, "%08llx", std::stoull(run("stat -c %d " + root_)));
  EXPECT_EQ(got->VolumeIdentity, want);
  std::snprintf(want, sizeof want, "%016llx", std::stoull(run("stat -c %i " + root_)));
  EXPECT_EQ(got->DirectoryIdentity, want);
  // Only the length is checked here; how the value follows the ACL is tested in
  // AnyACLChangeChangesItsIdentity.
  EXPECT_EQ(got->ACLIdentity.size(), 64u);

  // The same folder under another name is the same folder.
  sfs::create_directory_symlink(dir_.path(), dir_.path().parent_path() / (dir_.path().filename().string() + "-alias"));
  const std::string alias = (dir_.path().parent_path() / (dir_.path().filename().string() + "-alias")).string();
  // Reached through a link further up, it is not looked at at all: what
  // is read and then done must be the folder of the path given.
  auto again = verify(alias + "/repo");
  // The alias lies beside dir_, not in it, and a failing ASSERT leaves the test at once, so it is
  // removed first.
  sfs::remove(alias);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrRepositoryAuthorization));

  // Held, the identity comes from the handle given back.
  RepositoryAuthorization a;
  a.Root = root_;
  auto opened = platform_.OpenRepository(Background(), a);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(opened->Identity.DirectoryIdentity, got->DirectoryIdentity);
  EXPECT_EQ(opened->Root.Info()->id.ino, std::stoull(run("stat -c %i " + root_)));
}

TEST_F(RepositoryPlatformTest, WhoTheACLsAdmitDecidesRestriction) {
  struct Case {
    std::string change;
    bool restricted;
  } cases[] = {
      {"chmod 0700 %", true},
      {"chmod 0705 %", false},                       // everyone may read
      {"chmod 0770 % && chgrp 0 %", true},           // the root group stands for the administrators
      {"chmod 0770 % && chgrp 65534 %", false},      // another group
      {"setfacl -m u:4242:rx %", false},             // another named user
      {"setfacl -m u:0:rwx %", true},                // root
      {"setfacl -m u:4242:--- %", true},             // an entry that grants nothing
      {"setfacl -m g:4242:r %", false},
      {"setfacl -d -m o::r %", false},               // what is created inside later would be public
      {"setfacl -d -m u::rwx,g::-,o::- %", true},
  };
  for (const auto& c : cases) {
    // Puts the folder back to one known state, dropping extended and default entries. Otherwise
    // the entry for user 4242 from one case would still be there in the next and make root's entry
    // look unrestricted.
    run("setfacl -b -k " + root_ + " && chgrp 0 " + root_ + " && chmod 0700 " + root_);
    std::string cmd = c.change;
    // Replaces every placeholder, two of them in "chmod 0770 % && chgrp 0 %". The search restarts
    // from the beginning each time, so it ends only because root_ holds no percent sign.
    for (std::size_t at; (at = cmd.find('%')) != std::string::npos;) cmd.replace(at, 1, root_);
    run(cmd);
    auto got = verify(root_);
    ASSERT_TRUE(got) << c.change << ": " << got.error().Message();
    EXPECT_EQ(got->ACLRestricted, c.restricted) << c.change;
  }
}

TEST_F(RepositoryPlatformTest, AnyACLChangeChangesItsIdentity) {
  const std::string before = verify(root_)->ACLIdentity;
  // This entry grants nothing and leaves the folder restricted, yet the identity must differ: it
  // follows the ACL's content, not the verdict on it.
  run("setfacl -m u:4242:--- " + root_);
  const std::string with_entry = verify(root_)->ACLIdentity;
  EXPECT_NE(with_entry, before);
  run("setfacl -d -m u::rwx,g::-,o::- " + root_);
  EXPECT_NE(verify(root_)->ACLIdentity, with_entry);
  run("setfacl -b -k " + root_ + " && chmod 0700 " + root_);
  // Back at the first ACL the identity is the first one again, so it does not depend on when or
  // how often the ACL was changed.
  EXPECT_EQ(verify(root_)->ACLIdentity, before);
}

TEST_F(RepositoryPlatformTest, ALinkAnywhereBelowTheRootIsFound) {
  sfs::create_directories(sfs::path(root_) / "a" / "b");
  dir_.Write("repo/a/b/save.zip", "zip");
  EXPECT_TRUE(verify(root_)->LinkFree);
  sfs::create_symlink("/etc/passwd", sfs::path(root_) / "a" / "b" / "z-link");
  auto got = verify(root_);
  // A link below the root is reported in LinkFree and verification still succeeds, unlike a link
  // given as the root, which is an error.
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->LinkFree);
  EXPECT_TRUE(got->ACLRestricted);

  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  auto held = fs::Dir::Open(root_);
  ASSERT_TRUE(held);
  EXPECT_FALSE(repositoryLinkFree(*held, ctx));
}

TEST_F(RepositoryPlatformTest, MalformedACLBytesAreRefused) {
  // The messages tell which check refused the input: no bytes at all, a length of five, or a first
  // byte of 3 where the other inputs have 2.
  EXPECT_EQ(inspectRepositoryACL({}, 0, 0).error().Message(), "repository ACL is empty");
  EXPECT_EQ(inspectRepositoryACL({2, 0, 0, 0, 1}, 0, 0).error().Message(), "repository ACL size is invalid");
  EXPECT_EQ(inspectRepositoryACL({3, 0, 0, 0}, 0, 0).error().Message(), "repository ACL version is unknown");
  // An entry of a tag the rules do not know admits someone they cannot judge.
  auto unknown = inspectRepositoryACL({2, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0}, 0, 0);
  // An unknown tag is not malformed input: the call succeeds and only Restricted carries the
  // refusal.
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->Restricted);
}

TEST_F(RepositoryPlatformTest, MeasurementIsTheVolumeAsDfReportsIt) {
  auto held = fs::Dir::Open(root_);
  ASSERT_TRUE(held);
  auto got = platform_.MeasureRepository(Background(), *held);
  ASSERT_TRUE(got) << got.error().Message();
  // df prints a heading before the figure, which tail drops; std::stoull skips the padding in
  // front of the number.
  EXPECT_EQ(got->TotalBytes, std::stoull(run("df -B1 --output=size " + root_ + " | tail -1")));
  // Free space can change between two readings, so it is only held against the total.
  EXPECT_LE(got->AvailableBytes, got->TotalBytes);
  EXPECT_EQ(got->MeasuredAt, clock_.Now());
  EXPECT_TRUE(Is(platform_.MeasureRepository(Background(), fs::Dir()).error(), ErrRepositoryAuthorization));
}

}  // namespace
}  // namespace qb::gamehost::backup
