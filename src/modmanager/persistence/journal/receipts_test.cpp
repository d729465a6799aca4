/*
 * Checks the receipt rules, the stored form and the marks against a real journal database. The
 * first test works on bodies in memory through ValidateReceipt and encodeReceipt. The others use
 * the fixture's insert, which writes a receipt, moves the head and advances the operation in one
 * transaction, then read the result through the public functions. An operation has to be started
 * with Begin before insert, because insert looks up its row.
 */
#include "modmanager/persistence/journal/operations.h"
#include "modmanager/persistence/journal/receipts.h"

#include <gtest/gtest.h>

#include <string>

#include "modmanager/persistence/journal/internal.h"
#include "modmanager/persistence/journal/journal_test_util.h"

namespace qb::modmanager::journal {
namespace {

using namespace testutil;

// The first half breaks one rule per body and expects ErrInvalidValue for each; the second half
// pins the exact JSON, since the digest depends on every byte of it.
TEST(ReceiptBody, ChecksAndNormalForm) {
  const modwire::Binding b = TestBinding(1);
  struct Case {
    const char* name;
    ReceiptBody body;
  };
  // The reset guarantees that no set is present whatever the helper filled in; the CANCELED
  // receipt in the gate test gets one without asking.
  ReceiptBody terminal_without_set = TestReceipt(b, 2, "SUCCEEDED", 1);
  terminal_without_set.Actual.reset();
  // The reverse of the case above: SUCCEEDED must carry a set, while PREPARING must not.
  ReceiptBody progress_with_set = TestReceipt(b, 2, "PREPARING", 1);
  progress_with_set.Actual = TestSet(b.InstanceID, 1);
  ReceiptBody retained_without_set = TestReceipt(b, 2, "PREPARING", 1);
  retained_without_set.RetainedFiles = {{"a.cfg", "USER_MODIFIED"}};
  ReceiptBody finished_progress = TestReceipt(b, 2, "PREPARING", 1);
  finished_progress.FinishedAt = FromUnixMilli(1);
  // ROLLING_BACK may not carry this digest, whereas the RECOVERY_REQUIRED body near the end of
  // this test may.
  ReceiptBody journal_digest_elsewhere = TestReceipt(b, 2, "ROLLING_BACK", 1);
  journal_digest_elsewhere.RecoveryJournalSHA256 = TestDigest('e');
  // The receipt says generation 1 and its set says 2; the two must agree.
  ReceiptBody set_of_other_generation = TestReceipt(b, 2, "SUCCEEDED", 1, TestSet(b.InstanceID, 2));
  // Only the stage changes, so the refusal comes from the event and not from the receipt's other
  // members.
  ReceiptBody bad_event = TestReceipt(b, 2, "PREPARING", 1);
  bad_event.Event.Stage = "COMMITTING";
  for (const Case& c : {Case{"terminal without set", terminal_without_set}, Case{"progress with set", progress_with_set},
                        Case{"retained without set", retained_without_set},
                        Case{"finished progress", finished_progress},
                        Case{"journal digest outside recovery", journal_digest_elsewhere},
                        Case{"set of another generation", set_of_other_generation}, Case{"bad event", bad_event}}) {
    EXPECT_TRUE(Is(ValidateReceipt(c.body), domain::ErrInvalidValue)) << c.name;
  }

  // The packages are given as 202, 201 on purpose, so that finding 201 first shows that encoding
  // sorts them.
  ReceiptBody ok = TestReceipt(b, 2, "SUCCEEDED", 1, TestSet(b.InstanceID, 1, {202, 201}));
  // The time is 1 ms plus 2345 ns past the second, or 1002.345 microseconds. The encoded fraction
  // is .001002, so digits below a microsecond are dropped.
  ok.FinishedAt = FromUnixMilli(1700000000001) + std::chrono::nanoseconds(2345);
  auto enc = encodeReceipt(ok);
  ASSERT_TRUE(enc) << enc.error().Message();
  EXPECT_EQ(enc->Body.Actual->Items[0].Package.Identity.PackageRef, TestID(201));
  EXPECT_NE(enc->Bytes.find("\"finished_at\":\"2023-11-14T22:13:20.001002Z\""), std::string::npos);
  // Missing values take different forms: an empty file list is written as [], an absent recovery
  // digest is left out entirely, and an absent set is written as null.
  EXPECT_NE(enc->Bytes.find("\"retained_files\":[]"), std::string::npos);
  EXPECT_EQ(enc->Bytes.find("recovery_journal_sha256"), std::string::npos);
  // Pins the member order at the start of the body; reordering the fields would change the digest
  // of an otherwise equal receipt.
  EXPECT_TRUE(enc->Bytes.starts_with("{\"event\":{\"Binding\":{\"HostID\":"));
  EXPECT_EQ(enc->Digest, digest(enc->Bytes));
  // Fixes digest to SHA-256 in lowercase hex, independently of the receipt encoding.
  EXPECT_EQ(digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // A body with no set is still valid in this state, and here the recovery digest is allowed.
  ReceiptBody recovery = TestReceipt(b, 2, "RECOVERY_REQUIRED", 0);
  recovery.RecoveryJournalSHA256 = TestDigest('e');
  auto rec = encodeReceipt(recovery);
  ASSERT_TRUE(rec);
  EXPECT_NE(rec->Bytes.find("\"actual\":null"), std::string::npos);
  EXPECT_NE(rec->Bytes.find("\"recovery_journal_sha256\":\"" + std::string(64, 'e') + "\""), std::string::npos);
}

// Receipts are written here straight into the table; the recorder's own
// tests drive them through Record.
class ReceiptsTest : public JournalTest {
 protected:
  // Does by hand what a new receipt needs, all in one transaction. With advance set to false the
  // operation row stays behind, so the receipt does not become the operation's last one.
  Receipt insert(const ReceiptBody& body, bool advance = true) {
    auto enc = encodeReceipt(body);
    EXPECT_TRUE(enc) << enc.error().Message();
    if (!enc) return {};
    const modwire::Binding& b = body.Event.Binding;
    Error err = j_.DB().Transact(Background(), [&](sqlite::Tx& tx) -> Error {
      // Must be read before the UPDATE below, because saveActual compares the head with the
      // generation the operation had until now.
      auto before = getOperation(tx.Conn(), b.OperationID);
      if (!before) return before.error();
      // The two marks are left to the column defaults, matching the false, false in the returned
      // receipt.
      QB_CHECK(tx.Exec("INSERT INTO pending_receipts (operation_id, event_seq, attempt, digest, body)"
                       " VALUES (?, ?, ?, ?, ?)",
                       b.OperationID.String(), body.Event.EventSeq, b.Attempt, enc->Digest,
                       encoding::AsBytes(enc->Bytes)));
      // Passes the encoded body rather than the argument, so that sets listed in another order
      // serialise alike.
      QB_CHECK(saveActual(tx, *before, enc->Body));
      if (!advance) return {};
      // confirmReceipt compares the operation's event_seq with the receipt's before it releases
      // the gate, so this update decides which receipt counts as the last.
      return tx.Exec("UPDATE operation SET state = ?, event_seq = ?, generation = ? WHERE operation_id = ?",
                     body.Event.Status.State.String(), body.Event.EventSeq, body.Event.Generation,
                     b.OperationID.String());
    });
    EXPECT_FALSE(err) << err.Message();
    return Receipt{enc->Body, enc->Digest, false, false};
  }
};

TEST_F(ReceiptsTest, ReadBackPendingAndWireBody) {
  const modwire::Binding b = TestBinding(1);
  ASSERT_TRUE(journal::Begin(j_, Background(), b, TestDigest('a'), 0));
  Receipt r1 = insert(TestReceipt(b, 1, "PREPARING", 0));
  // Sequence 2 is left out, which gives the lookups below a gap to miss.
  Receipt r3 = insert(TestReceipt(b, 3, "VALIDATING", 0));
  auto got = journal::GetReceipt(j_, Background(), b.OperationID, 3);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, r3);
  auto wire_body = got->WireBody();
  ASSERT_TRUE(wire_body);
  EXPECT_EQ(digest(*wire_body), r3.Digest.String());
  // The copy keeps its digest while its stage changes, and WireBody refuses to hand out a body
  // that no longer matches.
  Receipt forged = *got;
  forged.Body.Event.Stage = "VALIDATING2";
  EXPECT_TRUE(Is(forged.WireBody().error(), domain::ErrInvalidValue));

  EXPECT_EQ(*journal::PendingSequences(j_, Background(), b.OperationID, 0, 10), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(*journal::PendingSequences(j_, Background(), b.OperationID, 1, 10), (std::vector<std::uint64_t>{3}));
  EXPECT_FALSE(journal::Acknowledge(j_, Background(), b, 1, r1.Digest));
  EXPECT_FALSE(journal::Acknowledge(j_, Background(), b, 1, r1.Digest));
  // With a limit of 1 the answer is 3, not an empty list, so acknowledged receipts are filtered
  // out before the limit applies.
  EXPECT_EQ(*journal::PendingSequences(j_, Background(), b.OperationID, 0, 1), (std::vector<std::uint64_t>{3}));
  // The values just outside the accepted range of 1 to 1000.
  for (std::uint64_t bad : {0, 1001}) {
    EXPECT_TRUE(Is(journal::PendingSequences(j_, Background(), b.OperationID, 0,
                                             bad).error(), domain::ErrInvalidValue));
  }
  // A sequence that was never written is not found, while 0 is refused before the database is
  // asked.
  EXPECT_TRUE(Is(journal::GetReceipt(j_, Background(), b.OperationID, 2).error(), sqlite::ErrNoRows));
  EXPECT_TRUE(Is(journal::GetReceipt(j_, Background(), b.OperationID, 0).error(), domain::ErrInvalidValue));

  // A progress receipt is acknowledged but never confirmed; another digest
  // or binding is a conflict.
  EXPECT_TRUE(IsConflict(journal::ConfirmCompletion(j_, Background(), b, 3, r3.Digest)));
  EXPECT_TRUE(IsConflict(journal::Acknowledge(j_, Background(), b, 3, TestDigest('f'))));
  modwire::Binding other = b;
  other.CommandSequence++;
  EXPECT_TRUE(IsConflict(journal::Acknowledge(j_, Background(), other, 3, r3.Digest)));

  // A body edited on disk no longer matches its digest.
  ASSERT_FALSE(RawExec(j_, "UPDATE pending_receipts SET body = CAST(replace(CAST(body AS TEXT), 'VALIDATING',"
                           " 'PREPARING') AS BLOB) WHERE event_seq = 3"));
  auto torn = journal::GetReceipt(j_, Background(), b.OperationID, 3);
  ASSERT_FALSE(torn);
  EXPECT_EQ(torn.error().Message(), "模组 journal 回执摘要不匹配");
  // Acknowledging reads the receipt through the same check, so even the right digest cannot mark a
  // damaged body.
  EXPECT_EQ(journal::Acknowledge(j_, Background(), b, 3, r3.Digest).Message(), "模组 journal 回执摘要不匹配");
}

// Runs both orders of the two marks, since neither has to come first.
TEST_F(ReceiptsTest, BothMarksOnTheTerminalReceiptReleaseTheGate) {
  for (bool ack_first : {true, false}) {
    const int op = ack_first ? 1 : 2;
    // The arguments are 1, 101 and then 2, 102, so the gate and head left by one pass do not
    // affect the other.
    const modwire::Binding b = TestBinding(op, 100 + op);
    ASSERT_TRUE(journal::Begin(j_, Background(), b, TestDigest('a'), 0));
    Receipt done = insert(TestReceipt(b, 2, "CANCELED", 0));
    auto first = ack_first ? &journal::Acknowledge : &journal::ConfirmCompletion;
    auto second = ack_first ? &journal::ConfirmCompletion : &journal::Acknowledge;
    EXPECT_FALSE(first(j_, Background(), b, 2, done.Digest));
    // One mark is not enough: the gate still belongs to the operation.
    EXPECT_EQ(*j_.GateOwner(Background(), b.InstanceID), b.OperationID);
    EXPECT_FALSE(second(j_, Background(), b, 2, done.Digest));
    EXPECT_TRUE(j_.GateOwner(Background(), b.InstanceID)->empty());
    // Repeating a mark after the release matches the receipt but finds no gate to delete, and must
    // still succeed.
    EXPECT_FALSE(first(j_, Background(), b, 2, done.Digest));
    auto got = journal::GetReceipt(j_, Background(), b.OperationID, 2);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->Acknowledged && got->CompletionConfirmed);
    // The first terminal receipt created the head.
    auto set = journal::Actual(j_, Background(), b.InstanceID);
    ASSERT_TRUE(set) << set.error().Message();
    EXPECT_EQ(*set, *done.Body.Actual);
  }
}

// Follows one instance through generation 0 to 1, a repeat at 1, a conflict at 1 and a move to 2.
TEST_F(ReceiptsTest, HeadMovesOnlyWithAHigherGeneration) {
  EXPECT_TRUE(Is(journal::Actual(j_, Background(), TestID(100)).error(), sqlite::ErrNoRows));
  const modwire::Binding b1 = TestBinding(1);
  ASSERT_TRUE(journal::Begin(j_, Background(), b1, TestDigest('a'), 0));
  insert(TestReceipt(b1, 1, "SUCCEEDED", 1, TestSet(b1.InstanceID, 1, {201, 202})));
  // The receipt was never marked, so the gate is still standing; it is removed directly before the
  // next operation begins.
  ASSERT_FALSE(RawExec(j_, "DELETE FROM recovery_gate"));
  // Flattens the owned files into one path=owners string, so a single comparison covers paths and
  // owners.
  auto owned = [&] {
    return *j_.DB().With([](sqlite::Connection& c) {
      return c.QueryOne<std::string>("SELECT group_concat(relative_path || '=' || CAST(owners AS TEXT), ';')"
                                     " FROM owned_files");
    });
  };
  EXPECT_EQ(owned(), "mods/201.dll=[\"" + TestID(201).String() + "\"];mods/202.dll=[\"" + TestID(202).String() +
                         "\"]");

  // A failed outcome repeating the head's set leaves the head in place.
  const modwire::Binding b2 = TestBinding(2);
  ASSERT_TRUE(journal::Begin(j_, Background(), b2, TestDigest('a'), 1));
  // The same packages in reverse order; after encoding they equal the head's set, so this is a
  // repeat and not a conflict.
  insert(TestReceipt(b2, 1, "CANCELED", 1, TestSet(b1.InstanceID, 1, {202, 201})));
  auto head = j_.DB().With([](sqlite::Connection& c) {
    return c.QueryOne<std::string>("SELECT operation_id FROM actual_heads");
  });
  EXPECT_EQ(*head, b1.OperationID.String());
  // One reporting another set at the same generation conflicts.
  Error err = j_.DB().Transact(Background(), [&](sqlite::Tx& tx) -> Error {
    // Calls saveActual directly because insert expects success. With before at 1 the head check
    // passes, and the conflict comes from comparing {201} with {201, 202}.
    Operation before = QB_TRY(getOperation(tx.Conn(), b2.OperationID));
    before.Generation = 1;
    auto enc = QB_TRY(encodeReceipt(TestReceipt(b2, 2, "CANCELED", 1, TestSet(b1.InstanceID, 1, {201}))));
    return saveActual(tx, before, enc.Body);
  });
  EXPECT_TRUE(IsConflict(err));
  // A success one generation up moves it and rewrites the owned files.
  ASSERT_FALSE(RawExec(j_, "DELETE FROM recovery_gate"));
  const modwire::Binding b3 = TestBinding(3);
  ASSERT_TRUE(journal::Begin(j_, Background(), b3, TestDigest('a'), 1));
  insert(TestReceipt(b3, 1, "SUCCEEDED", 2, TestSet(b1.InstanceID, 2, {203})));
  EXPECT_EQ(journal::Actual(j_, Background(), b1.InstanceID)->Generation, *domain::NewDecimal(2));
  // The rows for 201 and 202 are gone, which shows that the files are replaced and not merged.
  EXPECT_EQ(owned(), "mods/203.dll=[\"" + TestID(203).String() + "\"]");
}

}  // namespace
}  // namespace qb::modmanager::journal
