// The entry of the downloader and its rounds: a round hands pending
// segments to up to eight request workers while the calling thread collects
// their results, records completed segments in the resume manifest, stops
// the round at the first fatal answer and reports progress.
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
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

int64_t millisOf(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }


std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The SHA-256 of the whole part file, taken in file order while the
// segments still download: from the start of the file up to the bytes the
// segment there has on disk, read back while they are still in the page
// cache, so that the check after the last segment has only what is left to
// hash. The first segment's bytes need not be read back at all: its own
// hash, which the resume manifest needs, has seen exactly the file's first
// bytes, so when it is handed over (AdoptFirstSegment) this hash goes on
// from there; until then it waits for it rather than hashing those bytes a
// second time. What it read stays the file's content only while no byte a
// segment had counted is written again; such a write (a segment started
// over, a restart of SINGLE mode) starts it over, reading from the start,
// and where it cannot vouch for the whole file when the transfer ends, the
// caller hashes the file in one pass.
class sequentialFileHash {
 public:
  // first_handed_over: the first segment downloads in this call and hands
  // its hash over when it completes.
  sequentialFileHash(const PartFile& file, HTTPArtifactProgress& progress,
                     const std::vector<HTTPArtifactSegment>& plan, int64_t size, bool first_handed_over)
      : file_(file),
        progress_(progress),
        plan_(plan),
        size_(size),
        buf_(new char[kRead]),
        awaiting_first_(first_handed_over && !plan.empty()) {
    progress_.changed = [this](size_t segment, bool rewrite) { changed(segment, rewrite); };
    thread_ = std::thread([this] { follow(); });
  }
  sequentialFileHash(const sequentialFileHash&) = delete;
  sequentialFileHash& operator=(const sequentialFileHash&) = delete;
  // The rounds have ended (no writer outlives its round): nothing calls the
  // hook any more.
  ~sequentialFileHash() {
    stop();
    progress_.changed = nullptr;
  }

  // The hash of the first segment's bytes, taken when it completed.
  void AdoptFirstSegment(crypto::Sha256 first) {
    {
      std::lock_guard lock(mu_);
      handed_ = std::move(first);
    }
    cv_.notify_all();
  }

  // From a writer, after its write was counted: wakes the follower when it
  // waits for exactly this (a write to a segment that starts within what
  // it has hashed can lengthen the stretch without gaps from the start;
  // one further on cannot), or for any rewrite.
  void changed(size_t segment, bool rewrite) {
    std::lock_guard lock(mu_);
    if (!rewrite && (segment >= plan_.size() || plan_[segment].Start > watched_)) return;
    pending_ = true;
    if (waiting_) cv_.notify_one();
  }

  // Once the transfer is over: the digest of the whole file in lower-case
  // hexadecimal, or none when this hash cannot vouch for it.
  std::optional<std::string> Finish(const Context& ctx) {
    stop();
    if (failed_) return std::nullopt;
    auto c = progress_.Read();
    if (c.rewrites != base_ || onDisk(c) < size_) return std::nullopt;
    adopt();
    // Not handed over (the segment came from the manifest of an earlier
    // call, or the round ended before it was recorded): read it back.
    awaiting_first_ = false;
    while (at_ < size_) {
      if (ctx.Err()) return std::nullopt;
      if (!step(size_ - at_)) return std::nullopt;
    }
    if (progress_.Read().rewrites != base_) return std::nullopt;
    auto digest = hasher_.Final();
    return encoding::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  }

 private:
  static constexpr size_t kRead = 1 << 20;

  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // How far the file is on disk without a gap from its start: segment by
  // segment, each as far as it has counted (in SINGLE mode the first one
  // counts the whole body).
  int64_t onDisk(const HTTPArtifactProgress::Counters& c) const {
    int64_t prefix = 0;
    for (size_t i = 0; i < plan_.size() && i < c.parts.size(); ++i) {
      if (plan_[i].Start > prefix) break;
      prefix = std::max(prefix, plan_[i].Start + c.parts[i]);
    }
    return std::min(prefix, size_);
  }

  // Takes the first segment's hash when it has been handed over and this
  // hash has not gone past that segment on its own.
  void adopt() {
    std::optional<crypto::Sha256> first;
    {
      std::lock_guard lock(mu_);
      first.swap(handed_);
    }
    if (!first || !awaiting_first_) return;
    awaiting_first_ = false;
    const int64_t end = plan_.front().End + 1;
    if (at_ > end) return;
    hasher_ = std::move(*first);
    at_ = end;
  }

  // Hashes up to want bytes at at_; false on a read that fails or finds the
  // file shorter.
  bool step(int64_t want) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(want, static_cast<int64_t>(kRead)));
    auto got = file_.ReadAt(at_, buf_.get(), n);
    if (!got || *got == 0) return false;
    hasher_.Update(std::string_view(buf_.get(), *got));
    at_ += static_cast<int64_t>(*got);
    return true;
  }

  void follow() {
    base_ = progress_.Read().rewrites;
    int64_t seen = -1;  // the stretch on disk at the last look, -1 before it
    while (at_ < size_) {
      {
        // Armed before the counters are read: a write counted after that
        // read finds the follower watching for it.
        std::lock_guard lock(mu_);
        watched_ = awaiting_first_ ? -1 : seen;
        pending_ = false;
      }
      auto c = progress_.Read();
      if (c.rewrites != base_) {
        // Whatever was hashed or handed over may since have been written
        // again: from the start, by reading.
        hasher_ = crypto::Sha256();
        at_ = 0;
        base_ = c.rewrites;
        awaiting_first_ = false;
        continue;
      }
      const bool was_awaiting = awaiting_first_;
      adopt();
      const int64_t reach = onDisk(c);
      const int64_t ready = awaiting_first_ ? 0 : reach - at_;
      if (ready > 0) {
        if (!step(ready)) {
          failed_ = true;
          return;
        }
        seen = reach;
        continue;
      }
      if (reach != seen || was_awaiting != awaiting_first_) {
        // Watched for the wrong stretch: arm again for this one first.
        seen = reach;
        continue;
      }
      std::unique_lock lock(mu_);
      waiting_ = true;
      cv_.wait(lock, [this] { return stopping_ || pending_ || handed_.has_value(); });
      waiting_ = false;
      if (stopping_) return;
    }
  }

  const PartFile& file_;
  HTTPArtifactProgress& progress_;
  const std::vector<HTTPArtifactSegment>& plan_;
  const int64_t size_;
  std::unique_ptr<char[]> buf_;
  crypto::Sha256 hasher_;
  int64_t at_ = 0;
  int64_t base_ = 0;
  bool failed_ = false;
  // Waiting for the first segment's hash instead of reading its bytes.
  bool awaiting_first_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Under mu_: stopping, the first segment's hash, and the wake-up the
  // follower waits for (pending_, raised for writes to segments that start
  // at or before watched_, or for rewrites).
  bool stopping_ = false;
  std::optional<crypto::Sha256> handed_;
  int64_t watched_ = -1;
  bool pending_ = false;
  bool waiting_ = false;
  std::thread thread_;
};

}  // namespace

Duration HTTPArtifactRetryDelay(int attempt) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double base = static_cast<double>(std::min(std::max(attempt, 1), 2));
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(base * (1.0 + 0.2 * u(rng))));
}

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
      resumes(segments.size()),
      completed(segments.size(), false),
      telemetry(segments.size(), manifest.Identity.SizeBytes),
      slow_floor_bytes(f.tuning.slow_floor_bytes),
      slow_window(f.tuning.slow_window),
      rotation(c, f.tuning.slow_window, f.tuning.slow_floor_bytes),
      progress(std::move(cb)) {}

Duration HTTPArtifactDownload::retryDelay(int attempt) const {
  return fetcher.tuning.retry_delay ? fetcher.tuning.retry_delay(attempt) : HTTPArtifactRetryDelay(attempt);
}

Error HTTPArtifactDownload::SaveCompleted(const HTTPArtifactSegment& segment) {
  // The data is durable before the manifest claims it.
  QB_CHECK(file.Sync());
  completed[static_cast<size_t>(segment.Index)] = true;
  manifest.Completed.push_back(segment);
  return PersistHTTPArtifactManifest(manifest_path, manifest);
}

Result<std::vector<Error>> HTTPArtifactDownload::Round(const Context& ctx, const std::vector<size_t>& pending,
                                                       size_t workers, bool single) {
  auto [round_ctx, cancel_round] = WithCancelCause(ctx);
  size_t cursor = 0;
  bool stopped = false;
  chan::Channel<HTTPArtifactResult> results(std::max<size_t>(pending.size(), 1));

  auto stopDispatch = [&] {
    std::lock_guard lock(dispatch_mu_);
    stopped = true;
  };
  auto claim = [&]() -> std::optional<size_t> {
    std::lock_guard lock(dispatch_mu_);
    if (stopped || cursor >= pending.size() || round_ctx.Err()) return std::nullopt;
    const size_t idx = pending[cursor++];
    if (!single) ++attempts[idx];
    return idx;
  };
  auto renew = [&](size_t idx) {
    std::lock_guard lock(dispatch_mu_);
    if (stopped || round_ctx.Err()) return false;
    ++attempts[idx];
    return true;
  };

  std::vector<std::thread> pool;
  for (size_t w = 0; w < workers; ++w) {
    pool.emplace_back([&] {
      while (auto idx = claim()) {
        HTTPArtifactSegment seg = single ? HTTPArtifactSegment{.Index = 0,
                                                                .Start = 0,
                                                                .End = manifest.Identity.SizeBytes - 1,
                                                                .SHA256 = ""}
                                         : segments[*idx];
        telemetry.Begin(*idx);
        if (!single && resumes[*idx].secured > 0) telemetry.Written(*idx, resumes[*idx].secured, 0);
        auto r = Attempt(round_ctx, seg, single, stopDispatch, [&, i = *idx] { return renew(i); });
        HTTPArtifactResult result{r ? *r : seg, r ? Error{} : r.error()};
        if (result.err) {
          const auto* retry = AsRetry(result.err);
          if (retry == nullptr || retry->rate_limited) stopDispatch();
        }
        (void)results.Send(std::move(result));
      }
    });
  }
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

  auto stopRound = [&](const Error& cause) {
    {
      std::lock_guard lock(dispatch_mu_);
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
      if (!single && !fatal && !fallback && !ctx.Err()) {
        if (Error e = SaveCompleted(r.segment); e) {
          fatal = Join(fatal, e);
          stopRound(e);
        }
      }
      return;
    }
    if (Is(err, ErrHTTPRangeUnsupported)) {
      stopRound(err);
      fallback = true;
      return;
    }
    if (round_ctx.Err() && Is(err, Cause(round_ctx))) return;
    if (const auto* retry = AsRetry(err)) {
      if (!single && !retry->rate_limited &&
          resumes[static_cast<size_t>(r.segment.Index)].failures >= kHTTPSegmentRetryBudget) {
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
                    fatal = Join(fatal, ErrHTTPDownloadDrain);
                    Emit("http_download_failed", {{"reason", "writers_stopping"}});
                    drain = Timer();
                  }),
        DoneCase(ctx,
                 [&] {
                   stopRound(Cause(ctx));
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
  closer.join();
  FlushProgress();
  cancel_round();
  if (ctx.Err()) return Fail(Join(Cause(ctx), fatal));
  if (fatal) return Fail(fatal);
  if (fallback) return Fail(ErrHTTPRangeUnsupported);
  return retries;
}

Error HTTPArtifactDownload::Parallel(const Context& ctx) {
  size_t limit = segments.size();
  int rate_rounds = 0;
  while (true) {
    std::vector<size_t> pending;
    for (size_t i = 0; i < segments.size(); ++i) {
      if (completed[i]) continue;
      if (resumes[i].failures >= kHTTPSegmentRetryBudget) return ErrHTTPRetryExhausted;
      pending.push_back(i);
    }
    if (pending.empty()) return {};
    auto failures = Round(ctx, pending, std::min(pending.size(), limit), false);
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
      if (rate_rounds == 2) return ErrHTTPRateExhausted;
      ++rate_rounds;
      limit = rate_rounds == 1 ? 4 : 1;
      Emit("http_origin_backoff", {{"workers", static_cast<int64_t>(limit)}, {"round", static_cast<int64_t>(rate_rounds)}});
    }
    int attempt = 1;
    for (size_t i : pending) {
      if (!completed[i]) attempt = std::max(attempt, resumes[i].failures);
    }
    if (attempt >= kHTTPSegmentRetryBudget) return ErrHTTPRetryExhausted;
    const Duration wait = std::max(retryDelay(attempt), asked);
    Emit("http_segment_retry", {{"attempt", static_cast<int64_t>(attempt + 1)}, {"delay_ms", millisOf(wait)}});
    QB_CHECK(WaitHTTPDownload(ctx, wait, clock));
  }
}

Error HTTPArtifactDownload::Single(const Context& ctx) {
  for (int attempt = 1;; ++attempt) {
    if (ctx.Err()) return Cause(ctx);
    QB_CHECK(file.Reset(manifest.Identity.SizeBytes, true));
    telemetry.ResetAll();
    auto failures = Round(ctx, {0}, 1, true);
    if (!failures) return failures.error();
    if (failures->empty()) return {};
    if (attempt == kHTTPSegmentRetryBudget) return ErrHTTPRetryExhausted;
    Duration asked{};
    if (const auto* retry = AsRetry(failures->front())) asked = retry->delay;
    QB_CHECK(WaitHTTPDownload(ctx, std::max(retryDelay(attempt), asked), clock));
  }
}

Result<FetchedArtifact> HTTPFetcher::FetchParallelArtifact(const Context& parent, const std::string& url,
                                                           const std::string& destination,
                                                           const std::string& manifest_path, int64_t size,
                                                           std::string_view sha256_hex,
                                                           std::function<void(int64_t)> progress) const {
  if (clock == nullptr) return Fail(Error::New("HTTP download clock is required"));
  const Clock& clk = *clock;
  auto [ctx, cancel] = WithTimeout(parent, tuning.deadline, clk);
  struct CancelOnExit {
    CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};

  if (size < 1 || size > kHTTPArtifactMaxSize || !allowlist.Allows(url)) return Fail(dialer::ErrHTTPNotAllowed);
  auto digest = encoding::HexDecode(sha256_hex);
  if (!digest || digest->size() != 32) return Fail(dialer::ErrHTTPDigestMismatch);
  FetchedArtifact fetched;
  fetched.size = size;
  std::copy(digest->begin(), digest->end(), fetched.sha256.begin());

  HTTPDownloadResources& res = resources != nullptr ? *resources : NodeHTTPDownloads();
  const Time queued_at = clk.Now();
  auto release_file = QB_TRY(res.AcquireFile(ctx));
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
    if (part.valid()) {
      Error close_err = part.Close();
      if (err) return Join(err, close_err);
      return close_err;
    }
    return err;
  };

  HTTPArtifactIdentity id = identity;
  id.SizeBytes = size;
  id.SHA256 = encoding::HexEncode(std::string_view(reinterpret_cast<const char*>(fetched.sha256.data()), 32));
  auto url_digest = crypto::Sha256Sum(url);
  id.URLIdentity = encoding::HexEncode(std::string_view(reinterpret_cast<const char*>(url_digest.data()), 32));
  auto plan = HTTPArtifactPlan(size);

  HTTPArtifactManifest manifest = LoadHTTPArtifactManifest(ctx, manifest_path, part, plan, id);
  if (ctx.Err()) return Fail(finish(Cause(ctx)));
  if (Error err = part.Reset(size, manifest.Completed.empty()); err) return Fail(finish(err));

  auto client = HTTPArtifactClient::New(
      {.allowlist = allowlist, .dialer = dialer, .resources = &res, .root_ca_pem = root_ca_pem});
  if (!client) return Fail(finish(client.error()));
  HTTPArtifactDownload d(*this, res, clk, std::move(*client), part, url, manifest_path, manifest, plan,
                         std::move(progress));
  for (const auto& seg : d.manifest.Completed) {
    const auto i = static_cast<size_t>(seg.Index);
    d.completed[i] = true;
    d.telemetry.Written(i, seg.Length(), 0);
  }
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

  sequentialFileHash following(part, d.telemetry, d.segments, size,
                               d.manifest.Mode == kModeParallel && !d.completed.empty() && !d.completed[0]);
  d.first_segment_hashed = [&following](crypto::Sha256 first) { following.AdoptFirstSegment(std::move(first)); };
  auto transfer = [&]() -> Error {
    if (d.manifest.Mode == kModeParallel) {
      Error err = d.Parallel(ctx);
      if (Is(err, ErrHTTPRangeUnsupported)) {
        d.manifest.Mode = kModeSingle;
        d.manifest.Completed.clear();
        d.Emit("http_range_fallback", {{"reason", "range_ignored"}});
        QB_CHECK(PersistHTTPArtifactManifest(manifest_path, d.manifest));
      } else if (err) {
        return err;
      }
    }
    if (d.manifest.Mode == kModeSingle) QB_CHECK(d.Single(ctx));
    if (ctx.Err()) return Cause(ctx);
    std::optional<std::string> whole = following.Finish(ctx);
    if (!whole) whole = QB_TRY(HashHTTPArtifactRange(ctx, part, 0, size));
    if (*whole != id.SHA256) return dialer::ErrHTTPDigestMismatch;
    QB_CHECK(part.Sync());
    QB_CHECK(part.Close());
    if (ctx.Err()) return Cause(ctx);
    if (::rename((destination + ".part").c_str(), destination.c_str()) != 0) {
      const int code = errno;
      return dialer::FilesystemError("promote_http_artifact",
                                     Error::Typed(std::string("rename part file: ") + std::strerror(code),
                                                  fs::PathError{"rename", destination, code}));
    }
    return RemoveHTTPArtifactManifest(manifest_path);
  };
  if (Error err = summary(finish(transfer())); err) return Fail(err);
  return fetched;
}

}  // namespace qb::gamehost::download
