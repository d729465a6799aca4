/*
 * Tests sample validation and the encoded bytes against a fixed clock. The table applies one edit
 * to a valid sample and names the exact error expected, so invalid and expired stay distinct. The
 * encoding test compares the output with protoc's raw decoding, then covers the refusals that
 * concern the list as a whole.
 */
#include "gamehost/protocol/wire/populationwire.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/protoc_raw.h"

namespace qb::gamehost::populationwire {
namespace {

using namespace std::chrono_literals;

const Time kNow = FromUnixMilli(1714557600000);

// The valid baseline that the cases edit. The desired and actual revisions differ (3 and 4), so
// swapping their fields in the encoding would show. Capacity and ReasonCode stay unset, which a
// FRESH sample allows.
Sample fresh() {
  Sample s;
  s.InstanceID = "018f2a6e-7c1a-7b3e-9f00-0123456789ab";
  s.DesiredRevision = 3;
  s.ActualRevision = 4;
  s.AdapterRevision = std::string(64, 'a');
  s.InstalledReleaseID = "018f2a6e-7c1a-7b3e-8f00-0123456789ac";
  s.RunGeneration.assign(32, 7);
  s.ProfileKind = "SOURCE_A2S_COUNT_V1";
  s.ObservedAt = kNow;
  s.State = "FRESH";
  s.Players = 0;
  return s;
}

TEST(PopulationSample, Table) {
  struct tc {
    std::string name;
    std::function<void(Sample&)> edit;
    Error want;
  };
  // Changes three fields together, because UNAVAILABLE forbids a player count and requires this
  // reason. The cases built on it then break one of those conditions at a time.
  auto unavailable = [](Sample& s) {
    s.State = "UNAVAILABLE";
    s.Players.reset();
    s.ReasonCode = "PLAYER_QUERY_FAILED";
  };
  // Time limits are tested on both sides: 5 s ahead passes and 5001 ms fails, 30 s old passes and
  // 30001 ms expires. The case that is both old and in an unknown state expects ErrInvalid, which
  // pins the order of the checks in Validate.
  const std::vector<tc> cases = {
      {"fresh with no capacity", [](Sample&) {}, {}},
      {"observed 5 s ahead", [](Sample& s) { s.ObservedAt = kNow + 5s; }, {}},
      {"observed 5 s and 1 ms ahead", [](Sample& s) { s.ObservedAt = kNow + 5001ms; }, ErrInvalid},
      {"observed 30 s before", [](Sample& s) { s.ObservedAt = kNow - 30s; }, {}},
      {"observed 30 s and 1 ms before", [](Sample& s) { s.ObservedAt = kNow - 30001ms; }, ErrExpired},
      {"expired and invalid",
       [](Sample& s) { s.ObservedAt = kNow - 60s, s.State = "STALE"; }, ErrInvalid},
      {"players -1", [](Sample& s) { s.Players = -1; }, ErrInvalid},
      {"players 2^31", [](Sample& s) { s.Players = 2147483648; }, ErrInvalid},
      {"capacity 2^31-1", [](Sample& s) { s.Capacity = 2147483647; }, {}},
      {"fresh with reason", [](Sample& s) { s.ReasonCode = "PLAYER_QUERY_FAILED"; }, ErrInvalid},
      {"fresh without players", [](Sample& s) { s.Players.reset(); }, ErrInvalid},
      {"unavailable", unavailable, {}},
      {"unavailable with players 0", [&](Sample& s) { unavailable(s), s.Players = 0; }, ErrInvalid},
      {"unavailable with other reason", [&](Sample& s) { unavailable(s), s.ReasonCode = "TIMEOUT"; }, ErrInvalid},
      {"zero run generation", [](Sample& s) { s.RunGeneration.assign(32, 0); }, ErrInvalid},
      {"run generation of 31 bytes", [](Sample& s) { s.RunGeneration.resize(31); }, ErrInvalid},
      {"instance not v7", [](Sample& s) { s.InstanceID[14] = '4'; }, ErrInvalid},
      {"upper-case instance", [](Sample& s) { s.InstanceID[0] = 'A'; }, ErrInvalid},
      {"adapter revision upper case", [](Sample& s) { s.AdapterRevision[0] = 'A'; }, ErrInvalid},
      {"unknown profile", [](Sample& s) { s.ProfileKind = "RCON_V1"; }, ErrInvalid},
      {"desired revision 0", [](Sample& s) { s.DesiredRevision = 0; }, ErrInvalid},
      {"actual revision 2^63", [](Sample& s) { s.ActualRevision = 1ull << 63; }, ErrInvalid},
  };
  for (const auto& c : cases) {
    // A new sample per case keeps one edit from leaking into the next.
    Sample s = fresh();
    c.edit(s);
    Error got = s.Validate(kNow);
    // An empty Error means success, so the valid cases are checked for having no error, and the
    // others for the particular error they name.
    if (!c.want) {
      EXPECT_FALSE(got) << c.name << ": " << got.Message();
    } else {
      EXPECT_TRUE(Is(got, c.want)) << c.name << ": " << got.Message();
    }
  }
}

TEST(PopulationSample, MarshalMatchesProtoc) {
  // The two samples cover both states: a carries Players and Capacity, b has neither but carries a
  // reason.
  Sample a = fresh();
  a.Capacity = 16;
  Sample b = fresh();
  b.InstanceID = "018f2a6e-7c1a-7b3e-9f00-0123456789ff";
  b.State = "UNAVAILABLE";
  b.Players.reset();
  b.ReasonCode = "PLAYER_QUERY_FAILED";
  auto got = Marshal({a, b}, kNow);
  ASSERT_TRUE(got);
  std::string gen;
  // protoc prints the byte 7 as the octal escape \007; the doubled backslash puts that text, not
  // the byte itself, into the expected string.
  for (int i = 0; i < 32; ++i) gen += "\\007";
  // Fields 2 to 8 are the same in both samples; the instance in field 1 and the fields from 9 on
  // differ.
  std::string common = "  2: 3\n  3: 4\n  4: \"" + std::string(64, 'a') +
                       "\"\n  5: \"018f2a6e-7c1a-7b3e-8f00-0123456789ac\"\n  6: \"" + gen +
                       "\"\n  7: \"SOURCE_A2S_COUNT_V1\"\n  8: 1714557600000\n";
  // Field 10 appears with the value 0 in the first record, and fields 10 and 11 are absent from
  // the second, so zero and missing remain different on the wire.
  EXPECT_EQ(test::ProtocDecodeRaw(*got),
            "1 {\n  1: \"018f2a6e-7c1a-7b3e-9f00-0123456789ab\"\n" + common +
                "  9: \"FRESH\"\n  10: 0\n  11: 16\n}\n"
                "1 {\n  1: \"018f2a6e-7c1a-7b3e-9f00-0123456789ff\"\n" + common +
                "  9: \"UNAVAILABLE\"\n  12: \"PLAYER_QUERY_FAILED\"\n}\n");

  EXPECT_TRUE(Is(Marshal({}, kNow).error(), ErrInvalid));
  EXPECT_TRUE(Is(Marshal(std::vector<Sample>(11, fresh()), kNow).error(), ErrInvalid));
  // Both samples are valid alone; they are refused together because they share an InstanceID.
  EXPECT_TRUE(Is(Marshal({fresh(), fresh()}, kNow).error(), ErrInvalid));
  // The expiry error must come out of Marshal unchanged, since a producer drops such a sample
  // without treating it as a fault.
  Sample old = fresh();
  old.ObservedAt = kNow - 1min;
  EXPECT_TRUE(Is(Marshal({old}, kNow).error(), ErrExpired));
}

}  // namespace
}  // namespace qb::gamehost::populationwire
