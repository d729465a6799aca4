// The data road alone, over a real host and a fake of the running road's
// instance control: what a restart after maintenance asks of the running
// road, seen without a game to start.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "gamehost/execution/data/data_handlers.h"
#include "gamehost/execution/assembly_for_tests.h"
#include "gamehost/data/maintenance/executor.h"
#include "gamehost/execution/core/native_mod_tools_slot.h"
#include "gamehost/execution/execution_test_util.h"
#include "gamehost/execution/process/start_inputs.h"
#include "gamehost/running/lifecycle/start_failure.h"
#include "gamehost/running/runtime/journal_store.h"

namespace qb::gamehost::execution::data {
namespace {

using fixtures::T0;
using testutil::AssemblyFixture;

inline const Error errLaunchRefused = Error::New("the running road refused the launch");

// The running road as the data road sees it: resolves the inputs it was
// given and records every launch; the other roads' calls are no part of a
// restart after maintenance.
class FakeInstances final : public InstanceControl {
 public:
  Error GracefulStop(const Context&, std::string_view, std::string_view) override {
    ADD_FAILURE() << "a restart after maintenance never stops the instance";
    return Error::New("not in this test");
  }
  ActiveSecretOpener SecretOpener(std::string_view) override { return {}; }
  ActiveSecretOpener SecretOpenerWithKey(const crypto::X25519PrivateKey&, std::string_view) override { return {}; }
  Result<StartInputs> ResolveStartForInstance(const Context&, const crypto::X25519PrivateKey&,
                                              std::string_view instance_id) override {
    resolved.emplace_back(instance_id);
    if (!inputs) return Fail(Error::New("no start inputs in this test"));
    return *inputs;
  }
  Error LaunchStartForInstance(const Context&, std::string_view instance_id, StartInputs& in) override {
    launched.emplace_back(instance_id);
    launchedPostStart = in.postStart.size();
    return launch;
  }

  std::optional<StartInputs> inputs;
  Error launch;
  std::vector<std::string> resolved;
  std::vector<std::string> launched;
  std::size_t launchedPostStart = 0;
};

class NoPlayers final : public maintenance::PlayerCounter {
 public:
  Result<maintenance::PlayerCount> CountPlayers(const Context&, std::string_view) override {
    return Fail(Error::New("players are not counted in this test"));
  }
};

// Inputs whose start plan ends with a health query of the game.
StartInputs healthyInputs(std::string instance) {
  StartInputs in;
  in.instance.InstanceID = std::move(instance);
  in.postStart.push_back(adapter::HealthQueryAction{.ID = "health-1"});
  return in;
}

class DataRoadTest : public AssemblyFixture {
 protected:
  void SetUp() override {
    AssemblyFixture::SetUp();
    installPair();
    // The host agreement key that opens sealed configuration secrets.
    secrets_.secrets_["agree-ref"] = encoding::Bytes(32, 7);
    auto host = Host::New(options(), std::make_shared<NativeModToolsSlot>());
    ASSERT_TRUE(host) << host.error().Message();
    host_ = std::move(*host);
    auto road = DataRoad::New(*host_, instances_, players_, nullptr, {});
    ASSERT_TRUE(road) << road.error().Message();
    road_ = std::move(*road);
  }

  FakeInstances instances_;
  NoPlayers players_;
  std::unique_ptr<Host> host_;
  std::unique_ptr<DataRoad> road_;
};

TEST_F(DataRoadTest, AStoppedInstanceIsStartedAgainByTheRunningRoadWithTheInputsItResolved) {
  instances_.inputs = healthyInputs("inst-1");
  ASSERT_FALSE(AssemblyForTests::RestartAfterBackup(*road_, Background(), "inst-1"));
  EXPECT_EQ(instances_.resolved, std::vector<std::string>{"inst-1"});
  EXPECT_EQ(instances_.launched, std::vector<std::string>{"inst-1"});
  EXPECT_EQ(instances_.launchedPostStart, 1u) << "the launch gets the plan with its health query";
}

TEST_F(DataRoadTest, AStartWithNoHealthQueryToWaitForIsNeverLaunched) {
  instances_.inputs = healthyInputs("inst-1");
  instances_.inputs->postStart.clear();
  Error err = AssemblyForTests::RestartAfterBackup(*road_, Background(), "inst-1");
  EXPECT_TRUE(Is(err, lifecycle::ErrPostLaunchHealthQueryFailed)) << err.Message();
  EXPECT_TRUE(instances_.launched.empty());
  // The same check guards the inputs before a maintenance stops anything.
  EXPECT_TRUE(Is(road_->BackupRestartInputs(Background(), "inst-1"), lifecycle::ErrPostLaunchHealthQueryFailed));
  EXPECT_TRUE(instances_.launched.empty());
}

TEST_F(DataRoadTest, ALaunchTheRunningRoadRefusesIsTheRestartsFailure) {
  instances_.inputs = healthyInputs("inst-1");
  instances_.launch = errLaunchRefused;
  EXPECT_TRUE(Is(AssemblyForTests::RestartAfterBackup(*road_, Background(), "inst-1"), errLaunchRefused));
  EXPECT_EQ(instances_.launched, std::vector<std::string>{"inst-1"});
}

TEST_F(DataRoadTest, AnInstanceStillRunningIsNotLaunchedASecondTime) {
  // The maintenance did not stop it: the recorded process must prove itself
  // healthy instead, and no second process is asked for.
  runtime::JournalStateStore store(*journal_);
  auto bundle = runtime::BuildPortBundle(27015, {{"GAME", "UDP", 0}});
  ASSERT_TRUE(bundle) << bundle.error().Message();
  ASSERT_FALSE(store.ReservePortBundle(Background(), "inst-1", *bundle, 4096));
  auto firewall = runtime::FirewallOwnershipFor("inst-1", *bundle);
  ASSERT_TRUE(firewall);
  firewall->OpaqueID = "rules-1";
  runtime::ProcessHandle process{.InstanceID = "inst-1", .PID = 4242, .StartMarker = "start-1", .OpaqueID = "pidfd-1"};
  ASSERT_FALSE(store.SaveProcess(Background(), process, *firewall));
  instances_.inputs = healthyInputs("inst-1");
  EXPECT_TRUE(AssemblyForTests::RestartAfterBackup(*road_, Background(), "inst-1"));
  EXPECT_TRUE(instances_.launched.empty());
}

TEST_F(DataRoadTest, WithoutTheHostAgreementKeyNothingIsResolvedOrLaunched) {
  secrets_.secrets_.clear();
  instances_.inputs = healthyInputs("inst-1");
  EXPECT_TRUE(
      Is(AssemblyForTests::RestartAfterBackup(*road_, Background(), "inst-1"), lifecycle::ErrSecretUnsealFailed));
  EXPECT_TRUE(instances_.resolved.empty());
  EXPECT_TRUE(instances_.launched.empty());
}

}  // namespace
}  // namespace qb::gamehost::execution::data
