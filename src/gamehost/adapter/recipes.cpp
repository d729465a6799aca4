// Recipes, their steps and the product capabilities the profiles need.
#include <algorithm>
#include <array>
#include <set>

#include "gamehost/adapter/errors.h"
#include "gamehost/adapter/manifest_sections.h"
#include "gamehost/adapter/validation_primitives.h"

namespace qb::gamehost::adapter {

namespace {


// Checks that a manifest's capabilities, profiles and recipes agree with one another, returning an
// empty Error on success and the first mismatch otherwise. One check compares profile maps with
// the product and primitive capability sets. Another walks the six recipes, passing each step
// through a reference check, a lifecycle check and a product capability check in that order. The
// last compares the artifacts that recipe steps name with the platforms marked available. The
// helpers are pure functions over their arguments, so no state is kept between calls.
std::string_view playerActionCapability(std::string_view action) {
  if (action == "LIST") return "PLAYER_LIST";
  if (action == "KICK") return "PLAYER_KICK";
  if (action == "BAN" || action == "UNBAN") return "PLAYER_BAN";
  if (action == "WHITELIST_ADD" || action == "WHITELIST_REMOVE") return "PLAYER_WHITELIST";
  return {};
}

// Pairs a primitive with the capability versions that may back it. An unknown primitive yields
// false, and validateStep relies on that: its chain of branches has no final else, so a new
// primitive must be added here and there together.
bool capabilityFits(std::string_view primitive, std::string_view cap) {
  if (primitive == "DISTRIBUTION") return cap == "DISTRIBUTION_V1" || cap == "DISTRIBUTION_V2";
  if (primitive == "ARCHIVE") return cap == "ARCHIVE_V1";
  if (primitive == "CONFIG_RENDER") return cap == "CONFIG_RENDER_V1" || cap == "CONFIG_RENDER_V2";
  if (primitive == "PROCESS") return cap == "PROCESS_V1" || cap == "PROCESS_V2";
  if (primitive == "HEALTH_QUERY") return cap == "HEALTH_QUERY_V1";
  if (primitive == "SAVE") return cap == "SAVE_V1";
  if (primitive == "MOD") return cap == "MOD_V1";
  if (primitive == "PLAYER_ACTION") return cap == "PLAYER_ACTION_V1";
  return false;
}

// True when the profile needs PROCESS_V2: either an executable binding is set or at least one argv
// token has a kind resolved at run time. One such token among many plain ones is enough.
bool managedProcessExtensions(const ProcessProfile& p) {
  if (p.ExecutableBinding) return true;
  return std::any_of(p.Argv.begin(), p.Argv.end(), [](const ArgvToken& t) {
    return t.Kind == "MANAGED_PATH" || t.Kind == "SYSTEM_VALUE" || t.Kind == "COMPOSITE";
  });
}

// True when at least one mapping draws its value from a port, system, licence or managed path
// source. Mappings that use only a field ID or a literal do not raise the required version.
bool version2Sources(const ConfigRenderProfile& r) {
  return std::any_of(r.Mappings.begin(), r.Mappings.end(), [](const ConfigRenderMapping& m) {
    return m.PortValueSource || m.SystemValueSource || m.LicenseAcceptanceSource || m.ManagedPathSource;
  });
}

// The maps hold pointers, so a missing ID becomes nullptr instead of an inserted entry or an
// exception. Callers must test the result before dereferencing it.
template <typename Map>
auto lookup(const Map& map, const std::string& id) -> decltype(map.begin()->second) {
  auto it = map.find(id);
  return it == map.end() ? nullptr : it->second;
}

// Keys have the form PRIMITIVE:OPERATION, exactly as recipeStepAllowed builds them. Both FETCH and
// ACQUIRE appear because the two distribution versions use different operations; validateStep
// decides which one suits the step's capability.
constexpr std::array<std::string_view, 17> kInstallSteps = {
    "DISTRIBUTION:RESOLVE", "DISTRIBUTION:FETCH", "DISTRIBUTION:VERIFY",      "DISTRIBUTION:ACQUIRE",
    "DISTRIBUTION:ACTIVATE", "ARCHIVE:EXTRACT",  "ARCHIVE:VALIDATE",         "ARCHIVE:ACTIVATE",
    "CONFIG_RENDER:RENDER_ATOMIC", "MOD:RESOLVE", "MOD:DOWNLOAD",            "MOD:VERIFY",
    "MOD:INSTALL",           "MOD:ENABLE",       "MOD:DISABLE",              "MOD:REORDER",
    "MOD:ROLLBACK"};
// Allowed in an update on top of the install list: stopping, restarting and probing the process,
// and guarding saves around the change. An install recipe with SAVE:SNAPSHOT is refused, while an
// update recipe may hold it.
constexpr std::array<std::string_view, 9> kUpdateExtraSteps = {
    "PROCESS:START",  "PROCESS:GRACEFUL_STOP", "PROCESS:FORCE_TERMINATE", "PROCESS:CHECK_ALIVE",
    "HEALTH_QUERY:QUERY", "SAVE:CREATE_CONSISTENCY_POINT", "SAVE:SNAPSHOT", "SAVE:VALIDATE", "SAVE:RESTORE"};

template <std::size_t N>
bool isListed(const std::array<std::string_view, N>& list, std::string_view key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

}  // namespace

Error validateProfileCapabilities(const std::vector<Capability>& product,
                                  const std::vector<PrimitiveCapability>& primitive, const SaveProfilesByID& saves,
                                  const ModProfilesByID& mods, const PlayerProfilesByID& players) {
  // Here != acts as exclusive or on two bools, so both directions fail: profiles without a
  // capability, and a capability without profiles. Either BACKUP or RESTORE alone is enough to
  // justify save profiles.
  if (!saves.empty() != (HasCapability(product, "BACKUP") || HasCapability(product, "RESTORE"))) {
    return invalid("save profiles do not match declared backup capabilities");
  }
  if (!mods.empty() != HasCapability(product, "MODS")) {
    return invalid("mod profiles do not match declared mod capability");
  }
  // Mod profiles need agreement on two levels, the product's MODS above and the primitive MOD_V1
  // here. Declaring just one of them is refused whether or not profiles exist.
  if (!mods.empty() != HasCapability(primitive, "MOD_V1")) {
    return invalid("mod profiles do not match the required mod primitive");
  }
  bool playerCaps = HasCapability(product, "PLAYER_LIST") || HasCapability(product, "PLAYER_KICK") ||
                    HasCapability(product, "PLAYER_BAN") || HasCapability(product, "PLAYER_WHITELIST");
  if (!players.empty() != playerCaps) return invalid("player profiles do not match declared player capabilities");
  if (!players.empty() != HasCapability(primitive, "PLAYER_ACTION_V1")) {
    return invalid("player profiles do not match the required player-action primitive");
  }
  // The group check above passes if any one player capability is declared, so each action is
  // checked again by itself. With only PLAYER_LIST declared, a profile offering KICK gets past
  // that check and fails here. An unknown action maps to an empty name and is refused too.
  for (const auto& [_, p] : players) {
    for (const PlayerActionPermission& a : p->Actions) {
      std::string_view needed = playerActionCapability(a.Action);
      if (needed.empty() || !HasCapability(product, needed)) {
        return invalid("player profile exposes an action without its product capability");
      }
    }
  }
  return {};
}

// Checks one step by itself: identifier, capability, then the operation and references its
// primitive needs. Whether the operation suits the recipe's purpose is left to recipeStepAllowed.
Error validateStep(const std::vector<std::string>& recipeCaps, const StepReferences& r, const PrimitiveReference& s) {
  if (!matches(Pattern::asciiIdentifierPattern, s.StepID)) return invalid("recipe step identifier is invalid");
  const std::string& cap = s.RequiredCapability.Token;
  if (!capabilityFits(s.Primitive, cap)) return invalid("recipe step primitive and capability do not match");
  // Fitting the primitive is not enough; the recipe must also list this exact token. A PROCESS_V2
  // step in a recipe that lists only PROCESS_V1 fails.
  if (std::find(recipeCaps.begin(), recipeCaps.end(), cap) == recipeCaps.end()) {
    return invalid("recipe step capability is not declared by its recipe");
  }
  const std::string& p = s.Primitive;
  const std::string& op = s.Operation;
  if (p == "MOD") {
    const ModProfile* mod = lookup(r.Mods, s.ModProfileID);
    // Mod operations are not a fixed list here: the referenced profile says which it supports. The
    // null test must come first, since the search dereferences the profile.
    if (mod == nullptr || std::find(mod->Operations.begin(), mod->Operations.end(), op) == mod->Operations.end()) {
      return invalid("mod step is invalid");
    }
  } else if (p == "SAVE") {
    if (!oneOf(op, {"CREATE_CONSISTENCY_POINT", "SNAPSHOT", "VALIDATE", "RESTORE"}) || !r.Saves.contains(s.SaveProfileID)) {
      return invalid("save step is invalid");
    }
  } else if (p == "ARCHIVE") {
    if (!oneOf(op, {"EXTRACT", "VALIDATE", "ACTIVATE"}) || !r.Artifacts.contains(s.DistributionArtifactID) ||
        !safeRelativePath(s.TargetRelativePath)) {
      return invalid("archive step is invalid");
    }
  } else if (p == "PROCESS") {
    const ProcessProfile* process = lookup(r.Processes, s.ProcessProfileID);
    if (!oneOf(op, {"START", "GRACEFUL_STOP", "FORCE_TERMINATE", "CHECK_ALIVE"}) || process == nullptr) {
      return invalid("process step is invalid");
    }
    // The rule runs one way: a plain profile may still be used under PROCESS_V2. The null case has
    // already returned above, so the dereference is sound.
    if (managedProcessExtensions(*process) && cap != "PROCESS_V2") {
      return invalid("managed process extensions require PROCESS_V2");
    }
  } else if (p == "DISTRIBUTION" && cap == "DISTRIBUTION_V2") {
    // Version 2 names an installation profile instead of an artifact, so an artifact ID must be
    // empty. SELECTED_PLATFORM is accepted as a literal and is not looked up among the
    // installation profiles.
    if (!oneOf(op, {"RESOLVE", "ACQUIRE", "VERIFY", "ACTIVATE"}) || !s.DistributionArtifactID.empty() ||
        (s.InstallationProfileID != "SELECTED_PLATFORM" && !r.Installation.contains(s.InstallationProfileID))) {
      return invalid("distribution v2 step is invalid");
    }
  } else if (p == "DISTRIBUTION") {
    // Only DISTRIBUTION_V1 can reach this branch, because capabilityFits admits two versions and
    // the branch above took the other. This version must name a known artifact.
    if (!oneOf(op, {"RESOLVE", "FETCH", "VERIFY"}) || !r.Artifacts.contains(s.DistributionArtifactID)) {
      return invalid("distribution step is invalid");
    }
  } else if (p == "HEALTH_QUERY") {
    if (op != "QUERY" || !r.Health.contains(s.HealthProfileID)) return invalid("health step is invalid");
  } else if (p == "CONFIG_RENDER") {
    const ConfigRenderProfile* render = lookup(r.Renders, s.RenderProfileID);
    if (op != "RENDER_ATOMIC" || render == nullptr) return invalid("config render step is invalid");
    if (version2Sources(*render) && cap != "CONFIG_RENDER_V2") {
      return invalid("config render v2 value sources require CONFIG_RENDER_V2");
    }
  } else if (p == "PLAYER_ACTION") {
    const PlayerProfile* player = lookup(r.Players, s.PlayerProfileID);
    bool declared = player != nullptr && std::any_of(player->Actions.begin(), player->Actions.end(),
                                                     [&](const PlayerActionPermission& a) { return a.Action == s.Action; });
    if (!declared) return invalid("player action step is invalid");
  }
  return {};
}

// The kinds 1 to 6 are install, update, verify, start, stop and health, following the array in
// validateRecipes. Kinds outside that range allow nothing.
bool recipeStepAllowed(std::uint8_t kind, bool rollback, const PrimitiveReference& s) {
  std::string key = s.Primitive + ":" + (s.Primitive == "PLAYER_ACTION" ? s.Action : s.Operation);
  bool stopKey = key == "PROCESS:GRACEFUL_STOP" || key == "PROCESS:FORCE_TERMINATE";
  switch (kind) {
    case 1:
      return isListed(kInstallSteps, key);
    case 2:
      return isListed(kInstallSteps, key) || isListed(kUpdateExtraSteps, key);
    // Verify, like health below, accepts no rollback step at all, so a single entry in
    // RollbackSteps fails the recipe.
    case 3:
      return !rollback && oneOf(key, {"DISTRIBUTION:VERIFY", "ARCHIVE:VALIDATE", "PROCESS:CHECK_ALIVE",
                                      "HEALTH_QUERY:QUERY", "SAVE:VALIDATE", "MOD:VERIFY"});
    case 4:
      // Undoing a start means stopping the process, so its rollback takes only the two stop
      // operations, which its forward steps may not use.
      if (rollback) return stopKey;
      return oneOf(key, {"CONFIG_RENDER:RENDER_ATOMIC", "PROCESS:START", "PROCESS:CHECK_ALIVE", "HEALTH_QUERY:QUERY"});
    case 5:
      return stopKey;
    case 6:
      return !rollback && oneOf(key, {"PROCESS:CHECK_ALIVE", "HEALTH_QUERY:QUERY"});
    default:
      return false;
  }
}

bool recipeStepHasProductCapability(std::uint8_t kind, const std::vector<Capability>& product,
                                    const PrimitiveReference& s) {
  std::string_view needed;
  // Only RESTORE needs the restore capability; the other save operations, such as SNAPSHOT or
  // VALIDATE, need BACKUP.
  if (s.Primitive == "SAVE") needed = s.Operation == "RESTORE" ? "RESTORE" : "BACKUP";
  if (s.Primitive == "CONFIG_RENDER") needed = "CONFIGURATION";
  if (s.Primitive == "MOD") needed = "MODS";
  if (s.Primitive == "PLAYER_ACTION") needed = playerActionCapability(s.Action);
  if (!needed.empty() && !HasCapability(product, needed)) return false;
  // A mod step in an update needs MOD_UPDATE in addition to MODS, while the same step in an
  // install needs MODS alone.
  return !(s.Primitive == "MOD" && kind == 2 && !HasCapability(product, "MOD_UPDATE"));
}

Error validateRecipes(const std::vector<Capability>& product, const std::vector<PrimitiveCapability>& primitive,
                      const StepReferences& refs, const RecipeSet& recipes) {
  // The order is significant: index kind - 1 must match the cases in recipeStepAllowed, and kinds
  // 2 and 5 have rules of their own elsewhere.
  const Recipe* ordered[] = {&recipes.Install, &recipes.Update, &recipes.Verify,
                             &recipes.Start,   &recipes.Stop,   &recipes.Health};
  for (std::uint8_t kind = 1; kind <= 6; ++kind) {
    const Recipe& r = *ordered[kind - 1];
    // Forward steps must number 1 to 128; rollback steps may be absent but share the upper limit.
    if (r.RequiredCapabilities.empty() || r.Steps.empty() || r.Steps.size() > 128 || r.RollbackSteps.size() > 128) {
      return invalid("recipe step or capability count is invalid");
    }
    std::vector<std::string> caps;
    for (const PrimitiveCapability& c : r.RequiredCapabilities) {
      if (!primitiveCapabilityKnown(c.Token) || std::find(caps.begin(), caps.end(), c.Token) != caps.end()) {
        return invalid("recipe capability is unknown or duplicated");
      }
      if (!HasCapability(primitive, c.Token)) {
        return invalid("recipe capability is absent from the top-level capability set");
      }
      caps.push_back(c.Token);
    }
    if (kind == 5) {
      if (caps.size() != 1) return invalid("stop recipe must require only the process safety capability");
      if (caps[0] != "PROCESS_V1" && caps[0] != "PROCESS_V2") return invalid("stop recipe lacks the process safety capability");
    }
    // Declared per recipe, so two recipes may reuse an identifier, but a rollback step may not
    // repeat one of its own recipe's forward steps. The views point into the recipe's strings,
    // which outlive the set.
    std::set<std::string_view> ids;
    const std::size_t total = r.Steps.size() + r.RollbackSteps.size();
    for (std::size_t i = 0; i < total; ++i) {
      // One index runs over both lists. With 3 forward and 2 rollback steps, i = 3 reads
      // RollbackSteps[0] and i = 4 reads RollbackSteps[1].
      bool rollback = i >= r.Steps.size();
      const PrimitiveReference& s = rollback ? r.RollbackSteps[i - r.Steps.size()] : r.Steps[i];
      QB_CHECK(validateStep(caps, refs, s));
      if (!recipeStepAllowed(kind, rollback, s)) return invalid("recipe contains an operation outside its lifecycle purpose");
      if (!recipeStepHasProductCapability(kind, product, s)) return invalid("recipe operation lacks its product capability");
      if (!ids.insert(s.StepID).second) return invalid("recipe step identifiers are duplicated");
    }
  }
  return {};
}

Error validateAvailablePlatformArtifacts(const PlatformsByID& platforms, const ArtifactsByID& artifacts,
                                         const RecipeSet& recipes) {
  // Collects artifact IDs from forward and rollback steps of all six recipes, once each. Steps
  // with an empty ID, as version 2 distribution steps have, add nothing.
  std::set<std::string> used;
  for (const Recipe* r : {&recipes.Install, &recipes.Update, &recipes.Verify, &recipes.Start, &recipes.Stop,
                          &recipes.Health}) {
    for (const auto* list : {&r->Steps, &r->RollbackSteps}) {
      for (const PrimitiveReference& s : *list) {
        if (!s.DistributionArtifactID.empty()) used.insert(s.DistributionArtifactID);
      }
    }
  }
  for (const std::string& id : used) {
    const DistributionArtifact* a = lookup(artifacts, id);
    for (const auto& [pid, p] : platforms) {
      // Platforms that are not available place no demand on artifacts. An artifact listing only
      // platform A passes while B is unavailable and fails once B becomes AVAILABLE; an unknown
      // artifact fails as soon as one platform is available.
      if (p->Availability != "AVAILABLE") continue;
      if (a == nullptr || std::find(a->PlatformIDs.begin(), a->PlatformIDs.end(), pid) == a->PlatformIDs.end()) {
        return invalid("recipe artifact does not cover every available platform");
      }
    }
  }
  return {};
}

}  // namespace qb::gamehost::adapter
