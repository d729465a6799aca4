/*
 * Runs the websocket client through whole connections and checks what callers see: the message,
 * the error kind and any details the error carries. The WebSocketTest cases dial a scripted TLS
 * server whose certificates come from a CA made by the fixture, and each script runs apart from
 * the test, so results come back through a mutex, an atomic or a promise declared before the
 * server. The in-memory cases need no server: they feed hand-built frames to the client and
 * inspect the bytes it writes back. The last of these uses an upgraded connection as the reference
 * for one opened without the upgrade.
 */
#include "base/sync/mutex.h"
#include "base/websocket/websocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/test_ca.h"
#include "support/websocket_peer.h"
#include "support/websocket_server.h"

namespace qb::websocket {
namespace {

using namespace std::chrono_literals;
using qb::test::ClientCertMode;
using qb::test::IssuedCert;
using qb::test::KeyType;
using qb::test::TestCA;
using qb::test::WebSocketServer;
using qb::test::WebSocketSession;

// The connection's deadlines are points in time, not durations, so tests pass now() plus an
// offset.
Time now() { return Time(std::chrono::system_clock::now()); }

// Gives each test its own CA, one server certificate and one client certificate, both issued by
// that CA. GoogleTest builds a new fixture for every test, so nothing issued in one test is
// trusted in another.
class WebSocketTest : public ::testing::Test {
 protected:
  // Must stay the first member: the initialisers of the two certificates below call it, and
  // members are initialised in declaration order.
  TestCA ca;
  IssuedCert server_cert = ca.IssueServer();
  IssuedCert client_cert = ca.IssueClient({.common_name = "node-1", .key = KeyType::Ed25519});

  // Options that pass mutual TLS against a server of this fixture. Fields not named here keep
  // their defaults, so there are no subprotocols or extra headers and the handshake timeout is 10
  // seconds; a test changes just the fields it is about.
  DialOptions options(const WebSocketServer& server, std::string_view path = "/connect") {
    return {.url = server.URL(path),
            .root_ca_pem = ca.cert_pem(),
            .client_chain_pem = client_cert.chain_pem,
            .client_key = client_cert.key_pem};
  }
};

// What a server script saw, handed back to the test thread.
struct Seen {
  // Guards every field below, since the server's script writes them while the test thread reads
  // them.
  sync::Mutex mu;
  std::string target GUARDED_BY(mu), authorization GUARDED_BY(mu), client_cn GUARDED_BY(mu);
  std::vector<std::string> offered GUARDED_BY(mu);
  // Zero also means "not recorded yet": the closing handshake test waits for this to become
  // non-zero.
  uint16_t close_code GUARDED_BY(mu) = 0;
  std::string close_reason GUARDED_BY(mu);
};

TEST_F(WebSocketTest, MutualTlsHandshakeWithSubprotocolHeadersAndEcho) {
  // Declared before the server, and so destroyed after it, because the script holds a reference to
  // it.
  Seen seen;
  WebSocketServer server(server_cert, ca, [&](WebSocketSession& s) {
    {
      // Recording happens before Accept. Dial cannot succeed without the 101 response, so once it
      // returns these fields already describe the connection just made.
      sync::MutexLock lock(seen.mu);
      seen.target = s.Target();
      seen.authorization = s.Header("Authorization").value_or("");
      seen.offered = s.OfferedSubprotocols();
      seen.client_cn = s.ClientCommonName();
    }
    if (s.Accept("quillbrook-control-v1")) s.Echo();
  }, {.client_cert = ClientCertMode::kRequire});

  // The node's own form of credentials too: DER chain and a raw Ed25519 key
  // of seed and public key, over TLS 1.3 only.
  std::array<uint8_t, 32> seed{};
  seed.fill(7);
  IssuedCert raw = ca.IssueClient({.common_name = "node-2", .ed25519_seed = seed});
  // Builds the 64-byte raw key form: the 32 seed bytes, each of value 7, followed by the public
  // key that belongs to them. The certificate was issued from the same seed, so key and chain
  // match.
  std::string raw_key(reinterpret_cast<const char*>(seed.data()), seed.size());
  raw_key += raw.ed25519_public_key;
  IssuedCert rsa = ca.IssueClient({.common_name = "node-3", .key = KeyType::Rsa2048});

  struct Case {
    std::string name;
    DialOptions opts;
  };
  std::vector<Case> cases;
  cases.push_back({"node-1", options(server, "/control/v1/connect?x=1")});
  cases.push_back({"node-2", options(server, "/control/v1/connect?x=1")});
  // The PEM chain that options() filled in is removed, so the DER chain is the only source of the
  // certificate.
  cases.back().opts.client_chain_pem.clear();
  cases.back().opts.client_chain_der = raw.chain_der;
  cases.back().opts.client_key = raw_key;
  cases.back().opts.min_tls = TlsVersion::k13;
  cases.push_back({"node-3", options(server, "/control/v1/connect?x=1")});
  cases.back().opts.client_chain_pem = rsa.chain_pem;
  cases.back().opts.client_key = rsa.key_pem;

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.opts.subprotocols = {"quillbrook-control-v1", "other-v2"};
    c.opts.headers = {{"Authorization", "Bearer token-1"}};
    auto conn = Dial(Background(), c.opts);
    ASSERT_TRUE(conn) << conn.error().Message();
    EXPECT_EQ((*conn)->Subprotocol(), "quillbrook-control-v1");
    EXPECT_EQ((*conn)->Response().status, 101);
    {
      sync::MutexLock lock(seen.mu);
      EXPECT_EQ(seen.target, "/control/v1/connect?x=1");
      EXPECT_EQ(seen.authorization, "Bearer token-1");
      EXPECT_EQ(seen.offered, (std::vector<std::string>{"quillbrook-control-v1", "other-v2"}));
      // The case name doubles as the expected common name. That proves the server saw the
      // certificate this case configured, not the fixture's default one.
      EXPECT_EQ(seen.client_cn, c.name);
    }

    std::atomic<int> pongs{0};
    (*conn)->SetPongHandler([&](std::string_view payload) {
      if (payload == "hb") pongs++;
    });
    // An Error is true when it holds a failure, so ASSERT_FALSE on a call means that it succeeded.
    ASSERT_FALSE((*conn)->Ping(Background(), "hb"));
    // The explicit length of 9 keeps the leading zero byte; built from the literal alone, the
    // string would be empty. It counts three escaped bytes, a space and the five letters of
    // "frame".
    std::string binary("\x00\x01\xff frame", 9);
    ASSERT_FALSE((*conn)->Write(Background(), MessageType::kBinary, binary));
    auto echo = (*conn)->Read(Background());
    ASSERT_TRUE(echo) << echo.error().Message();
    EXPECT_EQ(echo->type, MessageType::kBinary);
    EXPECT_EQ(echo->data, binary);
    // The ping went out before the binary message, so its pong arrives ahead of the echo. The Read
    // that returned the echo has therefore already passed the pong to the handler.
    EXPECT_EQ(pongs.load(), 1);

    ASSERT_FALSE((*conn)->Write(Background(), MessageType::kText, "hello"));
    echo = (*conn)->Read(Background());
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->type, MessageType::kText);
    EXPECT_EQ(echo->data, "hello");
  }
}

TEST_F(WebSocketTest, TlsFailuresRefuseTheDial) {
  TestCA other("Other Root");
  WebSocketServer server(server_cert, ca, [](WebSocketSession& s) {
    if (s.Accept()) s.Echo();
  }, {.client_cert = ClientCertMode::kRequire});
  IssuedCert foreign_client = other.IssueClient();
  // This certificate comes from the trusted CA but names only elsewhere.example and no IP address,
  // so the chain verifies and the name check alone has to stop the dial.
  IssuedCert wrong_name = ca.IssueServer({.dns_names = {"elsewhere.example"}, .ip_addresses = {}});
  WebSocketServer misnamed(wrong_name, ca, [](WebSocketSession& s) { s.Accept(); });

  struct Case {
    std::string name;
    DialOptions opts;
  };
  std::vector<Case> cases;
  cases.push_back({"no client certificate", options(server)});
  cases.back().opts.client_chain_pem.clear();
  cases.back().opts.client_key.clear();
  cases.push_back({"client certificate of another CA", options(server)});
  cases.back().opts.client_chain_pem = foreign_client.chain_pem;
  cases.back().opts.client_key = foreign_client.key_pem;
  cases.push_back({"server not trusted", options(server)});
  cases.back().opts.root_ca_pem = other.cert_pem();
  cases.push_back({"server certificate for another name", options(misnamed)});
  cases.push_back({"key of another certificate", options(server)});
  // The chain is still the fixture's, so the private key does not match the leaf certificate.
  cases.back().opts.client_key = foreign_client.key_pem;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Dial(Background(), c.opts);
    ASSERT_FALSE(conn);
    // Under TLS 1.3 a client can finish its side of the handshake before the server has judged its
    // certificate, so the failure may only surface while the upgrade is under way. It must still
    // not look like an HTTP refusal.
    EXPECT_FALSE(Is(conn.error(), ErrUpgradeRefused)) << conn.error().Message();
  }
  // Four of the five cases dial this server; the misnamed one has a server of its own. The check
  // is a lower bound, since a client may give up before the server notes a failure.
  EXPECT_GE(server.TlsFailures(), 2);
}

TEST_F(WebSocketTest, RefusedUpgradeShowsItsStatus) {
  for (int status : {401, 403}) {
    SCOPED_TRACE(status);
    WebSocketServer server(server_cert, ca, [status](WebSocketSession& s) {
      s.Refuse(status, "denied", {{"WWW-Authenticate", "Bearer"}});
    });
    auto conn = Dial(Background(), options(server));
    ASSERT_FALSE(conn);
    EXPECT_TRUE(Is(conn.error(), ErrUpgradeRefused)) << conn.error().Message();
    const UpgradeResponse* res = As<UpgradeResponse>(conn.error());
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->status, status);
    // The server sent the name as "WWW-Authenticate"; the lower-case lookup checks that case is
    // ignored.
    EXPECT_EQ(res->Header("www-authenticate"), "Bearer");
    EXPECT_EQ(res->body, "denied");
  }
}

TEST_F(WebSocketTest, SubprotocolChoice) {
  // Captured by reference, so one server can give a different answer to each dial; it has to be
  // set before the Dial it is meant for.
  std::string choose;
  WebSocketServer server(server_cert, ca, [&](WebSocketSession& s) { s.Accept(choose); });
  auto opts = options(server);
  opts.subprotocols = {"quillbrook-gamehost-control-v1"};

  choose = "something-else";
  auto bad = Dial(Background(), opts);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrSubprotocol)) << bad.error().Message();

  choose = "";
  // Offering a subprotocol does not oblige the server to pick one: an empty choice is a success,
  // unlike a choice that was never offered.
  auto none = Dial(Background(), opts);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ((*none)->Subprotocol(), "");
}

TEST_F(WebSocketTest, DeadlinesAndCancellation) {
  WebSocketServer server(server_cert, ca, [](WebSocketSession& s) {
    // Stalling before Accept leaves TLS complete and the upgrade unanswered, which shows that
    // handshake_timeout covers the upgrade as well. Without the header the upgrade succeeds and
    // the server then goes silent.
    if (s.Header("X-Stall-Upgrade")) return s.Stall();
    if (s.Accept()) s.Stall();
  });

  {
    auto opts = options(server);
    opts.headers = {{"X-Stall-Upgrade", "1"}};
    opts.handshake_timeout = 200ms;
    auto conn = Dial(Background(), opts);
    ASSERT_FALSE(conn);
    EXPECT_TRUE(Is(conn.error(), ErrTimeout)) << conn.error().Message();
  }
  {
    auto conn = Dial(Background(), options(server));
    ASSERT_TRUE(conn) << conn.error().Message();
    ASSERT_FALSE((*conn)->SetReadDeadline(now() + 100ms));
    auto msg = (*conn)->Read(Background());
    ASSERT_FALSE(msg);
    EXPECT_TRUE(Is(msg.error(), ErrTimeout)) << msg.error().Message();
    // A timed-out connection is broken.
    EXPECT_TRUE(Is((*conn)->Read(Background()).error(), ErrClosed));
    // Clearing the deadline does not revive the connection; even the setter reports ErrClosed.
    EXPECT_TRUE(Is((*conn)->SetReadDeadline(std::nullopt), ErrClosed));
  }
  {
    auto conn = Dial(Background(), options(server));
    ASSERT_TRUE(conn);
    auto [ctx, cancel] = WithCancel(Background());
    // Declared after conn, ctx and cancel, so it is joined before any of them is destroyed. The
    // sleep lets the Read below block before the context is cancelled.
    std::jthread canceller([&] {
      std::this_thread::sleep_for(50ms);
      cancel();
    });
    auto msg = (*conn)->Read(ctx);
    ASSERT_FALSE(msg);
    EXPECT_TRUE(Is(msg.error(), ErrCanceled)) << msg.error().Message();
  }
  {
    auto conn = Dial(Background(), options(server));
    ASSERT_TRUE(conn);
    auto [ctx, cancel] = WithTimeout(Background(), 50ms);
    auto msg = (*conn)->Read(ctx);
    ASSERT_FALSE(msg);
    // The time limit here belongs to the context, so the error is the context's
    // ErrDeadlineExceeded; a deadline set on the connection gives ErrTimeout instead.
    EXPECT_TRUE(Is(msg.error(), ErrDeadlineExceeded)) << msg.error().Message();
    cancel();
  }
  {
    // The server never reads: the socket buffers fill and the write deadline ends it.
    auto conn = Dial(Background(), options(server));
    ASSERT_TRUE(conn);
    ASSERT_FALSE((*conn)->SetWriteDeadline(now() + 300ms));
    std::string chunk(1 << 20, 'w');
    Error err;
    // Each write is 1 MiB and the loop stops at the first error. The cap of 512 writes bounds the
    // test at 512 MiB if no error ever comes, and the check below then fails.
    for (int i = 0; i < 512 && !err; i++) err = (*conn)->Write(Background(), MessageType::kBinary, chunk);
    EXPECT_TRUE(Is(err, ErrTimeout)) << err.Message();
  }
}

TEST_F(WebSocketTest, ReadLimit) {
  WebSocketServer server(server_cert, ca, [](WebSocketSession& s) {
    if (!s.Accept()) return;
    // The limit is inclusive: 262144 bytes, exactly the limit, must arrive whole, and one byte
    // more must fail.
    s.Send(std::string(262144, 'a'));
    s.Send(std::string(262145, 'b'));
    // Keeps the session open until the client sends something or goes, so that the second message
    // is not cut off by the server leaving.
    s.Read();
  });
  auto opts = options(server);
  opts.read_limit = 262144;
  auto conn = Dial(Background(), opts);
  ASSERT_TRUE(conn);
  auto first = (*conn)->Read(Background());
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->data.size(), 262144u);
  auto second = (*conn)->Read(Background());
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrMessageTooBig)) << second.error().Message();
}

TEST_F(WebSocketTest, WritesWhileAReadIsBlockedAndShutdownWakesIt) {
  constexpr int kMessages = 50;
  std::atomic<int> received{0};
  WebSocketServer server(server_cert, ca, [&](WebSocketSession& s) {
    if (!s.Accept()) return;
    for (int i = 0; i < kMessages; i++) {
      auto f = s.Read();
      // Comparing with the index checks order and content, not just the count: message 7 must be
      // "m7". A mismatch ends the script, and the reader then never gets its "all received".
      if (!f || f->data != "m" + std::to_string(i)) return;
      received++;
    }
    // The server's only message comes after all 50 have arrived, so the reader has nothing to
    // return while the writes are going on.
    s.Send("all received");
    s.Stall();
  });
  auto conn = Dial(Background(), options(server));
  ASSERT_TRUE(conn);
  Conn& c = **conn;

  // Starts as a failure, so a reader that never stored a result cannot pass for a successful one.
  Result<Message> reply = Fail(Error::New("not read"));
  std::jthread reader([&] { reply = c.Read(Background()); });
  for (int i = 0; i < kMessages; i++) {
    ASSERT_FALSE(c.Write(Background(), MessageType::kBinary, "m" + std::to_string(i)));
  }
  // reply is a plain variable shared with the reader thread; joining first is what makes it legal
  // to look at it here.
  reader.join();
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->data, "all received");
  EXPECT_EQ(received.load(), kMessages);

  std::jthread blocked([&] { reply = c.Read(Background()); });
  // Gives the Read time to block. If it starts late it finds the connection already shut down, and
  // the expected error is ErrClosed all the same.
  std::this_thread::sleep_for(50ms);
  c.Shutdown();
  blocked.join();
  ASSERT_FALSE(reply);
  EXPECT_TRUE(Is(reply.error(), ErrClosed)) << reply.error().Message();
  EXPECT_TRUE(Is(c.Write(Background(), MessageType::kBinary, "late"), ErrClosed));
  c.Shutdown();  // idempotent
}

TEST_F(WebSocketTest, ClosingHandshakeBothWays) {
  Seen seen;
  sync::CondVar recorded;
  WebSocketServer server(server_cert, ca, [&](WebSocketSession& s) {
    if (!s.Accept()) return;
    if (s.Header("X-Server-Closes")) {
      s.Close(4001, "fenced");
      return;
    }
    // Loops until Read yields nothing, which is how the script learns of the client's close; the
    // code and reason are taken after that.
    while (s.Read()) {
    }
    sync::MutexLock lock(seen.mu);
    seen.close_code = s.CloseCode();
    seen.close_reason = s.CloseReason();
    recorded.NotifyAll();
  });

  {
    auto conn = Dial(Background(), options(server));
    ASSERT_TRUE(conn);
    EXPECT_FALSE((*conn)->Close(Background(), 1000, "bye"));
    EXPECT_TRUE(Is((*conn)->Write(Background(), MessageType::kBinary, "x"), ErrClosed));
  }
  {
    // The server answers the close before its handler has looked at it.
    sync::UniqueLock lock(seen.mu);
    // The predicate is checked before waiting, so a notification sent earlier is not missed. If
    // nothing is recorded within 10 seconds, close_code is still 0 and the checks below fail.
    recorded.WaitFor(lock, 10s, [&]() REQUIRES(seen.mu) { return seen.close_code != 0; });
    EXPECT_EQ(seen.close_code, 1000);
    EXPECT_EQ(seen.close_reason, "bye");
  }
  auto opts = options(server);
  opts.headers = {{"X-Server-Closes", "1"}};
  auto conn = Dial(Background(), opts);
  ASSERT_TRUE(conn);
  auto msg = (*conn)->Read(Background());
  ASSERT_FALSE(msg);
  EXPECT_TRUE(Is(msg.error(), ErrCloseReceived)) << msg.error().Message();
  const CloseInfo* info = As<CloseInfo>(msg.error());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->code, 4001);
  EXPECT_EQ(info->reason, "fenced");
}

// A closing handshake started while another thread is blocked in Read ends
// that read instead of hanging it.
TEST_F(WebSocketTest, CloseWhileAReadIsBlocked) {
  // A promise can be set only once, which fits because this test dials the server a single time.
  std::promise<uint16_t> server_saw;
  WebSocketServer server(server_cert, ca, [&](WebSocketSession& s) {
    if (!s.Accept()) return;
    while (s.Read()) {
    }
    server_saw.set_value(s.CloseCode());
  });
  auto conn = Dial(Background(), options(server));
  ASSERT_TRUE(conn);
  Result<Message> reply = Fail(Error::New("not read"));
  std::jthread reader([&] { reply = (*conn)->Read(Background()); });
  std::this_thread::sleep_for(50ms);
  // Bounds the closing handshake: Close waits for the peer's close frame within the write
  // deadline, so an unresponsive server fails the test instead of hanging it.
  ASSERT_FALSE((*conn)->SetWriteDeadline(now() + 5s));
  Error closed = (*conn)->Close(Background(), 1001, "going away");
  reader.join();
  EXPECT_FALSE(closed) << closed.Message();
  ASSERT_FALSE(reply);
  // Either error is right: it depends on whether the blocked Read sees the peer's close frame or
  // first finds the connection closed.
  EXPECT_TRUE(Is(reply.error(), ErrCloseReceived) || Is(reply.error(), ErrClosed))
      << reply.error().Message();
  EXPECT_EQ(server_saw.get_future().get(), 1001);
}

TEST(WebSocketDial, RefusesBadURLsAndKeys) {
  // In order: two wrong schemes, user information in the URL, an empty host, a port above 65535,
  // and an IPv6 bracket that is never closed.
  for (std::string url : {"ws://127.0.0.1:1/", "https://127.0.0.1/", "wss://user@127.0.0.1/",
                          "wss://:443/", "wss://127.0.0.1:99999/", "wss://[::1/"}) {
    EXPECT_FALSE(Dial(Background(), {.url = url})) << url;
  }
  EXPECT_FALSE(Dial(Background(), {.url = "wss://127.0.0.1:1/", .client_key = "not a key"}));
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  auto r = Dial(ctx, {.url = "wss://127.0.0.1:1/"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
}

// The in-memory peer speaks to the same client code: the upgrade, messages
// (one in fragments), a ping answered with a masked pong, the read
// limit and the peer's close frame.
TEST(WebSocketInMemory, UpgradeFramesPingAndClose) {
  // Shared with the peer, which appends to it while the connection is in use.
  auto written = std::make_shared<std::string>();
  // In the first byte 0x80 marks the final fragment and the low four bits are the opcode. 0x01
  // therefore opens a text message that 0x80, a final continuation, completes. The close payload
  // starts with the code in network order, 0x03e8 = 1000; "bye" is a separate literal because its
  // "b" would be read as part of the hex escape.
  const std::string frames = test::Frame(0x81, "hello") + test::Frame(0x89, "p1") +
                             test::Frame(0x01, "par") + test::Frame(0x80, "ts") +
                             test::Frame(0x88, std::string("\x03\xe8", 2) + "bye");
  auto conn = DialInMemory(Background(),
                           {.url = "wss://relay.example:8443/connect?x=1",
                            .subprotocols = {"quillbrook-control-v1"},
                            .headers = {{"Authorization", "Bearer t"}}},
                           test::UpgradingPeer(frames, written));
  ASSERT_TRUE(conn) << conn.error().Message();
  auto first = (*conn)->Read(Background());
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->type, MessageType::kText);
  EXPECT_EQ(first->data, "hello");
  // This Read first meets the ping, answers it, and then joins "par" and "ts" into one message.
  auto second = (*conn)->Read(Background());
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->data, "parts");
  // The pong went out masked (0x8a, mask bit, length 2) for the ping.
  ASSERT_GE(written->size(), 2u);
  // The pong is at offset 0, so the recording holds what the client wrote after the upgrade and
  // not the HTTP request.
  EXPECT_EQ(static_cast<unsigned char>((*written)[0]), 0x8a);
  EXPECT_EQ(static_cast<unsigned char>((*written)[1]), 0x82);
  auto closed = (*conn)->Read(Background());
  ASSERT_FALSE(closed);
  ASSERT_TRUE(Is(closed.error(), ErrCloseReceived)) << closed.error().Message();
  const auto* info = As<CloseInfo>(closed.error());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->code, 1000);
  EXPECT_EQ(info->reason, "bye");

  // A message over the limit fails as too big; a stream that ends is closed.
  auto limited = DialInMemory(Background(), {.url = "wss://relay.example/connect", .read_limit = 3},
                              test::UpgradingPeer(test::Frame(0x82, "four")));
  ASSERT_TRUE(limited) << limited.error().Message();
  auto big = (*limited)->Read(Background());
  ASSERT_FALSE(big);
  EXPECT_TRUE(Is(big.error(), ErrMessageTooBig)) << big.error().Message();
  auto ended = DialInMemory(Background(), {.url = "wss://relay.example/connect"}, test::UpgradingPeer(""));
  ASSERT_TRUE(ended) << ended.error().Message();
  EXPECT_FALSE((*ended)->Read(Background()));
}

// What a client makes of the bytes a server sent: each message or the
// failure that ends the reading, and the frames it wrote meanwhile (their
// first byte and length; a client's mask is random).
struct readOutcome {
  // One entry for each Read, prefixed with "text: ", "binary: " or, for the one that ended the
  // reading, "failed: ".
  std::vector<std::string> reads;
  // One entry for each frame, as the first byte in hex, a slash and the payload length: "8a/2" is
  // a pong with two bytes.
  std::vector<std::string> writes;
};

// Walks the client's bytes frame by frame without unmasking them. A pong for "p1" is 8a 82, four
// mask bytes and two payload bytes: it gives "8a/2" and moves on by 8.
std::vector<std::string> framesOf(const std::string& wire) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at + 2 <= wire.size();) {
    const auto b1 = static_cast<unsigned char>(wire[at + 1]);
    std::uint64_t len = b1 & 0x7f;
    std::size_t head = 2;
    // 126 and 127 are not lengths but say that the real one follows in 2 or 8 bytes, most
    // significant first: 7e 01 2c is 1 << 8 | 0x2c = 300. The bound in the loop keeps a header cut
    // short from being read past the end.
    if (len == 126 || len == 127) {
      const std::size_t n = len == 126 ? 2 : 8;
      len = 0;
      for (std::size_t k = 0; k < n && at + 2 + k < wire.size(); ++k) {
        len = len << 8 | static_cast<unsigned char>(wire[at + 2 + k]);
      }
      head += n;
    }
    // A masked frame has a four-byte key between length and payload, which the length does not
    // count.
    if ((b1 & 0x80) != 0) head += 4;
    char first[8];
    // The cast to unsigned char matters: where char is signed, 0x8a would otherwise be widened to
    // a negative int and print as more than two digits.
    std::snprintf(first, sizeof first, "%02x", static_cast<unsigned char>(wire[at]));
    out.push_back(std::string(first) + "/" + std::to_string(len));
    at += head + len;
  }
  return out;
}

// Reads until the first failure, or 64 messages at most so that a stream that never fails still
// ends. The failure's text is kept, so comparing two outcomes compares the error messages too.
// written must be the string that this connection's peer appends to.
readOutcome readAll(Conn& conn, const std::shared_ptr<std::string>& written) {
  readOutcome out;
  for (int n = 0; n < 64; ++n) {
    auto m = conn.Read(Background());
    if (!m) {
      out.reads.push_back("failed: " + m.error().Message());
      break;
    }
    out.reads.push_back((m->type == MessageType::kText ? "text: " : "binary: ") + m->data);
  }
  // Taken after the last Read because pongs and closes are written during reads; in memory that
  // happens on this thread, so no lock is needed.
  out.writes = framesOf(*written);
  return out;
}

// A connection opened as an upgrade leaves it reads what a server sends
// exactly as one that went through the upgrade: the same messages, the
// same failures, the same frames written back (pongs, the close of a
// protocol error), and a text, a ping and a close as a server means them.
TEST(WebSocketInMemory, OpenedWithoutTheExchangeReadsAsAfterAnUpgrade) {
  const std::string two_bytes_len = test::Frame(0x82, std::string(300, 'x'));
  // The length 5 spelt out in eight bytes. The count of 10 is needed because the header contains
  // zero bytes, and "hello" is appended after it.
  const std::string eight_bytes_len = std::string("\x82\x7f\0\0\0\0\0\0\0\x05", 10) + "hello";
  struct testCase {
    std::string name;
    std::string bytes;
    std::vector<std::string> reads;  // empty: only the same as after an upgrade
  };
  // With the limit of 1000 used below, the 1001-byte message is just too long. 0xc1 is a final
  // text frame with a reserved bit set, 0x83 uses opcode 3, and 0x09 is a ping without the final
  // bit. The last two announce more than they deliver: a two-byte length with one byte present,
  // and five payload bytes with two.
  const std::vector<testCase> cases = {
      {"nothing", "", {}},
      {"text then end", test::Frame(0x81, "hi"), {"text: hi"}},
      {"fragments around a ping", test::Frame(0x02, "ab") + test::Frame(0x89, "p") + test::Frame(0x80, "cd"),
       {"binary: abcd"}},
      {"a length of two bytes", two_bytes_len + test::Frame(0x82, "hello"),
       {"binary: " + std::string(300, 'x'), "binary: hello"}},
      {"a length longer than it needs", eight_bytes_len, {}},
      {"close with a code", test::Frame(0x88, std::string("\x03\xe9", 2) + "away"), {}},
      {"close without a code", test::Frame(0x88, ""), {}},
      {"a masked frame from the server", std::string("\x81\x82\x01\x02\x03\x04" "ab", 8), {}},
      {"reserved bits", test::Frame(0xc1, "x"), {}},
      {"an unknown opcode", test::Frame(0x83, "x"), {}},
      {"a fragmented ping", test::Frame(0x09, "x"), {}},
      {"a ping over 125 bytes", test::Frame(0x89, std::string(126, 'p')), {}},
      {"a continuation with nothing to continue", test::Frame(0x80, "x"), {}},
      {"a new message inside a fragmented one", test::Frame(0x01, "a") + test::Frame(0x81, "b"), {}},
      {"text that is not UTF-8", test::Frame(0x81, "\xff\xfe"), {}},
      {"a message over the limit", test::Frame(0x82, std::string(1001, 'y')), {}},
      {"a header cut short", std::string("\x82\x7e\x01", 3), {}},
      {"a payload cut short", std::string("\x81\x05he", 4), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto upgraded_written = std::make_shared<std::string>();
    auto upgraded = DialInMemory(Background(), {.url = "wss://relay.example/connect", .read_limit = 1000},
                                 test::UpgradingPeer(c.bytes, upgraded_written));
    ASSERT_TRUE(upgraded) << upgraded.error().Message();
    const readOutcome want = readAll(**upgraded, upgraded_written);

    auto opened_written = std::make_shared<std::string>();
    // The lambda holds its own reference to the string and returns nothing to read, so the
    // client's input is exactly c.bytes.
    auto opened = OpenInMemory({.read_limit = 1000}, c.bytes, [opened_written](std::string_view bytes) {
      opened_written->append(bytes);
      return std::string();
    });
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ((*opened)->Subprotocol(), "");
    const readOutcome got = readAll(**opened, opened_written);
    EXPECT_EQ(got.reads, want.reads);
    EXPECT_EQ(got.writes, want.writes);
    ASSERT_FALSE(got.reads.empty());
    // Every case must end in a failure, the plain ones too, because the stream runs out; a last
    // entry that is a message would mean all 64 reads succeeded.
    EXPECT_TRUE(got.reads.back().starts_with("failed: ")) << got.reads.back();
    // Checks only the leading entries: the expected lists leave out the failure that follows the
    // messages.
    for (std::size_t k = 0; k < c.reads.size(); ++k) {
      ASSERT_LT(k, got.reads.size());
      EXPECT_EQ(got.reads[k], c.reads[k]);
    }
  }

  // The ping is answered with a masked pong of its payload; a close comes
  // back as the peer's close, its code and reason kept.
  auto written = std::make_shared<std::string>();
  auto conn = OpenInMemory({}, test::Frame(0x89, "p1") + test::Frame(0x88, std::string("\x03\xe9", 2) + "away"),
                           [written](std::string_view bytes) {
                             written->append(bytes);
                             return std::string();
                           });
  ASSERT_TRUE(conn);
  // A single Read handles both frames: it answers the ping, goes on to the close and fails with
  // it. The pong is therefore already in written.
  auto closed = (*conn)->Read(Background());
  ASSERT_FALSE(closed);
  ASSERT_TRUE(Is(closed.error(), ErrCloseReceived)) << closed.error().Message();
  const auto* info = As<CloseInfo>(closed.error());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->code, 1001);
  EXPECT_EQ(info->reason, "away");
  ASSERT_GE(written->size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>((*written)[0]), 0x8a);
  EXPECT_EQ(static_cast<unsigned char>((*written)[1]), 0x82);

  // Without a peer to hear it, what the client writes goes nowhere.
  auto alone = OpenInMemory({}, test::Frame(0x89, "p") + test::Frame(0x81, "after"));
  ASSERT_TRUE(alone);
  auto after = (*alone)->Read(Background());
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(after->data, "after");
}

}  // namespace
}  // namespace qb::websocket
