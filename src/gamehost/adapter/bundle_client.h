// Adapter manifests by content address: FileCache keeps every manifest this
// node has verified, one file per revision ("<revision>.json", written once
// and never changed) plus "index.json", which names the revision activated
// last and the one current before it. BundleClient fetches a revision the
// cache lacks from the game host service API, verifies it and activates it.
//
//   auto cache = QB_TRY(adapter::NewFileCache(serviceRoot + "/adapters"));
//   Result<Loaded> loaded = cache->LoadCached(revision, options);
//   if (!loaded && Is(loaded.error(), fs::ErrNotFound)) {
//     auto client = QB_TRY(adapter::NewBundleClient(pair.ControlEndpoint, http, cache.get()));
//     loaded = client.FetchAndActivate(ctx, revision, options);
//   }
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/context/context.h"
#include "base/crypto/sha256.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "base/http/http.h"
#include "base/sync/mutex.h"
#include "gamehost/adapter/load.h"

namespace qb::gamehost::adapter {

inline constexpr std::string_view kAdapterMediaType = "application/vnd.quillbrook.game-adapter+json";

// 64 lower-case hexadecimal digits.
bool validAdapterRevision(std::string_view revision);

// The index of the cache: the revision activated last and, when there was
// one, the revision current before it.
struct cacheIndex {
  std::string Current;
  std::string Previous;
};

class FileCache {
 public:
  FileCache(const FileCache&) = delete;
  FileCache& operator=(const FileCache&) = delete;

  // Stores the verified payload as the revision (once; other bytes for a
  // stored revision are "immutable cache revision changed") and makes it
  // current, the old current becoming previous.
  Error Activate(std::string_view revision, std::string_view payload);

  struct CurrentState {
    std::string Revision;
    std::string Bytes;
    std::optional<std::string> PreviousBytes;
  };
  // The current revision and its bytes, and the previous one's bytes; the
  // missing index is fs::ErrNotFound.
  Result<CurrentState> Current();

  struct CurrentLoad {
    adapter::Loaded Loaded;
    std::string PreviousRevision;
    std::optional<std::string> PreviousBytes;
  };
  // The current revision verified with the options (outside the lock),
  // confirmed still current afterwards.
  Result<CurrentLoad> LoadCurrent(const LoadOptions& options);

  // The stored revision verified with the options. A revision never stored
  // is fs::ErrNotFound, unwrapped: the only failure on which a caller
  // fetches.
  Result<adapter::Loaded> LoadCached(std::string_view revision, const LoadOptions& options);

  const std::string& root() const { return root_; }

 private:
  friend Result<std::unique_ptr<FileCache>> NewFileCache(const std::string& root);
  explicit FileCache(std::string root) : root_(std::move(root)) {}

  // The folder's files are read and replaced only under mu_.
  Result<fs::Dir> validateRoot() const REQUIRES(mu_);
  Result<cacheIndex> readIndex(const fs::Dir& root) const REQUIRES(mu_);
  Result<std::string> readRevision(const fs::Dir& root, std::string_view revision) REQUIRES(mu_);
  Result<CurrentState> currentLocked() REQUIRES(mu_);

  const std::string root_;
  sync::Mutex mu_;
  // The decoding of a revision's proven bytes, made by its first load.
  Result<std::shared_ptr<const DecodedManifest>> decodedLocked(std::string_view revision, std::string_view bytes)
      REQUIRES(mu_);

  // The revisions whose stored bytes (by their SHA-256) validateCachedRevision
  // has passed, under mu_, with what DecodeManifest read from those bytes
  // once a load needed it: a revision is loaded for every heartbeat and
  // command, and its file is written once. Other bytes in the file are
  // proved and read again. A handful of revisions are in use at a time; past
  // the bound the record starts again.
  struct provenRevision {
    crypto::Sha256Digest Digest{};
    std::shared_ptr<const DecodedManifest> Decoded;
  };
  static constexpr std::size_t kProvenRevisions = 16;
  std::map<std::string, provenRevision, std::less<>> proven_ GUARDED_BY(mu_);
};

// Creates the root (0700) when missing. "adapter cache root must be
// canonical and absolute", "adapter cache root is unsafe".
Result<std::unique_ptr<FileCache>> NewFileCache(const std::string& root);

// Every failure is ErrManifestIntegrity: the payload's content address (the
// SHA-256 of its canonical form) must be the revision, and the manifest it
// reads as must name the revision as adapter_revision and canonical_sha256.
// Signatures are not checked here.
Error validateCachedRevision(std::string_view revision, std::string_view payload);

class BundleClient {
 public:
  // GET /game-host/v1/adapters/revisions/<revision>/bundle, checked
  // (status 200, no range, declared length 1 to 1 MiB, strong entity tag of
  // the revision, the adapter media type, the exact body), verified with
  // the options and activated into the cache.
  Result<adapter::Loaded> FetchAndActivate(const Context& ctx, std::string_view revision,
                                           const LoadOptions& options) const;

 private:
  friend Result<BundleClient> NewBundleClient(std::string_view, const std::optional<http::Client>&, FileCache*);
  BundleClient(http::Client client, std::string origin, FileCache* cache)
      : client_(std::move(client)), origin_(std::move(origin)), cache_(cache) {}
  http::Client client_;
  std::string origin_;
  FileCache* cache_;
};

// "adapter client requires a verified LOCAL_CONTROL endpoint, mTLS client,
// and cache" when the endpoint check fails or a part is missing. The cache
// must outlive the client.
Result<BundleClient> NewBundleClient(std::string_view controlEndpoint, const std::optional<http::Client>& client,
                                     FileCache* cache);

}  // namespace qb::gamehost::adapter
