#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "desktop/service/localmods/local_mod_management.h"
#include "modmanager/domain/errors.h"
#include "support/link_race.h"
#include "support/log_capture.h"
#include "support/mount_namespace.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::desktop::service {
namespace {

namespace stdfs = std::filesystem;

class LegacyWorkshopVolumeTest : public ::testing::Test {
 protected:
  stdfs::path volume() const { return dir_.path() / "workshop-volume"; }
  stdfs::path image() const { return volume() / "steam-workshop.vhdx"; }
  Error retire() { return retireLegacyWorkshopVolume(Background(), *fs::Dir::Open(dir_.path().string())); }
  test::TempDir dir_;
};

// What retiring does to each layout a state folder can hold.
TEST_F(LegacyWorkshopVolumeTest, EachLayoutEndsAsItShould) {
  test::TempDir elsewhere;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool conflict;
    bool volumeStays;
    bool imageStays;
  };
  const std::vector<Case> cases = {
      {"no folder", [] {}, false, false, false},
      {"an empty folder", [&] { stdfs::create_directories(volume()); }, false, false, false},
      {"an image not attached",
       [&] {
         stdfs::create_directories(volume());
         std::ofstream(image()) << "disk";
       },
       false, false, false},
      {"other entries beside the image",
       [&] {
         stdfs::create_directories(volume());
         std::ofstream(image()) << "disk";
         std::ofstream(volume() / "notes.txt") << "mine";
       },
       false, true, false},
      {"the folder is a link",
       [&] { stdfs::create_directory_symlink(elsewhere.path(), volume()); }, true, true, false},
      {"the folder is a file", [&] { std::ofstream(volume()) << "x"; }, true, true, false},
      {"the image is a link",
       [&] {
         stdfs::create_directories(volume());
         std::ofstream(elsewhere.path() / "real.vhdx") << "disk";
         stdfs::create_symlink(elsewhere.path() / "real.vhdx", image());
       },
       true, true, true},
      {"the image is a folder", [&] { stdfs::create_directories(image()); }, true, true, true},
  };
  for (const Case& c : cases) {
    stdfs::remove_all(volume());
    c.arrange();
    Error err = retire();
    EXPECT_EQ(modmanager::domain::HasCode(err, modmanager::domain::CodeFileConflict), c.conflict)
        << c.name << ": " << err.Message();
    if (!c.conflict) EXPECT_FALSE(err) << c.name << ": " << err.Message();
    EXPECT_EQ(stdfs::exists(stdfs::symlink_status(volume())), c.volumeStays) << c.name;
    EXPECT_EQ(stdfs::exists(stdfs::symlink_status(image())), c.imageStays) << c.name;
  }
  EXPECT_TRUE(stdfs::exists(elsewhere.path() / "real.vhdx")) << "a link is never followed";
}

// The image attached as a loop device (by util-linux's losetup) is detached
// and deleted; a folder that is a mount root is not entered. Needs root.
TEST_F(LegacyWorkshopVolumeTest, AnAttachedImageIsDetachedAndAMountedFolderIsLeftAlone) {
  if (geteuid() != 0 || !stdfs::exists("/dev/loop-control")) {
    GTEST_SKIP() << "attaching loop devices and bind mounts need root and /dev/loop-control";
  }
  stdfs::create_directories(volume());
  std::ofstream(image(), std::ios::binary) << std::string(1 << 20, '\0');
  auto [rc, device] = test::RunCommand("losetup -f --show '" + image().string() + "'");
  ASSERT_EQ(rc, 0) << device;
  EXPECT_FALSE(retire());
  EXPECT_EQ(test::RunCommand("losetup -j '" + image().string() + "' --noheadings -O NAME").second, "");
  EXPECT_FALSE(stdfs::exists(volume()));
  if (stdfs::exists(image())) (void)test::RunCommand("losetup -d " + device);

  test::TempDir source;
  stdfs::create_directories(volume());
  ASSERT_EQ(test::EnterNewMountNamespace(), "");
  ASSERT_EQ(test::RunCommand("mount --bind '" + source.path().string() + "' '" + volume().string() + "'").first, 0);
  Error err = retire();
  EXPECT_TRUE(modmanager::domain::HasCode(err, modmanager::domain::CodeFileConflict)) << err.Message();
  EXPECT_TRUE(stdfs::exists(volume()));
  EXPECT_EQ(test::RunCommand("umount '" + volume().string() + "'").first, 0);
}

// A failure is a warning with its codes; nothing is logged when all went well.
// The state folder lies below a storage root that may sit in a folder of
// the desktop user, who can swap the root for a link at any moment: while a
// process of that user exchanges it with a link to another user's copy,
// the retirement deletes only the image of the folder it holds, and the
// other tree never changes (digests, owners, modes, access lists).
TEST_F(LegacyWorkshopVolumeTest, ARootSwappedForALinkNeverLeadsTheRetirementOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "the racer runs as another uid";
  const stdfs::path root = dir_.path() / "root";
  const stdfs::path state = root / "state";
  const stdfs::path victim = dir_.path() / "victim";
  auto plant = [](const stdfs::path& folder) {
    stdfs::create_directories(folder / "workshop-volume");
    std::ofstream(folder / "workshop-volume" / "steam-workshop.vhdx") << "image";
  };
  plant(victim / "state");
  ASSERT_EQ(test::RunCommand("chown -R 60002:60002 '" + victim.string() + "'").first, 0);
  const test::TreeState before = test::SnapshotTree(victim.string());
  stdfs::create_directories(state);
  // The folder as the opening holds it, from its anchor, before the race.
  fs::Dir held = *fs::Dir::Open(state.string());
  ASSERT_EQ(test::RunCommand("chown 60001:60001 '" + dir_.path().string() + "' && chmod 0755 '" +
                             dir_.path().string() + "'").first, 0);
  auto racer = test::LinkRacer::Start({.folder = root.string(), .decoy = victim.string(), .max_swaps = 3000,
                                       .pause_us = 1});
  ASSERT_TRUE(racer) << racer.error().Message();
  for (int round = 0; round < 300; ++round) (void)retireLegacyWorkshopVolume(Background(), held);
  const size_t swaps = racer->Stop();
  EXPECT_GT(swaps, 0u) << racer->output();
  EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(victim.string())), "") << "after " << swaps << " swaps";
  // Unraced, the folder's own image goes.
  plant(state);
  EXPECT_FALSE(retireLegacyWorkshopVolume(Background(), held));
  EXPECT_FALSE(stdfs::exists(state / "workshop-volume"));
}

TEST_F(LegacyWorkshopVolumeTest, AFailureIsAWarningOnly) {
  auto logs = std::make_shared<test::LogCapture>();
  log::Logger logger(logs);
  retireLegacyWorkshopVolumeLogged(Background(), *fs::Dir::Open(dir_.path().string()), logger);
  EXPECT_TRUE(logs->Records().empty());
  std::ofstream(volume()) << "x";
  retireLegacyWorkshopVolumeLogged(Background(), *fs::Dir::Open(dir_.path().string()), logger);
  const std::vector<test::CapturedRecord> records = logs->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "历史工坊虚拟盘清理未完成，不影响新实例工作区运行");
  EXPECT_EQ(records[0].level, log::Level::Warn);
  std::string codes;
  for (const auto& [key, value] : records[0].attrs) {
    if (key == "domain_codes") codes = value;
  }
  EXPECT_NE(codes.find("MOD_FILE_CONFLICT"), std::string::npos) << codes;
}

}  // namespace
}  // namespace qb::desktop::service
