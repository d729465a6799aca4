// The bindings of catalog and dynamically delivered native packages, and
// the native material's canonical form.
#include <algorithm>
#include <map>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "modmanager/domain/errors.h"
#include "modmanager/integration/integration.h"
#include "modmanager/planner/native.h"
#include "modmanager/planner/native_internal.h"
#include "modmanager/signing/canonical_json.h"
#include "modmanager/workshoprules/tree.h"

namespace qb::modmanager::planner {

namespace {

// The catalog and dependency readers answer with this error, while the plan and dynamic package
// checks answer with stale(). The tests compare the codes, so the two are not interchangeable.
Error invalid() { return domain::CodeInvalidInput.AsError(); }

// Both ends are inclusive: 1 passes, 0 does not, and kMaxDynamicBytes itself passes. A Decimal
// that does not convert to 64 bits fails here too, before any comparison.
bool validDynamicSize(const Decimal& size) {
  Result<std::uint64_t> n = size.Uint64();
  return n && *n >= 1 && *n <= kMaxDynamicBytes;
}

struct nativeDriver {
  std::string Driver;
};
QB_JSON_FIELDS(nativeDriver, field("driver", &nativeDriver::Driver));
// Names only the member it needs and is read leniently, so the rest of the integration document is
// passed over. The optional keeps a document without native_deployment apart from one whose driver
// differs.
struct nativeDriverDocument {
  std::optional<nativeDriver> NativeDeployment;
};
QB_JSON_FIELDS(nativeDriverDocument, field("native_deployment", &nativeDriverDocument::NativeDeployment));

struct qualificationList {
  std::optional<std::vector<NativeBinding>> Qualifications;
};
QB_JSON_FIELDS(qualificationList, field("catalog_qualifications", &qualificationList::Qualifications));

struct dependencyList {
  std::optional<std::vector<NativeDependency>> Dependencies;
};
QB_JSON_FIELDS(dependencyList, field("dependency_bindings", &dependencyList::Dependencies));

// SourceRevision is optional because its absence carries meaning: nativeVersionMatches then
// requires the binding to have no revision either.
struct downloadIdentity {
  std::optional<Decimal> SourceRevision;
  Digest SHA256;
  std::string ContentRevision;
};
QB_JSON_FIELDS(downloadIdentity, field("source_revision", &downloadIdentity::SourceRevision),
               field("sha256", &downloadIdentity::SHA256),
               field("content_revision", &downloadIdentity::ContentRevision));
struct versionFacts {
  PackageIdentity Identity;
  std::string VersionID;
  std::optional<Decimal> Size;
  downloadIdentity Download;
};
QB_JSON_FIELDS(versionFacts, field("identity", &versionFacts::Identity), field("version_id", &versionFacts::VersionID),
               field("size_bytes", &versionFacts::Size), field("download_identity", &versionFacts::Download));

// Objects, or null where a Go map would have been left nil.
bool objectOrNull(const json::Value& v) { return v.is_object() || v.is_null(); }

}  // namespace

// ---- shared readers

Result<nativePackage> decodeNativePackage(std::string_view bytes) {
  // The decoder's own error is dropped for stale(), so callers see one code whether the
  // declaration failed to parse or failed a later comparison.
  Result<nativePackage> p = json::Unmarshal<nativePackage>(bytes, json::DecodeOptions::Lenient());
  if (!p) return Fail(stale());
  return p;
}

Result<std::map<ID, deploymentEntry>> deploymentTargets(const PlanDocument& doc) {
  std::map<ID, deploymentEntry> out;
  std::string_view text = trimSpace(doc.NativeDeployment.text);
  // No deployment is an empty map and not an error. planSets::check relies on that to leave out
  // its deployment comparison.
  if (text.empty() || text == "null") return out;
  Result<deploymentList> list = json::Unmarshal<deploymentList>(text, json::DecodeOptions::Lenient());
  if (!list) return Fail(stale());
  for (deploymentEntry& e : list->Packages) {
    // Copied first, because the next line moves the entry, and the key must not refer into an
    // object that is being moved from.
    ID ref = e.Identity.PackageRef;
    if (!out.emplace(ref, std::move(e)).second) return Fail(stale());
  }
  return out;
}

versionIndex resolvedIndex(const PlanDocument& doc) {
  versionIndex out;
  if (doc.Solver.After) {
    for (const Resolved& r : *doc.Solver.After) {
      // An element without a version has no key to be filed under, so it is left out and check()
      // treats the package as not in this set.
      if (r.VersionID) {
        out[NativeInfoKey(r.Identity.PackageRef, *r.VersionID)] = {r.Identity, r.VersionID, r.ContentSHA256};
      }
    }
  }
  return out;
}

versionIndex appliedIndex(const PlanDocument& doc) {
  versionIndex out;
  if (doc.NativeApplied) {
    for (const Installed& r : *doc.NativeApplied) {
      if (r.VersionID) {
        out[NativeInfoKey(r.Identity.PackageRef, *r.VersionID)] = {r.Identity, r.VersionID, r.ContentSHA256};
      }
    }
  }
  return out;
}

// A stored element that lacks a version or a content digest never fits, whatever it is compared
// with.
bool versionFits(const indexedVersion& v, const PackageIdentity& identity, const std::string& version,
                 const Digest& content) {
  return v.identity == identity && v.version && *v.version == version && v.content && *v.content == content;
}

Result<planSets> planSets::Of(const PlanDocument& doc) {
  std::map<ID, deploymentEntry> deployment = QB_TRY(deploymentTargets(doc));
  // The result keeps a reference to doc, not a copy, so doc must outlive the planSets. Only the
  // deployment can fail here; the two indexes always come out, empty if need be.
  return planSets{doc, std::move(deployment), resolvedIndex(doc), appliedIndex(doc)};
}

// Tries the sets in turn and stops at the first mismatch. A package known only from the applied
// set, say reference R at 1.0.0, skips the deployment block: it needs a fitting applied element
// and its Info.json, nothing more.
Result<std::string> planSets::check(const PackageIdentity& identity, const std::string& version,
                                    const Digest& content, const json::RawJSON& package, const Digest& info) const {
  const std::string key = NativeInfoKey(identity.PackageRef, version);
  auto inAfter = after.find(key);
  auto inApplied = applied.find(key);
  if (inAfter == after.end() && inApplied == applied.end()) return Fail(stale());
  if (inAfter != after.end()) {
    if (!versionFits(inAfter->second, identity, version, content)) return Fail(stale());
    // An empty target set means the plan carries no deployment to compare with. Once it holds a
    // single entry, each package the solver lists must be found in it.
    if (!deployment.empty()) {
      auto target = deployment.find(identity.PackageRef);
      if (target == deployment.end() || target->second.Identity != identity ||
          !jsonEqual(target->second.Package.text, package.text)) {
        return Fail(stale());
      }
    }
  }
  // Not an alternative to the solver's element: when both sets hold the key, both must fit, so
  // differing content digests for one version make the plan stale.
  if (inApplied != applied.end() && !versionFits(inApplied->second, identity, version, content)) {
    return Fail(stale());
  }
  if (!doc.NativeInfos) return Fail(stale());
  auto bytes = doc.NativeInfos->find(key);
  if (bytes == doc.NativeInfos->end() || bytes->second.empty()) return Fail(stale());
  // The digest is taken over the exact stored bytes, with no trimming or reformatting, and the
  // same text is returned, so callers parse precisely what was hashed.
  std::string text(bytes->second.begin(), bytes->second.end());
  if (contentDigest(text) != info) return Fail(stale());
  return text;
}

// The result is a view into the caller's storage and lasts no longer than that does. Text of
// nothing but white space gives an empty view, which the blank checks on references and revisions
// depend on.
std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// ---- the native material

Result<std::string> nativeMaterial::canonical() const {
  // Marshalling alone does not fix the byte form; CanonicalJSON does, under the size limit. Errors
  // from either step go back unchanged and are not turned into stale().
  Result<std::string> text = json::Marshal(*this);
  if (!text) return Fail(text.error());
  return signing::CanonicalJSON(*text, kNativeMaterialMaxBytes);
}

Result<nativeMaterial> decodeNativeMaterial(std::string_view bytes, bool strict) {
  json::DecodeOptions opts = strict ? json::DecodeOptions::Strict() : json::DecodeOptions::Lenient();
  if (strict) opts.fold_case = true;
  Result<nativeMaterial> m = json::Unmarshal<nativeMaterial>(bytes, opts);
  if (!m) return Fail(stale());
  // Decoding leaves these members as free JSON values, so their kind is checked by hand. A string
  // or number as the deployment, or as one element of the three lists, makes the whole material
  // stale; null passes.
  bool shaped = objectOrNull(m->Deployment);
  for (const auto* list : {&m->Runtimes, &m->Outputs, &m->Verifications}) {
    shaped = shaped && std::all_of(list->begin(), list->end(), objectOrNull);
  }
  if (!shaped) return Fail(stale());
  return m;
}

// ---- catalog bindings

bool isNativeJSON(std::string_view encoded) {
  // Text that does not decode counts as not native instead of raising an error, so
  // nativeBindingsOf gives an empty list for it.
  Result<nativeDriverDocument> d = json::Unmarshal<nativeDriverDocument>(encoded, json::DecodeOptions::Lenient());
  return d && d->NativeDeployment && d->NativeDeployment->Driver == kNativeDriver;
}

Result<std::vector<NativeBinding>> nativeBindingsOf(std::string_view encoded) {
  if (!isNativeJSON(encoded)) return std::vector<NativeBinding>{};
  Result<qualificationList> list = json::Unmarshal<qualificationList>(encoded, json::DecodeOptions::Lenient());
  // Once the driver says native, at least one qualification is required: a missing list and an
  // empty one are refused alike. An empty result therefore means the integration is not native.
  if (!list || !list->Qualifications || list->Qualifications->empty()) return Fail(invalid());
  return std::move(*list->Qualifications);
}

bool IsNativeIntegration(const integration::Document& document) { return isNativeJSON(document.JSON()); }

Result<std::vector<NativeBinding>> NativeBindings(const integration::Document& document) {
  return nativeBindingsOf(document.JSON());
}

// Decodes Package afresh on each call, so nothing is cached and moving the list out leaves the
// binding as it was. An empty list is a valid answer; an absent one is an error.
Result<std::vector<NativeDependency>> NativeBinding::Dependencies() const {
  Result<dependencyList> list = json::Unmarshal<dependencyList>(Package.text, json::DecodeOptions::Lenient());
  if (!list || !list->Dependencies) return Fail(invalid());
  return std::move(*list->Dependencies);
}

bool nativeVersionMatches(const NativeBinding& binding, const providers::Model& model) {
  Result<versionFacts> v = json::Unmarshal<versionFacts>(model.JSON(), json::DecodeOptions::Lenient());
  if (!v) return false;
  // The revision must agree in absence as well as in value: a model without source_revision
  // matches only a binding without a revision, and a model with revision 2 only a binding with 2.
  const bool revisionMatches = v->Download.SourceRevision ? *v->Download.SourceRevision == binding.Source.Revision
                                                          : !binding.Source.Revision.Present();
  return v->Identity.PackageRef == binding.PackageRef && v->Identity.SourceID == binding.Source.ID &&
         v->Identity.PackageID == binding.PackageID && v->VersionID == binding.Version &&
         v->Download.ContentRevision == binding.ContentRevision && v->Size && *v->Size == binding.Size &&
         revisionMatches && v->Download.SHA256 == binding.SHA256;
}

// ---- dynamically delivered packages

std::string DynamicSourceDirectoryID(const ID& package_ref) {
  const crypto::Sha256Digest sum = crypto::Sha256Sum("quillbrook:cos-source-dir:" + package_ref.String());
  std::uint64_t n = 0;
  // Puts the first byte in the highest place, so the number does not depend on the machine's byte
  // order.
  for (int i = 0; i < 8; ++i) n = (n << 8) | sum[i];
  // The remainder lies in 0 to 799999999, so the result runs from 100000000 to 899999999 and has
  // nine digits. A remainder of 314446727 gives "414446727". Changing either constant changes the
  // directory of each package already declared under it.
  return std::to_string(n % 800000000 + 100000000);
}

Error DecodeDynamicNativePackage(std::string_view bytes, DynamicNativePackage& out) {
  Result<DynamicNativePackage> item = json::Unmarshal<DynamicNativePackage>(bytes, json::DecodeOptions::Strict());
  // A missing output profile passes here and is refused later by validateDynamicPackageInput; one
  // that is present must be an object. On failure out keeps its former value.
  if (!item || (item->OutputProfile && !item->OutputProfile->is_object())) return domain::ErrInvalidValue;
  out = std::move(*item);
  return {};
}

Result<nativePackage> validateDynamicPackageInput(const DynamicNativePackage& item,
                                                  const std::set<std::pair<std::string, std::string>>& allowed) {
  const NativeBinding& b = item.Binding;
  const PackageIdentity& id = item.Identity;
  // The allowed set pairs source and revision, so a permitted source at another revision is
  // refused. The output profile is tested here because it is dereferenced further down.
  if (id.Validate() || b.PackageRef != id.PackageRef || b.Source.ID != id.SourceID || b.PackageID != id.PackageID ||
      !allowed.contains({b.Source.ID.String(), b.Source.Revision.String()}) || b.Version.empty() ||
      b.Version == "latest" || b.SHA256.Validate() || !item.OutputProfile || !validDynamicSize(b.Size)) {
    return Fail(stale());
  }
  Result<nativePackage> decl = decodeNativePackage(b.Package.text);
  // The directory is recomputed from the package reference, so a declaration cannot name one that
  // belongs to another package.
  if (!decl || decl->ContentScope != "COS_MIRROR" || decl->Directory != DynamicSourceDirectoryID(id.PackageRef)) {
    return Fail(stale());
  }
  const std::string info(item.Content.Info.begin(), item.Content.Info.end());
  if (contentDigest(info) != decl->InfoSHA256) return Fail(stale());
  const json::Value* ref = item.OutputProfile->Find("ref");
  if (ref == nullptr || !ref->is_string() || ref->string_value().empty() || ref->string_value() != decl->OutputRef) {
    return Fail(stale());
  }
  // The tree digest is computed from the delivered files and then compared, so a changed file
  // shows even when the declaration is well formed.
  Result<workshoprules::SealedTree> tree = workshoprules::IndexSealedTree(item.Content.Files, 100000, 0);
  if (!tree || tree->Digest() != decl->TreeSHA256) return Fail(stale());
  // Cleared only after the scope has been compared above; the caller receives the declaration with
  // an empty scope.
  decl->ContentScope.clear();
  return decl;
}

Result<std::vector<NativeBinding>> DynamicPlanBindings(const PlanDocument& doc) {
  std::vector<NativeBinding> out;
  // Returns before the deployment is decoded, so a plan without dynamic packages gets an empty
  // list whatever its deployment text holds.
  if (doc.DynamicPackages.empty()) return out;
  if (doc.DynamicPackages.size() > kMaxExtraPackages) return Fail(stale());
  const planSets sets = QB_TRY(planSets::Of(doc));
  // Both sets span the whole loop: one refuses the same package version twice, the other refuses
  // two packages that share an output profile reference.
  std::set<std::string> keys, outputs;
  for (const DynamicPackageEvidence& e : doc.DynamicPackages) {
    const PackageIdentity& id = e.Identity;
    if (id.Validate() || e.SourceRef.ID.Validate() || e.SourceRef.Revision.Validate() ||
        e.SourceRef.ID != id.SourceID || e.VersionID.empty() || e.VersionID == "latest" ||
        trimSpace(e.ContentRevision).empty() || e.ArchiveSHA256.Validate() || e.ArchiveSizeBytes < 1 ||
        e.ArchiveSizeBytes > kMaxDynamicBytes || e.TreeSHA256.Validate() || e.InfoSHA256.Validate() ||
        e.FileCount < 1 || e.FileCount > 100000 || trimSpace(e.OutputProfileRef).empty()) {
      return Fail(stale());
    }
    const std::string key = NativeInfoKey(id.PackageRef, e.VersionID);
    if (!keys.insert(key).second || !outputs.insert(e.OutputProfileRef).second) return Fail(stale());
    Result<nativePackage> decl = decodeNativePackage(e.Package.text);
    if (!decl || decl->ContentScope != "COS_MIRROR" || decl->Directory != DynamicSourceDirectoryID(id.PackageRef) ||
        decl->InfoSHA256 != e.InfoSHA256 || decl->TreeSHA256 != e.TreeSHA256 || decl->OutputRef != e.OutputProfileRef) {
      return Fail(stale());
    }
    // For a mirror package the content digest in the solver's and applied sets is that of the
    // archive, not of the tree; the tree digest was compared with the declaration above.
    Result<std::string> info = sets.check(id, e.VersionID, e.ArchiveSHA256, e.Package, e.InfoSHA256);
    if (!info) return Fail(info.error());
    Result<nativeformat::Info> parsed = nativeformat::ParseInfo(*info);
    // The ecosystem's retained manifest reader is tried only when the Info.json format does not
    // parse, and its result must pass the same comparison.
    if (!parsed) parsed = parseRetainedManifest(id.EcosystemID, *info, nullptr);
    // This is the manifest's own version, not VersionID: a package can be version "1.0.0" in the
    // plan and "1.0" in its Info.json and declaration.
    if (!parsed || parsed->PackageName != decl->Name || parsed->Version != decl->Version ||
        parsed->MinRevision != decl->MinRevision) {
      return Fail(stale());
    }
    // Reached only after all checks on this element passed, so bindings keep the plan's order and
    // one bad element yields no partial list.
    out.push_back(NativeBinding{e.SourceRef, id.PackageRef, id.PackageID, e.VersionID, e.ContentRevision,
                                e.ArchiveSHA256, *domain::NewDecimal(e.ArchiveSizeBytes), e.Package});
  }
  return out;
}

}  // namespace qb::modmanager::planner
