#include "desktop/service/stateactor/state_actor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <map>
#include <vector>

#include "base/encoding/hex.h"
#include "base/sync/mutex.h"
#include "desktop/service/device/device_api_client.h"
#include "desktop/service/stateactor/snapshot_network_fake.h"
#include "base/time/clock.h"
#include "support/log_capture.h"

namespace qb::desktop::service {
namespace {

using testutil::FakeNetwork;

using namespace std::chrono_literals;

const std::string kUserA = "S-1-22-1-1000";
const std::string kUserB = "S-1-22-1-1001";
const std::string kProfileA = "0190a8f4-0000-7000-8000-00000000000a";
const std::string kProfileB = "0190a8f4-0000-7000-8000-00000000000b";
const std::string kRoom = "0190a8f4-0000-7000-8000-0000000000f1";

DeviceIdentity identityOf(const std::string& profileID) {
  return DeviceIdentity{.ProfileID = profileID, .DeviceID = "device-" + profileID, .State = "ACTIVE"};
}

Error apiError(int status) { return deviceAPIResponseError{.statusCode = status}.Err(); }

std::string controlProfileOf(const StateActor& actor) {
  const StateActorReadLock read(actor);
  return read.ControlProfileID();
}

class FakePublisher final : public RoomEventPublisher {
 public:
  void PublishRoomEvent(ipc::QueuedEvent event) override {
    sync::MutexLock lock(mu);
    events.push_back(std::move(event));
  }
  std::vector<ipc::QueuedEvent> Events() {
    sync::MutexLock lock(mu);
    return events;
  }
  sync::Mutex mu;
  std::vector<ipc::QueuedEvent> events GUARDED_BY(mu);
};

// A control session that runs until cancelled; records starts and ends.
class FakeRunner final : public ControlRunner {
 public:
  Error Run(const Context& ctx, std::string_view profileID) override {
    {
      sync::MutexLock lock(mu);
      log.push_back("start " + std::string(profileID));
    }
    cv.NotifyAll();
    ctx.Done().Wait();
    {
      sync::MutexLock lock(mu);
      log.push_back("end " + std::string(profileID));
    }
    cv.NotifyAll();
    return Cause(ctx);
  }
  bool WaitForEntries(std::size_t n) {
    sync::UniqueLock lock(mu);
    return cv.WaitFor(lock, 20s, [&]() REQUIRES(mu) { return log.size() >= n; });
  }
  std::vector<std::string> Log() {
    sync::MutexLock lock(mu);
    return log;
  }
  sync::Mutex mu;
  sync::CondVar cv;
  std::vector<std::string> log GUARDED_BY(mu);
};

class FakeRestorer final : public ForegroundControlRestorer {
 public:
  Result<std::string> RestorableProfileID(const Context&, std::string_view sid) override {
    if (err) return Fail(err);
    auto it = profiles.find(std::string(sid));
    return it == profiles.end() ? std::string() : it->second;
  }
  std::map<std::string, std::string> profiles;
  Error err;
};

class Drainer final : public RoomSwitchDrain, public DiagnosticDrain {
 public:
  Drainer(std::string name, std::shared_ptr<FakeNetwork> journal, Error err)
      : name_(std::move(name)), journal_(std::move(journal)), err_(std::move(err)) {}
  Error Drain(const Context&) override {
    return journal_->note("drain " + name_, err_);
  }

 private:
  std::string name_;
  std::shared_ptr<FakeNetwork> journal_;
  Error err_;
};

using Captured = ::qb::test::CapturedRecord;
using CaptureHandler = ::qb::test::LogCapture;

ipc::StateChangeEvent stateChangeOf(const ipc::QueuedEvent& event, const std::string& room) {
  return ipc::StateChangeEvent{.Type = event.Type, .ResourceID = event.ResourceID,
                               .State = room.empty() ? "DISCONNECTED" : "UPDATED"};
}

// A factory that hands over a part made beforehand.
template <typename Part>
std::function<Result<std::shared_ptr<Part>>(StateActor&)> given(std::shared_ptr<Part> part) {
  return [part = std::move(part)](StateActor&) -> Result<std::shared_ptr<Part>> { return part; };
}

struct ActorFixture : ::testing::Test {
  void SetUp() override { make({}); }
  // The actor over the fixture's network, publisher and log, with the rest
  // of options.
  void make(StateActorOptions options) {
    options.network = network;
    options.events = publisher.get();
    options.logger = log::Logger(logs);
    auto made = NewStateActor(clock, std::move(options));
    ASSERT_TRUE(made) << made.error().Message();
    actor = std::move(*made);
  }
  ManualClock clock;
  std::shared_ptr<FakeNetwork> network = std::make_shared<FakeNetwork>();
  std::shared_ptr<FakePublisher> publisher = std::make_shared<FakePublisher>();
  std::shared_ptr<CaptureHandler> logs = std::make_shared<CaptureHandler>();
  std::shared_ptr<StateActor> actor;
};

// Each part made over the actor is made once, over the actor that is
// returned; a factory that fails or makes nothing refuses the actor.
TEST(StateActorConstruction, MakesItsPartsOverItselfOrRefuses) {
  auto network = std::make_shared<FakeNetwork>();
  auto drainer = std::make_shared<Drainer>("x", network, Error());
  auto supervisor = std::make_shared<ControlSupervisor>(std::make_shared<FakeRunner>());
  std::vector<const StateActor*> sinks;
  auto made = NewStateActor(SystemClockInstance(),
                            {.network = network,
                             .newControl = [&](StateActor& sink) -> Result<std::shared_ptr<ControlSupervisor>> {
                               sinks.push_back(&sink);
                               return supervisor;
                             },
                             .newRoomSwitches = [&](StateActor& sink) -> Result<std::shared_ptr<RoomSwitchDrain>> {
                               sinks.push_back(&sink);
                               return drainer;
                             },
                             .newDiagnostics = [&](StateActor& sink) -> Result<std::shared_ptr<DiagnosticDrain>> {
                               sinks.push_back(&sink);
                               return drainer;
                             }});
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(sinks, (std::vector<const StateActor*>{made->get(), made->get(), made->get()}));
  {
    // The network actor admits measurements through the gate the actor shows.
    sync::MutexLock lock(network->mu);
    EXPECT_EQ(network->gate, (*made)->ManualMeasurementGate());
  }

  const Error refused = Error::New("open service database: locked");
  struct Case {
    StateActorOptions options;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({{.newControl = given(std::shared_ptr<ControlSupervisor>())}, "control supervisor is required"});
  cases.push_back({{.newRoomSwitches = given(std::shared_ptr<RoomSwitchDrain>())}, "room switch manager is required"});
  cases.push_back({{.newDiagnostics = given(std::shared_ptr<DiagnosticDrain>())}, "diagnostic manager is required"});
  cases.push_back({{.newControl = given(supervisor),
                    .newDiagnostics = [&](StateActor&) -> Result<std::shared_ptr<DiagnosticDrain>> {
                      return Fail(refused);
                    }},
                   refused.Message()});
  for (Case& c : cases) {
    auto got = NewStateActor(SystemClockInstance(), std::move(c.options));
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

TEST(StateActorConstruction, NothingGivenIsAQuietActor) {
  auto actor = NewStateActor(SystemClockInstance());
  const Context ctx;
  EXPECT_EQ(actor->ControlState(), "DISCONNECTED");
  EXPECT_FALSE(actor->Start(ctx));
  EXPECT_TRUE(actor->Errors().IsNil());
  EXPECT_FALSE(actor->SetForegroundSID(ctx, kUserA));
  EXPECT_EQ(actor->ForegroundSID(), kUserA);

  EXPECT_FALSE(actor->Resynchronize(ctx, identityOf(kProfileA)));
  EXPECT_EQ(actor->ControlState(), "SYNC_REQUIRED");
  auto room = actor->HandleControlEvent(ctx, identityOf(kProfileA), ControlEvent{.EventID = "e1"});
  ASSERT_TRUE(room);
  EXPECT_EQ(*room, "");

  auto state = actor->CurrentNetworkState(ctx, kUserA);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->ServiceState, "IDLE");
  EXPECT_EQ(state->ControlState, "SYNC_REQUIRED");
  EXPECT_FALSE(state->ManualMeasurementGate);

  auto job = actor->MeasurePeers(ctx, kUserA, ipc::MeasurePeersRequest{}, encoding::Bytes(16));
  ASSERT_FALSE(job);
  EXPECT_TRUE(Is(job.error(), ErrMeasurementUnavailable));

  EXPECT_FALSE(actor->ApplyPeerEndpointUpdate(ctx, identityOf(kProfileA), PeerEndpointUpdate{}));
  LocalEndpointSubscription sub = actor->SubscribeLocalEndpointUpdates(kProfileA);
  EXPECT_FALSE(sub.Updates.Recv());
  sub.Cancel();
  sub.Cancel();

  EXPECT_FALSE(actor->Drain(ctx));
  EXPECT_EQ(actor->ForegroundSID(), "");
  EXPECT_EQ(actor->ControlState(), "DISCONNECTED");
}

TEST_F(ActorFixture, RepeatedControlEventChangesNothing) {
  const Context ctx;
  network->activeRoom = kRoom;
  network->eventChange = controlNetworkProfileChanged;
  ControlEvent event{.EventID = "evt-7", .EventType = "room-config-changed"};

  auto first = actor->HandleControlEvent(ctx, identityOf(kProfileA), event);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, kRoom);
  EXPECT_EQ(actor->ControlState(), "ACTIVE");
  ASSERT_EQ(publisher->Events().size(), 1u);

  network->activeRoom = "another room";
  auto second = actor->HandleControlEvent(ctx, identityOf(kProfileA), event);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, kRoom);
  EXPECT_EQ(network->Calls(), std::vector<std::string>{"event evt-7"});
  EXPECT_EQ(publisher->Events().size(), 1u);

  const ipc::QueuedEvent published = publisher->Events()[0];
  EXPECT_EQ(published.Type, ipc::EventActiveProfileChanged);
  EXPECT_EQ(published.ResourceID, kProfileA);
  EXPECT_EQ(published.Sequence, 0u);
  EXPECT_EQ(published.Payload, ipc::MarshalStateChangeEvent(stateChangeOf(published, kRoom)));
  EXPECT_EQ(published.CorrelationID, stateChangeCorrelationID(kProfileA, kRoom, "evt-7"));
}

TEST_F(ActorFixture, ControlEventOutcomes) {
  const Context ctx;
  struct Case {
    const char* name;
    controlNetworkChange change;
    std::string room;
    Error err;
    std::string state;
    int publishedType;  // 0: nothing published
  };
  const std::vector<Case> cases = {
      {"unchanged without room", controlNetworkUnchanged, "", {}, "CONNECTED", 0},
      {"refreshed with room", controlNetworkStateRefreshed, kRoom, {}, "ACTIVE", 1},
      {"profile changed", controlNetworkProfileChanged, kRoom, {}, "ACTIVE", 2},
      {"server error", controlNetworkUnchanged, kRoom, apiError(503), "SYNC_REQUIRED", 0},
      {"rate limited", controlNetworkUnchanged, "", apiError(429), "SYNC_REQUIRED", 0},
      {"refused", controlNetworkUnchanged, "", apiError(403), "SYNC_FAILED", 0},
      {"plain failure", controlNetworkUnchanged, "", Error::New("disk on fire"), "SYNC_FAILED", 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    network->eventChange = c.change;
    network->activeRoom = c.room;
    network->eventErr = c.err;
    const std::size_t before = publisher->Events().size();
    const std::string id = "evt-" + std::to_string(n++);
    auto room = actor->HandleControlEvent(ctx, identityOf(kProfileA), ControlEvent{.EventID = id});
    EXPECT_EQ(room.has_value(), !c.err) << c.name;
    if (c.err) {
      EXPECT_TRUE(Is(room.error(), c.err)) << c.name;
    }
    EXPECT_EQ(actor->ControlState(), c.state) << c.name;
    auto events = publisher->Events();
    if (c.publishedType == 0) {
      EXPECT_EQ(events.size(), before) << c.name;
    } else {
      ASSERT_EQ(events.size(), before + 1) << c.name;
      EXPECT_EQ(events.back().Type, static_cast<ipc::EventType>(c.publishedType)) << c.name;
    }
    if (c.err) {
      // Not remembered: the redelivery is handled again.
      network->eventErr = {};
      EXPECT_TRUE(actor->HandleControlEvent(ctx, identityOf(kProfileA), ControlEvent{.EventID = id})) << c.name;
      auto calls = network->Calls();
      ASSERT_GE(calls.size(), 2u);
      EXPECT_EQ(calls[calls.size() - 1], calls[calls.size() - 2]) << c.name;
    }
  }
}

TEST_F(ActorFixture, ResynchronizeOutcomes) {
  const Context ctx;
  network->activeRoom = kRoom;
  ASSERT_FALSE(actor->Resynchronize(ctx, identityOf(kProfileA)));
  EXPECT_EQ(actor->ControlState(), "ACTIVE");
  EXPECT_EQ(controlProfileOf(*actor), kProfileA);
  ASSERT_EQ(publisher->Events().size(), 1u);
  EXPECT_EQ(publisher->Events()[0].Type, ipc::EventActiveProfileChanged);

  network->activeRoom = "";
  ASSERT_FALSE(actor->Resynchronize(ctx, identityOf(kProfileA)));
  EXPECT_EQ(actor->ControlState(), "CONNECTED");
  ASSERT_EQ(publisher->Events().size(), 2u);
  const ipc::QueuedEvent disconnected = publisher->Events()[1];
  EXPECT_EQ(disconnected.Type, ipc::EventServiceStateChanged);
  EXPECT_EQ(disconnected.Payload, ipc::MarshalStateChangeEvent(stateChangeOf(disconnected, "")));

  network->resyncErr = apiError(502);
  Error err = actor->Resynchronize(ctx, identityOf(kProfileB));
  EXPECT_TRUE(Is(err, network->resyncErr));
  EXPECT_EQ(actor->ControlState(), "SYNC_REQUIRED");
  EXPECT_EQ(controlProfileOf(*actor), kProfileB);

  network->resyncErr = apiError(403);
  EXPECT_TRUE(actor->Resynchronize(ctx, identityOf(kProfileB)));
  EXPECT_EQ(actor->ControlState(), "SYNC_FAILED");
  EXPECT_EQ(publisher->Events().size(), 2u);

  EXPECT_EQ(network->Calls(), (std::vector<std::string>{
                                  "resync " + kProfileA, "relay " + kProfileA + " online",
                                  "resync " + kProfileA, "relay " + kProfileA + " online",
                                  "resync " + kProfileB, "relay " + kProfileB + " offline",
                                  "resync " + kProfileB, "relay " + kProfileB + " offline"}));
}

TEST_F(ActorFixture, ResynchronizeClearsTheLastEventSoItIsHandledAgain) {
  const Context ctx;
  ASSERT_TRUE(actor->HandleControlEvent(ctx, identityOf(kProfileA), ControlEvent{.EventID = "e1"}));
  ASSERT_FALSE(actor->Resynchronize(ctx, identityOf(kProfileA)));
  ASSERT_TRUE(actor->HandleControlEvent(ctx, identityOf(kProfileA), ControlEvent{.EventID = "e1"}));
  auto calls = network->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "event e1"), 2);
}

TEST_F(ActorFixture, ConnectionStateReports) {
  const Context ctx;
  ASSERT_FALSE(actor->RevokeIdentity(ctx, identityOf(kProfileA), "device revoked"));
  EXPECT_EQ(actor->ControlState(), "REVOKED");

  actor->ControlConnectionStateChanged(kProfileA, "DISCONNECTED");
  EXPECT_EQ(actor->ControlState(), "REVOKED");
  EXPECT_TRUE(publisher->Events().empty());

  // Ignored: a blank profile and a state the client does not report.
  actor->ControlConnectionStateChanged("  ", "RECONNECTING");
  actor->ControlConnectionStateChanged(kProfileA, "ACTIVE");
  EXPECT_EQ(actor->ControlState(), "REVOKED");

  actor->ControlConnectionStateChanged(" " + kProfileB + " ", "DISCONNECTED");
  EXPECT_EQ(actor->ControlState(), "DISCONNECTED");
  EXPECT_EQ(controlProfileOf(*actor), kProfileB);
  actor->ControlConnectionStateChanged(kProfileB, "DISCONNECTED");  // unchanged: not published again
  clock.Advance(1ms);
  actor->ControlConnectionStateChanged(kProfileB, "RECONNECTING");

  auto events = publisher->Events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.Type, ipc::EventServiceStateChanged);
    EXPECT_EQ(e.ResourceID, kProfileB);
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count();
  EXPECT_EQ(events[1].CorrelationID,
            stateChangeCorrelationID(kProfileB, "", "control-transport:RECONNECTING:" + std::to_string(ns)));
  EXPECT_NE(events[0].CorrelationID, events[1].CorrelationID);

  auto calls = network->Calls();
  EXPECT_EQ(calls[0], "revoke " + kProfileA);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "relay " + kProfileB + " offline"), 3);
}

TEST(StateChangeCorrelation, IsAVersionFourLayoutOfTheDigest) {
  // Computed independently: sha256(b"p-1\0r-1\0evt-7")[:16] with the version
  // and variant bits set.
  EXPECT_EQ(encoding::HexEncode(stateChangeCorrelationID("p-1", "r-1", "evt-7")), "e65cbfcdf0354089abbf7b782dfd9310");
  EXPECT_EQ(encoding::HexEncode(stateChangeCorrelationID("p-1", "", "evt-7")), "94bde7cca85c410fa876eef3435d251d");
}

TEST_F(ActorFixture, NetworkStateDependsOnTheCaller) {
  const Context ctx;
  network->state = ipc::NetworkStateResponse{.ServiceState = "ACTIVE", .ActiveProfileID = kProfileA,
                                             .ActiveRoomID = kRoom, .ControlState = "ignored"};
  auto nobody = actor->CurrentNetworkState(ctx, kUserA);
  ASSERT_TRUE(nobody);
  EXPECT_EQ(nobody->ServiceState, "NO_FOREGROUND_USER");
  EXPECT_EQ(nobody->ControlState, "DISCONNECTED");
  EXPECT_EQ(nobody->ActiveProfileID, "");

  ASSERT_FALSE(actor->SetForegroundSID(ctx, kUserA));
  auto other = actor->CurrentNetworkState(ctx, kUserB);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->ServiceState, "NO_FOREGROUND_USER");

  auto same = actor->CurrentNetworkState(ctx, " s-1-22-1-1000 ");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->ServiceState, "ACTIVE");
  EXPECT_EQ(same->ActiveRoomID, kRoom);
  EXPECT_EQ(same->ControlState, "DISCONNECTED");
  ASSERT_TRUE(same->ManualMeasurementGate);
  EXPECT_EQ(same->ManualMeasurementGate->IntervalMilliseconds, 10000u);
  EXPECT_EQ(same->ManualMeasurementGate->RetryAfterMilliseconds, 10000u);  // the service just started

  network->state.ActiveRoomID = "";
  auto noRoom = actor->CurrentNetworkState(ctx, kUserA);
  ASSERT_TRUE(noRoom);
  EXPECT_FALSE(noRoom->ManualMeasurementGate);

  network->stateErr = Error::New("read current network state: boom");
  auto failed = actor->CurrentNetworkState(ctx, kUserA);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), network->stateErr));
}

TEST_F(ActorFixture, MeasurePeersForwardsTheRequest) {
  const Context ctx;
  ipc::MeasurePeersRequest request{.ProfileID = kProfileA, .RoomID = kRoom, .PeerIDs = {"a", "b"},
                                   .DeadlineUnixMilliseconds = 1234};
  auto job = actor->MeasurePeers(ctx, kUserA, request, encoding::Bytes(16, 7));
  ASSERT_TRUE(job);
  EXPECT_EQ(*job, "job-1");
  sync::MutexLock lock(network->mu);
  ASSERT_EQ(network->measured.size(), 1u);
  const peerMeasurementRequest& got = network->measured[0];
  EXPECT_EQ(got.callerSID, kUserA);
  EXPECT_EQ(got.correlationID, encoding::Bytes(16, 7));
  EXPECT_EQ(got.profileID, kProfileA);
  EXPECT_EQ(got.roomID, kRoom);
  EXPECT_EQ(got.peerIDs, request.PeerIDs);
  EXPECT_EQ(got.deadlineUnixMilliseconds, 1234);
}

TEST_F(ActorFixture, NewForegroundUserSwitchesTheControlConnection) {
  const Context ctx;
  auto runner = std::make_shared<FakeRunner>();
  auto supervisor = std::make_shared<ControlSupervisor>(runner);
  auto restorer = std::make_shared<FakeRestorer>();
  restorer->profiles = {{kUserA, kProfileA}, {kUserB, kProfileB}};
  make({.restorer = restorer, .newControl = given(supervisor)});
  // The network actor may read the state actor back while it is called.
  network->duringCall = [&] { (void)actor->ForegroundSID(); };

  ASSERT_FALSE(actor->SetForegroundSID(ctx, kUserA));
  ASSERT_TRUE(runner->WaitForEntries(1));

  // User B takes the console; user A's room belonged to A and went down.
  network->disconnectedProfile = kProfileA;
  ASSERT_FALSE(actor->SetForegroundSID(ctx, kUserB));
  ASSERT_TRUE(runner->WaitForEntries(3));
  EXPECT_EQ(runner->Log(), (std::vector<std::string>{"start " + kProfileA, "end " + kProfileA,
                                                     "start " + kProfileB}));
  EXPECT_EQ(actor->ForegroundSID(), kUserB);

  // The same user in another case is no change for the network actor.
  ASSERT_FALSE(actor->SetForegroundSID(ctx, "s-1-22-1-1001"));
  EXPECT_EQ(network->Calls(), (std::vector<std::string>{"foreground " + kUserA, "foreground " + kUserB}));

  auto records = logs->Records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().message, "foreground control connection restored for previous device identity");
  EXPECT_EQ(records.back().attrs.at(0), (std::pair<std::string, std::string>{"code", "FOREGROUND_CONTROL_RESTORED"}));
  ASSERT_FALSE(actor->Drain(ctx));
  EXPECT_EQ(runner->Log().back(), "end " + kProfileB);
}

TEST_F(ActorFixture, ForegroundFailures) {
  const Context ctx;
  auto supervisor = std::make_shared<ControlSupervisor>(std::make_shared<FakeRunner>());
  auto restorer = std::make_shared<FakeRestorer>();
  make({.restorer = restorer, .newControl = given(supervisor)});

  network->foregroundErr = Error::New("read foreground network owner: locked");
  Error err = actor->SetForegroundSID(ctx, kUserA);
  EXPECT_TRUE(Is(err, network->foregroundErr));
  EXPECT_EQ(actor->ForegroundSID(), "");

  // A failed restore does not fail the change.
  network->foregroundErr = {};
  restorer->err = Error::New("database is locked");
  ASSERT_FALSE(actor->SetForegroundSID(ctx, kUserA));
  EXPECT_EQ(actor->ForegroundSID(), kUserA);
  auto records = logs->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].message, "restore foreground control connection failed; retry on next foreground refresh");
  EXPECT_EQ(records[0].attrs, (std::vector<std::pair<std::string, std::string>>{
                                  {"code", "FOREGROUND_CONTROL_RESTORE_FAILED"}, {"error", "database is locked"}}));
  ASSERT_FALSE(actor->Drain(ctx));
}

TEST_F(ActorFixture, DrainRunsInOrderAndJoinsErrors) {
  const Context ctx;
  Error roomsErr = Error::New("rooms stuck");
  Error networkErr = Error::New("routes stuck");
  auto runner = std::make_shared<FakeRunner>();
  auto supervisor = std::make_shared<ControlSupervisor>(runner);
  make({.newControl = given(supervisor),
        .newRoomSwitches = given<RoomSwitchDrain>(std::make_shared<Drainer>("rooms", network, roomsErr)),
        .newDiagnostics = given<DiagnosticDrain>(std::make_shared<Drainer>("diagnostics", network, Error()))});
  network->drainErr = networkErr;
  ASSERT_FALSE(actor->SetForegroundSID(ctx, kUserA));
  ASSERT_FALSE(actor->Resynchronize(ctx, identityOf(kProfileA)));
  ASSERT_FALSE(supervisor->Activate(kProfileA));
  ASSERT_TRUE(runner->WaitForEntries(1));

  Error err = actor->Drain(ctx);
  EXPECT_TRUE(Is(err, roomsErr));
  EXPECT_TRUE(Is(err, networkErr));
  EXPECT_EQ(err.Message(), "rooms stuck\nroutes stuck");
  auto calls = network->Calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
            (std::vector<std::string>{"drain rooms", "drain diagnostics", "drain network"}));
  EXPECT_EQ(runner->Log().back(), "end " + kProfileA);
  EXPECT_EQ(actor->ForegroundSID(), "");
  EXPECT_EQ(actor->ControlState(), "DISCONNECTED");
  EXPECT_EQ(controlProfileOf(*actor), "");
  // Its parts stay.
  EXPECT_FALSE(actor->Errors().IsNil());
}

TEST_F(ActorFixture, ControlRequestFailureLogsTheAnswer) {
  deviceAPIResponseError answer{.statusCode = 503, .code = "BUSY",
                                .correlationID = "0190a8f4-0000-7000-8000-0000000000aa"};
  actor->ControlRequestFailed("EVENT_RETRY", Wrap(answer.Err(), "handle control event: %w"), 1500ms);
  actor->ControlRequestFailed("HEARTBEAT_RETRY", Error::New("connection reset"), 2s);
  auto records = logs->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].message, "控制请求失败，按当前会话状态恢复");
  using Attrs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(records[0].attrs, (Attrs{{"code", "CONTROL_REQUEST_FAILED"}, {"stage", "EVENT_RETRY"}, {"retry_ms", "1500"},
                                     {"http_status", "503"}, {"api_code", "BUSY"},
                                     {"correlation_id", "0190a8f4-0000-7000-8000-0000000000aa"}}));
  EXPECT_EQ(records[1].attrs,
            (Attrs{{"code", "CONTROL_REQUEST_FAILED"}, {"stage", "HEARTBEAT_RETRY"}, {"retry_ms", "2000"}}));
}

TEST_F(ActorFixture, ConcurrentCallersSeeConsistentState) {
  const Context ctx;
  network->activeRoom = kRoom;
  network->eventChange = controlNetworkStateRefreshed;
  network->state = ipc::NetworkStateResponse{.ServiceState = "ACTIVE", .ActiveProfileID = kProfileA,
                                             .ActiveRoomID = kRoom};
  const std::vector<std::string> known{"DISCONNECTED", "RECONNECTING", "SYNC_REQUIRED", "ACTIVE", "CONNECTED"};
  std::atomic<int> unknownStates{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        switch (t) {
          case 0: (void)actor->HandleControlEvent(ctx, identityOf(kProfileA), ControlEvent{.EventID = std::to_string(i)}); break;
          case 1: actor->ControlConnectionStateChanged(kProfileA, i % 2 ? "RECONNECTING" : "SYNC_REQUIRED"); break;
          case 2: (void)actor->SetForegroundSID(ctx, i % 2 ? kUserA : kUserB); break;
          default: {
            auto state = actor->CurrentNetworkState(ctx, kUserA);
            if (!state || std::find(known.begin(), known.end(), state->ControlState) == known.end()) ++unknownStates;
            StateActorReadLock read(*actor);
            if (!read.ControlProfileID().empty() && read.ControlProfileID() != kProfileA) ++unknownStates;
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(unknownStates.load(), 0);
  EXPECT_FALSE(actor->Drain(ctx));
}

TEST_F(ActorFixture, PeerEndpointUpdatesAreCheckedBeforeTheNetworkSide) {
  const Context ctx;
  const PeerEndpointUpdate good{.RoomID = kRoom, .PeerDeviceID = "peer-1", .Candidates = {}};
  PeerEndpointUpdate tooMany = good;
  tooMany.Candidates.resize(33);
  EXPECT_TRUE(Is(actor->ApplyPeerEndpointUpdate(ctx, identityOf(""), good), ErrPeerEndpointUpdateInvalid));
  EXPECT_TRUE(Is(actor->ApplyPeerEndpointUpdate(ctx, identityOf(kProfileA), PeerEndpointUpdate{.RoomID = kRoom}),
                 ErrPeerEndpointUpdateInvalid));
  EXPECT_TRUE(Is(actor->ApplyPeerEndpointUpdate(ctx, identityOf(kProfileA), tooMany), ErrPeerEndpointUpdateInvalid));
  auto [cancelled, cancel] = WithCancel(ctx);
  cancel();
  EXPECT_TRUE(Is(actor->ApplyPeerEndpointUpdate(cancelled, identityOf(kProfileA), good), ErrCanceled));
  EXPECT_TRUE(network->Calls().empty());

  EXPECT_FALSE(actor->ApplyPeerEndpointUpdate(ctx, identityOf(kProfileA), good));
  EXPECT_EQ(network->Calls(), std::vector<std::string>{"peer endpoints " + kProfileA + " peer-1"});
}

}  // namespace
}  // namespace qb::desktop::service
