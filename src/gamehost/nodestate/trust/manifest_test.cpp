/*
 * Runs the Verifier on a store backed by a real journal, and the ManifestClient against a loopback
 * HTTPS server. Documents are built as Doc values, changed in one respect per case and signed when
 * turned into wire bytes, so a refusal can be traced to that one change. Refusals are judged by
 * the error value, and where state matters the stored state is read back from the journal, not
 * from the Verifier. The client's fixture builds on the Verifier's and shares its keys and store.
 */
#include "gamehost/nodestate/trust/manifest.h"

#include <gtest/gtest.h>

#include "base/crypto/x509.h"
#include "base/encoding/base64.h"
#include "base/time/format.h"
#include "gamehost/nodestate/node/trust_store.h"
#include "gamehost/nodestate/trust/trust_test_util.h"
#include "support/ed25519_cli.h"
#include "support/gamehost/journal_fixture.h"
#include "support/https_server.h"
#include "support/test_ca.h"

namespace qb::gamehost::trust {
namespace {

using namespace std::chrono_literals;
using gamehost::fixtures::T0;
using testdocs::Doc;
using testdocs::b64;
using testdocs::keyText;
using testdocs::testConfig;

class ManifestTest : public gamehost::fixtures::JournalFixture {
 protected:
  // googletest calls this for each suite, so it runs again for ManifestClientTest, which inherits
  // it. Suites run one after another, and TearDownTestSuite frees the first set before the second
  // is made.
  static void SetUpTestSuite() {
    root_ = new test::CliEd25519Key();
    // Signs well-formed manifests but appears in no configuration, which makes it the signer for
    // the cases of a signature by no root.
    stranger_ = new test::CliEd25519Key();
    ca_ = new test::TestCA("Host CA One");
    tls_ = new test::TestCA("Loopback TLS");
  }
  static void TearDownTestSuite() {
    delete root_;
    delete stranger_;
    delete ca_;
    delete tls_;
  }

  void SetUp() override {
    // Has to come first: the store below is built on the journal that the base fixture sets up.
    JournalFixture::SetUp();
    store_ = std::make_shared<JournalTrustStore>(journal());
    // root_ is listed second and nothing here is signed by root-a, so each accepted manifest shows
    // that verification goes on past a root that does not match.
    const PublicConfig c = testConfig({{"root-a", keyText(1)}, {"root-b", b64(root_->PublicKey())}},
                                      {{"ca-1", b64(encoding::ToBytes(ca_->cert_der()))}});
    auto v = NewVerifier(Background(), *json::Marshal(c), store_, T0());
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    verifier_ = *v;
  }

  // Returns a value, so it cannot use ASSERT, which needs a void function. A failed read is
  // recorded and an empty State handed back, on which the caller's own checks then fail.
  State stored() {
    auto s = TrustState(journal(), Background());
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return s ? *s : State{};
  }

  // Returns the error itself, which is true when there is one: ASSERT_FALSE(accept(d)) therefore
  // means that d was accepted. The purpose stands for both the path and the use.
  Error accept(const Doc& d, std::string_view purpose = "adapter", Time now = T0() + 1h) {
    return verifier_.AcceptManifest(Background(), d.wire(*root_), purpose, purpose, now);
  }

  // Lists key-b before key-a so that sorting shows. key-b keeps the defaults of Doc, active from
  // T0 until 720 hours later, and key-a has the same window but is retired.
  static Doc adapterDoc() {
    Doc d;
    d.keys = {{"key-b", keyText(0xb0)}, {"key-a", keyText(0xa0), T0(), T0() + 720h, "RETIRED"}};
    return d;
  }

  static test::CliEd25519Key* root_;
  static test::CliEd25519Key* stranger_;
  static test::TestCA* ca_;
  static test::TestCA* tls_;
  // Kept beside the Verifier so that a test can open a second one with another configuration on
  // the same state.
  std::shared_ptr<AtomicStore> store_;
  Verifier verifier_;
};

test::CliEd25519Key* ManifestTest::root_ = nullptr;
test::CliEd25519Key* ManifestTest::stranger_ = nullptr;
test::TestCA* ManifestTest::ca_ = nullptr;
test::TestCA* ManifestTest::tls_ = nullptr;

TEST_F(ManifestTest, CanonicalFormSortsKeysAndDropsTheSignature) {
  const Doc d = adapterDoc();
  auto c = CanonicalManifest(d.wire(*root_));
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  // The wire has key-b first, so finding key-a in front shows that the keys were sorted.
  EXPECT_EQ(c->Manifest.Keys.front().KeyID, "key-a");
  EXPECT_EQ(c->Canonical.find("root_signature"), std::string::npos);
  EXPECT_TRUE(c->SigningInput.starts_with(std::string("quillbrook/game-host-trust-manifest/v1") + '\0'));
  // The root's signature checks out under openssl over what we rebuild.
  auto sig = encoding::StdEncoding.Decode(c->Manifest.RootSignature);
  ASSERT_TRUE(sig.has_value());
  EXPECT_TRUE(test::CliEd25519Verify(root_->PublicKey(), encoding::AsBytes(c->SigningInput), *sig));

  struct Case {
    const char* name;
    std::string wire;
  };
  Doc dup = d;
  dup.keys.push_back(dup.keys[0]);
  // Gives the repeated id a public key of its own, so the id is the one thing that occurs twice.
  dup.keys.back().key = keyText(0xc0);
  Doc empty_window = d;
  // The end is exclusive, so a window that ends where it starts holds no instant.
  empty_window.keys[0].until = empty_window.keys[0].from;
  Doc bad_status = d;
  bad_status.keys[0].status = "active";
  Doc bad_purpose = d;
  // Differs from the known purpose "mod_source" by a hyphen alone.
  bad_purpose.purpose = "mod-source";
  Doc zero_revision = d;
  zero_revision.revision = 0;
  Doc no_keys = d;
  no_keys.keys.clear();
  Doc short_key = d;
  // Proper base64 of one byte too few, so it is the length that is refused and not the encoding.
  short_key.keys[0].key = b64(encoding::Bytes(31, 1));
  std::string with_null = d.wire(*root_);
  // Goes in just before the closing brace, which keeps the document valid JSON. The value is null
  // to show that an unknown member is refused for its name, even when it carries nothing.
  with_null.insert(with_null.size() - 1, R"(, "extra": null)");
  const Case cases[] = {
      {"a repeated key id", dup.wire(*root_)},
      {"an empty window", empty_window.wire(*root_)},
      {"a status in lower case", bad_status.wire(*root_)},
      {"an unknown purpose", bad_purpose.wire(*root_)},
      {"revision 0", zero_revision.wire(*root_)},
      {"no keys", no_keys.wire(*root_)},
      {"a 31-byte key", short_key.wire(*root_)},
      {"an extra member", with_null},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // CanonicalManifest does not verify signatures, so ErrInvalid here comes from the form of the
    // document.
    auto r = CanonicalManifest(k.wire);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrInvalid)) << r.error().Message();
  }
}

// Accepts one manifest and asks for its keys at the edges of their windows. An argument that is
// malformed gives ErrInvalid; a well-formed one that leads to no usable key gives ErrUntrusted.
TEST_F(ManifestTest, AcceptedManifestYieldsOnlyActiveKeysInsideTheirWindow) {
  const Doc d = adapterDoc();
  ASSERT_FALSE(accept(d));
  const State s = stored();
  ASSERT_TRUE(s.Manifests->contains("adapter"));
  EXPECT_EQ(s.Manifests->at("adapter").Revision, 1);
  EXPECT_EQ(s.KeyBindings->at("adapter/key-a"), keyText(0xa0));  // bound though retired
  EXPECT_EQ(s.KeyPurposes->at(keyText(0xb0)), "adapter");

  // A lookup is a read: the stored row keeps its bytes and its time.
  const auto row = Scalar<encoding::Bytes>("SELECT state_json FROM public_trust_state");
  const auto row_at = Scalar<std::int64_t>("SELECT updated_at FROM public_trust_state");
  // Moves the clock on so that a write made by the lookup would show as a later updated_at.
  clock_.Advance(1s);
  auto key = verifier_.LookupKey(Background(), "adapter", "key-b", T0());  // exactly active_from
  ASSERT_TRUE(key.has_value()) << key.error().Message();
  EXPECT_EQ(b64(*key), keyText(0xb0));
  EXPECT_EQ(Scalar<encoding::Bytes>("SELECT state_json FROM public_trust_state"), row);
  EXPECT_EQ(Scalar<std::int64_t>("SELECT updated_at FROM public_trust_state"), row_at);

  struct Case {
    const char* name;
    std::string purpose, id;
    Time now;
    Error want;
  };
  // key-b is active from T0 until T0 + 720h: one second before the start and the end itself both
  // fail, while the start itself passed above. key-a is asked for inside its window, so its status
  // decides.
  const Case cases[] = {
      {"at active_until", "adapter", "key-b", T0() + 720h, ErrUntrusted},
      {"before active_from", "adapter", "key-b", T0() - 1s, ErrUntrusted},
      {"a retired key inside its window", "adapter", "key-a", T0() + 1h, ErrUntrusted},
      {"an unknown key", "adapter", "key-z", T0() + 1h, ErrUntrusted},
      {"a purpose never fetched", "distribution", "key-b", T0() + 1h, ErrUntrusted},
      {"an unknown purpose", "other", "key-b", T0() + 1h, ErrInvalid},
      {"a key id that is no stable identifier", "adapter", "key/b", T0() + 1h, ErrInvalid},
      {"no time", "adapter", "key-b", Time{}, ErrUntrusted},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = verifier_.LookupKey(Background(), k.purpose, k.id, k.now);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), k.want)) << r.error().Message();
  }

  // Re-accepting the same manifest changes nothing but the stored wire.
  ASSERT_FALSE(accept(d, "adapter", T0() + 2h));
  EXPECT_EQ(*stored().KeyBindings, *s.KeyBindings);
  // The time of acceptance is no part of the digest, so accepting an hour later leaves it the
  // same.
  EXPECT_EQ(stored().Manifests->at("adapter").Digest, s.Manifests->at("adapter").Digest);
}

TEST_F(ManifestTest, StoredManifestThatNoLongerMatchesItsWatermarkIsRollback) {
  ASSERT_FALSE(accept(adapterDoc()));
  ASSERT_FALSE(Update(journal(), Background(), [](State& s) -> Error {
    // Raises the watermark's revision to 2 while the stored wire still says 1. Digest and
    // signature still fit, so the comparison of revisions is what has to refuse.
    s.Manifests->at("adapter").Revision = 2;
    return {};
  }));
  auto r = verifier_.LookupKey(Background(), "adapter", "key-b", T0() + 1h);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrRollback)) << r.error().Message();
}

// Starts from revision 2 to leave room for a lower one. Most cases then use revision 3, which is
// new enough to get past the watermark, so that the check under test decides.
TEST_F(ManifestTest, RefusedManifestsLeaveTheStateUnchanged) {
  Doc v2 = adapterDoc();
  v2.revision = 2;
  ASSERT_FALSE(accept(v2));
  // Another purpose holds a key of its own.
  Doc dist;
  dist.purpose = "distribution";
  dist.keys = {{"dist-1", keyText(0xd0)}};
  ASSERT_FALSE(accept(dist, "distribution"));
  // Taken once, after both manifests were accepted; each case is compared with it as a whole,
  // bindings included.
  const State before = stored();

  struct Case {
    const char* name;
    std::string wire;
    std::string path, consume;
    Time now;
    Error want;
  };
  Doc older = v2;
  older.revision = 1;
  Doc changed = v2;
  // One second more at the same revision: the content is properly signed and differs in its digest
  // alone.
  changed.keys[0].until = changed.keys[0].until + 1s;
  Doc rebound = v2;
  rebound.revision = 3;
  // keys[0] is key-b, bound to keyText(0xb0) when revision 2 was accepted.
  rebound.keys[0].key = keyText(0xb1);
  Doc reused = v2;
  reused.revision = 3;
  // The id key-c is new, so no binding stands in the way; the key itself already serves
  // "distribution" as dist-1.
  reused.keys.push_back({"key-c", keyText(0xd0)});
  Doc root_key = v2;
  root_key.revision = 3;
  // keyText(1) is the key of root-a in the fixture's configuration.
  root_key.keys.push_back({"key-c", keyText(1)});
  Doc ca_key = v2;
  ca_key.revision = 3;
  // Reads the key out of the certificate configured as ca-1, because checkKey compares with the
  // key in that certificate.
  ca_key.keys.push_back({"key-c", [] {
                            auto cert = crypto::Certificate::ParseDER(encoding::ToBytes(ca_->cert_der()));
                            return b64(*cert->Ed25519Public());
                          }()});
  Doc ahead = v2;
  ahead.revision = 3;
  // The cases run at T0 + 1h, so this is six minutes ahead, one more than allowed.
  ahead.signedAt = T0() + 1h + 6min;
  Doc distribution_under_adapter = dist;
  // Above the revision 1 already accepted for "distribution", so it would pass under its own
  // purpose; the path it is fetched under is what does not fit.
  distribution_under_adapter.revision = 2;
  // Acceptable as it stands. The cases that use it spoil an argument of the call and leave the
  // document alone.
  const std::string good3 = [&] {
    Doc d = v2;
    d.revision = 3;
    return d.wire(*root_);
  }();
  std::string forged = good3;
  {
    Doc d = v2;
    d.revision = 3;
    // The same content as good3, signed by the stranger, so the signature is the only difference.
    forged = d.wire(*stranger_);
  }
  const Case cases[] = {
      {"a lower revision", older.wire(*root_), "adapter", "adapter", T0() + 1h, ErrRollback},
      {"the same revision with another window", changed.wire(*root_), "adapter", "adapter", T0() + 1h, ErrRollback},
      {"a key id given another key", rebound.wire(*root_), "adapter", "adapter", T0() + 1h, ErrRollback},
      {"a key of another purpose", reused.wire(*root_), "adapter", "adapter", T0() + 1h, ErrUntrusted},
      {"a manifest root's key", root_key.wire(*root_), "adapter", "adapter", T0() + 1h, ErrUntrusted},
      {"a host CA's key", ca_key.wire(*root_), "adapter", "adapter", T0() + 1h, ErrUntrusted},
      {"signed 6 minutes ahead", ahead.wire(*root_), "adapter", "adapter", T0() + 1h, ErrUntrusted},
      {"signed by no root", forged, "adapter", "adapter", T0() + 1h, ErrUntrusted},
      {"fetched under adapter, purpose distribution", distribution_under_adapter.wire(*root_), "adapter", "adapter",
       T0() + 1h, ErrUntrusted},
      {"consumed for another purpose", good3, "adapter", "distribution", T0() + 1h, ErrUntrusted},
      {"no time", good3, "adapter", "adapter", Time{}, ErrUntrusted},
      {"an empty wire", "", "adapter", "adapter", T0() + 1h, ErrInvalid},
      {"an oversized wire", std::string(65537, ' '), "adapter", "adapter", T0() + 1h, ErrInvalid},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Error err = verifier_.AcceptManifest(Background(), k.wire, k.path, k.consume, k.now);
    EXPECT_TRUE(Is(err, k.want)) << err.Message();
    // Checked in each round, so no case depends on what an earlier one left behind.
    EXPECT_EQ(stored(), before);
  }

  // Four minutes ahead is within the allowed skew.
  Doc soon = v2;
  // Revision 3 is still free, because each case above that used it was refused.
  soon.revision = 3;
  soon.signedAt = T0() + 1h + 4min;
  EXPECT_FALSE(accept(soon));
  // A newer manifest that drops a key leaves its binding in place.
  EXPECT_EQ(stored().KeyBindings->at("adapter/key-a"), keyText(0xa0));
}

// Verifies at lookup time: the manifest was accepted under root-b, and replacing that root in the
// configuration is enough to end the use of its keys.
TEST_F(ManifestTest, DroppedRootStopsYieldingKeys) {
  Doc d;
  d.keys = {{"key-a", keyText(0xa0)}};
  ASSERT_FALSE(accept(d));
  PublicConfig next = verifier_.CurrentConfig(Background()).value();
  next.Revision = 2;
  // Keeps root-a and puts root-c where root-b was. The manifest was signed by root_, which was
  // root-b, so no remaining root matches it.
  next.ManifestRoots = {next.ManifestRoots[0], {"root-c", keyText(3)}};
  auto v = NewVerifier(Background(), *json::Marshal(next), store_, T0() + 25h);
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  // T0 + 25h lies inside the key's window of 720 hours, so the refusal comes from the missing root
  // and not from the time.
  auto r = v->LookupKey(Background(), "adapter", "key-a", T0() + 25h);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrUntrusted)) << r.error().Message();
}

// Adds a server and a client to the fixture above. What the client refreshes can be looked up
// through verifier_, since both work on the same stored state.
class ManifestClientTest : public ManifestTest {
 protected:
  void SetUp() override {
    ManifestTest::SetUp();
    // The server's certificate comes from tls_, a CA apart from the host CA in the trust
    // configuration; the client is given it as its root below.
    server_ = std::make_unique<test::HttpsServer>(tls_->IssueServer());
    http::Options opts;
    opts.root_ca_pem = tls_->cert_pem();
    auto c = http::Client::New(opts);
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    http_ = *c;
    auto mc = NewManifestClient(endpoint(), http_, verifier_);
    ASSERT_TRUE(mc.has_value()) << mc.error().Message();
    client_ = *mc;
  }

  // Written with wss, as the control connection has it. NewManifestClient derives the https origin
  // from it, and that leads to the same host and port.
  std::string endpoint() const {
    return "wss://127.0.0.1:" + std::to_string(server_->port()) + "/game-host-control/v1/connect";
  }

  // Serves wire under purpose, shaped by shape.
  void serve(std::string purpose, std::string wire, std::function<void(test::HttpResponse&)> shape = {}) {
    // Captures by value, because the handler runs after serve has returned and its arguments are
    // gone.
    server_->Handle("/game-host/v1/trust-manifests/" + purpose, [=](const test::HttpRequest&, test::HttpResponse& res) {
      res.status = 200;
      res.SetHeader("Content-Type", "application/json");
      res.body = wire;
      // Runs last, so a case can override the status, the headers or the body of an otherwise good
      // response.
      if (shape) shape(res);
    });
  }

  std::unique_ptr<test::HttpsServer> server_;
  std::optional<http::Client> http_;
  ManifestClient client_;
};

TEST_F(ManifestClientTest, RefreshFetchesVerifiesAndStores) {
  serve("adapter", adapterDoc().wire(*root_),
        [](test::HttpResponse& res) { res.SetHeader("Content-Type", " application/json ; charset=utf-8"); });
  // The Content-Type served here has spaces and a charset parameter around the media type, and is
  // still accepted.
  Error first = client_.Refresh(Background(), "adapter", T0() + 1h);
  ASSERT_FALSE(first) << first.Message();
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/game-host/v1/trust-manifests/adapter");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  auto key = verifier_.LookupKey(Background(), "adapter", "key-b", T0() + 1h);
  ASSERT_TRUE(key.has_value()) << key.error().Message();
  EXPECT_EQ(b64(*key), keyText(0xb0));

  // A manifest of another purpose served under this one is refused.
  Doc dist;
  dist.purpose = "distribution";
  dist.keys = {{"dist-1", keyText(0xd0)}};
  serve("node-release", dist.wire(*root_));
  // The document is properly signed and its purpose is a known one, but it is not the purpose that
  // was asked for.
  EXPECT_TRUE(Is(client_.Refresh(Background(), "node-release", T0() + 1h), ErrUntrusted));
  // A rolled back revision is refused.
  Doc v2 = adapterDoc();
  v2.revision = 2;
  serve("adapter", v2.wire(*root_));
  Error second = client_.Refresh(Background(), "adapter", T0() + 1h);
  ASSERT_FALSE(second) << second.Message();
  serve("adapter", adapterDoc().wire(*root_));
  // Revision 1 is still correctly signed; it is refused because revision 2 was accepted just
  // before.
  EXPECT_TRUE(Is(client_.Refresh(Background(), "adapter", T0() + 1h), ErrRollback));
  // A bad signature is refused.
  v2.revision = 3;
  serve("adapter", v2.wire(*stranger_));
  // Revision 3 would be new enough, so the stranger's signature is what fails.
  EXPECT_TRUE(Is(client_.Refresh(Background(), "adapter", T0() + 1h), ErrUntrusted));
  EXPECT_EQ(stored().Manifests->at("adapter").Revision, 2);
}

TEST_F(ManifestClientTest, RefusesEveryResponseButAPlainExactJSONBody) {
  // A good manifest that would be accepted if served plainly, so each refusal below comes from the
  // shape of the response.
  const std::string wire = adapterDoc().wire(*root_);
  const std::string target = server_->URL("/game-host/v1/trust-manifests/adapter");
  struct Case {
    const char* name;
    std::function<void(test::HttpResponse&)> shape;
  };
  const Case cases[] = {
      {"status 206", [](test::HttpResponse& r) { r.status = 206; }},
      {"status 404", [](test::HttpResponse& r) { r.status = 404; }},
      {"a Content-Range header",
       [&](test::HttpResponse& r) { r.SetHeader("Content-Range", "bytes 0-9/" + std::to_string(wire.size())); }},
      {"no declared length", [](test::HttpResponse& r) { r.chunked = true; }},
      {"a media type in other letter case", [](test::HttpResponse& r) { r.SetHeader("Content-Type", "Application/JSON"); }},
      {"another media type", [](test::HttpResponse& r) { r.SetHeader("Content-Type", "text/plain"); }},
      {"a redirect to the same path",
       [&](test::HttpResponse& r) {
         r.status = 302;
         r.SetHeader("Location", target);
       }},
      {"a body cut short", [](test::HttpResponse& r) { r.truncate_after = 10; }},
      {"a body over 65536 bytes", [](test::HttpResponse& r) { r.body = std::string(65537, ' '); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    serve("adapter", wire, k.shape);
    Error err = client_.Refresh(Background(), "adapter", T0() + 1h);
    EXPECT_TRUE(Is(err, ErrUntrusted)) << err.Message();
    // With no manifest accepted beforehand, the entry for "adapter" would appear if a single case
    // got through.
    EXPECT_FALSE(stored().Manifests->contains("adapter"));
  }

  // These three are refused before a request is sent: a purpose in the wrong letter case, a
  // missing time, and a client made without NewManifestClient.
  EXPECT_TRUE(Is(client_.Refresh(Background(), "Adapter", T0() + 1h), ErrInvalid));
  EXPECT_TRUE(Is(client_.Refresh(Background(), "adapter", Time{}), ErrInvalid));
  EXPECT_TRUE(Is(ManifestClient().Refresh(Background(), "adapter", T0() + 1h), ErrInvalid));
}

// Each address departs from the accepted form in one place, such as the scheme, the host, user
// information, a query, a trailing slash or the port.
TEST_F(ManifestClientTest, ControlEndpointMustBeTheExactControlURL) {
  const char* bad[] = {
      "https://127.0.0.1/game-host-control/v1/connect",
      "wss:///game-host-control/v1/connect",
      "wss://user@host.example/game-host-control/v1/connect",
      "wss://host.example/game-host-control/v1/connect?x=1",
      "wss://host.example/game-host-control/v1/connect#f",
      "wss://host.example/game-host-control/v1/connect/",
      "wss://host.example\\game-host-control/v1/connect",
      "wss://host.example:8x/game-host-control/v1/connect",
      "wss://host.example",
  };
  for (const char* e : bad) {
    SCOPED_TRACE(e);
    auto r = NewManifestClient(e, http_, verifier_);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrInvalid)) << r.error().Message();
  }
  // An IPv6 host in brackets with a port is accepted. Nothing needs to listen there, since making
  // the client fetches no manifest.
  EXPECT_TRUE(NewManifestClient("wss://[::1]:8443/game-host-control/v1/connect", http_, verifier_).has_value());
  EXPECT_TRUE(Is(NewManifestClient(endpoint(), std::nullopt, verifier_).error(), ErrInvalid));
  // A Verifier made by its default constructor has no store, and is refused here instead of at the
  // first refresh.
  EXPECT_TRUE(Is(NewManifestClient(endpoint(), http_, Verifier()).error(), ErrInvalid));
}

}  // namespace
}  // namespace qb::gamehost::trust
