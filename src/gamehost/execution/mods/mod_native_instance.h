// An instance's mod roots with the account its game runs as: what the mods
// road hands the native mod runtime (ModsRoad::ModNativeRoots).
#pragma once

#include "gamehost/deploy/deployment/mod_carry.h"
#include "gamehost/nodestate/runtime/paths.h"

namespace qb::gamehost::execution::mods {

struct ModNativeInstance {
  deployment::ModManagementRoots Roots;
  runtime::InstanceIdentity Identity;
};

}  // namespace qb::gamehost::execution::mods
