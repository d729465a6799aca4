/*
 * Drives the recording functions against an in-memory registry, then reads each series back by
 * instrument name and label. The counts build up in one registry for the whole test, so each
 * expected number depends on all the calls before it.
 */
#include "platform/observability/creation_stop_metrics.h"

#include <gtest/gtest.h>

#include <chrono>

namespace qb::platform::observability {
namespace {

using namespace std::chrono_literals;

TEST(CreationStopMetricsTest, RecordsEachInstrument) {
  EXPECT_EQ(NewCreationStopMetrics(nullptr).error().Message(), "creation stop metrics require a meter");
  metrics::InMemory registry;
  auto m = *NewCreationStopMetrics(&registry);
  Context ctx = Background();

  // "OTHER_THING" is unknown and "host_offline" differs in case from the known code, so both land
  // in "OTHER", which therefore reads 2.
  for (std::string_view code : {"", "HOST_OFFLINE", "OTHER_THING", "host_offline", "IDEMPOTENCY_KEY_REUSED"}) {
    RecordRequest(m.get(), ctx, code);
  }
  EXPECT_EQ(registry.Counter(kRequestsInstrument, {{"result", "ACCEPTED"}}), 1u);
  EXPECT_EQ(registry.Counter(kRequestsInstrument, {{"result", "HOST_OFFLINE"}}), 1u);
  EXPECT_EQ(registry.Counter(kRequestsInstrument, {{"result", "OTHER"}}), 2u);
  EXPECT_EQ(registry.Counter(kRequestsInstrument, {{"result", "IDEMPOTENCY_KEY_REUSED"}}), 1u);

  // 1.5 and 2.25 have exact binary forms, so the doubles can be compared for equality.
  ObserveDrain(m.get(), ctx, 1500ms, true);
  ObserveFiles(m.get(), ctx, 2s + 250ms, false);
  EXPECT_EQ(registry.Histogram(kDrainInstrument, {{"complete", "true"}}).values, std::vector<double>{1.5});
  EXPECT_EQ(registry.Histogram(kFilesInstrument, {{"cleaned", "false"}}).values, std::vector<double>{2.25});

  // The replay comes with cleaned true as well, so a terminal wrongly added for it would raise the
  // total below to 2.
  RecordFinalization(m.get(), ctx, true, true);
  RecordFinalization(m.get(), ctx, true, false);
  EXPECT_EQ(registry.Counter(kReplaysInstrument), 1u);
  EXPECT_EQ(registry.CounterTotal(kTerminalsInstrument), 1u);
  EXPECT_EQ(registry.Counter(kTerminalsInstrument, {{"cleaned", "true"}}), 1u);

  // A caller without metrics records nothing and does not fail.
  RecordRequest(nullptr, ctx, "");
  ObserveDrain(nullptr, ctx, 1s, false);
  RecordFinalization(nullptr, ctx, false, false);
}

}  // namespace
}  // namespace qb::platform::observability
