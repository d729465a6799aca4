/*
 * Exercises the preparation of the game host root and its directory identity against real folders,
 * links and files in temporary directories. The preparation tests follow its order of steps: the
 * path text is judged first, then missing folders are made, then the root is protected, and the
 * prefix of an error tells which step failed. The identity tests compare the returned text with
 * what stat and lsattr report for the same folder. An Error converts to true when it holds a
 * failure, so ASSERT_FALSE on a call returning one means that it succeeded.
 */
#include "desktop/service/gamehost/gamehost_root.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "base/fs/fs.h"
#include "platform/protected_folder.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::desktop::service {
namespace {

namespace stdfs = std::filesystem;

TEST(PrepareGameHostRootTest, RefusesNonCanonicalRootsBeforeCreatingAnything) {
  test::TempDir dir;
  const std::string base = dir.path().string();
  const std::string cases[] = {
      "",
      "gamehost",
      "./gamehost",
      base + "/data/gamehost/",
      base + "/data//gamehost",
      base + "/data/./gamehost",
      base + "/data/../gamehost",
  };
  for (const auto& root : cases) {
    Error err = PrepareGameHostRoot(root);
    ASSERT_TRUE(err) << root;
    EXPECT_EQ(err.Message(), "game host root must be a canonical absolute path") << root;
  }
  // The absolute cases would leave data behind, or gamehost beside it once the ".." is resolved;
  // the relative ones would land in the working directory, so all three places are looked at.
  EXPECT_FALSE(stdfs::exists(dir.path() / "data"));
  EXPECT_FALSE(stdfs::exists(dir.path() / "gamehost"));
  EXPECT_FALSE(stdfs::exists("gamehost"));
}

TEST(PrepareGameHostRootTest, CreatesOwnerOnlyFolderAndParents) {
  test::TempDir dir;
  const std::string root = (dir.path() / "data" / std::string(kGameHostRootFolder)).string();
  ASSERT_FALSE(PrepareGameHostRoot(root));
  // The parent is checked too, as it was missing and must not be left more open than the root.
  for (const auto& p : {dir.path() / "data", stdfs::path(root)}) {
    auto prot = platform::InspectProtection(p.string());
    ASSERT_TRUE(prot) << p;
    EXPECT_TRUE(prot->is_folder);
    EXPECT_EQ(prot->mode, 0700u) << p;
    EXPECT_EQ(prot->uid, ::geteuid());
    EXPECT_FALSE(prot->has_extended_acl);
  }
}

TEST(PrepareGameHostRootTest, RepairsLoosenedExistingRoot) {
  test::TempDir dir;
  const std::string root = dir.File("gamehost");
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  // The umask filters the mode given to mkdir but not the one given to chmod, so only this call
  // surely leaves the folder open to everyone.
  ASSERT_EQ(::chmod(root.c_str(), 0777), 0);
  ASSERT_FALSE(PrepareGameHostRoot(root));
  auto prot = platform::InspectProtection(root);
  ASSERT_TRUE(prot);
  EXPECT_EQ(prot->mode, 0700u);
}

TEST(PrepareGameHostRootTest, CreationFailureIsWrapped) {
  test::TempDir dir;
  dir.Write("file", "x");
  // The path is canonical and passes the text check, but a regular file stands where a parent
  // folder is needed, so making the folders fails.
  Error err = PrepareGameHostRoot(dir.File("file") + "/gamehost");
  ASSERT_TRUE(err);
  // Searching backwards from position 0 can match only at the start, so 0 means that the message
  // begins with the prefix.
  EXPECT_EQ(err.Message().rfind("create game host root: ", 0), 0u) << err.Message();
}

TEST(PrepareGameHostRootTest, RefusesToProtectALinkedRoot) {
  test::TempDir dir;
  stdfs::create_directory(dir.path() / "target");
  stdfs::create_directory_symlink(dir.path() / "target", dir.path() / "gamehost");
  ASSERT_EQ(::chmod((dir.path() / "target").c_str(), 0755), 0);
  Error err = PrepareGameHostRoot(dir.File("gamehost"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, platform::ErrNotProtectable)) << err.Message();
  // This prefix belongs to the second step: making the folders accepted the link, and protecting
  // the root refused it.
  EXPECT_EQ(err.Message().rfind("apply game host root ACL: ", 0), 0u) << err.Message();
  // The link is never followed: the folder it points to keeps its mode.
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "target").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(GameHostRootIdentityTest, StablePerFolderAndDistinctAcrossFolders) {
  // The identity carries the inode generation of a disk file system; the
  // tests' TMPDIR may be a tmpfs, which has none.
  test::TempDir dir("/var/tmp");
  stdfs::create_directory(dir.path() / "a");
  stdfs::create_directory(dir.path() / "b");
  auto a1 = localGameHostRootIdentity(dir.File("a"));
  auto a2 = localGameHostRootIdentity(dir.File("a"));
  auto b = localGameHostRootIdentity(dir.File("b"));
  ASSERT_TRUE(a1);
  ASSERT_TRUE(a2);
  ASSERT_TRUE(b);
  EXPECT_EQ(*a1, *a2);
  EXPECT_NE(*a1, *b);

  // The text is the device and both inode halves, lower-case hex, then the
  // folder's inode generation as e2fsprogs' lsattr reads it.
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("a").c_str(), &st), 0);
  auto [rc, listed] = test::RunCommand("lsattr -vd " + dir.File("a"));
  // Skipping here also leaves out the rename check below; stability and distinctness have been
  // checked by now.
  if (rc != 0) GTEST_SKIP() << "no inode generation on the file system of /var/tmp: " << listed;
  char want[64];
  // An inode of 0x100000002 gives the halves 00000001 and 00000002, printed without a separator.
  // The generation is the leading decimal number of the lsattr line, where stoul stops at the
  // first character that is no digit.
  std::snprintf(want, sizeof want, "%08llx-%08x%08x-g%08lx", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned>(static_cast<std::uint64_t>(st.st_ino) >> 32),
                static_cast<unsigned>(st.st_ino & 0xffffffffu), std::stoul(listed));
  EXPECT_EQ(*a1, want);
  EXPECT_TRUE(std::regex_match(*a1, std::regex("[0-9a-f]{8,}-[0-9a-f]{16}-g[0-9a-f]{8}")));

  // A folder renamed keeps its identity: that is how a moved storage root is
  // recognised.
  stdfs::rename(dir.path() / "a", dir.path() / "c");
  auto c = localGameHostRootIdentity(dir.File("c"));
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, *a1);
}

TEST(GameHostRootIdentityTest, RefusesLinksAndMissingOrNonDirectories) {
  test::TempDir dir;
  stdfs::create_directory(dir.path() / "target");
  stdfs::create_directory_symlink(dir.path() / "target", dir.path() / "link");
  dir.Write("file", "x");

  // The link's target is a real folder, so the failure can come only from the link itself.
  auto linked = localGameHostRootIdentity(dir.File("link"));
  ASSERT_FALSE(linked);
  EXPECT_TRUE(Is(linked.error(), fs::ErrIsLink)) << linked.error().Message();

  auto missing = localGameHostRootIdentity(dir.File("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), fs::ErrNotFound)) << missing.error().Message();

  EXPECT_FALSE(localGameHostRootIdentity(dir.File("file")));
}

}  // namespace
}  // namespace qb::desktop::service
