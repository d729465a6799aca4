#include "gamehost/nodestate/node/deployment_completion.h"

#include <gtest/gtest.h>

#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/journal/progress.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "support/gamehost/journal_fixture.h"

namespace qb::gamehost {
namespace {

using fixtures::Failed;
using fixtures::MakeActual;
using fixtures::MakeCommand;
using fixtures::MakeDesired;
using fixtures::OpenTestJournal;
using fixtures::RaceBehindHeldWriteLock;
using fixtures::Succeeded;
using fixtures::T0;
using namespace std::chrono_literals;

const std::string kRelease = "01890a5d-ac96-774b-bcce-b302099a8057";
const std::string kOtherRelease = "01890a5d-ac96-774b-bcce-b302099a8058";

struct Row {
  std::string phase = "VERIFYING_INSTALL";
  int activated = 1;
  int receipt = 1;
  int requires_start = 0;
  std::string terminal;
  std::string error_code;
  std::string installed_release = kRelease;
};

class DeploymentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    journal_ = OpenTestJournal(dir_);
    ASSERT_TRUE(journal_);
  }

  // An INSTALL command with its deployment row and installation row.
  void install(std::uint64_t seq, const Row& row) {
    Command c = MakeCommand(CommandType::Install, "host-a", seq);
    ASSERT_TRUE(Accept(*journal_, ctx_, c));
    Error err = journal_->With(ctx_, [&](RuntimeStatement& db) -> Error {
      QB_CHECK(db.Exec(
          "INSERT INTO game_deployment_journal(operation_id, instance_id, game_id, release_id, source_id, "
          "source_revision, platform_id, phase, activated, requires_start, receipt_recorded, terminal, error_code, "
          "created_at, updated_at) VALUES(?, ?, 'game', ?, 'src', 1, 'linux', ?, ?, ?, ?, ?, ?, 1, 1)",
          c.ID, "inst-" + std::to_string(seq), kRelease, row.phase, row.activated, row.requires_start, row.receipt,
          row.terminal, row.error_code));
      return db.Exec(
          "INSERT INTO instance_game_installations(instance_id, game_id, desired_release_id, installed_release_id, "
          "profile_id, state, receipt_revision, last_operation_id, updated_at) "
          "VALUES(?, 'game', ?, ?, 'default', 'READY', 1, ?, 1)",
          "inst-" + std::to_string(seq), kRelease, row.installed_release, c.ID);
    });
    ASSERT_FALSE(err) << err.Message();
  }

  std::tuple<std::string, std::string, std::string, std::int64_t> row(std::string_view id) {
    auto r = journal_->With(ctx_, [&](RuntimeStatement& db) {
      return db.QueryOne<std::string, std::string, std::string, std::int64_t>(
          "SELECT phase, terminal, error_code, updated_at FROM game_deployment_journal WHERE operation_id = ?", id);
    });
    EXPECT_TRUE(r);
    return r ? *r : std::tuple<std::string, std::string, std::string, std::int64_t>{};
  }

  std::int64_t executionState(std::string_view id) {
    auto r = journal_->With(ctx_, [&](RuntimeStatement& db) {
      return db.QueryOne<std::int64_t>("SELECT execution_state FROM command_journal WHERE command_id = ?", id);
    });
    return r ? *r : -1;
  }

  std::int64_t actualRevision() {
    auto r = journal_->With(ctx_, [&](RuntimeStatement& db) {
      return db.QueryOne<std::int64_t>("SELECT actual_revision FROM host_watermarks WHERE host_id = 'host-a'");
    });
    return r ? *r : -1;
  }

  Context ctx_ = Background();
  test::TempDir dir_;
  std::unique_ptr<Journal> journal_;
};

// The update of a deployment that stores the given snapshot.
ActualUpdate storing(ActualSnapshot snapshot) {
  return [snapshot](const CurrentSnapshotPair&) -> Result<std::optional<ActualSnapshot>> { return snapshot; };
}

TEST_F(DeploymentTest, SuccessNeedsAVerifiedRow) {
  ASSERT_FALSE(SaveDesired(*journal_, ctx_, MakeDesired("host-a", 100)));
  struct Case {
    std::string name;
    Row row;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"verifying install", Row{}, true},
      {"still acquiring", Row{.phase = "ACQUIRING"}, false},
      {"not activated", Row{.activated = 0}, false},
      {"no receipt", Row{.receipt = 0}, false},
      {"another release installed", Row{.installed_release = kOtherRelease}, false},
      {"start required, verifying install", Row{.requires_start = 1}, false},
      {"start required, verifying health", Row{.phase = "VERIFYING_HEALTH", .requires_start = 1}, true},
      {"already failed", Row{.phase = "FAILED", .terminal = "FAILED", .error_code = "X"}, false},
  };
  std::uint64_t seq = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    install(++seq, tc.row);
    const std::string id = "cmd-" + std::to_string(seq);
    Error err =
        CompleteGameDeployment(*journal_, ctx_, id, Succeeded(T0() + 1s, 1), storing(MakeActual("host-a", seq)));
    if (tc.ok) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(std::get<0>(row(id)), "SUCCEEDED");
      EXPECT_EQ(std::get<1>(row(id)), "SUCCEEDED");
      EXPECT_EQ(std::get<3>(row(id)), UnixMilli(T0() + 1s));
      EXPECT_EQ(executionState(id), 3);
      EXPECT_EQ(actualRevision(), static_cast<std::int64_t>(seq));
    } else {
      EXPECT_EQ(err ? err.Message() : "", "game host command is invalid: deployment is not verified for completion");
      EXPECT_EQ(executionState(id), 1) << "nothing is written";
      EXPECT_EQ(std::get<0>(row(id)), tc.row.phase);
    }
  }
}

TEST_F(DeploymentTest, SuccessRules) {
  ASSERT_FALSE(SaveDesired(*journal_, ctx_, MakeDesired("host-a", 9)));
  install(1, Row{});
  EXPECT_EQ(CompleteGameDeployment(*journal_, ctx_, "cmd-1", Failed(T0() + 1s), storing(MakeActual("host-a", 5))),
            ErrInvalidCommand);
  EXPECT_EQ(executionState("cmd-1"), 1);
  // For an INSTALL the stored result's actual revision is the command's
  // desired one, whatever revision the result was given.
  ASSERT_FALSE(
      CompleteGameDeployment(*journal_, ctx_, "cmd-1", Succeeded(T0() + 1s, 5), storing(MakeActual("host-a", 5))));
  auto record = Record(*journal_, ctx_, "cmd-1");
  ASSERT_TRUE(record && record->Result);
  EXPECT_EQ(record->Result->ActualRevision, 1u);
  EXPECT_EQ(actualRevision(), 5);

  // A repeat with the identical result is done already: the row is not
  // touched again (here it was moved on in between, and stays so), and no
  // snapshot is built.
  ASSERT_FALSE(journal_->With(ctx_, [](RuntimeStatement& db) {
    return db.Exec("UPDATE game_deployment_journal SET updated_at = 42 WHERE operation_id = 'cmd-1'");
  }));
  EXPECT_FALSE(
      CompleteGameDeployment(*journal_, ctx_, "cmd-1", Succeeded(T0() + 1s, 1), storing(MakeActual("host-a", 6))));
  EXPECT_EQ(std::get<3>(row("cmd-1")), 42);
  EXPECT_EQ(actualRevision(), 5);
  EXPECT_TRUE(Is(
      CompleteGameDeployment(*journal_, ctx_, "cmd-1", Succeeded(T0() + 2s, 1), storing(MakeActual("host-a", 6))),
      ErrCommandTerminal));
}

// A deployment concludes on its run thread, outside the dispatcher's host
// lock, while a command for another instance may complete. That command's
// store holds the journal file's write lock until the deployment's
// completion waits for it; the completion must then build the instance's
// state on the command's snapshot instead of being refused as stale, and a
// snapshot the update builds below the stored one is still refused.
TEST_F(DeploymentTest, ASuccessOvertakenByACommandCompletionBuildsOnItsSnapshot) {
  ASSERT_FALSE(SaveDesired(*journal_, ctx_, MakeDesired("host-a", 9)));
  ActualSnapshot base = MakeActual("host-a", 5);
  base.Instances = {{.InstanceID = "inst-1", .Revision = 5, .State = ActualStopped},
                    {.InstanceID = "inst-2", .Revision = 5, .State = ActualStopped}};
  ASSERT_FALSE(SaveActual(*journal_, ctx_, base));
  install(1, Row{});
  ActualSnapshot completed = base;
  completed.Revision = 6;
  completed.Instances[1] = {.InstanceID = "inst-2", .Revision = 6, .State = ActualRunning};
  const std::string document = *MarshalActualSnapshot(completed);
  // What the deployment builds: its instance stopped at the next revision.
  const ActualUpdate next = [](const CurrentSnapshotPair& s) -> Result<std::optional<ActualSnapshot>> {
    ActualSnapshot n = *s.second;
    n.Revision += 1;
    n.Instances[0] = {.InstanceID = "inst-1", .Revision = n.Revision, .State = ActualRunning};
    return n;
  };

  Error err = Error::New("the completion did not run");
  ASSERT_NO_FATAL_FAILURE(RaceBehindHeldWriteLock(
      *journal_, dir_,
      [&](sqlite::Connection& other) { return saveSnapshotWithStatement(other, "host-a", 6, document, false, 0); },
      [&] { err = CompleteGameDeployment(*journal_, ctx_, "cmd-1", Succeeded(T0() + 1s, 1), next); }));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(std::get<1>(row("cmd-1")), "SUCCEEDED");
  auto now = CurrentSnapshots(*journal_, ctx_, "host-a");
  ASSERT_TRUE(now && now->second);
  EXPECT_EQ(now->second->Revision, 7u);
  EXPECT_EQ(now->second->Instances,
            (std::vector<ActualInstance>{{.InstanceID = "inst-1", .Revision = 7, .State = ActualRunning},
                                         {.InstanceID = "inst-2", .Revision = 6, .State = ActualRunning}}));
  auto record = Record(*journal_, ctx_, "cmd-1");
  ASSERT_TRUE(record && record->Result);
  EXPECT_EQ(record->Result->ActualRevision, 1u) << "an INSTALL reports its desired revision";

  // A snapshot truly behind the stored one is still refused, and nothing is written.
  install(2, Row{});
  const ActualUpdate behind = [](const CurrentSnapshotPair& s) -> Result<std::optional<ActualSnapshot>> {
    ActualSnapshot n = *s.second;
    n.Revision = 4;
    n.Instances[1].Revision = 4;
    n.Instances[0].Revision = 4;
    return n;
  };
  EXPECT_TRUE(Is(CompleteGameDeployment(*journal_, ctx_, "cmd-2", Succeeded(T0() + 1s, 1), behind), ErrStaleRevision));
  EXPECT_EQ(executionState("cmd-2"), 1);
  EXPECT_EQ(actualRevision(), 7);
}

TEST_F(DeploymentTest, FailureRules) {
  install(1, Row{.phase = "FAILED", .terminal = "FAILED", .error_code = "X"});
  install(2, Row{.phase = "FAILED", .terminal = "FAILED", .error_code = "X"});
  install(3, Row{.phase = "SUCCEEDED", .terminal = "SUCCEEDED"});
  install(4, Row{.phase = "ACQUIRING"});

  EXPECT_FALSE(FailGameDeployment(*journal_, ctx_, "cmd-1", nullptr, Failed(T0() + 1s, "X")));
  EXPECT_EQ(std::get<2>(row("cmd-1")), "X");
  Error other = FailGameDeployment(*journal_, ctx_, "cmd-2", nullptr, Failed(T0() + 1s, "Y"));
  EXPECT_EQ(other ? other.Message() : "", "game host command is invalid: deployment failure disagrees with its terminal");
  EXPECT_EQ(executionState("cmd-2"), 1);
  EXPECT_TRUE(Is(FailGameDeployment(*journal_, ctx_, "cmd-3", nullptr, Failed(T0() + 1s, "X")), ErrInvalidCommand));
  EXPECT_EQ(std::get<1>(row("cmd-3")), "SUCCEEDED");

  // Without a snapshot the actual state is left alone.
  ASSERT_FALSE(FailGameDeployment(*journal_, ctx_, "cmd-4", nullptr, Failed(T0() + 1s, "DOWNLOAD_FAILED")));
  EXPECT_EQ(row("cmd-4"), std::make_tuple(std::string("FAILED"), std::string("FAILED"), std::string("DOWNLOAD_FAILED"),
                                          UnixMilli(T0() + 1s)));
  EXPECT_EQ(actualRevision(), 0);

  EXPECT_EQ(FailGameDeployment(*journal_, ctx_, "cmd-2", nullptr, Succeeded(T0() + 1s)), ErrInvalidCommand);
  ActualSnapshot snap = MakeActual("host-a", 9);
  EXPECT_EQ(FailGameDeployment(*journal_, ctx_, "cmd-2", &snap, Failed(T0() + 1s, "X")).Message(),
            "game host command is invalid: result and snapshot actual revisions differ");
}

TEST_F(DeploymentTest, PendingListsAtMost64) {
  for (std::uint64_t seq = 1; seq <= 65; ++seq) install(seq, Row{});
  // A command without a deployment row is not listed.
  ASSERT_TRUE(Accept(*journal_, ctx_, MakeCommand(CommandType::StartInstance, "host-a", 66)));
  auto pending = PendingDeploymentCommands(*journal_, ctx_, "host-a");
  ASSERT_TRUE(pending) << pending.error().Message();
  ASSERT_EQ(pending->size(), 64u);
  EXPECT_EQ(pending->front().Command.Sequence, 1u);
  EXPECT_EQ(pending->back().Command.Sequence, 64u);

  ASSERT_FALSE(FailGameDeployment(*journal_, ctx_, "cmd-1", nullptr, Failed(T0() + 1s, "X")));
  ASSERT_FALSE(MarkAcknowledged(*journal_, ctx_, "cmd-1", T0() + 2s));
  pending = PendingDeploymentCommands(*journal_, ctx_, "host-a");
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->front().Command.Sequence, 2u);
  EXPECT_EQ(pending->back().Command.Sequence, 65u);
  EXPECT_TRUE(Is(PendingDeploymentCommands(*journal_, ctx_, "host a").error(), ErrInvalidCommand));
}

}  // namespace
}  // namespace qb::gamehost
