// Counters and timings of the creation-stop path (deleting an instance while
// its INSTALL still runs): requests by outcome, the wait for the stopped
// writer, the clean-up of its files and the finalisations.
//
//   auto m = QB_TRY(NewCreationStopMetrics(&registry));
//   ObserveDrain(m.get(), ctx, elapsed, /*complete=*/true);
//
// The recording functions take the metrics by pointer and do nothing on a
// null one, so callers may hold none. The object is immutable and used from
// any thread.
#pragma once

#include <memory>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/metrics/metrics.h"
#include "base/time/time.h"

namespace qb::platform::observability {

inline constexpr std::string_view kCreationStopMeter = "quillbrook/gamehosting/creation-stop";
inline constexpr std::string_view kRequestsInstrument = "quillbrook.gamehosting.creation_stop.requests";
inline constexpr std::string_view kDrainInstrument = "quillbrook.gamehosting.creation_stop.writer_drain_seconds";
inline constexpr std::string_view kFilesInstrument = "quillbrook.gamehosting.creation_stop.file_cleanup_seconds";
inline constexpr std::string_view kTerminalsInstrument = "quillbrook.gamehosting.creation_stop.terminals";
inline constexpr std::string_view kReplaysInstrument = "quillbrook.gamehosting.creation_stop.finalizer_replays";

class CreationStopMetrics {
 public:
  metrics::Metrics& Meter() const { return *meter_; }

 private:
  friend Result<std::unique_ptr<CreationStopMetrics>> NewCreationStopMetrics(metrics::Metrics* meter);
  explicit CreationStopMetrics(metrics::Metrics* meter) : meter_(meter) {}
  metrics::Metrics* meter_;
};

// Adds 1 to the requests counter with result "ACCEPTED" for an empty code,
// one of the seven known codes as it is, or "OTHER".
void RecordRequest(const CreationStopMetrics* m, const Context& ctx, std::string_view code);
// Records the wait for a stopped creation's writer, in seconds.
void ObserveDrain(const CreationStopMetrics* m, const Context& ctx, Duration elapsed, bool complete);
// Records the removal of a stopped creation's folder, in seconds.
void ObserveFiles(const CreationStopMetrics* m, const Context& ctx, Duration elapsed, bool cleaned);
// A replayed finalisation counts only as a replay; otherwise as a terminal.
void RecordFinalization(const CreationStopMetrics* m, const Context& ctx, bool cleaned, bool replay);

// The five instruments on meter ("creation stop metrics require a meter"
// without one). The meter must outlive the metrics.
Result<std::unique_ptr<CreationStopMetrics>> NewCreationStopMetrics(metrics::Metrics* meter);

// The requests counter's result attribute for a code.
std::string_view creationStopResult(std::string_view code);

// Seconds as whole seconds plus the nanoseconds over 10^9.
double durationSeconds(Duration d);

}  // namespace qb::platform::observability
