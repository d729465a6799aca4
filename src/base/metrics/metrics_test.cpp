#include "base/metrics/metrics.h"

#include <gtest/gtest.h>

#include <thread>

namespace qb::metrics {
namespace {

TEST(Metrics, InMemoryCountersBySeries) {
  InMemory m;
  Metrics& sink = m;
  sink.Add("rejected_total", {{"reason", "name"}, {"format", "zip"}});
  sink.Add("rejected_total", {{"format", "zip"}, {"reason", "name"}}, 2);  // same series
  sink.Add("rejected_total", {{"reason", "size"}});
  sink.Add("other_total");
  EXPECT_EQ(m.Counter("rejected_total", {{"reason", "name"}, {"format", "zip"}}), 3u);
  EXPECT_EQ(m.Counter("rejected_total", {{"reason", "size"}}), 1u);
  EXPECT_EQ(m.Counter("rejected_total"), 0u);
  EXPECT_EQ(m.CounterTotal("rejected_total"), 4u);
  EXPECT_EQ(m.Counter("other_total"), 1u);
  EXPECT_EQ(m.Counter("missing"), 0u);
}

TEST(Metrics, InMemoryHistograms) {
  InMemory m;
  m.Observe("frame_bytes", {{"dir", "in"}}, 10);
  m.Observe("frame_bytes", {{"dir", "in"}}, 32.5);
  m.Observe("frame_bytes", {{"dir", "out"}}, 1);
  auto in = m.Histogram("frame_bytes", {{"dir", "in"}});
  EXPECT_EQ(in.count, 2u);
  EXPECT_DOUBLE_EQ(in.sum, 42.5);
  EXPECT_EQ(in.values, (std::vector<double>{10, 32.5}));
  EXPECT_EQ(m.Histogram("frame_bytes").count, 0u);
}

TEST(Metrics, ASummaryRegistryKeepsCountAndSumOnly) {
  InMemory m(InMemory::Retain::Summaries);
  for (int i = 0; i < 1000; ++i) m.Observe("mod_stage_duration", {{"stage", "COMMITTING"}}, 0.5);
  HistogramSnapshot h = m.Histogram("mod_stage_duration", {{"stage", "COMMITTING"}});
  EXPECT_EQ(h.count, 1000u);
  EXPECT_DOUBLE_EQ(h.sum, 500.0);
  EXPECT_TRUE(h.values.empty());
}

TEST(Metrics, ConcurrentAddsAreCounted) {
  InMemory m;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; i++) m.Add("n", {{"k", "v"}});
    });
  }
  threads.clear();
  EXPECT_EQ(m.Counter("n", {{"k", "v"}}), 4000u);
}

TEST(Metrics, DiscardTakesAnything) {
  Discard().Add("x", {{"a", "b"}}, 5);
  Discard().Observe("y", {}, 1.5);
  EXPECT_EQ(&Discard(), &Discard());
}

}  // namespace
}  // namespace qb::metrics
