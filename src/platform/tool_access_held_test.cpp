// The held forms of the local workspace grant and of the passage's removal
// against another account: the folder the workspace or the staging lies in
// exchanged with a link to another account's tree of the same shape, back
// and forth while the service works on the folder it holds. The other tree
// never gains or loses an entry, and what is held gets what it is owed.
#include "platform/tool_access.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/tree_access.h"
#include "support/link_race.h"
#include "support/run_command.h"
#include "support/steamcmd/fake_steamcmd.h"
#include "support/temp_dir.h"

namespace qb::platform {
namespace {

// The test's folder made the service's own, as the service holds its data
// root: root's folders at or below it may be given a passage.
void adopt(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  AdoptServiceFolder(fd);
  ::close(fd);
}

constexpr std::uint32_t kUser = 60001;    // owns the folder the tree lies in
constexpr std::uint32_t kVictim = 60002;  // owns the tree the link points at

std::string facl(const std::string& path) {
  return test::RunCommand("getfacl -pn --omit-header '" + path + "' 2>&1").second;
}

bool holds(const std::string& acl, const std::string& entry) { return acl.find(entry + "\n") != std::string::npos; }

void chownTree(const std::string& path, std::uint32_t uid) {
  const std::string id = std::to_string(uid);
  ASSERT_EQ(test::RunCommand("chown -R " + id + ":" + id + " '" + path + "'").first, 0);
}

class HeldToolAccessRace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the racing account is a real second uid (setpriv, root)";
    // top is the user's (a storage root moved into their home); the root in
    // it is the service's.
    ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
    ASSERT_EQ(::chown(top.path().c_str(), kUser, kUser), 0);
    root = top.File("root");
    victim = top.File("victim");
    adopt(top.path());
  }

  test::TempDir top;
  std::string root, victim;
  test::ToolAccount tool;
};

// The workspace is held; the user exchanges the storage root that holds it
// for a link to the victim's tree of the same shape, whose folders carry the
// local users' group's entries of their own, while the take-back of an older
// version's grant runs. The held form reaches the folders above by their
// ".." entries: the victim keeps every entry, the held tree loses the group's.
TEST_F(HeldToolAccessRace, TheLocalWorkspaceTakeBackStaysOnTheFoldersHeld) {
  std::optional<gid_t> users = LocalUsersGroup();
  if (!users) GTEST_SKIP() << "no local users group on this machine";
  const std::string g = "group:" + std::to_string(*users);
  const std::string workspace = root + "/tools/workspace/STEAMCMD";
  std::filesystem::create_directories(workspace);
  ASSERT_EQ(::chmod(root.c_str(), 0700), 0);
  std::filesystem::create_directories(victim + "/tools/workspace/STEAMCMD");
  for (const std::string& tree : {root, victim}) {
    ASSERT_EQ(test::RunCommand("setfacl -R -m " + g + ":r-x '" + tree + "' && setfacl -m d:" + g + ":rwx '" + tree +
                               "/tools/workspace/STEAMCMD'")
                  .first,
              0);
  }
  chownTree(victim, kVictim);
  const test::TreeState before = test::SnapshotTree(victim);
  auto held = fs::Dir::Open(workspace);
  ASSERT_TRUE(held) << held.error().Message();
  ToolAccessManager local(true);

  auto racer = test::LinkRacer::Start(
      {.uid = kUser, .gid = kUser, .folder = root, .decoy = victim, .max_swaps = 3000, .pause_us = 1});
  ASSERT_TRUE(racer) << racer.error().Message();
  int granted = 0;
  for (int i = 0; i < 200; ++i) {
    if (!local.GrantLocalWorkspaceModifyAt(Background(), tool.account(), *held)) ++granted;
  }
  const size_t swaps = racer->Stop();
  EXPECT_GT(swaps, 0U) << racer->output();
  EXPECT_EQ(granted, 200) << "the held grant needs no name";
  EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(victim)), "") << "after " << swaps << " swaps";
  for (const std::string& folder : {root, root + "/tools", root + "/tools/workspace", workspace}) {
    EXPECT_EQ(facl(folder).find(g), std::string::npos) << folder << "\n" << facl(folder);
  }
}

// A staging's passage: the grant opened execute entries for the tool on the
// folders above the staging; the user (the game's account, whose folder the
// staging lies in) exchanges a folder above it for a link to the victim's
// tree, whose folders hold the tool's own entries. Removing the passage
// from the held staging takes the entries off the folders the staging
// really lies in and leaves the victim's alone.
TEST_F(HeldToolAccessRace, ThePassageGoesFromTheFoldersTheStagingLiesIn) {
  const std::string uid = std::to_string(tool.account().UID);
  const std::string staging = root + "/temp/game-deploy/r1";
  std::filesystem::create_directories(staging);
  // Folders the tool may not pass through by their modes: the grant's
  // passage is what lets it.
  for (const std::string& folder : {root, root + "/temp", root + "/temp/game-deploy"}) {
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  }
  std::filesystem::create_directories(victim + "/temp/game-deploy/r1");
  chownTree(victim, kVictim);
  ASSERT_EQ(test::RunCommand("setfacl -R -m u:" + uid + ":--x '" + victim + "' 2>&1").first, 0);
  const test::TreeState before = test::SnapshotTree(victim);
  auto held = fs::Dir::Open(staging);
  ASSERT_TRUE(held) << held.error().Message();
  ToolAccessManager access;

  std::size_t swaps = 0;
  for (int round = 0; round < 40; ++round) {
    ASSERT_FALSE(access.GrantToolWriteAt(Background(), tool.account(), *held)) << round;
    EXPECT_TRUE(holds(facl(root + "/temp"), "user:" + uid + ":--x")) << round;
    auto racer = test::LinkRacer::Start({.uid = kUser,
                                         .gid = kUser,
                                         .folder = root,
                                         .decoy = victim,
                                         .max_swaps = 200,
                                         .pause_us = static_cast<std::uint32_t>(1 + round % 8 * 30)});
    ASSERT_TRUE(racer) << racer.error().Message();
    Error revoked = access.RevokeToolPassageFromAt(Background(), tool.account(), *held);
    swaps += racer->Stop();
    EXPECT_FALSE(revoked) << round << ": " << revoked.Message();
    EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(victim)), "") << "round " << round;
    // The staging's own grant is the write revoke's to take back.
    for (const std::string& folder : {root, root + "/temp", root + "/temp/game-deploy"}) {
      EXPECT_EQ(facl(folder).find("user:" + uid), std::string::npos) << round << ": " << folder;
    }
  }
  EXPECT_GT(swaps, 0U);
}

}  // namespace
}  // namespace qb::platform
