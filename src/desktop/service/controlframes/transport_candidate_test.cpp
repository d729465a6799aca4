/*
 * Tests the strict and the lenient way of preparing candidates: merging, ordering and refusals for
 * the first, counting, merging and truncation for the second. Addresses are written as text and
 * parsed by small helpers. Results are compared as whole lines or by position, so a changed order
 * fails as surely as a changed address.
 */
#include "desktop/service/controlframes/transport_candidate.h"

#include <gtest/gtest.h>

namespace qb::desktop::service {
namespace {

// A text that does not parse is recorded as a test failure and becomes an invalid address, so the
// missing result is never dereferenced.
Candidate at(const std::string& address, std::vector<CandidateSource> sources) {
  auto parsed = netip::ParseAddrPort(address);
  EXPECT_TRUE(parsed) << address;
  return Candidate{.Address = parsed ? *parsed : netip::AddrPort(), .Sources = std::move(sources)};
}

std::vector<std::string> texts(const std::vector<Candidate>& candidates) {
  std::vector<std::string> out;
  for (const auto& c : candidates) {
    std::string line = c.Address.String();
    for (const auto& s : c.Sources) line += " " + s;
    out.push_back(line);
  }
  return out;
}

TEST(NormalizeTypedCandidates, MergesMapsAndOrders) {
  auto got = NormalizeTypedCandidates({
      at("192.168.1.20:41641", {"LAN"}),
      at("[2001:db8::5]:41641", {"LAN"}),
      at("[fd00::5]:41641", {"LAN"}),
      at("198.51.100.7:41641", {"OTHER", "STUN"}),
      at("[::ffff:198.51.100.7]:41641", {"STUN"}),  // the same, mapped
      at("203.0.113.9:60000", {"PORT_MAPPING"}),
      at("10.0.0.3:41641", {"OTHER"}),
  });
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(texts(got->Candidates), (std::vector<std::string>{
                                        "203.0.113.9:60000 PORT_MAPPING",
                                        "198.51.100.7:41641 STUN OTHER",
                                        "[2001:db8::5]:41641 LAN",
                                        "192.168.1.20:41641 LAN",
                                        "[fd00::5]:41641 LAN",
                                        "10.0.0.3:41641 OTHER",
                                    }));
  EXPECT_EQ(got->Truncated, 0u);
}

TEST(NormalizeTypedCandidates, RefusesWhatTheEngineCannotUse) {
  const std::vector<std::vector<Candidate>> bad = {
      {at("198.51.100.7:0", {"STUN"})},
      {at("198.51.100.7:1", {})},
      {at("198.51.100.7:1", {"RELAY"})},
      {at("0.0.0.0:1", {"LAN"})},
      {at("127.0.0.1:1", {"LAN"})},
      {at("224.0.0.1:1", {"LAN"})},
      {at("169.254.1.1:1", {"LAN"})},
      {at("[fe80::1]:1", {"LAN"})},
      {Candidate{.Sources = {"LAN"}}},
      std::vector<Candidate>(33, at("198.51.100.7:1", {"STUN"})),
  };
  for (std::size_t i = 0; i < bad.size(); ++i) {
    auto got = NormalizeTypedCandidates(bad[i]);
    ASSERT_FALSE(got) << i;
    EXPECT_EQ(got.error(), ErrCandidateInvalid) << i;
  }
  // One copy fewer than the last refused row: 32 is still within the limit.
  EXPECT_TRUE(NormalizeTypedCandidates(std::vector<Candidate>(32, at("198.51.100.7:1", {"STUN"}))));
  EXPECT_TRUE(NormalizeTypedCandidates({})->Candidates.empty());
}

TEST(SelectCandidates, MergesCountsAndBoundsTheEnginesEndpoints) {
  // Hides the outer helper, because SelectCandidates takes a bare address; the text must be valid,
  // as the result is dereferenced unchecked.
  auto at = [](std::string_view text) { return *netip::ParseAddrPort(text); };
  auto selected = SelectCandidates({{at("192.0.2.10:41820"), CandidateSourceSTUN},
                                    {at("192.0.2.10:41820"), CandidateSourcePortMapping},
                                    {at("[::ffff:10.0.0.5]:41820"), CandidateSourceLAN},
                                    {at("10.0.0.5:41820"), CandidateSourceLAN},
                                    {at("9.0.0.1:41820"), CandidateSourceLAN},
                                    {at("10.0.0.9:41820"), CandidateSourceLAN},
                                    {at("127.0.0.1:41820"), CandidateSourceOther},
                                    {at("192.0.2.11:0"), CandidateSourceSTUN},
                                    {{}, CandidateSourceLAN}});
  // Port 0 and the default address are the two rejected; loopback is kept.
  EXPECT_EQ(selected.Rejected, 2u);
  EXPECT_EQ(selected.Truncated, 0u);
  // Nine inputs less two rejected leave seven, and two pairs merge, which makes five.
  ASSERT_EQ(selected.Candidates.size(), 5u);
  EXPECT_EQ(selected.Candidates[0].Address.String(), "192.0.2.10:41820");
  EXPECT_EQ(selected.Candidates[0].Sources, (std::vector<CandidateSource>{"PORT_MAPPING", "STUN"}));
  // Equal priority: by text, so 10.0.0.9 before 9.0.0.1; the mapped form merged.
  EXPECT_EQ(selected.Candidates[1].Address.String(), "10.0.0.5:41820");
  EXPECT_EQ(selected.Candidates[2].Address.String(), "10.0.0.9:41820");
  EXPECT_EQ(selected.Candidates[3].Address.String(), "9.0.0.1:41820");
  EXPECT_EQ(selected.Candidates[4].Address.String(), "127.0.0.1:41820");  // routability is not checked here

  std::vector<ReportedEndpoint> many;
  // Forty different addresses, so none merge and the limit alone decides the result: 32 kept, 8
  // cut.
  for (int i = 0; i < 40; ++i) many.push_back({at("198.51.100." + std::to_string(i + 1) + ":41820"), CandidateSourceSTUN});
  auto bounded = SelectCandidates(many);
  EXPECT_EQ(bounded.Candidates.size(), 32u);
  EXPECT_EQ(bounded.Truncated, 8u);
}

}  // namespace
}  // namespace qb::desktop::service
