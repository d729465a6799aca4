/*
 * Runs real sessions over a socket pair: a thread of the fixture serves one end while the test
 * body plays the desktop client on the other, sending encoded frames and checking the replies, the
 * error that ended Serve and what reached the handler. Deadlines are read from a manual clock, so
 * they pass when a test advances it and not by waiting. Counters and release gates hold handlers
 * at known points, which fixes the order of threads that would otherwise race. The error from
 * Serve is stored by the serving thread without a lock, so a test joins that thread before it
 * looks at it.
 */
#include "base/sync/mutex.h"
#include "desktop/ipc/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log/log.h"
#include "base/time/clock.h"
#include "desktop/ipc/hello.h"
#include "desktop/ipc/ipc_test_socket_stream.h"
#include "support/release_gate.h"

namespace qb::desktop::ipc {
namespace {

using namespace std::chrono_literals;
using ipctest::SocketPair;
using ipctest::SocketStream;

// The SID that served sessions are created with; TestHandler checks that it reaches Handle
// unchanged.
const std::string kSID = "S-1-22-1-1000";

// Counts that tests wait for.
class Counter {
 public:
  // Wakes every waiter, since waiters may wait for different counts and each has to test its own.
  void Add() {
    sync::MutexLock lock(mu_);
    ++n_;
    cv_.NotifyAll();
  }
  // Returns at once when the count has already reached n, so an Add that came before the wait is
  // not lost. There is no timeout: a count that is never reached blocks the test.
  void WaitFor(int n) {
    sync::UniqueLock lock(mu_);
    cv_.Wait(lock, [&]() REQUIRES(mu_) { return n_ >= n; });
  }
  int Get() {
    sync::MutexLock lock(mu_);
    return n_;
  }

 private:
  sync::Mutex mu_;
  sync::CondVar cv_;
  int n_ GUARDED_BY(mu_) = 0;
};

// The default capabilities match those TestHandler starts with, so a test can compare a decoded
// Hello reply with serviceHello() as a whole.
HelloResponse serviceHello(std::vector<std::string> caps = {"multiplexing"}) {
  return HelloResponse{.ServiceVersion = "0.1.2",
                       .ProtocolMajor = 1,
                       .ProtocolMinor = 20,
                       .SessionID = Bytes(16, 0x5e),
                       .Capabilities = std::move(caps)};
}

// Leaves the IDs, kind, operation and versions unset, because the session fills in the header
// fields of a handler's answer itself.
Envelope ok(std::uint32_t field, Bytes payload) {
  Envelope e;
  e.Status = StatusOK;
  e.PayloadField = field;
  e.Payload = std::move(payload);
  return e;
}

// Answers Hello by itself and hands every other operation to fn, or gives a fixed healthy answer
// when fn is empty. A test's fn therefore sees just the requests sent after the handshake.
class TestHandler : public Handler {
 public:
  InitialEventSource* InitialEventRole() override { return nullptr; }
  // May run on several session threads at once and is read without a lock, so replace it only
  // while no request is in flight. The lambdas capture locals of the test by reference; the
  // session must have been joined before the test body returns.
  std::function<Envelope(const Context&, const Envelope&)> fn;
  // Read when the Hello is answered, so a test sets it before it starts the session.
  std::vector<std::string> capabilities = {"multiplexing"};
  // Counts the Hello too, and rises before fn runs. Tests that share a session with a handshake
  // therefore compare with a count taken beforehand, not with zero.
  Counter calls;

  Envelope Handle(const Context& ctx, const std::string& sid, const Envelope& request) override {
    EXPECT_EQ(sid, kSID);
    calls.Add();
    if (request.Operation == OperationHello) {
      return ok(21, MarshalHelloResponse(serviceHello(capabilities)));
    }
    if (fn) return fn(ctx, request);
    // Looks the field up by operation, so that the default answer carries the field number the
    // session's response check expects for that operation.
    return ok(responsePayloadField(request.Operation), encoding::ToBytes("service=running;ipc=ok"));
  }
};

// Plays both roles in one object: InitialEventRole returns the handler itself, so the role lives
// exactly as long as the handler does.
class InitialEventsHandler : public TestHandler, public InitialEventSource {
 public:
  InitialEventSource* InitialEventRole() override { return this; }
  std::vector<QueuedEvent> initial;
  // The correlation ID the session passed along, kept so that a test can tell whose it was.
  Bytes seenCorrelation;
  Result<std::vector<QueuedEvent>> InitialEvents(const Context&, const std::string&,
                                                 ByteView correlationID) override {
    seenCorrelation.assign(correlationID.begin(), correlationID.end());
    return initial;
  }
};

// Every request takes the next value, repeated sixteen times, as its ID. The byte wraps, so IDs
// repeat after 256 requests, and a test that matches answers by ID must keep fewer than that in
// play. It has no lock and is touched by the test's own thread alone.
std::uint8_t nextID = 1;

// Builds a request that is valid for its operation; tests then change the one part they are about.
// The deadline is an absolute time in Unix milliseconds on the fixture's clock, not a duration.
Envelope newRequest(Operation op, std::int64_t deadline, Bytes payload = {}) {
  Envelope e;
  e.ProtocolMajor = 1;
  e.ProtocolMinor = 20;
  e.Kind = KindRequest;
  e.Operation = op;
  e.RequestID = Bytes(16, nextID++);
  e.CorrelationID = Bytes(16, 0xcc);
  // All mutations share one client operation ID, so two requests for the same mutation are one key
  // to the idempotency store, while another operation with the same ID is a different key.
  if (IsMutation(op)) e.ClientOperationID = Bytes(16, 0x0b);
  e.DeadlineUnixMilliseconds = deadline;
  e.PayloadField = requestPayloadField(op);
  // A lookup that gives 0 is replaced, so a request whose operation has no field of its own still
  // carries a nonzero one.
  if (e.PayloadField == 0) e.PayloadField = 55;
  e.Payload = std::move(payload);
  return e;
}

// Passes the range on as given, even 0..5 or 3..2, so that the refusal of a bad range comes from
// the session's decoding and not from building the request.
Bytes helloPayload(std::uint32_t min, std::uint32_t max, std::vector<std::string> caps = {}) {
  return MarshalHelloRequest(HelloRequest{.UIVersion = "1.0.0",
                                          .BuildChannel = "stable",
                                          .MinimumProtocolMajor = min,
                                          .MaximumProtocolMajor = max,
                                          .Capabilities = std::move(caps)});
}

// A failed ASSERT here returns from send alone, not from the test that called it; the test records
// the failure and goes on to its next step.
void send(SocketStream& client, const Envelope& e) {
  auto bytes = MarshalEnvelope(e);
  ASSERT_TRUE(bytes) << bytes.error().Message();
  ASSERT_FALSE(WriteFrame(client, *bytes));
}

// Blocks until a whole frame or the end of the stream arrives. It returns a value, which rules out
// ASSERT, so a failure is recorded and an empty envelope returned for the caller's checks to fail
// on.
Envelope receive(SocketStream& client) {
  auto frame = ReadFrame(client);
  EXPECT_TRUE(frame) << frame.error().Message();
  if (!frame) return {};
  auto e = UnmarshalEnvelope(*frame);
  EXPECT_TRUE(e) << e.error().Message();
  return e ? *e : Envelope{};
}

// Gives "" for a reply without an error, so comparing with "" checks that the request was not
// refused.
std::string codeOf(const Envelope& e) { return e.Error ? e.Error->Code : ""; }

// The service's end, telling the test each time the session reads the end
// of what the client sends.
class ServiceEnd : public Stream {
 public:
  explicit ServiceEnd(std::shared_ptr<SocketStream> inner) : inner_(std::move(inner)) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    auto n = inner_->Read(buffer);
    // The count rises just before the end is handed back to the session. A test that waits for it
    // knows the end has been read, not that the session has already acted on it.
    if (!n && n.error() == ErrEndOfStream) endsOfInput.Add();
    return n;
  }
  Result<std::size_t> Write(ByteView data) override { return inner_->Write(data); }
  Error Close() override { return inner_->Close(); }
  Error WaitHangUp() override { return inner_->WaitHangUp(); }
  // No peer source, so a handler that asks its context for the native peer process is told that it
  // is unavailable.
  NativePeerSource* NativePeer() override { return nullptr; }
  Counter endsOfInput;

 private:
  std::shared_ptr<SocketStream> inner_;
};

// One session served on a thread, with its client end.
class SessionTest : public ::testing::Test {
 protected:
  // Replaces the session, both stream ends and the serving thread, so a test that loops over cases
  // must have ended and joined the previous session first. A null handler gives a fresh
  // TestHandler with its counts at zero.
  void Start(std::shared_ptr<TestHandler> handler = nullptr, int capacity = 256,
             log::Logger logger = {}) {
    handler_ = handler ? handler : std::make_shared<TestHandler>();
    auto [service, client] = SocketPair();
    client_ = client;
    service_ = std::make_shared<ServiceEnd>(service);
    auto s = NewSessionWithLogger(service_, kSID, handler_, store_, capacity, logger, clock_);
    ASSERT_TRUE(s) << s.error().Message();
    session_ = *s;
    // Installed before the thread below is created, because the observer has to be in place before
    // Serve starts.
    if (observer_) session_->SetBackpressureObserver(observer_);
    // Writes result_ without a lock; joining this thread is what makes the value readable by the
    // test.
    server_ = std::jthread([this] { result_ = session_->Serve(Background()); });
  }
  // Starts and completes a Hello.
  void StartAndHello(std::shared_ptr<TestHandler> handler = nullptr, int capacity = 256,
                     log::Logger logger = {}) {
    // Uses up one handler call and one reply for the handshake, so the next frame the client
    // receives belongs to the test. A handler with initial events must have them set before this
    // call.
    Start(std::move(handler), capacity, std::move(logger));
    send(*client_, newRequest(OperationHello, Later(), helloPayload(1, 1)));
    Envelope reply = receive(*client_);
    ASSERT_EQ(reply.Status, StatusOK) << codeOf(reply);
  }
  // The client ends what it sends, and reads on until the session ends.
  Error Finish() {
    // Closes one direction only: answers still on their way can be read after this returns. The
    // join waits for the running requests, so a handler held at a gate has to be released before.
    client_->CloseWrite();
    server_.join();
    return result_;
  }
  // The client goes away.
  Error HangUp() {
    (void)client_->Close();
    // With the client gone altogether, the contexts of running requests are canceled, so this join
    // returns even while a handler waits for its context's end, where Finish would wait on.
    server_.join();
    return result_;
  }
  // One minute ahead of a clock that moves only when told to. The tests advance it by about a
  // second at most, so such a deadline is not reached.
  std::int64_t Later() { return UnixMilli(clock_.Now()) + 60'000; }

  // Declared first and so destroyed last: the store and the session read their time from it and
  // must not outlive it.
  ManualClock clock_;
  std::function<void(const std::string&)> observer_;
  // One store serves every session that a test starts, and each test gets a fresh one with its
  // fixture. As mutations share one client operation ID, a store kept across tests would replay
  // the answers of an earlier test.
  std::shared_ptr<IdempotencyStore> store_ = std::make_shared<IdempotencyStore>(clock_);
  std::shared_ptr<TestHandler> handler_;
  std::shared_ptr<SocketStream> client_;
  std::shared_ptr<ServiceEnd> service_;
  std::shared_ptr<Session> session_;
  std::jthread server_;
  // What Serve returned; meaningful once server_ has been joined.
  Error result_;
};

// The first three calls each lack one required part and have a valid capacity, so the shared
// message can come from that part alone. The null store is no fault: the session makes one of its
// own.
TEST(NewSession, RefusesMissingParts) {
  auto [service, client] = SocketPair();
  auto handler = std::make_shared<TestHandler>();
  EXPECT_EQ(NewSessionWithLogger(nullptr, kSID, handler, nullptr, 1, {}, SystemClockInstance()).error().Message(),
            "connection, caller SID, and handler are required");
  EXPECT_EQ(NewSessionWithLogger(service, "", handler, nullptr, 1, {}, SystemClockInstance()).error().Message(),
            "connection, caller SID, and handler are required");
  EXPECT_EQ(NewSessionWithLogger(service, kSID, nullptr, nullptr, 1, {}, SystemClockInstance()).error().Message(),
            "connection, caller SID, and handler are required");
  // All required parts are present here, which leaves the capacity of 0 as the one reason to fail.
  EXPECT_EQ(NewSessionWithLogger(service, kSID, handler, nullptr, 0, {}, SystemClockInstance()).error().Message(),
            "event queue capacity must be positive");
}

TEST_F(SessionTest, FirstFrameMustBeHello) {
  Start();
  send(*client_, newRequest(OperationGetNetworkState, Later()));
  // The client has closed nothing, so this join returns only because the session ends by itself.
  server_.join();
  EXPECT_EQ(result_.Message(), "IPC session must begin with Hello");
  EXPECT_EQ(ReadFrame(*client_).error(), ErrEndOfStream);  // nothing was written
  // Not even a Hello was passed on: the first frame is refused before the handler is asked.
  EXPECT_EQ(handler_->calls.Get(), 0);
}

TEST_F(SessionTest, HelloProtocolRanges) {
  struct Case {
    std::uint32_t min, max;
    std::string reply;  // "" for none
    std::string end;    // the session's end, "" while it goes on
  };
  // The handler speaks major 1. 1..5 and 1..1 contain it and succeed; 2..5 is a proper range that
  // misses it, so the client is told and the session ends. 0..5 and 3..2 are not proper ranges at
  // all: decoding fails, and the session ends without a reply.
  const std::vector<Case> cases = {
      {1, 5, "OK", ""},
      {1, 1, "OK", ""},
      {2, 5, "PROTOCOL_VERSION_UNSUPPORTED", "incompatible IPC protocol"},
      {0, 5, "", "decode Hello request: malformed IPC envelope: invalid Hello fields"},
      {3, 2, "", "decode Hello request: malformed IPC envelope: invalid Hello fields"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.min << ".." << c.max);
    Start();
    Envelope hello = newRequest(OperationHello, Later(), helloPayload(c.min, c.max));
    send(*client_, hello);
    if (c.reply == "OK") {
      Envelope reply = receive(*client_);
      EXPECT_EQ(reply.Status, StatusOK);
      EXPECT_EQ(reply.PayloadField, 21u);
      EXPECT_EQ(reply.RequestID, hello.RequestID);
      EXPECT_EQ(*UnmarshalHelloResponse(reply.Payload), serviceHello());
    } else if (!c.reply.empty()) {
      Envelope reply = receive(*client_);
      EXPECT_EQ(reply.Status, StatusError);
      EXPECT_EQ(codeOf(reply), c.reply);
      EXPECT_EQ(reply.Error->Category, ErrorIncompatible);
      EXPECT_EQ(reply.Error->MessageKey, "error.protocol_version_unsupported");
      EXPECT_FALSE(reply.Error->Retryable);
    }
    // Does for both outcomes: it ends a session that goes on, and collects the error of one that
    // has ended by itself.
    Error end = Finish();
    if (c.end.empty()) {
      EXPECT_EQ(end, ErrEndOfStream) << end.Message();
    } else {
      EXPECT_EQ(end.Message(), c.end);
      EXPECT_EQ(ReadFrame(*client_).error(), ErrEndOfStream);
    }
    if (c.reply == "PROTOCOL_VERSION_UNSUPPORTED") {
      EXPECT_TRUE(Is(end, ErrIncompatibleProtocol));
    }
  }
}

TEST_F(SessionTest, HelloPastItsDeadlineIsAnsweredAndTheSessionGoesOn) {
  Start();
  // A deadline equal to the present time counts as passed, so the clock need not move.
  send(*client_, newRequest(OperationHello, UnixMilli(clock_.Now()), helloPayload(1, 1)));
  EXPECT_EQ(codeOf(receive(*client_)), "DEADLINE_EXCEEDED");
  // Sent without a second Hello: the expired one was a valid opening, and the session goes on to
  // serve requests.
  send(*client_, newRequest(OperationGetHealth, Later()));
  EXPECT_EQ(receive(*client_).Status, StatusOK);
  EXPECT_EQ(Finish(), ErrEndOfStream);
}

TEST_F(SessionTest, SessionOwnChecks) {
  StartAndHello();
  struct Case {
    std::string name;
    Envelope request;
    std::string code;
    ErrorCategory category;
    std::string key;
  };
  // The clock stands still during the loop, so a deadline of now + 1 stays ahead however slowly
  // the test runs.
  const std::int64_t now = UnixMilli(clock_.Now());
  // The deadlines sit on both sides of the limit: now - 1 and now are refused, now + 1 runs. The
  // largest 64-bit value must count as far ahead; a conversion to a finer unit that wrapped round
  // would make it look long past. The workshop request is refused because the handshake above did
  // not offer that capability.
  std::vector<Case> cases = {
      {"not an operation", newRequest(25, Later()), "UNSUPPORTED_OPERATION", ErrorIncompatible,
       "error.unsupported_operation"},
      {"workshop off", newRequest(OperationClaimWorkshopAcquisition, Later()),
       "CAPABILITY_UNAVAILABLE", ErrorIncompatible, "error.unsupported_operation"},
      {"deadline exactly now", newRequest(OperationGetHealth, now), "DEADLINE_EXCEEDED",
       ErrorTimeout, "error.deadline_exceeded"},
      {"deadline passed", newRequest(OperationGetHealth, now - 1), "DEADLINE_EXCEEDED",
       ErrorTimeout, "error.deadline_exceeded"},
      {"deadline a millisecond ahead", newRequest(OperationGetHealth, now + 1), "", 0, ""},
      {"deadline beyond what a time can hold",
       newRequest(OperationGetHealth, std::numeric_limits<std::int64_t>::max()), "", 0, ""},
  };
  for (const Case& c : cases) {
    // Taken before the request is sent, as the handler counts a call before its answer can arrive.
    const int before = handler_->calls.Get();
    send(*client_, c.request);
    Envelope reply = receive(*client_);
    EXPECT_EQ(reply.RequestID, c.request.RequestID) << c.name;
    EXPECT_EQ(reply.Operation, c.request.Operation) << c.name;
    if (c.code.empty()) {
      EXPECT_EQ(reply.Status, StatusOK) << c.name;
      EXPECT_EQ(handler_->calls.Get(), before + 1) << c.name;
      continue;
    }
    EXPECT_EQ(codeOf(reply), c.code) << c.name;
    EXPECT_EQ(reply.Error->Category, c.category) << c.name;
    EXPECT_EQ(reply.Error->MessageKey, c.key) << c.name;
    EXPECT_FALSE(reply.Error->Retryable) << c.name;
    EXPECT_EQ(handler_->calls.Get(), before) << c.name << ": the handler must not be called";
  }
  EXPECT_EQ(Finish(), ErrEndOfStream);
}

TEST_F(SessionTest, WorkshopHandshake) {
  const std::string cap(WorkshopAcquisitionCapability);
  struct Case {
    std::string name;
    std::uint32_t minor;
    std::vector<std::string> clientCaps, serviceCaps;
    bool enabled;
  };
  // The capability is on when both sides list it and the client's minor is high enough: 18 passes
  // and 17 does not. A client that lists it twice is treated as not offering it.
  const std::vector<Case> cases = {
      {"both offer it", 18, {cap}, {cap}, true},
      {"client lists it twice", 20, {cap, cap}, {cap}, false},
      {"client minor 17", 17, {cap}, {cap}, false},
      {"service lacks it", 20, {cap}, {"multiplexing"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto handler = std::make_shared<TestHandler>();
    handler->capabilities = c.serviceCaps;
    Start(handler);
    Envelope hello = newRequest(OperationHello, Later(), helloPayload(1, 1, c.clientCaps));
    hello.ProtocolMinor = c.minor;
    send(*client_, hello);
    // The Hello succeeds in every case; a missing capability shows only when an operation that
    // needs it is requested.
    EXPECT_EQ(receive(*client_).Status, StatusOK);
    send(*client_, newRequest(OperationClaimWorkshopAcquisition, Later()));
    Envelope reply = receive(*client_);
    EXPECT_EQ(codeOf(reply), c.enabled ? "" : "CAPABILITY_UNAVAILABLE");
    EXPECT_EQ(Finish(), ErrEndOfStream);
  }
}

TEST_F(SessionTest, SeventeenthRequestWaitsForASlot) {
  // Counts the frames the session has taken from the stream.
  auto handler = std::make_shared<TestHandler>();
  test::ReleaseGate release;
  Counter entered;
  handler->fn = [&](const Context&, const Envelope& r) {
    entered.Add();
    // Requests without a payload hold their slot until the gate opens. The probe carries one byte
    // and would return at once, so if it were run too early it would show up in the count.
    if (r.Payload.empty()) release.Wait();
    return ok(23, {});
  };
  StartAndHello(handler);
  std::vector<Envelope> sent;
  for (int i = 0; i < 17; ++i) {
    sent.push_back(newRequest(OperationGetHealth, Later()));
    send(*client_, sent.back());
  }
  // Sixteen handlers are now inside and hold all the slots; the seventeenth request can be no
  // further than waiting for one.
  entered.WaitFor(16);
  // A later request the session must not read while all slots are taken.
  Envelope probe = newRequest(OperationGetHealth, Later(), Bytes{1});
  send(*client_, probe);
  std::this_thread::sleep_for(50ms);  // give a faulty session the chance to run more
  EXPECT_EQ(entered.Get(), 16);
  release.Open();
  std::set<Bytes> answered;
  // Seventeen requests and the probe make 18 answers. They may come in any order, so they are
  // collected in a set, whose size also shows that no request was answered twice.
  for (int i = 0; i < 18; ++i) answered.insert(receive(*client_).RequestID);
  EXPECT_EQ(answered.size(), 18u);
  EXPECT_EQ(entered.Get(), 18);
  EXPECT_EQ(Finish(), ErrEndOfStream);
}

// A request that waits for a slot is answered at its deadline, while the
// sixteen before it still run, and the session goes on.
TEST_F(SessionTest, ARequestWaitingForASlotIsAnsweredAtItsDeadline) {
  auto handler = std::make_shared<TestHandler>();
  test::ReleaseGate release;
  Counter entered;
  handler->fn = [&](const Context&, const Envelope&) {
    entered.Add();
    release.Wait();
    return ok(23, {});
  };
  StartAndHello(handler);
  for (int i = 0; i < 16; ++i) send(*client_, newRequest(OperationGetHealth, Later()));
  entered.WaitFor(16);
  // Due in one second, while the sixteen that hold the slots have a minute.
  const Envelope waiting = newRequest(OperationGetHealth, UnixMilli(clock_.Now()) + 1'000);
  send(*client_, waiting);
  // It does not matter whether the session has read the request by now: at 1'001 ms its deadline
  // of 1'000 ms has passed either way, and those of the other sixteen have not.
  clock_.Advance(1'001ms);
  Envelope reply = receive(*client_);
  EXPECT_EQ(reply.RequestID, waiting.RequestID);
  EXPECT_EQ(codeOf(reply), "DEADLINE_EXCEEDED");
  EXPECT_EQ(entered.Get(), 16) << "the expired request reached the handler";

  release.Open();
  for (int i = 0; i < 16; ++i) EXPECT_EQ(receive(*client_).Status, StatusOK);
  // Shows that the expired request left no slot taken and that the reader carries on.
  const Envelope after = newRequest(OperationGetHealth, Later());
  send(*client_, after);
  EXPECT_EQ(receive(*client_).RequestID, after.RequestID);
  EXPECT_EQ(Finish(), ErrEndOfStream);
}

TEST_F(SessionTest, RequestsOneAfterAnotherAndBesideASlowOne) {
  // A request that waits for its context's end, and quick ones: the quick
  // ones are read and answered while it runs, one after another in their
  // order, and the session's end (the client going away) waits for the slow
  // one to return.
  auto handler = std::make_shared<TestHandler>();
  std::atomic<bool> slowReturned{false};
  Counter slowStarted;
  handler->fn = [&](const Context& ctx, const Envelope& r) {
    if (r.Payload.empty()) {
      slowStarted.Add();
      // Nothing in the test opens a gate for this request; it returns when its context is ended.
      ctx.Done().Wait();
      slowReturned = true;
    }
    return ok(23, {});
  };
  StartAndHello(handler);
  send(*client_, newRequest(OperationGetHealth, Later()));
  slowStarted.WaitFor(1);
  for (int i = 0; i < 50; ++i) {
    Envelope quick = newRequest(OperationGetHealth, Later(), Bytes{1});
    // The next request is sent after this one's answer has arrived, so the replies must come in
    // the order of sending.
    send(*client_, quick);
    EXPECT_EQ(receive(*client_).RequestID, quick.RequestID);
  }
  EXPECT_FALSE(slowReturned.load());
  // Hanging up is needed here: a mere end of input would leave the slow request to its deadline,
  // which the standing clock never reaches.
  EXPECT_EQ(HangUp(), ErrEndOfStream);
  // Set on another thread before the handler returned; seeing it after the join shows that Serve
  // waited for the request.
  EXPECT_TRUE(slowReturned.load());
}

TEST_F(SessionTest, SixteenInFlightAreNotHeldBehindASlowOne) {
  // Sixteen requests sent in one write, a slow one among them: the fifteen
  // quick ones, before and after it, are all answered while it runs, each
  // answer a whole frame of its own request, and the slow one's answer
  // follows once it returns.
  auto handler = std::make_shared<TestHandler>();
  test::ReleaseGate release;
  std::atomic<bool> slowReturned{false};
  handler->fn = [&](const Context&, const Envelope& r) {
    if (r.Payload.empty()) {
      release.Wait();
      slowReturned = true;
      return ok(23, encoding::ToBytes("slow"));
    }
    return ok(23, r.Payload);
  };
  StartAndHello(handler);
  // Opens the gate if the quick answers never come, so a session that holds
  // them fails the checks below instead of hanging.
  std::jthread failsafe([&](std::stop_token stop) { release.OpenAfter(stop, 60s); });
  Bytes wire;
  Bytes slowID;
  std::set<Bytes> quickIDs;
  for (int i = 0; i < 16; ++i) {
    // Request 7 is the slow one, which puts seven quick ones before it and eight after it.
    const bool slow = i == 7;
    // Quick request i carries i + 1 bytes of value i: request 2 carries three bytes of value 2.
    // Each length thus fixes its content, and an answer mixed up with another can be recognised.
    Envelope request = newRequest(OperationGetHealth, Later(),
                                  slow ? Bytes{} : Bytes(static_cast<std::size_t>(i + 1), static_cast<std::uint8_t>(i)));
    if (slow) {
      slowID = request.RequestID;
    } else {
      quickIDs.insert(request.RequestID);
    }
    auto encoded = MarshalEnvelope(request);
    ASSERT_TRUE(encoded);
    ASSERT_FALSE(AppendFrame(wire, *encoded));
  }
  // All sixteen frames leave in one write, so the session may find several of them in a single
  // read and still must not hold the quick ones back.
  ASSERT_FALSE(writeAll(*client_, wire));
  std::set<Bytes> answered;
  for (int i = 0; i < 15; ++i) {
    Envelope reply = receive(*client_);
    EXPECT_EQ(reply.Kind, KindResponse);
    EXPECT_EQ(reply.Status, StatusOK);
    ASSERT_TRUE(quickIDs.contains(reply.RequestID));
    // The answer carries its own request's payload back, whole.
    ASSERT_FALSE(reply.Payload.empty());
    // The handler echoes the payload, so an answer of n bytes must hold the value n - 1
    // throughout: three bytes of value 2, for example.
    EXPECT_EQ(reply.Payload, Bytes(reply.Payload.size(), static_cast<std::uint8_t>(reply.Payload.size() - 1)));
    answered.insert(reply.RequestID);
  }
  EXPECT_EQ(answered, quickIDs);
  EXPECT_FALSE(slowReturned.load()) << "the quick answers waited for the slow request";
  release.Open();
  Envelope last = receive(*client_);
  EXPECT_EQ(last.RequestID, slowID);
  EXPECT_EQ(last.Payload, encoding::ToBytes("slow"));
  EXPECT_EQ(Finish(), ErrEndOfStream);
}

TEST_F(SessionTest, RequestsOneAtATimeStayOnOneThread) {
  // The thread that reads a request serves it, so a client that waits for
  // each answer is served by that one thread, as by an echo's, and never
  // wakes another. Only a request that ran for a whole watch period (1 ms:
  // slow, or its thread held off the processor that long on a busy
  // machine) is left to its thread while another reads the next.
  auto handler = std::make_shared<TestHandler>();
  struct {
    sync::Mutex mu;
    std::vector<std::thread::id> ids GUARDED_BY(mu);
  } threads;
  handler->fn = [&](const Context&, const Envelope&) {
    sync::MutexLock lock(threads.mu);
    threads.ids.push_back(std::this_thread::get_id());
    return ok(23, {});
  };
  StartAndHello(handler);
  std::vector<std::chrono::steady_clock::duration> roundTrips;
  for (int i = 0; i < 20; ++i) {
    Envelope request = newRequest(OperationGetHealth, Later());
    // Real time, unlike the deadlines: a thread held off the processor shows here and not on the
    // manual clock.
    const auto t0 = std::chrono::steady_clock::now();
    send(*client_, request);
    EXPECT_EQ(receive(*client_).RequestID, request.RequestID);
    roundTrips.push_back(std::chrono::steady_clock::now() - t0);
  }
  EXPECT_EQ(Finish(), ErrEndOfStream);
  // The session has ended by now, but ids is declared as guarded by this mutex, so the lock is
  // still taken.
  sync::MutexLock lock(threads.mu);
  ASSERT_EQ(threads.ids.size(), 20u);
  for (std::size_t i = 1; i < threads.ids.size(); ++i) {
    // A change of thread at request i means that the reading was taken over during request i - 1,
    // so it is that round trip which must have lasted 1 ms or more. If requests 4 and 5 ran on
    // different threads, roundTrips[4] has to show it.
    if (threads.ids[i] != threads.ids[i - 1]) {
      EXPECT_GE(roundTrips[i - 1], 1ms) << "request " << i << " moved to another thread after a quick one";
    }
  }
}

TEST_F(SessionTest, SameMutationKeyTwiceAtOnceRunsOnce) {
  auto handler = std::make_shared<TestHandler>();
  test::ReleaseGate release;
  Counter runs;
  handler->fn = [&](const Context&, const Envelope&) {
    runs.Add();
    release.Wait();
    return ok(39, encoding::ToBytes("job-1"));
  };
  StartAndHello(handler);
  Envelope first = newRequest(OperationActivateRoom, Later());
  // Same operation and client operation ID as the first, so the same key, though the payload, the
  // request ID and the correlation ID differ.
  Envelope second = newRequest(OperationActivateRoom, Later(), Bytes{9});  // payload ignored
  second.CorrelationID = Bytes(16, 0xdd);
  send(*client_, first);
  send(*client_, second);
  // Whether the second request has arrived by now is left open: it either waits for the running
  // call or gets the stored answer, and both give one run.
  runs.WaitFor(1);
  release.Open();
  Envelope a = receive(*client_);
  Envelope b = receive(*client_);
  // The two answers may come in either order; after this a belongs to the first request.
  if (a.RequestID != first.RequestID) std::swap(a, b);
  EXPECT_EQ(runs.Get(), 1);
  EXPECT_EQ(a.RequestID, first.RequestID);
  EXPECT_EQ(b.RequestID, second.RequestID);
  // Only the outcome is shared. The replayed answer carries the IDs of the request it answers, so
  // the client can match it.
  EXPECT_EQ(b.CorrelationID, second.CorrelationID);
  EXPECT_EQ(a.Payload, encoding::ToBytes("job-1"));
  EXPECT_EQ(b.Payload, a.Payload);
  EXPECT_EQ(b.Status, a.Status);
  // The same identifier for another operation is another key.
  Envelope other = newRequest(OperationDisconnectRoom, Later());
  send(*client_, other);
  EXPECT_EQ(receive(*client_).RequestID, other.RequestID);
  EXPECT_EQ(runs.Get(), 2);
  EXPECT_EQ(Finish(), ErrEndOfStream);
}

TEST_F(SessionTest, InvalidResponseBecomesResponseInvalidAndIsLoggedOnce) {
  auto logs = std::make_shared<log::BufferWriter>();
  log::Logger logger(std::make_shared<log::JSONHandler>(std::vector<std::shared_ptr<log::Writer>>{logs}));
  auto handler = std::make_shared<TestHandler>();
  std::atomic<bool> valid{false};
  handler->fn = [&](const Context&, const Envelope&) {
    if (valid) return ok(39, {});
    return ok(39, Bytes(2 * 1'048'576, 'x'));  // beyond the frame limit
  };
  StartAndHello(handler, 256, logger);
  Envelope mutation = newRequest(OperationActivateRoom, Later());
  // Sixteen different bytes, so that the hexadecimal form in the log line shows that none was
  // dropped or moved.
  mutation.CorrelationID = Bytes{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0xff};
  send(*client_, mutation);
  Envelope reply = receive(*client_);
  EXPECT_EQ(codeOf(reply), "RESPONSE_INVALID");
  // The refusal answers the request: its IDs, not the refused response's.
  EXPECT_EQ(reply.RequestID, mutation.RequestID);
  EXPECT_EQ(reply.CorrelationID, mutation.CorrelationID);
  EXPECT_EQ(reply.Error->Category, ErrorInternal);
  EXPECT_EQ(reply.Error->MessageKey, "error.internal");
  auto lines = logs->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"level\":\"WARN\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"msg\":\"desktop IPC response failed validation\""), std::string::npos);
  EXPECT_NE(lines[0].find("\"code\":\"IPC_RESPONSE_INVALID\",\"operation\":7,"
                          "\"correlation_id\":\"000102030405060708090a0b0c0d0eff\",\"error\":"),
            std::string::npos)
      << lines[0];

  // Nothing was stored: the same key runs the handler again.
  const int before = handler->calls.Get();
  valid = true;
  Envelope again = mutation;
  // A new request ID but the same client operation ID: had the refusal been stored, it would be
  // replayed here and the handler's count would not rise.
  again.RequestID = Bytes(16, 0x77);
  send(*client_, again);
  EXPECT_EQ(receive(*client_).Status, StatusOK);
  EXPECT_EQ(handler->calls.Get(), before + 1);

  // A response that breaks the envelope rules is refused the same way.
  handler->fn = [](const Context&, const Envelope&) { return ok(23, {}); };  // wrong field for 4
  // The previous answer has been received, so no request was running when fn was replaced. This
  // response is small and well under the limit; it is refused for its field alone.
  send(*client_, newRequest(OperationListDeviceProfiles, Later()));
  EXPECT_EQ(codeOf(receive(*client_)), "RESPONSE_INVALID");
  EXPECT_EQ(logs->Lines().size(), 2u);
  EXPECT_EQ(Finish(), ErrEndOfStream);
}

TEST_F(SessionTest, ResponseOrEventFromTheClientEndsTheSession) {
  for (Kind kind : {KindResponse, KindEvent}) {
    StartAndHello();
    // Both envelopes are well formed, as send would otherwise fail to encode them. What ends the
    // session is their kind, which a client may not send.
    Envelope e = kind == KindResponse ? Envelope{.ProtocolMajor = 1,
                                                 .ProtocolMinor = 20,
                                                 .Kind = KindResponse,
                                                 .Operation = 2,
                                                 .RequestID = Bytes(16, 1),
                                                 .CorrelationID = Bytes(16, 2),
                                                 .Status = StatusOK,
                                                 .PayloadField = 23}
                                      : Envelope{.ProtocolMajor = 1,
                                                 .ProtocolMinor = 20,
                                                 .Kind = KindEvent,
                                                 .Operation = 15,
                                                 .CorrelationID = Bytes(16, 2),
                                                 .EventSequence = 1,
                                                 .PayloadField = 40};
    send(*client_, e);
    // The client end stays open, so the session must end on the frame itself.
    server_.join();
    EXPECT_EQ(result_, ErrMalformedEnvelope) << result_.Message();
  }
}

TEST_F(SessionTest, AnswersOfRequestsReadTogetherLeaveBeforeTheSessionEnds) {
  // Quick requests sent in one write with what ends the session behind them
  // (a response from the client, a frame of length 0): each request read
  // before the end is still answered, whole, before the stream closes. One
  // that ran long enough to have its reading taken over is answered on its
  // own, so the order may differ; the client matches answers by request ID.
  const Bytes zeroLength{0, 0, 0, 0};
  for (bool malformedEnvelope : {true, false}) {
    SCOPED_TRACE(malformedEnvelope ? "a response from the client" : "a frame of length 0");
    StartAndHello();
    Bytes wire;
    std::set<Bytes> ids;
    for (int i = 0; i < 3; ++i) {
      Envelope request = newRequest(OperationGetHealth, Later());
      ids.insert(request.RequestID);
      ASSERT_FALSE(AppendFrame(wire, *MarshalEnvelope(request)));
    }
    if (malformedEnvelope) {
      const Envelope response{.ProtocolMajor = 1,
                              .ProtocolMinor = 20,
                              .Kind = KindResponse,
                              .Operation = 2,
                              .RequestID = Bytes(16, 1),
                              .CorrelationID = Bytes(16, 2),
                              .Status = StatusOK,
                              .PayloadField = 23};
      ASSERT_FALSE(AppendFrame(wire, *MarshalEnvelope(response)));
    } else {
      // Appended by hand: four zero bytes are a length prefix announcing an empty frame.
      wire.insert(wire.end(), zeroLength.begin(), zeroLength.end());
    }
    ASSERT_FALSE(writeAll(*client_, wire));
    // Joined before anything is read: the answers must already be in the socket when the stream
    // closes, or the loop below would miss them.
    server_.join();
    std::set<Bytes> answered;
    for (std::size_t i = 0; i < ids.size(); ++i) answered.insert(receive(*client_).RequestID);
    EXPECT_EQ(answered, ids);
    // After the three answers comes the end: the frame that ended the session gets no reply.
    EXPECT_EQ(ReadFrame(*client_).error(), ErrEndOfStream);
    if (malformedEnvelope) {
      EXPECT_EQ(result_, ErrMalformedEnvelope) << result_.Message();
    } else {
      EXPECT_TRUE(Is(result_, ErrInvalidFrameLength)) << result_.Message();
    }
  }
}

// A request still running when the reader meets the client's end, its
// reading taken over by another thread while it ran: its answer leaves
// before the stream closes. A clean end of input leaves it running (the
// client may still read); a frame the client got wrong tells it to end.
TEST_F(SessionTest, ARequestTakenOverIsAnsweredAfterTheClientsEnd) {
  struct Case {
    std::string name;
    bool zeroLengthFrame;
    Error end;
  };
  const std::vector<Case> cases = {
      {"end of input", false, ErrEndOfStream},
      {"a frame of length 0", true, ErrInvalidFrameLength},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto handler = std::make_shared<TestHandler>();
    test::ReleaseGate release;
    Counter held;
    std::atomic<bool> canceled{false};
    handler->fn = [&](const Context& ctx, const Envelope& r) {
      if (!r.Payload.empty()) return ok(23, r.Payload);
      held.Add();
      // With the bad frame the handler returns only if its context is ended, so a session that did
      // not cancel it would hang. With a clean end it returns by the gate, and its context must
      // still be without an error.
      if (c.zeroLengthFrame) {
        ctx.Done().Wait();
        canceled = true;
      } else {
        release.Wait();
        canceled = static_cast<bool>(ctx.Err());
      }
      return ok(23, encoding::ToBytes("held"));
    };
    StartAndHello(handler);
    const Envelope slow = newRequest(OperationGetHealth, Later());
    send(*client_, slow);
    held.WaitFor(1);
    // Answered only once another thread reads, the slow one still held.
    const Envelope quick = newRequest(OperationGetHealth, Later(), Bytes{1});
    send(*client_, quick);
    // The slow request still occupies its own thread, so this answer proves that another one has
    // taken over the reading.
    EXPECT_EQ(receive(*client_).RequestID, quick.RequestID);
    if (c.zeroLengthFrame) {
      ASSERT_FALSE(writeAll(*client_, Bytes{0, 0, 0, 0}));
    } else {
      client_->CloseWrite();
      // Releasing the handler earlier could let the slow request finish before the end of input is
      // read, and the case under test would not arise.
      service_->endsOfInput.WaitFor(1);
      release.Open();
    }
    Envelope last = receive(*client_);
    EXPECT_EQ(last.RequestID, slow.RequestID);
    EXPECT_EQ(last.Payload, encoding::ToBytes("held"));
    // The handler sets the flag before it returns, so it is settled once the answer has been
    // received.
    EXPECT_EQ(canceled.load(), c.zeroLengthFrame);
    EXPECT_EQ(ReadFrame(*client_).error(), ErrEndOfStream);
    server_.join();
    EXPECT_TRUE(Is(result_, c.end)) << result_.Message();
  }
}

// After the client's end of input a handler that waits for its request's
// end still ends: when the client goes away, or at the request's deadline,
// whose answer the client still receives.
TEST_F(SessionTest, ARequestAfterTheClientsEndOfInputEndsWhenTheClientGoesOrAtItsDeadline) {
  for (bool hangUp : {true, false}) {
    SCOPED_TRACE(hangUp ? "the client goes away" : "the request's deadline");
    auto handler = std::make_shared<TestHandler>();
    Counter held;
    std::atomic<bool> returned{false};
    handler->fn = [&](const Context& ctx, const Envelope& r) {
      if (!r.Payload.empty()) return ok(23, r.Payload);
      held.Add();
      ctx.Done().Wait();
      returned = true;
      return ok(23, encoding::ToBytes(ctx.Err() == ErrDeadlineExceeded ? "deadline" : "canceled"));
    };
    StartAndHello(handler);
    // Due in one second, so that the second round can pass this deadline with a small advance.
    const Envelope slow = newRequest(OperationGetHealth, UnixMilli(clock_.Now()) + 1'000);
    send(*client_, slow);
    held.WaitFor(1);
    const Envelope quick = newRequest(OperationGetHealth, Later(), Bytes{1});
    send(*client_, quick);
    EXPECT_EQ(receive(*client_).RequestID, quick.RequestID);
    client_->CloseWrite();
    service_->endsOfInput.WaitFor(1);
    EXPECT_FALSE(returned.load()) << "the end of input canceled the request";
    if (hangUp) {
      // The slow request's answer has nobody left to read it; what counts is that the handler
      // returned and that Serve still reports a plain end of stream.
      EXPECT_EQ(HangUp(), ErrEndOfStream);
      EXPECT_TRUE(returned.load());
      continue;
    }
    // One millisecond past the slow request's deadline.
    clock_.Advance(1'001ms);
    Envelope last = receive(*client_);
    EXPECT_EQ(last.RequestID, slow.RequestID);
    // The handler had already started, so its own answer is sent even though the deadline has
    // passed. A request that expires before it reaches the handler gets DEADLINE_EXCEEDED instead.
    EXPECT_EQ(last.Payload, encoding::ToBytes("deadline"));
    EXPECT_EQ(ReadFrame(*client_).error(), ErrEndOfStream);
    server_.join();
    EXPECT_EQ(result_, ErrEndOfStream) << result_.Message();
  }
}

TEST_F(SessionTest, MalformedFrameEndsTheSessionWithoutAnswer) {
  StartAndHello();
  // The frame is sound, with a length of 1; only the envelope inside it fails to decode.
  ASSERT_FALSE(WriteFrame(*client_, Bytes{0x08}));  // a truncated varint
  server_.join();
  EXPECT_EQ(result_.Message(), "decode IPC envelope: malformed IPC envelope");
  EXPECT_TRUE(Is(result_, ErrMalformedEnvelope));
  EXPECT_EQ(ReadFrame(*client_).error(), ErrEndOfStream);
}

TEST_F(SessionTest, InitialEventsFollowTheHelloInOrder) {
  auto handler = std::make_shared<InitialEventsHandler>();
  for (int i = 0; i < 3; ++i) {
    // Every event has the same sequence number on purpose. The client must see 1, 2, 3, so the
    // session numbers events itself and does not pass on the 99; the payload byte is what tells
    // them apart.
    handler->initial.push_back(QueuedEvent{.Type = EventJobTerminal,
                                           .ResourceID = "job",
                                           .CorrelationID = Bytes(16, 0xab),
                                           .Sequence = 99,
                                           .Payload = Bytes{static_cast<std::uint8_t>(i)}});
  }
  StartAndHello(handler);
  for (std::uint64_t seq = 1; seq <= 3; ++seq) {
    Envelope e = receive(*client_);
    EXPECT_EQ(e.Kind, KindEvent);
    EXPECT_EQ(e.Operation, OperationServiceEvent);
    EXPECT_EQ(e.PayloadField, EventPayloadField);
    EXPECT_EQ(e.EventSequence, seq);
    EXPECT_EQ(e.CorrelationID, Bytes(16, 0xab));
    // Event 1 carries 0, event 2 carries 1 and event 3 carries 2, which is the order in which the
    // handler listed them.
    EXPECT_EQ(e.Payload, Bytes{static_cast<std::uint8_t>(seq - 1)});
  }
  // The handler is given the correlation ID of the Hello, while the events keep the 0xab they were
  // made with.
  EXPECT_EQ(handler->seenCorrelation, Bytes(16, 0xcc));  // the Hello's
  EXPECT_EQ(Finish(), ErrEndOfStream);
}

TEST_F(SessionTest, BackpressureEndsTheSession) {
  // Atomic because the observer is called by the session, on a thread the test does not choose.
  std::atomic<int> observed{0};
  observer_ = [&](const std::string& sid) {
    EXPECT_EQ(sid, kSID);
    ++observed;
  };
  // With room for just two events, the queue runs full soon after the writer blocks.
  StartAndHello(nullptr, 2);
  // The client reads nothing more, so the socket fills, the writer blocks and
  // the queue of events that may not be dropped runs full.
  Error err;
  // The limit turns a session that never reports backpressure into a failed check instead of an
  // endless loop. It allows for about 655 MB of payload, 10'000 times 64 KiB, before giving up.
  for (int i = 0; i < 10'000 && err != ErrEventBackpressure; ++i) {
    err = session_->Publish(QueuedEvent{.Type = EventJobTerminal,
                                        .CorrelationID = Bytes(16, 1),
                                        .Payload = Bytes(64 * 1024, 'e')});
  }
  ASSERT_EQ(err, ErrEventBackpressure);
  // The client still holds its end open and reads nothing, so ending the session must also free a
  // writer that is stuck in its write.
  server_.join();
  EXPECT_EQ(result_, ErrEventBackpressure) << result_.Message();
  // After the end the queue is closed, which is a different error, and this further failure must
  // not call the observer again.
  EXPECT_EQ(session_->Publish(QueuedEvent{.Type = EventJobTerminal, .CorrelationID = Bytes(16, 1)}),
            ErrEventQueueClosed);
  EXPECT_EQ(observed.load(), 1);
  EXPECT_TRUE(session_->Done().Closed());
}

TEST_F(SessionTest, ParentCancellationEndsTheSession) {
  handler_ = std::make_shared<TestHandler>();
  auto [service, client] = SocketPair();
  client_ = client;
  // Set up without Start, which serves under a background context that cannot be canceled.
  session_ = *NewSessionWithLogger(service, kSID, handler_, store_, 4, {}, clock_);
  auto [ctx, cancel] = WithCancel(Background());
  // The thread gets its own copy of the context, while cancel stays with the test body.
  server_ = std::jthread([&, ctx = ctx] { result_ = session_->Serve(ctx); });
  send(*client_, newRequest(OperationHello, Later(), helloPayload(1, 1)));
  EXPECT_EQ(receive(*client_).Status, StatusOK);
  // The Hello has been answered, so the session is running, and waiting for input, when the
  // cancellation comes.
  cancel();
  server_.join();
  EXPECT_TRUE(Is(result_, ErrCanceled)) << result_.Message();
  EXPECT_TRUE(session_->Done().Closed());
}

// A request answered at once leaves no timer behind on the clock; one that
// turns out slow has its deadline's timer armed and ends at that deadline.
TEST_F(SessionTest, ASlowRequestEndsAtItsDeadlineThoughQuickOnesArmNoTimer) {
  auto handler = std::make_shared<TestHandler>();
  Counter held;
  handler->fn = [&](const Context& ctx, const Envelope& r) {
    // Here the empty request is the quick one and a payload marks the slow one, the reverse of the
    // tests above.
    if (r.Payload.empty()) return ok(23, {});
    held.Add();
    ctx.Done().Wait();
    return ok(23, encoding::ToBytes(ctx.Err() == ErrDeadlineExceeded ? "deadline" : "canceled"));
  };
  StartAndHello(handler);
  // The session may hold timers of its own after the handshake, so later counts are compared with
  // this one and not with zero.
  const std::size_t before = clock_.PendingTimers();
  for (int i = 0; i < 3; ++i) {
    send(*client_, newRequest(OperationGetHealth, Later()));
    EXPECT_EQ(receive(*client_).Status, StatusOK);
  }
  EXPECT_EQ(clock_.PendingTimers(), before);
  const Envelope slow = newRequest(OperationGetHealth, UnixMilli(clock_.Now()) + 1'000, Bytes{1});
  send(*client_, slow);
  held.WaitFor(1);
  // Waits until the slow request's timer is on the clock, so that the advances below are what
  // makes it fire.
  ASSERT_TRUE(clock_.BlockUntilTimers(before + 1));
  // Stops 1 ms short of the deadline: the slow request must still be running while the quick one
  // below is answered.
  clock_.Advance(999ms);
  const Envelope quick = newRequest(OperationGetHealth, Later());
  send(*client_, quick);
  EXPECT_EQ(receive(*client_).RequestID, quick.RequestID) << "the slow one was not taken over";
  // Brings the clock to exactly 1'000 ms, so the deadline takes effect when it is reached, not a
  // moment later.
  clock_.Advance(1ms);
  const Envelope last = receive(*client_);
  EXPECT_EQ(last.RequestID, slow.RequestID);
  EXPECT_EQ(last.Payload, encoding::ToBytes("deadline"));
  // The timer that fired is gone from the clock as well.
  EXPECT_EQ(clock_.PendingTimers(), before);
  EXPECT_EQ(Finish(), ErrEndOfStream);
}

TEST_F(SessionTest, RequestContextCarriesTheDeadlineAndNoPeer) {
  auto handler = std::make_shared<TestHandler>();
  std::optional<Time> deadline;
  Error peer;
  handler->fn = [&](const Context& ctx, const Envelope&) {
    deadline = ctx.Deadline();
    peer = OpenNativePeerProcess(ctx).error();
    return ok(23, {});
  };
  StartAndHello(handler);
  Envelope r = newRequest(OperationGetHealth, Later());
  send(*client_, r);
  // The answer itself is of no interest; receiving it means that the handler has filled in
  // deadline and peer.
  receive(*client_);
  // The handler sees the very time the client sent, converted from milliseconds, not one worked
  // out afresh from the time of arrival.
  EXPECT_EQ(deadline, FromUnixMilli(r.DeadlineUnixMilliseconds));
  EXPECT_EQ(peer, ErrNativePeerUnavailable);
  EXPECT_EQ(Finish(), ErrEndOfStream);
}

}  // namespace
}  // namespace qb::desktop::ipc
