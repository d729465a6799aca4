// The control session's periodic producers: public endpoint observations,
// backup repository inventories, runtime telemetry batches, player counts,
// host system metrics and mod-load observations. Each runs on its own thread
// on the session context, builds its payload through the session's provider
// on its own schedule and hands it to the loop through its own one-slot
// channel; the loop sends it. A producer never writes to the socket.
#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/chan/chan.h"
#include "base/context/context.h"
#include "base/time/clock.h"
#include "gamehost/protocol/control/control_session.h"

namespace qb::gamehost {

inline constexpr std::string_view kModLoadProofCapability = "MOD_GAME_UPDATE_PROOF_V1";
inline constexpr std::string_view kPublicReachabilityCapability = "PUBLIC_REACHABILITY";
inline constexpr std::string_view kRuntimeTelemetryCapability = "RUNTIME_TELEMETRY_V1";
inline constexpr std::string_view kPlayerCountCapability = "INSTANCE_PLAYER_COUNT_V1";
inline constexpr std::string_view kHostSystemMetricsCapability = "HOST_SYSTEM_METRICS_V1";

// The producers of one session. A channel of a producer that was not
// started stays nil, so its loop source stays silent.
struct controlProducers {
  chan::Channel<ControlBytes> observations = chan::Channel<ControlBytes>::Nil();
  chan::Channel<ControlBytes> inventories = chan::Channel<ControlBytes>::Nil();
  chan::Channel<ControlBytes> telemetryBatches = chan::Channel<ControlBytes>::Nil();
  chan::Channel<ControlBytes> populations = chan::Channel<ControlBytes>::Nil();
  chan::Channel<ControlBytes> hostMetrics = chan::Channel<ControlBytes>::Nil();
  // In the order started.
  std::vector<std::thread> tasks;

  controlProducers() = default;
  controlProducers(controlProducers&&) = default;
  controlProducers& operator=(controlProducers&&) = default;
  ~controlProducers() { Join(); }

  // Waits for every producer, the last started first. The session context
  // must have been cancelled, or this waits for the session to end.
  void Join();
};

// Starts the producers the configuration, the negotiated minor and the
// welcome's enabled capabilities grant, on the session context. The
// configuration and the clock must outlive the producers.
controlProducers startControlProducers(const ControlSessionConfig& config, std::uint32_t minor,
                                       const std::vector<std::string>& capabilities, const Context& session_ctx,
                                       const Clock& clock);

}  // namespace qb::gamehost
