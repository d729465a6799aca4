/*
 * Drives the admission runtime through its public calls and checks the commands it sends and the
 * projection it shows. Time is a manual clock: the runtime's ticks hang on timers of that clock,
 * so a test advances it and then reads the client's recorded commands and the peer states. The
 * fake client hands out queued answers in order, and the fake host supplies measurements and
 * counts refreshes and events. Answers have to be queued before the advance that sends their
 * request. Both fakes guard their state with their own lock, because a release clean-up can call
 * the client from another thread.
 */
#include "desktop/service/relay/relay_admission_runtime.h"

#include <gtest/gtest.h>

#include <deque>

#include "base/sync/mutex.h"
#include "support/log_capture.h"

namespace qb::desktop::service {
namespace {

using namespace std::chrono_literals;

const std::string kRoom = "f7a1c3e5-0b2d-4f6a-8c9e-1d3b5a7c9e0f";
// The admission ID that admissionStatus fills in by default. kAdmissionB stands for an ID the
// runtime does not hold; the notice test also uses it as a foreign room and an unknown attempt.
const std::string kAdmissionA = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
const std::string kAdmissionB = "2c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";

// Records every command, then answers from the front of the queue. With an empty queue the request
// fails, so a test that queues nothing sees an unreachable device API.
class fakeAdmissionClient final : public relayAdmissionClient {
 public:
  Result<relayAdmissionStatus> RelayAdmission(const Context& ctx, std::string_view,
                                              const relayAdmissionCommand& command) override {
    std::function<void()> hook;
    // This error carries no HTTP status, so the peer shows CONTROL_UNAVAILABLE and the runtime
    // backs off.
    Result<relayAdmissionStatus> answer = Fail(Error::New("dial device API: connection refused"));
    {
      sync::MutexLock lock(mu);
      sent.push_back(command);
      if (!answers.empty()) {
        // The queued function runs with mu held, so it must not call commands() or answer() on the
        // same client.
        answer = answers.front()(command);
        answers.pop_front();
      }
      // Taking the hook out makes it fire for one request only; a RELEASE sent later does not run
      // it again.
      hook = std::exchange(onSend, {});
    }
    // Runs after mu is released, because the hook may stop the runtime, and the clean-up that
    // follows sends through this same client.
    if (hook) hook();
    // As the device API client does: a request whose context ended while it
    // was sent has no answer.
    if (ctx.Err()) return Fail(Cause(ctx));
    return answer;
  }
  void answer(std::function<Result<relayAdmissionStatus>(const relayAdmissionCommand&)> f) {
    sync::MutexLock lock(mu);
    answers.push_back(std::move(f));
  }
  // Returns a copy made under the lock, so a test can inspect it while another thread is still
  // sending.
  std::vector<relayAdmissionCommand> commands() {
    sync::MutexLock lock(mu);
    return sent;
  }

  sync::Mutex mu;
  std::vector<relayAdmissionCommand> sent GUARDED_BY(mu);
  std::deque<std::function<Result<relayAdmissionStatus>(const relayAdmissionCommand&)>> answers GUARDED_BY(mu);
  std::function<void()> onSend GUARDED_BY(mu);
};

// Ticks call these methods and each takes mu, so a test must let go of mu before it advances the
// clock.
class fakeHost final : public relayRuntimeHost {
 public:
  explicit fakeHost(const Clock& clock) : clock_(clock) {}
  relayMeasurementView relayMeasurements() override {
    sync::MutexLock lock(mu);
    relayMeasurementView v;
    v.measurements = measurements;
    // Stamped anew at each read, so a measurement set once still counts as just taken after a 60 s
    // advance. With no measurements the time keeps its default value.
    if (!measurements.empty()) v.measuredAt = clock_.Now();
    return v;
  }
  bool driveRelayMeasurement(const Context&, std::string_view, const SignedNetworkSnapshot&, bool due) override {
    sync::MutexLock lock(mu);
    // Adds 1 for a due call and 0 otherwise; the return value then reports a started worker
    // exactly when one was due.
    drives += due;
    return due;
  }
  Error refreshRelaySnapshot(const Context&, std::string_view, const SignedNetworkSnapshot&) override {
    sync::MutexLock lock(mu);
    ++refreshes;
    return refreshError;
  }
  void publishRelayStateRefresh() override {
    sync::MutexLock lock(mu);
    ++events;
  }
  sync::Mutex mu;
  std::vector<relayMeasurement> measurements GUARDED_BY(mu);
  int drives GUARDED_BY(mu) = 0;
  int refreshes GUARDED_BY(mu) = 0;
  int events GUARDED_BY(mu) = 0;
  Error refreshError GUARDED_BY(mu);

 private:
  const Clock& clock_;
};

// Echoes the command's room, attempt and peer, so the status fits the request it answers. The
// version is one above the command's: a CREATE at version 0 is answered with version 1, which the
// notice test builds on.
relayAdmissionStatus admissionStatus(const relayAdmissionCommand& c, std::string_view state, std::string id = kAdmissionA) {
  return relayAdmissionStatus{.AdmissionID = std::move(id),
                              .RoomID = c.snapshot.RoomID,
                              .AttemptID = c.attemptID,
                              .Peer = c.peer,
                              .State = std::string(state),
                              .ResourceVersion = c.version + 1,
                              .PolicyRevision = 1};
}

// An answer ACTIVE with that much time left.
std::function<Result<relayAdmissionStatus>(const relayAdmissionCommand&)> activeFor(Duration remaining) {
  // Captures the duration by value, since the function waits in the client's queue after activeFor
  // has returned.
  return [remaining](const relayAdmissionCommand& c) -> Result<relayAdmissionStatus> {
    auto s = admissionStatus(c, "ACTIVE");
    s.remaining = remaining;
    return s;
  };
}

Error apiError(int code, std::string_view text = "") {
  return deviceAPIResponseError{.statusCode = code, .code = std::string(text)}.Err();
}

// Holds one schema-2 snapshot with a single device peer, and the fakes a runtime refers to. Each
// test's runtime is a local variable, so it is destroyed before the clock, host and client here.
class RelayAdmissionRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    snapshot.SchemaVersion = 2;
    snapshot.RoomID = kRoom;
    snapshot.TargetDeviceID = "device-self";
    snapshot.ConfigVersion = 7;
    snapshot.SessionGeneration = 1;
    snapshot.Peers.push_back(SnapshotPeer{.DeviceID = "peer-b"});
  }
  std::unique_ptr<RelayAdmissionRuntime> make(relayAdmissionClient* c) { return make(c, host); }
  // Builds a runtime whose random sources are fixed: the jitter draw is constantly 0, so backoff
  // lengths repeat from run to run, and UUIDs count upwards, so two of them differ whenever the
  // runtime asked twice.
  std::unique_ptr<RelayAdmissionRuntime> make(relayAdmissionClient* c, relayRuntimeHost& h) {
    return std::make_unique<RelayAdmissionRuntime>(
        c, h,
        [this](Duration d, std::function<void()> cb) -> std::function<void()> {
          // The list and the stop function share the timer, so it lives until the fixture ends
          // even when the runtime drops its stop function.
          auto timer = std::make_shared<Timer>(clock.AfterFunc(d, std::move(cb)));
          sync::MutexLock lock(timersMu);
          timers.push_back(timer);
          return [timer] { timer->Stop(); };
        },
        [](const SignedNetworkSnapshot& a, const SignedNetworkSnapshot& b) {
          // Looks at peers and game hosts alone. A snapshot with a new ConfigVersion therefore
          // keeps the running generation, while an added peer starts a new one.
          return a.Peers == b.Peers && a.GameHosts == b.GameHosts;
        },
        clock, log::Logger(capture),
        RelayAdmissionRuntimeOptions{.uniform = [] { return 0.0; },
                                     .newUUID = [this] {
                                       char id[40];
                                       // Gives 00000000-0000-4000-8000-000000000001 first; 36
                                       // characters and the terminator fit in the 40 bytes.
                                       std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", ++uuids);
                                       return std::string(id);
                                     }});
  }
  // The reference points into the fixture's projection member, which the next call overwrites, so
  // a value needed later has to be copied. The runtime must be running: the projection is
  // dereferenced without a check.
  const ipc::PeerRelayState& peerState(RelayAdmissionRuntime& r, std::size_t i = 0) {
    projection = r.Projection();
    return projection->state.Peers.at(i);
  }
  // Replaces the whole list, so peer-b is the only peer with a measurement. The projection follows
  // at a later tick, not at this call.
  void direct(bool on) {
    sync::MutexLock lock(host.mu);
    host.measurements.clear();
    if (on) host.measurements.push_back({"DEVICE", "peer-b", "DIRECT", "AVAILABLE", "ESTABLISHED"});
  }

  // Declared before the host and the timers, which depend on it, so it outlives both.
  ManualClock clock;
  fakeHost host{clock};
  fakeAdmissionClient client;
  std::shared_ptr<test::LogCapture> capture = std::make_shared<test::LogCapture>();
  SignedNetworkSnapshot snapshot;
  std::optional<relayProjectionRecord> projection;
  sync::Mutex timersMu;
  std::vector<std::shared_ptr<Timer>> timers GUARDED_BY(timersMu);
  int uuids = 0;
};

// A refused Update uses up no generation: the runtime that first turned down schema 1 still starts
// as generation 1.
TEST_F(RelayAdmissionRuntimeTest, RunsOnlyForSchemaTwoWithAClient) {
  auto withoutClient = make(nullptr);
  EXPECT_FALSE(withoutClient->Update("profile-1", snapshot));
  EXPECT_FALSE(withoutClient->Projection());
  auto runtime = make(&client);
  auto schema1 = snapshot;
  schema1.SchemaVersion = 1;
  EXPECT_FALSE(runtime->Update("profile-1", schema1));
  EXPECT_FALSE(runtime->Projection());
  EXPECT_TRUE(runtime->Update("profile-1", snapshot));
  EXPECT_EQ(runtime->Generation(), 1u);
  // A schema-1 snapshot afterwards stops the running runtime.
  EXPECT_FALSE(runtime->Update("profile-1", schema1));
  EXPECT_EQ(runtime->Generation(), 0u);
  EXPECT_FALSE(runtime->Projection());
}

TEST_F(RelayAdmissionRuntimeTest, PeersAreOrderedByKindThenID) {
  // By ID alone "a" would come before "peer-b", so its second place below shows that the kind is
  // compared first.
  snapshot.GameHosts.push_back(SnapshotGameHost{.HostID = "a"});
  auto runtime = make(&client);
  ASSERT_TRUE(runtime->Update("profile-1", snapshot));
  auto p = runtime->Projection();
  ASSERT_TRUE(p);
  ASSERT_EQ(p->state.Peers.size(), 2u);
  EXPECT_EQ(p->state.Peers[0].PeerKind, "DEVICE");
  EXPECT_EQ(p->state.Peers[0].PeerID, "peer-b");
  EXPECT_EQ(p->state.Peers[1].PeerKind, "GAME_HOST");
  EXPECT_EQ(p->state.Peers[0].State, "DIRECT_PROBING");
  EXPECT_EQ(p->state.RoomID, kRoom);
  EXPECT_EQ(p->state.RuntimeGeneration, 1u);
  EXPECT_EQ(p->profileID, "profile-1");
  EXPECT_EQ(p->configVersion, 7u);
  EXPECT_FALSE(p->state.PartiallyAvailable);
}

// An admission the signed snapshot dates at the far end of its milliseconds,
// past the years a Time holds, is absorbed, active or preparing, without
// overflow: its expiry is read within those years.
TEST_F(RelayAdmissionRuntimeTest, AnAdmissionDatedPastWhatATimeHoldsIsAbsorbed) {
  for (const char* state : {"ACTIVE", "PREPARING"}) {
    SCOPED_TRACE(state);
    // Names the fixture's own peer, so the admission belongs to a peer the runtime follows.
    snapshot.PeerAdmissions = {SnapshotRelayAdmission{.PeerKind = "DEVICE",
                                                      .PeerID = "peer-b",
                                                      .AttemptID = "attempt-1",
                                                      .AdmissionID = "admission-1",
                                                      .State = state,
                                                      .Reason = "",
                                                      .ResourceVersion = 1,
                                                      .PolicyRevision = 1,
                                                      .ScheduleEpoch = 1,
                                                      .RelayID = "relay-1",
                                                      .ExpiresAt = SnapshotTimeFromUnixMilli(INT64_MAX)}};
    auto runtime = make(&client);
    ASSERT_TRUE(runtime->Update("profile-1", snapshot));
    ASSERT_TRUE(runtime->Projection());
  }
}

TEST_F(RelayAdmissionRuntimeTest, OfflineControlSendsNothingAndShowsUnreachable) {
  // SetControlOnline is not called, and control counts as offline until it is.
  auto runtime = make(&client);
  runtime->Update("profile-1", snapshot);
  clock.Advance(1s);
  EXPECT_EQ(peerState(*runtime).State, "UNREACHABLE");
  EXPECT_EQ(peerState(*runtime).Reason, "CONTROL_UNAVAILABLE");
  // Far past the 3 s after which an online runtime sends its CREATE.
  clock.Advance(20s);
  EXPECT_TRUE(client.commands().empty());
}

TEST_F(RelayAdmissionRuntimeTest, CreateAfterThreeSecondsKeepsItsKeyAcrossRetries) {
  auto runtime = make(&client);
  runtime->SetControlOnline("profile-1", true);
  runtime->Update("profile-1", snapshot);
  clock.Advance(1s);
  EXPECT_EQ(peerState(*runtime).State, "DIRECT_PROBING");
  EXPECT_TRUE(client.commands().empty());
  clock.Advance(2s);  // 3 s: the direct attempt has run out
  auto sent = client.commands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].operation, "CREATE");
  // A CREATE uses its attempt ID as idempotency key, so a repeat of the same attempt is
  // recognisable as the same request.
  EXPECT_EQ(sent[0].idempotencyKey, sent[0].attemptID);
  EXPECT_EQ(sent[0].attemptID, peerState(*runtime).AttemptID);
  // The device API was unreachable: backoff 5, 10, 20 s, the same command.
  EXPECT_EQ(peerState(*runtime).State, "UNREACHABLE");
  EXPECT_EQ(peerState(*runtime).Reason, "CONTROL_UNAVAILABLE");
  // Counted from the first failure at 0 s: nothing is sent by 4.9 s, and the retry due at 5 s is
  // seen at 5.1 s. The next wait is 10 s, so 14.8 s is still too early and 15.0 s brings the third
  // request.
  clock.Advance(4900ms);
  EXPECT_EQ(client.commands().size(), 1u);
  clock.Advance(200ms);
  ASSERT_EQ(client.commands().size(), 2u);
  clock.Advance(9700ms);
  EXPECT_EQ(client.commands().size(), 2u);
  clock.Advance(200ms);
  sent = client.commands();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].idempotencyKey, sent[0].idempotencyKey);
  EXPECT_EQ(sent[2].attemptID, sent[0].attemptID);
  sync::MutexLock lock(host.mu);
  // No request was answered, so no admission changed and there is nothing to fetch a new snapshot
  // for.
  EXPECT_EQ(host.refreshes, 0);
}

TEST_F(RelayAdmissionRuntimeTest, AnswersScheduleTheNextRequest) {
  struct answerCase {
    std::string name;
    std::function<relayAdmissionStatus(const relayAdmissionCommand&)> answer;
    // The wait from the first answer to the second request.
    Duration next;
    std::string nextOperation;
    std::string state;
  };
  // The waits are bounded. A PREPARING answer's retry time is honoured but raised to at least 2 s:
  // 500 ms becomes 2 s, 7 s stays. An ACTIVE admission is renewed after half its remaining time,
  // between 1 s and 30 s: 40 s gives 20 s, 100 s gives 30 s instead of 50 s, and 1 s gives 1 s
  // instead of 0.5 s. ACTIVE still shows RELAY_PENDING, because the snapshot held here does not
  // admit the relay.
  const std::vector<answerCase> cases = {
      {"preparing 500 ms", [](const auto& c) { auto s = admissionStatus(c, "PREPARING"); s.RetryAfterMS = 500; return s; },
       2s, "GET", "RELAY_PENDING"},
      {"preparing 7 s", [](const auto& c) { auto s = admissionStatus(c, "PREPARING"); s.RetryAfterMS = 7000; return s; },
       7s, "GET", "RELAY_PENDING"},
      {"active 40 s", [](const auto& c) { auto s = admissionStatus(c, "ACTIVE"); s.remaining = 40s; return s; }, 20s,
       "RENEW", "RELAY_PENDING"},
      {"active 100 s", [](const auto& c) { auto s = admissionStatus(c, "ACTIVE"); s.remaining = 100s; return s; }, 30s,
       "RENEW", "RELAY_PENDING"},
      {"active 1 s", [](const auto& c) { auto s = admissionStatus(c, "ACTIVE"); s.remaining = 1s; return s; }, 1s, "RENEW",
       "RELAY_PENDING"},
      {"denied", [](const auto& c) { auto s = admissionStatus(c, "DENIED"); s.Reason = "FREE_RELAY_BUSY"; return s; }, 5s,
       "CREATE", "RELAY_DENIED"},
  };
  for (const auto& c : cases) {
    // Each case gets its own client and host, so commands and refresh counts start at zero; the
    // runtime is declared after them and is destroyed first.
    fakeAdmissionClient local;
    fakeHost localHost{clock};
    auto runtime = make(&local, localHost);
    runtime->SetControlOnline("profile-1", true);
    // One answer is enough: the second request fails, but its command is recorded before that.
    local.answer([&](const relayAdmissionCommand& cmd) -> Result<relayAdmissionStatus> { return c.answer(cmd); });
    runtime->Update("profile-1", snapshot);
    clock.Advance(3s);  // the CREATE
    ASSERT_EQ(local.commands().size(), 1u) << c.name;
    EXPECT_EQ(peerState(*runtime).State, c.state) << c.name;
    if (c.state == "RELAY_DENIED") {
      EXPECT_EQ(peerState(*runtime).Reason, "FREE_RELAY_BUSY");
    }
    // Stopping 1 ms short and then adding it pins the wait to the millisecond.
    clock.Advance(c.next - 1ms);
    EXPECT_EQ(local.commands().size(), 1u) << c.name;
    clock.Advance(1ms);
    auto sent = local.commands();
    ASSERT_EQ(sent.size(), 2u) << c.name;
    EXPECT_EQ(sent[1].operation, c.nextOperation) << c.name;
    if (c.nextOperation == "CREATE") {
      EXPECT_NE(sent[1].attemptID, sent[0].attemptID) << c.name;  // a new attempt after a denial
    } else {
      EXPECT_EQ(sent[1].admissionID, kAdmissionA) << c.name;
      // A GET or RENEW is a different operation on the same admission, so it must not reuse the
      // CREATE's key.
      EXPECT_NE(sent[1].idempotencyKey, sent[0].idempotencyKey) << c.name;
    }
    sync::MutexLock lock(localHost.mu);
    // Only answers other than PREPARING and DENIED refresh the snapshot.
    EXPECT_EQ(localHost.refreshes, c.name.starts_with("active") ? 1 : 0) << c.name;
  }
}

// Checks the mapping directly, then once through a failed CREATE. A 404 counts as unauthorized
// like 401 and 403, and an error without an HTTP status gets the same reason as a 500.
TEST_F(RelayAdmissionRuntimeTest, FailureReasons) {
  EXPECT_EQ(relayHTTPReason(apiError(403)), "ROOM_UNAUTHORIZED");
  EXPECT_EQ(relayHTTPReason(apiError(401)), "ROOM_UNAUTHORIZED");
  EXPECT_EQ(relayHTTPReason(apiError(404)), "ROOM_UNAUTHORIZED");
  EXPECT_EQ(relayHTTPReason(apiError(426, "CLIENT_UPGRADE_REQUIRED")), "CLIENT_UPGRADE_REQUIRED");
  EXPECT_EQ(relayHTTPReason(apiError(500)), "CONTROL_UNAVAILABLE");
  EXPECT_EQ(relayHTTPReason(Error::New("context deadline exceeded")), "CONTROL_UNAVAILABLE");

  auto runtime = make(&client);
  runtime->SetControlOnline("profile-1", true);
  client.answer([](const auto&) -> Result<relayAdmissionStatus> { return Fail(apiError(403)); });
  runtime->Update("profile-1", snapshot);
  clock.Advance(3s);
  EXPECT_EQ(peerState(*runtime).State, "UNREACHABLE");
  EXPECT_EQ(peerState(*runtime).Reason, "ROOM_UNAUTHORIZED");
}

TEST_F(RelayAdmissionRuntimeTest, AConflictDropsThePendingCommandAndForcesAGet) {
  auto runtime = make(&client);
  runtime->SetControlOnline("profile-1", true);
  // With 10 s left the RENEW falls due after half of that, 5 s.
  client.answer(activeFor(10s));
  client.answer([](const auto&) -> Result<relayAdmissionStatus> { return Fail(apiError(409)); });
  runtime->Update("profile-1", snapshot);
  clock.Advance(3s);   // CREATE -> ACTIVE
  clock.Advance(5s);   // RENEW -> 409
  clock.Advance(5s);   // the backoff: a GET, not the RENEW again
  auto sent = client.commands();
  // The third request finds the queue empty and fails, which does not matter here: only its
  // operation is checked.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].operation, "RENEW");
  EXPECT_EQ(sent[2].operation, "GET");
  sync::MutexLock lock(host.mu);
  EXPECT_EQ(host.refreshes, 2);  // after the ACTIVE answer and after the conflict
}

TEST_F(RelayAdmissionRuntimeTest, ADirectPathHeldThirtySecondsReleasesTheAdmission) {
  auto runtime = make(&client);
  runtime->SetControlOnline("profile-1", true);
  client.answer(activeFor(120s));
  runtime->Update("profile-1", snapshot);
  clock.Advance(3s);  // CREATE -> ACTIVE, RENEW due in 30 s
  direct(true);
  clock.Advance(2s);  // the next tick sees it
  EXPECT_EQ(peerState(*runtime).State, "DIRECT");
  // The first answer is for the RENEW due at 33 s, the second for the RELEASE. The direct path is
  // first seen between 3 s and 5 s, so its 30 s are over by 35 s, and the advance below ends at 36
  // s.
  client.answer(activeFor(120s));
  client.answer([](const auto& c) -> Result<relayAdmissionStatus> { return admissionStatus(c, "RELEASED"); });
  clock.Advance(31s);
  auto sent = client.commands();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent.back().operation, "RELEASE");
  EXPECT_EQ(sent.back().admissionID, kAdmissionA);
  EXPECT_EQ(peerState(*runtime).State, "DIRECT");
  // Released, and a direct path: nothing more to send.
  const auto count = sent.size();
  // Twice the longest renewal wait, so a renewal still scheduled would show up.
  clock.Advance(60s);
  EXPECT_EQ(client.commands().size(), count);
}

TEST_F(RelayAdmissionRuntimeTest, NoticesForceAGetOfTheCurrentAdmissionOnly) {
  auto runtime = make(&client);
  runtime->SetControlOnline("profile-1", true);
  client.answer(activeFor(60s));
  runtime->Update("profile-1", snapshot);
  clock.Advance(3s);  // ACTIVE, version 1
  const std::string attempt = peerState(*runtime).AttemptID;
  // Version 2 is one above the version held since the CREATE. The variants below each change a
  // single field, so each result comes from that field.
  relayAdmissionNotice notice{
      .roomID = kRoom, .attemptID = attempt, .admissionID = kAdmissionA, .state = "REVOKED", .version = 2};

  EXPECT_FALSE(runtime->AcceptNotice(std::nullopt, "profile-1"));
  EXPECT_FALSE(runtime->AcceptNotice(notice, "profile-2"));
  auto otherRoom = notice;
  otherRoom.roomID = kAdmissionB;
  EXPECT_FALSE(runtime->AcceptNotice(otherRoom, "profile-1"));
  auto otherAdmission = notice;
  otherAdmission.admissionID = kAdmissionB;
  EXPECT_FALSE(runtime->AcceptNotice(otherAdmission, "profile-1"));
  // A notice at the version already held brings nothing new and is turned down.
  auto sameVersion = notice;
  sameVersion.version = 1;
  EXPECT_FALSE(runtime->AcceptNotice(sameVersion, "profile-1"));
  // Accepted although no peer has this attempt: the room matches, and true makes the caller
  // resynchronise it.
  auto unknownAttempt = notice;
  unknownAttempt.attemptID = kAdmissionB;
  EXPECT_TRUE(runtime->AcceptNotice(unknownAttempt, "profile-1"));

  EXPECT_TRUE(runtime->AcceptNotice(notice, "profile-1"));
  // The RENEW would come 30 s after the answer, so a request within 2 s comes from the notice.
  clock.Advance(2s);  // the next tick, long before the RENEW was due
  auto sent = client.commands();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].operation, "GET");
  EXPECT_EQ(sent[1].admissionID, kAdmissionA);
}

TEST_F(RelayAdmissionRuntimeTest, AnAdmissionWonByAStoppedRuntimeIsReleased) {
  auto runtime = make(&client);
  runtime->SetControlOnline("profile-1", true);
  RelayAdmissionRuntime* r = runtime.get();
  client.answer(activeFor(60s));
  {
    sync::MutexLock lock(client.mu);
    // Stop takes the runtime's lock, so this would deadlock if the request were sent with that
    // lock held. The ACTIVE answer is already picked by then and reaches a runtime that has
    // stopped.
    client.onSend = [r] { r->Stop(); };  // the runtime stops while the CREATE is in flight
  }
  client.answer([](const auto& c) -> Result<relayAdmissionStatus> { return admissionStatus(c, "RELEASED"); });
  runtime->Update("profile-1", snapshot);
  clock.Advance(3s);
  runtime->Close(Context());  // waits for the clean-up
  auto sent = client.commands();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].operation, "RELEASE");
  EXPECT_EQ(sent[1].admissionID, kAdmissionA);
  EXPECT_NE(sent[1].idempotencyKey, sent[0].idempotencyKey);
  EXPECT_FALSE(runtime->Projection());
}

TEST_F(RelayAdmissionRuntimeTest, ANewPeerSetStartsANewGenerationAndReleasesTheOld) {
  auto runtime = make(&client);
  runtime->SetControlOnline("profile-1", true);
  client.answer(activeFor(60s));
  runtime->Update("profile-1", snapshot);
  clock.Advance(3s);
  const std::string attempt = peerState(*runtime).AttemptID;

  // Only the admissions changed: attempts carry on.
  auto refreshed = snapshot;
  // Same peers and only a newer version, so the running attempts must survive.
  refreshed.ConfigVersion = 8;
  runtime->Update("profile-1", refreshed);
  EXPECT_EQ(runtime->Generation(), 1u);
  EXPECT_EQ(peerState(*runtime).AttemptID, attempt);

  auto changed = snapshot;
  changed.Peers.push_back(SnapshotPeer{.DeviceID = "peer-c"});
  // Queued before the Update, because the clean-up thread may send its RELEASE as soon as the old
  // runtime is stopped.
  client.answer([](const auto& c) -> Result<relayAdmissionStatus> { return admissionStatus(c, "RELEASED"); });
  EXPECT_TRUE(runtime->Update("profile-1", changed));
  EXPECT_EQ(runtime->Generation(), 2u);
  // Peers are sorted by ID, so index 0 is peer-b in both generations: the same peer has a new
  // attempt.
  EXPECT_NE(peerState(*runtime).AttemptID, attempt);
  // Joins the clean-up, so the list read next is complete. The clock has not moved since the
  // Update, so the new generation has sent no CREATE of its own.
  runtime->Close(Context());
  auto sent = client.commands();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].operation, "RELEASE");
  EXPECT_EQ(sent[1].attemptID, attempt);
}

TEST_F(RelayAdmissionRuntimeTest, PartialAvailabilityAndUnchangedProjections) {
  snapshot.Peers.push_back(SnapshotPeer{.DeviceID = "peer-c"});
  auto runtime = make(&client);
  runtime->SetControlOnline("profile-1", true);
  runtime->Update("profile-1", snapshot);
  direct(true);  // peer-b direct, peer-c not
  clock.Advance(1s);
  auto p = runtime->Projection();
  // One peer has a usable path and the other does not.
  EXPECT_TRUE(p->state.PartiallyAvailable);
  const auto revision = p->state.StateRevision;
  int events = 0;
  {
    sync::MutexLock lock(host.mu);
    events = host.events;
  }
  // Reaches 3 s, where peer-c's CREATE is sent and fails.
  clock.Advance(2s);  // peer-c's direct attempt ends: its state changes
  EXPECT_GT(runtime->Projection()->state.StateRevision, revision);
  // Nothing changes from here on (peer-c has failed requests backing off).
  clock.Advance(1s);
  const auto settled = runtime->Projection()->state.StateRevision;
  {
    sync::MutexLock lock(host.mu);
    events = host.events;
  }
  // Covers 4 s to 6 s, while peer-c's retry is not due until 8 s, so these ticks find nothing new
  // and must neither raise the revision nor publish an event.
  clock.Advance(2s);
  EXPECT_EQ(runtime->Projection()->state.StateRevision, settled);
  sync::MutexLock lock(host.mu);
  EXPECT_EQ(host.events, events);
}

}  // namespace
}  // namespace qb::desktop::service
