// The release source provider.
#include "modmanager/providers/releases/provider.h"

#include <algorithm>
#include <map>
#include <regex>
#include <set>

#include "base/crypto/sha256.h"
#include "base/encoding/ascii.h"
#include "base/encoding/hex.h"
#include "base/encoding/utf8.h"
#include "base/json/reader.h"
#include "base/time/clock.h"
#include "base/time/format.h"
#include "modmanager/domain/errors.h"
#include "modmanager/providers/releases/material_policy.h"
#include "modmanager/signing/canonical_json.h"

namespace qb::modmanager::releases {

using namespace std::chrono_literals;
using providers::FailureError;

namespace {


// Two parts of 1 to 100 characters around a single slash, neither starting with a dot or hyphen,
// so "../x" and "a/b/c" fail. The text goes unescaped into API paths, which is why slashes, "?"
// and "#" must stay out.
const std::regex& repositoryPattern() {
  static const std::regex r("^[A-Za-z0-9_][A-Za-z0-9_.-]{0,99}/[A-Za-z0-9_][A-Za-z0-9_.-]{0,99}$");
  return r;
}
// Leaves out the colon, which separates the parts of a version ID.
const std::regex& artifactPattern() {
  static const std::regex r("^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$");
  return r;
}
// A positive decimal that fits a signed 64-bit integer, without sign or leading zero. Up to 18
// digits always fit; at 19 digits both texts have equal length, so comparing them as text orders
// them as numbers: "9223372036854775808" is refused.
bool numericID(std::string_view s) {
  static const std::regex r("^[1-9][0-9]{0,18}$");
  if (!std::regex_match(s.begin(), s.end(), r)) return false;
  return s.size() < 19 || s <= "9223372036854775807";
}

Error invalid() { return FailureError(providers::KindInvalidResponse); }
Error notFound() { return FailureError(providers::KindNotFound); }

// The epoch counts as an unset time; nothing about a zone is examined.
bool utc(Time t) { return t.time_since_epoch().count() != 0; }

// The members of a JSON object by key; numbers and strings as their text.
struct object {
  // Borrowed, and read without a null check: the parsed document must outlive this view.
  const json::Value* v = nullptr;
  // A number comes back as its written text, so the ID 11 compares equal to "11" without passing
  // through floating point. A missing member, null, a boolean or a nested value gives nothing,
  // which never equals an expected string.
  std::optional<std::string> text(std::string_view key) const {
    const json::Value* m = v->Find(key);
    if (m == nullptr) return std::nullopt;
    if (m->is_string()) return m->string_value();
    if (m->is_number()) return m->number_text();
    return std::nullopt;
  }
  std::optional<bool> flag(std::string_view key) const {
    const json::Value* m = v->Find(key);
    if (m == nullptr || !m->is_bool()) return std::nullopt;
    return m->bool_value();
  }
};

// Besides naming the same instant, the text must end in Z: "2026-11-01T11:00:00+01:00" is refused
// for 10:00 UTC even though the instants agree.
bool sameInstant(const std::optional<std::string>& text, Time want) {
  if (!text) return false;
  auto t = ParseRFC3339(*text);
  if (!t || *t != want) return false;
  return text->ends_with("Z") || text->ends_with("z");
}

std::string decimal(std::int64_t n) { return std::to_string(n); }

}  // namespace

// Length is counted in code points after the encoding is known to be valid, so 200 two-byte
// letters pass a limit of 200. With allowEmpty, blank text passes as well as empty text.
bool textRule(std::string_view text, std::size_t max, bool allowEmpty) {
  if (!allowEmpty && encoding::TrimSpace(text).empty()) return false;
  if (!encoding::ValidUTF8(text) || encoding::CountCodePoints(text) > max) return false;
  return text.find('\0') == std::string_view::npos && text.find('\r') == std::string_view::npos;
}

// The scheme may be in any case, but the host is compared byte for byte with the list, so an
// upper-case host does not match a lower-case entry.
bool httpsURL(std::string_view text, const std::vector<std::string>* hosts) {
  if (text.size() > 8192 || text.size() < 8 || encoding::ToLowerASCII(text.substr(0, 8)) != "https://") return false;
  if (text.find('#') != std::string_view::npos) return false;
  const std::size_t end = text.find_first_of("/?", 8);
  std::string_view authority = text.substr(8, end == std::string_view::npos ? std::string_view::npos : end - 8);
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  if (std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    if (authority.substr(colon + 1) != "443") return false;
    host = authority.substr(0, colon);
  }
  if (host.empty()) return false;
  if (hosts == nullptr) return true;
  return std::find(hosts->begin(), hosts->end(), host) != hosts->end();
}

// Checks everything the later calls rely on, so that they can dereference and concatenate without
// checking again. The client is built last, and any failure before that returns no provider at
// all.
Result<std::unique_ptr<Provider>> Provider::New(const providers::HTTPOptions& options, const Qualifier* qualifier,
                                                const Config& in) {
  const Error bad = domain::ErrInvalidValue;
  // Requests of this provider carry no credentials, so a credential host or an authorization hook
  // is refused instead of being ignored.
  if (in.HTTP.Scope.Validate() || !in.HTTP.CredentialHost.empty() || options.Authorization) return Fail(bad);
  if (in.ProviderID != "GITHUB_RELEASES" && in.ProviderID != "HTTPS_RELEASES") return Fail(bad);
  if (in.Packages.size() > 64 || in.Repositories.size() > 64) return Fail(bad);
  auto out = std::unique_ptr<Provider>(new Provider());
  out->config_ = in;  // a deep copy: every member is a value
  Config& c = out->config_;
  if (c.HTTP.MaxResponseBytes > kMaxReleaseAnswerBytes) return Fail(bad);
  std::set<std::string> repositories;
  for (const std::string& r : c.Repositories) {
    // Kept in lower case, so "quill/mod" and "QUILL/mod" are duplicates, and the version check
    // below can look up a repository in any spelling.
    if (!std::regex_match(r, repositoryPattern()) || !repositories.insert(encoding::ToLowerASCII(r)).second) {
      return Fail(bad);
    }
  }
  if (c.ProviderID == "HTTPS_RELEASES" && !c.Repositories.empty()) return Fail(bad);
  // Compared in the GitHub branch alone, so an HTTPS_RELEASES configuration can keep the default
  // origin without listing its host.
  const std::string apiHost = materialOriginHost(c.GitHubAPIOrigin).value_or("");
  std::set<std::string> refs;
  std::set<std::string> ids;
  std::size_t versions = 0;
  for (const Package& p : c.Packages) {
    if (p.Identity.Validate() || !(p.Identity.SourceID == c.HTTP.Scope.Source.ID) ||
        p.Identity.EcosystemID != c.HTTP.Scope.EcosystemID) {
      return Fail(bad);
    }
    // Both the reference and the ID are unique across packages, which lets find stop at the first
    // package with the wanted identity.
    if (!refs.insert(p.Identity.PackageRef.String()).second || !ids.insert(p.Identity.PackageID).second) {
      return Fail(bad);
    }
    if (!textRule(p.Name, 200, false) || !textRule(p.Author, 200, false) || !textRule(p.Summary, 2000, true)) {
      return Fail(bad);
    }
    // The sum runs over all packages: eight packages of 32 versions reach 256, and one more
    // version is refused.
    if (p.Versions.empty() || p.Versions.size() > 32 || (versions += p.Versions.size()) > 256) return Fail(bad);
    std::set<std::string> versionIDs;
    std::set<Time> published;
    for (const Version& v : p.Versions) {
      if (v.SHA256.Validate() || v.Size < 1 || !textRule(v.DisplayVersion, 200, false) ||
          !textRule(v.License, 200, false) || !httpsURL(v.LicenseEvidence, nullptr) || !utc(v.PublishedAt)) {
        return Fail(bad);
      }
      if (v.Channel != "STABLE" && v.Channel != "BETA" && v.Channel != "ALPHA" && v.Channel != "UNKNOWN") {
        return Fail(bad);
      }
      // Exactly one of GitHub and HTTPS is set, matching the provider, and verify dereferences it
      // on that ground. The ID must spell out release, asset and digest, as in "github:11:22:" and
      // the digest, so a changed file needs a new ID. The download URL stays empty here because it
      // is taken from the API's answer.
      if (c.ProviderID == "GITHUB_RELEASES") {
        if (!v.GitHub || v.HTTPS || !repositories.contains(encoding::ToLowerASCII(v.GitHub->Repository)) ||
            !numericID(v.GitHub->ReleaseID) || !numericID(v.GitHub->AssetID) ||
            !textRule(v.GitHub->Name, 200, false) || v.GitHub->Name.find_first_of("/\\") != std::string::npos ||
            v.ArtifactID != v.GitHub->AssetID ||
            v.ID != "github:" + v.GitHub->ReleaseID + ":" + v.GitHub->AssetID + ":" + v.SHA256.String() ||
            !v.DownloadURL.empty() ||
            std::find(c.HTTP.Hosts.begin(), c.HTTP.Hosts.end(), apiHost) == c.HTTP.Hosts.end()) {
          return Fail(bad);
        }
      } else {
        // The descriptor and the artifact must both lie on the policy's hosts; the license
        // evidence above may be on any host, as nothing here fetches it.
        if (!v.HTTPS || v.GitHub || !std::regex_match(v.ArtifactID, artifactPattern()) ||
            v.ID != "https:" + v.ArtifactID + ":" + v.SHA256.String() || v.HTTPS->SHA256.Validate() ||
            !httpsURL(v.HTTPS->URL, &c.HTTP.Hosts) || !httpsURL(v.DownloadURL, &c.HTTP.Hosts)) {
          return Fail(bad);
        }
      }
      // Within a package neither an ID nor a publication instant may repeat.
      if (!versionIDs.insert(v.ID).second || !published.insert(v.PublishedAt).second) return Fail(bad);
    }
  }
  out->http_ = QB_TRY(providers::HTTP::New(options, c.HTTP));
  // Not owned: the qualifier must outlive the provider. Null is allowed and makes ResolveDownload
  // fall back to unknown compatibility.
  out->qualifier_ = qualifier;
  return out;
}

// A canceled context is reported ahead of a wrong scope. The scope must equal the configured one,
// so a provider serves a single scope.
Error Provider::check(const Context& ctx, const providers::Scope& scope) const {
  if (ctx.Err()) return Cause(ctx);
  if (scope.Validate() || !(scope == config_.HTTP.Scope)) return domain::ErrInvalidValue;
  return {};
}

// The pointers lead into config_, which stays unchanged after New, and hold as long as the
// provider does.
Result<std::pair<const Package*, const Version*>> Provider::find(const domain::PackageIdentity& identity,
                                                                 const std::string& version) const {
  for (const Package& p : config_.Packages) {
    if (!(p.Identity == identity)) continue;
    // A version has to be named by its full ID; "latest" or a bare label is never resolved to one.
    if (version == "latest" || version.find(':') == std::string::npos) return Fail(notFound());
    for (const Version& v : p.Versions) {
      if (v.ID == version) return std::pair{&p, &v};
    }
    return Fail(notFound());
  }
  return Fail(notFound());
}

// With strict set, application/octet-stream is accepted too; verify uses that for the descriptor,
// whose digest it then checks. A missing or unparsable content type and a compressed body are
// refused.
Result<std::string> Provider::fetch(const Context& ctx, const std::string& url, bool strict,
                                    const providers::Scope& scope) const {
  providers::HTTPRequest req{.URL = url, .Accept = "application/json", .Use = ports::CredentialUse("METADATA")};
  providers::HTTPResponse r = QB_TRY(http_->Do(ctx, scope, req));
  const std::string media = http::ParseMediaType(r.ContentType).value_or("");
  const bool encoding = r.ContentEncoding.empty() || r.ContentEncoding == "identity";
  if (r.ContentType.empty() || r.Status != 200 || !encoding ||
      !(media == "application/json" || media == "application/vnd.github+json" ||
        (strict && media == "application/octet-stream"))) {
    return Fail(invalid());
  }
  // Serves as a gate: its result is dropped and the body returned as received, because verify
  // hashes those exact bytes.
  if (!signing::CanonicalJSON(r.Body, kMaxReleaseAnswerBytes)) return Fail(invalid());
  return r.Body;
}

Result<std::string> Provider::verify(const Context& ctx, const providers::Scope& scope, const Version& v) const {
  if (config_.ProviderID == "GITHUB_RELEASES") return verifyGitHub(ctx, scope, v);
  std::string body = QB_TRY(fetch(ctx, v.HTTPS->URL, true, scope));
  // The digest comes before parsing, so JSON is read only from the reviewed bytes.
  if (encoding::HexEncode(crypto::Sha256Sum(body)) != v.HTTPS->SHA256.String()) return Fail(invalid());
  auto doc = json::Parse(body);
  if (!doc || !doc->is_object()) return Fail(invalid());
  // Strict: exactly the ten members, each a string in the form the record
  // writes back.
  static const std::set<std::string> members = {"version_id", "artifact_id",   "display_version", "release_channel",
                                                "published_at", "size_bytes",  "sha256",          "download_url",
                                                "license",    "license_evidence"};
  // Unknown, repeated and non-string members end the loop, and the count afterwards proves that
  // none is missing. That is what makes the dereferences of d.text below valid.
  std::set<std::string> seen;
  for (const auto& [key, value] : doc->object()) {
    if (!members.contains(key) || !value.is_string() || !seen.insert(key).second) return Fail(invalid());
  }
  if (seen.size() != members.size()) return Fail(invalid());
  object d{&*doc};
  const std::string published = *d.text("published_at");
  auto at = ParseRFC3339(published);
  // Formatting the parsed time must give back the same text, so another spelling of the same
  // instant is refused.
  if (!at || FormatRFC3339Nano(*at) != published || *at != v.PublishedAt) return Fail(invalid());
  if (*d.text("version_id") != v.ID || *d.text("artifact_id") != v.ArtifactID ||
      *d.text("display_version") != v.DisplayVersion || *d.text("release_channel") != v.Channel ||
      *d.text("size_bytes") != decimal(v.Size) || *d.text("sha256") != v.SHA256.String() ||
      *d.text("download_url") != v.DownloadURL || *d.text("license") != v.License ||
      *d.text("license_evidence") != v.LicenseEvidence) {
    return Fail(invalid());
  }
  return *d.text("download_url");
}

Result<std::string> Provider::verifyGitHub(const Context& ctx, const providers::Scope& scope, const Version& v) const {
  return JudgeGitHubAnswers(config_, v, [&](const std::string& url) { return fetch(ctx, url, false, scope); });
}

// Reads the release, then its listing, then the asset's own record, and stops at the first
// disagreement. An asset on the first page takes three fetches, one on the fifth page seven.
// v.GitHub must be set.
Result<std::string> JudgeGitHubAnswers(const Config& config, const Version& v, const AnswerFetch& fetch) {
  const GitHubAsset& g = *v.GitHub;
  // Also the expected start of the url members, so upstream must spell the repository exactly as
  // the version does, case included.
  const std::string base = config.GitHubAPIOrigin + "/repos/" + g.Repository + "/releases/";
  std::string releaseBody = QB_TRY(fetch(base + g.ReleaseID));
  auto release = json::Parse(releaseBody);
  if (!release || !release->is_object()) return Fail(invalid());
  object r{&*release};
  auto prerelease = r.flag("prerelease");
  // A release without the prerelease flag fails for every channel, UNKNOWN included. BETA and
  // ALPHA both need the flag to be true and are not told apart.
  const bool channelOK = prerelease && (v.Channel == "UNKNOWN" || (v.Channel == "STABLE" && !*prerelease) ||
                                        ((v.Channel == "BETA" || v.Channel == "ALPHA") && *prerelease));
  if (r.text("id") != g.ReleaseID || r.text("url") != base + g.ReleaseID || r.text("tag_name") != v.DisplayVersion ||
      r.flag("draft") != std::optional<bool>(false) || !channelOK || !sameInstant(r.text("published_at"), v.PublishedAt)) {
    return Fail(invalid());
  }
  // Applied to the listing entry and to the asset's own record. The address must match the one
  // built from repository, tag and name, with or without ":443", so a permitted host alone is not
  // enough.
  auto validAsset = [&](object a) {
    const std::string download = a.text("browser_download_url").value_or("");
    std::vector<std::string> hosts = config.HTTP.Hosts;
    const std::string path = "/" + g.Repository + "/releases/download/" + v.DisplayVersion + "/" + g.Name;
    const std::string prefix = "https://" + config.GitHubWebHost;
    return a.text("id") == g.AssetID && a.text("url") == base + "assets/" + g.AssetID && a.text("name") == g.Name &&
           a.text("state") == std::optional<std::string>("uploaded") && a.text("size") == decimal(v.Size) &&
           a.text("digest") == "sha256:" + v.SHA256.String() && httpsURL(download, &hosts) &&
           download.find('?') == std::string::npos &&
           (download == prefix + path || download == prefix + ":443" + path);
  };
  bool found = false;
  // Covers at most 500 assets. The loop ends once the asset is found or a page holds fewer than
  // 100 entries, which marks the last page.
  for (int page = 1; page <= 5 && !found; ++page) {
    std::string body =
        QB_TRY(fetch(base + g.ReleaseID + "/assets?per_page=100&page=" + std::to_string(page)));
    auto list = json::Parse(body);
    if (!list || !list->is_array() || list->array().size() > 100) return Fail(invalid());
    int matches = 0;
    for (const json::Value& entry : list->array()) {
      // Other assets are passed over unchecked. The scan goes on after a match, so a second entry
      // with the same ID on that page is refused.
      if (!entry.is_object() || object{&entry}.text("id") != g.AssetID) continue;
      if (++matches > 1 || !validAsset(object{&entry})) return Fail(invalid());
      found = true;
    }
    if (list->array().size() < 100) break;
  }
  if (!found) return Fail(notFound());
  std::string assetBody = QB_TRY(fetch(base + "assets/" + g.AssetID));
  auto asset = json::Parse(assetBody);
  if (!asset || !asset->is_object() || !validAsset(object{&*asset})) return Fail(invalid());
  return *object{&*asset}.text("browser_download_url");
}

Result<providers::Model> Provider::FrozenVersion(const json::RawJSON& compatibility, const providers::Scope& scope,
                                                 const Package& package, const Version& v) {
  // Tested here as well because this method is public and static, so the package need not have
  // passed through New.
  if (scope.Validate() || !(package.Identity.SourceID == scope.Source.ID) ||
      package.Identity.EcosystemID != scope.EcosystemID) {
    return Fail(domain::ErrInvalidValue);
  }
  auto identity = json::Marshal(package.Identity);
  auto str = [](std::string_view s) { return json::Marshal(std::string(s)).value(); };
  if (!identity) return Fail(invalid());
  // The compatibility text is inserted as raw JSON, while the other variable strings go through
  // str to be quoted and escaped. The size is written as a string, and the artifact's digest
  // serves as both content revision and sha256.
  std::string doc = R"({"publisher_signature":null,"identity":)" + *identity + R"(,"version_id":)" + str(v.ID) +
                    R"(,"display_version":)" + str(v.DisplayVersion) + R"(,"release_channel":)" + str(v.Channel) +
                    R"(,"dependency_edges":[],"compatibility":)" + compatibility.text +
                    R"(,"download_identity":{"source_revision":)" + str(scope.Source.Revision.String()) +
                    R"(,"version_id":)" + str(v.ID) + R"(,"artifact_id":)" + str(v.ArtifactID) +
                    R"(,"content_revision":)" + str(v.SHA256.String()) + R"(,"sha256":)" + str(v.SHA256.String()) +
                    R"(,"pinning":"REVIEWED_SNAPSHOT"},"published_at":)" + str(FormatRFC3339Nano(v.PublishedAt)) +
                    R"(,"size_bytes":)" + str(decimal(v.Size)) + "}";
  auto model = providers::NewModel("ModPackageVersion", doc);
  if (!model) return Fail(invalid());
  return model;
}

namespace {

// What of a qualifier's error may pass on.
Error sourceError(const Error& err) {
  // Cancellation and deadline stay recognizable to the caller. A failure of a listed kind keeps
  // its retry delay; anything else, including a negative delay, becomes source unavailable, so the
  // qualifier's own error text goes no further.
  if (Is(err, ErrCanceled)) return ErrCanceled;
  if (Is(err, ErrDeadlineExceeded)) return ErrDeadlineExceeded;
  if (const providers::Failure* f = providers::FailureOf(err); f != nullptr && f->RetryAfter >= Duration::zero()) {
    for (std::string_view k : {providers::KindNotFound, providers::KindRateLimited, providers::KindAccessDenied,
                               providers::KindNotSupported, providers::KindInvalidResponse,
                               providers::KindSourceUnavailable}) {
      if (f->Kind == k) return FailureError(*f);
    }
  }
  return FailureError(providers::KindSourceUnavailable);
}

}  // namespace

Error Provider::ResolveDownload(const Context& parent, const providers::Scope& scope,
                                const domain::PackageIdentity& identity, const std::string& version,
                                providers::Download& download) const {
  // One budget of 30 seconds covers the upstream fetches and the qualifier together.
  auto [ctx, cancel] = WithTimeout(parent, 30s, http_->clock());
  QB_CHECK(check(ctx, scope));
  auto [package, v] = QB_TRY(find(identity, version));
  // Upstream is confirmed first, so the qualifier is asked only about a version that still
  // matches.
  std::string address = QB_TRY(verify(ctx, scope, *v));
  json::RawJSON compatibility{std::string(kUnknownCompatibility)};
  if (qualifier_ != nullptr) {
    auto answered = qualifier_->Compatibility(ctx, scope, package->Identity, v->ID);
    if (!answered) return sourceError(answered.error());
    compatibility = *answered;
  }
  // The qualifier may have answered after the deadline without reporting it.
  if (ctx.Err()) return Cause(ctx);
  providers::Model model = QB_TRY(FrozenVersion(compatibility, scope, *package, *v));
  auto parsed = json::Parse(model.canonical());
  const json::Value* compat = parsed ? parsed->Find("compatibility") : nullptr;
  const json::Value* installability = compat != nullptr ? compat->Find("installability") : nullptr;
  if (installability == nullptr || !installability->is_string()) return invalid();
  // The fallback compatibility says UNKNOWN, so without a qualifier every version ends here.
  if (installability->string_value() != "INSTALLABLE") return FailureError(providers::KindNotSupported);
  const json::Value* fixed = parsed->Find("download_identity");
  auto fixedText = json::Marshal(*fixed);
  if (!fixedText) return invalid();
  providers::Model frozen = QB_TRY(providers::NewModel("ModDownloadIdentity", *fixedText));
  // Nothing below can return an error, and nothing above writes to download, so a failed call
  // leaves it as the caller passed it.
  download.Package = package->Identity;
  download.Identity = std::move(frozen);
  download.URL = std::move(address);
  download.Workshop.reset();
  // Rounded down to whole microseconds, so the expiry is never later than 300 seconds from now.
  download.ExpiresAt = std::chrono::floor<std::chrono::microseconds>(http_->clock().Now()) + 300s;
  return {};
}

}  // namespace qb::modmanager::releases
