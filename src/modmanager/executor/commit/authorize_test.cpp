/*
 * Checks that Executor::authorize accepts a signed plan only while the caller's grant still equals
 * the one the plan was issued on, and that the collaborators it needs are present. The fixture
 * signs a plan, mirrors its grant into a fake access lookup and keeps the trust floor in a real
 * journal. One test follows the success path into readPlan and back to the stored floor. The other
 * changes one thing at a time and expects a specific error for each, so the fixture has to be
 * rebuilt between cases.
 */
#include <gtest/gtest.h>

#include "base/encoding/hex.h"
#include "modmanager/executor/commit/commit.h"
#include "modmanager/executor/commit/commit_test_plans.h"
#include "modmanager/executor/commit/commit_test_signed.h"
#include "modmanager/persistence/journal/commit_store.h"
#include "modmanager/persistence/journal/snapshot.h"
#include "modmanager/persistence/journal/journal_test_util.h"
#include "modmanager/signing/signing_test_util.h"

namespace qb::modmanager::commit {
namespace {

namespace st = signing::testutil;
using testutil::fakeAccess;
using testutil::PlanFixture;
using testutil::RefN;

// A signed plan whose document is a fresh PlanFixture document, applied by
// a command bound to the signed scope, checked by a journal of its own.
struct SignedPlan : journal::testutil::JournalTest {
  PlanFixture fixture;
  signing::PlanAuthorization auth = st::authorization();
  fakeAccess access;
  // The clock is a fixed instant, so the key's validity window is judged the same on whatever day
  // the test runs.
  signing::Verifier verifier =
      signing::NewVerifier(st::TrustFor(st::Key(), st::At("2026-01-01T00:00:00Z"), st::At("2027-01-01T00:00:00Z"), 1, 4),
                           [] { return st::kPlanNow; });
  journal::CommitStore store{j_};
  Executor exec{.Journal = store};

  // Also called by hand from the table test, so it resets everything a case may change: the plan,
  // the grant, the lookup error and the executor's pointers and callbacks.
  void SetUp() override {
    JournalTest::SetUp();
    fixture = PlanFixture();
    auth = st::authorization();
    access.fail = Error();
    // The grant the plan was issued on: generation 9, instance revision 4.
    fixture.doc.Command.Generation = st::Dec(9);
    fixture.doc.Command.InstanceRevision = st::Dec(4);
    fixture.payload().ExpectedGeneration = 9;
    // Signing comes after the edits above; a document changed later would no longer match its
    // signature.
    SignPlan(fixture, auth);

    // Copied from the authorization, so that the comparison with the issued grant in authorize
    // succeeds until a test changes one side.
    access.grant = ports::AccessGrant{auth.Plan.Grant.Context, auth.Plan.Grant.AuthorizationRevision};
    exec.Access = &access;
    exec.Verifier = &verifier;
    // Both callbacks use the same journal and the same scope name, so a revision stored by
    // RememberTrust is the floor the next TrustFloor call reads.
    exec.TrustFloor = [this](const Context& ctx) { return journal::TrustFloor(j_, ctx, "TEST"); };
    exec.RememberTrust = [this](const Context& ctx, const signing::Evidence& e) {
      return journal::RememberTrust(j_, ctx, "TEST", e);
    };
  }
};

TEST_F(SignedPlan, AuthorisesAndReadsTheFrozenPlan) {
  Result<signing::PlanAuthorization> a = exec.authorize(Background(), fixture.req);
  ASSERT_TRUE(a) << a.error().Message();
  // The plan goes on exactly as authorize returned it, which shows that the verified record is
  // enough to build the frozen set.
  Result<frozenSet> set = readPlan(a->Plan, fixture.req, nullptr);
  ASSERT_TRUE(set) << set.error().Message();
  EXPECT_EQ(set->rules.at(RefN(1).String()).at(0).prefix, (ManagedPath{ports::RootInstall, "mods/pkg-1"}));
  // The verified key's trust revision became the scope's floor.
  EXPECT_EQ(*journal::TrustFloor(j_, Background(), "TEST"), st::Dec(4));
}

TEST_F(SignedPlan, RefusesChangedRightsAndMissingCollaborators) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing and reach the fixture
    // through their argument.
    void (*change)(SignedPlan&) = nullptr;
    domain::ErrorCode want;
  } cases[] = {
      {"grant revision moved", [](SignedPlan& t) { t.access.grant.AuthorizationRevision = st::Dec(4); }, "MOD_PLAN_STALE"},
      {"game running", [](SignedPlan& t) { t.access.grant.Context.ProcessState = "RUNNING"; },
       "MOD_INSTANCE_NOT_STOPPED"},
      {"lookup fails", [](SignedPlan& t) { t.access.fail = domain::CodeNotFound.AsError(); }, "MOD_NOT_FOUND"},
      {"no verifier", [](SignedPlan& t) { t.exec.Verifier = nullptr; }, "MOD_CAPABILITY_UNAVAILABLE"},
      {"no trust watermark", [](SignedPlan& t) { t.exec.RememberTrust = nullptr; }, "MOD_CAPABILITY_UNAVAILABLE"},
  };
  for (const Case& c : cases) {
    // Undoes the previous case; without it a verifier set to null would make the following cases
    // fail for the wrong reason.
    SetUp();
    c.change(*this);
    Result<signing::PlanAuthorization> a = exec.authorize(Background(), fixture.req);
    ASSERT_FALSE(a) << c.name;
    // The code also pins the order of checks: a running game alters the grant's context too, yet
    // RequireMutation answers before the comparison that would report a stale plan.
    EXPECT_EQ(domain::CodeOf(a.error()), c.want) << c.name << ": " << a.error().Message();
  }

  // A tampered signature is the verifier's refusal, unchanged.
  SetUp();
  // Flipping the lowest bit changes the byte whatever its value, and the rest of the request stays
  // as signed.
  fixture.payload().SignedPlan.Signature[0] ^= 1;
  Result<signing::PlanAuthorization> forged = exec.authorize(Background(), fixture.req);
  ASSERT_FALSE(forged);
  EXPECT_TRUE(Is(forged.error(), signing::ErrUntrusted)) << "[" << forged.error().Message() << "] " << domain::CodeOf(forged.error()).Text();
}

}  // namespace
}  // namespace qb::modmanager::commit
