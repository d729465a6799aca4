// The facts of other subsystems that the actual-state observation carries,
// each read by its owner inside the payload's transaction: the process
// tree's exit evidence (the supervisor's store), the population run of a
// running process (population) and the installation receipt (deployment).
// Mod states stay empty: this node carries no mod channel.
#pragma once

#include "gamehost/protocol/control/actual_wire.h"

namespace qb::gamehost::execution::observe {

ActualObservationSources LocalActualObservationSources();

}  // namespace qb::gamehost::execution::observe
