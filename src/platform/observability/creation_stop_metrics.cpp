/*
 * Turns the events of a stopped creation into labelled counts and timings on a meter that the
 * caller owns. Each recording function returns at once on a null metrics pointer; otherwise it
 * converts its arguments to label text or seconds and makes one Add or Observe call. Label values
 * come from small fixed sets, so an unexpected code cannot create a new series.
 */
#include "platform/observability/creation_stop_metrics.h"

#include <array>
#include <chrono>

namespace qb::platform::observability {
namespace {

std::string boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string_view creationStopResult(std::string_view code) {
  static constexpr std::array<std::string_view, 7> kKnown = {
      "HOST_OFFLINE",          "INSTANCE_BUSY",          "ACTION_FORBIDDEN",      "RESOURCE_NOT_FOUND",
      "ACTION_STATE_CONFLICT", "CAPABILITY_UNAVAILABLE", "IDEMPOTENCY_KEY_REUSED"};
  if (code.empty()) return "ACCEPTED";
  for (std::string_view known : kKnown) {
    // The match is exact and case-sensitive. Returning the table's view, not the caller's, keeps
    // the result valid after the buffer behind code is gone.
    if (code == known) return known;
  }
  return "OTHER";
}

double durationSeconds(Duration d) {
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  // 1500 ms splits into 1 whole second and 500,000,000 ns, giving 1 + 0.5 = 1.5.
  return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
}

Result<std::unique_ptr<CreationStopMetrics>> NewCreationStopMetrics(metrics::Metrics* meter) {
  if (meter == nullptr) return Fail(Error::New("creation stop metrics require a meter"));
  // The metrics interface makes its series on first use, so there is no
  // instrument to create here and nothing that can fail.
  return std::unique_ptr<CreationStopMetrics>(new CreationStopMetrics(meter));
}

void RecordRequest(const CreationStopMetrics* m, const Context&, std::string_view code) {
  if (m == nullptr) return;
  m->Meter().Add(kRequestsInstrument, {{"result", std::string(creationStopResult(code))}});
}

void ObserveDrain(const CreationStopMetrics* m, const Context&, Duration elapsed, bool complete) {
  if (m == nullptr) return;
  m->Meter().Observe(kDrainInstrument, {{"complete", boolText(complete)}}, durationSeconds(elapsed));
}

void ObserveFiles(const CreationStopMetrics* m, const Context&, Duration elapsed, bool cleaned) {
  if (m == nullptr) return;
  m->Meter().Observe(kFilesInstrument, {{"cleaned", boolText(cleaned)}}, durationSeconds(elapsed));
}

void RecordFinalization(const CreationStopMetrics* m, const Context&, bool cleaned, bool replay) {
  if (m == nullptr) return;
  // A replay ignores cleaned and returns early, so one finalisation is not counted as a terminal
  // twice.
  if (replay) {
    m->Meter().Add(kReplaysInstrument);
    return;
  }
  m->Meter().Add(kTerminalsInstrument, {{"cleaned", boolText(cleaned)}});
}

}  // namespace qb::platform::observability
