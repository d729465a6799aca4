/*
 * Exercises the HTTP client end to end against servers run by the test itself, and checks both the
 * result handed to the caller and what the server saw. Most tests use a fixture whose certificate
 * authority issues the server certificates and is also the root in the client's options, so a test
 * changes one option and any failure comes from that change. Refusals are checked twice: by
 * matching the returned error against sentinel errors and a Failure record, and by the server's
 * request or connection count, which shows that nothing was sent. Tests for timeouts, cancellation
 * and pooling depend on real time, so their delays and limits must keep their proportions.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/context/context.h"
#include "base/encoding/base64.h"
#include "base/http/http.h"
#include "base/sync/mutex.h"
#include "support/https_server.h"
#include "support/raw_http_server.h"
#include "support/test_ca.h"

namespace qb::http {
namespace {

using namespace std::chrono_literals;
using test::HttpRequest;
using test::HttpResponse;
using test::HttpsServer;
using test::TestCA;

crypto::SecretBytes secret(std::string_view text) { return crypto::SecretBytes(encoding::AsBytes(text)); }

// The PKCS #8 DER body of a PEM private key.
std::string pkcs8DER(const std::string& pem) {
  // Collects the base64 text of all lines without their newlines, so the decoder gets one unbroken
  // run.
  std::string body;
  std::size_t at = 0;
  while (at < pem.size()) {
    std::size_t end = pem.find('\n', at);
    // A last line without a newline still counts. For a 10-character text with no newline, end
    // becomes 10 and at becomes 11, which ends the loop.
    if (end == std::string::npos) end = pem.size();
    std::string_view line(pem.data() + at, end - at);
    // Drops the BEGIN and END marker lines; what lies between them is the encoded key.
    if (!line.starts_with("-----")) body += line;
    at = end + 1;
  }
  auto der = encoding::StdEncoding.Decode(body);
  EXPECT_TRUE(der.has_value());
  // A failed decode is recorded by the check above and gives an empty string, so the caller goes
  // on with an empty key instead of stopping here.
  return der ? std::string(encoding::AsText(*der)) : std::string();
}

// GoogleTest builds a new fixture for each test, so each test has its own authority. ca_ plays
// both parts: it signs the server and client certificates, and Base() makes it the client's root.
// A test that wants an untrusted server therefore has to create a second TestCA.
class ClientTest : public ::testing::Test {
 protected:
  // Starting options for the fixture's tests. The environment's proxy settings are ignored, so the
  // machine's configuration cannot divert requests meant for the local server. The 20 second total
  // bounds a hanging request, and tests of shorter limits rely on it being far longer than theirs.
  Options Base() const {
    Options o;
    o.root_ca_pem = ca_.cert_pem();
    o.use_environment_proxy = false;
    o.total_timeout = 20s;
    return o;
  }
  // Only for options that Client::New is expected to accept. Tests of refused options call
  // Client::New themselves and look at its error.
  Client Make(Options o) const {
    auto c = Client::New(std::move(o));
    EXPECT_TRUE(c) << c.error().Message();
    return *c;
  }
  // Sends with a background context, so only the client's own limits can end the request. Tests
  // that cancel, set a deadline or pass a body handler call Do directly.
  static Result<Response> Get(const Client& c, const std::string& url, Headers headers = {}) {
    return c.Do(Background(), Request{.url = url, .headers = std::move(headers)});
  }

  TestCA ca_;
};

// Gives the same kind of credential to the client in three forms and checks that the server
// receives the right certificate each time.
TEST_F(ClientTest, MutualTLSWithAnEd25519ClientKey) {
  auto leaf = ca_.IssueClient({.common_name = "node-1", .key = test::KeyType::Ed25519});
  HttpsServer server(ca_.IssueServer(), {.client_ca_pem = ca_.cert_pem(), .min_tls_version = test::kTLS13});
  server.Handle("/whoami", [](const HttpRequest& req, HttpResponse& res) {
    res.SetHeader("Content-Type", "text/plain");
    res.body = req.client_cert_der.empty() ? "nobody" : "cert";
  });

  // The key as its raw 64 bytes (seed then public key) and the chain as DER,
  // the form the service keeps them in.
  auto key_der_pem = leaf.key_pem;
  std::array<uint8_t, 32> seed{};
  // Fills the seed with 0x40 to 0x5f: fixed, so the key is the same on every run, and all
  // different, so bytes in the wrong order would give another key.
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(0x40 + i);
  auto seeded = ca_.IssueClient({.common_name = "node-2", .ed25519_seed = seed});
  // The length is passed explicitly because the seed is binary and not a terminated string. The 32
  // seed bytes come first and the public key is appended after them.
  std::string raw(reinterpret_cast<const char*>(seed.data()), seed.size());
  raw += seeded.ed25519_public_key;

  // In turn: PEM chain with PEM key, DER chain with the raw Ed25519 key, and PEM chain with a DER
  // key. The order matters to the checks on the recorded requests after the loop.
  for (const ClientCertificate& cert :
       {ClientCertificate{.chain_pem = leaf.chain_pem, .key_pem = secret(leaf.key_pem)},
        ClientCertificate{.chain_der = seeded.chain_der, .ed25519_key = secret(raw)},
        ClientCertificate{.chain_pem = leaf.chain_pem, .key_der = secret(pkcs8DER(leaf.key_pem))}}) {
    Options o = Base();
    o.min_tls = TLSVersion::kTLS13;
    o.client_certificate = cert;
    Client client = Make(o);
    // The client keeps the parsed key only: no key text stays in its options.
    const ClientCertificate& kept = *client.options().client_certificate;
    // The certificate given in the options must still be there, since it is dereferenced here, but
    // all three key fields must have been emptied.
    EXPECT_TRUE(kept.key_pem.empty() && kept.key_der.empty() && kept.ed25519_key.empty());
    auto res = Get(client, server.URL("/whoami"));
    // The streamed message is evaluated only when the check fails, so error() is not asked of a
    // successful result. The same pattern is used throughout.
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "cert");
  }
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // The first and third rounds used the leaf certificate and the second the seeded one, so a
  // client that mixed up its credentials would fail here even though each answer said "cert".
  EXPECT_EQ(requests[0].client_cert_der, leaf.cert_der);
  EXPECT_EQ(requests[1].client_cert_der, seeded.cert_der);
  EXPECT_EQ(requests[2].client_cert_der, leaf.cert_der);

  // Without a certificate the server refuses the session.
  auto anonymous = Get(Make(Base()), server.URL("/whoami"));
  // Only failure is required, with no phase or kind. In TLS 1.3 a client can finish its side of
  // the handshake before the server rejects the missing certificate, so the error may appear at a
  // later step.
  EXPECT_FALSE(anonymous);
  EXPECT_EQ(server.RequestCount(), 3u);
}

// Both cases must fail in Client::New, before there is any connection, so a wrong key is reported
// at setup and not at the first request.
TEST_F(ClientTest, RefusesBadClientKeyMaterial) {
  auto a = ca_.IssueClient();
  auto b = ca_.IssueClient();
  Options o = Base();
  // Both certificates and keys are good in themselves and come from the same authority; only the
  // pairing of a's chain with b's key is wrong.
  o.client_certificate = ClientCertificate{.chain_pem = a.chain_pem, .key_pem = secret(b.key_pem)};
  auto mismatched = Client::New(o);
  ASSERT_FALSE(mismatched);
  EXPECT_TRUE(Is(mismatched.error(), ErrInvalidRequest));
  // Sixty-four bytes is the right length for a seed and public key, so a length check alone would
  // let this through.
  std::string raw(64, '\x01');
  o.client_certificate = ClientCertificate{.chain_der = a.chain_der, .ed25519_key = secret(raw)};
  EXPECT_FALSE(Client::New(o));  // public half does not match the seed
}

TEST_F(ClientTest, RefusesServerCertificates) {
  // A second root that Base() does not list, so the server's chain cannot end at a trusted
  // certificate.
  TestCA other("Other Root");
  HttpsServer untrusted(other.IssueServer());
  auto res = Get(Make(Base()), untrusted.URL("/"));
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ErrCertificate)) << res.error().Message();
  // One error answers to both the narrow and the broad sentinel, so callers can test for any TLS
  // failure without naming the certificate case.
  EXPECT_TRUE(Is(res.error(), ErrTLS));
  // As gives a null pointer when the error carries no Failure, so this must hold before the phase
  // is read.
  ASSERT_NE(As<Failure>(res.error()), nullptr);
  EXPECT_EQ(As<Failure>(res.error())->phase, Phase::kTLSHandshake);
  EXPECT_EQ(untrusted.RequestCount(), 0u);

  // A certificate for another name.
  HttpsServer misnamed(ca_.IssueServer({.dns_names = {"elsewhere.test"}, .ip_addresses = {}}));
  res = Get(Make(Base()), misnamed.URL("/"));
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ErrCertificate)) << res.error().Message();
}

TEST_F(ClientTest, CallerChecksTheVerifiedChainBeforeTheRequestIsSent) {
  const std::string oid = "1.3.6.1.4.1.55555.7";
  TestCA mid = ca_.IssueIntermediate("Issuing CA");
  auto marked = mid.IssueServer({.extensions = {{.oid = oid, .der_value = test::DerUtf8String("control")}}});
  HttpsServer server(marked);
  server.Handle("/", [](const HttpRequest&, HttpResponse& res) { res.body = "ok"; });

  std::vector<std::string> seen;
  const Error refused = Error::New("server is not a control server");
  bool accept = true;
  Options o = Base();
  // Captures by reference, so a client made from a copy of these options still reads the current
  // value of accept and writes to the same seen. An empty Error lets the handshake stand; any
  // other refuses the peer.
  o.verify_peer = [&](const std::vector<std::string>& chain) -> Error {
    seen = chain;
    return accept ? Error() : refused;
  };
  Client client = Make(o);
  auto res = Get(client, server.URL("/"));
  ASSERT_TRUE(res) << res.error().Message();
  // The order is part of what a callback relies on: the server's own certificate comes first and
  // the root last. The size is asserted before indexing.
  ASSERT_EQ(seen.size(), 3u);  // leaf, intermediate, root
  EXPECT_EQ(seen[0], marked.cert_der);
  EXPECT_EQ(seen[1], mid.cert_der());
  EXPECT_EQ(seen[2], ca_.cert_der());

  accept = false;
  Options fresh = o;
  // A new client has no idle connection to reuse, so it has to make a new handshake and run the
  // callback again, now with accept false.
  auto refused_res = Get(Make(fresh), server.URL("/"));
  ASSERT_FALSE(refused_res);
  // The caller's own error stays matchable, and the same error also counts as a certificate and a
  // TLS failure.
  EXPECT_TRUE(Is(refused_res.error(), refused));
  EXPECT_TRUE(Is(refused_res.error(), ErrCertificate));
  EXPECT_TRUE(Is(refused_res.error(), ErrTLS));
  EXPECT_EQ(server.RequestCount(), 1u);  // nothing was sent to the refused peer
}

TEST_F(ClientTest, CallerChecksTheConnectionBeforeTheRequestIsSent) {
  HttpsServer server(ca_.IssueServer());
  server.Handle("/", [](const HttpRequest&, HttpResponse& res) { res.body = "ok"; });
  std::string remote_ip, local_ip;
  int remote_port = 0, local_port = 0;
  const Error refused = Error::New("the listener is not the intended program");
  bool accept = true;
  Options o = Base();
  // The addresses arrive as views and are copied into strings here, so the checks below do not
  // depend on how long the viewed memory lives.
  o.verify_connection = [&](std::string_view rip, int rport, std::string_view lip, int lport) -> Error {
    remote_ip = rip;
    remote_port = rport;
    local_ip = lip;
    local_port = lport;
    return accept ? Error() : refused;
  };
  auto res = Get(Make(o), server.URL("/"));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(remote_ip, "127.0.0.1");
  EXPECT_EQ(remote_port, server.port());
  EXPECT_EQ(local_ip, "127.0.0.1");
  // The local port is picked by the system, so only its range can be checked. Comparing it with
  // the remote port catches the two ends being swapped or reported twice.
  EXPECT_GT(local_port, 0);
  EXPECT_NE(local_port, remote_port);

  accept = false;
  auto refused_res = Get(Make(o), server.URL("/"));
  ASSERT_FALSE(refused_res);
  EXPECT_TRUE(Is(refused_res.error(), refused));
  // A refusal here counts as a connect failure, unlike one from verify_peer, which counts as a TLS
  // failure.
  EXPECT_TRUE(Is(refused_res.error(), ErrConnect));
  EXPECT_EQ(server.RequestCount(), 1u);  // nothing was sent on the refused connection
}

TEST_F(ClientTest, PinsThePublicKey) {
  auto cert = ca_.IssueServer();
  auto other = ca_.IssueServer();
  HttpsServer server(cert);
  server.Handle("/", [](const HttpRequest&, HttpResponse& res) { res.body = "ok"; });

  Options pinned = Base();
  // One matching pin is enough and it need not be the first: the other key is listed ahead of the
  // server's own.
  pinned.pinned_spki_sha256 = {other.spki_sha256, cert.spki_sha256};
  auto ok = Get(Make(pinned), server.URL("/"));
  ASSERT_TRUE(ok) << ok.error().Message();

  // The certificate is still issued by the trusted root, so the missing pin is the only reason for
  // a refusal.
  pinned.pinned_spki_sha256 = {other.spki_sha256};
  auto res = Get(Make(pinned), server.URL("/"));
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ErrPinMismatch)) << res.error().Message();
  EXPECT_TRUE(Is(res.error(), ErrTLS));
  // The one request counted is the accepted one above; the mismatch stopped the second before it
  // was sent.
  EXPECT_EQ(server.RequestCount(), 1u);

  // Five characters cannot be a SHA-256 digest, so the options are refused when the client is
  // created instead of never matching later.
  pinned.pinned_spki_sha256 = {"short"};
  EXPECT_FALSE(Client::New(pinned));
}

TEST_F(ClientTest, RequiresTheMinimumTLSVersion) {
  HttpsServer old(ca_.IssueServer(), {.max_tls_version = test::kTLS12});
  old.Handle("/", [](const HttpRequest&, HttpResponse& res) { res.body = "ok"; });
  Options o = Base();
  // Shows that the default minimum admits TLS 1.2. Without this, the refusal below could have some
  // other cause.
  EXPECT_TRUE(Get(Make(o), old.URL("/")));
  o.min_tls = TLSVersion::kTLS13;
  auto res = Get(Make(o), old.URL("/"));
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ErrTLS)) << res.error().Message();
}

TEST_F(ClientTest, ReturnsRedirectsWithoutFollowing) {
  HttpsServer server(ca_.IssueServer());
  server.Handle("/old", [](const HttpRequest&, HttpResponse& res) {
    res.status = 302;
    // A relative target, so the client has to resolve it against the request's URL to produce the
    // absolute redirect_url checked below.
    res.SetHeader("Location", "/new?x=1");
  });
  // Exists so that a client that followed the redirect would succeed with "moved" and a count of
  // 2, instead of failing in a way that hides the cause.
  server.Handle("/new", [](const HttpRequest&, HttpResponse& res) { res.body = "moved"; });
  auto res = Get(Make(Base()), server.URL("/old"));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->redirect_url, server.URL("/new?x=1"));
  EXPECT_EQ(server.RequestCount(), 1u);
}

TEST_F(ClientTest, DialPolicyRefusesAddressesByClass) {
  HttpsServer server(ca_.IssueServer());
  server.Handle("/", [](const HttpRequest&, HttpResponse& res) { res.body = "ok"; });

  Options o = Base();
  o.refused_addresses = kNonPublicAddresses;
  // Once with an address in the URL and once with a name, since the policy has to hold for the
  // address actually dialled, whichever way it was found.
  for (const std::string& url : {server.URL("/"), server.LocalhostURL("/")}) {
    auto res = Get(Make(o), url);
    ASSERT_FALSE(res);
    EXPECT_TRUE(Is(res.error(), ErrAddressRefused)) << res.error().Message();
    ASSERT_NE(As<Failure>(res.error()), nullptr);
    // Compares only the first four characters, enough to show that the refused address is a
    // loopback one.
    EXPECT_EQ(As<Failure>(res.error())->refused_address.substr(0, 4), "127.");
  }

  // A caller's resolver decides the one address; the policy still applies.
  std::atomic<int> lookups{0};
  o.resolve = [&](const Context&, const std::string& host) -> Result<std::string> {
    ++lookups;
    EXPECT_EQ(host, "localhost");
    return std::string("127.0.0.1");
  };
  auto refused = Get(Make(o), server.LocalhostURL("/"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrAddressRefused));
  // Covers all three refusals so far: the policy acts before a connection is opened, not merely
  // before the request is written.
  EXPECT_EQ(server.ConnectionCount(), 0u);

  // Loopback is in neither of these classes, so the same address that was refused above is now
  // dialled. This shows that the classes are applied separately.
  o.refused_addresses = kPrivate | kLinkLocal;
  auto allowed = Get(Make(o), server.LocalhostURL("/"));
  ASSERT_TRUE(allowed) << allowed.error().Message();
  EXPECT_EQ(allowed->remote_address, "127.0.0.1");
  // One lookup for the refused request and one for the allowed one: the resolver runs once per
  // request and its answer is used as it stands.
  EXPECT_EQ(lookups.load(), 2);

  // The resolver's failure stays matchable through the client's error.
  const Error lookup_failed = Error::New("lookup failed");
  o.resolve = [&](const Context&, const std::string&) -> Result<std::string> { return Fail(lookup_failed); };
  auto failed = Get(Make(o), server.LocalhostURL("/"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), ErrResolve));
  EXPECT_TRUE(Is(failed.error(), lookup_failed));
}

TEST_F(ClientTest, CapsTheBody) {
  HttpsServer server(ca_.IssueServer());
  const std::string big(10000, 'b');
  server.Handle("/declared", [&](const HttpRequest&, HttpResponse& res) { res.body = big; });
  // Sends 10000 bytes in chunks of 1000. With a cap of 4096 the fifth chunk crosses it (5000
  // bytes), so the limit has to be enforced while reading.
  server.Handle("/chunked", [&](const HttpRequest&, HttpResponse& res) {
    res.status = 500;
    res.body = big;
    res.chunked = true;
    res.chunk_size = 1000;
  });
  Options o = Base();
  o.max_body_bytes = 4096;
  Client client = Make(o);
  for (const char* path : {"/declared", "/chunked"}) {
    SCOPED_TRACE(path);
    auto res = Get(client, server.URL(path));
    ASSERT_FALSE(res);
    EXPECT_TRUE(Is(res.error(), ErrBodyTooLarge)) << res.error().Message();
    const Failure* f = As<Failure>(res.error());
    ASSERT_NE(f, nullptr);
    // The status survives in the Failure although no Response is returned. Converting one side to
    // std::string makes this compare the text and not two pointers.
    EXPECT_EQ(f->status, path == std::string("/chunked") ? 500 : 200);
    EXPECT_LE(f->body_bytes, 4096u);
  }
  // Exactly at the cap is fine, streamed to a handler.
  std::string streamed;
  // The request's own cap of 10000 replaces the client's 4096. The body is exactly 10000 bytes, so
  // the limit is inclusive.
  auto exact = client.Do(Background(), {.url = server.URL("/declared"), .max_body_bytes = big.size()},
                         {.on_body = [&](std::string_view piece) {
                           streamed.append(piece);
                           return Error();
                         }});
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(streamed, big);
  // With a body handler the bytes go to it alone: the response's body stays empty and only the
  // count is kept.
  EXPECT_TRUE(exact->body.empty());
  EXPECT_EQ(exact->body_bytes, big.size());
}

TEST_F(ClientTest, HandlerSeesTheHeadFirstAndCanStop) {
  HttpsServer server(ca_.IssueServer());
  server.Handle("/page", [](const HttpRequest&, HttpResponse& res) {
    res.SetHeader("Content-Type", "Text/HTML; charset=utf-8");
    res.body = std::string(100000, 'h');
  });
  const Error not_artifact = Error::New("not an artifact");
  size_t body_calls = 0;
  auto res = Make(Base()).Do(Background(), {.url = server.URL("/page")},
                             {.on_response = [&](const Response& r) -> Error {
                                // MediaType has to drop the charset parameter and ignore case for
                                // "Text/HTML; charset=utf-8" to equal "text/html".
                                return MediaType(r.Header("Content-Type").value_or("")) == "text/html" ? not_artifact
                                                                                                    : Error();
                              },
                              .on_body = [&](std::string_view) {
                                ++body_calls;
                                return Error();
                              }});
  ASSERT_FALSE(res);
  // Compares for equality, where other tests use Is: the handler's error comes back as itself, not
  // wrapped in another one.
  EXPECT_EQ(res.error(), not_artifact);
  EXPECT_EQ(body_calls, 0u);
}

TEST_F(ClientTest, IdleTimeoutEndsAStalledBody) {
  HttpsServer server(ca_.IssueServer());
  server.Handle("/stall", [](const HttpRequest&, HttpResponse& res) {
    res.body = std::string(1000, 's');
    // Ten bytes arrive and then nothing, so the Failure must report exactly 10 body bytes and the
    // status from the head already read.
    res.stall_after = 10;
  });
  server.Handle("/silent", [](const HttpRequest&, HttpResponse& res) { res.stall_before_headers = true; });
  Options o = Base();
  // Far below the 20 second total, so the idle limit is the one that fires.
  o.idle_timeout = 300ms;
  auto res = Get(Make(o), server.URL("/stall"));
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ErrTimeout)) << res.error().Message();
  const Failure* f = As<Failure>(res.error());
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->timeout);
  EXPECT_EQ(f->phase, Phase::kResponseBody);
  EXPECT_EQ(f->body_bytes, 10u);
  EXPECT_EQ(f->status, 200);

  Options h = Base();
  // The wait for the head has a limit of its own. It is set on separate options, so the idle limit
  // above plays no part, and the phase tells the two cases apart.
  h.response_header_timeout = 300ms;
  res = Get(Make(h), server.URL("/silent"));
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ErrTimeout));
  EXPECT_EQ(As<Failure>(res.error())->phase, Phase::kAwaitResponse);
}

// A body that trickles a byte at a time, each well within the idle limit,
// is ended by the rate floor once a window has passed under it; a body that
// comes at once is not, and no floor ends nothing.
TEST_F(ClientTest, RateFloorEndsATricklingBody) {
  HttpsServer server(ca_.IssueServer());
  server.Handle("/trickle", [](const HttpRequest&, HttpResponse& res) {
    res.body = std::string(1000, 't');
    res.chunk_size = 1;
    // One byte every 200 ms is about 5 bytes a second against a floor of 1000, and the whole body
    // would take some 200 seconds. No gap comes near the 60 second idle limit, so only the rate
    // floor explains ErrTooSlow.
    res.chunk_delay = 200ms;
  });
  server.Handle("/whole", [](const HttpRequest&, HttpResponse& res) { res.body = std::string(256 * 1024, 'w'); });
  Options o = Base();
  o.idle_timeout = 60s;
  o.min_rate_bytes_per_second = 1000;
  o.min_rate_window = 1s;
  auto res = Get(Make(o), server.URL("/trickle"));
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ErrTooSlow)) << res.error().Message();
  // Being too slow also counts as a timeout, so callers that handle only ErrTimeout cover it.
  EXPECT_TRUE(Is(res.error(), ErrTimeout));
  const Failure* f = As<Failure>(res.error());
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->timeout);
  EXPECT_EQ(f->phase, Phase::kResponseBody);
  EXPECT_LT(f->body_bytes, 1000u);

  auto whole = Get(Make(o), server.URL("/whole"));
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_EQ(whole->body.size(), 256u * 1024);
  Options none = Base();
  none.min_rate_bytes_per_second = 1000;  // without a window, no floor
  server.Handle("/short", [](const HttpRequest&, HttpResponse& res) {
    res.body = "abc";
    res.chunk_size = 1;
    res.chunk_delay = 200ms;
  });
  auto slow = Get(Make(none), server.URL("/short"));
  ASSERT_TRUE(slow) << slow.error().Message();
  EXPECT_EQ(slow->body, "abc");
}

// A listener that never accepts: the kernel completes the TCP handshake and
// then nothing answers the client's TLS hello.
class SilentListener {
 public:
  SilentListener() {
    // The zeroed address leaves the port at 0, which makes the kernel choose a free one at bind.
    // getsockname then reads it back for URL(), so it has to come after bind.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // Connections are never taken off the queue, so the backlog needs room for each request a test
    // makes to this listener.
    EXPECT_EQ(listen(fd_, 8), 0);
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { close(fd_); }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST_F(ClientTest, HandshakeAndTotalTimeouts) {
  SilentListener silent;
  Options tls = Base();
  tls.tls_handshake_timeout = 300ms;
  auto res = Get(Make(tls), silent.URL());
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ErrTimeout)) << res.error().Message();
  // TCP has connected by then, so the limit must be reported for the handshake and not for
  // connecting.
  EXPECT_EQ(As<Failure>(res.error())->phase, Phase::kTLSHandshake);

  Options total = Base();
  // Here no handshake limit is set, and the overall limit has to end the same stalled handshake.
  // The phase is left unchecked.
  total.total_timeout = 300ms;
  res = Get(Make(total), silent.URL());
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ErrTimeout)) << res.error().Message();
  EXPECT_TRUE(As<Failure>(res.error())->timeout);
}

TEST_F(ClientTest, TruncatedBodyIsATransportFailure) {
  HttpsServer server(ca_.IssueServer());
  server.Handle("/short", [](const HttpRequest&, HttpResponse& res) {
    res.body = std::string(1000, 't');
    // Ends the body 10 bytes short of its 1000. The client must not return the 990 bytes as a
    // complete answer, but it reports how many it had received.
    res.truncate_after = 990;
  });
  auto res = Get(Make(Base()), server.URL("/short"));
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ErrTransport)) << res.error().Message();
  EXPECT_EQ(As<Failure>(res.error())->body_bytes, 990u);
}

TEST_F(ClientTest, RangeRequestsAnswered206Or200) {
  HttpsServer server(ca_.IssueServer());
  std::string content;
  // A repeating alphabet makes a wrong offset visible. Offset 100 holds 'w', because 100 % 26 is
  // 22, and a slice shifted by fewer than 26 bytes would not match.
  for (int i = 0; i < 1000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  server.Handle("/ranged", [&](const HttpRequest& req, HttpResponse& res) {
    res = test::RangeResponse(req, content, "\"v1\"");
  });
  server.Handle("/whole", [&](const HttpRequest& req, HttpResponse& res) {
    res = test::RangeResponse(req, content, "", /*ranges_enabled=*/false);
  });
  Options o = Base();
  // Asks for the content without compression, so that range offsets count bytes of the content
  // itself. It is seen on the wire as Accept-Encoding: identity.
  o.identity_encoding = true;
  o.http1_only = true;
  Client client = Make(o);

  auto partial = Get(client, server.URL("/ranged"), {{"Range", "bytes=100-199"}, {"If-Range", "\"v1\""}});
  ASSERT_TRUE(partial) << partial.error().Message();
  EXPECT_EQ(partial->status, 206);
  // Both ends of a byte range are inclusive, so 100-199 is 100 bytes, and the parsed range reports
  // last as 199 and not 200.
  EXPECT_EQ(partial->body, content.substr(100, 100));
  auto range = ParseContentRange(partial->Header("Content-Range").value_or(""));
  ASSERT_TRUE(range);
  EXPECT_EQ(range->first, 100u);
  EXPECT_EQ(range->last, 199u);
  EXPECT_EQ(range->complete_length, 1000u);
  auto tag = ParseETag(partial->Header("ETag").value_or(""));
  ASSERT_TRUE(tag);
  // The tag keeps its quotes, so it can be sent back in If-Range as it is.
  EXPECT_EQ(tag->opaque, "\"v1\"");

  auto whole = Get(client, server.URL("/whole"), {{"Range", "bytes=100-199"}});
  ASSERT_TRUE(whole) << whole.error().Message();
  // A server may ignore Range and send everything. That is a success, so the caller has to look at
  // the status before treating the body as a part.
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, content);
  EXPECT_FALSE(whole->Header("Content-Range"));

  auto sent = server.Requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Header("Range"), "bytes=100-199");
  EXPECT_EQ(sent[0].Header("If-Range"), "\"v1\"");
  EXPECT_EQ(sent[0].Header("Accept-Encoding"), "identity");
}

TEST_F(ClientTest, CancellationEndsATransferPromptly) {
  HttpsServer server(ca_.IssueServer());
  server.Handle("/stall", [](const HttpRequest&, HttpResponse& res) {
    res.body = std::string(1000, 's');
    res.stall_after = 10;
  });
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<bool> got_bytes{false};
  // Waits for the first body bytes, so the cancellation falls in the middle of a transfer and not
  // before it starts.
  std::thread canceller([&, cancel = cancel] {
    while (!got_bytes.load()) std::this_thread::sleep_for(5ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto res = Make(Base()).Do(ctx, {.url = server.URL("/stall")}, {.on_body = [&](std::string_view) {
                                                                    got_bytes = true;
                                                                    return Error();
                                                                  }});
  auto took = std::chrono::steady_clock::now() - start;
  // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
  // that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ErrCanceled)) << res.error().Message();
  // The server has stalled, so without a prompt cancellation the request would run on to the 20
  // second total. The bound leaves room for a slow machine.
  EXPECT_LT(took, 5s);

  // A context that has already ended sends nothing.
  auto again = Make(Base()).Do(ctx, {.url = server.URL("/stall")});
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrCanceled));
  EXPECT_EQ(server.RequestCount(), 1u);
}

TEST_F(ClientTest, ReusesConnectionsUnlessAFreshOneIsAsked) {
  HttpsServer server(ca_.IssueServer());
  // Echoes the method and the body, so the answer proves what was sent: "POST {}" for the first
  // request.
  server.Handle("/", [](const HttpRequest& req, HttpResponse& res) { res.body = req.method + " " + req.body; });
  Options o = Base();
  o.http1_only = true;
  Client client = Make(o);
  auto first = client.Do(Background(), {.method = "POST", .url = server.URL("/"), .body = "{}"});
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->body, "POST {}");
  EXPECT_FALSE(first->connection_reused);
  EXPECT_GT(first->timings.tls_handshake, Duration::zero());
  EXPECT_GE(first->timings.first_byte, first->timings.tls_handshake);
  // The answer to a HEAD has no body, whatever length its head declares. The client must know this
  // to finish the request and reuse the connection.
  auto second = client.Do(Background(), {.method = "HEAD", .url = server.URL("/")});
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_TRUE(second->connection_reused);
  // An idle connection is at hand, so a new one can only come from the flag. The first two
  // requests share a connection, which makes two in all.
  auto third = client.Do(Background(), {.url = server.URL("/"), .fresh_connection = true});
  ASSERT_TRUE(third) << third.error().Message();
  EXPECT_FALSE(third->connection_reused);
  EXPECT_EQ(server.ConnectionCount(), 2u);
}

TEST_F(ClientTest, OneClientServesManyThreads) {
  HttpsServer server(ca_.IssueServer());
  server.Handle("/echo", [](const HttpRequest& req, HttpResponse& res) { res.body = req.body; });
  Options o = Base();
  // Fewer idle connections than threads, so connections are dropped and reopened while the client
  // is in use.
  o.max_idle_connections = 2;
  Client client = Make(o);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // i is captured by value because the loop changes it while the threads run; the rest is shared
    // by reference and outlives them because of the joins below.
    threads.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        // Each body is unique, such as "2-3", so an answer delivered to the wrong thread does not
        // match and is not counted.
        std::string body = std::to_string(i) + "-" + std::to_string(j);
        auto res = client.Do(Background(), {.method = "PUT", .url = server.URL("/echo"), .body = body});
        if (res && res->body == body) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 20);
}

// Per host at most four connections at once, two kept idle, and an idle
// one closed after its timeout; another host has limits of its own.
TEST_F(ClientTest, PoolsConnectionsWithinItsPerHostLimits) {
  HttpsServer server(ca_.IssueServer());
  std::atomic<int> active{0};
  std::atomic<int> most{0};
  // A request waits (up to a minute) until as many as the wave may
  // run at once have arrived, then holds its connection a while longer, so
  // that on a loaded machine slow starts do not hide the concurrency the
  // limits allow, and a request beyond them would still be seen.
  struct {
    sync::Mutex mu;
    sync::CondVar changed;
    int expected GUARDED_BY(mu) = 0;
  } arrived;
  server.Handle("/slow", [&](const HttpRequest&, HttpResponse& res) {
    const int now = ++active;
    // Raises most to now unless it is already as high. A failed exchange reloads seen: with now at
    // 3, if another thread has just stored 4, seen becomes 4 and the loop ends without lowering
    // it.
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    {
      // active was raised before the lock was taken, and the notification is sent while holding
      // it. A waiter thus either sees the new count in its check or is already waiting when the
      // notification comes.
      sync::UniqueLock lock(arrived.mu);
      arrived.changed.NotifyAll();
      arrived.changed.WaitFor(lock, 60s, [&]() REQUIRES(arrived.mu) { return active.load() >= arrived.expected; });
    }
    // Sleeps after the lock's scope has closed, so that other requests can arrive and be counted
    // in the meantime.
    std::this_thread::sleep_for(300ms);
    --active;
    res.body = "ok";
  });
  // Must be called before each wave, since the handlers compare the arrivals with this number. A
  // number above what the limits allow would keep them waiting for the full minute.
  auto expect = [&](int n) {
    sync::MutexLock lock(arrived.mu);
    arrived.expected = n;
  };
  Options o = Base();
  o.max_connections_per_host = 4;
  o.max_idle_connections_per_host = 2;
  o.idle_connection_timeout = 1s;
  Client client = Make(o);
  // Runs one request per URL, each on its own thread, and returns how many succeeded. All have
  // ended on return, so the next wave finds only idle connections.
  auto wave = [&](const std::vector<std::string>& urls) {
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (const std::string& url : urls) {
      threads.emplace_back([&, url] {
        auto res = Get(client, url);
        if (res && res->body == "ok") ++ok;
      });
    }
    for (auto& t : threads) t.join();
    return ok.load();
  };
  const std::string one = server.URL("/slow");
  const std::string other = server.LocalhostURL("/slow");

  expect(4);
  // Eight requests over four connections: four run at once and the others wait for a connection to
  // become free instead of failing.
  EXPECT_EQ(wave(std::vector<std::string>(8, one)), 8);
  EXPECT_EQ(most.load(), 4) << "more than four connections to one host at once";
  // Two connections stayed idle: four requests at once reuse them and open
  // two more.
  std::size_t before = server.ConnectionCount();
  expect(4);
  EXPECT_EQ(wave(std::vector<std::string>(4, one)), 4);
  // Four needed less two kept idle gives two new ones. This also relies on the wave starting
  // within the one second idle timeout.
  EXPECT_EQ(server.ConnectionCount() - before, 2u);
  // The limit is each host's own.
  most = 0;
  std::vector<std::string> both(4, one);
  // The other URL reaches the same server under a different host name, so the limits go by the
  // host in the URL. Four for each name gives eight at once.
  both.insert(both.end(), 4, other);
  expect(8);
  EXPECT_EQ(wave(both), 8);
  EXPECT_EQ(most.load(), 8);
  // Idle past the timeout, a connection is closed rather than reused. (A
  // client of its own: the server closes a connection after a few
  // requests.)
  Client fresh = Make(o);
  const std::string quick = server.URL("/quick");
  // A path that answers at once. The slow handler would now wait for eight requests to arrive, and
  // these come one at a time.
  server.Handle("/quick", [](const HttpRequest&, HttpResponse& res) { res.body = "ok"; });
  auto warm = Get(fresh, quick);
  ASSERT_TRUE(warm) << warm.error().Message();
  auto reused = Get(fresh, quick);
  ASSERT_TRUE(reused) << reused.error().Message();
  EXPECT_TRUE(reused->connection_reused);
  // Longer than the one second idle timeout, by enough to outlast small timing differences.
  std::this_thread::sleep_for(1300ms);
  auto cold = Get(fresh, quick);
  ASSERT_TRUE(cold) << cold.error().Message();
  EXPECT_FALSE(cold->connection_reused);
}

// A request waiting for a connection of a busy host ends with its context.
TEST_F(ClientTest, AWaitForAConnectionEndsWithTheContext) {
  HttpsServer server(ca_.IssueServer());
  std::atomic<bool> release{false};
  server.Handle("/hold", [&](const HttpRequest&, HttpResponse& res) {
    while (!release) std::this_thread::sleep_for(10ms);
    res.body = "ok";
  });
  Options o = Base();
  o.max_connections_per_host = 1;
  Client client = Make(o);
  // Takes up the only connection the host is allowed. The loop below waits until the server has
  // recorded this request, so the second one is certain to find the host busy.
  std::thread holder([&] { (void)Get(client, server.URL("/hold")); });
  while (server.RequestCount() == 0) std::this_thread::sleep_for(5ms);
  auto [ctx, cancel] = WithTimeout(Background(), 200ms);
  // The 200 ms deadline passes while the request is still waiting for a connection, so the error
  // must be the context's own and the server must not see a second request.
  auto waited = client.Do(ctx, Request{.url = server.URL("/hold")});
  cancel();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(Is(waited.error(), ErrDeadlineExceeded)) << waited.error().Message();
  EXPECT_EQ(server.RequestCount(), 1u) << "the waiting request was sent";
  // Has to come before the join: the handler loops until release is set, and the holder's request
  // ends only after that.
  release = true;
  holder.join();
}

TEST_F(ClientTest, RefusesMalformedRequests) {
  Client client = Make(Base());
  // The malformed parts are a space in the method, a line break in a header value that would add a
  // header of its own, a scheme other than HTTP, and URLs that can be read in more than one way,
  // such as %31 for the digit 1. Dialling would produce a connection error, so ErrInvalidRequest
  // shows that the check came first.
  for (const Request& r : {Request{.method = "GE T", .url = "https://127.0.0.1:1/"},
                           Request{.url = "https://127.0.0.1:1/", .headers = {{"X-Bad", "a\r\nInjected: 1"}}},
                           Request{.url = "ftp://127.0.0.1:1/"}, Request{.url = "not a url"},
                           // Written otherwise than libcurl reads them: never dialled.
                           Request{.url = "https:/127.0.0.1:1/x://127.0.0.1:2/"},
                           Request{.url = "https://127.0.0.1:01/"}, Request{.url = "https://127.0.0.%31:1/"}}) {
    auto res = client.Do(Background(), r);
    ASSERT_FALSE(res);
    EXPECT_TRUE(Is(res.error(), ErrInvalidRequest)) << r.method << " " << r.url << ": " << res.error().Message();
  }
}

// An answer whose head starts with no status line, or whose status is no
// three digits, is no HTTP answer: it fails as broken HTTP, never succeeds
// with a made-up status. Found by the response
// fuzz target; its input is kept among the seeds.
TEST(ClientAnswers, AHeadWithoutAStatusLineIsBrokenHttp) {
  test::RawHttpServer server;
  Options o;
  // Set up without the fixture, so the proxy setting and a time limit are given here again.
  o.use_environment_proxy = false;
  o.total_timeout = 10s;
  auto client = Client::New(o);
  ASSERT_TRUE(client) << client.error().Message();
  const std::vector<std::string> answers = {
      "HTTPContent-Encoding:nt%\r\nETag: W/\"v1\"\r\nContent-Range: bytes 0-9/10\r\n\r\n",
      "SSH-2.0-OpenSSH_9.2\r\n",
      // A final head whose status is no three digits (after a 100).
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/HTTP/2  Create&d\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n",
      // Heads and chunks libcurl calls a bad argument or cannot read.
      "HTTP/1.1 200 OK\r\nTranste&d\rngth\re:nu\n\rchued\r\n\r\n5\r\nhello\r\nbrext=1\r\n world\r\n0\r\n"
      "Trailer: x\r\n\r\n",
      "HTTP/1.1 200 OK00 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nhello\r\n6;ext=1\r\n worl\r\n6d\r\n0\r\n"
      "Trailer: x\r\n\t\n\r\n{\"ok\"1\r\n\r\n{\"ok\":true}",
      "<html>not http</html>",
  };
  for (const auto& answer : answers) {
    server.SetAnswer(answer);
    // A fresh connection for each answer, so that bytes left over from one broken answer cannot be
    // read as the start of the next.
    auto res = client->Do(Background(), Request{.url = server.URL("/x"), .fresh_connection = true});
    ASSERT_FALSE(res) << answer << ": status " << res->status;
    EXPECT_TRUE(Is(res.error(), ErrTransport)) << answer << ": " << res.error().Message();
  }
}

// The body handler is promised the head before the body; a head that ends
// in a lone carriage return (which libcurl takes for its end) keeps that
// promise too. Found by the response fuzz target; its input is kept among
// the seeds.
TEST(ClientAnswers, TheHeadComesBeforeTheBodyWhateverEndsIt) {
  test::RawHttpServer server;
  Options o;
  o.use_environment_proxy = false;
  o.total_timeout = 10s;
  auto client = Client::New(o);
  ASSERT_TRUE(client) << client.error().Message();
  // libcurl ends the head at "\r204\n" and takes what follows for the body.
  server.SetAnswer("HTTP/1.1 200 OK\r\nX-A: 1\r\n\r204\nbody\n");
  // Zero means that no head has been seen; the body handler checks it on each piece, so the order
  // is tested as the bytes arrive.
  int status = 0;
  std::string body;
  BodyHandler handler{.on_response = [&](const Response& r) {
                        status = r.status;
                        return Error();
                      },
                      .on_body = [&](std::string_view chunk) {
                        EXPECT_EQ(status, 200) << "a body byte before the head";
                        body.append(chunk);
                        return Error();
                      }};
  // The 204 in the odd line must not pass for a status: both the handler and the result have to
  // report 200, and the body begins after that line.
  auto res = client->Do(Background(), Request{.url = server.URL("/x"), .fresh_connection = true}, handler);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->Header("X-A").value_or(""), "1");
  EXPECT_EQ(body, "body\n");
}

}  // namespace
}  // namespace qb::http
