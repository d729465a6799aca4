#include "desktop/service/localmods/local_mod_volume.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>

#include "modmanager/domain/errors.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::desktop::service {
namespace {

using modmanager::domain::CodeWriteFailed;
using modmanager::domain::HasCode;

TEST(ModVolume, ReservationsCountAgainstTheFreeBytesOfTheirVolume) {
  test::TempDir dir;
  const std::string root = dir.path().string();
  localModVolume volume(root, [](const std::string&) -> Result<std::uint64_t> { return 100; });
  auto held = volume.ReservePath(Background(), root + "/instances/a", 60);
  ASSERT_TRUE(held) << held.error().Message();
  // Another spelling of a path on the same file system, not yet created.
  EXPECT_EQ(volume.AvailablePath(Background(), root + "/./cache/../x/y").value(), 40u);
  auto over = volume.ReservePath(Background(), root, 41);
  ASSERT_FALSE(over);
  EXPECT_TRUE(HasCode(over.error(), CodeWriteFailed));
  auto exact = volume.ReservePath(Background(), root, 40);
  ASSERT_TRUE(exact);
  EXPECT_EQ(volume.Available(Background()).value(), 0u);
  EXPECT_TRUE(volume.ReservePath(Background(), root, 0)) << "nothing asked, nothing refused";

  (*held)();
  (*held)();  // a second release returns nothing more
  EXPECT_EQ(volume.Available(Background()).value(), 60u);
  (*exact)();
  EXPECT_EQ(volume.HeldVolumes(), 0u);
  EXPECT_EQ(volume.Available(Background()).value(), 100u);
}

// The content store, the Workshop workspace and the download cache, each
// with its own function value, share one record: none is granted bytes
// another already holds.
TEST(ModVolume, EveryWriterCountsAgainstTheSameRecord) {
  test::TempDir dir;
  const std::string root = dir.path().string();
  auto volume = std::make_shared<localModVolume>(root, [](const std::string&) -> Result<std::uint64_t> { return 100; });
  const localModVolumeWriters writers = VolumeWriters(volume);
  auto contents = writers.Reserve(Background(), "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a01", 50);
  ASSERT_TRUE(contents);
  auto workspace = writers.ReservePath(Background(), root + "/workshop", 51);
  ASSERT_FALSE(workspace);
  EXPECT_TRUE(HasCode(workspace.error(), CodeWriteFailed));
  workspace = writers.ReservePath(Background(), root + "/workshop", 30);
  ASSERT_TRUE(workspace);
  EXPECT_EQ(writers.Available(Background()).value(), 20u);
  volume.reset();  // the writers keep the record
  (*contents)();
  EXPECT_EQ(writers.Available(Background()).value(), 70u);
  (*workspace)();
}

TEST(ModVolume, MoreHeldThanFreeLeavesNothingAndAFailedQueryRefuses) {
  test::TempDir dir;
  std::uint64_t free = 100;
  bool broken = false;
  localModVolume volume(dir.path().string(), [&](const std::string&) -> Result<std::uint64_t> {
    if (broken) return Fail(Error::New("statvfs failed"));
    return free;
  });
  auto held = volume.Reserve(Background(), "instance", 80);
  ASSERT_TRUE(held);
  free = 50;  // the disk filled up meanwhile
  EXPECT_EQ(volume.Available(Background()).value(), 0u);
  broken = true;
  EXPECT_TRUE(HasCode(volume.Available(Background()).error(), CodeWriteFailed));
  EXPECT_TRUE(HasCode(volume.ReservePath(Background(), dir.path().string(), 0).error(), CodeWriteFailed));
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  broken = false;
  EXPECT_FALSE(volume.ReservePath(ctx, dir.path().string(), 1));
  (*held)();
  EXPECT_EQ(volume.HeldVolumes(), 0u);
}

TEST(ModVolume, TheRealQueryIsTheCallersShareOfTheFileSystem) {
  test::TempDir dir;
  localModVolume volume(dir.path().string());
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(dir.path().string().c_str(), &vfs), 0);
  const std::uint64_t before = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  auto available = volume.Available(Background());
  ASSERT_TRUE(available) << available.error().Message();
  // Other writers change the figure; it stays within a few MiB of statvfs.
  EXPECT_LT(*available > before ? *available - before : before - *available, std::uint64_t{64} << 20);
  EXPECT_NE(modVolumeKey(dir.path().string()).value(), modVolumeKey("/proc").value()) << "another file system";
}

// The folder a stage lies in is on custom storage, whose owner puts a link
// to another file system in place of a folder on the way: the volume is
// never measured through it, so another volume's free space or identity
// cannot stand for the stage's. Through real folders the nearest existing
// one is measured.
TEST(ModVolume, AVolumeIsMeasuredOnlyThroughFoldersWithoutLinks) {
  test::TempDir dir;
  const std::string storage = dir.File("storage");
  std::filesystem::create_directories(storage + "/real");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chown(storage.c_str(), 60003, 60003), 0);
  auto [linked, out] =
      test::RunCommand("setpriv --reuid=60003 --regid=60003 --clear-groups ln -s /proc '" + storage + "/inst' 2>&1");
  ASSERT_EQ(linked, 0) << out;
  const std::string staged = storage + "/inst/modmanager/staging";
  auto linkedKey = modVolumeKey(staged);
  ASSERT_FALSE(linkedKey) << "measured through a link: " << *linkedKey;
  EXPECT_TRUE(HasCode(linkedKey.error(), CodeWriteFailed));
  auto linkedFree = modVolumeFreeBytes(staged);
  ASSERT_FALSE(linkedFree) << "measured through a link";
  EXPECT_TRUE(HasCode(linkedFree.error(), CodeWriteFailed));

  struct stat st {};
  ASSERT_EQ(::stat(storage.c_str(), &st), 0);
  auto key = modVolumeKey(storage + "/real/modmanager/staging");
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(*key, "dev:" + std::to_string(static_cast<unsigned long long>(st.st_dev)));
  EXPECT_TRUE(modVolumeFreeBytes(storage + "/real/missing"));
}

}  // namespace
}  // namespace qb::desktop::service
