// The allocator's free memory given back to the system: what a phase of work
// (the service's start: migrations, checks, parsed configuration) allocated
// and freed stays resident in the allocator's arenas until it is released.
#pragma once

namespace qb::platform {

// Returns every whole page the allocator holds free to the system. Costs
// a walk over the arenas: for the end of a phase, not for a loop.
void ReleaseFreeHeapMemory();

}  // namespace qb::platform
