#include "modmanager/executor/commit/commit.h"

namespace qb::modmanager::commit {

Result<signing::PlanAuthorization> Executor::authorize(const Context& ctx, const Request& request) const {
  if (Access == nullptr || Verifier == nullptr || !TrustFloor || !RememberTrust) {
    return Fail(domain::CodeCapabilityUnavailable.AsError());
  }
  const modwire::Binding& binding = request.Command.Binding;
  ports::AccessGrant grant = QB_TRY(Access->Lookup(ctx, request.Principal, binding.InstanceID));
  QB_CHECK(grant.Context.RequireMutation());
  // The rights the plan was issued on must still be exactly the rights the
  // caller holds now, for this instance on this host.
  const signing::AccessGrant& issued = request.Expected.Grant;
  if (grant.Context != issued.Context || grant.AuthorizationRevision != issued.AuthorizationRevision ||
      grant.Context.InstanceID != binding.InstanceID || grant.Context.HostID != binding.HostID) {
    return Fail(domain::CodePlanStale.AsError());
  }
  Decimal floor = QB_TRY(TrustFloor(ctx));
  signing::Verified<signing::PlanAuthorization> verified =
      QB_TRY(Verifier->VerifyApplyCommand(ctx, request.Command, request.Expected, floor));
  QB_CHECK(RememberTrust(ctx, verified.Evidence));
  return verified.Record;
}

}  // namespace qb::modmanager::commit
