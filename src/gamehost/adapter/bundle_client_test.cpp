/*
 * Runs the cache on a temporary folder and the client against an HTTPS server on loopback, with
 * two manifests signed once for the whole suite. Each test gets a new folder, and many look at the
 * files directly as well as through the cache, so that a refusal can be shown to leave the disk as
 * it was. The client fixture extends the cache fixture, which lets a fetched revision be checked
 * with the same files and load options.
 */
#include "gamehost/adapter/bundle_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "gamehost/adapter/manifest_test_util.h"
#include "support/https_server.h"
#include "support/test_ca.h"

namespace qb::gamehost::adapter {
namespace {

using testutil::Parse;

// Gives an empty text for success, so a result can be streamed after an expectation without asking
// a successful one for its error.
std::string message(const auto& r) { return r ? "" : r.error().Message(); }

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison with the expected content.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Two signed revisions of the fixture (without capability declarations, so
// that only release evidence is needed) and load options that accept both.
class BundleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The key and both signed manifests are shared by all tests of the suite, which only read
    // them.
    key_ = new test::CliEd25519Key();
    json::Value a = Parse(testutil::kManifestBody);
    testutil::ToMinor(a, 15);
    json::Value b = a;
    // This one changed member gives the second manifest another canonical digest and so another
    // revision. The node version 0.2.0 in options() is still above the new minimum 0.1.1.
    testutil::Put(b, "node_version_range/minimum", json::Value::String("0.1.1"));
    a_ = new testutil::SignedManifest(testutil::Sign(std::move(a), *key_));
    b_ = new testutil::SignedManifest(testutil::Sign(std::move(b), *key_));
  }
  static void TearDownTestSuite() {
    delete key_;
    delete a_;
    delete b_;
  }

  void SetUp() override {
    // The key and the evidence are registered afresh for each test, under the IDs that the loads
    // look up.
    keyring_.keys[std::string(testutil::kSigningKeyID)] = {key_->PublicKey().begin(), key_->PublicKey().end()};
    evidence_.entries[std::string(testutil::kEvidenceID)] = {"valheim", {"windows-amd64", "ubuntu-amd64"}};
    auto cache = NewFileCache(root());
    ASSERT_TRUE(cache) << cache.error().Message();
    cache_ = std::move(*cache);
  }

  std::string root() const { return dir_.File("adapters"); }
  std::string file(std::string_view name) const { return root() + "/" + std::string(name); }

  // The result points to the fixture's registries, so it must not outlive the test. A test that
  // needs other conditions changes its own copy.
  LoadOptions options() const {
    LoadOptions o;
    o.RequireCreationProfile = true;
    o.Purpose = PurposeConfigure;
    o.Node.NodeVersion = "0.2.0";
    o.Node.OSFamily = "UBUNTU";
    o.Node.OSRelease = "24.04";
    o.Node.Architecture = "AMD64";
    o.Node.PrimitiveCapabilities = {"CONFIG_RENDER_V1", "DISTRIBUTION_V2", "HEALTH_QUERY_V1", "PROCESS_V2"};
    o.Keyring = &keyring_;
    o.Evidence = &evidence_;
    return o;
  }

  static inline test::CliEd25519Key* key_ = nullptr;
  static inline testutil::SignedManifest* a_ = nullptr;
  static inline testutil::SignedManifest* b_ = nullptr;
  test::TempDir dir_;
  testutil::FakeKeyring keyring_;
  testutil::FakeEvidence evidence_;
  std::unique_ptr<FileCache> cache_;
};

TEST_F(BundleTest, ActivationKeepsEveryRevisionAndTheLastTwoInTheIndex) {
  // An Error is true when it holds a failure, so ASSERT_FALSE means that the activation succeeded.
  ASSERT_FALSE(cache_->Activate(a_->revision, a_->payload));
  EXPECT_EQ(readAll(file("index.json")), R"({"version":1,"current":")" + a_->revision + R"("})");
  // The current revision again writes nothing.
  struct stat before{};
  ASSERT_EQ(::stat(file("index.json").c_str(), &before), 0);
  ASSERT_FALSE(cache_->Activate(a_->revision, a_->payload));
  struct stat after{};
  ASSERT_EQ(::stat(file("index.json").c_str(), &after), 0);
  // The same inode number shows that the index file was not replaced by a new one.
  EXPECT_EQ(before.st_ino, after.st_ino);

  // The index goes from current a to current b with previous a, and then to current a with
  // previous b. Going back to a stored revision is an ordinary activation that finds its file in
  // place.
  ASSERT_FALSE(cache_->Activate(b_->revision, b_->payload));
  ASSERT_FALSE(cache_->Activate(a_->revision, a_->payload));
  EXPECT_EQ(readAll(file("index.json")),
            R"({"version":1,"current":")" + a_->revision + R"(","previous":")" + b_->revision + R"("})");
  EXPECT_EQ(readAll(file(a_->revision + ".json")), a_->payload);
  EXPECT_EQ(readAll(file(b_->revision + ".json")), b_->payload);
  struct stat mode{};
  ASSERT_EQ(::stat(file(b_->revision + ".json").c_str(), &mode), 0);
  // The mask covers the special bits as well as the permissions, so the mode must be exactly read
  // and write for the owner.
  EXPECT_EQ(mode.st_mode & 07777, 0600u);

  auto current = cache_->Current();
  ASSERT_TRUE(current) << current.error().Message();
  EXPECT_EQ(current->Revision, a_->revision);
  EXPECT_EQ(current->PreviousBytes, b_->payload);
  auto loaded = cache_->LoadCurrent(options());
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->Loaded.Manifest.AdapterRevision, a_->revision);
  EXPECT_EQ(loaded->PreviousRevision, b_->revision);
  // The revision b is only the previous one by now. LoadCached goes by the file name and does not
  // need it to be current.
  auto cached = cache_->LoadCached(b_->revision, options());
  ASSERT_TRUE(cached) << cached.error().Message();
  EXPECT_EQ(cached->Manifest.AdapterRevision, b_->revision);
}

TEST_F(BundleTest, StoredRevisionsAreImmutableAndRefusedWhenTheyDoNotMatch) {
  // Bytes that are not the revision are refused before anything is written.
  EXPECT_TRUE(Is(cache_->Activate(a_->revision, b_->payload), ErrManifestIntegrity));
  EXPECT_FALSE(std::filesystem::exists(file(a_->revision + ".json")));
  // The length is right but the digits are upper case, so the form alone is refused.
  EXPECT_TRUE(Is(cache_->Activate(std::string(64, 'A'), a_->payload), ErrManifestIntegrity));

  // Another spelling of the same manifest has the same content address but
  // other bytes: the stored file and the index stay.
  ASSERT_FALSE(cache_->Activate(a_->revision, a_->payload));
  const std::string index = readAll(file("index.json"));
  json::Value respelled = Parse(a_->payload);
  json::WriteOptions compact;
  const std::string other = *json::Write(respelled, compact);
  // If the fixture were already written in this compact spelling, the two payloads would be equal
  // and the activation below would rightly succeed.
  ASSERT_NE(other, a_->payload);
  Error changed = cache_->Activate(a_->revision, other);
  EXPECT_TRUE(Is(changed, ErrManifestIntegrity));
  // A wrong content address is an ErrManifestIntegrity as well. The text shows that the respelled
  // payload passed that check and failed on the comparison with the stored bytes.
  EXPECT_NE(changed.Message().find("immutable cache revision changed"), std::string::npos) << changed.Message();
  EXPECT_EQ(readAll(file(a_->revision + ".json")), a_->payload);
  EXPECT_EQ(readAll(file("index.json")), index);

  // A revision never stored is the file system's not-found, so the caller
  // fetches; a directory in its place is an integrity failure, so it does not.
  auto missing = cache_->LoadCached(b_->revision, options());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), fs::ErrNotFound)) << missing.error().Message();
  // The directory takes the very name of the revision file, so the lookup finds something that is
  // not a regular file.
  ASSERT_TRUE(std::filesystem::create_directory(file(b_->revision + ".json")));
  auto directory = cache_->LoadCached(b_->revision, options());
  ASSERT_FALSE(directory);
  EXPECT_TRUE(Is(directory.error(), ErrManifestIntegrity));
  EXPECT_FALSE(Is(directory.error(), fs::ErrNotFound));
  // With 63 digits the revision is refused for its form. Had it reached the folder, the answer
  // would have been fs::ErrNotFound.
  EXPECT_TRUE(Is(cache_->LoadCached(std::string(63, 'a'), options()).error(), ErrManifestIntegrity));
}

// A load reads the stored file each time, before and after it verifies:
// a file changed after an earlier load passed is judged by its new bytes.
TEST_F(BundleTest, ALoadJudgesTheStoredBytesOfEachLoad) {
  ASSERT_FALSE(cache_->Activate(a_->revision, a_->payload));
  ASSERT_TRUE(cache_->LoadCached(a_->revision, options())) << message(cache_->LoadCached(a_->revision, options()));
  const std::string stored = file(a_->revision + ".json");
  // Writes behind the cache's back, in place and with the owner's write permission ensured. The
  // temporary stream closes at the end of the statement, so the bytes are in the file before the
  // next load.
  auto overwrite = [&](const std::string& bytes) {
    std::filesystem::permissions(stored, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
    std::ofstream(stored, std::ios::binary | std::ios::trunc) << bytes;
  };
  json::WriteOptions compact;
  const std::string respelled = *json::Write(Parse(a_->payload), compact);
  ASSERT_NE(respelled, a_->payload);
  struct change {
    std::string name;
    std::string bytes;
    bool loads;
  };
  // The order matters, because one cache sees all the changes. The respelling loads and replaces
  // the proven digest, so the bytes first stored, when they return, differ from the record and
  // have to be proved again. The refused contents before and between them must leave nothing
  // behind that helps or harms a later load.
  const std::vector<change> changes = {
      {"another revision's manifest", b_->payload, false},
      {"a respelling of the same manifest", respelled, true},
      {"a truncated manifest", a_->payload.substr(0, a_->payload.size() / 2), false},
      {"the manifest as stored", a_->payload, true},
      {"an empty file", "", false},
  };
  for (const change& c : changes) {
    overwrite(c.bytes);
    auto loaded = cache_->LoadCached(a_->revision, options());
    EXPECT_EQ(static_cast<bool>(loaded), c.loads) << c.name << ": " << message(loaded);
    // The file exists in every round, so a refusal has to be an integrity error, which tells a
    // caller not to fetch.
    if (!loaded) EXPECT_TRUE(Is(loaded.error(), ErrManifestIntegrity)) << c.name << ": " << message(loaded);
  }
}

// What a load keeps of a revision is its reading of the bytes, never a
// verdict: each load checks the signature, evidence, revocations and
// compatibility against its own options, as a first load would.
TEST_F(BundleTest, EachLoadOfTheSameBytesIsJudgedByItsOwnOptions) {
  ASSERT_FALSE(cache_->Activate(a_->revision, a_->payload));
  // This load leaves the decoded manifest in the cache, so the cases below run against a kept
  // decoding.
  const auto first = cache_->LoadCached(a_->revision, options());
  ASSERT_TRUE(first) << message(first);
  struct Case {
    std::string name;
    std::function<void(LoadOptions&)> change;
    Error want;
  };
  testutil::FakeKeyring stranger;
  // A key of the right length, 32 bytes, that is not the signer's: the key is found and the
  // signature check fails.
  stranger.keys[std::string(testutil::kSigningKeyID)] = std::vector<std::uint8_t>(32, 7);
  testutil::FakeKeyring none;
  testutil::FakeEvidence noEvidence;
  // Each case changes one option, and its expected error tells which check refused the load. An
  // empty keyring and a null one differ: the first is an integrity failure, the second makes the
  // options themselves invalid.
  const std::vector<Case> cases = {
      {"a keyring that lost the key", [&](LoadOptions& o) { o.Keyring = &none; }, ErrManifestIntegrity},
      {"another key under the key id", [&](LoadOptions& o) { o.Keyring = &stranger; }, ErrManifestIntegrity},
      {"no release evidence", [&](LoadOptions& o) { o.Evidence = &noEvidence; }, ErrManifestEvidence},
      {"the revision revoked", [&](LoadOptions& o) { o.Revocations.AdapterRevisions = {a_->revision}; },
       ErrManifestRevoked},
      {"a node without the primitives", [](LoadOptions& o) { o.Node.PrimitiveCapabilities.clear(); },
       ErrManifestCompatibility},
      {"no keyring", [](LoadOptions& o) { o.Keyring = nullptr; }, ErrManifestInvalid},
  };
  for (const Case& c : cases) {
    // Every case starts from fresh options, so no change carries over to the next one.
    LoadOptions o = options();
    c.change(o);
    auto loaded = cache_->LoadCached(a_->revision, o);
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_TRUE(Is(loaded.error(), c.want)) << c.name << ": " << message(loaded);
  }
  // And the options that passed still do, with the same result.
  const auto again = cache_->LoadCached(a_->revision, options());
  // The refusals in between must not have spoiled the kept decoding.
  ASSERT_TRUE(again) << message(again);
  EXPECT_EQ(again->CanonicalBytes, first->CanonicalBytes);
  EXPECT_EQ(again->Manifest.AdapterRevision, a_->revision);
  EXPECT_EQ(again->SelectedPlatform.PlatformID, first->SelectedPlatform.PlatformID);
}

TEST_F(BundleTest, ACorruptIndexFailsActivationButNotCachedLoads) {
  ASSERT_FALSE(cache_->Activate(a_->revision, a_->payload));
  const std::string good = readAll(file("index.json"));
  // In order: an unknown member, another version, a previous revision equal to the current one,
  // and a second document after a good index. The first three are well-formed JSON, so it takes
  // strict decoding or the checks in readIndex to refuse them.
  for (const std::string& corrupt : {
           R"({"version":1,"current":")" + a_->revision + R"(","extra":1})",
           R"({"version":2,"current":")" + a_->revision + R"("})",
           R"({"version":1,"current":")" + a_->revision + R"(","previous":")" + a_->revision + R"("})",
           good + " {}",
       }) {
    std::ofstream(file("index.json"), std::ios::trunc) << corrupt;
    // The activation stores b before it reads the index, so it fails with the file already
    // written. From the second round on, it finds that file with equal bytes and fails at the same
    // place.
    Error err = cache_->Activate(b_->revision, b_->payload);
    EXPECT_TRUE(Is(err, ErrManifestIntegrity)) << corrupt << ": " << err.Message();
    EXPECT_EQ(readAll(file(b_->revision + ".json")), b_->payload) << "the verified revision file stays";
    // LoadCached never opens the index, while Current depends on it, so the same damage stops one
    // and not the other.
    EXPECT_TRUE(cache_->LoadCached(a_->revision, options())) << corrupt;
    EXPECT_FALSE(cache_->Current()) << corrupt;
  }
}

TEST_F(BundleTest, ARootReplacedByALinkFailsEveryOperation) {
  ASSERT_FALSE(cache_->Activate(a_->revision, a_->payload));
  // The moved folder keeps its valid files, and the link leads to them. The operations below can
  // therefore fail only because the root itself is now a link.
  std::filesystem::rename(root(), dir_.File("moved"));
  std::filesystem::create_directory_symlink(dir_.File("moved"), root());
  EXPECT_TRUE(Is(cache_->Activate(b_->revision, b_->payload), ErrManifestIntegrity));
  EXPECT_TRUE(Is(cache_->Current().error(), ErrManifestIntegrity));
  EXPECT_TRUE(Is(cache_->LoadCached(a_->revision, options()).error(), ErrManifestIntegrity));
  // A new cache on the same path is refused at once, so the link is caught at construction as well
  // as in later operations.
  auto linked = NewFileCache(root());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Message(), "adapter cache root is unsafe");
  // A relative path, a parent step, a doubled separator and a trailing separator are each refused
  // for their spelling, with a message of its own that differs from the one for the link.
  for (std::string bad : {"relative/adapters", "/tmp/../adapters", "/tmp//adapters", "/tmp/adapters/"}) {
    auto refused = NewFileCache(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().Message(), "adapter cache root must be canonical and absolute") << bad;
  }
}

// The service API on loopback: one route per revision, scripted per test.
class BundleClientTest : public BundleTest {
 protected:
  // The server's certificate comes from ca_, so ca_ has to stay declared before server_: members
  // are initialised in the order of declaration.
  BundleClientTest() : server_(ca_.IssueServer()) {}

  // Answers with a complete and correct response, then lets alter change it. A case states only
  // what it breaks, and whatever it sets wins over the defaults.
  void Serve(const testutil::SignedManifest& m, std::function<void(test::HttpResponse&)> alter = {}) {
    server_.Handle("/game-host/v1/adapters/revisions/" + m.revision + "/bundle",
                   [payload = m.payload, revision = m.revision, alter](const test::HttpRequest& req,
                                                                       test::HttpResponse& res) {
                     EXPECT_EQ(req.Header("Accept"), kAdapterMediaType);
                     res.body = payload;
                     res.SetHeader("Content-Type", std::string(kAdapterMediaType));
                     res.SetHeader("ETag", "\"" + revision + "\"");
                     if (alter) alter(res);
                   });
  }

  BundleClient Client() {
    http::Options o;
    // The client trusts the test's own authority, which issued the server's certificate.
    o.root_ca_pem = ca_.cert_pem();
    auto http = http::Client::New(o);
    EXPECT_TRUE(http) << http.error().Message();
    // The endpoint has the form of a control connection, with its own scheme and path.
    // NewBundleClient takes the origin from it, so the bundle requests reach the same host and
    // port.
    const std::string endpoint =
        "wss://127.0.0.1:" + std::to_string(server_.port()) + "/game-host-control/v1/connect";
    auto client = NewBundleClient(endpoint, *http, cache_.get());
    EXPECT_TRUE(client) << client.error().Message();
    return *client;
  }

  test::TestCA ca_;
  test::HttpsServer server_;
};

TEST_F(BundleClientTest, FetchesVerifiesAndActivates) {
  // A charset parameter after the media type must not lead to a refusal.
  Serve(*a_, [](test::HttpResponse& res) {
    res.SetHeader("Content-Type", std::string(kAdapterMediaType) + "; charset=utf-8");
  });
  auto loaded = Client().FetchAndActivate(Background(), a_->revision, options());
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->Manifest.AdapterRevision, a_->revision);
  EXPECT_EQ(readAll(file(a_->revision + ".json")), a_->payload);
  // A load from the folder alone shows that the fetch left a usable revision behind.
  EXPECT_TRUE(cache_->LoadCached(a_->revision, options()));
}

TEST_F(BundleClientTest, RefusesAnswersThatAreNotExactlyTheRevision) {
  struct Case {
    std::string name;
    std::function<void(test::HttpResponse&)> alter;
    // All the refusals share ErrManifestIntegrity, so this part of the message shows which check
    // made them.
    std::string reason;
  };
  const std::string tag = "\"" + a_->revision + "\"";
  // The cases follow the order of the checks: metadata, media type, body length, content address.
  // The short body stops after 100 bytes of a longer declared length. The last case sends the
  // whole manifest b under the headers of a, so only the verification of the content can refuse
  // it.
  const std::vector<Case> cases = {
      {"chunked", [](test::HttpResponse& r) { r.chunked = true; }, "adapter response metadata is invalid"},
      {"ranges", [](test::HttpResponse& r) { r.SetHeader("Accept-Ranges", "bytes"); },
       "adapter response metadata is invalid"},
      {"redirect",
       [](test::HttpResponse& r) {
         r.status = 302;
         r.SetHeader("Location", "/elsewhere");
       },
       "adapter response metadata is invalid"},
      {"weak tag", [&](test::HttpResponse& r) { r.SetHeader("ETag", "W/" + tag); },
       "adapter response metadata is invalid"},
      {"bare tag", [&](test::HttpResponse& r) { r.SetHeader("ETag", a_->revision); },
       "adapter response metadata is invalid"},
      {"media case",
       [](test::HttpResponse& r) { r.SetHeader("Content-Type", "application/vnd.quillbrook.Game-adapter+json"); },
       "adapter response media type is invalid"},
      {"short body", [](test::HttpResponse& r) { r.truncate_after = 100; }, "adapter response length mismatch"},
      {"other manifest", [&](test::HttpResponse& r) { r.body = b_->payload; }, "content address mismatch"},
  };
  for (const Case& c : cases) {
    Serve(*a_, c.alter);
    auto got = Client().FetchAndActivate(Background(), a_->revision, options());
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(Is(got.error(), ErrManifestIntegrity)) << c.name << ": " << got.error().Message();
    EXPECT_NE(got.error().Message().find(c.reason), std::string::npos) << c.name << ": " << got.error().Message();
    // Nothing may be stored after a refusal, not even when a whole body arrived and only its
    // content was wrong.
    EXPECT_FALSE(std::filesystem::exists(file(a_->revision + ".json"))) << c.name;
  }
  // A malformed revision sends nothing.
  const std::size_t sent = server_.RequestCount();
  // The length is right, 63 digits and one more, but the last digit is upper case.
  auto upper = Client().FetchAndActivate(Background(), std::string(63, 'a') + "A", options());
  ASSERT_FALSE(upper);
  EXPECT_NE(upper.error().Message().find("invalid adapter revision"), std::string::npos);
  // An unchanged count shows that the revision was refused before a request went out.
  EXPECT_EQ(server_.RequestCount(), sent);
  // The cache is present here but the client is missing, which is enough for the refusal.
  EXPECT_EQ(NewBundleClient("https://127.0.0.1/game-host-control/v1/connect", std::nullopt, cache_.get())
                .error()
                .Message(),
            "adapter client requires a verified LOCAL_CONTROL endpoint, mTLS client, and cache");
}

}  // namespace
}  // namespace qb::gamehost::adapter
