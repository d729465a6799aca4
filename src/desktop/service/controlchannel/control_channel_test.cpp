/*
 * Runs a real ControlClient against an in-process websocket server and a test device API, and
 * checks what reaches the fake sink, the fake identities and the server's end of the wire. A test
 * installs its server script with Serve, builds the client with NewClient, which reads the
 * server's URL, and runs it with Start on a thread of its own. It then waits on the sink's
 * condition variable and ends the run through Stop or Ended. Retry and back-off delays pass on a
 * manual clock that the test advances by hand, whereas websocket deadlines pass in real time.
 * Server handlers, client threads and the test body share data, so each side records under a mutex
 * or in an atomic.
 */
#include "desktop/service/controlchannel/control_channel.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <type_traits>

#include "base/crypto/ed25519.h"
#include "base/sync/mutex.h"
#include "base/websocket/websocket.h"
#include "desktop/service/controlframes/control_frame.h"
#include "support/device/device_api_server.h"
#include "support/websocket_server.h"

namespace qb::desktop::service {
namespace {

using namespace std::chrono_literals;
using test::WebSocketServer;
using test::WebSocketSession;

// A well-formed UUID, as a peer update needs: the same kind of frame carrying "not-a-uuid" ends
// the session in FramesThatEndTheSession.
constexpr std::string_view kPeerDevice = "6f1c2a9e-4b7d-4e21-9a3f-0c5d8e7b1a24";

// Records what the channel told it; every wait is bounded so a fault fails
// the test instead of hanging it.
class FakeSink : public ControlEventSink, public ControlConnectionStateSink, public ControlRequestFailureSink {
 public:
  // One ControlRequestFailed call. The stage is copied into a string because the sink is handed a
  // view.
  struct Failure {
    std::string stage;
    Error err;
    Duration delay{};
  };

  // Records the event before calling the hook, and lets go of mu in between. A test can therefore
  // see in handled that an event has arrived while its hook is still blocked, and the hook itself
  // may take mu.
  Result<std::string> HandleControlEvent(const Context& ctx, const DeviceIdentity&, const ControlEvent& event) override {
    record([&]() REQUIRES(mu) { handled.push_back(event.EventID + ":" + event.EventType); });
    if (onEvent) return onEvent(ctx, event);
    // With no hook set, room-A is the active room. It matches the default room of eventFrame, so
    // the acknowledgement of such an event names room-A.
    return std::string("room-A");
  }
  // Counts the attempt first, so failed resynchronizations are in resyncs too; without a hook it
  // succeeds.
  Error Resynchronize(const Context& ctx, const DeviceIdentity&) override {
    record([&]() REQUIRES(mu) { ++resyncs; });
    return onResync ? onResync(ctx) : Error();
  }
  // Keeps the reason even when revokeError makes the call fail, so a test can check both the
  // attempt and the way its failure is handled.
  Error RevokeIdentity(const Context&, const DeviceIdentity&, std::string_view reason) override {
    record([&]() REQUIRES(mu) { revoked.emplace_back(reason); });
    return revokeError;
  }
  void ControlConnectionStateChanged(std::string_view profileID, std::string_view state) override {
    // Joins profile and state into one entry, such as "p1:RECONNECTING", so a whole run's history
    // compares against a plain list of strings.
    record([&]() REQUIRES(mu) { states.push_back(std::string(profileID) + ":" + std::string(state)); });
  }
  void ControlRequestFailed(std::string_view stage, const Error& err, Duration delay) override {
    record([&]() REQUIRES(mu) { failures.push_back({std::string(stage), err, delay}); });
  }

  // pred runs holding mu.
  template <typename P>
  bool WaitFor(P pred) {
    // Gives the predicate's last value, so false means that 20 s of real time went by without it
    // holding. It wakes on the notification in record; the manual clock has no part in it.
    sync::UniqueLock lock(mu);
    return cv.WaitFor(lock, 20s, pred);
  }
  // Hands out copies, which the caller can inspect after mu is released while the channel goes on
  // adding failures.
  std::vector<Failure> Failures(std::string_view stage) EXCLUDES(mu) {
    sync::MutexLock lock(mu);
    std::vector<Failure> out;
    for (const auto& f : failures)
      if (f.stage == stage) out.push_back(f);
    return out;
  }
  // For callers that don't hold mu. Inside a WaitFor predicate this would lock mu a second time on
  // the same thread; use CountLocked there.
  std::size_t Count(std::string_view stage) EXCLUDES(mu) {
    sync::MutexLock lock(mu);
    return CountLocked(stage);
  }
  // Inside WaitFor's predicate, which runs holding mu.
  std::size_t CountLocked(std::string_view stage) const REQUIRES(mu) {
    std::size_t n = 0;
    for (const auto& f : failures) n += f.stage == stage;
    return n;
  }

  mutable sync::Mutex mu;
  sync::CondVar cv;
  std::vector<std::string> states GUARDED_BY(mu);
  std::vector<Failure> failures GUARDED_BY(mu);
  std::vector<std::string> handled GUARDED_BY(mu);
  std::vector<std::string> revoked GUARDED_BY(mu);
  int resyncs GUARDED_BY(mu) = 0;
  // Set before the channel runs.
  std::function<Result<std::string>(const Context&, const ControlEvent&)> onEvent;
  // A plain function pointer, so it takes a lambda without captures; onEvent is a std::function
  // and may capture test state.
  Error (*onResync)(const Context&) = nullptr;
  // Read without mu, so give it its value before the client starts.
  Error revokeError;

 protected:
  template <typename F>
  void record(F f) {
    {
      // The lock ends with the inner block and the notification follows it, so a woken waiter does
      // not run straight into a mutex still held here. Each recording method goes through this
      // function; a change to the lists made elsewhere would not wake WaitFor.
      sync::MutexLock lock(mu);
      f();
    }
    cv.NotifyAll();
  }
};

// Adds the endpoint role. NewClient detects this base class at compile time and fills in
// sinks.endpoints, so choosing between this class and FakeSink decides whether a test has any
// endpoint exchange.
class FakeEndpointSink : public FakeSink, public ControlEndpointSink {
 public:
  Error ApplyPeerEndpointUpdate(const Context&, const DeviceIdentity&, const PeerEndpointUpdate& update) override {
    record([&]() REQUIRES(mu) { peers.push_back(update); });
    return {};
  }
  LocalEndpointSubscription SubscribeLocalEndpointUpdates(std::string_view) override {
    record([&]() REQUIRES(mu) { ++subscriptions; });
    // Every subscription gets the same queue, and Cancel counts the call without closing it. The
    // function keeps a bare this, so the sink has to outlive the session that may call it.
    return {.Updates = local, .Cancel = [this] { record([&]() REQUIRES(mu) { ++cancels; }); }};
  }
  // Room for eight updates lets a test queue one before anything has subscribed.
  chan::Channel<LocalEndpointUpdate> local{8};
  std::vector<PeerEndpointUpdate> peers GUARDED_BY(mu);
  int subscriptions GUARDED_BY(mu) = 0;
  int cancels GUARDED_BY(mu) = 0;
};

// Holds profiles in memory, with one key pair shared by them all. Its own mutex covers calls from
// the client's thread and checks from the test body.
class FakeIdentities final : public ControlIdentities {
 public:
  DevicePrivateKey LoadAuthenticationPrivateKey(const Context&, std::string_view profileID) override {
    sync::MutexLock lock(mu);
    auto it = profiles.find(std::string(profileID));
    // An unknown profile is reported through Err in the returned struct, with an empty key and
    // identity, not by an exception.
    if (it == profiles.end()) return {.Key = {}, .Identity = {}, .Err = ErrIdentityNotFound};
    return {.Key = key, .Identity = it->second, .Err = {}};
  }
  Error Revoke(const Context&, std::string_view profileID) override {
    sync::MutexLock lock(mu);
    // Noted before the outcome is decided, so a revocation that fails still appears in revoked.
    revoked.emplace_back(profileID);
    return revokeError;
  }
  void Add(std::string profile, std::string device) {
    sync::MutexLock lock(mu);
    // Adding a profile name again replaces its identity. The name is needed twice, as map key and
    // as ProfileID, so it is copied, while the device ID is moved.
    profiles[profile] = DeviceIdentity{.ProfileID = profile, .AccountID = "acct", .DeviceID = std::move(device),
                                       .CredentialEpoch = 1, .State = "ACTIVE"};
  }
  sync::Mutex mu;
  // Filled once in the fixture's constructor, before any client exists, which is why it is read
  // without a GUARDED_BY annotation.
  crypto::SecretBytes key;
  std::map<std::string, DeviceIdentity> profiles GUARDED_BY(mu);
  std::vector<std::string> revoked GUARDED_BY(mu);
  // Changed between runs, when no client thread is left to read it.
  Error revokeError;
};

// Stands in as the admission decoder for both the client and readFrame, and fails every call,
// since no frame built in these tests carries a notice.
Result<relayAdmissionNotice> noNotice(encoding::ByteView) { return Fail(Error::New("no notice expected")); }

// Passes candidates through untouched, so the published frame can be compared directly with what
// the test queued.
Result<std::vector<Candidate>> keepCandidates(const std::vector<Candidate>& candidates) { return candidates; }

// Returns none for three different outcomes: the read failed, the message was text, or its bytes
// did not decode. Handlers treat them alike and give up, and the test body then notices that
// something it expected is absent.
std::optional<desktopControlFrame> readFrame(WebSocketSession& s) {
  auto message = s.Read();
  if (!message || message->text) return std::nullopt;
  auto frame = unmarshalDesktopControlFrame(encoding::AsBytes(message->data), noNotice);
  if (!frame) return std::nullopt;
  return *frame;
}

void sendFrame(WebSocketSession& s, desktopControlFrame frame) {
  // The frame is taken by value so that this default can be filled in; a frame built without a
  // major version goes out as 1.
  if (frame.ProtocolMajor == 0) frame.ProtocolMajor = 1;
  (void)s.Send(encoding::AsText(marshalDesktopControlFrame(frame)));
}

// Protocol 1.2 is the default because peer endpoint updates are refused below it; the test of that
// rule passes minor 1 itself.
desktopControlFrame serverFrame(std::uint64_t kind, std::uint64_t minor = 2) {
  return desktopControlFrame{.ProtocolMajor = 1, .ProtocolMinor = minor, .Kind = kind};
}

// An empty id is allowed and yields an event that the channel handles but does not acknowledge.
desktopControlFrame eventFrame(std::string id, std::string type, std::string room = "room-A") {
  desktopControlFrame f = serverFrame(desktopControlKindEvent);
  f.EventID = std::move(id);
  f.EventType = std::move(type);
  f.RoomID = std::move(room);
  return f;
}

// Keeps the handler in place until a read fails, discarding what the client still sends. Scripts
// end with it so that the client's side, not an early return of the handler, decides when the
// session is over.
void drain(WebSocketSession& s) {
  while (s.Read()) {
  }
}

class ControlChannelTest : public ::testing::Test {
 protected:
  ControlChannelTest() {
    // Websocket deadlines run on real time; keep the manual clock near it.
    dev.clock.Set(Time(std::chrono::system_clock::now()));
    // The 64 bytes are the seed followed by the public key.
    identities->key = crypto::Ed25519PrivateKey::Generate()->SeedAndPublic();
    {
      sync::MutexLock lock(dev.mu);
      // Gives the test API bytes 32 to 63, the public half of the key the client loads, so that
      // both ends work from the same pair.
      dev.publicKey.assign(identities->key.view().begin() + 32, identities->key.view().end());
    }
    identities->Add("p1", "0b9f7c1e-2d3a-4c5b-8e6f-1a2b3c4d5e6f");
    identities->Add("p2", "1c8e6d2f-3e4b-4d6c-9f70-2b3c4d5e6f70");
    dev.server.Handle(std::string(kDeviceHeartbeatsPath), [this](const test::HttpRequest&, test::HttpResponse& res) {
      // Counted before the status is looked at, so refused heartbeats are included;
      // ThreeFailedHeartbeatsEndTheSession relies on this to find 3.
      heartbeats.fetch_add(1);
      if (heartbeatStatus != 200) {
        res.status = heartbeatStatus;
        res.body = R"({"error":{"code":"UNAVAILABLE"}})";
        return;
      }
      // Both times come from the manual clock, so the next heartbeat is asked for 60 s ahead in
      // test time. No test with working heartbeats advances the clock that far.
      const Time now = dev.clock.Now();
      res.SetHeader("Content-Type", "application/json");
      res.body = "{\"server_time\":" + testutil::jsonTime(now) + ",\"next_after\":" + testutil::jsonTime(now + 60s) + "}";
    });
  }

  // Call this before NewClient, which takes the URL from ws. A second call puts a new server in
  // place of the old one, so a client built earlier keeps the old URL.
  void Serve(WebSocketServer::Handler handler) {
    ws = std::make_unique<WebSocketServer>(dev.ca.IssueServer(), dev.ca, std::move(handler));
  }

  // The sink plays every role it implements; the test keeps it alive.
  template <class Sink>
  std::shared_ptr<ControlClient> NewClient(const std::shared_ptr<Sink>& s) {
    // The sinks are bare pointers into the shared_ptr's object. Handing over the client does not
    // prolong the sink's life, so the caller's shared_ptr must last until the run is over.
    ControlSinks sinks{.events = s.get(), .states = s.get(), .failures = s.get()};
    // For a plain FakeSink the pointer stays null, which switches the endpoint exchange off.
    if constexpr (std::is_base_of_v<ControlEndpointSink, Sink>) sinks.endpoints = s.get();
    ControlClientOptions options;
    options.rootCAPem = dev.ca.cert_pem();
    // Without a server the client gets a loopback address as a placeholder. The tests that do this
    // replace the session or fail at the token request, before the websocket is needed.
    options.controlURL = ws ? ws->URL(desktopControlConnectPath) : "wss://127.0.0.1:1/control/v1/connect";
    options.clock = &dev.clock;
    auto c = NewControlClient(dev.NewClient(), identities, sinks, keepCandidates, noNotice, options);
    EXPECT_TRUE(c);
    return *c;
  }

  // Run on a thread of its own, stopped by Stop.
  struct Running {
    std::jthread thread;
    CancelFunc cancel;
    sync::Signal done;
    Error result;
    // A failed assertion must not leave the thread running.
    ~Running() { cancel(); }
    // Cancels, waits for Run to return and joins before reading result. Don't call it after Ended
    // returned true: the thread is joined by then, and joining a std::jthread twice throws.
    Error Stop() {
      cancel();
      done.Wait();
      thread.join();
      return result;
    }
    // Waits for Run to finish without cancelling it, which is what shows that an outcome is
    // terminal. It polls 20000 times at 1 ms, so at least 20 s; on false the thread is still
    // running and the destructor cancels it.
    bool Ended() {
      for (int i = 0; i < 20000 && !done.Closed(); ++i) std::this_thread::sleep_for(1ms);
      if (!done.Closed()) return false;
      thread.join();
      return true;
    }
  };
  std::unique_ptr<Running> Start(std::shared_ptr<ControlClient> client, std::string profile = "p1") {
    // Kept on the heap because the thread holds its raw address, which stays the same when the
    // unique_ptr is returned.
    auto r = std::make_unique<Running>();
    auto [ctx, cancel] = WithCancel(Background());
    r->cancel = cancel;
    r->thread = std::jthread([r = r.get(), client, ctx = ctx, profile] {
      // The result is stored before done is closed, so whoever has seen done closed may read it.
      r->result = client->Run(ctx, profile);
      r->done.Close();
    });
    return r;
  }

  testutil::DeviceAPITestServer dev;
  std::shared_ptr<FakeIdentities> identities = std::make_shared<FakeIdentities>();
  std::unique_ptr<WebSocketServer> ws;
  // Atomic, like heartbeatStatus, because the API server's handler and the test body both use it.
  std::atomic<int> heartbeats{0};
  std::atomic<int> heartbeatStatus{200};
};

TEST_F(ControlChannelTest, RefusesAClientWithoutAClock) {
  auto sink = std::make_shared<FakeSink>();
  ControlSinks sinks{.events = sink.get(), .states = sink.get(), .failures = sink.get()};
  // Default options leave clock null while every other part is supplied, so the refusal can have
  // no other cause.
  auto c = NewControlClient(dev.NewClient(), identities, sinks, keepCandidates, noNotice, ControlClientOptions{});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "control client clock is required");
}

TEST_F(ControlChannelTest, ConnectsSendsHelloAcknowledgesAnswersAndExchangesEndpoints) {
  dev.ServeSessions();
  auto sink = std::make_shared<FakeEndpointSink>();
  Candidate local{*netip::ParseAddrPort("198.51.100.7:41641"), {std::string(CandidateSourceSTUN)}};
  // Queued before the run starts, so the update is already waiting when the session subscribes and
  // its publication needs no further trigger.
  ASSERT_EQ(sink->local.TrySend(LocalEndpointUpdate{"p1", "room-A", {local}}), chan::ChanStatus::kOk);

  sync::Mutex mu;
  std::string authorization;
  std::vector<std::string> offered;
  std::vector<desktopControlFrame> received;
  std::string helloBytes;
  Serve([&](WebSocketSession& s) {
    {
      // The handshake's header and offered subprotocols are captured before Accept, so they are
      // available even if the upgrade then fails.
      sync::MutexLock lock(mu);
      authorization = s.Header("Authorization").value_or("");
      offered = s.OfferedSubprotocols();
    }
    if (!s.Accept(std::string(desktopControlSubprotocol))) return;
    auto record = [&](std::optional<desktopControlFrame> f) {
      sync::MutexLock lock(mu);
      if (f) received.push_back(*f);
      return f.has_value();
    };
    // Read raw instead of through readFrame, so that the exact bytes of the client's first message
    // can be compared with the marshalled hello.
    auto hello = s.Read();
    if (!hello) return;
    {
      sync::MutexLock lock(mu);
      helloBytes = hello->data;
    }
    sendFrame(s, eventFrame("e1", "room-config-changed"));
    sendFrame(s, serverFrame(desktopControlKindHeartbeat));
    // The acknowledgement, the heartbeat answer and the endpoint publication
    // in whatever order the channel's threads write them.
    for (int i = 0; i < 3; ++i)
      if (!record(readFrame(s))) return;
    desktopControlFrame peer = serverFrame(desktopControlKindPeerEndpointUpdate);
    peer.RoomID = "room-A";
    peer.PeerDeviceID = std::string(kPeerDevice);
    peer.Candidates = {{"203.0.113.9:4000", {desktopControlSourceSTUN, desktopControlSourceLAN}}};
    // Sent after the three client frames have been read. Once the peer update shows up in the
    // sink, the test therefore knows that received is complete. Its room has to be the active one,
    // which the answer to event e1 made room-A.
    sendFrame(s, peer);
    drain(s);
  });

  auto run = Start(NewClient(sink));
  ASSERT_TRUE(sink->WaitFor([&]() REQUIRES(sink->mu) { return !sink->peers.empty(); }));
  ASSERT_TRUE(sink->WaitFor([&]() REQUIRES(sink->mu) { return heartbeats.load() >= 1; }) || heartbeats.load() >= 1);
  const Error result = run->Stop();
  EXPECT_TRUE(Is(result, ErrCanceled)) << result.Message();

  sync::MutexLock lock(mu);
  EXPECT_EQ(authorization, "Bearer token-1");
  EXPECT_EQ(offered, std::vector<std::string>{"quillbrook-control-v1"});
  EXPECT_EQ(helloBytes, encoding::ToString(marshalDesktopControlFrame(desktopControlHelloFrame())));
  ASSERT_EQ(received.size(), 3u);
  // Indexing by kind makes the arrival order irrelevant. With exactly three frames and three kinds
  // checked, a duplicate of one kind would leave another at its default value and fail the
  // comparison.
  std::map<std::uint64_t, desktopControlFrame> byKind;
  for (std::size_t i = 0; i < received.size(); ++i) byKind[received[i].Kind] = received[i];
  EXPECT_EQ(byKind[desktopControlKindAcknowledgement], desktopControlAcknowledgementFrame("e1", "room-A"));
  EXPECT_EQ(byKind[desktopControlKindHeartbeat], desktopControlHeartbeatFrame());
  EXPECT_EQ(byKind[desktopControlKindLocalEndpointUpdate],
            desktopControlLocalEndpointUpdateFrame("room-A", {{"198.51.100.7:41641", {desktopControlSourceSTUN}}}));

  sync::MutexLock sinkLock(sink->mu);
  ASSERT_EQ(sink->peers.size(), 1u);
  EXPECT_EQ(sink->peers[0].RoomID, "room-A");
  EXPECT_EQ(sink->peers[0].PeerDeviceID, kPeerDevice);
  ASSERT_EQ(sink->peers[0].Candidates.size(), 1u);
  EXPECT_EQ(sink->peers[0].Candidates[0].Address, *netip::ParseAddrPort("203.0.113.9:4000"));
  EXPECT_EQ(sink->resyncs, 1);
  EXPECT_EQ(sink->handled, std::vector<std::string>{"e1:room-config-changed"});
  // One clean session gives these three states in this order; SYNC_REQUIRED is absent from the
  // runs below that fail before connecting.
  EXPECT_EQ(sink->states, (std::vector<std::string>{"p1:RECONNECTING", "p1:SYNC_REQUIRED", "p1:DISCONNECTED"}));
  EXPECT_EQ(sink->subscriptions, 1);
  // Stopping the run must give the subscription back exactly once, matching the single subscribe.
  EXPECT_EQ(sink->cancels, 1);
  EXPECT_TRUE(sink->failures.empty());
  EXPECT_GE(heartbeats.load(), 1);
}

TEST_F(ControlChannelTest, ReconnectBackoffDoublesToEightSecondsAndIsNeverReset) {
  auto sink = std::make_shared<FakeSink>();
  auto client = NewClient(sink);
  std::atomic<int> sessions{0};
  // Fails at once, so the only time that passes between two sessions is the back-off.
  client->setSessionOverride([&](const Context&, std::string_view) -> Error {
    sessions.fetch_add(1);
    return Error::New("dial failed");
  });
  auto run = Start(client);
  for (std::size_t n = 1; n <= 6; ++n) {
    ASSERT_TRUE(sink->WaitFor([&]() REQUIRES(sink->mu) { return sink->failures.size() >= n; }));
    // Wait until the client has armed its timer before moving the clock. Advancing earlier would
    // start the delay from the later time, and nothing would then make it expire.
    ASSERT_TRUE(dev.clock.BlockUntilTimers(1));
    dev.clock.Advance(sink->Failures("SESSION_ENDED").back().delay);
  }
  ASSERT_TRUE(sink->WaitFor([&]() REQUIRES(sink->mu) { return sink->failures.size() >= 7; }));
  EXPECT_TRUE(Is(run->Stop(), ErrCanceled));
  std::vector<Duration> waits;
  for (const auto& f : sink->Failures("SESSION_ENDED")) {
    waits.push_back(f.delay);
    EXPECT_EQ(f.err.Message(), "dial failed");
  }
  // Doubling from 500 ms gives 1 s, 2 s, 4 s and 8 s; the next step would be 16 s and is held at 8
  // s.
  EXPECT_EQ(waits, (std::vector<Duration>{500ms, 1s, 2s, 4s, 8s, 8s, 8s}));
  // Six advances start six further sessions after the first. The seventh wait is cut short by
  // Stop, so there is no eighth.
  EXPECT_EQ(sessions.load(), 7);
  sync::MutexLock lock(sink->mu);
  EXPECT_EQ(sink->states.back(), "p1:DISCONNECTED");
}

TEST_F(ControlChannelTest, TerminalOutcomesEndRunWithoutReconnecting) {
  for (const Error& terminal : {ErrControlIncompatible, ErrIdentityRequiresRegistration, ErrIdentityAuthorization}) {
    SCOPED_TRACE(terminal.Message());
    auto sink = std::make_shared<FakeSink>();
    auto client = NewClient(sink);
    // The terminal error arrives wrapped, so Run has to recognise it through the error chain and
    // not by comparing the outer error.
    client->setSessionOverride([&](const Context&, std::string_view) { return Wrap(terminal, "session: %w"); });
    auto run = Start(client);
    ASSERT_TRUE(run->Ended());
    EXPECT_TRUE(Is(run->result, terminal));
    sync::MutexLock lock(sink->mu);
    EXPECT_EQ(sink->states, (std::vector<std::string>{"p1:RECONNECTING", "p1:DISCONNECTED"}));
    // A terminal end is returned from Run and is not also reported as SESSION_ENDED, because no
    // retry delay follows it.
    EXPECT_TRUE(sink->failures.empty());
  }
}

TEST_F(ControlChannelTest, DeviceRevokedOnTokenRequestRevokesTheProfile) {
  // Refuses the very first step of authentication, so the session ends before any websocket
  // connection; no server is set up for one.
  dev.server.Handle(std::string(kDeviceAuthChallengesPath), [](const test::HttpRequest&, test::HttpResponse& res) {
    res.status = 403;
    res.body = R"({"error":{"code":"DEVICE_REVOKED"}})";
  });
  struct Case {
    const char* name;
    bool revokeFails;
  };
  for (const Case& c : {Case{"both succeed", false}, Case{"revoke fails", true}}) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<FakeSink>();
    {
      sync::MutexLock lock(identities->mu);
      // The identities belong to the fixture and last through both cases, whereas the sink is new
      // each time.
      identities->revoked.clear();
    }
    identities->revokeError = c.revokeFails ? Error::New("secret store unavailable") : Error();
    auto run = Start(NewClient(sink));
    if (!c.revokeFails) {
      ASSERT_TRUE(run->Ended());
      EXPECT_TRUE(Is(run->result, ErrIdentityAuthorization)) << run->result.Message();
      sync::MutexLock lock(sink->mu);
      EXPECT_EQ(sink->states, (std::vector<std::string>{"p1:RECONNECTING", "p1:DISCONNECTED"}));
    } else {
      // Not terminal: the channel tries again after the back-off.
      ASSERT_TRUE(sink->WaitFor([&]() REQUIRES(sink->mu) { return !sink->failures.empty(); }));
      EXPECT_TRUE(Is(run->Stop(), ErrCanceled));
      sync::MutexLock lock(sink->mu);
      EXPECT_EQ(sink->failures[0].stage, "SESSION_ENDED");
      EXPECT_NE(sink->failures[0].err.Message().find("secret store unavailable"), std::string::npos);
      // If the failed revocation still matched ErrIdentityAuthorization, Run would end with the
      // profile's local credentials not revoked. It has to look like an ordinary failure so that
      // the attempt is repeated.
      EXPECT_FALSE(Is(sink->failures[0].err, ErrIdentityAuthorization));
    }
    {
      sync::MutexLock lock(sink->mu);
      // The server's error code is passed on as the reason, in the failing case as well.
      EXPECT_EQ(sink->revoked.front(), "DEVICE_REVOKED");
    }
    sync::MutexLock lock(identities->mu);
    EXPECT_EQ(identities->revoked.front(), "p1");
  }
}

TEST_F(ControlChannelTest, RevocationEventsRevokeTheProfileWithoutAcknowledgement) {
  dev.ServeSessions();
  for (const char* type : {"device-revoked", "member-kicked"}) {
    SCOPED_TRACE(type);
    std::atomic<int> extraFrames{0};
    Serve([&](WebSocketSession& s) {
      // readFrame takes the client's hello off the connection here, so that it isn't counted among
      // the extra frames.
      if (!s.Accept(std::string(desktopControlSubprotocol)) || !readFrame(s)) return;
      sendFrame(s, [&] {
        desktopControlFrame f = eventFrame("e9", type);
        f.Reason = "REMOVED_BY_OWNER";
        return f;
      }());
      while (s.Read()) extraFrames.fetch_add(1);
    });
    auto sink = std::make_shared<FakeSink>();
    {
      sync::MutexLock lock(identities->mu);
      identities->revoked.clear();
    }
    auto run = Start(NewClient(sink));
    ASSERT_TRUE(run->Ended());
    EXPECT_TRUE(Is(run->result, ErrIdentityAuthorization)) << run->result.Message();
    // The handler refers to extraFrames by reference, so the server is taken down before the count
    // is read and before the variable goes out of scope.
    ws.reset();
    EXPECT_EQ(extraFrames.load(), 0);
    {
      sync::MutexLock lock(sink->mu);
      EXPECT_EQ(sink->revoked, std::vector<std::string>{"REMOVED_BY_OWNER"});
      // Revocation goes to RevokeIdentity with the frame's reason and bypasses HandleControlEvent.
      EXPECT_TRUE(sink->handled.empty());
    }
    sync::MutexLock lock(identities->mu);
    EXPECT_EQ(identities->revoked, std::vector<std::string>{"p1"});
  }
}

TEST_F(ControlChannelTest, RefusedUpgradeDropsTheTokenAndTheNextSessionAuthenticatesAfresh) {
  dev.ServeSessions();
  sync::Mutex mu;
  std::vector<std::string> bearers;
  Serve([&](WebSocketSession& s) {
    std::string bearer = s.Header("Authorization").value_or("");
    bool first;
    {
      sync::MutexLock lock(mu);
      bearers.push_back(bearer);
      // Decided under the lock together with the push, so exactly one connection sees itself as
      // the first.
      first = bearers.size() == 1;
    }
    if (first) return s.Refuse(401);
    if (s.Accept(std::string(desktopControlSubprotocol))) drain(s);
  });
  auto sink = std::make_shared<FakeSink>();
  auto run = Start(NewClient(sink));
  ASSERT_TRUE(sink->WaitFor([&]() REQUIRES(sink->mu) { return !sink->failures.empty(); }));
  {
    sync::MutexLock lock(sink->mu);
    EXPECT_TRUE(sink->failures[0].err.Message().starts_with("connect control WebSocket: "))
        << sink->failures[0].err.Message();
    EXPECT_TRUE(Is(sink->failures[0].err, websocket::ErrUpgradeRefused));
  }
  ASSERT_TRUE(dev.clock.BlockUntilTimers(1));
  // Exactly the first back-off delay; without it the second session would not start, since the
  // clock stands still.
  dev.clock.Advance(500ms);
  // Reaching this state shows that the second session got past the upgrade; the refused one ended
  // before it.
  ASSERT_TRUE(sink->WaitFor([&]() REQUIRES(sink->mu) {
    return std::find(sink->states.begin(), sink->states.end(), "p1:SYNC_REQUIRED") != sink->states.end();
  }));
  EXPECT_TRUE(Is(run->Stop(), ErrCanceled));
  sync::MutexLock lock(mu);
  // A second token means the refused one was dropped. Had it been kept, token-1 would appear
  // twice.
  EXPECT_EQ(bearers, (std::vector<std::string>{"Bearer token-1", "Bearer token-2"}));
}

TEST_F(ControlChannelTest, FramesThatEndTheSession) {
  dev.ServeSessions();
  // One minor step above the 1.2 that AcceptedMinimumsKeepTheSession shows to be accepted.
  desktopControlFrame tooNew = serverFrame(desktopControlKindHeartbeat);
  tooNew.MinimumProtocolMajor = 1;
  tooNew.MinimumProtocolMinor = 3;
  desktopControlFrame tooOld = serverFrame(desktopControlKindHeartbeat);
  tooOld.MinimumAppVersion = "0.2";
  desktopControlFrame peerBeforeMinor2 = serverFrame(desktopControlKindPeerEndpointUpdate, 1);
  peerBeforeMinor2.RoomID = "room-A";
  peerBeforeMinor2.PeerDeviceID = std::string(kPeerDevice);
  desktopControlFrame peerOtherRoom = peerBeforeMinor2;
  // Raising the minor to 2 removes the version as a reason for refusal, so this case tests more
  // than the one before it.
  peerOtherRoom.ProtocolMinor = 2;
  desktopControlFrame peerBadID = peerOtherRoom;
  peerBadID.PeerDeviceID = "not-a-uuid";

  struct Case {
    const char* name;
    std::optional<desktopControlFrame> frame;  // none: a text message
    std::string message;                       // of the session's end; empty: terminal
  };
  const std::vector<Case> cases = {
      {"hello from server", serverFrame(desktopControlKindHello), "control server sent an invalid frame kind"},
      {"acknowledgement from server", serverFrame(desktopControlKindAcknowledgement),
       "control server sent an invalid frame kind"},
      {"local endpoint from server", serverFrame(desktopControlKindLocalEndpointUpdate),
       "control server sent an invalid frame kind"},
      {"text message", std::nullopt, "control protocol rejects non-binary frames"},
      {"minimum protocol 1.3", tooNew, ""},
      {"minimum app version 0.2", tooOld, ""},
      {"peer update before protocol 1.2", peerBeforeMinor2, "control server sent an invalid peer endpoint update"},
      {"peer update for an inactive room", peerOtherRoom, "control server sent an invalid peer endpoint update"},
      {"peer update with a malformed peer", peerBadID, "control server sent an invalid peer endpoint update"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve([&](WebSocketSession& s) {
      if (!s.Accept(std::string(desktopControlSubprotocol)) || !readFrame(s)) return;
      if (c.frame) sendFrame(s, *c.frame);
      else (void)s.Send("hello", true);
      drain(s);
    });
    auto sink = std::make_shared<FakeEndpointSink>();
    if (std::string_view(c.name).starts_with("peer update for")) {
      sink->onEvent = [](const Context&, const ControlEvent&) -> Result<std::string> { return std::string(""); };
    }
    auto run = Start(NewClient(sink));
    // An empty message marks the incompatible minimums, which end Run by themselves. The other
    // cases are followed by a reconnect, so the test waits for the reported failure and then stops
    // the run.
    if (c.message.empty()) {
      ASSERT_TRUE(run->Ended());
      EXPECT_TRUE(Is(run->result, ErrControlIncompatible)) << run->result.Message();
    } else {
      ASSERT_TRUE(sink->WaitFor([&]() REQUIRES(sink->mu) { return !sink->failures.empty(); }));
      EXPECT_TRUE(Is(run->Stop(), ErrCanceled));
      sync::MutexLock lock(sink->mu);
      EXPECT_EQ(sink->failures[0].err.Message(), c.message);
    }
    // The handler captures this iteration's case by reference, so its server goes before the next
    // one begins.
    ws.reset();
  }
}

TEST_F(ControlChannelTest, AcceptedMinimumsKeepTheSession) {
  dev.ServeSessions();
  sync::Mutex mu;
  std::vector<std::uint64_t> answers;
  Serve([&](WebSocketSession& s) {
    if (!s.Accept(std::string(desktopControlSubprotocol)) || !readFrame(s)) return;
    desktopControlFrame hb = serverFrame(desktopControlKindHeartbeat);
    // Minimums equal to what the client supports, 1.2 and 0.1.0, must pass: the bound is
    // inclusive.
    hb.MinimumProtocolMajor = 1;
    hb.MinimumProtocolMinor = 2;
    hb.MinimumAppVersion = "0.1.0";
    sendFrame(s, hb);
    if (auto answer = readFrame(s)) {
      sync::MutexLock lock(mu);
      answers.push_back(answer->Kind);
    }
    // A frame kind the server may not send, used to end the session on purpose. The error seen
    // below is then the invalid kind and not an incompatibility, which shows that the earlier
    // minimums were accepted.
    sendFrame(s, serverFrame(desktopControlKindHello));
    drain(s);
  });
  auto sink = std::make_shared<FakeSink>();
  auto run = Start(NewClient(sink));
  ASSERT_TRUE(sink->WaitFor([&]() REQUIRES(sink->mu) { return !sink->failures.empty(); }));
  EXPECT_TRUE(Is(run->Stop(), ErrCanceled));
  sync::MutexLock sinkLock(sink->mu);
  EXPECT_EQ(sink->failures[0].err.Message(), "control server sent an invalid frame kind");
  sync::MutexLock lock(mu);
  EXPECT_EQ(answers, std::vector<std::uint64_t>{desktopControlKindHeartbeat});
}

TEST_F(ControlChannelTest, OneOrdinaryEventAtATimeAndRevocationPreemptsIt) {
  dev.ServeSessions();
  auto sink = std::make_shared<FakeSink>();
  sink->onEvent = [](const Context& ctx, const ControlEvent& event) -> Result<std::string> {
    if (event.EventType == "room-config-changed") {
      // Without a cancellation this would block forever, so the test can finish only if the
      // revocation event interrupts the one in hand.
      ctx.Done().Wait();  // held until the revocation cancels it
      return Fail(Cause(ctx));
    }
    // Losing access leaves no active room, hence the empty room in the acknowledgement of e3.
    if (event.EventType == "room-access-revoked") return std::string("");
    return std::string("room-B");
  };
  sync::Mutex mu;
  std::vector<desktopControlFrame> received;
  Serve([&](WebSocketSession& s) {
    if (!s.Accept(std::string(desktopControlSubprotocol)) || !readFrame(s)) return;
    sendFrame(s, eventFrame("e1", "room-config-changed"));
    // e2 is dropped only while another event is in hand, so the script waits until e1 has been
    // recorded by the sink before sending it.
    if (!sink->WaitFor([&]() REQUIRES(sink->mu) { return !sink->handled.empty(); })) return;
    sendFrame(s, eventFrame("e2", "room-config-changed"));  // busy: dropped
    sendFrame(s, eventFrame("e3", "room-access-revoked"));
    auto first = readFrame(s);
    sendFrame(s, eventFrame("", "snapshot-changed"));  // handled, never acknowledged
    // The heartbeat goes out after the event without an ID has reached the sink. The next frame
    // read should then be the heartbeat's answer; an acknowledgement of that event could turn up
    // in its place and fail the comparison.
    if (!sink->WaitFor([&]() REQUIRES(sink->mu) { return sink->handled.size() >= 3; })) return;
    sendFrame(s, serverFrame(desktopControlKindHeartbeat));
    auto second = readFrame(s);
    {
      sync::MutexLock lock(mu);
      // Frames that could not be read are left out, so the size check below fails cleanly instead
      // of an empty optional being dereferenced.
      for (auto* f : {&first, &second})
        if (*f) received.push_back(**f);
    }
    sendFrame(s, serverFrame(desktopControlKindHello));  // ends the session
    drain(s);
  });
  auto run = Start(NewClient(sink));
  ASSERT_TRUE(sink->WaitFor([&]() REQUIRES(sink->mu) { return !sink->failures.empty(); }));
  EXPECT_TRUE(Is(run->Stop(), ErrCanceled));
  sync::MutexLock lock(mu);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], desktopControlAcknowledgementFrame("e3", ""));
  EXPECT_EQ(received[1], desktopControlHeartbeatFrame());
  sync::MutexLock sinkLock(sink->mu);
  // e2 is missing because it was dropped, and e1 is present although its handling was cancelled
  // and it was not acknowledged.
  EXPECT_EQ(sink->handled, (std::vector<std::string>{"e1:room-config-changed", "e3:room-access-revoked",
                                                     ":snapshot-changed"}));
}

TEST_F(ControlChannelTest, RetryableSyncFailuresAllowOneRetryByAnEventThenEndTheSession) {
  dev.ServeSessions();
  auto sink = std::make_shared<FakeSink>();
  sink->onResync = [](const Context&) -> Error { return deviceAPIResponseError{.statusCode = 503}.Err(); };
  // The server's session may outlive the test body's locals by a moment, so
  // it holds what it reads.
  auto flowing = std::make_shared<std::atomic<bool>>(false);
  Serve([sink, flowing](WebSocketSession& s) {
    if (!s.Accept(std::string(desktopControlSubprotocol)) || !readFrame(s)) return;
    // Events keep coming; those before the retry time, or while one is in
    // hand, are ignored.
    for (int n = 0;; ++n) {
      if (*flowing) {
        desktopControlFrame event = eventFrame("e" + std::to_string(n), "room-config-changed");
        // Sends directly instead of through sendFrame, because the result is needed here: a failed
        // send means the client is gone and ends the loop.
        if (!s.Send(encoding::AsText(marshalDesktopControlFrame(event)))) return;
      }
      std::this_thread::sleep_for(2ms);
      if (sink->Count("SESSION_ENDED") > 0) break;
    }
    drain(s);
  });
  auto run = Start(NewClient(sink));
  // The resynchronization at connect has failed once. Events start to flow after this point, so
  // none of them can have influenced the first failure.
  ASSERT_TRUE(sink->WaitFor([&]() REQUIRES(sink->mu) { return sink->CountLocked("SNAPSHOT_RETRY") == 1; }));
  *flowing = true;
  EXPECT_EQ(sink->Failures("SNAPSHOT_RETRY")[0].delay, 1s);
  // Moves the clock to the retry time, after which the next event triggers a second
  // resynchronization. It fails as EVENT_RETRY, and one more second brings the third failure,
  // which ends the session.
  dev.clock.Advance(1s);
  ASSERT_TRUE(sink->WaitFor([&]() REQUIRES(sink->mu) { return sink->CountLocked("EVENT_RETRY") == 1; }));
  dev.clock.Advance(1s);
  ASSERT_TRUE(sink->WaitFor([&]() REQUIRES(sink->mu) { return sink->CountLocked("SESSION_ENDED") == 1; }));
  EXPECT_TRUE(Is(run->Stop(), ErrCanceled));
  sync::MutexLock lock(sink->mu);
  // One attempt at connect and two prompted by events. The clock isn't advanced past the reconnect
  // delay, so no new session adds a fourth.
  EXPECT_EQ(sink->resyncs, 3);
  // While the snapshot is out of date, events merely prompt a resynchronization and are not passed
  // to HandleControlEvent.
  EXPECT_TRUE(sink->handled.empty());
  ASSERT_GE(sink->failures.size(), 3u);
  EXPECT_EQ(sink->failures[0].stage, "SNAPSHOT_RETRY");
  EXPECT_EQ(sink->failures[1].stage, "EVENT_RETRY");
  EXPECT_EQ(sink->failures[2].stage, "SESSION_ENDED");
  EXPECT_EQ(sink->failures[2].err.Message(), "device API returned status 503");
}

TEST_F(ControlChannelTest, ThreeFailedHeartbeatsEndTheSession) {
  dev.ServeSessions();
  heartbeatStatus = 503;
  Serve([&](WebSocketSession& s) {
    if (s.Accept(std::string(desktopControlSubprotocol))) drain(s);
  });
  auto sink = std::make_shared<FakeSink>();
  auto run = Start(NewClient(sink));
  // Two rounds suffice: each failed heartbeat arms a 1 s wait, and the third failure ends the
  // session without another one.
  for (std::size_t n = 1; n <= 2; ++n) {
    ASSERT_TRUE(sink->WaitFor([&]() REQUIRES(sink->mu) { return sink->failures.size() >= n; }));
    ASSERT_TRUE(dev.clock.BlockUntilTimers(1));
    dev.clock.Advance(1s);
  }
  ASSERT_TRUE(sink->WaitFor([&]() REQUIRES(sink->mu) { return sink->CountLocked("SESSION_ENDED") >= 1; }));
  EXPECT_TRUE(Is(run->Stop(), ErrCanceled));
  // The third failure appears as SESSION_ENDED and not as a retry, so three requests leave two
  // entries here.
  ASSERT_EQ(sink->Count("HEARTBEAT_RETRY"), 2u);
  EXPECT_EQ(sink->Failures("HEARTBEAT_RETRY")[0].delay, 1s);
  const Error ended = sink->Failures("SESSION_ENDED")[0].err;
  EXPECT_TRUE(ended.Message().starts_with("record device heartbeat: ")) << ended.Message();
  EXPECT_EQ(heartbeats.load(), 3);
}

TEST(CompareDottedVersion, Table) {
  // The operands are not interchangeable: a malformed part on either side gives -1, so an
  // unreadable version counts as too old.
  struct Case {
    const char* current;
    const char* minimum;
    int want;
  };
  // Parts compare as numbers, so 0.10 is above 0.9, and the first difference decides, so 2 is
  // above 1.9.9. An empty string, a sign and the empty part in "1..2" all count as malformed.
  for (const Case& c : {Case{"0.1.0", "0.1", 0}, Case{"0.10", "0.9", 1}, Case{"0.1.0", "0.2", -1},
                        Case{"1.2.3", "1.2.3", 0}, Case{"2", "1.9.9", 1}, Case{"0.1.x", "0.1", -1},
                        Case{"0.1", "", -1}, Case{"0.1", "-1", -1}, Case{"1..2", "1", -1}}) {
    EXPECT_EQ(compareDottedVersion(c.current, c.minimum), c.want) << c.current << " vs " << c.minimum;
  }
}

}  // namespace
}  // namespace qb::desktop::service
