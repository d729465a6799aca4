/*
 * Hands out objects that are built on first use and then kept, each kind behind its own mutex: an
 * RCON dialer per game instance and a single runtime metrics collector.
 */
#include "gamehost/execution/observe/observe_handlers.h"

#include "base/log/log.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/observe/gamequery/health.h"
#include "gamehost/observe/observation/runtime_metrics.h"
#include "gamehost/running/runtime/supervisor.h"

namespace qb::gamehost::execution::observe {

ObserveRoad::ObserveRoad(Host& host, DeploymentFacts& deployments) : host_(host), deployments_(deployments) {}

ObserveRoad::~ObserveRoad() = default;

RCONDialer ObserveRoad::PlayerRCONDialer(std::string_view instance_id) {
  sync::MutexLock lock(dialersMu_);
  auto it = playerRCONDialers_.find(instance_id);
  if (it != playerRCONDialers_.end()) return it->second;
  // The lookup holds its own copy of the ID, not the string_view, because the dialer stays in the
  // map after this call returns.
  runtime::ProcessSupervisor* supervisor = &host_.supervisor();
  ListenerOwnerLookup owner = [supervisor, instance = std::string(instance_id)](const Context& c) {
    return supervisor->GameListenerOwner(c, instance);
  };
  RCONDialer dial = ProvenRCONDialer(std::move(owner), host_.logger());
  playerRCONDialers_.emplace(std::string(instance_id), dial);
  return dial;
}

observation::RuntimeMetricsCollector* ObserveRoad::RuntimeMetricsCollector() {
  sync::MutexLock lock(metricsMu_);
  // A null collector is not remembered as a failure: the next call tries to make it again.
  if (metrics_ == nullptr) {
    metrics_ = observation::RuntimeMetricsCollector::New(host_.journal(), host_.supervisor(), host_.clock(),
                                                         host_.logger());
  }
  return metrics_.get();
}

}  // namespace qb::gamehost::execution::observe
