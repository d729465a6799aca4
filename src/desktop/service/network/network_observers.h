// The observers that run under a snapshot lease of the network actor: the
// relay admission runtime, relay latency telemetry, relay runtime sampling
// and path telemetry. Each needs roles of the fetcher's device API client
// and of the driver; a role not named here switches its observer off (and
// the network state view then shows nothing of it).
#pragma once

#include <atomic>
#include <memory>

#include "desktop/service/relay/device_relay_client.h"
#include "desktop/service/relay/path_telemetry.h"
#include "desktop/service/relay/relay_admission_runtime.h"
#include "desktop/service/relay/relay_latency.h"
#include "desktop/service/relay/relay_runtime_sampler.h"

namespace qb::desktop::service {

struct NetworkObserverRoles {
  // Of the device API (DeviceRelayClient plays all four); each must live as
  // long as the actor.
  relayAdmissionClient* relayAdmissions = nullptr;
  relayLatencyReporter* relayLatency = nullptr;
  relayReachabilityReporter* relayReachability = nullptr;
  pathSampleReporter* pathSamples = nullptr;
  // Of the network driver.
  PathTelemetrySource* pathTelemetry = nullptr;
  pathEventSink* pathEvents = nullptr;
  RelayRuntimeSource* relayRuntime = nullptr;
  relayProbeFunc relayProbe;  // the driver's signed relay probe
};

// Made on first use, under the actor's lock (which guards them), with the
// actor's logger.
// Declared so that what the others use is destroyed after them.
struct networkObservers {
  std::unique_ptr<relayRuntimeHost> host;
  std::unique_ptr<RelayAdmissionRuntime> relay;
  std::unique_ptr<RelayLatencyTelemetry> latency;
  std::unique_ptr<RelayRuntimeSampling> runtime;
  std::unique_ptr<PathTelemetry> path;
};

// The two observers whose records the network state view reads without the
// actor's lock; each set once, when it is made, and alive as long as the
// actor.
struct networkObserverViews {
  std::atomic<RelayAdmissionRuntime*> relay{nullptr};
  std::atomic<RelayRuntimeSampling*> runtime{nullptr};
};

}  // namespace qb::desktop::service
