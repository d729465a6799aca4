// Port values the journal stores: a file below one of the mod manager's
// managed roots and a loader's start-up extension, as the ports declare them.
#pragma once

#include "modmanager/ports/values.h"

namespace qb::modmanager::journal {

using ports::ManagedPath;
using ports::StartupExtension;

}  // namespace qb::modmanager::journal
