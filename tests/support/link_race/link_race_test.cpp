#include "support/link_race.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs/fs.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::test {
namespace {

constexpr uint32_t kRacer = 60001;

// A home of the racing account holding its folder "games" (with x = "mine"),
// and beside the home a victim tree of root's (with x = "victim").
class LinkRaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "a race by another account needs root to start it";
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    home_ = dir_.File("home");
    folder_ = home_ + "/games";
    victim_ = dir_.File("victim");
    ASSERT_EQ(mkdir(home_.c_str(), 0755), 0);
    ASSERT_EQ(chown(home_.c_str(), kRacer, kRacer), 0);
    dir_.Write("home/games/x", "mine");
    ASSERT_EQ(chown(folder_.c_str(), kRacer, kRacer), 0);
    dir_.Write("victim/x", "victim");
  }

  // What a process that names the file by path reads.
  static std::string readByPath(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    char buf[64];
    const ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

  static ino_t inode(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? st.st_ino : 0;
  }

  TempDir dir_;
  std::string home_, folder_, victim_;
};

TEST_F(LinkRaceTest, PathLookupsAreRedirectedAndAHeldDirectoryIsNot) {
  auto held = fs::Dir::Open(folder_);
  ASSERT_TRUE(held) << held.error().Message();
  const ino_t original = inode(folder_);
  // A short pause keeps the 2000 exchanges going while this thread may
  // wait for a core of a busy machine; a race in which this thread never
  // met the link (the scheduler ran the two apart) is run again, a bounded
  // number of times.
  int redirected = 0, held_wrong = 0, races = 0;
  size_t swaps = 0;
  std::string output;
  for (; races < 20 && redirected == 0; ++races) {
    auto racer = LinkRacer::Start({.uid = kRacer, .gid = kRacer, .folder = folder_, .decoy = victim_, .pause_us = 1});
    ASSERT_TRUE(racer) << racer.error().Message();
    for (int i = 0; i < 20000 && redirected == 0; ++i) {
      if (readByPath(folder_ + "/x") == "victim") ++redirected;
      auto through_handle = held->ReadFile(fs::RelPath::MustParse("x"), 64);
      if (!through_handle || *through_handle != "mine") ++held_wrong;
    }
    const size_t made = racer->Stop();
    EXPECT_GT(made, 0U);
    EXPECT_LE(made, 2000U);
    swaps += made;
    output = racer->output();
  }
  EXPECT_GT(redirected, 0) << races << " races made " << swaps << " exchanges: " << output;
  EXPECT_EQ(held_wrong, 0);
  EXPECT_EQ(inode(folder_), original);
  EXPECT_EQ(readByPath(folder_ + "/x"), "mine");
}

TEST_F(LinkRaceTest, AfterOpensExchangesOnlyOnceTheNthOpenOfTheFolderHappened) {
  // A pause after each exchange, so the link stands for stretches a
  // loaded machine's scheduler still lets this test see: without one the
  // racer's 3000 exchanges took some 15 ms and, done, it put the folder
  // back before the test looked.
  auto racer = LinkRacer::Start({.uid = kRacer,
                                 .gid = kRacer,
                                 .folder = folder_,
                                 .decoy = victim_,
                                 .max_swaps = 3000,
                                 .after_opens = 3,
                                 .pause_us = 10'000});
  ASSERT_TRUE(racer) << racer.error().Message();
  auto openFolder = [&] {
    const int fd = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    close(fd);
  };
  auto sawLink = [&](std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
      struct stat st {};
      if (lstat(folder_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return true;
    }
    return false;
  };
  openFolder();
  openFolder();
  // Opening a file inside the folder is not an open of the folder.
  EXPECT_EQ(readByPath(folder_ + "/x"), "mine");
  EXPECT_FALSE(sawLink(std::chrono::milliseconds(300)));
  openFolder();
  EXPECT_TRUE(sawLink(std::chrono::seconds(60))) << racer->output();
  const size_t swaps = racer->Stop();
  EXPECT_GT(swaps, 0U);
  EXPECT_LE(swaps, 3000U);
  EXPECT_EQ(readByPath(folder_ + "/x"), "mine");
}

TEST_F(LinkRaceTest, StopAtAnyMomentPutsTheFolderBackAndRemovesTheLink) {
  const ino_t original = inode(folder_);
  for (int delay_us : {0, 50, 300, 2000}) {
    auto racer = LinkRacer::Start(
        {.uid = kRacer, .gid = kRacer, .folder = folder_, .decoy = victim_, .max_swaps = 100000, .pause_us = 1});
    ASSERT_TRUE(racer) << racer.error().Message();
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    racer->Stop();
    EXPECT_EQ(inode(folder_), original) << "after " << delay_us << " us";
    auto [status, listing] = RunCommand("ls -A " + home_);
    EXPECT_EQ(listing, "games\n") << "after " << delay_us << " us";
  }
}

// In place: the decoy is a real folder beside the folder (another tree of
// root's in the racing account's home), exchanged with it, no link made; a
// stop at any moment leaves each at its own name.
TEST_F(LinkRaceTest, InPlaceExchangesTheFolderWithARealFolderBesideIt) {
  const std::string beside = home_ + "/other";
  dir_.Write("home/other/x", "victim");
  const ino_t original = inode(folder_), decoy = inode(beside);
  for (int delay_us : {0, 300, 2000}) {
    auto racer = LinkRacer::Start({.uid = kRacer, .gid = kRacer, .folder = folder_, .decoy = beside,
                                   .max_swaps = 100000, .pause_us = 1, .decoy_in_place = true});
    ASSERT_TRUE(racer) << racer.error().Message();
    // Bounded by attempts, not by time: on a loaded machine the racer may
    // wait long for its first turn on a core.
    bool redirected = false;
    for (int attempt = 0; attempt < 1'000'000 && !redirected; ++attempt) {
      struct stat st {};
      // Never a link: the folder's name holds one of the two folders.
      ASSERT_FALSE(lstat(folder_.c_str(), &st) == 0 && S_ISLNK(st.st_mode));
      redirected = readByPath(folder_ + "/x") == "victim";
    }
    // The stop lands at a different moment of the exchanges each round.
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    racer->Stop();
    EXPECT_TRUE(redirected) << racer->output();
    EXPECT_EQ(inode(folder_), original) << "after " << delay_us << " us";
    EXPECT_EQ(inode(beside), decoy) << "after " << delay_us << " us";
    EXPECT_EQ(RunCommand("ls -A " + home_).second, "games\nother\n") << "after " << delay_us << " us";
  }
  // A decoy elsewhere than beside the folder is refused at the start.
  EXPECT_FALSE(LinkRacer::Start({.uid = kRacer, .gid = kRacer, .folder = folder_, .decoy = victim_,
                                 .decoy_in_place = true}));
}

TEST_F(LinkRaceTest, StartFailsVisiblyWhereTheAccountCannotChangeTheParent) {
  // victim/ is root's 0755: the racing account can plant nothing there.
  ASSERT_EQ(mkdir((victim_ + "/inner").c_str(), 0755), 0);
  auto racer = LinkRacer::Start({.uid = kRacer, .gid = kRacer, .folder = victim_ + "/inner", .decoy = folder_});
  ASSERT_FALSE(racer);
  EXPECT_NE(racer.error().Message().find("create link"), std::string::npos) << racer.error().Message();
  EXPECT_NE(inode(victim_ + "/inner"), 0U);
}

TEST_F(LinkRaceTest, SnapshotSeesModeOwnerAclContentAndAbsence) {
  const TreeState start = SnapshotTree(victim_);
  EXPECT_EQ(DiffTrees(start, SnapshotTree(victim_)), "");
  EXPECT_EQ(start.entries.count("."), 1U);
  EXPECT_EQ(start.entries.count("x"), 1U);

  struct Change {
    const char* what;
    std::string command;
    std::string expect;  // in the diff
  };
  const std::string x = victim_ + "/x";
  const Change changes[] = {
      {"mode", "chmod 0604 " + x, " 604 "},
      {"owner", "chown 60002:60002 " + x, "60002:60002"},
      {"acl", "setfacl -m u:60002:rwx " + victim_, "user:60002:rwx"},
      {"content", "printf victiM > " + x, "~ x:"},
      {"new link", "ln -s /etc " + victim_ + "/l", "+ l: symbolic-link 777 0:0 ->/etc -"},
  };
  TreeState before = start;
  for (const auto& change : changes) {
    auto [status, out] = RunCommand(change.command);
    ASSERT_EQ(status, 0) << change.command << ": " << out;
    const TreeState after = SnapshotTree(victim_);
    const std::string diff = DiffTrees(before, after);
    EXPECT_NE(diff.find(change.expect), std::string::npos) << change.what << ": " << diff;
    before = after;
  }

  // An emptied folder and a vanished one differ from each other.
  RunCommand("rm -rf " + victim_ + "/* && setfacl -b " + victim_);
  const TreeState empty = SnapshotTree(victim_);
  RunCommand("rmdir " + victim_);
  const TreeState absent = SnapshotTree(victim_);
  EXPECT_EQ(absent.entries.at("."), "absent");
  EXPECT_NE(DiffTrees(empty, absent), "");
  EXPECT_NE(DiffTrees(start, empty), "");
}

}  // namespace
}  // namespace qb::test
