// The Workshop job's inputs, derived afresh from the current authority.
#include "desktop/service/workshop/workshop_inputs.h"

#include "gamehost/modexecution/mod_authority_face.h"
#include "modmanager/domain/errors.h"
#include "modmanager/integration/ruleset.h"
#include "modmanager/persistence/journal/snapshot.h"
#include "modmanager/planner/native.h"
#include "modmanager/planner/plan.h"

namespace qb::desktop::service {

namespace {

namespace domain = mm::domain;
namespace integration = mm::integration;
namespace planner = mm::planner;

Error unavailable() { return domain::CodeCapabilityUnavailable.AsError(); }
Error stale() { return domain::CodePlanStale.AsError(); }

// All four fields must agree: the same ID at another revision, or with another digest, counts as a
// different material.
bool sameReference(const mm::signing::MaterialReference& a, const mm::signing::MaterialReference& b) {
  return a.Purpose == b.Purpose && a.ID == b.ID && a.Revision == b.Revision && a.SHA256 == b.SHA256;
}

// The control server writes the candidate versions and dynamic packages
// itself: one that does not decode is an answer that does not fit the
// endpoint, as any other malformed part of the authority.
Error malformed(std::string_view what, std::size_t index, const Error& err) {
  // Join keeps the decoder's own error beside the node code. The index counts from zero, so the
  // third bad candidate is reported as "Workshop context candidate 2".
  return Wrap(Join(domain::CodeNodeUnavailable.AsError(), err),
              "Workshop context " + std::string(what) + " " + std::to_string(index) + ": %w");
}

}  // namespace

Result<workshopJobInputs> deriveWorkshopInputs(const Context& ctx, const mm::signing::Verifier& verifier,
                                               mm::journal::Journal& journal, const workshopAuthority& current) {
  // Both optional parts are dereferenced further down without another check, so this test has to
  // stay first.
  if (!current.WorkshopContext || !current.Acquisition || current.Materials.empty()) return Fail(unavailable());
  const mm::hostcontrol::WorkshopContext& context = *current.WorkshopContext;

  std::vector<mm::signing::MaterialReference> refs;
  refs.reserve(current.Materials.size());
  for (const mm::hostcontrol::Material& m : current.Materials) refs.push_back(m.Reference);

  // The journal's floor for this scope is combined with the authority's own trust revision, and
  // the materials are verified against the result. This has to come before any document is read.
  const domain::Decimal floor = QB_TRY(mm::journal::TrustFloor(journal, ctx, current.Scope));
  const domain::Decimal minimum = QB_TRY(gamehost::modexecution::TrustFloor(floor, current.TrustRevision));
  std::vector<mm::signing::VerifiedMaterial> verified =
      QB_TRY(gamehost::modexecution::VerifyMaterials(ctx, verifier, journal, current, refs, minimum));

  workshopJobInputs out;
  planner::WorkshopNativeInput& native = out.input.Native;
  // Results are paired with references by position, so refs must keep the order of
  // current.Materials. The bound on both sizes keeps either index in range if the lengths differ.
  for (std::size_t i = 0; i < verified.size() && i < refs.size(); ++i) {
    const bool isIntegration = sameReference(refs[i], context.Integration);
    const bool isSource = sameReference(refs[i], context.Source);
    // Materials that are neither document went through verification with the rest, but nothing is
    // taken from them here.
    if (!isIntegration && !isSource) continue;
    integration::Document document =
        QB_TRY(integration::Validate(verified[i].Document.Kind, verified[i].Document.Bytes));
    // One material may match both references, so the integration takes a copy and only the source,
    // assigned last, moves the document. Swapping the two would hand the integration a moved-from
    // document.
    if (isIntegration) native.Integration = {document, integration::PublicationState("ACTIVE")};
    if (isSource) native.Source = {std::move(document), integration::PublicationState("ACTIVE")};
  }

  const mm::modwire::WorkshopTarget& target = current.Acquisition->Expected.Target;
  // The source reference, the identity and the acquisition's target must name one source, revision
  // and item. A context at source revision 7 with a target expecting 6 is stale.
  if (context.Source.ID != target.SourceID || !(context.Source.Revision == target.SourceRevision) ||
      context.Identity.SourceID != target.SourceID || context.Identity.PackageID != target.ItemID) {
    return Fail(stale());
  }

  auto requirements = native.Source.Document.WorkshopCheckRequirements();
  if (!requirements) return Fail(unavailable());

  const domain::InstanceContext& instance = current.Grant.Context;
  // Set before the policy is selected: check refers to this field, and both the selection and the
  // ruleset match below read it.
  native.Target = integration::LocalServiceWorkshopCheckTarget(instance, *requirements, current.Scope);
  const integration::WorkshopCheckTarget& check = native.Target;
  out.policy = QB_TRY(integration::SelectWorkshopCheck(native.Integration, native.Source, check));
  // The selected policy comes from the documents, the target and identity from the authority, so
  // the app and ecosystem are compared across the two.
  if (out.policy.Catalog.ConsumerAppID != target.AppID ||
      out.policy.Catalog.EcosystemID != context.Identity.EcosystemID) {
    return Fail(stale());
  }

  // Not QB_TRY, which would return the validation error alone: the caller must also see the stale
  // code.
  Result<integration::Document> ruleset = integration::Validate("ruleset", context.Ruleset.text);
  if (!ruleset) return Fail(Wrap(Join(stale(), ruleset.error()), "Workshop ruleset: %w"));
  if (!integration::MatchesWorkshopRuleset(*ruleset, check.Ruleset, instance.BuildIdentity, check.TestScope)) {
    return Fail(stale());
  }
  native.Ruleset = std::move(*ruleset);

  native.PackageRef = context.Identity.PackageRef;
  native.Candidates.reserve(context.Candidates.size());
  // The first entry that fails to decode ends the derivation. As out is local, no partly filled
  // inputs reach the caller.
  for (std::size_t i = 0; i < context.Candidates.size(); ++i) {
    planner::Candidate candidate;
    if (Error err = planner::DecodeCandidate(context.Candidates[i].text, candidate)) {
      return Fail(malformed("candidate", i, err));
    }
    native.Candidates.push_back(std::move(candidate));
  }
  native.DynamicPackages.reserve(context.DynamicPackages.size());
  for (std::size_t i = 0; i < context.DynamicPackages.size(); ++i) {
    planner::DynamicNativePackage item;
    if (Error err = planner::DecodeDynamicNativePackage(context.DynamicPackages[i].text, item)) {
      return Fail(malformed("dynamic package", i, err));
    }
    native.DynamicPackages.push_back(std::move(item));
  }
  out.input.Contents = context.Contents;
  return out;
}

}  // namespace qb::desktop::service
