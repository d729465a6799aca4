// The shared Workshop workspace's volume check: the table of cases over
// mount-table text, and the real check on a loop-mounted ext4 volume that
// the test makes in a private mount namespace of a child test process.
#include "gamehost/deploy/toolworkspace/workshop_volume.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/fs/fs.h"

#include "gamehost/adapter/distribution/tool_errors.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::gamehost::toolworkspace {
namespace {

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// The third field is the device, the fourth the root within its file system, the fifth the mount
// point. Device 8:17 is listed twice, whole at /mnt/games and as its folder /sub at /mnt/bound, so
// a lookup by device alone could not tell them apart. The C++ text \\040 puts \040 in the table,
// the octal escape that mountinfo uses for a space.
constexpr std::string_view kMounts =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "30 22 8:17 / /mnt/games rw,relatime shared:2 - ext4 /dev/sdb1 rw\n"
    "31 22 8:33 / /mnt/usb rw,nosuid - ext4 /dev/sdc1 rw\n"
    "32 22 0:50 / /mnt/ram rw - tmpfs tmpfs rw,size=1048576k\n"
    "33 22 0:51 / /mnt/share rw - nfs4 server:/export rw\n"
    "34 22 8:17 /sub /mnt/bound rw - ext4 /dev/sdb1 rw\n"
    "35 22 8:49 / /mnt/ro ro,relatime - ext4 /dev/sdd1 ro\n"
    "36 22 8:65 / /mnt/with\\040space rw - xfs /dev/sde1 rw\n"
    "37 22 8:81 / /mnt/stick rw - vfat /dev/sdf1 rw\n";

TEST(WorkshopVolume, TheFolderAtTheRootOfAFixedVolumeOfItsOwn) {
  // The defaults describe an acceptable volume: 16 GiB with 10 GiB available, on 8:17, apart from
  // a storage root on 8:1. A case states just what it changes, and expects a refusal unless it
  // sets ok.
  struct Case {
    std::string name;
    std::string dir;
    std::string device = "8:17";
    std::string root = "8:1";
    bool removable = false;
    std::uint64_t total = 16 * kGiB;
    std::uint64_t available = 10 * kGiB;
    std::uint64_t required = 1 * kGiB;
    bool ok = false;
  };
  const Case cases[] = {
      {.name = "the folder at a volume's root", .dir = "/mnt/games/MOD_WORKSHOP", .ok = true},
      {.name = "in another letter case", .dir = "/mnt/games/mod_workshop", .ok = true},
      {.name = "at the system volume's root", .dir = "/MOD_WORKSHOP", .device = "8:1", .root = "8:17", .ok = true},
      {.name = "below a mount point with a space", .dir = "/mnt/with space/MOD_WORKSHOP", .device = "8:65",
       .ok = true},
      {.name = "a folder below it", .dir = "/mnt/games/MOD_WORKSHOP/sub"},
      {.name = "with a trailing slash", .dir = "/mnt/games/MOD_WORKSHOP/"},
      {.name = "with a doubled slash", .dir = "/mnt/games//MOD_WORKSHOP"},
      {.name = "another folder name", .dir = "/mnt/games/WORKSHOP"},
      {.name = "a relative path", .dir = "mnt/games/MOD_WORKSHOP"},
      {.name = "the storage root's volume", .dir = "/mnt/games/MOD_WORKSHOP", .root = "8:17"},
      {.name = "a bind mount of a folder of a volume", .dir = "/mnt/bound/MOD_WORKSHOP"},
      {.name = "removable media", .dir = "/mnt/usb/MOD_WORKSHOP", .device = "8:33", .removable = true},
      {.name = "a RAM volume", .dir = "/mnt/ram/MOD_WORKSHOP", .device = "0:50"},
      {.name = "a network share", .dir = "/mnt/share/MOD_WORKSHOP", .device = "0:51"},
      {.name = "a read-only volume", .dir = "/mnt/ro/MOD_WORKSHOP", .device = "8:49"},
      {.name = "a FAT volume", .dir = "/mnt/stick/MOD_WORKSHOP", .device = "8:81"},
      {.name = "a volume not in the table", .dir = "/mnt/games/MOD_WORKSHOP", .device = "8:97"},
      {.name = "a 64 GiB volume for 32 GiB", .dir = "/mnt/games/MOD_WORKSHOP", .total = 64 * kGiB,
       .available = 60 * kGiB},
      {.name = "a volume of no size", .dir = "/mnt/games/MOD_WORKSHOP", .total = 0},
      {.name = "too little free space", .dir = "/mnt/games/MOD_WORKSHOP", .available = kGiB - 1},
      {.name = "a full volume when nothing is required", .dir = "/mnt/games/MOD_WORKSHOP", .available = 0,
       .required = 0, .ok = true},
  };
  for (const Case& c : cases) {
    WorkshopVolumeFacts facts{.mountinfo = std::string(kMounts),
                              .workspaceVolume = c.device,
                              .rootVolume = c.root,
                              .removable = c.removable,
                              .space = fs::SpaceInfo{.total = c.total, .free = c.available, .available = c.available}};
    // With a 32 GiB maximum the default 16 GiB volume fits and the 64 GiB one does not. The case
    // with kGiB - 1 available is one byte short of the default requirement.
    Error err = checkWorkshopVolumeFacts(c.dir, facts, 32 * kGiB, c.required);
    if (c.ok) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      // The sentinel is compared but not the message, so a new case should break just the rule it
      // is named for.
      EXPECT_TRUE(err && Is(err, tools::ErrToolsUnavailable)) << c.name;
    }
  }

  // An unreadable workspace volume is returned as it is; an unreadable root
  // volume or free space refuses the workspace.
  const Error unreadable = Error::New("stat failed");
  // One set of facts is reused: each step restores the fact broken before and breaks the next.
  // Without the restoring, the earlier failure would be reported first and the later rule would
  // not be reached.
  WorkshopVolumeFacts facts{.mountinfo = std::string(kMounts),
                            .workspaceVolume = Fail(unreadable),
                            .rootVolume = std::string("8:1"),
                            .space = fs::SpaceInfo{.total = kGiB, .free = kGiB, .available = kGiB}};
  EXPECT_EQ(checkWorkshopVolumeFacts("/mnt/games/MOD_WORKSHOP", facts, 32 * kGiB, 0).Message(), "stat failed");
  facts.workspaceVolume = std::string("8:17");
  facts.rootVolume = Fail(unreadable);
  EXPECT_TRUE(Is(checkWorkshopVolumeFacts("/mnt/games/MOD_WORKSHOP", facts, 32 * kGiB, 0), tools::ErrToolsUnavailable));
  facts.rootVolume = std::string("8:1");
  facts.space = Fail(unreadable);
  EXPECT_TRUE(Is(checkWorkshopVolumeFacts("/mnt/games/MOD_WORKSHOP", facts, 32 * kGiB, 0), tools::ErrToolsUnavailable));
}

// Run by LoopVolume below inside its mount namespace, where the volume is
// mounted at QB_TEST_WORKSHOP_VOLUME, a bind mount of it at
// QB_TEST_WORKSHOP_BIND, and the storage root at QB_TEST_STORAGE_ROOT.
TEST(WorkshopVolumeChild, OnTheMountedVolume) {
  const char* volume = std::getenv("QB_TEST_WORKSHOP_VOLUME");
  const char* bind = std::getenv("QB_TEST_WORKSHOP_BIND");
  const char* storage = std::getenv("QB_TEST_STORAGE_ROOT");
  // In an ordinary run of the suite these variables are unset, and the test skips itself.
  if (volume == nullptr || bind == nullptr || storage == nullptr) GTEST_SKIP() << "run by WorkshopVolume.LoopVolume";
  const std::string dir = std::string(volume) + "/MOD_WORKSHOP";
  // 128 MiB, above the 96 MiB image that LoopVolume makes; the 32 MiB maximum used further down is
  // below it.
  const std::uint64_t max = 128 << 20;
  // Opens the folders as a caller would and keeps them held during the check. A failed open gives
  // an error without the sentinel, so it cannot pass for one of the refusals expected below.
  auto check = [](const std::string& workspace, const std::string& root, std::uint64_t maximum,
                  std::uint64_t required) -> Error {
    auto parent = fs::Dir::Open(std::filesystem::path(workspace).parent_path().string());
    auto held = fs::Dir::Open(workspace);
    auto held_root = fs::Dir::Open(root);
    if (!parent || !held || !held_root) return Error::New("cannot open the test folders");
    return checkWorkshopVolume(Background(), *parent, *held, workspace, &*held_root, maximum, required);
  };
  Error ok = check(dir, storage, max, 1 << 20);
  EXPECT_FALSE(ok) << ok.Message();
  // The whole volume must fit the configured size, with the space required.
  EXPECT_TRUE(Is(check(dir, storage, 32 << 20, 0), tools::ErrToolsUnavailable));
  // Requiring 128 MiB free cannot be met by a 96 MiB volume, though its size is within the
  // maximum.
  EXPECT_TRUE(Is(check(dir, storage, max, max), tools::ErrToolsUnavailable));
  // Without a held managed root there is nothing to compare with.
  auto held = fs::Dir::Open(dir);
  auto parent = fs::Dir::Open(volume);
  ASSERT_TRUE(held && parent);
  EXPECT_TRUE(Is(checkWorkshopVolume(Background(), *parent, *held, dir, nullptr, max, 0), tools::ErrToolsUnavailable));
  // A storage root on the same volume, even reached through another mount
  // point, shares it.
  std::filesystem::create_directories(std::string(volume) + "/root");
  // A bind mount keeps the device numbers of its file system, so both identifiers are equal
  // although the paths differ.
  EXPECT_TRUE(Is(check(dir, std::string(bind) + "/root", max, 0), tools::ErrToolsUnavailable));
  // The folder on the storage root's own volume is no volume of its own.
  const std::string onRoot = std::string(storage) + "/MOD_WORKSHOP";
  std::filesystem::create_directories(onRoot);
  // The storage folder is a plain directory, not a mount point, so the parent comparison already
  // refuses it. The 1024 GiB maximum leaves the size rule out of the matter.
  EXPECT_TRUE(Is(check(onRoot, storage, kGiB * 1024, 0), tools::ErrToolsUnavailable));
}

TEST(WorkshopVolume, LoopVolume) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a volume needs root";
  test::TempDir dir;
  const std::string image = dir.File("volume.img");
  const std::string mount = dir.File("vol");
  const std::string bind = dir.File("bind");
  const std::string storage = dir.File("storage");
  std::filesystem::create_directories(mount);
  std::filesystem::create_directories(bind);
  std::filesystem::create_directories(storage);
  // truncate makes a sparse 96 MiB file, and -F lets mkfs.ext4 format a regular file without
  // asking.
  auto [made, made_out] = test::RunCommand("truncate -s 96M '" + image + "' && mkfs.ext4 -q -F '" + image + "'");
  if (made != 0) GTEST_SKIP() << "no ext4 image can be made here: " << made_out;
  // A trial mount in the same kind of namespace separates a machine that cannot do this, which
  // skips, from a failure in the real run below, which counts.
  auto [probe, probe_out] = test::RunCommand("unshare -m --propagation private sh -c \"mount -o loop '" + image +
                                             "' '" + mount + "' && umount '" + mount + "'\" 2>&1");
  if (probe != 0) GTEST_SKIP() << "no loop mount in a private mount namespace here: " << probe_out;
  std::error_code ec;
  // Resolved here because inside the shell /proc/self/exe would name the shell instead of this
  // test binary.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  ASSERT_FALSE(ec);
  // The order matters: the folder is made after the mount so that it lies on the new volume and
  // not in the directory beneath it. The paths are in single quotes because the whole script is
  // later put in double quotes.
  const std::string script = "mount -o loop '" + image + "' '" + mount + "' && mkdir -m 700 '" + mount +
                             "/MOD_WORKSHOP' && mount --bind '" + mount + "' '" + bind + "' && exec '" + self +
                             "' --gtest_filter=WorkshopVolumeChild.OnTheMountedVolume";
  // The variables are set ahead of unshare and inherited through the shell down to the child test.
  // Private propagation keeps the mounts out of the parent's namespace, and they go away with the
  // last process in the child's, so no unmounting is needed.
  auto [rc, out] = test::RunCommand("QB_TEST_WORKSHOP_VOLUME='" + mount + "' QB_TEST_WORKSHOP_BIND='" + bind +
                                    "' QB_TEST_STORAGE_ROOT='" + storage +
                                    "' unshare -m --propagation private sh -c \"" + script + "\" 2>&1");
  EXPECT_EQ(rc, 0) << out;
  // An exit status of 0 is not enough: a child that skipped itself, or a filter that matched no
  // test, also exits with 0. The summary must count one passed test.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace
}  // namespace qb::gamehost::toolworkspace
