// Loop devices made and checked with util-linux's own losetup, mount and
// mkfs.ext4 as the independent peers; these need root and the loop control
// device, and say so when they cannot run.
#include "platform/loop_device.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/fs/fs.h"
#include "support/mount_namespace.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::platform {
namespace {

namespace stdfs = std::filesystem;

bool loopsUsable() { return geteuid() == 0 && stdfs::exists("/dev/loop-control"); }

// The devices losetup reports for the image, one a line.
std::string attachedTo(const std::string& image) {
  return test::RunCommand("losetup -j '" + image + "' -O NAME --noheadings").second;
}

class LoopDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = (dir_.path() / "disk.img").string();
    std::ofstream(image_, std::ios::binary) << std::string(4 << 20, '\0');
  }
  void TearDown() override {
    // Whatever a failed check left attached.
    if (loopsUsable()) {
      if (!mountPoint_.empty()) (void)test::RunCommand("umount '" + mountPoint_ + "'");
      for (const std::string& device : devices_) (void)test::RunCommand("losetup -d " + device + " 2>/dev/null");
    }
  }
  std::string attach() {
    auto [rc, out] = test::RunCommand("losetup -f --show '" + image_ + "'");
    EXPECT_EQ(rc, 0) << out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    devices_.push_back(out);
    return out;
  }

  test::TempDir dir_;
  std::string image_;
  std::string mountPoint_;
  std::vector<std::string> devices_;  // attached by this test
};

TEST_F(LoopDeviceTest, AnImageWithoutADeviceHasNothingToDetach) {
  EXPECT_FALSE(DetachLoopImage(Background(), image_));
  EXPECT_TRUE(Is(DetachLoopImage(Background(), image_ + ".gone"), fs::ErrNotFound));
  stdfs::create_symlink(image_, image_ + ".link");
  EXPECT_TRUE(Is(DetachLoopImage(Background(), image_ + ".link"), fs::ErrNotRegular));
}

// Named in a held folder: the image is the one found there, a link there is
// not followed, and the label is only for messages.
TEST_F(LoopDeviceTest, AnImageNamedInAHeldFolderIsFoundThere) {
  fs::Dir held = *fs::Dir::Open(dir_.path().string());
  EXPECT_FALSE(DetachLoopImageAt(Background(), held.fd(), "disk.img", "label"));
  EXPECT_TRUE(Is(DetachLoopImageAt(Background(), held.fd(), "gone.img", "label"), fs::ErrNotFound));
  stdfs::create_symlink(image_, dir_.path() / "link.img");
  EXPECT_TRUE(Is(DetachLoopImageAt(Background(), held.fd(), "link.img", "label"), fs::ErrNotRegular));
  EXPECT_FALSE(*IsMountRootAt(held.fd(), "disk.img", "label"));
  if (!loopsUsable()) GTEST_SKIP() << "attaching loop devices needs root and /dev/loop-control";
  ASSERT_FALSE(attach().empty());
  ASSERT_NE(attachedTo(image_), "");
  EXPECT_FALSE(DetachLoopImageAt(Background(), held.fd(), "disk.img", "label"));
  EXPECT_EQ(attachedTo(image_), "");
}

TEST_F(LoopDeviceTest, EveryDeviceOfTheImageIsDetached) {
  if (!loopsUsable()) GTEST_SKIP() << "attaching loop devices needs root and /dev/loop-control";
  const std::string first = attach();
  const std::string second = attach();
  ASSERT_FALSE(first.empty() || second.empty());
  ASSERT_NE(attachedTo(image_), "");
  // An image of the same name elsewhere is another file: its device stays.
  test::TempDir other;
  const std::string twin = (other.path() / "disk.img").string();
  std::ofstream(twin, std::ios::binary) << std::string(1 << 20, '\0');
  auto [rc, twinDevice] = test::RunCommand("losetup -f --show '" + twin + "'");
  ASSERT_EQ(rc, 0) << twinDevice;

  EXPECT_FALSE(DetachLoopImage(Background(), image_));
  EXPECT_EQ(attachedTo(image_), "");
  EXPECT_NE(attachedTo(twin), "");
  (void)test::RunCommand("losetup -d " + twinDevice);
}

TEST_F(LoopDeviceTest, AMountedImageKeepsItsDevices) {
  if (!loopsUsable()) GTEST_SKIP() << "attaching loop devices needs root and /dev/loop-control";
  // Mounted where no other test sees it: a namespace another test made while
  // the image is mounted here would keep a copy of the mount, and the
  // device busy after the umount.
  ASSERT_EQ(test::EnterNewMountNamespace(), "");
  auto [made, out] = test::RunCommand("mkfs.ext4 -q -F '" + image_ + "'");
  ASSERT_EQ(made, 0) << out;
  const std::string device = attach();
  mountPoint_ = (dir_.path() / "mnt").string();
  stdfs::create_directories(mountPoint_);
  auto [mounted, mountOut] = test::RunCommand("mount " + device + " '" + mountPoint_ + "'");
  ASSERT_EQ(mounted, 0) << mountOut;

  Error refused = DetachLoopImage(Background(), image_);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused.Message().find("mounted"), std::string::npos) << refused.Message();
  EXPECT_NE(attachedTo(image_), "");
  EXPECT_TRUE(*IsMountRoot(mountPoint_));

  ASSERT_EQ(test::RunCommand("umount '" + mountPoint_ + "'").first, 0);
  mountPoint_.clear();
  EXPECT_FALSE(DetachLoopImage(Background(), image_));
  EXPECT_EQ(attachedTo(image_), "");
}

// A process that may open no loop device (as under the unit's device
// policy; here an unprivileged user) still tells its image's devices by the
// backing file's name: it refuses to call its own image free, and lets an
// image no device backs go.
TEST_F(LoopDeviceTest, WithoutAccessToTheDevicesOnlyTheImagesOwnAreAnError) {
  if (!loopsUsable()) GTEST_SKIP() << "attaching loop devices needs root and /dev/loop-control";
  const std::string device = attach();
  ASSERT_FALSE(device.empty());
  const std::string free = (dir_.path() / "free.img").string();
  std::ofstream(free, std::ios::binary) << "not attached";
  stdfs::permissions(dir_.path(), stdfs::perms::others_read | stdfs::perms::others_exec, stdfs::perm_options::add);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(10);
    }
    Error own = DetachLoopImage(Background(), image_);
    if (!own || own.Message().find(device) == std::string::npos) ::_exit(11);
    if (DetachLoopImage(Background(), free)) ::_exit(12);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no drop, 11: its own image passed, 12: a free image refused";
  EXPECT_NE(attachedTo(image_), "") << "nothing was detached";
}

TEST(MountRootTest, OnlyTheRootOfAMountIsOne) {
  test::TempDir dir;
  const std::string plain = (dir.path() / "plain").string();
  stdfs::create_directories(plain);
  EXPECT_FALSE(*IsMountRoot(plain));
  EXPECT_TRUE(*IsMountRoot("/"));
  stdfs::create_directory_symlink("/", dir.path() / "to-root");
  EXPECT_FALSE(*IsMountRoot((dir.path() / "to-root").string())) << "a link is not followed";
  EXPECT_TRUE(Is(IsMountRoot(plain + "/gone").error(), fs::ErrNotFound));
  fs::Dir held = *fs::Dir::Open(dir.path().string());
  EXPECT_FALSE(*IsMountRootAt(held.fd(), "plain", "plain"));
  EXPECT_FALSE(*IsMountRootAt(held.fd(), "to-root", "to-root")) << "a link is not followed";
  EXPECT_TRUE(Is(IsMountRootAt(held.fd(), "gone", "gone").error(), fs::ErrNotFound));
  if (geteuid() != 0) GTEST_SKIP() << "a bind mount needs root";
  ASSERT_EQ(test::EnterNewMountNamespace(), "");
  const std::string bound = (dir.path() / "bound").string();
  stdfs::create_directories(bound);
  ASSERT_EQ(test::RunCommand("mount --bind '" + plain + "' '" + bound + "'").first, 0);
  EXPECT_TRUE(*IsMountRoot(bound));
  EXPECT_EQ(test::RunCommand("umount '" + bound + "'").first, 0);
}

}  // namespace
}  // namespace qb::platform
