// A releases API's answers, as the mod manager's releases provider reads
// them to resolve a reviewed GitHub asset: the release, the listing of its
// assets, and the asset. The reviewed release's own answers (as the tests'
// fake of the API serves them) are handed over in memory, each through the
// canonical form the provider's fetch requires; the first byte picks which
// of the three is the rest of the input instead. No crash, every refusal one
// of the provider's failures, and a resolved download that is the reviewed
// asset's own URL.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/time/format.h"
#include "modmanager/providers/releases/provider.h"
#include "modmanager/providers/providers_test_scope.h"
#include "modmanager/signing/canonical_json.h"
#include "support/release_source.h"

namespace {

using namespace qb;
using namespace qb::modmanager;
using namespace qb::modmanager::releases;

const test::ReleaseAsset kAsset{.Repository = "quill/mod", .Tag = "v1.2.0", .Name = "mod.zip", .ReleaseID = 11,
                                .AssetID = 22, .Content = std::string(5000, 'z')};
constexpr const char* kURL = "https://github.com/quill/mod/releases/download/v1.2.0/mod.zip";
const std::string kBase = std::string(kGitHubAPIOrigin) + "/repos/quill/mod/releases/";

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
  Config config;
  Package reviewed = package();
  std::string answers[3] = {test::ReleaseSource::ReleaseJSON(kAsset), "[" + test::ReleaseSource::AssetJSON(kAsset) + "]",
                            test::ReleaseSource::AssetJSON(kAsset)};

  fixture() {
    config.HTTP = {.Scope = providers::testutil::TestScope(),
                   .Hosts = {test::kReleaseAPIHost, test::kReleaseWebHost, test::kReleaseStorageHost}};
    config.ProviderID = "GITHUB_RELEASES";
    config.Repositories = {"Quill/Mod"};
    config.Packages = {reviewed};
  }
};

const fixture& shared() {
  static const fixture* f = new fixture();  // lives as long as the process
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const fixture& f = shared();
  const std::size_t replaced = data[0] % 3;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto answer = [&](std::size_t which) -> const std::string& { return which == replaced ? input : f.answers[which]; };
  const AnswerFetch fetch = [&](const std::string& url) -> Result<std::string> {
    const std::string* body = nullptr;
    static const std::string empty = "[]";
    if (url == kBase + "11") {
      body = &answer(0);
    } else if (url == kBase + "11/assets?per_page=100&page=1") {
      body = &answer(1);
    } else if (url.starts_with(kBase + "11/assets?per_page=100&page=")) {
      body = &empty;  // one page holds every asset of this release
    } else if (url == kBase + "assets/22") {
      body = &answer(2);
    } else {
      std::fprintf(stderr, "a request of another URL: %s\n", url.c_str());
      std::abort();
    }
    if (!signing::CanonicalJSON(*body, kMaxReleaseAnswerBytes)) {
      return Fail(providers::FailureError(providers::KindInvalidResponse));
    }
    return *body;
  };
  auto url = JudgeGitHubAnswers(f.config, f.reviewed.Versions[0], fetch);
  // QB_FUZZ_TRACE set: each outcome on standard error, to see which seeds
  // go how far.
  if (std::getenv("QB_FUZZ_TRACE") != nullptr) {
    std::fprintf(stderr, "resolve: %s\n", url ? "ok" : url.error().Message().c_str());
  }
  if (!url) {
    if (providers::FailureOf(url.error()) == nullptr) {
      std::fprintf(stderr, "a refusal of another kind: %s\n", url.error().Message().c_str());
      std::abort();
    }
    return 0;
  }
  if (*url != kURL) {
    std::fprintf(stderr, "a download of another URL: %s\n", url->c_str());
    std::abort();
  }
  return 0;
}
