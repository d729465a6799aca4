// The state of one artifact download call, shared by the rounds, the
// segment transfers and the slow-transfer decision. Internal to the
// downloader.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/chan/chan.h"
#include "base/context/context.h"
#include "base/crypto/sha256.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "gamehost/deploy/download/fetcher.h"
#include "gamehost/deploy/download/manifest.h"
#include "gamehost/deploy/download/rotation.h"
#include "gamehost/deploy/download/transport.h"

namespace qb::gamehost::download {

inline constexpr const char* kDownloadLogMessage = "HTTP 游戏包获取";

// The body buffer of one request: bytes reach the part file and the
// segment's hasher in pieces of at most this size.
inline constexpr size_t kHTTPArtifactBodyBuffer = 64 * 1024;
// A request starts the disk on what it wrote every this many bytes.
inline constexpr int64_t kHTTPArtifactWritebackEvery = 8 << 20;

// Byte counters of one download, under one lock.
class HTTPArtifactProgress {
 public:
  HTTPArtifactProgress(size_t segments, int64_t size) : parts_(segments, 0), counted_(segments, 0), size_(size) {}

  void Begin(size_t i);
  // The segment now has count bytes on disk; increment arrived just now.
  void Written(size_t i, int64_t count, int64_t increment);
  void EnterRequest();
  void LeaveRequest();
  void RecordRotation();
  void ResetAll();
  int64_t Wire() const;

  struct Flushed {
    bool wire_grew = false;
    int64_t highwater = 0;
  };
  Flushed Flush();

  struct Counters {
    int64_t wire = 0;
    int64_t covered = 0;
    int64_t highwater = 0;
    int64_t active = 0;
    int64_t rotations = 0;
    std::vector<int64_t> parts;
    // Writes so far of bytes a segment had already counted (a segment
    // started over, every reset): what was read of them before may be stale.
    int64_t rewrites = 0;
  };
  Counters Read() const;

  // Raised (without waiting) when a segment receives its first bytes.
  chan::Channel<std::monostate> wake{1};

  // Called after every write a segment counts (Written) and after a reset
  // (ResetAll, with every segment: kAllSegments), outside the lock: the
  // segment and whether bytes counted before were written again. Set before
  // the first writer starts and cleared after the last one has ended; the
  // hash that follows the file in order waits on it instead of polling.
  static constexpr size_t kAllSegments = static_cast<size_t>(-1);
  std::function<void(size_t segment, bool rewrite)> changed;

 private:
  int64_t coveredLocked() const;

  mutable std::mutex mu_;
  std::vector<int64_t> parts_;
  // Per segment, the most bytes it has ever counted (Begin sets parts_ back
  // to 0 for a segment taken up again; what it had written stays on disk
  // until written again).
  std::vector<int64_t> counted_;
  const int64_t size_;
  int64_t wire_ = 0;
  int64_t highwater_ = 0;
  int64_t reported_wire_ = 0;
  int64_t active_ = 0;
  int64_t rotations_ = 0;
  int64_t rewrites_ = 0;
};

// Per segment, in memory only: what this call has secured of it.
struct HTTPArtifactResume {
  int64_t secured = 0;
  std::unique_ptr<crypto::Sha256> hasher;
  int failures = 0;  // consecutive failed requests
};

struct HTTPArtifactResult {
  HTTPArtifactSegment segment;
  Error err;
};

class HTTPArtifactDownload {
 public:
  HTTPArtifactDownload(const HTTPFetcher& fetcher, HTTPDownloadResources& resources, const Clock& clock,
                       HTTPArtifactClient client, PartFile& file, std::string raw_url, std::string manifest_path,
                       HTTPArtifactManifest manifest, std::vector<HTTPArtifactSegment> segments,
                       std::function<void(int64_t)> progress);

  // Rounds and modes.
  Error Parallel(const Context& ctx);
  Error Single(const Context& ctx);
  Result<std::vector<Error>> Round(const Context& ctx, const std::vector<size_t>& pending, size_t workers,
                                   bool single);
  Error SaveCompleted(const HTTPArtifactSegment& segment);

  // One segment, and one request of it.
  Result<HTTPArtifactSegment> Attempt(const Context& round, HTTPArtifactSegment segment, bool single,
                                      const std::function<void()>& stop_dispatch, const std::function<bool()>& renew);

  void FlushProgress();
  void Emit(std::string_view event, std::vector<log::Attr> attrs) const;
  void EmitSummary(std::string_view event, std::vector<log::Attr> attrs) const;

  const HTTPFetcher& fetcher;
  HTTPDownloadResources& resources;
  const Clock& clock;
  HTTPArtifactClient client;
  PartFile& file;
  const std::string raw_url;
  const std::string manifest_path;
  HTTPArtifactManifest manifest;
  const std::vector<HTTPArtifactSegment> segments;
  std::vector<int> attempts;
  std::vector<HTTPArtifactResume> resumes;
  std::vector<bool> completed;
  HTTPArtifactProgress telemetry;
  const int64_t slow_floor_bytes;
  const Duration slow_window;
  HTTPArtifactRotation rotation;
  const std::function<void(int64_t)> progress;
  // Given, in PARALLEL mode, the hash of the first segment's bytes when
  // that segment completes, from its worker: the hash of the whole file
  // goes on from it instead of reading those bytes back.
  std::function<void(crypto::Sha256)> first_segment_hashed;

 private:
  struct Request;
  std::pair<int64_t, Error> fetchRange(const Context& ctx, const HTTPArtifactSegment& segment, int64_t request_start,
                                       bool single, HTTPArtifactResume& resume, const std::function<void()>& stop_dispatch,
                                       int generation);
  Error validateResponse(const http::Response& r, const HTTPArtifactSegment& segment, int64_t request_start,
                         bool single, bool sent_if_range);
  Duration retryDelay(int attempt) const;

  std::mutex validator_mu_;
  std::string validator_;
  std::mutex dispatch_mu_;  // guards attempts while a round runs
};

// Why a request ended, for its log record.
std::string HTTPArtifactRequestReason(const Context& request_ctx, const Error& err);
// How a read failure continues once the request context may have ended.
Error HTTPArtifactReadError(const Context& request_ctx, const Error& err);

}  // namespace qb::gamehost::download
