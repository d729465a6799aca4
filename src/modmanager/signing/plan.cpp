/*
 * Checks signed plan and recovery authorizations and returns them as verified records with their
 * evidence. A verification takes the canonical body from the envelope, decodes it, runs the
 * record's own checks, compares it with what the caller expects, and calls verify last, with the
 * header it has just decoded. Plans are identified by the digest that Canonical computes, which
 * PlanAuthorization::validate passes up to VerifyPlan for comparison. Validate calls return an
 * error, so a true result means the value was refused.
 */
#include "modmanager/signing/plan.h"

#include "modmanager/signing/canonical_json.h"
#include "modmanager/signing/verifier.h"

namespace qb::modmanager::signing {

namespace {

constexpr std::size_t kMaxWarnings = 1000;

// True when both calls report no error; the negations turn errors into a yes or no.
bool grantAllowsMutation(const AccessGrant& g) {
  return !g.Context.RequireMutation() && !g.AuthorizationRevision.Validate();
}

}  // namespace

Error Scope::validate() const {
  if (AccountID.Validate() || AuthorizationRevision.Validate() || OwnershipRevision.Validate() ||
      HostID.Validate() || InstanceID.Validate() || CommandID.Validate() || OperationID.Validate() ||
      !detail::atLeastOne(Attempt) || !detail::atLeastOne(CommandSequence)) {
    return domain::ErrInvalidValue;
  }
  return {};
}

Result<std::pair<std::string, domain::Digest>> FrozenPlan::Canonical() const {
  const auto invalid = [] { return Fail(domain::ErrInvalidValue); };
  // A retry names both the earlier plan and its revision, or neither.
  if (RetryOf.has_value() != RetryRevision.has_value()) return invalid();
  if (RetryOf && (RetryOf->Validate() || RetryRevision->Validate())) return invalid();
  if (ID.Validate() || AccountID.Validate()) return invalid();
  // The plan is only ever made for an instance that may be changed now.
  if (Grant.Context.RequireMutation()) return invalid();
  if (Grant.AuthorizationRevision.Validate() || OwnershipRevision.Validate() || Revision.Validate()) return invalid();
  if ((State != "READY" && State != "BLOCKED") || Action.Validate()) return invalid();
  if (WarningIDs.size() > kMaxWarnings) return invalid();
  // The lifetime must be exactly 600 s, not at most. The saturating subtraction keeps extreme
  // times from overflowing into a plausible difference.
  if (!validTime(CreatedAt) || !validTime(ExpiresAt) || SaturatingSub(ExpiresAt, CreatedAt) != kAuthorizationLifetime) {
    return invalid();
  }
  for (std::size_t i = 0; i < WarningIDs.size(); ++i) {
    if (WarningIDs[i].Validate()) return invalid();
    // Strictly ascending string order also refuses duplicates, so a set of warnings has one
    // encoding and therefore one digest.
    if (i > 0 && !(WarningIDs[i - 1].String() < WarningIDs[i].String())) return invalid();
  }
  if (Document.empty()) return invalid();
  Result<std::string> document = CanonicalJSON(Document.text, kMaxAuthorizationBody);
  // An empty object is the two characters {} and fails the size test; the first character rules
  // out arrays, strings and numbers.
  if (!document || document->size() < 3 || (*document)[0] != '{') return invalid();
  // The document is replaced in a copy, so the caller's plan keeps its text while the digest
  // doesn't depend on its spacing.
  FrozenPlan canonical = *this;
  canonical.Document.text = std::move(*document);
  Result<std::string> bytes = detail::encodeCanonical(canonical, kMaxAuthorizationBody);
  if (!bytes) return invalid();
  domain::Digest sum = digest(*bytes);
  return std::pair<std::string, domain::Digest>(std::move(*bytes), std::move(sum));
}

Result<domain::Digest> PlanAuthorization::validate() const {
  const auto invalid = [] { return Fail(domain::ErrInvalidValue); };
  Result<std::pair<std::string, domain::Digest>> canonical = Plan.Canonical();
  // A blocked plan is never authorized.
  if (!canonical || Plan.State != "READY") return invalid();
  if (Header.validate() || Scope.validate()) return invalid();
  if (Header.ID != Plan.ID || Header.Revision != Plan.Revision) return invalid();
  // The header's window must lie within the plan's; equal ends are accepted.
  if (Header.IssuedAt < Plan.CreatedAt || Header.ExpiresAt > Plan.ExpiresAt) return invalid();
  if (Scope.AccountID != Plan.AccountID) return invalid();
  if (Scope.HostID != Plan.Grant.Context.HostID || Scope.InstanceID != Plan.Grant.Context.InstanceID) {
    return invalid();
  }
  if (Scope.AuthorizationRevision != Plan.Grant.AuthorizationRevision ||
      Scope.OwnershipRevision != Plan.OwnershipRevision) {
    return invalid();
  }
  return std::move(canonical->second);
}

Error RecoveryBinding::validate() const {
  if (Scope.validate() || PlanID.Validate() || PlanSHA256.Validate() || JournalSHA256.Validate() ||
      Generation.Validate() || RollbackCause.Validate()) {
    return domain::ErrInvalidValue;
  }
  return {};
}

Error RecoveryAuthorization::validate() const {
  if (Header.validate() || RecoveryBinding::validate()) return domain::ErrInvalidValue;
  // A recovery is identified by the operation it rolls back, where a plan authorization carries
  // the plan's ID.
  if (Header.ID != Scope.OperationID) return domain::ErrInvalidValue;
  // Shorter lifetimes pass here, unlike the plan's exact ten minutes.
  if (SaturatingSub(Header.ExpiresAt, Header.IssuedAt) > kAuthorizationLifetime) return domain::ErrInvalidValue;
  return {};
}

Result<Verified<PlanAuthorization>> Verifier::VerifyPlan(const Context& ctx, const Envelope& e,
                                                         const PlanExpectation& expected,
                                                         const domain::Decimal& minimum_trust) const {
  std::string canonical = QB_TRY(detail::body(e, PurposePlan, kMaxAuthorizationBody));
  PlanAuthorization a;
  if (detail::decodeClosed(canonical, a, kMaxAuthorizationBody)) return Fail(ErrUntrusted);
  // The digest is recomputed from the decoded plan, so the comparison below covers its whole
  // content.
  Result<domain::Digest> plan_sha256 = a.validate();
  if (!plan_sha256) return Fail(ErrUntrusted);
  if (expected.Scope.validate() || expected.PlanID.Validate() || expected.Revision.Validate() ||
      expected.SHA256.Validate() || !grantAllowsMutation(expected.Grant)) {
    return Fail(ErrUntrusted);
  }
  // The grant is compared as a whole: a build identity that differs from the caller's current one
  // refuses the plan.
  if (!(a.Scope == expected.Scope) || a.Plan.ID != expected.PlanID || a.Plan.Revision != expected.Revision ||
      *plan_sha256 != expected.SHA256 || !(a.Plan.Grant == expected.Grant)) {
    return Fail(ErrUntrusted);
  }
  // Must come before the return, which moves the record and with it the header read here.
  Evidence evidence = QB_TRY(verify(ctx, e, canonical, a.Header, minimum_trust));
  return Verified<PlanAuthorization>{std::move(a), std::move(evidence)};
}

Result<Verified<RecoveryAuthorization>> Verifier::VerifyRecovery(const Context& ctx, const Envelope& e,
                                                                 const RecoveryBinding& expected,
                                                                 const domain::Decimal& revision,
                                                                 const domain::Decimal& minimum_trust) const {
  std::string canonical = QB_TRY(detail::body(e, PurposeRecovery, kMaxAuthorizationBody));
  RecoveryAuthorization a;
  if (detail::decodeClosed(canonical, a, kMaxAuthorizationBody) || a.validate()) return Fail(ErrUntrusted);
  if (expected.validate() || revision.Validate()) return Fail(ErrUntrusted);
  // The revision is passed apart from the binding because it belongs to the header.
  if (!(a.Binding() == expected) || a.Header.Revision != revision) return Fail(ErrUntrusted);
  Evidence evidence = QB_TRY(verify(ctx, e, canonical, a.Header, minimum_trust));
  return Verified<RecoveryAuthorization>{std::move(a), std::move(evidence)};
}

}  // namespace qb::modmanager::signing
