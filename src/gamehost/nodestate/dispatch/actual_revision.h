// The one rule by which every change of a host's actual snapshot advances
// its revision: the actual revision never goes back and never passes the
// revision of the host's desired snapshot, so that the control server can
// keep issuing commands at its desired revision.
#pragma once

#include <cstdint>

#include "base/error/error.h"

namespace qb::gamehost {

// The next actual revision after `current`, for a change made for a command
// issued at `command_desired` (0 for a change no command asked for) while
// the host's stored desired snapshot is at `host_desired`:
//   host_desired below command_desired   ErrDesiredRevision
//   current below command_desired        command_desired
//   current below host_desired           current + 1
//   otherwise                            ErrStaleRevision
Result<std::uint64_t> advanceActualRevision(std::uint64_t current, std::uint64_t command_desired,
                                            std::uint64_t host_desired);

}  // namespace qb::gamehost
