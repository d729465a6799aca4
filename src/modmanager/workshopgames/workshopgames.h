// The built-in Workshop game specs (today only Palworld's), as one registry
// for the whole process.
#pragma once

#include "modmanager/workshoprules/rules.h"

namespace qb::modmanager::workshopgames {

// Built on first use, exactly once, and never changed: any thread may call
// it at any time. The built-in specs are fixed data, so a registry that
// fails to build is a broken build and ends the process with
// "workshopgames: invalid built-in registry: <error>".
const workshoprules::Registry& DefaultRegistry();

}  // namespace qb::modmanager::workshopgames
