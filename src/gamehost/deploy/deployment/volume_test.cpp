/*
 * Checks the identity, volume and move primitives on real temporary directories, and the
 * deployment error wrappers on errors built in memory. Identity texts are compared across a
 * rename, a copy and a link, and the move test then uses them as proof that the same object
 * arrived. Moves run with the platform's hooks where the result on disk matters, and with counting
 * hooks where attempts and waits matter, so no test sleeps through the retry delays.
 */
#include "gamehost/deploy/deployment/volume.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "base/fs/fs.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/deploy/deployment/errors.h"
#include "support/temp_dir.h"

namespace qb::gamehost::deployment {
namespace {

namespace stdfs = std::filesystem;

// Carries the number in the type that the retry and in-use tests search for, so a case can play
// the kernel's answer.
Error platformFailure(int code) { return Error::Typed("rename failed", platformFileError{code}); }

TEST(VolumeIdentity, FollowsTheObjectNotTheName) {
  test::TempDir dir;
  stdfs::create_directories(dir.path() / "a" / "inner");
  auto before = pathObjectIdentity(dir.File("a"));
  ASSERT_TRUE(before) << before.error().Message();
  // Seven characters for the volume prefix, 8 device digits, 7 for the index prefix and 16 inode
  // digits make 38. A device number of 2^32 or more would print longer.
  EXPECT_EQ(before->size(), 38u);
  EXPECT_EQ(before->rfind("volume:", 0), 0u);
  stdfs::rename(dir.path() / "a", dir.path() / "b");
  EXPECT_EQ(*pathObjectIdentity(dir.File("b")), *before);
  stdfs::copy(dir.path() / "b", dir.path() / "c", stdfs::copy_options::recursive);
  // b still exists while c is read, so the copy cannot have been given the same inode number.
  EXPECT_NE(*pathObjectIdentity(dir.File("c")), *before);
  // A link is never followed: at the end it has an identity of its own, on
  // the way it is refused (a swapped-in link cannot lend another tree's).
  stdfs::create_directory_symlink(dir.path() / "b", dir.path() / "link");
  EXPECT_NE(*pathObjectIdentity(dir.File("link")), *before);
  auto through = pathObjectIdentity(dir.File("link/inner"));
  ASSERT_FALSE(through);
  // The kind of failure matters: resolveVolumeIdentity climbs to the parent on ErrNotFound, so a
  // refused link reported as missing would be answered with an ancestor's volume.
  EXPECT_FALSE(Is(through.error(), fs::ErrNotFound)) << through.error().Message();
  EXPECT_FALSE(pathObjectIdentity("relative/path"));

  auto missing = pathObjectIdentity(dir.File("nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), fs::ErrNotFound));
}

TEST(VolumeIdentity, ResolvesNotYetCreatedPathsAndRefusesCrossVolume) {
  test::TempDir dir;
  auto volume = platformVolumeIdentity(dir.path().string());
  ASSERT_TRUE(volume);
  EXPECT_EQ(volume->size(), 15u);
  // None of x/y/z, x/y and x exists, so three lookups fail and the fourth, of the test directory
  // itself, answers.
  EXPECT_EQ(*resolveVolumeIdentity(dir.File("x/y/z")), *volume);
  // An empty Error reads as false, so this expects the two paths to share a volume although
  // neither exists yet.
  EXPECT_FALSE(verifySameVolume(dir.File("staging/new"), dir.File("install")));
  // /proc is a file system of its own on every Linux machine.
  EXPECT_EQ(verifySameVolume(dir.File("install"), "/proc/self"), ErrGameDeploymentCrossVolume);
}

TEST(DirectoryMove, RenamesDurablyAndNeverOverAnExistingTarget) {
  test::TempDir dir;
  stdfs::create_directories(dir.path() / "src" / "file");
  // An empty directory is the telling target: a plain rename would replace it silently, and only
  // RENAME_NOREPLACE makes the first move fail.
  stdfs::create_directories(dir.path() / "taken");
  const std::string id = *pathObjectIdentity(dir.File("src"));
  const fs::Dir held = *fs::Dir::Open(dir.path().string());
  auto refused = moveDeploymentDirectoryAt(Background(), held, "src", held, "taken", dir.File("src"), dir.File("taken"), id,
                                           platformDirectoryMoveHooks(SystemClockInstance()));
  // The kernel answers EEXIST, which is not retryable, so the system clock is never slept on.
  EXPECT_FALSE(refused.moved);
  ASSERT_TRUE(As<deploymentFilesystemError>(refused.err));
  EXPECT_EQ(As<deploymentFilesystemError>(refused.err)->operation, "move_directory");
  EXPECT_TRUE(stdfs::exists(dir.path() / "src" / "file"));

  // The refused move left src in place, so the identity read earlier still describes it.
  auto moved = moveDeploymentDirectoryAt(Background(), held, "src", held, "dst", dir.File("src"), dir.File("dst"), id,
                                         platformDirectoryMoveHooks(SystemClockInstance()));
  ASSERT_TRUE(moved.moved) << moved.err.Message();
  EXPECT_FALSE(moved.err);
  EXPECT_EQ(*pathObjectIdentity(dir.File("dst")), id);
}

// The rename hook only counts and answers. src stays on disk and dst stays absent, so the check
// between attempts passes unless a case creates dst itself.
TEST(DirectoryMove, RetriesHeldObjectsWithBoundedWaits) {
  test::TempDir dir;
  stdfs::create_directories(dir.path() / "src");
  const std::string id = *pathObjectIdentity(dir.File("src"));
  const fs::Dir held = *fs::Dir::Open(dir.path().string());
  struct Case {
    const char* name;
    int blocked_attempts;  // attempts that fail before the object is released
    int code;
    bool recreate_target;  // another process creates the target during the first wait
    int want_attempts;
    bool want_moved;
  };
  // With three blocked attempts the fourth succeeds after three waits. A count of 100 is simply
  // more than the seven attempts the delays allow. EEXIST ends its case at the first failure
  // because it is not retryable.
  const Case cases[] = {
      {"clears after three", 3, EBUSY, false, 4, true},
      {"held throughout", 100, EBUSY, false, 7, false},
      {"access denied retried", 1, EACCES, false, 2, true},
      {"other failure not retried", 100, EEXIST, false, 1, false},
      {"target recreated", 100, EBUSY, true, 1, false},
  };
  for (const auto& c : cases) {
    int attempts = 0;
    std::vector<Duration> waits;
    directoryMoveHooks hooks{
        .rename = [&](const std::string&, const std::string&) -> Error {
          return ++attempts <= c.blocked_attempts ? platformFailure(c.code) : Error();
        },
        .sleep = [&](const Context&, Duration d) -> Error {
          waits.push_back(d);
          // The target appears during the first wait, so the check after it ends the move with one
          // attempt, although EBUSY alone would allow six more.
          if (c.recreate_target) stdfs::create_directories(dir.path() / "dst");
          return {};
        },
    };
    auto r = moveDeploymentDirectoryAt(Background(), held, "src", held, "dst", dir.File("src"), dir.File("dst"), id,
                                       hooks);
    EXPECT_EQ(attempts, c.want_attempts) << c.name;
    EXPECT_EQ(r.moved, c.want_moved) << c.name;
    // A move reports either success without an error or a failure with one; moved together with an
    // error is left to a failed flush, which a hook cannot express.
    EXPECT_EQ(!r.err, c.want_moved) << c.name;
    if (c.want_attempts == 4) {
      using std::chrono::milliseconds;
      EXPECT_EQ(waits, (std::vector<Duration>{milliseconds(50), milliseconds(100), milliseconds(200)}));
    }
    if (c.want_attempts == 7) {
      Duration total{};
      for (auto w : waits) total += w;
      // 50 + 100 + 200 + 400 + 800 + 1000 ms, each delay used once.
      EXPECT_EQ(total, std::chrono::milliseconds(2550));
      EXPECT_TRUE(isDeploymentFileInUse(r.err));
    }
    // A dst left behind would fail the check between attempts in a case that follows.
    stdfs::remove_all(dir.path() / "dst");
  }
}

TEST(DirectoryMove, CancelledContextStopsBeforeAnyAttempt) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  int attempts = 0;
  directoryMoveHooks hooks{.rename = [&](const std::string&, const std::string&) -> Error {
                             ++attempts;
                             return {};
                           },
                           .sleep = [](const Context&, Duration) -> Error { return {}; }};
  test::TempDir dir;
  const fs::Dir held = *fs::Dir::Open(dir.path().string());
  // Neither name exists and the identity is empty, which does not matter here: the context is
  // looked at before the first rename, and the folders are read only after a wait.
  auto r = moveDeploymentDirectoryAt(ctx, held, "a", held, "b", "/a", "/b", "", hooks);
  EXPECT_EQ(attempts, 0);
  EXPECT_FALSE(r.moved);
  EXPECT_TRUE(Is(r.err, ErrCanceled));
}

// EACCES is retried like EBUSY but means denied access, so it must not be reported as a file in
// use. The first line also shows that the number is found below a Join and a filesystem wrapper.
TEST(DirectoryMove, InUseTest) {
  EXPECT_TRUE(isDeploymentFileInUse(Join(ErrGameDeploymentOccupied, filesystemError("move_directory", platformFailure(EBUSY)))));
  EXPECT_FALSE(isDeploymentFileInUse(filesystemError("move_directory", platformFailure(EACCES))));
  EXPECT_FALSE(isDeploymentFileInUse(ErrGameDeploymentOccupied));
}

TEST(DeploymentErrors, WrappersKeepTheirCause) {
  Error inner = stepError("place_payload", filesystemError("move_directory", ErrGameDeploymentOccupied));
  Error outer = stepError("activate_game_payload", inner);
  EXPECT_EQ(outer.Message().rfind("game deployment step failed: activate_game_payload", 0), 0u) << outer.Message();
  ASSERT_TRUE(As<deploymentStepError>(outer));
  // As answers with the nearest match, so the outer step hides the inner one until Unwrap goes
  // past it.
  EXPECT_EQ(As<deploymentStepError>(outer)->step, "activate_game_payload");
  ASSERT_EQ(outer.Unwrap().size(), 1u);
  EXPECT_EQ(As<deploymentStepError>(outer.Unwrap()[0])->step, "place_payload");
  // The sentinel lies under two step errors and one filesystem error, and Is must still reach it.
  EXPECT_TRUE(Is(outer, ErrGameDeploymentOccupied));
  Error budget = budgetFailure("ACQUIRING", std::chrono::minutes(15), ErrDeadlineExceeded);
  EXPECT_EQ(budget.Message().rfind("deployment budget exceeded", 0), 0u);
  EXPECT_EQ(As<deploymentBudgetFailure>(budget)->idle, std::chrono::minutes(15));
  EXPECT_TRUE(Is(budget, ErrDeadlineExceeded));
}

}  // namespace
}  // namespace qb::gamehost::deployment
