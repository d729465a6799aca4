// Sealed Workshop contents in a real journal: stored once per attempt with
// its two sealing events, read back for the acquisition and the plan,
// replayed until acknowledged, then queued for the preflight whose progress
// decides when the sealed copy may be reclaimed. The stored rows are read
// back with the sqlite3 tool.
#include <gtest/gtest.h>

#include "base/encoding/hex.h"
#include "modmanager/persistence/journal/journal.h"
#include "modmanager/persistence/journal/journal_test_util.h"
#include "modmanager/persistence/journal/workshop_contents.h"
#include "modmanager/persistence/journal/workshop_events.h"
#include "support/run_command.h"

namespace qb::modmanager::journal {
namespace {

using namespace testutil;

// Runs contents through the journal's public calls and checks both what those calls answer and
// what the rows then hold. Test contents come from TestContent with an operation number and a
// reference digit; the reference is unique among rows, so contents stored side by side need
// different digits. The tests follow a content's life: storing and numbering, refusals, reads by
// owner and plan, the two acknowledgements, and at last retirement. Results are often dereferenced
// directly, which presumes the call succeeded.
class WorkshopContents : public testutil::JournalTest {
 protected:
  const Context ctx = Background();

  // What the sqlite3 tool prints for a query on the journal file.
  std::string sqlite3(const std::string& query) {
    // The query stands in double quotes on the command line, so it may contain single-quoted SQL
    // strings but no double quotes. The tool opens the file read-only, beside the journal that
    // still has it open.
    auto [rc, out] = ::qb::test::RunCommand("sqlite3 -readonly '" + dir_.File(kFileName) + "' \"" + query + "\"");
    EXPECT_EQ(rc, 0) << out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // Stores one event for each number from from to to, both included, all under the command that
  // TestBinding derives from op.
  void events(int op, std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t seq = from; seq <= to; ++seq) {
      modwire::AcquisitionEvent e{.Binding = TestBinding(op), .EventSeq = seq, .Stage = "ACCEPTED", .ItemID = "3000"};
      ASSERT_TRUE(journal::RememberWorkshopEvent(j_, ctx, e)) << seq;
    }
  }
  std::string lastStage(int op) { return journal::LastWorkshopEvent(j_, ctx, TestBinding(op).CommandID)->Event.Stage; }
  // Stores and acknowledges the content of op.
  WorkshopContent sealedAndAcknowledged(int op, char ref) {
    // Returns the content with its assigned number, which the later acknowledgements need in order
    // to match.
    WorkshopContent c = *journal::RememberWorkshopContent(j_, ctx, TestContent(op, ref), 0);
    EXPECT_FALSE(journal::AcknowledgeWorkshopContent(j_, ctx, c));
    return c;
  }
};

TEST_F(WorkshopContents, StoredOnceWithItsTwoEventsAfterTheNewestNumber) {
  // A ticket of the attempt at 7 and the command's events up to 7: the
  // sealing takes 8 and 9 whatever lower bound the caller gives.
  events(1, 1, 7);
  ASSERT_FALSE(testutil::RawExec(j_, "INSERT INTO workshop_tickets (ticket_sha256, boot_id, operation_id, attempt,"
                                    " expires_at_ms, identity, state, event_seq, stage, inbox_removed) VALUES ('" +
                                        std::string(64, 'b') + "', '" + TestID(50).String() + "', '" +
                                        TestID(1).String() + "', 1, 1, x'7b7d', 'REVOKED', 7, 'REVOKED', 1)"));
  Result<WorkshopContent> stored = journal::RememberWorkshopContent(j_, ctx, TestContent(1), 3);
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(stored->EventSeq, 9u);
  Result<WorkshopEvent> sealed = journal::LastWorkshopEvent(j_, ctx, TestBinding(1).CommandID);
  ASSERT_TRUE(sealed);
  // The event rebuilt from the content equals the one in the event log, so the two records of a
  // sealing agree.
  EXPECT_EQ(sealed->Event, *stored->Event());
  EXPECT_EQ(sealed->Event.EventSeq, 9u);
  // The seal's digest is 64 times the digit 5, which decodes to 32 bytes of 0x55.
  EXPECT_EQ(sealed->Event.SealedSHA256, encoding::Bytes(32, 0x55));
  // Finds the first event by its stage name: "SEALED" does not contain "SEALING", so one row
  // matches. The cast makes the search text a blob, for a comparison of bytes.
  EXPECT_EQ(sqlite3("SELECT event_seq FROM workshop_events WHERE instr(body, CAST('SEALING' AS BLOB)) > 0"), "8");

  // The row as stored: the body is compact JSON with the keys in field
  // order, the event column the SEALED event exactly as sent.
  const std::string op = TestID(1).String();
  // Spelled out in full on purpose: settling a preflight compares a freshly encoded content with
  // the stored bytes, so a renamed or reordered key would strand rows already in a journal.
  const std::string body =
      R"({"binding":{"HostID":")" + TestID(1).String() + R"(","InstanceID":")" + TestID(100).String() +
      R"(","CommandID":")" + TestID(1001).String() + R"(","OperationID":")" + op +
      R"(","Attempt":1,"CommandSequence":10},"account_id":")" + TestID(2).String() +
      R"(","session_revision":"1","owner_sid":"","target":{"source_id":")" + TestID(900).String() +
      R"(","source_revision":"1","app_id":"1623730","item_id":"3000","observation_version":"2","manifest":"77"},)" +
      R"("seal":{"reference":")" + std::string(64, '1') + R"(","manifest":"77","observation_version":"2","sha256":")" +
      std::string(64, '5') + R"(","file_count":1,"total_bytes":5},"event_seq":9})";
  // The tool separates columns with "|". The 0|0 shows that both flags start unset, though the
  // insert doesn't name them.
  EXPECT_EQ(sqlite3("SELECT reference, host_id, operation_id, attempt, event_seq, acknowledged, preflight_done,"
                    " typeof(body) FROM workshop_contents"),
            std::string(64, '1') + "|" + TestID(1).String() + "|" + op + "|1|9|0|0|blob");
  EXPECT_EQ(sqlite3("SELECT CAST(body AS TEXT) FROM workshop_contents"), body);
  // The content row and the event log hold the same encoded bytes.
  EXPECT_EQ(sqlite3("SELECT lower(hex(event)) FROM workshop_contents"),
            encoding::HexEncode(encoding::ByteView(sealed->Body)));

  // A repeat, whatever event number it carries, is the stored content.
  WorkshopContent again = TestContent(1);
  again.EventSeq = 42;
  EXPECT_EQ(*journal::RememberWorkshopContent(j_, ctx, again, 0), *stored);
  // Seven accepted events and the two of the sealing; the repeat added none.
  EXPECT_EQ(sqlite3("SELECT COUNT(*) FROM workshop_events"), "9");
}

TEST_F(WorkshopContents, RefusesWhatDoesNotFitTheAttemptOrIsMalformed) {
  ASSERT_TRUE(journal::RememberWorkshopContent(j_, ctx, TestContent(1), 0));
  // Another seal, or another command, for the stored attempt.
  EXPECT_TRUE(IsConflict(journal::RememberWorkshopContent(j_, ctx, TestContent(1, '2'), 0).error()));
  // Same operation and attempt, so the stored row is found, and the different command then fails
  // the comparison of bindings.
  WorkshopContent other = TestContent(1);
  other.Binding.CommandID = TestID(2001);
  EXPECT_TRUE(IsConflict(journal::RememberWorkshopContent(j_, ctx, other, 0).error()));
  // The reference of another attempt's copy: the store's own refusal, and
  // nothing of it stays.
  Result<WorkshopContent> reused = journal::RememberWorkshopContent(j_, ctx, TestContent(2, '1'), 0);
  ASSERT_FALSE(reused);
  // The SEALING event is written before the row that the store refuses, so its absence shows that
  // the whole transaction was undone.
  EXPECT_TRUE(Is(journal::LastWorkshopEvent(j_, ctx, TestBinding(2).CommandID).error(), sqlite::ErrNoRows));

  // Each case alters one aspect of an otherwise valid content. For observation version 0 both the
  // target and the seal are changed, or the rule that they must agree would refuse it first.
  const struct {
    const char* name;
    void (*change)(WorkshopContent&) = nullptr;
    bool valid;
  } cases[] = {
      {"100000 files", [](WorkshopContent& c) { c.Seal.FileCount = 100000; }, true},
      {"100001 files", [](WorkshopContent& c) { c.Seal.FileCount = 100001; }, false},
      {"no bytes", [](WorkshopContent& c) { c.Seal.TotalBytes = 0; }, false},
      {"observation version 0",
       [](WorkshopContent& c) { c.Target.ObservationVersion = c.Seal.ObservationVersion = *domain::NewDecimal(0); },
       false},
      {"another observation version", [](WorkshopContent& c) { c.Seal.ObservationVersion = *domain::NewDecimal(3); },
       false},
      {"another manifest", [](WorkshopContent& c) { c.Seal.Manifest = "78"; }, false},
      {"any manifest for a target without one",
       [](WorkshopContent& c) {
         // Taking the manifest out of the target lifts the rule that the seal must repeat it, so
         // "78" is accepted here and refused in the case before.
         c.Target = TestTarget("");
         c.Seal.Manifest = "78";
       },
       true},
      {"manifest not a Steam ID", [](WorkshopContent& c) { c.Seal.Manifest = "077"; }, false},
      {"session revision 0", [](WorkshopContent& c) { c.SessionRevision = *domain::NewDecimal(0); }, false},
      {"owner SID", [](WorkshopContent& c) { c.OwnerSID = "S-1-5-21-1"; }, false},
      {"malformed reference", [](WorkshopContent& c) { c.Seal.Reference = domain::Digest("x"); }, false},
  };
  int op = 10;
  for (const auto& tc : cases) {
    // Every case gets its own operation and reference digit, so a valid one is not refused as a
    // repeat or a reused reference. The digits leave out 1, which the content stored above already
    // uses. The string has to be at least as long as the table: operation 10 takes "a", 11 takes
    // "b".
    WorkshopContent c = TestContent(op, "abcdef046789"[op - 10]);
    ++op;
    tc.change(c);
    Result<WorkshopContent> got = journal::RememberWorkshopContent(j_, ctx, c, 0);
    EXPECT_EQ(static_cast<bool>(got), tc.valid) << tc.name;
    if (!tc.valid) EXPECT_TRUE(IsInvalid(got.error())) << tc.name;
  }
  // The content itself is fine; the lower bound leaves no room for further numbers and is refused
  // before the journal is searched.
  EXPECT_TRUE(IsInvalid(journal::RememberWorkshopContent(j_, ctx, TestContent(30, '3'), domain::kMaxDecimal).error()));
}

TEST_F(WorkshopContents, ReadsAnswerOnlyTheirOwnerAndThePlansSeal) {
  const WorkshopContent stored = *journal::RememberWorkshopContent(j_, ctx, TestContent(1), 0);
  const modwire::Binding b = TestBinding(1);
  const domain::Decimal one = *domain::NewDecimal(1), two = *domain::NewDecimal(2);
  // The stored content belongs to account TestID(2), session 1 and no desktop user. The next three
  // reads change one of these at a time, and each answers not found.
  EXPECT_EQ(*journal::GetWorkshopContent(j_, ctx, b, TestID(2), one, ""), stored);
  EXPECT_TRUE(domain::HasCode(journal::GetWorkshopContent(j_, ctx, b, TestID(2), one,
                                                          "S-1-5-21-1").error(), domain::CodeNotFound));
  EXPECT_TRUE(domain::HasCode(journal::GetWorkshopContent(j_, ctx, b, TestID(3), one,
                                                          "").error(), domain::CodeNotFound));
  EXPECT_TRUE(domain::HasCode(journal::GetWorkshopContent(j_, ctx, b, TestID(2), two,
                                                          "").error(), domain::CodeNotFound));
  EXPECT_TRUE(domain::HasCode(journal::GetWorkshopContent(j_, ctx, TestBinding(2), TestID(2), one, "").error(),
                              domain::CodeNotFound));
  // An absent session is a malformed request, so it is refused as invalid and not answered as not
  // found.
  EXPECT_TRUE(IsInvalid(journal::GetWorkshopContent(j_, ctx, b, TestID(2), domain::Decimal(), "").error()));

  EXPECT_EQ(*journal::WorkshopContentForPlan(j_, ctx, b, TestID(2), one, TestSeal()), stored);
  // The reference digit is the stored one; a difference elsewhere in the seal is enough to make
  // the plan stale.
  EXPECT_TRUE(domain::HasCode(journal::WorkshopContentForPlan(j_, ctx, b, TestID(2), one, TestSeal('1', 1, 6)).error(),
                              domain::CodePlanStale));
  EXPECT_TRUE(domain::HasCode(journal::WorkshopContentForPlan(j_, ctx, b, TestID(2), two, TestSeal()).error(),
                              domain::CodePlanStale));

  // A body damaged on disk is no content.
  ASSERT_FALSE(testutil::RawExec(j_, "UPDATE workshop_contents SET body = x'7b7d'"));
  // The binding, account and session still match, so the damaged body is the sole cause. The list
  // below reports the same code and does not come back empty.
  EXPECT_TRUE(domain::HasCode(journal::GetWorkshopContent(j_, ctx, b, TestID(2), one,
                                                          "").error(), domain::CodeRecoveryRequired));
  EXPECT_TRUE(domain::HasCode(journal::PendingWorkshopContents(j_, ctx, TestID(1),
                                                               64).error(), domain::CodeRecoveryRequired));
}

TEST_F(WorkshopContents, ReplayedUntilAcknowledgedThenQueuedForThePreflight) {
  // Operation 2 is stored before operation 1, so the list below can be in the right order only by
  // sorting, not by insertion.
  const WorkshopContent second = *journal::RememberWorkshopContent(j_, ctx, TestContent(2, '2'), 0);
  const WorkshopContent first = *journal::RememberWorkshopContent(j_, ctx, TestContent(1, '1'), 0);
  ASSERT_TRUE(journal::RememberWorkshopContent(j_, ctx, TestContent(3, '3'), 0));
  EXPECT_TRUE(IsInvalid(journal::PendingWorkshopContents(j_, ctx, TestID(1), 0).error()));
  EXPECT_TRUE(IsInvalid(journal::PendingWorkshopContents(j_, ctx, TestID(1), 65).error()));
  // The limit of 2 cuts off operation 3, the last in order.
  EXPECT_EQ(*journal::PendingWorkshopContents(j_, ctx, TestID(1), 2), (std::vector<WorkshopContent>{first, second}));
  EXPECT_TRUE(journal::PendingWorkshopContents(j_, ctx, TestID(99), 64)->empty());

  // The acknowledgement names exactly the stored content.
  WorkshopContent renumbered = first;
  // A changed number alone makes it another content, unlike in a repeated store, where the number
  // is ignored.
  renumbered.EventSeq += 1;
  EXPECT_TRUE(IsConflict(journal::AcknowledgeWorkshopContent(j_, ctx, renumbered)));
  // The preflight can't be settled while the sealing is unacknowledged, even with the exact stored
  // content.
  EXPECT_TRUE(IsConflict(journal::AcknowledgeWorkshopPreflight(j_, ctx, first)));
  EXPECT_TRUE(journal::PendingWorkshopPreflights(j_, ctx, TestID(1))->empty());
  ASSERT_FALSE(journal::AcknowledgeWorkshopContent(j_, ctx, first));
  EXPECT_FALSE(journal::AcknowledgeWorkshopContent(j_, ctx, first)) << "a repeat";
  // Operations 2 and 3 still wait; the first has moved from this list to the preflight's.
  EXPECT_EQ(journal::PendingWorkshopContents(j_, ctx, TestID(1), 64)->size(), 2u);
  EXPECT_EQ(*journal::PendingWorkshopPreflights(j_, ctx, TestID(1)), std::vector<WorkshopContent>{first});

  // The preflight's acknowledgement compares the stored body byte for byte.
  WorkshopContent otherTarget = first;
  // Still a valid content with the stored reference, so nothing but the comparison of bodies can
  // refuse it.
  otherTarget.Target.SourceRevision = *domain::NewDecimal(2);
  EXPECT_TRUE(IsConflict(journal::AcknowledgeWorkshopPreflight(j_, ctx, otherTarget)));
  // "x" is no hex digit, so the content fails its own validation before the database is asked:
  // invalid, not a conflict.
  EXPECT_TRUE(IsInvalid(journal::AcknowledgeWorkshopPreflight(j_, ctx, TestContent(1, 'x'))));
  ASSERT_FALSE(journal::AcknowledgeWorkshopPreflight(j_, ctx, first));
  EXPECT_TRUE(journal::PendingWorkshopPreflights(j_, ctx, TestID(1))->empty());
  // 1 takes the content out of the preflight queue without retiring it.
  EXPECT_EQ(sqlite3("SELECT preflight_done FROM workshop_contents WHERE reference = '" + std::string(64, '1') + "'"),
            "1");
}

TEST_F(WorkshopContents, ACopyIsReclaimableWhenNoRowNamesItOrItsPreflightIsRetired) {
  // Sets up one row for each stage short of retirement: sealing unacknowledged, preflight due, and
  // preflight acknowledged. None of the three may be reclaimed yet.
  const WorkshopContent unacknowledged = *journal::RememberWorkshopContent(j_, ctx, TestContent(1, '1'), 0);
  const WorkshopContent pending = sealedAndAcknowledged(2, '2');
  const WorkshopContent done = sealedAndAcknowledged(3, '3');
  ASSERT_FALSE(journal::AcknowledgeWorkshopPreflight(j_, ctx, done));

  EXPECT_TRUE(*journal::WorkshopContentReclaimable(j_, ctx, TestDigest('9'))) << "an orphan copy";
  EXPECT_FALSE(*journal::HasWorkshopContentReference(j_, ctx, TestDigest('9')));
  EXPECT_TRUE(*journal::HasWorkshopContentReference(j_, ctx, TestDigest('1')));
  // A single digit is no digest, so this is an error and not a plain false.
  EXPECT_TRUE(IsInvalid(journal::HasWorkshopContentReference(j_, ctx, domain::Digest("1")).error()));
  for (char ref : {'1', '2', '3'}) EXPECT_FALSE(*journal::WorkshopContentReclaimable(j_, ctx, TestDigest(ref))) << ref;

  // Retiring needs the acknowledged sealing; an unacknowledged row stays.
  EXPECT_FALSE(journal::RetireWorkshopContentReference(j_, ctx, TestDigest('1')));
  // The call above returned no error yet changed nothing; only this check shows it.
  EXPECT_FALSE(*journal::WorkshopContentReclaimable(j_, ctx, TestDigest('1')));
  // This row already had its preflight acknowledged, so the flag goes from 1 to 2 and the copy
  // becomes reclaimable.
  EXPECT_FALSE(journal::RetireWorkshopContentReference(j_, ctx, TestDigest('3')));
  EXPECT_TRUE(*journal::WorkshopContentReclaimable(j_, ctx, TestDigest('3')));
  // Retiring by content is stricter than by reference: where the call by reference passed in
  // silence, a row that doesn't match is a conflict.
  EXPECT_TRUE(IsConflict(journal::RetireWorkshopPreflight(j_, ctx, unacknowledged)));
  ASSERT_FALSE(journal::RetireWorkshopPreflight(j_, ctx, pending));
  EXPECT_TRUE(*journal::WorkshopContentReclaimable(j_, ctx, TestDigest('2')));
  // The inner query sorts by reference, so the values read as rows 1, 2 and 3: the first untouched
  // by either refused attempt, the others retired, one by reference and one by content.
  EXPECT_EQ(sqlite3("SELECT group_concat(preflight_done, ',') FROM (SELECT preflight_done FROM workshop_contents"
                    " ORDER BY reference)"),
            "0,2,2");
}

}  // namespace
}  // namespace qb::modmanager::journal
