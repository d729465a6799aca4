// The sweep of leftover stage directories over a real mod journal and real
// folders.
#include "gamehost/modexecution/staging_sweep.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "modmanager/domain/errors.h"
#include "modmanager/persistence/journal/journal.h"
#include "modmanager/persistence/journal/protection.h"
#include "support/temp_dir.h"

namespace qb::gamehost::modexecution {
namespace {

namespace dm = ::qb::modmanager::domain;
namespace stdfs = std::filesystem;

dm::ID instanceID(int n) {
  char buf[37];
  std::snprintf(buf, sizeof buf, "0190a000-0000-7000-8000-%012x", n);
  return dm::ID(buf);
}

// The shape the family preparers stage in: "mod-" and 26 base32
// characters, holding numbered slot files.
const std::string kStage = "mod-ABCDEFGHIJKLMNOPQRSTUVWXYZ";

class StagingSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(tmp_.path() / "db");
    auto j = ::qb::modmanager::journal::Journal::Open(Background(), *qb::fs::Dir::Open((tmp_.path() / "db").string()));
    ASSERT_TRUE(j) << j.error().Message();
    journal_ = std::move(*j);
    stdfs::create_directories(parent());
  }
  stdfs::path parent() const { return tmp_.path() / "staging"; }
  // The parent as the caller holds it.
  fs::Dir held() const {
    auto dir = fs::Dir::Open(parent().string());
    EXPECT_TRUE(dir) << dir.error().Message();
    return dir ? std::move(*dir) : fs::Dir();
  }

  void exec(const std::string& sql) {
    ASSERT_FALSE(journal_.DB().With([&](sqlite::Connection& c) { return c.ExecScript(sql); }));
  }
  void operation(int op, int instance, const std::string& state) {
    exec("INSERT INTO operation (operation_id, instance_id, host_id, attempt, plan_sha256, base_generation,"
         " generation, state) VALUES ('" +
         instanceID(5000 + op).String() + "', '" + instanceID(instance).String() + "', '" +
         instanceID(1).String() + "', 1, '" + std::string(64, 'd') + "', 0, 1, '" + state + "')");
  }
  // A stage folder left behind below dir, with one staged file.
  static void leaveStage(const stdfs::path& dir) {
    stdfs::create_directories(dir / kStage);
    std::FILE* f = std::fopen((dir / kStage / "0").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("staged", f);
    std::fclose(f);
  }
  stdfs::path stageOf(const std::string& name) const { return parent() / name / kStage; }

  // The opener the bridge would hand in: the instance's folder in the
  // parent, recording every call.
  OpenInstanceStage opener() {
    return [this](const Context&, const fs::Dir& held, const dm::ID& instance) -> Result<fs::Dir> {
      opened_.insert(instance.String());
      return held.OpenDir(*fs::RelPath::Parse(instance.String()));
    };
  }

  ::qb::test::TempDir tmp_;
  ::qb::modmanager::journal::Journal journal_;
  std::set<std::string> opened_;
};

TEST_F(StagingSweep, SweepsOnlyFinishedInstancesAndLeavesEverythingElseAlone) {
  const std::string done = instanceID(101).String(), running = instanceID(102).String(),
                    protecting = instanceID(103).String(), blocked = instanceID(104).String(),
                    never = instanceID(105).String(), linked = instanceID(106).String();
  operation(1, 101, "SUCCEEDED");
  operation(2, 101, "FAILED_ROLLED_BACK");
  operation(3, 102, "SUCCEEDED");
  operation(4, 102, "COMMITTING");
  operation(5, 103, "SUCCEEDED");
  ASSERT_FALSE(qb::modmanager::journal::BeginLocalProtection(journal_, Background(), instanceID(103), instanceID(1), *dm::NewDecimal(1),
                                             dm::Digest(std::string(64, 'a'))));
  operation(6, 104, "CANCELED");
  exec("INSERT INTO native_heads VALUES ('" + blocked + "', 1, X'7b7d', '" + std::string(64, 'e') + "')");
  operation(7, 106, "SUCCEEDED");

  for (const std::string& name : {done, running, protecting, blocked, never}) leaveStage(parent() / name);
  // Folders whose names are no instance ID: upper case, a version 4 UUID,
  // any other name; each holds a stage of the right shape.
  std::string upper = done;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string v4 = "0190a000-0000-4000-8000-000000000065";
  for (const std::string& name : {upper, v4, std::string("notes")}) leaveStage(parent() / name);
  // A plain file named by a finished instance's ID, and a link in place of
  // a finished instance's folder leading to a stage elsewhere.
  { std::FILE* f = std::fopen((parent() / instanceID(107).String()).c_str(), "w"); std::fclose(f); }
  operation(8, 107, "SUCCEEDED");
  leaveStage(tmp_.path() / "elsewhere");
  stdfs::create_directory_symlink(tmp_.path() / "elsewhere", parent() / linked);
  // Beside the stage, a folder of another shape is not the sweep's.
  stdfs::create_directories(parent() / done / "keep");

  EXPECT_FALSE(SweepStaging(Background(), journal_, held(), opener()));

  EXPECT_FALSE(stdfs::exists(stageOf(done)));
  EXPECT_TRUE(stdfs::exists(parent() / done / "keep"));
  for (const std::string& name : {running, protecting, blocked, never, upper, v4, std::string("notes")}) {
    EXPECT_TRUE(stdfs::exists(stageOf(name) / "0")) << name;
  }
  EXPECT_TRUE(stdfs::is_regular_file(parent() / instanceID(107).String()));
  EXPECT_TRUE(stdfs::exists(tmp_.path() / "elsewhere" / kStage / "0"));
  EXPECT_EQ(opened_, std::set<std::string>{done});
}

TEST_F(StagingSweep, OneInstanceThatCannotBeOpenedDoesNotStopTheOthers) {
  for (int i = 101; i <= 104; ++i) {
    operation(i, i, "SUCCEEDED");
    leaveStage(parent() / instanceID(i).String());
  }
  auto open = opener();
  OpenInstanceStage failing = [&](const Context& c, const fs::Dir& held, const dm::ID& instance) -> Result<fs::Dir> {
    if (instance == instanceID(102)) return Fail(dm::CodeWriteFailed.AsError());
    return open(c, held, instance);
  };
  Error err = SweepStaging(Background(), journal_, held(), failing);
  EXPECT_TRUE(dm::HasCode(err, dm::CodeWriteFailed)) << err.Message();
  EXPECT_EQ(err.Message(), dm::CodeWriteFailed.AsError().Message());  // one code, no added text
  for (int i : {101, 103, 104}) EXPECT_FALSE(stdfs::exists(stageOf(instanceID(i).String()))) << i;
  EXPECT_TRUE(stdfs::exists(stageOf(instanceID(102).String())));
}

TEST_F(StagingSweep, AMissingParentOrAJournalThatCannotAnswerIsAWriteFailure) {
  leaveStage(parent() / instanceID(101).String());
  operation(1, 101, "SUCCEEDED");
  // No parent held.
  EXPECT_TRUE(dm::HasCode(SweepStaging(Background(), journal_, fs::Dir(), opener()), dm::CodeWriteFailed));
  EXPECT_TRUE(dm::HasCode(SweepStaging(Background(), journal_, held(), OpenInstanceStage()), dm::CodeWriteFailed));
  // The journal's tables unreadable: the sweep ends before any stage.
  exec("ALTER TABLE operation RENAME TO operation_gone");
  Error err = SweepStaging(Background(), journal_, held(), opener());
  EXPECT_TRUE(dm::HasCode(err, dm::CodeWriteFailed)) << err.Message();
  EXPECT_TRUE(opened_.empty());
  EXPECT_TRUE(stdfs::exists(stageOf(instanceID(101).String())));
}

TEST_F(StagingSweep, CancellationEndsTheSweepWithItsCauseJoinedToTheFailuresSoFar) {
  for (int i = 101; i <= 103; ++i) {
    operation(i, i, "SUCCEEDED");
    leaveStage(parent() / instanceID(i).String());
  }
  const Error cause = Errorf("service stopping");
  {
    auto [ctx, cancel] = WithCancelCause(Background());
    cancel(cause);
    Error err = SweepStaging(ctx, journal_, held(), opener());
    EXPECT_TRUE(Is(err, cause)) << err.Message();
    EXPECT_FALSE(dm::HasCode(err, dm::CodeWriteFailed));
    EXPECT_TRUE(opened_.empty());
  }
  // Cancelled while the first instance fails to open: both are reported and
  // no further instance is opened.
  auto [ctx, cancel] = WithCancelCause(Background());
  int calls = 0;
  OpenInstanceStage failing = [&](const Context&, const fs::Dir&, const dm::ID&) -> Result<fs::Dir> {
    ++calls;
    cancel(cause);
    return Fail(dm::CodeWriteFailed.AsError());
  };
  Error err = SweepStaging(ctx, journal_, held(), failing);
  EXPECT_TRUE(Is(err, cause)) << err.Message();
  EXPECT_TRUE(dm::HasCode(err, dm::CodeWriteFailed)) << err.Message();
  EXPECT_EQ(calls, 1);
  for (int i = 101; i <= 103; ++i) EXPECT_TRUE(stdfs::exists(stageOf(instanceID(i).String())));
}

}  // namespace
}  // namespace qb::gamehost::modexecution
