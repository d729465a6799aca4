// The on-demand Workshop check an integration and its check source grant.
#include <algorithm>

#include "modmanager/domain/errors.h"
#include "modmanager/integration/internal.h"

namespace qb::modmanager::integration {

namespace {

// The integration names its check source, and both agree on game, platform,
// apps, ecosystem and builds.
Error validateWorkshopBinding(const json::Value& body, const Document& source) {
  // The reference comes from the integration and the check from the source. Both have to be
  // objects before their fields are compared.
  const json::Value* ref = body.Find("workshop_check_source_ref");
  const json::Value* check = source.Body().Find("workshop_check");
  const std::optional<WorkshopCatalogIdentity> catalog = workshopCatalogIdentity(body);
  if (!ref || !ref->is_object() || source.Kind() != "source" || !check || !check->is_object() || !catalog) {
    return domain::ErrInvalidValue;
  }
  // A field missing on either side counts as a difference, so two documents that both lack it do
  // not agree.
  auto same = [](const json::Value* a, const json::Value* b) { return a && b && *a == *b; };
  const json::Value& s = source.Body();
  // The reference must name this source at this very revision: id X at revision 3 gives
  // "source:X:3", which a reference to revision 2 does not equal. The builds may differ in one
  // direction, as the check may cover more than the integration declares but not fewer.
  const bool ok =
      textOf(check, "mode") == "STEAM_WORKSHOP_ON_DEMAND_V1" && same(check->Find("game_id"), body.Find("game_id")) &&
      same(check->Find("runtime_variant"), body.Find("runtime_variant")) &&
      sameContent(body.Find("platform"), check->Find("platform")) &&
      textOf(check, "consumer_app_id") == catalog->ConsumerAppID &&
      textOf(check, "server_app_id") == catalog->ServerAppID &&
      "source:" + textOf(ref, "id") + ":" + textOf(ref, "revision") ==
          "source:" + textOf(&s, "source_id") + ":" + textOf(&s, "revision") &&
      same(s.Find("ecosystem_id"), body.Find("ecosystem_id")) &&
      coversBuilds(check->Find("builds"), body.Find("builds"));
  return ok ? Error() : domain::ErrInvalidValue;
}

// The stricter of two limits under one key: 500 and 200 give 200.
std::uint64_t smaller(const json::Value* a, const json::Value* b, std::string_view key) {
  return std::min(decimal(a ? a->Find(key) : nullptr).first, decimal(b ? b->Find(key) : nullptr).first);
}

}  // namespace

// Gathers what SelectWorkshopCheck compares, without judging it. The host mode is fixed to the one
// accepted there, while an ownership other than NEW is carried over and refused later. Any routing
// scope but the exact text "TEST" leaves the test scope off.
WorkshopCheckTarget LocalServiceWorkshopCheckTarget(
    const domain::InstanceContext& instance,
    const std::pair<WorkshopToolIdentity, WorkshopRulesetIdentity>& requirements, std::string_view routing_scope) {
  WorkshopCheckTarget target;
  target.Target = {.GameID = instance.GameID, .RuntimeVariant = instance.RuntimeVariant, .OS = instance.OS,
                   .Arch = instance.Arch, .BuildIdentity = instance.BuildIdentity};
  target.HostMode = "LOCAL_SERVICE";
  target.Ownership = instance.OwnerMode.String();
  target.SteamCMD = requirements.first;
  target.Ruleset = requirements.second;
  target.TestScope = routing_scope == "TEST";
  return target;
}

// Grants a policy after all checks have passed. Each refusal returns the same error, so a caller
// cannot tell from it which condition failed.
Result<WorkshopCheckPolicy> SelectWorkshopCheck(const Published& current, const Published& source,
                                                const WorkshopCheckTarget& target) {
  const Error unavailable = domain::CodeCapabilityUnavailable.AsError();
  const Document& integration = current.Document;
  const Document& src = source.Document;
  if (current.State != "ACTIVE" || source.State != "ACTIVE") return Fail(unavailable);
  if (integration.Kind() != "integration" || !integration.EligibleForRouting(target.TestScope) ||
      !integration.Matches(target.Target)) {
    return Fail(unavailable);
  }
  if (target.HostMode != "LOCAL_SERVICE" || target.Ownership != "NEW") return Fail(unavailable);
  const json::Value& body = integration.Body();
  // An Error is true when it holds a failure. Passing this also establishes that src is a source
  // with a workshop_check object, which the dereference of check below relies on.
  if (validateWorkshopBinding(body, src)) return Fail(unavailable);
  if (textOf(&src.Body(), "authorization") != "AUTHORIZED") return Fail(unavailable);
  const json::Value* check = src.Body().Find("workshop_check");
  // The binding compared the declared builds; this asks about the build actually installed. An
  // unknown one is refused before its value is read.
  if (!target.Target.BuildIdentity || !containsBuild(check->Find("builds"), *target.Target.BuildIdentity)) {
    return Fail(unavailable);
  }
  const auto requirements = src.WorkshopCheckRequirements();
  const auto catalog = integration.WorkshopCatalogIdentity();
  const auto reference = integration.WorkshopCheckSource();
  // These are dereferenced when the policy is filled, so a missing one has to end here.
  if (!requirements || !catalog || !reference) return Fail(unavailable);
  // The caller must hold exactly the tool and ruleset the source pins.
  if (target.SteamCMD != requirements->first || target.Ruleset != requirements->second) return Fail(unavailable);
  WorkshopCheckPolicy p;
  // Always true at this point, since the binding has already demanded this mode.
  p.ScopedApps = textOf(check, "mode") == "STEAM_WORKSHOP_ON_DEMAND_V1";
  const json::Value* native = body.Find("native_deployment");
  // A native_deployment of JSON null counts the same as an absent one.
  p.AcquisitionOnly = !native || !native->is_object();
  p.Catalog = *catalog;
  p.Source = *reference;
  p.SteamCMD = requirements->first;
  p.Ruleset = requirements->second;
  const json::Value* a = body.Find("limits");
  const json::Value* b = src.Body().Find("limits");
  // Each limit is chosen on its own, so the policy can take its bytes from one document and its
  // file count from the other.
  p.MaxDownloadBytes = smaller(a, b, "max_download_bytes");
  p.MaxExpandedBytes = smaller(a, b, "max_expanded_bytes");
  p.MaxFiles = smaller(a, b, "max_files");
  return p;
}

}  // namespace qb::modmanager::integration
