/*
 * Runs one schedule per started producer until the session context ends. A thread calls its
 * provider, drops a failed or empty result and puts the bytes in its one-slot channel. Public
 * observations, inventories and telemetry wait for the loop to empty the slot; player counts and
 * host samples push out an unsent payload instead. Mod-load observations go straight to their
 * provider and use no channel. The wait helpers also watch the context, so the loops leave once
 * the session is cancelled, which Join() depends on.
 */
#include "gamehost/protocol/control/control_producers.h"

#include <algorithm>
#include <random>
#include <utility>

#include "base/log/log.h"
#include "gamehost/protocol/control/backup_inventory.h"
#include "gamehost/protocol/wire/hostmetricswire.h"
#include "gamehost/protocol/wire/populationwire.h"
#include "gamehost/protocol/wire/telemetrywire.h"

namespace qb::gamehost {

namespace {

using namespace std::chrono_literals;

constexpr Duration kObservationEvery = 30s;
// Counted from the end of one inventory's handover, not as a fixed period.
constexpr Duration kInventoryAfter = 60s;
constexpr Duration kTelemetryEvery = 30s;
constexpr Duration kPopulationFirstWait = 15s;
constexpr Duration kPopulationWait = 14s;
constexpr std::int64_t kPopulationJitterNanos = 2'000'000'000;
constexpr Duration kHostMetricsEvery = 1s;
constexpr Duration kHostMetricsSummaryEvery = 60s;
constexpr Duration kModLoadEvery = 30s;


bool granted(const std::vector<std::string>& capabilities, std::string_view token) {
  return std::find(capabilities.begin(), capabilities.end(), token) != capabilities.end();
}

// The payload of a provider call, or nothing: a failed call and an empty
// payload are skipped alike and the schedule goes on.
std::optional<ControlBytes> payloadOf(Result<ControlBytes> produced) {
  if (!produced || produced->empty()) return std::nullopt;
  return std::move(*produced);
}

// Waits until the loop takes the payload; false when the session ended first.
bool handOver(const chan::Channel<ControlBytes>& out, ControlBytes payload, const Context& ctx) {
  bool sent = false;
  chan::Select(chan::SendCase(out, std::move(payload), [&](bool ok) { sent = ok; }), DoneCase(ctx));
  // sent stays false when the context case is taken. The second test also reports the end when the
  // send went through but the context is done by now, so the caller stops instead of starting
  // another round.
  return sent && !ctx.Err();
}

// Waits for the timer; false when the session ended first.
bool waitFor(const Timer& timer, const Context& ctx, Time* fired = nullptr) {
  bool ticked = false;
  chan::Select(TimerCase(timer,
                         [&](Time at) {
                           ticked = true;
                           if (fired != nullptr) *fired = at;
                         }),
               DoneCase(ctx));
  return ticked && !ctx.Err();
}

void runPublicObservation(const ControlSessionConfig& config, chan::Channel<ControlBytes> out, Context ctx,
                          const Clock& clock) {
  // Created before the first call, so the first observation is made at once and the second is due
  // 30 s after the start, with the time of the first call included.
  Ticker ticker = clock.NewTicker(kObservationEvery);
  for (;;) {
    if (auto payload = payloadOf(config.PublicObservation(ctx))) {
      if (!handOver(out, std::move(*payload), ctx)) return;
    }
    if (ctx.Err() || !waitFor(ticker, ctx)) return;
  }
}

void runBackupInventory(const ControlSessionConfig& config, std::uint32_t minor, chan::Channel<ControlBytes> out,
                        Context ctx, const Clock& clock) {
  for (;;) {
    auto payload = payloadOf(config.BackupInventory(ctx, minor));
    // The reporter waits inside the call for its next inventory; a call the
    // session ended under is the last.
    if (ctx.Err()) return;
    // A failed or empty inventory skips the handover but still goes on to the 60 s wait below, so
    // repeated errors do not become a tight loop.
    if (payload && !handOver(out, std::move(*payload), ctx)) return;
    Timer next = clock.NewTimer(kInventoryAfter);
    if (!waitFor(next, ctx)) return;
  }
}

void runTelemetry(const ControlSessionConfig& config, std::uint32_t minor, chan::Channel<ControlBytes> out,
                  Context ctx, const Clock& clock) {
  Ticker ticker = clock.NewTicker(kTelemetryEvery);
  for (;;) {
    Time tick{};
    // Waits before the first call, so the first batch is built about 30 s after the thread starts.
    // The provider gets the time the tick carried, not the time it is called.
    if (!waitFor(ticker, ctx, &tick)) return;
    if (auto payload = payloadOf(config.Telemetry(ctx, minor, tick))) {
      if (!handOver(out, std::move(*payload), ctx)) return;
    }
  }
}

void runPopulation(const ControlSessionConfig& config, chan::Channel<ControlBytes> out, Context ctx,
                   const Clock& clock) {
  std::mt19937_64 random{std::random_device{}()};
  // Both bounds are inclusive, hence the - 1: the jitter runs from 0 to just under 2 s.
  std::uniform_int_distribution<std::int64_t> jitter(0, kPopulationJitterNanos - 1);
  Timer next = clock.NewTimer(kPopulationFirstWait);
  for (;;) {
    if (auto payload = payloadOf(config.Population(ctx))) {
      // Only the newest count matters: a count the loop has not taken yet
      // gives way to this one.
      (void)out.TryRecv();
      if (!handOver(out, std::move(*payload), ctx)) return;
    }
    if (ctx.Err() || !waitFor(next, ctx)) return;
    // Set before the next count is built, so the time of that call is part of the interval. A
    // jitter of 0.5 s makes the count after it due 14.5 s from here.
    next = clock.NewTimer(kPopulationWait + std::chrono::nanoseconds(jitter(random)));
  }
}

// Counts since the last summary; see the summary's keys.
struct hostMetricsCounters {
  std::uint64_t samples = 0;
  std::uint64_t cpuMissing = 0;
  std::uint64_t memoryMissing = 0;
  // A subset of cpuMissing: samples with no processor figure and a measured interval of 0.
  std::uint64_t baselineRebuilds = 0;
  std::uint64_t queueDrops = 0;
};

void runHostMetrics(const ControlSessionConfig& config, chan::Channel<ControlBytes> out, Context ctx,
                    const Clock& clock) {
  hostmetricswire::Sampler& sampler = *config.HostSystemMetrics;
  // The first reading only gives the processor figure its baseline.
  (void)sampler.Sample(ctx, clock.Now());
  Time lastSummary = clock.Now();
  hostMetricsCounters counts;
  Ticker ticker = clock.NewTicker(kHostMetricsEvery);
  for (;;) {
    if (!waitFor(ticker, ctx)) return;
    const Time now = clock.Now();
    const hostmetricswire::Sample sample = sampler.Sample(ctx, now);
    // Counted before encoding, so a sample that cannot be encoded is still in the summary.
    ++counts.samples;
    if (!sample.CPUPercent) {
      ++counts.cpuMissing;
      if (sample.CPUIntervalMS == 0) ++counts.baselineRebuilds;
    }
    if (!sample.MemoryTotalBytes) ++counts.memoryMissing;
    if (now - lastSummary >= kHostMetricsSummaryEvery) {
      const log::Logger& logger = config.HostMetricsLogger;
      logger.Debug(
          "整机指标采样汇总",
          {log::Attr("samples", counts.samples), log::Attr("cpu_missing", counts.cpuMissing),
           log::Attr("memory_missing", counts.memoryMissing), log::Attr("baseline_rebuilds", counts.baselineRebuilds),
           log::Attr("queue_drops", counts.queueDrops)});
      if (counts.cpuMissing != 0 || counts.memoryMissing != 0) {
        logger.Warn("整机指标部分采样不可用",
                    {log::Attr("cpu_missing", counts.cpuMissing), log::Attr("memory_missing", counts.memoryMissing)});
      }
      counts = {};
      lastSummary = now;
    }
    auto encoded = hostmetricswire::Marshal(sample);
    if (!encoded) continue;
    // Passes a copy, so the encoded bytes are still there for a second attempt. If the loop
    // empties the slot between the two attempts, TryRecv finds nothing, no drop is counted and the
    // new sample still goes in.
    if (out.TrySend(*encoded) == chan::ChanStatus::kOk) continue;
    // The loop has not taken the previous sample: the newest replaces it.
    if (out.TryRecv()) ++counts.queueDrops;
    (void)out.TrySend(std::move(*encoded));
  }
}

void runModLoad(const ControlSessionConfig& config, Context ctx, const Clock& clock) {
  Ticker ticker = clock.NewTicker(kModLoadEvery);
  while (waitFor(ticker, ctx)) config.PublishModLoadObservations(ctx, config.HostID, config.CredentialEpoch);
}

}  // namespace

void controlProducers::Join() {
  for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) {
    if (it->joinable()) it->join();
  }
  // Leaves nothing to join, so the destructor's call after an explicit Join() does nothing.
  tasks.clear();
}

controlProducers startControlProducers(const ControlSessionConfig& config, std::uint32_t minor,
                                       const std::vector<std::string>& capabilities, const Context& session_ctx,
                                       const Clock& clock) {
  controlProducers p;
  // The threads go on after this call returns, so they hold pointers to the caller's configuration
  // and clock, and their own copies of the context and channel.
  const Clock* c = &clock;
  const ControlSessionConfig* cfg = &config;
  if (config.PublishModLoadObservations && granted(capabilities, kModLoadProofCapability)) {
    p.tasks.emplace_back([cfg, session_ctx, c] { runModLoad(*cfg, session_ctx, *c); });
  }
  if (config.PublicObservation && granted(capabilities, kPublicReachabilityCapability)) {
    // Made before the thread, which captures its own handle to it; the returned struct can then be
    // moved without affecting the running producer.
    p.observations = chan::Channel<ControlBytes>(1);
    p.tasks.emplace_back([cfg, out = p.observations, session_ctx, c] {
      runPublicObservation(*cfg, out, session_ctx, *c);
    });
  }
  // Gated by the minor and a set provider, with no capability token, whereas the two producers
  // above need a token but no minor.
  if (minor >= BackupInventoryProtocolMinor && config.BackupInventory) {
    p.inventories = chan::Channel<ControlBytes>(1);
    p.tasks.emplace_back([cfg, minor, out = p.inventories, session_ctx, c] {
      runBackupInventory(*cfg, minor, out, session_ctx, *c);
    });
  }
  if (config.Telemetry && minor >= telemetrywire::ProtocolMinor && granted(capabilities, kRuntimeTelemetryCapability)) {
    p.telemetryBatches = chan::Channel<ControlBytes>(1);
    p.tasks.emplace_back([cfg, minor, out = p.telemetryBatches, session_ctx, c] {
      runTelemetry(*cfg, minor, out, session_ctx, *c);
    });
  }
  if (config.Population && minor >= populationwire::ProtocolMinor && granted(capabilities, kPlayerCountCapability)) {
    p.populations = chan::Channel<ControlBytes>(1);
    p.tasks.emplace_back([cfg, out = p.populations, session_ctx, c] { runPopulation(*cfg, out, session_ctx, *c); });
  }
  // The null check comes first because runHostMetrics dereferences the sampler without testing it.
  if (config.HostSystemMetrics != nullptr && minor >= hostmetricswire::ProtocolMinor &&
      granted(capabilities, kHostSystemMetricsCapability)) {
    p.hostMetrics = chan::Channel<ControlBytes>(1);
    p.tasks.emplace_back([cfg, out = p.hostMetrics, session_ctx, c] { runHostMetrics(*cfg, out, session_ctx, *c); });
  }
  return p;
}

}  // namespace qb::gamehost
