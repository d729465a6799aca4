#include "platform/file_lock.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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

// The folder's own lock: a second is refused naming the holder (this
// process, as /proc/locks names it), however the folder's files change, and
// a link in the folder's place is not followed.
TEST(FileLock, AFolderLockNamesItsHolderAndOutlivesItsFiles) {
  test::TempDir dir;
  const std::string folder = dir.File("root");
  std::filesystem::create_directory(folder);
  std::filesystem::create_directory_symlink(folder, dir.File("link"));
  auto first = LockFolder(folder);
  ASSERT_TRUE(first) << first.error().Message();
  std::ofstream(folder + "/service.lock") << "1\n";
  std::filesystem::remove(folder + "/service.lock");
  auto second = LockFolder(folder);
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrFileLocked)) << second.error().Message();
  const LockHolder* holder = As<LockHolder>(second.error());
  ASSERT_NE(holder, nullptr) << second.error().Message();
  EXPECT_EQ(holder->pid, ::getpid());
  auto linked = LockFolder(dir.File("link"));
  ASSERT_FALSE(linked);
  EXPECT_FALSE(Is(linked.error(), ErrFileLocked)) << linked.error().Message();
  EXPECT_FALSE(first->Close());
  auto third = LockFolder(folder);
  EXPECT_TRUE(third) << third.error().Message();
}

TEST(FileLock, AnUnopenableFileIsNotReportedAsLocked) {
  test::TempDir dir;
  auto lock = LockFile(dir.File("missing/journal.lock"));
  ASSERT_FALSE(lock);
  EXPECT_FALSE(Is(lock.error(), ErrFileLocked));
}

}  // namespace
}  // namespace qb::platform
