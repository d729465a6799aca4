/*
 * Turns periodic ticks into encoded telemetry batches. NextBatch checks the tick, has sampleWindow
 * read the current snapshot and sampleInstance measure each running process, then queues the
 * encoded window and hands out the oldest queued one. CPU load needs two samples of the same
 * process, so the first tick after a start or reset only stores baselines and yields no metrics.
 * The baselines, open window, queue and discard counts share one mutex, held for the whole of
 * NextBatch, including the supervisor calls.
 */
#include "gamehost/observe/observation/runtime_metrics.h"

#include <cmath>
#include <set>
#include <thread>

#include "gamehost/nodestate/journal/snapshot_store.h"
#include "gamehost/nodestate/runtime/failure.h"
#include "gamehost/running/runtime/journal_store.h"

namespace qb::gamehost::observation {

std::unique_ptr<RuntimeMetricsCollector> RuntimeMetricsCollector::New(Journal& journal,
                                                                      runtime::ProcessSupervisor& supervisor,
                                                                      const Clock& clock, log::Logger logger,
                                                                      unsigned processors) {
  if (!supervisor.ProcessMetricsSamplingSupported()) return nullptr;
  // hardware_concurrency may return 0 when the count is unknown; the floor of 1 keeps the CPU
  // formula from dividing by zero.
  if (processors == 0) processors = std::max(1u, std::thread::hardware_concurrency());
  return std::unique_ptr<RuntimeMetricsCollector>(
      new RuntimeMetricsCollector(journal, supervisor, clock, std::move(logger), processors));
}

RuntimeMetricsCollector::RuntimeMetricsCollector(Journal& journal, runtime::ProcessSupervisor& supervisor,
                                                 const Clock& clock, log::Logger logger, unsigned processors)
    : journal_(journal), supervisor_(supervisor), clock_(clock), processors_(processors), logger_(std::move(logger)) {}

std::size_t RuntimeMetricsCollector::queued() const {
  sync::MutexLock lock(mu_);
  return pending_.size();
}

// Takes the lock and leaves the work to resetBaseline, which expects it held and so can also be
// called from inside NextBatch. Queued batches and discard counts survive a reset.
void RuntimeMetricsCollector::ResetBaseline() {
  sync::MutexLock lock(mu_);
  resetBaseline();
}

void RuntimeMetricsCollector::resetBaseline() {
  previous_.clear();
  windowStarted_ = Time{};
}

Result<std::optional<encoding::Bytes>> RuntimeMetricsCollector::NextBatch(const Context& ctx, std::string_view host_id,
                                                                          Time tick) {
  sync::MutexLock lock(mu_);
  const Time now = clock_.Now();
  // Reports discards on every way out of NextBatch. It is declared after the lock, so its
  // destructor runs first, while mu_ is still held as reportDiscards requires.
  struct report {
    RuntimeMetricsCollector* self;
    Time now;
    ~report() { self->reportDiscards(now); }
  } reporter{this, now};
  if (ctx.Err()) return Fail(Cause(ctx));
  // A tick must be set, not in the future and less than 30 seconds old: 29 s passes, 30 s is
  // stale. A stale tick also drops the baselines, so the next good one starts afresh.
  if (tick == Time{} || tick > now || now - tick >= kMetricsWindow) {
    resetBaseline();
    discard("sampling_tick_stale");
    return std::optional<encoding::Bytes>();
  }
  Result<telemetrywire::TelemetryBatch> batch = sampleWindow(ctx, host_id, tick, now);
  if (!batch) {
    resetBaseline();
    discard("snapshot_unavailable");
    return Fail(batch.error());
  }
  if (ctx.Err()) return Fail(Cause(ctx));
  // A window without metrics is not queued, but an older batch still waiting can go out below.
  if (!batch->Instances.empty()) {
    Result<encoding::Bytes> payload = telemetrywire::Marshal(*batch);
    if (!payload) {
      discard("invalid_window");
      return Fail(payload.error());
    }
    enqueue(queuedBatch{batch->WindowEndedAt, std::move(*payload)}, now);
  }
  if (pending_.empty()) return std::optional<encoding::Bytes>();
  // One batch leaves per call and is gone from the queue, so a backlog shrinks only on calls that
  // add none.
  encoding::Bytes out = std::move(pending_.front().payload);
  pending_.pop_front();
  return std::optional<encoding::Bytes>(std::move(out));
}

Result<telemetrywire::TelemetryBatch> RuntimeMetricsCollector::sampleWindow(const Context& ctx,
                                                                            std::string_view host_id, Time tick,
                                                                            Time now) {
  Time start = windowStarted_;
  Time end = tick;
  bool open = start != Time{};
  if (open) {
    // The tick's distance from the start, to the nearest whole window.
    const auto windows = std::llround(std::chrono::duration<double>(tick - start).count() /
                                      std::chrono::duration<double>(kMetricsWindow).count());
    // Ticks 15 s up to just under 45 s after the start round to one window. The end is then set
    // from the start, not the tick, so windows join without gaps and tick jitter does not add up.
    if (windows == 1) {
      end = start + kMetricsWindow;
    } else {
      // Zero or several windows away: the old baselines no longer fit, so this tick only opens a
      // new window at its own time.
      resetBaseline();
      discard("sampling_tick_discontinuous");
      open = false;
      start = Time{};
    }
  }
  CurrentSnapshotPair snapshots = QB_TRY(CurrentSnapshots(journal_, ctx, host_id));
  telemetrywire::TelemetryBatch batch;
  if (!snapshots.second) {
    resetBaseline();
    discard("no_running_snapshot");
  } else {
    std::set<std::string, std::less<>> seen;
    for (const ActualInstance& in : snapshots.second->Instances) {
      seen.insert(in.InstanceID);
      if (in.State != ActualRunning) {
        previous_.erase(in.InstanceID);
        continue;
      }
      auto metrics = sampleInstance(ctx, in.InstanceID, now);
      if (metrics && open) batch.Instances.push_back({in.InstanceID, std::move(*metrics)});
    }
    // Instances gone from the snapshot lose their baseline, which also keeps the map from growing.
    std::erase_if(previous_, [&](const auto& entry) { return !seen.contains(entry.first); });
  }
  // Set even when no snapshot was found, so the next tick can close a window that starts here.
  windowStarted_ = end;
  batch.WindowStartedAt = start;
  batch.WindowEndedAt = end;
  return batch;
}

std::optional<std::vector<telemetrywire::MetricAggregate>> RuntimeMetricsCollector::sampleInstance(
    const Context& ctx, std::string_view instance_id, Time now) {
  runtime::JournalStateStore store(journal_);
  Result<runtime::RuntimeState> row = store.RuntimeState(ctx, instance_id);
  if (!row || !row->Process) {
    previous_.erase(std::string(instance_id));
    discard("process_handle_unavailable");
    return std::nullopt;
  }
  const runtime::ProcessHandle& handle = *row->Process;
  Result<runtime::ProcessMetricsSample> sample = supervisor_.SampleProcessMetrics(ctx, instance_id, handle);
  if (!sample) {
    previous_.erase(std::string(instance_id));
    // Only the latest failure's operation is kept, so a report counting several failures names
    // just that one.
    const auto* failure = As<runtime::Failure>(sample.error());
    samplingOperation_ = failure ? failure->Operation : "sample_process";
    // The platform's failures carry no operating-system error number.
    samplingSystemError_ = 0;
    discard("process_sample_failed");
    return std::nullopt;
  }
  std::optional<sampleState> old;
  if (auto it = previous_.find(instance_id); it != previous_.end()) old = it->second;
  // The old state was copied out first; the new sample becomes the baseline even when the
  // comparison below rejects the pair.
  previous_[std::string(instance_id)] = sampleState{sample->CPUSeconds, now, handle.OpaqueID, handle.StartMarker};
  // A different process ID or start marker means another process, whose CPU counter cannot be
  // compared. These cases return nothing and count no discard.
  if (!old || old->processID != handle.OpaqueID || old->startMarker != handle.StartMarker || !(old->observedAt < now) ||
      old->cpuSeconds > sample->CPUSeconds) {
    return std::nullopt;
  }
  const double memory = static_cast<double>(sample->MemoryBytes);
  const double uptime = static_cast<double>(sample->UptimeSeconds);
  const double elapsed = std::chrono::duration<double>(now - old->observedAt).count();
  // Share of all processors together: 12 CPU seconds over 30 s on 4 processors is 12 / 30 / 4 *
  // 100 = 10 %.
  const double cpu = (sample->CPUSeconds - old->cpuSeconds) / elapsed / static_cast<double>(processors_) * 100.0;
  if (!std::isfinite(cpu) || cpu < 0 || cpu > 100) {
    discard("cpu_sample_invalid");
    return std::vector<telemetrywire::MetricAggregate>{{"MEMORY_BYTES", memory}, {"UPTIME_SECONDS", uptime}};
  }
  return std::vector<telemetrywire::MetricAggregate>{
      {"CPU_PERCENT", cpu}, {"MEMORY_BYTES", memory}, {"UPTIME_SECONDS", uptime}};
}

void RuntimeMetricsCollector::enqueue(queuedBatch batch, Time now) {
  pending_.push_back(std::move(batch));
  // The oldest batches go first. At one window per 30 s, 2880 batches cover 24 hours, the same
  // span as the age limit.
  while (!pending_.empty() &&
         (pending_.size() > metricsQueueLimit || pending_.front().windowEndedAt < now - kMetricsQueueAge)) {
    pending_.pop_front();
  }
}

void RuntimeMetricsCollector::reportDiscards(Time now) {
  // Counts are kept when nothing is logged, so they add up until the next report.
  if (now - lastReported_ < kDiscardReportInterval || discarded_.empty() || !logger_.Enabled(log::Level::Warn)) {
    return;
  }
  for (const auto& [reason, count] : discarded_) {
    std::vector<log::Attr> attrs = {{"reason", reason}, {"discarded", count}};
    if (reason == "process_sample_failed") {
      attrs.emplace_back("operation", samplingOperation_);
      attrs.emplace_back("system_error", samplingSystemError_);
    }
    logger_.LogAttrs(log::Level::Warn, "game host runtime telemetry samples unavailable", attrs);
  }
  discarded_.clear();
  lastReported_ = now;
}

}  // namespace qb::gamehost::observation
