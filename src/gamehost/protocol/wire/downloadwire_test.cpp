/*
 * Tests the limits of a progress sample and its encoded form. The table edits a minimal valid
 * sample and checks Marshal's verdict, and a second test compares the raw protobuf decode of that
 * sample.
 */
#include "gamehost/protocol/wire/downloadwire.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/protoc_raw.h"

namespace qb::gamehost::downloadwire {
namespace {

// In field order: version 1, 0 bytes downloaded of 1, rate 0. The total is the smallest allowed,
// so raising DownloadedBytes to 2 or lowering the total to 0 is enough to break it.
Progress sample() { return {1, 0, 1, 0, FromUnixMilli(1714557600123)}; }

TEST(DownloadProgress, Table) {
  struct tc {
    std::string name;
    void (*edit)(Progress&) = nullptr;
    bool ok;
  };
  const std::vector<tc> cases = {
      {"0 of 1 byte", [](Progress&) {}, true},
      {"0 of 0 bytes", [](Progress& p) { p.TotalBytes = 0; }, false},
      {"more than the total", [](Progress& p) { p.DownloadedBytes = 2; }, false},
      {"total 2^53-1", [](Progress& p) { p.TotalBytes = MaximumCounter; }, true},
      {"total 2^53", [](Progress& p) { p.TotalBytes = MaximumCounter + 1; }, false},
      {"rate 2^53", [](Progress& p) { p.BytesPerSecond = MaximumCounter + 1; }, false},
      {"version 2", [](Progress& p) { p.Version = 2; }, false},
      {"observed at the epoch", [](Progress& p) { p.ObservedAt = FromUnixMilli(0); }, false},
      {"observed before 1970", [](Progress& p) { p.ObservedAt = FromUnixMilli(-5); }, false},
  };
  for (const auto& c : cases) {
    Progress p = sample();
    c.edit(p);
    auto got = Marshal(p);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (!got) {
      EXPECT_TRUE(Is(got.error(), ErrInvalid)) << c.name;
    }
  }
}

TEST(DownloadProgress, EncodingMatchesProtoc) {
  auto got = Marshal(sample());
  ASSERT_TRUE(got);
  // The zeros in fields 2 and 4 must appear; an encoder that skipped default values would fail
  // here.
  EXPECT_EQ(test::ProtocDecodeRaw(*got), "1: 1\n2: 0\n3: 1\n4: 0\n5: 1714557600123\n");
}

}  // namespace
}  // namespace qb::gamehost::downloadwire
