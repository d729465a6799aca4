// What the rule tests read back from a resolved plan.
#pragma once

#include <string>
#include <vector>

#include "modmanager/workshoprules/rules.h"

namespace qb::modmanager::workshoprules::testutil {

// The destination of each mapped file, in the plan's order.
inline std::vector<std::string> destinations(const ResolvedPlan& p) {
  std::vector<std::string> out;
  for (const MappedFile& f : p.Files) out.push_back(f.DestinationPath);
  return out;
}

}  // namespace qb::modmanager::workshoprules::testutil
