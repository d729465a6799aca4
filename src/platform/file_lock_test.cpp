#include "platform/file_lock.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace qb::platform {
namespace {

TEST(FileLock, ASecondHandleIsRefusedUntilTheFirstCloses) {
  test::TempDir dir;
  const std::string path = dir.File("journal.lock");
  auto first = LockFile(path);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->Held());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Same process, another open of the file: a process-owned record lock
  // would let this through.
  auto second = LockFile(path);
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrFileLocked)) << second.error().Message();

  // Moving the lock keeps it held.
  FileLock moved = std::move(*first);
  EXPECT_FALSE(LockFile(path));
  EXPECT_FALSE(moved.Close());
  EXPECT_FALSE(moved.Close());
  auto third = LockFile(path);
  ASSERT_TRUE(third) << third.error().Message();
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(FileLock, AnUnopenableFileIsNotReportedAsLocked) {
  test::TempDir dir;
  auto lock = LockFile(dir.File("missing/journal.lock"));
  ASSERT_FALSE(lock);
  EXPECT_FALSE(Is(lock.error(), ErrFileLocked));
}

}  // namespace
}  // namespace qb::platform
