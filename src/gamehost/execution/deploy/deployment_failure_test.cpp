/*
 * Drives the failure conclusion against a journal, an activator and folders on disk, and checks
 * the state it leaves behind. A typical test seeds what a broken-off deployment leaves (an
 * installation fact, an install folder, an accepted command and its row), calls the conclusion,
 * then reads the result, the row, the actual state and the fact back from the journal. The game
 * process is faked by two fixture fields that the conclusion's callbacks share, so a stop shows up
 * both as a count and as a changed answer to the next probe. Cases differ in command type, phase,
 * activation and whose installation the fact records, because the failure code and the repair mark
 * depend on these.
 */
#include "gamehost/execution/deploy/deployment_failure.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/dialer/errors.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/deploy/deployment/errors.h"
#include "gamehost/deploy/deployment/installation.h"
#include "gamehost/execution/execution_test_util.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/node/local_directory_platform.h"

namespace qb::gamehost::execution::deploy {
namespace {

using namespace std::chrono_literals;
using deployment::GameDeploymentRecord;
using testutil::AssemblyFixture;
using gamehost::fixtures::MakeCommand;
using gamehost::fixtures::T0;

// A fact saved with this release stands for an installation that some earlier operation brought.
constexpr std::string_view kOldRelease = "01890a5d-ac96-774b-bcce-b302099a0001";
// The row built by deployment() and the update payload both carry this release, so a fact naming
// it can pass for the result of the deployment under test.
constexpr std::string_view kNewRelease = "01890a5d-ac96-774b-bcce-b302099a0002";

// The conclusion never activates, so the guards refuse everything.
class RefusingGuards final : public deployment::GameActivationGuards {
 public:
  Error VerifyDeletionFence(const Context&, std::string_view) override { return refuse(); }
  Error VerifyPermissionEpoch(const Context&, std::string_view, std::string_view) override { return refuse(); }
  Error VerifyProcessStopped(const Context&, std::string_view) override { return refuse(); }
  Error VerifyReleaseAuthorized(const Context&, std::string_view, std::string_view) override { return refuse(); }
  Error VerifySpaceBudget(const Context&, std::string_view) override { return refuse(); }

 private:
  // One shared error for all five checks: an activation attempted by mistake would fail instead of
  // quietly changing the installation.
  static Error refuse() { return deployment::ErrGameDeploymentGuards; }
};

class DeploymentFailureTest : public AssemblyFixture {
 protected:
  void SetUp() override {
    AssemblyFixture::SetUp();
    // The activator gets raw pointers to the journal, guards_ and clock_, and its callback
    // captures this, so the fixture must outlive it.
    auto activator = deployment::NewGameDeploymentActivator(
        journal_.get(), &guards_, {.clock = &clock_, .storageRoot = [this](const Context& ctx, std::string_view id) {
          return env_.layout->OpenStorageRoot(ctx, id);
        }});
    // A fatal assertion in SetUp makes gtest skip the test body, so the tests can use activator_
    // and conclusion_ without null checks.
    ASSERT_TRUE(activator) << activator.error().Message();
    activator_ = std::move(*activator);
    DeploymentFailureParts parts;
    parts.Journal = journal_.get();
    parts.Activator = activator_.get();
    parts.Clock = &clock_;
    parts.Layout = [this] { return env_.layout; };
    // Reads running_ at call time, so a test can change the answer between two conclusions.
    parts.ProcessRunning = [this](const Context&, std::string_view) -> Result<bool> { return running_; };
    // Clearing running_ matters as much as counting: a probe after the stop then reports no
    // process, which is how the revoked case can end in ActualStopped.
    parts.GracefulStop = [this](const Context&, const Command&) -> Error {
      ++stops_;
      running_ = false;
      return {};
    };
    auto conclusion = DeploymentFailureConclusion::New(std::move(parts));
    ASSERT_TRUE(conclusion) << conclusion.error().Message();
    conclusion_ = std::move(*conclusion);
    dirs_ = *env_.layout->Instance(Background(), "inst-1");
  }

  // A command at desired revision 2 over an actual snapshot at 1, accepted,
  // with its deployment row walked to phase.
  std::pair<Command, GameDeploymentRecord> deployment(CommandType type, std::string_view phase,
                                                      bool activated = false) {
    // Desired is one revision ahead of actual, which leaves room for the conclusion to commit a
    // new actual snapshot; the update test sees it arrive as ActualRevision 2.
    saveState(2, DesiredRunning, 1, ActualRunning);
    Command cmd = MakeCommand(type, std::string(kHost), 1);
    cmd.DesiredRevision = 2;
    // The payload must agree with the row built below: the same release and source revision 4.
    // Other command types keep the payload MakeCommand gave them.
    if (type == CommandType::UpdateInstance) {
      cmd.Payload = UpdateInstancePayload{.Component = "GAME", .GameReleaseID = std::string(kNewRelease),
                                          .SourceRevision = 4};
    }
    auto accepted = Accept(*journal_, Background(), cmd);
    EXPECT_TRUE(accepted) << accepted.error().Message();
    GameDeploymentRecord r;
    // The row is keyed by the command's ID, which is how row() and the conclusion find it from the
    // command.
    r.OperationID = cmd.ID;
    r.InstanceID = "inst-1";
    r.GameID = "palworld";
    r.ReleaseID = std::string(kNewRelease);
    r.SourceID = "steam";
    r.SourceRevision = 4;
    r.PlatformID = "ubuntu-amd64";
    r.Phase = "VALIDATING";
    r.PermissionEpoch = 1;
    r.CredentialEpoch = 1;
    EXPECT_FALSE(deployment::SaveGameDeployment(*journal_, Background(), r));
    // The row is first saved as VALIDATING and then moved to phase in one hop, skipping the phases
    // between. For VALIDATING itself there is nothing to advance.
    if (phase != "VALIDATING") {
      EXPECT_FALSE(deployment::AdvanceGameDeploymentPhase(*journal_, Background(), r.OperationID, "VALIDATING", phase));
    }
    // Activation is recorded in the journal only. The returned copy gets its Phase set by hand but
    // carries no sign of the activation, so a conclusion given that copy has to learn of it from
    // the stored row.
    if (activated) EXPECT_FALSE(deployment::MarkGameDeploymentActivated(*journal_, Background(), r.OperationID, ""));
    r.Phase = std::string(phase);
    return {cmd, r};
  }

  // The defaults describe an intact installation: state READY, desired and installed release
  // equal, and a proof of 64 'c' characters. Callers vary the release, the operation and the
  // proof. To tie a fact to the deployment under test, call deployment() first, since cmd.ID is
  // needed here.
  void saveFact(std::string_view release, std::string_view operation, std::string proof = std::string(64, 'c')) {
    deployment::GameInstallationFact fact{.InstanceID = "inst-1",
                                          .GameID = "palworld",
                                          .DesiredReleaseID = std::string(release),
                                          .InstalledReleaseID = std::string(release),
                                          .ProfileID = "default",
                                          .State = "READY",
                                          .ReceiptRevision = 1,
                                          .ContentProofSHA256 = std::move(proof),
                                          .LastOperationID = std::string(operation),
                                          .InstalledAt = T0() + 1s,
                                          .UpdatedAt = T0() + 2s};
    ASSERT_FALSE(deployment::SaveGameInstallationFact(*journal_, Background(), fact));
  }

  void makeInstall() { std::filesystem::create_directories(dirs_.Install); }

  JournalRecord record(const Command& cmd) { return *Record(*journal_, Background(), cmd.ID); }
  GameDeploymentRecord row(const Command& cmd) {
    return deployment::LoadGameDeployment(*journal_, Background(), cmd.ID)->record;
  }
  // Looks the instance up in the actual half of the snapshot pair; 0 means inst-1 is not listed
  // there.
  ActualProcessState actualState() {
    auto snapshots = *CurrentSnapshots(*journal_, Background(), std::string(kHost));
    for (const auto& in : snapshots.second->Instances) {
      if (in.InstanceID == "inst-1") return in.State;
    }
    return 0;
  }

  // Declaration order is significant: members are destroyed in reverse, so the conclusion goes
  // before the activator it points to, and the activator before its guards.
  RefusingGuards guards_;
  std::unique_ptr<deployment::GameDeploymentActivator> activator_;
  std::unique_ptr<DeploymentFailureConclusion> conclusion_;
  InstanceDirectories dirs_;
  bool running_ = false;
  int stops_ = 0;
};

TEST_F(DeploymentFailureTest, UpdateBeforeActivationKeepsTheOldGameRunning) {
  saveFact(kOldRelease, "op-old");
  makeInstall();
  // Stands in for a partly acquired stage at {instance tmp}/game-deploy/{release}, which the
  // conclusion is expected to remove.
  std::filesystem::create_directories(std::filesystem::path(dirs_.Temporary) / "game-deploy" / kNewRelease);
  running_ = true;
  auto [cmd, r] = deployment(CommandType::UpdateInstance, "ACQUIRING");
  // The endpoint error is wrapped in a step error, so classification has to see through the
  // wrapper. It yields HTTP_DOWNLOAD_UNREACHABLE, and UPDATE_PRE_ACTIVATION_ is put in front
  // because an update failed while the old installation was still intact.
  Error cause = deployment::stepError("acquire_game_payload", dialer::EndpointError({.phase = "connect"}));
  ASSERT_FALSE(conclusion_->concludeGameDeploymentFailure(r, cmd, cause));

  auto done = record(cmd);
  ASSERT_TRUE(done.Result && done.Result->Failure);
  EXPECT_EQ(done.Result->Failure->Code, "UPDATE_PRE_ACTIVATION_HTTP_DOWNLOAD_UNREACHABLE");
  EXPECT_EQ(done.Result->Failure->Category, 5);
  EXPECT_EQ(done.Result->ActualRevision, 2u);
  // The old game still runs, and the actual state says so.
  EXPECT_EQ(actualState(), ActualRunning);
  EXPECT_EQ(row(cmd).Terminal, "FAILED");
  EXPECT_EQ(row(cmd).ErrorCode, "UPDATE_PRE_ACTIVATION_HTTP_DOWNLOAD_UNREACHABLE");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dirs_.Temporary) / "game-deploy" / kNewRelease));
  auto fact = *deployment::LoadGameInstallationFact(*journal_, Background(), "inst-1");
  EXPECT_EQ(fact.fact.State, "READY");

  // Concluding again replays the stored code.
  ASSERT_FALSE(conclusion_->concludeGameDeploymentFailure(r, cmd, Error::New("something else")));
  EXPECT_EQ(record(cmd).Result->Failure->Code, "UPDATE_PRE_ACTIVATION_HTTP_DOWNLOAD_UNREACHABLE");
}

// Each case departs in one respect from an update over an intact installation: the command type,
// the content proof, or the install folder being a link.
struct PrefixCase {
  const char* name;
  CommandType type;
  std::string proof;
  bool link_install;
};

class DeploymentPrefixTest : public DeploymentFailureTest, public ::testing::WithParamInterface<PrefixCase> {};

// Any one departure is enough to lose the UPDATE_PRE_ACTIVATION_ prefix, so the digest mismatch
// keeps its bare code. The actual state moves from the seeded Running to Stopped, as running_
// stays false here.
TEST_P(DeploymentPrefixTest, NeedsAnIntactOldInstallation) {
  const PrefixCase& c = GetParam();
  saveFact(kOldRelease, "op-old", c.proof);
  if (c.link_install) {
    // The link leads to an existing directory, so a check that followed it would be satisfied; the
    // link itself must be noticed.
    std::filesystem::create_directories(dirs_.Root + "/elsewhere");
    std::filesystem::create_directory_symlink(dirs_.Root + "/elsewhere", dirs_.Install);
  } else {
    makeInstall();
  }
  auto [cmd, r] = deployment(c.type, "ACQUIRING");
  ASSERT_FALSE(conclusion_->concludeGameDeploymentFailure(r, cmd, dialer::ErrHTTPDigestMismatch));
  EXPECT_EQ(record(cmd).Result->Failure->Code, "HTTP_DOWNLOAD_INTEGRITY_FAILED");
  EXPECT_EQ(actualState(), ActualStopped);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeploymentPrefixTest,
    ::testing::Values(PrefixCase{"install", CommandType::Install, std::string(64, 'c'), false},
                      PrefixCase{"zero_proof", CommandType::UpdateInstance, std::string(64, '0'), false},
                      PrefixCase{"linked_install", CommandType::UpdateInstance, std::string(64, 'c'), true}),
    [](const auto& info) { return std::string(info.param.name); });

// A start that failed after the new installation became READY for this
// operation keeps the installation.
TEST_F(DeploymentFailureTest, VerifiedStartFailureKeepsTheInstallation) {
  auto [cmd, r] = deployment(CommandType::Install, "VERIFYING_HEALTH", true);
  // Release and operation both match the deployment, which marks the installation as its own
  // finished work. The plain error matches no specific class and falls to GAME_DEPLOYMENT_FAILED.
  saveFact(kNewRelease, cmd.ID);
  ASSERT_FALSE(conclusion_->concludeGameDeploymentFailure(r, cmd, Error::New("health failed")));
  EXPECT_EQ(deployment::LoadGameInstallationFact(*journal_, Background(), "inst-1")->fact.State, "READY");
  EXPECT_EQ(record(cmd).Result->Failure->Code, "GAME_DEPLOYMENT_FAILED");
}

// Counterpart of the previous test: the row says activated, but the fact still names the old
// release and operation. The folder's content can no longer be vouched for, so the fact turns to
// REPAIR_REQUIRED and takes over this command's ID.
TEST_F(DeploymentFailureTest, ActivatedFailureOfAnotherReleaseMarksRepair) {
  auto [cmd, r] = deployment(CommandType::Install, "VERIFYING_HEALTH", true);
  saveFact(kOldRelease, "op-old");
  ASSERT_FALSE(conclusion_->concludeGameDeploymentFailure(r, cmd, Error::New("health failed")));
  auto fact = deployment::LoadGameInstallationFact(*journal_, Background(), "inst-1")->fact;
  EXPECT_EQ(fact.State, "REPAIR_REQUIRED");
  EXPECT_EQ(fact.LastOperationID, cmd.ID);
}

// Activated without any fact: the failed mark makes the code a repair.
TEST_F(DeploymentFailureTest, ActivatedWithoutFactIsARepair) {
  auto [cmd, r] = deployment(CommandType::Install, "CONFIGURING", true);
  ASSERT_FALSE(conclusion_->concludeGameDeploymentFailure(r, cmd, Error::New("render failed")));
  EXPECT_EQ(record(cmd).Result->Failure->Code, "INSTALL_REPAIR_REQUIRED");
}

// The stop callback flips running_ to false before the state is observed, hence one stop and
// ActualStopped.
TEST_F(DeploymentFailureTest, RevokedDeploymentStopsTheGameFirst) {
  running_ = true;
  auto [cmd, r] = deployment(CommandType::UpdateInstance, "ACQUIRING");
  ASSERT_FALSE(conclusion_->concludeRevokedGameDeployment(Background(), r, cmd));
  EXPECT_EQ(stops_, 1);
  EXPECT_EQ(record(cmd).Result->Failure->Code, "ACTION_FORBIDDEN");
  EXPECT_EQ(actualState(), ActualStopped);
  // Once the command has its result, nothing more happens.
  running_ = true;
  ASSERT_FALSE(conclusion_->concludeRevokedGameDeployment(Background(), r, cmd));
  EXPECT_EQ(stops_, 1);
}

// Three refusals: no stored row gives the stale error, a FAILED row of another instance cannot
// complete this command, and New rejects an empty set of parts.
TEST_F(DeploymentFailureTest, MissingRowAndForeignReplay) {
  saveState(2, DesiredRunning, 1, ActualRunning);
  Command cmd = MakeCommand(CommandType::Install, std::string(kHost), 1);
  GameDeploymentRecord r;
  r.OperationID = cmd.ID;
  r.InstanceID = "inst-1";
  EXPECT_TRUE(Is(conclusion_->concludeGameDeploymentFailure(r, cmd, Error::New("x")),
                 deployment::ErrGameDeploymentStale));
  r.Terminal = "FAILED";
  r.InstanceID = "inst-2";
  EXPECT_TRUE(Is(conclusion_->replayGameDeploymentFailure(Background(), r, cmd), ErrInvalidCommand));
  EXPECT_FALSE(DeploymentFailureConclusion::New({}));
}

}  // namespace
}  // namespace qb::gamehost::execution::deploy
