// The mod profile and action the mod channel tests share: one CurseForge
// profile installing under "install/mods" with a load binding.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "gamehost/adapter/plan.h"

namespace qb::gamehost::modchannel::modtest {

inline adapter::ModProfile CurseForgeProfile() {
  adapter::ModProfile p;
  p.ModProfileID = "mods";
  p.OfficialSourceID = "curseforge-asa";
  p.SourceProfile = "CURSEFORGE_ASA_V1";
  p.ModIDKind = "CURSEFORGE_PROJECT_ID";
  p.InstallRelativePath = "install/mods";
  p.Operations = {"INSTALL", "UPDATE", "ENABLE", "DISABLE", "REORDER"};
  p.PublisherSignaturePolicy = "ALLOW_HASH_IDENTITY_WITH_WARNING";
  p.RollbackRequired = true;
  p.LoadBinding = adapter::ModLoadBinding{"ActiveMods", "DECIMAL_IDS_CSV"};
  return p;
}

inline adapter::ModAction ModActionOf(std::string op, std::vector<std::string> mods) {
  return adapter::ModAction{"mod_install", std::move(op), CurseForgeProfile(), std::move(mods)};
}

}  // namespace qb::gamehost::modchannel::modtest
