// Commands signed with the signing tests' key. A plan: the fixture's
// document frozen into the authorization, the authorization signed for
// "MOD_PLAN_V1", and the fixture's request bound to its scope, as the node
// would receive it. A resume: the signed recovery of a parked operation.
#pragma once

#include "base/encoding/hex.h"
#include "modmanager/executor/commit/commit_test_files.h"
#include "modmanager/executor/commit/commit_test_plans.h"
#include "modmanager/persistence/journal/snapshot.h"
#include "modmanager/signing/signing_test_util.h"

namespace qb::modmanager::commit::testutil {

// Encodes, signs and binds in one pass, so set up the document and the scope before calling: a
// later change to either reaches neither the signature nor the digest. It writes to both
// arguments.
inline void SignPlan(PlanFixture& fixture, signing::PlanAuthorization& auth) {
  namespace st = signing::testutil;
  // Comes first because the signature and the plan's digest below are both taken from auth.
  auth.Plan.Document.text = *planner::EncodePlanDocument(fixture.doc);
  const signing::Envelope envelope = st::Sign(signing::PurposePlan, st::CanonicalOf(auth));
  Request& req = fixture.req;
  req.Expected = signing::PlanExpectation{auth.Scope, auth.Plan.ID, auth.Plan.Revision, auth.Plan.Canonical()->second,
                                          auth.Plan.Grant};
  modwire::ApplyPlan& p = fixture.payload();
  // The expectation holds the digest as hex text and the payload as raw bytes, so 64 characters
  // become 32 bytes.
  Result<encoding::Bytes> sum = encoding::HexDecode(req.Expected.SHA256.String());
  std::copy(sum->begin(), sum->end(), p.PlanSHA256.begin());
  p.SignedPlan = *envelope.WireAuthorization();
  const signing::Scope& s = auth.Scope;
  // Attempt 1 and sequence 17 are fixed here, not read from the scope. A caller that signs another
  // sequence sets it afterwards, as the second plan of the crash tests does with 18.
  req.Command.Binding = modwire::Binding{s.HostID, s.InstanceID, s.CommandID, s.OperationID, 1, 17};
}

// The signed resume of the parked operation in rig, as the server would
// send it for attempt 2.
struct resumeCommand {
  RecoveryRequest request;
  RecoveryAuthority authority;
};

// Needs an operation that is already parked, since its rollback cause and recovery revision are
// dereferenced unchecked. The returned authority refers to rig, which must outlive it.
inline resumeCommand signedResume(CommitRig& rig, const journal::Operation& op, const journal::RecoveryPlan& plan) {
  resumeCommand r;
  // The operation and instance stay those of the parked commit; only the command is new. A commit
  // sent with sequence 18 is resumed with 19.
  modwire::Binding b = rig.binding;
  b.CommandID = journal::testutil::TestID(3000);
  b.Attempt = 2;
  b.CommandSequence = rig.binding.CommandSequence + 1;
  r.request.Principal = ports::Principal{journal::testutil::TestID(700), signing::testutil::Dec(1)};
  domain::InstanceContext context = signing::testutil::MutableContext();
  context.InstanceID = b.InstanceID;
  context.HostID = b.HostID;
  context.ModGeneration = signing::testutil::Dec(op.Generation);
  r.request.Grant = ports::AccessGrant{context, signing::testutil::Dec(3)};
  r.request.Features.Management = true;
  r.request.ProtocolMinor = 32;

  signing::RecoveryAuthorization auth;
  // Built from b after its edits, so the signed scope and the command sent below name the same
  // attempt and sequence.
  auth.Scope = signing::Scope{r.request.Principal.AccountID, signing::testutil::Dec(3), signing::testutil::Dec(6), b.HostID, b.InstanceID,
                              b.CommandID, b.OperationID, signing::testutil::Dec(b.Attempt), signing::testutil::Dec(b.CommandSequence)};
  auth.PlanID = plan.Before.PlanID;
  auth.PlanSHA256 = op.PlanSHA256;
  auth.JournalSHA256 = plan.SHA256;
  auth.Generation = signing::testutil::Dec(op.Generation);
  auth.RollbackCause = *op.Status.RollbackCause;
  // The recovery revision signed here is the one the command repeats, and the authorization's
  // window is 600 seconds long.
  auth.Header = signing::Header{b.OperationID, signing::testutil::Dec(*op.RecoveryRevision), signing::testutil::kPlanCreated,
                                signing::testutil::kPlanCreated + std::chrono::seconds(600)};
  signing::Envelope envelope = signing::testutil::Sign(signing::PurposeRecovery, signing::testutil::CanonicalOf(auth));
  r.request.Command = modwire::Command{b, modwire::ResumeRecovery{*op.RecoveryRevision, *envelope.WireAuthorization()}};
  // Answers the same 6 that the scope was signed with.
  r.authority.OwnershipRevision = [](const Context&, const ID&) -> Result<Decimal> { return signing::testutil::Dec(6); };
  r.authority.TrustFloor = [&rig](const Context& ctx) { return journal::TrustFloor(rig.j_, ctx, "TEST"); };
  r.authority.RememberTrust = [&rig](const Context& ctx, const signing::Evidence& e) {
    return journal::RememberTrust(rig.j_, ctx, "TEST", e);
  };
  return r;
}

}  // namespace qb::modmanager::commit::testutil
