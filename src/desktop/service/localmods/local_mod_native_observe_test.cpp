/*
 * Exercises the evidence check and the observation loop without a game, a disk or real waiting.
 * The first fixture answers each source from its own fields, so a test changes a field and runs
 * the check again to see which error code comes out. The second fixture runs the loop on another
 * thread and drives a manual clock from the test's thread, so that thirty seconds of retries pass
 * quickly and the log records can be counted.
 */
#include "desktop/service/localmods/local_mod_native_observe.h"

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "modmanager/domain/errors.h"
#include "modmanager/executor/file_errors.h"
#include "modmanager/executor/native/palworld/palworld_test_packages.h"
#include "modmanager/nativeformat/nativeformat.h"
#include "support/log_capture.h"

namespace qb::desktop::service {
namespace {

using gamehost::runtime::ProcessHandle;
using modmanager::domain::CodeCapabilityUnavailable;
using modmanager::domain::CodeFileConflict;
using modmanager::domain::CodeInvalidInput;
using modmanager::domain::CodeNotFound;
using modmanager::domain::CodePlanStale;
using modmanager::domain::CodeRecoveryRequired;
using modmanager::domain::HasCode;
using modmanager::executor::native::Observation;
using modmanager::executor::native::palworld::Description;
using modmanager::ports::ManagedPath;
namespace pw = modmanager::executor::native::palworld::testutil;

const std::string kLog = "Pal/Binaries/Win64/ue4ss/UE4SS.log";
// Must differ from the log path, so that the expectation in ReadManaged shows the backup was
// opened and not the log.
const std::string kBackup = "native/app/000001.bin";

// ref changes only the chosen profile, while the one profile in the list stays "verify-1", so
// another ref points at nothing. The first entry has the right token and version but a foreign
// kind, and names a log the fixture would reject; the extra key shows that unknown keys are
// skipped.
std::string policy(const std::string& ref = "verify-1", const std::string& version = "1.2.0") {
  return R"({"native_deployment": {"verification_profile_ref": ")" + ref +
         R"(", "runtime_profile_ref": "rt"}, "extra": 1,
  "verification_profiles": [{"ref": "verify-1", "load_evidence": [
    {"kind": "OTHER", "relative_log_path": "x.log", "token": "BetterChat", "version": "1.2.0"},
    {"kind": "PWP_READY", "relative_log_path": ")" + kLog + R"(", "token": "BetterChat", "version": ")" + version +
         R"("}]}]})";
}

// Serves a text as a stream and counts its closings in an int owned by the test, which must
// outlive the stream.
class stringStream final : public modmanager::ports::ReadCloser {
 public:
  explicit stringStream(std::string text, int* closes) : text_(std::move(text)), closes_(closes) {}
  Result<std::size_t> Read(std::span<std::byte> buffer) override {
    // The end is an error of its own and not a read of zero bytes, which readAtMost would count as
    // a stall. An empty text ends on the first read.
    if (at_ == text_.size()) return Fail(modmanager::ports::ErrEndOfStream);
    const std::size_t n = std::min(buffer.size(), text_.size() - at_);
    std::memcpy(buffer.data(), text_.data() + at_, n);
    at_ += n;
    return n;
  }
  Error Close() override {
    ++*closes_;
    return {};
  }

 private:
  std::string text_;
  std::size_t at_ = 0;
  int* closes_;
};

// The console, module check, permission plan, install log and backup a
// run shows, each set by the test.
class FreshEvidenceTest : public ::testing::Test {
 protected:
  // The lambdas hold the fixture and not copies of its fields, so a field changed later shows in
  // sources already handed out.
  NativeEvidenceSources sources() {
    NativeEvidenceSources s;
    s.ReadProcessConsole = [this](const Context&, const ProcessHandle&) -> Result<gamehost::console::Page> {
      return page;
    };
    s.VerifyModule = [this](const Context&, const ProcessHandle&) {
      ++moduleChecks;
      return module;
    };
    s.Plan = [this](const Context&) -> Result<modmanager::managedpaths::NativePermissionPlan> { return plan; };
    s.ReadInstall = [this](const Context&, const ManagedPath& path, std::int64_t maximum) -> Result<std::string> {
      EXPECT_EQ(path, (ManagedPath{modmanager::ports::RootInstall, kLog}));
      EXPECT_EQ(maximum, 268435456);
      // An unset log plays a file the game has not created yet.
      if (!log) return Fail(CodeNotFound.AsError());
      return *log;
    };
    s.ReadManaged = [this](const Context&, const ManagedPath& path, const modmanager::ports::Decimal& maximum)
        -> Result<std::unique_ptr<modmanager::ports::ReadCloser>> {
      EXPECT_EQ(path.Relative.String(), kBackup);
      EXPECT_EQ(maximum.Uint64().value_or(0), 268435456U);
      return std::unique_ptr<modmanager::ports::ReadCloser>(std::make_unique<stringStream>(backupBytes, &closes));
    };
    return s;
  }

  // The log as it was before the run, recorded with its size and digest.
  void before(const std::string& text, std::int64_t recordedSize = -1) {
    modmanager::managedpaths::NativeSnapshot s;
    s.Target = {modmanager::ports::RootInstall, kLog};
    s.Before.Exists = true;
    // A size of zero or more overrides the true one, which lets a test break the size alone while
    // the digest still fits.
    s.Before.Size = recordedSize >= 0 ? recordedSize : static_cast<std::int64_t>(text.size());
    s.Before.SHA256 = pw::sha(text);
    s.Backup = ManagedPath{"MOD_JOURNAL", kBackup};
    // Replaces earlier snapshots, so the last call alone decides what was there before the run.
    plan.Snapshots = {s};
    backupBytes = text;
  }

  Error check(const std::vector<Description>& active, const std::string& p = policy()) {
    return freshEvidence(Background(), sources(), active, p, handle);
  }

  // By default the run passes: it has an id and one entry, the module check succeeds, and the log
  // holds a ready line that no snapshot knows.
  gamehost::console::Page page{.RunID = "run-1", .Entries = {{.Text = "started"}}};
  Error module;
  int moduleChecks = 0;
  modmanager::managedpaths::NativePermissionPlan plan;
  std::optional<std::string> log = "boot\n[12:00:01] BetterChat 1.2.0 ready\n";
  std::string backupBytes;
  int closes = 0;
  ProcessHandle handle{.InstanceID = "i", .PID = 7, .StartMarker = "1", .OpaqueID = "o"};
};

TEST_F(FreshEvidenceTest, TheConsoleOfTheRunIsAlwaysRequired) {
  // With no active package the console is enough, and the module is not looked at.
  EXPECT_FALSE(check({}));
  EXPECT_EQ(moduleChecks, 0);
  page.Gap = true;
  EXPECT_TRUE(HasCode(check({}), CodeFileConflict));
  // Here the run is named but has written nothing; the next page has text but no run id. Each
  // alone is refused.
  page = {.RunID = "run-1"};
  EXPECT_TRUE(HasCode(check({}), CodeFileConflict));
  page = {.Entries = {{.Text = "x"}}};
  EXPECT_TRUE(HasCode(check({}), CodeFileConflict));
  auto s = sources();
  // Takes the ability away from a copy of the sources, which is a different answer from a console
  // that has nothing to show yet.
  s.ReadProcessConsole = nullptr;
  EXPECT_TRUE(HasCode(freshEvidence(Background(), s, {}, policy(), handle), CodeCapabilityUnavailable));
}

TEST_F(FreshEvidenceTest, ALuaPackageNeedsTheModuleAndAFreshReadinessLine) {
  const Description chat = pw::betterChat();
  // No snapshot exists, so the earlier text is empty and each complete line counts as new.
  EXPECT_FALSE(check({chat}));
  EXPECT_EQ(moduleChecks, 1);

  module = CodeFileConflict.AsError();
  // The log would pass, so the failure can only come from the module check.
  EXPECT_TRUE(HasCode(check({chat}), CodeFileConflict));
  module = {};

  // The identical line was already there before the run.
  before("boot\n[12:00:01] BetterChat 1.2.0 ready\n");
  EXPECT_TRUE(HasCode(check({chat}), CodeFileConflict));
  // One in total: the earlier calls had no snapshot and opened no backup.
  EXPECT_EQ(closes, 1);
  // A line that differs in any byte is this run's.
  log = "boot\n[12:00:01] BetterChat 1.2.0 ready\n[12:09:44] BetterChat 1.2.0 ready\n";
  EXPECT_FALSE(check({chat}));

  struct logCase {
    std::string name, text;
  };
  // The policy still fits in all three cases and only the log falls short, so the answer is a
  // conflict that may clear and not a stale plan.
  for (const auto& c : std::vector<logCase>{{"still being written", "boot\n[12:09:44] BetterChat 1.2.0 ready"},
                                            {"another version", "[12:09:44] BetterChat 1.3.0 ready\n"},
                                            {"another token", "[12:09:44] OtherMod 1.2.0 ready\n"}}) {
    log = c.text;
    EXPECT_TRUE(HasCode(check({chat}), CodeFileConflict)) << c.name;
  }
  log.reset();
  // The reader's own error reaches the caller unchanged, which matters because observeLoop retries
  // it.
  EXPECT_TRUE(HasCode(check({chat}), CodeNotFound));
}

TEST_F(FreshEvidenceTest, ABackupThatIsNotWhatTheSnapshotRecordedStopsTheCheck) {
  const std::string prior = "boot\n";
  // The text has 5 bytes and the record says 4, with a correct digest, so the size comparison
  // alone must catch it.
  before(prior, static_cast<std::int64_t>(prior.size()) - 1);
  EXPECT_TRUE(HasCode(check({pw::betterChat()}), CodeRecoveryRequired));
  // A backup that fails its proof is still closed.
  EXPECT_EQ(closes, 1);
}

TEST_F(FreshEvidenceTest, APolicyWithoutTheChosenProfileIsStale) {
  // Three ways to a stale plan: no profile of the chosen ref, a profile whose version 9.9.9 is not
  // the active 1.2.0, and a policy that cannot be decoded.
  EXPECT_TRUE(HasCode(check({pw::betterChat()}, policy("verify-2")), CodePlanStale));
  EXPECT_TRUE(HasCode(check({pw::betterChat()}, policy("verify-1", "9.9.9")), CodePlanStale));
  EXPECT_TRUE(HasCode(check({pw::betterChat()}, "not json"), CodePlanStale));
}

TEST(FreshEvidenceRequirements, FromTheActiveRules) {
  auto needs = collectFreshEvidenceRequirements({pw::betterChat()});
  EXPECT_TRUE(needs.needsModule);
  // The single Lua package yields both needs, the module and its own line, keyed by package name.
  EXPECT_EQ(needs.needsLua, (std::map<std::string, std::string>{{"BetterChat", "1.2.0"}}));
  EXPECT_FALSE(collectFreshEvidenceRequirements({}).needsModule);
}

// ---- the observation loop

class ObserveLoopTest : public ::testing::Test {
 protected:
  nativeLogScope scope() { return {log::Logger(logs), "inst", "app"}; }

  // Runs the loop on a thread of its own while this one moves the clock
  // 100 ms each time the loop waits, until it returns.
  std::pair<Observation, Error> run(const Context& ctx, Duration budget,
                                    std::function<Error(const Context&, Observation&)> check) {
    // Written by the loop's thread and read here only after join, so it needs no lock.
    std::pair<Observation, Error> out;
    std::atomic<bool> done = false;
    // The context's own deadline may hold a timer of the clock already.
    const std::size_t armed = clock.PendingTimers();
    std::thread loop([&] {
      // The interval equals the step by which the clock is moved below, so one advance releases
      // one wait.
      out = observeLoop(ctx, clock, scope(), std::chrono::milliseconds(100), budget, check);
      done = true;
    });
    while (!done) {
      // Time moves only when one timer more than at the start is pending, that is, when the loop
      // is waiting. The 20 ms limit lets this thread look at done again, since a finished loop
      // arms no further timer.
      if (clock.BlockUntilTimers(armed + 1, std::chrono::milliseconds(20))) clock.Advance(std::chrono::milliseconds(100));
    }
    loop.join();
    return out;
  }

  std::vector<test::CapturedRecord> warnings(std::string_view message) {
    std::vector<test::CapturedRecord> out;
    for (auto& r : logs->Records()) {
      if (r.message == message) out.push_back(r);
    }
    return out;
  }

  static std::string attr(const test::CapturedRecord& r, std::string_view key) {
    for (const auto& [k, v] : r.attrs) {
      if (k == key) return v;
    }
    // Tells a missing attribute from one logged with an empty value, which the tests expect for a
    // failure without a tag.
    return "<absent>";
  }

  ManualClock clock;
  std::shared_ptr<test::LogCapture> logs = std::make_shared<test::LogCapture>();
  // These three texts must match the messages in observeLoop and logMutableDiagnostic exactly, or
  // warnings() finds nothing and the checks for absence would pass for the wrong reason.
  static constexpr std::string_view kWaiting = "原生模组启动核验等待收敛";
  static constexpr std::string_view kUnsettled = "原生模组启动核验在冲突宽限期内未收敛";
  static constexpr std::string_view kBlocked = "运行态可变数据核验阻断";
};

TEST_F(ObserveLoopTest, RetriesConflictsUntilTheCheckPasses) {
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(5), clock);
  int checks = 0;
  auto [seen, err] = run(ctx, kNativeConflictBudget, [&](const Context&, Observation& out) -> Error {
    // Fails 50 times and passes on the 51st, after 50 waits of 100 ms, or 5 s, well inside the 30
    // s budget.
    out.Healthy = ++checks > 50;
    return out.Healthy ? Error{} : CodeFileConflict.AsError();
  });
  cancel();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(seen.Healthy);
  EXPECT_EQ(checks, 51);
  auto waiting = warnings(kWaiting);
  // Fifty equal failures share one key and so leave one warning.
  ASSERT_EQ(waiting.size(), 1U);
  EXPECT_EQ(attr(waiting[0], "code"), "MOD_FILE_CONFLICT");
  EXPECT_EQ(attr(waiting[0], "diagnostic_code"), "");
  EXPECT_EQ(attr(waiting[0], "conflict_budget_seconds"), "30");
  EXPECT_EQ(attr(waiting[0], "instance_id"), "inst");
}

TEST_F(ObserveLoopTest, AChangedTagIsLoggedAgainAndABlockingFailureEndsAtOnce) {
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(5), clock);
  int checks = 0;
  auto [seen, err] = run(ctx, kNativeConflictBudget, [&](const Context&, Observation&) -> Error {
    ++checks;
    // Checks 1 to 3 and 4 to 5 carry different tags under the same code, which makes two keys and
    // two warnings. Check 6 fails with a code that is not retried, so there is no seventh.
    if (checks <= 3) return modmanager::executor::fileConflict("MUTABLE_QUOTA_FILES_EXCEEDED");
    if (checks <= 5) return modmanager::executor::fileConflict("MUTABLE_DEPTH_EXCEEDED");
    return CodePlanStale.AsError();
  });
  cancel();
  EXPECT_TRUE(HasCode(err, CodePlanStale));
  EXPECT_EQ(checks, 6);
  auto waiting = warnings(kWaiting);
  ASSERT_EQ(waiting.size(), 2U);
  EXPECT_EQ(attr(waiting[0], "diagnostic_code"), "MUTABLE_QUOTA_FILES_EXCEEDED");
  EXPECT_EQ(attr(waiting[1], "diagnostic_code"), "MUTABLE_DEPTH_EXCEEDED");
  EXPECT_TRUE(warnings(kBlocked).empty());  // the stale plan carries no tag
}

TEST_F(ObserveLoopTest, TheBudgetEndsAConflictThatNeverSettles) {
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(5), clock);
  const Time start = clock.Now();
  auto [seen, err] = run(ctx, kNativeConflictBudget, [&](const Context&, Observation& out) -> Error {
    out.Packages.resize(1);
    return CodeFileConflict.AsError();
  });
  cancel();
  EXPECT_TRUE(HasCode(err, CodeFileConflict));
  EXPECT_EQ(seen.Packages.size(), 1U);  // the last check's observation
  // Exact, because time advances in whole steps of 100 ms and 300 of them make 30 s; the context's
  // five minutes play no part.
  EXPECT_EQ(clock.Now() - start, std::chrono::seconds(30));
  auto unsettled = warnings(kUnsettled);
  // A conflict without a tag ends with this message; one with a tag ends with the blocked message,
  // as the next test shows.
  ASSERT_EQ(unsettled.size(), 1U);
  EXPECT_GE(std::stoll(attr(unsettled[0], "elapsed_ms")), 30000);
  EXPECT_EQ(warnings(kWaiting).size(), 1U);
}

TEST_F(ObserveLoopTest, TheCallersDeadlineEndsTheWait) {
  // Two seconds are far less than the budget, so the wait is cut short by the context and not by
  // the conflict running too long.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(2), clock);
  auto [seen, err] = run(ctx, kNativeConflictBudget, [&](const Context&, Observation&) -> Error {
    return modmanager::executor::fileConflict("MUTABLE_PATH_CONFLICT");
  });
  cancel();
  EXPECT_TRUE(HasCode(err, CodeFileConflict));
  // Both codes must be found in the one joined error.
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded)) << err.Message();
  auto blocked = warnings(kBlocked);
  ASSERT_EQ(blocked.size(), 1U);
  EXPECT_EQ(attr(blocked[0], "phase"), "startup_verify");
  EXPECT_EQ(attr(blocked[0], "diagnostic_code"), "MUTABLE_PATH_CONFLICT");
}

TEST_F(ObserveLoopTest, AContextWithoutDeadlineIsRefusedUnchecked) {
  int checks = 0;
  // Called directly and not through run(), since the refusal comes before any wait and no clock
  // has to be moved.
  auto [seen, err] = observeLoop(Background(), clock, scope(), {}, {}, [&](const Context&, Observation&) {
    ++checks;
    return Error{};
  });
  EXPECT_TRUE(HasCode(err, CodeInvalidInput));
  EXPECT_EQ(checks, 0);
}

}  // namespace
}  // namespace qb::desktop::service
