// Retained native packages: what an earlier plan brought in and the current
// one keeps without fetching it again, checked against the rest of the plan.
#include <map>

#include "base/json/reader.h"
#include "modmanager/planner/native.h"
#include "modmanager/planner/native_internal.h"
#include "modmanager/workshopgames/workshopgames.h"
#include "modmanager/workshoprules/rules.h"

namespace qb::modmanager::planner {

namespace {

bool sameValue(const json::Value& a, const json::Value& b);

// A Go map holds the last of repeated keys.
std::map<std::string_view, const json::Value*> members(const json::Value& v) {
  // The map holds views and pointers into v and copies nothing, so v must outlive it. Assignment
  // lets a later key win: {"a":1,"a":2} gives a as 2.
  std::map<std::string_view, const json::Value*> out;
  for (const json::Member& m : v.object()) out[m.key] = &m.value;
  return out;
}

bool sameValue(const json::Value& a, const json::Value& b) {
  // Once the kinds agree, the accessor picked by a's kind is also the right one for b.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::Kind::kNull: return true;
    case json::Kind::kBool: return a.bool_value() == b.bool_value();
    case json::Kind::kString: return a.string_value() == b.string_value();
    case json::Kind::kNumber: {
      // The spelling of a number does not matter: 1 and 1.0 are equal. A number that does not
      // convert equals nothing.
      Result<double> x = a.Double(), y = b.Double();
      return x && y && *x == *y;
    }
    case json::Kind::kArray: {
      if (a.array().size() != b.array().size()) return false;
      for (std::size_t i = 0; i < a.array().size(); ++i) {
        if (!sameValue(a.array()[i], b.array()[i])) return false;
      }
      return true;
    }
    case json::Kind::kObject: {
      auto x = members(a), y = members(b);
      // Sizes are compared after repeated keys have been folded. With equal sizes, finding each
      // key of x in y is enough to show that y has no others.
      if (x.size() != y.size()) return false;
      for (const auto& [key, value] : x) {
        auto it = y.find(key);
        if (it == y.end() || !sameValue(*value, *it->second)) return false;
      }
      return true;
    }
  }
  return false;
}

// Numbers are compared as doubles, so one beyond that range is no value.
bool numbersFit(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kNumber: return v.Double().has_value();
    case json::Kind::kArray:
      for (const json::Value& e : v.array()) {
        if (!numbersFit(e)) return false;
      }
      return true;
    case json::Kind::kObject:
      for (const json::Member& m : v.object()) {
        // Walks the raw member list, so a value that a later repeated key would hide still counts:
        // {"a":1e999,"a":1} is refused.
        if (!numbersFit(m.value)) return false;
      }
      return true;
    default: return true;
  }
}

Result<json::Value> genericValue(std::string_view text) {
  json::ReadOptions opts = json::DecodeOptions::Lenient().read;
  json::Value v = QB_TRY(json::Parse(text, opts));
  if (!numbersFit(v)) return Fail(json::ErrNumberRange);
  return v;
}

}  // namespace

// Compares meaning, not spelling: whitespace and the order of object keys are ignored, while array
// order counts. Text that fails to parse equals nothing, not even itself.
bool jsonEqual(std::string_view a, std::string_view b) {
  Result<json::Value> x = genericValue(a), y = genericValue(b);
  return x && y && sameValue(*x, *y);
}

Result<nativeformat::Info> parseRetainedManifest(std::string_view ecosystem_id, std::string_view bytes,
                                                 const workshoprules::SealedTree* tree) {
  const workshoprules::GameSpec* spec = workshopgames::DefaultRegistry().LookupByEcosystem(ecosystem_id);
  // An ecosystem without a registered game falls back to the general Workshop parser, whose own
  // error is returned. With a registered game, each failure becomes stale().
  if (spec == nullptr) return nativeformat::ParseWorkshopInfo(bytes);
  Result<workshoprules::GameHooks::Manifest> m = spec->EffectiveHooks().ParseManifest(bytes, tree);
  // A manifest that parses but reports an issue is refused as well, so the fields below come from
  // one without issues.
  if (!m || !m->Issues.empty()) return Fail(stale());
  nativeformat::Info info;
  info.PackageName = m->Package.PackageName;
  info.Version = m->Package.Version;
  info.MinRevision = m->Package.MinRevision;
  info.Dependencies = m->Package.ExplicitDependencies;
  for (const workshoprules::DeclaredRule& r : m->Package.ServerRules) info.Rules.push_back({r.Type, r.Target});
  return info;
}

// Gives one binding per retained package, in the document's order. The first package that fails a
// check fails the whole call, so a caller never gets a partial list.
Result<std::vector<NativeBinding>> RetainedPlanBindings(const PlanDocument& doc) {
  std::vector<NativeBinding> out;
  if (doc.RetainedPackages.empty()) return out;
  if (doc.RetainedPackages.size() > kMaxExtraPackages) return Fail(stale());
  const planSets sets = QB_TRY(planSets::Of(doc));
  // Neither a package version nor an output profile may appear twice among the retained packages.
  std::set<std::string> keys, outputs;
  for (const RetainedPackageEvidence& e : doc.RetainedPackages) {
    const PackageIdentity& id = e.Identity;
    // Validate() returns an error, so a true result means invalid. The upper limit on TotalBytes
    // also matters further down, where the result of NewDecimal is dereferenced without a check.
    if (id.Validate() || e.SourceRef.ID.Validate() || e.SourceRef.Revision.Validate() ||
        e.SourceRef.ID != id.SourceID || e.VersionID.empty() || e.VersionID == "latest" ||
        trimSpace(e.ContentRevision).empty() || e.TreeSHA256.Validate() || e.InfoSHA256.Validate() ||
        e.FileCount < 1 || e.FileCount > 100000 || e.TotalBytes < 1 || e.TotalBytes > domain::kMaxDecimal ||
        trimSpace(e.OutputProfileRef).empty() ||
        (e.AcquisitionMode != "ON_DEMAND_SEALED" && e.AcquisitionMode != "CURATED_DIRECT")) {
      return Fail(stale());
    }
    const std::string key = NativeInfoKey(id.PackageRef, e.VersionID);
    if (!keys.insert(key).second || !outputs.insert(e.OutputProfileRef).second) return Fail(stale());
    // The item the plan acquires now is not also kept from before.
    if (doc.Workshop && id.SourceID == doc.Workshop->Target.SourceID && id.PackageID == doc.Workshop->Target.ItemID &&
        e.VersionID == doc.Workshop->Manifest) {
      return Fail(stale());
    }
    Result<nativePackage> decl = decodeNativePackage(e.Package.text);
    // The native declaration repeats facts that the evidence also states, and the two must agree
    // before either is used.
    if (!decl || decl->ContentScope.empty() || decl->Directory != id.PackageID || decl->InfoSHA256 != e.InfoSHA256 ||
        decl->TreeSHA256 != e.TreeSHA256 || decl->OutputRef != e.OutputProfileRef) {
      return Fail(stale());
    }
    // On success this yields the info text that belongs to the package, which is then parsed to
    // confirm the declared name, version and minimum revision.
    Result<std::string> info = sets.check(id, e.VersionID, e.TreeSHA256, e.Package, e.InfoSHA256);
    if (!info) return Fail(info.error());
    Result<nativeformat::Info> parsed = parseRetainedManifest(id.EcosystemID, *info, nullptr);
    if (!parsed || parsed->PackageName != decl->Name || parsed->Version != decl->Version ||
        parsed->MinRevision != decl->MinRevision) {
      return Fail(stale());
    }
    out.push_back(NativeBinding{e.SourceRef, id.PackageRef, id.PackageID, e.VersionID, e.ContentRevision,
                                e.TreeSHA256, *domain::NewDecimal(e.TotalBytes), e.Package});
  }
  return out;
}

}  // namespace qb::modmanager::planner
