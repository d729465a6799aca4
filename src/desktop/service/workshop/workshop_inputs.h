// What a Workshop job and the preflight of its sealed content derive from
// the control server's current authority for the command: the verified
// integration and source documents, this host's check target, the selected
// Workshop check policy and the validated ruleset, with the context's
// candidate versions and dynamic packages decoded strictly. Nothing is
// cached: every call verifies the signed materials again.
//
//   auto [input, policy] = QB_TRY(deriveWorkshopInputs(ctx, verifier, journal, current));
#pragma once

#include <utility>

#include "base/context/context.h"
#include "base/error/error.h"
#include "desktop/service/workshop/workshop_acquisition.h"
#include "desktop/service/workshop/workshop_preflight.h"
#include "modmanager/integration/integration.h"
#include "modmanager/signing/verifier.h"

namespace qb::modmanager::journal {
class Journal;  // modmanager/persistence/journal/journal.h
}  // namespace qb::modmanager::journal

namespace qb::desktop::service {

struct workshopJobInputs {
  WorkshopPreflightInput input;
  mm::integration::WorkshopCheckPolicy policy;
};

// MOD_CAPABILITY_UNAVAILABLE without a Workshop context, an acquisition or
// materials, or for a source document without Workshop check requirements;
// MOD_PLAN_STALE for parts of the authority that do not belong together, an
// invalid ruleset or one that does not match; MOD_NODE_UNAVAILABLE for a
// candidate or dynamic package the control server wrote wrongly; trust,
// verification and policy selection errors unchanged. Only trust evidence is
// written to the journal.
Result<workshopJobInputs> deriveWorkshopInputs(const Context& ctx, const mm::signing::Verifier& verifier,
                                               mm::journal::Journal& journal, const workshopAuthority& current);

}  // namespace qb::desktop::service
