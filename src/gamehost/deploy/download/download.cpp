// The entry of the downloader and its rounds: a round hands pending
// segments to up to eight request workers while the calling thread collects
// their results, records completed segments in the resume manifest, stops
// the round at the first fatal answer and reports progress.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <thread>

#include "base/crypto/sha256.h"
#include "base/dialer/errors.h"
#include "base/fs/fs.h"
#include "base/encoding/hex.h"
#include "gamehost/deploy/download/download_state.h"
#include "gamehost/deploy/download/errors.h"

namespace qb::gamehost::download {
namespace {

// The cast truncates towards zero, so 1.9 ms is logged as 1.
int64_t millisOf(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }


// Gives a directory that can be created, never an empty string: "a/b.bin" gives "a", "/b.bin"
// gives "/" and a bare "b.bin" gives ".".
std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// The attempt is clamped to 1..2 and taken as seconds, then up to 20% of random spread is added:
// attempt 1 waits 1 to 1.2 s, attempt 2 and later 2 to 2.4 s. The generator is per thread, so
// callers need no lock.
Duration HTTPArtifactRetryDelay(int attempt) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double base = static_cast<double>(std::min(std::max(attempt, 1), 2));
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(base * (1.0 + 0.2 * u(rng))));
}

// The fetcher, resources, clock and part file are held by reference and must outlive this object.
// Sizes are read from the members segments and manifest, not from the parameters, which have been
// moved from by then; this relies on those two being declared before the members sized from them.
HTTPArtifactDownload::HTTPArtifactDownload(const HTTPFetcher& f, HTTPDownloadResources& res, const Clock& c,
                                           HTTPArtifactClient cl, PartFile& pf, std::string url, std::string mpath,
                                           HTTPArtifactManifest m, std::vector<HTTPArtifactSegment> plan,
                                           std::function<void(int64_t)> cb)
    : fetcher(f),
      resources(res),
      clock(c),
      client(std::move(cl)),
      file(pf),
      raw_url(std::move(url)),
      manifest_path(std::move(mpath)),
      manifest(std::move(m)),
      segments(std::move(plan)),
      attempts(segments.size(), 0),
      pieces(segments.size()),
      completed(segments.size(), false),
      telemetry(segments.size(), manifest.Identity.SizeBytes),
      slow_floor_bytes(f.tuning.slow_floor_bytes),
      slow_window(f.tuning.slow_window),
      rotation(c, f.tuning.slow_window, f.tuning.slow_floor_bytes),
      progress(std::move(cb)),
      segment_hashes(segments.size()),
      segment_started_(segments.size()) {}

Duration HTTPArtifactDownload::retryDelay(int attempt) const {
  return fetcher.tuning.retry_delay ? fetcher.tuning.retry_delay(attempt) : HTTPArtifactRetryDelay(attempt);
}

// Runs on the collecting thread only, which is why completed and manifest are changed without a
// lock. If the sync fails, neither is touched.
Error HTTPArtifactDownload::SaveCompleted(const HTTPArtifactSegment& segment) {
  // The data is durable before the manifest claims it.
  QB_CHECK(file.Sync());
  completed[static_cast<size_t>(segment.Index)] = true;
  manifest.Completed.push_back(segment);
  return PersistHTTPArtifactManifest(manifest_path, manifest);
}

// Gives the retryable failures of the round, an empty list when there were none, or an error when
// the round must not simply be repeated: the caller's context ended, a fatal failure, or a server
// that ignores ranges. It returns only after its workers have ended, so callers may then touch the
// shared state freely.
Result<std::vector<Error>> HTTPArtifactDownload::Round(const Context& ctx, const std::vector<size_t>& pending,
                                                       size_t workers, bool single) {
  auto [round_ctx, cancel_round] = WithCancelCause(ctx);
  const int round_number = ++round_number_;
  bool stopped = false;
  // Failures come piece by piece: room for a few per worker beyond one per
  // segment, so that a worker seldom waits for the collector.
  chan::Channel<HTTPArtifactResult> results(pending.size() + 4 * std::max<size_t>(workers, 1));
  const HTTPArtifactSegment whole_body{.Index = 0, .Start = 0, .End = manifest.Identity.SizeBytes - 1, .SHA256 = ""};

  // Stops new claims but leaves running requests alone; stopRound below also cancels those.
  auto stopDispatch = [&] {
    sync::MutexLock lock(dispatch_mu_);
    stopped = true;
  };
  // The stop check and the claim happen under one lock, so no piece can be handed out once
  // stopDispatch has returned.
  auto claim = [&]() -> std::optional<HTTPArtifactPieces::Claim> {
    sync::MutexLock lock(dispatch_mu_);
    if (stopped || round_ctx.Err()) return std::nullopt;
    auto c = pieces.Take(pending, round_number, workers, single);
    if (!c) return std::nullopt;
    if (!single) ++attempts[c->segment];
    // A default Time marks a segment not yet taken up, so later pieces and later rounds keep the
    // first start time.
    if (segment_started_[c->segment] == Time{}) segment_started_[c->segment] = clock.Now();
    return c;
  };
  // Lets a running Attempt count a further request for its segment. False means the round is
  // stopping and no such request may start.
  auto renew = [&](size_t idx) {
    sync::MutexLock lock(dispatch_mu_);
    if (stopped || round_ctx.Err()) return false;
    ++attempts[idx];
    return true;
  };

  std::vector<std::thread> pool;
  for (size_t w = 0; w < workers; ++w) {
    pool.emplace_back([&, w] {
      while (auto c = claim()) {
        auto r = Attempt(round_ctx, *c, single, stopDispatch, [&, i = c->segment] { return renew(i); }, w);
        if (r && !*r) continue;  // a piece on disk; the rest of its segment is not yet
        // A failed result still names its segment, because the collector looks up that segment's
        // failure count by Index.
        HTTPArtifactResult result{r ? **r : (single ? whole_body : segments[c->segment]), r ? Error{} : r.error()};
        if (result.err) {
          // The worker itself halts dispatch on a rate limit or a non-retryable error, so that no
          // more requests start while the result waits for the collector. After any other
          // retryable failure the worker goes on claiming.
          const auto* retry = AsRetry(result.err);
          if (retry == nullptr || retry->rate_limited) stopDispatch();
        }
        (void)results.Send(std::move(result));
      }
    });
  }
  // Joining the workers on a thread of its own keeps the caller free to collect. The channel
  // closes only after the last worker has ended, so nothing is sent on a closed channel, and that
  // close is what ends the loop below.
  std::thread closer([&] {
    for (auto& t : pool) t.join();
    results.Close();
  });

  Error fatal;
  bool fallback = false;
  std::vector<Error> retries;
  Timer drain;
  bool drain_armed = false;
  bool watch_ctx = true;
  Ticker tick = clock.NewTicker(fetcher.tuning.progress_tick);
  Time last_record = clock.Now();

  // May be called repeatedly; the drain timer starts at the first call only, so later failures do
  // not extend the time allowed.
  auto stopRound = [&](const Error& cause) {
    {
      sync::MutexLock lock(dispatch_mu_);
      stopped = true;
    }
    cancel_round(cause);
    if (!drain_armed) {
      drain = clock.NewTimer(fetcher.tuning.drain_timeout);
      drain_armed = true;
    }
  };
  auto handle = [&](const HTTPArtifactResult& r) {
    const Error& err = r.err;
    if (!err) {
      // Once the round is failing, falling back or cancelled, a finished segment is no longer
      // entered in the manifest. SINGLE mode never enters any.
      if (!single && !fatal && !fallback && !ctx.Err()) {
        if (Error e = SaveCompleted(r.segment); e) {
          fatal = Join(fatal, e);
          stopRound(e);
        }
      }
      return;
    }
    // Kept apart from fatal so that the caller can switch to SINGLE mode; a fatal error or an
    // ended context still takes precedence at the end of the round.
    if (Is(err, ErrHTTPRangeUnsupported)) {
      stopRound(err);
      fallback = true;
      return;
    }
    // Requests cut off by cancel_round come back with the round's own cause. They are echoes of a
    // failure already handled and must not count as new ones.
    if (round_ctx.Err() && Is(err, Cause(round_ctx))) return;
    if (const auto* retry = AsRetry(err)) {
      // Rate limits do not use up the segment's budget here; Parallel bounds them by rounds.
      // SINGLE mode counts its attempts in Single.
      if (!single && !retry->rate_limited &&
          pieces.Failures(static_cast<size_t>(r.segment.Index)) >= kHTTPSegmentRetryBudget) {
        fatal = Join(fatal, ErrHTTPRetryExhausted);
        stopRound(ErrHTTPRetryExhausted);
        return;
      }
      retries.push_back(err);
      return;
    }
    fatal = Join(fatal, err);
    stopRound(err);
  };

  for (bool open = true; open;) {
    chan::Select(
        TimerCase(drain,
                  [&] {
                    // Running out of drain time adds an error and a log record but does not leave
                    // the loop: the workers still use this object and the part file, so they have
                    // to end first.
                    fatal = Join(fatal, ErrHTTPDownloadDrain);
                    Emit("http_download_failed", {{"reason", "writers_stopping"}});
                    drain = Timer();
                  }),
        DoneCase(ctx,
                 [&] {
                   stopRound(Cause(ctx));
                   // A finished context stays ready, so watching it further would make the loop
                   // spin until the workers end.
                   watch_ctx = false;
                 })
            .When(watch_ctx),
        TimerCase(tick,
                  [&] {
                    FlushProgress();
                    if (clock.Now() - last_record >= fetcher.tuning.progress_record_every) {
                      EmitSummary("http_download_progress", {{"workers", static_cast<int64_t>(workers)}});
                      last_record = clock.Now();
                    }
                  }),
        chan::RecvCase(telemetry.wake, [&](std::optional<std::monostate>) { FlushProgress(); }),
        chan::RecvCase(results, [&](std::optional<HTTPArtifactResult> r) {
          if (!r) {
            open = false;
            return;
          }
          FlushProgress();
          handle(*r);
        }));
  }
  // No worker runs after this join, so the flush that follows sees the final counters.
  closer.join();
  FlushProgress();
  cancel_round();
  // The order decides what the caller sees: its own cancellation first, then fatal errors, then
  // the range fallback, and retryable failures only when none of these occurred.
  if (ctx.Err()) return Fail(Join(Cause(ctx), fatal));
  if (fatal) return Fail(fatal);
  if (fallback) return Fail(ErrHTTPRangeUnsupported);
  return retries;
}

// Repeats rounds over the segments not yet completed, waiting between them, until none is left or
// a budget is spent.
Error HTTPArtifactDownload::Parallel(const Context& ctx) {
  size_t limit = segments.size();
  int rate_rounds = 0;
  while (true) {
    std::vector<size_t> pending;
    for (size_t i = 0; i < segments.size(); ++i) {
      if (completed[i]) continue;
      if (pieces.Failures(i) >= kHTTPSegmentRetryBudget) return ErrHTTPRetryExhausted;
      pending.push_back(i);
    }
    if (pending.empty()) return {};
    // As many workers as the pending segments' pieces keep busy, within
    // the limit: two long segments left after a resume still fill it.
    auto failures = Round(ctx, pending, pieces.Workers(pending, limit), false);
    if (!failures) return failures.error();
    if (failures->empty()) return {};
    bool rate_limited = false;
    Duration asked{};
    for (const auto& f : *failures) {
      const auto* retry = AsRetry(f);
      if (retry == nullptr) continue;
      rate_limited = rate_limited || retry->rate_limited;
      asked = std::max(asked, retry->delay);
    }
    if (rate_limited) {
      // The first rate-limited round sets the limit to 4 workers, the second to 1, and a third
      // gives up. Rounds without a rate limit in between neither reset the count nor restore the
      // limit.
      if (rate_rounds == 2) return ErrHTTPRateExhausted;
      ++rate_rounds;
      limit = rate_rounds == 1 ? 4 : 1;
      Emit("http_origin_backoff", {{"workers", static_cast<int64_t>(limit)}, {"round", static_cast<int64_t>(rate_rounds)}});
    }
    // The worst segment sets the pace: with failure counts of 1 and 2, attempt is 2 and the
    // default delay 2 to 2.4 s. A longer delay carried by any failure wins, so 10 s asked means 10
    // s waited.
    int attempt = 1;
    for (size_t i : pending) {
      if (!completed[i]) attempt = std::max(attempt, pieces.Failures(i));
    }
    if (attempt >= kHTTPSegmentRetryBudget) return ErrHTTPRetryExhausted;
    const Duration wait = std::max(retryDelay(attempt), asked);
    Emit("http_segment_retry", {{"attempt", static_cast<int64_t>(attempt + 1)}, {"delay_ms", millisOf(wait)}});
    QB_CHECK(WaitHTTPDownload(ctx, wait, clock));
  }
}

// Each attempt starts the body again from byte 0, so the file, the counters and the piece plan are
// all reset before the round; leftovers of the previous attempt would otherwise be counted as
// progress.
Error HTTPArtifactDownload::Single(const Context& ctx) {
  for (int attempt = 1;; ++attempt) {
    if (ctx.Err()) return Cause(ctx);
    QB_CHECK(file.Reset(manifest.Identity.SizeBytes, true));
    telemetry.ResetAll();
    pieces.PlanSingle(manifest.Identity.SizeBytes);
    auto failures = Round(ctx, {0}, 1, true);
    if (!failures) return failures.error();
    if (failures->empty()) return {};
    if (attempt == kHTTPSegmentRetryBudget) return ErrHTTPRetryExhausted;
    Duration asked{};
    // The list was found non-empty above, so front() is valid.
    if (const auto* retry = AsRetry(failures->front())) asked = retry->delay;
    QB_CHECK(WaitHTTPDownload(ctx, std::max(retryDelay(attempt), asked), clock));
  }
}

// Checks its input, waits for a file slot, resumes from the manifest where it can, transfers,
// verifies the whole file's SHA-256 and only then renames the part file to destination. A failed
// transfer leaves the part file and manifest in place for a later call.
Result<FetchedArtifact> HTTPFetcher::FetchParallelArtifact(const Context& parent, const std::string& url,
                                                           const std::string& destination,
                                                           const std::string& manifest_path, int64_t size,
                                                           std::string_view sha256_hex,
                                                           std::function<void(int64_t)> progress) const {
  if (clock == nullptr) return Fail(Error::New("HTTP download clock is required"));
  const Clock& clk = *clock;
  // The deadline covers the whole call, including the wait for a file slot.
  auto [ctx, cancel] = WithTimeout(parent, tuning.deadline, clk);
  struct CancelOnExit {
    CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};

  // Size, URL and digest are all checked before a slot is taken or the disk is touched.
  if (size < 1 || size > kHTTPArtifactMaxSize || !allowlist.Allows(url)) return Fail(dialer::ErrHTTPNotAllowed);
  auto digest = encoding::HexDecode(sha256_hex);
  if (!digest || digest->size() != 32) return Fail(dialer::ErrHTTPDigestMismatch);
  FetchedArtifact fetched;
  fetched.size = size;
  std::copy(digest->begin(), digest->end(), fetched.sha256.begin());

  HTTPDownloadResources& res = resources != nullptr ? *resources : NodeHTTPDownloads();
  const Time queued_at = clk.Now();
  auto release_file = QB_TRY(res.AcquireFile(ctx));
  // Declared before the part file and therefore destroyed after it, so the slot stays held until
  // the file object is gone.
  struct ReleaseOnExit {
    SlotRelease& r;
    ~ReleaseOnExit() { r(); }
  } release_on_exit{release_file};
  const Duration queue_wait = clk.Now() - queued_at;
  if (ctx.Err()) return Fail(Cause(ctx));

  if (Error err = fs::MkdirAll(dirOf(destination)); err) {
    return Fail(dialer::FilesystemError("open_http_download", err));
  }
  if (Error err = fs::MkdirAll(dirOf(manifest_path)); err) {
    return Fail(dialer::FilesystemError("write_http_manifest", err));
  }
  PartFile part = QB_TRY(PartFile::Open(destination + ".part"));

  // Whatever the outcome, the part file is closed; a late close failure is
  // joined to the error.
  auto finish = [&](Error err) -> Error {
    // A successful transfer has closed the file already, and valid() keeps it from being closed
    // twice. On other paths a close failure alone turns success into an error.
    if (part.valid()) {
      Error close_err = part.Close();
      if (err) return Join(err, close_err);
      return close_err;
    }
    return err;
  };

  HTTPArtifactIdentity id = identity;
  id.SizeBytes = size;
  // Encoding the decoded bytes again gives one spelling whatever letter case the caller used; the
  // final check compares this text.
  id.SHA256 = encoding::HexEncode(std::string_view(reinterpret_cast<const char*>(fetched.sha256.data()), 32));
  auto url_digest = crypto::Sha256Sum(url);
  id.URLIdentity = encoding::HexEncode(std::string_view(reinterpret_cast<const char*>(url_digest.data()), 32));
  auto plan = HTTPArtifactPlan(size);

  HTTPArtifactManifest manifest = LoadHTTPArtifactManifest(ctx, manifest_path, part, plan, id);
  // Loading returns a manifest and no error, so an interruption shows only in the context.
  if (ctx.Err()) return Fail(finish(Cause(ctx)));
  if (Error err = part.Reset(size, manifest.Completed.empty()); err) return Fail(finish(err));

  auto client = HTTPArtifactClient::New(
      {.allowlist = allowlist, .dialer = dialer, .resources = &res, .root_ca_pem = root_ca_pem});
  if (!client) return Fail(finish(client.error()));
  // The manifest is copied here; from now on d.manifest is the current one and the local is stale.
  HTTPArtifactDownload d(*this, res, clk, std::move(*client), part, url, manifest_path, manifest, plan,
                         std::move(progress));
  for (const auto& seg : d.manifest.Completed) {
    const auto i = static_cast<size_t>(seg.Index);
    d.completed[i] = true;
    // The increment is 0 because these bytes came from an earlier call: they count as covered but
    // not as network traffic.
    d.telemetry.Counted(i, seg.Length(), 0);
  }
  // Must follow the loop above, which marks the segments the plan should leave out. SINGLE mode
  // plans its piece in Single.
  if (d.manifest.Mode == kModeParallel) d.pieces.Plan(plan, d.completed);
  if (Error err = PersistHTTPArtifactManifest(manifest_path, d.manifest); err) return Fail(finish(err));

  const Time started = clk.Now();
  const size_t workers = d.manifest.Mode == kModeSingle ? 1 : plan.size();
  d.Emit("http_parallel_started", {{"workers", static_cast<int64_t>(workers)},
                                   {"mode", d.manifest.Mode},
                                   {"queue_wait_ms", millisOf(queue_wait)},
                                   {"source_id", id.SourceID},
                                   {"source_revision", id.SourceRevision},
                                   {"release_id", id.ReleaseID}});
  auto summary = [&](Error err) -> Error {
    d.EmitSummary(err ? "http_download_failed" : "http_download_completed",
                  {{"size_bytes", size}, {"elapsed_ms", millisOf(clk.Now() - started)}});
    return err;
  };

  auto transfer = [&]() -> Error {
    // Both hashes follow the file as it reaches the disk; they end with
    // this call, before the part file is closed. The whole file's reads
    // back the segments an earlier call completed too: what the manifest
    // proved is hashed from the disk again, never taken on trust.
    // The first segment's digest is the whole file's hash at its end, when
    // that segment is transferred now.
    const bool first_pending = d.manifest.Mode == kModeParallel && !d.completed.empty() && !d.completed[0];
    HTTPArtifactOrderedHash whole(part, d.pieces, 0, {{.at = 0, .end = size, .segment = HTTPArtifactPieces::kWholeFile}},
                                  first_pending ? std::optional<int64_t>(plan[0].End + 1) : std::nullopt);
    if (d.manifest.Mode == kModeParallel) {
      std::vector<std::unique_ptr<HTTPArtifactOrderedHash>> segment_hashes;
      for (size_t i = 0; i < plan.size(); ++i) {
        if (d.completed[i]) continue;
        if (i == 0) {
          // Segment 0 starts where the file starts, so the whole-file hash can supply its digest
          // on the way and the bytes are not hashed twice.
          d.segment_hashes[0] = {&whole, 1};
          continue;
        }
        // Number 0 belongs to the whole-file hash, so segment i uses 1 + i. End is inclusive,
        // hence the + 1 for the stretch.
        segment_hashes.push_back(std::make_unique<HTTPArtifactOrderedHash>(
            part, d.pieces, 1 + i,
            std::vector<HTTPArtifactOrderedHash::Stretch>{{.at = plan[i].Start, .end = plan[i].End + 1, .segment = i}}));
        d.segment_hashes[i] = {segment_hashes.back().get(), 0};
      }
      Error err = d.Parallel(ctx);
      // The entries are raw pointers into segment_hashes, so they are cleared before the hashes
      // are destroyed.
      std::fill(d.segment_hashes.begin(), d.segment_hashes.end(), HTTPArtifactDownload::SegmentHash{});
      segment_hashes.clear();
      if (Is(err, ErrHTTPRangeUnsupported)) {
        // The switch is persisted before the body is fetched again, because that overwrites data
        // the old list of completed segments vouched for.
        d.manifest.Mode = kModeSingle;
        d.manifest.Completed.clear();
        d.Emit("http_range_fallback", {{"reason", "range_ignored"}});
        QB_CHECK(PersistHTTPArtifactManifest(manifest_path, d.manifest));
      } else if (err) {
        return err;
      }
    }
    // Not an else branch: a parallel transfer that has just fallen back continues here.
    if (d.manifest.Mode == kModeSingle) QB_CHECK(d.Single(ctx));
    if (ctx.Err()) return Cause(ctx);
    std::optional<std::string> digest = whole.Finish(ctx);
    // When the running hash has no digest to give, the whole range is read back from disk and
    // hashed.
    if (!digest) digest = QB_TRY(HashHTTPArtifactRange(ctx, part, 0, size));
    if (*digest != id.SHA256) return dialer::ErrHTTPDigestMismatch;
    // Data is synced and the file closed before the rename, so destination never names content
    // that is unverified or not yet flushed.
    QB_CHECK(part.Sync());
    QB_CHECK(part.Close());
    if (ctx.Err()) return Cause(ctx);
    if (::rename((destination + ".part").c_str(), destination.c_str()) != 0) {
      // errno is saved first, since the calls that build the error may change it.
      const int code = errno;
      return dialer::FilesystemError("promote_http_artifact",
                                     Error::Typed(std::string("rename part file: ") + std::strerror(code),
                                                  fs::PathError{"rename", destination, code}));
    }
    // The manifest goes last, so a failed rename still leaves it beside the part file it
    // describes.
    return RemoveHTTPArtifactManifest(manifest_path);
  };
  // The file is closed before the summary is logged, so a close failure is logged as a failed
  // download.
  if (Error err = summary(finish(transfer())); err) return Fail(err);
  return fetched;
}

}  // namespace qb::gamehost::download
