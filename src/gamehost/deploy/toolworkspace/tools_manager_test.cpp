// The tools manager against another account on the PC: a storage root that
// lies in a folder a desktop user owns, which that user exchanges with a
// link to another account's tree of the same shape while a package is
// prepared and a workspace is filled. The other tree never changes, and
// success comes only with the package and the workspace where they belong.
#include "gamehost/deploy/toolworkspace/tools_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "gamehost/deploy/deployment/installed_state.h"
#include "gamehost/deploy/toolworkspace/steam_metadata.h"
#include "platform/tool_access.h"
#include "gamehost/nodestate/node/local_directory_platform.h"
#include "gamehost/deploy/toolworkspace/tool_package_test_util.h"
#include "support/gamehost/journal_fixture.h"
#include "support/link_race.h"
#include "support/steamcmd/fake_steamcmd.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::gamehost::toolworkspace {
namespace {

namespace stdfs = std::filesystem;

constexpr std::uint32_t kUser = 60001;    // owns the storage root's parent
constexpr std::uint32_t kVictim = 60002;  // owns the tree the link points at

void writeFile(const stdfs::path& p, std::string_view content) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

class ToolsManagerRaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the racing account is a real second uid (setpriv, root)";
    managed = top.path() / "managed";
    victim = top.path() / "victim";
    auto platform = newLocalDirectoryPlatform(managed.string());
    ASSERT_TRUE(platform) << platform.error().Message();
    auto opened = OpenDirectoryLayout(Background(), {"local-default", 1}, *platform);
    ASSERT_TRUE(opened) << opened.error().Message();
    layout = std::make_shared<const DirectoryLayout>(std::move(*opened));
    journal = fixtures::OpenTestJournal(state);
    ASSERT_TRUE(journal);
    auto made = testutil::MakeSteamCmdTestPackage(work, work.File("transcript"));
    ASSERT_TRUE(made);
    package = std::move(*made);
    tools = std::make_unique<ToolsManager>(ToolsManagerOptions{
        .journal = journal.get(),
        .layout = [this] { return layout; },
        .source = [this](const Context&, const distribution::ToolPackageV1&,
                         const std::function<Error(std::string_view)>& sink) { return sink(package.archive); },
        .platform = {"UBUNTU", "24.04", "AMD64"}, .clock = &SystemClockInstance(),
    });
    // The other account's tree has the storage root's shape: whatever the
    // service removes, makes or writes by a path through the link lands in it.
    const stdfs::path other = victim / "tools" / "packages" / package.pack.PackageID;
    writeFile(other / "payload" / "steamcmd.sh", "the victim's own program");
    writeFile(other / "unpack" / "half.txt", "the victim's half");
    writeFile(other / "archive.tmp", "the victim's archive");
    writeFile(victim / "tools" / "workspace" / "STEAMCMD" / "keep.txt", "the victim's workspace");
    stdfs::create_directories(victim / "tools" / "workspace" / "STEAMCMD" / "appcache");
    ASSERT_EQ(test::RunCommand("chown -R " + std::to_string(kVictim) + ":" + std::to_string(kVictim) + " '" +
                               victim.string() + "'")
                  .first,
              0);
    ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
    ASSERT_EQ(::chown(top.path().c_str(), kUser, kUser), 0);
  }

  stdfs::path packageFolder() const { return managed / "tools" / "packages" / package.pack.PackageID; }

  // The user exchanging the storage root and a link to the victim's tree,
  // except in every fourth round, which runs quiet so that the rounds that
  // succeed include some whatever the race's timing.
  std::optional<test::LinkRacer> race(int round, std::uint32_t pause_us, std::size_t max_swaps) {
    if (round % 4 == 3) return std::nullopt;
    auto started = test::LinkRacer::Start({.uid = kUser, .gid = kUser, .folder = managed.string(),
                                           .decoy = victim.string(), .max_swaps = max_swaps, .pause_us = pause_us});
    EXPECT_TRUE(started) << started.error().Message();
    if (!started) return std::nullopt;
    return std::move(*started);
  }
  static std::size_t stop(std::optional<test::LinkRacer>& racer) { return racer ? racer->Stop() : 0; }

  test::TempDir top, state, work;
  stdfs::path managed, victim;
  std::shared_ptr<const DirectoryLayout> layout;
  std::unique_ptr<Journal> journal;
  testutil::SteamCmdTestPackage package;
  std::unique_ptr<ToolsManager> tools;
};

// Each round prepares the package afresh over the last round's payload (the
// record dropped): the old payload and any unpack folder are removed, the
// archive written, unpacked and moved into place, while the user exchanges
// the storage root and a link to the victim's tree.
TEST_F(ToolsManagerRaceTest, PreparingAPackageNeverReachesTheTreeALinkPointsAt) {
  const test::TreeState before = test::SnapshotTree(victim.string());
  std::size_t swaps = 0, succeeded = 0;
  constexpr std::uint32_t kPauses[] = {5, 20, 60, 150, 400, 1000};
  for (int round = 0; round < 36; ++round) {
    const std::string name = "round " + std::to_string(round);
    ASSERT_FALSE(deployment::DeleteToolInventoryRecord(*journal, Background(), package.pack.PackageID)) << name;
    writeFile(packageFolder() / "unpack" / "stale.txt", "left by a crash");
    auto racer = race(round, kPauses[round % 6], 400);
    auto prepared = tools->PreparePackage(Background(), package.pack);
    swaps += stop(racer);
    EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(victim.string())), "")
        << name << ": " << (prepared ? std::string("prepared") : prepared.error().Message());
    if (prepared) {
      ++succeeded;
      struct stat st {};
      EXPECT_EQ(::lstat((packageFolder() / "payload" / "steamcmd.sh").c_str(), &st), 0)
          << name << ": prepared without the payload in place";
      EXPECT_NE(::lstat((packageFolder() / "archive.tmp").c_str(), &st), 0) << name << ": the archive stayed";
    }
  }
  EXPECT_GT(swaps, 0u);
  // Every raced round may be refused on a loaded machine; unraced, the
  // package is prepared with its payload in place and no archive left.
  ASSERT_FALSE(deployment::DeleteToolInventoryRecord(*journal, Background(), package.pack.PackageID));
  auto prepared = tools->PreparePackage(Background(), package.pack);
  ASSERT_TRUE(prepared) << prepared.error().Message();
  struct stat st {};
  EXPECT_EQ(::lstat((packageFolder() / "payload" / "steamcmd.sh").c_str(), &st), 0) << "no payload in place";
  EXPECT_NE(::lstat((packageFolder() / "archive.tmp").c_str(), &st), 0) << "the archive stayed";
  RecordProperty("swaps", static_cast<int>(swaps));
  RecordProperty("succeeded", static_cast<int>(succeeded));
}


// The app information cache: saved from the workspace into the package
// folder, and put back into a fresh workspace, while the user exchanges the
// storage root and a link to the victim's tree. Neither the read, the
// temporary file, the rename nor the restored file ever lands in the
// victim's tree, and each success shows its file where it belongs.
TEST_F(ToolsManagerRaceTest, TheAppInformationCacheNeverReachesTheTreeALinkPointsAt) {
  auto paths = layout->ToolPackageCache(Background(), package.pack.PackageID);
  ASSERT_TRUE(paths) << paths.error().Message();
  auto workspace = layout->ToolWorkspace(Background(), "STEAMCMD");
  ASSERT_TRUE(workspace) << workspace.error().Message();
  const stdfs::path info = stdfs::path(*workspace) / "appcache" / "appinfo.vdf";
  const stdfs::path cache = packageFolder() / std::string(kSteamMetadataCacheName);
  const crypto::Sha256Digest digest = crypto::Sha256Sum("a verified snapshot");
  const std::string content = "anonymous app information of the host";
  const test::TreeState before = test::SnapshotTree(victim.string());
  std::size_t swaps = 0, saved = 0, restored = 0;
  constexpr std::uint32_t kPauses[] = {2, 10, 40, 120, 400};
  for (int round = 0; round < 40; ++round) {
    const std::string name = "round " + std::to_string(round);
    stdfs::remove(cache);
    writeFile(info, content);
    auto racer = race(round, kPauses[round % 5], 300);
    const std::string save =
        publishSteamMetadata(Background(), *layout, paths->Payload, *workspace, digest, SystemClockInstance());
    swaps += stop(racer);
    EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(victim.string())), "") << name << ": save " << save;
    if (save == kSteamMetadataSaved) {
      ++saved;
      EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(cache))) << name << ": saved without the cache";
    }
    if (!stdfs::exists(cache)) continue;

    stdfs::remove(info);
    racer = race(round, kPauses[(round + 2) % 5], 300);
    const std::string restore =
        restoreSteamMetadata(Background(), *layout, paths->Payload, *workspace, digest, SystemClockInstance());
    swaps += stop(racer);
    EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(victim.string())), "") << name << ": restore " << restore;
    if (restore == kSteamMetadataHit) {
      ++restored;
      std::ifstream in(info, std::ios::binary);
      EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), content) << name << ": restored elsewhere";
    }
  }
  EXPECT_GT(swaps, 0u);
  EXPECT_GT(saved, 0u);
  EXPECT_GT(restored, 0u);
  RecordProperty("swaps", static_cast<int>(swaps));
  RecordProperty("saved", static_cast<int>(saved));
  RecordProperty("restored", static_cast<int>(restored));
}


// The SteamCMD workspace: emptied, filled from the package, its programs
// made executable and granted to the tool's account, while the user
// exchanges the storage root and a link to the victim's tree, whose own
// workspace holds a file. Nothing of the victim's is removed, written,
// made executable or granted, and a workspace handed out is the host's own,
// filled.
TEST_F(ToolsManagerRaceTest, FillingTheWorkspaceNeverReachesTheTreeALinkPointsAt) {
  test::ToolAccount account;
  ::qb::platform::ToolAccessManager access;
  ToolsManager manager(ToolsManagerOptions{
      .journal = journal.get(),
      .layout = [this] { return layout; },
      .toolIdentity = [&account](const Context&) -> Result<runtime::InstanceIdentity> {
        return runtime::InstanceIdentity{"qb-tool-steamcmd", account.account().Name, account.SID(), false};
      },
      .access = &access,
      .source = [this](const Context&, const distribution::ToolPackageV1&,
                       const std::function<Error(std::string_view)>& sink) { return sink(package.archive); },
      .platform = {"UBUNTU", "24.04", "AMD64"}, .clock = &SystemClockInstance(),
  });
  auto prepared = manager.PreparePackage(Background(), package.pack);
  ASSERT_TRUE(prepared) << prepared.error().Message();
  const stdfs::path workspace = managed / "tools" / "workspace" / "STEAMCMD";
  const test::TreeState before = test::SnapshotTree(victim.string());
  std::size_t swaps = 0, acquired = 0;
  // Exchanges far apart, so that a run often passes its first checks with
  // the root in place and meets the link only afterwards.
  constexpr std::uint32_t kPauses[] = {300, 1000, 3000, 8000, 20000};
  for (int round = 0; round < 40; ++round) {
    const std::string name = "round " + std::to_string(round);
    writeFile(workspace / "left-by-the-last-run.txt", "transient");
    auto racer = race(round, kPauses[round % 5], 60);
    auto ws = manager.AcquireSteamCMDWorkspace(Background(), package.pack.PackageID);
    swaps += stop(racer);
    EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(victim.string())), "")
        << name << ": " << (ws ? std::string("acquired") : ws.error().Message());
    if (!ws) continue;
    ++acquired;
    struct stat st {};
    EXPECT_EQ(::lstat((workspace / "steamcmd.sh").c_str(), &st), 0) << name << ": acquired without the program";
    EXPECT_NE(st.st_mode & 0100, 0u) << name << ": the program is not executable";
    EXPECT_NE(::lstat((workspace / "left-by-the-last-run.txt").c_str(), &st), 0) << name << ": not emptied";
    (*ws)->Close();
  }
  EXPECT_GT(swaps, 0u);
  // On a loaded machine every raced round may meet the link and be refused;
  // with no one racing, the workspace is handed out filled and emptied.
  writeFile(workspace / "left-by-the-last-run.txt", "transient");
  auto ws = manager.AcquireSteamCMDWorkspace(Background(), package.pack.PackageID);
  ASSERT_TRUE(ws) << ws.error().Message();
  struct stat st {};
  EXPECT_EQ(::lstat((workspace / "steamcmd.sh").c_str(), &st), 0) << "acquired without the program";
  EXPECT_NE(st.st_mode & 0100, 0u) << "the program is not executable";
  EXPECT_NE(::lstat((workspace / "left-by-the-last-run.txt").c_str(), &st), 0) << "not emptied";
  (*ws)->Close();
  RecordProperty("swaps", static_cast<int>(swaps));
  RecordProperty("acquired", static_cast<int>(acquired));
}

}  // namespace
}  // namespace qb::gamehost::toolworkspace
