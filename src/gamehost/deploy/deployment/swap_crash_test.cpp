// Crash safety of the install swap: a child process runs recovery and the
// swap and kills itself with SIGKILL at its k-th point (each step report,
// just before and just after each rename); the parent then reopens the
// journal, runs recovery (and the swap when recovery asks for it) and checks
// that the swap completed with nothing of the old install or of the
// payload lost. k grows until a child runs to the end without dying.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "gamehost/deploy/deployment/swap_test_support.h"
#include "gamehost/deploy/deployment/volume_platform.h"
#include "support/crash_harness.h"

namespace qb::gamehost::deployment {
namespace {

using namespace testutil;

enum class Scenario { Update = 0, FirstInstall = 1 };

std::unique_ptr<Journal> openAt(const stdfs::path& base) {
  stdfs::create_directories(base / "state");
  auto j = OpenJournal(Background(), JournalLocation{(base / "state" / "gamehost.db").string()}, {.clock = &SystemClockInstance()});
  if (!j) ADD_FAILURE() << "open journal: " << j.error().Message();
  return j ? std::move(*j) : nullptr;
}

void prepare(const stdfs::path& base, Scenario s) {
  auto journal = openAt(base);
  ASSERT_NE(journal, nullptr);
  InstanceDirs dirs(base);
  if (s == Scenario::Update) {
    SaveEarlierFact(*journal);
    MakeOldInstall(dirs.install);
  }
  SaveActivating(*journal);
  MakePayload(dirs.staging);
  ASSERT_FALSE(journal->Close());
}

// Recovery first, then the swap when recovery asks for it: what the
// activation phase of a deployment does.
Error recoverAndActivate(GameDeploymentActivator& a, const GameSwapPlan& plan) {
  auto decision = a.RecoverGameDeployment(Background(), plan);
  if (!decision) return decision.error();
  if (decision->Action == kRecoveryRetrySwap) {
    auto out = a.Activate(Background(), plan);
    return out ? Error() : out.error();
  }
  if (decision->Action == kRecoveryRepairRequired) return Error::New("repair required: " + decision->Reason);
  return {};
}

TEST(SwapCrashChild, ActivatesUntilKilled) {
  auto setup = test::CrashChildEnvironment();
  if (!setup) GTEST_SKIP() << "runs only as the crash test's child";
  const stdfs::path base(setup->path);
  int kill_at = 0;
  std::ifstream(base / "kill_at") >> kill_at;
  int point = 0;
  auto mark = [&] {
    if (++point == kill_at) ::raise(SIGKILL);
  };
  auto journal = openAt(base);
  ASSERT_NE(journal, nullptr);
  FakeGuards guards;
  directoryMoveHooks hooks = platformDirectoryMoveHooks(SystemClockInstance());
  hooks.rename = [&](const std::string& from, const std::string& to) -> Error {
    mark();
    // The test's own rename by path: the activator hands its hook the paths.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
      return Error::New("rename " + from + " to " + to + ": " + std::strerror(errno));
    }
    mark();
    return Error{};
  };
  auto activator = NewGameDeploymentActivator(
      journal.get(), &guards, {.clock = &SystemClockInstance(), .moves = hooks, .storageRoot = StorageRootAt(base)});
  ASSERT_TRUE(activator);
  GameSwapPlan plan = MakeSwapPlan(InstanceDirs(base));
  plan.OnStep = [&](std::string_view, bool) { mark(); };
  Error err = recoverAndActivate(**activator, plan);
  ASSERT_FALSE(err) << err.Message();
  test::Report(setup->reports, 1);
}

void checkSettled(const stdfs::path& base, Scenario s, int k) {
  SCOPED_TRACE("killed at point " + std::to_string(k));
  auto journal = openAt(base);
  ASSERT_NE(journal, nullptr);
  FakeGuards guards;
  auto activator = NewGameDeploymentActivator(journal.get(), &guards,
                                               {.clock = &SystemClockInstance(), .storageRoot = StorageRootAt(base)});
  ASSERT_TRUE(activator);
  InstanceDirs dirs(base);
  GameSwapPlan plan = MakeSwapPlan(dirs);
  Error err = recoverAndActivate(**activator, plan);
  ASSERT_FALSE(err) << err.Message();

  auto row = LoadGameDeployment(*journal, Background(), "op-1");
  ASSERT_TRUE(row && row->found);
  EXPECT_EQ(row->record.Phase, "VERIFYING_INSTALL");
  EXPECT_TRUE(row->record.Activated);
  EXPECT_TRUE(row->record.ReceiptRecorded);
  auto fact = LoadGameInstallationFact(*journal, Background(), "inst-1");
  ASSERT_TRUE(fact && fact->found);
  EXPECT_EQ(fact->fact.State, "READY");
  EXPECT_EQ(fact->fact.LastOperationID, "op-1");
  EXPECT_EQ(fact->fact.ReceiptRevision, s == Scenario::Update ? 2 : 1);
  auto moves = GameDeploymentMoves(*journal, Background(), "op-1");
  ASSERT_TRUE(moves);
  for (const auto& m : *moves) {
    EXPECT_NE(m.State, "INTENT") << m.Kind << " " << m.MoveSeq;
  }

  EXPECT_EQ(ReadFile(dirs.install / "bin" / "server"), "v2");
  EXPECT_FALSE(stdfs::exists(dirs.staging));
  if (s == Scenario::Update) {
    EXPECT_EQ(ReadFile(dirs.install / "Saved" / "world.sav"), "old world");
    EXPECT_EQ(ReadFile(dirs.install / "Mods" / "mods.cfg"), "old mods");
    EXPECT_EQ(ReadFile(dirs.old_stage / "bin" / "server"), "v1");
    EXPECT_EQ(row->record.StagedOldInstall, dirs.old_stage.string());
  } else {
    EXPECT_EQ(ReadFile(dirs.install / "Saved" / "default.sav"), "payload default");
  }
  // A second recovery finds the receipt and changes nothing.
  auto again = (*activator)->RecoverGameDeployment(Background(), plan);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Action, "RECEIPT_REPLAYED");
  EXPECT_FALSE(journal->Close());
}

void crashAtEveryPoint(Scenario s) {
  // One prepared site, copied for every run: migrating a fresh journal
  // each time would dominate the test.
  test::TempDir prepared;
  prepare(prepared.path(), s);
  bool finished = false;
  for (int k = 1; k <= 80 && !finished; ++k) {
    test::TempDir dir;
    stdfs::copy(prepared.path(), dir.path(), stdfs::copy_options::recursive);
    std::ofstream(dir.path() / "kill_at") << k;
    auto child = test::CrashChild::Start("SwapCrashChild.ActivatesUntilKilled", dir.path().string());
    ASSERT_TRUE(child.Started());
    std::int64_t report = 0;
    while (child.Read(report)) finished = true;
    const int status = child.Kill();
    if (finished) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child failed at k=" << k;
    } else {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child failed at k=" << k;
    }
    checkSettled(dir.path(), s, k);
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_TRUE(finished) << "the swap never ran to its end";
}

TEST(SwapCrash, UpdateSurvivesAKillAtEveryPoint) { crashAtEveryPoint(Scenario::Update); }
TEST(SwapCrash, FirstInstallSurvivesAKillAtEveryPoint) { crashAtEveryPoint(Scenario::FirstInstall); }

}  // namespace
}  // namespace qb::gamehost::deployment
