/*
 * Checks the encoders by turning their bytes into schema-free protobuf text and comparing field
 * numbers, order and values with literals. Small builders supply a valid failure, deletion
 * progress or result, and each test then changes what it is about. Since absent fields do not show
 * in the text and zero or empty ones do, the literals also pin down which fields may be left out.
 * Refusals are checked through the returned error or the missing value.
 */
#include "gamehost/protocol/control/receipts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/json/value.h"
#include "support/protoc_raw.h"

namespace qb::gamehost {
namespace {

using namespace std::chrono_literals;

// Ends in 123 ms on purpose: the expected texts hold 1714557600123, so an encoder that rounded to
// seconds would fail.
const Time kAt = FromUnixMilli(1714557600123);

Digest filled(std::uint8_t b) {
  Digest d;
  d.fill(b);
  return d;
}

// The escaped form in which the decoded text shows a run of equal bytes; the default of 32 is the
// length of a digest.
std::string octal(std::uint8_t b, int n = 32) { return test::ProtocOctalRun(b, n); }

// Category 3, retryable, with no retry delay, so its encoding has fields 1 to 4 and no field 5.
Failure receiptFailure(std::string code = "STALE_REVISION") { return Failure{{}, 3, std::move(code), true, Duration(0)}; }

TEST(CommandReceipt, Table) {
  struct tc {
    std::string name;
    std::uint8_t state;
    std::optional<Failure> failure;
    bool ok;
  };
  // Covers both sides of the rule that a failure belongs to state 3 alone, and the states just
  // outside the range, 0 and 4. The last row has the right state but a code in lower case, which
  // the failure's own validation refuses.
  const std::vector<tc> cases = {
      {"accepted", 1, std::nullopt, true},
      {"duplicate", 2, std::nullopt, true},
      {"rejected with failure", 3, receiptFailure(), true},
      {"rejected without failure", 3, std::nullopt, false},
      {"accepted with failure", 1, receiptFailure(), false},
      {"state 0", 0, std::nullopt, false},
      {"state 4", 4, std::nullopt, false},
      {"rejected with an invalid failure", 3, receiptFailure("lower"), false},
  };
  for (const auto& c : cases) {
    auto got = MarshalCommandReceipt("cmd-1", c.state, c.failure, 0);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
  }
  // A leading hyphen makes the identifier unfit although the rest of the receipt is valid.
  EXPECT_FALSE(MarshalCommandReceipt("-cmd", 1, std::nullopt, 0));

  auto accepted = MarshalCommandReceipt("cmd-1", 1, std::nullopt, 0);
  ASSERT_TRUE(accepted);
  // The zero revision must show as field 4, while field 3 is absent without a failure.
  EXPECT_EQ(test::ProtocDecodeRaw(*accepted), "1: \"cmd-1\"\n2: 1\n4: 0\n");
  auto rejected = MarshalCommandReceipt("cmd-1", 3, receiptFailure(), 7);
  ASSERT_TRUE(rejected);
  EXPECT_EQ(test::ProtocDecodeRaw(*rejected),
            "1: \"cmd-1\"\n2: 3\n3 {\n  1: 3\n  2: \"STALE_REVISION\"\n  3: \"STALE_REVISION\"\n  4: 1\n}\n4: 7\n");
}

TEST(ControlFailure, RetryAfterAndDetails) {
  struct tc {
    Duration retryAfter;
    std::string want;
  };
  // A positive delay below one millisecond is cut to 0 yet keeps its field; zero and negative
  // delays have none.
  const std::vector<tc> cases = {
      {1500ms, "5: 1500\n"},
      {900us, "5: 0\n"},
      {Duration(0), ""},
      {-1s, ""},
  };
  for (const auto& c : cases) {
    Failure f = receiptFailure();
    f.RetryAfter = c.retryAfter;
    EXPECT_EQ(test::ProtocDecodeRaw(marshalControlFailure(f)),
              "1: 3\n2: \"STALE_REVISION\"\n3: \"STALE_REVISION\"\n4: 1\n" + c.want);
  }
  Failure f = receiptFailure();
  // Inserted as b, a, c but expected as a, b, c, the order of the map's keys. The number and the
  // boolean come out as text.
  f.Details["b"] = json::Value::Number("2");
  f.Details["a"] = json::Value::String("x");
  f.Details["c"] = json::Value::Boolean(true);
  EXPECT_EQ(test::ProtocDecodeRaw(marshalControlFailure(f)),
            "1: 3\n2: \"STALE_REVISION\"\n3: \"STALE_REVISION\"\n4: 1\n"
            "6 {\n  1: \"a\"\n  2: \"x\"\n}\n6 {\n  1: \"b\"\n  2: \"2\"\n}\n6 {\n  1: \"c\"\n  2: \"true\"\n}\n");
}

// A version 3 record with two completed entries; the checkpoint test turns it into version 2 where
// it needs that form.
deletionwire::Progress directProgress() {
  deletionwire::Progress p;
  p.Version = 3;
  p.Phase = "DELETING_FILES";
  p.PhaseStartedAt = kAt;
  p.ObservedAt = kAt;
  p.Attempt = 1;
  p.CompletedEntries = 2;
  return p;
}

TEST(CommandCheckpoint, DeletionProgressFields) {
  Checkpoint plain{std::nullopt, "COPYING_FILES", 40, true, filled(1), kAt};
  auto got = MarshalCommandCheckpoint("cmd-1", plain);
  ASSERT_TRUE(got);
  // The six fields every checkpoint begins with; for a plain one they are the whole payload.
  const std::string head = "1: \"cmd-1\"\n2: \"COPYING_FILES\"\n3: 40\n4: 1\n5: \"" + octal(1) + "\"\n6: 1714557600123\n";
  EXPECT_EQ(test::ProtocDecodeRaw(*got), head);

  // The deletion progress rides in field 8 for version 3, field 7 otherwise;
  // its digest is the checkpoint's state digest.
  for (std::uint32_t version : {3u, 2u}) {
    deletionwire::Progress p = directProgress();
    if (version == 2) {
      p.Version = 2;
      // The version 2 record is encoded without completed entries, so the count from the builder
      // is cleared.
      p.CompletedEntries = 0;
    }
    Checkpoint c = plain;
    c.StageKey = "DELETING";
    c.DeletionProgress = p;
    // Computed after the version and count are settled, because the digest is over the JSON of
    // exactly this record; one taken earlier would not match.
    c.StateSHA256 = crypto::Sha256Sum(*deletionwire::MarshalJSON(p));
    auto bytes = MarshalCommandCheckpoint("cmd-1", c);
    ASSERT_TRUE(bytes) << version << ": " << bytes.error().Message();
    std::string text = test::ProtocDecodeRaw(*bytes);
    // The leading newline limits the match to top-level fields, since lines inside nested messages
    // are indented.
    EXPECT_EQ(text.find("\n8 {") != std::string::npos, version == 3) << text;
    EXPECT_EQ(text.find("\n7 {") != std::string::npos, version == 2) << text;
  }

  Checkpoint bad = plain;
  // One past the full 100 percent.
  bad.Progress = 101;
  EXPECT_TRUE(Is(MarshalCommandCheckpoint("cmd-1", bad).error(), ErrInvalidControlFrame));
  EXPECT_TRUE(Is(MarshalCommandCheckpoint("", plain).error(), ErrInvalidControlFrame));
}

TEST(CommandCheckpoint, DeploymentAndWorkshop) {
  Checkpoint plain{std::nullopt, "DOWNLOADING", 10, false, filled(1), kAt};
  // Equal bytes, not just equal text: leaving out the progress must add nothing.
  EXPECT_EQ(*MarshalDeploymentCheckpoint("cmd-1", plain, std::nullopt), *MarshalCommandCheckpoint("cmd-1", plain));
  auto withProgress = MarshalDeploymentCheckpoint("cmd-1", plain, downloadwire::Progress{1, 5, 10, 2, kAt});
  ASSERT_TRUE(withProgress);
  EXPECT_TRUE(test::ProtocDecodeRaw(*withProgress).ends_with("9 {\n  1: 1\n  2: 5\n  3: 10\n  4: 2\n  5: 1714557600123\n}\n"));
  // The second value, 11, is above the third, 10, while 5 with 10 passed just before. The error
  // must be the control frame's, whatever the progress encoder returned.
  auto badProgress = MarshalDeploymentCheckpoint("cmd-1", plain, downloadwire::Progress{1, 11, 10, 2, kAt});
  EXPECT_TRUE(Is(badProgress.error(), ErrInvalidControlFrame));

  // The event bytes form a small valid message, field 1 with value 1 and field 2 with "x", so the
  // decoded text can show them nested under field 11.
  WorkshopCheckpointEvent event{"cmd-1", "DOWNLOADING_ITEMS", {0x08, 0x01, 0x12, 0x01, 'x'}};
  auto retired = MarshalWorkshopCheckpoint(event, true, kAt);
  ASSERT_TRUE(retired);
  std::string text = test::ProtocDecodeRaw(*retired);
  std::string digest = encoding::HexEncode(crypto::Sha256Sum(ByteView(event.Encoded)));
  EXPECT_TRUE(text.ends_with("11 {\n  1: 1\n  2: \"x\"\n}\n12: 2\n")) << text;
  // Field 5 is the SHA-256 of field 11's bytes.
  ControlBytes expected;
  appendControlBytes(expected, 5, ByteView(crypto::Sha256Sum(ByteView(event.Encoded))));
  // Searches the raw payload for the complete field, its tag and length included, as the text form
  // would show the digest escaped.
  EXPECT_NE(std::search(retired->begin(), retired->end(), expected.begin(), expected.end()), retired->end());
  auto active = MarshalWorkshopCheckpoint(event, false, kAt);
  ASSERT_TRUE(active);
  EXPECT_TRUE(test::ProtocDecodeRaw(*active).ends_with("12: 1\n"));
}

// A valid result with no failure, items or evidence. FinishedAt is set as well, but no expected
// text has a field for it.
CommandResult succeeded() {
  CommandResult r;
  r.State = 1;
  r.ActualRevision = 4;
  r.TerminalStateSHA256 = filled(7);
  r.FinishedAt = kAt;
  return r;
}

TEST(CommandResultWire, Fields) {
  CommandResult r = succeeded();
  r.State = 2;
  // The first item has no failure, so its field 6 is missing, while its empty previous state is
  // still written. The second carries a nested failure, yet the result has no field 3 because its
  // own failure is unset.
  r.ItemResults = {ItemResult{"game-1", "INSTALL", "DONE", "", "v2", std::nullopt, false},
                   ItemResult{"game-2", "INSTALL", "FAILED", "v1", "", Failure{{}, 5, "BUSY", true, Duration(0)}, true}};
  auto got = MarshalCommandResult("cmd-1", 9, r);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(test::ProtocDecodeRaw(*got),
            "1: \"cmd-1\"\n2: 2\n4: 4\n"
            "5 {\n  1: \"game-1\"\n  2: \"INSTALL\"\n  3: \"DONE\"\n  4: \"\"\n  5: \"v2\"\n  7: 0\n}\n"
            "5 {\n  1: \"game-2\"\n  2: \"INSTALL\"\n  3: \"FAILED\"\n  4: \"v1\"\n  5: \"\"\n"
            "  6 {\n    1: 5\n    2: \"BUSY\"\n    3: \"BUSY\"\n    4: 1\n  }\n  7: 1\n}\n"
            "6: \"" + octal(7) + "\"\n7: 9\n");

  CommandResult failed = succeeded();
  failed.State = 3;
  failed.Failure = receiptFailure("PARTIAL");
  got = MarshalCommandResult("cmd-1", 9, failed);
  ASSERT_TRUE(got) << got.error().Message();
  // Compares only up to the tag of field 6; the digest and sequence behind it are covered by the
  // full comparison above.
  EXPECT_TRUE(test::ProtocDecodeRaw(*got).starts_with(
      "1: \"cmd-1\"\n2: 3\n3 {\n  1: 3\n  2: \"PARTIAL\"\n  3: \"PARTIAL\"\n  4: 1\n}\n4: 4\n6: "));

  // The first call has a good result with sequence 0, the second a good sequence with a default
  // result; each alone is enough for a refusal.
  EXPECT_TRUE(Is(MarshalCommandResult("cmd-1", 0, succeeded()).error(), ErrInvalidControlFrame));
  EXPECT_TRUE(Is(MarshalCommandResult("cmd-1", 9, CommandResult{}).error(), ErrInvalidControlFrame));
}

TEST(CommandResultWire, EvidenceMessages) {
  CommandResult r = succeeded();
  r.BackupArchiveResult = BackupArchiveResult{"backup-1", "repo-1", 2, 300, filled(1), filled(2), "", kAt};
  // Set before the root evidence but expected after it: the wire order follows the field numbers
  // 9, 10, 11 and not the order of assignment.
  r.ManagedDataExportArtifactResult =
      ManagedDataExportArtifactResult{"export-1", "CONFIG", "inst-1", 50, filled(3), kAt};
  // Not empty, with three unknown items, so the text must show the false flag as 1: 0.
  r.RootEmptyEvidenceResult = RootEmptyEvidenceResult{false, 3, kAt};
  auto got = MarshalCommandResult("cmd-1", 9, r);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(test::ProtocDecodeRaw(*got),
            "1: \"cmd-1\"\n2: 1\n4: 4\n6: \"" + octal(7) + "\"\n7: 9\n"
            "9 {\n  1: \"backup-1\"\n  2: \"repo-1\"\n  3: 2\n  4: 300\n  5: \"" + octal(1) +
                "\"\n  6: \"" + octal(2) + "\"\n  7: \"\"\n  8: 1714557600123\n}\n"
            "10 {\n  1: 0\n  2: 3\n  3: 1714557600123\n}\n"
            "11 {\n  1: \"export-1\"\n  2: \"CONFIG\"\n  3: \"inst-1\"\n  4: 50\n  5: \"" + octal(3) +
                "\"\n  6: 1714557600123\n}\n");
}

TEST(CommandResultWire, WorkshopEventBinding) {
  CommandResult r = succeeded();
  r.WorkshopEvent = {0x0a, 0x01, 'e'};
  // The stage decoder accepts any bytes and always names the same stage, so the binding is the
  // only thing that varies between the cases.
  WorkshopEventDecoders workshop{
      .Stage = [](encoding::ByteView) -> qb::Result<std::string> { return std::string("SEALED"); }};
  struct tc {
    std::string name;
    WorkshopEventBinding binding;
    bool ok;
  };
  const std::vector<tc> cases = {
      {"bound to this command", {"cmd-1", 9}, true},
      {"another command", {"cmd-2", 9}, false},
      {"another sequence", {"cmd-1", 8}, false},
  };
  for (const auto& c : cases) {
    // Captures the loop variable by reference, which holds only within this pass; the decoder is
    // replaced in each pass and cleared after the loop before the next call.
    workshop.Binding = [&](ByteView) -> Result<WorkshopEventBinding> { return c.binding; };
    auto got = MarshalCommandResult("cmd-1", 9, r, workshop);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (got) {
      EXPECT_TRUE(test::ProtocDecodeRaw(*got).ends_with("13 {\n  1: \"e\"\n}\n")) << c.name;
    }
  }
  // The stage decoder is still set, so the refusal comes from the missing binding decoder alone.
  workshop.Binding = nullptr;
  EXPECT_FALSE(MarshalCommandResult("cmd-1", 9, r, workshop));
}

}  // namespace
}  // namespace qb::gamehost
