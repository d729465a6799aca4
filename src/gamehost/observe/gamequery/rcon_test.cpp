/*
 * Runs the client against scripted servers on real sockets and checks what each side sees. Each
 * test gives FakeRCONServer a handler that plays the server's part, then makes one client call and
 * inspects the reply or the error's stage and cause. Several also check that the password buffer
 * ends up zeroed. The time limit test swaps in a manual clock and a recording connection, so that
 * it controls when the session expires.
 */
#include "base/sync/mutex.h"
#include "gamehost/observe/gamequery/rcon.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto/secret.h"
#include "gamehost/observe/gamequery/gamequery_test_servers.h"

namespace qb::gamehost {
namespace {

using namespace std::chrono_literals;

using gamequerytest::FakeRCONServer;
using gamequerytest::ServerConn;

const RCONDialer kDial = DialTCP;

// Returns a fresh buffer on each call, which matters because the client zeroes the one it is
// given.
crypto::SecretBytes password(std::string_view text = "hunter2") {
  return crypto::SecretBytes(encoding::AsBytes(text));
}

bool allZero(const crypto::SecretBytes& b) {
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (b.data()[i] != 0) return false;
  }
  return true;
}

// Gives an empty string for an error without a stage, such as a refused argument, so a comparison
// with a stage name fails cleanly instead of dereferencing null.
std::string stageOf(const Error& err) {
  const RCONStageError* stage = As<RCONStageError>(err);
  return stage ? stage->Stage : "";
}

TEST(RCONClient, AuthenticatesAndWipesThePassword) {
  std::string received;
  FakeRCONServer server([&](ServerConn& c) {
    // Two empty reply values before the answer are tolerated.
    auto auth = c.Read();
    // Leaves the handler without an answer if no packet arrives; the client's call then fails and
    // the test reports it there.
    if (!auth) return;
    received = auth->body;
    EXPECT_EQ(auth->id, rconRequestIDAuth);
    EXPECT_EQ(auth->type, rconServerdataAuth);
    c.Send(rconRequestIDAuth, rconServerdataResponseValue, "");
    c.Send(rconRequestIDAuth, rconServerdataResponseValue, "");
    c.Send(rconRequestIDAuth, rconServerdataAuthResponse, "");
  });
  auto secret = password();
  Error err = ExecuteRCONAuth(Background(), kDial, server.Address(), secret.span(), SystemClockInstance());
  EXPECT_FALSE(err) << err.Message();
  server.Stop();
  // The handler writes this variable, so it is examined only after the server has been stopped.
  EXPECT_EQ(received, "hunter2");
  EXPECT_TRUE(allZero(secret));
}

// Each case breaks the login in a different way. The message and stage stay the same for all of
// them, and only the wrapped cause tells them apart.
TEST(RCONClient, AuthenticationFailuresNameTheirStage) {
  struct Case {
    const char* name;
    void (*reply)(ServerConn&) = nullptr;
    Error want;
  };
  // With a limit of two skips, the third empty value fails the login before the accepting answer
  // behind it is read. In the closed case the client must still expose ErrEOF, which depends on
  // the plain reader wrapping its I/O cause.
  const std::vector<Case> cases = {
      {"refused", [](ServerConn& c) { c.Send(-1, rconServerdataAuthResponse, ""); }, ErrRCONAuthentication},
      {"three empty values",
       [](ServerConn& c) {
         for (int i = 0; i < 3; ++i) c.Send(rconRequestIDAuth, rconServerdataResponseValue, "");
         c.Send(rconRequestIDAuth, rconServerdataAuthResponse, "");
       },
       ErrRCONProtocol},
      {"unexpected type", [](ServerConn& c) { c.Send(rconRequestIDAuth, 7, ""); }, ErrRCONProtocol},
      {"closed", [](ServerConn&) {}, ErrEOF},
  };
  for (const Case& tc : cases) {
    // The password packet is read first, so the reply answers a login that has really been sent.
    FakeRCONServer server([&](ServerConn& c) {
      if (c.Read()) tc.reply(c);
    });
    auto secret = password();
    Error err = ExecuteRCONAuth(Background(), kDial, server.Address(), secret.span(), SystemClockInstance());
    ASSERT_TRUE(err) << tc.name;
    EXPECT_EQ(err.Message(), "game host rcon AUTHENTICATE failed") << tc.name;
    EXPECT_EQ(stageOf(err), "AUTHENTICATE") << tc.name;
    EXPECT_TRUE(Is(err, tc.want)) << tc.name << ": " << err.Unwrap()[0].Message();
    EXPECT_TRUE(allZero(secret)) << tc.name;
  }
}

TEST(RCONClient, ArgumentsAreCheckedBeforeAnythingIsDialled) {
  int dials = 0;
  // Counts the attempts, so the test can show that a refused argument never reaches the dialer.
  RCONDialer counting = [&](const Context& ctx, std::string_view address) {
    ++dials;
    return DialTCP(ctx, address);
  };
  auto reader = RCONReplyReader(readRCONResponse);
  crypto::SecretBytes empty;
  // Refused calls wipe the password too: nothing of it stays in the buffer.
  auto refusedAuth = [&](const RCONDialer& dial, std::string_view address, std::string_view what) {
    auto secret = password();
    EXPECT_TRUE(Is(ExecuteRCONAuth(Background(), dial, address, secret.span(), SystemClockInstance()), ErrRCONProtocol)) << what;
    EXPECT_TRUE(allZero(secret)) << what;
  };
  refusedAuth(nullptr, "127.0.0.1:1", "no dialer");
  refusedAuth(counting, "", "no address");
  // Called directly and not through refusedAuth, which always supplies a password.
  EXPECT_TRUE(Is(ExecuteRCONAuth(Background(), counting, "127.0.0.1:1", empty.span(), SystemClockInstance()), ErrRCONProtocol));
  // One byte over the 256-byte command limit.
  const std::string too_long(257, 'c');
  for (std::string_view command : {std::string_view(), std::string_view(too_long)}) {
    auto secret = password();
    auto r = executeRCON(Background(), counting, "127.0.0.1:1", secret.span(), reader, command, SystemClockInstance());
    ASSERT_FALSE(r);
    // Compared for equality, not with Is: an argument error has no stage around it.
    EXPECT_EQ(r.error(), ErrRCONProtocol);  // bare
    EXPECT_TRUE(allZero(secret)) << command.size();
    // The first call has zeroed the buffer, so without a new password the wipe check after the
    // second call would pass whatever that call did.
    secret = password();
    auto stop = ExecuteRCONStopCommand(Background(), counting, "127.0.0.1:1", secret.span(), command, SystemClockInstance());
    ASSERT_FALSE(stop);
    EXPECT_TRUE(allZero(secret)) << command.size();
  }
  EXPECT_EQ(dials, 0);

  auto secret = password();
  // A dial failure is the CONNECT stage, and still wipes.
  Error refused = ExecuteRCONAuth(Background(), counting, "127.0.0.1:notaport", secret.span(), SystemClockInstance());
  EXPECT_EQ(stageOf(refused), "CONNECT");
  // The counter moves from 0 to 1, which shows that this address passed the argument check and
  // failed in the dial itself.
  EXPECT_EQ(dials, 1);
  EXPECT_TRUE(allZero(secret));
}

// Covers the accepted edge of the command limit, and a reader that skips a foreign identifier,
// returns the first matching packet and leaves the rest unread.
TEST(RCONClient, CommandsUpToTheLimitAreSentAndRepliesRead) {
  std::vector<std::string> commands;
  FakeRCONServer server([&](ServerConn& c) {
    if (!c.AcceptAuth()) return;
    auto cmd = c.Read();
    if (!cmd) return;
    commands.push_back(cmd->body);
    EXPECT_EQ(cmd->id, rconRequestIDExec);
    EXPECT_EQ(cmd->type, rconServerdataExecCommand);
    c.Send(rconRequestIDAuth, rconServerdataResponseValue, "late echo");  // skipped
    c.Send(rconRequestIDExec, rconServerdataResponseValue, "reply to " + std::to_string(cmd->body.size()));
    c.Send(rconRequestIDExec, rconServerdataResponseValue, "second fragment, not read");
  });
  const std::string command(256, 'k');
  auto secret = password();
  auto reply = executeRCON(Background(), kDial, server.Address(), secret.span(), readRCONResponse, command, SystemClockInstance());
  ASSERT_TRUE(reply) << reply.error().Message();
  // The server puts the length it received into the reply, so this also shows that all 256 bytes
  // arrived.
  EXPECT_EQ(*reply, "reply to 256");
  server.Stop();
  EXPECT_EQ(commands, std::vector<std::string>{command});
  EXPECT_TRUE(allZero(secret));
}

// Sends raw bytes after a normal login, so that framing faults a well-behaved server would not
// produce can be tested on both sides of each bound.
TEST(RCONClient, MalformedAndOversizedRepliesAreRefused) {
  struct Case {
    const char* name;
    std::string raw;  // what the server sends after the command
    bool stop;        // read with the stop reply's bound
    bool ok;
  };
  std::string size9 = ServerConn::Packet(0, 0, "");
  // An empty packet has a size field of 10. Lowering its first byte, the least significant, gives
  // 9, one below the smallest size the reader accepts.
  size9[0] = 9;
  std::string nonzero = ServerConn::Packet(0, 0, "x");
  // Overwrites the second of the two closing zeros; the size field still matches the data, so only
  // the terminator check can fail.
  nonzero.back() = 'z';
  // The plain bound is a size field of 4,110: a 4,100-byte body gives exactly that and a
  // 4,101-byte one gives 4,111. The stop bound is 65,550, so a 65,541-byte body, at 65,551, is one
  // too many. The four foreign identifiers use up all four reads, so the matching packet behind
  // them goes unseen.
  const std::vector<Case> cases = {
      {"size field 9", size9, false, false},
      {"last byte not zero", nonzero, false, false},
      {"4100-byte body", ServerConn::Packet(0, 0, std::string(4100, 'a')), false, true},
      {"4101-byte body", ServerConn::Packet(0, 0, std::string(4101, 'a')), false, false},
      {"60000-byte stop reply", ServerConn::Packet(0, 0, std::string(60000, 'a')), true, true},
      {"65541-byte stop reply", ServerConn::Packet(0, 0, std::string(65541, 'a')), true, false},
      {"wrong type", ServerConn::Packet(0, 2, "x"), false, false},
      {"four foreign ids",
       ServerConn::Packet(5, 0, "") + ServerConn::Packet(5, 0, "") + ServerConn::Packet(5, 0, "") +
           ServerConn::Packet(5, 0, "") + ServerConn::Packet(0, 0, "late"),
       false, false},
  };
  for (const Case& tc : cases) {
    FakeRCONServer server([&](ServerConn& c) {
      if (!c.AcceptAuth() || !c.Read()) return;
      c.SendRaw(tc.raw);
      (void)c.Read();  // until the client hangs up
    });
    auto secret = password();
    // The two calls differ in the reader and so in the size bound: the 60,000-byte reply passes
    // only because its case takes the stop path.
    auto reply = tc.stop ? ExecuteRCONStopCommand(Background(), kDial, server.Address(), secret.span(), "quit", SystemClockInstance())
                         : executeRCON(Background(), kDial, server.Address(), secret.span(),
                                       readRCONResponse, "status", SystemClockInstance());
    EXPECT_EQ(reply.has_value(), tc.ok) << tc.name;
    if (!reply) {
      EXPECT_EQ(stageOf(reply.error()), "RESPONSE_READ") << tc.name;
      EXPECT_TRUE(Is(reply.error(), ErrRCONProtocol)) << tc.name;
    }
  }
}

// A silent shutdown has to match both the stop-specific error and the protocol error, so a caller
// can tell it from a failure at an earlier stage.
TEST(RCONClient, AStopThatDrawsNoReplyIsRecognisable) {
  FakeRCONServer server([&](ServerConn& c) {
    if (!c.AcceptAuth()) return;
    (void)c.Read();  // the stop command; the server goes down without a word
  });
  auto secret = password();
  auto reply = ExecuteRCONStopCommand(Background(), kDial, server.Address(), secret.span(), "DoExit", SystemClockInstance());
  ASSERT_FALSE(reply);
  EXPECT_TRUE(Is(reply.error(), ErrRCONStopResponseUnavailable));
  EXPECT_TRUE(Is(reply.error(), ErrRCONProtocol));
  EXPECT_EQ(stageOf(reply.error()), "RESPONSE_READ");
}

// Records the deadline the session sets; the manual clock's instants mean
// nothing to the real socket, so the socket keeps none and only the
// watchdog can end a wait.
class RecordingConn final : public StreamConn {
 public:
  explicit RecordingConn(std::shared_ptr<StreamConn> inner) : inner_(std::move(inner)) {}
  Result<std::size_t> Read(std::span<std::uint8_t> b) override { return inner_->Read(b); }
  Result<std::size_t> Write(std::span<const std::uint8_t> d) override { return inner_->Write(d); }
  // Stores the value and reports success without passing it to the inner connection. The lock is
  // needed because the client sets it on its own thread while the test reads it on another.
  Error SetDeadline(Time deadline) override {
    sync::MutexLock lock(mu);
    this->deadline = deadline;
    return {};
  }
  Error Close() override { return inner_->Close(); }
  sync::Mutex mu;
  std::optional<Time> deadline GUARDED_BY(mu);

 private:
  std::shared_ptr<StreamConn> inner_;
};

// Uses one caller deadline above the limit and one below it: 30 s is cut to 5 s, while 2 s stays 2
// s.
TEST(RCONClient, ASessionLastsAtMostFiveSeconds) {
  for (Duration caller : {Duration(30s), Duration(2s)}) {
    ManualClock clock;
    std::promise<void> got_auth;
    FakeRCONServer server([&](ServerConn& c) {
      if (c.Read()) got_auth.set_value();
      (void)c.Read();  // never answers; returns when the client closes
    });
    sync::Mutex recorded_mu;
    std::shared_ptr<RecordingConn> recorded;
    // Wraps the real connection and keeps a second reference to it, so the test can look at the
    // recorded deadline while the session is still running.
    RCONDialer dial = [&](const Context& ctx, std::string_view address) -> Result<std::shared_ptr<StreamConn>> {
      auto conn = QB_TRY(DialTCP(ctx, address));
      sync::MutexLock lock(recorded_mu);
      recorded = std::make_shared<RecordingConn>(conn);
      return std::shared_ptr<StreamConn>(recorded);
    };
    auto [ctx, cancel] = WithTimeout(Background(), caller, clock);
    // The call blocks until the clock is advanced, so it needs a thread of its own.
    auto call = std::async(std::launch::async, [&, ctx = ctx] {
      auto secret = password();
      return ExecuteRCONAuth(ctx, dial, server.Address(), secret.span(), clock);
    });
    // Once the server has the password packet, the deadline must already be recorded, because the
    // client sets it before it writes. The 30 s here are real time and only keep a broken run from
    // hanging.
    ASSERT_EQ(got_auth.get_future().wait_for(30s), std::future_status::ready);
    const Duration want = std::min(caller, Duration(rconDeadline));
    {
      sync::MutexLock lock(recorded_mu);
      // The clock has not moved yet, so the expected deadline can be computed from its present
      // time. The two locks are nested only here; the dialer and SetDeadline each take just one of
      // them.
      ASSERT_TRUE(recorded);
      sync::MutexLock deadline_lock(recorded->mu);
      ASSERT_TRUE(recorded->deadline);
      EXPECT_EQ(*recorded->deadline, clock.Now() + want);
    }
    // One millisecond short of the limit, at 4,999 ms or 1,999 ms, the call must still be waiting.
    // The next step reaches the limit, the watchdog closes the connection and the pending read
    // fails, hence the AUTHENTICATE stage.
    clock.Advance(want - 1ms);
    EXPECT_EQ(call.wait_for(0s), std::future_status::timeout);
    clock.Advance(1ms);
    ASSERT_EQ(call.wait_for(30s), std::future_status::ready);
    Error err = call.get();
    EXPECT_EQ(stageOf(err), "AUTHENTICATE");
    EXPECT_TRUE(Is(err, ErrRCONProtocol));
    cancel();
  }
}

// Checks the order the list reader insists on: fragments, then the empty echo, then the closing
// packet. A break at any point must give an error and no partial list.
TEST(RCONClient, PlayerListEndsWithTheEchoedBarrier) {
  struct Case {
    const char* name;
    std::vector<std::string> packets;
    std::optional<std::string> want;
  };
  // The length is passed because the first byte is zero and would otherwise end the string at
  // once.
  const std::string close("\x00\x01\x00\x00", 4);
  const std::vector<Case> cases = {
      {"three fragments",
       {ServerConn::Packet(0, 0, "a,"), ServerConn::Packet(0, 0, "b,"), ServerConn::Packet(0, 0, "c"),
        ServerConn::Packet(rconRequestIDListBarrier, 0, ""),
        ServerConn::Packet(rconRequestIDListBarrier, 0, close)},
       "a,b,c"},
      {"echo before any fragment",
       {ServerConn::Packet(rconRequestIDListBarrier, 0, ""), ServerConn::Packet(0, 0, "a")},
       std::nullopt},
      {"fragment after the echo",
       {ServerConn::Packet(0, 0, "a"), ServerConn::Packet(rconRequestIDListBarrier, 0, ""),
        ServerConn::Packet(0, 0, "b")},
       std::nullopt},
      {"wrong closing body",
       {ServerConn::Packet(0, 0, "a"), ServerConn::Packet(rconRequestIDListBarrier, 0, ""),
        ServerConn::Packet(rconRequestIDListBarrier, 0, "x")},
       std::nullopt},
  };
  for (const Case& tc : cases) {
    std::optional<rconPacket> barrier;
    FakeRCONServer server([&](ServerConn& c) {
      if (!c.AcceptAuth() || !c.Read()) return;
      // Reads the barrier before sending any fragment. This works only because the client writes
      // it straight after the command; a client that waited for a reply first would leave both
      // sides waiting until the session limit.
      barrier = c.Read();
      for (const auto& p : tc.packets) c.SendRaw(p);
      (void)c.Read();
    });
    auto secret = password();
    auto reply = executeRCON(Background(), kDial, server.Address(), secret.span(), readRCONPlayerList,
                             "ListPlayers", SystemClockInstance());
    server.Stop();
    ASSERT_TRUE(barrier) << tc.name;
    EXPECT_EQ(barrier->id, rconRequestIDListBarrier);
    EXPECT_EQ(barrier->type, rconServerdataResponseValue);
    EXPECT_EQ(barrier->body, "");
    if (tc.want) {
      ASSERT_TRUE(reply) << tc.name << ": " << reply.error().Message();
      EXPECT_EQ(*reply, *tc.want);
    } else {
      ASSERT_FALSE(reply) << tc.name;
      EXPECT_TRUE(Is(reply.error(), ErrRCONProtocol)) << tc.name;
    }
  }
}

// Here the server sends a fragment before it expects the barrier, the reverse of the other list
// reader. The second fragment must not set off another barrier, and the listing in the barrier's
// own reply must not be added to the result.
TEST(RCONClient, ARKPlayerListSendsOneBarrierCommandAfterTheFirstFragment) {
  std::vector<rconPacket> after_command;
  FakeRCONServer server([&](ServerConn& c) {
    if (!c.AcceptAuth() || !c.Read()) return;
    c.Send(0, 0, "0. alice, 1\n");
    auto barrier = c.Read();
    if (!barrier) return;
    after_command.push_back(*barrier);
    c.Send(0, 0, "1. bob, 2\n");
    c.Send(rconRequestIDListBarrier, 0, "0. alice, 1\n1. bob, 2\n");
    while (auto more = c.Read()) after_command.push_back(*more);
  });
  auto secret = password();
  auto reply = executeRCON(Background(), kDial, server.Address(), secret.span(), readARKRCONPlayerList,
                           "ListPlayers", SystemClockInstance());
  ASSERT_TRUE(reply) << reply.error().Message();
  // Each player appears once: the text comes from the two fragments, not from the full listing
  // that came with the barrier's identifier.
  EXPECT_EQ(*reply, "0. alice, 1\n1. bob, 2\n");
  server.Stop();
  // The handler went on reading until the connection gave no more, so a count of one rules out a
  // second barrier.
  ASSERT_EQ(after_command.size(), 1u);
  EXPECT_EQ(after_command[0].id, rconRequestIDListBarrier);
  EXPECT_EQ(after_command[0].type, rconServerdataExecCommand);
  EXPECT_EQ(after_command[0].body, "ListPlayers");

  // Answers with the barrier's identifier before any fragment. An end marker with nothing ahead of
  // it is refused, not taken for an empty list.
  FakeRCONServer early([&](ServerConn& c) {
    if (!c.AcceptAuth() || !c.Read()) return;
    c.Send(rconRequestIDListBarrier, 0, "");
    (void)c.Read();
  });
  auto again = password();
  auto refused = executeRCON(Background(), kDial, early.Address(), again.span(), readARKRCONPlayerList,
                             "ListPlayers", SystemClockInstance());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrRCONProtocol));
}

}  // namespace
}  // namespace qb::gamehost
