/*
 * Tests which metrics samples are valid and how valid ones are encoded. The first test edits a
 * complete sample and requires Validate and Marshal to agree on the outcome. The second compares
 * raw protobuf decodes for samples with few and with all figures, then checks the size limit with
 * large values.
 */
#include "gamehost/protocol/wire/hostmetricswire.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "support/protoc_raw.h"

namespace qb::gamehost::hostmetricswire {
namespace {

const Time kAt = FromUnixMilli(1704067200123);

// Has all the optional figures set, so a case can remove or spoil one and leave the rest valid.
// The memory figures are 8 GiB used of 16 GiB.
Sample full() {
  Sample s;
  s.SampledAt = kAt;
  s.CPUIntervalMS = 1000;
  s.CPUPercent = 100;
  s.MemoryTotalBytes = 17179869184ULL;
  s.MemoryUsedBytes = 8589934592ULL;
  return s;
}

TEST(HostMetricsSampleTest, Validate) {
  struct Case {
    const char* name;
    void (*edit)(Sample&);
    bool ok;
  };
  const Case cases[] = {
      {"full", [](Sample&) {}, true},
      {"time and interval only",
       [](Sample& s) {
         // Clears the optional figures and puts the interval back to 0; the time alone makes a
         // valid sample.
         s = Sample{};
         s.SampledAt = kAt;
       },
       true},
      {"no time", [](Sample& s) { s.SampledAt = Time{}; }, false},
      {"time before 1970", [](Sample& s) { s.SampledAt = FromUnixMilli(-5); }, false},
      {"interval 499", [](Sample& s) { s.CPUIntervalMS = 499; }, false},
      {"interval 500", [](Sample& s) { s.CPUIntervalMS = 500; }, true},
      {"interval 5000", [](Sample& s) { s.CPUIntervalMS = 5000; }, true},
      {"interval 5001", [](Sample& s) { s.CPUIntervalMS = 5001; }, false},
      {"interval 0 without cpu",
       [](Sample& s) {
         // The percentage has to go along with the interval; the next case keeps it and must fail.
         s.CPUIntervalMS = 0;
         s.CPUPercent.reset();
       },
       true},
      {"interval 0 with cpu", [](Sample& s) { s.CPUIntervalMS = 0; }, false},
      {"cpu 0", [](Sample& s) { s.CPUPercent = 0; }, true},
      {"cpu 100.5", [](Sample& s) { s.CPUPercent = 100.5; }, false},
      {"cpu negative", [](Sample& s) { s.CPUPercent = -0.1; }, false},
      {"cpu NaN", [](Sample& s) { s.CPUPercent = std::nan(""); }, false},
      {"cpu infinite", [](Sample& s) { s.CPUPercent = std::numeric_limits<double>::infinity(); }, false},
      {"total without used", [](Sample& s) { s.MemoryUsedBytes.reset(); }, false},
      {"used without total", [](Sample& s) { s.MemoryTotalBytes.reset(); }, false},
      {"used above total", [](Sample& s) { s.MemoryUsedBytes = *s.MemoryTotalBytes + 1; }, false},
      {"used equals total", [](Sample& s) { s.MemoryUsedBytes = s.MemoryTotalBytes; }, true},
      {"total 0",
       [](Sample& s) {
         // Used is set to 0 as well, so it does not exceed the total and only the zero total is at
         // fault.
         s.MemoryTotalBytes = 0;
         s.MemoryUsedBytes = 0;
       },
       false},
      {"total at the maximum",
       [](Sample& s) {
         // Used equal to the total passes too, so both figures sit on their upper limits at once.
         s.MemoryTotalBytes = MaximumMemoryBytes;
         s.MemoryUsedBytes = MaximumMemoryBytes;
       },
       true},
      {"total above the maximum",
       [](Sample& s) {
         s.MemoryTotalBytes = MaximumMemoryBytes + 1;
         // A small used figure stays below the total, leaving the maximum as the only rule broken.
         s.MemoryUsedBytes = 1;
       },
       false},
  };
  for (const auto& tc : cases) {
    Sample s = full();
    tc.edit(s);
    Error err = s.Validate();
    EXPECT_EQ(!err, tc.ok) << tc.name;
    // Marshal must refuse exactly what Validate refuses, and with the same error.
    auto bytes = Marshal(s);
    EXPECT_EQ(bool(bytes), tc.ok) << tc.name;
    if (!tc.ok) {
      EXPECT_TRUE(Is(err, ErrInvalidSample)) << tc.name;
      EXPECT_TRUE(Is(bytes.error(), ErrInvalidSample)) << tc.name;
    }
  }
}

TEST(HostMetricsSampleTest, EncodesFieldsPresentInOrder) {
  const std::string at = std::to_string(UnixMilli(kAt));
  // No percentage and no memory figures, so only fields 1 and 2 are expected, the second as 0.
  Sample bare;
  bare.SampledAt = kAt;
  Sample cpu_only = bare;
  cpu_only.CPUIntervalMS = 1000;
  cpu_only.CPUPercent = 100;
  struct Case {
    const char* name;
    Sample sample;
    std::string want;
  };
  // 0x4059000000000000 is the bit pattern of the double 100.0; the raw decode shows a 64-bit fixed
  // field in hexadecimal because it cannot know the type.
  const Case cases[] = {
      {"time and interval only", bare, "1: " + at + "\n2: 0\n"},
      {"cpu figure as a little-endian double", cpu_only, "1: " + at + "\n2: 1000\n3: 0x4059000000000000\n"},
      {"all", full(), "1: " + at + "\n2: 1000\n3: 0x4059000000000000\n4: 17179869184\n5: 8589934592\n"},
  };
  for (const auto& tc : cases) {
    auto bytes = Marshal(tc.sample);
    ASSERT_TRUE(bytes) << tc.name;
    EXPECT_EQ(test::ProtocDecodeRaw(*bytes), tc.want) << tc.name;
  }
  // The largest sample stays within 40 bytes.
  Sample big = full();
  // The quotient, 9223372036854, is the last millisecond count whose nanoseconds still fit a
  // signed 64-bit integer. It takes 7 varint bytes.
  big.SampledAt = FromUnixMilli(std::numeric_limits<std::int64_t>::max() / 1000000);
  big.CPUIntervalMS = 5000;
  big.MemoryTotalBytes = big.MemoryUsedBytes = MaximumMemoryBytes;
  auto bytes = Marshal(big);
  ASSERT_TRUE(bytes);
  // With one tag byte per field the sizes are 8 for the time, 3 for the interval, 9 for the double
  // and 9 for each memory figure, 38 in all.
  EXPECT_LE(bytes->size(), 40u);
}

}  // namespace
}  // namespace qb::gamehost::hostmetricswire
