#include "desktop/service/gamehost/gamehost_lifecycle.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/encoding/hex.h"
#include "base/sync/mutex.h"
#include "base/wire/wire.h"
#include "desktop/ipc/messages_room.h"
#include "desktop/service/gamehost/gamehost_control.h"
#include "desktop/service/gamehost/gamehost_desktop_test_util.h"
#include "desktop/service/gamehost/gamehost_execution_bridge.h"
#include "desktop/service/gamehost/gamehost_runtime_test_util.h"
#include "gamehost/execution/running/desktop_drain.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "gamehost/nodestate/node/local_directory_platform.h"
#include "gamehost/running/platform/adapter.h"
#include "gamehost/running/runtime/journal_store.h"
#include "support/gamehost/journal_fixture.h"
#include "support/temp_dir.h"
#include "gamehost/execution/desktop_faces.h"

namespace qb::desktop::service {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kSID = kDesktopTestSID;
constexpr std::string_view kRoom = "0190f5b2-7c3d-4a4e-8f00-0123456789ab";

// Fills every request with one byte value, the next value on each call.
class countingRandom final : public crypto::RandomSource {
 public:
  Error Fill(std::span<std::uint8_t> out) override {
    std::fill(out.begin(), out.end(), ++next_);
    return {};
  }

 private:
  std::uint8_t next_ = 0;
};

// No drain of these tests reaches a recorded game process: asked to stop
// one, it fails the drain visibly.
class noProcessToStop final : public gamehost::execution::running::DesktopInstanceStopper,
                              public gamehost::execution::running::DesktopStopAdapterLoader {
 public:
  Error Stop(const Context&, const gamehost::runtime::RunningProcess&, Duration) override { return unexpected(); }
  Error WaitAndRecord(const Context&, const gamehost::runtime::RunningProcess&) override { return unexpected(); }
  Result<gamehost::execution::running::StopPlan> StopPlanForInstance(const Context&, std::string_view,
                                                                     std::string_view) override {
    return Fail(unexpected());
  }

 private:
  static Error unexpected() { return Error::New("no game process is expected to stop here"); }
};

// The execution layer over the real instance drain, with hooks that let a
// test change the facts or hold the job at the host lock.
class fakeExecution final {
 public:
  Error WithHostMaintenance(const Context& ctx, std::string_view host, const LifecycleWork& work) {
    hosts.emplace_back(host);
    entered.Close();
    if (gate) chan::Select(sync::SignalCase(*gate), sync::SignalCase(ctx.Done()));
    if (beforeWork) beforeWork();
    Error err = ctx.Err() ? Cause(ctx) : work(ctx);
    left.Close();
    return err;
  }
  Error WithDesktopDrain(const Context& ctx, const LifecycleWork& work) {
    return lifecycle.WithDesktopDrain(ctx, work);
  }
  Error DrainDesktopInstance(const Context& ctx, std::string_view host, std::string_view instance) {
    drained.emplace_back(instance);
    auto outcome = gamehost::execution::running::stopInstanceAndRecord(ctx, *journal, none, none, host, instance);
    return outcome ? Error{} : outcome.error();
  }
  gamehost::Journal* journal = nullptr;
  noProcessToStop none;
  gamehost::execution::running::DesktopLifecycle lifecycle;
  std::optional<sync::Signal> gate;
  std::function<void()> beforeWork;
  sync::Signal entered, left;
  // Read by the test only after the job ended.
  std::vector<std::string> hosts, drained;
};

class fakeRuntime final : public LifecycleRuntime {
 public:
  explicit fakeRuntime(fakeExecution& execution) : execution_(execution) {}
  LifecycleRuntimeView LifecycleView() override {
    sync::MutexLock lock(mu);
    return view;
  }
  // Changes what LifecycleView answers.
  template <typename F>
  void Change(F change) {
    sync::MutexLock lock(mu);
    change(view);
  }
  Error WithHostMaintenance(const Context& ctx, std::string_view host, const LifecycleWork& work) override {
    return execution_.WithHostMaintenance(ctx, host, work);
  }
  Error WithDesktopDrain(const Context& ctx, const LifecycleWork& work) override {
    return execution_.WithDesktopDrain(ctx, work);
  }
  Error DrainDesktopInstance(const Context& ctx, std::string_view host, std::string_view instance) override {
    return execution_.DrainDesktopInstance(ctx, host, instance);
  }

 private:
  fakeExecution& execution_;
  sync::Mutex mu;
  LifecycleRuntimeView view GUARDED_BY(mu);
};

class eventRecorder final : public RoomEventPublisher {
 public:
  void PublishRoomEvent(ipc::QueuedEvent event) override {
    sync::MutexLock lock(mu_);
    events_.push_back(std::move(event));
    cv_.NotifyAll();
  }
  std::vector<ipc::QueuedEvent> WaitFor(std::size_t n) {
    sync::UniqueLock lock(mu_);
    cv_.Wait(lock, [&]() REQUIRES(mu_) { return events_.size() >= n; });
    return events_;
  }

 private:
  sync::Mutex mu_;
  sync::CondVar cv_;
  std::vector<ipc::QueuedEvent> events_ GUARDED_BY(mu_);
};

class GameHostLifecycleTest : public gamehost::fixtures::JournalFixture {
 protected:
  void SetUp() override {
    JournalFixture::SetUp();
    root_ = stdfs::canonical(rootDir_.path()).string() + "/root";
    auto platform = gamehost::newLocalDirectoryPlatform(root_);
    ASSERT_TRUE(platform);
    auto layout = gamehost::OpenDirectoryLayout(ctx_, {"local-default", 1}, *platform);
    ASSERT_TRUE(layout);

    ASSERT_FALSE(state_->SetForegroundSID(ctx_, std::string(kSID)));
    state_->ControlConnectionStateChanged("profile-1", "RECONNECTING");
    relay_->Connect(events_.get());

    execution_.journal = &journal();
    runtime_.Change([&](LifecycleRuntimeView& view) {
      view = LifecycleRuntimeView{
          .journal = &journal(),
          .identity = gamehost::NodeIdentity{.Kind = "LOCAL",
                                             .InstallationID = "install-1",
                                             .NodeID = "host-a",
                                             .HostID = "host-a",
                                             .OwnerAccountID = "acct-1",
                                             .OwnerProfileID = "profile-1",
                                             .BindingState = "BOUND",
                                             .CredentialEpoch = 1},
          .layout = std::make_shared<const gamehost::DirectoryLayout>(*layout),
          .started = true,
          .controlReady = true};
    });
    lifecycle_ = std::make_unique<GameHostLifecycle>(GameHostLifecycleOptions{
        .state = state_, .identities = identities_, .runtime = &runtime_, .drainState = &drainState_, .random = &random_, .clock = &clock_});
    ASSERT_FALSE(gamehost::SaveDesired(journal(), ctx_, gamehost::fixtures::MakeDesired("host-a", 20)));
  }

  void TearDown() override { lifecycle_.reset(); }

  void storeActual(std::uint64_t revision, const std::vector<std::pair<std::string, std::uint8_t>>& instances) {
    gamehost::ActualSnapshot s = gamehost::fixtures::MakeActual("host-a", revision);
    for (const auto& [id, st] : instances) s.Instances.push_back({.InstanceID = id, .Revision = revision, .State = st});
    ASSERT_FALSE(gamehost::SaveActual(journal(), ctx_, s));
  }

  void recordProcess(const std::string& instance, std::uint16_t port) {
    gamehost::runtime::JournalStateStore store(journal());
    auto bundle = gamehost::runtime::BuildPortBundle(port, {{"GAME", "UDP", 0}});
    ASSERT_TRUE(bundle);
    auto owner = gamehost::runtime::FirewallOwnershipFor(instance, *bundle);
    ASSERT_TRUE(owner);
    owner->OpaqueID = "rules-" + instance;
    ASSERT_FALSE(store.ReservePortBundle(ctx_, instance, *bundle, 1 << 20));
    ASSERT_FALSE(store.SaveProcess(ctx_, {instance, 4242, "start-1", "key"}, *owner));
  }

  LifecycleFacts facts(ipc::GameHostImpactReason reason = ipc::ImpactFullExit, std::string room = "") {
    auto f = lifecycle_->lifecycleFacts(ctx_, reason, room, "host-a");
    EXPECT_TRUE(f) << f.error().Message();
    return f ? *f : LifecycleFacts{};
  }

  ipc::Envelope preflight(std::uint64_t reason = ipc::ImpactFullExit, std::string_view room = "",
                          std::string_view sid = kSID) {
    ipc::Envelope request;
    request.CorrelationID = encoding::Bytes(16, 0xcc);
    wire::AppendVarintField(request.Payload, 1, reason);
    if (!room.empty()) wire::AppendStringField(request.Payload, 2, room);
    return lifecycle_->HandlePreflight(ctx_, std::string(sid), request);
  }

  ipc::Envelope drain(std::uint64_t revision, std::uint64_t reason = ipc::ImpactFullExit, bool confirmed = true,
                      std::size_t operationIDSize = 16) {
    ipc::Envelope request;
    request.CorrelationID = encoding::Bytes(16, 0xcc);
    request.ClientOperationID = encoding::Bytes(operationIDSize, 0x11);
    wire::AppendVarintField(request.Payload, 1, revision);
    wire::AppendVarintField(request.Payload, 2, reason);
    wire::AppendVarintField(request.Payload, 3, confirmed ? 1 : 0);
    return lifecycle_->HandleDrain(ctx_, std::string(kSID), request);
  }

  // The revision the counting random source gives the n-th preflight.
  static std::uint64_t revisionOf(int preflight) {
    const std::uint64_t b = static_cast<std::uint64_t>(2 * preflight - 1);
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | b;
    return v & ((std::uint64_t{1} << 53) - 1);
  }

  static std::string code(const ipc::Envelope& e) { return e.Error ? e.Error->Code : "status " + std::to_string(e.Status); }

  static encoding::Bytes progress(std::string_view state, std::uint32_t percent, std::string_view error = "") {
    return ipc::MarshalGameHostProgress({.JobID = "11111111-1111-1111-1111-111111111111",
                                         .State = std::string(state),
                                         .Progress = percent,
                                         .ErrorCode = std::string(error)});
  }

  static std::vector<encoding::Bytes> payloads(const std::vector<ipc::QueuedEvent>& events) {
    std::vector<encoding::Bytes> out;
    for (const auto& e : events) out.push_back(e.Payload);
    return out;
  }

  Context ctx_ = Background();
  test::TempDir rootDir_;
  std::string root_;
  // The state actor's events reach the recorder from the end of SetUp.
  std::shared_ptr<RoomEventRelay> relay_ = std::make_shared<RoomEventRelay>();
  std::shared_ptr<StateActor> state_ =
      std::make_shared<StateActor>(SystemClockInstance(), StateActorOptions{.events = relay_.get()});
  std::shared_ptr<testOwnerIdentities> identities_ = std::make_shared<testOwnerIdentities>();
  std::shared_ptr<eventRecorder> events_ = std::make_shared<eventRecorder>();
  countingRandom random_;
  fakeExecution execution_;
  fakeRuntime runtime_{execution_};
  lifecycleDrainState drainState_;
  std::unique_ptr<GameHostLifecycle> lifecycle_;
};

TEST_F(GameHostLifecycleTest, UnclaimedHostWithNothingAnswersAnEmptyImpactThatCanProceed) {
  runtime_.Change([](LifecycleRuntimeView& view) {
    view.identity = gamehost::NodeIdentity{.Kind = "LOCAL", .InstallationID = "install-1", .BindingState = "UNCLAIMED"};
  });
  ipc::Envelope answer = preflight(ipc::ImpactLogout);
  ASSERT_EQ(answer.Status, ipc::StatusOK) << code(answer);
  EXPECT_EQ(answer.PayloadField, 49u);

  ipc::GameHostImpact want;
  for (int i = 0; i < 16; ++i) want.IntentID += "02";  // the second draw, 16 bytes of 0x02
  want.Revision = revisionOf(1);
  want.ManagedData = ipc::ManagedDataSummary{.InventoryRevision = 0};
  auto empty = lifecycle_->lifecycleFacts(ctx_, ipc::ImpactLogout, "", "");
  ASSERT_TRUE(empty);
  want.ManagedData = empty->impact.ManagedData;
  want.CanProceed = true;
  want.ObservedAtUnixMS = UnixMilli(gamehost::fixtures::T0());
  want.ExpiresAtUnixMS = want.ObservedAtUnixMS + 120000;
  EXPECT_EQ(answer.Payload, ipc::MarshalGameHostImpact(want));
  EXPECT_NE(want.Revision, 0u);
}

TEST_F(GameHostLifecycleTest, ImpactedInstancesAndStateBlockers) {
  storeActual(5, {{"b-running", gamehost::ActualRunning},
                  {"a-starting", gamehost::ActualStarting},
                  {"c-stopped", gamehost::ActualStopped},
                  {"d-deleted", gamehost::ActualDeleted},
                  {"e-failed-idle", gamehost::ActualFailed},
                  {"f-failed-alive", gamehost::ActualFailed}});
  recordProcess("f-failed-alive", 27015);
  LifecycleFacts f = facts();
  std::vector<std::string> listed;
  for (const auto& i : f.impact.Instances) listed.push_back(i.InstanceID + "=" + i.ActualState);
  EXPECT_EQ(listed, (std::vector<std::string>{"a-starting=STARTING", "b-running=RUNNING", "f-failed-alive=FAILED"}));
  EXPECT_EQ(f.impact.Instances[0].Name, "a-starting");
  EXPECT_EQ(f.impact.Instances[0].HostDisplayName, "host-a");
  EXPECT_EQ(f.impact.Instances[0].Effect, "STOP_LOCAL");
  EXPECT_TRUE(f.impact.CanProceed) << f.impact.Blockers.size();

  // A recorded process the snapshot does not explain, and an unknown state.
  recordProcess("z-stray", 28015);
  storeActual(6, {{"b-running", gamehost::ActualUnknown}});
  LifecycleFacts unknown = facts();
  EXPECT_EQ(unknown.impact.Blockers, std::vector<std::string>{"GAME_HOST_STATE_UNKNOWN"});
  EXPECT_FALSE(unknown.impact.CanProceed);
  EXPECT_NE(unknown.digest, f.digest);
}

TEST_F(GameHostLifecycleTest, MoreThanFiftyInstancesAreCutAndBlocked) {
  std::vector<std::pair<std::string, std::uint8_t>> many;
  for (int i = 0; i < 51; ++i) many.emplace_back("inst-" + std::string(i < 10 ? "0" : "") + std::to_string(i), gamehost::ActualRunning);
  storeActual(5, many);
  LifecycleFacts f = facts();
  ASSERT_EQ(f.impact.Instances.size(), 50u);
  EXPECT_EQ(f.impact.Instances.back().InstanceID, "inst-49");
  EXPECT_EQ(f.impact.Blockers, std::vector<std::string>{"GAME_HOST_IMPACT_TOO_LARGE"});
}

TEST_F(GameHostLifecycleTest, BusyHostAndUnbindWithData) {
  storeActual(5, {});
  ASSERT_TRUE(gamehost::Accept(journal(), ctx_, gamehost::fixtures::MakeCommand(gamehost::CommandType::StopInstance, "host-a", 1)));
  runtime_.Change([](LifecycleRuntimeView& view) { view.exportJobRunning = true; });
  EXPECT_EQ(facts().impact.Blockers, std::vector<std::string>{"GAME_HOST_BUSY"});

  // Unbinding with an authorised repository, even though the walk found nothing.
  Tamper("INSERT INTO desktop_repository_selection VALUES(1,'repo-1','S-1','acct','host-a','AUTHORIZED',1,'sel-1',randomblob(32))");
  LifecycleFacts unbind = facts(ipc::ImpactUnbind);
  auto has = [](const std::vector<std::string>& blockers) {
    return std::count(blockers.begin(), blockers.end(), "MANAGED_DATA_NOT_EMPTY");
  };
  EXPECT_EQ(has(unbind.impact.Blockers), 1);
  EXPECT_EQ(has(facts(ipc::ImpactLogout).impact.Blockers), 0);
}

TEST_F(GameHostLifecycleTest, RoomSwitchToTheActiveRoomStopsNothing) {
  storeActual(5, {{"inst-1", gamehost::ActualRunning}});
  // No network is attached, so no room is active: a switch to a room stops the
  // servers; a "switch" to no room at all is a switch to the active one.
  EXPECT_EQ(facts(ipc::ImpactRoomSwitch, std::string(kRoom)).impact.Instances.size(), 1u);
  EXPECT_TRUE(facts(ipc::ImpactRoomSwitch, "").impact.Instances.empty());
}

TEST_F(GameHostLifecycleTest, PreflightRefusals) {
  EXPECT_EQ(code(preflight(ipc::ImpactFullExit, kRoom)), "GAME_HOST_IMPACT_INVALID");
  EXPECT_EQ(code(preflight(ipc::ImpactFullExit, "", "S-1-22-1-2000")), "GAME_HOST_IMPACT_NOT_AUTHORIZED");
  runtime_.Change([](LifecycleRuntimeView& view) { view.identity.OwnerProfileID = "profile-2"; });
  EXPECT_EQ(code(preflight()), "GAME_HOST_IMPACT_NOT_AUTHORIZED") << "bound to another profile";
  runtime_.Change([](LifecycleRuntimeView& view) { view.identity.OwnerProfileID = "profile-1"; });
  runtime_.Change([](LifecycleRuntimeView& view) { view.journal = nullptr; });
  EXPECT_EQ(code(preflight()), "SESSION_ID_UNAVAILABLE");

  GameHostLifecycle detached({.state = state_, .identities = identities_, .clock = &clock_});
  EXPECT_EQ(code(detached.HandlePreflight(ctx_, std::string(kSID), ipc::Envelope{.Payload = {0x08, 0x02}})),
            "OPERATION_NOT_READY");
}

TEST_F(GameHostLifecycleTest, DrainStopsEachImpactedInstanceWithProgressAndRecordsThemStopped) {
  // After an offline restart: RUNNING in the actual snapshot, no process recorded.
  storeActual(5, {{"inst-a", gamehost::ActualRunning},
                  {"inst-b", gamehost::ActualRunning},
                  {"inst-c", gamehost::ActualStarting},
                  {"inst-d", gamehost::ActualRunning}});
  ASSERT_EQ(preflight().Status, ipc::StatusOK);
  ipc::Envelope accepted = drain(revisionOf(1));
  ASSERT_EQ(accepted.Status, ipc::StatusAccepted) << code(accepted);
  EXPECT_EQ(accepted.PayloadField, ipc::JobResponsePayloadField);
  EXPECT_EQ(accepted.Payload, ipc::MarshalJobResponse("11111111-1111-1111-1111-111111111111", "RUNNING"));

  auto events = events_->WaitFor(5);
  EXPECT_EQ(payloads(events), (std::vector<encoding::Bytes>{progress("RUNNING", 0), progress("RUNNING", 25),
                                                            progress("RUNNING", 50), progress("RUNNING", 75),
                                                            progress("SUCCEEDED", 100)}));
  EXPECT_EQ(events[0].Type, ipc::EventGameHostProgress);
  EXPECT_EQ(events[0].ResourceID, "11111111-1111-1111-1111-111111111111");
  EXPECT_EQ(events[0].CorrelationID, encoding::Bytes(16, 0xcc));
  ASSERT_FALSE(lifecycle_->Drain(ctx_));
  EXPECT_FALSE(lifecycle_->DrainRunning());
  EXPECT_EQ(execution_.hosts, std::vector<std::string>{"host-a"});
  EXPECT_EQ(execution_.drained, (std::vector<std::string>{"inst-a", "inst-b", "inst-c", "inst-d"}));
  auto pair = gamehost::CurrentSnapshots(journal(), ctx_, "host-a");
  ASSERT_TRUE(pair && pair->second);
  for (const auto& i : pair->second->Instances) EXPECT_EQ(i.State, gamehost::ActualStopped) << i.InstanceID;
  EXPECT_LE(pair->second->Revision, 20u) << "never past the desired revision";

  // The snapshot was consumed.
  EXPECT_EQ(code(drain(revisionOf(1))), "GAME_HOST_IMPACT_STALE");
}

TEST_F(GameHostLifecycleTest, DrainWithNothingToStopSendsOneFinalEvent) {
  storeActual(5, {});
  ASSERT_EQ(preflight().Status, ipc::StatusOK);
  ASSERT_EQ(drain(revisionOf(1)).Status, ipc::StatusAccepted);
  EXPECT_EQ(payloads(events_->WaitFor(1)), std::vector<encoding::Bytes>{progress("SUCCEEDED", 100)});
  ASSERT_FALSE(lifecycle_->Drain(ctx_));
}

TEST_F(GameHostLifecycleTest, DrainAdmissionRefusals) {
  storeActual(5, {});
  EXPECT_EQ(code(drain(1)), "GAME_HOST_IMPACT_STALE") << "no snapshot";
  ASSERT_EQ(preflight().Status, ipc::StatusOK);
  ASSERT_EQ(preflight().Status, ipc::StatusOK);  // replaces the first
  EXPECT_EQ(code(drain(revisionOf(2), ipc::ImpactFullExit, false)), "GAME_HOST_CONFIRMATION_REQUIRED");
  EXPECT_EQ(code(drain(revisionOf(2), ipc::ImpactFullExit, true, 15)), "GAME_HOST_DRAIN_INVALID");
  EXPECT_EQ(code(drain(revisionOf(1))), "GAME_HOST_IMPACT_STALE") << "the older revision";
  EXPECT_EQ(code(drain(revisionOf(2), ipc::ImpactLogout)), "GAME_HOST_IMPACT_STALE") << "another reason";
  runtime_.Change([](LifecycleRuntimeView& view) { view.started = false; });
  EXPECT_EQ(code(drain(revisionOf(2))), "OPERATION_NOT_READY");
  runtime_.Change([](LifecycleRuntimeView& view) { view.started = true; });

  clock_.Advance(119999ms);
  ASSERT_EQ(drain(revisionOf(2)).Status, ipc::StatusAccepted) << "the newer snapshot stayed usable";
  events_->WaitFor(1);
  ASSERT_FALSE(lifecycle_->Drain(ctx_));

  ASSERT_EQ(preflight().Status, ipc::StatusOK);
  clock_.Advance(120s);
  EXPECT_EQ(code(drain(revisionOf(3))), "GAME_HOST_IMPACT_STALE") << "expired";

  // An impact that cannot proceed is never drained.
  storeActual(6, {{"inst-1", gamehost::ActualUnknown}});
  ASSERT_EQ(preflight().Status, ipc::StatusOK);
  EXPECT_EQ(code(drain(revisionOf(4))), "GAME_HOST_IMPACT_STALE");
}

TEST_F(GameHostLifecycleTest, FactsChangedAfterAdmissionFailStaleAndStopNothing) {
  storeActual(5, {{"inst-a", gamehost::ActualRunning}});
  ASSERT_EQ(preflight().Status, ipc::StatusOK);
  execution_.beforeWork = [&] { recordProcess("inst-a", 27015); };  // a game process starts meanwhile
  ASSERT_EQ(drain(revisionOf(1)).Status, ipc::StatusAccepted);
  EXPECT_EQ(payloads(events_->WaitFor(1)), std::vector<encoding::Bytes>{progress("FAILED", 100, "GAME_HOST_IMPACT_STALE")});
  ASSERT_FALSE(lifecycle_->Drain(ctx_));
  EXPECT_TRUE(execution_.drained.empty());
}

TEST_F(GameHostLifecycleTest, RunningDrainRefusesPreflightsAndDrainsAndIsCancelledByTheRuntimeDrain) {
  storeActual(5, {{"inst-a", gamehost::ActualRunning}});
  ASSERT_EQ(preflight().Status, ipc::StatusOK);
  sync::Signal gate;
  execution_.gate = gate;
  ASSERT_EQ(drain(revisionOf(1)).Status, ipc::StatusAccepted);
  EXPECT_TRUE(lifecycle_->DrainRunning());
  EXPECT_EQ(code(preflight()), "GAME_HOST_DRAIN_BUSY");
  EXPECT_EQ(code(drain(revisionOf(1))), "GAME_HOST_DRAIN_BUSY");

  // The service stops: the job is cancelled, ends FAILED, and the runtime's
  // drain returns once it has.
  execution_.entered.Wait();
  ASSERT_FALSE(lifecycle_->Drain(ctx_));
  EXPECT_EQ(payloads(events_->WaitFor(1)), std::vector<encoding::Bytes>{progress("FAILED", 100, "GAME_HOST_DRAIN_FAILED")});
  EXPECT_TRUE(execution_.drained.empty());
  EXPECT_FALSE(lifecycle_->DrainRunning());
}

TEST_F(GameHostLifecycleTest, ProgressOfAnotherForegroundUserIsDropped) {
  storeActual(5, {{"inst-a", gamehost::ActualRunning}});
  ASSERT_EQ(preflight().Status, ipc::StatusOK);
  sync::Signal gate;
  execution_.gate = gate;
  ASSERT_EQ(drain(revisionOf(1)).Status, ipc::StatusAccepted);
  ASSERT_FALSE(state_->SetForegroundSID(ctx_, "S-1-22-1-2000"));
  gate.Close();
  // The owner check fails the job and its final event is dropped too.
  execution_.left.Wait();
  ASSERT_FALSE(lifecycle_->Drain(ctx_));
  EXPECT_TRUE(execution_.drained.empty());
  EXPECT_TRUE(events_->WaitFor(0).empty());
}


// The requests over the real runtime and execution layer: an unclaimed node
// answers its impact from its own journal and managed root, refuses a drain
// until it is started with the execution layer assembled, and then drains.
TEST(GameHostLifecycleRuntime, PreflightAndDrainOverTheOpenedCoreAndItsExecutionLayer) {
  runtimeFixture f;
  test::TestCA ca;
  auto opened = f.open({trustConfig(ca)});
  ASSERT_TRUE(opened) << opened.error().Message();
  LocalGameHostRuntime& host = *opened->runtime;
  RoomEventRelay relay;
  auto state = std::make_shared<StateActor>(SystemClockInstance(), StateActorOptions{.events = &relay});
  ASSERT_FALSE(state->SetForegroundSID(Background(), std::string(kSID)));
  state->ControlConnectionStateChanged("profile-1", "RECONNECTING");
  eventRecorder events;
  relay.Connect(&events);
  std::shared_ptr<LocalGameHostControlRole> runtime = std::make_shared<LocalGameHostWithoutControl>(opened->runtime);
  countingRandom random;
  auto lifecycle = NewGameHostLifecycle({.state = state,
                                         .identities = std::make_shared<testOwnerIdentities>(),
                                         .runtime = runtime.get(),
                                         .drainState = &host.Lifecycle(),
                                         .random = &random,
                                         .clock = &f.clock});
  ASSERT_TRUE(lifecycle) << lifecycle.error().Message();
  EXPECT_FALSE(NewGameHostLifecycle({.state = state, .runtime = runtime.get()}));
  auto unclocked = NewGameHostLifecycle({.state = state, .runtime = runtime.get(), .drainState = &host.Lifecycle()});
  ASSERT_FALSE(unclocked);
  EXPECT_EQ(unclocked.error().Message(), "local game host lifecycle clock is required");

  auto preflight = [&] {
    ipc::Envelope request{.CorrelationID = encoding::Bytes(16, 1)};
    wire::AppendVarintField(request.Payload, 1, ipc::ImpactLogout);
    return (*lifecycle)->HandlePreflight(Background(), std::string(kSID), request);
  };
  auto drain = [&](std::uint64_t revision) {
    ipc::Envelope request{.CorrelationID = encoding::Bytes(16, 1), .ClientOperationID = encoding::Bytes(16, 0x22)};
    wire::AppendVarintField(request.Payload, 1, revision);
    wire::AppendVarintField(request.Payload, 2, ipc::ImpactLogout);
    wire::AppendVarintField(request.Payload, 3, 1);
    return (*lifecycle)->HandleDrain(Background(), std::string(kSID), request);
  };
  ipc::Envelope answer = preflight();
  ASSERT_EQ(answer.Status, ipc::StatusOK) << (answer.Error ? answer.Error->Code : "");
  auto facts = (*lifecycle)->lifecycleFacts(Background(), ipc::ImpactLogout, "", "");
  ASSERT_TRUE(facts) << facts.error().Message();
  EXPECT_TRUE(facts->impact.CanProceed);
  EXPECT_TRUE(facts->impact.ManagedData.has_value());
  ipc::Envelope refused = drain(0x0001010101010101);  // the first draw's revision
  ASSERT_TRUE(refused.Error);
  EXPECT_EQ(refused.Error->Code, "OPERATION_NOT_READY") << "not started, no execution layer";
  {
    sync::MutexLock lock(host.Lifecycle().mutex);
    EXPECT_FALSE(host.Lifecycle().cancelSet);
  }

  auto assembled = AssembleLocalGameHostExecution(host, {});
  ASSERT_TRUE(assembled) << assembled.error().Message();
  attachedNetwork network;
  auto control = LocalGameHostControl::New(opened->runtime, (*assembled)->ControlParts(network));
  ASSERT_TRUE(control) << control.error().Message();
  // The requests over the node with its control part.
  lifecycle = NewGameHostLifecycle({.state = state,
                                    .identities = std::make_shared<testOwnerIdentities>(),
                                    .runtime = control->get(),
                                    .drainState = &host.Lifecycle(),
                                    .random = &random,
                                    .clock = &f.clock});
  ASSERT_TRUE(lifecycle) << lifecycle.error().Message();
  // The wired node's capabilities in their fixed order: the twenty names of
  // the node, the two metrics names, signed distribution with its primitive
  // names, the player and environment queries, then runtime telemetry where
  // the platform samples processes.
  const std::vector<std::string> capabilities = {
      "INSTANCE_DIRECTORY_DELETE_V2", "INSTANCE_DIRECTORY_DELETE_DIRECT_V1", "INSTANCE_CREATION_STOP_DELETE_V1",
      "INSTANCE_CREATION_ROLLBACK_V1", "COMMAND_JOB_LINK_V1", "MOD_BATCH_PREFLIGHT_V2", "PUBLIC_REACHABILITY",
      "adapter-content-address-v1", "gamehost-control-minor-2", "gamehost-control-minor-5",
      "gamehost-control-minor-6", "gamehost-control-minor-7", "gamehost-credential-pair-v2",
      "instance-resource-policy-v1", "LOCAL_INSTANCE_STORAGE_V1", "LOCAL_MANAGED_MOD_FILES_V1",
      "local-network-attachment-reuse-v1", "gamehost-local-unbind-v1", "DEPLOYMENT_DOWNLOAD_PROGRESS_V1",
      "gamehost-foreign-unbind-v1", "HOST_SYSTEM_METRICS_V1", "RUNTIME_MEMORY_BUDGET_V1", "GAME_DISTRIBUTION_V2",
      "GAME_RELEASE_ACTUAL_V1", "STEAMCMD_MANAGED_BOOTSTRAP_V1", "ARCHIVE_V1", "CONFIG_RENDER_V1",
      "CONFIG_RENDER_V2", "DISTRIBUTION_V1", "DISTRIBUTION_V2", "HEALTH_QUERY_V1", "MOD_V1", "PLAYER_ACTION_V1",
      "PROCESS_V1", "PROCESS_V2", "SAVE_V1", "PLAYER_LIST_QUERY_V1", "GAME_ENVIRONMENT_QUERY_V1",
      "GAME_ENVIRONMENT_STORAGE_V1"};
  std::vector<std::string> advertised = (*control)->Capabilities();
  ASSERT_GE(advertised.size(), capabilities.size());
  EXPECT_EQ(std::vector<std::string>(advertised.begin(), advertised.begin() + capabilities.size()), capabilities);
  EXPECT_EQ(std::vector<std::string>(advertised.begin() + capabilities.size(), advertised.end()),
            (*assembled)->Assembly().DesktopObserve().RuntimeTelemetry
                ? std::vector<std::string>{"RUNTIME_TELEMETRY_V1"}
                : std::vector<std::string>{});
  auto [runCtx, stopRun] = WithCancel(Background());
  ASSERT_FALSE((*control)->Start(runCtx));
  ASSERT_EQ(preflight().Status, ipc::StatusOK);
  ipc::Envelope accepted = drain(0x0003030303030303);  // the third draw's revision
  ASSERT_EQ(accepted.Status, ipc::StatusAccepted) << (accepted.Error ? accepted.Error->Code : "");
  EXPECT_EQ(events.WaitFor(1).back().Payload,
            ipc::MarshalGameHostProgress({.JobID = "22222222-2222-2222-2222-222222222222",
                                          .State = "SUCCEEDED",
                                          .Progress = 100}));
  EXPECT_FALSE((*control)->Drain(Background()));
  stopRun();
  lifecycle->reset();
  runtime.reset();
  control->reset();
  assembled->reset();
  opened->runtime.reset();
  EXPECT_FALSE(opened->close());
}

}  // namespace
}  // namespace qb::desktop::service
