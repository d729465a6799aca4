/*
 * Checks the control connection and its TLS configuration against real servers on loopback and
 * against a table of damaged credentials. ControlWssTest starts a scripted websocket server per
 * test: Serve must run before Dial, because it sets the endpoint that Dial uses, and sessions_
 * shows whether a connection got as far as the handler. ControlTLSTest needs no server; it builds
 * a matching pair, key and bundle and then breaks one of them at a time. Time-outs are provoked
 * with clocks set back instead of by waiting. The thread count is read from /proc, so that test
 * needs Linux.
 */
#include "desktop/service/gamehost/gamehost_control_wss.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "base/crypto/sha256.h"
#include "base/encoding/base64.h"
#include "base/websocket/websocket.h"
#include "support/control/control_server.h"
#include "support/test_ca.h"
#include "support/websocket_server.h"

namespace qb::desktop::service {
namespace {

using namespace std::chrono_literals;
using gamehost::ControlBytes;
using gamehost::ErrControlFenced;
using test::ClientCertMode;
using test::WebSocketServer;
using test::WebSocketSession;

// A fixed seed lets the test CA issue a certificate for the same key that tlsFor and
// ControlTLSTest assemble by hand.
constexpr std::array<std::uint8_t, 32> kNodeSeed = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                                    17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

ControlBytes bytesOf(std::string_view text) { return ControlBytes(text.begin(), text.end()); }

// Lays the key out as the dial expects it, 32 bytes of seed and then 32 of public key, 64 in all.
// The certificate and the roots are separate arguments so that a test can take them from different
// authorities.
LocalGameHostTLSConfig tlsFor(const test::IssuedCert& cert, const test::TestCA& roots) {
  std::string key(reinterpret_cast<const char*>(kNodeSeed.data()), kNodeSeed.size());
  key += cert.ed25519_public_key;
  LocalGameHostTLSConfig tls;
  tls.Certificates.push_back({.Chain = cert.chain_der, .PrivateKey = crypto::SecretBytes(encoding::AsBytes(key))});
  tls.RootCAsPEM = roots.cert_pem();
  return tls;
}

// Linux keeps one entry per live thread in this directory, so the number of entries is the number
// of threads in the process.
int threadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A control server on loopback that requires a client certificate of its CA
// and speaks only TLS 1.3, scripted per test.
class ControlWssTest : public ::testing::Test {
 protected:
  void Serve(WebSocketServer::Handler handler) {
    server_ = std::make_unique<WebSocketServer>(ca_.IssueServer(), ca_, [this, handler](WebSocketSession& s) {
      // Counted before the handler runs, so zero means that no connection came through the TLS
      // handshake to a session, whatever the handler would have done with it.
      ++sessions_;
      handler(s);
    }, test::WebSocketServerOptions{.client_cert = ClientCertMode::kRequire, .tls13_only = true});
    // The dial reads no other field of the pair, so the rest of pair_ stays at its defaults in
    // this fixture.
    pair_.ControlEndpoint = server_->URL(kLocalGameHostControlPath);
  }

  // The context is cancelled as soon as the dial returns, so the tests that go on to read or write
  // also show that an open socket does not depend on the context it was dialled with.
  Result<std::unique_ptr<gamehost::ControlSocket>> Dial(const LocalGameHostTLSConfig* tls,
                                                        const Clock& clock = SystemClockInstance()) {
    auto [ctx, cancel] = WithTimeout(Background(), 20s);
    auto socket = dialLocalGameHostControl(ctx, tls, pair_, clock);
    cancel();
    return socket;
  }

  // The declaration order matters: node_ is issued by ca_, and tls_ is built from both. server_
  // comes last and so is destroyed first, while the members its handler uses still exist.
  test::TestCA ca_;
  test::IssuedCert node_ = ca_.IssueClient({.common_name = "node-1", .key = test::KeyType::Ed25519,
                                            .ed25519_seed = kNodeSeed});
  LocalGameHostTLSConfig tls_ = tlsFor(node_, ca_);
  gamehost::InstalledCredentialPair pair_;
  std::atomic<int> sessions_{0};
  std::unique_ptr<WebSocketServer> server_;
};

TEST_F(ControlWssTest, MutualTLSHandshakeCarriesBinaryFramesBothWays) {
  std::string target, common_name, authorization;
  std::vector<std::string> offered;
  Serve([&](WebSocketSession& s) {
    // What the client sent is recorded before Accept, so the values are in place by the time Dial
    // returns and the test compares them.
    target = s.Target();
    common_name = s.ClientCommonName();
    offered = s.OfferedSubprotocols();
    authorization = s.Header("Authorization").value_or("");
    if (s.Accept(std::string(kLocalGameHostControlSubprotocol))) s.Echo();
  });
  auto socket = Dial(&tls_);
  ASSERT_TRUE(socket) << socket.error().Message();
  EXPECT_EQ(target, kLocalGameHostControlPath);
  EXPECT_EQ(common_name, "node-1");
  EXPECT_EQ(offered, std::vector<std::string>{std::string(kLocalGameHostControlSubprotocol)});
  EXPECT_EQ(authorization, "");

  auto [ctx, cancel] = WithTimeout(Background(), 20s);
  // The first frame holds zero bytes, a byte that is not valid UTF-8 and a newline; its length of
  // 5 is given because a plain literal would end at the first zero byte. The second, at 70000
  // bytes, is above 65535 and so needs the websocket's 64-bit length field.
  for (ControlBytes frame : {bytesOf(std::string("\x00\x01\xff\n\x00", 5)), ControlBytes(70000, 0x5a)}) {
    // An Error is true when it holds a failure, so ASSERT_FALSE here means that the write
    // succeeded.
    ASSERT_FALSE((*socket)->Write(ctx, frame));
    auto echoed = (*socket)->Read(ctx);
    ASSERT_TRUE(echoed) << echoed.error().Message();
    EXPECT_EQ(*echoed, frame);
  }
  cancel();
  EXPECT_FALSE((*socket)->Close());
  EXPECT_FALSE((*socket)->Close());  // a second close is harmless
}

TEST_F(ControlWssTest, TextMessageFencesTheSession) {
  Serve([](WebSocketSession& s) {
    if (!s.Accept(std::string(kLocalGameHostControlSubprotocol))) return;
    s.Send("hello", /*text=*/true);
    // Waits for the client, so that the handler does not return and end the session while the text
    // message is still being read.
    s.Read();
  });
  auto socket = Dial(&tls_);
  ASSERT_TRUE(socket) << socket.error().Message();
  auto [ctx, cancel] = WithTimeout(Background(), 20s);
  auto read = (*socket)->Read(ctx);
  cancel();
  ASSERT_FALSE(read);
  EXPECT_TRUE(Is(read.error(), ErrControlFenced)) << read.error().Message();
}

TEST_F(ControlWssTest, ClientCertificateTheServerDoesNotTrustFailsTheDial) {
  Serve([](WebSocketSession& s) { s.Accept(std::string(kLocalGameHostControlSubprotocol)); });
  test::TestCA stranger("Someone Else");
  // Same name and same key as the trusted certificate, so the issuer is the only difference the
  // server can object to. In TLS 1.3 the client may finish its side of the handshake before the
  // server has judged the certificate, so the failure can also surface while the client awaits the
  // upgrade answer.
  LocalGameHostTLSConfig foreign = tlsFor(
      stranger.IssueClient({.common_name = "node-1", .key = test::KeyType::Ed25519, .ed25519_seed = kNodeSeed}), ca_);
  auto socket = Dial(&foreign);
  ASSERT_FALSE(socket);
  // A certificate the server rejects is a transport failure to the dial, not a fenced one; only
  // the prefixed message is promised.
  EXPECT_FALSE(Is(socket.error(), ErrControlFenced));
  EXPECT_TRUE(socket.error().Message().starts_with("dial local game host control WSS: ")) << socket.error().Message();
  EXPECT_EQ(sessions_.load(), 0);
}

TEST_F(ControlWssTest, ServerOutsideTheTrustedRootsFailsTheDial) {
  Serve([](WebSocketSession& s) { s.Accept(std::string(kLocalGameHostControlSubprotocol)); });
  test::TestCA stranger("Someone Else");
  // The reverse of the test before: the node's certificate is the right one, but the client trusts
  // a different authority, so it is the client that breaks off the handshake.
  LocalGameHostTLSConfig tls = tlsFor(node_, stranger);
  auto socket = Dial(&tls);
  ASSERT_FALSE(socket);
  EXPECT_TRUE(socket.error().Message().starts_with("dial local game host control WSS: ")) << socket.error().Message();
  EXPECT_EQ(sessions_.load(), 0);
}

TEST_F(ControlWssTest, TLSConfigWithoutExactlyOneCertificateIsFenced) {
  Serve([](WebSocketSession& s) { s.Accept(std::string(kLocalGameHostControlSubprotocol)); });
  LocalGameHostTLSConfig none;
  none.RootCAsPEM = ca_.cert_pem();
  LocalGameHostTLSConfig two = tlsFor(node_, ca_);
  two.Certificates.push_back(tlsFor(node_, ca_).Certificates.front());
  // A missing configuration, one with no certificate and one with two: the cases on either side of
  // the single certificate the dial accepts.
  const std::vector<const LocalGameHostTLSConfig*> configs = {nullptr, &none, &two};
  for (const LocalGameHostTLSConfig* tls : configs) {
    auto socket = Dial(tls);
    ASSERT_FALSE(socket);
    EXPECT_TRUE(Is(socket.error(), ErrControlFenced)) << socket.error().Message();
  }
  // The refusal comes before any connection is made, so the running server must not have seen a
  // session.
  EXPECT_EQ(sessions_.load(), 0);
}

TEST_F(ControlWssTest, RefusedUpgradeKeepsTheStatus) {
  Serve([](WebSocketSession& s) { s.Refuse(403, "node revoked"); });
  auto socket = Dial(&tls_);
  ASSERT_FALSE(socket);
  // A refusal by status has to stay distinct from a fenced session, and As must still find the
  // response beneath the dial's own wrapping, so that a caller can act on the 403.
  EXPECT_FALSE(Is(socket.error(), ErrControlFenced));
  EXPECT_TRUE(Is(socket.error(), websocket::ErrUpgradeRefused)) << socket.error().Message();
  EXPECT_TRUE(socket.error().Message().starts_with("dial local game host control WSS: "));
  const auto* response = As<websocket::UpgradeResponse>(socket.error());
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->status, 403);
}

TEST_F(ControlWssTest, ServerChoosingAnotherSubprotocolOrNoneIsFenced) {
  // Captured by reference, so one server serves both rounds; each round sets the value before it
  // dials.
  std::string chosen;
  Serve([&](WebSocketSession& s) {
    if (s.Accept(chosen)) s.Read();
  });
  // The empty string stands for a server that names no subprotocol; the other differs from the
  // offered name only in its last digit.
  for (std::string subprotocol : {std::string(), std::string("quillbrook-gamehost-control-v2")}) {
    chosen = subprotocol;
    auto socket = Dial(&tls_);
    ASSERT_FALSE(socket) << subprotocol;
    EXPECT_TRUE(Is(socket.error(), ErrControlFenced)) << subprotocol << ": " << socket.error().Message();
  }
}

TEST_F(ControlWssTest, EndpointMustBeAPlainWssConnectURL) {
  Serve([](WebSocketSession& s) { s.Accept(std::string(kLocalGameHostControlSubprotocol)); });
  const std::string good = pair_.ControlEndpoint;
  const std::string authority = good.substr(6, good.size() - 6 - kLocalGameHostControlPath.size());
  const std::string path(kLocalGameHostControlPath);
  // Each entry departs from the good URL in one respect. In the escaped path %63 is the letter c,
  // so it would equal the connect path once decoded; it is refused because the path is compared as
  // written.
  for (const std::string& endpoint : {
           good + "?",                                   // bare question mark
           good + "/",                                   // trailing slash
           good + "?x=1",                                // query
           good + "#f",                                  // fragment
           "ws://" + authority + path,                   // plain websocket
           "https://" + authority + path,                // not a websocket
           "wss://user@" + authority + path,             // user information
           "wss://" + authority + "\\" + path,           // backslash
           "wss://" + authority + "/game-host-control/v1/%63onnect",  // escaped path
           "wss://" + authority + "/game-host-control/v1",            // other path
           "wss://" + authority,                                      // no path
           "wss://" + path,                                           // no host
           "wss:" + path,                                             // opaque
           "wss://" + authority + ":x" + path,                        // bad port
       }) {
    pair_.ControlEndpoint = endpoint;
    auto socket = Dial(&tls_);
    ASSERT_FALSE(socket) << endpoint;
    EXPECT_TRUE(Is(socket.error(), ErrControlFenced)) << endpoint << ": " << socket.error().Message();
  }
  // The server was up throughout, so a refusal made only after connecting to it would have shown
  // here.
  EXPECT_EQ(sessions_.load(), 0);
  pair_.ControlEndpoint = "WSS://" + authority + path;  // the scheme is matched exactly
  EXPECT_FALSE(Dial(&tls_));
}

TEST_F(ControlWssTest, MessagesUpToTheReadLimitAreRead) {
  Serve([](WebSocketSession& s) {
    if (!s.Accept(std::string(kLocalGameHostControlSubprotocol))) return;
    // Tests both sides of the limit: 262144 bytes are delivered whole, and 262145 fail the next
    // Read. The first message must come first, because an oversized one is an error of the
    // connection.
    s.Send(std::string(kLocalGameHostControlReadLimit, 'a'));
    s.Send(std::string(kLocalGameHostControlReadLimit + 1, 'b'));
    s.Read();
  });
  auto socket = Dial(&tls_);
  ASSERT_TRUE(socket) << socket.error().Message();
  auto [ctx, cancel] = WithTimeout(Background(), 20s);
  auto first = (*socket)->Read(ctx);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->size(), kLocalGameHostControlReadLimit);
  auto second = (*socket)->Read(ctx);
  cancel();
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), websocket::ErrMessageTooBig)) << second.error().Message();
}

TEST_F(ControlWssTest, ReadWaitsNinetySecondsWithoutAContextDeadline) {
  Serve([](WebSocketSession& s) {
    if (s.Accept(std::string(kLocalGameHostControlSubprotocol))) s.Stall();
  });
  // The socket's clock runs 91 s behind: its default read deadline is already
  // past in real time, so the stalled read ends at once with a time-out.
  ManualClock behind(std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()) - 91s);
  // With the real time at 12:00:00 the socket's clock says 11:58:29, and 90 s later is 11:59:59,
  // one second ago. The dial itself is unaffected, as it gets its deadline from the context in
  // Dial.
  auto socket = Dial(&tls_, behind);
  ASSERT_TRUE(socket) << socket.error().Message();
  // Background() has no deadline, which is what makes Read fall back to its own default.
  auto read = (*socket)->Read(Background());
  ASSERT_FALSE(read);
  EXPECT_TRUE(Is(read.error(), websocket::ErrTimeout)) << read.error().Message();
}

TEST_F(ControlWssTest, ReadUsesTheContextDeadline) {
  Serve([](WebSocketSession& s) {
    if (s.Accept(std::string(kLocalGameHostControlSubprotocol))) s.Stall();
  });
  auto socket = Dial(&tls_);
  ASSERT_TRUE(socket) << socket.error().Message();
  // The context is still live on its own clock, but its deadline has passed
  // in real time: the read's deadline is the context's, not 90 s from now.
  Time real_now = std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  // With the real time at 12:00:00 this clock says 11:00:00 and the deadline is 11:59:59, so the
  // context has nearly an hour left by its own clock. The time-out can then only come from the
  // deadline that Read hands to the connection.
  ManualClock ctx_clock(real_now - 1h);
  auto [ctx, cancel] = WithDeadline(Background(), real_now - 1s, ctx_clock);
  auto read = (*socket)->Read(ctx);
  cancel();
  ASSERT_FALSE(read);
  EXPECT_TRUE(Is(read.error(), websocket::ErrTimeout)) << read.error().Message();
}

TEST_F(ControlWssTest, WriteWaitsFiveSecondsWithoutAContextDeadline) {
  Serve([](WebSocketSession& s) {
    if (s.Accept(std::string(kLocalGameHostControlSubprotocol))) s.Stall();
  });
  // 6 s behind: the default write deadline has passed, so once the stalled
  // server's buffers are full a write ends with a time-out instead of waiting.
  ManualClock behind(std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()) - 6s);
  auto socket = Dial(&tls_, behind);
  ASSERT_TRUE(socket) << socket.error().Message();
  ControlBytes frame(kLocalGameHostControlReadLimit, 0x42);
  Error err;
  // A write may succeed for as long as the buffers take the data, so the loop goes on to the first
  // error. The bound of 2000 frames of 262144 bytes, 500 MiB in all, keeps the test finite if no
  // error comes.
  for (int i = 0; i < 2000 && !err; ++i) err = (*socket)->Write(Background(), frame);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, websocket::ErrTimeout)) << err.Message();
}

// The scripted control server of the end-to-end roads, on the server's end
// of a real connection: a node that sends nothing fails its wait for the
// next frame at the wait's limit, and the connection ends, so a silent node
// fails a road instead of holding it.
TEST_F(ControlWssTest, ScriptedServerWaitForASilentNodeEndsAtItsLimit) {
  std::promise<std::pair<Error, Error>> waited;
  Serve([&](WebSocketSession& s) {
    if (!s.Accept(std::string(kLocalGameHostControlSubprotocol))) return;
    test::ScriptedControlServer script(std::make_shared<test::WebSocketControlSocket>(s), {.HostID = "host-1"});
    auto first = script.Next(200ms);
    // The first wait has already ended the connection, so this one is expected to report the
    // closed socket rather than use its 20 s.
    auto second = script.Next(20s);
    // A wait that did get a frame is passed on as an empty Error, which then fails the Is checks
    // below.
    waited.set_value({first ? Error() : first.error(), second ? Error() : second.error()});
  });
  auto socket = Dial(&tls_);
  ASSERT_TRUE(socket) << socket.error().Message();
  std::future<std::pair<Error, Error>> result = waited.get_future();
  // Bounds the test's own wait, so a script that hangs is reported as a failure; get() may be
  // called only once the result is ready.
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready) << "the wait for a frame outlasted its limit";
  auto [first, second] = result.get();
  EXPECT_TRUE(Is(first, ErrDeadlineExceeded)) << first.Message();
  EXPECT_TRUE(Is(second, test::ErrWebSocketControlClosed)) << second.Message();
  auto [ctx, cancel] = WithTimeout(Background(), 20s);
  auto read = (*socket)->Read(ctx);
  cancel();
  EXPECT_FALSE(read) << "the node's connection outlived the server's give-up";
}

TEST_F(ControlWssTest, CloseEndsABlockedReadAndNoThreadOutlivesTheSocket) {
  // Taken before the server starts, so that the server's threads and the connection's are both
  // missing from the count and must be gone again at the end.
  int before = threadCount();
  {
    Serve([](WebSocketSession& s) {
      if (s.Accept(std::string(kLocalGameHostControlSubprotocol))) s.Stall();
    });
    auto socket = Dial(&tls_);
    ASSERT_TRUE(socket) << socket.error().Message();
    auto [ctx, cancel] = WithTimeout(Background(), 20s);
    // Close may run before this thread has entered Read; both orders have to end in ErrClosed, so
    // the test needs no synchronisation between them.
    auto reading = std::async(std::launch::async, [&] { return (*socket)->Read(ctx); });
    EXPECT_FALSE((*socket)->Close());
    ASSERT_EQ(reading.wait_for(20s), std::future_status::ready);
    // Collected before cancel(), so it is Close and not the cancelled context that ended the read.
    auto read = reading.get();
    cancel();
    ASSERT_FALSE(read);
    EXPECT_TRUE(Is(read.error(), websocket::ErrClosed)) << read.error().Message();
    EXPECT_TRUE((*socket)->Write(Background(), bytesOf("late")));
    // Resets the unique_ptr inside the Result, which destroys the socket and joins its I/O thread;
    // the server goes next, and only then can the counts agree.
    socket->reset();
    server_.reset();
  }
  EXPECT_EQ(threadCount(), before);
}

// The installed pair of node-1 and the bundle the server issued with it; each
// case of the table breaks one thing the TLS configuration depends on.
class ControlTLSTest : public ::testing::Test {
 public:
  // The members are public because the table's lambdas change them through a ControlTLSTest
  // reference, which a derived test class could not do with protected ones. The values set here
  // must agree with the text that Bundle writes, or the good case would be refused.
  ControlTLSTest() {
    pair_.HostID = "host-1";
    pair_.NodeID = "host-1";
    pair_.CredentialEpoch = 7;
    pair_.ControlEndpoint = "wss://control.example/game-host-control/v1/connect";
    pair_.ExpiresAt = clock_.Now() + 1h;
    pair_.ControlFingerprint = crypto::Sha256Sum(node_.cert_der);
    key_.assign(kNodeSeed.begin(), kNodeSeed.end());
    key_.insert(key_.end(), node_.ed25519_public_key.begin(), node_.ed25519_public_key.end());
  }

  // Writes the JSON by hand so that a test can damage it at will. extra goes in unescaped just
  // before the closing brace and so must bring its own leading comma, as in ,"note":1.
  std::string Bundle(std::vector<std::string> chain_der, std::string extra = {}) const {
    std::string chain;
    for (const std::string& der : chain_der) {
      chain += (chain.empty() ? "\"" : ",\"") + encoding::StdEncoding.Encode(encoding::AsBytes(der)) + "\"";
    }
    return "{\"credential_bundle_version\":2,\"host_id\":\"host-1\",\"node_id\":\"host-1\",\"certificate_chain\":[" +
           chain + "],\"transfer_certificate_chain\":[],\"credential_epoch\":7,\"expires_at\":\"2024-01-01T01:00:00Z\"," +
           "\"control_endpoint\":\"wss://control.example/game-host-control/v1/connect\"," +
           "\"transfer_endpoint\":\"wss://transfer.example/t\"" + extra + "}";
  }

  // Leaves the bundle in pair_, and the tests rely on that: they call newLocalGameHostHTTPClient
  // afterwards with the same pair_ and so check the same bundle.
  Result<LocalGameHostTLSConfig> Build(const std::string& bundle) {
    pair_.BundleJSON.assign(bundle.begin(), bundle.end());
    return localGameHostControlTLS(key_, pair_, clock_);
  }

  ManualClock clock_;
  test::TestCA ca_;
  // An authority between the root and the node gives a chain of more than one certificate, so the
  // order and completeness of the chain can be checked.
  test::TestCA issuing_ = ca_.IssueIntermediate("Issuing");
  test::IssuedCert node_ = issuing_.IssueClient({.common_name = "host-1", .key = test::KeyType::Ed25519,
                                                 .ed25519_seed = kNodeSeed});
  gamehost::InstalledCredentialPair pair_;
  crypto::Bytes key_;
};

TEST_F(ControlTLSTest, BuildsTheClientCertificateFromTheBundle) {
  // The leaf and the issuing authority's certificate; with a single entry the comparison of chains
  // below would prove little.
  ASSERT_EQ(node_.chain_der.size(), 2u);
  pair_.ExpiresAt = clock_.Now();  // an expiry equal to now is still accepted
  auto tls = Build(Bundle(node_.chain_der));
  ASSERT_TRUE(tls) << tls.error().Message();
  ASSERT_EQ(tls->Certificates.size(), 1u);
  EXPECT_EQ(tls->Certificates[0].Chain, node_.chain_der);
  // The whole 64 bytes must be kept, seed and public half, as the dial passes them on in that
  // form.
  EXPECT_EQ(encoding::ToString(tls->Certificates[0].PrivateKey.view()), encoding::ToString(key_));
  EXPECT_EQ(tls->RootCAsPEM, "");  // the system's roots

  auto client = newLocalGameHostHTTPClient(key_, pair_, clock_);
  ASSERT_TRUE(client) << client.error().Message();
  EXPECT_EQ(client->TLS.Certificates[0].Chain, node_.chain_der);
  EXPECT_FALSE(client->Client.options().use_environment_proxy);
  EXPECT_TRUE(client->Client.options().identity_encoding);
  EXPECT_EQ(client->Client.options().total_timeout, 30s);
  EXPECT_EQ(client->Client.options().min_tls, http::TLSVersion::kTLS13);
}

TEST_F(ControlTLSTest, RefusesWhatDoesNotBelongToThisNode) {
  test::IssuedCert other = issuing_.IssueClient({.common_name = "host-2", .key = test::KeyType::Ed25519});
  // Carries the right name but a key of another type, so that the leaf parses and it is the key
  // type check that has to refuse it.
  test::IssuedCert ecdsa = issuing_.IssueClient({.common_name = "host-1", .key = test::KeyType::EcdsaP256});
  const std::string good = Bundle(node_.chain_der);
  // Replaces the first match only. A pattern that does not occur makes find return npos, and
  // replace then throws, so a stale pattern breaks the test instead of quietly leaving the bundle
  // good.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string name;
    std::string bundle;
    // Does nothing by default, so that rows which only damage the bundle can leave it out.
    std::function<void(ControlTLSTest&)> change = [](ControlTLSTest&) {};
  };
  // Where a row presents a different leaf, it also moves the fingerprint to that leaf, so that the
  // mismatch cannot be what refuses it. The expired row lies 1 ns past the limit, next to the
  // equal time that the test above accepts.
  const std::vector<Case> cases = {
      {"short key", good, [](ControlTLSTest& t) { t.key_.resize(32); }},
      {"expired", good, [](ControlTLSTest& t) { t.pair_.ExpiresAt = t.clock_.Now() - 1ns; }},
      {"extra key", Bundle(node_.chain_der, ",\"note\":1")},
      {"second value", good + " {}"},
      {"not json", "{"},
      {"version 1", replaced("\"credential_bundle_version\":2", "\"credential_bundle_version\":1")},
      {"other host", replaced("\"host_id\":\"host-1\"", "\"host_id\":\"host-2\"")},
      {"other node", replaced("\"node_id\":\"host-1\"", "\"node_id\":\"host-2\"")},
      {"other epoch", replaced("\"credential_epoch\":7", "\"credential_epoch\":8")},
      {"other endpoint", replaced("control.example", "elsewhere.example")},
      {"empty chain", Bundle({})},
      {"empty entry", Bundle({""})},
      {"bad base64", replaced("\"certificate_chain\":[\"", "\"certificate_chain\":[\"*")},
      {"not a certificate", Bundle({"not a certificate"})},
      {"ecdsa leaf", Bundle(ecdsa.chain_der),
       [&](ControlTLSTest& t) { t.pair_.ControlFingerprint = crypto::Sha256Sum(ecdsa.cert_der); }},
      // Fingerprint matched to the foreign leaf: the key check alone refuses it.
      {"another node's leaf", Bundle(other.chain_der),
       [&](ControlTLSTest& t) { t.pair_.ControlFingerprint = crypto::Sha256Sum(other.cert_der); }},
      {"fingerprint mismatch", good, [](ControlTLSTest& t) { t.pair_.ControlFingerprint[0] ^= 1; }},
  };
  // Each row changes the fixture itself, so both are put back at the start of every round;
  // otherwise one row's damage would make the next row fail for the wrong reason.
  const gamehost::InstalledCredentialPair pair = pair_;
  const crypto::Bytes key = key_;
  for (const Case& c : cases) {
    pair_ = pair;
    key_ = key;
    c.change(*this);
    auto tls = Build(c.bundle);
    ASSERT_FALSE(tls) << c.name;
    EXPECT_TRUE(Is(tls.error(), ErrControlFenced)) << c.name << ": " << tls.error().Message();
    // Runs on the pair as Build left it, which shows that the HTTP client passes on the refusal
    // unchanged.
    auto client = newLocalGameHostHTTPClient(key_, pair_, clock_);
    ASSERT_FALSE(client) << c.name;
    EXPECT_TRUE(Is(client.error(), ErrControlFenced)) << c.name;
  }
}

// Covers the null checks in the socket: closing without a connection succeeds, while reading and
// writing fail with an error instead of using the null pointer.
TEST(GameHostControlSocketTest, SocketWithoutConnection) {
  GameHostControlSocket socket(nullptr, SystemClockInstance());
  EXPECT_FALSE(socket.Close());
  auto read = socket.Read(Background());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(), "game host control socket is closed");
  EXPECT_TRUE(socket.Write(Background(), bytesOf("x")));
}

}  // namespace
}  // namespace qb::desktop::service
