// The standard streams of a process started with any of them closed (a
// wrapper's `<&- >&- 2>&-`): descriptors 0, 1 and 2 are given /dev/null
// before anything else is opened, so that the next file the process opens
// (a signal descriptor, a lock file) never takes their number and receives
// what is written to standard error.
#pragma once

namespace qb::platform {

// Opens /dev/null in each of descriptors 0, 1 and 2 that is closed; one that
// is open is left as it is. Call it first in main. Returns false when
// /dev/null could not be opened in a closed one, and the process cannot go
// on safely.
bool OpenClosedStandardStreams();

}  // namespace qb::platform
