// The transfer of one segment: range requests whose every answer is
// examined before a byte is written, bodies written at their offsets while
// hashed, and slow requests replaced by fresh ones that continue at the
// first byte not yet secured.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>

#include "base/dialer/errors.h"
#include "base/encoding/ascii.h"
#include "base/encoding/hex.h"
#include "base/http/http.h"
#include "gamehost/deploy/download/diagnostics.h"
#include "gamehost/deploy/download/download_state.h"
#include "gamehost/deploy/download/errors.h"

namespace qb::gamehost::download {
namespace {

int64_t millisOf(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

std::string trimLower(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return encoding::ToLowerASCII(v);
}

// A strong entity tag usable as If-Range, or nothing.
std::optional<std::string> strongValidator(std::optional<std::string_view> etag) {
  if (!etag) return std::nullopt;
  std::string_view v = *etag;
  if (v.size() < 2 || v.size() > 1024 || v.front() != '"' || v.back() != '"') return std::nullopt;
  for (char c : v.substr(1, v.size() - 2)) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == '"' || u == 0x7f) return std::nullopt;
  }
  return std::string(v);
}

// A request whose piece an idle worker took the rest of has written all it
// still may: it stops there.
const Error ErrHTTPPieceHandedOver = Error::New("the rest of the piece was handed to another request");

}  // namespace

Result<Duration> HTTPArtifactRetryAfter(std::optional<std::string_view> value, Time now) {
  // No hint, or one that cannot be read, waits a second.
  const Duration delay = value ? http::RetryAfterWait(*value, now).value_or(1s) : Duration(1s);
  if (delay > 60s) return Fail(dialer::ErrHTTPResponseInvalid);
  return delay;
}

Error HTTPArtifactReadError(const Context& request_ctx, const Error& err) {
  if (!request_ctx.Err()) return err;
  Error cause = Cause(request_ctx);
  if (Is(cause, dialer::ErrHTTPBodyStalled)) return Retry(dialer::ErrHTTPResponseInvalid);
  if (Is(cause, dialer::ErrHTTPBodySlow)) return dialer::ErrHTTPBodySlow;
  return cause;
}

std::string HTTPArtifactRequestReason(const Context& request_ctx, const Error& err) {
  if (Is(Cause(request_ctx), dialer::ErrHTTPBodyStalled)) return "no_progress";
  if (Is(err, dialer::ErrHTTPBodySlow)) return "low_speed";
  if (Is(err, ErrDeadlineExceeded)) return "deadline_exceeded";
  if (Is(err, ErrCanceled)) return "canceled";
  if (Is(err, ErrHTTPRangeUnsupported)) return "range_ignored";
  if (!err) return "completed";
  if (Is(err, dialer::ErrHTTPNotAllowed)) return "source_rejected";
  if (Is(err, dialer::ErrHTTPDigestMismatch)) return "identity_mismatch";
  if (Is(err, dialer::ErrHTTPUnreachable)) return "unreachable";
  if (const auto* r = AsRetry(err); r != nullptr && r->rate_limited) return "rate_limited";
  if (As<dialer::FilesystemFailure>(err) != nullptr) return "filesystem_error";
  return "response_invalid";
}

HTTPArtifactHead HTTPArtifactCheckHead(const http::Response& r, int64_t size, int64_t request_start,
                                       int64_t request_end, bool single, bool sent_if_range) {
  if (auto ct = r.Header("Content-Type")) {
    const std::string t = trimLower(*ct);
    if (t.starts_with("text/html") || t.starts_with("application/xhtml+xml") || t.starts_with("multipart/")) {
      return {dialer::ErrHTTPResponseInvalid};
    }
  }
  if (auto ce = r.Header("Content-Encoding"); ce && !ce->empty()) return {dialer::ErrHTTPResponseInvalid};
  std::optional<uint64_t> declared;
  if (auto cl = r.Header("Content-Length")) {
    declared = http::ParseContentLength(*cl);
    if (!declared) return {dialer::ErrHTTPResponseInvalid};
  }
  if (r.status == 200) {
    if (r.Header("Content-Range")) return {dialer::ErrHTTPResponseInvalid};
    if (declared && *declared != static_cast<uint64_t>(size)) return {dialer::ErrHTTPResponseInvalid};
    if (single) return {};
    if (sent_if_range) return {dialer::ErrHTTPDigestMismatch};
    return {ErrHTTPRangeUnsupported};
  }
  if (r.status == 206 && !single) {
    auto cr = http::ParseResumedRange(r.Header("Content-Range").value_or(""));
    if (!cr || cr->first != request_start || cr->last != request_end || cr->complete_length != size) {
      return {dialer::ErrHTTPResponseInvalid};
    }
    if (declared && *declared != static_cast<uint64_t>(request_end - request_start + 1)) {
      return {dialer::ErrHTTPResponseInvalid};
    }
    return {.err = {}, .validator = strongValidator(r.Header("ETag"))};
  }
  return {dialer::ErrHTTPResponseInvalid};
}

Error HTTPArtifactDownload::validateResponse(const http::Response& r, int64_t request_start, int64_t request_end,
                                             bool single, bool sent_if_range) {
  HTTPArtifactHead head =
      HTTPArtifactCheckHead(r, manifest.Identity.SizeBytes, request_start, request_end, single, sent_if_range);
  if (head.err || !head.validator) return head.err;
  sync::MutexLock lock(validator_mu_);
  if (!validator_.empty() && validator_ != *head.validator) return dialer::ErrHTTPDigestMismatch;
  validator_ = *head.validator;
  return {};
}

// One range request of a piece: what its answer and body left behind, and
// the buffer the body passes through on its way to the file.
struct HTTPArtifactDownload::Request {
  HTTPArtifactDownload& d;
  const Context& ctx;      // the attempt's: a server's wait must fit its deadline
  const Context& req_ctx;  // the request's own, which a stall or a slow body ends
  const CancelCauseFunc& cancel;
  HTTPDownloadDiagnostics& diag;
  const size_t index;
  const int64_t piece;
  const int64_t request_start;
  const int64_t request_end;
  const bool single;
  const std::function<void()>& stop_dispatch;
  const int generation;
  const size_t worker;
  const HTTPArtifactPieces::Piece held;
  const int64_t wanted;

  int status = 0;
  int64_t received = 0;
  bool connection_observed = false;
  bool connection_reused = false;
  bool window_logged = false;
  bool handed_over = false;
  bool sent_if_range = false;
  Error handler_err;
  std::optional<Timer> idle;
  std::unique_ptr<HTTPSlowWatch> watch;
  // libcurl hands the body over one TLS record (at most 16 KiB) at a time;
  // gathered here, it reaches the file in pieces of the buffer's size, a
  // quarter of the writes (and of the inode lock the eight writers of one
  // file take in turn). Only bytes written count as received: whatever is
  // still buffered when the request ends is written before its outcome is
  // judged.
  std::unique_ptr<char[]> buffer{new char[kHTTPArtifactBodyBuffer]};
  size_t buffered = 0;
  // Where the pages this request wrote and has not yet handed to the disk
  // begin: every kHTTPArtifactWritebackEvery bytes the disk is started on
  // them, so that the flush before the manifest claims the segment (and the
  // final one) finds the file mostly written instead of writing all of it
  // then, after the network is done.
  int64_t writeback_from = request_start;

  // The request's headers: its range, and the validator the segment's
  // earlier answers gave.
  http::Headers headers() {
    http::Headers out{{"Accept-Encoding", "identity"}};
    if (single) return out;
    out.Add("Range", "bytes=" + std::to_string(request_start) + "-" + std::to_string(request_end));
    sync::MutexLock lock(d.validator_mu_);
    if (!d.validator_.empty()) {
      out.Add("If-Range", d.validator_);
      sent_if_range = true;
    }
    return out;
  }

  // What the answer's status says of the request, before any body.
  Error statusOutcome(const http::Response& r, const std::string& url) {
    switch (r.status) {
      case 401:
      case 403:
        return dialer::ErrHTTPNotAllowed;
      case 429:
      case 503: {
        stop_dispatch();
        const Time now = d.clock.Now();
        auto delay = HTTPArtifactRetryAfter(r.Header("Retry-After"), now);
        if (!delay) return dialer::ErrHTTPResponseInvalid;
        if (auto deadline = ctx.Deadline(); deadline && *deadline - now <= *delay) {
          return dialer::ErrHTTPResponseInvalid;
        }
        d.resources.CoolOrigin(OriginKeyOf(url), now + *delay);
        return Retry(dialer::ErrHTTPResponseInvalid, *delay, true);
      }
      case 408:
      case 500:
      case 502:
      case 504:
        return Retry(dialer::ErrHTTPResponseInvalid);
      default:
        if (r.status == 200 && !single && held.secured > 0) return Retry(dialer::ErrHTTPResponseInvalid);
        return d.validateResponse(r, request_start, request_end, single, sent_if_range);
    }
  }

  // The body's watchers: a stall ends the request, and a body slower than
  // the others of the segment may be replaced.
  void watchBody() {
    idle = d.clock.AfterFunc(d.fetcher.tuning.stall_timeout, [cancel = cancel] { cancel(dialer::ErrHTTPBodyStalled); });
    if (single || d.slow_window <= Duration::zero() || d.slow_floor_bytes <= 0) return;
    // Speeds are kept per worker: several may share a segment, each on
    // its own connection, and each is judged against the others.
    watch = std::make_unique<HTTPSlowWatch>(
        d.clock, d.slow_window, request_end - held.start + 1, held.secured,
        [this](int64_t speed, int64_t peak) {
          if (!window_logged) {
            window_logged = true;
            d.Emit("http_segment_request_window", {{"segment_index", static_cast<int64_t>(index)},
                                                   {"request_generation", static_cast<int64_t>(generation)},
                                                   {"window_ms", millisOf(d.slow_window)},
                                                   {"speed_bytes_per_sec", speed},
                                                   {"connection_reused", connection_reused}});
          }
          return d.rotation.Consider(worker, speed, peak, d.telemetry.Wire());
        },
        [cancel = cancel] { cancel(dialer::ErrHTTPBodySlow); });
  }

  Error onResponse(const http::Response& r, const std::string& url) {
    status = r.status;
    connection_observed = true;
    connection_reused = r.connection_reused;
    diag.SetPhase("response_validation");
    if (Error outcome = statusOutcome(r, url)) {
      handler_err = outcome;
      return outcome;
    }
    diag.SetPhase("response_body");
    watchBody();
    return {};
  }

  Error flush() {
    if (buffered == 0) return {};
    const int64_t at = request_start + received;
    // An idle worker may have taken over the rest of the piece: what lies
    // beyond its new end is the other request's to write.
    const int64_t allowed = d.pieces.Reserve(piece, at, static_cast<int64_t>(buffered));
    const auto read = static_cast<int64_t>(buffered);
    buffered = 0;
    if (allowed > 0) {
      if (Error err = d.file.WriteAt(at, std::string_view(buffer.get(), static_cast<size_t>(allowed))); err) return err;
      if (const int64_t end = at + allowed; end - writeback_from >= kHTTPArtifactWritebackEvery) {
        d.file.StartWriteback(writeback_from, end - writeback_from);
        writeback_from = end;
      }
      received += allowed;
    }
    d.telemetry.Counted(index, d.pieces.Secure(piece, at + allowed), read);
    if (allowed < read) {
      handed_over = true;
      return ErrHTTPPieceHandedOver;
    }
    return {};
  }

  Error onBody(std::string_view chunk) {
    if (req_ctx.Err()) return handler_err = HTTPArtifactReadError(req_ctx, Cause(req_ctx));
    const int64_t due = wanted - received - static_cast<int64_t>(buffered);
    if (static_cast<int64_t>(chunk.size()) > due) return handler_err = dialer::ErrHTTPResponseInvalid;
    const auto arrived = static_cast<int64_t>(chunk.size());
    while (!chunk.empty()) {
      const size_t n = std::min(chunk.size(), kHTTPArtifactBodyBuffer - buffered);
      std::memcpy(buffer.get() + buffered, chunk.data(), n);
      buffered += n;
      chunk.remove_prefix(n);
      if (buffered == kHTTPArtifactBodyBuffer || received + static_cast<int64_t>(buffered) == wanted) {
        if (Error err = flush(); err) return handler_err = err;
      }
    }
    if (idle) (void)idle->Reset(d.fetcher.tuning.stall_timeout);
    if (watch && watch->Advance(arrived)) return handler_err = dialer::ErrHTTPBodySlow;
    return {};
  }

  // What the request ends with once the client is done with it: its
  // watchers stopped and its last bytes written.
  Error finish(const Result<http::Response>& res) {
    if (idle) (void)idle->Stop();
    if (watch) watch->Stop();
    // A write failure of the last buffered bytes is what the request ends
    // with, as it would have been had they been written when they arrived.
    const Error last = flush();
    // The rest of what this request wrote goes to the disk now: the flush
    // before the manifest claims its segment, right after the last piece,
    // then has little left to wait for.
    if (const int64_t end = request_start + received; end > writeback_from) {
      d.file.StartWriteback(writeback_from, end - writeback_from);
    }
    if (handed_over) {
      // Every byte up to the piece's new end is on disk; the rest was not
      // this request's any more.
      return {};
    }
    if (last) return last;
    if (!res) {
      if (handler_err && res.error() == handler_err) return handler_err;
      if (status == 0) {
        diag.Failed(res.error());
        return HTTPArtifactNetworkError(req_ctx, res.error());
      }
      if (req_ctx.Err()) return HTTPArtifactReadError(req_ctx, res.error());
      diag.TraceFailure(res.error());
      return Retry(dialer::ErrHTTPResponseInvalid);
    }
    if (received != wanted) {
      diag.Failed(dialer::ErrHTTPResponseInvalid);
      return Retry(dialer::ErrHTTPResponseInvalid);
    }
    return {};
  }
};

std::pair<int64_t, Error> HTTPArtifactDownload::fetchRange(const Context& ctx, const HTTPArtifactSegment& segment,
                                                           int64_t piece, int64_t request_start, int64_t request_end,
                                                           bool single, const std::function<void()>& stop_dispatch,
                                                           int generation, size_t worker) {
  const size_t index = static_cast<size_t>(segment.Index);
  auto [cancel_ctx, cancel] = WithCancelCause(ctx);
  auto [req_ctx, diag] = NewHTTPDownloadDiagnostics(cancel_ctx);
  int attempt_count = 0;
  {
    sync::MutexLock lock(dispatch_mu_);
    attempt_count = index < attempts.size() ? attempts[index] : 0;
  }
  const HTTPArtifactPieces::Piece held = pieces.Get(piece);
  // A piece's first request may go on a connection of the pool, which an
  // earlier piece just proved; a retry, a resumed piece and a replacement
  // take a fresh one.
  const bool fresh = !single && (held.secured > 0 || generation >= 2 || held.claims > 1);
  const int64_t resume_offset = held.secured;
  const Time started = clock.Now();
  Request request{.d = *this,
                  .ctx = ctx,
                  .req_ctx = req_ctx,
                  .cancel = cancel,
                  .diag = *diag,
                  .index = index,
                  .piece = piece,
                  .request_start = request_start,
                  .request_end = request_end,
                  .single = single,
                  .stop_dispatch = stop_dispatch,
                  .generation = generation,
                  .worker = worker,
                  .held = held,
                  .wanted = request_end - request_start + 1};

  telemetry.EnterRequest();
  const http::Headers headers = request.headers();
  ArtifactHandler handler;
  handler.on_response = [&request](const http::Response& r, const std::string& url) {
    return request.onResponse(r, url);
  };
  handler.on_body = [&request](std::string_view chunk) { return request.onBody(chunk); };
  auto res = client.Get(req_ctx, raw_url, headers, fresh, handler);
  const Error result = request.finish(res);
  telemetry.LeaveRequest();

  const Duration elapsed = clock.Now() - started;
  std::vector<log::Attr> attrs{{"segment_index", static_cast<int64_t>(index)},
                               {"attempt", static_cast<int64_t>(attempt_count)},
                               {"request_generation", static_cast<int64_t>(generation)},
                               {"resume_offset_bytes", resume_offset},
                               {"received_bytes", request.received},
                               {"elapsed_ms", millisOf(elapsed)},
                               {"speed_bytes_per_sec", HTTPSpeed(request.received, elapsed)},
                               {"status_code", static_cast<int64_t>(request.status)},
                               {"reason", HTTPArtifactRequestReason(req_ctx, result)},
                               {"fresh_connection_requested", fresh},
                               {"connection_observed", request.connection_observed},
                               {"connection_reused", request.connection_reused}};
  for (auto& a : diag->Fields(result)) attrs.push_back(std::move(a));
  Emit("http_segment_request_finished", std::move(attrs));
  cancel();
  return {request.received, result};
}

Result<std::optional<HTTPArtifactSegment>> HTTPArtifactDownload::Attempt(const Context& round,
                                                                         HTTPArtifactPieces::Claim claim, bool single,
                                                                         const std::function<void()>& stop_dispatch,
                                                                         const std::function<bool()>& renew,
                                                                         size_t worker) {
  const size_t index = claim.segment;
  const int round_number = round_number_;
  // A piece that does not end whole goes back for a later round.
  auto failed = [&](Error err) -> Result<std::optional<HTTPArtifactSegment>> {
    (void)pieces.Release(claim.key, false, round_number);
    return Fail(std::move(err));
  };
  if (round.Err()) return failed(Cause(round));
  HTTPArtifactSegment segment =
      single ? HTTPArtifactSegment{.Index = 0, .Start = 0, .End = manifest.Identity.SizeBytes - 1, .SHA256 = ""}
             : segments[index];
  Time generation_start = clock.Now();
  int generation = 0;
  auto attemptCount = [&] {
    sync::MutexLock lock(dispatch_mu_);
    return static_cast<int64_t>(attempts[index]);
  };
  while (true) {
    const HTTPArtifactPieces::Piece piece = pieces.Get(claim.key);
    const int64_t start = piece.start + piece.secured;
    auto [received, err] =
        fetchRange(round, segment, claim.key, start, piece.end, single, stop_dispatch, generation + 1, worker);
    const HTTPArtifactPieces::Piece now = pieces.Get(claim.key);
    if (!err) {
      pieces.SetFailures(index, 0);
      if (!pieces.Release(claim.key, true, round_number) && !single) return std::optional<HTTPArtifactSegment>{};
      if (!single) {
        // The segment's last piece: its digest, from the hash that follows
        // it on disk, once that has read its last bytes.
        const SegmentHash& from = segment_hashes[index];
        if (from.hash == nullptr) return Fail(Error::New("segment hash is required for a segment transfer"));
        segment.SHA256 = QB_TRY(from.hash->Digest(round, from.digest));
      }
      Time since;
      {
        sync::MutexLock lock(dispatch_mu_);
        since = segment_started_[index];
      }
      const Duration elapsed = clock.Now() - since;
      Emit("http_segment_completed", {{"segment_index", static_cast<int64_t>(index)},
                                      {"attempt", attemptCount()},
                                      {"segment_bytes", segment.Length()},
                                      {"elapsed_ms", millisOf(elapsed)},
                                      {"speed_bytes_per_sec", HTTPSpeed(segment.Length(), elapsed)}});
      return std::optional<HTTPArtifactSegment>{segment};
    }
    if (AsRetry(err) != nullptr && now.secured >= now.Length()) {
      // Every byte arrived and the request still failed: none of it is trusted.
      telemetry.Counted(index, -pieces.Unsecure(claim.key), 0);
      pieces.SetFailures(index, pieces.Failures(index) + 1);
      return failed(err);
    }
    if (received > 0) pieces.SetFailures(index, 0);
    if (!Is(err, dialer::ErrHTTPBodySlow)) {
      if (AsRetry(err) != nullptr) pieces.SetFailures(index, pieces.Failures(index) + 1);
      return failed(err);
    }
    if (received == 0 || single || !renew()) {
      if (received == 0) pieces.SetFailures(index, pieces.Failures(index) + 1);
      return failed(Retry(dialer::ErrHTTPResponseInvalid));
    }
    telemetry.RecordRotation();
    const Duration prior = clock.Now() - generation_start;
    ++generation;
    Emit("http_segment_rotated", {{"segment_index", static_cast<int64_t>(index)},
                                  {"attempt", attemptCount()},
                                  {"reason", "low_speed"},
                                  {"request_generation", static_cast<int64_t>(generation + 1)},
                                  {"consecutive_failures", static_cast<int64_t>(pieces.Failures(index))},
                                  {"prior_elapsed_ms", millisOf(prior)},
                                  {"prior_speed_bytes_per_sec", HTTPSpeed(now.secured - piece.secured, prior)},
                                  {"resume_offset_bytes", now.secured}});
    generation_start = clock.Now();
  }
}

}  // namespace qb::gamehost::download
