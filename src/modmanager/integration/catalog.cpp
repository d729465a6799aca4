// Read-only lookups over the catalog qualifications of an integration. A
// lookup that cannot match (wrong kind, invalid identity, foreign source or
// ecosystem) finds nothing; none fails.
#include "modmanager/integration/internal.h"

namespace qb::modmanager::integration {

namespace {

// A document reference {id, revision} equal to source; a revision that does
// not parse never matches.
bool sameReference(const json::Value* ref, const Reference& source) {
  // Revisions are compared as parsed decimals, while the id is compared as text.
  Result<domain::Decimal> revision = domain::ParseDecimal(textOf(ref, "revision"));
  return revision && textOf(ref, "id") == source.ID.String() && *revision == source.Revision;
}

// Copies the fields as they stand and validates none of them. Evidence references that are not
// strings are dropped, and an icon is taken only when it is an object, so a JSON null leaves
// IconAsset unset.
integration::CatalogQualification recordOf(const json::Value& entry) {
  integration::CatalogQualification q;
  q.PackageRef = domain::ID(textOf(&entry, "package_ref"));
  q.ServerSupport = textOf(&entry, "server_support");
  q.Runtime = textOf(&entry, "runtime");
  q.ContentSHA256 = domain::Digest(textOf(&entry, "content_sha256"));
  q.ContentRevision = textOf(&entry, "content_revision");
  q.InstallFamily = textOf(&entry, "install_family");
  q.ClientRequirement = textOf(&entry, "client_requirement");
  for (const json::Value& e : arrayOf(&entry, "evidence_refs")) {
    if (e.is_string()) q.EvidenceRefs.push_back(e.string_value());
  }
  if (const json::Value* icon = entry.Find("icon_asset"); icon && icon->is_object()) q.IconAsset = *icon;
  q.WorkshopFileID = textOf(entry.Find("workshop_origin"), "published_file_id");
  return q;
}

// The entries that match source and identity (and version, when given).
std::vector<const json::Value*> matching(const std::string& kind, const json::Value& body, const Reference& source,
                                         const domain::PackageIdentity& identity,
                                         std::optional<std::string_view> version) {
  // The result points into body and is valid only as long as the document is neither changed nor
  // destroyed. Entries keep their document order, which the callers rely on when they take the
  // first or prefer one over another.
  std::vector<const json::Value*> out;
  if (kind != "integration" || identity.Validate() || source.ID != identity.SourceID ||
      textOf(&body, "ecosystem_id") != identity.EcosystemID) {
    return out;
  }
  for (const json::Value& entry : arrayOf(&body, "catalog_qualifications")) {
    if (!sameReference(entry.Find("source_ref"), source)) continue;
    if (textOf(&entry, "package_id") != identity.PackageID) continue;
    if (version && textOf(&entry, "version_id") != *version) continue;
    // An entry without a package_ref matches on source, package and version alone; one that has it
    // must also agree with the identity's PackageRef.
    const std::string ref = textOf(&entry, "package_ref");
    if (!ref.empty() && ref != identity.PackageRef.String()) continue;
    out.push_back(&entry);
  }
  return out;
}

}  // namespace

// The first entry alone decides for the whole catalog; later entries are not looked at.
bool Document::HasWorkshopCatalog() const {
  if (kind_ != "integration") return false;
  const json::Value::Array& entries = arrayOf(&body_, "catalog_qualifications");
  if (entries.empty()) return false;
  const json::Value* origin = entries.front().Find("workshop_origin");
  return origin && origin->is_object();
}

std::optional<integration::CatalogQualification> Document::CatalogQualification(
    const Reference& source, const domain::PackageIdentity& identity, std::string_view version) const {
  const auto found = matching(kind_, body_, source, identity, version);
  // When several entries match, the first in document order wins.
  if (found.empty()) return std::nullopt;
  return recordOf(*found.front());
}

std::optional<integration::CatalogQualification> Document::CatalogQualificationByPackage(
    const Reference& source, const domain::PackageIdentity& identity) const {
  std::optional<integration::CatalogQualification> chosen;
  for (const json::Value* entry : matching(kind_, body_, source, identity, std::nullopt)) {
    integration::CatalogQualification candidate = recordOf(*entry);
    // Makes one pass in document order, in which a later entry replaces the chosen one if it
    // brings a Workshop file id or an icon that the chosen one lacks, or if it has both itself.
    // For example, a plain entry gives way to one with an icon, and that one to a later entry with
    // icon and file id. Among entries with both, the last wins; among entries with neither, the
    // first stays.
    const bool replace = !chosen || (chosen->WorkshopFileID.empty() && !candidate.WorkshopFileID.empty()) ||
                         (!chosen->IconAsset && candidate.IconAsset) ||
                         (!candidate.WorkshopFileID.empty() && candidate.IconAsset);
    if (replace) chosen = std::move(candidate);
  }
  return chosen;
}

std::string Document::PackageFamily(const Reference& source, const domain::PackageIdentity& identity,
                                    std::string_view version) const {
  // The entry's own family comes first. The fallback also runs when no entry matches, so a version
  // absent from the catalog can still get the integration's single family.
  if (auto q = CatalogQualification(source, identity, version); q && !q->InstallFamily.empty()) {
    return q->InstallFamily;
  }
  std::string only;
  int count = 0;
  for (const json::Value& f : arrayOf(&body_, "families")) {
    // Activation families are not counted, so one activation family beside one other still gives a
    // clear answer. With none or several others the result is empty, and only keeps the last one
    // seen without being returned.
    if (textOf(&f, "family") == "STRUCTURED_ACTIVATION_V1") continue;
    only = textOf(&f, "family");
    ++count;
  }
  return count == 1 ? only : std::string();
}

std::optional<json::Value> Document::CatalogIcon(const Reference& source, const domain::ID& id,
                                                 const domain::Digest& digest) const {
  if (kind_ != "integration") return std::nullopt;
  for (const json::Value& entry : arrayOf(&body_, "catalog_qualifications")) {
    // The package is not part of this lookup: source, asset id and digest identify the icon. Only
    // INCOMPATIBLE is shut out by runtime, so an UNKNOWN entry still serves its icon, provided its
    // server support is SERVER.
    if (!sameReference(entry.Find("source_ref"), source) || textOf(&entry, "server_support") != "SERVER" ||
        textOf(&entry, "runtime") == "INCOMPATIBLE") {
      continue;
    }
    const json::Value* icon = entry.Find("icon_asset");
    if (icon && icon->is_object() && textOf(icon, "asset_id") == id.String() &&
        textOf(icon, "sha256") == digest.String()) {
      return *icon;
    }
  }
  return std::nullopt;
}

// Works in two steps: the loader family gives the version, digest and artifact id, then the
// catalog is searched for the directory package that publishes exactly that version and digest.
// The source and package id come from that entry, so the result joins both parts of the document.
std::optional<integration::LoaderArtifact> Document::LoaderArtifact() const {
  integration::LoaderArtifact a;
  for (const json::Value& f : arrayOf(&body_, "families")) {
    if (textOf(&f, "family") != "LOADER_PLUGIN_V1") continue;
    const json::Value* loader = f.Find("loader");
    a.Version = textOf(loader, "version");
    a.SHA256 = domain::Digest(textOf(loader, "sha256"));
    a.ArtifactID = textOf(loader, "artifact_ref");
  }
  bool found = false;
  for (const json::Value& entry : arrayOf(&body_, "catalog_qualifications")) {
    if (textOf(&entry, "install_family") != "DIRECTORY_PACKAGE_V1" || textOf(&entry, "version_id") != a.Version ||
        textOf(&entry, "content_sha256") != a.SHA256.String() || textOf(&entry, "server_support") != "SERVER") {
      continue;
    }
    const json::Value* ref = entry.Find("source_ref");
    Result<domain::Decimal> revision = domain::ParseDecimal(textOf(ref, "revision"));
    // A qualifying entry with an unreadable revision ends the search with nothing instead of being
    // skipped, even if another entry would qualify.
    if (found || !revision) return std::nullopt;  // exactly one entry must qualify
    found = true;
    a.Source = Reference{domain::ID(textOf(ref, "id")), *revision};
    a.PackageID = textOf(&entry, "package_id");
  }
  // The package id is set only by a qualifying entry, so an empty one covers the case where none
  // was found.
  if (a.PackageID.empty()) return std::nullopt;
  return a;
}

// Collects the images of the steps and the catalog icons into one map keyed by path. The same path
// may occur repeatedly as long as its digest is the same; two digests for one path fail the whole
// call, as a path could then not be tied to one content.
Result<std::map<std::string, domain::Digest>> Document::AssetDigests() const {
  std::vector<const json::Value*> images;
  for (const json::Value& step : arrayOf(&body_, "steps")) {
    for (const json::Value& image : arrayOf(&step, "image_assets")) images.push_back(image.is_object() ? &image : nullptr);
  }
  for (const json::Value& entry : arrayOf(&body_, "catalog_qualifications")) {
    if (const json::Value* icon = entry.Find("icon_asset"); icon && icon->is_object()) images.push_back(icon);
  }
  std::map<std::string, domain::Digest> out;
  for (const json::Value* image : images) {
    const std::string path = textOf(image, "path");
    const domain::Digest sum(textOf(image, "sha256"));
    // emplace leaves an existing entry untouched, so it->second is the digest seen first and can
    // be compared with the new one.
    const auto [it, fresh] = out.emplace(path, sum);
    if (!fresh && it->second != sum) return Fail(domain::ErrInvalidValue);
  }
  return out;
}

}  // namespace qb::modmanager::integration
