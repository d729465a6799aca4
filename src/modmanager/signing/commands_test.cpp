/*
 * Runs the command checks end to end with really signed authorizations, against a fixed clock and
 * a trust record made for the test key. Each test first shows that a matching command passes, then
 * changes one thing at a time and wants ErrUntrusted. Most changes touch only the unsigned part of
 * the command, so the signature stays good and the comparison with the expectation has to do the
 * refusing. The last test covers the way out, from an Envelope to its wire form and back.
 */
#include <gtest/gtest.h>

#include "base/encoding/hex.h"
#include "modmanager/signing/signing_test_util.h"
#include "modmanager/signing/verifier.h"

namespace qb::modmanager::signing {
namespace {

using namespace testutil;
using std::chrono::seconds;

// The last two numbers are the least document revision, 1, and the revision of the trust record,
// 4. The tests pass Dec(4) as the minimum trust, which is the highest floor this record meets.
Verifier verifier() {
  return NewVerifier(TrustFor(Key(), At("2026-01-01T00:00:00Z"), At("2027-01-01T00:00:00Z"), 1, 4),
                     [] { return kPlanNow; });
}

// The scope's counters must convert to 64 bits, since both are dereferenced untested. The values
// are given by position and have to follow the member order of modwire::Binding.
modwire::Binding bindingOf(const Scope& s) {
  return modwire::Binding{s.HostID, s.InstanceID, s.CommandID, s.OperationID, *s.Attempt.Uint64(),
                       *s.CommandSequence.Uint64()};
}

// Only for envelopes with a command purpose; the result is dereferenced without a look at its
// error.
modwire::SignedAuthorization wireOf(const Envelope& e) { return *e.WireAuthorization(); }

// A command that passes, together with the expectation it passes against. Members are initialised
// in the order they are declared, and x reads a, so a has to stay first.
struct ApplyFixture {
  PlanAuthorization a = authorization();
  PlanExpectation x{a.Scope, a.Plan.ID, a.Plan.Revision, a.Plan.Canonical()->second, a.Plan.Grant};
  modwire::Command command;

  ApplyFixture() {
    // Signed once and shared by every fixture. It is made from a fresh authorization() and not
    // from this fixture's a, so that function must give the same record on each call.
    static const Envelope signed_plan = Sign(PurposePlan, CanonicalOf(authorization()));
    modwire::ApplyPlan p;
    // The expectation holds the digest as hex text and the command wants raw bytes, the reverse of
    // the step in VerifyApplyCommand.
    Result<encoding::Bytes> sum = encoding::HexDecode(x.SHA256.String());
    std::copy(sum->begin(), sum->end(), p.PlanSHA256.begin());
    p.SignedPlan = wireOf(signed_plan);
    // Has to equal the mod generation in the plan's grant; the case below with 8 is refused for
    // this alone.
    p.ExpectedGeneration = 9;
    p.RequiredFamilies = {"DIRECTORY_PACKAGE"};
    command = modwire::Command{bindingOf(a.Scope), p};
  }
  // std::get throws if the command holds another payload, so a case that swaps the payload cannot
  // use this afterwards.
  modwire::ApplyPlan& payload() { return std::get<modwire::ApplyPlan>(command.Payload); }
};

TEST(VerifyApplyCommand, BindsTheCommandToTheSignedScope) {
  ApplyFixture f;
  Result<Verified<PlanAuthorization>> ok = verifier().VerifyApplyCommand(Background(), f.command, f.x, Dec(4));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->Record.Scope, f.a.Scope);

  // The cases come in the order of the checks, roughly: payload type, binding, generation, plan
  // digest, and last the signed envelope itself.
  const struct {
    const char* name;
    void (*change)(ApplyFixture&) = nullptr;
  } refused[] = {
      {"resume payload", [](ApplyFixture& f) { f.command.Payload = modwire::ResumeRecovery{}; }},
      {"attempt one more", [](ApplyFixture& f) { f.command.Binding.Attempt += 1; }},
      {"sequence one less", [](ApplyFixture& f) { f.command.Binding.CommandSequence -= 1; }},
      {"other operation", [](ApplyFixture& f) { f.command.Binding.OperationID = Id(90); }},
      {"wire attempt 0", [](ApplyFixture& f) {
         // Both sides go to 0 so that they still agree. Only the validity test in front of the
         // comparison can refuse this.
         f.command.Binding.Attempt = 0;
         f.x.Scope.Attempt = Dec(0);
       }},
      {"expected generation differs", [](ApplyFixture& f) { f.payload().ExpectedGeneration = 8; }},
      {"plan digest differs", [](ApplyFixture& f) { f.payload().PlanSHA256[0] ^= 1; }},
      {"signed plan tampered", [](ApplyFixture& f) { f.payload().SignedPlan.Signature[0] ^= 1; }},
      {"signed plan for another purpose", [](ApplyFixture& f) {
         // The body is the same plan; what differs is the purpose it was signed for.
         f.payload().SignedPlan = wireOf(Sign(PurposeRecovery, CanonicalOf(f.a)));
       }},
  };
  for (const auto& c : refused) {
    // Hides the accepted fixture above and starts afresh, so a change made by one case never
    // reaches the next.
    ApplyFixture f;
    c.change(f);
    auto r = verifier().VerifyApplyCommand(Background(), f.command, f.x, Dec(4));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), ErrUntrusted) << c.name;
  }
}

TEST(VerifyRecoveryCommand, RevisionsAgree) {
  const RecoveryAuthorization a = recovery();
  const modwire::SignedAuthorization signed_recovery = wireOf(Sign(PurposeRecovery, CanonicalOf(a)));
  // Varies the plain revision in the command while the signed authorization stays the same.
  const auto command = [&](std::uint64_t revision) {
    return modwire::Command{bindingOf(a.Scope), modwire::ResumeRecovery{revision, signed_recovery}};
  };
  EXPECT_TRUE(verifier().VerifyRecoveryCommand(Background(), command(3), a.Binding(), Dec(3), Dec(4)).has_value());
  // The signed revision is 3. With command 4 and caller 3 the two plain numbers already disagree.
  // With 4 and 4 they agree with each other, so the refusal has to come from the signed header in
  // VerifyRecovery.
  const struct {
    const char* name;
    modwire::Command command;
    domain::Decimal revision;
  } refused[] = {
      {"command revision differs", command(4), Dec(3)},
      {"caller revision differs from the signed one", command(4), Dec(4)},
      {"apply payload", modwire::Command{bindingOf(a.Scope), modwire::ApplyPlan{}}, Dec(3)},
  };
  for (const auto& c : refused) {
    auto r = verifier().VerifyRecoveryCommand(Background(), c.command, a.Binding(), c.revision, Dec(4));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), ErrUntrusted) << c.name;
  }
}

TEST(VerifyNativeRecoveryCommand, WireBindingAndRevision) {
  const NativeRecoveryAuthorization a = nativeRecovery(kPlanCreated);
  modwire::NativeRecoveryCommand command;
  command.Binding = modwire::NativeRecoveryBinding{a.HostID,        a.InstanceID,    a.CommandID,
                                                a.ApplicationID, a.StartCommandID, a.RecoveryJobID,
                                                *a.Attempt.Uint64(), *a.CommandSequence.Uint64()};
  // The revision that a carries as well; it sits outside the binding, which is why it has a case
  // of its own below.
  command.RecoveryRevision = 2;
  command.Authorization = wireOf(Sign(PurposeNativeRecovery, CanonicalOf(a)));
  EXPECT_TRUE(verifier().VerifyNativeRecoveryCommand(Background(), command, a.Binding(), Dec(4)).has_value());

  // Each case changes one plain field and leaves the authorization as signed, so a check of the
  // signature alone would let it through.
  const struct {
    const char* name;
    void (*change)(modwire::NativeRecoveryCommand&) = nullptr;
  } refused[] = {
      {"recovery revision differs", [](modwire::NativeRecoveryCommand& c) { c.RecoveryRevision = 3; }},
      {"recovery job differs", [](modwire::NativeRecoveryCommand& c) { c.Binding.RecoveryJobID = Id(91); }},
      {"attempt 0", [](modwire::NativeRecoveryCommand& c) { c.Binding.Attempt = 0; }},
  };
  for (const auto& c : refused) {
    modwire::NativeRecoveryCommand changed = command;
    c.change(changed);
    auto r = verifier().VerifyNativeRecoveryCommand(Background(), changed, a.Binding(), Dec(4));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), ErrUntrusted) << c.name;
  }
}

TEST(VerifyAcquisitionCommand, PayloadAndBinding) {
  const AcquisitionAuthorization a = acquisition(kPlanCreated);
  const modwire::SignedAuthorization signed_acquisition = wireOf(Sign(PurposeWorkshopAcquisition, CanonicalOf(a)));
  modwire::Command command{bindingOf(a.Binding.Scope), modwire::AcquireWorkshopContent{signed_acquisition}};
  EXPECT_TRUE(verifier().VerifyAcquisitionCommand(Background(), command, a.Binding, Dec(4)).has_value());
  modwire::Command other = command;
  other.Binding.CommandID = Id(92);
  EXPECT_EQ(verifier().VerifyAcquisitionCommand(Background(), other, a.Binding, Dec(4)).error(), ErrUntrusted);
  // Back to the good command first, so that the payload is the only thing wrong in the next check.
  other = command;
  other.Payload = modwire::SyncState{};
  EXPECT_EQ(verifier().VerifyAcquisitionCommand(Background(), other, a.Binding, Dec(4)).error(), ErrUntrusted);
}

TEST(WireAuthorization, PurposesAndStructure) {
  const Envelope plan = Sign(PurposePlan, R"({"a":1})");
  Result<modwire::SignedAuthorization> w = plan.WireAuthorization();
  ASSERT_TRUE(w.has_value());
  // Nothing is lost on the wire: purpose, key id, body, signature and digest all come back equal.
  EXPECT_EQ(detail::fromWire(*w), plan);

  // A source document is material, not a command, and is turned away by its purpose although its
  // envelope is well formed.
  EXPECT_EQ(Sign(PurposeSource, R"({"a":1})").WireAuthorization().error(), ErrUntrusted);
  // A body of 512 KiB and one byte is too large to travel in a command.
  const std::string big = "\"" + std::string(512 * 1024 - 1, 'x') + "\"";
  // The text is 524287 letters and two quotes, 524289 bytes. The digest is renewed with the body
  // so that it does not give a second reason to refuse.
  Envelope large = plan;
  large.Body = encoding::ToBytes(big);
  large.BodySHA256 = crypto::Sha256Sum(big);
  EXPECT_EQ(large.WireAuthorization().error(), domain::ErrInvalidValue);
}

}  // namespace
}  // namespace qb::modmanager::signing
