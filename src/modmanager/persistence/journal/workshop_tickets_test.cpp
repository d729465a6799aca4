// Workshop tickets in a real journal: issue within the inbox limit, reports
// and their events, the one reservation, sealing into a content, ending and
// the revocation of an earlier start's tickets. The stored rows are read
// back with the sqlite3 tool.
#include <gtest/gtest.h>

#include "modmanager/persistence/journal/journal.h"
#include "modmanager/persistence/journal/journal_test_util.h"
#include "modmanager/persistence/journal/workshop_contents.h"
#include "modmanager/persistence/journal/workshop_events.h"
#include "modmanager/persistence/journal/workshop_tickets.h"
#include "support/run_command.h"

namespace qb::modmanager::journal {
namespace {

using namespace testutil;

// A fixed instant lets the stored expiry be compared literally: 1765000000000 ms plus 600 s gives
// 1765000600000 in expires_at_ms, and 05:56:40Z in the identity.
const Time kIssued = FromUnixMilli(1765000000000);

// The ticket calls take the time and the boot as arguments, so a test plays another moment or
// another start by passing another value; no clock has to be moved and the journal need not be
// reopened.
class WorkshopTickets : public testutil::JournalTest {
 protected:
  const Context ctx = Background();
  const domain::ID boot = TestID(50), earlier = TestID(51);

  // The ticket of op's first attempt, named by a digest of op.
  WorkshopTicketIdentity identity(int op, const domain::ID& by) const {
    // 64 hex digits and the terminating zero. The zero padding makes op 1 the digest 00…01, so
    // different ops never share a ticket and digests sort in op order.
    char hex[65];
    std::snprintf(hex, sizeof hex, "%064x", op);
    return WorkshopTicketIdentity{.TicketSHA256 = domain::Digest(hex),
                                  .BootID = by,
                                  .Binding = TestBinding(op),
                                  .AccountID = TestID(2),
                                  .SessionRevision = *domain::NewDecimal(3),
                                  .OwnerSID = "S-1-5-21-1000",
                                  .Target = TestTarget(),
                                  .IssuedAt = kIssued,
                                  .ExpiresAt = kIssued + std::chrono::seconds(600)};
  }
  // Returns the hash even when the issue fails, since EXPECT does not stop the test. An Error is
  // true when it holds a failure, so EXPECT_FALSE means success here, while a Result is true on
  // success.
  domain::Digest issue(int op, const domain::ID& by, std::uint64_t seq = 0) {
    const WorkshopTicketIdentity i = identity(op, by);
    EXPECT_FALSE(journal::IssueWorkshopTicket(j_, ctx, i, seq)) << op;
    return i.TicketSHA256;
  }
  // Reads the file from a second process, so it sees what the journal has committed. The query
  // stands in double quotes for the shell: SQL text must use single quotes, and a JSON path such
  // as $.binding passes unchanged because a dot cannot begin a variable name.
  std::string sqlite3(const std::string& query) {
    auto [rc, out] = ::qb::test::RunCommand("sqlite3 -readonly '" + dir_.File(kFileName) + "' \"" + query + "\"");
    EXPECT_EQ(rc, 0) << out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // Dereferences the result unchecked, so the command of op must already have an event; issuing
  // and reserving a ticket do not record one.
  modwire::AcquisitionEvent last(int op) { return journal::LastWorkshopEvent(j_, ctx,
                                                                             TestBinding(op).CommandID)->Event; }
  // Ten seconds into the 600, well before the expiry, so a refusal at this time has another cause.
  const Time during = kIssued + std::chrono::seconds(10);
};

TEST_F(WorkshopTickets, IssuedAfterTheCommandsEventsAndReportedWithTheirOwn) {
  for (std::uint64_t seq = 1; seq <= 9; ++seq) {
    ASSERT_TRUE(journal::RememberWorkshopEvent(
        j_, ctx, {.Binding = TestBinding(1), .EventSeq = seq, .Stage = "ACCEPTED", .ItemID = "3000"}));
  }
  // The given seq 5 lags behind the nine remembered events. The ticket must start from the larger
  // number, 9, or its first report would reuse a number the command already has.
  const domain::Digest t = issue(1, boot, 5);
  Result<WorkshopTicket> read = journal::GetWorkshopTicket(j_, ctx, t);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->Identity, identity(1, boot));
  EXPECT_EQ(read->State, "ISSUED");
  EXPECT_EQ(read->Stage, "LOGIN_REQUIRED");
  EXPECT_EQ(read->EventSeq, 9u);
  EXPECT_FALSE(read->Seal);
  EXPECT_EQ(sqlite3("SELECT boot_id, operation_id, attempt, expires_at_ms, state, event_seq, stage,"
                    " completion IS NULL, inbox_removed, typeof(identity) FROM workshop_tickets"),
            boot.String() + "|" + TestID(1).String() + "|1|1765000600000|ISSUED|9|LOGIN_REQUIRED|1|0|blob");
  // Pins the keys of the stored identity: the binding's members carry their field names
  // (CommandSequence), the members around them are in snake case. The session revision and the
  // time are read back in their text forms.
  EXPECT_EQ(sqlite3("SELECT json_extract(identity, '$.ticket_sha256') || ' ' ||"
                    " json_extract(identity, '$.session_revision') || ' ' || json_extract(identity, '$.owner_sid')"
                    " || ' ' || json_extract(identity, '$.binding.CommandSequence') || ' ' ||"
                    " json_extract(identity, '$.target.item_id') || ' ' || json_extract(identity, '$.expires_at')"
                    " FROM workshop_tickets"),
            t.String() + " 3 S-1-5-21-1000 10 3000 2025-12-06T05:56:40Z");

  Result<WorkshopTicket> waiting = journal::ReportWorkshopTicket(j_, ctx, t, boot, during, "WAITING_GUARD");
  ASSERT_TRUE(waiting) << waiting.error().Message();
  EXPECT_EQ(waiting->EventSeq, 10u);
  EXPECT_EQ(last(1).Stage, "WAITING_GUARD");
  EXPECT_EQ(last(1).EventSeq, 10u);
  // Equality of the whole ticket shows that the repeat is answered from the stored row; the event
  // number stays 10, so the next real change gets 11.
  EXPECT_EQ(*journal::ReportWorkshopTicket(j_, ctx, t, boot, during, "WAITING_GUARD"), *waiting) << "unwritten";
  EXPECT_EQ(last(1).EventSeq, 10u);
  EXPECT_EQ(journal::ReportWorkshopTicket(j_, ctx, t, boot, during, "USER_DOWNLOADING")->EventSeq, 11u);
  EXPECT_TRUE(IsConflict(journal::ReportWorkshopTicket(j_, ctx, t, boot, during, "WAITING_GUARD").error()));
  // Neither stage can be reported: LOGIN_REQUIRED is set by the issue and SEALED by the sealing.
  // These are invalid input, unlike the step back to WAITING_GUARD, which is a conflict with the
  // ticket's present stage.
  for (const char* stage : {"SEALED", "LOGIN_REQUIRED"}) {
    EXPECT_TRUE(IsInvalid(journal::ReportWorkshopTicket(j_, ctx, t, boot, during, stage).error())) << stage;
  }
  // Only the issuing start, and only before the expiry.
  EXPECT_TRUE(IsConflict(journal::ReportWorkshopTicket(j_, ctx, t, earlier, during, "USER_DOWNLOADING").error()));
  EXPECT_TRUE(domain::HasCode(journal::GetWorkshopTicket(j_, ctx, TestDigest('e')).error(), domain::CodeNotFound));
}

TEST_F(WorkshopTickets, AnIdentityLivesAtMostTenMinutesForOneDesktopUser) {
  // Each case changes one thing in a valid identity, and the limits are tried on both sides: 600 s
  // passes and one nanosecond more fails, although the expiry column holds whole milliseconds; 184
  // owner bytes pass and 185 fail.
  const struct {
    const char* name;
    void (*change)(WorkshopTicketIdentity&) = nullptr;
    bool valid;
  } cases[] = {
      {"exactly 600 s", [](WorkshopTicketIdentity&) {}, true},
      {"one nanosecond more", [](WorkshopTicketIdentity& i) { i.ExpiresAt += std::chrono::nanoseconds(1); }, false},
      {"expiring as issued", [](WorkshopTicketIdentity& i) { i.ExpiresAt = i.IssuedAt; }, false},
      {"issued at the epoch",
       [](WorkshopTicketIdentity& i) {
         i.IssuedAt = Time{};
         // One second of life keeps the expiry within its limits, leaving the issue time as the
         // cause of the refusal.
         i.ExpiresAt = Time{} + std::chrono::seconds(1);
       },
       false},
      {"owner of 184 bytes", [](WorkshopTicketIdentity& i) { i.OwnerSID = std::string(184, 'S'); }, true},
      {"owner of 185 bytes", [](WorkshopTicketIdentity& i) { i.OwnerSID = std::string(185, 'S'); }, false},
      {"no owner", [](WorkshopTicketIdentity& i) { i.OwnerSID.clear(); }, false},
      {"session revision 0", [](WorkshopTicketIdentity& i) { i.SessionRevision = *domain::NewDecimal(0); }, false},
      {"no boot", [](WorkshopTicketIdentity& i) { i.BootID = domain::ID(); }, false},
  };
  int op = 1;
  for (const auto& tc : cases) {
    // A new op per case, because an accepted ticket keeps its attempt and would turn a later case
    // into a conflict.
    WorkshopTicketIdentity i = identity(op++, boot);
    tc.change(i);
    const Error err = journal::IssueWorkshopTicket(j_, ctx, i, 0);
    EXPECT_EQ(!err, tc.valid) << tc.name << ": " << err.Message();
    if (tc.valid) EXPECT_EQ(journal::GetWorkshopTicket(j_, ctx, i.TicketSHA256)->Identity, i) << tc.name;
    if (!tc.valid) EXPECT_TRUE(IsInvalid(err)) << tc.name;
  }
  // Sealing takes two event numbers, and with seq one below kMaxDecimal there is room for just
  // one. The ticket is refused at its issue, before a download could start.
  EXPECT_TRUE(IsInvalid(journal::IssueWorkshopTicket(j_, ctx, identity(40, boot), domain::kMaxDecimal - 1)));
}

TEST_F(WorkshopTickets, SixtyFourInboxesAtATimeAndOneServedTicketPerAttempt) {
  std::vector<domain::Digest> issued;
  // Ops count from 1 and the vector from 0: issued[0] is the ticket of op 1, issued[2] that of op
  // 3.
  for (int op = 1; op <= 64; ++op) issued.push_back(issue(op, boot));
  EXPECT_TRUE(IsConflict(journal::IssueWorkshopTicket(j_, ctx, identity(65, boot), 0)));
  // A revoked ticket still holds its inbox until it is recorded as removed.
  EXPECT_TRUE(IsConflict(journal::WorkshopInboxRemoved(j_, ctx, issued[0])));
  ASSERT_TRUE(journal::RevokeWorkshopTicket(j_, ctx, issued[0]));
  EXPECT_TRUE(IsConflict(journal::IssueWorkshopTicket(j_, ctx, identity(65, boot), 0)));
  ASSERT_FALSE(journal::WorkshopInboxRemoved(j_, ctx, issued[0]));
  EXPECT_FALSE(journal::WorkshopInboxRemoved(j_, ctx, issued[0])) << "a repeat";
  // The removal brought the count from 64 to 63, and this ticket fills it to 64 again.
  EXPECT_FALSE(journal::IssueWorkshopTicket(j_, ctx, identity(65, boot), 0));

  // The attempt of a live ticket takes no second; a revoked one frees it.
  WorkshopTicketIdentity second = identity(2, boot);
  // A new digest for the attempt of op 2, so that the attempt alone clashes and not the ticket's
  // own hash.
  second.TicketSHA256 = TestDigest('d');
  // Ends op 3 and gives up its inbox, leaving 63 held. Without this step the conflict below could
  // come from the inbox limit instead of the attempt.
  ASSERT_FALSE(journal::WorkshopInboxRemoved(j_, ctx,
                                             journal::RevokeWorkshopTicket(j_, ctx, issued[2])->Identity.TicketSHA256));
  EXPECT_TRUE(IsConflict(journal::IssueWorkshopTicket(j_, ctx, second, 0)));
  WorkshopTicketIdentity again = identity(1, boot);
  // The digest is free to use again because the refused issue above stored nothing.
  again.TicketSHA256 = TestDigest('d');
  EXPECT_FALSE(journal::IssueWorkshopTicket(j_, ctx, again, 0));
  // The revocation of op 1 recorded event 1, so the new ticket starts at 1 although seq was 0.
  EXPECT_EQ(journal::GetWorkshopTicket(j_, ctx, again.TicketSHA256)->EventSeq, 1u) << "after the revocation's event";
}

TEST_F(WorkshopTickets, ReservedOnceThenSealedIntoItsContent) {
  const domain::Digest t = issue(1, boot);
  // Stays ISSUED throughout, to show that sealing needs the reservation first.
  const domain::Digest unreserved = issue(2, boot);
  const Time expiry = kIssued + std::chrono::seconds(600);
  EXPECT_TRUE(IsConflict(journal::ReserveWorkshopTicket(j_, ctx, t, earlier, during)));
  // The expiry itself is already too late: a ticket lives while now is before it, and the same
  // holds for sealing below.
  EXPECT_TRUE(IsConflict(journal::ReserveWorkshopTicket(j_, ctx, t, boot, expiry)));
  ASSERT_FALSE(journal::ReserveWorkshopTicket(j_, ctx, t, boot, during));
  EXPECT_TRUE(IsConflict(journal::ReserveWorkshopTicket(j_, ctx, t, boot, during)));
  EXPECT_TRUE(IsConflict(journal::ReportWorkshopTicket(j_, ctx, t, boot, during, "USER_DOWNLOADING").error()));

  EXPECT_TRUE(IsConflict(journal::CompleteWorkshopTicket(j_, ctx, unreserved, boot, during, TestSeal()).error()));
  // The seals below differ from the ticket's target in one member each, first the observation
  // version, then the manifest. A mismatch is a conflict and leaves the ticket RESERVED.
  WorkshopSeal otherVersion = TestSeal();
  otherVersion.ObservationVersion = *domain::NewDecimal(3);
  EXPECT_TRUE(IsConflict(journal::CompleteWorkshopTicket(j_, ctx, t, boot, during, otherVersion).error()));
  WorkshopSeal otherManifest = TestSeal();
  otherManifest.Manifest = "78";
  EXPECT_TRUE(IsConflict(journal::CompleteWorkshopTicket(j_, ctx, t, boot, during, otherManifest).error()));
  EXPECT_TRUE(IsConflict(journal::CompleteWorkshopTicket(j_, ctx, t, boot, expiry, TestSeal()).error()));
  EXPECT_TRUE(IsInvalid(journal::CompleteWorkshopTicket(j_, ctx, t, boot, during, TestSeal('1', 0)).error()));
  // Too many files for a content: nothing of the sealing stays.
  EXPECT_TRUE(IsInvalid(journal::CompleteWorkshopTicket(j_, ctx, t, boot, during, TestSeal('1', 100001)).error()));
  // Issue and reservation record no event, so a count of 0 shows that none of the refused sealings
  // left its SEALING event behind.
  EXPECT_EQ(sqlite3("SELECT COUNT(*) FROM workshop_events"), "0");

  // The same ticket can still be sealed after all the refusals, which proves they did not use up
  // the reservation.
  Result<WorkshopTicket> sealed = journal::CompleteWorkshopTicket(j_, ctx, t, boot, during, TestSeal());
  ASSERT_TRUE(sealed) << sealed.error().Message();
  EXPECT_EQ(sealed->State, "SEALED");
  EXPECT_EQ(sealed->Stage, "SEALED");
  // SEALING took number 1 and SEALED number 2; the ticket and the content both carry the later
  // one.
  EXPECT_EQ(sealed->EventSeq, 2u);
  EXPECT_EQ(sealed->Seal, TestSeal());
  EXPECT_EQ(sqlite3("SELECT event_seq || ' ' || json_extract(completion, '$.reference') FROM workshop_tickets"
                    " WHERE state = 'SEALED'"),
            "2 " + std::string(64, '1'));
  // The content is looked up by binding, account, session revision and owner, the values
  // identity() gave the ticket, not by the ticket's hash.
  Result<WorkshopContent> content =
      journal::GetWorkshopContent(j_, ctx, TestBinding(1), TestID(2), *domain::NewDecimal(3), "S-1-5-21-1000");
  ASSERT_TRUE(content) << content.error().Message();
  EXPECT_EQ(content->EventSeq, 2u);
  EXPECT_EQ(last(1).Stage, "SEALED");

  // Once sealed, a ticket cannot be canceled, and unlike a revoked one it keeps its attempt taken.
  EXPECT_TRUE(IsConflict(journal::EndWorkshopTicket(j_, ctx, t, "REVOKED", "USER_CANCELED").error()));
  WorkshopTicketIdentity next = identity(1, boot);
  next.TicketSHA256 = TestDigest('d');
  EXPECT_TRUE(IsConflict(journal::IssueWorkshopTicket(j_, ctx, next, 0))) << "the attempt is served";
  EXPECT_FALSE(journal::WorkshopInboxRemoved(j_, ctx, t));

  // A target without a manifest takes any.
  WorkshopTicketIdentity open = identity(3, boot);
  open.Target = TestTarget("");
  ASSERT_FALSE(journal::IssueWorkshopTicket(j_, ctx, open, 0));
  ASSERT_FALSE(journal::ReserveWorkshopTicket(j_, ctx, open.TicketSHA256, boot, during));
  // The manifest is still the 78 that was refused above; this time the target names none. The new
  // reference keeps this content apart from the one sealed before.
  otherManifest.Reference = TestDigest('2');
  EXPECT_TRUE(journal::CompleteWorkshopTicket(j_, ctx, open.TicketSHA256, boot, during, otherManifest));
}

TEST_F(WorkshopTickets, EndedAtAnyTimeOnceAndRevokedForAnEarlierStart) {
  // One ticket of this start and three of the earlier one: reserved, still issued, and ended
  // before recovery runs.
  const domain::Digest mine = issue(1, boot), reserved = issue(2, earlier), stale = issue(3, earlier);
  const domain::Digest ended = issue(4, earlier);
  ASSERT_FALSE(journal::ReserveWorkshopTicket(j_, ctx, reserved, earlier, during));
  // A reason must suit its stage: a full disk is no ground for REVOKED, and FAILED needs a reason.
  // Both refusals leave the ticket live for the real end below.
  EXPECT_TRUE(IsInvalid(journal::EndWorkshopTicket(j_, ctx, ended, "REVOKED", "DOWNLOAD_DISK_FULL").error()));
  EXPECT_TRUE(IsInvalid(journal::EndWorkshopTicket(j_, ctx, ended, "FAILED", "").error()));
  // Ending ignores the boot and the expiry.
  Result<WorkshopTicket> failed = journal::EndWorkshopTicket(j_, ctx, ended, "FAILED", "DOWNLOAD_DISK_FULL");
  ASSERT_TRUE(failed) << failed.error().Message();
  // The state says that the ticket is over, the stage how it ended; a failed download therefore
  // has state REVOKED and stage FAILED.
  EXPECT_EQ(failed->State, "REVOKED");
  EXPECT_EQ(failed->Stage, "FAILED");
  EXPECT_EQ(last(4).Reason, "DOWNLOAD_DISK_FULL");
  // The first end wins: revoking would give USER_CANCELED, but the stored stage and reason stay as
  // they were.
  EXPECT_EQ(*journal::RevokeWorkshopTicket(j_, ctx, ended), *failed) << "already ended: no new event";
  EXPECT_EQ(last(4).EventSeq, 1u);

  // Recovery of this start: the earlier start's live tickets are revoked,
  // this start's expired one is left alone.
  Result<std::vector<domain::Digest>> left = journal::RecoverWorkshopTickets(j_, ctx, boot);
  ASSERT_TRUE(left) << left.error().Message();
  // Sorted so that the check does not depend on the order of the list; the digests end in 2, 3 and
  // 4.
  std::sort(left->begin(), left->end(), [](const auto& a, const auto& b) { return a.String() < b.String(); });
  // The ticket that had already ended is listed too, since its inbox was never recorded as
  // removed.
  EXPECT_EQ(*left, (std::vector<domain::Digest>{reserved, stale, ended}));
  EXPECT_EQ(journal::GetWorkshopTicket(j_, ctx, mine)->State, "ISSUED");
  for (int op : {2, 3}) {
    EXPECT_EQ(last(op).Stage, "REVOKED") << op;
    EXPECT_EQ(last(op).Reason, "SESSION_REVOKED") << op;
    EXPECT_EQ(last(op).EventSeq, 1u) << op;
  }
  // The last pair is still REVOKED:FAILED, so recovery did not overwrite the earlier end.
  EXPECT_EQ(sqlite3("SELECT group_concat(state || ':' || stage, ',') FROM (SELECT state, stage FROM workshop_tickets"
                    " ORDER BY operation_id)"),
            "ISSUED:LOGIN_REQUIRED,REVOKED:REVOKED,REVOKED:REVOKED,REVOKED:FAILED");
  EXPECT_TRUE(IsInvalid(journal::RecoverWorkshopTickets(j_, ctx, domain::ID("boot")).error()));

  // A row whose identity names another ticket is damage.
  ASSERT_FALSE(testutil::RawExec(j_, "UPDATE workshop_tickets SET ticket_sha256 = '" + std::string(64, 'c') +
                                        "' WHERE ticket_sha256 = '" + mine.String() + "'"));
  // Only the key column was changed; the identity still holds the digest of op 1. The read
  // compares the two and reports damage rather than return a ticket under a wrong name.
  EXPECT_TRUE(domain::HasCode(journal::GetWorkshopTicket(j_, ctx,
                                                         TestDigest('c')).error(), domain::CodeRecoveryRequired));
}

TEST_F(WorkshopTickets, RecoveryListsAtMost64InboxesToRemove) {
  std::string rows;
  for (int n = 1; n <= 70; ++n) {
    char hex[65];
    std::snprintf(hex, sizeof hex, "%064x", n);
    // Odd rows are REVOKED and even ones SEALED, as both states count as finished.
    rows += std::string(rows.empty() ? "" : ",") + "('" + hex + "', '" + earlier.String() + "', '" +
            TestID(n).String() + "', 1, 1, x'7b7d', '" + (n % 2 ? "REVOKED" : "SEALED") + "', 1, 'REVOKED', 0)";
  }
  // Written straight into the table, because issuing would stop at 64 inboxes.
  ASSERT_FALSE(testutil::RawExec(j_, "INSERT INTO workshop_tickets (ticket_sha256, boot_id, operation_id, attempt,"
                                    " expires_at_ms, identity, state, event_seq, stage, inbox_removed) VALUES " +
                                        rows));
  Result<std::vector<domain::Digest>> left = journal::RecoverWorkshopTickets(j_, ctx, boot);
  ASSERT_TRUE(left) << left.error().Message();
  EXPECT_EQ(left->size(), 64u);
  for (const domain::Digest& hash : *left) ASSERT_FALSE(journal::WorkshopInboxRemoved(j_, ctx, hash));
  // Marking the first 64 as removed lets the remaining 70 - 64 = 6 come up; unmarked, they would
  // fill the list again.
  EXPECT_EQ(journal::RecoverWorkshopTickets(j_, ctx, boot)->size(), 6u);
}

}  // namespace
}  // namespace qb::modmanager::journal
