// A commit killed at each of its steps: the next start settles it without
// touching a file, and the install holds either the old tree or the new one
// once a signed resume has rolled a parked commit back.
#include <gtest/gtest.h>

#include <thread>

#include "modmanager/executor/commit/test_files.h"
#include "modmanager/executor/commit/test_signed.h"
#include "modmanager/signing/test_util.h"
#include "support/crash_harness.h"
#include "support/temp_dir.h"

namespace qb::modmanager::commit {
namespace {

using namespace testing;
namespace st = signing::testutil;

// Where the child stops: after each durable step of a commit.
enum Point : std::int64_t {
  kBegun = 1,
  kPreparing,
  kValidating,
  kStepsPlanned,
  kFrozen,
  kCommitting,
  kStep1,
  kStep2,
  kStep3,
  kSucceeded,
  kCleaned,
};

TEST(CommitCrashChild, CommitsUntilItsStopPoint) {
  auto setup = ::qb::test::CrashChildEnvironment();
  if (!setup) GTEST_SKIP() << "runs only as the crash test's child";
  const auto bar = setup->path.rfind('|');
  const std::string dir = setup->path.substr(0, bar);
  const std::int64_t stop = std::stoll(setup->path.substr(bar + 1));
  CommitRig rig;
  rig.open(dir);
  auto at = [&](std::int64_t point) {
    ::qb::test::Report(setup->reports, point);
    if (point == stop) {
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  };
  ASSERT_TRUE(*rig.j_.BeginApply(Background(), rig.binding, journal::testing::TestDigest('a'),
                                 journal::testing::TestDigest('b'), 0));
  at(kBegun);
  ASSERT_TRUE(rig.tx.record(Background(), "PREPARING", std::nullopt));
  at(kPreparing);
  ASSERT_TRUE(rig.tx.record(Background(), "VALIDATING", std::nullopt));
  at(kValidating);
  rig.planThree();
  ASSERT_FALSE(rig.tx.prepareSteps(Background(), 10));
  at(kStepsPlanned);
  ASSERT_FALSE(rig.freeze());
  at(kFrozen);
  ASSERT_TRUE(rig.tx.record(Background(), "COMMITTING", std::nullopt));
  at(kCommitting);
  for (const writeStep& step : rig.tx.steps) {
    ASSERT_FALSE(rig.tx.applyStep(Background(), step));
    at(kCommitting + static_cast<std::int64_t>(step.spec.Ordinal));
  }
  ASSERT_FALSE(rig.tx.confirmFinal(Background()));
  journal::ActualSet after = emptyBaseline(rig.binding.InstanceID, rig.exec.Now());
  after.Generation = *domain::NewDecimal(1);
  ASSERT_TRUE(rig.tx.record(Background(), "SUCCEEDED", after));
  at(kSucceeded);
  ASSERT_FALSE(rig.tx.cleanup(Background()));
  at(kCleaned);
}

TEST(CommitCrash, EveryStepEndsInTheOldTreeOrTheNewOne) {
  const std::map<std::string, std::string> oldTree = {{"mods/a.pak", sha("old a")}, {"mods/c.pak", sha("old c")}};
  const std::map<std::string, std::string> newTree = {{"mods/a.pak", sha("new a!")}, {"mods/b.pak", sha("new b")}};
  for (std::int64_t stop = kBegun; stop <= kCleaned; ++stop) {
    ::qb::test::TempDir dir;
    {
      CommitRig seed;
      seed.open(dir.path());
      seed.put("mods/a.pak", "old a");
      seed.put("mods/c.pak", "old c");
    }
    auto child = ::qb::test::CrashChild::Start("CommitCrashChild.CommitsUntilItsStopPoint",
                                               dir.path().string() + "|" + std::to_string(stop));
    ASSERT_TRUE(child.Started());
    std::int64_t seen = 0, k = 0;
    while (seen < stop && child.Read(k)) seen = k;
    ASSERT_EQ(seen, stop) << "the child stopped early";
    child.Kill();

    // The next start.
    CommitRig rig;
    rig.open(dir.path());
    ASSERT_FALSE(rig.exec.SettleOnStartup(Background())) << stop;
    journal::Operation op = *rig.j_.GetOperation(Background(), rig.binding.OperationID);
    const auto install = treeDigest(dir.path() / "install");
    if (stop < kCommitting) {
      EXPECT_EQ(op.Status.State, "FAILED_UNCHANGED") << stop;
      EXPECT_EQ(install, oldTree) << stop;
      continue;
    }
    if (stop >= kSucceeded) {
      EXPECT_EQ(op.Status.State, "SUCCEEDED") << stop;
      EXPECT_EQ(install, newTree) << stop;
      continue;
    }
    // Killed while writing: parked, untouched by the start-up, and rolled
    // back by a signed resume.
    ASSERT_EQ(op.Status.State, "RECOVERY_REQUIRED") << stop;
    EXPECT_EQ(*rig.j_.GateOwner(Background(), rig.binding.InstanceID), rig.binding.OperationID);

    fakeAccess access;
    rigLocker locker(rig);
    rigStorage storage(rig);
    signing::Verifier verifier = signing::NewVerifier(
        st::TrustFor(st::Key(), st::At("2026-01-01T00:00:00Z"), st::At("2027-01-01T00:00:00Z"), 1, 4),
        [] { return st::kPlanNow; });
    rig.exec.Access = &access;
    rig.exec.Locker = &locker;
    rig.exec.Storage = [&storage](ports::MutationLease&) -> Result<ports::ManagedStorage*> { return &storage; };
    rig.exec.Verifier = &verifier;
    rig.exec.Now = [] { return st::kPlanNow; };
    journal::RecoveryPlan plan = *rig.j_.RecoveryPlan(Background(), op);
    resumeCommand resume = signedResume(rig, op, plan);
    access.grant = resume.request.Grant;

    auto [receipt, err] = rig.exec.Resume(Background(), resume.request, resume.authority);
    ASSERT_TRUE(receipt) << stop << ": " << err.Message();
    EXPECT_FALSE(err) << stop << ": " << err.Message();
    EXPECT_EQ(receipt->Body.Event.Status.State, "FAILED_ROLLED_BACK") << stop;
    EXPECT_EQ(treeDigest(dir.path() / "install"), oldTree) << stop;
    EXPECT_TRUE(treeDigest(dir.path() / "journal").empty()) << stop;

    // The same command again answers with the outcome and writes nothing.
    auto [again, againErr] = rig.exec.Resume(Background(), resume.request, resume.authority);
    ASSERT_TRUE(again) << againErr.Message();
    EXPECT_EQ(again->Digest, receipt->Digest);
  }
}

}  // namespace
}  // namespace qb::modmanager::commit
