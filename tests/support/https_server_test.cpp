/*
 * Runs the scripted server against real httplib TLS clients and checks what arrives on both ends
 * of the connection. The range helper is tested alone first, with no network. The other tests
 * share a fixture whose CA issues the server's certificate and is also what the client trusts, so
 * a request passes verification without any system roots. A test starts its own server, registers
 * handlers, sends requests, then compares the client's result with what the server recorded.
 */
#include "support/https_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>

#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace qb::test {
namespace {

TEST(RangeResponseTest, AnswersLikeAStaticFileServer) {
  const std::string content = "0123456789";
  struct Case {
    std::string range, if_range;
    int status;
    std::string body, content_range;
  };
  const Case cases[] = {
      {"", "", 200, content, ""},
      {"bytes=2-4", "", 206, "234", "bytes 2-4/10"},
      {"bytes=7-", "", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", "", 206, "789", "bytes 7-9/10"},
      {"bytes=8-100", "", 206, "89", "bytes 8-9/10"},
      {"bytes=10-12", "", 416, "", "bytes */10"},
      {"bytes=0-1,4-5", "", 200, content, ""},
      {"bytes=2-4", "\"v1\"", 206, "234", "bytes 2-4/10"},
      {"bytes=2-4", "\"v0\"", 200, content, ""},
      {"items=2-4", "", 200, content, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range + " " + c.if_range);
    HttpRequest req;
    // The name is in lower case on purpose: it must be found all the same, as header names compare
    // without case.
    if (!c.range.empty()) req.headers.emplace_back("range", c.range);
    if (!c.if_range.empty()) req.headers.emplace_back("If-Range", c.if_range);
    HttpResponse res = RangeResponse(req, content, "\"v1\"");
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    // Stays empty when the header is absent, which is what the rows with status 200 expect.
    std::string content_range;
    for (const auto& [k, v] : res.headers)
      if (k == "Content-Range") content_range = v;
    EXPECT_EQ(content_range, c.content_range);
  }
}

class HttpsServerTest : public ::testing::Test {
 protected:
  // Without client_cert the client presents no certificate. The five-second read timeout turns a
  // server that never answers into a failed request instead of a hung test.
  std::unique_ptr<httplib::SSLClient> Client(HttpsServer& server, const IssuedCert* client_cert = nullptr) {
    auto cli = client_cert ? std::make_unique<httplib::SSLClient>("127.0.0.1", server.port(),
                                                                  client_cert->cert_path.string(),
                                                                  client_cert->key_path.string())
                           : std::make_unique<httplib::SSLClient>("127.0.0.1", server.port());
    cli->set_ca_cert_path(ca_.cert_path().string().c_str());
    cli->enable_server_certificate_verification(true);
    cli->set_read_timeout(5);
    return cli;
  }
  TestCA ca_;
};

TEST_F(HttpsServerTest, ServesScriptedHandlersAndRecordsRequests) {
  HttpsServer server(ca_.IssueServer());
  server.Handle("/hello", [](const HttpRequest& req, HttpResponse& res) {
    res.status = 201;
    res.SetHeader("Content-Type", "text/plain");
    res.SetHeader("X-Echo", req.Header("X-Test"));
    res.body = "hi " + req.method;
  });
  auto cli = Client(server);
  // Both requests below must travel over one connection, or the final ConnectionCount() of 1 would
  // not hold.
  cli->set_keep_alive(true);
  auto res = cli->Post("/hello?q=1", {{"X-Test", "abc"}}, "payload", "application/json");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "hi POST");
  EXPECT_EQ(res->get_header_value("X-Echo"), "abc");
  auto missing = cli->Get("/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  auto requests = server.Requests();
  // The request for the unknown path is recorded too, so two are expected although one handler
  // ran.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/hello");
  EXPECT_EQ(requests[0].target, "/hello?q=1");
  EXPECT_EQ(requests[0].body, "payload");
  EXPECT_TRUE(requests[0].client_cert_der.empty());
  EXPECT_EQ(server.ConnectionCount(), 1u);
}

// A JSON body goes compressed to a client that accepts gzip, as the
// library sends it; a server told not to compress sends it as it is, the
// handler still seeing what the client asked for.
TEST_F(HttpsServerTest, CompressesOnlyWhenAllowed) {
  // 2012 bytes, nearly all the same digit, so gzip is sure to make it smaller.
  const std::string body = R"({"items":[)" + std::string(2000, '1') + "]}";
  for (const bool compress : {true, false}) {
    SCOPED_TRACE(compress ? "compressing" : "not compressing");
    HttpsServer server(ca_.IssueServer(), {.compress = compress});
    std::string asked;
    server.Handle("/json", [&](const HttpRequest& req, HttpResponse& res) {
      asked = req.Header("Accept-Encoding");
      res.SetHeader("Content-Type", "application/json");
      res.body = body;
    });
    auto cli = Client(server);
    // Otherwise the client would unpack the body itself and the size comparison would see the full
    // length.
    cli->set_decompress(false);
    auto res = cli->Get("/json", {{"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(asked, "gzip");
    if (compress) {
      EXPECT_EQ(res->get_header_value("Content-Encoding"), "gzip");
      EXPECT_LT(res->body.size(), body.size());
    } else {
      EXPECT_FALSE(res->has_header("Content-Encoding"));
      EXPECT_EQ(res->body, body);
    }
  }
}

TEST_F(HttpsServerTest, StopsWhenStoppedStraightAfterStarting) {
  // A test that never connects tears its server down at once; that must not
  // race the accept loop's start and hang the join.
  const IssuedCert cert = ca_.IssueServer();
  // Nothing is asserted: a failure shows as a hang. The race depends on timing, hence the repeated
  // rounds, each destroying its server at once.
  for (int i = 0; i < 50; ++i) HttpsServer server(cert);
}

TEST_F(HttpsServerTest, RequiresAClientCertificateWhenAsked) {
  HttpsServer server(ca_.IssueServer(), {.client_ca_pem = ca_.cert_pem()});
  server.Handle("/", [](const HttpRequest&, HttpResponse& res) { res.body = "ok"; });
  auto anonymous = Client(server);
  // Just the failed request is checked, not where it failed: under TLS 1.3 a client can finish its
  // own handshake before it learns that the server refused it.
  EXPECT_FALSE(anonymous->Get("/"));

  auto cert = ca_.IssueClient({.common_name = "node"});
  auto cli = Client(server, &cert);
  auto res = cli->Get("/");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->body, "ok");
  EXPECT_EQ(server.Requests().back().client_cert_der, cert.cert_der);
}

TEST_F(HttpsServerTest, SlowTruncatedAndStalledBodies) {
  HttpsServer server(ca_.IssueServer());
  const std::string content(1000, 'x');
  // 1000 bytes in pieces of 100 make ten pieces with nine pauses of 1 ms, far inside the client's
  // read timeout.
  server.Handle("/slow", [&](const HttpRequest&, HttpResponse& res) {
    res.body = content;
    res.chunk_size = 100;
    res.chunk_delay = std::chrono::milliseconds(1);
  });
  server.Handle("/truncated", [&](const HttpRequest&, HttpResponse& res) {
    res.body = content;
    res.truncate_after = 300;
  });
  server.Handle("/stalled", [&](const HttpRequest&, HttpResponse& res) {
    res.body = content;
    res.stall_after = 10;
  });
  auto cli = Client(server);
  auto slow = cli->Get("/slow");
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->body, content);

  std::string got;
  // The receiver collects bytes as they arrive, since a failed result carries no response to read
  // them from. 1000 bytes are announced and 300 come, so the request fails with got holding 300.
  auto truncated = cli->Get("/truncated", [&](const char* data, size_t n) {
    got.append(data, n);
    return true;
  });
  EXPECT_FALSE(truncated);
  EXPECT_EQ(got.size(), 300u);

  // The client gives up on the stall; the server must let go of it too.
  cli->set_read_timeout(std::chrono::milliseconds(200));
  got.clear();
  auto stalled = cli->Get("/stalled", [&](const char* data, size_t n) {
    got.append(data, n);
    return true;
  });
  EXPECT_FALSE(stalled);
  EXPECT_EQ(got.size(), 10u);
  // Stopping here joins the server while content, which the handlers refer to, still exists: it is
  // declared after the server and would be destroyed first.
  server.Stop();
}

}  // namespace
}  // namespace qb::test
