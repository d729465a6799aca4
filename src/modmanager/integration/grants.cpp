// What a validated integration or source grants: requirements, routing
// eligibility, tutorial binding, source policies and game-update sources.
#include <algorithm>

#include "modmanager/domain/errors.h"
#include "modmanager/integration/internal.h"

namespace qb::modmanager::integration {

namespace {

// Keeps the order of first appearance, which a set would lose.
void addOnce(std::vector<std::string>& list, const std::string& v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
}

// "<kind>:<id>:<revision>" of a reference object and of a document.
std::string referenceKey(std::string_view kind, const json::Value* ref) {
  return std::string(kind) + ":" + textOf(ref, "id") + ":" + textOf(ref, "revision");
}

}  // namespace

// A capability survives only if both sides have it. The values are positional, so their order must
// follow the member declarations.
ProviderCapabilities ProviderCapabilities::Intersect(const ProviderCapabilities& actual) const {
  return {Catalog && actual.Catalog, Download && actual.Download, Update && actual.Update,
          Dependencies && actual.Dependencies, Redistribution && actual.Redistribution};
}

// Families and drivers are listed once each, while sources and actions keep every entry in
// document order. One source revision that does not parse fails the whole call, so a partial list
// is never returned.
Result<integration::Requirements> Document::Requirements() const {
  if (kind_ != "integration" || !body_.is_object()) return Fail(domain::ErrInvalidValue);
  integration::Requirements r;
  r.Reference = {domain::ID(textOf(&body_, "integration_id")), QB_TRY(Revision())};
  r.Mode = domain::Mode(textOf(&body_, "mode"));
  r.EcosystemID = textOf(&body_, "ecosystem_id");
  for (const json::Value& s : arrayOf(&body_, "sources")) {
    const json::Value* ref = s.Find("source_ref");
    const domain::Decimal revision = QB_TRY(domain::ParseDecimal(textOf(ref, "revision")));
    r.Sources.push_back({{domain::ID(textOf(ref, "id")), revision}, textOf(&s, "provider_id"),
                         textOf(&s, "provider_game_id"), textOf(&s, "consumer_app_id")});
  }
  for (const json::Value& f : arrayOf(&body_, "families")) {
    addOnce(r.Families, textOf(&f, "family"));
    if (const json::Value* d = f.Find("driver"); d && d->is_object()) addOnce(r.Drivers, textOf(d, "driver"));
  }
  for (const json::Value& a : arrayOf(&body_, "available_actions")) {
    r.Actions.push_back(domain::Action(a.is_string() ? a.string_value() : ""));
  }
  // The driver of a native deployment joins those found in the families, unless it is already
  // listed.
  if (const json::Value* n = body_.Find("native_deployment"); n && n->is_object()) {
    addOnce(r.Drivers, textOf(n, "driver"));
  }
  return r;
}

// The synthetic flag splits the two scopes, so no document is eligible in both. A missing or
// non-boolean flag makes it eligible in neither.
bool Document::EligibleForRouting(bool test_scope) const {
  if ((kind_ != "integration" && kind_ != "tutorial") || !body_.is_object()) return false;
  const std::string verification = textOf(&body_, "verification");
  const json::Value* synthetic = body_.Find("synthetic");
  if (!synthetic || !synthetic->is_bool()) return false;
  if (test_scope) return synthetic->bool_value() && verification == "UNVERIFIED";
  // Outside test scope an unverified document is still eligible; other verification values are
  // not.
  return !synthetic->bool_value() && (verification == "VERIFIED" || verification == "UNVERIFIED");
}

// The caller must pass exactly what the document refers to: no tutorial when there is no
// reference, and a single one when there is. An extra tutorial is an error, not ignored.
Error Document::ValidateTutorialBinding(const std::vector<Document>& tutorials, bool test_scope) const {
  if (kind_ != "integration" || !body_.is_object()) return domain::ErrInvalidValue;
  const json::Value* ref = body_.Find("tutorial_ref");
  if (!ref || ref->is_null()) return tutorials.empty() ? Error() : domain::ErrInvalidValue;
  if (tutorials.size() != 1) return domain::ErrInvalidValue;
  const Document& t = tutorials.front();
  if (t.kind_ != "tutorial" || !t.EligibleForRouting(test_scope)) return domain::ErrInvalidValue;
  // The reference pins id and revision together: "tutorial:abc:3" does not accept revision 4 of
  // abc.
  if (referenceKey("tutorial", ref) != "tutorial:" + textOf(&t.body_, "tutorial_id") + ":" + textOf(&t.body_, "revision")) {
    return domain::ErrInvalidValue;
  }
  // A key missing on either side is a mismatch, even if both lack it.
  for (std::string_view key : {"game_id", "runtime_variant", "locale"}) {
    const json::Value* a = t.body_.Find(key);
    const json::Value* b = body_.Find(key);
    if (!a || !b || !(*a == *b)) return domain::ErrInvalidValue;
  }
  if (!samePlatform(t.body_.Find("platform"), body_.Find("platform"))) return domain::ErrInvalidValue;
  if (!coversBuilds(t.body_.Find("builds"), body_.Find("builds"))) return domain::ErrInvalidValue;
  return {};
}

// Reads the policy from a source document, but only after that document proves to be the one the
// binding names: id, revision, provider, provider game and ecosystem must all agree.
Result<integration::SourcePolicy> Document::SourcePolicy(const SourceBinding& binding,
                                                         std::string_view ecosystem_id) const {
  if (kind_ != "source" || !body_.is_object()) return Fail(domain::ErrInvalidValue);
  const domain::Decimal revision = QB_TRY(Revision());
  if (textOf(&body_, "source_id") != binding.Reference.ID.String() || revision != binding.Reference.Revision ||
      textOf(&body_, "provider_id") != binding.ProviderID ||
      textOf(&body_, "provider_game_id") != binding.ProviderGameID ||
      textOf(&body_, "ecosystem_id") != ecosystem_id) {
    return Fail(domain::ErrInvalidValue);
  }
  const json::Value* caps = body_.Find("capabilities");
  // An absent or non-boolean capability counts as not granted.
  auto flag = [&](std::string_view key) {
    const json::Value* v = caps ? caps->Find(key) : nullptr;
    return v && v->is_bool() && v->bool_value();
  };
  integration::SourcePolicy p;
  p.Capabilities = {flag("catalog"), flag("download"), flag("update"), flag("dependencies"), flag("redistribution")};
  p.Authorized = textOf(&body_, "authorization") == "AUTHORIZED";
  // Anything other than "NONE" counts as needing credentials.
  p.NeedsCredentials = textOf(&body_, "authentication") != "NONE";
  // For this provider the document's own capabilities and authorization are overridden, so it
  // grants neither whatever it states.
  if (binding.ProviderID == "NEXUS_MODS") {
    p.Capabilities = {};
    p.Authorized = false;
  }
  return p;
}

// Finds the sources that can serve a game update for the installed packages. Refusals come in two
// sorts: capability unavailable when the document, target or package count does not fit, and plan
// stale when an installed package no longer matches what the catalog qualifies.
Result<std::map<std::string, SourceBinding>> Document::GameUpdateSources(
    const Target& target, const std::vector<domain::CommittedPackage>& packages, bool test_scope) const {
  const Error unavailable = domain::CodeCapabilityUnavailable.AsError();
  Result<integration::Requirements> req = Requirements();
  if (!req || !EligibleForRouting(test_scope) || req->Mode != "MANAGED_INSTALL" || !Matches(target) ||
      packages.empty() || packages.size() > 1000) {
    return Fail(unavailable);
  }
  const Error stale = domain::CodePlanStale.AsError();
  std::map<std::string, SourceBinding> out;
  for (const domain::CommittedPackage& p : packages) {
    // Validate returns an error, so a true result means the package is bad. InstalledVersion must
    // be tested here, as the loop below dereferences it.
    if (p.Validate() || p.Consistency != "CONSISTENT" || !p.InstalledVersion) return Fail(stale);
    int qualifying = 0;
    for (const SourceBinding& b : req->Sources) {
      auto q = CatalogQualification(b.Reference, p.Identity, p.InstalledVersion->VersionID);
      // The installed content itself must be qualified: the same version with another digest does
      // not count, nor does an entry without evidence.
      if (!q || q->ServerSupport != "SERVER" || q->Runtime != "VERIFIED" ||
          q->ContentSHA256 != p.InstalledVersion->ContentSHA256 || q->EvidenceRefs.empty()) {
        continue;
      }
      ++qualifying;
      // Keyed by id and revision, so three packages served by revision 2 of source s leave the
      // single entry "s:2".
      out[b.Reference.ID.String() + ":" + b.Reference.Revision.String()] = b;
    }
    // Exactly one source must qualify. With none there is nothing to use, and with two the choice
    // would be ambiguous. Entries already in the map are dropped with the failure.
    if (qualifying != 1) return Fail(stale);
  }
  return out;
}

std::optional<integration::WorkshopCatalogIdentity> Document::WorkshopCatalogIdentity() const {
  if (kind_ != "integration") return std::nullopt;
  return workshopCatalogIdentity(body_);
}

// Gives nullopt unless the reference has both a valid id and a revision that parses.
std::optional<Reference> Document::WorkshopCheckSource() const {
  if (kind_ != "integration") return std::nullopt;
  const json::Value* ref = body_.Find("workshop_check_source_ref");
  Result<domain::Decimal> revision = domain::ParseDecimal(textOf(ref, "revision"));
  const domain::ID id(textOf(ref, "id"));
  if (id.Validate() || !revision) return std::nullopt;
  return Reference{id, *revision};
}

// Applies to source documents that carry a workshop_check object. Beyond that only the ruleset
// revision can turn the result into nullopt; the ids and digests are wrapped as they stand.
std::optional<std::pair<WorkshopToolIdentity, WorkshopRulesetIdentity>> Document::WorkshopCheckRequirements() const {
  const json::Value* check = body_.Find("workshop_check");
  if (kind_ != "source" || !check || !check->is_object()) return std::nullopt;
  const json::Value* tool = check->Find("steamcmd");
  const json::Value* ruleset = check->Find("ruleset");
  Result<domain::Decimal> revision = domain::ParseDecimal(textOf(ruleset, "revision"));
  if (!revision) return std::nullopt;
  return std::pair{WorkshopToolIdentity{domain::ID(textOf(tool, "trusted_tool_id")),
                                        domain::Digest(textOf(tool, "package_sha256"))},
                   WorkshopRulesetIdentity{domain::ID(textOf(ruleset, "id")), *revision,
                                           domain::Digest(textOf(ruleset, "sha256"))}};
}

// Leads from a Workshop item to a release source that offers the same item, through a
// qualification whose origin names it. The item alone is not enough: the entry must be verified
// for the server and have a valid content digest.
std::optional<SourceBinding> Document::ReviewedWorkshopSource(std::string_view item_id) const {
  if (kind_ != "integration") return std::nullopt;
  Result<integration::Requirements> req = Requirements();
  if (!req) return std::nullopt;
  for (const json::Value& q : arrayOf(&body_, "catalog_qualifications")) {
    if (textOf(q.Find("workshop_origin"), "published_file_id") != item_id || textOf(&q, "server_support") != "SERVER" ||
        textOf(&q, "runtime") != "VERIFIED" || domain::Digest(textOf(&q, "content_sha256")).Validate()) {
      continue;
    }
    const json::Value* ref = q.Find("source_ref");
    Result<domain::Decimal> revision = domain::ParseDecimal(textOf(ref, "revision"));
    // An unusable revision skips this entry only, since a later qualification of the same item may
    // still lead to a source.
    if (!revision) continue;
    for (const SourceBinding& b : req->Sources) {
      // The source must match in id and revision and be a release provider, so a Workshop source
      // is never returned. The first match in document order wins, and it is returned as a copy
      // because req ends with the call.
      if (b.Reference.ID.String() == textOf(ref, "id") && b.Reference.Revision == *revision &&
          (b.ProviderID == "HTTPS_RELEASES" || b.ProviderID == "GITHUB_RELEASES")) {
        return b;
      }
    }
  }
  return std::nullopt;
}

}  // namespace qb::modmanager::integration
