/*
 * Exercises the journal control processor in two ways: directly, by handing it envelopes on the
 * test's own thread, and through a whole control session running on a second thread against a
 * scripted server over an in-memory socket pair. The fixture builds journal, dispatcher and
 * processor afresh for each test. They stay in place while connections come and go, so a test can
 * hang up, reconnect and see what is still owed. Server documents are encoded field by field and,
 * where a signature is checked, signed with a key shared by the suite. Time is a manual clock that
 * moves when a test advances it.
 */
#include "gamehost/running/controlprocessor/control_processor.h"
#include "gamehost/running/runtime/journal_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/crypto/sha256.h"
#include "base/sqlite/sqlite.h"
#include "base/wire/wire.h"
#include "gamehost/protocol/control/command_batch.h"
#include "gamehost/protocol/control/control_test_wire_message.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/journal/progress.h"
#include "support/gamehost/journal_fixture.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "support/control/control_server.h"
#include "support/ed25519_cli.h"
#include "support/protoc_raw.h"

namespace qb::gamehost {
namespace {

using namespace std::chrono_literals;
using test::ScriptedControlServer;
using test::WelcomeOptions;

const std::string kHost = "01890a5d-ac96-774b-bcce-b302099a8058";
const std::string kInstance = "01890a5d-ac96-774b-bcce-b302099a8057";
const std::uint64_t kIssued = 1714557600000;
// One second after the commands' issue time, so a command that carries kIssued + 60000 still has
// 59 s left when a test begins.
const Time kNow = FromUnixMilli(kIssued) + 1s;

using fixtures::msg;

// The one instance the desired snapshots contain. Its identifier must stay the one the fixture
// seeds as running and the commands target.
msg desiredInstance() {
  msg policy;
  policy.v(1, 1).v(2, 134217728).v(3, 50).v(4, 0).v(5, 0).v(6, 10).v(7, 0).v(8, 1);
  msg lease;
  lease.s(1, "GAME").s(2, "UDP").v(3, 27015).v(4, 27015);
  msg m;
  m.s(1, kInstance).v(2, 1).s(3, "RUNNING").s(4, "ACTIVE").s(5, std::string(64, 'a')).s(6, "7").s(7, "LOCAL_GROUP");
  m.m(8, lease).m(9, policy);
  return m;
}

// A desired-state snapshot signed by openssl with the server's key.
ControlBytes desiredSnapshot(const test::CliEd25519Key& key, std::uint64_t revision) {
  msg body;
  body.v(1, revision).m(2, desiredInstance()).v(5, 1).s(7, "control-2026").v(10, 3);
  // Digest and signature both cover the body as it stands here, before fields 8 and 9 exist.
  // Appending either field first would change the bytes being signed, so new signed fields belong
  // above this line.
  auto digest = crypto::Sha256Sum(ByteView(body.b));
  auto signature = key.Sign(body.b);
  body.m(8, msg{ControlBytes(digest.begin(), digest.end())});
  wire::AppendBytesField(body.b, 9, ByteView(signature));
  return body.b;
}

// Issued against the instance's desired revision (1), not the snapshot's.
msg stopCommand(std::string id) {
  // Leaves out field 8, which the start and cancel commands in the tests below set to kIssued +
  // 60000.
  msg m;
  m.s(1, id).v(2, 2).s(3, kInstance).v(4, 1).v(5, 1).v(6, 100).v(7, kIssued).v(9, 3).v(10, 31);
  m.m(20, msg{});
  return m;
}

// A deletion whose nested intent names the same instance as the command, and which repeats the 12
// of the command's field 4 in both the payload and the intent. This is the command with which the
// tests reach PreflightCreationStop.
msg creationStopCommand(std::string id) {
  msg intent;
  intent.s(1, kInstance).s(2, kHost).s(3, "01890a5d-ac96-774b-bcce-b302099a8059").v(4, 12).v(5, 1).v(6, 1).v(12, 2);
  intent.s(14, "01890a5d-ac96-774b-bcce-b302099a8062").s(15, "01890a5d-ac96-774b-bcce-b302099a8061");
  msg payload;
  payload.s(1, "INSTANCE").s(2, "DELETE").v(3, 12).m(4, intent);
  msg m;
  m.s(1, id).v(2, 13).s(3, kInstance).v(4, 12).v(5, 1).v(6, 100).v(7, kIssued).v(9, 3).v(10, 31);
  m.m(24, payload);
  return m;
}

// Numbers the commands consecutively from first: first 2 with one command gives the range 2 to 2,
// first 1 with three gives 1 to 3. At least one command is needed, since an empty list would put
// the end before the start. No digest or signature is added, unlike in the snapshot and tombstone
// builders.
ControlBytes signedBatch(std::uint64_t first, const std::vector<msg>& commands) {
  msg p;
  p.v(1, first).v(2, first + commands.size() - 1);
  for (const auto& c : commands) p.m(3, c);
  return p.b;
}

// The command identifier (field 1) of a receipt or result payload.
std::string fieldOne(const ControlEnvelope& e) {
  std::string id;
  (void)consumeControlMessage(e.Payload, [&](std::uint32_t n, WireType, ByteView b, std::uint64_t) -> Error {
    // The first non-empty field 1 wins and later ones are passed over. A payload without one gives
    // an empty string, and since the parse error is dropped, an identifier read before the error
    // is still returned.
    if (n == 1 && id.empty()) id.assign(b.begin(), b.end());
    return {};
  });
  return id;
}

// A server frame of the kind to the node, as the session hands it over.
ControlEnvelope serverFrame(ControlFrameKind kind, ControlBytes payload) {
  ControlEnvelope e;
  e.ProtocolMajor = 1;
  e.ProtocolMinor = 31;
  e.Kind = kind;
  e.HostID = kHost;
  e.NodeID = kHost;
  e.ConnectionID = "conn-0";
  // The sequence and connection are the same on each frame built here, which is good enough for
  // calls straight into the processor. A running session fences a skipped sequence or a foreign
  // connection, so frames for it come from the scripted server instead.
  e.Sequence = 1;
  e.CredentialEpoch = 1;
  e.SentAt = kNow;
  e.Payload = std::move(payload);
  return e;
}

// Knows a single key identifier and fails for others with the text "untrusted key", which the
// tombstone test compares. It ignores the time it is asked about and borrows the key, which must
// outlive it.
class KeyResolver final : public ControlSigningKeyResolver {
 public:
  explicit KeyResolver(const test::CliEd25519Key& key) : key_(key) {}
  Result<ControlBytes> ResolveControlSigningKey(const Context&, std::string_view id, Time) override {
    if (id != "control-2026") return Fail(Error::New("untrusted key"));
    return ControlBytes(key_.PublicKey().begin(), key_.PublicKey().end());
  }

 private:
  const test::CliEd25519Key& key_;
};

// Seeds the journal with desired state and one running instance, and wires a processor whose only
// command handler is a counting stop. Tests that need other services or handlers replace the
// processor before they connect, because a session borrows it by raw pointer.
class ControlProcessorTest : public ::testing::Test {
 protected:
  // The key is made once per suite, not per test. The derived fixture below is a suite of its own
  // to gtest, so it gets a new key here after the first suite's was deleted.
  static void SetUpTestSuite() { key_ = new test::CliEd25519Key(); }
  static void TearDownTestSuite() { delete key_; }

  void SetUp() override {
    journal_ = fixtures::OpenTestJournal(dir_, &clock_);
    ASSERT_TRUE(journal_);
    auto desired = fixtures::MakeDesired(kHost, 11, 3);
    // An Error is true when it holds a failure, so ASSERT_FALSE expects success here. A Result is
    // the other way round and is checked with ASSERT_TRUE.
    ASSERT_FALSE(SaveDesired(*journal_, Background(), desired));
    auto actual = fixtures::MakeActual(kHost, 1);
    actual.Instances.push_back({.InstanceID = kInstance, .Revision = 1, .State = ActualRunning});
    ASSERT_FALSE(SaveActual(*journal_, Background(), actual));
    // In session tests this runs on the session's side while the test thread waits, hence the
    // atomic counter. The list of identifiers is a plain vector, so a test should read it only
    // after the command's result has come over the socket.
    handlers_.StopInstance = std::make_shared<CommandHandlerFunc>(
        [this](const Context&, Execution&, const Command& c) -> qb::Result<CommandResult> {
          ++stops_;
          stopped_.push_back(c.ID);
          // The finish lies 5 s ahead of the clock. While the clock stands still, an
          // acknowledgement therefore arrives before the finish: received at kNow, it is recorded
          // as kNow + 5 s, which the first test checks.
          return fixtures::Succeeded(clock_.Now() + 5s, 2);
        });
    auto d = Dispatcher::New(journal_.get(), nullptr, handlers_, nullptr);
    ASSERT_TRUE(d) << d.error().Message();
    dispatcher_ = std::move(*d);
    auto p = NewJournalControlProcessor(journal_.get(), dispatcher_.get(), &keys_, nullptr,
                                        [](const Context&) { return Result<ControlBytes>(ControlBytes{8, 1}); });
    ASSERT_TRUE(p) << p.error().Message();
    processor_ = std::move(*p);
  }

  // One connection: a fresh socket pair, session and scripted server.
  struct Connection {
    std::shared_ptr<test::MemoryControlSocket> node;
    std::unique_ptr<ScriptedControlServer> server;
    std::unique_ptr<ControlSession> session;
    std::jthread run;
    Error ended;
    // Waits for the session to end by itself, so without a prior close it suits sessions that are
    // expected to fail. The error is read only after the join, which makes the other thread's
    // write visible, and the joinable check allows a second call.
    Error finish() {
      if (run.joinable()) run.join();
      return ended;
    }
    // Closing comes first: a healthy session keeps running, and joining it before the close would
    // wait without end. The session then ends with ErrMemorySocketClosed.
    void hangUp() {
      (void)node->Close();
      (void)finish();
    }
    // A failed assertion returns early; the run must still end before the
    // thread is joined.
    ~Connection() {
      if (node) (void)node->Close();
    }
  };

  // Returns once the node's hello was read and the welcome sent, which does not mean the node has
  // processed the welcome yet. A test that depends on its effect must first wait for some answer
  // from the node.
  std::unique_ptr<Connection> connect(WelcomeOptions welcome = {}) {
    auto c = std::make_unique<Connection>();
    auto [node, server] = test::NewMemoryControlSocketPair();
    c->node = node;
    c->server = std::make_unique<ScriptedControlServer>(
        server, ScriptedControlServer::Options{.HostID = kHost, .Now = kNow});
    ControlSessionConfig config;
    config.HostID = kHost;
    config.NodeID = kHost;
    config.CredentialEpoch = 1;
    config.Hello.InstallationIdentityDigest.fill(1);
    config.Hello.OSFamily = "WINDOWS";
    config.Hello.OSRelease = "10.0";
    config.Hello.Architecture = "amd64";
    config.Hello.NodeVersion = "1.4.0";
    config.Hello.AdapterProtocol = {1, 2};
    config.Hello.Capabilities = {"HOST_SYSTEM_METRICS_V1"};
    config.Hello.HostKeyFingerprint.fill(2);
    config.Hello.NodeTime = kNow;
    config.Hello.SessionNonce.assign(32, 3);
    // Returns the payload unchanged, so the tests need no signing key for the node.
    config.SignHeartbeat = [](const ControlEnvelope&, ByteView p) { return Result<ControlBytes>(ControlBytes(p.begin(), p.end())); };
    config.Clock = &clock_;
    // The clock jumps 30 s at a time; an I/O under way must not time out.
    config.ReadTimeout = config.WriteTimeout = 24h;
    // The session keeps plain pointers to the socket, the processor and the fixture's clock. Hang
    // up before replacing any of them.
    auto session = NewControlSession(node.get(), processor_.get(), config);
    EXPECT_TRUE(session) << session.error().Message();
    c->session = std::move(*session);
    // The thread works through a raw pointer because ownership moves to the caller on return. The
    // object itself stays where it is on the heap, so the pointer remains good.
    Connection* raw = c.get();
    c->run = std::jthread([raw] { raw->ended = raw->session->Run(Background()); });
    // EXPECT is used because gtest's fatal assertions return without a value and so cannot stand
    // in a function that returns one.
    EXPECT_TRUE(c->server->Expect(ControlFrameNodeHello));
    EXPECT_FALSE(c->server->Welcome(welcome));
    return c;
  }

  // Decodes a one-command batch so that the test gets the Command exactly as it would come off the
  // wire. Nothing is written to the journal until the test passes it to Accept.
  Command storedStop(std::uint64_t sequence, std::string id) {
    auto decoded =
        UnmarshalCommandBatch(serverFrame(ControlFrameCommandBatch, signedBatch(sequence, {stopCommand(id)})));
    EXPECT_TRUE(decoded) << decoded.error().Message();
    return decoded->Commands.front();
  }

  static std::string field1(const ControlEnvelope& e) { return fieldOne(e); }

  static test::CliEd25519Key* key_;
  // Declared ahead of the journal, which holds a pointer to it. Members are destroyed in reverse
  // order, so the clock outlives the journal.
  ManualClock clock_{kNow};
  test::TempDir dir_;
  // The order of these members matters: the processor borrows the journal, the dispatcher and the
  // key resolver, and as the later declaration it is destroyed before them.
  std::unique_ptr<Journal> journal_;
  HandlerSet handlers_;
  std::unique_ptr<Dispatcher> dispatcher_;
  // Dereferences the suite's key while the fixture is being constructed, which works because gtest
  // calls SetUpTestSuite before it constructs the first test.
  KeyResolver keys_{*key_};
  std::unique_ptr<JournalControlProcessor> processor_;
  std::atomic<int> stops_{0};
  std::vector<std::string> stopped_;
};
test::CliEd25519Key* ControlProcessorTest::key_ = nullptr;

// Frames of the kind the node sends until the next heartbeat, by command.
std::map<std::string, int> countUntilHeartbeat(ScriptedControlServer& server, ControlFrameKind kind) {
  // The heartbeat serves as an end marker: whatever the node sent before it is counted, including
  // frames that were already queued. Callers advance the clock by 30 s first so that a heartbeat
  // falls due; otherwise the wait might not end. The map is also empty when reading fails, but
  // then the expectation has already failed the test.
  std::map<std::string, int> counts;
  auto frames = server.Until(ControlFrameNodeHeartbeat);
  EXPECT_TRUE(frames) << frames.error().Message();
  if (!frames) return counts;
  for (const auto& f : *frames) {
    if (f.Kind == kind) ++counts[fieldOne(f)];
  }
  return counts;
}

TEST_F(ControlProcessorTest, CommandsFlowInAndResultsFlowBackAcrossReconnects) {
  // Accepted by an earlier connection, never run.
  ASSERT_TRUE(Accept(*journal_, Background(), storedStop(1, "cmd-pending")));

  auto c = connect();
  ASSERT_FALSE(c->server->Send(ControlFrameDesiredStateSnapshot, desiredSnapshot(*key_, 12)));
  // The pending command is announced again and resumed after the snapshot.
  std::vector<ControlEnvelope> seen;
  // Keeps every frame up to the result instead of skipping to it, so that the count of receipts
  // below covers the whole stretch and would show a second announcement.
  for (;;) {
    auto f = c->server->Next();
    ASSERT_TRUE(f) << f.error().Message();
    seen.push_back(*f);
    if (f->Kind == ControlFrameCommandResult && field1(*f) == "cmd-pending") break;
  }
  EXPECT_EQ(seen.front().Kind, ControlFrameCommandReceipt);
  EXPECT_EQ(field1(seen.front()), "cmd-pending");
  // Announced once, although both the pending replay and the outbound poll
  // owe it a receipt on this connection.
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                          [](const ControlEnvelope& f) { return f.Kind == ControlFrameCommandReceipt; }),
            1);
  EXPECT_EQ(stopped_, std::vector<std::string>{"cmd-pending"});

  // A new batch, whose envelope acknowledges everything read so far: the
  // pending command's result is now acknowledged in the journal.
  ASSERT_FALSE(c->server->Send(ControlFrameCommandBatch, signedBatch(2, {stopCommand("cmd-new")})));
  auto receipt = c->server->Expect(ControlFrameCommandReceipt);
  ASSERT_TRUE(receipt) << receipt.error().Message();
  EXPECT_EQ(test::ProtocDecodeRaw(receipt->Payload), "1: \"cmd-new\"\n2: 1\n4: 1\n");
  {
    // The journal can be read without further waiting because the receipt of cmd-new has arrived,
    // and the acknowledgement in that batch's envelope is recorded before the receipt goes out.
    auto rec = Record(*journal_, Background(), "cmd-pending");
    ASSERT_TRUE(rec && rec->AcknowledgedAt);
    // Acknowledged before its (future-dated) finish: dated at the finish.
    EXPECT_EQ(*rec->AcknowledgedAt, rec->Result->FinishedAt);
  }
  for (;;) {
    auto f = c->server->Next();
    ASSERT_TRUE(f) << f.error().Message();
    if (f->Kind == ControlFrameCommandResult) {
      EXPECT_EQ(field1(*f), "cmd-new");
      break;
    }
  }
  auto rec = Record(*journal_, Background(), "cmd-new");
  ASSERT_TRUE(rec && rec->Result);
  EXPECT_FALSE(rec->Result->Failure) << rec->Result->Failure->Code;
  // The server has sent no frame since it read this result, so nothing can have acknowledged it
  // yet. That open result is what the next connection has to deliver again.
  EXPECT_FALSE(rec->AcknowledgedAt);
  // Polls until the next heartbeat repeat neither receipt nor result.
  clock_.Advance(30s);
  EXPECT_TRUE(countUntilHeartbeat(*c->server, ControlFrameCommandResult).empty());

  // The connection drops before the server acknowledged the new result.
  c->hangUp();
  // The session must report the closed socket itself as its end, not a fencing error, which shows
  // that nothing earlier on this connection was refused.
  EXPECT_TRUE(Is(c->ended, test::ErrMemorySocketClosed)) << c->ended.Message();

  // The next connection owes that result once more, once, and the
  // acknowledged one not at all.
  auto d = connect();
  // What was delivered is remembered per connection, so the new one starts with a snapshot again.
  // Sending revision 12 a second time is accepted.
  ASSERT_FALSE(d->server->Send(ControlFrameDesiredStateSnapshot, desiredSnapshot(*key_, 12)));
  std::map<std::string, int> results;
  std::map<std::string, int> receipts;
  while (results.empty()) {
    auto f = d->server->Next();
    ASSERT_TRUE(f) << f.error().Message();
    if (f->Kind == ControlFrameCommandResult) ++results[field1(*f)];
    if (f->Kind == ControlFrameCommandReceipt) ++receipts[field1(*f)];
  }
  // As long as its result is unacknowledged, a command is owed its receipt again as well. The
  // acknowledged cmd-pending must show up in neither map.
  EXPECT_EQ(receipts, (std::map<std::string, int>{{"cmd-new", 1}}));
  EXPECT_EQ(results, (std::map<std::string, int>{{"cmd-new", 1}}));
  // The node's own acknowledgement of the snapshot may still be on its way:
  // wait for the one that answers this frame.
  const std::uint64_t ours = d->server->Frame(ControlFrameCumulativeAcknowledgement, {}).Sequence;
  ASSERT_FALSE(d->server->Acknowledge());
  for (;;) {
    auto f = d->server->Next();
    ASSERT_TRUE(f) << f.error().Message();
    ASSERT_NE(f->Kind, ControlFrameCommandResult);
    if (f->Kind == ControlFrameCumulativeAcknowledgement && f->CumulativeACK >= ours) break;
  }
  rec = Record(*journal_, Background(), "cmd-new");
  ASSERT_TRUE(rec && rec->AcknowledgedAt);
  // The clock moved 30 s after the command ended, so the acknowledgement at kNow + 30 s is later
  // than the finish at kNow + 5 s and keeps its own time, unlike that of cmd-pending above.
  EXPECT_EQ(*rec->AcknowledgedAt, clock_.Now());
  clock_.Advance(30s);
  EXPECT_TRUE(countUntilHeartbeat(*d->server, ControlFrameCommandResult).empty());
  // Each command ran once, however often its result was owed.
  EXPECT_EQ(stops_.load(), 2);
  d->hangUp();
}

// A finished command's result is known to the poll (from the journal) as
// soon as the command worker has stored it, before the worker hands its own
// copy to the loop: whichever reaches the loop first is sent, the other is
// dropped, once per connection.
TEST_F(ControlProcessorTest, EachResultIsClaimedOncePerConnectionByThePollOrTheWorker) {
  ControlEnvelope desired;
  desired.ProtocolMajor = 1;
  desired.ProtocolMinor = 31;
  desired.Kind = ControlFrameDesiredStateSnapshot;
  desired.HostID = desired.NodeID = kHost;
  desired.ConnectionID = "conn-1";
  desired.Sequence = 2;
  desired.CredentialEpoch = 1;
  desired.SentAt = kNow;
  desired.Payload = desiredSnapshot(*key_, 12);
  // Stands for a new connection without a session: the welcome begins a fresh delivery state and
  // the trusted snapshot after it supplies the host, so the order matters. A fatal assertion
  // leaves only this lambda, which is why its calls are wrapped in ASSERT_NO_FATAL_FAILURE.
  auto open = [&] {
    ServerControlWelcome welcome{.ServerTime = kNow, .HostTimeState = "TRUSTED"};
    ASSERT_FALSE(processor_->ObserveControlWelcome(welcome, kNow));
    auto handled = processor_->Handle(Background(), desired);
    ASSERT_TRUE(handled) << handled.error().Message();
  };
  ASSERT_NO_FATAL_FAILURE(open());
  std::uint64_t sequence = 1;
  // Accepted and completed straight in the journal, with no handler involved. cmd-polled gets
  // sequence 1 and cmd-claimed sequence 2, which fixes the order in which a poll lists them.
  for (const std::string id : {"cmd-polled", "cmd-claimed"}) {
    ASSERT_TRUE(Accept(*journal_, Background(), storedStop(sequence++, id)));
    ASSERT_FALSE(Complete(*journal_, Background(), id, fixtures::Succeeded(kNow, 2)));
  }
  auto polledResults = [&] {
    std::vector<std::string> ids;
    auto frames = processor_->PollControlFrames(Background());
    EXPECT_TRUE(frames) << frames.error().Message();
    for (const auto& f : frames ? *frames : OutboundControlFrames{}) {
      if (f.Kind != ControlFrameCommandResult) continue;
      // The frame names its command outside the payload too, and both must agree, since the claim
      // is made by that name while the server reads the payload.
      EXPECT_EQ(f.CommandID, fieldOne(ControlEnvelope{.Payload = f.Payload}));
      ids.push_back(f.CommandID);
    }
    return ids;
  };
  // The worker's copy of one result reaches the loop before the poll does.
  EXPECT_TRUE(processor_->ClaimCommandResult(Background(), "cmd-claimed"));
  // The claim above counts as delivery, so the poll leaves cmd-claimed out although the journal
  // still holds its result unacknowledged.
  EXPECT_EQ(polledResults(), std::vector<std::string>{"cmd-polled"});
  // The poll sent the other: the worker's copy arriving now is dropped.
  EXPECT_FALSE(processor_->ClaimCommandResult(Background(), "cmd-polled"));
  EXPECT_FALSE(processor_->ClaimCommandResult(Background(), "cmd-claimed"));
  EXPECT_TRUE(polledResults().empty());

  // Unacknowledged, both are owed once more on the next connection.
  ASSERT_NO_FATAL_FAILURE(open());
  // The second welcome dropped the earlier claims, so both results are due again, lowest sequence
  // first.
  EXPECT_EQ(polledResults(), (std::vector<std::string>{"cmd-polled", "cmd-claimed"}));
  // The server acknowledged what the poll sent, and the poll let it go,
  // before the worker's copy arrived: that copy is not owed either.
  ASSERT_FALSE(MarkAcknowledged(*journal_, Background(), "cmd-polled", kNow));
  EXPECT_TRUE(polledResults().empty());
  EXPECT_FALSE(processor_->ClaimCommandResult(Background(), "cmd-polled"));
}

TEST_F(ControlProcessorTest, RefusedCreationStopBatchLeavesTheJournalUntouched) {
  int preflights = 0;
  auto p = NewJournalControlProcessor(
      journal_.get(), dispatcher_.get(), &keys_, nullptr,
      [](const Context&) { return Result<ControlBytes>(ControlBytes{8, 1}); }, {},
      ControlProcessorServices{.PreflightCreationStop = [&](const Context&, const Command&) {
        ++preflights;
        return Error{};
      }});
  ASSERT_TRUE(p);
  // Has to happen before the first connect, because the sessions take the pointer from this
  // member.
  processor_ = std::move(*p);
  struct Case {
    const char* name;
    void (*edit)(ControlEnvelope&) = nullptr;
  };
  // Each edit breaks one property of an otherwise valid frame. For instance, acknowledging 9
  // claims receipt of frames the node has not sent by then.
  const Case cases[] = {
      {"skipped sequence", [](auto& e) { ++e.Sequence; }},
      {"other connection", [](auto& e) { e.ConnectionID = "conn-9"; }},
      {"other minor", [](auto& e) { e.ProtocolMinor = 30; }},
      {"unsent acknowledgement", [](auto& e) { e.CumulativeACK = 9; }},
  };
  for (const auto& tc : cases) {
    // Fencing ends the session, so each case needs a connection of its own, and the frame is built
    // on it to start from the right sequence and connection.
    auto c = connect();
    ControlEnvelope frame = c->server->Frame(ControlFrameCommandBatch, signedBatch(1, {creationStopCommand("cmd-stop")}));
    tc.edit(frame);
    ASSERT_FALSE(c->server->SendEnvelope(frame));
    // Calls finish without closing the socket first, so the session has to end on its own account.
    // The zero count below shows that the envelope is checked before the reader acts on the batch.
    EXPECT_TRUE(Is(c->finish(), ErrControlFenced)) << tc.name;
    EXPECT_TRUE(Is(Record(*journal_, Background(), "cmd-stop").error(), sqlite::ErrNoRows)) << tc.name;
    EXPECT_EQ(preflights, 0) << tc.name;
  }

  // The same batch in order is acted on by the reader at once.
  auto c = connect();
  ASSERT_FALSE(c->server->Send(ControlFrameCommandBatch, signedBatch(1, {creationStopCommand("cmd-stop")})));
  ASSERT_TRUE(c->server->Until(ControlFrameCommandReceipt));
  // A lower bound on purpose: the reader runs the check, and the test leaves open whether it runs
  // again when the loop pre-accepts the same batch.
  EXPECT_GE(preflights, 1);
  EXPECT_TRUE(Record(*journal_, Background(), "cmd-stop"));
  c->hangUp();
}

TEST_F(ControlProcessorTest, CreationStopWithoutItsFlowEndsWithItsOwnResultAndTheSessionStaysUp) {
  // Neither the processor nor the dispatcher has the creation-stop flow.
  auto c = connect();
  ASSERT_FALSE(c->server->Send(ControlFrameCommandBatch, signedBatch(1, {creationStopCommand("cmd-stop")})));
  // With no creation-stop service the command is not stored ahead of time, yet it still has to end
  // in a recorded result. Waiting for that result also guarantees the journal row read next.
  auto frames = c->server->Until(ControlFrameCommandResult);
  ASSERT_TRUE(frames) << frames.error().Message();
  auto rec = Record(*journal_, Background(), "cmd-stop");
  ASSERT_TRUE(rec && rec->Result && rec->Result->Failure) << (rec ? "no result" : rec.error().Message());
  EXPECT_EQ(rec->Result->Failure->Code, "CAPABILITY_UNAVAILABLE");
  // The session carries on: a later command runs on the same connection.
  ASSERT_FALSE(c->server->Send(ControlFrameCommandBatch, signedBatch(2, {stopCommand("cmd-after")})));
  ASSERT_TRUE(c->server->Until(ControlFrameCommandResult));
  auto after = Record(*journal_, Background(), "cmd-after");
  EXPECT_TRUE(after && after->Result);
  c->hangUp();
}

TEST_F(ControlProcessorTest, TheReaderStoresNothingBeforeTheCreationStopCheckAndWhatItStoresIsThisDeliverys) {
  // The service reads this through a reference, so flipping it between two calls changes the
  // answer for one and the same frame.
  bool refuse = true;
  auto p = NewJournalControlProcessor(
      journal_.get(), dispatcher_.get(), &keys_, nullptr,
      [](const Context&) { return Result<ControlBytes>(ControlBytes{8, 1}); }, {},
      ControlProcessorServices{.PreflightCreationStop = [&](const Context&, const Command&) {
        return refuse ? Error::New("creation cannot be stopped now") : Error{};
      }});
  ASSERT_TRUE(p);
  processor_ = std::move(*p);
  auto c = connect();
  ControlEnvelope frame =
      c->server->Frame(ControlFrameCommandBatch, signedBatch(1, {creationStopCommand("cmd-stop")}));
  // False means the reader did not take the batch. The refusal must come before the store, or a
  // row would remain for a deletion whose creation was never stopped.
  EXPECT_FALSE(processor_->InterceptStorageRootCancelBatch(Background(), frame));
  EXPECT_TRUE(Is(Record(*journal_, Background(), "cmd-stop").error(), sqlite::ErrNoRows)) << "stored before the check";

  refuse = false;
  EXPECT_TRUE(processor_->InterceptStorageRootCancelBatch(Background(), frame));
  ASSERT_TRUE(Record(*journal_, Background(), "cmd-stop"));
  // The loop's pre-acceptance of the same frame counts the reader's store
  // as its own, so the command is a first delivery (an expired one would
  // end "COMMAND_EXPIRED", not be replayed as a redelivery).
  auto pre = processor_->PreacceptCommandBatch(Background(), frame);
  ASSERT_TRUE(pre) << pre.error().Message();
  EXPECT_TRUE(pre->StoredCommandIDs.contains("cmd-stop"));
  // Only once: a real redelivery later is not a first delivery.
  auto again = processor_->PreacceptCommandBatch(Background(), frame);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->StoredCommandIDs.contains("cmd-stop"));
  c->hangUp();
}

TEST_F(ControlProcessorTest, TheWelcomeSwitchesTheMemoryBudgetThroughTheRuntimeStore) {
  // Reads the row anew on each call, so the test compares the persisted switch with the journal's
  // own view and not with a remembered value.
  auto enabled = [&] {
    return *journal_->With(Background(), [](RuntimeStatement& db) {
      return db.QueryOne<bool>("SELECT enabled FROM runtime_memory_metadata WHERE singleton = 1");
    });
  };
  ServerControlWelcome welcome;
  welcome.ServerTime = kNow;
  welcome.HostTimeState = "TRUSTED";
  welcome.EnabledCapabilities = {"RUNTIME_MEMORY_BUDGET_V1"};
  ASSERT_FALSE(processor_->ObserveControlWelcome(welcome, kNow));
  EXPECT_TRUE(enabled());
  EXPECT_TRUE(journal_->MemoryBudgetEnabled());
  // The store's own view agrees with the row it switched.
  EXPECT_TRUE(runtime::JournalStateStore(*journal_).RuntimeMemoryBudgetEnabled());
  // A welcome states the whole set of capabilities: one that leaves the memory budget out switches
  // it off again instead of leaving the earlier setting in force.
  welcome.EnabledCapabilities.clear();
  ASSERT_FALSE(processor_->ObserveControlWelcome(welcome, kNow));
  EXPECT_FALSE(enabled());
  EXPECT_FALSE(journal_->MemoryBudgetEnabled());
}

TEST_F(ControlProcessorTest, AModCancelIsDispatchedAtOnceNotBehindThePlanItCancels) {
  std::vector<std::string> ran;
  handlers_.ModManagement = std::make_shared<CommandHandlerFunc>(
      [&](const Context&, Execution&, const Command& c) -> qb::Result<CommandResult> {
        ran.push_back(c.ID);
        return fixtures::Succeeded(clock_.Now() + 5s, 1);
      });
  auto d = Dispatcher::New(journal_.get(), nullptr, handlers_, nullptr);
  ASSERT_TRUE(d);
  dispatcher_ = std::move(*d);
  // The processor holds a raw pointer to its dispatcher, and the assignment above destroyed the
  // old one. A new processor is needed before anything else is handled.
  auto p = NewJournalControlProcessor(journal_.get(), dispatcher_.get(), &keys_, nullptr,
                                      [](const Context&) { return Result<ControlBytes>(ControlBytes{8, 1}); });
  ASSERT_TRUE(p);
  processor_ = std::move(*p);
  // The cancel carries 32 in field 10, and both the connection and the frame below are set to
  // minor 32 to go with it.
  auto c = connect(WelcomeOptions{.Minor = 32});
  msg cancel;
  cancel.s(1, "cmd-cancel").v(2, 23).s(3, kHost).v(4, 11).v(5, 1).v(6, 60).v(7, kIssued);
  cancel.v(8, kIssued + 60000).v(9, 3).v(10, 32).m(31, msg{}.s(1, "op-1"));
  ControlEnvelope frame = c->server->Frame(ControlFrameCommandBatch, signedBatch(1, {cancel}));
  frame.ProtocolMinor = 32;
  // The plan being cancelled holds the host lock for as long as it runs.
  auto plan = dispatcher_->hostLocks().lock(kHost);
  auto pre = processor_->PreacceptCommandBatch(Background(), frame);
  ASSERT_TRUE(pre) << pre.error().Message();
  // The handler has already run when pre-acceptance returns, so the cancel was carried out within
  // that call and not queued for the command worker.
  EXPECT_EQ(ran, (std::vector<std::string>{"cmd-cancel"}));
  ASSERT_EQ(pre->Receipts.size(), 1u);
  auto rec = Record(*journal_, Background(), "cmd-cancel");
  ASSERT_TRUE(rec && rec->Result);
  EXPECT_FALSE(rec->Result->Failure) << rec->Result->Failure->Code;
  c->hangUp();
}

TEST_F(ControlProcessorTest, UntrustedTimeLetsOnlySafetyCommandsThrough) {
  struct Case {
    const char* name;
    WelcomeOptions welcome;
    bool trusted;
  };
  // The limit of 300 s is inclusive and applies to the distance in either direction: a server
  // clock 301 s ahead is untrusted, one exactly 300 s behind is trusted. The last case also
  // follows two untrusted ones on the same processor, so trust must come back with a good welcome.
  const Case cases[] = {
      {"trusted", {}, true},
      {"host time untrusted", {.HostTimeState = "TIME_UNTRUSTED"}, false},
      {"skew 301 s", {.ServerTime = kNow + 301s}, false},
      {"skew exactly 300 s", {.ServerTime = kNow - 300s}, true},
  };
  for (const auto& tc : cases) {
    auto c = connect(tc.welcome);
    // A round trip makes sure the welcome was observed.
    ASSERT_FALSE(c->server->Acknowledge());
    ASSERT_TRUE(c->server->Expect(ControlFrameCumulativeAcknowledgement));
    EXPECT_EQ(processor_->timeTrusted(), tc.trusted) << tc.name;
    c->hangUp();
  }

  // A start command while untrusted fences before touching the journal;
  // a stop goes through.
  auto c = connect({.HostTimeState = "TIME_UNTRUSTED"});
  ASSERT_FALSE(c->server->Acknowledge());
  ASSERT_TRUE(c->server->Expect(ControlFrameCumulativeAcknowledgement));
  msg start = stopCommand("cmd-start");
  start = msg();
  start.s(1, "cmd-start").v(2, 1).s(3, kInstance).v(4, 12).v(5, 1).v(6, 60).v(7, kIssued).v(8, kIssued + 60000);
  start.v(9, 3).v(10, 31).m(20, msg{});
  // Never goes over the socket but straight to the processor, so the refusal comes back as a
  // return value and the connection stays open for the second half.
  ControlEnvelope e = c->server->Frame(ControlFrameCommandBatch, signedBatch(1, {start}));
  auto refused = processor_->PreacceptCommandBatch(Background(), e);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrControlFenced));
  EXPECT_TRUE(Is(Record(*journal_, Background(), "cmd-start").error(), sqlite::ErrNoRows));
  // Reuses the envelope and command sequence 1 for another command, which works because the
  // refused start left nothing in the journal.
  e.Payload = signedBatch(1, {stopCommand("cmd-stop")});
  auto accepted = processor_->PreacceptCommandBatch(Background(), e);
  ASSERT_TRUE(accepted) << accepted.error().Message();
  EXPECT_EQ(accepted->StoredCommandIDs, std::set<std::string>{"cmd-stop"});
  c->hangUp();
}

TEST_F(ControlProcessorTest, DesiredSnapshotNeedsAPermissionEpoch) {
  // Has neither a connection nor a sequence, and the unedited envelope is still accepted at the
  // end. The processor leaves those two to the session.
  ControlEnvelope e;
  e.ProtocolMajor = 1;
  e.Kind = ControlFrameDesiredStateSnapshot;
  e.HostID = e.NodeID = kHost;
  e.CredentialEpoch = 1;
  e.Payload = desiredSnapshot(*key_, 12);
  struct Case {
    const char* name;
    std::uint32_t minor;
    void (*edit)(ControlBytes&) = nullptr;
  };
  // The duplicate repeats the 3 already present in field 10 and is appended after signing. The
  // other case keeps the document intact and lowers only the envelope's minor.
  const Case cases[] = {
      {"minor 2", 2, nullptr},
      {"field 10 twice", 31, [](ControlBytes& p) { wire::AppendVarintField(p, 10, 3); }},
  };
  for (const auto& tc : cases) {
    ControlEnvelope f = e;
    f.ProtocolMinor = tc.minor;
    if (tc.edit) tc.edit(f.Payload);
    auto r = processor_->Handle(Background(), f);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_TRUE(Is(r.error(), ErrControlFenced)) << tc.name;
  }
  e.ProtocolMinor = 31;
  auto stored = processor_->Handle(Background(), e);
  ASSERT_TRUE(stored) << stored.error().Message();
  // Storing a snapshot produces no frames of its own from Handle.
  EXPECT_TRUE(stored->empty());
}

TEST_F(ControlProcessorTest, ConstructionChecks) {
  auto heartbeat = [](const Context&) { return Result<ControlBytes>(ControlBytes{}); };
  auto missing = NewJournalControlProcessor(journal_.get(), dispatcher_.get(), nullptr, nullptr, heartbeat);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "game host control processor requires journal, dispatcher, trust keys, and heartbeat");
  // The list holds one null element. An empty list is something else and valid, as the fixture's
  // own processor is built without a guard.
  auto nil_guard = NewJournalControlProcessor(journal_.get(), dispatcher_.get(), &keys_, nullptr, heartbeat, {nullptr});
  ASSERT_FALSE(nil_guard);
  EXPECT_EQ(nil_guard.error().Message(), "game host desired guard cannot be nil");
}

}  // namespace
}  // namespace qb::gamehost

namespace qb::gamehost {
namespace {

// Accepts whatever it is given and keeps the revocations alone, so a test can tell what passed the
// processor's own checks.
class RecordingOccurrences final : public ControlOccurrenceSink {
 public:
  Error DeliverControlOccurrences(const Context&, const ControlOccurrenceWindow&) override { return {}; }
  Error RevokeControlOccurrences(const Context&, const ControlOccurrenceRevocation& r) override {
    revoked.push_back(r);
    return {};
  }
  std::vector<ControlOccurrenceRevocation> revoked;
};

// Answers with a recognisable payload, which lets the test see that Handle passes the sink's
// frames back unchanged.
class RecordingUpgrades final : public ControlUpgradeSink {
 public:
  Result<OutboundControlFrames> HandleControlUpgradeDirective(const Context&, const NodeUpgradeDirective& d) override {
    directives.push_back(d);
    return OutboundControlFrames{{.Kind = ControlFrameNodeHeartbeat, .Payload = {7}}};
  }
  std::vector<NodeUpgradeDirective> directives;
};

class ControlProcessorFramesTest : public ControlProcessorTest {
 protected:
  // A tombstone batch for the sequences first..last, signed by the server's
  // key with openssl.
  ControlBytes tombstones(std::uint64_t first, std::uint64_t last, std::string keyID = "control-2026") {
    msg m;
    m.v(1, first).v(2, last);
    // Both ends are included: 1 to 2 yields entries for cmd-1 and cmd-2, while equal ends yield a
    // single entry, which is what a probe needs.
    for (std::uint64_t s = first; s <= last; ++s) {
      m.m(3, msg().v(1, s).s(2, "cmd-" + std::to_string(s)).v(3, 1).v(4, 2).v(5, kIssued));
    }
    m.s(4, keyID);
    // The key identifier is part of the signed bytes; the digest and signature fields are not. A
    // batch naming another key is still signed correctly by the suite's key, so its refusal can
    // only come from the resolver.
    auto digest = crypto::Sha256Sum(ByteView(m.b));
    auto signature = key_->Sign(m.b);
    m.m(5, msg{ControlBytes(digest.begin(), digest.end())});
    wire::AppendBytesField(m.b, 6, ByteView(signature));
    return m.b;
  }
  std::int64_t storedTombstones() {
    return journal_->With(Background(), [](RuntimeStatement& db) {
      return db.QueryOne<std::int64_t>("SELECT COUNT(*) FROM command_sequence_tombstones");
    }).value();
  }
  // Builds a second processor on the fixture's journal and dispatcher and leaves the fixture's own
  // in place. The sink is borrowed and must outlive the returned processor.
  std::unique_ptr<JournalControlProcessor> processorWith(ControlOccurrenceSink* occurrences) {
    auto p = NewJournalControlProcessor(journal_.get(), dispatcher_.get(), &keys_, occurrences,
                                        [](const Context&) { return Result<ControlBytes>(ControlBytes{8, 1}); });
    EXPECT_TRUE(p) << p.error().Message();
    return std::move(*p);
  }
};

TEST_F(ControlProcessorFramesTest, TombstonesAreRecordedOnlyUnderATrustedKey) {
  auto untrusted = processor_->Handle(Background(), serverFrame(ControlFrameCommandSequenceTombstoneBatch,
                                                                tombstones(1, 2, "control-2020")));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().Message(), "untrusted key");
  // The key has to be resolved before anything is stored, so the refused batch must not leave even
  // part of its range behind.
  EXPECT_EQ(storedTombstones(), 0);

  auto got = processor_->Handle(Background(), serverFrame(ControlFrameCommandSequenceTombstoneBatch, tombstones(1, 2)));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(storedTombstones(), 2);
  // The withdrawn sequence now refuses the command that would have held it.
  ControlEnvelope stop = serverFrame(ControlFrameCommandBatch, signedBatch(1, {stopCommand("cmd-1")}));
  // Refused although the command's identifier matches the one in the tombstone: withdrawing a
  // sequence is final, even for the command it was meant for.
  EXPECT_FALSE(processor_->Handle(Background(), stop));
  EXPECT_EQ(stops_, 0);
}

TEST_F(ControlProcessorFramesTest, AModDispatchProbeIsAnsweredWithItsProof) {
  // The probe has the same wire form as a tombstone batch, so the same builder serves. It also
  // records its tombstone, as the count of 1 below shows.
  auto got = processor_->Handle(Background(), serverFrame(ControlFrameModDispatchProbe, tombstones(1, 1)));
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Kind, ControlFrameModDispatchProof);
  EXPECT_FALSE((*got)[0].Payload.empty());
  EXPECT_EQ(storedTombstones(), 1);
  // A probe covers one sequence only.
  EXPECT_FALSE(processor_->Handle(Background(), serverFrame(ControlFrameModDispatchProbe, tombstones(2, 3))));
}

TEST_F(ControlProcessorFramesTest, UpgradeDirectivesGoToTheUpgradeSinkOrAreRefused) {
  auto directive = [](bool goodDigest) {
    ControlBytes manifest(10, 'm');
    auto digest = crypto::Sha256Sum(ByteView(manifest));
    // One flipped bit in the digest is enough, with the manifest left as it was, so the two
    // variants differ in nothing but that mismatch.
    if (!goodDigest) digest[0] ^= 1;
    msg m;
    m.s(1, "release-1").s(2, "PATCH").m(3, msg{manifest}).m(4, msg{ControlBytes(digest.begin(), digest.end())});
    m.s(5, "control-2026").s(6, std::string(64, 's')).v(7, kIssued).s(8, "A").v(9, 1).v(10, 2);
    return serverFrame(ControlFrameNodeUpgradeDirective, m.b);
  };
  const ControlEnvelope frame = directive(true);

  auto without = processor_->Handle(Background(), frame);
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().Message(), "node upgrade capability is unavailable");

  RecordingUpgrades upgrades;
  auto upgrading = NewJournalControlProcessor(journal_.get(), dispatcher_.get(), &keys_, nullptr,
                                              [](const Context&) { return Result<ControlBytes>(ControlBytes{8, 1}); },
                                              {}, {.Upgrade = &upgrades});
  ASSERT_TRUE(upgrading) << upgrading.error().Message();
  auto got = (*upgrading)->Handle(Background(), frame);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Payload, ControlBytes{7});
  ASSERT_EQ(upgrades.directives.size(), 1u);
  EXPECT_EQ(upgrades.directives[0].ReleaseID, "release-1");
  EXPECT_EQ(upgrades.directives[0].NewSchemaVersion, 2u);
  // A directive whose manifest digest does not match never reaches the sink.
  EXPECT_FALSE((*upgrading)->Handle(Background(), directive(false)));
  EXPECT_EQ(upgrades.directives.size(), 1u);
}

TEST_F(ControlProcessorFramesTest, OccurrenceRevocationsGoToTheScheduleOrAreRefused) {
  auto revocation = [](std::vector<std::string> ids) {
    msg m = msg().s(1, "sched-1").v(2, 3);
    // The identifiers go out in the order given, without sorting, so that the test can send a list
    // in the wrong order.
    for (const auto& id : ids) m.s(3, id);
    return serverFrame(ControlFrameOccurrenceRevocation, m.b);
  };
  auto without = processor_->Handle(Background(), revocation({"occ-1"}));
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().Message(), "schedule capability is unavailable");

  RecordingOccurrences occurrences;
  auto p = processorWith(&occurrences);
  auto got = p->Handle(Background(), revocation({"occ-1", "occ-2"}));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->empty());
  ASSERT_EQ(occurrences.revoked.size(), 1u);
  EXPECT_EQ(occurrences.revoked[0].ScheduleID, "sched-1");
  EXPECT_EQ(occurrences.revoked[0].ScheduleRevision, 3u);
  EXPECT_EQ(occurrences.revoked[0].OccurrenceIDs, (std::vector<std::string>{"occ-1", "occ-2"}));
  // The same two identifiers out of ascending order are refused before the sink is called, so its
  // count stays at 1.
  EXPECT_FALSE(p->Handle(Background(), revocation({"occ-2", "occ-1"})));
  EXPECT_EQ(occurrences.revoked.size(), 1u);
}

}  // namespace
}  // namespace qb::gamehost
