// Native events and recovery claims: a whole applied run, the sequence and
// status rules, the step conditions, and a failed run claimed for recovery
// and restored to its baseline.
#include <gtest/gtest.h>

#include "modmanager/domain/errors.h"
#include "modmanager/persistence/journal/native_events.h"
#include "modmanager/persistence/journal/native_heads.h"
#include "modmanager/persistence/journal/native_permissions.h"
#include "modmanager/persistence/journal/native_run_test_util.h"
#include "modmanager/persistence/journal/native_steps.h"

namespace qb::modmanager::journal {
namespace {

using namespace testutil;

class NativeEvents : public testutil::NativeRunTest {};

TEST_F(NativeEvents, AnAppliedRunAdvancesTheApplicationAndTheHead) {
  runToApplied();
  ASSERT_FALSE(HasFatalFailure());
  journal::NativeHead head = *journal::GetNativeHead(j_, ctx, inst);
  EXPECT_EQ(head.State, "APPLIED");
  EXPECT_FALSE(head.Stopped);
  EXPECT_EQ(blocked(), 1);
  EXPECT_EQ(head.AppliedGeneration, 1u);
  EXPECT_EQ(head.AppliedSetSHA256, head.SetSHA256);
  EXPECT_EQ(head.LastAppliedApplicationID, b.ApplicationID);
  const domain::Digest inventory = *NativeInventoryDigest(NativeInventory{std::vector{placed()}});
  EXPECT_EQ(head.InventorySHA256, inventory);

  revokeAll();
  hostcontrol::NativeApplicationEvent stop = event("STOP_OBSERVED", 4);
  stop.InventorySHA256 = inventory;
  stop = sealed(stop);
  auto entry = record(stop, std::nullopt, 40);
  ASSERT_TRUE(entry) << entry.error().Message();
  EXPECT_EQ(entry->AckSeq, 0u);
  EXPECT_EQ(entry->Attempts, 0u);
  EXPECT_EQ(entry->CreatedAt, created + std::chrono::milliseconds(40));
  EXPECT_EQ(entry->NextAttemptAt, entry->CreatedAt);

  const journal::NativeApplication app = *journal::GetNativeApplication(j_, ctx, b);
  EXPECT_EQ(app.EventSeq, 4u);
  EXPECT_TRUE(app.Stopped);
  EXPECT_EQ(app.Status.RunGeneration, *domain::NewDecimal(1));
  EXPECT_EQ(app.Revision, app.Baseline.Revision + 1 + 4);
  head = *journal::GetNativeHead(j_, ctx, inst);
  EXPECT_TRUE(head.Stopped);
  EXPECT_EQ(head.State, "APPLIED");
  EXPECT_EQ(head.Revision, app.Revision);
  EXPECT_EQ(blocked(), 0);

  // The stored rows as the sqlite3 tool reads them: the outbox in
  // microseconds, the application's run generation in its column, the
  // inventory under the verified apply's sequence.
  const std::int64_t us = (1765000000123 + 40) * 1000;
  EXPECT_EQ(sqlite3("SELECT kind, ack_seq, attempt_count, created_at, next_attempt_at FROM native_event_outbox"
                    " WHERE event_seq = 4"),
            "STOP_OBSERVED|0|0|" + std::to_string(us) + "|" + std::to_string(us));
  EXPECT_EQ(sqlite3("SELECT group_concat(kind, ',') FROM (SELECT kind FROM native_event_outbox ORDER BY event_seq)"),
            "START_INTENT,PROCESS_BOUND,APPLY_VERIFIED,STOP_OBSERVED");
  EXPECT_EQ(sqlite3("SELECT run_generation FROM native_applications"), "1");
  EXPECT_EQ(sqlite3("SELECT event_seq FROM native_inventory"), "3");
  EXPECT_EQ(storedSHA256("native_event_outbox", "event_seq = 4"),
            sqlite3("SELECT digest FROM native_event_outbox WHERE event_seq = 4"));
  EXPECT_EQ(sqlite3("SELECT json_extract(body, '$.event_sha256') FROM native_event_outbox WHERE event_seq = 4"),
            stop.EventSHA256.String());

  // The same event again is the stored entry; anything after the stop is
  // refused, and the head can be prepared again once the events are
  // acknowledged.
  auto again = record(stop, std::nullopt, 99);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->CreatedAt, entry->CreatedAt);
  EXPECT_TRUE(IsConflict(record(sealed(event("RECOVERY_NEEDED", 5))).error()));
  EXPECT_TRUE(IsConflict(journal::PrepareNative(j_, ctx, inst, host, account, head.Revision,
                                                testutil::TestSet(inst, 2, {201}),
                                                TestDigest('a'))));
}

TEST_F(NativeEvents, SequenceStatusAndContinuityAreEnforced) {
  // The first event must be START_INTENT, and only the first.
  EXPECT_TRUE(IsConflict(record(sealed(event("RECOVERY_NEEDED", 1))).error()));
  ASSERT_TRUE(record(sealed(event("START_INTENT", 1))));
  hostcontrol::NativeApplicationEvent other = event("START_INTENT", 1);
  other.ObservedAt = "2026-01-02T03:04:06Z";
  EXPECT_TRUE(IsConflict(record(sealed(other)).error())) << "another event at a used sequence";

  // No step is frozen yet: a bound process is refused.
  EXPECT_TRUE(IsConflict(record(sealed(event("PROCESS_BOUND", 2))).error()));
  ASSERT_FALSE(journal::FreezeNativePermissions(j_, ctx, b, plan()));
  ASSERT_FALSE(journal::FreezeNativeSteps(j_, ctx, b, {step()}, TestDigest('7')));

  struct Case {
    const char* name;
    void (*edit)(hostcontrol::NativeApplicationEvent&) = nullptr;
    bool invalid = false;
  };
  const std::vector<Case> cases = {
      {"a gap in the sequence", [](auto& e) { e.EventSeq = *domain::NewDecimal(3); }},
      {"a second START_INTENT", [](auto& e) {
         e.Kind = "START_INTENT";
         e.RunGeneration.reset();
         e.SnapshotSHA256.reset();
         e.JournalSHA256.reset();
       }, true},
      {"another recovery revision", [](auto& e) { e.RecoveryRevision = *domain::NewDecimal(2); }},
      {"another snapshot digest", [](auto& e) { e.SnapshotSHA256 = TestDigest('9'); }},
      {"no journal digest", [](auto& e) { e.JournalSHA256.reset(); }},
      {"a move the status rule refuses", [](auto& e) {
         e.Kind = "STOP_OBSERVED";
         e.State = "APPLIED";
       }},
      {"another application's binding", [](auto& e) { e.Binding.CredentialEpoch = *domain::NewDecimal(2); }},
      {"a wrong digest", [](auto& e) { e.EventSHA256 = TestDigest('0'); }, true},
  };
  for (const Case& c : cases) {
    hostcontrol::NativeApplicationEvent e = event("PROCESS_BOUND", 2);
    c.edit(e);
    if (e.EventSHA256.empty()) e = sealed(e);
    const Error err = record(e).error();
    EXPECT_TRUE(c.invalid ? IsInvalid(err) : IsConflict(err)) << c.name << ": " << err.Message();
  }

  // The permission steps are not granted and the file step is PLANNED.
  EXPECT_TRUE(IsConflict(record(sealed(event("PROCESS_BOUND", 2))).error()));
  grantAll();
  EXPECT_TRUE(IsConflict(record(sealed(event("PROCESS_BOUND", 2))).error())) << "file step still PLANNED";
  ASSERT_TRUE(*journal::BeginNativeStep(j_, ctx, b, 1));
  ASSERT_TRUE(record(sealed(event("PROCESS_BOUND", 2))));
  // The step is only INTENT: no verified apply yet.
  hostcontrol::NativeApplicationEvent verified = event("APPLY_VERIFIED", 3);
  verified.Packages = verifiedPackages();
  const NativeInventory inv{std::vector{placed()}};
  EXPECT_TRUE(IsConflict(record(reporting(verified, inv), inv).error()));
  // Nothing of the refused events was stored.
  EXPECT_EQ(sqlite3("SELECT count(*) FROM native_event_outbox"), "2");
  EXPECT_EQ(sqlite3("SELECT count(*) FROM native_inventory"), "0");
}

TEST_F(NativeEvents, ARunGenerationNamesOneApplicationOfTheInstance) {
  // An earlier application of the instance already holds run generation 1.
  ASSERT_TRUE(record(sealed(event("START_INTENT", 1))));
  ASSERT_TRUE(record(sealed(event("ABORT_UNCHANGED", 2))));
  ASSERT_FALSE(RawExec(j_, "UPDATE native_applications SET run_generation = 1"));
  const NativeBegin second = beginOf(*journal::GetNativeHead(j_, ctx, inst), 301, 401);
  ASSERT_TRUE(*journal::BeginNative(j_, ctx, second, created));
  b = second.Binding;
  startAndFreeze();
  grantAll();
  ASSERT_TRUE(*journal::BeginNativeStep(j_, ctx, b, 1));
  EXPECT_TRUE(IsConflict(record(sealed(event("PROCESS_BOUND", 2))).error()));
}

TEST_F(NativeEvents, AFailedRunIsClaimedAndRestoredToItsBaseline) {
  startAndFreeze();
  grantAll();
  ASSERT_TRUE(*journal::BeginNativeStep(j_, ctx, b, 1));
  const journal::NativeApplication frozen = *journal::GetNativeApplication(j_, ctx, b);
  const domain::Digest command = TestDigest('c');
  // Only an application waiting for recovery can be claimed.
  EXPECT_TRUE(IsConflict(
      journal::ClaimNativeRecovery(j_, ctx, b, 5, command, *frozen.SnapshotSHA256, *frozen.JournalSHA256)));
  ASSERT_TRUE(record(sealed(event("RECOVERY_NEEDED", 2))));
  EXPECT_TRUE(IsInvalid(journal::ClaimNativeRecovery(j_, ctx, b, 0, command, *frozen.SnapshotSHA256,
                                                     *frozen.JournalSHA256)));
  EXPECT_TRUE(IsConflict(journal::ClaimNativeRecovery(j_, ctx, b, 5, command, TestDigest('9'), *frozen.JournalSHA256)));
  ASSERT_FALSE(journal::ClaimNativeRecovery(j_, ctx, b, 5, command, *frozen.SnapshotSHA256, *frozen.JournalSHA256));
  const std::string body = sqlite3("SELECT digest FROM native_applications");
  EXPECT_FALSE(journal::ClaimNativeRecovery(j_, ctx, b, 5, command, *frozen.SnapshotSHA256, *frozen.JournalSHA256));
  EXPECT_EQ(sqlite3("SELECT digest FROM native_applications"), body) << "a repeated claim writes nothing";
  EXPECT_TRUE(IsConflict(
      journal::ClaimNativeRecovery(j_, ctx, b, 5, TestDigest('d'), *frozen.SnapshotSHA256, *frozen.JournalSHA256)));
  EXPECT_TRUE(IsConflict(
      journal::ClaimNativeRecovery(j_, ctx, b, 4, TestDigest('d'), *frozen.SnapshotSHA256, *frozen.JournalSHA256)));
  const journal::NativeApplication claimed = *journal::GetNativeApplication(j_, ctx, b);
  EXPECT_EQ(claimed.RecoveryRevision, 5u);
  EXPECT_EQ(claimed.RecoveryCommandSHA256, command);
  EXPECT_EQ(claimed.Revision, frozen.Revision + 1) << "a claim leaves the revision";

  // The restore needs every permission step restored and the file step
  // no longer applied; events now carry revision 5.
  const NativeInventory none{std::vector<NativeOutput>{}};
  hostcontrol::NativeApplicationEvent restored = event("RESTORE_COMPLETED", 3);
  EXPECT_EQ(restored.RecoveryRevision.String(), "5");
  EXPECT_TRUE(IsConflict(record(reporting(restored, none), none).error()));
  for (std::int64_t k = 1; k <= 3; ++k) {
    const managedpaths::NativeFact before = plan().Snapshots[k - 1].Before;
    ASSERT_FALSE(journal::BeginNativeRestore(j_, ctx, b, k, before));
    ASSERT_FALSE(journal::CompleteNativeRestore(j_, ctx, b, k, before));
  }
  EXPECT_TRUE(IsConflict(record(reporting(restored, none), none).error())) << "the file step is still INTENT";
  ASSERT_FALSE(journal::MarkNativeStepRestored(j_, ctx, b, 1));
  EXPECT_TRUE(IsInvalid(record(sealed(restored), none).error())) << "no inventory digest";
  hostcontrol::NativeApplicationEvent stale = restored;
  stale.RecoveryRevision = *domain::NewDecimal(0);
  EXPECT_TRUE(IsConflict(record(reporting(stale, none), none).error()));
  auto r = record(reporting(restored, none), none);
  ASSERT_TRUE(r) << r.error().Message();

  const journal::NativeHead head = *journal::GetNativeHead(j_, ctx, inst);
  EXPECT_EQ(head.State, "FAILED_RESTORED");
  EXPECT_TRUE(head.Stopped);
  EXPECT_EQ(blocked(), 0);
  EXPECT_EQ(head.AppliedGeneration, 0u);
  EXPECT_FALSE(head.LastAppliedApplicationID);
  EXPECT_FALSE(head.InventorySHA256);
  EXPECT_EQ(sqlite3("SELECT CAST(body AS TEXT) FROM native_inventory WHERE event_seq = 3"), R"({"Files":[]})");
  EXPECT_TRUE(IsConflict(journal::BeginNativeRestore(j_, ctx, b, 1, plan().Snapshots[0].Before))) << "the run is over";
}

TEST_F(NativeEvents, AHeadPreparedAgainIsLeftAlone) {
  ASSERT_TRUE(record(sealed(event("START_INTENT", 1))));
  // Stands in for a head that moved on: another prepared generation.
  ASSERT_FALSE(j_.DB().Transact(ctx, [&](sqlite::Tx& tx) -> Error {
    journal::NativeHead head = QB_TRY(readNativeHead(tx.Conn(), inst));
    head.PreparedGeneration = 7;
    return writeNativeHead(tx, head);
  }));
  const journal::NativeHead before = *journal::GetNativeHead(j_, ctx, inst);
  ASSERT_TRUE(record(sealed(event("ABORT_UNCHANGED", 2))));
  EXPECT_EQ(*journal::GetNativeHead(j_, ctx, inst), before);
  EXPECT_EQ(journal::GetNativeApplication(j_, ctx, b)->Status.State, "FAILED_UNCHANGED");
}

}  // namespace
}  // namespace qb::modmanager::journal
