// Native package bindings: every package a native (Palworld) deployment
// deploys bound to one immutable source version and one content digest,
// read from the three places that carry them (the catalog qualifications of
// a native integration, the dynamically delivered and the retained packages
// of a plan, and the Workshop evidence of a plan), and the checks that a
// plan's frozen native policy is the integration's own native material
// plus only the output profiles of the plan's extra packages.
//
// Pure functions over decoded documents: no files, no network, no state.
// A plan that no longer fits what it was made from is MOD_PLAN_STALE; a
// malformed binding list is MOD_INVALID_INPUT.
//
//   auto bindings = QB_TRY(planner::DynamicPlanBindings(doc));
//   QB_CHECK(planner::NativeExecutionPolicy(doc, integration));
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "base/time/clock.h"
#include "modmanager/domain/package.h"
#include "modmanager/domain/values.h"
#include "base/context/context.h"
#include "modmanager/hostaccess/dynamic_grant.h"
#include "modmanager/integration/integration.h"
#include "modmanager/workshoprules/rules.h"
#include "modmanager/nativeformat/nativeformat.h"
#include "modmanager/planner/plan.h"
#include "modmanager/providers/read_model.h"

namespace qb::modmanager::planner {

// The only deployment driver of native integrations.
inline constexpr std::string_view kNativeDriver = "PALWORLD_WORKSHOP_V1";
// The bound of the canonical form of native material.
inline constexpr std::int64_t kNativeMaterialMaxBytes = 516096;
// Dynamic packages and retained packages per plan.
inline constexpr std::size_t kMaxExtraPackages = 64;
// The largest dynamically delivered package.
inline constexpr std::uint64_t kMaxDynamicBytes = std::uint64_t{1} << 30;

// One element of a declaration's dependency_bindings.
struct NativeDependency {
  ID SourceID;
  ID PackageRef;
  std::string Version;
  std::string ContentRevision;
  Digest SHA256;
  std::string Name;
  friend bool operator==(const NativeDependency&, const NativeDependency&) = default;
};
QB_JSON_FIELDS(NativeDependency, field("source_id", &NativeDependency::SourceID),
               field("package_ref", &NativeDependency::PackageRef), field("version_id", &NativeDependency::Version),
               field("content_revision", &NativeDependency::ContentRevision),
               field("content_sha256", &NativeDependency::SHA256), field("package_name", &NativeDependency::Name));

// One native package bound to a fixed source version.
struct NativeBinding {
  Reference Source;  // the source registration that delivers it, at a fixed revision
  ID PackageRef;
  std::string PackageID;
  std::string Version;          // immutable source version
  std::string ContentRevision;  // immutable content revision
  Digest SHA256;                // of the package content (the archive)
  Decimal Size;
  json::RawJSON Package;  // the native declaration, byte for byte

  // The declaration's dependency_bindings; MOD_INVALID_INPUT when it does
  // not decode or the member is absent or null ([] is none).
  Result<std::vector<NativeDependency>> Dependencies() const;
  friend bool operator==(const NativeBinding&, const NativeBinding&) = default;
};
QB_JSON_FIELDS(NativeBinding, field("source_ref", &NativeBinding::Source),
               field("package_ref", &NativeBinding::PackageRef), field("package_id", &NativeBinding::PackageID),
               field("version_id", &NativeBinding::Version),
               field("content_revision", &NativeBinding::ContentRevision),
               field("content_sha256", &NativeBinding::SHA256), field("size_bytes", &NativeBinding::Size),
               field("native_package", &NativeBinding::Package));

// What the bindings read of a native declaration; every other member is
// the integration format's.
struct nativePackage {
  std::string Name;
  std::string Version;
  std::string Directory;  // source_directory_id
  Digest InfoSHA256;
  Digest TreeSHA256;
  std::string OutputRef;
  std::string MinRevision;
  std::vector<std::string> RuleTypes;
  std::string ContentScope;  // "COS_MIRROR", "WORKSHOP_TASK", or empty for a catalog package
  friend bool operator==(const nativePackage&, const nativePackage&) = default;
};
QB_JSON_FIELDS(nativePackage, field("package_name", &nativePackage::Name),
               field("package_version", &nativePackage::Version),
               field("source_directory_id", &nativePackage::Directory),
               field("info_sha256", &nativePackage::InfoSHA256),
               field("package_tree_sha256", &nativePackage::TreeSHA256),
               field("output_profile_ref", &nativePackage::OutputRef),
               field("min_revision", &nativePackage::MinRevision),
               field("server_rule_types", &nativePackage::RuleTypes),
               field("content_scope", &nativePackage::ContentScope, omitempty));
// The declaration read leniently (unknown members skipped).
Result<nativePackage> decodeNativePackage(std::string_view bytes);

// A dynamically delivered package as the Workshop native check receives it.
struct DynamicNativePackage {
  PackageIdentity Identity;
  NativeBinding Binding;
  std::string DisplayVersion;
  hostaccess::PackageContent Content;
  std::optional<json::Value> OutputProfile;  // its member "ref" names it
};
// The control server writes these records with their field names as keys.
QB_JSON_FIELDS(DynamicNativePackage, field("Identity", &DynamicNativePackage::Identity),
               field("Binding", &DynamicNativePackage::Binding),
               field("DisplayVersion", &DynamicNativePackage::DisplayVersion),
               field("Content", &DynamicNativePackage::Content),
               field("OutputProfile", &DynamicNativePackage::OutputProfile, omitempty));
// One record decoded strictly (unknown or repeated keys refused), its
// output profile, when present, an object; ErrInvalidValue otherwise.
Error DecodeDynamicNativePackage(std::string_view bytes, DynamicNativePackage& out);

// The native part of an integration document and of a plan's frozen native
// policy.
struct nativeMaterial {
  json::Value Deployment;                   // an object
  std::vector<json::Value> Runtimes;        // objects
  std::vector<json::Value> Outputs;         // objects
  std::vector<json::Value> Verifications;   // objects
  std::vector<json::RawJSON> Qualifications;

  // The five members canonicalised within kNativeMaterialMaxBytes; the
  // encoder's or canonicaliser's error unchanged.
  Result<std::string> canonical() const;
};
QB_JSON_FIELDS(nativeMaterial, field("native_deployment", &nativeMaterial::Deployment),
               field("runtime_profiles", &nativeMaterial::Runtimes),
               field("output_profiles", &nativeMaterial::Outputs),
               field("verification_profiles", &nativeMaterial::Verifications),
               field("catalog_qualifications", &nativeMaterial::Qualifications));
// strict refuses members other than the five.
Result<nativeMaterial> decodeNativeMaterial(std::string_view bytes, bool strict);

// ---- native bindings and dynamically delivered packages

// Whether the document's native_deployment names the native driver. Never
// fails: an undecodable document is not native.
bool IsNativeIntegration(const integration::Document& document);
// The catalog qualifications of a native integration in document order,
// unchecked; none for another document. MOD_INVALID_INPUT when they do not
// decode or are absent, null or empty.
Result<std::vector<NativeBinding>> NativeBindings(const integration::Document& document);
// The nine-digit source directory number of a dynamically delivered
// package, from 100000000 to 899999999.
std::string DynamicSourceDirectoryID(const ID& package_ref);
// The declaration (without its content scope) of a downloaded dynamic
// package whose source is among allowed; MOD_PLAN_STALE otherwise.
Result<nativePackage> validateDynamicPackageInput(const DynamicNativePackage& item,
                                                  const std::set<std::pair<std::string, std::string>>& allowed);
// The dynamic packages of the plan checked against its solver result,
// applied set, deployment and stored Info.json bytes, in plan order.
Result<std::vector<NativeBinding>> DynamicPlanBindings(const PlanDocument& doc);
// Whether the read-model version is exactly the bound version.
bool nativeVersionMatches(const NativeBinding& binding, const providers::Model& model);

// ---- retained packages

// The retained packages of the plan checked in the same way, in plan
// order; MOD_PLAN_STALE for any disagreement.
Result<std::vector<NativeBinding>> RetainedPlanBindings(const PlanDocument& doc);
// A kept package's Info.json: under its game's manifest rules when the
// built-in registry has a Workshop game spec for the ecosystem (MOD_PLAN_STALE for an
// error or any rule issue), else as a Workshop Info.json with that parser's
// own error.
Result<nativeformat::Info> parseRetainedManifest(std::string_view ecosystem_id, std::string_view bytes,
                                                 const workshoprules::SealedTree* tree);
// Both texts are JSON of equal value: key order, white space and the form
// of a number (compared as a double) do not matter.
bool jsonEqual(std::string_view a, std::string_view b);

// ---- Workshop plan binding and native execution policy

// The one Workshop task member of the native deployment that matches the
// plan's Workshop evidence, as a binding; MOD_PLAN_STALE otherwise.
Result<NativeBinding> WorkshopPlanBinding(const PlanDocument& doc);
// The output profile references the retained, dynamic and Workshop
// packages add, in that order; MOD_PLAN_STALE for one that is missing,
// repeated or among base.
Result<std::vector<std::string>> extraNativeOutputRefs(const PlanDocument& doc, const std::set<std::string>& base);
// The digest of the frozen native policy with the extra profiles removed.
Result<Digest> NativeBasePolicyDigest(const PlanDocument& doc);
// The frozen native policy is exactly the integration's native material
// plus the extra profiles, in canonical form.
Error NativeExecutionPolicy(const PlanDocument& doc, const integration::Document& integration);

// ---- the Workshop native package check

// A Workshop item that is a native game package, as the preflight offers it.
struct WorkshopNativeInput {
  std::vector<nativeformat::SourceFile> SourceFiles;  // the sealed files; may be empty
  integration::Published Integration;
  integration::Published Source;  // the Workshop source material
  integration::WorkshopCheckTarget Target;
  ID PackageRef;  // the reference the item is planned under
  std::string Info;  // its Info.json
  std::map<std::string, std::string> DependencyInfos;  // by NativeInfoKey
  std::vector<Candidate> Candidates;
  std::vector<DynamicNativePackage> DynamicPackages;
  integration::Document Ruleset;
  const workshoprules::Registry* Registry = nullptr;  // the built-in one when null
};

struct WorkshopNativeIssue {
  std::string Code;
  std::string PackageName;  // the package the finding is about, or the one that depends
  std::string Object;
  std::optional<workshoprules::DeclaredRule> Rule;
  std::vector<ID> DependencyPath;
  friend bool operator==(const WorkshopNativeIssue&, const WorkshopNativeIssue&) = default;
};

struct WorkshopNativeResult {
  nativeformat::Info Info;
  std::string InfoBytes;
  std::vector<NativeBinding> Dependencies;  // each once, by NativeInfoKey text
  std::vector<Edge> Edges;                  // one required edge per resolved name
  std::vector<WorkshopNativeIssue> Issues;  // any issue blocks the package
  bool Blocked = false;
  std::optional<workshoprules::ResolvedPlan> Resolved;  // files given and no resolution issue
};

// Checks the item's Info.json under its game's rules, its install rules,
// its name against the packages the integration binds, and every
// dependency it names, resolved to exactly one bound native package whose
// reviewed Info.json and verified version fit, in turn and without a cycle,
// within 1,000,000 steps and 2 s. Findings are issues; errors are
// MOD_INVALID_INPUT (input over its limits, a record that does not decode),
// MOD_SOLVER_LIMIT, MOD_PLAN_STALE (a dynamic package offered twice), the
// caller's cancellation and the errors of the checks it runs. The 2 s are
// measured on clock.
Result<WorkshopNativeResult> CheckWorkshopNative(const Context& ctx, const WorkshopNativeInput& input,
                                                 const Clock& clock);
// Whether the names and the records' package names are the same multiset,
// compared exactly.
bool nativeDependencyNamesMatch(std::vector<std::string> names, const std::vector<NativeDependency>& declared);

}  // namespace qb::modmanager::planner
