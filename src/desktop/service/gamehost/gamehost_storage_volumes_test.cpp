/*
 * Checks the folder inspection, the mount lookup and the volume reports against a real file
 * system, with one parsing test on fixed mountinfo text. Directories, links, owners and access
 * lists are made in a temporary directory, while findmnt, setfacl and setpriv give an outside
 * answer or act as another user. The ownership test hands folders to other uids, so it needs root
 * and skips itself otherwise. An Error is true when something failed, so EXPECT_FALSE on one means
 * success, while a Result is true when it holds a value.
 */
#include "desktop/service/gamehost/gamehost_storage_volumes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "desktop/service/gamehost/gamehost_runtime_test_util.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/node/local_directory_platform.h"
#include "gamehost/nodestate/node/storage_root_state.h"
#include "gamehost/running/runtime/resources.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::desktop::service {
namespace {

TEST(StorageVolumes, AFolderOfInstanceDataIsARealDirectoryAllTheWayUp) {
  test::TempDir dir;
  const std::filesystem::path real = dir.path() / "real";
  // The folder below is real, so a path to it through the link can be refused for the link alone.
  std::filesystem::create_directories(real / "below");
  std::filesystem::create_directory_symlink(real, dir.path() / "link");
  auto inspected = inspectInstanceParent(real.string());
  ASSERT_TRUE(inspected) << inspected.error().Message();
  EXPECT_FALSE(inspected->Identity.empty());
  EXPECT_FALSE(inspected->Volume.empty());
  // In order: a relative path, one with "..", one with a trailing slash, one through a link and
  // one that does not exist. The second and third lead to the folder accepted above, so the text
  // of the path is judged as well as the folder it reaches.
  for (const std::string& bad : {std::string("relative/path"), real.string() + "/../real", real.string() + "/",
                                 (dir.path() / "link" / "below").string(), (dir.path() / "missing").string()}) {
    auto refused = inspectInstanceParent(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().Message(), "unsafe instance directory") << bad;
  }
}

TEST(StorageVolumes, TheManagedRootsVolumeIsReportedOnceAsLegacy) {
  runtimeFixture f;
  test::TestCA ca;
  auto opened = f.open({trustConfig(ca)});
  ASSERT_TRUE(opened) << opened.error().Message();
  gamehost::Journal& journal = opened->runtime->Journal();
  auto root = gamehost::LoadStorageRootState(journal, Background());
  ASSERT_TRUE(root) << root.error().Message();
  // The expected volume name comes from inspecting the root's path directly; the report must
  // arrive at the same digest from the journal's record of the root.
  auto parent = inspectInstanceParent(root->Path);
  ASSERT_TRUE(parent) << parent.error().Message();

  // Taken once and passed in, so ObservedAt can be compared exactly.
  const Time now = f.clock.Now();
  auto volumes = instanceStorageVolumes(Background(), journal, opened->runtime->Native(), "host-a", now);
  ASSERT_TRUE(volumes) << volumes.error().Message();
  ASSERT_EQ(volumes->size(), 1u);
  const gamehost::instancestorage::Volume& v = volumes->front();
  EXPECT_EQ(v.Digest, gamehost::instancestorage::VolumeDigest("host-a", parent->Volume));
  EXPECT_TRUE(v.Legacy);
  EXPECT_EQ(v.ObservedAt, now);
  // Only the capacity is compared with a second measurement, because free space can change between
  // the two.
  const auto space = std::filesystem::space(root->Path);
  EXPECT_EQ(v.TotalBytes, space.capacity);
  EXPECT_EQ(v.ReserveBytes, gamehost::runtime::HostObservedStorageReserveBytes(v.TotalBytes));
  EXPECT_TRUE(gamehost::instancestorage::MarshalVolume(v));
  EXPECT_FALSE(opened->close());
}

TEST(StorageVolumes, TheMountAndFileSystemAreTheOnesFindmntReports) {
  test::TempDir dir;
  const std::string path = dir.path().string();
  // With --target, findmnt looks up the mount that contains the path, so the temporary directory
  // need not be a mount point itself.
  auto [status, text] = test::RunCommand("findmnt -n -o TARGET,FSTYPE --target '" + path + "'");
  ASSERT_EQ(status, 0) << text;
  std::istringstream fields(text);
  std::string target, type;
  fields >> target >> type;
  const fs::Dir held = gamehost::OpenPlainDirectory(path).value();
  const VolumeMount mount = volumeMountAt(held, path);
  EXPECT_EQ(mount.MountPoint, target);
  EXPECT_EQ(mount.FileSystem, type);
  EXPECT_EQ(instanceVolumeLabel(path), target);
  EXPECT_FALSE(validateRepositoryVolumeAt(held, path)) << "a local " << type << " volume is accepted";
  // The volume is the held folder's, whatever the path names meanwhile: a
  // folder moved away keeps it, and a link at the path finds none.
  const std::string moved = dir.File("moved");
  const std::string inner = dir.File("inner");
  ASSERT_EQ(::mkdir(inner.c_str(), 0700), 0);
  // The handle is opened before the rename. From then on it stands for the directory itself, while
  // the name inner is given to a link to "/".
  const fs::Dir innerHeld = gamehost::OpenPlainDirectory(inner).value();
  ASSERT_EQ(::rename(inner.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::symlink("/", inner.c_str()), 0);
  EXPECT_EQ(volumeMountAt(innerHeld, inner).FileSystem, type);
  EXPECT_FALSE(validateRepositoryVolumeAt(innerHeld, inner)) << "the held folder is judged, not the link at its name";
  // The label takes only a path and has to open it again, so it meets the link and answers empty,
  // where the two calls above work from the handle.
  EXPECT_EQ(instanceVolumeLabel(inner), "") << "a link at the path is not followed";
}

// The one check of a folder a desktop user names, for a caller of uid
// 60010: only a real folder of the caller's own that no one else may write,
// reached without a link.
TEST(StorageVolumes, AFolderTheUserNamesIsTheCallersOwnWritableByNoOneElse) {
  if (::geteuid() != 0) GTEST_SKIP() << "the folders of other accounts are made as root";
  constexpr unsigned kCaller = 60010, kOther = 60011;
  // The caller's SID ends in the uid, here S-1-22-1-60010, and the owner of each folder is
  // compared with that uid.
  const std::string caller = "S-1-22-1-" + std::to_string(kCaller);
  test::TempDir dir;
  // The closing command further down runs as uid 60010 and has to pass through this directory to
  // reach the folders in it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // Makes a folder with the exact owner and mode asked for. The chmod is explicit because the mode
  // given at creation is cut by the umask, and the uid serves as the group id too.
  auto folder = [&](const std::string& name, unsigned uid, mode_t mode) {
    const std::string path = dir.File(name);
    std::filesystem::create_directories(path);
    EXPECT_EQ(::chown(path.c_str(), uid, uid), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  };
  const std::string own = folder("own", kCaller, 0755);
  const std::string shared = folder("shared-acl", kCaller, 0755);
  ASSERT_EQ(test::RunCommand("setfacl -m u:" + std::to_string(kOther) + ":rwx '" + shared + "'").first, 0);
  const std::string passage = folder("passage-acl", kCaller, 0700);
  // The entry grants passage only, without read or write, so this folder must still be accepted:
  // another account in the access list is no ground for refusal by itself.
  ASSERT_EQ(test::RunCommand("setfacl -m u:" + std::to_string(kOther) + ":--x '" + passage + "'").first, 0);
  // Entries the mode bits do not show: one the mask holds back today (the
  // next grant that recomputes the mask lets it through) and write handed
  // down to what is made in the folder.
  auto entered = [&](const std::string& name, const std::string& entry) {
    const std::string path = folder(name, kCaller, 0755);
    EXPECT_EQ(test::RunCommand("setfacl -m " + entry + " '" + path + "'").first, 0) << entry;
    return path;
  };
  const std::string other = std::to_string(kOther);
  // The mask is given explicitly, so setfacl does not recompute it: rwx under a mask of r-x leaves
  // r-x in effect, and the mode still reads 0755.
  const std::string masked = entered("masked-acl", "u:" + other + ":rwx,m::r-x");
  // A default entry grants nothing on the folder itself; new files and folders inside inherit it.
  // The mode stays 0755 here as well.
  const std::string handed = entered("default-acl", "d:u:" + other + ":rwx");
  const std::string handed_group = entered("default-group-acl", "d:g:" + other + ":rwx");
  // Made first so that home belongs to the caller too. Otherwise creating home/real would leave
  // its parent owned by root.
  folder("home", kCaller, 0755);
  const std::string linked = folder("home/real", kCaller, 0755);
  // The link leads to a folder that meets the ownership and mode rules, which leaves the link as
  // the reason for the refusal.
  ASSERT_EQ(::symlink(linked.c_str(), dir.File("home/link").c_str()), 0);
  // The refused rows stay close to the accepted 0755: 0775 adds only the group's write bit and
  // 0757 only the others' write bit. The sticky bit in 01777 limits deletion but not creation, so
  // it does not make an open folder acceptable.
  struct row {
    std::string name, path;
    bool accepted;
  } rows[] = {
      {"the caller's own folder", own, true},
      {"the caller's own, another account's passage in its access list", passage, true},
      {"another account's private folder", folder("other", kOther, 0700), false},
      {"the caller's folder, the group may write", folder("group", kCaller, 0775), false},
      {"the caller's folder, others may write", folder("others", kCaller, 0757), false},
      {"the caller's folder, sticky and open to all", folder("sticky", kCaller, 01777), false},
      {"the caller's folder, another account may write by its access list", shared, false},
      {"the caller's folder, a named write entry the mask holds back", masked, false},
      {"the caller's folder, write handed down to another account", handed, false},
      {"the caller's folder, write handed down to another group", handed_group, false},
      {"/root", "/root", false},
      {"/etc", "/etc", false},
      {"a link on the way", dir.File("home/link"), false},
      {"a path not in its clean form", own + "/.", false},
  };
  for (const row& r : rows) {
    auto opened = openCallerFolder(r.path, caller);
    EXPECT_EQ(static_cast<bool>(opened), r.accepted) << r.name << (opened ? "" : ": " + opened.error().Message());
    // The reasons differ in the message only; the error kind is the same for each refusal, so
    // callers can test for one error.
    if (!opened) EXPECT_TRUE(Is(opened.error(), gamehost::ErrUnsafeStorageRoot)) << r.name;
  }
  // A folder of the caller's own is closed by the command the refusal
  // names, run as the caller; another account's is not offered one.
  for (const std::string& path : {masked, handed}) {
    const std::string message = openCallerFolder(path, caller).error().Message();
    // The order matters: on a folder with an access list, chmod changes the mask in place of the
    // group's own entry. With the list and its default entries removed first, go-w takes write
    // from the real group and other bits.
    const std::string closing = "setfacl -b -- '" + path + "' && chmod go-w -- '" + path + "'";
    ASSERT_NE(message.find("(" + closing + ")"), std::string::npos) << message;
    // Run with the caller's uid and group and no extra groups, which shows that the owner can
    // carry out the advice without root's rights. The path stands in single quotes inside the
    // double-quoted sh command.
    EXPECT_EQ(test::RunCommand("setpriv --reuid=" + std::to_string(kCaller) + " --regid=" + std::to_string(kCaller) +
                               " --clear-groups sh -c \"" + closing + "\"")
                  .first,
              0);
    // The same folder passes once the command has run, so the advice removes the whole ground for
    // refusal.
    EXPECT_TRUE(openCallerFolder(path, caller)) << path;
  }
  // The caller could not change the mode or access list of a folder owned by uid 60011, so the
  // message asks for a different folder.
  EXPECT_NE(openCallerFolder(dir.File("other"), caller).error().Message().find("choose a folder of the caller's own"),
            std::string::npos);
  // Judged on the folder held: the caller's own folder, replaced at its name
  // by another account's, is still the one judged, and the other is refused.
  const fs::Dir held = gamehost::OpenPlainDirectory(own).value();
  ASSERT_EQ(::rename(own.c_str(), dir.File("own-moved").c_str()), 0);
  // The name own now leads to a new folder of uid 60011, while held still refers to the caller's
  // folder, now called own-moved.
  folder("own", kOther, 0700);
  EXPECT_FALSE(checkCallerFolderAt(held, own, caller));
  EXPECT_TRUE(openCallerFolder(own, caller).error().Message().find("belongs to uid 60011") != std::string::npos);
  // The folder still belongs to uid 60010 and would pass for that caller, so the refusal comes
  // from a SID that names no local uid.
  EXPECT_FALSE(openCallerFolder(dir.File("own-moved"), "S-1-5-21-1-2-3-1001")) << "a caller that is no local account";
}

// Of the ten mounts two remain. 254:0 counts once, at "/": /srv/bind shows a subfolder of the
// device and /again is its second mount. 8:18 is FAT, 8:19 is read-only, and the entries with
// major number 0 are proc, a network share, FUSE and tmpfs, none of them on a block device.
TEST(StorageVolumes, StorageRootCandidatesAreTheWritableLocalBlockMounts) {
  const std::string mountinfo =
      "22 1 0:20 / /proc rw,relatime - proc proc rw\n"
      "28 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
      "29 28 254:0 /var/lib/x /srv/bind rw,relatime - ext4 /dev/vda rw\n"
      "30 28 8:17 / /mnt/games\\040disk rw,noatime shared:7 master:2 - xfs /dev/sdb1 rw\n"
      "31 28 8:18 / /mnt/usb rw,relatime - vfat /dev/sdb2 rw\n"
      "32 28 8:19 / /mnt/ro ro,relatime - ext4 /dev/sdb3 ro\n"
      "33 28 0:50 / /mnt/share rw,relatime - nfs4 server:/export rw\n"
      "34 28 0:60 / /mnt/fuse rw,relatime - fuse.sshfs user@host: rw\n"
      "35 28 0:27 / /dev/shm rw - tmpfs tmpfs rw\n"
      "36 28 254:0 / /again rw - ext4 /dev/vda rw\n";
  const std::vector<MountedVolume> got = storageRootMounts(mountinfo);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].MountPoint, "/");
  EXPECT_EQ(got[0].FileSystem, "ext4");
  EXPECT_EQ(got[0].Device, "254:0");
  // Mountinfo writes a space in a path as the octal escape \040, which has to be decoded before
  // the path can be used.
  EXPECT_EQ(got[1].MountPoint, "/mnt/games disk");
  EXPECT_EQ(got[1].FileSystem, "xfs");
  EXPECT_TRUE(ownerKeepingFileSystem("btrfs"));
  EXPECT_FALSE(ownerKeepingFileSystem("exfat"));
  EXPECT_FALSE(ownerKeepingFileSystem("fuse.rclone"));

  // This machine's own listing: every volume is measured and named.
  LocalStorageRootVolumes source;
  auto volumes = source.ListStorageRootVolumes(Background());
  ASSERT_TRUE(volumes) << volumes.error().Message();
  // The list may be empty, as in a container without a block mount of its own, so the checks apply
  // to whatever is listed and no minimum is required.
  for (const auto& v : *volumes) {
    EXPECT_FALSE(v.VolumeIdentity.empty()) << v.VolumeRoot;
    EXPECT_GT(v.TotalBytes, 0u) << v.VolumeRoot;
  }
}

TEST(StorageVolumes, TheReserveIsFivePercentAtLeastFiveGiBAtMostTheVolume) {
  constexpr std::uint64_t GiB = 1ull << 30;
  EXPECT_EQ(gamehost::runtime::HostObservedStorageReserveBytes(64 * GiB), 5 * GiB);
  EXPECT_EQ(gamehost::runtime::HostObservedStorageReserveBytes(1024 * GiB), 54975581389u);
  EXPECT_EQ(gamehost::runtime::HostObservedStorageReserveBytes(3 * GiB), 3 * GiB);
  EXPECT_EQ(gamehost::runtime::HostObservedStorageReserveBytes(~0ull), ~0ull);
}

}  // namespace
}  // namespace qb::desktop::service
