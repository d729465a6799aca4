#include "platform/instance_root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/creation_racer.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::platform {
namespace {

namespace stdfs = std::filesystem;

class InstanceRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    parent_ = stdfs::canonical(dir_.path()).string() + "/parent";
    stdfs::create_directory(parent_);
    auto chain = OpenDirectoryChain(parent_);
    ASSERT_TRUE(chain) << chain.error().Message();
    chain_ = std::move(*chain);
  }
  // getfacl's own view of an entry list, without the comment lines.
  std::string acl(const std::string& name, bool defaults) {
    auto [rc, out] = test::RunCommand("getfacl -cpn " + std::string(defaults ? "-d " : "") + parent_ + "/" + name);
    EXPECT_EQ(rc, 0) << out;
    return out;
  }

  test::TempDir dir_;
  std::string parent_;
  DirectoryChain chain_;
};

TEST_F(InstanceRootTest, ManagedModRootsLetTheUsersGroupListTheRootOnly) {
  ASSERT_TRUE(CreateInstanceDirectory(chain_, "managed", InstanceRootAccess::ManagedMods));
  const std::string access = acl("managed", false);
  EXPECT_NE(access.find("group:100:r-x"), std::string::npos) << access;
  EXPECT_NE(access.find("other::---"), std::string::npos) << access;
  // Nothing of the users' group is inherited below the root.
  const std::string defaults = acl("managed", true);
  EXPECT_EQ(defaults.find("group:100"), std::string::npos) << defaults;
  EXPECT_NE(defaults.find("other::---"), std::string::npos) << defaults;
}

TEST_F(InstanceRootTest, UnrestrictedRootsHandTheUsersGroupFullAccessDown) {
  ASSERT_TRUE(CreateInstanceDirectory(chain_, "open", InstanceRootAccess::Unrestricted));
  EXPECT_NE(acl("open", false).find("group:100:rwx"), std::string::npos);
  EXPECT_NE(acl("open", true).find("group:100:rwx"), std::string::npos);
  // What is made below inherits it.
  stdfs::create_directory(parent_ + "/open/save");
  EXPECT_NE(acl("open/save", false).find("group:100:rwx"), std::string::npos);
}

TEST_F(InstanceRootTest, TheMarkerIsExclusiveAndPublicationNeverReplaces) {
  auto staging = CreateInstanceDirectory(chain_, "staging", InstanceRootAccess::Unrestricted);
  ASSERT_TRUE(staging) << staging.error().Message();
  ASSERT_FALSE(CreateDurableFile(*staging, "marker", "{}"));
  EXPECT_EQ(CreateDurableFile(*staging, "marker", "{}"), ErrInstanceRootExists);
  struct stat st {};
  ASSERT_EQ(::stat((parent_ + "/staging/marker").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadSmallFile(*staging, "marker", 2049).value(), "{}");
  EXPECT_EQ(ReadSmallFile(*staging, "marker", 1).value(), "{");

  stdfs::create_directory(parent_ + "/root");
  EXPECT_EQ(RenameNoReplace(chain_, "staging", "root"), ErrInstanceRootExists);
  EXPECT_TRUE(stdfs::exists(parent_ + "/staging/marker")) << "both stay as they were";
  stdfs::remove(parent_ + "/root");
  ASSERT_FALSE(RenameNoReplace(chain_, "staging", "root"));
  EXPECT_TRUE(ChildExists(chain_, "root").value());
  EXPECT_FALSE(ChildExists(chain_, "staging").value());

  // A link is never read through, and names cannot climb.
  stdfs::create_symlink(parent_ + "/root/marker", parent_ + "/root/link");
  auto root = OpenInstanceDirectory(chain_, "root");
  ASSERT_TRUE(root) << root.error().Message();
  EXPECT_FALSE(ReadSmallFile(*root, "link", 2049));
  // Nor is a link opened as the directory itself.
  stdfs::create_directory_symlink(parent_ + "/root", parent_ + "/root-link");
  EXPECT_FALSE(OpenInstanceDirectory(chain_, "root-link"));
  EXPECT_EQ(ProbeWritable(chain_, ".."), ErrInstanceRootName);
  ASSERT_FALSE(ProbeWritable(chain_, ".quillbrook-probe-x"));
  EXPECT_FALSE(ChildExists(chain_, ".quillbrook-probe-x").value());
}

TEST_F(InstanceRootTest, AParentMovedWhileHeldRefusesEveryChange) {
  stdfs::rename(parent_, parent_ + "-moved");
  stdfs::create_directory(parent_);
  auto made = CreateInstanceDirectory(chain_, "x", InstanceRootAccess::Unrestricted);
  ASSERT_FALSE(made);
  EXPECT_TRUE(Is(made.error(), ErrDirectoryChanged));
  EXPECT_FALSE(stdfs::exists(parent_ + "/x"));
  EXPECT_FALSE(stdfs::exists(parent_ + "-moved/x"));
}

// The parent belongs to another account, which puts a folder of its own in
// place of each new directory as soon as it appears: what comes back is
// either a refusal or a handle on the directory this process made (owned by
// it, holding the marker written through the handle), never the other
// account's folder.
TEST_F(InstanceRootTest, AFolderPutInPlaceOfTheNewDirectoryIsNeverHandedBack) {
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chown(parent_.c_str(), 60001, 60001), 0);
  auto racer = test::CreationRacer::Start({.folder = parent_, .prefix = "root-", .max_swaps = 400});
  ASSERT_TRUE(racer) << racer.error().Message();
  std::size_t refused = 0;
  for (int i = 0; i < 200; ++i) {
    const std::string name = "root-" + std::to_string(i);
    auto made = CreateInstanceDirectory(chain_, name, InstanceRootAccess::Unrestricted);
    if (!made) {
      EXPECT_TRUE(Is(made.error(), ErrInstanceRootSubstituted)) << made.error().Message();
      ++refused;
      continue;
    }
    struct stat st {};
    ASSERT_EQ(::fstat(made->fd(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << name << ": the handle is another account's folder";
    ASSERT_FALSE(CreateDurableFile(*made, "marker", "{}"));
    EXPECT_EQ(ReadSmallFile(*made, "marker", 16).value(), "{}");
  }
  const std::size_t swaps = racer->Stop();
  EXPECT_GT(swaps, 0u) << "the racer never acted";
  EXPECT_LE(refused, swaps) << "only a replaced directory is refused";
  // Not one of the account's folders got the marker.
  for (const auto& e : stdfs::directory_iterator(parent_)) {
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    if (st.st_uid == 60001) EXPECT_FALSE(stdfs::exists(e.path() / "marker")) << e.path();
  }
}

}  // namespace
}  // namespace qb::platform
