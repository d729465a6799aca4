/*
 * Tests descriptor checks, signature verification, the disk cache and the HTTPS fetch against
 * documents assembled as text. The fixture builds canonical JSON by hand and signs it with a real
 * key, so the expected bytes do not come from the encoder under test. Most tests start from one
 * good document and change a single detail, then look for the exact refusal. The client tests
 * reuse the same documents and serve them from a local HTTPS server.
 */
#include "gamehost/adapter/source_descriptor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/crypto/sha256.h"
#include "base/encoding/base64.h"
#include "base/encoding/hex.h"
#include "base/time/format.h"
#include "support/ed25519_cli.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace qb::gamehost::adapter {
namespace {

// Binary mode keeps the bytes as stored, so the cache tests compare files exactly.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Takes the result without a check, so it is meant for literals known to parse.
Time at(std::string_view text) { return *ParseRFC3339(text); }

class MapKeyring final : public DistributionKeyring {
 public:
  // std::less<> allows a lookup by string_view without building a std::string.
  std::map<std::string, crypto::Ed25519PublicKey, std::less<>> keys;
  std::optional<crypto::Ed25519PublicKey> LookupDistributionKey(std::string_view id) const override {
    auto it = keys.find(id);
    if (it == keys.end()) return std::nullopt;
    return it->second;
  }
};

// Descriptors written out by hand in their canonical form (members in byte
// order, keys sorted by reference) and signed with openssl over the domain
// tag, a zero byte and the document without its signature.
class DescriptorTest : public ::testing::Test {
 protected:
  // One signer serves a whole suite. SourceClientTest inherits these functions, so googletest runs
  // them again for that suite, which gets its own signer.
  static void SetUpTestSuite() { signer_ = new test::CliEd25519Key(); }
  static void TearDownTestSuite() { delete signer_; }
  void SetUp() override {
    // The entry is named dist-1 because body() writes that ID as signing_key_id; under another
    // name the lookup would find nothing and good documents would be refused. operator[] creates
    // the entry that the copy then fills.
    std::copy(signer_->PublicKey().begin(), signer_->PublicKey().end(), keyring_.keys["dist-1"].begin());
  }

  // The defaults describe a document that passes every check, so a test names only the field it
  // changes, as in sign({.revision = 0}). The endpoints are raw JSON text, which lets a test write
  // an empty or malformed list.
  struct Doc {
    std::string sourceID = "valheim_official";
    std::string endpoints = R"(["https://mirror.example.net:8443/base","https://b.example.net"])";
    std::int64_t revision = 5;
    std::string signedAt = "2026-11-02T08:00:00Z";
    std::string from = "2026-01-01T00:00:00Z";
    std::string until = "2027-01-01T00:00:00Z";
  };

  // A key of 32 equal bytes, easy to rebuild in an assertion: fill 1 is the key of "a", fill 2
  // that of "b". It only needs the right length, as no test verifies a signature with it.
  static std::string pubKey(char fill) { return encoding::StdEncoding.Encode(encoding::Bytes(32, fill)); }

  // The member order is byte order and must stay so: public_key_ed25519 comes before
  // publisher_key_reference because c sorts before s.
  static std::string keyOf(const Doc& d, std::string_view ref, char fill, std::string_view status) {
    return R"({"active_from":")" + d.from + R"(","active_until":")" + d.until + R"(","public_key_ed25519":")" +
           pubKey(fill) + R"(","publisher_key_reference":")" + std::string(ref) + R"(","status":")" +
           std::string(status) + R"("})";
  }
  // The document, keys "a" (ACTIVE) and "b" (RETIRED) in that order unless
  // reversed, with the signature in its place in byte order when given.
  static std::string body(const Doc& d, bool reversed = false, std::string_view signature = "") {
    const std::string a = keyOf(d, "a", 1, "ACTIVE"), b = keyOf(d, "b", 2, "RETIRED");
    std::string signatureMember;
    if (!signature.empty()) signatureMember = R"(,"signature":")" + std::string(signature) + "\"";
    // The signature stands between revision and signed_at: after the shared "sign", the letters a,
    // e and i order signature, signed_at and signing_key_id. Any other place would make the text
    // non-canonical and break the exact comparisons.
    return R"({"channel_type":"HTTPS_FIXED_MIRROR","endpoints":)" + d.endpoints + R"(,"publisher_keys":[)" +
           (reversed ? b + "," + a : a + "," + b) + R"(],"revision":)" + std::to_string(d.revision) +
           signatureMember + R"(,"signed_at":")" + d.signedAt + R"(","signing_key_id":"dist-1","source_id":")" +
           d.sourceID + R"("})";
  }
  // Signed over the canonical body.
  static std::string sign(const Doc& d, bool reversed = false) {
    // The tag is written out again here instead of being shared with the code under test, so a
    // change to it there makes verification fail.
    std::string input = "quillbrook/game-distribution-source/v1";
    input.push_back('\0');
    // Leaves out reversed and the signature on purpose: the signed text has the keys in sorted
    // order whatever order the returned document uses. One signature is therefore valid for both
    // orders.
    input += body(d);
    std::vector<std::uint8_t> sig = signer_->Sign(encoding::AsBytes(input));
    return body(d, reversed, encoding::StdEncoding.Encode(sig));
  }

  // Static because sign() is static and the key outlives the single fixture objects.
  static inline test::CliEd25519Key* signer_ = nullptr;
  MapKeyring keyring_;
  // Equal to the default signedAt, so a default document is signed exactly at the verifier's time.
  const Time now_ = at("2026-11-02T08:00:00Z");
};

TEST_F(DescriptorTest, CanonicalFormOrdersKeysAndTheSignatureCoversIt) {
  const std::string wire = sign({});
  // The same document with the keys listed b then a, spaced out.
  std::string reordered = sign({}, true);
  // Inserted just after the opening brace, where JSON allows blanks, so only the layout changes.
  reordered.insert(1, " \n");
  auto c = CanonicalSourceDescriptor(reordered);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Document, wire);
  // The tag has 38 characters and the zero byte is the 39th, so the JSON body begins at offset 39.
  EXPECT_EQ(c->SigningInput.substr(0, 39), std::string("quillbrook/game-distribution-source/v1") + '\0');
  EXPECT_EQ(c->SigningInput.substr(39), body({}));
  EXPECT_EQ(c->Descriptor.PublisherKeys[0].PublisherKeyReference, "b") << "the document's own order stays";
  auto verified = VerifySourceDescriptor(reordered, &keyring_, now_);
  ASSERT_TRUE(verified) << verified.error().Message();
  EXPECT_EQ(verified->Endpoints[0], "https://mirror.example.net:8443/base");
}

TEST_F(DescriptorTest, FormRefusals) {
  // Returns the error text, or "accepted" on success, so one table can hold both outcomes. It also
  // checks that each refusal wraps ErrSourceDescriptorInvalid.
  auto reason = [](const std::string& wire) {
    auto c = CanonicalSourceDescriptor(wire);
    if (c) return std::string("accepted");
    EXPECT_TRUE(Is(c.error(), ErrSourceDescriptorInvalid)) << c.error().Message();
    return c.error().Message();
  };
  auto withEndpoints = [&](std::string e) {
    Doc d;
    d.endpoints = std::move(e);
    return sign(d);
  };
  const std::string good = sign({});
  std::string extra = good;
  extra.insert(1, R"("extra":1,)");
  // Maps each document to a part of the expected message. The two accepted rows mark the edges of
  // neighbouring rules: paths that differ only in letter case are not duplicates, and a window may
  // start and end at the same instant.
  const std::map<std::string, std::string> cases = {
      {extra, "payload is not closed JSON"},
      {good + " {}", "payload is not closed JSON"},
      {sign({.sourceID = "valheim_Community"}), "source identity or channel type is invalid"},
      {sign({.revision = 0}), "descriptor header is invalid"},
      {withEndpoints(R"(["https://Mirror.example.net"])"), "endpoint URL is not a fixed HTTPS origin"},
      {withEndpoints(R"(["https://mirror.example.net/base/"])"), "endpoint URL is not a fixed HTTPS origin"},
      {withEndpoints(R"(["https://mirror.example.net/a/../b"])"), "endpoint URL is not a fixed HTTPS origin"},
      {withEndpoints(R"(["http://mirror.example.net"])"), "endpoint URL is not a fixed HTTPS origin"},
      {withEndpoints(R"(["https://user@mirror.example.net"])"), "endpoint URL is not a fixed HTTPS origin"},
      {withEndpoints(R"([])"), "endpoint count is invalid"},
      {withEndpoints(R"(["https://a.example.net","https://a.example.net"])"), "endpoints are duplicated"},
      {withEndpoints(R"(["https://a.example.net/Base","https://a.example.net/base"])"), "accepted"},
      {sign({.from = "2026-06-01T00:00:00Z", .until = "2026-05-01T00:00:00Z"}), "publisher key window is invalid"},
      {sign({.from = "2026-06-01T00:00:00Z", .until = "2026-06-01T00:00:00Z"}), "accepted"},
  };
  // Searches within the message, because the detail follows the text of the wrapped sentinel.
  for (const auto& [wire, want] : cases) EXPECT_NE(reason(wire).find(want), std::string::npos) << wire;
}

TEST_F(DescriptorTest, TrustAndPublisherKeys) {
  // Signed at most five minutes after the verifier's clock.
  EXPECT_TRUE(VerifySourceDescriptor(sign({.signedAt = "2026-11-02T08:05:00Z"}), &keyring_, now_));
  auto ahead = VerifySourceDescriptor(sign({.signedAt = "2026-11-02T08:05:01Z"}), &keyring_, now_);
  ASSERT_FALSE(ahead);
  EXPECT_TRUE(Is(ahead.error(), ErrSourceDescriptorUntrusted));
  std::string forged = sign({});
  // The replaced text is 12 characters long and so is the new one. The result is still a
  // well-formed descriptor, so only the signature check can refuse it.
  forged.replace(forged.find(R"("revision":5)"), 12, R"("revision":6)");
  EXPECT_TRUE(Is(VerifySourceDescriptor(forged, &keyring_, now_).error(), ErrSourceDescriptorUntrusted));
  EXPECT_TRUE(Is(VerifySourceDescriptor(sign({}), nullptr, now_).error(), ErrSourceDescriptorUntrusted));
  MapKeyring empty;
  EXPECT_TRUE(Is(VerifySourceDescriptor(sign({}), &empty, now_).error(), ErrSourceDescriptorUntrusted));

  SourceDescriptor d = *VerifySourceDescriptor(sign({}), &keyring_, now_);
  // Asks at exactly active_from, which is inside the window; the check at active_until further
  // down shows that the end is outside it.
  auto key = d.ActivePublisherKey("a", at("2026-01-01T00:00:00Z"));
  ASSERT_TRUE(key) << key.error().Message();
  crypto::Ed25519PublicKey ones;
  ones.fill(1);
  EXPECT_EQ(*key, ones);
  EXPECT_TRUE(Is(d.ActivePublisherKey("a", at("2027-01-01T00:00:00Z")).error(), ErrSourceDescriptorUntrusted));
  EXPECT_TRUE(Is(d.ActivePublisherKey("b", now_).error(), ErrSourceDescriptorUntrusted)) << "retired";
  // "c" is a well-formed reference that the document does not list, hence untrusted; "1a" fails
  // the identifier pattern, hence invalid.
  EXPECT_TRUE(Is(d.ActivePublisherKey("c", now_).error(), ErrSourceDescriptorUntrusted));
  EXPECT_TRUE(Is(d.ActivePublisherKey("1a", now_).error(), ErrSourceDescriptorInvalid));
  EXPECT_TRUE(Is(d.ActivePublisherKey("a", Time{}).error(), ErrSourceDescriptorInvalid));
}

TEST_F(DescriptorTest, CacheMovesOnlyForward) {
  test::TempDir dir;
  auto cache = NewSourceDescriptorCache(dir.File("distribution-sources"));
  ASSERT_TRUE(cache) << cache.error().Message();
  const std::string path = dir.File("distribution-sources/valheim_official.json");
  auto absent = (*cache)->Load("valheim_official");
  ASSERT_TRUE(absent);
  // The call succeeded but holds an empty optional: an absent entry is not an error.
  EXPECT_FALSE(*absent);

  const std::string five = sign({});
  // Store returns an Error, which is false when nothing went wrong, so ASSERT_FALSE demands
  // success.
  ASSERT_FALSE((*cache)->Store("valheim_official", five));
  EXPECT_EQ(readAll(path), five);
  EXPECT_FALSE((*cache)->Store("valheim_official", five)) << "the identical document again";
  // Still revision 5 but with another signing time, so the text differs and the shortcut for
  // identical documents does not apply.
  const std::string fiveAgain = sign({.signedAt = "2026-11-02T08:01:00Z"});
  const std::string six = sign({.revision = 6});
  EXPECT_EQ((*cache)->Store("valheim_official", fiveAgain).Message(),
            "cached distribution source descriptor cannot roll back");
  ASSERT_FALSE((*cache)->Store("valheim_official", six));
  EXPECT_EQ((*cache)->Store("valheim_official", five).Message(),
            "cached distribution source descriptor cannot roll back");
  EXPECT_EQ(readAll(path), six);
  // The first star opens the Result, the second the optional inside it.
  EXPECT_EQ(**(*cache)->Load("valheim_official"), six);

  // A damaged entry counts as absent and is replaced by the next store.
  std::ofstream(path, std::ios::trunc) << six.substr(0, 40);
  EXPECT_FALSE(*(*cache)->Load("valheim_official"));
  // Revision 5 may be stored again after 6 because the cut-off file no longer parses and so offers
  // no revision to compare.
  ASSERT_FALSE((*cache)->Store("valheim_official", five));
  EXPECT_EQ(readAll(path), five);
  EXPECT_EQ((*cache)->Load("../etc").error().Message(), "cached distribution source ID is invalid");
}

// Adds a local HTTPS server and its test authority to the signing helpers. ca_ must stay declared
// before server_, since members are built in declaration order and the server takes its
// certificate from ca_.
class SourceClientTest : public DescriptorTest {
 protected:
  SourceClientTest() : server_(ca_.IssueServer()) {}
  void Serve(std::string body, std::function<void(test::HttpResponse&)> alter = {}) {
    server_.Handle("/game-host/v1/distribution/sources/valheim_official",
                   [body, alter](const test::HttpRequest& req, test::HttpResponse& res) {
                     EXPECT_EQ(req.Header("Accept"), "application/json");
                     res.body = body;
                     res.SetHeader("Content-Type", "application/json");
                     res.SetHeader("ETag", "\"" + encoding::HexEncode(crypto::Sha256Sum(body)) + "\"");
                     // Runs last, so a case can override the good headers set above. The ETag is
                     // computed from the served body, so it matches unless a case replaces it.
                     if (alter) alter(res);
                   });
  }
  Result<std::pair<std::string, SourceDescriptor>> Fetch(std::string_view id = "valheim_official") {
    http::Options o;
    // The client accepts the test server only because the test authority is set as its root.
    o.root_ca_pem = ca_.cert_pem();
    auto client = NewDistributionSourceClient(
        "wss://127.0.0.1:" + std::to_string(server_.port()) + "/game-host-control/v1/connect", *http::Client::New(o));
    EXPECT_TRUE(client) << client.error().Message();
    return client->FetchSourceDescriptor(Background(), id);
  }
  test::TestCA ca_;
  test::HttpsServer server_;
};

TEST_F(SourceClientTest, FetchesTheCanonicalDocumentAndChecksTheExchange) {
  const std::string wire = sign({});
  Serve(wire);
  auto got = Fetch();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->first, wire);
  EXPECT_EQ(got->second.Revision, 5);

  struct Case {
    std::string body;
    // A plain function pointer is enough, as the lambdas capture nothing. A null pointer makes an
    // empty std::function, so Serve skips the alteration.
    void (*alter)(test::HttpResponse&) = nullptr;
    std::string want;
  };
  std::string spaced = wire;
  spaced.insert(1, " ");
  // Each row spoils one property of an otherwise good exchange, so the message shows which check
  // stopped it. The chunked row is refused for having no declared length. The other_source row is
  // correctly signed and tagged, and fails only because its ID differs from the requested one.
  const std::vector<Case> cases = {
      {wire, [](test::HttpResponse& r) { r.status = 302; r.SetHeader("Location", "/x"); },
       "distribution source route answered 302"},
      {wire, [](test::HttpResponse& r) { r.SetHeader("Content-Range", "bytes 0-1/2"); },
       "distribution source response metadata is invalid"},
      {wire, [](test::HttpResponse& r) { r.chunked = true; }, "distribution source response length is invalid"},
      {wire, [](test::HttpResponse& r) { r.SetHeader("Content-Type", "text/json"); },
       "distribution source media type is invalid"},
      {wire, [](test::HttpResponse& r) { r.SetHeader("ETag", "\"" + std::string(64, '0') + "\""); },
       "distribution source ETag does not match the canonical digest"},
      {spaced, {}, "distribution source payload is not canonical JSON"},
      {sign({.sourceID = "other_source"}), {}, "distribution source identity does not match the route"},
  };
  for (const Case& c : cases) {
    Serve(c.body, c.alter);
    auto refused = Fetch();
    ASSERT_FALSE(refused) << c.want;
    EXPECT_EQ(refused.error().Message(), c.want);
  }
  // The count taken before the bad ID must not change, which proves that the ID is refused without
  // contacting the server.
  const std::size_t sent = server_.RequestCount();
  EXPECT_EQ(Fetch("a/b").error().Message(), "invalid official source ID for descriptor fetch");
  EXPECT_EQ(server_.RequestCount(), sent);
}

}  // namespace
}  // namespace qb::gamehost::adapter
