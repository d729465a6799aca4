/*
 * Runs RefreshClient against a local HTTPS server whose answers each test sets per path, with
 * objects signed by a generated key. The signing key and the TLS authority live for the whole
 * suite, while server, client, keyring and clock are new for each test, so watermarks and the
 * request log start empty. Tests check both the returned errors and the requests the server
 * recorded, which shows when a call was refused before anything was sent. Where a test serves the
 * same path again, the later answer is the one in force.
 */
#include "gamehost/adapter/distribution/refresh_client.h"

#include <gtest/gtest.h>

#include "gamehost/adapter/distribution/distribution_test_util.h"
#include "support/https_server.h"
#include "support/test_ca.h"

namespace qb::gamehost::distribution {
namespace {

using testobjects::MapKeyring;
using testobjects::binding;
using testobjects::kBindingTag;
using testobjects::kDigest;
using testobjects::kPolicyTag;
using testobjects::kToolTag;
using testobjects::stamp;
using testobjects::steamPolicy;
using testobjects::steamcmdPackage;
using namespace std::chrono_literals;

// kDigest goes in unescaped, so the path matches the client's request only because the digest has
// no byte that needs escaping.
const std::string kToolPath = "/game-host/v1/distribution/v2/tools/" + kDigest;
const std::string kAuthPath = "/game-host/v1/distribution/v2/authorizations/rel-1";
const std::string kBindingPath = "/game-host/v1/distribution/v2/steamcmd/bootstrap-bindings/";
constexpr std::string_view kOperation = "0190f5a2-4c1d-7b3e-8a9f-000000000002";

// Builds a projection that is Allowed unless trusted is false. The extra "unknown" field makes
// each use also show that fields the struct lacks are tolerated.
std::string projection(std::string_view source, std::int64_t revision, bool trusted = true) {
  return R"({"source_id":")" + std::string(source) + R"(","current_revision":)" + std::to_string(revision) +
         R"(,"source_status":"ACTIVE","release_status":"READY","signing_key_trusted":)" +
         (trusted ? "true" : "false") + R"(,"catalog_revision":9,"unknown":[1]})";
}

class RefreshClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_ = new test::CliEd25519Key();
    tls_ = new test::TestCA("Loopback TLS");
  }
  static void TearDownTestSuite() {
    delete key_;
    delete tls_;
  }

  void SetUp() override {
    server_ = std::make_unique<test::HttpsServer>(tls_->IssueServer());
    http::Options opts;
    // The server's certificate comes from the test authority, so the client must be given that
    // authority as its root for the handshake to succeed.
    opts.root_ca_pem = tls_->cert_pem();
    auto c = http::Client::New(opts);
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    http_ = *c;
    auto rc = NewRefreshClient(server_->URL(""), http_, &clock_);
    ASSERT_TRUE(rc.has_value()) << rc.error().Message();
    client_ = std::move(*rc);
    auto keyring = std::make_shared<MapKeyring>();
    keyring->Add("dist-1", *key_);
    // An Error tests true when it holds a failure, so ASSERT_FALSE here means the keyring was
    // installed.
    ASSERT_FALSE(client_->InstallTrustMaterial(keyring));
  }

  // Serves body at path with status, shaped further by shape.
  void serve(const std::string& path, std::string body, int status = 200,
             std::function<void(const test::HttpRequest&, test::HttpResponse&)> shape = {}) {
    // Captures by copy, because the handler runs for later requests, after serve has returned and
    // its parameters are gone.
    server_->Handle(path, [=](const test::HttpRequest& req, test::HttpResponse& res) {
      res.status = status;
      res.body = body;
      // Runs last, so shape can override the status and body set above.
      if (shape) shape(req, res);
    });
  }

  static std::string toolWire() { return steamcmdPackage().wire(*key_, kToolTag); }

  // Raw pointers to suite-wide objects: made in SetUpTestSuite, deleted in TearDownTestSuite, and
  // used by the tests in between.
  static test::CliEd25519Key* key_;
  static test::TestCA* tls_;
  ManualClock clock_;
  std::unique_ptr<test::HttpsServer> server_;
  std::optional<http::Client> http_;
  std::unique_ptr<RefreshClient> client_;
};

test::CliEd25519Key* RefreshClientTest::key_ = nullptr;
test::TestCA* RefreshClientTest::tls_ = nullptr;

TEST_F(RefreshClientTest, ToolPackageIsFetchedVerifiedAndConfirmedByEntityTag) {
  const std::string wire = toolWire();
  serve(kToolPath, wire, 200, [](const test::HttpRequest&, test::HttpResponse& res) { res.SetHeader("ETag", "\"t1\""); });
  auto r = client_->RefreshToolPackage(Background(), kDigest, "", "");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Record.PackageID, kDigest);
  EXPECT_EQ(r->Body, wire);
  // The quotes are part of the tag and come back unchanged.
  EXPECT_EQ(r->ETag, "\"t1\"");
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, kToolPath);
  // An empty cached tag makes the request unconditional.
  EXPECT_FALSE(reqs[0].HasHeader("If-None-Match"));

  // The cached tag goes out as given; a 304 has the cached bytes verified and
  // carries the 304's own tag, which may be empty.
  serve(kToolPath, "", 304);
  auto cached = client_->RefreshToolPackage(Background(), kDigest, wire, "t1");
  ASSERT_TRUE(cached.has_value()) << cached.error().Message();
  EXPECT_EQ(server_->Requests().back().Header("If-None-Match"), "t1");
  EXPECT_EQ(cached->Body, wire);
  EXPECT_EQ(cached->ETag, "");
  EXPECT_EQ(cached->Record.PackageID, kDigest);

  // The path still answers 304, but now there are no cached bytes to stand in for the body.
  auto no_bytes = client_->RefreshToolPackage(Background(), kDigest, "", "t1");
  ASSERT_FALSE(no_bytes.has_value());
  EXPECT_TRUE(Is(no_bytes.error(), ErrProtocol)) << no_bytes.error().Message();
  // Cached bytes that no longer verify are refused like fetched ones.
  auto bad_cache = client_->RefreshToolPackage(Background(), kDigest, "{}", "t1");
  ASSERT_FALSE(bad_cache.has_value());
  // The 304 itself was fine, so the error is the one for failed verification, not ErrProtocol.
  EXPECT_TRUE(Is(bad_cache.error(), ErrTrustUnavailable));
}

TEST_F(RefreshClientTest, SourcePolicyRevisionsOnlyRise) {
  const std::string path7 = "/game-host/v1/distribution/v2/sources/palworld_steam/revisions/7";
  serve(path7, steamPolicy().wire(*key_, kPolicyTag));
  auto first = client_->RefreshSource(Background(), "palworld_steam", 7, "", "");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->Record.Revision, 7);
  EXPECT_EQ(server_->Requests().back().target, path7);

  // Below the watermark nothing is sent; the same revision is fetched again.
  const std::size_t sent = server_->Requests().size();
  // Revision 7 was accepted above, so 6 fails the comparison made before the request; the
  // unchanged request count below confirms it.
  auto older = client_->RefreshSource(Background(), "palworld_steam", 6, "", "");
  ASSERT_FALSE(older.has_value());
  EXPECT_TRUE(Is(older.error(), ErrRevisionRegression));
  EXPECT_EQ(older.error().Message(),
            "distribution source revision regressed: revision 6 below watermark 7 for palworld_steam");
  EXPECT_EQ(server_->Requests().size(), sent);
  // Equal to the watermark is allowed; only a lower revision is refused.
  EXPECT_TRUE(client_->RefreshSource(Background(), "palworld_steam", 7, "", "").has_value());

  // A validly signed policy of another revision than asked is a protocol
  // error, and leaves the watermark where it was.
  serve("/game-host/v1/distribution/v2/sources/palworld_steam/revisions/8", steamPolicy().wire(*key_, kPolicyTag));
  auto disagree = client_->RefreshSource(Background(), "palworld_steam", 8, "", "");
  ASSERT_FALSE(disagree.has_value());
  EXPECT_TRUE(Is(disagree.error(), ErrProtocol)) << disagree.error().Message();
  // This is the proof that the mark did not move: had it risen to 8, asking for 7 would be a
  // regression.
  EXPECT_TRUE(client_->RefreshSource(Background(), "palworld_steam", 7, "", "").has_value());

  // Other sources keep their own watermark; the authorization check reads it.
  serve(kAuthPath, projection("palworld_steam", 6));
  // The projection says revision 6 while the mark is 7. Here that is ErrProtocol, not the
  // ErrRevisionRegression that RefreshSource gives.
  auto [p, err] = client_->FetchAuthorization(Background(), "rel-1");
  EXPECT_TRUE(Is(err, ErrProtocol)) << err.Message();
}

TEST_F(RefreshClientTest, VerificationAndIdentityFailures) {
  serve(kToolPath, toolWire());
  // The package served under this identifier is validly signed but names kDigest, so only the
  // comparison of identities can refuse it.
  const std::string other = std::string(64, 'c');
  serve("/game-host/v1/distribution/v2/tools/" + other, toolWire());
  auto mismatch = client_->RefreshToolPackage(Background(), other, "", "");
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_TRUE(Is(mismatch.error(), ErrProtocol)) << mismatch.error().Message();

  // A verification failure keeps only the text of why.
  serve(kToolPath, steamcmdPackage().with("size_bytes", "0").wire(*key_, kToolTag));
  auto invalid = client_->RefreshToolPackage(Background(), kDigest, "", "");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_TRUE(Is(invalid.error(), ErrTrustUnavailable));
  // The cause is formatted as text and not wrapped, so ErrInvalid can no longer be matched, though
  // its message is still there.
  EXPECT_FALSE(Is(invalid.error(), ErrInvalid));
  EXPECT_NE(invalid.error().Message().find("package size is out of range"), std::string::npos);

  // Without a keyring nothing verifies.
  auto bare = NewRefreshClient(server_->URL(""), http_, &clock_);
  // Puts a valid package back, so that the absent keyring is the only reason left for the failure.
  serve(kToolPath, toolWire());
  EXPECT_TRUE(Is((*bare)->RefreshToolPackage(Background(), kDigest, "", "").error(), ErrTrustUnavailable));
  EXPECT_EQ((*bare)->InstallTrustMaterial(nullptr), ErrTrustUnavailable);

  // Each row leaves out one of the three required arguments. The constructor function fails before
  // any connection, so the address is never contacted.
  for (auto [base, client, clock] : {std::tuple<std::string, bool, bool>{"", true, true}, {"https://x", false, true},
                                     {"https://x", true, false}}) {
    auto r = NewRefreshClient(base, client ? http_ : std::nullopt, clock ? &clock_ : nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "distribution refresh client requires base, http client and clock");
  }
}

TEST_F(RefreshClientTest, StatusesAndTransportFailures) {
  // A null shape becomes an empty std::function in serve, which then skips the call.
  struct Case {
    const char* name;
    int status;
    void (*shape)(const test::HttpRequest&, test::HttpResponse&) = nullptr;
    Error want;
  };
  // The body is a valid signed package in each row, so the status or the shaping alone causes the
  // error. Nothing is served at "/x": following the redirect would end in a 404 and
  // ErrObjectNotFound, so ErrProtocol shows that the 302 itself was judged. The row cut after 10
  // bytes fails while the body is being read.
  const Case cases[] = {
      {"404", 404, {}, ErrObjectNotFound},
      {"503", 503, {}, ErrTrustUnavailable},
      {"500", 500, {}, ErrProtocol},
      {"a redirect", 302, [](const test::HttpRequest&, test::HttpResponse& r) { r.SetHeader("Location", "/x"); },
       ErrProtocol},
      {"a body cut short", 200, [](const test::HttpRequest&, test::HttpResponse& r) { r.truncate_after = 10; },
       ErrProtocol},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    serve(kToolPath, toolWire(), k.status, k.shape);
    auto r = client_->RefreshToolPackage(Background(), kDigest, "", "");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), k.want)) << r.error().Message();
  }
  // No handler exists for this identifier, and the server answers such paths with 404.
  auto none = client_->RefreshToolPackage(Background(), std::string(64, 'd'), "", "");
  EXPECT_EQ(none.error(), ErrObjectNotFound);

  // Stopped last, since nothing can be served afterwards. The failure now comes before any
  // response body, which makes it ErrTrustUnavailable and not ErrProtocol.
  server_->Stop();
  auto down = client_->RefreshToolPackage(Background(), kDigest, "", "");
  ASSERT_FALSE(down.has_value());
  EXPECT_TRUE(Is(down.error(), ErrTrustUnavailable)) << down.error().Message();
}

TEST_F(RefreshClientTest, BodyBudgetIsFourMiB) {
  // Builds valid JSON of exactly size bytes: the closing brace is dropped, a "pad" field is
  // opened, and the filler is size minus the head minus the two bytes that close the string and
  // the object. Size must therefore be larger than the head plus two.
  auto padded = [](std::size_t size) {
    std::string head = projection("src", 1);
    head.pop_back();
    head += R"(,"pad":")";
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  // Exactly 4194304 bytes must still be accepted; the loop below goes one byte further.
  serve(kAuthPath, padded(maxRefreshBodyBytes));
  auto [exact, err] = client_->FetchAuthorization(Background(), "rel-1");
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(exact.SourceID, "src");

  // A chunked response declares no length in advance, so the limit can only be noticed while
  // reading. Both forms must end in the same error text.
  for (bool chunked : {false, true}) {
    serve(kAuthPath, padded(maxRefreshBodyBytes + 1), 200,
          [=](const test::HttpRequest&, test::HttpResponse& r) { r.chunked = chunked; });
    auto [over, over_err] = client_->FetchAuthorization(Background(), "rel-1");
    EXPECT_TRUE(Is(over_err, ErrProtocol)) << over_err.Message();
    EXPECT_NE(over_err.Message().find("response exceeds the size budget"), std::string::npos) << over_err.Message();
  }
}

TEST_F(RefreshClientTest, AuthorizationProjection) {
  // This client has accepted no policy of the source, so its mark is 0 and revision 0 is not below
  // it.
  serve(kAuthPath, projection("never_refreshed", 0));
  auto [allowed, err] = client_->FetchAuthorization(Background(), "rel-1");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(allowed.Allowed());
  EXPECT_EQ(allowed.CatalogRevision, 9);
  EXPECT_FALSE(server_->Requests().back().HasHeader("If-None-Match"));

  // Only the signing key differs from an allowed projection, so the denial rests on that one
  // field.
  serve(kAuthPath, projection("src", 3, false));
  auto [denied, denied_err] = client_->FetchAuthorization(Background(), "rel-1");
  // Compared with the sentinel itself, and the statuses checked next show that the projection is
  // filled in despite the error.
  EXPECT_EQ(denied_err, ErrAuthorizationDenied);
  EXPECT_EQ(denied.SourceStatus, "ACTIVE");
  EXPECT_EQ(denied.ReleaseStatus, "READY");
  EXPECT_FALSE(denied.SigningKeyTrusted);

  struct Case {
    const char* name;
    std::string body;
    void (*shape)(const test::HttpRequest&, test::HttpResponse&) = nullptr;
  };
  // The first row would be allowed without its header, so the ETag alone makes it fail. The last
  // gives the revision as a string where a number is required, which lenient decoding does not
  // accept.
  const Case cases[] = {
      {"an ETag", projection("src", 3),
       [](const test::HttpRequest&, test::HttpResponse& r) { r.SetHeader("ETag", "\"a\""); }},
      {"an empty body", "", {}},
      {"not JSON", "<html>", {}},
      {"a revision of the wrong kind", R"({"current_revision":"3"})", {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    serve(kAuthPath, k.body, 200, k.shape);
    auto [p, e] = client_->FetchAuthorization(Background(), "rel-1");
    EXPECT_TRUE(Is(e, ErrProtocol)) << e.Message();
  }
}

TEST_F(RefreshClientTest, BootstrapBinding) {
  const std::string path = kBindingPath + std::string(kOperation);
  const std::string wire = binding().wire(*key_, kBindingTag);
  serve(path, wire);
  auto b = client_->RefreshSteamBootstrapBinding(Background(), kOperation);
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_EQ(b->Body, wire);
  EXPECT_EQ(b->Record.SelectedPackageID, std::string(64, 'b'));

  // Differs from kOperation only in its last digit. The binding served there still names
  // kOperation, so its signature verifies and the identity check refuses it.
  const std::string other = "0190f5a2-4c1d-7b3e-8a9f-000000000009";
  serve(kBindingPath + other, wire);
  EXPECT_EQ(client_->RefreshSteamBootstrapBinding(Background(), other).error(), ErrProtocol);

  // Verification failures come back as they are.
  serve(path, binding().with("schema_version", "2").wire(*key_, kBindingTag));
  EXPECT_EQ(client_->RefreshSteamBootstrapBinding(Background(), kOperation).error(), ErrInvalid);
  // Properly signed, but its selection time lies ten minutes ahead of the client's clock.
  serve(path, binding().with("selected_at", stamp(clock_.Now() + 10min)).wire(*key_, kBindingTag));
  EXPECT_EQ(client_->RefreshSteamBootstrapBinding(Background(), kOperation).error(), ErrUntrusted);
  // The 304 becomes an empty body, which verification reports as ErrInvalid; no protocol error is
  // raised for the status.
  serve(path, "", 304);
  EXPECT_EQ(client_->RefreshSteamBootstrapBinding(Background(), kOperation).error(), ErrInvalid);
}

TEST_F(RefreshClientTest, IdentifiersStayOneEscapedPathSegment) {
  // A separator or a query character is escaped, so the request stays on its
  // own object: the server sees one segment and answers 404.
  std::size_t before = server_->Requests().size();
  // The two leading dots stay, as dots are unreserved and the whole identifier is not "..". The
  // slashes become %2F, '?' becomes %3F and '#' becomes %23.
  Result<Refreshed<GameReleaseV1>> escaped = client_->RefreshRelease(Background(), "../tools/x?y#z", "", "");
  ASSERT_FALSE(escaped);
  ASSERT_EQ(server_->Requests().size(), before + 1);
  EXPECT_EQ(server_->Requests().back().target, "/game-host/v1/distribution/v2/releases/..%2Ftools%2Fx%3Fy%23z");
  // Identifiers no segment can hold are refused before any request.
  for (std::string bad : {std::string(), std::string(".."), std::string("."), std::string("a\nb"),
                          std::string(257, 'a')}) {
    // Two methods are tried because one goes through the verified path and the other does not;
    // both must escape the identifier first. The 257-byte value is one over the limit.
    EXPECT_TRUE(Is(client_->RefreshToolPackage(Background(), bad, "", "").error(), ErrProtocol)) << bad;
    EXPECT_TRUE(Is(client_->FetchAuthorization(Background(), bad).second, ErrProtocol)) << bad;
  }
  // Still only the one escaped request from above, so none of the refused identifiers reached the
  // server.
  EXPECT_EQ(server_->Requests().size(), before + 1);
}

}  // namespace
}  // namespace qb::gamehost::distribution
