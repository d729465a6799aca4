// The release policy and the release qualifier.
#include "gamehost/modexecution/release_runtime.h"

#include <algorithm>

#include "modmanager/domain/errors.h"
#include "modmanager/providers/releases/material_policy.h"

namespace qb::gamehost::modexecution {

// Takes the HTTP policy and the repositories over as the document gives them; the limits can only
// be lowered here, never raised.
Result<ReleasePolicy> releasePolicy(const mm::integration::Document& source, const mm::providers::Scope& scope) {
  mm::releases::MaterialPolicy material = QB_TRY(mm::releases::MaterialHTTPPolicy(source, scope));
  // Compares as unsigned numbers before converting, because a document value above the signed
  // range would otherwise turn negative and slip under the cap. A package limit of 10 GiB becomes
  // 2 GiB, while 500 MiB stays.
  auto capped = [](std::uint64_t v, std::int64_t max) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(v, static_cast<std::uint64_t>(max)));
  };
  ReleasePolicy out;
  out.HTTP = std::move(material.HTTP);
  out.Repositories = std::move(material.Repositories);
  out.Limits.PackageBytes = capped(material.MaxDownloadBytes, kMaxReleasePackageBytes);
  out.Limits.ExpandedBytes = capped(material.MaxExpandedBytes, kMaxReleaseExpandedBytes);
  out.Limits.Entries = capped(material.MaxFiles, kMaxReleaseEntries);
  return out;
}

// Account, instance and authorisation revision are the scope fields AuthorizeArtifact holds
// against the current authority.
mm::providers::Scope sourceScope(const mm::ports::Principal& principal, const mm::ports::AccessGrant& access,
                                 const mm::integration::SourceBinding& binding, const std::string& ecosystem,
                                 const mm::domain::Digest& plan) {
  mm::providers::Scope scope;
  scope.AccountID = principal.AccountID;
  scope.InstanceID = access.Context.InstanceID;
  scope.Source = {binding.Reference.ID, binding.Reference.Revision};
  scope.EcosystemID = ecosystem;
  scope.AuthorizationRevision = access.AuthorizationRevision;
  scope.ContextDigest = plan;
  return scope;
}

// Context and scope play no part in the answer; package and version alone decide.
Result<json::RawJSON> releaseQualifier::Compatibility(const Context&, const mm::providers::Scope&,
                                                      const mm::domain::PackageIdentity& asked,
                                                      const std::string& askedVersion) const {
  // The version must match character for character, and the package both by its ref and by
  // SamePackage.
  if (askedVersion != version || asked.PackageRef != identity.PackageRef || !asked.SamePackage(identity)) {
    return Fail(mm::domain::CodePlanStale.AsError());
  }
  // Returns a copy, so the qualifier can be asked repeatedly.
  return compatibility;
}

}  // namespace qb::gamehost::modexecution
