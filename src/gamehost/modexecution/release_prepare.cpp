// Release preparation and the authorisation of every artifact download.
#include <algorithm>

#include "base/json/reader.h"
#include "gamehost/modexecution/release_materials.h"
#include "gamehost/modexecution/release_runtime.h"
#include "modmanager/domain/errors.h"
#include "modmanager/planner/native.h"

namespace qb::gamehost::modexecution {

namespace {

// Private to this file: withArtifactGrant stores under it and AuthorizeArtifact reads it back.
const ContextKey<artifactGrant> artifactKey{"mod artifact grant"};

// Stale answers a plan, document or grant that disagrees with what is expected of it; unavailable
// answers something the preparation needs and does not have.
Error stale() { return mm::domain::CodePlanStale.AsError(); }
Error unavailable() { return mm::domain::CodeCapabilityUnavailable.AsError(); }

}  // namespace

// The grant holds a plain pointer to its authority, which must therefore outlive every use of the
// returned context.
Context withArtifactGrant(const Context& ctx, artifactGrant grant) {
  return WithValue(ctx, artifactKey, std::move(grant));
}

// Reads the record leniently except for what a fetch depends on: version_id must be a string and
// download_identity an object, or the plan is stale. A missing compatibility leaves its raw text
// empty.
Result<planVersion> decodePlanVersion(const mm::providers::Model& version) {
  auto doc = json::Parse(version.canonical());
  if (!doc || !doc->is_object()) return Fail(stale());
  planVersion out;
  const json::Value* id = doc->Find("version_id");
  const json::Value* identity = doc->Find("download_identity");
  if (id == nullptr || !id->is_string() || identity == nullptr || !identity->is_object()) return Fail(stale());
  out.VersionID = id->string_value();
  // Written anew from the parsed value, so the text need not equal the record's own bytes; a value
  // that cannot be written becomes empty text.
  auto raw = [](const json::Value& v) { return json::RawJSON{json::Marshal(v).value_or("")}; };
  out.DownloadIdentity = raw(*identity);
  if (const json::Value* c = doc->Find("compatibility"); c != nullptr) out.Compatibility = raw(*c);
  // An absent or null size leaves SizeBytes unset. The string "5000" is kept as it is, while the
  // number 5000 makes the record stale.
  if (const json::Value* s = doc->Find("size_bytes"); s != nullptr && !s->is_null()) {
    if (!s->is_string()) return Fail(stale());
    out.SizeBytes = s->string_value();
  }
  return out;
}

// Works in three steps: read the authority and the mirror grants, sort the verified documents into
// sources and the one integration, then pass the acquire callbacks to prepareFamilies, which
// decides what is fetched.
Error ReleaseRuntime::Prepare(const Context& ctx, const ModHostAuthority& authority,
                              const std::vector<mm::signing::VerifiedMaterial>& materials,
                              const mm::commit::Preparation& work, mm::commit::Batch& batch) const {
  // This one snapshot serves the whole preparation. A change made meanwhile is noticed by
  // AuthorizeArtifact, which reads the authority again.
  Authority current = QB_TRY(authority.Current(ctx, false));
  if (RequireTakeover && !current.LocalModFilesAuthorized()) return unavailable();
  if (!current.Plan) return unavailable();

  std::vector<mm::hostaccess::DynamicArtifactGrant> grants;
  // A carried list counts even when empty: it means there are no grants, and it spares the second
  // read below.
  if (const auto* carried = dynamicArtifacts(ctx); carried != nullptr) {
    grants = *carried;
  } else if (!mm::modwire::RequireDynamicCOSMirror(current.Minor, current.Features)) {
    Authority withMaterials = QB_TRY(authority.Current(ctx, true));
    grants = withMaterials.DynamicArtifacts;
  }
  if (!grants.empty()) {
    // Holds nothing but the grants and the fields copied here, so the check judges the grants
    // without the rest of the authority.
    Authority only;
    only.Minor = current.Minor;
    only.Features = current.Features;
    only.Scope = current.Scope;
    only.DynamicArtifacts = grants;
    if (only.ValidateDynamicArtifacts(AllowedCDNHosts)) return stale();
  }
  std::map<std::string, mm::hostaccess::DynamicArtifactGrant> dynamicByRef;
  for (const auto& g : grants) dynamicByRef[g.PackageRef.String()] = g;

  // Despite its name this becomes the highest trust revision among the materials: 4, 6 and 5 give
  // 6. AuthorizeArtifact later refuses once the authority's own revision is above it.
  std::uint64_t minimum = 0;
  std::map<std::pair<std::string, std::string>, mm::integration::Document> sources;
  std::optional<mm::integration::Document> selected;
  for (const mm::signing::VerifiedMaterial& m : materials) {
    auto revision = m.Evidence.TrustRevision.Uint64();
    if (!m.Evidence.TrustRevision.Present() || !revision) return mm::domain::ErrInvalidValue;
    // Raised before the purpose is looked at, so materials skipped below count as well.
    minimum = std::max(minimum, *revision);
    const std::string purpose = m.Evidence.Purpose.String();
    if (purpose != "MOD_SOURCE_V1" && purpose != "MOD_INTEGRATION_V1") continue;
    // The verifier validated the document; its validated form is the
    // integration library's.
    auto doc = mm::integration::Validate(m.Document.Kind, m.Document.Bytes);
    if (!doc) return stale();
    if (purpose == "MOD_SOURCE_V1") {
      // Keyed by ID and revision together, so a binding to revision 3 of a source never picks up
      // revision 4.
      sources.insert_or_assign({m.Evidence.Header.ID.String(), m.Evidence.Header.Revision.String()}, *doc);
    } else {
      // A plan has one integration document; a second makes it stale rather than replacing the
      // first.
      if (selected) return stale();
      selected = *doc;
    }
  }
  if (!selected) return unavailable();
  auto requirements = selected->Requirements();
  if (!requirements) return unavailable();
  // The command's action must be among those the integration lists, checked before any callback
  // can start a fetch.
  const std::string action = work.Document.Command.Action.String();
  if (std::none_of(requirements->Actions.begin(), requirements->Actions.end(),
                   [&](const mm::domain::Action& a) { return a.String() == action; })) {
    return unavailable();
  }
  std::map<std::string, mm::integration::SourceBinding> bindings;
  for (const auto& b : requirements->Sources) bindings[b.Reference.ID.String()] = b;

  // The per-instance downloader is opened by the first fetch and closed
  // once, whatever the outcome.
  std::optional<OpenedDownloader> opened;
  // Captures the locals of Prepare by reference, so it must not be kept or called after Prepare
  // returns.
  auto acquire = [&](const Context& c, const mm::planner::PlanPackage& package) -> Result<acquiredArtifact> {
    std::shared_ptr<mm::download::Downloader> downloader;
    if (opened) {
      downloader = opened->Downloader;
    } else if (OpenDownloader) {
      // If opening fails, the error returns before the assignment; opened stays empty, there is
      // nothing to close, and a later fetch tries again.
      opened = QB_TRY(OpenDownloader(c, work.Instance.InstanceID));
      downloader = opened->Downloader;
    } else {
      downloader = Downloader;
    }
    if (!downloader) return Fail(unavailable());
    auto binding = bindings.find(package.Identity.SourceID.String());
    if (binding == bindings.end()) return Fail(stale());
    // Stays empty when no verified source document has the binding's exact revision; the fetch is
    // handed that absence to deal with.
    std::optional<mm::integration::Document> source;
    if (auto s = sources.find({binding->second.Reference.ID.String(), binding->second.Reference.Revision.String()});
        s != sources.end()) {
      source = s->second;
    }
    // A grant for this package ref selects the mirror; without one the release source is used.
    if (auto g = dynamicByRef.find(package.Identity.PackageRef.String()); g != dynamicByRef.end()) {
      return fetchDynamicCOS(c, *downloader, authority, current, minimum, requirements->EcosystemID, binding->second,
                             source, package, g->second);
    }
    return fetch(c, *downloader, authority, current.Principal, current.Grant, current.Plan->SHA256, minimum,
                 requirements->EcosystemID, binding->second, source, package);
  };
  const nativeAcquireFunc nativeAcquire =
      workshopAcquire(authority, current, minimum, *selected, requirements->EcosystemID, bindings, sources, work, batch);
  Error result = prepareFamilies(ctx, *selected, bindings, work, batch, dynamicByRef, acquire, nativeAcquire);
  // Runs after a failed preparation too. A close error is joined to the result, so it does not
  // hide why the preparation failed.
  if (opened && opened->Close) {
    if (Error closed = opened->Close()) result = Join(result, closed);
  }
  return result;
}

// Compares the request with the grant first and asks the authority afterwards, so a request that
// does not match costs no read. The authority is then read anew at each call, which lets a
// withdrawn or changed authorisation stop a fetch midway.
Result<mm::download::Grant> ReleaseRuntime::AuthorizeArtifact(const Context& ctx,
                                                             const mm::download::Request& request) const {
  const artifactGrant* grant = ctx.Value(artifactKey);
  if (grant == nullptr || grant->authority == nullptr) return Fail(stale());
  const mm::download::Request& expected = grant->expected;
  if (!(request.Scope == expected.Scope)) return Fail(stale());
  if (!(request.Package.PackageRef == expected.Package.PackageRef) ||
      !request.Package.SamePackage(expected.Package)) {
    return Fail(stale());
  }
  // Compared in canonical form.
  if (request.Identity.canonical() != expected.Identity.canonical()) return Fail(stale());
  Authority current = QB_TRY(grant->authority->Current(ctx, false));
  auto trust = current.TrustRevision.Uint64();
  // With a minimum of 6, a current trust revision of 5 or 6 passes and 7 is stale: the materials
  // were verified under older trust.
  if (!current.TrustRevision.Present() || !trust || grant->minimum < *trust) return Fail(stale());
  if (grant->requireTakeover && !current.LocalModFilesAuthorized()) return Fail(stale());
  // The request already equals the grant; this compares it with the authority as it stands now, so
  // a grant from before a change of account or instance no longer serves.
  if (!(current.Binding.InstanceID == request.Scope.InstanceID) ||
      !(current.Principal.AccountID == request.Scope.AccountID)) {
    return Fail(stale());
  }
  if (!(current.Grant.AuthorizationRevision == request.Scope.AuthorizationRevision)) return Fail(stale());
  // A grant bound to a single endpoint also needs the mirror feature at this moment; other grants
  // skip the test.
  if (grant->strictSingleEndpoint && mm::modwire::RequireDynamicCOSMirror(current.Minor, current.Features)) {
    return Fail(unavailable());
  }
  // The endpoint comes from the grant, so the request cannot choose where to download from.
  return mm::download::Grant{.CacheAllowed = grant->cacheAllowed,
                             .StrictSingleEndpoint = grant->strictSingleEndpoint,
                             .Endpoints = {grant->endpoint}};
}

}  // namespace qb::gamehost::modexecution
