/*
 * Exercises the codec from both ends. Requests are built as raw wire fields, because
 * MarshalRequest would refuse to produce the invalid ones, and accepted payloads must encode back
 * to the same bytes. Responses are compared with the text of a raw protobuf decode, which shows
 * field numbers and order independently of this codec. The candidate rules are tested by taking
 * one valid candidate and changing it a little per case.
 */
#include "gamehost/protocol/storagerootquery/storagerootquery.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/wire/wire.h"
#include "support/protoc_raw.h"

namespace qb::gamehost::storagerootquery {
namespace {

using encoding::Bytes;

// The 7 that opens the third group is the UUID version.
const std::string kRequestID = "01890a5d-ac96-774b-bcce-b302099a8057";

TEST(StorageRootRequest, Decoding) {
  struct Case {
    const char* name;
    void (*build)(Bytes&) = nullptr;
    bool ok;
  };
  const Case cases[] = {
      {"valid",
       [](Bytes& b) {
         wire::AppendStringField(b, 1, kRequestID);
         wire::AppendVarintField(b, 2, 1704067210000);
       },
       true},
      {"deadline 0",
       [](Bytes& b) {
         wire::AppendStringField(b, 1, kRequestID);
         // Zero passes the decoding callback and is refused only when the finished request is
         // validated.
         wire::AppendVarintField(b, 2, 0);
       },
       false},
      {"no deadline", [](Bytes& b) { wire::AppendStringField(b, 1, kRequestID); }, false},
      {"deadline negative as signed",
       [](Bytes& b) {
         wire::AppendStringField(b, 1, kRequestID);
         // All 64 bits set is 2^64 - 1, which would be -1 as a signed number. It exceeds the
         // signed maximum, so the callback refuses it before any conversion.
         wire::AppendVarintField(b, 2, ~std::uint64_t{0});
       },
       false},
      {"request ID not UUIDv7",
       [](Bytes& b) {
         // The callback takes any text as the ID; the validation after decoding refuses this one.
         wire::AppendStringField(b, 1, "request-1");
         wire::AppendVarintField(b, 2, 1704067210000);
       },
       false},
      {"unknown field 3",
       [](Bytes& b) {
         wire::AppendStringField(b, 1, kRequestID);
         wire::AppendVarintField(b, 2, 1704067210000);
         // Both valid fields come first, so the extra number is the only reason to refuse.
         wire::AppendVarintField(b, 3, 1);
       },
       false},
      {"request ID twice",
       [](Bytes& b) {
         wire::AppendStringField(b, 1, kRequestID);
         // The same value again, so the repetition itself is at fault and not a conflict between
         // two IDs.
         wire::AppendStringField(b, 1, kRequestID);
         wire::AppendVarintField(b, 2, 1704067210000);
       },
       false},
  };
  for (const auto& tc : cases) {
    Bytes payload;
    tc.build(payload);
    auto request = UnmarshalRequest(payload);
    EXPECT_EQ(request.has_value(), tc.ok) << tc.name;
    if (request) {
      // Dereferencing the result relies on UnmarshalRequest having already encoded this request
      // successfully. The bytes can match because the valid case writes its fields in ascending
      // order, as the encoder does.
      EXPECT_EQ(*MarshalRequest(*request), payload);
    } else {
      EXPECT_TRUE(Is(request.error(), ErrWire)) << tc.name;
    }
  }
}

// The starting point for the candidate cases. It is blocked and not safe, so a case that clears
// the blockers must also set Safe to stay valid.
Candidate validCandidate() {
  Candidate c;
  c.CandidateID = "cand-d";
  c.CandidateRevision = 4;
  c.DisplayPathSummary = "D: (Games)";
  // 0x61 is the letter 'a', so the digest shows up as 32 of them in the decoded text.
  c.VolumeIdentityDigest.fill(0x61);
  c.Filesystem = "NTFS";
  c.TotalBytes = 1000;
  c.AvailableBytes = 2000;  // more free than total still encodes
  c.Safe = false;
  c.BlockerCodes = {"CURRENT_ROOT", "NOT_EMPTY"};
  return c;
}

TEST(StorageRootResponse, EncodesCandidates) {
  Response r{kRequestID, "OK", {validCandidate()}, FromUnixMilli(1704067200000)};
  auto encoded = MarshalResponse(r);
  ASSERT_TRUE(encoded);
  // The line "8: 0" pins that a false Safe is written rather than omitted, and the two codes
  // appear as a repeated field 9 in list order.
  EXPECT_EQ(test::ProtocDecodeRaw(*encoded),
            "1: \"" + kRequestID + "\"\n2: \"OK\"\n3 {\n  1: \"cand-d\"\n  2: 4\n  3: \"D: (Games)\"\n  4: \"" +
                std::string(32, 'a') +
                "\"\n  5: \"NTFS\"\n  6: 1000\n  7: 2000\n  8: 0\n  9: \"CURRENT_ROOT\"\n  9: \"NOT_EMPTY\"\n}\n"
                "4: 1704067200000\n");
  // No candidates: fields 1, 2 and 4.
  encoded = MarshalResponse({kRequestID, "OK", {}, FromUnixMilli(1704067200000)});
  ASSERT_TRUE(encoded);
  EXPECT_EQ(test::ProtocDecodeRaw(*encoded), "1: \"" + kRequestID + "\"\n2: \"OK\"\n4: 1704067200000\n");
  // A status other than "OK" ends after field 2: no candidates and no time.
  encoded = MarshalResponse({kRequestID, "BUSY", {}, {}});
  ASSERT_TRUE(encoded);
  EXPECT_EQ(test::ProtocDecodeRaw(*encoded), "1: \"" + kRequestID + "\"\n2: \"BUSY\"\n");
}

TEST(StorageRootResponse, CandidateRules) {
  // A limit counted in bytes would refuse this text, so the case using it proves that characters
  // are counted.
  std::string cyrillic;
  for (int i = 0; i < 128; ++i) cyrillic += "\xd0\x94";  // 128 characters, 256 bytes
  struct Case {
    const char* name;
    // A std::function rather than a plain function pointer, because one case captures the local
    // cyrillic.
    std::function<void(Candidate&)> edit;
    bool ok;
  };
  const Case cases[] = {
      {"valid", [](Candidate&) {}, true},
      {"blockers out of order", [](Candidate& c) { c.BlockerCodes = {"NOT_EMPTY", "CURRENT_ROOT"}; }, false},
      {"blocker twice", [](Candidate& c) { c.BlockerCodes = {"NOT_EMPTY", "NOT_EMPTY"}; }, false},
      {"unknown blocker", [](Candidate& c) { c.BlockerCodes = {"FULL"}; }, false},
      {"all five blockers",
       [](Candidate& c) {
         c.BlockerCodes = {"CURRENT_ROOT", "NOT_EMPTY", "NOT_WRITABLE", "OVERLAPS_EXISTING_ROOT", "UNSAFE_PATH"};
       },
       true},
      {"no blockers and not safe", [](Candidate& c) { c.BlockerCodes.clear(); }, false},
      {"no blockers and safe",
       [](Candidate& c) {
         // Both fields change together; the neighbouring cases change one alone and must fail.
         c.BlockerCodes.clear();
         c.Safe = true;
       },
       true},
      {"a blocker and safe", [](Candidate& c) { c.Safe = true; }, false},
      {"identifier exactly cand-", [](Candidate& c) { c.CandidateID = "cand-"; }, true},
      {"identifier of 64 bytes", [](Candidate& c) { c.CandidateID = "cand-" + std::string(59, 'x'); }, true},
      {"identifier of 65 bytes", [](Candidate& c) { c.CandidateID = "cand-" + std::string(60, 'x'); }, false},
      {"identifier with a space", [](Candidate& c) { c.CandidateID = "cand-d e"; }, false},
      {"identifier in upper case", [](Candidate& c) { c.CandidateID = "CAND-d"; }, false},
      {"revision 0", [](Candidate& c) { c.CandidateRevision = 0; }, false},
      {"empty summary", [](Candidate& c) { c.DisplayPathSummary.clear(); }, false},
      {"summary of 128 non-Latin characters", [&](Candidate& c) { c.DisplayPathSummary = cyrillic; }, true},
      {"summary of 129 characters", [](Candidate& c) { c.DisplayPathSummary.assign(129, 's'); }, false},
      {"summary with a control character", [](Candidate& c) { c.DisplayPathSummary = "D:\x1b"; }, false},
      {"zero volume digest", [](Candidate& c) { c.VolumeIdentityDigest.fill(0); }, false},
      {"file system with a hyphen", [](Candidate& c) { c.Filesystem = "ex-FAT"; }, false},
      {"file system of 33 bytes", [](Candidate& c) { c.Filesystem.assign(33, 'f'); }, false},
      {"empty file system", [](Candidate& c) { c.Filesystem.clear(); }, false},
  };
  for (const auto& tc : cases) {
    // A fresh candidate per case, so edits do not build up.
    Candidate candidate = validCandidate();
    tc.edit(candidate);
    auto encoded = MarshalResponse({kRequestID, "OK", {candidate}, FromUnixMilli(1704067200000)});
    EXPECT_EQ(encoded.has_value(), tc.ok) << tc.name;
  }

  // Sixteen candidates are the most allowed and seventeen are refused. Repeating the same
  // candidate is accepted, as nothing compares candidates with one another.
  EXPECT_TRUE(MarshalResponse(
      {kRequestID, "OK", std::vector<Candidate>(16, validCandidate()), FromUnixMilli(1704067200000)}));
  EXPECT_FALSE(MarshalResponse(
      {kRequestID, "OK", std::vector<Candidate>(17, validCandidate()), FromUnixMilli(1704067200000)}));
  // An empty candidate list is fine for "OK", but a missing time is not.
  EXPECT_FALSE(MarshalResponse({kRequestID, "OK", {}, Time{}}));
  EXPECT_FALSE(MarshalResponse({kRequestID, "UNAVAILABLE", {validCandidate()}, {}}));
  // Even one millisecond differs from the default time, so it counts as a time being present.
  EXPECT_FALSE(MarshalResponse({kRequestID, "UNAVAILABLE", {}, FromUnixMilli(1)}));
  EXPECT_FALSE(MarshalResponse({kRequestID, "CURSOR_EXPIRED", {}, {}}));
}

}  // namespace
}  // namespace qb::gamehost::storagerootquery
