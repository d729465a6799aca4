/*
 * Drives creation, sealing and removal of tool directories on a real file tree, then reads owners,
 * access lists and names back from disk. One fixture keeps a private workspace open and makes
 * files look as if the tool had left them; the other hands the surrounding folder to a second
 * account that renames things while handles stay open. Files are given to other accounts with
 * chown, so the process needs the privilege to do that. An Error is true when it carries a
 * failure, so EXPECT_FALSE on one expects success, while a Result is true when it holds a value.
 */
#include "modmanager/executor/managed_tools.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "modmanager/domain/errors.h"
#include "modmanager/executor/file_errors.h"
#include "modmanager/executor/managed_private.h"
#include "modmanager/executor/executor_test_private.h"
#include "platform/managed_security.h"
#include "support/link_race.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::modmanager::executor {
namespace {

namespace stdfs = std::filesystem;

constexpr std::uint32_t kTool = 60005;

// O_NOFOLLOW makes the open fail if the last component is a link, so what is read belongs to the
// object itself and not to a link's target.
platform::ObjectSecurity securityOf(const stdfs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW);
  auto sec = platform::ReadObjectSecurity(fd);
  ::close(fd);
  return sec ? *sec : platform::ObjectSecurity{};
}

class ToolDirectoryTest : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running, so the tests can use workspace and
  // held without checking them again.
  void SetUp() override {
    auto made = ensureTestPrivateDirectory(ctx, tmp.path().string(), "workspace", true);
    ASSERT_TRUE(made) << made.error().Message();
    workspace = *made;
    auto opened = fs::Dir::Open(workspace);
    ASSERT_TRUE(opened) << opened.error().Message();
    held = std::move(*opened);
  }
  // Opens a fresh handle beneath held on each call. The function returns a value, so it cannot use
  // ASSERT: a failed open is recorded as a test failure and an empty Dir is returned. When passed
  // straight to a seal, the temporary stays open until that call has returned.
  fs::Dir task(const std::string& name) {
    auto opened = held.OpenDir(*fs::RelPath::Parse(name));
    EXPECT_TRUE(opened) << opened.error().Message();
    return opened ? std::move(*opened) : fs::Dir();
  }
  stdfs::path at(const std::string& relative) const { return stdfs::path(workspace) / relative; }
  // Only the file goes to the tool's account; parent directories created on the way stay with the
  // test process. Mode 0664 is wider than the private form, so a later seal has both an owner and
  // a mode to change.
  void toolFile(const std::string& relative) {
    stdfs::create_directories(at(relative).parent_path());
    std::ofstream(at(relative)) << "x";
    ASSERT_EQ(::chown(at(relative).c_str(), kTool, 0), 0);
    ASSERT_EQ(::chmod(at(relative).c_str(), 0664), 0);
  }

  // Declared before held, so it is destroyed after it and the handle is closed first.
  test::TempDir tmp;
  Context ctx = Background();
  const Clock& clock = SystemClockInstance();
  std::string workspace;
  fs::Dir held;
};

TEST_F(ToolDirectoryTest, WorkspaceMustBePrivateWhereNobodyCanMoveIt) {
  // Each look holds the folder and the workspace afresh, as a caller does.
  auto verify = [&]() -> Error {
    fs::Dir parent = QB_TRY(fs::Dir::Open(tmp.path().string()));
    fs::Dir dir = QB_TRY(fs::Dir::Open(workspace));
    return VerifyModToolWorkspaceAt(ctx, parent, dir);
  };
  EXPECT_FALSE(verify());
  // The workspace itself is unchanged here; a parent that anyone may write is enough for refusal,
  // since they could rename the workspace away.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0777), 0);
  EXPECT_EQ(diagnosticTag(verify()), "acl_ace_untrusted");
  // Restoring the parent first leaves the workspace's own 0755 as the only cause of the next
  // refusal.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0700), 0);
  ASSERT_EQ(::chmod(workspace.c_str(), 0755), 0);
  EXPECT_TRUE(domain::HasCode(verify(), domain::CodeFileConflict));
}

TEST_F(ToolDirectoryTest, HeldWorkspaceMustBePrivateWhereNobodyCanMoveIt) {
  auto parent = fs::Dir::Open(tmp.path().string());
  ASSERT_TRUE(parent) << parent.error().Message();
  EXPECT_FALSE(VerifyModToolWorkspaceAt(ctx, *parent, held));
  // Both handles were opened before this change, so the refusal shows that permissions are read at
  // the time of the check, not remembered from the open.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0777), 0);
  EXPECT_EQ(diagnosticTag(VerifyModToolWorkspaceAt(ctx, *parent, held)), "acl_ace_untrusted");
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0700), 0);
  ASSERT_EQ(::chmod(workspace.c_str(), 0755), 0);
  EXPECT_TRUE(domain::HasCode(VerifyModToolWorkspaceAt(ctx, *parent, held), domain::CodeFileConflict));
}

TEST_F(ToolDirectoryTest, CreateSealAndRemove) {
  ASSERT_TRUE(CreateModToolDirectoryAt(ctx, held, "task"));
  EXPECT_FALSE(CreateModToolDirectoryAt(ctx, held, "task")) << "an existing child is an error";
  // The name must be a single segment: "a/b" is reported as invalid input, not as a missing folder
  // "a".
  auto bad = CreateModToolDirectoryAt(ctx, held, "a/b");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(domain::HasCode(bad.error(), domain::CodeInvalidInput));
  auto created = securityOf(at("task"));
  EXPECT_EQ(platform::AclText(created.access), "u::rwx,g::---,o::---");
  EXPECT_EQ(platform::AclText(created.defaults), "u::rwx,g::---,o::---");

  // What the tool left is its own; sealing makes it the service's.
  toolFile("task/steamapps/content/item/a.pak");
  // Account 0 is not an ordinary account, so the seal is refused; the same tree is then sealed
  // with the tool's real uid.
  EXPECT_TRUE(domain::HasCode(SealModToolDirectoryAt(ctx, task("task"), 0, clock),
                              domain::CodeCapabilityUnavailable));
  ASSERT_FALSE(SealModToolDirectoryAt(ctx, task("task"), kTool, clock));
  auto sealed = securityOf(at("task/steamapps/content/item/a.pak"));
  EXPECT_EQ(sealed.uid, platform::ProcessAccount());
  // The file goes from 0664 to read and write for its owner alone.
  EXPECT_EQ(platform::AclText(sealed.access), "u::rw-,g::---,o::---");
  // The default list matters only while new objects are being created in the directory; sealing
  // drops it.
  EXPECT_TRUE(securityOf(at("task")).defaults.empty());
  struct stat before {}, after {};
  ASSERT_EQ(::stat(at("task/steamapps/content/item/a.pak").c_str(), &before), 0);
  // Setting an owner or mode updates the change time even when the value stays the same, so an
  // equal stamp shows that the second seal skipped the file.
  ASSERT_FALSE(SealModToolDirectoryAt(ctx, task("task"), kTool, clock));
  ASSERT_EQ(::stat(at("task/steamapps/content/item/a.pak").c_str(), &after), 0);
  EXPECT_EQ(before.st_ctim.tv_nsec, after.st_ctim.tv_nsec) << "a sealed tree is left as it is";

  // Another account's file is not taken over.
  toolFile("task/other.txt");
  // The file now belongs to 60006, neither the service nor the tool uid passed in, so the seal
  // must fail. It stays in the tree, and the removal below has to delete it as well.
  ASSERT_EQ(::chown(at("task/other.txt").c_str(), kTool + 1, 0), 0);
  EXPECT_EQ(diagnosticTag(SealModToolDirectoryAt(ctx, task("task"), kTool, clock)), "acl_owner_untrusted");

  // Removal deletes a link as a link and keeps what it points to.
  stdfs::create_directory(tmp.path() / "outside");
  std::ofstream(tmp.path() / "outside/keep") << "k";
  stdfs::create_directory_symlink(tmp.path() / "outside", at("task/link"));
  ASSERT_FALSE(RemoveModToolDirectoryAt(ctx, held, "task", clock));
  EXPECT_FALSE(stdfs::exists(at("task")));
  EXPECT_TRUE(stdfs::exists(tmp.path() / "outside/keep"));
  EXPECT_FALSE(RemoveModToolDirectoryAt(ctx, held, "task", clock)) << "a missing directory is removed already";
}

TEST_F(ToolDirectoryTest, RemovalIsBoundedInDepth) {
  ASSERT_TRUE(CreateModToolDirectoryAt(ctx, held, "deep"));
  std::string path = "deep";
  // "deep" itself is level 0, so 64 appended parts put the innermost directory at level 64,
  // exactly kToolTreeDepth.
  for (int i = 0; i < 64; ++i) path += "/d";
  stdfs::create_directories(at(path));
  ASSERT_FALSE(RemoveModToolDirectoryAt(ctx, held, "deep", clock)) << "64 levels below";
  ASSERT_TRUE(CreateModToolDirectoryAt(ctx, held, "deeper"));
  path = "deeper";
  // One part more reaches level 65, just past the limit.
  for (int i = 0; i < 65; ++i) path += "/d";
  stdfs::create_directories(at(path));
  EXPECT_EQ(diagnosticTag(RemoveModToolDirectoryAt(ctx, held, "deeper", clock)), "depth_or_entry_limit");
}

// The held forms, where another account writes the folder the tool
// directory or its workspace lies in: the game's account (kGame) may move
// them away and put a folder of its choice at their names.
class HeldToolDirectoryTest : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kGame = 60001;
  void SetUp() override {
    outer = tmp.path() / "game";
    stdfs::create_directory(outer);
    // The game's account needs search permission on this folder to reach outer at all.
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    // A tree of the tool's own elsewhere in the game's folder: nothing the
    // seal of one tool directory may take over.
    stdfs::create_directories(outer / "victim/task");
    std::ofstream(outer / "victim/task/own.txt") << "v";
    for (const char* p : {"victim", "victim/task", "victim/task/own.txt"}) {
      ASSERT_EQ(::chown((outer / p).c_str(), kTool, kTool), 0);
    }
    // Owned by the tool and not in the private form, this file is just what a seal would change if
    // it went by name, so a stray seal would show up in the snapshot comparison.
    ASSERT_EQ(::chmod((outer / "victim/task/own.txt").c_str(), 0664), 0);
  }
  // The game's account owns the folder from now on.
  void handOver() {
    // Owning a folder is enough to rename its entries, even those of other accounts. Tests call
    // this only after preparing what they need inside it.
    ASSERT_EQ(::chown(outer.c_str(), kGame, kGame), 0);
    ASSERT_EQ(::chmod(outer.c_str(), 0755), 0);
  }
  // Runs a command as the game's account.
  std::pair<int, std::string> asGame(const std::string& command) {
    // The command is wrapped in single quotes for sh, so it must not contain any itself.
    return test::RunCommand("setpriv --reuid=" + std::to_string(kGame) + " --regid=" + std::to_string(kGame) +
                            " --clear-groups sh -c '" + command + "'");
  }

  test::TempDir tmp;
  Context ctx = Background();
  const Clock& clock = SystemClockInstance();
  stdfs::path outer;
};

TEST_F(HeldToolDirectoryTest, SealTakesOverTheHeldDirectoryNotWhatLiesAtItsName) {
  stdfs::create_directories(outer / "staging/item");
  std::ofstream(outer / "staging/item/a.pak") << "a";
  for (const char* p : {"staging/item", "staging/item/a.pak"}) ASSERT_EQ(::chown((outer / p).c_str(), kTool, kTool), 0);
  ASSERT_EQ(::chmod((outer / "staging/item/a.pak").c_str(), 0664), 0);
  // The handle has to be opened before the renames: it stays with the directory, which is later
  // found at "moved", while the name "staging" leads to the victim tree.
  auto held = fs::Dir::Open((outer / "staging").string());
  ASSERT_TRUE(held) << held.error().Message();
  handOver();
  const test::TreeState victim = test::SnapshotTree((outer / "victim").string());
  // After the check that handed the folder over, the game's account puts
  // the tool's other tree in the staging's place.
  auto [rc, out] = asGame("cd " + outer.string() + " && mv staging moved && mv victim staging");
  ASSERT_EQ(rc, 0) << out;

  ASSERT_FALSE(SealModToolDirectoryAt(ctx, *held, kTool, clock));
  // The victim was recorded under its old name and is compared at "staging", where it lies now; an
  // empty difference means the seal left it alone.
  EXPECT_EQ(test::DiffTrees(victim, test::SnapshotTree((outer / "staging").string())), "");
  auto sealed = securityOf(outer / "moved/item/a.pak");
  EXPECT_EQ(sealed.uid, platform::ProcessAccount());
  EXPECT_EQ(platform::AclText(sealed.access), "u::rw-,g::---,o::---");
}

TEST_F(HeldToolDirectoryTest, CreateSealAndRemoveStayInTheHeldWorkspaceWhileItsNameIsRaced) {
  auto made = ensureTestPrivateDirectory(ctx, outer.string(), "workspace", true);
  ASSERT_TRUE(made) << made.error().Message();
  auto workspace = fs::Dir::Open(*made);
  ASSERT_TRUE(workspace) << workspace.error().Message();
  handOver();
  const test::TreeState victim = test::SnapshotTree((outer / "victim").string());
  // From here the name "workspace" may lead to the decoy at any moment, so the loop works through
  // the open handles and uses no full path.
  auto racer = test::LinkRacer::Start({.uid = kGame,
                                       .gid = kGame,
                                       .folder = (outer / "workspace").string(),
                                       .decoy = (outer / "victim").string(),
                                       .max_swaps = 3000,
                                       .pause_us = 1});
  ASSERT_TRUE(racer) << racer.error().Message();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto task = CreateModToolDirectoryAt(ctx, *workspace, "task");
    ASSERT_TRUE(task) << task.error().Message();
    auto file = task->CreateFile(*fs::RelPath::Parse("a.pak"));
    ASSERT_TRUE(file) << file.error().Message();
    // Owners are changed through descriptors because a chown by path could hit the decoy. With
    // both file and directory given to the tool, the seal has to take back the top directory too.
    ASSERT_EQ(::fchown(file->fd(), kTool, kTool), 0);
    ASSERT_EQ(::fchown(task->fd(), kTool, kTool), 0);
    ASSERT_FALSE(SealModToolDirectoryAt(ctx, *task, kTool, clock));
    auto sealed = task->Lstat(*fs::RelPath::Parse("a.pak"));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->uid, platform::ProcessAccount());
    // Removal also makes the next round possible, since creating "task" again would fail while it
    // exists.
    ASSERT_FALSE(RemoveModToolDirectoryAt(ctx, *workspace, "task", clock));
    auto gone = workspace->Lstat(*fs::RelPath::Parse("task"));
    EXPECT_FALSE(gone) << "the held workspace's task is removed";
  }
  // The racer is stopped before the trees are compared so that the names hold still. At least one
  // swap must have happened, or the rounds would have proved nothing about the race.
  const std::size_t swaps = racer->Stop();
  EXPECT_GT(swaps, 0u) << racer->output();
  EXPECT_EQ(test::DiffTrees(victim, test::SnapshotTree((outer / "victim").string())), "");
  EXPECT_TRUE(stdfs::is_directory(outer / "workspace")) << "the racer put the workspace back";
}

TEST(ToolBusyRetry, RetriesOnlyBusyFailures) {
  Context ctx = Background();
  int calls = 0;
  // Calls 1 and 2 return EBUSY and call 3 succeeds, which ends the loop with calls at 3.
  EXPECT_FALSE(retryModToolBusy(ctx, SystemClockInstance(), [&] { return ++calls < 3 ? errnoError(EBUSY) : Error(); }));
  EXPECT_EQ(calls, 3);
  calls = 0;
  // EACCES is not a busy failure, so it is returned after the first attempt without a retry.
  EXPECT_TRUE(retryModToolBusy(ctx, SystemClockInstance(), [&] {
    ++calls;
    return errnoError(EACCES);
  }));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace qb::modmanager::executor
