// A releases API's answers, as the mod manager's releases provider reads
// them to resolve a reviewed GitHub asset: the release, the listing of its
// assets, and the asset. A loopback fake of the API with a certificate of
// the test's root serves a reviewed release; the first byte picks which of
// the three answers is the rest of the input instead. No crash, every
// refusal one of the provider's failures, and a resolved download that is
// the reviewed asset's own URL.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/time/clock.h"
#include "base/time/format.h"
#include "modmanager/providers/releases/provider.h"
#include "modmanager/providers/test_network.h"
#include "modmanager/providers/test_scope.h"
#include "support/release_source.h"
#include "support/test_ca.h"

namespace {

using namespace qb;
using namespace qb::modmanager;
using namespace qb::modmanager::releases;

struct fixedQualifier : Qualifier {
  Result<json::RawJSON> Compatibility(const Context&, const providers::Scope&, const domain::PackageIdentity&,
                                      const std::string&) const override {
    return json::RawJSON{R"({"installability":"INSTALLABLE","runtime":"VERIFIED","client_requirement":"NONE","issues":[]})"};
  }
};

const test::ReleaseAsset kAsset{.Repository = "quill/mod", .Tag = "v1.2.0", .Name = "mod.zip", .ReleaseID = 11,
                                .AssetID = 22, .Content = std::string(5000, 'z')};
constexpr const char* kURL = "https://github.com/quill/mod/releases/download/v1.2.0/mod.zip";

Package package() {
  const std::string sha = test::ReleaseSource::Digest(kAsset.Content);
  Version v;
  v.ID = "github:11:22:" + sha;
  v.ArtifactID = "22";
  v.DisplayVersion = kAsset.Tag;
  v.Channel = "STABLE";
  v.PublishedAt = *ParseRFC3339(kAsset.PublishedAt);
  v.Size = static_cast<std::int64_t>(kAsset.Content.size());
  v.SHA256 = sha;
  v.License = "MIT";
  v.LicenseEvidence = "https://github.com/quill/mod/blob/main/LICENSE";
  v.GitHub = GitHubAsset{.Repository = kAsset.Repository, .ReleaseID = "11", .AssetID = "22", .Name = kAsset.Name};
  Package p;
  p.Identity.PackageRef = "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a71";
  p.Identity.SourceID = providers::testutil::TestScope().Source.ID;
  p.Identity.EcosystemID = providers::testutil::TestScope().EcosystemID;
  p.Identity.PackageID = "mod-one";
  p.Name = "Mod One";
  p.Author = "Quill";
  p.Versions = {std::move(v)};
  return p;
}

struct fixture {
  test::TestCA ca;
  test::ReleaseSource source{ca, {.record_requests = false, .keep_alive_requests = 1000000, .no_delay = true}};
  fixedQualifier qualifier;
  Package reviewed = package();
  std::unique_ptr<Provider> provider;

  fixture() {
    source.Add(kAsset);
    Config c;
    c.HTTP = {.Scope = providers::testutil::TestScope(),
              .Hosts = {test::kReleaseAPIHost, test::kReleaseWebHost, test::kReleaseStorageHost}};
    c.ProviderID = "GITHUB_RELEASES";
    c.Repositories = {"Quill/Mod"};
    c.Packages = {reviewed};
    auto p = Provider::New({.Network = providers::testutil::LoopbackNetwork(source.Hosts()), .RootCAs = ca.cert_pem(),
                            .Clock = &SystemClockInstance()},
                           &qualifier, c);
    if (!p) {
      std::fprintf(stderr, "provider: %s\n", p.error().Message().c_str());
      std::abort();
    }
    provider = std::move(*p);
  }
};

fixture& shared() {
  static fixture* f = new fixture();  // lives as long as the process
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  fixture& f = shared();
  // The fake's handlers answer the reviewed release; one is replaced by the
  // input for this run, the others put back.
  f.source.Add(kAsset);
  const std::string base = "/repos/quill/mod/releases/";
  const std::string paths[] = {base + "11", base + "11/assets", base + "assets/22"};
  f.source.server().Handle(paths[data[0] % 3],
                           [body = std::string(reinterpret_cast<const char*>(data) + 1, size - 1)](
                               const test::HttpRequest&, test::HttpResponse& res) {
                             res.SetHeader("Content-Type", "application/json; charset=utf-8");
                             res.body = body;
                           });
  providers::Download d;
  Error err = f.provider->ResolveDownload(Background(), providers::testutil::TestScope(), f.reviewed.Identity,
                                          f.reviewed.Versions[0].ID, d);
  // QB_FUZZ_TRACE set: each outcome on standard error, to see which seeds
  // go how far.
  if (std::getenv("QB_FUZZ_TRACE") != nullptr) std::fprintf(stderr, "resolve: %s\n", err ? err.Message().c_str() : "ok");
  if (err) {
    if (providers::FailureOf(err) == nullptr) {
      std::fprintf(stderr, "a refusal of another kind: %s\n", err.Message().c_str());
      std::abort();
    }
    return 0;
  }
  if (d.URL != kURL) {
    std::fprintf(stderr, "a download of another URL: %s\n", d.URL.c_str());
    std::abort();
  }
  return 0;
}
