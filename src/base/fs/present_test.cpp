/*
 * Checks the lookup in a temporary directory that holds a regular file and a link whose target
 * does not exist; the directory itself must count as present too.
 */
#include "base/fs/present.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace qb::fs {
namespace {

TEST(Present, OnlyAMissingNameIsAbsentAndALinkIsNotFollowed) {
  qb::test::TempDir dir;
  const std::string file = dir.Write("file", "x").string();
  ASSERT_EQ(::symlink(dir.File("nowhere").c_str(), dir.File("dangling").c_str()), 0);

  EXPECT_EQ(Present(file), true);
  EXPECT_EQ(Present(dir.path().string()), true);
  EXPECT_EQ(Present(dir.File("dangling")), true);
  EXPECT_EQ(Present(dir.File("missing")), false);
}

}  // namespace
}  // namespace qb::fs
