#include "base/metrics/metrics.h"

#include <algorithm>

namespace qb::metrics {

namespace {

class NoOp final : public Metrics {
 public:
  void Add(std::string_view, const Labels&, uint64_t) override {}
  void Observe(std::string_view, const Labels&, double) override {}
};

}  // namespace

Metrics& Discard() {
  static NoOp noop;
  return noop;
}

InMemory::Key InMemory::key(std::string_view name, const Labels& labels) {
  Labels sorted = labels;
  std::sort(sorted.begin(), sorted.end());
  return {std::string(name), std::move(sorted)};
}

void InMemory::Add(std::string_view name, const Labels& labels, uint64_t delta) {
  auto k = key(name, labels);
  sync::MutexLock lock(mu_);
  counters_[std::move(k)] += delta;
}

void InMemory::Observe(std::string_view name, const Labels& labels, double value) {
  auto k = key(name, labels);
  sync::MutexLock lock(mu_);
  auto& h = histograms_[std::move(k)];
  h.count++;
  h.sum += value;
  if (keepValues_) h.values.push_back(value);
}

uint64_t InMemory::Counter(std::string_view name, const Labels& labels) const {
  auto k = key(name, labels);
  sync::MutexLock lock(mu_);
  auto it = counters_.find(k);
  return it == counters_.end() ? 0 : it->second;
}

uint64_t InMemory::CounterTotal(std::string_view name) const {
  sync::MutexLock lock(mu_);
  uint64_t total = 0;
  for (const auto& [k, v] : counters_) {
    if (k.first == name) total += v;
  }
  return total;
}

HistogramSnapshot InMemory::Histogram(std::string_view name, const Labels& labels) const {
  auto k = key(name, labels);
  sync::MutexLock lock(mu_);
  auto it = histograms_.find(k);
  return it == histograms_.end() ? HistogramSnapshot{} : it->second;
}

}  // namespace qb::metrics
