// A commit killed at each of its steps, and inside its file steps when it
// runs through Apply: the next start settles it without touching a file,
// and the install holds either the old tree or the new one once a signed
// resume has rolled a parked commit back.
#include <gtest/gtest.h>

#include <thread>

#include "modmanager/executor/commit/commit_test_apply.h"
#include "modmanager/executor/commit/commit_test_files.h"
#include "modmanager/executor/commit/commit_test_signed.h"
#include "modmanager/executor/stepped_files.h"
#include "modmanager/persistence/journal/operations.h"
#include "modmanager/persistence/journal/receipts.h"
#include "modmanager/persistence/journal/recovery.h"
#include "modmanager/persistence/journal/steps.h"
#include "modmanager/signing/signing_test_util.h"
#include "support/crash_harness.h"
#include "support/temp_dir.h"

namespace qb::modmanager::commit {
namespace {

using namespace testutil;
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

// The child's directory and stop point, which the parent passes as
// "<dir>|<stop>".
std::pair<std::string, std::int64_t> childTask(const ::qb::test::CrashChildSetup& setup) {
  const auto bar = setup.path.rfind('|');
  return {setup.path.substr(0, bar), std::stoll(setup.path.substr(bar + 1))};
}

TEST(CommitCrashChild, CommitsUntilItsStopPoint) {
  auto setup = ::qb::test::CrashChildEnvironment();
  if (!setup) GTEST_SKIP() << "runs only as the crash test's child";
  const auto [dir, stop] = childTask(*setup);
  CommitRig rig;
  rig.open(dir);
  auto at = [&](std::int64_t point) {
    ::qb::test::Report(setup->reports, point);
    if (point == stop) {
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  };
  ASSERT_TRUE(*journal::BeginApply(rig.j_, Background(), rig.binding, journal::testutil::TestDigest('a'),
                                   journal::testutil::TestDigest('b'), 0));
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
  for (std::size_t n = 1; n <= rig.tx.steps.size(); ++n) {
    ASSERT_FALSE(rig.tx.applySteps(Background(), n));
    at(kCommitting + static_cast<std::int64_t>(n));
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
    journal::Operation op = *journal::GetOperation(rig.j_, Background(), rig.binding.OperationID);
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
    rig.clock.Set(st::kPlanNow);
    journal::RecoveryPlan plan = *journal::GetRecoveryPlan(rig.j_, Background(), op);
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


// ---- kills inside a file step, reached through Apply

// What the file port is doing when the child stops inside a step (the
// stepped port's points).
constexpr std::int64_t kBeforeImageSaved = static_cast<std::int64_t>(executor::FileStepPoint::BeforeImageSaved);
constexpr std::int64_t kMidWrite = static_cast<std::int64_t>(executor::FileStepPoint::MidWrite);
constexpr std::int64_t kBeforeRename = static_cast<std::int64_t>(executor::FileStepPoint::BeforeRename);
// The child's report when Apply returned without reaching its stop point.
constexpr std::int64_t kApplied = 1 << 20;

// The first commit's files and the second commit's, which replaces both.
const std::vector<std::pair<std::string, std::string>> kFirst = {{"mods/pkg-1/a.pak", "alpha"},
                                                                 {"mods/pkg-1/sub/b.pak", "beta!"}};
const std::vector<std::pair<std::string, std::string>> kSecond = {{"mods/pkg-1/a.pak", "ALPHA"},
                                                                  {"mods/pkg-1/sub/b.pak", "BETA?"}};

// Signs, into rig, the plan that moves package 1 from the first commit's
// files to the second's: generation 1, a new command and operation.
void signSecondPlan(ApplyRig& rig) {
  namespace st = signing::testutil;
  rig.fixture = PlanFixture();
  rig.auth = st::authorization();
  rig.auth.Header.ID = st::Id(42);
  rig.auth.Plan.ID = st::Id(42);
  rig.auth.Scope.CommandID = st::Id(40);
  rig.auth.Scope.OperationID = st::Id(41);
  rig.auth.Scope.CommandSequence = st::Dec(18);
  rig.auth.Plan.Grant.Context.ModGeneration = st::Dec(1);
  PlanFixture& f = rig.fixture;
  f.doc.Command.Generation = st::Dec(1);
  f.doc.Command.InstanceRevision = st::Dec(4);
  f.doc.Solver.Before->push_back(planner::Installed{IdentityN(1), "1.0.1", ContentN(1), true});
  planner::PlanPackage was;
  was.Identity = IdentityN(1);
  was.Enabled = true;
  f.doc.Before->push_back(was);
  for (const auto& [path, content] : kFirst) {
    planner::FileIntent owned;
    owned.Kind = "RECONCILE_OWNED";
    owned.Root = ports::RootInstall;
    owned.Path = domain::RelativePath(path);
    owned.PackageRefs = {RefN(1)};
    owned.ExpectedSHA256 = Digest(sha(content));
    f.doc.Files->push_back(owned);
  }
  f.payload().RequiredFamilies = {"DIRECTORY_PACKAGE_V1"};
  f.payload().ExpectedGeneration = 1;
  f.req.Principal.AccountID = rig.auth.Scope.AccountID;
  f.req.ProtocolMinor = 32;
  f.req.Features.Management = true;
  f.req.Features.Families = {"DIRECTORY_PACKAGE_V1"};
  SignPlan(f, rig.auth);
  f.req.Command.Binding.CommandSequence = 18;
  rig.access.grant = ports::AccessGrant{rig.auth.Plan.Grant.Context, rig.auth.Plan.Grant.AuthorizationRevision};
  rig.staged = kSecond;
}

// The install below dir by path and digest, without the staging files a
// write killed before its rename leaves beside its target (the file port
// never removes them: their names say what they are).
std::map<std::string, std::string> committedTree(const stdfs::path& dir, bool& staging) {
  std::map<std::string, std::string> out;
  staging = false;
  for (auto& [path, digest] : treeDigest(dir)) {
    if (stdfs::path(path).filename().string().starts_with(".qb-mod-")) {
      staging = true;
      continue;
    }
    out[path] = digest;
  }
  return out;
}

// The first commit into a fresh dir, its terminal receipt acknowledged and
// its completion confirmed as the server and the host do, so that the
// instance's gate is open for the next one.
void commitFirst(const stdfs::path& dir) {
  ApplyRig first;
  first.openSigned(dir);
  first.staged = kFirst;
  auto [receipt, err] = first.exec.Apply(Background(), first.fixture.req);
  ASSERT_TRUE(receipt && !err) << err.Message();
  ASSERT_EQ(receipt->Body.Event.Status.State, "SUCCEEDED");
  const modwire::Binding& b = receipt->Body.Event.Binding;
  ASSERT_FALSE(journal::Acknowledge(first.j_, Background(), b, receipt->Body.Event.EventSeq, receipt->Digest));
  ASSERT_FALSE(journal::ConfirmCompletion(first.j_, Background(), b, receipt->Body.Event.EventSeq, receipt->Digest));
}

TEST(CommitCrashChild, AppliesUntilItsStopPoint) {
  auto setup = ::qb::test::CrashChildEnvironment();
  if (!setup) GTEST_SKIP() << "runs only as the crash test's child";
  const auto [dir, stop] = childTask(*setup);
  ApplyRig rig;
  rig.openSigned(dir);
  signSecondPlan(rig);
  std::int64_t seen = 0;
  auto at = [&](executor::FileStepPoint kind, std::uint64_t) {
    ++seen;
    ::qb::test::Report(setup->reports, seen * 10 + static_cast<std::int64_t>(kind));
    if (seen == stop) {
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  };
  auto files = std::make_shared<executor::SteppedFiles>(rig.files, at);
  struct steppedStorage final : ports::ManagedStorage {
    std::shared_ptr<executor::SteppedFiles> files;
    std::shared_ptr<executor::ManagedFiles> inventory;
    Result<ports::InstanceStorage> ForInstance(const Context&, const ID&) override {
      return ports::InstanceStorage{files, ports::GameIdentity{journal::testutil::TestID(600)}, files, inventory};
    }
  } storage;
  storage.files = files;
  storage.inventory = rig.files;
  rig.exec.Storage = [&storage](ports::MutationLease&) -> Result<ports::ManagedStorage*> { return &storage; };
  auto [receipt, err] = rig.exec.Apply(Background(), rig.fixture.req);
  ASSERT_TRUE(receipt) << err.Message();
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(receipt->Body.Event.Status.State, "SUCCEEDED");
  ::qb::test::Report(setup->reports, kApplied);
}

TEST(CommitCrash, EveryPointInsideAFileStepEndsInTheOldTreeOrTheNewOne) {
  auto tree = [](const std::vector<std::pair<std::string, std::string>>& files) {
    std::map<std::string, std::string> out;
    for (const auto& [path, content] : files) out[path] = sha(content);
    return out;
  };
  const auto oldTree = tree(kFirst), newTree = tree(kSecond);
  std::map<std::int64_t, int> kinds;  // how often each kind of point was reached
  for (std::int64_t stop = 1;; ++stop) {
    ASSERT_LT(stop, 100) << "the commit never finished";
    ::qb::test::TempDir dir;
    ASSERT_NO_FATAL_FAILURE(commitFirst(dir.path()));
    auto child = ::qb::test::CrashChild::Start("CommitCrashChild.AppliesUntilItsStopPoint",
                                               dir.path().string() + "|" + std::to_string(stop));
    ASSERT_TRUE(child.Started());
    std::int64_t k = 0, last = 0;
    while (last / 10 < stop && last != kApplied && child.Read(k)) last = k;
    child.Kill();
    ASSERT_NE(last, 0) << "the child reported nothing at stop " << stop;

    // The next start, which touches no file.
    const auto killed = treeDigest(dir.path() / "install");
    ApplyRig rig;
    rig.openSigned(dir.path());
    signSecondPlan(rig);
    ASSERT_FALSE(rig.exec.SettleOnStartup(Background())) << stop;
    EXPECT_EQ(treeDigest(dir.path() / "install"), killed) << stop;
    journal::Operation op = *journal::GetOperation(rig.j_, Background(), rig.auth.Scope.OperationID);
    bool staging = false;
    const auto install = committedTree(dir.path() / "install", staging);
    if (last == kApplied) {
      EXPECT_EQ(op.Status.State, "SUCCEEDED");
      EXPECT_EQ(install, newTree);
      EXPECT_FALSE(staging);
      break;
    }
    const std::int64_t kind = last % 10;
    ++kinds[kind];
    EXPECT_TRUE(!staging || kind == kMidWrite || kind == kBeforeRename) << stop;
    if (op.Status.State == "FAILED_UNCHANGED") {
      // Only before-images were written: the steps were not yet planned.
      EXPECT_EQ(kind, kBeforeImageSaved) << stop;
      EXPECT_EQ(install, oldTree) << stop;
      continue;
    }
    // Killed while writing: parked, untouched by the start-up, and rolled
    // back by a signed resume.
    ASSERT_EQ(op.Status.State, "RECOVERY_REQUIRED") << stop;
    EXPECT_NE(kind, kBeforeImageSaved) << "no file was written yet at stop " << stop;
    rig.binding = rig.fixture.req.Command.Binding;
    journal::RecoveryPlan plan = *journal::GetRecoveryPlan(rig.j_, Background(), op);
    resumeCommand resume = signedResume(rig, op, plan);
    rig.access.grant = resume.request.Grant;
    auto [receipt, err] = rig.exec.Resume(Background(), resume.request, resume.authority);
    ASSERT_TRUE(receipt) << stop << ": " << err.Message();
    EXPECT_FALSE(err) << stop << ": " << err.Message();
    EXPECT_EQ(receipt->Body.Event.Status.State, "FAILED_ROLLED_BACK") << stop;
    EXPECT_EQ(committedTree(dir.path() / "install", staging), oldTree) << stop;
    EXPECT_FALSE(staging) << "the rollback sweeps what the kill left staged, at stop " << stop;
    EXPECT_TRUE(treeDigest(dir.path() / "journal").empty()) << stop;
  }
  // Both before-images, and the middle and end of both writes.
  EXPECT_EQ(kinds[kBeforeImageSaved], 2);
  EXPECT_EQ(kinds[kMidWrite], 2);
  EXPECT_EQ(kinds[kBeforeRename], 2);
}

// ---- kills between the stages of a step staged ahead

// Where the pipelined child stops: once the n-th staged file is written
// (not yet flushed, its step without an intent), just before the n-th
// rename (its step's intent taken, for every step after the first with the
// mark of the step before it), or once the n-th rename returned (its
// step's intent taken, its applied mark not yet).
constexpr std::int64_t kStaged = 100;
constexpr std::int64_t kRenamed = 200;
constexpr std::int64_t kRenaming = 300;

// The rig's files, reporting after each staging and each rename.
class pointFiles final : public ports::RecoveryFiles {
 public:
  pointFiles(std::shared_ptr<executor::ManagedFiles> files, std::function<void(std::int64_t)> at)
      : files_(std::move(files)), at_(std::move(at)) {}
  Result<std::unique_ptr<ports::ReadCloser>> Read(const Context& ctx, const ManagedPath& path,
                                                  const Decimal& maximum) override {
    return files_->Read(ctx, path, maximum);
  }
  Error Replace(const Context& ctx, const ManagedPath& path, ports::Reader& content, const Decimal& maximum,
                const std::optional<Digest>& expected) override {
    return files_->Replace(ctx, path, content, maximum, expected);
  }
  Error Remove(const Context& ctx, const ManagedPath& path, const Digest& expected) override {
    return files_->Remove(ctx, path, expected);
  }
  Error SyncRecovery(const Context& ctx, const std::vector<ports::RootName>& roots) override {
    return files_->SyncRecovery(ctx, roots);
  }
  std::unique_ptr<ports::StagedReplacements> Staged() override {
    class reporting final : public ports::StagedReplacements {
     public:
      reporting(pointFiles& files, std::unique_ptr<ports::StagedReplacements> inner)
          : files_(files), inner_(std::move(inner)) {}
      Error Stage(const Context& ctx, const ManagedPath& path, ports::Reader& content, const Decimal& maximum,
                  const std::optional<Digest>& expected) override {
        QB_CHECK(inner_->Stage(ctx, path, content, maximum, expected));
        files_.at_(kStaged + ++staged_);
        return {};
      }
      Error Publish(const Context& ctx, const ManagedPath& path) override {
        files_.at_(kRenaming + ++renaming_);
        QB_CHECK(inner_->Publish(ctx, path));
        files_.at_(kRenamed + ++renamed_);
        return {};
      }
      Result<std::unique_ptr<ports::ReadCloser>> ReadPublished(const Context& ctx, const ManagedPath& path,
                                                               const Decimal& maximum) override {
        return inner_->ReadPublished(ctx, path, maximum);
      }
      Error Sweep(const Context& ctx, const ManagedPath& path) override { return inner_->Sweep(ctx, path); }

     private:
      pointFiles& files_;
      std::unique_ptr<ports::StagedReplacements> inner_;
      std::int64_t staged_ = 0, renamed_ = 0, renaming_ = 0;
    };
    return std::make_unique<reporting>(*this, files_->Staged());
  }

 private:
  std::shared_ptr<executor::ManagedFiles> files_;
  std::function<void(std::int64_t)> at_;
};

TEST(CommitCrashChild, PipelinesUntilItsStopPoint) {
  auto setup = ::qb::test::CrashChildEnvironment();
  if (!setup) GTEST_SKIP() << "runs only as the crash test's child";
  const auto [dir, stop] = childTask(*setup);
  CommitRig rig;
  rig.open(dir);
  pointFiles points(rig.files, [&](std::int64_t point) {
    ::qb::test::Report(setup->reports, point);
    if (point == stop) {
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
  rig.tx.files = &points;
  rig.tx.recovery = &points;
  ASSERT_TRUE(*journal::BeginApply(rig.j_, Background(), rig.binding, journal::testutil::TestDigest('a'),
                                   journal::testutil::TestDigest('b'), 0));
  ASSERT_TRUE(rig.tx.record(Background(), "PREPARING", std::nullopt));
  ASSERT_TRUE(rig.tx.record(Background(), "VALIDATING", std::nullopt));
  rig.planThree();
  ASSERT_FALSE(rig.tx.prepareSteps(Background(), 10));
  ASSERT_FALSE(rig.freeze());
  ASSERT_TRUE(rig.tx.record(Background(), "COMMITTING", std::nullopt));
  ASSERT_FALSE(rig.tx.applySteps(Background()));
}

TEST(CommitCrash, AKillBetweenTheStagesOfAPipelinedStepEndsInTheOldTree) {
  const std::map<std::string, std::string> oldTree = {{"mods/a.pak", sha("old a")}, {"mods/c.pak", sha("old c")}};
  // The plan replaces a, creates b and removes c: a and b are staged
  // before a's intent, and c's removal waits for both renames.
  struct point {
    std::int64_t stop;
    std::vector<std::string> states;  // of steps 1, 2, 3 when killed
  };
  const std::vector<point> points = {
      {kStaged + 2, {"PLANNED", "PLANNED", "PLANNED"}},  // both staged, neither flushed nor begun
      {kRenaming + 1, {"INTENT", "PLANNED", "PLANNED"}},  // a begun, not yet renamed
      {kRenamed + 1, {"INTENT", "PLANNED", "PLANNED"}},  // a renamed; b flushed without an intent
      {kRenaming + 2, {"APPLIED", "INTENT", "PLANNED"}},  // a's mark took b's intent; b not yet renamed
      {kRenamed + 2, {"APPLIED", "INTENT", "PLANNED"}},  // b renamed, not yet marked
  };
  for (const point& p : points) {
    ::qb::test::TempDir dir;
    {
      CommitRig seed;
      seed.open(dir.path());
      seed.put("mods/a.pak", "old a");
      seed.put("mods/c.pak", "old c");
    }
    auto child = ::qb::test::CrashChild::Start("CommitCrashChild.PipelinesUntilItsStopPoint",
                                               dir.path().string() + "|" + std::to_string(p.stop));
    ASSERT_TRUE(child.Started());
    std::int64_t k = 0;
    bool reached = false;
    while (!reached && child.Read(k)) reached = k == p.stop;
    ASSERT_TRUE(reached) << "the child never reached " << p.stop;
    child.Kill();

    CommitRig rig;
    rig.open(dir.path());
    ASSERT_FALSE(rig.exec.SettleOnStartup(Background())) << p.stop;
    journal::Operation op = *journal::GetOperation(rig.j_, Background(), rig.binding.OperationID);
    ASSERT_EQ(op.Status.State, "RECOVERY_REQUIRED") << p.stop;
    auto killed = journal::Steps(rig.j_, Background(), rig.binding.OperationID, 0, 10);
    ASSERT_TRUE(killed);
    ASSERT_EQ(killed->size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ((*killed)[i].State, p.states[i]) << p.stop << " step " << i + 1;
    bool staging = false;
    for (const auto& [path, digest] : treeDigest(dir.path() / "install")) {
      staging = staging || stdfs::path(path).filename().string().starts_with(".qb-mod-");
    }
    EXPECT_EQ(staging, p.stop != kRenamed + 2) << "a staged file waits beside its target at " << p.stop;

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
    rig.clock.Set(st::kPlanNow);
    journal::RecoveryPlan plan = *journal::GetRecoveryPlan(rig.j_, Background(), op);
    resumeCommand resume = signedResume(rig, op, plan);
    access.grant = resume.request.Grant;
    auto [receipt, err] = rig.exec.Resume(Background(), resume.request, resume.authority);
    ASSERT_TRUE(receipt) << p.stop << ": " << err.Message();
    EXPECT_FALSE(err) << p.stop << ": " << err.Message();
    EXPECT_EQ(receipt->Body.Event.Status.State, "FAILED_ROLLED_BACK") << p.stop;
    // Exactly the old tree: no staging file is left beside it.
    EXPECT_EQ(treeDigest(dir.path() / "install"), oldTree) << p.stop;
    EXPECT_TRUE(treeDigest(dir.path() / "journal").empty()) << p.stop;
    auto after = journal::Steps(rig.j_, Background(), rig.binding.OperationID, 0, 10);
    ASSERT_TRUE(after);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ((*after)[i].State, p.states[i] == "PLANNED" ? "PLANNED" : "RESTORED") << p.stop << " step " << i + 1;
    }
  }
}

}  // namespace
}  // namespace qb::modmanager::commit
