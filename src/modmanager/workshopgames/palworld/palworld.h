// The Workshop game spec of Palworld's dedicated server: the install rules a
// Palworld Workshop package may use, the paths no package may touch, and the
// game's hooks, which read the package's Info.json, add the two managed
// control files of every package and refuse a Lua mod whose UE4SS folder a
// dependency already fills.
#pragma once

#include "modmanager/workshoprules/rules.h"

namespace qb::modmanager::workshopgames::palworld {

inline constexpr std::string_view kGameID = "palworld";
inline constexpr std::string_view kRuntimeVariant = "dedicated";
inline constexpr std::string_view kEcosystemID = "palworld-official-workshop";
// Where the system keeps its own record of every package it installed.
inline constexpr std::string_view kManagedModsRoot = "game/Mods/ManagedMods";
inline constexpr std::string_view kUE4SSModsRoot = "game/Mods/NativeMods/UE4SS/Mods";

// A new value on every call, with its own catalog.
workshoprules::GameSpec Spec();

// The Palworld hooks; callers reach them only through EffectiveHooks of
// the game spec.
class Hooks final : public workshoprules::GameHooks {
 public:
  // MOD_PLAN_STALE unless the tree holds Info.json at its root.
  Result<std::vector<workshoprules::ControlFileSpec>> BuildControlFiles(
      const workshoprules::ParsedPackage& pkg, const workshoprules::SealedTree& tree) const override;
  // Manifest problems are issues; a tree whose root Info.json is not these
  // bytes is MOD_PLAN_STALE.
  Result<Manifest> ParseManifest(std::string_view rawManifest, const workshoprules::SealedTree* tree) const override;
  // WORKSHOP_OUTPUT_CONFLICT when a dependency's output lies in this Lua
  // package's UE4SS folder.
  Result<std::vector<workshoprules::RuleIssue>> PostResolve(
      const workshoprules::ResolvedPlan& plan, const std::vector<std::string>& dependencyOutputs) const override;
};

}  // namespace qb::modmanager::workshopgames::palworld
