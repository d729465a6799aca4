// The artifact downloader: one mod release artifact at a time, handed out
// as an open read-only file whose size and SHA-256 were verified. Each step
// of a fetch asks the caller's authorisation what it may do; a cached copy
// is served when the grant allows it and it verifies, otherwise the
// artifact is downloaded over the guarded source client from at most four
// granted endpoints, resumed by byte ranges, retried with backoff and moved
// to another endpoint when one fails. At most two fetches run at once.
//
//   auto d = QB_TRY(Downloader::New({.Root = QB_TRY(anchor.OpenDir(cacheDir)), .AvailableBytes = free, .Authorize = authorize}));
//   auto artifact = QB_TRY(d->Fetch(ctx, request, nullptr));
//   walk(artifact.get(), artifact->Size());  // ReadAt
//   QB_CHECK(artifact->Close());
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "base/metrics/metrics.h"
#include "base/time/time.h"
#include "modmanager/domain/instance.h"
#include "modmanager/domain/package.h"
#include "modmanager/domain/values.h"
#include "modmanager/executor/download/cache.h"
#include "modmanager/ports/streams.h"
#include "modmanager/ports/values.h"
#include "modmanager/providers/download.h"
#include "modmanager/providers/http.h"

namespace qb::modmanager::download {

inline constexpr std::uint64_t kDefaultCacheBytes = std::uint64_t{8} << 30;
inline constexpr std::uint64_t kMaxCacheBytes = std::uint64_t{32} << 30;
inline constexpr std::int64_t kMaxArtifactBytes = std::int64_t{2} << 30;

// What one fetch asks for.
struct Request {
  providers::Scope Scope;
  domain::PackageIdentity Package;
  providers::Model Identity;  // kind "ModDownloadIdentity"
  std::optional<domain::Decimal> Size;
  std::int64_t MaxBytes = 0;  // 0: 2 GiB
  std::uint64_t RecoveryBytes = 0;
};

struct Endpoint {
  providers::Download Download;
  std::shared_ptr<const providers::HTTP> HTTP;
  std::optional<ports::CredentialHandle> Credential;
};

// What a step of a fetch may do.
struct Grant {
  bool CacheAllowed = false;
  bool StrictSingleEndpoint = false;
  std::vector<Endpoint> Endpoints;  // at most 4
};

using AuthorizeFunc = std::function<Result<Grant>(const Context&, const Request&)>;
using ProgressFunc = std::function<void(const ports::OperationDownload&)>;

struct Options {
  // The cache's folder, held: opened by the caller from a trusted anchor
  // and worked in only beneath this handle.
  fs::Dir Root;
  std::function<Result<std::uint64_t>(const Context&)> AvailableBytes;  // required
  AuthorizeFunc Authorize;                                              // required
  std::uint64_t CacheBytes = 0;  // 0: 8 GiB; at most 32 GiB
  Duration Timeout{};            // one whole fetch; 0: 2 h; at most 2 h
  Duration IdleTimeout{};        // response head and each body wait; 0: 120 s; at most 120 s
  // Where its cache lookups and transfers are measured; none: nowhere.
  std::shared_ptr<metrics::Metrics> Meter;
  // Required: the retry waits, the idle timeout, the endpoints' expiry and
  // the cache's dates. Must outlive the downloader.
  const Clock* clock = nullptr;
};

// A verified artifact, open for reading until Close.
class Artifact final : public ports::ReaderAt {
 public:
  ~Artifact() override;
  const domain::Digest& Digest() const { return digest_; }
  std::int64_t Size() const { return size_; }
  bool CacheHit() const { return cacheHit_; }
  // End of data as ErrEndOfStream; any other failure MOD_WRITE_FAILED.
  Result<std::size_t> ReadAt(std::span<std::byte> buffer, std::uint64_t offset) override;
  // Runs the release once; later calls give the first call's result.
  Error Close();

 private:
  friend class Downloader;
  Artifact() = default;
  domain::Digest digest_;
  std::int64_t size_ = 0;
  bool cacheHit_ = false;
  fs::File file_;
  std::function<Error(fs::File&)> release_;
  bool closed_ = false;
  Error closeErr_;
};

class Downloader {
 public:
  // ErrInvalidValue for missing callbacks or values out of range; the
  // cache's own opening errors unchanged ("mod download cache clock is
  // required" without a clock).
  static Result<std::unique_ptr<Downloader>> New(Options options);
  ~Downloader();

  // MOD_OPERATION_CONFLICT while a fetch runs or an artifact is open.
  Error Close();

  Result<std::unique_ptr<Artifact>> Fetch(const Context& ctx, const Request& request,
                                          const ProgressFunc& observe) const;

  struct expectation {
    domain::Digest digest;
    std::int64_t size = -1;
    std::int64_t maximum = 0;
    std::string key;
  };
  struct partial {
    providers::ArtifactRange resume;
    std::int64_t total = 0;
  };

 private:
  Downloader() = default;
  Result<expectation> expectedArtifact(const Request& request) const;
  Result<Grant> authorize(const Context& ctx, const Request& request) const;
  Result<std::unique_ptr<Artifact>> fromCache(const Context& ctx, const Request& request, const expectation& e) const;
  Result<std::unique_ptr<Artifact>> acquire(const Context& ctx, const Request& request, const expectation& e,
                                            const Grant& first, const ProgressFunc& observe) const;
  Error transfer(const Context& ctx, const Request& request, const expectation& e, fs::File& file,
                 const ProgressFunc& observe) const;
  struct outcome {
    Error err;
    bool retry = false;
    bool switchRoute = false;
  };
  outcome attempt(const Context& ctx, const Request& request, const expectation& e, const Endpoint& endpoint,
                  partial& state, fs::File& file, const ProgressFunc& observe) const;

  std::unique_ptr<cache> cache_;
  Options options_;
  struct slots;
  std::unique_ptr<slots> slots_;
};

// Where the head of an artifact's answer puts the transfer: the offset it
// writes from and the total it ends at (-1 when neither the request nor the
// answer gives one). Nothing when the head is refused: a 200 with a
// Content-Range, of another length than the size expected or a total above
// the maximum; a 206 that is not the exact resumption of the part held (its
// offset, URL and entity tag; a resuming range to the end of a file of at
// most the maximum, whose declared length and total agree with what is
// known); any other status.
struct ResponseBounds {
  std::int64_t start = 0;
  std::int64_t total = -1;
};
std::optional<ResponseBounds> responseBounds(const providers::ArtifactResponse& r, const Downloader::expectation& e,
                                             const Downloader::partial& state);

// The endpoint may serve request: an HTTP client, a URL, no Workshop part,
// not expired at now, the same package and exactly the same identity
// document. MOD_PLAN_STALE otherwise.
Error validateEndpoint(const Endpoint& endpoint, const Request& request, Time now);

}  // namespace qb::modmanager::download
