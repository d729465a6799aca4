/*
 * Ties a signed authorization to the command that carries it. Each command check picks the payload
 * it expects, compares the unsigned wire fields with the caller's expectation, then turns the wire
 * authorization back into an Envelope and passes it on to the check of the signed record. The wire
 * fields are thus settled before any signature work, and a mismatch gives ErrUntrusted without
 * saying which field differed. WireAuthorization goes the other way and builds what a command
 * carries.
 */
#include <algorithm>

#include "base/encoding/hex.h"
#include "modmanager/signing/envelope.h"
#include "modmanager/signing/verifier.h"

namespace qb::modmanager::signing {

namespace {

// A decimal that does not convert to 64 bits equals no wire value, so a failed conversion ends as
// a mismatch.
bool equalsWire(const domain::Decimal& d, std::uint64_t wire_value) {
  Result<std::uint64_t> v = d.Uint64();
  return v && *v == wire_value;
}

// The scope names exactly the command the wire binding carries. The
// account and the two revisions have no wire counterpart: they are bound
// through the signed scope and the caller's expectation.
bool matchesBinding(const Scope& s, const modwire::Binding& b) {
  // Both sides must be valid before they are compared. Equality alone would let two equally bad
  // sides through, such as attempt 0 in the scope and on the wire.
  if (s.validate() || b.Validate()) return false;
  return s.HostID == b.HostID && s.InstanceID == b.InstanceID && s.CommandID == b.CommandID &&
         s.OperationID == b.OperationID && equalsWire(s.Attempt, b.Attempt) &&
         equalsWire(s.CommandSequence, b.CommandSequence);
}

bool commandPurpose(std::string_view p) {
  return p == PurposePlan || p == PurposeRecovery || p == PurposeNativeRecovery || p == PurposeWorkshopAcquisition;
}

}  // namespace

namespace detail {

Envelope fromWire(const modwire::SignedAuthorization& a) {
  Envelope e;
  e.Purpose = a.Purpose;
  e.KeyID = a.KeyID;
  e.Body = a.Body;
  e.Signature = a.Signature;
  // The wire digest has a variable length and the target is a fixed array of 32 bytes. Copying
  // only when the sizes agree keeps the copy inside the array; nothing is reported here, and the
  // refusal follows when detail::body compares digests.
  if (a.BodySHA256.size() == e.BodySHA256.size()) {
    std::copy(a.BodySHA256.begin(), a.BodySHA256.end(), e.BodySHA256.begin());
  }
  return e;
}

}  // namespace detail

Result<modwire::SignedAuthorization> Envelope::WireAuthorization() const {
  // Tested before the structure, so an envelope with a material purpose gives ErrUntrusted
  // whatever state its other fields are in.
  if (!commandPurpose(Purpose)) return Fail(ErrUntrusted);
  modwire::SignedAuthorization a;
  a.Purpose = Purpose;
  a.KeyID = KeyID;
  a.Body = Body;
  a.Signature = Signature;
  a.BodySHA256.assign(BodySHA256.begin(), BodySHA256.end());
  QB_CHECK(a.ValidateStructure(Purpose));
  return a;
}

Result<Verified<PlanAuthorization>> Verifier::VerifyApplyCommand(const Context& ctx, const modwire::Command& command,
                                                                 const PlanExpectation& expected,
                                                                 const domain::Decimal& minimum_trust) const {
  // get_if gives null when the command holds another payload, which makes a wrong command type an
  // ordinary refusal.
  const auto* apply = std::get_if<modwire::ApplyPlan>(&command.Payload);
  if (apply == nullptr) return Fail(ErrUntrusted);
  Result<std::uint64_t> generation = expected.Grant.Context.ModGeneration.Uint64();
  // The generation has to be tested here, before the next line reads its value.
  if (!generation || !matchesBinding(expected.Scope, command.Binding)) return Fail(ErrUntrusted);
  if (*generation != apply->ExpectedGeneration) return Fail(ErrUntrusted);
  // The command carries the plan digest as raw bytes and the expectation holds hex text, so the
  // bytes are encoded for the comparison.
  if (encoding::HexEncode(encoding::ByteView(apply->PlanSHA256)) != expected.SHA256.String()) {
    return Fail(ErrUntrusted);
  }
  return VerifyPlan(ctx, detail::fromWire(apply->SignedPlan), expected, minimum_trust);
}

Result<Verified<RecoveryAuthorization>> Verifier::VerifyRecoveryCommand(const Context& ctx,
                                                                        const modwire::Command& command,
                                                                        const RecoveryBinding& expected,
                                                                        const domain::Decimal& revision,
                                                                        const domain::Decimal& minimum_trust) const {
  const auto* resume = std::get_if<modwire::ResumeRecovery>(&command.Payload);
  // The revision is validated apart from the scope because it is an argument of its own and not
  // part of expected.
  if (resume == nullptr || revision.Validate() || !matchesBinding(expected.Scope, command.Binding)) {
    return Fail(ErrUntrusted);
  }
  // The caller's, the command's and (in VerifyRecovery) the signed header's
  // recovery revision must all be one number.
  if (!equalsWire(revision, resume->RecoveryRevision)) return Fail(ErrUntrusted);
  return VerifyRecovery(ctx, detail::fromWire(resume->CompensationAuthorization), expected, revision,
                        minimum_trust);
}

Result<Verified<NativeRecoveryAuthorization>> Verifier::VerifyNativeRecoveryCommand(
    const Context& ctx, const modwire::NativeRecoveryCommand& command, const NativeRecoveryBinding& expected,
    const domain::Decimal& minimum_trust) const {
  // Must stay ahead of the conversions below: Attempt and CommandSequence are dereferenced there
  // without a test of their own.
  if (expected.Validate() || command.Binding.Validate()) return Fail(ErrUntrusted);
  // The expectation is written out as a wire binding so that one comparison covers all its fields.
  // A field added to the wire binding has to be filled in here too, or it is compared at its
  // default. RecoveryRevision travels beside the binding and is compared separately.
  modwire::NativeRecoveryBinding want;
  want.HostID = expected.HostID;
  want.InstanceID = expected.InstanceID;
  want.CommandID = expected.CommandID;
  want.ApplicationID = expected.ApplicationID;
  want.StartCommandID = expected.StartCommandID;
  want.RecoveryJobID = expected.RecoveryJobID;
  want.Attempt = *expected.Attempt.Uint64();
  want.CommandSequence = *expected.CommandSequence.Uint64();
  if (!(command.Binding == want) || !equalsWire(expected.RecoveryRevision, command.RecoveryRevision)) {
    return Fail(ErrUntrusted);
  }
  return VerifyNativeRecovery(ctx, detail::fromWire(command.Authorization), expected, minimum_trust);
}

Result<Verified<AcquisitionAuthorization>> Verifier::VerifyAcquisitionCommand(
    const Context& ctx, const modwire::Command& command, const AcquisitionBinding& expected,
    const domain::Decimal& minimum_trust) const {
  const auto* acquire = std::get_if<modwire::AcquireWorkshopContent>(&command.Payload);
  // The binding is the only plain data compared here; the rest of expected is left to
  // VerifyAcquisition.
  if (acquire == nullptr || !matchesBinding(expected.Scope, command.Binding)) return Fail(ErrUntrusted);
  return VerifyAcquisition(ctx, detail::fromWire(acquire->Authorization), expected, minimum_trust);
}

}  // namespace qb::modmanager::signing
