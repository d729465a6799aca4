// The signed materials of a mod plan, verified one by one against the trust
// snapshot in the order the plan names them: each must be the very material
// the control server's authority carries at that place, and each verified
// signature raises the journal's trust floor before the next is checked.
//
//   auto floor = QB_TRY(trustFloor(ctx));
//   auto verified = QB_TRY(VerifyMaterials(ctx, verifier, journal, authority,
//                                          plan.Materials, floor));
#pragma once

#include <memory>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "modmanager/hostcontrol/client.h"
#include "modmanager/signing/material.h"
#include "modmanager/signing/verifier.h"

namespace qb::modmanager::journal {
class Journal;  // modmanager/persistence/journal/journal.h
}  // namespace qb::modmanager::journal

namespace qb::gamehost::modexecution {

// MOD_PLAN_STALE without references, for a count other than the
// authority's materials, or for a reference unlike the material at its
// place; a verification or journal error unchanged (the evidence of the
// materials before it stays recorded). The result is in reference order.
Result<std::vector<modmanager::signing::VerifiedMaterial>> VerifyMaterials(
    const Context& ctx, const modmanager::signing::Verifier& verifier, modmanager::journal::Journal& journal,
    const modmanager::hostcontrol::Authority& authority,
    const std::vector<modmanager::signing::MaterialReference>& references, const modmanager::domain::Decimal& minimum);

// The larger of the persisted and the remote trust revision, the minimum
// the materials are verified against; each must be a valid decimal
// (ErrInvalidValue).
Result<modmanager::domain::Decimal> TrustFloor(const modmanager::domain::Decimal& persisted,
                                               const modmanager::domain::Decimal& remote);

// The plan checks' schema and semantic validation of integration documents
// ("source", "integration", "tutorial"), as the verifier reaches it.
std::shared_ptr<const modmanager::signing::DocumentValidator> IntegrationDocuments();

// The dynamic mirror grants of the running command's authority, carried to
// the release runtime's fetches; present, possibly empty, in every context
// the preparation callback hands on.
Context withDynamicArtifacts(const Context& ctx, std::vector<modmanager::hostaccess::DynamicArtifactGrant> grants);
// The grants withDynamicArtifacts put into ctx; null without them.
const std::vector<modmanager::hostaccess::DynamicArtifactGrant>* dynamicArtifacts(const Context& ctx);

}  // namespace qb::gamehost::modexecution
