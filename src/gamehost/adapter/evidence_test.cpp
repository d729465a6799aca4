/*
 * Checks the evidence path from wire text to registries and disk, and the two service clients
 * against a local HTTPS server. Documents are built as literal JSON text, since the decoder judges
 * exact bytes and a serializer could hide the differences under test. The route tests share a
 * fixture with a certificate authority and a server; each first proves that an ordinary answer
 * passes, then alters that answer one way at a time and compares the whole error message. The
 * descriptor client is tested here too, because it needs the same fixture.
 */
#include "gamehost/adapter/evidence.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "gamehost/adapter/mod_source_client.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace qb::gamehost::adapter {
namespace {

// 64 lower-case hex digits, a form the revision check accepts; the cache test changes only the
// first letter's case to have it refused.
const std::string kRevision(64, 'c');

// A capability record in canonical form (members in byte order).
std::string record(std::string_view id, std::string_view observed = "2026-11-02T08:00:00Z") {
  return R"({"capability":"PLAYER_COUNT","content_sha256":"8e2b","evidence_id":")" + std::string(id) +
         R"(","game_id":"valheim","observed_at":")" + std::string(observed) + R"(","official_source_id":"valve_a2s"})";
}

// Both arguments are pasted in as raw JSON, so a caller can pass an empty list or repeated
// records. With the defaults the text is canonical: release_evidence sorts before
// release_evidence_id, being its prefix.
std::string document(std::string records = record("e1"), std::string platforms = R"(["ubuntu-amd64","windows-amd64"])") {
  return R"({"capability_evidence":[)" + records + R"(],"release_evidence":{"game_id":"valheim","platform_ids":)" +
         platforms + R"(},"release_evidence_id":"r1"})";
}

std::string readAll(const std::string& path) {
  // Binary mode keeps the bytes as stored, since the result is compared with the canonical text. A
  // file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(EvidenceWire, DecodingRefusals) {
  auto decoded = decodeEvidenceWire(document());
  ASSERT_TRUE(decoded) << decoded.error().Message();
  EXPECT_EQ(decoded->first, document());
  std::string spaced = document();
  // Position 1 is just after the opening brace, where a blank is legal JSON but not canonical.
  spaced.insert(1, " ");
  // The same members and values with release_evidence_id moved to the front, so order is the only
  // fault.
  const std::string reordered = R"({"release_evidence_id":"r1","capability_evidence":[)" + record("e1") +
                                R"(],"release_evidence":{"game_id":"valheim","platform_ids":["ubuntu-amd64","windows-amd64"]}})";
  std::string extra = document();
  // The search text fits only the release object, because in a capability record game_id is
  // followed by observed_at. The new member is in byte order there, so the refusal comes from its
  // unknown name and shows that nested objects are closed too.
  extra.insert(extra.find(R"("game_id":"valheim","platform_ids")"), R"("extra":1,)");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {spaced, "adapter evidence payload is not canonical JSON"},
      {reordered, "adapter evidence payload is not canonical JSON"},
      {extra, "adapter evidence payload is not closed JSON"},
      {document() + "{}", "adapter evidence payload is not closed JSON"},
      {document(record("e1"), "[]"), "adapter evidence record is incomplete"},
      {R"({"capability_evidence":[],"release_evidence":{"game_id":"valheim","platform_ids":["a"]},"release_evidence_id":"r1"})",
       "adapter evidence record is incomplete"},
      {document(record("e1", "")), "adapter capability evidence record is incomplete"},
      {document(record("e1") + "," + record("e1")), "adapter capability evidence identifiers are duplicated"},
  };
  for (const auto& [wire, want] : cases) {
    auto refused = decodeEvidenceWire(wire);
    ASSERT_FALSE(refused) << wire;
    EXPECT_EQ(refused.error().Message(), want) << wire;
  }
}

TEST(EvidenceWire, RegistriesHandOutCopies) {
  // Decoding lets the repeated platform "a" through; it disappears only when Registries builds the
  // set.
  auto [canonical, evidence] = *decodeEvidenceWire(document(record("e1"), R"(["a","a","b"])"));
  auto [release, capability] = evidence.Registries();
  auto found = release.LookupReleaseEvidence("r1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->PlatformIDs, (std::set<std::string>{"a", "b"}));
  // Alters the returned copy. The next lookup must still find two platforms, not three.
  found->PlatformIDs.insert("c");
  EXPECT_EQ(release.LookupReleaseEvidence("r1")->PlatformIDs.size(), 2u);
  EXPECT_FALSE(release.LookupReleaseEvidence("r2"));
  ASSERT_TRUE(capability.LookupCapabilityEvidence("e1"));
  EXPECT_EQ(capability.LookupCapabilityEvidence("e1")->OfficialSourceID, "valve_a2s");
  EXPECT_FALSE(capability.LookupCapabilityEvidence("e2"));
}

TEST(EvidenceCacheTest, StoresOnceAndReplacesOnlyDamage) {
  test::TempDir dir;
  auto cache = NewEvidenceCache(dir.File("adapter-evidence"));
  ASSERT_TRUE(cache) << cache.error().Message();
  const std::string path = dir.File("adapter-evidence/" + kRevision + ".json");
  // The outer star opens the Result, so this expects a successful Load that found nothing, not a
  // failed one.
  EXPECT_FALSE(*(*cache)->Load(kRevision));
  RevisionEvidence first = decodeEvidenceWire(document())->second;
  // An Error is true when it holds a failure, so ASSERT_FALSE here means the store succeeded.
  ASSERT_FALSE((*cache)->Store(kRevision, first));
  EXPECT_EQ(readAll(path), document()) << "stored in its canonical form";
  ASSERT_FALSE((*cache)->Store(kRevision, first));
  RevisionEvidence other = decodeEvidenceWire(document(record("e2")))->second;
  // The document is valid but has e2 for e1, and the file must keep the first one byte for byte.
  EXPECT_EQ((*cache)->Store(kRevision, other).Message(), "immutable cached evidence changed");
  EXPECT_EQ(readAll(path), document());
  auto loaded = (*cache)->Load(kRevision);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->CapabilityEvidence[0].EvidenceID, "e1");

  // The temporary stream is closed at the end of this statement, so the 30 bytes are on disk
  // before Load opens the file.
  std::ofstream(path, std::ios::trunc) << document().substr(0, 30);
  EXPECT_FALSE(*(*cache)->Load(kRevision)) << "a damaged file counts as absent";
  // The very document refused above is now accepted, because the cut file no longer holds a valid
  // one to protect.
  ASSERT_FALSE((*cache)->Store(kRevision, other));
  EXPECT_EQ(readAll(path), document(record("e2")));
  RevisionEvidence incomplete = first;
  incomplete.CapabilityEvidence.clear();
  // Uses a revision with nothing stored, so the refusal can come only from the check of the
  // document itself.
  EXPECT_EQ((*cache)->Store(std::string(64, 'd'), incomplete).Message(), "adapter evidence record is incomplete");
  EXPECT_EQ((*cache)->Load("C" + kRevision.substr(1)).error().Message(), "cached evidence revision is invalid");
}

// Gives each test its own certificate authority and running server. Tests register handlers on the
// server, then build clients from endpoint() and client().
class ServiceRoutes : public ::testing::Test {
 protected:
  ServiceRoutes() : server_(ca_.IssueServer()) {}
  std::optional<http::Client> client() const {
    http::Options o;
    // The server's certificate is issued by the test authority, so the client must be given that
    // authority as its root to connect.
    o.root_ca_pem = ca_.cert_pem();
    return *http::Client::New(o);
  }
  // Clients take the control address, not an https one, and derive their origin from it. The path
  // matters: the evidence test has a wss address with another path refused.
  std::string endpoint() const {
    return "wss://127.0.0.1:" + std::to_string(server_.port()) + "/game-host-control/v1/connect";
  }
  // Must stay above server_: members are built in declaration order, and the server's certificate
  // is issued by this object.
  test::TestCA ca_;
  test::HttpsServer server_;
};

TEST_F(ServiceRoutes, EvidenceFetchChecksTheExchange) {
  const std::string route = "/game-host/v1/adapters/revisions/" + kRevision + "/evidence";
  // Registers the route with a correct answer and runs alter last, so a case overrides just what
  // it names. The handler keeps its own copy of alter, which outlives the call to serve.
  auto serve = [&](std::function<void(test::HttpResponse&)> alter) {
    server_.Handle(route, [alter](const test::HttpRequest&, test::HttpResponse& res) {
      res.body = document();
      // The charset parameter is deliberate: it must not stop the media type from matching
      // application/json.
      res.SetHeader("Content-Type", "application/json; charset=utf-8");
      res.SetHeader("ETag", "\"" + encoding::HexEncode(crypto::Sha256Sum(document())) + "\"");
      if (alter) alter(res);
    });
  };
  auto fetch = [&] { return NewEvidenceClient(endpoint(), client())->FetchEvidence(Background(), kRevision); };
  serve({});
  auto got = fetch();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->ReleaseEvidenceID, "r1");
  const std::string upper = "\"" + encoding::HexEncode(crypto::Sha256Sum(document())) + "\"";
  std::string upperTag = upper;
  // Upper-case hex names the same digest, yet must fail, because tags are compared as text. The
  // cast matters as toupper is undefined for negative char values.
  for (char& c : upperTag) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The redirect must be reported, not followed. The third case drops only the quotes around the
  // right digest, and 262,145 blanks are one byte over 256 KiB, refused by length before any
  // parsing.
  const std::vector<std::pair<std::function<void(test::HttpResponse&)>, std::string>> cases = {
      {[](test::HttpResponse& r) { r.status = 302; r.SetHeader("Location", "/x"); },
       "adapter evidence route answered 302"},
      {[&](test::HttpResponse& r) { r.SetHeader("ETag", upperTag); },
       "adapter evidence ETag does not match the canonical digest"},
      {[](test::HttpResponse& r) { r.SetHeader("ETag", encoding::HexEncode(crypto::Sha256Sum(document()))); },
       "adapter evidence ETag does not match the canonical digest"},
      {[](test::HttpResponse& r) { r.body = std::string(262145, ' '); }, "adapter evidence response length is invalid"},
      {[](test::HttpResponse& r) { r.SetHeader("Accept-Ranges", "bytes"); },
       "adapter evidence response metadata is invalid"},
  };
  for (const auto& [alter, want] : cases) {
    serve(alter);
    auto refused = fetch();
    ASSERT_FALSE(refused) << want;
    EXPECT_EQ(refused.error().Message(), want);
  }
  EXPECT_EQ(NewEvidenceClient(endpoint(), client())->FetchEvidence(Background(), "short").error().Message(),
            "invalid adapter revision for evidence fetch");
  EXPECT_EQ(NewEvidenceClient("wss://127.0.0.1/elsewhere", client()).error().Message(),
            "evidence client requires a verified control endpoint and mTLS client");
}

TEST_F(ServiceRoutes, ModSourceDescriptorBytesComeBackUnread) {
  auto serve = [&](std::function<void(test::HttpResponse&)> alter) {
    server_.Handle("/game-host/v1/mod-sources/curseforge_asa", [alter](const test::HttpRequest&, test::HttpResponse& res) {
      res.body = "opaque bytes the verifier reads";
      res.SetHeader("Content-Type", "application/json");
      if (alter) alter(res);
    });
  };
  auto fetch = [&](std::string_view id = "curseforge_asa") {
    return NewModSourceClient(endpoint(), client())->FetchUntrustedDescriptor(Background(), id);
  };
  // Mixed case and a quoted parameter value are both legal spellings of the media type and must
  // pass.
  serve([](test::HttpResponse& r) { r.SetHeader("Content-Type", "Application/JSON; charset=\"utf-8\""); });
  auto got = fetch();
  ASSERT_TRUE(got) << got.error().Message();
  // The body is not JSON despite its header; the client hands it over without parsing.
  EXPECT_EQ(*got, "opaque bytes the verifier reads");
  serve([](test::HttpResponse& r) {
    // Chunked transfer sends no Content-Length, so the limit has to be enforced while reading.
    // 65,536 bytes is exactly the limit and passes.
    r.chunked = true;
    r.body = std::string(65536, 'x');
  });
  EXPECT_TRUE(fetch()) << "an undeclared length within the limit";

  // A parameter without a value spoils the media type. One byte past the limit and an empty body
  // both end in the length error.
  const std::vector<std::pair<std::function<void(test::HttpResponse&)>, std::string>> cases = {
      {[](test::HttpResponse& r) { r.SetHeader("Content-Type", "application/json; charset"); },
       "invalid mod source descriptor media type or length"},
      {[](test::HttpResponse& r) {
         r.chunked = true;
         r.body = std::string(65537, 'x');
       },
       "mod source descriptor response length mismatch"},
      {[](test::HttpResponse& r) { r.body.clear(); }, "mod source descriptor response length mismatch"},
      {[](test::HttpResponse& r) { r.status = 404; }, "mod source descriptor route answered 404"},
  };
  for (const auto& [alter, want] : cases) {
    serve(alter);
    auto refused = fetch();
    ASSERT_FALSE(refused) << want;
    EXPECT_EQ(refused.error().Message(), want);
  }
  // Taken before the bad identifiers, one of 129 characters and one with a leading digit. An
  // unchanged count proves that both were refused before a request went out.
  const std::size_t sent = server_.RequestCount();
  EXPECT_EQ(fetch(std::string(129, 'a')).error().Message(), "invalid mod source descriptor request");
  EXPECT_EQ(fetch("1source").error().Message(), "invalid mod source descriptor request");
  EXPECT_EQ(server_.RequestCount(), sent);

  // The caller's cancellation comes back as itself.
  serve([](test::HttpResponse& r) { r.stall_before_headers = true; });
  // The server now stalls before its headers, so the fetch cannot finish by itself and only the
  // cancellation can end it.
  auto [ctx, cancel] = WithCancel(Background());
  // Waits until the count moves past sent, so the cancellation hits a request already under way
  // and not one yet to start. This relies on the refused identifiers having sent nothing. The
  // jthread joins when the test ends.
  std::jthread canceller([&] {
    while (server_.RequestCount() == sent) std::this_thread::yield();
    cancel();
  });
  auto canceled = NewModSourceClient(endpoint(), client())->FetchUntrustedDescriptor(ctx, "curseforge_asa");
  ASSERT_FALSE(canceled);
  // Is looks through any wrapping, so the error may carry added text as long as ErrCanceled is
  // still inside.
  EXPECT_TRUE(Is(canceled.error(), ErrCanceled)) << canceled.error().Message();
}

}  // namespace
}  // namespace qb::gamehost::adapter
