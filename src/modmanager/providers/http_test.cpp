/*
 * Checks the mod source HTTP client against a local TLS server that plays two hosts, the API and
 * the storage one, under a single certificate. The fixture GuardedClient owns the test authority,
 * the server and an optional authorization; a test registers handlers, builds a client through
 * client() and compares the outcome with what the server recorded. The authorization has to be set
 * before client() runs, because it is copied into the options there. The tests outside the fixture
 * use forged name lookups or plain strings and do without that server. Failures are compared by
 * kind through kindOf.
 */
#include "modmanager/providers/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "base/crypto/sha256.h"
#include "base/metrics/metrics.h"
#include "base/time/clock.h"
#include "base/time/format.h"
#include "modmanager/domain/errors.h"
#include "modmanager/providers/providers_test_network.h"
#include "modmanager/providers/providers_test_scope.h"
#include "support/address_trap.h"
#include "support/https_server.h"
#include "support/test_ca.h"

namespace qb::modmanager::providers {
namespace {

constexpr const char* kAPI = "api.releases.test";
constexpr const char* kStorage = "storage.releases.test";

std::string kindOf(const Error& err) {
  const Failure* f = FailureOf(err);
  return f != nullptr ? f->Kind : err.Message();
}

class GuardedClient : public ::testing::Test {
 protected:
  GuardedClient()
      : server(ca.IssueServer({.common_name = kAPI, .dns_names = {kAPI, kStorage}, .ip_addresses = {}})) {}

  // Builds a separate client per call, so tests can vary the cap, the credential host and the
  // meter on one server. A cap of 0 does not mean an empty answer: tests that leave it at 0 still
  // receive bodies.
  std::shared_ptr<HTTP> client(std::int64_t cap = 0, std::string credentialHost = "",
                               std::shared_ptr<metrics::Metrics> meter = nullptr) {
    HTTPOptions o;
    o.Network = testutil::LoopbackNetwork({{kAPI, server.port()}, {kStorage, server.port()}});
    o.RootCAs = ca.cert_pem();
    o.Authorization = authorization;
    o.Meter = std::move(meter);
    o.Clock = &SystemClockInstance();
    HTTPPolicy p{.Scope = testutil::TestScope(), .Hosts = {kAPI, kStorage}, .CredentialHost = credentialHost,
                 .Timeout = std::chrono::seconds(20), .MaxResponseBytes = cap};
    auto c = HTTP::New(o, p);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : nullptr;
  }
  HTTPRequest get(std::string path) {
    return {.URL = std::string("https://") + kAPI + path, .Accept = "application/json",
            .Use = ports::CredentialUse("METADATA")};
  }

  // Declared before server, because members are built in declaration order and the server's
  // certificate is issued by ca.
  test::TestCA ca;
  test::HttpsServer server;
  std::shared_ptr<const HTTPAuthorization> authorization;
};

TEST_F(GuardedClient, AnswersWithinItsCapAndClassifiesStatuses) {
  server.Handle("/ok", [](const test::HttpRequest&, test::HttpResponse& r) {
    r.body = std::string(100, 'a');
    r.SetHeader("ETag", "\"e1\"");
  });
  server.Handle("/missing", [](const test::HttpRequest&, test::HttpResponse& r) { r.status = 404; });
  std::atomic<int> flaky{0};
  server.Handle("/flaky", [&](const test::HttpRequest&, test::HttpResponse& r) {
    // flaky++ yields the old value, so the first request gets 503 and the second gets the body;
    // the final count of 2 proves exactly one retry.
    if (flaky++ == 0) {
      r.status = 503;
      return;
    }
    r.body = "{}";
  });
  server.Handle("/gone", [](const test::HttpRequest&, test::HttpResponse& r) { r.status = 403; });

  auto exact = client(100);
  auto res = exact->Do(Background(), testutil::TestScope(), get("/ok"));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Body, std::string(100, 'a'));
  EXPECT_EQ(res->ETag, "\"e1\"");
  // The same 100-byte body against a cap of 99: one byte too many makes the whole answer invalid,
  // and it is not cut to fit.
  EXPECT_EQ(kindOf(client(99)->Do(Background(), testutil::TestScope(), get("/ok")).error()), KindInvalidResponse);

  const std::size_t before = server.RequestCount();
  auto missing = exact->Do(Background(), testutil::TestScope(), get("/missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(kindOf(missing.error()), KindNotFound);
  EXPECT_TRUE(domain::HasCode(missing.error(), domain::CodeNotFound));
  EXPECT_EQ(server.RequestCount(), before + 1) << "a 404 is not retried";
  EXPECT_EQ(kindOf(exact->Do(Background(), testutil::TestScope(), get("/gone")).error()), KindAccessDenied);

  auto retried = exact->Do(Background(), testutil::TestScope(), get("/flaky"));
  ASSERT_TRUE(retried) << retried.error().Message();
  EXPECT_EQ(flaky.load(), 2);

  // Another scope is not served at all.
  Scope other = testutil::TestScope();
  other.EcosystemID = "other";
  EXPECT_TRUE(Is(exact->Do(Background(), other, get("/ok")).error(), domain::ErrInvalidValue));
}

// The retry wait, a Retry-After date among it, runs on the clock the client
// was handed: the second attempt waits until that clock reaches the date.
// Without a clock there is no client.
TEST_F(GuardedClient, WaitsForRetryAfterOnTheClockItWasHanded) {
  ManualClock clock;
  // The date lies 10 s ahead of the manual clock, inside the policy's 20 s time-out, so advancing
  // by 10 s releases the retry without also ending the call.
  const std::string retryAt = FormatHTTPDate(clock.Now() + std::chrono::seconds(10));
  std::atomic<int> calls{0};
  server.Handle("/busy", [&](const test::HttpRequest&, test::HttpResponse& r) {
    if (calls++ == 0) {
      r.status = 503;
      r.SetHeader("Retry-After", retryAt);
      return;
    }
    r.body = "{}";
  });
  HTTPPolicy p{.Scope = testutil::TestScope(), .Hosts = {kAPI}, .Timeout = std::chrono::seconds(20)};
  HTTPOptions o{.Network = testutil::LoopbackNetwork({{kAPI, server.port()}}), .RootCAs = ca.cert_pem()};
  auto unclocked = HTTP::New(o, p);
  ASSERT_FALSE(unclocked);
  EXPECT_EQ(unclocked.error().Message(), "mod source HTTP clock is required");

  o.Clock = &clock;
  auto c = HTTP::New(o, p);
  ASSERT_TRUE(c) << c.error().Message();
  std::optional<Result<HTTPResponse>> got;
  // Do blocks until the retry is through, and the retry waits for Advance, so the call needs its
  // own thread; on this one the test would wait for itself.
  std::thread call([&] { got.emplace((*c)->Do(Background(), testutil::TestScope(), get("/busy"))); });
  // The time-out and the retry wait are both armed on the handed clock.
  ASSERT_TRUE(clock.BlockUntilTimers(2));
  EXPECT_EQ(calls.load(), 1) << "the retry waits for the handed clock";
  // This must come after the wait is armed. Advancing earlier would put the Retry-After date in
  // the past, and the test would no longer show any wait.
  clock.Advance(std::chrono::seconds(10));
  call.join();
  ASSERT_TRUE(got && *got) << (got ? got->error().Message() : "no answer");
  EXPECT_EQ(calls.load(), 2);
}

// Each client counts its requests in the meter it was given, and only there.
TEST_F(GuardedClient, CountsItsRequestsInItsOwnMeter) {
  server.Handle("/ok", [](const test::HttpRequest&, test::HttpResponse& r) { r.body = "{}"; });
  server.Handle("/missing", [](const test::HttpRequest&, test::HttpResponse& r) { r.status = 404; });
  auto first = std::make_shared<metrics::InMemory>();
  auto second = std::make_shared<metrics::InMemory>();
  ASSERT_TRUE(client(0, "", first)->Do(Background(), testutil::TestScope(), get("/ok")));
  ASSERT_FALSE(client(0, "", second)->Do(Background(), testutil::TestScope(), get("/missing")));
  // This client has no meter. Its request succeeds, yet the totals below must stay at 1, which
  // shows that it is not counted in another client's meter.
  ASSERT_TRUE(client()->Do(Background(), testutil::TestScope(), get("/ok")));
  EXPECT_EQ(first->Counter("mod_source_requests", {{"outcome", "ok"}}), 1u);
  EXPECT_EQ(first->CounterTotal("mod_source_requests"), 1u);
  EXPECT_EQ(second->Counter("mod_source_requests", {{"outcome", "failed"}}), 1u);
  EXPECT_EQ(second->CounterTotal("mod_source_requests"), 1u);
}

TEST_F(GuardedClient, RefusesEveryURLOutsideItsPolicyBeforeAnyConnection) {
  auto c = client();
  // The list departs from an acceptable URL in one part at a time: scheme, port, letter case of
  // the host, user part, fragment, an address in place of a name, and an unlisted name.
  for (const std::string& url : {std::string("http://") + kAPI + "/x", std::string("https://") + kAPI + ":8443/x",
                                std::string("https://API.releases.test/x"), std::string("https://u@") + kAPI + "/x",
                                std::string("https://") + kAPI + "/x#f", std::string("https://127.0.0.1/x"),
                                std::string("https://other.releases.test/x")}) {
    HTTPRequest r = get("/");
    r.URL = url;
    auto res = c->Do(Background(), testutil::TestScope(), r);
    ASSERT_FALSE(res) << url;
    EXPECT_EQ(kindOf(res.error()), KindAccessDenied) << url;
  }
  // Checked before the next request, which does connect. Zero shows that the refusals came before
  // a TCP connection and not from a failed handshake.
  EXPECT_EQ(server.ConnectionCount(), 0u);
  HTTPRequest explicitPort = get("/");
  explicitPort.URL = std::string("https://") + kAPI + ":443/y";
  server.Handle("/y", [](const test::HttpRequest&, test::HttpResponse& r) { r.body = "y"; });
  EXPECT_TRUE(c->Do(Background(), testutil::TestScope(), explicitPort));

  HTTPRequest withForm = get("/y");
  withForm.Form["a"] = {"b"};
  EXPECT_TRUE(Is(c->Do(Background(), testutil::TestScope(), withForm).error(), domain::ErrInvalidValue));
}

// A source host gets at most four connections at once and keeps two idle;
// the limits are each host's own.
TEST_F(GuardedClient, PoolsAtMostFourConnectionsPerHostAndKeepsTwoIdle) {
  std::atomic<int> active{0};
  std::atomic<int> most{0};
  // How many requests of a wave the pools should let through at once. Each
  // request is held until that many are in (or 10 s have passed, so that a
  // pool letting fewer through fails the count rather than hangs), then a
  // further 300 ms in which any request beyond the limit would arrive: on a
  // loaded machine the connections of one wave can open further apart than
  // a fixed hold.
  std::atomic<int> expected{4};
  server.Handle("/slow", [&](const test::HttpRequest&, test::HttpResponse& r) {
    const int now = ++active;
    // Raises most to now unless a larger value is already stored. A failed exchange reloads seen,
    // so the loop compares again with the current value when two handlers race.
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (active.load() < expected.load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Leaves the count before the answer is complete, so the client cannot yet send another
    // request on this connection; otherwise that request could be counted on top of this one and
    // push most past 4.
    --active;
    r.body = "{}";
  });
  auto c = client();
  // Sends one request per list entry, each on its own thread, and returns how many succeeded after
  // joining them. With the wave over, the shared counters can be read or reset for the next one.
  auto wave = [&](const std::vector<std::string>& hosts) {
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (const std::string& host : hosts) {
      threads.emplace_back([&, host] {
        HTTPRequest r = get("/slow");
        r.URL = "https://" + host + "/slow";
        if (c->Do(Background(), testutil::TestScope(), r)) ++ok;
      });
    }
    for (auto& t : threads) t.join();
    return ok.load();
  };
  // Eight requests against a limit of four: four enter and the others wait for a free connection,
  // so eight succeed while most stays at 4.
  EXPECT_EQ(wave(std::vector<std::string>(8, kAPI)), 8);
  EXPECT_EQ(most.load(), 4);
  const std::size_t before = server.ConnectionCount();
  EXPECT_EQ(wave(std::vector<std::string>(4, kAPI)), 4);
  EXPECT_EQ(server.ConnectionCount() - before, 2u) << "two idle connections reused, two opened";
  most = 0;
  // Four per host on two hosts makes eight at once. A limit shared by both hosts would hold most
  // at 4 and let the handlers run into their 10 s deadline.
  expected = 8;
  std::vector<std::string> both(4, kAPI);
  both.insert(both.end(), 4, kStorage);
  EXPECT_EQ(wave(both), 8);
  EXPECT_EQ(most.load(), 8);
}

TEST(GuardedAddresses, OnlyPublicAddressesAreDialled) {
  for (const char* bad : {"100.64.0.1", "198.18.0.1", "192.0.2.1", "::ffff:8.8.8.8", "fe80::1", "fd00::1",
                          "2001:db8::1", "3fff::1", "127.0.0.1", "10.1.2.3", "4000::1", "224.0.0.1"}) {
    EXPECT_FALSE(publicAddress(*netip::ParseAddr(bad))) << bad;
  }
  for (const char* good : {"8.8.8.8", "2606:4700::1111", "1.1.1.1"}) {
    EXPECT_TRUE(publicAddress(*netip::ParseAddr(good))) << good;
  }
  // A host with one private address among public ones is refused whole,
  // and nothing is connected to.
  Network n;
  n.Lookup = [](const Context&, const std::string&) -> Result<std::vector<netip::Addr>> {
    return std::vector<netip::Addr>{*netip::ParseAddr("8.8.8.8"), *netip::ParseAddr("10.0.0.1")};
  };
  HTTPOptions o{.Network = std::make_shared<const Network>(n), .Clock = &SystemClockInstance()};
  auto c = HTTP::New(o, {.Scope = testutil::TestScope(), .Hosts = {kAPI}});
  ASSERT_TRUE(c);
  auto res = (*c)->Do(Background(), testutil::TestScope(),
                      {.URL = std::string("https://") + kAPI + "/", .Use = ports::CredentialUse("METADATA")});
  ASSERT_FALSE(res);
  EXPECT_EQ(kindOf(res.error()), KindAccessDenied);
}

// A forged DNS answer for an allowed source host, in each form the node
// refuses (the shared address space among them: no Part admits it for a mod
// source), inside a namespace whose loopback holds those forms with a
// listener on them: each is refused before a dial, and nothing reaches the
// listener.
TEST(GuardedAddresses, EveryForgedAddressFormIsRefusedBeforeDialling) {
  auto trap = test::AddressTrap::Make(test::ForgedDownloadAddresses());
  if (!trap) GTEST_SKIP() << trap.error();
  for (const std::string& address : test::ForgedDownloadAddresses()) {
    SCOPED_TRACE(address);
    Network n;
    n.Lookup = [address](const Context&, const std::string&) -> Result<std::vector<netip::Addr>> {
      return std::vector<netip::Addr>{*netip::ParseAddr(address)};
    };
    const uint16_t port = (*trap)->port();
    // Sends a dial to the trap's listener whatever port the URL implies. Without it a wrongly
    // allowed dial would go to 443, miss the listener and leave Accepted() at 0.
    n.ConnectPort = [port](const std::string&, uint16_t) { return port; };
    HTTPOptions o{.Network = std::make_shared<const Network>(n), .Clock = &SystemClockInstance()};
    auto c = HTTP::New(o, {.Scope = testutil::TestScope(), .Hosts = {kAPI}});
    ASSERT_TRUE(c);
    auto res = (*trap)->Within([&] {
      return (*c)->Do(Background(), testutil::TestScope(),
                      {.URL = std::string("https://") + kAPI + "/", .Use = ports::CredentialUse("METADATA")});
    });
    ASSERT_FALSE(res);
    EXPECT_EQ(kindOf(res.error()), KindAccessDenied);
  }
  EXPECT_EQ((*trap)->Accepted(), 0u);
}

TEST_F(GuardedClient, FollowsFiveRedirectsAndDropsCredentialsOffTheCredentialHost) {
  // Builds a chain in which /r0 redirects to /r1 and so on, with the targets on the storage host.
  // The handler for /r5 is replaced right below, so a request for /r0 takes five hops and ends at
  // /r5.
  for (int i = 0; i < 6; ++i) {
    server.Handle("/r" + std::to_string(i), [i](const test::HttpRequest&, test::HttpResponse& r) {
      r.status = 302;
      r.SetHeader("Location", std::string("https://") + kStorage + "/r" + std::to_string(i + 1));
    });
  }
  server.Handle("/r5", [](const test::HttpRequest&, test::HttpResponse& r) { r.body = "end"; });
  server.Handle("/r6", [](const test::HttpRequest&, test::HttpResponse& r) { r.body = "too far"; });
  struct keys : HTTPAuthorization {
    Result<http::Headers> Headers(const Context&, const ports::SourceScope&,
                                  const ports::CredentialHandle&) const override {
      return http::Headers{{"Authorization", "Bearer secret"}};
    }
  };
  authorization = std::make_shared<keys>();
  auto c = client(0, kAPI);
  HTTPRequest r = get("/r0");
  r.Credential = ports::CredentialHandle{.Ref = "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a09"};
  auto five = c->Do(Background(), testutil::TestScope(), r);
  ASSERT_TRUE(five) << five.error().Message();
  EXPECT_EQ(five->Body, "end");
  for (const test::HttpRequest& seen : server.Requests()) {
    // The comparison works in both directions: /r0, on the credential host, must carry the header,
    // and the hops on the storage host must not.
    EXPECT_EQ(seen.HasHeader("Authorization"), seen.path == "/r0") << seen.path;
  }
  // The same chain one hop longer is refused.
  server.Handle("/r5", [](const test::HttpRequest&, test::HttpResponse& res) {
    res.status = 302;
    res.SetHeader("Location", std::string("https://") + kStorage + "/r6");
  });
  EXPECT_EQ(kindOf(c->Do(Background(), testutil::TestScope(), r).error()), KindAccessDenied);
  // A credential toward a host that is not the credential host never leaves.
  HTTPRequest elsewhere = r;
  elsewhere.URL = std::string("https://") + kStorage + "/r5";
  EXPECT_EQ(kindOf(c->Do(Background(), testutil::TestScope(), elsewhere).error()), KindAccessDenied);
}

// Records what an artifact download hands to its sink. The callbacks hold a pointer to this
// object, so it must stay in place until OpenArtifact has returned.
struct collected {
  std::vector<ArtifactResponse> heads;
  std::string body;
  ArtifactSink sink() {
    return {.OnResponse = [this](const ArtifactResponse& r) -> Error {
              heads.push_back(r);
              return {};
            },
            .OnBody = [this](std::string_view b) -> Error {
              body += b;
              return {};
            }};
  }
};

TEST_F(GuardedClient, ArtifactRangesGoOnlyToTheURLThatServedThePartialContent) {
  const std::string content = "0123456789abcdefghij";
  server.Handle("/api/asset", [](const test::HttpRequest&, test::HttpResponse& r) {
    r.status = 302;
    r.SetHeader("Location", std::string("https://") + kStorage + "/blob");
  });
  server.Handle("/blob", [&](const test::HttpRequest& req, test::HttpResponse& r) {
    r = test::RangeResponse(req, content, "\"v1\"");
  });
  auto c = client();
  const std::string storageURL = std::string("https://") + kStorage + "/blob";
  // Offset 10 of the 20-byte content leaves "abcdefghij", hence "bytes 10-19/20" below.
  ArtifactRange range{.Offset = 10, .ETag = "\"v1\""};
  // Target is the SHA-256 of the final URL. The first request goes to the API URL, whose digest
  // differs, so it carries no Range; the redirected one matches and does.
  auto sum = crypto::Sha256Sum(storageURL);
  std::copy(sum.begin(), sum.end(), range.Target.begin());
  collected got;
  ArtifactOpened opened =
      c->OpenArtifact(Background(), testutil::TestScope(), std::string("https://") + kAPI + "/api/asset", std::nullopt,
                      range, got.sink());
  ASSERT_FALSE(opened.Err) << opened.Err.Message();
  EXPECT_EQ(opened.Response.Status, 206);
  EXPECT_EQ(opened.Response.ContentRange, "bytes 10-19/20");
  EXPECT_EQ(opened.Response.Target, range.Target);
  EXPECT_EQ(got.body, content.substr(10));
  std::vector<test::HttpRequest> seen = server.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].HasHeader("Range"));
  EXPECT_EQ(seen[1].Header("Range"), "bytes=10-");
  EXPECT_EQ(seen[1].Header("If-Range"), "\"v1\"");

  // A weak or unquoted tag is refused before anything is sent.
  for (const char* tag : {"W/\"v1\"", "v1", "\"a b\""}) {
    ArtifactRange bad{.Offset = 1, .ETag = tag};
    EXPECT_TRUE(Is(c->OpenArtifact(Background(), testutil::TestScope(), storageURL, std::nullopt, bad, {}).Err,
                   domain::ErrInvalidValue));
  }
}

TEST_F(GuardedClient, ArtifactAnswersAreSortedIntoFailuresAndTheirRetries) {
  server.Handle("/gzip", [](const test::HttpRequest&, test::HttpResponse& r) {
    r.body = "x";
    r.SetHeader("Content-Encoding", "gzip");
  });
  server.Handle("/IDENTITY", [](const test::HttpRequest&, test::HttpResponse& r) {
    r.body = "x";
    r.SetHeader("Content-Encoding", "IDENTITY");
  });
  server.Handle("/416", [](const test::HttpRequest&, test::HttpResponse& r) { r.status = 416; });
  server.Handle("/503", [](const test::HttpRequest&, test::HttpResponse& r) { r.status = 503; });
  server.Handle("/403", [](const test::HttpRequest&, test::HttpResponse& r) { r.status = 403; });
  server.Handle("/cut", [](const test::HttpRequest&, test::HttpResponse& r) {
    r.body = std::string(4096, 'z');
    r.SetHeader("ETag", "\"c\"");
    r.truncate_after = 1000;
  });
  auto c = client();
  auto open = [&](const char* path, collected& got) {
    return c->OpenArtifact(Background(), testutil::TestScope(), std::string("https://") + kAPI + path, std::nullopt,
                           {}, got.sink());
  };
  collected a, b, d, e, f, g;
  EXPECT_EQ(kindOf(open("/gzip", a).Err), KindInvalidResponse);
  EXPECT_TRUE(a.body.empty());
  EXPECT_FALSE(open("/IDENTITY", b).Err);
  EXPECT_EQ(b.body, "x");
  ArtifactOpened unsatisfiable = open("/416", d);
  EXPECT_FALSE(unsatisfiable.Err);
  EXPECT_EQ(unsatisfiable.Response.Status, 416);
  ArtifactOpened busy = open("/503", e);
  // Retryable separates the two refusals: a 503 may pass, so it is set here, while for the 403
  // below it is not.
  EXPECT_EQ(kindOf(busy.Err), KindSourceUnavailable);
  EXPECT_TRUE(busy.Retryable);
  ArtifactOpened denied = open("/403", f);
  EXPECT_EQ(kindOf(denied.Err), KindAccessDenied);
  EXPECT_FALSE(denied.Retryable);
  // A body cut short keeps its head, so a later attempt can resume.
  ArtifactOpened cut = open("/cut", g);
  EXPECT_TRUE(cut.Err);
  EXPECT_TRUE(cut.Retryable);
  EXPECT_EQ(cut.Response.ETag, "\"c\"");
  // The 1000 bytes that arrived before the cut stay with the sink, so a resumed download would
  // continue from offset 1000.
  EXPECT_EQ(g.body.size(), 1000u);
}

TEST(RetryAfterHeader, ReadsSecondsDatesAndOverlongValues) {
  const Time now = Time(std::chrono::seconds(1700000000));
  EXPECT_EQ(retryAfter("", now), Duration::zero());
  EXPECT_EQ(retryAfter("2", now), std::chrono::seconds(2));
  // Twenty digits exceed 64 bits. A number too big to read counts as the longest wait, while text
  // that is neither a number nor a date, like "soon", counts as none.
  EXPECT_EQ(retryAfter("99999999999999999999", now), Duration::max());
  EXPECT_EQ(retryAfter(std::string(129, '1'), now), Duration::max());
  EXPECT_EQ(retryAfter("soon", now), Duration::zero());
  EXPECT_EQ(retryAfter("-5", now), Duration::zero());
  // Here the length alone decides: 129 characters give the longest wait even though they cannot be
  // parsed, where the short "soon" gives zero.
  EXPECT_EQ(retryAfter(std::string(129, 'x'), now), Duration::max());
  // A clock far from the date waits the longest, never an overflowed span.
  const Time far_past = *ParseHTTPDate("Sat, 01 Jan 1680 00:00:00 GMT");
  // Both dates can be read, but they lie about 582 years apart, so the difference has to saturate.
  EXPECT_EQ(retryAfter("Fri, 31 Dec 2261 23:59:59 GMT", far_past), Duration::max());
}

}  // namespace
}  // namespace qb::modmanager::providers
