/*
 * Validates a window of per-instance metrics and encodes it as nested protobuf records: batch,
 * instance, metric. The table of units also serves as the list of known metric names, so Validate
 * and Marshal both depend on it. Any broken rule gives the same error, and nothing is written
 * until the whole batch has passed.
 */
#include "gamehost/protocol/wire/telemetrywire.h"

#include <cmath>
#include <set>
#include <string_view>

#include "base/wire/wire.h"

namespace qb::gamehost::telemetrywire {

namespace {

// The unit sent with a metric; empty for a name outside the table.
std::string_view unitOf(std::string_view name) {
  if (name == "CPU_PERCENT") return "PERCENT";
  if (name == "MEMORY_BYTES") return "BYTES";
  if (name == "UPTIME_SECONDS") return "SECONDS";
  return {};
}

}  // namespace

Error TelemetryBatch::Validate(Time now) const {
  // The window must have a positive length, and both its length and its lead over now may reach 30
  // s. Its end may be exactly 24 hours old. An empty list of instances is allowed.
  if (now == Time{} || WindowStartedAt == Time{} || WindowEndedAt == Time{} || !(WindowEndedAt > WindowStartedAt) ||
      WindowEndedAt - WindowStartedAt > BatchEvery || WindowEndedAt > now + std::chrono::seconds(30) ||
      WindowEndedAt < now - MaximumBatchAge || Instances.size() > MaximumInstances) {
    return ErrInvalidBatch;
  }
  for (const auto& instance : Instances) {
    // Unlike the batch, which may hold no instances, a listed instance needs at least one metric.
    if (instance.InstanceID.empty() || instance.InstanceID.size() > 128 || instance.Metrics.empty() ||
        instance.Metrics.size() > MaximumMetricsPerInstance) {
      return ErrInvalidBatch;
    }
    // Declared inside the loop, so a name must be unique within its instance but may recur in
    // another.
    std::set<std::string_view> names;
    for (const auto& metric : instance.Metrics) {
      // NaN needs the isfinite test: it compares false with everything, so neither range check
      // would catch it.
      if (unitOf(metric.Name).empty() || !std::isfinite(metric.Value) || metric.Value < 0 ||
          (metric.Name == "CPU_PERCENT" && metric.Value > 100) || !names.insert(metric.Name).second) {
        return ErrInvalidBatch;
      }
    }
  }
  return {};
}

Result<encoding::Bytes> Marshal(const TelemetryBatch& batch) {
  // With the window's own end as now, the age and lead limits cannot fail here. A caller that
  // cares about age must call Validate with the current time.
  QB_CHECK(batch.Validate(batch.WindowEndedAt));
  encoding::Bytes out;
  wire::AppendVarintField(out, 1, static_cast<std::uint64_t>(UnixMilli(batch.WindowStartedAt)));
  wire::AppendVarintField(out, 2, static_cast<std::uint64_t>(UnixMilli(batch.WindowEndedAt)));
  for (const auto& instance : batch.Instances) {
    encoding::Bytes entry;
    wire::AppendStringField(entry, 1, instance.InstanceID);
    for (const auto& metric : instance.Metrics) {
      encoding::Bytes m;
      wire::AppendStringField(m, 1, metric.Name);
      wire::AppendDoubleField(m, 2, metric.Value);
      wire::AppendStringField(m, 3, unitOf(metric.Name));
      wire::AppendBytesField(entry, 2, encoding::ByteView(m));
    }
    wire::AppendBytesField(out, 4, encoding::ByteView(entry));
  }
  return out;
}

}  // namespace qb::gamehost::telemetrywire
