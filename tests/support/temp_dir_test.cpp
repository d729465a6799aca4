/*
 * Checks that removal copes with a read-only subfolder and that moves hand over ownership.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace qb::test {
namespace {

TEST(TempDirTest, RemovedWithContentsEvenWhenReadOnly) {
  std::filesystem::path kept;
  {
    TempDir dir;
    kept = dir.path();
    ASSERT_TRUE(std::filesystem::is_directory(kept));
    auto file = dir.Write("a/b/c.txt", "hello");
    EXPECT_EQ(file, kept / "a/b/c.txt");
    EXPECT_EQ(std::filesystem::file_size(file), 5u);
    // Without write permission on a, its entry b cannot be unlinked until remove() restores the
    // owner's bits.
    std::filesystem::permissions(kept / "a", std::filesystem::perms::owner_read |
                                                 std::filesystem::perms::owner_exec);
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(TempDirTest, MovedFromDoesNotRemove) {
  TempDir a;
  auto path = a.path();
  TempDir b(std::move(a));
  EXPECT_TRUE(a.path().empty());
  EXPECT_EQ(b.path(), path);
  EXPECT_TRUE(std::filesystem::exists(path));
  TempDir c;
  auto other = c.path();
  // Assignment must first delete the folder c already owns, then take over b's, which has to
  // survive.
  c = std::move(b);
  EXPECT_FALSE(std::filesystem::exists(other));
  EXPECT_TRUE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace qb::test
