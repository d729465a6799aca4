/*
 * Tests the batch rules and the encoded form, starting from one valid batch. The table goes
 * through Marshal, which judges a batch at its own window end, so the limits relative to the
 * current time have a test that calls Validate directly. The last test compares the bytes with
 * protoc's raw decoding.
 */
#include "gamehost/protocol/wire/telemetrywire.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "support/protoc_raw.h"

namespace qb::gamehost::telemetrywire {
namespace {

using namespace std::chrono_literals;

const Time kEnd = FromUnixMilli(1714557630000);

// The window is exactly 30 s, the longest allowed, so moving its start back by 1 ns is enough to
// make it invalid. The UPTIME_SECONDS value of 0 is valid as well.
TelemetryBatch batch() {
  return {kEnd - 30s, kEnd, {{"inst-1", {{"CPU_PERCENT", 1.5}, {"UPTIME_SECONDS", 0}}}}};
}

TEST(TelemetryBatch, Table) {
  struct tc {
    std::string name;
    void (*edit)(TelemetryBatch&) = nullptr;
    bool ok;
  };
  // Limits are tested from both sides where that matters: a CPU value of 100 passes and 100.5
  // fails, a batch without instances passes and an instance without metrics fails.
  const std::vector<tc> cases = {
      {"window of exactly 30 s", [](TelemetryBatch&) {}, true},
      {"window of 30 s and 1 ns", [](TelemetryBatch& b) { b.WindowStartedAt -= 1ns; }, false},
      {"start equal to end", [](TelemetryBatch& b) { b.WindowStartedAt = b.WindowEndedAt; }, false},
      {"no instances", [](TelemetryBatch& b) { b.Instances.clear(); }, true},
      {"11 instances", [](TelemetryBatch& b) { b.Instances.resize(11, b.Instances[0]); }, false},
      {"cpu 100.5", [](TelemetryBatch& b) { b.Instances[0].Metrics[0].Value = 100.5; }, false},
      {"cpu 100", [](TelemetryBatch& b) { b.Instances[0].Metrics[0].Value = 100; }, true},
      {"negative memory", [](TelemetryBatch& b) { b.Instances[0].Metrics = {{"MEMORY_BYTES", -1}}; }, false},
      {"two memory metrics",
       [](TelemetryBatch& b) { b.Instances[0].Metrics = {{"MEMORY_BYTES", 1}, {"MEMORY_BYTES", 2}}; }, false},
      {"five metrics", [](TelemetryBatch& b) { b.Instances[0].Metrics.resize(5, {"CPU_PERCENT", 1}); }, false},
      {"no metrics", [](TelemetryBatch& b) { b.Instances[0].Metrics.clear(); }, false},
      {"unknown metric", [](TelemetryBatch& b) { b.Instances[0].Metrics = {{"DISK_BYTES", 1}}; }, false},
      {"NaN", [](TelemetryBatch& b) { b.Instances[0].Metrics[1].Value = std::nan(""); }, false},
      {"infinite", [](TelemetryBatch& b) {
         // Infinity is not below zero and UPTIME_SECONDS has no upper bound, so only the
         // finiteness check can refuse this value.
         b.Instances[0].Metrics[1].Value = std::numeric_limits<double>::infinity();
       }, false},
      {"instance id of 129 bytes", [](TelemetryBatch& b) { b.Instances[0].InstanceID = std::string(129, 'i'); }, false},
  };
  for (const auto& c : cases) {
    // A new batch per case, since the edits change it in place.
    TelemetryBatch b = batch();
    c.edit(b);
    auto got = Marshal(b);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (!got) {
      EXPECT_TRUE(Is(got.error(), ErrInvalidBatch)) << c.name;
    }
  }
}

TEST(TelemetryBatch, AgeAgainstNow) {
  TelemetryBatch b = batch();
  // Validate returns an empty Error on success, so EXPECT_FALSE means accepted. Here the window
  // ends exactly 30 s after now; one more second is refused.
  EXPECT_FALSE(b.Validate(kEnd - 30s));
  EXPECT_TRUE(Is(b.Validate(kEnd - 31s), ErrInvalidBatch));
  // An age of exactly 24 hours is accepted and 1 ms more is not.
  EXPECT_FALSE(b.Validate(kEnd + 24h));
  EXPECT_TRUE(Is(b.Validate(kEnd + 24h + 1ms), ErrInvalidBatch));
  // A zero now is refused outright as unset.
  EXPECT_TRUE(Is(b.Validate(Time{}), ErrInvalidBatch));
}

TEST(TelemetryBatch, EncodingMatchesProtoc) {
  // Metrics are nested in their instance, and the instance in the batch. The zero uptime must
  // still appear as a full fixed64 rather than be left out.
  auto got = Marshal(batch());
  ASSERT_TRUE(got);
  // 1.5 is 0x3FF8000000000000, written little-endian as a fixed64.
  EXPECT_EQ(test::ProtocDecodeRaw(*got),
            "1: 1714557600000\n2: 1714557630000\n4 {\n  1: \"inst-1\"\n"
            "  2 {\n    1: \"CPU_PERCENT\"\n    2: 0x3ff8000000000000\n    3: \"PERCENT\"\n  }\n"
            "  2 {\n    1: \"UPTIME_SECONDS\"\n    2: 0x0000000000000000\n    3: \"SECONDS\"\n  }\n}\n");
  // Without instances only the two window times remain, and field 4 does not appear at all.
  TelemetryBatch empty = batch();
  empty.Instances.clear();
  EXPECT_EQ(test::ProtocDecodeRaw(*Marshal(empty)), "1: 1714557600000\n2: 1714557630000\n");
}

}  // namespace
}  // namespace qb::gamehost::telemetrywire
