#include "gamehost/execution/core/distribution.h"

#include <gtest/gtest.h>

#include <map>

#include "base/json/reader.h"
#include "base/time/clock.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/execution/deploy/distribution_artifacts.h"
#include "gamehost/execution/execution_test_util.h"

namespace qb::gamehost::execution {
namespace {

using testutil::AssemblyFixture;

class MemoryCache final : public SourceDescriptorCache {
 public:
  Result<std::optional<std::string>> Read(std::string_view id) override {
    auto it = entries.find(std::string(id));
    // A miss is a successful result holding an empty optional, which keeps it distinct from a read
    // that failed.
    if (it == entries.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Error Store(std::string_view id, std::string_view canonical) override {
    // Refusing comes before the map is touched, so a refused store leaves the earlier entry as it
    // was; reads ignore the flag.
    if (refuse) return Error::New("cache refuses");
    entries[std::string(id)] = std::string(canonical);
    return {};
  }
  std::map<std::string, std::string> entries;
  bool refuse = false;
};

// Joins the text without escaping, so the id and key must need none in JSON. The member order is
// fixed, so equal arguments give equal bytes, which lets a test compare cache entries as strings:
// ("steam", 3, "k1") gives {"revision":3,"signing_key_id":"k1","source_id":"steam"}.
std::string descriptor(std::string_view id, int revision, std::string_view key) {
  return std::string(R"({"revision":)") + std::to_string(revision) + R"(,"signing_key_id":")" + std::string(key) +
         R"(","source_id":")" + std::string(id) + R"("})";
}

// Verification as the resolver sees it: a descriptor signed by the key
// "revoked" no longer verifies.
Result<SourceDescriptor> verify(std::string_view canonical, const DistributionKeyring&, Time) {
  auto doc = json::Parse(canonical);
  if (!doc) return Fail(doc.error());
  SourceDescriptor d;
  // Expects the members that descriptor() writes; only text that fails to parse is turned into an
  // error here.
  d.SourceID = doc->Find("source_id")->string_value();
  d.SigningKeyID = doc->Find("signing_key_id")->string_value();
  d.Revision = *descriptorRevision(canonical);
  if (d.SigningKeyID == "revoked") return Fail(Error::New("distribution source descriptor is untrusted"));
  return d;
}

class DistributionTest : public AssemblyFixture {
 protected:
  std::unique_ptr<DistributionSourceResolver> resolver(SourceDescriptorFetcher fetch) {
    DistributionSourceParts parts{.Cache = cache_, .Verify = verify, .Fetch = std::move(fetch)};
    auto r = DistributionSourceResolver::New(parts, env_.verifier, clock_);
    EXPECT_TRUE(r) << r.error().Message();
    return std::move(*r);
  }
  // GoogleTest constructs the fixture anew for each test, so entries and the refuse flag never
  // carry over from one test to another.
  std::shared_ptr<MemoryCache> cache_ = std::make_shared<MemoryCache>();
};

TEST_F(DistributionTest, CachedDescriptorThatVerifiesIsUsedWithoutFetching) {
  cache_->entries["steam"] = descriptor("steam", 3, "k1");
  auto r = resolver([](const Context&, std::string_view) -> Result<std::string> {
    // Marks the test failed even if the resolver were to swallow the error returned below.
    ADD_FAILURE() << "fetched";
    return Fail(Error::New("no"));
  });
  auto got = r->ResolveDistributionSource(Background(), "steam");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Revision, 3);
}

TEST_F(DistributionTest, FetchedRevisionBelowTheCachedOneIsRefused) {
  // The revoked key makes the cached text fail verification, which forces a fetch, yet its
  // revision still sets the floor: 4 is below 5 and refused, while 5 again is accepted.
  cache_->entries["steam"] = descriptor("steam", 5, "revoked");
  auto r = resolver([](const Context&, std::string_view) -> Result<std::string> { return descriptor("steam", 4, "k1"); });
  auto got = r->ResolveDistributionSource(Background(), "steam");
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrAdapterUnavailable));
  EXPECT_EQ(cache_->entries["steam"], descriptor("steam", 5, "revoked"));  // not replaced
  // The same revision, newly signed, replaces it.
  auto same = resolver([](const Context&, std::string_view) -> Result<std::string> {
    return descriptor("steam", 5, "k2");
  })->ResolveDistributionSource(Background(), "steam");
  ASSERT_TRUE(same) << same.error().Message();
  // The cached text named the key "revoked", so "k2" shows that the answer came from the fetch.
  EXPECT_EQ(same->SigningKeyID, "k2");
}

TEST_F(DistributionTest, FetchFailuresAndIdentity) {
  cache_->entries["steam"] = descriptor("steam", 5, "revoked");
  auto failing = resolver([](const Context&, std::string_view) -> Result<std::string> {
    return Fail(Error::New("offline"));
  });
  auto got = failing->ResolveDistributionSource(Background(), "steam");
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrAdapterUnavailable));
  // The fetcher's own message has to survive beside the ErrAdapterUnavailable kind, so the cause
  // can still be read.
  EXPECT_NE(got.error().Message().find("offline"), std::string::npos);

  auto other = resolver([](const Context&, std::string_view) -> Result<std::string> {
    // Signed by a key that verifies, and with no cached revision for "new" to fall below, so the
    // differing source id is what gets it refused.
    return descriptor("other", 9, "k1");
  })->ResolveDistributionSource(Background(), "new");
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().Message().find("descriptor identity mismatch"), std::string::npos);
  EXPECT_FALSE(cache_->entries.contains("new"));

  cache_->refuse = true;  // a cache write failure after a good fetch still answers
  auto stored = resolver([](const Context&, std::string_view) -> Result<std::string> {
    return descriptor("fresh", 1, "k1");
  })->ResolveDistributionSource(Background(), "fresh");
  EXPECT_TRUE(stored);
  // A resolver can be built without a fetcher; an id that is not cached then ends in an error.
  EXPECT_FALSE(resolver(nullptr)->ResolveDistributionSource(Background(), "absent"));
}

// The install downloads see a verified descriptor's mirrors and its active
// publisher keys; a source that does not resolve is the resolver's failure.
TEST_F(DistributionTest, ArtifactSourcesAreTheVerifiedDescriptors) {
  cache_->entries["steam"] = descriptor("steam", 3, "k1");
  // No fetcher is given, so the seeded "steam" entry is the one source that can resolve and
  // "absent" has to fail.
  DistributionSourceParts parts{.Cache = cache_,
                                .Verify = [](std::string_view canonical, const DistributionKeyring& keyring,
                                             Time now) -> Result<SourceDescriptor> {
                                  // Runs the shared check first, so a text it rejects returns its
                                  // error before any mirrors or keys are added.
                                  SourceDescriptor d = QB_TRY(verify(canonical, keyring, now));
                                  d.Endpoints = {"https://mirror-a.example.net", "https://mirror-b.example.net"};
                                  // The active window is wide so that the fixture's clock falls
                                  // inside it; the lookups below pass that clock's time.
                                  d.PublisherKeys = {{.PublisherKeyReference = "release",
                                                      .PublicKeyEd25519 = std::string(43, 'A') + "=",
                                                      .ActiveFrom = "2020-01-01T00:00:00Z",
                                                      .ActiveUntil = "2100-01-01T00:00:00Z",
                                                      .Status = "ACTIVE"}};
                                  return d;
                                }};
  auto resolver = DistributionSourceResolver::New(parts, env_.verifier, clock_);
  ASSERT_TRUE(resolver) << resolver.error().Message();
  auto sources = deploy::NewDistributionArtifactSources(**resolver);
  auto got = sources->ResolveArtifactSource(Background(), "steam");
  ASSERT_TRUE(got) << got.error().Message();
  // Vector equality also compares order, so the mirrors must arrive in the order the descriptor
  // lists them.
  EXPECT_EQ(got->Endpoints, (std::vector<std::string>{"https://mirror-a.example.net", "https://mirror-b.example.net"}));
  auto key = got->ActivePublisherKey("release", clock_.Now());
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(*key, crypto::Ed25519PublicKey{});
  // Same time, unknown reference: an active key is not handed out under another name.
  EXPECT_FALSE(got->ActivePublisherKey("other", clock_.Now()));
  auto absent = sources->ResolveArtifactSource(Background(), "absent");
  ASSERT_FALSE(absent);
  EXPECT_TRUE(Is(absent.error(), ErrAdapterUnavailable));
}

}  // namespace
}  // namespace qb::gamehost::execution
