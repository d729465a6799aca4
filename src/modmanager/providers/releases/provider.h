// The release source provider: one reviewed version of a package published
// as a release file, either a GitHub release asset (confirmed through the
// release, its asset listing and the asset record) or a file named by a
// small HTTPS descriptor whose bytes have the reviewed digest and which
// repeats the reviewed version. It never downloads the artifact: it hands
// out the verified address with the version's download identity.
//
//   auto p = QB_TRY(releases::Provider::New(options, &qualifier, config));
//   providers::Download d;
//   QB_CHECK(p->ResolveDownload(ctx, scope, identity, versionID, d));
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/json/bind.h"
#include "modmanager/domain/package.h"
#include "modmanager/providers/download.h"
#include "modmanager/providers/http.h"
#include "modmanager/providers/read_model.h"
#include "modmanager/providers/releases/config.h"

namespace qb::modmanager::releases {

// Where GitHub's REST API answers and where its release assets download
// from, unless a configuration names others.
inline constexpr std::string_view kGitHubAPIOrigin = "https://api.github.com";
inline constexpr std::string_view kGitHubWebHost = "github.com";

// The compatibility of a version when no qualifier answers for it.
inline constexpr std::string_view kUnknownCompatibility =
    R"({"installability":"UNKNOWN","runtime":"UNKNOWN","client_requirement":"UNKNOWN","issues":[{"code":"QUALIFICATION_UNKNOWN","severity":"UNKNOWN","message_key":"mod_management.qualification_unknown","package_refs":[],"evidence_refs":[],"dependency_path":null,"relative_path":null}]})";

// Answers a version's compatibility (raw JSON).
class Qualifier {
 public:
  virtual ~Qualifier() = default;
  virtual Result<json::RawJSON> Compatibility(const Context& ctx, const providers::Scope& scope,
                                              const domain::PackageIdentity& identity,
                                              const std::string& version) const = 0;
};

struct Config {
  providers::HTTPPolicy HTTP;
  std::string ProviderID;  // "GITHUB_RELEASES" or "HTTPS_RELEASES"
  std::vector<std::string> Repositories;
  std::vector<Package> Packages;
  std::string GitHubAPIOrigin = std::string(kGitHubAPIOrigin);
  std::string GitHubWebHost = std::string(kGitHubWebHost);
};

class Provider {
 public:
  // ErrInvalidValue for a configuration outside its rules; the client's
  // construction error unchanged.
  static Result<std::unique_ptr<Provider>> New(const providers::HTTPOptions& options, const Qualifier* qualifier,
                                               const Config& config);
  void Close() const { http_->Close(); }

  // The verified download of one configured version. NOT_FOUND for an
  // unconfigured package or version, INVALID_RESPONSE where upstream no
  // longer says what was reviewed, NOT_SUPPORTED for a version that may
  // not be installed; download stays empty on every error.
  Error ResolveDownload(const Context& ctx, const providers::Scope& scope, const domain::PackageIdentity& identity,
                        const std::string& version, providers::Download& download) const;

  // The "ModPackageVersion" model of one version.
  static Result<providers::Model> FrozenVersion(const json::RawJSON& compatibility, const providers::Scope& scope,
                                                const Package& package, const Version& version);

 private:
  Provider() = default;
  Error check(const Context& ctx, const providers::Scope& scope) const;
  Result<std::pair<const Package*, const Version*>> find(const domain::PackageIdentity& identity,
                                                         const std::string& version) const;
  Result<std::string> fetch(const Context& ctx, const std::string& url, bool strict,
                            const providers::Scope& scope) const;
  Result<std::string> verify(const Context& ctx, const providers::Scope& scope, const Version& version) const;
  Result<std::string> verifyGitHub(const Context& ctx, const providers::Scope& scope, const Version& version) const;

  Config config_;
  std::shared_ptr<providers::HTTP> http_;
  const Qualifier* qualifier_ = nullptr;
};

// The largest answer of the releases API or a release document.
inline constexpr std::int64_t kMaxReleaseAnswerBytes = 2 * 1024 * 1024;

// One answer of the releases API by its URL, as fetched and checked for its
// media type and canonical form.
using AnswerFetch = std::function<Result<std::string>(const std::string& url)>;
// The reviewed GitHub asset of version v as the API's release, asset listing
// (up to five pages) and asset records answer: the asset's browser download
// URL when all agree with what was reviewed; INVALID_RESPONSE where one does
// not, NOT_FOUND where the listing lacks the asset.
Result<std::string> JudgeGitHubAnswers(const Config& config, const Version& v, const AnswerFetch& fetch);

// The text rule of names and labels: not blank (unless allowed), UTF-8, at
// most max code points, no NUL and no carriage return.
bool textRule(std::string_view text, std::size_t max, bool allowEmpty);
// An https URL of at most 8192 bytes without user information, fragment
// or port other than 443; on one of hosts when hosts is given.
bool httpsURL(std::string_view text, const std::vector<std::string>* hosts);

}  // namespace qb::modmanager::releases
