// The Workshop evidence of a plan bound to its one Workshop task member of
// the native deployment, and the checks that the frozen native policy is
// the integration's native material plus only the extra packages' output
// profiles.
#include "modmanager/integration/integration.h"
#include "modmanager/planner/native.h"
#include "modmanager/planner/native_internal.h"
#include "modmanager/signing/canonical_json.h"
#include "modmanager/wire/binding.h"
#include "modmanager/workshopgames/workshopgames.h"
#include "modmanager/workshoprules/rules.h"

namespace qb::modmanager::planner {

namespace {

struct deployedVersion {
  std::string VersionID;
};
QB_JSON_FIELDS(deployedVersion, field("version_id", &deployedVersion::VersionID));
// The parts of a deployed package that the binding needs. Package stays raw JSON so that its text
// can be decoded for checking and also handed on in the binding.
struct deployedPackage {
  PackageIdentity Identity;
  deployedVersion Version;
  json::RawJSON Package;
};
QB_JSON_FIELDS(deployedPackage, field("identity", &deployedPackage::Identity),
               field("version", &deployedPackage::Version), field("native_package", &deployedPackage::Package));
struct deployedList {
  std::vector<deployedPackage> Packages;
};
QB_JSON_FIELDS(deployedList, field("packages", &deployedList::Packages));

// The evidence itself is whole and consistent.
bool validEvidence(const WorkshopPlanEvidence& e) {
  // Target.Manifest may be empty, but when set it must equal the manifest of the evidence. The
  // limit on TotalBytes lets WorkshopPlanBinding dereference NewDecimal without a check.
  return !e.Binding.Validate() && !e.Target.Validate() && !e.AttemptID.Validate() && modwire::ValidSteamID(e.Manifest) &&
         !e.SealedRef.Validate() && !e.TreeSHA256.Validate() && !e.BaselineSHA256.Validate() &&
         (e.Target.Manifest.empty() || e.Target.Manifest == e.Manifest) && e.FileCount >= 1 &&
         e.FileCount <= 100000 && e.TotalBytes >= 1 && e.TotalBytes <= domain::kMaxDecimal;
}

// The reference of an output profile: its "ref" when that is a non-empty
// text.
std::optional<std::string> profileRef(const json::Value& profile) {
  const json::Value* ref = profile.is_object() ? profile.Find("ref") : nullptr;
  if (ref == nullptr || !ref->is_string() || ref->string_value().empty()) return std::nullopt;
  return ref->string_value();
}

// Adds the output profile reference of each binding's declaration.
Error addOutputRefs(const std::vector<NativeBinding>& bindings, const std::set<std::string>& base,
                    std::set<std::string>& seen, std::vector<std::string>& out) {
  // seen is shared by the calls for retained, dynamic and Workshop bindings, so a reference used
  // by two of these groups fails just like a repeat within one.
  for (const NativeBinding& b : bindings) {
    Result<nativePackage> decl = decodeNativePackage(b.Package.text);
    if (!decl || decl->OutputRef.empty() || base.contains(decl->OutputRef) || !seen.insert(decl->OutputRef).second) {
      return stale();
    }
    // Order matters here: extraProfilesFollow later compares these references with the policy's
    // profiles position by position.
    out.push_back(decl->OutputRef);
  }
  return {};
}

// The profiles from position base on name exactly the extra references, in
// order.
bool extraProfilesFollow(const std::vector<json::Value>& outputs, std::size_t base,
                         const std::vector<std::string>& extra) {
  // The count must match exactly. With base 2 and three extra references there must be five
  // profiles, and positions 2, 3 and 4 are compared. This also keeps the index below in range.
  if (outputs.size() != base + extra.size()) return false;
  for (std::size_t i = 0; i < extra.size(); ++i) {
    const json::Value* ref = outputs[base + i].is_object() ? outputs[base + i].Find("ref") : nullptr;
    if (ref == nullptr || !ref->is_string() || ref->string_value() != extra[i]) return false;
  }
  return true;
}

// The policy is stored in canonical form.
bool canonicalPolicy(const PlanDocument& doc) {
  if (doc.NativePolicy.text.empty()) return false;
  // The stored text must equal its own canonical form byte for byte, so a policy that differs only
  // in spacing is refused.
  Result<std::string> canonical = signing::CanonicalJSON(doc.NativePolicy.text, kNativeMaterialMaxBytes);
  return canonical && *canonical == doc.NativePolicy.text;
}

}  // namespace

// Walks the deployed packages, passes over those accounted for elsewhere, and requires exactly one
// to remain. That one must agree with the Workshop evidence, the solver's result and the native
// info before it becomes the binding.
Result<NativeBinding> WorkshopPlanBinding(const PlanDocument& doc) {
  if (!doc.Workshop || !validEvidence(*doc.Workshop)) return Fail(stale());
  const WorkshopPlanEvidence& e = *doc.Workshop;
  if (doc.Command.Action != "INSTALL" && doc.Command.Action != "UPDATE") return Fail(stale());
  Result<deployedList> deployment =
      json::Unmarshal<deployedList>(doc.NativeDeployment.text, json::DecodeOptions::Lenient());
  if (!deployment) return Fail(stale());

  // Keys combine package reference and version, so another version of a retained or dynamic
  // package is not passed over by mistake.
  std::set<std::string> retained, dynamic;
  for (const RetainedPackageEvidence& r : doc.RetainedPackages) {
    retained.insert(NativeInfoKey(r.Identity.PackageRef, r.VersionID));
  }
  for (const DynamicPackageEvidence& d : doc.DynamicPackages) {
    dynamic.insert(NativeInfoKey(d.Identity.PackageRef, d.VersionID));
  }
  // The output profile of a Workshop item is named after its tree.
  const std::string workshopOutput = "ws-" + e.TreeSHA256.String().substr(0, 61);

  std::optional<NativeBinding> found;
  for (const deployedPackage& entry : deployment->Packages) {
    Result<nativePackage> decl = decodeNativePackage(entry.Package.text);
    if (!decl) return Fail(stale());
    // A declaration without a content scope belongs to none of the three kinds handled here and is
    // left out of the count.
    if (decl->ContentScope.empty()) continue;
    const std::string key = NativeInfoKey(entry.Identity.PackageRef, entry.Version.VersionID);
    // A retained package is skipped whatever its scope, but a dynamic one only with the mirror
    // scope. A dynamic key with another scope goes on to the checks below.
    if (retained.contains(key) || (decl->ContentScope == "COS_MIRROR" && dynamic.contains(key))) continue;

    // Everything else must be the one Workshop task.
    const PackageIdentity& id = entry.Identity;
    const workshoprules::GameSpec* spec = workshopgames::DefaultRegistry().LookupByEcosystem(id.EcosystemID);
    // found is already set when a second candidate turns up, so two Workshop tasks fail here. The
    // null test on spec must come before its hooks are used below.
    if (found || decl->ContentScope != "WORKSHOP_TASK" || id.Validate() || spec == nullptr ||
        id.SourceID != e.Target.SourceID || id.PackageID != e.Target.ItemID || decl->Directory != e.Target.ItemID ||
        decl->TreeSHA256 != e.TreeSHA256 || decl->OutputRef != workshopOutput) {
      return Fail(stale());
    }
    const Resolved* resolved = nullptr;
    if (doc.Solver.After) {
      for (const Resolved& r : *doc.Solver.After) {
        // Looks up by package reference alone and takes the first match; the full identity is
        // compared afterwards, so an entry that shares only the reference fails.
        if (r.Identity.PackageRef == id.PackageRef) {
          resolved = &r;
          break;
        }
      }
    }
    // For a Workshop item the solver's version is the manifest, and its content digest is the
    // digest of the tree.
    if (resolved == nullptr || resolved->Identity != id || resolved->VersionID != e.Manifest ||
        resolved->ContentSHA256 != e.TreeSHA256) {
      return Fail(stale());
    }
    std::string info;
    if (doc.NativeInfos) {
      auto it = doc.NativeInfos->find(NativeInfoKey(id.PackageRef, e.Manifest));
      if (it != doc.NativeInfos->end()) info.assign(it->second.begin(), it->second.end());
    }
    Result<workshoprules::GameHooks::Manifest> manifest = spec->EffectiveHooks().ParseManifest(info, nullptr);
    // The digest ties the info bytes to the declaration, and the parsed fields must then repeat
    // the declared name, version and minimum revision.
    if (!manifest || !manifest->Issues.empty() || contentDigest(info) != decl->InfoSHA256 ||
        manifest->Package.PackageName != decl->Name || manifest->Package.Version != decl->Version ||
        manifest->Package.MinRevision != decl->MinRevision) {
      return Fail(stale());
    }
    // The manifest is passed twice because it serves as both the version and the content revision.
    found = NativeBinding{Reference{e.Target.SourceID, e.Target.SourceRevision}, id.PackageRef, e.Target.ItemID,
                          e.Manifest, e.Manifest, e.TreeSHA256, *domain::NewDecimal(e.TotalBytes), entry.Package};
  }
  // Reached with nothing found when each deployed package was skipped. Workshop evidence without
  // its task is refused.
  if (!found) return Fail(stale());
  return std::move(*found);
}

// Lists the references in a fixed order: retained, then dynamic, then Workshop. The extra profiles
// at the end of the policy must follow that same order. A reference that is also in base fails; an
// empty base leaves that check to the caller.
Result<std::vector<std::string>> extraNativeOutputRefs(const PlanDocument& doc, const std::set<std::string>& base) {
  std::set<std::string> seen;
  std::vector<std::string> out;
  if (!doc.RetainedPackages.empty()) {
    Result<std::vector<NativeBinding>> retained = RetainedPlanBindings(doc);
    if (!retained) return Fail(stale());
    QB_CHECK(addOutputRefs(*retained, base, seen, out));
  }
  if (!doc.DynamicPackages.empty()) {
    Result<std::vector<NativeBinding>> dynamic = DynamicPlanBindings(doc);
    if (!dynamic) return Fail(stale());
    QB_CHECK(addOutputRefs(*dynamic, base, seen, out));
  }
  if (doc.Workshop) {
    Result<NativeBinding> workshop = WorkshopPlanBinding(doc);
    if (!workshop) return Fail(stale());
    QB_CHECK(addOutputRefs({*workshop}, base, seen, out));
  }
  return out;
}

// Works out the base policy from the plan alone by cutting the extra profiles off the end. With
// five profiles and two extra references, the first three are the base and go into the digest.
Result<Digest> NativeBasePolicyDigest(const PlanDocument& doc) {
  if (!canonicalPolicy(doc)) return Fail(stale());
  nativeMaterial material = QB_TRY(decodeNativeMaterial(doc.NativePolicy.text, true));
  // The base references are not known yet, because the number of extras decides where the base
  // ends. The empty set defers the overlap check to the loop below.
  const std::vector<std::string> extra = QB_TRY(extraNativeOutputRefs(doc, {}));
  // Both sizes are unsigned, so without this test the subtraction would wrap around to a huge
  // base.
  if (material.Outputs.size() < extra.size()) return Fail(stale());
  const std::size_t base = material.Outputs.size() - extra.size();
  std::set<std::string> baseRefs;
  for (std::size_t i = 0; i < base; ++i) {
    // A base profile without a usable reference is left out of the set but still counts as a
    // profile and stays in the digest.
    if (std::optional<std::string> ref = profileRef(material.Outputs[i])) baseRefs.insert(*ref);
  }
  for (const std::string& ref : extra) {
    if (baseRefs.contains(ref)) return Fail(stale());
  }
  if (!extraProfilesFollow(material.Outputs, base, extra)) return Fail(stale());
  material.Outputs.resize(base);
  const std::string canonical = QB_TRY(material.canonical());
  return contentDigest(canonical);
}

Error NativeExecutionPolicy(const PlanDocument& doc, const integration::Document& integration) {
  return nativeExecutionPolicy(doc, integration.JSON());
}

// Compares the frozen policy with the integration's material: the extra profiles are checked and
// removed, and what remains must have the same canonical text as the base.
Error nativeExecutionPolicy(const PlanDocument& doc, std::string_view integration) {
  if (!isNativeJSON(integration)) return stale();
  Result<nativeMaterial> base = decodeNativeMaterial(integration, false);
  Result<nativeMaterial> frozen = decodeNativeMaterial(doc.NativePolicy.text, false);
  if (!base || !frozen) return stale();
  std::set<std::string> baseRefs;
  for (const json::Value& profile : base->Outputs) {
    if (std::optional<std::string> ref = profileRef(profile)) baseRefs.insert(*ref);
  }
  // Here the base references come from the integration, so an extra reference that repeats one of
  // them is refused while the list is being built.
  const std::vector<std::string> extra = QB_TRY(extraNativeOutputRefs(doc, baseRefs));
  // Must come before the resize. It proves that the frozen list has at least as many profiles as
  // the base, so the resize only removes the extras and never adds empty ones.
  if (!extraProfilesFollow(frozen->Outputs, base->Outputs.size(), extra)) return stale();
  frozen->Outputs.resize(base->Outputs.size());
  const std::string want = QB_TRY(base->canonical());
  Result<std::string> got = frozen->canonical();
  if (!got || *got != want) return stale();
  // The comparison above uses re-encoded material and so says nothing about how the stored text is
  // written; this checks the stored text itself.
  if (!canonicalPolicy(doc)) return stale();
  return {};
}

}  // namespace qb::modmanager::planner
