/*
 * Tests the validation rules of checkpoints, failures and command results, then the exact bytes of
 * the journal document. The rule tests are tables: each case starts from a valid value, breaks or
 * varies something, and names the exact message expected. Because validation stops at the first
 * broken rule, the expected text also pins the order of the checks. The document test compares
 * against a literal string, then reads documents back to show that nothing is lost.
 */
#include "gamehost/nodestate/command/result.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/crypto/sha256.h"
#include "base/encoding/bytes.h"

namespace qb::gamehost {
namespace {

using namespace std::chrono_literals;

// The nanosecond part is deliberate: 123 ms plus 456789 ns gives the fraction .123456789, which
// would show any rounding to milliseconds or microseconds in the document.
const Time kFinished = FromUnixMilli(1714557600123) + 456789ns;

// Any b other than 0 gives a digest that passes the all-zero check; the different values also keep
// the digests within one object distinguishable.
Digest filled(std::uint8_t b) {
  Digest d;
  d.fill(b);
  return d;
}

// A valid failure: the category lies within 1 to 8, and the zero delay agrees with Retryable being
// false.
Failure failure(std::string code = "INSTANCE_BUSY") { return Failure{{}, 2, std::move(code), false, Duration(0)}; }

// The valid base for most cases: state 1, no failure, no items and no evidence. A case that
// changes only State to 2 or more becomes invalid, since those states need items or a failure.
CommandResult succeeded() {
  CommandResult r;
  r.State = 1;
  r.ActualRevision = 4;
  r.TerminalStateSHA256 = filled(7);
  r.FinishedAt = kFinished;
  return r;
}

// Meant for states 3 to 5, which require a global failure; with state 1 or 2 the failure itself
// would be refused.
CommandResult failedWith(TerminalState state) {
  CommandResult r = succeeded();
  r.State = state;
  r.Failure = failure();
  return r;
}

// The previous state is empty on purpose, as a successful item needs only a resulting one.
ItemResult okItem(std::string id) { return ItemResult{std::move(id), "INSTALL", "DONE", "", "v2", std::nullopt, false}; }
// The mirror case: a previous state and no resulting one. The item's Retryable matches that of its
// failure, as validateItem demands.
ItemResult badItem(std::string id) { return ItemResult{std::move(id), "INSTALL", "FAILED", "v1", "", failure(), false}; }

// Folds success into a string, so one comparison per case covers both outcomes.
std::string messageOf(const Error& err) { return err ? err.Message() : "<ok>"; }

// The text of ErrInvalidCommand. A case that expects exactly this string expects the bare error;
// one that expects a suffix expects the wrapped form.
const std::string kInvalid = "game host command is invalid";

TEST(CheckpointTest, Rules) {
  // Progress sits at its upper bound, so the unedited case also proves that 100 is allowed.
  Checkpoint good{std::nullopt, "COPYING_FILES", 100, false, filled(1), kFinished};
  struct Case {
    std::string name;
    std::function<void(Checkpoint&)> edit;
    std::string want;
  };
  // The lambdas below capture this by reference, which works because it lives until the loop has
  // run them.
  deletionwire::Progress progress;
  progress.Version = 3;
  progress.Phase = "DELETING_FILES";
  progress.PhaseStartedAt = kFinished;
  progress.ObservedAt = kFinished;
  progress.Attempt = 1;
  const std::vector<Case> cases = {
      {"progress 100", [](Checkpoint&) {}, "<ok>"},
      {"progress 101", [](Checkpoint& c) { c.Progress = 101; }, kInvalid + ": checkpoint is invalid"},
      {"lower-case stage", [](Checkpoint& c) { c.StageKey = "COPYING_files"; }, kInvalid + ": checkpoint is invalid"},
      {"zero digest", [](Checkpoint& c) { c.StateSHA256 = Digest{}; }, kInvalid + ": checkpoint is invalid"},
      {"zero time", [](Checkpoint& c) { c.ReachedAt = Time{}; }, kInvalid + ": checkpoint is invalid"},
      {"valid deletion progress", [&](Checkpoint& c) { c.DeletionProgress = progress; }, "<ok>"},
      {"invalid deletion progress",
       [&](Checkpoint& c) {
         c.DeletionProgress = progress;
         // Only this field differs from the valid progress above. The expected text has no suffix,
         // because Checkpoint::Validate drops the nested message.
         c.DeletionProgress->ScannedEntries = 1;
       },
       kInvalid},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh copy for each case keeps one edit from leaking into the next.
    Checkpoint c = good;
    tc.edit(c);
    EXPECT_EQ(messageOf(c.Validate()), tc.want);
  }
}

TEST(FailureTest, Rules) {
  struct Case {
    std::string name;
    void (*edit)(Failure&) = nullptr;
    std::string want;
  };
  const std::string bad = kInvalid + ": failure is invalid";
  const std::vector<Case> cases = {
      {"plain", [](Failure&) {}, "<ok>"},
      {"delay without retryable", [](Failure& f) { f.RetryAfter = 5s; }, bad},
      {"delay with retryable",
       [](Failure& f) {
         f.RetryAfter = 5s;
         f.Retryable = true;
       },
       "<ok>"},
      {"negative delay retryable",
       [](Failure& f) {
         // The smallest negative delay. Retryable is set so that only the sign rule can refuse it,
         // not the rule against a delay without Retryable.
         f.RetryAfter = -1ns;
         f.Retryable = true;
       },
       bad},
      {"category 0", [](Failure& f) { f.Category = 0; }, bad},
      {"category 9", [](Failure& f) { f.Category = 9; }, bad},
      {"lower-case code", [](Failure& f) { f.Code = "busy"; }, bad},
      {"memory details", [](Failure& f) {
         // The number is written as 1024.0 to show that a whole value in decimal notation is
         // accepted as a byte count.
         f.Details = {{"resource_kind", json::Value::String("MEMORY")}, {"capacity_bytes", json::Value::Number("1024.0")}};
       },
       "<ok>"},
      {"details outside the allowlist", [](Failure& f) { f.Details = {{"path", json::Value::String("/x")}}; },
       kInvalid},
      {"reason of another form", [](Failure& f) { f.Details = {{"reason", json::Value::String("stale")}}; }, kInvalid},
      {"count of 2^53", [](Failure& f) { f.Details = {{"deficit_bytes", json::Value::Uint(1ULL << 53)}}; }, kInvalid},
      {"details checked before fields",
       [](Failure& f) {
         // Both the details and the category are wrong. The bare error, without "failure is
         // invalid", shows that the details were judged first.
         f.Details = {{"path", json::Value::String("/x")}};
         f.Category = 0;
       },
       kInvalid},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Failure f = failure();
    tc.edit(f);
    EXPECT_EQ(messageOf(f.Validate()), tc.want);
  }
}

TEST(ResultTest, Rules) {
  // Only Stage is set, since CommandResult::Validate does not use Binding.
  const WorkshopEventDecoders workshop{.Stage = [](encoding::ByteView b) -> qb::Result<std::string> {
    // The tests' stand-in for the mod manager's codec: the stage as text.
    if (b.empty() || b[0] == '!') return Fail(Error::New("malformed event"));
    return std::string(encoding::AsText(b));
  }};
  struct Case {
    std::string name;
    std::function<CommandResult()> make;
    std::string want;
  };
  // The empty game version is valid, and the size and revision are within range, so the cases
  // below can each spoil one thing.
  BackupArchiveResult archive{"backup-1", "repo-1", 1, 10, filled(1), filled(2), "", kFinished};
  // Evidence of a direct deletion that left something behind. It is valid in itself; the cases
  // that use it vary only the state and the failure code around it.
  InstanceDeletionResult direct;
  direct.DirectOutcome = deletionwire::DirectOutcome{1, "INCOMPLETE", "C:\\games\\x", "FILE_IN_USE"};
  direct.InstanceID = "01890a5d-ac96-774b-bcce-b302099a8057";
  direct.HostID = "01890a5d-ac96-774b-bcce-b302099a8058";
  direct.DeletionRevision = 3;
  direct.IntentSHA256 = filled(9);
  direct.RetainedManifest = RetainedManifest{};
  const std::vector<Case> cases = {
      {"success", succeeded, "<ok>"},
      {"partial with one of each",
       [] {
         CommandResult r = succeeded();
         r.State = 2;
         r.ItemResults = {okItem("a"), badItem("b")};
         return r;
       },
       "<ok>"},
      {"partial with both failed",
       [] {
         CommandResult r = succeeded();
         r.State = 2;
         // Two items get past the rule against an empty list, so the refusal comes from the later
         // check for one item of each kind.
         r.ItemResults = {badItem("a"), badItem("b")};
         return r;
       },
       kInvalid + ": partial result requires both successful and failed items"},
      {"partial without items",
       [] {
         CommandResult r = succeeded();
         r.State = 2;
         return r;
       },
       kInvalid + ": partial result requires item results"},
      {"success with failed item",
       [] {
         CommandResult r = succeeded();
         // The item is well formed; it is refused only after the loop, when its failure is set
         // against state 1.
         r.ItemResults = {badItem("a")};
         return r;
       },
       kInvalid + ": successful result contains failed items"},
      {"failed item retryability differs",
       [] {
         CommandResult r = failedWith(3);
         r.ItemResults = {badItem("a")};
         // The item now says retryable while its own failure says not. State 3 with a global
         // failure keeps the surrounding result valid, so the item rule is what gets tested.
         r.ItemResults[0].Retryable = true;
         return r;
       },
       kInvalid + ": result item retryability is inconsistent"},
      {"successful item retryable",
       [] {
         CommandResult r = succeeded();
         r.ItemResults = {okItem("a")};
         r.ItemResults[0].Retryable = true;
         return r;
       },
       kInvalid + ": retryable result item requires a stable failure"},
      {"failed item without previous state",
       [] {
         CommandResult r = failedWith(3);
         r.ItemResults = {badItem("a")};
         r.ItemResults[0].PreviousState.clear();
         return r;
       },
       kInvalid + ": failed result item requires previous state"},
      {"successful item without resulting state",
       [] {
         CommandResult r = succeeded();
         r.ItemResults = {okItem("a")};
         r.ItemResults[0].ResultingState.clear();
         return r;
       },
       kInvalid + ": successful result item requires resulting state"},
      {"repeated item",
       [] {
         CommandResult r = succeeded();
         // The first "a" enters the set and the second insert reports a duplicate, although both
         // items are valid alone.
         r.ItemResults = {okItem("a"), okItem("a")};
         return r;
       },
       kInvalid + ": result item IDs must be unique"},
      {"item with bad id",
       [] {
         CommandResult r = succeeded();
         // The leading hyphen breaks the identifier form. The message names the field, as
         // validateIdentifier receives its label.
         r.ItemResults = {okItem("-a")};
         return r;
       },
       kInvalid + ": result item ID is not a stable opaque identifier"},
      {"item with bad resulting state",
       [] {
         CommandResult r = succeeded();
         r.ItemResults = {okItem("a")};
         // The space breaks the identifier form; the resulting state is present, so the rule that
         // requires one is satisfied.
         r.ItemResults[0].ResultingState = "v 2";
         return r;
       },
       kInvalid + ": result item resulting state is not a stable opaque identifier"},
      {"item with bad operation",
       [] {
         CommandResult r = succeeded();
         r.ItemResults = {okItem("a")};
         r.ItemResults[0].Operation = "install";
         return r;
       },
       kInvalid + ": result item operation or state is invalid"},
      {"state 0", [] {
         CommandResult r = succeeded();
         // One below the lowest state. The range check comes before the failure rules, so the
         // message is the general one.
         r.State = 0;
         return r;
       },
       kInvalid + ": terminal result is invalid"},
      {"zero terminal digest",
       [] {
         CommandResult r = succeeded();
         r.TerminalStateSHA256 = Digest{};
         return r;
       },
       kInvalid + ": terminal result is invalid"},
      {"actual revision 2^63",
       [] {
         CommandResult r = succeeded();
         // 2^63 is one more than the largest signed 64-bit integer, the widest integer SQLite
         // stores.
         r.ActualRevision = 1ULL << 63;
         return r;
       },
       kInvalid + ": terminal result is invalid"},
      {"success with failure",
       [] {
         CommandResult r = succeeded();
         r.Failure = failure();
         return r;
       },
       kInvalid + ": successful result cannot contain global failure"},
      {"canceled without failure",
       [] {
         CommandResult r = succeeded();
         // Only the state changes, so no failure is set and state 4 falls under the rule for 3 and
         // above.
         r.State = 4;
         return r;
       },
       kInvalid + ": unsuccessful result requires a stable failure"},
      {"invalid failure passed through",
       [] {
         CommandResult r = failedWith(5);
         // The failure is present but has an empty code. Its own message arrives unchanged, unlike
         // that of evidence, which is replaced by the bare error.
         r.Failure->Code = "";
         return r;
       },
       kInvalid + ": failure is invalid"},
      {"archive on success",
       [&] {
         CommandResult r = succeeded();
         r.BackupArchiveResult = archive;
         return r;
       },
       "<ok>"},
      {"archive on state 3",
       [&] {
         CommandResult r = failedWith(3);
         // The archive is valid and so is the failed result; the combination is refused, since an
         // archive requires state 1.
         r.BackupArchiveResult = archive;
         return r;
       },
       kInvalid},
      {"archive with long game version",
       [&] {
         CommandResult r = succeeded();
         r.BackupArchiveResult = archive;
         // One byte over the limit of 128.
         r.BackupArchiveResult->GameVersion = std::string(129, 'v');
         return r;
       },
       kInvalid},
      {"invalid root evidence",
       [] {
         CommandResult r = succeeded();
         // A count of -1 is the nearest value below the allowed range.
         r.RootEmptyEvidenceResult = RootEmptyEvidenceResult{true, -1, kFinished};
         return r;
       },
       kInvalid},
      {"export artifact of MANAGED_DATA",
       [] {
         CommandResult r = succeeded();
         // The size of 0 is allowed; the source kind is refused because it is not one of the four
         // accepted names.
         r.ManagedDataExportArtifactResult =
             ManagedDataExportArtifactResult{"e", "MANAGED_DATA", "s", 0, filled(1), kFinished};
         return r;
       },
       kInvalid},
      {"sealed workshop event on state 4",
       [] {
         CommandResult r = failedWith(4);
         // The result would be valid without the event: SEALED demands state 1, and this is 4.
         r.WorkshopEvent = encoding::ToBytes("SEALED");
         return r;
       },
       kInvalid},
      {"failed workshop event on state 3",
       [] {
         CommandResult r = failedWith(3);
         // A stage other than SEALED goes with a state other than 1, and the global failure may
         // stand beside the event.
         r.WorkshopEvent = encoding::ToBytes("FAILED");
         return r;
       },
       "<ok>"},
      {"sealed workshop event on success",
       [] {
         CommandResult r = succeeded();
         r.WorkshopEvent = encoding::ToBytes("SEALED");
         return r;
       },
       "<ok>"},
      {"workshop event in an unreported stage",
       [] {
         CommandResult r = succeeded();
         // The stage decodes without error, but it is not one of the four that a result may
         // report.
         r.WorkshopEvent = encoding::ToBytes("ACCEPTED");
         return r;
       },
       kInvalid},
      {"undecodable workshop event",
       [] {
         CommandResult r = succeeded();
         r.WorkshopEvent = encoding::ToBytes("!");
         return r;
       },
       kInvalid},
      {"workshop event with items",
       [] {
         CommandResult r = succeeded();
         r.WorkshopEvent = encoding::ToBytes("SEALED");
         // Event and item are each valid alone; together they are refused, as an event excludes
         // item results.
         r.ItemResults = {okItem("a")};
         return r;
       },
       kInvalid},
      {"mod state event of 1 MiB + 1",
       [] {
         CommandResult r = succeeded();
         // 1048577 bytes is the smallest size over the limit, on a successful result, so the size
         // alone is at fault.
         r.ModStateSnapshot = ModStateSnapshot{1, Bytes(1048577, 1)};
         return r;
       },
       kInvalid},
      {"mod state on failure",
       [] {
         CommandResult r = failedWith(3);
         // The event is small, so the refusal comes from the state: a snapshot requires state 1.
         r.ModStateSnapshot = ModStateSnapshot{1, Bytes(10, 1)};
         return r;
       },
       kInvalid},
      {"incomplete direct deletion on state 3",
       [&] {
         CommandResult r = failedWith(3);
         // The code has to agree with the direct outcome; the default INSTANCE_BUSY does not, as
         // the next case shows.
         r.Failure->Code = "INSTANCE_FILES_CLEANUP_INCOMPLETE";
         r.InstanceDeletionResult = direct;
         return r;
       },
       "<ok>"},
      {"incomplete direct deletion with another code",
       [&] {
         CommandResult r = failedWith(3);
         r.InstanceDeletionResult = direct;
         return r;
       },
       kInvalid},
      {"incomplete direct deletion on success",
       [&] {
         CommandResult r = succeeded();
         // State 1 is generally open to deletion evidence, but this outcome is INCOMPLETE and does
         // not match success.
         r.InstanceDeletionResult = direct;
         return r;
       },
       kInvalid},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Error err = tc.make().Validate(workshop);
    EXPECT_EQ(messageOf(err), tc.want);
    if (err) {
      // Holds for bare and wrapped errors alike, so callers may rely on the error's identity and
      // not on its text.
      EXPECT_TRUE(Is(err, ErrInvalidCommand));
    }
  }
  CommandResult sealed = succeeded();
  // The same result passes in the table above; here the default, empty decoder set is the only
  // difference.
  sealed.WorkshopEvent = encoding::ToBytes("SEALED");
  EXPECT_EQ(sealed.Validate(), ErrInvalidCommand) << "without the mod manager's codec the event cannot be checked";
}

TEST(ResultDocumentTest, GoldenBytesTwiceAndBack) {
  CommandResult r = failedWith(3);
  // Given out of order on purpose: the map sorts its keys, so the document lists capacity_bytes,
  // deficit_bytes, resource_kind.
  r.Failure->Details = {{"resource_kind", json::Value::String("MEMORY")},
                        {"deficit_bytes", json::Value::Uint(5)},
                        {"capacity_bytes", json::Value::Uint(1024)}};
  r.Failure->Retryable = true;
  // Written as nanoseconds: 1500 ms becomes 1500000000.
  r.Failure->RetryAfter = 1500ms;
  // The three bytes ff 00 3c encode to "/wA8" in base64. They are not a readable event, which does
  // not matter here, since marshalling never decodes it.
  r.WorkshopEvent = Bytes{0xff, 0x00, '<'};
  r.ItemResults = {badItem("item<&>")};
  r.ActualRevision = 9;
  r.TerminalStateSHA256 = filled(1);
  // 120 ms appears as .12, which shows that trailing zeros of the fraction are dropped.
  r.FinishedAt = FromUnixMilli(1714557600120);

  // Builds the 32-element array for filled(1): one opening element and 31 more from the loop.
  std::string ones = "[1";
  for (int i = 1; i < 32; ++i) ones += ",1";
  ones += "]";
  const std::string want =
      R"({"state":3,"workshop_event":"/wA8","failure":{"details":{"capacity_bytes":1024,"deficit_bytes":5,)"
      R"("resource_kind":"MEMORY"},"category":2,"code":"INSTANCE_BUSY","retryable":true,"retry_after":1500000000},)"
      R"("actual_revision":9,"item_results":[{"item_id":"item\u003c\u0026\u003e","operation":"INSTALL",)"
      R"("state":"FAILED","previous_state":"v1","failure":{"category":2,"code":"INSTANCE_BUSY","retryable":false,)"
      R"("retry_after":0},"retryable":false}],"terminal_state_sha256":)" +
      ones + R"(,"finished_at":"2024-05-01T10:00:00.12Z"})";
  qb::Result<std::string> first = MarshalResult(r);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, want);
  // A second run must give the same bytes, because the document's hash serves as its identity.
  EXPECT_EQ(*MarshalResult(r), *first);
  EXPECT_EQ(crypto::Sha256Sum(*MarshalResult(r)), crypto::Sha256Sum(want));

  qb::Result<CommandResult> back = UnmarshalResult(*first);
  ASSERT_TRUE(back) << back.error().Message();
  // Compares documents, not structs: reading and writing again must reproduce every byte.
  EXPECT_EQ(*MarshalResult(*back), *first);

  // Nanoseconds survive the document; nested deletion evidence keeps its form.
  CommandResult rich = succeeded();
  InstanceDeletionResult deletion;
  deletion.DirectoryEvidence =
      deletionwire::Evidence{2, filled(1), filled(2), filled(3), filled(4), 5, 5, 10, 10, true, true, true};
  deletion.InstanceID = "i";
  deletion.HostID = "h";
  deletion.DeletionRevision = 2;
  deletion.IntentSHA256 = filled(5);
  deletion.RetainedManifest = RetainedManifest{};
  rich.InstanceDeletionResult = deletion;
  // The empty event is left out, so the snapshot shrinks to its generation alone.
  rich.ModStateSnapshot = ModStateSnapshot{3, {}};
  std::string doc = *MarshalResult(rich);
  EXPECT_NE(doc.find(R"("retained_manifest":{"datasets":null})"), std::string::npos) << doc;
  EXPECT_NE(doc.find(R"("mod_state_snapshot":{"generation":3})"), std::string::npos) << doc;
  EXPECT_NE(doc.find(R"("finished_at":"2024-05-01T10:00:00.123456789Z")"), std::string::npos) << doc;
  // Compares whole structs this time, so a field lost or altered on the way through the document
  // fails the test.
  EXPECT_EQ(*UnmarshalResult(doc), rich);
}

}  // namespace
}  // namespace qb::gamehost
