// The player action handler in the command table, the player list query and
// the population source of the assembly, on a real journal: what each does
// when the instance, its adapter or its state does not allow the game to be
// asked. The RCON exchanges and count queries themselves are the population
// package's, tested there against the fake game.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "gamehost/nodestate/command/errors.h"
#include "gamehost/execution/assembly.h"
#include "gamehost/execution/assembly_for_tests.h"
#include "gamehost/execution/execution_test_util.h"
#include "gamehost/protocol/wire/populationwire.h"
#include "support/log_capture.h"
#include "gamehost/execution/core/host_options.h"
#include "gamehost/protocol/playerquery/playerquery.h"

namespace qb::gamehost::execution::observe {
namespace {

using fixtures::MakeActual;
using fixtures::MakeCommand;
using fixtures::MakeDesired;
using testutil::AssemblyFixture;

constexpr std::string_view kInstance = "0190f5d2-6c3e-7a41-9b7e-2f6d8c1a4b70";

class PlayersTest : public AssemblyFixture {
 protected:
  void SetUp() override {
    AssemblyFixture::SetUp();
    Options o = options();
    o.Logger = log::Logger(logs_);
    auto a = New(o);
    ASSERT_TRUE(a) << a.error().Message();
    assembly_ = std::move(*a);
  }

  // The desired state at revision 3 with the instances given (desired
  // RUNNING), and, unless none, the actual state with those running.
  void saveInstances(const std::vector<std::string>& ids, const std::vector<std::string>& running,
                     std::uint64_t revision = 3) {
    auto d = MakeDesired(std::string(kHost), revision);
    for (const std::string& id : ids) {
      d.Instances.push_back({.InstanceID = id, .Revision = revision, .State = DesiredRunning,
                             .AdapterRevision = std::string(64, 'a'), .ConfigRevision = 1,
                             .PortLeases = {{"RCON", "TCP", 27020, 27020}}});
    }
    ASSERT_FALSE(SaveDesired(*journal_, Background(), d));
    auto a = MakeActual(std::string(kHost), revision - 1);
    for (const std::string& id : running) {
      a.Instances.push_back({.InstanceID = id, .Revision = revision - 1, .State = ActualRunning});
    }
    ASSERT_FALSE(SaveActual(*journal_, Background(), a));
  }

  Dispatched dispatch(const Command& c) {
    auto d = Dispatcher::New(journal_.get(), nullptr, assembly_->HandlerSet(), nullptr);
    EXPECT_TRUE(d) << d.error().Message();
    dispatcher_ = std::move(*d);
    return dispatcher_->Dispatch(Background(), c);
  }

  Command action(std::string target, std::string player = "76561198000000001") {
    Command c = MakeCommand(CommandType::PlayerAction, std::string(kHost), 1, "", std::move(target));
    c.DesiredRevision = 3;
    c.ExpectedActualRevision = 2;
    c.Payload = PlayerActionPayload{.Action = "KICK", .PlatformPlayerID = std::move(player)};
    return c;
  }

  int populationLogs(std::string_view reason) {
    int n = 0;
    for (const auto& r : logs_->Records()) {
      if (r.message != "游戏人数采集状态变化") continue;
      for (const auto& [k, v] : r.attrs) n += k == "reason_code" && v == reason;
    }
    return n;
  }

  std::shared_ptr<test::LogCapture> logs_ = std::make_shared<test::LogCapture>();
  std::unique_ptr<Assembly> assembly_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(PlayersTest, APlayerActionIsBoundAndRefusedWithTheStableCodeOfWhatIsMissing) {
  installPair();
  saveInstances({std::string(kInstance)}, {std::string(kInstance)});
  // The host's agreement key is not in the secret store: the credential
  // cannot be opened.
  auto noKey = dispatch(action(std::string(kInstance)));
  ASSERT_FALSE(noKey.Err) << noKey.Err.Message();
  ASSERT_TRUE(noKey.Outcome.Result && noKey.Outcome.Result->Failure);
  EXPECT_EQ(noKey.Outcome.Result->Failure->Code, "RCON_CREDENTIAL_UNAVAILABLE");
  EXPECT_EQ(noKey.Outcome.Result->Failure->Category, 5u);
  EXPECT_FALSE(noKey.Outcome.Result->Failure->Retryable);

  // With the key, the instance's adapter cannot be had (no service API).
  secrets_.secrets_["agree-ref"] = encoding::Bytes(32, 7);
  Command second = action(std::string(kInstance));
  second.ID = "cmd-2";
  second.Sequence = 2;
  auto noAdapter = dispatch(second);
  ASSERT_FALSE(noAdapter.Err) << noAdapter.Err.Message();
  ASSERT_TRUE(noAdapter.Outcome.Result && noAdapter.Outcome.Result->Failure);
  EXPECT_EQ(noAdapter.Outcome.Result->Failure->Code, "PLAYER_ACTION_UNAVAILABLE");

  // An action aimed at the host itself is no command at all.
  Command self = action(std::string(kHost));
  self.ID = "cmd-3";
  self.Sequence = 3;
  Execution e(nullptr, self, std::nullopt, ExecutionMode{});
  auto invalid = AssemblyForTests::Observe(*assembly_).PlayerAction(Background(), e, self);
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(Is(invalid.error(), ErrInvalidCommand));
}

TEST_F(PlayersTest, ThePlayerQueryAnswersAStatusAndNeverFails) {
  EXPECT_FALSE(AssemblyForTests::Observe(*assembly_).PlayerQuery(""));
  auto query = AssemblyForTests::Observe(*assembly_).PlayerQuery(kHost);
  ASSERT_TRUE(query) << query.error().Message();
  playerquery::Request request{.RequestID = "0190f5d2-6c3e-7a41-9b7e-2f6d8c1a4b71",
                               .InstanceID = std::string(kInstance),
                               .Scope = encoding::Bytes(32, 9),
                               .Deadline = clock_.Now() + std::chrono::seconds(5)};
  // Unbound: the node cannot answer for the host.
  auto unbound = (*query)(Background(), request);
  ASSERT_TRUE(unbound);
  EXPECT_EQ(unbound->Status, "UNAVAILABLE");
  EXPECT_EQ(unbound->RequestID, request.RequestID);
  EXPECT_EQ(unbound->InstanceID, request.InstanceID);
  // Bound, but the instance's adapter cannot be had.
  installPair();
  saveInstances({std::string(kInstance)}, {std::string(kInstance)});
  auto noAdapter = (*query)(Background(), request);
  ASSERT_TRUE(noAdapter);
  EXPECT_EQ(noAdapter->Status, "CAPABILITY_UNAVAILABLE");
  EXPECT_TRUE(noAdapter->Page.Items.empty());
  // A query for another host's session answers nothing of this one.
  auto other = AssemblyForTests::Observe(*assembly_).PlayerQuery("host-b");
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)(Background(), request)->Status, "UNAVAILABLE");
}

// The callbacks a session keeps may outlive the assembly: once it is gone
// they answer ErrExecutionClosed and touch nothing of it, and one waiting
// inside the assembly when it goes is ended, not left running.
TEST_F(PlayersTest, SessionCallbacksKeptPastTheAssemblyEndAndAreRefused) {
  auto query = AssemblyForTests::Observe(*assembly_).PlayerQuery(kHost);
  ASSERT_TRUE(query);
  auto source = AssemblyForTests::Observe(*assembly_).PopulationSource(kHost);
  ASSERT_TRUE(source);
  auto reporter = AssemblyForTests::Data(*assembly_).BackupInventoryReporter();
  std::promise<Error> waited;
  std::thread waiting([&] {
    auto r = reporter(Background(), BackupInventoryProtocolMinor);  // waits for its first look
    waited.set_value(r ? Error::New("a report without a repository") : r.error());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  assembly_.reset();
  Error ended = waited.get_future().get();
  waiting.join();
  EXPECT_TRUE(Is(ended, ErrCanceled) || Is(ended, ErrExecutionClosed)) << ended.Message();

  playerquery::Request request{.RequestID = "0190f5d2-6c3e-7a41-9b7e-2f6d8c1a4b71",
                               .InstanceID = std::string(kInstance),
                               .Scope = encoding::Bytes(32, 9),
                               .Deadline = clock_.Now() + std::chrono::seconds(5)};
  auto answered = (*query)(Background(), request);
  ASSERT_FALSE(answered);
  EXPECT_TRUE(Is(answered.error(), ErrExecutionClosed));
  auto sampled = source(Background());
  ASSERT_FALSE(sampled);
  EXPECT_TRUE(Is(sampled.error(), ErrExecutionClosed));
  auto reported = reporter(Background(), BackupInventoryProtocolMinor);
  ASSERT_FALSE(reported);
  EXPECT_TRUE(Is(reported.error(), ErrExecutionClosed));
}

TEST_F(PlayersTest, ThePopulationSourceSamplesOnlyRunningInstancesItCanVouchFor) {
  auto source = AssemblyForTests::Observe(*assembly_).PopulationSource(kHost);
  ASSERT_TRUE(source);
  installPair();
  // No actual state yet: nothing to report.
  auto d = MakeDesired(std::string(kHost), 1);
  ASSERT_FALSE(SaveDesired(*journal_, Background(), d));
  auto nothing = source(Background());
  ASSERT_TRUE(nothing) << nothing.error().Message();
  EXPECT_TRUE(nothing->empty());

  // A desired instance that does not run is not sampled; one that runs but
  // whose adapter cannot be loaded sends nothing, and its state is logged
  // once, not at every call.
  const std::string stopped = "0190f5d2-6c3e-7a41-9b7e-2f6d8c1a4b72";
  saveInstances({std::string(kInstance), stopped}, {std::string(kInstance)});
  for (int i = 0; i < 3; ++i) {
    auto report = source(Background());
    ASSERT_TRUE(report) << report.error().Message();
    EXPECT_TRUE(report->empty());
  }
  EXPECT_EQ(populationLogs("ADAPTER_UNAVAILABLE"), 1);
  for (const auto& r : logs_->Records()) {
    for (const auto& [k, v] : r.attrs) EXPECT_FALSE(k == "instance_id" && v == stopped) << "the stopped one was sampled";
  }

  // More than ten desired instances is no report at all.
  std::vector<std::string> eleven;
  for (int i = 0; i < 11; ++i) eleven.push_back("0190f5d2-6c3e-7a41-9b7e-2f6d8c1a4c" + std::to_string(10 + i));
  saveInstances(eleven, {}, 4);
  auto tooMany = source(Background());
  ASSERT_FALSE(tooMany);
  EXPECT_TRUE(Is(tooMany.error(), populationwire::ErrInvalid));
}

}  // namespace
}  // namespace qb::gamehost::execution::observe
