/*
 * Tests the candidate's wire encoding, the strict parser and both conversions to and from typed
 * candidates. Most messages are built field by field with the wire helpers, so that a refusal
 * comes from the rule under test and not from broken framing; a few append raw bytes to break the
 * framing on purpose. Each refusal row names the exact error it expects, which ties the input to
 * one check, and an empty Error marks input that must be accepted.
 */
#include "desktop/service/controlframes/endpoint_candidate.h"

#include <gtest/gtest.h>

#include "base/wire/wire.h"
#include "support/protoc_raw.h"

namespace qb::desktop::service {
namespace {

using encoding::Bytes;

// Writes the addresses first and then the sources, and checks nothing, so repeated, empty or
// out-of-range values reach the parser as given. Two addresses give two field 1 entries; an empty
// list leaves its field out.
Bytes candidateBytes(std::initializer_list<std::string_view> addresses, std::initializer_list<std::uint64_t> sources) {
  Bytes out;
  for (auto address : addresses) wire::AppendStringField(out, 1, address);
  for (auto source : sources) wire::AppendVarintField(out, 2, source);
  return out;
}

TEST(EndpointCandidate, EncodesAddressThenSourcesInOrder) {
  Bytes out;
  appendDesktopControlEndpointCandidate(out, {"203.0.113.77:51820", {3, 1}});
  // The expected text has the form that protoc's raw decoding prints, which checks the bytes
  // without relying on this package's own parser. Source 3 must stay ahead of 1: nothing sorts
  // them.
  EXPECT_EQ(test::ProtocDecodeRaw(out), "1: \"203.0.113.77:51820\"\n2: 3\n2: 1\n");
  auto parsed = parseDesktopControlEndpointCandidate(out);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (desktopControlEndpointCandidate{"203.0.113.77:51820", {3, 1}}));
}

TEST(EndpointCandidate, ParserRefusals) {
  Bytes twoFieldOne;
  wire::AppendStringField(twoFieldOne, 1, "1.2.3.4:5");
  struct Case {
    const char* name;
    Bytes bytes;
    Error want;  // empty: accepted
  };
  // Exactly the limit; the row that adds one more "a" tests the other side of it.
  const std::string longest(128, 'a');
  Bytes packedSources;
  wire::AppendStringField(packedSources, 1, "1.2.3.4:5");
  // Sources 1 and 2 in protobuf's packed form, one length-delimited field holding both numbers.
  wire::AppendBytesField(packedSources, 2, Bytes{1, 2});
  Bytes addressAsVarint;
  wire::AppendVarintField(addressAsVarint, 1, 7);
  wire::AppendVarintField(addressAsVarint, 2, 1);
  Bytes unknown = candidateBytes({"1.2.3.4:5"}, {1});
  // The candidate is already complete when field 3 arrives, so its mere presence causes the
  // refusal, whatever its value.
  wire::AppendVarintField(unknown, 3, 0);
  Bytes badTag = candidateBytes({"1.2.3.4:5"}, {1});
  badTag.push_back(0x00);  // field number 0
  // 0x0a is the tag of field 1 with the length-delimited type (1 << 3 | 2), and 0x05 promises five
  // bytes where two follow.
  Bytes truncatedAddress = {0x0a, 0x05, '1', '.'};
  Bytes overlongSource = candidateBytes({"1.2.3.4:5"}, {});
  // A cut to 32 bits would turn this number into 1, the valid LAN source.
  wire::AppendVarintField(overlongSource, 2, (1ull << 32) + 1);  // 1 only in the low bits
  const Case cases[] = {
      {"all four sources", candidateBytes({"1.2.3.4:5"}, {4, 3, 2, 1}), {}},
      {"128-byte address", candidateBytes({longest}, {1}), {}},
      {"address not interpreted", candidateBytes({"not an address"}, {2}), {}},
      {"sources before address", [] {
         // Built by hand because candidateBytes cannot put a source ahead of the address.
         Bytes b;
         wire::AppendVarintField(b, 2, 1);
         wire::AppendStringField(b, 1, "x");
         return b;
       }(), {}},
      {"source 5", candidateBytes({"1.2.3.4:5"}, {5}), ErrEndpointCandidateSource},
      {"source 0", candidateBytes({"1.2.3.4:5"}, {0}), ErrEndpointCandidateSource},
      {"source above 32 bits", overlongSource, ErrEndpointCandidateSource},
      {"source 1 twice", candidateBytes({"1.2.3.4:5"}, {1, 2, 1}), ErrEndpointCandidateSource},
      {"packed sources", packedSources, ErrEndpointCandidateSource},
      {"two addresses", candidateBytes({"1.2.3.4:5", "1.2.3.4:6"}, {1}), ErrEndpointCandidateAddress},
      {"empty address", candidateBytes({""}, {1}), ErrEndpointCandidateAddress},
      {"129-byte address", candidateBytes({longest + "a"}, {1}), ErrEndpointCandidateAddress},
      {"address as varint", addressAsVarint, ErrEndpointCandidateAddress},
      {"truncated address", truncatedAddress, ErrEndpointCandidateAddress},
      {"no source", candidateBytes({"1.2.3.4:5"}, {}), ErrEndpointCandidateIncomplete},
      {"no address", candidateBytes({}, {1}), ErrEndpointCandidateIncomplete},
      {"empty message", {}, ErrEndpointCandidateIncomplete},
      {"unknown field", unknown, ErrEndpointCandidateUnknownField},
      {"invalid tag", badTag, ErrEndpointCandidateTag},
  };
  for (const auto& tc : cases) {
    auto parsed = parseDesktopControlEndpointCandidate(tc.bytes);
    if (!tc.want) {
      EXPECT_TRUE(parsed) << tc.name << ": " << parsed.error().Message();
      continue;
    }
    // ASSERT ends the test at a wrongly accepted input, so the next line is not asked for the
    // error of a success.
    ASSERT_FALSE(parsed) << tc.name;
    EXPECT_EQ(parsed.error(), tc.want) << tc.name << ": " << parsed.error().Message();
  }
}

TEST(EndpointCandidate, FromTransportCandidates) {
  const std::vector<Candidate> typed = {
      {*netip::ParseAddrPort("198.51.100.7:41641"), {"PORT_MAPPING", "STUN", "LAN", "OTHER"}},
      {*netip::ParseAddrPort("[2001:db8::1]:443"), {"LAN"}},
      {*netip::ParseAddrPort("[::ffff:192.0.2.1]:0"), {"STUN"}},
  };
  auto wire = desktopControlCandidatesFromSelection(typed);
  ASSERT_TRUE(wire);
  const std::vector<desktopControlEndpointCandidate> want = {
      {"198.51.100.7:41641", {3, 2, 1, 4}},
      {"[2001:db8::1]:443", {1}},
      {"[::ffff:192.0.2.1]:0", {2}},
  };
  EXPECT_EQ(*wire, want);
  // The round trip must return equal candidates: source order, port 0 and the IPv4-mapped IPv6
  // form all survive, since neither conversion normalises.
  auto back = desktopControlCandidatesToTyped(*wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, typed);
  EXPECT_TRUE(desktopControlCandidatesFromSelection({})->empty());

  // LAN comes first and is valid in each list, so the refusal also shows that a bad second source
  // fails the whole conversion. "lan" shows that case matters.
  for (const char* source : {"UPNP", "lan", ""}) {
    auto refused = desktopControlCandidatesFromSelection({{*netip::ParseAddrPort("1.2.3.4:5"), {"LAN", source}}});
    ASSERT_FALSE(refused) << source;
    EXPECT_EQ(refused.error(), ErrEndpointCandidateUnmappedSource) << source;
  }
  auto zero = desktopControlCandidatesFromSelection({{netip::AddrPort(), {"LAN"}}});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), ErrEndpointCandidateAddress);
}

TEST(EndpointCandidate, ToTransportCandidates) {
  struct Case {
    const char* address;
    Error want;  // empty: accepted
  };
  const Case cases[] = {
      {"[2001:db8::5]:51820", {}},
      {"192.0.2.1:0", {}},
      {"192.0.2.1:65535", {}},
      {" 192.0.2.1:80", ErrPeerEndpointCandidateAddress},
      {"192.0.2.1:80\n", ErrPeerEndpointCandidateAddress},
      {"192.0.2.1", ErrPeerEndpointCandidateAddress},
      {"192.0.2.1:65536", ErrPeerEndpointCandidateAddress},
      {"2001:db8::5:80", ErrPeerEndpointCandidateAddress},
      {"[192.0.2.1]:80", ErrPeerEndpointCandidateAddress},
      {"example.com:80", ErrPeerEndpointCandidateAddress},
  };
  for (const auto& tc : cases) {
    // Source 1 is valid for each row, so the address text alone decides the outcome.
    auto typed = desktopControlCandidatesToTyped({{tc.address, {1}}});
    if (!tc.want) {
      ASSERT_TRUE(typed) << tc.address;
      EXPECT_EQ((*typed)[0].Address, *netip::ParseAddrPort(tc.address));
      EXPECT_EQ((*typed)[0].Sources, std::vector<CandidateSource>{"LAN"});
      continue;
    }
    ASSERT_FALSE(typed) << tc.address;
    EXPECT_EQ(typed.error(), tc.want) << tc.address;
  }
  // One bad candidate fails the whole list.
  auto badSource = desktopControlCandidatesToTyped({{"192.0.2.1:1", {1}}, {"192.0.2.2:1", {2, 9}}});
  // The first candidate and source 2 of the second are valid; 9 is the one number without a table
  // entry.
  ASSERT_FALSE(badSource);
  EXPECT_EQ(badSource.error(), ErrPeerEndpointCandidateSource);
}

}  // namespace
}  // namespace qb::desktop::service
