// Atomic publication on a real file system, with links planted where the
// request's objects should be.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "gamehost/running/platform/adapter.h"
#include "gamehost/running/platform/adapter_internal.h"
#include "support/link_race.h"
#include "support/temp_dir.h"

namespace qb::gamehost::hostplatform {
namespace {

namespace stdfs = std::filesystem;

class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = stdfs::canonical(dir_.path()).string();
    root_ = base_ + "/root";
    stdfs::create_directories(root_ + "/staging");
    stdfs::create_directories(root_ + "/backups");
    staging_ = root_ + "/staging/archive.tmp";
    write(staging_, "archive bytes");
  }

  static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  runtime::PublishRequest request(const std::string& target, bool replace = false) {
    return runtime::PublishRequest{root_, staging_, target, replace, 13};
  }

  Error publish(const runtime::PublishRequest& r) { return adapter_->AtomicPublish(ctx_, r); }

  test::TempDir dir_;
  std::string base_, root_, staging_;
  Context ctx_;
  std::unique_ptr<runtime::NativeAdapter> adapter_ = CurrentForLocalDesktopWithConsoleHelper("", SystemClockInstance());
};

TEST_F(PublishTest, MovesTheStagingFileOntoItsTarget) {
  std::string target = root_ + "/backups/archive.zip";
  ASSERT_FALSE(publish(request(target)));
  EXPECT_EQ(read(target), "archive bytes");
  EXPECT_FALSE(stdfs::exists(staging_));
}

TEST_F(PublishTest, ReplacesAnExistingFileOnlyWhenAsked) {
  std::string target = root_ + "/backups/archive.zip";
  write(target, "old");
  EXPECT_TRUE(Is(publish(request(target)), ErrTargetUnsafe));
  EXPECT_EQ(read(target), "old");
  EXPECT_TRUE(stdfs::exists(staging_));

  ASSERT_FALSE(publish(request(target, true)));
  EXPECT_EQ(read(target), "archive bytes");

  write(staging_, "archive bytes");
  stdfs::create_directory(root_ + "/backups/folder");
  EXPECT_TRUE(Is(publish(request(root_ + "/backups/folder", true)), ErrTargetUnsafe));
  EXPECT_TRUE(stdfs::exists(staging_));
}

TEST_F(PublishTest, RefusesAStagingFileOfAnotherLength) {
  for (std::int64_t expected : {12, 14}) {
    auto r = request(root_ + "/backups/archive.zip");
    r.ExpectedBytes = expected;
    EXPECT_TRUE(Is(publish(r), ErrStagingInvalid)) << expected;
  }
  EXPECT_TRUE(stdfs::exists(staging_));
  EXPECT_FALSE(stdfs::exists(root_ + "/backups/archive.zip"));
}

TEST_F(PublishTest, RefusesLinksOnTheWay) {
  // The root itself a link, even one to a folder on the same volume.
  stdfs::create_directory_symlink(root_, base_ + "/linked-root");
  {
    runtime::PublishRequest r{base_ + "/linked-root", base_ + "/linked-root/staging/archive.tmp",
                              base_ + "/linked-root/backups/archive.zip", false, 13};
    EXPECT_TRUE(Is(publish(r), ErrRootUnsafe));
  }
  // A root reached through a linked parent folder.
  stdfs::create_directory_symlink(base_, base_ + "/via");
  {
    std::string root = base_ + "/via/root";
    runtime::PublishRequest r{root, root + "/staging/archive.tmp", root + "/backups/archive.zip", false, 13};
    EXPECT_TRUE(Is(publish(r), ErrRootChanged));
  }
  // A target folder that is a link, even into the root.
  stdfs::create_directory_symlink(root_ + "/backups", root_ + "/alias");
  EXPECT_TRUE(Is(publish(request(root_ + "/alias/archive.zip")), ErrParentUnsafe));
  // A missing target folder.
  EXPECT_TRUE(Is(publish(request(root_ + "/missing/archive.zip")), ErrParentUnsafe));
  // A staging name that is a link to the real file.
  stdfs::create_symlink(staging_, root_ + "/staging/link.tmp");
  auto r = request(root_ + "/backups/archive.zip");
  r.StagingPath = root_ + "/staging/link.tmp";
  EXPECT_TRUE(Is(publish(r), ErrStagingUnsafe));
  // A target that is a dangling link is not replaced.
  stdfs::create_symlink(base_ + "/elsewhere", root_ + "/backups/link.zip");
  EXPECT_TRUE(Is(publish(request(root_ + "/backups/link.zip", true)), ErrTargetUnsafe));

  EXPECT_TRUE(stdfs::exists(staging_));
  EXPECT_FALSE(stdfs::exists(base_ + "/elsewhere"));
}

// The game's account owns the folder above the staging folder and swaps
// the staging folder for a link to another account's folder that holds a
// file of the staging name and length, while files are published: every
// publication moves the service's own staging file or is refused, and the
// other folder stays as it was.
TEST_F(PublishTest, AStagingFolderSwappedForALinkMovesNothingOfAnother) {
  if (::geteuid() != 0) GTEST_SKIP() << "a second account needs root";
  const std::string owned = root_ + "/game";
  const std::string work = owned + "/work";
  stdfs::create_directories(work);
  ASSERT_EQ(::chown(owned.c_str(), 60001, 60001), 0);
  const std::string victim = base_ + "/victim";
  stdfs::create_directories(victim);
  write(victim + "/archive.tmp", "victim bytes!");
  ASSERT_EQ(::chown((victim + "/archive.tmp").c_str(), 60002, 60002), 0);
  ASSERT_EQ(::chown(victim.c_str(), 60002, 60002), 0);
  ASSERT_EQ(::chmod(base_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  const test::TreeState before = test::SnapshotTree(victim);

  // The test puts each staging file in place through held folders, so that
  // it never writes through the link itself.
  const int work_fd = ::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const int staging_fd = ::open((root_ + "/staging").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  ASSERT_GE(work_fd, 0);
  ASSERT_GE(staging_fd, 0);
  auto racer = test::LinkRacer::Start({.folder = work, .decoy = victim, .max_swaps = 4000, .pause_us = 1});
  ASSERT_TRUE(racer) << racer.error().Message();
  const std::string target = root_ + "/backups/archive.zip";
  int published = 0;
  for (int i = 0; i < 200; ++i) {
    // The staging file is written through a folder that is not swapped.
    std::error_code ec;
    stdfs::remove(target, ec);
    const std::string fresh = root_ + "/staging/fresh.tmp";
    write(fresh, "archive bytes");
    runtime::PublishRequest r{root_, work + "/archive.tmp", target, true, 13};
    ASSERT_EQ(::renameat(staging_fd, "fresh.tmp", work_fd, "archive.tmp"), 0);
    if (!publish(r)) {
      ++published;
      EXPECT_EQ(read(target), "archive bytes") << "answered success with another account's file";
    }
  }
  racer->Stop();
  ::close(work_fd);
  ::close(staging_fd);
  EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(victim)), "");
  RecordProperty("published", published);
}

TEST_F(PublishTest, RefusesRequestsOutsideTheRoot) {
  EXPECT_TRUE(publish(request(base_ + "/archive.zip")));
  EXPECT_FALSE(stdfs::exists(base_ + "/archive.zip"));
}

}  // namespace
}  // namespace qb::gamehost::hostplatform
