// The roots mod management reaches an instance's files through, apart from
// the mod carry (mod_carry.h) so that the values that name them include
// nothing of the carry's journal and file ports.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "modmanager/ports/values.h"

namespace qb::gamehost::deployment {

// The managed roots a deployment reads mod files through: the live install
// and config directories and the instance's private mod paths.
struct ModManagementRoots {
  std::string Install;
  std::string Config;
  std::string Temporary;
  std::string Journal;
  // Paths the game writes itself; only for a locally protected instance.
  std::vector<modmanager::ports::ManagedPath> Mutable;
  // The device and inode of each root ("INSTALL", "CONFIG", "TEMPORARY",
  // "MOD_JOURNAL"), read on a descriptor opened from the anchor of the
  // storage that holds it (AnchorModManagementRoots): the file port refuses
  // every root without one, and a root that is another directory by then.
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> Identities;
  friend bool operator==(const ModManagementRoots&, const ModManagementRoots&) = default;
};

}  // namespace qb::gamehost::deployment
