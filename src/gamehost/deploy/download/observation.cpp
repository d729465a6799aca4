/*
 * Turns byte counts reported by a downloader into published rates, journal checkpoints and log
 * lines. Observe adds the growth of one artifact to a total, hands that total to the tracker and,
 * when the percentage has risen, saves a checkpoint. The tracker keeps recent samples, and its own
 * thread regularly derives a rate from them and puts it into the shared store. A second thread
 * writes the log lines and reads the rate back from that store. Shutdown therefore ends the log
 * records first and the tracker second, since closing the tracker clears the stored sample.
 */
#include "gamehost/deploy/download/observation.h"

#include <cmath>

#include "base/crypto/sha256.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/journal/progress.h"

namespace qb::gamehost::download {
namespace {

using namespace std::chrono_literals;

constexpr Duration kPublishEvery = 2s;
constexpr Duration kSampleWindow = 10s;
constexpr Duration kMinimumSpan = 1s;
constexpr Duration kBurst = 250ms;
constexpr Duration kLogEvery = 30s;
constexpr Duration kCheckpointThrottle = 1s;

// Drops the part below a millisecond; a caller that must not move back in time has to round up
// itself.
Time truncateMilli(Time t) { return std::chrono::time_point_cast<std::chrono::milliseconds>(t); }

int64_t wholeSeconds(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

}  // namespace

void DeploymentDownloadObservations::Publish(const std::string& id, const downloadwire::Progress& sample) {
  sync::MutexLock lock(mu_);
  latest_[id] = sample;
}

void DeploymentDownloadObservations::Clear(const std::string& id) {
  sync::MutexLock lock(mu_);
  latest_.erase(id);
}

// Returns a copy made under the lock, so the caller holds nothing that a later Publish or Clear
// could change.
std::optional<downloadwire::Progress> DeploymentDownloadObservations::Get(const std::string& id) const {
  sync::MutexLock lock(mu_);
  auto it = latest_.find(id);
  if (it == latest_.end()) return std::nullopt;
  return it->second;
}

DownloadObservationTracker::DownloadObservationTracker(DeploymentDownloadObservations& store, std::string command_id,
                                                       const Clock& clock)
    : store_(store), command_id_(std::move(command_id)), clock_(clock) {}

DownloadObservationTracker::~DownloadObservationTracker() { Close(); }

void DownloadObservationTracker::Start(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  cancel_ = cancel;
  // The thread gets its own copy of the context, since the local one ends with Start.
  task_ = std::thread([this, ctx = ctx] {
    Ticker tick = clock_.NewTicker(kPublishEvery);
    for (bool running = true; running;) {
      // Cancelling the parent context also ends this loop, but the last sample stays in the store
      // until Close clears it.
      chan::Select(TimerCase(tick, [&] { Publish(); }), DoneCase(ctx, [&] { running = false; }));
    }
  });
}

// Forgets the measurement and withdraws the stored sample, so readers see no stale rate. Resetting
// published_ makes the next publication wait for the minimum span again. The publish count and the
// last publication time are kept for diagnostics. The store's lock is taken while mu_ is held; the
// store calls nothing back, so that order cannot reverse.
void DownloadObservationTracker::suspendLocked(const std::string& reason) {
  last_clear_reason_ = reason;
  samples_.clear();
  total_bytes_ = 0;
  active_ = false;
  published_ = false;
  store_.Clear(command_id_);
}

void DownloadObservationTracker::SuspendFor(const std::string& reason) {
  sync::MutexLock lock(mu_);
  suspendLocked(reason);
}

void DownloadObservationTracker::Record(uint64_t downloaded, uint64_t total) {
  sync::MutexLock lock(mu_);
  if (total == 0 || downloaded > total) {
    suspendLocked("INVALID_COUNTERS");
    return;
  }
  const Time now = clock_.Now();
  // The byte counts are unsigned, so a falling counter would wrap the difference in Publish to a
  // huge rate. The old samples are dropped and the lower value starts a new series.
  if (!samples_.empty() && downloaded < samples_.back().bytes) suspendLocked("COUNTER_REGRESSION");
  total_bytes_ = total;
  active_ = true;
  // Thins out rapid reports by overwriting the newest sample while the one before it is under 250
  // ms old. With samples at 0 and 100 ms, a report at 200 ms replaces the second, and one at 300
  // ms is appended. The latest byte count is kept either way.
  if (samples_.size() >= 2 && now - samples_[samples_.size() - 2].at < kBurst) {
    samples_.back() = {now, downloaded};
  } else {
    samples_.push_back({now, downloaded});
  }
}

void DownloadObservationTracker::Publish() {
  sync::MutexLock lock(mu_);
  if (!active_ || samples_.empty()) return;
  const Time now = clock_.Now();
  // Of the samples older than the window only the newest stays, as anchor.
  size_t old = 0;
  while (old < samples_.size() && samples_[old].at <= now - kSampleWindow) ++old;
  // With samples at 0, 3, 9 and 12 s and now at 14 s, the limit is 4 s. Two samples are old, the
  // one at 0 is erased and the one at 3 s becomes the anchor. At least one sample remains, which
  // front() and back() below need.
  if (old > 1) samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(old - 1));
  const Sample& anchor = samples_.front();
  const Sample& newest = samples_.back();
  // Holds back just the first publication of a series. Later ones go on even when a stall has left
  // a single sample, which then yields a rate of 0.
  if (!published_ && newest.at - anchor.at < kMinimumSpan) return;
  uint64_t rate = 0;
  // Measures up to now, not up to the newest sample, so the rate sinks while nothing arrives: 10
  // MB received in 5 s gives 2 MB/s at once and 1 MB/s after five more quiet seconds.
  if (now - anchor.at >= kMinimumSpan) {
    const double seconds = std::chrono::duration<double>(now - anchor.at).count();
    const double r = static_cast<double>(newest.bytes - anchor.bytes) / seconds;
    // Capped before the conversion, because converting a double that does not fit the integer type
    // is undefined.
    rate = r >= static_cast<double>(downloadwire::MaximumCounter) ? downloadwire::MaximumCounter
                                                                   : static_cast<uint64_t>(r);
  }
  downloadwire::Progress sample{.Version = 1,
                                .DownloadedBytes = newest.bytes,
                                .TotalBytes = total_bytes_,
                                .BytesPerSecond = rate,
                                .ObservedAt = truncateMilli(now)};
  // Validate yields an error when the sample is refused; the earlier sample is then withdrawn as
  // well.
  if (sample.Validate()) {
    suspendLocked("PROTOCOL_REJECTED");
    return;
  }
  // Still under mu_, so a concurrent suspension cannot clear the store first and have this sample
  // reappear afterwards.
  store_.Publish(command_id_, sample);
  published_ = true;
  ++publish_count_;
  last_published_ = now;
}

DownloadObservationSnapshot DownloadObservationTracker::DiagnosticSnapshot() const {
  sync::MutexLock lock(mu_);
  DownloadObservationSnapshot s;
  s.samples = samples_.size();
  s.sample_span = samples_.empty() ? Duration::zero() : samples_.back().at - samples_.front().at;
  if (!active_) {
    s.status = "WAITING_FOR_DOWNLOAD";
  } else if (published_) {
    s.status = "PUBLISHED";
  } else {
    // The span suffices but Publish has not yet stored a sample of this series, as between two
    // ticks.
    s.status = s.sample_span >= kMinimumSpan ? "WAITING_FOR_PUBLISH" : "WAITING_FOR_SAMPLE_SPAN";
  }
  s.publish_count = publish_count_;
  s.last_published = last_published_;
  s.last_clear_reason = last_clear_reason_;
  return s;
}

void DownloadObservationTracker::Close() {
  if (closed_) return;
  closed_ = true;
  cancel_();
  // Joined before the store is cleared, otherwise a last tick could publish after the clearing.
  // mu_ must not be held here, because the task takes it in Publish.
  if (task_.joinable()) task_.join();
  SuspendFor("ACQUISITION_ENDED");
}

void ProgressRecords::Start(const Context& ctx, const Clock& clock, std::function<void()> record) {
  record_ = std::move(record);
  // Runs before the thread exists, so the first record cannot overlap with one from the timer.
  record_();
  auto [task_ctx, cancel] = WithCancel(ctx);
  cancel_ = cancel;
  task_ = std::thread([this, &clock, task_ctx = task_ctx] {
    Ticker tick = clock.NewTicker(kLogEvery);
    for (bool running = true; running;) {
      chan::Select(TimerCase(tick, [&] { record_(); }), DoneCase(task_ctx, [&] { running = false; }));
    }
  });
}

void ProgressRecords::Stop() {
  if (stopped_) return;
  stopped_ = true;
  // No record function means Start never ran, so there is no task to cancel.
  if (!record_) return;
  cancel_();
  if (task_.joinable()) task_.join();
  // The task has ended by now, so the last record runs alone, on the caller's thread.
  record_();
}

DownloadObservationSnapshot NotApplicableSnapshot() { return {.status = "NOT_APPLICABLE"}; }

std::unique_ptr<DownloadObservationTracker> StartDownloadObservation(const Context& ctx, Journal& journal,
                                                                     DeploymentDownloadObservations& store,
                                                                     const std::string& command_id,
                                                                     const Clock& clock) {
  auto record = ::qb::gamehost::Record(journal, ctx, command_id);
  // An unreadable record just means no tracker; the deployment goes on without published rates.
  if (!record || record->Command.Type != CommandType::Install) return nullptr;
  auto tracker = std::make_unique<DownloadObservationTracker>(store, command_id, clock);
  tracker->Start(ctx);
  return tracker;
}

// An observation at 12.0004 s is cut to 12.000 and raised to 12.001. If the previous checkpoint
// already stands at 12.001, the result is 12.002, so times keep rising even when the clock steps
// back.
Time DefaultDeploymentProgressTime(const std::optional<Checkpoint>& previous, Time observed, const Command& command) {
  Time t = std::max(observed, command.IssuedAt);
  Time ms = truncateMilli(t);
  if (ms < t) ms += 1ms;  // stored in whole milliseconds, never before the command
  if (previous && ms < previous->ReachedAt + 1ms) ms = truncateMilli(previous->ReachedAt) + 1ms;
  return ms;
}

Result<std::unique_ptr<HTTPDeploymentProgress>> HTTPDeploymentProgress::Start(
    const Context& ctx, HTTPDeploymentProgressOptions options, HTTPDeploymentTarget target,
    const std::string& payload_type, const std::vector<HTTPArtifactSize>& artifacts) {
  if (payload_type != "OFFICIAL_HTTP_ARTIFACTS" || artifacts.empty()) return Fail(ErrHTTPPayloadInvalid);
  if (options.clock == nullptr) return Fail(Error::New("HTTP deployment progress clock is required"));
  std::unique_ptr<HTTPDeploymentProgress> p(new HTTPDeploymentProgress());
  for (const auto& a : artifacts) {
    // A repeated identifier would count twice in the total but hold one entry in sizes_, so the
    // download could never reach its total. The limit is tested by subtraction because the
    // addition itself could overflow.
    if (p->sizes_.contains(a.artifact_id) || a.size_bytes <= 0 ||
        a.size_bytes > std::numeric_limits<int64_t>::max() - p->total_bytes_) {
      return Fail(ErrHTTPPayloadInvalid);
    }
    p->sizes_[a.artifact_id] = a.size_bytes;
    p->total_bytes_ += a.size_bytes;
  }
  p->ctx_ = ctx;
  p->options_ = std::move(options);
  if (!p->options_.progress_time) p->options_.progress_time = DefaultDeploymentProgressTime;
  p->clock_ = p->options_.clock;
  p->target_ = std::move(target);
  p->started_at_ = p->clock_->Now();
  if (p->options_.journal != nullptr && p->options_.store != nullptr) {
    p->tracker_ = StartDownloadObservation(ctx, *p->options_.journal, *p->options_.store, p->target_.operation_id,
                                           *p->clock_);
  }
  HTTPDeploymentProgress* self = p.get();
  // Calls logSnapshot at once, so everything it reads must be set by now. The raw pointer stays
  // valid when the unique_ptr moves to the caller, and Close joins the task before the object
  // goes.
  p->records_.Start(ctx, *p->clock_, [self] { self->logSnapshot(); });
  return p;
}

HTTPDeploymentProgress::~HTTPDeploymentProgress() { Close(); }

void HTTPDeploymentProgress::logSnapshot() {
  if (!options_.logger.Enabled(log::Level::Info)) return;
  int64_t downloaded = 0;
  Time observed{};
  {
    // Copies the two values and releases the lock, so that reading the store and logging do not
    // hold up Observe.
    sync::MutexLock lock(mu_);
    downloaded = downloaded_bytes_;
    observed = observed_at_;
  }
  uint64_t rate = 0;
  if (options_.store != nullptr) {
    if (auto sample = options_.store->Get(target_.operation_id)) rate = sample->BytesPerSecond;
  }
  const Time now = clock_->Now();
  // A default time means that no growth has been observed yet; the silence is then counted from
  // the start.
  const bool seen = observed != Time{};
  options_.logger.Info("HTTP 游戏内容获取状态",
                       {{"component", "gamehost_execution"},
                        {"event_name", "http_acquisition_progress"},
                        {"stage", "ACQUIRING"},
                        {"progress_observed", seen},
                        {"downloaded_bytes", downloaded},
                        {"total_bytes", total_bytes_},
                        {"bytes_per_second", rate},
                        {"elapsed_seconds", wholeSeconds(now - started_at_)},
                        {"seconds_since_progress_report", wholeSeconds(now - (seen ? observed : started_at_))}});
}

// Takes the running total of one artifact, not an increment. Unknown identifiers and counts
// outside 0 to the artifact's size are refused before any state changes.
Error HTTPDeploymentProgress::Observe(const std::string& artifact_id, int64_t bytes) {
  auto size = sizes_.find(artifact_id);
  if (size == sizes_.end() || bytes < 0 || bytes > size->second) return ErrHTTPPayloadInvalid;
  int64_t downloaded = 0;
  Time observed{};
  {
    sync::MutexLock lock(mu_);
    int64_t& mark = downloaded_[artifact_id];
    // The mark starts at 0 and moves only upwards. An artifact that restarts from a lower count
    // adds nothing until it passes its old mark; going from 300 to 500 adds 200.
    if (bytes <= mark) return {};
    downloaded_bytes_ += bytes - mark;
    mark = bytes;
    observed_at_ = clock_->Now();
    observed = observed_at_;
    downloaded = downloaded_bytes_;
  }
  if (tracker_) tracker_->Record(static_cast<uint64_t>(downloaded), static_cast<uint64_t>(total_bytes_));
  const double share = static_cast<double>(downloaded) / static_cast<double>(total_bytes_);
  // Maps the share to 21 up to 69: half gives 20 + 24 = 44, all gives 69, and 1 percent would give
  // 20 but is lifted to 21. Start refuses empty totals, so the division is defined.
  const auto value = static_cast<uint8_t>(std::max(21, 20 + static_cast<int>(share * 49.0)));

  // Held across the journal read and the save, so checkpoints are written one at a time. mu_ is
  // free meanwhile, and a slow journal does not block the byte counts or the log.
  sync::MutexLock lock(checkpoint_mu_);
  if (value <= checkpoint_progress_) return {};
  // A step skipped here is not queued; a later report computes its value anew. The report that
  // completes the total passes regardless, as no further one may follow.
  if (checkpoint_at_ != Time{} && observed - checkpoint_at_ < kCheckpointThrottle && downloaded < total_bytes_) return {};
  if (options_.journal == nullptr) return {};
  auto record = ::qb::gamehost::Record(*options_.journal, ctx_, target_.operation_id);
  if (!record) return record.error();
  if (record->Result) return ErrCommandTerminal;
  // The journal may be ahead of this object, which starts at 20. With 50 recorded there, a value
  // of 44 is not saved, and later values up to 50 stop before the journal is read.
  if (record->Checkpoint && record->Checkpoint->Progress > checkpoint_progress_) {
    checkpoint_progress_ = record->Checkpoint->Progress;
  }
  if (checkpoint_progress_ >= value) return {};
  Checkpoint cp;
  cp.StageKey = "DOWNLOADING";
  cp.Progress = value;
  cp.Irreversible = target_.activated;
  // Derived from the operation and the percentage alone, so the same step gives the same hash.
  cp.StateSHA256 = crypto::Sha256Sum(target_.operation_id + ":HTTP_DOWNLOAD:" + std::to_string(value));
  cp.ReachedAt = options_.progress_time(record->Checkpoint, observed, record->Command);
  QB_CHECK(SaveCheckpoint(*options_.journal, ctx_, target_.operation_id, cp));
  checkpoint_progress_ = value;
  checkpoint_at_ = observed;
  return {};
}

void HTTPDeploymentProgress::Close() {
  // The last log record still reads the rate from the store, which closing the tracker clears.
  // Both calls do nothing when repeated, so the destructor may follow an explicit Close.
  records_.Stop();
  if (tracker_) tracker_->Close();
}

}  // namespace qb::gamehost::download
