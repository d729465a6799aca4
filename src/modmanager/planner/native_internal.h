// What the native binding checks share inside the planner.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "modmanager/domain/errors.h"
#include "modmanager/planner/native.h"

namespace qb::modmanager::planner {

inline Error stale() { return domain::CodePlanStale.AsError(); }

// One member of a plan's deployment target set.
struct deploymentEntry {
  PackageIdentity Identity;
  json::RawJSON Package;
};
QB_JSON_FIELDS(deploymentEntry, field("identity", &deploymentEntry::Identity),
               field("native_package", &deploymentEntry::Package));
struct deploymentList {
  std::vector<deploymentEntry> Packages;
};
QB_JSON_FIELDS(deploymentList, field("packages", &deploymentList::Packages));

// The deployment target set by package reference: empty when
// native_deployment is absent, blank or null; MOD_PLAN_STALE when it does
// not decode or names a package twice.
Result<std::map<ID, deploymentEntry>> deploymentTargets(const PlanDocument& doc);

// A version of the solver's result or of the last applied set.
struct indexedVersion {
  PackageIdentity identity;
  std::optional<std::string> version;
  std::optional<Digest> content;
};
// By NativeInfoKey; a later element with the same key replaces an earlier.
using versionIndex = std::map<std::string, indexedVersion>;
versionIndex resolvedIndex(const PlanDocument& doc);
versionIndex appliedIndex(const PlanDocument& doc);
// The same identity, every member compared, and exactly this version and
// content digest.
bool versionFits(const indexedVersion& v, const PackageIdentity& identity, const std::string& version,
                 const Digest& content);

// What an extra package of a plan is checked against: the deployment
// target set, the solver's result and the last applied set.
struct planSets {
  const PlanDocument& doc;
  std::map<ID, deploymentEntry> deployment;
  versionIndex after;
  versionIndex applied;
  static Result<planSets> Of(const PlanDocument& doc);

  // The package version is in the solver's result, the applied set or
  // both, each time with this identity, version and content digest; where
  // the solver has it and the deployment is not empty, the deployment
  // holds it with the same identity and a declaration of equal value; and
  // native_infos holds its Info.json, whose digest is info. The Info.json
  // bytes, or MOD_PLAN_STALE.
  Result<std::string> check(const PackageIdentity& identity, const std::string& version, const Digest& content,
                            const json::RawJSON& package, const Digest& info) const;
};

// The integration document forms of IsNativeIntegration, NativeBindings
// and NativeExecutionPolicy, over the document's encoded JSON.
bool isNativeJSON(std::string_view encoded);
Result<std::vector<NativeBinding>> nativeBindingsOf(std::string_view encoded);
Error nativeExecutionPolicy(const PlanDocument& doc, std::string_view integration);

// s without the ASCII white space around it.
std::string_view trimSpace(std::string_view s);

}  // namespace qb::modmanager::planner
