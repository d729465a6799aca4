// The segmented, resumable downloader of official HTTP artifacts. One call
// of FetchParallelArtifact downloads one artifact into a part file beside
// its destination in up to eight byte ranges at once, keeps a resume
// manifest so that an interrupted download continues from the ranges proven
// on disk, checks the SHA-256 of the whole file and only then moves it to
// its final name.
//
//   HTTPFetcher f{.allowlist = list, .dialer = dialer, .resources = &NodeHTTPDownloads()};
//   f.identity = {.OperationID = op, .ReleaseID = rel, .SourceID = src, .SourceRevision = 3, .ArtifactID = "server"};
//   auto got = f.FetchParallelArtifact(ctx, url, dir + "/server.bin", dir + "/server.bin.manifest",
//                                      size, sha256_hex, [&](int64_t bytes) { ... });
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context/context.h"
#include "base/dialer/dialer.h"
#include "base/error/error.h"
#include "base/http/http.h"
#include "base/log/log.h"
#include "base/time/clock.h"
#include "gamehost/deploy/download/allowlist.h"
#include "gamehost/deploy/download/manifest.h"
#include "gamehost/deploy/download/resources.h"

namespace qb::gamehost::download {

using namespace std::chrono_literals;

inline constexpr int64_t kHTTPArtifactMaxSize = 9007199254740991;  // 2^53 - 1
inline constexpr int kHTTPSegmentRetryBudget = 6;

// The download's timing; the defaults are the service's. Tests shorten them.
struct HTTPDownloadTuning {
  // The node's download rate floor, under which a request is replaced.
  Duration slow_window = http::kDownloadRateWindow;
  int64_t slow_floor_bytes = static_cast<int64_t>(http::kDownloadRateFloor);
  Duration stall_timeout = 30s;
  Duration drain_timeout = 10s;
  Duration deadline = 12h;
  Duration progress_tick = 250ms;
  Duration progress_record_every = 30s;
  // The wait before retry attempt n; unset: HTTPArtifactRetryDelay.
  std::function<Duration(int attempt)> retry_delay;
};

// min(attempt, 2) seconds times (1 + 0.2 u), u uniform in [0, 1).
Duration HTTPArtifactRetryDelay(int attempt);

// The delay a Retry-After value asks for: seconds (at most 60) or an HTTP
// date; absent or unreadable: 1 s. Above 60 s is dialer::ErrHTTPResponseInvalid.
Result<Duration> HTTPArtifactRetryAfter(std::optional<std::string_view> value, Time now);

struct FetchedArtifact {
  int64_t size = 0;
  std::array<uint8_t, 32> sha256{};
};

struct HTTPFetcher {
  HTTPAllowlist allowlist;
  std::shared_ptr<dialer::PinnedDialer> dialer;
  // Unset: NodeHTTPDownloads().
  HTTPDownloadResources* resources = nullptr;
  // The owner fills OperationID, ReleaseID, SourceID, SourceRevision and
  // ArtifactID before each call.
  HTTPArtifactIdentity identity;
  // Called when new bytes have arrived.
  std::function<void()> activity;
  // The discarding one: no record is written.
  log::Logger logger;
  // Trust exactly these roots instead of the system's.
  std::optional<std::string> root_ca_pem;
  // Required.
  const Clock* clock = nullptr;
  HTTPDownloadTuning tuning;

  // On success the destination exists and the declared size and digest come
  // back; on failure the part file and manifest stay for a later call.
  // The paths are used as they are: they must lie in a folder no other
  // account can write (the HTTP provider passes its own held work folder
  // as /proc/self/fd/<n>).
  Result<FetchedArtifact> FetchParallelArtifact(const Context& ctx, const std::string& url,
                                                const std::string& destination, const std::string& manifest_path,
                                                int64_t size, std::string_view sha256_hex,
                                                std::function<void(int64_t)> progress) const;
};

}  // namespace qb::gamehost::download
