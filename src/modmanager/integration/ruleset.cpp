/*
 * Decides whether a ruleset document may serve a Workshop check, and turns it into the record the
 * check works with. Selection is the full path: it first matches the document against the identity
 * the policy grants, then reads it into a record, and then compares that record with the policy's
 * catalog and the game's spec in a registry. Only after all of these agree are the output limits
 * narrowed and the spec and record returned together. Matching and reading can also be called
 * alone, but neither looks at the policy or the registry.
 */
#include "modmanager/integration/ruleset.h"

#include <algorithm>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "modmanager/domain/errors.h"
#include "modmanager/integration/internal.h"
#include "modmanager/wire/binding.h"
#include "modmanager/workshopgames/workshopgames.h"

namespace qb::modmanager::integration {

namespace {

// Ceilings for the optional mutable limits (67108864 bytes is 64 MiB). A document asking for more
// is refused, whereas output limits are lowered to fit during selection.
constexpr std::uint64_t kMaxMutableBytes = 67108864;
constexpr std::uint64_t kMaxMutableFiles = 256;

// Both the identity match and the record's SHA256 come from here, so a matched document's record
// carries the very digest it was matched by.
domain::Digest digestOf(std::string_view bytes) {
  const crypto::Sha256Digest d = crypto::Sha256Sum(bytes);
  return domain::Digest(encoding::HexEncode(encoding::ByteView(d)));
}

Error unavailable() { return domain::CodeCapabilityUnavailable.AsError(); }

}  // namespace

bool MatchesWorkshopRuleset(const Document& material, const WorkshopRulesetIdentity& identity,
                            std::optional<std::string_view> build, bool testScope) {
  if (material.Kind() != "ruleset") return false;
  Result<domain::Decimal> revision = material.Revision();
  if (!revision) return false;
  // The digest covers the whole JSON text, so changed content under the same ID and revision does
  // not match.
  if (material.ID() != identity.ID || *revision != identity.Revision || digestOf(material.JSON()) != identity.SHA256) {
    return false;
  }
  if (!build || !containsBuild(material.Body().Find("builds"), *build)) return false;
  // An absent or non-boolean test_only counts as false. Such a ruleset serves both scopes; only a
  // true value restricts it to the test scope.
  const json::Value* test_only = material.Body().Find("test_only");
  if (test_only && test_only->is_bool() && test_only->bool_value()) return testScope;
  return true;
}

Result<workshoprules::Ruleset> WorkshopRuleset(const Document& material) {
  const json::Value& body = material.Body();
  if (material.Kind() != "ruleset" || !body.is_object()) return Fail(domain::ErrInvalidValue);
  Result<domain::Decimal> revision = material.Revision();
  if (!revision) return Fail(domain::ErrInvalidValue);
  const json::Value* limits = body.Find("limits");
  auto limit = [&](std::string_view key) { return decimal(limits ? limits->Find(key) : nullptr); };
  const auto [out_bytes, out_bytes_ok] = limit("max_output_bytes");
  const auto [out_files, out_files_ok] = limit("max_output_files");
  // Both output limits are required, unlike the mutable ones below.
  if (!out_bytes_ok || !out_files_ok) return Fail(domain::ErrInvalidValue);

  workshoprules::Ruleset rs;
  for (const auto& [key, ceiling, target] :
       {std::tuple{"max_mutable_bytes", kMaxMutableBytes, &rs.MaxMutableBytes},
        std::tuple{"max_mutable_files", kMaxMutableFiles, &rs.MaxMutableFiles}}) {
    // An absent limit leaves the record's own default in place; one that is present but unreadable
    // is an error.
    if (!limits || !limits->Find(key)) continue;
    const auto [n, ok] = limit(key);
    if (!ok || n > ceiling) return Fail(domain::ErrInvalidValue);
    *target = n;
  }
  rs.ID = domain::ID(textOf(&body, "ruleset_id"));
  rs.Revision = *revision;
  rs.SHA256 = digestOf(material.JSON());
  rs.GameID = textOf(&body, "game_id");
  rs.RuntimeVariant = textOf(&body, "runtime_variant");
  rs.EcosystemID = textOf(&body, "ecosystem_id");
  const json::Value* test_only = body.Find("test_only");
  rs.TestOnly = test_only && test_only->is_bool() && test_only->bool_value();
  for (const json::Value& id : arrayOf(body.Find("builds"), "identities")) {
    if (id.is_string()) rs.Builds.push_back(id.string_value());
  }
  rs.EvidenceSHA256 = domain::Digest(textOf(&body, "evidence_sha256"));
  rs.MaxOutputBytes = out_bytes;
  rs.MaxOutputFiles = out_files;
  for (const json::Value& rule : arrayOf(&body, "allowed_rules")) {
    std::string type = textOf(&rule, "type");
    if (!type.empty()) rs.AllowedRules.push_back(std::move(type));
  }
  return rs;
}

// Every failure, including a reading error from WorkshopRuleset, becomes the same unavailable
// error, so callers cannot tell from it which condition failed.
Result<SelectedRuleset> SelectWorkshopRuleset(const WorkshopCheckPolicy& policy, const Document& material,
                                              const WorkshopCheckTarget& target,
                                              const workshoprules::Registry* registry) {
  if (!(target.Ruleset == policy.Ruleset)) return Fail(unavailable());
  // The view borrows the text held in target, which outlives this call. Without a build identity
  // it stays empty, and the match below then refuses.
  std::optional<std::string_view> build;
  if (target.Target.BuildIdentity) build = *target.Target.BuildIdentity;
  if (!MatchesWorkshopRuleset(material, policy.Ruleset, build, target.TestScope)) return Fail(unavailable());
  Result<workshoprules::Ruleset> rs = WorkshopRuleset(material);
  if (!rs) return Fail(unavailable());
  // The identity match says nothing about the game, so the document's own game, variant and
  // ecosystem are held against the granted catalog here.
  if (rs->GameID != policy.Catalog.GameID || rs->RuntimeVariant != policy.Catalog.RuntimeVariant ||
      rs->EcosystemID != policy.Catalog.EcosystemID) {
    return Fail(unavailable());
  }
  // Empty means not given and is accepted; an ID that is given must be well formed.
  if ((!target.ItemID.empty() && !modwire::ValidSteamID(target.ItemID)) ||
      (!target.Manifest.empty() && !modwire::ValidSteamID(target.Manifest))) {
    return Fail(unavailable());
  }
  const workshoprules::Registry& r = registry ? *registry : workshopgames::DefaultRegistry();
  const workshoprules::GameSpec* spec = r.Lookup(policy.Catalog.GameID, policy.Catalog.RuntimeVariant);
  // The lookup key is game and variant only, so the ecosystem has to be compared separately.
  if (spec == nullptr || spec->EcosystemID != policy.Catalog.EcosystemID) return Fail(unavailable());
  if (!spec->SupportsPlatform(target.Target.OS, target.Target.Arch)) return Fail(unavailable());
  // A single rule type unknown to the game's spec refuses the whole ruleset; it is not dropped
  // from the list.
  for (const std::string& type : rs->AllowedRules) {
    if (spec->LookupRule(type) == nullptr) return Fail(unavailable());
  }
  // The smallest of document, policy and fixed ceiling wins: a document limit of 4096 under a
  // policy of 1000 gives at most 1000. SHA256 was taken earlier and still identifies the document
  // as written, not the narrowed limits.
  rs->MaxOutputBytes = std::min({rs->MaxOutputBytes, policy.MaxExpandedBytes, workshoprules::kMaxOutputBytes});
  rs->MaxOutputFiles = std::min({rs->MaxOutputFiles, policy.MaxFiles, workshoprules::kMaxOutputFiles});
  // The spec is copied out of the registry, while the record is moved because it is not used
  // again.
  return SelectedRuleset{*spec, std::move(*rs)};
}

}  // namespace qb::modmanager::integration
