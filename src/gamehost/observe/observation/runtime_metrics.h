// The runtime metrics of running game instances in fixed 30-second windows:
// at each tick the collector samples the process of every running instance
// through the supervisor, computes its CPU load from the growth of its
// cumulative CPU time since the previous tick, closes the window, encodes it
// as a telemetry batch (kind 12) and hands out the oldest queued batch.
// Samples that cannot be used are counted by reason and logged at most once
// a minute.
//
//   auto collector = RuntimeMetricsCollector::New(journal, supervisor, clock, logger);
//   auto payload = QB_TRY(collector->NextBatch(ctx, host_id, tick));  // empty: nothing to send
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "base/sync/mutex.h"
#include "base/time/clock.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/running/runtime/supervisor.h"
#include "gamehost/protocol/wire/telemetrywire.h"

namespace qb::gamehost::observation {

inline constexpr Duration kMetricsWindow = std::chrono::seconds(30);
inline constexpr std::size_t metricsQueueLimit = 2880;
inline constexpr Duration kMetricsQueueAge = std::chrono::hours(24);
inline constexpr Duration kDiscardReportInterval = std::chrono::seconds(60);

// Thread-safe: NextBatch and ResetBaseline may come from different threads.
class RuntimeMetricsCollector {
 public:
  // Null unless the supervisor can sample process metrics. The logger
  // takes the discard reports (a discarding log::Logger() is the explicit
  // "none"). processors is the number of logical processors the service may
  // use (0: read it).
  static std::unique_ptr<RuntimeMetricsCollector> New(Journal& journal, runtime::ProcessSupervisor& supervisor,
                                                      const Clock& clock, log::Logger logger, unsigned processors = 0);

  // The oldest queued batch after this tick's window, or nothing.
  Result<std::optional<encoding::Bytes>> NextBatch(const Context& ctx, std::string_view host_id, Time tick);
  // Forgets every baseline and closes the open window.
  void ResetBaseline();
  // For tests: the batches waiting.
  std::size_t queued() const;

 private:
  RuntimeMetricsCollector(Journal& journal, runtime::ProcessSupervisor& supervisor, const Clock& clock,
                          log::Logger logger, unsigned processors);
  struct sampleState {
    double cpuSeconds = 0;
    Time observedAt{};
    std::string processID;
    std::string startMarker;
  };
  struct queuedBatch {
    Time windowEndedAt{};
    encoding::Bytes payload;
  };
  Result<telemetrywire::TelemetryBatch> sampleWindow(const Context& ctx, std::string_view host_id, Time tick,
                                                     Time now) REQUIRES(mu_);
  std::optional<std::vector<telemetrywire::MetricAggregate>> sampleInstance(const Context& ctx,
                                                                            std::string_view instance_id, Time now)
      REQUIRES(mu_);
  void enqueue(queuedBatch batch, Time now) REQUIRES(mu_);
  void reportDiscards(Time now) REQUIRES(mu_);
  void resetBaseline() REQUIRES(mu_);
  void discard(const std::string& reason) REQUIRES(mu_) { ++discarded_[reason]; }

  Journal& journal_;
  runtime::ProcessSupervisor& supervisor_;
  const Clock& clock_;
  const unsigned processors_;
  const log::Logger logger_;
  mutable sync::Mutex mu_;
  std::map<std::string, sampleState, std::less<>> previous_ GUARDED_BY(mu_);
  Time windowStarted_ GUARDED_BY(mu_){};
  std::deque<queuedBatch> pending_ GUARDED_BY(mu_);
  std::map<std::string, std::uint64_t> discarded_ GUARDED_BY(mu_);
  std::string samplingOperation_ GUARDED_BY(mu_);
  std::uint64_t samplingSystemError_ GUARDED_BY(mu_) = 0;
  Time lastReported_ GUARDED_BY(mu_){};
};

}  // namespace qb::gamehost::observation
