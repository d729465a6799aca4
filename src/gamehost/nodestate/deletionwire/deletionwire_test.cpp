/*
 * Builds one valid directory sample and one valid direct sample, then changes a field or two at a
 * time to find where validation, the succession rule and the journal JSON draw their lines. An
 * Error tests true when it holds a failure, so EXPECT_FALSE on Validate() means the record was
 * accepted. Both builders share the same start, observation time and attempt, so a succession
 * check differs only in what the test changes.
 */
#include "gamehost/nodestate/deletionwire/deletionwire.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace qb::gamehost::deletionwire {
namespace {

using namespace std::chrono_literals;

// The same instant as 2024-05-01T10:00:00Z in the JSON text expected further down, so the two must
// change together.
const Time kStart = FromUnixMilli(1714557600000);

// A half-finished deletion whose numbers agree: 5 of 10 entries and 50 of 100 bytes.
Progress directory() {
  Progress p;
  p.Version = 2;
  p.Phase = "DELETING_FILES";
  p.PhaseStartedAt = kStart;
  p.ObservedAt = kStart + 1s;
  p.Attempt = 1;
  p.ScannedEntries = 10;
  p.TotalEntries = 10;
  p.TotalBytes = 100;
  p.CompletedEntries = 5;
  p.CompletedBytes = 50;
  return p;
}

// Leaves the scan count, totals and byte counters untouched, because a direct sample with even one
// scanned entry is refused.
Progress direct() {
  Progress p;
  p.Version = 3;
  p.Phase = "DELETING_FILES";
  p.PhaseStartedAt = kStart;
  p.ObservedAt = kStart + 1s;
  p.Attempt = 1;
  p.CompletedEntries = 3;
  return p;
}

TEST(ProgressTest, Validate) {
  struct Case {
    std::string name;
    // A plain function pointer is enough since the lambdas capture nothing, and each call builds a
    // fresh sample.
    Progress (*make)() = nullptr;
    bool ok;
  };
  // Each refused case starts from an accepted sample, so the refusal comes from the change alone.
  // 100001 is one above MaximumEntries, and 6 verified bytes of a 5-byte item is one too many.
  const std::vector<Case> cases = {
      {"directory", directory, true},
      {"no totals but completed", [] { auto p = directory(); p.TotalEntries.reset(); p.TotalBytes.reset(); return p; },
       false},
      {"no totals nothing done",
       [] {
         // Work can't be reported as done before the totals are known: 5 entries without totals
         // fail, zero entries pass.
         auto p = directory();
         p.TotalEntries.reset();
         p.TotalBytes.reset();
         p.CompletedEntries = 0;
         p.CompletedBytes = 0;
         return p;
       },
       true},
      {"total entries 100001", [] { auto p = directory(); p.TotalEntries = 100001; return p; }, false},
      {"verified above total",
       [] { auto p = directory(); p.CurrentItemVerifiedBytes = 6; p.CurrentItemTotalBytes = 5; return p; }, false},
      {"unknown blocked reason", [] { auto p = directory(); p.BlockedReason = "TIRED"; return p; }, false},
      {"direct", direct, true},
      {"direct scanned", [] { auto p = direct(); p.ScannedEntries = 1; return p; }, false},
      {"direct enumerating", [] { auto p = direct(); p.Phase = "ENUMERATING"; return p; }, false},
      {"started at the epoch", [] { auto p = direct(); p.PhaseStartedAt = Time{}; return p; }, false},
      {"observed before start", [] { auto p = direct(); p.ObservedAt = kStart - 1ms; return p; }, false},
      {"attempt 0", [] { auto p = direct(); p.Attempt = 0; return p; }, false},
      {"version 4", [] { auto p = direct(); p.Version = 4; return p; }, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(!tc.make().Validate(), tc.ok);
  }
  EXPECT_FALSE(directory().MatchesScope(DirectScope));
  EXPECT_TRUE(directory().MatchesScope(DirectoryScope));
  EXPECT_TRUE(direct().MatchesScope(DirectScope));
}

TEST(ProgressTest, Advances) {
  // Going from FINALIZING back to DELETING_FILES is refused within attempt 1 but allowed once the
  // attempt rises to 2, even at the same observation time.
  Progress finalizing = direct();
  finalizing.Phase = "FINALIZING";
  Progress p = direct();
  EXPECT_FALSE(p.Advances(&finalizing));
  p.Attempt = 2;
  EXPECT_TRUE(p.Advances(&finalizing));
  // A higher attempt does not excuse a clock that goes back, here by 1 ms.
  Progress earlier = direct();
  earlier.ObservedAt = finalizing.ObservedAt - 1ms;
  earlier.Attempt = 2;
  EXPECT_FALSE(earlier.Advances(&finalizing));
  EXPECT_TRUE(direct().Advances(nullptr));

  Progress prior = directory();
  // Nor does it excuse lost progress: 40 completed bytes may not follow 50.
  Progress fewer = directory();
  fewer.Attempt = 2;
  fewer.CompletedBytes = 40;
  EXPECT_FALSE(fewer.Advances(&prior));
  Progress noTotals = directory();
  noTotals.TotalEntries.reset();
  noTotals.TotalBytes.reset();
  noTotals.CompletedEntries = noTotals.CompletedBytes = 0;
  EXPECT_TRUE(directory().Advances(&noTotals)) << "totals may appear later";
  Progress priorNoTotals = noTotals;
  Progress later = noTotals;
  later.ObservedAt += 1s;
  EXPECT_TRUE(later.Advances(&priorNoTotals));
  // An identical sample may follow itself, so sending a sample again is no error.
  Progress same = directory();
  EXPECT_TRUE(same.Advances(&prior));
}

TEST(EvidenceTest, OutcomesAndJSON) {
  DirectOutcome incomplete{1, "INCOMPLETE", "C:\\games\\server", "FILE_IN_USE"};
  EXPECT_FALSE(incomplete.Validate());
  EXPECT_TRUE(incomplete.MatchesTerminal(false, true, "INSTANCE_FILES_CLEANUP_INCOMPLETE"));
  // The same record fails once its path is relative, holds a tab or comes without a reason. A
  // cleaned outcome may name no path at all.
  EXPECT_EQ(DirectOutcome({1, "INCOMPLETE", "games\\server", "FILE_IN_USE"}).Validate(), ErrInvalid);
  EXPECT_EQ(DirectOutcome({1, "INCOMPLETE", "C:\\a\tb", "FILE_IN_USE"}).Validate(), ErrInvalid);
  EXPECT_EQ(DirectOutcome({1, "INCOMPLETE", "/srv/x", ""}).Validate(), ErrInvalid);
  EXPECT_EQ(DirectOutcome({1, "CLEANED", "/srv/x", ""}).Validate(), ErrInvalid);
  DirectOutcome cleaned{1, "CLEANED", "", ""};
  // A success that carries a failure code contradicts itself and does not match.
  EXPECT_FALSE(cleaned.MatchesTerminal(true, false, "SOME_CODE"));
  EXPECT_TRUE(cleaned.MatchesTerminal(true, false, ""));

  Digest one;
  one.fill(1);
  Evidence e{2, one, one, one, one, 10, 10, 5, 5, true, true, true};
  EXPECT_FALSE(e.Validate());
  // Finished means complete, so 9 of 10 entries is refused. With the count restored, the blank
  // manifest digest is the only cause left.
  e.CompletedEntries = 9;
  EXPECT_EQ(e.Validate(), ErrInvalid);
  e.CompletedEntries = 10;
  e.ManifestSHA256 = Digest{};
  EXPECT_EQ(e.Validate(), ErrInvalid);

  Progress d = direct();
  // The total is set only to show that the version 3 text drops it.
  d.TotalEntries = 7;
  std::string text = *MarshalJSON(d);
  EXPECT_EQ(text, R"({"version":3,"phase":"DELETING_FILES","phase_started_at":"2024-05-01T10:00:00Z",)"
                  R"("observed_at":"2024-05-01T10:00:01Z","attempt":1,"completed_entries":3})");
  // Validation would refuse this sample, with 5 entries done and no totals, yet it survives the
  // round trip, so neither direction validates. Absent totals come back absent and not as zero,
  // since equality tells the two apart.
  Progress noTotals = directory();
  noTotals.TotalEntries.reset();
  noTotals.TotalBytes.reset();
  text = *MarshalJSON(noTotals);
  EXPECT_EQ(text.find("\"total_entries\""), std::string::npos);
  EXPECT_EQ(text.find("\"total_bytes\""), std::string::npos);
  EXPECT_EQ(*UnmarshalProgressJSON(text), noTotals);
  EXPECT_EQ(*UnmarshalProgressJSON(*MarshalJSON(directory())), directory());
}

}  // namespace
}  // namespace qb::gamehost::deletionwire
