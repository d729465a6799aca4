// A loopback fake of a GitHub-style release source for tests: the REST
// API's release record, asset listing and asset record, the web host's
// browser download (a redirect to the storage host, as the real one
// does), and the storage host's bytes with ranges and a strong entity tag.
// The artifact can be served whole, tampered, oversized, stalled, failing
// or cut short; the listing can fail too.
//
//   qb::test::ReleaseSource source(ca);
//   source.Add({.Repository = "quill/mod", .Tag = "v1", .Name = "mod.zip", .ReleaseID = 11,
//               .AssetID = 22, .Content = zip});
//   network = LoopbackNetwork(source.Hosts());   // api.github.com, github.com, ...
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/sync/mutex.h"
#include "support/https_server.h"
#include "support/test_ca.h"

namespace qb::test {

inline constexpr const char* kReleaseAPIHost = "api.github.com";
inline constexpr const char* kReleaseWebHost = "github.com";
inline constexpr const char* kReleaseStorageHost = "objects.githubusercontent.com";

struct ReleaseAsset {
  std::string Repository;  // "owner/name"
  std::string Tag;
  std::string Name;
  std::uint64_t ReleaseID = 0;
  std::uint64_t AssetID = 0;
  std::string Content;
  bool Prerelease = false;
  std::string PublishedAt = "2026-11-01T10:00:00Z";
};

// How the storage host answers for an artifact.
enum class ArtifactMode {
  kServe,      // the bytes, with ranges
  kTampered,   // one byte changed, same length
  kOversized,  // the bytes and more, without a declared length
  kStall,      // headers, then nothing
  kFail,       // 503
  kCut,        // the first half, then the connection closes (once)
};

class ReleaseSource {
 public:
  // server: the options of its HTTPS server (a fuzz target keeps no
  // requests and reuses connections).
  explicit ReleaseSource(const TestCA& ca, HttpsServerOptions server = {});
  ReleaseSource(const ReleaseSource&) = delete;
  ReleaseSource& operator=(const ReleaseSource&) = delete;

  void Add(ReleaseAsset asset);
  void SetArtifactMode(ArtifactMode mode);
  // The API answers this status instead of its records (0: the records).
  void FailAPI(int status);

  // Each served host name and the loopback port it listens on.
  std::map<std::string, uint16_t> Hosts() const;
  std::size_t ArtifactRequests() const { return artifactRequests_; }
  std::size_t APIRequests() const { return apiRequests_; }
  HttpsServer& server() { return *server_; }

  // The SHA-256 of the content, lower-case hex.
  static std::string Digest(const std::string& content);
  // The API's release record and asset record of an asset, as served.
  static std::string ReleaseJSON(const ReleaseAsset& asset);
  static std::string AssetJSON(const ReleaseAsset& asset);

 private:
  void install(const ReleaseAsset& asset);
  sync::Mutex mu_;
  ArtifactMode mode_ GUARDED_BY(mu_) = ArtifactMode::kServe;
  int apiStatus_ GUARDED_BY(mu_) = 0;
  bool cutDone_ GUARDED_BY(mu_) = false;
  std::atomic<std::size_t> artifactRequests_{0};
  std::atomic<std::size_t> apiRequests_{0};
  // Last, so that it is destroyed first: its handlers, still running while
  // it stops, read the members above.
  std::unique_ptr<HttpsServer> server_;
};

}  // namespace qb::test
