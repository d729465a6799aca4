// Atomic publication on a real file system, with links planted where the
// request's objects should be.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "gamehost/running/platform/adapter.h"
#include "gamehost/running/platform/adapter_internal.h"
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
  std::unique_ptr<runtime::NativeAdapter> adapter_ = CurrentForLocalDesktopWithConsoleHelper("");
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

TEST_F(PublishTest, RefusesRequestsOutsideTheRoot) {
  EXPECT_TRUE(publish(request(base_ + "/archive.zip")));
  EXPECT_FALSE(stdfs::exists(base_ + "/archive.zip"));
}

}  // namespace
}  // namespace qb::gamehost::hostplatform
