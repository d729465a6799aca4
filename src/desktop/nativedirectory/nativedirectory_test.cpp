/*
 * Checks the path rules with a table and Inspect with real directories made under a temporary one.
 * The identity is compared with what stat reports, and a rename shows that Recheck follows the
 * path again. The failure cases separate broken rules, which give ErrUnsafe, from a missing
 * directory, which gives the system's error.
 */
#include "desktop/nativedirectory/nativedirectory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/fs/fs.h"
#include "support/temp_dir.h"

namespace qb::desktop::nativedirectory {
namespace {

namespace stdfs = std::filesystem;

TEST(ValidPath, PosixAbsolutePathsOnly) {
  struct Case {
    std::string path;
    bool ok;
  };
  // The two long paths sit on either side of the limit: a slash and 32767 letters make exactly
  // 32768 bytes, one letter more is refused. The last case passes its length, 8, so that the text
  // from the NUL byte on is kept.
  const std::vector<Case> cases = {
      {"/", true},
      {"/srv/games", true},
      {"/srv//games/", true},  // empty parts are Inspect's to refuse
      {"/home/pl ayer/Saves \xc3\xa9", true},
      {"/" + std::string(maximumPathBytes - 1, 'a'), true},
      {"/" + std::string(maximumPathBytes, 'a'), false},
      {"", false},
      {"srv/games", false},
      {"C:\\", false},
      {"C:/Games", false},
      {"\\\\?\\C:\\Games", false},
      {"\\\\server\\share", false},
      {"/srv/../etc", false},
      {"/srv/./games", false},
      {"/srv/..", false},
      {"/srv/a:b", false},
      {"/srv/a\tb", false},
      {"/srv/a\x7f", false},
      {std::string("/srv/a\0b", 8), false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidPath(c.path), c.ok) << c.path;
}

TEST(Inspect, IdentityOfAPlainDirectoryChain) {
  test::TempDir dir;
  const stdfs::path leaf = dir.path() / "instances" / "one";
  stdfs::create_directories(leaf);
  auto inspected = Inspect(leaf.string());
  ASSERT_TRUE(inspected) << inspected.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(leaf.c_str(), &st), 0);
  EXPECT_EQ(inspected->Identity.VolumeSerial, static_cast<std::uint64_t>(st.st_dev));
  std::uint64_t inode = 0;
  // Undoes the low-byte-first packing: leading bytes 2 and 1 give 0x0102.
  for (int i = 0; i < 8; ++i) inode |= static_cast<std::uint64_t>(inspected->Identity.FileID[i]) << (8 * i);
  EXPECT_EQ(inode, static_cast<std::uint64_t>(st.st_ino));
  for (int i = 8; i < 16; ++i) EXPECT_EQ(inspected->Identity.FileID[i], 0);
  EXPECT_FALSE(inspected->Release.Recheck());

  // Renaming is not prevented by the open handles; the recheck notices it.
  stdfs::rename(dir.path() / "instances", dir.path() / "elsewhere");
  EXPECT_TRUE(Is(inspected->Release.Recheck(), ErrUnsafe));
  // Closing a second time has to be harmless.
  inspected->Release();
  inspected->Release();

  EXPECT_TRUE(Inspect("/"));
  EXPECT_EQ(json::Marshal(Identity{7, {1, 2}}),
            R"({"volume_serial":7,"file_id":[1,2,0,0,0,0,0,0,0,0,0,0,0,0,0,0]})");
}

TEST(Inspect, UnsafeAndMissingDirectories) {
  test::TempDir dir;
  stdfs::create_directories(dir.path() / "real" / "inner");
  stdfs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  dir.Write("file", "x");
  const std::string base = dir.path().string();
  // The entries fail at different steps: the extra slashes, the invalid byte, the relative path
  // and the ".." are refused as text, the links and the plain file only when the chain is opened.
  for (const std::string& p : {base + "/real/", base + "//real", base + "/link", base + "/link/inner", base + "/file",
                               base + "/real/\xff", std::string("real"), base + "/real/../real"}) {
    auto got = Inspect(p);
    ASSERT_FALSE(got) << p;
    EXPECT_TRUE(Is(got.error(), ErrUnsafe)) << p << ": " << got.error().Message();
  }
  auto missing = Inspect(base + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(Is(missing.error(), ErrUnsafe));
  EXPECT_TRUE(Is(missing.error(), fs::ErrNotFound));
}

}  // namespace
}  // namespace qb::desktop::nativedirectory
