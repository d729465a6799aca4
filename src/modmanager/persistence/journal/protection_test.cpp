// Local protection's states and the purge of a deleted instance.
#include <gtest/gtest.h>

#include "modmanager/domain/errors.h"
#include "modmanager/persistence/journal/protection.h"
#include "modmanager/persistence/journal/journal_test_util.h"

namespace qb::modmanager::journal {
namespace {

using namespace testutil;

// Exercises the protection calls against the journal j_ that the base fixture supplies, checking
// both the returned values and the rows left behind. The state tests walk one instance through
// pending, complete and rebound, with the conflicts expected at each stage. Rows the calls
// themselves do not create, such as a legacy protection or the contents of other tables, are put
// in with RawExec. The purge and host-wide tests fill the tables through rowsOf, which gives each
// number its own instance, operation and application.
class LocalProtection : public testutil::JournalTest {
 protected:
  const domain::ID inst = TestID(100), host = TestID(1);
  // The legacy test writes this revision as a literal 3 in its SQL, so the two must change
  // together.
  const domain::Decimal rev = *domain::NewDecimal(3);
  // Two valid digests that differ, so a mismatch is down to the roots and not to malformed input.
  const domain::Digest roots = TestDigest('a'), other = TestDigest('b');
  const Context ctx = Background();

  // Fixes the instance and host, leaving revision and roots to vary. The legacy flag is off by
  // default, so a true answer then needs a stored digest.
  Result<bool> complete(const domain::Decimal& r, const domain::Digest& d, bool legacy = false) {
    return journal::LocalProtectionComplete(j_, ctx, inst, host, r, d, legacy);
  }
};

TEST_F(LocalProtection, BeginCompleteAndAskAgain) {
  // No row exists yet, and both questions answer a plain false instead of an error.
  EXPECT_FALSE(*complete(rev, roots));
  EXPECT_FALSE(*journal::LocalProtectionRequired(j_, ctx, inst));
  // An Error is true when it holds a failure, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(journal::BeginLocalProtection(j_, ctx, inst, host, rev, roots));
  ASSERT_FALSE(journal::BeginLocalProtection(j_, ctx, inst, host, rev, roots));  // a repeat while pending
  // The pending row keeps its first digest: another root set cannot take it over, and the
  // completion with the original roots below still works.
  EXPECT_TRUE(IsConflict(journal::BeginLocalProtection(j_, ctx, inst, host, rev, other)));
  EXPECT_FALSE(*complete(rev, roots));
  Result<bool> required = journal::LocalProtectionRequired(j_, ctx, inst);
  EXPECT_TRUE(domain::HasCode(required.error(), domain::CodeRecoveryRequired));
  // The row exists but is pending, so the query for its digest finds nothing.
  EXPECT_TRUE(Is(journal::LocalProtectionRoots(j_, ctx, inst).error(), sqlite::ErrNoRows));

  ASSERT_FALSE(journal::CompleteLocalProtection(j_, ctx, inst, host, rev, roots));
  EXPECT_TRUE(*complete(rev, roots));
  EXPECT_TRUE(*journal::LocalProtectionRequired(j_, ctx, inst));
  EXPECT_EQ(*journal::LocalProtectionRoots(j_, ctx, inst), roots);
  // The first completion cleared pending, so no row matches any more.
  EXPECT_TRUE(IsConflict(journal::CompleteLocalProtection(j_, ctx, inst, host, rev, roots)));
  EXPECT_TRUE(IsConflict(journal::BeginLocalProtection(j_, ctx, inst, host, rev, roots)));  // after completion

  // Another ownership revision or root set than the stored one is stale.
  EXPECT_TRUE(domain::HasCode(complete(*domain::NewDecimal(4), roots).error(), domain::CodePlanStale));
  // Host and revision agree here, so the digest alone makes the answer stale.
  EXPECT_TRUE(domain::HasCode(complete(rev, other).error(), domain::CodePlanStale));
}

TEST_F(LocalProtection, RefusesInvalidInputBeforeAnyStatement) {
  // Zero is a well-formed Decimal, so this reaches the explicit test for revision 0.
  EXPECT_TRUE(Is(journal::BeginLocalProtection(j_, ctx, inst, host, *domain::NewDecimal(0),
                                               roots), domain::ErrInvalidValue));
  EXPECT_TRUE(Is(journal::BeginLocalProtection(j_, ctx, inst, host, domain::Decimal(),
                                               roots), domain::ErrInvalidValue));
  EXPECT_TRUE(Is(journal::BeginLocalProtection(j_, ctx, "not-an-id", host, rev, roots), domain::ErrInvalidValue));
  EXPECT_TRUE(Is(journal::BeginLocalProtection(j_, ctx, inst, host, rev,
                                               domain::Digest("ab")), domain::ErrInvalidValue));
  // The exception among these calls: a malformed ID gives a value, not an error. The ASSERT_TRUE
  // has to come before the dereference.
  Result<bool> required = journal::LocalProtectionRequired(j_, ctx, "not-an-id");
  ASSERT_TRUE(required);
  EXPECT_FALSE(*required);
  // Both digests are valid; the call is refused because they are equal.
  EXPECT_TRUE(Is(journal::RebindLocalProtection(j_, ctx, inst, roots, roots), domain::ErrInvalidValue));
}

TEST_F(LocalProtection, ALegacyRowAnswersItsFlagAndIsUpgradedByABegin) {
  // Leaves out roots_sha256 and pending, so the digest is NULL and pending takes its default,
  // which the answers below show is not the pending state.
  ASSERT_FALSE(RawExec(j_, "INSERT INTO local_protected_instances (instance_id, host_id, ownership_revision) VALUES ('" +
                               inst.String() + "', '" + host.String() + "', 3)"));
  EXPECT_FALSE(*complete(rev, roots, false));
  EXPECT_TRUE(*complete(rev, roots, true));
  EXPECT_TRUE(*journal::LocalProtectionRequired(j_, ctx, inst));
  // The refused begin from another host must leave the row untouched, since the next line still
  // upgrades it as a legacy row.
  EXPECT_TRUE(IsConflict(journal::BeginLocalProtection(j_, ctx, inst, TestID(2), rev, roots)));
  ASSERT_FALSE(journal::BeginLocalProtection(j_, ctx, inst, host, rev, roots));
  // Even with accept_legacy set the answer is now false, because pending is looked at first.
  EXPECT_FALSE(*complete(rev, roots, true));  // pending now
}

TEST_F(LocalProtection, RebindOnlyACompleteProtection) {
  ASSERT_FALSE(journal::BeginLocalProtection(j_, ctx, inst, host, rev, roots));
  // The digest matches, so the conflict comes from the row still being pending.
  EXPECT_TRUE(IsConflict(journal::RebindLocalProtection(j_, ctx, inst, roots, other)));
  ASSERT_FALSE(journal::CompleteLocalProtection(j_, ctx, inst, host, rev, roots));
  ASSERT_FALSE(journal::RebindLocalProtection(j_, ctx, inst, roots, other));
  ASSERT_FALSE(journal::RebindLocalProtection(j_, ctx, inst, roots, other));  // a repeat
  EXPECT_EQ(*journal::LocalProtectionRoots(j_, ctx, inst), other);
  // The stored digest is now other, made from 'b', and neither 'c' nor 'e' matches it.
  EXPECT_TRUE(IsConflict(journal::RebindLocalProtection(j_, ctx, inst, TestDigest('c'), TestDigest('e'))));
}

// Rows of one instance in every table that holds instance rows, parents
// first; {i} is the instance, {o} its operation, {a} its native application.
std::string rowsOf(int n) {
  // Many of these inserts name no columns, so their values depend on the column order of the
  // schema, and a new column breaks them. Parents come first because the rows refer to each other,
  // the reverse of the order in kPurge.
  std::string sql = R"sql(
INSERT INTO operation (operation_id, instance_id, host_id, attempt, plan_sha256, base_generation, generation, state)
  VALUES ('{o}', '{i}', '{h}', 1, '{d}', 0, 1, 'SUCCEEDED');
INSERT INTO operation_attempts VALUES ('{o}', 1, '{c}', 5);
INSERT INTO recovery_gate VALUES ('{i}', '{o}');
INSERT INTO steps VALUES ('{o}', 1, 'INSTALL', 'mods/a.dll', '{d}', NULL, 'APPLIED');
INSERT INTO before_images VALUES ('{o}', 1, 'before/1');
INSERT INTO pending_receipts (operation_id, event_seq, attempt, digest, body) VALUES ('{o}', 1, 1, '{d}', X'7b7d');
INSERT INTO actual_heads VALUES ('{i}', 1, '{o}', 1);
INSERT INTO owned_files VALUES ('{i}', 'INSTALL', 'mods/a.dll', '{d}', X'5b5d', 0);
INSERT INTO recovery_baselines VALUES ('{o}', X'7b7d', '{d}');
INSERT INTO recovery_claims VALUES ('{o}', 1, '{d}');
INSERT INTO cancellation_requests (operation_id, instance_id, host_id, attempt, command_id, command_sequence, command_sha256)
  VALUES ('{o}', '{i}', '{h}', 1, '{x}', 6, '{d}');
INSERT INTO local_protected_instances (instance_id, host_id, ownership_revision, roots_sha256, pending)
  VALUES ('{i}', '{h}', 1, '{d}', 1);
INSERT INTO load_observations VALUES ('{i}', 1, 'run', 1, X'7b7d');
INSERT INTO native_heads VALUES ('{i}', 0, X'7b7d', '{d}');
INSERT INTO native_applications VALUES ('{a}', '{i}', '{s}', 1, X'7b7d', '{d}');
INSERT INTO native_steps VALUES ('{a}', 1, 'game/x', NULL, 'PLANNED', X'7b7d', '{d}');
INSERT INTO native_inventory VALUES ('{a}', 1, X'7b7d', '{d}');
INSERT INTO native_event_outbox (application_id, event_seq, kind, body, digest, created_at, next_attempt_at)
  VALUES ('{a}', 1, 'STARTED', X'7b7d', '{d}', 1, 1);
INSERT INTO native_permission_plans VALUES ('{a}', X'7b7d', '{d}');
INSERT INTO native_permission_steps VALUES ('{a}', 1, X'7b7d', '{d}');
INSERT INTO native_preparations VALUES ('{o}', '{i}', 1, X'7b7d', '{d}');
INSERT INTO workshop_tickets (ticket_sha256, boot_id, operation_id, attempt, expires_at_ms, identity, state, event_seq, stage)
  VALUES ('{d}', '{h}', '{o}', 1, 1, X'7b7d', 'ISSUED', 0, 'ACCEPTED');
INSERT INTO workshop_contents (reference, host_id, operation_id, attempt, event_seq, body, event)
  VALUES ('{d}', '{h}', '{o}', 1, 1, X'7b7d', X'7b7d');
INSERT INTO workshop_events (command_id, host_id, operation_id, event_seq, body, digest)
  VALUES ('{c}', '{h}', '{o}', 1, X'7b7d', '{d}');
)sql";
  // For n = 1 the instance is TestID(101), the operation TestID(201) and the application
  // TestID(301), so rows of different n do not collide. The host is the same for every n. The
  // digest is 63 letters and one digit, 64 characters in all, so n has to stay within 0 to 9.
  const std::pair<std::string, std::string> subs[] = {
      {"{i}", TestID(100 + n).String()},  {"{o}", TestID(200 + n).String()}, {"{a}", TestID(300 + n).String()},
      {"{c}", TestID(400 + n).String()},  {"{x}", TestID(500 + n).String()}, {"{s}", TestID(600 + n).String()},
      {"{h}", TestID(1).String()},        {"{d}", std::string(63, 'd') + static_cast<char>('0' + n)}};
  for (const auto& [from, to] : subs) {
    // The search resumes at the place just replaced, so a replacement must not contain its own
    // placeholder, or the loop would not end.
    for (size_t at = sql.find(from); at != std::string::npos; at = sql.find(from, at)) sql.replace(at, from.size(), to);
  }
  return sql;
}

TEST_F(LocalProtection, PurgeRemovesEveryRowOfTheInstanceAndKeepsItsWorkshopRecords) {
  ASSERT_FALSE(RawExec(j_, rowsOf(1)));
  ASSERT_FALSE(RawExec(j_, rowsOf(2)));
  ASSERT_FALSE(journal::PurgeDeletedInstance(j_, ctx, TestID(101)));
  // The tables hold nothing of this instance now, so every DELETE matches no row.
  ASSERT_FALSE(journal::PurgeDeletedInstance(j_, ctx, TestID(101)));  // nothing left: still fine
  // The table name is joined into the text because SQL cannot bind an identifier as a parameter.
  auto count = [&](const std::string& table) {
    return *j_.DB().With([&](sqlite::Connection& c) {
      return c.QueryOne<std::int64_t>("SELECT count(*) FROM " + table);
    });
  };
  // Each table starts with two rows, one from each rowsOf call. A count of 2 means the purge
  // missed the table, and 0 means it reached into the other instance. The list matches the tables
  // in kPurge, so a table added there needs a row in rowsOf and an entry here.
  for (const char* table : {"operation", "operation_attempts", "recovery_gate", "steps", "before_images",
                            "pending_receipts", "actual_heads", "owned_files", "recovery_baselines", "recovery_claims",
                            "cancellation_requests", "local_protected_instances", "load_observations", "native_heads",
                            "native_applications", "native_steps", "native_inventory", "native_event_outbox",
                            "native_permission_plans", "native_permission_steps", "native_preparations"}) {
    EXPECT_EQ(count(table), 1) << table << " keeps only the other instance's row";
  }
  // Both rows stay, although the purged instance's operation they name is gone.
  for (const char* table : {"workshop_tickets", "workshop_contents", "workshop_events"}) {
    EXPECT_EQ(count(table), 2) << table;
  }
  EXPECT_TRUE(Is(journal::PurgeDeletedInstance(j_, ctx, "x"), domain::ErrInvalidValue));
}

// Each of the three kinds of unfinished mod work holds the whole host, and
// each kind of mod ownership pins an instance's storage root.
TEST_F(LocalProtection, HostRecoveryAndRelocationProtectionFollowTheirRows) {
  EXPECT_FALSE(*journal::HasLifecycleRecovery(j_, ctx));
  EXPECT_FALSE(*journal::HasRelocationProtection(j_, ctx, TestID(101)));
  ASSERT_FALSE(RawExec(j_, rowsOf(1)));
  EXPECT_TRUE(*journal::HasRelocationProtection(j_, ctx, TestID(101)));
  // Rows of instance 101 exist, but the question is asked per instance, so 102 stays free.
  EXPECT_FALSE(*journal::HasRelocationProtection(j_, ctx, TestID(102)));
  // The cases build on each other and must keep their order. The first clears pending and leaves
  // the gate, the second removes the gate so nothing is left, the third sets pending again, and
  // the fourth swaps pending for a blocked head.
  const struct {
    const char* clear;  // leaves only the named kind of recovery
    bool recovering;
  } cases[] = {
      {"UPDATE local_protected_instances SET pending = 0", true},  // the gate alone
      {"DELETE FROM recovery_gate", false},
      {"UPDATE local_protected_instances SET pending = 1", true},
      {"UPDATE local_protected_instances SET pending = 0; UPDATE native_heads SET blocked = 1", true},
  };
  for (const auto& c : cases) {
    // The last case holds two statements in one string, so both have to take effect before the
    // question is asked.
    ASSERT_FALSE(RawExec(j_, c.clear));
    EXPECT_EQ(*journal::HasLifecycleRecovery(j_, ctx), c.recovering) << c.clear;
  }
  // Owned files, a protection and a native head each pin the root alone.
  ASSERT_FALSE(RawExec(j_, "DELETE FROM local_protected_instances"));
  EXPECT_TRUE(*journal::HasRelocationProtection(j_, ctx, TestID(101)));  // owned files and the head
  ASSERT_FALSE(RawExec(j_, "DELETE FROM owned_files"));
  // With the protection and the owned files deleted, the native head is the only one of the three
  // left for instance 101.
  EXPECT_TRUE(*journal::HasRelocationProtection(j_, ctx, TestID(101)));  // the head
  // A native head with nothing else.
  ASSERT_FALSE(RawExec(j_, "INSERT INTO native_heads VALUES ('" + TestID(103).String() + "', 0, X'7b7d', '" +
                               std::string(64, 'e') + "')"));
  // Instance 103 never had an operation or a file, so its head alone gives the answer, and 104
  // below shows the answer without one.
  EXPECT_TRUE(*journal::HasRelocationProtection(j_, ctx, TestID(103)));
  EXPECT_FALSE(*journal::HasRelocationProtection(j_, ctx, TestID(104)));
  EXPECT_TRUE(Is(journal::HasRelocationProtection(j_, ctx, "x").error(), domain::ErrInvalidValue));
}

}  // namespace
}  // namespace qb::modmanager::journal
