#include "gamehost/deploy/download/transport.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/dialer/dialer.h"
#include "base/dialer/errors.h"
#include "gamehost/deploy/download/diagnostics.h"
#include "gamehost/deploy/download/errors.h"
#include "support/address_trap.h"
#include "support/https_server.h"
#include "support/test_ca.h"

namespace qb::gamehost::download {
namespace {

using test::HttpRequest;
using test::HttpResponse;
using test::HttpsServer;

class ArtifactTransportTest : public ::testing::Test {
 protected:
  HTTPArtifactClient Make(const std::vector<std::string>& prefixes, HTTPDownloadResources* res = nullptr) {
    auto allowlist = HTTPAllowlist::New(prefixes);
    EXPECT_TRUE(allowlist);
    auto client = HTTPArtifactClient::New({.allowlist = *allowlist,
                                           .dialer = std::make_shared<dialer::PinnedDialer>(dialer::PinnedDialerOptions{
                                               .lookup = {}, .admit_loopback_for_tests = true}),
                                           .resources = res != nullptr ? res : &resources_,
                                           .root_ca_pem = ca_.cert_pem()});
    EXPECT_TRUE(client) << client.error().Message();
    return std::move(*client);
  }

  test::TestCA ca_;
  HTTPDownloadResources resources_{SystemClockInstance()};
};

TEST_F(ArtifactTransportTest, FollowsAllowedRedirectsAndHoldsTheSlotForTheBody) {
  HttpsServer server(ca_.IssueServer());
  const std::string key = OriginKeyOf(server.URL("/"));
  for (int i = 1; i <= 4; ++i) {
    server.Handle("/r" + std::to_string(i), [&, i](const HttpRequest&, HttpResponse& res) {
      res.status = 302;
      res.SetHeader("Location", "/r" + std::to_string(i + 1));
    });
  }
  server.Handle("/r4", [](const HttpRequest&, HttpResponse& res) { res.body = "payload"; });
  server.Handle("/r5", [](const HttpRequest&, HttpResponse& res) { res.body = "too far"; });
  server.Handle("/out", [&](const HttpRequest&, HttpResponse& res) {
    res.status = 307;
    res.SetHeader("Location", "https://127.0.0.1:1/elsewhere");
  });
  HTTPArtifactClient client = Make({server.URL("/")});

  std::string body, final_url;
  int active_during_body = -1;
  ArtifactHandler h{.on_response = [&](const http::Response& r, const std::string& url) -> Error {
                      EXPECT_EQ(r.status, 200);
                      final_url = url;
                      return {};
                    },
                    .on_body = [&](std::string_view chunk) -> Error {
                      active_during_body = resources_.ActiveRequests(key);
                      body.append(chunk);
                      return {};
                    }};
  auto [ctx, diag] = NewHTTPDownloadDiagnostics(Background());
  auto res = client.Get(ctx, server.URL("/r1"), {}, false, h);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(body, "payload");
  EXPECT_EQ(final_url, server.URL("/r4"));
  EXPECT_EQ(active_during_body, 1);
  EXPECT_FALSE(resources_.HasOrigin(key));
  EXPECT_EQ(diag->hop(), 4);
  EXPECT_EQ(server.Requests().back().Header("Accept-Encoding"), "identity");

  // A fourth redirect is refused, and so is one that leaves the allowlist.
  for (const char* path : {"/r2", "/out"}) {
    SCOPED_TRACE(path);
    auto [c2, d2] = NewHTTPDownloadDiagnostics(Background());
    std::string start = path == std::string("/r2") ? "/r1" : "/out";
    if (path == std::string("/r2")) server.Handle("/r4", [](const HttpRequest&, HttpResponse& res) {
        res.status = 301;
        res.SetHeader("Location", "/r5");
      });
    auto refused = client.Get(c2, server.URL(start), {}, false, h);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(Is(refused.error(), dialer::ErrHTTPNotAllowed));
    auto snap = d2->Snapshot(refused.error());
    EXPECT_EQ(snap.failure.phase, "redirect_policy");
    EXPECT_EQ(snap.failure.kind, "source_rejected");
    EXPECT_EQ(d2->hop(), path == std::string("/r2") ? 4 : 1);
  }
  EXPECT_EQ(server.RequestCount(), 4u + 4u + 1u);

  // A URL outside the allowlist takes no slot and makes no connection.
  const size_t connections = server.ConnectionCount();
  auto outside = client.Get(Background(), server.LocalhostURL("/r4"), {}, false, h);
  ASSERT_FALSE(outside);
  EXPECT_TRUE(Is(outside.error(), dialer::ErrHTTPNotAllowed));
  EXPECT_EQ(server.ConnectionCount(), connections);
}

TEST_F(ArtifactTransportTest, ClassifiesNetworkFailures) {
  // A certificate from a CA nobody trusts: terminal, like a URL outside the list.
  test::TestCA stranger("Stranger Root");
  HttpsServer untrusted(stranger.IssueServer());
  untrusted.Handle("/a", [](const HttpRequest&, HttpResponse& res) { res.body = "x"; });
  HTTPArtifactClient client = Make({untrusted.URL("/")});
  auto [ctx, diag] = NewHTTPDownloadDiagnostics(Background());
  auto cert = client.Get(ctx, untrusted.URL("/a"), {}, false, {});
  ASSERT_FALSE(cert);
  EXPECT_TRUE(Is(HTTPArtifactNetworkError(ctx, cert.error()), dialer::ErrHTTPNotAllowed));
  auto snap = diag->Snapshot(cert.error());
  EXPECT_EQ(snap.failure.kind, "certificate_rejected");
  EXPECT_EQ(snap.failure.phase, "tls_handshake");
  EXPECT_EQ(snap.target_scope, "loopback");
  EXPECT_FALSE(resources_.HasOrigin(OriginKeyOf(untrusted.URL("/"))));

  // A refused connection: retryable, wrapping "http endpoint is unreachable".
  std::string closed_url;
  {
    HttpsServer gone(ca_.IssueServer());
    closed_url = gone.URL("/a");
    gone.Stop();
  }
  HTTPArtifactClient to_closed = Make({closed_url});
  auto [c2, d2] = NewHTTPDownloadDiagnostics(Background());
  auto refused = to_closed.Get(c2, closed_url, {}, false, {});
  ASSERT_FALSE(refused);
  Error mapped = HTTPArtifactNetworkError(c2, refused.error());
  ASSERT_NE(AsRetry(mapped), nullptr);
  EXPECT_TRUE(Is(mapped, dialer::ErrHTTPUnreachable));
  auto s2 = d2->Snapshot(refused.error());
  EXPECT_EQ(s2.failure.phase, "tcp_connect");
  EXPECT_EQ(s2.failure.kind, "network_error");
  EXPECT_EQ(s2.failure.os_error_code, 111u);  // ECONNREFUSED

  // A cancelled request yields the context's cause.
  auto [c3, cancel] = WithCancelCause(Background());
  const Error why = Error::New("round stopped");
  cancel(why);
  auto canceled = to_closed.Get(c3, closed_url, {}, false, {});
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(Is(HTTPArtifactNetworkError(c3, canceled.error()), why));

  // A host that resolves only to refused addresses fails in "dns".
  auto strict = HTTPArtifactClient::New({.allowlist = *HTTPAllowlist::New({closed_url}),
                                         .dialer = std::make_shared<dialer::PinnedDialer>(),
                                         .resources = &resources_,
                                         .root_ca_pem = ca_.cert_pem()});
  ASSERT_TRUE(strict);
  auto [c4, d4] = NewHTTPDownloadDiagnostics(Background());
  auto private_only = strict->Get(c4, closed_url, {}, false, {});
  ASSERT_FALSE(private_only);
  EXPECT_TRUE(Is(private_only.error(), dialer::ErrHTTPUnreachable));
  auto s4 = d4->Snapshot(private_only.error());
  EXPECT_EQ(s4.failure.phase, "dns");
  EXPECT_EQ(s4.failure.kind, "no_public_address");
  ASSERT_NE(AsRetry(HTTPArtifactNetworkError(c4, private_only.error())), nullptr);
}

// A forged DNS answer for an allowed host, in each form the node refuses,
// inside a namespace whose loopback holds those forms with a listener on
// them: the artifact client refuses each before it dials (nothing reaches
// the listener), and dials the one block its contract admits, the shared
// address space.
TEST_F(ArtifactTransportTest, RefusesEveryForgedAddressFormBeforeDialling) {
  auto trap = test::AddressTrap::Make(test::ForgedDownloadAddresses());
  if (!trap) GTEST_SKIP() << trap.error();
  const std::string url = "https://mirror.example.test:" + std::to_string((*trap)->port()) + "/a";
  auto clientAnswering = [&](const std::string& address) {
    dialer::PinnedDialerOptions dial;
    dial.lookup = [address](const Context&, const std::string&) -> Result<std::vector<netip::Addr>> {
      return std::vector<netip::Addr>{*netip::ParseAddr(address)};
    };
    return HTTPArtifactClient::New({.allowlist = *HTTPAllowlist::New({url}),
                                    .dialer = std::make_shared<dialer::PinnedDialer>(std::move(dial)),
                                    .resources = &resources_,
                                    .root_ca_pem = ca_.cert_pem()})
        .value();
  };
  for (const std::string& address : test::ForgedDownloadAddresses()) {
    if (address == "100.64.0.1") continue;
    SCOPED_TRACE(address);
    auto [ctx, diag] = NewHTTPDownloadDiagnostics(Background());
    HTTPArtifactClient client = clientAnswering(address);
    auto got = (*trap)->Within([&] { return client.Get(ctx, url, {}, false, {}); });
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), dialer::ErrHTTPUnreachable));
    auto snap = diag->Snapshot(got.error());
    EXPECT_EQ(snap.failure.phase, "dns");
    EXPECT_EQ(snap.failure.kind, "no_public_address");
  }
  EXPECT_EQ((*trap)->Accepted(), 0u);

  auto [ctx, diag] = NewHTTPDownloadDiagnostics(Background());
  HTTPArtifactClient shared = clientAnswering("100.64.0.1");
  auto got = (*trap)->Within([&] { return shared.Get(ctx, url, {}, false, {}); });
  ASSERT_FALSE(got);  // the listener closes the connection it took
  EXPECT_TRUE((*trap)->WaitAccepted(1));
  EXPECT_NE(diag->Snapshot(got.error()).failure.phase, "dns");
}

}  // namespace
}  // namespace qb::gamehost::download
