/*
 * Builds the runtime metrics collector on first use, under a lock and once its dependencies are
 * set; while New returns null, later calls try again.
 */
#include "gamehost/observe/handlers/observe_handlers.h"

namespace qb::gamehost::execution {

observation::RuntimeMetricsCollector* ObserveHandlers::RuntimeMetricsCollector() {
  std::lock_guard lock(metricsMu_);
  if (metrics_ == nullptr && journal_ != nullptr && supervisor_ != nullptr && clock_ != nullptr) {
    metrics_ = observation::RuntimeMetricsCollector::New(*journal_, *supervisor_, *clock_);
    if (metrics_ != nullptr) metrics_->SetLogger(logger_);
  }
  return metrics_.get();
}

}  // namespace qb::gamehost::execution
