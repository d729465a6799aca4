// Verification of a plan's signed materials.
#include "gamehost/modexecution/release_materials.h"

#include "modmanager/domain/errors.h"
#include "modmanager/integration/integration.h"
#include "modmanager/persistence/journal/snapshot.h"

namespace qb::gamehost::modexecution {

namespace mm = ::qb::modmanager;

namespace {

// Adapts integration document validation to the interface that the signing code expects. A
// validation error is passed on as it is; a valid document is repacked as kind, body and JSON.
class integrationDocuments final : public mm::signing::DocumentValidator {
 public:
  Result<mm::signing::Document> Validate(std::string_view kind, std::string_view encoded) const override {
    mm::integration::Document doc = QB_TRY(mm::integration::Validate(kind, encoded));
    return mm::signing::Document{doc.Kind(), doc.Body(), doc.JSON()};
  }
};

const ContextKey<std::vector<mm::hostaccess::DynamicArtifactGrant>> dynamicArtifactsKey{"mod dynamic artifacts"};
}  // namespace

std::shared_ptr<const mm::signing::DocumentValidator> IntegrationDocuments() {
  return std::make_shared<const integrationDocuments>();
}

// Attaches the grants to a derived context, from which dynamicArtifacts reads them back under the
// same key.
Context withDynamicArtifacts(const Context& ctx, std::vector<mm::hostaccess::DynamicArtifactGrant> grants) {
  return WithValue(ctx, dynamicArtifactsKey, std::move(grants));
}

// Returns a pointer to the stored list rather than a copy, so it must not outlive the context
// value.
const std::vector<mm::hostaccess::DynamicArtifactGrant>* dynamicArtifacts(const Context& ctx) {
  return ctx.Value(dynamicArtifactsKey);
}

Result<std::vector<mm::signing::VerifiedMaterial>> VerifyMaterials(
    const Context& ctx, const mm::signing::Verifier& verifier, mm::journal::Journal& journal,
    const mm::hostcontrol::Authority& authority, const std::vector<mm::signing::MaterialReference>& references,
    const mm::domain::Decimal& minimum) {
  const Error stale = mm::domain::CodePlanStale.AsError();
  // An empty list is refused rather than passing as trivially verified. Equal sizes also let the
  // loop index both lists with i.
  if (references.empty() || references.size() != authority.Materials.size()) return Fail(stale);
  std::vector<mm::signing::VerifiedMaterial> out;
  out.reserve(references.size());
  // The lowest trust revision accepted next. With a minimum of 5 and a first material at revision
  // 7, the second is verified against 7.
  mm::domain::Decimal floor = minimum;
  for (std::size_t i = 0; i < references.size(); ++i) {
    const mm::hostcontrol::Material& material = authority.Materials[i];
    const mm::signing::MaterialReference& want = references[i];
    const mm::signing::MaterialReference& have = material.Reference;
    // Matching is by position, so the same materials in another order count as stale.
    if (have.Purpose != want.Purpose || have.ID != want.ID || have.Revision != want.Revision ||
        have.SHA256 != want.SHA256) {
      return Fail(stale);
    }
    mm::signing::VerifiedMaterial verified = QB_TRY(verifier.VerifyMaterial(ctx, material.Envelope, want, floor));
    // Trust is journaled per material, so a failure at the third comes after the first two were
    // recorded.
    QB_CHECK(mm::journal::RememberTrust(journal, ctx, authority.Scope, verified.Evidence));
    floor = verified.Evidence.TrustRevision;
    out.push_back(std::move(verified));
  }
  return out;
}

// Returns the larger revision, compared as numbers: 9 and 10 give 10. Either value being absent or
// not fitting 64 bits is an error, not zero.
Result<mm::domain::Decimal> TrustFloor(const mm::domain::Decimal& persisted, const mm::domain::Decimal& remote) {
  auto a = persisted.Uint64();
  auto b = remote.Uint64();
  if (!persisted.Present() || !remote.Present() || !a || !b) return Fail(mm::domain::ErrInvalidValue);
  return *a >= *b ? persisted : remote;
}

}  // namespace qb::gamehost::modexecution
