// Counters and histograms behind one small interface, so components record
// what they do without knowing where it goes: the service wires a real
// exporter, tests an InMemory registry they read back, and anything else
// Discard().
//
//   metrics.Add("archive_entries_rejected_total", {{"reason", "unsafe_name"}});
//   metrics.Observe("control_frame_bytes", {{"direction", "in"}}, frame.size());
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sync/mutex.h"

namespace qb::metrics {

// Label pairs; their order does not matter (the same set names the same series).
using Labels = std::vector<std::pair<std::string, std::string>>;

// Implementations are safe to call from any thread.
class Metrics {
 public:
  virtual ~Metrics() = default;
  // Adds delta to a counter.
  virtual void Add(std::string_view name, const Labels& labels = {}, uint64_t delta = 1) = 0;
  // Records one observation in a histogram.
  virtual void Observe(std::string_view name, const Labels& labels, double value) = 0;
};

// A Metrics that drops everything.
Metrics& Discard();

struct HistogramSnapshot {
  uint64_t count = 0;
  double sum = 0;
  std::vector<double> values;  // every observation, in arrival order (when kept)
};

// Keeps every series in memory and reads them back: for tests, and as the
// private registry of a component whose counters nobody exports (the
// tunnel engine's). Histograms keep every value unless built to keep their
// count and sum alone, as a registry that lives as long as the process
// does (the service's own) must.
class InMemory final : public Metrics {
 public:
  InMemory() = default;
  enum class Retain { Values, Summaries };
  explicit InMemory(Retain retain) : keepValues_(retain == Retain::Values) {}

  void Add(std::string_view name, const Labels& labels = {}, uint64_t delta = 1) override;
  void Observe(std::string_view name, const Labels& labels, double value) override;

  // 0 for a counter never added to.
  uint64_t Counter(std::string_view name, const Labels& labels = {}) const;
  // Sum over every label set of the counter.
  uint64_t CounterTotal(std::string_view name) const;
  HistogramSnapshot Histogram(std::string_view name, const Labels& labels = {}) const;

 private:
  using Key = std::pair<std::string, Labels>;  // labels sorted
  static Key key(std::string_view name, const Labels& labels);

  const bool keepValues_ = true;
  mutable sync::Mutex mu_;
  std::map<Key, uint64_t> counters_ GUARDED_BY(mu_);
  std::map<Key, HistogramSnapshot> histograms_ GUARDED_BY(mu_);
};

}  // namespace qb::metrics
