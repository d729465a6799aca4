// The state of one artifact download call, shared by the rounds, the
// segment transfers and the slow-transfer decision. Internal to the
// downloader.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/chan/chan.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "base/sync/mutex.h"
#include "gamehost/deploy/download/fetcher.h"
#include "gamehost/deploy/download/manifest.h"
#include "gamehost/deploy/download/pieces.h"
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
  HTTPArtifactProgress(size_t segments, int64_t size) : parts_(segments, 0), size_(size) {}

  // delta more (or fewer) bytes of segment i are on disk; increment
  // arrived from the network just now.
  void Counted(size_t i, int64_t delta, int64_t increment);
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
  };
  Counters Read() const;

  // Raised (without waiting) when a segment receives its first bytes.
  chan::Channel<std::monostate> wake{1};

 private:
  int64_t coveredLocked() const REQUIRES(mu_);

  mutable sync::Mutex mu_;
  std::vector<int64_t> parts_ GUARDED_BY(mu_);
  const int64_t size_;
  int64_t wire_ GUARDED_BY(mu_) = 0;
  int64_t highwater_ GUARDED_BY(mu_) = 0;
  int64_t reported_wire_ GUARDED_BY(mu_) = 0;
  int64_t active_ GUARDED_BY(mu_) = 0;
  int64_t rotations_ GUARDED_BY(mu_) = 0;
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

  // One piece of a segment (in SINGLE mode the whole body), and one
  // request of it. Gives the segment, with its digest, when this piece was
  // the last of it to be whole.
  Result<std::optional<HTTPArtifactSegment>> Attempt(const Context& round, HTTPArtifactPieces::Claim claim,
                                                     bool single, const std::function<void()>& stop_dispatch,
                                                     const std::function<bool()>& renew, size_t worker);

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
  // What of each segment is on disk in this call, piece by piece, and the
  // segments' consecutive failures.
  HTTPArtifactPieces pieces;
  std::vector<bool> completed;
  HTTPArtifactProgress telemetry;
  const int64_t slow_floor_bytes;
  const Duration slow_window;
  HTTPArtifactRotation rotation;
  const std::function<void(int64_t)> progress;
  // In PARALLEL mode, the hash that gives each segment being transferred
  // its digest, and which of its digests it is (none for a segment an
  // earlier call completed).
  struct SegmentHash {
    HTTPArtifactOrderedHash* hash = nullptr;
    size_t digest = 0;
  };
  std::vector<SegmentHash> segment_hashes;

 private:
  struct Request;
  std::pair<int64_t, Error> fetchRange(const Context& ctx, const HTTPArtifactSegment& segment, int64_t piece,
                                       int64_t request_start, int64_t request_end, bool single,
                                       const std::function<void()>& stop_dispatch, int generation, size_t worker);
  Error validateResponse(const http::Response& r, int64_t request_start, int64_t request_end, bool single,
                         bool sent_if_range);
  Duration retryDelay(int attempt) const;

  sync::Mutex validator_mu_;
  std::string validator_ GUARDED_BY(validator_mu_);
  sync::Mutex dispatch_mu_;  // guards attempts and segment_started_ while a round runs
  int round_number_ = 0;
  std::vector<Time> segment_started_ GUARDED_BY(dispatch_mu_);  // a piece of the segment first taken up
};

// What the head of a range request's answer says before a byte of its body
// is written: the error the request ends with (none for a head to read the
// body of) and, of an answer to a range, its strong entity tag, which every
// answer of the download must share. size is the artifact's, [request_start,
// request_end] the range asked for; single: the whole body in one request;
// sent_if_range: the request named the entity tag already held.
struct HTTPArtifactHead {
  Error err;
  std::optional<std::string> validator;
};
HTTPArtifactHead HTTPArtifactCheckHead(const http::Response& r, int64_t size, int64_t request_start,
                                       int64_t request_end, bool single, bool sent_if_range);

// Why a request ended, for its log record.
std::string HTTPArtifactRequestReason(const Context& request_ctx, const Error& err);
// How a read failure continues once the request context may have ended.
Error HTTPArtifactReadError(const Context& request_ctx, const Error& err);

}  // namespace qb::gamehost::download
