/*
 * Drives a control session over an in-memory socket pair and checks how public and tunnel port
 * check requests are admitted, answered and cleaned up. The scripted server sends on the test's
 * thread while Run has a thread of its own, so the fakes record calls under a mutex or in atomics.
 * A test points manager_ or handler_ at a fake, calls connect, exchanges frames, and calls finish
 * to join Run and get its error. After the join the counts no longer move, so an exact zero means
 * something.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "base/sync/mutex.h"
#include "gamehost/protocol/control/control_session.h"
#include "gamehost/protocol/control/control_session_test_util.h"
#include "gamehost/protocol/portpreflight/messages.h"
#include "support/control/control_server.h"

namespace qb::gamehost {
namespace {

using namespace sessiontest;
namespace pp = portpreflight;

const std::string kCheck = "01890a5d-ac96-774b-bcce-b302099a8057";
// Parentheses matter here: braces would select the initializer list constructor and give two
// characters instead of 64.
const std::string kDigest(64, 'd');

class PlainProcessor final : public ControlFrameProcessor {
 public:
  Result<OutboundControlFrames> Handle(const Context&, const ControlEnvelope&) override {
    ++handled;
    return OutboundControlFrames{};
  }
  Result<ControlBytes> Heartbeat(const Context&) override { return ControlBytes{}; }
  // Stays 0 when port check frames take their own route past the processor. Atomic because a test
  // reads it while the session is still running.
  std::atomic<int> handled{0};
};

// Only the deadline varies, so a Begin refused in a test is refused for its timing. The check ID,
// digest and port match those in FakeManager::ready, which has to fit the Begin it answers.
pp::Begin testBegin(Time deadline) {
  pp::Begin b;
  b.CheckID = kCheck;
  b.Deadline = deadline;
  b.AdapterRevision = std::string(64, 'a');
  b.BundleDigest = kDigest;
  b.Ports = {{"GAME", "Game", "UDP", 27015, 27015}};
  b.Key = encoding::Bytes(32, 'k');
  b.SourceIPv4s = {"8.8.8.8"};
  return b;
}

pp::TunnelBegin testTunnelBegin(Time deadline) {
  pp::TunnelBegin b;
  b.CheckID = kCheck;
  b.Deadline = deadline;
  b.UDPPort = 41641;
  b.Key = encoding::Bytes(32, 'k');
  b.SourceIPv4s = {"8.8.8.8"};
  return b;
}

// Records what the session hands it. While block is set, Begin waits for
// its context to end, like a check that is still preparing.
class FakeManager final : public PortPreflightManager {
 public:
  // The request is recorded before begun is raised, so a test that sees the count also finds the
  // record.
  pp::Ready Begin(const Context& ctx, const pp::Begin& begin) override {
    {
      sync::MutexLock lock(mu);
      begins.push_back(begin);
      begin_deadline = ctx.Deadline();
    }
    ++begun;
    // Waits with mu released, so Close, End and the test can still take the lock while a Begin
    // hangs. Only the end of the context lets it go on.
    if (block) ctx.Done().Wait();
    ++begin_returned;
    return ready;
  }
  // Echoes the identifiers it was given and reports a failure, so a test can tell that the answer
  // came from here and was passed on unchanged.
  pp::Closed End(const Context& ctx, const pp::End& end) override {
    sync::MutexLock lock(mu);
    ends.push_back(end);
    end_deadline = ctx.Deadline();
    return {end.CheckID, end.BundleDigest, false, false, "PUBLIC_PREFLIGHT_CLEANUP_FAILED"};
  }
  void Close(const Context& ctx) override {
    sync::MutexLock lock(mu);
    close_deadline = ctx.Deadline();
    ++closed;
  }

  sync::Mutex mu;
  std::vector<pp::Begin> begins GUARDED_BY(mu);
  std::vector<pp::End> ends GUARDED_BY(mu);
  std::optional<Time> begin_deadline GUARDED_BY(mu);
  std::optional<Time> end_deadline GUARDED_BY(mu);
  std::optional<Time> close_deadline GUARDED_BY(mu);
  std::atomic<int> begun{0};
  std::atomic<int> begin_returned{0};
  std::atomic<int> closed{0};
  std::atomic<bool> block{false};
  // Not guarded by mu: a test that edits it does so before connect starts the session's thread.
  pp::Ready ready{kCheck, kDigest, true, "", 15000, {{"GAME", "UDP", 27015, true}}, false};
};

// Answers both requests with failures that echo the check ID. A failed check is still an ordinary
// answer to the server and does not end the session.
class FakeTunnelHandler final : public TunnelPortCheckHandler {
 public:
  pp::TunnelReady Begin(const Context&, const pp::TunnelBegin& begin) override {
    sync::MutexLock lock(mu);
    begins.push_back(begin);
    return {begin.CheckID, false, "BIND_FAILED", true, 0};
  }
  void Close(const Context&) override { ++closed; }
  pp::TunnelClosed End(const Context& ctx, const pp::TunnelEnd& end) override {
    sync::MutexLock lock(mu);
    end_deadline = ctx.Deadline();
    return {end.CheckID, true, false, "CLEANUP_FAILED"};
  }

  sync::Mutex mu;
  std::vector<pp::TunnelBegin> begins GUARDED_BY(mu);
  std::optional<Time> end_deadline GUARDED_BY(mu);
  std::atomic<int> closed{0};
};

// One session over the scripted server, whose frames are stamped with
// server_now while the node's clock reads kT0.
class PortCheckSessionTest : public ::testing::Test {
 protected:
  // Closing the socket makes Run return, so the join in finish can complete. The join has to come
  // before the members go, as destroying a joinable std::thread terminates the program. node_ is
  // null if the test never connected.
  ~PortCheckSessionTest() override {
    if (node_) (void)node_->Close();
    (void)finish();
  }

  // Can be called again within a test, but only after finish: assigning to runner_ while it is
  // still joinable would terminate the program. manager_ and handler_ are read here, so setting
  // them later has no effect on the session.
  void connect(WelcomeOptions welcome, Time server_now = kT0) {
    auto [node, server] = test::NewMemoryControlSocketPair();
    node_ = node;
    server_.emplace(server, ScriptedControlServer::Options{.HostID = "host-a", .Now = server_now});
    ControlSessionConfig config = test::TestSessionConfig(kT0, &clock_);
    config.PublicPortPreflight = manager_;
    config.TunnelPortCheck = handler_;
    auto session = NewControlSession(node_.get(), &processor_, config);
    ASSERT_TRUE(session) << session.error().Message();
    session_ = std::move(*session);
    // ended_ is written on this thread without a lock; finish reads it only after the join.
    runner_ = std::thread([this] { ended_ = session_->Run(Background()); });
    ASSERT_TRUE(server_->Expect(ControlFrameNodeHello));
    ASSERT_FALSE(server_->Welcome(welcome));
  }

  // Blocks until Run returns, so something must already have given the session a reason to end. A
  // second call skips the join and returns the same error.
  Error finish() {
    if (runner_.joinable()) runner_.join();
    return ended_;
  }

  // Takes the next frame whatever its kind, so the caller checks Kind itself. If none arrives, the
  // empty envelope lets the test go on and fail its comparisons.
  ControlEnvelope answer(ControlFrameKind kind, ControlBytes payload) {
    EXPECT_FALSE(server_->Send(kind, std::move(payload)));
    auto reply = server_->Next();
    EXPECT_TRUE(reply) << reply.error().Message();
    return reply ? *reply : ControlEnvelope{};
  }

  // No test here advances it, so deadlines set from the node's clock can be compared exactly, as
  // with kT0 + 3s.
  ManualClock clock_{kT0};
  // Declared before the session, so they outlive a Run the fixture joins.
  FakeManager manager;
  FakeTunnelHandler handler;
  PlainProcessor processor_;
  // The names differ by one underscore: manager and handler are the fakes, manager_ and handler_
  // are what the session is given. Null means that the node does not offer that check.
  PortPreflightManager* manager_ = nullptr;
  TunnelPortCheckHandler* handler_ = nullptr;
  std::shared_ptr<test::MemoryControlSocket> node_;
  std::optional<ScriptedControlServer> server_;
  std::unique_ptr<ControlSession> session_;
  std::thread runner_;
  Error ended_;
};

// The time left must be above zero and at most 15 s, and the skew at most 300 s either way, with
// both limits included. One nanosecond past an upper limit is refused.
TEST(PortCheckWindowTest, DeadlineAndSkewBounds) {
  const struct {
    Duration remaining;
    Duration skew;  // send time minus the node's clock
    bool accepted;
  } cases[] = {
      {0s, 0s, false},     {1ms, 0s, true},          {15s, 0s, true},      {15s + 1ns, 0s, false},
      {-1s, 0s, false},    {10s, 300s, true},        {10s, 301s, false},   {10s, -300s, true},
      {10s, -301s, false}, {10s, 300s + 1ns, false},
  };
  for (const auto& tc : cases) {
    // The deadline is built on the sending time, so the skew can change without the time left.
    // With 10 s left and a skew of -300 s the deadline is kT0 - 290 s, already past on the node's
    // clock, yet accepted.
    const Time sent = kT0 + tc.skew;
    EXPECT_EQ(portCheckWindow(sent + tc.remaining, sent, kT0), tc.accepted)
        << tc.remaining.count() << " " << tc.skew.count();
  }
}

TEST_F(PortCheckSessionTest, PublicBeginAndEndReachTheManagerAndAreAnswered) {
  manager_ = &manager;
  // The server's clock runs 2 s behind the node's: the offset moves the
  // deadline into node time.
  connect({.EnabledCapabilities = {"PUBLIC_PORT_PREFLIGHT_V1"}}, kT0 - 2s);
  auto ready = answer(ControlFramePublicPortPreflightBegin, *pp::MarshalBegin(testBegin(kT0 + 8s)));
  EXPECT_EQ(ready.Kind, ControlFramePublicPortPreflightReady);
  EXPECT_EQ(ready.Payload, *pp::MarshalReady(manager.ready));
  {
    // The lock must be released before the End below is sent: the fake's End takes it too, and
    // answer would wait for a reply that could not come.
    sync::MutexLock lock(manager.mu);
    ASSERT_EQ(manager.begins.size(), 1u);
    // Sent at kT0 - 2 s with a deadline of kT0 + 8 s, the request has 10 s left, counted again
    // from the node's kT0.
    EXPECT_EQ(manager.begins[0].Deadline, kT0 + 10s);
    EXPECT_EQ(manager.begins[0].Key, encoding::Bytes(32, 'k'));
    EXPECT_FALSE(manager.begin_deadline);  // the worker's context: it ends with the connection
  }

  // An End for a check the manager does not know gets its failure answer.
  const std::string other = "01890a5d-ac96-774b-bcce-b302099a8058";
  auto closed = answer(ControlFramePublicPortPreflightEnd, *pp::MarshalEnd({other, kDigest, "FINISHED"}));
  EXPECT_EQ(closed.Kind, ControlFramePublicPortPreflightClosed);
  EXPECT_EQ(closed.Payload, *pp::MarshalClosed({other, kDigest, false, false, "PUBLIC_PREFLIGHT_CLEANUP_FAILED"}));
  {
    sync::MutexLock lock(manager.mu);
    // Unlike Begin, End runs under a limit of its own: 3 s from the node's clock.
    EXPECT_EQ(manager.end_deadline, kT0 + 3s);
  }
  EXPECT_EQ(processor_.handled.load(), 0);

  (void)node_->Close();
  (void)finish();
  // Close ran on the worker, with its own 3 s, before Run returned.
  EXPECT_EQ(manager.closed.load(), 1);
  sync::MutexLock lock(manager.mu);
  EXPECT_EQ(manager.close_deadline, kT0 + 3s);
}

TEST_F(PortCheckSessionTest, TunnelBeginAndEndReachTheHandlerAndAreAnswered) {
  handler_ = &handler;
  connect({.Minor = 30, .EnabledCapabilities = {"TUNNEL_PORT_CHECK_V1"}});
  auto ready = answer(ControlFrameTunnelPortCheckBegin, *pp::MarshalTunnelBegin(testTunnelBegin(kT0 + 15s)));
  EXPECT_EQ(ready.Kind, ControlFrameTunnelPortCheckReady);
  EXPECT_EQ(ready.Payload, *pp::MarshalTunnelReady({kCheck, false, "BIND_FAILED", true, 0}));
  {
    sync::MutexLock lock(handler.mu);
    ASSERT_EQ(handler.begins.size(), 1u);
    // 15 s is the longest time allowed, and with equal clocks the deadline arrives unchanged.
    EXPECT_EQ(handler.begins[0].Deadline, kT0 + 15s);
  }
  auto closed = answer(ControlFrameTunnelPortCheckEnd, *pp::MarshalTunnelEnd({kCheck, "ABORTED"}));
  EXPECT_EQ(closed.Kind, ControlFrameTunnelPortCheckClosed);
  EXPECT_EQ(closed.Payload, *pp::MarshalTunnelClosed({kCheck, true, false, "CLEANUP_FAILED"}));
  {
    sync::MutexLock lock(handler.mu);
    EXPECT_EQ(handler.end_deadline, kT0 + 3s);
  }
  (void)node_->Close();
  (void)finish();
  EXPECT_EQ(handler.closed.load(), 1);
}

// Each case leaves one check without its object or its capability while the other check has both,
// so a running worker for the wrong check must not take the request. All four kinds carry the same
// payload.
TEST_F(PortCheckSessionTest, RequestsWithoutARunningWorkerAreInvalid) {
  const struct {
    const char* name;
    bool manager;
    bool handler;
    std::vector<std::string> capabilities;
    ControlFrameKind kind;
  } cases[] = {
      {"public granted without a manager", false, true, {"PUBLIC_PORT_PREFLIGHT_V1", "TUNNEL_PORT_CHECK_V1"},
       ControlFramePublicPortPreflightBegin},
      {"manager without the capability", true, true, {"TUNNEL_PORT_CHECK_V1"}, ControlFramePublicPortPreflightEnd},
      {"tunnel granted without a handler", true, false, {"PUBLIC_PORT_PREFLIGHT_V1", "TUNNEL_PORT_CHECK_V1"},
       ControlFrameTunnelPortCheckBegin},
      {"handler without the capability", true, true, {"PUBLIC_PORT_PREFLIGHT_V1"}, ControlFrameTunnelPortCheckEnd},
  };
  for (const auto& tc : cases) {
    manager_ = tc.manager ? &manager : nullptr;
    handler_ = tc.handler ? &handler : nullptr;
    connect({.EnabledCapabilities = tc.capabilities});
    ASSERT_FALSE(server_->Send(tc.kind, *pp::MarshalTunnelEnd({kCheck, "FINISHED"})));
    // The error is that of a bad frame: the welcome alone did not end the session, the request
    // did.
    EXPECT_TRUE(Is(finish(), ErrInvalidControlFrame)) << tc.name;
  }
  {
    sync::MutexLock lock(manager.mu);
    // Neither number can be negative, so a sum of 0 proves both are 0.
    EXPECT_EQ(manager.begun.load() + static_cast<int>(manager.ends.size()), 0);
  }
  sync::MutexLock lock(handler.mu);
  EXPECT_TRUE(handler.begins.empty());
}

TEST_F(PortCheckSessionTest, RefusedRequestsEndTheSessionWithoutReachingTheManager) {
  manager_ = &manager;
  // The skewed cases keep 10 s between sending time and deadline, for example kT0 + 301 s and kT0
  // + 311 s, so the skew alone can refuse them.
  const struct {
    const char* name;
    ControlFrameKind kind;
    ControlBytes payload;
    Time server_now;
  } cases[] = {
      {"deadline at the send time", ControlFramePublicPortPreflightBegin, *pp::MarshalBegin(testBegin(kT0)), kT0},
      {"deadline 16 s ahead", ControlFramePublicPortPreflightBegin, *pp::MarshalBegin(testBegin(kT0 + 16s)), kT0},
      {"sent 301 s ahead of the node", ControlFramePublicPortPreflightBegin,
       *pp::MarshalBegin(testBegin(kT0 + 311s)), kT0 + 301s},
      {"sent 301 s behind the node", ControlFramePublicPortPreflightBegin, *pp::MarshalBegin(testBegin(kT0 - 291s)),
       kT0 - 301s},
      {"Begin that does not decode", ControlFramePublicPortPreflightBegin, {0x08, 0x01}, kT0},
      {"End that does not decode", ControlFramePublicPortPreflightEnd, {0x0a, 0x01, 'x'}, kT0},
  };
  for (const auto& tc : cases) {
    connect({.EnabledCapabilities = {"PUBLIC_PORT_PREFLIGHT_V1"}}, tc.server_now);
    ASSERT_FALSE(server_->Send(tc.kind, tc.payload));
    EXPECT_TRUE(Is(finish(), ErrInvalidControlFrame)) << tc.name;
  }
  EXPECT_EQ(manager.begun.load(), 0);
  {
    sync::MutexLock lock(manager.mu);
    EXPECT_TRUE(manager.ends.empty());
  }
  // The fake is shared by all six sessions, so this is one Close for each, even though no check
  // ever began.
  EXPECT_EQ(manager.closed.load(), static_cast<int>(std::size(cases)));

  // 300 s ahead is still within the window.
  connect({.EnabledCapabilities = {"PUBLIC_PORT_PREFLIGHT_V1"}}, kT0 + 300s);
  auto ready = answer(ControlFramePublicPortPreflightBegin, *pp::MarshalBegin(testBegin(kT0 + 310s)));
  EXPECT_EQ(ready.Kind, ControlFramePublicPortPreflightReady);
}

// The session ends with the codec's own error instead of ErrInvalidControlFrame, and the clean-up
// still runs once.
TEST_F(PortCheckSessionTest, AnAnswerThatCannotBeEncodedEndsTheSession) {
  manager.ready.Ports.clear();  // a Ready needs one port per port of the Begin
  manager_ = &manager;
  connect({.EnabledCapabilities = {"PUBLIC_PORT_PREFLIGHT_V1"}});
  ASSERT_FALSE(server_->Send(ControlFramePublicPortPreflightBegin, *pp::MarshalBegin(testBegin(kT0 + 5s))));
  EXPECT_TRUE(Is(finish(), pp::ErrWire));
  EXPECT_EQ(manager.closed.load(), 1);
}

TEST_F(PortCheckSessionTest, AFourthBeginWhileTheManagerIsBusyFencesAndStopJoinsTheWorker) {
  manager.block = true;
  manager_ = &manager;
  connect({.EnabledCapabilities = {"PUBLIC_PORT_PREFLIGHT_V1"}});
  ASSERT_FALSE(server_->Send(ControlFramePublicPortPreflightBegin, *pp::MarshalBegin(testBegin(kT0 + 5s))));
  // Waits up to 60 s (12000 times 5 ms) for the worker to take the first request. Were it still
  // queued, the queue would fill one request early and the counts below would differ.
  for (int i = 0; i < 12000 && manager.begun.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(manager.begun.load(), 1);
  // The second and third wait in the queue; the fourth finds it full.
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(server_->Send(ControlFramePublicPortPreflightBegin, *pp::MarshalBegin(testBegin(kT0 + 5s))));
  }
  // The loop must not wait for room in the queue: the blocked Begin returns only when its context
  // ends, so a waiting loop would never let Run return.
  EXPECT_TRUE(Is(finish(), ErrControlFenced));
  // The busy Begin saw its context end and returned, the clean-up ran, and
  // the two queued requests never reached the manager: all before Run
  // returned.
  EXPECT_EQ(manager.begin_returned.load(), 1);
  EXPECT_EQ(manager.begun.load(), 1);
  EXPECT_EQ(manager.closed.load(), 1);
}

}  // namespace
}  // namespace qb::gamehost
