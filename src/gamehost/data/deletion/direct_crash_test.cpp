// Crash safety of the direct deletion: a child process deletes an instance
// root through the real dispatcher and is killed with SIGKILL before its
// removal started, at several depths of the removal (held at its open of a
// world folder once as many worlds are gone as the point asks, so the kill
// lands there however the machine schedules the two), after the runtime was
// released, and not at all. After every kill the data the deletion must
// not touch (another instance, the backups, a folder a link in the tree
// points to) is checked file by file with sha256sum, every file left of the
// deleted root is whole, the journal passes sqlite3's integrity check, and
// the next run finishes the same command on its stored root.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "gamehost/data/deletion/deletion_test_util.h"
#include "gamehost/data/deletion/executor.h"
#include "gamehost/nodestate/dispatch/dispatcher.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "gamehost/nodestate/node/local_directory_platform.h"
#include "support/crash_harness.h"
#include "support/open_gate.h"
#include "support/gamehost/journal_fixture.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::gamehost::deletion {
namespace {

using namespace testutil;
namespace fsys = std::filesystem;

constexpr std::string_view kCommandID = "0190f5a2-4c1d-7b3e-8a9f-100000000011";
constexpr int kFiles = 4000;
constexpr int kWorlds = 8;

// What the child reports.
constexpr std::int64_t kPrepared = 1;
constexpr std::int64_t kReleased = 2;
constexpr std::int64_t kCompleted = 3;

Command deletionCommand() { return DeletionCommand(DeletionIntent(2), kCommandID); }

// The runtime side of the child: it only tells the parent where it is.
class ReportingController final : public DeletionController, public DirectDeletionController {
 public:
  explicit ReportingController(int out) : out_(out) {}
  DirectDeletionController* DirectDeletion() override { return this; }
  Error PrepareDirectDeletion(const Context&, const InstanceDeletionIntent&) override {
    test::Report(out_, kPrepared);
    return {};
  }
  Error FinishDirectDeletion(const Context&, const InstanceDeletionIntent&) override {
    test::Report(out_, kReleased);
    return {};
  }

 private:
  int out_;
};

// Runs only as the child of the crash test: dispatches the deletion once.
TEST(DirectDeletionCrashChild, DeletesUntilKilled) {
  auto setup = test::CrashChildEnvironment();
  if (!setup) GTEST_SKIP() << "runs only as the crash test's child";
  RunDeletionChild(*setup, deletionCommand(), kCompleted, [&](const std::shared_ptr<const DirectoryLayout>&) {
    return std::make_shared<ReportingController>(setup->reports);
  });
}

class DirectDeletionCrash : public DeletionCrashTest {
 protected:
  void SetUp() override {
    DeletionCrashTest::SetUp();
    if (HasFatalFailure()) return;

    for (int i = 0; i < kFiles; ++i) {
      write(root_ / "save" / ("world" + std::to_string(i % kWorlds)) / ("region" + std::to_string(i)),
            std::string(64 + i % 512, static_cast<char>('a' + i % 26)));
    }
    write(root_ / "config" / "server.ini", "port=1");
    // What must survive: another instance, the backups, and the target of a
    // link inside the deleted tree.
    write(managed_ / "instances" / "other" / "save" / "world.db", std::string(100000, 'w'));
    write(managed_ / "backups" / std::string(kInstance) / "b1.zip", std::string(50000, 'z'));
    write(dir_.path() / "outside" / "keep.txt", "kept");
    fsys::create_directory_symlink(dir_.path() / "outside", root_ / "save" / "link-out");
    kept_ = digests({managed_ / "instances" / "other", managed_ / "backups", dir_.path() / "outside"});
    original_ = digests({root_});
    ASSERT_EQ(original_.size(), static_cast<std::size_t>(kFiles + 1));
  }

  static void write(const fsys::path& p, std::string_view content) { testutil::write(p, content); }
  static std::map<std::string, std::string> digests(const std::vector<fsys::path>& folders) {
    return testutil::digests(folders);
  }

  std::size_t remainingFiles() const {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fsys::recursive_directory_iterator(root_, ec); !ec && it != fsys::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_regular_file(ec)) ++n;
    }
    return n;
  }

  void checkAfterKill() {
    EXPECT_EQ(digests({managed_ / "instances" / "other", managed_ / "backups", dir_.path() / "outside"}), kept_);
    ExpectJournalWhole(managed_);
    if (!fsys::exists(fsys::symlink_status(root_))) return;
    for (const auto& [path, digest] : digests({root_})) {
      auto it = original_.find(path);
      ASSERT_NE(it, original_.end()) << path << " appeared in the deleted tree";
      EXPECT_EQ(digest, it->second) << path << " is not whole";
    }

  }

  std::map<std::string, std::string> kept_;
  std::map<std::string, std::string> original_;
};

TEST_F(DirectDeletionCrash, AKilledDeletionLeavesOtherDataWholeAndTheNextRunFinishes) {
  struct Kill {
    const char* when;
    std::int64_t report;  // kill once this was reported (0: in the removal)
    int worlds_gone;      // in the removal: at the open of a world once this many are gone
  } kills[] = {
      {"once prepared", kPrepared, 0},
      {"early in the removal", 0, 1},
      {"midway", 0, kWorlds / 2},
      {"late in the removal", 0, kWorlds - 1},
      {"after the runtime was released", kReleased, 0},
  };
  std::vector<std::string> worlds;
  for (int i = 0; i < kWorlds; ++i) worlds.push_back((root_ / "save" / ("world" + std::to_string(i))).string());
  auto worldsGone = [&] {
    int gone = 0;
    for (const std::string& w : worlds) gone += fsys::exists(fsys::symlink_status(w)) ? 0 : 1;
    return gone;
  };
  // Holding the child at an open takes fanotify's permission events (root);
  // without them only the points marked by a report are run.
  const bool holds = static_cast<bool>(test::OpenGate::Watch({root_.string()}));
  int started_removals = 0;
  bool finished_early = false;
  for (const Kill& k : kills) {
    SCOPED_TRACE(k.when);
    if (k.report == 0 && !holds) continue;
    std::optional<test::OpenGate> gate;
    if (k.report == 0) {
      std::vector<std::string> left;
      for (const std::string& w : worlds) {
        if (fsys::exists(fsys::symlink_status(w))) left.push_back(w);
      }
      auto watched = test::OpenGate::Watch(left);
      ASSERT_TRUE(watched) << watched.error().Message();
      gate.emplace(std::move(*watched));
    }
    auto child = test::CrashChild::Start("DirectDeletionCrashChild.DeletesUntilKilled", dir_.path().string());
    ASSERT_TRUE(child.Started());
    std::int64_t code = 0;
    bool completed = false;
    int held_at = -1;
    if (k.report != 0) {
      while (child.Read(code) && code != k.report && code != kCompleted) {
      }
      completed = code == kCompleted;
    } else {
      ASSERT_TRUE(child.Read(code));
      ASSERT_EQ(code, kPrepared);
      while (gate->Next(child.pid())) {
        if (worldsGone() >= k.worlds_gone) {
          held_at = worldsGone();
          break;
        }
        gate->Allow();
      }
      ASSERT_GE(held_at, k.worlds_gone) << "the removal ended before " << k.worlds_gone << " worlds were gone";
    }
    const int status = child.Kill();
    gate.reset();
    while (child.Read(code)) completed = completed || code == kCompleted;
    if (k.report == 0) EXPECT_EQ(worldsGone(), held_at) << "the kill landed where the child was held";
    checkAfterKill();
    ++started_removals;
    ASSERT_TRUE(!completed || started_removals > 1) << "the first kill lands before any removal";
    if (completed) {
      // Past its report of the release the child may commit its result
      // before the kill reaches it; the next run then only replays it.
      finished_early = true;
      break;
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended with status " << status;
  }
  if (!finished_early && holds) {
    // The last kill in the removal came with one world and the config left.
    EXPECT_LE(remainingFiles(), static_cast<std::size_t>(kFiles / kWorlds + 1))
        << "the killed runs removed what they reached";
  }
  if (!holds) RecordProperty("skipped_points", "in the removal: no fanotify permission events without root");

  // The next start finishes the same command on its stored root.
  const std::vector<std::int64_t> reports = runChildToEnd("DirectDeletionCrashChild.DeletesUntilKilled");
  if (finished_early) {
    EXPECT_EQ(reports, (std::vector<std::int64_t>{kCompleted})) << "a stored result is only replayed";
  } else {
    EXPECT_EQ(reports, (std::vector<std::int64_t>{kPrepared, kReleased, kCompleted}));
  }
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(root_)));
  checkAfterKill();
  auto journal = OpenJournal(Background(), {(managed_ / "state" / "gamehost.db").string()}, {.clock = &SystemClockInstance()});
  ASSERT_TRUE(journal) << journal.error().Message();
  auto record = Record(**journal, Background(), kCommandID);
  ASSERT_TRUE(record) << record.error().Message();
  ASSERT_TRUE(record->Result) << "execution state " << static_cast<int>(record->Receipt);
  ASSERT_TRUE(record->Result->InstanceDeletionResult) << (record->Result->Failure ? record->Result->Failure->Code : "");
  EXPECT_EQ(record->Result->InstanceDeletionResult->DirectOutcome->CleanupState, "CLEANED");
  ASSERT_TRUE(record->Checkpoint && record->Checkpoint->DeletionProgress);
  // A kill may land before a run counted its attempt; none counts twice.
  const std::uint32_t attempt = record->Checkpoint->DeletionProgress->Attempt;
  const int runs = started_removals + (finished_early ? 0 : 1);
  EXPECT_GE(attempt, 1u);
  EXPECT_LE(attempt, static_cast<std::uint32_t>(runs));
  auto snapshots = CurrentSnapshots(**journal, Background(), kHost);
  ASSERT_TRUE(snapshots && snapshots->second);
  EXPECT_TRUE(snapshots->second->Instances.empty());
}

}  // namespace
}  // namespace qb::gamehost::deletion
