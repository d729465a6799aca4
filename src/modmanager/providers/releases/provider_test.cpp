/*
 * Runs the provider end to end against local HTTPS servers whose certificates come from a test
 * authority. Two fixtures cover the two kinds of release: one serves a GitHub-like API from a
 * release source, the other a single descriptor. Each builds a reviewed package that agrees with
 * its server, and the tests then change one side and expect a particular failure kind. A fixed
 * qualifier calls every version installable, so a refusal comes from the provider's own checks
 * unless a test leaves the qualifier out.
 */
#include "modmanager/providers/releases/provider.h"

#include <gtest/gtest.h>

#include "base/time/format.h"
#include "modmanager/domain/errors.h"
#include "modmanager/providers/providers_test_network.h"
#include "modmanager/providers/providers_test_scope.h"
#include "support/https_server.h"
#include "support/release_source.h"
#include "support/test_ca.h"

namespace qb::modmanager::releases {
namespace {

constexpr std::string_view kInstallable =
    R"({"installability":"INSTALLABLE","runtime":"VERIFIED","client_requirement":"NONE","issues":[]})";

// The failure kind where there is one, otherwise the message, so that a mismatch prints what
// really came back.
std::string kindOf(const Error& err) {
  const providers::Failure* f = providers::FailureOf(err);
  return f != nullptr ? f->Kind : err.Message();
}

// Ignores its arguments and answers INSTALLABLE, the one value ResolveDownload lets through.
struct fixedQualifier : Qualifier {
  Result<json::RawJSON> Compatibility(const Context&, const providers::Scope&, const domain::PackageIdentity&,
                                      const std::string&) const override {
    return json::RawJSON{std::string(kInstallable)};
  }
};

// The one package of these tests, offering v alone.
Package packageOf(Version v) {
  Package p;
  // Source and ecosystem come from the test scope because New refuses a package of any other.
  p.Identity.PackageRef = "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a71";
  p.Identity.SourceID = providers::testutil::TestScope().Source.ID;
  p.Identity.EcosystemID = providers::testutil::TestScope().EcosystemID;
  p.Identity.PackageID = "mod-one";
  p.Name = "Mod One";
  p.Author = "Quill";
  p.Versions = {std::move(v)};
  return p;
}

class ReleaseProvider : public ::testing::Test {
 protected:
  ReleaseProvider() : source(ca) {
    asset = {.Repository = "quill/mod", .Tag = "v1.2.0", .Name = "mod.zip", .ReleaseID = 11, .AssetID = 22,
             .Content = std::string(5000, 'z')};
    source.Add(asset);
  }

  // Derives the reviewed record from the asset the server offers, so the two agree until a test
  // alters one. For the default asset the ID is "github:11:22:" and the digest of its 5000 bytes.
  Package package(const test::ReleaseAsset& a, std::string channel = "STABLE") const {
    const std::string sha = test::ReleaseSource::Digest(a.Content);
    Version v;
    v.ID = "github:" + std::to_string(a.ReleaseID) + ":" + std::to_string(a.AssetID) + ":" + sha;
    // Must equal the asset ID; New refuses a GitHub version in which they differ.
    v.ArtifactID = std::to_string(a.AssetID);
    v.DisplayVersion = a.Tag;
    v.Channel = std::move(channel);
    v.PublishedAt = *ParseRFC3339(a.PublishedAt);
    v.Size = static_cast<std::int64_t>(a.Content.size());
    v.SHA256 = sha;
    v.License = "MIT";
    v.LicenseEvidence = "https://github.com/quill/mod/blob/main/LICENSE";
    v.GitHub = GitHubAsset{.Repository = a.Repository, .ReleaseID = std::to_string(a.ReleaseID),
                           .AssetID = std::to_string(a.AssetID), .Name = a.Name};
    return packageOf(std::move(v));
  }

  Config config(std::vector<Package> packages) const {
    Config c;
    // The API host has to be listed for New to accept the configuration, and the web host for the
    // download address to pass.
    c.HTTP = {.Scope = providers::testutil::TestScope(),
              .Hosts = {test::kReleaseAPIHost, test::kReleaseWebHost, test::kReleaseStorageHost}};
    c.ProviderID = "GITHUB_RELEASES";
    c.Repositories = {"Quill/Mod"};
    c.Packages = std::move(packages);
    return c;
  }

  // Names resolve to the loopback servers and the test authority is the trusted root, so the
  // policy can use real-looking host names without leaving the machine.
  providers::HTTPOptions options() const {
    return {.Network = providers::testutil::LoopbackNetwork(source.Hosts()), .RootCAs = ca.cert_pem(),
            .Clock = &SystemClockInstance()};
  }

  // Declared ahead of source, which is constructed from it; members are initialized in declaration
  // order.
  test::TestCA ca;
  test::ReleaseSource source;
  test::ReleaseAsset asset;
  fixedQualifier qualifier;
};

TEST_F(ReleaseProvider, ResolvesAReviewedGitHubAssetToItsVerifiedDownload) {
  const Package p = package(asset);
  // The download's expiry is dated on the clock the provider was handed.
  ManualClock clock(FromUnixMilli(1760000000000));
  providers::HTTPOptions o = options();
  o.Clock = &clock;
  auto provider = Provider::New(o, &qualifier, config({p}));
  ASSERT_TRUE(provider) << provider.error().Message();
  providers::Download d;
  Error err = (*provider)->ResolveDownload(Background(), providers::testutil::TestScope(), p.Identity,
                                           p.Versions[0].ID, d);
  ASSERT_FALSE(err) << err.Message();
  // Built from the web host, repository, tag and asset name, and taken from the asset's record
  // upstream, since a GitHub version may not carry a download URL itself.
  EXPECT_EQ(d.URL, "https://github.com/quill/mod/releases/download/v1.2.0/mod.zip");
  EXPECT_EQ(d.ExpiresAt, FromUnixMilli(1760000000000) + std::chrono::seconds(300));
  EXPECT_EQ(d.Identity.Kind(), "ModDownloadIdentity");
  EXPECT_NE(d.Identity.canonical().find(R"("sha256":")" + p.Versions[0].SHA256.String()), std::string::npos);
  // The listing holds fewer than 100 assets, so no second page is requested.
  EXPECT_EQ(source.APIRequests(), 3u) << "release, one listing page, asset";
  EXPECT_EQ(source.ArtifactRequests(), 0u) << "the provider never downloads";

  // Without a qualifier the version's installability is unknown.
  auto unqualified = Provider::New(options(), nullptr, config({p}));
  ASSERT_TRUE(unqualified);
  providers::Download none;
  // Upstream still agrees here; the refusal comes from the fallback compatibility, whose
  // installability is UNKNOWN.
  EXPECT_EQ(kindOf((*unqualified)->ResolveDownload(Background(), providers::testutil::TestScope(), p.Identity,
                                                   p.Versions[0].ID, none)),
            providers::KindNotSupported);
  EXPECT_TRUE(none.URL.empty());
}

// The reviewed package is altered instead of the server, which gives the same disagreement. Every
// altered record still satisfies New, because channel, tag, size and name are not part of the
// version ID, so the refusal has to come from the comparison with the API's answers.
TEST_F(ReleaseProvider, RefusesAnUpstreamThatNoLongerSaysWhatWasReviewed) {
  struct Case {
    const char* name;
    void (*change)(Package&) = nullptr;
    std::string_view kind;
  };
  const std::vector<Case> cases = {
      {"a beta channel for a stable release", [](Package& p) { p.Versions[0].Channel = "BETA"; },
       providers::KindInvalidResponse},
      {"another tag", [](Package& p) { p.Versions[0].DisplayVersion = "v1.2.1"; }, providers::KindInvalidResponse},
      {"another size", [](Package& p) { p.Versions[0].Size += 1; }, providers::KindInvalidResponse},
      {"another asset name", [](Package& p) { p.Versions[0].GitHub->Name = "other.zip"; },
       providers::KindInvalidResponse},
  };
  for (const Case& c : cases) {
    Package p = package(asset);
    c.change(p);
    auto provider = Provider::New(options(), &qualifier, config({p}));
    ASSERT_TRUE(provider) << c.name;
    providers::Download d;
    EXPECT_EQ(kindOf((*provider)->ResolveDownload(Background(), providers::testutil::TestScope(), p.Identity,
                                                  p.Versions[0].ID, d)),
              c.kind)
        << c.name;
  }
  Package p = package(asset);
  auto provider = Provider::New(options(), &qualifier, config({p}));
  ASSERT_TRUE(provider);
  providers::Download d;
  // Neither text contains a colon, so find refuses both before any request is made.
  for (const char* version : {"latest", "github"}) {
    EXPECT_EQ(kindOf((*provider)->ResolveDownload(Background(), providers::testutil::TestScope(), p.Identity,
                                                  version, d)),
              providers::KindNotFound);
  }
  // From here every API answer is a 404, which reaches the caller as NOT_FOUND and not as an
  // invalid response.
  source.FailAPI(404);
  EXPECT_EQ(kindOf((*provider)->ResolveDownload(Background(), providers::testutil::TestScope(), p.Identity,
                                                p.Versions[0].ID, d)),
            providers::KindNotFound);
}

// Each row breaks one rule of a configuration that is otherwise accepted, as the last line of the
// test confirms. The HTTPS_RELEASES row is turned away for its repositories, before its GitHub
// versions are looked at.
TEST_F(ReleaseProvider, RefusesConfigurationsOutsideTheRules) {
  struct Case {
    const char* name;
    void (*change)(Config&) = nullptr;
  };
  const std::vector<Case> cases = {
      {"repositories differing in case", [](Config& c) { c.Repositories = {"quill/mod", "QUILL/mod"}; }},
      {"a GitHub version with a download URL",
       [](Config& c) { c.Packages[0].Versions[0].DownloadURL = "https://github.com/x"; }},
      {"HTTPS releases with repositories", [](Config& c) { c.ProviderID = "HTTPS_RELEASES"; }},
      {"a credential host", [](Config& c) { c.HTTP.CredentialHost = test::kReleaseAPIHost; }},
      {"no API host", [](Config& c) { c.HTTP.Hosts = {test::kReleaseWebHost}; }},
      {"another provider", [](Config& c) { c.ProviderID = "STEAM_WORKSHOP"; }},
  };
  for (const Case& c : cases) {
    Config cfg = config({package(asset)});
    c.change(cfg);
    auto provider = Provider::New(options(), &qualifier, cfg);
    // Stops the test if a provider was built, since there would be no error to read below.
    ASSERT_FALSE(provider) << c.name;
    EXPECT_TRUE(Is(provider.error(), domain::ErrInvalidValue)) << c.name;
  }
  // A version's repository may differ from the configured one in case.
  EXPECT_TRUE(Provider::New(options(), &qualifier, config({package(asset)})));
}

// Serves one descriptor at /d.json and resolves the version it describes. The handler reads served
// and mediaType at request time, so a test can change the answer between two calls of resolve.
class DescriptorProvider : public ::testing::Test {
 protected:
  static constexpr const char* kHost = "releases.quillbrook.test";
  DescriptorProvider() : server(ca.IssueServer({.common_name = kHost, .dns_names = {kHost}, .ip_addresses = {}})) {
    // Has the ten members verify demands, each a string, the size included. The sha256 of 64
    // letters "a" belongs to no real file, which does not matter because the artifact is never
    // fetched.
    descriptor = R"({"artifact_id":"mod-one-1","display_version":"1.0","download_url":"https://releases.quillbrook.test/mod.zip",)"
                 R"("license":"MIT","license_evidence":"https://example.org/license","published_at":"2026-11-01T10:00:00Z",)"
                 R"("release_channel":"STABLE","sha256":")" +
                 std::string(64, 'a') + R"(","size_bytes":"100","version_id":"https:mod-one-1:)" + std::string(64, 'a') +
                 R"("})";
    server.Handle("/d.json", [this](const test::HttpRequest&, test::HttpResponse& r) {
      // An empty served stands for the reviewed descriptor.
      r.body = served.empty() ? descriptor : served;
      r.SetHeader("Content-Type", mediaType);
    });
  }
  // Repeats the descriptor's values by hand; a change to one has to be made in the other, or
  // verify refuses the pair.
  Package package() const {
    Version v;
    v.ID = "https:mod-one-1:" + std::string(64, 'a');
    v.ArtifactID = "mod-one-1";
    v.DisplayVersion = "1.0";
    v.Channel = "STABLE";
    v.PublishedAt = *ParseRFC3339("2026-11-01T10:00:00Z");
    v.Size = 100;
    v.SHA256 = std::string(64, 'a');
    v.License = "MIT";
    v.LicenseEvidence = "https://example.org/license";
    v.DownloadURL = "https://releases.quillbrook.test/mod.zip";
    // The digest is taken from descriptor and never from served, so altered bytes cannot match it.
    v.HTTPS = HTTPSDescriptor{.URL = "https://releases.quillbrook.test/d.json",
                              .SHA256 = test::ReleaseSource::Digest(descriptor)};
    return packageOf(std::move(v));
  }
  // Builds a new provider on each call, so nothing carries over from an earlier answer. An error
  // from New is returned like one from resolving.
  Error resolve(providers::Download& d) {
    Config c{.HTTP = {.Scope = providers::testutil::TestScope(), .Hosts = {kHost}},
             .ProviderID = "HTTPS_RELEASES",
             .Packages = {package()}};
    auto p = Provider::New({.Network = providers::testutil::LoopbackNetwork({{kHost, server.port()}}),
                            .RootCAs = ca.cert_pem(), .Clock = &SystemClockInstance()},
                           &qualifier, c);
    if (!p) return p.error();
    return (*p)->ResolveDownload(Background(), providers::testutil::TestScope(), c.Packages[0].Identity,
                                 c.Packages[0].Versions[0].ID, d);
  }
  // Has to precede server, whose certificate it issues during construction.
  test::TestCA ca;
  test::HttpsServer server;
  std::string descriptor;
  std::string served;
  // Accepted for descriptors alone, through the strict flag of fetch.
  std::string mediaType = "application/octet-stream";
  fixedQualifier qualifier;
};

TEST_F(DescriptorProvider, TakesOnlyTheReviewedDescriptorBytes) {
  providers::Download d;
  ASSERT_FALSE(resolve(d));
  EXPECT_EQ(d.URL, "https://releases.quillbrook.test/mod.zip");
  // The same content with one more space is not the reviewed document.
  served = descriptor;
  // Placed after the opening brace, where JSON allows it: the members still read the same, and the
  // digest is what gives the change away.
  served.insert(1, " ");
  providers::Download other;
  EXPECT_EQ(kindOf(resolve(other)), providers::KindInvalidResponse);
  EXPECT_TRUE(other.URL.empty());
  // Back to the reviewed bytes, so the media type is the one thing left to refuse.
  served.clear();
  mediaType = "text/plain";
  EXPECT_EQ(kindOf(resolve(other)), providers::KindInvalidResponse);
}

}  // namespace
}  // namespace qb::modmanager::releases
