/*
 * Runs a Downloader against a local HTTPS server whose certificate comes from a test CA, so
 * requests, ranges and failures go through real HTTP handling. The fixture wires the server, the
 * provider client and a temporary cache folder together, and its fields act as switches that the
 * server's handler and the grant callback read at the time of each call. A test therefore sets its
 * switches first, then opens a downloader, fetches and closes the artifact. Outcomes are judged by
 * the bytes read, the number of requests served, the number of authorisations and the file names
 * left in the folder.
 */
#include "modmanager/executor/download/downloader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/metrics/metrics.h"
#include "base/time/clock.h"
#include "modmanager/domain/errors.h"
#include "modmanager/providers/providers_test_network.h"
#include "modmanager/providers/providers_test_scope.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace qb::modmanager::download {
namespace {

using domain::HasCode;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// The certificate, the loopback mapping, the client's host list and the endpoint URL have to agree
// on this name, or the fetch fails before the case under test is reached.
constexpr const char* kHost = "mirror.releases.test";

std::string sha(std::string_view s) { return encoding::HexEncode(crypto::Sha256Sum(s)); }

// Bytes that differ everywhere, so a resumed body spliced wrongly shows.
std::string artifactBytes(std::size_t n) {
  std::string out(n, '\0');
  // The pattern starts 7, 138, 18 and repeats every 251 bytes. The cut at 100000 is no multiple of
  // 251 (the remainder is 102), so a resumed part wrongly taken from offset 0 would not match what
  // belongs there.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + 7) % 251);
  return out;
}

class DownloaderTest : public ::testing::Test {
 protected:
  DownloaderTest()
      : server(ca.IssueServer({.common_name = kHost, .dns_names = {kHost}, .ip_addresses = {}})),
        content(artifactBytes(300000)) {
    // The switches are read per request, not when the handler is installed, which is why a test
    // can set them after the fixture is built.
    server.Handle("/a.zip", [this](const test::HttpRequest& req, test::HttpResponse& r) {
      // Numbers requests from 0, so cutRequests = 1 cuts the first answer and leaves the second
      // whole. Setting served back to 0 restarts that count as well.
      const int n = served++;
      r = test::RangeResponse(req, body.empty() ? content : body, "\"v1\"");
      if (n < cutRequests) r.truncate_after = 100000;
      if (n < stallRequests) r.stall_after = 1000;
      // Dropping Content-Length hides the size from the answer's head, so a body that is too long
      // can be noticed only while it is being read.
      if (chunked) {
        r.chunked = true;
        r.headers.erase(std::remove_if(r.headers.begin(), r.headers.end(),
                                       [](const auto& h) { return h.first == "Content-Length"; }),
                        r.headers.end());
      }
    });
    providers::HTTPOptions o{.Network = providers::testutil::LoopbackNetwork({{kHost, server.port()}}),
                             .RootCAs = ca.cert_pem(), .Clock = &SystemClockInstance()};
    http = *providers::HTTP::New(o, {.Scope = providers::testutil::TestScope(), .Hosts = {kHost}});
  }

  // The size is that of content even when body makes the server send something else, and the
  // digest is the caller's. That gap between what is declared and what is served is what the
  // refusal cases use.
  Request request(std::string_view digest) const {
    Request r;
    r.Scope = providers::testutil::TestScope();
    r.Package.PackageRef = "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a71";
    r.Package.SourceID = r.Scope.Source.ID;
    r.Package.EcosystemID = r.Scope.EcosystemID;
    r.Package.PackageID = "mod-one";
    r.Identity = *providers::NewModel(
        "ModDownloadIdentity", R"({"source_revision":"3","version_id":"https:a:)" + std::string(digest) +
                                   R"(","artifact_id":"a","content_revision":")" + std::string(digest) +
                                   R"(","sha256":")" + std::string(digest) + R"(","pinning":"REVIEWED_SNAPSHOT"})");
    r.Size = domain::NewDecimal(content.size()).value();
    return r;
  }

  Endpoint endpoint(const Request& r) const {
    return {.Download = {.Package = r.Package, .Identity = r.Identity,
                         .URL = std::string("https://") + kHost + "/a.zip", .Workshop = std::nullopt,
                         .ExpiresAt = SystemClockInstance().Now() + 1h},
            .HTTP = http};
  }

  std::unique_ptr<Downloader> open(Duration idle = {}, std::shared_ptr<metrics::Metrics> meter = nullptr) {
    // The callback holds this fixture and looks up authorize and cacheAllowed at each call, so the
    // downloader must not be used after the fixture is gone. The reported free space of 2^40 bytes
    // keeps disk space from deciding any case here.
    auto d = Downloader::New({.Root = *fs::Dir::Open(dir.path().string()),
                              .AvailableBytes = [](const Context&) -> Result<std::uint64_t> { return 1ull << 40; },
                              .Authorize = [this](const Context& c, const Request& r) -> Result<Grant> {
                                // Counted before a test's own callback runs, so that callback
                                // already sees 1 during the first authorisation.
                                ++authorizations;
                                if (authorize) return authorize(c, r);
                                return Grant{.CacheAllowed = cacheAllowed, .Endpoints = {endpoint(r)}};
                              },
                              .IdleTimeout = idle,
                              .Meter = std::move(meter),
                              .clock = &SystemClockInstance()});
    EXPECT_TRUE(d) << d.error().Message();
    return d ? std::move(*d) : nullptr;
  }

  std::string read(Artifact& a) {
    std::string out(static_cast<std::size_t>(a.Size()), '\0');
    auto n = a.ReadAt(std::as_writable_bytes(std::span(out)), 0);
    EXPECT_TRUE(n);
    // Cut to the count really read, so a short read shows up as a difference from the expected
    // bytes and not as trailing zeros.
    out.resize(n ? *n : 0);
    return out;
  }

  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir.path())) out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order; sorting makes the list comparable with an expected
    // one.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declared before server because members are initialised in this order and the server's
  // certificate is issued by ca.
  test::TestCA ca;
  test::HttpsServer server;
  test::TempDir dir;
  std::string content;
  std::string body;  // what the server sends instead of content, when set
  std::shared_ptr<providers::HTTP> http;
  std::atomic<int> served{0};
  // How many of the first requests have their body cut after 100000 bytes.
  int cutRequests = 0;
  // How many of the first requests stall after 1000 bytes of body.
  int stallRequests = 0;
  bool chunked = false;
  bool cacheAllowed = true;
  std::atomic<int> authorizations{0};
  // Replaces the default grant when set; empty means one endpoint with caching as cacheAllowed
  // says.
  AuthorizeFunc authorize;
};

TEST_F(DownloaderTest, DownloadsOnceAndServesTheVerifiedCopyFromItsCacheAfterwards) {
  auto d = open();
  const Request r = request(sha(content));
  auto first = d->Fetch(Background(), r, nullptr);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_FALSE((*first)->CacheHit());
  EXPECT_EQ((*first)->Size(), static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(read(**first), content);
  ASSERT_FALSE((*first)->Close());
  EXPECT_FALSE((*first)->Close()) << "a second close gives the first one's result";

  auto second = d->Fetch(Background(), r, nullptr);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_TRUE((*second)->CacheHit());
  // Still one request after two fetches: the second was answered from disk alone.
  EXPECT_EQ(served.load(), 1);
  ASSERT_FALSE((*second)->Close());

  // An entry altered on disk is moved aside and fetched again.
  const std::string entry = *cacheKey(r.Scope, domain::Digest(sha(content)));
  {
    // Opened for both reading and writing so the file is not truncated. Only byte 10 changes, from
    // 62 to 33 ('!'), and the size stays right, so the change can be found only from the contents.
    std::fstream f(dir.path() / entry, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(10);
    f.put('!');
  }
  auto third = d->Fetch(Background(), r, nullptr);
  ASSERT_TRUE(third) << third.error().Message();
  EXPECT_FALSE((*third)->CacheHit());
  EXPECT_EQ(read(**third), content);
  EXPECT_EQ(served.load(), 2);
  ASSERT_FALSE((*third)->Close());
  ASSERT_FALSE(d->Close());
}

// The downloader measures its cache lookups and transfers in the meter it
// was given.
TEST_F(DownloaderTest, MeasuresInTheMeterItWasGiven) {
  auto meter = std::make_shared<metrics::InMemory>();
  auto d = open({}, meter);
  const Request r = request(sha(content));
  // The first pass misses and transfers, the second hits. That gives one lookup of each kind and a
  // single throughput sample, as a hit moves nothing over the network.
  for (int i = 0; i < 2; ++i) {
    auto fetched = d->Fetch(Background(), r, nullptr);
    ASSERT_TRUE(fetched) << fetched.error().Message();
    ASSERT_FALSE((*fetched)->Close());
  }
  ASSERT_FALSE(d->Close());
  EXPECT_EQ(meter->Counter("mod_cache_lookups", {{"kind", "artifact"}, {"hit", "false"}}), 1u);
  EXPECT_EQ(meter->Counter("mod_cache_lookups", {{"kind", "artifact"}, {"hit", "true"}}), 1u);
  EXPECT_EQ(meter->Histogram("mod_download_throughput").count, 1u);
}

TEST_F(DownloaderTest, RefusesATamperedOrOversizedArtifactAndLeavesNothingBehind) {
  struct Case {
    const char* name;
    std::string served;
    bool chunked;
    domain::ErrorCode want;
  };
  std::string tampered = content;
  // One flipped bit keeps the length at 300000, so the digest is all that gives the change away.
  tampered[1234] ^= 1;
  // The two longer bodies are 300005 bytes against a declared 300000. With a length the head
  // already contradicts the request and the source is blamed; without one the excess appears in
  // the body and counts as a file conflict.
  const std::vector<Case> cases = {{"tampered", tampered, false, domain::CodeFileConflict},
                                   {"longer than declared", content + "extra", false, domain::CodeSourceUnavailable},
                                   {"longer without a length", content + "extra", true, domain::CodeFileConflict}};
  for (const Case& c : cases) {
    body = c.served;
    chunked = c.chunked;
    served = 0;
    auto d = open();
    auto got = d->Fetch(Background(), request(sha(content)), nullptr);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(HasCode(got.error(), c.want)) << c.name << ": " << got.error().Message();
    EXPECT_EQ(served.load(), 1) << c.name << ": not retried";
    // Checked while the downloader is still open, so its lock file is expected, but neither a
    // partial file nor a cache entry may remain.
    EXPECT_EQ(files(), std::vector<std::string>{"owner.lock"}) << c.name;
    ASSERT_FALSE(d->Close());
  }
}

TEST_F(DownloaderTest, ResumesACutTransferWithARangeOfTheSameEntity) {
  cutRequests = 1;
  cacheAllowed = false;
  auto d = open();
  auto got = d->Fetch(Background(), request(sha(content)), nullptr);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(read(**got), content);
  std::vector<test::HttpRequest> seen = server.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].HasHeader("Range"));
  // The first answer broke off after 100000 bytes, offsets 0 to 99999, so the second request
  // starts at 100000. If-Range carries the entity tag of the held part, so a server whose file has
  // changed sends it whole instead of a part that does not belong.
  EXPECT_EQ(seen[1].Header("Range"), "bytes=100000-");
  EXPECT_EQ(seen[1].Header("If-Range"), "\"v1\"");
  // Without caching the artifact reads its partial file, gone once closed.
  EXPECT_EQ(files().size(), 2u);
  ASSERT_FALSE((*got)->Close());
  EXPECT_EQ(files(), std::vector<std::string>{"owner.lock"});
}

TEST_F(DownloaderTest, AStalledBodyEndsItsAttemptAndTheNextOneFinishes) {
  stallRequests = 1;
  // The idle limit of one second is what ends the first attempt, since the server stops after 1000
  // bytes without closing the case itself. The second request has number 1, which is not below
  // stallRequests, and runs through.
  auto d = open(1s);
  auto got = d->Fetch(Background(), request(sha(content)), nullptr);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(read(**got), content);
  EXPECT_EQ(served.load(), 2);
  ASSERT_FALSE((*got)->Close());
}

TEST_F(DownloaderTest, AuthorisationDecidesEveryStep) {
  struct Case {
    const char* name;
    AuthorizeFunc authorize;
    domain::ErrorCode want;
  };
  const std::vector<Case> cases = {
      {"a wrapped stale plan",
       [](const Context&, const Request&) -> Result<Grant> {
         // Wrapped on purpose: the code has to be found through the added text, not by comparing
         // the error itself.
         return Fail(Errorf("grant: %w", domain::CodePlanStale.AsError()));
       },
       domain::CodePlanStale},
      {"five endpoints",
       [this](const Context&, const Request& r) -> Result<Grant> {
         return Grant{.Endpoints = std::vector<Endpoint>(5, endpoint(r))};
       },
       domain::CodeSourceUnavailable},
      {"a strict grant of two",
       [this](const Context&, const Request& r) -> Result<Grant> {
         return Grant{.StrictSingleEndpoint = true, .Endpoints = {endpoint(r), endpoint(r)}};
       },
       domain::CodeSourceUnavailable},
      {"an expired endpoint",
       [this](const Context&, const Request& r) -> Result<Grant> {
         Endpoint e = endpoint(r);
         e.Download.ExpiresAt = SystemClockInstance().Now() - 1s;
         return Grant{.Endpoints = {e}};
       },
       domain::CodePlanStale},
      {"withdrawn before the last check",
       [this](const Context&, const Request& r) -> Result<Grant> {
         // The first two authorisations succeed and the third fails, so a grant given earlier is
         // not enough to hand out the artifact. The folder check below shows that nothing fetched
         // in between is kept.
         if (authorizations >= 3) return Fail(domain::CodeUnauthenticated.AsError());
         return Grant{.Endpoints = {endpoint(r)}};
       },
       domain::CodeUnauthenticated},
  };
  for (const Case& c : cases) {
    authorizations = 0;
    authorize = c.authorize;
    auto d = open();
    auto got = d->Fetch(Background(), request(sha(content)), nullptr);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(domain::CodeOf(got.error()), c.want) << c.name << ": " << got.error().Message();
    EXPECT_EQ(files(), std::vector<std::string>{"owner.lock"}) << c.name;
  }
  // A request is checked before any slot or grant.
  authorizations = 0;
  Request bad = request(sha(content));
  // 3 GiB, refused from the declared size alone.
  bad.Size = domain::NewDecimal(std::uint64_t{3} << 30).value();
  auto d = open();
  EXPECT_TRUE(HasCode(d->Fetch(Background(), bad, nullptr).error(), domain::CodeFileConflict));
  Request other = request(sha(content));
  // The identity built by request() still names source revision 3 while the scope now says 4, so
  // the two contradict each other.
  other.Scope.Source.Revision = domain::NewDecimal(4).value();
  other.Package.SourceID = other.Scope.Source.ID;
  EXPECT_TRUE(Is(d->Fetch(Background(), other, nullptr).error(), domain::ErrInvalidValue));
  // Zero shows both requests were turned down before the grant callback, which still holds the
  // last case's function, was asked.
  EXPECT_EQ(authorizations.load(), 0);
}

TEST(DownloaderOptions, RefusesValuesOutOfRange) {
  test::TempDir dir;
  auto free = [](const Context&) -> Result<std::uint64_t> { return 1ull << 40; };
  auto grant = [](const Context&, const Request&) -> Result<Grant> { return Grant{}; };
  EXPECT_FALSE(Downloader::New({.Root = *fs::Dir::Open(dir.path().string()), .AvailableBytes = free}));
  EXPECT_FALSE(Downloader::New(
      {.Root = *fs::Dir::Open(dir.path().string()), .AvailableBytes = free, .Authorize = grant, .CacheBytes = kMaxCacheBytes + 1}));
  EXPECT_FALSE(
      Downloader::New({.Root = *fs::Dir::Open(dir.path().string()), .AvailableBytes = free, .Authorize = grant, .Timeout = 2h + 1ns}));
  EXPECT_FALSE(
      Downloader::New({.Root = *fs::Dir::Open(dir.path().string()), .AvailableBytes = free, .Authorize = grant, .IdleTimeout = -1s}));
  EXPECT_TRUE(Downloader::New({.Root = *fs::Dir::Open(dir.path().string()), .AvailableBytes = free, .Authorize = grant,
                               .clock = &SystemClockInstance()}));
  // Differs from the accepted options above only in lacking a clock, and the message is compared
  // to pin the refusal to that.
  auto unclocked =
      Downloader::New({.Root = *fs::Dir::Open(dir.path().string()), .AvailableBytes = free, .Authorize = grant});
  ASSERT_FALSE(unclocked);
  EXPECT_EQ(unclocked.error().Message(), "mod download cache clock is required");
}

}  // namespace
}  // namespace qb::modmanager::download
