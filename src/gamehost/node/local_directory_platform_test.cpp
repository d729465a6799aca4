/*
 * Checks the local directory platform side by side with the managed one, on a real folder in a
 * temporary directory. The fixture lets the local platform create the root and keeps the canonical
 * root it returns; the tests build the managed platform from that same path and identity. An Error
 * expected to be false means the path was accepted. Some tests change the folder on disk between
 * calls, so the order of their steps matters.
 */
#include "gamehost/node/local_directory_platform.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "gamehost/command/errors.h"
#include "support/temp_dir.h"

namespace qb::gamehost {
namespace {

namespace stdfs = std::filesystem;

class DirectoryPlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = (dir_.path() / "root").string();
    auto p = newLocalDirectoryPlatform(root_);
    ASSERT_TRUE(p) << p.error().Message();
    local_ = *p;
    canonical_ = *local_->CanonicalizeStorageRoot(Background(), {"local-default", 1});
  }
  test::TempDir dir_;
  std::string root_;
  std::shared_ptr<DirectoryPlatform> local_;
  CanonicalRoot canonical_;
};

TEST_F(DirectoryPlatformTest, CanonicalisingAcceptsOnlyItsCandidate) {
  EXPECT_EQ(canonical_.Path, root_);
  EXPECT_EQ(canonical_.Identity, *DirectoryIdentity(root_));
  EXPECT_TRUE(Is(local_->CanonicalizeStorageRoot(Background(), {"local-default", 2}).error(), ErrUnsafeStorageRoot));
  auto managed = newManagedDirectoryPlatform(root_, canonical_.Identity);
  // The managed platform takes a later revision that the local one refuses, but still not revision
  // 0 or another ID.
  EXPECT_TRUE(managed->CanonicalizeStorageRoot(Background(), {"local-default", 2}));
  EXPECT_TRUE(Is(managed->CanonicalizeStorageRoot(Background(), {"local-default", 0}).error(), ErrUnsafeStorageRoot));
  EXPECT_TRUE(Is(managed->CanonicalizeStorageRoot(Background(), {"other", 2}).error(), ErrUnsafeStorageRoot));
}

TEST_F(DirectoryPlatformTest, ContainmentAndItsTwoRefusals) {
  for (const auto& platform : {local_, newManagedDirectoryPlatform(root_, canonical_.Identity)}) {
    EXPECT_FALSE(platform->VerifyContained(Background(), canonical_, root_));
    EXPECT_FALSE(platform->VerifyContained(Background(), canonical_, root_ + "/a/b/c"));  // not there yet
    // Here ..data is an ordinary name that merely starts with two dots; a plain search for two
    // dots would refuse it wrongly.
    EXPECT_FALSE(platform->VerifyContained(Background(), canonical_, root_ + "/..data"));
    EXPECT_EQ(platform->VerifyContained(Background(), canonical_, root_ + "/../x"), ErrPathEscape);
    // A relative target and a root argument of another path are escapes,
    // not an unsafe root.
    EXPECT_EQ(platform->VerifyContained(Background(), canonical_, "relative/path"), ErrPathEscape);
    EXPECT_EQ(platform->VerifyContained(Background(), CanonicalRoot{root_ + "x", canonical_.Identity}, root_ + "x/a"),
              ErrPathEscape);
  }
  // The link leads to the root's own parent. Both the link itself and a path beneath it must be
  // refused, the second without looking up what lies behind the link.
  stdfs::create_directory_symlink(dir_.path(), root_ + "/link");
  EXPECT_TRUE(Is(local_->VerifyContained(Background(), canonical_, root_ + "/link"), ErrUnsafeStorageRoot));
  EXPECT_TRUE(Is(local_->VerifyContained(Background(), canonical_, root_ + "/link/below"), ErrUnsafeStorageRoot));
}

TEST_F(DirectoryPlatformTest, ARecreatedOrLinkedRootIsRefused) {
  auto managed = newManagedDirectoryPlatform(root_, canonical_.Identity);
  // Renaming keeps the old folder alive, so the new one cannot be given its inode number and must
  // have another identity.
  stdfs::rename(root_, root_ + ".old");
  stdfs::create_directory(root_);
  EXPECT_TRUE(Is(local_->VerifyContained(Background(), canonical_, root_ + "/a"), ErrUnsafeStorageRoot));
  EXPECT_TRUE(Is(managed->VerifyContained(Background(), canonical_, root_ + "/a"), ErrUnsafeStorageRoot));
  // A managed root reached through a link is refused at every call.
  stdfs::remove(root_);
  // The link leads to the original folder, whose identity still matches, so the refusals below
  // have to come from the link.
  stdfs::create_directory_symlink(root_ + ".old", root_);
  EXPECT_TRUE(Is(managed->CanonicalizeStorageRoot(Background(), {"local-default", 3}).error(), ErrUnsafeStorageRoot));
  EXPECT_TRUE(Is(managed->VerifyContained(Background(), canonical_, root_ + "/a"), ErrUnsafeStorageRoot));
}

}  // namespace
}  // namespace qb::gamehost
