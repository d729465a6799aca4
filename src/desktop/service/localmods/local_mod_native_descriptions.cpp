/*
 * Rebuilds the Palworld launch descriptions of a set of packages from what a native preparation
 * stored as JSON. The integration material is validated and the stored policy tied to it first,
 * then the plan is decoded, and each member of the set is matched to a binding from the curated
 * material or from the plan's evidence. Describing runs in two rounds, because packages bound by
 * retained or Workshop evidence need finished descriptions of their dependencies. No state is kept
 * between calls, and evidence that does not fit together ends in the plan-stale error.
 */
#include "desktop/service/localmods/local_mod_native_descriptions.h"

#include <optional>
#include <set>

#include "modmanager/nativeformat/nativeformat.h"
#include "base/json/bind.h"
#include "modmanager/domain/errors.h"
#include "modmanager/planner/native.h"

namespace qb::desktop::service {

namespace {

namespace mm = modmanager;
namespace palworld = mm::executor::native::palworld;
using mm::domain::CodePlanStale;
using mm::planner::NativeBinding;

// The limit is inclusive: 64 packages pass, 65 make the preparation stale.
constexpr std::size_t kMaxDeploymentPackages = 64;
const std::string kWorkshopPrefix = "game/Mods/Workshop/";

Error stale() { return CodePlanStale.AsError(); }


struct downloadIdentity {
  mm::domain::Digest SHA256;
};
struct deploymentVersion {
  std::string VersionID;
  downloadIdentity Download;
};
// Binds just the identity, version and digest, which is what nativePreparedPlan copies into a
// resolved package.
struct deploymentPackage {
  mm::domain::PackageIdentity Identity;
  deploymentVersion Version;
};
struct deploymentPackages {
  std::vector<deploymentPackage> Packages;
};
struct outputProfileRef {
  std::string Ref;
};
// Profiles stay raw because their text is handed on whole to the describe calls; the ref is
// decoded from it separately to serve as the lookup key.
struct outputProfiles {
  std::vector<json::RawJSON> Profiles;
};


QB_JSON_FIELDS(downloadIdentity, field("sha256", &downloadIdentity::SHA256));
QB_JSON_FIELDS(deploymentVersion, field("version_id", &deploymentVersion::VersionID),
               field("download_identity", &deploymentVersion::Download));
QB_JSON_FIELDS(deploymentPackage, field("identity", &deploymentPackage::Identity),
               field("version", &deploymentPackage::Version));
QB_JSON_FIELDS(deploymentPackages, field("packages", &deploymentPackages::Packages));
QB_JSON_FIELDS(outputProfileRef, field("ref", &outputProfileRef::Ref));
QB_JSON_FIELDS(outputProfiles, field("output_profiles", &outputProfiles::Profiles));


// Decides how a policy is proven. One non-empty text among the three is enough to need the plan;
// with none, the policy must equal the material's projection byte for byte.
bool hasNonCuratedEvidence(const mm::journal::NativePreparation& p) {
  return !p.Workshop.text.empty() || !p.RetainedPackages.text.empty() || !p.DynamicPackages.text.empty();
}

// Swaps the decoder's error for the stale one, so callers can pass a failure straight on.
template <typename T>
Result<T> strict(const json::RawJSON& raw) {
  auto v = json::Unmarshal<T>(raw.text, json::DecodeOptions::Strict());
  if (!v) return Fail(stale());
  return v;
}

// A member whose description has to wait for others. The request points at the document local to
// nativeDescriptions, so an item must not outlive that call; the binding is a copy.
struct pendingNonCurated {
  NativeBinding binding;
  palworld::Request request;
};

}  // namespace

// Counts elements without decoding them, for log fields. A text that does not decode yields 0
// rather than an error, so logging cannot fail a run.
int countNativeRetainedPackages(const mm::journal::NativePreparation& p) {
  if (p.RetainedPackages.text.empty()) return 0;
  auto list = json::Unmarshal<std::vector<json::RawJSON>>(p.RetainedPackages.text, json::DecodeOptions::Lenient());
  return list ? static_cast<int>(list->size()) : 0;
}

// Decodes without proving the policy; nativeMaterial does that. An empty text means the evidence
// is absent, and the matching plan field is then left untouched.
Result<mm::planner::PlanDocument> nativePreparedPlan(const mm::journal::NativePreparation& p) {
  mm::planner::PlanDocument plan;
  plan.Command.Action = p.Action.empty() ? std::string("INSTALL") : p.Action;
  plan.NativeDeployment = p.Deployment;
  plan.NativePolicy = p.Policy;
  plan.NativeInfos = p.Infos;
  auto deployment = json::Unmarshal<deploymentPackages>(p.Deployment.text, json::DecodeOptions::Lenient());
  if (!deployment || deployment->Packages.size() > kMaxDeploymentPackages) return Fail(stale());
  std::vector<mm::planner::Resolved> after;
  for (const auto& entry : deployment->Packages) {
    mm::planner::Resolved r;
    r.Identity = entry.Identity;
    r.VersionID = entry.Version.VersionID;
    r.ContentSHA256 = entry.Version.Download.SHA256;
    after.push_back(std::move(r));
  }
  // Set even when there are no packages, so {"packages": []} gives an empty list, and
  // nativeDescriptions then compares the member count with 0.
  plan.Solver.After = std::move(after);
  if (!p.RetainedPackages.text.empty()) {
    plan.RetainedPackages = QB_TRY(strict<std::vector<mm::planner::RetainedPackageEvidence>>(p.RetainedPackages));
    // Absent evidence is an empty text, so a list that is present but holds nothing, "[]",
    // contradicts itself.
    if (plan.RetainedPackages.empty()) return Fail(stale());
  }
  if (!p.DynamicPackages.text.empty()) {
    plan.DynamicPackages = QB_TRY(strict<std::vector<mm::planner::DynamicPackageEvidence>>(p.DynamicPackages));
    if (plan.DynamicPackages.empty()) return Fail(stale());
  }
  // Unlike the two lists above, "[]" is accepted here: having nothing applied is a valid state.
  if (!p.NativeApplied.text.empty()) {
    plan.NativeApplied = QB_TRY(strict<std::vector<mm::planner::Installed>>(p.NativeApplied));
  }
  if (!p.Workshop.text.empty()) {
    auto workshop = json::Unmarshal<mm::planner::WorkshopPlanEvidence>(p.Workshop.text, json::DecodeOptions::Lenient());
    // Workshop evidence is tied to one host, so evidence naming a host other than the
    // preparation's is stale.
    if (!workshop || workshop->Binding.HostID != p.HostID) return Fail(stale());
    plan.Workshop = std::move(*workshop);
  }
  return plan;
}

// A refusal by the validator is passed on unchanged; the checks after it report stale, so callers
// can tell invalid material from a preparation that disagrees with itself.
Result<mm::integration::Document> nativeMaterial(const mm::journal::NativePreparation& p) {
  auto document = QB_TRY(mm::integration::Validate("integration", p.Material.text));
  if (!json::Unmarshal<std::map<std::string, json::RawJSON>>(document.JSON(), json::DecodeOptions::Lenient())) {
    return Fail(stale());
  }
  auto material = mm::planner::decodeNativeMaterial(document.JSON(), false);
  if (!material) return Fail(stale());
  auto projection = material->canonical();
  if (!projection) return Fail(stale());
  // The digest covers the stored bytes, so one added space breaks it. If the digest was recomputed
  // to match, the projection comparison below still refuses the text.
  if (modmanager::nativeformat::Digest(p.Policy.text) != p.PolicySHA256) return Fail(stale());
  if (hasNonCuratedEvidence(p)) {
    auto plan = QB_TRY(nativePreparedPlan(p));
    // Joining keeps the stale code for callers that test for it and the planner's reason for the
    // message.
    if (Error err = mm::planner::NativeExecutionPolicy(plan, document)) return Fail(Join(stale(), err));
  } else if (*projection != p.Policy.text) {
    return Fail(stale());
  }
  return document;
}

Result<std::map<mm::domain::ID, palworld::Description>> nativeDescriptions(
    const mm::journal::NativePreparation& p, const std::vector<mm::journal::SetMember>& members) {
  auto document = QB_TRY(nativeMaterial(p));
  const auto curated = QB_TRY(mm::planner::NativeBindings(document));
  // Retained and Workshop bindings share the first map; dynamic ones are kept apart because they
  // are described by another call and do not wait for dependencies. A key may be in one map at
  // most.
  std::map<std::string, NativeBinding> nonCurated, dynamic;
  std::optional<NativeBinding> task;
  std::map<std::string, std::string> profilesByRef;
  std::optional<mm::planner::PlanDocument> plan;
  const bool extra = hasNonCuratedEvidence(p);
  if (extra) {
    plan = QB_TRY(nativePreparedPlan(p));
    auto profiles = json::Unmarshal<outputProfiles>(p.Policy.text, json::DecodeOptions::Lenient());
    if (!profiles || profiles->Profiles.empty()) return Fail(stale());
    for (const auto& raw : profiles->Profiles) {
      auto ref = json::Unmarshal<outputProfileRef>(raw.text, json::DecodeOptions::Lenient());
      // A repeated ref would make the lookup by a package's OutputRef ambiguous, so it is refused
      // instead of letting the last profile win.
      if (!ref || ref->Ref.empty() || profilesByRef.contains(ref->Ref)) return Fail(stale());
      profilesByRef[ref->Ref] = raw.text;
    }
    for (auto& b : QB_TRY(mm::planner::RetainedPlanBindings(*plan))) {
      const std::string key = mm::planner::NativeInfoKey(b.PackageRef, b.Version);
      if (nonCurated.contains(key)) return Fail(stale());
      nonCurated[key] = std::move(b);
    }
    for (auto& b : QB_TRY(mm::planner::DynamicPlanBindings(*plan))) {
      const std::string key = mm::planner::NativeInfoKey(b.PackageRef, b.Version);
      if (nonCurated.contains(key) || dynamic.contains(key)) return Fail(stale());
      dynamic[key] = std::move(b);
    }
    if (!p.Workshop.text.empty()) {
      auto b = QB_TRY(mm::planner::WorkshopPlanBinding(*plan));
      const std::string key = mm::planner::NativeInfoKey(b.PackageRef, b.Version);
      if (nonCurated.contains(key) || dynamic.contains(key)) return Fail(stale());
      // Copied into the map for the member lookup, then moved into task, which records that some
      // member still has to claim it. The copy must come first.
      nonCurated[key] = b;
      task = std::move(b);
    }
  }

  std::map<mm::domain::ID, palworld::Description> out;
  std::set<mm::domain::ID> seen;
  std::vector<pendingNonCurated> pending;
  bool taskMatched = false;
  for (const auto& member : members) {
    const auto& pkg = member.Package;
    const auto& ref = pkg.Identity.PackageRef;
    // Duplicates are judged by package reference alone, so one package in two versions is refused
    // too. Later code dereferences InstalledVersion on the strength of this check.
    if (!pkg.InstalledVersion || seen.contains(ref)) return Fail(stale());
    seen.insert(ref);
    const auto& version = *pkg.InstalledVersion;
    const std::string key = mm::planner::NativeInfoKey(ref, version.VersionID);
    const NativeBinding* binding = nullptr;
    const bool isDynamic = dynamic.contains(key);
    // Evidence bindings win over curated ones with the same reference and version. The pointer
    // stays valid because the maps and the curated list no longer change.
    if (isDynamic) {
      binding = &dynamic.at(key);
    } else if (nonCurated.contains(key)) {
      binding = &nonCurated.at(key);
    } else {
      for (const auto& b : curated) {
        if (b.PackageRef == ref && b.Version == version.VersionID) {
          binding = &b;
          break;
        }
      }
    }
    if (binding == nullptr) return Fail(stale());
    auto declaration = mm::planner::decodeNativePackage(binding->Package.text);
    if (!declaration || declaration->Directory.empty()) return Fail(stale());
    // The closing slash matters: directory "1" must not take in
    // "game/Mods/Workshop/10/Scripts/other.lua".
    const std::string prefix = kWorkshopPrefix + declaration->Directory + "/";
    palworld::Request request;
    request.Material = &document;
    request.Source = mm::integration::Reference{binding->Source.ID, binding->Source.Revision};
    request.Identity = pkg.Identity;
    request.Version = version;
    request.ContentRevision = binding->ContentRevision;
    if (p.Infos) {
      // A package without an entry keeps empty InfoBytes; that is no failure at this point.
      if (auto info = p.Infos->find(key); info != p.Infos->end()) {
        request.InfoBytes.assign(info->second.begin(), info->second.end());
      }
    }
    for (const auto& source : p.Sources.value_or(std::vector<mm::journal::NativeSourceFile>{})) {
      const std::string& path = source.Path.String();
      // Paths become relative to the package: for directory "2",
      // "game/Mods/Workshop/2/Scripts/main.lua" turns into "Scripts/main.lua".
      if (path.starts_with(prefix)) request.Files.push_back({path.substr(prefix.size()), source.Size, source.SHA256});
    }
    // The key holds just reference and version, so the digest, source and package ID are compared
    // here for the two evidence branches.
    const bool bound = request.Version.VersionID == binding->Version &&
                       request.Version.ContentSHA256 == binding->SHA256 &&
                       request.Identity.SourceID == binding->Source.ID &&
                       request.Identity.PackageID == binding->PackageID;
    if (isDynamic) {
      if (!bound || declaration->OutputRef.empty() || !profilesByRef.contains(declaration->OutputRef)) {
        return Fail(stale());
      }
      out[ref] = QB_TRY(palworld::DescribeDynamic(request, binding->Package.text, profilesByRef[declaration->OutputRef]));
    } else if (nonCurated.contains(key)) {
      if (!bound) return Fail(stale());
      if (task && task->PackageRef == binding->PackageRef && task->Version == binding->Version) {
        if (taskMatched) return Fail(stale());
        taskMatched = true;
      }
      // Deferred because its dependencies may be members that come later in the list and have no
      // description yet.
      pending.push_back({*binding, std::move(request)});
    } else {
      out[ref] = QB_TRY(palworld::Describe(request));
    }
  }
  // Workshop evidence that no member claims means the plan and the set differ.
  if (task && !taskMatched) return Fail(stale());

  // Items are described in member order and each result joins out, so an item can use an earlier
  // one; a dependency on a later one is not found and gives stale.
  for (auto& item : pending) {
    std::set<mm::domain::ID> visited;
    std::vector<palworld::Description> dependencies;
    // Walks depth first, listing a dependency before its own. With B and C both needing D, the
    // order is B, D, C: the visited set drops the repeat and also ends cycles. A std::function is
    // used so that the lambda can call itself. Inner dependencies are followed through curated
    // bindings.
    std::function<Error(const mm::planner::NativeDependency&)> visit =
        [&](const mm::planner::NativeDependency& dep) -> Error {
      if (visited.contains(dep.PackageRef)) return {};
      visited.insert(dep.PackageRef);
      auto found = out.find(dep.PackageRef);
      if (found == out.end()) return stale();
      dependencies.push_back(found->second);
      for (const auto& b : curated) {
        if (b.PackageRef != dep.PackageRef || b.Version != dep.Version) continue;
        for (const auto& inner : QB_TRY(b.Dependencies())) QB_CHECK(visit(inner));
      }
      return {};
    };
    for (const auto& dep : QB_TRY(item.binding.Dependencies())) QB_CHECK(visit(dep));
    auto declaration = mm::planner::decodeNativePackage(item.binding.Package.text);
    if (!declaration || !profilesByRef.contains(declaration->OutputRef)) return Fail(stale());
    out[item.binding.PackageRef] = QB_TRY(palworld::DescribePreparedWorkshop(
        item.request, item.binding.Package.text, profilesByRef[declaration->OutputRef], dependencies));
  }
  // The plan is set just when there is extra evidence, so this return must stay ahead of the
  // dereference below.
  if (!extra) return out;

  const auto& resolved = plan->Solver.After.value_or(std::vector<mm::planner::Resolved>{});
  // Member references are unique, so equal sizes plus a match for each member leave no resolved
  // package unaccounted for.
  if (members.size() != resolved.size()) return Fail(stale());
  for (const auto& member : members) {
    const auto& pkg = member.Package;
    const auto match = std::find_if(resolved.begin(), resolved.end(), [&](const mm::planner::Resolved& r) {
      return r.Identity == pkg.Identity && r.VersionID && r.ContentSHA256 &&
             *r.VersionID == pkg.InstalledVersion->VersionID && *r.ContentSHA256 == pkg.InstalledVersion->ContentSHA256;
    });
    if (match == resolved.end()) return Fail(stale());
  }
  return out;
}

}  // namespace qb::desktop::service
