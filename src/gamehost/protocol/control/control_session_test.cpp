/*
 * Runs a control session over an in-memory connection, with a scripted server at one end and a
 * fake processor behind the other, and checks which frames go out, what the processor was asked
 * and which error ends the run. Most tests take the same path: start, read the node's Hello, send
 * a Welcome, exchange frames, then end the session and look at what its threads recorded. Each
 * direction numbers its own frames from 1, the Hello on the node's side and the Welcome on the
 * server's, and the expected sequences follow from that. Protocol time is a manual clock that
 * moves when a test advances it.
 */
#include "base/sync/mutex.h"
#include "gamehost/protocol/control/control_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "base/wire/wire.h"
#include "gamehost/protocol/control/control_session_test_util.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "support/control/control_server.h"
#include "support/protoc_raw.h"

namespace qb::gamehost {
namespace {

using namespace sessiontest;

// A signer that appends field 8 with the frame's sequence, so a test sees
// that the signer got the envelope as sent.
ControlSigner markSigner() {
  // Works on a copy, as the payload is a read-only view. Field 8 goes at the end whatever fields
  // come before it: a payload of {1: 5} in the envelope with sequence 2 becomes "1: 5, 8: 2".
  return [](const ControlEnvelope& e, ByteView payload) -> Result<ControlBytes> {
    ControlBytes out(payload.begin(), payload.end());
    appendControlVarint(out, 8, e.Sequence);
    return out;
  };
}

// The heartbeat signer is part of the base because a session without one is refused. Tests that
// need another provider or signer add it to their own copy, or to config_ before they start the
// session.
ControlSessionConfig baseConfig(const Clock* clock) {
  ControlSessionConfig c = test::TestSessionConfig(kT0, clock);
  c.SignHeartbeat = markSigner();
  // Tests jump the manual clock by whole heartbeat spans; a write or read
  // that happens to be under way must not see its own deadline pass.
  c.ReadTimeout = c.WriteTimeout = 24h;
  return c;
}

// A processor with every optional ability; each records what it was asked.
class FakeProcessor final : public ControlFrameProcessor,
                            public controlWelcomeObserver,
                            public controlPendingDeletionReconciler,
                            public controlActualReconciler,
                            public controlCommandBatchPreacceptor,
                            public controlCancelPreflight,
                            public controlFramePoller {
 public:
  // One object fills all six roles, so the returned pointers are good for as long as the processor
  // lives. The empty value offers none of them.
  ControlProcessorRoles Roles() override {
    if (!offerRoles) return {};
    return {.Welcome = this,
            .PendingDeletions = this,
            .ActualBeforeReport = this,
            .Preacceptor = this,
            .CancelPreflight = this,
            .Poller = this};
  }
  // False: the abilities are there but not offered, so none may be used.
  bool offerRoles = true;
  // The kind is recorded before the hook runs, so a frame counts as handled even when the hook
  // fails or is still blocked. The lock is released first, so a hook may wait for the test without
  // holding mu.
  Result<OutboundControlFrames> Handle(const Context&, const ControlEnvelope& e) override {
    {
      sync::MutexLock lock(mu);
      handled.push_back(e.Kind);
    }
    if (onHandle) return onHandle(e);
    return OutboundControlFrames{};
  }
  // Fails until a test fills the heartbeat field, so a test that moves the clock as far as a
  // heartbeat has to set it first.
  Result<ControlBytes> Heartbeat(const Context&) override {
    if (heartbeat.empty()) return Fail(Error::New("no heartbeat"));
    return heartbeat;
  }
  Error ObserveControlWelcome(const ServerControlWelcome& w, Time) override {
    welcomes.push_back(w);
    return {};
  }
  Error ReconcilePendingDeletionActual(const Context&, std::string_view) override {
    ++reconciled;
    return {};
  }
  void ReconcileActualBeforeReport(const Context&, std::string_view host) override {
    actualReconciled.emplace_back(host);
  }
  // Records the ID when execution begins, so the order in executed is the order of starting, not
  // of finishing.
  Result<OutboundControlFrames> ExecuteAcceptedCommand(const Context& ctx, const Command& c) override {
    {
      sync::MutexLock lock(mu);
      executed.push_back(c.ID);
    }
    if (onExecute) return onExecute(ctx, c);
    return OutboundControlFrames{};
  }
  Result<std::vector<Command>> PendingAcceptedCommands(const Context&, std::string_view) override {
    return pending;
  }
  // The receipt echoes the batch's payload, which lets a test tell it from a receipt made by
  // onBatch. The stored ID carries the envelope's sequence: a batch with sequence 3 gives
  // "stored-3", and the same ID turns up in batches once the stored set is handed to
  // HandlePreacceptedBatch.
  Result<PreacceptedCommandBatch> PreacceptCommandBatch(const Context&, const ControlEnvelope& e) override {
    ++preaccepted;
    PreacceptedCommandBatch batch;
    batch.Receipts.push_back({.Kind = ControlFrameCommandReceipt, .Payload = e.Payload});
    batch.StoredCommandIDs.insert("stored-" + std::to_string(e.Sequence));
    return batch;
  }
  Result<OutboundControlFrames> HandlePreacceptedBatch(const Context& ctx, const ControlEnvelope& e,
                                                       const std::set<std::string>& stored) override {
    {
      sync::MutexLock lock(mu);
      // Reads the first ID without a check, so the set must not be empty; PreacceptCommandBatch
      // above puts one ID in each batch it returns.
      batches.push_back(*stored.begin());
    }
    if (onBatch) return onBatch(ctx, e);
    return OutboundControlFrames{};
  }
  // Notes the sequence of whatever frame it is shown, not just of command batches. The answer
  // false means the frame was not intercepted and goes on along its normal path.
  bool InterceptStorageRootCancelBatch(const Context&, const ControlEnvelope& e) override {
    sync::MutexLock lock(mu);
    intercepted.push_back(e.Sequence);
    return false;
  }
  // Returns no frames, so polling adds nothing to the wire that a test would have to expect.
  Result<OutboundControlFrames> PollControlFrames(const Context&) override {
    ++polls;
    return OutboundControlFrames{};
  }
  bool ClaimCommandResult(const Context&, std::string_view) override { return true; }

  // Covers the records that several of the session's threads may touch. Tests take it even after
  // the session has ended, since the guarded fields may not be read without it.
  sync::Mutex mu;
  std::vector<ControlFrameKind> handled;
  std::vector<std::string> executed GUARDED_BY(mu);
  std::vector<std::string> batches GUARDED_BY(mu);
  std::vector<std::uint64_t> intercepted GUARDED_BY(mu);
  std::vector<ServerControlWelcome> welcomes;
  std::vector<Command> pending;
  ControlBytes heartbeat;
  int reconciled = 0;
  std::vector<std::string> actualReconciled;
  std::atomic<int> preaccepted{0};
  std::atomic<int> polls{0};
  // The hooks are called without a lock, so a test sets them before it starts the session.
  std::function<Result<OutboundControlFrames>(const ControlEnvelope&)> onHandle;
  std::function<Result<OutboundControlFrames>(const Context&, const Command&)> onExecute;
  std::function<Result<OutboundControlFrames>(const Context&, const ControlEnvelope&)> onBatch;
};

// Only the two required operations.
class PlainProcessor final : public ControlFrameProcessor {
 public:
  Result<OutboundControlFrames> Handle(const Context&, const ControlEnvelope& e) override {
    handled.push_back(e.Kind);
    return OutboundControlFrames{};
  }
  Result<ControlBytes> Heartbeat(const Context&) override { return ControlBytes{}; }
  // Has no lock; the test that reads it does so after the session has ended.
  std::vector<ControlFrameKind> handled;
};

// Encodes the fields in the order given, without sorting, so a test can place a field in the
// middle of a message and see what is left around it.
ControlBytes varints(std::initializer_list<std::pair<std::uint32_t, std::uint64_t>> fields) {
  ControlBytes out;
  for (auto [n, v] : fields) appendControlVarint(out, n, v);
  return out;
}

class ControlSessionTest : public sessiontest::SessionFixture {
 protected:
  // clock_ belongs to the base class, so it already exists when its address is taken here.
  ControlSessionTest() { config_ = baseConfig(&clock_); }
  // A test that has ended its session itself comes through finish() again here, so finish() has to
  // allow repeated calls. The result is dropped because such a test has already checked it.
  ~ControlSessionTest() override { (void)finish(); }

  // The connection drops; the session ends.
  void hangUp() {
    (void)node_socket_->Close();
    (void)finish();
  }

  // Passes on ctx_ as it is at this moment; a test that wants to cancel the session must assign
  // its own context before it calls start() or connect().
  void start(ControlFrameProcessor* processor) { SessionFixture::start(processor, ctx_); }

  // Hello, then the welcome.
  void connect(ControlFrameProcessor* processor, WelcomeOptions welcome = {}) {
    // A failing ASSERT leaves this helper and not the test that called it, so the test carries on
    // with a session that was not welcomed and reports further failures.
    start(processor);
    auto hello = server_->Expect(ControlFrameNodeHello);
    ASSERT_TRUE(hello) << hello.error().Message();
    // An Error is true when it holds a failure, so ASSERT_FALSE on a send means that it worked. A
    // Result is the other way round: true when it holds a value.
    ASSERT_FALSE(server_->Welcome(welcome));
  }

  // The server sends a frame, the node answers; returns the answer.
  ControlEnvelope roundTrip(ControlFrameKind kind, ControlBytes payload = {}) {
    // EXPECT rather than ASSERT, as ASSERT can't be used in a function that returns a value.
    EXPECT_FALSE(server_->Send(kind, std::move(payload)));
    // Takes whichever frame comes next, so this fits only where the node has nothing else to send.
    // On failure the caller gets an empty envelope, and its own comparisons then fail without
    // touching a missing value.
    auto reply = server_->Next();
    EXPECT_TRUE(reply) << reply.error().Message();
    return reply ? *reply : ControlEnvelope{};
  }

  Context ctx_ = Background();
};

TEST(ControlSessionConfigTest, RefusesBadConfigurations) {
  ManualClock clock;
  auto [node, server] = test::NewMemoryControlSocketPair();
  PlainProcessor processor;
  struct Case {
    const char* name;
    // The lambdas in the table capture nothing, so they convert to plain function pointers.
    void (*edit)(ControlSessionConfig&) = nullptr;
  };
  // Every entry spoils one thing in a configuration that is otherwise accepted, so the refusal can
  // be put down to that rule. NodeID and HostID have to match, which is why the identifier case
  // changes both: with "-host" in just one of them the mismatch alone would be enough to refuse
  // it.
  const Case cases[] = {
      {"node differs in one character", [](auto& c) { c.NodeID = "host-b"; }},
      {"epoch zero", [](auto& c) { c.CredentialEpoch = 0; }},
      {"host not an identifier", [](auto& c) { c.HostID = c.NodeID = "-host"; }},
      {"no heartbeat signer", [](auto& c) { c.SignHeartbeat = nullptr; }},
      {"no clock", [](auto& c) { c.Clock = nullptr; }},
      {"actual without signer", [](auto& c) { c.ActualSnapshot = [](const Context&, std::uint32_t) {
                                               // The provider itself is fine. The handshake test
                                               // sets one together with SignActual and gets a
                                               // session; what this case lacks is the signer.
                                               return Result<ControlBytes>(ControlBytes{1});
                                             }; }},
      {"inventory signer alone", [](auto& c) { c.SignInventory = markSigner(); }},
      {"population signer alone", [](auto& c) { c.SignPopulation = markSigner(); }},
      {"mod management without its replay", [](auto& c) { c.Hello.Capabilities = {"MOD_MANAGEMENT_V1"}; }},
  };
  for (const auto& tc : cases) {
    auto config = baseConfig(&clock);
    tc.edit(config);
    auto session = NewControlSession(node.get(), &processor, config);
    ASSERT_FALSE(session) << tc.name;
    EXPECT_TRUE(Is(session.error(), ErrControlFenced)) << tc.name;
  }
  // A null socket or processor is refused as well; which error comes back is left open here.
  EXPECT_FALSE(NewControlSession(nullptr, &processor, baseConfig(&clock)));
  EXPECT_FALSE(NewControlSession(node.get(), nullptr, baseConfig(&clock)));

  // Neither provider nor signer is fine; defaults fill non-positive values.
  auto config = baseConfig(&clock);
  // One negative value and two zeros, so both kinds of non-positive value meet the defaults.
  config.ReadTimeout = -1s;
  config.WriteTimeout = 0s;
  config.HeartbeatEvery = 0s;
  auto session = NewControlSession(node.get(), &processor, config);
  ASSERT_TRUE(session);
  // config() gives the values in effect, not the ones passed in: -1s has become 90s.
  EXPECT_EQ((*session)->config().ReadTimeout, 90s);
  EXPECT_EQ((*session)->config().WriteTimeout, 5s);
  EXPECT_EQ((*session)->config().HeartbeatEvery, 30s);
  // Positive values are kept even when they lie below the default, as 7s does against 90s, so a
  // default is not a lower limit.
  config.ReadTimeout = 7s;
  config.WriteTimeout = 3s;
  config.HeartbeatEvery = 12s;
  session = NewControlSession(node.get(), &processor, config);
  ASSERT_TRUE(session);
  EXPECT_EQ((*session)->config().ReadTimeout, 7s);
  EXPECT_EQ((*session)->config().WriteTimeout, 3s);
  EXPECT_EQ((*session)->config().HeartbeatEvery, 12s);
}

TEST_F(ControlSessionTest, HandshakeNumbersTheHelloAndTheFirstFrameAfterTheWelcome) {
  FakeProcessor processor;
  // What the actual snapshot says is what the processor made true first.
  std::vector<std::size_t> reconciledBeforeSnapshot;
  config_.ActualSnapshot = [&](const Context&, std::uint32_t) {
    // Notes the count at the moment of the call. Looking at actualReconciled afterwards could not
    // tell whether the reconciliation or the snapshot came first.
    reconciledBeforeSnapshot.push_back(processor.actualReconciled.size());
    return Result<ControlBytes>(varints({{1, 5}}));
  };
  config_.SignActual = markSigner();
  start(&processor);
  auto hello = server_->Expect(ControlFrameNodeHello);
  ASSERT_TRUE(hello) << hello.error().Message() << " / " << finish().Message();
  // Nothing has arrived yet, so the Hello acknowledges 0, and its connection ID is empty because
  // the server names the connection in the Welcome.
  EXPECT_EQ(hello->Sequence, 1u);
  EXPECT_EQ(hello->CumulativeACK, 0u);
  EXPECT_EQ(hello->ConnectionID, "");
  EXPECT_EQ(hello->ProtocolMinor, 31u);
  EXPECT_EQ(hello->CredentialEpoch, 1u);
  ASSERT_FALSE(server_->Welcome({}));

  // The actual state goes out first, signed with the envelope it travels in.
  auto actual = server_->Expect(ControlFrameActualStateSnapshot);
  ASSERT_TRUE(actual) << actual.error().Message();
  // The Hello was 1, so this is 2, and the acknowledgement of 1 covers the Welcome.
  EXPECT_EQ(actual->Sequence, 2u);
  EXPECT_EQ(actual->CumulativeACK, 1u);
  EXPECT_EQ(actual->ConnectionID, "conn-1");
  // Field 1 comes from the provider and field 8 from the signer. That field 8 holds 2 shows that
  // the sequence was settled before the payload was signed.
  EXPECT_EQ(test::ProtocDecodeRaw(actual->Payload), "1: 5\n8: 2\n");
  ASSERT_EQ(processor.welcomes.size(), 1u);
  EXPECT_EQ(processor.reconciled, 1);
  EXPECT_EQ(processor.actualReconciled, std::vector<std::string>{config_.HostID});
  ASSERT_FALSE(reconciledBeforeSnapshot.empty());
  // A count of 1 at the first snapshot call means the processor had reconciled once before the
  // state was read.
  EXPECT_EQ(reconciledBeforeSnapshot.front(), 1u);

  // Unchanged, it is not sent again: an acknowledgement-only frame answers.
  auto ack = roundTrip(ControlFrameCumulativeAcknowledgement, varints({{1, 2}, {3, 1}}));
  EXPECT_EQ(ack.Kind, ControlFrameCumulativeAcknowledgement);
  // Counts the node's frames: Hello 1, snapshot 2, this one 3. The payload below counts the other
  // direction, where the Welcome was 1 and the frame just sent was 2. Its field 3 is the manual
  // clock in Unix milliseconds, still kT0 as no test step has moved it.
  EXPECT_EQ(ack.Sequence, 3u);
  // The node's own acknowledgement names the server frame's sequence.
  EXPECT_EQ(test::ProtocDecodeRaw(ack.Payload), "1: 2\n3: " + std::to_string(UnixMilli(kT0)) + "\n");

  (void)node_socket_->Close();
  // A connection that closes under the session is reported as an error, not as a normal end.
  EXPECT_TRUE(finish());
}

TEST_F(ControlSessionTest, AbilitiesAreUsedOnlyWhenTheProcessorOffersThem) {
  FakeProcessor processor;
  processor.offerRoles = false;
  start(&processor);
  ASSERT_TRUE(server_->Expect(ControlFrameNodeHello));
  ASSERT_FALSE(server_->Welcome({}));
  // No ActualSnapshot is configured here, so the node sends nothing of its own after the Welcome
  // and the next frame is the answer to this one.
  auto ack = roundTrip(ControlFrameCumulativeAcknowledgement, varints({{1, 2}, {3, 1}}));
  EXPECT_EQ(ack.Kind, ControlFrameCumulativeAcknowledgement);
  // Implementing an interface is not offering it: nothing was found by
  // looking at the processor's type.
  EXPECT_TRUE(processor.welcomes.empty());
  EXPECT_EQ(processor.reconciled, 0);
  EXPECT_TRUE(processor.actualReconciled.empty());
  (void)node_socket_->Close();
  EXPECT_TRUE(finish());
}

TEST_F(ControlSessionTest, WelcomeRulesFenceTheSession) {
  struct Case {
    const char* name;
    // edit changes the options from which the Welcome is built; frame changes the finished
    // envelope, for what a case has to alter after that. A case sets one and leaves the other
    // null.
    void (*edit)(WelcomeOptions&) = nullptr;
    void (*frame)(ControlEnvelope&) = nullptr;
  };
  // The node offers 1.31, so a minor of 32 and a minimum of 1.40 both lie above it. The minimum
  // 2.0 has a smaller minor than 31, so it is refused only if the major version is compared first.
  const Case cases[] = {
      {"sequence 2", [](auto& w) { w.Sequence = 2; }, nullptr},
      {"acknowledgement 0", [](auto& w) { w.CumulativeACK = 0; }, nullptr},
      {"minor above the offer", [](auto& w) { w.Minor = 32; }, nullptr},
      {"minimum 1.40", [](auto& w) { w.MinimumControlProtocol = {1, 40}; }, nullptr},
      {"minimum 2.0", [](auto& w) { w.MinimumControlProtocol = {2, 0}; }, nullptr},
      {"other epoch in the welcome", [](auto& w) { w.CredentialEpoch = 2; }, nullptr},
      {"not a welcome", nullptr, [](auto& e) { e.Kind = ControlFrameCumulativeAcknowledgement; }},
      {"frame of another host", nullptr, [](auto& e) { e.HostID = e.NodeID = "host-b"; }},
      {"mod management granted", [](auto& w) { w.EnabledCapabilities = {"MOD_MANAGEMENT_V1"}; }, nullptr},
  };
  for (const auto& tc : cases) {
    FakeProcessor processor;
    // Each case needs a connection of its own, because a fenced session closes its end.
    sessiontest::CaseSession one(&processor, config_);
    ASSERT_TRUE(one.started());
    ScriptedControlServer& server = one.server();
    ASSERT_TRUE(server.Expect(ControlFrameNodeHello)) << tc.name;
    WelcomeOptions welcome;
    if (tc.edit) tc.edit(welcome);
    ControlEnvelope frame = server.WelcomeFrame(welcome);
    if (tc.frame) tc.frame(frame);
    ASSERT_FALSE(server.SendEnvelope(frame)) << tc.name;
    const Error ended = one.join();
    EXPECT_TRUE(Is(ended, ErrControlFenced)) << tc.name << ": " << ended.Message();
    EXPECT_TRUE(one.node().Closed()) << tc.name;
    // The processor was not told of the Welcome, so the rules are checked before
    // ObserveControlWelcome is called and a refused Welcome leaves no trace in it.
    EXPECT_TRUE(processor.welcomes.empty()) << tc.name;
  }
}

TEST_F(ControlSessionTest, MinorBelowTheSessionMinimumNamesBoth) {
  FakeProcessor processor;
  // Minor 29 is within the node's offer of 31 and above the server's minimum of 20, so the rules
  // of the previous test let it pass. What stops it is the session's own minimum of 30.
  connect(&processor, {.Minor = 29, .MinimumControlProtocol = {1, 20}});
  Error ended = finish();
  EXPECT_TRUE(Is(ended, ErrControlFenced));
  EXPECT_EQ(ended.Message(), "game host control session is fenced: negotiated control protocol minor 29 is below "
                             "required 30");
}

TEST_F(ControlSessionTest, NoWelcomeWithinTenSecondsEndsWithTheTimeout) {
  FakeProcessor processor;
  std::atomic<bool> ended{false};
  // config_ allows 24 hours for a read, so the limit of ten seconds must come from the wait for
  // the Welcome itself. The session is run by hand so that the loop below can see when it ends.
  auto session = NewControlSession(node_socket_.get(), &processor, config_);
  ASSERT_TRUE(session);
  std::jthread run([&] {
    // ended_ is a plain value written by this thread; the test reads it after the join and watches
    // the atomic flag until then.
    ended_ = (*session)->Run(Background());
    ended = true;
  });
  ASSERT_TRUE(server_->Expect(ControlFrameNodeHello));
  // Time moves in steps until the wait for the welcome gives up.
  while (!ended) {
    // A single jump of ten seconds might come before the session has begun to wait, and would then
    // be lost. Small steps go on until the session ends, however late its wait starts.
    clock_.Advance(1s);
    std::this_thread::yield();
  }
  run.join();
  EXPECT_TRUE(Is(ended_, ErrDeadlineExceeded)) << ended_.Message();
  // A lower bound only: the clock may take further steps while the session is still returning.
  EXPECT_GE(clock_.Now() - kT0, 10s);
}

TEST_F(ControlSessionTest, InboundFramesBreakingTheRulesFence) {
  struct Case {
    const char* name;
    void (*edit)(ControlEnvelope&) = nullptr;
  };
  // After the welcome the node has sent one frame (an acknowledgement of
  // the first inbound frame), so acknowledgements up to 2 are possible.
  const Case cases[] = {
      {"repeats the last sequence", [](auto& e) { e.Sequence = 2; }},
      {"skips a sequence", [](auto& e) { e.Sequence = 4; }},
      {"other connection", [](auto& e) { e.ConnectionID = "conn-2"; }},
      {"other minor", [](auto& e) { e.ProtocolMinor = 30; }},
      {"acknowledges an unsent frame", [](auto& e) { e.CumulativeACK = 3; }},
      {"acknowledges less than before", [](auto& e) { e.CumulativeACK = 0; }},
      {"carries a gap NACK", [](auto& e) { e.GapNACKs = {5}; }},
      {"other epoch", [](auto& e) { e.CredentialEpoch = 2; }},
  };
  for (const auto& tc : cases) {
    FakeProcessor processor;
    sessiontest::CaseSession one(&processor, config_);
    ASSERT_TRUE(one.started());
    ScriptedControlServer& server = one.server();
    ASSERT_TRUE(one.welcomed());
    ASSERT_FALSE(server.Send(ControlFrameDesiredStateSnapshot, {}));
    // Waiting for the acknowledgement makes sure that the good frame has been handled and that the
    // node's second frame is out, so the limits the cases rely on hold.
    auto ack = server.Expect(ControlFrameCumulativeAcknowledgement);
    ASSERT_TRUE(ack) << tc.name;
    // The Welcome was 1 and the snapshot 2, so the correct sequence here is 3; the table uses 2
    // for a repeat and 4 for a gap. The node has sent the Hello and one acknowledgement, so
    // acknowledging 3 names a frame it has not sent, and 0 falls back behind the 1 already
    // acknowledged.
    ControlEnvelope frame = server.Frame(ControlFrameDesiredStateSnapshot, {1, 2, 3});
    tc.edit(frame);
    ASSERT_FALSE(server.SendEnvelope(frame));
    const Error ended = one.join();
    EXPECT_TRUE(Is(ended, ErrControlFenced)) << tc.name << ": " << ended.Message();
    sync::MutexLock lock(processor.mu);
    // The one frame handled is the good snapshot; the spoiled frame did not get to Handle.
    EXPECT_EQ(processor.handled.size(), 1u) << tc.name;
    // Only a frame in sequence on this connection and minor reaches the
    // reader's cancel preflight.
    EXPECT_EQ(processor.intercepted, std::vector<std::uint64_t>{2}) << tc.name;
  }
}

// The node's end of a connection on which the server may answer an
// acknowledgement before the node's write of it has returned: afterWrite runs
// inside the Write of the first acknowledgement after arming, once the frame
// is on its way. Only that frame's write: a slow Hello write may still be
// returning when the test arms.
class AnsweringSocket final : public ControlSocket {
 public:
  explicit AnsweringSocket(std::shared_ptr<test::MemoryControlSocket> inner) : inner_(std::move(inner)) {}
  Error Close() override { return inner_->Close(); }
  Result<ControlBytes> Read(const Context& ctx) override {
    // The reader comes back for a frame once it has acted on the last one.
    judged.store(last_);
    // last_ changes when a frame is handed out, judged not before the next call to Read. After
    // frame 3 is returned, last_ is 3 while judged still shows the frame before it, until the
    // reader comes back.
    auto frame = inner_->Read(ctx);
    if (frame) {
      if (auto e = UnmarshalControlEnvelope(ByteView(*frame)); e) last_ = e->Sequence;
    }
    return frame;
  }
  Error Write(const Context& ctx, ByteView frame) override {
    // The inner write goes first, so the server can already read the frame when afterWrite runs.
    QB_CHECK(inner_->Write(ctx, frame));
    auto e = UnmarshalControlEnvelope(frame);
    // The order of the conditions matters: armed is cleared only once the frame is known to be an
    // acknowledgement, so a late Hello write can't use it up. The exchange lets the hook run once
    // for each arming.
    if (e && e->Kind == ControlFrameCumulativeAcknowledgement && armed.exchange(false) && afterWrite) afterWrite();
    return {};
  }
  std::atomic<bool> armed{false};
  // Set this before armed. The atomic store of armed makes the function visible to the thread that
  // writes.
  std::function<void()> afterWrite;
  // The sequence of the last inbound frame the reader has acted on.
  std::atomic<std::uint64_t> judged{0};

 private:
  std::shared_ptr<test::MemoryControlSocket> inner_;
  std::uint64_t last_ = 0;  // the reading thread's own
};

// A server that acknowledges a frame the moment it arrives (a cancel batch
// sent right after the frame it answers) meets the reader's cancel
// preflight, as the loop accepts that frame too.
TEST_F(ControlSessionTest, AnAnswerThatOvertakesTheWriteStillReachesTheCancelPreflight) {
  AnsweringSocket socket(node_socket_);
  FakeProcessor processor;
  auto session = NewControlSession(&socket, &processor, config_);
  ASSERT_TRUE(session) << session.error().Message();
  Error ended;
  std::jthread run([&] { ended = (*session)->Run(Background()); });
  ASSERT_TRUE(server_->Expect(ControlFrameNodeHello));
  ASSERT_FALSE(server_->Welcome({}));

  std::uint64_t answered = 0;
  sync::Signal done;
  socket.afterWrite = [&] {
    auto frame = server_->Next();
    // Each way out closes done, so the test's Wait returns even when a step in here fails.
    if (!frame) return done.Close();
    answered = frame->Sequence;
    // Acknowledges the frame whose write has not returned yet; the write
    // returns once the reader has acted on the answer.
    if (server_->Send(ControlFrameDesiredStateSnapshot, {})) return done.Close();
    // Frame 3 is the answer just sent, after the Welcome and the test's snapshot. The limit is in
    // real time because the manual clock stands still here; if the reader does not get that far,
    // the test goes on and fails its expectation instead of hanging.
    for (const auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until && socket.judged.load() < 3;) {
      std::this_thread::sleep_for(1ms);
    }
    done.Close();
  };
  socket.armed = true;
  // The node acknowledges this frame; the server answers that write.
  ASSERT_FALSE(server_->Send(ControlFrameDesiredStateSnapshot, {}));
  done.Wait();
  // The Hello was 1, so the acknowledgement whose write was held up is 2. It was stored before
  // done was closed, which makes it visible here.
  EXPECT_EQ(answered, 2u);
  {
    sync::MutexLock lock(processor.mu);
    // Frame 3 acknowledges node frame 2 while the write of 2 is still under way. It reaches the
    // preflight, so a frame has to count as sent before its Write returns.
    EXPECT_EQ(processor.intercepted, (std::vector<std::uint64_t>{2, 3}));
  }
  (void)node_socket_->Close();
  // Closing the socket is what makes Run return; the join would otherwise wait for a session that
  // has no reason to stop.
  run.join();
}

TEST_F(ControlSessionTest, AcknowledgementsSettleCallbacksOnce) {
  FakeProcessor processor;
  std::atomic<int> settled[3] = {0, 0, 0};
  processor.onHandle = [&](const ControlEnvelope& e) -> Result<OutboundControlFrames> {
    OutboundControlFrames frames;
    // Other kinds get no results, so the later round trips are answered by a bare acknowledgement.
    if (e.Kind != ControlFrameDesiredStateSnapshot) return frames;
    for (int i = 0; i < 3; ++i) {
      // Each callback captures i by value, as it runs long after the loop has ended.
      frames.push_back({.Kind = ControlFrameCommandResult,
                        .Payload = varints({{1, std::uint64_t(i)}}),
                        .Acknowledged = [&settled, i](const Context&) {
                          ++settled[i];
                          return Error{};
                        }});
    }
    return frames;
  };
  connect(&processor);
  ASSERT_FALSE(server_->Send(ControlFrameDesiredStateSnapshot, {}));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(server_->Expect(ControlFrameCommandResult));  // sequences 2 to 4

  // An acknowledgement equal to the last one settles nothing.
  server_->SetAcknowledge(1);
  auto reply = roundTrip(ControlFrameCumulativeAcknowledgement, varints({{1, 1}, {3, 1}}));
  EXPECT_EQ(reply.Kind, ControlFrameCumulativeAcknowledgement);
  for (auto& s : settled) EXPECT_EQ(s.load(), 0);

  // One that covers all three runs each callback once.
  server_->SetAcknowledge(4);
  roundTrip(ControlFrameCumulativeAcknowledgement, varints({{1, 4}, {3, 1}}));
  for (auto& s : settled) EXPECT_EQ(s.load(), 1);
  // Zero lifts the fixed value; sent as an acknowledgement, 0 would fall behind 4 and fence the
  // session. The server has received six frames by now: the Hello, three results and two
  // acknowledgements.
  server_->SetAcknowledge(0);
  roundTrip(ControlFrameCumulativeAcknowledgement, varints({{1, 6}, {3, 1}}));
  for (auto& s : settled) EXPECT_EQ(s.load(), 1);

  (void)node_socket_->Close();
  // The session ends with the closed connection, so the repeated and moved acknowledgements before
  // it broke no rule.
  EXPECT_TRUE(Is(finish(), test::ErrMemorySocketClosed));
}

TEST_F(ControlSessionTest, FailingCallbackEndsTheSession) {
  FakeProcessor processor;
  const Error failure = Error::New("mark acknowledged failed");
  processor.onHandle = [&](const ControlEnvelope& e) -> Result<OutboundControlFrames> {
    if (e.Kind != ControlFrameDesiredStateSnapshot) return OutboundControlFrames{};
    return OutboundControlFrames{{.Kind = ControlFrameCommandResult,
                                  .Acknowledged = [&](const Context&) { return failure; }}};
  };
  connect(&processor);
  ASSERT_FALSE(server_->Send(ControlFrameDesiredStateSnapshot, {}));
  ASSERT_TRUE(server_->Expect(ControlFrameCommandResult));
  ASSERT_FALSE(server_->Acknowledge());
  // The callback's own error comes out of the session, so a caller can still recognise it with Is.
  EXPECT_TRUE(Is(finish(), failure));
}

TEST_F(ControlSessionTest, PendingCommandsReplayAfterTheFirstDesiredSnapshot) {
  FakeProcessor processor;
  Command a = Command{.ID = "cmd-a", .Type = CommandType::StartInstance, .ExpectedActualRevision = 4};
  Command mod = Command{.ID = "cmd-mod", .Type = CommandType::ApplyModPlanV1};
  Command b = Command{.ID = "cmd-b", .Type = CommandType::StopInstance, .ExpectedActualRevision = 5};
  // The mod command stands between the other two so that its absence shows: receipts and
  // executions are expected for cmd-a and cmd-b, in that order.
  processor.pending = {a, mod, b};
  sync::Signal batch_handled;
  processor.onBatch = [&](const Context&, const ControlEnvelope&) -> Result<OutboundControlFrames> {
    batch_handled.Close();
    return OutboundControlFrames{};
  };
  connect(&processor);

  // Before the replay a command batch fences; here the snapshot comes first.
  ASSERT_FALSE(server_->Send(ControlFrameDesiredStateSnapshot, {}));
  auto frames = server_->Until(ControlFrameCommandReceipt);
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 2u);
  EXPECT_EQ((*frames)[0].Kind, ControlFrameCumulativeAcknowledgement);
  auto second = server_->Expect(ControlFrameCommandReceipt);
  ASSERT_TRUE(second);
  // Field 1 is the command's ID and field 4 its ExpectedActualRevision, 4 for cmd-a and 5 for
  // cmd-b.
  EXPECT_EQ(test::ProtocDecodeRaw((*frames)[1].Payload), "1: \"cmd-a\"\n2: 2\n4: 4\n");
  EXPECT_EQ(test::ProtocDecodeRaw(second->Payload), "1: \"cmd-b\"\n2: 2\n4: 5\n");

  // Batches are taken now; a second snapshot replays nothing more.
  ASSERT_FALSE(server_->Send(ControlFrameCommandBatch, {9}));
  ASSERT_TRUE(server_->Expect(ControlFrameCommandReceipt));
  ASSERT_FALSE(server_->Send(ControlFrameDesiredStateSnapshot, {}));
  // The answer is a bare acknowledgement, where a second replay would have put a receipt.
  ASSERT_TRUE(server_->Expect(ControlFrameCumulativeAcknowledgement));
  batch_handled.Wait();  // the worker took the three items in order
  hangUp();
  sync::MutexLock lock(processor.mu);
  EXPECT_EQ(processor.executed, (std::vector<std::string>{"cmd-a", "cmd-b"}));
  // The batch was the server's third frame, after the Welcome and the first snapshot.
  EXPECT_EQ(processor.batches, std::vector<std::string>{"stored-3"});
}

TEST_F(ControlSessionTest, BatchBeforeThePendingReplayFences) {
  FakeProcessor processor;
  // It is the waiting command that makes the batch too early. With pending empty, as in the next
  // test, a batch is accepted without any snapshot before it.
  processor.pending = {Command{.ID = "cmd-a", .Type = CommandType::StartInstance}};
  connect(&processor);
  ASSERT_FALSE(server_->Send(ControlFrameCommandBatch, {1}));
  EXPECT_TRUE(Is(finish(), ErrControlFenced));
  // The fence comes before the pre-acceptance, so nothing from the refused batch has been stored.
  EXPECT_EQ(processor.preaccepted.load(), 0);
}

TEST_F(ControlSessionTest, CommandResultsSkipReceiptsAndKeepCallbacks) {
  FakeProcessor processor;
  std::atomic<int> settled{0};
  // The receipt with payload 1 must not go out, since the pre-acceptance has already sent one for
  // this batch. The checkpoint and the result do go out, and the result keeps its callback.
  processor.onBatch = [&](const Context&, const ControlEnvelope&) -> Result<OutboundControlFrames> {
    return OutboundControlFrames{
        {.Kind = ControlFrameCommandReceipt, .Payload = {1}},
        {.Kind = ControlFrameCommandCheckpoint, .Payload = {2}},
        {.Kind = ControlFrameCommandResult, .Payload = {3}, .Acknowledged = [&](const Context&) {
           ++settled;
           return Error{};
         }}};
  };
  connect(&processor);
  ASSERT_FALSE(server_->Send(ControlFrameCommandBatch, {7}));
  auto receipt = server_->Expect(ControlFrameCommandReceipt);  // from the pre-acceptance
  ASSERT_TRUE(receipt);
  // Payload 7 is the batch's own, echoed by PreacceptCommandBatch, so this is not the receipt from
  // onBatch.
  EXPECT_EQ(receipt->Payload, ControlBytes{7});
  auto checkpoint = server_->Expect(ControlFrameCommandCheckpoint);
  ASSERT_TRUE(checkpoint);
  auto result = server_->Expect(ControlFrameCommandResult);
  ASSERT_TRUE(result);
  ASSERT_FALSE(server_->Acknowledge());
  // The answer arrives after the callback has run, so the count can be checked without a wait.
  ASSERT_TRUE(server_->Expect(ControlFrameCumulativeAcknowledgement));
  EXPECT_EQ(settled.load(), 1);
  hangUp();
}

TEST_F(ControlSessionTest, FailingWorkItemEndsTheSession) {
  FakeProcessor processor;
  const Error failure = Error::New("dispatch failed");
  processor.onBatch = [&](const Context&, const ControlEnvelope&) -> Result<OutboundControlFrames> {
    return Fail(failure);
  };
  connect(&processor);
  ASSERT_FALSE(server_->Send(ControlFrameCommandBatch, {7}));
  // The work runs apart from the frame that brought it, yet its error still ends the session and
  // keeps its identity.
  EXPECT_TRUE(Is(finish(), failure));
}

TEST_F(ControlSessionTest, SixtyFifthQueuedBatchFencesAndStopJoinsTheBusyWorker) {
  FakeProcessor processor;
  std::atomic<bool> worker_ended{false};
  sync::Signal started;
  processor.onBatch = [&](const Context& ctx, const ControlEnvelope&) -> Result<OutboundControlFrames> {
    started.Close();
    ctx.Done().Wait();  // busy until the session stops
    // Set after the wait, so finding it true once finish() has returned shows that the session
    // waited for its worker.
    worker_ended = true;
    return Fail(ctx.Err());
  };
  connect(&processor);
  ASSERT_FALSE(server_->Send(ControlFrameCommandBatch, {1}));
  ASSERT_TRUE(server_->Expect(ControlFrameCommandReceipt));
  // The first batch must have left the queue before the others are sent. Otherwise it would take
  // one of the 64 places and the fence would come a batch too early.
  started.Wait();
  for (int i = 0; i < 64; ++i) {
    ASSERT_FALSE(server_->Send(ControlFrameCommandBatch, {1}));
    // Receipts keep coming while the worker is busy, so pre-acceptance does not wait for the
    // batches ahead.
    ASSERT_TRUE(server_->Expect(ControlFrameCommandReceipt));
  }
  // One batch is being worked on and 64 are queued, so this one finds no room.
  ASSERT_FALSE(server_->Send(ControlFrameCommandBatch, {1}));
  // The worker returns its context's error while the session stops, but the fence that caused the
  // stop is what gets reported.
  EXPECT_TRUE(Is(finish(), ErrControlFenced));
  EXPECT_TRUE(worker_ended.load());
}

TEST_F(ControlSessionTest, KindsWithoutAWorkerAreInvalid) {
  // (Mod frames need minor 32; control_session_mod_test.cpp covers them.)
  for (ControlFrameKind kind : {ControlFramePlayerListRequest, ControlFrameInstanceConsoleRequest,
                                ControlFrameGameEnvironmentRequest, ControlFrameTunnelPortCheckBegin}) {
    FakeProcessor processor;
    sessiontest::CaseSession one(&processor, config_);
    ASSERT_TRUE(one.started());
    ScriptedControlServer& server = one.server();
    ASSERT_TRUE(one.welcomed());
    ASSERT_FALSE(server.Send(kind, {}));
    const Error ended = one.join();
    EXPECT_TRUE(Is(ended, ErrInvalidControlFrame)) << ControlFrameKindName(kind);
    // The kind is turned down before the processor's Handle sees the frame.
    EXPECT_TRUE(processor.handled.empty());
  }
}

TEST_F(ControlSessionTest, ReconnectNotice) {
  FakeProcessor processor;
  connect(&processor);
  ASSERT_FALSE(server_->Send(ControlFrameReconnectNotice,
                             ScriptedControlServer::ReconnectNoticePayload(kT0 + 60s, "SERVER_DRAIN")));
  // A valid notice has an error of its own, which lets the caller tell a requested reconnect from
  // a fence.
  EXPECT_TRUE(Is(finish(), ErrControlReconnect));

  sessiontest::CaseSession one(&processor, config_);
  ASSERT_TRUE(one.started());
  ScriptedControlServer& server = one.server();
  ASSERT_TRUE(one.welcomed());
  // Same deadline as before, with a reason that is not in the accepted form. The notice then
  // counts as a broken rule and not as a request to reconnect.
  ASSERT_FALSE(server.Send(ControlFrameReconnectNotice,
                           ScriptedControlServer::ReconnectNoticePayload(kT0 + 60s, "not:a:key")));
  const Error ended = one.join();
  EXPECT_TRUE(Is(ended, ErrControlFenced));
}

TEST_F(ControlSessionTest, HeartbeatFollowsTheWelcomeIntervalAndDropsTheRelayPolicyField) {
  FakeProcessor processor;
  // Field 11 stands between two others, so the test also shows that the fields on both sides of it
  // survive its removal.
  processor.heartbeat = varints({{1, 7}, {11, 1}, {9, 2}});
  connect(&processor, {.CumulativeACKInterval = 5000ms});
  roundTrip(ControlFrameCumulativeAcknowledgement, varints({{1, 1}, {3, 1}}));  // the loop runs
  // Four seconds is short of the five the Welcome asks for. The round trip that follows gets an
  // acknowledgement as the next frame, which shows that no heartbeat was sent in between.
  clock_.Advance(4s);
  roundTrip(ControlFrameCumulativeAcknowledgement, varints({{1, 2}, {3, 1}}));  // no heartbeat yet
  // Four and one make the five seconds of the interval.
  clock_.Advance(1s);
  auto heartbeat = server_->Until(ControlFrameNodeHeartbeat);
  ASSERT_TRUE(heartbeat);
  // Without the relay policy capability field 11 never goes out; at minor 31
  // the storage volumes stay; the signer saw the final sequence.
  EXPECT_EQ(test::ProtocDecodeRaw(heartbeat->back().Payload),
            "1: 7\n9: 2\n8: " + std::to_string(heartbeat->back().Sequence) + "\n");
  hangUp();
}

TEST_F(ControlSessionTest, HeartbeatKeepsTheRelayPolicyWhenEnabled) {
  FakeProcessor processor;
  processor.heartbeat = varints({{1, 7}, {11, 1}});
  connect(&processor, {.EnabledCapabilities = {"ROOM_RELAY_POLICY_V1"}});
  roundTrip(ControlFrameCumulativeAcknowledgement, varints({{1, 1}, {3, 1}}));  // the loop runs
  // This Welcome sets no interval of its own, and 30 seconds is enough for a heartbeat to fall
  // due.
  clock_.Advance(30s);
  auto heartbeat = server_->Until(ControlFrameNodeHeartbeat);
  ASSERT_TRUE(heartbeat);
  // The same field 11 that the previous test sees removed now stays, and the signature field still
  // comes last.
  EXPECT_EQ(test::ProtocDecodeRaw(heartbeat->back().Payload),
            "1: 7\n11: 1\n8: " + std::to_string(heartbeat->back().Sequence) + "\n");
  hangUp();
}

TEST_F(ControlSessionTest, SignedKindsNeedTheirMinorAndSigner) {
  // A player count observation at minor 30, and an inventory without signer.
  for (ControlFrameKind kind : {ControlFrameInstancePlayerCountObservation, ControlFrameBackupRepositoryInventory}) {
    FakeProcessor processor;
    // The bad frame comes from the processor, so this checks what the node is about to send, not
    // what it receives.
    processor.onHandle = [&](const ControlEnvelope&) -> Result<OutboundControlFrames> {
      return OutboundControlFrames{{.Kind = kind, .Payload = {1}}};
    };
    auto config = config_;
    // Provider and signer for the population are both there, so the player count observation can
    // fail only because of minor 30. The inventory fails at the same minor because no
    // SignInventory is set.
    config.Population = [](const Context&) { return Result<ControlBytes>(ControlBytes{1}); };
    config.SignPopulation = markSigner();
    sessiontest::CaseSession one(&processor, config);
    ASSERT_TRUE(one.started());
    ScriptedControlServer& server = one.server();
    ASSERT_TRUE(server.Expect(ControlFrameNodeHello));
    ASSERT_FALSE(server.Welcome({.Minor = 30}));
    ASSERT_FALSE(server.Send(ControlFrameDesiredStateSnapshot, {}));
    const Error ended = one.join();
    EXPECT_TRUE(Is(ended, ErrInvalidControlFrame)) << ControlFrameKindName(kind);
  }
}

TEST_F(ControlSessionTest, CallerCancellationEndsWithItsCauseAndDiscardsQueuedFrames) {
  FakeProcessor processor;
  auto [ctx, cancel] = WithCancelCause(Background());
  // Must come before connect(), which hands ctx_ to the session.
  ctx_ = ctx;
  sync::Signal busy;
  sync::Signal release;
  processor.onHandle = [&](const ControlEnvelope& e) -> Result<OutboundControlFrames> {
    if (e.Kind == ControlFrameDesiredStateSnapshot) {
      busy.Close();
      // Keeps the session's loop inside Handle, so the frames and the cancellation below both
      // arrive while it can't take either.
      release.Wait();
    }
    return OutboundControlFrames{};
  };
  connect(&processor);
  ASSERT_FALSE(server_->Send(ControlFrameDesiredStateSnapshot, {}));
  busy.Wait();
  // These queue behind the busy loop and never reach the processor.
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(server_->Send(ControlFrameOccurrenceRevocation, {1, 2}));
  const Error cause = Error::New("runtime stopping");
  // Cancel before release: the other way round the loop could take a queued frame before it
  // notices the cancellation.
  cancel(cause);
  release.Close();
  // The cause given to cancel comes out, not a general cancellation error.
  EXPECT_TRUE(Is(finish(), cause));
  EXPECT_TRUE(node_socket_->Closed());
  sync::MutexLock lock(processor.mu);
  EXPECT_EQ(processor.handled, std::vector<ControlFrameKind>{ControlFrameDesiredStateSnapshot});
}

TEST_F(ControlSessionTest, ProcessorWithoutAbilitiesHandlesBatchesInline) {
  PlainProcessor processor;
  connect(&processor);
  // The batch goes to Handle like any other frame. There is no pre-acceptance and so no receipt,
  // just the acknowledgement.
  auto reply = roundTrip(ControlFrameCommandBatch, {1});
  EXPECT_EQ(reply.Kind, ControlFrameCumulativeAcknowledgement);
  hangUp();
  EXPECT_EQ(processor.handled, std::vector<ControlFrameKind>{ControlFrameCommandBatch});
}

}  // namespace
}  // namespace qb::gamehost
