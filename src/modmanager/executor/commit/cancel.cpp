/*
 * Checks a cancel command against the grant sent with it and a freshly looked-up one, then leaves
 * it in the journal under the digest of its encoded bytes.
 */
#include "modmanager/executor/commit/commit.h"

namespace qb::modmanager::commit {

Result<bool> Executor::RequestCancel(const Context& ctx, const CancellationRequest& request) const {
  if (Access == nullptr) return Fail(domain::CodeCapabilityUnavailable.AsError());
  const modwire::Binding& binding = request.Command.Binding;
  // Validate returns an error, which tests true, so a malformed ID or revision refuses here.
  if (!std::holds_alternative<modwire::CancelOperation>(request.Command.Payload) || binding.Attempt != 1 ||
      request.Principal.AccountID.Validate() || request.Principal.SessionVersion.Validate() ||
      request.Grant.AuthorizationRevision.Validate() || request.Grant.Context.InstanceID != binding.InstanceID ||
      request.Grant.Context.HostID != binding.HostID) {
    return Fail(domain::CodeInvalidInput.AsError());
  }
  modwire::EncodedCommand encoded = QB_TRY(modwire::EncodeCommand(request.Command, request.Features, request.ProtocolMinor));
  ports::AccessGrant grant = QB_TRY(Access->Lookup(ctx, request.Principal, binding.InstanceID));
  QB_CHECK(grant.Context.RequireMutation());
  // Equality carries the host and revision checks made on request.Grant over to the fresh grant,
  // which was looked up by instance alone.
  if (grant != request.Grant) return Fail(domain::CodePlanStale.AsError());
  return Journal.RequestCancellation(ctx, binding, commandDigest(encoding::ByteView(encoded.Bytes)));
}

}  // namespace qb::modmanager::commit
