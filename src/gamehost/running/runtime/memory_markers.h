// The memory markers a context carries through a command: which operation
// the journaled memory budget books reservations under, and whether memory
// freed when the instance's process ends is kept for the start that follows
// (a restart, or update and backup work that restarts the game afterwards).
// Set by whoever begins the operation, read by the runtime state store.
#pragma once

#include <string>

#include "base/context/context.h"

namespace qb::gamehost::runtime {

// A child of ctx whose memory operation is operation_id.
Context WithMemoryOperation(const Context& ctx, std::string operation_id);
// A child of ctx with the memory restart hold set to hold.
Context WithMemoryRestartHold(const Context& ctx, bool hold);

// The memory operation of ctx; empty when none is set.
std::string MemoryOperation(const Context& ctx);
// Whether ctx holds memory for a restart; false when not set.
bool MemoryRestartHold(const Context& ctx);

}  // namespace qb::gamehost::runtime
