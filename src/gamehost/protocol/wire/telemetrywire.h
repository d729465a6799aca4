// Per-instance runtime metrics aggregated over a window of at most 30 s, the
// payload of a telemetry batch frame (kind 12).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/time/time.h"

namespace qb::gamehost::telemetrywire {

inline const Error ErrInvalidBatch = Error::New("game host telemetry batch is invalid");

inline constexpr std::uint32_t ProtocolMinor = 19;
inline constexpr Duration BatchEvery = std::chrono::seconds(30);
inline constexpr Duration MaximumBatchAge = std::chrono::hours(24);
inline constexpr std::size_t MaximumInstances = 10;
inline constexpr std::size_t MaximumMetricsPerInstance = 4;

// "CPU_PERCENT", "MEMORY_BYTES" or "UPTIME_SECONDS".
using MetricName = std::string;

struct MetricAggregate {
  MetricName Name;
  double Value = 0;
  friend bool operator==(const MetricAggregate&, const MetricAggregate&) = default;
};

struct InstanceTelemetry {
  std::string InstanceID;
  std::vector<MetricAggregate> Metrics;
  friend bool operator==(const InstanceTelemetry&, const InstanceTelemetry&) = default;
};

struct TelemetryBatch {
  Time WindowStartedAt{};
  Time WindowEndedAt{};
  std::vector<InstanceTelemetry> Instances;

  Error Validate(Time now) const;
};

// Validates against the window's own end, then writes the kind-12 payload.
Result<encoding::Bytes> Marshal(const TelemetryBatch& batch);

}  // namespace qb::gamehost::telemetrywire
