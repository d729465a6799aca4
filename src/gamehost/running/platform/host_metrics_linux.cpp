// The host's processor load and memory use for the control session's host
// metrics: the processor from the aggregate line of /proc/stat between two
// readings, the memory from MemTotal and MemAvailable of /proc/meminfo.
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include "base/context/context.h"
#include "gamehost/running/platform/adapter.h"
#include "gamehost/running/platform/adapter_internal.h"

namespace qb::gamehost::hostplatform {
namespace {

using namespace std::chrono_literals;

// The whole of a small file of /proc; empty when it cannot be read.
std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::optional<cpuTimes> parseCPUTimes(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string label;
  if (!(in >> label) || label != "cpu") return std::nullopt;
  // The first eight counters run from user to steal. The guest counters after them are already
  // contained in user and nice, so adding those would count the same time twice.
  std::uint64_t v[8] = {};
  for (std::uint64_t& x : v) {
    if (!(in >> x)) return std::nullopt;
  }
  cpuTimes t;
  for (std::uint64_t x : v) t.total += x;
  // v[3] is idle and v[4] is iowait: the counters 100 0 50 800 50 0 0 0 give a total of 1000 and a
  // busy time of 150.
  t.busy = t.total - v[3] - v[4];
  return t;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> parseMemInfo(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string line;
  std::optional<std::uint64_t> total, available;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key, unit;
    std::uint64_t kib = 0;
    if (!(fields >> key >> kib)) continue;
    fields >> unit;
    // The bound keeps the conversion to bytes within 64 bits: 2^53 KiB times 1024 is 2^63. A line
    // that fails here is skipped, so its value counts as absent.
    if (unit != "kB" || kib > (std::uint64_t{1} << 53)) continue;
    if (key == "MemTotal:") total = kib * 1024;
    if (key == "MemAvailable:") available = kib * 1024;
  }
  if (!total || !available) return std::nullopt;
  return std::make_pair(*total, *available);
}

namespace {

class linuxHostMetrics final : public hostmetricswire::Sampler {
 public:
  explicit linuxHostMetrics(std::string proc_root) : proc_(std::move(proc_root)) {}

  hostmetricswire::Sample Sample(const Context& ctx, Time now) override {
    hostmetricswire::Sample sample;
    sample.SampledAt = now;
    // A cancelled context yields only the timestamp and leaves the baseline as it was.
    if (ctx.Err()) return sample;
    if (auto times = parseCPUTimes(readText(proc_ + "/stat"))) {
      if (at_) {
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - *at_).count();
        // The counters are unsigned, so a decrease would wrap to a huge difference, and an
        // unchanged total would divide by zero. From total 1000 and busy 150 to 1400 and 250 after
        // 2000 ms, the load is 100 * 100 / 400 = 25 percent.
        if (elapsed >= 500 && elapsed <= 5000 && times->total > last_.total && times->busy >= last_.busy) {
          double percent = 100.0 * static_cast<double>(times->busy - last_.busy) /
                           static_cast<double>(times->total - last_.total);
          if (std::isfinite(percent) && percent >= 0 && percent <= 100) {
            sample.CPUPercent = percent;
            sample.CPUIntervalMS = static_cast<std::uint32_t>(elapsed);
          }
        }
      }
      // Every successful reading moves the baseline, also one whose gap
      // was out of range.
      at_ = now;
      last_ = *times;
    } else {
      (void)Close();
    }
    if (auto memory = parseMemInfo(readText(proc_ + "/meminfo"))) {
      auto [total, available] = *memory;
      // An available figure above the total would wrap the subtraction below, so both memory
      // fields are then left unset.
      if (total >= 1 && total <= hostmetricswire::MaximumMemoryBytes && total >= available) {
        sample.MemoryTotalBytes = total;
        sample.MemoryUsedBytes = total - available;
      }
    }
    return sample;
  }

  // Forgets the baseline, so the next sample carries no processor load. Sample also calls this
  // after a failed reading, so that no difference spans the gap.
  Error Close() override {
    at_.reset();
    last_ = {};
    return {};
  }

 private:
  const std::string proc_;
  std::optional<Time> at_;
  cpuTimes last_;
};

}  // namespace

std::unique_ptr<hostmetricswire::Sampler> newHostMetricsSampler(std::string proc_root) {
  return std::make_unique<linuxHostMetrics>(std::move(proc_root));
}

std::unique_ptr<hostmetricswire::Sampler> NewHostMetricsSampler() { return newHostMetricsSampler("/proc"); }

}  // namespace qb::gamehost::hostplatform
