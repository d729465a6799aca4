#include "gamehost/nodestate/node/local_directory_platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "gamehost/nodestate/command/errors.h"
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
  EXPECT_TRUE(managed->CanonicalizeStorageRoot(Background(), {"local-default", 2}));
  EXPECT_TRUE(Is(managed->CanonicalizeStorageRoot(Background(), {"local-default", 0}).error(), ErrUnsafeStorageRoot));
  EXPECT_TRUE(Is(managed->CanonicalizeStorageRoot(Background(), {"other", 2}).error(), ErrUnsafeStorageRoot));
}

TEST_F(DirectoryPlatformTest, ContainmentAndItsTwoRefusals) {
  for (const auto& platform : {local_, newManagedDirectoryPlatform(root_, canonical_.Identity)}) {
    EXPECT_FALSE(platform->VerifyContained(Background(), canonical_, root_));
    EXPECT_FALSE(platform->VerifyContained(Background(), canonical_, root_ + "/a/b/c"));  // not there yet
    EXPECT_FALSE(platform->VerifyContained(Background(), canonical_, root_ + "/..data"));
    EXPECT_EQ(platform->VerifyContained(Background(), canonical_, root_ + "/../x"), ErrPathEscape);
    // A relative target and a root argument of another path are escapes,
    // not an unsafe root.
    EXPECT_EQ(platform->VerifyContained(Background(), canonical_, "relative/path"), ErrPathEscape);
    EXPECT_EQ(platform->VerifyContained(Background(), CanonicalRoot{root_ + "x", canonical_.Identity}, root_ + "x/a"),
              ErrPathEscape);
  }
  stdfs::create_directory_symlink(dir_.path(), root_ + "/link");
  EXPECT_TRUE(Is(local_->VerifyContained(Background(), canonical_, root_ + "/link"), ErrUnsafeStorageRoot));
  EXPECT_TRUE(Is(local_->VerifyContained(Background(), canonical_, root_ + "/link/below"), ErrUnsafeStorageRoot));
}

TEST_F(DirectoryPlatformTest, ARecreatedOrLinkedRootIsRefused) {
  auto managed = newManagedDirectoryPlatform(root_, canonical_.Identity);
  stdfs::rename(root_, root_ + ".old");
  stdfs::create_directory(root_);
  EXPECT_TRUE(Is(local_->VerifyContained(Background(), canonical_, root_ + "/a"), ErrUnsafeStorageRoot));
  EXPECT_TRUE(Is(managed->VerifyContained(Background(), canonical_, root_ + "/a"), ErrUnsafeStorageRoot));
  // A managed root reached through a link is refused at every call.
  stdfs::remove(root_);
  stdfs::create_directory_symlink(root_ + ".old", root_);
  EXPECT_TRUE(Is(managed->CanonicalizeStorageRoot(Background(), {"local-default", 3}).error(), ErrUnsafeStorageRoot));
  EXPECT_TRUE(Is(managed->VerifyContained(Background(), canonical_, root_ + "/a"), ErrUnsafeStorageRoot));
}

// A directory deleted and made again is usually handed the inode number it
// had (ext4 gives the freed one straight back): it is another directory all
// the same, and a root recorded before must not recognise it.
TEST(DirectoryIdentityTest, ADirectoryMadeAgainAfterDeletionGetsANewIdentity) {
  // The tests' TMPDIR may be a tmpfs, which never hands an inode number out
  // again: the fault shows only on a disk file system.
  test::TempDir dir("/var/tmp");
  const stdfs::path path = dir.path() / "root";
  stdfs::create_directory(path);
  struct stat first {};
  ASSERT_EQ(::stat(path.c_str(), &first), 0);
  auto before = DirectoryIdentity(path.string());
  ASSERT_TRUE(before) << before.error().Message();
  bool reused = false;
  for (int attempt = 0; attempt < 50 && !reused; ++attempt) {
    stdfs::remove(path);
    stdfs::create_directory(path);
    struct stat again {};
    ASSERT_EQ(::stat(path.c_str(), &again), 0);
    reused = again.st_ino == first.st_ino && again.st_dev == first.st_dev;
  }
  if (!reused) GTEST_SKIP() << "the file system of /var/tmp never handed the inode number out again";
  auto after = DirectoryIdentity(path.string());
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_NE(*after, *before);
  EXPECT_FALSE(SameDirectoryIdentity(*before, *after));
  EXPECT_FALSE(OpenRecordedDirectory(path.string(), *before));
  EXPECT_TRUE(Is(newManagedDirectoryPlatform(path.string(), *before)
                     ->CanonicalizeStorageRoot(Background(), {"local-default", 2})
                     .error(),
                 ErrUnsafeStorageRoot));
  // The same directory keeps its identity, whoever asks.
  EXPECT_EQ(*DirectoryIdentity(path.string()), *after);
}

// Identities recorded before the incarnation was part of them (device and
// inode only) still name their directory, and only that one.
TEST(DirectoryIdentityTest, AnIdentityRecordedWithoutIncarnationStillNamesItsDirectory) {
  test::TempDir dir;
  const std::string root = (dir.path() / "root").string();
  stdfs::create_directory(root);
  auto current = DirectoryIdentity(root);
  ASSERT_TRUE(current);
  const std::string legacy = DirectoryIdentityText(*fs::Dir::Open(root)->Info());
  ASSERT_NE(legacy, *current) << "this file system reports an incarnation";
  EXPECT_EQ(current->rfind(legacy + "-", 0), 0u);
  struct Case {
    std::string recorded, current;
    bool same;
  };
  const std::vector<Case> cases = {
      {legacy, *current, true},
      {*current, *current, true},
      {*current, legacy, false},
      {legacy + "-g00000001", *current, false},
      {legacy.substr(0, legacy.size() - 1), *current, false},
      {"", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(SameDirectoryIdentity(c.recorded, c.current), c.same) << c.recorded;
  auto managed = newManagedDirectoryPlatform(root, legacy);
  auto canonical = managed->CanonicalizeStorageRoot(Background(), {"local-default", 2});
  ASSERT_TRUE(canonical) << canonical.error().Message();
  EXPECT_FALSE(managed->VerifyContained(Background(), *canonical, root + "/instances"));
  EXPECT_TRUE(OpenRecordedDirectory(root, legacy));
}

// The instance's folder of a layout over a recorded root, opened through
// the root's held handle: what is written through it lands in that folder
// even after the root was moved; a root replaced by another folder or by a
// link to another tree is refused, and that tree is not touched.
TEST_F(DirectoryPlatformTest, TheInstanceRootIsOpenedThroughTheRecordedRootOnly) {
  stdfs::create_directories(root_ + "/instance/save");
  auto layout = OpenDirectoryLayout(Background(), {"local-default", 1},
                                    newManagedDirectoryPlatform(root_, canonical_.Identity));
  ASSERT_TRUE(layout) << layout.error().Message();
  const DirectoryLayout direct = layout->WithDirectInstance(true);
  auto held = direct.OpenInstanceRoot(Background(), "inst-1");
  ASSERT_TRUE(held) << held.error().Message();
  stdfs::rename(root_, root_ + "-moved");
  ASSERT_FALSE(held->WriteFile(fs::RelPath::Parse("save/world.db").value(), "mine"));
  EXPECT_TRUE(stdfs::exists(root_ + "-moved/instance/save/world.db"));

  // Another folder at the root's path, then a link to another tree there.
  const std::string other = (dir_.path() / "other").string();
  stdfs::create_directories(other + "/instance/save");
  stdfs::rename(other, root_);
  EXPECT_TRUE(Is(direct.OpenInstanceRoot(Background(), "inst-1").error(), ErrUnsafeStorageRoot));
  stdfs::rename(root_, other);
  stdfs::create_directory_symlink(other, root_);
  EXPECT_TRUE(Is(direct.OpenInstanceRoot(Background(), "inst-1").error(), ErrUnsafeStorageRoot));
  stdfs::remove(root_);
  // A link below the root, in place of the instance's folder.
  stdfs::rename(root_ + "-moved", root_);
  stdfs::rename(root_ + "/instance", root_ + "/instance-aside");
  stdfs::create_directory_symlink(other + "/instance", root_ + "/instance");
  EXPECT_FALSE(direct.OpenInstanceRoot(Background(), "inst-1"));
  EXPECT_TRUE(stdfs::is_empty(other + "/instance/save"));
}

// A root held by its caller stays the directory worked in: another folder
// or a link put at its path later is never reached through the layout,
// and a link below the held root is still refused.
TEST_F(DirectoryPlatformTest, AHeldRootIsTheOneWorkedInWhateverItsPathNamesLater) {
  stdfs::create_directories(root_ + "/instance/save");
  auto held = OpenRecordedDirectory(root_, canonical_.Identity);
  ASSERT_TRUE(held) << held.error().Message();
  auto platform = newHeldDirectoryPlatform(root_, std::move(*held));
  ASSERT_TRUE(platform) << platform.error().Message();
  EXPECT_TRUE(Is((*platform)->CanonicalizeStorageRoot(Background(), {"other", 1}).error(), ErrUnsafeStorageRoot));
  auto layout = OpenDirectoryLayout(Background(), {"local-default", 1}, *platform);
  ASSERT_TRUE(layout) << layout.error().Message();
  const DirectoryLayout direct = layout->WithDirectInstance(true);

  // Another folder at the root's path: the layout still works in the root.
  const std::string other = (dir_.path() / "other").string();
  stdfs::create_directories(other + "/instance/save");
  stdfs::rename(root_, root_ + "-moved");
  stdfs::rename(other, root_);
  auto opened = direct.OpenInstanceRoot(Background(), "inst-1");
  ASSERT_TRUE(opened) << opened.error().Message();
  ASSERT_FALSE(opened->WriteFile(fs::RelPath::Parse("save/world.db").value(), "mine"));
  EXPECT_TRUE(stdfs::exists(root_ + "-moved/instance/save/world.db"));
  EXPECT_TRUE(stdfs::is_empty(root_ + "/instance/save"));
  // A link at the root's path, to that other tree.
  stdfs::rename(root_, other);
  stdfs::create_directory_symlink(other, root_);
  auto again = direct.OpenStorageRoot(Background(), "inst-1");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(stdfs::exists(root_ + "-moved/instance/save/world.db"));
  EXPECT_TRUE(again->Lstat(fs::RelPath::Parse("instance/save/world.db").value()));
  // A link below the held root, in place of the instance's folder.
  stdfs::rename(root_ + "-moved/instance", root_ + "-moved/instance-aside");
  stdfs::create_directory_symlink(other + "/instance", root_ + "-moved/instance");
  EXPECT_FALSE(direct.OpenInstanceRoot(Background(), "inst-1"));
  EXPECT_TRUE(Is(direct.VerifyManagedPath(Background(), root_ + "/instance/save"), ErrUnsafeStorageRoot));
  EXPECT_TRUE(stdfs::is_empty(other + "/instance/save"));

  EXPECT_TRUE(Is(newHeldDirectoryPlatform("relative/root", fs::Dir::Open("/").value()).error(), ErrUnsafeStorageRoot));
}

// Any folder of the root opened through the held root: the root itself, a
// folder below it, a missing one (the lookup's not-found, for the caller to
// judge), one outside the root, a link on the way and a root that is no
// longer the recorded one.
TEST_F(DirectoryPlatformTest, AManagedFolderIsOpenedThroughTheRecordedRootOnly) {
  stdfs::create_directories(root_ + "/retained/ds-1");
  auto layout = OpenDirectoryLayout(Background(), {"local-default", 1},
                                    newManagedDirectoryPlatform(root_, canonical_.Identity));
  ASSERT_TRUE(layout) << layout.error().Message();
  auto top = layout->OpenManagedDirectory(Background(), root_);
  ASSERT_TRUE(top) << top.error().Message();
  EXPECT_TRUE(fs::SameFile(*top->Info(), *fs::Dir::Open(root_)->Info()));
  auto below = layout->OpenManagedDirectory(Background(), root_ + "/retained/ds-1");
  ASSERT_TRUE(below) << below.error().Message();
  auto missing = layout->OpenManagedDirectory(Background(), root_ + "/retained/ds-2");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), fs::ErrNotFound) || As<fs::PathError>(missing.error()) != nullptr)
      << missing.error().Message();
  EXPECT_FALSE(Is(missing.error(), ErrUnsafeStorageRoot)) << "a missing folder is not an unsafe one";
  EXPECT_TRUE(Is(layout->OpenManagedDirectory(Background(), (dir_.path() / "other").string()).error(), ErrPathEscape));

  const std::string other = (dir_.path() / "other").string();
  stdfs::create_directories(other + "/ds-1");
  stdfs::create_directory_symlink(other, root_ + "/linked");
  EXPECT_TRUE(Is(layout->OpenManagedDirectory(Background(), root_ + "/linked/ds-1").error(), ErrUnsafeStorageRoot));
  stdfs::rename(root_, root_ + "-moved");
  stdfs::create_directory_symlink(root_ + "-moved", root_);
  EXPECT_TRUE(Is(layout->OpenManagedDirectory(Background(), root_ + "/retained").error(), ErrUnsafeStorageRoot))
      << "the root reached through a link is not the recorded one";
}

// A folder below a link is never reached, made or opened through it; what
// is missing is made below the handle of its parent, and a plain folder is
// the one opened whatever its path names afterwards.
TEST(DirectoryIdentityTest, APlainDirectoryIsReachedWithoutALinkAndMadeBelowItsParent) {
  test::TempDir dir;
  const stdfs::path real = dir.path() / "real";
  stdfs::create_directories(real / "kept");
  stdfs::create_directory_symlink(real, dir.path() / "link");
  struct Case {
    std::string path;
    bool create;
    bool opened;
    bool notFound;
  };
  const std::vector<Case> cases = {
      {(real / "kept").string(), false, true, false},
      {(real / "made/below").string(), false, false, true},
      {(real / "made/below").string(), true, true, false},
      {(dir.path() / "link/kept").string(), false, false, false},
      {(dir.path() / "link/new").string(), true, false, false},
      {(dir.path() / "link").string(), false, false, false},
      {"relative/path", true, false, false},
      {(real / "../real/kept").string(), false, false, false},
  };
  for (const Case& c : cases) {
    auto opened = OpenPlainDirectory(c.path, c.create);
    EXPECT_EQ(static_cast<bool>(opened), c.opened) << c.path;
    if (opened) continue;
    EXPECT_EQ(Is(opened.error(), fs::ErrNotFound), c.notFound) << c.path << ": " << opened.error().Message();
    if (!c.notFound) EXPECT_TRUE(Is(opened.error(), ErrUnsafeStorageRoot)) << c.path;
  }
  EXPECT_FALSE(stdfs::exists(real / "new")) << "nothing is made through a link";
  struct stat made {};
  ASSERT_EQ(::stat((real / "made/below").c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 07777, 0700u);
  auto held = OpenPlainDirectory((real / "kept").string());
  ASSERT_TRUE(held);
  const std::string identity = *DirectoryIdentityOf(*held);
  stdfs::rename(real / "kept", real / "moved");
  stdfs::create_directory(real / "kept");
  EXPECT_EQ(*DirectoryIdentityOf(*held), identity) << "the handle stays with the folder it opened";
  EXPECT_NE(*DirectoryIdentity((real / "kept").string()), identity);
}

// A recorded root behind a link for a moment (a user's swap in progress) is
// opened once the link is gone; one that stays behind it is refused.
TEST(DirectoryIdentityTest, ASettledOpenWaitsOutASwapButNotALinkThatStays) {
  test::TempDir dir;
  const stdfs::path parent = dir.path() / "home";
  stdfs::create_directories(parent / "root");
  stdfs::create_directories(dir.path() / "decoy/root");
  const std::string root = (parent / "root").string();
  const std::string identity = *DirectoryIdentity(root);
  stdfs::rename(parent, dir.path() / "home.away");
  stdfs::create_directory_symlink(dir.path() / "decoy", parent);
  int waits = 0;
  auto refused = OpenRecordedDirectorySettled(root, identity, [&](int) { ++waits; });
  ASSERT_FALSE(refused) << "a link that stays is never followed";
  EXPECT_TRUE(Is(refused.error(), ErrUnsafeStorageRoot)) << refused.error().Message();
  EXPECT_GT(waits, 0) << "refused without trying again";
  // The swap ends while the open waits after its first refused attempt.
  std::vector<int> failed;
  auto opened = OpenRecordedDirectorySettled(root, identity, [&](int attempt) {
    failed.push_back(attempt);
    if (attempt != 1) return;
    stdfs::remove(parent);
    stdfs::rename(dir.path() / "home.away", parent);
  });
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(failed, std::vector<int>{1}) << "the open did not wait out the swap at its first attempt";
  EXPECT_EQ(*DirectoryIdentityOf(*opened), identity);
  // The service's own wait, with nothing left to wait for.
  EXPECT_TRUE(OpenRecordedDirectorySettled(root, identity));
}

}  // namespace
}  // namespace qb::gamehost
