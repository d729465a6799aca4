// The control session with mod management granted: the negotiation at the
// welcome, the mod receipt replay through the scripted server, and chunked
// mod command batches.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "base/sync/mutex.h"
#include "base/wire/wire.h"
#include "gamehost/protocol/control/control_session.h"
#include "gamehost/protocol/control/control_session_test_util.h"
#include "gamehost/protocol/control/mod_receipt_replay.h"
#include "support/control/control_server.h"
#include "support/protoc_raw.h"

namespace qb::gamehost {
namespace {

using namespace sessiontest;

// These names do double duty: a welcome sends them as the grant, and they match what the fixture's
// hello offers, so a default connect() passes negotiation.
const std::vector<std::string> kGrant = {"MOD_MANAGEMENT_V1"};

// Everything but the capability list comes from the shared test hello, so a test decides on its
// own what the node offers.
NodeControlHello modHello(std::vector<std::string> capabilities) {
  NodeControlHello h = test::TestNodeHello(kT0);
  h.Capabilities = std::move(capabilities);
  return h;
}

// A session of host "host-a" on clock whose hello offers capabilities; the
// heartbeat is signed by echoing it.
ControlSessionConfig handshakeConfig(const Clock* clock, std::vector<std::string> capabilities) {
  ControlSessionConfig config;
  config.HostID = config.NodeID = "host-a";
  config.CredentialEpoch = 1;
  config.Hello = modHello(std::move(capabilities));
  config.SignHeartbeat = [](const ControlEnvelope&, ByteView p) {
    return Result<ControlBytes>(ControlBytes(p.begin(), p.end()));
  };
  config.Clock = clock;
  return config;
}

// ackPayload encodes this binding and the receipt test compares the decoded acknowledgement with
// it, so both sides have to take it from here.
modwire::Binding testBinding() {
  return modwire::Binding{.HostID = "018f3b7e-1c2d-7a3b-8c4d-5e6f7a8b9c0d",
                          .InstanceID = "018f3b7e-1c2d-7a3b-8c4d-5e6f7a8b9c0e",
                          .CommandID = "018f3b7e-1c2d-7a3b-8c4d-5e6f7a8b9c0f",
                          .OperationID = "018f3b7e-1c2d-7a3b-8c4d-5e6f7a8b9c10",
                          .Attempt = 1,
                          .CommandSequence = 9};
}

// Encodes the binding as field 1, the event sequence as field 2 and a string of 64 characters as
// field 3. Tests vary only the sequence: ackPayload(5) has to come back as EventSeq 5.
ControlBytes ackPayload(std::uint64_t seq) {
  ControlBytes out;
  appendControlBytes(out, 1, ByteView(modwire::EncodeBinding(testBinding())));
  appendControlVarint(out, 2, seq);
  appendControlBytes(out, 3, std::string(64, 'c'));
  return out;
}

// A command message as the server writes it; mod types carry their payload
// in field 30 + (type - 22).
ControlBytes commandMessage(std::uint64_t type, std::string id, std::size_t payload_bytes = 4) {
  ControlBytes m;
  wire::AppendStringField(m, 1, id);
  wire::AppendVarintField(m, 2, type);
  wire::AppendStringField(m, 3, "inst-1");
  wire::AppendVarintField(m, 4, 3);
  wire::AppendVarintField(m, 5, 2);
  wire::AppendVarintField(m, 6, 60);
  wire::AppendVarintField(m, 7, 1714557600000);
  wire::AppendVarintField(m, 8, 1714557660000);
  wire::AppendVarintField(m, 9, 1);
  wire::AppendVarintField(m, 10, 32);
  ControlBytes payload(payload_bytes, 0x5a);
  // Type 22 lands in field 30, type 23 in field 31 and type 25 in field 33. A type below 22 gets
  // an empty field 20 instead, so payload_bytes has no effect on it.
  wire::AppendBytesField(m, type >= 22 ? static_cast<std::uint32_t>(30 + type - 22) : 20,
                         ByteView(type >= 22 ? payload : ControlBytes{}));
  return m;
}

// Wraps encoded commands into one batch body: the first sequence in field 1, the last in field 2,
// then field 3 once per command, in the given order.
ControlBytes batchOf(const std::vector<ControlBytes>& commands, std::uint64_t first = 10) {
  ControlBytes b;
  wire::AppendVarintField(b, 1, first);
  // Both ends are inclusive: two commands from the default 10 give 10 and 11. An empty list would
  // put the last below the first, so callers pass at least one command.
  wire::AppendVarintField(b, 2, first + commands.size() - 1);
  for (const auto& c : commands) wire::AppendBytesField(b, 3, ByteView(c));
  return b;
}

// Runs the body through the real chunk sender with a sink that keeps each chunk in sending order.
// The sink's empty Error means success, which lets the sender go on to the next chunk.
std::vector<ControlBytes> chunksOf(const ControlBytes& body) {
  std::vector<ControlBytes> chunks;
  EXPECT_FALSE(modwire::SendChunks(modwire::ChunkKindCommandBatch, ByteView(body), [&](ControlBytes c) {
    chunks.push_back(std::move(c));
    return Error{};
  }));
  return chunks;
}

// A processor with a command queue; it records the batches it pre-accepts.
class ModProcessor final : public ControlFrameProcessor, public controlCommandBatchPreacceptor {
 public:
  // Names this object as the pre-acceptor, which is how a batch reaches PreacceptCommandBatch and
  // then HandlePreacceptedBatch rather than Handle.
  ControlProcessorRoles Roles() override { return {.Preacceptor = this}; }
  Result<OutboundControlFrames> Handle(const Context&, const ControlEnvelope& e) override {
    sync::MutexLock lock(mu);
    // The kinds are kept so that a test can show which frames the session dealt with itself: a
    // receipt acknowledgement must not turn up here.
    handled.push_back(e.Kind);
    return OutboundControlFrames{};
  }
  Result<ControlBytes> Heartbeat(const Context&) override { return ControlBytes{1}; }
  Result<OutboundControlFrames> ExecuteAcceptedCommand(const Context&, const Command&) override {
    return OutboundControlFrames{};
  }
  // No test here fills pending, so this reports no accepted commands left over to resume.
  Result<std::vector<Command>> PendingAcceptedCommands(const Context&, std::string_view) override {
    return pending;
  }
  // Keeps the whole envelope, so a test can check both the kind and the payload the session passed
  // on. The single receipt returned is the ControlFrameCommandReceipt the scripted server then
  // waits for.
  Result<PreacceptedCommandBatch> PreacceptCommandBatch(const Context&, const ControlEnvelope& e) override {
    sync::MutexLock lock(mu);
    preaccepted.push_back(e);
    PreacceptedCommandBatch batch;
    batch.Receipts.push_back({.Kind = ControlFrameCommandReceipt, .Payload = {7}});
    return batch;
  }
  Result<OutboundControlFrames> HandlePreacceptedBatch(const Context& ctx, const ControlEnvelope&,
                                                       const std::set<std::string>&) override {
    // The negotiation is looked up in the work's own context, because that is the path under test.
    // Without it there, workMinor stays 0 and the check for 32 fails.
    if (const auto* n = ctx.Value(modControlNegotiationKey)) {
      sync::MutexLock lock(mu);
      workMinor = n->Minor;
    }
    return OutboundControlFrames{{.Kind = ControlFrameCommandResult, .Payload = {9}}};
  }

  // The recording callbacks take this lock, because the session runs while the test body is busy
  // on another thread.
  sync::Mutex mu;
  std::vector<ControlFrameKind> handled;
  std::vector<ControlEnvelope> preaccepted;
  std::vector<Command> pending;
  std::uint32_t workMinor GUARDED_BY(mu) = 0;
};

// Drives one session against the scripted server. A test adjusts config_ first and then calls
// connect(), which starts the session with processor_ and leads it through hello and welcome.
class ControlSessionModTest : public sessiontest::SessionFixture {
 protected:
  ControlSessionModTest() {
    // The hello offers more than the default welcome grants, so the usual case here is a grant
    // that is a true subset of the offer.
    config_.Hello = modHello({"HOST_SYSTEM_METRICS_V1", "MOD_MANAGEMENT_V1"});
    // By default nothing is pending; a pass waits for the next tick.
    config_.ReplayModReceipts = [](const Context&, const ModReceiptTransport&) { return Error{}; };
  }
  // The session holds a pointer to processor_, which is destroyed right after this body, so the
  // session has to be over by then. This also runs after tests that already hung up or finished,
  // so both steps of hangUp() must bear repeating.
  ~ControlSessionModTest() override { hangUp(); }

  // Closing the node's socket makes the session end, and finish() then waits for it. The error is
  // dropped because the tests that call this do not care how the session ended.
  void hangUp() {
    (void)node_socket_->Close();
    (void)finish();
  }

  // The default minor 32 is the lowest at which a mod grant is accepted. A failed ASSERT in here
  // only leaves connect(); the calling test carries on and fails at its next step.
  void connect(WelcomeOptions welcome = {.Minor = 32, .EnabledCapabilities = kGrant}) {
    start(&processor_);
    auto hello = server_->Expect(ControlFrameNodeHello);
    ASSERT_TRUE(hello) << hello.error().Message();
    ASSERT_FALSE(server_->Welcome(welcome));
  }

  ModProcessor processor_;
};

TEST_F(ControlSessionModTest, ReceiptReachesTheServerInChunksAndItsAcknowledgementComesBack) {
  // One slot is enough, because the replay callback sends at most one answer.
  chan::Channel<modwire::ReceiptACK> answers(1);
  std::optional<ModControlNegotiation> seen;
  std::atomic<bool> delivered{false};
  config_.ReplayModReceipts = [&](const Context& ctx, const ModReceiptTransport& deliver) -> Error {
    // The callback can be called again for a later pass. Only the first call delivers, so later
    // ones neither announce a second transfer nor write to seen.
    if (delivered.exchange(true)) return {};
    // seen is a plain optional written on the replay's side. The test reads it only after the
    // answer has come through the channel, which puts the write before the read.
    if (const auto* n = ctx.Value(modControlNegotiationKey)) seen = *n;
    const ControlBytes event = {'e', 'v'};
    const ControlBytes body = {'b', 'o', 'd', 'y'};
    auto ack = deliver(ctx, ByteView(event), ByteView(body));
    if (!ack) return ack.error();
    (void)answers.TrySend(*ack);
    return {};
  };
  connect();

  auto chunk = server_->Expect(ControlFrameModControlChunk);
  ASSERT_TRUE(chunk) << chunk.error().Message();
  modwire::ChunkReceiver receiver;
  auto transfer = receiver.Accept(modwire::ChunkKindReceiptTransfer, ByteView(chunk->Payload));
  // Accept has two layers: the outer result tells whether the chunk was valid, the inner one
  // whether the transfer is complete. This small transfer is complete after a single chunk.
  ASSERT_TRUE(transfer && *transfer);
  EXPECT_EQ(test::ProtocDecodeRaw(**transfer), "1: \"ev\"\n2: \"body\"\n");

  ASSERT_FALSE(server_->Send(ControlFrameModReceiptACK, ackPayload(5)));
  auto ack = within(answers);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->Binding, testBinding());
  EXPECT_EQ(ack->EventSeq, 5u);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->Minor, 32u);
  EXPECT_TRUE(seen->Features.Management);
  // The hello never offered the Workshop capability, so the agreed features must leave it out.
  EXPECT_FALSE(seen->Features.WorkshopAcquisition);

  // The acknowledgement itself is not answered: the next node frame answers
  // the server's next frame.
  ASSERT_FALSE(server_->Acknowledge());
  auto reply = server_->Next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Kind, ControlFrameCumulativeAcknowledgement);
  // The welcome, the receipt acknowledgement and the frame just sent are the server's frames 1, 2
  // and 3. A first reply that already covers 3 shows that frame 2 was counted without an answer of
  // its own. The five characters compared are the first field alone.
  EXPECT_EQ(test::ProtocDecodeRaw(reply->Payload).substr(0, 5), "1: 3\n");
  // handled is read below without its lock, so the session has to be over first.
  hangUp();
  EXPECT_TRUE(processor_.handled == std::vector<ControlFrameKind>{ControlFrameCumulativeAcknowledgement});
}

// The default replay returns at once without calling deliver, so no transfer is waiting when the
// acknowledgement arrives.
TEST_F(ControlSessionModTest, AcknowledgementWithNothingOutstandingIsInvalid) {
  connect();
  ASSERT_FALSE(server_->Send(ControlFrameModReceiptACK, ackPayload(1)));
  EXPECT_TRUE(Is(finish(), ErrInvalidControlFrame));
}

TEST_F(ControlSessionModTest, SecondAnnouncementWhileOneIsOutstandingIsInvalid) {
  config_.ReplayModReceipts = [](const Context& ctx, const ModReceiptTransport& deliver) -> Error {
    const ControlBytes bytes = {1};
    // Both threads announce, and it does not matter which comes first: the server never
    // acknowledges, so the earlier one is still outstanding when the later one arrives.
    std::thread other([&] { (void)deliver(ctx, ByteView(bytes), ByteView(bytes)); });
    auto ack = deliver(ctx, ByteView(bytes), ByteView(bytes));
    // The thread uses bytes, ctx and deliver by reference, so it must end before this callback
    // returns.
    other.join();
    return ack ? Error{} : ack.error();
  };
  connect();
  EXPECT_TRUE(Is(finish(), ErrInvalidControlFrame));
}

// The acknowledgement is accepted and deliver succeeds, so the only error is the callback's own.
// The session must end with that very error and not a general one.
TEST_F(ControlSessionModTest, ReplayFailureEndsTheSessionWithIt) {
  const Error mismatch = Error::New("mod receipt acknowledgement does not match");
  config_.ReplayModReceipts = [&](const Context& ctx, const ModReceiptTransport& deliver) -> Error {
    const ControlBytes bytes = {1};
    auto ack = deliver(ctx, ByteView(bytes), ByteView(bytes));
    if (!ack) return ack.error();
    return mismatch;
  };
  connect();
  ASSERT_TRUE(server_->Expect(ControlFrameModControlChunk));
  ASSERT_FALSE(server_->Send(ControlFrameModReceiptACK, ackPayload(1)));
  EXPECT_TRUE(Is(finish(), mismatch));
}

TEST_F(ControlSessionModTest, StopEndsTheReplayBeforeRunReturns) {
  std::atomic<bool> returned{false};
  config_.ReplayModReceipts = [&](const Context& ctx, const ModReceiptTransport& deliver) -> Error {
    const ControlBytes bytes = {1};
    auto ack = deliver(ctx, ByteView(bytes), ByteView(bytes));  // never acknowledged
    // Set only once deliver has given up waiting. hangUp() returns after the session has ended, so
    // finding it true there proves that the session waited for this callback.
    returned = true;
    return ack ? Error{} : ack.error();
  };
  connect();
  ASSERT_TRUE(server_->Expect(ControlFrameModControlChunk));
  hangUp();
  EXPECT_TRUE(returned.load());
}

TEST_F(ControlSessionModTest, ChunkedModBatchGoesOnAsACommandBatch) {
  // A mod command large enough for two chunks.
  const ControlBytes body = batchOf({commandMessage(25, "cmd-mod", 250000)});
  const auto chunks = chunksOf(body);
  ASSERT_EQ(chunks.size(), 2u);
  connect();
  ASSERT_FALSE(server_->Send(ControlFrameModControlChunk, chunks[0]));
  ASSERT_FALSE(server_->Send(ControlFrameModControlChunk, chunks[1]));
  // The first chunk got no answer: the first node frame is the batch's receipt.
  auto receipt = server_->Next();
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->Kind, ControlFrameCommandReceipt);
  // The welcome is the server's frame 1 and the chunks are 2 and 3, so the one receipt covers both
  // chunks.
  EXPECT_EQ(receipt->CumulativeACK, 3u);
  hangUp();
  sync::MutexLock lock(processor_.mu);
  ASSERT_EQ(processor_.preaccepted.size(), 1u);
  // The processor sees an ordinary command batch, not a chunk, and its payload is byte for byte
  // what batchOf built.
  EXPECT_EQ(processor_.preaccepted[0].Kind, ControlFrameCommandBatch);
  EXPECT_EQ(processor_.preaccepted[0].Payload, body);
}

TEST_F(ControlSessionModTest, QueuedModWorkSeesTheNegotiation) {
  connect();
  // With the default 4 payload bytes the batch fits one chunk, so element 0 is the whole transfer.
  ASSERT_FALSE(server_->Send(ControlFrameModControlChunk, chunksOf(batchOf({commandMessage(23, "cmd-mod")}))[0]));
  ASSERT_TRUE(server_->Expect(ControlFrameCommandReceipt));
  // workMinor is written before the result is returned, so once the result frame has arrived the
  // value is there to read.
  ASSERT_TRUE(server_->Expect(ControlFrameCommandResult));
  sync::MutexLock lock(processor_.mu);
  EXPECT_EQ(processor_.workMinor, 32u);
}

TEST(ControlSessionModFrames, RefusedBatchesAndFramesWithoutTheGrant) {
  struct Case {
    const char* name;
    std::vector<std::string> grant;
    ControlFrameKind kind;
    ControlBytes payload;
  };
  // The first two rows have the grant but break the rule that a chunked batch carries exactly one
  // mod command. The other three send mod frames after a welcome that granted nothing.
  const Case cases[] = {
      {"two mod commands", kGrant, ControlFrameModControlChunk,
       chunksOf(batchOf({commandMessage(25, "cmd-a"), commandMessage(25, "cmd-b")}))[0]},
      {"one command that is not a mod command", kGrant, ControlFrameModControlChunk,
       chunksOf(batchOf({commandMessage(1, "cmd-a")}))[0]},
      {"chunk without the grant", {}, ControlFrameModControlChunk, chunksOf(batchOf({commandMessage(25, "c")}))[0]},
      {"acknowledgement without the grant", {}, ControlFrameModReceiptACK, ackPayload(1)},
      {"dispatch probe without the grant", {}, ControlFrameModDispatchProbe, {1}},
  };
  for (const auto& tc : cases) {
    ManualClock clock(kT0);
    // Declared before the session, and so destroyed after it, because the session keeps a pointer
    // to it.
    ModProcessor processor;
    ControlSessionConfig config = handshakeConfig(&clock, {"MOD_MANAGEMENT_V1"});
    config.ReplayModReceipts = [](const Context&, const ModReceiptTransport&) { return Error{}; };
    sessiontest::CaseSession one(&processor, config);
    ASSERT_TRUE(one.started()) << tc.name;
    ScriptedControlServer& server = one.server();
    ASSERT_TRUE(server.Expect(ControlFrameNodeHello)) << tc.name;
    ASSERT_FALSE(server.Welcome({.Minor = 32, .EnabledCapabilities = tc.grant})) << tc.name;
    ASSERT_FALSE(server.Send(tc.kind, tc.payload)) << tc.name;
    // Joining first makes the session's error final and lets preaccepted be read without its lock.
    const Error ended = one.join();
    EXPECT_TRUE(Is(ended, ErrInvalidControlFrame)) << tc.name << ": " << ended.Message();
    EXPECT_TRUE(processor.preaccepted.empty()) << tc.name;
  }
}

TEST(ControlSessionModHandshake, GrantNeedsWhatTheNodeOffers) {
  struct Case {
    const char* name;
    std::vector<std::string> hello;
    bool workshop_replay;
    WelcomeOptions welcome;
    bool fenced;
  };
  const std::vector<std::string> acquisition = {"MOD_MANAGEMENT_V1", "MOD_WORKSHOP_ACQUISITION_V1"};
  // Row one fails because 31 is below minor 32, row two because the Workshop capability is offered
  // with no ReplayWorkshopEvents set, and row three because the grant holds a name the node never
  // offered. Only the last row meets every condition.
  const Case cases[] = {
      {"grant at minor 31", {"MOD_MANAGEMENT_V1"}, false, {.Minor = 31, .EnabledCapabilities = kGrant}, true},
      {"Workshop offered without its replay", acquisition, false,
       {.Minor = 33, .EnabledCapabilities = acquisition}, true},
      {"server names an unknown family", {"MOD_MANAGEMENT_V1"}, false,
       {.Minor = 32, .EnabledCapabilities = {"MOD_FAMILY_UNKNOWN_V1", "MOD_MANAGEMENT_V1"}}, true},
      {"Workshop with its replay", acquisition, true, {.Minor = 33, .EnabledCapabilities = acquisition}, false},
  };
  for (const auto& tc : cases) {
    ManualClock clock(kT0);
    ModProcessor processor;
    ControlSessionConfig config = handshakeConfig(&clock, tc.hello);
    std::atomic<bool> workshop{false};
    config.ReplayModReceipts = [&](const Context& ctx, const ModReceiptTransport&) {
      if (const auto* n = ctx.Value(modControlNegotiationKey)) workshop = n->Features.WorkshopAcquisition;
      return Error{};
    };
    // A pass that finds all eight slots taken just drops its signal; the test needs only one.
    chan::Channel<int> workshop_passes(8);
    // Without this the callback stays empty, which is what negotiateModControl checks for when
    // Workshop acquisition is offered.
    if (tc.workshop_replay) {
      config.ReplayWorkshopEvents = [&](const Context&, const WorkshopEventTransport&) {
        (void)workshop_passes.TrySend(1);
        return Error{};
      };
    }
    sessiontest::CaseSession one(&processor, config);
    ASSERT_TRUE(one.started()) << tc.name;
    ScriptedControlServer& server = one.server();
    ASSERT_TRUE(server.Expect(ControlFrameNodeHello)) << tc.name;
    ASSERT_FALSE(server.Welcome(tc.welcome)) << tc.name;
    if (!tc.fenced) {
      ASSERT_TRUE(within(workshop_passes)) << tc.name;
      EXPECT_TRUE(workshop.load()) << tc.name;
      (void)one.node().Close();
    }
    const Error ended = one.join();
    // The allowed row ends because its socket was closed, so any outcome other than
    // ErrControlFenced passes there.
    EXPECT_EQ(Is(ended, ErrControlFenced), tc.fenced) << tc.name << ": " << ended.Message();
  }
}

}  // namespace
}  // namespace qb::gamehost
