/*
 * Plays three hosts of a release source with one HTTPS server, telling them apart by path alone.
 * Adding an asset installs its release record, asset listing, asset record, browser download and
 * blob; the download redirects to the blob, whose path is the content's digest. Handlers keep
 * their own copy of the asset but read the failure settings under mu_ at request time, so a test
 * can change them between requests.
 */
#include "support/release_source.h"

#include <openssl/sha.h>

#include <cstdio>

namespace qb::test {
namespace {

// Escapes nothing, so the text must hold no quote, backslash or control character.
std::string quote(const std::string& s) { return "\"" + s + "\""; }

// Ends in a slash: the release's number follows directly, as in "releases/11", and an asset's
// after "assets/", as in "releases/assets/22".
std::string releaseBase(const ReleaseAsset& a) {
  return std::string("https://") + kReleaseAPIHost + "/repos/" + a.Repository + "/releases/";
}

// Digest and size come from the true content whatever the artifact mode, so a client can hold
// altered bytes against this record.
std::string assetJSON(const ReleaseAsset& a) {
  return "{\"browser_download_url\":" +
         quote(std::string("https://") + kReleaseWebHost + "/" + a.Repository + "/releases/download/" + a.Tag + "/" +
               a.Name) +
         ",\"digest\":" + quote("sha256:" + ReleaseSource::Digest(a.Content)) + ",\"id\":" + std::to_string(a.AssetID) +
         ",\"name\":" + quote(a.Name) + ",\"size\":" + std::to_string(a.Content.size()) +
         ",\"state\":\"uploaded\",\"url\":" + quote(releaseBase(a) + "assets/" + std::to_string(a.AssetID)) + "}";
}

void json(HttpResponse& r, std::string body) {
  r.body = std::move(body);
  r.SetHeader("Content-Type", "application/json; charset=utf-8");
}

}  // namespace

std::string ReleaseSource::ReleaseJSON(const ReleaseAsset& a) {
  return "{\"draft\":false,\"id\":" + std::to_string(a.ReleaseID) + ",\"prerelease\":" +
         (a.Prerelease ? "true" : "false") + ",\"published_at\":" + quote(a.PublishedAt) + ",\"tag_name\":" +
         quote(a.Tag) + ",\"url\":" + quote(releaseBase(a) + std::to_string(a.ReleaseID)) + "}";
}

std::string ReleaseSource::AssetJSON(const ReleaseAsset& a) { return assetJSON(a); }

std::string ReleaseSource::Digest(const std::string& content) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), md);
  std::string out;
  // Two hex digits and the terminating null that snprintf writes.
  char buf[3];
  for (unsigned char c : md) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

// One certificate names all three hosts, since the same server answers for them and a redirect
// from one to another comes back to it.
ReleaseSource::ReleaseSource(const TestCA& ca, HttpsServerOptions server)
    : server_(std::make_unique<HttpsServer>(
          ca.IssueServer({.common_name = kReleaseAPIHost,
                          .dns_names = {kReleaseAPIHost, kReleaseWebHost, kReleaseStorageHost},
                          .ip_addresses = {}}),
          server)) {}

std::map<std::string, uint16_t> ReleaseSource::Hosts() const {
  return {{kReleaseAPIHost, server_->port()}, {kReleaseWebHost, server_->port()},
          {kReleaseStorageHost, server_->port()}};
}

void ReleaseSource::SetArtifactMode(ArtifactMode mode) {
  sync::MutexLock lock(mu_);
  mode_ = mode;
  // Rearms the cut: setting kCut again makes one more download break off.
  cutDone_ = false;
}

void ReleaseSource::FailAPI(int status) {
  sync::MutexLock lock(mu_);
  apiStatus_ = status;
}

void ReleaseSource::Add(ReleaseAsset asset) { install(asset); }

void ReleaseSource::install(const ReleaseAsset& a) {
  const std::string base = "/repos/" + a.Repository + "/releases/";
  // Counts an API request and, when a failure is set, answers it; true tells the caller that the
  // response is finished. The count includes the failed requests.
  auto api = [this](HttpResponse& r) {
    ++apiRequests_;
    sync::MutexLock lock(mu_);
    if (apiStatus_ == 0) return false;
    r.status = apiStatus_;
    return true;
  };
  server_->Handle(base + std::to_string(a.ReleaseID), [a, api](const HttpRequest&, HttpResponse& r) {
    if (api(r)) return;
    json(r, ReleaseJSON(a));
  });
  server_->Handle(base + std::to_string(a.ReleaseID) + "/assets", [a, api](const HttpRequest& req, HttpResponse& r) {
    if (api(r)) return;
    // One page holds every asset of this fake's releases.
    json(r, req.target.find("page=1") != std::string::npos ? "[" + AssetJSON(a) + "]" : "[]");
  });
  server_->Handle(base + "assets/" + std::to_string(a.AssetID), [a, api](const HttpRequest&, HttpResponse& r) {
    if (api(r)) return;
    json(r, AssetJSON(a));
  });
  const std::string blob = "/blob/" + Digest(a.Content);
  // The redirect is counted neither as an API nor as an artifact request, and neither FailAPI nor
  // the artifact mode changes it.
  server_->Handle("/" + a.Repository + "/releases/download/" + a.Tag + "/" + a.Name,
                  [blob](const HttpRequest&, HttpResponse& r) {
                    r.status = 302;
                    r.SetHeader("Location", std::string("https://") + kReleaseStorageHost + blob);
                  });
  server_->Handle(blob, [this, a](const HttpRequest& req, HttpResponse& r) {
    // Counts requests, not downloads: one that is cut and then resumed counts twice.
    ++artifactRequests_;
    ArtifactMode mode;
    bool cut = false;
    {
      sync::MutexLock lock(mu_);
      mode = mode_;
      // Tested and set under one lock, so of several requests at once just one is cut; the later
      // ones get the full answer and a client can resume.
      if (mode == ArtifactMode::kCut && !cutDone_) cut = cutDone_ = true;
    }
    // Made from the true content in every mode, so tampered bytes carry the same tag as the real
    // ones and the tag does not give them away.
    const std::string etag = quote("blob-" + Digest(a.Content).substr(0, 16));
    switch (mode) {
      case ArtifactMode::kServe:
      case ArtifactMode::kCut:
        r = RangeResponse(req, a.Content, etag);
        // Half of the whole content, even if the request asked for a range: 10 bytes give 5.
        if (cut) r.truncate_after = a.Content.size() / 2;
        break;
      case ArtifactMode::kTampered: {
        std::string bad = a.Content;
        // XOR with a nonzero value is certain to change the byte, and the length stays the same,
        // so a size check alone cannot notice. With 5 bytes, the one at index 2 changes.
        bad[bad.size() / 2] = static_cast<char>(bad[bad.size() / 2] ^ 0x5a);
        r = RangeResponse(req, bad, etag);
        break;
      }
      case ArtifactMode::kOversized:
        // 10 bytes of content become 4106, and as the answer is chunked the client learns the
        // excess only by counting what it reads.
        r.body = a.Content + std::string(4096, 'x');
        r.chunked = true;
        break;
      case ArtifactMode::kStall:
        r.body = a.Content;
        r.stall_after = 0;
        break;
      case ArtifactMode::kFail:
        r.status = 503;
        break;
    }
    r.SetHeader("Content-Type", "application/octet-stream");
  });
}

}  // namespace qb::test
