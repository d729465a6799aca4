// Workshop acquisition events in the real journal: the numbering rules, the
// stored encoding, replay of what the server has not acknowledged, and the
// acknowledgement that settles a sealed content.
#include <gtest/gtest.h>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "modmanager/persistence/journal/journal.h"
#include "modmanager/persistence/journal/journal_test_util.h"
#include "modmanager/persistence/journal/workshop_events.h"

namespace qb::modmanager::journal {
namespace {

using namespace testutil;

// The defaults keep to one binding, so a test can vary the number or the stage and stay within the
// same command. A seal gets its extra fields here, which the other stages leave unset.
modwire::AcquisitionEvent event(std::uint64_t seq, const std::string& stage = "ACCEPTED", int op = 1) {
  modwire::AcquisitionEvent e;
  e.Binding = TestBinding(op);
  e.EventSeq = seq;
  e.Stage = stage;
  e.ItemID = "3000";
  if (stage == "SEALED") {
    e.Manifest = "77";
    e.SealedSHA256 = encoding::Bytes(32, 7);
    e.FileCount = 1;
    e.TotalBytes = 5;
    e.ObservationVersion = 2;
  }
  return e;
}

// Echoes the three values that AcknowledgeWorkshopEvent compares. A test spoils one of them to get
// a refusal.
modwire::ReceiptACK ackOf(const WorkshopEvent& e) { return {e.Event.Binding, e.Event.EventSeq, e.Digest}; }

using WorkshopEvents = JournalTest;

// The steps build on each other: the numbers stored early on decide which later ones count as a
// repeat, a gap or the event over the limit.
TEST_F(WorkshopEvents, NumberedWithoutGapsAndStoredAsSent) {
  EXPECT_TRUE(Is(journal::LastWorkshopEvent(j_, Background(), TestBinding(1).CommandID).error(), sqlite::ErrNoRows));
  // The first event may start anywhere; a check-progress stage is stored
  // whatever the session negotiated.
  Result<WorkshopEvent> first = journal::RememberWorkshopEvent(j_, Background(), event(3, "CHECK_RULES_VERIFIED"));
  ASSERT_TRUE(first) << first.error().Message();
  // Computes the digest without the journal's own helper, from the returned bytes: SHA-256 in hex.
  const crypto::Sha256Digest sum = crypto::Sha256Sum(encoding::ByteView(first->Body));
  EXPECT_EQ(first->Digest.String(), encoding::HexEncode(encoding::ByteView(sum.data(), sum.size())));
  modwire::Features minor34;
  minor34.Management = minor34.WorkshopAcquisition = minor34.WorkshopCheckProgress = true;
  // Encodes the same event outside the journal, so a change to the stored minor or features shows
  // up here as different bytes.
  EXPECT_EQ(first->Body, *modwire::EncodeAcquisitionEvent(34, event(3, "CHECK_RULES_VERIFIED"), minor34));

  // An identical repeat is accepted; another body at the number, a gap and
  // an invalid event are not.
  EXPECT_EQ(*journal::RememberWorkshopEvent(j_, Background(), event(3, "CHECK_RULES_VERIFIED")), *first);
  // Number 3 again, but with the stage ACCEPTED, so the body differs from the stored one.
  EXPECT_TRUE(IsConflict(journal::RememberWorkshopEvent(j_, Background(), event(3)).error()));
  // The highest number is 3, so 4 is the one that may follow.
  EXPECT_TRUE(IsConflict(journal::RememberWorkshopEvent(j_, Background(), event(5)).error()));
  // Refused by the encoding, before any row is written, so number 4 is still free for the next
  // line.
  EXPECT_TRUE(IsInvalid(journal::RememberWorkshopEvent(j_, Background(), event(4, "FAILED")).error())) << "no reason";
  ASSERT_TRUE(journal::RememberWorkshopEvent(j_, Background(), event(4, "SEALING")));
  EXPECT_EQ(journal::LastWorkshopEvent(j_, Background(), TestBinding(1).CommandID)->Event.Stage, "SEALING");

  // At most 64 events a command.
  for (std::uint64_t seq = 5; seq <= 66; ++seq) ASSERT_TRUE(journal::RememberWorkshopEvent(j_, Background(),
                                                                                           event(seq))) << seq;
  // Numbers 3 and 4 and the 62 from 5 to 66 make 64 rows. 67 would be next in order, so it is the
  // count that refuses it.
  EXPECT_TRUE(IsConflict(journal::RememberWorkshopEvent(j_, Background(), event(67)).error()));
}

TEST_F(WorkshopEvents, PendingUntilAcknowledgedWithTheirDigest) {
  // Operation 2 is stored first, so the order checked below can't come from the order of
  // insertion.
  ASSERT_TRUE(journal::RememberWorkshopEvent(j_, Background(), event(1, "ACCEPTED", 2)));
  ASSERT_TRUE(journal::RememberWorkshopEvent(j_, Background(), event(1, "ACCEPTED", 1)));
  WorkshopEvent sealed = *journal::RememberWorkshopEvent(j_, Background(), event(2, "SEALED", 1));
  Result<std::vector<WorkshopEvent>> pending = journal::PendingWorkshopEvents(j_, Background(), TestBinding(1).HostID,
                                                                              10);
  ASSERT_TRUE(pending) << pending.error().Message();
  // Both operations belong to the same host, so one listing returns the events of two commands.
  ASSERT_EQ(pending->size(), 3u);
  EXPECT_EQ((*pending)[0].Event.Binding.OperationID, TestID(1)) << "by operation, then sequence";
  EXPECT_EQ((*pending)[2].Event.Binding.OperationID, TestID(2));
  EXPECT_EQ((*pending)[1], sealed);
  // One above the largest page of 1024.
  EXPECT_TRUE(IsInvalid(journal::PendingWorkshopEvents(j_, Background(), TestBinding(1).HostID, 1025).error()));
  // A host without events gets an empty list, not an error.
  EXPECT_EQ(journal::PendingWorkshopEvents(j_, Background(), TestID(99), 10)->size(), 0u);

  // The sealed content of the same attempt is settled with its event.
  ASSERT_FALSE(testutil::RawExec(
      j_, "INSERT INTO workshop_contents (reference, host_id, operation_id, attempt, event_seq, body, event)"
          " VALUES ('r1', '" + TestID(1).String() + "', '" + TestID(1).String() + "', 1, 2, x'7b7d', x'01')"));
  // Only the digest is wrong. The refusal comes before any write, so the correct acknowledgement
  // below still finds the event pending.
  modwire::ReceiptACK wrong = ackOf(sealed);
  wrong.Digest = testutil::TestDigest('e');
  EXPECT_TRUE(IsConflict(journal::AcknowledgeWorkshopEvent(j_, Background(), sealed, wrong)));
  // The flag marks the content as retired, which is why preflight_done is expected to be 2 below
  // and not just acknowledged to be 1.
  ASSERT_FALSE(journal::AcknowledgeWorkshopEvent(j_, Background(), sealed, ackOf(sealed), {true}));
  auto [acked, preflight] = *j_.DB().With([](sqlite::Connection& c) {
    return c.QueryOne<std::int64_t, std::int64_t>("SELECT acknowledged, preflight_done FROM workshop_contents");
  });
  EXPECT_EQ(acked, 1);
  EXPECT_EQ(preflight, 2);
  // The first event of each operation remains; the sealed one is no longer listed.
  EXPECT_EQ(journal::PendingWorkshopEvents(j_, Background(), TestBinding(1).HostID, 10)->size(), 2u);
  // A repeated acknowledgement is accepted again.
  EXPECT_FALSE(journal::AcknowledgeWorkshopEvent(j_, Background(), sealed, ackOf(sealed)));

  // A body that no longer matches its digest stops the replay.
  ASSERT_FALSE(testutil::RawExec(j_, "UPDATE workshop_events SET digest = '" + std::string(64, 'f') +
                                        "' WHERE event_seq = 1 AND operation_id = '" + TestID(2).String() + "'"));
  // The event of operation 1 is still intact and sorts first, yet the call returns the error and
  // no partial list.
  EXPECT_TRUE(domain::HasCode(journal::PendingWorkshopEvents(j_, Background(), TestBinding(1).HostID, 10).error(),
                              domain::CodeRecoveryRequired));
}

}  // namespace
}  // namespace qb::modmanager::journal
