// The direct path's removal and outcomes: links inside the tree are removed
// and never followed, unsafe roots are refused before anything is touched,
// an entry that cannot be removed ends the deletion INCOMPLETE with the root
// to clean up by hand, and every time written is whole milliseconds, never
// before the command was issued.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/crypto/sha256.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/data/deletion/executor.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "gamehost/nodestate/node/local_directory_platform.h"
#include "support/gamehost/journal_fixture.h"
#include "support/gamehost/local_layout.h"
#include "support/link_race.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::gamehost::deletion {
namespace {

using fixtures::JournalFixture;
using fixtures::MakeCommand;
using fixtures::T0;
namespace fsys = std::filesystem;

void writeContent(const fsys::path& p, std::string_view content) {
  fsys::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

TEST(DirectRemoval, RemovesLinksAsLinksAndRefusesUnsafeRoots) {
  test::TempDir top;
  auto opened = fixtures::OpenLocalLayout(top.path() / "managed");
  ASSERT_TRUE(opened) << opened.error().Message();
  const DirectoryLayout& layout = **opened;
  const fsys::path managed = top.path() / "managed";
  const fsys::path root = managed / "instances" / "i1";
  writeContent(root / "save" / "a.dat", "a");
  writeContent(managed / "outside" / "keep.txt", "keep");
  fsys::create_directory_symlink(managed / "outside", root / "save" / "dir-link");
  fsys::create_symlink(managed / "outside" / "keep.txt", root / "file-link");
  std::atomic<std::uint64_t> completed{0};
  ASSERT_FALSE(removeDirectDirectory(Background(), layout, root.string(), completed));
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(root)));
  EXPECT_TRUE(fsys::exists(managed / "outside" / "keep.txt"));
  EXPECT_EQ(completed.load(), 5u) << "a file, two links, a folder and the root";

  // A root that is itself a link goes as the link.
  fsys::create_directory_symlink(managed / "outside", root);
  ASSERT_FALSE(removeDirectDirectory(Background(), layout, root.string(), completed));
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(root)));
  EXPECT_TRUE(fsys::exists(managed / "outside" / "keep.txt"));
  // Nothing to remove under a parent that does not exist.
  EXPECT_FALSE(removeDirectDirectory(Background(), layout, (managed / "gone" / "i1").string(), completed));

  for (const std::string& unsafe : std::vector<std::string>{"", "relative/i1", "/",
                                                            (managed / "instances" / ".." / "i1").string(),
                                                            (managed / "instances" / "i1/").string()}) {
    EXPECT_TRUE(Is(removeDirectDirectory(Background(), layout, unsafe, completed), ErrUnsafeStorageRoot)) << unsafe;
  }
  // A folder on the way that is a link is refused and its target kept.
  writeContent(managed / "outside" / "i1" / "victim.txt", "victim");
  fsys::create_directory_symlink(managed / "outside", managed / "linked");
  EXPECT_TRUE(Is(removeDirectDirectory(Background(), layout, (managed / "linked" / "i1").string(), completed),
                 ErrUnsafeStorageRoot));
  EXPECT_TRUE(fsys::exists(managed / "outside" / "i1" / "victim.txt"));
}

TEST(DirectRemoval, TimesAreWholeMillisecondsNeverBeforeTheIssueOrTheFloor) {
  Command c;
  c.IssuedAt = T0() + std::chrono::microseconds(123456);
  const Time issued_up = T0() + std::chrono::milliseconds(124);
  EXPECT_EQ(directDeletionTime(Time{}, T0(), c), issued_up) << "a clock behind the issue time";
  EXPECT_EQ(directDeletionTime(Time{}, T0() + std::chrono::microseconds(500400), c), T0() + std::chrono::milliseconds(500))
      << "an observed time is cut to its millisecond";
  EXPECT_EQ(directDeletionTime(T0() + std::chrono::seconds(2), T0() + std::chrono::seconds(1), c),
            T0() + std::chrono::seconds(2));
}

class PassingController final : public DeletionController, public DirectDeletionController {
 public:
  DirectDeletionController* DirectDeletion() override { return this; }
  Error PrepareDirectDeletion(const Context&, const InstanceDeletionIntent&) override { return prepare; }
  Error FinishDirectDeletion(const Context&, const InstanceDeletionIntent&) override {
    ++finished;
    return {};
  }
  Error prepare;
  int finished = 0;
};

class DirectExecutorTest : public JournalFixture {
 protected:
  static constexpr std::string_view kHost = "0190f5a2-4c1d-7b3e-8a9f-fedcba987654";
  static constexpr std::string_view kInstance = "0190f5a2-4c1d-7b3e-8a9f-0000000000aa";

  void SetUp() override {
    JournalFixture::SetUp();
    auto platform = newLocalDirectoryPlatform((dir_.path() / "managed").string());
    ASSERT_TRUE(platform) << platform.error().Message();
    auto layout = OpenDirectoryLayout(Background(), StorageRootCandidate{"local-default", 1}, *platform);
    ASSERT_TRUE(layout) << layout.error().Message();
    layout_ = std::make_shared<const DirectoryLayout>(std::move(*layout));
    auto executor = DeletionExecutor::New(&journal(), layout_, controller_);
    ASSERT_TRUE(executor) << executor.error().Message();
    executor_ = std::move(*executor);
    root_ = layout_->Instance(Background(), kInstance)->Root;
  }

  Command command(std::string id = "0190f5a2-4c1d-7b3e-8a9f-100000000011", std::uint64_t sequence = 1) {
    Command c =
        MakeCommand(CommandType::DeleteInstance, std::string(kHost), sequence, std::move(id), std::string(kInstance));
    c.DesiredRevision = 5;
    InstanceDeletionIntent intent{.DeletionScope = 2, .InstanceID = std::string(kInstance),
                                  .HostID = std::string(kHost), .OwnerID = "0190f5a2-4c1d-7b3e-8a9f-000000000001",
                                  .DeletionRevision = 1, .DeleteConfig = true, .DeleteLiveSave = true,
                                  .BackupIDs = std::vector<std::string>{},
                                  .RetainedDatasetIDs = std::vector<std::string>{}};
    c.Payload = DeleteResourcePayload{.ResourceKind = "INSTANCE", .Disposition = "DESTROY", .DeletionRevision = 1,
                                      .InstanceDeletionIntent = intent};
    return c;
  }

  std::shared_ptr<PassingController> controller_ = std::make_shared<PassingController>();
  std::shared_ptr<const DirectoryLayout> layout_;
  std::unique_ptr<DeletionExecutor> executor_;
  std::string root_;
};

TEST_F(DirectExecutorTest, ARecordedProcessEndsTheCommandNotStoppedWithNothingTouched) {
  writeContent(fsys::path(root_) / "save" / "world.db", "world");
  controller_->prepare = ErrInstanceMustBeStopped;
  const Command c = command();
  ASSERT_TRUE(Accept(journal(), Background(), c));
  auto r = executor_->Execute(Background(), nullptr, c);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->State, 3u);
  ASSERT_TRUE(r->Failure);
  EXPECT_EQ(r->Failure->Code, "INSTANCE_NOT_STOPPED");
  EXPECT_EQ(r->Failure->Category, 3u);
  EXPECT_EQ(r->TerminalStateSHA256, crypto::Sha256Sum(c.ID + ":INSTANCE_NOT_STOPPED"));
  EXPECT_EQ(r->FinishedAt, T0() + std::chrono::milliseconds(124)) << "never before the issue time";
  EXPECT_FALSE(r->InstanceDeletionResult);
  EXPECT_EQ(Scalar<std::int64_t>("SELECT count(*) FROM instance_direct_deletions"), 0);
  EXPECT_TRUE(fsys::exists(fsys::path(root_) / "save" / "world.db"));
  EXPECT_EQ(controller_->finished, 0);
}

TEST_F(DirectExecutorTest, OtherCommandsAndTheLargestExpectedRevisionAreRefused) {
  Command c = command();
  c.ExpectedActualRevision = 9223372036854775807ULL;
  EXPECT_TRUE(Is(executor_->Execute(Background(), nullptr, c).error(), ErrInvalidCommand));
  Command stop = MakeCommand(CommandType::StopInstance, std::string(kHost), 1);
  EXPECT_TRUE(Is(executor_->Execute(Background(), nullptr, stop).error(), ErrInvalidCommand));
  EXPECT_TRUE(Is(executor_->SwitchLayout(nullptr), ErrInvalidCommand));
}

// An entry that cannot be removed (a mount point inside the tree, in a
// mount namespace of a child of its own) ends the deletion INCOMPLETE:
// failed, the root to clean up by hand, the reason, and the instance's
// runtime still released.
TEST_F(DirectExecutorTest, AnEntryThatCannotBeRemovedEndsTheDeletionIncomplete) {
  if (geteuid() != 0) GTEST_SKIP() << "a mount point needs a mount namespace (root)";
  writeContent(fsys::path(root_) / "save" / "a.dat", "a");
  fsys::create_directories(fsys::path(root_) / "save" / "mounted");
  const Command c = command();
  ASSERT_TRUE(Accept(journal(), Background(), c));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", (fsys::path(root_) / "save" / "mounted").c_str(), "tmpfs", 0, nullptr) != 0) {
      _exit(10);
    }
    auto r = executor_->Execute(Background(), nullptr, c);
    if (!r) _exit(11);
    const auto& outcome = r->InstanceDeletionResult ? r->InstanceDeletionResult->DirectOutcome : std::nullopt;
    if (r->State != 3 || !r->Failure || r->Failure->Code != "INSTANCE_FILES_CLEANUP_INCOMPLETE" ||
        r->Failure->Category != 7) {
      _exit(12);
    }
    if (!outcome || outcome->CleanupState != "INCOMPLETE" || outcome->ManualCleanupPath != root_ ||
        outcome->ReasonCode != "FILE_IN_USE") {
      _exit(13);
    }
    if (controller_->finished != 1) _exit(14);
    if (fsys::exists(fsys::path(root_) / "save" / "a.dat")) _exit(15);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 namespace, 11 error, 12 result, 13 outcome, 14 release, 15 file left";
}

// The storage root sits in a folder its user owns (a root moved into their
// home), and that user exchanges the root with a link to another account's
// tree of the same shape, back and forth while deletions run (the root is
// root's and owner-only, so the user cannot watch it to time the swap).
// The other tree never changes, and the deletion answers success only with
// the instance's own root gone.
TEST_F(DirectExecutorTest, AStorageRootExchangedForALinkNeverLetsTheRemovalIntoAnotherTree) {
  if (geteuid() != 0) GTEST_SKIP() << "the racing account is a real second uid (setpriv, root)";
  const fsys::path managed = dir_.path() / "managed";
  const fsys::path victim = dir_.path() / "victim";
  writeContent(victim / "instances" / std::string(kInstance) / "save" / "world.db", "world victim");
  writeContent(victim / "instances" / std::string(kInstance) / "config" / "server.cfg", "config victim");
  ASSERT_EQ(test::RunCommand("chown -R 60002:60002 '" + victim.string() + "'").first, 0);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chown(dir_.path().c_str(), 60001, 60001), 0);
  const test::TreeState before = test::SnapshotTree(victim.string());

  std::size_t swaps = 0, succeeded = 0;
  constexpr std::uint32_t kPauses[] = {20, 60, 150, 400, 1000, 2500};
  // Repeated while the racer has not exchanged yet (under load a round can
  // end before its turn); fewer than 100 attempts, for the command's id.
  for (test::RaceRounds raced(24, 4); raced.More(swaps > 0);) {
    const int round = raced.Attempt();
    writeContent(fsys::path(root_) / "save" / "world.db", "world");
    writeContent(fsys::path(root_) / "config" / "server.cfg", "config");
    char id[64];
    std::snprintf(id, sizeof id, "0190f5a2-4c1d-7b3e-8a9f-1000000001%02d", round);
    const Command c = command(id, static_cast<std::uint64_t>(round + 1));
    auto accepted = Accept(journal(), Background(), c);
    ASSERT_TRUE(accepted) << round << ": " << accepted.error().Message();
    auto racer = test::LinkRacer::Start({.folder = managed.string(), .decoy = victim.string(), .max_swaps = 600,
                                         .pause_us = kPauses[round % 6]});
    ASSERT_TRUE(racer) << racer.error().Message();
    auto r = executor_->Execute(Background(), nullptr, c);
    swaps += racer->Stop();
    const std::string round_name = "round " + std::to_string(round);
    EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(victim.string())), "")
        << round_name << ": " << (r ? "state " + std::to_string(r->State) : r.error().Message());
    if (r && r->State == 1) {
      ++succeeded;
      EXPECT_FALSE(fsys::exists(fsys::symlink_status(root_))) << round_name << ": success with the root still there";
    }
  }
  EXPECT_GT(swaps, 0u);
  RecordProperty("swaps", static_cast<int>(swaps));
  RecordProperty("succeeded", static_cast<int>(succeeded));
}

}  // namespace
}  // namespace qb::gamehost::deletion
