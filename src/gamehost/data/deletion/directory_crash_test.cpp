// Crash safety of the directory deletion: a child process deletes an
// instance through the real dispatcher and is killed with SIGKILL at a
// chosen authority check. The path checks authority after stopping the
// runtime, before each batch, before each entry and just before each
// quarantined body is removed, so the kill points fall between every kind
// of durable step: before the freeze, with a batch journaled and untouched,
// with an entry in quarantine, with a batch removed but not committed, and
// between batches. After every kill each save file is whole at its old
// place (sha256sum), or in its quarantine, or gone only as an entry of a
// journaled batch; the journal passes sqlite3's integrity check; and the
// next start finishes the same command.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "gamehost/data/deletion/deletion_test_util.h"
#include "gamehost/data/deletion/executor.h"
#include "gamehost/nodestate/dispatch/dispatcher.h"
#include "gamehost/nodestate/dispatch/guard.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "gamehost/nodestate/node/local_directory_platform.h"
#include "support/crash_harness.h"
#include "support/gamehost/journal_fixture.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::gamehost::deletion {
namespace {

using namespace testutil;
namespace fsys = std::filesystem;

constexpr std::string_view kCommandID = "0190f5a2-4c1d-7b3e-8a9f-100000000051";
constexpr int kSaveFiles = 200;

constexpr std::int64_t kAtKillPoint = 1;
constexpr std::int64_t kCompleted = 2;

Command deletionCommand() { return testutil::directoryDeletionCommand(kHost, kOwner, kInstance, kCommandID); }

class ChildController final : public DeletionController, public DirectoryDeletionController {
 public:
  explicit ChildController(std::shared_ptr<const DirectoryLayout> layout) : layout_(std::move(layout)) {}
  DirectoryDeletionController* DirectoryDeletion() override { return this; }
  Error StopAndRevoke(const Context&, const InstanceDeletionIntent&,
                      const std::function<Error(std::string_view)>& phase) override {
    return phase("CLEANING_RUNTIME");
  }
  Error VerifyPath(const Context& ctx, const std::string& path) override {
    QB_CHECK(layout_->VerifyManagedPath(ctx, path));
    return verifyLocalDeletionPath(ctx, *layout_, path, layout_->RootIdentity().first);
  }
  Error FinishDirectoryDeletion(const Context&, const InstanceDeletionIntent&) override { return {}; }

 private:
  std::shared_ptr<const DirectoryLayout> layout_;
};

// The journal's guard; at its n-th question it tells the parent and waits
// to be killed.
class KillPointGuard final : public DispatchGuard {
 public:
  KillPointGuard(Journal& journal, int reports, long kill_at) : inner_(journal), reports_(reports), kill_at_(kill_at) {}
  Result<GuardState> CurrentGuard(const Context& ctx, const GuardRequest& request) override {
    if (++calls_ == kill_at_) {
      test::Report(reports_, kAtKillPoint);
      for (;;) pause();
    }
    return inner_.CurrentGuard(ctx, request);
  }

 private:
  JournalGuard inner_;
  int reports_;
  long kill_at_;
  long calls_ = 0;
};

TEST(DirectoryDeletionCrashChild, DeletesUntilKilled) {
  auto setup = test::CrashChildEnvironment();
  if (!setup) GTEST_SKIP() << "runs only as the crash test's child";
  const long kill_at = std::stol(testutil::read(fsys::path(setup->path) / "kill-at"));
  RunDeletionChild(
      *setup, deletionCommand(), kCompleted,
      [](const std::shared_ptr<const DirectoryLayout>& layout) { return std::make_shared<ChildController>(layout); },
      [&](Journal& journal) { return std::make_unique<KillPointGuard>(journal, setup->reports, kill_at); });
}

class DirectoryDeletionCrash : public DeletionCrashTest {
 protected:
  void SetUp() override {
    DeletionCrashTest::SetUp();
    if (HasFatalFailure()) return;
    for (int i = 0; i < kSaveFiles; ++i) {
      testutil::write(root_ / "save" / ("world" + std::to_string(i % 5)) / ("region" + std::to_string(i)),
                      std::string(100 + i * 13, static_cast<char>('a' + i % 26)));
    }
    testutil::write(root_ / "install" / "server.bin", std::string(300000, 'b'));
    testutil::write(managed_ / "instances" / "other" / "save" / "world.db", std::string(5000, 'w'));
    saves_ = testutil::digests({root_});
    other_ = testutil::digests({managed_ / "instances" / "other"});
  }

  std::string sql(const std::string& query) const {
    auto [status, out] =
        test::RunCommand("sqlite3 '" + (managed_ / "state" / "gamehost.db").string() + "' \"" + query + "\"");
    EXPECT_EQ(status, 0) << out;
    return out;
  }

  // Every original file is whole at its place, or whole in the quarantine
  // of its entry, or gone as an entry of a journaled batch.
  void checkAfterKill() {
    EXPECT_EQ(testutil::digests({managed_ / "instances" / "other"}), other_);
    std::map<std::string, std::uint64_t> ordinals;
    std::istringstream rows(sql("SELECT ordinal, json_extract(CAST(entry_json AS TEXT),'$.relative') "
                                "FROM instance_directory_deletion_entries_v2"));
    for (std::string row; std::getline(rows, row);) {
      const std::size_t bar = row.find('|');
      ordinals[(root_ / row.substr(bar + 1)).lexically_normal().string()] = std::stoull(row.substr(0, bar));
    }
    const std::string journaled_text = sql("SELECT coalesce(max(next_ordinal),0) FROM instance_directory_deletion_batches_v2");
    const std::uint64_t journaled = std::stoull(journaled_text);
    const auto now = testutil::digests({root_});
    std::map<std::string, std::string> quarantined;  // original path -> digest
    for (const auto& [path, digest] : now) {
      const std::size_t at = path.find("/.quillbrook-delete-v2-");
      if (at == std::string::npos) continue;
      const std::string tail = path.substr(at + 1);
      const std::size_t dash = tail.rfind('-');
      const std::uint64_t ordinal = std::stoull(tail.substr(dash + 1, tail.find('/') - dash - 1));
      for (const auto& [original, k] : ordinals) {
        if (k == ordinal) quarantined[original] = digest;
      }
    }
    for (const auto& [path, digest] : saves_) {
      auto here = now.find(path);
      if (here != now.end()) {
        EXPECT_EQ(here->second, digest) << path << " is not whole";
        continue;
      }
      if (auto q = quarantined.find(path); q != quarantined.end()) {
        EXPECT_EQ(q->second, digest) << path << " is not whole in its quarantine";
        continue;
      }
      auto o = ordinals.find(path);
      ASSERT_NE(o, ordinals.end()) << path << " is gone though it was never frozen";
      EXPECT_LT(o->second, journaled) << path << " is gone though no journaled batch held it";
    }
    ExpectJournalWhole(managed_);
  }

  std::map<std::string, std::string> saves_;
  std::map<std::string, std::string> other_;
};

TEST_F(DirectoryDeletionCrash, AKilledDeletionLosesNoSaveAndTheNextStartFinishes) {
  // Each run is killed later than the one before, counted in its own
  // authority checks, so the kills move through every phase of the
  // deletion until a run finishes before its kill point.
  const long kill_points[] = {1, 2, 3, 4, 5, 6, 8, 11, 40, 77, 130, 131, 132, 200, 263, 264, 265, 400, 521};
  int runs = 0;
  bool completed = false;
  for (long at : kill_points) {
    SCOPED_TRACE("killed at authority check " + std::to_string(at));
    testutil::write(dir_.path() / "kill-at", std::to_string(at));
    auto child = test::CrashChild::Start("DirectoryDeletionCrashChild.DeletesUntilKilled", dir_.path().string());
    ASSERT_TRUE(child.Started());
    ++runs;
    std::int64_t code = 0;
    ASSERT_TRUE(child.Read(code)) << "the child ended without reaching its kill point";
    if (code == kCompleted) {
      completed = true;
      break;
    }
    ASSERT_EQ(code, kAtKillPoint);
    const int status = child.Kill();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended with status " << status;
    checkAfterKill();
  }
  EXPECT_GT(runs, 5);

  if (!completed) {
    testutil::write(dir_.path() / "kill-at", "0");
    EXPECT_EQ(runChildToEnd("DirectoryDeletionCrashChild.DeletesUntilKilled"), (std::vector<std::int64_t>{kCompleted}));
  }
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(root_)));
  EXPECT_EQ(testutil::digests({managed_ / "instances" / "other"}), other_);
  auto journal = OpenJournal(Background(), {(managed_ / "state" / "gamehost.db").string()}, {.clock = &SystemClockInstance()});
  ASSERT_TRUE(journal) << journal.error().Message();
  auto record = Record(**journal, Background(), kCommandID);
  ASSERT_TRUE(record && record->Result) << "no result after " << runs << " runs";
  EXPECT_EQ(record->Result->State, 1u);
  ASSERT_TRUE(record->Result->InstanceDeletionResult && record->Result->InstanceDeletionResult->DirectoryEvidence);
  EXPECT_EQ(record->Result->InstanceDeletionResult->DirectoryEvidence->TotalEntries,
            static_cast<std::uint64_t>(kSaveFiles + 5 + 1 + 1 + 1 + 1));
  EXPECT_GT(std::stoi(sql("SELECT attempt FROM instance_directory_deletions_v2")), 5);
}

}  // namespace
}  // namespace qb::gamehost::deletion
