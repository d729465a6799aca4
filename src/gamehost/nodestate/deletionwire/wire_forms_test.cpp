/*
 * Encodes sample records and compares the bytes with a schema-free decoding that prints each
 * field's number and value. This pins field numbers, their order and which fields are left out, so
 * renumbering a field fails here. A separate test gives the encoders records they must refuse.
 */
#include "gamehost/nodestate/deletionwire/wire_forms.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/protoc_raw.h"

namespace qb::gamehost::deletionwire {
namespace {

using namespace std::chrono_literals;

const Time kStart = FromUnixMilli(1714557600000);

// Sets both totals, the blocked reason and every counter, so all fourteen fields appear. The odd
// 1500 ms shows that milliseconds survive: field 4 must read 1714557601500.
Progress directorySample() {
  Progress p;
  p.Version = 2;
  p.Phase = "HASHING_BATCH";
  p.PhaseStartedAt = kStart;
  p.ObservedAt = kStart + 1500ms;
  p.Attempt = 2;
  p.ScannedEntries = 10;
  p.TotalEntries = 10;
  p.TotalBytes = 100;
  p.CompletedEntries = 5;
  p.CompletedBytes = 50;
  p.CurrentItemVerifiedBytes = 3;
  p.CurrentItemTotalBytes = 7;
  p.DurableBatchSequence = 1;
  p.BlockedReason = "FILE_IN_USE";
  return p;
}

// Giving each digest of a record its own byte makes two swapped digest fields show up in the
// decoded text.
Digest filled(std::uint8_t b) {
  Digest d;
  d.fill(b);
  return d;
}

// The decoder prints the 32 raw bytes as octal escapes inside quotes.
std::string digestText(std::uint8_t b) { return "\"" + test::ProtocOctalRun(b, 32) + "\""; }

TEST(DeletionWireForms, ProgressMatchesProtoc) {
  auto bytes = MarshalProgress(directorySample());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(test::ProtocDecodeRaw(*bytes),
            "1: 2\n2: \"HASHING_BATCH\"\n3: 1714557600000\n4: 1714557601500\n5: 2\n6: 10\n7: 10\n8: 100\n"
            "9: 5\n10: 50\n11: 3\n12: 7\n13: 1\n14: \"FILE_IN_USE\"\n");

  // Without totals and blocked reason, fields 7, 8 and 14 are left out; the
  // zero counters are written.
  Progress early = directorySample();
  // The completed counts must drop to zero along with the totals, or validation would refuse the
  // sample before encoding.
  early.TotalEntries.reset();
  early.TotalBytes.reset();
  early.CompletedEntries = early.CompletedBytes = early.DurableBatchSequence = 0;
  early.CurrentItemVerifiedBytes = early.CurrentItemTotalBytes = 0;
  early.BlockedReason.clear();
  bytes = MarshalProgress(early);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(test::ProtocDecodeRaw(*bytes),
            "1: 2\n2: \"HASHING_BATCH\"\n3: 1714557600000\n4: 1714557601500\n5: 2\n6: 10\n"
            "9: 0\n10: 0\n11: 0\n12: 0\n13: 0\n");
}

TEST(DeletionWireForms, DirectProgressCarriesCompletedEntriesInField6) {
  Progress p;
  p.Version = 3;
  p.Phase = "FINALIZING";
  p.PhaseStartedAt = kStart;
  // A sample observed at the very start of its phase is valid, so fields 3 and 4 may be equal.
  p.ObservedAt = kStart;
  p.Attempt = 1;
  p.CompletedEntries = 42;
  auto bytes = MarshalDirectProgress(p);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(test::ProtocDecodeRaw(*bytes),
            "1: 3\n2: \"FINALIZING\"\n3: 1714557600000\n4: 1714557600000\n5: 1\n6: 42\n");
}

TEST(DeletionWireForms, Refusals) {
  Progress invalid = directorySample();
  // One more than the item's 7 bytes, which breaks the rule that verified bytes stay within the
  // item's total.
  invalid.CurrentItemVerifiedBytes = 8;
  // The smallest accepted direct sample, with nothing completed yet. The last check of this test
  // encodes it, which proves that the scanned entry alone spoils its copy.
  Progress direct;
  direct.Version = 3;
  direct.Phase = "DELETING_FILES";
  direct.PhaseStartedAt = direct.ObservedAt = kStart;
  direct.Attempt = 1;
  Progress directScanned = direct;
  directScanned.ScannedEntries = 1;
  // Only the manifest digest is blank here, and in the next record only the staging flag is false.
  Evidence evidence{2, filled(1), filled(2), Digest{}, filled(4), 10, 10, 5, 5, true, true, true};
  AbsenceEvidence absence{1, filled(1), filled(2), true, false, true, true};
  DirectOutcome relative{1, "INCOMPLETE", "games\\x", "FILE_IN_USE"};

  // The encoders share one result type, so a single loop can check them. The directory sample
  // given to MarshalDirectProgress is valid in itself and is refused for its version alone.
  for (auto r : {MarshalProgress(invalid), MarshalDirectProgress(directorySample()),
                 MarshalDirectProgress(directScanned), MarshalEvidence(evidence),
                 MarshalAbsenceEvidence(absence), MarshalDirectOutcome(relative)}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrInvalid));
  }
  EXPECT_TRUE(MarshalDirectProgress(direct));
}

TEST(DeletionWireForms, EvidenceAndOutcomesMatchProtoc) {
  // Digests 1 to 4 must land in fields 2 to 5, and 10 entries against 5 bytes keeps the two pairs
  // of counts apart.
  Evidence evidence{2, filled(1), filled(2), filled(3), filled(4), 10, 10, 5, 5, true, true, true};
  auto bytes = MarshalEvidence(evidence);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(test::ProtocDecodeRaw(*bytes), "1: 2\n2: " + digestText(1) + "\n3: " + digestText(2) + "\n4: " +
                                               digestText(3) + "\n5: " + digestText(4) +
                                               "\n6: 10\n7: 10\n8: 5\n9: 5\n10: 1\n11: 1\n12: 1\n");

  AbsenceEvidence absence{1, filled(5), filled(6), true, true, true, true};
  bytes = MarshalAbsenceEvidence(absence);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(test::ProtocDecodeRaw(*bytes),
            "1: 1\n2: " + digestText(5) + "\n3: " + digestText(6) + "\n4: 1\n5: 1\n6: 1\n7: 1\n");

  bytes = MarshalDirectOutcome({1, "CLEANED", "", ""});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(test::ProtocDecodeRaw(*bytes), "1: 1\n2: \"CLEANED\"\n");
  // The path holds one backslash. The decoder escapes it, so the expected text shows two.
  bytes = MarshalDirectOutcome({1, "INCOMPLETE", "C:\\Games", "FILE_IN_USE"});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(test::ProtocDecodeRaw(*bytes), "1: 1\n2: \"INCOMPLETE\"\n3: \"C:\\\\Games\"\n4: \"FILE_IN_USE\"\n");
}

}  // namespace
}  // namespace qb::gamehost::deletionwire
