/*
 * Tests the plan's canonical form and the verification of plan and recovery authorizations.
 * Fixtures from testutil give valid records, which are encoded, signed with the openssl key and
 * passed to a Verifier with a fake trust lookup and a fixed clock. The refusal tables start from a
 * valid case and alter the record, envelope, expectation, trust or clock, then check that the
 * result is the one expected error. The fixtures' identifiers and revisions agree with one
 * another, so changing one of them is enough to break a rule.
 */
#include "modmanager/signing/plan.h"

#include <gtest/gtest.h>

#include "modmanager/signing/signing_test_util.h"
#include "modmanager/signing/verifier.h"

namespace qb::modmanager::signing {
namespace {

using namespace testutil;
using std::chrono::microseconds;
using std::chrono::seconds;

// Builds the expectation that matches the authorization. The digest is read without a check, so
// the plan must pass Canonical; the refusal cases therefore build it from the good record before
// changing anything.
PlanExpectation expectation(const PlanAuthorization& a) {
  return PlanExpectation{a.Scope, a.Plan.ID, a.Plan.Revision, a.Plan.Canonical()->second, a.Plan.Grant};
}

// The clock always answers the given time, so results don't depend on when the tests run.
Verifier verifier(std::shared_ptr<FakeTrust> trust, Time now = kPlanNow) {
  return NewVerifier(std::move(trust), [now] { return now; });
}

// The key is valid for all of 2026, which covers the fixture plan of March, and the trust revision
// is 4, the lowest that a floor of 4 accepts.
std::shared_ptr<FakeTrust> trust() {
  return TrustFor(Key(), At("2026-01-01T00:00:00Z"), At("2027-01-01T00:00:00Z"), 1, 4);
}

// Checks the encoding first, then plans that break one rule, and last a blocked retry without
// warnings, which is still a valid plan.
TEST(FrozenPlan, CanonicalFormAndChecks) {
  Result<std::pair<std::string, domain::Digest>> c = plan().Canonical();
  ASSERT_TRUE(c.has_value());
  // The document is in its canonical form inside the plan, and the digest
  // is the SHA-256 of exactly those bytes.
  EXPECT_NE(c->first.find(R"("document":{"steps":[{"path":"a\u003cb"}]})"), std::string::npos);
  EXPECT_EQ(c->second, digest(c->first));

  struct Case {
    const char* name;
    // A plain function pointer is enough because these changes capture nothing.
    void (*change)(FrozenPlan&) = nullptr;
  };
  const Case refused[] = {
      {"expiry a microsecond early", [](FrozenPlan& p) { p.ExpiresAt -= microseconds(1); }},
      {"expiry a microsecond late", [](FrozenPlan& p) { p.ExpiresAt += microseconds(1); }},
      {"warnings descending", [](FrozenPlan& p) { p.WarningIDs = {Id(21), Id(20)}; }},
      {"warning twice", [](FrozenPlan& p) { p.WarningIDs = {Id(20), Id(20)}; }},
      {"1001 warnings", [](FrozenPlan& p) {
         // Identifiers 1000 to 2000 are written as 03e8 to 07d0, equal in width and so ascending
         // as strings. The order rule holds and the count of 1,001 is what refuses the plan.
         p.WarningIDs.clear();
         for (int i = 0; i < 1001; ++i) p.WarningIDs.push_back(Id(1000 + i));
       }},
      {"empty document", [](FrozenPlan& p) { p.Document.text = "{}"; }},
      {"array document", [](FrozenPlan& p) { p.Document.text = "[1]"; }},
      {"string document", [](FrozenPlan& p) { p.Document.text = "\"x\""; }},
      {"retry of without revision", [](FrozenPlan& p) { p.RetryOf = Id(40); }},
      {"retry revision without plan", [](FrozenPlan& p) { p.RetryRevision = Dec(1); }},
      {"instance running", [](FrozenPlan& p) { p.Grant.Context.ProcessState = "RUNNING"; }},
      {"no build identity", [](FrozenPlan& p) { p.Grant.Context.BuildIdentity.reset(); }},
      {"unknown state", [](FrozenPlan& p) { p.State = "DONE"; }},
      {"unknown action", [](FrozenPlan& p) { p.Action = "DELETE"; }},
  };
  for (const Case& k : refused) {
    // A fresh plan for each case keeps one change from reaching the next.
    FrozenPlan p = plan();
    k.change(p);
    Result<std::pair<std::string, domain::Digest>> r = p.Canonical();
    ASSERT_FALSE(r.has_value()) << k.name;
    EXPECT_EQ(r.error(), domain::ErrInvalidValue) << k.name;
  }
  // Covers the optional parts in their accepted form: no warnings, and a retry with both its
  // members.
  FrozenPlan p = plan();
  p.WarningIDs.clear();
  p.RetryOf = Id(40);
  p.RetryRevision = Dec(2);
  p.State = "BLOCKED";
  ASSERT_TRUE(p.Canonical().has_value());
  // A blocked plan has a digest but is never authorized.
  PlanAuthorization blocked = authorization();
  blocked.Plan = p;
  EXPECT_EQ(blocked.validate().error(), domain::ErrInvalidValue);
}

TEST(VerifyPlan, AcceptsTheSignedPlan) {
  const PlanAuthorization a = authorization();
  const Envelope e = Sign(PurposePlan, CanonicalOf(a));
  Result<Verified<PlanAuthorization>> v = verifier(trust()).VerifyPlan(Background(), e, expectation(a), Dec(4));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->Record.Plan.ID, a.Plan.ID);
  EXPECT_EQ(v->Evidence.Purpose, PurposePlan);
  EXPECT_EQ(v->Evidence.TrustRevision, Dec(4));
}

// Runs VerifyPlan over a table of single changes. The steps below apply them in a fixed order:
// body, envelope, expectation, trust.
TEST(VerifyPlan, Refusals) {
  const PlanAuthorization good = authorization();
  const std::string canonical = CanonicalOf(good);
  const Envelope signed_good = Sign(PurposePlan, canonical);

  struct Case {
    const char* name;
    // A change of the signed body (re-signed by openssl), of the envelope,
    // of the expectation, of the trust, or of the clock.
    void (*body)(PlanAuthorization&) = nullptr;
    // A std::function, unlike its neighbours, because some of these changes capture the canonical
    // text.
    std::function<void(Envelope&)> envelope;
    void (*expected)(PlanExpectation&) = nullptr;
    void (*trust)(FakeTrust&) = nullptr;
    // The expiry case sets this to creation plus 600 s, exactly the plan's ExpiresAt, so the end
    // of the window is already too late.
    Time now = kPlanNow;
    // trust() answers revision 4, so the default floor is just met and a floor of 5 is refused.
    domain::Decimal floor = Dec(4);
  };
  const Case refused[] = {
      {"wrong purpose", nullptr, [&](Envelope& e) { e = Sign(PurposeRecovery, canonical); }},
      {"tampered payload", nullptr, [](Envelope& e) {
         // Flips one bit and then recomputes the body digest, so the digest still matches the body
         // and can't be the reason for the refusal.
         e.Body[e.Body.size() - 3] ^= 1;
         e.BodySHA256 = crypto::Sha256Sum(encoding::ByteView(e.Body));
       }},
      {"signed over the bytes as sent, not canonical", nullptr, [&](Envelope& e) {
         // The leading space is in both the body and the signed text. The verifier checks the
         // signature against the canonical text, which has no such space, so the two differ.
         const std::string sent = " " + canonical;
         e = SignAs(Key(), PurposePlan, kKeyID, sent, sent);
       }},
      {"non-canonical number in the body", nullptr, [&](Envelope& e) {
         // Puts a member with the number 1.0 into the plan's document and signs that text as it
         // stands, so the signature covers a body that isn't canonical.
         std::string text = canonical;
         text.replace(text.find("\"steps\""), 7, "\"n\":1.0,\"steps\"");
         e = Sign(PurposePlan, text);
       }},
      {"unknown member", nullptr, [&](Envelope& e) { e = Sign(PurposePlan, "{\"extra\":1," + canonical.substr(1)); }},
      {"key outside its window", nullptr, nullptr, nullptr,
       [](FakeTrust& t) { t.record.NotAfter = kPlanCreated + seconds(300); }},
      {"below the trust floor", nullptr, nullptr, nullptr, nullptr, kPlanNow, Dec(5)},
      {"after the plan expired", nullptr, nullptr, nullptr, nullptr, kPlanCreated + seconds(600)},
      {"blocked plan", [](PlanAuthorization& a) { a.Plan.State = "BLOCKED"; }},
      {"issued before the plan was created", [](PlanAuthorization& a) { a.Header.IssuedAt -= seconds(1); }},
      {"expires after the plan", [](PlanAuthorization& a) { a.Header.ExpiresAt += seconds(1); }},
      {"header names another plan", [](PlanAuthorization& a) { a.Header.ID = Id(99); }},
      {"header revision differs", [](PlanAuthorization& a) { a.Header.Revision = Dec(9); }},
      {"scope of another account", [](PlanAuthorization& a) { a.Scope.AccountID = Id(98); }},
      {"scope of another instance", [](PlanAuthorization& a) { a.Scope.InstanceID = Id(97); }},
      {"scope authorization revision differs", [](PlanAuthorization& a) { a.Scope.AuthorizationRevision = Dec(2); }},
      {"scope ownership revision differs", [](PlanAuthorization& a) { a.Scope.OwnershipRevision = Dec(5); }},
      {"instance running", [](PlanAuthorization& a) { a.Plan.Grant.Context.ProcessState = "RUNNING"; }},
      {"expected attempt differs", nullptr, nullptr, [](PlanExpectation& x) { x.Scope.Attempt = Dec(2); }},
      {"expected sequence differs", nullptr, nullptr, [](PlanExpectation& x) { x.Scope.CommandSequence = Dec(16); }},
      {"expected build differs", nullptr, nullptr,
       [](PlanExpectation& x) { x.Grant.Context.BuildIdentity = "build-2"; }},
      {"expected digest differs", nullptr, nullptr, [](PlanExpectation& x) { x.SHA256 = digest("other"); }},
      {"expected plan revision differs", nullptr, nullptr, [](PlanExpectation& x) { x.Revision = Dec(7); }},
      {"expectation without mutation right", nullptr, nullptr,
       [](PlanExpectation& x) { x.Grant.Context.Permissions.Manage = false; }},
  };
  for (const Case& c : refused) {
    PlanAuthorization a = good;
    PlanExpectation x = expectation(good);
    Envelope e = signed_good;
    if (c.body) {
      c.body(a);
      // Signs the changed record again; otherwise the old envelope would still carry the good plan
      // and be accepted.
      e = Sign(PurposePlan, CanonicalOf(a));
      // Keep the expectation on what was signed where the change is the
      // plan's own, so only the rule under test can refuse.
      if (Result<std::pair<std::string, domain::Digest>> d = a.Plan.Canonical()) x.SHA256 = d->second;
    }
    if (c.envelope) c.envelope(e);
    if (c.expected) c.expected(x);
    // Made anew for each case because the trust change below edits the record in place.
    std::shared_ptr<FakeTrust> t = trust();
    // The key window case ends the key 300 s after creation. At the test's clock of 60 s the key
    // is still valid, but the authorization runs to 600 s, so the key must cover the whole
    // authorization and not just the present moment.
    if (c.trust) c.trust(*t);
    Result<Verified<PlanAuthorization>> v = verifier(t, c.now).VerifyPlan(Background(), e, x, c.floor);
    ASSERT_FALSE(v.has_value()) << c.name;
    // Refusals share one error, so the case name is what tells a failing row apart.
    EXPECT_EQ(v.error(), ErrUntrusted) << c.name;
  }
}

// Checks the flattened JSON and an accepted recovery at the full 600 s, then bindings, revisions,
// lifetimes and purposes that must be refused.
TEST(VerifyRecovery, BindingRevisionAndLifetime) {
  const RecoveryAuthorization good = recovery();
  // The binding's members sit beside the header.
  const std::string canonical = CanonicalOf(good);
  EXPECT_EQ(canonical.find("\"binding\""), std::string::npos);
  EXPECT_NE(canonical.find("\"rollback_cause\":\"FAILURE\""), std::string::npos);
  const Verifier v = verifier(trust());
  Result<Verified<RecoveryAuthorization>> ok =
      v.VerifyRecovery(Background(), Sign(PurposeRecovery, canonical), good.Binding(), Dec(3), Dec(4));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->Record.Binding(), good.Binding());

  struct Case {
    const char* name;
    // Holds a whole record rather than a change, so a case can sign an invalid one while the
    // expectation stays built from the good binding.
    RecoveryAuthorization signed_body;
    void (*expected)(RecoveryBinding&) = nullptr;
    domain::Decimal revision = Dec(3);
    std::string_view purpose = PurposeRecovery;
  };
  RecoveryAuthorization other_operation = good;
  // The scope still names operation 31, so the header no longer matches the operation it must
  // identify.
  other_operation.Header.ID = Id(77);
  const Case refused[] = {
      {"lives 600 s and a microsecond", recovery(seconds(600) + microseconds(1))},
      {"cause differs", good, [](RecoveryBinding& b) { b.RollbackCause = "CANCELLATION"; }},
      {"header is not the operation", other_operation},
      {"revision differs", good, nullptr, Dec(4)},
      {"generation differs", good, [](RecoveryBinding& b) { b.Generation = Dec(1); }},
      {"journal digest differs", good, [](RecoveryBinding& b) { b.JournalSHA256 = digest("x"); }},
      {"plan purpose", good, nullptr, Dec(3), PurposePlan},
  };
  for (const Case& c : refused) {
    RecoveryBinding x = good.Binding();
    if (c.expected) c.expected(x);
    // The purpose is part of the signed text. In the last case the signature is made for a plan
    // and the envelope is then relabelled as a recovery, so the label passes and the signature has
    // to refuse it.
    Envelope e = Sign(c.purpose, CanonicalOf(c.signed_body));
    e.Purpose = std::string(PurposeRecovery);  // a wrong purpose is still what was signed
    Result<Verified<RecoveryAuthorization>> r = v.VerifyRecovery(Background(), e, x, c.revision, Dec(4));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), ErrUntrusted) << c.name;
  }
}

}  // namespace
}  // namespace qb::modmanager::signing
