// A plan signed with the signing tests' key: the fixture's document frozen
// into the authorization, the authorization signed for "MOD_PLAN_V1", and
// the fixture's request bound to its scope, as the node would receive it.
#pragma once

#include "base/encoding/hex.h"
#include "modmanager/executor/commit/test_plans.h"
#include "modmanager/signing/test_util.h"

namespace qb::modmanager::commit::testing {

inline void SignPlan(PlanFixture& fixture, signing::PlanAuthorization& auth) {
  namespace st = signing::testutil;
  auth.Plan.Document.text = *planner::EncodePlanDocument(fixture.doc);
  const signing::Envelope envelope = st::Sign(signing::PurposePlan, st::CanonicalOf(auth));
  Request& req = fixture.req;
  req.Expected = signing::PlanExpectation{auth.Scope, auth.Plan.ID, auth.Plan.Revision, auth.Plan.Canonical()->second,
                                          auth.Plan.Grant};
  wire::ApplyPlan& p = fixture.payload();
  Result<encoding::Bytes> sum = encoding::HexDecode(req.Expected.SHA256.String());
  std::copy(sum->begin(), sum->end(), p.PlanSHA256.begin());
  p.SignedPlan = *envelope.WireAuthorization();
  const signing::Scope& s = auth.Scope;
  req.Command.Binding = wire::Binding{s.HostID, s.InstanceID, s.CommandID, s.OperationID, 1, 17};
}

}  // namespace qb::modmanager::commit::testing
